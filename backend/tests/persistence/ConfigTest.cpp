// The UI key-value store: seeded defaults, upserts, key order in the JSON dump, values that must be
// stored as data and never as SQL, failures that are reported rather than thrown, and a database that
// cannot be opened or written (a full disk, a read-only folder, a folder not there yet, a damaged file)
// costing no setting.
#include "persistence/Config.h"
#include "persistence/Storage.h"
#include "persistence/UnstoredChanges.h"

#include "support/BoundedWait.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/SmallDisk.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace config_test {
using namespace vantorel;
using namespace vantorel::test;
using namespace Poco::Data::Keywords;
using Poco::Message;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() { Poco::Data::SQLite::Connector::registerConnector(); }
    Poco::Data::Session inspect() { return Poco::Data::Session("SQLite", db_); }

    TemporaryFolder folder_;
    std::string db_ = folder_.file("vantorel.db");
};

} // namespace

TEST_F(ConfigTest, NewDatabaseDumpsTheThreeSeededKeysInKeyOrder) {
    Config config(db_);
    EXPECT_EQ(config.dumpJson(), R"({"ui.lang":"de","ui.mode":"dark","ui.theme":"illetes"})");
}

TEST_F(ConfigTest, ChangedSeedSurvivesARestartAndNewKeysSortByKey) {
    {
        Config config(db_);
        EXPECT_EQ(config.set("ui.theme", "daylight"), Config::Outcome::Stored);
        EXPECT_EQ(config.set("zeta", "last"), Config::Outcome::Stored);
        EXPECT_EQ(config.set("alpha", "first"), Config::Outcome::Stored);
    }
    Config reopened(db_);
    EXPECT_EQ(reopened.dumpJson(),
              R"({"alpha":"first","ui.lang":"de","ui.mode":"dark","ui.theme":"daylight","zeta":"last"})");
}

