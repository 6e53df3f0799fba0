#include "streaming/StreamConnection.h"

#include "streaming/Resampler.h"
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/protocols/StreamClient.h"
#include "streaming/protocols/TitleUpdateLog.h"
#include "platform/codecs/AacTransform.h"
#include "streaming/encoders/AacBitrateCache.h"
#include "streaming/encoders/AacEncoder.h"
#include "streaming/encoders/LameLibrary.h"
#include "streaming/encoders/Mp3Encoder.h"
#include "support/AllocationCounter.h"
#include "support/BoundedWait.h"
#include "support/Deadline.h"
#include "support/FakeLame.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/LogTap.h"
#include "support/ShoutcastPeer.h"
#include "support/StalledServer.h"
#include "support/StandardErrorCapture.h"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace vantorel {
namespace stream_connection_test {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::waitBounded;

// Everything the scripted encoders and clients of one connection see and do, shared with the test.
struct Script {
    std::mutex mutex;
    // Encoder side.
    bool encoderInitResult = true;
    std::vector<std::vector<std::int32_t>> inits; // sampleRate, channels, bitrate, inputSampleRate
    std::vector<std::vector<float>> encoded;      // every block the encoder got
    std::size_t bytesPerFrame = 4;
    // Client side.
    std::vector<bool> connectResults;             // consumed in order; true once exhausted
    std::string connectError;
    std::vector<StreamConfig> connects;
    std::atomic<int> disconnects{0};
    std::atomic<bool> connected{false};
    bool sendResult = true;
    std::int64_t sendsBeforeFailure = -1;         // negative: sendResult decides alone
    std::string sendError;
    std::int64_t bytesAccepted = 0;
    std::vector<std::vector<std::uint8_t>> sends; // what each accepted send carried (while recordBlocks)
    std::vector<std::string> titles;
    std::function<void()> onTitle; // called as a title reaches the client, without the script's lock
    std::vector<std::shared_ptr<TitleUpdateLog>> titleLogs;
    bool throwOnConnect = false;
    bool serverTakes = true;                      // false: the client finds the server takes nothing
    std::string nothingTakenError = "Send error: the server has taken nothing for 5 s";
    bool recordBlocks = true;                     // off: the encoder counts blocks and returns nothing
    std::atomic<std::size_t> blocks{0};
    // The worker's clock, moved by the test or by a scripted step.
    std::atomic<std::int64_t> clockNs{0};
    std::function<void(std::size_t attempt)> onConnect; // called with the 1-based attempt number
    // The failure a refused attempt reports with its text (empty: the client cannot tell the kind).
    std::function<std::pair<StreamFailure, std::string>(std::size_t attempt)> connectFailure;

    std::size_t connectCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects.size();
    }
    std::size_t encodedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return encoded.size();
    }
    std::size_t titleCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return titles.size();
    }
    std::size_t sendCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return sends.size();
    }
    void advance(std::chrono::nanoseconds by) { clockNs += by.count(); }
};

class ScriptedEncoder final : public AudioEncoder {
public:
    explicit ScriptedEncoder(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    bool init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrate, std::int32_t inputRate) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->inits.push_back({sampleRate, channels, bitrate, inputRate});
        channels_ = channels > 1 ? 2 : 1;
        return script_->encoderInitResult;
    }
    std::vector<std::uint8_t> encode(const float* samples, std::int32_t frames) override {
        ++script_->blocks;
        if (!script_->recordBlocks) return {};
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->encoded.emplace_back(samples, samples + frames * channels_);
        // Each byte tells which block it came from: a hundred times the block's first sample.
        const auto marker = static_cast<std::uint8_t>(std::lround(samples[0] * 100.0f));
        return std::vector<std::uint8_t>(static_cast<std::size_t>(frames) * script_->bytesPerFrame, marker);
    }
    std::vector<std::uint8_t> flush() override { return {}; }
    std::string mimeType() const override { return "audio/mpeg"; }

private:
    std::shared_ptr<Script> script_;
    std::int32_t channels_ = 2;
};

class ScriptedClient final : public StreamClient {
public:
    explicit ScriptedClient(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    bool connect(const StreamConfig& config, const std::string&, std::string& error) override {
        std::size_t attempt;
        {
            std::lock_guard<std::mutex> lock(script_->mutex);
            script_->connects.push_back(config);
            script_->titleLogs.push_back(titleLog);
            attempt = script_->connects.size();
        }
        if (script_->onConnect) script_->onConnect(attempt);
        if (script_->throwOnConnect) throw std::runtime_error("scripted fault");
        std::lock_guard<std::mutex> lock(script_->mutex);
        const bool ok = attempt > script_->connectResults.size() || script_->connectResults[attempt - 1];
        if (!ok) error = script_->connectError;
        failure_ = {};
        if (!ok && script_->connectFailure) std::tie(failure_, error) = script_->connectFailure(attempt);
        script_->connected = ok;
        return ok;
    }
    bool send(const std::uint8_t* data, std::size_t length, std::string& error) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        if (!script_->sendResult || script_->sendsBeforeFailure == 0) {
            error = script_->sendError;
            script_->connected = false;
            return false;
        }
        if (script_->sendsBeforeFailure > 0) --script_->sendsBeforeFailure;
        script_->bytesAccepted += static_cast<std::int64_t>(length);
        if (script_->recordBlocks) script_->sends.emplace_back(data, data + length);
        return true;
    }
    void updateMetadata(const StreamMetadata& title) override {
        if (script_->onTitle) script_->onTitle();
        std::lock_guard<std::mutex> lock(script_->mutex);
        script_->titles.push_back(title.formatted);
    }
    void disconnect() override {
        if (script_->connected.exchange(false)) ++script_->disconnects;
    }
    bool isConnected() const override { return script_->connected; }
    bool serverTakesStream(std::chrono::steady_clock::time_point, std::string& error) override {
        std::lock_guard<std::mutex> lock(script_->mutex);
        if (script_->serverTakes) return true;
        error = script_->nothingTakenError;
        script_->connected = false;
        return false;
    }

private:
    std::shared_ptr<Script> script_;
};

StreamConnection::Seams scriptedSeams(const std::shared_ptr<Script>& script) {
    StreamConnection::Seams seams;
    seams.createEncoder = [script](StreamCodec) { return std::make_unique<ScriptedEncoder>(script); };
    seams.createClient = [script](ServerType) { return std::make_unique<ScriptedClient>(script); };
    seams.now = [script] { return StreamConnection::Clock::time_point(std::chrono::nanoseconds(script->clockNs.load())); };
    // Titles go out on the first streaming pass; the wait for the stream's start has tests of its own.
    seams.titleAfterAudio = 0ms;
    // Each encoder output goes out as it comes; the pieces have tests of their own.
    seams.pieceBytes = 0;
    return seams;
}

StreamConfig enabledConfig(std::int32_t id = 1) {
    StreamConfig config;
    config.id = id;
    config.name = "Stream " + std::to_string(id);
    config.enabled = true;
    return config;
}

// What the audio thread does with a connection (try-lock, push, wake), except that a busy lock is tried
// again: these tests count on every block arriving.
bool handOver(StreamConnection& connection, const std::vector<float>& samples, std::int32_t channels) {
    std::unique_lock<std::mutex> lock(connection.ringMutex, std::defer_lock);
    if (!waitBounded([&] { return lock.try_lock(); }, 10s)) return false;
    const bool pushed = connection.ring.push(samples.data(), samples.size(), channels);
    if (pushed) connection.ringCv.notify_one();
    return pushed;
}

// The title log the newest connection reports to, or null before a connection was made.
std::shared_ptr<TitleUpdateLog> newestTitleLog(Script& script) {
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.titleLogs.empty() ? nullptr : script.titleLogs.back();
}

bool waitState(StreamConnection& connection, StreamState state, std::chrono::milliseconds limit = 10s) {
    return waitBounded([&] { return connection.currentStatus().state == state; }, limit);
}

// Enables a disabled output and returns once its worker runs its streaming passes, the connection's times
// taken: a title handed over before the connection goes out on the first pass.
bool enableAndWaitStreaming(StreamConnection& connection, Script& script) {
    StreamMetadata title;
    title.formatted = "Marker - Title";
    connection.setPendingTitle(title);
    connection.setEnabled(true);
    return waitBounded([&] { return script.titleCount() >= 1; }, 10s);
}

std::size_t countLines(const LogCapture& log, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& text : log.texts())
        if (text.rfind(prefix, 0) == 0) ++n;
    return n;
}

