// The eight stream outputs as the engine, the service and the browser messages drive them: their rings and
// the engine's format, their records and what the settings keep of them, the titles, and the lists and
// capabilities the browser is sent.
#include "streaming/StreamManager.h"

#include "streaming/MetadataConfig.h"
#include "streaming/encoders/AacBitrateCache.h"
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/protocols/StreamClient.h"
#include "support/BoundedWait.h"
#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Logger.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

namespace vantorel {
namespace stream_manager_test {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::waitBounded;

std::string compact(const Poco::Dynamic::Var& value) {
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(value, text);
    return text.str();
}

Poco::JSON::Array::Ptr parseArray(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Array::Ptr>();
}

std::vector<StreamConfig> records(const StreamManager& manager) {
    std::vector<StreamConfig> result;
    const auto array = parseArray(manager.configsJson());
    for (std::size_t i = 0; i < array->size(); ++i)
        result.push_back(streamConfigFromJson(array->getObject(static_cast<unsigned>(i))));
    return result;
}

StreamConfig slotDefault(std::int32_t id) {
    StreamConfig config;
    config.id = id;
    config.name = "Stream " + std::to_string(id);
    config.mount = id == 1 ? std::string("/stream") : "/stream" + std::to_string(id);
    return config;
}

std::vector<std::string> warnings(const LogCapture& log) {
    std::vector<std::string> result;
    for (const auto& line : log.lines())
        if (line.priority == Poco::Message::PRIO_WARNING) result.push_back(line.text);
    return result;
}

// What the scripted encoders and clients of a manager's outputs do and see, per output id.
struct Script {
    std::mutex mutex;
    std::vector<int> connects;             // output id of each connection made
    std::vector<int> destroyed;            // output id of each client destroyed, in order
    std::atomic<int> disconnects{0};
    std::atomic<std::uint64_t> passes{0};  // connection tests by the workers' streaming loops
    std::vector<std::string> events;       // destructions and the title sources stopping, in order
    // Title updates hold their thread until released.
    bool gateOpen = false;
    std::condition_variable gate;

    std::size_t connectCount(int id) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (int c : connects) n += c == id ? 1 : 0;
        return n;
    }
    void event(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(text);
    }
    std::vector<std::string> eventsCopy() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gateOpen = true;
        }
        gate.notify_all();
    }
};

class QuietEncoder final : public AudioEncoder {
public:
    bool init(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return true; }
    std::vector<std::uint8_t> encode(const float*, std::int32_t frames) override {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(frames), 0x55);
    }
    std::vector<std::uint8_t> flush() override { return {}; }
    std::string mimeType() const override { return "audio/mpeg"; }
};

class ScriptedClient final : public StreamClient {
public:
    explicit ScriptedClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~ScriptedClient() override { script_->event("client " + std::to_string(id_) + " destroyed"); }

    bool connect(const StreamConfig& config, const std::string&, std::string&) override {
        id_ = config.id;
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->connects.push_back(config.id);
        connected_ = true;
        return true;
    }
    bool send(const std::uint8_t*, std::size_t, std::string&) override { return true; }
    void updateMetadata(const StreamMetadata&) override {
        struct GatedJob final : TitleUpdateJob {
            std::shared_ptr<Script> script;
            void run() override {
                std::unique_lock<std::mutex> lock(script->mutex);
                script->gate.wait(lock, [this] { return script->gateOpen; });
            }
        };
        auto job = std::make_unique<GatedJob>();
        job->script = script_;
        startTitleUpdate(std::move(job));
    }
    void disconnect() override {
        if (connected_.exchange(false)) ++script_->disconnects;
    }
    bool isConnected() const override {
        ++script_->passes;
        return connected_;
    }

private:
    std::shared_ptr<Script> script_;
    int id_ = 0;
    std::atomic<bool> connected_{false};
};

StreamConnection::Seams scriptedSeams(const std::shared_ptr<Script>& script) {
    StreamConnection::Seams seams;
    seams.createEncoder = [](StreamCodec) { return std::make_unique<QuietEncoder>(); };
    seams.createClient = [script](ServerType) { return std::make_unique<ScriptedClient>(script); };
    seams.audioWait = 2ms;
    seams.afterDisconnectWait = 5ms;
    seams.retryWait = 5ms;
    seams.titleAfterAudio = 0ms; // titles go out without audio
    return seams;
}

// Writes an event when the file watcher of the title sources reports that it stopped.
class WatcherStopChannel final : public Poco::Channel {
public:
    explicit WatcherStopChannel(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    void log(const Poco::Message& message) override {
        if (message.getText() == "File watcher stopped") script_->event("title sources stopped");
    }

private:
    std::shared_ptr<Script> script_;
};

TEST(StreamManager, HoldsEightDisabledConnectionsWithoutRingRoomUntilTheFormatArrives) {
    StreamManager streams;
    const std::vector<float> block(512, 0.25f);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection* connection = streams.connection(slot);
        ASSERT_NE(connection, nullptr) << slot;
        EXPECT_FALSE(connection->enabled.load());
        EXPECT_EQ(connection->engineRate.load(), 48000);
        EXPECT_FALSE(connection->ring.push(block.data(), block.size(), 2));
    }
    EXPECT_EQ(streams.connection(StreamManager::kConnectionCount), nullptr);
}

TEST(StreamManager, AudioFormatSizesAndEmptiesEveryRing) {
    StreamManager streams;
    streams.setAudioFormat(44100, 480, 1);
    const std::vector<float> block(480, 0.25f);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection& connection = *streams.connection(slot);
        EXPECT_EQ(connection.engineRate.load(), 44100);
        EXPECT_EQ(connection.ring.slotCount(), 184u);
        EXPECT_EQ(connection.ring.slotSamples(), 480u);
        EXPECT_TRUE(connection.ring.push(block.data(), block.size(), 1));
    }

    // A rate of 0 keeps the engine rate the connections know; the rings are sized as for 48000 Hz and
    // lose what they held.
    streams.setAudioFormat(0, 480, 2);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection& connection = *streams.connection(slot);
        EXPECT_EQ(connection.engineRate.load(), 44100);
        EXPECT_EQ(connection.ring.slotCount(), 200u);
        EXPECT_EQ(connection.ring.slotSamples(), 960u);
        EXPECT_EQ(connection.ring.count(), 0u);
    }
}

