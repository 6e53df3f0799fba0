// The bass maximiser: its shelf and bell against sox and ffmpeg, the untouched block when everything is
// off, the opto compressor's static law, times and readout, the warmth's second harmonic, configure
// after keys and switches, the self-reset on non-finite input, allocations and the activation line.
#include "engines/stages/Bassmax.h"

#include "engines/frame/DspState.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {
namespace bassmax_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr double kRate = 48000.0;

BassmaxSettings quiet() {
    BassmaxSettings s;
    s.enabled = true;
    s.pultec_boost_db = 0.0;
    s.pultec_atten_db = 0.0;
    s.opto_drive_db = 0.0;
    s.warmth_db = -60.0;
    return s;
}

std::unique_ptr<BassmaxState> maximiser(const BassmaxSettings& settings, double rate = kRate) {
    auto object = std::make_unique<BassmaxState>();
    object->configure(settings, rate);
    object->reset();
    return object;
}

void run(BassmaxState& object, std::vector<float>& signal, unsigned channels, uint32_t frames = 256) {
    for (std::size_t at = 0; at < signal.size(); at += std::size_t(frames) * channels) {
        const auto n = static_cast<uint32_t>(std::min<std::size_t>(frames, (signal.size() - at) / channels));
        object.process(signal.data() + at, n, channels);
    }
}

double db(double x) { return 20.0 * std::log10(x); }

// Amplitude of one frequency in channel 0 over the last `count` frames.
double amplitudeAt(const std::vector<float>& x, unsigned channels, double hz, std::size_t count) {
    const std::size_t first = x.size() / channels - count;
    std::complex<double> sum;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
        sum += double(x[(first + i) * channels]) * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    return 2.0 * std::abs(sum) / static_cast<double>(count);
}

// Level of a - b relative to b, in dB.
double residualDb(const std::vector<float>& a, const std::vector<float>& b) {
    double difference = 0.0, reference = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        difference += d * d;
        reference += double(b[i]) * double(b[i]);
    }
    return 10.0 * std::log10(difference / reference + 1e-300);
}

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

} // namespace

// The shelf and the bell are the audio-EQ-cookbook filters that sox ("bass", "equalizer") and ffmpeg
// ("lowshelf", "equalizer", width in Q) build from the same settings.
TEST(Bassmax, EqualiserMatchesSoxAndFfmpeg) {
    VANTOREL_REQUIRE_PEER("sox");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    platform::ScopedFlushToZero ftz;
    struct Case {
        double freq, boostDb, attenDb, bellHz;
    };
    const Case cases[] = {
        {60.0, 3.5, 2.0, 240.0},   // the defaults
        {100.0, 10.0, 10.0, 350.0},  // 4 x 100 held to 350
        {30.0, 6.0, 4.0, 150.0},   // 4 x 30 held to 150
        {45.0, 0.5, 0.0, 180.0},   // shelf only
        {80.0, 0.0, 7.5, 320.0},   // bell only
    };
    constexpr unsigned kChannels = 2;
    const auto noise = pinkNoise(0.2, 48000, kChannels, 11);
    TemporaryFolder folder;
    const std::string input = folder.file("in.f32");
    writeRawFloat(input, noise);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.freq << " Hz +" << c.boostDb << " / -" << c.attenDb);
        BassmaxSettings settings = quiet();
        settings.pultec_freq = c.freq;
        settings.pultec_boost_db = c.boostDb;
        settings.pultec_atten_db = c.attenDb;
        auto object = maximiser(settings);
        std::vector<float> ours = noise;
        run(*object, ours, kChannels);

        std::vector<std::string> soxEffects;
        std::string ffmpegFilters;
        if (c.boostDb > 0.0) {
            soxEffects.insert(soxEffects.end(), {"bass", number(c.boostDb), number(c.freq), "0.707q"});
            ffmpegFilters = "lowshelf=f=" + number(c.freq) + ":g=" + number(c.boostDb) + ":t=q:w=0.707:r=f64";
        }
        if (c.attenDb > 0.0) {
            soxEffects.insert(soxEffects.end(), {"equalizer", number(c.bellHz), "1.4q", number(-c.attenDb)});
            if (!ffmpegFilters.empty()) ffmpegFilters += ",";
            ffmpegFilters += "equalizer=f=" + number(c.bellHz) + ":t=q:w=1.4:g=" + number(-c.attenDb) + ":r=f64";
        }

        const std::string soxOut = folder.file("sox.f32");
        std::vector<std::string> soxArguments = {"-D", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000",
                                                 "-c", "2", input, "-t", "raw", "-e", "floating-point", "-b", "32",
                                                 soxOut};
        soxArguments.insert(soxArguments.end(), soxEffects.begin(), soxEffects.end());
        const PeerResult sox = runPeer("sox", soxArguments);
        ASSERT_EQ(sox.exitCode, 0) << sox.output;
        const auto soxSignal = readRawFloat(soxOut);
        ASSERT_EQ(soxSignal.size(), ours.size());
        EXPECT_LT(residualDb(ours, soxSignal), -80.0);

        const std::string ffmpegOut = folder.file("ffmpeg.f32");
        const PeerResult ffmpeg = runPeer("ffmpeg", {"-nostats", "-hide_banner", "-y", "-f", "f32le", "-ar", "48000",
                                                     "-ac", "2", "-i", input, "-af", ffmpegFilters, "-f", "f32le",
                                                     ffmpegOut});
        ASSERT_EQ(ffmpeg.exitCode, 0) << ffmpeg.output;
        const auto ffmpegSignal = readRawFloat(ffmpegOut);
        ASSERT_EQ(ffmpegSignal.size(), ours.size());
        EXPECT_LT(residualDb(ours, ffmpegSignal), -80.0);
    }
}

