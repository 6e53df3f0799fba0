// The built service against clients on another machine that send large bodies before any login: the
// service must neither hold their bytes nor stop answering.
#include "support/FreePort.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace stranger_bodies_executable_test {
using vantorel::test::NetNamespace;
using vantorel::test::RawHttpConnection;
using vantorel::test::RawReply;
using vantorel::test::RawRequest;
using vantorel::test::ServiceProcess;
using vantorel::test::TemporaryFolder;
using vantorel::test::joinLines;

namespace {

// A "Vm...:" line of /proc/<pid>/status in KiB, or -1.
long statusKiB(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    return -1;
}

struct Flood {
    const char* target;
    bool chunked;
};

// Sends the head and then up to `bodyBytes` of an endless JSON array, until the service stops taking
// it; then reads the reply when one comes. Returns its status, or 0.
int sendFlood(const std::string& host, unsigned short port, const Flood& flood, std::size_t bodyBytes,
              const std::string& piece) {
    std::unique_ptr<RawHttpConnection> connection;
    try {
        connection = std::make_unique<RawHttpConnection>(host, port);
        std::string head = std::string("POST ") + flood.target + " HTTP/1.1\r\nHost: " + host + ":" +
                           std::to_string(port) + "\r\n";
        head += flood.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                              : "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
        connection->socket().sendBytes(head.data(), static_cast<int>(head.size()));
        std::ostringstream size;
        size << std::hex << piece.size() << "\r\n";
        const std::string chunkHead = size.str();
        for (std::size_t sent = 0; sent < bodyBytes; sent += piece.size()) {
            if (flood.chunked) connection->socket().sendBytes(chunkHead.data(), static_cast<int>(chunkHead.size()));
            std::size_t off = 0;
            while (off < piece.size()) {
                off += static_cast<std::size_t>(
                    connection->socket().sendBytes(piece.data() + off, static_cast<int>(piece.size() - off)));
            }
            if (flood.chunked) connection->socket().sendBytes("\r\n", 2);
        }
        if (flood.chunked) connection->socket().sendBytes("0\r\n\r\n", 5);
    } catch (const Poco::Exception&) {
        // The service closed the connection instead of taking the rest: what it should do.
    }
    if (!connection) return 0;
    try {
        return connection->read().status;
    } catch (const Poco::Exception&) {
        return 0;
    }
}

} // namespace

TEST(StrangerBodiesExecutable, ThirtyTwoTenMebibyteBodiesFromAnotherMachineNeitherFillMemoryNorStopTheService) {
    // Writing into a connection the service has closed is expected here, not the end of the test.
    ::signal(SIGPIPE, SIG_IGN);
    NetNamespace ns;
    VANTOREL_REQUIRE_NETNS(ns);

    TemporaryFolder programData;
    const std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";
    const unsigned short port = vantorel::test::freePort();
    Poco::File(root + "/config").createDirectories();
    std::ofstream(root + "/config/vantorel.cfg") << "port = " << port << "\nbindAddress = " << ns.hostAddress() << "\n";
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, programData.path());
    ASSERT_TRUE(service.waitForLine("ready: http://")) << joinLines(service.lines());
    const int pid = static_cast<int>(service.pid());
    const std::string host = ns.hostAddress();

    RawRequest me;
    me.target = "/api/me";
    me.headers = {{"Host", host + ":" + std::to_string(port)}};
    const std::string stranger = R"({"authed":false,"local":false,"loginRequired":false,"needsPassword":true})";
    auto askMe = [&] {
        RawReply reply;
        ns.run([&] { reply = vantorel::test::rawExchange(host, port, me); });
        return reply;
    };
    // The first requests size the server's own pools; what follows is measured from there.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(askMe().status, 200);
    const long before = statusKiB(pid, "VmRSS:");
    ASSERT_GT(before, 0);
    // Start the peak from now (as root the kernel lets us reset it; otherwise the start-up peak stays in).
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";

    constexpr std::size_t kBodyBytes = 10485760;
    constexpr int kClients = 32;
    const std::string piece(65536, '['); // one JSON array that never closes, as a parser sees it
    const Flood floods[] = {
        {"/api/login", false}, // the login reads before it checks anything
        {"/api/login", true},
        {"/api/status", false}, // refused: no session
        {"/api/me", false},     // open, and ignores its body
    };
    std::atomic<int> answered{0};
    ns.run([&] {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                if (sendFlood(host, port, floods[i % 4], kBodyBytes, piece) != 0) ++answered;
            });
        }
        for (auto& client : clients) client.join();
    });

    const long peak = statusKiB(pid, "VmHWM:");
    const long after = statusKiB(pid, "VmRSS:");
    EXPECT_LT(peak - before, 64 * 1024) << "resident KiB before " << before << ", peak " << peak << ", after " << after
                                        << "; " << answered.load() << " of " << kClients << " floods were answered";

    // Still serving.
    const RawReply reply = askMe();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, stranger);

    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace stranger_bodies_executable_test
} // namespace
