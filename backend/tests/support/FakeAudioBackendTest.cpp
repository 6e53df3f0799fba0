/*
 * Exercises the scripted fake back end through the real library interface: each test makes a
 * FakeAudioBackend before calling createAudioLibrary, so the library it gets is one of the
 * backend's fakes. Seen records what the frame callback saw, cards builds a three-device table,
 * and openDuplex opens both directions on id 3. The tests cover device ids and defaults, scripted
 * open and start results, and status, input and output delivery on the stream thread. They also
 * cover error reports that abort or do not, callback-requested stops, and the guarantee that
 * stalling waits for the block in flight.
 */
#include "support/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace {
namespace fake_audio_backend_test {
using namespace vantorel::platform;
using namespace std::chrono_literals;

namespace {

// The callback runs on the stream thread, so every field is written under the mutex, and the test
// reads them under it after the stream has stopped.
struct Seen {
    std::mutex mutex;
    std::vector<StreamStatus> statuses;
    std::vector<float> firstInput;
    unsigned int frames = 0;
    int stopAfter = 0;   // return 1 from this block on (0: never)

    // Records each block's status and frame count, copies the first input block as 2 interleaved
    // channels (frames * 2 floats), and fills the output with 0.25. It returns 1 once the call
    // count reaches stopAfter; with stopAfter = 50, calls 1 to 49 return 0 and call 50 returns 1.
    static int callback(void* out, void* in, unsigned int frames, double, StreamStatus status, void* user) {
        auto* self = static_cast<Seen*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->statuses.push_back(status);
        self->frames = frames;
        // Only the first block with input is kept, so later blocks cannot overwrite what the test
        // compares.
        if (in != nullptr && self->firstInput.empty())
            self->firstInput.assign(static_cast<float*>(in), static_cast<float*>(in) + frames * 2);
        if (out != nullptr) std::fill_n(static_cast<float*>(out), frames * 2, 0.25f);
        return self->stopAfter != 0 && static_cast<int>(self->statuses.size()) >= self->stopAfter ? 1 : 0;
    }
};

// By position these get ids 1 to 3. Playback has no input, so the first output device (id 1) is
// the default output, and Capture (id 2) is the first input device and the default input.
FakeAudioBackend::ApiTable cards() {
    FakeAudioBackend::ApiTable table;
    // The fields in order are name, inputChannels, outputChannels, sampleRates, currentSampleRate,
    // so Duplex offers only 48000 but reports 44100 as current.
    table.devices = {{"Playback (Card A)", 0, 2}, {"Capture (Card A)", 2, 0}, {"Duplex (Card B)", 8, 8, {48000}, 44100}};
    return table;
}

// The first value of each StreamParameters is the device id, as the open on the removed id 1
// shows. `frames` is read as the frames asked for and receives the frames granted.
AudioError openDuplex(AudioLibrary& library, Seen& seen, unsigned int* frames, StreamOptions* options = nullptr) {
    StreamParameters out{3, 2, 0};
    StreamParameters in{3, 2, 0};
    return library.openStream(&out, &in, kFloat32, 48000, frames, &Seen::callback, &seen, options);
}

// Waits (bounded) until the stream's thread has ended by itself; true when it has.
bool waitUntilStopped(AudioLibrary& library, const FakeAudioBackend& backend) {
    // Each wait lasts at most 100 ms when no block comes, which is the case once the stream has
    // stopped. The running state is therefore rechecked often, and the deadline bounds the whole
    // loop.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (library.isStreamRunning() && std::chrono::steady_clock::now() < until)
        backend.waitForBlocks(backend.blocksDelivered() + 1, 100ms);
    return !library.isStreamRunning();
}

} // namespace

// Wasapi is the only API given devices, so Unspecified picks it. Id 4 is past the table and
// throws.
TEST(FakeAudioBackend, DeviceTablesDefaultsAndApiChoice) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cards());
    auto library = createAudioLibrary(AudioApi::Unspecified);
    EXPECT_EQ(library->getCurrentApi(), AudioApi::Wasapi) << "the only API with devices";
    EXPECT_EQ(library->getDeviceIds(), (std::vector<unsigned int>{1, 2, 3}));
    EXPECT_EQ(library->getDefaultOutputDevice(), 1u);
    EXPECT_EQ(library->getDefaultInputDevice(), 2u);
    const DeviceInfo info = library->getDeviceInfo(3);
    EXPECT_EQ(info.name, "Duplex (Card B)");
    EXPECT_EQ(info.inputChannels, 8u);
    EXPECT_EQ(info.currentSampleRate, 44100u);
    EXPECT_THROW(library->getDeviceInfo(4), AudioLibraryError);

    FakeAudioBackend::ApiTable jack = cards();
    jack.failCreate = true;
    backend.setApi(AudioApi::Asio, jack);
    // A create that throws must not count as a live object, so only the Wasapi library stays
    // alive.
    EXPECT_THROW(createAudioLibrary(AudioApi::Asio), AudioLibraryError);
    EXPECT_EQ(backend.objectsAlive(), 1u);
}

