// The RtAudio adapter against a JACK server with the dummy driver: devices, a running stream, a refused
// open and a server that goes away under an open stream.
#include "platform/audio/AudioLibrary.h"
#include "platform/audio/RtAudioAdapter.h"
#include "support/Deadline.h"
#include "support/JackDummyServer.h"
#include "support/JackGraph.h"
#include "support/JackTestClient.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <map>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace {
namespace rt_audio_adapter_jack_test {
using namespace vantorel::platform;
using vantorel::test::JackDummyServer;
using vantorel::test::JackGraph;
using vantorel::test::JackTestClient;

namespace {

struct Reports {
    std::mutex mutex;
    std::vector<std::pair<AudioError, std::string>> items;

    ErrorCallback callback() {
        return [this](AudioError type, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            items.emplace_back(type, text);
        };
    }
    std::vector<std::pair<AudioError, std::string>> copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return items;
    }
};

struct Blocks {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;

    static int callback(void* out, void*, unsigned int frames, double, StreamStatus, void* user) {
        auto* self = static_cast<Blocks*>(user);
        if (out != nullptr) std::fill_n(static_cast<float*>(out), frames * 2, 0.0f);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->count;
        }
        self->arrived.notify_all();
        return 0;
    }
    bool waitFor(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
};

unsigned int deviceNamed(AudioLibrary& library, const std::string& name) {
    for (unsigned int id : library.getDeviceIds()) {
        if (library.getDeviceInfo(id).name == name) return id;
    }
    return 0;
}

unsigned int systemDevice(AudioLibrary& library) { return deviceNamed(library, "system"); }

std::vector<std::string> deviceNames(AudioLibrary& library) {
    std::vector<std::string> names;
    for (unsigned int id : library.getDeviceIds()) names.push_back(library.getDeviceInfo(id).name);
    return names;
}

AudioError openDuplex(AudioLibrary& library, unsigned int device, unsigned int rate, Blocks& blocks,
                      unsigned int* frames) {
    StreamParameters out{device, 2, 0};
    StreamParameters in{device, 2, 0};
    StreamOptions options;
    options.streamName = "quillbrook.vantorel";
    options.numberOfBuffers = 4;
    return library.openStream(&out, &in, kFloat32, rate, frames, &Blocks::callback, &blocks, &options);
}

// A JACK server that takes connections and never answers one, the way a server wedged under load looks to
// its clients; the process's clients are pointed at it while it lives.
class SilentJackServer {
public:
    SilentJackServer() {
        const char* previous = std::getenv("JACK_DEFAULT_SERVER");
        if (previous != nullptr) previous_ = previous;
        hadPrevious_ = previous != nullptr;
        const std::string name = "vantorel-silent-" + std::to_string(::getpid());
        path_ = "/dev/shm/jack_" + name + "_" + std::to_string(::getuid()) + "_0";
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                 ::listen(fd_, 16) == 0;
        ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    }
    ~SilentJackServer() { stop(); }
    bool listening() const { return bound_; }
    // Closing the socket ends every client's wait with an error.
    void stop() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        ::unlink(path_.c_str());
        if (hadPrevious_) ::setenv("JACK_DEFAULT_SERVER", previous_.c_str(), 1);
        else ::unsetenv("JACK_DEFAULT_SERVER");
    }

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
    int fd_ = -1;
    bool bound_ = false;
};

} // namespace

