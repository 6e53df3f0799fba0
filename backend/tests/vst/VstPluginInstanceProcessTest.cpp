// One block through a loaded VST2 plug-in: when the plug-in is called at all, what it is given, the
// dry/wet ramp, plug-ins with one or no output, a faulting block, and the audio thread's rules (no
// allocation, no lock), on the test plug-in.
#include "vst/VstPluginInstance.h"

#include "platform/faults/FaultGuard.h"
#include "support/AllocationCounter.h"
#include "support/LockCounter.h"
#include "support/Peers.h"
#include "support/Signals.h"
#include "support/TestPlugin.h"
#include "vst/VstGuardedCalls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {
namespace vst_plugin_instance_process_test {
using namespace vantorel;
using vantorel::test::AllocationCounter;
using vantorel::test::LockCounter;
using vantorel::test::TestPlugin;

namespace {

// Interleaved stereo with different, non-silent channels.
std::vector<float> stereoSignal(std::size_t frames, std::uint32_t seed = 3) {
    return test::pinkNoise(0.8, frames, 2, seed);
}

std::vector<float> constantSignal(std::size_t frames, float value) {
    return std::vector<float>(frames * 2, value);
}

// The test plug-in's parameter 0 is its gain: 0 makes every wet sample silent, so the mix shows.
void setGain(VstPluginInstance& instance, float gain) {
    ASSERT_TRUE(guardedSetParameter(instance.effect(), 0, gain));
}

} // namespace

TEST(VstPluginInstanceProcess, BlocksThatCannotRunPassDryWithoutCallingThePlugin) {
    struct Case {
        const char* name;
        bool load;
        bool unloadAgain;
        int32_t blockSize;
        uint32_t frames;
        float wetFrom;
        float wetTo;
    };
    const Case cases[] = {
        {"never loaded", false, false, 256, 256, 1.0f, 1.0f},
        {"unloaded again", true, true, 256, 256, 1.0f, 1.0f},
        {"wet 0 to 0", true, false, 256, 256, 0.0f, 0.0f},
        {"wet below 0 on both sides", true, false, 256, 256, -0.5f, -1.0f},
        {"wet from below 0 to 0", true, false, 256, 256, -0.5f, 0.0f},
        {"16384 frames against buffers clamped to 8192", true, false, 16384, 16384, 1.0f, 1.0f},
        {"257 frames against 256", true, false, 256, 257, 1.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPlugin plugin;
        VstPluginInstance instance;
        if (c.load) {
            ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, c.blockSize));
            // Silent wet signal: any call would be heard.
            setGain(instance, 0.0f);
        }
        if (c.unloadAgain) instance.unload();
        const std::vector<float> in = stereoSignal(c.frames);

        std::vector<float> out(in.size(), 7.0f);
        instance.process(in.data(), out.data(), c.frames, c.wetFrom, c.wetTo);
        EXPECT_EQ(out, in) << "copied across";

        std::vector<float> inPlace = in;
        instance.process(inPlace.data(), inPlace.data(), c.frames, c.wetFrom, c.wetTo);
        EXPECT_EQ(inPlace, in) << "left alone in place";

        EXPECT_EQ(plugin.processEntries(), 0);
    }
}

TEST(VstPluginInstanceProcess, BlocksUpToTheBufferLengthWithEitherWeightAbove0CallThePlugin) {
    struct Case {
        uint32_t frames;
        float wetFrom;
        float wetTo;
    };
    const Case cases[] = {{8192, 1.0f, 1.0f}, {1, 1.0f, 1.0f}, {256, 0.0f, 0.5f}, {256, 0.5f, 0.0f}, {256, -1.0f, 0.1f}};
    TestPlugin plugin;
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 8192));
    ASSERT_EQ(instance.bufferLength(), 8192);
    int64_t calls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames, wet " + std::to_string(c.wetFrom) + " to " +
                     std::to_string(c.wetTo));
        std::vector<float> block = stereoSignal(c.frames);
        instance.process(block.data(), block.data(), c.frames, c.wetFrom, c.wetTo);
        EXPECT_EQ(plugin.processCalls(), ++calls);
    }
}

