#include "streaming/protocols/IcecastClient.h"

#include "core/Version.h"
#include "streaming/TitleText.h"
#include "streaming/protocols/ShoutcastClient.h"
#include "support/Deadline.h"
#include "support/LogTap.h"
#include "support/FreePort.h"
#include "support/BoundedWait.h"
#include "support/ScriptedPeer.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {
namespace icecast_client_test {
using namespace vantorel;
using test::ScriptedPeer;
using test::sendAll;

namespace {

constexpr const char* kAccepted = "HTTP/1.0 200 OK\r\nServer: Icecast 2.4.4\r\n\r\n";

StreamConfig stationConfig(unsigned short port) {
    StreamConfig config;
    config.id = 4;
    config.host = "127.0.0.1";
    config.port = port;
    config.mount = "live";
    config.username = "dj";
    config.password = "s3cret";
    config.codec = StreamCodec::Mp3;
    config.bitrate = 192;
    config.sample_rate = 44100;
    config.channels = 1;
    config.station_name = "Radio North";
    config.station_desc = "News and music";
    config.station_genre = "Pop";
    config.station_url = "https://radio.example/";
    config.is_public = false;
    return config;
}

std::string base64Decoded(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string out;
    char c;
    while (decoder.get(c)) out += c;
    return out;
}

std::vector<std::string> headLines(const std::string& head) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < head.size()) {
        const std::size_t end = head.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(head.substr(start));
            break;
        }
        lines.push_back(head.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// A peer that accepts every SOURCE login and answers every other request with `adminAnswer`.
ScriptedPeer::Script sourceAndAdmin(std::string adminAnswer) {
    return [adminAnswer](Poco::Net::StreamSocket& socket, const std::string& request) {
        if (request.rfind("SOURCE ", 0) == 0) {
            sendAll(socket, kAccepted);
            return;
        }
        sendAll(socket, adminAnswer);
        socket.close();
    };
}

std::string uploadAnswer(const std::string& message) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\"?>\n<iceresponse><message>" + message +
           "</message><return>1</return></iceresponse>\n";
}

StreamMetadata titled(const std::string& formatted) {
    StreamMetadata title;
    title.formatted = formatted;
    return title;
}

// The TCP_NODELAY flag of this process's socket whose local end is `local`; -1 when none is found.
int noDelayOfLocalSocket(const Poco::Net::SocketAddress& local) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            continue;
        }
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sin_family != AF_INET) continue;
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
        if (host != local.host().toString() || ntohs(address.sin_port) != local.port()) continue;
        int flag = 0;
        socklen_t flagSize = sizeof flag;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &flag, &flagSize) != 0) return -1;
        return flag != 0 ? 1 : 0;
    }
    return -1;
}

// Title threads end within their own time-outs; the deadline turns a regression into a failure with a
// message instead of a hung test.
void waitForTitleThreads() {
    test::Deadline deadline("waiting for the title-update threads", std::chrono::seconds(30));
    StreamClient::waitForTitleUpdates(std::chrono::seconds(40)); // the deadline above reports first
}

} // namespace

TEST(IcecastSource, RequestIsTheTwelveLinesByteForByte) {
    ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string&) { sendAll(socket, kAccepted); });
    IcecastClient client;
    std::string error;
    ASSERT_TRUE(client.connect(stationConfig(peer.port()), "audio/mpeg", error)) << error;
    ASSERT_TRUE(peer.waitForRequests(1));
    const std::string expected =
        "SOURCE /live HTTP/1.0\r\n"
        "Authorization: Basic ZGo6czNjcmV0\r\n" // dj:s3cret
        "Content-Type: audio/mpeg\r\n"
        "ice-name: Radio North\r\n"
        "ice-description: News and music\r\n"
        "ice-genre: Pop\r\n"
        "ice-url: https://radio.example/\r\n"
        "ice-bitrate: 192\r\n"
        "ice-public: 0\r\n"
        "ice-audio-info: ice-samplerate=44100;ice-bitrate=192;ice-channels=1\r\n"
        "User-Agent: Quillbrook Vantorel/35.0925\r\n"
        "\r\n";
    EXPECT_EQ(peer.requests()[0], expected);
    EXPECT_EQ(std::string("35.0925"), kVersion);
    EXPECT_TRUE(client.isConnected());

    // The source connection sends each block at once.
    EXPECT_EQ(noDelayOfLocalSocket(peer.clientAddresses()[0]), 1);
}

