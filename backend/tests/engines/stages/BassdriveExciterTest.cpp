// Bass drive (bass-band saturation with added harmonics) and the aural exciter (high-band harmonics):
// their designs, the closed forms of their filters, the harmonics each mode adds (measured by DFT), their
// meters, start lines and switches, non-finite input and allocation.
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Bassdrive.h"
#include "engines/stages/Exciter.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/LogRecorder.h"
#include "support/MetersTickReader.h"
#include "support/Signals.h"
#include "support/SoxFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {
namespace bassdrive_exciter_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Sample rate for most cases here; the exciter tests also run at 44.1 kHz, and the split at 32 kHz
// is designed directly.
constexpr double kRate = 48000.0;
// Block length handed both to prepareOffline and to each stage call by runStage, so the engine is
// prepared for exactly the blocks it is given.
constexpr uint32_t kFrames = 256;

// Takes the config by value, so the caller's copy keeps its channel count and rate. prepareOffline
// runs the stage designs and start clears before the first block; 44100.0 converts to the integer
// rate exactly.
std::unique_ptr<VantorelEngine> stageEngine(EngineConfig config, uint32_t channels = 2, double rate = kRate) {
    config.channels = channels;
    config.sampleRate = static_cast<uint32_t>(rate);
    auto engine = std::make_unique<VantorelEngine>(config);
    engine->prepareOffline(kFrames);
    return engine;
}

using StageBody = void (*)(DspState&, const EngineConfig&, const StageBlock&) noexcept;

// Runs one stage body over a signal in blocks of kFrames (a partial last block is left as it is).
std::vector<float> runStage(VantorelEngine& engine, StageBody body, std::vector<float> signal, bool dryRun = false,
                            uint32_t frameChannels = 0) {
    // Zero means the engine's own channel count. A larger value lets a block carry more channels
    // than the engine was built for, as in the ten-channel case on an eight-channel engine.
    const uint32_t channels = frameChannels != 0 ? frameChannels : engine.config.channels;
    // Interleaved samples per block: 256 frames x 2 channels = 512 floats.
    const std::size_t block = std::size_t(kFrames) * channels;
    // The loop only runs while a whole block fits, so a tail shorter than one block is returned
    // unprocessed. The signal is a by-value copy, so the caller's input stays intact for
    // comparison.
    for (std::size_t at = 0; at + block <= signal.size(); at += block)
        body(*engine.state, engine.config, StageBlock{signal.data() + at, kFrames, channels, dryRun});
    return signal;
}

// |H(f)| of a biquad with these coefficients.
double magnitude(const Biquad& k, double hz, double rate) {
    // z stands for e^(-j omega) with omega = 2 pi f / rate; at 1 kHz and 48 kHz omega is about
    // 0.131 rad.
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    // Evaluates (b0 + b1 z + b2 z^2) / (1 + a1 z + a2 z^2), with a0 taken as 1, so the Biquad must
    // hold normalised coefficients.
    return std::abs((k.b0 + k.b1 * z + k.b2 * z * z) / (1.0 + k.a1 * z + k.a2 * z * z));
}

// Same closed form as magnitude but keeps the phase, so expectations like |1 - (1 - B) H(f)| can
// add a filtered path to the dry one.
std::complex<double> response(const Biquad& k, double hz, double rate) {
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * hz / rate);
    return (k.b0 + k.b1 * z + k.b2 * z * z) / (1.0 + k.a1 * z + k.a2 * z * z);
}

// The one-pole low-pass is stored in a Biquad, so bassBand and response can treat it with the same
// second-order formulas.
Biquad lowpassAt(double hz, double rate) {
    Biquad k;
    designOnePoleLowpass(k, rate, hz);
    return k;
}

// Q 0.707 is the same Q given to sox as "0.707q" in the exciter comparison.
Biquad highpassAt(double hz, double rate) {
    Biquad k;
    designHighpass(k, rate, hz, 0.707);
    return k;
}

// Picks one channel out of an interleaved buffer; integer division drops any incomplete final
// frame.
std::vector<float> mono(const std::vector<float>& interleaved, unsigned channels, unsigned which) {
    std::vector<float> out(interleaved.size() / channels);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + which];
    return out;
}

