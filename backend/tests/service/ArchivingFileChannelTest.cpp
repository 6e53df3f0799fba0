// Which files beside the log count as its archives: only the names the rotation gives them are compressed
// and purged; an operator's own files next to the log ("vantorel.log.keep") stay as they are.
#include "service/ArchivingFileChannel.h"

#include "support/Peers.h"

#include <Poco/AutoPtr.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/FileStream.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {
namespace archiving_file_channel_test {
using namespace vantorel;
using vantorel::test::TemporaryFolder;

namespace {

// Files that only look like archives; dated long before every archive, so a purge by age would take them first.
const std::vector<std::string> kForeignNames = {
    "v.log.keep", "v.log.keep.gz", "v.log.bak", "v.log.1.old", "v.log.01", "v.log.-1", "v.log.3.gz.gz",
    "v.log.20261214101500123.keep", "v.log.2026121410150012.1.gz.tmp", "v.log.gz", "v.logx.1",
};

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        if (it.name() != "v.log") names.push_back(it.name());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentOf(const std::string& path) {
    Poco::FileInputStream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeDated(const std::string& path, const std::string& content, long seconds) {
    std::ofstream(path) << content;
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class ArchivingFileChannelNames : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < kForeignNames.size(); ++i) {
            writeDated(folder_.file(kForeignNames[i]), "kept " + kForeignNames[i] + "\n", 1600000000 + long(i));
        }
    }

    Poco::AutoPtr<ArchivingFileChannel> openChannel(const std::string& archive, int purgeCount) {
        Poco::AutoPtr<ArchivingFileChannel> channel(new ArchivingFileChannel(logPath_, true, purgeCount));
        channel->setProperty("rotation", "1 K");
        channel->setProperty("archive", archive);
        channel->open();
        return channel;
    }

    void expectForeignFilesUntouched() {
        for (const auto& name : kForeignNames) {
            SCOPED_TRACE(name);
            EXPECT_EQ(contentOf(folder_.file(name)), "kept " + name + "\n");
        }
    }

    // The folder's files that are not the foreign ones.
    std::vector<std::string> archives() {
        std::vector<std::string> names;
        for (const auto& name : namesIn(folder_.path())) {
            if (std::find(kForeignNames.begin(), kForeignNames.end(), name) == kForeignNames.end()) {
                names.push_back(name);
            }
        }
        return names;
    }

    TemporaryFolder folder_;
    const std::string logPath_ = folder_.file("v.log");
};

class ArchivingFileChannelRotationNames : public ArchivingFileChannelNames,
                                          public ::testing::WithParamInterface<const char*> {};

} // namespace

TEST_F(ArchivingFileChannelNames, AnEarlierRunsArchivesOfEveryNamingAreSeenToAndNothingElse) {
    // Archives of both namings, plain and compressed, "v.log.0" the newest.
    const std::vector<std::string> own = {
        "v.log.20261214101500124.0", "v.log.20261214101500123.1.gz", "v.log.7.gz", "v.log.20261214101500123",
        "v.log.0",
    };
    for (std::size_t i = 0; i < own.size(); ++i) {
        writeDated(folder_.file(own[i]), std::to_string(i) + " archived\n", 1700000000 + 60 * long(i));
    }

    auto channel = openChannel("timestamp", 3);
    ASSERT_TRUE(channel->waitUntilSettled(std::chrono::seconds(20)));

    const std::vector<std::string> expected = {"v.log.0.gz", "v.log.20261214101500123.gz", "v.log.7.gz"};
    EXPECT_EQ(archives(), expected);
    expectForeignFilesUntouched();
}

// The guard opens the channel again after every line a full disk refused: only the first open sees to the
// archives, so that a full disk does not read and deflate them once a line.
TEST_F(ArchivingFileChannelNames, OpeningAgainStartsNoRoundOfCompression) {
    auto channel = openChannel("number", 3);
    ASSERT_TRUE(channel->waitUntilSettled(std::chrono::seconds(20)));
    writeDated(folder_.file("v.log.4"), "left plain\n", 1700000000);
    channel->close();
    channel->open();
    ASSERT_TRUE(channel->waitUntilSettled(std::chrono::seconds(20)));
    EXPECT_EQ(archives(), std::vector<std::string>{"v.log.4"});
}

TEST_P(ArchivingFileChannelRotationNames, RotationsCompressAndPurgeTheirOwnArchivesOnly) {
    auto channel = openChannel(GetParam(), 2);
    const std::string filler(60, 'x');
    for (int i = 0; i < 100; ++i) { // about 7 kB: several rotations
        channel->log(Poco::Message("test", std::to_string(i) + " " + filler, Poco::Message::PRIO_INFORMATION));
    }
    ASSERT_TRUE(channel->waitUntilSettled(std::chrono::seconds(20)));

    const auto kept = archives();
    ASSERT_EQ(kept.size(), 2u) << ::testing::PrintToString(kept);
    for (const auto& name : kept) EXPECT_TRUE(endsWith(name, ".gz")) << name;
    expectForeignFilesUntouched();
}

INSTANTIATE_TEST_SUITE_P(ByNumberAndByTimeStamp, ArchivingFileChannelRotationNames,
                         ::testing::Values("number", "timestamp"));

} // namespace archiving_file_channel_test
} // namespace
