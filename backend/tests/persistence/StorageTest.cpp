// The audit trail and the layouts: filters and order of `recent`, bound values, the ISO time form,
// the difference between "no layout" and an empty one, failures reported rather than thrown, and what a
// full disk refuses kept for the next write.
#include "persistence/Storage.h"
#include "persistence/UnstoredChanges.h"

#include "support/BoundedWait.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/SmallDisk.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/File.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {
namespace storage_test {
using namespace vantorel;
using namespace vantorel::test;
using namespace Poco::Data::Keywords;
using Poco::Message;

namespace {

const std::regex kIsoUtc(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

class StorageTest : public ::testing::Test {
protected:
    StorageTest() { Poco::Data::SQLite::Connector::registerConnector(); }
    Poco::Data::Session inspect() { return Poco::Data::Session("SQLite", db_); }

    static std::vector<std::int64_t> ids(const std::vector<ParamAuditRow>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& row : rows) out.push_back(row.id);
        return out;
    }

    TemporaryFolder folder_;
    std::string db_ = folder_.file("vantorel.db");
};

} // namespace

TEST_F(StorageTest, NowIsoUtcIsTheMillisecondIsoForm) {
    const std::string now = nowIsoUtc();
    EXPECT_EQ(now.size(), 24u);
    EXPECT_TRUE(std::regex_match(now, kIsoUtc)) << now;
}

TEST_F(StorageTest, LogChangeReturnsIncreasingIdsAndRecentListsTheNewestFirst) {
    Storage storage(db_);
    const std::int64_t first = storage.logChange("local", "param", "eq.gain_db", "0", "3", "ws");
    const std::int64_t second =
        storage.logChange("10.0.0.7", "preset", "apply", "it's", "x'); DELETE FROM param_audit; --", "why \"not\"");
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);

    const auto rows = storage.recent(0);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, second);
    EXPECT_EQ(rows[0].username, "10.0.0.7");
    EXPECT_EQ(rows[0].kind, "preset");
    EXPECT_EQ(rows[0].key, "apply");
    EXPECT_EQ(rows[0].old_value, "it's");
    EXPECT_EQ(rows[0].new_value, "x'); DELETE FROM param_audit; --");
    EXPECT_EQ(rows[0].reason, "why \"not\"");
    EXPECT_EQ(rows[1].id, first);
    EXPECT_EQ(rows[1].key, "eq.gain_db");
    for (const auto& row : rows) EXPECT_TRUE(std::regex_match(row.ts_utc, kIsoUtc)) << row.ts_utc;
}

TEST_F(StorageTest, RecentLimitDefaultsToFiftyAndKeepsTheHighestIds) {
    Storage storage(db_);
    std::vector<std::int64_t> written;
    for (int i = 0; i < 60; ++i) written.push_back(storage.logChange("u", "param", "k" + std::to_string(i), "", "", ""));

    struct Case {
        std::uint64_t limit;
        std::size_t expected;
    };
    for (const Case c : {Case{0, 50}, Case{1, 1}, Case{7, 7}, Case{60, 60}, Case{1000, 60}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        const auto got = ids(storage.recent(c.limit));
        ASSERT_EQ(got.size(), c.expected);
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], written[written.size() - 1 - i]);
    }
}

TEST_F(StorageTest, RecentAppliesEveryGivenFilter) {
    Storage storage(db_);
    // id: user, kind
    const std::vector<std::pair<std::string, std::string>> rows{
        {"alice", "param"},    // 1
        {"bob", "param"},      // 2
        {"alice", "preset"},   // 3
        {"bob", "param.eq"},   // 4
        {"alice", "PARAM.mb"}, // 5: LIKE ignores ASCII case
        {"carol", "pXram"},    // 6: matched by "_" in a prefix
        {"alice", "chain"},    // 7
    };
    for (const auto& [user, kind] : rows) ASSERT_GT(storage.logChange(user, kind, "k", "", "", ""), 0);

    using Opt = std::optional<std::string>;
    struct Case {
        const char* name;
        Opt kind, user, prefix;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"no filter", {}, {}, {}, {7, 6, 5, 4, 3, 2, 1}},
        {"empty filters add nothing", "", "", "", {7, 6, 5, 4, 3, 2, 1}},
        {"kind", "param", {}, {}, {2, 1}},
        {"user", {}, "alice", {}, {7, 5, 3, 1}},
        {"kind and user", "param", "alice", {}, {1}},
        {"prefix includes the equal kind", {}, {}, "param", {5, 4, 2, 1}},
        {"prefix and user", {}, "bob", "param", {4, 2}},
        {"all three", "param.eq", "bob", "param", {4}},
        {"underscore is a wildcard", {}, {}, "p_ram", {6, 5, 4, 2, 1}},
        {"kind is compared, not evaluated", "x' OR '1'='1", {}, {}, {}},
        {"user is compared, not evaluated", {}, "' OR 1=1 --", {}, {}},
        {"unknown kind", "nothing", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(storage.recent(0, c.kind, c.user, c.prefix)), c.expected);
    }
}