// A Shoutcast server that keeps the login waiting (a byte every 2 s, never a line end) holds neither the
// output's shutdown nor its switch-off: both end the login at once, with no connect-error line.
TEST(StreamConnectionTest, AServerThatKeepsTheLoginWaitingHoldsNeitherShutdownNorSwitchOff) {
    for (const bool switchOff : {false, true}) {
        SCOPED_TRACE(switchOff ? "switched off" : "shut down");
        LogCapture log("vantorel.stream.5");
        const unsigned short p = test::freePortRun(2);
        test::ShoutcastPeer peer({{p, test::ShoutcastPeer::trickle(2s)},
                                  {static_cast<unsigned short>(p + 1), test::ShoutcastPeer::trickle(2s)}},
                                 "");
        auto script = std::make_shared<Script>();
        auto seams = scriptedSeams(script);
        seams.createClient = {}; // the real Shoutcast client
        StreamConfig config = enabledConfig(5);
        config.server_type = ServerType::ShoutcastV1;
        config.port = p;
        auto connection = std::make_unique<StreamConnection>(config, seams);
        ASSERT_TRUE(peer.waitFor([](const auto& all) { return !all.empty() && all[0].trickled >= 1; }))
            << "the login never reached the answer";
        test::Deadline deadline("ending the waiting login", 30s);
        const auto start = std::chrono::steady_clock::now();
        if (switchOff) {
            connection->setEnabled(false);
            ASSERT_TRUE(waitState(*connection, StreamState::Idle));
        } else {
            connection.reset();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "the login held the worker";
        EXPECT_EQ(countLines(log, "Stream #5 connect error: "), 0u);
        EXPECT_EQ(peer.connections().size(), 1u) << "the other port was tried";
    }
}

TEST(StreamConnectionTest, NewDisabledOutputIdlesAndEnablingStartsAnAttemptAtOnce) {
    auto script = std::make_shared<Script>();
    auto seams = scriptedSeams(script);
    seams.idleWait = 60s; // an attempt must not wait for the idle slice to end
    StreamConfig config = enabledConfig();
    config.enabled = false;
    StreamConnection connection(config, seams);
    ASSERT_TRUE(waitState(connection, StreamState::Idle));
    EXPECT_EQ(script->connectCount(), 0u);
    connection.setEnabled(true);
    ASSERT_TRUE(waitState(connection, StreamState::Connected)) << "enabling must not wait out the idle slice";
    EXPECT_TRUE(connection.config().enabled);
}

TEST(StreamConnectionTest, ConnectingLineNamesOutputServerAndCodec) {
    LogCapture log("vantorel.stream.2");
    auto script = std::make_shared<Script>();
    StreamConfig config = enabledConfig(2);
    config.host = "radio.example.org";
    StreamConnection connection(config, scriptedSeams(script));
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(waitBounded([&] { return log.contains("Stream #2 connected successfully"); }, 10s));
    EXPECT_TRUE(log.contains("Connecting stream #2 (Stream 2) to radio.example.org:8000 via icecast [mp3 @ 128 kbps]"));
}

TEST(StreamConnectionTest, StationTextsAndFailureTextsOfAnyBytesStayOneLogLineEach) {
    // The operator's name and host, and a failure text quoting a server's bytes.
    const struct {
        std::string name, host, error;
    } cases[] = {
        {"Morning\nshow", "radio\r\n2026-01-01 00:00:00.000 [Error] forged", "refused\nforged"},
        {"ctl\x01\x1b[31m", "host\x7f", "Icecast rejected: HTTP/1.0 400 \xff\xfe"},
        {"nel\xc2\x85sep\xe2\x80\xa8", "bad\xc3", "cut\xe2\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("vantorel.stream.3");
        auto script = std::make_shared<Script>();
        script->connectResults = {false};
        script->connectError = c.error;
        auto seams = scriptedSeams(script);
        seams.retryWait = 0ms;
        StreamConfig config = enabledConfig(3);
        config.name = c.name;
        config.host = c.host;
        StreamConnection connection(config, seams);
        ASSERT_TRUE(waitState(connection, StreamState::Connected));
        EXPECT_EQ(countLines(log, "Connecting stream #3 ("), 1u) << "the second attempt's line is folded";
        EXPECT_EQ(countLines(log, "Stream #3 connect error: "), 1u);
        for (const auto& text : log.texts()) EXPECT_TRUE(vantorel::test::staysOneValidLine(text)) << text;
    }
}

TEST(StreamConnectionTest, NothingIsWrittenBelowTheLoggersLevel) {
    LogCapture log("vantorel.stream.1", Poco::Message::PRIO_ERROR);
    auto script = std::make_shared<Script>();
    script->connectResults = {false};
    script->connectError = "refused";
    auto seams = scriptedSeams(script);
    seams.retryWait = 0ms;
    StreamConnection connection(enabledConfig(), seams);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    EXPECT_TRUE(log.texts().empty()) << log.texts().front();
}

// One failure every 3 s: the first lines are written, the repeats are folded, the repeat at 600 s says so,
// and the connection that finally succeeds counts all 201 failures. The "Connecting" line of each attempt
// is folded the same way (it is written before the attempt, at the clock of the one before), across the
// connection too; the failures' count starts afresh with it.
TEST(StreamConnectionTest, RepeatedConnectFailuresAreFoldedFor600Seconds) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    script->connectResults.assign(201, false);
    script->connectError = "Connection refused";
    script->sendResult = false; // the connection is lost at its first block, and the output tries again
    script->onConnect = [raw = script.get()](std::size_t attempt) {
        raw->clockNs = std::chrono::nanoseconds(3s).count() * static_cast<std::int64_t>(attempt - 1);
    };
    auto seams = scriptedSeams(script);
    seams.retryWait = 0ms;
    seams.afterDisconnectWait = 0ms;
    StreamConnection connection(enabledConfig(), seams);
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected, 30s));
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
    ASSERT_TRUE(waitBounded([&] { return script->connectCount() >= 203; }, 10s));

    const std::string connecting = "Connecting stream #1 (Stream 1) to 127.0.0.1:8000 via icecast [mp3 @ 128 kbps]";
    const std::vector<std::string> expected = {
        connecting,
        "Stream #1 connect error: Connection refused",
        "Stream #1 connect error: Connection refused (still; 199 more attempt(s) since the last line)",
        connecting + " (still; 200 more attempt(s) since the last line)",
        "Stream #1 connected successfully (after 201 failed attempt(s))",
        "Stream #1 send error: ",
        "Stream #1 connected successfully",
    };
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) lines.push_back(line.text);
    ASSERT_GE(lines.size(), expected.size());
    lines.resize(expected.size());
    EXPECT_EQ(lines, expected);
    for (const auto& line : log.lines()) {
        if (line.text.find("connect error") != std::string::npos) {
            EXPECT_EQ(line.priority, Poco::Message::PRIO_WARNING);
        }
        if (line.text.rfind("Connecting", 0) == 0) {
            EXPECT_EQ(line.priority, Poco::Message::PRIO_INFORMATION);
        }
    }
}

// A server that takes every login and loses every connection at once: the rounds of "Connecting",
// "connected successfully" and the lost connection's line are each written once, then folded for 600 s,
// and the first of each after that says how many were folded.
TEST(StreamConnectionTest, ARoundOfConnectingAndLosingTheConnectionIsFolded) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    script->sendResult = false;
    script->sendError = "Connection reset by peer";
    auto seams = scriptedSeams(script);
    seams.afterDisconnectWait = 0ms;
    StreamConnection connection(enabledConfig(), seams);
    connection.setAudioFormat(48000, 256, 2);
    const auto roundsUntil = [&](std::size_t connects) {
        return waitBounded([&] {
            handOver(connection, std::vector<float>(512, 0.1f), 2);
            return script->connectCount() >= connects;
        }, 20s);
    };
    ASSERT_TRUE(roundsUntil(50));
    EXPECT_EQ(countLines(log, "Connecting stream #1 "), 1u);
    EXPECT_EQ(countLines(log, "Stream #1 connected successfully"), 1u);
    EXPECT_EQ(countLines(log, "Stream #1 send error: Connection reset by peer"), 1u);

    script->advance(601s);
    const std::size_t before = script->connectCount();
    ASSERT_TRUE(roundsUntil(before + 2));
    EXPECT_EQ(countLines(log, "Connecting stream #1 "), 2u);
    EXPECT_EQ(countLines(log, "Stream #1 connected successfully"), 2u);
    EXPECT_EQ(countLines(log, "Stream #1 send error: Connection reset by peer"), 2u);
    for (const std::string prefix : {"Connecting stream #1 ", "Stream #1 connected successfully",
                                     "Stream #1 send error: Connection reset by peer"}) {
        std::string last;
        for (const auto& text : log.texts())
            if (text.rfind(prefix, 0) == 0) last = text;
        EXPECT_NE(last.find(" more attempt(s) since the last line)"), std::string::npos) << last;
    }
}

// Each text is remembered on its own: texts that take turns are written once each, plain.
TEST(StreamConnectionTest, FailureTextsThatTakeTurnsAreWrittenOnceEach) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    script->connectResults = {false, false, false};
    script->onConnect = [raw = script.get()](std::size_t attempt) {
        std::lock_guard<std::mutex> lock(raw->mutex);
        raw->connectError = attempt == 2 ? "second" : "first";
    };
    auto seams = scriptedSeams(script);
    seams.retryWait = 0ms;
    StreamConnection connection(enabledConfig(), seams);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    EXPECT_EQ(countLines(log, "Stream #1 connect error: first"), 1u);
    EXPECT_EQ(countLines(log, "Stream #1 connect error: second"), 1u);
    EXPECT_FALSE(log.contains("(still;"));
    EXPECT_TRUE(log.contains("Stream #1 connected successfully (after 3 failed attempt(s))"));
}

TEST(StreamConnectionTest, ConnectFailureWithoutTextShowsConnectionFailed) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    script->connectResults.assign(1000000, false);
    auto seams = scriptedSeams(script);
    seams.retryWait = 60s;
    StreamConnection connection(enabledConfig(), seams);
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    EXPECT_EQ(connection.currentStatus().error_message, "Connection failed");
    EXPECT_TRUE(waitBounded([&] { return log.contains("Stream #1 connect error: "); }, 10s));
}

// A resolver that hangs: each attempt's lookup times out (5 s), and the next finds the late answer of the
// lookup still running, a resolver error, so the two texts take turns. Eight outputs, twelve minutes on
// their clocks: each writes its "Connecting" line and each kind of failure once, and the next of that kind
// after 600 s with the count folded since, whatever the words said in between; the status carries the
// kind of each failure.
TEST(StreamConnectionTest, FailuresFoldByTheirKindSoThatTextsThatTakeTurnsFoldToo) {
    constexpr int kOutputs = 8;
    constexpr auto kRun = std::chrono::minutes(12);
    // Each worker holds its attempt once its clock has run twelve minutes, until the test has counted.
    std::mutex heldMutex;
    std::condition_variable heldChanged;
    int held = 0;
    bool counted = false;
    std::vector<std::unique_ptr<LogCapture>> logs;
    std::vector<std::shared_ptr<Script>> scripts;
    std::vector<std::unique_ptr<StreamConnection>> outputs;
    for (int i = 0; i < kOutputs; ++i) {
        const int id = i + 1;
        logs.push_back(std::make_unique<LogCapture>("vantorel.stream." + std::to_string(id)));
        auto script = std::make_shared<Script>();
        script->connectResults.assign(1000, false);
        script->connectFailure = [raw = script.get()](std::size_t attempt) -> std::pair<StreamFailure, std::string> {
            // The lookup's own time, on the worker's clock.
            raw->advance(5s);
            if (attempt % 2 == 1) {
                return {{"host_lookup_timeout", FailureArgs().set("host", "radio.example").set("seconds", 5)},
                        "Connection error: Timeout: the host name lookup of radio.example did not finish within 5000 ms"};
            }
            return {{"host_lookup_failed",
                     FailureArgs().set("host", "radio.example").set("detail", "Temporary DNS error while resolving")},
                    "Connection error: DNS error: Temporary DNS error while resolving: radio.example"};
        };
        script->onConnect = [&, raw = script.get()](std::size_t) {
            if (std::chrono::nanoseconds(raw->clockNs.load()) < kRun) return;
            std::unique_lock<std::mutex> lock(heldMutex);
            ++held;
            heldChanged.notify_all();
            EXPECT_TRUE(heldChanged.wait_for(lock, 30s, [&] { return counted; })) << "never released";
        };
        auto seams = scriptedSeams(script);
        seams.passWait = [raw = script.get()](std::chrono::milliseconds duration) { raw->advance(duration); };
        StreamConfig config = enabledConfig(id);
        config.host = "radio.example";
        scripts.push_back(script);
        outputs.push_back(std::make_unique<StreamConnection>(config, seams));
    }
    {
        std::unique_lock<std::mutex> lock(heldMutex);
        ASSERT_TRUE(heldChanged.wait_for(lock, 30s, [&] { return held == kOutputs; }));
    }
    std::size_t total = 0;
    for (int i = 0; i < kOutputs; ++i) {
        SCOPED_TRACE("output " + std::to_string(i + 1));
        const std::string id = std::to_string(i + 1);
        const auto texts = logs[i]->texts();
        std::string dump;
        for (const std::string& text : texts) dump += text + "\n";
        total += texts.size();
        // Connecting, the time-out and the late error; after 600 s, each once more with its count.
        EXPECT_EQ(countLines(*logs[i], "Connecting stream #" + id), 2u) << dump;
        EXPECT_EQ(countLines(*logs[i], "Stream #" + id + " connect error: Connection error: Timeout"), 2u) << dump;
        EXPECT_EQ(countLines(*logs[i], "Stream #" + id + " connect error: Connection error: DNS error"), 2u) << dump;
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [](const std::string& t) { return t.find(" more attempt(s) since the last line)") != std::string::npos; }),
                  3)
            << dump;
    }
    std::printf("eight outputs, twelve minutes of a resolver that hangs: %zu lines\n", total);
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        counted = true;
        heldChanged.notify_all();
    }
}

