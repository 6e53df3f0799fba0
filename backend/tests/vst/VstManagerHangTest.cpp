// A plug-in call the audio thread does not come back from: the manager names the slot, the call and the
// plug-in once the thread has been inside for the limit, and a slot marked for it is held back at the next
// start with the reason in its record (never in the stored block) until it is loaded again.
#include "vst/VstManager.h"
#include "vst/VstLoadMarkers.h"

#include "platform/faults/FaultGuard.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/TestPlugin.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_manager_hang_test {
using namespace vantorel;
using test::LogRecorder;
using test::TemporaryFolder;
using test::TestPlugin;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One block of slot `slot` on a thread of its own, as the audio thread runs it.
class OneBlock {
public:
    OneBlock(VstManager& manager, int slot)
        : thread_([&manager, slot] {
              platform::FaultGuard::prepareThread();
              std::vector<float> samples(512, 0.25f);
              manager.processSlot(slot, samples.data(), samples.data(), 256, 2);
          }) {}
    ~OneBlock() { thread_.join(); }

private:
    std::thread thread_;
};

bool waitFor(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

} // namespace

TEST(VstManagerHang, ABlockThatDoesNotReturnIsNamedOnceItHasBeenInsideForTheLimit) {
    TestPlugin plugin;
    VstManager manager;
    ASSERT_TRUE(manager.loadPlugin(3, TestPlugin::withVstPluginMain()));
    ASSERT_TRUE(manager.loadPlugin(5, TestPlugin::withVstPluginMain()));
    EXPECT_FALSE(manager.stuckAudioCall(steadyNs() + 10 * kSecond, kSecond)) << "no slot has run yet";

    plugin.holdBlocks(true);
    std::optional<VstManager::StuckCall> early;
    std::optional<VstManager::StuckCall> late;
    {
        OneBlock audio(manager, 3);
        ASSERT_TRUE(waitFor([&] { return plugin.blocksInside() == 1; })) << "the block never went in";
        const int64_t now = steadyNs();
        early = manager.stuckAudioCall(now, kSecond);
        late = manager.stuckAudioCall(now + 2 * kSecond, kSecond);
        plugin.holdBlocks(false);
    }
    EXPECT_FALSE(early) << "inside for less than the limit";
    ASSERT_TRUE(late);
    EXPECT_EQ(late->slot, 3);
    EXPECT_EQ(late->call, "processReplacing");
    EXPECT_EQ(late->name, "Test Gain");
    EXPECT_EQ(late->path, TestPlugin::withVstPluginMain());
    EXPECT_GE(late->insideNs, 2 * kSecond - kSecond / 2);
    EXPECT_LE(late->insideNs, 2 * kSecond + kSecond / 2);
    EXPECT_FALSE(plugin.holdTimedOut());
    // Once the block returned, nothing is stuck, however late one looks.
    EXPECT_FALSE(manager.stuckAudioCall(steadyNs() + 10 * kSecond, kSecond));
}

