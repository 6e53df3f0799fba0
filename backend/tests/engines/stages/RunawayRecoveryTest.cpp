// Every stage recovers on its own from one block of samples it cannot square or sum: programme, then one
// block holding samples far beyond full scale (or just under the level at which a plug-in's output counts
// as a fault), then programme again. Each stage runs alone, so the block reaches it as it is, and its
// output must come back within 0.5 dB of what the same stage gives for the same programme without that
// block, within 1 s or the stage's own longer time.
#include "core/RunawaySample.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/ClockedEngine.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr uint32_t kChannels = 2;
constexpr double kRate = 48000.0;
constexpr double kBlockS = kFrames / kRate;
// The output level is compared over windows of eight blocks (43 ms): long enough that stages whose tone or
// phase starts afresh (the bass synthesiser's oscillators) are judged by their level, short enough to time
// the recovery.
constexpr int kWindowBlocks = 8;
constexpr double kToleranceDb = 0.5;
// Programme before the block: the slow controllers have taken their first steps.
constexpr int kLeadBlocks = 400;

// Stereo pink noise peaking at -2 dBFS, a block of its own for every index.
std::vector<float> programme(int index) { return pinkNoise(0.8, kFrames, kChannels, 1000 + index); }

// The block of programme `index` with `values` written at spread places, each value three times and in
// both channels: equal signs (a mid signal), opposite signs (a side signal) and negative.
std::vector<float> hitBlock(int index, const std::vector<float>& values) {
    std::vector<float> block = programme(index);
    const std::size_t places = 3 * values.size();
    for (std::size_t i = 0; i < places; ++i) {
        const float v = values[i / 3];
        const std::size_t frame = i * (kFrames - 1) / (places - 1);
        const float signs[3][2] = {{1.0f, 1.0f}, {1.0f, -1.0f}, {-1.0f, -1.0f}};
        block[frame * kChannels] = v * signs[i % 3][0];
        block[frame * kChannels + 1] = v * signs[i % 3][1];
    }
    return block;
}

double energy(const std::vector<float>& block) {
    double sum = 0.0;
    for (const float x : block) sum += double(x) * x;
    return sum;
}

struct Hit {
    const char* name;
    std::vector<float> values;
    bool programmeLevel;   // holds a level the stages take as programme
};

// Just under the level beyond which a plug-in slot's output counts as a fault: everything below it
// reaches the stages, and they take it as programme.
const float kJustUnderCeiling = std::nextafter(kRunawaySampleLevel, 0.0f);

const Hit kHits[] = {
    {"+-1e20", {1e20f}, false},
    {"+-1e30", {1e30f}, false},
    {"+-3.4e38", {3.4e38f}, false},
    {"just under the ceiling", {kJustUnderCeiling}, true},
    {"all four", {1e20f, 1e30f, 3.4e38f, kJustUnderCeiling}, true},
};

struct StageCase {
    const char* name;
    std::function<void(EngineConfig&)> switchOn;
    // How long the stage may take to come back after samples it cannot square or sum, and after a level
    // just under the ceiling, which it takes as programme: 1 s, or the stage's own longer time.
    double runawayBoundS = 1.0;
    double programmeBoundS = 1.0;
};

std::ostream& operator<<(std::ostream& out, const StageCase& c) { return out << c.name; }

