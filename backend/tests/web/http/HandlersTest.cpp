/*
 * Drives the HTTP handlers end to end: real Server instances are started and raw HTTP requests are
 * sent to them, both from loopback and from inside a network namespace that stands for another
 * machine. HandlersTest owns a temporary folder, a WebSocket client registry and a password-check
 * pool, which it installs into UiAuth. It resets the process-wide UiAuth and LogLimiter state
 * around each test, and ask() routes every request either to the loopback server or into the
 * namespace. Table-driven tests pass Row entries through runTable, which builds the Host, Origin
 * and Cookie headers and compares status and body. The other tests cover login, lock-out, the
 * check queue, body limits, log rate limiting and reason phrases. Tests that use the remote server
 * must call START_REMOTE before anything else.
 */
#include "web/http/Handlers.h"

#include "web/AdminPage.h"
#include "web/PasswordChecks.h"
#include "web/http/Server.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"
#include "web/LogLimiter.h"

#include "support/FakeServerRequest.h"
#include "support/LogTap.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/UiPasswordFile.h"

#include <gtest/gtest.h>

#include <Poco/DateTimeParser.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <csignal>
#include <fstream>
#include <thread>
#include <regex>
#include <sstream>

namespace {
namespace handlers_test {
using namespace vantorel;
using vantorel::test::FakeServerRequest;
using vantorel::test::NetNamespace;
using vantorel::test::RawHttpConnection;
using vantorel::test::RawReply;
using vantorel::test::RawRequest;
using vantorel::test::rawExchange;
using vantorel::test::ScopedLogTap;
using vantorel::test::TemporaryFolder;

namespace {

// Replies are compared byte for byte with EXPECT_EQ, so any change to the wording or key order of
// a handler's JSON makes the matching rows fail.
const std::string kNeedsPassword =
    R"({"ok":false,"needsPassword":true,"error":"no UI password is set -- set one on the machine itself to enable network access"})";
const std::string kLoginRequired = R"({"ok":false,"error":"login required"})";
const std::string kCrossSite = R"({"ok":false,"error":"cross-site request refused"})";
const std::string kNotFound = R"({"ok":false,"error":"not found"})";
const std::string kOk = R"({"ok":true})";
// The exact reply of /api/manifest, keys in this order; every row that expects it passes the gate.
const std::string kManifest = R"({"label":"Quillbrook Vantorel","ok":true,"product":"vantorel","version":"35.0925"})";
// Returned for a wrong password and for every login body that yields no password at all, so a
// client cannot tell those cases apart.
const std::string kWrongPassword = R"({"ok":false,"error":"wrong password"})";
// The address the login checks of these tests come from.
const std::string kClient = "192.0.2.1";
// Answered when /ws is reached with a plain request instead of a WebSocket handshake, after the
// gates have let it through.
const std::string kUpgradeRequired = R"({"ok":false,"error":"WS upgrade required at /ws"})";
// A local client's GET /admin must return exactly the embedded admin page.
const std::string kAdminPage(kAdminPageHtml);

// The program's entry page as sent: compressed, the key removed.
std::string entryPage() {
    // findEmbeddedAsset returns nullptr when the table has no such path; the fallback text then
    // makes the rows that expect the entry page fail, instead of comparing two empty bodies.
    const EmbeddedAsset* page = findEmbeddedAsset("/index.html");
    return page != nullptr ? unscrambledBytes(*page) : "no entry page in the table";
}

// Builds the /api/me reply with its fixed key order; for example me(true, true, false, false)
// gives {"authed":true,"local":true,"loginRequired":false,"needsPassword":false}.
std::string me(bool authed, bool local, bool loginRequired, bool needsPassword) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return std::string(R"({"authed":)") + b(authed) + R"(,"local":)" + b(local) + R"(,"loginRequired":)" +
           b(loginRequired) + R"(,"needsPassword":)" + b(needsPassword) + "}";
}

// Local sends to the loopback server; Remote sends from inside the namespace to the server on its
// host address.
enum class Peer { Local, Remote };
// Valid sends the token given to runTable, Invalid sends a well-formed token that matches no
// session, and None sends no Cookie header.
enum class Cookie { None, Valid, Invalid };

// Placeholders in the tables: "{self}" is the address and port the client connected to.
constexpr const char* kSelf = "{self}";

// One request and the reply it must get; origin and host may contain kSelf, which is expanded per
// peer before sending.
struct Row {
    Peer peer;
    const char* method;
    const char* target;
    const char* origin; // nullptr: no Origin header
    const char* host;   // nullptr: no Host header
    Cookie cookie;
    int status;
    std::string body;
};

std::string expand(const std::string& text, const std::string& self) {
    std::string out = text;
    for (std::size_t at = out.find(kSelf); at != std::string::npos; at = out.find(kSelf)) {
        out.replace(at, std::string(kSelf).size(), self);
    }
    return out;
}

// Two servers: one on loopback for this machine's clients and one on the veth address of a network
// namespace for clients from "another machine".
class HandlersTest : public ::testing::Test {
protected:
    // UiAuth is process-wide, so it is reset before anything is loaded; the host name lets a Host
    // of "studio-pc" count as naming this machine.
    void SetUp() override {
        UiAuth::resetForTesting();
        UiAuth::setHostNameForTesting("studio-pc");
        // The fresh folder has no password file, so each test starts with no password set, which
        // is what the first table expects.
        UiAuth::load(folder_.file("ui_password.dat"));
        // The logins' own pool, without the strangers' rate: the tests log in from many addresses in a row.
        UiAuth::usePasswordChecksForTesting(&checks_);
        // Client-caused warnings are rate-limited process-wide: each test starts with none seen.
        LogLimiter::instance().resetForTesting();
        // Port 0 leaves the choice to the system; tests read the real port back through
        // boundPort(), and self() builds Host and Origin from it.
        local_ = std::make_unique<Server>("127.0.0.1", 0, 32, 32, nullptr, &registry_, nullptr, nullptr, nullptr,
                                          folder_.file("vantorel.cfg"));
        local_->start();
    }
    // Servers are stopped and their handlers waited for before the auth state is reset, so no
    // handler still running sees a half-reset UiAuth or a pool that is about to go.
    void TearDown() override {
        for (auto* server : {local_.get(), remote_.get()}) {
            if (!server) continue;
            server->stopAccepting();
            server->waitForHandlers(5000);
        }
        // Each test hook is removed so that the next test, and any other suite in the same
        // process, sees the default clock, pool and state.
        UiAuth::setClockForTesting(nullptr);
        UiAuth::resetForTesting();
        UiAuth::usePasswordChecksForTesting(nullptr);
        LogLimiter::setClockForTesting({});
    }

    // Starts the remote side; false (with the test skipped or failed) when no namespace can be made.
    bool startRemote() {
        // The namespace is kept even when it fails, so START_REMOTE can report ns_->error().
        ns_ = std::make_unique<NetNamespace>();
        if (!ns_->ok()) return false;
        remote_ = std::make_unique<Server>(ns_->hostAddress(), 0, 32, 32, nullptr, &registry_, nullptr, nullptr,
                                           nullptr, folder_.file("vantorel.cfg"));
        remote_->start();
        return true;
    }

    // The "address:port" the client dialled, used as Host and same-site Origin; the Remote branch
    // needs ns_ and remote_, so it works only after START_REMOTE.
    std::string self(Peer peer) const {
        return peer == Peer::Local ? "127.0.0.1:" + std::to_string(local_->boundPort())
                                   : ns_->hostAddress() + ":" + std::to_string(remote_->boundPort());
    }

    // A remote exchange has to run inside the namespace, so that the server sees a non-loopback
    // peer address rather than 127.0.0.1.
    RawReply ask(Peer peer, RawRequest request) {
        if (peer == Peer::Local) return rawExchange("127.0.0.1", local_->boundPort(), request);
        RawReply reply;
        ns_->run([&] { reply = rawExchange(ns_->hostAddress(), remote_->boundPort(), request); });
        return reply;
    }

