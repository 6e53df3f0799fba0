// The display spectra and the bandwidth-edge estimate of the spectrum analyser, fed and ticked the way
// the audio thread and the analyser thread do it, with time simulated by the ticks' dt.
#include "engines/dsp/SpectrumAnalyser.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {
namespace spectrum_analyser_test {
using vantorel::SpectrumAnalyser;
using Bands = SpectrumAnalyser::Bands;
using namespace vantorel::test;

namespace {

constexpr int kIn = SpectrumAnalyser::kInputSide;
constexpr int kOut = SpectrumAnalyser::kOutputSide;
constexpr double kRate = 48000.0;
constexpr std::uint32_t kAnalysisFrames = 8192;

// Geometric centre of a display band (bands run from 20 Hz to 20 kHz in 60 logarithmic steps).
double bandCentreHz(int band) { return 20.0 * std::pow(1000.0, (band + 0.5) / 60.0); }

Bands inputBands(const SpectrumAnalyser& analyser) {
    Bands input{};
    Bands output{};
    analyser.copyBands(input, output);
    return input;
}

Bands outputBands(const SpectrumAnalyser& analyser) {
    Bands input{};
    Bands output{};
    analyser.copyBands(input, output);
    return output;
}

bool allSilent(const Bands& bands) {
    return std::all_of(bands.begin(), bands.end(), [](float v) { return v == -120.0f; });
}

void pushSine(SpectrumAnalyser& analyser, int side, int band, double rate = kRate,
              std::uint32_t frames = kAnalysisFrames) {
    const auto tone = sine(bandCentreHz(band), 1.0, rate, frames, 1);
    analyser.push(side, tone.data(), frames, 1);
}

// Pink noise with nothing at all above cutoffHz, the way a low-bitrate encoder leaves it. The brick
// wall is cut over one long FFT, so the fixture is periodic over its length and loops without a seam.
const std::vector<float>& bandLimitedPink(double rate, double cutoffHz) {
    static std::map<std::pair<double, double>, std::vector<float>> made;
    auto [entry, added] = made.try_emplace({rate, cutoffHz});
    if (!added) {
        return entry->second;
    }
    const std::size_t n = std::size_t{1} << 18;
    const auto noise = pinkNoise(1.0, n, 1, 11);
    std::vector<std::complex<double>> bins(noise.begin(), noise.end());
    fft(bins);
    const double cutoffBin = cutoffHz / rate * static_cast<double>(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (static_cast<double>(std::min(k, n - k)) > cutoffBin) {
            bins[k] = 0.0;
        }
    }
    for (auto& bin : bins) {
        bin = std::conj(bin);  // the forward transform of the conjugate gives the inverse
    }
    fft(bins);
    double largest = 0.0;
    for (const auto& bin : bins) {
        largest = std::max(largest, std::fabs(bin.real()));
    }
    std::vector<float>& out = entry->second;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(0.5 * bins[i].real() / largest);
    }
    return out;
}

const std::vector<float>& fullBandPink() {
    static const std::vector<float> noise = pinkNoise(0.5, std::size_t{1} << 18, 1, 5);
    return noise;
}

// Plays a mono source in a loop into the input side, in the audio callback's 256-frame blocks, and
// ticks the analyser as its thread does. A null source plays nothing (a stopped engine).
class Player {
public:
    explicit Player(SpectrumAnalyser& analyser, double rate = kRate) : analyser_(analyser), rate_(rate) {}

    void play(const std::vector<float>* source, double gain = 1.0) {
        source_ = source;
        gain_ = static_cast<float>(gain);
    }
    void setRate(double rate) { rate_ = rate; }

    void tick(double dt) {
        if (source_ != nullptr) {
            const auto frames = static_cast<std::size_t>(std::lround(dt * rate_));
            float block[256];
            for (std::size_t done = 0; done < frames;) {
                const std::size_t count = std::min<std::size_t>(256, frames - done);
                for (std::size_t i = 0; i < count; ++i) {
                    block[i] = gain_ * (*source_)[position_++ % source_->size()];
                }
                analyser_.push(kIn, block, static_cast<std::uint32_t>(count), 1);
                done += count;
            }
        }
        analyser_.update(rate_, false, dt);
    }

