// The guarded calls into plug-in code and the host callback: results and failure values, faults of
// every kind in every call, and the host's answers by opcode.
#include "vst/VstGuardedCalls.h"
#include "vst/VstPluginInstance.h"

#include "support/BoundedWait.h"
#include "support/TestPlugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {
namespace vst_guarded_calls_test {
using namespace vantorel;
using vantorel::test::TestPlugin;

namespace {

// The six faults that trap or throw out of a call; the once-only and processReplacing-only faults
// are left out, since every guarded call below is tried with each of these.
const VtpFault kFaults[] = {VTP_FAULT_SEGV, VTP_FAULT_BUS, VTP_FAULT_FPE, VTP_FAULT_ILL, VTP_FAULT_STACK_OVERFLOW,
                            VTP_FAULT_EXCEPTION};

// A loaded test plug-in with its control.
struct Loaded {
    // Members are built in declaration order, so the plug-in's control exists before the
    // constructor loads the instance and is destroyed only after the instance is.
    TestPlugin plugin;
    VstPluginInstance instance;
    // 48000 Hz and 256-sample blocks; the host callback test below expects these same two values
    // as the answers for an effect with no owner.
    Loaded() { EXPECT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256)); }
    vst::AEffect* effect() const { return instance.effect(); }
};

} // namespace

// The gain, parameter 0, scales each input: set to 0.25, 0.5 comes out as 0.125 and -1.0 as -0.25.
TEST(VstGuardedCalls, CallsReachThePluginAndReturnItsResults) {
    Loaded loaded;
    loaded.plugin.forgetRecord();
    char name[vst::kTextBufferBytes] = {};
    EXPECT_EQ(guardedDispatcher(loaded.effect(), vst::opcode::kGetEffectName, 0, 0, name, 0.0f), 1);
    EXPECT_STREQ(name, "Test Gain");
    EXPECT_EQ(guardedDispatcher(loaded.effect(), vst::opcode::kSetProgram, 0, 3, nullptr, 0.0f), 0);
    EXPECT_EQ(loaded.plugin.program(), 3);

    EXPECT_TRUE(guardedSetParameter(loaded.effect(), 0, 0.25f));
    EXPECT_EQ(loaded.plugin.parameter(0), 0.25f);
    float value = -1.0f;
    EXPECT_TRUE(guardedGetParameter(loaded.effect(), 0, value));
    EXPECT_EQ(value, 0.25f);

    std::vector<float> left(64, 0.5f), right(64, -1.0f), outLeft(64), outRight(64);
    float* inputs[] = {left.data(), right.data()};
    float* outputs[] = {outLeft.data(), outRight.data()};
    EXPECT_TRUE(guardedProcessReplacing(loaded.effect(), inputs, outputs, 64));
    EXPECT_EQ(outLeft[63], 0.125f);
    EXPECT_EQ(outRight[0], -0.25f);
    EXPECT_EQ(loaded.plugin.processCalls(), 1);
    // forgetRecord dropped what the load dispatched, so only the name request and the program
    // change remain, in call order; the parameter and process calls do not appear among these
    // opcodes.
    EXPECT_EQ(loaded.plugin.opcodes(), (std::vector<int32_t>{45, 2}));
}

// A null effect, then an effect with the right magic but no functions: each call gives its failure
// value, and the out value keeps its 7.0.
TEST(VstGuardedCalls, MissingEffectsAndFunctionsGiveTheFailureValues) {
    float value = 7.0f;
    float* none[2] = {nullptr, nullptr};
    EXPECT_EQ(guardedEntryPoint(nullptr), nullptr);
    EXPECT_EQ(guardedDispatcher(nullptr, 0, 0, 0, nullptr, 0.0f), 0);
    EXPECT_FALSE(guardedProcessReplacing(nullptr, none, none, 16));
    EXPECT_FALSE(guardedGetParameter(nullptr, 0, value));
    EXPECT_FALSE(guardedSetParameter(nullptr, 0, 0.5f));

    // Value-initialised, so every function pointer is null; only the magic is set, so the calls
    // get as far as the missing functions.
    vst::AEffect bare{};
    bare.magic = vst::kEffectMagic;
    EXPECT_EQ(guardedDispatcher(&bare, 0, 0, 0, nullptr, 0.0f), 0);
    EXPECT_FALSE(guardedProcessReplacing(&bare, none, none, 16));
    EXPECT_FALSE(guardedGetParameter(&bare, 0, value));
    EXPECT_FALSE(guardedSetParameter(&bare, 0, 0.5f));
    EXPECT_EQ(value, 7.0f);
}

