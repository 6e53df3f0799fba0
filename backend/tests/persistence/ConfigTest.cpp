// The UI key-value store: seeded defaults, upserts, key order in the JSON dump, values that must be
// stored as data and never as SQL, and failures that are reported rather than thrown.
#include "persistence/Config.h"

#include "support/LogRecorder.h"
#include "support/Peers.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

using namespace vantorel;
using namespace vantorel::test;
using namespace Poco::Data::Keywords;
using Poco::Message;

namespace {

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
        EXPECT_TRUE(config.set("ui.theme", "daylight"));
        EXPECT_TRUE(config.set("zeta", "last"));
        EXPECT_TRUE(config.set("alpha", "first"));
    }
    Config reopened(db_);
    EXPECT_EQ(reopened.dumpJson(),
              R"({"alpha":"first","ui.lang":"de","ui.mode":"dark","ui.theme":"daylight","zeta":"last"})");
}

TEST_F(ConfigTest, SettingAKeyTwiceKeepsOneRowWithTheSecondValueAndANewTime) {
    Config config(db_);
    ASSERT_TRUE(config.set("volume", "1"));
    auto s = inspect();
    s << "UPDATE kv SET updated_at = '2000-01-01 00:00:00' WHERE key = 'volume'", now;
    ASSERT_TRUE(config.set("volume", "2"));

    std::vector<std::string> values, times;
    s << "SELECT value, updated_at FROM kv WHERE key = 'volume'", into(values), into(times), now;
    ASSERT_EQ(values, std::vector<std::string>{"2"});
    EXPECT_NE(times[0], "2000-01-01 00:00:00");
    EXPECT_TRUE(std::regex_match(times[0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << times[0];
}

TEST_F(ConfigTest, EmptyKeyIsStoredButLeftOutOfTheDump) {
    Config config(db_);
    EXPECT_TRUE(config.set("", "hidden"));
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
    for (const auto& [key, value] : pairs) EXPECT_TRUE(config.set(key, value)) << key;

    const auto parsed = Poco::JSON::Parser().parse(config.dumpJson()).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(parsed->size(), 3 + pairs.size());
    for (const auto& [key, value] : pairs) EXPECT_EQ(parsed->getValue<std::string>(key), value) << key;
}

TEST_F(ConfigTest, DatabaseErrorsAreLoggedAndReportedNotThrown) {
    Config config(db_);
    auto s = inspect();
    s << "DROP TABLE kv", now;

    LogRecorder log({"vantorel.config"});
    bool stored = true;
    EXPECT_NO_THROW(stored = config.set("ui.theme", "x"));
    EXPECT_FALSE(stored);
    std::string dump;
    EXPECT_NO_THROW(dump = config.dumpJson());
    EXPECT_EQ(dump, "{}");
    const auto warnings = log.texts("vantorel.config", Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("set('ui.theme') failed: ", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("no such table"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("dumpJson failed: ", 0), 0u) << warnings[1];

    // A key is whatever a client posted: one with a line break stays on its one line.
    EXPECT_FALSE(config.set("ui\n[2099-01-01 00:00:00] FORGED", "x"));
    const auto more = log.texts("vantorel.config", Message::PRIO_WARNING);
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(more[2].rfind("set('ui?[2099-01-01 00:00:00] FORGED') failed: ", 0), 0u) << more[2];
}

TEST_F(ConfigTest, UnopenableFileIsLoggedAndThrown) {
    const std::string blocker = folder_.file("plain-file");
    std::ofstream(blocker) << "not a folder";
    const std::string path = blocker + "/vantorel.db";

    LogRecorder log({"vantorel.config"});
    // The connector keeps trying for the whole open time-out; one second is enough to see it give up.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(Config config(path, std::chrono::seconds(1)), Poco::Exception);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(log.has("vantorel.config", Message::PRIO_ERROR, "open " + path + " failed: "));
    EXPECT_TRUE(log.texts("vantorel.config", Message::PRIO_INFORMATION).empty());
}

TEST_F(ConfigTest, SchemaThatCannotBeAppliedIsLoggedAndThrownWithoutAVersionRow) {
    {
        // A "kv" of some other program: the table is kept by IF NOT EXISTS and the seed rows fail.
        auto s = inspect();
        s << "CREATE TABLE kv (key TEXT PRIMARY KEY)", now;
    }
    LogRecorder log({"vantorel.config", "vantorel.db"});
    EXPECT_THROW(Config config(db_), Poco::Exception);
    EXPECT_TRUE(log.has("vantorel.config", Message::PRIO_ERROR, "schema apply failed: "));
    EXPECT_EQ(log.texts("vantorel.db", Message::PRIO_ERROR),
              std::vector<std::string>{"db: config migration to version 1 (kv settings table) failed"});
    int rows = -1;
    auto s = inspect();
    s << "SELECT count(*) FROM schema_version WHERE component = 'config'", into(rows), now;
    EXPECT_EQ(rows, 0);
}