TEST(StreamManager, OneRingOfTheBlockBellWakesEveryStreamingWorkerForItsBlock) {
    // The audio thread rings the manager's bell once per block: every output's worker must be waiting on
    // it. The workers' own audio wait is far longer than the test's bound, so only the ring brings a
    // block to a worker in time.
    auto script = std::make_shared<Script>();
    auto seams = scriptedSeams(script);
    seams.audioWait = 60s;
    StreamManager streams(seams);
    streams.setAudioFormat(48000, 256, 2);
    for (int id = 1; id <= 8; ++id) {
        StreamConfig config = slotDefault(id);
        config.enabled = true;
        ASSERT_TRUE(streams.updateStream(config));
    }
    ASSERT_TRUE(waitBounded([&] {
        for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
            if (streams.connection(slot)->currentStatus().state != StreamState::Connected) return false;
        return true;
    }, 10s)) << "the eight outputs did not connect within 10 s";

    const std::vector<float> block(512, 0.25f);
    for (int round = 0; round < 20; ++round) {
        for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
            StreamConnection& connection = *streams.connection(slot);
            std::lock_guard<std::mutex> lock(connection.ringMutex);
            ASSERT_TRUE(connection.ring.push(block.data(), block.size(), 2));
        }
        streams.blockBell().ring();
        for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
            StreamConnection& connection = *streams.connection(slot);
            EXPECT_TRUE(waitBounded([&] {
                std::lock_guard<std::mutex> lock(connection.ringMutex);
                return connection.ring.count() == 0;
            }, 10s)) << "output " << slot + 1 << " did not take block " << round << " within 10 s of the ring";
        }
    }
}

// The audio thread's hand-over: a lock-free push into every enabled output's ring, and one ring of the
// bell for the eight once 20 ms of programme (960 frames at 48 kHz) have been handed over since the last.
TEST(StreamManager, HandOverRingsTheBlockBellEvery20MsOfProgrammeAndTheWorkersTakeTheBlocks) {
    auto script = std::make_shared<Script>();
    auto seams = scriptedSeams(script);
    seams.audioWait = 60s;   // only a ring brings blocks to a waiting worker in time
    StreamManager streams(seams);
    streams.setAudioFormat(48000, 256, 2);
    for (int id = 1; id <= 8; ++id) {
        StreamConfig config = slotDefault(id);
        config.enabled = true;
        ASSERT_TRUE(streams.updateStream(config));
    }
    ASSERT_TRUE(waitBounded([&] {
        for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
            if (streams.connection(slot)->currentStatus().state != StreamState::Connected) return false;
        return true;
    }, 10s)) << "the eight outputs did not connect within 10 s";

    const std::vector<float> block(512, 0.25f);
    for (int round = 0; round < 5; ++round) {
        const std::uint32_t before = streams.blockBell().ticket();
        for (int b = 0; b < 3; ++b) streams.handOver(block.data(), block.size(), 2);
        EXPECT_EQ(streams.blockBell().ticket(), before) << "768 frames: no ring yet";
        streams.handOver(block.data(), block.size(), 2);
        EXPECT_NE(streams.blockBell().ticket(), before) << "1024 frames: one ring";
        for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
            StreamConnection& connection = *streams.connection(slot);
            EXPECT_TRUE(waitBounded([&] { return connection.ring.count() == 0; }, 10s))
                << "output " << slot + 1 << " did not take the blocks of round " << round << " within 10 s of the ring";
            EXPECT_EQ(connection.lostBlocks.load(), 0u);
        }
    }
}

// An encoder that stops in encode() while its gate is closed: its output's worker takes no more blocks.
struct EncoderGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int stopped = 0;   // encode calls that found the gate closed

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    bool waitStopped(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return stopped >= count; });
    }
};

class GatedEncoder final : public AudioEncoder {
public:
    explicit GatedEncoder(std::shared_ptr<EncoderGate> gate) : gate_(std::move(gate)) {}
    bool init(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return true; }
    std::vector<std::uint8_t> encode(const float*, std::int32_t frames) override {
        std::unique_lock<std::mutex> lock(gate_->mutex);
        if (!gate_->open) {
            ++gate_->stopped;
            gate_->changed.notify_all();
            gate_->changed.wait(lock, [this] { return gate_->open; });
        }
        return std::vector<std::uint8_t>(static_cast<std::size_t>(frames), 0x55);
    }
    std::vector<std::uint8_t> flush() override { return {}; }
    std::string mimeType() const override { return "audio/mpeg"; }

private:
    std::shared_ptr<EncoderGate> gate_;
};

class RefusingClient final : public StreamClient {
public:
    bool connect(const StreamConfig&, const std::string&, std::string& error) override {
        error = "refused";
        return false;
    }
    bool send(const std::uint8_t*, std::size_t, std::string&) override { return false; }
    void updateMetadata(const StreamMetadata&) override {}
    void disconnect() override {}
    bool isConnected() const override { return false; }
};

