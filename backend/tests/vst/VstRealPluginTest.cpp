// Real Linux VST2 plug-ins from the distribution (dpf-plugins-vst, zam-plugins; scripts/bootstrap
// installs them): they load with no display and report themselves, list their parameters with their
// own texts, process blocks as the host hands them over, and a VST3 bundle without a VST2 entry gives
// the notice. A missing package fails the test.
#include "vst/VstPluginInstance.h"

#include "platform/faults/FaultGuard.h"
#include "vst/VstManager.h"

#include "support/LogCapture.h"
#include "support/Signals.h"
#include "vst/VstGuardedCalls.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {
namespace vst_real_plugin_test {
using namespace vantorel;
using vantorel::test::LogCapture;

namespace {

// Each test calls requireFile on its path first, so an absent package fails with the package to
// install named, rather than with a failed load.
const std::string kThreeBandEq = "/usr/lib/vst/3BandEQ-vst.so";
const std::string kZamComp = "/usr/lib/vst/ZamComp-vst.so";
const std::string kZamCompBundle = "/usr/lib/vst3/ZamComp.vst3";

void requireFile(const std::string& path, const char* package) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: scripts/bootstrap installs " << package;
}

// Frames per block. It matches the 256-frame maximum the loads ask for, and the buffers below step
// through interleaved stereo by kBlock * 2 floats.
constexpr uint32_t kBlock = 256;

// `blocks` blocks of a stereo signal with different channels through the instance at wet 1, block by
// block as the audio thread hands them over; the input and what came out.
struct BlockRun {
    // Interleaved stereo with two floats per frame. `out` is sized to match, so it stays apart
    // from the dry input that the tests compare it against.
    std::vector<float> in;
    std::vector<float> out;
};

// `seed` lets two runs on one instance feed different noise. For example, 40 blocks give 40 * 256
// = 10240 frames, which is 20480 floats.
BlockRun runBlocks(VstPluginInstance& instance, std::size_t blocks, std::uint32_t seed = 5) {
    BlockRun run{test::pinkNoise(0.5, kBlock * blocks, 2, seed), {}};
    run.out.resize(run.in.size());
    for (std::size_t b = 0; b < blocks; ++b) {
        // The offset is counted in floats, not frames. Block 3 starts at 3 * 256 * 2 = 1536.
        const std::size_t offset = b * kBlock * 2;
        // Input and output are separate buffers, so `in` is never overwritten and remains the
        // reference for the comparison.
        instance.process(run.in.data() + offset, run.out.data() + offset, kBlock, 1.0f, 1.0f);
    }
    return run;
}

class VstRealPlugin : public testing::Test {
protected:
    // Runs before every test, so every load in this file happens with both display variables
    // cleared for the whole process.
    void SetUp() override {
        // Plug-ins that could open a window must load without one.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
};

} // namespace

// The log must hold exactly this one line. After unload, a second load at another rate and block
// size must still succeed on the same instance.
TEST_F(VstRealPlugin, ThreeBandEqLoadsThroughItsOnlyEntryMainAndReportsItself) {
    requireFile(kThreeBandEq, "dpf-plugins-vst");
    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(kThreeBandEq, 48000.0, 256));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Loaded VST plugin: '3 Band EQ' (DISTRHO), params: 6, "
                                                     "latency: 0 spl, io: 2 in / 2 out"}));
    // Two inputs and two outputs, matching the "2 in / 2 out" in the logged line.
    EXPECT_EQ(instance.numInputs(), 2);
    EXPECT_EQ(instance.numOutputs(), 2);
    EXPECT_EQ(instance.pluginName(), "3 Band EQ");
    // Its effect is given up at effClose: unloading must leave it alone (a write would land in freed memory).
    instance.unload();
    EXPECT_FALSE(instance.loaded());
    // Reloads at 44100 Hz with a 512-frame block, unlike the first load.
    ASSERT_TRUE(instance.load(kThreeBandEq, 44100.0, 512)) << "and loads again";
}