// Every stage of the chain alone, each detector mode where a stage has several.
const StageCase kStages[] = {
    {"subsonic filter with its low-pass", [](EngineConfig& c) {
         c.subsonic.enabled = true;
         c.subsonic.lp_enabled = true;
     }},
    {"de-hummer", [](EngineConfig& c) { c.dehum.enabled = true; }},
    {"de-clipper", [](EngineConfig& c) { c.declip.enabled = true; }},
    // Started again, its noise floors are learnt afresh at their tracking time (2 s); a level just under
    // the ceiling lifts them, and they settle back at the same rate.
    {"de-hisser", [](EngineConfig& c) { c.dehiss.enabled = true; }, 4.0, 2.0},
    {"phase rotator", [](EngineConfig& c) { c.phase.enabled = true; }},
    {"high-frequency restoration", [](EngineConfig& c) {
         c.delos.enabled = true;
         c.delos.auto_ = false;
     }},
    // Aimed at the programme's own loudness, so that the leveller rests within its tolerance. A level just
    // under the ceiling stays in its short-term loudness for 3 s, and the gain it took off meanwhile
    // (0.8 dB/s) comes back at 0.3 dB/s: 3 s + 8 s.
    {"leveller", [](EngineConfig& c) {
         c.agc.enabled = true;
         c.agc.target_lufs = -7.0;
     }, 1.0, 12.0},
    // The long-window estimate takes such a rise at once, holds it 5 s and lets it glide back with the
    // window's time constant (20 s); the gain follows and comes back at 0.3 dB/s.
    {"leveller, long window", [](EngineConfig& c) {
         c.agc.enabled = true;
         c.agc.target_lufs = -7.0;
         c.agc.window_s = 20.0;
     }, 1.0, 45.0},
    {"expander", [](EngineConfig& c) { c.expander.enabled = true; }},
    {"de-esser", [](EngineConfig& c) { c.desser.enabled = true; }},
    {"de-esser, program-dependent", [](EngineConfig& c) {
         c.desser.enabled = true;
         c.desser.prog = 1.0;
     }},
    {"transient restorer", [](EngineConfig& c) { c.natdyn.enabled = true; }},
    // The two slow controllers steer by the block's energy, which they set aside when it is beyond any
    // sound; a level just under the ceiling moves them by one step of their slow rates.
    {"nine-band AGC", [](EngineConfig& c) { c.mbagc.enabled = true; }},
    {"automatic equaliser", [](EngineConfig& c) { c.autoeq.enabled = true; }},
    {"dynamic equaliser", [](EngineConfig& c) { c.dyneq.enabled = true; }},
    {"stereo width", [](EngineConfig& c) {
         c.stereo.enabled = true;
         c.stereo.width = 1.5;
     }},
    {"bass mono", [](EngineConfig& c) { c.bassmono.enabled = true; }},
    {"bass synthesiser", [](EngineConfig& c) {
         c.truebass.enabled = true;
         c.truebass.sub_db = -6.0;
     }},
    {"bass maximiser", [](EngineConfig& c) { c.bassmax.enabled = true; }},
    {"bass drive", [](EngineConfig& c) { c.bassdrive.enabled = true; }},
    {"multiband compressor, peak", [](EngineConfig& c) { c.mbc.enabled = true; }},
    {"multiband compressor, RMS", [](EngineConfig& c) {
         c.mbc.enabled = true;
         for (MbcBand& band : c.mbc.bands) band.detector_mode = 1;
     }},
    {"multiband compressor, auto, program-dependent", [](EngineConfig& c) {
         c.mbc.enabled = true;
         c.mbc.prog = 1.0;
         for (MbcBand& band : c.mbc.bands) band.detector_mode = 2;
     }},
    {"mid/side compressor, peak", [](EngineConfig& c) { c.msc.enabled = true; }},
    {"mid/side compressor, RMS", [](EngineConfig& c) {
         c.msc.enabled = true;
         c.msc.mid.detector_mode = c.msc.side.detector_mode = 1;
     }},
    {"mid/side compressor, auto, program-dependent", [](EngineConfig& c) {
         c.msc.enabled = true;
         c.msc.mid.detector_mode = c.msc.side.detector_mode = 2;
         c.msc.mid.prog = c.msc.side.prog = 1.0;
     }},
    {"mid/side compressor, mid alone", [](EngineConfig& c) {
         c.msc.enabled = true;
         c.msc.side.enabled = false;
     }},
    {"glue compressor, peak", [](EngineConfig& c) { c.glue.enabled = true; }},
    {"glue compressor, RMS, side-chain high-pass", [](EngineConfig& c) {
         c.glue.enabled = true;
         c.glue.detector_mode = 1;
         c.glue.sc_hp_hz = 120.0;
     }},
    {"glue compressor, auto, program-dependent", [](EngineConfig& c) {
         c.glue.enabled = true;
         c.glue.detector_mode = 2;
         c.glue.prog = 1.0;
     }},
    {"equaliser", [](EngineConfig& c) {
         c.eq.enabled = true;
         for (EqBand& band : c.eq.bands) band.gain_db = 6.0;
     }},
    {"aural exciter", [](EngineConfig& c) { c.exciter.enabled = true; }},
    {"soft clipper", [](EngineConfig& c) { c.softclip.enabled = true; }},
    {"brickwall, true peak", [](EngineConfig& c) { c.brickwall.enabled = true; }},
    {"brickwall, sample peak", [](EngineConfig& c) {
         c.brickwall.enabled = true;
         c.brickwall.oversample = false;
     }},
};

class RunawayRecovery : public ::testing::TestWithParam<StageCase> {};

} // namespace

TEST_P(RunawayRecovery, OutputReturnsWithinHalfADecibel) {
    platform::ScopedFlushToZero ftz;
    const StageCase& stage = GetParam();
    EngineConfig config;
    config.channels = kChannels;
    config.bufferFrames = kFrames;
    stage.switchOn(config);
    for (const Hit& hit : kHits) {
        SCOPED_TRACE(hit.name);
        const bool runawayValues = !hit.programmeLevel || hit.values.size() > 1;
        const double boundS = std::max(runawayValues ? stage.runawayBoundS : 0.0,
                                       hit.programmeLevel ? stage.programmeBoundS : 0.0);
        ClockedEngine hitEngine(config, kFrames);
        ClockedEngine untouched(config, kFrames);
        for (int i = 0; i < kLeadBlocks; ++i) {
            const auto in = programme(i);
            ASSERT_EQ(hitEngine.block(in), untouched.block(in)) << "block " << i;
        }
        hitEngine.block(hitBlock(kLeadBlocks, hit.values));
        untouched.block(programme(kLeadBlocks));

        // Watched a second past the bound; the end of the last window whose level is off by more than the
        // tolerance is the time the stage took.
        const int watchedBlocks = static_cast<int>((boundS + 1.0) / kBlockS);
        double tookS = 0.0;
        double worstDb = 0.0;
        double hitWindow = 0.0, untouchedWindow = 0.0;
        for (int i = 1; i <= watchedBlocks; ++i) {
            const auto in = programme(kLeadBlocks + i);
            hitWindow += energy(hitEngine.block(in));
            untouchedWindow += energy(untouched.block(in));
            if (i % kWindowBlocks != 0) continue;
            const double offDb = std::fabs(10.0 * std::log10((hitWindow + 1e-30) / (untouchedWindow + 1e-30)));
            if (!(offDb <= kToleranceDb)) {
                tookS = i * kBlockS;
                worstDb = std::max(worstDb, offDb);
            }
            hitWindow = untouchedWindow = 0.0;
        }
        EXPECT_LE(tookS, boundS) << "up to " << worstDb << " dB off";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStage, RunawayRecovery, ::testing::ValuesIn(kStages),
                         [](const ::testing::TestParamInfo<StageCase>& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });
