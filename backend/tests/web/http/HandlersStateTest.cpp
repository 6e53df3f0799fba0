/*
 * Drives the HTTP handlers of a real Server on loopback with real requests, checking status codes,
 * exact JSON bodies and chosen headers. Each test gets a fixture that places the password file,
 * SQLite database, settings file and config path in a temporary folder and starts a server on a
 * free port. The fixture stops every server it started before its members go away. Requests go
 * through ask, and stored reads a key back from the Config dump so that writes are checked against
 * the store. A derived fixture points the process update options at a local TLS server, and a
 * separate test calls parseParamAuditQuery directly.
 */
#include "web/http/Handlers.h"

#include "persistence/Config.h"
#include "core/InstallationSerial.h"
#include "web/http/Server.h"
#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "web/UiAuth.h"
#include "web/UpdateCheck.h"
#include "core/Version.h"
#include "web/WsClientRegistry.h"
#include "platform/update/UserSessions.h"

#include "support/HttpsStub.h"
#include "support/LogTap.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/RawHttp.h"

#include <gtest/gtest.h>

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Data/Session.h>
#include <Poco/DigestEngine.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <atomic>
#include <future>
#include <sstream>

namespace {
namespace handlers_state_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// The parts of a response the tests compare; status stays 0 only if no response was read.
struct Reply {
    int status = 0;
    std::string body;
    std::string disposition, cacheControl, contentType;
};

// Opens a fresh session for each call, so no test depends on a kept-alive connection. It waits at
// most 20 seconds and returns the status, the whole body and three headers, with empty text for an
// absent header.
Reply ask(const std::string& host, unsigned short port, const std::string& method, const std::string& target,
          const std::string& body = "", const std::string& origin = "") {
    Poco::Net::HTTPClientSession session(host, port);
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    // An Origin header is sent only when one is given, which is how the tests make a request look
    // cross-site.
    if (!origin.empty()) request.set("Origin", origin);
    // PUT and POST always announce a JSON body, even an empty one: call("PUT", "/api/config", "")
    // sends Content-Length: 0, which the config test expects to be refused with "unexpected end of
    // text".
    if (!body.empty() || method == "PUT" || method == "POST") {
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    }
    // The body goes out after the headers; for a GET with no body nothing more is written.
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Reply reply;
    reply.status = response.getStatus();
    Poco::StreamCopier::copyToString(in, reply.body);
    reply.disposition = response.get("Content-Disposition", "");
    reply.cacheControl = response.get("Cache-Control", "");
    reply.contentType = response.getContentType();
    return reply;
}

// The exact 405 body that the manifest, param-audit and presets endpoints give for a method other
// than GET.
const std::string kGetOnly = R"({"ok":false,"error":"GET only"})";

class HandlersStateTest : public ::testing::Test {
protected:
    // UiAuth is reset before loading so that no password state from an earlier test carries over.
    // Config and Storage open the same database file. The server starts last because it takes all
    // of them.
    void SetUp() override {
        UiAuth::resetForTesting();
        UiAuth::load(folder_.file("ui_password.dat"));
        config_ = std::make_shared<Config>(folder_.file("vantorel.db"));
        storage_ = std::make_unique<Storage>(folder_.file("vantorel.db"));
        settings_ = std::make_unique<Settings>(folder_.file("settings.json"));
        server_ = start("127.0.0.1", config_, storage_.get(), settings_.get());
    }
    // Each non-empty server slot stops accepting and then waits up to 5000 ms for running
    // handlers. This happens before the storage, settings and registry it points at are destroyed.
    // The update override is cleared so that a derived fixture's options never reach the next
    // test.
    void TearDown() override {
        for (auto* server : {server_.get(), bare_.get(), remote_.get()}) {
            if (!server) continue;
            server->stopAccepting();
            server->waitForHandlers(5000);
        }
        setProcessUpdateOverride(std::nullopt);
        UiAuth::resetForTesting();
    }

