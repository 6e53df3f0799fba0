#pragma once

#include "engines/host/VantorelEngine.h"
#include "support/NoMonitorThread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace vantorel::test {

// An engine prepared for offline blocks whose block-handler clock moves by one block period per block, so
// the readouts and the slow controllers' steps (leveller, automatic equaliser) run as they would live.
// Without its monitor thread, which would take meters and counts away from under the test. `configure`
// runs on the engine before it is prepared (presets, chain order).
class ClockedEngine {
public:
    explicit ClockedEngine(const EngineConfig& base, uint32_t frames = 256,
                           const std::function<void(VantorelEngine&)>& configure = {})
        : frames_(frames), blockNs_(static_cast<int64_t>(1e9 * frames / base.sampleRate)) {
        engine_ = std::make_unique<VantorelEngine>(base);
        if (configure) configure(*engine_);
        engine_->prepareOffline(frames);
        engine_->blockHooks.clock = [this] { return now_; };
    }

    // One block through the block handler, as the audio thread runs it.
    std::vector<float> block(const std::vector<float>& in) {
        now_ += blockNs_;
        std::vector<float> out(in.size());
        engine_->processBlock(out.data(), in.data(), frames_, 0);
        return out;
    }

    // One block handed to `feed` in place of the block handler, as it stands once the chain's input has
    // been cleaned: a test reaches one stage with samples the input would not let through. The clock moves
    // on as for any block, so the slow controllers keep their schedule.
    std::vector<float> feed(std::vector<float> in,
                            const std::function<void(VantorelEngine&, float*, uint32_t)>& straight) {
        now_ += blockNs_;
        straight(*engine_, in.data(), frames_);
        return in;
    }

    VantorelEngine& engine() { return *engine_; }
    DspState& state() { return *engine_->state; }

private:
    NoMonitorThread noMonitor_;
    uint32_t frames_;
    int64_t blockNs_;
    int64_t now_ = 1'000'000'000;
    std::unique_ptr<VantorelEngine> engine_;
};

} // namespace vantorel::test
