// The plug-in slots without plug-ins as the chain sees them, and the service side of the host: the
// persisted block, the list message, the callbacks and the scan thread.
#include "vst/VstManager.h"

#include "support/LogRecorder.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel;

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

TEST(VstManager, EmptySlotsPassBlocksThroughWithinTheirBounds) {
    VstManager manager;
    for (const uint32_t channels : {1u, 2u, 6u}) {
        SCOPED_TRACE(channels);
        const uint32_t frames = 5;
        std::vector<float> in(frames * channels);
        for (size_t i = 0; i < in.size(); ++i) in[i] = 0.1f * static_cast<float>(i) - 0.3f;
        // A guard sample behind the block must never be touched.
        std::vector<float> out(in.size() + 1, 7.0f);
        manager.processSlot(3, in.data(), out.data(), frames, channels);
        EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1), in);
        EXPECT_EQ(out.back(), 7.0f);

        std::vector<float> inPlace = in;
        manager.processSlot(8, inPlace.data(), inPlace.data(), frames, channels);
        EXPECT_EQ(inPlace, in);
    }
}

TEST(VstManager, SlotNumbersOutsideOneToEightDoNothing) {
    VstManager manager;
    const std::vector<float> in = {0.5f, -0.5f};
    for (const int slot : {0, 9, -1}) {
        SCOPED_TRACE(slot);
        // The block still goes on down the chain: copied across untouched.
        std::vector<float> out = {1.0f, 1.0f, 7.0f};
        manager.processSlot(slot, in.data(), out.data(), 1, 2);
        EXPECT_EQ(out, (std::vector<float>{0.5f, -0.5f, 7.0f}));
        EXPECT_EQ(manager.lastCallTicket(slot), 0u);
        EXPECT_FALSE(manager.loadPlugin(slot, "/nonexistent.so"));
        const VstSlotConfig config = manager.getSlotConfig(slot);
        EXPECT_EQ(config.slot, 1);
        EXPECT_EQ(config.position, "pre");
        EXPECT_TRUE(config.enabled);
        EXPECT_EQ(config.wet_dry, 1.0f);
    }
}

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

TEST(VstManager, CallTicketsRecordTheOrderSlotsRan) {
    VstManager manager;
    float block[2] = {0.0f, 0.0f};
    for (const int slot : {5, 2, 7}) manager.processSlot(slot, block, block, 1, 2);
    EXPECT_LT(manager.lastCallTicket(5), manager.lastCallTicket(2));
    EXPECT_LT(manager.lastCallTicket(2), manager.lastCallTicket(7));
    EXPECT_EQ(manager.lastCallTicket(1), 0u);
}

TEST(VstManager, TheSettingsBlockComesBackAsGivenAndAnythingButAnObjectIsRefused) {
    VstManager manager;
    // Before any restore: the eight empty slots and the scan folders set up at construction.
    const auto fresh = Poco::JSON::Parser().parse(manager.vstConfigJson()).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(fresh->size(), 9u);
    const auto folders = fresh->getArray("scan_paths");
    ASSERT_GE(folders->size(), 6u);
    EXPECT_EQ(folders->getElement<std::string>(0), "/usr/lib/vst3");
    const auto slot8 = fresh->getObject("slot8");
    EXPECT_EQ(slot8->getValue<int>("slot"), 8);
    EXPECT_EQ(slot8->getValue<std::string>("path"), "");
    EXPECT_TRUE(slot8->getValue<bool>("enabled"));
    EXPECT_EQ(slot8->getValue<double>("wet_dry"), 1.0);

    const std::string saved = R"({"scan_paths":["/opt/vst"],"slot1":{"path":"/opt/vst/a.so","enabled":false}})";
    manager.loadConfig(saved);
    EXPECT_EQ(manager.vstConfigJson(), saved);
    for (const std::string bad : {"[1,2]", "not json", "\"text\""}) {
        SCOPED_TRACE(bad);
        manager.loadConfig(bad);
        EXPECT_EQ(manager.vstConfigJson(), saved);
    }
    manager.loadConfig("");
    EXPECT_EQ(manager.vstConfigJson(), saved);
}

TEST(VstManager, SlotRecordsAndTheListMessageHaveTheirJsonForms) {
    VstSlotConfig slot;
    slot.slot = 4;
    slot.name = "EQ";
    slot.wet_dry = 0.25f;
    slot.params.push_back({7, "Gain", "dB", 0.5f, "0.0", 0.5f, 0, false});
    const auto object = slotConfigToJson(slot);
    EXPECT_EQ(object->getValue<int>("slot"), 4);
    EXPECT_EQ(object->getValue<double>("wet_dry"), 0.25);
    EXPECT_EQ(object->getValue<std::string>("position"), "pre");
    const auto param = object->getArray("params")->getObject(0);
    EXPECT_EQ(param->getValue<int>("id"), 7);
    EXPECT_EQ(param->getValue<std::string>("label"), "dB");

    VstManager manager;
    const auto list = manager.vstListJson();
    EXPECT_EQ(list->getValue<std::string>("type"), "vantorel.vst.list");
    EXPECT_EQ(list->getArray("plugins")->size(), 0u);
    ASSERT_EQ(list->getArray("slots")->size(), 8u);
    EXPECT_EQ(list->getArray("slots")->getObject(0)->getValue<int>("slot"), 1);
    EXPECT_EQ(list->getArray("slots")->getObject(0)->getValue<std::string>("position"), "insert");
    EXPECT_EQ(manager.getSlotConfig(9).slot, 1); // outside 1..8: a default record
}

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
        ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(20), [&] { return completions == scan; }));
        EXPECT_NE(caller, std::this_thread::get_id());
    }
    // A cleared callback is not called any more.
    manager.setOnScanComplete(nullptr);
    manager.startScan();
}

TEST(VstManager, ReloadSlotReadsOneSlotOfTheStoredBlock) {
    VstManager plugins;
    struct Case {
        int slot;
        const char* text;
        bool result;
        const char* warningStart;   // empty: no line
    };
    const Case cases[] = {
        {3, "", false, ""},
        {0, R"({"slot0":{"path":""}})", false, ""},
        {9, R"({"slot9":{"path":""}})", false, ""},
        {3, R"({"slot4":{"path":""}})", false, ""},
        {3, R"({"slot3":{"path":""}})", true, ""},
        {3, R"({"slot3":{}})", true, ""},
        {3, R"({"slot3":{"path":"/usr/lib/vst/Reverb.so"}})", false, ""},
        {3, "not json", false, "Failed to restore slot: "},
        {3, "[1,2]", false, "Failed to restore slot: "},
        {3, R"({"slot3":5})", false, "Failed to restore slot: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " slot " + std::to_string(c.slot));
        test::LogRecorder log({"vantorel.vst"});
        EXPECT_EQ(plugins.reloadSlot(c.slot, c.text), c.result);
        const auto warnings = log.texts("vantorel.vst", Poco::Message::PRIO_WARNING);
        if (*c.warningStart == '\0') {
            EXPECT_TRUE(warnings.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind(c.warningStart, 0), 0u) << warnings[0];
        }
    }
}
