#include "streaming/protocols/IcecastClient.h"
#include "streaming/protocols/ShoutcastClient.h"
#include "streaming/protocols/StreamClient.h"

#include "support/BoundedWait.h"
#include "support/FreePort.h"
#include "support/LogCapture.h"
#include "support/ScriptedPeer.h"
#include "support/ShoutcastPeer.h"
#include "support/StalledServer.h"

#include <Poco/Net/ServerSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>

#include <sys/resource.h>

namespace {
namespace stream_client_test {
using namespace vantorel;

TEST(CreateStreamClient, ShoutcastForItsTwoVersionsAndIcecastForEveryOtherType) {
    for (const int type : {0, 3, -1, 1000}) {
        SCOPED_TRACE(type);
        std::unique_ptr<StreamClient> client = createStreamClient(static_cast<ServerType>(type));
        ASSERT_NE(client, nullptr);
        EXPECT_NE(dynamic_cast<IcecastClient*>(client.get()), nullptr);
        EXPECT_FALSE(client->isConnected());
    }
    for (const auto& [type, v2] : {std::pair{ServerType::ShoutcastV1, false}, std::pair{ServerType::ShoutcastV2, true}}) {
        SCOPED_TRACE(v2 ? "version 2" : "version 1");
        std::unique_ptr<StreamClient> client = createStreamClient(type);
        const auto* shoutcast = dynamic_cast<ShoutcastClient*>(client.get());
        ASSERT_NE(shoutcast, nullptr);
        EXPECT_EQ(shoutcast->isV2(), v2);
        EXPECT_FALSE(client->isConnected());
        EXPECT_EQ(shoutcast->serverPort(), 0);
    }
}

TEST(StreamClientBase, SendRefusesNothingToSendAndDisconnectedClientsWithoutAText) {
    test::ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string&) {
        test::sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
    });
    StreamConfig config;
    config.port = peer.port();
    std::unique_ptr<StreamClient> client = createStreamClient(ServerType::Icecast);
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    std::string error = "earlier text";

    EXPECT_FALSE(client->send(bytes, sizeof bytes, error)) << "a client that never connected";
    EXPECT_EQ(error, "earlier text");

    ASSERT_TRUE(client->connect(config, "audio/mpeg", error));
    EXPECT_EQ(error, "earlier text") << "a successful connect leaves the text alone";
    EXPECT_FALSE(client->send(bytes, 0, error));
    EXPECT_FALSE(client->send(nullptr, 4, error));
    EXPECT_EQ(error, "earlier text");
    EXPECT_TRUE(client->isConnected()) << "refusing an empty send does not drop the connection";
    EXPECT_TRUE(client->send(bytes, sizeof bytes, error));

    client->disconnect();
    EXPECT_FALSE(client->isConnected());
    client->disconnect(); // harmless
    EXPECT_FALSE(client->isConnected());
    EXPECT_FALSE(client->send(bytes, sizeof bytes, error));
    EXPECT_EQ(error, "earlier text");

    // A disconnected client connects again on a fresh socket.
    ASSERT_TRUE(client->connect(config, "audio/mpeg", error));
    EXPECT_TRUE(client->send(bytes, sizeof bytes, error));
}

