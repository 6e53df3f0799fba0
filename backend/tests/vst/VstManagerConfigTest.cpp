// The persisted slot configuration with the test plug-in: a block written by one manager restores the
// same slots in another, the stored plug-in, bypass, wet/dry and parameter values come back slot by slot,
// parameter values reach the plug-in directly, a bad block stops the restore where it is, and one slot is
// reloaded from the block.
#include "vst/VstManager.h"

#include "platform/faults/FaultGuard.h"
#include "support/BoundedWait.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"
#include "support/TestPlugin.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_manager_config_test {
using namespace vantorel;
using test::TestPlugin;

namespace {

constexpr uint32_t kFrames = 256;
const std::string kMissing = "/nonexistent/vantorel/NoSuch-vst.so";

Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string compactOf(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// `slot` of a persisted block.
Poco::JSON::Object::Ptr storedSlot(const std::string& block, int slot) {
    return parse(block)->getObject("slot" + std::to_string(slot));
}

// Substitutes every "$P" in a block template with the test plug-in's path.
std::string withPlugin(std::string text, const std::string& path = TestPlugin::withVstPluginMain()) {
    for (std::size_t at = text.find("$P"); at != std::string::npos; at = text.find("$P", at + path.size())) {
        text.replace(at, 2, path);
    }
    return text;
}

// What the two callbacks were told, in order: "slot <n>" and "config".
struct Heard {
    std::vector<std::string> events;
    std::string lastConfig;

    void listen(VstManager& manager) {
        manager.setOnSlotChanged([this](const VstSlotConfig& slot) { events.push_back("slot " + std::to_string(slot.slot)); });
        manager.setOnConfigChanged([this](const std::string& text) {
            events.push_back("config");
            lastConfig = text;
        });
    }
};

class VstSlotConfigStore : public testing::Test {
protected:
    void SetUp() override {
        platform::FaultGuard::prepareThread();
        plugin.setParams(12);
        plugin.setLatency(7);
    }

    // One stereo block through the slot, in place as the chain runs it; whether the plug-in was called.
    bool runsPlugin(VstManager& manager, int slot) {
        const int64_t before = plugin.processCalls();
        std::vector<float> samples(kFrames * 2, 0.5f);
        manager.processSlot(slot, samples.data(), samples.data(), kFrames, 2);
        return plugin.processCalls() > before;
    }

    TestPlugin plugin;
};

} // namespace

TEST_F(VstSlotConfigStore, ABlockWrittenByOneManagerRestoresTheSameSlotsInAnother) {
    TestPlugin other(TestPlugin::withMain());
    other.setParams(3);
    std::string saved;
    {
        VstManager manager;
        manager.addScanPath("/opt/vst-extra");
        ASSERT_TRUE(manager.loadPlugin(2, TestPlugin::withVstPluginMain()));
        ASSERT_TRUE(manager.loadPlugin(7, TestPlugin::withMain()));
        manager.setBypass(7, true);
        manager.setWetDry(2, 0.5f);
        manager.setWetDry(5, 0.25f); // an empty slot's own values are not restored
        manager.setParam(2, 3, 0.25f);
        saved = manager.vstConfigJson();
    }
    // A fresh plug-in state: the value below can only come from the stored block.
    plugin.reset();
    plugin.setParams(12);
    plugin.setLatency(7);
    ASSERT_EQ(plugin.parameter(3), 1.0f);

    VstManager restored;
    test::LogRecorder log({"vantorel.vst"});
    restored.loadConfig(saved);
    EXPECT_EQ(plugin.parameter(3), 0.25f);
    EXPECT_TRUE(log.texts("vantorel.vst", Poco::Message::PRIO_WARNING).empty());
    // Slot 5 stored without a plug-in keeps its fresh values, and a parameter read back from the plug-in
    // reports its value as its default too; everything else matches.
    EXPECT_EQ(restored.getSlotConfig(5).wet_dry, 1.0f);
    auto want = parse(saved);
    want->getObject("slot5")->set("wet_dry", 1.0);
    want->getObject("slot2")->getArray("params")->getObject(3)->set("default_value", 0.25);
    std::ostringstream wantText;
    want->stringify(wantText);
    EXPECT_EQ(restored.vstConfigJson(), wantText.str());
}

TEST_F(VstSlotConfigStore, StoredSlotsComeBackWithTheirPluginBypassAndWetDry) {
    struct Case {
        const char* slot1;
        bool loaded;
        bool enabled;
        float wet;
        const char* warning; // nullptr: none
    };
    const Case cases[] = {
        {R"({"path":"$P","enabled":false,"wet_dry":1.7})", true, false, 1.0f, nullptr},
        {R"({"path":"$P"})", true, true, 1.0f, nullptr},
        {R"({"path":"$P","enabled":true,"wet_dry":"0.25"})", true, true, 0.25f, nullptr},
        {R"({"path":"$P","enabled":0,"wet_dry":-2})", true, false, 0.0f, nullptr},
        // A stored mix that is no number leaves the slot fully wet, as a slot stored without one, and says so.
        {R"({"path":"$P","enabled":false,"wet_dry":"abc"})", true, false, 1.0f,
         R"(VST slot 1: the stored wet/dry mix is not a number ("abc") -- the slot is fully wet)"},
        {R"({"path":"$P","enabled":true,"wet_dry":[]})", true, true, 1.0f,
         "VST slot 1: the stored wet/dry mix is not a number ([]) -- the slot is fully wet"},
        {R"({"path":"$P","enabled":true,"wet_dry":null})", true, true, 1.0f,
         "VST slot 1: the stored wet/dry mix is not a number (null) -- the slot is fully wet"},
        // A switch that is no flag is not guessed at: the slot stays switched in, and the log says so.
        {R"({"path":"$P","enabled":"false","wet_dry":0.5})", true, true, 0.5f,
         R"(VST slot 1: the stored "enabled" is not a flag ("false") -- the slot is switched in)"},
        {R"({"path":"$P","enabled":"no"})", true, true, 1.0f,
         R"(VST slot 1: the stored "enabled" is not a flag ("no") -- the slot is switched in)"},
        {R"({"path":"$P","enabled":null})", true, true, 1.0f,
         "VST slot 1: the stored \"enabled\" is not a flag (null) -- the slot is switched in"},
        {R"({"path":"$P","enabled":2})", true, true, 1.0f,
         "VST slot 1: the stored \"enabled\" is not a flag (2) -- the slot is switched in"},
        {R"({"path":"$P","wet_dry":false})", true, true, 1.0f,
         "VST slot 1: the stored wet/dry mix is not a number (false) -- the slot is fully wet"},
        {R"({"path":"$P","wet_dry":"0,05"})", true, true, 1.0f,
         R"(VST slot 1: the stored wet/dry mix is not a number ("0,05") -- the slot is fully wet)"},
        {R"({"path":"","enabled":false,"wet_dry":0.3})", false, true, 1.0f, nullptr},
        {R"({"enabled":false,"wet_dry":0.3})", false, true, 1.0f, nullptr},
        {R"({"path":null,"enabled":false})", false, true, 1.0f, nullptr},
        // A plug-in that does not load: nothing else of the slot is applied.
        {R"({"path":"/nonexistent/vantorel/NoSuch-vst.so","enabled":false,"wet_dry":0.3})", false, true, 1.0f,
         "Failed to load VST plugin into slot 1: '/nonexistent/vantorel/NoSuch-vst.so'"},
    };
    for (const Case& c : cases) {
        const std::string block = withPlugin(std::string(R"({"slot1":)") + c.slot1 + "}");
        SCOPED_TRACE(block);
        VstManager manager;
        test::LogRecorder log({"vantorel.vst"});
        manager.loadConfig(block);
        const VstSlotConfig slot = manager.getSlotConfig(1);
        EXPECT_EQ(slot.path, c.loaded ? TestPlugin::withVstPluginMain() : "");
        EXPECT_EQ(slot.enabled, c.enabled);
        EXPECT_EQ(slot.wet_dry, c.wet);
        // Loaded and bypassed: published, but resting, so the plug-in is not called.
        EXPECT_EQ(runsPlugin(manager, 1), c.loaded && c.enabled && c.wet > 0.0f);
        const auto warnings = log.texts("vantorel.vst", Poco::Message::PRIO_WARNING);
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings.back(), c.warning);
        }
        if (!c.loaded && c.warning == nullptr) EXPECT_TRUE(log.lines().empty()) << "nothing was to be loaded";
    }
}

