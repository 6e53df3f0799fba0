// The de-hisser: its crossover (splits at the geometric means, bands that sum back to the input), the
// expansion against the tracked floor measured on steady levels, solo, the band setter, switches and start.
#include "engines/control/ParamLock.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Dehiss.h"

#include "platform/threads/FloatMode.h"
#include "support/ChainRender.h"
#include "support/LockCounter.h"
#include "support/LogRecorder.h"
#include "support/MetersTickReader.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {
namespace dehiss_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr double kRate = 48000.0;

std::unique_ptr<VantorelEngine> dehissEngine(EngineConfig config, uint32_t channels = 2) {
    config.channels = channels;
    config.dehiss.enabled = true;
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(256);
    return engine;
}

// The one-pole low-pass coefficient b0 = k / (k + 1), k = tan(pi fc / rate).
double onePoleB0(double fc) {
    const double k = std::tan(std::numbers::pi * fc / kRate);
    return k / (k + 1.0);
}

// A plain scalar de-hisser written from the stage's own rules, one sample of one channel at a time: the
// subtractive split of seven one-pole low-passes, then per band the envelope, the floor that falls at
// once and rises with the floor-track time, and the expansion gain below floor x threshold offset, down
// to the range. The exact power and dB conversions stand in for the fast ones.
class ReferenceDehiss {
public:
    ReferenceDehiss(const DehissParams& p, double rate, int solo) : solo_(solo) {
        const auto timeCoefficient = [rate](double ms) { return ms > 0.0 ? std::exp(-1000.0 / (rate * ms)) : 0.0; };
        attack_ = timeCoefficient(p.attack_ms);
        release_ = timeCoefficient(p.release_ms);
        floorTrack_ = timeCoefficient(p.floor_track_ms);
        thresholdFactor_ = std::pow(10.0, p.threshold_offset_db / 20.0);
        rangeFactor_ = std::pow(10.0, p.range_db / 20.0);
        exponent_ = std::max(p.ratio, 1.0001) - 1.0;
        const double top = 0.45 * rate;
        for (int i = 0; i < 7; ++i) {
            const double fa = std::clamp(p.bands[i].freq, 20.0, top);
            const double fb = std::clamp(p.bands[i + 1].freq, 20.0, top);
            const double fc = std::clamp(std::clamp(std::sqrt(fa * fb), 20.0, top), 10.0, 0.49 * rate);
            const double k = std::tan(std::numbers::pi * fc / rate);
            b0_[i] = k / (k + 1.0);
            a1_[i] = (k - 1.0) / (k + 1.0);
        }
        for (int b = 0; b < 8; ++b) {
            on_[b] = p.bands[b].enabled;
            for (int c = 0; c < 8; ++c) {
                envelope_[b][c] = 0.0f;
                floor_[b][c] = 1.0f;
            }
        }
    }

    void run(std::vector<float>& samples, uint32_t channels) {
        const uint32_t processed = std::min(channels, 8u);
        for (std::size_t frame = 0; frame < samples.size() / channels; ++frame)
            for (uint32_t c = 0; c < processed; ++c) {
                float& x = samples[frame * channels + c];
                x = sample(x, c);
            }
    }

private:
    float sample(float x, uint32_t c) {
        float band[8];
        float rest = x;
        for (int i = 0; i < 7; ++i) {
            // Transposed direct form II with b0 = b1, b2 = a2 = 0.
            const double in = rest;
            const double y = b0_[i] * in + z1_[i][c];
            z1_[i][c] = b0_[i] * in - a1_[i] * y + z2_[i][c];
            z2_[i][c] = 0.0 * in - 0.0 * y;
            band[i] = static_cast<float>(y);
            rest = rest - band[i];
        }
        band[7] = rest;
        float soloOut = 0.0f;
        for (int b = 0; b < 8; ++b) {
            if (!on_[b]) continue;
            float& e = envelope_[b][c];
            float& f = floor_[b][c];
            const double a = std::fabs(band[b]);
            const double coefficient = a >= e ? attack_ : release_;
            e = static_cast<float>((1.0 - coefficient) * a + coefficient * e);
            f = e >= f ? static_cast<float>(e - floorTrack_ * e + floorTrack_ * f) : e;
            const double level = std::max(static_cast<double>(e), 1e-9);
            const double threshold = std::max(f * thresholdFactor_, 1e-9);
            double gain = 1.0;
            if (level < threshold) {
                const float q = static_cast<float>(level / threshold);
                gain = std::max(std::pow(static_cast<double>(q), exponent_), rangeFactor_);
            }
            band[b] = static_cast<float>(band[b] * gain);
            if (b == solo_) soloOut = band[b];
        }
        if (solo_ >= 0) return soloOut;
        float sum = 0.0f;
        for (const float v : band) sum += v;
        return sum;
    }

