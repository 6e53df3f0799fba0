// The bass synthesiser: its tuning, the Goertzel measure, the missing fundamental it restores (level, rise,
// frequency, glide, ceiling, sub-octave), what it leaves alone, the silence that clears it, the channel
// limit, the self-reset on non-finite input, the setter and switch, allocations and the activation line.
#include "engines/stages/Truebass.h"

#include "engines/frame/DspState.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/ChainRender.h"
#include "support/LogRecorder.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace {
namespace truebass_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr double kRate = 48000.0;
// At 48 kHz one analysis runs every 16 x 96 input frames, the last of them included.
constexpr uint32_t kAnalysisFrames = 1536;

// A bass note as its harmonics: (frequency, amplitude) pairs, the same on every channel.
struct Partial {
    double hz;
    double amplitude;
};

std::vector<float> note(std::initializer_list<Partial> partials, std::size_t frames, unsigned channels,
                        std::size_t startFrame = 0) {
    std::vector<float> out(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(startFrame + f) / kRate;
        double v = 0.0;
        for (const Partial& p : partials) v += p.amplitude * std::sin(2.0 * std::numbers::pi * p.hz * t);
        for (unsigned c = 0; c < channels; ++c) out[f * channels + c] = static_cast<float>(v);
    }
    return out;
}

std::unique_ptr<TruebassState> tracker(TruebassSettings settings = {}, double rate = kRate) {
    auto object = std::make_unique<TruebassState>();
    object->configure(settings, rate);
    object->reset();
    return object;
}

// Runs a signal through the object in blocks of `frames` and returns what it added (output - input).
std::vector<double> added(TruebassState& object, const std::vector<float>& input, unsigned channels,
                          uint32_t frames = 256) {
    std::vector<float> block(input);
    for (std::size_t at = 0; at < block.size(); at += std::size_t(frames) * channels) {
        const auto n = static_cast<uint32_t>(std::min<std::size_t>(frames, (block.size() - at) / channels));
        object.process(block.data() + at, n, channels);
    }
    std::vector<double> difference(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) difference[i] = double(block[i]) - double(input[i]);
    return difference;
}

// Amplitude of one frequency in channel `channel` of a double signal over frames [first, first + count).
double amplitudeAt(const std::vector<double>& x, unsigned channels, unsigned channel, double hz, std::size_t first,
                   std::size_t count) {
    std::complex<double> sum;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
        sum += x[(first + i) * channels + channel] * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    return 2.0 * std::abs(sum) / static_cast<double>(count);
}

// The strongest frequency near `around`, searched in 0.02 Hz steps.
double peakFrequency(const std::vector<double>& x, unsigned channels, double around, std::size_t first,
                     std::size_t count) {
    double best = around;
    double bestAmplitude = -1.0;
    for (double hz = around - 3.0; hz <= around + 3.0; hz += 0.02) {
        const double a = amplitudeAt(x, channels, 0, hz, first, count);
        if (a > bestAmplitude) {
            bestAmplitude = a;
            best = hz;
        }
    }
    return best;
}

double db(double x) { return 20.0 * std::log10(x); }

// The exact power the tuning uses for a level in dB.
double power(double levelDb) { return std::pow(10.0, 0.05 * levelDb); }

} // namespace