    // Port 0 lets the system choose a free port, which boundPort reports. Config, storage and
    // settings may be null; the bare_ servers use that to check the answers given without them.
    // Every server shares the fixture's registry.
    std::unique_ptr<Server> start(const std::string& host, std::shared_ptr<Config> config, Storage* storage,
                                  Settings* settings) {
        auto server = std::make_unique<Server>(host, 0, 32, 32, std::move(config), &registry_, nullptr, storage,
                                               settings, folder_.file("vantorel.cfg"));
        server->start();
        return server;
    }

    // The stored text of a key, "?" when it is absent.
    std::string stored(const std::string& key) {
        // The dump is parsed again on each call, so the result reflects what handlers wrote
        // through the server. getValue turns a stored number or boolean into its text: 1 reads
        // back as "1" and true as "true".
        const auto object = parseObject(config_->dumpJson());
        return object->has(key) ? object->getValue<std::string>(key) : "?";
    }

    // get and call always target the main server; the other servers are reached through ask with
    // their own host and port.
    Reply get(const std::string& target) { return ask("127.0.0.1", server_->boundPort(), "GET", target); }
    Reply call(const std::string& method, const std::string& target, const std::string& body = "",
               const std::string& origin = "") {
        return ask("127.0.0.1", server_->boundPort(), method, target, body, origin);
    }

    // Declared first, so it is destroyed last, after everything that keeps files inside it.
    TemporaryFolder folder_;
    WsClientRegistry registry_;
    std::shared_ptr<Config> config_;
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<Settings> settings_;
    // The main server, one started with null config, storage and settings, and one bound to a
    // network namespace address.
    std::unique_ptr<Server> server_, bare_, remote_;
};

// /api/status answers GET, POST and DELETE alike with the installation serial and version.
// /api/manifest answers only GET and sets the JSON content type with charset.
TEST_F(HandlersStateTest, StatusAndManifest) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
        const Reply status = call(method, "/api/status");
        EXPECT_EQ(status.status, 200) << method;
        EXPECT_EQ(status.body, R"({"serial":")" + installationSerial() + R"(","version":"35.0925"})") << method;
    }
    const Reply manifest = get("/api/manifest");
    EXPECT_EQ(manifest.status, 200);
    EXPECT_EQ(manifest.body, R"({"label":"Quillbrook Vantorel","ok":true,"product":"vantorel","version":"35.0925"})");
    EXPECT_EQ(manifest.contentType, "application/json; charset=utf-8");
    for (const char* method : {"POST", "PUT", "DELETE"}) {
        const Reply refused = call(method, "/api/manifest");
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(refused.body, kGetOnly) << method;
    }
}

// A client inside the namespace connects from a non-loopback address and counts as remote. Every
// listed endpoint, status and manifest included, must answer 401 to it without a session. On CI a
// namespace that cannot be made is a failure, not a skip, so the check cannot quietly drop out.
TEST_F(HandlersStateTest, RemoteClientsNeedASession) {
    NetNamespace ns;
    if (!ns.ok()) {
        if (runningInCi()) FAIL() << "cannot create a network namespace: " << ns.error();
        GTEST_SKIP() << "network namespaces cannot be made here: " << ns.error();
    }
    remote_ = start(ns.hostAddress(), config_, storage_.get(), settings_.get());
    for (const char* path : {"/api/status", "/api/manifest", "/api/config", "/api/param-audit", "/api/presets",
                             "/api/update/check", "/api/devices", "/api/device", "/api/audio/api",
                             "/api/browse/dir"}) {
        Reply reply;
        // run executes the request inside the namespace, so it reaches the server from outside the
        // host's loopback.
        ns.run([&] { reply = ask(ns.hostAddress(), remote_->boundPort(), "GET", path); });
        EXPECT_EQ(reply.status, 401) << path;
    }
}

