/*
 * Tests ShoutcastClient against ShoutcastPeer, a scripted local server that listens on chosen
 * ports, answers each source login or admin.cgi title request as told, and records every
 * connection it takes in arrival order. Each test reserves a run of free ports, starts a peer on
 * some of them, and calls connect, send or updateMetadata on a client built for version 1 or 2. It
 * then compares the peer's recorded ports and bytes, the returned error text and, through a log
 * tap, the logged lines. Title updates run on their own threads, so every check of a title request
 * or its log line follows waitForTitleThreads. The set of remembered endpoints is static and
 * outlives each client, so every test keys it on its own fresh ports.
 */
#include "streaming/protocols/ShoutcastClient.h"

#include "support/Deadline.h"
#include "support/FreePort.h"
#include "support/LogTap.h"
#include "support/ShoutcastPeer.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace shoutcast_client_test {
using namespace vantorel;
using test::ShoutcastPeer;
using Reply = ShoutcastPeer::PasswordReply;

namespace {

// An ICY status is what a listener port gives. The client counts it as "answered like a listener
// port" and moves on to the other port, not as a source login that was accepted.
constexpr const char* kListenerAnswer = "ICY 200 OK\r\nicy-name:Listeners\r\n\r\n";
// The whole reply the peer gives to admin.cgi requests. Only its status line shows up in the
// logged outcome, in parentheses.
constexpr const char* kAdminAccepted = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html><body>OK</body></html>";
// The client adds this suffix only to the "No Shoutcast source port answered" error. A refusal by
// the server, or a wrong codec, ends without it.
constexpr const char* kHint = ". Enter the server's port, as the provider gives it -- sources connect to that port + 1.";

// Builds the "host:port" label that the client puts in its errors and log lines. It takes
// unsigned, so sums such as p + 1, which promote to int, pass without a narrowing cast.
std::string at(unsigned port) { return "127.0.0.1:" + std::to_string(port); }

// Sets every field, including the mount, user name, description, sample rate and channel count
// that a Shoutcast login must leave out. The exact-bytes checks therefore prove they are never
// sent. `port` is the entered port, and the source goes to port + 1 unless the endpoint is
// remembered.
StreamConfig stationConfig(unsigned short port) {
    StreamConfig config;
    config.id = 4;
    config.host = "127.0.0.1";
    config.port = port;
    config.mount = "/never-sent";
    config.stream_id = 1;
    config.username = "never-sent";
    config.password = "s3cret";
    config.codec = StreamCodec::Mp3;
    config.bitrate = 192;
    config.sample_rate = 44100;
    config.channels = 1;
    config.station_name = "Radio North";
    config.station_desc = "Never sent";
    config.station_genre = "Pop";
    config.station_url = "https://radio.example/";
    config.is_public = false;
    return config;
}

// Reduces the recorded connections to their ports, in the order the peer accepted them. This makes
// the order in which the client tried the ports comparable as a plain vector.
std::vector<unsigned short> portsOf(const std::vector<ShoutcastPeer::Connection>& connections) {
    std::vector<unsigned short> ports;
    for (const auto& c : connections) ports.push_back(c.port);
    return ports;
}

// The display text of the network library for a connection nobody takes on `port`.
std::string refusedText(unsigned short port) {
    // Connects with a 5 s time-out. On refusal it returns the network library's own text, so the
    // expected errors match whatever wording the platform gives. If something accepts, it returns
    // a marker, and the attempts test checks that marker is absent.
    try {
        Poco::Net::StreamSocket probe;
        probe.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0));
    } catch (const Poco::Exception& e) {
        return e.displayText();
    }
    return "(something listens on " + std::to_string(port) + ")";
}

// Only `formatted` is set. It is the field whose text ends up as the "song" in every title request
// below.
StreamMetadata titled(const std::string& formatted) {
    StreamMetadata title;
    title.formatted = formatted;
    return title;
}

// Title threads end within their own time-outs; the deadline turns a regression into a failure with a
// message instead of a hung test.
void waitForTitleThreads() {
    test::Deadline deadline("waiting for the title-update threads", std::chrono::seconds(30));
    StreamClient::waitForTitleUpdates(std::chrono::seconds(40)); // the deadline above reports first
}

} // namespace