TEST(RtAudioAdapterJack, AServerThatNeverAnswersFailsTheDeviceListInBoundedTimeUntilTheCallReturns) {
    Reports reports;
    {
        SilentJackServer silent;
        ASSERT_TRUE(silent.listening());
        auto library = createAudioLibrary(AudioApi::Asio, reports.callback());
        {
            vantorel::test::Deadline bound("a device list from a server that never answers", std::chrono::seconds(10));
            EXPECT_TRUE(library->getDeviceIds().empty());
        }
        EXPECT_EQ(library->getErrorText(), RtAudioAdapter::kJackStalledText);
        const auto items = reports.copy();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items.back().first, AudioError::DriverError);
        // While that call is still inside the JACK library, nothing of the process enters it again: later
        // calls and new objects fail at once with the same text.
        ASSERT_EQ(RtAudioAdapter::jackCallsInFlight(), 1);
        {
            vantorel::test::Deadline bound("a device list after an overrun", std::chrono::seconds(1));
            EXPECT_TRUE(library->getDeviceIds().empty());
            EXPECT_EQ(library->getErrorText(), RtAudioAdapter::kJackStalledText);
            try {
                (void)createAudioLibrary(AudioApi::Asio);
                ADD_FAILURE() << "a JACK object was made while a JACK call overran";
            } catch (const AudioLibraryError& e) {
                EXPECT_EQ(std::string(e.what()), RtAudioAdapter::kJackStalledText);
            }
        }
    }
    // The silent server is gone: the call returns, and JACK is entered again.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (RtAudioAdapter::jackCallsInFlight() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(RtAudioAdapter::jackCallsInFlight(), 0) << "the overrun call never left the JACK library";
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server;
    auto library = createAudioLibrary(AudioApi::Asio);
    EXPECT_NE(systemDevice(*library), 0u);
}

TEST(RtAudioAdapterJack, ListsTheDummyServerAsOneDeviceAtItsRate) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server;
    auto library = createAudioLibrary(AudioApi::Asio);
    EXPECT_EQ(library->getCurrentApi(), AudioApi::Asio);
    const unsigned int id = systemDevice(*library);
    ASSERT_NE(id, 0u);
    const DeviceInfo info = library->getDeviceInfo(id);
    EXPECT_EQ(info.ID, id);
    EXPECT_EQ(info.inputChannels, 2u);
    EXPECT_EQ(info.outputChannels, 2u);
    EXPECT_EQ(info.currentSampleRate, 48000u);
    EXPECT_EQ(library->getDefaultInputDevice(), id);
    EXPECT_EQ(library->getDefaultOutputDevice(), id);
    // Ids stay with their device across enumerations.
    EXPECT_EQ(systemDevice(*library), id);
    EXPECT_THROW(library->getDeviceInfo(id + 1000), AudioLibraryError);
}

// A device id stands for its client's name: the stream opens on that client wherever it stands in the server's
// list by then (a client before it went away), and its ports, and only they, are connected to the stream's.
// The stream's own client is no device for any object of the process, and an id whose client has gone fails
// the open with a text that names it.
TEST(RtAudioAdapterJack, AStreamOpensOnTheClientItsIdNamesAndTheOwnClientIsNoDevice) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server;
    auto early = std::make_unique<JackTestClient>("early", 2, 0);
    auto bars = std::make_unique<JackTestClient>("barsdev", 2, 0);
    const JackGraph graph("vantorel-graph");
    auto library = createAudioLibrary(AudioApi::Asio);
    EXPECT_EQ(deviceNames(*library), (std::vector<std::string>{"system", "early", "barsdev"}));
    const unsigned int id = deviceNamed(*library, "barsdev");
    ASSERT_NE(id, 0u);

    early.reset();
    Blocks blocks;
    unsigned int frames = 256;
    ASSERT_EQ(openDuplex(*library, id, 48000, blocks, &frames), AudioError::NoError) << library->getErrorText();
    ASSERT_EQ(library->startStream(), AudioError::NoError) << library->getErrorText();
    EXPECT_TRUE(blocks.waitFor(4));
    const std::map<std::string, std::set<std::string>> expected{
        {"quillbrook.vantorel:inport 0", {"barsdev:out_1"}},
        {"quillbrook.vantorel:inport 1", {"barsdev:out_2"}},
        {"quillbrook.vantorel:outport 0", {"barsdev:in_1"}},
        {"quillbrook.vantorel:outport 1", {"barsdev:in_2"}},
    };
    EXPECT_EQ(graph.connections("quillbrook.vantorel"), expected);

    auto other = createAudioLibrary(AudioApi::Asio);
    EXPECT_EQ(deviceNames(*other), (std::vector<std::string>{"system", "barsdev"}));
    EXPECT_EQ(deviceNames(*library), (std::vector<std::string>{"system", "barsdev"}));

    EXPECT_EQ(library->stopStream(), AudioError::NoError);
    library->closeStream();
    bars.reset();
    EXPECT_EQ(openDuplex(*library, id, 48000, blocks, &frames), AudioError::InvalidDevice);
    EXPECT_EQ(library->getErrorText(), "RtAudio openStream: the device 'barsdev' is no longer available");
    EXPECT_FALSE(library->isStreamOpen());
}