// As with the real library, an id stands for a device within one object: it keeps its device when the
// table changes, the stream opens on the device by its place in the table at the open, and an id whose
// device is gone opens nothing.
TEST(FakeAudioBackend, IdsStandForDevicesWhenTheTableChanges) {
    // The scan hook records the read count, so after two getDeviceIds calls it reads 2.
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cards());
    unsigned int scans = 0;
    backend.setScanHook([&](unsigned int scan) { scans = scan; });
    auto library = createAudioLibrary(AudioApi::Wasapi);
    EXPECT_EQ(library->getDeviceIds(), (std::vector<unsigned int>{1, 2, 3}));
    FakeAudioBackend::ApiTable changed = cards();
    // Removing Playback retires id 1, and Newcomer is the first device not seen before, so it gets
    // the next id, 4. Ids come back in table order: Capture 2, Newcomer 4, Duplex 3.
    changed.devices.erase(changed.devices.begin());
    changed.devices.insert(changed.devices.begin() + 1, FakeAudioBackend::Device{"Newcomer"});
    backend.setApi(AudioApi::Wasapi, changed);   // Capture (Card A), Newcomer, Duplex (Card B)
    EXPECT_EQ(library->getDeviceIds(), (std::vector<unsigned int>{2, 4, 3}));
    EXPECT_EQ(scans, 2u);
    EXPECT_EQ(library->getDeviceInfo(3).name, "Duplex (Card B)");
    EXPECT_THROW(library->getDeviceInfo(1), AudioLibraryError);

    Seen seen;
    unsigned int frames = 256;
    ASSERT_EQ(openDuplex(*library, seen, &frames), AudioError::NoError);
    const auto opened = backend.openedStreams();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].outputDevice, "Duplex (Card B)");
    EXPECT_EQ(opened[0].inputDevice, "Duplex (Card B)");
    library->closeStream();
    // Id 1's device is gone from the table, so the open is refused as InvalidUse.
    StreamParameters gone{1, 2, 0};
    EXPECT_EQ(library->openStream(&gone, nullptr, kFloat32, 48000, &frames, &Seen::callback, &seen, nullptr),
              AudioError::InvalidUse);
}

// The error callback must receive the failed open and the failed start in that order.
// openedStreams holds only the successful open.
TEST(FakeAudioBackend, ScriptedOpenAndStartResultsReachTheCallerAndTheErrorCallback) {
    FakeAudioBackend backend;
    FakeAudioBackend::ApiTable table = cards();
    table.openResult = AudioError::SystemError;
    table.openText = "rate refused";
    backend.setApi(AudioApi::Wasapi, table);
    std::vector<AudioError> reported;
    auto library = createAudioLibrary(AudioApi::Wasapi, [&](AudioError type, const std::string&) { reported.push_back(type); });
    Seen seen;
    unsigned int frames = 256;
    EXPECT_EQ(openDuplex(*library, seen, &frames), AudioError::SystemError);
    EXPECT_EQ(library->getErrorText(), "rate refused");
    EXPECT_FALSE(library->isStreamOpen());

    // setApi replaces the whole table, so reusing it switches the open to success and the start to
    // failure.
    table.openResult = AudioError::NoError;
    table.startResult = AudioError::DriverError;
    table.grantedFrames = 512;
    table.grantedBuffers = 3;
    backend.setApi(AudioApi::Wasapi, table);
    StreamOptions options;
    options.numberOfBuffers = 4;
    EXPECT_EQ(openDuplex(*library, seen, &frames, &options), AudioError::NoError);
    // The granted 512 frames and 3 buffers are written back over the 256 frames and 4 buffers
    // asked for, while the record keeps the asked values.
    EXPECT_EQ(frames, 512u);
    EXPECT_EQ(options.numberOfBuffers, 3u);
    EXPECT_EQ(library->startStream(), AudioError::DriverError);
    EXPECT_FALSE(library->isStreamRunning());
    EXPECT_EQ(reported, (std::vector<AudioError>{AudioError::SystemError, AudioError::DriverError}));

    const auto opened = backend.openedStreams();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].framesAsked, 256u);
    EXPECT_EQ(opened[0].optionsAsked.numberOfBuffers, 4u);
    EXPECT_TRUE(opened[0].hasInput && opened[0].hasOutput);
}