TEST(Bassmax, EverythingOffPassesTheBlockUntouched) {
    for (const unsigned channels : {1u, 2u, 3u, 10u}) {
        auto object = maximiser(quiet());
        const auto input = pinkNoise(0.9, 4096, channels, 3);
        std::vector<float> output = input;
        run(*object, output, channels);
        EXPECT_EQ(output, input) << channels;
        EXPECT_EQ(object->gainReductionDb(), 0.0);
        EXPECT_EQ(object->warmthLevelDb(), -100.0);
    }
    // A switched-off object does nothing at all, even with every treatment set.
    BassmaxSettings settings;
    settings.enabled = false;
    auto object = maximiser(settings);
    const auto input = pinkNoise(0.9, 4096, 2, 3);
    std::vector<float> output = input;
    run(*object, output, 2);
    EXPECT_EQ(output, input);
}

// DC levels, EQ and warmth off: the output is DC x clamp((DC x D x 12.5)^-0.75, 0.05, 1), untouched while
// the driven level stays at or below 0.08, and the chain's readout shows the reduction.
TEST(Bassmax, OptoStaticLawOnDcLevels) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        double driveDb, level;
    };
    const Case cases[] = {
        {3.5, 0.05},    // driven 0.075: below the knee
        {0.5, 0.075},   // driven 0.0794: just below
        {6.0, 0.2}, {3.5, 0.5}, {12.0, 0.9},
        {12.0, 2.0},    // the 0.05 floor
        {1.0, 0.08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "drive " << c.driveDb << ", DC " << c.level);
        EngineConfig config;
        config.bassmax.enabled = true;
        config.bassmax.pultec_boost_db = 0.0;
        config.bassmax.pultec_atten_db = 0.0;
        config.bassmax.warmth_db = -60.0;
        config.bassmax.opto_drive_db = c.driveDb;
        VantorelEngine engine(config);
        engine.prepareOffline(256);
        const auto output = renderChain(engine, std::vector<float>(256 * 188 * 2, static_cast<float>(c.level)), 256);
        const double driven = c.level * std::pow(10.0, c.driveDb / 20.0);
        const double gain = std::clamp(std::pow(driven * 12.5, -0.75), 0.05, 1.0);
        EXPECT_NEAR(db(output.back() / c.level), db(gain), 0.05);
        if (driven <= 0.08) {
            EXPECT_EQ(output.back(), static_cast<float>(c.level));
        }
        EXPECT_NEAR(engine.state->bassmaxGrDb, -db(gain), 0.05);
        engine.running = false;
    }
}

