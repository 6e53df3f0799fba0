// The plug-in slot and plug-in scan messages, dispatched as if a browser had sent them, against a real
// engine (no audio) with its plug-in host: what each browser receives, what the slots and the scan
// folders hold afterwards, and the "vst" text the settings keep. Where a test needs what the service
// adds, it installs the service's own slot-update, list and persistence callbacks.
#include "web/messages/VstMessages.h"

#include "core/MessageFields.h"

#include "service/VantorelService.h"
#include "platform/libraries/SharedLibrary.h"
#include "vst/VstHeldBackSlots.h"
#include "vst/VstLoadMarkers.h"
#include "vst/VstManager.h"
#include "vst/VstPluginInfo.h"

#include "support/BoundedWait.h"
#include "support/DispatcherFixture.h"
#include "support/LogRecorder.h"
#include "support/TestPlugin.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_messages_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr auto kLimit = std::chrono::seconds(20);
const std::string kScanStart = "Starting VST plugin scan";

std::string compactText(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// The plug-in host's log: keeps every line and, for the tests that need a scan to stay running, holds the
// scan thread at its first line until the test opens it (bounded, so a broken test ends).
class ScanLog : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::unique_lock<std::mutex> lock(mutex_);
        lines_.push_back(message.getText());
        if (!holding_ || message.getText().rfind(kScanStart, 0) != 0) return;
        ++held_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, kLimit, [this] { return !holding_; })) timedOut_ = true;
    }
    void hold() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kLimit, [this] { return held_ > 0; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = false;
        changed_.notify_all();
    }
    bool timedOut() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return timedOut_;
    }
    long scansStarted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [](const std::string& line) { return line.rfind(kScanStart, 0) == 0; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool holding_ = false;
    int held_ = 0;
    bool timedOut_ = false;
};

class VstMessages : public DispatcherFixture {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        Poco::Logger& logger = Poco::Logger::get("vantorel.vst");
        savedChannel = logger.getChannel();
        savedLevel = logger.getLevel();
        logger.setChannel(Poco::Channel::Ptr(scanLog.get(), true));
        logger.setLevel(Poco::Message::PRIO_INFORMATION);
        // Scans walk one small folder of this test instead of the machine's plug-in folders.
        for (const std::string& folder : scanPaths()) plugins().removeScanPath(folder);
        Poco::File(folder.file("scan")).createDirectories();
        std::ofstream(folder.file("scan/found.so")) << "x";
        plugins().addScanPath(folder.file("scan"));
    }

    void TearDown() override {
        // A scan still running must not outlive the channel it writes to.
        scanLog->open();
        EXPECT_TRUE(waitBounded([this] { return !plugins().scanning(); })) << "a scan did not end";
        plugins().setOnSlotChanged(nullptr);
        plugins().setOnConfigChanged(nullptr);
        plugins().setOnScanComplete(nullptr);
        Poco::Logger& logger = Poco::Logger::get("vantorel.vst");
        logger.setChannel(savedChannel);
        logger.setLevel(savedLevel);
        DispatcherFixture::TearDown();
    }

    VstManager& plugins() { return *engine.vstManager(); }

    std::vector<std::string> scanPaths() {
        std::vector<std::string> paths;
        const Poco::JSON::Array::Ptr array = plugins().vstListJson()->getArray("scan_paths");
        for (std::size_t i = 0; i < array->size(); ++i) paths.push_back(array->getElement<std::string>(i));
        return paths;
    }

    // What the service installs: slot updates and the list after a scan to every client, the "vst" text
    // into the settings.
    void installServiceCallbacks() {
        WsClientRegistry* clients = &registry;
        VantorelEngine* processor = &engine;
        Settings* store = settings.get();
        plugins().setOnConfigChanged([store](const std::string& text) { store->setVstJson(text); });
        plugins().setOnSlotChanged([clients](const VstSlotConfig& slot) { broadcastVstSlotUpdate(clients, slot); });
        plugins().setOnScanComplete([clients, processor] { broadcastVstList(clients, processor); });
    }

    std::string listNow() { return compactText(plugins().vstListJson()); }

    std::string slotUpdate(int slot) {
        Poco::JSON::Object::Ptr message = new Poco::JSON::Object;
        message->set("slot", slotConfigToJson(plugins().getSlotConfig(slot)));
        message->set("type", "vantorel.vst.slot.update");
        return compactText(message);
    }

    bool waitScanEnded() { return waitBounded([this] { return !plugins().scanning(); }); }

    Poco::AutoPtr<ScanLog> scanLog{new ScanLog};
    Poco::Channel::Ptr savedChannel;
    int savedLevel = 0;
};