// A block that a streaming output's ring cannot take (its worker two seconds behind) is programme its
// listeners miss: counted for that output alone, shown in its status and written in one line at most
// once a minute. An output that is not streaming (connecting, waiting to retry) drops what its ring
// cannot hold without counting it: that programme was never going out.
TEST(StreamManager, BlocksAStreamingOutputCouldNotTakeAreCountedShownAndLoggedOnceAMinute) {
    auto script = std::make_shared<Script>();
    auto gate = std::make_shared<EncoderGate>();
    auto clockOffset = std::make_shared<std::atomic<std::int64_t>>(0);
    auto seams = scriptedSeams(script);
    seams.createEncoder = [gate](StreamCodec) { return std::make_unique<GatedEncoder>(gate); };
    seams.createClient = [script](ServerType type) -> std::unique_ptr<StreamClient> {
        if (type == ServerType::ShoutcastV1) return std::make_unique<RefusingClient>();
        return std::make_unique<ScriptedClient>(script);
    };
    seams.now = [clockOffset] { return StreamConnection::Clock::now() + std::chrono::seconds(clockOffset->load()); };
    seams.retryWait = 60s;
    LogCapture log("vantorel.stream.1");
    StreamManager streams(seams);
    streams.setAudioFormat(48000, 8192, 2);   // the smallest rings: 16 blocks
    StreamConfig streaming = slotDefault(1);
    streaming.enabled = true;
    StreamConfig refused = slotDefault(2);
    refused.enabled = true;
    refused.server_type = ServerType::ShoutcastV1;
    ASSERT_TRUE(streams.updateStream(streaming));
    ASSERT_TRUE(streams.updateStream(refused));
    StreamConnection& first = *streams.connection(0);
    StreamConnection& second = *streams.connection(1);
    ASSERT_TRUE(waitBounded([&] { return first.currentStatus().state == StreamState::Connected; }, 10s));
    ASSERT_TRUE(waitBounded([&] { return second.currentStatus().state == StreamState::Error; }, 10s));

    const std::vector<float> block(16384, 0.25f);
    // The worker has taken every block and finished with them: its ring is empty and it has made two
    // more streaming passes.
    const auto waitIdle = [&] {
        ASSERT_TRUE(waitBounded([&] { return first.ring.count() == 0; }, 10s)) << "the worker did not catch up";
        const std::uint64_t passes = script->passes.load();
        ASSERT_TRUE(waitBounded([&] { return script->passes.load() >= passes + 2; }, 10s));
    };
    // The worker takes one block and stops in its encoder; 16 fill the ring, the rest are lost.
    const auto stallAndOverfill = [&](int stops, int lost) {
        gate->close();
        streams.handOver(block.data(), block.size(), 2);
        ASSERT_TRUE(gate->waitStopped(stops)) << "the worker did not reach its encoder within 10 s";
        for (int b = 0; b < 16 + lost; ++b) streams.handOver(block.data(), block.size(), 2);
    };
    stallAndOverfill(1, 3);
    EXPECT_EQ(first.lostBlocks.load(), 3u);
    EXPECT_EQ(second.lostBlocks.load(), 0u);
    EXPECT_EQ(first.currentStatus().blocks_lost, 3);
    EXPECT_EQ(first.currentStatus().toJson()->getValue<Poco::Int64>("blocks_lost"), 3);
    EXPECT_EQ(second.currentStatus().blocks_lost, 0);

    gate->release();
    const std::string firstLine =
        "Stream #1: 3 block(s) of programme could not be handed to the stream -- its worker fell behind and "
        "listeners miss them";
    ASSERT_TRUE(waitBounded([&] { return log.contains(firstLine); }, 10s)) << "no line about the lost blocks";

    // More within the minute: counted and shown, but no line until the minute is over.
    waitIdle();
    stallAndOverfill(2, 2);
    EXPECT_EQ(first.currentStatus().blocks_lost, 5);
    gate->release();
    waitIdle();
    EXPECT_EQ(warnings(log), std::vector<std::string>{firstLine});

    clockOffset->store(61);
    const std::string secondLine = "Stream #1: 2 block(s) of programme could not be handed to the stream since the "
                                   "last report -- its worker fell behind and listeners miss them";
    EXPECT_TRUE(waitBounded([&] { return log.contains(secondLine); }, 10s)) << "no line a minute later";
}

namespace {

// A connected client whose sends wait while the gate is closed: a server that takes less than the stream,
// its kernel full.
class GatedSendClient final : public StreamClient {
public:
    explicit GatedSendClient(std::shared_ptr<EncoderGate> gate) : gate_(std::move(gate)) {}
    bool connect(const StreamConfig&, const std::string&, std::string&) override { return connected_ = true; }
    bool send(const std::uint8_t*, std::size_t, std::string&) override {
        std::unique_lock<std::mutex> lock(gate_->mutex);
        if (!gate_->open) {
            ++gate_->stopped;
            gate_->changed.notify_all();
            gate_->changed.wait(lock, [this] { return gate_->open; });
        }
        return true;
    }
    void updateMetadata(const StreamMetadata&) override {}
    void disconnect() override { connected_ = false; }
    bool isConnected() const override { return connected_; }

private:
    std::shared_ptr<EncoderGate> gate_;
    bool connected_ = false;
};

} // namespace

// Blocks lost while the worker waited in a send are the server's doing, and the line says so rather than
// blaming the machine.
TEST(StreamManager, BlocksLostWhileASendWaitsForTheServerAreLaidAtTheServersDoor) {
    auto script = std::make_shared<Script>();
    auto gate = std::make_shared<EncoderGate>();
    auto seams = scriptedSeams(script);
    seams.createClient = [gate](ServerType) { return std::make_unique<GatedSendClient>(gate); };
    seams.pieceBytes = 0;
    LogCapture log("vantorel.stream.1");
    StreamManager streams(seams);
    streams.setAudioFormat(48000, 8192, 2); // the smallest rings: 16 blocks
    StreamConfig streaming = slotDefault(1);
    streaming.enabled = true;
    ASSERT_TRUE(streams.updateStream(streaming));
    StreamConnection& output = *streams.connection(0);
    ASSERT_TRUE(waitBounded([&] { return output.currentStatus().state == StreamState::Connected; }, 10s));

    const std::vector<float> block(16384, 0.25f);
    gate->close();
    streams.handOver(block.data(), block.size(), 2);
    ASSERT_TRUE(gate->waitStopped(1)) << "the worker did not reach its send within 10 s";
    for (int b = 0; b < 16 + 4; ++b) streams.handOver(block.data(), block.size(), 2);
    EXPECT_EQ(output.lostBlocks.load(), 4u);
    gate->release();
    const std::string line = "Stream #1: 4 block(s) of programme could not be handed to the stream -- its server did "
                             "not take the stream as fast as it came, so the worker waited on it, and listeners miss them";
    ASSERT_TRUE(waitBounded([&] { return log.contains(line); }, 10s)) << "no line about the lost blocks";
    EXPECT_EQ(warnings(log), std::vector<std::string>{line});
}

