// The audio thread's block handler: stream status accounting, refused blocks, the spectrum feed, the
// frame-synchronous hand-offs and their crossfade, the paced controller steps, the readouts, the
// hand-over to the recorder and the stream outputs, and the no-allocation rule.
#include "streaming/recorder/FileWriter.h"
#include "support/RecorderRing.h"
#include "engines/frame/BlockHandler.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/control/ParamLock.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "streaming/StreamManager.h"

#include "platform/threads/FloatMode.h"
#include "support/AllocationCounter.h"
#include "support/HeldStreamOutputs.h"
#include "support/NoMonitorThread.h"
#include "support/Signals.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
namespace block_handler_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000.0;
constexpr int64_t kMs = 1'000'000;

// An engine prepared for offline blocks with a clock the test moves by hand.
class Rig {
public:
    explicit Rig(uint32_t channels = 2, EngineConfig config = {}) {
        config.channels = channels;
        engine_ = std::make_unique<VantorelEngine>(config);
        engine_->prepareOffline(kFrames);
        engine_->blockHooks.clock = [this] { return now; };
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    VantorelEngine& engine() { return *engine_; }
    DspState& state() { return *engine_->state; }
    uint32_t channels() const { return engine_->config.channels; }

    // One block from `in` (frames x channels samples), the clock advanced by `stepNs` first.
    std::vector<float> block(const std::vector<float>& in, uint32_t status = 0, int64_t stepNs = 0) {
        now += stepNs;
        const auto frames = static_cast<uint32_t>(in.size() / channels());
        std::vector<float> out(in.size(), 7.0f);
        engine_->processBlock(out.data(), in.data(), frames, status);
        return out;
    }

    int64_t now = 1000 * kMs;

private:
    std::unique_ptr<VantorelEngine> engine_;
};

// The old render of a crossfade block scaled by the leveller's factor: with the leveller on and its
// step left out, every render is the input times the factor of agcGainDb.
void setLevellerGain(Rig& rig, double gainDb) {
    rig.engine().config.agc.enabled = true;
    rig.state().agcGainDb = gainDb;
}

// The crossfade written out as the handler must compute it: in single precision, weight from
// i x (1 / frames) x 3.1415927.
std::vector<float> expectedCrossfade(const std::vector<float>& oldRender, const std::vector<float>& newRender,
                                     uint32_t channels) {
    const auto frames = static_cast<uint32_t>(oldRender.size() / channels);
    std::vector<float> mixed(oldRender.size());
    const float step = 1.0f / static_cast<float>(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        const float w = 0.5f - 0.5f * std::cos(static_cast<float>(i) * step * 3.1415927f);
        for (uint32_t c = 0; c < channels; ++c) {
            const float o = oldRender[i * channels + c];
            mixed[i * channels + c] = o + w * (newRender[i * channels + c] - o);
        }
    }
    return mixed;
}

std::vector<float> scaled(const std::vector<float>& in, double gainDb) {
    const double factor = dbToLinear(gainDb);
    std::vector<float> out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) out[i] = static_cast<float>(in[i] * factor);
    return out;
}

