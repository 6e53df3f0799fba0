/*
 * Exercises the update checker against loopback HTTPS servers. It covers the version, text and
 * installer-URL helpers, manifest parsing and its error order, transfer failures, proxy tunnelling
 * and certificate refusal. It also checks download limits and digest mismatches that leave no file
 * behind, and the detached launch of a verified installer as a session user. The fixture points
 * PROGRAMDATA at a fresh temporary root and hands a fake session list to the code through the
 * options. Handlers read `UpdateSite` fields or local mode strings by reference on every request,
 * so tests change them between calls instead of restarting servers.
 */
#include "web/UpdateCheck.h"
#include "core/Version.h"
#include "platform/update/UserSessions.h"

#include "support/HttpsStub.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace {
namespace update_check_test {
namespace fs = std::filesystem;
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Appears both in the manifest's URL line and in the served path, so expected URLs are built from
// it.
const std::string kInstallerName = "quillbrook_vantorel_setup_36.0101.exe";

// Computes the digest independently of the code under test, so expected manifest digests and
// mismatch messages don't rely on `sha256File`.
std::string sha256Of(const std::string& bytes) {
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(bytes);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Reads the whole file in binary mode, so the installer bytes and marker files are compared
// exactly.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}


// A forward proxy that tunnels CONNECT requests to the loopback server and records their targets.
class ConnectProxy {
public:
    // Binding to port 0 lets the kernel pick a free loopback port. The serving thread starts here,
    // so `address()` is usable as soon as construction returns.
    ConnectProxy() {
        listener_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listener_.listen(4);
        thread_ = std::thread([this] { serve(); });
    }
    // The serve and relay loops poll with 50 ms timeouts, so they see `stopping_` soon after it is
    // set and the join can return.
    ~ConnectProxy() {
        stopping_ = true;
        thread_.join();
    }
    // Given in http form because that is what the proxy environment variables are set to.
    std::string address() const { return "http://127.0.0.1:" + std::to_string(listener_.address().port()); }
    // Returns a copy taken under the lock, because the serving thread appends while tests read.
    std::vector<std::string> targets() {
        std::lock_guard<std::mutex> lock(mutex_);
        return targets_;
    }

private:
    // Handles one connection at a time. It reads the request head, records a CONNECT target,
    // connects upstream, confirms the tunnel and relays until either side closes. Any exception
    // only abandons that connection; the loop goes on.
    void serve() {
        while (!stopping_) {
            if (!listener_.poll(Poco::Timespan(0, 50000), Poco::Net::Socket::SELECT_READ)) continue;
            try {
                Poco::Net::StreamSocket client = listener_.acceptConnection();
                client.setReceiveTimeout(Poco::Timespan(5, 0));
                std::string head;
                char buffer[16384];
                // Accumulates reads until the blank line that ends the header block. A closed
                // connection ends the read early with whatever arrived.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const int got = client.receiveBytes(buffer, sizeof buffer);
                    if (got <= 0) break;
                    head.append(buffer, static_cast<std::size_t>(got));
                }
                // Anything other than a CONNECT request is dropped, and the client socket closes
                // as it leaves scope.
                if (head.rfind("CONNECT ", 0) != 0) continue;
                // For "CONNECT localhost:8443 HTTP/1.1", the text from offset 8 up to the next
                // space is "localhost:8443".
                const std::string target = head.substr(8, head.find(' ', 8) - 8);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    targets_.push_back(target);
                }
                // Only the port after the last colon is used. The host part is ignored and the
                // tunnel always goes to 127.0.0.1.
                const auto colon = target.rfind(':');
                Poco::Net::StreamSocket upstream;
                upstream.connect(Poco::Net::SocketAddress("127.0.0.1", target.substr(colon + 1)));
                sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
                relay(client, upstream, buffer, sizeof buffer);
            } catch (...) {
            }
        }
    }
    // Copies bytes in both directions until a read on either socket returns zero or less. The 50
    // ms select timeout keeps the loop checking `stopping_`.
    void relay(Poco::Net::StreamSocket& a, Poco::Net::StreamSocket& b, char* buffer, int size) {
        while (!stopping_) {
            Poco::Net::Socket::SocketList readable{a, b}, writable, failed;
            if (Poco::Net::Socket::select(readable, writable, failed, Poco::Timespan(0, 50000)) == 0) continue;
            for (auto& from : readable) {
                const int got = from.impl()->receiveBytes(buffer, size);
                if (got <= 0) return;
                // Sends the bytes to whichever socket they did not come from.
                Poco::Net::StreamSocket to = from == a ? b : a;
                sendAll(to, std::string(buffer, static_cast<std::size_t>(got)));
            }
        }
    }

