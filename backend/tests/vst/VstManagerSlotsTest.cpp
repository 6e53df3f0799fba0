// The plug-in slots with the test plug-in (a gain plug-in that counts its blocks): loading and unloading,
// the one-block wet/dry ramps, the queue of parameter and program changes, the callbacks and the
// hand-over between the control threads and the audio thread.
#include "vst/VstManager.h"

#include "platform/faults/FaultGuard.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"
#include "support/LogRecorder.h"
#include "support/TestPlugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_manager_slots_test {
using namespace vantorel;
using test::TestPlugin;

namespace {

// Exercises a VstManager's slots against the counting test plug-in, mostly by pushing constant
// stereo blocks through processSlot and reading the wet weight back from the output samples. The
// fixture pairs one TestPlugin, whose record is read through processCalls, parameter, dispatches
// and opcodes, with one VstManager. Most tests load the plug-in, silence it with parameter 0 at 0,
// and then alternate a control call with block(): bypass, wet/dry and queued changes take effect
// only in the next block that runs the slot. Two tests run block() on a second thread to cover the
// hand-over; that thread calls FaultGuard::prepareThread first, as SetUp does for the test thread.
constexpr uint32_t kFrames = 256;
// Every input sample starts at this level, so with the plug-in's gain at 0 an output sample is
// kLevel * (1 - w) and with gain g it is kLevel * (1 - w) + kLevel * g * w.
constexpr float kLevel = 0.5f;

class VstSlots : public testing::Test {
protected:
    // Runs before any plug-in code on the test thread; the audio threads started in later tests
    // make the same call for themselves.
    void SetUp() override { platform::FaultGuard::prepareThread(); }

    // One constant stereo block through the slot, in place as the chain runs it.
    std::vector<float> block(int slot, uint32_t frames = kFrames) {
        // Interleaved stereo: frame f sits at samples[2f] (left) and samples[2f + 1] (right), so
        // frames * 2 floats. Passing the same buffer as input and output runs the slot in place.
        std::vector<float> samples(frames * 2, kLevel);
        manager.processSlot(slot, samples.data(), samples.data(), frames, 2);
        return samples;
    }

    // With the plug-in's gain at 0 its output is silence, so a sample shows the wet weight w of its
    // frame: kLevel * (1 - w).
    static float wetAt(const std::vector<float>& samples, uint32_t frame) {
        // Example: w = 0.25 leaves 0.5 * 0.75 = 0.375, and 1 - 0.375 / 0.5 gives back 0.25.
        return 1.0f - samples[frame * 2] / kLevel;
    }
    static void expectRamp(const std::vector<float>& samples, float from, float to) {
        // The expected weight is from + (to - from) * frame / 256, so a ramp never reaches its
        // target inside the block: frame 255 of a 1 to 0 ramp is 1/256, about 0.0039. The target
        // holds from the next block on.
        for (uint32_t frame : {0u, 64u, 128u, 255u}) {
            const float want = from + (to - from) * static_cast<float>(frame) / kFrames;
            EXPECT_NEAR(wetAt(samples, frame), want, 1e-5) << "frame " << frame;
            // Both channels must carry the same weight at each checked frame.
            EXPECT_EQ(samples[frame * 2], samples[frame * 2 + 1]);
        }
    }

    // Loads the test plug-in into `slot` with its gain at 0 and runs the fade-in block.
    void loadSilent(int slot) {
        // An ASSERT in a helper returns only from the helper, so a failed load here still lets the
        // calling test go on.
        ASSERT_TRUE(manager.loadPlugin(slot, TestPlugin::withVstPluginMain()));
        // Gain 0 makes the plug-in output silence, so the slot's output shows only the dry share.
        manager.setParam(slot, 0, 0.0f);
        // This first block is the fade-in from dry, so the slot is fully wet afterwards.
        block(slot);
    }

