// A NaN or an infinity in the input must cost at most the sample it arrived in: the chain replaces it by
// silence before the head, a head section that overflowed is cleaned and starts again from rest, the
// loudness states never take one in, the bypass passes the rest of the input on, and whatever the stages
// make of input near the float limit, the output stays finite and the sound comes back.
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

namespace {
namespace non_finite_input_test {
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
    for (LoudnessMeter* st : {s.inLoudnessState(pair), s.outLoudnessState(pair)}) figures.push_back(st->momentaryLoudness());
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

// The bypass passes the input on, but a non-finite sample leaves the engine as silence and neither
// loudness state takes it in: once the bypass is off the engine sounds and measures like one that had
// silence there.
TEST(NonFiniteInput, BypassPassesTheRestOnButGivesAndMeasuresThemAsSilence) {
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
        EXPECT_EQ(std::memcmp(passed.data(), silenced.data(), silenced.size() * sizeof(float)), 0);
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

// A head section whose output overflows the float range: the first one takes the next section's memories
// with it, which then start again from rest; the last one (the fourth notch) keeps finite memories of
// its own and leaves only infinities in its output. Either way the chain takes none of them in, and the
// head recovers on its own instead of staying NaN.
TEST(NonFiniteInput, AHeadSectionWhoseOutputOverflowsIsCleanedAndRecovers) {
    platform::ScopedFlushToZero ftz;
    struct Overflow {
        const char* name;
        std::function<Biquad&(DspState&)> section;
    };
    const Overflow overflows[] = {
        {"first section", [](DspState& s) -> Biquad& { return s.subsonic.highpass; }},
        {"last section", [](DspState& s) -> Biquad& { return s.dehum.notch[3]; }},
    };
    for (const Overflow& overflow : overflows) {
        SCOPED_TRACE(overflow.name);
        EngineConfig config;
        config.expander.enabled = true;   // a detector that a single infinity would hold for good
        Rig hit(config);
        Rig fresh(config);
        // A plain gain of 1e36 in the section, memories that stay 0: +60 dBFS comes out beyond the float range.
        overflow.section(hit.state()).b0 = 1e36;
        std::vector<float> loud(kFrames * kChannels);
        for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = (i / kChannels) % 2 == 0 ? 1000.0f : -1000.0f;
        const auto out = hit.block(loud);
        EXPECT_TRUE(allFinite(out));
        EXPECT_EQ(out, fresh.block(std::vector<float>(kFrames * kChannels, 0.0f)));
        EXPECT_EQ(hit.state().inPeak, fresh.state().inPeak);   // the input meters took silence
        overflow.section(hit.state()).b0 = 1.0;
        for (int i = 0; i < kCleanBlocks; ++i) {
            const auto input = cleanBlock(i);
            ASSERT_EQ(hit.block(input), fresh.block(input)) << "block " << i;
        }
        EXPECT_EQ(loudnessFigures(hit.state()), loudnessFigures(fresh.state()));
        EXPECT_EQ(hit.state().nonFiniteInputs.load(), 0);   // nothing of the input itself was replaced
    }
}

// Every stage on, input at and near the float limit: whatever the stages make of it (a gain above 1
// overflows a float), every sample the engine hands on (device, recorder, stream outputs all take this
// block) is finite, and once programme returns the engine sounds again instead of staying silent.
TEST(NonFiniteInput, InputNearTheFloatLimitGivesFiniteOutputAndTheSoundComesBack) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.subsonic.enabled = config.subsonic.lp_enabled = config.dehum.enabled = config.declip.enabled = true;
    config.dehiss.enabled = config.phase.enabled = config.delos.enabled = config.agc.enabled = true;
    config.expander.enabled = config.desser.enabled = config.natdyn.enabled = config.mbagc.enabled = true;
    config.autoeq.enabled = config.dyneq.enabled = config.stereo.enabled = config.bassmono.enabled = true;
    config.truebass.enabled = config.bassmax.enabled = config.bassdrive.enabled = config.mbc.enabled = true;
    config.msc.enabled = config.glue.enabled = config.eq.enabled = config.exciter.enabled = true;
    config.softclip.enabled = config.brickwall.enabled = true;
    // Gains above 1 wherever a stage has one, so that the extremes overflow inside the chain.
    config.stereo.width = 2.0;
    for (EqBand& band : config.eq.bands) band.gain_db = 12.0;

    const float top = std::numeric_limits<float>::max();
    struct Extreme {
        const char* name;
        std::function<float(std::size_t sample)> value;
    };
    const Extreme extremes[] = {
        {"+max", [top](std::size_t) { return top; }},
        {"-max", [top](std::size_t) { return -top; }},
        {"alternating max", [top](std::size_t i) { return (i / kChannels) % 2 == 0 ? top : -top; }},
        {"0.9 max", [top](std::size_t) { return 0.9f * top; }},
        {"alternating 1e38", [](std::size_t i) { return (i / kChannels) % 2 == 0 ? 1e38f : -1e38f; }},
        {"channels apart", [top](std::size_t i) { return i % 2 == 0 ? top : -top; }},
        {"1e30 square", [](std::size_t i) { return (i / (kChannels * 32)) % 2 == 0 ? 1e30f : -1e30f; }},
        {"1e20 hits", [](std::size_t i) { return i % 97 == 0 ? 1e20f : 0.1f; }},
    };
    // The programme's movement (the energy of its sample-to-sample steps) over the last ten blocks: a held
    // or ringing-out level has next to none.
    const auto movement = [](Rig& rig, int extremeBlocks, const std::vector<float>& extreme) {
        for (int i = 0; i < 10; ++i) rig.block(cleanBlock(i));
        for (int i = 0; i < extremeBlocks; ++i)
            if (!allFinite(rig.block(extreme))) ADD_FAILURE() << "extreme block " << i;
        double energy = 0.0;
        for (int i = 0; i < kCleanBlocks; ++i) {
            const auto out = rig.block(cleanBlock(i));
            if (!allFinite(out)) ADD_FAILURE() << "clean block " << i;
            if (i < kCleanBlocks - 10) continue;
            for (std::size_t at = kChannels; at < out.size(); ++at) {
                const double step = double(out[at]) - out[at - kChannels];
                energy += step * step;
            }
        }
        return energy;
    };
    Rig untouched(config);
    const double expected = movement(untouched, 0, {});
    ASSERT_GT(expected, 0.0);
    for (const Extreme& extreme : extremes) {
        SCOPED_TRACE(extreme.name);
        Rig rig(config);
        std::vector<float> input(kFrames * kChannels);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] = extreme.value(i);
        // Programme again: within about half a second it moves as in an engine that never had the
        // extremes (its slow controllers may still sit elsewhere: within 6 dB).
        EXPECT_GT(movement(rig, 20, input), 0.25 * expected) << "the sound did not come back";
    }
}

} // namespace non_finite_input_test
} // namespace
