// A NaN or an infinity in the input must cost at most the sample it arrived in: the chain replaces it
// by silence before the head, a head section whose memories overflowed starts again from rest, the
// loudness states never take one in, and the bypass still passes the input on bit for bit.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr uint32_t kChannels = 2;
constexpr int kCleanBlocks = 100;   // about 530 ms: a full momentary window, readouts and leveller steps
constexpr int64_t kBlockNs = 5'333'333;

std::thread noMonitor(VantorelEngine&) { return {}; }

// An engine prepared for offline blocks whose block-handler clock moves by one block period per block,
// so the readouts and the leveller's steps run as they would live. Without its monitor thread, which
// would take the count of replaced samples away from under the test.
class Rig {
public:
    explicit Rig(const EngineConfig& base, bool bypass = false) {
        VantorelEngine::analyserStarter = &noMonitor;
        EngineConfig config = base;
        config.channels = kChannels;
        config.bufferFrames = kFrames;
        engine_ = std::make_unique<VantorelEngine>(config);
        engine_->prepareOffline(kFrames);
        engine_->bypassActive = bypass;
        engine_->blockHooks.clock = [this] { return now_; };
    }

    std::vector<float> block(const std::vector<float>& in) {
        now_ += kBlockNs;
        std::vector<float> out(in.size());
        engine_->processBlock(out.data(), in.data(), kFrames, 0);
        return out;
    }

    ~Rig() {
        engine_.reset();
        VantorelEngine::analyserStarter = savedStarter_;
    }

    VantorelEngine& engine() { return *engine_; }
    DspState& state() { return *engine_->state; }

private:
    VantorelEngine::AnalyserStarter savedStarter_ = VantorelEngine::analyserStarter;
    std::unique_ptr<VantorelEngine> engine_;
    int64_t now_ = 1'000'000'000;
};

std::vector<float> cleanBlock(int index) { return pinkNoise(0.8, kFrames, kChannels, 100 + index); }

// Silence with `bad` in both channels at three places: the first frame, the middle and the last.
std::vector<float> silenceWith(float bad) {
    std::vector<float> block(kFrames * kChannels, 0.0f);
    for (const std::size_t frame : {std::size_t{0}, std::size_t{kFrames / 2}, std::size_t{kFrames - 1}})
        for (uint32_t c = 0; c < kChannels; ++c) block[frame * kChannels + c] = bad;
    return block;
}
constexpr uint32_t kBadSamplesPerBlock = 3 * kChannels;

bool allFinite(const std::vector<float>& block) {
    for (const float x : block)
        if (!std::isfinite(x)) return false;
    return true;
}

// The four loudness readouts and the engine's own loudness states, as numbers to compare.
std::vector<double> loudnessFigures(DspState& s) {
    std::vector<double> figures{s.inMomentary, s.inIntegrated, s.outMomentary, s.outIntegrated};
    const int32_t pair = s.loudnessPairInUse();
    for (ebur128_state* st : {s.inLoudnessState(pair), s.outLoudnessState(pair)}) {
        double value = std::nan("");
        ebur128_loudness_momentary(st, &value);
        figures.push_back(value);
    }
    return figures;
}

struct StageCase {
    const char* name;
    std::function<void(EngineConfig&)> switchOn;
};

// Every stage off, then each stage whose body runs today on its own, detectors and laws at their most
// involved settings.
const StageCase kStages[] = {
    {"every stage off", [](EngineConfig&) {}},
    {"leveller", [](EngineConfig& c) { c.agc.enabled = true; }},
    {"soft clipper", [](EngineConfig& c) { c.softclip.enabled = true; }},
    {"brickwall", [](EngineConfig& c) {
         c.brickwall.enabled = true;
         c.brickwall.oversample = true;
     }},
    {"multiband compressor", [](EngineConfig& c) {
         c.mbc.enabled = true;
         c.mbc.prog = 1.0;
         for (MbcBand& band : c.mbc.bands) band.detector_mode = 2;
     }},
    {"mid/side compressor", [](EngineConfig& c) {
         c.msc.enabled = true;
         c.msc.mid.detector_mode = 1;
         c.msc.side.prog = 1.0;
     }},
    {"glue compressor", [](EngineConfig& c) {
         c.glue.enabled = true;
         c.glue.prog = 1.0;
         c.glue.detector_mode = 2;
     }},
};