TEST(StreamManager, StartsWithTheEightSlotDefaultsInOneCompactArray) {
    StreamManager streams;
    const std::string text = streams.configsJson();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find("\": "), std::string::npos);
    EXPECT_EQ(text.find(", \""), std::string::npos);
    EXPECT_EQ(text.rfind(R"([{"bitrate":128,"channels":2,"codec":"mp3","enabled":false,)", 0), 0u) << text;

    const std::vector<StreamConfig> configs = records(streams);
    ASSERT_EQ(configs.size(), 8u);
    for (std::int32_t id = 1; id <= 8; ++id) {
        EXPECT_EQ(configs[id - 1], slotDefault(id)) << id;
        EXPECT_EQ(configs[id - 1], StreamManager::defaultConfig(static_cast<std::size_t>(id - 1))) << id;
        EXPECT_EQ(configs[id - 1].stream_id, 1);
        EXPECT_FALSE(configs[id - 1].enabled);
    }
    EXPECT_EQ(configs[0].mount, "/stream");
    EXPECT_EQ(configs[7].mount, "/stream8");
    EXPECT_EQ(configs[7].name, "Stream 8");
}

TEST(StreamManager, IdsOutsideOneToEightChangeNothing) {
    StreamManager streams;
    const std::string before = streams.configsJson();
    for (const int id : {0, 9, -1, 12}) {
        SCOPED_TRACE(id);
        StreamConfig config = slotDefault(1);
        config.id = id;
        config.enabled = true;
        config.name = "Intruder";
        EXPECT_FALSE(streams.updateStream(config));
        EXPECT_FALSE(streams.setStreamEnabled(id, true));
        EXPECT_FALSE(streams.resetStream(id));
    }
    EXPECT_EQ(streams.configsJson(), before);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
        EXPECT_FALSE(streams.connection(slot)->enabled.load()) << slot;
}

TEST(StreamManager, UpdateSwitchAndResetReachTheOutputWithThatId) {
    auto script = std::make_shared<Script>();
    StreamManager streams(scriptedSeams(script));

    EXPECT_TRUE(streams.setStreamEnabled(3, true));
    EXPECT_TRUE(streams.connection(2)->enabled.load());
    EXPECT_TRUE(streams.connection(2)->config().enabled);
    for (std::size_t slot : {0u, 1u, 3u, 7u}) EXPECT_FALSE(streams.connection(slot)->enabled.load()) << slot;

    StreamConfig studio = slotDefault(5);
    studio.name = "Studio";
    studio.mount = "/studio";
    studio.codec = StreamCodec::Opus;
    studio.password = "pw";
    EXPECT_TRUE(streams.updateStream(studio));
    EXPECT_EQ(streams.connection(4)->config(), studio);

    EXPECT_TRUE(streams.resetStream(5));
    EXPECT_EQ(streams.connection(4)->config(), slotDefault(5));
    EXPECT_TRUE(streams.setStreamEnabled(3, false));
    EXPECT_FALSE(streams.connection(2)->enabled.load());
}

TEST(StreamManager, SwitchingOnAConnectedOutputKeepsItsConnectionAndAConnectionFieldRenewsIt) {
    auto script = std::make_shared<Script>();
    StreamManager streams(scriptedSeams(script));
    ASSERT_TRUE(streams.setStreamEnabled(1, true));
    ASSERT_TRUE(waitBounded([&] { return streams.connection(0)->currentStatus().state == StreamState::Connected; }, 10s));
    ASSERT_EQ(script->connectCount(1), 1u);

    // No reconnect request: the worker goes on streaming on the same connection.
    EXPECT_TRUE(streams.setStreamEnabled(1, true));
    StreamConfig renamed = streams.connection(0)->config();
    renamed.station_name = "Another Station";
    EXPECT_TRUE(streams.updateStream(renamed));
    const std::uint64_t seen = script->passes.load();
    ASSERT_TRUE(waitBounded([&] { return script->passes.load() >= seen + 20; }, 10s));
    EXPECT_EQ(script->connectCount(1), 1u);
    EXPECT_EQ(script->disconnects.load(), 0);

    StreamConfig faster = renamed;
    faster.bitrate = 192;
    EXPECT_TRUE(streams.updateStream(faster));
    ASSERT_TRUE(waitBounded([&] { return script->connectCount(1) == 2; }, 10s));
    EXPECT_EQ(script->disconnects.load(), 1);
}

TEST(StreamManager, ResettingAConnectedOutputRestoresItsSlotAndIdlesIt) {
    auto script = std::make_shared<Script>();
    StreamManager streams(scriptedSeams(script));
    StreamConfig custom = slotDefault(2);
    custom.enabled = true;
    custom.name = "Night Show";
    custom.mount = "/night";
    custom.bitrate = 64;
    ASSERT_TRUE(streams.updateStream(custom));
    StreamConnection& output = *streams.connection(1);
    ASSERT_TRUE(waitBounded([&] { return output.currentStatus().state == StreamState::Connected; }, 10s));

    EXPECT_TRUE(streams.resetStream(2));
    const StreamConfig reset = output.config();
    EXPECT_EQ(reset, slotDefault(2));
    EXPECT_EQ(reset.name, "Stream 2");
    EXPECT_EQ(reset.mount, "/stream2");
    EXPECT_FALSE(reset.enabled);
    ASSERT_TRUE(waitBounded([&] { return output.currentStatus().state == StreamState::Idle; }, 10s));
    EXPECT_EQ(script->disconnects.load(), 1);
    EXPECT_EQ(output.currentStatus().bytes_sent, 0);
}

