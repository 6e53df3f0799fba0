// The plug-in scan under ThreadSanitizer: several threads start scans, change the scan folders and read
// the list while scans run and complete, and managers are destroyed while their scan is still walking.
// A scan thread started twice, a thread object replaced while it runs, or the list read while it is
// replaced shows as a report (or as std::terminate for a joinable thread overwritten).
#include "vst/VstManager.h"

#include "support/BoundedWait.h"
#include "support/Peers.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_manager_scan_concurrency_test {
using namespace vantorel;
namespace fs = std::filesystem;

namespace {

// Keeps the scans' information lines out of the test output.
class QuietScanLog {
public:
    QuietScanLog() : level_(Poco::Logger::get("vantorel.vst").getLevel()) {
        Poco::Logger::get("vantorel.vst").setLevel(Poco::Message::PRIO_ERROR);
    }
    ~QuietScanLog() { Poco::Logger::get("vantorel.vst").setLevel(level_); }

private:
    int level_;
};

void makeTree(const std::string& root, int folders) {
    for (int i = 0; i < folders; ++i) {
        const std::string folder = root + "/f" + std::to_string(i) + "/inner";
        fs::create_directories(folder);
        std::ofstream(folder + "/p" + std::to_string(i) + ".so") << "x";
    }
}

} // namespace

TEST(VstManagerScanConcurrency, StartsFolderChangesAndReadsMeetRunningScans) {
    QuietScanLog quiet;
    test::TemporaryFolder folder;
    makeTree(folder.path() + "/a", 20);
    makeTree(folder.path() + "/b", 20);
    VstManager manager;
    manager.addScanPath(folder.path() + "/a");
    std::atomic<int> completed{0};
    manager.setOnScanComplete([&] {
        // On the scan thread, with no lock of the manager held.
        const auto plugins = manager.getPlugins();
        completed.fetch_add(plugins.empty() ? 1000 : 1);
    });

    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) manager.startScan();
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            manager.addScanPath(folder.path() + "/b");
            manager.removeScanPath(folder.path() + "/b");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            const auto plugins = manager.getPlugins();
            const auto list = manager.vstListJson();
            for (const VstPluginInfo& plugin : plugins) EXPECT_FALSE(plugin.path.empty());
            EXPECT_TRUE(list->has("scanning"));
        }
    });
    for (std::thread& thread : threads) thread.join();
    // scanning drops before the callback runs: wait for both.
    ASSERT_TRUE(test::waitBounded([&] { return !manager.scanning() && completed.load() >= 1; }));
    EXPECT_LT(completed.load(), 1000) << "a completed scan of a folder with plug-ins found none";
    EXPECT_GE(manager.getPlugins().size(), 20u);
}

TEST(VstManagerScanConcurrency, DestructionMeetsScansAtEveryStage) {
    QuietScanLog quiet;
    test::TemporaryFolder folder;
    makeTree(folder.path(), 200);
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> calls{0};
        auto manager = std::make_unique<VstManager>();
        manager->addScanPath(folder.path());
        manager->setOnScanComplete([&calls] { calls.fetch_add(1); });
        manager->startScan();
        // Sometimes destroyed before the scan thread runs, sometimes while it walks or calls back.
        for (int spin = 0; spin < round * 50; ++spin) std::this_thread::yield();
        manager.reset();
        EXPECT_LE(calls.load(), 1);
    }
}

} // namespace vst_manager_scan_concurrency_test
} // namespace
