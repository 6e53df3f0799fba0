// Loading, opening, closing and releasing a VST2 plug-in, checked on the record of the test plug-in:
// the opcodes and their arguments, the host's answers, the log texts, bundles and companions, the
// buffers, the plug-in's name, its parameter texts and values, and plug-ins that fault or misbehave.
#include "vst/VstPluginInstance.h"

#include "support/LogCapture.h"
#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/TestPlugin.h"
#include "vst/VstGuardedCalls.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {
namespace vst_plugin_instance_test {
using namespace vantorel;
using vantorel::test::CapturedMessage;
using vantorel::test::LogCapture;
using vantorel::test::TemporaryFolder;
using vantorel::test::TestPlugin;
using Poco::Message;

namespace fs = std::filesystem;

namespace {

// The tail of the notice for a library with neither entry point; each test that expects it puts
// "Plugin '<path>' " in front of it.
const std::string kNoEntry = "has no VST2 entry point (requires 64-bit VST2 shared library companion)";

// Whether the loader still holds the library, asked without opening it again.
bool stillLoaded(const std::string& path) {
    // With RTLD_NOLOAD, dlopen returns a handle only if the library is already resident and never
    // loads it. A non-null handle adds a reference, so it is closed at once to leave the count as
    // the host left it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

// The texts at one level.
std::vector<std::string> texts(const LogCapture& log, Message::Priority priority) {
    // Keeps the capture's order, so a test can compare the whole sequence at one priority.
    std::vector<std::string> out;
    for (const CapturedMessage& m : log.messages()) {
        if (m.priority == priority) out.push_back(m.text);
    }
    return out;
}

// Every captured message must carry the source position of the code that logged it: a file name
// containing VstPluginInstance.cpp and a line above 0.
void expectSourcePositions(const LogCapture& log) {
    for (const CapturedMessage& m : log.messages()) {
        EXPECT_NE(m.sourceFile.find("VstPluginInstance.cpp"), std::string::npos) << m.text;
        EXPECT_GT(m.sourceLine, 0) << m.text;
    }
}

// Checks the buffer length, the number of input and output buffers, and that every sample of every
// buffer is zero. The counts use ASSERT so the loops never index past a shorter pointer array.
void expectBuffers(const VstPluginInstance& instance, std::size_t inputs, std::size_t outputs, int32_t frames) {
    EXPECT_EQ(instance.bufferLength(), frames);
    ASSERT_EQ(instance.inputBufferCount(), inputs);
    ASSERT_EQ(instance.outputBufferCount(), outputs);
    for (std::size_t b = 0; b < inputs; ++b) {
        for (int32_t i = 0; i < frames; ++i) ASSERT_EQ(instance.inputPointers()[b][i], 0.0f);
    }
    for (std::size_t b = 0; b < outputs; ++b) {
        for (int32_t i = 0; i < frames; ++i) ASSERT_EQ(instance.outputPointers()[b][i], 0.0f);
    }
}

// A plug-in file under another name, still the same loaded library as the control's (same file).
std::string linkTo(const std::string& target, const std::string& link) {
    // Creates missing parent folders so a link can sit in a fresh subfolder. create_symlink throws
    // if the link already exists, so each link name is used only once.
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);
    return link;
}

} // namespace

// Even with nothing loaded, the instance reports 48000 Hz, 256 frames and two inputs and two
// outputs, with zeroed buffers already in place.
TEST(VstPluginInstance, ANewInstanceHoldsTwoAndTwoBuffersOf256Frames) {
    VstPluginInstance instance;
    EXPECT_EQ(instance.path(), "");
    EXPECT_EQ(instance.sampleRate(), 48000.0);
    EXPECT_EQ(instance.blockSize(), 256);
    EXPECT_FALSE(instance.loaded());
    EXPECT_EQ(instance.effect(), nullptr);
    EXPECT_EQ(instance.numInputs(), 2);
    EXPECT_EQ(instance.numOutputs(), 2);
    expectBuffers(instance, 2, 2, 256);
    // Without a plug-in the name is empty. The file-stem fallback applies only while something is
    // loaded.
    EXPECT_EQ(instance.pluginName(), "") << "not loaded";
}

// The figures set on the test plug-in before the load (300 parameters, latency 64) reappear in the
// single information line.
TEST(VstPluginInstance, LoadOpensThePluginInOrderAndLogsItsFigures) {
    TestPlugin plugin;
    plugin.setParams(300);
    plugin.setPrograms(4);
    plugin.setLatency(64);
    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 44100.0, 512));

    EXPECT_TRUE(instance.loaded());
    EXPECT_EQ(instance.path(), TestPlugin::withVstPluginMain());
    EXPECT_EQ(plugin.entryName(), "VSTPluginMain");
    ASSERT_NE(instance.effect(), nullptr);
    // The instance stores itself in the effect's user field, so host callbacks can find it.
    EXPECT_EQ(instance.effect()->user, &instance);

    const std::vector<VtpDispatch> sent = plugin.dispatches();
    // The load's dispatcher sequence by opcode number. The last two are the name and vendor
    // requests that feed the information line.
    EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{0, 10, 11, 12, 47, 45}));
    ASSERT_EQ(sent.size(), 6u);
    // sent[1] carries the rate in opt, sent[2] the block size in value, and sent[3] value 1. The
    // last two calls each get a pointer to write their text into.
    EXPECT_EQ(sent[1].opt, 44100.0f);
    EXPECT_EQ(sent[2].value, 512);
    EXPECT_EQ(sent[3].value, 1);
    EXPECT_TRUE(sent[4].hadPtr && sent[5].hadPtr);

    EXPECT_EQ(texts(log, Message::PRIO_INFORMATION),
              (std::vector<std::string>{
                  "Loaded VST plugin: 'Test Gain' (Vantorel Tests), params: 300, latency: 64 spl, io: 2 in / 2 out"}));
    // Nothing besides the information line is logged at any level.
    EXPECT_EQ(log.messages().size(), 1u);
    expectSourcePositions(log);
}