TEST_F(VstMessages, ListGoesToTheSenderAloneAsTheCompactHostList) {
    ASSERT_TRUE(settings->setVstJson("sentinel"));
    fromA(R"({"type":"vantorel.vst.list.request"})");
    const std::string text = nextA();
    EXPECT_EQ(text, listNow());
    const auto list = parse(text);
    EXPECT_EQ(list->getValue<std::string>("type"), "vantorel.vst.list");
    EXPECT_EQ(list->getArray("slots")->size(), 8u);
    EXPECT_EQ(text.find("\n"), std::string::npos);
    expectNothingMoreForA();
    expectNothingMoreForB();
    EXPECT_EQ(settings->vstJson(), "sentinel");
    EXPECT_EQ(scanLog->scansStarted(), 0);
}

TEST_F(VstMessages, ScanBroadcastsTheListWhileItRunsAndTheHostSendsItAgainAtTheEnd) {
    installServiceCallbacks();
    ASSERT_TRUE(settings->setVstJson("sentinel"));
    // The scan stays at its first line until the test lets it go on.
    scanLog->hold();
    fromA(R"({"type":"vantorel.vst.scan"})");
    ASSERT_TRUE(scanLog->waitHeld());
    for (const std::string& text : {nextA(), nextB()}) {
        const auto list = parse(text);
        EXPECT_EQ(list->getValue<std::string>("type"), "vantorel.vst.list");
        EXPECT_TRUE(list->getValue<bool>("scanning"));
        EXPECT_EQ(list->getArray("plugins")->size(), 0u) << "no scan has completed yet";
    }

    // A second scan message while the first runs starts nothing and still tells everybody.
    fromB(R"({"type":"vantorel.vst.scan"})");
    for (const std::string& text : {nextA(), nextB()}) EXPECT_TRUE(parse(text)->getValue<bool>("scanning"));
    EXPECT_EQ(scanLog->scansStarted(), 1);

    scanLog->open();
    for (const std::string& text : {nextA(), nextB()}) {
        const auto list = parse(text);
        EXPECT_EQ(list->getValue<std::string>("type"), "vantorel.vst.list");
        EXPECT_FALSE(list->getValue<bool>("scanning"));
        const auto found = list->getArray("plugins");
        ASSERT_EQ(found->size(), 1u);
        EXPECT_EQ(found->getObject(0)->getValue<std::string>("path"), folder.file("scan/found.so"));
    }
    EXPECT_FALSE(scanLog->timedOut());
    ASSERT_TRUE(waitScanEnded());
    expectNothingMoreForA();
    expectNothingMoreForB();
    EXPECT_EQ(scanLog->scansStarted(), 1) << "one scan for two messages";
    EXPECT_EQ(settings->vstJson(), "sentinel") << "a scan changes nothing stored";
}

