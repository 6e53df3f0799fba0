// A folder opened by descriptor: the folder a caller names is reached through links, a folder below it
// never is, and names are looked up and created in the folder itself, wherever its own name leads later.
#include "platform/files/ExclusiveFile.h"
#include "platform/files/FolderHandle.h"

#include "support/OwnTmpfs.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace {
namespace folder_handle_test {
using namespace vantorel::platform;
using vantorel::test::TemporaryFolder;

TEST(FolderHandle, ASubFolderIsNeverReachedThroughALink) {
    struct Case {
        const char* name;
        void (*plant)(const TemporaryFolder& folder, const std::string& path);
        bool createMissing;
        int error;             // 0: opened
        bool creationFailed;
    };
    const Case cases[] = {
        {"a folder", [](const TemporaryFolder&, const std::string& path) { std::filesystem::create_directory(path); },
         false, 0, false},
        {"nothing, made", [](const TemporaryFolder&, const std::string&) {}, true, 0, false},
        {"nothing, not to be made", [](const TemporaryFolder&, const std::string&) {}, false, ENOENT, false},
        {"a file", [](const TemporaryFolder&, const std::string& path) { std::ofstream(path) << "kept"; }, true,
         ENOTDIR, false},
        {"a link to a folder",
         [](const TemporaryFolder& folder, const std::string& path) {
             std::filesystem::create_directory(folder.file("target"));
             std::filesystem::create_symlink(folder.file("target"), path);
         },
         true, ELOOP, false},
        {"a link to nowhere",
         [](const TemporaryFolder& folder, const std::string& path) {
             std::filesystem::create_symlink(folder.file("target"), path);
         },
         true, ELOOP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string path = folder.file("child");
        c.plant(folder, path);
        const std::string target = folder.file("target");
        const bool targetPlanted = std::filesystem::exists(target);
        FolderHandle parent;
        ASSERT_TRUE(parent.open(folder.path(), false));
        FolderHandle child;
        EXPECT_EQ(child.openChild(parent, "child", c.createMissing), c.error == 0);
        EXPECT_EQ(child.error(), c.error);
        EXPECT_EQ(child.creationFailed(), c.creationFailed);
        EXPECT_EQ(child.isOpen(), c.error == 0);
        if (c.error == 0) {
            // What is created through the child lands in the folder of that name.
            ExclusiveFile file;
            ASSERT_TRUE(file.create(child, "new"));
            EXPECT_TRUE(std::filesystem::is_regular_file(path + "/new"));
        }
        // A link's target is neither created nor written.
        if (targetPlanted) {
            EXPECT_TRUE(std::filesystem::is_empty(target));
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        }
    }
}

TEST(FolderHandle, NamesBeyondOneAreRefusedAndTheNamedFolderMayBeALink) {
    TemporaryFolder folder;
    std::filesystem::create_directories(folder.file("real/below"));
    std::filesystem::create_symlink(folder.file("real"), folder.file("link"));

    // The folder a caller names is its choice: a link to it is followed.
    FolderHandle named;
    ASSERT_TRUE(named.open(folder.file("link"), false));
    for (const char* name : {"", ".", "..", "below/..", "real/below"}) {
        SCOPED_TRACE(name);
        FolderHandle child;
        EXPECT_FALSE(child.openChild(named, name, true));
        EXPECT_EQ(child.error(), EINVAL);
    }
    FolderHandle below;
    EXPECT_TRUE(below.openChild(named, "below", false));

    // Made with its parents on request; the reason is kept when it cannot be.
    FolderHandle made;
    EXPECT_TRUE(made.open(folder.file("a/b/c"), true));
    std::ofstream(folder.file("plain")) << "x";
    FolderHandle blocked;
    EXPECT_FALSE(blocked.open(folder.file("plain/sub"), true));
    EXPECT_EQ(blocked.error(), ENOTDIR);
    EXPECT_TRUE(blocked.creationFailed());
    FolderHandle absent;
    EXPECT_FALSE(absent.open(folder.file("absent"), false));
    EXPECT_EQ(absent.error(), ENOENT);
    EXPECT_FALSE(absent.creationFailed());
}

TEST(FolderHandle, HoldsFindsAnyNameALinkIncludedWhereverTheFolderWentSince) {
    TemporaryFolder folder;
    std::filesystem::create_directory(folder.file("day"));
    std::ofstream(folder.file("day/file")) << "x";
    std::filesystem::create_symlink(folder.file("nowhere"), folder.file("day/dangling"));
    FolderHandle day;
    ASSERT_TRUE(day.open(folder.file("day"), false));
    // The folder's name now leads elsewhere: the handle still looks into the folder it opened.
    std::filesystem::rename(folder.file("day"), folder.file("moved"));
    std::filesystem::create_directory(folder.file("elsewhere"));
    std::filesystem::create_symlink(folder.file("elsewhere"), folder.file("day"));
    EXPECT_TRUE(day.holds("file"));
    EXPECT_TRUE(day.holds("dangling"));
    EXPECT_FALSE(day.holds("absent"));
    FolderHandle closed;
    EXPECT_FALSE(closed.holds("file"));
}

// Whether a file could be created in a folder is asked of the file system itself: permission bits do
// not stop root, and say nothing of a read-only disk or one without an inode left. The probe leaves
// nothing behind. Each case runs in a child process with a small tmpfs of its own.
TEST(FolderHandle, CreationProbeAsksTheFileSystemAndLeavesNothingBehind) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no user \"nobody\" on this machine";
    const uid_t nobodyUid = nobody->pw_uid;
    const gid_t nobodyGid = nobody->pw_gid;
    struct Case {
        const char* name;
        const char* options;
        // On the mounted disk, in the child: makes the folder as the case wants it and names it.
        std::function<std::string(const std::string& disk)> prepare;
        int error;   // 0: a file can be created; -1: any error
    };
    const Case cases[] = {
        {"a writable disk", "size=1m", [](const std::string& disk) { return disk; }, 0},
        {"a read-only disk", "size=1m",
         [](const std::string& disk) { return vantorel::test::remount(disk, true) ? disk : std::string(); }, EROFS},
        {"a disk without an inode left", "size=1m,nr_inodes=8",
         [](const std::string& disk) {
             for (int i = 0; i < 100; ++i) {
                 std::ofstream filler(disk + "/filler-" + std::to_string(i));
                 if (!filler.is_open()) return i > 0 ? disk : std::string();
             }
             return std::string();
         },
         ENOSPC},
        {"a folder only root may write, asked by another user", "size=1m",
         [nobodyUid, nobodyGid](const std::string& disk) {
             if (::chmod(disk.c_str(), 0755) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(nobodyGid) != 0 ||
                 ::setuid(nobodyUid) != 0)
                 return std::string();
             return disk;
         },
         EACCES},
        // No unnamed files there: the probe asks again with a name, which procfs refuses as well.
        {"a folder of /proc", "size=1m", [](const std::string&) { return std::string("/proc/self"); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder disk;
        const auto report = vantorel::test::inOwnTmpfs(disk.path(), c.options, [&](std::vector<std::string>& out) {
            const std::string path = c.prepare(disk.path());
            if (path.empty()) return 21;
            std::set<std::string> before;
            for (const auto& entry : std::filesystem::directory_iterator(path)) before.insert(entry.path().string());
            FolderHandle folder;
            if (!folder.open(path, false)) return 22;
            out.push_back(std::to_string(folder.creationProbe()));
            std::set<std::string> after;
            for (const auto& entry : std::filesystem::directory_iterator(path)) after.insert(entry.path().string());
            if (after != before) out.push_back("left behind");
            return 0;
        });
        ASSERT_EQ(report.exitCode, 0) << "20: no tmpfs could be mounted (the tests run as root); 21, 22: the case "
                                         "could not be prepared";
        ASSERT_EQ(report.lines.size(), 1u) << (report.lines.size() > 1 ? report.lines[1] : "");
        if (c.error < 0) {
            EXPECT_NE(report.lines[0], "0");
        } else {
            EXPECT_EQ(report.lines[0], std::to_string(c.error));
        }
    }
    FolderHandle closed;
    EXPECT_EQ(closed.creationProbe(), EBADF);
}

} // namespace folder_handle_test
} // namespace