TEST(Bassmax, OptoTimesFollowTheSpeed) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        int speed;
        double factor;
    };
    for (const Case& c : {Case{0, 1.8}, Case{1, 1.0}, Case{2, 0.55}}) {
        SCOPED_TRACE(c.speed);
        BassmaxSettings settings = quiet();
        settings.opto_drive_db = 6.0;
        settings.opto_speed = c.speed;
        auto object = maximiser(settings);
        EXPECT_EQ(object->attackCoefficient(), 1.0 - std::exp(-1.0 / (c.factor * 0.008 * kRate)));
        EXPECT_EQ(object->fastReleaseCoefficient(), 1.0 - std::exp(-1.0 / (c.factor * 0.06 * kRate)));
        EXPECT_EQ(object->slowReleaseCoefficient(), 1.0 - std::exp(-1.0 / (c.factor * 0.8 * kRate)));

        // Attack: a DC step, seen through the detector's 180 Hz low-pass, reaches the envelope after one
        // attack time as a two-pole step response would have it.
        const double level = 0.3;
        const double target = level * std::pow(10.0, 0.3);
        const double attackSeconds = c.factor * 0.008;
        const auto attackFrames = static_cast<uint32_t>(std::lround(attackSeconds * kRate));
        std::vector<float> step(attackFrames, static_cast<float>(level));
        object->process(step.data(), attackFrames, 1);
        const double lowpassSeconds = 1.0 / (2.0 * std::numbers::pi * 180.0);
        const double t = attackFrames / kRate;
        const double expected =
            1.0 - (attackSeconds * std::exp(-t / attackSeconds) - lowpassSeconds * std::exp(-t / lowpassSeconds)) /
                      (attackSeconds - lowpassSeconds);
        EXPECT_NEAR(object->envelope() / target, expected, 0.01);

        // Release: hold a loud level, then silence. Once the detector has decayed, each sample's step is
        // the release coefficient for the envelope it starts from: fast from 0.24 up, slow at 0.08 and
        // below, in a straight line between.
        std::vector<float> loud(24000, 1.5f);
        object->process(loud.data(), 24000, 1);
        std::vector<float> silence(2400, 0.0f);   // 50 ms: the detector has died away, the envelope not
        object->process(silence.data(), 2400, 1);
        const double fast = object->fastReleaseCoefficient();
        const double slow = object->slowReleaseCoefficient();
        int checked = 0;
        float zero = 0.0f;
        while (object->envelope() > 0.05) {
            const double before = object->envelope();
            object->process(&zero, 1, 1);
            zero = 0.0f;
            const double measured = 1.0 - object->envelope() / before;
            const double m = std::clamp((before - 0.08) * 6.25, 0.0, 1.0);
            ASSERT_NEAR(measured, slow + (fast - slow) * m, 1e-9) << before;
            ++checked;
        }
        EXPECT_GT(checked, 100);
    }
}

TEST(Bassmax, DriveZeroSwitchesTheCompressorOff) {
    platform::ScopedFlushToZero ftz;
    BassmaxSettings settings = quiet();
    settings.opto_drive_db = 0.0;
    settings.warmth_db = -20.0;   // something else on, so the stage still runs
    auto object = maximiser(settings);
    EXPECT_FALSE(object->compressorActive());
    auto signal = sine(60.0, 0.9, kRate, 24000, 2);
    run(*object, signal, 2);
    EXPECT_EQ(object->gainReductionDb(), 0.0);
    EXPECT_EQ(object->gain(), 1.0);
    EXPECT_GT(object->warmthLevelDb(), -100.0);
}