TEST_F(VstMessages, ScanFolderMessagesStoreScanAndBroadcastUnlessThePathIsEmpty) {
    const std::string scanFolder = folder.file("scan");
    const std::string more = folder.file("more");
    Poco::File(more).createDirectories();
    struct Case {
        const char* label;
        std::string message;
        bool acts;                            // stores "vst" and broadcasts the list
        bool scans;                           // starts a scan
        std::vector<std::string> pathsAfter;  // the scan folders afterwards
    };
    const std::vector<Case> cases = {
        {"add without a path", R"({"type":"vantorel.vst.scanpath.add"})", false, false, {scanFolder}},
        {"add an empty path", R"({"type":"vantorel.vst.scanpath.add","path":""})", false, false, {scanFolder}},
        {"add a null path", R"({"type":"vantorel.vst.scanpath.add","path":null})", false, false, {scanFolder}},
        {"add a folder", R"({"type":"vantorel.vst.scanpath.add","path":")" + more + "\"}", true, true,
         {scanFolder, more}},
        {"add it again", R"({"type":"vantorel.vst.scanpath.add","path":")" + more + "\"}", true, true,
         {scanFolder, more}},
        {"remove without a path", R"({"type":"vantorel.vst.scanpath.remove"})", false, false, {scanFolder, more}},
        {"remove an empty path", R"({"type":"vantorel.vst.scanpath.remove","path":""})", false, false,
         {scanFolder, more}},
        {"remove a folder not listed", R"({"type":"vantorel.vst.scanpath.remove","path":"/nowhere"})", true, false,
         {scanFolder, more}},
        {"remove the first folder", R"({"type":"vantorel.vst.scanpath.remove","path":")" + scanFolder + "\"}", true,
         false, {more}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(waitScanEnded());
        ASSERT_TRUE(settings->setVstJson("sentinel"));
        const long scansBefore = scanLog->scansStarted();

        fromA(c.message);
        if (c.acts) {
            const std::string atA = nextA();
            EXPECT_EQ(nextB(), atA);
            EXPECT_EQ(typeOf(atA), "vantorel.vst.list");
            const auto listed = parse(atA)->getArray("scan_paths");
            std::vector<std::string> paths;
            for (std::size_t i = 0; i < listed->size(); ++i) paths.push_back(listed->getElement<std::string>(i));
            EXPECT_EQ(paths, c.pathsAfter) << "the list shows the folders after the change";
            EXPECT_EQ(settings->vstJson(), plugins().vstConfigJson());
        } else {
            EXPECT_EQ(settings->vstJson(), "sentinel");
        }
        expectNothingMoreForA();
        expectNothingMoreForB();
        EXPECT_EQ(scanPaths(), c.pathsAfter);
        if (c.scans) {
            // The scan thread writes its first line on its own time.
            EXPECT_TRUE(waitBounded([&] { return scanLog->scansStarted() > scansBefore; })) << "no scan started";
            ASSERT_TRUE(waitScanEnded());
        } else {
            // A scan is marked as running before the start returns.
            EXPECT_FALSE(plugins().scanning());
        }
        EXPECT_EQ(scanLog->scansStarted() - scansBefore, c.scans ? 1 : 0);
    }
}

TEST_F(VstMessages, SlotLoadAndUnloadStoreAndBroadcastTheList) {
    TestPlugin control;
    const std::string plugin = TestPlugin::withVstPluginMain();
    const std::string missing = folder.file("missing.so");
    struct Case {
        const char* label;
        std::string message;
        bool stored;
        std::vector<std::string> pathsAfter;  // slots 1 to 3 afterwards
        std::string refused;                  // the reason the sender is told after the list; "": none
    };
    const std::vector<Case> cases = {
        {"load without a slot", R"({"type":"vantorel.vst.slot.load","path":")" + plugin + "\"}", true,
         {plugin, "", ""}, ""},
        {"load without a path", R"({"type":"vantorel.vst.slot.load","slot":3})", false, {plugin, "", ""}, ""},
        {"load an empty path", R"({"type":"vantorel.vst.slot.load","slot":3,"path":""})", false, {plugin, "", ""}, ""},
        {"load into slot 3", R"({"type":"vantorel.vst.slot.load","slot":3,"path":")" + plugin + "\"}", true,
         {plugin, "", plugin}, ""},
        {"a failed load keeps the plug-in", R"({"type":"vantorel.vst.slot.load","slot":3,"path":")" + missing + "\"}",
         true, {plugin, "", plugin}, "not_loadable"},
        {"a failed load into an empty slot", R"({"type":"vantorel.vst.slot.load","slot":2,"path":")" + missing + "\"}",
         true, {plugin, "", plugin}, "not_loadable"},
        {"load into slot 9", R"({"type":"vantorel.vst.slot.load","slot":9,"path":")" + plugin + "\"}", true,
         {plugin, "", plugin}, "no_such_slot"},
        {"load into slot 2", R"({"type":"vantorel.vst.slot.load","slot":2,"path":")" + plugin + "\"}", true,
         {plugin, plugin, plugin}, ""},
        {"unload slot 3", R"({"type":"vantorel.vst.slot.unload","slot":3})", true, {plugin, plugin, ""}, ""},
        {"unload an empty slot", R"({"type":"vantorel.vst.slot.unload","slot":3})", true, {plugin, plugin, ""}, ""},
        {"unload slot 0", R"({"type":"vantorel.vst.slot.unload","slot":0})", true, {plugin, plugin, ""}, ""},
        {"unload without a slot", R"({"type":"vantorel.vst.slot.unload"})", true, {"", plugin, ""}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(settings->setVstJson("sentinel"));
        fromA(c.message);
        const std::string atA = nextA();
        EXPECT_EQ(nextB(), atA);
        EXPECT_EQ(atA, listNow()) << "the list shows the slots after the message";
        if (!c.refused.empty()) {
            const auto refusal = parse(nextA());
            EXPECT_EQ(refusal->getValue<std::string>("type"), "vantorel.vst.load.refused");
            EXPECT_EQ(refusal->getValue<std::string>("reason"), c.refused);
        }
        expectNothingMoreForA();
        expectNothingMoreForB();
        for (int slot = 1; slot <= 3; ++slot) {
            EXPECT_EQ(plugins().getSlotConfig(slot).path, c.pathsAfter[static_cast<std::size_t>(slot - 1)])
                << "slot " << slot;
        }
        EXPECT_EQ(settings->vstJson(), c.stored ? plugins().vstConfigJson() : "sentinel");
    }
    const auto slots = parse(listNow())->getArray("slots");
    EXPECT_EQ(slots->getObject(1)->getValue<std::string>("name"), "Test Gain");
}