// The test plug-in records each host-callback answer with its phase: 0 while the entry point runs,
// 1 after it returned.
TEST(VstPluginInstance, TheHostAnswersWithDefaultsDuringTheEntryAndWithItsOwnFormatAfter) {
    TestPlugin plugin;
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 44100.0, 512));

    struct Expected {
        int32_t phase, opcode, nullPtr;
        intptr_t answer;
        const char* text;
    };
    // During the entry the host gives its defaults (48000, 256) although the load asked for 44100
    // and 512. After the entry it gives the instance's own rate and block. An unknown opcode (99)
    // gets 0, and a text request with a null pointer gets 0 and no text.
    const Expected expected[] = {
        {0, 16, 1, 48000, ""}, // no effect at all
        {0, 1, 1, 2400, ""},   {0, 16, 1, 48000, ""}, {0, 17, 1, 256, ""}, {0, 34, 1, 1000, ""}, {0, 99, 1, 0, ""},
        {0, 32, 0, 1, "Quillbrook"}, {0, 32, 1, 0, ""}, {0, 33, 0, 1, "Vantorel"}, {0, 33, 1, 0, ""},
        {1, 16, 1, 44100, ""}, {1, 17, 1, 512, ""},
    };
    const std::vector<VtpHostAnswer> answers = plugin.hostAnswers();
    // Sizes must match before the per-index comparison.
    ASSERT_EQ(answers.size(), std::size(expected));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].phase, expected[i].phase);
        EXPECT_EQ(answers[i].opcode, expected[i].opcode);
        EXPECT_EQ(answers[i].nullPtr, expected[i].nullPtr);
        EXPECT_EQ(answers[i].answer, expected[i].answer);
        EXPECT_STREQ(answers[i].text, expected[i].text);
    }
}

// With the capture starting at notice, information is not logged. The name and vendor requests are
// then not sent at all: only the four set-up opcodes go out.
TEST(VstPluginInstance, WithoutInformationLoggedNoNameOrVendorIsAskedFor) {
    TestPlugin plugin;
    LogCapture log("vantorel.vst", Message::PRIO_NOTICE);
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{0, 10, 11, 12}));
    EXPECT_TRUE(log.messages().empty());
}

TEST(VstPluginInstance, RateAndBlockSizeFallBackToTheirDefaults) {
    struct Case {
        double rate;
        int32_t block;
        double wantRate;
        int32_t wantBlock;
        int32_t wantBufferFrames;
    };
    // Worked cases: a rate of 0 or below becomes 48000 and a block of 0 or below becomes 256. A
    // block of 1 is kept, but its buffers still hold 256 frames. A block of 16384 is kept, while
    // the buffers clamp at 8192.
    const Case cases[] = {
        {0.0, 0, 48000.0, 256, 256},       {-44100.0, -1, 48000.0, 256, 256}, {96000.0, 1, 96000.0, 1, 256},
        {44100.0, 512, 44100.0, 512, 512}, {48000.0, 16384, 48000.0, 16384, 8192},
    };
    TestPlugin plugin;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.block) + " frames");
        // One control is reused, so its record and settings are cleared for each case.
        plugin.reset();
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), c.rate, c.block));
        EXPECT_EQ(instance.sampleRate(), c.wantRate);
        EXPECT_EQ(instance.blockSize(), c.wantBlock);
        EXPECT_EQ(instance.bufferLength(), c.wantBufferFrames);
        const std::vector<VtpDispatch> sent = plugin.dispatches();
        ASSERT_GE(sent.size(), 3u);
        // The plug-in is told the effective rate and block size, never the buffer length.
        EXPECT_EQ(sent[1].opt, static_cast<float>(c.wantRate));
        EXPECT_EQ(sent[2].value, c.wantBlock);
    }
}

TEST(VstPluginInstance, UnloadSwitchesOffClosesAndNeverTouchesTheGivenUpEffect) {
    TestPlugin plugin;
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 1024));
    const float* const firstInput = instance.inputPointers()[0];
    // Drops the load's calls so that only what unload sends is recorded.
    plugin.forgetRecord();
    instance.unload();

    const std::vector<VtpDispatch> sent = plugin.dispatches();
    // Unload sends opcode 12 with value 0, then opcode 1. closedEffectIntact checks that nothing
    // wrote into the effect after that last call.
    EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{12, 1}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].value, 0);
    EXPECT_EQ(plugin.closedEffectIntact(), 1) << "something wrote into the effect after effClose";
    EXPECT_FALSE(instance.loaded());
    EXPECT_EQ(instance.effect(), nullptr);
    EXPECT_EQ(instance.path(), "");
    // Unload keeps the same buffer pointers and length. Only the plug-in, its effect and its path
    // are given up.
    EXPECT_EQ(instance.inputPointers()[0], firstInput) << "the buffers stay";
    EXPECT_EQ(instance.bufferLength(), 1024);

    // A second unload finds nothing to close and dispatches nothing.
    instance.unload(); // nothing left to close
    EXPECT_EQ(plugin.opcodes().size(), 2u);
}

TEST(VstPluginInstance, UnloadReleasesTheLibraryAndDestructionUnloadsFirst) {
    // This export set is opened by no control, so the host's handle is the only one.
    const std::string file = TestPlugin::withMain();
    {
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(file, 48000.0, 256));
        // Only the host holds this library, so its presence tracks the instance's load and unload
        // directly.
        EXPECT_TRUE(stillLoaded(file));
        instance.unload();
        EXPECT_FALSE(stillLoaded(file));
        ASSERT_TRUE(instance.load(file, 48000.0, 256));
    }
    // Leaving the scope destroys the instance while loaded; the library is gone afterwards, so
    // destruction unloads.
    EXPECT_FALSE(stillLoaded(file)) << "destruction unloads";

    TestPlugin plugin;
    {
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
        plugin.forgetRecord();
    }
    // Destruction sends the same two opcodes as an explicit unload.
    EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{12, 1}));
    EXPECT_EQ(plugin.closedEffectIntact(), 1);
}

