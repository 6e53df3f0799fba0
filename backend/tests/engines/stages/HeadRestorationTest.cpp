// The four restoration stages together: a NaN or infinity that reaches the head costs the block it came in
// and nothing after it, in real blocks and in dry runs; and blocks with control changes between them
// allocate nothing.
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/MetersTickReader.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace head_restoration_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;

EngineConfig restorationOn() {
    EngineConfig config;
    config.channels = 2;
    config.subsonic.enabled = config.subsonic.lp_enabled = true;
    config.dehum.enabled = config.declip.enabled = config.dehiss.enabled = true;
    return config;
}

std::vector<float> programme(int index) {
    // Hot enough that the de-clipper repairs runs now and then.
    auto block = pinkNoise(1.2, kFrames, 2, 300 + index);
    for (float& v : block) v = std::clamp(v, -0.985f, 0.985f);
    return block;
}

std::vector<float> render(VantorelEngine& engine, const std::vector<float>& in, bool dryRun = false) {
    std::vector<float> out(in.size());
    processChain(engine, out.data(), in.data(), kFrames, dryRun);
    return out;
}

bool allFinite(const std::vector<float>& block) {
    return std::all_of(block.begin(), block.end(), [](float v) { return std::isfinite(v); });
}

// Whether one stage is back at its start values (every channel).
bool subsonicAtRest(const DspState& s) {
    bool rest = true;
    for (const Biquad* b : {&s.subsonic.highpass, &s.subsonic.lowpass[0], &s.subsonic.lowpass[1]})
        for (int c = 0; c < 8; ++c) rest = rest && b->z1[c] == 0.0 && b->z2[c] == 0.0;
    return rest;
}
bool dehumAtRest(const DspState& s) {
    bool rest = true;
    for (const Biquad& b : s.dehum.notch)
        for (int c = 0; c < 8; ++c) rest = rest && b.z1[c] == 0.0 && b.z2[c] == 0.0;
    return rest;
}
bool dehissAtRest(const DspState& s) {
    bool rest = true;
    for (const Biquad& b : s.dehiss.splits)
        for (int c = 0; c < 8; ++c) rest = rest && b.z1[c] == 0.0 && b.z2[c] == 0.0;
    for (int b = 0; b < 8; ++b)
        for (int c = 0; c < 8; ++c) rest = rest && s.dehiss.envelope[b][c] == 0.0f && s.dehiss.noiseFloor[b][c] == 1.0f;
    return rest;
}
bool declipAtRest(const DspState& s) {
    bool rest = true;
    for (const DeclipChannel& run : s.declip.runs) rest = rest && run.inRun == 0 && run.lastGood == 0.0f;
    return rest;
}

bool meterFinite(const Poco::JSON::Object::Ptr& message) {
    for (const double gr : MetersTickReader::numbers(message, "dehiss_gr_db"))
        if (!std::isfinite(gr)) return false;
    for (const char* key : {"in_peak_db_l", "in_peak_db_r", "in_momentary", "declip_fixed"})
        if (!std::isfinite(MetersTickReader::number(message, key))) return false;
    return MetersTickReader::number(message, "in_peak_db_l") < 0.0;
}

constexpr int kBlockK = 12;

// Block k of the programme, starting with a run on channel 1 that is still clipped after the head's
// filters, so that the de-clipper's run state matters to it.
std::vector<float> blockK() {
    auto block = programme(kBlockK);
    for (std::size_t frame = 0; frame < 4; ++frame) block[frame * 2 + 1] = 10.0f;
    return block;
}

} // namespace

// Past the input check a non-finite value can only arise inside the head (a section overflowing on input
// near the float limit); it is placed there by hand, at the head's first section. It flows through all
// four stages in block k, each starts again from its start values at the end of that block (dry run or
// not), and from block k + 1 on the engine sounds exactly like one started just then.
TEST(HeadRestoration, ANonFiniteValueEnteringTheHeadCostsOnlyItsBlock) {
    platform::ScopedFlushToZero ftz;
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        for (const bool dryRun : {false, true}) {
            SCOPED_TRACE(std::to_string(bad) + (dryRun ? ", dry run" : ""));
            MetersTickReader hit(restorationOn(), kFrames);
            for (int i = 0; i < kBlockK; ++i) render(*hit.engine, programme(i));
            hit.engine->state->subsonic.highpass.z1[1] = bad;
            EXPECT_TRUE(allFinite(render(*hit.engine, blockK(), dryRun)));
            const DspState& s = *hit.engine->state;
            EXPECT_TRUE(subsonicAtRest(s) && dehumAtRest(s) && declipAtRest(s) && dehissAtRest(s));

            MetersTickReader fresh(restorationOn(), kFrames);
            for (int i = kBlockK + 1; i < kBlockK + 60; ++i) {
                const auto in = programme(i);
                const auto got = render(*hit.engine, in);
                EXPECT_TRUE(allFinite(got)) << "block " << i;
                EXPECT_EQ(got, render(*fresh.engine, in)) << "block " << i;
            }
            EXPECT_TRUE(meterFinite(hit.tick()));
        }
    }
}

