/*
 * Tests how the web server serves the embedded front-end files and the admin page, both over real
 * HTTP and through the routing function alone. The fixture clears the UI password state and loads
 * it from a temporary folder, installs a fixture asset table, then starts a loopback server on
 * port 0. TearDown stops accepting on each server, waits for its handlers, and only then removes
 * the table and resets the password state. `ask` sends one request on a fresh session and reads
 * the whole reply. Bodies are checked by unpacking them and comparing with the source files under
 * the fixture web folder.
 */
#include "web/http/Handlers.h"

#include "web/AdminPage.h"
#include "web/http/Server.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"

#include "support/FakeServerRequest.h"
#include "support/FixtureWebAssets.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {
namespace handlers_assets_test {
using namespace vantorel;
using vantorel::test::FakeServerRequest;
using vantorel::test::NetNamespace;
using vantorel::test::readWholeFile;
using vantorel::test::runPeer;
using vantorel::test::TemporaryFolder;

namespace fs = std::filesystem;

namespace {

// One finished reply. The status is copied out as an int so tests can compare it directly; the
// whole header set is kept so tests can read Content-Type, Content-Length, Content-Encoding and
// Cache-Control.
struct Reply {
    int status = 0;
    Poco::Net::HTTPResponse headers;
    std::string body;
};

// Opens a new client session for every call, so each request uses its own connection and no state
// carries over from earlier requests. The 20 s time-out makes a server that never answers fail the
// test instead of hanging it.
Reply ask(const std::string& host, unsigned short port, const std::string& method, const std::string& target,
          const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
    Poco::Net::HTTPClientSession session(host, port);
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers) request.set(name, value);
    // A POST always gets a Content-Length, even with an empty body (then 0). Other methods get one
    // only when they carry a body.
    if (!body.empty() || method == "POST") request.setContentLength64(static_cast<Poco::Int64>(body.size()));
    session.sendRequest(request) << body;
    Reply reply;
    std::istream& in = session.receiveResponse(reply.headers);
    reply.status = static_cast<int>(reply.headers.getStatus());
    // Reads the body to the end of the stream. A HEAD reply therefore gives an empty string here.
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// What `gzip -d` makes of a reply body.
std::string gzipDecompressed(const TemporaryFolder& folder, const std::string& body) {
    // The packed body goes to "body.gz", and `gzip -d` writes the unpacked "body" beside it. Both
    // files are removed first, so the file read back comes from this body alone and not from an
    // earlier call.
    const std::string packed = folder.file("body.gz");
    fs::remove(packed);
    fs::remove(folder.file("body"));
    std::ofstream(packed, std::ios::binary) << body;
    const auto result = runPeer("gzip", {"-d", packed});
    // On failure, gzip's message is returned instead of the content. It differs from any expected
    // file, so the calling EXPECT fails and prints the message.
    if (result.exitCode != 0) return "gzip -d failed: " + result.output;
    return readWholeFile(folder.file("body"));
}

class HandlersAssetsTest : public ::testing::Test {
protected:
    // The password file and the asset table are set before the server starts. Port 0 lets the
    // system pick a free port, which `local()` later reads back through boundPort().
    void SetUp() override {
        UiAuth::resetForTesting();
        UiAuth::load(folder_.file("ui_password.dat"));
        setEmbeddedAssetsForTesting(&fixture_);
        local_ = std::make_unique<Server>("127.0.0.1", 0, 8, 8, nullptr, &registry_, nullptr, nullptr, nullptr,
                                          folder_.file("vantorel.cfg"));
        local_->start();
    }
    void TearDown() override {
        // `remote_` exists only in the test that builds it, so null servers are skipped. Each
        // server stops accepting and is given up to 5000 ms to finish its handlers, before the
        // asset table it serves from is unset.
        for (auto* server : {local_.get(), remote_.get()}) {
            if (!server) continue;
            server->stopAccepting();
            server->waitForHandlers(5000);
        }
        setEmbeddedAssetsForTesting(nullptr);
        UiAuth::resetForTesting();
    }

