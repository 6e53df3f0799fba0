// The "cfg writer" thread: a burst becomes one rewrite, destruction writes what is pending, a dead
// writer leaves flush working, no rewrite can put an older value on disk after a newer one, and a rewrite
// a full disk refused is written once there is room, without a new request and without a line per try.
#include "persistence/CfgWriter.h"

#include "persistence/UnstoredChanges.h"

#include "support/DiskFullCalls.h"
#include "support/LogLines.h"
#include "support/Peers.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {
namespace cfg_writer_concurrency_test {
using namespace vantorel;
using namespace vantorel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string readText(const std::string& path) {
    Poco::FileInputStream in(path);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

template <class Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
    const auto end = Clock::now() + limit;
    while (!predicate()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class CfgWriterThread : public ::testing::Test {
protected:
    LogLines log{"vantorel.cfg"};
    LogLines threadLog{"vantorel.thread"};
    TemporaryFolder folder;
    std::string path = folder.file("vantorel.cfg");
};

TEST_F(CfgWriterThread, ABurstOfRequestsIsOneRewriteAfterTheLastRequest) {
    std::atomic<int> batches{0};
    std::atomic<Clock::rep> writtenAt{0};
    CfgWriter writer;
    writer.setBatchHookForTesting([&] {
        writtenAt = Clock::now().time_since_epoch().count();
        ++batches;
    });
    ASSERT_TRUE(writer.setKey(path, "vantorel.bufferFrames", "128"));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(writer.setKey(path, "vantorel.api", "jack"));
    const auto last = Clock::now();
    ASSERT_TRUE(writer.setKey(path, "vantorel.bufferFrames", "512"));
    EXPECT_EQ(batches.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return batches.load() > 0; }));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(batches.load(), 1);
    EXPECT_GE(Clock::time_point(Clock::duration(writtenAt.load())) - last, 300ms);
    EXPECT_EQ(readText(path), "vantorel.api = jack\nvantorel.bufferFrames = 512\n");
    EXPECT_EQ(log.count("cfg: vantorel.bufferFrames = '512'"), 1u);
    EXPECT_EQ(log.count("cfg: vantorel.bufferFrames = '128'"), 0u);
    EXPECT_EQ(log.count("cfg: vantorel.api = 'jack'"), 1u);
}

TEST_F(CfgWriterThread, DestructionWritesWhatIsPending) {
    const std::string other = folder.file("other.cfg");
    {
        CfgWriter writer;
        writer.setKey(path, "vantorel.asrc", "off");
        writer.setKey(other, "port", "9200");
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(readText(path), "vantorel.asrc = off\n");
    EXPECT_EQ(readText(other), "port = 9200\n");
}

TEST_F(CfgWriterThread, AfterTheWriterDiedAFlushStillWrites) {
    std::atomic<int> batches{0};
    CfgWriter writer;
    writer.setBatchHookForTesting([&] {
        if (batches++ == 0) throw std::runtime_error("disk on fire");
    });
    writer.setKey(path, "vantorel.api", "alsa");
    ASSERT_TRUE(waitUntil([&] { return threadLog.count("cfg writer") > 0; }));
    EXPECT_EQ(threadLog.count(Poco::Message::PRIO_FATAL,
                              "thread 'cfg writer' died of an unhandled exception: disk on fire -- that feature has "
                              "stopped, the service keeps running"),
              1u);

    // The batch the writer died with is kept; later requests wait for a flush, which writes them all.
    EXPECT_TRUE(writer.setKey(path, "vantorel.deviceIn", "Mic"));
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(Poco::File(path).exists());
    writer.flush();
    EXPECT_EQ(readText(path), "vantorel.api = alsa\nvantorel.deviceIn = Mic\n");
}

TEST_F(CfgWriterThread, ARewriteAFullDiskRefusedIsWrittenOnceThereIsRoomWithoutANewRequest) {
    // Installed first, so that it outlives the writer thread that calls it.
    DiskFullCalls disk;
    CfgWriter writer;
    writer.setRetryDelayForTesting(20ms);
    ASSERT_TRUE(writer.setKey(path, "vantorel.deviceIn", "studio-desk"));
    // The writer keeps trying; the same failure is one line however often it comes.
    ASSERT_TRUE(waitUntil([&] { return disk.refused.load() >= 5; })) << disk.refused.load();
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "-- not stored yet: vantorel.deviceIn"), 1u);
    EXPECT_FALSE(UnstoredChanges::instance().state().files.empty());

    disk.full = false;
    ASSERT_TRUE(waitUntil([&] { return Poco::File(path).exists(); }));
    EXPECT_EQ(readText(path), "vantorel.deviceIn = studio-desk\n");
    ASSERT_TRUE(waitUntil([&] { return UnstoredChanges::instance().state().files.empty(); }));
    EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION, "setKey: '" + path + "' written after "), 1u);
}

TEST_F(CfgWriterThread, ANewRequestCarriesTheKeysAFullDiskRefused) {
    DiskFullCalls disk;
    CfgWriter writer;
    writer.setRetryDelayForTesting(std::chrono::hours(1));
    ASSERT_TRUE(writer.setKey(path, "vantorel.api", "asio"));
    ASSERT_TRUE(waitUntil([&] { return !UnstoredChanges::instance().state().files.empty(); }));
    disk.full = false;
    ASSERT_TRUE(writer.setKey(path, "vantorel.bufferFrames", "512"));
    ASSERT_TRUE(waitUntil([&] { return Poco::File(path).exists(); }));
    EXPECT_EQ(readText(path), "vantorel.api = asio\nvantorel.bufferFrames = 512\n");
}

TEST_F(CfgWriterThread, AStopWhileTheDiskIsStillFullEnds) {
    DiskFullCalls disk;
    auto writer = std::make_unique<CfgWriter>();
    writer->setRetryDelayForTesting(10ms);
    writer->setKey(path, "vantorel.api", "asio");
    ASSERT_TRUE(waitUntil([&] { return disk.refused.load() >= 2; }));
    std::promise<void> ended;
    std::thread stopper([&] {
        writer.reset();
        ended.set_value();
    });
    const bool endedInTime = ended.get_future().wait_for(3s) == std::future_status::ready;
    if (!endedInTime) stopper.detach(); // fails below; a join would hang the test
    ASSERT_TRUE(endedInTime) << "the writer kept trying a full disk at its stop";
    stopper.join();
    EXPECT_FALSE(Poco::File(path).exists());
}

TEST_F(CfgWriterThread, AFlushWaitingBehindTheWriterNeverLeavesTheOlderValue) {
    std::promise<void> writerPaused;
    std::promise<void> releaseWriter;
    std::shared_future<void> release = releaseWriter.get_future().share();
    std::atomic<int> batches{0};
    CfgWriter writer;
    writer.setBatchHookForTesting([&] {
        if (batches++ == 0) {
            writerPaused.set_value();
            release.wait();
        }
    });
    writer.setKey(path, "vantorel.deviceOut", "older");
    // The writer has taken "older" out of the queue and not yet written it.
    ASSERT_EQ(writerPaused.get_future().wait_for(3s), std::future_status::ready);

    writer.setKey(path, "vantorel.deviceOut", "newer");
    std::thread flusher([&] { writer.flush(); });
    std::this_thread::sleep_for(50ms); // a flush not held back would have written "newer" by now
    releaseWriter.set_value();
    flusher.join(); // returns only once both batches are written
    EXPECT_EQ(batches.load(), 2);
    EXPECT_EQ(readText(path), "vantorel.deviceOut = newer\n");
}

} // namespace

} // namespace cfg_writer_concurrency_test
} // namespace
