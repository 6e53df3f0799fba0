// The state block as constructed and as engine start prepares it.
#include "engines/frame/DspState.h"
#include "engines/host/VantorelEngine.h"
#include "vst/VstManager.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
namespace dsp_state_test {
using namespace vantorel;

namespace {

// Returns true only for a pass-through section: b0 at 1, the other four coefficients at 0, and
// both delay memories zero in each of the first eight channel slots.
bool isFreshIdentity(const Biquad& bq) {
    if (bq.b0 != 1.0 || bq.b1 != 0.0 || bq.b2 != 0.0 || bq.a1 != 0.0 || bq.a2 != 0.0) return false;
    for (int c = 0; c < 8; ++c)
        if (bq.z1[c] != 0.0 || bq.z2[c] != 0.0) return false;
    return true;
}

// Accepts any range of Biquad sections, so fixed arrays and vectors share one check; an empty
// range passes.
template <typename Range>
bool allFreshIdentity(const Range& sections) {
    for (const Biquad& bq : sections)
        if (!isFreshIdentity(bq)) return false;
    return true;
}

} // namespace

// The block is checked straight after default construction, before any engine touches it, so every
// value here is the constructor's own.
TEST(DspState, ConstructedBlockHoldsItsInitialValues) {
    auto s = std::make_unique<DspState>();

    // Chain order: both rows identity, row 0 active.
    EXPECT_EQ(s->orderRows[0], identityOrderRow());
    // Both order rows start equal, so whichever row activeOrderRow selects, a block run before any
    // chain order is set gets the identity order.
    EXPECT_EQ(s->orderRows[1], identityOrderRow());
    EXPECT_EQ(s->activeOrderRow, 0);

    // No band soloed.
    for (const int32_t solo : {s->mbagc.soloBand, s->mbc.soloBand, s->autoeq.soloBand, s->dehiss.soloBand})
        EXPECT_EQ(solo, -1);

    // Readouts: loudness and the "no value" readouts at -100, the others 0.
    for (const double v : {s->inMomentary, s->inIntegrated, s->outMomentary, s->outIntegrated, s->truebassAddDb,
                           s->bassmaxGrDb, s->warmthDb})
        EXPECT_EQ(v, -100.0);
    EXPECT_EQ(s->corrIn, 0.0);
    EXPECT_EQ(s->goniometerCount, 0);

    // Gain minima at 1, peak and level maxima at 0.
    std::vector<float> gains = {s->expander.expanderGain, s->desser.desserGain, s->brickwall.brickwallGain,
                                s->msc.mscMidGain,        s->msc.mscSideGain,   s->glue.glueGain};
    // The per-band gain arrays are appended to the scalar gains so one loop checks every entry,
    // whatever each array's length.
    gains.insert(gains.end(), s->dehiss.dehissGain.begin(), s->dehiss.dehissGain.end());
    gains.insert(gains.end(), s->dyneq.dyneqGain.begin(), s->dyneq.dyneqGain.end());
    gains.insert(gains.end(), s->mbc.mbcGain.begin(), s->mbc.mbcGain.end());
    for (const float g : gains) EXPECT_EQ(g, 1.0f);
    for (const float p : {s->inPeak[0], s->inPeak[1], s->outPeak[0], s->outPeak[1], s->brickwall.brickwallPeak,
                          s->softclip.softclipInPeak, s->softclip.softclipOutPeak, s->expander.expanderLevel})
        EXPECT_EQ(p, 0.0f);
    // declipFixed counts from zero like the meter counters above.
    EXPECT_EQ(s->declip.declipFixed, 0);

    // Every filter section identity with cleared memories.
    EXPECT_TRUE(isFreshIdentity(s->subsonic.highpass));
    EXPECT_TRUE(allFreshIdentity(s->subsonic.lowpass));
    EXPECT_TRUE(allFreshIdentity(s->dehum.notch));
    EXPECT_TRUE(allFreshIdentity(s->dehiss.splits));
    EXPECT_TRUE(allFreshIdentity(s->phase.allpass));
    EXPECT_TRUE(isFreshIdentity(s->desser.sidechain));
    EXPECT_TRUE(allFreshIdentity(s->bassmono.highpass));
    EXPECT_TRUE(allFreshIdentity(s->glue.sidechain));
    EXPECT_TRUE(allFreshIdentity(s->mbagc.splits));
    EXPECT_TRUE(allFreshIdentity(s->autoeq.splits));
    EXPECT_TRUE(allFreshIdentity(s->mbc.splits));
    EXPECT_TRUE(allFreshIdentity(s->dyneq.bands));
    EXPECT_TRUE(allFreshIdentity(s->eq.bands));
    EXPECT_TRUE(isFreshIdentity(s->delos.bandpass) && isFreshIdentity(s->delos.lowpass) &&
                isFreshIdentity(s->delos.highpass));
    EXPECT_TRUE(isFreshIdentity(s->bassdrive.lowpass) && isFreshIdentity(s->exciter.highpass));

    // Stage values that start from something other than zero.
    EXPECT_EQ(s->dehum.sectionCount, 4);
    EXPECT_EQ(s->phase.sectionCount, 4);
    EXPECT_EQ(s->bassmono.sectionCount, 2);
    EXPECT_EQ(s->dehiss.thresholdFactor, 1.0);
    EXPECT_EQ(s->dehiss.rangeFactor, 1.0);
    for (const uint8_t on : s->dehiss.bandEnabledMirror) EXPECT_EQ(on, 1);
    for (const uint8_t on : s->eq.bandEnabledMirror) EXPECT_EQ(on, 1);
    EXPECT_EQ(s->expander.threshold, 1.0);
    EXPECT_EQ(s->desser.floor, 1.0);
    EXPECT_EQ(s->stereo.width, 1.0);
    EXPECT_EQ(s->stereo.maxWidth, 1.5);
    EXPECT_EQ(s->stereo.minCorr, 0.35);
    EXPECT_EQ(s->stereo.effectiveWidth, 1.0);
    EXPECT_EQ(s->brickwall.oversampleMirror, 1);
    EXPECT_EQ(s->brickwall.ringLength, 0);
    EXPECT_EQ(s->brickwall.gain, 1.0);
    EXPECT_EQ(s->brickwall.ceilingFactor, 1.0);
    EXPECT_EQ(s->softclip.thresholdFactor, 0.85);
    EXPECT_EQ(s->softclip.ceilingFactor, 0.99);
    EXPECT_EQ(s->softclip.knee, 1.0);
    EXPECT_EQ(s->delos.autoMirror, 1);
    EXPECT_EQ(s->delos.edgeInUseHz, 16000.0);
    // kMbagcBandCount bounds both the mbagc and autoeq band arrays, so the two stages are expected
    // to have at least that many bands.
    for (int k = 0; k < kMbagcBandCount; ++k) {
        EXPECT_EQ(s->mbagc.bandGain[k], 1.0);
        EXPECT_EQ(s->mbagc.bandGainDb[k], 0.0);
        EXPECT_EQ(s->autoeq.bandGain[k], 1.0);
        EXPECT_EQ(s->autoeq.gainDb[k], 0.0);
    }
    EXPECT_EQ(s->agc.controller.gainDb, 0.0);
    EXPECT_EQ(s->agc.history.count, 0);
    EXPECT_EQ(s->agcGainDb, 0.0);

    // Host fields: nothing open, converter at its defaults.
    EXPECT_EQ(s->duplexAudio, nullptr);
    EXPECT_EQ(s->inputRing, nullptr);
    EXPECT_EQ(s->streamFrames, 0u);
    // The converter's defaults, stereo at 48000 with a 4096-frame target fill and a ratio of 1.0,
    // hold even though no stream is open yet.
    EXPECT_EQ(s->asrcBridge.channels, 2);
    EXPECT_EQ(s->asrcBridge.rate, 48000);
    EXPECT_EQ(s->asrcBridge.targetFill, 4096u);
    EXPECT_EQ(s->asrcBridge.ratio, 1.0);
    EXPECT_EQ(s->asrcBridge.kp, 0.05);
    EXPECT_EQ(s->asrcBridge.ki, 0.0001);
    EXPECT_EQ(s->asrcBridge.limitPpm, 1000.0);
    EXPECT_EQ(s->inLoudness[0], nullptr);
    EXPECT_EQ(s->outLoudness[1], nullptr);
    EXPECT_TRUE(s->headBuffer.empty());
    EXPECT_EQ(s->parkedPreset, nullptr);
}

// Only construction happens here, no prepare, so the mirrors and the plugin format must already be
// set by the constructor, while running stays false.
TEST(DspState, EngineCopiesStageSwitchesIntoMirrorsAndTellsThePluginsTheFormat) {
    EngineConfig config;
    config.expander.enabled = true;
    config.brickwall.enabled = true;
    config.natdyn.enabled = true;
    config.sampleRate = 44100;
    // A buffer size of 0 still reaches the plugins as a 256-frame block, so a zero setting is
    // replaced before the plugin manager is told.
    config.bufferFrames = 0;
    VantorelEngine engine(config);
    const DspState& s = *engine.state;
    EXPECT_EQ(s.expander.enabledMirror, 1);
    EXPECT_EQ(s.brickwall.enabledMirror, 1);
    EXPECT_EQ(s.natdyn.enabledMirror, 1);
    // desser is left at its config default, so its mirror reading 0 shows that only enabled stages
    // are copied as 1.
    EXPECT_EQ(s.desser.enabledMirror, 0);
    EXPECT_EQ(engine.vstManager()->sampleRate(), 44100.0);
    EXPECT_EQ(engine.vstManager()->blockSize(), 256);
    EXPECT_FALSE(engine.running.load());
}

// Each case gives the configured channel count, the block frames passed to prepareOffline, and the
// expected channel count and buffer length after preparation.
TEST(DspState, OfflinePreparationDoesWhatEngineStartDoesToTheBlock) {
    struct Case {
        uint32_t configuredChannels;
        uint32_t frames;
        uint32_t channels;
        std::size_t bufferFrames;
    };
    // A configured count of 0 becomes 2 and 12 becomes 8, while 1 stays 1; buffers hold 8192
    // frames unless the block is larger, as in the 16384-frame case.
    for (const Case c : {Case{2, 256, 2, 8192}, Case{0, 256, 2, 8192}, Case{12, 480, 8, 8192},
                         Case{1, 16384, 1, 16384}}) {
        // The configured channel counts differ across the four cases, so the trace alone
        // identifies which case failed.
        SCOPED_TRACE(c.configuredChannels);
        EngineConfig config;
        config.channels = c.configuredChannels;
        VantorelEngine engine(config);
        DspState& s = *engine.state;
        // Solo bands are set to non-default values first, so the -1 checks below prove that
        // preparation clears them rather than merely leaving them untouched.
        s.mbc.soloBand = 3;
        s.dehiss.soloBand = 0;
        engine.prepareOffline(c.frames);

        EXPECT_TRUE(engine.running.load());
        EXPECT_EQ(engine.config.channels, c.channels);
        EXPECT_EQ(s.mbc.soloBand, -1);
        EXPECT_EQ(s.dehiss.soloBand, -1);
        // For example, the 12-channel case gives 8192 × 8 = 65536 samples for each interleaved
        // buffer.
        const std::size_t samples = c.bufferFrames * c.channels;
        EXPECT_EQ(s.headBuffer.size(), samples);
        EXPECT_EQ(s.ringReadBuffer.size(), samples);
        EXPECT_EQ(s.crossfadeBuffer.size(), samples);
        for (const auto& set : s.workBuffers) {
            ASSERT_EQ(set.size(), c.channels);
            for (const auto& buffer : set) EXPECT_EQ(buffer.size(), c.bufferFrames);
        }
        // The brickwall ring length stays 4096 whatever the block size, and rings are sized only
        // for channels in use; the others stay empty up to slot 8.
        EXPECT_EQ(s.brickwall.ringLength, 4096);
        for (uint32_t ch = 0; ch < 8; ++ch) {
            EXPECT_EQ(s.brickwall.sampleRings[ch].size(), ch < c.channels ? 4096u : 0u);
            EXPECT_EQ(s.brickwall.peakRings[ch].size(), ch < c.channels ? 4096u : 0u);
        }
        // Two loudness meter pairs are built per direction, each with the prepared channel count
        // and rate, and preparation leaves pair 0 selected.
        for (int pair = 0; pair < 2; ++pair) {
            ASSERT_NE(s.inLoudness[pair], nullptr);
            ASSERT_NE(s.outLoudness[pair], nullptr);
            EXPECT_EQ(s.inLoudness[pair]->channels(), c.channels);
            EXPECT_EQ(s.outLoudness[pair]->channels(), c.channels);
            EXPECT_EQ(s.inLoudness[pair]->sampleRate(), engine.config.sampleRate);
        }
        EXPECT_EQ(s.loudnessPair, 0);
    }
}

TEST(DspState, PreparingAgainKeepsTheOrderRows) {
    VantorelEngine engine{EngineConfig{}};
    engine.prepareOffline(256);
    engine.setChainOrder({"eq", "glue"});
    // The active row is copied by value before re-preparing, so the comparison sees what was
    // published before the second prepareOffline.
    const OrderRow row = engine.state->orderRows[engine.state->activeOrderRow];
    engine.prepareOffline(512);
    EXPECT_EQ(engine.state->orderRows[engine.state->activeOrderRow], row);
    // The stored row begins with kCodeEq, so "eq" was encoded in the position it was given.
    EXPECT_EQ(row[0], kCodeEq);
}

} // namespace dsp_state_test
} // namespace
