/*
 * Tests what a VantorelEngine does between its construction and destruction. Construction copies
 * the given record into the enabled mirrors, the plugin format, the recorder and the defaults
 * JSON. A monitor thread lives exactly as long as the engine, which the tests check by counting
 * the process's threads. The static analyserStarter can be replaced to make construction throw;
 * RestoreStarter puts it back afterwards. Destruction writes the stopped line only for an engine
 * that ran.
 */
#include "streaming/recorder/FileWriter.h"
#include "engines/host/VantorelEngine.h"
#include "streaming/StreamManager.h"
#include "support/LineCapture.h"
#include "vst/VstManager.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <system_error>
#include <thread>

namespace {
namespace vantorel_engine_lifecycle_test {
using namespace vantorel;
using vantorel::test::LineCapture;

namespace {

// Counts the entries of /proc/self/task, one per thread of this process on Linux. Entries starting
// with a dot ("." and "..") are skipped, and the result is 0 if the directory cannot be opened.
int threadCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(dir);
    }
    return count;
}

// Installed as analyserStarter, it throws the resource_unavailable_try_again error that
// std::thread reports when no thread can be made, without creating one.
std::thread failingStart(VantorelEngine&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
}

// Saves the starter when made and restores it when destroyed, so later tests get the saved starter
// back even if an assertion ends the test early.
struct RestoreStarter {
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    ~RestoreStarter() { VantorelEngine::analyserStarter = saved; }
};

} // namespace

TEST(VantorelEngineConstruction, MirrorsFollowTheRecordExceptLevellerAndEqualiser) {
    EngineConfig record;
    record.subsonic.enabled = true;
    record.glue.enabled = true;
    record.exciter.enabled = true;
    record.agc.enabled = true;
    record.eq.enabled = true;
    VantorelEngine engine(record);
    EXPECT_EQ(engine.state->subsonic.enabledMirror, 1);
    EXPECT_EQ(engine.state->glue.enabledMirror, 1);
    EXPECT_EQ(engine.state->exciter.enabledMirror, 1);
    EXPECT_EQ(engine.state->dehum.enabledMirror, 0);
    EXPECT_EQ(engine.state->brickwall.enabledMirror, 0);
    // The leveller and the equaliser are read from the configuration itself.
    EXPECT_TRUE(engine.config.agc.enabled);
    EXPECT_TRUE(engine.config.eq.enabled);
}

TEST(VantorelEngineConstruction, PluginSlotsGetTheFormatWith256FramesForZero) {
    const struct {
        uint32_t rate;
        uint32_t frames;
        int32_t expectedBlock;
    } cases[] = {{48000, 0, 256}, {96000, 480, 480}};
    for (const auto& c : cases) {
        EngineConfig record;
        record.sampleRate = c.rate;
        record.bufferFrames = c.frames;
        VantorelEngine engine(record);
        EXPECT_EQ(engine.vstManager()->sampleRate(), static_cast<double>(c.rate));
        EXPECT_EQ(engine.vstManager()->blockSize(), c.expectedBlock);
    }
}

TEST(VantorelEngineConstruction, RecorderGetsThePathThenTheFlagAndDoesNotStart) {
    LineCapture recorder("vantorel.filewriter");
    EngineConfig record;
    record.fileWriter.enabled = true;
    record.fileWriter.path = "/tmp/vantorel-recordings-test";
    VantorelEngine engine(record);
    const auto texts = recorder.texts();
    // Exactly two lines are expected, path first and flag second. The rfind at position 0 checks
    // the first line as a prefix only, so any text after the path is allowed.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("File writer path set to: '/tmp/vantorel-recordings-test'", 0), 0u) << texts[0];
    EXPECT_EQ(texts[1], "File writer ENABLED");
    EXPECT_TRUE(engine.fileWriter()->enabled.load());
    EXPECT_FALSE(engine.fileWriter()->running.load()) << "the recorder writes only once audio runs";
}