    Reply local(const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "") {
        return ask("127.0.0.1", local_->boundPort(), method, target, headers, body);
    }

    // Declared before the servers: members are destroyed in reverse order, so both servers are
    // gone before the table they serve from.
    const EmbeddedAssetTable fixture_ = makeEmbeddedAssetTable(fixtureWebAssetRows());
    TemporaryFolder folder_;
    WsClientRegistry registry_;
    std::unique_ptr<Server> local_;
    std::unique_ptr<Server> remote_;
};

} // namespace

// For every path and every Accept-Encoding, the reply must be the stored row unchanged: a
// Content-Length equal to the row size, gzip encoding, and content that unpacks to the source
// file. The two hashed "/assets/" names get a one-year immutable Cache-Control. The other paths
// must revalidate.
TEST_F(HandlersAssetsTest, EveryFileIsSentStoredWithItsTypeAndCaching) {
    const fs::path root = VANTOREL_FIXTURE_WEB_DIR;
    struct Case {
        const char* path;
        const char* mime;
        bool immutable;
    };
    const Case cases[] = {
        {"/assets/index-Q7fZ2kLm.js", "text/javascript; charset=utf-8", true},
        {"/assets/style-Hx3Vb9Qe.css", "text/css; charset=utf-8", true},
        {"/logo.svg", "image/svg+xml", false},
        {"/index.html", "text/html; charset=utf-8", false},
        {"/manual/guide_en.html", "text/html; charset=utf-8", false},
    };
    // The client's wishes change nothing: the stored stream is always sent as gzip.
    const std::vector<std::vector<std::pair<std::string, std::string>>> acceptEncodings = {
        {}, {{"Accept-Encoding", "identity"}}, {{"Accept-Encoding", "br"}}, {{"Accept-Encoding", "gzip, deflate"}}};
    for (const Case& c : cases) {
        for (const auto& accept : acceptEncodings) {
            // Case label, e.g. "/logo.svg Accept-Encoding br"; the first variant has no header and
            // adds nothing.
            const std::string label = std::string(c.path) + (accept.empty() ? "" : " Accept-Encoding " + accept[0].second);
            const Reply reply = local("GET", c.path, accept);
            ASSERT_EQ(reply.status, 200) << label;
            const EmbeddedAsset& row = fixture_.at(c.path);
            EXPECT_EQ(reply.headers.getContentType(), c.mime) << label;
            // The length is that of the stored compressed row, not of the file once unpacked.
            EXPECT_EQ(reply.headers.getContentLength64(), static_cast<Poco::Int64>(row.size)) << label;
            EXPECT_EQ(reply.body.size(), row.size) << label;
            EXPECT_EQ(reply.headers.get("Content-Encoding", ""), "gzip") << label;
            EXPECT_EQ(reply.headers.get("Cache-Control", ""),
                      c.immutable ? "public, max-age=31536000, immutable" : "no-cache, must-revalidate")
                << label;
            // substr(1) drops the leading '/'. Appending an absolute path to a
            // std::filesystem::path would replace the fixture root instead of extending it.
            EXPECT_EQ(gzipDecompressed(folder_, reply.body), readWholeFile(root / std::string(c.path).substr(1))) << label;
        }
    }
}

// The handler does not look at the method, and the cross-site gate covers only "/api/" and "/ws".
TEST_F(HandlersAssetsTest, AnyMethodIsServedTheFile) {
    const EmbeddedAsset& row = fixture_.at("/assets/style-Hx3Vb9Qe.css");
    const std::string css = readWholeFile(fs::path(VANTOREL_FIXTURE_WEB_DIR) / "assets/style-Hx3Vb9Qe.css");

    // HEAD gets the full row's Content-Length and the same encoding and caching headers, but no
    // body.
    const Reply head = local("HEAD", "/assets/style-Hx3Vb9Qe.css");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.getContentLength64(), static_cast<Poco::Int64>(row.size));
    EXPECT_EQ(head.headers.get("Content-Encoding", ""), "gzip");
    EXPECT_EQ(head.headers.get("Cache-Control", ""), "public, max-age=31536000, immutable");
    EXPECT_TRUE(head.body.empty());

