// The expander, de-esser, dynamic equaliser and equaliser together: a NaN or an infinity reaching a stage
// leaves no trace after its block (the stage then runs exactly as a freshly started one, on every channel,
// and its meters stay finite), and the chain with all four on allocates nothing, setters and switches
// included.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/ChainRender.h"
#include "support/MetersTickReader.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace single_band_stages_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr uint32_t kChannels = 3;   // a channel pair and one channel alone

enum class Stage { Expander, Desser, Dyneq, Eq };

const char* name(Stage stage) {
    switch (stage) {
    case Stage::Expander: return "expander";
    case Stage::Desser: return "desser";
    case Stage::Dyneq: return "dyneq";
    case Stage::Eq: return "eq";
    }
    return "";
}

// The stage on, set so that it acts on every sample of quiet noise.
EngineConfig acting(Stage stage) {
    EngineConfig config;
    config.channels = kChannels;
    switch (stage) {
    case Stage::Expander:
        config.expander.enabled = true;
        config.expander.threshold_db = -6.0;
        break;
    case Stage::Desser:
        config.desser.enabled = true;
        config.desser.threshold_db = -60.0;
        config.desser.freq = 2000.0;
        break;
    case Stage::Dyneq:
        config.dyneq.enabled = true;
        for (DyneqBand& band : config.dyneq.bands) band.threshold_db = -70.0;
        config.dyneq.bands[1].enabled = false;   // the masked path too
        break;
    case Stage::Eq:
        config.eq.enabled = true;
        for (EqBand& band : config.eq.bands) band.gain_db = 6.0;
        break;
    }
    return config;
}

void runBody(VantorelEngine& engine, Stage stage, float* block) {
    DspState& s = *engine.state;
    const StageBlock stageBlock{block, kFrames, kChannels, false};
    switch (stage) {
    case Stage::Expander: expanderStage(s, engine.config, stageBlock); break;
    case Stage::Desser: desserStage(s, engine.config, stageBlock); break;
    case Stage::Dyneq: dyneqStage(s, engine.config, stageBlock); break;
    case Stage::Eq: eqStage(s, engine.config, stageBlock); break;
    }
}

} // namespace

TEST(SingleBandStages, NonFiniteSampleLeavesNoTraceAfterItsBlock) {
    platform::ScopedFlushToZero ftz;
    const auto noise = pinkNoise(0.3, kFrames * 12, kChannels, 61);
    const std::size_t block = std::size_t(kFrames) * kChannels;
    for (const Stage stage : {Stage::Expander, Stage::Desser, Stage::Dyneq, Stage::Eq}) {
        for (const float poison : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            SCOPED_TRACE(name(stage));
            SCOPED_TRACE(poison);
            MetersTickReader rig(acting(stage), kFrames);
            VantorelEngine& engine = *rig.engine;
            // Four blocks of programme, then one with the poison in channel 0 only.
            std::vector<float> work(noise.begin(), noise.begin() + 5 * block);
            for (int b = 0; b < 4; ++b) runBody(engine, stage, work.data() + b * block);
            float* poisoned = work.data() + 4 * block;
            poisoned[100 * kChannels] = poison;
            runBody(engine, stage, poisoned);
            EXPECT_FALSE(std::isfinite(poisoned[100 * kChannels]));   // the sample itself passes

            // From the next block on the stage is a freshly started one, on every channel.
            VantorelEngine fresh(acting(stage));
            fresh.prepareOffline(kFrames);
            std::vector<float> after(noise.begin() + 5 * block, noise.end());
            std::vector<float> expected = after;
            for (std::size_t at = 0; at < after.size(); at += block) {
                runBody(engine, stage, after.data() + at);
                runBody(fresh, stage, expected.data() + at);
            }
            EXPECT_EQ(after, expected);
            EXPECT_NE(after, std::vector<float>(noise.begin() + 5 * block, noise.end()));

            // The meters as the browser reads them: the frame merges the gain minima after a heard block.
            std::vector<float> out(block);
            processChain(engine, out.data(), noise.data(), kFrames, false);
            const auto message = rig.tick();
            for (const char* key : {"exp_gr_db", "exp_sc_db", "desser_gr_db", "desser_sc_db"}) {
                EXPECT_TRUE(std::isfinite(MetersTickReader::number(message, key))) << key;
                EXPECT_LT(MetersTickReader::number(message, key), 100.0) << key;
            }
            for (const char* key : {"dyneq_gr_db", "dyneq_sc_db"})
                for (const double value : MetersTickReader::numbers(message, key)) {
                    EXPECT_TRUE(std::isfinite(value)) << key;
                    EXPECT_LT(value, 100.0) << key;
                }
        }
    }
}

TEST(SingleBandStages, ThousandBlocksWithSettersAndSwitchesAllocateNothing) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.channels = 2;
    config.expander.enabled = config.desser.enabled = config.dyneq.enabled = config.eq.enabled = true;
    config.desser.prog = 0.5;
    VantorelEngine engine(config);
    engine.prepareOffline(kFrames);
    const auto input = pinkNoise(0.8, kFrames * 8, 2, 62);
    std::vector<float> output(kFrames * 2);
    AllocationCounter counter;
    for (int i = 0; i < 1000; ++i) {
        const double x = (i % 13) / 13.0;
        engine.setExpanderParam("threshold_db", -60.0 * x);
        engine.setDesserParam(i % 2 == 0 ? "prog" : "freq", i % 2 == 0 ? x : 2000.0 + 8000.0 * x);
        engine.setDyneqBandParam(i % 4, "threshold_db", -50.0 * x);
        engine.setDyneqBandParam((i + 1) % 4, "enabled", i % 5 == 0 ? 0.0 : 1.0);
        engine.setEqBandParam(i % 4, "type", i % 5);
        engine.setEqBandEnabled((i + 2) % 4, i % 7 != 0);
        if (i % 50 == 0) {
            const bool on = i % 100 != 0;
            for (const char* id : {"expander", "desser", "dyneq", "eq"}) engine.setStageEnabled(id, on);
        }
        processChain(engine, output.data(), input.data() + (i % 8) * kFrames * 2, kFrames, i % 9 == 0);
    }
    EXPECT_EQ(counter.count(), 0u);
    for (const float sample : output) EXPECT_TRUE(std::isfinite(sample));
}

} // namespace single_band_stages_test
} // namespace
