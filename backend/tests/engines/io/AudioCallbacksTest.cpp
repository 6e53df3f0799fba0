// The frame callbacks: silence while stopped, the guarded block handler, processing time, callback
// timing, the once-per-thread-and-kind real-time set-up with its recorded status, flush-to-zero and the
// no-allocation rule.
#include "engines/io/AudioCallbacks.h"
#include "engines/frame/BlockHandler.h"
#include "engines/io/SeparateStreams.h"
#include "core/SpscRing.h"
#include "engines/host/VantorelEngine.h"

#include "platform/faults/FaultGuard.h"
#include "platform/threads/FloatMode.h"
#include "platform/threads/RealtimeThread.h"
#include "support/AllocationCounter.h"
#include "support/Signals.h"
#include "support/TestPlugin.h"
#include "vst/VstManager.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {
namespace audio_callbacks_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr int64_t kMs = 1'000'000;

uint32_t osThreadId() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

// An engine prepared for offline blocks, with a callback clock the test moves by hand (each reading
// advances it by `tick`) and a real-time set-up that only counts and returns `elevationResult`.
class Rig {
public:
    explicit Rig(bool realtime = false, uint32_t channels = 2) {
        // No monitor thread: its reports take the timing fields and counters these tests read.
        VantorelEngine::analyserStarter = [](VantorelEngine&) { return std::thread(); };
        EngineConfig config;
        config.channels = channels;
        config.realtime = realtime;
        engine_ = std::make_unique<VantorelEngine>(config);
        engine_->prepareOffline(kFrames);
        engine_->callbackHooks.clock = [this] {
            ++clockReadings;
            const int64_t t = now;
            now += tick;
            return t;
        };
        engine_->callbackHooks.elevate = [this](std::string_view thread) {
            ++elevations;
            lastThreadText = std::string(thread);
            return elevationResult.load();
        };
        engine_->callbackHooks.processClass = [this](std::string_view) { ++processClassCalls; };
        state().streamOpenNs = 0;
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    VantorelEngine& engine() { return *engine_; }
    DspState& state() { return *engine_->state; }

    std::vector<float> duplex(const std::vector<float>& in, uint32_t status = 0) {
        std::vector<float> out(in.size(), 7.0f);
        duplexCallback(out.data(), const_cast<float*>(in.data()), static_cast<unsigned>(in.size() / 2), 0.0, status,
                       engine_.get());
        return out;
    }

    // The separate-stream state as engine start leaves it, without the converter.
    void prepareSeparate() { prepareSeparateStreams(*engine_, kFrames, kFrames, kFrames, false); }

    int64_t now = 1000 * kMs;
    int64_t tick = 0;
    int clockReadings = 0;
    std::atomic<int> elevations{0};
    std::atomic<int32_t> elevationResult{2};
    std::atomic<int> processClassCalls{0};
    std::string lastThreadText;

private:
    std::unique_ptr<VantorelEngine> engine_;
};

bool silent(const std::vector<float>& v) {
    return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// Makes the next block handler call throw: a bank hand-off whose preset application throws.
void armThrowingHandOff(VantorelEngine& engine) {
    engine.blockHooks.applyPreset = [](VantorelEngine&, const Poco::JSON::Object::Ptr&) -> int32_t {
        throw std::runtime_error("preset failed");
    };
    engine.bankHandshake.store(FrameSyncState::Requested);
}

} // namespace

TEST(AudioCallbacksTest, StoppedEngineOutputsSilenceWithoutTheHandlerOrTiming) {
    Rig rig;
    rig.engine().running = false;
    const auto in = pinkNoise(0.5, kFrames);
    const auto out = rig.duplex(in, 3);
    EXPECT_TRUE(silent(out));
    EXPECT_EQ(rig.state().inputOverflows, 0);   // the handler would have counted the status
    EXPECT_EQ(rig.state().outputUnderflows, 0);
    EXPECT_EQ(rig.state().xrunRun, 0);
    EXPECT_EQ(rig.clockReadings, 0);
    EXPECT_EQ(rig.state().lastCallbackOutNs, 0);
    EXPECT_EQ(rig.state().maxProcessNs, 0);

    // Output callback, stopped engine: the same silence.
    rig.prepareSeparate();
    std::vector<float> block(kFrames * 2, 7.0f);
    outputCallback(block.data(), nullptr, kFrames, 0.0, 0, &rig.engine());
    EXPECT_TRUE(silent(block));
    EXPECT_EQ(rig.state().outputUnderflows, 0);
    EXPECT_EQ(rig.clockReadings, 0);
}

TEST(AudioCallbacksTest, RunningDuplexBlockGoesThroughTheHandler) {
    Rig rig;
    const auto in = pinkNoise(0.5, kFrames);
    EXPECT_EQ(rig.duplex(in, 1), in);   // every stage off: the chain passes the block through
    EXPECT_EQ(rig.state().inputOverflows, 1);
    EXPECT_EQ(rig.state().callbackExceptions.load(), 0);
}

// The device buffer never holds a sample beyond digital full scale, whichever callback fills it and
// whatever state the programme is in: an audio library that converts the block to a device's integers
// would turn -1.0001 into nearly positive full scale. Samples within full scale reach it unchanged.
TEST(AudioCallbacksTest, TheDeviceBufferHoldsEverySampleWithinFullScale) {
    platform::ScopedFlushToZero ftz;
    auto in = pinkNoise(0.9, kFrames, 2, 8);
    auto expected = in;
    const std::pair<float, float> beyond[] = {
        {-1.0001f, -1.0f}, {-1.02f, -1.0f}, {1.5f, 1.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
    for (std::size_t k = 0; k < std::size(beyond); ++k) {
        in[50 * k] = beyond[k].first;   // frame 25 k, left channel
        expected[50 * k] = beyond[k].second;
    }
    for (const bool separate : {false, true}) {
        for (const bool bypassed : {true, false}) {
            SCOPED_TRACE(std::string(separate ? "output callback" : "duplex callback") +
                         (bypassed ? ", bypassed" : ", every stage off"));
            Rig rig;
            rig.engine().bypassActive = bypassed;
            std::vector<float> device(in.size(), 7.0f);
            if (separate) {
                rig.prepareSeparate();
                // The prefill of three blocks, then the block.
                for (int k = 0; k < 3; ++k)
                    inputCallback(nullptr, in.data(), kFrames, 0.0, 0, &rig.engine());
                outputCallback(device.data(), nullptr, kFrames, 0.0, 0, &rig.engine());
            } else {
                device = rig.duplex(in);
            }
            EXPECT_EQ(device, expected);
        }
    }
}

TEST(AudioCallbacksTest, AThrowingHandlerGivesASilentCountedBlockAndLeavesTheProcessTime) {
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "output callback" : "duplex callback");
        Rig rig;
        rig.tick = 3 * kMs;
        const auto in = pinkNoise(0.5, kFrames);
        if (separate) {
            rig.prepareSeparate();
            for (int i = 0; i < 4; ++i) pushInputBlock(rig.engine(), in.data(), kFrames, 0.0, 0);
        }
        auto run = [&] {
            std::vector<float> out(in.size(), 7.0f);
            if (separate)
                EXPECT_EQ(outputCallback(out.data(), nullptr, kFrames, 0.0, 0, &rig.engine()), 0);
            else
                EXPECT_EQ(duplexCallback(out.data(), const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine()), 0);
            return out;
        };
        armThrowingHandOff(rig.engine());
        EXPECT_TRUE(silent(run()));
        EXPECT_EQ(rig.state().callbackExceptions.load(), 1);
        EXPECT_EQ(rig.state().maxProcessNs, 0);

        // The next block runs normally (the claimed hand-off is not served again) and is timed.
        const auto out = run();
        EXPECT_FALSE(silent(out));
        EXPECT_EQ(rig.state().callbackExceptions.load(), 1);
        EXPECT_EQ(rig.state().maxProcessNs, 3 * kMs);
    }
}

TEST(AudioCallbacksTest, ProcessTimeKeepsTheLargestBlock) {
    Rig rig;
    const auto in = pinkNoise(0.5, kFrames);
    for (const int64_t ms : {2, 5, 1}) {
        rig.tick = ms * kMs;
        rig.duplex(in);
    }
    EXPECT_EQ(rig.state().maxProcessNs, 5 * kMs);
    EXPECT_EQ(rig.clockReadings, 6);   // two readings per block: start and end
}

TEST(AudioCallbacksTest, CallbackTimingIsNotedBeforeTheLastCallbackTimeIsStored) {
    Rig rig;
    DspState& s = rig.state();
    s.streamOpenNs = rig.now;
    s.lastCallbackOutNs = rig.now;   // as start leaves it: no callback since the open
    const auto in = pinkNoise(0.5, kFrames);

    rig.now += 30 * kMs;
    rig.duplex(in);   // the first callback after the open: no gap, not late
    EXPECT_EQ(s.maxGapOutNs, 0);
    EXPECT_EQ(s.lateOut.load(), 0);
    EXPECT_EQ(s.lastCallbackOutNs, s.streamOpenNs + 30 * kMs);

    rig.now += 20 * kMs;
    rig.duplex(in);   // 20 ms after the previous one: beyond 17.33 ms at 48 kHz, 256 frames
    EXPECT_EQ(s.maxGapOutNs, 20 * kMs);
    EXPECT_EQ(s.lateOut.load(), 1);

    rig.now += 5 * kMs;
    rig.duplex(in);
    EXPECT_EQ(s.maxGapOutNs, 20 * kMs);
    EXPECT_EQ(s.lateOut.load(), 1);
    EXPECT_EQ(s.lateIn.load(), 0);
}

TEST(AudioCallbacksTest, NoteCallbackTimingThresholds) {
    struct Case {
        const char* what;
        int64_t previous, open, now;
        uint32_t frames, rate;
        int64_t windowsBufferNs;
        int64_t gapMax;
        int32_t late;
    };
    const int64_t t = 1'000'000'000;
    const Case cases[] = {
        {"first callback after the open", t, t, t + 50 * kMs, 256, 48000, 0, 0, 0},
        {"before the open", t - 1, t, t + 50 * kMs, 256, 48000, 0, 0, 0},
        {"rate 0", t + 1, t, t + 50 * kMs, 256, 0, 0, 0, 0},
        {"exactly at the threshold", t + 1, t, t + 1 + 17'333'333, 256, 48000, 0, 17'333'333, 0},
        {"one ns over", t + 1, t, t + 1 + 17'333'334, 256, 48000, 0, 17'333'334, 1},
        {"Windows buffer 30 ms: 32 ms is on time", t + 1, t, t + 1 + 32 * kMs, 256, 48000, 30 * kMs, 32 * kMs, 0},
        {"Windows buffer 30 ms: over 32 ms is late", t + 1, t, t + 1 + 32 * kMs + 1, 256, 48000, 30 * kMs,
         32 * kMs + 1, 1},
        {"two periods win for long blocks", t + 1, t, t + 1 + 44'666'667, 1024, 48000, 0, 44'666'667, 1},
        {"two periods plus 2 ms is on time", t + 1, t, t + 1 + 44'666'666, 1024, 48000, 0, 44'666'666, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int64_t gapMax = 0;
        std::atomic<int32_t> late{0};
        noteCallbackTiming(gapMax, late, c.now, c.previous, c.open, c.frames, c.rate, c.windowsBufferNs);
        EXPECT_EQ(gapMax, c.gapMax);
        EXPECT_EQ(late.load(), c.late);
    }
    int64_t gapMax = 40 * kMs;
    std::atomic<int32_t> late{0};
    noteCallbackTiming(gapMax, late, 2 * t, 2 * t - 5 * kMs, t, 256, 48000, 0);
    EXPECT_EQ(gapMax, 40 * kMs);   // a smaller gap leaves the maximum
}

TEST(AudioCallbacksTest, ElevationOnlyWhenRealtimeIsSetAndNothingRecordedOtherwise) {
    Rig rig(false);
    const auto in = pinkNoise(0.5, kFrames);
    std::thread([&] {
        rig.duplex(in);
        std::vector<float> out(in.size());
        outputCallback(out.data(), nullptr, kFrames, 0.0, 0, &rig.engine());
        inputCallback(nullptr, const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
    }).join();
    EXPECT_EQ(rig.elevations.load(), 0);
    EXPECT_EQ(rig.state().outThreadId, 0u);
    EXPECT_EQ(rig.state().inThreadId, 0u);
    EXPECT_EQ(rig.state().outElevations.load(), 0);
    EXPECT_EQ(rig.state().inElevations.load(), 0);
}

TEST(AudioCallbacksTest, ElevationOncePerThreadAndCallbackKind) {
    Rig rig(true);
    rig.engine().config.processPriority = "realtime";
    // The callbacks read start's copy of the thread priority; this test calls them without a start.
    rig.engine().callbackThreadPriority = "highest";
    rig.engine().running = false;   // the set-up comes before the running check
    const auto in = pinkNoise(0.5, kFrames);
    DspState& s = rig.state();

    uint32_t first = 0;
    std::thread([&] {
        first = osThreadId();
        rig.elevationResult = 2;
        rig.duplex(in);
        rig.duplex(in);   // the same thread again: not set up again
        EXPECT_EQ(rig.elevations.load(), 1);
        EXPECT_EQ(s.outThreadId, first);
        EXPECT_EQ(s.outMmcssStatus, 2);
        EXPECT_EQ(s.outElevations.load(), 1);

        // The same thread later runs the output callback (a restart into separate streams): a kind of
        // its own, so set up and counted again.
        rig.elevationResult = 1;
        std::vector<float> out(in.size());
        outputCallback(out.data(), nullptr, kFrames, 0.0, 0, &rig.engine());
        outputCallback(out.data(), nullptr, kFrames, 0.0, 0, &rig.engine());
        EXPECT_EQ(rig.elevations.load(), 2);
        EXPECT_EQ(s.outMmcssStatus, 1);
        EXPECT_EQ(s.outElevations.load(), 2);
    }).join();
    // The callbacks set up their own thread only: the process class is engine start's, on its own thread.
    EXPECT_EQ(rig.processClassCalls.load(), 0);
    EXPECT_EQ(rig.lastThreadText, "highest");

    uint32_t input = 0;
    std::thread([&] {
        input = osThreadId();
        rig.elevationResult = 3;
        inputCallback(nullptr, const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
        inputCallback(nullptr, const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
    }).join();
    EXPECT_EQ(rig.elevations.load(), 3);
    EXPECT_EQ(s.inThreadId, input);
    EXPECT_EQ(s.inMmcssStatus, 3);
    EXPECT_EQ(s.inElevations.load(), 1);
    EXPECT_EQ(s.outThreadId, first);   // the input side has fields of its own
    EXPECT_EQ(s.outMmcssStatus, 1);

    // A new library thread for the duplex stream is set up and counted.
    uint32_t second = 0;
    std::thread([&] {
        second = osThreadId();
        rig.elevationResult = 0;
        rig.duplex(in);
    }).join();
    EXPECT_NE(second, first);
    EXPECT_EQ(s.outThreadId, second);
    EXPECT_EQ(s.outMmcssStatus, 0);
    EXPECT_EQ(s.outElevations.load(), 3);
    EXPECT_EQ(rig.elevations.load(), 4);
}

// With the platform's own set-up the recorded status is what the thread really got.
TEST(AudioCallbacksTest, PlatformElevationStatusReadsBackTruthfully) {
    if (::sched_getscheduler(0) != SCHED_OTHER) GTEST_SKIP() << "the test runner itself is real-time";
    Rig rig(true);
    rig.engine().callbackHooks.elevate = nullptr;
    rig.engine().running = false;
    const auto in = pinkNoise(0.5, kFrames);
    int policy = -1;
    int priority = -1;
    uint32_t thread = 0;
    std::string described;
    std::thread([&] {
        thread = osThreadId();
        rig.duplex(in);
        policy = ::sched_getscheduler(0);
        sched_param param{};
        ::sched_getparam(0, &param);
        priority = param.sched_priority;
        described = platform::describeThreadPriority(thread);
    }).join();
    platform::setProcessClass(platform::ProcessPriorityClass::Normal);

    const DspState& s = rig.state();
    EXPECT_EQ(s.outThreadId, thread);
    EXPECT_EQ(s.outElevations.load(), 1);
    switch (s.outMmcssStatus) {
    case platform::kElevationCritical:
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(priority, platform::kProAudioFifoPriority);
        break;
    case platform::kElevationLowered:
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_LT(priority, platform::kAudioFifoPriority);
        break;
    case platform::kElevationNoTask:
        EXPECT_EQ(policy, SCHED_OTHER);
        break;
    default:
        ADD_FAILURE() << "status " << s.outMmcssStatus;
    }
    if (::getuid() == 0) {
        EXPECT_EQ(described, "TIME_CRITICAL (-20)");   // the default "time_critical"
    }
}

// The JACK library cancels its process thread when a client is closed, asynchronously and also in the
// middle of a block: here while a plug-in in slot 1 runs, where an unwinding would end the process (the
// slot is noexcept). Every callback holds the cancellation off until its block is done: the block runs to
// its end (and is timed), and only then does the thread end by the cancellation.
TEST(AudioCallbacksTest, ACancellationDuringABlockTakesEffectOnlyOnceTheBlockIsDone) {
    platform::FaultGuard::prepareThread();
    TestPlugin plugin;
    for (const bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "output callback" : "duplex callback");
        plugin.reset();
        Rig rig;
        rig.tick = kMs;
        ASSERT_TRUE(rig.engine().vstManager()->loadPlugin(1, TestPlugin::withVstPluginMain()));
        if (separate) rig.prepareSeparate();
        struct Call {
            Rig* rig;
            bool separate;
            std::vector<float> in;
            std::vector<float> out;
            std::atomic<bool> returned{false};
        } call{&rig, separate, pinkNoise(0.5, kFrames), std::vector<float>(kFrames * 2)};
        if (separate) {
            // Past the prefill, so that the output callback reaches the block handler.
            for (int i = 0; i < 4; ++i)
                inputCallback(nullptr, call.in.data(), kFrames, 0.0, 0, &rig.engine());
        }
        // The plug-in holds its block until the test lets it go.
        plugin.holdBlocks(true);
        pthread_t thread{};
        ASSERT_EQ(::pthread_create(
                      &thread, nullptr,
                      [](void* arg) -> void* {
                          auto* c = static_cast<Call*>(arg);
                          ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
                          if (c->separate) {
                              outputCallback(c->out.data(), nullptr, kFrames, 0.0, 0, &c->rig->engine());
                          } else {
                              duplexCallback(c->out.data(), c->in.data(), kFrames, 0.0, 0, &c->rig->engine());
                          }
                          // Not reached: the cancellation takes effect as the callback lets it go.
                          c->returned.store(true);
                          return nullptr;
                      },
                      &call),
                  0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (plugin.blocksInside() == 0) {
            if (std::chrono::steady_clock::now() > until) {
                plugin.holdBlocks(false);
                ::pthread_join(thread, nullptr);
                FAIL() << "the plug-in's block never started";
            }
            std::this_thread::yield();
        }
        ASSERT_EQ(::pthread_cancel(thread), 0);
        plugin.holdBlocks(false);
        timespec limit{};
        ::clock_gettime(CLOCK_REALTIME, &limit);
        limit.tv_sec += 10;
        void* result = nullptr;
        ASSERT_EQ(::pthread_timedjoin_np(thread, &result, &limit), 0) << "the cancelled callback thread never ended";
        EXPECT_FALSE(call.returned.load()) << "the cancellation was lost";
        EXPECT_FALSE(plugin.holdTimedOut());
        EXPECT_EQ(plugin.processCalls(), 1);   // the plug-in finished its block
        EXPECT_EQ(rig.state().maxProcessNs, kMs) << "the block did not run to its end";
        EXPECT_EQ(rig.state().callbackExceptions.load(), 0);
    }
}

// A plug-in that throws from its block run costs that block the plug-in's part and nothing more: the
// block leaves dry (the chain ran, no silence, nothing counted as a failed callback), the slot keeps its
// plug-in, and the next block is the plug-in's again, fully wet, without a new fade-in.
// A throw out of plug-in code ends that block's call only, and, like any other fault of a plug-in, leaves
// its slot bypassed until it is loaded again: the process, the callback and the other blocks go on.
TEST(AudioCallbacksTest, APlugInThrowingFromItsBlockLeavesThatBlockDryAndIsBypassedUntilLoadedAgain) {
    platform::FaultGuard::prepareThread();
    TestPlugin plugin;
    Rig rig;
    VstManager& plugins = *rig.engine().vstManager();
    ASSERT_TRUE(plugins.loadPlugin(1, TestPlugin::withVstPluginMain()));
    plugins.setParam(1, 0, 0.5f);   // the plug-in halves the block
    uint32_t seed = 20;
    std::vector<float> in;
    const auto run = [&] {
        in = pinkNoise(0.5, kFrames, 2, seed++);
        return rig.duplex(in);
    };
    const auto halved = [](std::vector<float> block) {
        for (float& x : block) x *= 0.5f;
        return block;
    };
    run();   // the fade-in block
    ASSERT_EQ(plugin.processCalls(), 1);
    auto out = run();
    ASSERT_EQ(out, halved(in));

    plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_EXCEPTION);
    out = run();
    EXPECT_EQ(out, in) << "the faulting block leaves dry";
    EXPECT_EQ(plugin.processEntries(), 3);
    EXPECT_EQ(plugin.processCalls(), 2);
    EXPECT_EQ(rig.state().callbackExceptions.load(), 0);

    plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_NONE);
    out = run();
    EXPECT_EQ(out, in) << "the faulted slot passes the next block dry";
    EXPECT_EQ(plugin.processEntries(), 3) << "without entering the plug-in";
    plugins.reportFaults();
    EXPECT_TRUE(plugins.getSlotConfig(1).faulted);
    EXPECT_FALSE(plugins.getSlotConfig(1).path.empty());
    EXPECT_EQ(rig.state().callbackExceptions.load(), 0);

    ASSERT_TRUE(plugins.loadPlugin(1, TestPlugin::withVstPluginMain()));
    plugins.setParam(1, 0, 0.5f);
    EXPECT_FALSE(plugins.getSlotConfig(1).faulted);
    run();   // the new instance's fade-in block
    out = run();
    EXPECT_EQ(out, halved(in)) << "loaded again, the plug-in's block is fully wet";
    EXPECT_EQ(rig.state().callbackExceptions.load(), 0);
}

TEST(AudioCallbacksTest, TheCallbacksThatRunTheChainSetUpTheFaultGuardOnTheirThread) {
    Rig rig;
    rig.engine().running = false;
    const auto in = pinkNoise(0.5, kFrames);
    std::vector<float> out(in.size());
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        bool prepared = false;
        std::thread([&] {
            if (kind == 0) duplexCallback(out.data(), const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
            if (kind == 1) outputCallback(out.data(), nullptr, kFrames, 0.0, 0, &rig.engine());
            if (kind == 2) inputCallback(nullptr, const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
            prepared = platform::FaultGuard::threadPrepared();
        }).join();
        // The input callback only fills the ring: no plug-in runs on its thread.
        EXPECT_EQ(prepared, kind != 2);
    }
}

TEST(AudioCallbacksTest, EveryCallbackTurnsOnFlushToZero) {
    Rig rig;
    rig.engine().running = false;
    const auto in = pinkNoise(0.5, kFrames);
    std::vector<float> out(in.size());
    const unsigned int saved = _mm_getcsr();
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        _mm_setcsr(saved & ~0x8040u);
        ASSERT_FALSE(platform::flushToZeroEnabled());
        if (kind == 0) duplexCallback(out.data(), const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
        if (kind == 1) outputCallback(out.data(), nullptr, kFrames, 0.0, 0, &rig.engine());
        if (kind == 2) inputCallback(nullptr, const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
        EXPECT_TRUE(platform::flushToZeroEnabled());
    }
    _mm_setcsr(saved);
}

TEST(AudioCallbacksTest, CallbacksAllocateNothingOnceRunning) {
    platform::ScopedFlushToZero ftz;
    Rig rig(true);
    ASSERT_TRUE(prepareSeparateStreams(rig.engine(), kFrames, kFrames, kFrames, true));
    const auto in = pinkNoise(0.5, kFrames);
    std::vector<float> out(in.size());
    auto all = [&] {
        duplexCallback(out.data(), const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
        inputCallback(nullptr, const_cast<float*>(in.data()), kFrames, 0.0, 0, &rig.engine());
        outputCallback(out.data(), nullptr, kFrames, 0.0, 0, &rig.engine());
    };
    for (int i = 0; i < 6; ++i) all();   // set-up, prefill
    ASSERT_FALSE(rig.state().prefilling.load());
    AllocationCounter counter;
    for (int i = 0; i < 50; ++i) all();
    EXPECT_EQ(counter.count(), 0u);
}

} // namespace audio_callbacks_test
} // namespace
