// Several threads writing to the database at once, through one shared object and through separate
// objects (separate sessions) on the same file: every write must succeed, none may be lost, and
// each audit id must be that of the caller's own row.
#include "persistence/Config.h"
#include "persistence/Storage.h"

#include "support/Peers.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
                if (!config.set("thread." + std::to_string(t), std::to_string(i))) ++out.failedSets;
                if (i % 10 == 0) {
                    const auto rows = storage.recent(5, std::nullopt, user);
                    if (rows.empty() || rows.front().username != user) ++out.badReads;
                    if (config.dumpJson().find("\"ui.theme\"") == std::string::npos) ++out.badReads;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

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
        EXPECT_EQ(second.loadLayout(user), std::optional<std::string>("layout " + std::to_string(kRowsPerThread - 1)));
    }
    EXPECT_EQ(allIds.size(), static_cast<std::size_t>(kThreads * kRowsPerThread));

    const auto dump = Poco::JSON::Parser().parse(config.dumpJson()).extract<Poco::JSON::Object::Ptr>();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(dump->getValue<std::string>("thread." + std::to_string(t)), std::to_string(kRowsPerThread - 1));
    }
}
