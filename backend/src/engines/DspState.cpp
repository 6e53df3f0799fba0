#include "engines/DspState.h"

#include "engines/SpscRing.h"
#include "platform/AudioLibrary.h"

#include <ebur128.h>

#include <new>

namespace vantorel {

DspState::DspState() {
    orderRows[0] = identityOrderRow();
    orderRows[1] = identityOrderRow();
}

DspState::~DspState() {
    destroyLoudnessStates();
}

void DspState::createLoudnessStates(uint32_t channels, uint32_t sampleRate) {
    destroyLoudnessStates();
    // Histogram mode keeps the integrated and short-term measurements in fixed tables instead of a list
    // of blocks that grows while audio runs.
    constexpr int kMode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM;
    for (int pair = 0; pair < 2; ++pair) {
        inLoudness[pair] = ebur128_init(channels, sampleRate, kMode);
        outLoudness[pair] = ebur128_init(channels, sampleRate, kMode);
        if (inLoudness[pair] == nullptr || outLoudness[pair] == nullptr) {
            destroyLoudnessStates();
            throw std::bad_alloc();
        }
    }
    loudnessPair = 0;
}

void DspState::destroyLoudnessStates() noexcept {
    for (auto* states : {&inLoudness, &outLoudness}) {
        for (ebur128_state*& st : *states) {
            if (st != nullptr) ebur128_destroy(&st);
            st = nullptr;
        }
    }
}

} // namespace vantorel