// Further down the head, only the stage the value reached and those after it start again; the block is
// cleaned and the next ones are finite.
TEST(HeadRestoration, ANonFiniteValueFurtherDownRestartsTheStagesItReached) {
    platform::ScopedFlushToZero ftz;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Poison {
        const char* name;
        std::function<void(DspState&)> apply;
        std::function<bool(const DspState&)> restarted;
    };
    const Poison poisons[] = {
        {"NaN in the last notch", [nan](DspState& s) { s.dehum.notch[3].z2[0] = nan; },
         [](const DspState& s) { return dehumAtRest(s) && dehissAtRest(s) && declipAtRest(s) && !subsonicAtRest(s); }},
        // A held run bridged from NaN: the good samples after it leave the run state finite again.
        {"NaN as the de-clipper's last good sample", [nan](DspState& s) { s.declip.runs[1] = {1, static_cast<float>(nan)}; },
         [](const DspState& s) { return dehissAtRest(s) && !dehumAtRest(s) && std::isfinite(s.declip.runs[1].lastGood); }},
        {"+Inf in a de-hiss envelope", [inf](DspState& s) { s.dehiss.envelope[2][0] = inf; },
         [](const DspState& s) { return dehissAtRest(s) && !declipAtRest(s); }},
        {"NaN in a de-hiss split", [nan](DspState& s) { s.dehiss.splits[4].z1[1] = nan; },
         [](const DspState& s) { return dehissAtRest(s) && !declipAtRest(s); }},
    };
    for (const Poison& poison : poisons) {
        for (const bool dryRun : {false, true}) {
            SCOPED_TRACE(std::string(poison.name) + (dryRun ? ", dry run" : ""));
            MetersTickReader hit(restorationOn(), kFrames);
            for (int i = 0; i < kBlockK; ++i) render(*hit.engine, programme(i));
            poison.apply(*hit.engine->state);
            EXPECT_TRUE(allFinite(render(*hit.engine, blockK(), dryRun)));
            EXPECT_TRUE(poison.restarted(*hit.engine->state));
            for (int i = kBlockK + 1; i < kBlockK + 20; ++i) EXPECT_TRUE(allFinite(render(*hit.engine, programme(i))));
            EXPECT_TRUE(meterFinite(hit.tick()));
        }
    }
}

// Input at the float limit, which would overflow the head's own arithmetic, lies far beyond the fault
// level: the inputs' check silences it before the head, so the head sounds from the next block on as one
// that took a block of silence there.
TEST(HeadRestoration, InputAtTheFloatLimitRecoversAfterItsBlock) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config = restorationOn();
    config.subsonic.q = 5.0;   // a resonant high-pass: gain above 1 near its corner
    config.subsonic.freq = 2000.0;
    MetersTickReader hit(config, kFrames);
    MetersTickReader fresh(config, kFrames);
    auto extreme = sine(2000.0, std::numeric_limits<float>::max(), 48000.0, kFrames, 2);
    EXPECT_TRUE(allFinite(render(*hit.engine, extreme)));
    render(*fresh.engine, std::vector<float>(extreme.size(), 0.0f));
    for (int i = 0; i < 40; ++i) {
        const auto in = programme(i);
        ASSERT_EQ(render(*hit.engine, in), render(*fresh.engine, in)) << "block " << i;
    }
}

// 1000 blocks with every restoration stage on and control changes between them: the blocks allocate
// nothing (the band "q" setter logs, so only the blocks are counted).
TEST(HeadRestoration, BlocksAllocateNothingWhateverChangesBetweenThem) {
    platform::ScopedFlushToZero ftz;
    MetersTickReader rig(restorationOn(), kFrames);
    VantorelEngine& engine = *rig.engine;
    std::vector<float> out(kFrames * 2);
    std::vector<std::vector<float>> inputs;
    for (int i = 0; i < 16; ++i) inputs.push_back(programme(i));
    std::size_t allocations = 0;
    for (int i = 0; i < 1000; ++i) {
        const double x = (i % 13) / 13.0;
        switch (i % 10) {
        case 0: engine.setSubsonicParam("freq", 10.0 + 100.0 * x); break;
        case 1: engine.setSubsonicParam("lp_enabled", i % 20 == 1 ? 0.0 : 1.0); break;
        case 2: engine.setDehumParam("harmonics", i % 4); break;
        case 3: engine.setDeclipParam("threshold", 0.5 + 0.5 * x); break;
        case 4: engine.setDehissParam("ratio", 1.0 + 10.0 * x); break;
        case 5: engine.setDehissBandParam(i % 8, "freq", 100.0 + 10000.0 * x); break;
        case 6: engine.setDehissBandParam(i % 8, "enabled", i % 3 == 0 ? 0.0 : 1.0); break;
        case 7: engine.setDehissBandParam(i % 8, "q", 2.0); break;
        case 8: engine.setSolo("dehiss", i % 9 - 1); break;
        default:
            for (const char* id : {"subsonic", "dehum", "declip", "dehiss"}) engine.setStageEnabled(id, i % 20 != 9);
            break;
        }
        const auto& in = inputs[i % inputs.size()];
        AllocationCounter counter;
        processChain(engine, out.data(), in.data(), kFrames, i % 7 == 0);
        allocations += counter.count();
    }
    EXPECT_EQ(allocations, 0u);
}

} // namespace head_restoration_test
} // namespace