    // Each method carries a cross-site Origin and a body, and still gets 200 with the CSS file.
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
        const Reply reply = local(method, "/assets/style-Hx3Vb9Qe.css", {{"Origin", "http://evil.example"}},
                                  "a body nobody reads");
        EXPECT_EQ(reply.status, 200) << method;
        EXPECT_EQ(gzipDecompressed(folder_, reply.body), css) << method;
    }
    // The same connection goes on after a body the handler never read.
    Poco::Net::HTTPClientSession session("127.0.0.1", local_->boundPort());
    session.setTimeout(Poco::Timespan(20, 0));
    for (const char* method : {"POST", "GET"}) {
        Poco::Net::HTTPRequest request(method, "/logo.svg", Poco::Net::HTTPMessage::HTTP_1_1);
        request.setKeepAlive(true);
        const std::string body = std::string(method) == "POST" ? std::string(3000, 'x') : "";
        if (!body.empty()) request.setContentLength64(static_cast<Poco::Int64>(body.size()));
        session.sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::string received;
        Poco::StreamCopier::copyToString(session.receiveResponse(response), received);
        EXPECT_EQ(response.getStatus(), 200) << method;
        EXPECT_EQ(gzipDecompressed(folder_, received),
                  readWholeFile(fs::path(VANTOREL_FIXTURE_WEB_DIR) / "logo.svg"))
            << method;
    }
}