// Whatever path a configuration came by, a text that would add a line to the SOURCE request or the
// password login, or a host no server has, never reaches the server: the client refuses it before it
// connects.
TEST(StreamClientBase, NoConfigurationAddsALineToARequest) {
    test::ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string&) {
        test::sendAll(socket, "OK2\r\nHTTP/1.0 200 OK\r\n\r\n");
    });
    const std::pair<const char*, void (*)(StreamConfig&)> unsafe[] = {
        {"station_name", [](StreamConfig& c) { c.station_name = "A\r\nice-public: 1"; }},
        {"station_desc", [](StreamConfig& c) { c.station_desc = "A\nB"; }},
        {"station_genre", [](StreamConfig& c) { c.station_genre = "A\x01"; }},
        {"station_url", [](StreamConfig& c) { c.station_url = "http://a/\r"; }},
        {"mount", [](StreamConfig& c) { c.mount = "/a HTTP/1.0"; }},
        {"password", [](StreamConfig& c) { c.password = "pw\r\nicy-name:x"; }},
        // The address parser stops at the line feed and would connect to 127.0.0.1; the whole text would
        // name the server in every log line.
        {"host", [](StreamConfig& c) { c.host = "127.0.0.1\n2026-12-15 00:00:00 [ERROR] forged"; }},
        {"host", [](StreamConfig& c) { c.host = "127.0.0.1 other"; }},
        {"host", [](StreamConfig& c) { c.host = "127.0.0.1\t"; }},
    };
    for (const ServerType type : {ServerType::Icecast, ServerType::ShoutcastV1, ServerType::ShoutcastV2}) {
        for (const auto& [field, spoil] : unsafe) {
            SCOPED_TRACE(std::string(field) + " on server type " + std::to_string(static_cast<int>(type)));
            StreamConfig config;
            config.port = peer.port();
            spoil(config);
            std::unique_ptr<StreamClient> client = createStreamClient(type);
            std::string error;
            EXPECT_FALSE(client->connect(config, "audio/mpeg", error));
            EXPECT_EQ(error.rfind("Not connected: its " + std::string(field) + " holds ", 0), 0u) << error;
            EXPECT_FALSE(client->isConnected());
        }
    }
    EXPECT_TRUE(peer.requests().empty()) << "no connection was even opened";
}

namespace {

// The address space this process holds now, in bytes.
long long addressSpaceBytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            long long kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return -1;
}

// Runs in the child: limits the address space so that no thread can start, hands the client a title
// and exits 0 when the refusal came out as a logged failure and nothing else went wrong.
[[noreturn]] void titleWithThreadsRefused(IcecastClient& client, unsigned short port) {
    test::LogCapture capture("vantorel.stream.6");
    const long long used = addressSpaceBytes();
    // Room for small allocations, none for a thread's stack.
    const rlimit limit{static_cast<rlim_t>(used + (4 << 20)), RLIM_INFINITY};
    if (used < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
        std::cerr << "cannot limit the address space";
        std::_Exit(2);
    }
    StreamMetadata title;
    title.formatted = "A - B";
    bool threw = false;
    try {
        client.updateMetadata(title);
    } catch (...) {
        threw = true;
    }
    const std::string expected = "Stream #6: Icecast at 127.0.0.1:" + std::to_string(port) +
                                 "/m did not take the title update: " +
                                 std::system_error(EAGAIN, std::generic_category()).code().message();
    const auto lines = capture.lines();
    const bool written = lines.size() == 1 && lines[0].priority == Poco::Message::PRIO_WARNING &&
                         lines[0].text == expected;
    const bool counted = StreamClient::runningTitleUpdates() == 0;
    if (threw || !written || !counted || !client.isConnected()) {
        std::cerr << "threw=" << threw << " counted=" << counted << " lines=" << lines.size();
        for (const auto& line : lines) std::cerr << "\n[" << line.priority << "] " << line.text;
        std::cerr << "\nexpected: " << expected;
        std::_Exit(1);
    }
    std::_Exit(0);
}

} // namespace

// The system refuses the thread: the title update fails through the log like any other failure, and the
// stream's worker goes on. Refused for real, through the address-space limit that every new thread's
// stack must fit in, in a fresh child process (re-executed, so no ended thread's stack is cached for reuse).
TEST(StreamClientBaseDeathTest, RefusedTitleThreadIsALoggedFailureNotAnException) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string&) {
        test::sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
    });
    StreamConfig config;
    config.id = 6;
    config.port = peer.port();
    config.mount = "/m";
    IcecastClient client;
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(config, "audio/mpeg", error)) << error;

    EXPECT_EXIT(titleWithThreadsRefused(client, peer.port()), ::testing::ExitedWithCode(0), "");
}

namespace {

// A client whose title updates write the title into a list standing for the server, the first one
// only once the test opens its gate: a slow administration interface under the first title.
class GatedTitleClient final : public StreamClient {
public:
    struct Server {
        std::mutex mutex;
        std::condition_variable changed;
        bool gateOpen = false;
        bool firstWaiting = false;
        std::vector<std::string> titles;
    };

