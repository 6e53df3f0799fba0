#pragma once

namespace vantorel {

// Missing-fundamental bass synthesiser ("truebass").
struct TruebassParams {
    double lo_hz = 30.0;          // 25 .. 60
    double hi_hz = 100.0;         // 60 .. 160
    double amount_db = -3.0;      // -24 .. 6
    double sub_db = -60.0;        // -60 .. 0; -59.9 and below = sub-octave off
    double ceiling_db = -6.0;     // -20 .. 0, dBFS
    bool enabled = false;         // stage switch

    bool operator==(const TruebassParams&) const = default;
};

} // namespace vantorel