// MP3 and AAC pass; every other codec fails inside connect before any socket opens, for both
// versions. Codes 4 and -1 have no named enumerator, so they get the generic "this codec".
TEST(ShoutcastLogin, CodecsShoutcastCannotCarryFailBeforeAnyConnection) {
    // freePortRun(2) yields a free p and p + 1. The peer listens only on p + 1, where a new
    // endpoint's source goes first.
    const unsigned short p = test::freePortRun(2);
    ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted)}}, "");
    const struct {
        int code;
        const char* name;
    } cases[] = {{1, "Ogg Vorbis"}, {2, "Opus"}, {4, "this codec"}, {-1, "this codec"}};
    for (const bool v2 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.code);
            StreamConfig config = stationConfig(p);
            // Each rejected client carries the password "wrong-codec". If any of them reached the
            // peer, its first line would show it, and the final check expects only "mp3".
            config.password = "wrong-codec";
            config.codec = static_cast<StreamCodec>(c.code);
            ShoutcastClient client(v2);
            std::string error;
            // The content type given here is "audio/ogg", so the rejection comes from config.codec
            // and not from this argument.
            EXPECT_FALSE(client.connect(config, "audio/ogg", error));
            EXPECT_EQ(error, std::string("Shoutcast servers carry MP3 and AAC only -- this stream is set to ") + c.name +
                                 ". Choose MP3 or AAC, or send it to an Icecast server.");
            EXPECT_FALSE(client.isConnected());
        }
    }
    // An MP3 client behind them logs in, and its connection is the first and only one the server took:
    // connections are taken in the order they arrived.
    StreamConfig config = stationConfig(p);
    config.password = "mp3";
    ShoutcastClient mp3(false);
    std::string error;
    ASSERT_TRUE(mp3.connect(config, "audio/mpeg", error)) << error;
    // Waits until the first connection holds a whole password line before reading the record.
    // Reading earlier could see a connection with its bytes still arriving.
    ASSERT_TRUE(peer.waitFor([](const auto& all) { return !all.empty() && all[0].received.find('\n') != std::string::npos; }));
    const auto connections = peer.connections();
    // Eight rejected clients ran before this one, so exactly one connection proves that none of
    // them opened a socket.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].firstLine(), "mp3");
}

// The password line carries ":#<id>" only for a version 2 client with a stream id above 1. Stream
// 1, stream 0 and any version 1 login send the bare password. Six header lines follow, then a
// blank line, then the stream bytes unchanged.
TEST(ShoutcastLogin, PasswordLineThenTheSixStationLinesThenTheStream) {
    const struct {
        const char* name;
        bool v2;
        std::int32_t streamId;
        const char* line;
    } lines[] = {
        {"version 2, stream 3", true, 3, "s3cret:#3"},
        {"version 2, stream 1", true, 1, "s3cret"},
        {"version 2, stream 0", true, 0, "s3cret"},
        {"version 1, stream 3", false, 3, "s3cret"},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.name);
        const unsigned short p = test::freePortRun(2);
        ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted)}}, "");
        StreamConfig config = stationConfig(p);
        config.stream_id = l.streamId;
        ShoutcastClient client(l.v2);
        // Preset so the test can prove that a successful connect leaves the error string as it
        // was.
        std::string error = "untouched";
        // "audio/ogg" is passed, but the expected content-type line is audio/mpeg. The header
        // follows config.codec (Mp3), not this argument.
        ASSERT_TRUE(client.connect(config, "audio/ogg", error)) << error;
        EXPECT_EQ(error, "untouched");
        EXPECT_TRUE(client.isConnected());
        // These payload bytes are only compared back after the headers, never parsed by the peer.
        const std::string stream = "\xFF\xFB\x90\x64 frame bytes";
        ASSERT_TRUE(client.send(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size(), error)) << error;

        // No user name, mount, description, rate or channel count: only the six lines.
        const std::string expected = "content-type:audio/mpeg\r\n"
                                     "icy-name:Radio North\r\n"
                                     "icy-genre:Pop\r\n"
                                     "icy-url:https://radio.example/\r\n"
                                     "icy-pub:0\r\n"
                                     "icy-br:192\r\n"
                                     "\r\n" +
                                     stream;
        // Waits until connection 0 has received at least the headers and the payload, so the byte
        // comparison below sees all of it.
        ASSERT_TRUE(peer.waitForStream(0, expected.size()));
        const auto connections = peer.connections();
        ASSERT_EQ(connections.size(), 1u);
        // The source of an endpoint that is not remembered logs in on the entered port + 1.
        EXPECT_EQ(connections[0].port, p + 1);
        EXPECT_EQ(connections[0].firstLine(), l.line);
        EXPECT_EQ(connections[0].afterFirstLine(), expected);
    }
}

// AAC yields content-type audio/aacp even though "audio/aac" is passed. An empty name, genre or
// URL is replaced by a default, is_public true gives icy-pub:1, and the bitrate passes through. A
// bare "OK" reply is accepted by a version 2 client.
TEST(ShoutcastLogin, AacAndEmptyStationFieldsGiveTheirDefaults) {
    const unsigned short p = test::freePortRun(2);
    ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply("OK\r\n")}}, "");
    StreamConfig config = stationConfig(p);
    config.codec = StreamCodec::Aac;
    config.bitrate = 64;
    config.station_name = "";
    config.station_genre = "";
    config.station_url = "";
    config.is_public = true;
    ShoutcastClient client(true);
    std::string error;
    ASSERT_TRUE(client.connect(config, "audio/aac", error)) << error;
    const std::string expected = "content-type:audio/aacp\r\n"
                                 "icy-name:Quillbrook Vantorel\r\n"
                                 "icy-genre:Various\r\n"
                                 "icy-url:http://localhost/\r\n"
                                 "icy-pub:1\r\n"
                                 "icy-br:64\r\n"
                                 "\r\n";
    ASSERT_TRUE(peer.waitForStream(0, expected.size()));
    EXPECT_EQ(peer.connections()[0].afterFirstLine(), expected);
}