TEST(VstManagerHang, ASlotMarkedForAStuckCallIsHeldBackAtTheNextStartWithItsReasonUntilLoadedAgain) {
    const std::string good = TestPlugin::withVstPluginMain();
    const std::string other = TestPlugin::withBoth();
    const std::string reason = VstManager::stuckCallReason("processReplacing");
    EXPECT_EQ(reason, "processReplacing did not return on the audio thread");
    TemporaryFolder data;
    {
        VstManager unmarked;
        EXPECT_FALSE(unmarked.holdBackAtNextStart(2, good, reason)) << "no marker folder: nothing to write";
        VstManager running;
        running.setLoadMarkerFolder(data.path());
        EXPECT_TRUE(running.holdBackAtNextStart(2, good, reason));
        // The record could not be read: whatever is stored for the slot is held back.
        EXPECT_TRUE(running.holdBackAtNextStart(4, "", reason));
    }

    const std::string storedSlot2 = R"({"enabled":false,"name":"Stuck","params":[{"id":0,"value":0.5}],"path":")" +
                                    good + R"(","wet_dry":0.75})";
    const std::string stored = R"({"scan_paths":[],"slot1":{"path":")" + good + R"("},"slot2":)" + storedSlot2 +
                               R"(,"slot4":{"path":")" + other + R"("}})";
    TestPlugin plugin;
    LogRecorder log({"vantorel.vst"});
    VstManager next;
    next.setLoadMarkerFolder(data.path());
    next.loadConfig(stored);

    EXPECT_EQ(next.getSlotConfig(1).name, "Test Gain") << "an unmarked slot loads as ever";
    for (const int slot : {2, 4}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const VstSlotConfig record = next.getSlotConfig(slot);
        EXPECT_EQ(record.held_back, reason);
        EXPECT_FALSE(record.crashed_at_start);
        EXPECT_TRUE(record.params.empty()) << "not loaded";
        const auto listed = next.vstListJson()->getArray("slots")->getObject(static_cast<unsigned>(slot - 1));
        EXPECT_EQ(listed->optValue<std::string>("held_back", ""), reason) << compact(listed);
        EXPECT_FALSE(listed->has("crashed_at_start"));
        std::size_t warnings = 0;
        for (const std::string& text : log.texts("vantorel.vst", Poco::Message::PRIO_WARNING)) {
            warnings += text.find("VST slot " + std::to_string(slot) + ": ") == 0 &&
                        text.find("is held back and not loaded: " + reason + " at an earlier run; load it again "
                                  "from the plug-in panel to retry") != std::string::npos;
        }
        EXPECT_EQ(warnings, 1u);
    }
    EXPECT_TRUE(log.texts("vantorel.vst", Poco::Message::PRIO_ERROR).empty()) << "the run that saw it said so";
    // The stored block keeps the slot exactly as it was stored.
    EXPECT_EQ(compact(parse(next.vstConfigJson())->getObject("slot2")), storedSlot2);

    // Loaded again from the panel: in, and the mark is gone.
    ASSERT_TRUE(next.loadPlugin(2, good));
    EXPECT_TRUE(next.getSlotConfig(2).held_back.empty());
    EXPECT_FALSE(next.vstListJson()->getArray("slots")->getObject(1)->has("held_back"));
    EXPECT_FALSE(Poco::File(data.path() + "/vst-loading-slot2.json").exists());
    EXPECT_TRUE(Poco::File(data.path() + "/vst-loading-slot4.json").exists());
}

