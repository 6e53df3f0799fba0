// The plug-in slots without plug-ins as the chain sees them, and the service side of the host: the JSON
// forms, the persisted block and what of it is read without loading a plug-in, the list message, the
// callbacks and the scan thread.
#include "vst/VstManager.h"

#include "support/LogRecorder.h"
#include "support/LogTap.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_manager_test {
using namespace vantorel;

namespace {

// Reads the folder list back from the list message, in order. Every folder check in this file goes
// through it, so the list message is what fixes the folder order.
std::vector<std::string> scanPathsOf(const VstManager& manager) {
    std::vector<std::string> paths;
    const auto array = manager.vstListJson()->getArray("scan_paths");
    for (std::size_t i = 0; i < array->size(); ++i) paths.push_back(array->getElement<std::string>(i));
    return paths;
}

} // namespace

// A rate or block of zero or less falls back to 48000 Hz or 256 frames. For example, (-1.0, -64)
// reads back as (48000.0, 256). Positive values are kept as given, down to a block of a single
// frame.
TEST(VstManager, AudioFormatTakesDefaultsForZeroOrLess) {
    VstManager manager;
    EXPECT_EQ(manager.sampleRate(), 48000.0);
    EXPECT_EQ(manager.blockSize(), 256);
    struct Case { double rate; int32_t block; double wantRate; int32_t wantBlock; };
    for (const Case c : {Case{96000.0, 480, 96000.0, 480}, Case{0.0, 0, 48000.0, 256},
                         Case{-1.0, -64, 48000.0, 256}, Case{44100.0, 1, 44100.0, 1}}) {
        manager.setAudioFormat(c.rate, c.block);
        EXPECT_EQ(manager.sampleRate(), c.wantRate);
        EXPECT_EQ(manager.blockSize(), c.wantBlock);
    }
}

// An empty slot copies exactly frames times channels samples. With 6 channels that is 5 × 6 = 30
// samples, so the guard at index 30 must still hold 7.0.
TEST(VstManager, EmptySlotsPassBlocksThroughWithinTheirBounds) {
    VstManager manager;
    for (const uint32_t channels : {1u, 2u, 6u}) {
        SCOPED_TRACE(channels);
        const uint32_t frames = 5;
        std::vector<float> in(frames * channels);
        // Each sample gets its own value, from -0.3 upward, so a copy that moved samples around
        // would not compare equal.
        for (size_t i = 0; i < in.size(); ++i) in[i] = 0.1f * static_cast<float>(i) - 0.3f;
        // A guard sample behind the block must never be touched.
        std::vector<float> out(in.size() + 1, 7.0f);
        manager.processSlot(3, in.data(), out.data(), frames, channels);
        EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1), in);
        EXPECT_EQ(out.back(), 7.0f);

        // The same pointer as input and output is allowed. Slot 8 is the last valid slot, so the
        // upper bound is covered here.
        std::vector<float> inPlace = in;
        manager.processSlot(8, inPlace.data(), inPlace.data(), frames, channels);
        EXPECT_EQ(inPlace, in);
    }
}

// Slots 0, 9 and -1 are refused everywhere. The block is still copied, the ticket stays 0, loading
// fails and the record read back is a default-constructed one.
TEST(VstManager, SlotNumbersOutsideOneToEightDoNothing) {
    VstManager manager;
    const std::vector<float> in = {0.5f, -0.5f};
    for (const int slot : {0, 9, -1}) {
        SCOPED_TRACE(slot);
        // The block still goes on down the chain: copied across untouched.
        std::vector<float> out = {1.0f, 1.0f, 7.0f};
        // 1 frame × 2 channels gives 2 samples, so only the third element is the guard.
        manager.processSlot(slot, in.data(), out.data(), 1, 2);
        EXPECT_EQ(out, (std::vector<float>{0.5f, -0.5f, 7.0f}));
        EXPECT_EQ(manager.lastCallTicket(slot), 0u);
        EXPECT_FALSE(manager.loadPlugin(slot, "/nonexistent.so"));
        const VstSlotConfig config = manager.getSlotConfig(slot);
        // A default-constructed record says slot 1 and position "pre". The manager's own slot
        // records say "insert", so this tells the two apart.
        EXPECT_EQ(config.slot, 1);
        EXPECT_EQ(config.position, "pre");
        EXPECT_TRUE(config.enabled);
        EXPECT_EQ(config.wet_dry, 1.0f);
    }
}

