// The de-clipper: runs inside a block bridged by a line, runs at a block's end held until a good sample,
// the threshold read per block, the repair count as the meters report it, start and switch.
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Declip.h"

#include "platform/threads/FloatMode.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/MetersTickReader.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace declip_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

struct RepairCase {
    const char* name;
    float threshold;
    DeclipChannel before;
    std::vector<float> in;
    std::vector<float> out;
    uint32_t replaced;
    DeclipChannel after;
};

} // namespace

TEST(Declip, RepairsRunsAsTheyLieInTheBlock) {
    std::vector<float> held(257, 0.5f);
    std::vector<float> clippedAfterGood(257, 1.0f);
    clippedAfterGood[0] = 0.5f;
    const RepairCase cases[] = {
        {"one clipped sample between two good ones", 0.97f, {}, {0.5f, 1.0f, 0.7f}, {0.5f, 0.6f, 0.7f}, 1, {0, 0.7f}},
        {"three between 0 and 0.8", 0.97f, {}, {0.0f, -1.0f, 0.99f, 1.0f, 0.8f}, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f}, 3, {0, 0.8f}},
        {"a sample equal to the threshold is clipped", 0.9f, {}, {0.5f, 0.9f, 0.7f}, {0.5f, 0.6f, 0.7f}, 1, {0, 0.7f}},
        {"just below the threshold is good", 0.9f, {}, {0.5f, 0.89999f, 0.7f}, {0.5f, 0.89999f, 0.7f}, 0, {0, 0.7f}},
        {"the first run after start is bridged from 0", 0.97f, {}, {1.0f, 0.4f}, {0.2f, 0.4f}, 1, {0, 0.4f}},
        {"a run at the start is bridged from the last block", 0.97f, {0, 0.3f}, {-1.0f, -1.0f, 0.6f}, {0.4f, 0.5f, 0.6f}, 2, {0, 0.6f}},
        {"a run reaching the end holds the last good value", 0.97f, {}, clippedAfterGood, held, 256, {1, 0.5f}},
        {"a held run continues until the first good sample", 0.97f, {1, 0.5f}, {1.0f, -0.98f, 0.1f, 1.0f, 0.3f},
         {0.5f, 0.5f, 0.1f, 0.2f, 0.3f}, 3, {0, 0.3f}},
        {"a whole block inside a held run", 0.97f, {1, -0.25f}, {1.0f, 1.0f, -1.0f}, {-0.25f, -0.25f, -0.25f}, 3, {1, -0.25f}},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Channel 1 of a three-channel block; the other channels must stay as they are.
        std::vector<float> block(c.in.size() * 3);
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            block[i * 3] = 1.0f;
            block[i * 3 + 1] = c.in[i];
            block[i * 3 + 2] = -1.0f;
        }
        DeclipChannel run = c.before;
        EXPECT_EQ(declipChannel(block.data(), 3, 1, static_cast<uint32_t>(c.in.size()), c.threshold, run), c.replaced);
        for (std::size_t i = 0; i < c.in.size(); ++i) {
            EXPECT_FLOAT_EQ(block[i * 3 + 1], c.out[i]) << i;
            EXPECT_EQ(block[i * 3], 1.0f);
            EXPECT_EQ(block[i * 3 + 2], -1.0f);
        }
        EXPECT_EQ(run.inRun, c.after.inRun);
        EXPECT_FLOAT_EQ(run.lastGood, c.after.lastGood);
    }
}

