#pragma once

#include <cstdint>

namespace vantorel {

// Bass shelf-and-cut equaliser, low-band optical compressor and warmth ("bassmax").
struct BassmaxParams {
    double pultec_freq = 60.0;      // 30 .. 100, Hz (the cut sits at 4 x this)
    double pultec_boost_db = 3.5;   // 0 .. 10
    double pultec_atten_db = 2.0;   // 0 .. 10
    double opto_drive_db = 3.5;     // 0 .. 12; 0 = compressor off
    int32_t opto_speed = 1;         // truncated, 0 .. 2: 0 slow, 1 normal, 2 fast
    double warmth_db = -12.0;       // -60 .. 0; -59.9 and below = off
    bool enabled = false;           // stage switch

    bool operator==(const BassmaxParams&) const = default;
};

} // namespace vantorel