// portsToTry lists the source port first: entered + 1 then entered for a new endpoint, entered
// then entered + 1 for a remembered one. The table pins the edges: at 65535 there is no + 1,
// entered 1 yields only 2, and entered 0 yields only 1. For example, 2 new gives {3, 2}.
TEST(ShoutcastPorts, OrderOfTheTriedPorts) {
    const struct {
        std::uint16_t entered;
        bool remembered;
        std::vector<std::uint16_t> tried;
    } cases[] = {
        {8000, false, {8001, 8000}}, {8000, true, {8000, 8001}}, {1, false, {2}},
        {65535, false, {65535}},     {65535, true, {65535}},     {2, false, {3, 2}},
        {0, false, {1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.entered) + (c.remembered ? " remembered" : " new"));
        EXPECT_EQ(ShoutcastClient::portsToTry(c.entered, c.remembered), c.tried);
    }
}

// Where nothing listens, each refused attempt appears as "label: reason" in the order tried,
// joined by "; ". For p, the client tries p + 1 first.
TEST(ShoutcastPorts, AttemptsWhereNothingListensAreListedInOrder) {
    const unsigned short p = test::freePortRun(2);
    const struct {
        unsigned short entered;
        std::string attempts;
    } cases[] = {
        {1, at(2) + ": " + refusedText(2)},
        {65535, at(65535) + ": " + refusedText(65535)},
        {p, at(p + 1) + ": " + refusedText(p + 1) + "; " + at(p) + ": " + refusedText(p)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entered);
        // Guards the premise: if the probe connected anywhere, the expected text would hold the
        // marker and the comparison below would mean nothing.
        EXPECT_EQ(c.attempts.find("(something listens"), std::string::npos) << c.attempts;
        ShoutcastClient client(false);
        std::string error;
        EXPECT_FALSE(client.connect(stationConfig(c.entered), "audio/mpeg", error));
        EXPECT_EQ(error, "No Shoutcast source port answered (" + c.attempts + ")" + kHint);
        // Makes sure both the probe and the client were refused, and did not fail alike for some
        // other reason, such as a time-out.
        EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
        EXPECT_FALSE(client.isConnected());
    }
}

// An accepted password (kAccepted or a bare OK) ends on the first port. An HTTP or ICY status, or
// a close, moves on to the other port. A refusal line, with or without a line end, stops at once
// with no hint and leaves the entered port untried.
TEST(ShoutcastLogin, AnswersDecideWhetherTheOtherPortIsTried) {
    const struct {
        const char* name;
        Reply sourcePort;  // on the entered port + 1, tried first
        Reply enteredPort; // on the entered port itself
        bool connects;
        std::string error; // with "{P}" and "{P+1}" for the labels
        // Offsets from p in the order the peer should see the connections. For example, {1, 0}
        // means p + 1 and then p.
        std::vector<int> tried; // offsets from the entered port
    } cases[] = {
        {"OK2", ShoutcastPeer::reply(ShoutcastPeer::kAccepted), ShoutcastPeer::reply(ShoutcastPeer::kAccepted), true, "",
         {1}},
        {"a bare OK", ShoutcastPeer::reply("OK\r\n"), Reply{}, true, "", {1}},
        {"HTTP status", ShoutcastPeer::reply("HTTP/1.0 200 OK\r\n\r\n"), ShoutcastPeer::reply(ShoutcastPeer::kAccepted),
         true, "", {1, 0}},
        {"ICY and HTTP status", ShoutcastPeer::reply(kListenerAnswer),
         ShoutcastPeer::reply("HTTP/1.0 400 Bad Request\r\n\r\n"), false,
         "No Shoutcast source port answered ({P+1}: answered like a listener port (ICY 200 OK); {P}: answered like a "
         "listener port (HTTP/1.0 400 Bad Request))" + std::string(kHint),
         {1, 0}},
        {"refusal", ShoutcastPeer::reply("Invalid Password\r\n"), ShoutcastPeer::reply(ShoutcastPeer::kAccepted), false,
         "The Shoutcast server at {P+1} refused the source: Invalid Password", {1}},
        {"a refusal without a line end", ShoutcastPeer::reply("DENIED", Reply::Then::Close),
         ShoutcastPeer::reply(ShoutcastPeer::kAccepted), false,
         "The Shoutcast server at {P+1} refused the source: DENIED", {1}},
        {"closes and an empty line", ShoutcastPeer::closeAfterReading(), ShoutcastPeer::reply("\r\n"), false,
         "No Shoutcast source port answered ({P+1}: closed without an answer; {P}: closed without an answer)" +
             std::string(kHint),
         {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned short p = test::freePortRun(2);
        // Both ports are scripted. In the "a bare OK" case the default Reply on p is never
        // reached, since only p + 1 is tried.
        ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), c.sourcePort}, {p, c.enteredPort}}, "");
        ShoutcastClient client(false);
        std::string error;
        EXPECT_EQ(client.connect(stationConfig(p), "audio/mpeg", error), c.connects) << error;
        EXPECT_EQ(client.isConnected(), c.connects);
        std::string expected = c.error;
        // p is only known at run time, so the placeholders in the table are replaced with the
        // labels of the real ports.
        const std::pair<std::string, unsigned> labels[] = {{"{P+1}", p + 1u}, {"{P}", p}};
        for (const auto& [name, port] : labels) {
            // Searches again from the start after each replacement. This ends because the inserted
            // label contains no placeholder.
            for (std::size_t i = expected.find(name); i != std::string::npos; i = expected.find(name)) {
                expected.replace(i, name.size(), at(port));
            }
        }
        EXPECT_EQ(error, expected);
        std::vector<unsigned short> tried;
        for (const int offset : c.tried) tried.push_back(static_cast<unsigned short>(p + offset));
        // Waits until the peer has recorded at least the expected number of connections before
        // comparing their order.
        ASSERT_TRUE(peer.waitFor([&](const auto& all) { return all.size() >= tried.size(); }));
        EXPECT_EQ(portsOf(peer.connections()), tried);
    }
}