    int solo_;
    double attack_, release_, floorTrack_, thresholdFactor_, rangeFactor_, exponent_;
    double b0_[7], a1_[7];
    double z1_[7][8] = {}, z2_[7][8] = {};
    bool on_[8];
    float envelope_[8][8], floor_[8][8];
};

// Hiss with programme over it: steady quiet noise, and every half second a louder burst of 150 ms.
std::vector<float> hissWithBursts(std::size_t blocks, uint32_t channels, uint32_t seed) {
    const std::size_t frames = blocks * 256;
    auto out = pinkNoise(0.02, frames, channels, seed);
    const auto loud = pinkNoise(0.6, frames, channels, seed + 1);
    for (std::size_t f = 0; f < frames; ++f)
        if (f % 24000 < 7200)
            for (uint32_t c = 0; c < channels; ++c) out[f * channels + c] = loud[f * channels + c];
    return out;
}

} // namespace

TEST(Dehiss, SplitsLieAtTheGeometricMeansOfTheBands) {
    auto engine = dehissEngine(EngineConfig{});
    const double expected[] = {176.7767, 353.5534, 707.1068, 1414.2136, 2828.4271, 5656.8542, 11313.7085};
    for (int i = 0; i < 7; ++i) {
        const Biquad& split = engine->state->dehiss.splits[i];
        EXPECT_NEAR(split.b0, onePoleB0(expected[i]), 1e-7) << i;
        EXPECT_EQ(split.b0, split.b1);
        EXPECT_EQ(split.b2, 0.0);
        EXPECT_EQ(split.a2, 0.0);
    }
}

TEST(Dehiss, WithoutRangeTheBandsSumBackToTheInputAndBandZeroIsTheFirstSplit) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.dehiss.range_db = 0.0;
    auto engine = dehissEngine(config);
    const auto input = pinkNoise(0.9, 256 * 200, 2, 17);
    const auto out = renderChain(*engine, input, 256);
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(out[i], input[i], 4e-7f) << i;

    // Band 0 alone: the first split's one-pole low-pass, -3.01 dB at its corner.
    const double corner = std::sqrt(125.0 * 250.0);
    auto solo = dehissEngine(config);
    ASSERT_TRUE(solo->setSolo("dehiss", 0));
    const std::size_t frames = static_cast<std::size_t>(kRate) * 2;
    const auto tone = renderChain(*solo, sine(corner, 0.5, kRate, frames, 2), 256);
    for (unsigned c = 0; c < 2; ++c)
        EXPECT_NEAR(toDb(toneAmplitude(tone, 2, c, corner, kRate, frames / 2) / 0.5), -3.0103, 0.01);
}