// A 60 Hz sine of amplitude A gains a 120 Hz component of amount x B^2 / 2, B being A after the 180 Hz
// detector low-pass, and nothing at 180 Hz (a square has no third harmonic).
TEST(Bassmax, WarmthAddsTheSecondHarmonicOfTheLowBand) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        double warmthDb, actsAsDb;   // actsAsDb NaN: off
    };
    const Case cases[] = {
        {0.0, 0.0}, {-12.0, -12.0}, {-40.0, -40.0}, {-50.0, -40.0}, {-59.89, -40.0},
        {-59.9, std::nan("")}, {-60.0, std::nan("")},
    };
    const double amplitude = 0.6;
    const double k = std::tan(std::numbers::pi * 180.0 / kRate);
    const double b = amplitude / std::sqrt(1.0 + std::pow(std::tan(std::numbers::pi * 60.0 / kRate) / k, 2.0));
    // The 10 Hz high-pass on the square, at 120 Hz.
    const double c = 1.0 - 62.83185307179586 / kRate;
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * 120.0 / kRate);
    const double highpass = std::abs((1.0 - z) / (1.0 - c * z));
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.warmthDb);
        BassmaxSettings settings = quiet();
        settings.warmth_db = cs.warmthDb;
        auto object = maximiser(settings);
        const auto input = sine(60.0, amplitude, kRate, 48000, 2);
        auto output = input;
        run(*object, output, 2, 400);   // blocks of whole periods, for the readout
        if (std::isnan(cs.actsAsDb)) {
            EXPECT_FALSE(object->warmthActive());
            EXPECT_EQ(output, input);
            EXPECT_EQ(object->warmthLevelDb(), -100.0);
            continue;
        }
        const double amount = 0.45 * std::pow(10.0, cs.actsAsDb / 20.0);
        EXPECT_EQ(object->warmthAmount(), amount);
        const double expected = amount * b * b / 2.0 * highpass;
        EXPECT_NEAR(db(amplitudeAt(output, 2, 120.0, 24000)), db(expected), 0.2);
        EXPECT_LT(amplitudeAt(output, 2, 180.0, 24000), 1e-6);
        EXPECT_NEAR(amplitudeAt(output, 2, 60.0, 24000), amplitude, 1e-4);
        // The readout: the added signal's mean power over the block.
        EXPECT_NEAR(object->warmthLevelDb(), 10.0 * std::log10(expected * expected / 2.0), 0.5);
    }
}

TEST(Bassmax, ConfigureAfterEveryKeyAndSwitchKeepingTheMemories) {
    platform::ScopedFlushToZero ftz;
    // Stopped: keys and switches configure the object at once.
    VantorelEngine stopped{EngineConfig{}};
    BassmaxState& idle = stopped.state->bassmax.object;
    stopped.setBassmaxParam("pultec_boost_db", 0.0);
    stopped.setBassmaxParam("pultec_atten_db", 0.0);
    EXPECT_FALSE(idle.eqActive());
    stopped.setBassmaxParam("pultec_atten_db", 1.0);
    EXPECT_TRUE(idle.eqActive());
    EXPECT_EQ(idle.shelf().b0, 1.0);
    EXPECT_NE(idle.bell().b0, 1.0);
    stopped.setBassmaxParam("opto_speed", 5.0);
    EXPECT_EQ(stopped.config.bassmax.opto_speed, 2);
    EXPECT_EQ(idle.attackCoefficient(), 1.0 - std::exp(-1.0 / (0.55 * 0.008 * kRate)));
    stopped.setBassmaxParam("opto_speed", -1.0);
    EXPECT_EQ(stopped.config.bassmax.opto_speed, 0);
    EXPECT_EQ(idle.attackCoefficient(), 1.0 - std::exp(-1.0 / (1.8 * 0.008 * kRate)));
    stopped.setBassmaxParam("warmth_db", -59.9);
    EXPECT_FALSE(idle.warmthActive());
    // The object's own switch follows the stage switch, also while stopped.
    std::vector<float> block = sine(60.0, 0.5, kRate, 256, 2);
    const auto before = block;
    idle.process(block.data(), 256, 2);
    EXPECT_EQ(block, before);
    stopped.setStageEnabled("bassmax", true);
    idle.process(block.data(), 256, 2);
    EXPECT_NE(block, before);

    // Running: a new key keeps the envelope and the gain.
    EngineConfig config;
    config.bassmax.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(256);
    BassmaxState& object = engine.state->bassmax.object;
    renderChain(engine, sine(60.0, 0.8, kRate, 24000, 2), 256);
    const double envelope = object.envelope();
    const double gain = object.gain();
    ASSERT_LT(gain, 0.9);
    engine.setBassmaxParam("opto_drive_db", 9.0);
    engine.setBassmaxParam("pultec_freq", 100.0);
    EXPECT_EQ(object.envelope(), envelope);
    EXPECT_EQ(object.gain(), gain);
    EXPECT_EQ(object.driveFactor(), std::pow(10.0, 9.0 / 20.0));

    // Switched off while running, it fades out over the next block and comes back from rest: over a silent
    // block the envelope stays at nothing and the gain at unity only if they were cleared first.
    engine.setStageEnabled("bassmax", false);
    std::vector<float> in(512, 0.0f), out(512);
    processChain(engine, out.data(), in.data(), 256, false);
    engine.setStageEnabled("bassmax", true);
    processChain(engine, out.data(), in.data(), 256, false);
    EXPECT_EQ(object.envelope(), 0.0);
    EXPECT_EQ(object.gain(), 1.0);
    engine.running = false;
}

