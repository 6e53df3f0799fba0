// A plug-in in the running chain (JACK's dummy driver) that faults once while holding its own lock: had it
// been entered again, the audio thread would wait on that lock and JACK would drop the engine's client.
// Instead every later block passes the slot dry without entering it, one warning names it, and the
// engine's client stays on the server.
#include "engines/frame/BlockHandler.h"
#include "engines/host/VantorelEngine.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/TestPlugin.h"
#include "vst/VstManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_plugin_fault_jack_test {
using namespace vantorel;
using test::JackDummyServer;
using test::JackTestClient;
using test::LogRecorder;
using test::TestPlugin;

namespace {

const std::string kClientPrefix = "quillbrook.vantorel";

EngineConfig jackConfig() {
    EngineConfig c;
    c.api = "asio"; // the JACK back end on this platform
    c.realtime = false;
    return c;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::size_t faultWarnings(const LogRecorder& log) {
    std::size_t count = 0;
    for (const std::string& text : log.texts("vantorel.vst", Poco::Message::PRIO_WARNING)) {
        count += text == "VST plugin 'Test Gain' in slot 1 faulted in processReplacing; it stays bypassed until it "
                         "is loaded again";
    }
    return count;
}

} // namespace

TEST(VstPluginFaultJack, APluginThatFaultedHoldingItsLockIsBypassedAndTheJackClientStays) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server(48000, 256);
    TestPlugin plugin;
    LogRecorder log({"vantorel.vst"});
    VantorelEngine engine{jackConfig()};
    VstManager& plugins = *engine.vstManager();
    auto blocks = std::make_shared<std::atomic<uint64_t>>(0);
    engine.blockHooks.clock = [blocks] {
        blocks->fetch_add(1, std::memory_order_relaxed);
        return steadyClockNs();
    };

    ASSERT_TRUE(plugins.loadPlugin(1, TestPlugin::withVstPluginMain()));
    plugin.faultAfterBlocks(200);
    plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_SEGV_HOLDING_LOCK);
    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        engine.start();
    }
    ASSERT_TRUE(engine.running.load());

    ASSERT_TRUE(waitUntil([&] { return plugins.getSlotConfig(1).faulted; }, std::chrono::seconds(30)))
        << "the plug-in never faulted (" << plugin.processEntries() << " blocks entered)";
    const int64_t entries = plugin.processEntries();
    EXPECT_EQ(entries, 201);
    const uint64_t from = blocks->load();
    // 1000 blocks take 5.3 s at this period; one that waited on the plug-in's lock would take 10 s alone.
    ASSERT_TRUE(waitUntil([&] { return blocks->load() >= from + 1000; }, std::chrono::seconds(60)))
        << "the audio stalled after the fault: " << blocks->load() - from << " blocks";
    EXPECT_EQ(plugin.processEntries(), entries) << "the faulted plug-in was entered again";
    EXPECT_FALSE(plugin.holdTimedOut()) << "a block waited on the lock the plug-in left held";
    EXPECT_TRUE(engine.running.load());

    // Reported by the engine's monitor thread, once.
    EXPECT_TRUE(waitUntil([&] { return faultWarnings(log) >= 1; }, std::chrono::seconds(10)));
    const uint64_t reportedAt = blocks->load();
    ASSERT_TRUE(waitUntil([&] { return blocks->load() >= reportedAt + 200; }, std::chrono::seconds(30)));
    EXPECT_EQ(faultWarnings(log), 1u);

    // The server still has the engine's client: a client of the test finds its ports and connects.
    JackTestClient witness("fault-witness", 2, 4096);
    EXPECT_TRUE(witness.connectTo(kClientPrefix));

    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        engine.stop();
    }
}

} // namespace vst_plugin_fault_jack_test
} // namespace