// Two AAC outputs to an address that refuses them, a minute on their clocks (an attempt every 3 s, each
// with a new encoder): nothing on the standard error, and a few lines in the log, the encoder's own
// closing statistics among none of them.
TEST(StreamConnectionTest, TwoAacOutputsThatCannotConnectWriteAFewLinesAndNothingToTheStandardError) {
    test::StandardErrorCapture stderrText;
    LogCapture stream1("vantorel.stream.1");
    LogCapture stream2("vantorel.stream.2");
    LogCapture encoder("vantorel.encoder.aac");
    const unsigned short refused = test::freePort();
    std::vector<std::shared_ptr<Script>> scripts;
    std::vector<std::unique_ptr<StreamConnection>> outputs;
    for (int id : {1, 2}) {
        auto script = std::make_shared<Script>();
        auto seams = scriptedSeams(script);
        seams.createEncoder = {}; // the real AAC encoder
        seams.createClient = {};  // the real Icecast client
        seams.passWait = [raw = script.get()](std::chrono::milliseconds duration) { raw->advance(duration); };
        StreamConfig config = enabledConfig(id);
        config.codec = StreamCodec::Aac;
        config.port = refused;
        scripts.push_back(script);
        outputs.push_back(std::make_unique<StreamConnection>(config, seams));
    }
    ASSERT_TRUE(waitBounded([&] {
        return std::chrono::nanoseconds(scripts[0]->clockNs.load()) >= 60s &&
               std::chrono::nanoseconds(scripts[1]->clockNs.load()) >= 60s;
    }, 30s));
    outputs.clear();
    EXPECT_EQ(stderrText.text(), "");
    EXPECT_EQ(stream1.texts().size(), 2u) << "Connecting and the refusal, folded";
    EXPECT_EQ(stream2.texts().size(), 2u);
    EXPECT_TRUE(encoder.texts().empty()) << encoder.texts().front();
}

// The status names the failure's kind and its values beside the client's words; a client that cannot
// tell the kind gives the connection's failure with its words; an idle output carries none.
TEST(StreamConnectionTest, TheStatusCarriesTheKindOfTheFailure) {
    auto script = std::make_shared<Script>();
    script->connectResults.assign(1000, false);
    script->connectFailure = [](std::size_t attempt) -> std::pair<StreamFailure, std::string> {
        if (attempt == 1) return {{"connection_refused", serverArgs("127.0.0.1", 8000)}, "Connection error: refused"};
        return {{}, "the client's own words"};
    };
    auto seams = scriptedSeams(script);
    // Each retry wait parks the worker until the test has looked at the status.
    std::mutex gate;
    std::condition_variable changed;
    int parked = 0, released = 0;
    bool parking = true;
    // Parked with ringMutex held: the test only reads the status meanwhile.
    seams.passWait = [&](std::chrono::milliseconds duration) {
        std::unique_lock<std::mutex> lock(gate);
        if (parking && duration == seams.retryWait) {
            ++parked;
            changed.notify_all();
            EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return released >= parked; })) << "never released";
        }
        script->advance(duration);
    };
    const auto parkedAt = [&](int n) {
        std::unique_lock<std::mutex> lock(gate);
        return changed.wait_for(lock, 10s, [&] { return parked >= n; });
    };
    const auto release = [&](bool last) {
        std::lock_guard<std::mutex> lock(gate);
        ++released;
        parking = !last;
        changed.notify_all();
    };
    StreamConnection connection(enabledConfig(), seams);
    ASSERT_TRUE(parkedAt(1));
    StreamStatus status = connection.currentStatus();
    EXPECT_EQ(status.error_message, "Connection error: refused");
    EXPECT_EQ(status.failure, (StreamFailure{"connection_refused", serverArgs("127.0.0.1", 8000)}));
    release(false);
    ASSERT_TRUE(parkedAt(2));
    status = connection.currentStatus();
    EXPECT_EQ(status.failure,
              (StreamFailure{"connect_failed", serverArgs("127.0.0.1", 8000).set("detail", "the client's own words")}));
    release(true);
    connection.setEnabled(false);
    ASSERT_TRUE(waitState(connection, StreamState::Idle));
    EXPECT_TRUE(connection.currentStatus().failure.empty());
}

// An empty title is a title: a change to one goes out, so that the listeners' last title ends; a new
// connection, whose server has no title yet, sends nothing for it.
TEST(StreamConnectionTest, AChangeToAnEmptyTitleGoesOutAndANewConnectionSendsNoneForIt) {
    auto script = std::make_shared<Script>();
    auto seams = scriptedSeams(script);
    seams.afterDisconnectWait = 0ms;
    StreamConfig config = enabledConfig();
    config.enabled = false;
    StreamConnection connection(config, seams);
    ASSERT_TRUE(enableAndWaitStreaming(connection, *script));
    connection.setPendingTitle(StreamMetadata{});
    ASSERT_TRUE(waitBounded([&] { return script->titleCount() >= 2; }, 10s));
    StreamConfig changed = connection.config();
    changed.bitrate = 192;
    connection.updateConfig(changed);
    ASSERT_TRUE(waitBounded([&] { return script->connectCount() >= 2 && script->connected; }, 10s));
    StreamMetadata after;
    after.formatted = "After - Reconnection";
    connection.setPendingTitle(after);
    ASSERT_TRUE(waitBounded([&] { return script->titleCount() >= 3; }, 10s));
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_EQ(script->titles, (std::vector<std::string>{"Marker - Title", "", "After - Reconnection"}));
}

// The status carries the outcome of the stream's last title update, which the title threads report to
// the stream's title log.
TEST(StreamConnectionTest, TheStatusCarriesTheLastTitleUpdatesOutcome) {
    auto script = std::make_shared<Script>();
    StreamConnection connection(enabledConfig(), scriptedSeams(script));
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    const std::shared_ptr<TitleUpdateLog> log = newestTitleLog(*script);
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(connection.currentStatus().title.empty());
    log->report(1, "Stream #1: Icecast at 127.0.0.1:8000/stream", {true, "Metadata update successful", 3});
    EXPECT_EQ(connection.currentStatus().title, (StreamFailure{"title_answered_late", FailureArgs().set("seconds", 3)}));
}

// What became of a title belongs to the server, mount and stream it went to: a change of them clears it,
// and an update begun before the change that answers after it leaves its line but no outcome. A change of
// the station's texts alone keeps it.
TEST(StreamConnectionTest, ATitleOutcomeIsClearedWithTheSettingsItBelongedTo) {
    auto script = std::make_shared<Script>();
    StreamConnection connection(enabledConfig(), scriptedSeams(script));
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    const std::shared_ptr<TitleUpdateLog> log = newestTitleLog(*script);
    ASSERT_NE(log, nullptr);
    const AdminAnswer refused{false, "Mountpoint will not accept URL updates"};
    const StreamFailure refusedOutcome{"title_refused", FailureArgs().set("answer", refused.message)};
    log->report(1, "Stream #1: Icecast at 127.0.0.1:8000/stream", refused, log->settings());
    ASSERT_EQ(connection.currentStatus().title, refusedOutcome);

    StreamConfig renamed = connection.config();
    renamed.station_name = "Another name";
    connection.updateConfig(renamed);
    EXPECT_EQ(connection.currentStatus().title, refusedOutcome) << "the same server and stream";

    const std::uint64_t before = log->settings();
    StreamConfig moved = connection.config();
    moved.mount = "/other";
    connection.updateConfig(moved);
    EXPECT_TRUE(connection.currentStatus().title.empty()) << connection.currentStatus().title.code;
    log->report(2, "Stream #1: Icecast at 127.0.0.1:8000/stream", refused, before);
    EXPECT_TRUE(connection.currentStatus().title.empty()) << "an answer about the old mount";
    log->report(3, "Stream #1: Icecast at 127.0.0.1:8000/other", refused, log->settings());
    EXPECT_EQ(connection.currentStatus().title, refusedOutcome);
}

// A failed attempt waits the retry time, which a stop, a disable or a reconfiguration cuts short.
TEST(StreamConnectionTest, RetryWaitEndsOnDisableAndReconfiguration) {
    auto script = std::make_shared<Script>();
    script->connectResults = {false, false};
    auto seams = scriptedSeams(script);
    seams.retryWait = 60s;
    StreamConnection connection(enabledConfig(), seams);
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    StreamConfig changed = connection.config();
    changed.bitrate = 192;
    connection.updateConfig(changed);
    ASSERT_TRUE(waitBounded([&] { return script->connectCount() == 2; }, 10s)) << "reconfiguration must end the wait";
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    connection.setEnabled(false);
    EXPECT_TRUE(waitState(connection, StreamState::Idle)) << "disabling must end the wait";
}

// An ended connection waits 2 s, which a stop or a disable cuts short but a configuration change does not.
TEST(StreamConnectionTest, WaitAfterAnEndedConnectionEndsOnDisableOnly) {
    auto script = std::make_shared<Script>();
    script->sendResult = false;
    auto seams = scriptedSeams(script);
    seams.afterDisconnectWait = 60s;
    seams.idleWait = 60s;
    StreamConnection connection(enabledConfig(), seams);
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    StreamConfig changed = connection.config();
    changed.bitrate = 192;
    connection.updateConfig(changed);
    // A bounded look for something that must not happen: a reconfiguration that ended the wait would
    // start the next attempt at once.
    EXPECT_FALSE(waitBounded([&] { return script->connectCount() > 1; }, 300ms));
    connection.setEnabled(false);
    EXPECT_TRUE(waitState(connection, StreamState::Idle)) << "disabling must end the wait";
    EXPECT_EQ(script->connectCount(), 1u);
}