TEST(VstPluginInstanceProcess, ThePluginGetsLeftAndRightOnItsFirstInputsAndSilenceOnTheOthers) {
    TestPlugin plugin;
    plugin.setIo(4, 2);
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    ASSERT_EQ(instance.inputBufferCount(), 4u);
    constexpr uint32_t kFrames = 200;
    // What an earlier block or the plug-in itself may have left in the further inputs.
    for (std::size_t c = 2; c < 4; ++c) {
        for (int32_t i = 0; i < instance.bufferLength(); ++i) instance.inputPointers()[c][i] = 9.0f;
    }
    const std::vector<float> in = stereoSignal(kFrames);
    std::vector<float> out(in.size());
    instance.process(in.data(), out.data(), kFrames, 1.0f, 1.0f);

    ASSERT_EQ(plugin.processCalls(), 1);
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(instance.inputPointers()[0][i], in[2 * i]) << i;
        ASSERT_EQ(instance.inputPointers()[1][i], in[2 * i + 1]) << i;
        ASSERT_EQ(instance.inputPointers()[2][i], 0.0f) << i;
        ASSERT_EQ(instance.inputPointers()[3][i], 0.0f) << i;
    }
    // The test plug-in at gain 1 copies input n to output n: wet 1 gives the block back.
    for (std::size_t s = 0; s < in.size(); ++s) ASSERT_NEAR(out[s], in[s], 1e-6f) << s;
}

TEST(VstPluginInstanceProcess, OutputBuffersAreNotClearedBeforeTheCall) {
    TestPlugin plugin;
    plugin.setIo(2, 0); // writes no output at all
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    // Fewer than two outputs: the first output buffer is heard on both sides.
    for (int32_t i = 0; i < instance.bufferLength(); ++i) instance.outputPointers()[0][i] = 0.25f;
    std::vector<float> block = stereoSignal(128);
    instance.process(block.data(), block.data(), 128, 1.0f, 1.0f);
    ASSERT_EQ(plugin.processCalls(), 1);
    for (std::size_t s = 0; s < block.size(); ++s) ASSERT_NEAR(block[s], 0.25f, 1e-6f) << s;
}

TEST(VstPluginInstanceProcess, AFaultingBlockPassesDryAndThePluginIsNotEnteredAgainUntilLoadedAgain) {
    for (const VtpFault fault : {VTP_FAULT_SEGV, VTP_FAULT_EXCEPTION}) {
        SCOPED_TRACE("fault " + std::to_string(fault));
        // A file of its own per case: the faulted image stays in the process, and the file's next load is a
        // fresh copy that this control does not reach.
        test::TemporaryFolder folder;
        const std::string file = TestPlugin::copyInto(folder.path());
        TestPlugin plugin(file);
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(file, 48000.0, 256));
        setGain(instance, 0.0f);
        plugin.setFault(VTP_CALL_PROCESS, fault);
        const std::vector<float> in = stereoSignal(256);

        std::vector<float> out(in.size(), 7.0f);
        instance.process(in.data(), out.data(), 256, 1.0f, 1.0f);
        EXPECT_EQ(out, in);
        EXPECT_TRUE(instance.faulted());
        EXPECT_EQ(instance.faultedCallName(), "processReplacing");
        // Even once the plug-in would run again, the instance keeps out of it.
        plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_NONE);
        std::vector<float> inPlace = in;
        instance.process(inPlace.data(), inPlace.data(), 256, 1.0f, 1.0f);
        EXPECT_EQ(inPlace, in);
        std::fill(out.begin(), out.end(), 7.0f);
        instance.process(in.data(), out.data(), 256, 1.0f, 1.0f);
        EXPECT_EQ(out, in);
        EXPECT_EQ(plugin.processEntries(), 1) << "a faulted plug-in was entered again";
        EXPECT_EQ(plugin.processCalls(), 0);

        ASSERT_TRUE(instance.load(file, 48000.0, 256));
        EXPECT_FALSE(instance.faulted());
        setGain(instance, 0.0f);
        instance.process(in.data(), out.data(), 256, 1.0f, 1.0f);
        EXPECT_EQ(out, std::vector<float>(in.size(), 0.0f)) << "the fresh copy's silence, fully wet";
        EXPECT_EQ(plugin.processEntries(), 1) << "the reload ran the faulted image again";
    }
}

