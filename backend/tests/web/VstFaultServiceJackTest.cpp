// The built service with audio on JACK's dummy driver and a test plug-in that faults once, holding its own
// lock, in its 201st block: every browser learns that the slot faulted, the list and the next lists say
// so, the log has one warning for it, "settings.json" never stores it, and loading the slot again from
// the browser clears it.
#include "support/JackDummyServer.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestPlugin.h"
#include "support/TestText.h"
#include "support/WsMessages.h"
#include "support/WsTestHarness.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <functional>

namespace {
namespace vst_fault_service_jack_test {
using namespace vantorel::test;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// The next message of `type` (null after the bound); `holds` picks among several of that type.
Poco::JSON::Object::Ptr readUntil(Poco::Net::WebSocket& browser, const std::string& type,
                                  const std::function<bool(const Poco::JSON::Object::Ptr&)>& holds = nullptr) {
    return readMessageUntil(browser, type, kBound, holds);
}

// Lets `count` meter ticks pass: the engine's monitor thread sends one per cycle, the same cycle that
// reports plug-in faults. False when they do not come within the bound.
bool monitorCycles(Poco::Net::WebSocket& browser, int count) {
    for (int i = 0; i < count; ++i) {
        if (!readUntil(browser, "vantorel.meters.tick")) return false;
    }
    return true;
}

bool faulted(const Poco::JSON::Object::Ptr& slot) { return slot && slot->optValue<bool>("faulted", false); }

long countLines(const std::vector<std::string>& lines, const std::string& text) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

} // namespace

TEST(VstFaultServiceJack, AFaultedSlotIsShownToEveryBrowserLoggedOnceNeverStoredAndClearedByLoadingAgain) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack(48000, 256);
    ServiceHome home;
    const std::string plugin = TestPlugin::faultingOnceLocked();
    const std::string warning =
        "VST plugin 'Test Gain' in slot 3 faulted in processReplacing; it stays bypassed until it is loaded again";

    ServiceProcess service(VANTOREL_EXECUTABLE, {}, home.programData());
    ASSERT_TRUE(service.waitForLine(home.readyLine())) << joinLines(service.lines());
    auto a = connectWs(home.port(), "/ws");
    auto b = connectWs(home.port(), "/ws");
    for (auto* browser : {a.get(), b.get()}) {
        sendText(*browser, R"({"type":"ping"})");
        ASSERT_TRUE(readUntil(*browser, "pong"));
    }

    sendText(*a, R"({"type":"vantorel.vst.slot.load","slot":3,"path":")" + plugin + "\"}");
    // About a second of blocks later the plug-in faults; every browser gets the slot's update.
    for (auto* browser : {a.get(), b.get()}) {
        const auto update = readUntil(*browser, "vantorel.vst.slot.update",
                                      [](const Poco::JSON::Object::Ptr& m) { return faulted(m->getObject("slot")); });
        ASSERT_TRUE(update) << joinLines(service.lines());
        EXPECT_EQ(update->getObject("slot")->getValue<int>("slot"), 3);
    }
    sendText(*a, R"({"type":"vantorel.vst.list.request"})");
    const auto list = readUntil(*a, "vantorel.vst.list");
    ASSERT_TRUE(list);
    EXPECT_TRUE(faulted(list->getArray("slots")->getObject(2)));
    EXPECT_FALSE(list->getArray("slots")->getObject(0)->has("faulted"));

    // The monitor thread goes on running: still one line after several of its cycles.
    ASSERT_TRUE(monitorCycles(*a, 10));
    EXPECT_EQ(countLines(service.lines(), warning), 1) << joinLines(service.lines());
    EXPECT_EQ(countLines(service.lines(), "faulted in"), 1);

    // Stored without the flag (the load was stored; the fault changes nothing there).
    std::ifstream in(home.settingsFile());
    std::stringstream text;
    text << in.rdbuf();
    const auto stored = parseObject(text.str())->getObject("vst")->getObject("slot3");
    EXPECT_EQ(stored->getValue<std::string>("path"), plugin);
    EXPECT_FALSE(stored->has("faulted"));

    // Loading it again (the browser's "load again" sends the same message) clears the flag. The test
    // build faults only once per process, so the new instance keeps running.
    sendText(*b, R"({"type":"vantorel.vst.slot.load","slot":3,"path":")" + plugin + "\"}");
    const auto again = readUntil(*b, "vantorel.vst.list");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->getArray("slots")->getObject(2)->has("faulted"));
    ASSERT_TRUE(monitorCycles(*b, 10));
    sendText(*b, R"({"type":"vantorel.vst.list.request"})");
    const auto later = readUntil(*b, "vantorel.vst.list");
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->getArray("slots")->getObject(2)->has("faulted"));
    EXPECT_EQ(countLines(service.lines(), "faulted in"), 1);
    EXPECT_EQ(countLines(service.lines(), "is still busy on the audio thread"), 0);

    for (auto* browser : {a.get(), b.get()}) browser->shutdown();
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0) << joinLines(service.lines());
}

} // namespace vst_fault_service_jack_test
} // namespace
