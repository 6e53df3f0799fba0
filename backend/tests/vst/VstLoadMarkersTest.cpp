// The load markers of the plug-in slots: what a marker holds, and that its removal reaches the disk (the
// folder is synchronised after the file is gone), since a removal lost to a power cut would hold a
// working plug-in back at the next start.
#include "vst/VstLoadMarkers.h"

#include "platform/files/DurableFile.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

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