// A sample the plug-in makes beyond +60 dBFS, anywhere in the block, on either side: that block passes dry
// and the instance counts as faulted, saying why. A block up to the ceiling itself, loud as it may be, is
// heard as the plug-in made it. The plug-in's gain is 2^20 and the block it is handed the noise scaled by
// 2^-20 with value x 2^-20 at one place: every sample it hands in lies within the ceiling, and the plug-in
// itself makes `value` there (powers of two scale exactly).
TEST(VstPluginInstanceProcess, ASampleThePluginMakesBeyondTheCeilingPassesTheBlockDryAndFaultsThePlugin) {
    const float beyond = std::nextafter(1000.0f, std::numeric_limits<float>::infinity());
    const std::string runaway = "processReplacing (a sample beyond +60 dBFS in its output)";
    const float gain = std::ldexp(1.0f, 20);
    struct Case {
        float value;     // what the plug-in returns at one place of the block
        uint32_t frame;
        std::size_t side;
        std::string fault; // empty: heard
    };
    const Case cases[] = {
        {3.981f, 128, 0, ""},            // +12 dBFS: merely loud
        {-3.981f, 255, 1, ""},
        {1000.0f, 0, 0, ""},             // the ceiling itself
        {-1000.0f, 7, 1, ""},
        {beyond, 0, 0, runaway},         // the first float past it
        {-beyond, 255, 1, runaway},
        {1e6f, 128, 1, runaway},
        {-1e9f, 3, 0, runaway},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " at frame " + std::to_string(c.frame) + ", side " +
                     std::to_string(c.side));
        // A file of its own per case: a fault marks the file's image for the rest of the process.
        test::TemporaryFolder folder;
        const std::string file = TestPlugin::copyInto(folder.path());
        TestPlugin plugin(file);
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(file, 48000.0, 256));
        setGain(instance, gain);
        std::vector<float> in = stereoSignal(256);
        for (float& x : in) x = std::ldexp(x, -20);
        in[2 * c.frame + c.side] = std::ldexp(c.value, -20);
        std::vector<float> out(in.size(), 7.0f);
        instance.process(in.data(), out.data(), 256, 1.0f, 1.0f);

        EXPECT_EQ(instance.faultedCallName(), c.fault);
        EXPECT_EQ(instance.faulted(), !c.fault.empty());
        if (c.fault.empty()) {
            // The full-wet mix (dry + 1 x (wet - dry)) rounds once on the way.
            for (std::size_t s = 0; s < in.size(); ++s)
                ASSERT_NEAR(out[s], gain * in[s], 1e-6 * std::fabs(gain * in[s])) << "wet at " << s;
            EXPECT_EQ(out[2 * c.frame + c.side], c.value);
        } else {
            EXPECT_EQ(out, in) << "passes dry";
            const std::vector<float> clean = stereoSignal(256, 9);
            std::vector<float> next(clean.size(), 7.0f);
            instance.process(clean.data(), next.data(), 256, 1.0f, 1.0f);
            EXPECT_EQ(next, clean) << "the next block passes dry too";
            EXPECT_EQ(plugin.processEntries(), 1) << "a faulted plug-in was entered again";
        }
    }
}

// A block that already holds a sample beyond +60 dBFS or one that is not a finite number is no fault of the
// plug-in it is handed to: the sample is replaced by silence before the plug-in runs (as at the service's
// inputs), in the dry signal too, and a plug-in that passes on what it hears (gain 1, or half of it at 0.5)
// is not blamed and keeps running. In place and into another buffer alike.
TEST(VstPluginInstanceProcess, ASampleBeyondTheCeilingItIsHandedIsSilencedAndNotBlamedOnThePlugin) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;   // what the block holds at one place when the plug-in gets it
        uint32_t frame;
        std::size_t side;
    };
    const Case cases[] = {
        {std::nextafter(1000.0f, inf), 0, 0}, {-2000.0f, 255, 1}, {1e20f, 128, 1}, {-1e30f, 3, 0},
        {1.7e38f, 254, 0}, {inf, 128, 0}, {-inf, 0, 1}, {nan, 255, 0}, {-nan, 1, 1},
    };
    for (const float gain : {1.0f, 0.5f}) {
        for (const bool inPlace : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::to_string(c.value) + " at frame " + std::to_string(c.frame) + ", side " +
                             std::to_string(c.side) + ", gain " + std::to_string(gain) +
                             (inPlace ? ", in place" : ""));
                test::TemporaryFolder folder;
                const std::string file = TestPlugin::copyInto(folder.path());
                TestPlugin plugin(file);
                VstPluginInstance instance;
                ASSERT_TRUE(instance.load(file, 48000.0, 256));
                setGain(instance, gain);
                const std::vector<float> programme = stereoSignal(256);
                std::vector<float> in = programme;
                in[2 * c.frame + c.side] = c.value;
                std::vector<float> out(in.size(), 7.0f);
                float* const to = inPlace ? in.data() : out.data();
                instance.process(in.data(), to, 256, 1.0f, 1.0f);

                EXPECT_FALSE(instance.faulted()) << instance.faultedCallName();
                for (std::size_t s = 0; s < programme.size(); ++s) {
                    const float expected = s == 2 * c.frame + c.side ? 0.0f : gain * programme[s];
                    ASSERT_EQ(to[s], expected) << "at " << s;
                }
                const std::vector<float> clean = stereoSignal(256, 9);
                std::vector<float> next(clean.size(), 7.0f);
                instance.process(clean.data(), next.data(), 256, 1.0f, 1.0f);
                EXPECT_EQ(plugin.processEntries(), 2) << "the plug-in keeps running";
                EXPECT_FALSE(instance.faulted());
            }
        }
    }
}