struct BadValue {
    const char* name;
    float value;
};

const BadValue kBadValues[] = {
    {"NaN", std::numeric_limits<float>::quiet_NaN()},
    {"+Inf", std::numeric_limits<float>::infinity()},
    {"-Inf", -std::numeric_limits<float>::infinity()},
};

} // namespace

// The engine that took the bad samples sounds and measures exactly like a fresh one that took silence
// in their place, from the block they arrived in on.
TEST(NonFiniteInput, IsSilencedBeforeTheHeadWhateverStageRuns) {
    platform::ScopedFlushToZero ftz;
    for (const StageCase& stage : kStages) {
        for (const BadValue& bad : kBadValues) {
            SCOPED_TRACE(std::string(stage.name) + ", " + bad.name);
            EngineConfig config;
            stage.switchOn(config);
            Rig hit(config);
            Rig fresh(config);

            const auto hitFirst = hit.block(silenceWith(bad.value));
            const auto freshFirst = fresh.block(std::vector<float>(kFrames * kChannels, 0.0f));
            ASSERT_TRUE(allFinite(hitFirst));
            ASSERT_EQ(hitFirst, freshFirst);
            for (int i = 0; i < kCleanBlocks; ++i) {
                const auto input = cleanBlock(i);
                const auto hitOut = hit.block(input);
                ASSERT_TRUE(allFinite(hitOut)) << "block " << i;
                ASSERT_EQ(hitOut, fresh.block(input)) << "block " << i;
            }

            const auto hitLoudness = loudnessFigures(hit.state());
            EXPECT_EQ(hitLoudness, loudnessFigures(fresh.state()));
            for (const double figure : hitLoudness) {
                EXPECT_TRUE(std::isfinite(figure));
                EXPECT_GT(figure, -70.0);   // a real measurement, not the "nothing measured" floor
            }
            EXPECT_TRUE(std::isfinite(hit.state().agcGainDb));
            EXPECT_EQ(hit.state().nonFiniteInputs.load(), kBadSamplesPerBlock);
            EXPECT_EQ(fresh.state().nonFiniteInputs.load(), 0);
        }
    }
}

// The bypass passes the bad samples on bit for bit, but neither loudness state takes them in: once the
// bypass is off the engine sounds and measures like one that had silence there.
TEST(NonFiniteInput, BypassPassesThemOnButMeasuresThemAsSilence) {
    platform::ScopedFlushToZero ftz;
    for (const BadValue& bad : kBadValues) {
        SCOPED_TRACE(bad.name);
        EngineConfig config;
        config.agc.enabled = true;
        Rig hit(config, true);
        Rig fresh(config, true);

        auto input = cleanBlock(0);
        auto silenced = input;
        for (const std::size_t at : {std::size_t{1}, std::size_t{200}}) {
            input[at] = bad.value;
            silenced[at] = 0.0f;
        }
        const auto passed = hit.block(input);
        EXPECT_EQ(std::memcmp(passed.data(), input.data(), input.size() * sizeof(float)), 0);
        fresh.block(silenced);

        hit.engine().bypassActive = false;
        fresh.engine().bypassActive = false;
        for (int i = 1; i < kCleanBlocks; ++i) {
            const auto clean = cleanBlock(i);
            ASSERT_EQ(hit.block(clean), fresh.block(clean)) << "block " << i;
        }
        const auto hitLoudness = loudnessFigures(hit.state());
        EXPECT_EQ(hitLoudness, loudnessFigures(fresh.state()));
        for (const double figure : hitLoudness) EXPECT_GT(figure, -70.0);
    }
}

