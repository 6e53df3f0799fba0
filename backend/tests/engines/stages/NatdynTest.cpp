// The transient restorer: its configuration rules, the band split, steady tones that pass bit for bit,
// drum hits boosted up to the cap (and less as the guard and the crest factor say), the cases that never
// boost, one gain for every channel, non-finite samples, its setters, switch and start.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Natdyn.h"

#include "platform/threads/FloatMode.h"
#include "support/LogRecorder.h"
#include "support/NoMonitorThread.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {
namespace natdyn_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Sample rate shared by every test and by the reference; kFrames is the block length most tests
// feed to process.
constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 256;

// Drum-like hits: white-noise bursts with a 0.5 ms rise and an exponential decay, one every `period`
// frames. `silentChannel` (if below `channels`) stays silent.
std::vector<float> drumHits(double seconds, std::size_t period, double amplitude, double decayMs, unsigned channels = 2,
                            unsigned silentChannel = 99, uint32_t seed = 1) {
    // Truncates to whole frames: 3.0 s gives 144000 frames.
    const std::size_t frames = static_cast<std::size_t>(seconds * kRate);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    // Rise length in frames: 0.0005 x 48000 = 24.
    const double rise = 0.0005 * kRate;
    // Per-frame decay factor, so the envelope falls by a factor e every decayMs; for 40 ms that is
    // e per 1920 frames.
    const double decay = std::exp(-1.0 / (0.001 * decayMs * kRate));
    std::vector<float> out(frames * channels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        // t restarts at every multiple of period, so each hit starts at frame 0, period, 2 x
        // period, and so on.
        const double t = static_cast<double>(f % period);
        // Linear ramp to amplitude over the rise, then exponential decay; with amplitude 0.8, t =
        // 12 gives 0.4.
        const double envelope = amplitude * std::min(1.0, t / rise) * std::pow(decay, std::max(0.0, t - rise));
        // The generator is only drawn for sounding channels, so the sequence on the other channels
        // shifts when a silent channel is named.
        for (unsigned c = 0; c < channels; ++c)
            if (c != silentChannel) out[f * channels + c] = static_cast<float>(envelope * dist(rng));
    }
    return out;
}

// Settings taken from a default-constructed NatdynParams, so every test starts from the stage's
// own defaults.
NatdynSettings defaults() { return copyNatdynParams(NatdynParams{}); }

// Processes a signal in blocks; returns, per band, the largest boost in dB (as the 50 ms readout forms
// it) seen in blocks that start at or after `fromFrame`.
std::array<double, 3> process(NatdynState& s, std::vector<float>& signal, unsigned channels,
                              std::size_t fromFrame = 0) {
    // Starts at 0 dB, so blocks with no boost add nothing.
    std::array<double, 3> largest{0.0, 0.0, 0.0};
    // Counted in interleaved samples; a trailing partial block is left unprocessed.
    const std::size_t block = std::size_t(kFrames) * channels;
    for (std::size_t at = 0; at + block <= signal.size(); at += block) {
        s.process(signal.data() + at, kFrames, channels);
        for (int b = 0; b < 3; ++b) {
            // The peak readout is cleared to 1 after each read so every block reports only its own
            // largest gain.
            const double ratio = s.bandGainPeak[b];
            s.bandGainPeak[b] = 1.0;
            // Ratios up to 1.0005 read as 0 dB; others are rounded to 0.01 dB: 10^0.3 gives 2000 x
            // 0.3 = 600, so exactly 6.00.
            const double db = ratio > 1.0005 ? std::round(2000.0 * std::log10(ratio)) * 0.01 : 0.0;
            // at / channels is the block's first frame.
            if (at / channels >= fromFrame) largest[b] = std::max(largest[b], db);
        }
    }
    return largest;
}

// configure then reset, so detectors and split memories start from rest.
NatdynState configured(const NatdynSettings& settings, double rate = kRate) {
    NatdynState s;
    s.configure(settings, rate);
    s.reset();
    return s;
}