// The split frequency is left at its default, which the tests below model as 90 Hz.
EngineConfig bassdriveConfig(double drive, double harmDb, double bassDb, int mode) {
    EngineConfig config;
    config.bassdrive.enabled = true;
    config.bassdrive.drive = drive;
    config.bassdrive.harm_db = harmDb;
    config.bassdrive.bass_db = bassDb;
    config.bassdrive.mode = mode;
    return config;
}

// Only the exciter is switched on; the frequency defaults to 5 kHz, the split every exciter
// expectation here is built on.
EngineConfig exciterConfig(double drive, double mixDb, int mode, double freq = 5000.0) {
    EngineConfig config;
    config.exciter.enabled = true;
    config.exciter.drive = drive;
    config.exciter.mix_db = mixDb;
    config.exciter.mode = mode;
    config.exciter.freq = freq;
    return config;
}

// In-test one-pole low-pass in transposed direct form II, the bass band as the stage takes it.
std::vector<float> bassBand(const std::vector<float>& x, double hz, double rate) {
    // The recursion starts from zero memories, so it only matches the stage when the stage's
    // filters are cleared first.
    const Biquad k = lowpassAt(hz, rate);
    double z1 = 0.0, z2 = 0.0;
    std::vector<float> b(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Transposed direct form II: y = b0 x + z1, then z1 = b1 x - a1 y + z2 and z2 = b2 x - a2
        // y. The state stays in double while each output is rounded to float.
        const double y = k.b0 * x[i] + z1;
        z1 = k.b1 * x[i] - k.a1 * y + z2;
        z2 = k.b2 * x[i] - k.a2 * y;
        b[i] = static_cast<float>(y);
    }
    return b;
}

} // namespace

// --- Bass drive ------------------------------------------------------------------------------------------------

TEST(Bassdrive, DesignHoldsTheSplitAndTheFactorsAndKeepsMemories) {
    // Drive 2, harmonics -14 dB, bass 0 dB, mode 2 (even and odd).
    auto engine = stageEngine(bassdriveConfig(2.0, -14.0, 0.0, 2));
    BassdriveState& s = engine->state->bassdrive;
    // The setter holds the split at 200 Hz and redesigns both filters; exact equality needs the
    // stage to call the same design functions as the helpers.
    engine->setBassdriveParam("freq", 250.0);
    EXPECT_EQ(engine->config.bassdrive.freq, 200.0);
    const Biquad low = lowpassAt(200.0, kRate);
    EXPECT_EQ(s.lowpass.b0, low.b0);
    EXPECT_EQ(s.lowpass.a1, low.a1);
    EXPECT_EQ(s.harmonicsHighpass.b0, highpassAt(200.0, kRate).b0);

    // At 32 kHz, 0.45 x rate is far above 200: the split stays at 200.
    BassdriveState at32k;
    BassdriveParams params;
    params.freq = 200.0;
    // Calls the design directly on a fresh state, without any engine setter, to check the
    // frequency limit alone.
    designBassdrive(at32k, params, 32000.0);
    EXPECT_EQ(at32k.lowpass.b0, lowpassAt(200.0, 32000.0).b0);

    struct Case {
        double harmDb;
        double factor;
    };
    // -59.95 and -60 dB give a factor of exactly 0 (off), while -59.8 dB already gives the plain
    // dB conversion, so the off threshold lies between -59.95 and -59.8.
    for (const Case c : {Case{-59.95, 0.0}, Case{-60.0, 0.0}, Case{-59.8, dbToLinear(-59.8)}, Case{0.0, dbToLinear(0.0)},
                         Case{-14.0, dbToLinear(-14.0)}}) {
        params.harm_db = c.harmDb;
        designBassdrive(at32k, params, 32000.0);
        EXPECT_EQ(at32k.harmonicsFactor, c.factor) << c.harmDb;
    }
    // Out-of-range values are held by the design: drive 9 becomes 8, bass -20 dB becomes -12 dB,
    // mode 7 becomes 2.
    params.drive = 9.0;
    params.bass_db = -20.0;
    params.mode = 7;
    designBassdrive(at32k, params, 32000.0);
    EXPECT_EQ(at32k.drive, 8.0);
    EXPECT_EQ(at32k.bassFactor, dbToLinear(-12.0));
    EXPECT_EQ(at32k.mode, 2);

    // Four blocks of noise leave non-zero filter memories, so that the next checks can show a
    // redesign keeps them.
    runStage(*engine, bassdriveStage, pinkNoise(0.8, kFrames * 4, 2, 3));
    const double memory = s.lowpass.z1[0];
    ASSERT_NE(memory, 0.0);
    engine->setBassdriveParam("drive", 4.0);
    EXPECT_EQ(s.drive, 4.0);
    EXPECT_EQ(s.lowpass.z1[0], memory);
    // 1.7 gives mode 1, so the setter truncates rather than rounds.
    engine->setBassdriveParam("mode", 1.7);
    EXPECT_EQ(s.mode, 1);
}

