#include "web/WsHandler.h"

#include "web/http/ConnectionLimits.h"
#include "web/http/Server.h"
#include "web/LogLimiter.h"
#include "persistence/Settings.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"
#include "engines/host/VantorelEngine.h"

#include "support/LogTap.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/WsPing.h"
#include "support/WsTestHarness.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace ws_handler_test {
using namespace vantorel;
using namespace std::chrono_literals;
using vantorel::test::NetNamespace;
using vantorel::test::RawHttpConnection;
using vantorel::test::RawReply;
using vantorel::test::RawRequest;
using vantorel::test::ScopedLogTap;
using vantorel::test::TemporaryFolder;
using vantorel::test::WsFrame;
using vantorel::test::connectWs;
using vantorel::test::receiveWsFrame;
using vantorel::test::waitForClients;
using Poco::Net::WebSocket;

namespace {

// Replaces the handler's clock, and the log limiter's, for one test; time moves only when the test says
// so. Every read of the handler's clock is counted, so a test can wait until a session has looked at the
// clock after it was moved.
class ManualClock {
public:
    explicit ManualClock(std::chrono::nanoseconds start = 1000s) : now_(start.count()) {
        WsHandler::setClockForTesting([this] {
            reads_.fetch_add(1);
            return std::chrono::nanoseconds(now_.load());
        });
        LogLimiter::setClockForTesting([this] { return std::chrono::nanoseconds(now_.load()); });
    }
    ~ManualClock() {
        WsHandler::setClockForTesting({});
        LogLimiter::setClockForTesting({});
    }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void advance(std::chrono::nanoseconds step) { now_ += step.count(); }
    std::int64_t reads() const { return reads_.load(); }
    // Waits until the clock has been read `count` more times than `since`.
    bool waitForReads(std::int64_t since, std::int64_t count) const {
        for (int i = 0; i < 4000; ++i) {
            if (reads_.load() >= since + count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    std::atomic<std::int64_t> now_;
    std::atomic<std::int64_t> reads_{0};
};

Poco::Logger& testLogger() { return Poco::Logger::get("vantorel.ws.test"); }

} // namespace

TEST(SanitizeForLog, ControlBytesAreReplacedAndLongTextIsCutOnACharacterBoundary) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string seventy(70, 'a');
    // 63 ASCII bytes, then a two-byte character at 63..64: a cut at 64 would split it.
    const std::string split = std::string(63, 'b') + "\xc3\xa9" + "tail";
    const Case cases[] = {
        {"plain", 64, "plain"},
        {"a\x01" "b", 64, "a?b"},
        {"tab\there\r\nnext\x7f", 64, "tab?here??next?"},
        {seventy, 64, std::string(64, 'a') + "..."},
        {std::string(64, 'c'), 64, std::string(64, 'c')},
        {split, 64, std::string(63, 'b') + "..."},
        {split, 65, std::string(63, 'b') + "\xc3\xa9" + "..."},
        {"caf\xc3\xa9", 64, "caf\xc3\xa9"}, // UTF-8 is kept as it is
        {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac..."},
        {"\x80\x80\x80", 1, "..."},       // only continuation bytes: backs off to nothing
        {"", 64, ""},
        {"abc", 0, "..."},
        // Whatever a client sends, the log file stays valid UTF-8 and one line per message.
        {"a\xff" "b", 64, "a?b"},
        {"caf\xc3", 64, "caf?"},                          // a character cut off at the end of the text
        {"\xc3(x", 64, "?(x"},                            // a lead byte without its continuation
        {"\xc0\xaf", 64, "??"},                           // overlong "/"
        {"\xe0\x80\xaf", 64, "???"},                      // overlong, three bytes
        {"\xed\xa0\x80", 64, "???"},                      // a surrogate
        {"\xf4\x90\x80\x80", 64, "????"},                 // beyond U+10FFFF
        {"\xf0\x9f\x8e\xb5 ok", 64, "\xf0\x9f\x8e\xb5 ok"}, // four bytes, valid
        {"a\xc2\x85" "b", 64, "a??b"},                     // NEL, a C1 control
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", 64, "a???b???"},  // line and paragraph separators
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeForLog(c.text, c.limit), c.expected) << c.text << " / " << c.limit;
    }
}

TEST(WarnUnknownType, TheTypeIsSanitisedInTheLineAndInTheKey) {
    ManualClock clock;
    ScopedLogTap tap({"vantorel.ws.test"});
    const std::string longType = "evil\x01\n" + std::string(80, 'x');
    const std::string shown = "evil??" + std::string(58, 'x') + "...";

    warnUnknownType(testLogger(), longType, "10.1.2.3");
    // The same sanitised type from the same peer is one key; another peer is another key.
    warnUnknownType(testLogger(), "evil\x02\r" + std::string(90, 'x'), "10.1.2.3");
    warnUnknownType(testLogger(), longType, "local");

    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 2u) << tap->dump();
    EXPECT_EQ(lines[0].text, "WebSocket message \"" + shown +
                                 "\" from 10.1.2.3 dropped: this service does not know it -- usually a page from "
                                 "another version of Vantorel, which reloading fixes");
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_NE(lines[1].text.find("\" from local dropped"), std::string::npos);
}

namespace {

const std::string kWelcome = R"({"pluginId":"vantorel","type":"session.welcome"})";
const std::string kPing = R"({"type":"ping"})";
constexpr int kFin = WebSocket::FRAME_FLAG_FIN;

// A text message that the dispatcher answers with "pong" only when it arrives whole: a "ping" padded
// to exactly `bytes` bytes.
std::string paddedPing(std::size_t bytes) {
    const std::string head = R"({"type":"ping","pad":")";
    const std::string tail = R"("})";
    return head + std::string(bytes - head.size() - tail.size(), 'p') + tail;
}

