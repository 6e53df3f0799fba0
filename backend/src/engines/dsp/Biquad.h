#pragma once

#include "engines/frame/AtomicAccess.h"

namespace vantorel {

// One second-order filter section shared by up to eight channels: the coefficients are common, each
// channel keeps its own two memories. It runs in transposed direct form II in double, which keeps
// low-frequency sections (subsonic, bass mono, crossovers at 20 Hz) quiet and stable at 48 kHz and above.
//
// Legend: b0..b2 feed-forward, a1/a2 feedback (a0 normalised to 1); z1/z2 the two memories per channel.
//
// A default section is the identity (b0 = 1) with cleared memories, so a stage that was never designed
// passes its signal unchanged. The record stays plain so the state block can hold arrays of it.
//
// A control thread may redesign the coefficients while audio runs, so they are read whole (relaxed
// atomic loads); the memories belong to the audio thread. A redesign between two loads can mix old and
// new coefficients for one sample, which is harmless.
struct Biquad {
    static constexpr unsigned kMaxChannels = 8;

    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double z1[kMaxChannels] = {};
    double z2[kMaxChannels] = {};

    struct Coefficients {
        double b0, b1, b2, a1, a2;

        bool operator==(const Coefficients&) const = default;
    };

    // A block's worth of coefficients, read once.
    Coefficients coefficients() const noexcept {
        return {relaxedLoad(b0), relaxedLoad(b1), relaxedLoad(b2), relaxedLoad(a1), relaxedLoad(a2)};
    }

    // One sample through the section with the memories held by the caller. Stage bodies load the
    // coefficients and a channel's memories into locals once per block and store the memories back
    // after it: the memories then stay in registers, which roughly halves the cost per sample.
    static double run(const Coefficients& k, double x, double& z1, double& z2) noexcept {
        const double y = k.b0 * x + z1;
        z1 = k.b1 * x - k.a1 * y + z2;
        z2 = k.b2 * x - k.a2 * y;
        return y;
    }

    // One sample of channel c (below kMaxChannels), reading coefficients and memories from the record.
    double process(double x, unsigned c) noexcept {
        return run(coefficients(), x, z1[c], z2[c]);
    }
};

} // namespace vantorel