// A plain scalar transient restorer written from the stage's own rules: the configuration from the
// twelve settings, the crest-factor guard once per block, and per frame the split of every channel, the
// band peaks over the channels, the four detectors per band and the boost added to every channel as
// (G - 1) x that band. The exact power stands in for the fast one.
class ReferenceNatdyn {
public:
    // e is the rate held at or above 8000 Hz, so lower rates use 8000 Hz coefficients.
    ReferenceNatdyn(const NatdynSettings& p, double rate) {
        const double e = std::max(rate, 8000.0);
        // Decided on the raw values: a negative or tiny amount or max_db switches the whole
        // reference off.
        active_ = p.amount > 1e-6 && p.max_db > 1e-6;
        // Scale is twice the clamped amount: 0.5 gives 1.0, 3.0 clamps to 1 and gives 2.0.
        exponentScale_ = 2.0 * std::clamp(p.amount, 0.0, 1.0);
        maxGain_ = std::pow(10.0, 0.05 * std::clamp(p.max_db, 0.0, 12.0));
        // The threshold never falls below 1 dB, so a fast envelope merely equal to the slow one
        // never counts as a transient.
        thresholdRatio_ = std::pow(10.0, 0.05 * std::clamp(p.thresh_db, 1.0, 12.0));
        const double rel = std::clamp(p.release_ms, 5.0, 100.0);
        // One-pole coefficient 1 - exp(-1 / (tau x rate)); 0.5 ms at 48 kHz gives 1 - exp(-1/24),
        // about 0.041.
        attack_ = 1.0 - std::exp(-1.0 / (0.001 * std::clamp(p.attack_ms, 0.1, 5.0) * e));
        release_ = 1.0 - std::exp(-1000.0 / (e * rel));
        punch_ = 1.0 - std::exp(-1.0 / (0.001 * std::clamp(p.punch_ms, 5.0, 50.0) * e));
        // The slow follower falls with a time constant three times the release.
        slowRelease_ = 1.0 - std::exp(-1.0 / (rel * 0.003 * e));
        // Time constant of 2 x e frames, two seconds at any rate, used by the peak hold and the
        // mean square.
        twoMs_ = 1.0 - std::exp(-0.5 / e);
        guard_ = std::clamp(p.guard, 0.0, 1.0);
        weight_[0] = std::clamp(p.lo_weight, 0.0, 2.0);
        weight_[1] = std::clamp(p.mid_weight, 0.0, 2.0);
        weight_[2] = std::clamp(p.hi_weight, 0.0, 2.0);
        // Bilinear one-pole lowpass with k = tan(pi fc / e); fc is held between 10 Hz and 0.49 e.
        const auto crossover = [e](double fc, double& b0, double& a1) {
            const double k = std::tan(std::numbers::pi * std::clamp(fc, 10.0, 0.49 * e) / e);
            b0 = k / (1.0 + k);
            a1 = 2.0 * k / (1.0 + k) - 1.0;
        };
        crossover(std::clamp(p.lo_split, 80.0, 400.0), lowB0_, lowA1_);
        // At 8000 Hz the upper limit is 0.45 x 8000 = 3600 Hz, so a 6000 Hz request becomes 3600
        // Hz.
        crossover(std::clamp(p.hi_split, 1500.0, std::min(6000.0, 0.45 * e)), highB0_, highA1_);
    }