TEST(Bassmax, NonFiniteInputResetsTheStateAtTheEndOfTheBlock) {
    platform::ScopedFlushToZero ftz;
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        BassmaxSettings settings;
        settings.enabled = true;
        auto object = maximiser(settings);
        auto warm = sine(60.0, 0.8, kRate, 24000, 2);
        run(*object, warm, 2);
        ASSERT_LT(object->gain(), 0.9);
        auto block = sine(60.0, 0.8, kRate, 256, 2);
        block[77] = bad;
        object->process(block.data(), 256, 2);
        EXPECT_EQ(object->envelope(), 0.0);
        EXPECT_EQ(object->gain(), 1.0);
        EXPECT_TRUE(std::isfinite(object->gainReductionDb()));
        EXPECT_TRUE(std::isfinite(object->warmthLevelDb()));
        auto next = sine(60.0, 0.8, kRate, 4096, 2);
        run(*object, next, 2);
        for (const float v : next) ASSERT_TRUE(std::isfinite(v));
        EXPECT_GT(object->gainReductionDb(), 0.0);
    }
}

TEST(Bassmax, NoAllocationInBlocksOrConfigure) {
    platform::ScopedFlushToZero ftz;
    BassmaxSettings settings;
    settings.enabled = true;
    auto object = maximiser(settings);
    auto signal = pinkNoise(0.9, 8192, 2, 4);
    AllocationCounter counter;
    run(*object, signal, 2);
    settings.pultec_freq = 90.0;
    object->configure(settings, 44100.0);
    EXPECT_EQ(counter.count(), 0u);
}

TEST(Bassmax, ActivationLinesFollowTheThreeInitialisations) {
    for (const bool enabled : {true, false}) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.truebass.enabled = enabled;
        config.bassmax.enabled = enabled;
        config.bassmax.pultec_freq = 55.0;
        config.bassmax.pultec_boost_db = 4.5;
        config.bassmax.opto_drive_db = 6.0;
        config.bassmax.warmth_db = -18.0;
        VantorelEngine engine(config);
        engine.prepareOffline(256);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        const auto truebass =
            std::find(lines.begin(), lines.end(), "VantorelEngine: True Bass active, 30..100 Hz, -3.0 dB");
        const auto bassmax = std::find(lines.begin(), lines.end(),
                                       "VantorelEngine: Bass Max active, Pultec 55 Hz (+4.5/-2.0 dB), Opto 6.0 dB, "
                                       "Warmth -18.0 dB");
        if (enabled) {
            ASSERT_NE(truebass, lines.end());
            ASSERT_NE(bassmax, lines.end());
            EXPECT_EQ(bassmax, truebass + 1);
        } else {
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("Bass Max") != std::string::npos; }),
                      0);
        }
        engine.running = false;
    }
}

} // namespace bassmax_test
} // namespace
