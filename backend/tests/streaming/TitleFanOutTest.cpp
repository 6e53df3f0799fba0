/*
 * Tests the metadata records and the fan-out of a new title. The first group checks the JSON forms
 * of MetadataConfig and StreamMetadata, config equality, and how metadataConfigFromJson converts
 * or keeps each member. The second group builds a real VantorelEngine and installs a broadcaster
 * lambda. It then checks that a title given to the MetadataManager or to
 * VantorelEngine::onTitleMetadata is pending on every stream connection before the
 * "vantorel.metadata.changed" message leaves. The state the lambdas record is guarded by a mutex
 * and declared before the engine, because the engine's analyser thread calls the same broadcaster
 * until the engine is destroyed.
 */
#include "engines/host/VantorelEngine.h"
#include "streaming/MetadataConfig.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamManager.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {
namespace title_fan_out_test {
using namespace vantorel;

namespace {

// Serialises to one line with no added whitespace; the expected texts below show the keys in
// sorted order, so whole messages can be compared as strings.
std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream text;
    object->stringify(text);
    return text.str();
}

// Parses a JSON text that must hold an object at top level; extract asks for an object pointer, so
// an array or a plain value at top level does not give one.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Builds a title record with fixed album, source and timestamp, and formatted as "artist - name";
// title("A", "B") gives formatted "A - B". Two titles built here differ only in artist, title and
// formatted.
StreamMetadata title(const std::string& artist, const std::string& name) {
    StreamMetadata m;
    m.artist = artist;
    m.title = name;
    m.album = "Album";
    m.formatted = artist + " - " + name;
    m.source = "manual";
    m.timestamp = 1700000000123;
    return m;
}

// The engine's analyser thread sends a meters tick through the same broadcaster every 200 ms while no
// separate meters sender is installed; a slow run sees one between the title messages.
bool isMetersTick(const std::string& text) {
    return text.find(R"("type":"vantorel.meters.tick")") != std::string::npos;
}

// Counts the slots whose pending title has the expected formatted line; only formatted is
// compared, so two titles with the same line count alike. It is also called from inside the
// broadcaster, to see the connections at the moment the message is sent.
int pendingConnections(StreamManager& streams, const StreamMetadata& expected) {
    int count = 0;
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection* connection = streams.connection(slot);
        if (connection->isTitlePending() && connection->pendingTitleCopy().formatted == expected.formatted) ++count;
    }
    return count;
}

} // namespace

// Pins every key and default of both records; a renamed key or a changed default breaks the
// expected text.
TEST(MetadataRecords, JsonFormsWithTheirKeysAndDefaults) {
    EXPECT_EQ(compact(metadataConfigToJson(MetadataConfig{})),
              R"({"file_enabled":false,"file_path":"","file_poll_ms":1000,"udp_bind":"0.0.0.0","udp_enabled":false,"udp_port":9154})");
    EXPECT_EQ(compact(title("A", "B").toJson()),
              R"({"album":"Album","artist":"A","formatted":"A - B","source":"manual","timestamp":1700000000123,"title":"B"})");
}

// A timestamp that needs 64 bits and the highest 16-bit port must both come back unchanged, not
// cut to a smaller integer.
TEST(MetadataRecords, JsonFormsKeepTheFullRangeOfTheirNumbers) {
    StreamMetadata late = title("A", "B");
    late.timestamp = 4102444800000;  // 2100-01-01: beyond 32 bits
    EXPECT_EQ(late.toJson()->getValue<Poco::Int64>("timestamp"), 4102444800000);

    MetadataConfig high;
    high.udp_port = 65535;
    EXPECT_EQ(compact(metadataConfigToJson(high)),
              R"({"file_enabled":false,"file_path":"","file_poll_ms":1000,"udp_bind":"0.0.0.0","udp_enabled":false,"udp_port":65535})");
}

// Each entry changes exactly one field from the default, so a field left out of operator== or
// operator!= makes its own entry fail.
TEST(MetadataRecords, ConfigsAreEqualWhenAllSixFieldsAre) {
    const MetadataConfig base;
    EXPECT_EQ(base, MetadataConfig{});
    const std::vector<std::pair<const char*, void (*)(MetadataConfig&)>> changes = {
        {"file_enabled", [](MetadataConfig& c) { c.file_enabled = true; }},
        {"file_path", [](MetadataConfig& c) { c.file_path = "x"; }},
        {"file_poll_ms", [](MetadataConfig& c) { c.file_poll_ms = 999; }},
        {"udp_enabled", [](MetadataConfig& c) { c.udp_enabled = true; }},
        {"udp_port", [](MetadataConfig& c) { c.udp_port = 9155; }},
        {"udp_bind", [](MetadataConfig& c) { c.udp_bind = "127.0.0.1"; }},
    };
    for (const auto& [field, change] : changes) {
        MetadataConfig other;
        change(other);
        // The field name is streamed into the failure so the one field that fails is named.
        EXPECT_FALSE(other == base) << field;
        EXPECT_TRUE(other != base) << field;
    }
}