    // One block in place; the largest boost of each band in it.
    std::array<double, 3> process(float* samples, uint32_t frames, uint32_t channels) {
        std::array<double, 3> largest{1.0, 1.0, 1.0};
        // Inactive or zero channels leave the samples untouched and report no boost.
        if (!active_ || channels == 0) return largest;
        double w[3], cap[3];
        for (int b = 0; b < 3; ++b) {
            double crest = 0.0;
            // Crest is 2.5 x log10(peak / RMS) from the previous blocks' state: 1 at 8 dB of crest
            // factor, 2 at 16 dB, so x ramps from 0 to 1 across 8..16 dB.
            if (meanSquare_[b] > 1e-20 && hold_[b] > 1e-10) crest = 2.5 * std::log10(hold_[b] / std::sqrt(meanSquare_[b]));
            const double x = std::clamp(crest - 1.0, 0.0, 1.0);
            // Guard 0.7 with x = 1 leaves 0.3 of the weight, so a 6 dB cap becomes 1.8 dB, the
            // value GuardShrinksTheBoostOfSpikyMaterial expects.
            w[b] = (1.0 - guard_ * x) * weight_[b];
            cap[b] = std::pow(maxGain_, w[b]);
        }
        // Only the first eight channels are split, measured and boosted; any further channel
        // passes unchanged.
        const uint32_t n = std::min(channels, 8u);
        for (uint32_t f = 0; f < frames; ++f) {
            float* frame = samples + std::size_t(f) * channels;
            float band[3][8];
            float peak[3] = {0.0f, 0.0f, 0.0f};
            for (uint32_t k = 0; k < n; ++k) {
                // Low is the lowpass of the input, mid the lowpass of the remainder at the high
                // split, and high what is left, so the three bands add back to the input.
                const float low = split(lowB0_, lowA1_, frame[k], lowZ_[k]);
                const float r = frame[k] - low;
                const float mid = split(highB0_, highA1_, r, highZ_[k]);
                band[0][k] = low;
                band[1][k] = mid;
                band[2][k] = r - mid;
                // The peak over channels gives one detector per band shared by every channel.
                for (int b = 0; b < 3; ++b) peak[b] = std::max(peak[b], std::fabs(band[b][k]));
            }
            for (int b = 0; b < 3; ++b) {
                const double v = peak[b];
                // The fast follower uses attack when rising and release when falling.
                fast_[b] += (v - fast_[b]) * (fast_[b] < v ? attack_ : release_);
                slow_[b] += (v - slow_[b]) * (v > slow_[b] ? punch_ : slowRelease_);
                // The hold jumps to any new peak, otherwise sinks toward v with the two-second
                // coefficient.
                hold_[b] = v > hold_[b] ? v : hold_[b] + (v - hold_[b]) * twoMs_;
                meanSquare_[b] += (v * v - meanSquare_[b]) * twoMs_;
                // The 1e-9 floor keeps the division finite when the slow follower is still at
                // rest.
                const double ratio = fast_[b] / (std::max(slow_[b], 1e-9) * thresholdRatio_);
                // Boost needs the fast envelope above threshold x slow, at least 0.003, and a
                // positive band weight after the guard.
                if (ratio > 1.0 && fast_[b] >= 0.003 && w[b] > 0.0) {
                    // For example ratio 1.5, w 1 and scale 1 give gain 1.5, unless the cap is
                    // lower.
                    const double gain = std::min(cap[b], std::pow(ratio, w[b] * exponentScale_));
                    largest[b] = std::max(largest[b], gain);
                    // Adding (gain - 1) x band scales just that band by gain; the band values were
                    // taken before any band was applied, so the three boosts do not interact.
                    for (uint32_t k = 0; k < n; ++k) frame[k] = static_cast<float>(frame[k] + (gain - 1.0) * band[b][k]);
                }
            }
        }
        return largest;
    }

private:
    // Transposed form: y[n] = b0 (x[n] + x[n-1]) - a1 y[n-1], with the memory kept in double and
    // the output rounded to float.
    static float split(double b0, double a1, float x, double& z) {
        const double y = b0 * x + z;
        z = b0 * x - a1 * y;
        return static_cast<float>(y);
    }

    bool active_;
    double exponentScale_, maxGain_, thresholdRatio_, attack_, release_, punch_, slowRelease_, twoMs_, guard_;
    double weight_[3], lowB0_, lowA1_, highB0_, highA1_;
    // Split memories for up to eight channels, zero until the first block.
    double lowZ_[8] = {}, highZ_[8] = {};
    // Per-band detector state carried from block to block, starting at rest.
    double fast_[3] = {}, slow_[3] = {}, hold_[3] = {}, meanSquare_[3] = {};
};

} // namespace

