#pragma once

namespace vantorel {

// Block-wise repair of clipped runs ("declip"). The audio thread reads threshold at every block.
struct DeclipParams {
    double threshold = 0.97;   // 0.5 .. 0.999, linear magnitude counted as clipped
    bool enabled = false;      // stage switch

    bool operator==(const DeclipParams&) const = default;
};

} // namespace vantorel