    explicit GatedTitleClient(std::shared_ptr<Server> server) : server_(std::move(server)) {}
    bool connect(const StreamConfig&, const std::string&, std::string&) override { return true; }
    bool send(const std::uint8_t*, std::size_t, std::string&) override { return true; }
    void updateMetadata(const StreamMetadata& title) override {
        struct Job final : TitleUpdateJob {
            std::shared_ptr<Server> server;
            std::string title;
            bool gated = false;
            void run() override {
                std::unique_lock<std::mutex> lock(server->mutex);
                if (gated) {
                    server->firstWaiting = true;
                    server->changed.notify_all();
                    server->changed.wait(lock, [this] { return server->gateOpen; });
                }
                server->titles.push_back(title);
            }
        };
        auto job = std::make_unique<Job>();
        job->server = server_;
        job->title = title.formatted;
        job->gated = first_;
        first_ = false;
        startTitleUpdate(std::move(job));
    }
    void disconnect() override {}
    bool isConnected() const override { return true; }

private:
    std::shared_ptr<Server> server_;
    bool first_ = true;
};

StreamMetadata titled(const std::string& text) {
    StreamMetadata title;
    title.formatted = text;
    return title;
}

} // namespace

// Three titles in quick succession, the first held up at the server: the second waits and the third
// takes its place, so the server gets the first and the newest, in that order, and the newest stays.
// Across a reconnection too: the stream's next client shares the order.
TEST(StreamClientBase, ANewerTitleReplacesTheWaitingOneAndNeverLandsFirst) {
    auto server = std::make_shared<GatedTitleClient::Server>();
    auto order = std::make_shared<TitleUpdateOrder>();
    GatedTitleClient first(server);
    first.setTitleOrder(order);
    first.updateMetadata(titled("Old - Title"));
    GatedTitleClient next(server);
    next.setTitleOrder(order);
    next.updateMetadata(titled("New - Title"));
    next.updateMetadata(titled("Newest - Title"));
    {
        std::unique_lock<std::mutex> lock(server->mutex);
        ASSERT_TRUE(server->changed.wait_for(lock, std::chrono::seconds(20), [&] { return server->firstWaiting; }));
        // Held up: nothing later has overtaken it.
        EXPECT_TRUE(server->titles.empty()) << ::testing::PrintToString(server->titles);
        EXPECT_EQ(StreamClient::runningTitleUpdates(), 1u) << "one thread sends a stream's titles";
        server->gateOpen = true;
        server->changed.notify_all();
    }
    ASSERT_TRUE(StreamClient::waitForTitleUpdates(std::chrono::seconds(30)));
    std::lock_guard<std::mutex> lock(server->mutex);
    const std::vector<std::string> sent = {"Old - Title", "Newest - Title"};
    EXPECT_EQ(server->titles, sent);
}

// An administration interface that takes the connection and never answers: eight titles in a row send
// at most two (the one in flight and the newest), and shutdown waits for them no longer than its limit.
TEST(StreamClientBase, ASilentServerHoldsAtMostTwoTitlesAndShutdownStillEndsInTime) {
    test::ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string& request) {
        if (request.rfind("SOURCE ", 0) == 0) test::sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
        // Title requests: held open, unanswered.
    });
    StreamConfig config;
    config.id = 3;
    config.port = peer.port();
    config.mount = "/live";
    IcecastClient client;
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    // Each title waits 4 s for its answer here (15 s in service), longer than shutdown waits.
    client.setTitleAnswerWait(std::chrono::seconds(4));
    std::string error;
    ASSERT_TRUE(client.connect(config, "audio/mpeg", error)) << error;
    for (int i = 1; i <= 8; ++i) client.updateMetadata(titled("Title " + std::to_string(i)));

    const auto shutdownBegan = std::chrono::steady_clock::now();
    const bool allEnded = StreamClient::waitForTitleUpdates();
    const auto shutdownTook = std::chrono::steady_clock::now() - shutdownBegan;
    EXPECT_FALSE(allEnded) << "the silent server holds the first title for its whole time-out";
    EXPECT_LT(shutdownTook, std::chrono::milliseconds(3500));

    // Each update ends on its own time-outs; then nothing else arrives. (The peer answers one connection
    // after another: the requests are waited for, not counted at once.)
    ASSERT_TRUE(StreamClient::waitForTitleUpdates(std::chrono::seconds(30)));
    ASSERT_TRUE(peer.waitForRequests(3));
    const std::vector<std::string> requests = peer.requests();
    ASSERT_EQ(requests.size(), 3u) << "the source login and two titles";
    EXPECT_NE(requests[1].find("song=Title%201&"), std::string::npos) << requests[1];
    EXPECT_NE(requests[2].find("song=Title%208&"), std::string::npos) << requests[2];
}