    // Declared before the manager, so it is destroyed after it and still records the closes the
    // manager's destructor sends.
    TestPlugin plugin;
    VstManager manager;
};

TEST_F(VstSlots, EmptyAndRestingSlotsPassTheBlockWithoutCallingThePluginOrDrainingTheRing) {
    // An empty slot returns the block unchanged.
    EXPECT_EQ(block(2), std::vector<float>(kFrames * 2, kLevel));

    loadSilent(2);
    const int64_t afterFadeIn = plugin.processCalls();
    // The fade-in block is the only process call so far.
    EXPECT_EQ(afterFadeIn, 1);

    // Bypass: one block fades out, the next one makes no call.
    manager.setBypass(2, true);
    expectRamp(block(2), 1.0f, 0.0f);
    EXPECT_EQ(plugin.processCalls(), afterFadeIn + 1);
    // queueParamChange takes the slot as a zero-based index: 1 reaches slot 2 here, as 0 reaches
    // slot 1, 2 slot 3 and 4 slot 5 in the tests below.
    manager.queueParamChange(1, 0, 0.25f);
    EXPECT_EQ(block(2), std::vector<float>(kFrames * 2, kLevel));
    EXPECT_EQ(plugin.processCalls(), afterFadeIn + 1);
    EXPECT_EQ(plugin.parameter(0), 0.0f) << "the ring must not drain while the slot rests";

    // Un-bypass: the queued change lands before the block, which ramps in from dry.
    manager.setBypass(2, false);
    const std::vector<float> back = block(2);
    EXPECT_EQ(plugin.parameter(0), 0.25f);
    EXPECT_EQ(plugin.processCalls(), afterFadeIn + 2);
    // At frame 128 the ramp from dry is halfway (w = 0.5): dry 0.5 * 0.5 = 0.25 plus wet 0.5 *
    // 0.25 * 0.5 = 0.0625 gives 0.3125, which holds only if the queued 0.25 gain was applied
    // before this block ran.
    EXPECT_NEAR(back[128 * 2], kLevel * (1.0f - 0.5f) + kLevel * 0.25f * 0.5f, 1e-5);

    // Wet 0 rests the slot as well, once a block has faded it out.
    manager.setWetDry(2, 0.0f);
    // This block fades from 1 to 0; only the block after it rests.
    block(2);
    const int64_t faded = plugin.processCalls();
    block(2);
    EXPECT_EQ(plugin.processCalls(), faded);
}

TEST_F(VstSlots, WetDryAndBypassChangesTakeExactlyOneBlock) {
    ASSERT_TRUE(manager.loadPlugin(4, TestPlugin::withVstPluginMain()));
    manager.setParam(4, 0, 0.0f);
    // The default wet/dry is 1, reached in one block from 0.
    expectRamp(block(4), 0.0f, 1.0f); // a new plug-in fades in from dry
    expectRamp(block(4), 1.0f, 1.0f);
    manager.setWetDry(4, 0.5f);
    expectRamp(block(4), 1.0f, 0.5f);
    expectRamp(block(4), 0.5f, 0.5f);
    manager.setBypass(4, true);
    // Bypass ramps from the stored 0.5 to 0, and un-bypass returns to 0.5, not to 1.
    expectRamp(block(4), 0.5f, 0.0f);
    manager.setBypass(4, false);
    expectRamp(block(4), 0.0f, 0.5f);
    expectRamp(block(4), 0.5f, 0.5f);
}

// Slot 6 holds no plug-in: the wet/dry setting is kept even for an empty slot.
TEST_F(VstSlots, WetDryIsClampedToZeroToOne) {
    struct Case { float given; float stored; };
    // NaN and negative infinity store 0, values above 1 store 1, and an in-range value is kept
    // exactly.
    for (const Case c : {Case{1.7f, 1.0f}, Case{-0.3f, 0.0f}, Case{std::nanf(""), 0.0f}, Case{0.25f, 0.25f},
                         Case{-std::numeric_limits<float>::infinity(), 0.0f}}) {
        manager.setWetDry(6, c.given);
        EXPECT_EQ(manager.getSlotConfig(6).wet_dry, c.stored) << c.given;
    }
}

TEST_F(VstSlots, QueuedChangesAreCheckedAgainstThePluginAndAppliedInOrder) {
    // Counts set before the load, so the loaded plug-in reports 4 parameters and 3 programs.
    plugin.setParams(4);
    plugin.setPrograms(3);
    ASSERT_TRUE(manager.loadPlugin(1, TestPlugin::withVstPluginMain()));
    block(1);
    // Clears the calls made by the load and fade-in, so only the queued changes are inspected.
    plugin.forgetRecord();
    struct Change { int32_t index; float value; };
    const float nan = std::nanf("");
    // Index -1 is a program change whose value is truncated: 2.9 gives program 2, while 3.0 (only
    // programs 0 to 2 exist), NaN, 1e10 and -5e9 are dropped, and so are the other negative
    // indices -2 and -7.
    for (const Change c : {Change{0, 0.1f}, Change{0, 0.3f},             // in order: the last one stays
                           Change{1, 1.5f}, Change{2, -0.2f}, Change{3, nan}, // clamped; NaN gives 0
                           Change{4, 0.9f}, Change{1000, 0.9f},           // no such parameter
                           Change{-1, 2.9f},                              // program 2
                           Change{-1, 3.0f}, Change{-1, nan}, Change{-1, 1e10f}, Change{-1, -5e9f},
                           Change{-2, 1.0f}, Change{-7, 0.0f}}) {
        manager.queueParamChange(0, c.index, c.value);
    }
    block(1);
    EXPECT_EQ(plugin.parameter(0), 0.3f);
    // Parameter 1 got 1.5, clamped to 1; parameter 2 got -0.2, clamped to 0.
    EXPECT_EQ(plugin.parameter(1), 1.0f);
    EXPECT_EQ(plugin.parameter(2), 0.0f);
    EXPECT_EQ(plugin.parameter(3), 0.0f);
    // The value 1 is what the plug-in starts with, as the empty-slot case in a later test also
    // shows; the changes for index 4 and 1000 never reached it.
    EXPECT_EQ(plugin.parameter(4), 1.0f) << "index 4 is not below numParams";
    std::vector<VtpDispatch> programs;
    for (const VtpDispatch& d : plugin.dispatches()) {
        // Opcode 2 is the program change dispatch, as the later preset test reads it too.
        if (d.opcode == 2) programs.push_back(d);
    }
    ASSERT_EQ(programs.size(), 1u);
    EXPECT_EQ(programs[0].value, 2);

    // A truncated negative fraction is program 0, a valid one.
    manager.queueParamChange(0, -1, -0.5f);
    plugin.forgetRecord();
    block(1);
    EXPECT_EQ(plugin.opcodes(), std::vector<int32_t>{2});
    EXPECT_EQ(plugin.program(), 0);
}

TEST_F(VstSlots, TheRingHoldsAtMost256PendingChangesAndDropsFurtherOnes) {
    ASSERT_TRUE(manager.loadPlugin(3, TestPlugin::withVstPluginMain()));
    manager.setBypass(3, true);
    // The bypass block fades out; from now on the slot rests and the ring is not drained.
    block(3); // now resting: changes pile up
    // Only the first 256 changes, k = 0 to 255, fit; the rest are dropped rather than overwriting
    // older ones, so the last value applied is 0.255.
    for (int k = 0; k < 300; ++k) manager.queueParamChange(2, 0, static_cast<float>(k) / 1000.0f);
    manager.setBypass(3, false);
    block(3);
    EXPECT_EQ(plugin.parameter(0), 255.0f / 1000.0f);
    // Drained: room again.
    manager.queueParamChange(2, 0, 0.75f);
    block(3);
    EXPECT_EQ(plugin.parameter(0), 0.75f);
}

TEST(VstSlotRuntime, TheRingKeepsItsLimitAndOrderWithCountersWrappedPast32Bits) {
    // The starts put the 32-bit counters near their limit, so queuing 256 changes carries the
    // write counter past 2^32: 0xFFFFFF00 + 256 wraps exactly to 0, and 0xFFFFFFFF - 10 wraps
    // partway through.
    for (const uint32_t start : {0u, 0xFFFFFF00u, 0xFFFFFFFFu - 10u}) {
        SCOPED_TRACE(start);
        VstSlotRuntime runtime;
        // Equal read and write counters mean an empty ring.
        runtime.write.store(start);
        runtime.read.store(start);
        int accepted = 0;
        for (int k = 0; k < 257; ++k) accepted += runtime.queue(k, 0.0f, 0) ? 1 : 0;
        EXPECT_EQ(accepted, 256) << "the 257th is dropped";
        std::vector<int32_t> seen;
        runtime.drain([&](const VstParamChange& change) { seen.push_back(change.index); });
        ASSERT_EQ(seen.size(), 256u);
        for (int k = 0; k < 256; ++k) EXPECT_EQ(seen[static_cast<std::size_t>(k)], k);
        // Draining moves the read counter up to the write counter, which leaves room for a new
        // change.
        EXPECT_EQ(runtime.read.load(), runtime.write.load());
        EXPECT_TRUE(runtime.queue(7, 0.5f, 0));
    }
}

TEST_F(VstSlots, SetParamReachesOnlyTheLoadedPluginNotesTheRecordAndNotifiesOnlyWithAPlugin) {
    int configChanges = 0;
    manager.setOnConfigChanged([&](const std::string&) { ++configChanges; });
    // An empty slot: no callback, and nothing waits for the next plug-in.
    manager.setParam(5, 0, 0.4f);
    EXPECT_EQ(configChanges, 0);
    ASSERT_TRUE(manager.loadPlugin(5, TestPlugin::withVstPluginMain()));
    // Drops the callbacks fired by the load itself.
    configChanges = 0;
    block(5);
    EXPECT_EQ(plugin.parameter(0), 1.0f) << "a change sent to the empty slot reached a later plug-in";

    // No block runs: the change reaches the plug-in all the same.
    manager.setParam(5, 0, 1.5f);
    EXPECT_EQ(plugin.parameter(0), 1.0f) << "the plug-in gets it clamped";
    manager.setParam(5, 0, 0.3f);
    EXPECT_EQ(plugin.parameter(0), 0.3f);
    manager.setParam(5, 0, 1.5f);
    // Each of the three setParam calls on a loaded slot notifies once.
    EXPECT_EQ(configChanges, 3);
    const VstSlotConfig config = manager.getSlotConfig(5);
    ASSERT_EQ(config.params.size(), 1u);
    // The record keeps 1.5 while the plug-in received the clamped 1.0.
    EXPECT_EQ(config.params[0].value, 1.5f) << "the record keeps the value as given";
    EXPECT_TRUE(config.params[0].display.empty());
    EXPECT_EQ(plugin.parameter(0), 1.0f);

    // The record holds one entry for the plug-in's single parameter; index 9 adds none.
    manager.setParam(5, 9, 0.5f); // no such param: the record stays, the callback still fires
    EXPECT_EQ(configChanges, 4);
    EXPECT_EQ(manager.getSlotConfig(5).params.size(), 1u);
}

TEST_F(VstSlots, SetPresetQueuesTheProgramAndReReadsTheParameters) {
    int slotChanges = 0;
    int configChanges = 0;
    manager.setOnSlotChanged([&](const VstSlotConfig&) { ++slotChanges; });
    manager.setOnConfigChanged([&](const std::string&) { ++configChanges; });
    // An empty slot takes no preset and fires neither callback.
    manager.setPreset(7, 1); // empty: nothing
    EXPECT_EQ(slotChanges + configChanges, 0);
    block(7);

    plugin.setPrograms(4);
    ASSERT_TRUE(manager.loadPlugin(7, TestPlugin::withVstPluginMain()));
    slotChanges = configChanges = 0;
    plugin.forgetRecord();
    // The audio thread keeps running the slot while the preset is set.
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        platform::FaultGuard::prepareThread();
        // The loop stops after five seconds even if stop is never set, so a stuck setPreset cannot
        // hang the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!stop.load() && std::chrono::steady_clock::now() < until) {
            block(7);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // setPreset runs while the audio thread keeps calling processSlot on the same slot.
    manager.setPreset(7, 3);
    stop.store(true);
    audio.join();
    EXPECT_EQ(plugin.program(), 3);
    EXPECT_EQ(slotChanges, 1);
    EXPECT_EQ(configChanges, 1);
    // A get-parameter call after the program dispatch shows the parameters were read again from
    // the plug-in.
    bool readAfterProgram = false, programSeen = false;
    for (const VtpCallRecord& call : plugin.calls()) {
        if (call.call == VTP_CALL_DISPATCHER && call.opcode == 2) programSeen = true;
        if (programSeen && call.call == VTP_CALL_GET_PARAMETER) readAfterProgram = true;
    }
    EXPECT_TRUE(readAfterProgram) << "the parameters are read again after the program change";
}

TEST_F(VstSlots, LoadPluginRecordsThePluginAndFadesItInEvenIntoARunningSlot) {
    test::LogRecorder log({"vantorel.vst"});
    plugin.setParams(3);
    plugin.setLatency(64);
    plugin.setPrograms(5);
    plugin.setName("Slot Gain");
    // Wet/dry and a bypass toggle set before the load must survive it: the record keeps 0.5 and
    // enabled.
    manager.setWetDry(3, 0.5f);
    manager.setBypass(3, true);
    manager.setBypass(3, false);
    std::vector<std::string> notifiedPaths;
    manager.setOnSlotChanged([&](const VstSlotConfig& c) { notifiedPaths.push_back(c.path); });
    const std::string path = TestPlugin::withVstPluginMain();
    ASSERT_TRUE(manager.loadPlugin(3, path));
    EXPECT_EQ(notifiedPaths, std::vector<std::string>{path});
    VstSlotConfig config = manager.getSlotConfig(3);
    EXPECT_EQ(config.path, path);
    EXPECT_EQ(config.name, "Slot Gain");
    EXPECT_EQ(config.latency_samples, 64);
    // The browsers bound a program change by the plug-in's count; the settings do not keep it.
    EXPECT_EQ(config.programs, 5);
    EXPECT_EQ(slotConfigToJson(config)->getValue<int>("programs"), 5);
    EXPECT_EQ(manager.vstConfigJson().find("\"programs\""), std::string::npos);
    EXPECT_EQ(config.params.size(), 3u);
    EXPECT_EQ(config.wet_dry, 0.5f);
    EXPECT_TRUE(config.enabled);
    EXPECT_EQ(config.position, "insert");
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().text, "Loading VST plugin into slot 3: '" + path + "'");