TEST(FakeAudioBackend, StreamThreadDeliversBlocksWithScriptedStatusAndInput) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cards());
    // A time scale of 0 delivers blocks back to back, so waiting for 10 blocks is quick.
    backend.setTimeScale(0);
    backend.setInputSource([](float* in, unsigned int frames, unsigned int channels) {
        for (unsigned int i = 0; i < frames * channels; ++i) in[i] = 0.5f;
    });
    std::atomic<int> tapped{0};
    backend.setOutputTap([&](const float* out, unsigned int, unsigned int) {
        if (out[0] == 0.25f) ++tapped;
    });
    // Status scripts are consumed in queue order: blocks 1 and 2 carry the underflow, block 3 the
    // overflow, and block 4 no flag.
    backend.queueStatus(kOutputUnderflow, 2);
    backend.queueStatus(kInputOverflow, 1);
    auto library = createAudioLibrary(AudioApi::Wasapi);
    Seen seen;
    unsigned int frames = 64;
    ASSERT_EQ(openDuplex(*library, seen, &frames), AudioError::NoError);
    ASSERT_EQ(library->startStream(), AudioError::NoError);
    ASSERT_TRUE(backend.waitForBlocks(10, 10s));
    EXPECT_EQ(library->stopStream(), AudioError::NoError);
    // The stream has already stopped, so the second stop reports only a Warning.
    EXPECT_EQ(library->stopStream(), AudioError::Warning);
    library->closeStream();
    EXPECT_EQ(backend.streamsOpen(), 0u);

    std::lock_guard<std::mutex> lock(seen.mutex);
    ASSERT_GE(seen.statuses.size(), 4u);
    EXPECT_EQ(seen.statuses[0], kOutputUnderflow);
    EXPECT_EQ(seen.statuses[1], kOutputUnderflow);
    EXPECT_EQ(seen.statuses[2], kInputOverflow);
    EXPECT_EQ(seen.statuses[3], 0u);
    EXPECT_EQ(seen.frames, 64u);
    // 64 frames times 2 channels gives 128 samples, all 0.5 from the input source.
    EXPECT_EQ(seen.firstInput, std::vector<float>(128, 0.5f));
    // The tap sees Seen's 0.25 output on every delivered block, and at least 10 were delivered
    // before the stop.
    EXPECT_GE(tapped.load(), 10);
}

TEST(FakeAudioBackend, AnErrorReportAbortsTheStreamAWarningDoesNot) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cards());
    backend.setTimeScale(0);
    std::mutex mutex;
    std::vector<std::pair<AudioError, std::string>> reported;
    auto library = createAudioLibrary(AudioApi::Wasapi, [&](AudioError type, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        reported.emplace_back(type, text);
    });
    Seen seen;
    unsigned int frames = 64;
    ASSERT_EQ(openDuplex(*library, seen, &frames), AudioError::NoError);
    ASSERT_EQ(library->startStream(), AudioError::NoError);
    backend.queueError(AudioError::Warning, "late");
    // After three more blocks the warning has surely been reported, yet the stream must still run.
    ASSERT_TRUE(backend.waitForBlocks(backend.blocksDelivered() + 3, 10s));
    EXPECT_TRUE(library->isStreamRunning());
    backend.queueError(AudioError::DeviceDisconnect, "unplugged");
    ASSERT_TRUE(waitUntilStopped(*library, backend)) << "the disconnect did not abort the stream within 10 s";
    // The abort ends the stream thread but leaves the stream open for the caller to close.
    EXPECT_TRUE(library->isStreamOpen()) << "aborted, not closed";
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[1], std::make_pair(AudioError::DeviceDisconnect, std::string("unplugged")));
}