TEST(VstPluginInstanceProcess, TheWetWeightRampsLinearlyFromWetFromOneStepShortOfWetTo) {
    struct Case {
        float wetFrom;
        float wetTo;
        uint32_t frames;
        float gain;
    };
    // Gain 0 turns the mix into dry x (1 - w); gain 2 into dry x (1 + w).
    const Case cases[] = {
        {0.0f, 1.0f, 256, 0.0f}, {1.0f, 0.0f, 256, 0.0f}, {0.25f, 0.75f, 100, 2.0f},
        {0.5f, 0.5f, 64, 2.0f},  {0.0f, 1.0f, 1, 2.0f},   {1.0f, 1.0f, 8192, 0.0f},
    };
    TestPlugin plugin;
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 8192));
    for (const Case& c : cases) {
        SCOPED_TRACE("wet " + std::to_string(c.wetFrom) + " to " + std::to_string(c.wetTo) + " over " +
                     std::to_string(c.frames) + ", gain " + std::to_string(c.gain));
        setGain(instance, c.gain);
        const std::vector<float> in = stereoSignal(c.frames);
        std::vector<float> out(in.size());
        instance.process(in.data(), out.data(), c.frames, c.wetFrom, c.wetTo);
        for (uint32_t i = 0; i < c.frames; ++i) {
            const double w = c.wetFrom + static_cast<double>(i) * (c.wetTo - c.wetFrom) / c.frames;
            for (std::size_t side = 0; side < 2; ++side) {
                const double dry = in[2 * i + side];
                ASSERT_NEAR(out[2 * i + side], dry + w * (c.gain * dry - dry), 1e-6) << "frame " << i;
            }
        }
    }
}

TEST(VstPluginInstanceProcess, ARampGoesOnAcrossBlocksWithItsOwnStep) {
    TestPlugin plugin;
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    setGain(instance, 0.0f);
    // Dry 1 and a silent plug-in: every output sample is 1 - w.
    const std::vector<float> ones = constantSignal(256, 1.0f);
    std::vector<float> weights;
    for (const auto& [from, to] : {std::pair{0.0f, 1.0f}, std::pair{1.0f, 1.0f}}) {
        std::vector<float> out(ones.size());
        instance.process(ones.data(), out.data(), 256, from, to);
        for (std::size_t i = 0; i < 256; ++i) {
            ASSERT_EQ(out[2 * i], out[2 * i + 1]);
            weights.push_back(1.0f - out[2 * i]);
        }
    }
    EXPECT_EQ(weights[0], 0.0f) << "starts exactly at wetFrom";
    EXPECT_NEAR(weights[255], 255.0f / 256.0f, 1e-6f) << "stops one step short of wetTo";
    EXPECT_EQ(weights[256], 1.0f) << "the next block starts at wetTo";
    for (std::size_t i = 1; i < weights.size(); ++i) {
        ASSERT_LE(weights[i] - weights[i - 1], 1.0f / 256.0f + 1e-6f) << "no jump larger than the step at " << i;
        ASSERT_GE(weights[i] - weights[i - 1], 0.0f) << i;
    }
}