bool isPong(const WsFrame& frame) {
    return frame.opcode() == WebSocket::FRAME_OP_TEXT && frame.payload.find(R"("type":"pong")") != std::string::npos;
}

void sendText(WebSocket& socket, const std::string& text, int flags = WebSocket::FRAME_TEXT) {
    socket.sendFrame(text.data(), static_cast<int>(text.size()), flags);
}

// Reads frames until the server's close frame (or the end of the connection); true when the session
// closed it with a normal closure.
bool waitForServerClose(WebSocket& socket) {
    for (int i = 0; i < 100; ++i) {
        WsFrame frame;
        try {
            frame = receiveWsFrame(socket);
        } catch (const Poco::Exception&) {
            return false;
        }
        if (frame.opcode() == WebSocket::FRAME_OP_CLOSE) return frame.payload.size() >= 2 &&
                                                                  static_cast<unsigned char>(frame.payload[0]) == 0x03 &&
                                                                  static_cast<unsigned char>(frame.payload[1]) == 0xE8;
        if (frame.flags == 0 && frame.payload.empty()) return false;
    }
    return false;
}

// Upgrade request headers as a browser on this machine sends them.
RawRequest upgradeRequest(unsigned short port, const std::string& upgrade = "websocket") {
    RawRequest request;
    request.target = "/ws";
    request.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                       {"Connection", "Upgrade"},
                       {"Upgrade", upgrade},
                       {"Sec-WebSocket-Version", "13"},
                       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    return request;
}

// The real HTTP server with the real router in front of the sessions, shut down the way the service
// does it: stopping flag, listener, sockets, then the wait for the handlers.
class Rig {
public:
    Rig(const std::string& cfgPath, VantorelEngine* engine = nullptr, int threads = 32,
        const std::string& address = "127.0.0.1", Settings* settings = nullptr) {
        server = std::make_unique<Server>(address, 0, threads, 32, nullptr, &registry, engine, nullptr, settings,
                                          cfgPath);
        server->start();
    }
    ~Rig() {
        registry.setStopping();
        server->stopAccepting();
        registry.closeAll();
        EXPECT_TRUE(server->waitForHandlers(10000));
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    unsigned short port() const { return server->boundPort(); }

    // A browser on this machine that has read its greeting.
    std::unique_ptr<WebSocket> open(bool bypassed = false) {
        auto socket = connectWs(port());
        const WsFrame welcome = receiveWsFrame(*socket);
        EXPECT_EQ(welcome.payload, kWelcome);
        const WsFrame bypass = receiveWsFrame(*socket);
        EXPECT_EQ(bypass.payload, std::string(R"({"bypassed":)") + (bypassed ? "true" : "false") +
                                      R"(,"type":"vantorel.bypass.state"})");
        return socket;
    }

    WsClientRegistry registry;
    std::unique_ptr<Server> server;
};

class WsSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        UiAuth::resetForTesting();
        UiAuth::setHostNameForTesting("studio-pc");
        UiAuth::load(folder_.file("ui_password.dat"));
    }
    void TearDown() override { UiAuth::resetForTesting(); }

    std::string cfgPath() const { return folder_.file("vantorel.cfg"); }

    ManualClock clock_;
    TemporaryFolder folder_;
};

} // namespace

TEST_F(WsSessionTest, UpgradeHeaderDecidesBetweenTheHandshakeAndA400) {
    ScopedLogTap log({"vantorel.ws"});
    Rig rig(cfgPath());
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers; // replaces the Upgrade header
        int status;
    };
    const std::string upgradeRequired = R"({"ok":false,"error":"WS upgrade required at /ws"})";
    const Case cases[] = {
        {{}, 400},
        {{{"Upgrade", "websocket, h2c"}}, 400},
        {{{"Upgrade", "websockets"}}, 400},
        {{{"Upgrade", "h2c"}}, 400},
        {{{"Upgrade", "websocket"}}, 101},
        {{{"Upgrade", "WebSocket"}}, 101},
        {{{"Upgrade", "WEBSOCKET"}}, 101},
    };
    for (const Case& c : cases) {
        RawRequest request = upgradeRequest(rig.port());
        request.headers.erase(request.headers.begin() + 2);
        for (const auto& header : c.headers) request.headers.push_back(header);
        RawHttpConnection connection("127.0.0.1", rig.port());
        const RawReply reply = connection.exchange(request);
        const std::string label = c.headers.empty() ? "no Upgrade" : c.headers[0].second;
        EXPECT_EQ(reply.status, c.status) << label;
        if (c.status == 400) {
            EXPECT_EQ(reply.body, upgradeRequired) << label;
        }
    }
}