TEST_F(VstSlotConfigStore, OnlyPathBypassWetDryAndParameterValuesAreReadBack) {
    VstManager manager;
    manager.loadConfig(withPlugin(
        R"({"slot6":{"path":"$P","name":"Stored Name","position":"post","latency_samples":99,"slot":2,)"
        R"("params":[{"id":3,"value":0.5,"name":"Stored","display":"stored text","label":"x","default_value":0.9}]}})"));
    const VstSlotConfig slot = manager.getSlotConfig(6);
    EXPECT_EQ(slot.slot, 6);
    EXPECT_EQ(slot.name, "Test Gain");
    EXPECT_EQ(slot.position, "insert");
    EXPECT_EQ(slot.latency_samples, 7);
    ASSERT_EQ(slot.params.size(), 12u);
    EXPECT_EQ(slot.params[3].name, "Gain 3");
    EXPECT_EQ(slot.params[3].display, "");
    EXPECT_EQ(slot.params[3].label, "");
    EXPECT_EQ(slot.params[3].value, 0.5f);
    EXPECT_EQ(slot.params[3].default_value, 0.5f);
}

TEST_F(VstSlotConfigStore, SlotsAreRestoredInOrderAndOtherKeysAreIgnored) {
    VstManager manager;
    test::LogRecorder log({"vantorel.vst"});
    manager.loadConfig(withPlugin(R"({"slot6":{"path":"$P"},"slot0":{"path":"$P"},"slot9":{"path":"$P"},)"
                                  R"("slot3":{"path":"$P"},"slot03":{"path":"$P"},"slots":{"path":"$P"}})"));
    std::vector<std::string> loading;
    for (const std::string& text : log.texts("vantorel.vst", Poco::Message::PRIO_INFORMATION)) {
        if (text.rfind("Loading VST plugin into slot ", 0) == 0) loading.push_back(text.substr(29, 1));
    }
    EXPECT_EQ(loading, (std::vector<std::string>{"3", "6"}));
    for (int slot = 1; slot <= VstManager::kSlotCount; ++slot) {
        EXPECT_EQ(manager.getSlotConfig(slot).path.empty(), slot != 3 && slot != 6) << slot;
    }
}