// Holds a mutex on a thread of its own (a consumer busy with its ring) until released.
class MutexHolder {
public:
    explicit MutexHolder(std::mutex& mutex) {
        thread_ = std::thread([this, &mutex] {
            std::lock_guard<std::mutex> held(mutex);
            std::unique_lock<std::mutex> lock(gate_);
            locked_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return release_; });
        });
        std::unique_lock<std::mutex> lock(gate_);
        changed_.wait(lock, [this] { return locked_; });
    }
    ~MutexHolder() {
        {
            std::lock_guard<std::mutex> lock(gate_);
            release_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

private:
    std::mutex gate_;
    std::condition_variable changed_;
    bool locked_ = false;
    bool release_ = false;
    std::thread thread_;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Stream status and refused blocks

TEST(BlockHandlerStatus, CountsEveryCallAndFlagsARunOfTwenty) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    DspState& s = rig.state();
    const auto in = sine(1000.0, 0.5, kRate, kFrames);

    rig.block(in, kStatusOutputUnderflow);
    EXPECT_EQ(s.outputUnderflows, 1);
    EXPECT_EQ(s.inputOverflows, 0);
    EXPECT_EQ(s.xrunRun, 1);

    rig.block(in, kStatusInputOverflow);
    rig.block(in, kStatusInputOverflow | kStatusOutputUnderflow);
    EXPECT_EQ(s.outputUnderflows, 2);
    EXPECT_EQ(s.inputOverflows, 2);
    EXPECT_EQ(s.xrunRun, 3);

    // Unfit blocks count as well: the status belongs to the stream, not to what was done with the block.
    const std::vector<float> none;
    std::vector<float> out(2 * 9000, 1.0f);
    const std::vector<float> tooLong(2 * 9000, 0.25f);
    rig.engine().processBlock(out.data(), none.data(), 0, kStatusOutputUnderflow);
    rig.engine().processBlock(out.data(), tooLong.data(), 9000, kStatusOutputUnderflow);
    rig.engine().processBlock(nullptr, in.data(), kFrames, kStatusOutputUnderflow);
    EXPECT_EQ(s.outputUnderflows, 5);
    EXPECT_EQ(s.xrunRun, 6);
    EXPECT_FALSE(s.xrunRunFlag);

    for (int i = 6; i < 19; ++i) rig.block(in, 4);   // any status bit extends the run
    EXPECT_EQ(s.xrunRun, 19);
    EXPECT_FALSE(s.xrunRunFlag);
    EXPECT_EQ(s.xrunSides, 0);
    rig.block(in, kStatusOutputUnderflow);
    EXPECT_EQ(s.xrunRun, 20);
    EXPECT_TRUE(s.xrunRunFlag);
    EXPECT_EQ(s.xrunSides, kXrunSideOutput);

    // The side bit is or-ed in: an input-side bit set elsewhere stays.
    s.xrunSides = 2;
    rig.block(in, kStatusOutputUnderflow);
    EXPECT_EQ(s.xrunSides, 3);

    rig.block(in, 0);
    EXPECT_EQ(s.xrunRun, 0);
    EXPECT_TRUE(s.xrunRunFlag);   // the watchdog takes the flag, not a clean block
    EXPECT_EQ(s.outputUnderflows, 7);
}

TEST(BlockHandlerStatus, UnfitBlocksAreNotProcessedAndGoOutSilent) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    DspState& s = rig.state();
    FileWriter& recorder = *rig.engine().fileWriter();
    test::openRecorderRingWithoutWriter(recorder, 48000, 2, 8192);
    recorder.enabled = true;
    const int64_t readAt = rig.engine().loudnessReadAt;

    struct Case {
        const char* name;
        uint32_t channels;
        uint32_t frames;
    };
    const std::size_t capacity = s.headBuffer.size();
    const Case cases[] = {
        {"no frames", 2, 0},
        {"no channels", 0, kFrames},
        {"one sample more than the buffers", 1, static_cast<uint32_t>(capacity + 1)},
        {"larger than the buffers", 2, static_cast<uint32_t>(capacity / 2 + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.engine().config.channels = c.channels;
        const std::size_t samples = std::size_t(c.frames) * c.channels;
        const std::vector<float> in(std::max<std::size_t>(samples, 1), 0.5f);
        std::vector<float> out(samples + 1, 7.0f);   // one guard sample past the block
        rig.engine().processBlock(out.data(), in.data(), c.frames, 0);
        for (std::size_t i = 0; i < samples; ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
        EXPECT_EQ(out[samples], 7.0f);
        EXPECT_EQ(s.outPeak[0], 0.0f);
        EXPECT_EQ(rig.engine().loudnessReadAt, readAt);
        EXPECT_EQ(recorder.ring.count(), 0u);
    }
    // Nothing reached the spectrum analyser either.
    EXPECT_FALSE(s.analyser.update(kRate, true, 0.05));
}

// ---------------------------------------------------------------------------------------------------
// Spectrum feed

TEST(BlockHandlerSpectrum, InputSideIsTheRawInputAndOutputSideTheProcessedBlock) {
    platform::ScopedFlushToZero ftz;
    // The test runs the analysis itself: the engine's own monitor would run it at the same time.
    NoMonitorThread noMonitor;
    Rig rig;
    DspState& s = rig.state();
    // A steep head high-pass well above the tone: the processed block is far below the raw input.
    designHighpass(s.subsonic.highpass, kRate, 4000.0, 0.707);
    const auto in = sine(250.0, 0.5, kRate, kFrames * 32);
    for (std::size_t at = 0; at < in.size(); at += kFrames * 2)
        rig.block(std::vector<float>(in.begin() + at, in.begin() + at + kFrames * 2));
    ASSERT_TRUE(s.analyser.update(kRate, true, 0.05));
    SpectrumAnalyser::Bands input, output;
    s.analyser.copyBands(input, output);
    const float inputLoudest = *std::max_element(input.begin(), input.end());
    const float outputLoudest = *std::max_element(output.begin(), output.end());
    // A low tone spreads over neighbouring bands, so its band reads a little below the tone's level.
    EXPECT_NEAR(inputLoudest, 20.0 * std::log10(0.5), 3.0);
    EXPECT_LT(outputLoudest, inputLoudest - 30.0f);
}

// ---------------------------------------------------------------------------------------------------
// Frame-synchronous hand-offs

TEST(BlockHandlerHandOff, BypassBlockCrossfadesOldIntoNewAlongTheRaisedCosineThenRunsPlain) {
    platform::ScopedFlushToZero ftz;
    for (const uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        Rig rig(channels);
        VantorelEngine& engine = rig.engine();
        setLevellerGain(rig, -6.0);
        const auto in = pinkNoise(0.8, kFrames, channels, 11);

        engine.bypassRequested = true;
        engine.bypassHandshake = FrameSyncState::Requested;
        const auto out = rig.block(in);
        EXPECT_EQ(engine.bypassHandshake.load(), FrameSyncState::Done);
        EXPECT_TRUE(engine.bypassActive.load());

        // Old render: the chain with the leveller's factor; new render: the bypass copy of the input.
        const auto expected = expectedCrossfade(scaled(in, -6.0), in, channels);
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "sample " << i;
        for (uint32_t c = 0; c < channels; ++c) EXPECT_EQ(out[c], scaled(in, -6.0)[c]);

        // The next block is plain: bypassed, bit-identical to the input.
        const auto next = rig.block(in);
        EXPECT_EQ(next, in);
    }
}

TEST(BlockHandlerHandOff, LimiterPositionAndGainSurviveTheDryRender) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.brickwall.enabled = true;
    Rig plain(2, config), handedOff(2, config);
    for (Rig* rig : {&plain, &handedOff}) {
        rig->state().brickwall.enabledMirror = 1;
        rig->state().brickwall.writeIndex = 100;
        rig->state().brickwall.gain = 0.5;
    }
    const auto in = pinkNoise(1.0, kFrames, 2, 3);
    plain.block(in);
    handedOff.engine().bypassRequested = false;   // the same settings old and new
    handedOff.engine().bypassHandshake = FrameSyncState::Requested;
    handedOff.block(in);
    EXPECT_EQ(handedOff.engine().bypassHandshake.load(), FrameSyncState::Done);
    EXPECT_EQ(handedOff.state().brickwall.writeIndex, plain.state().brickwall.writeIndex);
    EXPECT_EQ(handedOff.state().brickwall.gain, plain.state().brickwall.gain);
}

TEST(BlockHandlerHandOff, BankBlockAppliesTheParkedPresetWithParamsHeldAndPublishesItsRow) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    VantorelEngine& engine = rig.engine();
    DspState& s = rig.state();
    setLevellerGain(rig, -6.0);

    Poco::JSON::Object::Ptr preset = new Poco::JSON::Object;
    preset->set("marker", 1);
    Poco::JSON::Object* parked = preset.get();
    OrderRow row = identityOrderRow();
    std::swap(row[0], row[25]);

    struct Seen {
        int calls = 0;
        bool paramsHeld = false;
        FrameSyncState word = FrameSyncState::Idle;
        bool alive = false;
    } seen;
    engine.blockHooks.applyPreset = [&](VantorelEngine& e, const Poco::JSON::Object::Ptr& p) -> int32_t {
        ++seen.calls;
        seen.paramsHeld = paramsHeld;
        seen.word = e.bankHandshake.load();
        // The requester gives up its references while the audio thread still applies the preset.
        e.state->parkedPreset = nullptr;
        preset = nullptr;
        seen.alive = !p.isNull() && p.get() == parked && p->has("marker");
        e.state->agcGainDb = -12.0;   // what the new settings make of the programme
        return 5;
    };

    s.parkedPreset = preset;
    s.parkedOrderRow = row;
    s.parkedOrderValid = true;
    s.parkedStagesApplied = 0;
    engine.bankHandshake = FrameSyncState::Requested;

    const auto in = pinkNoise(0.8, kFrames, 2, 21);
    const auto out = rig.block(in);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.paramsHeld);
    EXPECT_FALSE(paramsHeld);
    EXPECT_EQ(seen.word, FrameSyncState::Claimed);
    EXPECT_TRUE(seen.alive);
    EXPECT_EQ(s.parkedStagesApplied, 5);
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Done);
    EXPECT_EQ(s.orderRows[s.activeOrderRow], row);

    const auto expected = expectedCrossfade(scaled(in, -6.0), scaled(in, -12.0), 2);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], expected[i]) << "sample " << i;

    // Without a parked row the order stays; an empty application hook applies nothing.
    engine.blockHooks.applyPreset = nullptr;
    const int32_t activeRow = s.activeOrderRow;
    s.parkedOrderValid = false;
    engine.bankHandshake = FrameSyncState::Requested;
    rig.block(in);
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Done);
    EXPECT_EQ(s.activeOrderRow, activeRow);
    EXPECT_EQ(s.parkedStagesApplied, 0);
}