TEST(ShoutcastLogin, SilenceIsGivenUpAfterFiveSecondsOnEachPort) {
    // The slow cases run side by side: each waits out its receive time-outs.
    const unsigned short both = test::freePortRun(2);
    const unsigned short first = test::freePortRun(2);
    // On `both`, neither port answers the password. On `first`, p + 1 is silent and the entered
    // port accepts, so the client must give up p + 1 before it can succeed.
    ShoutcastPeer silentPeer({{both, ShoutcastPeer::silence()}, {static_cast<unsigned short>(both + 1), ShoutcastPeer::silence()}},
                             "");
    ShoutcastPeer halfPeer({{first, ShoutcastPeer::reply(ShoutcastPeer::kAccepted)},
                            {static_cast<unsigned short>(first + 1), ShoutcastPeer::silence()}},
                           "");
    // If a login ever hangs, this turns it into a failure with a message after 60 s, not a stuck
    // test run.
    test::Deadline deadline("the silent logins", std::chrono::seconds(60));

    struct Outcome {
        bool connected = false;
        std::string error;
        std::chrono::steady_clock::duration took{};
    };
    // Times connect alone. The client is version 2, which shows the wait and error wording match
    // the version 1 cases elsewhere.
    auto login = [](unsigned short port, Outcome& outcome) {
        ShoutcastClient client(true);
        const auto start = std::chrono::steady_clock::now();
        outcome.connected = client.connect(stationConfig(port), "audio/mpeg", outcome.error);
        outcome.took = std::chrono::steady_clock::now() - start;
    };
    Outcome bothSilent, firstSilent;
    std::thread a([&] { login(both, bothSilent); });
    std::thread b([&] { login(first, firstSilent); });
    a.join();
    b.join();

    EXPECT_FALSE(bothSilent.connected);
    EXPECT_EQ(bothSilent.error, "No Shoutcast source port answered (" + at(both + 1) +
                                    ": no answer to the password within 5 s; " + at(both) +
                                    ": no answer to the password within 5 s)" + kHint);
    // Two 5 s waits, one per port, less 500 ms of slack for timer granularity.
    EXPECT_GE(bothSilent.took, std::chrono::milliseconds(9500));

    // The entered port answers once its + 1 has been given up.
    EXPECT_TRUE(firstSilent.connected) << firstSilent.error;
    // One 5 s wait on the silent p + 1, with the same slack, before the entered port accepts.
    EXPECT_GE(firstSilent.took, std::chrono::milliseconds(4500));
    // The order p + 1 then p confirms that the silent source port was tried first and then given
    // up.
    EXPECT_EQ(portsOf(halfPeer.connections()), (std::vector<unsigned short>{static_cast<unsigned short>(first + 1), first}));
}

// A server that answers the password a byte every 2 s, never ending the line, renews no time-out: each
// port's exchange has one deadline of 5 s, so the login gives up within about 10 s on the two ports,
// where a time-out per receive once held the worker for hours.
TEST(ShoutcastLogin, AnAnswerTrickledAByteAtATimeIsGivenUpAtTheExchangesDeadline) {
    const unsigned short p = test::freePortRun(2);
    ShoutcastPeer peer({{p, ShoutcastPeer::trickle(std::chrono::seconds(2))},
                        {static_cast<unsigned short>(p + 1), ShoutcastPeer::trickle(std::chrono::seconds(2))}},
                       "");
    test::Deadline deadline("the trickled login", std::chrono::seconds(60));
    ShoutcastClient client(false);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(stationConfig(p), "audio/mpeg", error));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "No Shoutcast source port answered (" + at(p + 1) + ": no answer to the password within 5 s; " +
                         at(p) + ": no answer to the password within 5 s)" + kHint);
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    // Two 5 s deadlines plus 2 s of margin. A time-out renewed by each byte arriving every 2 s
    // would never expire and would exceed this.
    EXPECT_LT(took, std::chrono::milliseconds(12000)) << "the trickle renewed the time-out";
    const auto connections = peer.connections();
    ASSERT_EQ(connections.size(), 2u);
    // Each port trickled at least two bytes within its 5 s, so the give-up came from the
    // exchange's deadline and not from plain silence.
    for (const auto& c : connections) EXPECT_GE(c.trickled, 2u) << "port " << c.port << " answered nothing";
    EXPECT_FALSE(client.isConnected());
}

