// The soft clipper: its curve, the ceiling it never passes, the design rules, its meters and its start.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Softclip.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {
namespace softclip_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Keeps the text of each message in arrival order, so the start lines can be compared exactly.
class CaptureChannel : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override { lines.push_back(msg.getText()); }
    std::vector<std::string> lines;
};

// The state comes only from designSoftclip, given the two levels in dB and a knee that defaults to
// 1.
SoftclipState designed(double thresholdDb, double ceilingDb, double knee = 1.0) {
    SoftclipParams params;
    params.threshold_db = thresholdDb;
    params.ceiling_db = ceilingDb;
    params.knee = knee;
    SoftclipState state;
    designSoftclip(state, params);
    return state;
}

// The samples are taken by value, processed in place and returned. The frame count is size /
// channels, so callers pass whole frames.
std::vector<float> clip(SoftclipState& state, std::vector<float> samples, uint32_t channels) {
    softclipBlock(state, StageBlock{samples.data(), static_cast<uint32_t>(samples.size() / channels), channels, false});
    return samples;
}

} // namespace

TEST(Softclip, DefaultCurveBendsFullScaleToItsKnownValueSymmetricallyAndLeavesQuietSamplesAlone) {
    // -2 dB is 10^(-2/20) ≈ 0.7943 and -0.5 dB is 10^(-0.5/20) ≈ 0.9441.
    SoftclipState sc = designed(-2.0, -0.5);
    EXPECT_NEAR(sc.thresholdFactor, 0.7943, 1e-3);
    EXPECT_NEAR(sc.ceilingFactor, 0.9441, 1e-3);

    const float t = static_cast<float>(sc.thresholdFactor);
    // The largest float below the threshold tests the exact boundary between the passed and bent
    // regions.
    const float below = std::nextafter(t, 0.0f);
    // Eight samples form four stereo frames.
    const auto out = clip(sc, {1.0f, -1.0f, t, -t, below, -below, 0.3f, -0.0f}, 2);
    // 0.9260 matches t + (c - t)·tanh(knee·(x - t)/(c - t)): 0.7943 + 0.1498·tanh(1.373) ≈ 0.926.
    EXPECT_NEAR(out[0], 0.9260, 1e-4);
    // Exact negation means the curve is odd, with no rounding difference between the two signs.
    EXPECT_EQ(out[1], -out[0]);
    // tanh(0) = 0: a sample at the threshold leaves at the threshold.
    EXPECT_EQ(out[2], t);
    EXPECT_EQ(out[3], -t);
    // Below the threshold every sample passes bit for bit.
    EXPECT_EQ(out[4], below);
    EXPECT_EQ(out[5], -below);
    EXPECT_EQ(out[6], 0.3f);
    // -0.0 keeps its sign bit, showing that quiet samples are passed through rather than
    // recomputed.
    EXPECT_TRUE(std::signbit(out[7]));

    // The block peaks are absolute values: 1.0 from the full-scale input, and the bent output of
    // that sample.
    EXPECT_FLOAT_EQ(sc.blockInPeak, 1.0f);
    EXPECT_FLOAT_EQ(sc.blockOutPeak, out[0]);
}

TEST(Softclip, CurveIsContinuousAtTheThresholdWithTheKneeAsItsSlope) {
    for (const double knee : {0.1, 1.0, 3.0, 10.0}) {
        SCOPED_TRACE(knee);
        const SoftclipState sc = designed(-6.0, -1.0, knee);
        const double t = sc.thresholdFactor;
        const double c = sc.ceilingFactor;
        // A forward difference with step 1e-7 estimates the slope just above the threshold. The
        // tolerance scales with the knee.
        const double h = 1e-7;
        EXPECT_DOUBLE_EQ(softclipCurve(t, t, c, knee), t);
        EXPECT_NEAR((softclipCurve(t + h, t, c, knee) - t) / h, knee, 1e-3 * knee);
        // The ceiling must still hold after rounding to float, the type the block carries.
        EXPECT_LE(static_cast<float>(softclipCurve(100.0, t, c, knee)), static_cast<float>(c));
        EXPECT_NEAR(softclipCurve(100.0, t, c, knee), c, 1e-6);
    }
}

TEST(Softclip, CeilingAtOrBelowTheThresholdIsPutFivePercentAboveIt) {
    struct Case {
        double thresholdDb, ceilingDb;
    };
    for (const Case c : {Case{-1.0, -3.0}, Case{-6.0, -6.0}, Case{0.0, -24.0}}) {
        SCOPED_TRACE(c.thresholdDb);
        const SoftclipState sc = designed(c.thresholdDb, c.ceilingDb);
        // For example, -1 dB gives a threshold of 0.8913, and 0.8913 × 1.05 ≈ 0.936, the value
        // checked below.
        EXPECT_DOUBLE_EQ(sc.ceilingFactor, sc.thresholdFactor * 1.05);
        EXPECT_GT(sc.ceilingFactor, sc.thresholdFactor);
    }
    EXPECT_NEAR(designed(-1.0, -3.0).ceilingFactor, 0.936, 1e-3);

    // Without room between the two (not reachable through the design) everything above goes to C.
    SoftclipState flat;
    flat.thresholdFactor = 0.5;
    flat.ceilingFactor = 0.5;
    const auto out = clip(flat, {0.7f, -2.0f, 0.25f}, 1);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], -0.5f);
    EXPECT_EQ(out[2], 0.25f);
}