TEST(VstPluginInstance, LoadingAgainUnloadsTheFormerPluginFirst) {
    TestPlugin plugin;
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 44100.0, 128));
    // The second load runs the unload pair (12, 1) between two full load sequences.
    EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{0, 10, 11, 12, 47, 45, 12, 1, 0, 10, 11, 12, 47, 45}));
    EXPECT_EQ(plugin.closedEffectIntact(), 1);
}

TEST(VstPluginInstance, EntryPointsAreLookedUpInThePluginOnlyVstPluginMainFirst) {
    struct Case {
        std::string file;
        const char* entered;
    };
    for (const Case& c : {Case{TestPlugin::withVstPluginMain(), "VSTPluginMain"}, Case{TestPlugin::withMain(), "main"},
                          Case{TestPlugin::withBoth(), "VSTPluginMain"}}) {
        SCOPED_TRACE(c.file);
        TestPlugin plugin(c.file);
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(c.file, 48000.0, 256));
        EXPECT_EQ(plugin.entryName(), c.entered);
    }

    // Neither export: never the process's own "main".
    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    // The symbol lookup stays inside the plug-in's library, so the test binary's own main is never
    // taken for an entry point.
    EXPECT_FALSE(instance.load(TestPlugin::withoutEntry(), 48000.0, 256));
    EXPECT_FALSE(instance.loaded());
    EXPECT_EQ(texts(log, Message::PRIO_NOTICE),
              (std::vector<std::string>{"Plugin '" + TestPlugin::withoutEntry() + "' " + kNoEntry}));
    EXPECT_EQ(log.messages().size(), 1u);
    // A library without an entry point is closed again after the failed load.
    EXPECT_FALSE(stillLoaded(TestPlugin::withoutEntry())) << "released";
    expectSourcePositions(log);
}

TEST(VstPluginInstance, ALibraryThatCannotBeOpenedIsNamedWithTheLoadersText) {
    TemporaryFolder folder;
    const std::string text = folder.file("notes.so");
    // A text file with a .so name makes the loader fail on content rather than on a missing file.
    std::ofstream(text) << "not a library\n";
    const std::string absent = folder.file("absent.so");

    for (const std::string& path : {absent, text}) {
        SCOPED_TRACE(path);
        LogCapture log("vantorel.vst");
        VstPluginInstance instance;
        EXPECT_FALSE(instance.load(path, 48000.0, 256));
        const std::vector<std::string> warnings = texts(log, Message::PRIO_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        const std::string start = "VST load failed: cannot load shared library '" + path + "' (Error: ";
        // rfind(start, 0) == 0 means the warning begins with the prefix; the loader's text follows
        // it.
        EXPECT_EQ(warnings[0].rfind(start, 0), 0u) << warnings[0];
        // The loader's own text, which names the file and the reason.
        EXPECT_NE(warnings[0].find(path + ": "), std::string::npos) << warnings[0];
        EXPECT_EQ(warnings[0].back(), ')');
        EXPECT_EQ(log.messages().size(), 1u);
        // The given path is kept even though the load failed.
        EXPECT_EQ(instance.path(), path);
        EXPECT_FALSE(instance.loaded());
    }

    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    // An empty path returns false without logging anything.
    EXPECT_FALSE(instance.load("", 48000.0, 256));
    EXPECT_TRUE(log.messages().empty()) << "an empty path fails silently";
}

TEST(VstPluginInstance, ABundleFolderResolvesToItsLibraryWhileTextsKeepTheGivenPath) {
    TestPlugin plugin;
    // An empty name from the plug-in forces the file-stem fallback below.
    plugin.setName("");
    TemporaryFolder folder;
    const std::string bundle = folder.file("Gain.vst3");
    const std::string binaries = bundle + "/Contents/x86_64-linux";
    // A bundle layout: Contents/x86_64-linux holds a json file and the library link. The instance
    // must pick the library, not the json.
    fs::create_directories(binaries);
    std::ofstream(binaries + "/moduleinfo.json") << "{}\n";
    linkTo(TestPlugin::withVstPluginMain(), binaries + "/Gain.so");

    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(bundle, 48000.0, 256));
    // The bundle resolves to its inner library, yet path() and the log texts keep the bundle path.
    // "Gain" is the stem of Gain.vst3.
    EXPECT_EQ(instance.path(), bundle);
    // No name from the plug-in: the given path's file name without its extension.
    EXPECT_EQ(instance.pluginName(), "Gain");
    EXPECT_EQ(texts(log, Message::PRIO_INFORMATION),
              (std::vector<std::string>{
                  "Loaded VST plugin: 'Gain' (Vantorel Tests), params: 1, latency: 0 spl, io: 2 in / 2 out"}));

    // A bundle's entry that cannot be opened is named as the file actually opened; a folder that is no
    // bundle stays the given path.
    const std::string broken = folder.file("Broken.vst3");
    fs::create_directories(broken + "/Contents/x86_64-linux");
    std::ofstream(broken + "/Contents/x86_64-linux/Broken.so") << "not a library\n";
    const std::string plainFolder = folder.file("plain");
    fs::create_directories(plainFolder);
    struct Case {
        std::string given;
        std::string opened;
    };
    // Cases: a broken bundle is named by its inner .so. A plain folder and a missing .vst3 are
    // named as given, because neither resolves.
    for (const Case& c : {Case{broken, broken + "/Contents/x86_64-linux/Broken.so"}, Case{plainFolder, plainFolder},
                          Case{folder.file("absent.vst3"), folder.file("absent.vst3")}}) {
        SCOPED_TRACE(c.given);
        log.clear();
        EXPECT_FALSE(instance.load(c.given, 48000.0, 256));
        const std::vector<std::string> warnings = texts(log, Message::PRIO_WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("VST load failed: cannot load shared library '" + c.opened + "' (Error: ", 0), 0u)
            << warnings[0];
    }
}