namespace {

using StalledProtocol = test::StalledServer::Protocol;

std::unique_ptr<StreamClient> clientFor(StalledProtocol protocol) {
    if (protocol == StalledProtocol::Icecast) return std::make_unique<IcecastClient>();
    return std::make_unique<ShoutcastClient>(false);
}

// A configuration that reaches `port` as the source port of either protocol (Shoutcast sources connect
// to the entered port + 1 first).
StreamConfig sourceConfigFor(StalledProtocol protocol, unsigned short port) {
    StreamConfig config;
    config.id = 6;
    config.host = "127.0.0.1";
    config.port = protocol == StalledProtocol::Icecast ? port : static_cast<unsigned short>(port - 1);
    config.codec = StreamCodec::Mp3;
    return config;
}

const char* protocolName(StalledProtocol protocol) {
    return protocol == StalledProtocol::Icecast ? "Icecast" : "Shoutcast";
}

// A resolver that answers its first `answered` lookups at once and hangs in every later one until
// released: what a system resolver does once it keeps asking servers that never reply.
struct HangingResolver {
    explicit HangingResolver(int answered = 0) : answered(answered) {}
    const int answered;
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> entered{0};
    HostLookup::Resolver resolver() {
        return [this](const std::string&, std::uint16_t port) {
            if (++entered > answered) {
                std::unique_lock<std::mutex> lock(mutex);
                released.wait(lock, [this] { return open; });
            }
            return Poco::Net::SocketAddress("127.0.0.1", port);
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        released.notify_all();
    }
};

} // namespace

// Bytes that wait for a server whose buffers are full and which takes nothing: a server that never took
// anything since the login may be one that reads slowly, whose kernel has not yet given it room back, so
// the client gives the connection up once none of them has been taken for 20 s; a server that goes on
// reading keeps it. The looks come a second apart on the caller's clock (the kernel's queue is real).
TEST(StreamClientBase, AServerThatNeverTakesAnythingIsGivenUpAfterTwentySeconds) {
    using Clock = std::chrono::steady_clock;
    for (const StalledProtocol protocol : {StalledProtocol::Icecast, StalledProtocol::Shoutcast}) {
        for (const bool reads : {false, true}) {
            SCOPED_TRACE(std::string(protocolName(protocol)) + (reads ? ", a server that reads" : ", a stalled server"));
            test::StalledServer server(protocol, reads);
            std::unique_ptr<StreamClient> client = clientFor(protocol);
            std::string error;
            ASSERT_TRUE(client->connect(sourceConfigFor(protocol, server.port()), "audio/mpeg", error)) << error;
            const std::vector<std::uint8_t> block(4096, 0x55);
            const Clock::time_point start = Clock::now();
            int looks = 0;
            bool given = false;
            // 40 looks, 40 s on the caller's clock; pacing, not synchronisation, between them.
            for (; looks < 40 && !given; ++looks) {
                // Far more than the server's buffer, far less than what the kernel queues before a send
                // blocks.
                for (int i = 0; i < 8 && client->isConnected(); ++i) ASSERT_TRUE(client->send(block.data(), block.size(), error)) << error;
                given = !client->serverTakesStream(start + std::chrono::seconds(looks), error);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (reads) {
                EXPECT_FALSE(given) << error;
                EXPECT_TRUE(client->isConnected());
                continue;
            }
            ASSERT_TRUE(given) << "40 s of looks and the stalled server was not noticed";
            EXPECT_GE(looks, 21) << "given up before 20 s without a byte taken";
            EXPECT_LE(looks, 25) << "the server's small buffer was full within the first few looks";
            EXPECT_EQ(error, std::string(protocol == StalledProtocol::Icecast ? "Send error: " : "Shoutcast send error: ") +
                                 "the server has taken nothing for 20 s");
            EXPECT_FALSE(client->isConnected());
        }
    }
}

namespace {

// A server that takes the login, then reads nothing until told to, then reads the connection to its end
// and counts what arrived: a server stalled for a while that goes on.
class StallThenReadServer {
public:
    explicit StallThenReadServer(StalledProtocol protocol) : protocol_(protocol) {
        server_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        server_.setReceiveBufferSize(test::StalledServer::kReceiveBufferBytes); // every connection starts small
        server_.listen(4);
        thread_ = std::thread([this] { serve(); });
    }
    ~StallThenReadServer() {
        readAgain();
        thread_.join();
    }
    unsigned short port() const { return server_.address().port(); }
    void readAgain() {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_ = true;
        changed_.notify_all();
    }
    // What the connection brought after the login, once it ended; false when it did not end within 20 s.
    bool waitForEnd(std::size_t& received, int& receiveBuffer) {
        std::unique_lock<std::mutex> lock(mutex_);
        const bool ended = changed_.wait_for(lock, std::chrono::seconds(20), [this] { return ended_; });
        received = received_;
        receiveBuffer = receiveBuffer_;
        return ended;
    }
    // Whether the connection ended with its end of stream (a close in order), not reset; after waitForEnd.
    bool endedInOrder() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inOrder_;
    }

private:
    void serve() {
        Poco::Net::StreamSocket socket;
        try {
            if (!server_.poll(Poco::Timespan(20, 0), Poco::Net::Socket::SELECT_READ)) return finish(0);
            socket = server_.acceptConnection();
            socket.setReceiveTimeout(Poco::Timespan(5, 0));
            const std::string end = protocol_ == StalledProtocol::Icecast ? "\r\n\r\n" : "\n";
            std::string head;
            char byte = 0;
            while (head.find(end) == std::string::npos && socket.receiveBytes(&byte, 1) == 1) head += byte;
            test::sendAll(socket, protocol_ == StalledProtocol::Icecast ? "HTTP/1.0 200 OK\r\n\r\n" : "OK2\r\n");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                receiveBuffer_ = socket.getReceiveBufferSize();
            }
        } catch (...) {
            return finish(0);
        }
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return reading_; });
        }
        std::size_t received = 0;
        std::vector<char> buffer(64 * 1024);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        socket.setReceiveTimeout(Poco::Timespan(0, 200'000));
        while (std::chrono::steady_clock::now() < until) {
            try {
                const int n = socket.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                if (n < 1) { // the end of the connection
                    std::lock_guard<std::mutex> lock(mutex_);
                    inOrder_ = true;
                    break;
                }
                received += static_cast<std::size_t>(n);
            } catch (const Poco::TimeoutException&) {
                // Nothing yet: a connection closed in order still delivers what its sender's kernel queued.
            } catch (...) {
                break; // reset
            }
        }
        finish(received);
    }
    void finish(std::size_t received) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ = received;
        ended_ = true;
        changed_.notify_all();
    }

    const StalledProtocol protocol_;
    Poco::Net::ServerSocket server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reading_ = false;
    bool ended_ = false;
    bool inOrder_ = false;
    std::size_t received_ = 0;
    int receiveBuffer_ = 0;
    std::thread thread_;
};

} // namespace

