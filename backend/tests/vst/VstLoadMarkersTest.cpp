// The load markers of the plug-in slots: what a marker holds, and that its removal reaches the disk (the
// folder is synchronised after the file is gone), since a removal lost to a power cut would hold a
// working plug-in back at the next start.
#include "vst/VstLoadMarkers.h"

#include "platform/files/DurableFile.h"
#include "support/Peers.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
namespace vst_load_markers_test {
using namespace vantorel;

namespace {

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Passes every call to the system and notes the removals and the folder's synchronisation.
class RemovalCalls : public platform::FileSystemCalls {
public:
    explicit RemovalCalls(std::string folder) : folder_(std::move(folder)) {}

    std::vector<std::string> steps;

    int open(const char* path, int flags, mode_t mode) override {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0) names_[fd] = path == folder_ ? "." : baseName(path);
        return fd;
    }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
    int fsync(int fd) override {
        steps.push_back("fsync " + names_[fd]);
        return ::fsync(fd);
    }
    int close(int fd) override {
        names_.erase(fd);
        return ::close(fd);
    }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }
    int unlink(const char* path) override {
        steps.push_back("unlink " + baseName(path));
        return ::unlink(path);
    }

private:
    std::string folder_;
    std::map<int, std::string> names_;
};

class SeamInstalled {
public:
    explicit SeamInstalled(platform::FileSystemCalls& calls) { platform::setFileSystemCallsForTesting(&calls); }
    ~SeamInstalled() { platform::setFileSystemCallsForTesting(nullptr); }
};

} // namespace

TEST(VstLoadMarkers, AMarkerNamesItsPathUntilItsRemovalIsSyncedToTheFolder) {
    test::TemporaryFolder data;
    VstLoadMarkers markers(data.path());
    EXPECT_FALSE(markers.find(3));
    ASSERT_TRUE(markers.write(3, "/opt/vst/One.so"));
    EXPECT_EQ(markers.find(3), std::optional<std::string>("/opt/vst/One.so"));
    EXPECT_FALSE(markers.find(4));

    RemovalCalls calls(data.path());
    {
        SeamInstalled seam(calls);
        markers.remove(3);
        markers.remove(4); // none there: nothing to remove, nothing to sync
    }
    EXPECT_EQ(calls.steps, (std::vector<std::string>{"unlink vst-loading-slot3.json", "fsync .",
                                                     "unlink vst-loading-slot4.json"}));
    EXPECT_FALSE(markers.find(3));
}

// A load under way for kHangBound hangs: it is the one a watcher is told of (the oldest of several), and a
// new run in place of this one keeps its marker, with the reason, while the markers of loads it merely cuts
// short go. Loads that returned, or whose marker another write replaced, are neither.
TEST(VstLoadMarkers, ALoadUnderWayForTheHangBoundHangsAndKeepsItsMarkerWhenANewRunComes) {
    test::TemporaryFolder data;
    VstLoadMarkers markers(data.path());
    const VstLoadMarkers::Clock::time_point start{};
    const auto bound = VstLoadMarkers::kHangBound;
    EXPECT_EQ(VstLoadMarkers::hangReason(), "loading did not return within 20 s");

    markers.beginLoad(1, "/opt/vst/Hangs.so", start);
    markers.beginLoad(2, "/opt/vst/AlsoHangs.so", start + std::chrono::seconds(1));
    markers.beginLoad(3, "/opt/vst/Returns.so", start);
    markers.endLoad(3);
    markers.beginLoad(4, "/opt/vst/Slow.so", start + bound);
    markers.beginLoad(5, "/opt/vst/Rewritten.so", start);
    ASSERT_TRUE(markers.write(5, "/opt/vst/Rewritten.so", "processReplacing did not return on the audio thread"));

    EXPECT_FALSE(markers.hungLoad(start + bound - std::chrono::milliseconds(1))) << "none has hung yet";
    const auto hung = markers.hungLoad(start + bound + std::chrono::milliseconds(500));
    ASSERT_TRUE(hung);
    EXPECT_EQ(hung->slot, 1) << "the oldest";
    EXPECT_EQ(hung->path, "/opt/vst/Hangs.so");
    EXPECT_EQ(hung->underWay, bound + std::chrono::milliseconds(500));

    markers.dropLoadsInFlight(start + bound + std::chrono::milliseconds(999));
    struct Expected {
        int slot;
        std::optional<std::string> path;
        std::string reason;
    };
    const Expected expected[] = {
        {1, "/opt/vst/Hangs.so", "loading did not return within 20 s"},
        {2, std::nullopt, ""}, // under way for 19.999 s: cut short
        {3, std::nullopt, ""},
        {4, std::nullopt, ""},
        {5, "/opt/vst/Rewritten.so", "processReplacing did not return on the audio thread"},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE("slot " + std::to_string(e.slot));
        EXPECT_EQ(markers.find(e.slot), e.path);
        EXPECT_EQ(markers.reason(e.slot), e.reason);
    }
    EXPECT_FALSE(markers.hungLoad(start + 10 * bound)) << "nothing is under way any more";
    markers.beginLoad(6, "/opt/vst/Later.so", start + 10 * bound);
    EXPECT_FALSE(markers.find(6)) << "loads begun after the drop are not marked";
}

// A full disk (stood in for by a folder at the marker's temporary name) keeps a marker from being written,
// never the watch: the load still counts as under way, hangs after kHangBound as a marked one does, and is
// handed back by the drop (its marker tried once more), while a load that returned leaves nothing behind.
TEST(VstLoadMarkers, ALoadWhoseMarkerCannotBeWrittenIsWatchedAllTheSame) {
    test::TemporaryFolder data;
    VstLoadMarkers markers(data.path());
    const VstLoadMarkers::Clock::time_point start{};
    const auto bound = VstLoadMarkers::kHangBound;
    for (const int slot : {1, 3}) {
        Poco::File(markers.fileOf(slot) + ".tmp").createDirectories();
    }

    markers.beginLoad(1, "/opt/vst/Hangs.so", start);
    markers.beginLoad(2, "/opt/vst/AlsoHangs.so", start + std::chrono::seconds(1)); // marked
    markers.beginLoad(3, "/opt/vst/Returns.so", start);
    EXPECT_FALSE(markers.find(1)) << "nothing could be written";
    EXPECT_TRUE(markers.find(2));
    markers.endLoad(3);

    const auto hung = markers.hungLoad(start + bound);
    ASSERT_TRUE(hung) << "an unmarked load is watched as a marked one";
    EXPECT_EQ(hung->slot, 1);
    EXPECT_EQ(hung->path, "/opt/vst/Hangs.so");

    const std::vector<VstLoadMarkers::HungLoad> dropped =
        markers.dropLoadsInFlight(start + bound + std::chrono::seconds(1));
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].slot, 1);
    EXPECT_EQ(dropped[1].slot, 2);
    EXPECT_EQ(dropped[1].underWay, bound);
    EXPECT_FALSE(markers.find(1)) << "still unwritable";
    EXPECT_EQ(markers.reason(2), VstLoadMarkers::hangReason());
    EXPECT_FALSE(markers.find(3));
    EXPECT_FALSE(markers.hungLoad(start + 10 * bound));
}

} // namespace vst_load_markers_test
} // namespace