TEST(VstGuardedCalls, AFaultInAnyCallGivesItsFailureValueAndTheNextCallRunsAgain) {
    Loaded loaded;
    std::vector<float> left(32, 0.5f), right(32, 0.5f), outLeft(32), outRight(32);
    float* inputs[] = {left.data(), right.data()};
    float* outputs[] = {outLeft.data(), outRight.data()};
    for (const VtpFault fault : kFaults) {
        SCOPED_TRACE(fault);
        // Two rounds per fault, so the guard must still catch a fault of the same kind after it
        // has already recovered from one.
        for (int round = 0; round < 2; ++round) {
            loaded.plugin.setFault(VTP_CALL_DISPATCHER, fault, vst::opcode::kGetEffectName);
            char name[vst::kTextBufferBytes] = {};
            EXPECT_EQ(guardedDispatcher(loaded.effect(), vst::opcode::kGetEffectName, 0, 0, name, 0.0f), 0);
            loaded.plugin.setFault(VTP_CALL_DISPATCHER, VTP_FAULT_NONE);
            EXPECT_EQ(guardedDispatcher(loaded.effect(), vst::opcode::kGetEffectName, 0, 0, name, 0.0f), 1);

            loaded.plugin.setFault(VTP_CALL_PROCESS, fault);
            // processCalls counts only calls that ran to their end, so the faulting call adds
            // nothing and the clean one adds exactly one.
            const int64_t before = loaded.plugin.processCalls();
            EXPECT_FALSE(guardedProcessReplacing(loaded.effect(), inputs, outputs, 32));
            loaded.plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_NONE);
            EXPECT_TRUE(guardedProcessReplacing(loaded.effect(), inputs, outputs, 32));
            EXPECT_EQ(loaded.plugin.processCalls(), before + 1);

            loaded.plugin.setFault(VTP_CALL_GET_PARAMETER, fault);
            float value = -3.0f;
            EXPECT_FALSE(guardedGetParameter(loaded.effect(), 0, value));
            // A failed read must leave the caller's value as it was.
            EXPECT_EQ(value, -3.0f) << "untouched";
            loaded.plugin.setFault(VTP_CALL_GET_PARAMETER, VTP_FAULT_NONE);
            EXPECT_TRUE(guardedGetParameter(loaded.effect(), 0, value));

            loaded.plugin.setFault(VTP_CALL_SET_PARAMETER, fault);
            EXPECT_FALSE(guardedSetParameter(loaded.effect(), 0, 0.75f));
            loaded.plugin.setFault(VTP_CALL_SET_PARAMETER, VTP_FAULT_NONE);
            EXPECT_TRUE(guardedSetParameter(loaded.effect(), 0, 0.75f));
            EXPECT_EQ(loaded.plugin.parameter(0), 0.75f);
        }
    }
}

// A new thread whose very first plug-in call overflows the stack must still get false, so whatever
// the guard needs on a thread is in place before that first call.
TEST(VstGuardedCalls, AnotherThreadIsGuardedFromItsFirstCall) {
    Loaded loaded;
    loaded.plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_STACK_OVERFLOW);
    std::vector<float> buffer(16);
    float* channels[] = {buffer.data(), buffer.data()};
    bool returned = true;
    // returned starts true, so the later false can only have come from the guarded call.
    std::thread([&] { returned = guardedProcessReplacing(loaded.effect(), channels, channels, 16); }).join();
    EXPECT_FALSE(returned);
}