    // The edge the last tick worked with (recomputing it changes nothing).
    double edge() { return analyser_.estimateEdge(rate_); }

private:
    SpectrumAnalyser& analyser_;
    double rate_;
    const std::vector<float>* source_ = nullptr;
    float gain_ = 1.0f;
    std::size_t position_ = 0;
};

bool inEdgeRange(double edge) { return edge >= 9500.0 && edge <= 16900.0; }

class SpectrumAnalyserTest : public ::testing::Test {
protected:
    vantorel::platform::ScopedFlushToZero flushToZero_;
    // About 450 kB: on the heap, as inside the engine's state block.
    std::unique_ptr<SpectrumAnalyser> owned_ = std::make_unique<SpectrumAnalyser>();
    SpectrumAnalyser& analyser_ = *owned_;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Band levels

class SineAtBandCentre : public ::testing::TestWithParam<std::tuple<double, int>> {};

TEST_P(SineAtBandCentre, FullScaleReadsZeroDb) {
    const auto [rate, band] = GetParam();
    SpectrumAnalyser analyser;
    pushSine(analyser, kIn, band, rate);
    ASSERT_TRUE(analyser.update(rate, false, 0.05));
    const Bands in = inputBands(analyser);
    EXPECT_NEAR(in[band], 0.0, 0.1) << "band " << band << " at " << bandCentreHz(band) << " Hz, rate " << rate;
    // Hann leakage two bands away is far below the tone.
    if (band >= 2) {
        EXPECT_LT(in[band - 2], -40.0f);
    }
    if (band <= 57) {
        EXPECT_LT(in[band + 2], -40.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(From420HzUp, SineAtBandCentre,
                         ::testing::Combine(::testing::Values(44100.0, 48000.0, 96000.0),
                                            ::testing::Values(26, 29, 33, 38, 44, 50, 55, 59)),
                         [](const auto& info) {
                             return "rate" + std::to_string(static_cast<int>(std::get<0>(info.param))) + "_band" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Below a few hundred hertz a band is only a few FFT bins wide (5.9 Hz per bin at 48 kHz) while the
// Hann window spreads a tone over four bins, so part of a low tone's power is counted in the
// neighbouring bands: the band itself reads low, but the power is not lost.
TEST_F(SpectrumAnalyserTest, LowBandsReadLessBecauseTheirToneSpreadsIntoNeighbours) {
    for (int band = 3; band <= 10; ++band) {
        pushSine(analyser_, kIn, band);  // replaces the whole analysis window
        ASSERT_TRUE(analyser_.update(kRate, false, 0.05));
        const Bands in = inputBands(analyser_);
        EXPECT_LT(in[band], -1.0f) << "band " << band;
        double total = 0.0;
        for (float db : in) {
            total += std::pow(10.0, db / 10.0);
        }
        EXPECT_NEAR(10.0 * std::log10(total), 0.0, 0.2) << "band " << band;
    }
}

// ---------------------------------------------------------------------------------------------------
// Display halves

TEST_F(SpectrumAnalyserTest, ShowsSilenceBeforeAudioAndWheneverTheWriteCountStops) {
    EXPECT_TRUE(allSilent(inputBands(analyser_)));
    EXPECT_TRUE(allSilent(outputBands(analyser_)));

    pushSine(analyser_, kIn, 40);
    pushSine(analyser_, kOut, 45);
    EXPECT_TRUE(analyser_.update(kRate, true, 0.05));
    EXPECT_NEAR(inputBands(analyser_)[40], 0.0, 0.1);
    EXPECT_NEAR(outputBands(analyser_)[45], 0.0, 0.1);

    // Engine stopped: nothing is pushed, so both sides of both halves turn to -120 in turn.
    for (int tick = 0; tick < 2; ++tick) {
        EXPECT_FALSE(analyser_.update(kRate, true, 0.05));
        EXPECT_TRUE(allSilent(inputBands(analyser_))) << "tick " << tick;
        EXPECT_TRUE(allSilent(outputBands(analyser_))) << "tick " << tick;
    }

    // A single new frame is enough to count as new audio: the last 8192 samples are analysed again.
    const float one = 0.0f;
    analyser_.push(kIn, &one, 1, 1);
    EXPECT_TRUE(analyser_.update(kRate, true, 0.05));
    EXPECT_NEAR(inputBands(analyser_)[40], 0.0, 0.1);
    EXPECT_TRUE(allSilent(outputBands(analyser_)));
}

TEST_F(SpectrumAnalyserTest, OutputSideIsCarriedOverWhileNotComputed) {
    pushSine(analyser_, kIn, 30);
    pushSine(analyser_, kOut, 50);
    ASSERT_TRUE(analyser_.update(kRate, true, 0.2));
    ASSERT_NEAR(outputBands(analyser_)[50], 0.0, 0.1);

    // Without a watcher the output is not analysed: the last output spectrum stays on display through
    // both halves, even though new output audio arrives, while the input follows.
    pushSine(analyser_, kIn, 35);
    pushSine(analyser_, kOut, 55);
    for (int tick = 0; tick < 3; ++tick) {
        analyser_.update(kRate, false, 0.2);
        const Bands out = outputBands(analyser_);
        EXPECT_NEAR(out[50], 0.0, 0.1) << "tick " << tick;
        EXPECT_LT(out[55], -60.0f) << "tick " << tick;
    }
    // Input: the new tone on the first tick, then silence.
    EXPECT_TRUE(allSilent(inputBands(analyser_)));

    // With a watcher again, the output pushed meanwhile is analysed at once.
    EXPECT_TRUE(analyser_.update(kRate, true, 0.2));
    EXPECT_NEAR(outputBands(analyser_)[55], 0.0, 0.1);
    EXPECT_LT(outputBands(analyser_)[50], -60.0f);
    EXPECT_TRUE(allSilent(inputBands(analyser_)));
}

// ---------------------------------------------------------------------------------------------------
// Feeding

struct FeedCase {
    const char* name;
    std::uint32_t channels;
    float band30Db;  // channel 0 carries a full-scale tone in band 30
    float band40Db;  // channel 1 one in band 40; channels 2 and up one in band 50, never heard
};

std::ostream& operator<<(std::ostream& out, const FeedCase& c) { return out << c.name; }

class Feeding : public ::testing::TestWithParam<FeedCase> {};

TEST_P(Feeding, TakesTheOnlyChannelOrTheMeanOfTheFirstTwo) {
    const FeedCase& c = GetParam();
    const std::uint32_t frames = kAnalysisFrames;
    const auto tone30 = sine(bandCentreHz(30), 1.0, kRate, frames, 1);
    const auto tone40 = sine(bandCentreHz(40), 1.0, kRate, frames, 1);
    const auto tone50 = sine(bandCentreHz(50), 1.0, kRate, frames, 1);
    std::vector<float> block(static_cast<std::size_t>(frames) * c.channels);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
            block[i * c.channels + ch] = ch == 0 ? tone30[i] : ch == 1 ? tone40[i] : tone50[i];
        }
    }
    SpectrumAnalyser analyser;
    analyser.push(kIn, block.data(), frames, c.channels);
    ASSERT_TRUE(analyser.update(kRate, false, 0.05));
    const Bands in = inputBands(analyser);
    EXPECT_NEAR(in[30], c.band30Db, 0.1);
    if (c.channels == 1) {
        EXPECT_LT(in[40], -60.0f);
    } else {
        EXPECT_NEAR(in[40], c.band40Db, 0.1);
    }
    EXPECT_LT(in[50], -60.0f);
}

INSTANTIATE_TEST_SUITE_P(Channels, Feeding,
                         ::testing::Values(FeedCase{"mono", 1, 0.0f, -120.0f},
                                           // (L + R) / 2 halves each tone: -6.02 dB
                                           FeedCase{"stereo", 2, -6.0206f, -6.0206f},
                                           FeedCase{"eight", 8, -6.0206f, -6.0206f}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// Bad input

TEST_F(SpectrumAnalyserTest, IgnoresEmptyOrMalformedBlocks) {
    pushSine(analyser_, kIn, 40);
    ASSERT_TRUE(analyser_.update(kRate, true, 0.05));

    const auto tone = sine(1000.0, 1.0, kRate, 256, 2);
    analyser_.push(kIn, nullptr, 256, 2);
    analyser_.push(kIn, tone.data(), 0, 2);
    analyser_.push(kIn, tone.data(), 256, 0);
    analyser_.push(2, tone.data(), 256, 2);
    analyser_.push(-1, tone.data(), 256, 2);
    EXPECT_FALSE(analyser_.update(kRate, true, 0.05));
    EXPECT_TRUE(allSilent(inputBands(analyser_)));
    EXPECT_TRUE(allSilent(outputBands(analyser_)));
}

TEST_F(SpectrumAnalyserTest, UnusableRateComputesNothingAndKeepsTheAudioForLater) {
    for (double rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()}) {
        pushSine(analyser_, kIn, 40);
        pushSine(analyser_, kOut, 45);
        EXPECT_FALSE(analyser_.update(rate, true, 0.05)) << rate;
        EXPECT_TRUE(allSilent(inputBands(analyser_))) << rate;
        EXPECT_TRUE(allSilent(outputBands(analyser_))) << rate;
        EXPECT_EQ(analyser_.estimateEdge(rate), 0.0) << rate;
        EXPECT_EQ(analyser_.bandwidthEdge(), 0.0) << rate;
        // The audio was not marked as seen: the next tick at a real rate analyses it.
        EXPECT_TRUE(analyser_.update(kRate, true, 0.05)) << rate;
        EXPECT_NEAR(inputBands(analyser_)[40], 0.0, 0.1) << rate;
        EXPECT_NEAR(outputBands(analyser_)[45], 0.0, 0.1) << rate;
    }
}

TEST_F(SpectrumAnalyserTest, OverlongBlockKeepsItsEndAndTheRingStaysInStep) {
    // 20000 stereo frames, the last 8192 a tone in band 50 and everything before it one in band 30.
    const std::uint32_t frames = 20000;
    const auto early = sine(bandCentreHz(30), 1.0, kRate, frames, 2);
    const auto late = sine(bandCentreHz(50), 1.0, kRate, frames, 2);
    std::vector<float> block(early);
    std::copy(late.end() - 2 * kAnalysisFrames, late.end(), block.end() - 2 * kAnalysisFrames);
    analyser_.push(kIn, block.data(), frames, 2);
    ASSERT_TRUE(analyser_.update(kRate, false, 0.05));
    EXPECT_NEAR(inputBands(analyser_)[50], 0.0, 0.1);
    EXPECT_LT(inputBands(analyser_)[30], -60.0f);

    // Ordinary blocks afterwards land right after it.
    const auto next = sine(bandCentreHz(40), 1.0, kRate, kAnalysisFrames, 2);
    for (std::uint32_t done = 0; done < kAnalysisFrames; done += 256) {
        analyser_.push(kIn, next.data() + 2 * done, 256, 2);
    }
    ASSERT_TRUE(analyser_.update(kRate, false, 0.05));
    EXPECT_NEAR(inputBands(analyser_)[40], 0.0, 0.1);
    EXPECT_LT(inputBands(analyser_)[50], -60.0f);
}

TEST_F(SpectrumAnalyserTest, PushAllocatesNothing) {
    const auto stereo = sine(1000.0, 0.5, kRate, 20000, 2);
    const auto eight = sine(1000.0, 0.5, kRate, 256, 8);
    vantorel::test::AllocationCounter counter;
    analyser_.push(kIn, stereo.data(), 256, 2);
    analyser_.push(kOut, stereo.data(), 256, 1);
    analyser_.push(kIn, eight.data(), 256, 8);
    analyser_.push(kOut, stereo.data(), 20000, 2);
    analyser_.push(kIn, nullptr, 256, 2);
    EXPECT_EQ(counter.count(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Bandwidth edge

TEST_F(SpectrumAnalyserTest, BandwidthEdgeFindsTakesFollowsAndDropsABandLimitedSource) {
    constexpr double dt = 0.05;
    Player player(analyser_);

    // The estimate needs a second of averaged programme.
    player.play(&bandLimitedPink(kRate, 11000.0));
    for (int tick = 1; tick < 20; ++tick) {
        player.tick(dt);
        EXPECT_EQ(player.edge(), 0.0) << "tick " << tick;
    }
    // Published only once the estimate has stayed in range for a second.
    int inRangeTicks = 0;
    double first = 0.0;
    for (int tick = 20; tick <= 60; ++tick) {
        player.tick(dt);
        const double edge = player.edge();
        ASSERT_NEAR(edge, 11000.0, 60.0) << "tick " << tick;
        inRangeTicks += 1;
        if (inRangeTicks < 20) {
            EXPECT_EQ(analyser_.bandwidthEdge(), 0.0) << "tick " << tick;
        } else if (inRangeTicks == 20) {
            first = edge;
            EXPECT_EQ(analyser_.bandwidthEdge(), edge) << "tick " << tick;
        }
    }
    EXPECT_NEAR(analyser_.bandwidthEdge(), first, 15.0);

    // A wider source: the published edge glides towards it with a 2 s time constant.
    const double start = analyser_.bandwidthEdge();
    player.play(&bandLimitedPink(kRate, 14000.0));
    double previous = start;
    double target = 0.0;
    for (int tick = 1; tick <= 40; ++tick) {
        player.tick(dt);
        const double now = analyser_.bandwidthEdge();
        EXPECT_GE(now, previous - 1.0) << "tick " << tick;
        EXPECT_LT(now - previous, 100.0) << "tick " << tick;  // no jump
        previous = now;
        if (tick > 2) {
            target = player.edge();
            ASSERT_NEAR(target, 14000.0, 60.0) << "tick " << tick;
        }
    }
    // Two seconds after the change it has covered 1 - 1/e of the way.
    const double expected = target + (start - target) * std::exp(-1.0);
    EXPECT_NEAR(analyser_.bandwidthEdge(), expected, 80.0);

    // Full-bandwidth programme: the edge is held for 3 s of no estimate and then dropped.
    const double held = analyser_.bandwidthEdge();
    player.play(&fullBandPink());
    int outOfRangeTicks = 0;
    for (int tick = 1; tick <= 80; ++tick) {
        player.tick(dt);
        if (inEdgeRange(player.edge())) {
            outOfRangeTicks = 0;
        } else {
            outOfRangeTicks += 1;
        }
        if (outOfRangeTicks < 60) {
            EXPECT_GT(analyser_.bandwidthEdge(), 0.0) << "tick " << tick;
        } else {
            EXPECT_EQ(analyser_.bandwidthEdge(), 0.0) << "tick " << tick;
        }
    }
    EXPECT_GE(outOfRangeTicks, 75) << "the full-band source still showed an edge";
    EXPECT_GT(held, 0.0);
}

struct NoEdgeCase {
    const char* name;
    double cutoffHz;  // 0: full bandwidth
};

std::ostream& operator<<(std::ostream& out, const NoEdgeCase& c) { return out << c.name; }

class NoBandwidthEdge : public ::testing::TestWithParam<NoEdgeCase> {};

TEST_P(NoBandwidthEdge, IsEverPublished) {
    const NoEdgeCase& c = GetParam();
    vantorel::platform::ScopedFlushToZero flushToZero;
    auto analyser = std::make_unique<SpectrumAnalyser>();
    Player player(*analyser);
    player.play(c.cutoffHz > 0.0 ? &bandLimitedPink(kRate, c.cutoffHz) : &fullBandPink());
    for (int tick = 0; tick < 50; ++tick) {
        player.tick(0.2);
        EXPECT_FALSE(inEdgeRange(player.edge())) << "tick " << tick << ": " << player.edge();
        EXPECT_EQ(analyser->bandwidthEdge(), 0.0) << "tick " << tick;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, NoBandwidthEdge,
                         ::testing::Values(NoEdgeCase{"fullBandPink", 0.0},
                                           // an edge above what restoration would fill in
                                           NoEdgeCase{"cutAt18k", 18000.0},
                                           // a step below 9500 Hz is not looked for
                                           NoEdgeCase{"cutAt8k", 8000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DecayCase {
    const char* name;
    bool stopped;  // else the programme goes on, but too quiet to be averaged
};

std::ostream& operator<<(std::ostream& out, const DecayCase& c) { return out << c.name; }

class ConfidenceDecay : public ::testing::TestWithParam<DecayCase> {};

TEST_P(ConfidenceDecay, WithdrawsTheEstimateWhenNothingIsAveraged) {
    vantorel::platform::ScopedFlushToZero flushToZero;
    auto analyser = std::make_unique<SpectrumAnalyser>();
    Player player(*analyser);
    const auto& source = bandLimitedPink(kRate, 11000.0);
    player.play(&source);
    for (int tick = 0; tick < 40; ++tick) {  // 8 s: confidence saturates at 6 s
        player.tick(0.2);
    }
    ASSERT_NEAR(player.edge(), 11000.0, 60.0);
    ASSERT_GT(analyser->bandwidthEdge(), 0.0);

    // About 100 dB down every band is under the -70 dB gate.
    player.play(GetParam().stopped ? nullptr : &source, 1e-5);
    for (int tick = 1; tick <= 24; ++tick) {  // confidence 6 s - 4.8 s = 1.2 s
        player.tick(0.2);
        EXPECT_NEAR(player.edge(), 11000.0, 60.0) << "tick " << tick;
    }
    player.tick(0.2);
    player.tick(0.2);  // 0.8 s
    EXPECT_EQ(player.edge(), 0.0);
    EXPECT_GT(analyser->bandwidthEdge(), 0.0);
    for (int tick = 0; tick < 15; ++tick) {  // 3 s without an estimate
        player.tick(0.2);
    }
    EXPECT_EQ(analyser->bandwidthEdge(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Input, ConfidenceDecay,
                         ::testing::Values(DecayCase{"stopped", true}, DecayCase{"quiet", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpectrumAnalyserTest, RateChangeStartsTheAverageAgainAndRebuildsTheBandMap) {
    Player player(analyser_);
    player.play(&bandLimitedPink(kRate, 14000.0));
    for (int tick = 0; tick < 15; ++tick) {
        player.tick(0.2);
    }
    ASSERT_NEAR(player.edge(), 14000.0, 60.0);

    // At 44.1 kHz an average left over from 48 kHz would put that step at 14000 x 44100 / 48000 Hz.
    player.setRate(44100.0);
    player.play(&bandLimitedPink(44100.0, 11000.0));
    for (int tick = 1; tick < 5; ++tick) {
        player.tick(0.2);
        EXPECT_EQ(player.edge(), 0.0) << "tick " << tick;
    }
    player.tick(0.2);  // a second of the new average
    EXPECT_NEAR(player.edge(), 11000.0, 60.0);

    pushSine(analyser_, kIn, 40, 44100.0);
    ASSERT_TRUE(analyser_.update(44100.0, false, 0.2));
    EXPECT_NEAR(inputBands(analyser_)[40], 0.0, 0.1);
}

struct BadBlockCase {
    const char* name;
    float value;
};

std::ostream& operator<<(std::ostream& out, const BadBlockCase& c) { return out << c.name; }

class BadInputBlock : public ::testing::TestWithParam<BadBlockCase> {};

// The input side is fed the raw input. One block of samples the analysis cannot hold (not numbers, or
// finite but beyond the float range once squared) among band-limited programme: the average never takes
// it in, so the edge is still found and stays published (it once became infinite and then NaN for good,
// and the edge was lost until the rate changed).
TEST_P(BadInputBlock, LeavesTheBandwidthEdgeWorking) {
    vantorel::platform::ScopedFlushToZero flushToZero;
    auto analyser = std::make_unique<SpectrumAnalyser>();
    Player player(*analyser);
    const auto& source = bandLimitedPink(kRate, 11000.0);
    player.play(&source);
    for (int tick = 0; tick < 60; ++tick) player.tick(0.05);
    ASSERT_NEAR(analyser->bandwidthEdge(), 11000.0, 60.0);

    const std::vector<float> bad(256 * 2, GetParam().value);
    analyser->push(kIn, bad.data(), 256, 2);
    // Longer than the 3 s after which a lost estimate withdraws the published edge.
    int lastTickWithoutEstimate = -1;
    for (int tick = 0; tick < 80; ++tick) {
        player.tick(0.05);
        if (!inEdgeRange(player.edge())) lastTickWithoutEstimate = tick;
    }
    // What a cold start needs: a second of average and a second in range, with the window on top.
    EXPECT_LT(lastTickWithoutEstimate, 45) << "the estimate did not come back within its own time";
    EXPECT_NEAR(player.edge(), 11000.0, 60.0);
    EXPECT_NEAR(analyser->bandwidthEdge(), 11000.0, 60.0);
    Bands input{};
    Bands output{};
    analyser->copyBands(input, output);
    for (const float value : input) EXPECT_TRUE(std::isfinite(value));
}

INSTANTIATE_TEST_SUITE_P(Values, BadInputBlock,
                         ::testing::Values(BadBlockCase{"farAboveFullScale", 1e20f},
                                           // its spectrum squares beyond the float range
                                           BadBlockCase{"beyondTheSquaredFloatRange", 1e21f},
                                           BadBlockCase{"infinity", std::numeric_limits<float>::infinity()},
                                           BadBlockCase{"notANumber", std::numeric_limits<float>::quiet_NaN()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A sample beyond the fault level (+60 dBFS) is no programme: the input side takes it as silence, as the
// chain's input does, channel by channel. One such sample would otherwise stand some 30 dB above the
// programme in every band of the spectrum it reaches and in the long-term average for seconds, and the
// bandwidth edge, which the high-frequency restoration follows, would be lost meanwhile.
TEST_F(SpectrumAnalyserTest, ASampleBeyondTheFaultLevelCountsAsSilence) {
    auto clean = std::make_unique<SpectrumAnalyser>();
    Player hitPlayer(analyser_);
    Player cleanPlayer(*clean);
    const auto& source = bandLimitedPink(kRate, 11000.0);
    hitPlayer.play(&source);
    cleanPlayer.play(&source);
    for (int tick = 0; tick < 60; ++tick) {
        hitPlayer.tick(0.05);
        cleanPlayer.tick(0.05);
    }
    ASSERT_NEAR(analyser_.bandwidthEdge(), 11000.0, 60.0);

    // A stereo block: the fault in the left channel beside programme in the right.
    std::vector<float> hit(256 * 2, 0.0f);
    for (std::size_t f = 0; f < 256; ++f) hit[f * 2 + 1] = source[f];
    std::vector<float> silenced = hit;
    hit[100 * 2] = static_cast<float>(std::pow(10.0, 61.0 / 20.0));
    analyser_.push(kIn, hit.data(), 256, 2);
    clean->push(kIn, silenced.data(), 256, 2);
    for (int tick = 0; tick < 80; ++tick) {
        hitPlayer.tick(0.05);
        cleanPlayer.tick(0.05);
        ASSERT_EQ(inputBands(analyser_), inputBands(*clean)) << "tick " << tick;
        ASSERT_EQ(analyser_.bandwidthEdge(), clean->bandwidthEdge()) << "tick " << tick;
    }
    EXPECT_NEAR(analyser_.bandwidthEdge(), 11000.0, 60.0);
}

} // namespace spectrum_analyser_test
} // namespace