TEST(VantorelEngineConstruction, DefaultsHoldTheValuesOfTheGivenRecord) {
    EngineConfig changed;
    changed.subsonic.freq = 42.0;
    VantorelEngine engine(changed);
    // The given record, not the factory one, supplies the defaults, so freq 42 appears in the JSON
    // and the two engines' defaults differ.
    EXPECT_NE(engine.defaultsJson.find("\"freq\":42"), std::string::npos) << engine.defaultsJson;
    EngineConfig factory;
    VantorelEngine plain(factory);
    EXPECT_NE(engine.defaultsJson, plain.defaultsJson);
}

TEST(VantorelEngineConstruction, MonitorThreadRunsFromConstructionToDestruction) {
    const int before = threadCount();
    {
        VantorelEngine engine{EngineConfig{}};
        EXPECT_TRUE(engine.state->analyserHandle.joinable());
        EXPECT_GT(threadCount(), before);
    }
    // Back to the starting count only if the destructor joined the monitor thread.
    EXPECT_EQ(threadCount(), before);
}

TEST(VantorelEngineConstruction, AFailedMonitorStartUndoesEverythingAndLeavesNothingRunning) {
    RestoreStarter restore;
    VantorelEngine::analyserStarter = &failingStart;
    const int before = threadCount();
    EngineConfig record;
    record.fileWriter.enabled = true;
    try {
        VantorelEngine engine(record);
        // Reached only if construction did not throw from the starter.
        FAIL() << "construction should have failed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The unchanged count shows that the failed construction, with the file writer enabled, left
    // no thread running.
    EXPECT_EQ(threadCount(), before);
}

TEST(VantorelEngineDestruction, AnEngineThatNeverStartedStopsWithoutAStoppedLine) {
    LineCapture engineLines("vantorel.engine");
    {
        VantorelEngine engine{EngineConfig{}};
        // Only the wish to run is set; start is never called, so destruction finds nothing that
        // ran and writes no stopped line.
        engine.state->wantRunning = true;
    }
    EXPECT_FALSE(engineLines.contains("VantorelEngine stopped."));
}

TEST(VantorelEngineDestruction, ARunningEngineStopsWithTheStoppedLine) {
    LineCapture engineLines("vantorel.engine");
    {
        VantorelEngine engine{EngineConfig{}};
        engine.prepareOffline(256);
        // Drops the lines written by prepareOffline, so only the destructor's output is checked.
        engineLines.clear();
    }
    EXPECT_TRUE(engineLines.contains("VantorelEngine stopped."));
}

TEST(VantorelEngineAccessors, OwnedObjectsStayTheSame) {
    VantorelEngine engine{EngineConfig{}};
    StreamManager* streams = engine.streamManager();
    VstManager* plugins = engine.vstManager();
    ASSERT_NE(streams, nullptr);
    ASSERT_NE(plugins, nullptr);
    engine.prepareOffline(256);
    EXPECT_EQ(engine.streamManager(), streams);
    {
        // stop is called with engineMutex held, the same way the other tests call start and stop.
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        engine.stop();
    }
    EXPECT_EQ(engine.streamManager(), streams);
    EXPECT_EQ(engine.vstManager(), plugins);
}

TEST(VantorelEngineFileWriter, StoresTheSettingsAndHandsPathThenFlag) {
    VantorelEngine engine{EngineConfig{}};
    LineCapture recorder("vantorel.filewriter");
    engine.setFileWriter(true, "/tmp/vantorel-elsewhere");
    EXPECT_TRUE(engine.config.fileWriter.enabled);
    EXPECT_EQ(engine.config.fileWriter.path, "/tmp/vantorel-elsewhere");
    const auto texts = recorder.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("/tmp/vantorel-elsewhere"), std::string::npos);
    EXPECT_EQ(texts[1], "File writer ENABLED");
    // Turning the writer off with an empty path clears the enabled flag.
    engine.setFileWriter(false, "");
    EXPECT_FALSE(engine.fileWriter()->enabled.load());
}

} // namespace vantorel_engine_lifecycle_test
} // namespace