TEST(Bassdrive, WithoutDriveOrHarmonicsOnlyTheBassBandIsScaled) {
    platform::ScopedFlushToZero ftz;
    const auto noise = pinkNoise(0.8, kFrames * 40, 2, 5);
    // Drive 0, harmonics off and bass 0 dB must reproduce the input to 1e-6, so drive 0 must leave
    // the bass band unsaturated.
    auto neutral = stageEngine(bassdriveConfig(0.0, -60.0, 0.0, 2));
    const auto same = runStage(*neutral, bassdriveStage, noise);
    for (std::size_t i = 0; i < noise.size(); ++i) ASSERT_NEAR(same[i], noise[i], 1e-6f) << i;

    // bass_db -12: |1 - (1 - B) H_LP(f)| at every frequency, the band above the split untouched.
    const double b = dbToLinear(-12.0);
    const Biquad low = lowpassAt(90.0, kRate);
    for (const double hz : {20.0, 45.0, 90.0, 180.0, 500.0, 2000.0}) {
        SCOPED_TRACE(hz);
        auto lowered = stageEngine(bassdriveConfig(0.0, -60.0, -12.0, 2));
        // 750 x 256 = 192000 frames. The second half, 96000 frames, holds whole periods of each
        // tone: 40 of 20 Hz, 90 of 45 Hz and so on.
        const std::size_t frames = kFrames * 750;   // 4 s: whole periods of every tone
        const auto out = runStage(*lowered, bassdriveStage, sine(hz, 0.5, kRate, frames));
        // Measured over the last 2 s only, after the filter start-up has died away.
        const double gain = toneAmplitude(out, 2, 0, hz, kRate, frames / 2) / 0.5;
        // Output = x - (1 - B) LP(x): the high band untouched plus B times the bass band. At 20
        // Hz, H is about 1, giving about 0.251 (-12 dB); at 2 kHz, H is about 0, giving about 0
        // dB.
        const double expected = std::abs(1.0 - (1.0 - b) * response(low, hz, kRate));
        EXPECT_NEAR(toDb(gain), toDb(expected), 0.05);
    }
}