// An operator's load or unload of the slot while the audio thread is stuck in it gives up waiting for the
// thread (the stuck plug-in is set aside) and changes the slot's record: the stuck call is still named by
// the plug-in it is in, so the error line and the hold-back name that one, and the plug-in loaded in its
// place starts at the next start as any other.
TEST(VstManagerHang, AStuckCallIsNamedByThePluginItIsInEvenOnceTheSlotHoldsAnother) {
    const std::string stuckPath = TestPlugin::withVstPluginMain();
    const std::string otherPath = TestPlugin::withBoth();
    const struct {
        const char* name;
        bool replaced; // else unloaded
    } cases[] = {{"replaced by an operator's load", true}, {"unloaded by the operator", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder data;
        TestPlugin plugin(stuckPath);
        TestPlugin other(otherPath);
        other.setName("Innocent");
        VstManager manager;
        manager.setLoadMarkerFolder(data.path());
        ASSERT_TRUE(manager.loadPlugin(3, stuckPath));

        plugin.holdBlocks(true);
        std::optional<VstManager::StuckCall> stuck;
        {
            OneBlock audio(manager, 3);
            ASSERT_TRUE(waitFor([&] { return plugin.blocksInside() == 1; })) << "the block never went in";
            if (c.replaced) {
                ASSERT_TRUE(manager.loadPlugin(3, otherPath));
            } else {
                manager.unloadSlot(3);
            }
            EXPECT_EQ(manager.getSlotConfig(3).path, c.replaced ? otherPath : "");
            stuck = manager.stuckAudioCall(steadyNs() + 2 * kSecond, kSecond);
            plugin.holdBlocks(false);
        }
        ASSERT_TRUE(stuck);
        EXPECT_EQ(stuck->slot, 3);
        EXPECT_EQ(stuck->name, "Test Gain");
        EXPECT_EQ(stuck->path, stuckPath);
        EXPECT_FALSE(plugin.holdTimedOut());

        // The stuck plug-in is marked; what the slot now stores is not held back by it.
        ASSERT_TRUE(manager.holdBackAtNextStart(3, stuck->path, VstManager::stuckCallReason(stuck->call)));
        VstManager next;
        next.setLoadMarkerFolder(data.path());
        next.loadConfig(manager.vstConfigJson());
        const VstSlotConfig record = next.getSlotConfig(3);
        EXPECT_TRUE(record.held_back.empty()) << record.held_back;
        EXPECT_EQ(record.name, c.replaced ? "Innocent" : "");
    }
}

// A new run in place of this one cuts short the reloads of stored slots still under way: their markers go,
// so their plug-ins load at the next start, and a reload begun afterwards marks nothing. The stuck slot's
// hold-back stays, also once a reload of that slot that was under way returns.
TEST(VstManagerHang, LoadsCutShortByANewRunHoldNothingBackWhileTheStuckSlotStaysHeldBack) {
    const std::string good = TestPlugin::withVstPluginMain();
    const std::string block = R"({"slot1":{"path":")" + good + R"("},"slot2":{"path":")" + good +
                              R"("},"slot3":{"path":")" + good + R"("}})";
    const std::string reason = VstManager::stuckCallReason("processReplacing");
    TemporaryFolder data;
    const VstLoadMarkers markers(data.path());
    TestPlugin plugin;
    {
        VstManager manager;
        manager.setLoadMarkerFolder(data.path());
        plugin.holdEntry(true);
        std::vector<std::thread> reloads;
        for (const int slot : {1, 2}) reloads.emplace_back([&manager, &block, slot] { manager.reloadSlot(slot, block); });
        ASSERT_TRUE(waitFor([&] { return plugin.entriesInside() == 2; })) << "the reloads never entered the plug-in";
        ASSERT_TRUE(markers.find(1) && markers.find(2)) << "loads under way are marked";

        // The monitor holds slot 1 back (its plug-in is stuck on the audio thread); the restart follows.
        ASSERT_TRUE(manager.holdBackAtNextStart(1, good, reason));
        manager.dropLoadsInFlight();
        EXPECT_FALSE(markers.find(2));
        EXPECT_EQ(markers.reason(1), reason);
        reloads.emplace_back([&manager, &block] { manager.reloadSlot(3, block); });
        ASSERT_TRUE(waitFor([&] { return plugin.entriesInside() == 3; }));
        EXPECT_FALSE(markers.find(3)) << "a load begun after the drop is not marked";

        plugin.holdEntry(false);
        for (std::thread& reload : reloads) reload.join();
        EXPECT_FALSE(plugin.holdTimedOut());
        EXPECT_EQ(markers.reason(1), reason) << "the returning reload of the stuck slot took its hold-back away";
        EXPECT_FALSE(markers.find(2) || markers.find(3));
    }

    VstManager next;
    next.setLoadMarkerFolder(data.path());
    next.loadConfig(block);
    EXPECT_EQ(next.getSlotConfig(1).held_back, reason);
    for (const int slot : {2, 3}) {
        const VstSlotConfig record = next.getSlotConfig(slot);
        EXPECT_EQ(record.name, "Test Gain") << "slot " << slot;
        EXPECT_FALSE(record.crashed_at_start) << "slot " << slot;
        EXPECT_TRUE(record.held_back.empty()) << "slot " << slot;
    }
}

