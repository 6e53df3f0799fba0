// The built service on JACK with its data folder on a small tmpfs of its own, stopped cleanly (which
// checkpoints the database and removes its write-ahead log, so that SQLite then needs room for a new
// shared-memory file to open it at all) and started again while that folder is full, or read-only: it is
// ready with audio within the service bound of 30 s, reads the UI settings the file holds, keeps a new one in
// force in memory and tells the browsers, and once the folder takes writes again stores it within 30 s,
// without a restart or a further request. The two cases run side by side, each with a service of its own
// on one JACK server.
#include "support/JackDummyServer.h"
#include "support/Peers.h"
#include "support/RawHttp.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/SmallDisk.h"
#include "support/TestText.h"
#include "support/WsMessages.h"

#include "persistence/Config.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace database_unavailable_service_jack_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

RawReply request(unsigned short port, const std::string& method, const std::string& body = {}) {
    return localJsonExchange(port, method, "/api/config", body);
}

// The items a storage state message names as not stored for the database.
std::vector<std::string> databaseItems(const Poco::JSON::Object::Ptr& message) {
    std::vector<std::string> items;
    const Poco::JSON::Array::Ptr files = message->getArray("unstored");
    for (std::size_t i = 0; files && i < files->size(); ++i) {
        const Poco::JSON::Object::Ptr file = files->getObject(static_cast<unsigned>(i));
        if (file->getValue<std::string>("file") != "vantorel.db") continue;
        const Poco::JSON::Array::Ptr names = file->getArray("items");
        for (std::size_t j = 0; names && j < names->size(); ++j) {
            items.push_back(names->getElement<std::string>(static_cast<unsigned>(j)));
        }
    }
    return items;
}

struct Case {
    const char* what;
    std::function<bool(SmallDisk&)> block;
    std::function<bool(SmallDisk&)> unblock;
};

// One case, from the first start to the stored setting; failures are the test's (gtest takes them from any
// thread).
void runCase(const Case& c, ServiceHome& home, SmallDisk& disk) {
    SCOPED_TRACE(c.what);
    {
        ServiceProcess first(VANTOREL_EXECUTABLE, {}, home.programData());
        ASSERT_TRUE(first.waitForLine(home.readyLine())) << joinLines(first.lines());
        const RawReply stored = request(home.port(), "PUT", R"({"ui.lang":"en"})");
        ASSERT_EQ(stored.body, R"({"ok":true,"updated":1})");
        first.signal(SIGTERM);
        ASSERT_EQ(first.exitCode(), std::optional<int>(0)) << joinLines(first.lines());
    }
    ASSERT_FALSE(Poco::File(disk.folder() + "/vantorel.db-wal").exists()) << "the clean stop left its journal";
    ASSERT_TRUE(c.block(disk));

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    const auto started = service.lines();
    EXPECT_TRUE(anyLineHolds(started, "vantorel engine started (sr=48000")) << joinLines(started);
    EXPECT_TRUE(anyLineHolds(started, "config: the database '" + disk.folder() + "/vantorel.db' cannot be opened ("))
        << joinLines(started);
    // What the file holds is read as it was left; a new setting is in force at once.
    EXPECT_NE(request(home.port(), "GET").body.find(R"("ui.lang":"en")"), std::string::npos);
    const RawReply kept = request(home.port(), "PUT", R"({"ui.mode":"light"})");
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, R"({"ok":true,"unstored":["ui.mode"],"updated":1})");
    auto browser = connectWs(home.port());
    const Poco::JSON::Object::Ptr told = readMessageUntil(*browser, "vantorel.storage.state", kBound);
    ASSERT_TRUE(told) << joinLines(service.lines());
    EXPECT_EQ(databaseItems(told), std::vector<std::string>{"ui.mode"}) << compactJson(told);

    ASSERT_TRUE(c.unblock(disk));
    const auto unblocked = std::chrono::steady_clock::now();
    const Poco::JSON::Object::Ptr storedAtLast =
        readMessageUntil(*browser, "vantorel.storage.state", kBound,
                         [](const Poco::JSON::Object::Ptr& message) { return databaseItems(message).empty(); });
    ASSERT_TRUE(storedAtLast) << joinLines(service.lines());
    EXPECT_LT(std::chrono::steady_clock::now() - unblocked, kBound);
    // Logged before the browsers are told, but the console line reaches this process through a pipe of its
    // own: it may come after the message.
    EXPECT_TRUE(service.waitForLine("config: the UI settings that waited are written to '"))
        << joinLines(service.lines());
    browser.reset();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), std::optional<int>(0)) << joinLines(service.lines());

    // In the file itself, not only in the service's memory.
    Config reopened(disk.folder() + "/vantorel.db");
    const std::string stored = reopened.dumpJson();
    EXPECT_NE(stored.find(R"("ui.mode":"light")"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("ui.lang":"en")"), std::string::npos) << stored;
}

} // namespace

TEST(DatabaseUnavailableServiceJack, AFullOrReadOnlyDataFolderStartsWithAudioAndStoresOnceItTakesWrites) {
    VANTOREL_REQUIRE_PEER("jackd");
    const Case cases[] = {
        {"a full data folder", [](SmallDisk& disk) { return disk.fill(); },
         [](SmallDisk& disk) {
             disk.free();
             return true;
         }},
        {"a read-only data folder", [](SmallDisk& disk) { return disk.setReadOnly(true); },
         [](SmallDisk& disk) { return disk.setReadOnly(false); }},
    };
    // The disks are mounted before any thread starts: the threads and the services they start see them.
    std::vector<std::unique_ptr<ServiceHome>> homes;
    std::vector<std::unique_ptr<SmallDisk>> disks;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        homes.push_back(std::make_unique<ServiceHome>(ServiceHome::Audio::Jack));
        Poco::File(homes.back()->root() + "/data").createDirectories();
        disks.push_back(std::make_unique<SmallDisk>(homes.back()->root() + "/data", "1m"));
        ASSERT_TRUE(disks.back()->error().empty()) << disks.back()->error();
    }
    JackDummyServer jack; // this process's JACK_DEFAULT_SERVER, which the services inherit
    std::vector<std::future<void>> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        runs.push_back(std::async(std::launch::async, [&, i] { runCase(cases[i], *homes[i], *disks[i]); }));
    }
    for (auto& run : runs) run.get();
}

} // namespace database_unavailable_service_jack_test
} // namespace