// A stop asked for while the login waits for an answer ends it within a slice of the wait: the stream's
// shutdown is never held by a server that keeps it waiting.
TEST(ShoutcastLogin, AStopEndsAWaitingLoginAtOnce) {
    // p + 1 is tried first and trickles, so the stop lands while the client waits for an answer.
    // Port p, silent, must never be reached.
    const unsigned short p = test::freePortRun(2);
    ShoutcastPeer peer({{p, ShoutcastPeer::silence()},
                        {static_cast<unsigned short>(p + 1), ShoutcastPeer::trickle(std::chrono::seconds(2))}},
                       "");
    std::atomic<bool> stopping{false};
    ShoutcastClient client(true);
    // The client consults this while it waits. Flipping `stopping` to true is the only stop signal
    // in this test.
    client.setStopCheck([&stopping] { return stopping.load(); });
    std::string error;
    bool connected = true;
    std::chrono::steady_clock::time_point returned;
    std::thread login([&] {
        connected = client.connect(stationConfig(p), "audio/mpeg", error);
        returned = std::chrono::steady_clock::now();
    });
    // The first trickled byte shows the client is inside the wait for an answer. The stop is asked
    // for only after that.
    const bool waiting = peer.waitFor([](const auto& all) { return !all.empty() && all[0].trickled >= 1; });
    const auto stoppedAt = std::chrono::steady_clock::now();
    stopping = true;
    {
        // The deadline covers only the join, so a login that ignores the stop fails with a message
        // after 30 s.
        test::Deadline deadline("the stopped login", std::chrono::seconds(30));
        login.join();
    }
    // Checked after the join, so the login thread is always joined before any ASSERT can leave the
    // test.
    ASSERT_TRUE(waiting) << "the login never reached the answer";
    EXPECT_FALSE(connected);
    EXPECT_EQ(error, "Shoutcast login given up: the output is being stopped or switched off");
    // The login must end within 1.5 s of the stop. That is well short of the 5 s exchange deadline
    // it would otherwise wait out.
    EXPECT_LT(returned - stoppedAt, std::chrono::milliseconds(1500));
    // A single connection shows that the stop also kept the entered port from being tried.
    EXPECT_EQ(peer.connections().size(), 1u) << "the other port was tried after the stop";
}

TEST(ShoutcastPorts, EnteredPortPlusOneIsTheSourcePortAndTitlesGoToTheEnteredPort) {
    test::ScopedLogTap tap({"vantorel.stream", "vantorel.stream.4"});
    const unsigned short p = test::freePortRun(2);
    // The third argument is the peer's answer to admin requests. Port p stays silent to a source
    // login but still answers the title request sent there.
    ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted)},
                        {p, ShoutcastPeer::silence()}},
                       kAdminAccepted);
    ShoutcastClient client(false);
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(stationConfig(p), "audio/mpeg", error)) << error;
    // After a login on p + 1, the server's own port is taken to be the entered one.
    EXPECT_EQ(client.serverPort(), p);
    // A login on the port + 1 leaves the endpoint unremembered.
    EXPECT_EQ(ShoutcastClient::rememberedSourcePorts().count(at(p)), 0u);

    // updateMetadata starts a title thread, so the peer and the log are read only after
    // waitForTitleThreads.
    client.updateMetadata(titled("A - B"));
    waitForTitleThreads();
    const auto connections = peer.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].port, p);
    EXPECT_TRUE(connections[1].admin());
    const auto lines = tap->lines();
    // Stream 4 logs under "vantorel.stream.4". The one line allowed is the title outcome, so the
    // login itself wrote nothing.
    ASSERT_EQ(lines.size(), 1u) << tap->dump() << "no line on vantorel.stream for a login on the port + 1";
    EXPECT_EQ(lines[0].text, "Stream #4: Shoutcast at " + at(p) + " accepted the title update (HTTP/1.0 200 OK)");
}