// A connection given up because its server took nothing is reset, not closed in order: the programme its
// kernel still queued never reaches the server when it reads again (a minute late, beside the new
// connection, on a mount icecast2 then refuses the new source). What the server finds after the give-up is
// at most what its own receive buffer held.
TEST(StreamClientBase, AConnectionGivenUpSendsNothingMoreWhenItsServerReadsAgain) {
    using Clock = std::chrono::steady_clock;
    for (const StalledProtocol protocol : {StalledProtocol::Icecast, StalledProtocol::Shoutcast}) {
        SCOPED_TRACE(protocolName(protocol));
        StallThenReadServer server(protocol);
        std::unique_ptr<StreamClient> client = clientFor(protocol);
        std::string error;
        ASSERT_TRUE(client->connect(sourceConfigFor(protocol, server.port()), "audio/mpeg", error)) << error;
        const std::vector<std::uint8_t> block(4096, 0x55);
        std::size_t handed = 0;
        const Clock::time_point start = Clock::now();
        bool given = false;
        // The looks a second apart on the caller's clock, as in the test above.
        for (int looks = 0; looks < 40 && !given; ++looks) {
            for (int i = 0; i < 8 && client->isConnected(); ++i) {
                ASSERT_TRUE(client->send(block.data(), block.size(), error)) << error;
                handed += block.size();
            }
            given = !client->serverTakesStream(start + std::chrono::seconds(looks), error);
        }
        ASSERT_TRUE(given) << "the stalled server was not noticed";
        server.readAgain();
        std::size_t received = 0;
        int receiveBuffer = 0;
        ASSERT_TRUE(server.waitForEnd(received, receiveBuffer)) << "the connection never ended at the server";
        ASSERT_GT(receiveBuffer, 0);
        EXPECT_GT(handed, 20u * static_cast<std::size_t>(receiveBuffer)) << "too little queued to tell";
        EXPECT_LE(received, static_cast<std::size_t>(receiveBuffer))
            << "of " << handed << " bytes handed, the server read " << received << " after the give-up";
    }
}

