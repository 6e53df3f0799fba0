// The folder browser's file-system questions on a temporary tree.
#include "platform/files/FolderListing.h"

#include "support/Peers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace {
namespace folder_listing_test {
using namespace vantorel::platform;

namespace {

// Each test gets a fresh tree: three folders whose names differ only in case or order, a hidden
// folder, a nested folder, a file, and links to a folder, to the file and to nothing.
class FolderListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The canonical path is kept because resolvePath follows links. If the temporary folder's
        // own path passes through a link, its answers would not start with the unresolved name.
        char* real = ::realpath(folder_.path().c_str(), nullptr);
        ASSERT_NE(real, nullptr);
        root_ = real;
        std::free(real);
        // "sub" precedes "sub/deep" because mkdir makes one level only.
        for (const char* dir : {"b", "B", "a", ".dot", "sub", "sub/deep"}) {
            ASSERT_EQ(::mkdir((root_ + "/" + dir).c_str(), 0755), 0) << dir;
        }
        std::ofstream(root_ + "/file") << "x";
        ASSERT_EQ(::symlink((root_ + "/sub").c_str(), (root_ + "/to-sub").c_str()), 0);
        ASSERT_EQ(::symlink((root_ + "/file").c_str(), (root_ + "/to-file").c_str()), 0);
        // "gone" is never created, so this link dangles.
        ASSERT_EQ(::symlink((root_ + "/gone").c_str(), (root_ + "/dangling").c_str()), 0);
    }

    vantorel::test::TemporaryFolder folder_;
    std::string root_;
};

TEST_F(FolderListingTest, VisibleSubFoldersOnlySortedByBytes) {
    // Byte order puts "B" (0x42) before "a" (0x61). ".dot", the file, "to-file" and "dangling" are
    // left out, while "to-sub" counts because its target is a folder.
    const std::vector<std::string> expected{"B", "a", "b", "sub", "to-sub"};
    EXPECT_EQ(visibleSubFolders(root_), expected);
    EXPECT_EQ(visibleSubFolders(root_ + "/sub/deep"), std::vector<std::string>{});
    EXPECT_THROW(visibleSubFolders(root_ + "/file"), std::system_error);
    try {
        visibleSubFolders(root_ + "/missing");
        ADD_FAILURE() << "a missing folder was listed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST_F(FolderListingTest, ResolvingFollowsLinksAndDotsAndKeepsAMissingEnd) {
    struct Case {
        std::string path;
        std::string resolved;
    };
    // For "to-sub/missing/more", the existing prefix resolves to "sub" and the missing tail is
    // appended unchanged. A dangling link keeps its own name rather than becoming ".../gone".
    const std::vector<Case> cases = {
        {"/", "/"},
        {root_ + "/", root_},
        {root_ + "/sub/deep/..", root_ + "/sub"},
        {root_ + "/to-sub/deep", root_ + "/sub/deep"},
        {root_ + "/to-sub/missing/more", root_ + "/sub/missing/more"},
        {root_ + "/missing/", root_ + "/missing"},
        {root_ + "/dangling", root_ + "/dangling"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolvePath(c.path), c.resolved) << c.path;
    // isFolder judges a link by its target.
    EXPECT_TRUE(isFolder(root_ + "/to-sub"));
    EXPECT_FALSE(isFolder(root_ + "/to-file"));
    EXPECT_FALSE(isFolder(root_ + "/dangling"));
    EXPECT_FALSE(isFolder(root_ + "/missing"));
}

} // namespace

} // namespace folder_listing_test
} // namespace