TEST(BlockHandlerHandOff, APresetThatThrowsPassesToTheCallerAndLeavesTheWordClaimed) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    VantorelEngine& engine = rig.engine();
    DspState& s = rig.state();
    engine.blockHooks.applyPreset = [](VantorelEngine&, const Poco::JSON::Object::Ptr&) -> int32_t {
        throw std::runtime_error("preset broke");
    };
    OrderRow row = identityOrderRow();
    std::swap(row[3], row[4]);
    s.parkedPreset = new Poco::JSON::Object;
    s.parkedOrderRow = row;
    s.parkedOrderValid = true;
    engine.bankHandshake = FrameSyncState::Requested;
    const int32_t activeRow = s.activeOrderRow;

    const auto in = pinkNoise(0.5, kFrames, 2, 4);
    std::vector<float> out(in.size());
    EXPECT_THROW(engine.processBlock(out.data(), in.data(), kFrames, 0), std::runtime_error);
    EXPECT_FALSE(paramsHeld);
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Claimed);
    EXPECT_EQ(s.activeOrderRow, activeRow);

    // The stuck word is not taken again: the next blocks run plainly.
    EXPECT_EQ(rig.block(in), in);
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Claimed);
}

TEST(BlockHandlerHandOff, OneHandOffPerBlockBypassFirstAndOnlyFromRequested) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    VantorelEngine& engine = rig.engine();
    int applied = 0;
    engine.blockHooks.applyPreset = [&](VantorelEngine&, const Poco::JSON::Object::Ptr&) -> int32_t {
        return ++applied;
    };
    const auto in = pinkNoise(0.5, kFrames, 2, 8);

    engine.bypassRequested = true;
    engine.bypassHandshake = FrameSyncState::Requested;
    engine.bankHandshake = FrameSyncState::Requested;
    rig.block(in);
    EXPECT_EQ(engine.bypassHandshake.load(), FrameSyncState::Done);
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Requested);
    EXPECT_EQ(applied, 0);
    rig.block(in);
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Done);
    EXPECT_EQ(applied, 1);

    // Words in any other state are left alone and the block runs plainly.
    for (const FrameSyncState other : {FrameSyncState::Idle, FrameSyncState::Claimed, FrameSyncState::Done}) {
        engine.bypassRequested = false;   // would switch the bypass off if it were served
        engine.bypassHandshake = other;
        engine.bankHandshake = other;
        EXPECT_EQ(rig.block(in), in);
        EXPECT_EQ(engine.bypassHandshake.load(), other);
        EXPECT_EQ(engine.bankHandshake.load(), other);
        EXPECT_TRUE(engine.bypassActive.load());
    }
    EXPECT_EQ(applied, 1);
}

// ---------------------------------------------------------------------------------------------------
// Controller steps and readouts