TEST_F(WsSessionTest, ARejectedHandshakeIsLoggedAndTheConnectionClosedWithoutAReply) {
    ScopedLogTap log({"vantorel.ws"});
    Rig rig(cfgPath());
    struct Case {
        std::string header, value; // replaced or, with an empty value, removed
        std::string logged;
    };
    const Case cases[] = {
        {"Connection", "keep-alive", "WS upgrade failed: WebSocket Exception: No WebSocket handshake"},
        {"Sec-WebSocket-Version", "12", "WS upgrade failed: WebSocket Exception: Unsupported WebSocket version"},
        {"Sec-WebSocket-Key", "", "WS upgrade failed: WebSocket Exception: Missing Sec-WebSocket-Key"},
    };
    for (const Case& c : cases) {
        log->clear();
        RawRequest request = upgradeRequest(rig.port());
        for (auto it = request.headers.begin(); it != request.headers.end(); ++it) {
            if (it->first != c.header) continue;
            if (c.value.empty()) {
                request.headers.erase(it);
            } else {
                it->second = c.value;
            }
            break;
        }
        RawHttpConnection connection("127.0.0.1", rig.port());
        connection.write(request);
        // The connection ends with no reply, rather than keeping the client waiting.
        try {
            connection.read();
            ADD_FAILURE() << c.header << ": a reply arrived";
        } catch (const Poco::TimeoutException&) {
            ADD_FAILURE() << c.header << ": the connection stayed open without a reply";
        } catch (const Poco::Exception&) {
        }
        EXPECT_TRUE(log->contains(c.logged, Poco::Message::PRIO_ERROR)) << log->dump();
    }
    EXPECT_EQ(rig.registry.clientCount(), 0u);
}

TEST_F(WsSessionTest, AFailedHandshakeQuotingAHeaderIsOneValidLineWrittenOncePerWindow) {
    LogLimiter::instance().resetForTesting();
    ScopedLogTap log({"vantorel.ws"});
    Rig rig(cfgPath());
    // The library decodes an encoded word in a header value and quotes the version it refuses: carriage
    // return, line feed, the C1 control NEL, the line separator and a byte that is no UTF-8.
    const auto failHandshake = [&](const std::string& version) {
        RawRequest request = upgradeRequest(rig.port());
        for (auto& header : request.headers) {
            if (header.first == "Sec-WebSocket-Version") header.second = version;
        }
        RawHttpConnection connection("127.0.0.1", rig.port());
        connection.write(request);
        try {
            connection.read();
            ADD_FAILURE() << version << ": a reply arrived";
        } catch (const Poco::Exception&) {
        }
    };
    const std::string hostile = "=?UTF-8?Q?1=0D=0A2026-01-01_[Error]_forged=C2=85=E2=80=A8=FF?=";
    const std::string fragment = "WS upgrade failed: WebSocket Exception: Unsupported WebSocket version";
    const auto failures = [&] { return log->count(fragment, Poco::Message::PRIO_ERROR); };

    failHandshake(hostile);
    ASSERT_EQ(failures(), 1) << log->dump();
    for (const auto& line : log->lines()) EXPECT_TRUE(test::staysOneValidLine(line.text)) << line.text;
    EXPECT_TRUE(log->contains("forged")) << log->dump();   // the decoded text is what the line shows

    // Repeats of the same failure are counted within the window; another failure has a line of its own.
    failHandshake(hostile);
    failHandshake(hostile);
    EXPECT_EQ(failures(), 1) << log->dump();
    failHandshake("12");
    EXPECT_EQ(failures(), 2) << log->dump();
    clock_.advance(LogLimiter::kWindow);
    failHandshake(hostile);
    ASSERT_EQ(failures(), 3) << log->dump();
    EXPECT_NE(log->lines().back().text.find(" (2 more since the last line)"), std::string::npos) << log->dump();
    EXPECT_EQ(rig.registry.clientCount(), 0u);
}

TEST_F(WsSessionTest, TheGreetingIsExactlyTheWelcomeAndTheBypassState) {
    struct Case {
        bool withEngine;
        bool bypass;
    };
    for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        std::unique_ptr<VantorelEngine> engine;
        if (c.withEngine) {
            engine = std::make_unique<VantorelEngine>(EngineConfig{});
            engine->setBypass(c.bypass);
        }
        Rig rig(cfgPath(), engine.get());
        auto socket = rig.open(c.bypass);
        // The next frame answers the browser's own message: nothing else was sent in between.
        sendText(*socket, kPing);
        EXPECT_TRUE(isPong(receiveWsFrame(*socket))) << c.withEngine << c.bypass;
    }
}