TEST_F(StorageTest, LayoutIsAbsentUntilSavedAndTheEmptyTextIsALayout) {
    Storage storage(db_);
    EXPECT_EQ(storage.loadLayout("local"), std::nullopt);

    EXPECT_TRUE(storage.saveLayout("local", ""));
    EXPECT_EQ(storage.loadLayout("local"), std::optional<std::string>(""));

    EXPECT_TRUE(storage.saveLayout("local", R"({"panels":["meters"]})"));
    EXPECT_TRUE(storage.saveLayout("local", R"({"panels":["eq", "it's"]})"));
    EXPECT_TRUE(storage.saveLayout("10.0.0.7", "other"));
    EXPECT_EQ(storage.loadLayout("local"), std::optional<std::string>(R"({"panels":["eq", "it's"]})"));
    EXPECT_EQ(storage.loadLayout("10.0.0.7"), std::optional<std::string>("other"));
    EXPECT_EQ(storage.loadLayout("' OR 1=1 --"), std::nullopt);

    auto s = inspect();
    std::vector<std::string> times;
    s << "SELECT updated_at FROM layouts WHERE username = 'local'", into(times), now;
    ASSERT_EQ(times.size(), 1u);
    EXPECT_TRUE(std::regex_match(times[0], kIsoUtc)) << times[0];
}

TEST_F(StorageTest, DatabaseErrorsAreLoggedAndReportedNotThrown) {
    Storage storage(db_);
    ASSERT_GT(storage.logChange("u", "param", "k", "", "", ""), 0);
    ASSERT_TRUE(storage.saveLayout("u", "{}"));
    {
        auto s = inspect();
        s << "DROP TABLE param_audit", now;
        s << "DROP TABLE layouts", now;
    }

    LogRecorder log({"vantorel.storage"});
    std::int64_t id = -1;
    std::vector<ParamAuditRow> rows{ParamAuditRow{}};
    std::optional<std::string> layout = "x";
    bool saved = true;
    EXPECT_NO_THROW(id = storage.logChange("u", "param", "k", "", "", ""));
    EXPECT_NO_THROW(rows = storage.recent(0, std::string("param")));
    EXPECT_NO_THROW(layout = storage.loadLayout("u"));
    EXPECT_NO_THROW(saved = storage.saveLayout("u", "{}"));
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(rows.empty());
    // Layouts are served from memory: the one in force is read whatever the database does.
    EXPECT_EQ(layout, std::optional<std::string>("{}"));
    EXPECT_FALSE(saved);

    const auto warnings = log.texts("vantorel.storage", Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 3u);
    const char* prefixes[] = {"logChange failed: ", "recent failed: ", "saveLayout failed: "};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(warnings[i].rfind(prefixes[i], 0), 0u) << warnings[i];
        EXPECT_NE(warnings[i].find("no such table"), std::string::npos) << warnings[i];
    }
}

// A database on a full disk (a small tmpfs of the test's own): an audit row and a layout it refuses wait in
// memory (the layout is read from there meanwhile), the record of what is not stored names their tables,
// and once there is room the retry writes them without any new write, oldest first, so the rows keep the
// order of their changes.
TEST_F(StorageTest, WhatAFullDiskRefusesWaitsAndIsStoredInOrderOnceThereIsRoom) {
    Poco::File(folder_.file("disk")).createDirectories();
    SmallDisk disk(folder_.file("disk"), "1m");
    ASSERT_TRUE(disk.error().empty()) << disk.error();
    const std::string path = disk.folder() + "/vantorel.db";
    const auto unstored = [&] {
        for (const UnstoredChanges::File& file : UnstoredChanges::instance().state().files) {
            if (file.path == path) return file.items;
        }
        return std::vector<std::string>{};
    };
    {
        LogRecorder log({"vantorel.storage"});
        Storage storage(path);
        storage.setRetryDelayForTesting(std::chrono::milliseconds(20));
        ASSERT_GT(storage.logChange("op", "chain", "order", "", "eq,glue", "ws"), 0);
        ASSERT_TRUE(storage.saveLayout("op", R"({"panel":"meters"})"));

        ASSERT_TRUE(disk.fill());
        EXPECT_EQ(storage.logChange("op", "preset", "apply", "", "music", "ws"), 0);
        EXPECT_FALSE(storage.saveLayout("op", R"({"panel":"streams"})"));
        EXPECT_EQ(storage.loadLayout("op"), std::optional<std::string>(R"({"panel":"streams"})"));
        EXPECT_EQ(storage.logChange("op", "stage", "reload", "", "eq", "ws"), 0);
        EXPECT_EQ(unstored(), (std::vector<std::string>{"param_audit", "layouts"}));
        const auto warnings = log.texts("vantorel.storage", Message::PRIO_WARNING);
        // One line for one complaint, however many writes it refuses.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("logChange failed: ", 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find("full"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find("-- kept in memory to be written again"), std::string::npos);

        disk.free();
        ASSERT_TRUE(waitBounded([&] { return unstored().empty(); }, std::chrono::seconds(10)))
            << "the rows and the layout that wait were not written once there was room";
        ASSERT_GT(storage.logChange("op", "preset", "apply", "", "speech", "ws"), 0);
        std::vector<std::string> values;
        for (const ParamAuditRow& row : storage.recent(10)) values.push_back(row.new_value);
        EXPECT_EQ(values, (std::vector<std::string>{"speech", "eq", "music", "eq,glue"}));
    }
    // In the database itself, not only in memory.
    Storage reopened(path);
    EXPECT_EQ(reopened.loadLayout("op"), std::optional<std::string>(R"({"panel":"streams"})"));
}

TEST_F(StorageTest, MissingFoldersOfThePathAreCreated) {
    const std::string path = folder_.file("data/nested/vantorel.db");
    Storage storage(path);
    EXPECT_GT(storage.logChange("u", "param", "k", "", "", ""), 0);
    EXPECT_TRUE(std::ifstream(path).good());
}

// A file that cannot be opened (here below a plain file where its folder should be) stops nothing: the store
// runs without it, an audit row and a layout wait in memory (the layout read from there), and once the folder
// can be made the retries open the file and write them, oldest row first.
TEST_F(StorageTest, UnopenableFileIsLoggedAndWhatWaitsIsWrittenOnceItOpens) {
    const std::string blocker = folder_.file("plain-file");
    std::ofstream(blocker) << "not a folder";
    const std::string path = blocker + "/sub/vantorel.db";

    LogRecorder log({"vantorel.storage"});
    // The connector keeps trying for the whole open time-out; one second is enough to see it give up.
    const auto started = std::chrono::steady_clock::now();
    Storage storage(path, std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(storage.isOpen());
    EXPECT_TRUE(log.has("vantorel.storage", Message::PRIO_WARNING,
                        "storage: cannot create the directory for '" + path + "': "));
    EXPECT_TRUE(log.has("vantorel.storage", Message::PRIO_ERROR, "open " + path + " failed: "));
    EXPECT_TRUE(log.has("vantorel.storage", Message::PRIO_ERROR,
                        "storage: the database '" + path + "' cannot be opened ("));
    EXPECT_TRUE(log.texts("vantorel.storage", Message::PRIO_INFORMATION).empty());

    EXPECT_EQ(storage.logChange("op", "chain", "order", "", "eq", "ws"), 0);
    EXPECT_EQ(storage.logChange("op", "preset", "apply", "", "music", "ws"), 0);
    EXPECT_FALSE(storage.saveLayout("op", R"({"panel":"meters"})"));
    EXPECT_EQ(storage.loadLayout("op"), std::optional<std::string>(R"({"panel":"meters"})"));
    EXPECT_TRUE(storage.recent(10).empty());

    storage.setRetryDelayForTesting(std::chrono::milliseconds(20));
    Poco::File(blocker).remove();
    ASSERT_TRUE(waitBounded([&] { return storage.isOpen() && storage.recent(10).size() == 2; },
                            std::chrono::seconds(10)))
        << "what waited was not written once the file could be opened";
    std::vector<std::string> values;
    for (const ParamAuditRow& row : storage.recent(10)) values.push_back(row.new_value);
    EXPECT_EQ(values, (std::vector<std::string>{"music", "eq"}));
    EXPECT_EQ(storage.loadLayout("op"), std::optional<std::string>(R"({"panel":"meters"})"));
}

TEST_F(StorageTest, SchemaThatCannotBeAppliedIsLoggedAndLeavesNoTraceAndTheStoreRunsWithoutIt) {
    {
        // An audit table of some other program, without the column the index needs.
        auto s = inspect();
        s << "CREATE TABLE param_audit (id INTEGER PRIMARY KEY)", now;
    }
    LogRecorder log({"vantorel.storage", "vantorel.db"});
    Storage storage(db_);
    EXPECT_FALSE(storage.isOpen());
    EXPECT_TRUE(log.has("vantorel.storage", Message::PRIO_ERROR, "schema apply failed: "));
    EXPECT_EQ(log.texts("vantorel.db", Message::PRIO_ERROR),
              std::vector<std::string>{"db: storage migration to version 1 (audit trail and per-client layouts) failed"});

    auto s = inspect();
    int versionRows = -1, layoutTables = -1;
    s << "SELECT count(*) FROM schema_version WHERE component = 'storage'", into(versionRows), now;
    s << "SELECT count(*) FROM sqlite_master WHERE name = 'layouts'", into(layoutTables), now;
    EXPECT_EQ(versionRows, 0);
    EXPECT_EQ(layoutTables, 0);
}

} // namespace storage_test
} // namespace