// A dry run (the old render of a crossfade) cleans the input as well but counts nothing: the block that
// is heard counts it once.
TEST(NonFiniteInput, OnlyTheBlockThatCountsCountsThem) {
    platform::ScopedFlushToZero ftz;
    Rig rig(EngineConfig{});
    const auto input = silenceWith(std::numeric_limits<float>::quiet_NaN());
    std::vector<float> out(input.size());
    processChain(rig.engine(), out.data(), input.data(), kFrames, true);
    EXPECT_TRUE(allFinite(out));
    EXPECT_EQ(rig.state().nonFiniteInputs.load(), 0);
    processChain(rig.engine(), out.data(), input.data(), kFrames, false);
    EXPECT_TRUE(allFinite(out));
    EXPECT_EQ(rig.state().nonFiniteInputs.load(), kBadSamplesPerBlock);
}

// Memories of a head section that turned non-finite (here set so by hand, as a section overflowing on
// input near the float limit would leave them) are reset: the block's head output is cleaned, and from
// the next block on the channel sounds as if nothing had happened.
TEST(NonFiniteInput, HeadSectionsWhoseMemoriesTurnedNonFiniteStartAgainFromRest) {
    platform::ScopedFlushToZero ftz;
    struct Poison {
        const char* name;
        std::function<void(DspState&)> apply;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Poison poisons[] = {
        {"high-pass z1, channel 0", [nan](DspState& s) { s.subsonic.highpass.z1[0] = nan; }},
        {"band-limit z2, channel 1", [inf](DspState& s) { s.subsonic.lowpass[1].z2[1] = -inf; }},
        {"last notch, both channels", [nan, inf](DspState& s) {
             s.dehum.notch[3].z1[0] = inf;
             s.dehum.notch[3].z2[1] = nan;
         }},
    };
    for (const Poison& poison : poisons) {
        SCOPED_TRACE(poison.name);
        EngineConfig config;
        config.softclip.enabled = true;
        Rig hit(config);
        Rig fresh(config);
        for (Rig* rig : {&hit, &fresh})
            designHighpass(rig->state().subsonic.highpass, 48000.0, 40.0, 0.707);
        const std::vector<float> silence(kFrames * kChannels, 0.0f);
        hit.block(silence);
        fresh.block(silence);

        poison.apply(hit.state());
        EXPECT_TRUE(allFinite(hit.block(silence)));
        fresh.block(silence);
        for (int i = 0; i < kCleanBlocks; ++i) {
            const auto input = cleanBlock(i);
            ASSERT_EQ(hit.block(input), fresh.block(input)) << "block " << i;
        }
        EXPECT_EQ(loudnessFigures(hit.state()), loudnessFigures(fresh.state()));
    }
}

// Input at the float limit through a section with gain overflows that section's float output and with
// it the next section's memories; the head recovers on its own instead of staying NaN.
TEST(NonFiniteInput, AHeadSectionOverflowedByExtremeInputRecovers) {
    platform::ScopedFlushToZero ftz;
    Rig hit(EngineConfig{});
    Rig fresh(EngineConfig{});
    // A plain gain of 4 (12 dB) in the first section: memories that stay 0, an output that overflows.
    for (Rig* rig : {&hit, &fresh}) rig->state().subsonic.highpass.b0 = 4.0;
    std::vector<float> extreme(kFrames * kChannels);
    for (std::size_t i = 0; i < extreme.size(); ++i)
        extreme[i] = (i / kChannels) % 2 == 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    EXPECT_TRUE(allFinite(hit.block(extreme)));
    fresh.block(std::vector<float>(kFrames * kChannels, 0.0f));
    for (int i = 0; i < kCleanBlocks; ++i) {
        const auto input = cleanBlock(i);
        ASSERT_EQ(hit.block(input), fresh.block(input)) << "block " << i;
    }
    EXPECT_EQ(hit.state().nonFiniteInputs.load(), 0);   // nothing of the input itself was replaced
}