// Each of the kSlotCount records carries its own slot number. Only the position differs from a
// default-constructed record.
TEST(VstManager, RecordsStartEmptyEnabledFullyWetAsInserts) {
    VstManager manager;
    for (int slot = 1; slot <= VstManager::kSlotCount; ++slot) {
        const VstSlotConfig config = manager.getSlotConfig(slot);
        EXPECT_EQ(config.slot, slot);
        EXPECT_TRUE(config.path.empty());
        EXPECT_TRUE(config.name.empty());
        EXPECT_TRUE(config.enabled);
        EXPECT_EQ(config.wet_dry, 1.0f);
        EXPECT_EQ(config.position, "insert");
        EXPECT_EQ(config.latency_samples, 0);
        EXPECT_TRUE(config.params.empty());
    }
}

// Each processSlot call takes a higher ticket than the one before it, so the run order 5, 2, 7
// shows as rising tickets. A slot that never ran keeps ticket 0.
TEST(VstManager, CallTicketsRecordTheOrderSlotsRan) {
    VstManager manager;
    float block[2] = {0.0f, 0.0f};
    for (const int slot : {5, 2, 7}) manager.processSlot(slot, block, block, 1, 2);
    EXPECT_LT(manager.lastCallTicket(5), manager.lastCallTicket(2));
    EXPECT_LT(manager.lastCallTicket(2), manager.lastCallTicket(7));
    EXPECT_EQ(manager.lastCallTicket(1), 0u);
}

TEST(VstManager, AFreshManagerPersistsEightEmptySlotsAndItsConstructionFoldersInSortedCompactForm) {
    VstManager manager;
    const std::vector<std::string> folders = scanPathsOf(manager);
    // The constructor supplies at least six folders, and "/usr/lib/vst3" comes first.
    ASSERT_GE(folders.size(), 6u);
    EXPECT_EQ(folders[0], "/usr/lib/vst3");

    // Keys sorted, no white space; 1.0 is written as a JSON number of the double.
    std::string want = "{\"scan_paths\":[";
    // Quotes each folder and puts a comma before every one but the first, matching the compact
    // form.
    for (std::size_t i = 0; i < folders.size(); ++i) want += (i ? ",\"" : "\"") + folders[i] + "\"";
    want += "]";
    // With keys sorted, "scan_paths" comes before "slot1" to "slot8", and the single-digit slot
    // numbers keep their numeric order.
    for (int slot = 1; slot <= 8; ++slot) {
        want += ",\"slot" + std::to_string(slot) +
                "\":{\"enabled\":true,\"latency_samples\":0,\"name\":\"\",\"params\":[],\"path\":\"\","
                "\"position\":\"insert\",\"slot\":" + std::to_string(slot) + ",\"wet_dry\":1}";
    }
    want += "}";
    EXPECT_EQ(manager.vstConfigJson(), want);
}

