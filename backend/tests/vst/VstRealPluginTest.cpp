// Real Linux VST2 plug-ins from the distribution (dpf-plugins-vst, zam-plugins; scripts/bootstrap
// installs them): they load with no display and report themselves, and a VST3 bundle without a VST2
// entry gives the notice. A missing package fails the test.
#include "vst/VstPluginInstance.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace vantorel;
using vantorel::test::LogCapture;

namespace {

const std::string kThreeBandEq = "/usr/lib/vst/3BandEQ-vst.so";
const std::string kZamComp = "/usr/lib/vst/ZamComp-vst.so";
const std::string kZamCompBundle = "/usr/lib/vst3/ZamComp.vst3";

void requireFile(const std::string& path, const char* package) {
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: scripts/bootstrap installs " << package;
}

class VstRealPlugin : public testing::Test {
protected:
    void SetUp() override {
        // Plug-ins that could open a window must load without one.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
    }
};

} // namespace

TEST_F(VstRealPlugin, ThreeBandEqLoadsThroughItsOnlyEntryMainAndReportsItself) {
    requireFile(kThreeBandEq, "dpf-plugins-vst");
    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(kThreeBandEq, 48000.0, 256));
    EXPECT_EQ(log.texts(), (std::vector<std::string>{"Loaded VST plugin: '3 Band EQ' (DISTRHO), params: 6, "
                                                     "latency: 0 spl, io: 2 in / 2 out"}));
    EXPECT_EQ(instance.numInputs(), 2);
    EXPECT_EQ(instance.numOutputs(), 2);
    EXPECT_EQ(instance.pluginName(), "3 Band EQ");
    // Its effect is given up at effClose: unloading must leave it alone (a write would land in freed memory).
    instance.unload();
    EXPECT_FALSE(instance.loaded());
    ASSERT_TRUE(instance.load(kThreeBandEq, 44100.0, 512)) << "and loads again";
}

TEST_F(VstRealPlugin, ZamCompIsAMonoOutputPluginHeardOnBothSides) {
    requireFile(kZamComp, "zam-plugins");
    LogCapture log("vantorel.vst");
    VstPluginInstance instance;
    ASSERT_TRUE(instance.load(kZamComp, 48000.0, 256));
    ASSERT_EQ(log.texts().size(), 1u);
    const std::string line = log.texts()[0];
    const std::string io = "io: 2 in / 1 out (mono -- heard on both sides)";
    EXPECT_EQ(line.rfind("Loaded VST plugin: '", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - io.size()), io) << line;
    EXPECT_EQ(instance.numOutputs(), 1);
    EXPECT_EQ(instance.outputBufferCount(), 2u);
}

TEST_F(VstRealPlugin, AVst3BundleResolvesToItsLibraryAndWithoutAVst2EntryOrCompanionGivesTheNotice) {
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
    EXPECT_EQ(log.messages()[0].priority, Poco::Message::PRIO_NOTICE);
    EXPECT_FALSE(instance.loaded());
}