TEST(RtAudioAdapterJack, RunsAStreamAndReportsWarningsAsWarnings) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server;
    Reports reports;
    auto library = createAudioLibrary(AudioApi::Asio, reports.callback());
    Blocks blocks;
    unsigned int frames = 128;
    ASSERT_EQ(openDuplex(*library, systemDevice(*library), 48000, blocks, &frames), AudioError::NoError)
        << library->getErrorText();
    EXPECT_EQ(frames, 256u) << "the server's period wins";
    EXPECT_TRUE(library->isStreamOpen());

    // Stopping a stream that never started is a warning, which the library numbers 0.
    EXPECT_EQ(library->stopStream(), AudioError::Warning);
    const auto seen = reports.copy();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, AudioError::Warning);
    EXPECT_FALSE(library->getErrorText().empty());

    ASSERT_EQ(library->startStream(), AudioError::NoError);
    EXPECT_TRUE(blocks.waitFor(10));
    EXPECT_TRUE(library->isStreamRunning());
    EXPECT_EQ(library->stopStream(), AudioError::NoError);
    EXPECT_FALSE(library->isStreamRunning());
    library->closeStream();
    EXPECT_FALSE(library->isStreamOpen());
    library->closeStream();   // closing again changes nothing
    EXPECT_FALSE(library->isStreamOpen());
}

TEST(RtAudioAdapterJack, FailedOpenReturnsTheErrorAndReportsIt) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server;
    Reports reports;
    auto library = createAudioLibrary(AudioApi::Asio, reports.callback());
    Blocks blocks;
    unsigned int frames = 256;
    // The server runs at 48000 Hz; another rate is refused as a system error.
    EXPECT_EQ(openDuplex(*library, systemDevice(*library), 44100, blocks, &frames), AudioError::SystemError);
    EXPECT_NE(library->getErrorText().find("44100"), std::string::npos) << library->getErrorText();
    ASSERT_FALSE(reports.copy().empty());
    EXPECT_EQ(reports.copy().back().first, AudioError::SystemError);
    EXPECT_FALSE(library->isStreamOpen());

    EXPECT_EQ(openDuplex(*library, 9999, 48000, blocks, &frames), AudioError::InvalidUse);
}

// The library closes a stream whose server went away from a thread of its own; closing and deleting the
// object right after must neither race that thread nor wait for a drain that never comes.
TEST(RtAudioAdapterJack, ClosingAfterTheServerWentAwayIsSafe) {
    VANTOREL_REQUIRE_PEER("jackd");
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        JackDummyServer server;
        auto library = createAudioLibrary(AudioApi::Asio);
        Blocks blocks;
        unsigned int frames = 256;
        ASSERT_EQ(openDuplex(*library, systemDevice(*library), 48000, blocks, &frames), AudioError::NoError)
            << library->getErrorText();
        ASSERT_EQ(library->startStream(), AudioError::NoError);
        ASSERT_TRUE(blocks.waitFor(3));
        server.kill();
        if (variant == 0) {
            library.reset();   // straight to deletion
            continue;
        }
        if (variant == 2) {
            // After the library's own close has finished.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (library->isStreamOpen() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_FALSE(library->isStreamOpen()) << "the library did not close the stream of the lost server within 10 s";
        }
        if (library->isStreamRunning()) library->stopStream();
        if (library->isStreamOpen()) library->closeStream();
        library->closeStream();
        EXPECT_FALSE(library->isStreamRunning());
        library.reset();
    }
}