TEST(VstManager, RecordsHaveTheirJsonFormsWithSortedKeysAndFloatsWidenedFromThirtyTwoBits) {
    // The fields follow the order id, name, label, value, display, default_value, step_count,
    // is_switch, as the expected JSON below shows.
    const VstParamInfo param{7, "Gain", "dB", 0.1f, "-3.0 dB", 0.5f, 4, true};
    std::ostringstream paramText;
    paramInfoToJson(param)->stringify(paramText);
    // The float's own value, not the decimal it was written from.
    EXPECT_EQ(paramText.str(), "{\"default_value\":0.5,\"display\":\"-3.0 dB\",\"id\":7,\"is_switch\":true,"
                               "\"label\":\"dB\",\"name\":\"Gain\",\"step_count\":4,\"value\":" +
                                   Poco::Dynamic::Var(static_cast<double>(0.1f)).toString() + "}");
    // 0.1f widened to double is not the double 0.1. That is why the expected text is built from
    // Var's formatting of the widened value and not from a literal.
    EXPECT_EQ(paramInfoToJson(param)->getValue<double>("value"), static_cast<double>(0.1f));
    EXPECT_NE(paramInfoToJson(param)->getValue<double>("value"), 0.1);

    // is_instrument comes out false and version comes out empty because those fields are left at
    // their defaults.
    VstPluginInfo plugin;
    plugin.path = "/usr/lib/vst/3BandEQ-vst.so";
    plugin.name = "3BandEQ-vst";
    plugin.vendor = "VST2 Plugin";
    plugin.category = "Effect";
    plugin.format = "vst2";
    plugin.num_inputs = 2;
    plugin.num_outputs = 1;
    std::ostringstream pluginText;
    pluginInfoToJson(plugin)->stringify(pluginText);
    EXPECT_EQ(pluginText.str(), "{\"category\":\"Effect\",\"format\":\"vst2\",\"is_instrument\":false,"
                                "\"name\":\"3BandEQ-vst\",\"num_inputs\":2,\"num_outputs\":1,"
                                "\"path\":\"/usr/lib/vst/3BandEQ-vst.so\",\"vendor\":\"VST2 Plugin\",\"version\":\"\"}");

    // A record built from the default keeps position "pre" and its wet/dry widened from 0.3f. It
    // also keeps its parameters in the order they were pushed.
    VstSlotConfig slot;
    slot.slot = 4;
    slot.name = "EQ";
    slot.wet_dry = 0.3f;
    slot.params.push_back(param);
    slot.params.push_back({8, "Q", "", 1.0f, "", 1.0f, 0, false});
    const auto object = slotConfigToJson(slot);
    EXPECT_EQ(object->getValue<int>("slot"), 4);
    EXPECT_EQ(object->getValue<double>("wet_dry"), static_cast<double>(0.3f));
    EXPECT_EQ(object->getValue<std::string>("position"), "pre");
    ASSERT_EQ(object->getArray("params")->size(), 2u);
    EXPECT_EQ(object->getArray("params")->getObject(1)->getValue<int>("id"), 8);
    // Reading out of range on a temporary manager still yields slot 1.
    EXPECT_EQ(VstManager().getSlotConfig(9).slot, 1); // outside 1..8: a default record
}

// A fresh list message has five keys: plugins, scan_paths, scanning, slots and type. Sorted,
// plugins and scan_paths come first. scanning is false while no scan runs.
TEST(VstManager, TheListMessageOfAFreshManagerHoldsNoPluginsTheEightSlotsAndTheConstructionFolders) {
    VstManager manager;
    const auto list = manager.vstListJson();
    std::ostringstream text;
    list->stringify(text);
    EXPECT_EQ(text.str().rfind("{\"plugins\":[],\"scan_paths\":[\"/usr/lib/vst3\",", 0), 0u) << text.str();
    EXPECT_EQ(list->size(), 5u);
    EXPECT_EQ(list->getValue<std::string>("type"), "vantorel.vst.list");
    EXPECT_FALSE(list->getValue<bool>("scanning"));
    // The persisted block is parsed back so that its folder array can be stringified and compared,
    // text to text, with the one in the list.
    const auto persisted = Poco::JSON::Parser().parse(manager.vstConfigJson()).extract<Poco::JSON::Object::Ptr>();
    std::ostringstream listed, stored;
    list->getArray("scan_paths")->stringify(listed);
    persisted->getArray("scan_paths")->stringify(stored);
    EXPECT_EQ(listed.str(), stored.str());
    const auto slots = list->getArray("slots");
    ASSERT_EQ(slots->size(), 8u);
    for (unsigned i = 0; i < 8; ++i) {
        // The list tells the plug-in's program count besides what is stored.
        Poco::JSON::Object::Ptr listedRecord = slots->getObject(i);
        EXPECT_EQ(listedRecord->getValue<int>("programs"), 0);
        // With programs removed, a listed record must match the stored "slotN" record exactly.
        listedRecord->remove("programs");
        std::ostringstream listedSlot, storedSlot;
        listedRecord->stringify(listedSlot);
        persisted->getObject("slot" + std::to_string(i + 1))->stringify(storedSlot);
        EXPECT_EQ(listedSlot.str(), storedSlot.str());
    }
}