TEST(Truebass, ConfigureDerivesTheTuning) {
    struct Case {
        const char* what;
        TruebassSettings settings;
        double rate;
        uint32_t factor;
        double decimatedRate, lo, hi, amount, sub, ceiling;
    };
    const Case cases[] = {
        {"defaults at 48 kHz", {}, 48000.0, 16, 3000.0, 30.0, 100.0, power(-3.0), 0.0, power(-6.0)},
        {"44.1 kHz", {}, 44100.0, 15, 2940.0, 30.0, 100.0, power(-3.0), 0.0, power(-6.0)},
        {"a rate below 8 kHz counts as 8 kHz", {}, 4000.0, 3, 8000.0 / 3.0, 30.0, 100.0, power(-3.0), 0.0,
         power(-6.0)},
        {"values above their ranges", {90.0, 400.0, 20.0, 9.0, 5.0}, 48000.0, 16, 3000.0, 60.0, 160.0,
         power(6.0), 1.0, 1.0},
        {"values below their ranges", {1.0, 10.0, -50.0, -59.89, -40.0}, 48000.0, 16, 3000.0, 25.0, 60.0,
         power(-24.0), power(-59.89), power(-20.0)},
        {"lo 60 with hi 60 raises hi to 1.2 x lo", {60.0, 60.0, -3.0, -12.0, -6.0}, 48000.0, 16, 3000.0, 60.0,
         72.0, power(-3.0), power(-12.0), power(-6.0)},
        // hi is held at 60 first, which is above 1.2 x 40: no raise.
        {"lo 40 with hi 45", {40.0, 45.0, -3.0, -59.9, -6.0}, 48000.0, 16, 3000.0, 40.0, 60.0, power(-3.0), 0.0,
         power(-6.0)},
        {"NaN values take the lower ends", {std::nan(""), std::nan(""), std::nan(""), std::nan(""), std::nan("")},
         48000.0, 16, 3000.0, 25.0, 60.0, power(-24.0), 0.0, power(-20.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TruebassState object;
        object.configure(c.settings, c.rate);
        const TruebassTuning& t = object.tuning();
        const double rate = std::max(c.rate, 8000.0);
        EXPECT_EQ(t.rate, rate);
        EXPECT_EQ(t.factor, c.factor);
        EXPECT_DOUBLE_EQ(t.decimatedRate, c.decimatedRate);
        EXPECT_EQ(t.lo, c.lo);
        EXPECT_DOUBLE_EQ(t.hi, c.hi);
        // Exact powers, not the fast conversion.
        EXPECT_EQ(t.amount, c.amount);
        EXPECT_EQ(t.sub, c.sub);
        EXPECT_EQ(t.ceiling, c.ceiling);
        EXPECT_EQ(t.rise, 1.0 - std::exp(-50.0 / rate));
        EXPECT_EQ(t.fall, 1.0 - std::exp(-6.666666666666667 / rate));
        EXPECT_EQ(t.glide, 1.0 - std::exp(-33.333333333333336 / rate));
    }
}

TEST(Truebass, AnalysisLowpassIsAFourthOrderButterworthAt500HzAndTheWindowASymmetricHann) {
    for (const double rate : {44100.0, 48000.0, 96000.0}) {
        SCOPED_TRACE(rate);
        TruebassState object;
        object.configure({}, rate);
        const TruebassTuning& t = object.tuning();
        auto magnitude = [&](double hz) {
            const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
            std::complex<double> h = 1.0;
            for (const Biquad::Coefficients& k : t.lowpass)
                h *= (k.b0 + k.b1 * z + k.b2 * z * z) / (1.0 + k.a1 * z + k.a2 * z * z);
            return std::abs(h);
        };
        EXPECT_NEAR(magnitude(0.0), 1.0, 1e-12);
        EXPECT_NEAR(db(magnitude(500.0)), -3.0103, 0.001);
        EXPECT_NEAR(db(magnitude(100.0)), 0.0, 0.001);             // maximally flat in the bass
        EXPECT_NEAR(db(magnitude(1000.0)), -24.1, 0.3);            // 24 dB per octave above
        EXPECT_EQ(t.window[0], 0.0);
        EXPECT_NEAR(t.window[511], 0.0, 1e-15);
        EXPECT_NEAR(t.window[255], t.window[256], 1e-15);
        for (int i = 0; i < 512; ++i) ASSERT_NEAR(t.window[i], t.window[511 - i], 1e-12) << i;
        EXPECT_NEAR(t.windowSum, 255.5, 1e-9);
    }
}

TEST(Truebass, GoertzelReadsTheAmplitudeOfASine) {
    auto object = tracker();
    for (const double hz : {25.0, 40.0, 80.5, 121.3, 333.0, 900.0}) {
        for (const double amplitude : {1.0, 0.25, 0.001}) {
            std::vector<float> frame(TruebassState::kFrameLength);
            for (std::size_t i = 0; i < frame.size(); ++i)
                frame[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / 3000.0 + 0.7));
            EXPECT_NEAR(object->goertzel(frame.data(), hz), amplitude, 0.01 * amplitude) << hz << " Hz";
        }
    }
}

// A 40 Hz note made of 80 and 120 Hz: the fundamental is restored at amount x max(0.8 A3, A2) - A1, held
// to the ceiling, as a 40 Hz sine that rises with 20 ms once a second analysis agrees.
TEST(Truebass, RestoresAMissingFundamental) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* what;
        unsigned channels;
        double a2, a3, amountDb, ceilingDb;
    };
    const Case cases[] = {
        {"mono, second harmonic strongest", 1, 0.3, 0.15, -3.0, -6.0},
        {"stereo, third harmonic strongest", 2, 0.1, 0.2, 0.0, -6.0},
        {"stereo, louder amount", 2, 0.12, 0.08, 6.0, 0.0},
        {"held at the ceiling", 2, 0.4, 0.3, 6.0, -12.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TruebassSettings settings;
        settings.amount_db = c.amountDb;
        settings.ceiling_db = c.ceilingDb;
        auto object = tracker(settings);
        const double h = std::max(0.8 * c.a3, c.a2);   // A1 is 0: there is no 40 Hz
        const double expected = std::min(std::pow(10.0, c.amountDb / 20.0) * h, std::pow(10.0, c.ceilingDb / 20.0));

        // Analysis by analysis: the first pitch found only sets the estimate, nothing is added yet.
        const std::size_t total = 40 * kAnalysisFrames;
        const auto input = note({{80.0, c.a2}, {120.0, c.a3}}, total, c.channels);
        std::vector<float> block;
        bool found = false;
        std::size_t accepted = 0;
        for (std::size_t k = 0; k < 40 && accepted == 0; ++k) {
            const std::size_t at = k * kAnalysisFrames * c.channels;
            block.assign(input.begin() + at, input.begin() + at + kAnalysisFrames * c.channels);
            const std::vector<float> before = block;
            object->process(block.data(), kAnalysisFrames, c.channels);
            if (object->fundamentalAmplitude() > 0.0) {
                ASSERT_TRUE(found) << "a tone before a confirming analysis";
                accepted = k;
                break;
            }
            ASSERT_EQ(block, before) << "analysis " << k << " changed the signal without a confirmed pitch";
            if (object->confidence > 0.0) found = true;
        }
        ASSERT_GT(accepted, 0u) << "the note was never accepted";

        // The rise: 20 ms after the accepting analysis (the last frame of its block) 1 - 1/e of the target
        // that analysis set (its frame still held the silence before the note, so it is below the final).
        const double target = object->fundamentalTarget();
        ASSERT_GT(target, 0.0);
        block.assign(960 * c.channels, 0.0f);
        std::copy_n(input.begin() + (accepted + 1) * kAnalysisFrames * c.channels, block.size(), block.begin());
        object->process(block.data(), 960, c.channels);
        EXPECT_NEAR(object->fundamentalAmplitude() / target, 1.0 - std::exp(-1.0), 0.005);

        // Settled: a 40 Hz sine of the expected level on every channel.
        const std::size_t settledFrom = ((accepted + 1) * kAnalysisFrames + 960) * c.channels;
        auto rest = std::vector<float>(input.begin() + static_cast<std::ptrdiff_t>(settledFrom), input.end());
        const std::vector<double> tone = added(*object, rest, c.channels);
        const std::size_t frames = rest.size() / c.channels;
        const std::size_t window = 24000;   // the last half second: 20 periods
        EXPECT_NEAR(db(amplitudeAt(tone, c.channels, 0, 40.0, frames - window, window)), db(expected), 0.5);
        EXPECT_NEAR(peakFrequency(tone, c.channels, 40.0, frames - window, window), 40.0, 0.5);
        for (unsigned ch = 1; ch < c.channels; ++ch)
            for (std::size_t f = 0; f < frames; ++f) ASSERT_EQ(tone[f * c.channels + ch], tone[f * c.channels]);
        EXPECT_NEAR(object->reportedFrequency, 40.0, 0.05);
        EXPECT_GT(object->confidence, 0.9);
    }
}