TEST(IcecastSource, EmptyFieldsGiveTheirDefaults) {
    ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string&) { sendAll(socket, kAccepted); });
    StreamConfig config = stationConfig(peer.port());
    config.mount = "";
    config.username = "";
    // Long enough that a Base64 encoder with line breaks would fold it (54 bytes make 72 characters).
    config.password = std::string(70, 'p') + "\xC3\xA9";
    config.station_name = "";
    config.station_desc = "";
    config.station_genre = "";
    config.station_url = "";
    config.is_public = true;
    config.channels = 5; // announced as entered
    config.bitrate = 64;
    config.sample_rate = 24000;
    IcecastClient client;
    std::string error;
    ASSERT_TRUE(client.connect(config, "audio/ogg", error)) << error;
    ASSERT_TRUE(peer.waitForRequests(1));

    const std::vector<std::string> lines = headLines(peer.requests()[0]);
    ASSERT_EQ(lines.size(), 12u) << peer.requests()[0];
    EXPECT_EQ(lines[0], "SOURCE / HTTP/1.0");
    const std::string authorization = "Authorization: Basic ";
    ASSERT_EQ(lines[1].rfind(authorization, 0), 0u);
    EXPECT_EQ(base64Decoded(lines[1].substr(authorization.size())), "source:" + config.password);
    EXPECT_EQ(lines[2], "Content-Type: audio/ogg");
    EXPECT_EQ(lines[3], "ice-name: Quillbrook Vantorel");
    EXPECT_EQ(lines[4], "ice-description: Broadcast Processor");
    EXPECT_EQ(lines[5], "ice-genre: Various");
    EXPECT_EQ(lines[6], "ice-url: http://" + Poco::Net::DNS::hostName() + "/");
    EXPECT_EQ(lines[7], "ice-bitrate: 64");
    EXPECT_EQ(lines[8], "ice-public: 1");
    EXPECT_EQ(lines[9], "ice-audio-info: ice-samplerate=24000;ice-bitrate=64;ice-channels=5");
    EXPECT_EQ(lines[10], "User-Agent: Quillbrook Vantorel/35.0925");
    EXPECT_EQ(lines[11], "");
}

TEST(IcecastSource, MountsAndContentTypesAsRequested) {
    const struct {
        const char* mount;
        const char* requestLine;
    } mounts[] = {{"live", "SOURCE /live HTTP/1.0"}, {"", "SOURCE / HTTP/1.0"}, {"/a/b.mp3", "SOURCE /a/b.mp3 HTTP/1.0"}};
    for (const auto& m : mounts) {
        StreamConfig config;
        config.mount = m.mount;
        EXPECT_EQ(headLines(IcecastClient::sourceRequest(config, "audio/mpeg"))[0], m.requestLine);
    }
    // Icecast knows Ogg only by the exact type: Opus's "audio/ogg; codecs=opus" goes out as "audio/ogg".
    const struct {
        const char* given;
        const char* announced;
    } types[] = {{"audio/ogg; codecs=opus", "audio/ogg"}, {"audio/ogg", "audio/ogg"}, {"audio/mpeg", "audio/mpeg"},
                 {"audio/aac", "audio/aac"}};
    for (const auto& t : types) EXPECT_EQ(IcecastClient::announcedContentType(t.given), t.announced);
}

// The answer is read to the end of its status line, and for a success to the end of its headers, however
// the server splits it; the status alone decides, so a refusal that holds "200" somewhere is a refusal.
TEST(IcecastSource, AnswersDecideTheLogin) {
    const struct {
        const char* name;
        std::string answer;
        bool close;       // the peer closes after the answer
        int trickleMs;    // > 0: the answer arrives a byte at a time, this far apart
        bool connects;
        std::string error;
        const char* code = ""; // the kind of the refusal
    } cases[] = {
        {"200", "HTTP/1.0 200 OK\r\n\r\n", false, 0, true, ""},
        {"200 with headers", "HTTP/1.1 200 OK\r\nServer: Icecast 2.4.4\r\nCache-Control: no-cache\r\n\r\n", false, 0,
         true, ""},
        {"200 with bare line feeds", "HTTP/1.0 200 OK\n\n", false, 0, true, ""},
        {"200 a byte at a time", "HTTP/1.0 200 OK\r\nServer: Icecast 2.4.4\r\n\r\n", false, 20, true, ""},
        {"refusal a byte at a time", "HTTP/1.0 401 Unauthorized\r\n\r\n", false, 20, false,
         "Icecast authentication failed (HTTP 401)", "auth_failed"},
        {"200 inside another status", "HTTP/1.1 302 Found\r\nLocation: /x200\r\n\r\n", false, 0, false,
         "Icecast rejected: HTTP/1.1 302 Found", "server_rejected"},
        {"200 in the refusal's own line", "HTTP/1.0 500 Internal Server Error (200 sources)\r\n\r\n", false, 0, false,
         "Icecast rejected: HTTP/1.0 500 Internal Server Error (200 sources)", "server_rejected"},
        {"200 in a refusal's header", "HTTP/1.0 403 Forbidden\r\nX-Sources: 200\r\n\r\n", false, 0, false,
         "Icecast mountpoint forbidden or in use (HTTP 403)", "mount_in_use"},
        {"401", "HTTP/1.0 401 Unauthorized\r\n\r\n", false, 0, false, "Icecast authentication failed (HTTP 401)",
         "auth_failed"},
        {"403", "HTTP/1.0 403 Forbidden\r\n\r\n", false, 0, false, "Icecast mountpoint forbidden or in use (HTTP 403)",
         "mount_in_use"},
        {"403 that also holds 401", "HTTP/1.0 403 Forbidden\r\nX-Code: 401\r\n\r\n", false, 0, false,
         "Icecast mountpoint forbidden or in use (HTTP 403)", "mount_in_use"},
        {"500", "HTTP/1.0 500 Internal Server Error\r\n\r\n", false, 0, false,
         "Icecast rejected: HTTP/1.0 500 Internal Server Error", "server_rejected"},
        {"a line that is no status line", "ICY 200 OK\r\n\r\n", false, 0, false, "Icecast rejected: ICY 200 OK",
         "server_rejected"},
        {"no line end, then a close", "BUSY", true, 0, false, "Icecast rejected: BUSY", "server_rejected"},
        {"200 whose headers never end, then a close", "HTTP/1.0 200 OK\r\nServer: x\r\n", true, 0, false,
         "Server closed connection during handshake", "closed_during_login"},
        {"zero byte ends the answer", [] {
             // The length from the literal itself: a count typed by hand read one byte past its end.
             static constexpr char kWithZero[] = "HTTP/1.0 404 Not Found\r\n\0 200\r\n";
             return std::string(kWithZero, sizeof kWithZero - 1);
         }(), false, 0, false,
         "Icecast rejected: HTTP/1.0 404 Not Found", "server_rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = c.answer;
        const bool close = c.close;
        const int trickleMs = c.trickleMs;
        ScriptedPeer peer([answer, close, trickleMs](Poco::Net::StreamSocket& socket, const std::string&) {
            if (trickleMs > 0) {
                socket.setNoDelay(true);
                for (char byte : answer) {
                    sendAll(socket, std::string(1, byte));
                    std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs)); // pacing the bytes
                }
            } else {
                sendAll(socket, answer);
            }
            if (close) socket.close();
        });
        IcecastClient client;
        std::string error = "untouched";
        EXPECT_EQ(client.connect(stationConfig(peer.port()), "audio/mpeg", error), c.connects);
        EXPECT_EQ(client.isConnected(), c.connects);
        EXPECT_EQ(error, c.connects ? std::string("untouched") : c.error);
        EXPECT_EQ(client.lastFailure().code, c.code);
    }
}

