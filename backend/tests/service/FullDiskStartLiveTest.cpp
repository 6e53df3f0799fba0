// The built service started on a full disk that holds its database already (a small tmpfs of the test's
// own, filled after a clean stop): whatever the fill, it reaches "ready", reads the database as it was left
// and stops cleanly; it opens the database for writing only once there is room.
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/SmallDisk.h"
#include "support/TestText.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace {
namespace full_disk_start_live_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

RawReply request(unsigned short port, const std::string& method, const std::string& body) {
    return localJsonExchange(port, method, "/api/config", body);
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace

TEST(FullDiskStartLive, AStartOnAFullDiskWithAnExistingDatabaseReachesReady) {
    ServiceHome home(ServiceHome::Audio::Off);
    Poco::File(home.root() + "/data").createDirectories();
    SmallDisk dataDisk(home.root() + "/data", "1m");
    ASSERT_TRUE(dataDisk.error().empty()) << dataDisk.error();
    {
        ServiceProcess first(VANTOREL_EXECUTABLE, {}, home.programData());
        ASSERT_TRUE(first.waitForLine(home.readyLine())) << joinLines(first.lines());
        ASSERT_EQ(request(home.port(), "POST", R"({"ui.lang":"en"})").status, 200);
        first.signal(SIGTERM);
        ASSERT_EQ(first.exitCode(), 0) << joinLines(first.lines());
    }
    ASSERT_TRUE(Poco::File(home.root() + "/data/vantorel.db").exists());
    ASSERT_TRUE(dataDisk.fill());

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    // What the file held is read as it was left.
    const RawReply stored = request(home.port(), "GET", "");
    EXPECT_EQ(stored.status, 200);
    EXPECT_NE(stored.body.find(R"("ui.lang":"en")"), std::string::npos) << stored.body;
    EXPECT_TRUE(service.waitForLine("no room on its disk to open it for writing")) << joinLines(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

// Filled while it ran, the stop has no room to fold the write-ahead log into the file: the next start on
// the still full disk never reports the sound file as damaged (the main file alone is not what it holds),
// serves what the log holds, and leaves the file and its log as they were.
TEST(FullDiskStartLive, WritesLeftInTheLogAreNeverTakenForADamagedFile) {
    ServiceHome home(ServiceHome::Audio::Off);
    Poco::File(home.root() + "/data").createDirectories();
    SmallDisk dataDisk(home.root() + "/data", "1m");
    ASSERT_TRUE(dataDisk.error().empty()) << dataDisk.error();
    {
        ServiceProcess first(VANTOREL_EXECUTABLE, {}, home.programData());
        ASSERT_TRUE(first.waitForLine(home.readyLine())) << joinLines(first.lines());
        ASSERT_EQ(request(home.port(), "POST", R"({"ui.lang":"en"})").status, 200);
        ASSERT_TRUE(dataDisk.fill());
        first.signal(SIGTERM);
        ASSERT_EQ(first.exitCode(), 0) << joinLines(first.lines());
    }
    const std::string wal = home.root() + "/data/vantorel.db-wal";
    ASSERT_TRUE(Poco::File(wal).exists() && Poco::File(wal).getSize() > 0) << "the log was folded in";
    const std::string walBytes = readBytes(wal);
    const std::string shm = home.root() + "/data/vantorel.db-shm";
    const bool shmBefore = Poco::File(shm).exists();
    const std::string shmBytes = shmBefore ? readBytes(shm) : std::string();

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    const RawReply stored = request(home.port(), "GET", "");
    EXPECT_EQ(stored.status, 200);
    EXPECT_NE(stored.body.find(R"("ui.lang":"en")"), std::string::npos) << stored.body;
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
    const std::string lines = joinLines(service.lines());
    EXPECT_EQ(lines.find("malformed"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("moved aside"), std::string::npos) << lines;
    EXPECT_EQ(readBytes(wal), walBytes);
    // The log was read without the shared-memory index: whatever the stop left of it is as it was.
    EXPECT_EQ(Poco::File(shm).exists(), shmBefore);
    if (shmBefore) {
        EXPECT_EQ(readBytes(shm), shmBytes);
    }
}

} // namespace full_disk_start_live_test
} // namespace
