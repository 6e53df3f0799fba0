#pragma once

#include <cstdint>

namespace vantorel {

// The audio thread inside one plug-in call for this long has a plug-in that will not return: a block
// takes a few milliseconds, and the server has long dropped a client whose block takes this long.
inline constexpr int64_t kPluginStuckNs = 1'000'000'000;
// ... and still in the same call at a second look this much later. A process that was stopped and
// continued wakes the monitor with the audio thread still inside its block; that thread leaves within
// this time, a stuck one does not.
inline constexpr int64_t kPluginStuckConfirmNs = 100'000'000;

// Decides when the monitor acts on a plug-in call that does not return on the audio thread: once per
// stuck entry, after two looks at least kPluginStuckConfirmNs apart found the same entry (slot and entry
// time) stuck for kPluginStuckNs or more. Pure bookkeeping over the monitor's looks; analyser thread only.
class PluginHangCheck {
public:
    enum class Verdict {
        None,      // nothing stuck
        Seen,      // a stuck call, not confirmed yet or already acted on
        Act,       // confirmed now: act on it (given once per entry)
    };

    // One look at `now`: `slot` 0 when no slot is stuck, else the slot and the time the audio thread
    // entered it.
    Verdict look(int64_t now, int32_t slot, int64_t enteredNs) noexcept;

private:
    int32_t slot_ = 0;
    int64_t enteredNs_ = 0;
    int64_t firstSeenAt_ = 0;
    bool acted_ = false;
};

} // namespace vantorel