TEST(BlockHandlerPacing, ControllerStepsRunEvery40MsAndReadoutsEvery50Ms) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.agc.enabled = true;
    config.autoeq.enabled = true;
    Rig rig(2, config);
    VantorelEngine& engine = rig.engine();
    DspState& s = rig.state();
    s.autoeq.enabledMirror = 1;

    std::vector<double> agcDts, autoeqDts;
    std::array<double, 9> lastLevels{};
    engine.blockHooks.agcStep = [&](AgcController& ctl, double, double dt, const AgcParams&) {
        agcDts.push_back(dt);
        ctl.boostDb = 1.5;
        return -2.0 - static_cast<double>(agcDts.size());
    };
    engine.blockHooks.autoeqUpdate = [&](AutoeqState& eq, const std::array<double, 9>& levels, double dt,
                                         const AutoeqParams&) {
        autoeqDts.push_back(dt);
        lastLevels = levels;
        eq.gainDb[2] = 3.0;
        eq.makeupDb = -1.0;
    };
    const auto in = pinkNoise(0.5, kFrames, 2, 2);

    rig.block(in);   // the first block starts both schedules and takes the first readout
    EXPECT_TRUE(agcDts.empty());
    EXPECT_EQ(s.agcStepAt, rig.now);
    EXPECT_EQ(s.autoeqStepAt, rig.now);
    EXPECT_EQ(engine.loudnessReadAt, rig.now);
    const int64_t firstReadout = rig.now;

    // The stage body adds every block's band energies and samples to these sums; with its band gains at 0
    // it adds the samples alone, so the levels the step hands on are known exactly.
    s.autoeq.bandGain.fill(0.0);
    s.autoeq.bandEnergy.fill(0.0);
    s.autoeq.bandEnergy[0] = 8.0;
    s.autoeq.bandEnergy[4] = 2.0;
    s.autoeq.sampleCount = 4.0;
    const double samples = 4.0 + 2.0 * kFrames * 2;   // two more stereo blocks before the step
    rig.block(in, 0, 40 * kMs - 1);
    EXPECT_TRUE(agcDts.empty());
    EXPECT_TRUE(autoeqDts.empty());
    EXPECT_EQ(engine.loudnessReadAt, firstReadout);

    rig.block(in, 0, 1);   // exactly 40 ms
    ASSERT_EQ(agcDts.size(), 1u);
    ASSERT_EQ(autoeqDts.size(), 1u);
    EXPECT_DOUBLE_EQ(agcDts[0], 0.04);
    EXPECT_DOUBLE_EQ(autoeqDts[0], 0.04);
    EXPECT_EQ(s.agcGainDb, -3.0);
    EXPECT_EQ(s.agcBoostDb, 1.5);
    EXPECT_EQ(lastLevels[0], 8.0 / samples);
    EXPECT_EQ(lastLevels[4], 2.0 / samples);
    EXPECT_EQ(lastLevels[1], 0.0);
    for (double sum : s.autoeq.bandEnergy) EXPECT_EQ(sum, 0.0);
    EXPECT_EQ(s.autoeq.sampleCount, 0.0);
    EXPECT_EQ(s.autoeq.bandGain[2], static_cast<double>(fastExp2(2.0f * 0.1660964f)));
    EXPECT_EQ(s.autoeq.bandGain[0], static_cast<double>(fastExp2(-1.0f * 0.1660964f)));
    EXPECT_EQ(engine.loudnessReadAt, firstReadout);

    rig.block(in, 0, 10 * kMs - 1);   // 49,999,999 ns after the first readout: not yet
    EXPECT_EQ(engine.loudnessReadAt, firstReadout);
    rig.block(in, 0, 1);
    EXPECT_EQ(engine.loudnessReadAt, firstReadout + 50 * kMs);
    EXPECT_EQ(agcDts.size(), 1u);

    // The master bypass holds both controllers.
    engine.bypassActive = true;
    rig.block(in, 0, 100 * kMs);
    EXPECT_EQ(agcDts.size(), 1u);
    EXPECT_EQ(autoeqDts.size(), 1u);
    engine.bypassActive = false;
    rig.block(in);
    EXPECT_EQ(agcDts.size(), 2u);
    EXPECT_DOUBLE_EQ(agcDts[1], 0.11);   // since the step at 40 ms
}

TEST(BlockHandlerPacing, LevellerReadsShortTermLoudnessThroughTheWindowEstimateOrMinus1000) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.agc.enabled = true;
    Rig rig(2, config);
    VantorelEngine& engine = rig.engine();
    DspState& s = rig.state();
    std::vector<double> loudness;
    std::vector<double> windowGains;
    engine.blockHooks.agcStep = [&](AgcController&, double l, double, const AgcParams&) {
        loudness.push_back(l);
        return 0.0;
    };
    engine.blockHooks.agcWindowLoudness = [&](AgcHistory&, double l, double g, double, double w, double gate) {
        windowGains.push_back(g);
        EXPECT_EQ(w, 10.0);
        EXPECT_EQ(gate, -50.0);
        return l - 100.0;
    };
    const auto in = sine(1000.0, 0.5, kRate, kFrames);
    for (int i = 0; i < 5; ++i) rig.block(in, 0, 40 * kMs);
    ASSERT_FALSE(loudness.empty());
    EXPECT_TRUE(windowGains.empty());   // window_s 3: the short-term loudness as it is
    const double shortTerm = s.outLoudness[s.loudnessPair]->shortTermLoudness();
    EXPECT_EQ(loudness.back(), shortTerm);
    EXPECT_TRUE(std::isfinite(shortTerm));

    engine.config.agc.window_s = 10.0;
    s.agc.controller.gainDb = 2.0;
    s.agc.controller.boostDb = 0.5;
    rig.block(in, 0, 40 * kMs);
    ASSERT_EQ(windowGains.size(), 1u);
    EXPECT_EQ(windowGains[0], 2.5);
    EXPECT_LT(loudness.back(), -100.0);

    // No output loudness state: the leveller gets -1000.
    s.destroyLoudnessStates();
    engine.config.agc.window_s = 3.0;
    rig.block(in, 0, 40 * kMs);
    EXPECT_EQ(loudness.back(), -1000.0);
}

TEST(BlockHandlerReadouts, LoudnessIsMinus100WhenMissingOrNotFinite) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    DspState& s = rig.state();
    // Silence: momentary and integrated loudness are minus infinity.
    const std::vector<float> silence(kFrames * 2, 0.0f);
    for (int i = 0; i < 30; ++i) rig.block(silence, 0, 50 * kMs);
    EXPECT_EQ(s.inMomentary, -100.0);
    EXPECT_EQ(s.inIntegrated, -100.0);
    EXPECT_EQ(s.outMomentary, -100.0);
    EXPECT_EQ(s.outIntegrated, -100.0);

    const auto tone = sine(1000.0, 0.5, kRate, kFrames);
    for (int i = 0; i < 200; ++i) rig.block(tone, 0, 50 * kMs);   // past the 400 ms gating block
    EXPECT_NEAR(s.inMomentary, s.outMomentary, 0.01);
    EXPECT_GT(s.outMomentary, -10.0);
    EXPECT_LT(s.outMomentary, 0.0);
    EXPECT_GT(s.outIntegrated, -10.0);

    s.destroyLoudnessStates();
    rig.block(tone, 0, 50 * kMs);
    EXPECT_EQ(s.inMomentary, -100.0);
    EXPECT_EQ(s.inIntegrated, -100.0);
    EXPECT_EQ(s.outMomentary, -100.0);
    EXPECT_EQ(s.outIntegrated, -100.0);
}

