#include "streaming/StreamConnection.h"

#include "streaming/StreamManager.h"

#include "streaming/protocols/StreamClient.h"
#include "support/BoundedWait.h"
#include "support/CappedLoopback.h"
#include "support/IcecastServer.h"
#include "support/NetNamespace.h"
#include "support/LogCapture.h"
#include "support/Peers.h"
#include "support/ScriptedPeer.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace stream_connection_live_test {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kOutputs = 8;
constexpr std::uint32_t kBlockFrames = 256;
constexpr double kRate = 48000.0;
// 256 frames are 5.37 periods of the tone: a block lost on the way jumps the phase by about a third of a
// period, which the listener's side finds.
constexpr double kToneHz = 1006.0;

// Pushes 256-frame stereo blocks of a tone into every connection at real-time pace, as the audio thread
// does: try-lock, push, wake; a busy lock skips the block and counts it, a full ring refuses it. The
// tone's phase follows the blocks made, so a block that does not reach a listener breaks it.
class AudioFeeder {
public:
    // `speed` 1 is real time; more hands the programme over that many times as fast.
    explicit AudioFeeder(std::vector<StreamConnection*> connections, int speed = 1)
        : connections_(std::move(connections)), speed_(speed), skipped_(connections_.size()),
          refused_(connections_.size()) {
        thread_ = std::thread([this] { run(); });
    }
    ~AudioFeeder() {
        stopping_ = true;
        thread_.join();
    }
    std::uint64_t skipped(std::size_t slot) const { return skipped_[slot]; }
    std::uint64_t refused(std::size_t slot) const { return refused_[slot]; }

private:
    void run() {
        std::vector<float> block(kBlockFrames * 2);
        const auto start = SteadyClock::now();
        std::uint64_t blocks = 0;
        while (!stopping_) {
            for (std::uint32_t f = 0; f < kBlockFrames; ++f) {
                const double t = static_cast<double>(blocks * kBlockFrames + f) / kRate;
                block[2 * f] = block[2 * f + 1] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * kToneHz * t));
            }
            for (std::size_t slot = 0; slot < connections_.size(); ++slot) {
                StreamConnection* connection = connections_[slot];
                if (!connection->enabled) continue;
                std::unique_lock<std::mutex> lock(connection->ringMutex, std::try_to_lock);
                if (!lock.owns_lock()) {
                    ++skipped_[slot];
                    continue;
                }
                if (connection->ring.push(block.data(), block.size(), 2))
                    connection->ringCv.notify_one();
                else
                    ++refused_[slot];
            }
            ++blocks;
            // Pacing, not synchronisation: the server must see a stream at the rate it plays.
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(blocks * kBlockFrames * 1000000 / 48000 / speed_));
        }
    }

    std::vector<StreamConnection*> connections_;
    const std::uint64_t speed_;
    std::vector<std::atomic<std::uint64_t>> skipped_;
    std::vector<std::atomic<std::uint64_t>> refused_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// The real protocol client of the output, with the times of its connection attempts and failed sends.
class TimedClient final : public StreamClient {
public:
    struct Record {
        std::mutex mutex;
        std::vector<SteadyClock::time_point> attempts;
        std::vector<SteadyClock::time_point> sendFailures;
        std::size_t titles = 0; // handed to the client
    };
    TimedClient(std::unique_ptr<StreamClient> inner, std::shared_ptr<Record> record)
        : inner_(std::move(inner)), record_(std::move(record)) {}

    bool connect(const StreamConfig& config, const std::string& contentType, std::string& error) override {
        {
            std::lock_guard<std::mutex> lock(record_->mutex);
            record_->attempts.push_back(SteadyClock::now());
        }
        // What the worker gave this client goes on to the real one.
        inner_->setTitleLog(titleLog);
        inner_->setTitleOrder(titleOrder);
        inner_->setHostLookup(hostLookup);
        inner_->setStopCheck(stopRequested);
        inner_->setTitleStopCheck(titleStopRequested);
        return inner_->connect(config, contentType, error);
    }
    bool serverTakesStream(std::chrono::steady_clock::time_point now, std::string& error) override {
        return inner_->serverTakesStream(now, error);
    }
    bool send(const std::uint8_t* data, std::size_t length, std::string& error) override {
        if (inner_->send(data, length, error)) return true;
        std::lock_guard<std::mutex> lock(record_->mutex);
        record_->sendFailures.push_back(SteadyClock::now());
        return false;
    }
    void updateMetadata(const StreamMetadata& title) override {
        {
            std::lock_guard<std::mutex> lock(record_->mutex);
            ++record_->titles;
        }
        inner_->updateMetadata(title);
    }
    void disconnect() override { inner_->disconnect(); }
    bool isConnected() const override { return inner_->isConnected(); }

private:
    std::unique_ptr<StreamClient> inner_;
    std::shared_ptr<Record> record_;
};