TEST(Declip, TheChainCountsRepairsOutsideDryRunsAndTakesThresholdChangesAtTheNextBlock) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.declip.enabled = true;
    config.channels = 2;
    MetersTickReader meters(config, 256);
    VantorelEngine& engine = *meters.engine;
    // A good sample of 0.5, then 255 frames at full scale: the whole rest of the block is held.
    std::vector<float> first(512, 1.0f);
    first[0] = first[1] = 0.5f;
    auto out = renderChain(engine, first, 256);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.5f) << i;
    EXPECT_EQ(engine.state->declip.declipFixed, 510);
    EXPECT_EQ(MetersTickReader::number(meters.tick(), "declip_fixed"), 510.0);

    // The next block: the run goes on to the first good sample, then a run inside the block is bridged.
    std::vector<float> second(512, 0.2f);
    for (std::size_t f = 0; f < 3; ++f) second[f * 2] = second[f * 2 + 1] = -1.0f;
    second[10 * 2] = 0.98f;
    out = renderChain(engine, second, 256);
    for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(out[f * 2], 0.5f);
    EXPECT_FLOAT_EQ(out[10 * 2], 0.2f);
    EXPECT_EQ(MetersTickReader::number(meters.tick(), "declip_fixed"), 7.0);

    // A dry run repairs the same way but counts nothing.
    out = renderChain(engine, second, 256, true);
    EXPECT_FLOAT_EQ(out[10 * 2], 0.2f);
    EXPECT_EQ(MetersTickReader::number(meters.tick(), "declip_fixed"), 0.0);

    // The threshold is read at every block: 0.98 is good once the threshold is above it, with no reset.
    engine.state->declip.runs[0] = {1, 0.25f};
    engine.setDeclipParam("threshold", 0.99);
    EXPECT_EQ(engine.state->declip.runs[0].inRun, 1);
    out = renderChain(engine, second, 256);
    EXPECT_EQ(out[0], 0.25f);   // still the held run of before
    EXPECT_EQ(out[10 * 2], 0.98f);
    engine.setDeclipParam("threshold", 0.1);
    EXPECT_EQ(engine.config.declip.threshold, 0.5);
    engine.setDeclipParam("Threshold", 0.7);
    EXPECT_EQ(engine.config.declip.threshold, 0.5);

    // Off: nothing is repaired, the tick reads 0 though the counter is still drained.
    engine.setStageEnabled("declip", false);
    renderChain(engine, first, 256);   // the block it fades out in, the stage running once more
    meters.tick();
    engine.state->declip.runs[1] = {1, 0.25f};
    out = renderChain(engine, first, 256);
    EXPECT_EQ(out, first);
    std::atomic_ref<int32_t>(engine.state->declip.declipFixed).fetch_add(9);
    EXPECT_EQ(MetersTickReader::number(meters.tick(), "declip_fixed"), 0.0);
    EXPECT_EQ(engine.state->declip.declipFixed, 0);
    // Switched off while running, every channel's run state is kept while off and reset in the block the stage
    // comes back in, before it runs.
    EXPECT_EQ(engine.state->declip.runs[1].inRun, 1);
    engine.setStageEnabled("declip", true);
    engine.state->stageRun[kFadeDeclip] = StageRun::Resuming;
    serviceDeclipRequests(*engine.state, engine.config);
    for (const DeclipChannel& run : engine.state->declip.runs) {
        EXPECT_EQ(run.inRun, 0);
        EXPECT_EQ(run.lastGood, 0.0f);
    }
}

TEST(Declip, StartResetsTheRunsAndTheCounterAndWritesItsLine) {
    for (const bool on : {true, false}) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.declip.enabled = on;
        config.declip.threshold = 0.9;
        VantorelEngine engine(config);
        engine.state->declip.runs[5] = {1, 0.7f};
        engine.state->declip.declipFixed = 12;
        engine.prepareOffline(256);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        const std::string line = on ? "VantorelEngine: Declipper active, threshold=0.900 (linear interp, block-wise, zero latency)"
                                    : "VantorelEngine: Declipper disabled";
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        EXPECT_EQ(engine.state->declip.runs[5].inRun, 0);
        EXPECT_EQ(engine.state->declip.runs[5].lastGood, 0.0f);
        EXPECT_EQ(engine.state->declip.declipFixed, 0);
        EXPECT_EQ(engine.state->declip.enabledMirror, on ? 1 : 0);
    }
}

} // namespace declip_test
} // namespace
