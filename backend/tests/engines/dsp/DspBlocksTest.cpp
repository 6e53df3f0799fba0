// The shared numeric tools: every stage's levels and filters rest on these, so they are checked
// against independent computations (std math, analog prototypes, a direct-form-I reference).
#include "engines/dsp/Biquad.h"
#include "engines/dsp/DspBlocks.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {
namespace dsp_blocks_test {
using namespace vantorel;
using vantorel::test::sine;
using vantorel::test::toDb;
using vantorel::test::toneAmplitude;

namespace {

// Quiet NaN fed to the conversions. Every NaN case expects a finite floor back, never NaN.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Rate for the designer cases that name no other; the 44.1 and 96 kHz cases pass their own.
constexpr double kRate = 48000.0;

// ---------------------------------------------------------------------------------------------------
// Fast conversions: the values that must come out exactly, and the NaN / zero / floor rules.

struct ExactCase {
    const char* what;
    // The conversion's result, computed when the table is built and widened to double, so
    // EXPECT_EQ compares it with no tolerance.
    double got;
    double expected;
};

// Every case goes through EXPECT_EQ, so these results must be exact: whole powers of two both
// ways, fastExp2 giving 0 at or below -126 and for NaN and 2^126 above that, fastLog2 giving one
// floor value for zero, tiny and NaN input, fastPow giving 0 for a zero, negative or NaN base, and
// the dB pair giving 0 and -180 at their floors.
TEST(FastConversions, ExactValuesAndRangeRules) {
    const ExactCase cases[] = {
        {"fastExp2(0)", fastExp2(0.0f), 1.0},
        {"fastExp2(1)", fastExp2(1.0f), 2.0},
        {"fastExp2(-1)", fastExp2(-1.0f), 0.5},
        {"fastExp2(10)", fastExp2(10.0f), 1024.0},
        {"fastExp2(-126)", fastExp2(-126.0f), 0.0},
        {"fastExp2(-1000)", fastExp2(-1000.0f), 0.0},
        {"fastExp2(NaN)", fastExp2(kNaN), 0.0},
        {"fastExp2(126)", fastExp2(126.0f), std::ldexp(1.0, 126)},
        {"fastExp2(200)", fastExp2(200.0f), std::ldexp(1.0, 126)},
        {"fastExp2(inf)", fastExp2(std::numeric_limits<float>::infinity()), std::ldexp(1.0, 126)},
        {"fastLog2(1)", fastLog2(1.0f), 0.0},
        {"fastLog2(2)", fastLog2(2.0f), 1.0},
        {"fastLog2(0.5)", fastLog2(0.5f), -1.0},
        {"fastLog2(1024)", fastLog2(1024.0f), 10.0},
        {"fastLog2(0)", fastLog2(0.0f), static_cast<double>(-39.863136f)},
        {"fastLog2(1e-13)", fastLog2(1e-13f), static_cast<double>(-39.863136f)},
        {"fastLog2(NaN)", fastLog2(kNaN), static_cast<double>(-39.863136f)},
        {"fastPow(0, 2)", fastPow(0.0f, 2.0f), 0.0},
        {"fastPow(-1, 2)", fastPow(-1.0f, 2.0f), 0.0},
        {"fastPow(NaN, 2)", fastPow(kNaN, 2.0f), 0.0},
        {"fastPow(2, 3)", fastPow(2.0f, 3.0f), 8.0},
        {"fastPow(1e-13, 0)", fastPow(1e-13f, 0.0f), 1.0},
        {"dbToLinear(0)", dbToLinear(0.0), 1.0},
        {"dbToLinear(NaN)", dbToLinear(std::nan("")), 0.0},
        {"dbToLinear(-1000)", dbToLinear(-1000.0), 0.0},
        {"linearToDb(1)", linearToDb(1.0), 0.0},
        {"linearToDb(0)", linearToDb(0.0), -180.0},
        {"linearToDb(1e-9)", linearToDb(1e-9), -180.0},
        {"linearToDb(-0.5)", linearToDb(-0.5), -180.0},
        {"linearToDb(NaN)", linearToDb(std::nan("")), -180.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
    // Away from powers of two only closeness is asked; 10 lies between 8 and 16, where the
    // approximation's error shows.
    EXPECT_NEAR(fastLog2(10.0f), std::log2(10.0), 0.0003);
}

// Sweeps over the working ranges against the library functions. The tolerances are what the gain
// computers can live with: a hundredth of a dB.
TEST(FastConversions, TrackTheLibraryFunctionsAcrossTheirRanges) {
    // Worst absolute error in log2 units over about 66,000 geometric steps across twenty decades.
    double worstLog2 = 0.0;
    // Starts below any output fastLog2 can give, so the first monotonic check always passes.
    float previous = -1000.0f;
    for (double x = 1e-11; x < 1e9; x *= 1.0007) {
        const float a = static_cast<float>(x);
        const float got = fastLog2(a);
        // The reference is log2 of the float actually passed, not of x, so rounding x to float is
        // not counted as error.
        worstLog2 = std::max(worstLog2, std::fabs(got - std::log2(static_cast<double>(a))));
        EXPECT_GE(got, previous) << "fastLog2 must not fall as its input rises, at " << a;
        previous = got;
    }
    EXPECT_LT(worstLog2, 1.5e-4);

    double worstExp2 = 0.0;
    for (double x = -120.0; x < 120.0; x += 0.0137) {
        const float xf = static_cast<float>(x);
        const double exact = std::exp2(static_cast<double>(xf));
        // Relative error, because exp2 spans 2^-120 to 2^120 and an absolute bound would mean
        // nothing at either end.
        worstExp2 = std::max(worstExp2, std::fabs(fastExp2(xf) / exact - 1.0));
    }
    EXPECT_LT(worstExp2, 1e-4);  // about 0.001 dB

    // One worst value covers both directions: dbToLinear read back through the independent toDb,
    // and linearToDb against log10 in double.
    double worstDb = 0.0;
    for (double db = -170.0; db <= 60.0; db += 0.013) {
        // The expected dB is the input rounded to float, so rounding the input is not charged to
        // the conversion.
        worstDb = std::max(worstDb, std::fabs(toDb(dbToLinear(db)) - static_cast<double>(static_cast<float>(db))));
        const double linear = std::pow(10.0, db / 20.0);
        worstDb = std::max(worstDb, std::fabs(linearToDb(linear) - 20.0 * std::log10(static_cast<float>(linear))));
    }
    EXPECT_LT(worstDb, 0.01);

    // Fractional, large and negative exponents, with bases from 1e-6 to 250; each result must lie
    // within 0.2 percent of std::pow.
    const struct {
        float base, exponent;
    } powers[] = {{0.5f, 0.25f}, {0.001f, 0.7f}, {3.7f, 2.2f}, {0.9f, 12.0f}, {1e-6f, 0.5f}, {250.0f, -1.3f}};
    for (const auto& p : powers) {
        const double exact = std::pow(static_cast<double>(p.base), static_cast<double>(p.exponent));
        EXPECT_NEAR(fastPow(p.base, p.exponent) / exact, 1.0, 2e-3) << p.base << "^" << p.exponent;
    }
}

// -180 dB is 1e-9 in amplitude. This sweep climbs two decades from there in 1 percent steps, where
// approximation error could push a reading just below the floor.
TEST(FastConversions, LinearToDbNeverReadsBelowItsFloor) {
    for (double x = 1e-9; x < 1e-7; x *= 1.01) {
        EXPECT_GE(linearToDb(x), -180.0) << x;
    }
    // Tiny bases still give a finite power through the floor value of log2.
    EXPECT_FLOAT_EQ(fastPow(1e-13f, 0.5f), fastExp2(-39.863136f * 0.5f));
}

// ---------------------------------------------------------------------------------------------------
// Time constants.

TEST(TimeCoefficient, FollowsTheExponentialRuleAndZeroForNoTime) {
    // Zero, negative and NaN times all give 0, an envelope that jumps straight to its target.
    // Otherwise the result is exp(-1/samples): 10 ms at 48 kHz is 480 samples, so exp(-1/480).
    const struct {
        double ms, rate, expected;
    } cases[] = {
        {0.0, 48000.0, 0.0},
        {-5.0, 48000.0, 0.0},
        {std::nan(""), 48000.0, 0.0},
        {10.0, 48000.0, std::exp(-1.0 / 480.0)},
        {1000.0, 44100.0, std::exp(-1.0 / 44100.0)},
    };
    for (const auto& c : cases) {
        // EXPECT_DOUBLE_EQ allows a few ulps, so the exponent may be evaluated in another order
        // than exp(-1/(ms*rate/1000)).
        EXPECT_DOUBLE_EQ(timeCoefficient(c.ms, c.rate), c.expected) << c.ms << " ms at " << c.rate;
    }
}

TEST(TimeCoefficient, OnePoleEnvelopeCoversAllButOneOverEWithinTheTime) {
    const double c = timeCoefficient(10.0, kRate);
    double envelope = 0.0;
    for (int i = 0; i < 480; ++i) envelope = 1.0 + c * (envelope - 1.0);  // 10 ms at 48 kHz
    // After 480 steps the remaining distance to the target is c^480 = exp(-1), so the envelope
    // reads 1 - 1/e, about 0.632.
    EXPECT_NEAR(envelope, 1.0 - std::exp(-1.0), 1e-9);
}

// ---------------------------------------------------------------------------------------------------
// Biquad run and designers.

// Response of the designed section evaluated straight from its transfer function.
double digitalMagnitude(const Biquad& q, double hz, double rate) {
    // z^-1 on the unit circle at the probe frequency. Evaluating the numerator and denominator
    // there, with a0 taken as 1, gives the exact magnitude with no run and no settling.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0 + q.a1 * z1 + q.a2 * z2));
}

// The analog prototypes the designers map through the bilinear transform, with the warp that puts fc
// where it belongs: Omega = tan(pi f / rate) / tan(pi fc / rate).
double warped(double hz, double fc, double rate) {
    // Omega is exactly 1 at fc, so each prototype's corner sits on the designed frequency.
    return std::tan(std::numbers::pi * hz / rate) / std::tan(std::numbers::pi * fc / rate);
}
double analogHighpass(double omega, double q) {
    // |s^2/(s^2 + s/Q + 1)| at s = jOmega equals Q at Omega = 1. So Q 0.707, 0.5 and 2 give -3.01,
    // -6.02 and +6.02 dB, the expected values in the cases below.
    return omega * omega / std::hypot(1.0 - omega * omega, omega / q);
}
double analogBandpass(double omega, double q) {
    // At Omega = 1 the real part vanishes and the magnitude is exactly 1 whatever Q is, hence 0 dB
    // for both band-pass cases.
    return (omega / q) / std::hypot(1.0 - omega * omega, omega / q);
}
double analogOnePoleLowpass(double omega) {
    // 1/sqrt(2) at Omega = 1, the -3.01 dB of the one-pole cases.
    return 1.0 / std::sqrt(1.0 + omega * omega);
}

// Level in dB of a sine of hz after it ran through the section (channel 0), read once settled.
double measuredGainDb(Biquad q, double hz, double rate) {
    // One second of signal; the read starts halfway through, after the start transient has died
    // down.
    const std::size_t frames = static_cast<std::size_t>(rate);
    auto signal = sine(hz, 0.5, rate, frames, 1);
    // The section comes in by value and may carry memories, so it is cleared to start from rest;
    // the caller's copy stays untouched.
    clearBiquadState(q);
    for (float& s : signal) s = static_cast<float>(q.process(s, 0));
    // Dividing by the 0.5 input amplitude turns the measured amplitude into the section's gain.
    return toDb(toneAmplitude(signal, 1, 0, hz, rate, frames / 2) / 0.5);
}

// A designer, the analog magnitude it must follow, and the level a sine at probeHz must read after
// the section.
struct DesignCase {
    std::string name;
    double rate;
    std::function<void(Biquad&)> design;
    std::function<double(double)> prototype;  // magnitude at a frequency in Hz
    double probeHz;
    double expectedDb;  // at probeHz
};

// The lambdas capture nothing but constants, so each test can build the list afresh.
std::vector<DesignCase> designCases() {
    return {
        {"highpass 1 kHz Q 0.707", kRate, [](Biquad& b) { designHighpass(b, kRate, 1000.0, 0.70710678); },
         [](double f) { return analogHighpass(warped(f, 1000.0, kRate), 0.70710678); }, 1000.0, -3.0103},
        {"highpass 30 Hz Q 0.5", kRate, [](Biquad& b) { designHighpass(b, kRate, 30.0, 0.5); },
         [](double f) { return analogHighpass(warped(f, 30.0, kRate), 0.5); }, 30.0, -6.0206},
        {"highpass 12 kHz Q 2", kRate, [](Biquad& b) { designHighpass(b, kRate, 12000.0, 2.0); },
         [](double f) { return analogHighpass(warped(f, 12000.0, kRate), 2.0); }, 12000.0, 6.0206},
        {"bandpass 2 kHz Q 1", kRate, [](Biquad& b) { designBandpass(b, kRate, 2000.0, 1.0); },
         [](double f) { return analogBandpass(warped(f, 2000.0, kRate), 1.0); }, 2000.0, 0.0},
        {"bandpass 150 Hz Q 8 at 44.1 kHz", 44100.0, [](Biquad& b) { designBandpass(b, 44100.0, 150.0, 8.0); },
         [](double f) { return analogBandpass(warped(f, 150.0, 44100.0), 8.0); }, 150.0, 0.0},
        {"one-pole lowpass 5 kHz", kRate, [](Biquad& b) { designOnePoleLowpass(b, kRate, 5000.0); },
         [](double f) { return analogOnePoleLowpass(warped(f, 5000.0, kRate)); }, 5000.0, -3.0103},
        {"one-pole lowpass 100 Hz at 96 kHz", 96000.0, [](Biquad& b) { designOnePoleLowpass(b, 96000.0, 100.0); },
         [](double f) { return analogOnePoleLowpass(warped(f, 100.0, 96000.0)); }, 100.0, -3.0103},
    };
}

// About 73 points from 20 Hz to 20 kHz in 10 percent steps. Agreement to 0.001 dB means the
// prewarped bilinear mapping is followed up to rounding, not merely approximated.
TEST(BiquadDesigners, ResponsesMatchTheirAnalogPrototypes) {
    for (const auto& c : designCases()) {
        Biquad q;
        c.design(q);
        for (double hz = 20.0; hz < 20000.0; hz *= 1.1) {
            const double expected = c.prototype(hz);
            const double got = digitalMagnitude(q, hz, c.rate);
            EXPECT_NEAR(toDb(got), toDb(expected), 0.001) << c.name << " at " << hz << " Hz";
        }
    }
}

TEST(BiquadDesigners, SineThroughTheSectionReadsTheDesignedGain) {
    vantorel::platform::ScopedFlushToZero ftz;
    for (const auto& c : designCases()) {
        Biquad q;
        c.design(q);
        // Looser than the prototype check: this reads a run sine, so it absorbs what the amplitude
        // measurement leaves.
        EXPECT_NEAR(measuredGainDb(q, c.probeHz, c.rate), c.expectedDb, 0.02) << c.name;
    }
    // Far from the pass band the sections really attenuate: 12 dB per octave for the high-pass.
    Biquad hp;
    designHighpass(hp, kRate, 1000.0, 0.70710678);
    // 125 Hz is three octaves below the corner. There Omega^2 is about 1/64, and with the
    // Butterworth shape that reads about -36.12 dB.
    EXPECT_NEAR(measuredGainDb(hp, 125.0, kRate), -36.1, 0.2);
    // A decade above the corner the high-pass must pass within 0.01 dB.
    EXPECT_NEAR(measuredGainDb(hp, 10000.0, kRate), 0.0, 0.01);
}

// Exact equality: a limited parameter must yield the very coefficients that designing with the
// limit directly yields.
bool sameCoefficients(const Biquad& a, const Biquad& b) {
    return a.b0 == b.b0 && a.b1 == b.b1 && a.b2 == b.b2 && a.a1 == b.a1 && a.a2 == b.a2;
}

// Frequency is held to 10 Hz .. 0.49 x rate (30 kHz becomes 23520 Hz at 48 kHz) and Q to at least
// 0.001. A NaN takes the lower bound. Each designer is checked against designing straight from the
// limited values.
TEST(BiquadDesigners, LimitFrequencyAndQBeforeDesigning) {
    const struct {
        const char* what;
        double fc, q, usedFc, usedQ;
    } cases[] = {
        {"above 0.49 x rate", 30000.0, 0.707, 23520.0, 0.707},
        {"below 10 Hz", 5.0, 0.707, 10.0, 0.707},
        {"negative frequency", -100.0, 0.707, 10.0, 0.707},
        {"NaN frequency", std::nan(""), 0.707, 10.0, 0.707},
        {"q 0", 1000.0, 0.0, 1000.0, 0.001},
        {"negative q", 1000.0, -3.0, 1000.0, 0.001},
        {"NaN q", 1000.0, std::nan(""), 1000.0, 0.001},
    };
    for (const auto& c : cases) {
        Biquad got, expected;
        designHighpass(got, kRate, c.fc, c.q);
        designHighpass(expected, kRate, c.usedFc, c.usedQ);
        EXPECT_TRUE(sameCoefficients(got, expected)) << "highpass, " << c.what;
        designBandpass(got, kRate, c.fc, c.q);
        designBandpass(expected, kRate, c.usedFc, c.usedQ);
        EXPECT_TRUE(sameCoefficients(got, expected)) << "bandpass, " << c.what;
        designOnePoleLowpass(got, kRate, c.fc);
        designOnePoleLowpass(expected, kRate, c.usedFc);
        EXPECT_TRUE(sameCoefficients(got, expected)) << "one-pole, " << c.what;
        // After the one-pole design, including the NaN cases, the coefficients must be finite.
        EXPECT_TRUE(std::isfinite(got.b0) && std::isfinite(got.a1)) << c.what;
    }
}

TEST(BiquadDesigners, WriteOnlyCoefficientsAndClearingWritesOnlyMemories) {
    Biquad q;
    for (unsigned c = 0; c < 8; ++c) {
        // Distinct values in each of the 8 channels' memories, so a write by a designer to any
        // slot changes the bytes.
        q.z1[c] = 0.25 * (c + 1);
        q.z2[c] = -0.125 * (c + 1);
    }
    double z1[8], z2[8];
    std::memcpy(z1, q.z1, sizeof z1);
    std::memcpy(z2, q.z2, sizeof z2);
    const std::function<void(Biquad&)> designers[] = {
        [](Biquad& b) { designHighpass(b, kRate, 80.0, 0.7); },
        [](Biquad& b) { designBandpass(b, kRate, 3000.0, 2.0); },
        [](Biquad& b) { designOnePoleLowpass(b, kRate, 8000.0); },
        [](Biquad& b) { setBiquadIdentity(b); },
    };
    for (const auto& design : designers) {
        design(q);
        // Checked after every designer in turn, since the state carries over from one to the next.
        EXPECT_EQ(std::memcmp(z1, q.z1, sizeof z1), 0);
        EXPECT_EQ(std::memcmp(z2, q.z2, sizeof z2), 0);
    }
    // Biquad{} is the identity that the identity-passing test below also relies on.
    EXPECT_TRUE(sameCoefficients(q, Biquad{}));  // identity after setBiquadIdentity

    designHighpass(q, kRate, 80.0, 0.7);
    Biquad designed = q;
    // Clearing must zero all 8 channels' memories and leave the five coefficients as designed.
    clearBiquadState(q);
    EXPECT_TRUE(sameCoefficients(q, designed));
    for (unsigned c = 0; c < 8; ++c) {
        EXPECT_EQ(q.z1[c], 0.0);
        EXPECT_EQ(q.z2[c], 0.0);
    }
}

// The transposed direct form II run against the plain difference equation, channel by channel: the
// channels share coefficients and keep separate memories.
TEST(BiquadRun, MatchesTheDifferenceEquationPerChannel) {
    Biquad q;
    designBandpass(q, kRate, 700.0, 3.0);
    // A fixed seed makes the run and any failing sample repeatable.
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    struct Reference {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    } ref[8];
    for (int n = 0; n < 4000; ++n) {
        for (unsigned c = 0; c < 8; ++c) {
            // Channels get different signals; odd channels sit idle for a while to catch shared memory.
            const double x = (c % 2 == 1 && n < 1000) ? 0.0 : uniform(random) * (c + 1);
            // The section runs first; the reference then uses the same coefficients, so only the
            // structure differs.
            const double y = q.process(x, c);
            auto& r = ref[c];
            const double expected = q.b0 * x + q.b1 * r.x1 + q.b2 * r.x2 - q.a1 * r.y1 - q.a2 * r.y2;
            r.x2 = r.x1;
            r.x1 = x;
            r.y2 = r.y1;
            r.y1 = expected;
            // The tolerance scales with the channel's input amplitude, c + 1.
            ASSERT_NEAR(y, expected, 1e-9 * (c + 1)) << "channel " << c << " sample " << n;
        }
    }
}

TEST(BiquadRun, IdentityPassesFloatInputUnchanged) {
    Biquad q;
    // Signed zero, a denormal-range value, one near float's maximum and ordinary fractions. Each
    // goes through double and back to float and must come out equal.
    const float inputs[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.123456789f, 1e-30f, 3.4e38f, -7.5e-8f};
    for (unsigned c = 0; c < 8; ++c) {
        for (float x : inputs) {
            EXPECT_EQ(static_cast<float>(q.process(x, c)), x);
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Crossover splits.

struct SplitCase {
    const char* what;
    // The eight splits before the call; index, hz and limit are the call's arguments.
    double before[8];
    int index;
    double hz;
    double limit;
    // The expected return: true only when a neighbour was pushed, not when only the set split was
    // clamped.
    bool moved;
    double after[8];
};

// The set value is clamped to 20 Hz .. limit. A neighbour closer than 5 percent is pushed, below
// to value / 1.05 and above to value x 1.05, and the push cascades until a neighbour is far enough
// or pinned at an end. Example: 20000 at index 5 pushes index 6 to 21000, and index 7 to 22050,
// clamped to 21600.
TEST(CrossoverSplit, SetsAndSpacesNeighbours) {
    const SplitCase cases[] = {
        {"pushes both neighbours 5 percent away",
         {50, 200, 990, 995, 1010, 3000, 6000, 12000}, 3, 1000.0, 21600.0, true,
         {50, 200, 1000 * 0.9523809523809523, 1000, 1050, 3000, 6000, 12000}},
        {"5 Hz stores 20 Hz",
         {100, 200, 400, 800, 1600, 3200, 6400, 12800}, 0, 5.0, 21600.0, false,
         {20, 200, 400, 800, 1600, 3200, 6400, 12800}},
        {"above the limit stores the limit",
         {100, 200, 400, 800, 1600, 3200, 6400, 12800}, 7, 30000.0, 21600.0, false,
         {100, 200, 400, 800, 1600, 3200, 6400, 21600}},
        {"a cascade upward stops at the limit",
         {100, 200, 400, 800, 1600, 3200, 6400, 12800}, 5, 20000.0, 21600.0, true,
         {100, 200, 400, 800, 1600, 20000, 21000, 21600}},
        {"a cascade downward stops at 20 Hz",
         {100, 200, 400, 800, 1600, 3200, 6400, 12800}, 2, 21.0, 21600.0, true,
         {20, 20, 21, 800, 1600, 3200, 6400, 12800}},
        {"a cascade stops at the first neighbour far enough",
         {100, 200, 400, 800, 1600, 3200, 6400, 12800}, 3, 1600.0, 21600.0, true,
         {100, 200, 400, 1600, 1680, 3200, 6400, 12800}},
        {"NaN stores 20 Hz and pushes the one below",
         {21, 200, 400, 800, 1600, 3200, 6400, 12800}, 1, std::nan(""), 21600.0, true,
         {20, 20, 400, 800, 1600, 3200, 6400, 12800}},
    };
    for (const auto& c : cases) {
        double splits[8];
        std::memcpy(splits, c.before, sizeof splits);
        EXPECT_EQ(setCrossoverSplit(splits, c.index, c.hz, c.limit), c.moved) << c.what;
        for (int k = 0; k < 8; ++k) {
            // 1e-9 absorbs the rounding of division and multiplication by 1.05.
            EXPECT_NEAR(splits[k], c.after[k], 1e-9) << c.what << ", split " << k;
        }
    }
}

// A null array or an index outside 0..7 returns false and leaves the splits untouched.
TEST(CrossoverSplit, RefusesMissingArrayAndIndexOutOfRange) {
    double splits[8] = {100, 200, 400, 800, 1600, 3200, 6400, 12800};
    const double before[8] = {100, 200, 400, 800, 1600, 3200, 6400, 12800};
    EXPECT_FALSE(setCrossoverSplit(nullptr, 0, 1000.0, 21600.0));
    EXPECT_FALSE(setCrossoverSplit(splits, 8, 1000.0, 21600.0));
    EXPECT_FALSE(setCrossoverSplit(splits, -1, 1000.0, 21600.0));
    EXPECT_EQ(std::memcmp(splits, before, sizeof splits), 0);
}

// Any sequence of settings keeps the splits ascending, inside 20 Hz .. limit and 5 percent apart
// wherever neither end holds them closer.
TEST(CrossoverSplit, RandomSettingsKeepTheSpacing) {
    // 21600 Hz, the same limit as in the cases above.
    const double limit = 0.45 * kRate;
    double splits[8] = {60, 150, 400, 1000, 2500, 5000, 9000, 15000};
    std::mt19937 random(11);
    std::uniform_int_distribution<int> index(0, 7);
    // Log-uniform from 5 Hz to 30 kHz, so requests below 20 Hz and above the limit both occur.
    std::uniform_real_distribution<double> logHz(std::log(5.0), std::log(30000.0));
    for (int step = 0; step < 5000; ++step) {
        const int i = index(random);
        const double hz = std::exp(logHz(random));
        setCrossoverSplit(splits, i, hz, limit);
        // The requested split ends exactly at its clamped value; pushes on neighbours never move
        // it back.
        EXPECT_EQ(splits[i], hz > limit ? limit : std::max(hz, 20.0));
        for (int k = 0; k < 8; ++k) {
            ASSERT_GE(splits[k], 20.0);
            ASSERT_LE(splits[k], limit);
        }
        for (int k = 0; k < 7; ++k) {
            // Pinned pairs are exempt: a split at 20 Hz or a neighbour at the limit cannot be
            // spaced further.
            const bool heldByAnEnd = splits[k] == 20.0 || splits[k + 1] == limit;
            // The 1e-12 relative slack covers rounding in the repeated x 1.05 pushes.
            ASSERT_TRUE(heldByAnEnd || splits[k + 1] >= splits[k] * 1.05 * (1.0 - 1e-12))
                << "step " << step << ": splits " << k << " and " << k + 1 << " at " << splits[k] << " and "
                << splits[k + 1];
        }
    }
}

} // namespace

// 800,001 points from -12 to 12 in 3e-5 steps. Each result is checked for staying within 1, for
// being exactly odd, and for relative error against std::tanh; saturation, infinity and signed
// zero are checked after.
TEST(DspBlocks, VectorisableTanhFollowsTheLibrarysWithinSinglePrecision) {
    double worst = 0.0;
    for (int i = -400000; i <= 400000; ++i) {
        const float x = static_cast<float>(i) * 3e-5f;   // -12 .. 12, across the series/exponential seam at 0.3
        const double exact = std::tanh(static_cast<double>(x));
        const float got = tanhVectorisable(x);
        ASSERT_LE(std::fabs(got), 1.0f) << x;
        ASSERT_EQ(tanhVectorisable(-x), -got) << x;   // exactly odd: no even harmonics of its own
        // Zero is skipped because relative error has no meaning there.
        if (x != 0.0f) worst = std::max(worst, std::fabs(got - exact) / std::fabs(exact));
    }
    EXPECT_LT(worst, 1e-6);
    EXPECT_NEAR(tanhVectorisable(40.0f), 1.0f, 1e-7f);
    EXPECT_NEAR(tanhVectorisable(-std::numeric_limits<float>::infinity()), -1.0f, 1e-7f);
    // Negative zero must come back as negative zero, as std::tanh gives it.
    EXPECT_TRUE(std::signbit(tanhVectorisable(-0.0f)));
}

} // namespace dsp_blocks_test
} // namespace