StreamConfig outputConfig(std::size_t slot, unsigned short port, StreamCodec codec = StreamCodec::OggVorbis) {
    StreamConfig config;
    config.id = static_cast<std::int32_t>(slot + 1);
    config.name = "Stream " + std::to_string(config.id);
    config.enabled = true;
    config.port = port;
    config.mount = "/live" + std::to_string(config.id);
    config.password = test::IcecastServer::kSourcePassword;
    config.codec = codec;
    config.bitrate = 96;
    config.sample_rate = 48000; // the engine's: no rate converter between the feeder and the listener
    return config;
}

bool allInState(const std::vector<std::unique_ptr<StreamConnection>>& outputs, StreamState state) {
    for (const auto& output : outputs)
        if (output->currentStatus().state != state) return false;
    return true;
}

// Each output's state and message, for failure messages.
std::string statesText(const std::vector<std::unique_ptr<StreamConnection>>& outputs) {
    std::string text;
    for (const auto& output : outputs) {
        const StreamStatus status = output->currentStatus();
        text += "\n  #" + std::to_string(output->config().id) + " " + streamStateText(status.state) + " " +
                status.error_message;
    }
    return text;
}

// What a listener decodes of a mount in `seconds` from when it joins, mono at 48 kHz; one per thread.
class Listener {
public:
    Listener(const test::IcecastServer& server, const std::string& mount, int seconds) {
        thread_ = std::thread([this, url = server.url(mount), seconds, path = folder_.file("heard.raw")] {
            result_ = test::runPeer("ffmpeg", {"-nostdin", "-v", "error", "-y", "-rw_timeout", "10000000", "-i", url,
                                               "-t", std::to_string(seconds), "-ac", "1", "-ar", "48000", "-f",
                                               "f32le", path});
            if (result_.exitCode == 0) heard_ = test::readRawFloat(path);
        });
    }
    ~Listener() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for ffmpeg, which ends within its read time-out or the peer limit.
    const std::vector<float>& heard() {
        if (thread_.joinable()) thread_.join();
        return heard_;
    }
    const test::PeerResult& result() {
        heard();
        return result_;
    }

private:
    test::TemporaryFolder folder_;
    test::PeerResult result_;
    std::vector<float> heard_;
    std::thread thread_;
};

// The breaks in a decoded tone after its first quarter second (the decoder's start): places where the
// distance between two rising zero crossings differs from the tone's period by more than 1.5 samples,
// a lost block among them, or where the tone is missing for a while. The codec spreads one jump in phase
// over a few periods, so deviations within kBreakSamples of the last one belong to the same break.
struct ToneReading {
    std::size_t crossings = 0;
    std::size_t breaks = 0;
    std::string where; // each break's time and the distance found there, for failure messages
};
constexpr double kBreakSamples = 2048.0;
ToneReading readTone(const std::vector<float>& heard) {
    const double period = kRate / kToneHz;
    ToneReading reading;
    double last = -1.0;
    double lastBreak = -kBreakSamples;
    bool armed = false; // the signal went well below zero since the last crossing
    for (std::size_t i = static_cast<std::size_t>(kRate / 4) + 1; i < heard.size(); ++i) {
        if (heard[i - 1] < -0.1f) armed = true;
        if (!armed || heard[i - 1] >= 0.0f || heard[i] < 0.0f) continue;
        const double at = static_cast<double>(i - 1) + heard[i - 1] / (heard[i - 1] - heard[i]);
        if (last >= 0.0 && std::abs(at - last - period) > 1.5) {
            if (at - lastBreak >= kBreakSamples) ++reading.breaks;
            lastBreak = at;
            reading.where += " at " + std::to_string(at / kRate) + " s (" + std::to_string(at - last) + " samples)";
        }
        ++reading.crossings;
        last = at;
        armed = false;
    }
    return reading;
}

// How many listeners /status-json.xsl shows on the mount; -1 when the page cannot be read this time
// (icecast2 now and then serves one that is no valid JSON while a source comes or goes).
int listenerCount(const test::IcecastServer& server, const std::string& mount) {
    try {
        Poco::JSON::Parser parser;
        auto stats = parser.parse(server.statusJson()).extract<Poco::JSON::Object::Ptr>()->getObject("icestats");
        if (!stats || !stats->has("source")) return 0;
        std::vector<Poco::JSON::Object::Ptr> sources;
        if (auto list = stats->getArray("source")) {
            for (std::size_t i = 0; i < list->size(); ++i) sources.push_back(list->getObject(static_cast<unsigned>(i)));
        } else {
            sources.push_back(stats->getObject("source"));
        }
        for (const auto& source : sources)
            if (source && source->optValue<std::string>("listenurl", "") == server.url(mount))
                return source->optValue<int>("listeners", 0);
        return 0;
    } catch (const std::exception&) {
        return -1;
    }
}