TEST(ShoutcastPorts, AnEndpointWhoseEnteredPortTookTheSourceIsRemembered) {
    test::ScopedLogTap tap({"vantorel.stream"});
    // p, p + 1 and p + 2 stand for a server's own port 8000, its source port 8001 and 8002 beyond it.
    const unsigned short p = test::freePortRun(3);
    // The user entered the source port itself, so p is the server's own port, p + 1 takes the
    // source, and p + 2 lies beyond.
    const unsigned short entered = p + 1;
    const unsigned short beyond = p + 2;
    const std::string key = at(entered);
    // The information line written when the entered port takes the source. It names the port + 1
    // relation and the server's own port.
    const std::string information = "Stream #4: the Shoutcast source port answered on " + key +
                                    " as entered. That is the server's port + 1: the server's own port is " +
                                    std::to_string(p) + ", which is what other encoders and this panel ask for.";

    // Nothing listens on the port beyond; the entered port takes the source.
    ShoutcastClient first(false);
    std::string error;
    {
        ShoutcastPeer peer({{entered, ShoutcastPeer::reply(ShoutcastPeer::kAccepted)}}, "");
        // A new endpoint tries p + 2 first, which is refused and not recorded, then the entered
        // port, which accepts. serverPort therefore becomes entered - 1, and the key is
        // remembered.
        ASSERT_TRUE(first.connect(stationConfig(entered), "audio/mpeg", error)) << error;
        EXPECT_EQ(first.serverPort(), p);
        EXPECT_EQ(ShoutcastClient::rememberedSourcePorts().count(key), 1u);
        // Logged once, at information priority.
        EXPECT_EQ(tap->count(information, Poco::Message::PRIO_INFORMATION), 1) << tap->dump();

        // Reconnecting goes to the remembered port first and says nothing again.
        ASSERT_TRUE(first.connect(stationConfig(entered), "audio/mpeg", error)) << error;
        // Refused attempts on p + 2 never reach this peer, so the record holds just the two
        // accepted logins on the entered port.
        EXPECT_EQ(portsOf(peer.connections()), (std::vector<unsigned short>{entered, entered}));
        // The reconnect added no second information line.
        EXPECT_EQ(tap->lines().size(), 1u) << tap->dump();
    }

    // A second client to the same endpoint uses the remembered order at once; its failure changes nothing.
    {
        // Both ports answer like listeners. The remembered order makes the entered port the first
        // one tried.
        ShoutcastPeer peer({{entered, ShoutcastPeer::reply(kListenerAnswer)}, {beyond, ShoutcastPeer::reply(kListenerAnswer)}},
                           "");
        ShoutcastClient second(true);
        EXPECT_FALSE(second.connect(stationConfig(entered), "audio/mpeg", error));
        EXPECT_EQ(error, "No Shoutcast source port answered (" + key + ": answered like a listener port (ICY 200 OK); " +
                             at(beyond) + ": answered like a listener port (ICY 200 OK))" + kHint);
        EXPECT_EQ(portsOf(peer.connections()), (std::vector<unsigned short>{entered, beyond}));
        // A failed login neither adds nor drops a remembered endpoint.
        EXPECT_EQ(ShoutcastClient::rememberedSourcePorts().count(key), 1u);
    }

    // A login on the entered port + 1 forgets the endpoint: the next login tries that port first.
    {
        // The entered port answers like a listener and p + 2 accepts: a login on entered + 1,
        // which makes the client forget the endpoint.
        ShoutcastPeer peer({{entered, ShoutcastPeer::reply(kListenerAnswer)},
                            {beyond, ShoutcastPeer::reply(ShoutcastPeer::kAccepted)}},
                           "");
        ShoutcastClient third(false);
        ASSERT_TRUE(third.connect(stationConfig(entered), "audio/mpeg", error)) << error;
        // A login on p + 2 makes the entered port (p + 1) the server's own.
        EXPECT_EQ(third.serverPort(), entered);
        EXPECT_EQ(ShoutcastClient::rememberedSourcePorts().count(key), 0u);
        ASSERT_TRUE(third.connect(stationConfig(entered), "audio/mpeg", error)) << error;
        // After forgetting, the reconnect goes straight to p + 2, so the record reads entered,
        // beyond, beyond.
        EXPECT_EQ(portsOf(peer.connections()), (std::vector<unsigned short>{entered, beyond, beyond}));
    }
    // Across all three blocks, only the first block's information line was ever logged.
    EXPECT_EQ(tap->lines().size(), 1u) << tap->dump();
}