TEST_F(HandlersStateTest, ConfigReadsAndWrites) {
    // Of six members only the string and the number are written, so updated is 2. The null, the
    // empty key, the array and the object are skipped without failing the request.
    const Reply put = call("PUT", "/api/config", R"({"b":"x","a":1,"n":null,"":"e","l":[1],"o":{"k":1}})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, R"({"ok":true,"updated":2})");
    EXPECT_EQ(stored("a"), "1");
    EXPECT_EQ(stored("b"), "x");
    for (const char* skipped : {"n", "", "l", "o"}) EXPECT_EQ(stored(skipped), "?") << skipped;

    // POST writes like PUT; booleans and the double are kept as their JSON text.
    const Reply post = call("POST", "/api/config", R"({"t":true,"f":false,"d":2.5})");
    EXPECT_EQ(post.body, R"({"ok":true,"updated":3})");
    EXPECT_EQ(stored("t"), "true");
    EXPECT_EQ(stored("f"), "false");
    EXPECT_EQ(stored("d"), "2.5");

    const Reply read = get("/api/config");
    EXPECT_EQ(read.status, 200);
    // A GET returns the store's dump byte for byte, which later serves as the baseline for the
    // failed writes.
    EXPECT_EQ(read.body, config_->dumpJson());

    // A null error means only the general error shape is checked, because the parser's wording for
    // those bodies is not pinned here.
    const struct {
        const char* body;
        const char* error;
    } bad[] = {
        {R"([{"z":"1"}])", "JSON Exception: the request body is not a JSON object"},
        {R"({"z":)", nullptr},
        {"not json", nullptr},
        {"", "JSON Exception: unexpected end of text"},
    };
    // Each bad body gets 400 with an error member and writes nothing: z never appears.
    for (const auto& row : bad) {
        const Reply reply = call("PUT", "/api/config", row.body);
        EXPECT_EQ(reply.status, 400) << row.body;
        EXPECT_NE(reply.body.find(R"({"error":")"), std::string::npos) << reply.body;
        if (row.error) {
            EXPECT_EQ(reply.body, errorJson(row.error)) << row.body;
        }
        EXPECT_EQ(stored("z"), "?") << row.body;
    }
    // The failed writes left the whole store unchanged, not just the z key.
    EXPECT_EQ(config_->dumpJson(), read.body);

    // DELETE is refused with wording of its own, unlike the GET-only endpoints.
    const Reply del = call("DELETE", "/api/config");
    EXPECT_EQ(del.status, 405);
    EXPECT_EQ(del.body, R"({"ok":false,"error":"method not allowed"})");

    // A foreign Origin on a write is refused with 403 before anything is stored.
    const Reply crossSite = call("PUT", "/api/config", R"({"z":"1"})", "http://evil.example");
    EXPECT_EQ(crossSite.status, 403);
    EXPECT_EQ(stored("z"), "?");
}

// A value the database refuses (a full disk; here its table is gone) is in force all the same: it waits in
// the store's memory, is read back, and the reply names it as not stored yet (the page says so). Only what
// memory will not keep any more is refused, by key, and is in force nowhere.
TEST_F(HandlersStateTest, ConfigValuesTheDatabaseRefusesAreKeptAndNamedAndOnlyTooManyRefused) {
    {
        // A second session on the same file drops the kv table, so every later database write
        // fails. The inner scope closes that session before the request is made.
        Poco::Data::Session inspect("SQLite", folder_.file("vantorel.db"));
        inspect << "DROP TABLE kv", Poco::Data::Keywords::now;
    }
    // Both strings are listed as unstored, in sorted order (ui.lang before ui.mode), yet updated
    // counts them and stored reads them back. The null is still skipped.
    const Reply put = call("PUT", "/api/config", R"({"ui.mode":"light","ui.lang":"en","n":null})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, R"({"ok":true,"unstored":["ui.lang","ui.mode"],"updated":2})");
    EXPECT_EQ(stored("ui.mode"), "light");
    EXPECT_EQ(stored("ui.lang"), "en");

    // A value of Config::kMostWaitingBytes characters is not kept; it gets status 507, the
    // not_stored code, and its key under refused. The small ui.theme in the same body is still
    // kept and listed as unstored, so updated is 1.
    const std::string huge(Config::kMostWaitingBytes, 'x');
    const Reply refused = call("PUT", "/api/config", R"({"huge":")" + huge + R"(","ui.theme":"t"})");
    EXPECT_EQ(refused.status, 507);
    // Beside the words, a reason code and the keys, for the page to word and to name by its labels.
    EXPECT_EQ(refused.body, R"j({"code":"not_stored","error":"not kept: huge (too many UI settings already wait for the database)","ok":false,"refused":["huge"],"unstored":["ui.theme"],"updated":1})j");
    EXPECT_EQ(stored("huge"), "?");
    EXPECT_EQ(stored("ui.theme"), "t");
}

TEST_F(HandlersStateTest, ConfigStoresAnIntegerBeyondSixtyFourBitsAsTheHugeNumberItIs) {
    // The JSON library alone wraps 2^64 + 1 round to 1; the body is read as the WebSocket messages are.
    const struct {
        const char* literal;
        const char* stored;
    } rows[] = {
        {"18446744073709551617", "1.8446744073709552e+19"},  // 2^64 + 1
        {"36893488147419103233", "3.6893488147419103e+19"},  // 2^65 + 1
        {"-9223372036854775809", "-9.223372036854776e+18"},  // one below the signed range
        {"18446744073709551615", "18446744073709551615"},    // the largest that fits stays exact
        {"-9223372036854775808", "-9223372036854775808"},
    };
    for (const auto& row : rows) {
        // Every row overwrites the same key wide, so each reply reports exactly one update.
        const Reply put = call("PUT", "/api/config", std::string(R"({"wide":)") + row.literal + "}");
        EXPECT_EQ(put.status, 200) << row.literal;
        EXPECT_EQ(put.body, R"({"ok":true,"updated":1})") << row.literal;
        EXPECT_EQ(stored("wide"), row.stored) << row.literal;
    }
}

// The header announces 40 bytes, but only the 9 bytes of {"z":"1"} are sent. withContentLength is
// false so the helper adds no length of its own. shutdownSend makes the server see end of stream
// instead of waiting for the missing 31 bytes. Although those 9 bytes parse as an object, nothing
// is stored and the reply is kIncompleteBody.
TEST_F(HandlersStateTest, AConfigBodyCutShortStoresNothing) {
    // What arrived is a whole JSON object, but its sender announced more and then closed its side.
    RawHttpConnection connection("127.0.0.1", server_->boundPort());
    RawRequest head;
    head.method = "PUT";
    head.target = "/api/config";
    head.withContentLength = false;
    head.headers = {{"Content-Length", "40"}};
    head.body = R"({"z":"1"})";
    connection.write(head);
    connection.socket().shutdownSend();
    const RawReply reply = connection.read();
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, kIncompleteBody);
    EXPECT_EQ(stored("z"), "?");
}

// Limit rules as the rows pin them: absent, 0, negative, or beyond 2147483647 gives the default
// 50. A value from 501 up to 2147483647 is clamped to 500. Spaces around the digits are trimmed
// and leading zeros accepted. An empty later limit is ignored.
TEST(ParamAuditQueryTest, ReadsTheQueryAndRefusesALimitThatIsNoPlainNumber) {
    const char* const kRefused = "limit must be a plain number of rows (digits only)";
    // Refusal: any limit that is not plain digits (letters, exponent, decimal point, hex, a
    // leading plus, a lone minus) sets refused. The limit already read is kept, as in
    // 3&limit=&limit=abc, which keeps 3 and is refused.
    const struct {
        const char* uri;
        std::uint64_t limit;
        const char* kind;
        const char* user;
        const char* prefix;
        bool refused;
    } rows[] = {
        {"/api/param-audit", 50, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=0", 50, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=-5", 50, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=4294967297", 50, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=2147483648", 50, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=99999999999999999999999", 50, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=2147483647", 500, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=1000", 500, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=%207%20", 7, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=007", 7, nullptr, nullptr, nullptr, false},
        {"/api/param-audit?limit=3&limit=", 3, nullptr, nullptr, nullptr, false},
        // Anything but a plain number is refused, however a lenient reader would take it.
        {"/api/param-audit?limit=abc", 50, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?limit=2abc", 50, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?limit=7x", 50, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?limit=1e400", 50, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?limit=5.0", 50, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?limit=0x10", 50, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?limit=%2B9", 50, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?limit=-", 50, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?limit=3&limit=&limit=abc", 3, nullptr, nullptr, nullptr, true},
        {"/api/param-audit?kind=&user=local", 50, nullptr, "local", nullptr, false},
        {"/api/param-audit?kind=a&kind=b&prefix=st", 50, "b", nullptr, "st", false},
        {"/api/param-audit?user=studio+one%21&other=1", 50, nullptr, "studio one!", nullptr, false},
        {"/api/param-audit?kind=param&limit=4&user=%zz&prefix=x", 4, "param", nullptr, nullptr, false},
        {"/api/param-audit?kind&&user=u", 50, nullptr, "u", nullptr, false},
    };
    // For text members, an empty kind is unset and a repeated kind keeps the last value. A plus
    // decodes to a space and %21 to "!". An undecodable escape such as %zz leaves user unset and
    // nothing after it is read, so prefix=x is lost while kind and limit before it stay. Bare
    // names and empty pairs are skipped, and unknown names such as other are ignored.
    for (const auto& row : rows) {
        const ParamAuditQuery query = parseParamAuditQuery(row.uri);
        EXPECT_EQ(query.limit, row.limit) << row.uri;
        EXPECT_EQ(query.kind, row.kind ? std::optional<std::string>(row.kind) : std::nullopt) << row.uri;
        EXPECT_EQ(query.user, row.user ? std::optional<std::string>(row.user) : std::nullopt) << row.uri;
        EXPECT_EQ(query.prefix, row.prefix ? std::optional<std::string>(row.prefix) : std::nullopt) << row.uri;
        EXPECT_EQ(query.refused, row.refused ? kRefused : "") << row.uri;
    }
}

TEST_F(HandlersStateTest, ParamAuditListsRowsNewestFirst) {
    // Odd i logs as local and even i as studio one, 30 rows each. When i is divisible by 3 the
    // kind is stage (i = 0, 3 … 57, 20 rows); otherwise it is param (40 rows).
    for (int i = 0; i < 60; ++i) {
        storage_->logChange(i % 2 ? "local" : "studio one", i % 3 ? "param" : "stage", "k" + std::to_string(i),
                            "o" + std::to_string(i), "n" + std::to_string(i), "ws");
    }
    // Counts rows by their id members, each row object holding exactly one.
    auto count = [](const std::string& body) {
        std::size_t n = 0;
        for (std::size_t at = body.find("\"id\":"); at != std::string::npos; at = body.find("\"id\":", at + 1)) ++n;
        return n;
    };
    // The default limit returns 50 of the 60 rows; limit=1000 is clamped to 500, which is more
    // than 60, so all rows come back.
    EXPECT_EQ(count(get("/api/param-audit").body), 50u);
    for (const char* limit : {"abc", "2abc", "1e400", "7x"}) {
        const Reply bad = get(std::string("/api/param-audit?limit=") + limit);
        EXPECT_EQ(bad.status, 400) << limit;
        EXPECT_EQ(bad.body, R"x({"error":"limit must be a plain number of rows (digits only)","ok":false})x") << limit;
    }
    EXPECT_EQ(count(get("/api/param-audit?limit=1000").body), 60u);
    EXPECT_EQ(count(get("/api/param-audit?kind=&user=local").body), 30u);
    EXPECT_EQ(count(get("/api/param-audit?user=studio+one&limit=100").body), 30u);
    // Only the 20 stage rows begin with sta in any field, and usernames, keys and values do not,
    // so prefix filters on kind here.
    EXPECT_EQ(count(get("/api/param-audit?prefix=sta&limit=100").body), 20u);

    // The newest stage row is i = 57, key k57. storage_->recent fetches that same row, and the
    // reply's first object must match it with members ordered id, key, kind, newValue, oldValue,
    // reason, tsUtc, username. The cut at the first closing brace works because no value contains
    // one.
    const Reply one = get("/api/param-audit?limit=7&kind=stage");
    EXPECT_EQ(count(one.body), 7u);
    const auto rows = storage_->recent(1, std::string("stage"));
    ASSERT_EQ(rows.size(), 1u);
    const auto& r = rows[0];
    EXPECT_EQ(one.body.substr(0, one.body.find('}') + 1),
              "[{\"id\":" + std::to_string(r.id) + ",\"key\":\"" + r.key + "\",\"kind\":\"stage\",\"newValue\":\"" +
                  r.new_value + "\",\"oldValue\":\"" + r.old_value + "\",\"reason\":\"ws\",\"tsUtc\":\"" + r.ts_utc +
                  "\",\"username\":\"" + r.username + "\"}");
    EXPECT_EQ(r.key, "k57");

    const Reply refused = call("POST", "/api/param-audit");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.body, kGetOnly);

    // Without storage the endpoint still answers 200, with an empty array rather than an error.
    bare_ = start("127.0.0.1", nullptr, nullptr, nullptr);
    const Reply none = ask("127.0.0.1", bare_->boundPort(), "GET", "/api/param-audit");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");
}

TEST_F(HandlersStateTest, PresetsDownloadAsAnUncachedAttachment) {
    // After a saved preset, the download equals exportPresets, is marked as an attachment named
    // vantorel.json and must not be cached.
    ASSERT_TRUE(settings_->saveUserPreset("Warm", R"({"stages":{}})"));
    const Reply reply = get("/api/presets");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, settings_->exportPresets());
    EXPECT_NE(reply.body.find("Warm"), std::string::npos);
    EXPECT_EQ(reply.disposition, "attachment; filename=\"vantorel.json\"");
    EXPECT_EQ(reply.cacheControl, "no-store");
    EXPECT_EQ(reply.contentType, "application/json; charset=utf-8");

    const Reply refused = call("POST", "/api/presets");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.body, kGetOnly);

    // Without settings the download is still an attachment, holding an empty presets object.
    bare_ = start("127.0.0.1", nullptr, nullptr, nullptr);
    const Reply none = ask("127.0.0.1", bare_->boundPort(), "GET", "/api/presets");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, R"({"presets":{}})");
    EXPECT_EQ(none.disposition, "attachment; filename=\"vantorel.json\"");
}