TEST(VstPluginInstanceProcess, APluginWithOneOutputIsHeardOnBothSidesOneWithNoneIsSilent) {
    struct Case {
        int32_t outputs;
        float wet;
    };
    for (const Case c : {Case{1, 1.0f}, Case{1, 0.5f}, Case{0, 1.0f}, Case{0, 0.5f}}) {
        SCOPED_TRACE(std::to_string(c.outputs) + " outputs, wet " + std::to_string(c.wet));
        TestPlugin plugin;
        plugin.setIo(2, c.outputs);
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
        ASSERT_EQ(instance.outputBufferCount(), 2u);
        const std::vector<float> in = stereoSignal(256);
        std::vector<float> out(in.size());
        instance.process(in.data(), out.data(), 256, c.wet, c.wet);
        ASSERT_EQ(plugin.processCalls(), 1);
        for (std::size_t i = 0; i < 256; ++i) {
            // One output: the plug-in's copy of the left input, on both sides. None: the zeroed buffers.
            const float wet = c.outputs == 1 ? in[2 * i] : 0.0f;
            for (std::size_t side = 0; side < 2; ++side) {
                const float dry = in[2 * i + side];
                ASSERT_NEAR(out[2 * i + side], dry + c.wet * (wet - dry), 1e-6f) << i;
            }
            if (c.wet == 1.0f) {
                ASSERT_NEAR(out[2 * i], out[2 * i + 1], 1e-6f) << i;
            }
        }
    }
}

TEST(VstPluginInstanceProcess, ProcessAllocatesNothingAndTakesNoLock) {
    {
        // The counter is no vacuous zero: it sees an ordinary mutex.
        std::mutex mutex;
        LockCounter locks;
        mutex.lock();
        mutex.unlock();
        ASSERT_EQ(locks.count(), 1u);
    }
    TestPlugin plugin;
    plugin.setIo(4, 1); // further inputs to clear, a mono output to share
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    test::TemporaryFolder folder;
    const std::string hugeFile = TestPlugin::copyInto(folder.path());
    TestPlugin huge(hugeFile);
    huge.setFault(VTP_CALL_PROCESS, VTP_FAULT_HUGE_SAMPLE);
    VstPluginInstance runaway;
    ASSERT_TRUE(runaway.load(hugeFile, 48000.0, 256));
    // As the audio thread does once before its first block.
    platform::FaultGuard::prepareThread();
    const std::vector<float> in = stereoSignal(256 * 16);
    std::vector<float> out(in.size());
    std::vector<float> inPlace = in;
    std::vector<float> handed(in.begin(), in.begin() + 256 * 2);
    handed[5] = 1e20f;   // cleaned before the plug-in hears it

    AllocationCounter allocations;
    LockCounter locks;
    for (std::size_t block = 0; block < 16; ++block) {
        const float from = static_cast<float>(block) / 16.0f;
        const float to = static_cast<float>(block + 1) / 16.0f;
        const std::size_t offset = block * 256 * 2;
        instance.process(in.data() + offset, out.data() + offset, 256, from, to);
        instance.process(inPlace.data() + offset, inPlace.data() + offset, 256, to, from);
        instance.process(in.data() + offset, out.data() + offset, 256, 0.0f, 0.0f); // passes dry
    }
    instance.process(handed.data(), handed.data(), 256, 1.0f, 1.0f);
    plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_SEGV);
    instance.process(in.data(), out.data(), 256, 1.0f, 1.0f); // a fault passes dry too
    runaway.process(in.data(), out.data(), 256, 1.0f, 1.0f);  // and so does a sample beyond the ceiling
    const std::size_t allocated = allocations.count();
    const std::size_t locked = locks.count();
    plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_NONE);

    EXPECT_EQ(plugin.processCalls(), 33);
    EXPECT_EQ(plugin.processEntries(), 34);
    EXPECT_LT(std::fabs(handed[5]), 1.0f) << "the sample beyond the ceiling went no further";
    EXPECT_EQ(runaway.faultedCallName(), "processReplacing (a sample beyond +60 dBFS in its output)");
    EXPECT_EQ(allocated, 0u);
    EXPECT_EQ(locked, 0u);
}

} // namespace vst_plugin_instance_process_test
} // namespace