// Asks again every 20 ms until `done`, within `limit`: for what asks icecast2 for its status page, which
// the server renders through XSLT each time; asked without a pause, it takes the cores the server needs to
// notice what is asked about.
template <class Done>
bool waitPaced(Done done, std::chrono::milliseconds limit) {
    const auto until = SteadyClock::now() + limit;
    while (!done()) {
        if (SteadyClock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string logText(const LogCapture& log) {
    std::string all;
    for (const auto& text : log.texts()) all += text + "\n";
    return all;
}

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

TEST(StreamConnectionLiveTest, EveryOutputReconnectsAfterTheServerRestarts) {
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    std::vector<std::unique_ptr<LogCapture>> logs;
    for (std::size_t slot = 0; slot < kOutputs; ++slot)
        logs.push_back(std::make_unique<LogCapture>("vantorel.stream." + std::to_string(slot + 1)));
    auto server = std::make_unique<test::IcecastServer>();
    const unsigned short port = server->port();

    std::vector<std::shared_ptr<TimedClient::Record>> records;
    std::vector<std::unique_ptr<StreamConnection>> outputs;
    std::vector<StreamConnection*> raw;
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        records.push_back(std::make_shared<TimedClient::Record>());
        StreamConnection::Seams seams;
        seams.createClient = [record = records.back()](ServerType type) -> std::unique_ptr<StreamClient> {
            return std::make_unique<TimedClient>(createStreamClient(type), record);
        };
        outputs.push_back(std::make_unique<StreamConnection>(outputConfig(slot, port), seams));
        outputs.back()->setAudioFormat(48000, kBlockFrames, 2);
        raw.push_back(outputs.back().get());
    }
    AudioFeeder feeder(raw);
    ASSERT_TRUE(test::waitBounded([&] { return allInState(outputs, StreamState::Connected); }, 30s))
        << statesText(outputs) << server->errorLog();
    ASSERT_TRUE(test::waitBounded([&] {
        for (const auto& output : outputs)
            if (output->currentStatus().bytes_sent == 0) return false;
        return true;
    }, 20s)) << statesText(outputs);

    server.reset(); // killed
    ASSERT_TRUE(test::waitBounded([&] {
        for (const auto& output : outputs)
            if (output->currentStatus().state == StreamState::Connected) return false;
        return true;
    }, 20s)) << "every output must leave connected" << statesText(outputs);
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        // Within the 2 s wait that follows: the failed send's own text.
        const StreamStatus status = outputs[slot]->currentStatus();
        EXPECT_EQ(status.state, StreamState::Error) << "output " << slot + 1;
        EXPECT_FALSE(status.error_message.empty()) << "output " << slot + 1;
        EXPECT_NE(status.error_message, "Send error: disconnected") << "output " << slot + 1;
    }
    // Failed attempts at 2 s and 5 s happen meanwhile (an observation window, not a hand-off).
    std::this_thread::sleep_for(6500ms);
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        SCOPED_TRACE("output " + std::to_string(slot + 1));
        EXPECT_NE(outputs[slot]->currentStatus().state, StreamState::Connected);
        std::size_t warnings = 0;
        for (const auto& text : logs[slot]->texts())
            if (text.find(" connect error: ") != std::string::npos) ++warnings;
        EXPECT_EQ(warnings, 1u) << logText(*logs[slot]);
        // The back-off: the first attempt 2 s after the failed send, then one every 3 s. The waits never
        // end early here; the upper bounds allow for a busy machine.
        std::lock_guard<std::mutex> lock(records[slot]->mutex);
        ASSERT_EQ(records[slot]->sendFailures.size(), 1u);
        ASSERT_GE(records[slot]->attempts.size(), 3u);
        const auto& attempts = records[slot]->attempts;
        const std::vector<SteadyClock::time_point> retries(attempts.begin() + 1, attempts.end());
        ASSERT_GE(retries.size(), 2u) << "by 6.5 s after the failure there are attempts at 2 s and 5 s";
        const double first = secondsBetween(records[slot]->sendFailures[0], retries[0]);
        EXPECT_GE(first, 2.0);
        EXPECT_LT(first, 2.75);
        for (std::size_t i = 1; i < retries.size(); ++i) {
            const double gap = secondsBetween(retries[i - 1], retries[i]);
            EXPECT_GE(gap, 3.0) << "attempt " << i + 1 << " after the failure";
            EXPECT_LT(gap, 3.75) << "attempt " << i + 1 << " after the failure";
        }
    }

    server = std::make_unique<test::IcecastServer>(std::string(), port);
    const auto accepting = SteadyClock::now();
    ASSERT_TRUE(test::waitBounded([&] { return allInState(outputs, StreamState::Connected); }, 20s))
        << statesText(outputs) << "\n" << server->processState() << "\n" << server->errorLog();
    EXPECT_LE(SteadyClock::now() - accepting, 5s)
        << "every output connects within the 3 s retry after the server accepts again";
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        const std::string all = logText(*logs[slot]);
        EXPECT_NE(all.find("Stream #" + std::to_string(slot + 1) + " connected successfully (after "), std::string::npos)
            << all;
    }

    // Every output's listener decodes the tone again. A ring filled up during the outage and refused
    // what came after, so the stream breaks once where the blocks it kept end; a worker catching up on a
    // busy machine may see its ring refuse more, each block one break at most.
    std::vector<std::uint64_t> refusedAtConnection;
    for (std::size_t slot = 0; slot < kOutputs; ++slot) refusedAtConnection.push_back(feeder.refused(slot));
    std::vector<std::unique_ptr<Listener>> listeners;
    for (std::size_t slot = 0; slot < kOutputs; ++slot)
        listeners.push_back(std::make_unique<Listener>(*server, outputConfig(slot, port).mount, 2));
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        SCOPED_TRACE("output " + std::to_string(slot + 1));
        const std::vector<float>& heard = listeners[slot]->heard();
        ASSERT_EQ(listeners[slot]->result().exitCode, 0) << listeners[slot]->result().output;
        ASSERT_GE(heard.size(), static_cast<std::size_t>(1.5 * kRate));
        const ToneReading tone = readTone(heard);
        const double expectedCrossings = (static_cast<double>(heard.size()) / kRate - 0.25) * kToneHz;
        EXPECT_NEAR(static_cast<double>(tone.crossings), expectedCrossings, 20.0);
        const std::uint64_t refusedSince = feeder.refused(slot) - refusedAtConnection[slot];
        EXPECT_LE(tone.breaks, 1 + refusedSince + feeder.skipped(slot)) << tone.where;
    }
}

