// The block handler against the threads it meets, run under ThreadSanitizer: a control thread handing
// over a bypass change and a bank preset, consumers taking blocks out of their rings while the audio
// thread fills them, and a monitor reading the readouts while blocks run.
#include "streaming/recorder/FileWriter.h"
#include "support/RecorderRing.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/control/ParamLock.h"
#include "engines/host/VantorelEngine.h"
#include "streaming/StreamManager.h"
#include "support/BoundedWait.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {
namespace block_handler_concurrency_test {
using namespace vantorel;

namespace {

constexpr uint32_t kFrames = 64;

std::unique_ptr<VantorelEngine> preparedEngine() {
    auto engine = std::make_unique<VantorelEngine>(EngineConfig{});
    engine->prepareOffline(kFrames);
    return engine;
}

// The requester's side of a hand-off, without sleeping: set up, store Requested, wait for Done, Idle.
void requestAndWait(std::atomic<FrameSyncState>& word) {
    word.store(FrameSyncState::Requested);
    if (!test::waitBounded([&] { return word.load(std::memory_order_acquire) == FrameSyncState::Done; }))
        ADD_FAILURE() << "the audio thread did not finish the hand-off within 20 s";
    word.store(FrameSyncState::Idle, std::memory_order_release);
}

} // namespace

TEST(BlockHandlerConcurrency, BypassAndBankHandOffsFromAControlThread) {
    auto engine = preparedEngine();
    std::atomic<int32_t> applied{0};
    std::atomic<bool> heldWhileApplying{false};
    engine->blockHooks.applyPreset = [&](VantorelEngine&, const Poco::JSON::Object::Ptr& preset) -> int32_t {
        heldWhileApplying = paramsHeld;
        applied.fetch_add(1);
        return preset && preset->has("stages") ? preset->getValue<int32_t>("stages") : -1;
    };

    std::atomic<bool> stop{false};
    std::vector<float> in(kFrames * 2, 0.25f), out(in.size());
    std::thread audio([&] {
        while (!stop.load()) engine->processBlock(out.data(), in.data(), kFrames, 0);
    });

    int32_t stagesSeen = 0;
    std::thread control([&] {
        for (int round = 0; round < 20; ++round) {
            {
                std::lock_guard<std::mutex> lock(engine->bypassMutex);
                engine->bypassRequested = round % 2 == 0;
                requestAndWait(engine->bypassHandshake);
            }
            std::lock_guard<std::mutex> bank(engine->bankMutex);
            Poco::JSON::Object::Ptr preset = new Poco::JSON::Object;
            preset->set("stages", round);
            engine->state->parkedPreset = preset;
            engine->state->parkedOrderValid = false;
            requestAndWait(engine->bankHandshake);
            stagesSeen = relaxedLoad(engine->state->parkedStagesApplied);
            EXPECT_EQ(stagesSeen, round);
            engine->state->parkedPreset = nullptr;
        }
    });
    control.join();
    stop = true;
    audio.join();

    EXPECT_EQ(applied.load(), 20);
    EXPECT_TRUE(heldWhileApplying.load());
    EXPECT_FALSE(engine->bypassActive.load());   // the last round asked for bypass off
    EXPECT_EQ(stagesSeen, 19);
}

TEST(BlockHandlerConcurrency, ConsumersReceiveWholeBlocksInOrderWhileTheAudioThreadFillsTheirRings) {
    auto engine = preparedEngine();
    FileWriter& recorder = *engine->fileWriter();
    test::openRecorderRingWithoutWriter(recorder, 48000, 2, kFrames);
    recorder.enabled = true;
    StreamConnection& stream = *engine->streamManager()->connection(4);
    engine->streamManager()->setAudioFormat(48000, kFrames, 2);
    stream.enabled = true;

    constexpr int kBlocks = 3000;
    std::atomic<bool> audioDone{false};

    // A consumer as the recorder's and the stream workers' loops take blocks: wait on the condition
    // (the stream's on the outputs' shared bell) for a block, pop it under the lock, look at it outside.
    auto consume = [&](std::mutex& mutex, auto& wake, AudioBlockRing& ring) -> int {
        std::vector<float> block;
        int32_t tag = 0;
        float last = -1.0f;
        int received = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait_for(lock, std::chrono::milliseconds(50), [&] { return ring.count() > 0 || audioDone.load(); });
                if (!ring.pop(block, tag)) {
                    if (audioDone.load()) break;
                    continue;
                }
            }
            ++received;
            EXPECT_EQ(tag, 2);
            EXPECT_EQ(block.size(), kFrames * 2u);
            // Every sample of a block carries its number: blocks are whole and in order.
            EXPECT_EQ(std::count(block.begin(), block.end(), block[0]), static_cast<long>(block.size()));
            EXPECT_GT(block[0], last);
            last = block[0];
        }
        return received;
    };
    int recorderReceived = 0, streamReceived = 0;
    std::thread recorderThread([&] { recorderReceived = consume(recorder.ringMutex, recorder.ringCondition, recorder.ring); });
    std::thread streamThread([&] { streamReceived = consume(stream.ringMutex, stream.ringCv, stream.ring); });

    std::vector<float> in(kFrames * 2), out(in.size());
    for (int b = 0; b < kBlocks; ++b) {
        std::fill(in.begin(), in.end(), static_cast<float>(b) * 1e-4f);
        engine->processBlock(out.data(), in.data(), kFrames, 0);
    }
    audioDone = true;
    recorderThread.join();
    streamThread.join();

    // What was not received was skipped on a busy lock or dropped on a full ring; never more than sent.
    EXPECT_GT(recorderReceived, 0);
    EXPECT_GT(streamReceived, 0);
    EXPECT_LE(recorderReceived, kBlocks);
    EXPECT_LE(streamReceived, kBlocks);
}

TEST(BlockHandlerConcurrency, AMonitorReadsReadoutsWhileBlocksRun) {
    auto engine = preparedEngine();
    int64_t now = 1'000'000'000;
    engine->blockHooks.clock = [&now] { return now += 50'000'000; };
    std::atomic<bool> stop{false};
    std::thread monitor([&] {
        DspState& s = *engine->state;
        while (!stop.load()) {
            const int32_t count = relaxedLoad(s.goniometerCount);
            for (int32_t k = 0; k < count && k < 32; ++k) (void)relaxedLoad(s.goniometerL[k]);
            (void)relaxedLoad(s.corrIn);
            (void)relaxedLoad(s.outMomentary);
            (void)atomicTake(s.outPeak[0], 0.0f);
            (void)std::atomic_ref<int64_t>(s.outputUnderflows).load();
            (void)std::atomic_ref<bool>(s.xrunRunFlag).exchange(false);
            (void)relaxedLoad(s.natdynBoostDb[0]);
            (void)relaxedLoad(s.truebassAddDb);
            (void)engine->bypassActive.load();
        }
    });
    std::vector<float> in(kFrames * 2, 0.3f), out(in.size());
    for (int b = 0; b < 2000; ++b) engine->processBlock(out.data(), in.data(), kFrames, b % 3 == 0 ? 2u : 0u);
    stop = true;
    monitor.join();
    EXPECT_GT(engine->state->outputUnderflows, 0);
}

} // namespace block_handler_concurrency_test
} // namespace