    Poco::Net::ServerSocket listener_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<std::string> targets_;
};

// A manifest and an installer served side by side: the installer's behaviour is the test's.
struct UpdateSite {
    // Newer than the running version (35.0925 in the expected messages), so the default site
    // offers an update.
    std::string manifestVersion = "36.0101";
    std::string installer = "installer bytes";
    std::string digest;  // empty: the installer's own
    // When unset, the installer path answers 200 with `installer` as the body.
    std::function<void(Poco::Net::StreamSocket&)> serveInstaller;
};

class UpdateCheckTest : public ::testing::Test {
protected:
    // Ignoring SIGPIPE keeps a write into a dropped connection from killing the test process.
    // Clearing both proxy variables keeps transfers direct unless a test sets one.
    void SetUp() override {
        // The test server writes into connections the client dropped on purpose (an oversized body).
        std::signal(SIGPIPE, SIG_IGN);
        ::unsetenv("https_proxy");
        ::unsetenv("HTTPS_PROXY");
        // Must be a writable array because mkdtemp replaces the X's in place. The directory is
        // created 0700, and the chmod below widens it so other users can traverse it.
        char pattern[] = "/tmp/vantorel-update-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::chmod(root_.c_str(), 0755);
        ::setenv("PROGRAMDATA", root_.c_str(), 1);
        // The download folder the code under test derives from PROGRAMDATA. Tests inspect it for
        // leftover files.
        folder_ = root_ + "/Orrisfield/Quillbrook/Vantorel";
    }
    // Removal errors are ignored, so a half-built root never fails the teardown.
    void TearDown() override {
        ::unsetenv("PROGRAMDATA");
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Builds options for one server: its base URL, the test CA, 3-second timeouts and the
    // fixture's fake sessions.
    UpdateOptions options(const TlsServer& server) const {
        UpdateOptions o;
        o.baseUrl = server.base();
        o.caFile = certificates().ca;
        o.manifestTimeoutMs = 3000;
        o.downloadTimeoutMs = 3000;
        o.sessions = &sessions_;
        return o;
    }

    // The manifest is three lines: version, installer URL and digest. `base_` is read when the
    // request arrives, not when the handler is created, so `startSite` can fill it in after the
    // server starts.
    std::unique_ptr<TlsServer> serveSite(UpdateSite& site) {
        return std::make_unique<TlsServer>([this, &site](Poco::Net::StreamSocket& s, const std::string& path) {
            if (path == "/updates/vantorel/windows_version.txt") {
                const std::string digest = site.digest.empty() ? sha256Of(site.installer) : site.digest;
                respond(s, "200 OK", site.manifestVersion + "\n" + base_ + kInstallerName + "\n" + digest + "\n");
            } else if (path == "/updates/vantorel/" + kInstallerName) {
                if (site.serveInstaller) site.serveInstaller(s);
                else respond(s, "200 OK", site.installer);
            } else {
                respond(s, "404 Not Found", "");
            }
        });
    }
    // `base_` is set before any request reaches the server, so the manifest names an installer URL
    // on this same server.
    std::unique_ptr<TlsServer> startSite(UpdateSite& site) {
        auto server = serveSite(site);
        base_ = server->base();
        return server;
    }

    // Uses the error_code overload, so a folder that doesn't exist yet yields an empty list
    // instead of throwing.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(folder_, ignored)) names.push_back(entry.path().filename());
        return names;
    }

