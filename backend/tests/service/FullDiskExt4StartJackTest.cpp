// The built service on JACK with its data folder on a small ext4 of its own (an 8 MiB image, 1 KiB blocks,
// loop-mounted in the test's own mount namespace), stopped cleanly (which removes vantorel.db-shm) and
// started again with a few KiB left: that is what kills a SQLite that opens the file for writing there.
// Its new shared-memory index is sized by writing one byte at the end of each 4 KiB page, which takes one
// 1 KiB block each; the first reader then touches the start of the first page, a block the disk no longer
// has, and the process ends in SIGBUS. A tmpfs gives whole pages and never shows it. The service instead
// reaches "ready" with audio, serves what the file holds, and stops cleanly.
#include "support/JackDummyServer.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {
namespace full_disk_ext4_start_jack_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

RawReply request(unsigned short port, const std::string& method, const std::string& body = {}) {
    return localJsonExchange(port, method, "/api/config", body);
}

// An ext4 image of its own mounted on `folder` through a loop device, in a mount namespace of the test
// process's own (taken before any thread starts; the services it starts inherit it). The loop device is
// cleared with the last unmount ("mount -o loop" sets it so), also when the process ends without the
// destructor: the namespace and its mount go with it. Every command is bounded.
class LoopExt4 {
public:
    LoopExt4(const std::string& folder, const std::string& image) : folder_(folder), image_(image) {
        if (::unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("making / private: ") + std::strerror(errno);
            return;
        }
        // No blocks reserved for root: what is free is what the service (root here) can have.
        if (!run("truncate -s 8M '" + image_ + "'") ||
            !run("timeout 30 mkfs.ext4 -q -F -b 1024 -m 0 '" + image_ + "'") ||
            !run("timeout 30 mount -o loop '" + image_ + "' '" + folder_ + "'")) {
            return;
        }
        mounted_ = true;
    }

    ~LoopExt4() { unmount(); }
    LoopExt4(const LoopExt4&) = delete;
    LoopExt4& operator=(const LoopExt4&) = delete;

    const std::string& error() const { return error_; }

    // Leaves `room` bytes free to root: a gap file first, every other block filled, then the gap given back.
    bool fillLeaving(std::size_t room) {
        if (!writeUntilFull(folder_ + "/gap", room) || !writeUntilFull(folder_ + "/filler", 0)) return false;
        if (::unlink((folder_ + "/gap").c_str()) != 0) return false;
        ::sync();
        return true;
    }

    // What a write can still have (ext4 keeps a few per cent of its blocks for its own metadata beside it).
    unsigned long long freeBytes() const {
        struct statvfs disk {};
        if (::statvfs(folder_.c_str(), &disk) != 0) return 0;
        return static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
    }

    void unmount() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

    // True once no loop device holds the image any more (bounded).
    bool loopReleased() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::string ask = "timeout 10 losetup -j '" + image_ + "' | grep -q .";
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::system(ask.c_str()) != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    bool run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
        error_ = "failed: " + command;
        return false;
    }

    // Writes `size` bytes, or until the disk refuses more when `size` is 0, synced so that the blocks are
    // taken now: ext4 refuses a write while what it reserved for the ones under way is not written back yet,
    // so a full disk is written again after each sync until it takes nothing more.
    static bool writeUntilFull(const std::string& path, std::size_t size) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        static const char block[1024] = {};
        bool done = false;
        std::size_t written = 0;
        for (int round = 0; round < 100 && !done; ++round) {
            std::size_t thisRound = 0;
            bool full = false;
            for (;;) {
                if (size != 0 && written >= size) break;
                const ssize_t n = ::write(fd, block, sizeof block);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    thisRound += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                full = n < 0 && errno == ENOSPC;
                break;
            }
            const bool synced = ::fsync(fd) == 0;
            if (size != 0) {
                done = written >= size && synced;
                break;
            }
            if (!full) break;
            done = thisRound == 0;
        }
        ::close(fd);
        return done;
    }

    std::string folder_;
    std::string image_;
    std::string error_;
    bool mounted_ = false;
};

} // namespace

TEST(FullDiskExt4StartJack, AStartWithAFewKiBLeftOnASmallExt4ReachesReadyWithAudio) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("mkfs.ext4");
    VANTOREL_REQUIRE_PEER("losetup");
    ServiceHome home(ServiceHome::Audio::Jack);
    const std::string data = home.root() + "/data";
    Poco::File(data).createDirectories();
    TemporaryFolder images;
    // Mounted before any thread starts: the threads and the services they start see it.
    LoopExt4 disk(data, images.file("data.ext4"));
    ASSERT_TRUE(disk.error().empty()) << disk.error();
    {
        JackDummyServer jack; // this process's JACK_DEFAULT_SERVER, which the services inherit
        {
            ServiceProcess first(VANTOREL_EXECUTABLE, {}, home.programData());
            ASSERT_TRUE(first.waitForLine(home.readyLine())) << joinLines(first.lines());
            ASSERT_EQ(request(home.port(), "POST", R"({"ui.lang":"en"})").status, 200);
            first.signal(SIGTERM);
            ASSERT_EQ(first.exitCode(), 0) << joinLines(first.lines());
        }
        ASSERT_TRUE(Poco::File(data + "/vantorel.db").exists());
        ASSERT_FALSE(Poco::File(data + "/vantorel.db-shm").exists()) << "the clean stop left its index";

        // Room for the index's one byte per page, not for the blocks around them.
        ASSERT_TRUE(disk.fillLeaving(10 * 1024));
        const unsigned long long room = disk.freeBytes();
        ASSERT_GE(room, 8u * 1024) << room;
        ASSERT_LE(room, 12u * 1024) << room;

        ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
        // A SQLite that opened the file for writing here ended the process before "ready": SIGBUS in its
        // read of the log index, and the process ends in an abort (exit 134).
        ASSERT_TRUE(service.waitForLine(home.readyLine()))
            << joinLines(service.lines()) << "\nended by signal " << service.endingSignal().value_or(0);
        const std::vector<std::string> started = service.lines();
        EXPECT_TRUE(anyLineHolds(started, "vantorel engine started (sr=48000")) << joinLines(started);
        EXPECT_TRUE(service.waitForLine("no room on its disk to open it for writing")) << joinLines(service.lines());
        const RawReply stored = request(home.port(), "GET");
        EXPECT_EQ(stored.status, 200);
        EXPECT_NE(stored.body.find(R"("ui.lang":"en")"), std::string::npos) << stored.body;
        service.signal(SIGTERM);
        EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
        const std::string lines = joinLines(service.lines());
        EXPECT_EQ(lines.find("moved aside"), std::string::npos) << lines;
    }
    disk.unmount();
    EXPECT_TRUE(disk.loopReleased()) << "a loop device still holds the image";
}

} // namespace full_disk_ext4_start_jack_test
} // namespace
