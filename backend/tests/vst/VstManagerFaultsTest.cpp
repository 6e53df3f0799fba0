// Plug-in slots whose plug-in faults: after the first fault in any call (or a block returned with a sample
// that is not a finite number or lies beyond +60 dBFS) the slot passes every block dry without entering the
// plug-in, one warning names it and why from a control thread, the slot's JSON says so (never the stored
// block) and loading it again clears it; a merely loud plug-in is left alone. Faulted libraries stay loaded,
// their files load again from private copies in memory (also where the temporary folder is mounted noexec),
// and a file whose copies keep faulting is refused after a few. Also the delivery of parameter and program
// changes with audio off and on, and across a reload.
#include "vst/VstManager.h"

#include "platform/faults/FaultGuard.h"
#include "support/BoundedWait.h"
#include "support/LogRecorder.h"
#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/TestPlugin.h"
#include "vst/VstFaultedLibraries.h"

#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <dlfcn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_manager_faults_test {
using namespace vantorel;
using test::LogRecorder;
using test::TestPlugin;

namespace {

constexpr uint32_t kFrames = 256;

// A stereo block whose samples all differ, so a dry pass is told from anything the plug-in made.
std::vector<float> rampBlock() {
    std::vector<float> samples(kFrames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.001f * static_cast<float>(i % 500) - 0.25f;
    return samples;
}

std::vector<std::string> faultWarnings(const LogRecorder& log) {
    std::vector<std::string> found;
    for (const std::string& text : log.texts("vantorel.vst", Poco::Message::PRIO_WARNING)) {
        if (text.find("faulted") != std::string::npos) found.push_back(text);
    }
    return found;
}

Poco::JSON::Object::Ptr listedSlot(const VstManager& manager, int slot) {
    return manager.vstListJson()->getArray("slots")->getObject(static_cast<unsigned>(slot - 1));
}

Poco::JSON::Object::Ptr storedSlot(const VstManager& manager, int slot) {
    Poco::JSON::Parser parser;
    return parser.parse(manager.vstConfigJson())
        .extract<Poco::JSON::Object::Ptr>()
        ->getObject("slot" + std::to_string(slot));
}

class VstSlotFaults : public testing::Test {
public:
    void SetUp() override {
        platform::FaultGuard::prepareThread();
        plugin.setParams(2);
        plugin.setPrograms(4);
        manager.setOnSlotChanged([this](const VstSlotConfig& slot) { updates.push_back(slot); });
    }

    // One block through the slot, in place as the chain runs it; whether it came out as it went in.
    bool passesDry(int slot) {
        const std::vector<float> in = rampBlock();
        std::vector<float> samples = in;
        manager.processSlot(slot, samples.data(), samples.data(), kFrames, 2);
        return samples == in;
    }

    TestPlugin plugin;
    VstManager manager;
    std::vector<VstSlotConfig> updates;
};

// Audio for a slot on a thread of its own, one block every millisecond, until it goes.
class AudioThread {
public:
    AudioThread(VstManager& manager, int slot)
        : thread_([this, &manager, slot] {
              platform::FaultGuard::prepareThread();
              std::vector<float> samples(kFrames * 2, 0.5f);
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (!stop_.load() && std::chrono::steady_clock::now() < until) {
                  manager.processSlot(slot, samples.data(), samples.data(), kFrames, 2);
                  blocks_.fetch_add(1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (blocks_.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        EXPECT_GE(blocks_.load(), 3) << "the audio thread did not start";
    }
    ~AudioThread() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> blocks_{0};
    std::thread thread_;
};

} // namespace

TEST_F(VstSlotFaults, AFaultInAnyCallBypassesTheSlotUntilItIsLoadedAgainAndIsReportedOnce) {
    struct Case {
        const char* name;
        VtpCall call;
        std::function<void(VstSlotFaults&)> provoke; // after loading (except for a fault at load)
        const char* callText;
        VtpFault fault = VTP_FAULT_SEGV;
    };
    const Case cases[] = {
        {"block", VTP_CALL_PROCESS, [](VstSlotFaults& t) { EXPECT_TRUE(t.passesDry(3)); }, "processReplacing"},
        // Returns normally, with one NaN in its output: that block passes dry, never the NaN.
        {"block with a NaN", VTP_CALL_PROCESS, [](VstSlotFaults& t) { EXPECT_TRUE(t.passesDry(3)); },
         "processReplacing (a sample that is not a finite number in its output)", VTP_FAULT_NAN_OUTPUT},
        // Likewise with one finite sample of 1e30, which squared would overflow the stages after the slot.
        {"block with a sample of 1e30", VTP_CALL_PROCESS, [](VstSlotFaults& t) { EXPECT_TRUE(t.passesDry(3)); },
         "processReplacing (a sample beyond +60 dBFS in its output)", VTP_FAULT_HUGE_SAMPLE},
        // A filter that blows up: its first two blocks (up to +12 and +42 dBFS here) are heard, the third,
        // beyond +60 dBFS, is not, nor anything after it.
        {"filter that blows up", VTP_CALL_PROCESS,
         [](VstSlotFaults& t) {
             EXPECT_FALSE(t.passesDry(3));
             EXPECT_FALSE(t.passesDry(3));
             EXPECT_TRUE(t.passesDry(3));
         },
         "processReplacing (a sample beyond +60 dBFS in its output)", VTP_FAULT_BLOW_UP},
        {"parameter change", VTP_CALL_SET_PARAMETER, [](VstSlotFaults& t) { t.manager.setParam(3, 0, 0.5f); },
         "setParameter"},
        {"program change", VTP_CALL_GET_PARAMETER, [](VstSlotFaults& t) { t.manager.setPreset(3, 1); },
         "getParameter"},
        {"opening", VTP_CALL_DISPATCHER, nullptr, "dispatcher (opcode 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A file of its own per case: the faulted image stays in the process, and the file's next load is a
        // fresh copy that this control does not reach.
        test::TemporaryFolder folder;
        const std::string file = TestPlugin::copyInto(folder.path(), TestPlugin::withVstPluginMain(),
                                                      "libvantorel_test_vst_vstpluginmain.so");
        TestPlugin plugin(file);
        plugin.setParams(2);
        plugin.setPrograms(4);
        updates.clear();
        LogRecorder log({"vantorel.vst"});
        if (!c.provoke) plugin.setFault(c.call, c.fault);
        ASSERT_TRUE(manager.loadPlugin(3, file));
        if (c.provoke) {
            manager.setParam(3, 0, 0.5f); // a gain, so that the plug-in's output is told from dry
            passesDry(3);                 // the fade-in block, fault-free
            plugin.setFault(c.call, c.fault);
            c.provoke(*this);
        }
        plugin.setFault(c.call, VTP_FAULT_NONE);
        // Reported by a control thread: at once by the operation that met it, else by the next report.
        manager.reportFaults();
        manager.reportFaults();
        // A plug-in faulted from its opening on is not asked its name: its file gives it.
        const std::string name = c.provoke ? "Test Gain" : "libvantorel_test_vst_vstpluginmain";
        EXPECT_EQ(faultWarnings(log), std::vector<std::string>{"VST plugin '" + name + "' in slot 3 faulted in " +
                                                               std::string(c.callText) +
                                                               "; it stays bypassed until it is loaded again"});
        ASSERT_FALSE(updates.empty());
        EXPECT_TRUE(updates.back().faulted) << "the slot update shows the fault";
        EXPECT_EQ(updates.back().fault, c.callText);
        EXPECT_TRUE(manager.getSlotConfig(3).faulted);
        EXPECT_TRUE(listedSlot(manager, 3)->getValue<bool>("faulted"));
        EXPECT_EQ(listedSlot(manager, 3)->optValue<std::string>("fault", ""), c.callText) << "the list says why";
        EXPECT_FALSE(storedSlot(manager, 3)->has("faulted")) << "a fault is never stored";
        EXPECT_EQ(storedSlot(manager, 3)->getValue<std::string>("path"), file);

        const int64_t entries = plugin.processEntries();
        const int callsBefore = static_cast<int>(plugin.calls().size());
        for (int b = 0; b < 1000; ++b) ASSERT_TRUE(passesDry(3)) << "block " << b;
        const std::vector<VstParamInfo> paramsBefore = manager.getSlotConfig(3).params;
        manager.setPreset(3, 2);
        ASSERT_EQ(manager.getSlotConfig(3).params.size(), paramsBefore.size());
        for (std::size_t i = 0; i < paramsBefore.size(); ++i) {
            EXPECT_EQ(manager.getSlotConfig(3).params[i].value, paramsBefore[i].value) << "no zeros read back";
        }
        manager.setParam(3, 0, 0.25f);
        EXPECT_EQ(plugin.processEntries(), entries) << "a faulted plug-in was entered again";
        EXPECT_EQ(static_cast<int>(plugin.calls().size()), callsBefore);
        EXPECT_EQ(faultWarnings(log).size(), 1u);

        // Loaded again: a fresh copy of the file runs, and the faulted image is never entered again.
        updates.clear();
        ASSERT_TRUE(manager.loadPlugin(3, file));
        EXPECT_FALSE(updates.back().faulted);
        EXPECT_FALSE(manager.getSlotConfig(3).faulted);
        EXPECT_FALSE(listedSlot(manager, 3)->has("faulted"));
        EXPECT_FALSE(listedSlot(manager, 3)->has("fault"));
        manager.setParam(3, 0, 0.5f);
        passesDry(3);
        EXPECT_FALSE(passesDry(3));
        EXPECT_EQ(plugin.processEntries(), entries);
        manager.unloadSlot(3);
    }
}

// A plug-in that is merely loud, a steady +12 dBFS, is heard as it plays for as long as it plays: far
// below the level the slot takes for a fault.
TEST_F(VstSlotFaults, ASlotThatIsMerelyLoudIsNeverTouched) {
    LogRecorder log({"vantorel.vst"});
    ASSERT_TRUE(manager.loadPlugin(5, TestPlugin::withVstPluginMain()));
    plugin.steadyTone(3.981f);
    passesDry(5); // the fade-in block
    // Ten seconds of blocks at 48 kHz.
    float peak = 0.0f;
    for (int b = 0; b < 1875; ++b) {
        std::vector<float> samples = rampBlock();
        manager.processSlot(5, samples.data(), samples.data(), kFrames, 2);
        for (const float sample : samples) peak = std::max(peak, std::fabs(sample));
        ASSERT_NEAR(samples[2], samples[3], 1e-5f) << "the plug-in's tone on both sides, block " << b;
    }
    EXPECT_NEAR(20.0 * std::log10(peak), 12.0, 0.05);
    manager.reportFaults();
    EXPECT_FALSE(manager.getSlotConfig(5).faulted);
    EXPECT_FALSE(listedSlot(manager, 5)->has("faulted"));
    EXPECT_TRUE(faultWarnings(log).empty());
    EXPECT_EQ(plugin.processCalls(), 1876);
}

// A pass-through plug-in handed blocks that already hold samples beyond +60 dBFS (or NaN): they reach it as
// silence and leave as silence, the plug-in stays in service, and one warning names the slot and the
// samples summed so far; the next blocks within the minute are counted without a line of their own.
TEST_F(VstSlotFaults, ASlotHandedSamplesBeyondTheCeilingSilencesThemNamesThemAndBlamesNoPlugin) {
    LogRecorder log({"vantorel.vst"});
    ASSERT_TRUE(manager.loadPlugin(3, TestPlugin::withVstPluginMain()));
    passesDry(3); // the fade-in block
    const auto handed = [this](float value) {
        std::vector<float> samples = rampBlock();
        std::vector<float> expected = samples;
        for (const std::size_t at : {std::size_t{0}, std::size_t{301}, std::size_t{511}}) {
            samples[at] = value;
            expected[at] = 0.0f;
        }
        manager.processSlot(3, samples.data(), samples.data(), kFrames, 2);
        EXPECT_EQ(samples, expected);
    };
    handed(1995.0f);   // +66 dBFS
    handed(1e15f);
    manager.reportFaults();
    const std::string line = "VST plugin 'Test Gain' in slot 3 was handed 6 sample(s) that were not finite (NaN or "
                             "infinity) or lay beyond +60 dBFS since the last report; they were replaced by silence "
                             "before it, and the plug-in is not at fault";
    const auto warnings = [&log] {
        std::vector<std::string> found;
        for (const std::string& text : log.texts("vantorel.vst", Poco::Message::PRIO_WARNING))
            if (text.find("was handed") != std::string::npos) found.push_back(text);
        return found;
    };
    EXPECT_EQ(warnings(), std::vector<std::string>{line});
    handed(std::numeric_limits<float>::quiet_NaN());
    manager.reportFaults();
    EXPECT_EQ(warnings().size(), 1u) << "a second line within the minute";

    EXPECT_FALSE(manager.getSlotConfig(3).faulted);
    EXPECT_TRUE(faultWarnings(log).empty());
    EXPECT_EQ(plugin.processCalls(), 4) << "the plug-in ran every block";
}

// The plug-in takes its own lock in every block and faults once while holding it: entering it again
// would wait on that lock for good (the plug-in gives up after 10 s and says so).
TEST_F(VstSlotFaults, APluginThatFaultedHoldingItsOwnLockIsNeverEnteredAgain) {
    test::TemporaryFolder folder;
    const std::string file = TestPlugin::copyInto(folder.path());
    TestPlugin plugin(file);
    LogRecorder log({"vantorel.vst"});
    ASSERT_TRUE(manager.loadPlugin(1, file));
    manager.setParam(1, 0, 0.5f);
    passesDry(1); // the fade-in block
    for (int b = 0; b < 10; ++b) EXPECT_FALSE(passesDry(1)) << "the plug-in runs before its fault";
    plugin.setFault(VTP_CALL_PROCESS, VTP_FAULT_SEGV_HOLDING_LOCK);
    EXPECT_TRUE(passesDry(1)) << "the faulting block passes dry";
    EXPECT_TRUE(faultWarnings(log).empty()) << "the audio thread writes no line";
    const int64_t entries = plugin.processEntries();
    for (int b = 0; b < 1000; ++b) ASSERT_TRUE(passesDry(1)) << "block " << b;
    EXPECT_EQ(plugin.processEntries(), entries);
    EXPECT_FALSE(plugin.holdTimedOut());
    manager.reportFaults();
    EXPECT_EQ(faultWarnings(log).size(), 1u);

    // The lock is the faulted image's: the file loaded again is a fresh copy, which runs at once.
    ASSERT_TRUE(manager.loadPlugin(1, file));
    manager.setParam(1, 0, 0.5f);
    passesDry(1);
    EXPECT_FALSE(passesDry(1));
    EXPECT_EQ(plugin.processEntries(), entries);
    EXPECT_FALSE(plugin.holdTimedOut());
}

TEST_F(VstSlotFaults, AParameterChangeReachesThePluginWithAudioOffOrOnAndSurvivesAProgramChange) {
    for (const bool audioOn : {false, true}) {
        for (const bool parameterFirst : {true, false}) {
            SCOPED_TRACE(std::string(audioOn ? "audio on" : "audio off") +
                         (parameterFirst ? ", parameter then program" : ", program then parameter"));
            plugin.reset();
            plugin.setParams(2);
            plugin.setPrograms(4);
            ASSERT_TRUE(manager.loadPlugin(2, TestPlugin::withVstPluginMain()));
            std::unique_ptr<AudioThread> audio;
            if (audioOn) audio = std::make_unique<AudioThread>(manager, 2);
            if (parameterFirst) {
                manager.setParam(2, 1, 0.3f);
                manager.setPreset(2, 3);
            } else {
                manager.setPreset(2, 3);
                manager.setParam(2, 1, 0.3f);
            }
            // Reached before the operation returned, with or without a block.
            EXPECT_EQ(plugin.parameter(1), 0.3f);
            EXPECT_EQ(plugin.program(), 3);
            EXPECT_EQ(manager.getSlotConfig(2).params.at(1).value, 0.3f) << "the operator's value stays";
            EXPECT_EQ(storedSlot(manager, 2)->getArray("params")->getObject(1)->getValue<double>("value"), 0.3f);
        }
    }
}

TEST_F(VstSlotFaults, AChangeQueuedBeforeAReloadGoesWithTheOldPlugin) {
    for (const bool audioOn : {false, true}) {
        SCOPED_TRACE(audioOn ? "audio on" : "audio off");
        plugin.reset();
        plugin.setParams(2);
        plugin.setPrograms(4);
        ASSERT_TRUE(manager.loadPlugin(4, TestPlugin::withVstPluginMain()));
        // Resting: nothing takes the changes until the slot runs again.
        manager.setBypass(4, true);
        passesDry(4);
        passesDry(4);
        manager.queueParamChange(3, 1, 0.4f);
        manager.queueParamChange(3, -1, 2.0f);
        manager.setBypass(4, false);
        ASSERT_TRUE(manager.loadPlugin(4, TestPlugin::withVstPluginMain()));
        {
            std::unique_ptr<AudioThread> audio;
            if (audioOn) audio = std::make_unique<AudioThread>(manager, 4);
            // A change of the new load is delivered past the old ones, which are dropped on the way.
            manager.setParam(4, 0, 0.5f);
            passesDry(4);
        }
        EXPECT_EQ(plugin.parameter(0), 0.5f);
        EXPECT_EQ(plugin.parameter(1), 1.0f) << "a change for the old plug-in reached the new one";
        EXPECT_EQ(plugin.program(), 0);
    }
}

namespace {

// Whether the loader still holds the library, asked without opening it again.
bool stillLoaded(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

struct ChildEnd {
    bool ended = false; // within the limit; otherwise it was killed
    int exitCode = -1;  // when it exited
    int signal = 0;     // when a signal ended it
    std::string steps;  // what it wrote to its pipe: the steps it began
};

// Runs `body` in a child process of its own (the loader's state, and what ends a process, stay there) and
// waits at most `limit` for it; the child ends with _Exit, never running the libraries' destructors, with the
// code `body` returns. It notes each step it begins on `steps`, so that a hang shows where.
ChildEnd runInChild(const std::function<int(int steps)>& body, std::chrono::milliseconds limit) {
    int pipe[2];
    if (::pipe(pipe) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        std::_Exit(body(pipe[1]));
    }
    ::close(pipe[1]);
    ChildEnd end;
    int status = 0;
    end.ended = test::waitBounded([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
    if (!end.ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    } else if (WIFEXITED(status)) {
        end.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    }
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) end.steps.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe[0]);
    return end;
}

void noteStep(int steps, const std::string& step) {
    const std::string line = step + "\n";
    (void)!::write(steps, line.data(), line.size());
}

} // namespace

// A faulted library is never unloaded: unloading it would run its destructors in the state the fault left,
// on a control thread with the slot locks held. Here they would fault (the process ends) or hang for a minute;
// unloading the slot, replacing its plug-in and stopping the host all finish, and the library stays loaded.
TEST(VstFaultedLibraries, UnloadReplaceAndStopFinishWithoutEverUnloadingAFaultedLibrary) {
    for (const bool destructorFaults : {true, false}) {
        const std::string file = TestPlugin::faultingAtOpenThenAtUnload(destructorFaults);
        SCOPED_TRACE(file);
        const ChildEnd end = runInChild(
            [&file](int steps) {
                platform::FaultGuard::prepareThread();
                {
                    VstManager manager;
                    noteStep(steps, "load");
                    if (!manager.loadPlugin(1, file) || !manager.getSlotConfig(1).faulted) return 2;
                    noteStep(steps, "unload");
                    manager.unloadSlot(1);
                    if (!stillLoaded(file)) return 3;
                    noteStep(steps, "load again");
                    if (!manager.loadPlugin(1, file) || !manager.getSlotConfig(1).faulted) return 4;
                    noteStep(steps, "replace");
                    if (!manager.loadPlugin(1, TestPlugin::withMain()) || manager.getSlotConfig(1).faulted) return 5;
                    noteStep(steps, "load into another slot");
                    if (!manager.loadPlugin(2, file)) return 6;
                    noteStep(steps, "stop");
                }
                if (!stillLoaded(file)) return 7;
                noteStep(steps, "stopped");
                return 0;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(end.ended) << "hung after the steps:\n" << end.steps;
        EXPECT_EQ(end.signal, 0) << "a signal ended it after the steps:\n" << end.steps;
        EXPECT_EQ(end.exitCode, 0) << end.steps;
        EXPECT_EQ(end.steps, "load\nunload\nload again\nreplace\nload into another slot\nstop\nstopped\n");
    }
}

// While a faulted plug-in still sits in its slot, its file loaded into another slot is a fresh copy: the
// loader would otherwise hand out the faulted image, in the state the fault left.
TEST_F(VstSlotFaults, AFileWhoseImageFaultedLoadsAsAFreshCopyInAnySlot) {
    test::TemporaryFolder folder;
    const std::string file = TestPlugin::copyInto(folder.path());
    TestPlugin faulting(file);
    LogRecorder log({"vantorel.vst"});
    ASSERT_TRUE(manager.loadPlugin(1, file));
    passesDry(1); // the fade-in block
    faulting.setFault(VTP_CALL_PROCESS, VTP_FAULT_SEGV);
    EXPECT_TRUE(passesDry(1));
    faulting.setFault(VTP_CALL_PROCESS, VTP_FAULT_NONE);
    const int64_t entries = faulting.processEntries();

    // Not reported yet: the load itself notes the fault first.
    ASSERT_TRUE(manager.loadPlugin(2, file));
    manager.setParam(2, 0, 0.5f);
    passesDry(2);
    EXPECT_FALSE(passesDry(2)) << "the fresh copy runs";
    EXPECT_EQ(faulting.processEntries(), entries) << "the faulted image was entered again";
    EXPECT_TRUE(manager.getSlotConfig(1).faulted);
    EXPECT_FALSE(manager.getSlotConfig(2).faulted);
    EXPECT_TRUE(log.has("vantorel.vst", Poco::Message::PRIO_INFORMATION,
                        "VST library '" + file + "' faulted earlier and stays loaded as it was; opened a fresh copy"));
    manager.unloadSlot(1);
    EXPECT_TRUE(stillLoaded(file));
}

// The plug-in's own name and vendor, or its file's name when it gives none, reach the load and fault lines
// as one line of valid UTF-8 whatever bytes they hold.
TEST_F(VstSlotFaults, LoadAndFaultLinesShowAPluginNameOfAnyBytesAsOneLineOfValidUtf8) {
    const std::string hostile = "Gain\r\n2026-01-01 [Error] forged\xc2\x85\xe2\x80\xa8\xff\xfe end";
    struct Case {
        const char* what;
        std::string name;    // the plug-in's own ("" : it gives none)
        std::string vendor;
        std::string fileName;
    };
    const Case cases[] = {
        {"own name and vendor", hostile, hostile, "plain.so"},
        {"file name", "", "Vendor", "evil\r\n\xc2\x85\xe2\x80\xa8\xff name.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TemporaryFolder folder;
        const std::string file = TestPlugin::copyInto(folder.path(), TestPlugin::withVstPluginMain(), c.fileName);
        TestPlugin named(file);
        named.setName(c.name);
        named.setVendor(c.vendor);
        LogRecorder log({"vantorel.vst"});
        ASSERT_TRUE(manager.loadPlugin(4, file));
        passesDry(4);
        named.setFault(VTP_CALL_PROCESS, VTP_FAULT_SEGV);
        passesDry(4);
        manager.reportFaults();
        int loadLines = 0;
        int faultLines = 0;
        for (const auto& line : log.lines()) {
            EXPECT_TRUE(test::staysOneValidLine(line.text)) << line.text;
            if (line.text.rfind("Loaded VST plugin: '", 0) == 0) ++loadLines;
            if (line.text.find("in slot 4 faulted in processReplacing") != std::string::npos) ++faultLines;
        }
        EXPECT_EQ(loadLines, 1);
        EXPECT_EQ(faultLines, 1);
        manager.unloadSlot(4);
    }
}

namespace {

// The private copies of a library in memory: the memory files named `name` that this process maps, one per
// image (by inode).
std::size_t memoryCopiesOf(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> inodes;
    for (std::string line; std::getline(maps, line);) {
        if (line.find("/memfd:" + name + " ") == std::string::npos) continue;
        std::istringstream fields(line);
        std::string address, permissions, offset, device, inode;
        fields >> address >> permissions >> offset >> device >> inode;
        inodes.insert(inode);
    }
    return inodes.size();
}

// Runs blocks through the slot until its plug-in faults (at most `limit`); whether it did.
bool runUntilFaulted(VstManager& manager, int slot, int limit) {
    std::vector<float> samples = rampBlock();
    for (int b = 0; b < limit && !manager.getSlotConfig(slot).faulted; ++b) {
        manager.processSlot(slot, samples.data(), samples.data(), kFrames, 2);
        manager.reportFaults();
    }
    return manager.getSlotConfig(slot).faulted;
}

} // namespace

// C++ plug-ins keep their singletons, locks among them, in the statics of inline functions: unique symbols,
// which the loader binds to the first image of a file in its namespace. A plug-in that faulted holding such a
// lock, loaded again, runs on a lock of its own in its own namespace: it processes audio at once and past its
// 200th block, instead of waiting on the lock its faulted image left held.
TEST_F(VstSlotFaults, ACopyLoadedAgainAfterAFaultHoldingAnInlineStaticLockRunsOnALockOfItsOwn) {
    test::TemporaryFolder folder;
    const std::string file =
        TestPlugin::copyInto(folder.path(), TestPlugin::faultingHoldingInlineStaticLock(), "libinline.so");
    ASSERT_TRUE(manager.loadPlugin(3, file));
    ASSERT_TRUE(runUntilFaulted(manager, 3, 300)) << "the plug-in faults in its 200th block";
    EXPECT_NE(manager.getSlotConfig(3).fault.find("processReplacing"), std::string::npos)
        << manager.getSlotConfig(3).fault;

    ASSERT_TRUE(manager.loadPlugin(3, file)) << "loaded again, as from the plug-in panel";
    EXPECT_EQ(memoryCopiesOf("libinline.so"), 1u);
    const std::vector<float> in = rampBlock();
    std::vector<float> inverted(in.size());
    std::transform(in.begin(), in.end(), inverted.begin(), [](float v) { return -v; });
    for (int b = 0; b < 400; ++b) {
        std::vector<float> samples = in;
        manager.processSlot(3, samples.data(), samples.data(), kFrames, 2);
        if (b == 0) continue; // the fade-in block
        ASSERT_EQ(samples, inverted) << "block " << b << " of the copy: it waited on the faulted image's lock "
                                        "(silence) or faulted itself";
    }
    manager.reportFaults();
    EXPECT_FALSE(manager.getSlotConfig(3).faulted);
}

// Every private copy that faults stays in memory as well: a plug-in that faults at every load gets its file
// and three copies, and is then refused, in any slot, until the service restarts, without a further copy.
TEST_F(VstSlotFaults, AFileWhoseCopiesFaultTooIsRefusedAfterThreeUntilTheServiceRestarts) {
    test::TemporaryFolder folder;
    const std::string file = TestPlugin::copyInto(folder.path(), TestPlugin::hugeSampleInBlock200(), "libhuge.so");
    LogRecorder log({"vantorel.vst"});
    ASSERT_EQ(VstFaultedLibraries::kMaxFaultedCopies, 3);
    for (int load = 0; load <= VstFaultedLibraries::kMaxFaultedCopies; ++load) {
        SCOPED_TRACE("load " + std::to_string(load));
        ASSERT_TRUE(manager.loadPlugin(1, file));
        EXPECT_FALSE(manager.getSlotConfig(1).faulted);
        ASSERT_TRUE(runUntilFaulted(manager, 1, 300)) << "every image faults in its 200th block";
        EXPECT_EQ(memoryCopiesOf("libhuge.so"), static_cast<std::size_t>(load));
    }
    const std::string refused = "VST load failed: shared library '" + file +
                                "' faulted, and so did 3 private copies of it loaded since, each of which stays "
                                "in memory until the service ends; no further copy is made until the service "
                                "restarts";
    for (const int slot : {1, 2, 1}) {
        SCOPED_TRACE("slot " + std::to_string(slot));
        const std::size_t before = log.lines().size();
        EXPECT_FALSE(manager.loadPlugin(slot, file));
        const std::vector<test::LoggedLine> lines = log.lines();
        std::vector<std::string> warnings;
        for (std::size_t i = before; i < lines.size(); ++i) {
            if (lines[i].priority == Poco::Message::PRIO_WARNING) warnings.push_back(lines[i].text);
        }
        EXPECT_EQ(warnings, (std::vector<std::string>{refused, "Failed to load VST plugin into slot " +
                                                                   std::to_string(slot) + ": '" + file + "'"}));
    }
    EXPECT_EQ(memoryCopiesOf("libhuge.so"), 3u) << "no further copy was made";
    EXPECT_TRUE(manager.getSlotConfig(1).faulted) << "the slot keeps what it had";
    // The count is the file's own: another plug-in loads as ever.
    EXPECT_TRUE(manager.loadPlugin(2, TestPlugin::withVstPluginMain()));
}

// Where the temporary folder is mounted noexec, as on hardened hosts, a plug-in whose image faulted still
// loads again: its private copy is made in memory, not there. A plug-in file on such a mount cannot be
// loaded at all, and the warning says why, which the loader's own text does not.
TEST(VstFaultedLibraries, AFaultedPluginLoadsAgainWhereTheTemporaryFolderIsMountedNoexec) {
    test::TemporaryFolder folder;
    const std::string file = TestPlugin::copyInto(folder.path(), TestPlugin::hugeSampleInBlock200(), "libhuge.so");
    test::TemporaryFolder noexec;
    const std::string there = noexec.file("libthere.so");
    const ChildEnd end = runInChild(
        [&](int steps) {
            // A mount namespace of the child's own: the tmpfs is seen by nobody else and goes with it.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", noexec.path().c_str(), "tmpfs", MS_NOEXEC, "size=16m") != 0) {
                noteStep(steps, std::string("no tmpfs of its own: ") + std::strerror(errno));
                return 20;
            }
            ::setenv("TMPDIR", noexec.path().c_str(), 1);
            platform::FaultGuard::prepareThread();
            LogRecorder log({"vantorel.vst"});
            auto noteWarnings = [&] {
                for (const std::string& text : log.texts("vantorel.vst", Poco::Message::PRIO_WARNING)) {
                    noteStep(steps, text);
                }
            };
            VstManager manager;
            if (!manager.loadPlugin(1, file) || !runUntilFaulted(manager, 1, 300)) return 2;
            noteStep(steps, "faulted");
            if (!manager.loadPlugin(1, file)) {
                noteWarnings();
                return 3;
            }
            // The copy runs: at gain 0.5 its blocks are told from dry ones.
            manager.setParam(1, 0, 0.5f);
            const std::vector<float> in = rampBlock();
            std::vector<float> samples = in;
            manager.processSlot(1, samples.data(), samples.data(), kFrames, 2); // the fade-in block
            samples = in;
            manager.processSlot(1, samples.data(), samples.data(), kFrames, 2);
            if (samples == in || manager.getSlotConfig(1).faulted) return 4;
            noteStep(steps, "runs again");

            std::ifstream plugin(TestPlugin::withVstPluginMain(), std::ios::binary);
            std::ofstream(there, std::ios::binary) << plugin.rdbuf();
            log.clear();
            if (manager.loadPlugin(2, there)) return 5;
            noteWarnings();
            return 0;
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(end.ended) << "hung after the steps:\n" << end.steps;
    EXPECT_EQ(end.exitCode, 0) << end.steps;
    EXPECT_EQ(end.steps.rfind("faulted\nruns again\n", 0), 0u) << end.steps;
    EXPECT_NE(end.steps.find("VST load failed: cannot load shared library '" + there + "' (Error: " + there +
                             ": failed to map segment from shared object (the file system holding it is mounted "
                             "noexec, which forbids mapping code from it))\n"),
              std::string::npos)
        << end.steps;
}

} // namespace vst_manager_faults_test
} // namespace