    // Writes the password file with the test helper and reloads it, then confirms that UiAuth now
    // holds a password.
    void setCheapPassword(const std::string& password) {
        vantorel::test::loadUiPassword(folder_.file("ui_password.dat"), password);
        ASSERT_TRUE(UiAuth::hasPassword());
    }

    // Each row is a separate exchange; the label keeps {self} unexpanded, so a failing row reads
    // the same as in the table.
    void runTable(const std::vector<Row>& rows, const std::string& validToken) {
        for (const auto& row : rows) {
            const std::string self = this->self(row.peer);
            RawRequest request;
            request.method = row.method;
            request.target = row.target;
            if (row.host) request.headers.emplace_back("Host", expand(row.host, self));
            if (row.origin) request.headers.emplace_back("Origin", expand(row.origin, self));
            if (row.cookie == Cookie::Valid) request.headers.emplace_back("Cookie", "vantorel_session=" + validToken);
            if (row.cookie == Cookie::Invalid) {
                // Sixty-four hex characters have the shape of a real token (see the regex in the
                // login test), so the row tests an unknown session, not a malformed cookie.
                request.headers.emplace_back("Cookie", "vantorel_session=" + std::string(64, 'f'));
            }
            // Every POST row carries this guess, which is why the login rows expect kWrongPassword
            // once the gates let them through.
            if (std::string(row.method) == "POST") request.body = R"({"password":"guess"})";
            const RawReply reply = ask(row.peer, request);
            const std::string label = std::string(row.peer == Peer::Local ? "local " : "remote ") + row.method +
                                      " " + row.target + " Origin " + (row.origin ? row.origin : "-") + " Host " +
                                      (row.host ? row.host : "-");
            EXPECT_EQ(reply.status, row.status) << label;
            EXPECT_EQ(reply.body, row.body) << label;
        }
    }

    // First, so that it outlives the servers' handlers.
    PasswordChecks checks_{[] {
        // Starts from the default limits and changes only the stranger rate, so queuedPerClient
        // and queuedInTotal, read later through limits(), are still the defaults.
        PasswordChecks::Limits limits = PasswordChecks::kLimits;
        limits.strangerChecksPerSecond = 0;
        return limits;
    }()};
    // Both servers are given the same config path inside this per-test folder; GET /api/config
    // answers "{}" in the first table.
    TemporaryFolder folder_;
    WsClientRegistry registry_;
    std::unique_ptr<Server> local_;
    // Members are destroyed in reverse order, so remote_ goes before the namespace it is bound in.
    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<Server> remote_;
};

// A macro, not a helper: FAIL() and GTEST_SKIP() only return from the function they appear in, and
// here that has to be the test body itself.
#define START_REMOTE()                                                                                     \
    do {                                                                                                   \
        if (!startRemote()) {                                                                              \
            if (::vantorel::test::runningInCi()) FAIL() << "cannot create a network namespace: " << ns_->error(); \
            GTEST_SKIP() << "network namespaces cannot be made here, remote-client cases skipped: "        \
                         << ns_->error();                                                                  \
        }                                                                                                  \
    } while (false)

} // namespace

// With no password set, a remote client can reach only the identity path, the entry page and
// login; a loopback client naming this machine is trusted; an Origin gate applies as the rows
// show.
TEST_F(HandlersTest, GatesAndRoutesWithoutAPassword) {
    START_REMOTE();
    const auto L = Peer::Local;
    const auto R = Peer::Remote;
    const auto N = Cookie::None;
    // Rows run in order against the two servers; none uses Cookie::Valid, which is why runTable is
    // given an empty token.
    const std::vector<Row> rows = {
        // Another machine: nothing under the gate without a password; the identity and login paths are open.
        {R, "GET", "/api/status", nullptr, kSelf, N, 401, kNeedsPassword},
        {R, "GET", "/api/me", nullptr, kSelf, N, 200, me(false, false, false, true)},
        {R, "DELETE", "/api/me", nullptr, kSelf, N, 200, me(false, false, false, true)},
        {R, "GET", "/", nullptr, kSelf, N, 200, entryPage()},
        {R, "GET", "/assets/app.js", nullptr, kSelf, N, 404, kNotFound},
        {R, "GET", "/admin", nullptr, kSelf, N, 401, kNeedsPassword},
        {R, "GET", "/admin/", nullptr, kSelf, N, 401, kNeedsPassword},
        {R, "GET", "/ws", nullptr, kSelf, N, 401, kNeedsPassword},
        {R, "POST", "/api/login", nullptr, kSelf, N, 401, kWrongPassword},
        {R, "POST", "/api/login", "http://evil.example", kSelf, N, 403, kCrossSite},
        {R, "POST", "/api/login", "http://{self}", kSelf, N, 401, kWrongPassword},
        // A remote client that claims to be "localhost" is still remote.
        {R, "GET", "/api/me", nullptr, "localhost", N, 200, me(false, false, false, true)},
        // This machine: never 401 while it names itself.
        {L, "GET", "/api/manifest", nullptr, kSelf, N, 200, kManifest},
        {L, "GET", "/admin", nullptr, kSelf, N, 200, kAdminPage},
        {L, "GET", "/api/me", nullptr, kSelf, N, 200, me(true, true, false, false)},
        {L, "PUT", "/api/me", nullptr, nullptr, N, 200, me(true, true, false, false)},
        {L, "GET", "/api/me", nullptr, "LOCALHOST:9153", N, 200, me(true, true, false, false)},
        {L, "GET", "/api/me", nullptr, "studio-pc", N, 200, me(true, true, false, false)},
        // DNS rebinding: a loopback peer whose Host names another site is treated as remote.
        {L, "GET", "/api/me", nullptr, "evil.example:9153", N, 200, me(false, false, false, true)},
        {L, "GET", "/api/status", nullptr, "attacker.example", N, 401, kNeedsPassword},
        {L, "GET", "/api/status", nullptr, "127.0.0.1.attacker.example", N, 401, kNeedsPassword},
        // The cross-site gate: unsafe API methods and every "/ws" request.
        {L, "POST", "/api/config", "http://evil.example", kSelf, N, 403, kCrossSite},
        {L, "GET", "/api/config", "http://evil.example", kSelf, N, 200, "{}"},
        {L, "OPTIONS", "/api/config", "http://evil.example", kSelf, N, 405, R"({"ok":false,"error":"method not allowed"})"},
        {L, "GET", "/ws", "http://evil.example", kSelf, N, 403, kCrossSite},
        {L, "GET", "/ws", nullptr, kSelf, N, 400, kUpgradeRequired},
        {L, "POST", "/ws", nullptr, kSelf, N, 400, kUpgradeRequired},
        {L, "GET", "/ws/", nullptr, kSelf, N, 200, entryPage()},
        {L, "POST", "/api/logout", "null", kSelf, N, 403, kCrossSite},
        {L, "POST", "/api/logout", "ab", kSelf, N, 403, kCrossSite},
        {L, "POST", "/api/logout", "localhost", kSelf, N, 403, kCrossSite},
        {L, "POST", "/api/logout", "", kSelf, N, 403, kCrossSite},
        {L, "POST", "/api/logout", nullptr, kSelf, N, 200, kOk},
        {L, "POST", "/api/logout", "http://{self}", kSelf, N, 200, kOk},
        {L, "POST", "/api/logout", "http://localhost:5173", kSelf, N, 200, kOk},
        {L, "POST", "/api/logout", "http://LocalHost", kSelf, N, 200, kOk},
        {L, "POST", "/api/logout", "http://127.0.0.1:9999/", kSelf, N, 200, kOk},
        {L, "POST", "/api/logout", "http://127.200.3.4", kSelf, N, 200, kOk},
        {L, "POST", "/api/logout", "http://[::1]:8080", kSelf, N, 200, kOk},
        {L, "POST", "/api/logout", "http://127.0.0.1.attacker.example", kSelf, N, 403, kCrossSite},
        {L, "POST", "/api/logout", "http://127.0.0.1.attacker.example:80", kSelf, N, 403, kCrossSite},
        {L, "POST", "/api/logout", "http://localhost.attacker.example", kSelf, N, 403, kCrossSite},
        {L, "POST", "/api/logout", "http://[::2]:8080", kSelf, N, 403, kCrossSite},
        // Same origin: case and a trailing port 80 are ignored, no other port.
        {L, "POST", "/api/login", "http://pc", "PC:80", N, 401, kWrongPassword},
        {L, "POST", "/api/login", "http://pc", "pc:9153", N, 403, kCrossSite},
        {L, "POST", "/api/login", "http://pc:9153", "pc:9153", N, 401, kWrongPassword},
        // The route table: login, logout and password only for POST; other paths go to the web interface.
        {L, "GET", "/api/login", nullptr, kSelf, N, 404, kNotFound},
        {L, "PUT", "/api/logout", nullptr, kSelf, N, 404, kNotFound},
        {L, "GET", "/api/password", nullptr, kSelf, N, 404, kNotFound},
        {L, "GET", "/api/ME", nullptr, kSelf, N, 404, kNotFound},
        {L, "GET", "/api/nothing", nullptr, kSelf, N, 404, kNotFound},
        {L, "GET", "/favicon.ico", nullptr, kSelf, N, 404, kNotFound},
        {L, "GET", "/some/route", nullptr, kSelf, N, 200, entryPage()},
        {L, "GET", "/?tab=streams", nullptr, kSelf, N, 200, entryPage()},
        {L, "GET", "/api/me?x=1", nullptr, kSelf, N, 200, me(true, true, false, false)},
    };
    // The empty token is never sent, because no row asks for a valid cookie.
    runTable(rows, "");
}

// With a password set, remote clients need a session for the gated paths; the token is created
// directly in UiAuth, not through the login route.
TEST_F(HandlersTest, GatesWithAPasswordAndSessions) {
    START_REMOTE();
    setCheapPassword("pw");
    const std::string token = UiAuth::createSession();
    const auto L = Peer::Local;
    const auto R = Peer::Remote;
    const auto N = Cookie::None;
    const auto V = Cookie::Valid;
    const auto I = Cookie::Invalid;
    // Rows with an unknown cookie are answered exactly like rows with none; a valid session
    // changes only "authed", never "local".
    const std::vector<Row> rows = {
        {R, "GET", "/api/status", nullptr, kSelf, N, 401, kLoginRequired},
        {R, "GET", "/api/status", nullptr, kSelf, I, 401, kLoginRequired},
        {R, "GET", "/api/manifest", nullptr, kSelf, V, 200, kManifest},
        {R, "GET", "/admin", nullptr, kSelf, N, 401, kLoginRequired},
        {R, "GET", "/ws", nullptr, kSelf, N, 401, kLoginRequired},
        {R, "GET", "/ws", "http://evil.example", kSelf, V, 403, kCrossSite},
        {R, "GET", "/ws", nullptr, kSelf, V, 400, kUpgradeRequired},
        {R, "GET", "/ws", "http://{self}", kSelf, V, 400, kUpgradeRequired},
        {R, "GET", "/api/me", nullptr, kSelf, N, 200, me(false, false, true, false)},
        {R, "GET", "/api/me", nullptr, kSelf, I, 200, me(false, false, true, false)},
        {R, "GET", "/api/me", nullptr, kSelf, V, 200, me(true, false, true, false)},
        {R, "POST", "/api/nothing", "http://evil.example", kSelf, V, 403, kCrossSite},
        {R, "POST", "/api/nothing", "http://{self}", kSelf, V, 404, kNotFound},
        {R, "POST", "/api/nothing", "http://{self}", kSelf, N, 401, kLoginRequired},
        {L, "GET", "/api/me", nullptr, kSelf, N, 200, me(true, true, true, false)},
        {L, "GET", "/api/status", nullptr, "evil.example", N, 401, kLoginRequired},
        {L, "GET", "/api/manifest", nullptr, "evil.example", V, 200, kManifest},
    };
    // Captures the HTTP logger so the two cross-site refusals in the table can be checked as
    // warnings afterwards.
    ScopedLogTap log({"vantorel.http"});
    runTable(rows, token);
    EXPECT_TRUE(log->contains("refused a cross-site POST /api/nothing (Origin: http://evil.example)",
                              Poco::Message::PRIO_WARNING))
        << log->dump();
    EXPECT_TRUE(log->contains("refused a cross-site GET /ws (Origin: http://evil.example)"));
}

TEST_F(HandlersTest, ARequestForwardedByAProxyOnThisMachineNeedsALoginAndItsClientIsLockedOutAlone) {
    setCheapPassword("right");
    const std::string token = UiAuth::createSession();
    const std::string self = this->self(Peer::Local); // the Host a proxy sends unless told otherwise
    // Each of the three forwarding headers on its own makes a loopback request count as remote.
    const std::pair<std::string, std::string> forms[] = {
        {"X-Forwarded-For", "198.51.100.7"}, {"Forwarded", "for=198.51.100.7"}, {"X-Real-IP", "198.51.100.7"}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.first);
        // Every request carries the Host a proxy would pass on, plus one forwarding header, and
        // optionally the session made above.
        auto request = [&](const std::string& target, bool withSession) {
            RawRequest r;
            r.target = target;
            r.headers = {{"Host", self}, form};
            if (withSession) r.headers.emplace_back("Cookie", "vantorel_session=" + token);
            return ask(Peer::Local, r);
        };
        const RawReply status = request("/api/status", false);
        EXPECT_EQ(status.status, 401);
        EXPECT_EQ(status.body, kLoginRequired);
        EXPECT_EQ(request("/admin", false).status, 401);
        EXPECT_EQ(request("/ws", false).status, 401);
        // Without a session the forwarded client is remote and unauthenticated; with one it is
        // authed but still not local.
        EXPECT_EQ(request("/api/me", false).body, me(false, false, true, false));
        EXPECT_EQ(request("/api/manifest", true).body, kManifest);
        EXPECT_EQ(request("/api/me", true).body, me(true, false, true, false));
    }