TEST_F(VstMessages, SlotValueMessagesStoreButSendNothingOfTheirOwn) {
    TestPlugin control;
    control.setPrograms(4);
    ASSERT_TRUE(plugins().loadPlugin(1, TestPlugin::withVstPluginMain()));
    struct Case {
        const char* label;
        std::string message;
        bool stored;
    };
    // No callbacks installed: whatever reaches the settings or a browser comes from the dispatcher.
    const std::vector<Case> cases = {
        {"bypass", R"({"type":"vantorel.vst.slot.bypass","slot":1,"bypass":true})", true},
        {"wet/dry", R"({"type":"vantorel.vst.slot.wetDry","slot":1,"value":0.3})", true},
        {"preset", R"({"type":"vantorel.vst.slot.preset.set","slot":1,"presetIndex":2})", true},
        // After the preset, which reads the plug-in's parameters back, so that the noted value stays.
        {"parameter", R"({"type":"vantorel.vst.slot.param.set","slot":1,"paramId":0,"value":0.5})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(settings->setVstJson("sentinel"));
        fromA(c.message);
        expectNothingMoreForA();
        expectNothingMoreForB();
        EXPECT_EQ(settings->vstJson(), c.stored ? plugins().vstConfigJson() : "sentinel");
    }
    const VstSlotConfig slot = plugins().getSlotConfig(1);
    EXPECT_FALSE(slot.enabled);
    EXPECT_FLOAT_EQ(slot.wet_dry, 0.3f);
    ASSERT_FALSE(slot.params.empty());
    EXPECT_FLOAT_EQ(slot.params[0].value, 0.5f);
}

TEST_F(VstMessages, SlotValueMessagesReachEveryClientThroughTheHostCallbacks) {
    TestPlugin control;
    control.setParams(4);
    control.setPrograms(4);
    installServiceCallbacks();
    fromA(R"({"type":"vantorel.vst.slot.load","slot":2,"path":")" + TestPlugin::withVstPluginMain() + "\"}");
    for (const std::string& text : {nextA(), nextB()}) EXPECT_EQ(text, slotUpdate(2));
    for (const std::string& text : {nextA(), nextB()}) EXPECT_EQ(typeOf(text), "vantorel.vst.list");

    struct Case {
        const char* label;
        std::string message;
        int updatedSlot;  // 0: no slot update
        bool persisted;   // the configuration-changed callback wrote "vst"
    };
    const std::vector<Case> cases = {
        {"bypass an empty slot", R"({"type":"vantorel.vst.slot.bypass","slot":5,"bypass":true})", 5, true},
        {"bypass without a value", R"({"type":"vantorel.vst.slot.bypass","slot":5})", 5, true},
        {"bypass without a slot", R"({"type":"vantorel.vst.slot.bypass","bypass":true})", 1, true},
        {"bypass slot 9", R"({"type":"vantorel.vst.slot.bypass","slot":9,"bypass":true})", 0, false},
        {"wet/dry", R"({"type":"vantorel.vst.slot.wetDry","slot":2,"value":0.25})", 2, true},
        {"wet/dry without a value", R"({"type":"vantorel.vst.slot.wetDry","slot":2})", 2, true},
        {"wet/dry on an empty slot", R"({"type":"vantorel.vst.slot.wetDry","slot":8,"value":0.5})", 8, true},
        {"preset", R"({"type":"vantorel.vst.slot.preset.set","slot":2,"presetIndex":3})", 2, true},
        // After the preset, which reads the plug-in's parameters back, so that the noted value stays.
        {"parameter", R"({"type":"vantorel.vst.slot.param.set","slot":2,"paramId":3,"value":0.75})", 0, true},
        {"parameter on an empty slot", R"({"type":"vantorel.vst.slot.param.set","slot":4,"paramId":0,"value":0.5})",
         0, false},
        {"preset on an empty slot", R"({"type":"vantorel.vst.slot.preset.set","slot":6,"presetIndex":1})", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The dispatcher stores too; with no callback in play only its store would show, so the
        // sentinel tells the callback's write apart only where the dispatcher stores nothing.
        ASSERT_TRUE(settings->setVstJson("sentinel"));
        fromA(c.message);
        if (c.updatedSlot != 0) {
            const std::string expected = slotUpdate(c.updatedSlot);
            EXPECT_EQ(nextA(), expected);
            EXPECT_EQ(nextB(), expected);
        }
        expectNothingMoreForA();
        expectNothingMoreForB();
        const bool dispatcherStores = c.message.find("param.set") == std::string::npos;
        EXPECT_EQ(settings->vstJson(), c.persisted || dispatcherStores ? plugins().vstConfigJson() : "sentinel");
    }

    const VstSlotConfig second = plugins().getSlotConfig(2);
    EXPECT_FLOAT_EQ(second.wet_dry, 1.0f) << "a wet/dry message without a value makes the slot fully wet";
    ASSERT_EQ(second.params.size(), 4u);
    EXPECT_FLOAT_EQ(second.params[3].value, 0.75f);
    EXPECT_FALSE(plugins().getSlotConfig(1).enabled);
    EXPECT_TRUE(plugins().getSlotConfig(5).enabled) << "bypass without a value switches the bypass off";
    EXPECT_FLOAT_EQ(plugins().getSlotConfig(8).wet_dry, 0.5f);
}

TEST_F(VstMessages, WhileOneClientLoadsAPluginAnotherIsAnswered) {
    TestPlugin control;
    control.holdEntry(true);
    std::thread loader([this] {
        fromA(R"({"type":"vantorel.vst.slot.load","slot":4,"path":")" + TestPlugin::withVstPluginMain() + "\"}");
    });
    const bool entered = waitBounded([&control] { return control.entriesInside() == 1; });
    if (entered) {
        fromB(R"({"type":"vantorel.vst.list.request"})");
        const auto list = parse(nextB());
        EXPECT_EQ(list->getArray("slots")->getObject(3)->getValue<std::string>("path"), "")
            << "answered while the plug-in is still being loaded";
        fromB(R"({"type":"vantorel.vst.slot.wetDry","slot":6,"value":0.5})");
        EXPECT_FLOAT_EQ(plugins().getSlotConfig(6).wet_dry, 0.5f);
    }
    control.holdEntry(false);
    loader.join();
    ASSERT_TRUE(entered) << "the load never reached the plug-in's entry point";
    EXPECT_FALSE(control.holdTimedOut());
    const std::string list = listNow();
    EXPECT_EQ(nextA(), list);
    EXPECT_EQ(nextB(), list);
    EXPECT_EQ(plugins().getSlotConfig(4).path, TestPlugin::withVstPluginMain());
}