TEST_F(ConfigTest, SettingAKeyTwiceKeepsOneRowWithTheSecondValueAndANewTime) {
    Config config(db_);
    ASSERT_EQ(config.set("volume", "1"), Config::Outcome::Stored);
    auto s = inspect();
    s << "UPDATE kv SET updated_at = '2000-01-01 00:00:00' WHERE key = 'volume'", now;
    ASSERT_EQ(config.set("volume", "2"), Config::Outcome::Stored);

    std::vector<std::string> values, times;
    s << "SELECT value, updated_at FROM kv WHERE key = 'volume'", into(values), into(times), now;
    ASSERT_EQ(values, std::vector<std::string>{"2"});
    EXPECT_NE(times[0], "2000-01-01 00:00:00");
    EXPECT_TRUE(std::regex_match(times[0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << times[0];
}

TEST_F(ConfigTest, EmptyKeyIsStoredButLeftOutOfTheDump) {
    Config config(db_);
    EXPECT_EQ(config.set("", "hidden"), Config::Outcome::Stored);
    EXPECT_EQ(config.dumpJson(), R"({"ui.lang":"de","ui.mode":"dark","ui.theme":"illetes"})");
    int rows = 0;
    auto s = inspect();
    s << "SELECT count(*) FROM kv WHERE key = ''", into(rows), now;
    EXPECT_EQ(rows, 1);
}

TEST_F(ConfigTest, KeysAndValuesAreStoredAsDataNotAsSql) {
    Config config(db_);
    const std::vector<std::pair<std::string, std::string>> pairs{
        {"quote'key", "it's"},
        {"k'); DROP TABLE kv; --", "x', 'y"},
        {"json", "{\"a\":[1,2]}\n\ttab"},
        {"utf8", "Grüße – ☃"},
    };
    for (const auto& [key, value] : pairs) EXPECT_EQ(config.set(key, value), Config::Outcome::Stored) << key;

    const auto parsed = Poco::JSON::Parser().parse(config.dumpJson()).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(parsed->size(), 3 + pairs.size());
    for (const auto& [key, value] : pairs) EXPECT_EQ(parsed->getValue<std::string>(key), value) << key;
}

TEST_F(ConfigTest, DatabaseErrorsAreLoggedAndTheValueKeptNotThrown) {
    Config config(db_);
    auto s = inspect();
    s << "DROP TABLE kv", now;

    LogRecorder log({"vantorel.config"});
    // A key is whatever a client posted: one with a line break stays on its one line.
    Config::Outcome outcome = Config::Outcome::Stored;
    EXPECT_NO_THROW(outcome = config.set("ui\n[2099-01-01 00:00:00] FORGED", "x"));
    EXPECT_EQ(outcome, Config::Outcome::Kept);
    for (const char* key : {"ui.theme", "ui.mode", "ui.lang", "ui.theme"}) EXPECT_EQ(config.set(key, "x"), Config::Outcome::Kept);
    std::string dump;
    EXPECT_NO_THROW(dump = config.dumpJson());
    // What waits is in force: the store reads it back.
    EXPECT_EQ(dump, R"({"ui\n[2099-01-01 00:00:00] FORGED":"x","ui.lang":"x","ui.mode":"x","ui.theme":"x"})");
    const auto warnings = log.texts("vantorel.config", Message::PRIO_WARNING);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings[0].rfind("set('ui?[2099-01-01 00:00:00] FORGED') failed: ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("no such table"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("-- kept in memory to be written again (1 UI setting(s) waiting)"), std::string::npos)
        << warnings[0];
    // A complaint is logged once, not with every change it refuses (the library words its first one apart).
    EXPECT_LE(warnings.size(), 3u) << ::testing::PrintToString(warnings);
}

namespace {

// What UnstoredChanges names as not stored of the file at `path`.
std::vector<std::string> unstoredOf(const std::string& path) {
    for (const UnstoredChanges::File& file : UnstoredChanges::instance().state().files) {
        if (file.path == path) return file.items;
    }
    return {};
}

std::string member(const std::string& json, const std::string& key) {
    const auto object = Poco::JSON::Parser().parse(json).extract<Poco::JSON::Object::Ptr>();
    return object->has(key) ? object->getValue<std::string>(key) : std::string("?");
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

} // namespace

// A database that cannot be opened when the store is made (a full disk, on which SQLite in WAL mode cannot
// even open; a read-only folder; a folder behind a link that leads nowhere yet) costs no setting: what the
// file holds is read as it was left where it can be, a new value is in force at once and waits in memory,
// named as not stored beside the audit store's tables of the same file, and once the file can be opened
// the retries write what waits without any further request.
TEST_F(ConfigTest, AFileThatCannotBeOpenedIsReadAsItWasLeftAndWrittenOnceItOpens) {
    struct Case {
        const char* what;
        std::function<void(SmallDisk&, const std::string& folder)> block;
        std::function<void(SmallDisk&, const std::string& folder)> unblock;
        // The folder the database lies in, below the case's own folder.
        const char* dataFolder;
        bool storedBefore;
    };
    const Case cases[] = {
        {"a full disk", [](SmallDisk& disk, const std::string&) { ASSERT_TRUE(disk.fill()); },
         [](SmallDisk& disk, const std::string&) { disk.free(); }, "disk", true},
        {"a read-only folder", [](SmallDisk& disk, const std::string&) { ASSERT_TRUE(disk.setReadOnly(true)); },
         [](SmallDisk& disk, const std::string&) { ASSERT_TRUE(disk.setReadOnly(false)); }, "disk", true},
        {"a link into a folder not there yet",
         [](SmallDisk&, const std::string& folder) {
             ASSERT_EQ(::symlink((folder + "/later").c_str(), (folder + "/link").c_str()), 0);
         },
         [](SmallDisk&, const std::string& folder) { Poco::File(folder + "/later").createDirectories(); }, "link",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = folder_.file(std::string("case-") + std::to_string(&c - cases));
        Poco::File(folder + "/disk").createDirectories();
        SmallDisk disk(folder + "/disk", "1m");
        ASSERT_TRUE(disk.error().empty()) << disk.error();
        const std::string path = folder + "/" + c.dataFolder + "/vantorel.db";
        if (c.storedBefore) {
            Config earlier(path);
            ASSERT_EQ(earlier.set("ui.lang", "en"), Config::Outcome::Stored);
        }
        c.block(disk, folder);
        {
            LogRecorder log({"vantorel.config"});
            Config config(path, std::chrono::seconds(1));
            Storage storage(path, std::chrono::seconds(1));
            EXPECT_FALSE(config.isOpen());
            EXPECT_EQ(member(config.dumpJson(), "ui.lang"), c.storedBefore ? "en" : "?");
            EXPECT_EQ(config.set("ui.mode", "light"), Config::Outcome::Kept);
            EXPECT_FALSE(storage.saveLayout("op", "{}"));
            EXPECT_EQ(member(config.dumpJson(), "ui.mode"), "light");
            EXPECT_EQ(unstoredOf(path), (std::vector<std::string>{"ui.mode", "layouts"}));
            EXPECT_TRUE(log.has("vantorel.config", Message::PRIO_ERROR,
                                "config: the database '" + path + "' cannot be opened ("))
                << ::testing::PrintToString(log.texts("vantorel.config", Message::PRIO_ERROR));

            config.setRetryDelayForTesting(std::chrono::milliseconds(20));
            storage.setRetryDelayForTesting(std::chrono::milliseconds(20));
            c.unblock(disk, folder);
            EXPECT_TRUE(waitBounded([&] { return config.isOpen() && storage.isOpen() && unstoredOf(path).empty(); },
                                    std::chrono::seconds(10)))
                << "what waits was not written once the file could be opened";
            EXPECT_TRUE(log.has("vantorel.config", Message::PRIO_INFORMATION,
                                "config: the database '" + path + "' is open now, after "));
        }
        Config reopened(path);
        EXPECT_EQ(member(reopened.dumpJson(), "ui.mode"), "light");
        EXPECT_EQ(member(reopened.dumpJson(), "ui.lang"), c.storedBefore ? "en" : "de");
    }
}

// A stop that had no room to fold the write-ahead log into the file (or a killed run) leaves settings in
// the log alone. On a disk still without room the store reads the file with its log, as the last run left
// it, never through a shared-memory file (a full disk may have no block for its page) and without writing
// either file; where the log cannot be read (a read-only disk) it says so. Once the file opens the log's
// settings are in it with the one set meanwhile.
TEST_F(ConfigTest, SettingsLeftInTheLogOnADiskWithoutRoomAreReadWithoutWritingAndKeptOnceItOpens) {
    struct Case {
        const char* what;
        std::function<bool(SmallDisk&)> block;
        std::function<bool(SmallDisk&)> unblock;
        bool logRead;
    };
    const Case cases[] = {
        {"a full disk", [](SmallDisk& disk) { return disk.fill(); },
         [](SmallDisk& disk) {
             disk.free();
             return true;
         },
         true},
        {"a read-only disk", [](SmallDisk& disk) { return disk.setReadOnly(true); },
         [](SmallDisk& disk) { return disk.setReadOnly(false); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = folder_.file(std::string("log-case-") + std::to_string(&c - cases));
        Poco::File(folder).createDirectories();
        SmallDisk disk(folder, "1m");
        ASSERT_TRUE(disk.error().empty()) << disk.error();
        const std::string path = folder + "/vantorel.db";
        {
            Config earlier(path);
            ASSERT_EQ(earlier.set("ui.lang", "en"), Config::Outcome::Stored);
        }
        // The state a run leaves that ends with its last write in the log: the file and its log copied
        // while a session that never folds the log in still has them open.
        const std::string copy = folder + "/copy.db";
        {
            Poco::Data::Session writer("SQLite", path);
            writer << "PRAGMA wal_autocheckpoint = 0", now;
            writer << "UPDATE kv SET value = 'light' WHERE key = 'ui.mode'", now;
            writer << "INSERT OR REPLACE INTO kv (key, value) VALUES ('ui.only.in.log', 'yes')", now;
            Poco::File(path).copyTo(copy);
            Poco::File(path + "-wal").copyTo(copy + "-wal");
        }
        const std::string fileBytes = readBytes(copy);
        const std::string logBytes = readBytes(copy + "-wal");
        ASSERT_FALSE(logBytes.empty());
        ASSERT_FALSE(Poco::File(copy + "-shm").exists());
        ASSERT_TRUE(c.block(disk));
        {
            LogRecorder log({"vantorel.config"});
            Config config(copy, std::chrono::seconds(1));
            Storage storage(copy, std::chrono::seconds(1));
            EXPECT_FALSE(config.isOpen());
            EXPECT_FALSE(storage.isOpen());
            const std::string read = config.dumpJson();
            EXPECT_EQ(member(read, "ui.only.in.log"), c.logRead ? "yes" : "?") << read;
            EXPECT_EQ(member(read, "ui.mode"), c.logRead ? "light" : "?") << read;
            EXPECT_EQ(member(read, "ui.lang"), c.logRead ? "en" : "?") << read;
            EXPECT_EQ(log.has("vantorel.config", Message::PRIO_WARNING,
                              "config: what '" + copy + "-wal' still holds cannot be read now ("),
                      !c.logRead)
                << ::testing::PrintToString(log.texts("vantorel.config", Message::PRIO_WARNING));
            EXPECT_EQ(config.set("ui.theme", "night"), Config::Outcome::Kept);
            // Read, not written: no shared-memory file, the file and its log as they were.
            EXPECT_FALSE(Poco::File(copy + "-shm").exists());
            EXPECT_EQ(readBytes(copy), fileBytes);
            EXPECT_EQ(readBytes(copy + "-wal"), logBytes);

            config.setRetryDelayForTesting(std::chrono::milliseconds(20));
            storage.setRetryDelayForTesting(std::chrono::milliseconds(20));
            ASSERT_TRUE(c.unblock(disk));
            EXPECT_TRUE(waitBounded([&] { return config.isOpen() && storage.isOpen() && unstoredOf(copy).empty(); },
                                    std::chrono::seconds(10)))
                << "the file did not open once it could be written";
        }
        Config reopened(copy);
        const std::string stored = reopened.dumpJson();
        EXPECT_EQ(member(stored, "ui.only.in.log"), "yes") << stored;
        EXPECT_EQ(member(stored, "ui.mode"), "light") << stored;
        EXPECT_EQ(member(stored, "ui.theme"), "night") << stored;
    }
}

TEST_F(ConfigTest, AFileThatIsNoDatabaseIsMovedAsideAndAFreshOneMade) {
    std::ofstream(db_) << std::string(4096, 'x');
    LogRecorder log({"vantorel.config"});
    Config config(db_);
    EXPECT_TRUE(config.isOpen());
    EXPECT_EQ(config.dumpJson(), R"({"ui.lang":"de","ui.mode":"dark","ui.theme":"illetes"})");
    const auto errors = log.texts("vantorel.config", Message::PRIO_ERROR);
    ASSERT_FALSE(errors.empty());
    // The attempt that found it says why, then what was done about it.
    const std::string& line = errors.back();
    std::smatch moved;
    ASSERT_TRUE(std::regex_search(line, moved, std::regex("moved it aside to '([^']+)'"))) << line;
    EXPECT_EQ(line.rfind("config: '" + db_ + "' is no database or is damaged (", 0), 0u) << line;
    EXPECT_LE(errors.size(), 2u) << ::testing::PrintToString(errors);
    EXPECT_EQ(readFile(moved[1]), std::string(4096, 'x'));
}

TEST_F(ConfigTest, AtTheStopWhatStillWaitsIsNamedOnceAsLostAndNeverAgain) {
    LogRecorder log({"vantorel.config"});
    {
        Config config(db_);
        auto s = inspect();
        s << "DROP TABLE kv", now;
        ASSERT_EQ(config.set("ui.mode", "light"), Config::Outcome::Kept);
        ASSERT_EQ(unstoredOf(db_), std::vector<std::string>{"ui.mode"});
        config.finish("the stop");
        EXPECT_TRUE(unstoredOf(db_).empty());
    }
    const auto errors = log.texts("vantorel.config", Message::PRIO_ERROR);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("config: cannot write to '" + db_ + "' (", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(") -- lost at the stop: ui.mode (1 UI setting(s))"), std::string::npos) << errors[0];
    for (const auto& line : log.texts("vantorel.config", Message::PRIO_WARNING)) {
        EXPECT_EQ(line.find("not stored"), std::string::npos) << line;
    }
}

// Another program holding the file in an exclusive transaction: neither a write nor a read of either
// component waits for it beyond a short busy time-out (a write of many keys included), what the writes
// could not store is in force and named as not stored, the retries store it once the lock is gone, and a
// stop while it is held is not held by it and names what it loses.
TEST_F(ConfigTest, AnotherProgramHoldingTheFileDelaysNoReadOrWriteAndWhatWaitsIsStoredOnceItLetsGo) {
    {
        Config config(db_);
        Storage storage(db_);
        ASSERT_EQ(config.set("ui.mode", "light"), Config::Outcome::Stored);
        ASSERT_TRUE(storage.saveLayout("desk", "{\"a\":1}"));
    }
    Config config(db_);
    Storage storage(db_);
    config.setRetryDelayForTesting(std::chrono::milliseconds(100));
    storage.setRetryDelayForTesting(std::chrono::milliseconds(100));
    auto holder = inspect();
    holder << "BEGIN EXCLUSIVE", now;
    holder << "INSERT INTO kv (key, value) VALUES ('other', 'program')", now;

    // Generous against the busy time-out, far below the minute a request used to wait.
    const auto bound = std::chrono::seconds(5);
    const auto timed = [](auto&& operation) {
        const auto start = std::chrono::steady_clock::now();
        operation();
        return std::chrono::steady_clock::now() - start;
    };
    EXPECT_LT(timed([&] {
                  for (int i = 0; i < 20; ++i) {
                      EXPECT_EQ(config.set("ui.key" + std::to_string(i), "v"), Config::Outcome::Kept);
                  }
              }),
              bound);
    EXPECT_LT(timed([&] { EXPECT_FALSE(storage.saveLayout("desk", "{\"a\":2}")); }), bound);
    EXPECT_LT(timed([&] { EXPECT_EQ(storage.logChange("u", "param", "k", "", "", ""), 0); }), bound);
    EXPECT_LT(timed([&] { EXPECT_EQ(member(config.dumpJson(), "ui.key19"), "v"); }), bound);
    EXPECT_LT(timed([&] { EXPECT_EQ(member(config.dumpJson(), "ui.mode"), "light"); }), bound);
    EXPECT_LT(timed([&] { EXPECT_EQ(storage.loadLayout("desk"), std::optional<std::string>("{\"a\":2}")); }), bound);
    EXPECT_EQ(unstoredOf(db_).size(), 22u) << ::testing::PrintToString(unstoredOf(db_));

    holder << "COMMIT", now;
    ASSERT_TRUE(waitBounded([&] { return unstoredOf(db_).empty(); }, std::chrono::seconds(10)))
        << ::testing::PrintToString(unstoredOf(db_));
    std::string layout;
    holder << "SELECT json FROM layouts WHERE username = 'desk'", into(layout), now;
    EXPECT_EQ(layout, "{\"a\":2}");
    int keys = 0;
    holder << "SELECT COUNT(*) FROM kv WHERE key LIKE 'ui.key%'", into(keys), now;
    EXPECT_EQ(keys, 20);

    // Held again at the stop: the stop is bounded and names what it loses.
    holder << "BEGIN EXCLUSIVE", now;
    holder << "INSERT INTO kv (key, value) VALUES ('again', 'held')", now;
    EXPECT_EQ(config.set("ui.last", "x"), Config::Outcome::Kept);
    LogRecorder log({"vantorel.config"});
    EXPECT_LT(timed([&] { config.finish("the stop"); }), bound);
    holder << "ROLLBACK", now;
    const auto errors = log.texts("vantorel.config", Message::PRIO_ERROR);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_NE(errors[0].find("-- lost at the stop: ui.last (1 UI setting(s))"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("locked"), std::string::npos) << errors[0];
}

TEST_F(ConfigTest, WhatWouldMakeMoreThanTheBoundWaitIsRefusedAndNotInForce) {
    Config config(db_);
    auto s = inspect();
    s << "DROP TABLE kv", now;
    const std::string half(Config::kMostWaitingBytes / 2, 'x');
    EXPECT_EQ(config.set("a", half), Config::Outcome::Kept);
    // A newer value of a waiting key replaces it in the count.
    EXPECT_EQ(config.set("a", half), Config::Outcome::Kept);
    EXPECT_EQ(config.set("b", half), Config::Outcome::Refused);
    EXPECT_EQ(member(config.dumpJson(), "b"), "?");
    EXPECT_EQ(config.set("a", "small"), Config::Outcome::Kept);
    EXPECT_EQ(config.set("b", half), Config::Outcome::Kept);
}

TEST_F(ConfigTest, UnopenableFileIsLoggedAndTheStoreRunsWithoutIt) {
    const std::string blocker = folder_.file("plain-file");
    std::ofstream(blocker) << "not a folder";
    const std::string path = blocker + "/vantorel.db";

    LogRecorder log({"vantorel.config"});
    // The connector keeps trying for the whole open time-out; one second is enough to see it give up.
    const auto started = std::chrono::steady_clock::now();
    std::unique_ptr<Config> config;
    EXPECT_NO_THROW(config = std::make_unique<Config>(path, std::chrono::seconds(1)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(config->isOpen());
    EXPECT_EQ(config->dumpJson(), "{}");
    EXPECT_TRUE(log.has("vantorel.config", Message::PRIO_ERROR, "open " + path + " failed: "));
    EXPECT_TRUE(log.texts("vantorel.config", Message::PRIO_INFORMATION).empty());
}

TEST_F(ConfigTest, SchemaThatCannotBeAppliedIsLoggedWithoutAVersionRowAndTheStoreRunsWithoutIt) {
    {
        // A "kv" of some other program: the table is kept by IF NOT EXISTS and the seed rows fail.
        auto s = inspect();
        s << "CREATE TABLE kv (key TEXT PRIMARY KEY)", now;
    }
    LogRecorder log({"vantorel.config", "vantorel.db"});
    Config config(db_);
    EXPECT_FALSE(config.isOpen());
    EXPECT_TRUE(log.has("vantorel.config", Message::PRIO_ERROR, "schema apply failed: "));
    EXPECT_EQ(log.texts("vantorel.db", Message::PRIO_ERROR),
              std::vector<std::string>{"db: config migration to version 1 (kv settings table) failed"});
    int rows = -1;
    auto s = inspect();
    s << "SELECT count(*) FROM schema_version WHERE component = 'config'", into(rows), now;
    EXPECT_EQ(rows, 0);
}

} // namespace config_test
} // namespace