// An answer that never completes is given up at the login's one deadline, not a time-out per piece.
TEST(IcecastSource, AnAnswerThatNeverEndsIsGivenUpAtTheLoginsDeadline) {
    std::atomic<bool> done{false};
    ScriptedPeer peer([&done](Poco::Net::StreamSocket& socket, const std::string&) {
        // A byte every 2 s, never a line end: each renews a per-receive time-out, none the deadline.
        for (int i = 0; i < 5 && !done; ++i) {
            sendAll(socket, "H");
            for (int k = 0; k < 20 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    IcecastClient client;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(stationConfig(peer.port()), "audio/mpeg", error));
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    EXPECT_EQ(error, "Icecast login: the server gave no complete answer within 5 s");
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::milliseconds(7000));
}

TEST(IcecastSource, CloseWithoutAnAnswer) {
    // The peer reads the whole request before it closes, so the client sees an orderly end of stream.
    ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string&) { socket.close(); });
    IcecastClient client;
    std::string error;
    EXPECT_FALSE(client.connect(stationConfig(peer.port()), "audio/mpeg", error));
    EXPECT_EQ(error, "Server closed connection during handshake");
    EXPECT_FALSE(client.isConnected());
}

TEST(IcecastSource, SilenceEndsAfterTheReceiveTimeout) {
    ScriptedPeer peer([](Poco::Net::StreamSocket&, const std::string&) {});
    IcecastClient client;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect(stationConfig(peer.port()), "audio/mpeg", error));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Named as the login's time-out: the connection itself was made.
    EXPECT_EQ(error, "Icecast login: the server gave no complete answer within 5 s");
    EXPECT_EQ(client.lastFailure(),
              (StreamFailure{"login_timeout", serverArgs("127.0.0.1", peer.port()).set("seconds", 5)}));
    EXPECT_FALSE(client.isConnected());
    EXPECT_GE(waited, std::chrono::milliseconds(4500)) << "gave up before its receive time-out";
}

TEST(IcecastSource, RefusedPortGivesTheLibrarysText) {
    const unsigned short port = test::freePort(); // nobody listens there
    std::string libraryText;
    try {
        Poco::Net::StreamSocket probe;
        probe.connect(Poco::Net::SocketAddress("127.0.0.1", port), Poco::Timespan(5, 0));
    } catch (const Poco::Exception& e) {
        libraryText = e.displayText();
    }
    ASSERT_FALSE(libraryText.empty());
    IcecastClient client;
    std::string error;
    EXPECT_FALSE(client.connect(stationConfig(port), "audio/mpeg", error));
    EXPECT_EQ(error, "Connection error: " + libraryText);
    EXPECT_EQ(error.rfind("Connection error: Connection refused", 0), 0u) << error;
    EXPECT_EQ(client.lastFailure(), (StreamFailure{"connection_refused", serverArgs("127.0.0.1", port)}));
    EXPECT_FALSE(client.isConnected());
}

