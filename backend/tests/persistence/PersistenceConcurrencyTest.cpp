// Several threads writing to the database at once, through one shared object and through separate
// objects (separate sessions) on the same file: every write must succeed, none may be lost, and
// each audit id must be that of the caller's own row; and the same while the file cannot be opened yet and
// the retries open it under the writers.
#include "persistence/Config.h"
#include "persistence/Storage.h"

#include "support/Peers.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {
namespace persistence_concurrency_test {
using namespace vantorel;
using namespace vantorel::test;
using namespace Poco::Data::Keywords;

TEST(PersistenceConcurrency, WritersOnSharedAndSeparateSessionsAllSucceed) {
    constexpr int kThreads = 8;
    constexpr int kRowsPerThread = 60;
    TemporaryFolder folder;
    const std::string db = folder.file("vantorel.db");
    Config config(db);
    Storage first(db);
    Storage second(db); // a second session on the same file, as a second writer process-wide

    struct Outcome {
        std::vector<std::int64_t> ids;
        int failedAudit = 0, failedLayouts = 0, failedSets = 0, badReads = 0;
    };
    std::vector<Outcome> outcomes(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Storage& storage = (t % 2 == 0) ? first : second;
            const std::string user = "client" + std::to_string(t);
            Outcome& out = outcomes[t];
            start.arrive_and_wait();
            for (int i = 0; i < kRowsPerThread; ++i) {
                const std::int64_t id =
                    storage.logChange(user, "param", "key" + std::to_string(i), "", std::to_string(i), "ws");
                if (id > 0) out.ids.push_back(id); else ++out.failedAudit;
                if (!storage.saveLayout(user, "layout " + std::to_string(i))) ++out.failedLayouts;
                if (config.set("thread." + std::to_string(t), std::to_string(i)) != Config::Outcome::Stored) ++out.failedSets;
                if (i % 10 == 0) {
                    const auto rows = storage.recent(5, std::nullopt, user);
                    if (rows.empty() || rows.front().username != user) ++out.badReads;
                    if (config.dumpJson().find("\"ui.theme\"") == std::string::npos) ++out.badReads;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // Each session reads layouts from its own copy, taken when it opened the file: a session opened now
    // reads back from the file what every writer left in it.
    Storage reopened(db);
    std::set<std::int64_t> allIds;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        const Outcome& out = outcomes[t];
        EXPECT_EQ(out.failedAudit, 0);
        EXPECT_EQ(out.failedLayouts, 0);
        EXPECT_EQ(out.failedSets, 0);
        EXPECT_EQ(out.badReads, 0);
        ASSERT_EQ(out.ids.size(), static_cast<std::size_t>(kRowsPerThread));
        EXPECT_TRUE(std::is_sorted(out.ids.begin(), out.ids.end()));
        allIds.insert(out.ids.begin(), out.ids.end());

        // Each returned id is the row this thread wrote, in the order it wrote them.
        const std::string user = "client" + std::to_string(t);
        const auto rows = first.recent(kRowsPerThread, std::nullopt, user);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRowsPerThread));
        for (int i = 0; i < kRowsPerThread; ++i) {
            const ParamAuditRow& row = rows[kRowsPerThread - 1 - i];
            EXPECT_EQ(row.id, out.ids[i]);
            EXPECT_EQ(row.new_value, std::to_string(i));
        }
        const std::optional<std::string> lastLayout("layout " + std::to_string(kRowsPerThread - 1));
        EXPECT_EQ(((t % 2 == 0) ? first : second).loadLayout(user), lastLayout);
        EXPECT_EQ(reopened.loadLayout(user), lastLayout);
    }
    EXPECT_EQ(allIds.size(), static_cast<std::size_t>(kThreads * kRowsPerThread));

    const auto dump = Poco::JSON::Parser().parse(config.dumpJson()).extract<Poco::JSON::Object::Ptr>();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(dump->getValue<std::string>("thread." + std::to_string(t)), std::to_string(kRowsPerThread - 1));
    }
}

// A database that cannot be opened yet (its folder behind a link that leads nowhere, a disk not mounted)
// while several threads write and read, and the folder that comes part way: the retry thread opens the
// file while they go on, and nothing any of them wrote is lost or read back older than it was.
TEST(PersistenceConcurrency, WritersWhileTheRetriesOpenTheFileLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kRowsPerThread = 100;
    TemporaryFolder folder;
    ASSERT_EQ(::symlink(folder.file("later").c_str(), folder.file("link").c_str()), 0);
    const std::string db = folder.file("link/vantorel.db");
    Config config(db, std::chrono::seconds(1));
    Storage storage(db, std::chrono::seconds(1));
    config.setRetryDelayForTesting(std::chrono::milliseconds(5));
    storage.setRetryDelayForTesting(std::chrono::milliseconds(5));
    ASSERT_FALSE(config.isOpen());

    std::latch start(kThreads + 1);
    std::vector<int> badReads(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string user = "client" + std::to_string(t);
            start.arrive_and_wait();
            for (int i = 0; i < kRowsPerThread; ++i) {
                storage.logChange(user, "param", "key", "", std::to_string(i), "ws");
                storage.saveLayout(user, "layout " + std::to_string(i));
                config.set("thread." + std::to_string(t), std::to_string(i));
                if (storage.loadLayout(user) != std::optional<std::string>("layout " + std::to_string(i))) ++badReads[t];
                const auto dump = Poco::JSON::Parser().parse(config.dumpJson()).extract<Poco::JSON::Object::Ptr>();
                if (dump->optValue<std::string>("thread." + std::to_string(t), "") != std::to_string(i)) ++badReads[t];
            }
        });
    }
    start.arrive_and_wait();
    Poco::File(folder.file("later")).createDirectories();
    for (auto& thread : threads) thread.join();

    const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(config.isOpen() && storage.isOpen() && storage.recent(1000).size() == kThreads * kRowsPerThread)) {
        ASSERT_LT(std::chrono::steady_clock::now(), settled) << "what waited was not written once the file opened";
        std::this_thread::yield();
    }
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE("thread " + std::to_string(t));
        EXPECT_EQ(badReads[t], 0);
        const auto rows = storage.recent(kRowsPerThread, std::nullopt, "client" + std::to_string(t));
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRowsPerThread));
        // Newest first, in the order each thread wrote them, whether they waited or not.
        for (int i = 0; i < kRowsPerThread; ++i) EXPECT_EQ(rows[kRowsPerThread - 1 - i].new_value, std::to_string(i));
    }
    Config reopened(db);
    const auto dump = Poco::JSON::Parser().parse(reopened.dumpJson()).extract<Poco::JSON::Object::Ptr>();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(dump->getValue<std::string>("thread." + std::to_string(t)), std::to_string(kRowsPerThread - 1));
    }
}

} // namespace persistence_concurrency_test
} // namespace