TEST(Natdyn, ConfigureFollowsItsRules) {
    // Flush-to-zero for the test's scope.
    platform::ScopedFlushToZero ftz;
    const NatdynState s = configured(defaults());
    // With the defaults the stage comes out active: amount 0.5 gives an exponent scale of 2 x 0.5
    // = 1.0, max_db 6 gives 10^0.3, thresh_db 4 gives 10^0.2, and attack 0.5 ms, release 20 ms and
    // punch 15 ms give the one-pole coefficients below.
    EXPECT_EQ(s.active, 1);
    EXPECT_DOUBLE_EQ(s.exponentScale, 1.0);
    EXPECT_DOUBLE_EQ(s.maxGain, std::pow(10.0, 0.3));
    EXPECT_DOUBLE_EQ(s.thresholdRatio, std::pow(10.0, 0.2));
    EXPECT_DOUBLE_EQ(s.attack, 1.0 - std::exp(-1.0 / (0.0005 * kRate)));
    EXPECT_DOUBLE_EQ(s.release, 1.0 - std::exp(-1000.0 / (kRate * 20.0)));
    EXPECT_DOUBLE_EQ(s.punch, 1.0 - std::exp(-1.0 / (0.015 * kRate)));
    EXPECT_DOUBLE_EQ(s.slowRelease, 1.0 - std::exp(-1.0 / (20.0 * 0.003 * kRate)));
    EXPECT_DOUBLE_EQ(s.crestCoefficient, 1.0 - std::exp(-0.5 / kRate));   // about 2 s
    const double kLow = std::tan(M_PI * 200.0 / kRate);
    EXPECT_DOUBLE_EQ(s.lowB0, kLow / (1.0 + kLow));
    EXPECT_DOUBLE_EQ(s.lowA1, 2.0 * kLow / (1.0 + kLow) - 1.0);

    // Rates below 8000 Hz count as 8000 Hz; the high split is held below 0.45 of it.
    const NatdynState slow = configured(defaults(), 4000.0);
    // A 4000 Hz rate must give exactly the 8000 Hz coefficients.
    const NatdynState at8k = configured(defaults(), 8000.0);
    EXPECT_EQ(slow.attack, at8k.attack);
    EXPECT_EQ(slow.crestCoefficient, at8k.crestCoefficient);
    EXPECT_EQ(slow.highB0, at8k.highB0);
    NatdynSettings wide = defaults();
    wide.hi_split = 6000.0;
    const double kHigh = std::tan(M_PI * 3600.0 / 8000.0);
    EXPECT_DOUBLE_EQ(configured(wide, 8000.0).highB0, kHigh / (1.0 + kHigh));

    // "active" is decided on the values as given; everything else on the clamped ones.
    struct Case {
        double amount, maxDb;
        bool active;
        double scale, maxGain;
    };
    // The 1e-6 limit: 2e-6 is active with scale 4e-6, 5e-7 is off though its scale is 1e-6, max
    // 1e-7 is off, 3.0 / 20 clamp to scale 2 and 12 dB, and -1 is off with scale 0.
    const Case cases[] = {{2e-6, 6.0, true, 4e-6, std::pow(10.0, 0.3)},
                          {5e-7, 6.0, false, 1e-6, std::pow(10.0, 0.3)},
                          {0.5, 1e-7, false, 1.0, std::pow(10.0, 0.05e-7)},
                          {3.0, 20.0, true, 2.0, std::pow(10.0, 0.6)},
                          {-1.0, 6.0, false, 0.0, std::pow(10.0, 0.3)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.amount << " / " << c.maxDb);
        NatdynSettings p = defaults();
        p.amount = c.amount;
        p.max_db = c.maxDb;
        const NatdynState t = configured(p);
        EXPECT_EQ(t.active != 0, c.active);
        EXPECT_DOUBLE_EQ(t.exponentScale, c.scale);
        EXPECT_DOUBLE_EQ(t.maxGain, c.maxGain);
    }
}

TEST(Natdyn, BandsSumBackToTheInput) {
    NatdynState s = configured(defaults());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int i = 0; i < 20000; ++i) {
        const float x = dist(rng);
        // i % 2 alternates between two channels, so each channel's split memory is exercised.
        const NatdynBands b = s.split(x, i % 2);
        ASSERT_NEAR(double(b.low) + b.mid + b.high, x, 1e-6) << i;
    }
}

TEST(Natdyn, SteadySinesPassBitForBitAfterTheFirst100Ms) {
    platform::ScopedFlushToZero ftz;
    for (const double f : {100.0, 1000.0, 5000.0}) {
        SCOPED_TRACE(f);
        NatdynState s = configured(defaults());
        const auto input = sine(f, 0.5, kRate, 48000, 2);
        auto output = input;
        // Boost readouts count only from frame 4800, the first 100 ms being allowed to settle.
        const auto boost = process(s, output, 2, 4800);
        // Samples are compared from frame 4864, the first block start at or after frame 4800 (19 x
        // 256).
        EXPECT_TRUE(std::equal(output.begin() + 2 * 4864, output.end(), input.begin() + 2 * 4864));
        for (const double db : boost) EXPECT_EQ(db, 0.0);
    }
}