    manager.setParam(3, 0, 0.0f);
    // A fresh plug-in ramps from dry to the stored 0.5, not to 1.
    expectRamp(block(3), 0.0f, 0.5f);
    expectRamp(block(3), 0.5f, 0.5f);
    // A second plug-in replacing a running one starts from dry again.
    TestPlugin other(TestPlugin::withBoth());
    ASSERT_TRUE(manager.loadPlugin(3, TestPlugin::withBoth()));
    EXPECT_EQ(manager.getSlotConfig(3).path, TestPlugin::withBoth());
    manager.setParam(3, 0, 0.0f);
    expectRamp(block(3), 0.0f, 0.5f);
    // The replacement ran exactly one block, its fade-in.
    EXPECT_EQ(other.processCalls(), 1);
}

TEST_F(VstSlots, AFailedLoadLeavesTheRunningPluginAudibleWithoutAGap) {
    test::LogRecorder log({"vantorel.vst"});
    loadSilent(6);
    expectRamp(block(6), 1.0f, 1.0f);
    int slotChanges = 0;
    manager.setOnSlotChanged([&](const VstSlotConfig&) { ++slotChanges; });
    const std::string bad = TestPlugin::withoutEntry();
    // The failed load fires no slot callback, logs a warning naming the slot and path, and leaves
    // the record's path on the old plug-in.
    EXPECT_FALSE(manager.loadPlugin(6, bad));
    EXPECT_EQ(slotChanges, 0);
    bool warned = false;
    for (const auto& line : log.lines()) {
        if (line.priority == Poco::Message::PRIO_WARNING &&
            line.text == "Failed to load VST plugin into slot 6: '" + bad + "'") {
            warned = true;
        }
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(manager.getSlotConfig(6).path, TestPlugin::withVstPluginMain());
    // The old plug-in stays fully wet with no fade, so no gap is heard.
    expectRamp(block(6), 1.0f, 1.0f); // no fade: the same plug-in goes on
}

TEST_F(VstSlots, UnloadSlotEmptiesThePluginPartOfTheRecordAndNotifiesEvenWhenEmpty) {
    std::vector<std::string> events;
    manager.setOnSlotChanged([&](const VstSlotConfig& c) { events.push_back("slot " + std::to_string(c.slot)); });
    manager.setOnConfigChanged([&](const std::string&) { events.push_back("config"); });
    // Unloading an empty slot still notifies, slot event first, then config.
    manager.unloadSlot(8);
    EXPECT_EQ(events, (std::vector<std::string>{"slot 8", "config"}));

    ASSERT_TRUE(manager.loadPlugin(8, TestPlugin::withVstPluginMain()));
    manager.setWetDry(8, 0.3f);
    manager.setBypass(8, true);
    block(8);
    plugin.forgetRecord();
    events.clear();
    manager.unloadSlot(8);
    EXPECT_EQ(events, (std::vector<std::string>{"slot 8", "config"}));
    // Opcode 1 is the close the test counts here and in the destruction test.
    EXPECT_EQ(plugin.opcodes().back(), 1) << "the plug-in was closed";
    const VstSlotConfig config = manager.getSlotConfig(8);
    EXPECT_TRUE(config.path.empty());
    EXPECT_TRUE(config.name.empty());
    EXPECT_TRUE(config.params.empty());
    EXPECT_EQ(config.latency_samples, 0);
    EXPECT_EQ(config.programs, 0);
    EXPECT_FALSE(config.enabled);
    // Unloading clears the plug-in fields and enabled but keeps the wet/dry setting.
    EXPECT_EQ(config.wet_dry, 0.3f);
    manager.setBypass(8, false);
    // After un-bypass the empty slot passes the block dry.
    EXPECT_EQ(block(8), std::vector<float>(kFrames * 2, kLevel));
}

TEST_F(VstSlots, AFormatChangeGivesLoadedPluginsRateBlockAndBuffersAndPublishesThemAgain) {
    ASSERT_TRUE(manager.loadPlugin(2, TestPlugin::withVstPluginMain()));
    plugin.forgetRecord();
    manager.setAudioFormat(96000.0, 1024);
    // A format change sends two dispatches to each loaded plug-in: opcode 10 carrying the rate in
    // opt, then 11 carrying the block size in value.
    EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{10, 11}));
    const auto dispatches = plugin.dispatches();
    EXPECT_EQ(dispatches[0].opt, 96000.0f);
    EXPECT_EQ(dispatches[1].value, 1024);
    const int64_t calls = plugin.processCalls();
    // A 1024-frame block runs in one process call, so the new buffers fit the new size.
    block(2, 1024); // the new buffers hold the new block
    EXPECT_EQ(plugin.processCalls(), calls + 1);

    plugin.forgetRecord();
    // Zero rate and block size fall back to 48000 Hz and 256 frames, which are sent to the plug-in
    // as well.
    manager.setAudioFormat(0.0, 0);
    EXPECT_EQ(manager.sampleRate(), 48000.0);
    EXPECT_EQ(manager.blockSize(), 256);
    ASSERT_EQ(plugin.opcodes(), (std::vector<int32_t>{10, 11}));
    EXPECT_EQ(plugin.dispatches()[0].opt, 48000.0f);
    EXPECT_EQ(plugin.dispatches()[1].value, 256);
}