// Two threads each send 2000 program changes; the record must keep all 4000 without losing or
// mixing any.
TEST(VstGuardedCalls, TheTestPluginsRecordTakesCallsFromTwoThreadsAtOnce) {
    Loaded loaded;
    loaded.plugin.forgetRecord();
    auto send = [&](int32_t program) {
        for (int i = 0; i < 2000; ++i) guardedDispatcher(loaded.effect(), vst::opcode::kSetProgram, 0, program, nullptr, 0.0f);
    };
    std::thread first(send, 1), second(send, 2);
    first.join();
    second.join();
    int ones = 0, twos = 0;
    // Any value other than 1 counts as a two, so a lost or garbled entry shows as a count that is
    // not 2000.
    for (const VtpDispatch& d : loaded.plugin.dispatches()) (d.value == 1 ? ones : twos) += 1;
    EXPECT_EQ(ones, 2000);
    EXPECT_EQ(twos, 2000);
}

TEST(VstHostCallback, AnswersByOpcode) {
    VstPluginInstance owner;
    // The owned effect's user points at this instance, so it gets 44100 (the rate with its
    // fraction dropped) and 512; an unowned or null effect gets 48000 and 256.
    owner.setSampleRate(44100.9);
    owner.setBlockSize(512);
    vst::AEffect owned{};
    owned.user = &owner;
    vst::AEffect unowned{};

    struct Case {
        vst::AEffect* effect;
        int32_t opcode;
        intptr_t answer;
    };
    // Opcode 1 answers 2400 whether or not there is an effect, 34 answers 1000, and every other
    // opcode listed, including -1, answers 0.
    const Case cases[] = {
        {&owned, 1, 2400},     {nullptr, 1, 2400},    {&owned, 16, 44100},   {&unowned, 16, 48000},
        {nullptr, 16, 48000},  {&owned, 17, 512},     {&unowned, 17, 256},   {nullptr, 17, 256},
        {&owned, 34, 1000},    {&owned, 0, 0},        {&owned, 2, 0},        {&owned, 6, 0},
        {&owned, 15, 0},       {&owned, 35, 0},       {&owned, 43, 0},       {&owned, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        EXPECT_EQ(hostCallback(c.effect, c.opcode, 0, 0, nullptr, 0.0f), c.answer);
    }

    for (const auto& [opcode, text] : {std::pair{32, "Quillbrook"}, std::pair{33, "Vantorel"}}) {
        SCOPED_TRACE(opcode);
        char buffer[80];
        // Filled with 'x' so that any byte written beyond the text and its terminating zero would
        // show.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(hostCallback(&owned, opcode, 0, 0, buffer, 0.0f), 1);
        EXPECT_STREQ(buffer, text);
        EXPECT_EQ(buffer[std::strlen(text) + 1], 'x') << "nothing past the zero";
        // With no buffer to write into, the same opcode answers 0.
        EXPECT_EQ(hostCallback(&owned, opcode, 0, 0, nullptr, 0.0f), 0);
    }
}

TEST(VstGuardedCalls, TheTestPluginHoldsABlockUntilItsFlagIsCleared) {
    Loaded loaded;
    loaded.plugin.holdBlocks(true);
    std::vector<float> buffer(16, 1.0f);
    float* channels[] = {buffer.data(), buffer.data()};
    std::atomic<bool> returned{false};
    std::thread audio([&] {
        guardedProcessReplacing(loaded.effect(), channels, channels, 16);
        returned = true;
    });
    // Not an ASSERT: the flag must be cleared and the thread joined whatever happens.
    EXPECT_TRUE(vantorel::test::waitBounded([&] { return loaded.plugin.blocksInside() == 1; }))
        << "the block never entered the plug-in";
    // While the block is held it has not returned, and processCalls is still 0 because it counts
    // only finished calls.
    EXPECT_FALSE(returned.load());
    EXPECT_EQ(loaded.plugin.processCalls(), 0);
    loaded.plugin.holdBlocks(false);
    audio.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(loaded.plugin.blocksInside(), 0);
    EXPECT_EQ(loaded.plugin.processCalls(), 1);
    // Released well within the 10 s bound, so the held block never gave up waiting.
    EXPECT_FALSE(loaded.plugin.holdTimedOut());
}

} // namespace vst_guarded_calls_test
} // namespace