TEST(Dehiss, ASteadyLevelBecomesItsOwnFloorAndIsReducedDownToTheRange) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        double rangeDb, ratio, expectedDb, toleranceDb;
    };
    // At the floor the level sits threshold_offset_db (6) below the threshold: (ratio - 1) x 6 dB down.
    const Case cases[] = {{-20.0, 3.0, -12.0, 0.05}, {-9.0, 3.0, -9.0, 0.05}, {-20.0, 1.0, 0.0, 0.01}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rangeDb) + " dB range, ratio " + std::to_string(c.ratio));
        EngineConfig config;
        config.dehiss.enabled = true;
        config.dehiss.floor_track_ms = 100.0;
        config.dehiss.range_db = c.rangeDb;
        config.dehiss.ratio = c.ratio;
        MetersTickReader meters(config, 256);
        // A DC level lies wholly in band 0.
        const auto out = renderChain(*meters.engine, std::vector<float>(256 * 188 * 2, 0.25f), 256);
        for (unsigned ch = 0; ch < 2; ++ch) EXPECT_NEAR(toDb(out[out.size() - 2 + ch] / 0.25), c.expectedDb, c.toleranceDb);
        const auto reported = MetersTickReader::numbers(meters.tick(), "dehiss_gr_db");
        ASSERT_EQ(reported.size(), 8u);
        // The meter holds the deepest reduction of the second, which the steady state is.
        EXPECT_NEAR(-reported[0], c.expectedDb, c.toleranceDb);
        for (int b = 1; b < 8; ++b) EXPECT_GE(reported[b], 0.0);
    }
}

TEST(Dehiss, SoloGivesOneExpandedBandOrSilenceForABandThatIsOff) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.dehiss.range_db = -30.0;
    const auto input = pinkNoise(0.3, 256 * 40, 2, 23);
    auto whole = dehissEngine(config);
    const auto all = renderChain(*whole, input, 256);
    // The gains do not depend on the solo, so the eight soloed renders add up to the whole one.
    std::vector<double> sum(input.size(), 0.0);
    for (int b = 0; b < 8; ++b) {
        auto engine = dehissEngine(config);
        engine->setSolo("dehiss", b);
        const auto band = renderChain(*engine, input, 256);
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += band[i];
        // The band's own meter moves as without the solo.
        EXPECT_EQ(engine->state->dehiss.dehissGain[b], whole->state->dehiss.dehissGain[b]) << b;
    }
    for (std::size_t i = 0; i < sum.size(); ++i) ASSERT_NEAR(sum[i], all[i], 2e-6) << i;
    ASSERT_LT(*std::min_element(whole->state->dehiss.dehissGain.begin(), whole->state->dehiss.dehissGain.end()), 0.9f);

    auto off = dehissEngine(config);
    off->setDehissBandParam(5, "enabled", 0.0);
    off->setSolo("dehiss", 5);
    const auto silence = renderChain(*off, input, 256);
    for (const float v : silence) ASSERT_EQ(v, 0.0f);
    // Solo read per block: clearing it gives the whole programme from the next block.
    off->setSolo("dehiss", -1);
    const auto back = renderChain(*off, input, 256);
    EXPECT_GT(rms(back, 2, 0), 0.01);
}

TEST(Dehiss, StageKeysRedesignWhileRunningAndKeepEnvelopesAndFloors) {
    platform::ScopedFlushToZero ftz;
    auto engine = dehissEngine(EngineConfig{});
    DehissState& s = engine->state->dehiss;
    renderChain(*engine, pinkNoise(0.5, 256 * 8, 2, 29), 256);
    const float envelope = s.envelope[3][1];
    const float floor = s.noiseFloor[6][0];
    const double split = s.splits[2].z1[0];
    struct Key {
        const char* key;
        double value, stored;
        double DehissState::*coefficient;
        double expected;
    };
    const Key keys[] = {
        {"threshold_offset_db", 30.0, 24.0, &DehissState::thresholdFactor, dbToLinear(24.0)},
        {"ratio", 0.5, 1.0, &DehissState::exponent, 0.0001},
        {"attack_ms", 10.0, 10.0, &DehissState::attack, std::exp(-1000.0 / (kRate * 10.0))},
        {"release_ms", 6000.0, 5000.0, &DehissState::release, std::exp(-1000.0 / (kRate * 5000.0))},
        {"floor_track_ms", 50.0, 100.0, &DehissState::floorTrack, std::exp(-1000.0 / (kRate * 100.0))},
        {"range_db", -50.0, -40.0, &DehissState::rangeFactor, dbToLinear(-40.0)},
    };
    for (const Key& k : keys) {
        SCOPED_TRACE(k.key);
        engine->setDehissParam(k.key, k.value);
        EXPECT_NEAR(s.*k.coefficient, k.expected, 1e-12);
        serviceDehissRequests(*engine->state, engine->config);
        EXPECT_EQ(s.envelope[3][1], envelope);
        EXPECT_EQ(s.noiseFloor[6][0], floor);
        EXPECT_EQ(s.splits[2].z1[0], split);
    }
    EXPECT_EQ(engine->config.dehiss.ratio, 1.0);
    EXPECT_EQ(engine->config.dehiss.range_db, -40.0);
}