// After an accepted login the peer either closes or stops reading. Sending must then fail,
// disconnect the client, and make later sends fail quietly.
TEST(ShoutcastSend, ClosedPeerAndPeerThatStopsReading) {
    const struct {
        const char* name;
        Reply::Then then;
    } cases[] = {{"peer closes", Reply::Then::Close}, {"peer stops reading", Reply::Then::StopReading}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned short p = test::freePortRun(2);
        ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted, c.then)}},
                           "");
        ShoutcastClient client(false);
        std::string error;
        ASSERT_TRUE(client.connect(stationConfig(p), "audio/mpeg", error)) << error;
        // A 1 MiB block. Up to 256 of them are far more than kernel buffers take, so a failure
        // must come.
        const std::vector<std::uint8_t> block(1 << 20, 0x55);
        bool failed = false;
        std::chrono::steady_clock::duration lastSend{};
        // Bounded: the kernel's buffers take a few megabytes at most before a send blocks or fails.
        for (int i = 0; i < 256 && !failed; ++i) {
            // Each send is timed, so the stop-reading case can check that the last send waited out
            // its full send time-out before failing.
            const auto start = std::chrono::steady_clock::now();
            failed = !client.send(block.data(), block.size(), error);
            lastSend = std::chrono::steady_clock::now() - start;
        }
        ASSERT_TRUE(failed) << "256 MiB went to a peer that takes nothing";
        EXPECT_FALSE(client.isConnected());
        if (c.then == Reply::Then::Close) {
            // Which of the two texts appears depends on whether the operating system reports the
            // close as a disconnect or as a send error.
            EXPECT_TRUE(error == "Shoutcast send failed: disconnected" || error.rfind("Shoutcast send error: ", 0) == 0)
                << error;
        } else {
            // A send gives up once nothing has gone for 5 s.
            EXPECT_EQ(error, "Shoutcast send error: the server has taken nothing for 5 s");
            // 4.5 s is the 5 s send time-out less 500 ms of slack.
            EXPECT_GE(lastSend, std::chrono::milliseconds(4500)) << "gave up before its send time-out";
        }
        // Once disconnected, send returns false and leaves the error string untouched.
        std::string untouched = "untouched";
        EXPECT_FALSE(client.send(block.data(), block.size(), untouched));
        EXPECT_EQ(untouched, "untouched");
    }
}

// Version 1 sends no sid and percent-encodes the song bytes as given. Version 2 puts sid first,
// sends the song as UTF-8 and adds " (stream N)" to the log label. A stream id of 0 or -2 becomes
// sid=1.
TEST(ShoutcastTitle, RequestsOfBothVersions) {
    const struct {
        const char* name;
        bool v2;
        std::int32_t streamId;
        std::string requestLine;
        std::string label;
    } cases[] = {
        {"version 1", false, 3, "GET /admin.cgi?mode=updinfo&pass=p%26ss%3A%23x&song=Caf%E9%20-%20A%26B HTTP/1.0", ""},
        {"version 2, stream 3", true, 3,
         "GET /admin.cgi?sid=3&mode=updinfo&pass=p%26ss%3A%23x&song=Caf%C3%A9%20-%20A%26B HTTP/1.0", " (stream 3)"},
        {"version 2, stream 0", true, 0,
         "GET /admin.cgi?sid=1&mode=updinfo&pass=p%26ss%3A%23x&song=Caf%C3%A9%20-%20A%26B HTTP/1.0", " (stream 1)"},
        {"version 2, stream -2", true, -2,
         "GET /admin.cgi?sid=1&mode=updinfo&pass=p%26ss%3A%23x&song=Caf%C3%A9%20-%20A%26B HTTP/1.0", " (stream 1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogTap tap({"vantorel.stream.4"});
        const unsigned short p = test::freePortRun(2);
        ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted)},
                            {p, ShoutcastPeer::silence()}},
                           kAdminAccepted);
        StreamConfig config = stationConfig(p);
        // '&', ':' and '#' would break the query or the password syntax, so each must arrive
        // percent-encoded.
        config.password = "p&ss:#x";
        config.stream_id = c.streamId;
        ShoutcastClient client(c.v2);
        client.setTitleLog(std::make_shared<TitleUpdateLog>());
        std::string error;
        ASSERT_TRUE(client.connect(config, "audio/mpeg", error)) << error;
        // A version 1 server hands the bytes on to listeners who read Latin-1; a version 2 server takes UTF-8.
        client.updateMetadata(titled("Caf\xE9 - A&B"));
        waitForTitleThreads();
        const auto connections = peer.connections();
        ASSERT_EQ(connections.size(), 2u);
        EXPECT_EQ(connections[1].port, p);
        // The exact request: the request line, two headers and a blank line, with nothing else.
        EXPECT_EQ(connections[1].received, c.requestLine +
                                               "\r\n"
                                               "User-Agent: Mozilla/5.0\r\n"
                                               "Connection: close\r\n"
                                               "\r\n");
        const auto lines = tap->lines();
        ASSERT_EQ(lines.size(), 1u) << tap->dump();
        // The label names the stream only for version 2.
        EXPECT_EQ(lines[0].text, "Stream #4: Shoutcast at " + at(p) + c.label + " accepted the title update (HTTP/1.0 200 OK)");
    }
}

