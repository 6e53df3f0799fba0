#pragma once

namespace vantorel {

// High-frequency restoration above the bandwidth edge ("delos").
struct DelosParams {
    double freq = 16000.0;        // 10000 .. 16000, Hz (fixed edge while auto is off)
    bool auto_ = true;            // key "auto" (a C++ keyword): on when >= 0.5, edge from the analyser
    double amount_db = -12.0;     // -60 .. 0
    bool enabled = false;         // stage switch

    bool operator==(const DelosParams&) const = default;
};

} // namespace vantorel