TEST(Dehiss, BandSetterPushesNeighboursRestartsOneBandAndKeepsQuietUnderAHeldLock) {
    platform::ScopedFlushToZero ftz;
    LogRecorder log({"vantorel.engine"});
    auto engine = dehissEngine(EngineConfig{});
    DehissState& s = engine->state->dehiss;
    renderChain(*engine, pinkNoise(0.5, 256 * 8, 2, 31), 256);
    const double memory = s.splits[1].z1[1];
    ASSERT_NE(memory, 0.0);

    engine->setDehissBandParam(2, "freq", 260.0);
    const DehissParams& p = engine->config.dehiss;
    EXPECT_EQ(p.bands[2].freq, 260.0);
    EXPECT_NEAR(p.bands[1].freq, 247.619, 1e-3);
    EXPECT_EQ(p.bands[0].freq, 125.0);
    EXPECT_EQ(p.bands[3].freq, 1000.0);
    EXPECT_NEAR(s.splits[1].b0, onePoleB0(std::sqrt(p.bands[1].freq * 260.0)), 1e-12);
    EXPECT_NEAR(s.splits[0].b0, onePoleB0(std::sqrt(125.0 * p.bands[1].freq)), 1e-12);
    EXPECT_EQ(s.splits[1].z1[1], memory);
    engine->setDehissBandParam(7, "freq", 1e6);
    EXPECT_EQ(p.bands[7].freq, 21600.0);

    // A band switch restarts that band alone, on and off alike.
    for (const double value : {0.0, 1.0}) {
        renderChain(*engine, pinkNoise(0.5, 256 * 2, 2, 33), 256);
        const float neighbour = s.envelope[4][0];
        engine->setDehissBandParam(3, "enabled", value);
        EXPECT_EQ(s.bandEnabledMirror[3], value != 0.0 ? 1 : 0);
        serviceDehissRequests(*engine->state, engine->config);
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(s.envelope[3][c], 0.0f);
            EXPECT_EQ(s.noiseFloor[3][c], 1.0f);
        }
        EXPECT_EQ(s.envelope[4][0], neighbour);
    }
    // The value it already has (a preset or bank applying every key) restarts nothing.
    renderChain(*engine, pinkNoise(0.5, 256 * 2, 2, 34), 256);
    const float settled = s.envelope[3][1];
    ASSERT_NE(settled, 0.0f);
    engine->setDehissBandParam(3, "enabled", 1.0);
    serviceDehissRequests(*engine->state, engine->config);
    EXPECT_EQ(s.envelope[3][1], settled);

    // "q" is kept but does nothing; it says so unless a preset application holds the lock.
    log.clear();
    engine->setDehissBandParam(4, "q", 20.0);
    EXPECT_EQ(p.bands[4].q, 10.0);
    const std::string ignored = "dehiss.q ignored -- the bands are a crossover now, not band-passes";
    EXPECT_EQ(log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION), std::vector<std::string>{ignored});
    {
        ParamLock held(engine->paramsMutex);
        setParamsHeld();
        engine->setDehissBandParam(4, "q", 0.0);
        clearParamsHeld();
    }
    EXPECT_EQ(p.bands[4].q, 0.1);
    EXPECT_EQ(log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION).size(), 1u);

    // Index 8 (or -1) changes nothing and takes no lock; a foreign key changes nothing.
    const DehissParams before = p;
    {
        LockCounter locks;
        engine->setDehissBandParam(8, "freq", 300.0);
        engine->setDehissBandParam(-1, "enabled", 0.0);
        EXPECT_EQ(locks.count(), 0u);
    }
    engine->setDehissBandParam(1, "Freq", 300.0);
    EXPECT_EQ(engine->config.dehiss, before);
}

