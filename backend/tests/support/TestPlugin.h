#pragma once

#include "platform/libraries/SharedLibrary.h"
#include "support/plugins/TestPluginControl.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace vantorel::test {

// The test plug-in the tests build (support/plugins/TestPlugin.cpp) and its control. The control opens
// the same file the host under test opens, so both reach one copy of the plug-in and its record, which
// also outlives the host's release of the library. Include only where VANTOREL_TEST_LIBRARY_DIR is
// defined.
class TestPlugin {
public:
    // Export sets: "VSTPluginMain" only, "main" only, both, neither.
    static std::string path(const char* variant) {
        return std::string(VANTOREL_TEST_LIBRARY_DIR) + "/libvantorel_test_vst_" + variant + ".so";
    }
    static std::string withVstPluginMain() { return path("vstpluginmain"); }
    static std::string withMain() { return path("main"); }
    static std::string withBoth() { return path("both"); }
    static std::string withoutEntry() { return path("no_entry"); }
    // Built to take its own lock and fault while holding it in its 201st block, once.
    static std::string faultingOnceLocked() { return path("fault_once_locked"); }
    // Built to fault in effOpen, and then to fault (`faults`) or hang for a minute in its library's
    // destructor should the library ever be unloaded. Use only without a control: a control keeps the
    // library loaded by itself.
    static std::string faultingAtOpenThenAtUnload(bool faults) {
        return path(faults ? "fault_at_open_unload_faults" : "fault_at_open_unload_hangs");
    }
    // A private copy of a test plug-in's file in `folder`: a file of its own, whose image a fault marks
    // for this process alone (the loader never unloads a faulted plug-in library again, and opens a file
    // whose image faulted from a fresh copy).
    static std::string copyInto(const std::string& folder, const std::string& file = withVstPluginMain(),
                                const std::string& name = "copy.so") {
        const std::string copy = folder + "/" + name;
        std::ifstream in(file, std::ios::binary);
        std::ofstream out(copy, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        EXPECT_TRUE(in && out) << "cannot copy " << file << " to " << copy;
        return copy;
    }
    // A plug-in of its own (InlineStaticLock.cpp, no control) whose lock is an inline function's static: it
    // inverts its input, and faults holding that lock in its 200th block unless it was opened from a
    // private copy.
    static std::string faultingHoldingInlineStaticLock() { return path("inline_static_lock"); }
    // Built not to return from its entry point for two minutes, with nothing set through the control.
    static std::string hangingInEntry() { return path("hang_in_entry"); }
    // Built to fault in its entry point ("VSTPluginMain"), every time it is entered.
    static std::string faultingInEntry() { return path("fault_in_entry"); }
    // Built to take its own lock twice in its 200th block: that block never returns.
    static std::string hangingInBlock200() { return path("hang_in_block_200"); }
    // Built to blow up from its 200th block (VTP_FAULT_BLOW_UP: 30 dB more in every block).
    static std::string blowingUpFromBlock200() { return path("blow_up_from_block_200"); }
    // Built to put one sample of 1e30 into its 200th block, once, and pass its input otherwise.
    static std::string hugeSampleInBlock200() { return path("huge_sample_in_block_200"); }
    // Built to put one sample of +30 dBFS into its 200th block, once, and pass its input otherwise.
    static std::string loudSampleInBlock200() { return path("loud_sample_in_block_200"); }
    // Built to give a steady 1 kHz tone at +12 dBFS whatever comes in: merely loud.
    static std::string steadyPlus12Dbfs() { return path("steady_plus_12_dbfs"); }
    // A library whose own constructor faults when it is opened: it ends any process that opens it.
    static std::string faultingWhenOpened() {
        return std::string(VANTOREL_TEST_LIBRARY_DIR) + "/libvantorel_test_vst_fault_on_open.so";
    }

    explicit TestPlugin(const std::string& file = withVstPluginMain()) : library_(file) {
        EXPECT_TRUE(library_.isOpen()) << library_.loaderError();
        bind(reset_, "vtp_reset");
        bind(forgetRecord_, "vtp_forget_record");
        bind(setMagic_, "vtp_set_magic");
        bind(setEntryReturnsNull_, "vtp_set_entry_returns_null");
        bind(setIo_, "vtp_set_io");
        bind(setParams_, "vtp_set_params");
        bind(setPrograms_, "vtp_set_programs");
        bind(setLatency_, "vtp_set_latency");
        bind(setName_, "vtp_set_name");
        bind(setVendor_, "vtp_set_vendor");
        bind(setFault_, "vtp_set_fault");
        bind(holdBlocks_, "vtp_hold_blocks");
        bind(setSteadyTone_, "vtp_set_steady_tone");
        bind(setFaultAfterBlocks_, "vtp_set_fault_after_blocks");
        bind(blocksInside_, "vtp_blocks_inside");
        bind(holdTimedOut_, "vtp_hold_timed_out");
        bind(holdEntry_, "vtp_hold_entry");
        bind(entriesInside_, "vtp_entries_inside");
        bind(processCalls_, "vtp_process_calls");
        bind(processEntries_, "vtp_process_entries");
        bind(setParamText_, "vtp_set_param_text");
        bind(callCount_, "vtp_call_count");
        bind(callGet_, "vtp_call_get");
        bind(parameter_, "vtp_parameter");
        bind(program_, "vtp_program");
        bind(dispatchCount_, "vtp_dispatch_count");
        bind(dispatchGet_, "vtp_dispatch_get");
        bind(hostAnswerCount_, "vtp_host_answer_count");
        bind(hostAnswerGet_, "vtp_host_answer_get");
        bind(entryName_, "vtp_entry_name");
        bind(closedEffectIntact_, "vtp_closed_effect_intact");
        reset();
    }

    void reset() { reset_(); }
    // Forgets the calls and answers recorded so far; settings stay.
    void forgetRecord() { forgetRecord_(); }
    void setMagic(int32_t magic) { setMagic_(magic); }
    void entryReturnsNull(bool none) { setEntryReturnsNull_(none ? 1 : 0); }
    void setIo(int32_t inputs, int32_t outputs) { setIo_(inputs, outputs); }
    void setParams(int32_t count) { setParams_(count); }
    void setPrograms(int32_t count) { setPrograms_(count); }
    void setLatency(int32_t frames) { setLatency_(frames); }
    void setName(const std::string& name) { setName_(name.c_str()); }
    void setVendor(const std::string& vendor) { setVendor_(vendor.c_str()); }
    // opcode: the dispatcher opcode that faults (-1 any); only for VTP_CALL_DISPATCHER.
    void setFault(VtpCall call, VtpFault fault, int32_t opcode = -1) { setFault_(call, fault, opcode); }
    void holdBlocks(bool hold) { holdBlocks_(hold ? 1 : 0); }
    // Above 0: every output is a steady 1 kHz sine of this peak, whatever comes in; 0: the gained input.
    void steadyTone(float peak) { setSteadyTone_(peak); }
    // A processReplacing fault waits for the block after the first `blocks` entered.
    void faultAfterBlocks(int64_t blocks) { setFaultAfterBlocks_(blocks); }
    int32_t blocksInside() const { return blocksInside_(); }
    bool holdTimedOut() const { return holdTimedOut_() != 0; }
    // The entry point waits while this is set, as a plug-in slow to set itself up would.
    void holdEntry(bool hold) { holdEntry_(hold ? 1 : 0); }
    int32_t entriesInside() const { return entriesInside_(); }
    int64_t processCalls() const { return processCalls_(); }
    // Entered, faulting calls included.
    int64_t processEntries() const { return processEntries_(); }
    // opcode 8 (name), 6 (label) or 7 (display): the plug-in writes exactly these bytes (at most 64) for
    // that parameter, with no zero added.
    void setParamText(int32_t opcode, int32_t index, const std::string& bytes) {
        setParamText_(opcode, index, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    float parameter(int32_t index) const { return parameter_(index); }
    int32_t program() const { return program_(); }
    std::string entryName() const { return entryName_(); }
    // 1 intact, 0 written into after effClose, -1 no effect closed.
    int32_t closedEffectIntact() const { return closedEffectIntact_(); }

    std::vector<VtpDispatch> dispatches() const {
        std::vector<VtpDispatch> out(static_cast<std::size_t>(dispatchCount_()));
        for (std::size_t i = 0; i < out.size(); ++i) dispatchGet_(static_cast<int32_t>(i), &out[i]);
        return out;
    }
    std::vector<int32_t> opcodes() const {
        std::vector<int32_t> out;
        for (const VtpDispatch& d : dispatches()) out.push_back(d.opcode);
        return out;
    }
    // Dispatcher and getParameter calls in the order they came.
    std::vector<VtpCallRecord> calls() const {
        std::vector<VtpCallRecord> out(static_cast<std::size_t>(callCount_()));
        for (std::size_t i = 0; i < out.size(); ++i) callGet_(static_cast<int32_t>(i), &out[i]);
        return out;
    }
    std::vector<VtpHostAnswer> hostAnswers() const {
        std::vector<VtpHostAnswer> out(static_cast<std::size_t>(hostAnswerCount_()));
        for (std::size_t i = 0; i < out.size(); ++i) hostAnswerGet_(static_cast<int32_t>(i), &out[i]);
        return out;
    }

private:
    template <typename Function>
    void bind(Function& function, const char* name) {
        function = library_.function<Function>(name);
        EXPECT_NE(function, nullptr) << name;
    }

    platform::SharedLibrary library_;
    VtpReset reset_ = nullptr;
    VtpReset forgetRecord_ = nullptr;
    VtpSetInt setMagic_ = nullptr;
    VtpSetInt setEntryReturnsNull_ = nullptr;
    VtpSetIo setIo_ = nullptr;
    VtpSetInt setParams_ = nullptr;
    VtpSetInt setPrograms_ = nullptr;
    VtpSetInt setLatency_ = nullptr;
    VtpSetText setName_ = nullptr;
    VtpSetText setVendor_ = nullptr;
    VtpSetFault setFault_ = nullptr;
    VtpSetInt holdBlocks_ = nullptr;
    VtpSetFloat setSteadyTone_ = nullptr;
    VtpSetLong setFaultAfterBlocks_ = nullptr;
    VtpGetInt blocksInside_ = nullptr;
    VtpGetInt holdTimedOut_ = nullptr;
    VtpSetInt holdEntry_ = nullptr;
    VtpGetInt entriesInside_ = nullptr;
    VtpGetLong processCalls_ = nullptr;
    VtpGetLong processEntries_ = nullptr;
    VtpSetParamText setParamText_ = nullptr;
    VtpGetInt callCount_ = nullptr;
    VtpGetCall callGet_ = nullptr;
    VtpGetParameter parameter_ = nullptr;
    VtpGetInt program_ = nullptr;
    VtpGetInt dispatchCount_ = nullptr;
    VtpGetDispatch dispatchGet_ = nullptr;
    VtpGetInt hostAnswerCount_ = nullptr;
    VtpGetHostAnswer hostAnswerGet_ = nullptr;
    VtpGetText entryName_ = nullptr;
    VtpGetInt closedEffectIntact_ = nullptr;
};

} // namespace vantorel::test