TEST(Bassdrive, EachModeAddsItsHarmonicsAboveTheSplit) {
    platform::ScopedFlushToZero ftz;
    const double amplitude = 0.5;
    const std::size_t frames = kFrames * 750;
    const auto tone = sine(50.0, amplitude, kRate, frames);
    // Amplitude of the 50 Hz tone after the 90 Hz bass-band low-pass.
    const double band = amplitude * magnitude(lowpassAt(90.0, kRate), 50.0, kRate);
    // 4/(3 pi) of the band's peak is the 100 Hz term of a full-wave-rectified sine; it is then
    // weighed by the 90 Hz harmonics high-pass at 100 Hz.
    const double second = 4.0 * band / (3.0 * std::numbers::pi) * magnitude(highpassAt(90.0, kRate), 100.0, kRate);
    struct Case {
        int mode;
        bool even, odd;
    };
    for (const Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, true, true}}) {
        SCOPED_TRACE(c.mode);
        // Harmonics at 0 dB give a factor of 1, and drive 0 keeps the bass path linear, so only
        // the mode decides what appears at 100 and 150 Hz.
        auto engine = stageEngine(bassdriveConfig(0.0, 0.0, 0.0, c.mode));
        const auto out = runStage(*engine, bassdriveStage, tone);
        const double at100 = toneAmplitude(out, 2, 0, 100.0, kRate, frames / 2);
        const double at150 = toneAmplitude(out, 2, 0, 150.0, kRate, frames / 2);
        if (c.even) {
            EXPECT_NEAR(toDb(at100), toDb(second), 0.3);
        } else {
            // A harmonic counts as absent below -80 dB re the input; present odd harmonics are
            // only required to clear -60 dB.
            EXPECT_LT(toDb(at100 / amplitude), -80.0);
        }
        if (c.odd) {
            EXPECT_GT(toDb(at150 / amplitude), -60.0);
        } else {
            EXPECT_LT(toDb(at150 / amplitude), -80.0);
        }
    }

    // With drive D the saturated bass band never goes beyond B / D.
    for (const double drive : {2.0, 8.0}) {
        // Harmonics off and bass +6 dB (about 1.995) isolate the driven bass peak.
        auto engine = stageEngine(bassdriveConfig(drive, -60.0, 6.0, 2));
        runStage(*engine, bassdriveStage, sine(40.0, 0.99, kRate, kFrames * 40));
        // B tanh(D b) / D cannot exceed B / D, since |tanh| < 1. For D = 2 that is about 0.998;
        // the 1e-6 allows rounding.
        EXPECT_LE(engine->state->bassdrive.drivenBassPeak, dbToLinear(6.0) / drive * (1.0 + 1e-6)) << drive;
        // A 0.99 tone at 40 Hz drives tanh near 1 for both drives, so the peak must reach at least
        // half the bound.
        EXPECT_GT(engine->state->bassdrive.drivenBassPeak, 0.5 * dbToLinear(6.0) / drive) << drive;
    }
}

TEST(Bassdrive, MetersReadWhatTheBlockHeldAndDryRunsAddNothing) {
    platform::ScopedFlushToZero ftz;
    const double drive = 4.0, bassDb = 3.0;
    EngineConfig config = bassdriveConfig(drive, -6.0, bassDb, 2);
    config.channels = 1;
    // The reader owns the engine; each tick reads the meters gathered since the previous tick.
    MetersTickReader reader(config, kFrames);
    VantorelEngine& engine = *reader.engine;
    (void)reader.tick();   // whatever start left
    const auto input = mono(sine(60.0, 0.6, kRate, kFrames * 20, 1), 1, 0);

    // A dry run first: the meters must not see it.
    runStage(engine, bassdriveStage, input, true);
    // Sums and peak stay at exactly zero after the dry run, so dry blocks add nothing to the
    // meters.
    EXPECT_EQ(engine.state->bassdrive.bassEnergySum, 0.0);
    EXPECT_EQ(engine.state->bassdrive.bassPeak, 0.0f);
    // From a cleared start again, as the test's own model starts.
    clearBiquadState(engine.state->bassdrive.lowpass);
    clearBiquadState(engine.state->bassdrive.harmonicsHighpass);
    const auto output = runStage(engine, bassdriveStage, input);

    // Model bass band from the same 90 Hz low-pass, starting from the cleared memories.
    const auto b = bassBand(input, 90.0, kRate);
    double bassEnergy = 0.0, harmonicsEnergy = 0.0, bassPeak = 0.0, drivenPeak = 0.0;
    const double factor = dbToLinear(bassDb);
    for (std::size_t i = 0; i < input.size(); ++i) {
        // Saturated bass as modelled: B tanh(D b) / D, with D = 4 and B = 10^(3/20), about 1.413.
        const double driven = factor * std::tanh(drive * b[i]) / drive;
        // Whatever the output holds beyond the high band (x - b) and the driven bass is taken as
        // the added harmonics.
        const double h = output[i] - (input[i] - b[i]) - driven;
        bassEnergy += double(b[i]) * b[i];
        harmonicsEnergy += h * h;
        bassPeak = std::max(bassPeak, std::fabs(double(b[i])));
        drivenPeak = std::max(drivenPeak, std::fabs(driven));
    }
    const auto meters = reader.tick();
    // bass_low_db is the bass-band peak, bass_sat_db the ratio of that peak to the driven peak,
    // and bass_harm_db the harmonics-to-bass energy ratio, hence 10 log10 there.
    EXPECT_NEAR(MetersTickReader::number(meters, "bass_low_db"), 20.0 * std::log10(bassPeak), 0.1);
    EXPECT_NEAR(MetersTickReader::number(meters, "bass_sat_db"), 20.0 * std::log10(bassPeak / drivenPeak), 0.1);
    EXPECT_NEAR(MetersTickReader::number(meters, "bass_harm_db"), 10.0 * std::log10(harmonicsEnergy / bassEnergy), 0.1);
}