TEST(Natdyn, DrumHitsAreBoostedUpToMaxTimesWeight) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        double loWeight, midWeight, hiWeight;
    };
    for (const Case c : {Case{1.0, 1.0, 1.0}, Case{1.0, 0.5, 2.0}, Case{0.0, 1.0, 0.25}}) {
        SCOPED_TRACE(testing::Message() << c.loWeight << " / " << c.midWeight << " / " << c.hiWeight);
        NatdynSettings p = defaults();
        p.guard = 0.0;
        p.lo_weight = c.loWeight;
        p.mid_weight = c.midWeight;
        p.hi_weight = c.hiWeight;
        NatdynState s = configured(p);
        // Hits every 12000 frames (0.25 s) with a 40 ms decay; guard 0 so the crest factor does
        // not matter.
        auto signal = drumHits(3.0, 12000, 0.8, 40.0);
        const auto boost = process(s, signal, 2);
        const double weights[] = {c.loWeight, c.midWeight, c.hiWeight};
        // A 0.005 dB tolerance is half the 0.01 dB readout step, so the rounded peak must hit the
        // cap exactly: weight 2 gives 12 dB, 0.25 gives 1.5 dB, 0 gives none.
        for (int b = 0; b < 3; ++b) EXPECT_NEAR(boost[b], 6.0 * weights[b], 0.005) << "band " << b;
    }
}

TEST(Natdyn, GuardShrinksTheBoostOfSpikyMaterial) {
    platform::ScopedFlushToZero ftz;
    // Short hits a second apart: a crest factor far above 16 dB in every band once 2 s are averaged.
    struct Case {
        double guard;
        double expectedDb;
    };
    // Guard 0.7 leaves 0.3 of 6 dB, 1.8 dB; guard 1 removes the boost; guard 0 keeps the full 6
    // dB.
    for (const Case c : {Case{0.7, 1.8}, Case{1.0, 0.0}, Case{0.0, 6.0}}) {
        SCOPED_TRACE(c.guard);
        NatdynSettings p = defaults();
        p.guard = c.guard;
        NatdynState s = configured(p);
        auto signal = drumHits(8.0, 48000, 0.8, 15.0);
        // Readouts start after 4 s, once the two-second crest measure has settled.
        const auto boost = process(s, signal, 2, 4 * 48000);
        for (int b = 0; b < 3; ++b) EXPECT_NEAR(boost[b], c.expectedDb, 0.005) << "band " << b;
    }
}

TEST(Natdyn, NothingIsBoostedBelowTheFloorOrWithoutStrength) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* name;
        double amplitude, amount, maxDb, weight;
    };
    const Case cases[] = {
        {"fast envelope below 0.003", 0.0012, 0.5, 6.0, 1.0},
        {"amount 0", 0.8, 0.0, 6.0, 1.0},
        {"max_db 0", 0.8, 0.5, 0.0, 1.0},
        {"every weight 0", 0.8, 0.5, 6.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatdynSettings p = defaults();
        p.guard = 0.0;
        p.amount = c.amount;
        p.max_db = c.maxDb;
        p.lo_weight = p.mid_weight = p.hi_weight = c.weight;
        NatdynState s = configured(p);
        // Hits every 6000 frames for one second.
        const auto input = drumHits(1.0, 6000, c.amplitude, 40.0);
        auto output = input;
        const auto boost = process(s, output, 2);
        // Exact equality: no sample may change at all.
        EXPECT_EQ(output, input);
        for (const double db : boost) EXPECT_EQ(db, 0.0);
    }
}

TEST(Natdyn, OneGainServesEveryChannel) {
    platform::ScopedFlushToZero ftz;
    // Hits on the left only, a steady tone on the right: the right channel's bands take the left's boost.
    auto stereo = drumHits(1.0, 12000, 0.8, 40.0, 2, 1);
    const auto tone = sine(1000.0, 0.1, kRate, stereo.size() / 2, 1);
    for (std::size_t f = 0; f < tone.size(); ++f) stereo[2 * f + 1] = tone[f];
    const auto input = stereo;
    NatdynState s = configured(defaults());
    process(s, stereo, 2);

    NatdynState alone = configured(defaults());
    auto mono = tone;
    // The same tone through a separate stage, to show that the tone alone never triggers a boost.
    process(alone, mono, 1, 0);
    std::size_t changed = 0;
    for (std::size_t f = 4800; f < tone.size(); ++f) {
        ASSERT_EQ(mono[f], tone[f]) << f;   // the tone by itself is never boosted
        changed += stereo[2 * f + 1] != input[2 * f + 1] ? 1 : 0;
    }
    // Many right-channel frames changed, so the left channel's hits drove the boost on the right.
    EXPECT_GT(changed, 1000u);
}