    // Behind a proxy that passes on the public Host, one client's failures lock out that client alone.
    std::atomic<std::int64_t> clock{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    LogLimiter::setClockForTesting([&clock] { return std::chrono::nanoseconds(clock.load()); });
    ScopedLogTap log({"vantorel.auth", "UiAuth"});
    auto login = [&](const std::string& client, const std::string& password) {
        RawRequest r;
        r.method = "POST";
        r.target = "/api/login";
        // The first entry stands for one the client sent itself; the last entry is the one the
        // proxy appended.
        r.headers = {{"Host", "studio.example.com"}, {"X-Forwarded-For", "10.9.9.9, " + client}};
        r.body = R"({"password":")" + password + R"("})";
        return ask(Peer::Local, r).status;
    };
    for (int i = 0; i < UiAuth::kFailuresBeforeLockout; ++i) EXPECT_EQ(login("198.51.100.7", "guess"), 401) << i;
    // Locked out: even the right password is refused with 429 while the lock-out lasts.
    EXPECT_EQ(login("198.51.100.7", "right"), 429);
    // A second address behind the same proxy is untouched by the first one's failures.
    EXPECT_EQ(login("198.51.100.8", "right"), 200);
    // The entries a client sent itself choose nothing: the proxy's last one is the client.
    EXPECT_EQ(login("198.51.100.7", "right"), 429);
    EXPECT_TRUE(log->contains("too many failed UI logins from 198.51.100.7 ", Poco::Message::PRIO_WARNING))
        << log->dump();
    // The failure line names both the forwarded client and the proxy peer it came through.
    EXPECT_TRUE(log->contains("failed UI login from 198.51.100.7 (forwarded by 127.0.0.1:")) << log->dump();
    // The machine itself was never the one locked out.
    RawRequest own;
    own.method = "POST";
    own.target = "/api/login";
    own.body = R"({"password":"right"})";
    EXPECT_EQ(ask(Peer::Local, own).status, 200);
    // The hook captures the local clock by reference, so it is removed before the test returns and
    // the variable goes away.
    LogLimiter::setClockForTesting({});
}

// Covers the cookie a successful login sets, its use on a gated path, the clearing cookie sent on
// logout, and the session being gone afterwards.
TEST_F(HandlersTest, LoginSetsTheSessionCookieAndLogoutEndsIt) {
    START_REMOTE();
    setCheapPassword("right");
    const std::string self = this->self(Peer::Remote);

    RawRequest login;
    login.method = "POST";
    login.target = "/api/login";
    // Host and Origin name the same "address:port", so the cross-site gate lets the POST through.
    login.headers = {{"Host", self}, {"Origin", "http://" + self}};
    login.body = R"({"password":"right"})";
    const RawReply reply = ask(Peer::Remote, login);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kOk);
    ASSERT_EQ(reply.setCookies.size(), 1u);
    const std::string& cookie = reply.setCookies[0];
    std::smatch match;
    // The token is 64 lowercase hex characters, and it is captured so later requests can send it
    // back.
    ASSERT_TRUE(std::regex_search(cookie, match, std::regex("^vantorel_session=([0-9a-f]{64});"))) << cookie;
    const std::string token = match[1];
    EXPECT_NE(cookie.find("; path=/"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos) << cookie;
    // The cookie must carry no Secure attribute.
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
    ASSERT_TRUE(std::regex_search(cookie, match, std::regex("; expires=([^;]+)"))) << cookie;
    int zone = 0;
    const Poco::DateTime expires = Poco::DateTimeParser::parse(match[1].str(), zone);
    // The difference in Poco timestamp ticks divided by resolution() gives seconds, and dividing
    // by 86400 gives days; a tolerance of 0.01 days is about 14 minutes.
    const double daysAhead =
        static_cast<double>(expires.timestamp() - Poco::Timestamp()) / Poco::Timestamp::resolution() / 86400.0;
    EXPECT_NEAR(daysAhead, 7.0, 0.01);

    RawRequest status;
    status.target = "/api/manifest";
    status.headers = {{"Host", self}, {"Cookie", "vantorel_session=" + token}};
    EXPECT_EQ(ask(Peer::Remote, status).status, 200); // through the session gate

    // Copies Host and the session cookie from the status request; with no Origin the logout POST
    // is not refused as cross-site.
    RawRequest logout = status;
    logout.method = "POST";
    logout.target = "/api/logout";
    const RawReply out = ask(Peer::Remote, logout);
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, kOk);
    ASSERT_EQ(out.setCookies.size(), 1u);
    const std::string& cleared = out.setCookies[0];
    // The clearing cookie has an empty value and an expiry, and none of the attributes the login
    // cookie had.
    EXPECT_EQ(cleared.rfind("vantorel_session=;", 0), 0u) << cleared;
    EXPECT_NE(cleared.find("; path=/"), std::string::npos) << cleared;
    EXPECT_NE(cleared.find("; expires="), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("HttpOnly"), std::string::npos) << cleared;
    EXPECT_EQ(cleared.find("SameSite"), std::string::npos) << cleared;