// The back-off after a server went away, read on the worker's clock with the real durations, which pass
// in no time here: the ended connection waits 2 s, each refused attempt 3 s, a disabled output idles in
// 1 s slices and a streaming pass without audio waits 100 ms. A connection the client reports lost keeps
// its state through the 2 s wait.
TEST(StreamConnectionTest, BackOffScheduleOnTheWorkersClock) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    script->connectResults = {true, false, false, false, true, true};
    script->connectError = "Connection refused";
    script->sendError = "Broken pipe";
    script->sendsBeforeFailure = 1;

    struct Wait {
        std::int64_t atMs;
        std::chrono::milliseconds duration;
        StreamStatus status;
    };
    std::mutex recordMutex;
    std::vector<Wait> waits;
    std::vector<std::int64_t> attemptsMs;
    std::vector<StreamStatus> attemptStates; // as the client sees them when asked to connect
    std::atomic<StreamConnection*> self{nullptr};
    auto nowMs = [raw = script.get()] { return raw->clockNs.load() / 1000000; };
    auto waitCount = [&](std::chrono::milliseconds duration) {
        std::lock_guard<std::mutex> lock(recordMutex);
        return static_cast<std::size_t>(std::count_if(waits.begin(), waits.end(), [&](const Wait& w) {
            return w.duration == duration;
        }));
    };

    StreamConnection::Seams seams = scriptedSeams(script);
    bool fed = false; // the worker's own
    seams.passWait = [&](std::chrono::milliseconds duration) {
        StreamConnection* connection = self.load();
        // The first connection finds two blocks at once, as if they had been there: the first is sent,
        // the second finds the server gone. The worker holds ringMutex here.
        if (duration == 100ms && !fed && connection != nullptr) {
            fed = true;
            const std::vector<float> block(512, 0.1f);
            for (int i = 0; i < 2; ++i) EXPECT_TRUE(connection->ring.push(block.data(), block.size(), 2));
            return;
        }
        const StreamStatus status = connection ? connection->currentStatus() : StreamStatus{};
        {
            std::lock_guard<std::mutex> lock(recordMutex);
            waits.push_back({nowMs(), duration, status});
        }
        script->advance(duration);
    };
    script->onConnect = [&](std::size_t) {
        // The worker may try once more while the test ends the connection: that attempt is not recorded.
        StreamConnection* connection = self.load();
        if (connection == nullptr) return;
        std::lock_guard<std::mutex> lock(recordMutex);
        attemptsMs.push_back(nowMs());
        attemptStates.push_back(connection->currentStatus());
    };
    StreamConfig config = enabledConfig();
    config.enabled = false;
    auto connection = std::make_unique<StreamConnection>(config, seams);
    self = connection.get();
    connection->setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitBounded([&] { return waitCount(1000ms) >= 3; }, 10s));
    connection->setEnabled(true);
    ASSERT_TRUE(waitBounded([&] { return script->connectCount() == 5 && waitCount(100ms) >= 3; }, 10s));
    // The client reports the connection gone without a failed send.
    script->connected = false;
    // Until the sixth attempt is recorded, not merely counted: the client counts an attempt before it
    // calls onConnect, which would find the connection let go.
    ASSERT_TRUE(waitBounded([&] {
        std::lock_guard<std::mutex> lock(recordMutex);
        return attemptsMs.size() >= 6;
    }, 10s));
    self = nullptr;
    connection.reset();

    std::lock_guard<std::mutex> lock(recordMutex);
    // Before the output was enabled: idle slices of 1 s.
    std::size_t i = 0;
    for (; i < waits.size() && waits[i].duration == 1000ms; ++i) {
        EXPECT_EQ(waits[i].status.state, StreamState::Idle);
    }
    ASSERT_GE(i, 3u);
    ASSERT_GE(attemptsMs.size(), 6u);
    const std::int64_t first = attemptsMs[0];
    EXPECT_EQ(first, waits[i - 1].atMs + 1000) << "enabling must start an attempt at once";
    const std::vector<std::int64_t> schedule = {attemptsMs[1] - first, attemptsMs[2] - first, attemptsMs[3] - first,
                                                attemptsMs[4] - first};
    EXPECT_EQ(schedule, (std::vector<std::int64_t>{2000, 5000, 8000, 11000}));
    // Every attempt, after idle, error, and a lost connection alike, shows connecting without a message.
    for (const StreamStatus& status : attemptStates) {
        EXPECT_EQ(status.state, StreamState::Connecting);
        EXPECT_EQ(status.error_message, "");
    }

    // The waits in between, with the state each one shows.
    ASSERT_GE(waits.size(), i + 5);
    const std::vector<std::chrono::milliseconds> durations = {waits[i].duration, waits[i + 1].duration,
                                                              waits[i + 2].duration, waits[i + 3].duration,
                                                              waits[i + 4].duration};
    EXPECT_EQ(durations, (std::vector<std::chrono::milliseconds>{2000ms, 3000ms, 3000ms, 3000ms, 100ms}));
    EXPECT_EQ(waits[i].status.state, StreamState::Error);
    EXPECT_EQ(waits[i].status.error_message, "Broken pipe");
    for (std::size_t k = i + 1; k <= i + 3; ++k) {
        EXPECT_EQ(waits[k].status.state, StreamState::Error);
        EXPECT_EQ(waits[k].status.error_message, "Connection refused");
        EXPECT_EQ(waits[k].status.bytes_sent, 1024) << "the counters keep their values through failures";
    }
    EXPECT_EQ(waits[i + 4].status.state, StreamState::Connected);
    EXPECT_EQ(waits[i + 4].status.bytes_sent, 0) << "zeroed at the connection";

    // The lost connection: its state stays as it was through the 2 s wait, and the next attempt follows it.
    std::size_t lost = i + 4;
    while (lost < waits.size() && waits[lost].duration == 100ms) ++lost;
    ASSERT_LT(lost, waits.size());
    EXPECT_EQ(waits[lost].duration, 2000ms);
    EXPECT_TRUE(waits[lost].status.state == StreamState::Connected || waits[lost].status.state == StreamState::NoAudio)
        << streamStateText(waits[lost].status.state);
    EXPECT_EQ(attemptsMs[5], waits[lost].atMs + 2000);

    EXPECT_EQ(countLines(log, "Stream #1 send error: Broken pipe"), 1u);
    EXPECT_EQ(countLines(log, "Stream #1 connect error: Connection refused"), 1u);
    EXPECT_TRUE(log.contains("Stream #1 connected successfully (after 3 failed attempt(s))"));
}

// The state message names the most specific reason: the sample-rate refusal over the generic text, and
// for mp3 and aac the encoder's own reason over both.
TEST(StreamConnectionTest, EncoderFailureTexts) {
    using Factory = std::function<std::unique_ptr<AudioEncoder>()>;
    LameLibrary missingLame("libvantorel-no-such-lame.so.0");
    const std::string lameMissing = mp3UnavailableReason(missingLame);
    ASSERT_FALSE(lameMissing.empty());
    test::FakeLame fakeLame;
    fakeLame.initParamsResult(-1); // a usable LAME that refuses the parameters
    LameLibrary refusingLame(test::FakeLame::complete());
    ASSERT_EQ(mp3UnavailableReason(refusingLame), "");
    AacBitrateCache noTransforms([] { return std::unique_ptr<platform::AacTransform>(); });
    // The real AAC encoder's refusals, read on this thread (the text is the refused thread's own).
    auto aacRefusal = [](std::int32_t rate, std::int32_t channels, std::int32_t kbps) {
        AacEncoder encoder;
        EXPECT_FALSE(encoder.init(rate, channels, kbps, 48000));
        return aacLastErrorText();
    };
    const std::string aacMono320 = aacRefusal(48000, 1, 320);
    const std::string aacAt8000 = aacRefusal(8000, 2, 128);
    ASSERT_FALSE(aacMono320.empty());
    ASSERT_FALSE(aacAt8000.empty());
    ASSERT_NE(aacAt8000, checkSampleRate(StreamCodec::Aac, 8000));

    struct Case {
        const char* name;
        StreamCodec codec;
        std::int32_t sampleRate;
        std::int32_t channels;
        std::int32_t bitrate;
        Factory make; // empty: a scripted encoder whose init fails
        LameLibrary* lame;
        std::string expected;
        const char* code; // the kind the status carries beside the text
    };
    const Factory none = [] { return std::unique_ptr<AudioEncoder>(); };
    const Factory withMissingLame = [&] { return std::make_unique<Mp3Encoder>(missingLame); };
    const Factory withRefusingLame = [&] { return std::make_unique<Mp3Encoder>(refusingLame); };
    const Factory realAac = [] { return std::make_unique<AacEncoder>(); };
    const Factory aacWithoutTransforms = [&] { return std::make_unique<AacEncoder>(noTransforms); };
    const std::vector<Case> cases = {
        {"refused init", StreamCodec::OggVorbis, 48000, 2, 128, {}, nullptr, "Encoder initialization failed",
         "encoder_init_failed"},
        {"no encoder", StreamCodec::OggVorbis, 48000, 2, 128, none, nullptr, "Encoder initialization failed",
         "encoder_init_failed"},
        {"rate outside the row", StreamCodec::Opus, 44100, 2, 128, {}, nullptr, checkSampleRate(StreamCodec::Opus, 44100),
         "sample_rate_unsupported"},
        {"mp3 without LAME", StreamCodec::Mp3, 48000, 2, 128, withMissingLame, &missingLame, lameMissing,
         "mp3_unavailable"},
        {"mp3 without LAME, rate outside the row", StreamCodec::Mp3, 7000, 2, 128, withMissingLame, &missingLame,
         lameMissing, "mp3_unavailable"},
        {"mp3, LAME refuses", StreamCodec::Mp3, 48000, 2, 128, withRefusingLame, &refusingLame,
         "Encoder initialization failed", "encoder_init_failed"},
        {"mp3, LAME refuses a rate outside the row", StreamCodec::Mp3, 7000, 2, 128, withRefusingLame, &refusingLame,
         checkSampleRate(StreamCodec::Mp3, 7000), "sample_rate_unsupported"},
        {"aac refuses the bitrate", StreamCodec::Aac, 48000, 1, 320, realAac, nullptr, aacMono320,
         "aac_bitrate_refused"},
        {"aac refuses the rate", StreamCodec::Aac, 8000, 2, 128, realAac, nullptr, aacAt8000, "aac_bitrate_refused"},
        {"aac fails without a reason", StreamCodec::Aac, 48000, 2, 128, aacWithoutTransforms, nullptr,
         "Encoder initialization failed", "encoder_init_failed"},
        {"aac fails without a reason, rate outside the row", StreamCodec::Aac, 8000, 2, 128, aacWithoutTransforms,
         nullptr, checkSampleRate(StreamCodec::Aac, 8000), "sample_rate_unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.expected.empty());
        LogCapture log("vantorel.stream.1");
        auto script = std::make_shared<Script>();
        script->encoderInitResult = false;
        auto seams = scriptedSeams(script);
        seams.retryWait = 60s;
        if (c.make) seams.createEncoder = [make = c.make](StreamCodec) { return make(); };
        seams.lameLibrary = c.lame;
        StreamConfig config = enabledConfig();
        config.codec = c.codec;
        config.sample_rate = c.sampleRate;
        config.channels = c.channels;
        config.bitrate = c.bitrate;
        StreamConnection connection(config, seams);
        ASSERT_TRUE(waitState(connection, StreamState::Error));
        EXPECT_EQ(connection.currentStatus().error_message, c.expected);
        EXPECT_EQ(connection.currentStatus().failure.code, c.code);
        ASSERT_TRUE(waitBounded([&] { return countLines(log, "Failed to initialize") == 1; }, 10s));
        std::string line;
        Poco::Message::Priority priority = Poco::Message::PRIO_TRACE;
        for (const auto& l : log.lines()) {
            if (l.text.rfind("Failed to initialize", 0) == 0) {
                line = l.text;
                priority = l.priority;
            }
        }
        EXPECT_EQ(line, "Failed to initialize audio encoder for stream #1: " + c.expected);
        EXPECT_EQ(priority, Poco::Message::PRIO_ERROR);
        EXPECT_EQ(script->connectCount(), 0u);
    }
}

// The real Opus encoder refuses 44100 Hz: the output retries every 3 s and writes one line per 600 s.
TEST(StreamConnectionTest, OpusAt44100NeverConnectsAndLogsOncePer600Seconds) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    std::atomic<int> attempts{0};
    auto seams = scriptedSeams(script);
    seams.retryWait = 0ms;
    seams.createEncoder = [&attempts, raw = script.get()](StreamCodec codec) {
        // Attempt n happens 3 s after attempt n - 1.
        raw->clockNs = std::chrono::nanoseconds(3s).count() * attempts++;
        return createEncoder(static_cast<std::int32_t>(codec));
    };
    StreamConfig config = enabledConfig();
    config.codec = StreamCodec::Opus;
    config.sample_rate = 44100;
    auto connection = std::make_unique<StreamConnection>(config, seams);
    ASSERT_TRUE(waitBounded([&] { return attempts.load() >= 450; }, 60s)); // 1347 s and more
    const std::int64_t lastAttempt = attempts.load();
    connection.reset();
    const std::string text = checkSampleRate(StreamCodec::Opus, 44100);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(script->connectCount(), 0u);
    const std::size_t written = countLines(log, "Failed to initialize audio encoder for stream #1: " + text);
    EXPECT_EQ(static_cast<std::int64_t>(written), (lastAttempt - 1) * 3 / 600 + 1);
}