namespace {

// A block that takes several periods and counts how many blocks began and how many ran to their end. It
// is noexcept, as the engine's block is: a thread unwound in the middle of it ends the process.
struct SlowBlocks {
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};

    static int callback(void* out, void*, unsigned int frames, double, StreamStatus, void* user) noexcept {
        auto* self = static_cast<SlowBlocks*>(user);
        self->begun.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        while (std::chrono::steady_clock::now() < until) {
        }
        if (out != nullptr) std::fill_n(static_cast<float*>(out), frames * 2, 0.0f);
        self->ended.fetch_add(1);
        return 0;
    }
};

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace

// When a server stops, the JACK library ends the client's threads by cancelling them, and its last
// notices arrive while the stream is already being closed. Whether the stream was running a long block
// or was stopped when its server went away, the stream gets closed, no block is cut off half-way, and a
// fresh server under the same name then serves a new stream of the same process.
TEST(RtAudioAdapterJack, AStreamLostDuringABlockOrWhileStoppedIsClosedAndJackStaysUsable) {
    VANTOREL_REQUIRE_PEER("jackd");
    for (const bool stoppedFirst : {false, true}) {
        SCOPED_TRACE(stoppedFirst ? "stopped when the server went away" : "a block in progress");
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            auto server = std::make_unique<JackDummyServer>();
            auto library = createAudioLibrary(AudioApi::Asio);
            SlowBlocks blocks;
            unsigned int frames = 256;
            StreamParameters out{systemDevice(*library), 2, 0};
            StreamParameters in{out.deviceId, 2, 0};
            StreamOptions options;
            options.streamName = "quillbrook.vantorel";
            ASSERT_EQ(library->openStream(&out, &in, kFloat32, 48000, &frames, &SlowBlocks::callback, &blocks, &options),
                      AudioError::NoError);
            ASSERT_EQ(library->startStream(), AudioError::NoError);
            ASSERT_TRUE(waitUntil([&] { return blocks.ended.load() >= 3; }, std::chrono::seconds(10)));
            if (stoppedFirst) ASSERT_EQ(library->stopStream(), AudioError::NoError);
            server->kill();
            if (!stoppedFirst) {
                EXPECT_TRUE(waitUntil([&] { return !library->isStreamOpen(); }, std::chrono::seconds(10)))
                    << "the stream of the lost server was not closed within 10 s";
            }
            const auto closeStart = std::chrono::steady_clock::now();
            library->stopStream();
            library->closeStream();
            library.reset();
            EXPECT_LT(std::chrono::steady_clock::now() - closeStart, std::chrono::seconds(10));
            EXPECT_EQ(blocks.begun.load(), blocks.ended.load()) << "a block was cut off half-way";
            EXPECT_TRUE(waitUntil([] { return RtAudioAdapter::jackStreamsClosingAfterLoss() == 0; }, std::chrono::seconds(10)));

            // The process still opens JACK clients: a fresh server serves a new stream.
            server = std::make_unique<JackDummyServer>();
            auto fresh = createAudioLibrary(AudioApi::Asio);
            Blocks running;
            ASSERT_EQ(openDuplex(*fresh, systemDevice(*fresh), 48000, running, &frames), AudioError::NoError)
                << fresh->getErrorText();
            ASSERT_EQ(fresh->startStream(), AudioError::NoError);
            EXPECT_TRUE(running.waitFor(5));
            fresh->stopStream();
            fresh->closeStream();
        }
    }
}