// No server runs here: routeRequest only picks a handler, and the factory gets null collaborators
// and an empty path. Each URI maps to a table row or to 404. A query string is cut off, e.g.
// "/assets/style-Hx3Vb9Qe.css?v=2" serves the CSS row. Paths whose last part has no literal dot
// ("/settings", "/assets", "/ws/", "/api") fall back to "/index.html". Paths with a dot that match
// no row ("/favicon.ico", "/Logo.svg", "/manual/../logo.svg") get 404, as do "/api/" and anything
// under it.
TEST(AssetRouting, PathsOutsideTheRoutesGoToTheTableOrTheEntryPage) {
    const EmbeddedAssetTable full = makeEmbeddedAssetTable(fixtureWebAssetRows());
    EmbeddedAssetTable withoutEntryPage = full;
    withoutEntryPage.erase("/index.html");
    const EmbeddedAssetTable empty = makeEmbeddedAssetTable(emptyWebAssetRows());
    HandlerFactory factory(nullptr, nullptr, nullptr, nullptr, nullptr, "");

    // nullptr: 404; otherwise the row served.
    struct Case {
        const char* uri;
        const char* served;
    };
    const Case withEntryPage[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/?tab=streams", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-Q7fZ2kLm.js", "/assets/index-Q7fZ2kLm.js"},
        {"/assets/style-Hx3Vb9Qe.css?v=2", "/assets/style-Hx3Vb9Qe.css"},
        {"/logo.svg", "/logo.svg"},
        {"/manual/guide_en.html", "/manual/guide_en.html"},
        {"/settings", "/index.html"},
        {"/settings?x=1.5", "/index.html"},
        {"/streams/3/edit", "/index.html"},
        {"/assets", "/index.html"},
        {"/ws/", "/index.html"},
        {"/api", "/index.html"},
        {"/favicon.ico", nullptr},
        {"/assets/index-missing.js", nullptr},
        {"/manual/../logo.svg", nullptr},
        // Paths are never decoded: without a literal dot this is an application route, never a file.
        {"/%2e%2e/etc/passwd", "/index.html"},
        {"/..%2fetc%2fpasswd", nullptr},
        {"/.hidden", nullptr},
        {"/Logo.svg", nullptr},
        {"/api/nothing", nullptr},
        {"/api/", nullptr},
        {"/api/settings", nullptr},
    };
    // The served row is identified by comparing its data pointer with the expected row's, so only
    // the same row passes and not merely equal content. The MIME type is compared as C strings.
    const auto check = [&](const Case& c, const EmbeddedAssetTable& table, const std::string& label) {
        FakeServerRequest request;
        request.setMethod("GET");
        request.setURI(c.uri);
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(routeRequest(factory, request));
        // The handler kind is told apart by dynamic_cast. When 404 is expected, the handler must
        // be a NotFoundHandler, and nothing more is checked.
        auto* file = dynamic_cast<EmbeddedFileHandler*>(handler.get());
        if (c.served == nullptr) {
            EXPECT_NE(dynamic_cast<NotFoundHandler*>(handler.get()), nullptr) << label;
            return;
        }
        ASSERT_NE(file, nullptr) << label;
        EXPECT_EQ(file->asset().data, table.at(c.served).data) << label << " serves " << c.served;
        EXPECT_STREQ(file->asset().mime, table.at(c.served).mime) << label;
    };
    // setEmbeddedAssetsForTesting swaps the table that routing consults. The same cases then run
    // against three tables, and the table is unset at the end.
    setEmbeddedAssetsForTesting(&full);
    for (const Case& c : withEntryPage) check(c, full, std::string("'") + c.uri + "'");
    // Without an entry page every fallback is 404; the files themselves are still served.
    setEmbeddedAssetsForTesting(&withoutEntryPage);
    // Each case is copied so `served` can be rewritten: every fallback to "/index.html" now
    // expects 404, while real files keep their row.
    for (Case c : withEntryPage) {
        if (c.served != nullptr && std::string(c.served) == "/index.html") c.served = nullptr;
        check(c, withoutEntryPage, std::string("no entry page '") + c.uri + "'");
    }
    setEmbeddedAssetsForTesting(&empty);
    // With an empty table every URI is 404, "/" included.
    for (Case c : withEntryPage) {
        c.served = nullptr;
        check(c, empty, std::string("empty table '") + c.uri + "'");
    }
    setEmbeddedAssetsForTesting(nullptr);
}

// The second server is bound to the namespace's host address, and `ns.run` makes the request from
// inside the namespace, so the client does not arrive from 127.0.0.1. Such a client gets the files
// and the entry-page fallback, while "/admin" and the API answer 401 with a JSON body.
TEST_F(HandlersAssetsTest, AStrangerGetsTheFilesAndTheEntryPageButNotTheAdminPage) {
    NetNamespace ns;
    VANTOREL_REQUIRE_NETNS(ns);
    remote_ = std::make_unique<Server>(ns.hostAddress(), 0, 8, 8, nullptr, &registry_, nullptr, nullptr, nullptr,
                                       folder_.file("vantorel.cfg"));
    remote_->start();
    struct Case {
        const char* target;
        int status;
        const char* file; // what the body gunzips to, when served
    };
    const Case cases[] = {
        {"/", 200, "index.html"},
        {"/settings", 200, "index.html"},
        {"/assets/index-Q7fZ2kLm.js", 200, "assets/index-Q7fZ2kLm.js"},
        {"/logo.svg", 200, "logo.svg"},
        {"/admin", 401, nullptr},
        {"/admin/", 401, nullptr},
        {"/api/status", 401, nullptr},
    };
    for (const Case& c : cases) {
        Reply reply;
        // `reply` is filled inside the lambda, which captures it by reference.
        ns.run([&] { reply = ask(ns.hostAddress(), remote_->boundPort(), "GET", c.target); });
        EXPECT_EQ(reply.status, c.status) << c.target;
        if (c.file != nullptr) {
            EXPECT_EQ(test::gunzip(reply.body), readWholeFile(fs::path(VANTOREL_FIXTURE_WEB_DIR) / c.file)) << c.target;
        } else {
            EXPECT_EQ(reply.headers.getContentType(), "application/json; charset=utf-8") << c.target;
        }
    }
}

