#include "streaming/StreamConnection.h"

#include "support/BoundedWait.h"
#include "support/IcecastServer.h"
#include "support/LogCapture.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

constexpr std::size_t kOutputs = 8;
constexpr std::uint32_t kBlockFrames = 256;

// Pushes 256-frame stereo blocks of a tone into every connection at real-time pace, as the audio thread
// does: try-lock, push, wake; a busy lock skips the block and counts it.
class AudioFeeder {
public:
    explicit AudioFeeder(std::vector<StreamConnection*> connections) : connections_(std::move(connections)) {
        thread_ = std::thread([this] { run(); });
    }
    ~AudioFeeder() {
        stopping_ = true;
        thread_.join();
    }
    std::uint64_t skipped() const { return skipped_; }

private:
    void run() {
        std::vector<float> block(kBlockFrames * 2);
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t blocks = 0;
        while (!stopping_) {
            for (std::uint32_t f = 0; f < kBlockFrames; ++f) {
                const double t = static_cast<double>(blocks * kBlockFrames + f) / 48000.0;
                block[2 * f] = block[2 * f + 1] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 1000.0 * t));
            }
            for (StreamConnection* connection : connections_) {
                if (!connection->enabled) continue;
                std::unique_lock<std::mutex> lock(connection->ringMutex, std::try_to_lock);
                if (!lock.owns_lock()) {
                    ++skipped_;
                    continue;
                }
                if (connection->ring.push(block.data(), block.size(), 2)) connection->ringCv.notify_one();
            }
            ++blocks;
            // Pacing, not synchronisation: the server must see a stream at the rate it plays.
            std::this_thread::sleep_until(start + std::chrono::microseconds(blocks * kBlockFrames * 1000000 / 48000));
        }
    }

    std::vector<StreamConnection*> connections_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> skipped_{0};
    std::thread thread_;
};

StreamConfig outputConfig(std::size_t slot, unsigned short port) {
    StreamConfig config;
    config.id = static_cast<std::int32_t>(slot + 1);
    config.name = "Stream " + std::to_string(config.id);
    config.enabled = true;
    config.port = port;
    config.mount = "/live" + std::to_string(config.id);
    config.password = test::IcecastServer::kSourcePassword;
    config.codec = StreamCodec::OggVorbis;
    config.bitrate = 96;
    return config;
}

bool allInState(const std::vector<std::unique_ptr<StreamConnection>>& outputs, StreamState state) {
    for (const auto& output : outputs)
        if (output->currentStatus().state != state) return false;
    return true;
}

TEST(StreamConnectionLiveTest, EveryOutputReconnectsAfterTheServerRestarts) {
    VANTOREL_REQUIRE_PEER("icecast2");
    std::vector<std::unique_ptr<LogCapture>> logs;
    for (std::size_t slot = 0; slot < kOutputs; ++slot)
        logs.push_back(std::make_unique<LogCapture>("vantorel.stream." + std::to_string(slot + 1)));
    auto server = std::make_unique<test::IcecastServer>();
    const unsigned short port = server->port();

    std::vector<std::unique_ptr<StreamConnection>> outputs;
    std::vector<StreamConnection*> raw;
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        outputs.push_back(std::make_unique<StreamConnection>(outputConfig(slot, port)));
        outputs.back()->setAudioFormat(48000, kBlockFrames, 2);
        raw.push_back(outputs.back().get());
    }
    AudioFeeder feeder(raw);
    ASSERT_TRUE(test::waitBounded([&] { return allInState(outputs, StreamState::Connected); }, 30s));
    ASSERT_TRUE(test::waitBounded([&] {
        for (const auto& output : outputs)
            if (output->currentStatus().bytes_sent == 0) return false;
        return true;
    }, 20s));

    server.reset(); // killed
    ASSERT_TRUE(test::waitBounded([&] {
        for (const auto& output : outputs)
            if (output->currentStatus().state == StreamState::Connected) return false;
        return true;
    }, 20s)) << "every output must leave connected";
    for (const auto& output : outputs) {
        const StreamStatus status = output->currentStatus();
        if (status.state == StreamState::Error) {
            EXPECT_FALSE(status.error_message.empty());
        }
    }
    // Back-off: 2 s after the ended connection, then a failed attempt every 3 s.
    std::this_thread::sleep_for(8s); // lets several failed attempts happen (an observation window, not a hand-off)
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        EXPECT_NE(outputs[slot]->currentStatus().state, StreamState::Connected);
        std::size_t warnings = 0;
        for (const auto& text : logs[slot]->texts())
            if (text.find(" connect error: ") != std::string::npos) ++warnings;
        EXPECT_EQ(warnings, 1u) << "output " << slot + 1;
    }

    server = std::make_unique<test::IcecastServer>(std::string(), port);
    const auto accepting = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitBounded([&] { return allInState(outputs, StreamState::Connected); }, 20s));
    EXPECT_LE(std::chrono::steady_clock::now() - accepting, 5s + 500ms)
        << "every output connects within the 3 s retry after the server accepts again";
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        std::string all;
        for (const auto& text : logs[slot]->texts()) all += text + "\n";
        EXPECT_NE(all.find("Stream #" + std::to_string(slot + 1) + " connected successfully (after "), std::string::npos)
            << all;
    }
}

} // namespace
} // namespace vantorel