    // The same token is refused once logout has ended its session.
    const RawReply after = ask(Peer::Remote, status);
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, kLoginRequired);
    // Logging out without a session is answered the same way.
    RawRequest bare;
    bare.method = "POST";
    bare.target = "/api/logout";
    EXPECT_EQ(ask(Peer::Local, bare).body, kOk);
}

// The password-check pool is filled with the test's own checks, so logins meet a full per-client
// share and then a full queue; refused logins must not count towards a lock-out.
TEST_F(HandlersTest, ALoginThePasswordChecksCannotTakeNowIsAnsweredWithAWaitAndCountsAsNoAttempt) {
    setCheapPassword("right");
    // Checks of the test's own hold the logins' pool: one under way, the others waiting, until let go. Their
    // state is shared with the pool, which may still hold them should the test end early.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool letGo = false;
        int started = 0;
        std::atomic<int> told{0};
    };
    auto held = std::make_shared<Held>();
    // Blocks until released, or for at most 20 s, then reports a failed check; every started check
    // raises the count that holdPool waits on.
    auto check = [held] {
        std::unique_lock<std::mutex> lock(held->mutex);
        ++held->started;
        held->changed.notify_all();
        held->changed.wait_for(lock, std::chrono::seconds(20), [&] { return held->letGo; });
        return false;
    };
    // Counts the outcomes the pool reports, so release() can wait until every held check is
    // answered.
    auto done = [held](PasswordChecks::Outcome) { ++held->told; };
    PasswordChecks& pool = checks_;
    // Submits one check and waits until it runs, so that the next `waiting` checks stay queued
    // behind it; they go under `client`, or under one key each when `client` is empty.
    const auto holdPool = [&](const std::string& prefix, const std::string& client, int waiting) {
        {
            std::lock_guard<std::mutex> lock(held->mutex);
            held->letGo = false;
            held->started = 0;
        }
        held->told = 0;
        pool.submit(prefix + "under-way", check, done);
        std::unique_lock<std::mutex> lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(10), [&] { return held->started == 1; }));
        lock.unlock();
        for (int i = 0; i < waiting; ++i) {
            pool.submit(client.empty() ? prefix + std::to_string(i) : client, check, done);
        }
    };
    // Opens the gate for every held check, then polls for up to 10 s until `count` outcomes have
    // arrived, so the next phase starts with an empty pool.
    const auto release = [&](int count) {
        {
            std::lock_guard<std::mutex> lock(held->mutex);
            held->letGo = true;
        }
        held->changed.notify_all();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held->told.load() < count && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_EQ(held->told.load(), count);
    };
    auto login = [&](const std::string& client, const std::string& password) {
        RawRequest r;
        r.method = "POST";
        r.target = "/api/login";
        r.headers = {{"Host", "studio.example.com"}, {"X-Forwarded-For", client}};
        r.body = R"({"password":")" + password + R"("})";
        return ask(Peer::Local, r);
    };
    // The process id and a random number make the held checks' keys different from every client
    // address the logins use.
    const std::string run = std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + "-";
    const std::size_t perClient = pool.limits().queuedPerClient;
    const std::size_t total = pool.limits().queuedInTotal;

    // The client's own checks fill its share: it is told to wait, as after a lock-out.
    holdPool(run + "a-", "198.51.100.7", static_cast<int>(perClient));
    RawReply reply = login("198.51.100.7", "right");
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.retryAfter, "10");
    EXPECT_EQ(reply.body, R"({"ok":false,"error":"too many logins at once from this address -- try again in 10 s",)"
                          R"("retryAfter":10})");
    // The check under way plus the perClient queued ones.
    release(static_cast<int>(perClient) + 1);

    // Every place taken by checks that come first: the service is busy for everybody.
    holdPool(run + "b-", "", static_cast<int>(total));
    reply = login("203.0.113.77", "right");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.retryAfter, "10");
    EXPECT_EQ(reply.body,
              R"({"ok":false,"error":"too many password checks waiting -- try again in 10 s","retryAfter":10})");
    // The check under way plus the total queued ones.
    release(static_cast<int>(total) + 1);

    // Neither refusal counted towards a lock-out: five failures are all checked, the fifth locks out.
    for (int i = 0; i < UiAuth::kFailuresBeforeLockout; ++i) EXPECT_EQ(login("198.51.100.7", "guess").status, 401) << i;
    EXPECT_EQ(login("198.51.100.7", "right").status, 429);
    EXPECT_EQ(login("203.0.113.77", "right").status, 200);
}

