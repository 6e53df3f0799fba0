// The phase rotator, the high-frequency restoration (following the analyser's edge) and the transient
// restorer together in the audio path: a thousand blocks, with setters and switches between them,
// allocate nothing.
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/NoMonitorThread.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <string>
#include <vector>

namespace {
namespace enhancer_stages_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;

// Stereo noise with nothing above 11 kHz at 48 kHz: random phases on every FFT bin below the edge,
// transformed back, so the analyser finds a clean edge. Periodic over 2^17 frames.
std::vector<float> bandLimitedNoise() {
    constexpr std::size_t kSize = 1 << 17;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> phase(0.0, 2.0 * M_PI);
    std::vector<float> out(2 * kSize);
    for (unsigned c = 0; c < 2; ++c) {
        std::vector<std::complex<double>> bins(kSize);
        for (std::size_t k = 1; k < kSize / 2; ++k) {
            if (k * 48000.0 / kSize >= 11000.0) break;
            bins[k] = std::polar(1.0, phase(rng));
            bins[kSize - k] = std::conj(bins[k]);
        }
        fft(bins);   // a real spectrum's transform is the time signal up to order and scale
        double largest = 0.0;
        for (const auto& v : bins) largest = std::max(largest, std::abs(v.real()));
        for (std::size_t i = 0; i < kSize; ++i) out[2 * i + c] = static_cast<float>(0.5 * bins[i].real() / largest);
    }
    return out;
}

} // namespace

TEST(EnhancerStages, ThousandBlocksWithSettersAndSwitchesAllocateNothing) {
    platform::ScopedFlushToZero ftz;
    NoMonitorThread noMonitor;
    EngineConfig config;
    config.phase.enabled = config.delos.enabled = config.natdyn.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(kFrames);
    DspState& s = *engine.state;
    const auto noise = bandLimitedNoise();
    std::vector<float> out(2 * kFrames);
    std::size_t at = 0;
    auto block = [&] {
        engine.processBlock(out.data(), noise.data() + at, kFrames, 0);
        at = (at + 2 * kFrames) % (noise.size() - 2 * kFrames);
    };
    // Until the analyser publishes the edge the restoration follows.
    for (int i = 0; i < 2000 && s.analyser.bandwidthEdge() == 0.0; ++i) {
        block();
        if (i % 10 == 9) s.analyser.update(48000.0, true, 0.05);
    }
    ASSERT_GT(s.analyser.bandwidthEdge(), 9500.0);

    int autoBlocks = 0;   // blocks the restoration worked at the analyser's edge
    AllocationCounter counter;
    for (int i = 0; i < 1000; ++i) {
        block();
        if (s.delos.autoMirror != 0 && s.delos.active != 0 && s.delos.enabledMirror != 0) ++autoBlocks;
        const double x = (i % 7) / 7.0;
        switch (i % 10) {
        case 1:
            engine.setPhaseParam("freq", 40.0 + 400.0 * x);
            engine.setPhaseParam("stages", 1 + i % 4);
            break;
        case 3:
            engine.setDelosParam("amount_db", -30.0 * x);
            engine.setDelosParam("auto", i % 20 < 10 ? 1.0 : 0.0);
            engine.setDelosParam("freq", 10000.0 + 6000.0 * x);
            break;
        case 5:
            engine.setNatdynParam("amount", x);
            engine.setNatdynParam("lo_split", 80.0 + 300.0 * x);
            break;
        case 7:
            for (const char* id : {"phase", "delos", "natdyn"}) engine.setStageEnabled(id, false);
            break;
        case 8:
            for (const char* id : {"phase", "delos", "natdyn"}) engine.setStageEnabled(id, true);
            break;
        default:
            break;
        }
    }
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_GT(autoBlocks, 100);
}

} // namespace enhancer_stages_test
} // namespace