TEST(StreamManager, RestoreFromSettingsWarnsExactlyAndAppliesWhatItCan) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> warnings; // a trailing "*" matches any rest of the line
        bool changes;
    };
    const std::string failed = "settings.json: the streams block did not parse, so NO stream configuration was restored: ";
    const std::vector<Case> cases = {
        {"empty text", "", {}, false},
        {"empty array", "[]", {}, false},
        {"no objects", R"([1, "x"])", {}, false},
        {"not JSON", "not json", {failed + "*"}, false},
        {"an object", R"({"id": 1})", {failed + "*"}, false},
        {"a number", "5", {failed + "*"}, false},
        {"null", "null", {failed + "*"}, false},
        {"past the limit", R"([{"id": 12}])",
         {"settings.json holds stream #12 (Stream 1), which is past the limit of 8 -- it is NOT restored"}, false},
        {"below the limit, enabled", R"([{"id": 0, "name": "Old", "enabled": true}])",
         {"settings.json holds stream #0 (Old), which is past the limit of 8 -- it is NOT restored and it was ENABLED"},
         false},
        {"refused rate, enabled", R"([{"id": 4, "codec": "opus", "sample_rate": 44100, "enabled": true}])",
         {"stream #4 (Stream 1): opus cannot encode at 44100 Hz; it supports 8000, 12000, 16000, 24000 and 48000 Hz "
          "-- it is ENABLED and cannot connect"},
         true},
        {"refused rate, off", R"([{"id": 6, "name": "Low", "codec": "aac", "sample_rate": 8000}])",
         {"stream #6 (Low): aac cannot encode at 8000 Hz; it supports 11025, 16000, 22050, 24000, 32000, 44100 and "
          "48000 Hz -- it cannot connect while it is switched on"},
         true},
        {"a line break in a station text, enabled", R"([{"id": 2, "station_name": "A\r\nice-public: 1", "enabled": true}])",
         {"stream #2 (Stream 1): its station_name holds a line break or another control character (which would add "
          "lines to what the server reads) -- it is ENABLED and is not connected"},
         true},
        {"a blank in the mount, off", R"([{"id": 3, "name": "M\n", "mount": "/a b"}])",
         {"stream #3 (M?): its mount holds a blank, a line break or another control character (which would add lines "
          "to what the server reads) -- it will not connect while it is switched on"},
         true},
        {"a line feed in the host, enabled",
         R"([{"id": 5, "host": "127.0.0.1\n2026-12-15 00:00:00 [ERROR] forged", "enabled": true}])",
         {"stream #5 (Stream 1): its host holds a blank, a line break or another control character (which no "
          "server's address holds) -- it is ENABLED and is not connected"},
         true},
        {"an inner blank in the host, off", R"([{"id": 1, "host": " radio example "}])",
         {"stream #1 (Stream 1): its host holds a blank, a line break or another control character (which no "
          "server's address holds) -- it will not connect while it is switched on"},
         true},
        {"blanks around the host", R"([{"id": 7, "host": " \t10.0.0.7 "}])", {}, true},
        // A stored number that is no number keeps the record's default; an id that is none would make
        // the record output 1's, so that one is not restored at all.
        {"numbers that are no numbers", R"([{"id": 3, "port": "0,5", "bitrate": "NaN", "sample_rate": "44100"}])",
         {R"(stream #3 (Stream 1): its "port" in settings.json is not a number ("0,5") -- the default is used)",
          R"(stream #3 (Stream 1): its "bitrate" in settings.json is not a number ("NaN") -- the default is used)"},
         true},
        {"an id that is no number", R"([{"id": "abc", "port": 8010}])",
         {R"(settings.json holds a stream whose "id" is not a number ("abc") -- it is NOT restored)"}, false},
        // An enabled output with a field that did not convert would connect with the default in its place
        // (port 8000 of its host, with its source password): it comes back switched off.
        {"an enabled stream whose port is no number", R"([{"id": 3, "enabled": true, "port": "80OO"}])",
         {R"(stream #3 (Stream 1): its "port" in settings.json is not a number ("80OO") -- the default is used, )"
          "and the stream is restored switched off"},
         true},
        {"flags that are no flags", R"([{"id": 4, "enabled": "yes", "is_public": 1}])",
         {R"(stream #4 (Stream 1): its "enabled" in settings.json is not a flag ("yes") -- the default is used)"}, true},
        {"an enabled stream whose is_public is no flag", R"([{"id": 4, "enabled": true, "is_public": "no"}])",
         {R"(stream #4 (Stream 1): its "is_public" in settings.json is not a flag ("no") -- the default is used, )"
          "and the stream is restored switched off"},
         true},
        // The JSON library would read 2^64 + 1 as 1 and put these settings in place of output 1's.
        {"an id beyond 64 bits", R"([{"id": 18446744073709551617, "enabled": true}])",
         {"settings.json holds stream #2147483647 (Stream 1), which is past the limit of 8 -- it is NOT restored "
          "and it was ENABLED"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<Script>();
        StreamManager streams(scriptedSeams(script));
        LogCapture log("vantorel.stream");
        const std::string before = streams.configsJson();
        streams.restoreFromSettings(c.text);
        const std::vector<std::string> got = warnings(log);
        ASSERT_EQ(got.size(), c.warnings.size()) << (got.empty() ? std::string() : got[0]);
        for (std::size_t i = 0; i < got.size(); ++i) {
            const std::string& want = c.warnings[i];
            if (!want.empty() && want.back() == '*')
                EXPECT_EQ(got[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << got[i];
            else
                EXPECT_EQ(got[i], want);
        }
        // The manager's own lines only: an output the restore enabled has its worker, which may already
        // have written its connecting lines on its own child logger.
        std::size_t managerLines = 0;
        for (const auto& message : log.messages()) managerLines += message.logger == "vantorel.stream" ? 1 : 0;
        EXPECT_EQ(managerLines, got.size()) << "nothing but the warnings";
        EXPECT_EQ(streams.configsJson() != before, c.changes);
    }
}

TEST(StreamManager, AnEnabledStreamWithAFieldThatIsNoNumberComesBackSwitchedOffWithItsOtherFields) {
    auto script = std::make_shared<Script>();
    StreamManager streams(scriptedSeams(script));
    LogCapture log("vantorel.stream");
    streams.restoreFromSettings(R"([{"id": 2, "enabled": true, "host": "radio.example", "port": "8O10",)"
                                R"( "password": "hunter2", "mount": "/live"},)"
                                R"( {"id": 5, "enabled": true, "host": "radio.example", "port": 8010}])");
    const StreamConfig broken = streams.connection(1)->config();
    EXPECT_FALSE(broken.enabled);
    EXPECT_EQ(broken.port, 8000);
    EXPECT_EQ(broken.host, "radio.example");
    EXPECT_EQ(broken.password, "hunter2");
    EXPECT_EQ(broken.mount, "/live");
    // A whole record stays as it was stored.
    const StreamConfig whole = streams.connection(4)->config();
    EXPECT_TRUE(whole.enabled);
    EXPECT_EQ(whole.port, 8010);
}

// A host stored with blanks at either end (a hand-edited settings file) is restored without them; one
// with a line feed keeps its record as it is, for the operator to see and mend (its client refuses it).
TEST(StreamManager, RestoredHostsLoseTheirOuterBlanksOnly) {
    auto script = std::make_shared<Script>();
    StreamManager streams(scriptedSeams(script));
    streams.restoreFromSettings(R"([{"id": 2, "host": "  10.0.0.2\t"},
                                    {"id": 3, "host": "10.0.0.3\nforged", "enabled": true}])");
    const std::vector<StreamConfig> configs = records(streams);
    EXPECT_EQ(configs[1].host, "10.0.0.2");
    EXPECT_EQ(configs[2].host, "10.0.0.3\nforged");
}

TEST(StreamManager, RestoreAppliesEachElementToItsSlotAndTheLastOfOneIdWins) {
    auto script = std::make_shared<Script>();
    StreamManager streams(scriptedSeams(script));
    streams.restoreFromSettings(
        R"([{"id": 4, "codec": "opus", "sample_rate": 44100, "enabled": true},
            {"id": 7, "name": "First", "bitrate": 64},
            "skipped",
            {"id": 7, "name": "Second", "mount": "/seven", "server_type": "shoutcast_v1"}])");
    const std::vector<StreamConfig> configs = records(streams);
    StreamConfig four;  // the element has no name, so it reads as output 1's defaults
    four.id = 4;
    four.enabled = true;
    four.codec = StreamCodec::Opus;
    four.sample_rate = 44100;
    EXPECT_EQ(configs[3], four);
    EXPECT_EQ(configs[3].name, "Stream 1");
    StreamConfig seven;
    seven.id = 7;
    seven.name = "Second";
    seven.mount = "/seven";
    seven.server_type = ServerType::ShoutcastV1;
    EXPECT_EQ(configs[6], seven);
    for (std::int32_t id : {1, 2, 3, 5, 6, 8}) EXPECT_EQ(configs[id - 1], slotDefault(id)) << id;
    EXPECT_TRUE(streams.connection(3)->enabled.load());
}

// An output stored with a bitrate the AAC encoder will not stream (a settings file from elsewhere, a hand
// edit) is kept as stored, switched on as it was, and never rewritten: the operator changes it. It says
// why it does not start, once in the log and in its status, and never connects.
TEST(StreamManager, AStoredAacBitrateTheEncoderRefusesIsKeptShownRefusedAndNotStarted) {
    auto script = std::make_shared<Script>();
    StreamConnection::Seams seams = scriptedSeams(script);
    seams.createEncoder = [](StreamCodec codec) { return createEncoder(static_cast<std::int32_t>(codec)); };
    seams.retryWait = 60s;
    LogCapture log("vantorel.stream");
    StreamManager streams(seams);
    const std::string stored =
        R"([{"id": 3, "name": "Mono AAC", "codec": "aac", "bitrate": 320, "channels": 1, "sample_rate": 48000,)"
        R"( "enabled": true}])";
    streams.restoreFromSettings(stored);
    const std::string refusal =
        "the AAC encoder will not stream 320 kbps mono at 48000 Hz; it takes 64, 96, 128, 160, 192 and 256 kbps here";
    std::vector<std::string> restoreLines;
    for (const auto& message : log.messages())
        if (message.logger == "vantorel.stream") restoreLines.push_back(message.text);
    EXPECT_EQ(restoreLines,
              std::vector<std::string>{"stream #3 (Mono AAC): " + refusal + " -- it is ENABLED and cannot connect"});

    StreamConfig expected = slotDefault(3);
    expected.name = "Mono AAC";
    expected.codec = StreamCodec::Aac;
    expected.bitrate = 320;
    expected.channels = 1;
    expected.mount = "/stream"; // the element names none: the record's default
    expected.enabled = true;
    EXPECT_EQ(records(streams)[2], expected);
    StreamConnection* output = streams.connection(2);
    ASSERT_TRUE(waitBounded([&] { return output->currentStatus().state == StreamState::Error; }, 10s));
    const StreamStatus status = output->currentStatus();
    EXPECT_EQ(status.error_message, refusal);
    EXPECT_EQ(status.failure.code, "aac_bitrate_refused");
    EXPECT_EQ(script->connectCount(3), 0u);
    EXPECT_EQ(records(streams)[2], expected) << "the stored record is never rewritten";
}

TEST(StreamManager, WhatTheSettingsKeepComesBackAsTheSameEightRecords) {
    auto script = std::make_shared<Script>();
    StreamManager first(scriptedSeams(script));
    for (std::int32_t id = 1; id <= 8; ++id) {
        StreamConfig config = slotDefault(id);
        config.name = "Output \xC3\xA9 " + std::to_string(id);
        config.server_type = static_cast<ServerType>(id % 3);
        config.host = "10.0.0." + std::to_string(id);
        config.port = static_cast<std::uint16_t>(8000 + id * 1111);
        config.stream_id = id;
        config.username = id % 2 ? "source" : "dj";
        config.password = id % 2 ? "" : "s\"cret " + std::to_string(id);
        config.codec = static_cast<StreamCodec>(id % 4);
        config.bitrate = 32 * id;
        config.sample_rate = id % 2 ? 48000 : 44100;
        config.channels = id % 2 + 1;
        config.station_url = "http://example.org/" + std::to_string(id);
        config.is_public = id % 2 == 0;
        ASSERT_TRUE(first.updateStream(config));
    }
    const std::string saved = first.configsJson();
    EXPECT_NE(saved.find("s\\\"cret 2"), std::string::npos) << "the settings keep the password itself";

    StreamManager second(scriptedSeams(script));
    LogCapture log("vantorel.stream");
    second.restoreFromSettings(saved);
    EXPECT_EQ(second.configsJson(), saved);
    EXPECT_EQ(records(second), records(first));
}

TEST(StreamManager, StatusListsEveryOutputAndMasksStoredPasswords) {
    auto script = std::make_shared<Script>();
    StreamManager streams(scriptedSeams(script));
    StreamConfig withPassword = slotDefault(2);
    withPassword.password = "very secret";
    ASSERT_TRUE(streams.updateStream(withPassword));

    const Poco::JSON::Array::Ptr list = streams.statusJson();
    ASSERT_EQ(list->size(), 8u);
    for (unsigned i = 0; i < 8; ++i) {
        const auto entry = list->getObject(i);
        const auto config = entry->getObject("config");
        EXPECT_EQ(config->getValue<int>("id"), static_cast<int>(i + 1));
        EXPECT_EQ(config->getValue<std::string>("password"), i == 1 ? "********" : "");
        EXPECT_EQ(compact(entry->getObject("status")), compact(StreamStatus{}.toJson()));
    }
    const std::string text = compact(list);
    EXPECT_EQ(text.rfind(R"([{"config":{)", 0), 0u);
    EXPECT_EQ(text.find("very secret"), std::string::npos);
    EXPECT_NE(streams.configsJson().find(R"("password":"very secret")"), std::string::npos);
    // The list copies the record; the output keeps its password.
    EXPECT_EQ(streams.connection(1)->config().password, "very secret");
}

TEST(StreamManager, CodecSampleRatesAreTheOfferedRatesPerCodec) {
    EXPECT_EQ(compact(StreamManager::codecSampleRatesJson()),
              R"({"aac":[48000,44100,32000],"mp3":[48000,44100,32000],"ogg_vorbis":[48000,44100,32000],"opus":[48000]})");
}

TEST(StreamManager, AacBitratesFollowTheEncoderInListOrderAndFallBackToTheWholeList) {
    const std::string all = "[64,96,128,160,192,256,320]";
    // An encoder that cannot be created at all.
    AacBitrateCache broken([] { return std::unique_ptr<platform::AacTransform>(); });
    EXPECT_EQ(compact(StreamManager::codecBitratesJson(
                  [&](std::int32_t rate, std::int32_t channels) { return broken.bitrates(rate, channels); })),
              R"({"aac":{"32000/1":)" + all + R"(,"32000/2":)" + all + R"(,"44100/1":)" + all + R"(,"44100/2":)" + all +
                  R"(,"48000/1":)" + all + R"(,"48000/2":)" + all + "}}");

    // Only values of the list, in its order, whatever order and extras the answer holds.
    std::vector<std::pair<std::int32_t, std::int32_t>> asked;
    const auto picky = StreamManager::codecBitratesJson([&](std::int32_t rate, std::int32_t channels) {
        asked.emplace_back(rate, channels);
        if (rate == 32000) return std::vector<std::int32_t>{999};
        return channels == 1 ? std::vector<std::int32_t>{320, 64, 100, 128} : std::vector<std::int32_t>{96};
    });
    EXPECT_EQ(asked, (std::vector<std::pair<std::int32_t, std::int32_t>>{
                         {48000, 1}, {48000, 2}, {44100, 1}, {44100, 2}, {32000, 1}, {32000, 2}}));
    EXPECT_EQ(compact(picky), R"({"aac":{"32000/1":)" + all + R"(,"32000/2":)" + all +
                                  R"(,"44100/1":[64,128,320],"44100/2":[96],"48000/1":[64,128,320],"48000/2":[96]}})");

    // This machine's AAC encoder.
    EXPECT_EQ(compact(StreamManager::codecBitratesJson()),
              R"({"aac":{"32000/1":[64,96,128,160,192],"32000/2":)" + all +
                  R"(,"44100/1":[64,96,128,160,192,256],"44100/2":)" + all +
                  R"(,"48000/1":[64,96,128,160,192,256],"48000/2":)" + all + "}}");
}

TEST(StreamManager, MetadataJsonWithAndWithoutATitleKeeper) {
    const std::string defaults =
        R"({"file_enabled":false,"file_path":"","file_poll_ms":1000,"udp_bind":"0.0.0.0","udp_enabled":false,"udp_port":9154})";
    EXPECT_EQ(compact(StreamManager::metadataJson(nullptr)),
              R"({"config":)" + defaults +
                  R"(,"metadata":{"album":"","artist":"","formatted":"","source":"","timestamp":0,"title":""})"
                  R"(,"sources":{"file":{"state":"off"},"udp":{"state":"off"}}})");

    StreamManager streams;
    EXPECT_EQ(compact(streams.metadataJson()), compact(StreamManager::metadataJson(nullptr)));
    StreamMetadata song;
    song.artist = "Artist";
    song.title = "Song";
    ASSERT_TRUE(streams.metadataManager()->update(song, "udp"));
    const auto reply = streams.metadataJson();
    EXPECT_EQ(compact(reply->getObject("metadata")), compact(streams.metadataManager()->currentMetadata().toJson()));
    EXPECT_EQ(reply->getObject("metadata")->getValue<std::string>("formatted"), "Artist - Song");
    EXPECT_EQ(compact(reply->getObject("config")), defaults);
}

TEST(StreamManager, EveryAcceptedTitleReachesEveryOutputThroughItsOwnCallback) {
    StreamManager streams;
    StreamMetadata song;
    song.artist = "Own";
    song.title = "Callback";
    ASSERT_TRUE(streams.metadataManager()->update(song, "manual"));
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        EXPECT_TRUE(streams.connection(slot)->isTitlePending()) << slot;
        EXPECT_EQ(streams.connection(slot)->pendingTitleCopy().formatted, "Own - Callback") << slot;
    }
    StreamMetadata direct;
    direct.formatted = "Direct";
    streams.distributeMetadata(direct);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
        EXPECT_EQ(streams.connection(slot)->pendingTitleCopy().formatted, "Direct") << slot;
}