// Stored folders go behind the construction folders in the order they first appear. Empty strings
// and exact duplicates are skipped, and the match is exact: case and a trailing slash make a
// folder new. Null elements are dropped, other scalars are added as their text, and a scan_paths
// that is no array is ignored. None of this writes a log line.
TEST(VstManager, StoredScanFoldersAreAppendedInOrderUnlessEmptyOrAlreadyPresent) {
    struct Case {
        const char* block;
        std::vector<std::string> added; // behind the construction folders
    };
    const Case cases[] = {
        {R"({"scan_paths":["/opt/b","/opt/a","/opt/b","","/usr/lib/vst","/USR/LIB/VST","/opt/a/"]})",
         {"/opt/b", "/opt/a", "/USR/LIB/VST", "/opt/a/"}},
        {R"({"scan_paths":[]})", {}},
        {R"({"scan_paths":"/opt/a"})", {}},
        {R"({"scan_paths":{"0":"/opt/a"}})", {}},
        {R"({"slot1":{"path":""}})", {}},
        {R"({"scan_paths":[null,5,true,"/opt/x"]})", {"5", "true", "/opt/x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        VstManager manager;
        std::vector<std::string> want = scanPathsOf(manager);
        // The expected list is the construction folders followed by the added ones.
        want.insert(want.end(), c.added.begin(), c.added.end());
        test::LogRecorder log({"vantorel.vst"});
        manager.loadConfig(c.block);
        EXPECT_EQ(scanPathsOf(manager), want);
        EXPECT_TRUE(log.lines().empty());
    }
}

// An empty block is skipped without a log line. Text that does not parse, a root that is no
// object, or any slot key that is no object gives one warning with the "Failed to restore VST
// config: " prefix.
TEST(VstManager, ABlockThatIsNoObjectOrHasASlotThatIsNoObjectWarnsAndStopsTheRestore) {
    struct Case {
        const char* block;
        const char* warning;
    };
    const Case cases[] = {
        {"", nullptr},
        {"not json", "Failed to restore VST config: "},
        {"[1,2]", "Failed to restore VST config: the stored block is not a JSON object"},
        {"\"text\"", "Failed to restore VST config: "}, // the parser refuses a root that is no container
        {"null", "Failed to restore VST config: "},
        {R"({"scan_paths":["/opt/kept"],"slot2":5})", "Failed to restore VST config: \"slot2\" is not a JSON object"},
        {R"({"scan_paths":["/opt/kept"],"slot8":[]})", "Failed to restore VST config: \"slot8\" is not a JSON object"},
        {R"({"scan_paths":["/opt/kept"],"slot1":null})", "Failed to restore VST config: \"slot1\" is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        VstManager manager;
        test::LogRecorder log({"vantorel.vst"});
        manager.loadConfig(c.block);
        const auto warnings = log.texts("vantorel.vst", Poco::Message::PRIO_WARNING);
        // For the empty block, nothing at all may be logged, not just no warnings.
        if (c.warning == nullptr) {
            EXPECT_TRUE(log.lines().empty());
            continue;
        }
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
        // The folders come first, so a bad slot leaves them restored.
        const bool foldersFirst = std::string(c.block).find("/opt/kept") != std::string::npos;
        EXPECT_EQ(scanPathsOf(manager).back() == "/opt/kept", foldersFirst);
    }
}

// startScan runs its work on another thread and calls the completion callback once per scan. A
// second scan started after the first completes also runs through to its callback.
TEST(VstManager, AScanEndsOnItsOwnThreadWithTheScanCompleteCallback) {
    VstManager manager;
    std::mutex mutex;
    std::condition_variable done;
    int completions = 0;
    std::thread::id caller;
    manager.setOnScanComplete([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++completions;
        caller = std::this_thread::get_id();
        done.notify_all();
    });
    for (int scan = 1; scan <= 2; ++scan) {
        manager.startScan();
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate counts completions, so a spurious wakeup or a second call for one scan is
        // caught. It waits at most 20 seconds.
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return completions == scan; }));
        EXPECT_NE(caller, std::this_thread::get_id());
    }
    // A cleared callback is not called any more.
    manager.setOnScanComplete(nullptr);
    manager.startScan();
}