TEST(IcecastSource, SendToAClosedPeerFailsAndDisconnects) {
    ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string&) {
        sendAll(socket, kAccepted);
        socket.close();
    });
    IcecastClient client;
    std::string error;
    ASSERT_TRUE(client.connect(stationConfig(peer.port()), "audio/mpeg", error)) << error;
    ASSERT_TRUE(peer.waitForRequests(1));
    const std::vector<std::uint8_t> block(4096, 0x55);
    bool failed = false;
    // The first sends may still be taken by the kernel before the peer's reset arrives.
    for (int i = 0; i < 2000 && !failed; ++i) failed = !client.send(block.data(), block.size(), error);
    ASSERT_TRUE(failed) << "sends to a closed peer kept succeeding";
    EXPECT_TRUE(error == "Socket send failed: connection closed by peer" || error.rfind("Send error: ", 0) == 0) << error;
    EXPECT_FALSE(client.isConnected());
}

TEST(IcecastSource, PeerThatStopsReadingFailsTheSendAfterTheSendTimeout) {
    ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string&) { sendAll(socket, kAccepted); });
    IcecastClient client;
    std::string error;
    ASSERT_TRUE(client.connect(stationConfig(peer.port()), "audio/mpeg", error)) << error;
    const std::vector<std::uint8_t> block(1 << 20, 0x55);
    bool failed = false;
    std::chrono::steady_clock::duration lastSend{};
    // Bounded: the kernel's buffers take a few megabytes at most before a send blocks.
    for (int i = 0; i < 256 && !failed; ++i) {
        const auto start = std::chrono::steady_clock::now();
        failed = !client.send(block.data(), block.size(), error);
        lastSend = std::chrono::steady_clock::now() - start;
    }
    ASSERT_TRUE(failed) << "256 MiB went to a peer that reads nothing";
    EXPECT_EQ(error, "Send error: the server has taken nothing for 5 s");
    EXPECT_FALSE(client.isConnected());
    EXPECT_GE(lastSend, std::chrono::milliseconds(4500)) << "gave up before its send time-out";
}

TEST(IcecastTitle, RequestLineHeadersAndAcceptance) {
    test::ScopedLogTap tap({"vantorel.stream.4"});
    ScriptedPeer peer(sourceAndAdmin(uploadAnswer("Metadata update successful")));
    StreamConfig config = stationConfig(peer.port());
    config.mount = "radio/a+b"; // "/" stays readable, "+" is encoded
    config.username = "";
    IcecastClient client;
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(config, "audio/mpeg", error)) << error;

    // Listeners of an MP3 stream read the title in Latin-1: it goes out so, and the request says so.
    client.updateMetadata(titled("Caf\xC3\xA9 - A&B"));
    const std::string label = "Stream #4: Icecast at 127.0.0.1:" + std::to_string(peer.port()) + "/radio/a+b";
    ASSERT_TRUE(tap->waitFor(label + " accepted the title update (Metadata update successful)")) << tap->dump();
    ASSERT_TRUE(peer.waitForRequests(2));
    EXPECT_EQ(peer.requests()[1],
              "GET /admin/metadata?mount=/radio/a%2Bb&mode=updinfo&song=Caf%E9%20-%20A%26B&charset=ISO-8859-1 HTTP/1.0\r\n"
              "User-Agent: Quillbrook Vantorel/35.0925\r\n"
              "Authorization: Basic c291cmNlOnMzY3JldA==\r\n" // source:s3cret
              "Connection: close\r\n"
              "\r\n");
    EXPECT_EQ(tap->lines().size(), 1u) << tap->dump();
    EXPECT_EQ(tap->lines()[0].priority, Poco::Message::PRIO_INFORMATION);
    waitForTitleThreads();
}