TEST(Natdyn, NonFiniteSampleLeavesNoTraceAfterItsBlock) {
    platform::ScopedFlushToZero ftz;
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        NatdynSettings p = defaults();
        p.guard = 0.0;
        NatdynState s = configured(p);
        NatdynState fresh = configured(p);
        auto first = drumHits(kFrames / kRate, 12000, 0.8, 40.0);
        // Sample 200 is frame 100, left channel.
        first[2 * 100] = bad;
        s.process(first.data(), kFrames, 2);
        // After the bad block, the readout and every detector must be finite again.
        for (const double peak : s.bandGainPeak) EXPECT_TRUE(std::isfinite(peak));
        for (int b = 0; b < 3; ++b) {
            EXPECT_TRUE(std::isfinite(s.fast[b]) && std::isfinite(s.slow[b]));
            EXPECT_TRUE(std::isfinite(s.peakHold[b]) && std::isfinite(s.meanSquare[b]));
        }

        // From the next block on it is a stage starting from rest, and it boosts hits again.
        const auto next = drumHits(0.5, 6000, 0.8, 40.0, 2, 99, 5);
        auto ours = next;
        auto reference = next;
        const auto boost = process(s, ours, 2);
        process(fresh, reference, 2);
        // From the next block on, output must equal a fresh stage's bit for bit.
        EXPECT_EQ(ours, reference);
        // Guard 0, so the mid band reaches the full 6 dB cap again.
        EXPECT_NEAR(boost[1], 6.0, 0.005);
    }
}

TEST(Natdyn, SettersConfigureAtOnceAndTheSwitchResets) {
    platform::ScopedFlushToZero ftz;
    NoMonitorThread noMonitor;
    // Stopped: configured at once, memories kept.
    EngineConfig config;
    VantorelEngine stopped(config);
    NatdynState& idle = stopped.state->natdyn.object;
    // A planted detector value, to see whether the setters touch the memories.
    idle.fast[1] = 0.5;
    stopped.setNatdynParam("max_db", 3.0);
    // 40 dB is clamped to 12 dB, hence 10^0.6.
    stopped.setNatdynParam("thresh_db", 40.0);
    stopped.setNatdynParam("amount", -1.0);
    EXPECT_DOUBLE_EQ(idle.maxGain, std::pow(10.0, 0.15));
    EXPECT_DOUBLE_EQ(idle.thresholdRatio, std::pow(10.0, 0.6));
    EXPECT_EQ(idle.active, 0);   // amount stored as 0
    EXPECT_EQ(idle.fast[1], 0.5);
    // Keys are matched exactly, so the mixed-case name changes nothing.
    stopped.setNatdynParam("Amount", 1.0);   // not a key
    EXPECT_EQ(idle.active, 0);

    // Running: switched off, it fades out over the next block and comes back reset (over silence, nothing
    // left of the drums).
    config.natdyn.enabled = true;
    config.natdyn.guard = 0.0;
    VantorelEngine engine(config);
    // prepareOffline configures and resets the stage before processing.
    engine.prepareOffline(kFrames);
    NatdynState& s = engine.state->natdyn.object;
    const auto hits = drumHits(0.2, 6000, 0.8, 40.0);
    std::vector<float> out(2 * kFrames);
    // 0.2 s is 9600 frames, 37 full blocks; the remainder is dropped.
    for (std::size_t at = 0; at + 2 * kFrames <= hits.size(); at += 2 * kFrames)
        processChain(engine, out.data(), hits.data() + at, kFrames, false);
    EXPECT_GT(s.fast[1], 0.0);
    EXPECT_GT(s.bandGainPeak[1], 1.0);
    engine.setNatdynParam("lo_split", 300.0);
    EXPECT_GT(s.fast[1], 0.0);   // a setter keeps the memories
    engine.setStageEnabled("natdyn", false);
    // One block with the stage switched off; the memories stay as they were.
    processChain(engine, out.data(), hits.data(), kFrames, false);
    EXPECT_GT(s.fast[1], 0.0);   // kept while off
    engine.setStageEnabled("natdyn", true);
    const std::vector<float> silence(2 * kFrames, 0.0f);
    // Re-enabled over silence: everything must be back at rest, which shows the switch reset the
    // stage.
    processChain(engine, out.data(), silence.data(), kFrames, false);
    for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(s.fast[b], 0.0);
        EXPECT_EQ(s.slow[b], 0.0);
        EXPECT_EQ(s.bandGainPeak[b], 1.0);
    }
    EXPECT_EQ(s.lowZ[0], 0.0);
}