TEST(BlockHandlerReadouts, GoniometerTakesUpTo32PairsSpreadOverTheBlock) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        uint32_t frames;
        uint32_t channels;
        int32_t pairs;
        uint32_t step;
    };
    const Case cases[] = {{48, 2, 32, 1}, {16, 2, 16, 1}, {256, 2, 32, 8}, {63, 2, 32, 1},
                          {100, 2, 32, 3}, {256, 1, 32, 8}, {64, 3, 32, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.channels << " channels");
        Rig rig(c.channels);
        std::vector<float> in(std::size_t(c.frames) * c.channels);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) * 1e-3f;
        const auto out = rig.block(in);
        DspState& s = rig.state();
        ASSERT_EQ(s.goniometerCount, c.pairs);
        for (int32_t k = 0; k < c.pairs; ++k) {
            const std::size_t frame = std::size_t(k) * c.step;
            EXPECT_EQ(s.goniometerL[k], out[frame * c.channels]) << k;
            EXPECT_EQ(s.goniometerR[k], out[frame * c.channels + (c.channels > 1 ? 1 : 0)]) << k;
        }
    }
}

TEST(BlockHandlerReadouts, CorrelationMovesTowardTheBlocksValueAndDecaysOnSilence) {
    platform::ScopedFlushToZero ftz;
    // Mono: the channel with itself, so both correlations move toward 1 with a 0.3 s time constant.
    Rig mono(1);
    const auto tone = sine(440.0, 0.5, kRate, kFrames, 1);
    mono.block(tone);
    const double firstStep = 1.0 - std::exp(-0.05 / 0.3);
    EXPECT_NEAR(mono.state().corrIn, firstStep, 1e-12);
    EXPECT_NEAR(mono.state().corrOut, firstStep, 1e-12);
    for (int i = 0; i < 60; ++i) mono.block(tone, 0, 50 * kMs);
    EXPECT_NEAR(mono.state().corrIn, 1.0, 1e-3);

    // Silence decays it toward 0 and snaps it to 0 once below 0.002.
    const std::vector<float> silence(kFrames, 0.0f);
    mono.block(silence, 0, 300 * kMs);
    EXPECT_NEAR(mono.state().corrIn, std::exp(-1.0), 1e-3);
    int blocks = 0;
    while (mono.state().corrIn != 0.0 && blocks < 100) {
        EXPECT_GE(mono.state().corrIn, 0.002);
        mono.block(silence, 0, 50 * kMs);
        ++blocks;
    }
    EXPECT_EQ(mono.state().corrIn, 0.0);
    EXPECT_EQ(mono.state().corrOut, 0.0);
    EXPECT_LT(blocks, 40);
}

TEST(BlockHandlerReadouts, UpdateCorrelationCases) {
    // 400 Hz: four whole periods in 480 frames, so quadrature really is uncorrelated.
    const auto inPhase = sine(400.0, 0.5, kRate, 480, 2);
    auto antiPhase = inPhase;
    for (std::size_t f = 0; f < 480; ++f) antiPhase[f * 2 + 1] = -antiPhase[f * 2];
    auto quadrature = inPhase;
    const auto shifted = sine(400.0, 0.5, kRate, 480, 1, M_PI / 2.0);
    for (std::size_t f = 0; f < 480; ++f) quadrature[f * 2 + 1] = shifted[f];
    const std::vector<float> quiet(960, 0.0005f);   // below the 0.001 level: counts as silent

    struct Case {
        const char* name;
        const std::vector<float>* samples;
        double start;
        double dt;
        double expected;
    };
    const double k05 = std::exp(-0.05 / 0.3);
    const Case cases[] = {
        {"in phase", &inPhase, 0.0, 0.05, 1.0 - k05},
        {"anti-phase", &antiPhase, 0.0, 0.05, -(1.0 - k05)},
        {"quadrature, almost uncorrelated", &quadrature, 0.5, 1e9, 0.5 * k05},
        {"dt of 0 counts as 0.05", &inPhase, 0.0, 0.0, 1.0 - k05},
        {"dt of 1 s counts as 0.05", &inPhase, 0.0, 1.0, 1.0 - k05},
        {"a step of 0.3 s", &antiPhase, 1.0, 0.3, -1.0 + 2.0 * std::exp(-1.0)},
        {"quiet block decays", &quiet, 0.5, 0.3, 0.5 * std::exp(-1.0)},
        {"quiet block snaps below 0.002", &quiet, 0.0021, 0.05, 0.0},
        {"no samples decay like silence", nullptr, -0.5, 0.05, -0.5 * k05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double smoothing = c.start;
        const float* samples = c.samples ? c.samples->data() : nullptr;
        const double result = updateCorrelation(smoothing, samples, 480, 2, c.dt);
        EXPECT_NEAR(result, c.expected, 2e-3);
        EXPECT_EQ(smoothing, result);
    }
    // A block of infinities leaves the value decaying instead of turning it into NaN for good.
    std::vector<float> huge(960, std::numeric_limits<float>::infinity());
    double smoothing = 0.5;
    EXPECT_NEAR(updateCorrelation(smoothing, huge.data(), 480, 2, 0.05), 0.5 * k05, 1e-12);
}

TEST(BlockHandlerReadouts, TransientAndBassReadoutsAreRoundedAndTaken) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    DspState& s = rig.state();
    const auto in = pinkNoise(0.5, kFrames, 2, 6);

    s.natdyn.object.bandGainPeak[0] = 1.0;
    s.natdyn.object.bandGainPeak[1] = 1.0004;
    s.natdyn.object.bandGainPeak[2] = 2.0;
    s.truebass.enabledMirror = 1;
    s.truebass.object.reportedFrequency = 55.55;
    s.truebass.object.confidence = 0.876;
    s.truebass.object.addedLevel = 0.5;
    rig.block(in);
    EXPECT_EQ(s.natdynBoostDb[0], 0.0);
    EXPECT_EQ(s.natdynBoostDb[1], 0.0);
    EXPECT_DOUBLE_EQ(s.natdynBoostDb[2], 602.0 * 0.01);
    for (double ratio : s.natdyn.object.bandGainPeak) EXPECT_EQ(ratio, 1.0);
    EXPECT_DOUBLE_EQ(s.truebassF0, 556.0 * 0.1);
    EXPECT_DOUBLE_EQ(s.truebassConf, 88.0 * 0.01);
    // The stage ran on the block: the amplitude fell toward its target of 0 (150 ms) before the readout.
    const double added = s.truebass.object.addedLevel;
    EXPECT_LT(added, 0.5);
    EXPECT_GT(added, 0.45);
    EXPECT_DOUBLE_EQ(s.truebassAddDb, std::round(200.0 * std::log10(added)) * 0.1);

    s.truebass.object.addedLevel = 1e-8;
    rig.block(in, 0, 50 * kMs);
    EXPECT_EQ(s.truebassAddDb, -100.0);

    s.truebass.enabledMirror = 0;
    rig.block(in, 0, 50 * kMs);
    EXPECT_EQ(s.truebassF0, 0.0);
    EXPECT_EQ(s.truebassConf, 0.0);
    EXPECT_EQ(s.truebassAddDb, -100.0);
}