// What each listener reads: an MP3 or AAC stream's listeners get the ICY field from the server, in Latin-1
// on a stock icecast2, so the title goes out in Latin-1 with its apostrophe; an Ogg stream's title goes to
// its comments in UTF-8, as typed.
TEST(IcecastTitle, EachCodecsTitleGoesOutInTheCharactersItsListenersRead) {
    const struct {
        StreamCodec codec;
        const char* song;
    } cases[] = {
        {StreamCodec::Mp3, "song=Don%27t%20Stop%20-%20Caf%E9&charset=ISO-8859-1 "},
        {StreamCodec::Aac, "song=Don%27t%20Stop%20-%20Caf%E9&charset=ISO-8859-1 "},
        {StreamCodec::OggVorbis, "song=Don%E2%80%99t%20Stop%20%E2%80%93%20Caf%C3%A9&charset=UTF-8 "},
        {StreamCodec::Opus, "song=Don%E2%80%99t%20Stop%20%E2%80%93%20Caf%C3%A9&charset=UTF-8 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(codecText(c.codec));
        ScriptedPeer peer(sourceAndAdmin(uploadAnswer("Metadata update successful")));
        StreamConfig config = stationConfig(peer.port());
        config.codec = c.codec;
        IcecastClient client;
        std::string error;
        ASSERT_TRUE(client.connect(config, "audio/ogg", error)) << error;
        client.updateMetadata(titled("Don\xE2\x80\x99t Stop \xE2\x80\x93 Caf\xC3\xA9"));
        ASSERT_TRUE(peer.waitForRequests(2));
        EXPECT_NE(peer.requests()[1].find(c.song), std::string::npos) << peer.requests()[1];
        waitForTitleThreads();
    }
}

// The bytes a title reaches each server in, as the listeners will read it: Latin-1 for an Icecast MP3 or AAC
// mount and a Shoutcast version 1 server (typographic marks as their ASCII look-alikes, other letters
// transliterated, what has no look-alike dropped; never a numeric reference, never a UTF-8 byte), UTF-8 for
// an Ogg mount and a Shoutcast version 2 server. In every ICY field only "';" is defused.
TEST(TitleRequests, EachServerGetsTheTitleInTheBytesItsListenersRead) {
    const struct {
        std::string title;
        std::string latin1; // the song value, URL-encoded
        std::string utf8;
    } cases[] = {
        {"Caf\xC3\xA9 M\xC3\xBCller \xE2\x80\x93 na\xC3\xAFve \xE2\x80\x99quoted\xE2\x80\x99 \xE6\x97\xA5\xE6\x9C\xAC",
         "Caf%E9%20M%FCller%20-%20na%EFve%20%27quoted%27",
         "Caf%C3%A9%20M%C3%BCller%20%E2%80%93%20na%C3%AFve%20%E2%80%99quoted%E2%80%99%20%E6%97%A5%E6%9C%AC"},
        {"Don't Stop", "Don%27t%20Stop", "Don%27t%20Stop"},
        {"Rock'n'Roll", "Rock%27n%27Roll", "Rock%27n%27Roll"},
        {"a';b", "a%27%20%3Bb", "a%27%20%3Bb"},
        {"';", "%27%20%3B", "%27%20%3B"},
        {"'", "%27", "%27"},
        {"It\xE2\x80\x99;s", "It%27%20%3Bs", "It%E2%80%99%3Bs"},
        {"\xC5\x92uvre \xE2\x80\xA6 \xE2\x80\x9CLive\xE2\x80\x9D \xE2\x82\xAC" "5", "OEuvre%20...%20%22Live%22%20EUR5",
         "%C5%92uvre%20%E2%80%A6%20%E2%80%9CLive%E2%80%9D%20%E2%82%AC5"},
        {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "L%F3dz", "%C5%81%C3%B3d%C5%BA"},
        {"\xD0\x9A\xD0\xB8\xD0\xBD\xD0\xBE", "Kino", "%D0%9A%D0%B8%D0%BD%D0%BE"},
        {"Cafe\xCC\x81", "Caf%E9", "Cafe%CC%81"},
        {"A \xE6\x97\xA5\xE6\x9C\xAC B", "A%20B", "A%20%E6%97%A5%E6%9C%AC%20B"},
        {"Caf\xE9", "Caf%E9", "Caf%C3%A9"}, // Latin-1 bytes from a title source
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto song = [](const std::string& request) {
            const std::size_t at = request.find("song=") + 5;
            return request.substr(at, request.find_first_of("& ", at) - at);
        };
        const auto icecast = [&](StreamCodec codec) {
            const TitleCharset charset = IcecastClient::titleCharset(codec);
            const TitleField field = codec == StreamCodec::Mp3 || codec == StreamCodec::Aac ? TitleField::Icy
                                                                                             : TitleField::OggComment;
            return IcecastClient::titleRequest("/live", titleForServer(toUtf8(c.title), 3000, field, charset), "dj",
                                               "pw", charset);
        };
        const std::string mp3 = icecast(StreamCodec::Mp3);
        EXPECT_EQ(song(mp3), c.latin1);
        EXPECT_NE(mp3.find("&charset=ISO-8859-1 HTTP/1.0\r\n"), std::string::npos) << mp3;
        EXPECT_EQ(song(icecast(StreamCodec::Aac)), c.latin1);
        const std::string shoutcastV1 = ShoutcastClient::titleRequest(
            false, 1, "pw", urlEncode(titleForServer(c.title, 3000, TitleField::Icy, ShoutcastClient::titleCharset(false))));
        EXPECT_EQ(song(shoutcastV1), c.latin1);
        const std::string shoutcastV2 = ShoutcastClient::titleRequest(
            true, 1, "pw", urlEncode(titleForServer(toUtf8(c.title), 3000, TitleField::Icy, ShoutcastClient::titleCharset(true))));
        EXPECT_EQ(song(shoutcastV2), c.utf8);
        // An Ogg stream's comments end at no quote: only the characters are normalised.
        const std::string vorbis = icecast(StreamCodec::OggVorbis);
        EXPECT_NE(vorbis.find("&charset=UTF-8 HTTP/1.0\r\n"), std::string::npos) << vorbis;
        if (c.title.find("';") == std::string::npos) {
            EXPECT_EQ(song(vorbis), c.utf8);
        }
    }
}

// Titles of any length and content go out as one request the server takes: at most kTitleRequestLimit
// bytes, the title cut at the end of a whole UTF-8 character, and no "';" in it (the servers put the title
// in a quoted field for listeners, which that would end). Icecast and Shoutcast alike.
TEST(TitleRequests, FitTheServersLimitAndHoldNoQuote) {
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    for (int i = 0; i < 3000; ++i) euros += euro;
    const struct {
        const char* name;
        std::string title;
    } cases[] = {
        {"ASCII beyond the limit", std::string(6000, 'a')},
        {"three-byte characters beyond the limit", euros},
        {"a forged field", "A - B';StreamUrl='http://forged.example/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string icecastSong = titleForServer(c.title, IcecastClient::songBytes("/live", "dj", "s3cret"));
        const std::string icecast = IcecastClient::titleRequest("/live", icecastSong, "dj", "s3cret");
        const std::string shoutcastSong =
            urlEncode(titleForServer(c.title, ShoutcastClient::songBytes(true, 2, urlEncode("s3cret"))));
        const std::string shoutcast = ShoutcastClient::titleRequest(true, 2, urlEncode("s3cret"), shoutcastSong);
        for (const std::string* request : {&icecast, &shoutcast}) {
            EXPECT_LE(request->size(), kTitleRequestLimit);
            EXPECT_GT(request->size(), c.title.size() < 100 ? 0u : kTitleRequestLimit - 9) << "the room is used";
            EXPECT_EQ(request->find("%27%3B"), std::string::npos) << "a field's end reached the server";
        }
        // Whole characters: the song decodes to a prefix of the title's own characters.
        std::string decoded;
        Poco::URI::decode(shoutcastSong, decoded);
        EXPECT_EQ(decoded, titleForServer(c.title, ShoutcastClient::songBytes(true, 2, urlEncode("s3cret"))));
        if (c.title == euros) {
            EXPECT_EQ(decoded.size() % 3, 0u);
        }
    }
}

// The mount is one query value, whatever it holds: "&" adds no parameter (a mount of "/a&song=X" once
// sent a second title with every update), "#" and "?" end nothing, "%" decodes to itself. The server
// decodes the value, so "/" stays readable. A blank cannot reach a connected client's mount (the login
// refuses it), so the request itself shows how one would go out.
TEST(IcecastTitle, TheMountIsOneEncodedQueryValue) {
    const struct {
        std::string mount;
        std::string sent;
    } mounts[] = {
        {"/a&song=X", "/a%26song%3DX"},
        {"/live#top", "/live%23top"},
        {"/100%live", "/100%25live"},
        {"/live?mode=x", "/live%3Fmode%3Dx"},
        {"/news/caf\xC3\xA9", "/news/caf%C3%A9"},
    };
    for (const auto& m : mounts) {
        SCOPED_TRACE(m.mount);
        test::ScopedLogTap tap({"vantorel.stream.4"});
        ScriptedPeer peer(sourceAndAdmin(uploadAnswer("Metadata update successful")));
        StreamConfig config = stationConfig(peer.port());
        config.mount = m.mount;
        IcecastClient client;
        client.setTitleLog(std::make_shared<TitleUpdateLog>());
        std::string error;
        ASSERT_TRUE(client.connect(config, "audio/mpeg", error)) << error;
        client.updateMetadata(titled("A - B"));
        ASSERT_TRUE(peer.waitForRequests(2));
        const std::string requestLine = peer.requests()[1].substr(0, peer.requests()[1].find("\r\n"));
        EXPECT_EQ(requestLine,
                  "GET /admin/metadata?mount=" + m.sent + "&mode=updinfo&song=A%20-%20B&charset=ISO-8859-1 HTTP/1.0");
        waitForTitleThreads();
    }
    const std::string request = IcecastClient::titleRequest("/on air", "A", "source", "pw");
    EXPECT_EQ(request.substr(0, request.find("\r\n")),
              "GET /admin/metadata?mount=/on%20air&mode=updinfo&song=A&charset=UTF-8 HTTP/1.0");
}

namespace {

// The threads of this process now.
int threadCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

} // namespace

// With a resolver that never answers for the server's name (titles come in from anyone, so they keep
// coming), every title update fails at its own time-out while the stream holds one lookup thread: the
// process's threads stay as many as with the first hanging lookup, however many titles follow.
TEST(IcecastTitle, AHangingHostLookupHoldsOneThreadWhileTitlesKeepComing) {
    test::ScopedLogTap tap({"vantorel.stream.4"});
    ScriptedPeer peer(sourceAndAdmin(uploadAnswer("Metadata update successful")));
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> lookups{0};
    // The source connection's lookup answers; every later one hangs until the test ends.
    auto lookup = std::make_shared<HostLookup>([&](const std::string&, std::uint16_t port) {
        if (lookups++ > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return open; });
        }
        return Poco::Net::SocketAddress("127.0.0.1", port);
    });
    IcecastClient client; // no title log: every failure is a line of its own
    client.setHostLookup(lookup);
    StreamConfig config = stationConfig(peer.port());
    config.host = "titles.example";
    std::string error;
    ASSERT_TRUE(client.connect(config, "audio/mpeg", error)) << error;
    ASSERT_TRUE(test::waitBounded([&] { return !lookup->busy(); }));

    const std::string failure = "Stream #4: Icecast at titles.example:" + std::to_string(peer.port()) +
                                "/live did not take the title update: Timeout: the host name lookup of "
                                "titles.example did not finish within 2000 ms";
    int threadsWithOneLookup = 0;
    for (int title = 1; title <= 4; ++title) {
        SCOPED_TRACE(title);
        client.updateMetadata(titled("Title " + std::to_string(title)));
        ASSERT_TRUE(test::waitBounded([&] { return tap->count(failure) == title; })) << tap->dump();
        ASSERT_TRUE(test::waitBounded([] { return StreamClient::runningTitleUpdates() == 0; }));
        if (title == 1) threadsWithOneLookup = threadCount();
        // The title thread that has just ended may take a moment to be gone.
        EXPECT_TRUE(test::waitBounded([&] { return threadCount() <= threadsWithOneLookup; }, std::chrono::seconds(5)))
            << "threads: " << threadCount() << " against " << threadsWithOneLookup << " -- a lookup thread was left behind";
    }
    EXPECT_EQ(lookups.load(), 2) << "the source connection's and one hanging title lookup";
    EXPECT_EQ(peer.requests().size(), 1u) << "only the source login reached the server";

    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    released.notify_all();
    ASSERT_TRUE(test::waitBounded([&] { return !lookup->busy(); }));
    waitForTitleThreads();
}