TEST_F(VstMessages, WithoutSettingsEverythingButTheStoringRuns) {
    TestPlugin control;
    WsHandler unsaved(&registry, &engine, "", storage.get(), nullptr);
    fromA(unsaved, R"({"type":"vantorel.vst.slot.load","slot":2,"path":")" + TestPlugin::withVstPluginMain() + "\"}");
    EXPECT_EQ(nextB(), listNow());
    EXPECT_EQ(typeOf(nextA()), "vantorel.vst.list");
    fromA(unsaved, R"({"type":"vantorel.vst.slot.bypass","slot":2,"bypass":true})");
    fromA(unsaved, R"({"type":"vantorel.vst.scanpath.remove","path":")" + folder.file("scan") + "\"}");
    EXPECT_EQ(typeOf(nextB()), "vantorel.vst.list");
    EXPECT_EQ(typeOf(nextA()), "vantorel.vst.list");
    fromA(unsaved, R"({"type":"vantorel.vst.slot.unload","slot":2})");
    EXPECT_EQ(typeOf(nextB()), "vantorel.vst.list");
    EXPECT_EQ(typeOf(nextA()), "vantorel.vst.list");
    EXPECT_TRUE(scanPaths().empty());
    EXPECT_EQ(plugins().getSlotConfig(2).path, "");
    EXPECT_FALSE(plugins().getSlotConfig(2).enabled);
    EXPECT_EQ(settings->vstJson(), "");
}