TEST_F(VstSlots, BlocksThatAreNotStereoPassUnchangedWithinTheirBounds) {
    loadSilent(1);
    const int64_t calls = plugin.processCalls();
    for (const uint32_t channels : {1u, 6u}) {
        std::vector<float> samples(5 * channels + 1, kLevel);
        // The extra sample past 5 * channels must stay 7, showing nothing is written beyond the
        // block.
        samples.back() = 7.0f;
        manager.processSlot(1, samples.data(), samples.data(), 5, channels);
        EXPECT_EQ(samples, [&] { auto want = std::vector<float>(5 * channels + 1, kLevel); want.back() = 7.0f; return want; }());
    }
    // Neither mono nor six-channel blocks reach the plug-in.
    EXPECT_EQ(plugin.processCalls(), calls);
}

TEST_F(VstSlots, CallbacksRunWithNoLockHeldSoTheyMayCallBackIntoTheManager) {
    ASSERT_TRUE(manager.loadPlugin(4, TestPlugin::withVstPluginMain()));
    int depth = 0;
    std::vector<std::string> events;
    manager.setOnSlotChanged([&](const VstSlotConfig& c) {
        events.push_back("slot");
        EXPECT_EQ(manager.getSlotConfig(c.slot).slot, c.slot);
        // The depth counter lets only the first slot callback call setWetDry, which fires
        // callbacks of its own; without it the nested calls would not end.
        if (depth++ == 0) manager.setWetDry(c.slot, 0.5f);
    });
    manager.setOnConfigChanged([&](const std::string& text) {
        events.push_back("config");
        EXPECT_EQ(text, manager.vstConfigJson());
    });
    // Each must come back: a lock held around a callback would deadlock here.
    manager.setBypass(4, true);
    manager.setWetDry(4, 0.2f);
    manager.unloadSlot(4);
    ASSERT_TRUE(manager.loadPlugin(4, TestPlugin::withVstPluginMain()));
    EXPECT_EQ(events.front(), "slot");
    // The ten events cover the four direct calls plus the nested setWetDry, each of which notifies
    // both callbacks.
    EXPECT_EQ(events.size(), 10u);
}