// A null object and an empty object both give the defaults.
TEST(MetadataRecords, ConfigFromJsonOverridesOnlyWhatConvertsAndNeverThrows) {
    EXPECT_EQ(metadataConfigFromJson(nullptr), MetadataConfig{});
    EXPECT_EQ(metadataConfigFromJson(parse("{}")), MetadataConfig{});

    MetadataConfig full;
    full.file_enabled = true;
    full.file_path = "/tmp/now playing.txt";
    full.file_poll_ms = 250;
    full.udp_enabled = true;
    full.udp_port = 65535;
    full.udp_bind = "127.0.0.1";
    // Every field set away from its default must survive a round trip through JSON.
    EXPECT_EQ(metadataConfigFromJson(metadataConfigToJson(full)), full);

    // One member each; every other field keeps its default. Flags and texts are converted the way the
    // JSON library converts values, numbers only from numbers and plain decimal texts, and no range is
    // enforced.
    const auto withPort = [](int port) { MetadataConfig c; c.udp_port = static_cast<uint16_t>(port); return c; };
    const auto withPoll = [](int ms) { MetadataConfig c; c.file_poll_ms = ms; return c; };
    const auto withFileEnabled = [](bool on) { MetadataConfig c; c.file_enabled = on; return c; };
    const auto withPath = [](const std::string& path) { MetadataConfig c; c.file_path = path; return c; };
    // Each case sets one member; for example, 70000 keeps only its low 16 bits, 70000 - 65536 =
    // 4464, and -1 becomes 65535.
    const struct {
        const char* json;
        MetadataConfig expected;
    } cases[] = {
        {R"({"udp_port":70000})", withPort(4464)},       // the low 16 bits
        {R"({"udp_port":-1})", withPort(65535)},
        {R"({"udp_port":"9155"})", withPort(9155)},      // a text holding a number converts
        {R"({"udp_port":99999999999})", withPort(9154)}, // beyond 32 bits: does not convert
        {R"({"udp_port":null})", withPort(9154)},
        {R"({"udp_port":[1]})", withPort(9154)},
        {R"({"file_poll_ms":"abc"})", withPoll(1000)},
        {R"({"file_poll_ms":-5})", withPoll(-5)},
        {R"({"file_poll_ms":1.5})", withPoll(1)},
        {R"({"file_enabled":1})", withFileEnabled(true)},
        {R"({"file_enabled":"false"})", withFileEnabled(false)},
        {R"({"file_path":7})", withPath("7")},
        {R"({"file_path":null})", withPath("")},
        {R"({"unknown":true,"udp_bind":"10.0.0.1"})", [] { MetadataConfig c; c.udp_bind = "10.0.0.1"; return c; }()},
    };
    // Results are compared through their JSON texts, so a failure prints both configurations
    // readably.
    for (const auto& c : cases) {
        MetadataConfig got;
        EXPECT_NO_THROW(got = metadataConfigFromJson(parse(c.json))) << c.json;
        EXPECT_EQ(compact(metadataConfigToJson(got)), compact(metadataConfigToJson(c.expected))) << c.json;
    }

    // A number that is no number keeps its default and is named, so that a message can be refused and a
    // restore can say so; the other members still apply.
    std::vector<std::string> notNumbers;
    // The expected list is ordered by key name, not by the order the members appear in the message
    // text.
    const MetadataConfig got =
        metadataConfigFromJson(parse(R"({"udp_port":"0,5","file_poll_ms":"NaN","udp_bind":"10.0.0.1"})"), &notNumbers);
    EXPECT_EQ(got, [] { MetadataConfig c; c.udp_bind = "10.0.0.1"; return c; }());
    EXPECT_EQ(notNumbers, (std::vector<std::string>{"file_poll_ms", "udp_port"}));
}

