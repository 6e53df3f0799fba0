// Every stage recovers on its own from one block of samples it cannot square or sum: programme, then one
// block holding samples far beyond full scale, beyond the fault level (a whole block between the fault
// level and anything a memory may hold) or a whole block just under it, then programme again. Each stage
// runs alone, and the block is handed to its body straight, past the chain's input, which would take the
// samples beyond the fault level out (the head's fixed sections and the leveller, whose guard that input
// is, take the block through the engine); its output must come back within 0.5 dB of what the same stage
// gives for the same programme without that block, within 1 s or the stage's own longer time. Each
// stage's settings put its detector to work on the programme (a gate near its threshold, a de-esser short
// of its range), so that a detector left far up shows in the output.
#include "core/RunawaySample.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/ClockedEngine.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {
namespace runaway_recovery_test {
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

// Stereo pink noise peaking at -2 dBFS, a block of its own for every index; where a stage listens for a bass
// note, with one of fundamental `noteHz` in place of some of the noise: its second and third harmonics
// alone, so that a fundamental the stage adds meets nothing of the programme's own that its phase would
// add to or take from.
std::vector<float> programme(int index, double noteHz = 0.0) {
    if (noteHz <= 0.0) return pinkNoise(0.8, kFrames, kChannels, 1000 + index);
    std::vector<float> block = pinkNoise(0.4, kFrames, kChannels, 1000 + index);
    for (uint32_t f = 0; f < kFrames; ++f) {
        const double w = 2.0 * 3.14159265358979 * noteHz * (double(index) * kFrames + f) / kRate;
        const auto note = static_cast<float>(0.2 * std::sin(2.0 * w) + 0.2 * std::sin(3.0 * w));
        for (uint32_t c = 0; c < kChannels; ++c) block[f * kChannels + c] += note;
    }
    return block;
}

// A block of programme with `values` written at spread places, each value three times and in both
// channels: equal signs (a mid signal), opposite signs (a side signal) and negative.
std::vector<float> spreadBlock(std::vector<float> block, const std::vector<float>& values) {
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

// A whole block at `level`, every sample of it, its signs drawn at random in each channel: white noise,
// mid and side alike, that reaches every detector whatever band it listens to.
std::vector<float> wholeBlock(float level) {
    std::mt19937 draw(96);
    std::vector<float> block(std::size_t(kFrames) * kChannels);
    for (float& x : block) x = (draw() & 1u) != 0 ? level : -level;
    return block;
}

double energy(const std::vector<float>& block) {
    double sum = 0.0;
    for (const float x : block) sum += double(x) * x;
    return sum;
}

struct Hit {
    const char* name;
    std::vector<float> spread;   // values written at a few places of a programme block
    float whole;                 // else the level of every sample of the block
    bool beyondFaultLevel;   // holds samples beyond the fault level: no programme, whatever their size
    bool programmeLevel;     // holds a level the stages take as programme
};

// Just under the level beyond which a sample counts as a fault: everything below it reaches the stages,
// and they take it as programme.
const float kJustUnderFaultLevel = std::nextafter(kRunawaySampleLevel, 0.0f);

float dbfs(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

const Hit kHits[] = {
    {"NaN and +-infinity at a few places",
     {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}, 0.0f, true, false},
    {"+-1e20 at a few places", {1e20f}, 0.0f, true, false},
    {"+-1e30 at a few places", {1e30f}, 0.0f, true, false},
    {"+-3.4e38 at a few places", {3.4e38f}, 0.0f, true, false},
    {"all four at a few places", {1e20f, 1e30f, 3.4e38f, kJustUnderFaultLevel}, 0.0f, true, true},
    {"a whole block just under the fault level", {}, kJustUnderFaultLevel, false, true},
    // Beyond the fault level and still short of what the memories once took for sound.
    {"a whole block at +66 dBFS", {}, dbfs(66.0), true, false},
    {"a whole block at +120 dBFS", {}, dbfs(120.0), true, false},
    {"a whole block at +200 dBFS", {}, dbfs(200.0), true, false},
    {"a whole block at +300 dBFS", {}, dbfs(300.0), true, false},
};

// How one block reaches a stage straight: the chain's own order of calls for that stage, with nothing in
// front of it.
using Feed = std::function<void(VantorelEngine&, float*, uint32_t)>;

StageBlock stageBlock(float* samples, uint32_t frames) { return StageBlock{samples, frames, kChannels, false}; }

template <void (*body)(DspState&, const EngineConfig&, const StageBlock&) noexcept>
Feed middle() {
    return [](VantorelEngine& engine, float* x, uint32_t frames) { body(*engine.state, engine.config, stageBlock(x, frames)); };
}

// The block goes through the engine whole. The head's fixed sections (the subsonic filter and the
// de-hummer) run first in the chain, right behind its input, which holds back NaN, infinity and samples
// beyond the fault level: that is their guard against such a block. The leveller steers by the loudness
// of the chain's output, which the block handler measures.
const Feed kThroughTheEngine;

struct StageCase {
    const char* name;
    std::function<void(EngineConfig&)> switchOn;
    Feed feed;
    // How long the stage may take to come back after samples it cannot square or sum or beyond the fault
    // level, and after a level just under it, which it takes as programme: 1 s, or the stage's own
    // longer time.
    double runawayBoundS = 1.0;
    double programmeBoundS = 1.0;
    double noteHz = 0.0;   // a bass note in the programme
};

std::ostream& operator<<(std::ostream& out, const StageCase& c) { return out << c.name; }

// The de-clipper and the de-hisser as the head runs them, behind its sections.
void feedDeclip(VantorelEngine& engine, float* x, uint32_t frames) {
    DspState& s = *engine.state;
    const auto threshold = static_cast<float>(engine.config.declip.threshold);
    for (uint32_t c = 0; c < kChannels; ++c) declipChannel(x, kChannels, c, frames, threshold, s.declip.runs[c]);
    restartNonFiniteDeclipRuns(s.declip);
}

void feedDehiss(VantorelEngine& engine, float* x, uint32_t frames) {
    dehissBlock(engine.state->dehiss, stageBlock(x, frames));
}

void feedMbagc(VantorelEngine& engine, float* x, uint32_t frames) {
    DspState& s = *engine.state;
    s.mbagc.bandEnergy.fill(0.0);
    mbagcStage(s, engine.config, stageBlock(x, frames));
    mbagcLevelLoop(s.mbagc, engine.config.mbagc, frames, kChannels);
}

void feedStereo(VantorelEngine& engine, float* x, uint32_t frames) {
    stereoStage(*engine.state, engine.config, stageBlock(x, frames));
    bassMonoStage(*engine.state, engine.config, stageBlock(x, frames));
}

void feedNatdyn(VantorelEngine& engine, float* x, uint32_t frames) {
    engine.state->natdyn.object.process(x, frames, kChannels);
}

void feedTruebass(VantorelEngine& engine, float* x, uint32_t frames) {
    engine.state->truebass.object.process(x, frames, kChannels);
}

void feedBassmax(VantorelEngine& engine, float* x, uint32_t frames) {
    engine.state->bassmax.object.process(x, frames, kChannels);
}

void feedMbc(VantorelEngine& engine, float* x, uint32_t frames) {
    mbcStage(*engine.state, engine.config, stageBlock(x, frames));
}

void feedDyneq(VantorelEngine& engine, float* x, uint32_t frames) {
    dyneqStage(*engine.state, engine.config, stageBlock(x, frames));
}

void feedTail(VantorelEngine& engine, float* x, uint32_t frames) {
    DspState& s = *engine.state;
    if (engine.config.softclip.enabled) softclipBlock(s.softclip, stageBlock(x, frames));
    if (engine.config.brickwall.enabled) brickwallBlock(s.brickwall, stageBlock(x, frames));
}

// Every stage of the chain alone, each detector mode where a stage has several.
const StageCase kStages[] = {
    {"subsonic filter with its low-pass", [](EngineConfig& c) {
         c.subsonic.enabled = true;
         c.subsonic.lp_enabled = true;
     }, kThroughTheEngine},
    {"de-hummer", [](EngineConfig& c) { c.dehum.enabled = true; }, kThroughTheEngine},
    {"de-clipper", [](EngineConfig& c) { c.declip.enabled = true; }, feedDeclip},
    // Started again, its noise floors are learnt afresh at their tracking time (2 s); a level just under
    // the ceiling lifts them, and they settle back at the same rate.
    {"de-hisser", [](EngineConfig& c) { c.dehiss.enabled = true; }, feedDehiss, 4.0, 2.0},
    {"phase rotator", [](EngineConfig& c) { c.phase.enabled = true; }, middle<phaseStage>()},
    {"high-frequency restoration", [](EngineConfig& c) {
         c.delos.enabled = true;
         c.delos.auto_ = false;
     }, middle<delosStage>()},
    {"high-frequency restoration, automatic edge", [](EngineConfig& c) {
         c.delos.enabled = true;
         c.delos.auto_ = true;
     }, middle<delosStage>()},
    // Aimed at the programme's own loudness, so that the leveller rests within its tolerance. A level just
    // under the ceiling stays in its short-term loudness for 3 s, and the gain it took off meanwhile
    // (0.8 dB/s) comes back at 0.3 dB/s: 3 s + 8 s.
    {"leveller", [](EngineConfig& c) {
         c.agc.enabled = true;
         c.agc.target_lufs = -7.0;
     }, kThroughTheEngine, 12.0, 12.0},
    // The long-window estimate takes such a rise at once, holds it 5 s and lets it glide back with the
    // window's time constant (20 s); the gain follows and comes back at 0.3 dB/s.
    {"leveller, long window", [](EngineConfig& c) {
         c.agc.enabled = true;
         c.agc.target_lufs = -7.0;
         c.agc.window_s = 20.0;
     }, kThroughTheEngine, 45.0, 45.0},
    // Its threshold just above the programme's envelope, so that the gate takes a few decibels off it; an
    // envelope left high would open it. After a whole block just under the fault level, which it takes as
    // programme, the envelope falls at its release (200 ms) the 62 dB down to the threshold: 1.6 s.
    {"expander", [](EngineConfig& c) {
         c.expander.enabled = true;
         c.expander.threshold_db = -2.0;
     }, middle<expanderStage>(), 1.0, 1.8},
    // Split low enough that its band holds a third of the programme, and a threshold that takes a few
    // decibels off that band, far short of its range: an envelope left high would take the whole range.
    {"de-esser", [](EngineConfig& c) {
         c.desser.enabled = true;
         c.desser.freq = 2000.0;
         c.desser.threshold_db = -12.0;
         c.desser.range_db = -40.0;
     }, middle<desserStage>()},
    {"de-esser, program-dependent", [](EngineConfig& c) {
         c.desser.enabled = true;
         c.desser.freq = 2000.0;
         c.desser.threshold_db = -12.0;
         c.desser.range_db = -40.0;
         c.desser.prog = 1.0;
     }, middle<desserStage>()},
    {"transient restorer", [](EngineConfig& c) {
         c.natdyn.enabled = true;
         c.natdyn.amount = 1.0;
         c.natdyn.max_db = 12.0;
         c.natdyn.thresh_db = 1.0;
     }, feedNatdyn},
    // The two slow controllers steer by the block's energy, which they set aside when it is beyond any
    // sound; a level just under the ceiling moves them by one step of their slow rates.
    {"nine-band AGC", [](EngineConfig& c) {
         c.mbagc.enabled = true;
         c.mbagc.track_db_per_s = 10.0;
     }, feedMbagc},
    {"automatic equaliser", [](EngineConfig& c) { c.autoeq.enabled = true; }, middle<autoeqStage>()},
    {"dynamic equaliser", [](EngineConfig& c) { c.dyneq.enabled = true; }, feedDyneq},
    {"stereo width", [](EngineConfig& c) {
         c.stereo.enabled = true;
         c.stereo.width = 1.5;
     }, feedStereo},
    {"stereo width, static", [](EngineConfig& c) {
         c.stereo.enabled = true;
         c.stereo.width = 1.5;
         c.stereo.dynamic = false;
     }, feedStereo},
    {"bass mono", [](EngineConfig& c) { c.bassmono.enabled = true; }, feedStereo},
    // Its tracker needs a bass note to follow before it adds the note's fundamental.
    {"bass synthesiser", [](EngineConfig& c) {
         c.truebass.enabled = true;
         c.truebass.sub_db = -6.0;
     }, feedTruebass, 1.0, 1.0, 50.0},
    {"bass maximiser", [](EngineConfig& c) { c.bassmax.enabled = true; }, feedBassmax},
    {"bass drive, even", [](EngineConfig& c) {
         c.bassdrive.enabled = true;
         c.bassdrive.mode = 0;
     }, middle<bassdriveStage>()},
    {"bass drive, odd", [](EngineConfig& c) {
         c.bassdrive.enabled = true;
         c.bassdrive.mode = 1;
     }, middle<bassdriveStage>()},
    {"bass drive, both", [](EngineConfig& c) {
         c.bassdrive.enabled = true;
         c.bassdrive.mode = 2;
     }, middle<bassdriveStage>()},
    {"multiband compressor, peak", [](EngineConfig& c) { c.mbc.enabled = true; }, feedMbc},
    {"multiband compressor, RMS", [](EngineConfig& c) {
         c.mbc.enabled = true;
         for (MbcBand& band : c.mbc.bands) band.detector_mode = 1;
     }, feedMbc},
    {"multiband compressor, auto, program-dependent", [](EngineConfig& c) {
         c.mbc.enabled = true;
         c.mbc.prog = 1.0;
         for (MbcBand& band : c.mbc.bands) band.detector_mode = 2;
     }, feedMbc},
    // A whole block just under the fault level is programme to its slow peak envelope, which then falls
    // at its release: about 1.1 s to within the tolerance.
    {"mid/side compressor, peak", [](EngineConfig& c) { c.msc.enabled = true; }, middle<mscStage>(), 1.0, 1.2},
    {"mid/side compressor, RMS", [](EngineConfig& c) {
         c.msc.enabled = true;
         c.msc.mid.detector_mode = c.msc.side.detector_mode = 1;
     }, middle<mscStage>()},
    {"mid/side compressor, auto, program-dependent", [](EngineConfig& c) {
         c.msc.enabled = true;
         c.msc.mid.detector_mode = c.msc.side.detector_mode = 2;
         c.msc.mid.prog = c.msc.side.prog = 1.0;
     }, middle<mscStage>()},
    {"mid/side compressor, mid alone", [](EngineConfig& c) {
         c.msc.enabled = true;
         c.msc.side.enabled = false;
     }, middle<mscStage>()},
    // The same for the glue, whose envelope falls at 200 ms: about 1.4 s.
    {"glue compressor, peak", [](EngineConfig& c) { c.glue.enabled = true; }, middle<glueStage>(), 1.0, 1.5},
    {"glue compressor, RMS, side-chain high-pass", [](EngineConfig& c) {
         c.glue.enabled = true;
         c.glue.detector_mode = 1;
         c.glue.sc_hp_hz = 120.0;
     }, middle<glueStage>()},
    {"glue compressor, auto, program-dependent", [](EngineConfig& c) {
         c.glue.enabled = true;
         c.glue.detector_mode = 2;
         c.glue.prog = 1.0;
     }, middle<glueStage>()},
    {"equaliser", [](EngineConfig& c) {
         c.eq.enabled = true;
         for (EqBand& band : c.eq.bands) band.gain_db = 6.0;
     }, middle<eqStage>()},
    {"aural exciter, even", [](EngineConfig& c) {
         c.exciter.enabled = true;
         c.exciter.mode = 0;
         c.exciter.mix_db = 0.0;
     }, middle<exciterStage>()},
    {"aural exciter, odd", [](EngineConfig& c) {
         c.exciter.enabled = true;
         c.exciter.mode = 1;
         c.exciter.mix_db = 0.0;
     }, middle<exciterStage>()},
    {"aural exciter, both", [](EngineConfig& c) {
         c.exciter.enabled = true;
         c.exciter.mode = 2;
         c.exciter.mix_db = 0.0;
     }, middle<exciterStage>()},
    {"soft clipper", [](EngineConfig& c) { c.softclip.enabled = true; }, feedTail},
    {"brickwall, true peak", [](EngineConfig& c) { c.brickwall.enabled = true; }, feedTail},
    {"brickwall, sample peak", [](EngineConfig& c) {
         c.brickwall.enabled = true;
         c.brickwall.oversample = false;
     }, feedTail},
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
        const double boundS = std::max(hit.beyondFaultLevel ? stage.runawayBoundS : 0.0,
                                       hit.programmeLevel ? stage.programmeBoundS : 0.0);
        ClockedEngine hitEngine(config, kFrames);
        ClockedEngine untouched(config, kFrames);
        for (int i = 0; i < kLeadBlocks; ++i) {
            const auto in = programme(i, stage.noteHz);
            ASSERT_EQ(hitEngine.block(in), untouched.block(in)) << "block " << i;
        }
        const std::vector<float> hitIn =
            hit.spread.empty() ? wholeBlock(hit.whole) : spreadBlock(programme(kLeadBlocks, stage.noteHz), hit.spread);
        if (stage.feed)
            hitEngine.feed(hitIn, stage.feed);
        else
            hitEngine.block(hitIn);
        untouched.block(programme(kLeadBlocks, stage.noteHz));

        // Watched a second past the bound; the end of the last window whose level is off by more than the
        // tolerance is the time the stage took.
        const int watchedBlocks = static_cast<int>((boundS + 1.0) / kBlockS);
        double tookS = 0.0;
        double worstDb = 0.0;
        double hitWindow = 0.0, untouchedWindow = 0.0;
        for (int i = 1; i <= watchedBlocks; ++i) {
            const auto in = programme(kLeadBlocks + i, stage.noteHz);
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
        EXPECT_LE(tookS, boundS) << hit.name << ": off until " << tookS << " s, up to " << worstDb << " dB";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStage, RunawayRecovery, ::testing::ValuesIn(kStages),
                         [](const ::testing::TestParamInfo<StageCase>& info) {
                             std::string name;
                             for (const char ch : std::string(info.param.name))
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

} // namespace runaway_recovery_test
} // namespace