// A bitrate the AAC encoder refuses, met at every retry (an output restored with it, say): the stream's one
// folded line says so in words true here, with the bitrates the encoder takes; the encoder itself writes
// nothing, where it once wrote a line ending in another platform's error number at every attempt.
TEST(StreamConnectionTest, AnAacRefusalMetAtEveryRetryIsWrittenOnceInWordsTrueHere) {
    LogCapture stream("vantorel.stream.1");
    LogCapture encoder(AacEncoder::kLoggerName);
    auto script = std::make_shared<Script>();
    constexpr int kRetries = 300;
    std::atomic<int> attempts{0};
    auto seams = scriptedSeams(script);
    seams.retryWait = 0ms;
    seams.createEncoder = [&attempts, raw = script.get()](StreamCodec) {
        // One attempt a second on the worker's clock for kRetries seconds, the rest at the last second:
        // all of them within one folding window.
        const int attempt = attempts++;
        raw->clockNs = std::chrono::nanoseconds(1s).count() * (attempt < kRetries ? attempt : kRetries);
        return std::make_unique<AacEncoder>();
    };
    StreamConfig config = enabledConfig();
    config.codec = StreamCodec::Aac;
    config.sample_rate = 48000;
    config.channels = 1;
    config.bitrate = 320;
    auto connection = std::make_unique<StreamConnection>(config, seams);
    ASSERT_TRUE(waitBounded([&] { return attempts.load() > kRetries; }, 60s)) << attempts.load();
    // Between its attempts the output shows itself connecting for a moment.
    StreamStatus status;
    ASSERT_TRUE(waitBounded([&] {
        status = connection->currentStatus();
        return status.state == StreamState::Error;
    }, 10s));
    connection.reset();

    const std::string text =
        "the AAC encoder will not stream 320 kbps mono at 48000 Hz; it takes 64, 96, 128, 160, 192 and 256 kbps here";
    EXPECT_EQ(status.error_message, text);
    EXPECT_EQ(status.failure.code, "aac_bitrate_refused");
    const FailureArgs::Value* bitrates = status.failure.args.find("bitrates");
    ASSERT_NE(bitrates, nullptr);
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(*bitrates), (std::vector<std::int64_t>{64, 96, 128, 160, 192, 256}));
    EXPECT_EQ(countLines(stream, "Failed to initialize audio encoder for stream #1: " + text), 1u);
    EXPECT_EQ(countLines(stream, "Failed to initialize"), 1u);
    EXPECT_TRUE(encoder.lines().empty()) << encoder.lines().front().text;
    EXPECT_EQ(script->connectCount(), 0u) << "never connected";
}

// A converter that cannot be created fails the attempt with the converter's text.
TEST(StreamConnectionTest, RateConverterFailureIsReportedThroughItsSeam) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    auto seams = scriptedSeams(script);
    seams.retryWait = 60s;
    seams.createResampler = [] {
        return std::make_unique<Resampler>([](int, int, int* error) -> SRC_STATE* {
            *error = 1;
            return nullptr;
        });
    };
    StreamConfig config = enabledConfig();
    config.codec = StreamCodec::Aac;
    config.sample_rate = 44100;
    StreamConnection connection(config, seams);
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    const std::string message = connection.currentStatus().error_message;
    EXPECT_EQ(message.rfind("Resampler 48000 -> 44100 Hz failed: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Resampler 48000 -> 44100 Hz failed: ").size());
    EXPECT_TRUE(waitBounded([&] { return log.contains("Stream #1: " + message); }, 10s));
    EXPECT_EQ(script->connectCount(), 0u);
}

TEST(StreamConnectionTest, StationOnlyChangeKeepsTheConnectionAndBitrateChangeReconnects) {
    auto script = std::make_shared<Script>();
    auto seams = scriptedSeams(script);
    StreamConnection connection(enabledConfig(), seams); // the real 2 s wait after a disconnect
    ASSERT_TRUE(waitState(connection, StreamState::Connected));

    StreamConfig config = connection.config();
    config.station_name = "Night Shift";
    connection.updateConfig(config);
    // Several streaming passes run (each at most 100 ms without audio) without a reconnect.
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(script->connectCount(), 1u);
        ASSERT_EQ(script->disconnects.load(), 0);
        std::this_thread::yield();
    }

    config.bitrate = 192;
    const auto changed = std::chrono::steady_clock::now();
    connection.updateConfig(config);
    ASSERT_TRUE(waitBounded([&] { return script->disconnects.load() == 1; }, 10s));
    EXPECT_EQ(connection.currentStatus().state, StreamState::Connected) << "unchanged through the 2 s wait";
    ASSERT_TRUE(waitBounded([&] { return script->connectCount() == 2; }, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - changed, 2s) << "a reconfigured connection waits 2 s";
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_EQ(script->connects[1].bitrate, 192);
    EXPECT_EQ(script->connects[1].station_name, "Night Shift");
    EXPECT_EQ(script->inits.back()[2], 192);
}

TEST(StreamConnectionTest, DisablingAConnectedOutputGoesIdleAtOnceAndEmptiesEverything) {
    auto script = std::make_shared<Script>();
    auto seams = scriptedSeams(script);
    seams.afterDisconnectWait = 60s;
    seams.idleWait = 60s;
    StreamConnection connection(enabledConfig(), seams);
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.25f), 2));
    ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().bytes_sent > 0; }, 10s));

    connection.setEnabled(false);
    ASSERT_TRUE(waitState(connection, StreamState::Idle));
    EXPECT_EQ(script->disconnects.load(), 1);
    const StreamStatus status = connection.currentStatus();
    EXPECT_EQ(status.bytes_sent, 0);
    EXPECT_EQ(status.uptime_seconds, 0);
    EXPECT_EQ(status.current_bitrate, 0.0);
    // Blocks pushed while disabled (the audio thread pushes only while enabled) are gone at the next
    // disabled pass; here the ring is checked once the pass has run.
    std::lock_guard<std::mutex> lock(connection.ringMutex);
    EXPECT_EQ(connection.ring.count(), 0u);
}

TEST(StreamConnectionTest, RingIsEmptiedByTheDisabledPass) {
    auto script = std::make_shared<Script>();
    script->connectResults = {false};
    auto seams = scriptedSeams(script);
    seams.retryWait = 60s;
    StreamConnection connection(enabledConfig(), seams);
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    // Blocks queue up while the output waits to retry.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.5f), 2));
    connection.setEnabled(false);
    ASSERT_TRUE(waitBounded([&] {
        std::lock_guard<std::mutex> lock(connection.ringMutex);
        return connection.ring.count() == 0;
    }, 10s));
    EXPECT_EQ(connection.currentStatus().state, StreamState::Idle);
    connection.setEnabled(true);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.25f), 2));
    ASSERT_TRUE(waitBounded([&] { return script->encodedCount() == 1; }, 10s));
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_EQ(script->encoded[0].front(), 0.25f) << "no block from before the disabled pass may be sent";
}

// Once the block and the adaptation buffer have their size, a streaming pass allocates nothing (an
// encoder that returns no bytes keeps its own share out of the count).
TEST(StreamConnectionTest, StreamingPassesAllocateNothingOnceSizesAreReached) {
    auto script = std::make_shared<Script>();
    script->recordBlocks = false;
    StreamConfig config = enabledConfig();
    config.channels = 1; // exercises the adaptation buffer
    StreamConnection connection(config, scriptedSeams(script));
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    const std::vector<float> block(512, 0.5f);
    auto feed = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t before = script->blocks.load();
            ASSERT_TRUE(handOver(connection, block, 2));
            ASSERT_TRUE(waitBounded([&] { return script->blocks.load() == before + 1; }, 10s));
        }
    };
    feed(4);
    const std::uint64_t before = test::processAllocations();
    feed(200);
    EXPECT_EQ(test::processAllocations() - before, 0u);
}