// The given .vst3 has no VST2 entry, so the companion folders are searched in order. "first" does
// not exist, and "second" holds a Gain.so matching the given stem. It is taken before "third".
TEST(VstPluginInstance, AVst3WithoutAVst2EntryLoadsItsFirstCompanionAndKeepsItsPath) {
    TestPlugin plugin;
    TemporaryFolder folder;
    const std::string given = linkTo(TestPlugin::withoutEntry(), folder.file("vst3/Gain.vst3"));
    const std::string companion = linkTo(TestPlugin::withVstPluginMain(), folder.file("second/Gain.so"));
    linkTo(TestPlugin::withVstPluginMain(), folder.file("third/Gain.so"));

    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    instance.setCompanionFolders({folder.file("first"), folder.file("second"), folder.file("third")});
    ASSERT_TRUE(instance.load(given, 44100.0, 512));
    // Unlike a bundle, a loaded companion becomes the instance's path.
    EXPECT_EQ(instance.path(), companion);
    EXPECT_EQ(instance.sampleRate(), 44100.0);
    // The companion receives the block size asked for with the original load.
    EXPECT_EQ(plugin.dispatches().at(2).value, 512);
    EXPECT_EQ(texts(log, Message::PRIO_INFORMATION),
              (std::vector<std::string>{
                  "Resolved VST3 '" + given + "' to 64-bit VST2 companion '" + companion + "'",
                  "Loaded VST plugin: 'Test Gain' (Vantorel Tests), params: 1, latency: 0 spl, io: 2 in / 2 out"}));
    EXPECT_TRUE(texts(log, Message::PRIO_NOTICE).empty());

    // No companion in any folder: the notice, with the given path.
    log.clear();
    // With no companion found, the load fails with the usual notice naming the given path, and
    // nothing is resolved.
    instance.setCompanionFolders({folder.file("first")});
    EXPECT_FALSE(instance.load(given, 48000.0, 256));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Plugin '" + given + "' " + kNoEntry}));

    // A path without ".vst3" is never given a companion.
    log.clear();
    const std::string plain = linkTo(TestPlugin::withoutEntry(), folder.file("plain/Gain.so"));
    instance.setCompanionFolders({folder.file("second")});
    // "second" holds a Gain.so, but the given path lacks ".vst3", so no companion is searched for.
    EXPECT_FALSE(instance.load(plain, 48000.0, 256));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Plugin '" + plain + "' " + kNoEntry}));
}

TEST(VstPluginInstance, ACompanionEqualToTheGivenPathIsSkippedAndCompanionsAreNotSearchedAgain) {
    TestPlugin plugin;
    TemporaryFolder folder;
    const std::string given = linkTo(TestPlugin::withoutEntry(), folder.file("a.vst3/Gain.so"));
    const std::string companion = linkTo(TestPlugin::withVstPluginMain(), folder.file("vst/Gain.so"));

    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    // The given file itself lies in "a.vst3" and would match the search there. It is skipped, and
    // vst/Gain.so is taken.
    instance.setCompanionFolders({folder.file("a.vst3"), folder.file("vst")});
    ASSERT_TRUE(instance.load(given, 48000.0, 256));
    EXPECT_EQ(instance.path(), companion);

    instance.setCompanionFolders({folder.file("a.vst3")});
    log.clear();
    // With only the given file as a candidate, no companion remains: no "Resolved" line, just the
    // notice.
    EXPECT_FALSE(instance.load(given, 48000.0, 256));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Plugin '" + given + "' " + kNoEntry}));

    // Two folders whose names hold ".vst3", each with a companion that has no entry either: the first
    // companion found is tried and fails; it does not send the search back to the other.
    const std::string other = linkTo(TestPlugin::withoutEntry(), folder.file("b.vst3/Gain.so"));
    // b.vst3 comes first, so its entry-less companion is tried. Its own failure is final, with no
    // second companion search from it.
    instance.setCompanionFolders({folder.file("b.vst3"), folder.file("a.vst3")});
    log.clear();
    EXPECT_FALSE(instance.load(given, 48000.0, 256));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{
                               "Resolved VST3 '" + given + "' to 64-bit VST2 companion '" + other + "'",
                               "Plugin '" + other + "' " + kNoEntry}));
    EXPECT_FALSE(instance.loaded());
}

TEST(VstPluginInstance, CompanionFoldersIncludeHomeOnlyWhenItIsSet) {
    // HOME is saved so the test can change it freely and restore it afterwards.
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved ? saved : "";
    const std::vector<std::string> system{"/usr/lib/vst", "/usr/local/lib/vst", "/usr/lib/lxvst",
                                          "/usr/local/lib/lxvst"};
    ::setenv("HOME", "/home/operator", 1);
    std::vector<std::string> withHome = system;
    withHome.push_back("/home/operator/.vst");
    withHome.push_back("/home/operator/.lxvst");
    // defaultCompanionFolders reads HOME on every call. The four system folders come first, then
    // HOME/.vst and HOME/.lxvst.
    EXPECT_EQ(VstPluginInstance::defaultCompanionFolders(), withHome);
    ::setenv("HOME", "", 1);
    // An empty HOME counts as unset: no home folders are appended.
    EXPECT_EQ(VstPluginInstance::defaultCompanionFolders(), system);
    ::unsetenv("HOME");
    EXPECT_EQ(VstPluginInstance::defaultCompanionFolders(), system);
    // HOME is restored only if it was set before; otherwise it stays unset, as at the start.
    if (saved) ::setenv("HOME", savedHome.c_str(), 1);
}