TEST(Dehiss, SwitchedOffTheStageComesBackRestartedAndAChangeWhileStoppedOnlyStores) {
    platform::ScopedFlushToZero ftz;
    auto engine = dehissEngine(EngineConfig{});
    DehissState& s = engine->state->dehiss;
    renderChain(*engine, pinkNoise(0.5, 256 * 8, 2, 37), 256);
    engine->setStageEnabled("dehiss", false);
    const auto input = pinkNoise(0.5, 256 * 2, 2, 38);
    // Off: the first block fades the stage out, the next passes untouched and nothing is cleared yet.
    const auto off = renderChain(*engine, input, 256);
    EXPECT_TRUE(std::equal(off.begin() + 256 * 2, off.end(), input.begin() + 256 * 2));
    ASSERT_NE(s.splits[0].z1[0], 0.0);
    // The restart is carried out in the block the stage comes back in, before it runs.
    engine->setStageEnabled("dehiss", true);
    engine->state->stageRun[kFadeDehiss] = StageRun::Resuming;
    serviceDehissRequests(*engine->state, engine->config);
    for (int b = 0; b < 8; ++b) {
        if (b < 7) {
            EXPECT_EQ(s.splits[b].z1[0], 0.0);
            EXPECT_EQ(s.splits[b].z1[1], 0.0);
        }
        for (int c = 0; c < 8; ++c) {
            EXPECT_EQ(s.envelope[b][c], 0.0f);
            EXPECT_EQ(s.noiseFloor[b][c], 1.0f);
        }
    }

    EngineConfig config;
    VantorelEngine stopped(config);
    stopped.setDehissParam("ratio", 5.0);
    stopped.setDehissBandParam(0, "freq", 100.0);
    stopped.setDehissBandParam(6, "enabled", 0.0);
    EXPECT_EQ(stopped.state->dehiss.exponent, 0.0);
    EXPECT_EQ(stopped.state->dehiss.splits[0].b0, 1.0);
    EXPECT_EQ(stopped.state->dehiss.bandEnabledMirror[6], 1);
    stopped.prepareOffline(256);
    EXPECT_EQ(stopped.state->dehiss.exponent, 4.0);
    EXPECT_NEAR(stopped.state->dehiss.splits[0].b0, onePoleB0(std::sqrt(100.0 * 250.0)), 1e-12);
    EXPECT_EQ(stopped.state->dehiss.bandEnabledMirror[6], 0);
}

TEST(Dehiss, StartResetsTheStageAndWritesItsLine) {
    for (const bool on : {true, false}) {
        LogRecorder log({"vantorel.engine"});
        EngineConfig config;
        config.dehiss.enabled = on;
        config.dehiss.bands[1].freq = 247.619;
        config.dehiss.bands[7].freq = 15999.9;
        config.dehiss.bands[4].enabled = false;
        config.dehiss.attack_ms = 2.5;
        VantorelEngine engine(config);
        DehissState& s = engine.state->dehiss;
        s.splits[3].z1[2] = 0.5;
        s.envelope[2][1] = 0.5f;
        s.noiseFloor[0][0] = 0.25f;
        s.dehissGain[5] = 0.5f;
        s.soloBand = 3;
        engine.prepareOffline(256);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        const std::string line =
            on ? "VantorelEngine: De-Hisser active, 8 bands @ 125/247/500/1000/2000/4000/8000/15999 Hz, "
                 "threshold=floor+6.0 dB, ratio=3.0:1, atk=2.5 / rel=80 ms, floor-track=2000 ms, range=-9.0 dB"
               : "VantorelEngine: De-Hisser disabled";
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
        EXPECT_EQ(s.splits[3].z1[2], 0.0);
        EXPECT_EQ(s.envelope[2][1], 0.0f);
        EXPECT_EQ(s.noiseFloor[0][0], 1.0f);
        EXPECT_EQ(s.dehissGain[5], 1.0f);
        EXPECT_EQ(s.soloBand, -1);
        EXPECT_EQ(s.bandEnabledMirror[4], 0);
        EXPECT_EQ(s.enabledMirror, on ? 1 : 0);
        EXPECT_EQ(s.attack, std::exp(-1000.0 / (kRate * 2.5)));
        EXPECT_EQ(s.rangeFactor, dbToLinear(-9.0));
    }
}