TEST(BlockHandlerReadouts, OutputPeaksWatchChannelsZeroAndOne) {
    platform::ScopedFlushToZero ftz;
    Rig rig(3);
    std::vector<float> in(kFrames * 3, 0.0f);
    in[10 * 3 + 0] = -0.25f;
    in[20 * 3 + 1] = 0.5f;
    in[30 * 3 + 2] = 0.9f;
    rig.block(in);
    EXPECT_EQ(rig.state().outPeak[0], 0.25f);
    EXPECT_EQ(rig.state().outPeak[1], 0.5f);
}

// ---------------------------------------------------------------------------------------------------
// Recorder and stream outputs

TEST(BlockHandlerConsumers, RecorderTakesBlocksOnlyWhenEnabledAndRunning) {
    platform::ScopedFlushToZero ftz;
    struct Case {
        bool enabled;
        bool running;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << ", running " << c.running);
        Rig rig;
        FileWriter& recorder = *rig.engine().fileWriter();
        test::openRecorderRingWithoutWriter(recorder, 48000, 2, kFrames);
        recorder.running = c.running;
        recorder.enabled = c.enabled;
        const auto in = pinkNoise(0.5, kFrames, 2, 1);
        const auto out = rig.block(in);
        ASSERT_EQ(recorder.ring.count(), c.enabled && c.running ? 1u : 0u);
        if (recorder.ring.count() == 1) {
            std::vector<float> block;
            int32_t tag = 0;
            ASSERT_TRUE(recorder.ring.pop(block, tag));
            EXPECT_EQ(tag, 2);
            EXPECT_EQ(block, out);
        }
    }
}

TEST(BlockHandlerConsumers, EnabledStreamsGetTheBlockTaggedWithTheChannelCount) {
    platform::ScopedFlushToZero ftz;
    Rig rig(1);
    test::HeldStreamOutputs held(rig.engine());
    StreamManager& streams = held.manager();
    streams.setAudioFormat(48000, kFrames, 1);
    held.enable({2, 7});
    const auto in = sine(300.0, 0.5, kRate, kFrames, 1);
    const auto out = rig.block(in);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection& connection = *streams.connection(slot);
        const bool enabled = slot == 2 || slot == 7;
        ASSERT_EQ(connection.ring.count(), enabled ? 1u : 0u) << "slot " << slot;
        if (!enabled) continue;
        std::vector<float> block;
        int32_t tag = 0;
        ASSERT_TRUE(connection.ring.pop(block, tag));
        EXPECT_EQ(tag, 1);
        EXPECT_EQ(block, out);
    }
}

// A consumer that holds its own mutex (a writer or worker taking a block out at that moment) costs
// nothing: the rings are lock-free, the audio thread never touches the consumers' mutexes, and every
// consumer gets every block, nothing counted as lost.
TEST(BlockHandlerConsumers, AConsumerHoldingItsMutexStillGetsTheBlock) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    FileWriter& recorder = *rig.engine().fileWriter();
    test::openRecorderRingWithoutWriter(recorder, 48000, 2, kFrames);
    recorder.enabled = true;
    test::HeldStreamOutputs held(rig.engine());
    StreamManager& streams = held.manager();
    streams.setAudioFormat(48000, kFrames, 2);
    held.enable({0, 1});
    const auto in = pinkNoise(0.5, kFrames, 2, 1);
    {
        MutexHolder busyRecorder(recorder.ringMutex);
        MutexHolder busyStream(streams.connection(0)->ringMutex);
        rig.block(in);
    }
    EXPECT_EQ(recorder.ring.count(), 1u);
    EXPECT_EQ(streams.connection(0)->ring.count(), 1u);
    EXPECT_EQ(streams.connection(1)->ring.count(), 1u);
    EXPECT_EQ(recorder.ring.overruns(), 0u);
    EXPECT_EQ(recorder.statusJson()->getValue<double>("lost_audio_s"), 0.0);
    EXPECT_EQ(streams.connection(0)->lostBlocks.load(), 0u);

    rig.block(in);
    std::vector<float> block;
    std::int32_t tag = 0;
    std::uint64_t lostBefore = 99;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(recorder.ring.pop(block, tag, lostBefore));
        EXPECT_EQ(lostBefore, 0u) << "block " << i << " follows without a gap";
    }
    EXPECT_EQ(streams.connection(0)->ring.count(), 2u);
}