TEST_F(WsSessionTest, OneSessionsTabsFromSeveralAddressesLeaveAnotherOperatorHisAndTheMachineItselfAlwaysGetsItsOwn) {
    ScopedLogTap log({"vantorel.ws"});
    const std::string salt = "0123456789abcdef0123456789abcdef";
    std::ofstream(folder_.file("ui_password.dat")) << "pbkdf2$10$" << salt << "$" << UiAuth::derive("pw", salt, 10);
    UiAuth::load(folder_.file("ui_password.dat"));
    const std::string first = UiAuth::createSession();
    const std::string second = UiAuth::createSession();
    Rig rig(cfgPath());
    const ConnectionLimits::Bounds bounds;

    // Tabs behind a reverse proxy on this machine, each on a connection of the proxy's: the client's address
    // is the one the proxy names. 503 when refused.
    auto openForwarded = [&](const std::string& client, const std::string& token, int* refusedWith) {
        Poco::Net::HTTPClientSession session("127.0.0.1", rig.port());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Cookie", "vantorel_session=" + token);
        request.set("X-Forwarded-For", client);
        Poco::Net::HTTPResponse response;
        std::unique_ptr<WebSocket> socket;
        try {
            socket = std::make_unique<WebSocket>(session, request, response);
            socket->setReceiveTimeout(Poco::Timespan(20, 0));
            EXPECT_EQ(receiveWsFrame(*socket).payload, kWelcome);
        } catch (const Poco::Net::WebSocketException&) {
            *refusedWith = static_cast<int>(response.getStatus());
        }
        return socket;
    };
    // The first operator's session opens tabs from three addresses in turn until one is refused.
    const std::string addresses[] = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
    std::vector<std::unique_ptr<WebSocket>> tabs;
    int refused = 0;
    for (int i = 0; refused == 0 && i < 30; ++i) {
        auto tab = openForwarded(addresses[i % 3], first, &refused);
        if (tab) tabs.push_back(std::move(tab));
    }
    EXPECT_EQ(tabs.size(), static_cast<std::size_t>(bounds.webSocketsPerSession));
    EXPECT_EQ(refused, 503);
    EXPECT_TRUE(log->waitFor("its login session holds 8 WebSockets already, the most for one session")) << log->dump();

    // Another operator, at one of those addresses and at an address of his own, gets his tabs.
    int otherRefused = 0;
    auto otherAtShared = openForwarded(addresses[0], second, &otherRefused);
    EXPECT_NE(otherAtShared, nullptr) << otherRefused;
    auto otherAtOwn = openForwarded("198.51.100.9", second, &otherRefused);
    EXPECT_NE(otherAtOwn, nullptr) << otherRefused;

    // An address holds as many as one address may, whichever sessions its tabs belong to.
    const std::string third = UiAuth::createSession();
    std::vector<std::unique_ptr<WebSocket>> shared;
    int sharedRefused = 0;
    const int atFirst = static_cast<int>((tabs.size() + 2) / 3) + 1; // the first operator's and the other's
    for (int i = atFirst; sharedRefused == 0 && i < 30; ++i) {
        auto tab = openForwarded(addresses[0], i % 2 == 0 ? third : UiAuth::createSession(), &sharedRefused);
        if (tab) shared.push_back(std::move(tab));
    }
    EXPECT_EQ(atFirst + static_cast<int>(shared.size()), bounds.webSocketsPerAddress);
    EXPECT_EQ(sharedRefused, 503);
    EXPECT_TRUE(log->waitFor("WS refused: 198.51.100.1 holds 8 WebSockets already, the most for one address"))
        << log->dump();

    // The machine itself is let in whatever the others hold, as many tabs as it opens.
    std::vector<std::unique_ptr<WebSocket>> own;
    for (int i = 0; i < 24; ++i) own.push_back(rig.open());
    EXPECT_TRUE(vantorel::test::answersPing(*own.back()));
    RawRequest me;
    me.target = "/api/me";
    EXPECT_EQ(vantorel::test::rawExchange("127.0.0.1", rig.port(), me).status, 200);

    // One of the first operator's tabs leaving makes room for his next.
    tabs.back()->shutdown();
    tabs.pop_back();
    ASSERT_TRUE(waitForClients(rig.registry, tabs.size() + 2 + shared.size() + own.size()));
    int again = 0;
    auto next = openForwarded(addresses[1], first, &again);
    EXPECT_NE(next, nullptr) << again;
}

TEST_F(WsSessionTest, AClientBehindAProxyHoldsItsFewWebSocketsAndTheMachineItselfStillGetsItsOwn) {
    ScopedLogTap log({"vantorel.ws"});
    const std::string salt = "0123456789abcdef0123456789abcdef";
    std::ofstream(folder_.file("ui_password.dat")) << "pbkdf2$10$" << salt << "$" << UiAuth::derive("pw", salt, 10);
    UiAuth::load(folder_.file("ui_password.dat"));
    const std::string token = UiAuth::createSession();
    Rig rig(cfgPath(), nullptr, 32);

    // Tabs of one client behind a reverse proxy on this machine, each on a connection of the proxy's.
    auto openForwarded = [&](const std::string& client, int* refusedWith, const std::string& own = {}) {
        Poco::Net::HTTPClientSession session("127.0.0.1", rig.port());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Cookie", "vantorel_session=" + (own.empty() ? token : own));
        request.set("X-Forwarded-For", client);
        Poco::Net::HTTPResponse response;
        std::unique_ptr<WebSocket> socket;
        try {
            socket = std::make_unique<WebSocket>(session, request, response);
            socket->setReceiveTimeout(Poco::Timespan(20, 0));
            EXPECT_EQ(receiveWsFrame(*socket).payload, kWelcome);
        } catch (const Poco::Net::WebSocketException&) {
            *refusedWith = static_cast<int>(response.getStatus());
        }
        return socket;
    };
    std::vector<std::unique_ptr<WebSocket>> tabs;
    int refused = 0;
    while (refused == 0 && tabs.size() < 30) {
        auto tab = openForwarded("198.51.100.7", &refused);
        if (tab) tabs.push_back(std::move(tab));
    }
    EXPECT_EQ(tabs.size(), static_cast<std::size_t>(ConnectionLimits::Bounds{}.webSocketsPerAddress));
    EXPECT_EQ(refused, 503);
    EXPECT_TRUE(log->waitFor("WS refused: 198.51.100.7 holds 8 WebSockets already, the most for one address"))
        << log->dump();
    EXPECT_TRUE(log->contains("WS open (peer=198.51.100.7, clients=1)")) << log->dump();
    // Another client behind the same proxy, logged in on a session of its own, has tabs of its own, and so
    // has the machine itself.
    int otherRefused = 0;
    auto other = openForwarded("198.51.100.8", &otherRefused, UiAuth::createSession());
    EXPECT_NE(other, nullptr) << otherRefused;
    auto own = rig.open();
    EXPECT_TRUE(vantorel::test::answersPing(*own));
    ASSERT_TRUE(waitForClients(rig.registry, tabs.size() + 2));
    own->shutdown();
    other.reset();
    tabs.clear();
    ASSERT_TRUE(waitForClients(rig.registry, 0));
}