TEST_F(VstMessages, WithoutAnEngineEachIsDroppedByTheEnvelope) {
    WsHandler engineless(&registry, nullptr, "", storage.get(), settings.get());
    LogRecorder log({kWsLog});
    for (const char* type :
         {"vantorel.vst.list.request", "vantorel.vst.scan", "vantorel.vst.scanpath.add", "vantorel.vst.scanpath.remove",
          "vantorel.vst.slot.load", "vantorel.vst.slot.unload", "vantorel.vst.slot.bypass", "vantorel.vst.slot.wetDry",
          "vantorel.vst.slot.param.set", "vantorel.vst.slot.preset.set"}) {
        SCOPED_TRACE(type);
        log.clear();
        const std::string peer = uniquePeer("engineless");
        dispatchMessage(engineless, std::string(R"({"type":")") + type + R"(","slot":1,"path":"/tmp"})",
                        clientA->socket(), peer);
        const auto warnings = log.texts(kWsLog, P_WARN);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(std::string("\"") + type + "\" from " + peer +
                                   " dropped: the DSP engine did not start"),
                  std::string::npos)
            << warnings[0];
    }
    expectNothingMoreForA();
    expectNothingMoreForB();
    EXPECT_EQ(settings->vstJson(), "");
    EXPECT_EQ(scanLog->scansStarted(), 0);
}

} // namespace

// A value with no float form would once be stored as a number JSON cannot hold: every later list would be
// invalid JSON and the whole "vst" block would be missing from settings.json after the next save.
TEST_F(VstMessages, ParameterValuesThatAreNotFiniteAreRefusedAndOthersClampedSoListAndSettingsStayJson) {
    TestPlugin plugin;
    plugin.setParams(2);
    ASSERT_TRUE(plugins().loadPlugin(1, TestPlugin::withVstPluginMain()));
    installServiceCallbacks();
    fromA(R"({"type":"vantorel.vst.slot.param.set","slot":1,"paramId":1,"value":0.5})");
    settings->flush();
    LogRecorder log({"vantorel.ws"});
    struct Case {
        const char* value;
        const char* warning; // nullptr: taken
        double stored;       // in the record afterwards
    };
    const char* beyondFloat = "vantorel.vst.slot.param.set: value of parameter 1 in slot 1 is not a finite number";
    const char* notANumber = "vantorel.vst.slot.param.set from ";
    // Whatever is there but is no finite number is refused and changes nothing: a value beyond the float
    // range, a text that reads as not finite or does not read as a number at all, null, a flag. (A bare
    // 1e400 never gets here: the message does not parse.)
    for (const Case c : {Case{"1e39", beyondFloat, 0.5}, Case{"-1e39", beyondFloat, 0.5},
                         Case{R"("NaN")", notANumber, 0.5}, Case{R"("nan")", notANumber, 0.5},
                         Case{R"("inf")", notANumber, 0.5}, Case{R"("-inf")", notANumber, 0.5},
                         Case{R"("1e39")", notANumber, 0.5}, Case{R"("1e400")", notANumber, 0.5},
                         Case{R"("loud")", notANumber, 0.5}, Case{R"("")", notANumber, 0.5},
                         Case{"null", notANumber, 0.5}, Case{"true", notANumber, 0.5},
                         Case{"3.4e38", nullptr, 1.0}, Case{"1.5", nullptr, 1.0}, Case{"-2", nullptr, 0.0},
                         Case{"0.25", nullptr, 0.25}, Case{R"("0.75")", nullptr, 0.75}}) {
        SCOPED_TRACE(c.value);
        fromA(R"({"type":"vantorel.vst.slot.param.set","slot":1,"paramId":1,"value":0.5})");
        log.clear();
        fromA(std::string(R"({"type":"vantorel.vst.slot.param.set","slot":1,"paramId":1,"value":)") + c.value + "}");
        const auto warnings = log.texts("vantorel.ws", Poco::Message::PRIO_WARNING);
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        }
        EXPECT_EQ(plugins().getSlotConfig(1).params.at(1).value, static_cast<float>(c.stored));
        EXPECT_EQ(plugin.parameter(1), static_cast<float>(c.stored)) << "the plug-in has what the record says";

        // Strict JSON: the library's parser takes neither "inf" nor "nan".
        Poco::JSON::Parser parser;
        EXPECT_NO_THROW(parser.parse(listNow()));
        settings->flush();
        std::ifstream in(folder.file("settings.json"));
        std::stringstream text;
        text << in.rdbuf();
        Poco::JSON::Object::Ptr root;
        ASSERT_NO_THROW(root = parse(text.str()));
        ASSERT_TRUE(root->isObject("vst"));
        EXPECT_EQ(root->getObject("vst")->getObject("slot1")->getArray("params")->getObject(1)->getValue<double>("value"),
                  static_cast<float>(c.stored));
    }
    expectNothingMoreForA();
}