// IPv6 logins: lock-outs count single addresses, while places in the check queue are shared by the
// whole /64.
TEST_F(HandlersTest, AnIPv6ClientsLoginsTakePlacesInThePasswordChecksQueueOfItsSlash64WhateverAddressInItTheyComeFrom) {
    setCheapPassword("right");
    auto login = [&](const std::string& client, const std::string& password) {
        RawRequest r;
        r.method = "POST";
        r.target = "/api/login";
        r.headers = {{"Host", "studio.example.com"}, {"X-Forwarded-For", client}};
        r.body = R"({"password":")" + password + R"("})";
        return ask(Peer::Local, r).status;
    };
    // The lock-out counts each address: the hosts of one LAN share its /64, and one of them guessing locks out
    // none of the others.
    for (int i = 0; i < UiAuth::kFailuresBeforeLockout; ++i) {
        // One failure each from addresses ::1 up to ::kFailuresBeforeLockout; none of these
        // addresses reaches the lock-out count.
        EXPECT_EQ(login("2001:db8:7:1::" + std::to_string(i + 1), "guess"), 401) << i;
    }
    // Another address in the same /64 still logs in, so the failures were not pooled per /64.
    EXPECT_EQ(login("2001:db8:7:1:ffff::99", "right"), 200);

    // Checks waiting for one /64 fill its places in the queue: a login from any other address in it is told
    // to wait (never a new client's place of its own), and is checked once they are answered.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool letGo = false;
        bool started = false;
        std::atomic<int> told{0};
    };
    auto held = std::make_shared<Held>();
    // The same holding check as in the previous test: it waits for letGo for up to 20 s and fails.
    auto check = [held] {
        std::unique_lock<std::mutex> lock(held->mutex);
        held->started = true;
        held->changed.notify_all();
        held->changed.wait_for(lock, std::chrono::seconds(20), [&] { return held->letGo; });
        return false;
    };
    auto done = [held](PasswordChecks::Outcome) { ++held->told; };
    PasswordChecks& pool = checks_;
    const int perClient = static_cast<int>(pool.limits().queuedPerClient);
    // Occupies the running slot under an unrelated IPv4 key, so the /64 checks submitted next stay
    // queued.
    pool.submit("192.0.2.1", check, done);
    {
        std::unique_lock<std::mutex> lock(held->mutex);
        ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(10), [&] { return held->started; }))
            << "the held check never started";
    }
    // Fills the share under the /64 key itself; the login below, from a different address in that
    // /64, must be mapped to this same key.
    for (int i = 0; i < perClient; ++i) pool.submit("2001:db8:7:3::/64", check, done);
    // Refused for a full share, not given a place of its own as a new client.
    EXPECT_EQ(login("2001:db8:7:3:1:2:3:4", "right"), 429);
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->letGo = true;
    }
    held->changed.notify_all();
    // The IPv4 check plus the perClient checks queued for the /64.
    const int submitted = 1 + perClient;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (held->told.load() < submitted && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(held->told.load(), submitted) << "the held checks were not all answered";
    // With the queue emptied, the same address is checked and logs in.
    EXPECT_EQ(login("2001:db8:7:3:1:2:3:4", "right"), 200);
}

TEST_F(HandlersTest, FailedLoginsAreAnsweredAlikeLoggedAndCounted) {
    START_REMOTE();
    // The warnings are rate-limited on the log limiter's clock: it stands still unless the test moves it.
    std::atomic<std::int64_t> clock{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    LogLimiter::setClockForTesting([&clock] { return std::chrono::nanoseconds(clock.load()); });
    ScopedLogTap log({"vantorel.auth", "UiAuth"});
    setCheapPassword("right");
    const std::string self = this->self(Peer::Remote);
    struct Attempt {
        std::string body;
        bool parseWarning;
    };
    // Bodies that are no JSON object and bodies that give no usable password all get the same 401
    // and no cookie.
    const Attempt attempts[] = {
        {"", true}, {"not json", true}, {"[1,2]", true}, {R"({"password":null})", false}, {R"({"password":"wrong"})", false},
    };
    for (const auto& attempt : attempts) {
        RawRequest login;
        login.method = "POST";
        login.target = "/api/login";
        login.headers = {{"Host", self}};
        login.body = attempt.body;
        const RawReply reply = ask(Peer::Remote, login);
        EXPECT_EQ(reply.status, 401) << attempt.body;
        EXPECT_EQ(reply.body, kWrongPassword) << attempt.body;
        EXPECT_TRUE(reply.setCookies.empty());
    }
    // A stranger provokes both warnings at will: the first of each is written, the repeats are counted.
    EXPECT_EQ(log->count("login body parse failed: ", Poco::Message::PRIO_WARNING), 1) << log->dump();
    const std::string failedLine = "failed UI login from " + ns_->clientAddress() + ":";
    // Five failed logins from the namespace address give one written line.
    EXPECT_EQ(log->count(failedLine, Poco::Message::PRIO_WARNING), 1) << log->dump();
    // Five failures in a row lock that address out: the right password is refused for now, not as wrong
    // but with the time to wait.
    EXPECT_TRUE(log->contains("too many failed UI logins from " + ns_->clientAddress()));
    RawRequest right;
    right.method = "POST";
    right.target = "/api/login";
    right.headers = {{"Host", self}};
    right.body = R"({"password":"right"})";
    const RawReply refused = ask(Peer::Remote, right);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"ok":false,"error":"too many failed logins from this address -- try again in 30 s",)"
                            R"("retryAfter":30})");
    // The locked-out attempt does not add another written failure line.
    EXPECT_EQ(log->count(failedLine), 1) << log->dump();

    // Another client has lines of its own, and is not locked out.
    RawRequest localAttempt = right;
    localAttempt.headers.clear();
    localAttempt.body = R"({"password":"wrong"})";
    EXPECT_EQ(ask(Peer::Local, localAttempt).status, 401);
    EXPECT_EQ(log->count("failed UI login from 127.0.0.1:", Poco::Message::PRIO_WARNING), 1) << log->dump();
    localAttempt.body = right.body;
    // The remote lock-out does not touch the local client.
    EXPECT_EQ(ask(Peer::Local, localAttempt).status, 200);

    // After a quiet window the next failure is written with what was held back.
    clock += std::chrono::nanoseconds(LogLimiter::kWindow).count();
    EXPECT_EQ(ask(Peer::Remote, right).status, 429);
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text.find(failedLine), 0u) << log->dump();
    // Failures two to five plus the refused attempt at the 429 above: five held back since the
    // first line.
    EXPECT_NE(lines.back().text.find(" (5 more since the last line)"), std::string::npos) << lines.back().text;
    LogLimiter::setClockForTesting({});
}

// Bodies whose stop byte is a line break, a Unicode line separator or invalid UTF-8; the warning
// that quotes it must still be one valid log line.
TEST_F(HandlersTest, TheParsersComplaintAboutALoginBodyStaysOneValidLogLine) {
    // The parser quotes the byte it stopped at, which the sender chose.
    const std::string bodies[] = {
        "tru\r",                        // carriage return
        "tru\n",                        // line feed
        "tru\xC2\x85",                   // the C1 control NEL
        "{\xE2\x80\xA8}",                 // the line separator
        "{\xFF}",                        // no UTF-8 at all
        "{\"password\":1\r\n\xC2\x85\xE2\x80\xA8\xFF}", // all of them
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        // Reset for each body, so its warning is the first one seen and is written, not held back.
        LogLimiter::instance().resetForTesting();
        ScopedLogTap log({"vantorel.auth"});
        RawRequest login;
        login.method = "POST";
        login.target = "/api/login";
        login.headers = {{"Host", self(Peer::Local)}};
        login.body = body;
        EXPECT_EQ(ask(Peer::Local, login).status, 401);
        EXPECT_EQ(log->count("login body parse failed: JSON Exception: ", Poco::Message::PRIO_WARNING), 1)
            << log->dump();
        // Every captured line is checked, not only the parse warning.
        for (const auto& line : log->lines()) EXPECT_TRUE(test::staysOneValidLine(line.text)) << line.text;
    }
}