TEST_F(WsSessionTest, FramesUpToTheBufferAreAssembledAndALargerFrameEndsTheSession) {
    ScopedLogTap log({"vantorel.ws"});
    Rig rig(cfgPath());

    auto socket = rig.open();
    // Exactly one frame buffer: handed on.
    sendText(*socket, paddedPing(16384));
    EXPECT_TRUE(isPong(receiveWsFrame(*socket)));

    // Three frames of 16000 bytes: one message of 48000 bytes, handed on once and whole.
    const std::string whole = paddedPing(48000);
    sendText(*socket, whole.substr(0, 16000), WebSocket::FRAME_OP_TEXT);
    sendText(*socket, whole.substr(16000, 16000), WebSocket::FRAME_OP_CONT);
    sendText(*socket, whole.substr(32000), kFin | WebSocket::FRAME_OP_CONT);
    EXPECT_TRUE(isPong(receiveWsFrame(*socket)));
    sendText(*socket, kPing);
    EXPECT_TRUE(isPong(receiveWsFrame(*socket)));
    EXPECT_FALSE(log->contains("not a JSON object")) << log->dump();

    // One byte more than the frame buffer in a single frame ends the session.
    sendText(*socket, paddedPing(16385));
    EXPECT_TRUE(waitForServerClose(*socket));
    ASSERT_TRUE(log->waitFor("WS closed (clients left=0)"));
    EXPECT_TRUE(log->contains("WS exception: WebSocket Exception: Insufficient buffer for payload size 16385",
                              Poco::Message::PRIO_WARNING))
        << log->dump();
}

TEST_F(WsSessionTest, FramesBeyondTheMessageLimitAreDroppedAndTheRestIsHandedOn) {
    ScopedLogTap log({"vantorel.ws"});
    Rig rig(cfgPath());
    auto socket = rig.open();

    // Exactly 10485760 bytes of valid JSON in 640 frames, then two frames of junk that would pass the
    // limit: only a message without the junk parses and is answered.
    const std::string kept = paddedPing(WsHandler::kMessageBytes);
    const std::size_t frame = 16384;
    for (std::size_t at = 0; at < kept.size(); at += frame) {
        sendText(*socket, kept.substr(at, frame), at == 0 ? WebSocket::FRAME_OP_TEXT : WebSocket::FRAME_OP_CONT);
    }
    sendText(*socket, std::string(frame, ']'), WebSocket::FRAME_OP_CONT);
    sendText(*socket, "]", kFin | WebSocket::FRAME_OP_CONT);
    EXPECT_TRUE(isPong(receiveWsFrame(*socket)));

    // The next message starts empty again.
    sendText(*socket, kPing);
    EXPECT_TRUE(isPong(receiveWsFrame(*socket)));
    EXPECT_FALSE(log->contains("not a JSON object")) << log->dump();
}

TEST_F(WsSessionTest, ControlAndBinaryFramesOnlyKeepTheSessionAliveAndSilenceEndsIt) {
    ScopedLogTap log({"vantorel.ws"});
    Rig rig(cfgPath());
    auto socket = rig.open();

    struct Kind {
        const char* name;
        int flags;
    };
    const Kind kinds[] = {
        {"binary", WebSocket::FRAME_BINARY},
        {"pong", kFin | WebSocket::FRAME_OP_PONG},
        {"ping", kFin | WebSocket::FRAME_OP_PING},
    };
    for (const Kind& kind : kinds) {
        // 179 s since the last frame: still open. The frame resets the silence; the two clock reads
        // after it (the frame's own and at least one receive time-out) show that the session looked
        // at the moved clock.
        clock_.advance(179s);
        const auto reads = clock_.reads();
        sendText(*socket, "payload", kind.flags);
        ASSERT_TRUE(clock_.waitForReads(reads, 2)) << kind.name;
    }
    // Had any of them not counted, 358 s of silence would have closed the session by now. The protocol's
    // ping was answered with the protocol's pong, as RFC 6455 asks, carrying the ping's payload; the next
    // text frame is the answer to this message.
    sendText(*socket, kPing);
    WsFrame reply = receiveWsFrame(*socket);
    if (reply.opcode() == WebSocket::FRAME_OP_PONG) {
        EXPECT_EQ(reply.payload, "payload");
        reply = receiveWsFrame(*socket);
    }
    EXPECT_TRUE(isPong(reply)) << reply.flags << " " << reply.payload;
    EXPECT_FALSE(log->contains("silent for"));

    clock_.advance(181s);
    ASSERT_TRUE(log->waitFor("WS client local silent for 180 s -- closed (a browser pings every 15 s)"))
        << log->dump();
    EXPECT_TRUE(waitForServerClose(*socket));
    EXPECT_TRUE(log->waitFor("WS closed (clients left=0)"));
}