// One output's server takes the source and then stops reading. That output's send blocks until the
// send time-out fails it, and it retries; the seven others, on an icecast2 server, go on as if nothing
// happened. The stalled server sits behind a loopback with small TCP buffers, so that the kernel queues
// a few kilobytes, not megabytes, before the send blocks. The outputs send MP3 at a constant bitrate, so
// that bytes leave every few tens of milliseconds and a one-second sample always sees them grow.
TEST(StreamConnectionLiveTest, AnOutputWhoseServerStopsReadingHoldsUpNoOther) {
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    constexpr std::size_t kStalled = kOutputs - 1;
    LogCapture stalledLog("vantorel.stream." + std::to_string(kStalled + 1));
    test::IcecastServer server;

    std::vector<std::unique_ptr<StreamConnection>> outputs(kOutputs);
    // Goes first at the end: closing its connections ends a send that blocks on it.
    std::unique_ptr<test::ScriptedPeer> stoppedReading;
    test::runInCappedLoopback([&] {
        stoppedReading = std::make_unique<test::ScriptedPeer>([](Poco::Net::StreamSocket& socket, const std::string&) {
            test::sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
        });
        StreamConfig config = outputConfig(kStalled, stoppedReading->port(), StreamCodec::Mp3);
        config.enabled = false; // once the listeners of the others are in
        config.bitrate = 320;   // fills the capped buffers in well under a second
        outputs[kStalled] = std::make_unique<StreamConnection>(config);
    });
    for (std::size_t slot = 0; slot < kStalled; ++slot)
        outputs[slot] = std::make_unique<StreamConnection>(outputConfig(slot, server.port(), StreamCodec::Mp3));
    std::vector<StreamConnection*> raw;
    for (const auto& output : outputs) {
        output->setAudioFormat(48000, kBlockFrames, 2);
        raw.push_back(output.get());
    }
    AudioFeeder feeder(raw);
    ASSERT_TRUE(test::waitBounded([&] {
        for (std::size_t slot = 0; slot < kStalled; ++slot)
            if (outputs[slot]->currentStatus().bytes_sent == 0) return false;
        return true;
    }, 30s));

    constexpr int kListenSeconds = 11; // the stall: about a second to fill the buffers, 5 s blocked, 2 s wait
    std::vector<std::unique_ptr<Listener>> listeners;
    for (std::size_t slot = 0; slot < kStalled; ++slot)
        listeners.push_back(std::make_unique<Listener>(server, outputConfig(slot, 0).mount, kListenSeconds));
    ASSERT_TRUE(waitPaced([&] {
        for (std::size_t slot = 0; slot < kStalled; ++slot)
            if (listenerCount(server, outputConfig(slot, 0).mount) < 1) return false;
        return true;
    }, 20s)) << "the listeners did not join";
    std::vector<std::uint64_t> refusedBefore;
    for (std::size_t slot = 0; slot < kStalled; ++slot) refusedBefore.push_back(feeder.refused(slot));

    StreamConnection& stalled = *outputs[kStalled];
    stalled.setEnabled(true);
    // Sampled every 100 ms: the stalled output's last growth and its failure; every tenth sample, one a
    // second, the others' bytes. Sleeping paces the samples; nothing waits on it.
    std::vector<std::int64_t> lastBytes(kStalled);
    for (std::size_t slot = 0; slot < kStalled; ++slot) lastBytes[slot] = outputs[slot]->currentStatus().bytes_sent;
    std::int64_t stalledBytes = 0;
    SteadyClock::time_point stalledGrew = SteadyClock::now();
    SteadyClock::time_point failedAt{};
    std::string failure;
    const auto until = SteadyClock::now() + 60s; // far beyond the stall's few seconds
    for (int tick = 1; SteadyClock::now() < until; ++tick) {
        std::this_thread::sleep_for(100ms);
        const StreamStatus status = stalled.currentStatus();
        if (failedAt == SteadyClock::time_point{}) {
            if (status.bytes_sent != stalledBytes) {
                stalledBytes = status.bytes_sent;
                stalledGrew = SteadyClock::now();
            }
            if (status.state == StreamState::Error) {
                failedAt = SteadyClock::now();
                failure = status.error_message;
            }
        }
        if (tick % 10 == 0) {
            for (std::size_t slot = 0; slot < kStalled; ++slot) {
                const StreamStatus other = outputs[slot]->currentStatus();
                EXPECT_EQ(other.state, StreamState::Connected) << "output " << slot + 1 << " at " << tick / 10 << " s";
                EXPECT_GT(other.bytes_sent, lastBytes[slot]) << "output " << slot + 1 << " at " << tick / 10 << " s";
                lastBytes[slot] = other.bytes_sent;
            }
        }
        // Done once the stalled output has failed and connected again.
        if (failedAt != SteadyClock::time_point{} && stoppedReading->requests().size() >= 2 &&
            status.state == StreamState::Connected && tick % 10 == 0)
            break;
    }
    ASSERT_NE(failedAt, SteadyClock::time_point{}) << "the stalled output never failed; it sent " << stalledBytes
                                                  << " bytes";
    EXPECT_GT(stalledBytes, 0);
    EXPECT_GE(secondsBetween(stalledGrew, failedAt), 4.5) << "a send fails only after blocking for 5 s";
    // The client's own text, not the worker's stand-in for a failure without one.
    EXPECT_EQ(failure.rfind("Send error: ", 0), 0u) << failure;
    EXPECT_NE(failure, "Send error: disconnected");
    EXPECT_TRUE(stalledLog.contains("Stream #8 send error: " + failure)) << logText(stalledLog);
    const std::vector<std::string> requests = stoppedReading->requests();
    ASSERT_GE(requests.size(), 2u) << "the stalled output must retry";
    for (const std::string& request : requests) EXPECT_EQ(request.rfind("SOURCE /live8 HTTP/1.0\r\n", 0), 0u) << request;
    EXPECT_EQ(stalled.currentStatus().state, StreamState::Connected);

    for (std::size_t slot = 0; slot < kStalled; ++slot) {
        SCOPED_TRACE("output " + std::to_string(slot + 1));
        EXPECT_EQ(feeder.refused(slot), refusedBefore[slot]) << "the ring refused blocks";
        const std::vector<float>& heard = listeners[slot]->heard();
        ASSERT_EQ(listeners[slot]->result().exitCode, 0) << listeners[slot]->result().output;
        ASSERT_GE(heard.size(), static_cast<std::size_t>((kListenSeconds - 1) * kRate));
        const ToneReading tone = readTone(heard);
        EXPECT_GT(tone.crossings, static_cast<std::size_t>((kListenSeconds - 1) * kToneHz));
        EXPECT_LE(tone.breaks, feeder.skipped(slot)) << "breaks in the decoded tone beyond the skipped blocks:"
                                                      << tone.where;
    }
}