// Hex SHA-256 of the given bytes, used both in the served manifest and in the expected check
// reply, so both hash the same installer text.
std::string sha256Of(const std::string& bytes) {
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Answers activeUserSessions with whatever the test put in list, which starts empty.
struct FakeSessions : platform::SessionSource {
    std::vector<platform::UserSession> list;
    std::vector<platform::UserSession> activeUserSessions() const override { return list; }
};

// The update endpoints against a loopback HTTPS update server.
class UpdateEndpointsTest : public HandlersStateTest {
protected:
    // Proxy variables are removed so the update client connects straight to the loopback TLS
    // server. PROGRAMDATA is pointed at the test folder.
    void SetUp() override {
        HandlersStateTest::SetUp();
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        ::setenv("PROGRAMDATA", folder_.path().c_str(), 1);
        // Every request bumps requests_. The manifest path answers three lines: the version, the
        // installer URL on this server, and the installer's SHA-256. The installer path serves a
        // two-line shell script, and any other path gets 404. manifestVersion_ is read when a
        // request arrives, so a test sets it before calling.
        server_https_ = std::make_unique<TlsServer>([this](Poco::Net::StreamSocket& s, const std::string& path) {
            ++requests_;
            const std::string installer = "#!/bin/sh\nexit 0\n";
            if (path == "/updates/vantorel/windows_version.txt") {
                respond(s, "200 OK", manifestVersion_ + "\n" + server_https_->base() + "quillbrook_vantorel_setup.exe\n" +
                                         sha256Of(installer) + "\n");
            } else if (path == "/updates/vantorel/quillbrook_vantorel_setup.exe") {
                respond(s, "200 OK", installer);
            } else {
                respond(s, "404 Not Found", "");
            }
        });
        // The CA from the support certificates lets TLS verification accept the local server. The
        // override applies process-wide until the base TearDown clears it.
        UpdateOptions options;
        options.baseUrl = server_https_->base();
        options.caFile = certificates().ca;
        options.manifestTimeoutMs = 5000;
        options.downloadTimeoutMs = 5000;
        options.sessions = &sessions_;
        setProcessUpdateOverride(options);
    }
    void TearDown() override {
        HandlersStateTest::TearDown();
        ::unsetenv("PROGRAMDATA");
    }

    // Defaults to the running version, so the manifest offers nothing newer until a test changes
    // it.
    std::string manifestVersion_ = kVersion;
    std::atomic<int> requests_{0};
    FakeSessions sessions_;
    std::unique_ptr<TlsServer> server_https_;
};

// Two checks run at once, and each gets the full six-member reply for the newer version. requests_
// ending at 2 shows each check fetched only the manifest, never the installer.
TEST_F(UpdateEndpointsTest, CheckAnswersWithSixMembersAndConcurrently) {
    manifestVersion_ = "36.0101";
    auto check = [this] { return get("/api/update/check"); };
    auto first = std::async(std::launch::async, check);
    auto second = std::async(std::launch::async, check);
    for (auto* reply : {&first, &second}) {
        const Reply r = reply->get();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"available":true,"current":"35.0925","error":"","latest":"36.0101","sha256":")" +
                              sha256Of("#!/bin/sh\nexit 0\n") + R"(","url":")" + server_https_->base() +
                              R"(quillbrook_vantorel_setup.exe"})");
    }
    EXPECT_EQ(requests_.load(), 2);

    // A copy of the current options that differs only in a base URL on port 1, where nothing
    // listens. The check still answers 200 with available false, and both the reply and a warning
    // in the log name the cause.
    UpdateOptions unreachable = processUpdateOptions();
    unreachable.baseUrl = "https://127.0.0.1:1/updates/vantorel/";
    setProcessUpdateOverride(unreachable);
    ScopedLogTap log({"vantorel.update"});
    const Reply failed = call("POST", "/api/update/check");
    EXPECT_EQ(failed.status, 200);
    // The reply and the log line name the cause, not a bare number.
    const std::string cause = "WinHttpSendRequest failed: connection refused by 127.0.0.1:1";
    EXPECT_EQ(failed.body, R"({"available":false,"current":"35.0925","error":")" + cause +
                               R"(","latest":"","sha256":"","url":""})");
    EXPECT_TRUE(log->contains("update check failed: " + cause, Poco::Message::PRIO_WARNING)) << log->dump();
}