// An entry that faulted leaves its library as the fault left it: kept loaded, never released.
TEST(VstPluginInstance, EntryPointsThatFailOrFaultAreReportedAndReleased) {
    struct Case {
        const char* what;
        bool returnsNull;
        VtpFault fault;
    };
    for (const Case& c : {Case{"returns none", true, VTP_FAULT_NONE}, Case{"memory fault", false, VTP_FAULT_SEGV},
                          Case{"illegal instruction", false, VTP_FAULT_ILL},
                          Case{"stack overflow", false, VTP_FAULT_STACK_OVERFLOW},
                          Case{"exception", false, VTP_FAULT_EXCEPTION}}) {
        SCOPED_TRACE(c.what);
        // A file of its own per case: a fault marks the file's image for the rest of the process.
        TemporaryFolder folder;
        const std::string file = TestPlugin::copyInto(folder.path());
        TestPlugin plugin(file);
        // A null return and every kind of fault log the same error text.
        const std::string error = "VST entry point crashed or returned null in '" + file + "'";
        plugin.entryReturnsNull(c.returnsNull);
        plugin.setFault(VTP_CALL_ENTRY, c.fault);
        LogCapture log("vantorel.vst");
        VstPluginInstance instance;
        EXPECT_FALSE(instance.load(file, 48000.0, 256));
        EXPECT_FALSE(instance.loaded());
        EXPECT_EQ(texts(log, Message::PRIO_ERROR), (std::vector<std::string>{error}));
        // Only a fault adds the line that the library stays loaded. A null return releases it
        // normally.
        const std::vector<std::string> kept =
            c.fault == VTP_FAULT_NONE
                ? std::vector<std::string>{}
                : std::vector<std::string>{"VST library '" + file +
                                           "' faulted: it stays loaded, unused, until the service ends"};
        EXPECT_EQ(texts(log, Message::PRIO_INFORMATION), kept);
        EXPECT_EQ(log.messages().size(), 1u + kept.size());
        // A failed entry never reaches the dispatcher.
        EXPECT_TRUE(plugin.dispatches().empty());
    }
}

TEST(VstPluginInstance, WrongMagicOrTooManyChannelsAreRefusedWithoutADispatcherCall) {
    TestPlugin plugin;
    const std::string file = TestPlugin::withVstPluginMain();
    struct Case {
        int32_t magic, inputs, outputs;
        Message::Priority priority;
        std::string text;
    };
    // A wrong magic and more than 16 channels on either side are refused with a warning.
    const Case cases[] = {
        {0x12345678, 2, 2, Message::PRIO_WARNING, "VST invalid magic in '" + file + "'"},
        {0x50747356, 2, 2, Message::PRIO_WARNING, "VST invalid magic in '" + file + "'"}, // bytes reversed
        {vst::kEffectMagic, 2, 17, Message::PRIO_WARNING,
         "VST plugin '" + file + "' refused: 2 inputs / 17 outputs, at most 16 each"},
        {vst::kEffectMagic, 17, 2, Message::PRIO_WARNING,
         "VST plugin '" + file + "' refused: 17 inputs / 2 outputs, at most 16 each"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        plugin.reset();
        plugin.setMagic(c.magic);
        plugin.setIo(c.inputs, c.outputs);
        LogCapture log("vantorel.vst");
        VstPluginInstance instance;
        EXPECT_FALSE(instance.load(file, 48000.0, 256));
        EXPECT_FALSE(instance.loaded());
        EXPECT_EQ(instance.effect(), nullptr);
        // The checks on the effect come before any dispatcher call, so a refused plug-in is never
        // opened.
        EXPECT_TRUE(plugin.dispatches().empty());
        ASSERT_EQ(log.messages().size(), 1u);
        EXPECT_EQ(log.messages()[0].priority, c.priority);
        EXPECT_EQ(log.messages()[0].text, c.text);
        // A refused load leaves the default two-and-two buffers of 256 zeroed frames.
        expectBuffers(instance, 2, 2, 256);
    }
}

TEST(VstPluginInstance, BuffersFollowThePluginsChannelsWithTwoAtLeast) {
    TestPlugin plugin;
    struct Case {
        int32_t inputs, outputs;
        int32_t wantInputs, wantOutputs;
        std::size_t inputBuffers, outputBuffers;
        const char* io;
    };
    // Buffer counts are the plug-in's channels with a floor of 2. A negative input count is
    // reported as 0 but logged raw. One or no output gets the mono suffix in the log.
    const Case cases[] = {
        {2, 2, 2, 2, 2, 2, "io: 2 in / 2 out"},
        {2, 1, 2, 1, 2, 2, "io: 2 in / 1 out (mono -- heard on both sides)"},
        {0, 0, 0, 0, 2, 2, "io: 0 in / 0 out (mono -- heard on both sides)"},
        {1, 6, 1, 6, 2, 6, "io: 1 in / 6 out"},
        {16, 16, 16, 16, 16, 16, "io: 16 in / 16 out"},
        {-3, 2, 0, 2, 2, 2, "io: -3 in / 2 out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.io);
        plugin.reset();
        plugin.setIo(c.inputs, c.outputs);
        LogCapture log("vantorel.vst");
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 300));
        EXPECT_EQ(instance.numInputs(), c.wantInputs);
        EXPECT_EQ(instance.numOutputs(), c.wantOutputs);
        expectBuffers(instance, c.inputBuffers, c.outputBuffers, 300);
        ASSERT_EQ(log.texts().size(), 1u);
        const std::string line = log.texts()[0];
        // Only the io part at the end of the load line is compared.
        EXPECT_EQ(line.substr(line.size() - std::string(c.io).size()), c.io) << line;
    }
}

TEST(VstPluginInstance, SetupBuffersClampsTheLengthAndCountsTwoChannelsWithoutAnEffect) {
    VstPluginInstance instance;
    struct Case {
        int32_t block, frames;
    };
    // Without an effect the counts stay 2 and 2. A length of 0 or below gives 256, anything under
    // 256 rises to 256, and above 8192 clamps to 8192 (including 1 << 20).
    for (const Case c : {Case{0, 256}, Case{-64, 256}, Case{1, 256}, Case{256, 256}, Case{257, 257},
                         Case{8192, 8192}, Case{8193, 8192}, Case{1 << 20, 8192}}) {
        SCOPED_TRACE(c.block);
        instance.setupBuffers(c.block);
        EXPECT_EQ(instance.numInputs(), 2);
        EXPECT_EQ(instance.numOutputs(), 2);
        expectBuffers(instance, 2, 2, c.frames);
    }

    // Buffers written since are zeroed again by the next set-up.
    TestPlugin plugin;
    plugin.setIo(4, 3);
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 512));
    instance.inputPointers()[3][511] = 0.5f;
    instance.outputPointers()[2][0] = -0.5f;
    // Setting up the same length again still zeroes what was written, and the counts follow the
    // loaded plug-in (4 and 3).
    instance.setupBuffers(512);
    expectBuffers(instance, 4, 3, 512);
}