TEST(BlockHandlerConsumers, AFullRingDropsAndCountsTheBlock) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    FileWriter& recorder = *rig.engine().fileWriter();
    test::openRecorderRingWithoutWriter(recorder, 48000, 2, 8192);   // the smallest ring: 16 blocks
    recorder.enabled = true;
    ASSERT_EQ(recorder.ring.slotCount(), 16u);
    const auto in = pinkNoise(0.5, kFrames, 2, 1);
    for (int i = 0; i < 17; ++i) rig.block(in);
    EXPECT_EQ(recorder.ring.count(), 16u);
    EXPECT_EQ(recorder.ring.overruns(), 1u);
    EXPECT_DOUBLE_EQ(recorder.statusJson()->getValue<double>("lost_audio_s"), 0.005) << "lost audio for the recording";
}

TEST(BlockHandlerConsumers, NothingIsHandedOverWithoutAnOutputBuffer) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    FileWriter& recorder = *rig.engine().fileWriter();
    test::openRecorderRingWithoutWriter(recorder, 48000, 2, kFrames);
    recorder.enabled = true;
    test::HeldStreamOutputs held(rig.engine());
    StreamManager& streams = held.manager();
    streams.setAudioFormat(48000, kFrames, 2);
    held.enable({0});
    const auto in = pinkNoise(0.5, kFrames, 2, 1);
    rig.engine().processBlock(nullptr, in.data(), kFrames, 0);
    EXPECT_EQ(recorder.ring.count(), 0u);
    EXPECT_EQ(streams.connection(0)->ring.count(), 0u);
    EXPECT_EQ(recorder.ring.overruns(), 0u);
}

// ---------------------------------------------------------------------------------------------------
// Digital full scale at the output

