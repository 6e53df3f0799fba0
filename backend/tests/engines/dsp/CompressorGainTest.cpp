// The compressors' shared gain computer: the fixed and the program-dependent ratio laws, their caps and
// fallbacks, and the linear gain built on them.
#include "engines/dsp/CompressorGain.h"
#include "engines/dsp/CompressorGainSlice.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/DspLanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {
namespace compressor_gain_test {
using namespace vantorel;

namespace {

// The program-dependent reduction worked out by hand from the rising-ratio integral, independent of
// the implementation's arrangement: r(x) = lo (hi/lo)^(x/12), output above threshold = integral 1/r.
double risingRatioReduction(double overDb, double lo, double hi) {
    const double g = std::log(lo / hi);
    const double h = 12.0 / (lo * g);
    double y = h * (std::exp(std::min(overDb, 12.0) * g / 12.0) - 1.0);
    if (overDb > 12.0) y += (overDb - 12.0) / hi;
    return overDb - y;
}

struct ReductionCase {
    const char* what;
    double overDb, ratio, prog;
    double expectedDb;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

const ReductionCase kReductionCases[] = {
    {"no overshoot", 0.0, 4.0, 0.0, 0.0},
    {"below the threshold", -6.0, 4.0, 1.0, 0.0},
    {"NaN overshoot", kNaN, 4.0, 1.0, 0.0},
    {"NaN overshoot, fixed law", kNaN, 4.0, 0.0, 0.0},
    {"ratio 4, fixed, 12 dB over", 12.0, 4.0, 0.0, 9.0},
    {"ratio 4, prog 1, 12 dB over", 12.0, 4.0, 1.0, risingRatioReduction(12.0, 4.0 / 3.0, 12.0)},
    {"ratio 4, prog 1, 24 dB over: 11 dB more", 24.0, 4.0, 1.0, risingRatioReduction(12.0, 4.0 / 3.0, 12.0) + 11.0},
    {"ratio 20, prog 1: upper ratio capped at 20", 24.0, 20.0, 1.0, risingRatioReduction(24.0, 20.0 / 3.0, 20.0)},
    {"ratio 1.5, prog 1: lower ratio floored at 1", 6.0, 1.5, 1.0, risingRatioReduction(6.0, 1.0, 4.5)},
    {"ratio 1.01, prog 1: fixed law", 10.0, 1.01, 1.0, 10.0 - 10.0 / 1.01},
    {"ratio 1.0001 (a designed ratio 1)", 10.0, 1.0001, 0.0, 10.0 - 10.0 / 1.0001},
    {"prog too small to spread the ratio: fixed law", 12.0, 4.0, 1e-6, 9.0},
    {"negative prog: fixed law", 12.0, 4.0, -0.5, 9.0},
};

} // namespace

TEST(CompressorGain, ReductionTable) {
    for (const ReductionCase& c : kReductionCases) {
        SCOPED_TRACE(c.what);
        EXPECT_NEAR(compressorGainReductionDb(c.overDb, c.ratio, c.prog), c.expectedDb, 1e-9);
    }
    // The worked value: about 8.4 dB at 12 dB over for ratio 4 with full program dependence.
    EXPECT_NEAR(compressorGainReductionDb(12.0, 4.0, 1.0), 8.36, 0.01);
}

TEST(CompressorGain, ProgramDependentLawIsGentlerNearTheThresholdFirmerAboveAndContinuous) {
    EXPECT_LT(compressorGainReductionDb(1.0, 4.0, 1.0), compressorGainReductionDb(1.0, 4.0, 0.0));
    EXPECT_GT(compressorGainReductionDb(30.0, 4.0, 1.0), compressorGainReductionDb(30.0, 4.0, 0.0));
    // Monotonic in the overshoot, and no step where the ratio stops rising at 12 dB.
    double previous = 0.0;
    for (double over = 0.01; over < 40.0; over += 0.01) {
        const double gr = compressorGainReductionDb(over, 4.0, 0.7);
        ASSERT_GE(gr, previous) << over;
        ASSERT_LT(gr - previous, 0.01) << over;
        previous = gr;
    }
}

TEST(CompressorGain, FixedLawIsTheFastPowerOfThresholdOverLevel) {
    const double levels[] = {0.1000001, 0.2, 0.5, 1.0, 3.0, 1e3};
    const double slopes[] = {0.0001 / 1.0001, 0.5, 0.75, 49.0 / 50.0};
    for (const double prog : {0.0, -1.0}) {
        for (const double level : levels) {
            for (const double slope : slopes) {
                const double threshold = 0.1;
                const double expected = fastPow(static_cast<float>(threshold / level), static_cast<float>(slope));
                EXPECT_EQ(compressorGain(level, threshold, slope, prog), expected) << level << " " << slope;
                // And that is the hard-knee law within the fast power's accuracy.
                EXPECT_NEAR(compressorGain(level, threshold, slope, prog), std::pow(threshold / level, slope),
                            2e-4 * std::pow(threshold / level, slope));
            }
        }
    }
}

TEST(CompressorGain, ProgramDependentGainFollowsTheReductionInDb) {
    // ratio 4 as the designers store it: slope 0.75.
    for (const double overDb : {0.5, 6.0, 12.0, 20.0, 40.0}) {
        const double threshold = 0.05;
        const double level = threshold * std::pow(10.0, overDb / 20.0);
        const double gain = compressorGain(level, threshold, 0.75, 1.0);
        const double expectedDb = -compressorGainReductionDb(overDb, 4.0, 1.0);
        EXPECT_NEAR(20.0 * std::log10(gain), expectedDb, 0.002) << overDb;
        EXPECT_LE(gain, 1.0);
    }
}

TEST(CompressorGain, MeterReadingsTakeAndReset) {
    struct Case {
        float gain, level;
        bool on;
        double grDb, levelDb;
    };
    const Case cases[] = {
        {0.5f, 0.25f, true, -linearToDb(0.5), linearToDb(0.25)},
        {0.9995f, 1e-9f, true, 0.0, -100.0},   // less than 0.999 of gain; a level at the floor
        {0.998f, 2e-9f, true, -linearToDb(0.998), linearToDb(2e-9)},
        {0.5f, 0.25f, false, 0.0, -100.0},     // the stage's flag is off
    };
    for (const Case& c : cases) {
        float gain = c.gain, level = c.level;
        EXPECT_DOUBLE_EQ(takeCompressorGainReductionDb(gain, c.on), c.grDb);
        EXPECT_DOUBLE_EQ(takeCompressorLevelDb(level, c.on), c.levelDb);
        EXPECT_EQ(gain, 1.0f);
        EXPECT_EQ(level, 0.0f);
    }
}

// The laws designed ahead give what the gain computer works out per call, on both sides of the 12 dB
// where the ratio stops rising, for the power law, the fixed law in dB and the rising law; the two-lane
// computer does the same with two different laws side by side and 1 at or below the threshold.
TEST(CompressorGain, DesignedLawsAndTheTwoLaneComputerMatchThePerCallComputer) {
    struct Law {
        double ratio, prog;
    };
    const Law laws[] = {{4.0, 0.0}, {1.0001, 0.0}, {50.0, 0.0}, {4.0, 1.0}, {20.0, 1.0}, {1.5, 0.3},
                        {1.005, 1.0},   // fixed law in dB: ratio too close to 1 for the rising law
                        {4.0, 1e-6}};   // fixed law in dB: spread too small
    const double threshold = 0.05;
    const double oversDb[] = {-3.0, 0.0, 1e-9, 0.5, 6.0, 11.999, 12.0, 12.001, 20.0, 60.0};
    for (const Law& a : laws) {
        for (const Law& b : laws) {
            const double slopeA = (a.ratio - 1.0) / a.ratio, slopeB = (b.ratio - 1.0) / b.ratio;
            const CompressorLaw lawA = designCompressorLaw(slopeA, a.prog);
            const CompressorLaw lawB = designCompressorLaw(slopeB, b.prog);
            const CompressorLawLanes lanes(lawA, lawB);
            for (const double overDb : oversDb) {
                SCOPED_TRACE(testing::Message() << "ratios " << a.ratio << " / " << b.ratio << ", progs " << a.prog
                                                << " / " << b.prog << ", " << overDb << " dB over");
                const double level = threshold * std::pow(10.0, overDb / 20.0);
                const auto expected = [&](double slope, double prog) {
                    return level > threshold ? compressorGain(level, threshold, slope, prog) : 1.0;
                };
                const double expectedA = expected(slopeA, a.prog), expectedB = expected(slopeB, b.prog);
                if (level > threshold) {
                    EXPECT_NEAR(compressorGain(level, threshold, lawA), expectedA, 2e-7 * expectedA);
                }
                const __m128d gains = compressorGainLanes(_mm_set1_pd(level), _mm_set1_pd(threshold),
                                                          _mm_set1_pd(1.0 / threshold), lanes);
                EXPECT_NEAR(_mm_cvtsd_f64(gains), expectedA, 2e-7 * expectedA);
                EXPECT_NEAR(_mm_cvtsd_f64(_mm_unpackhi_pd(gains, gains)), expectedB, 2e-7 * expectedB);
            }
        }
    }
}

// The lanes' logarithm and exponential against the library's over the ranges the compressors use and
// beyond: within a few units in the last place.
TEST(CompressorGain, LaneLogarithmAndExponentialMatchTheLibrary) {
    for (double x = 1e-9; x < 1e12; x *= 1.37) {
        const __m128d got = logLanes(_mm_set_pd(x * 1.01, x));
        EXPECT_NEAR(_mm_cvtsd_f64(got), std::log(x), 4e-16 * std::max(1.0, std::fabs(std::log(x)))) << x;
        EXPECT_NEAR(_mm_cvtsd_f64(_mm_unpackhi_pd(got, got)), std::log(x * 1.01),
                    4e-16 * std::max(1.0, std::fabs(std::log(x * 1.01))))
            << x;
    }
    for (const double x : {1.0, 1.0000001, 1.4142, 1.4143, 0.7071, 0.99999999}) {
        EXPECT_NEAR(_mm_cvtsd_f64(logLanes(_mm_set1_pd(x))), std::log(x), 2.3e-16) << x;
    }
    for (double x = -700.0; x <= 700.0; x += 0.731) {
        const double got = _mm_cvtsd_f64(expLanes(_mm_set1_pd(x)));
        EXPECT_NEAR(got, std::exp(x), 6e-16 * std::exp(x)) << x;
    }
    for (const double x : {0.0, -1e-12, 1e-12, -0.34657, 0.34657, -3.0, -6.0}) {
        EXPECT_NEAR(_mm_cvtsd_f64(expLanes(_mm_set1_pd(x))), std::exp(x), 4.5e-16 * std::exp(x)) << x;
    }
}

// The slice computer, on both of its paths where the processor has them, against the per-call computer
// for two different laws side by side; an odd count puts the last entry through the wide path alone,
// and it must come out as it does beside another entry.
TEST(CompressorGain, SliceComputerMatchesThePerCallComputerOnEveryPath) {
    struct Law {
        double ratio, prog;
    };
    const Law laws[] = {{4.0, 0.0}, {50.0, 0.0}, {4.0, 1.0}, {20.0, 1.0}, {1.5, 0.3}, {1.005, 1.0}, {4.0, 1e-6}};
    const double threshold = 0.05;
    std::vector<double> oversDb;
    for (double overDb = -6.0; overDb <= 60.0; overDb += 0.377) oversDb.push_back(overDb);
    for (const double overDb : {0.0, 1e-9, 11.999, 12.0, 12.001}) oversDb.push_back(overDb);
    if (oversDb.size() % 2 == 0) oversDb.push_back(30.0);
    constexpr std::size_t kEntries = 256;
    ASSERT_LE(oversDb.size(), kEntries);

    using Slice = void (*)(const __m128d*, __m128d*, uint32_t, __m128d, __m128d, const CompressorLawLanes&);
    struct Path {
        const char* name;
        Slice slice;
    };
    const Path paths[] = {{"dispatched", compressorGainSlice},
                          {"SSE2", compressorGainSliceSse2},
                          {"AVX2", avx2CompressorGainSupported() ? compressorGainSliceAvx2 : compressorGainSliceSse2},
                          {"AVX-512", avx512CompressorGainSupported() ? compressorGainSliceAvx512 : compressorGainSliceSse2}};

    for (const auto& [name, slice] : paths) {
        for (const Law& a : laws) {
            for (const Law& b : laws) {
                const double slopeA = (a.ratio - 1.0) / a.ratio, slopeB = (b.ratio - 1.0) / b.ratio;
                const CompressorLawLanes lanes(designCompressorLaw(slopeA, a.prog), designCompressorLaw(slopeB, b.prog));
                __m128d levels[kEntries], gains[kEntries];
                // Lane 1 runs the overshoots backwards, so the lanes never hold the same level.
                for (std::size_t i = 0; i < oversDb.size(); ++i)
                    levels[i] = (_mm_set_pd(threshold * std::pow(10.0, oversDb[oversDb.size() - 1 - i] / 20.0),
                                                threshold * std::pow(10.0, oversDb[i] / 20.0)));
                const auto count = static_cast<uint32_t>(oversDb.size());
                slice(levels, gains, count, _mm_set1_pd(threshold), _mm_set1_pd(1.0 / threshold), lanes);
                for (std::size_t i = 0; i < count; ++i) {
                    SCOPED_TRACE(testing::Message() << name << ": ratios " << a.ratio << " / " << b.ratio << ", progs "
                                                    << a.prog << " / " << b.prog << ", entry " << i);
                    const double levelA = _mm_cvtsd_f64(levels[i]);
                    const double levelB = _mm_cvtsd_f64(_mm_unpackhi_pd(levels[i], levels[i]));
                    const double expectedA =
                        levelA > threshold ? compressorGain(levelA, threshold, slopeA, a.prog) : 1.0;
                    const double expectedB =
                        levelB > threshold ? compressorGain(levelB, threshold, slopeB, b.prog) : 1.0;
                    EXPECT_NEAR(_mm_cvtsd_f64(gains[i]), expectedA, 2e-7 * expectedA);
                    EXPECT_NEAR(_mm_cvtsd_f64(_mm_unpackhi_pd(gains[i], gains[i])), expectedB, 2e-7 * expectedB);
                }
                // The last entries once more, now first in a slice of four: the same bits.
                __m128d four[4] = {levels[count - 1], levels[count - 2], levels[count - 3], levels[0]};
                __m128d fourGains[4];
                slice(four, fourGains, 4, _mm_set1_pd(threshold), _mm_set1_pd(1.0 / threshold), lanes);
                EXPECT_EQ(_mm_movemask_pd(_mm_cmpeq_pd(fourGains[0], gains[count - 1])), 3) << name;
                EXPECT_EQ(_mm_movemask_pd(_mm_cmpeq_pd(fourGains[1], gains[count - 2])), 3) << name;
                EXPECT_EQ(_mm_movemask_pd(_mm_cmpeq_pd(fourGains[2], gains[count - 3])), 3) << name;
            }
        }
    }
}

// The wide logarithms and exponentials against the library, as the two-lane ones above.
TEST(CompressorGain, WideLogarithmsAndExponentialsMatchTheLibrary) {
    using Lanes = void (*)(const double*, double*);
    struct Path {
        const char* name;
        bool supported;
        Lanes log, exp;
        int width;
    };
    const Path paths[] = {{"AVX2", avx2CompressorGainSupported(), logLanesAvx2, expLanesAvx2, 4},
                          {"AVX-512", avx512CompressorGainSupported(), logLanesAvx512, expLanesAvx512, 8}};
    bool anyRan = false;
    for (const Path& path : paths) {
        if (!path.supported) continue;
        anyRan = true;
        SCOPED_TRACE(path.name);
        double in[8], out[8];
        for (double x = 1e-9; x < 1e12; x *= 1.37) {
            for (int i = 0; i < path.width; ++i) in[i] = x * (1.0 + 0.01 * i);
            path.log(in, out);
            for (int i = 0; i < path.width; ++i)
                EXPECT_NEAR(out[i], std::log(in[i]), 4e-16 * std::max(1.0, std::fabs(std::log(in[i])))) << in[i];
        }
        const double edges[] = {1.0, 1.0000001, 1.4142, 1.4143, 0.7071, 0.99999999, 1.4142135623730951, 2.0};
        for (const double x : edges) {
            for (double& v : in) v = x;
            path.log(in, out);
            for (int i = 0; i < path.width; ++i) EXPECT_NEAR(out[i], std::log(x), 2.3e-16) << x;
        }
        for (double x = -700.0; x <= 700.0; x += 0.731) {
            for (int i = 0; i < path.width; ++i) in[i] = x + 0.1 * i;
            path.exp(in, out);
            for (int i = 0; i < path.width; ++i)
                EXPECT_NEAR(out[i], std::exp(in[i]), 6e-16 * std::exp(in[i])) << in[i];
        }
        for (const double x : {0.0, -1e-12, 1e-12, -0.34657, 0.34657, -3.0, -6.0}) {
            for (double& v : in) v = x;
            path.exp(in, out);
            for (int i = 0; i < path.width; ++i) EXPECT_NEAR(out[i], std::exp(x), 4.5e-16 * std::exp(x)) << x;
        }
    }
    if (!anyRan) GTEST_SKIP() << "this processor has neither AVX2 with FMA nor AVX-512: no wide path runs";
}

// The AVX2 and AVX-512 paths take the same steps, so a process gets the same gains on either processor.
TEST(CompressorGain, Avx2AndAvx512SlicesAgreeBitForBit) {
    if (!avx512CompressorGainSupported() || !avx2CompressorGainSupported())
        GTEST_SKIP() << "this processor lacks one of the two wide paths";
    const double threshold = 0.01;
    constexpr uint32_t kCount = 203;
    __m128d levels[kCount], avx2[kCount], avx512[kCount];
    for (uint32_t i = 0; i < kCount; ++i)
        levels[i] = _mm_set_pd(threshold * std::pow(10.0, (60.0 - 0.31 * i) / 20.0),
                               threshold * std::pow(10.0, (0.29 * i - 3.0) / 20.0));
    for (const double prog : {0.0, 0.4, 1.0}) {
        const CompressorLawLanes lanes(designCompressorLaw(0.75, prog), designCompressorLaw(0.3, 1.0 - prog));
        compressorGainSliceAvx2(levels, avx2, kCount, _mm_set1_pd(threshold), _mm_set1_pd(1.0 / threshold), lanes);
        compressorGainSliceAvx512(levels, avx512, kCount, _mm_set1_pd(threshold), _mm_set1_pd(1.0 / threshold), lanes);
        for (uint32_t i = 0; i < kCount; ++i)
            ASSERT_EQ(_mm_movemask_pd(_mm_cmpeq_pd(avx2[i], avx512[i])), 3) << "prog " << prog << ", entry " << i;
    }
}

} // namespace compressor_gain_test
} // namespace