TEST(VstManager, ReloadSlotReadsOneSlotOfTheStoredBlock) {
    // One manager serves every case, so each result depends only on that call's slot and text.
    VstManager plugins;
    struct Case {
        int slot;
        const char* text;
        bool result;
        const char* warningStart;   // empty: no line
    };
    // reloadSlot returns true only for a slot in 1..8 whose "slotN" key holds an object, even an
    // empty one. An empty text, a missing key or an out-of-range slot returns false without a
    // warning. Text that does not parse, a root that is no object, or a slot value that is no
    // object returns false with one warning starting "Failed to restore slot: ".
    const Case cases[] = {
        {3, "", false, ""},
        {0, R"({"slot0":{"path":""}})", false, ""},
        {9, R"({"slot9":{"path":""}})", false, ""},
        {3, R"({"slot4":{"path":""}})", false, ""},
        {3, R"({"slot3":{"path":""}})", true, ""},
        {3, R"({"slot3":{}})", true, ""},
        {3, "not json", false, "Failed to restore slot: "},
        {3, "[1,2]", false, "Failed to restore slot: "},
        {3, R"({"slot3":5})", false, "Failed to restore slot: \"slot3\" is not a JSON object"},
        {3, R"({"slot3":null})", false, "Failed to restore slot: \"slot3\" is not a JSON object"},
        {3, "null", false, "Failed to restore slot: "},
        {3, "[]", false, "Failed to restore slot: the stored block is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " slot " + std::to_string(c.slot));
        test::LogRecorder log({"vantorel.vst"});
        EXPECT_EQ(plugins.reloadSlot(c.slot, c.text), c.result);
        const auto warnings = log.texts("vantorel.vst", Poco::Message::PRIO_WARNING);
        // An empty warningStart means the call must log no warning.
        if (*c.warningStart == '\0') {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind(c.warningStart, 0), 0u) << warnings[0];
        }
    }
}

TEST(VstManager, LoadLinesShowAPluginPathOfAnyBytesAsOneLineOfValidUtf8) {
    // Each path carries bytes that could split a log line or break its encoding, such as line
    // breaks, control bytes and invalid UTF-8.
    const std::string paths[] = {
        "/opt/vst/no\nsuch.so",
        "/opt/vst/forged\r\n2026-01-01 00:00:00.000 [Error] vantorel.app: forged line.so",
        "/opt/vst/ctl\x01\x1b[31m.so",
        "/opt/vst/bad\xff\xfe utf8.so",
        "/opt/vst/nel\xc2\x85\xe2\x80\xa8sep.so",
    };
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        VstManager manager;
        test::LogRecorder log({"vantorel.vst"});
        // Loading fails, since none of these files exist.
        EXPECT_FALSE(manager.loadPlugin(1, path));
        std::size_t loadLines = 0;
        for (const auto& line : log.lines()) {
            // Every line logged by the load, whatever the path held, must stay a single line of
            // valid UTF-8.
            EXPECT_TRUE(test::staysOneValidLine(line.text)) << line.text;
            if (line.text.rfind("Loading VST plugin into slot 1: '", 0) == 0 ||
                line.text.rfind("Failed to load VST plugin into slot 1: '", 0) == 0) {
                ++loadLines;
            }
        }
        // Exactly two lines name the slot: one when loading starts and one when it fails.
        EXPECT_EQ(loadLines, 2u);
    }
}

} // namespace vst_manager_test
} // namespace