TEST(Truebass, ReadoutsOfTheBlockHandlerShowTheNote) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.truebass.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(256);
    int64_t now = 1'000'000'000;   // audio time: one block of 256 frames per call
    engine.blockHooks.clock = [&now] { return now; };
    const auto input = note({{80.0, 0.3}, {120.0, 0.2}}, 48000, 2);
    std::vector<float> out(512);
    for (std::size_t at = 0; at < input.size(); at += 512) {
        now += 5'333'333;
        engine.processBlock(out.data(), input.data() + at, 256, 0);
    }
    const DspState& s = *engine.state;
    EXPECT_NEAR(s.truebassF0, 40.0, 0.05);
    EXPECT_GT(s.truebassConf, 0.9);
    EXPECT_NEAR(s.truebassAddDb, db(std::pow(10.0, -0.15) * 0.3), 0.5);
    engine.running = false;
}

TEST(Truebass, ANoteChangeGlidesWith30Ms) {
    platform::ScopedFlushToZero ftz;
    auto object = tracker();
    // 40 Hz (80 + 120), then 50 Hz (100 + 150), both starting on an analysis boundary.
    auto first = note({{80.0, 0.3}, {120.0, 0.2}}, 20 * kAnalysisFrames, 2);
    added(*object, first, 2, kAnalysisFrames);
    ASSERT_NEAR(object->currentFrequency(), 40.0, 0.05);

    const auto second = note({{100.0, 0.3}, {150.0, 0.2}}, 20 * kAnalysisFrames, 2);
    std::vector<float> block;
    std::size_t k = 0;
    for (; k < 20; ++k) {
        block.assign(second.begin() + k * kAnalysisFrames * 2, second.begin() + (k + 1) * kAnalysisFrames * 2);
        object->process(block.data(), kAnalysisFrames, 2);
        if (object->targetFrequency() > 45.0) break;
        // Analyses over both notes may still follow the old one a little.
        EXPECT_NEAR(object->currentFrequency(), 40.0, 0.5) << "the frequency moved before the new note was accepted";
    }
    ASSERT_LT(k, 20u);
    ASSERT_NEAR(object->targetFrequency(), 50.0, 0.05);
    const double start = object->currentFrequency();   // one glide step taken in the accepting frame
    const std::size_t next = (k + 1) * kAnalysisFrames * 2;
    block.assign(second.begin() + next, second.begin() + next + 1440 * 2);
    object->process(block.data(), 1440, 2);
    // 30 ms later: 1/e of the way still to go.
    EXPECT_NEAR((50.0 - object->currentFrequency()) / (50.0 - start), std::exp(-1.0), 0.005);
}