    // Returns `list` as given. It is empty by default, so launches find no session unless a test
    // fills it.
    struct FakeSessions : platform::SessionSource {
        std::vector<platform::UserSession> list;
        std::vector<platform::UserSession> activeUserSessions() const override { return list; }
    };

    std::string root_, folder_, base_;
    FakeSessions sessions_;
};

// A version is major times 10000 plus the part after the dot. "35.0925" and "35.925" both give
// 350925, and "35.1" gives 350001. A missing major, a missing dot or a non-numeric major gives 0.
TEST(UpdateCheckPure, VersionNumbers) {
    const struct {
        std::string text;
        std::int64_t number;
    } cases[] = {
        {"35.0925", 350925}, {"35.925", 350925}, {"35.1", 350001}, {".0925", 0},   {"", 0},
        {"35", 0},           {"x.0925", 0},      {"36.0101", 360101}, {"35.1231", 351231},
    };
    for (const auto& c : cases) EXPECT_EQ(versionNumber(c.text), c.number) << c.text;
    EXPECT_GT(versionNumber("36.0101"), versionNumber("35.1231"));
}

// Trimming strips spaces, tabs and carriage returns from both ends but keeps inner spaces.
// `is64Hex` needs exactly 64 hex digits of either case.
TEST(UpdateCheckPure, TextHelpers) {
    for (const auto& [in, out] : std::map<std::string, std::string>{
             {"35.0925\r", "35.0925"}, {"  url \r", "url"}, {"\t\r", ""}, {"a b", "a b"}}) {
        std::string text = in;
        trimInPlace(text);
        EXPECT_EQ(text, out);
    }
    const std::string hex(64, 'a');
    EXPECT_TRUE(is64Hex(hex));
    EXPECT_TRUE(is64Hex(std::string(32, 'F') + std::string(32, '0')));
    EXPECT_FALSE(is64Hex(hex.substr(1)));
    EXPECT_FALSE(is64Hex(hex + "a"));
    EXPECT_FALSE(is64Hex(std::string(63, 'a') + "g"));
}