TEST(StreamManager, DestructionStopsEveryOutputAndTheTitleSourcesThenWaitsForTitleUpdates) {
    auto script = std::make_shared<Script>();
    Poco::Logger& metadataLog = Poco::Logger::get("vantorel.metadata");
    Poco::AutoPtr<Poco::Channel> previous(metadataLog.getChannel(), true);
    const int previousLevel = metadataLog.getLevel();
    metadataLog.setChannel(Poco::AutoPtr<Poco::Channel>(new WatcherStopChannel(script)));
    metadataLog.setLevel(Poco::Message::PRIO_INFORMATION);

    auto streams = std::make_unique<StreamManager>(scriptedSeams(script));
    // Declared after the manager, so that a failed assertion releases the title updates before the
    // manager waits for them.
    struct GateOnExit {
        Script& script;
        ~GateOnExit() { script.openGate(); }
    } gateOnExit{*script};
    MetadataConfig watcher;
    watcher.file_enabled = true;
    watcher.file_path = Poco::TemporaryFile::tempName();  // never there: the watcher just polls
    streams->metadataManager()->setConfig(watcher);
    for (int id = 1; id <= 8; ++id) ASSERT_TRUE(streams->setStreamEnabled(id, true));
    ASSERT_TRUE(waitBounded([&] {
        for (std::size_t slot = 0; slot < 8; ++slot)
            if (streams->connection(slot)->currentStatus().state != StreamState::Connected) return false;
        return true;
    }, 10s));
    StreamMetadata title;
    title.formatted = "Held";
    streams->distributeMetadata(title);
    ASSERT_TRUE(waitBounded([&] {
        for (std::size_t slot = 0; slot < 8; ++slot)
            if (streams->connection(slot)->isTitlePending()) return false;
        return StreamClient::runningTitleUpdates() >= 8;
    }, 10s));

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        streams.reset();
        destroyed = true;
    });
    const bool outputsGone = waitBounded([&] { return script->eventsCopy().size() == 9; }, 10s);
    // An observation window, not a hand-off: a manager that does not wait for the held title updates
    // returns within it.
    const bool returnedEarly = waitBounded([&] { return destroyed.load(); }, 500ms);
    script->openGate();
    const bool finished = waitBounded([&] { return destroyed.load(); }, 10s);
    if (!finished) std::abort();  // the destroyer thread cannot be joined: end rather than hang
    destroyer.join();
    metadataLog.setChannel(previous);
    metadataLog.setLevel(previousLevel);

    ASSERT_TRUE(outputsGone);
    // Every output was told to stop before any is joined, so the workers end their clients side by side,
    // in any order, beside the title sources stopping.
    std::vector<std::string> events = script->eventsCopy();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"client 1 destroyed", "client 2 destroyed", "client 3 destroyed",
                                                "client 4 destroyed", "client 5 destroyed", "client 6 destroyed",
                                                "client 7 destroyed", "client 8 destroyed", "title sources stopped"}));
    EXPECT_FALSE(returnedEarly) << "the manager went while title updates still ran";
    EXPECT_EQ(StreamClient::runningTitleUpdates(), 0u);
}

} // namespace
} // namespace stream_manager_test
} // namespace vantorel