TEST_F(VstSlots, TheAudioThreadNeitherLocksNorAllocatesNorLogsWhileDrainingAndProcessing) {
    plugin.setParams(2);
    ASSERT_TRUE(manager.loadPlugin(5, TestPlugin::withVstPluginMain()));
    std::vector<float> samples(kFrames * 2, kLevel);
    // The fade-in block runs before the counters exist, so what it may allocate is not counted.
    manager.processSlot(5, samples.data(), samples.data(), kFrames, 2);
    // Created after the load, so the load's own log lines do not count against the processing
    // blocks.
    test::LogRecorder log({"vantorel.vst"});
    for (const float wet : {1.0f, 0.5f}) {
        manager.setWetDry(5, wet); // a ramp in the counted blocks
        // Indices alternate 0 and 1 with values 0, 0.25 and 0.5 by k % 3; the last change to index
        // 1 is k = 19, value 0.25 * (19 % 3) = 0.25.
        for (int k = 0; k < 20; ++k) manager.queueParamChange(4, k % 2, 0.25f * static_cast<float>(k % 3));
        // The counters exist only around the four blocks, so the control calls above are not
        // counted.
        test::LockCounter locks;
        test::AllocationCounter allocations;
        for (int b = 0; b < 4; ++b) manager.processSlot(5, samples.data(), samples.data(), kFrames, 2);
        EXPECT_EQ(locks.count(), 0u);
        EXPECT_EQ(allocations.count(), 0u);
    }
    EXPECT_EQ(plugin.parameter(1), 0.25f) << "the changes were drained in the counted blocks";
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(VstSlots, ASlotTheAudioThreadDoesNotLeaveStaysDetachedAndItsPluginIsNotFreedUnderIt) {
    test::LogRecorder log({"vantorel.vst"});
    ASSERT_TRUE(manager.loadPlugin(2, TestPlugin::withVstPluginMain()));
    // Keeps the audio thread inside the plug-in's process call until released.
    plugin.holdBlocks(true);
    std::thread audio([&] {
        platform::FaultGuard::prepareThread();
        block(2);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (plugin.blocksInside() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(plugin.blocksInside(), 1) << "the audio thread never entered the plug-in";

    plugin.forgetRecord();
    manager.unloadSlot(2); // gives up after 200 ms; must not close the plug-in the audio thread is in
    EXPECT_TRUE(manager.getSlotConfig(2).path.empty());
    // No close may be sent while the audio thread is still inside the plug-in.
    for (const int32_t opcode : plugin.opcodes()) EXPECT_NE(opcode, 1) << "closed under the audio thread";
    bool warned = false;
    for (const auto& line : log.lines()) {
        warned = warned || (line.priority == Poco::Message::PRIO_WARNING && line.text.find("slot 2") != std::string::npos);
    }
    EXPECT_TRUE(warned);

    // Likewise a load: it keeps the new plug-in, sets the old one aside and reports success.
    ASSERT_TRUE(manager.loadPlugin(2, TestPlugin::withVstPluginMain()));
    EXPECT_EQ(manager.getSlotConfig(2).path, TestPlugin::withVstPluginMain());
    plugin.holdBlocks(false);
    audio.join();
    // The hold ended by release, not by its own timeout.
    EXPECT_FALSE(plugin.holdTimedOut());

    // Still detached: audio passes dry until an operation on the slot detaches it cleanly.
    const int64_t calls = plugin.processCalls();
    // The slot stays detached: the block passes dry and the plug-in is not called.
    EXPECT_EQ(block(2), std::vector<float>(kFrames * 2, kLevel));
    EXPECT_EQ(plugin.processCalls(), calls);
    manager.setAudioFormat(48000.0, 256);
    manager.setParam(2, 0, 0.0f);
    // After these operations the slot runs again, ramping in from dry with one process call.
    expectRamp(block(2), 0.0f, 1.0f);
    EXPECT_EQ(plugin.processCalls(), calls + 1);
}

TEST_F(VstSlots, DestructionUnloadsEveryPlugin) {
    {
        VstManager local;
        ASSERT_TRUE(local.loadPlugin(1, TestPlugin::withVstPluginMain()));
        ASSERT_TRUE(local.loadPlugin(8, TestPlugin::withVstPluginMain()));
        // A callback during destruction counts as a test failure.
        local.setOnConfigChanged([](const std::string&) { ADD_FAILURE() << "a callback during destruction"; });
        local.setOnSlotChanged([](const VstSlotConfig&) { ADD_FAILURE() << "a callback during destruction"; });
        // Only the closes sent by the destructor are counted below.
        plugin.forgetRecord();
    }
    int closes = 0;
    for (const int32_t opcode : plugin.opcodes()) closes += opcode == 1 ? 1 : 0;
    // One close for each of the two loaded slots.
    EXPECT_EQ(closes, 2);
}

} // namespace

} // namespace vst_manager_slots_test
} // namespace