// Where the processor has AVX2 the bands run in wider vectors, and where it has AVX-512 the gains in one
// vector of all bands: the same samples, envelopes, floors and meter minima bit for bit as the SSE2 path,
// whatever the bands, solo and channel count.
TEST(Dehiss, WideAndSse2PathsAgreeBitForBit) {
    platform::ScopedFlushToZero ftz;
    // The fastest path is the AVX-512 one where the processor has it; a path the processor lacks falls
    // back to the next narrower one, so elsewhere fewer distinct paths are compared.
    struct Case {
        const char* name;
        uint32_t channels;
        int bandOff;   // -1: all on
        int solo;
    };
    const Case cases[] = {
        {"stereo, all bands", 2, -1, -1}, {"stereo, band 3 off", 2, 3, -1}, {"stereo, band 6 soloed", 2, -1, 6},
        {"stereo, band 1 off and soloed", 2, 1, 1}, {"mono", 1, -1, -1}, {"three channels, band 0 off", 3, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig config;
        config.dehiss.range_db = -40.0;
        config.dehiss.ratio = 7.0;
        std::unique_ptr<VantorelEngine> engines[3];
        for (auto& engine : engines) engine = dehissEngine(config, c.channels);
        for (auto& engine : engines) {
            if (c.bandOff >= 0) engine->setDehissBandParam(c.bandOff, "enabled", 0.0);
            if (c.solo >= 0) engine->setSolo("dehiss", c.solo);
        }
        const auto input = pinkNoise(0.7, 256 * 60, c.channels, 41);
        for (std::size_t at = 0; at < input.size(); at += 256 * c.channels) {
            const DehissPath paths[3] = {DehissPath::Fastest, DehissPath::Avx2, DehissPath::Sse2};
            std::vector<float> blocks[3];
            for (int path = 0; path < 3; ++path) {
                blocks[path].assign(input.begin() + at, input.begin() + at + 256 * c.channels);
                dehissBlock(engines[path]->state->dehiss, StageBlock{blocks[path].data(), 256, c.channels, false},
                            paths[path]);
            }
            ASSERT_EQ(blocks[0], blocks[2]) << "fastest path, sample " << at;
            ASSERT_EQ(blocks[1], blocks[2]) << "AVX2 path, sample " << at;
        }
        const DehissState& narrow = engines[2]->state->dehiss;
        for (int path = 0; path < 2; ++path) {
            SCOPED_TRACE(path == 0 ? "fastest path" : "AVX2 path");
            const DehissState& wide = engines[path]->state->dehiss;
            EXPECT_EQ(std::memcmp(wide.envelope, narrow.envelope, sizeof wide.envelope), 0);
            EXPECT_EQ(std::memcmp(wide.noiseFloor, narrow.noiseFloor, sizeof wide.noiseFloor), 0);
            EXPECT_EQ(wide.blockGainMin, narrow.blockGainMin);
            EXPECT_LT(*std::min_element(wide.blockGainMin.begin(), wide.blockGainMin.end()), 0.5f);
            for (int l = 0; l < 7; ++l)
                for (uint32_t ch = 0; ch < c.channels; ++ch)
                    EXPECT_EQ(wide.splits[l].z1[ch], narrow.splits[l].z1[ch]);
        }
    }
}

// The block is worked in slices, and within a slice the splits run across several frames at once: how the
// programme is cut into blocks (short ones, ones that end inside a slice) changes no sample, envelope,
// floor or split memory, on either path.
TEST(Dehiss, BlockLengthsChangeNothing) {
    platform::ScopedFlushToZero ftz;
    const uint32_t lengths[] = {1, 3, 6, 7, 8, 63, 64, 65, 130, 256, 5, 200};
    for (const DehissPath path : {DehissPath::Fastest, DehissPath::Avx2, DehissPath::Sse2}) {
        SCOPED_TRACE(path == DehissPath::Fastest ? "fastest" : path == DehissPath::Avx2 ? "AVX2" : "SSE2");
        EngineConfig config;
        config.dehiss.range_db = -30.0;
        config.dehiss.ratio = 5.0;
        auto whole = dehissEngine(config, 2);
        auto cut = dehissEngine(config, 2);
        const auto input = hissWithBursts(20, 2, 67);
        auto programme = input;
        auto inCuts = input;
        for (std::size_t at = 0; at < programme.size(); at += 512)
            dehissBlock(whole->state->dehiss, StageBlock{programme.data() + at, 256, 2, false}, path);
        std::size_t frame = 0;
        for (std::size_t i = 0; frame < inCuts.size() / 2; ++i) {
            const uint32_t n = std::min<uint32_t>(lengths[i % std::size(lengths)],
                                                  static_cast<uint32_t>(inCuts.size() / 2 - frame));
            dehissBlock(cut->state->dehiss, StageBlock{inCuts.data() + frame * 2, n, 2, false}, path);
            frame += n;
        }
        ASSERT_NE(programme, input);
        ASSERT_EQ(inCuts, programme);
        const DehissState& a = whole->state->dehiss;
        const DehissState& b = cut->state->dehiss;
        EXPECT_EQ(std::memcmp(a.envelope, b.envelope, sizeof a.envelope), 0);
        EXPECT_EQ(std::memcmp(a.noiseFloor, b.noiseFloor, sizeof a.noiseFloor), 0);
        for (int l = 0; l < 7; ++l)
            for (uint32_t ch = 0; ch < 2; ++ch) EXPECT_EQ(a.splits[l].z1[ch], b.splits[l].z1[ch]);
    }
}

// The stage against the plain reference above, sample by sample, over steady hiss and louder bursts
// (floors that fall at once and rise slowly, envelopes that attack and release): only the fast power and
// dB conversion may set them apart.
TEST(Dehiss, EverySampleMatchesAPlainScalarDehisserWrittenFromItsRules) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        const char* name;
        uint32_t channels;
        std::function<void(DehissParams&)> set;
        int solo;
    };
    const Case cases[] = {
        {"defaults, stereo", 2, [](DehissParams&) {}, -1},
        {"deep and slow, stereo", 2,
         [](DehissParams& p) {
             p.ratio = 6.0;
             p.range_db = -30.0;
             p.threshold_offset_db = 10.0;
             p.attack_ms = 1.0;
             p.release_ms = 200.0;
             p.floor_track_ms = 300.0;
         },
         -1},
        {"mono, band 3 off, moved bands", 1,
         [](DehissParams& p) {
             p.bands[3].enabled = false;
             p.bands[5].freq = 3000.0;
             p.range_db = -20.0;
             p.floor_track_ms = 500.0;
         },
         -1},
        {"three channels, band 2 soloed", 3, [](DehissParams& p) { p.range_db = -25.0; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig config;
        c.set(config.dehiss);
        auto engine = dehissEngine(config, c.channels);
        if (c.solo >= 0) {
            ASSERT_TRUE(engine->setSolo("dehiss", c.solo));
        }
        const auto input = hissWithBursts(470, c.channels, 61);   // 2.5 s
        const auto out = renderChain(*engine, input, 256);
        auto expected = input;
        ReferenceDehiss(engine->config.dehiss, kRate, c.solo).run(expected, c.channels);
        // The fast power's error scales with the bands, which may each be larger than their sum: the
        // tolerance is taken from the block's largest input sample (-60 dB below it).
        const std::size_t block = std::size_t(256) * c.channels;
        for (std::size_t at = 0; at < input.size(); at += block) {
            float peak = 0.0f;
            for (std::size_t i = at; i < at + block; ++i) peak = std::max(peak, std::fabs(input[i]));
            for (std::size_t i = at; i < at + block; ++i)
                ASSERT_NEAR(out[i], expected[i], 1e-6f + 1e-3f * peak) << "sample " << i;
        }
        // The case reduces the hiss for real.
        const auto& gains = engine->state->dehiss.dehissGain;
        EXPECT_LT(*std::min_element(gains.begin(), gains.end()), 0.8f);
    }
}

} // namespace dehiss_test
} // namespace