// A server that takes the source and then reads 8 KB a second of a 128 kbps (16 KB a second) stream: the
// output leaves "connected" as too slow, with about the rate the server took, not as taking nothing.
TEST(StreamConnectionLiveTest, AServerThatReadsLessThanTheStreamIsReportedTooSlowWithTheRateItTook) {
    constexpr std::size_t kReadBytes = 8000;
    std::atomic<bool> ending{false};
    LogCapture log("vantorel.stream.1");
    test::ScriptedPeer trickle([&ending](Poco::Net::StreamSocket& socket, const std::string&) {
        test::sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
        socket.setReceiveTimeout(Poco::Timespan(0, 200'000));
        std::vector<char> buffer(kReadBytes);
        auto next = SteadyClock::now();
        while (!ending) {
            // Pacing, not synchronisation: the reader takes its 8 KB once a second, as a slow server would.
            std::this_thread::sleep_until(next += 1s);
            std::size_t got = 0;
            try {
                while (got < kReadBytes && !ending) {
                    const int n = socket.receiveBytes(buffer.data() + got, static_cast<int>(kReadBytes - got));
                    if (n < 1) return;
                    got += static_cast<std::size_t>(n);
                }
            } catch (const Poco::TimeoutException&) {
                // Nothing more there this second.
            } catch (const Poco::Exception&) {
                return; // the output gave the connection up
            }
        }
    });
    StreamConfig config = outputConfig(0, trickle.port(), StreamCodec::Mp3);
    config.bitrate = 128;
    auto output = std::make_unique<StreamConnection>(config);
    output->setAudioFormat(48000, kBlockFrames, 2);
    AudioFeeder feeder({output.get()});
    ASSERT_TRUE(test::waitBounded([&] { return output->currentStatus().bytes_sent > 0; }, 20s))
        << output->currentStatus().error_message;
    const auto began = SteadyClock::now();
    StreamStatus status;
    // Behind by 10 s of the stream at 8 KB a second, or stalled 5 s between the windows a loopback
    // offers a segment at a time: well within a minute.
    EXPECT_TRUE(test::waitBounded([&] {
        status = output->currentStatus();
        return status.state == StreamState::Error;
    }, 60s)) << streamStateText(status.state);
    ending = true;
    std::printf("reported after %.1f s: %s\n", secondsBetween(began, SteadyClock::now()), status.error_message.c_str());
    EXPECT_EQ(status.failure.code, "server_too_slow") << status.error_message;
    EXPECT_EQ(status.error_message.rfind("Send error: the server is too slow for the stream: it took ", 0), 0u)
        << status.error_message;
    const FailureArgs::Value* taken = status.failure.args.find("taken_kbps");
    ASSERT_NE(taken, nullptr);
    EXPECT_GE(std::get<std::int64_t>(*taken), 40) << status.error_message;
    EXPECT_LE(std::get<std::int64_t>(*taken), 100) << status.error_message;
    EXPECT_TRUE(test::waitBounded([&] { return log.contains("Stream #1 send error: " + status.error_message); }, 5s))
        << logText(log);
    output.reset();
}

// icecast2 stopped (SIGSTOP) reads nothing, while its kernel takes what its sockets' buffers hold. Each
// output leaves "connected" with the reason once the room the server offers has stayed where it was for
// 5 s (its kernel still taking what fits), and is connected again once the server goes on: at every
// bitrate the editor offers from 32 to 320 kbps and with every codec, 5 to 8 s after the stop (a lower
// bitrate takes a little longer to leave the server 16 KiB behind; 10 s allowed on a busy machine). All
// stream to one server, which is stopped once.
TEST(StreamConnectionLiveTest, AnOutputWhoseServerIsStoppedLeavesConnectedAndComesBackWhenItGoesOn) {
    VANTOREL_REQUIRE_PEER("icecast2");
    const StreamCodec codecs[] = {StreamCodec::Mp3, StreamCodec::Opus, StreamCodec::Mp3, StreamCodec::OggVorbis,
                                  StreamCodec::Aac};
    const std::int32_t bitrates[] = {128, 64, 32, 128, 320};
    std::vector<std::unique_ptr<LogCapture>> logs;
    std::vector<std::unique_ptr<StreamConnection>> outputs;
    test::IcecastServer server;
    for (std::size_t slot = 0; slot < std::size(codecs); ++slot) {
        logs.push_back(std::make_unique<LogCapture>("vantorel.stream." + std::to_string(slot + 1)));
        StreamConfig config = outputConfig(slot, server.port(), codecs[slot]);
        config.bitrate = bitrates[slot];
        outputs.push_back(std::make_unique<StreamConnection>(config));
        outputs.back()->setAudioFormat(48000, kBlockFrames, 2);
    }
    std::vector<StreamConnection*> fed;
    for (const auto& output : outputs) fed.push_back(output.get());
    AudioFeeder feeder(fed);
    const auto stateText = [&](std::size_t slot) {
        const StreamStatus status = outputs[slot]->currentStatus();
        return std::string(codecText(codecs[slot])) + " " + std::to_string(bitrates[slot]) + " kbps: " +
               streamStateText(status.state) + " " +
               status.error_message + ", " + std::to_string(status.bytes_sent) + " bytes sent";
    };
    // The server takes the streams for a while first, as one does until it is stopped.
    for (std::size_t slot = 0; slot < outputs.size(); ++slot) {
        ASSERT_TRUE(test::waitBounded([&] { return outputs[slot]->currentStatus().bytes_sent >= 32768; }, 20s))
            << stateText(slot) << "\n" << server.errorLog();
    }

    server.pause();
    const auto pausedAt = SteadyClock::now();
    std::vector<double> noticedAfter(outputs.size(), -1.0);
    std::vector<StreamStatus> statuses(outputs.size());
    // Filling the buffer, and 5 s of nothing taken; far more on no machine.
    test::waitBounded([&] {
        for (std::size_t slot = 0; slot < outputs.size(); ++slot) {
            if (noticedAfter[slot] >= 0.0) continue;
            const StreamStatus status = outputs[slot]->currentStatus();
            if (status.state == StreamState::Connected) continue;
            noticedAfter[slot] = secondsBetween(pausedAt, SteadyClock::now());
            statuses[slot] = status;
        }
        return std::find(noticedAfter.begin(), noticedAfter.end(), -1.0) == noticedAfter.end();
    }, 45s);
    server.resume();
    // Taken nothing since its last take, 5 s or a little more (the looks are a second apart).
    const std::string expected = "Send error: the server has taken nothing for ";
    for (std::size_t slot = 0; slot < outputs.size(); ++slot) {
        SCOPED_TRACE(stateText(slot));
        ASSERT_GE(noticedAfter[slot], 0.0) << "still connected 45 s after the server stopped: " << stateText(slot);
        EXPECT_EQ(statuses[slot].state, StreamState::Error);
        EXPECT_EQ(statuses[slot].error_message.rfind(expected, 0), 0u) << statuses[slot].error_message;
        EXPECT_EQ(statuses[slot].failure.code, "server_took_nothing");
        // 5 s after the last take seen, which lands within a look (a second) of the stop.
        EXPECT_GE(noticedAfter[slot], 4.0);
        // Found within the range the README names, at every bitrate.
        EXPECT_LE(noticedAfter[slot], 10.0);
        // The line follows the state.
        const std::string line = "Stream #" + std::to_string(slot + 1) + " send error: " + statuses[slot].error_message;
        EXPECT_TRUE(test::waitBounded([&] { return logs[slot]->contains(line); }, 5s)) << logText(*logs[slot]);
        std::printf("%s at %d kbps: noticed %.1f s after the server stopped\n", codecText(codecs[slot]), bitrates[slot],
                    noticedAfter[slot]);
    }

    // A new connection, whose counters start at 0, takes each stream again.
    for (std::size_t slot = 0; slot < outputs.size(); ++slot) {
        EXPECT_TRUE(test::waitBounded([&] {
            const StreamStatus now = outputs[slot]->currentStatus();
            return now.state == StreamState::Connected && now.bytes_sent > 0;
        }, 20s)) << stateText(slot) << "\n" << logText(*logs[slot]) << server.errorLog();
    }
}

// Whether a listener joining the mount now receives audio within `limit`: an Ogg page past the stream's
// headers (a granule position above 0) after the server's answer. A mount that icecast2 broke serves
// nothing at all.
bool listenerReceivesAudio(const test::IcecastServer& server, const std::string& mount, std::chrono::milliseconds limit,
                           std::string& seen) {
    const auto until = SteadyClock::now() + limit;
    Poco::Net::StreamSocket socket;
    try {
        socket.connect(Poco::Net::SocketAddress("127.0.0.1", server.port()), Poco::Timespan(2, 0));
        const std::string request = "GET " + mount + " HTTP/1.0\r\n\r\n";
        socket.sendBytes(request.data(), static_cast<int>(request.size()));
        std::string received;
        char buffer[16384];
        while (SteadyClock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - SteadyClock::now());
            if (!socket.poll(Poco::Timespan(std::max<std::int64_t>(left.count(), 1000)), Poco::Net::Socket::SELECT_READ))
                break;
            const int n = socket.receiveBytes(buffer, sizeof buffer);
            if (n < 1) break;
            received.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t at = received.find("OggS"); at != std::string::npos && at + 14 <= received.size();
                 at = received.find("OggS", at + 4)) {
                std::uint64_t granule = 0;
                for (int b = 7; b >= 0; --b) granule = granule << 8 | static_cast<unsigned char>(received[at + 6 + b]);
                if (granule > 0 && granule != ~std::uint64_t{0}) return true;
            }
        }
        seen = std::to_string(received.size()) + " bytes: " + received.substr(0, 60);
    } catch (const Poco::Exception& e) {
        seen = e.displayText();
    }
    return false;
}