// A GET is refused with 405 and a foreign Origin with 403, both before any request reaches the
// update server. With the manifest at the running version the run fails with 500 and a reason
// naming both versions. Once the manifest is newer and one active session is listed, the run
// answers {"ok":true} and logs that the installer was spawned.
TEST_F(UpdateEndpointsTest, RunNeedsPostAndANewerVersion) {
    ScopedLogTap log({"vantorel.update"});
    const Reply wrong = get("/api/update/run");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, R"({"ok":false,"error":"POST required"})");
    EXPECT_EQ(requests_.load(), 0);

    const Reply crossSite = call("POST", "/api/update/run", "", "http://evil.example");
    EXPECT_EQ(crossSite.status, 403);
    EXPECT_EQ(requests_.load(), 0);

    const std::string reason = "no newer version to install (running 35.0925, manifest 35.0925)";
    const Reply same = call("POST", "/api/update/run", "{}");
    EXPECT_EQ(same.status, 500);
    EXPECT_EQ(same.body, errorJson(reason));
    EXPECT_TRUE(log->contains("update run failed: " + reason, Poco::Message::PRIO_WARNING)) << log->dump();

    manifestVersion_ = "36.0101";
    sessions_.list = {{"3", launchUid(), ""}};
    const Reply started = call("POST", "/api/update/run");
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, R"({"ok":true})");
    EXPECT_TRUE(log->contains("update installer spawned", Poco::Message::PRIO_INFORMATION)) << log->dump();
}

} // namespace

} // namespace handlers_state_test
} // namespace
