#include "engines/monitor/PluginHangCheck.h"

namespace vantorel {

PluginHangCheck::Verdict PluginHangCheck::look(int64_t now, int32_t slot, int64_t enteredNs) noexcept {
    if (slot == 0) {
        *this = PluginHangCheck{};
        return Verdict::None;
    }
    if (slot != slot_ || enteredNs != enteredNs_) {
        // Another entry: the audio thread came out of the one seen before.
        slot_ = slot;
        enteredNs_ = enteredNs;
        firstSeenAt_ = now;
        acted_ = false;
        return Verdict::Seen;
    }
    if (acted_ || now - firstSeenAt_ < kPluginStuckConfirmNs) return Verdict::Seen;
    acted_ = true;
    return Verdict::Act;
}

} // namespace vantorel