// Every load the host refuses tells its sender why, after the list every browser gets (which shows the slot
// as it was): the reason as a code the browser words in its own language, the plug-in asked for and, where
// the log line quotes one, the text behind it. The other browsers get the list alone.
TEST_F(VstMessages, ARefusedLoadTellsItsSenderWhyAfterTheList) {
    TestPlugin control;
    const std::string plugin = TestPlugin::withVstPluginMain();
    const std::string notAPlugin = folder.file("notes.so");
    std::ofstream(notAPlugin) << "These are the station's notes, not a plug-in.\n" << std::string(4096, '-');
    ASSERT_TRUE(plugins().loadPlugin(4, TestPlugin::withBoth()));
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> setUp;
        std::string reason;
        std::string detailHolds;  // "": no detail
    };
    const std::vector<Case> cases = {
        {"a file that is no plug-in", notAPlugin, [] {}, "not_loadable", notAPlugin},
        {"a file that is not there", folder.file("gone.so"), [] {}, "not_loadable", "No such file"},
        {"a library without an entry point", TestPlugin::withoutEntry(), [] {}, "no_entry_point", ""},
        {"an entry point that returns nothing", plugin, [&] { control.entryReturnsNull(true); }, "entry_point_failed",
         ""},
        {"no VST2 plug-in behind the entry point", plugin, [&] { control.setMagic(0x12345678); }, "invalid_magic", ""},
        {"more channels than a slot holds", plugin, [&] { control.setIo(17, 2); }, "too_many_channels",
         "17 in / 2 out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control.reset();
        c.setUp();
        fromA(R"({"type":"vantorel.vst.slot.load","slot":4,"path":")" + c.path + "\"}");
        const std::string list = nextA();
        EXPECT_EQ(typeOf(list), "vantorel.vst.list");
        EXPECT_EQ(nextB(), list);
        const auto refusal = parse(nextA());
        EXPECT_EQ(refusal->getValue<std::string>("type"), "vantorel.vst.load.refused");
        EXPECT_EQ(refusal->getValue<int>("slot"), 4);
        EXPECT_EQ(refusal->getValue<std::string>("path"), c.path);
        EXPECT_EQ(refusal->getValue<std::string>("reason"), c.reason);
        const std::string detail = refusal->getValue<std::string>("detail");
        if (c.detailHolds.empty()) {
            EXPECT_EQ(detail, "");
        } else {
            EXPECT_NE(detail.find(c.detailHolds), std::string::npos) << detail;
        }
        expectNothingMoreForA();
        expectNothingMoreForB();
        EXPECT_EQ(plugins().getSlotConfig(4).path, TestPlugin::withBoth()) << "the slot keeps its plug-in";
    }
}