// Accepted only: a non-empty file name directly under `kUpdateBaseUrl` ending in lowercase ".exe",
// with no subdirectory, query, "..", or space. Another host or plain http is refused.
TEST(UpdateCheckPure, InstallerAddresses) {
    const std::string base = kUpdateBaseUrl;
    const struct {
        std::string url;
        bool accepted;
    } cases[] = {
        {base + "setup_36.0101.exe", true},
        {base + "a.exe", true},
        {base + ".exe", false},
        {base + "sub/setup.exe", false},
        {base + "setup.exe?x=1", false},
        {base + "setup.EXE", false},
        {base + "set..up.exe", false},
        {base + "set up.exe", false},
        {"https://elsewhere.invalid/updates/vantorel/setup.exe", false},
        {"http://updates.vantorel.invalid/updates/vantorel/setup.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isInstallerUrl(c.url), c.accepted) << c.url;
}

// The input spans three full 64 KiB blocks plus a 123-byte remainder. The byte pattern varies with
// position, so misplaced or repeated pieces would change the digest.
TEST_F(UpdateCheckTest, Sha256FileAgreesWithSha256sum) {
    const std::string path = root_ + "/pieces.bin";
    std::string bytes(3 * 65536 + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    std::ofstream(path, std::ios::binary) << bytes;
    // sha256sum's output line starts with the 64-character hex digest, which is what the
    // comparison takes.
    std::FILE* pipe = ::popen(("sha256sum " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    ::pclose(pipe);
    EXPECT_EQ(sha256File(path), std::string(line, 64));
    // A missing file yields an empty digest instead of an error.
    EXPECT_EQ(sha256File(root_ + "/missing.bin"), "");
}

// Missing lines are reported before any format problem. Formats are then checked in the order
// version, URL, digest: the fourth body has all three wrong but reports the version. CRLF endings
// are trimmed and lines after the third are ignored.
TEST_F(UpdateCheckTest, ManifestChecksInOrder) {
    std::string body;
    // The handler reads `body` by reference, so each loop iteration serves the next case without
    // restarting the server.
    TlsServer server([&](Poco::Net::StreamSocket& s, const std::string&) { respond(s, "200 OK", body); });
    const std::string url = server.base() + kInstallerName;
    const std::string digest(64, 'c');
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"", "manifest: missing version"},
        {"36.0101\n", "manifest: missing url"},
        {"36.0101\n" + url + "\n", "manifest: missing sha256"},
        {"36.101\nnot a url\nzz\n", "manifest: version is not X.MMDD"},
        {"36.0101\n" + url + "?x\nzz\n", "manifest: installer URL is not a file under " + server.base()},
        {"36.0101\n" + url + "\n" + digest.substr(1) + "\n", "manifest: SHA-256 is not 64 hex characters"},
        {"36.0101\r\n" + url + "\r\n" + digest + "\r\nignored\n", ""},
        {".0925\n" + url + "\n" + digest, ""},
    };
    for (const auto& c : cases) {
        body = c.body;
        const auto result = checkForUpdate(options(server));
        EXPECT_EQ(result.error, c.error) << c.body;
        // `current` is filled even when the manifest is rejected.
        EXPECT_EQ(result.current, kVersion);
        if (c.error.empty()) {
            EXPECT_EQ(result.url, url);
            EXPECT_EQ(result.sha256, digest);
        } else {
            // On any error none of the manifest fields are passed back.
            EXPECT_TRUE(result.latest.empty() && result.url.empty() && result.sha256.empty());
        }
    }
    // ".0925" passes parsing but has version number 0, so it is never newer than the running
    // version.
    body = ".0925\n" + url + "\n" + digest;
    EXPECT_FALSE(checkForUpdate(options(server)).updateAvailable);
}

// The default site is newer, so an update is offered. Once the manifest matches the running
// version, `runUpdate` stops with a message naming both.
TEST_F(UpdateCheckTest, NewerAndEqualVersions) {
    UpdateSite site;
    auto server = startSite(site);
    auto result = checkForUpdate(options(*server));
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.updateAvailable);
    EXPECT_EQ(result.latest, "36.0101");
    EXPECT_EQ(result.url, server->base() + kInstallerName);
    EXPECT_EQ(result.sha256, sha256Of(site.installer));

    site.manifestVersion = kVersion;
    EXPECT_EQ(runUpdate(options(*server)), "no newer version to install (running 35.0925, manifest 35.0925)");
}

// Any status other than 200 is reported by its code, redirects included. "huge" sends 1048577
// bytes, one over 1 MiB. "exact" sends exactly 1048576 bytes (8 for "36.0101\n" plus the rest),
// which passes the size check and then fails parsing for lack of a third line.
TEST_F(UpdateCheckTest, TransferFailures) {
    std::string mode;
    std::unique_ptr<TlsServer> server;
    server = std::make_unique<TlsServer>([&](Poco::Net::StreamSocket& s, const std::string&) {
        if (mode == "404") respond(s, "404 Not Found", "gone");
        else if (mode == "302") respond(s, "302 Found", "", "Location: https://localhost/elsewhere\r\n");
        else if (mode == "huge") respond(s, "200 OK", std::string(1048577, 'x'));
        else if (mode == "exact") respond(s, "200 OK", "36.0101\n" + std::string(1048576 - 8, 'x'));
        else if (mode == "cut") {
            // Declares more than it sends, then closes: the manifest is checked as far as it came.
            sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n36.0101\n" + server->base() + kInstallerName + "\n");
        } else if (mode == "stall") server->stall();
        else respond(s, "200 OK", "");
    });
    const struct {
        std::string mode;
        std::string result;
    } cases[] = {
        {"404", "update check failed: HTTP 404"},
        {"302", "update check failed: HTTP 302"},
        {"huge", "update check failed: response exceeds 1024 KiB manifest limit"},
        {"exact", "update check failed: manifest: missing sha256"},
        {"cut", "update check failed: manifest: missing sha256"},
    };
    for (const auto& c : cases) {
        mode = c.mode;
        EXPECT_EQ(runUpdate(options(*server)), c.result) << c.mode;
    }

    // A server that never answers must fail at the receive step once the 300 ms manifest timeout
    // runs out, well within 5 seconds.
    mode = "stall";
    auto stalled = options(*server);
    stalled.manifestTimeoutMs = 300;
    const auto start = std::chrono::steady_clock::now();
    const std::string text = runUpdate(stalled);
    EXPECT_EQ(text.rfind("update check failed: WinHttpReceiveResponse failed: ", 0), 0u) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Each variable name gets its own proxy. The transfer must be tunnelled through it, with exactly
// one CONNECT to the server's host and port.
TEST_F(UpdateCheckTest, TransfersGoThroughTheConfiguredProxy) {
    UpdateSite site;
    site.manifestVersion = kVersion;
    auto server = startSite(site);
    const std::string target = "localhost:" + server->base().substr(std::string("https://localhost:").size(),
                                                                   server->base().find('/', 8) - 18);
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
        ConnectProxy proxy;
        ::setenv(name, proxy.address().c_str(), 1);
        EXPECT_EQ(runUpdate(options(*server)), "no newer version to install (running 35.0925, manifest 35.0925)")
            << name;
        ::unsetenv(name);
        EXPECT_EQ(proxy.targets(), std::vector<std::string>{target}) << name;
    }
}

// Both no CA file and an unrelated CA must fail verification, and the server must see no request
// at all.
TEST_F(UpdateCheckTest, UnknownAuthorityIsRefused) {
    UpdateSite site;
    auto server = startSite(site);
    for (const std::string& ca : {std::string(), certificates().otherCa}) {
        auto o = options(*server);
        o.caFile = ca;
        const std::string text = runUpdate(o);
        EXPECT_EQ(text, "update check failed: WinHttpSendRequest failed: certificate rejected (unable to get local "
                        "issuer certificate)")
            << ca;
        EXPECT_EQ(server->requests(), 0) << "no request passed the refused handshake";
    }
}

// Each case must give its own message, fail within 300 ms timeouts, and finish in under 10 seconds
// including the second attempt through `runUpdate`.
TEST_F(UpdateCheckTest, NetworkFailuresNameTheirCause) {
    // Every peer on loopback, or a name that cannot resolve anywhere (".invalid" is reserved for that).
    TlsServer selfSigned([](Poco::Net::StreamSocket& s, const std::string&) { respond(s, "200 OK", ""); }, true);
    // `stoi` stops at the slash after the port digits.
    const unsigned short selfSignedPort =
        static_cast<unsigned short>(std::stoi(selfSigned.base().substr(std::string("https://localhost:").size())));
    // A port that was free a moment ago: nothing listens there.
    unsigned short closedPort = 0;
    {
        // Bound but never listening. Once the probe closes at the end of the block, the port
        // should refuse connections.
        Poco::Net::ServerSocket probe;
        probe.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        closedPort = probe.address().port();
    }
    // A listener that never accepts: the kernel completes the connection, and nobody ever answers it.
    Poco::Net::ServerSocket silent;
    silent.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    silent.listen(4);
    const std::string silentPort = std::to_string(silent.address().port());

    const auto base = [](const std::string& hostPort) { return "https://" + hostPort + "/updates/vantorel/"; };
    const struct {
        const char* name;
        std::string baseUrl;
        std::string error;
    } cases[] = {
        {"self-signed certificate", base("localhost:" + std::to_string(selfSignedPort)),
         "WinHttpSendRequest failed: certificate rejected (self-signed certificate)"},
        {"closed port", base("localhost:" + std::to_string(closedPort)),
         "WinHttpSendRequest failed: connection refused by localhost:" + std::to_string(closedPort)},
        // The request is written into the connection's buffers; the wait for the answer runs out.
        {"a peer that never answers", base("localhost:" + silentPort),
         "WinHttpReceiveResponse failed: timed out: localhost:" + silentPort + " did not answer within 300 ms"},
        {"unknown host", base("vantorel-update.invalid"),
         "WinHttpSendRequest failed: host not found (vantorel-update.invalid)"},
    };
    for (const auto& c : cases) {
        UpdateOptions o;
        o.baseUrl = c.baseUrl;
        o.caFile = certificates().ca;
        o.manifestTimeoutMs = 300;
        o.downloadTimeoutMs = 300;
        o.sessions = &sessions_;
        const auto start = std::chrono::steady_clock::now();
        const UpdateCheckResult result = checkForUpdate(o);
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_FALSE(result.updateAvailable) << c.name;
        // `runUpdate` reports exactly the check's error behind its own prefix.
        EXPECT_EQ(runUpdate(o), "update check failed: " + c.error) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    }
    // Certificate refusal happens before any HTTP request reaches the self-signed server.
    EXPECT_EQ(selfSigned.requests(), 0);
}

// The last entry names the default base URL rather than the configured one, so installer URLs are
// judged against `baseUrl` in the options. Refusal happens before any request and before the
// download folder exists.
TEST_F(UpdateCheckTest, RefusesUnverifiableEntryBeforeAnyTransfer) {
    UpdateSite site;
    auto server = startSite(site);
    const std::string good = server->base() + kInstallerName;
    const std::string digest(64, 'a');
    for (const auto& [url, sha] : std::vector<std::pair<std::string, std::string>>{
             {server->base() + "sub/x.exe", digest}, {good + "?q", digest}, {good, digest.substr(2)},
             {kUpdateBaseUrl + kInstallerName, digest}}) {
        EXPECT_EQ(installUpdate(url, sha, options(*server)),
                  "refusing to install: the manifest entry is not a verifiable installer")
            << url;
    }
    EXPECT_EQ(server->requests(), 0);
    EXPECT_FALSE(fs::exists(folder_));
}

// After every case only "notes.txt" remains: the rejected download is gone and the older ".exe" is
// removed too. 209715200 bytes is 200 MiB, over the 128 MiB limit.
TEST_F(UpdateCheckTest, RejectedDownloadsLeaveNoFile) {
    UpdateSite site;
    auto server = startSite(site);
    fs::create_directories(folder_);
    std::ofstream(folder_ + "/earlier_update.exe") << "old";
    std::ofstream(folder_ + "/notes.txt") << "kept";
    const std::string expectedDigest = sha256Of(site.installer);

    const struct {
        std::string name;
        std::function<void(Poco::Net::StreamSocket&)> serve;
        std::string result;  // a prefix when it ends in "*"
    } cases[] = {
        {"declared too large",
         [](Poco::Net::StreamSocket& s) { sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 209715200\r\n\r\n"); },
         "download failed: download exceeds 128 MiB limit (Content-Length: 209715200)"},
        {"chunked past the limit",
         [](Poco::Net::StreamSocket& s) {
             sendAll(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
             // "10000" is hexadecimal for 65536, the size of each chunk.
             const std::string chunk = "10000\r\n" + std::string(65536, 'z') + "\r\n";
             // 129 × 16 chunks of 64 KiB make 129 MiB. With no Content-Length, the limit must be
             // enforced while reading.
             for (int i = 0; i < 129 * 16; ++i) sendAll(s, chunk);
             sendAll(s, "0\r\n\r\n");
         },
         "download failed: download exceeds 128 MiB limit"},
        {"other bytes", [](Poco::Net::StreamSocket& s) { respond(s, "200 OK", "tampered bytes!"); },
         "SHA-256 mismatch: expected " + expectedDigest + " got " + sha256Of("tampered bytes!")},
        {"connection closed mid-body",
         [](Poco::Net::StreamSocket& s) { sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\ninstaller"); },
         "SHA-256 mismatch: expected " + expectedDigest + " got " + sha256Of("installer")},
        {"read failing mid-body",
         [&server](Poco::Net::StreamSocket& s) {
             sendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\ninstaller");
             server->stall();
         },
         "SHA-256 mismatch: expected " + expectedDigest + " got " + sha256Of("installer")},
    };
    for (const auto& c : cases) {
        site.serveInstaller = c.serve;
        auto o = options(*server);
        o.downloadTimeoutMs = 500;
        EXPECT_EQ(runUpdate(o), c.result) << c.name;
        EXPECT_EQ(folderEntries(), std::vector<std::string>{"notes.txt"}) << c.name;
        // The stalled connection keeps the single-threaded server busy, so this case has to come
        // last.
        if (c.name == "read failing mid-body") break;  // the stalled connection holds the server until it stops
    }
}

// The manifest digest is sent in uppercase, so the digest comparison must ignore case. The
// verified file stays in the folder under a name with the process id, with the exact bytes and
// mode 0755.
TEST_F(UpdateCheckTest, VerifiedInstallerWithoutSessionStaysUnstarted) {
    UpdateSite site;
    auto server = startSite(site);
    site.digest = sha256Of(site.installer);
    for (char& c : site.digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string noSession = "no interactive user session found to launch the installer in (log in on the "
                                  "console or via Remote Desktop, then retry)";
    EXPECT_EQ(runUpdate(options(*server)), noSession);
    auto names = folderEntries();
    ASSERT_EQ(names.size(), 1u);
    const std::string prefix = "quillbrook_vantorel_update_" + std::to_string(::getpid()) + "_";
    EXPECT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
    EXPECT_EQ(names[0].substr(names[0].size() - 4), ".exe");
    EXPECT_EQ(readFile(folder_ + "/" + names[0]), site.installer);
    struct stat info {};
    ASSERT_EQ(::stat((folder_ + "/" + names[0]).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);

    // A root session alone is no session for the installer.
    sessions_.list = {{"c1", 0, ":0"}};
    EXPECT_EQ(runUpdate(options(*server)), noSession);
    EXPECT_EQ(folderEntries().size(), 1u) << "the earlier download is replaced, not kept";
}

// PROGRAMDATA names a plain file, so the folder below it cannot be created. The message names the
// intended path and ends with the error code in parentheses.
TEST_F(UpdateCheckTest, FolderThatCannotHoldTheFile) {
    UpdateSite site;
    auto server = startSite(site);
    const std::string blocker = root_ + "/plain-file";
    std::ofstream(blocker) << "x";
    ::setenv("PROGRAMDATA", blocker.c_str(), 1);
    const std::string text = runUpdate(options(*server));
    const std::string prefix = "download failed: cannot create " + blocker +
                               "/Orrisfield/Quillbrook/Vantorel/quillbrook_vantorel_update_";
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 9), ".exe (20)") << text;
}


// Polls every 10 ms until the file appears or the limit passes.
bool waitForFile(const std::string& path, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The script waits up to 200 × 0.05 s = 10 s for the "go" marker, so the test can first check that
// `runUpdate` returned without waiting. It then records its uid, environment, open descriptors and
// working directory.
TEST_F(UpdateCheckTest, StartsTheInstallerDetachedAsTheSessionUser) {
    const std::string markers = root_ + "/markers";
    fs::create_directories(markers);
    ::chmod(markers.c_str(), 0777);
    UpdateSite site;
    // Waits for the test's go-ahead (bounded, so it never outlives a failed test by long), then reports.
    site.installer = "#!/bin/sh\n"
                     "d=" + markers + "\n"
                     "i=0\n"
                     "while [ ! -e \"$d/go\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                     "id -u > \"$d/uid\"\n"
                     "env > \"$d/env\"\n"
                     "ls -l /proc/$$/fd > \"$d/fds\"\n"
                     "pwd > \"$d/cwd\"\n"
                     "touch \"$d/done\"\n";
    auto server = startSite(site);
    // The root session is listed first and must be skipped. DISPLAY must come from the chosen ":7"
    // session.
    const uid_t uid = launchUid();
    sessions_.list = {{"c1", 0, ":0"}, {"7", uid, ":7"}};
    ::setenv("VANTOREL_LEAK_SENTINEL", "1", 1);
    // The installer must inherit the working directory in effect during the call, so it is
    // switched to the root and restored afterwards.
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    const std::string text = runUpdate(options(*server));
    fs::current_path(previous);
    ::unsetenv("VANTOREL_LEAK_SENTINEL");
    EXPECT_EQ(text, "");
    EXPECT_FALSE(fs::exists(markers + "/done")) << "runUpdate waited for the installer";
    // Neither the intermediate child nor the installer is left as a child of the service.
    errno = 0;
    // Returns -1 with ECHILD only when the process has no children at all, reaped or not.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    std::ofstream(markers + "/go") << "";
    ASSERT_TRUE(waitForFile(markers + "/done", std::chrono::seconds(20))) << "the installer did not run";

    EXPECT_EQ(std::stoul(readFile(markers + "/uid")), uid);
    EXPECT_EQ(readFile(markers + "/cwd"), root_ + "\n");

    const passwd* account = ::getpwuid(uid);
    ASSERT_NE(account, nullptr);
    std::map<std::string, std::string> expected = {
        {"HOME", account->pw_dir},
        {"USER", account->pw_name},
        {"LOGNAME", account->pw_name},
        {"SHELL", account->pw_shell},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"XDG_RUNTIME_DIR", "/run/user/" + std::to_string(uid)},
        {"DISPLAY", ":7"},
    };
    std::map<std::string, std::string> seen;
    std::istringstream env(readFile(markers + "/env"));
    // Splits each "KEY=value" line at the first '=', so values containing '=' stay whole.
    for (std::string line; std::getline(env, line);) {
        const auto equals = line.find('=');
        seen[line.substr(0, equals)] = line.substr(equals + 1);
    }
    seen.erase("PWD");  // the shell's own
    EXPECT_EQ(seen, expected);

    // Nothing beyond the standard streams on /dev/null, apart from what the shell itself holds while ls
    // runs: its script, the redirection of fd 1 into the marker and its saved copy of the original.
    std::istringstream fds(readFile(markers + "/fds"));
    int count = 0;
    for (std::string line; std::getline(fds, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto space = line.rfind(' ', arrow - 1);
        const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        const std::string target = line.substr(arrow + 4);
        ++count;
        if (fd == 0 || fd == 2) EXPECT_EQ(target, "/dev/null") << line;
        else if (fd == 1) EXPECT_EQ(target, markers + "/fds") << line;
        else EXPECT_TRUE(target == "/dev/null" || target.rfind(folder_ + "/quillbrook_vantorel_update_", 0) == 0) << line;
    }
    // At least the three standard streams must be listed.
    EXPECT_GE(count, 3);
}

// Content that is neither a program nor a script makes exec fail. The error carries the session id
// and the errno, and no child is left behind.
TEST_F(UpdateCheckTest, ExecFailureIsReported) {
    UpdateSite site;
    site.installer = "neither a program nor a script\n";
    auto server = startSite(site);
    sessions_.list = {{"5", launchUid(), ""}};
    EXPECT_EQ(runUpdate(options(*server)), "CreateProcessAsUser failed (session 5): " + std::to_string(ENOEXEC));
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// `setProcessUpdateOverride` makes the argumentless `runUpdate` use the given options. Clearing it
// restores the default base URL and an empty CA file.
TEST_F(UpdateCheckTest, ProcessOverrideReachesTheArgumentlessCalls) {
    UpdateSite site;
    site.manifestVersion = kVersion;
    auto server = startSite(site);
    setProcessUpdateOverride(options(*server));
    EXPECT_EQ(runUpdate(), "no newer version to install (running 35.0925, manifest 35.0925)");
    setProcessUpdateOverride(std::nullopt);
    EXPECT_EQ(processUpdateOptions().baseUrl, kUpdateBaseUrl);
    EXPECT_TRUE(processUpdateOptions().caFile.empty());
}

} // namespace

} // namespace update_check_test
} // namespace