// icecast2 given a title while it still takes the headers of an Ogg stream serves that mount nothing
// until the source reconnects: a new connection holds its first title back until the stream's start is
// out. 50 switch-ons of a Vorbis output with a title set each leave a listener receiving audio within
// 3 s of the server's answer to the title. The programme is handed over sixteen times as fast as it plays,
// so that the start goes out in an eighth of a second.
TEST(StreamConnectionLiveTest, FiftySwitchOnsOfAVorbisOutputWithATitleEachLeaveTheMountServingAudio) {
    VANTOREL_REQUIRE_PEER("icecast2");
    test::IcecastServer server;
    StreamConfig config = outputConfig(0, server.port());
    config.enabled = false;
    auto record = std::make_shared<TimedClient::Record>();
    StreamConnection::Seams seams;
    seams.createClient = [record](ServerType type) -> std::unique_ptr<StreamClient> {
        return std::make_unique<TimedClient>(createStreamClient(type), record);
    };
    StreamConnection output(config, seams);
    output.setAudioFormat(48000, kBlockFrames, 2);
    StreamMetadata title;
    title.formatted = "Switch Artist - Switch Title";
    output.setPendingTitle(title);
    AudioFeeder feeder({&output}, 16);
    for (std::size_t round = 1; round <= 50; ++round) {
        SCOPED_TRACE("switch-on " + std::to_string(round));
        const std::size_t titlesBefore = [&] {
            std::lock_guard<std::mutex> lock(record->mutex);
            return record->titles;
        }();
        output.setEnabled(true);
        // The title has gone out and the server has answered it.
        ASSERT_TRUE(test::waitBounded([&] {
            std::lock_guard<std::mutex> lock(record->mutex);
            return record->titles > titlesBefore && StreamClient::runningTitleUpdates() == 0;
        }, 20s)) << "no title went out: " << streamStateText(output.currentStatus().state) << " "
                 << output.currentStatus().error_message << "\n" << server.errorLog();
        std::string seen;
        ASSERT_TRUE(listenerReceivesAudio(server, config.mount, 3s, seen))
            << "the mount serves no audio (" << seen << ")\n" << server.errorLog();
        // The listener has hung up; the server is told so asynchronously. A source that ends while the
        // server still counts that listener makes icecast2 log a buffer error of its own, whatever this
        // output sent, so the switch-off waits until the server has let the listener go.
        ASSERT_TRUE(waitPaced([&] { return listenerCount(server, config.mount) == 0; }, 20s))
            << "the server still counts the listener that hung up";
        output.setEnabled(false);
        // The next switch-on is a new source: the server must have let this one go.
        ASSERT_TRUE(waitPaced([&] {
            return output.currentStatus().state == StreamState::Idle && listenerCount(server, config.mount) == 0;
        }, 20s)) << streamStateText(output.currentStatus().state);
    }
    EXPECT_EQ(server.errorLog().find("refbuf_release next not null"), std::string::npos) << server.errorLog();
}