// With the markers unwritable (a full disk, stood in for by folders at their temporary names) a hold-back
// still reaches the new run in place of this one, through what it is handed: the slots named there are held
// back with their reasons, marker or not, a reload from the settings leaves them alone, and they are handed
// on again should that run be replaced too; a slot whose marker the disk takes again is marked as well, so a
// later start holds it back by itself. A hold names its plug-in: another one stored in the slot loads.
TEST(VstManagerHang, WithTheMarkersUnwritableAHoldBackReachesTheNewRunAndIsMarkedOnceTheDiskTakesIt) {
    const std::string good = TestPlugin::withVstPluginMain();
    const std::string other = TestPlugin::withBoth();
    const std::string stuck = VstManager::stuckCallReason("processReplacing");
    const std::string queued = VstManager::stuckCallReason("setParameter or effSetProgram (queued changes)");
    TemporaryFolder data;
    const VstLoadMarkers markers(data.path());
    for (const int slot : {2, 3, 5}) Poco::File(markers.fileOf(slot) + ".tmp").createDirectories();

    std::string handedOver;
    {
        VstManager running;
        running.setLoadMarkerFolder(data.path());
        EXPECT_FALSE(running.holdBackAtNextStart(2, good, stuck)) << "the marker cannot be written";
        EXPECT_FALSE(running.holdBackAtNextStart(5, "", queued));
        EXPECT_FALSE(running.holdBackAtNextStart(3, other, stuck));
        EXPECT_EQ(running.heldBackForNewRun().size(), 3u);
        handedOver = encodeHeldBackSlots(running.heldBackForNewRun());
    }
    EXPECT_FALSE(markers.find(2) || markers.find(3) || markers.find(5));
    // The disk takes slot 5's marker again by the time the new run starts.
    Poco::File(markers.fileOf(5) + ".tmp").remove();

    const std::string block = R"({"slot1":{"path":")" + good + R"("},"slot2":{"path":")" + good +
                              R"(","wet_dry":0.5},"slot3":{"path":")" + good + R"("},"slot5":{"path":")" + other +
                              R"("}})";
    TestPlugin plugin;
    VstManager next;
    next.setLoadMarkerFolder(data.path());
    std::vector<std::string> refused;
    next.setHeldBackByEarlierRun(decodeHeldBackSlots(handedOver, refused));
    ASSERT_TRUE(refused.empty());
    next.loadConfig(block);

    EXPECT_EQ(next.getSlotConfig(1).name, "Test Gain");
    EXPECT_EQ(next.getSlotConfig(3).name, "Test Gain") << "the hold named another plug-in";
    EXPECT_TRUE(next.getSlotConfig(3).held_back.empty());
    EXPECT_EQ(next.getSlotConfig(2).held_back, stuck);
    EXPECT_TRUE(next.getSlotConfig(2).params.empty()) << "not loaded";
    EXPECT_EQ(next.getSlotConfig(5).held_back, queued);
    EXPECT_FALSE(markers.find(2)) << "still unwritable";
    EXPECT_EQ(markers.find(5), std::optional<std::string>(other));
    EXPECT_EQ(markers.reason(5), queued);
    EXPECT_EQ(compact(parse(next.vstConfigJson())->getObject("slot2")), R"({"path":")" + good + R"(","wet_dry":0.5})")
        << "kept as stored";

    VstLoadFailure failure;
    EXPECT_FALSE(next.reloadSlot(2, block, &failure)) << "a reload from the settings would load what hung";
    EXPECT_EQ(failure.refusal, VstLoadRefusal::HeldBack);
    EXPECT_EQ(failure.storedPath, good);
    EXPECT_TRUE(next.getSlotConfig(2).params.empty());

    // Replaced in its turn, it hands both on; once slot 2 is loaded again from the panel, only slot 5.
    std::vector<int> handedOn;
    for (const VstHeldBackSlot& held : next.heldBackForNewRun()) handedOn.push_back(held.slot);
    EXPECT_EQ(handedOn, (std::vector<int>{2, 5}));
    ASSERT_TRUE(next.loadPlugin(2, good));
    EXPECT_TRUE(next.getSlotConfig(2).held_back.empty());
    handedOn.clear();
    for (const VstHeldBackSlot& held : next.heldBackForNewRun()) handedOn.push_back(held.slot);
    EXPECT_EQ(handedOn, (std::vector<int>{5}));
}

} // namespace vst_manager_hang_test
} // namespace