TEST(Truebass, APlainSineIsLeftAloneButTracked) {
    platform::ScopedFlushToZero ftz;
    for (const unsigned channels : {1u, 2u}) {
        auto object = tracker();
        const auto input = sine(50.0, 0.5, kRate, 96000, channels);
        std::vector<float> output(input);
        for (std::size_t at = 0; at < output.size(); at += 256 * channels)
            object->process(output.data() + at, 256, channels);
        EXPECT_EQ(output, input);
        EXPECT_NEAR(object->reportedFrequency, 50.0, 0.5);
        EXPECT_EQ(object->fundamentalAmplitude(), 0.0);
    }
}

TEST(Truebass, SubOctaveOnlyWhenTheRangeReachesIt) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        double loHz, subDb;
        bool expectSub;
    };
    const Case cases[] = {{30.0, -12.0, true}, {25.0, -12.0, true}, {31.0, -12.0, false}, {30.0, -60.0, false},
                          {30.0, -59.9, false}};
    // A note just above 60 Hz (its estimate scatters by about 1e-4 Hz, and at exactly twice lo the
    // sub-octave would come and go from one analysis to the next), of its second and third harmonics.
    constexpr double kNoteHz = 60.2;
    const auto input = note({{2.0 * kNoteHz, 0.2}, {3.0 * kNoteHz, 0.15}}, 96000, 2);
    const double fundamental = std::pow(10.0, -0.15) * 0.2;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "lo " << c.loHz << ", sub " << c.subDb);
        TruebassSettings settings;
        settings.lo_hz = c.loHz;
        settings.sub_db = c.subDb;
        auto object = tracker(settings);
        const auto tone = added(*object, input, 2);
        const std::size_t window = 24000;
        const std::size_t first = 96000 - window;
        EXPECT_NEAR(db(amplitudeAt(tone, 2, 0, kNoteHz, first, window)), db(fundamental), 0.5);
        const double sub = amplitudeAt(tone, 2, 0, kNoteHz / 2.0, first, window);
        if (c.expectSub)
            EXPECT_NEAR(db(sub), db(fundamental * std::pow(10.0, c.subDb / 20.0)), 0.5);
        else
            EXPECT_LT(sub, 1e-4);   // what the fundamental leaks into that bin: 50 dB below a sub-octave
    }
}