// A server that stops answering in the middle of a stream's life (suspended here) must not hold the caller
// of an open, a start or a stop: each fails within its bound with a text, the object gives its stream up
// (no block reaches the callback any more, so its owner may free what the callback uses), and until the
// call that overran has returned, JACK is not entered again. Once the server answers again, that call
// returns, the given-up stream is closed in the background, and the process opens JACK streams again.
TEST(RtAudioAdapterJack, AServerThatStopsAnsweringFailsStreamCallsInBoundedTimeUntilTheCallReturns) {
    VANTOREL_REQUIRE_PEER("jackd");
    enum class Call { Open, Start, Stop };
    for (const Call overrunning : {Call::Open, Call::Start, Call::Stop}) {
        SCOPED_TRACE(overrunning == Call::Open ? "open" : overrunning == Call::Start ? "start" : "stop");
        JackDummyServer server;
        Reports reports;
        auto library = createAudioLibrary(AudioApi::Asio, reports.callback());
        const unsigned int device = systemDevice(*library);
        ASSERT_NE(device, 0u);
        Blocks blocks;
        unsigned int frames = 256;
        AudioError result = AudioError::NoError;
        if (overrunning != Call::Open) {
            ASSERT_EQ(openDuplex(*library, device, 48000, blocks, &frames), AudioError::NoError);
            if (overrunning == Call::Stop) {
                ASSERT_EQ(library->startStream(), AudioError::NoError);
                ASSERT_TRUE(blocks.waitFor(3));
            }
        }
        server.freeze();
        {
            vantorel::test::Deadline bound("a stream call on a server that stopped answering", std::chrono::seconds(10));
            if (overrunning == Call::Open) result = openDuplex(*library, device, 48000, blocks, &frames);
            if (overrunning == Call::Start) result = library->startStream();
            if (overrunning == Call::Stop) result = library->stopStream();
        }
        EXPECT_EQ(result, AudioError::DriverError);
        EXPECT_EQ(library->getErrorText(), RtAudioAdapter::kJackStalledText);
        ASSERT_FALSE(reports.copy().empty());
        EXPECT_EQ(reports.copy().back().second, RtAudioAdapter::kJackStalledText);
        EXPECT_FALSE(library->isStreamOpen()) << "the stream was not given up";
        EXPECT_GE(RtAudioAdapter::jackCallsInFlight(), 1);
        {
            // Everything after the overrun returns at once: the object's own calls, its destruction, and
            // every other JACK entry of the process.
            vantorel::test::Deadline bound("JACK calls after an overrun", std::chrono::seconds(1));
            EXPECT_EQ(library->startStream(), AudioError::DriverError);
            EXPECT_EQ(library->getErrorText(), RtAudioAdapter::kJackStalledText);
            library->closeStream();
            library.reset();
            try {
                (void)createAudioLibrary(AudioApi::Asio);
                ADD_FAILURE() << "a JACK object was made while a JACK call overran";
            } catch (const AudioLibraryError& e) {
                EXPECT_EQ(std::string(e.what()), RtAudioAdapter::kJackStalledText);
            }
        }
        int blocksSeen = 0;
        {
            std::lock_guard<std::mutex> lock(blocks.mutex);
            blocksSeen = blocks.count;
        }

        server.thaw();
        EXPECT_TRUE(waitUntil([] { return RtAudioAdapter::jackCallsInFlight() == 0; }, std::chrono::seconds(30)))
            << "the call that overran never left the JACK library";
        {
            std::lock_guard<std::mutex> lock(blocks.mutex);
            EXPECT_EQ(blocks.count, blocksSeen) << "a block reached the callback of a stream that was given up";
        }
        // JACK is entered again: a new stream runs (on a fresh server, as the suspended one may have dropped
        // its clients for not answering in time).
        JackDummyServer fresh;
        auto again = createAudioLibrary(AudioApi::Asio);
        Blocks running;
        ASSERT_EQ(openDuplex(*again, systemDevice(*again), 48000, running, &frames), AudioError::NoError)
            << again->getErrorText();
        ASSERT_EQ(again->startStream(), AudioError::NoError);
        EXPECT_TRUE(running.waitFor(5));
        EXPECT_EQ(again->stopStream(), AudioError::NoError);
        again->closeStream();
    }
}