TEST(StreamConnectionTest, ChannelAdaptation) {
    struct Case {
        std::int32_t tag;
        std::int32_t targetChannels;
        std::vector<float> block;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {2, 1, {0.1f, 0.3f, -1.0f, 0.5f}, {0.5f * 0.1f + 0.5f * 0.3f, 0.5f * -1.0f + 0.5f * 0.5f}},
        {1, 2, {0.1f, -0.2f}, {0.1f, 0.1f, -0.2f, -0.2f}},
        {1, 1, {0.1f, -0.2f}, {0.1f, -0.2f}},
        {2, 2, {0.1f, 0.3f, -1.0f, 0.5f}, {0.1f, 0.3f, -1.0f, 0.5f}},
        // Wider blocks: a stereo target takes the first two channels, a mono one their mean.
        {4, 2, {0.1f, 0.2f, 0.7f, 0.9f, -0.1f, -0.2f, 0.7f, 0.9f}, {0.1f, 0.2f, -0.1f, -0.2f}},
        {4, 1, {0.1f, 0.2f, 0.7f, 0.9f, -0.1f, -0.3f, 0.7f, 0.9f}, {0.5f * 0.1f + 0.5f * 0.2f, 0.5f * -0.1f + 0.5f * -0.3f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("tag " + std::to_string(c.tag) + " to " + std::to_string(c.targetChannels));
        auto script = std::make_shared<Script>();
        StreamConfig config = enabledConfig();
        config.channels = c.targetChannels;
        StreamConnection connection(config, scriptedSeams(script));
        connection.setAudioFormat(48000, 256, 4);
        ASSERT_TRUE(waitState(connection, StreamState::Connected));
        ASSERT_TRUE(handOver(connection, c.block, c.tag));
        ASSERT_TRUE(waitBounded([&] { return script->encodedCount() == 1; }, 10s));
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_EQ(script->encoded[0], c.expected);
    }
}

TEST(StreamConnectionTest, OnlyNonMp3OutputsGoThroughTheRateConverter) {
    struct Case {
        StreamCodec codec;
        std::size_t expectedFrames; // of one 4800-frame block at 48000 Hz, give or take the converter's delay
        bool converted;
    };
    for (const Case& c : {Case{StreamCodec::Aac, 4410, true}, Case{StreamCodec::Mp3, 4800, false}}) {
        SCOPED_TRACE(codecText(c.codec));
        auto script = std::make_shared<Script>();
        StreamConfig config = enabledConfig();
        config.codec = c.codec;
        config.sample_rate = 44100;
        StreamConnection connection(config, scriptedSeams(script));
        connection.setAudioFormat(48000, 4800, 2);
        ASSERT_TRUE(waitState(connection, StreamState::Connected));
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(handOver(connection, std::vector<float>(9600, 0.1f), 2));
        ASSERT_TRUE(waitBounded([&] { return script->encodedCount() >= 3; }, 10s));
        std::lock_guard<std::mutex> lock(script->mutex);
        EXPECT_EQ(script->inits[0], (std::vector<std::int32_t>{44100, 2, 128, 48000}));
        std::size_t frames = 0;
        for (std::size_t i = 1; i < script->encoded.size(); ++i) frames += script->encoded[i].size() / 2;
        const double perBlock = static_cast<double>(frames) / static_cast<double>(script->encoded.size() - 1);
        if (c.converted)
            EXPECT_NEAR(perBlock, 4410.0, 50.0);
        else
            EXPECT_EQ(perBlock, 4800.0);
    }
}

TEST(StreamConnectionTest, EveryClientSharesTheConnectionsTitleLog) {
    auto script = std::make_shared<Script>();
    script->connectResults = {false, true};
    auto seams = scriptedSeams(script);
    seams.retryWait = 0ms;
    StreamConnection connection(enabledConfig(), seams);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    std::lock_guard<std::mutex> lock(script->mutex);
    ASSERT_EQ(script->titleLogs.size(), 2u);
    ASSERT_NE(script->titleLogs[0], nullptr);
    EXPECT_EQ(script->titleLogs[0], script->titleLogs[1]);
}

// A new connection's title waits until the stream's start is out (here 0.5 s of programme, five blocks of
// 0.1 s); then each title goes out once: the one held at the connection (a new source has none at the
// server, so a reconnection sends it again), and every change after it, a change during an outage or
// before the start is out included, however many came meanwhile.
TEST(StreamConnectionTest, ATitleGoesOutOncePerChangeOnceTheStreamsStartIsOut) {
    const std::vector<float> block(9600, 0.1f); // 4800 frames: 0.1 s at 48000 Hz
    struct Setup {
        std::shared_ptr<Script> script = std::make_shared<Script>();
        std::unique_ptr<StreamConnection> connection;
        explicit Setup(bool enabled) {
            auto seams = scriptedSeams(script);
            seams.titleAfterAudio = 500ms;
            seams.afterDisconnectWait = 0ms;
            StreamConfig config = enabledConfig();
            config.enabled = enabled;
            connection = std::make_unique<StreamConnection>(config, seams);
            connection->setAudioFormat(48000, 4800, 2);
        }
        std::vector<std::string> titles() {
            std::lock_guard<std::mutex> lock(script->mutex);
            return script->titles;
        }
        std::int64_t accepted() {
            std::lock_guard<std::mutex> lock(script->mutex);
            return script->bytesAccepted;
        }
        // Hands `count` blocks over and waits until each has been sent (or, for a block that is to find
        // the server gone, encoded).
        bool feed(int count, const std::vector<float>& samples, bool sent = true) {
            for (int i = 0; i < count; ++i) {
                const std::size_t blocks = script->blocks.load();
                const std::int64_t bytes = accepted();
                if (!handOver(*connection, samples, 2)) return false;
                if (!waitBounded([&] { return sent ? accepted() > bytes : script->blocks.load() > blocks; }, 10s))
                    return false;
            }
            return true;
        }
        void hold(const std::string& formatted) {
            StreamMetadata title;
            title.formatted = formatted;
            connection->setPendingTitle(title);
        }
    };
    using Titles = std::vector<std::string>;
    // A bounded look for something that must not happen: the title does not go out before the start.
    const auto stillNone = [](Setup& setup, std::size_t count) {
        return !waitBounded([&] { return setup.script->titleCount() > count; }, 300ms);
    };

    {
        SCOPED_TRACE("held before the connection, then changed");
        Setup setup(false);
        setup.hold("A");
        setup.connection->setEnabled(true);
        ASSERT_TRUE(waitState(*setup.connection, StreamState::Connected));
        EXPECT_TRUE(stillNone(setup, 0)) << "no title without audio";
        ASSERT_TRUE(setup.feed(4, block));
        EXPECT_TRUE(stillNone(setup, 0)) << "0.4 s of programme is not yet the start";
        ASSERT_TRUE(setup.feed(1, block));
        ASSERT_TRUE(waitBounded([&] { return setup.script->titleCount() == 1; }, 10s));
        ASSERT_TRUE(setup.feed(3, block));
        setup.hold("B");
        ASSERT_TRUE(waitBounded([&] { return setup.script->titleCount() == 2; }, 10s));
        ASSERT_TRUE(setup.feed(3, block));
        EXPECT_EQ(setup.titles(), (Titles{"A", "B"}));
        EXPECT_FALSE(setup.connection->isTitlePending());
    }
    {
        SCOPED_TRACE("changed twice before the start is out");
        Setup setup(true);
        ASSERT_TRUE(waitState(*setup.connection, StreamState::Connected));
        setup.hold("A");
        ASSERT_TRUE(setup.feed(2, block));
        setup.hold("B");
        ASSERT_TRUE(setup.feed(3, block));
        ASSERT_TRUE(waitBounded([&] { return setup.script->titleCount() == 1; }, 10s));
        ASSERT_TRUE(setup.feed(3, block));
        EXPECT_EQ(setup.titles(), (Titles{"B"}));
    }
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed during an outage" : "unchanged through an outage");
        Setup setup(true);
        setup.hold("A");
        ASSERT_TRUE(waitState(*setup.connection, StreamState::Connected));
        ASSERT_TRUE(setup.feed(5, block));
        ASSERT_TRUE(waitBounded([&] { return setup.script->titleCount() == 1; }, 10s));
        {
            std::lock_guard<std::mutex> lock(setup.script->mutex);
            setup.script->sendResult = false;
        }
        ASSERT_TRUE(setup.feed(1, block, false)); // finds the server gone
        ASSERT_TRUE(waitBounded([&] { return setup.script->connectCount() == 2; }, 10s));
        if (changed) setup.hold("B");
        {
            std::lock_guard<std::mutex> lock(setup.script->mutex);
            setup.script->sendResult = true;
        }
        ASSERT_TRUE(waitState(*setup.connection, StreamState::Connected));
        EXPECT_TRUE(stillNone(setup, 1)) << "the reconnection waits for its own start";
        ASSERT_TRUE(setup.feed(5, block));
        ASSERT_TRUE(waitBounded([&] { return setup.script->titleCount() == 2; }, 10s));
        ASSERT_TRUE(setup.feed(3, block));
        EXPECT_EQ(setup.titles(), (Titles{"A", changed ? "B" : "A"}));
    }
    {
        SCOPED_TRACE("no title");
        Setup setup(true);
        ASSERT_TRUE(waitState(*setup.connection, StreamState::Connected));
        ASSERT_TRUE(setup.feed(8, block));
        EXPECT_TRUE(stillNone(setup, 0));
    }
}

// After an outage the server gets live programme: what the ring gathered while the output was not
// connected (the programme of the outage's first seconds) is dropped when the connection is made again.
TEST(StreamConnectionTest, AReconnectionSendsLiveAudioNotWhatTheRingHeldThroughTheOutage) {
    auto script = std::make_shared<Script>();
    script->connectResults = {true, false, true};
    auto seams = scriptedSeams(script);
    seams.afterDisconnectWait = 0ms;
    seams.retryWait = 60s;
    StreamConnection connection(enabledConfig(), seams);
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
    // Sent, not only encoded: the next block is the one that finds the server gone.
    ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().bytes_sent == 1024; }, 10s));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->sendResult = false;
    }
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2)); // finds the server gone
    // The second attempt fails: the output waits to retry while the programme goes on and changes.
    ASSERT_TRUE(waitBounded([&] { return script->connectCount() == 2; }, 10s));
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.2f), 2));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->sendResult = true;
    }
    StreamConfig config = connection.config();
    config.port = 8010; // ends the retry wait
    connection.updateConfig(config);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.3f), 2));
    ASSERT_TRUE(waitBounded([&] { return script->encodedCount() == 5; }, 10s));
    std::lock_guard<std::mutex> lock(script->mutex);
    std::vector<float> firsts;
    for (const auto& encoded : script->encoded) firsts.push_back(encoded.front());
    EXPECT_EQ(firsts, (std::vector<float>{0.1f, 0.1f, 0.3f, 0.3f, 0.3f}))
        << "a block of the outage's programme went out after the reconnection";
}

