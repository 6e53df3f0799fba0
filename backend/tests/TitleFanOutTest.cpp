/*
 * Checks the title records' JSON forms and how a new title spreads. A title set on the metadata
 * manager, or handed to the engine's static onTitleMetadata, must first be pending on every stream
 * connection. Only then does the engine's broadcaster send one compact "vantorel.metadata.changed"
 * message, which carries that title and the sources' settings in force. Each fan-out test builds
 * its own default engine and reaches the metadata manager through the engine's stream manager. A
 * missing or throwing broadcaster must not keep the title from the connections.
 */
#include "engines/VantorelEngine.h"
#include "streaming/MetadataConfig.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamManager.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

using namespace vantorel;

namespace {

// Stringify with no indent gives the one-line form that the expected texts are written in, with
// keys in sorted order.
std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream text;
    object->stringify(text);
    return text.str();
}

Poco::JSON::Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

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

// Connections are matched on the formatted text alone. Each connection's titlePending and
// pendingTitle are read under its ringMutex. With every connection holding "Artist - Song", the
// tests expect 8.
int pendingConnections(StreamManager& streams, const StreamMetadata& expected) {
    int count = 0;
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection* connection = streams.connection(slot);
        std::lock_guard<std::mutex> lock(connection->ringMutex);
        if (connection->titlePending && connection->pendingTitle.formatted == expected.formatted) ++count;
    }
    return count;
}

} // namespace

// The defaults fix the stored keys: both sources off, an empty file path, a 1000 ms poll, and UDP
// port 9154 bound to 0.0.0.0.
TEST(MetadataRecords, JsonFormsWithTheirKeysAndDefaults) {
    EXPECT_EQ(compact(metadataConfigToJson(MetadataConfig{})),
              R"({"file_enabled":false,"file_path":"","file_poll_ms":1000,"udp_bind":"0.0.0.0","udp_enabled":false,"udp_port":9154})");
    EXPECT_EQ(compact(StreamMetadata::toJson(title("A", "B"))),
              R"({"album":"Album","artist":"A","formatted":"A - B","source":"manual","timestamp":1700000000123,"title":"B"})");
}

TEST(MetadataRecords, ConfigFromJsonOverridesOnlyWhatIsThereAndRefusesWrongTypes) {
    // Only the keys present replace defaults: the two udp members are taken, while udp_bind and
    // file_poll_ms keep their defaults.
    const MetadataConfig partial = metadataConfigFromJson(*parse(R"({"udp_enabled":true,"udp_port":9999})"));
    EXPECT_TRUE(partial.udp_enabled);
    EXPECT_EQ(partial.udp_port, 9999);
    EXPECT_EQ(partial.udp_bind, "0.0.0.0");
    EXPECT_EQ(partial.file_poll_ms, 1000);

    MetadataConfig full;
    full.file_enabled = true;
    full.file_path = "/tmp/now playing.txt";
    full.file_poll_ms = 250;
    full.udp_bind = "127.0.0.1";
    // A round trip through JSON must give back every member unchanged, spaces in the path
    // included.
    const MetadataConfig back = metadataConfigFromJson(*metadataConfigToJson(full));
    EXPECT_EQ(compact(metadataConfigToJson(back)), compact(metadataConfigToJson(full)));

    // Each text holds one value of the wrong kind: a quoted port, a number for a flag, a number
    // for the path, a fraction for the poll time, and a port beyond the 32-bit range. Each must
    // throw.
    for (const char* wrong : {R"({"udp_port":"9154"})", R"({"file_enabled":1})", R"({"file_path":7})",
                              R"({"file_poll_ms":1.5})", R"({"udp_port":99999999999})"}) {
        EXPECT_ANY_THROW(metadataConfigFromJson(*parse(wrong))) << wrong;
    }
}

TEST(TitleFanOut, EveryConnectionHasTheTitleBeforeTheMessageGoesOut) {
    VantorelEngine engine{EngineConfig{}};
    StreamManager& streams = *engine.streamManager();
    MetadataManager& metadata = *streams.metadataManager();
    MetadataConfig sources;
    sources.udp_enabled = true;
    metadata.setConfig(sources);

    std::vector<std::string> messages;
    int pendingAtBroadcast = -1;
    const StreamMetadata song = title("Artist", "Song");
    // The broadcaster samples the pending count at the moment it is called, so 8 proves every
    // connection had the title before the message left.
    engine.setBroadcaster([&](const std::string& text) {
        pendingAtBroadcast = pendingConnections(streams, song);
        messages.push_back(text);
    });
    metadata.setMetadata(song);

    EXPECT_EQ(pendingAtBroadcast, 8);
    ASSERT_EQ(messages.size(), 1u);
    const auto message = parse(messages[0]);
    EXPECT_EQ(message->getValue<std::string>("type"), "vantorel.metadata.changed");
    EXPECT_EQ(compact(message->getObject("metadata")), compact(StreamMetadata::toJson(song)));
    EXPECT_EQ(compact(message->getObject("config")), compact(metadataConfigToJson(sources)));
    // rfind at position 0 tests the prefix. With sorted keys, "config" comes before "metadata" and
    // "type", and no space follows the brace.
    EXPECT_EQ(messages[0].rfind(R"({"config":{)", 0), 0u) << "compact, keys sorted";
}

TEST(TitleFanOut, TheMessageCarriesTheGivenTitleAndTheCurrentSources) {
    VantorelEngine engine{EngineConfig{}};
    MetadataManager& metadata = *engine.streamManager()->metadataManager();
    std::vector<std::string> messages;
    engine.setBroadcaster([&](const std::string& text) { messages.push_back(text); });
    metadata.setMetadata(title("Newer", "Title"));
    MetadataConfig changed;
    changed.file_enabled = true;
    changed.file_path = "/tmp/title.txt";
    metadata.setConfig(changed);

    const StreamMetadata older = title("Older", "Title");
    // The message carries the title passed in even though a newer one was set before, together
    // with the sources' settings changed after that.
    VantorelEngine::onTitleMetadata(engine, older);
    ASSERT_EQ(messages.size(), 2u);
    const auto message = parse(messages[1]);
    EXPECT_EQ(message->getObject("metadata")->getValue<std::string>("artist"), "Older");
    EXPECT_TRUE(message->getObject("config")->getValue<bool>("file_enabled"));
}

TEST(TitleFanOut, WithoutABroadcasterTheConnectionsStillGetTheTitle) {
    VantorelEngine engine{EngineConfig{}};
    StreamManager& streams = *engine.streamManager();
    // An empty function clears the broadcaster; both the manager's path and the engine's direct
    // call must still mark all connections.
    engine.setBroadcaster({});
    const StreamMetadata song = title("Quiet", "Start");
    streams.metadataManager()->setMetadata(song);
    EXPECT_EQ(pendingConnections(streams, song), 8);

    const StreamMetadata direct = title("Direct", "Call");
    VantorelEngine::onTitleMetadata(engine, direct);
    EXPECT_EQ(pendingConnections(streams, direct), 8);
}

TEST(TitleFanOut, AFailingBroadcasterIsContained) {
    VantorelEngine engine{EngineConfig{}};
    // The exception must neither escape setMetadata nor keep the connections from getting the
    // title.
    engine.setBroadcaster([](const std::string&) { throw std::runtime_error("client gone"); });
    const StreamMetadata song = title("Still", "Delivered");
    EXPECT_NO_THROW(engine.streamManager()->metadataManager()->setMetadata(song));
    EXPECT_EQ(pendingConnections(*engine.streamManager(), song), 8);
}