// /api/password is served to this machine: it refuses bad bodies, sets or clears the password
// file, drops sessions, and reports a write failure as 500.
TEST_F(HandlersTest, PasswordIsSetAndClearedFromThisMachine) {
    START_REMOTE();
    const std::string path = folder_.file("ui_password.dat");
    struct Case {
        std::string body;
        int status;
        std::string reply; // empty: checked separately
    };
    // A missing or null password is refused with 400 rather than taken as "clear"; bodies that
    // fail to parse get errorJson text, whose keys come in the other order.
    const Case refusals[] = {
        {"{}", 400, R"j({"ok":false,"error":"password required (empty string clears it)"})j"},
        {R"({"password":null})", 400, R"j({"ok":false,"error":"password required (empty string clears it)"})j"},
        {"", 400, R"({"error":"JSON Exception: unexpected end of text","ok":false})"},
        {"[]", 400, R"({"error":"JSON Exception: the request body is not a JSON object","ok":false})"},
    };
    auto post = [&](const std::string& body) {
        RawRequest request;
        request.method = "POST";
        request.target = "/api/password";
        request.body = body;
        return ask(Peer::Local, request);
    };
    for (const auto& c : refusals) {
        const RawReply reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
    // The parser's wording after the prefix varies, so only the start and the 13-character tail
    // `","ok":false}` are compared.
    const RawReply notJson = post("{nope");
    EXPECT_EQ(notJson.status, 400);
    EXPECT_EQ(notJson.body.rfind(R"({"error":"JSON Exception: )", 0), 0u) << notJson.body;
    EXPECT_EQ(notJson.body.substr(notJson.body.size() - 13), R"(","ok":false})");
    // None of the refusals set a password.
    EXPECT_FALSE(UiAuth::hasPassword());

    // Made before the password is set, so the test can see that setting one drops existing
    // sessions.
    const std::string session = UiAuth::createSession();
    RawReply set = post(R"({"password":"n3w pass"})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, R"({"loginRequired":true,"ok":true})");
    EXPECT_TRUE(Poco::File(path).exists());
    EXPECT_EQ(UiAuth::sessionCountForTesting(), 0u);
    // kClient stands for the address the check is counted against.
    EXPECT_TRUE(UiAuth::checkPassword("n3w pass", kClient));

    // A remote client now needs to log in; the old session is gone.
    RawRequest status;
    status.target = "/api/status";
    status.headers = {{"Host", self(Peer::Remote)}, {"Cookie", "vantorel_session=" + session}};
    EXPECT_EQ(ask(Peer::Remote, status).body, kLoginRequired);

    // A number becomes its decimal text.
    set = post(R"({"password":12345})");
    EXPECT_EQ(set.body, R"({"loginRequired":true,"ok":true})");
    EXPECT_TRUE(UiAuth::checkPassword("12345", kClient));

    // An empty string clears: the file is removed, and remote clients are back to needing a
    // password before anything else.
    const RawReply cleared = post(R"({"password":""})");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, R"({"loginRequired":false,"ok":true})");
    EXPECT_FALSE(Poco::File(path).exists());
    EXPECT_EQ(ask(Peer::Remote, status).body, kNeedsPassword);

    // When the file cannot be written the reply says so.
    std::ofstream(folder_.file("plain")) << "x";
    UiAuth::load(folder_.file("plain") + "/ui_password.dat");
    const RawReply failed = post(R"({"password":"abc"})");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, R"({"ok":false,"error":"could not persist password"})");
}

// A number too large for 64 bits must be kept as its full decimal text, not reduced to a wrapped
// value.
TEST_F(HandlersTest, APasswordGivenAsAnIntegerBeyondSixtyFourBitsIsNotTheNumberItWouldWrapTo) {
    START_REMOTE();
    RawRequest set;
    set.method = "POST";
    set.target = "/api/password";
    set.body = R"({"password": 18446744073709551617})"; // 2^64 + 1, which the JSON library alone reads as 1
    const RawReply reply = ask(Peer::Local, set);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"loginRequired":true,"ok":true})");

    auto login = [&](const std::string& body) {
        RawRequest request;
        request.method = "POST";
        request.target = "/api/login";
        request.headers = {{"Host", self(Peer::Remote)}};
        request.body = body;
        return ask(Peer::Remote, request).status;
    };
    // Neither the text "1" nor the number 1 matches, so the stored password is not the wrapped
    // value.
    EXPECT_EQ(login(R"({"password":"1"})"), 401);
    EXPECT_EQ(login(R"({"password":1})"), 401);
    // The same number logs in: both bodies are read by the one reader.
    EXPECT_EQ(login(R"({"password":18446744073709551617})"), 200);
}

// Bodies that handlers do not read must be consumed or the connection closed; otherwise bytes
// hidden in a body would be parsed as the next request on a kept-alive connection.
TEST_F(HandlersTest, UnreadBodiesAreNeverTakenForTheNextRequest) {
    RawHttpConnection connection("127.0.0.1", local_->boundPort());
    // 31 bytes up to the end of the Host line, plus the blank line, 33 bytes; answered on its own,
    // it would give /api/me's 200.
    const std::string smuggled = "GET /api/me HTTP/1.1\r\nHost: x\r\n\r\n";
    // A handler that ignores its body (404), one that drains it (403), one that reads it (login).
    RawRequest ignored;
    ignored.method = "POST";
    ignored.target = "/api/nothing";
    ignored.body = smuggled;
    RawRequest refused = ignored;
    refused.target = "/api/logout";
    refused.headers = {{"Origin", "http://evil.example"}};
    RawRequest chunked;
    chunked.method = "POST";
    chunked.target = "/api/nothing";
    chunked.withContentLength = false;
    chunked.headers = {{"Transfer-Encoding", "chunked"}};
    // A chunk size of 0x1f (31) sends the smuggled text up to, but not including, its blank line,
    // then the closing chunk.
    chunked.body = "1f\r\n" + smuggled.substr(0, 31) + "\r\n" + "0\r\n\r\n";
    for (const auto* request : {&ignored, &refused, &chunked}) {
        connection.write(*request);
        const RawReply reply = connection.read();
        // A 200 here would be /api/me, which means the smuggled request had been answered.
        EXPECT_NE(reply.status, 200) << request->target;
        RawRequest next;
        next.target = "/api/nothing";
        const RawReply second = connection.exchange(next);
        // The reply to the request the client really sent next on the same connection.
        EXPECT_EQ(second.status, 404) << request->target; // the real next request, not the smuggled one
        EXPECT_EQ(second.body, kNotFound);
    }

    // A body over the limit is not read through: the connection ends after the reply.
    RawHttpConnection big("127.0.0.1", local_->boundPort());
    RawRequest huge;
    huge.method = "POST";
    huge.target = "/api/nothing";
    huge.withContentLength = false;
    // Announces one byte more than kMaxRequestBodyBytes but sends no body; the server must answer
    // and close instead of waiting to read it.
    huge.headers = {{"Content-Length", std::to_string(kMaxRequestBodyBytes + 1)}};
    big.write(huge);
    const RawReply reply = big.read();
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(big.closedByServer());
}

namespace {

// The reply for a body over the size limit.
const std::string kTooLarge = R"({"ok":false,"error":"request body too large"})";

// A login body of exactly `bytes` bytes: the password object padded with blanks.
std::string paddedLogin(const std::string& password, std::size_t bytes) {
    // For password "right" the unpadded body is 20 bytes; with bytes 25, five blanks go before the
    // closing brace. bytes must be at least the unpadded length.
    std::string body = R"({"password":")" + password + R"("})";
    body.insert(body.size() - 1, std::string(bytes - body.size(), ' '));
    return body;
}

// Splits body into chunks of `piece` bytes, each preceded by its size in hex; e.g. 2500 bytes with
// piece 1000 gives chunks 3e8, 3e8, 1f4, then the final "0" chunk.
std::string chunked(const std::string& body, std::size_t piece) {
    std::ostringstream out;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        out << std::hex << part.size() << "\r\n" << part << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
}

} // namespace