// A stop (a switch-off, a change of settings) that finds the server behind, with programme still queued
// in the kernel that the server has not taken, resets the connection too: a plain close would send that
// programme whenever the server reads again, beside the next connection. A stop while the server reads
// closes in order, everything handed reaching it.
TEST(StreamClientBase, AStopResetsAConnectionItsServerIsBehindOnAndClosesOneItKeepsUpWithInOrder) {
    for (const StalledProtocol protocol : {StalledProtocol::Icecast, StalledProtocol::Shoutcast}) {
        for (const bool serverReads : {false, true}) {
            SCOPED_TRACE(std::string(protocolName(protocol)) + (serverReads ? ", server reads" : ", server stalls"));
            StallThenReadServer server(protocol);
            if (serverReads) server.readAgain();
            std::unique_ptr<StreamClient> client = clientFor(protocol);
            std::string error;
            ASSERT_TRUE(client->connect(sourceConfigFor(protocol, server.port()), "audio/mpeg", error)) << error;
            // More than the server's receive buffer holds, less than the client's kernel takes without
            // blocking: the send returns at once and the rest waits in the client's queue.
            const std::vector<std::uint8_t> block(4096, 0x55);
            std::size_t handed = 0;
            for (int i = 0; i < 6; ++i) {
                ASSERT_TRUE(client->send(block.data(), block.size(), error)) << error;
                handed += block.size();
            }
            client->disconnect();
            if (!serverReads) server.readAgain();
            std::size_t received = 0;
            int receiveBuffer = 0;
            ASSERT_TRUE(server.waitForEnd(received, receiveBuffer)) << "the connection never ended at the server";
            if (serverReads) {
                EXPECT_TRUE(server.endedInOrder()) << "a stop with nothing held back resets the connection";
                // (Shoutcast's header lines follow the login the server read.)
                EXPECT_GE(received, handed);
            } else {
                ASSERT_GT(handed, 2u * static_cast<std::size_t>(receiveBuffer)) << "too little queued to tell";
                EXPECT_LE(received, static_cast<std::size_t>(receiveBuffer))
                    << "of " << handed << " bytes handed, the server read " << received << " after the stop";
            }
        }
    }
}