// A bitrate is measured on a connection: an output that lost it, for whatever reason, shows 0 in its
// error state, while bytes_sent and the uptime keep the last connection's values.
TEST(StreamConnectionTest, TheErrorStateShowsNoBitrate) {
    enum class Loss { SendFails, ServerTakesNothing, ReconnectionFails };
    const struct {
        const char* name;
        Loss loss;
        std::string message;
    } cases[] = {
        {"a send fails", Loss::SendFails, "Broken pipe"},
        {"the server takes nothing", Loss::ServerTakesNothing, "Send error: the server has taken nothing for 5 s"},
        {"the reconnection fails", Loss::ReconnectionFails, "Connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log("vantorel.stream.1");
        auto script = std::make_shared<Script>();
        script->bytesPerFrame = 10;
        script->sendError = "Broken pipe";
        script->connectError = "Connection refused";
        script->connectResults = {true, false};
        auto seams = scriptedSeams(script);
        // The next attempt follows a lost connection at once only where it is the point.
        seams.afterDisconnectWait = c.loss == Loss::ReconnectionFails ? 0ms : 60s;
        seams.retryWait = 60s;
        StreamConnection connection(enabledConfig(), seams);
        connection.setAudioFormat(48000, 256, 2);
        ASSERT_TRUE(waitState(connection, StreamState::Connected));
        ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
        ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().bytes_sent == 2560; }, 10s));
        script->advance(1500ms);
        ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().current_bitrate > 0.0; }, 10s));

        if (c.loss == Loss::SendFails) {
            {
                std::lock_guard<std::mutex> lock(script->mutex);
                script->sendResult = false;
            }
            ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
        } else if (c.loss == Loss::ServerTakesNothing) {
            {
                std::lock_guard<std::mutex> lock(script->mutex);
                script->serverTakes = false;
            }
            script->advance(1000ms); // the next look comes a second after the last
        } else {
            StreamConfig config = connection.config();
            config.bitrate = 192; // ends the connection; the next attempt is refused
            connection.updateConfig(config);
        }
        ASSERT_TRUE(waitBounded([&] {
            const StreamStatus status = connection.currentStatus();
            return status.state == StreamState::Error && status.error_message == c.message;
        }, 10s)) << streamStateText(connection.currentStatus().state) << " " << connection.currentStatus().error_message;
        const StreamStatus status = connection.currentStatus();
        EXPECT_EQ(status.current_bitrate, 0.0);
        EXPECT_EQ(status.bytes_sent, 2560);
        EXPECT_GE(status.uptime_seconds, 1);
        if (c.loss != Loss::ReconnectionFails) {
            EXPECT_TRUE(waitBounded([&] { return log.contains("Stream #1 send error: " + c.message); }, 10s));
        }
    }
}

// Without audio a streaming pass lasts one audio wait: a title handed over while the worker is in that
// wait goes out at the start of the next pass, before another wait begins. The waits pass in no time
// here; the test holds the worker inside one of them while it hands the title over.
TEST(StreamConnectionTest, ATitleHandedOverWhileConnectedGoesOutWithinOnePass) {
    auto script = std::make_shared<Script>();
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool holding = false; // the next wait parks until released
    bool parked = false;
    std::atomic<std::size_t> waitsBegun{0};
    constexpr std::size_t kNotYet = std::numeric_limits<std::size_t>::max();
    std::atomic<std::size_t> waitsAtTitle{kNotYet};
    auto seams = scriptedSeams(script);
    seams.passWait = [&](std::chrono::milliseconds duration) {
        ++waitsBegun;
        std::unique_lock<std::mutex> lock(gateMutex);
        if (holding) {
            parked = true;
            gateCv.notify_all();
            EXPECT_TRUE(gateCv.wait_for(lock, 10s, [&] { return !holding; })) << "never released";
            parked = false;
        }
        script->advance(duration);
    };
    script->onTitle = [&] { waitsAtTitle = waitsBegun.load(); };
    StreamConnection connection(enabledConfig(), seams);
    ASSERT_TRUE(waitBounded([&] { return waitsBegun.load() >= 3; }, 10s));

    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE("title " + std::to_string(i));
        waitsAtTitle = kNotYet;
        {
            std::unique_lock<std::mutex> lock(gateMutex);
            holding = true;
            ASSERT_TRUE(gateCv.wait_for(lock, 10s, [&] { return parked; }));
        }
        const std::size_t waitInProgress = waitsBegun.load();
        StreamMetadata title;
        title.formatted = "Artist - Title " + std::to_string(i);
        // The hand-over stores the title at once and then waits for ringMutex, which the parked worker holds.
        std::thread handing([&] { connection.setPendingTitle(title); });
        const bool pending = waitBounded([&] { return connection.isTitlePending(); }, 10s);
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            holding = false;
            gateCv.notify_all();
        }
        handing.join();
        ASSERT_TRUE(pending);
        ASSERT_TRUE(waitBounded([&] { return waitsAtTitle.load() != kNotYet; }, 10s));
        EXPECT_EQ(waitsAtTitle.load(), waitInProgress) << "another wait began before the title went out";
    }
    std::lock_guard<std::mutex> lock(script->mutex);
    EXPECT_EQ(script->titles.size(), 20u);
}

TEST(StreamConnectionTest, CountersMeasureAcceptedBytesAndFallToZeroWithoutAudio) {
    auto script = std::make_shared<Script>();
    script->bytesPerFrame = 10;
    StreamConfig config = enabledConfig();
    config.enabled = false;
    StreamConnection connection(config, scriptedSeams(script));
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(enableAndWaitStreaming(connection, *script));
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
    ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().bytes_sent == 2560; }, 10s));

    script->advance(1500ms); // one whole second is measured
    ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().uptime_seconds == 1; }, 10s));
    StreamStatus status = connection.currentStatus();
    EXPECT_DOUBLE_EQ(status.current_bitrate, 0.008 * 2560);
    EXPECT_EQ(status.bytes_sent, 2560);

    script->advance(1000ms);
    ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().uptime_seconds == 2; }, 10s));
    EXPECT_EQ(connection.currentStatus().current_bitrate, 0.0);
}

// The worker's seams with the real pieces (each scripted block is 1024 bytes: 256 frames of 4 bytes).
StreamConnection::Seams piecedSeams(const std::shared_ptr<Script>& script) {
    StreamConnection::Seams seams = scriptedSeams(script);
    seams.pieceBytes = StreamPieces::kPieceBytes;
    seams.pieceHold = StreamPieces::kHold;
    return seams;
}

// Hands `count` blocks of `value` over and waits until the encoder has had each one.
bool feedBlocks(StreamConnection& connection, Script& script, int count, float value = 0.1f) {
    for (int i = 0; i < count; ++i) {
        const std::size_t before = script.encodedCount();
        if (!handOver(connection, std::vector<float>(512, value), 2)) return false;
        if (!waitBounded([&] { return script.encodedCount() > before; }, 10s)) return false;
    }
    return true;
}

// The socket gets the stream in pieces: eight blocks make the 8 KiB that go out at once, fewer go out
// when their first byte has waited a second on the worker's clock; bytes_sent counts what the socket got.
TEST(StreamConnectionTest, TheSocketGetsTheStreamInPiecesOfEightKibibytesOrAfterASecond) {
    auto script = std::make_shared<Script>();
    StreamConnection connection(enabledConfig(), piecedSeams(script));
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(feedBlocks(connection, *script, 7));
    // A bounded look for something that must not happen: 7 KiB is no piece yet.
    EXPECT_FALSE(waitBounded([&] { return script->sendCount() != 0; }, 300ms));
    EXPECT_EQ(connection.currentStatus().bytes_sent, 0);
    ASSERT_TRUE(feedBlocks(connection, *script, 1));
    ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().bytes_sent == 8192; }, 10s));

    ASSERT_TRUE(feedBlocks(connection, *script, 2));
    script->advance(999ms);
    EXPECT_FALSE(waitBounded([&] { return script->sendCount() != 1; }, 300ms)) << "sent before its second";
    script->advance(1ms);
    ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().bytes_sent == 10240; }, 10s));
    std::lock_guard<std::mutex> lock(script->mutex);
    ASSERT_EQ(script->sends.size(), 2u);
    EXPECT_EQ(script->sends[0].size(), 8192u);
    EXPECT_EQ(script->sends[1].size(), 2048u);
}

// MP3 and AAC frames are gathered into pieces; an Ogg encoder's pages (Vorbis, Opus) go out one by one,
// as they come.
TEST(StreamConnectionTest, OnlyStreamsOfSmallFramesAreGatheredIntoPieces) {
    const struct {
        StreamCodec codec;
        bool gathered;
    } cases[] = {
        {StreamCodec::Mp3, true},
        {StreamCodec::Aac, true},
        {StreamCodec::OggVorbis, false},
        {StreamCodec::Opus, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(codecText(c.codec));
        auto script = std::make_shared<Script>();
        StreamConfig config = enabledConfig();
        config.codec = c.codec;
        StreamConnection connection(config, piecedSeams(script));
        connection.setAudioFormat(48000, 256, 2);
        ASSERT_TRUE(waitState(connection, StreamState::Connected));
        ASSERT_TRUE(feedBlocks(connection, *script, 3));
        if (c.gathered) {
            // A bounded look for something that must not happen: 3 KiB on a clock that stands still.
            EXPECT_FALSE(waitBounded([&] { return script->sendCount() != 0; }, 300ms));
        } else {
            EXPECT_TRUE(waitBounded([&] { return script->sendCount() == 3; }, 10s)) << script->sendCount();
        }
    }
}

// The bitrate is the encoder's, measured over each second, however the pieces fall: ten blocks a second
// (10240 bytes) leave in pieces of 8192 bytes, one or two a second, while the bitrate reads 81.92 kbps
// every second.
TEST(StreamConnectionTest, TheBitrateIsTheStreamsWhateverTheSecondsPiecesHold) {
    auto script = std::make_shared<Script>();
    StreamConnection connection(enabledConfig(), piecedSeams(script));
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    std::vector<std::int64_t> sentEachSecond;
    std::int64_t sentBefore = 0;
    for (int second = 1; second <= 5; ++second) {
        SCOPED_TRACE("second " + std::to_string(second));
        for (int block = 0; block < 10; ++block) {
            ASSERT_TRUE(feedBlocks(connection, *script, 1));
            script->advance(100ms);
        }
        // Measured before the next block comes.
        ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().uptime_seconds == second; }, 10s));
        const StreamStatus status = connection.currentStatus();
        EXPECT_DOUBLE_EQ(status.current_bitrate, 0.008 * 10240);
        EXPECT_EQ(status.bytes_sent % 8192, 0);
        sentEachSecond.push_back(status.bytes_sent - sentBefore);
        sentBefore = status.bytes_sent;
    }
    // What the socket got each second, which a bitrate of the bytes sent would have shown.
    EXPECT_EQ(sentEachSecond, (std::vector<std::int64_t>{8192, 8192, 8192, 16384, 8192}));
}