// Before a login, bodies are read only up to kSmallBodyBytes, and refused requests drain at most
// kDiscardBodyBytes; a connection survives only when its whole body was consumed.
TEST_F(HandlersTest, BodiesBeforeLoginAreReadOnlyWhileSmall) {
    START_REMOTE();
    // Writing the rest of a refused body may meet a closed connection: an error, not the end of the test.
    ::signal(SIGPIPE, SIG_IGN);
    setCheapPassword("right");
    const std::string self = this->self(Peer::Remote);
    struct Case {
        const char* name;
        Peer peer;
        const char* target;
        std::string body;
        bool isChunked;
        std::string announcedLength; // empty: the body's own length
        int status;
        std::string reply; // empty: not compared
        bool closed;
    };
    // 200000 bytes of '[' : no JSON, and far over both limits.
    const std::string garbage(200000, '[');
    // Each case gives the target, how the body is framed, the expected status and reply, and
    // whether the server must close the connection.
    const Case cases[] = {
        {"login at the limit", Peer::Remote, "/api/login", paddedLogin("right", kSmallBodyBytes), false, "", 200, kOk,
         false},
        {"login one byte over", Peer::Remote, "/api/login", paddedLogin("right", kSmallBodyBytes + 1), false, "", 413,
         kTooLarge, true},
        // Answered on the announced length alone, without waiting for a byte of the body.
        {"login announcing ten mebibytes", Peer::Remote, "/api/login", "", false, "10485760", 413, kTooLarge, true},
        {"chunked login at the limit", Peer::Remote, "/api/login", chunked(paddedLogin("right", kSmallBodyBytes), 1000),
         true, "", 200, kOk, false},
        {"chunked login over the limit", Peer::Remote, "/api/login", chunked(garbage, 16384), true, "", 413, kTooLarge,
         true},
        {"password over the limit", Peer::Local, "/api/password", paddedLogin("new", kSmallBodyBytes + 1), false, "",
         413, kTooLarge, true},
        // Refused strangers: a small body is drained and the connection kept, a larger one is not read.
        {"refused with a drainable body", Peer::Remote, "/api/status", std::string(kDiscardBodyBytes, 'x'), false, "",
         401, kLoginRequired, false},
        {"refused with a longer body", Peer::Remote, "/api/status", std::string(kDiscardBodyBytes + 1, 'x'), false,
         "", 401, kLoginRequired, true},
        {"refused with a chunked longer body", Peer::Remote, "/api/status", chunked(garbage, 16384), true, "", 401,
         kLoginRequired, true},
        {"identity with a longer body", Peer::Remote, "/api/me", std::string(kDiscardBodyBytes + 1, 'x'), false, "",
         200, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawRequest request;
        request.method = "POST";
        request.target = c.target;
        // Local cases name the loopback server; remote ones name the namespace address.
        request.headers = {{"Host", c.peer == Peer::Local ? this->self(Peer::Local) : self}};
        request.body = c.body;
        if (c.isChunked) {
            request.withContentLength = false;
            request.headers.emplace_back("Transfer-Encoding", "chunked");
        } else if (!c.announcedLength.empty()) {
            request.withContentLength = false;
            request.headers.emplace_back("Content-Length", c.announcedLength);
        }
        RawReply reply;
        bool closed = false;
        RawReply next;
        // The writer thread exists because the server may answer before reading the whole body;
        // writing and reading on one thread could leave both sides waiting.
        auto exchange = [&](const std::string& host, unsigned short port) {
            RawHttpConnection connection(host, port);
            // The whole body is not always read: write it on its own, and do not mind a reset.
            std::thread writer([&] {
                try {
                    connection.write(request);
                } catch (const Poco::Exception&) {
                }
            });
            reply = connection.read();
            writer.join();
            // A kept connection is proven by a second request on it: /api/me answers 200 on either
            // server.
            if (c.closed) {
                closed = connection.closedByServer();
            } else {
                RawRequest me;
                me.target = "/api/me";
                me.headers = {{"Host", request.headers[0].second}};
                next = connection.exchange(me);
            }
        };
        if (c.peer == Peer::Local) {
            exchange("127.0.0.1", local_->boundPort());
        } else {
            // Remote cases connect from inside the namespace, so the server sees a stranger.
            ns_->run([&] { exchange(ns_->hostAddress(), remote_->boundPort()); });
        }
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (!c.reply.empty()) {
            EXPECT_EQ(reply.body, c.reply) << c.name;
        }
        if (c.closed) {
            EXPECT_TRUE(closed) << c.name;
        } else {
            EXPECT_EQ(next.status, 200) << c.name << ": the connection did not carry the next request";
        }
    }
}

// A body sent one byte at a time must not hold a worker: the refused stranger is answered before
// the body is complete, and the connection is closed.
TEST_F(HandlersTest, AStrangerDrippingABodyIsAnsweredAndCutOff) {
    START_REMOTE();
    ::signal(SIGPIPE, SIG_IGN);
    setCheapPassword("right");
    // One byte every 20 ms of a 2000-byte body would hold the worker for 40 s; the drain gives up long
    // before and answers.
    constexpr int kBodyBytes = 2000;
    std::atomic<int> dripped{0};
    std::atomic<bool> stop{false};
    RawReply reply;
    bool closed = false;
    int drippedWhenAnswered = 0;
    ns_->run([&] {
        RawHttpConnection connection(ns_->hostAddress(), remote_->boundPort());
        RawRequest head;
        head.method = "POST";
        head.target = "/api/status";
        head.withContentLength = false;
        // The length is announced by hand, and the body is sent byte by byte by the dripper
        // thread.
        head.headers = {{"Host", self(Peer::Remote)}, {"Content-Length", std::to_string(kBodyBytes)}};
        connection.write(head);
        std::thread dripper([&] {
            try {
                while (!stop && dripped < kBodyBytes) {
                    connection.socket().sendBytes("x", 1);
                    ++dripped;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the client's pace, not a wait
                }
            } catch (const Poco::Exception&) {
            }
        });
        try {
            // Any Poco error leaves reply empty, which the status check below then reports.
            reply = connection.read();
            drippedWhenAnswered = dripped;
            closed = connection.closedByServer();
        } catch (const Poco::Exception&) {
        }
        // Stops the dripper whether or not a reply came, so join() cannot wait out the whole body.
        stop = true;
        dripper.join();
    });
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, kLoginRequired);
    // Fewer than 2000 bytes sent by the time of the reply means the server stopped waiting for the
    // body.
    EXPECT_LT(drippedWhenAnswered, kBodyBytes) << "the service waited for the whole body";
    EXPECT_TRUE(closed);
}

TEST_F(HandlersTest, LoginsWhoseBodiesNeverArriveInFullAreRefusedAndDoNotLockTheOperatorOut) {
    setCheapPassword("right");
    // More of them than the failures that lock every login out, all at once, in three forms: a body with a
    // length that stops coming (answered when the body's time is up), one whose sender ends its side after
    // 15 of the 50 bytes it announced, and a chunked one whose sender ends its side in the middle of a
    // chunk. The HTTP library alone takes both ends for the body's end; none is a password.
    enum class Form { stalled, lengthCutShort, chunkCutShort };
    const Form forms[] = {Form::stalled, Form::lengthCutShort, Form::chunkCutShort};
    // Three forms times kAttempts gives 6 * kFailuresBeforeLockout connections, all opened before
    // any reply is read.
    const int kAttempts = 2 * UiAuth::kFailuresBeforeLockout; // enough of each form to lock out
    std::vector<std::unique_ptr<RawHttpConnection>> held;
    for (int i = 0; i < kAttempts * 3; ++i) {
        const Form form = forms[i % 3];
        held.push_back(std::make_unique<RawHttpConnection>("127.0.0.1", local_->boundPort()));
        RawRequest head;
        head.method = "POST";
        head.target = "/api/login";
        head.withContentLength = false;
        head.headers = {{"Host", self(Peer::Local)}};
        switch (form) {
        case Form::stalled:
            head.headers.emplace_back("Content-Length", "100");
            // 15 of the 100 announced bytes; the send side stays open, so only the body timeout
            // ends the wait.
            head.body = R"({"password":"ri)";
            break;
        case Form::lengthCutShort:
            head.headers.emplace_back("Content-Length", "50");
            head.body = R"({"password":"ri)"; // 15 bytes
            break;
        case Form::chunkCutShort:
            head.headers.emplace_back("Transfer-Encoding", "chunked");
            // Chunk size 0x13 (19) announced, but only 15 bytes of the chunk are sent before the
            // side is shut.
            head.body = "13\r\n{\"password\":\"ri";
            break;
        }
        held.back()->write(head);
        // Ending the send side is what makes the library see an early end of the body; stalled
        // connections are left open.
        if (form != Form::stalled) held.back()->socket().shutdownSend();
    }
    for (auto& connection : held) {
        // Read in order; the first stalled connection waits out the body time, and the others are
        // answered meanwhile.
        const RawReply reply = connection->read();
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, kIncompleteBody);
        EXPECT_TRUE(connection->closedByServer());
    }
    // None of them was a guess: the right password still logs in at once.
    RawRequest login;
    login.method = "POST";
    login.target = "/api/login";
    login.headers = {{"Host", self(Peer::Local)}};
    login.body = R"({"password":"right"})";
    // If any of these had been counted as a failed guess, the right password would now get 429.
    EXPECT_EQ(rawExchange("127.0.0.1", local_->boundPort(), login).status, 200);
}

