// Reading a small text file someone else writes (a title file): only a regular file is ever opened.
#include "platform/files/SmallFileRead.h"

#include "support/Deadline.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace small_file_read_test {
using namespace vantorel::platform;
using Outcome = SmallFileRead::Outcome;

namespace {

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Opens of the watched paths, as the kernel reports them: a path nobody else knows is watched, so
// every open seen is the reader's own.
class OpenWatch {
public:
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watch(const std::string& path) { return fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0; }

    // The opens reported so far, after waiting at most `limitMs` for the first (0: none pending).
    int opens(int limitMs) {
        int count = 0;
        pollfd ready{fd_, POLLIN, 0};
        while (::poll(&ready, 1, count == 0 ? limitMs : 0) > 0) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->mask & IN_OPEN) ++count;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    int fd_;
};

} // namespace

TEST(SmallFileRead, OnlyARegularFileWithinTheLimitIsRead) {
    vantorel::test::TemporaryFolder folder;
    const std::string title = folder.file("title.txt");
    writeFile(title, "Artist - Title\n");
    const std::string largest = folder.file("largest.txt");
    writeFile(largest, std::string(64, 'x'));
    const std::string oversized = folder.file("oversized.txt");
    writeFile(oversized, std::string(65, 'x'));
    const std::string link = folder.file("link.txt");
    ASSERT_EQ(::symlink(title.c_str(), link.c_str()), 0);
    const std::string dangling = folder.file("dangling.txt");
    ASSERT_EQ(::symlink(folder.file("nothing").c_str(), dangling.c_str()), 0);
    const std::string unreadable = folder.file("unreadable.txt");
    writeFile(unreadable, "secret");
    ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
    const std::string inFile = folder.file("title.txt/below");

    const struct {
        const char* name;
        std::string path;
        Outcome outcome;
        std::string text;
    } cases[] = {
        {"a regular file", title, Outcome::Read, "Artist - Title\n"},
        {"a link to a regular file", link, Outcome::Read, "Artist - Title\n"},
        {"a file of exactly the limit", largest, Outcome::Read, std::string(64, 'x')},
        {"a file one byte over the limit", oversized, Outcome::TooLarge, ""},
        {"no file", folder.file("nothing"), Outcome::Missing, ""},
        {"a link to no file", dangling, Outcome::Missing, ""},
        {"a path through a file", inFile, Outcome::Failed, ""},
        {"a device that never ends", "/dev/zero", Outcome::NotRegular, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SmallFileRead read = readSmallRegularFile(c.path, 64);
        EXPECT_EQ(read.outcome, c.outcome) << read.error;
        EXPECT_EQ(read.text, c.text);
        EXPECT_EQ(read.error.empty(), c.outcome != Outcome::Failed) << read.error;
    }
    // Root reads a file whatever its mode: only another user sees the failure.
    if (::geteuid() != 0) {
        const SmallFileRead read = readSmallRegularFile(unreadable, 64);
        EXPECT_EQ(read.outcome, Outcome::Failed);
        EXPECT_NE(read.error.find("cannot read " + unreadable + ": "), std::string::npos) << read.error;
    }
}

// Opening a device runs its driver, and some act on it (a watchdog starts counting down to a reboot);
// a pipe without a writer would hold the reader. None of them is opened, not even through a link: the
// kernel reports no open of any of them, while it does report the test's own open afterwards.
TEST(SmallFileRead, APipeAFolderAndADeviceAreNeverOpened) {
    vantorel::test::TemporaryFolder folder;
    const std::string pipe = folder.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string subfolder = folder.file("folder");
    ASSERT_EQ(::mkdir(subfolder.c_str(), 0700), 0);
    // A device node of the test's own (the null device's numbers) that nobody else on the machine opens.
    const std::string device = folder.file("device");
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0)
        << "creating a device node needs root (CAP_MKNOD): " << std::strerror(errno);
    const std::string linkToDevice = folder.file("device-link");
    ASSERT_EQ(::symlink(device.c_str(), linkToDevice.c_str()), 0);

    const struct {
        const char* name;
        std::string path;
        std::string watched;
    } cases[] = {
        {"a pipe without a writer", pipe, pipe},
        {"a folder", subfolder, subfolder},
        {"a device", device, device},
        {"a link to a device", linkToDevice, device},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenWatch opens;
        ASSERT_TRUE(opens.watch(c.watched)) << std::strerror(errno);
        {
            vantorel::test::Deadline deadline(std::string("reading ") + c.name, std::chrono::seconds(10));
            const SmallFileRead read = readSmallRegularFile(c.path, 64 * 1024);
            EXPECT_EQ(read.outcome, Outcome::NotRegular) << read.error;
            EXPECT_TRUE(read.text.empty());
        }
        EXPECT_EQ(opens.opens(0), 0) << c.watched << " was opened";

        // The watch does see an open: the test's own.
        const int fd = ::open(c.watched.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ::close(fd);
        EXPECT_EQ(opens.opens(5000), 1) << "the watch saw no open at all";
    }
}

} // namespace small_file_read_test
} // namespace