namespace vantorel {
namespace stream_manager_test {
namespace {

// A client whose server cannot be reached: each attempt waits up to 50 ms for nothing (unless told to
// stop), then fails; the times its attempts began are kept.
class UnreachableClient final : public StreamClient {
public:
    struct Record {
        std::mutex mutex;
        std::vector<std::chrono::steady_clock::time_point> attempts;
    };
    explicit UnreachableClient(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    bool connect(const StreamConfig&, const std::string&, std::string& error) override {
        {
            std::lock_guard<std::mutex> lock(record_->mutex);
            record_->attempts.push_back(std::chrono::steady_clock::now());
        }
        const auto until = std::chrono::steady_clock::now() + 50ms;
        while (std::chrono::steady_clock::now() < until) {
            if (stopRequested && stopRequested()) break;
            std::this_thread::sleep_for(1ms); // a socket's poll slice
        }
        error = "Connection error: Timeout";
        return false;
    }
    bool send(const std::uint8_t*, std::size_t, std::string&) override { return false; }
    void updateMetadata(const StreamMetadata&) override {}
    void disconnect() override {}
    bool isConnected() const override { return false; }

private:
    std::shared_ptr<Record> record_;
};

} // namespace

// A stop is told to all eight outputs before any is joined: they end together, and none of them starts an
// attempt after the stop while the others are still being ended.
TEST(StreamManager, DestructionStopsEveryOutputTogetherAndNoneTriesAgain) {
    auto record = std::make_shared<UnreachableClient::Record>();
    StreamConnection::Seams seams;
    seams.createEncoder = [](StreamCodec) { return std::make_unique<QuietEncoder>(); };
    seams.createClient = [record](ServerType) { return std::make_unique<UnreachableClient>(record); };
    seams.retryWait = 1ms;
    auto streams = std::make_unique<StreamManager>(seams);
    for (int id = 1; id <= 8; ++id) ASSERT_TRUE(streams->setStreamEnabled(id, true));
    ASSERT_TRUE(waitBounded([&] {
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->attempts.size() >= 80;
    }, 10s));
    const auto stopAt = std::chrono::steady_clock::now();
    streams.reset();
    const auto took = std::chrono::steady_clock::now() - stopAt;
    EXPECT_LT(took, 2s);
    std::lock_guard<std::mutex> lock(record->mutex);
    std::size_t late = 0;
    // An attempt that had passed its worker's last look at the stop when the stop came may still enter.
    for (const auto& at : record->attempts) late += at > stopAt + 20ms ? 1 : 0;
    EXPECT_EQ(late, 0u) << "attempts began after the stop";
}

} // namespace stream_manager_test
} // namespace vantorel