TEST_F(HandlersTest, APasswordBodyCutShortSetsNothingEvenWhenWhatCameIsAnObject) {
    setCheapPassword("right");
    // What arrived is a whole JSON object, but the sender announced more and then closed its side.
    RawHttpConnection connection("127.0.0.1", local_->boundPort());
    RawRequest head;
    head.method = "POST";
    head.target = "/api/password";
    head.withContentLength = false;
    head.headers = {{"Host", self(Peer::Local)}, {"Content-Length", "40"}};
    // A 16-byte object against an announced 40, followed by shutdownSend below.
    head.body = R"({"password":"x"})";
    connection.write(head);
    connection.socket().shutdownSend();
    const RawReply reply = connection.read();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, kIncompleteBody);
    // The stored password is unchanged: the whole object that arrived was not applied.
    EXPECT_TRUE(UiAuth::checkPassword("right", kClient));
    EXPECT_FALSE(UiAuth::checkPassword("x", kClient));
}

TEST_F(HandlersTest, EveryStatusLineCarriesTheReasonPhraseOfItsStatus) {
    // A client that shows the status line (curl -i, a proxy's log) must not read "405 OK".
    setCheapPassword("right");
    const std::string self = this->self(Peer::Local);
    // The Host of the loopback server, so these requests count as this machine.
    const std::vector<std::pair<std::string, std::string>> own{{"Host", self}};
    struct Case {
        const char* name;
        RawRequest request;
        int status;
        const char* reason;
    };
    // Each request is {method, target, headers, body}; each case gives the status and the reason
    // phrase its status line must carry.
    const Case cases[] = {
        {"a route that answers", {"GET", "/api/manifest", own, ""}, 200, "OK"},
        {"no upgrade on the WebSocket path", {"GET", "/ws", own, ""}, 400, "Bad Request"},
        {"a body that is no JSON", {"POST", "/api/password", own, "not json"}, 400, "Bad Request"},
        {"wrong password", {"POST", "/api/login", own, R"({"password":"guess"})"}, 401, "Unauthorized"},
        {"a Host naming another site", {"GET", "/api/status", {{"Host", "attacker.example"}}, ""}, 401,
         "Unauthorized"},
        {"cross-site", {"POST", "/api/config", {{"Host", self}, {"Origin", "http://evil.example"}}, "{}"}, 403,
         "Forbidden"},
        {"a folder off the local drives", {"GET", "/api/browse/dir?path=relative/folder", own, ""}, 403, "Forbidden"},
        {"no such API path", {"GET", "/api/nothing", own, ""}, 404, "Not Found"},
        {"no such file", {"GET", "/favicon.ico", own, ""}, 404, "Not Found"},
        {"a method the route refuses", {"OPTIONS", "/api/config", own, ""}, 405, "Method Not Allowed"},
        {"GET on a POST route", {"GET", "/api/update/run", own, ""}, 405, "Method Not Allowed"},
        {"a login body over the limit", {"POST", "/api/login", own, paddedLogin("right", kSmallBodyBytes + 1)}, 413,
         "Request Entity Too Large"},
        {"no engine", {"GET", "/api/devices", own, ""}, 503, "Service Unavailable"},
    };
    for (const auto& c : cases) {
        const RawReply reply = ask(Peer::Local, c.request);
        EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
        EXPECT_EQ(reply.reason, c.reason) << c.name;
    }
}

// Client text quoted in warnings is cut and escaped: the 306-character target is cut to 256
// characters plus "...", and so is the Origin (20 characters of prefix plus 236 'z').
TEST_F(HandlersTest, CrossSiteWarningsCarrySanitisedClientText) {
    ScopedLogTap log({"vantorel.http"});
    RawRequest request;
    request.method = "POST";
    request.target = "/api/x" + std::string(300, 'y');
    request.headers = {{"Origin", "http://evil.example/" + std::string(300, 'z')}};
    EXPECT_EQ(rawExchange("127.0.0.1", local_->boundPort(), request).status, 403);
    const std::string path = "/api/x" + std::string(250, 'y') + "...";
    EXPECT_TRUE(log->contains("refused a cross-site POST " + path + " (Origin: http://evil.example/" +
                              std::string(236, 'z') + "...)"))
        << log->dump();
    // A control byte in a header is no HTTP: refused before any route sees it, its line one valid line.
    request.headers = {{"Origin", "http://ev\x01il.example"}};
    // The control byte makes the header invalid, so the request is refused with 400 and the
    // malformed-request warning, not the cross-site one.
    EXPECT_EQ(rawExchange("127.0.0.1", local_->boundPort(), request).status, 400);
    EXPECT_TRUE(log->contains("refused a malformed request from 127.0.0.1: ", Poco::Message::PRIO_WARNING))
        << log->dump();
    // Every captured line must stay a single valid line.
    for (const auto& line : log->lines()) EXPECT_TRUE(vantorel::test::staysOneValidLine(line.text)) << line.text;
}

TEST_F(HandlersTest, RepeatedCrossSiteRefusalsAreOneLineUntilTheWindowHasPassed) {
    std::atomic<std::int64_t> clock{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
    LogLimiter::setClockForTesting([&clock] { return std::chrono::nanoseconds(clock.load()); });
    ScopedLogTap log({"vantorel.http"});
    RawRequest login;
    login.method = "POST";
    login.target = "/api/login";
    login.headers = {{"Origin", "http://evil.example"}};
    // Ten identical refusals on a clock that stands still.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(rawExchange("127.0.0.1", local_->boundPort(), login).status, 403);
    const std::string line = "refused a cross-site POST /api/login (Origin: http://evil.example)";
    EXPECT_EQ(log->count(line), 1) << log->dump();
    // Another path is another line.
    RawRequest me = login;
    me.target = "/api/me";
    EXPECT_EQ(rawExchange("127.0.0.1", local_->boundPort(), me).status, 403);
    // The limiter keeps one entry per message, so the /api/me refusal is written even inside the
    // /api/login window.
    EXPECT_EQ(log->count("refused a cross-site POST /api/me"), 1) << log->dump();

    // After a full window the next identical refusal is written, carrying the nine held back since
    // the first.
    clock += std::chrono::nanoseconds(LogLimiter::kWindow).count();
    EXPECT_EQ(rawExchange("127.0.0.1", local_->boundPort(), login).status, 403);
    EXPECT_EQ(log->count(line + " (9 more since the last line)", Poco::Message::PRIO_WARNING), 1) << log->dump();
}

// Unit checks on a fake request: readBody stops at kMaxRequestBodyBytes, parseBodyObject accepts
// only a JSON object, and errorJson escapes quotes in its message.
TEST(RequestBody, ReadsAreCutAtTenMebibytesAndObjectsAreRequired) {
    FakeServerRequest large;
    large.setBody(std::string(12 * 1024 * 1024, 'z'));
    // 12 MiB of input, and exactly kMaxRequestBodyBytes is returned.
    EXPECT_EQ(readBody(large).size(), kMaxRequestBodyBytes);

    FakeServerRequest object;
    object.setBody(R"({"a":1})");
    EXPECT_EQ(parseBodyObject(object)->getValue<int>("a"), 1);
    // Empty text, an array, a string, a number and broken JSON each throw a Poco::Exception.
    for (const char* text : {"", "[1]", "\"text\"", "12", "{broken"}) {
        FakeServerRequest request;
        request.setBody(text);
        EXPECT_THROW(parseBodyObject(request), Poco::Exception) << text;
    }
    // Keys come out "error" before "ok", and the inner quotes are escaped.
    EXPECT_EQ(errorJson("boom \"quoted\""), R"({"error":"boom \"quoted\"","ok":false})");
}

} // namespace handlers_test
} // namespace
