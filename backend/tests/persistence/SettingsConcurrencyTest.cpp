// The settings writer thread: debouncing, snapshots taken on the writer, what survives a dead writer,
// that no save can put an older state on disk after a newer one, and that a save a full disk refused is
// written once there is room, without a new change and without a line per try. Times are real but short; the
// tests count saves and only check lower bounds that the deadline guarantees.
#include "persistence/Settings.h"

#include "persistence/UnstoredChanges.h"

#include "support/DiskFullCalls.h"
#include "support/LogLines.h"
#include "support/Peers.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {
namespace settings_concurrency_test {
using namespace vantorel;
using namespace vantorel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Poco::JSON::Object;

namespace {

Object::Ptr readSettings(const std::string& path) {
    Poco::FileInputStream in(path);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Object::Ptr>();
}

std::string firstChainId(const std::string& path) {
    return readSettings(path)->getArray("chainOrder")->getElement<std::string>(0);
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

// Counts the writes of one Settings object and remembers when the first one finished.
struct SaveLog {
    std::atomic<int> saves{0};
    std::atomic<Clock::rep> firstSaveAt{0};

    Settings::SaveHooks hooks() {
        return {nullptr, [this](bool written) {
                    EXPECT_TRUE(written);
                    Clock::rep expected = 0;
                    firstSaveAt.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
                    ++saves;
                }};
    }
    Clock::duration firstSaveAfter(Clock::time_point start) const {
        return Clock::time_point(Clock::duration(firstSaveAt.load())) - start;
    }
};

class SettingsWriter : public ::testing::Test {
protected:
    LogLines log{"vantorel.settings"};
    LogLines threadLog{"vantorel.thread"};
    TemporaryFolder folder;
    std::string path = folder.file("settings.json");
};

TEST_F(SettingsWriter, ABurstOfChangesGivesOneSaveAfterTheLastChange) {
    SaveLog saveLog;
    Settings settings(path);
    settings.setSaveHooksForTesting(saveLog.hooks());
    Clock::time_point lastChange;
    for (int i = 0; i < 10; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        lastChange = Clock::now();
        settings.setChainOrder({"stage" + std::to_string(i)});
    }
    EXPECT_EQ(saveLog.saves.load(), 0);
    ASSERT_TRUE(waitUntil([&] { return saveLog.saves.load() > 0; }));
    std::this_thread::sleep_for(400ms); // room for a wrong second save
    EXPECT_EQ(saveLog.saves.load(), 1);
    EXPECT_GE(saveLog.firstSaveAfter(lastChange), 300ms);
    EXPECT_EQ(firstChainId(path), "stage9");
}

TEST_F(SettingsWriter, AChangeAfterASnapshotRequestSavesSoonerWithTheSnapshot) {
    // The save is due 350 ms after the request; without the change it would come at 500 ms. A loaded
    // machine can only make a save later, never earlier, so one attempt below 500 ms proves that the
    // change moved the deadline forward; a few attempts keep a slow scheduler from failing the test.
    bool savedSooner = false;
    for (int attempt = 0; attempt < 5 && !savedSooner; ++attempt) {
        TemporaryFolder attemptFolder;
        const std::string attemptPath = attemptFolder.file("settings.json");
        SaveLog saveLog;
        std::atomic<int> snapshots{0};
        Settings settings(attemptPath);
        settings.setSnapshotProvider([&] {
            ++snapshots;
            return std::string(R"({"eq":{"enabled":true}})");
        });
        settings.setSaveHooksForTesting(saveLog.hooks());
        const auto requested = Clock::now();
        settings.requestSnapshot();
        std::this_thread::sleep_for(50ms);
        const auto changed = Clock::now();
        settings.setMasterBypass(true);
        ASSERT_TRUE(waitUntil([&] { return saveLog.saves.load() > 0; }));
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(saveLog.saves.load(), 1);
        EXPECT_EQ(snapshots.load(), 1);
        EXPECT_GE(saveLog.firstSaveAfter(changed), 300ms);
        const Object::Ptr root = readSettings(attemptPath);
        EXPECT_TRUE(root->getValue<bool>("masterBypass"));
        EXPECT_TRUE(root->getObject("banks")->getObject("music")->has("eq"));
        savedSooner = saveLog.firstSaveAfter(requested) < 500ms;
    }
    EXPECT_TRUE(savedSooner) << "the change did not move the snapshot's save forward";
}

TEST_F(SettingsWriter, AThrowingProviderStillLetsTheWriterSave) {
    SaveLog saveLog;
    Settings settings(path);
    settings.saveBank("music", R"({"kept":1})", false);
    settings.flush();
    settings.setSaveHooksForTesting(saveLog.hooks());
    settings.setSnapshotProvider([]() -> std::string { throw std::runtime_error("no engine"); });
    settings.setChainOrder({"glue"});
    settings.requestSnapshot();
    ASSERT_TRUE(waitUntil([&] { return saveLog.saves.load() > 0; }));
    EXPECT_EQ(log.count(Poco::Message::PRIO_WARNING, "settings: bank snapshot failed: no engine"), 1u);
    EXPECT_EQ(firstChainId(path), "glue");
    EXPECT_EQ(settings.bank("music"), R"({"kept":1})");
}

TEST_F(SettingsWriter, DestructionSoonAfterAChangeWritesIt) {
    SaveLog saveLog;
    {
        Settings settings(path);
        settings.setSaveHooksForTesting(saveLog.hooks());
        settings.setChainOrder({"eq"});
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(saveLog.saves.load(), 1);
    EXPECT_EQ(firstChainId(path), "eq");
}

TEST_F(SettingsWriter, AfterTheWriterDiedAFlushStillWrites) {
    std::atomic<int> failures{0};
    Settings settings(path);
    settings.setSaveHooksForTesting({[&] {
                                         if (failures++ == 0) throw std::runtime_error("disk on fire");
                                     },
                                     nullptr});
    settings.setChainOrder({"eq"});
    ASSERT_TRUE(waitUntil([&] { return threadLog.count("settings writer") > 0; }));
    EXPECT_EQ(threadLog.count(Poco::Message::PRIO_FATAL,
                              "thread 'settings writer' died of an unhandled exception: disk on fire -- that feature "
                              "has stopped, the service keeps running"),
              1u);

    settings.setChainOrder({"glue"});
    std::this_thread::sleep_for(400ms); // the dead writer saves nothing
    EXPECT_FALSE(Poco::File(path).exists());
    settings.flush();
    EXPECT_EQ(firstChainId(path), "glue");
}

TEST_F(SettingsWriter, AfterTheWriterDiedDestructionStillWritesTheLastChange) {
    {
        std::atomic<int> failures{0};
        Settings settings(path);
        settings.setSaveHooksForTesting({[&] {
                                             if (failures++ == 0) throw std::runtime_error("disk on fire");
                                         },
                                         nullptr});
        settings.setChainOrder({"eq"});
        ASSERT_TRUE(waitUntil([&] { return threadLog.count("settings writer") > 0; }));
        settings.setChainOrder({"mbc"});
    }
    EXPECT_EQ(firstChainId(path), "mbc");
}

TEST_F(SettingsWriter, ASaveAFullDiskRefusedIsWrittenOnceThereIsRoomWithoutAChange) {
    // Installed first, so that it outlives the writer thread that calls it.
    DiskFullCalls disk;
    Settings settings(path);
    settings.setRetryDelayForTesting(20ms);
    settings.setChainOrder({"eq"});
    ASSERT_TRUE(waitUntil([&] { return disk.refused.load() >= 5; })) << disk.refused.load();
    EXPECT_EQ(log.count(Poco::Message::PRIO_ERROR, "-- not stored yet: "), 1u);
    EXPECT_FALSE(UnstoredChanges::instance().state().files.empty());

    disk.full = false;
    ASSERT_TRUE(waitUntil([&] { return Poco::File(path).exists(); }));
    EXPECT_EQ(firstChainId(path), "eq");
    ASSERT_TRUE(waitUntil([&] { return UnstoredChanges::instance().state().files.empty(); }));
    EXPECT_EQ(log.count(Poco::Message::PRIO_INFORMATION, "settings: '" + path + "' written after "), 1u);
}

TEST_F(SettingsWriter, AStopWhileTheDiskIsStillFullEnds) {
    DiskFullCalls disk;
    auto settings = std::make_unique<Settings>(path);
    settings->setRetryDelayForTesting(10ms);
    settings->setChainOrder({"eq"});
    ASSERT_TRUE(waitUntil([&] { return disk.refused.load() >= 2; }));
    std::promise<void> ended;
    std::thread stopper([&] {
        settings.reset();
        ended.set_value();
    });
    const bool endedInTime = ended.get_future().wait_for(3s) == std::future_status::ready;
    if (!endedInTime) stopper.detach(); // fails below; a join would hang the test
    ASSERT_TRUE(endedInTime) << "the writer kept trying a full disk at its stop";
    stopper.join();
    EXPECT_FALSE(Poco::File(path).exists());
}

TEST_F(SettingsWriter, ASaveWaitingBehindTheWriterNeverLeavesTheOlderState) {
    std::promise<void> writerPaused;
    std::promise<void> releaseWriter;
    std::shared_future<void> release = releaseWriter.get_future().share();
    std::atomic<int> calls{0};
    std::atomic<int> saves{0};
    Settings settings(path);
    settings.setSaveHooksForTesting({[&] {
                                         if (calls++ == 0) {
                                             writerPaused.set_value();
                                             release.wait();
                                         }
                                     },
                                     [&](bool) { ++saves; }});
    settings.setChainOrder({"older"});
    // The writer has serialised "older" and holds it, not yet written.
    ASSERT_EQ(writerPaused.get_future().wait_for(3s), std::future_status::ready);

    settings.setChainOrder({"newer"});
    std::thread flusher([&] { settings.flush(); });
    std::this_thread::sleep_for(50ms); // a flush not held back would have written "newer" by now
    releaseWriter.set_value();
    flusher.join();
    ASSERT_TRUE(waitUntil([&] { return saves.load() == 2; })); // the writer's save and the flush's
    EXPECT_EQ(firstChainId(path), "newer");
}

} // namespace

} // namespace settings_concurrency_test
} // namespace