TEST(Natdyn, StartConfiguresResetsMirrorsAndLogsOnlyWhenEnabled) {
    for (const bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        NoMonitorThread noMonitor;
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.natdyn.enabled = enabled;
        // amount 0.45 gives exponent scale 0.9, and max_db 4 gives 10^0.2.
        config.natdyn.amount = 0.45;
        config.natdyn.max_db = 4.0;
        config.glue.enabled = true;
        config.softclip.enabled = true;
        VantorelEngine engine(config);
        // Planted values that prepareOffline must clear, whether the stage is enabled or not.
        engine.state->natdyn.object.fast[0] = 0.3;
        engine.state->natdyn.object.bandGainPeak[2] = 3.0;
        engine.prepareOffline(kFrames);
        const NatdynRegion& r = engine.state->natdyn;
        EXPECT_EQ(r.enabledMirror, enabled ? 1 : 0);
        EXPECT_EQ(r.object.fast[0], 0.0);
        EXPECT_EQ(r.object.bandGainPeak[2], 1.0);
        EXPECT_DOUBLE_EQ(r.object.maxGain, std::pow(10.0, 0.2));
        EXPECT_DOUBLE_EQ(r.object.exponentScale, 0.9);

        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        const auto find = [&](const std::string& prefix) {
            // rfind(prefix, 0) == 0 tests whether the line starts with prefix.
            return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
        };
        const auto natdyn = find("VantorelEngine: Natural Vantorel");
        if (!enabled) {
            EXPECT_EQ(natdyn, lines.end());
            continue;
        }
        ASSERT_NE(natdyn, lines.end());
        EXPECT_EQ(*natdyn, "VantorelEngine: Natural Vantorel active, amount 0.45, max 4.0 dB");
        // Log order follows the chain: glue before this stage, soft clip after it.
        EXPECT_LT(find("VantorelEngine: Glue Compressor"), natdyn);
        EXPECT_GT(find("VantorelEngine: Final Soft Clipper"), natdyn);
    }
}

TEST(Natdyn, WideAndPortableFormsGiveTheSameSamples) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        unsigned channels;
        double guard, hiWeight;
        uint32_t frames = kFrames;   // the block length: the wide form works in slices of 64 frames
    };
    // Channel counts of 1, 2, 3, 5 and 10, and blocks of 100 and 37 frames that are not multiples
    // of 64.
    for (const Case c : {Case{2, 0.0, 1.0}, Case{2, 0.7, 2.0}, Case{1, 0.3, 0.5}, Case{5, 0.0, 1.0}, Case{10, 0.5, 1.0},
                         Case{2, 0.3, 1.0, 100}, Case{3, 0.0, 1.0, 37}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, guard " << c.guard << ", blocks of " << c.frames);
        NatdynSettings p = defaults();
        p.guard = c.guard;
        p.hi_weight = c.hiWeight;
        NatdynState wide = configured(p);
        NatdynState portable = configured(p);
        const auto input = drumHits(3.0, 7000, 0.8, 30.0, c.channels, 99, 9);
        auto a = input;
        auto b = input;
        const std::size_t block = std::size_t(c.frames) * c.channels;
        bool boosted = false;
        for (std::size_t at = 0; at + block <= input.size(); at += block) {
            wide.process(a.data() + at, c.frames, c.channels);
            portable.processPortable(b.data() + at, c.frames, c.channels);
            for (int band = 0; band < 3; ++band) {
                // Per-block readouts must be identical, not just close.
                ASSERT_EQ(wide.bandGainPeak[band], portable.bandGainPeak[band]) << at;
                boosted = boosted || wide.bandGainPeak[band] > 1.0;
                // Both readouts are cleared after each comparison, so each block is compared on
                // its own.
                wide.bandGainPeak[band] = portable.bandGainPeak[band] = 1.0;
            }
        }
        // At least one boost, so the equality covers the boosting code and not just a
        // pass-through.
        EXPECT_TRUE(boosted);
        EXPECT_EQ(a, b);
        for (int band = 0; band < 3; ++band) {
            EXPECT_EQ(wide.fast[band], portable.fast[band]);
            EXPECT_EQ(wide.meanSquare[band], portable.meanSquare[band]);
        }
    }
}