TEST(Softclip, KneeIsHeldWithinItsRange) {
    // The knee is clamped to [0.1, 10]; a value inside the range is kept as given.
    EXPECT_EQ(designed(-2.0, -0.5, 0.05).knee, 0.1);
    EXPECT_EQ(designed(-2.0, -0.5, 20.0).knee, 10.0);
    EXPECT_EQ(designed(-2.0, -0.5, 2.5).knee, 2.5);
}

TEST(Softclip, OutputNeverPassesTheCeilingAcrossAFullScaleSweepAndBeyond) {
    struct Case {
        double thresholdDb, ceilingDb, knee;
    };
    // The cases include a ceiling below its threshold, which the design raises, and a ceiling at 0
    // dBFS.
    const Case cases[] = {{-2.0, -0.5, 1.0}, {-3.5, -1.2, 1.0}, {-12.0, -0.1, 10.0}, {-0.2, -0.1, 10.0},
                          {-24.0, -23.9, 0.1}, {-1.0, -3.0, 4.0}, {-6.0, 0.0, 1.0}};
    // A sine sweeping 20 Hz .. 20 kHz at 0 dBFS, then the same at +12 dB.
    std::vector<float> sweep;
    const double rate = 48000.0;
    const std::size_t frames = 48000;
    double phase = 0.0;
    // 3.98 is about 10^(12/20), that is +12 dB.
    for (const double amplitude : {1.0, 3.98}) {
        for (std::size_t i = 0; i < frames; ++i) {
            // f rises from 20 Hz by a factor of 1000 over the sweep. The phase is accumulated so
            // that the changing frequency never makes the sine jump.
            const double f = 20.0 * std::pow(1000.0, double(i) / frames);
            phase += 2.0 * M_PI * f / rate;
            sweep.push_back(static_cast<float>(amplitude * std::sin(phase)));
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.thresholdDb << " / " << c.ceilingDb << " / " << c.knee);
        SoftclipState sc = designed(c.thresholdDb, c.ceilingDb, c.knee);
        const auto out = clip(sc, sweep, 1);
        const float ceiling = static_cast<float>(sc.ceilingFactor);
        // ASSERT stops at the first overshoot and reports its sample index.
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_LE(std::fabs(out[i]), ceiling) << "sample " << i;
        EXPECT_LE(sc.blockOutPeak, ceiling);
        // And the curve is monotonic: a larger input never leaves smaller.
        std::vector<float> ramp;
        // The ramp runs from 0 to 4.0 in steps of 0.001 and crosses every threshold and ceiling in
        // the cases.
        for (int i = 0; i <= 4000; ++i) ramp.push_back(static_cast<float>(i * 0.001));
        const auto bent = clip(sc, ramp, 1);
        for (std::size_t i = 1; i < bent.size(); ++i) ASSERT_GE(bent[i], bent[i - 1]) << "step " << i;
    }
}

TEST(Softclip, ChannelsPastTheEighthAreNotTouched) {
    SoftclipState sc = designed(-6.0, -3.0);
    // A single frame of ten channels at 0.95, above the -6 dB threshold of about 0.501, so any
    // channel that is processed comes out lower.
    std::vector<float> frame(10, 0.95f);
    const auto out = clip(sc, frame, 10);
    for (int c = 0; c < 8; ++c) EXPECT_LT(out[c], 0.95f) << c;
    EXPECT_EQ(out[8], 0.95f);
    EXPECT_EQ(out[9], 0.95f);
}

TEST(Softclip, StartDesignsResetsMetersAndLogsItsLine) {
    // The AutoPtr and the logger share ownership of the channel.
    Poco::AutoPtr<CaptureChannel> channel(new CaptureChannel);
    Poco::Logger& logger = Poco::Logger::get("test.softclip");
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_INFORMATION);

    EngineConfig config;
    config.softclip.enabled = true;
    config.softclip.threshold_db = -3.0;
    config.softclip.ceiling_db = -1.0;
    config.softclip.knee = 2.0;
    DspState state;
    // Stale peaks are set first, to show that the start clears them.
    state.softclip.softclipInPeak = 0.7f;
    state.softclip.softclipOutPeak = 0.6f;
    startSoftclip(state, config, StageStart{48000.0, 2, 256, logger});
    EXPECT_EQ(state.softclip.enabledMirror, 1);
    EXPECT_NEAR(state.softclip.thresholdFactor, std::pow(10.0, -3.0 / 20.0), 1e-4);
    EXPECT_NEAR(state.softclip.ceilingFactor, std::pow(10.0, -1.0 / 20.0), 1e-4);
    EXPECT_EQ(state.softclip.knee, 2.0);
    EXPECT_EQ(state.softclip.softclipInPeak, 0.0f);
    EXPECT_EQ(state.softclip.softclipOutPeak, 0.0f);

    config.softclip.enabled = false;
    startSoftclip(state, config, StageStart{48000.0, 2, 256, logger});
    EXPECT_EQ(state.softclip.enabledMirror, 0);
    // Detaching the channel stops the shared, named logger from holding it after the test.
    logger.setChannel(nullptr);

    ASSERT_EQ(channel->lines.size(), 2u);
    EXPECT_EQ(channel->lines[0],
              "VantorelEngine: Final Soft Clipper active, threshold=-3.00 dB, ceiling=-1.00 dB, knee=2.00 (tanh)");
    EXPECT_EQ(channel->lines[1], "VantorelEngine: Final Soft Clipper disabled");
}