TEST_F(WsSessionTest, AnEmptyFrameEndsTheSession) {
    struct Case {
        const char* name;
        int flags;
    };
    const Case cases[] = {
        {"text", WebSocket::FRAME_TEXT},
        {"ping", kFin | WebSocket::FRAME_OP_PING},
    };
    for (const Case& c : cases) {
        ScopedLogTap log({"vantorel.ws"});
        Rig rig(cfgPath());
        auto socket = rig.open();
        auto other = rig.open();
        ASSERT_TRUE(waitForClients(rig.registry, 2));
        sendText(*socket, "", c.flags);
        EXPECT_TRUE(waitForServerClose(*socket)) << c.name;
        EXPECT_TRUE(log->waitFor("WS closed (clients left=1)")) << c.name << log->dump();
        // The other browser is untouched.
        sendText(*other, kPing);
        EXPECT_TRUE(isPong(receiveWsFrame(*other))) << c.name;
    }
}

TEST_F(WsSessionTest, AMessageCompletedDuringShutdownIsNotHandedOn) {
    ScopedLogTap log({"vantorel.ws"});
    Rig rig(cfgPath());
    auto socket = rig.open();
    const std::string whole = paddedPing(2000);
    sendText(*socket, whole.substr(0, 1000), WebSocket::FRAME_OP_TEXT);
    rig.registry.setStopping();
    try {
        sendText(*socket, whole.substr(1000), kFin | WebSocket::FRAME_OP_CONT);
    } catch (const Poco::Exception&) {
        // The session may already have left.
    }
    // The session ends with its close frame; no pong ever comes.
    bool pong = false;
    bool closed = false;
    for (int i = 0; i < 10 && !closed; ++i) {
        try {
            const WsFrame frame = receiveWsFrame(*socket);
            pong = pong || isPong(frame);
            closed = frame.opcode() == WebSocket::FRAME_OP_CLOSE || frame.payload.empty();
        } catch (const Poco::Exception&) {
            closed = true;
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(pong);
    EXPECT_TRUE(log->waitFor("WS closed (clients left=0)"));
}

TEST_F(WsSessionTest, SolosOfALeavingBrowserAreClearedAndEveryoneIsTold) {
    ScopedLogTap log({"vantorel.ws"});
    ScopedLogTap engineLog({"vantorel.engine"});
    VantorelEngine engine{EngineConfig{}};
    Rig rig(cfgPath(), &engine);
    auto owner = rig.open();
    auto other = rig.open();
    auto third = rig.open();

    const std::string twoSolos = R"({"type":"vantorel.solo","mbagc":-1,"mbc":2,"autoeq":4,"dehiss":-1})";
    sendText(*owner, R"({"type":"vantorel.solo.set","kind":"mbc","band":2})");
    sendText(*owner, R"({"type":"vantorel.solo.set","kind":"autoeq","band":4})");
    for (auto* browser : {owner.get(), other.get(), third.get()}) {
        EXPECT_NE(receiveWsFrame(*browser).payload.find(R"("mbc":2)"), std::string::npos);
        EXPECT_EQ(receiveWsFrame(*browser).payload, twoSolos);
    }
    // Another browser's solo stays when the owner leaves.
    sendText(*other, R"({"type":"vantorel.solo.set","kind":"dehiss","band":1})");
    for (auto* browser : {owner.get(), other.get(), third.get()}) {
        EXPECT_NE(receiveWsFrame(*browser).payload.find(R"("dehiss":1)"), std::string::npos);
    }

    owner->shutdown();
    const std::string cleared = R"({"type":"vantorel.solo","mbagc":-1,"mbc":-1,"autoeq":-1,"dehiss":1})";
    for (auto* browser : {other.get(), third.get()}) {
        EXPECT_EQ(receiveWsFrame(*browser).payload, cleared);
        // Exactly once: the next frame answers this browser's own message.
        sendText(*browser, kPing);
        EXPECT_TRUE(isPong(receiveWsFrame(*browser)));
    }
    ASSERT_TRUE(log->waitFor("WS closed (clients left=2)"));
    EXPECT_EQ(log->count("solo cleared: owning client disconnected", Poco::Message::PRIO_WARNING), 1)
        << log->dump();
    EXPECT_TRUE(engineLog->contains("solo cleared: mbc"));
    EXPECT_TRUE(engineLog->contains("solo cleared: autoeq"));
    EXPECT_EQ(rig.registry.soloOwner("mbc"), nullptr);
    EXPECT_EQ(rig.registry.soloOwner("autoeq"), nullptr);
    EXPECT_NE(rig.registry.soloOwner("dehiss"), nullptr);

    // A browser without solos leaves without touching them.
    third->shutdown();
    ASSERT_TRUE(log->waitFor("WS closed (clients left=1)"));
    EXPECT_EQ(log->count("solo cleared: owning client disconnected"), 1);
    EXPECT_EQ(engine.soloJson(), cleared);
}

namespace {

// One message per preset, as the browser imports a file.
std::string importOf(const std::string& name) {
    return R"({"type":"vantorel.preset.import","data":{")" + name + R"(":{"glue":{"ratio":3}}}})";
}

// What a browser reads until a preset list that names `last`: the lists and the import results on the way.
struct ImportView {
    int lists = 0;
    int results = 0;
    bool sawLast = false;
};
ImportView readUntilListed(WebSocket& browser, const std::string& last) {
    ImportView view;
    // The 20 s receive time-out of the test socket bounds each read.
    for (int frames = 0; frames < 10000 && !view.sawLast; ++frames) {
        const std::string payload = receiveWsFrame(browser).payload;
        if (payload.empty()) break;
        if (payload.find(R"("type":"vantorel.preset.import.result")") != std::string::npos) ++view.results;
        if (payload.find(R"("type":"vantorel.preset.list")") != std::string::npos) {
            ++view.lists;
            view.sawLast = payload.find('"' + last + '"') != std::string::npos;
        }
    }
    return view;
}

} // namespace

TEST_F(WsSessionTest, AnImportBurstSendsThePresetListOnceItEndsToEveryBrowser) {
    VantorelEngine engine{EngineConfig{}};
    Settings settings(folder_.file("settings.json"));
    Rig rig(cfgPath(), &engine, 32, "127.0.0.1", &settings);
    auto importer = rig.open();
    auto watcher = rig.open();

    // A file of many presets, sent back to back: one list for the burst, not one per preset, and it
    // comes without the browser asking for anything more.
    const int imported = 40;
    for (int i = 0; i < imported; ++i) sendText(*importer, importOf("Burst " + std::to_string(100 + i)));
    const std::string last = "Burst " + std::to_string(100 + imported - 1);
    const ImportView mine = readUntilListed(*importer, last);
    EXPECT_TRUE(mine.sawLast);
    EXPECT_EQ(mine.results, imported);
    EXPECT_LT(mine.lists, imported);
    const ImportView theirs = readUntilListed(*watcher, last);
    EXPECT_TRUE(theirs.sawLast);
    EXPECT_EQ(theirs.results, 0);
    EXPECT_LT(theirs.lists, imported);
    EXPECT_EQ(settings.userPresetNames().size(), static_cast<std::size_t>(imported));

    // What the browser sends next finds the list of what it imported already sent.
    sendText(*importer, importOf("Then"));
    sendText(*importer, kPing);
    const std::string afterImport[] = {"vantorel.preset.import.result", "vantorel.preset.list", "pong"};
    for (const std::string& type : afterImport) {
        EXPECT_NE(receiveWsFrame(*importer).payload.find("\"type\":\"" + type + "\""), std::string::npos) << type;
    }
    EXPECT_TRUE(readUntilListed(*watcher, "Then").sawLast);

    // A browser that leaves in the middle of its import still leaves the list to the others.
    sendText(*importer, importOf("Parting"));
    importer->shutdown();
    const ImportView parting = readUntilListed(*watcher, "Parting");
    EXPECT_TRUE(parting.sawLast);
    EXPECT_EQ(parting.lists, 1);
}

TEST_F(WsSessionTest, TheCloseLineCountsTheMeterTicksTheBrowserMissed) {
    ScopedLogTap log({"vantorel.ws"});
    Rig rig(cfgPath());
    // A browser that reads nothing while 12 MB of ticks are offered: the link fills up and the rest are
    // skipped.
    auto socket = connectWs(rig.port());
    ASSERT_TRUE(waitForClients(rig.registry, 1));
    const std::string tick = R"({"type":"vantorel.meters.tick","pad":")" + std::string(4000, 'm') + R"("})";
    const int sent = 3000;
    for (int i = 0; i < sent; ++i) rig.registry.sendMeters(tick);

    // Count what arrived, up to a marker that the registry sends (and waits for) after the ticks.
    std::atomic<int> received{0};
    std::atomic<bool> broken{false};
    std::thread reader([&] {
        try {
            for (;;) {
                const WsFrame frame = receiveWsFrame(*socket);
                if (frame.payload == "marker" || frame.payload.empty()) return;
                if (frame.payload == tick) ++received;
            }
        } catch (const Poco::Exception&) {
            broken = true;
        }
    });
    rig.registry.broadcastAll("marker");
    reader.join();
    ASSERT_FALSE(broken);
    const int skipped = sent - received.load();
    ASSERT_GT(skipped, 0) << "the link never filled up";

    socket->shutdown();
    ASSERT_TRUE(log->waitFor("WS closed (clients left=0; ")) << log->dump();
    EXPECT_TRUE(log->contains("WS closed (clients left=0; " + std::to_string(skipped) +
                                  " meter ticks skipped while its link was full)",
                              Poco::Message::PRIO_INFORMATION))
        << log->dump();
}

TEST_F(WsSessionTest, ABrowserOnAnotherMachineIsNamedByItsAddress) {
    ScopedLogTap log({"vantorel.ws"});
    NetNamespace ns;
    if (!ns.ok()) {
        if (vantorel::test::runningInCi()) FAIL() << "cannot create a network namespace: " << ns.error();
        GTEST_SKIP() << "network namespaces cannot be made here: " << ns.error();
    }
    const std::string salt = "0123456789abcdef0123456789abcdef";
    std::ofstream(folder_.file("ui_password.dat")) << "pbkdf2$10$" << salt << "$" << UiAuth::derive("pw", salt, 10);
    UiAuth::load(folder_.file("ui_password.dat"));
    const std::string token = UiAuth::createSession();

    // A dual-stack listener sees the IPv4 client as an IPv4-mapped IPv6 address; the label is the same.
    for (const std::string& bindAddress : {ns.hostAddress(), std::string("0.0.0.0")}) {
        log->clear();
        Rig rig(cfgPath(), nullptr, 32, bindAddress);
        ns.run([&] {
            Poco::Net::HTTPClientSession session(ns.hostAddress(), rig.port());
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
            request.set("Cookie", "vantorel_session=" + token);
            Poco::Net::HTTPResponse response;
            WebSocket socket(session, request, response);
            socket.setReceiveTimeout(Poco::Timespan(20, 0));
            EXPECT_EQ(receiveWsFrame(socket).payload, kWelcome);
            socket.shutdown();
            waitForServerClose(socket);
        });
        EXPECT_TRUE(log->waitFor("WS closed (clients left=0)")) << bindAddress;
        EXPECT_TRUE(log->contains("WS open (peer=" + ns.clientAddress() + ", clients=1)"))
            << bindAddress << "\n" << log->dump();
    }
}

TEST_F(WsSessionTest, ABrowserOnAnotherMachineIsClosedWhenItsLoginSessionEnds) {
    ScopedLogTap log({"vantorel.ws"});
    NetNamespace ns;
    if (!ns.ok()) {
        if (vantorel::test::runningInCi()) FAIL() << "cannot create a network namespace: " << ns.error();
        GTEST_SKIP() << "network namespaces cannot be made here: " << ns.error();
    }
    const std::string salt = "0123456789abcdef0123456789abcdef";
    const std::string passwordFile = folder_.file("ui_password.dat");

    enum class Ending { Logout, PasswordChanged, PasswordCleared };
    struct Case {
        Ending ending;
        const char* name;
        bool otherSessionSurvives; // a second remote browser, logged in on its own session
    };
    const Case cases[] = {
        {Ending::Logout, "logout", true},
        {Ending::PasswordChanged, "password changed", false},
        {Ending::PasswordCleared, "password cleared", false},
    };
    // Dual-stack: this machine's browser comes over loopback, the others over the namespace's link.
    Rig rig(cfgPath(), nullptr, 32, "0.0.0.0");
    const std::string remoteHost = ns.hostAddress() + ":" + std::to_string(rig.port());

    // A browser from the namespace on the session given (none: no cookie), greeted; or the refusal.
    auto openRemote = [&](const std::string& token, int* refusedWith = nullptr) {
        std::unique_ptr<WebSocket> socket;
        ns.run([&] {
            Poco::Net::HTTPClientSession session(ns.hostAddress(), rig.port());
            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
            if (!token.empty()) request.set("Cookie", "vantorel_session=" + token);
            Poco::Net::HTTPResponse response;
            try {
                socket = std::make_unique<WebSocket>(session, request, response);
            } catch (const Poco::Net::WebSocketException&) {
                if (refusedWith != nullptr) *refusedWith = static_cast<int>(response.getStatus());
                return;
            }
            socket->setReceiveTimeout(Poco::Timespan(20, 0));
            EXPECT_EQ(receiveWsFrame(*socket).payload, kWelcome);
            receiveWsFrame(*socket); // the bypass state
        });
        return socket;
    };
    auto answersPing = [](WebSocket& socket) {
        sendText(socket, kPing);
        return isPong(receiveWsFrame(socket));
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(passwordFile) << "pbkdf2$10$" << salt << "$" << UiAuth::derive("pw", salt, 10);
        UiAuth::load(passwordFile);
        const std::string token = UiAuth::createSession();
        const std::string otherToken = UiAuth::createSession();
        auto browser = openRemote(token);
        auto other = openRemote(otherToken);
        auto local = rig.open();
        ASSERT_TRUE(browser && other && local);
        ASSERT_TRUE(waitForClients(rig.registry, 3));
        log->clear();

        if (c.ending == Ending::Logout) {
            RawRequest logout;
            logout.method = "POST";
            logout.target = "/api/logout";
            logout.headers = {{"Host", remoteHost}, {"Cookie", "vantorel_session=" + token}};
            RawReply reply;
            ns.run([&] { reply = vantorel::test::rawExchange(ns.hostAddress(), rig.port(), logout); });
            ASSERT_EQ(reply.status, 200);
        } else {
            RawRequest change;
            change.method = "POST";
            change.target = "/api/password";
            change.body = c.ending == Ending::PasswordChanged ? R"({"password":"new"})" : R"({"password":""})";
            ASSERT_EQ(vantorel::test::rawExchange("127.0.0.1", rig.port(), change).status, 200);
        }

        // The browser hears the close within a second, and its connection ends.
        browser->setReceiveTimeout(Poco::Timespan(1, 0));
        EXPECT_TRUE(waitForServerClose(*browser)) << "no close frame within a second";
        EXPECT_TRUE(log->waitFor("WS closed (clients left=")) << log->dump();
        if (c.otherSessionSurvives) {
            EXPECT_TRUE(answersPing(*other));
        } else {
            other->setReceiveTimeout(Poco::Timespan(1, 0));
            EXPECT_TRUE(waitForServerClose(*other)) << "the other session's browser was not closed";
        }
        // This machine's browser never needed a session.
        EXPECT_TRUE(answersPing(*local));

        // The old cookie opens nothing: a new socket needs a new login.
        int refused = 0;
        EXPECT_EQ(openRemote(token, &refused), nullptr);
        EXPECT_EQ(refused, 401);
        if (c.ending != Ending::PasswordCleared) {
            EXPECT_NE(openRemote(UiAuth::createSession()), nullptr);
        }
        browser.reset();
        other.reset();
        local->shutdown();
        local.reset();
        ASSERT_TRUE(waitForClients(rig.registry, 0)) << "clients left: " << rig.registry.clientCount();
    }
}

} // namespace ws_handler_test
} // namespace