TEST(VstPluginInstance, PluginNameAsksThePluginAndFallsBackToTheFileStem) {
    TestPlugin plugin;
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    // The name is asked anew on each call, so a change after load shows. Sixty-three characters
    // plus the terminator fill a 64-byte buffer.
    plugin.setName("Sixty-three characters are the most a 64-byte buffer holds, ok");
    EXPECT_EQ(instance.pluginName(), "Sixty-three characters are the most a 64-byte buffer holds, ok");
    plugin.setName("");
    // An empty name falls back to the file name without its .so extension.
    EXPECT_EQ(instance.pluginName(), "libvantorel_test_vst_vstpluginmain");
    plugin.setName("Gain");
    plugin.setFault(VTP_CALL_DISPATCHER, VTP_FAULT_SEGV, vst::opcode::kGetEffectName);
    // A name request that faults falls back to the stem as well.
    EXPECT_EQ(instance.pluginName(), "libvantorel_test_vst_vstpluginmain") << "a faulting name request";
    instance.unload();
    // After unload there is no stem either: the name is empty.
    EXPECT_EQ(instance.pluginName(), "");
}

// The plug-in chooses its name and vendor, and the operator its file's name (the name when the plug-in
// gives none): the load line shows them as one line of valid UTF-8 whatever bytes they hold.
TEST(VstPluginInstance, TheLoadLineShowsANameAndVendorOfAnyBytesAsOneLineOfValidUtf8) {
    // The string mixes carriage return and line feed, a text that mimics a log entry, non-ASCII
    // sequences and bytes that are not valid UTF-8.
    const std::string hostile = "Gain\r\n2026-01-01 [Error] forged\xc2\x85\xe2\x80\xa8\xff\xfe end";
    struct Case {
        const char* what;
        std::string name; // "": the plug-in gives none, its file's name stands in
        std::string vendor;
        std::string fileName;
    };
    const Case cases[] = {
        {"own name and vendor", hostile, hostile, "plain.so"},
        {"file name", "", "Vendor", "evil\r\n\xc2\x85\xe2\x80\xa8\xff name.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFolder folder;
        const std::string file = TestPlugin::copyInto(folder.path(), TestPlugin::withVstPluginMain(), c.fileName);
        TestPlugin plugin(file);
        plugin.setName(c.name);
        plugin.setVendor(c.vendor);
        LogCapture log("vantorel.vst");
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(file, 48000.0, 256));
        const std::vector<std::string> lines = texts(log, Message::PRIO_INFORMATION);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("Loaded VST plugin: '", 0), 0u) << lines[0];
        // staysOneValidLine checks that whatever bytes were given, the load line holds no line
        // break and is valid UTF-8.
        EXPECT_TRUE(vantorel::test::staysOneValidLine(lines[0])) << lines[0];
    }
}

TEST(VstPluginInstance, ADispatcherFaultAtLoadLeavesThePluginLoadedButFaultedAndNeverCalledAgainUntilReloaded) {
    for (const VtpFault fault : {VTP_FAULT_SEGV, VTP_FAULT_BUS, VTP_FAULT_FPE, VTP_FAULT_ILL, VTP_FAULT_STACK_OVERFLOW,
                                 VTP_FAULT_EXCEPTION}) {
        SCOPED_TRACE(fault);
        // A file of its own per case: a fault marks the file's image for the rest of the process.
        TemporaryFolder folder;
        const std::string file = TestPlugin::copyInto(folder.path(), TestPlugin::withVstPluginMain(),
                                                      "libvantorel_test_vst_vstpluginmain.so");
        TestPlugin plugin(file);
        // Every dispatcher opcode faults, so the very first call made at load faults.
        plugin.setFault(VTP_CALL_DISPATCHER, fault); // every opcode
        LogCapture log("vantorel.vst");
        VstPluginInstance instance;
        // The load still succeeds: the instance is loaded, marked faulted, and names the faulting
        // call with its opcode.
        ASSERT_TRUE(instance.load(file, 48000.0, 256));
        EXPECT_TRUE(instance.loaded());
        EXPECT_TRUE(instance.faulted());
        EXPECT_EQ(instance.faultedCallName(), "dispatcher (opcode 0)");
        // Its state is undefined after effOpen faulted: nothing else enters it, not even at unload.
        EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{0}));
        // Since no name or vendor call follows the fault, the line shows the file stem and an
        // empty vendor.
        EXPECT_EQ(log.texts(), (std::vector<std::string>{"Loaded VST plugin: 'libvantorel_test_vst_vstpluginmain' (), "
                                                         "params: 1, latency: 0 spl, io: 2 in / 2 out"}));
        float value = 0.0f;
        // Parameter reads and writes and raw dispatches all refuse a faulted plug-in without
        // entering it; a dispatch returns 0.
        EXPECT_FALSE(instance.getParameter(0, value));
        EXPECT_FALSE(instance.setParameter(0, 0.5f));
        EXPECT_EQ(instance.dispatch(vst::opcode::kGetEffectName, 0, 0, nullptr, 0.0f), 0);
        // claimFaultReport returns true once per fault, so the fault is reported a single time.
        EXPECT_TRUE(instance.claimFaultReport());
        EXPECT_FALSE(instance.claimFaultReport()) << "a fault is reported once";
        // Unload sends nothing to the faulted image and still clears the path.
        instance.unload();
        EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{0}));
        EXPECT_EQ(instance.path(), "");
        EXPECT_FALSE(instance.loaded());

        // Loaded again, the file gives a fresh copy that starts clean; the faulted image is never entered
        // again (the control reaches that one: it set the fault).
        log.clear();
        // The reload opens a fresh copy, so the fault is gone. The control only reaches the old
        // image, so its record gains no opcodes.
        ASSERT_TRUE(instance.load(file, 48000.0, 256));
        EXPECT_FALSE(instance.faulted());
        EXPECT_EQ(instance.faultedCallName(), "");
        EXPECT_EQ(instance.pluginName(), "Test Gain") << "the fresh copy answers";
        EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{0}));
        // The first information line tells that the faulted library stays as it was and a fresh
        // copy was opened.
        EXPECT_EQ(texts(log, Message::PRIO_INFORMATION).front(),
                  "VST library '" + file + "' faulted earlier and stays loaded as it was; opened a fresh copy of it");
        instance.unload();
        EXPECT_EQ(plugin.opcodes(), (std::vector<int32_t>{0}));
    }
}

