// The log file's archives: compressed and purged by the channel's worker after rotations, the newest kept
// whole and in order, numbered archives compressed under the name they have when done, and an earlier
// run's leftovers seen to when the file opens.
#include "service/ArchivingFileChannel.h"

#include "support/Peers.h"

#include <Poco/AutoPtr.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/InflatingStream.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {
namespace archiving_file_channel_concurrency_test {
using namespace vantorel;
using vantorel::test::TemporaryFolder;

namespace {

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> archivesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        if (it.name() != "v.log") names.push_back(it.name());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The line numbers a file holds, in file order; compressed files are read through gzip.
std::vector<int> lineNumbers(const std::string& path) {
    Poco::FileInputStream file(path);
    std::stringstream text;
    if (endsWith(path, ".gz")) {
        Poco::InflatingInputStream inflater(file, Poco::InflatingStreamBuf::STREAM_GZIP);
        text << inflater.rdbuf();
    } else {
        text << file.rdbuf();
    }
    std::vector<int> numbers;
    for (std::string line; std::getline(text, line);) numbers.push_back(std::stoi(line.substr(0, line.find(' '))));
    return numbers;
}

class ArchivingFileChannelConcurrency : public ::testing::Test {
protected:
    Poco::AutoPtr<ArchivingFileChannel> openChannel(const std::string& archive, int purgeCount) {
        Poco::AutoPtr<ArchivingFileChannel> channel(new ArchivingFileChannel(logPath_, true, purgeCount));
        channel->setProperty("rotation", "1 K");
        channel->setProperty("archive", archive);
        channel->open();
        return channel;
    }

    void writeLines(ArchivingFileChannel& channel, int count) {
        const std::string filler(60, 'x');
        for (int i = 0; i < count; ++i) {
            channel.log(Poco::Message("test", std::to_string(i) + " " + filler, Poco::Message::PRIO_INFORMATION));
        }
    }

    TemporaryFolder folder_;
    const std::string logPath_ = folder_.file("v.log");
};

} // namespace

TEST_F(ArchivingFileChannelConcurrency, ABurstOfRotationsLeavesTheNewestArchivesCompressedWithNoLineLostBetweenThem) {
    auto channel = openChannel("timestamp", 3);
    writeLines(*channel, 300); // about 20 kB: some twenty rotations, faster than the worker keeps up with
    ASSERT_TRUE(channel->waitUntilSettled(std::chrono::seconds(20)));

    const auto archives = archivesIn(folder_.path());
    ASSERT_EQ(archives.size(), 3u) << ::testing::PrintToString(archives);
    std::vector<int> kept = lineNumbers(logPath_);
    for (const auto& name : archives) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(endsWith(name, ".gz"));
        const auto lines = lineNumbers(folder_.file(name));
        EXPECT_FALSE(lines.empty());
        kept.insert(kept.end(), lines.begin(), lines.end());
    }
    // The three archives and the file hold the last lines written, each once and none missing.
    std::sort(kept.begin(), kept.end());
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.back(), 299);
    for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << "at " << kept[i];
}

TEST_F(ArchivingFileChannelConcurrency, NumberedArchivesMovingUpWhileCompressedKeepTheirOrder) {
    auto channel = openChannel("number", 4);
    writeLines(*channel, 300);
    ASSERT_TRUE(channel->waitUntilSettled(std::chrono::seconds(20)));

    const std::vector<std::string> expected = {"v.log.0.gz", "v.log.1.gz", "v.log.2.gz", "v.log.3.gz"};
    ASSERT_EQ(archivesIn(folder_.path()), expected);
    // Each archive ends with the line before the first of the next newer one.
    int nextFirst = lineNumbers(logPath_).front();
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
        const auto lines = lineNumbers(folder_.file(name));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back() + 1, nextFirst);
        nextFirst = lines.front();
    }
}

TEST_F(ArchivingFileChannelConcurrency, AnEarlierRunsPlainArchivesAreCompressedAndTheOldestPurgedOnOpen) {
    // Five archives from a run that stopped while compressing: two plain, one half-written compressed copy.
    const char* names[] = {"v.log.1.gz", "v.log.2.gz", "v.log.3", "v.log.4.gz", "v.log.5"};
    for (int i = 0; i < 5; ++i) {
        const std::string path = folder_.file(names[i]);
        if (endsWith(path, ".gz")) {
            std::ofstream(path + ".src") << i << " archived\n";
            ASSERT_EQ(vantorel::test::runPeer("gzip", {path + ".src"}).exitCode, 0);
            Poco::File(path + ".src.gz").renameTo(path);
        } else {
            std::ofstream(path) << i << " archived\n";
        }
        // Dated a minute apart, "v.log.5" the newest.
        const struct timespec times[2] = {{1700000000 + 60 * i, 0}, {1700000000 + 60 * i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    std::ofstream(folder_.file(".v.log.compressing")) << "partial";

    auto channel = openChannel("timestamp", 3);
    ASSERT_TRUE(channel->waitUntilSettled(std::chrono::seconds(20)));

    const std::vector<std::string> expected = {"v.log.3.gz", "v.log.4.gz", "v.log.5.gz"};
    EXPECT_EQ(archivesIn(folder_.path()), expected);
    EXPECT_EQ(lineNumbers(folder_.file("v.log.3.gz")), std::vector<int>{2});
    EXPECT_EQ(lineNumbers(folder_.file("v.log.5.gz")), std::vector<int>{4});
    // A compressed archive keeps its time, so the order for the next purge holds.
    struct stat info {};
    ASSERT_EQ(::stat(folder_.file("v.log.5.gz").c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1700000000 + 60 * 4);
}

} // namespace archiving_file_channel_concurrency_test
} // namespace