// A stop ends every output together. Eight outputs to an address that drops every packet (routed into a
// network namespace of the test's own, which forwards nothing): switching one off ends its connect
// within a second; stopping the manager ends the seven others within 2 s, and none starts an attempt
// after the stop.
TEST(StreamConnectionLiveTest, OutputsToAnAddressThatDropsEveryPacketStopTogether) {
    test::NetNamespace ns;
    VANTOREL_REQUIRE_NETNS(ns);
    // An address of the namespace's claimed /24 that nobody has, routed to the namespace's end: the
    // packets go there and are dropped, with no answer of any kind.
    const std::string subnet = ns.hostAddress().substr(0, ns.hostAddress().rfind('.') + 1);
    const std::string silent = subnet + "70";
    const test::PeerResult routed = test::runPeer("ip", {"route", "add", subnet + "64/28", "via", ns.clientAddress()});
    ASSERT_EQ(routed.exitCode, 0) << routed.output;

    auto record = std::make_shared<TimedClient::Record>();
    StreamConnection::Seams seams;
    seams.createClient = [record](ServerType type) -> std::unique_ptr<StreamClient> {
        return std::make_unique<TimedClient>(createStreamClient(type), record);
    };
    LogCapture log("vantorel.stream.3");
    auto streams = std::make_unique<StreamManager>(seams);
    for (std::size_t slot = 0; slot < kOutputs; ++slot) {
        StreamConfig config = outputConfig(slot, 8000);
        config.host = silent;
        ASSERT_TRUE(streams->updateStream(config));
    }
    // Every output is inside its connect (5 s), none has given up yet.
    ASSERT_TRUE(test::waitBounded([&] {
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->attempts.size() >= kOutputs;
    }, 10s));

    const auto switchedOffAt = SteadyClock::now();
    ASSERT_TRUE(streams->setStreamEnabled(1, false));
    ASSERT_TRUE(test::waitBounded([&] { return streams->connection(0)->currentStatus().state == StreamState::Idle; }, 10s));
    EXPECT_LT(SteadyClock::now() - switchedOffAt, 1s) << "switching off must end the output's connect";

    const std::size_t connectingLines = log.texts().size();
    const auto stoppedAt = SteadyClock::now();
    streams.reset();
    const auto took = SteadyClock::now() - stoppedAt;
    EXPECT_LT(took, 2s) << "eight outputs in their connects must stop together";
    std::lock_guard<std::mutex> lock(record->mutex);
    std::size_t late = 0;
    for (const auto& at : record->attempts) late += at > stoppedAt ? 1 : 0;
    EXPECT_EQ(late, 0u) << "attempts began after the stop";
    EXPECT_EQ(record->attempts.size(), kOutputs) << "every output was still in its first connect";
    EXPECT_EQ(log.texts().size(), connectingLines) << logText(log);
}

} // namespace
} // namespace stream_connection_live_test
} // namespace vantorel
