// A file created new and written through its own descriptor alone: what a taken name refuses, where
// the writes land, and which name a removal touches.
#include "platform/files/ExclusiveFile.h"
#include "platform/files/FolderHandle.h"

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {
namespace exclusive_file_test {
using namespace vantorel::platform;
using vantorel::test::TemporaryFolder;

namespace {

std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

TEST(ExclusiveFile, ATakenNameIsRefusedWhateverTakesIt) {
    struct Case {
        const char* name;
        void (*plant)(const TemporaryFolder& folder, const std::string& path);
        const char* keptIn;   // the file that must still hold "kept"; null: none
    };
    const Case cases[] = {
        {"a file", [](const TemporaryFolder&, const std::string& path) { std::ofstream(path) << "kept"; }, "taken"},
        {"a folder", [](const TemporaryFolder&, const std::string& path) { std::filesystem::create_directory(path); },
         nullptr},
        {"a link to a file",
         [](const TemporaryFolder& folder, const std::string& path) {
             std::ofstream(folder.file("target")) << "kept";
             std::filesystem::create_symlink(folder.file("target"), path);
         },
         "target"},
        {"a link to nowhere",
         [](const TemporaryFolder& folder, const std::string& path) {
             std::filesystem::create_symlink(folder.file("target"), path);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string path = folder.file("taken");
        c.plant(folder, path);
        ExclusiveFile file;
        EXPECT_FALSE(file.create(path));
        EXPECT_EQ(file.error(), EEXIST);
        EXPECT_FALSE(file.isOpen());
        EXPECT_FALSE(file.append("x", 1));
        // Nothing was created, truncated or written, a link's target included.
        if (c.keptIn != nullptr) EXPECT_EQ(content(folder.file(c.keptIn)), "kept");
        if (std::filesystem::is_directory(path)) EXPECT_TRUE(std::filesystem::is_empty(path));
        if (c.keptIn == nullptr) EXPECT_FALSE(std::filesystem::exists(folder.file("target")));
    }
    {
        SCOPED_TRACE("a missing folder");
        TemporaryFolder folder;
        ExclusiveFile file;
        EXPECT_FALSE(file.create(folder.file("missing/new")));
        EXPECT_EQ(file.error(), ENOENT);
    }
}

TEST(ExclusiveFile, AppendsFollowEachOtherAndPatchesKeepThePosition) {
    TemporaryFolder folder;
    const std::string path = folder.file("new");
    ExclusiveFile file;
    ASSERT_TRUE(file.create(path));
    EXPECT_TRUE(file.isOpen());
    EXPECT_TRUE(file.good());
    EXPECT_TRUE(file.append("abcdef", 6));
    EXPECT_TRUE(file.writeAt(1, "XY", 2));
    EXPECT_TRUE(file.append("gh", 2));
    EXPECT_EQ(file.size(), 8);
    // The descriptor's writes land in the file it created, also after its name went to another file.
    std::filesystem::rename(path, folder.file("moved"));
    std::ofstream(path) << "other";
    EXPECT_TRUE(file.append("i", 1));
    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.size(), -1);
    EXPECT_EQ(content(folder.file("moved")), "aXYdefghi");
    EXPECT_EQ(content(path), "other");
}

TEST(ExclusiveFile, RemovalTakesTheNameOnlyWhileItIsTheFilesOwn) {
    TemporaryFolder folder;
    {
        ExclusiveFile file;
        ASSERT_TRUE(file.create(folder.file("own")));
        file.closeAndRemove();
        EXPECT_FALSE(file.isOpen());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder.file("own"))));
    }
    {
        // The name now belongs to a link someone put there: it is left alone, and so is its target.
        ExclusiveFile file;
        ASSERT_TRUE(file.create(folder.file("swapped")));
        std::filesystem::rename(folder.file("swapped"), folder.file("ours"));
        std::ofstream(folder.file("target")) << "kept";
        std::filesystem::create_symlink(folder.file("target"), folder.file("swapped"));
        file.closeAndRemove();
        EXPECT_TRUE(std::filesystem::is_symlink(folder.file("swapped")));
        EXPECT_EQ(content(folder.file("target")), "kept");
        EXPECT_TRUE(std::filesystem::exists(folder.file("ours")));
    }
    {
        // The folder was swapped for a link to another folder holding a file of the same name: the
        // removal takes the file from the folder it was created in, and leaves the other one alone.
        std::filesystem::create_directory(folder.file("day"));
        std::filesystem::create_directory(folder.file("elsewhere"));
        std::ofstream(folder.file("elsewhere/segment")) << "kept";
        ExclusiveFile file;
        ASSERT_TRUE(file.create(folder.file("day/segment")));
        std::filesystem::rename(folder.file("day"), folder.file("moved"));
        std::filesystem::create_symlink(folder.file("elsewhere"), folder.file("day"));
        file.closeAndRemove();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder.file("moved/segment"))));
        EXPECT_EQ(content(folder.file("elsewhere/segment")), "kept");
    }
}

// Whether the open file is still where its path says, against the folder that path names now: the
// recorder tells a segment that was deleted, moved or left behind in a folder that is gone from one that
// is in place by it.
TEST(ExclusiveFile, WhereaboutsTellAFileInPlaceFromOneDeletedMovedOrLeftBehind) {
    using Whereabouts = ExclusiveFile::Whereabouts;
    struct Case {
        const char* name;
        void (*change)(const TemporaryFolder& folder);   // "day/segment" was created before
        Whereabouts expected;
    };
    const Case cases[] = {
        {"left alone", [](const TemporaryFolder&) {}, Whereabouts::InPlace},
        {"deleted", [](const TemporaryFolder& f) { std::filesystem::remove(f.file("day/segment")); }, Whereabouts::Deleted},
        {"its folder removed with it", [](const TemporaryFolder& f) { std::filesystem::remove_all(f.file("day")); },
         Whereabouts::Deleted},
        {"renamed in its folder",
         [](const TemporaryFolder& f) { std::filesystem::rename(f.file("day/segment"), f.file("day/kept")); },
         Whereabouts::NameElsewhere},
        {"its name taken by another file",
         [](const TemporaryFolder& f) {
             std::filesystem::rename(f.file("day/segment"), f.file("day/kept"));
             std::ofstream(f.file("day/segment")) << "other";
         },
         Whereabouts::NameElsewhere},
        {"its name taken by a link to it",
         [](const TemporaryFolder& f) {
             std::filesystem::rename(f.file("day/segment"), f.file("day/kept"));
             std::filesystem::create_symlink(f.file("day/kept"), f.file("day/segment"));
         },
         Whereabouts::NameElsewhere},
        {"its folder moved and a new one made in its place",
         [](const TemporaryFolder& f) {
             std::filesystem::rename(f.file("day"), f.file("moved"));
             std::filesystem::create_directory(f.file("day"));
         },
         Whereabouts::FolderElsewhere},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        std::filesystem::create_directory(folder.file("day"));
        ExclusiveFile file;
        ASSERT_TRUE(file.create(folder.file("day/segment")));
        c.change(folder);
        FolderHandle now;
        if (!now.open(folder.file("day"), false)) ASSERT_TRUE(now.open(folder.path(), false));
        EXPECT_EQ(file.whereabouts(now), c.expected);
        EXPECT_TRUE(file.append("x", 1)) << "the descriptor writes on wherever the file went";
        file.close();
        EXPECT_EQ(file.whereabouts(now), Whereabouts::Unknown);
    }
}

} // namespace exclusive_file_test
} // namespace