TEST(Softclip, InTheChainItRaisesItsMetersOnlyForBlocksThatCountAndPassesWhileOff) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.softclip.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(256);
    SoftclipState& sc = engine.state->softclip;

    const auto input = sine(1000.0, 1.0, 48000.0, 256, 2);
    std::vector<float> out(input.size());
    // A block passed with true leaves both peaks at zero, so it does not count toward the meters.
    processChain(engine, out.data(), input.data(), 256, true);
    EXPECT_EQ(sc.softclipInPeak, 0.0f);
    EXPECT_EQ(sc.softclipOutPeak, 0.0f);
    processChain(engine, out.data(), input.data(), 256, false);
    EXPECT_NEAR(sc.softclipInPeak, 1.0f, 1e-3);
    // This is the same full-scale value as the -2 / -0.5 dB design in the first test.
    EXPECT_NEAR(sc.softclipOutPeak, 0.926f, 1e-3);
    EXPECT_NEAR(peak(out, 2, 0), 0.926, 1e-3);

    // Clearing the mirror directly switches the stage off on the audio side.
    sc.enabledMirror = 0;
    processChain(engine, out.data(), input.data(), 256, false);   // the block it fades out in
    // The input peak is cleared so that the check below shows whether the off stage still meters.
    sc.softclipInPeak = 0.0f;
    processChain(engine, out.data(), input.data(), 256, false);
    // Once the fade has ended, the output is bit-identical to the input.
    EXPECT_EQ(out, input);
    EXPECT_EQ(sc.softclipInPeak, 0.0f);
}

TEST(Softclip, SettersRedesignWhileRunningAndOnlyStoreWhileStopped) {
    EngineConfig config;
    // A stopped engine stores and clamps the keys. Its state keeps a threshold factor of 0.85
    // until a start designs it.
    VantorelEngine stopped(config);
    stopped.setSoftclipParam("threshold_db", -6.0);
    stopped.setSoftclipParam("knee", 0.05);
    EXPECT_EQ(stopped.config.softclip.threshold_db, -6.0);
    EXPECT_EQ(stopped.config.softclip.knee, 0.1);
    EXPECT_EQ(stopped.state->softclip.thresholdFactor, 0.85);   // designed at the next start

    VantorelEngine running(config);
    running.prepareOffline(256);
    running.setSoftclipParam("threshold_db", -6.0);
    running.setSoftclipParam("ceiling_db", -9.0);
    // A ceiling of -9 dB is below the -6 dB threshold, so the redesign lifts it to 1.05 × the
    // threshold. A knee of 20 is clamped to 10.
    running.setSoftclipParam("knee", 20.0);
    EXPECT_NEAR(running.state->softclip.thresholdFactor, std::pow(10.0, -6.0 / 20.0), 1e-4);
    EXPECT_DOUBLE_EQ(running.state->softclip.ceilingFactor, running.state->softclip.thresholdFactor * 1.05);
    EXPECT_EQ(running.state->softclip.knee, 10.0);
}

TEST(Softclip, MetersTickTakesBothPeaksAndReportsReductionOnlyWhileOn) {
    struct Case {
        float in, out;
        bool on;
        double inDb, outDb, reductionDb;
    };
    const Case cases[] = {
        {1.0f, 0.5f, true, 0.0, -6.0206, 6.0206},
        {0.5f, 0.5f, true, -6.0206, -6.0206, 0.0},   // nothing clipped
        {0.0f, 0.0f, true, -100.0, -100.0, 0.0},    // silence
        {1.0f, 0.5f, false, -100.0, -100.0, 0.0},   // stage off, stopped or bypassed
    };
    for (const Case& c : cases) {
        SoftclipState sc;
        sc.softclipInPeak = c.in;
        sc.softclipOutPeak = c.out;
        const SoftclipMeterReadout r = takeSoftclipMeters(sc, c.on);
        EXPECT_NEAR(r.peakInDb, c.inDb, 1e-3);
        EXPECT_NEAR(r.peakOutDb, c.outDb, 1e-3);
        EXPECT_NEAR(r.reductionDb, c.reductionDb, 1e-3);
        // Taking the meters clears both peaks, even while the stage is off.
        EXPECT_EQ(sc.softclipInPeak, 0.0f);
        EXPECT_EQ(sc.softclipOutPeak, 0.0f);
    }
}

} // namespace softclip_test
} // namespace