TEST(BlockHandlerFullScale, HoldsEverySampleWithinItAndLeavesTheRestBitForBit) {
    struct Case {
        float in;
        float out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {-1.0001f, -1.0f}, {-1.02f, -1.0f}, {1.5f, 1.0f}, {nan, 0.0f}, {-nan, 0.0f}, {inf, 1.0f}, {-inf, -1.0f},
        {std::nextafter(1.0f, 2.0f), 1.0f}, {-3e38f, -1.0f}, {1e30f, 1.0f},
        // Within full scale: as they are, bit for bit.
        {1.0f, 1.0f}, {-1.0f, -1.0f}, {-0.0f, -0.0f}, {0.0f, 0.0f}, {0.5f, 0.5f}, {-0.999999f, -0.999999f},
        {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
        {-std::numeric_limits<float>::min(), -std::numeric_limits<float>::min()},
    };
    // Every case at every place of the four-sample steps and in the tail after them, also with flush-to-zero
    // and denormals-are-zero on, as on the audio thread.
    for (const bool ftzOn : {false, true}) {
        std::optional<platform::ScopedFlushToZero> ftz;
        if (ftzOn) ftz.emplace();
        for (const std::size_t length : {std::size_t{1}, std::size_t{4}, std::size_t{7}, std::size_t{13}}) {
            for (const Case& c : cases) {
                for (std::size_t at = 0; at < length; ++at) {
                    SCOPED_TRACE(testing::Message() << "input " << c.in << " at " << at << " of " << length
                                                    << (ftzOn ? ", flush-to-zero" : ""));
                    std::vector<float> block(length, 0.25f);
                    block[at] = c.in;
                    const std::size_t held = holdWithinFullScale(block.data(), block.size());
                    std::vector<float> expected(length, 0.25f);
                    expected[at] = c.out;
                    ASSERT_EQ(std::memcmp(block.data(), expected.data(), length * sizeof(float)), 0)
                        << "output " << block[at];
                    ASSERT_EQ(held, std::fabs(c.in) <= 1.0f ? 0u : 1u);
                }
            }
        }
    }
}

// What the device buffer gets is what the recorder and the stream outputs get: the same block, within full
// scale, bypassed or with every stage off (the limiter included).
TEST(BlockHandlerFullScale, TheDeviceTheRecorderAndTheStreamsTakeTheSameBlockWithinIt) {
    platform::ScopedFlushToZero ftz;
    for (const bool bypassed : {true, false}) {
        SCOPED_TRACE(bypassed ? "bypassed" : "every stage off");
        Rig rig;
        rig.engine().bypassActive = bypassed;
        FileWriter& recorder = *rig.engine().fileWriter();
        test::openRecorderRingWithoutWriter(recorder, 48000, 2, kFrames);
        recorder.enabled = true;
        test::HeldStreamOutputs held(rig.engine());
        StreamManager& streams = held.manager();
        streams.setAudioFormat(48000, kFrames, 2);
        held.enable({0, 5});

        auto in = pinkNoise(0.9, kFrames, 2, 4);
        auto expected = in;
        const std::pair<float, float> beyond[] = {
            {-1.0001f, -1.0f}, {-1.02f, -1.0f}, {1.5f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
        for (std::size_t k = 0; k < std::size(beyond); ++k) {
            in[40 * k + 3] = beyond[k].first;       // frame 20 k + 1, right channel
            expected[40 * k + 3] = beyond[k].second;
        }
        const auto out = rig.block(in);
        EXPECT_EQ(out, expected);

        std::vector<float> block;
        int32_t tag = 0;
        ASSERT_TRUE(recorder.ring.pop(block, tag));
        EXPECT_EQ(block, out);
        for (const std::size_t slot : {0, 5}) {
            ASSERT_TRUE(streams.connection(slot)->ring.pop(block, tag)) << "slot " << slot;
            EXPECT_EQ(block, out) << "slot " << slot;
        }
        EXPECT_FLOAT_EQ(rig.state().outPeak[1], 1.0f);
    }
}

// Bypassed, a +6 dBFS tone is cut at full scale, which its peak meter cannot tell from a clean 0 dBFS peak:
// every sample held is counted. A -6 dBFS tone is held nowhere.
TEST(BlockHandlerFullScale, SamplesHeldAtItAreCounted) {
    platform::ScopedFlushToZero ftz;
    Rig rig;
    rig.engine().bypassActive = true;
    const auto loud = sine(997.0, 2.0, kRate, kFrames, 2);
    const auto quiet = sine(997.0, 0.5, kRate, kFrames, 2);
    std::size_t beyond = 0;
    for (const float x : loud) beyond += std::fabs(x) > 1.0f ? 1 : 0;
    ASSERT_GT(beyond, loud.size() / 2);

    rig.block(quiet);
    EXPECT_EQ(rig.state().heldAtFullScale.load(), 0);
    rig.block(loud);
    EXPECT_EQ(rig.state().heldAtFullScale.load(), static_cast<int64_t>(beyond));
    rig.block(loud);
    rig.block(quiet);
    EXPECT_EQ(rig.state().heldAtFullScale.load(), static_cast<int64_t>(2 * beyond));
}

// A hand-off block crossfades the old render into the new one. When the settings now in force run the
// limiter, the block is held at its ceiling as the blocks after it are, whatever the old render was (the
// raw input of a bypass that ends, settings without the limiter); otherwise it is held at full scale only.
TEST(BlockHandlerFullScale, AHandOffIntoTheLimiterIsHeldAtItsCeiling) {
    platform::ScopedFlushToZero ftz;
    enum class HandOff { BypassEnds, BypassStarts, BankTurnsTheLimiterOn };
    struct Case {
        const char* name;
        HandOff handOff;
        bool limiterBefore;
        double largest;   // what no sample of the hand-off block may exceed; 0: the limiter's ceiling
        bool reachesFullScale;
    };
    const Case cases[] = {
        {"bypass ends, limiter on", HandOff::BypassEnds, true, 0.0, false},
        {"bank switch turns the limiter on", HandOff::BankTurnsTheLimiterOn, false, 0.0, false},
        {"bypass ends, limiter off", HandOff::BypassEnds, false, 1.0, true},
        {"bypass starts, limiter on", HandOff::BypassStarts, true, 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineConfig config;
        config.brickwall.enabled = c.limiterBefore;
        Rig rig(2, config);
        VantorelEngine& engine = rig.engine();
        const float ceiling = static_cast<float>(rig.state().brickwall.ceilingFactor);
        const float limit = c.largest > 0.0 ? static_cast<float>(c.largest) : ceiling;
        // A +30 dBFS tone: the limiter's own blocks are at its ceiling, the raw input 30 dB past full scale.
        const auto in = sine(997.0, std::pow(10.0, 30.0 / 20.0), kRate, kFrames, 2);
        engine.bypassActive = c.handOff == HandOff::BypassEnds;
        for (int i = 0; i < 4; ++i) rig.block(in);

        if (c.handOff == HandOff::BankTurnsTheLimiterOn) {
            engine.blockHooks.applyPreset = [](VantorelEngine& e, const Poco::JSON::Object::Ptr&) -> int32_t {
                e.setStageEnabled("brickwall", true);
                return 1;
            };
            rig.state().parkedOrderValid = false;
            engine.bankHandshake = FrameSyncState::Requested;
        } else {
            engine.bypassRequested = c.handOff == HandOff::BypassStarts;
            engine.bypassHandshake = FrameSyncState::Requested;
        }
        const auto handOff = rig.block(in);
        ASSERT_EQ(c.handOff == HandOff::BankTurnsTheLimiterOn ? engine.bankHandshake.load()
                                                               : engine.bypassHandshake.load(),
                  FrameSyncState::Done);
        float largest = 0.0f;
        for (const float x : handOff) largest = std::max(largest, std::fabs(x));
        EXPECT_LE(largest, limit) << "the hand-off block peaks at " << 20.0 * std::log10(largest) << " dBFS";
        // Held, not silenced: the block carries the programme at its bound.
        EXPECT_GE(largest, c.reachesFullScale ? 1.0f : ceiling * 0.99f);
        for (int i = 0; i < 4; ++i) {
            for (const float x : rig.block(in)) ASSERT_LE(std::fabs(x), limit) << "block " << i << " after it";
        }
    }
}

// ---------------------------------------------------------------------------------------------------
// Allocation rule

TEST(BlockHandlerAllocations, BlocksAllocateNothingOutsideABankHandOff) {
    platform::ScopedFlushToZero ftz;
    EngineConfig config;
    config.agc.enabled = true;
    config.autoeq.enabled = true;
    config.agc.window_s = 10.0;
    Rig rig(2, config);
    VantorelEngine& engine = rig.engine();
    engine.state->autoeq.enabledMirror = 1;
    engine.state->truebass.enabledMirror = 1;
    engine.blockHooks.agcStep = [](AgcController&, double l, double, const AgcParams&) { return l > -70 ? -1.0 : 0.0; };
    engine.blockHooks.agcWindowLoudness = [](AgcHistory&, double l, double, double, double, double) { return l; };
    engine.blockHooks.autoeqUpdate = [](AutoeqState&, const std::array<double, 9>&, double, const AutoeqParams&) {};
    FileWriter& recorder = *engine.fileWriter();
    test::openRecorderRingWithoutWriter(recorder, 48000, 2, kFrames);
    recorder.enabled = true;
    test::HeldStreamOutputs held(engine);
    held.manager().setAudioFormat(48000, kFrames, 2);
    held.enable({0, 1, 2, 3, 4, 5, 6, 7});

    const auto in = pinkNoise(0.7, kFrames, 2, 9);
    std::vector<float> out(in.size());
    AllocationCounter counter;
    for (int i = 0; i < 600; ++i) {   // past full rings, through steps, readouts and a bypass hand-off
        rig.now += 13 * kMs;
        if (i == 300) {
            engine.bypassRequested = !engine.bypassActive.load();
            engine.bypassHandshake = FrameSyncState::Requested;
        }
        engine.processBlock(out.data(), in.data(), kFrames, i % 7 == 0 ? kStatusOutputUnderflow : 0);
    }
    rig.engine().processBlock(out.data(), in.data(), 0, 0);
    EXPECT_EQ(counter.count(), 0u);
    EXPECT_EQ(engine.bypassHandshake.load(), FrameSyncState::Done);
    EXPECT_GT(recorder.ring.overruns(), 0u);
}

} // namespace block_handler_test
} // namespace