// A new connection's first title waits for its first programme to be encoded and for what is gathered
// to have reached the socket: the stream's start goes to the server before its title.
TEST(StreamConnectionTest, TheFirstTitleWaitsForTheStreamsStartToReachTheSocket) {
    auto script = std::make_shared<Script>();
    auto seams = piecedSeams(script);
    seams.titleAfterAudio = 10ms; // 480 frames: two blocks
    StreamConfig config = enabledConfig();
    config.enabled = false;
    StreamConnection connection(config, seams);
    connection.setAudioFormat(48000, 256, 2);
    StreamMetadata title;
    title.formatted = "Artist - Title";
    connection.setPendingTitle(title);
    connection.setEnabled(true);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(feedBlocks(connection, *script, 3));
    // A bounded look for something that must not happen: the programme is encoded, not handed over.
    EXPECT_FALSE(waitBounded([&] { return script->titleCount() != 0; }, 300ms));
    script->advance(1s);
    ASSERT_TRUE(waitBounded([&] { return script->titleCount() == 1; }, 10s));
    EXPECT_EQ(script->sendCount(), 1u);
}

// What was gathered and not handed over goes with its connection: the next connection's first piece
// holds only its own programme, and a stop sends nothing more.
TEST(StreamConnectionTest, WhatIsGatheredIsDroppedWhenTheConnectionEnds) {
    enum class End { Lost, SwitchedOff, Reconfigured, Stopped };
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"the connection is lost", End::Lost},
        {"the output is switched off and on", End::SwitchedOff},
        {"a connection field changes", End::Reconfigured},
        {"the output stops", End::Stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<Script>();
        auto seams = piecedSeams(script);
        seams.afterDisconnectWait = 0ms;
        auto connection = std::make_unique<StreamConnection>(enabledConfig(), seams);
        connection->setAudioFormat(48000, 256, 2);
        ASSERT_TRUE(waitState(*connection, StreamState::Connected));
        ASSERT_TRUE(feedBlocks(*connection, *script, 3, 0.1f));
        switch (c.end) {
        case End::Lost:
            script->connected = false;
            break;
        case End::SwitchedOff:
            connection->setEnabled(false);
            ASSERT_TRUE(waitState(*connection, StreamState::Idle));
            connection->setEnabled(true);
            break;
        case End::Reconfigured: {
            StreamConfig config = connection->config();
            config.bitrate = 192;
            connection->updateConfig(config);
            break;
        }
        case End::Stopped:
            connection.reset();
            EXPECT_EQ(script->disconnects.load(), 1);
            EXPECT_EQ(script->sendCount(), 0u);
            continue;
        }
        ASSERT_TRUE(waitBounded([&] { return script->connectCount() == 2; }, 10s));
        ASSERT_TRUE(waitState(*connection, StreamState::Connected));
        ASSERT_TRUE(feedBlocks(*connection, *script, 8, 0.3f));
        ASSERT_TRUE(waitBounded([&] { return script->sendCount() == 1; }, 10s));
        std::lock_guard<std::mutex> lock(script->mutex);
        const std::vector<std::uint8_t>& piece = script->sends[0];
        EXPECT_EQ(piece.size(), 8192u);
        EXPECT_EQ(std::count(piece.begin(), piece.end(), 30), 8192) << "bytes of the last connection went out";
    }
}

TEST(StreamConnectionTest, NoAudioEpisodeIsReportedOnceAndEndsWithTheNextBlock) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    StreamConfig config = enabledConfig();
    config.enabled = false;
    StreamConnection connection(config, scriptedSeams(script));
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(enableAndWaitStreaming(connection, *script));
    script->advance(2000ms);
    ASSERT_TRUE(waitState(connection, StreamState::NoAudio));
    EXPECT_EQ(connection.currentStatus().error_message, "no audio from the engine");
    script->advance(5000ms);
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(waitBounded([&] { return log.contains("Stream #1 audio resumed"); }, 10s));
    EXPECT_EQ(countLines(log, "Stream #1 is connected but the engine is sending no audio -- nothing is going out"), 1u);
}

TEST(StreamConnectionTest, SendFailureWithoutTextKeepsTheCountersAndRetries) {
    LogCapture log("vantorel.stream.1");
    auto script = std::make_shared<Script>();
    auto seams = scriptedSeams(script);
    seams.afterDisconnectWait = 60s;
    StreamConnection connection(enabledConfig(), seams);
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
    ASSERT_TRUE(waitBounded([&] { return connection.currentStatus().bytes_sent == 1024; }, 10s));
    {
        std::lock_guard<std::mutex> lock(script->mutex);
        script->sendResult = false;
    }
    ASSERT_TRUE(handOver(connection, std::vector<float>(512, 0.1f), 2));
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    const StreamStatus status = connection.currentStatus();
    EXPECT_EQ(status.error_message, "Send error: disconnected");
    EXPECT_EQ(status.bytes_sent, 1024);
    ASSERT_TRUE(waitBounded([&] { return log.contains("Stream #1 send error: "); }, 10s));
    EXPECT_EQ(script->connectCount(), 1u) << "the 2 s wait follows an ended connection";
}

// A server that takes the login, reads for 6 s and then nothing, with the kernel's own buffers: they
// fill, the output's bytes wait on this side (the kernel would queue minutes of them before a send
// blocks), and 5 s after the server took its last byte the connection is ended, reported as an error
// and tried again as any lost connection. (What small writes at a stream's own pace do to a stopped
// server's kernel, a test against icecast2 shows.)
TEST(StreamConnectionTest, AServerThatTakesNothingIsAnErrorAndTheOutputTriesAgain) {
    LogCapture log("vantorel.stream.1");
    test::StalledServer server(test::StalledServer::Protocol::Icecast, false,
                               test::StalledServer::Buffers::KernelDefault, 6s);
    auto script = std::make_shared<Script>();
    script->recordBlocks = false;
    auto seams = piecedSeams(script);
    seams.createClient = {}; // the real Icecast client
    seams.now = {};          // the real clock: the server's silence is real
    // Bytes for every block, as a constant-bitrate encoder gives them.
    seams.createEncoder = [](StreamCodec) {
        struct Bytes final : AudioEncoder {
            bool init(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return true; }
            std::vector<std::uint8_t> encode(const float*, std::int32_t frames) override {
                return std::vector<std::uint8_t>(static_cast<std::size_t>(frames) * 4, 0x55);
            }
            std::vector<std::uint8_t> flush() override { return {}; }
            std::string mimeType() const override { return "audio/mpeg"; }
        };
        return std::make_unique<Bytes>();
    };
    StreamConfig config = enabledConfig();
    config.port = server.port();
    StreamConnection connection(config, seams);
    connection.setAudioFormat(48000, 256, 2);
    ASSERT_TRUE(waitState(connection, StreamState::Connected));
    const auto connectedAt = std::chrono::steady_clock::now();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        const std::vector<float> block(512, 0.1f);
        while (feeding) {
            handOver(connection, block, 2);
            std::this_thread::sleep_for(5ms); // pacing: about real time
        }
    });
    const std::string expected = "Send error: the server has taken nothing for ";
    std::string message;
    const bool failed = waitBounded([&] {
        const StreamStatus status = connection.currentStatus();
        message = status.error_message;
        return status.state == StreamState::Error && status.error_message.rfind(expected, 0) == 0;
    }, 25s);
    const auto failedAt = std::chrono::steady_clock::now();
    const bool retried = failed && waitBounded([&] { return server.logins() >= 2; }, 10s);
    feeding = false;
    feeder.join();
    ASSERT_TRUE(failed) << streamStateText(connection.currentStatus().state) << " "
                        << connection.currentStatus().error_message;
    // 6 s of reading (the output keeps up a span before the stop), then 5 s of nothing.
    EXPECT_GE(failedAt - connectedAt, 10s);
    EXPECT_LT(failedAt - connectedAt, 16s);
    EXPECT_TRUE(retried) << "the output must connect again";
    EXPECT_TRUE(log.contains("Stream #1 send error: " + message)) << message;
}

TEST(StreamConnectionTest, WorkerDeathIsReportedAndFinal) {
    LogCapture threadLog("vantorel.thread");
    auto script = std::make_shared<Script>();
    script->throwOnConnect = true;
    StreamConnection connection(enabledConfig(), scriptedSeams(script));
    ASSERT_TRUE(waitBounded([&] { return threadLog.contains("thread 'stream worker' died of an unhandled exception: scripted fault -- that feature has stopped, the service keeps running"); }, 10s));
    ASSERT_TRUE(waitState(connection, StreamState::Error));
    const StreamStatus status = connection.currentStatus();
    EXPECT_EQ(status.error_message, "stream worker stopped on an unhandled exception");
    EXPECT_EQ(status.current_bitrate, 0.0);
}

TEST(StreamConnectionTest, DestructionEndsEveryWaitAtOnce) {
    struct Case {
        bool enabled;
        bool connects;
    };
    for (const Case c : {Case{false, true}, Case{true, false}, Case{true, true}}) {
        auto script = std::make_shared<Script>();
        if (!c.connects) script->connectResults.assign(10, false);
        auto seams = scriptedSeams(script);
        seams.idleWait = seams.retryWait = seams.afterDisconnectWait = seams.audioWait = std::chrono::hours(1);
        StreamConfig config = enabledConfig();
        config.enabled = c.enabled;
        auto connection = std::make_unique<StreamConnection>(config, seams);
        const StreamState waiting = !c.enabled ? StreamState::Idle : c.connects ? StreamState::Connected : StreamState::Error;
        ASSERT_TRUE(waitState(*connection, waiting));
        const auto start = std::chrono::steady_clock::now();
        connection.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
}

} // namespace
} // namespace stream_connection_test
} // namespace vantorel