// The stage against the plain reference above, sample by sample, on hits over a steady tone and noise
// (attacks, releases, crest factors that move the guard): only the fast power may set them apart.
TEST(Natdyn, EverySampleMatchesAPlainScalarRestorerWrittenFromItsRules) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* name;
        uint32_t channels;
        std::function<void(NatdynSettings&)> set;
    };
    // Cover defaults, strong settings with uneven weights, full guard with slow detectors and
    // moved splits in mono, and three channels with the mid band off.
    const Case cases[] = {
        {"defaults, stereo", 2, [](NatdynSettings&) {}},
        {"strong, weighted, no guard, stereo", 2,
         [](NatdynSettings& p) {
             p.amount = 1.0;
             p.max_db = 12.0;
             p.thresh_db = 2.0;
             p.guard = 0.0;
             p.lo_weight = 2.0;
             p.mid_weight = 0.5;
             p.hi_weight = 1.5;
         }},
        {"full guard, slow detectors, mono", 1,
         [](NatdynSettings& p) {
             p.guard = 1.0;
             p.attack_ms = 3.0;
             p.punch_ms = 40.0;
             p.release_ms = 80.0;
             p.lo_split = 100.0;
             p.hi_split = 5000.0;
         }},
        {"three channels, one band off", 3, [](NatdynSettings& p) { p.mid_weight = 0.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatdynSettings settings = defaults();
        c.set(settings);
        // Hits on every channel but the last, over a quiet tone and noise on all of them.
        auto input = drumHits(2.0, 9000, 0.7, 50.0, c.channels, c.channels > 1 ? c.channels - 1 : 99, 7);
        const auto tone = sine(330.0, 0.05, kRate, input.size() / c.channels, c.channels);
        const auto noise = pinkNoise(0.02, input.size() / c.channels, c.channels, 8);
        for (std::size_t i = 0; i < input.size(); ++i) input[i] += tone[i] + noise[i];

        NatdynState s = configured(settings);
        ReferenceNatdyn reference(settings, kRate);
        auto out = input;
        auto expected = input;
        double largestBoost = 1.0;
        const std::size_t block = std::size_t(kFrames) * c.channels;
        for (std::size_t at = 0; at + block <= input.size(); at += block) {
            s.process(out.data() + at, kFrames, c.channels);
            const auto boosts = reference.process(expected.data() + at, kFrames, c.channels);
            for (int b = 0; b < 3; ++b) {
                // The readout must be within 0.1 % of the reference's largest gain.
                EXPECT_NEAR(s.bandGainPeak[b], boosts[b], 1e-3 * boosts[b]) << "block at " << at << ", band " << b;
                largestBoost = std::max(largestBoost, boosts[b]);
                s.bandGainPeak[b] = 1.0;
            }
            // The fast power's error scales with the bands and the boost, which may each be larger than the
            // sample: the tolerance is taken from the block's largest sample in or out (-60 dB below it).
            float peak = 0.0f;
            for (std::size_t i = at; i < at + block; ++i)
                peak = std::max({peak, std::fabs(input[i]), std::fabs(expected[i])});
            for (std::size_t i = at; i < at + block; ++i)
                ASSERT_NEAR(out[i], expected[i], 1e-6f + 1e-3f * peak) << "sample " << i;
        }
        // A gain of 1.2 is about 1.6 dB.
        EXPECT_GT(largestBoost, 1.2);   // the hits are boosted for real
    }
}

} // namespace natdyn_test
} // namespace