TEST(Truebass, SilenceFadesTheToneAndThen31FailedAnalysesClearTheFrequency) {
    platform::ScopedFlushToZero ftz;
    auto object = tracker();
    added(*object, note({{80.0, 0.3}, {120.0, 0.2}}, 30 * kAnalysisFrames, 2), 2, kAnalysisFrames);
    ASSERT_GT(object->fundamentalAmplitude(), 0.05);

    // Below -60 dB RMS counts as silence.
    const auto quiet = sine(80.0, 0.0005, kRate, 60 * kAnalysisFrames, 2);
    std::vector<float> block;
    std::size_t k = 0;
    for (; k < 60 && object->failedAnalyses() == 0; ++k) {
        block.assign(quiet.begin() + k * kAnalysisFrames * 2, quiet.begin() + (k + 1) * kAnalysisFrames * 2);
        object->process(block.data(), kAnalysisFrames, 2);
    }
    ASSERT_EQ(object->failedAnalyses(), 1u);
    EXPECT_EQ(object->confidence, 0.0);
    EXPECT_NEAR(object->reportedFrequency, 40.0, 0.05);

    // The amplitude falls with 150 ms.
    const double from = object->fundamentalAmplitude();
    block.assign(7200 * 2, 0.0f);
    object->process(block.data(), 7200, 2);
    EXPECT_NEAR(object->fundamentalAmplitude() / from, std::exp(-1.0), 0.005);

    // Analysis by analysis from here on (the 7200 frames held four more analyses).
    const uint32_t afterFall = object->failedAnalyses();
    EXPECT_EQ(afterFall, 5u);
    while (object->failedAnalyses() < 30) {
        const uint32_t before = object->failedAnalyses();
        block.assign(kAnalysisFrames * 2, 0.0f);   // the fading tone went into the last block
        object->process(block.data(), kAnalysisFrames, 2);
        ASSERT_EQ(object->failedAnalyses(), before + 1);
        EXPECT_NEAR(object->reportedFrequency, 40.0, 0.05) << object->failedAnalyses();
    }
    block.assign(kAnalysisFrames * 2, 0.0f);
    object->process(block.data(), kAnalysisFrames, 2);
    EXPECT_EQ(object->failedAnalyses(), 31u);
    EXPECT_EQ(object->reportedFrequency, 0.0);
    EXPECT_GT(object->currentFrequency(), 39.0);   // kept for the next note
}

TEST(Truebass, OnlyTheFirstEightChannelsAreAnalysedAndGetTheTone) {
    platform::ScopedFlushToZero ftz;
    constexpr unsigned kChannels = 10;
    const auto bassNote = note({{80.0, 0.3}, {120.0, 0.2}}, 96000, 1);
    const auto other = sine(57.0, 0.9, kRate, 96000, 1);
    std::vector<float> input(96000 * kChannels);
    for (std::size_t f = 0; f < 96000; ++f)
        for (unsigned c = 0; c < kChannels; ++c) input[f * kChannels + c] = c < 8 ? bassNote[f] : other[f];
    auto object = tracker();
    const auto tone = added(*object, input, kChannels);
    EXPECT_NEAR(object->reportedFrequency, 40.0, 0.05);
    for (std::size_t f = 0; f < 96000; ++f) {
        for (unsigned c = 1; c < 8; ++c) ASSERT_EQ(tone[f * kChannels + c], tone[f * kChannels]);
        ASSERT_EQ(tone[f * kChannels + 8], 0.0);
        ASSERT_EQ(tone[f * kChannels + 9], 0.0);
    }
    EXPECT_NEAR(db(amplitudeAt(tone, kChannels, 0, 40.0, 72000, 24000)), db(std::pow(10.0, -0.15) * 0.3), 0.5);
}

TEST(Truebass, NonFiniteInputResetsTheStateAtTheEndOfTheBlock) {
    platform::ScopedFlushToZero ftz;
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        auto object = tracker();
        added(*object, note({{80.0, 0.3}, {120.0, 0.2}}, 30 * kAnalysisFrames, 2), 2, kAnalysisFrames);
        ASSERT_GT(object->fundamentalAmplitude(), 0.05);
        auto block = note({{80.0, 0.3}, {120.0, 0.2}}, 256, 2);
        block[101] = bad;
        object->process(block.data(), 256, 2);
        EXPECT_EQ(object->fundamentalAmplitude(), 0.0);
        EXPECT_TRUE(std::isfinite(object->reportedFrequency));
        EXPECT_TRUE(std::isfinite(object->confidence));
        EXPECT_TRUE(std::isfinite(object->addedLevel));
        // From the next block on everything is finite again, and the note is found once more.
        auto next = note({{80.0, 0.3}, {120.0, 0.2}}, 30 * kAnalysisFrames, 2);
        const auto tone = added(*object, next, 2);
        for (const double v : tone) ASSERT_TRUE(std::isfinite(v));
        EXPECT_NEAR(object->reportedFrequency, 40.0, 0.05);
        EXPECT_GT(object->fundamentalAmplitude(), 0.05);
    }
}