// --- Exciter ----------------------------------------------------------------------------------------------------

TEST(Exciter, DesignHoldsTheFrequencyAndAtLowLevelOddModeAddsTwiceTheHighBand) {
    auto engine = stageEngine(exciterConfig(1.0, -24.0, 2));
    // 500 Hz is raised to the 1 kHz floor.
    engine->setExciterParam("freq", 500.0);
    EXPECT_EQ(engine->config.exciter.freq, 1000.0);
    auto at44 = stageEngine(exciterConfig(1.0, -24.0, 2), 2, 44100.0);
    // 25 kHz is held to 0.45 x 44100 = 19845 Hz, and the high-pass is redesigned there.
    at44->setExciterParam("freq", 25000.0);
    EXPECT_DOUBLE_EQ(at44->config.exciter.freq, 19845.0);
    EXPECT_EQ(at44->state->exciter.highpass.b0, highpassAt(19845.0, 44100.0).b0);

    // tanh(3h) - h is 2h for small h: (output - input) / 2 is the high band, which sox computes too.
    for (const double rate : {48000.0, 44100.0}) {
        SCOPED_TRACE(rate);
        // Odd mode with drive 3 and mix 0 dB, on one channel.
        auto quiet = stageEngine(exciterConfig(3.0, 0.0, 1, 5000.0), 1, rate);
        // At amplitude 0.001, tanh(3h) differs from 3h only by a cubic term, about (3h)^3/3, far
        // below the -70 dB limit.
        const auto input = mono(pinkNoise(0.001, kFrames * 200, 1, 8), 1, 0);
        const auto output = runStage(*quiet, exciterStage, input);
        std::vector<float> half(input.size());
        for (std::size_t i = 0; i < input.size(); ++i) half[i] = (output[i] - input[i]) / 2.0f;
        // sox's second-order high-pass at 5 kHz, Q 0.707, is the independent reference for the
        // high band.
        const auto reference = soxFilter(input, rate, {"highpass", "5000", "0.707q"});
        double error = 0.0, power = 0.0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            error += (double(half[i]) - reference[i]) * (double(half[i]) - reference[i]);
            power += double(reference[i]) * reference[i];
        }
        // Residual energy relative to the reference must be under -70 dB.
        EXPECT_LT(10.0 * std::log10(error / power), -70.0);
    }
}