// The admin page is sent exactly as stored, uncompressed and without Cache-Control, for "/admin"
// and "/admin/" and any method. Methods other than GET send "{}" as a body.
TEST_F(HandlersAssetsTest, TheAdminPageIsSentAsItIsForAnyMethod) {
    for (const char* target : {"/admin", "/admin/"}) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            const Reply reply = local(method, target, {}, std::string(method) == "GET" ? "" : "{}");
            const std::string label = std::string(method) + " " + target;
            EXPECT_EQ(reply.status, 200) << label;
            EXPECT_EQ(reply.headers.getContentType(), "text/html; charset=utf-8") << label;
            EXPECT_EQ(reply.headers.getContentLength64(), static_cast<Poco::Int64>(kAdminPageHtml.size())) << label;
            EXPECT_EQ(reply.body, std::string(kAdminPageHtml)) << label;
            EXPECT_FALSE(reply.headers.has("Cache-Control")) << label;
            EXPECT_FALSE(reply.headers.has("Content-Encoding")) << label;
        }
    }
    // HEAD announces the page's full length but carries no body.
    const Reply head = local("HEAD", "/admin");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.getContentLength64(), static_cast<Poco::Int64>(kAdminPageHtml.size()));
    EXPECT_TRUE(head.body.empty());
    // Exact routes only: anything else under it is an application route.
    EXPECT_EQ(test::gunzip(local("GET", "/admin/x").body),
              readWholeFile(fs::path(VANTOREL_FIXTURE_WEB_DIR) / "index.html"));
    // Routing is case-sensitive: "/Admin" is no admin route and gets the gzipped entry page
    // instead.
    EXPECT_EQ(local("GET", "/Admin").headers.get("Content-Encoding", ""), "gzip");
}

// Each fragment only has to appear somewhere in the page; their order and the rest of the page are
// not checked.
TEST(AdminPage, IsTheGermanDevicePageWithBothThemes) {
    const std::string page(kAdminPageHtml);
    for (const char* text : {
             "<html lang=\"de\">",
             "<meta charset=\"utf-8\">",
             "<title>Vantorel — Admin</title>",
             "<h1>Vantorel — Admin</h1>",
             "Audio-Ein-/Ausgang werden hier gewählt; die DSP-Kette stellst du im Workspace ein.",
             "<h2>Audio</h2>",
             "Capture- und Playback-Soundkarte der Vantorel-Engine. Es werden nur echte Eingangs- bzw. "
             "Ausgangs-Geräte angeboten. Eine Änderung startet den Audio-Stream neu — kurzer Aussetzer.",
             "<label for=\"devIn\">Audio-Eingang</label>",
             "<select id=\"devIn\">",
             "<label for=\"devOut\">Audio-Ausgang</label>",
             "<select id=\"devOut\">",
             ">Eingangspegel<",
             ">Ausgangspegel<",
             "title=\"Eingangspegel L/R — prüft, ob am gewählten Gerät Audio anliegt\"",
             "title=\"Ausgangspegel L/R\"",
             ">Geräte neu laden<",
             "'Lade Geräte …'",
             "'(keine Geräte gefunden)'",
             "'API: '",
             "'Fehler beim Laden der Geräte: '",
             "' wird gesetzt'",
             "'OK — '+side+' gesetzt (Stream neu gestartet)'",
             "'Fehler: '",
             "'../api/devices'",
             "'../api/device'",
             "'../ws'",
             "vantorel.meters.tick",
             "{\"type\":\"ping\"}",
             "15000",
             "1500",
             "prefers-color-scheme: light",
             "#6366f1",
             "'Inter', system-ui, sans-serif",
             "transition:width 80ms",
         }) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
}

} // namespace handlers_assets_test
} // namespace
