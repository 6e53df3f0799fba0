// The database file as a whole and the general migration runner: what a fresh file holds, that a
// second start and a newer build's file are left alone, and that every step is all or nothing.
#include "persistence/Config.h"
#include "persistence/DbSchema.h"
#include "persistence/Storage.h"

#include "support/LogRecorder.h"
#include "support/Peers.h"

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace db_schema_test {
using namespace vantorel;
using namespace vantorel::test;
using namespace Poco::Data::Keywords;
using Poco::Message;

namespace {

// Matches the text that SQLite's datetime('now') writes: a four-digit year, two-digit month, day,
// hour, minute and second, and one space between date and time. std::regex_match needs the whole
// string to fit, so a value with a fraction of a second or a zone suffix fails.
const std::regex kSqliteDateTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

class DbSchemaTest : public ::testing::Test {
protected:
    // The SQLite connector has to be registered before any Session("SQLite", ...) is made, both in
    // inspect() and inside the code under test.
    DbSchemaTest() { Poco::Data::SQLite::Connector::registerConnector(); }

    // An independent session for looking at the file the way another reader would.
    Poco::Data::Session inspect() { return Poco::Data::Session("SQLite", db_); }

    // Only rows of type 'table' are counted, so an index with the same name does not make this
    // true. The name is bound as a parameter. Each call opens a new session through inspect(), so
    // it sees only what other sessions have committed. The transaction test relies on this when it
    // calls tableExists from inside a running step.
    bool tableExists(const std::string& name) {
        auto s = inspect();
        int count = 0;
        s << "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", into(count), bind(name), now;
        return count == 1;
    }

    // (component, version) rows of schema_version in component order; none when the table is missing.
    std::vector<std::pair<std::string, int>> versions() {
        // Returns an empty list when schema_version is missing, so a test can call this on a file
        // that was never migrated without the SELECT throwing.
        std::vector<std::pair<std::string, int>> rows;
        if (!tableExists("schema_version")) return rows;
        auto s = inspect();
        std::vector<std::string> components;
        std::vector<int> numbers;
        // One SELECT fills two parallel vectors. The loop below pairs them by index, and ORDER BY
        // component gives the list a fixed order to compare against.
        s << "SELECT component, version FROM schema_version ORDER BY component", into(components), into(numbers), now;
        for (std::size_t i = 0; i < components.size(); ++i) rows.emplace_back(components[i], numbers[i]);
        return rows;
    }

    // folder_ is declared before db_ so that it is built first. Members are initialized in
    // declaration order, and db_'s initializer calls folder_.file().
    TemporaryFolder folder_;
    std::string db_ = folder_.file("vantorel.db");
};

// A step that creates one table and counts how often it ran.
Migration createTable(int version, std::string_view description, std::string table, int* runs) {
    // table is captured by value, and runs by pointer, which must still be valid when the step
    // runs. The counter is raised before the CREATE, so a CREATE that fails still counts as a run.
    return {version, description, [table, runs](Poco::Data::Session& s) {
                ++*runs;
                s << "CREATE TABLE " + table + " (x INTEGER)", now;
            }};
}

} // namespace

TEST_F(DbSchemaTest, PragmaStatementsAreTheQuotedTextAndTakeEffect) {
    auto session = openSession(db_);
    auto wal = enableWal(*session);
    auto sync = setSynchronousNormal(*session);
    EXPECT_EQ(wal.toString(), "PRAGMA journal_mode = WAL");
    EXPECT_EQ(sync.toString(), "PRAGMA synchronous  = NORMAL");
    wal.execute();
    sync.execute();

    std::string mode;
    int synchronous = -1;
    *session << "PRAGMA journal_mode", into(mode), now;
    *session << "PRAGMA synchronous", into(synchronous), now;
    EXPECT_EQ(mode, "wal");
    // SQLite reports the synchronous setting as a number: 0 is OFF, 1 is NORMAL, 2 is FULL.
    EXPECT_EQ(synchronous, 1); // NORMAL
}

TEST_F(DbSchemaTest, FreshFileHoldsExactlyTheTablesIndexesAndRowsOfBothComponents) {
    // The recorder is created before the stores so that the lines they log while opening are
    // captured.
    LogRecorder log({"vantorel.db", "vantorel.config", "vantorel.storage"});
    {
        Config config(db_);
        Storage storage(db_);
    }

    // SQLite keeps each CREATE statement as written, minus its "IF NOT EXISTS".
    const std::map<std::string, std::string> expected{
        {"schema_version",
         "CREATE TABLE schema_version (  component   TEXT PRIMARY KEY,  version     INTEGER NOT NULL,  applied_at  "
         "TEXT NOT NULL DEFAULT (datetime('now')))"},
        {"kv",
         "CREATE TABLE kv (  key   TEXT PRIMARY KEY,  value TEXT NOT NULL,  updated_at TEXT NOT NULL DEFAULT "
         "(datetime('now')))"},
        {"param_audit",
         "CREATE TABLE param_audit (  id         INTEGER PRIMARY KEY AUTOINCREMENT,  ts_utc     TEXT NOT NULL "
         "DEFAULT (datetime('now')),  username   TEXT NOT NULL DEFAULT '',  kind       TEXT NOT NULL,  key        "
         "TEXT NOT NULL,  old_value  TEXT NOT NULL DEFAULT '',  new_value  TEXT NOT NULL DEFAULT '',  reason     "
         "TEXT NOT NULL DEFAULT '')"},
        {"layouts",
         "CREATE TABLE layouts (  username    TEXT NOT NULL PRIMARY KEY,  json        TEXT NOT NULL,  updated_at  "
         "TEXT NOT NULL DEFAULT (datetime('now')))"},
        {"idx_param_audit_kind", "CREATE INDEX idx_param_audit_kind ON param_audit(kind, ts_utc)"},
        {"idx_param_audit_user", "CREATE INDEX idx_param_audit_user ON param_audit(username, ts_utc)"},
    };
    // LIKE treats '_' as a wildcard, so ESCAPE is needed to match a literal 'sqlite_' prefix. This
    // leaves out SQLite's own objects, such as sqlite_sequence (made for AUTOINCREMENT) and the
    // sqlite_autoindex_ entries behind TEXT PRIMARY KEY.
    auto s = inspect();
    std::vector<std::string> names, sqls;
    s << "SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'", into(names), into(sqls),
        now;
    std::map<std::string, std::string> actual;
    for (std::size_t i = 0; i < names.size(); ++i) actual[names[i]] = sqls[i];
    // Comparing whole maps means an extra table or index, a missing one, or any change to a stored
    // CREATE statement all fail the test.
    EXPECT_EQ(actual, expected);

    std::string mode;
    s << "PRAGMA journal_mode", into(mode), now;
    EXPECT_EQ(mode, "wal"); // persistent: a new session sees the file in WAL mode

    // The rows are sorted by component name, so 'config' comes before 'storage'.
    EXPECT_EQ(versions(), (std::vector<std::pair<std::string, int>>{{"config", 1}, {"storage", 1}}));
    std::vector<std::string> appliedAt, kvUpdatedAt, kvKeys;
    s << "SELECT applied_at FROM schema_version", into(appliedAt), now;
    s << "SELECT key, updated_at FROM kv ORDER BY key", into(kvKeys), into(kvUpdatedAt), now;
    EXPECT_EQ(kvKeys, (std::vector<std::string>{"ui.lang", "ui.mode", "ui.theme"}));
    for (const auto& t : appliedAt) EXPECT_TRUE(std::regex_match(t, kSqliteDateTime)) << t;
    for (const auto& t : kvUpdatedAt) EXPECT_TRUE(std::regex_match(t, kSqliteDateTime)) << t;
    int audit = -1, layouts = -1;
    s << "SELECT count(*) FROM param_audit", into(audit), now;
    s << "SELECT count(*) FROM layouts", into(layouts), now;
    EXPECT_EQ(audit, 0);
    EXPECT_EQ(layouts, 0);

    // The expected order of these lines matches the order in which Config and Storage were
    // constructed above.
    EXPECT_EQ(log.texts("vantorel.db", Message::PRIO_INFORMATION),
              (std::vector<std::string>{"db: config schema at version 1 (kv settings table)",
                                        "db: storage schema at version 1 (audit trail and per-client layouts)"}));
    EXPECT_EQ(log.texts("vantorel.config", Message::PRIO_INFORMATION),
              std::vector<std::string>{"config db ready: " + db_});
    EXPECT_EQ(log.texts("vantorel.storage", Message::PRIO_INFORMATION),
              std::vector<std::string>{"storage ready: " + db_});
}

TEST_F(DbSchemaTest, ReopeningMigratesNothing) {
    { Config config(db_); Storage storage(db_); }
    auto s = inspect();
    // Setting applied_at to a fixed past time means any second migration that rewrote a row would
    // show up as a changed value below.
    s << "UPDATE schema_version SET applied_at = '2000-01-01 00:00:00'", now;

    LogRecorder log({"vantorel.db", "vantorel.config", "vantorel.storage"});
    { Config config(db_); Storage storage(db_); }
    EXPECT_TRUE(log.texts("vantorel.db", Message::PRIO_INFORMATION).empty());
    EXPECT_TRUE(log.texts("vantorel.db", Message::PRIO_WARNING).empty());
    EXPECT_TRUE(log.has("vantorel.config", Message::PRIO_INFORMATION, "config db ready: "));
    EXPECT_TRUE(log.has("vantorel.storage", Message::PRIO_INFORMATION, "storage ready: "));
    std::vector<std::string> appliedAt;
    s << "SELECT applied_at FROM schema_version", into(appliedAt), now;
    // There are two rows, one for config and one for storage. Both still hold the old time, so
    // neither row was touched on reopening.
    EXPECT_EQ(appliedAt, (std::vector<std::string>{"2000-01-01 00:00:00", "2000-01-01 00:00:00"}));
}

TEST_F(DbSchemaTest, FileOfANewerBuildIsWarnedAboutAndLeftUnchanged) {
    { Config config(db_); }
    auto s = inspect();
    // Marks config as version 2, one above the version 1 this build knows, to stand for a file
    // written by a newer build.
    s << "UPDATE schema_version SET version = 2, applied_at = '2000-01-01 00:00:00' WHERE component = 'config'", now;
    s << "DELETE FROM kv WHERE key = 'ui.mode'", now; // a seeded row the newer build removed stays removed

    LogRecorder log({"vantorel.db"});
    Config config(db_);
    EXPECT_EQ(log.texts("vantorel.db", Message::PRIO_WARNING),
              std::vector<std::string>{
                  "db: config was migrated to version 2 by a NEWER build; this one knows 1. Nothing is changed. "
                  "Columns added since are written by their defaults, so rows this build writes will be incomplete "
                  "for the newer one."});
    EXPECT_TRUE(log.texts("vantorel.db", Message::PRIO_INFORMATION).empty());
    std::string appliedAt;
    s << "SELECT applied_at FROM schema_version WHERE component = 'config'", into(appliedAt), now;
    EXPECT_EQ(appliedAt, "2000-01-01 00:00:00");
    // Only the config row exists, because Storage is never opened in this test. Its version stays
    // 2 and is not lowered to 1.
    EXPECT_EQ(versions(), (std::vector<std::pair<std::string, int>>{{"config", 2}}));
    // ui.mode is still missing, which shows the seed rows were not inserted again into a file at a
    // higher version.
    EXPECT_EQ(config.dumpJson(), R"({"ui.lang":"de","ui.theme":"illetes"})");
}

TEST_F(DbSchemaTest, RunnerSkipsStepsAtOrBelowTheAppliedVersion) {
    struct Case {
        // Each case records a version, runs three steps numbered 1 to 3, and expects exactly the
        // steps above that version to run. For example, applied 1 gives runs {0,1,1} and version
        // 3. Applied 5 runs nothing and leaves the version at 5.
        int applied; // version already recorded for the component (0: no row)
        std::vector<int> expectedRuns;
        int expectedVersion;
    };
    const Case cases[] = {
        {0, {1, 1, 1}, 3},
        {1, {0, 1, 1}, 3},
        {2, {0, 0, 1}, 3},
        {3, {0, 0, 0}, 3},
        {5, {0, 0, 0}, 5}, // newer than this list: left alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("applied version " + std::to_string(c.applied));
        TemporaryFolder folder;
        auto session = openSession(folder.file("runner.db"));
        // The first call with an empty step list only creates schema_version. The INSERT below
        // needs that table to exist.
        applyMigrations(*session, "demo", {}); // only creates schema_version
        if (c.applied > 0) {
            *session << "INSERT INTO schema_version (component, version) VALUES ('demo', ?)", bind(c.applied), now;
        }
        std::vector<int> runs(3, 0);
        std::vector<Migration> steps;
        for (int v = 1; v <= 3; ++v) {
            // runs is captured by reference so that the counts stay visible after the call. v is
            // captured by value, so each closure counts into its own slot.
            steps.push_back({v, "step", [&runs, v](Poco::Data::Session&) { ++runs[v - 1]; }});
        }
        applyMigrations(*session, "demo", steps);
        EXPECT_EQ(runs, c.expectedRuns);
        int version = 0;
        *session << "SELECT version FROM schema_version WHERE component = 'demo'", into(version), now;
        EXPECT_EQ(version, c.expectedVersion);
    }
}

TEST_F(DbSchemaTest, EachStepRunsInATransactionOfItsOwn) {
    auto session = openSession(db_);
    bool firstInTransaction = false;
    int versionSeenFromOutside = -1;
    bool firstTableSeenFromOutside = false;
    const std::vector<Migration> steps{
        {1, "first",
         [&](Poco::Data::Session& s) {
             // Records whether the runner has already opened a transaction by the time the step
             // body runs.
             firstInTransaction = s.isTransaction();
             s << "CREATE TABLE a (x INTEGER)", now;
         }},
        {2, "second",
         [&](Poco::Data::Session& s) {
             // Another session only sees what the first step committed.
             auto other = inspect();
             other << "SELECT version FROM schema_version WHERE component = 'demo'", into(versionSeenFromOutside), now;
             firstTableSeenFromOutside = tableExists("a");
             s << "CREATE TABLE b (x INTEGER)", now;
         }},
    };
    LogRecorder log({"vantorel.db"});
    applyMigrations(*session, "demo", steps);
    EXPECT_TRUE(firstInTransaction);
    EXPECT_EQ(versionSeenFromOutside, 1);
    EXPECT_TRUE(firstTableSeenFromOutside);
    // After the last step the runner leaves no transaction open on the session.
    EXPECT_FALSE(session->isTransaction());
    EXPECT_EQ(versions(), (std::vector<std::pair<std::string, int>>{{"demo", 2}}));
    EXPECT_EQ(log.texts("vantorel.db", Message::PRIO_INFORMATION),
              (std::vector<std::string>{"db: demo schema at version 1 (first)", "db: demo schema at version 2 (second)"}));
}

TEST_F(DbSchemaTest, AFailedStepIsRolledBackLoggedAndRethrownWhileEarlierStepsStay) {
    // Whatever the step throws reaches the caller unchanged: a database error or any other exception.
    const std::vector<std::pair<std::string, std::function<void(Poco::Data::Session&)>>> failures{
        {"sql", [](Poco::Data::Session& s) { s << "CREATE TABLE b (x INTEGER)", now; s << "NOT SQL AT ALL", now; }},
        {"exception",
         [](Poco::Data::Session& s) {
             s << "CREATE TABLE b (x INTEGER)", now;
             throw std::runtime_error("step gave up");
         }},
    };
    for (const auto& [name, failingBody] : failures) {
        SCOPED_TRACE(name);
        TemporaryFolder folder;
        // db_ is pointed at this case's file so that versions() and tableExists() inspect it and
        // not the fixture's file.
        db_ = folder.file("runner.db");
        auto session = openSession(db_);
        int firstRuns = 0, thirdRuns = 0;
        const std::vector<Migration> steps{createTable(1, "first", "a", &firstRuns),
                                           {2, "second", failingBody},
                                           createTable(3, "third", "c", &thirdRuns)};
        LogRecorder log({"vantorel.db"});
        if (name == "sql") {
            // An invalid statement surfaces as Poco::Data::DataException. The other case throws a
            // plain std::runtime_error, which is expected back unchanged.
            EXPECT_THROW(applyMigrations(*session, "demo", steps), Poco::Data::DataException);
        } else {
            EXPECT_THROW(applyMigrations(*session, "demo", steps), std::runtime_error);
        }
        EXPECT_EQ(firstRuns, 1);
        EXPECT_EQ(thirdRuns, 0);
        EXPECT_FALSE(session->isTransaction());
        EXPECT_EQ(versions(), (std::vector<std::pair<std::string, int>>{{"demo", 1}}));
        EXPECT_TRUE(tableExists("a"));
        // Table b, created earlier in the same failed step, is gone. Its CREATE was rolled back
        // together with the error, while step one's table a and version row stay.
        EXPECT_FALSE(tableExists("b"));
        EXPECT_EQ(log.texts("vantorel.db", Message::PRIO_ERROR),
                  std::vector<std::string>{"db: demo migration to version 2 (second) failed"});
        EXPECT_EQ(log.texts("vantorel.db", Message::PRIO_INFORMATION),
                  std::vector<std::string>{"db: demo schema at version 1 (first)"});

        // A later run with the step mended resumes after the committed one.
        int mendedRuns = 0;
        const std::vector<Migration> mended{createTable(1, "first", "a", &firstRuns),
                                            createTable(2, "second", "b", &mendedRuns),
                                            createTable(3, "third", "c", &thirdRuns)};
        applyMigrations(*session, "demo", mended);
        // firstRuns is still 1 because version 1 is already recorded. Only steps 2 and 3 run,
        // taking the version to 3.
        EXPECT_EQ(firstRuns, 1);
        EXPECT_EQ(mendedRuns, 1);
        EXPECT_EQ(thirdRuns, 1);
        EXPECT_EQ(versions(), (std::vector<std::pair<std::string, int>>{{"demo", 3}}));
    }
}

TEST_F(DbSchemaTest, EmptyListOnlyCreatesTheVersionTable) {
    auto session = openSession(db_);
    LogRecorder log({"vantorel.db"});
    applyMigrations(*session, "demo", {});
    EXPECT_TRUE(tableExists("schema_version"));
    EXPECT_TRUE(versions().empty());
    // Creating the version table writes no log line at all, not even an informational one.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(DbSchemaTest, ClosedSessionIsRefused) {
    auto session = openSession(db_);
    session->close();
    int runs = 0;
    // A closed session is rejected with NotConnectedException before any step runs, so runs stays
    // 0.
    EXPECT_THROW(applyMigrations(*session, "demo", {createTable(1, "first", "a", &runs)}),
                 Poco::Data::NotConnectedException);
    EXPECT_EQ(runs, 0);
}

} // namespace db_schema_test
} // namespace