TEST(VstPluginInstance, ParameterTextsAreAskedOnlyForThePluginsOwnParametersWhileLoaded) {
    TestPlugin plugin;
    plugin.setParams(3);
    plugin.setParamText(vst::opcode::kGetParamLabel, 2, "dB");
    plugin.setParamText(vst::opcode::kGetParamDisplay, 2, "-6.0");
    VstPluginInstance instance;
    // Before any load, parameter texts are empty.
    EXPECT_EQ(instance.paramLabel(0), "") << "never loaded";
    EXPECT_EQ(instance.paramDisplay(0), "") << "never loaded";
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));

    // Out-of-range indices, negative, equal to or above the count, and INT_MIN, give empty texts
    // without a dispatcher call.
    for (const int32_t index : {-1, 3, 100, std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(index);
        plugin.forgetRecord();
        EXPECT_EQ(instance.paramLabel(index), "");
        EXPECT_EQ(instance.paramDisplay(index), "");
        EXPECT_TRUE(plugin.dispatches().empty());
    }
    plugin.forgetRecord();
    EXPECT_EQ(instance.paramLabel(2), "dB");
    // The display is the display text, a space, then the label.
    EXPECT_EQ(instance.paramDisplay(2), "-6.0 dB");
    // The display asks for its own label; every text goes into a zeroed buffer.
    const std::vector<VtpDispatch> sent = plugin.dispatches();
    // Three calls in all: the label, then the display, then the label again for the display's
    // suffix.
    ASSERT_EQ(sent.size(), 3u);
    const int32_t expected[] = {vst::opcode::kGetParamLabel, vst::opcode::kGetParamDisplay,
                                vst::opcode::kGetParamLabel};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].opcode, expected[i]) << i;
        EXPECT_EQ(sent[i].index, 2) << i;
        // Each text request is given a pointer to a buffer that is zeroed before the call.
        EXPECT_TRUE(sent[i].hadPtr && sent[i].ptrZeroed) << i;
    }

    instance.unload();
    plugin.forgetRecord();
    EXPECT_EQ(instance.paramLabel(2), "");
    EXPECT_EQ(instance.paramDisplay(2), "");
    EXPECT_TRUE(plugin.dispatches().empty());
}