TEST(Exciter, EachModeAddsItsHarmonicsAndEvenModeItsOffset) {
    platform::ScopedFlushToZero ftz;
    const std::size_t frames = kFrames * 750;
    struct Case {
        int mode;
        bool even, odd;
    };
    for (const Case c : {Case{0, true, false}, Case{1, false, true}, Case{2, true, true}}) {
        SCOPED_TRACE(c.mode);
        auto engine = stageEngine(exciterConfig(2.0, -6.0, c.mode));
        // A 6 kHz tone lies above the 5 kHz split; its 12 and 18 kHz harmonics lie below the 24
        // kHz Nyquist.
        const auto out = runStage(*engine, exciterStage, sine(6000.0, 0.5, kRate, frames));
        const double at12k = toneAmplitude(out, 2, 0, 12000.0, kRate, frames / 2);
        const double at18k = toneAmplitude(out, 2, 0, 18000.0, kRate, frames / 2);
        // The -60 dB presence test must agree exactly with each mode's even and odd flags.
        EXPECT_EQ(toDb(at12k / 0.5) > -60.0, c.even) << toDb(at12k / 0.5);
        EXPECT_EQ(toDb(at18k / 0.5) > -60.0, c.odd) << toDb(at18k / 0.5);
        if (!c.even) {
            EXPECT_LT(toDb(at12k / 0.5), -80.0);
        }
        if (!c.odd) {
            EXPECT_LT(toDb(at18k / 0.5), -80.0);
        }
    }

    // Even mode: the rectified high band's mean, m x 2a / pi, following the high band's level.
    for (const double amplitude : {0.5, 0.1}) {
        SCOPED_TRACE(amplitude);
        auto engine = stageEngine(exciterConfig(2.0, -6.0, 0));
        const auto out = runStage(*engine, exciterStage, sine(6001.0, amplitude, kRate, frames));
        double mean = 0.0;
        // Channel 0 of the last half only, after the high-pass has settled.
        for (std::size_t f = frames / 2; f < frames; ++f) mean += out[f * 2];
        mean /= double(frames / 2);
        // a is the tone's amplitude after the 5 kHz high-pass; the mean of |a sin| is 2a/pi.
        const double a = amplitude * magnitude(highpassAt(5000.0, kRate), 6001.0, kRate);
        const double expected = engine->state->exciter.mixFactor * 2.0 * a / std::numbers::pi;
        EXPECT_NEAR(mean, expected, 0.01 * expected);
    }

    // Odd mode with drive 0.1 at low level: an inverted copy of the high band, |1 - 0.9 m H_HP(f)|.
    for (const double hz : {3000.0, 5000.0, 9000.0}) {
        SCOPED_TRACE(hz);
        // Drive 0.1 with a 0.01 tone keeps the stage in its small-signal range.
        auto engine = stageEngine(exciterConfig(0.1, 0.0, 1));
        const auto out = runStage(*engine, exciterStage, sine(hz, 0.01, kRate, frames));
        const double gain = toneAmplitude(out, 2, 0, hz, kRate, frames / 2) / 0.01;
        const double m = engine->state->exciter.mixFactor;
        // At 3 kHz the high-pass passes little, so the gain is near 0 dB; at 9 kHz H is near 1, so
        // the gain approaches |1 - 0.9 m|.
        EXPECT_NEAR(toDb(gain), toDb(std::abs(1.0 - 0.9 * m * response(highpassAt(5000.0, kRate), hz, kRate))), 0.1);
    }

    // -60 dB is no off switch.
    auto faint = stageEngine(exciterConfig(2.0, -60.0, 0));
    const auto tone = sine(6001.0, 0.5, kRate, frames);
    const auto out = runStage(*faint, exciterStage, tone);
    // Even at the lowest mix the even mode still changes the block.
    EXPECT_NE(out, tone);
}

TEST(Exciter, MeterReadsTheAddedOverTheInputEnergyAndMinusHundredWhileOff) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config = exciterConfig(2.0, -12.0, 2);
    MetersTickReader reader(config, kFrames);
    VantorelEngine& engine = *reader.engine;
    (void)reader.tick();
    const auto input = pinkNoise(0.7, kFrames * 20, 2, 12);
    runStage(engine, exciterStage, input, true);
    EXPECT_EQ(engine.state->exciter.inputEnergySum, 0.0);
    const auto output = runStage(engine, exciterStage, input);
    double added = 0.0, in = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        added += (double(output[i]) - input[i]) * (double(output[i]) - input[i]);
        in += double(input[i]) * input[i];
    }
    EXPECT_NEAR(MetersTickReader::number(reader.tick(), "exciter_harm_db"), 10.0 * std::log10(added / in), 0.1);

    engine.setStageEnabled("exciter", false);
    runStage(engine, exciterStage, input);
    EXPECT_EQ(MetersTickReader::number(reader.tick(), "exciter_harm_db"), -100.0);
}

// --- Both ---------------------------------------------------------------------------------------------------