// Private copies: a plug-in that faults in its entry point at every load is kept loaded, and each load of
// its file after the first is a private copy in a link-map namespace of its own, kept as well. Three files
// take the eight namespaces; a file whose copies faulted three times is refused for that, and the next copy
// of another file for the namespaces all taken.
TEST_F(VstMessages, AFileFaultedTooOftenAndTheEightPrivateCopiesTakenAreEachRefusedWithTheirReason) {
    ASSERT_EQ(platform::SharedLibrary::privateCopiesHeld(), 0) << "a process of its own";
    ASSERT_EQ(platform::SharedLibrary::kMaxPrivateCopies, 8);
    std::vector<std::string> files;
    for (const char* name : {"a.so", "b.so", "c.so"}) {
        files.push_back(TestPlugin::copyInto(folder.path(), TestPlugin::faultingInEntry(), name));
    }
    auto refusalOf = [this](const std::string& path) {
        fromA(R"({"type":"vantorel.vst.slot.load","slot":6,"path":")" + path + "\"}");
        EXPECT_EQ(typeOf(nextA()), "vantorel.vst.list");
        EXPECT_EQ(typeOf(nextB()), "vantorel.vst.list");
        const auto refusal = parse(nextA());
        EXPECT_EQ(refusal->getValue<std::string>("path"), path);
        return refusal->getValue<std::string>("reason");
    };
    // Each file: its own image and three copies, every one faulting in its entry point.
    for (const std::string& file : {files[0], files[1]}) {
        for (int load = 0; load < 4; ++load) EXPECT_EQ(refusalOf(file), "entry_point_failed") << file << " " << load;
    }
    EXPECT_EQ(refusalOf(files[0]), "faulted_too_often");
    for (int load = 0; load < 3; ++load) EXPECT_EQ(refusalOf(files[2]), "entry_point_failed") << load;
    EXPECT_EQ(platform::SharedLibrary::privateCopiesHeld(), 8);
    EXPECT_EQ(refusalOf(files[2]), "private_copies_taken");
    expectNothingMoreForA();
    expectNothingMoreForB();
}

// A reload of a plug-in slot from the settings that is refused tells its sender why, where it once answered
// nothing at all: a slot held back from this run (by its marker, or handed over by the run before without
// one), nothing stored for the slot, a stored block that cannot be read, a stored plug-in that cannot be
// loaded, a slot that does not exist. Nothing is reloaded, and no other browser hears of it.
TEST_F(VstMessages, ARefusedReloadOfAPluginSlotFromTheSettingsTellsItsSenderWhy) {
    TestPlugin control;
    const std::string good = TestPlugin::withVstPluginMain();
    const std::string notAPlugin = folder.file("notes.so");
    std::ofstream(notAPlugin) << std::string(4096, 'x');
    const std::string data = folder.file("data");
    Poco::File(data).createDirectories();
    const std::string stuck = VstManager::stuckCallReason("processReplacing");
    ASSERT_TRUE(VstLoadMarkers(data).write(2, good, stuck));
    // Slot 3's marker cannot be written; the run before handed it over.
    Poco::File(VstLoadMarkers(data).fileOf(3) + ".tmp").createDirectories();
    std::vector<std::string> refused;
    plugins().setLoadMarkerFolder(data);
    plugins().setHeldBackByEarlierRun(decodeHeldBackSlots(encodeHeldBackSlots({{3, good, stuck}}), refused));
    const std::string block = R"({"slot2":{"path":")" + good + R"("},"slot3":{"path":")" + good +
                              R"("},"slot4":{"path":")" + notAPlugin + R"("}})";
    plugins().loadConfig(block);
    ASSERT_EQ(plugins().getSlotConfig(2).held_back, stuck);
    ASSERT_EQ(plugins().getSlotConfig(3).held_back, stuck);

    struct Case {
        const char* what;
        std::string stored;  // the settings' "vst" text
        std::string kind;
        int slot;
        std::string reason;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"held back by its marker", block, "vst2", 2, "held_back", good},
        {"held back without a marker", block, "vst3", 3, "held_back", good},
        {"nothing stored for the slot", block, "vst5", 5, "nothing_stored", ""},
        {"a stored block that cannot be read", "{\"slot5\":", "vst5", 5, "stored_unreadable", ""},
        {"a stored file that is no plug-in", block, "vst4", 4, "not_loadable", notAPlugin},
        {"no such slot", block, "vst9", 9, "no_such_slot", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(settings->setVstJson(c.stored));
        fromA(R"({"type":"vantorel.stage.reload","kind":")" + c.kind + "\"}");
        const auto refusal = parse(nextA());
        EXPECT_EQ(refusal->getValue<std::string>("type"), "vantorel.vst.load.refused");
        EXPECT_EQ(refusal->getValue<int>("slot"), c.slot);
        EXPECT_EQ(refusal->getValue<std::string>("reason"), c.reason);
        EXPECT_EQ(refusal->getValue<std::string>("path"), c.path);
        expectNothingMoreForA();
        expectNothingMoreForB();
    }
    EXPECT_EQ(plugins().getSlotConfig(2).held_back, stuck) << "still held back";
    EXPECT_EQ(control.entriesInside(), 0);
}

} // namespace vst_messages_test
} // namespace
