// The stream manager is called from the WebSocket workers, the service's start-up thread, the engine's
// start and status code and the title sources at once, while the eight workers run and the audio thread
// pushes blocks: every operation keeps to the connection's own locks (and the manager's for titles and
// the audio format), so none of them may race or deadlock with another.
#include "streaming/StreamManager.h"

#include "streaming/encoders/AudioEncoder.h"
#include "streaming/protocols/StreamClient.h"
#include "support/BoundedWait.h"
#include "support/Deadline.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace stream_manager_concurrency_test {
using namespace vantorel;

namespace {

using namespace std::chrono_literals;

class NullEncoder final : public AudioEncoder {
public:
    bool init(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return true; }
    std::vector<std::uint8_t> encode(const float*, std::int32_t frames) override {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(frames) / 8 + 1, 0);
    }
    std::vector<std::uint8_t> flush() override { return {}; }
    std::string mimeType() const override { return "audio/mpeg"; }
};

class NullClient final : public StreamClient {
public:
    bool connect(const StreamConfig&, const std::string&, std::string&) override { return connected_ = true; }
    bool send(const std::uint8_t*, std::size_t, std::string&) override { return connected_; }
    void updateMetadata(const StreamMetadata&) override {}
    void disconnect() override { connected_ = false; }
    bool isConnected() const override { return connected_; }

private:
    std::atomic<bool> connected_{false};
};

TEST(StreamManagerConcurrencyTest, ControlStatusTitlesFormatAndAudioAtOnce) {
    test::Deadline deadline("the stream manager under concurrent calls", 120s);
    StreamConnection::Seams seams;
    seams.createEncoder = [](StreamCodec) { return std::make_unique<NullEncoder>(); };
    seams.createClient = [](ServerType) { return std::make_unique<NullClient>(); };
    seams.retryWait = 1ms;
    seams.afterDisconnectWait = 1ms;
    seams.audioWait = 1ms;
    seams.idleWait = 1ms;
    StreamManager streams(seams);
    streams.setAudioFormat(48000, 256, 2);

    constexpr int kRounds = 300;
    std::atomic<bool> done{false};
    std::latch start(6);
    std::vector<std::thread> threads;
    // Browser messages: change, switch and reset outputs.
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            StreamConfig config = StreamManager::defaultConfig(static_cast<std::size_t>(round % 8));
            config.enabled = round % 3 != 0;
            config.bitrate = 64 + 32 * (round % 4);
            streams.updateStream(config);
            streams.setStreamEnabled(round % 8 + 1, round % 2 == 0);
            if (round % 7 == 0) streams.resetStream(round % 8 + 1);
        }
    });
    // Settings: restore and store.
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds / 10; ++round) {
            streams.restoreFromSettings(R"([{"id": 2, "enabled": true, "bitrate": 96}, {"id": 12}])");
            EXPECT_FALSE(streams.configsJson().empty());
        }
    });
    // Status lists for the browsers.
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            EXPECT_EQ(streams.statusJson()->size(), 8u);
            streams.metadataJson();
        }
    });
    // Titles from the sources.
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds; ++round) {
            StreamMetadata title;
            title.artist = "Artist";
            title.title = "Title " + std::to_string(round);
            streams.metadataManager()->update(title, "udp");
        }
    });
    // Engine starts.
    threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int round = 0; round < kRounds / 10; ++round) streams.setAudioFormat(48000, round % 2 ? 256 : 512, 2);
    });
    // The audio thread: try-lock, push, wake; never waits.
    threads.emplace_back([&] {
        const std::vector<float> block(512, 0.1f);
        start.arrive_and_wait();
        while (!done) {
            for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
                StreamConnection& connection = *streams.connection(slot);
                if (!connection.enabled) continue;
                std::unique_lock<std::mutex> lock(connection.ringMutex, std::try_to_lock);
                if (lock.owns_lock() && connection.ring.push(block.data(), block.size(), 2)) connection.ringCv.notify_one();
            }
            std::this_thread::yield();
        }
    });
    for (std::size_t t = 0; t + 1 < threads.size(); ++t) threads[t].join();
    done = true;
    threads.back().join();

    // Every output still answers and holds a record with its own id.
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
        EXPECT_EQ(streams.connection(slot)->config().id, static_cast<std::int32_t>(slot + 1));
}

// The stop comes while the outputs' real clients are busy on the network: some in a login the server
// does not answer, some streaming to a server that takes nothing but the login, their title updates held
// open by that server, the audio thread pushing. The stop is told to all of them from the destroying
// thread while their workers and title threads look at it.
TEST(StreamManagerConcurrencyTest, AStopWhileClientsLogInStreamAndSendTitles) {
    test::Deadline deadline("stopping outputs busy on the network", 60s);
    // SOURCE requests on odd connections are taken, the others never answered; titles never answered.
    std::atomic<int> sources{0};
    test::ScriptedPeer peer([&sources](Poco::Net::StreamSocket& socket, const std::string& request) {
        if (request.rfind("SOURCE ", 0) == 0 && sources++ % 2 == 0) test::sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
    });
    StreamConnection::Seams seams;
    seams.createEncoder = [](StreamCodec) { return std::make_unique<NullEncoder>(); };
    seams.titleAfterAudio = 0ms;
    auto streams = std::make_unique<StreamManager>(seams);
    streams->setAudioFormat(48000, 256, 2);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConfig config = StreamManager::defaultConfig(slot);
        config.enabled = true;
        config.port = peer.port();
        ASSERT_TRUE(streams->updateStream(config));
    }
    StreamMetadata title;
    title.formatted = "Held - Title";
    streams->distributeMetadata(title);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        const std::vector<float> block(512, 0.1f);
        while (!done) {
            for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
                StreamConnection& connection = *streams->connection(slot);
                if (!connection.enabled) continue;
                std::unique_lock<std::mutex> lock(connection.ringMutex, std::try_to_lock);
                if (lock.owns_lock() && connection.ring.push(block.data(), block.size(), 2)) connection.ringCv.notify_one();
            }
            std::this_thread::sleep_for(1ms); // pacing
        }
    });
    ASSERT_TRUE(test::waitBounded([&] { return sources.load() >= 8 && StreamClient::runningTitleUpdates() > 0; }, 20s));
    const auto stopAt = std::chrono::steady_clock::now();
    done = true;
    audio.join();
    streams.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 3s);
    EXPECT_EQ(StreamClient::runningTitleUpdates(), 0u);
}

} // namespace

} // namespace stream_manager_concurrency_test
} // namespace
