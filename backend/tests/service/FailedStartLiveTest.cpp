// The built executable started where it cannot run: each way a start fails ends it in at most three lines
// that name the cause, with its exit code, and leaves the stored state (settings.json, vantorel.cfg, the
// database) byte for byte as it was, with no file added beside it. Such a start is tried again every few
// seconds by the service manager for as long as the cause lasts.
#include "persistence/Config.h"

#include "support/FreePort.h"
#include "support/Peers.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace {
namespace failed_start_live_test {
using vantorel::test::joinLines;
using vantorel::test::ServiceProcess;
using vantorel::test::TemporaryFolder;

namespace {

constexpr uid_t kNobody = 65534;

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Every file below `folder` but the log folder's, by its path, with its bytes.
void collectFiles(const std::string& folder, const std::string& logs, std::map<std::string, std::string>& files) {
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        if (it->path() == logs) continue;
        if (it->isDirectory() && !it->isLink()) {
            collectFiles(it->path(), logs, files);
        } else {
            files[it->path()] = readBytes(it->path());
        }
    }
}

// The folders a service makes for itself below PROGRAMDATA, with a station's stored state in them: a
// vantorel.cfg, a settings.json with a bank of the operator's, and a database with a setting of the page's.
struct StoredStation {
    TemporaryFolder programData;
    std::string root = programData.path() + "/Orrisfield/Quillbrook/Vantorel";

    StoredStation(const std::string& bindAddress, unsigned short port) {
        Poco::File(root + "/config").createDirectories();
        Poco::File(root + "/data").createDirectories();
        std::ofstream(root + "/config/vantorel.cfg")
            << "port = " << port << "\nbindAddress = " << bindAddress << "\nvantorel.enabled = false\n";
        std::ofstream(root + "/config/settings.json")
            << R"({"activeBank":"music","banks":{"music":{"params":{"agc.enabled":true}}},)"
            << R"("bankMeta":{"music":{"presetName":"Morning show","modified":true}}})" << "\n";
        vantorel::Config database(root + "/data/vantorel.db");
        EXPECT_EQ(database.set("ui.theme", "dark"), vantorel::Config::Outcome::Stored);
    }

    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> found;
        collectFiles(root, root + "/logs", found);
        return found;
    }

    std::vector<std::string> logLines() const {
        std::vector<std::string> lines;
        std::ifstream in(root + "/logs/vantorel.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// A port below 1024 that nothing on this machine listens on or holds now (the tests run as root).
unsigned short freePrivilegedPort() {
    for (unsigned short port = 1023; port > 600; --port) {
        try {
            Poco::Net::ServerSocket probe;
            probe.bind(Poco::Net::SocketAddress("127.0.0.1", port), false, false);
            return port;
        } catch (const Poco::Exception&) {
        }
    }
    return 0;
}

enum class Occupant { None, Listening, BoundOnly };

struct FailingStart {
    const char* what;
    std::string bindAddress = "127.0.0.1";
    bool privilegedPort = false;  // a port below 1024, the service run as "nobody"
    bool ownNetwork = false;      // run in a network namespace of its own, so that no probe leaves the machine
    Occupant occupant = Occupant::None;
    bool unwritablePidFile = false;
    int exitCode = 0;
    std::string cause; // what the last line says
};

} // namespace

TEST(FailedStartLive, EachWayAStartFailsWritesAtMostThreeLinesNamingItsCauseAndNoStoredFile) {
    // what, bindAddress, privileged port, own network, occupant, unwritable pid file, exit code, cause.
    const std::vector<FailingStart> cases = {
        {"the port answered by another program", "127.0.0.1", false, false, Occupant::Listening, false, 69,
         "is already in use by another program"},
        {"the port held by a socket that does not answer (EADDRINUSE)", "127.0.0.1", false, false,
         Occupant::BoundOnly, false, 69, "Address already in use"},
        {"an address that is not on this machine (EADDRNOTAVAIL)", "192.0.2.1", false, true, Occupant::None, false,
         69, "Cannot assign requested address"},
        {"a port below 1024 for the unprivileged user nobody (EACCES)", "127.0.0.1", true, false, Occupant::None,
         false, 69, "Permission denied"},
        {"a pid file that cannot be written", "127.0.0.1", false, false, Occupant::None, true, 70,
         "no-such-folder/vantorel.pid"},
    };
    for (const FailingStart& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned short port = c.privilegedPort ? freePrivilegedPort() : vantorel::test::freePort();
        ASSERT_NE(port, 0) << "no free port below 1024";
        StoredStation station(c.bindAddress, port);
        const std::map<std::string, std::string> before = station.files();
        ASSERT_EQ(before.size(), 3u);

        std::optional<Poco::Net::ServerSocket> occupant;
        if (c.occupant != Occupant::None) {
            occupant.emplace();
            occupant->bind(Poco::Net::SocketAddress("127.0.0.1", port), false, false);
            if (c.occupant == Occupant::Listening) occupant->listen(8);
        }

        std::string executable = VANTOREL_EXECUTABLE;
        std::vector<std::string> arguments;
        if (c.privilegedPort) {
            // The station's folders are the unprivileged user's own, as an installation for it makes them.
            const std::string folder = station.programData.path();
            ASSERT_EQ(std::system(("chown -R nobody:nogroup '" + folder + "'").c_str()), 0);
            executable = "/usr/bin/setpriv";
            arguments = {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups",
                         VANTOREL_EXECUTABLE};
        }
        if (c.ownNetwork) {
            // Its loopback up, and nothing else: an address outside it is on no interface and has no route.
            arguments.insert(arguments.begin(), {"--net", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                                 executable});
            executable = "/usr/bin/unshare";
        }
        if (c.unwritablePidFile) arguments.push_back("--pidfile=" + station.root + "/no-such-folder/vantorel.pid");

        ServiceProcess service(executable, arguments, station.programData.path());
        EXPECT_EQ(service.exitCode(), c.exitCode) << joinLines(service.lines());
        const std::vector<std::string> lines = service.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_LE(lines.size(), 3u) << joinLines(lines);
        EXPECT_NE(joinLines(lines).find(c.cause), std::string::npos) << c.cause << "\n" << joinLines(lines);
        const std::vector<std::string> logged = station.logLines();
        EXPECT_LE(logged.size(), 3u) << joinLines(logged);
        // Nothing of the stored state was opened for writing, written or moved, and nothing was added.
        EXPECT_EQ(station.files(), before);
    }
}

} // namespace failed_start_live_test
} // namespace