// The plug-in declares one output, yet the instance keeps two output buffers, so its single
// channel can be written to both sides.
TEST_F(VstRealPlugin, ZamCompIsAMonoOutputPluginHeardOnBothSides) {
    requireFile(kZamComp, "zam-plugins");
    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(kZamComp, 48000.0, 256));
    ASSERT_EQ(log.texts().size(), 1u);
    const std::string line = log.texts()[0];
    const std::string io = "io: 2 in / 1 out (mono -- heard on both sides)";
    // rfind with position 0 is a starts-with check. The name and vendor between the prefix and the
    // io part are not pinned.
    EXPECT_EQ(line.rfind("Loaded VST plugin: '", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - io.size()), io) << line;
    EXPECT_EQ(instance.numOutputs(), 1);
    // One declared output against two buffers: this pair is what the "heard on both sides" note in
    // the log reports.
    EXPECT_EQ(instance.outputBufferCount(), 2u);
}

// Emptying the companion folders leaves only the bundle's own library to try. That library lacks a
// VST2 entry, so load returns false.
TEST_F(VstRealPlugin, AVst3BundleResolvesToItsLibraryAndWithoutAVst2EntryOrCompanionGivesTheNotice) {
    // The library inside the bundle, at the path the bundle should resolve to; its presence shows
    // the zam-plugins package is installed.
    requireFile(kZamCompBundle + "/Contents/x86_64-linux/ZamComp.so", "zam-plugins");
    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    instance.setCompanionFolders({});
    EXPECT_FALSE(instance.load(kZamCompBundle, 48000.0, 256));
    // The bundle's library opened (a folder itself cannot be): no warning, only the notice.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Plugin '" + kZamCompBundle +
                                                     "' has no VST2 entry point (requires 64-bit VST2 shared "
                                                     "library companion)"}));
    ASSERT_EQ(log.messages().size(), 1u);
    // The priority must be a notice, not a warning or error.
    EXPECT_EQ(log.messages()[0].priority, Poco::Message::PRIO_NOTICE);
    EXPECT_FALSE(instance.loaded());
}

// Right after load, each parameter's id equals its index and its label is the unit. The display
// ends in that unit, the value lies in [0, 1], and the default equals the current value.
TEST_F(VstRealPlugin, ThreeBandEqListsItsSixParametersWithTheirUnitsAndDisplays) {
    requireFile(kThreeBandEq, "dpf-plugins-vst");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(kThreeBandEq, 48000.0, 256));
    const std::vector<VstParamInfo> params = instance.listParameters();
    struct Want {
        const char* name;
        const char* label;
    };
    // Listed in parameter-index order, so want[i] describes params[i].
    const Want want[] = {{"Low", "dB"},    {"Mid", "dB"},          {"High", "dB"},
                         {"Master", "dB"}, {"Low-Mid Freq", "Hz"}, {"Mid-High Freq", "Hz"}};
    ASSERT_EQ(params.size(), 6u);
    for (std::size_t i = 0; i < params.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(params[i].id, static_cast<int>(i));
        EXPECT_EQ(params[i].name, want[i].name);
        EXPECT_EQ(params[i].label, want[i].label);
        EXPECT_EQ(instance.paramLabel(static_cast<int32_t>(i)), want[i].label);
        const std::string unit = std::string(" ") + want[i].label;
        // Checks length first so the suffix can be taken; for example, "0.000000 dB" is 11
        // characters against 3 for " dB".
        ASSERT_GT(params[i].display.size(), unit.size());
        EXPECT_EQ(params[i].display.substr(params[i].display.size() - unit.size()), unit) << params[i].display;
        EXPECT_GE(params[i].value, 0.0f);
        EXPECT_LE(params[i].value, 1.0f);
        EXPECT_EQ(params[i].default_value, params[i].value);
    }
    // The first four entries are the gains (Low, Mid, High, Master), which sit at 0 dB by default.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(params[i].display, "0.000000 dB") << want[i].name;
    // Index 6 is past the last id, 5; the call gives an empty text.
    EXPECT_EQ(instance.paramDisplay(6), "") << "no seventh parameter";
}