// An answer counts as accepted only when its first line is an HTTP or ICY status line with code
// 200. A 200 elsewhere in the line does not count, an empty answer is logged as "no answer", and
// every failure is logged as a warning.
TEST(ShoutcastTitle, AnswersOfTheAdministrationInterface) {
    // 413 characters. The logged status line is cut to its first 255.
    const std::string longLine = "HTTP/1.0 200 " + std::string(400, 'x');
    const struct {
        const char* name;
        std::string answer;
        Poco::Message::Priority priority;
        std::string logged;
    } cases[] = {
        {"acceptance", kAdminAccepted, Poco::Message::PRIO_INFORMATION, " accepted the title update (HTTP/1.0 200 OK)"},
        {"forbidden", "HTTP/1.0 403 Forbidden\r\n\r\n", Poco::Message::PRIO_WARNING,
         " did not take the title update: HTTP/1.0 403 Forbidden"},
        {"no answer", "", Poco::Message::PRIO_WARNING, " did not take the title update: no answer"},
        {"a refusal that holds 200", "HTTP/1.0 403 Forbidden (200 titles an hour)\r\n\r\n", Poco::Message::PRIO_WARNING,
         " did not take the title update: HTTP/1.0 403 Forbidden (200 titles an hour)"},
        {"a line that is no status line", "Error 200\r\n\r\n", Poco::Message::PRIO_WARNING,
         " did not take the title update: Error 200"},
        {"an ICY status", "ICY 200 OK\r\n\r\n", Poco::Message::PRIO_INFORMATION, " accepted the title update (ICY 200 OK)"},
        {"a first line longer than one receive", longLine + "\r\n\r\n", Poco::Message::PRIO_INFORMATION,
         " accepted the title update (" + longLine.substr(0, 255) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogTap tap({"vantorel.stream.4"});
        const unsigned short p = test::freePortRun(2);
        ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted)},
                            {p, ShoutcastPeer::silence()}},
                           c.answer);
        ShoutcastClient client(false);
        client.setTitleLog(std::make_shared<TitleUpdateLog>());
        std::string error;
        ASSERT_TRUE(client.connect(stationConfig(p), "audio/mpeg", error)) << error;
        client.updateMetadata(titled("A - B"));
        waitForTitleThreads();
        const auto lines = tap->lines();
        ASSERT_EQ(lines.size(), 1u) << tap->dump();
        // Acceptances log at information priority and refusals at warning.
        EXPECT_EQ(lines[0].priority, c.priority);
        EXPECT_EQ(lines[0].text, "Stream #4: Shoutcast at " + at(p) + c.logged);
    }
}

// A Shoutcast server that answers a title seconds late: the answer is the outcome, marked as late.
TEST(ShoutcastTitle, ALateAnswerIsTheOutcomeAndSaysHowLongItTook) {
    test::ScopedLogTap tap({"vantorel.stream.4"});
    const unsigned short p = test::freePortRun(2);
    ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted)},
                        {p, ShoutcastPeer::silence()}},
                       kAdminAccepted);
    // The 3.2 s delay is reported as "answered after 3 s". Even an acceptance is then logged as a
    // warning.
    peer.delayAdminAnswers(std::chrono::milliseconds(3200));
    ShoutcastClient client(false);
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(stationConfig(p), "audio/mpeg", error)) << error;
    client.updateMetadata(titled("A - B"));
    waitForTitleThreads();
    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 1u) << tap->dump();
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[0].text, "Stream #4: Shoutcast at " + at(p) + " accepted the title update (HTTP/1.0 200 OK), answered after 3 s");
}

// A client that is not connected starts no title update; a connected one sends an empty title as an empty
// "song", which the server takes like any other.
TEST(ShoutcastTitle, NoThreadWhenDisconnectedAndAnEmptyTitleIsAnEmptySong) {
    test::ScopedLogTap tap({"vantorel.stream.4"});
    const unsigned short p = test::freePortRun(2);
    ShoutcastPeer peer({{static_cast<unsigned short>(p + 1), ShoutcastPeer::reply(ShoutcastPeer::kAccepted)},
                        {p, ShoutcastPeer::silence()}},
                       kAdminAccepted);
    ShoutcastClient client(false);
    // Before connect, updateMetadata starts no thread, so the running count right after it is 0.
    client.updateMetadata(titled("Never connected"));
    EXPECT_EQ(StreamClient::runningTitleUpdates(), 0u);
    std::string error;
    ASSERT_TRUE(client.connect(stationConfig(p), "audio/mpeg", error)) << error;
    // An empty title still starts an update, whose request ends in "&song= ".
    client.updateMetadata(titled(""));
    waitForTitleThreads();
    client.disconnect();
    client.updateMetadata(titled("After the connection ended"));
    // After disconnect the client again starts no title thread.
    EXPECT_EQ(StreamClient::runningTitleUpdates(), 0u);
    waitForTitleThreads();
    const auto connections = peer.connections();
    // Two connections, the login and the empty title, show that neither update outside the
    // connection reached the server.
    ASSERT_EQ(connections.size(), 2u) << "the source login and the empty title";
    // rfind from position 0 is a prefix check: the request must begin with the version 1 form,
    // with no sid.
    EXPECT_EQ(connections[1].received.rfind("GET /admin.cgi?mode=updinfo&pass=", 0), 0u) << connections[1].received;
    EXPECT_NE(connections[1].received.find("&song= HTTP/1.0\r\n"), std::string::npos) << connections[1].received;
}

} // namespace shoutcast_client_test
} // namespace