TEST(VstPluginInstance, ParameterTextsEndAtTheFirstZeroOrAtTheBuffersEnd) {
    // With 64 bytes and no zero, the whole buffer becomes the text.
    const std::string full(64, 'x'); // no zero anywhere in the buffer
    struct Case {
        const char* what;
        std::string display, label;
        std::string wantLabel, wantDisplay;
    };
    // Cases: no label means no trailing space, and no display gives an empty display even with a
    // label. An embedded zero ends the text there.
    const Case cases[] = {
        {"both", "0.500000", "dB", "dB", "0.500000 dB"},
        {"no label", "0.500000", "", "", "0.500000"},
        {"no display", "", "Hz", "Hz", ""},
        {"neither", "", "", "", ""},
        {"zero inside", std::string("12\0junk", 7), std::string("ms\0ec", 5), "ms", "12 ms"},
        {"64 bytes without a zero", full, full, full, full + " " + full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestPlugin plugin;
        if (!c.display.empty()) plugin.setParamText(vst::opcode::kGetParamDisplay, 0, c.display);
        if (!c.label.empty()) plugin.setParamText(vst::opcode::kGetParamLabel, 0, c.label);
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
        EXPECT_EQ(instance.paramLabel(0), c.wantLabel);
        EXPECT_EQ(instance.paramDisplay(0), c.wantDisplay);
    }
}

TEST(VstPluginInstance, ListParametersAsksNameLabelValueDisplayAndLabelPerParameter) {
    TestPlugin plugin;
    plugin.setParams(3);
    // Empty names, including one that starts with a zero, fall back to "Param N" counted from 1.
    plugin.setParamText(vst::opcode::kGetParamName, 0, ""); // writes nothing
    plugin.setParamText(vst::opcode::kGetParamLabel, 0, "dB");
    plugin.setParamText(vst::opcode::kGetParamDisplay, 0, "-3.5");
    plugin.setParamText(vst::opcode::kGetParamName, 1, std::string("\0Hidden", 7)); // empty as well
    plugin.setParamText(vst::opcode::kGetParamName, 2, "Drive");
    plugin.setParamText(vst::opcode::kGetParamDisplay, 2, "on");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    // Parameter 0 is set to 0.25 and parameter 1 to 0; parameter 2 keeps the value the test
    // plug-in starts with.
    ASSERT_TRUE(guardedSetParameter(instance.effect(), 0, 0.25f));
    ASSERT_TRUE(guardedSetParameter(instance.effect(), 1, 0.0f));
    plugin.forgetRecord();

    const std::vector<VstParamInfo> params = instance.listParameters();

    ASSERT_EQ(params.size(), 3u);
    struct Want {
        const char* name;
        const char* label;
        float value;
        const char* display;
    };
    // The expected values include parameter 2's untouched 1.0.
    const Want want[] = {{"Param 1", "dB", 0.25f, "-3.5 dB"}, {"Param 2", "", 0.0f, ""}, {"Drive", "", 1.0f, "on"}};
    for (std::size_t i = 0; i < params.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(params[i].id, static_cast<int>(i));
        EXPECT_EQ(params[i].name, want[i].name);
        EXPECT_EQ(params[i].label, want[i].label);
        EXPECT_EQ(params[i].value, want[i].value);
        EXPECT_EQ(params[i].display, want[i].display);
        // The listed default is the value read now; step count is 0 and no parameter is a switch.
        EXPECT_EQ(params[i].default_value, want[i].value);
        EXPECT_EQ(params[i].step_count, 0);
        EXPECT_FALSE(params[i].is_switch);
    }

    // Exactly these calls, parameter by parameter; -1 stands for getParameter.
    std::vector<std::pair<int32_t, int32_t>> expected;
    for (int32_t i = 0; i < 3; ++i) {
        // Per parameter, in this order: name, label, value read, display, then label again for the
        // display's suffix. Five calls each.
        for (const int32_t opcode : {8, 6, -1, 7, 6}) expected.emplace_back(opcode, i);
    }
    std::vector<std::pair<int32_t, int32_t>> received;
    for (const VtpCallRecord& call : plugin.calls()) {
        EXPECT_EQ(call.call, call.opcode == -1 ? VTP_CALL_GET_PARAMETER : VTP_CALL_DISPATCHER);
        received.emplace_back(call.opcode, call.index);
    }
    EXPECT_EQ(received, expected);
    // Every text request, name included, gets a zeroed buffer.
    for (const VtpDispatch& sent : plugin.dispatches()) EXPECT_TRUE(sent.hadPtr && sent.ptrZeroed) << sent.opcode;
}

TEST(VstPluginInstance, ListedValuesAreClampedToTheNormalisedRange) {
    struct Case {
        float stored;
        float listed;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Listed values are clamped to 0..1: NaN lists 0, +inf lists 1 and -inf lists 0.
    const Case cases[] = {{1.5f, 1.0f},  {1.0f, 1.0f}, {0.75f, 0.75f},
                          {0.0f, 0.0f},  {-0.2f, 0.0f}, {std::numeric_limits<float>::quiet_NaN(), 0.0f},
                          {inf, 1.0f},   {-inf, 0.0f}};
    TestPlugin plugin;
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_TRUE(guardedSetParameter(instance.effect(), 0, c.stored));
        const std::vector<VstParamInfo> params = instance.listParameters();
        ASSERT_EQ(params.size(), 1u);
        EXPECT_EQ(params[0].value, c.listed);
        EXPECT_EQ(params[0].default_value, c.listed);
    }

    // A read that faults lists 0 and leaves the instance faulted: the rest of the list asks the plug-in
    // nothing more.
    for (const VtpFault fault : {VTP_FAULT_SEGV, VTP_FAULT_EXCEPTION}) {
        SCOPED_TRACE(fault);
        // A file of its own per case: a fault marks the file's image for the rest of the process.
        TemporaryFolder folder;
        const std::string file = TestPlugin::copyInto(folder.path());
        TestPlugin plugin(file);
        VstPluginInstance instance;
        plugin.setParams(2);
        ASSERT_TRUE(instance.load(file, 48000.0, 256));
        ASSERT_TRUE(guardedSetParameter(instance.effect(), 0, 0.5f));
        // Parameter reads now fault, after parameter 0 was set to 0.5 while they still worked.
        plugin.setFault(VTP_CALL_GET_PARAMETER, fault);
        plugin.forgetRecord();
        const std::vector<VstParamInfo> params = instance.listParameters();
        ASSERT_EQ(params.size(), 2u);
        // A faulting read lists 0 as both value and default.
        EXPECT_EQ(params[0].value, 0.0f);
        EXPECT_EQ(params[0].default_value, 0.0f);
        // Parameter 0 got its name before the fault. Parameter 1 is named "Param 2" by fallback,
        // without asking the plug-in.
        EXPECT_EQ(params[0].name, "Gain 0");
        EXPECT_EQ(params[1].name, "Param 2");
        EXPECT_TRUE(instance.faulted());
        EXPECT_EQ(instance.faultedCallName(), "getParameter");
        // Three calls: name, label and the faulting read. After the fault nothing is dispatched,
        // not even the display.
        EXPECT_EQ(plugin.calls().size(), 3u) << "name, label and the faulting read, then nothing";
    }
}

TEST(VstPluginInstance, ListParametersListsAtMost128AndNoneWithoutAPositiveCount) {
    struct Case {
        int32_t count;
        std::size_t listed;
    };
    // Counts above 128 are cut to 128, and zero, negative or INT_MIN counts list nothing.
    for (const Case c : {Case{300, 128}, Case{129, 128}, Case{128, 128}, Case{5, 5}, Case{0, 0}, Case{-1, 0},
                         Case{std::numeric_limits<int32_t>::min(), 0}}) {
        SCOPED_TRACE(c.count);
        TestPlugin plugin;
        plugin.setParams(c.count);
        VstPluginInstance instance;
        ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
        plugin.forgetRecord();
        const std::vector<VstParamInfo> params = instance.listParameters();
        ASSERT_EQ(params.size(), c.listed);
        for (std::size_t i = 0; i < params.size(); ++i) {
            ASSERT_EQ(params[i].id, static_cast<int>(i));
            ASSERT_EQ(params[i].name, "Gain " + std::to_string(i));
        }
        // Exactly five calls per listed parameter; none go to the parameters beyond 128.
        EXPECT_EQ(plugin.calls().size(), c.listed * 5) << "nothing asked beyond the listed ones";
    }

    TestPlugin plugin;
    VstPluginInstance instance;
    // Never loaded, the list is empty.
    EXPECT_TRUE(instance.listParameters().empty()) << "never loaded";
    ASSERT_TRUE(instance.load(TestPlugin::withVstPluginMain(), 48000.0, 256));
    instance.unload();
    plugin.forgetRecord();
    EXPECT_TRUE(instance.listParameters().empty()) << "unloaded";
    // After unload the list is empty and the plug-in receives no call.
    EXPECT_TRUE(plugin.calls().empty());
}

} // namespace vst_plugin_instance_test
} // namespace