TEST(TitleFanOut, EveryConnectionHasTheTitleBeforeTheMessageGoesOut) {
    // What the broadcaster saw, declared before the engine so that it outlives the analyser thread, which
    // calls the same broadcaster with its meters ticks until the engine is gone.
    std::mutex seenMutex;
    std::vector<std::string> messages;
    // The value -1 means the broadcaster never ran, which a count of zero would not show.
    int pendingAtBroadcast = -1;
    VantorelEngine engine{EngineConfig{}};
    StreamManager& streams = *engine.streamManager();
    MetadataManager& metadata = *streams.metadataManager();
    // A changed configuration that starts no source: the message carries it all the same.
    MetadataConfig sources;
    sources.file_poll_ms = 2500;
    sources.udp_bind = "127.0.0.1";
    // The config is set before the broadcaster is installed, so only the title update can add to
    // messages.
    metadata.setConfig(sources);

    const StreamMetadata song = title("Artist", "Song");
    // Meter ticks are skipped. The pending count is taken before the lock, on the thread that
    // sends, so it shows the connections as they were when the message went out.
    engine.setBroadcaster([&](const std::string& text) {
        if (isMetersTick(text)) return;
        const int pending = pendingConnections(streams, song);
        std::lock_guard<std::mutex> lock(seenMutex);
        pendingAtBroadcast = pending;
        messages.push_back(text);
    });
    // update returns true when the title is accepted; ASSERT stops the test if it is not.
    ASSERT_TRUE(metadata.update(song, "manual"));
    // The lock is held to the end, so a late broadcaster call cannot change messages or
    // pendingAtBroadcast while they are read.
    std::lock_guard<std::mutex> lock(seenMutex);

    // A count of 8 means each connection slot held the title before the broadcaster was called.
    EXPECT_EQ(pendingAtBroadcast, 8);
    ASSERT_EQ(messages.size(), 1u);
    const auto message = parse(messages[0]);
    EXPECT_EQ(message->getValue<std::string>("type"), "vantorel.metadata.changed");
    const StreamMetadata accepted = metadata.currentMetadata();
    EXPECT_EQ(accepted.formatted, song.formatted);
    EXPECT_EQ(compact(message->getObject("metadata")), compact(accepted.toJson()));
    EXPECT_EQ(compact(message->getObject("config")), compact(metadataConfigToJson(sources)));
    // rfind at position 0 tests for a prefix: "config" sorts before "metadata" and "type", so a
    // compact, sorted message starts with it.
    EXPECT_EQ(messages[0].rfind(R"({"config":{)", 0), 0u) << "compact, keys sorted";
}

TEST(TitleFanOut, TheMessageCarriesTheGivenTitleAndTheCurrentSources) {
    std::mutex seenMutex;  // before the engine: the analyser thread calls the broadcaster until it is gone
    std::vector<std::string> messages;
    VantorelEngine engine{EngineConfig{}};
    MetadataManager& metadata = *engine.streamManager()->metadataManager();
    engine.setBroadcaster([&](const std::string& text) {
        if (isMetersTick(text)) return;
        std::lock_guard<std::mutex> lock(seenMutex);
        messages.push_back(text);
    });
    // This update sends the first message; the one from onTitleMetadata is expected second.
    metadata.update(title("Newer", "Title"), "manual");
    // The watcher starts and finds no file there: no title, no line.
    MetadataConfig changed;
    changed.file_enabled = true;
    // tempName gives a path without creating the file, so the file watcher finds nothing to read.
    changed.file_path = Poco::TemporaryFile::tempName();
    metadata.setConfig(changed);

    const StreamMetadata older = title("Older", "Title");
    // onTitleMetadata is given an older title than the current one; the message must carry the
    // title given, together with the config just changed.
    VantorelEngine::onTitleMetadata(engine, older);
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(messages.size(), 2u);
    const auto message = parse(messages[1]);
    EXPECT_EQ(message->getObject("metadata")->getValue<std::string>("artist"), "Older");
    EXPECT_TRUE(message->getObject("config")->getValue<bool>("file_enabled"));
}

TEST(TitleFanOut, WithoutABroadcasterTheConnectionsStillGetTheTitle) {
    VantorelEngine engine{EngineConfig{}};
    StreamManager& streams = *engine.streamManager();
    // An empty function object stands for no broadcaster at all.
    engine.setBroadcaster({});
    const StreamMetadata song = title("Quiet", "Start");
    streams.metadataManager()->update(song, "manual");
    // Both the update path and the direct call must reach all 8 connections without a broadcaster.
    EXPECT_EQ(pendingConnections(streams, song), 8);

    const StreamMetadata direct = title("Direct", "Call");
    VantorelEngine::onTitleMetadata(engine, direct);
    EXPECT_EQ(pendingConnections(streams, direct), 8);
}

TEST(TitleFanOut, AFailingBroadcasterIsContained) {
    VantorelEngine engine{EngineConfig{}};
    // The broadcaster throws on each call, as a sender with a lost client might.
    engine.setBroadcaster([](const std::string&) { throw std::runtime_error("client gone"); });
    const StreamMetadata song = title("Still", "Delivered");
    // The exception must not leave update, and the connections must still hold the title.
    EXPECT_NO_THROW(engine.streamManager()->metadataManager()->update(song, "manual"));
    EXPECT_EQ(pendingConnections(*engine.streamManager(), song), 8);
}

} // namespace title_fan_out_test
} // namespace