TEST_F(VstRealPlugin, ThreeBandEqAtItsDefaultsGivesTheSignalBackAndItsMasterAt0Lowers24Db) {
    requireFile(kThreeBandEq, "dpf-plugins-vst");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(kThreeBandEq, 48000.0, 256));
    const BlockRun flat = runBlocks(instance, 40);
    // At the defaults each output sample matches its input within 1e-6.
    for (std::size_t s = 0; s < flat.in.size(); ++s) ASSERT_NEAR(flat.out[s], flat.in[s], 1e-6f) << "sample " << s;

    constexpr int32_t kMaster = 3;
    // Sets Master to normalized 0 straight on the effect; the display that follows shows this maps
    // to -24 dB.
    ASSERT_TRUE(guardedSetParameter(instance.effect(), kMaster, 0.0f));
    EXPECT_EQ(instance.paramDisplay(kMaster), "-24.000000 dB");
    // Seed 6 feeds different noise from the flat run.
    const BlockRun lowered = runBlocks(instance, 40, 6);
    for (unsigned channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        // Past the first blocks, in case the plug-in glides to a new gain.
        const std::size_t from = 8 * kBlock;
        // The output-to-input RMS ratio in dB; -24 dB is a ratio of about 0.063.
        const double change = test::toDb(test::rms(lowered.out, 2, channel, from) / test::rms(lowered.in, 2, channel, from));
        EXPECT_NEAR(change, -24.0, 0.5);
    }
}

TEST_F(VstRealPlugin, ThreeBandEqInASlotGivesTheSignalBackAndAQueuedMasterAt0Lowers24DbFromTheNextBlock) {
    requireFile(kThreeBandEq, "dpf-plugins-vst");
    // Prepares this thread for FaultGuard before processSlot runs on it.
    platform::FaultGuard::prepareThread();
    VstManager manager;
    ASSERT_TRUE(manager.loadPlugin(2, kThreeBandEq));
    // Checks that the slot's parameter list reaches index 3 before reading it; indexing an empty
    // list would not be defined.
    ASSERT_GT(manager.getSlotConfig(2).params.size(), 3u);
    EXPECT_EQ(manager.getSlotConfig(2).params[3].name, "Master");
    const std::vector<float> in = test::pinkNoise(0.5, kBlock * 40, 2, 7);
    // Copies the input for blocks [first, first + count) and processes the copy in place, one
    // block at a time. For example, runSlot(20, 1) covers floats 10240 to 10751.
    auto runSlot = [&](std::size_t first, std::size_t count) {
        std::vector<float> out(in.begin() + first * kBlock * 2, in.begin() + (first + count) * kBlock * 2);
        for (std::size_t b = 0; b < count; ++b) manager.processSlot(2, out.data() + b * kBlock * 2, out.data() + b * kBlock * 2, kBlock, 2);
        return out;
    };
    const std::vector<float> flat = runSlot(0, 20);
    for (std::size_t s = 0; s < flat.size(); ++s) ASSERT_NEAR(flat[s], in[s], 1e-6f) << "sample " << s;

    // Set through the manager rather than on the effect, yet already heard in block 20, the first
    // block processed after this call.
    manager.setParam(2, 3, 0.0f);
    // Blocks 20, 25, 30 and 35, each processed alone. Each is compared with its own dry input,
    // with no settling blocks skipped.
    for (std::size_t b = 20; b < 40; b += 5) {
        const std::vector<float> lowered = runSlot(b, 1);
        const std::vector<float> dry(in.begin() + b * kBlock * 2, in.begin() + (b + 1) * kBlock * 2);
        for (unsigned channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(testing::Message() << "block " << b << " channel " << channel);
            EXPECT_NEAR(test::toDb(test::rms(lowered, 2, channel) / test::rms(dry, 2, channel)), -24.0, 0.5);
        }
    }
}

TEST_F(VstRealPlugin, ZamCompsOneOutputIsHeardEquallyOnBothSides) {
    requireFile(kZamComp, "zam-plugins");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(kZamComp, 48000.0, 256));
    ASSERT_EQ(instance.numOutputs(), 1);
    const BlockRun run = runBlocks(instance, 40);
    double level = 0.0;
    // Walks frames (half the float count). Left and right must agree within 1e-6, and the left
    // peak goes into `level`.
    for (std::size_t i = 0; i < run.out.size() / 2; ++i) {
        ASSERT_NEAR(run.out[2 * i], run.out[2 * i + 1], 1e-6f) << "frame " << i;
        level = std::max(level, std::fabs(static_cast<double>(run.out[2 * i])));
    }
    // Equal channels alone would also hold for silence, so the peak must rise above 0.01.
    EXPECT_GT(level, 0.01) << "the compressor's output, not silence";
}

} // namespace vst_real_plugin_test
} // namespace