// The server's period changed under a running stream (jack_bufsize), longer and then shorter: the library
// alone would hand on no more blocks ("cannot process!") and the JACK library would drop the client. The
// callback goes on getting blocks of the period the stream was opened with, the adapter tells both periods,
// and what comes in goes out unchanged: a peer's signal passed straight through comes back sample for
// sample after each change (delayed by the difference after the shorter one).
namespace {

struct PassThrough {
    std::atomic<int> blocks{0};
    std::atomic<unsigned int> wrongSize{0};
    unsigned int expected = 0;

    static int callback(void* out, void* in, unsigned int frames, double, StreamStatus, void* user) {
        auto* self = static_cast<PassThrough*>(user);
        if (frames != self->expected) self->wrongSize.store(frames);
        if (out != nullptr && in != nullptr)
            std::memcpy(out, in, std::size_t(frames) * 2 * sizeof(float));
        self->blocks.fetch_add(1);
        return 0;
    }
};

} // namespace

TEST(RtAudioAdapterJack, AStreamGoesOnInItsOwnBlocksAcrossANewServerPeriod) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("jack_bufsize");
    JackDummyServer server(48000, 256);
    Reports reports;
    auto library = createAudioLibrary(AudioApi::Asio, reports.callback());
    PassThrough through;
    through.expected = 256;
    unsigned int frames = 256;
    StreamParameters out{systemDevice(*library), 2, 0};
    StreamParameters in{systemDevice(*library), 2, 0};
    StreamOptions options;
    options.streamName = "quillbrook.vantorel";
    ASSERT_EQ(library->openStream(&out, &in, kFloat32, 48000, &frames, &PassThrough::callback, &through, &options),
              AudioError::NoError)
        << library->getErrorText();
    ASSERT_EQ(frames, 256u);
    EXPECT_EQ(library->streamPeriod().opened, 256u);
    EXPECT_FALSE(library->streamPeriod().changed());
    ASSERT_EQ(library->startStream(), AudioError::NoError);
    JackTestClient peer("period-peer", 2, 48000 * 30);
    ASSERT_TRUE(peer.connectTo("quillbrook.vantorel"));

    const std::vector<float> signal = vantorel::test::knownSignal(48000, 2);
    for (const unsigned int period : {1024u, 128u}) {
        SCOPED_TRACE(period);
        ASSERT_EQ(std::system(("jack_bufsize " + std::to_string(period) + " > /dev/null").c_str()), 0);
        ASSERT_TRUE(waitUntil([&] { return library->streamPeriod().now == period; }, std::chrono::seconds(5)));
        EXPECT_EQ(library->streamPeriod().opened, 256u);
        EXPECT_TRUE(library->streamPeriod().changed());

        const std::string failure = vantorel::test::compareOnACleanPass({&peer}, std::chrono::seconds(60), [&] {
            const int before = through.blocks.load();
            peer.play(signal);
            if (!peer.waitRecorded(48000 + 4096)) return std::string("the recording stopped");
            if (through.blocks.load() - before < 48000 / 256) return std::string("the blocks stopped");
            const std::vector<float> recorded = peer.recorded();
            const long at = vantorel::test::findOffset(recorded, signal, 2);
            if (at < 0 || recorded.size() < std::size_t(at) * 2 + signal.size() ||
                !std::equal(signal.begin(), signal.end(), recorded.begin() + at * 2))
                return std::string("the signal did not come back unchanged");
            return std::string();
        });
        EXPECT_EQ(failure, "");
        EXPECT_EQ(through.wrongSize.load(), 0u) << "a block of another size than the stream was opened with";
    }
    EXPECT_TRUE(library->isStreamRunning());
    EXPECT_EQ(library->stopStream(), AudioError::NoError);
    library->closeStream();
}

} // namespace rt_audio_adapter_jack_test
} // namespace