TEST(IcecastTitle, AnswerIsReadInPiecesUpToItsLimit) {
    // The answer's first 8192 bytes are read (each receive up to 1024 bytes, so at most 9215): a
    // refusal within them counts; one beyond 9216 bytes is never seen, even from a server that keeps
    // the connection open.
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    const std::string early = head + std::string(8000 - head.size(), ' ') + "<message>Refused early</message>";
    const std::string late = head + std::string(9216 - head.size(), ' ') + "<message>Refused late</message>" +
                             std::string(100000, ' ');
    const struct {
        const char* name;
        std::string answer;
        bool keepOpen;
        std::string line;
    } cases[] = {
        {"refusal within the limit", early, false, " did not take the title update: Refused early"},
        {"refusal beyond the limit", late, true, " accepted the title update (HTTP/1.0 200 OK)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogTap tap({"vantorel.stream.4"});
        const std::string answer = c.answer;
        const bool keepOpen = c.keepOpen;
        ScriptedPeer peer([answer, keepOpen](Poco::Net::StreamSocket& socket, const std::string& request) {
            if (request.rfind("SOURCE ", 0) == 0) {
                sendAll(socket, kAccepted);
                return;
            }
            sendAll(socket, answer);
            if (!keepOpen) socket.close();
        });
        IcecastClient client;
        client.setTitleLog(std::make_shared<TitleUpdateLog>());
        std::string error;
        ASSERT_TRUE(client.connect(stationConfig(peer.port()), "audio/mpeg", error)) << error;
        client.updateMetadata(titled("A - B"));
        const std::string label = "Stream #4: Icecast at 127.0.0.1:" + std::to_string(peer.port()) + "/live";
        EXPECT_TRUE(tap->waitFor(label + c.line)) << tap->dump();
        waitForTitleThreads();
    }
}

TEST(IcecastTitle, OpusRefusalSaysWhy) {
    const struct {
        const char* name;
        StreamCodec codec;
        std::string refusal;
        std::string logged;
    } cases[] = {
        {"Opus, will not accept", StreamCodec::Opus, "Mountpoint will not accept URL updates",
         "Mountpoint will not accept URL updates -- Icecast changes no titles on an Opus stream"},
        {"Vorbis, will not accept", StreamCodec::OggVorbis, "Mountpoint will not accept URL updates",
         "Mountpoint will not accept URL updates"},
        {"Opus, another refusal", StreamCodec::Opus, "No such mountpoint", "No such mountpoint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogTap tap({"vantorel.stream.4"});
        ScriptedPeer peer(sourceAndAdmin(uploadAnswer(c.refusal)));
        StreamConfig config = stationConfig(peer.port());
        config.codec = c.codec;
        IcecastClient client;
        client.setTitleLog(std::make_shared<TitleUpdateLog>());
        std::string error;
        ASSERT_TRUE(client.connect(config, "audio/ogg", error)) << error;
        client.updateMetadata(titled("A - B"));
        waitForTitleThreads();
        const auto lines = tap->lines();
        ASSERT_EQ(lines.size(), 1u) << tap->dump();
        EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
        EXPECT_EQ(lines[0].text, "Stream #4: Icecast at 127.0.0.1:" + std::to_string(peer.port()) +
                                     "/live did not take the title update: " + c.logged);
    }
}

// A client that is not connected starts no title update; a connected one sends every title, an empty one
// as an empty song (the listeners' last title is over), in order.
TEST(IcecastTitle, NoThreadWhenDisconnectedAndAnEmptyTitleIsAnEmptySong) {
    test::ScopedLogTap tap({"vantorel.stream.4"});
    ScriptedPeer peer(sourceAndAdmin(uploadAnswer("Metadata update successful")));
    IcecastClient client;
    std::string error;

    client.updateMetadata(titled("Never connected"));
    EXPECT_EQ(StreamClient::runningTitleUpdates(), 0u);
    ASSERT_TRUE(client.connect(stationConfig(peer.port()), "audio/mpeg", error)) << error;
    client.disconnect();
    client.updateMetadata(titled("After the connection ended"));
    EXPECT_EQ(StreamClient::runningTitleUpdates(), 0u);
    waitForTitleThreads();
    ASSERT_TRUE(peer.waitForRequests(1));
    EXPECT_EQ(peer.requests().size(), 1u) << "only the source login";
    EXPECT_TRUE(tap->lines().empty()) << tap->dump();

    ASSERT_TRUE(client.connect(stationConfig(peer.port()), "audio/mpeg", error)) << error;
    client.updateMetadata(titled("A - B"));
    waitForTitleThreads();
    client.updateMetadata(titled(""));
    waitForTitleThreads();
    ASSERT_TRUE(peer.waitForRequests(4));
    EXPECT_EQ(peer.requests()[2].rfind("GET /admin/metadata?mount=/live&mode=updinfo&song=A%20-%20B&", 0), 0u);
    EXPECT_EQ(peer.requests()[3].rfind("GET /admin/metadata?mount=/live&mode=updinfo&song=&charset=ISO-8859-1 ", 0), 0u)
        << peer.requests()[3];
}

// A server busy with other work may apply a title and answer seconds later: the answer is the outcome,
// and the line says how late it came; a server that never answers is reported as that, after the wait.
TEST(IcecastTitle, ALateAnswerIsTheOutcomeAndSaysHowLongItTook) {
    const struct {
        const char* name;
        std::chrono::milliseconds delay; // negative: never answered
        Poco::Message::Priority priority;
        std::string logged;
    } cases[] = {
        {"answered after 3 s", std::chrono::milliseconds(3200), Poco::Message::PRIO_WARNING,
         " accepted the title update (Metadata update successful), answered after 3 s"},
        {"within the budget", std::chrono::milliseconds(0), Poco::Message::PRIO_INFORMATION,
         " accepted the title update (Metadata update successful)"},
        {"never", std::chrono::milliseconds(-1), Poco::Message::PRIO_WARNING,
         " did not take the title update: no answer within 4 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLogTap tap({"vantorel.stream.4"});
        std::atomic<bool> ending{false};
        const std::string answer = uploadAnswer("Metadata update successful");
        ScriptedPeer peer([&c, &ending, answer](Poco::Net::StreamSocket& socket, const std::string& request) {
            if (request.rfind("SOURCE ", 0) == 0) {
                sendAll(socket, kAccepted);
                return;
            }
            if (c.delay.count() < 0) return; // held open, unanswered
            // The server's slowness, not a wait for anything: the answer is late.
            const auto until = std::chrono::steady_clock::now() + c.delay;
            while (!ending && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sendAll(socket, answer);
            socket.close();
        });
        IcecastClient client;
        client.setTitleLog(std::make_shared<TitleUpdateLog>());
        client.setTitleAnswerWait(std::chrono::seconds(4));
        std::string error;
        ASSERT_TRUE(client.connect(stationConfig(peer.port()), "audio/mpeg", error)) << error;
        client.updateMetadata(titled("A - B"));
        waitForTitleThreads();
        ending = true;
        const auto lines = tap->lines();
        ASSERT_EQ(lines.size(), 1u) << tap->dump();
        EXPECT_EQ(lines[0].priority, c.priority);
        EXPECT_EQ(lines[0].text, "Stream #4: Icecast at 127.0.0.1:" + std::to_string(peer.port()) + "/live" + c.logged);
    }
}

TEST(IcecastTitle, UnreachableAdminInterfaceIsALoggedFailure) {
    test::ScopedLogTap tap({"vantorel.stream.4"});
    // The source connection is up, then the server goes: the title's own connection is refused.
    auto peer = std::make_unique<ScriptedPeer>(sourceAndAdmin(uploadAnswer("Metadata update successful")));
    const unsigned short port = peer->port();
    IcecastClient client;
    std::string error;
    ASSERT_TRUE(client.connect(stationConfig(port), "audio/mpeg", error)) << error;
    peer.reset();
    client.updateMetadata(titled("A - B"));
    waitForTitleThreads();
    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 1u) << tap->dump();
    EXPECT_EQ(lines[0].text, "Stream #4: Icecast at 127.0.0.1:" + std::to_string(port) +
                                 "/live did not take the title update: Connection refused");
}

} // namespace icecast_client_test
} // namespace