// A stop (or a switch-off) ends a login under way at once, wherever it waits: in a host-name lookup
// that hangs or for the server's answer. Icecast and Shoutcast alike; neither reports a failure of the
// server for it.
TEST(StreamClientBase, AStopEndsALoginUnderWayAtOnce) {
    using Clock = std::chrono::steady_clock;
    for (const StalledProtocol protocol : {StalledProtocol::Icecast, StalledProtocol::Shoutcast}) {
        for (const bool inLookup : {true, false}) {
            SCOPED_TRACE(std::string(protocolName(protocol)) + (inLookup ? ", in the host-name lookup" : ", for the answer"));
            // Silent servers: each takes the login's first bytes and answers nothing.
            test::ScriptedPeer icecast([](Poco::Net::StreamSocket&, const std::string&) {});
            const unsigned short p = test::freePortRun(2);
            test::ShoutcastPeer shoutcast({{static_cast<unsigned short>(p + 1), test::ShoutcastPeer::silence()},
                                           {p, test::ShoutcastPeer::silence()}},
                                          "");
            HangingResolver hanging;
            std::unique_ptr<StreamClient> client = clientFor(protocol);
            StreamConfig config = protocol == StalledProtocol::Icecast ? sourceConfigFor(protocol, icecast.port())
                                                                       : sourceConfigFor(protocol, p + 1);
            if (inLookup) {
                client->setHostLookup(std::make_shared<HostLookup>(hanging.resolver()));
                config.host = "radio.example";
            }
            std::atomic<bool> stop{false};
            client->setStopCheck([&stop] { return stop.load(); });
            std::atomic<bool> returned{false};
            std::string error;
            bool connected = true;
            std::thread login([&] {
                connected = client->connect(config, "audio/mpeg", error);
                returned = true;
            });
            const bool waiting = test::waitBounded([&] {
                if (inLookup) return hanging.entered.load() > 0;
                return protocol == StalledProtocol::Icecast ? !icecast.requests().empty()
                                                            : !shoutcast.connections().empty();
            }, std::chrono::seconds(10));
            const Clock::time_point stoppedAt = Clock::now();
            stop = true;
            const bool ended = test::waitBounded([&] { return returned.load(); }, std::chrono::seconds(10));
            const auto took = Clock::now() - stoppedAt;
            hanging.release();
            login.join();
            ASSERT_TRUE(waiting) << "the login never got to its wait: " << error;
            ASSERT_TRUE(ended);
            EXPECT_LT(took, std::chrono::milliseconds(500));
            EXPECT_FALSE(connected);
            EXPECT_NE(error.find("the output is being stopped or switched off"), std::string::npos) << error;
        }
    }
}

// A stop of the stream ends its title updates too, wherever they wait (a lookup that hangs, a server that
// does not answer), so that shutdown does not wait out their time-outs; nothing is logged for them.
TEST(StreamClientBase, AStopEndsTheStreamsTitleUpdatesAtOnce) {
    test::ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string& request) {
        if (request.rfind("SOURCE ", 0) == 0) test::sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
        // Title requests: held open, unanswered.
    });
    for (const bool inLookup : {true, false}) {
        SCOPED_TRACE(inLookup ? "in the host-name lookup" : "for the answer");
        test::LogCapture log("vantorel.stream.3");
        // The source's lookup is answered; the title's hangs.
        HangingResolver hanging(1);
        IcecastClient client;
        client.setTitleLog(std::make_shared<TitleUpdateLog>());
        client.setHostLookup(std::make_shared<HostLookup>(hanging.resolver()));
        std::atomic<bool> stop{false};
        client.setTitleStopCheck([&stop] { return stop.load(); });
        StreamConfig config;
        config.id = 3;
        config.host = inLookup ? "radio.example" : "127.0.0.1";
        config.port = peer.port();
        std::string error;
        ASSERT_TRUE(client.connect(config, "audio/mpeg", error)) << error;
        const std::size_t requestsBefore = peer.requests().size();
        client.updateMetadata(titled("Held - Title"));
        ASSERT_TRUE(test::waitBounded([&] {
            return inLookup ? hanging.entered.load() > 1 : peer.requests().size() > requestsBefore;
        }, std::chrono::seconds(10)));
        const auto stoppedAt = std::chrono::steady_clock::now();
        stop = true;
        EXPECT_TRUE(StreamClient::waitForTitleUpdates(std::chrono::seconds(10)));
        EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::milliseconds(500));
        hanging.release();
        EXPECT_FALSE(log.contains("did not take the title update")) << "a stop is no failure of the server";
    }
}

} // namespace stream_client_test
} // namespace