TEST(FakeAudioBackend, StallHoldsEveryStreamAndACallbackResultStopsIt) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cards());
    backend.setTimeScale(0);
    auto library = createAudioLibrary(AudioApi::Wasapi);
    Seen seen;
    seen.stopAfter = 50;
    unsigned int frames = 64;
    ASSERT_EQ(openDuplex(*library, seen, &frames), AudioError::NoError);
    // Stalled before the start, so the stream runs but no block may land within 100 ms.
    backend.setStalled(true);
    ASSERT_EQ(library->startStream(), AudioError::NoError);
    EXPECT_FALSE(backend.waitForBlocks(1, 100ms));
    backend.setStalled(false);
    ASSERT_TRUE(backend.waitForBlocks(50, 10s));
    ASSERT_TRUE(waitUntilStopped(*library, backend)) << "the callback's result did not stop the stream within 10 s";
    // The block that returned 1 counts as delivered, and no block follows it.
    EXPECT_EQ(backend.blocksDelivered(), 50u);
    EXPECT_EQ(backend.streamsRunning(), 0u);
}

// Stalling returns only once the block in flight has landed, so that a test can take "no block after
// this" for granted without sleeping.
TEST(FakeAudioBackend, StallingWaitsForTheBlockInFlight) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, cards());
    backend.setTimeScale(0);
    std::mutex mutex;
    std::condition_variable changed;
    bool inBlock = false;
    bool release = false;
    // The callback lambda captures nothing so it converts to a plain function pointer, and it
    // reaches the test's state through this struct passed as user data.
    struct Gate {
        std::mutex* mutex;
        std::condition_variable* changed;
        bool* inBlock;
        bool* release;
    } gate{&mutex, &changed, &inBlock, &release};
    // Every block announces itself and then waits (bounded) for the test to let it go.
    auto held = [](void*, void*, unsigned int, double, StreamStatus, void* user) -> int {
        auto& g = *static_cast<Gate*>(user);
        std::unique_lock<std::mutex> lock(*g.mutex);
        *g.inBlock = true;
        g.changed->notify_all();
        // The wait is bounded so a broken test fails after 10 s instead of hanging.
        g.changed->wait_for(lock, 10s, [&] { return *g.release; });
        *g.inBlock = false;
        return 0;
    };
    auto library = createAudioLibrary(AudioApi::Wasapi);
    StreamParameters out{3, 2, 0};
    unsigned int frames = 64;
    ASSERT_EQ(library->openStream(&out, nullptr, kFloat32, 48000, &frames, held, &gate, nullptr), AudioError::NoError);
    ASSERT_EQ(library->startStream(), AudioError::NoError);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A block must be inside the callback before stalling, so that setStalled has a block in
        // flight to wait for.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inBlock; })) << "no block began within 10 s";
    }

    // setStalled blocks until the held block finishes, and only this thread can release it, so it
    // must run on another thread.
    auto stalling = std::async(std::launch::async, [&] { backend.setStalled(true); });
    EXPECT_EQ(stalling.wait_for(100ms), std::future_status::timeout) << "stalling returned while a block ran";
    {
        std::lock_guard<std::mutex> lock(mutex);
        // release stays true, so every later block passes straight through the gate.
        release = true;
    }
    changed.notify_all();
    ASSERT_EQ(stalling.wait_for(10s), std::future_status::ready) << "stalling did not return within 10 s";
    stalling.get();
    const uint64_t landed = backend.blocksDelivered();
    // Once stalling has returned, the count must not grow while stalled.
    EXPECT_FALSE(backend.waitForBlocks(landed + 1, 100ms)) << "a block ran while stalled";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(inBlock);
    }
    backend.setStalled(false);
    // Lifting the stall must let blocks flow again, and closeStream then ends the running stream.
    EXPECT_TRUE(backend.waitForBlocks(landed + 3, 10s)) << "no blocks after the stall ended";
    library->closeStream();
}

} // namespace fake_audio_backend_test
} // namespace