TEST(BassdriveExciter, StartLinesSwitchesAndChannelsBeyondTheEighth) {
    struct Case {
        bool enabled;
        int mode;
        const char* line;
    };
    const Case cases[] = {
        {true, 0, "VantorelEngine: Aural Exciter active, HP=5000 Hz, drive=1.50, mix=-18.0 dB, mode=even"},
        {true, 1, "VantorelEngine: Aural Exciter active, HP=5000 Hz, drive=1.50, mix=-18.0 dB, mode=odd"},
        {true, 2, "VantorelEngine: Aural Exciter active, HP=5000 Hz, drive=1.50, mix=-18.0 dB, mode=even+odd"},
        {false, 2, "VantorelEngine: Aural Exciter disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Records the engine logger, so each case sees only its own start lines.
        LogRecorder log({"vantorel.engine"});
        EngineConfig config = exciterConfig(1.5, -18.0, c.mode);
        config.exciter.enabled = c.enabled;
        config.bassdrive.enabled = true;
        VantorelEngine engine(config);
        // Memories are seeded before prepareOffline, so the checks below show that the start
        // clears them.
        engine.state->exciter.highpass.z1[0] = 0.25;
        engine.state->bassdrive.lowpass.z1[1] = 0.25;
        engine.prepareOffline(kFrames);
        const auto lines = log.texts("vantorel.engine", Poco::Message::PRIO_INFORMATION);
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
        // The bass drive is on in every case, yet no information line names it.
        for (const std::string& line : lines) EXPECT_EQ(line.find("Bass Drive"), std::string::npos) << line;
        EXPECT_EQ(engine.state->exciter.highpass.z1[0], 0.0);
        EXPECT_EQ(engine.state->bassdrive.lowpass.z1[1], 0.0);
        // The mirror follows the enabled flag: 1 when on, 0 when off.
        EXPECT_EQ(engine.state->exciter.enabledMirror, c.enabled ? 1 : 0);
        EXPECT_EQ(engine.state->exciter.mode, c.mode);
    }

    EngineConfig config = bassdriveConfig(3.0, -6.0, 0.0, 2);
    // Takes only the exciter part of the builder's config, keeping the bass-drive settings.
    config.exciter = exciterConfig(2.0, -6.0, 2).exciter;
    // The engine runs at most eight channels; a block may still carry more, which pass untouched.
    auto engine = stageEngine(config, 8);
    // Ten interleaved channels over eight blocks, fed to an engine that runs eight.
    const auto input = pinkNoise(0.8, kFrames * 8, 10, 4);
    auto out = runStage(*engine, bassdriveStage, input, false, 10);
    out = runStage(*engine, exciterStage, out, false, 10);
    for (std::size_t f = 0; f < input.size() / 10; ++f) {
        // Channel 7, the eighth, is still processed in every frame; channels 8 and 9 come out bit
        // for bit.
        ASSERT_NE(out[f * 10 + 7], input[f * 10 + 7]);
        ASSERT_EQ(out[f * 10 + 8], input[f * 10 + 8]);
        ASSERT_EQ(out[f * 10 + 9], input[f * 10 + 9]);
    }

    // Switching on clears nothing; a switch-off's clear waits while the stage is off (the block it fades out
    // in still runs it) and is served in the block it comes back in, before it runs.
    const double low = engine->state->bassdrive.lowpass.z1[0];
    const double high = engine->state->exciter.highpass.z1[0];
    ASSERT_NE(low, 0.0);
    ASSERT_NE(high, 0.0);
    engine->setStageEnabled("bassdrive", true);
    engine->setStageEnabled("exciter", true);
    // Enabling an already running stage and then serving its requests leaves both memories as they
    // were.
    serviceBassdriveRequests(*engine->state, engine->config);
    serviceExciterRequests(*engine->state, engine->config);
    EXPECT_EQ(engine->state->bassdrive.lowpass.z1[0], low);
    EXPECT_EQ(engine->state->exciter.highpass.z1[0], high);
    engine->setStageEnabled("bassdrive", false);
    engine->setStageEnabled("exciter", false);
    // Sets both stages' run states, then serves their requests as a block would, so one run state
    // can be tried at a time.
    auto serveAs = [&](StageRun run) {
        engine->state->stageRun[kFadeBassdrive] = run;
        engine->state->stageRun[kFadeExciter] = run;
        serviceBassdriveRequests(*engine->state, engine->config);
        serviceExciterRequests(*engine->state, engine->config);
    };
    // While the run state is Off, the pending clear is held and the memories are unchanged.
    serveAs(StageRun::Off);
    EXPECT_EQ(engine->state->bassdrive.lowpass.z1[0], low);
    EXPECT_EQ(engine->state->exciter.highpass.z1[0], high);
    engine->setStageEnabled("bassdrive", true);
    engine->setStageEnabled("exciter", true);
    // Resuming serves the pending clear on all eight channels, including the harmonics high-pass.
    serveAs(StageRun::Resuming);
    for (unsigned c = 0; c < 8; ++c) {
        EXPECT_EQ(engine->state->bassdrive.lowpass.z1[c], 0.0);
        EXPECT_EQ(engine->state->bassdrive.harmonicsHighpass.z2[c], 0.0);
        EXPECT_EQ(engine->state->exciter.highpass.z1[c], 0.0);
    }
}

TEST(BassdriveExciter, NonFiniteSamplesLeaveFiniteMemoriesAndMeters) {
    platform::ScopedFlushToZero ftz;
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        EngineConfig config = bassdriveConfig(3.0, -6.0, 0.0, 2);
        config.exciter = exciterConfig(2.0, -6.0, 2).exciter;
        auto engine = stageEngine(config);
        BassdriveState& bd = engine->state->bassdrive;
        ExciterState& ex = engine->state->exciter;
        // One clean block gives the sums and the peak something to compare against.
        runStage(*engine, bassdriveStage, pinkNoise(0.5, kFrames, 2, 1));
        runStage(*engine, exciterStage, pinkNoise(0.5, kFrames, 2, 1));
        const double bassEnergy = bd.bassEnergySum, inputEnergy = ex.inputEnergySum;
        const float peak = bd.bassPeak;

        auto poisoned = pinkNoise(0.5, kFrames, 2, 2);
        // Sample 40 is frame 20 of channel 0.
        poisoned[40] = bad;
        runStage(*engine, bassdriveStage, poisoned);
        // The exciter gets the poisoned input itself, not the bass-drive output, since runStage
        // works on its own copy.
        runStage(*engine, exciterStage, poisoned);
        for (unsigned c = 0; c < 2; ++c) {
            EXPECT_TRUE(std::isfinite(bd.lowpass.z1[c]) && std::isfinite(bd.harmonicsHighpass.z1[c]));
            EXPECT_TRUE(std::isfinite(ex.highpass.z1[c]) && std::isfinite(ex.highpass.z2[c]));
        }
        EXPECT_EQ(bd.bassEnergySum, bassEnergy);   // the poisoned block's sums are left out
        EXPECT_EQ(ex.inputEnergySum, inputEnergy);
        EXPECT_TRUE(std::isfinite(bd.bassPeak));
        // The bad block may raise the peak, but must not leave it non-finite or lower it.
        EXPECT_GE(bd.bassPeak, peak);

        // After the bad block, clean blocks must give finite samples, and the energy sums must
        // grow again.
        auto clean = runStage(*engine, bassdriveStage, pinkNoise(0.5, kFrames * 4, 2, 3));
        clean = runStage(*engine, exciterStage, clean);
        for (const float v : clean) ASSERT_TRUE(std::isfinite(v));
        EXPECT_GT(bd.bassEnergySum, bassEnergy);
    }
}

TEST(BassdriveExciter, BlocksAndDesignsAllocateNothing) {
    // Highest drive with full harmonics and mix, so every processing path runs.
    EngineConfig config = bassdriveConfig(8.0, 0.0, 0.0, 2);
    config.exciter = exciterConfig(3.0, 0.0, 2).exciter;
    auto engine = stageEngine(config);
    // The same block is processed in place ten times; the values change but the storage does not.
    auto block = pinkNoise(0.9, kFrames, 2, 5);
    // Counts allocations from here on, covering the stage calls and the redesigns in the loop.
    AllocationCounter counter;
    for (int i = 0; i < 10; ++i) {
        const StageBlock stage{block.data(), kFrames, 2, false};
        bassdriveStage(*engine->state, engine->config, stage);
        exciterStage(*engine->state, engine->config, stage);
        designBassdrive(engine->state->bassdrive, engine->config.bassdrive, kRate);
        designExciter(engine->state->exciter, engine->config.exciter, kRate);
    }
    // No allocation in any of the ten rounds of blocks and designs.
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace bassdrive_exciter_test
} // namespace