TEST_F(VstSlotConfigStore, StoredParameterValuesReachThePluginDirectlyAndAreReadBackIntoThePersistedBlock) {
    VstManager manager;
    Heard heard;
    heard.listen(manager);
    test::LogRecorder log({"vantorel.vst"});
    manager.loadConfig(withPlugin(R"({"slot4":{"path":"$P","enabled":true,"wet_dry":0.5,"params":[)"
                                  R"({"id":3,"value":0.25},)"   // applied
                                  R"({"id":999,"value":0.5},)"  // beyond the plug-in's 12
                                  R"({"id":12,"value":0.5},)"
                                  R"({"value":0.5},)"           // no id
                                  R"({"id":-1,"value":0.5},)"   // never a program change
                                  R"(7,"text",null,[1],)"       // not objects
                                  R"({"id":5,"value":2},)"      // clamped to 1
                                  R"({"id":6,"value":-1},)"     // clamped to 0
                                  R"({"id":"2","value":"0.75"},)"
                                  R"({"id":8.9,"value":0.125},)" // the id truncated
                                  R"({"id":9,"value":"abc"},)"  // no number: the plug-in keeps its own
                                  R"({"id":10},)"               // no value: 0
                                  R"({"id":11,"value":1e300},)"
                                  R"({"id":7,"value":"0,5"},)"  // no number either, nor are the ones below
                                  R"({"id":7,"value":null},)"
                                  R"({"id":"7.5.1","value":0},)"
                                  R"({"id":true,"value":0}]}})"));
    const std::vector<float> want = {1.0f, 1.0f, 0.75f, 0.25f, 1.0f, 1.0f, 0.0f, 1.0f, 0.125f, 1.0f, 0.0f, 1.0f};
    // Applied with no block run: straight into the plug-in, not queued for the audio thread.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(plugin.parameter(i), want[i]) << "parameter " << i;
    EXPECT_EQ(plugin.program(), 0);
    // Each stored value that is no number is named at the restore.
    EXPECT_EQ(log.texts("vantorel.vst", Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{
                  R"(VST slot 4: the stored value of parameter 9 is not a number ("abc") -- the plug-in keeps its own value)",
                  R"(VST slot 4: the stored value of parameter 7 is not a number ("0,5") -- the plug-in keeps its own value)",
                  "VST slot 4: the stored value of parameter 7 is not a number (null) -- the plug-in keeps its own value",
                  R"(VST slot 4: a stored parameter id is not a number ("7.5.1") -- that entry is skipped)",
                  "VST slot 4: a stored parameter id is not a number (true) -- that entry is skipped",
              }));

    // Re-read into the record, and persisted once more after the values were applied.
    const VstSlotConfig slot = manager.getSlotConfig(4);
    ASSERT_EQ(slot.params.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(slot.params[i].value, want[i]) << "parameter " << i;
    EXPECT_EQ(heard.events, (std::vector<std::string>{"slot 4", "config", "slot 4", "config", "slot 4", "config",
                                                      "config"}));
    EXPECT_EQ(heard.lastConfig, manager.vstConfigJson());
    EXPECT_EQ(storedSlot(heard.lastConfig, 4)->getArray("params")->getObject(3)->getValue<double>("value"), 0.25);

    // Published again and nothing left queued: the next block runs the plug-in with the values unchanged.
    EXPECT_TRUE(runsPlugin(manager, 4));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(plugin.parameter(i), want[i]) << "parameter " << i;
}

TEST_F(VstSlotConfigStore, ParametersAreAppliedOnlyFromANonEmptyArray) {
    for (const char* params : {R"("params":[])", R"("params":{"3":0.25})", R"("params":"3=0.25")", R"("p":[])"}) {
        SCOPED_TRACE(params);
        plugin.reset();
        plugin.setParams(12);
        VstManager manager;
        Heard heard;
        heard.listen(manager);
        manager.loadConfig(withPlugin(std::string(R"({"slot2":{"path":"$P",)") + params + "}}"));
        EXPECT_EQ(plugin.parameter(3), 1.0f);
        EXPECT_EQ(heard.events.size(), 6u) << "load, bypass and wet/dry only";
        EXPECT_EQ(manager.getSlotConfig(2).params.size(), 12u);
    }
}

TEST_F(VstSlotConfigStore, ASlotThatIsNoObjectStopsTheRestoreKeepingTheSlotsBeforeIt) {
    VstManager manager;
    test::LogRecorder log({"vantorel.vst"});
    manager.loadConfig(withPlugin(R"({"scan_paths":["/opt/before"],"slot1":{"path":"$P"},"slot2":"$P",)"
                                  R"("slot3":{"path":"$P"}})"));
    EXPECT_EQ(manager.getSlotConfig(1).path, TestPlugin::withVstPluginMain());
    EXPECT_EQ(manager.getSlotConfig(2).path, "");
    EXPECT_EQ(manager.getSlotConfig(3).path, "") << "slots after the bad one are not restored";
    EXPECT_EQ(log.texts("vantorel.vst", Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"Failed to restore VST config: \"slot2\" is not a JSON object"});
    EXPECT_NE(manager.vstConfigJson().find("/opt/before"), std::string::npos);
}

TEST_F(VstSlotConfigStore, ReloadingOneSlotLoadsUnloadsOrKeepsItsPlugin) {
    TestPlugin other(TestPlugin::withMain());
    other.setParams(12);
    struct Case {
        const char* name;
        std::string text;
        bool result;
        std::string path;                // the slot's plug-in afterwards
        std::vector<std::string> events; // what the callbacks heard
        const char* warning;             // the last warning; nullptr: none at all
    };
    const std::string mainPath = TestPlugin::withMain();
    const Case cases[] = {
        {"another plug-in with its values", withPlugin(R"({"slot3":{"path":"$P","enabled":false,"wet_dry":0.4,)"
                                                       R"("params":[{"id":3,"value":0.25}]}})", mainPath),
         true, mainPath, {"slot 3", "config", "slot 3", "config", "slot 3", "config", "config"}, nullptr},
        {"no path", R"({"slot3":{"path":"","enabled":false}})", true, "", {"slot 3", "config"}, nullptr},
        {"missing path", R"({"slot3":{}})", true, "", {"slot 3", "config"}, nullptr},
        {"a plug-in that does not load", R"({"slot3":{"path":")" + kMissing + R"(","enabled":false}})", false,
         TestPlugin::withVstPluginMain(), {}, nullptr},
        {"no key for the slot", withPlugin(R"({"slot4":{"path":"$P"}})", mainPath), false,
         TestPlugin::withVstPluginMain(), {}, nullptr},
        {"no JSON", "{\"slot3\":", false, TestPlugin::withVstPluginMain(), {}, "Failed to restore slot: "},
        {"a slot that is no object", R"({"slot3":[]})", false, TestPlugin::withVstPluginMain(), {},
         "Failed to restore slot: \"slot3\" is not a JSON object"},
        {"a root that is no object", R"([{"slot3":{}}])", false, TestPlugin::withVstPluginMain(), {},
         "Failed to restore slot: the stored block is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VstManager manager;
        ASSERT_TRUE(manager.loadPlugin(3, TestPlugin::withVstPluginMain()));
        Heard heard;
        heard.listen(manager);
        test::LogRecorder log({"vantorel.vst"});
        EXPECT_EQ(manager.reloadSlot(3, c.text), c.result);
        EXPECT_EQ(manager.getSlotConfig(3).path, c.path);
        EXPECT_EQ(heard.events, c.events);
        const auto warnings = log.texts("vantorel.vst", Poco::Message::PRIO_WARNING);
        if (c.warning != nullptr) {
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings.back().rfind(c.warning, 0), 0u) << warnings.back();
        } else if (c.path == TestPlugin::withVstPluginMain() && !c.result && c.text.find(kMissing) != std::string::npos) {
            EXPECT_EQ(warnings.back(), "Failed to load VST plugin into slot 3: '" + kMissing + "'");
        } else {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
        // The plug-in the slot holds still runs (none when it was emptied).
        EXPECT_EQ(runsPlugin(manager, 3), c.path == TestPlugin::withVstPluginMain());
    }
}

TEST_F(VstSlotConfigStore, AfterASingleSlotReloadItsParamsAndThePersistedBlockHoldTheAppliedValues) {
    VstManager manager;
    ASSERT_TRUE(manager.loadPlugin(5, TestPlugin::withVstPluginMain()));
    manager.setParam(5, 3, 0.9f); // noted in the record
    Heard heard;
    heard.listen(manager);
    ASSERT_TRUE(manager.reloadSlot(5, withPlugin(R"({"slot5":{"path":"$P","params":[{"id":3,"value":0.25}]}})")));
    EXPECT_EQ(plugin.parameter(3), 0.25f);
    EXPECT_EQ(manager.getSlotConfig(5).params[3].value, 0.25f);
    EXPECT_EQ(storedSlot(heard.lastConfig, 5)->getArray("params")->getObject(3)->getValue<double>("value"), 0.25);
    EXPECT_EQ(heard.lastConfig, manager.vstConfigJson());
}

// A load that never returned at an earlier start (the library crashed while it was opened) leaves its
// marker behind: that slot is then kept as stored but not loaded, at every start, until it is loaded again.
TEST_F(VstSlotConfigStore, AStartUpLoadThatNeverReturnedHoldsItsSlotBackUntilItIsLoadedAgain) {
    test::TemporaryFolder data;
    const std::string block = withPlugin(
        R"({"scan_paths":[],"slot1":{"path":"$P","wet_dry":0.5},)"
        R"("slot2":{"path":"$P","name":"Crashy","enabled":false,"wet_dry":0.25,"params":[{"id":3,"value":0.5}]},)"
        R"("slot3":{"path":"$P"}})");
    VstLoadMarkers markers(data.path());
    // What a start that died inside slot 2's load left: slot 1's marker was removed, slot 2's was not.
    ASSERT_TRUE(markers.write(2, TestPlugin::withVstPluginMain()));
    // A marker for another plug-in than the one stored is stale.
    ASSERT_TRUE(markers.write(3, kMissing));

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        VstManager manager;
        manager.setLoadMarkerFolder(data.path());
        test::LogRecorder log({"vantorel.vst"});
        manager.loadConfig(block);
        EXPECT_EQ(log.texts("vantorel.vst", Poco::Message::PRIO_ERROR),
                  std::vector<std::string>{"VST slot 2: loading '" + TestPlugin::withVstPluginMain() +
                                           "' did not return at an earlier start (the service ended inside the "
                                           "plug-in), so it is not loaded; load it again from the plug-in panel to "
                                           "retry"});
        EXPECT_TRUE(runsPlugin(manager, 1));
        EXPECT_TRUE(runsPlugin(manager, 3));
        EXPECT_FALSE(runsPlugin(manager, 2));
        EXPECT_EQ(manager.getSlotConfig(3).name, "Test Gain");
        EXPECT_FALSE(markers.find(1) || markers.find(3)) << "the loads that returned left no marker";
        EXPECT_TRUE(markers.find(2)) << "kept for the next start";

        const auto listed = manager.vstListJson()->getArray("slots")->getObject(1);
        EXPECT_TRUE(listed->getValue<bool>("crashed_at_start"));
        EXPECT_EQ(listed->getValue<std::string>("path"), TestPlugin::withVstPluginMain());
        EXPECT_EQ(listed->getValue<std::string>("name"), "Crashy");
        EXPECT_FALSE(listed->getValue<bool>("enabled"));
        // Written back exactly as stored, and nothing of the run-time flag.
        EXPECT_EQ(compactOf(storedSlot(manager.vstConfigJson(), 2)), compactOf(storedSlot(block, 2)));
    }

    VstManager manager;
    manager.setLoadMarkerFolder(data.path());
    manager.loadConfig(block);
    ASSERT_TRUE(manager.loadPlugin(2, TestPlugin::withVstPluginMain()));
    EXPECT_FALSE(markers.find(2)) << "loaded again: its marker has served";
    EXPECT_FALSE(manager.getSlotConfig(2).crashed_at_start);
    EXPECT_FALSE(manager.getSlotConfig(2).enabled) << "the stored bypass stays with the record";
    manager.setBypass(2, false);
    EXPECT_TRUE(runsPlugin(manager, 2));
    EXPECT_EQ(storedSlot(manager.vstConfigJson(), 2)->getValue<std::string>("name"), "Test Gain");

    // Unloading releases a held-back slot as well.
    ASSERT_TRUE(markers.write(2, TestPlugin::withVstPluginMain()));
    VstManager again;
    again.setLoadMarkerFolder(data.path());
    again.loadConfig(block);
    ASSERT_TRUE(again.getSlotConfig(2).crashed_at_start);
    again.unloadSlot(2);
    EXPECT_FALSE(markers.find(2));
    EXPECT_FALSE(again.getSlotConfig(2).crashed_at_start);
    EXPECT_EQ(storedSlot(again.vstConfigJson(), 2)->getValue<std::string>("path"), "");
}

// A reload of one slot from the settings is a load of a stored slot like those at start-up: marked while the
// plug-in is being opened, so that a library that ends the service is held back at the next start, and a
// slot held back is not loaded by it (only an explicit load retries it).
TEST_F(VstSlotConfigStore, AReloadFromTheSettingsIsMarkedAndLeavesAHeldBackSlotAlone) {
    test::TemporaryFolder data;
    VstLoadMarkers markers(data.path());
    const std::string block = withPlugin(R"({"slot1":{"path":"$P"},"slot2":{"path":"$P","name":"Crashy"}})");
    {
        VstManager manager;
        manager.setLoadMarkerFolder(data.path());
        plugin.holdEntry(true);
        bool reloaded = false;
        std::thread reload([&] { reloaded = manager.reloadSlot(1, block); });
        const bool entered = test::waitBounded([this] { return plugin.entriesInside() == 1; });
        EXPECT_TRUE(entered) << "the reload never entered the plug-in";
        EXPECT_EQ(markers.find(1), std::optional<std::string>(TestPlugin::withVstPluginMain()))
            << "no marker while the library was being opened";
        plugin.holdEntry(false);
        reload.join();
        EXPECT_FALSE(plugin.holdTimedOut());
        EXPECT_TRUE(reloaded);
        EXPECT_FALSE(markers.find(1)) << "the load returned: its marker has served";
        EXPECT_TRUE(runsPlugin(manager, 1));
    }

    // What a reload (or a start) that died inside slot 2's load left behind.
    ASSERT_TRUE(markers.write(2, TestPlugin::withVstPluginMain()));
    for (const bool heldBackAtStart : {true, false}) {
        SCOPED_TRACE(heldBackAtStart ? "held back at start-up" : "marker left by a reload");
        VstManager manager;
        manager.setLoadMarkerFolder(data.path());
        if (heldBackAtStart) {
            manager.loadConfig(block);
            ASSERT_TRUE(manager.getSlotConfig(2).crashed_at_start);
        }
        test::LogRecorder log({"vantorel.vst"});
        const int64_t entries = plugin.processEntries();
        EXPECT_FALSE(manager.reloadSlot(2, block));
        EXPECT_FALSE(runsPlugin(manager, 2));
        EXPECT_EQ(plugin.processEntries(), entries);
        EXPECT_EQ(manager.getSlotConfig(2).crashed_at_start, heldBackAtStart) << "nothing changed";
        EXPECT_TRUE(markers.find(2)) << "kept until the slot is loaded from the panel";
        EXPECT_EQ(log.texts("vantorel.vst", Poco::Message::PRIO_ERROR).size(), 1u);
        EXPECT_TRUE(log.texts("vantorel.vst", Poco::Message::PRIO_INFORMATION).empty()) << "no load was begun";
    }
    VstManager manager;
    manager.setLoadMarkerFolder(data.path());
    manager.loadConfig(block);
    ASSERT_TRUE(manager.loadPlugin(2, TestPlugin::withVstPluginMain()));
    EXPECT_FALSE(markers.find(2));
    EXPECT_TRUE(manager.reloadSlot(2, block)) << "loaded from the panel once, it reloads as any other";
    EXPECT_TRUE(runsPlugin(manager, 2));
}

// A plug-in that faults while it is opened at start-up answers nothing: its slot keeps the stored values,
// so that the block written back does not replace the operator's values with zeros.
TEST_F(VstSlotConfigStore, AStoredSlotWhosePluginFaultsWhileOpenedKeepsItsStoredValues) {
    plugin.setFault(VTP_CALL_DISPATCHER, VTP_FAULT_SEGV, vst::opcode::kOpen);
    VstManager manager;
    test::LogRecorder log({"vantorel.vst"});
    manager.loadConfig(withPlugin(R"({"slot4":{"path":"$P","params":[{"id":3,"value":0.25},{"id":5,"value":0.5}]}})"));
    const VstSlotConfig slot = manager.getSlotConfig(4);
    EXPECT_TRUE(slot.faulted);
    ASSERT_EQ(slot.params.size(), 12u);
    EXPECT_EQ(slot.params[3].value, 0.25f);
    EXPECT_EQ(slot.params[5].value, 0.5f);
    const auto stored = storedSlot(manager.vstConfigJson(), 4)->getArray("params");
    EXPECT_EQ(stored->getObject(3)->getValue<double>("value"), 0.25);
    EXPECT_FALSE(runsPlugin(manager, 4));
    EXPECT_EQ(log.texts("vantorel.vst", Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"VST plugin 'libvantorel_test_vst_vstpluginmain' in slot 4 faulted in dispatcher "
                                       "(opcode 0); it stays bypassed until it is loaded again"});
}

} // namespace vst_manager_config_test
} // namespace