TEST(Truebass, SetterConfiguresRunningOrNotAndKeepsTheTracker) {
    platform::ScopedFlushToZero ftz;
    // Stopped: the tuning follows at once.
    VantorelEngine stopped{EngineConfig{}};
    stopped.setTruebassParam("lo_hz", 60.0);
    stopped.setTruebassParam("hi_hz", 60.0);
    EXPECT_EQ(stopped.state->truebass.object.tuning().hi, 72.0);
    stopped.setTruebassParam("sub_db", -6.0);
    EXPECT_EQ(stopped.state->truebass.object.tuning().sub, std::pow(10.0, -0.3));
    stopped.setTruebassParam("LO_HZ", 25.0);   // not a key
    EXPECT_EQ(stopped.config.truebass.lo_hz, 60.0);

    // Running: a new amount changes the target at the next analysis, the tone is not interrupted.
    EngineConfig config;
    config.truebass.enabled = true;
    VantorelEngine engine(config);
    engine.prepareOffline(256);
    const auto input = note({{80.0, 0.3}, {120.0, 0.2}}, 30 * kAnalysisFrames, 2);
    renderChain(engine, input, 256);
    TruebassState& object = engine.state->truebass.object;
    const double amplitude = object.fundamentalAmplitude();
    const double frequency = object.currentFrequency();
    ASSERT_GT(amplitude, 0.05);
    engine.setTruebassParam("amount_db", -9.0);
    EXPECT_EQ(object.tuning().amount, std::pow(10.0, -0.45));
    EXPECT_EQ(object.fundamentalAmplitude(), amplitude);
    EXPECT_EQ(object.currentFrequency(), frequency);
    renderChain(engine, note({{80.0, 0.3}, {120.0, 0.2}}, 30 * kAnalysisFrames, 2, 30 * kAnalysisFrames), 256);
    EXPECT_NEAR(db(object.fundamentalAmplitude()), db(std::pow(10.0, -0.45) * 0.3), 0.5);

    // Switched off while running, it fades out over the next block and comes back from rest.
    engine.setStageEnabled("truebass", false);
    std::vector<float> in(512, 0.0f), out(512);
    processChain(engine, out.data(), in.data(), 256, false);
    engine.setStageEnabled("truebass", true);
    processChain(engine, out.data(), in.data(), 256, false);
    EXPECT_EQ(object.fundamentalAmplitude(), 0.0);
    EXPECT_EQ(object.reportedFrequency, 0.0);
    engine.running = false;
}

TEST(Truebass, NoAllocationInBlocksAnalysesOrConfigure) {
    platform::ScopedFlushToZero ftz;
    auto object = tracker();
    auto input = note({{80.0, 0.3}, {120.0, 0.2}}, 20 * kAnalysisFrames, 2);
    AllocationCounter counter;
    for (std::size_t at = 0; at < input.size(); at += 512) object->process(input.data() + at, 256, 2);
    object->analyse();
    object->configure({40.0, 120.0, 0.0, -12.0, -3.0}, 44100.0);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_GT(object->fundamentalAmplitude(), 0.0);
}

TEST(Truebass, ActivationLineOnlyWhenEnabled) {
    for (const bool enabled : {true, false}) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.truebass.enabled = enabled;
        config.truebass.lo_hz = 35.0;
        config.truebass.hi_hz = 95.0;
        config.truebass.amount_db = -4.0;
        VantorelEngine engine(config);
        engine.prepareOffline(256);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        const auto found = std::count_if(lines.begin(), lines.end(),
                                         [](const std::string& l) { return l.find("True Bass") != std::string::npos; });
        EXPECT_EQ(found, enabled ? 1 : 0);
        if (enabled) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), "VantorelEngine: True Bass active, 35..95 Hz, -4.0 dB"),
                      lines.end());
        }
        engine.running = false;
    }
}

} // namespace truebass_test
} // namespace
