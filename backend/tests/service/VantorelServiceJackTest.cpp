// The built service with audio enabled on JACK: against a server with the dummy driver, start-up starts
// the engine on the server's device and the shutdown stops it before the process ends; without a
// server, the failed start is logged and the service still comes up; with recording on, the programme
// lands in a day folder as a WAV segment with its sidecar that independent readers take. Both talk to JACK, so they run
// with the other suites that do, one at a time.
#include "support/JackDummyServer.h"
#include "support/PeakFileReader.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"


#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>
#include <string>
#include <vector>

namespace {
namespace vantorel_service_jack_test {
using vantorel::test::JackDummyServer;
using vantorel::test::ServiceHome;
using vantorel::test::ServiceProcess;
using vantorel::test::TemporaryFolder;
using vantorel::test::joinLines;

namespace {

// Returns the index of the first captured line that contains the text anywhere in it, or -1 when
// no line does, so an ordering check against a missing line compares with -1 and fails.
int lineIndex(const std::vector<std::string>& lines, const std::string& text) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

} // namespace

TEST(VantorelServiceJack, WithoutAServerTheFailedStartIsLoggedAndTheServiceStillComesUp) {
    ServiceHome prepared;
    // A server name nobody runs: the device cannot be opened.
    Poco::Process::Env env{{"JACK_DEFAULT_SERVER", "vantorel-no-such-server-" + std::to_string(prepared.port())},
                           {"JACK_NO_START_SERVER", "1"}};
    // The service is started with the prepared program-data folder and the environment above, so
    // the JACK client inside it looks for a server that does not exist and is not allowed to
    // launch one.
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData(), env);
    ASSERT_TRUE(service.waitForLine(prepared.readyLine())) << joinLines(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    const auto lines = service.lines();
    // The failure line must exist and come before the ready line: the engine start is attempted
    // during start-up, and its failure does not stop start-up from reaching ready.
    const int failed = lineIndex(lines, "engine start failed (non-fatal): ");
    EXPECT_GE(failed, 0) << joinLines(lines);
    EXPECT_LT(failed, lineIndex(lines, prepared.readyLine())) << joinLines(lines);
    EXPECT_EQ(lineIndex(lines, "vantorel engine started"), -1);
    // The clean-stop line must be the last line the process printed, so nothing is logged after
    // the shutdown finishes.
    EXPECT_EQ(lines.back(), "Quillbrook Vantorel stopped cleanly");
}

TEST(VantorelServiceJack, AudioEnabledStartsOnJackAndStopsCleanlyAtShutdown) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer jack; // this process's JACK_DEFAULT_SERVER, which the service inherits
    ServiceHome prepared;
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData());
    const std::string ready = prepared.readyLine();
    ASSERT_TRUE(service.waitForLine(ready)) << joinLines(service.lines());
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);

    const auto lines = service.lines();
    // The full line is matched, so a different sample rate or exclusive mode fails the test as
    // surely as a missing start would.
    const int started = lineIndex(lines, "vantorel engine started (sr=48000, exclusive=no)");
    EXPECT_GE(started, 0) << joinLines(lines);
    EXPECT_LT(started, lineIndex(lines, ready)) << joinLines(lines);
    EXPECT_EQ(lineIndex(lines, "engine start failed"), -1) << joinLines(lines);
    const int stopped = lineIndex(lines, "VantorelEngine stopped.");
    EXPECT_GT(stopped, started) << joinLines(lines);
    EXPECT_LT(stopped, lineIndex(lines, "Quillbrook Vantorel stopped cleanly")) << joinLines(lines);
    // The dummy server is still running after the service exits, so the engine's stop only closed
    // its own client.
    EXPECT_TRUE(jack.running());
}

TEST(VantorelServiceJack, RecordingWritesADaySegmentWithItsSidecarThatIndependentReadersTake) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("soxi");
    JackDummyServer jack;
    TemporaryFolder recordings;
    // The extra configuration lines turn the file writer on and point it at the temporary folder.
    ServiceHome prepared(ServiceHome::Audio::Jack, "127.0.0.1",
                         "vantorel.fileWriter.enabled = true\nvantorel.fileWriter.path = " + recordings.path() + "\n");
    ServiceProcess service(VANTOREL_EXECUTABLE, {}, prepared.programData());
    const std::string opened = "Started initial file segment: ";
    ASSERT_TRUE(service.waitForLine(opened)) << joinLines(service.lines());
    const auto openedAt = std::chrono::steady_clock::now();
    std::string path;
    // When several segment lines were printed, the last one wins; the path is everything after the
    // marker.
    for (const auto& line : service.lines()) {
        const auto at = line.find(opened);
        if (at != std::string::npos) path = line.substr(at + opened.size());
    }
    const std::string base = recordings.path() + "/vantorel/";
    // rfind with position 0 only matches at the start, so this checks that the path begins with
    // the recordings folder.
    ASSERT_EQ(path.rfind(base, 0), 0u) << path;
    // The path below the base must be a day folder and a time-named file, such as
    // 2024-05-01/13-45-09.wav.
    EXPECT_TRUE(std::regex_match(path.substr(base.size()), std::regex(R"(\d{4}-\d{2}-\d{2}/\d{2}-\d{2}-\d{2}\.wav)")))
        << path;

    // About three seconds of audio: the header states the length once per second of it.
    auto statedBytes = [&path] {
        std::ifstream in(path, std::ios::binary);
        unsigned char field[4] = {};
        in.seekg(40);
        in.read(reinterpret_cast<char*>(field), 4);
        // These are the four little-endian bytes at offset 40, where a plain 44-byte WAV header
        // keeps the data size. The top byte is cast to unsigned before the shift, because a
        // promoted int shifted left by 24 overflows once that byte is 128 or more. A short or
        // missing file gives 0.
        return in ? (field[0] | field[1] << 8 | field[2] << 16 | static_cast<std::uint32_t>(field[3]) << 24) : 0u;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // 288000 bytes is one second of audio: 48000 frames × 2 channels × 3 bytes (24-bit). The loop
    // therefore waits until the header states at least three seconds (864000 bytes), checking
    // every 20 ms, for up to 30 s.
    while (statedBytes() < 3u * 288000u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(statedBytes(), 3u * 288000u) << "the recording did not grow";
    service.signal(SIGTERM);
    EXPECT_EQ(service.exitCode(), 0);
    // The run time is measured from the moment the segment was reported to after the exit, so it
    // roughly spans the audio that was recorded; the check below allows 2 s either way.
    const double ranSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - openedAt).count();

    const auto lines = service.lines();
    const int stopped = lineIndex(lines, "File writer stopped cleanly");
    EXPECT_GE(stopped, 0) << joinLines(lines);
    EXPECT_LT(stopped, lineIndex(lines, "Quillbrook Vantorel stopped cleanly")) << joinLines(lines);
    EXPECT_EQ(lineIndex(lines, "Write error"), -1) << joinLines(lines);

    const struct {
        const char* option;
        const char* expected;
    } format[] = {{"-r", "48000"}, {"-c", "2"}, {"-b", "24"}};
    for (const auto& c : format) {
        const auto result = vantorel::test::runPeer("soxi", {c.option, path});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        // Only soxi's first output line is compared, without its line ending.
        EXPECT_EQ(result.output.substr(0, result.output.find_first_of("\r\n")), c.expected) << c.option;
    }
    const auto duration = vantorel::test::runPeer("soxi", {"-D", path});
    ASSERT_EQ(duration.exitCode, 0) << duration.output;
    const double recordedSeconds = std::stod(duration.output);
    EXPECT_NEAR(recordedSeconds, ranSeconds, 2.0);
    const auto frames = vantorel::test::runPeer("soxi", {"-s", path});
    const unsigned long recordedFrames = std::stoul(frames.output);

    const auto peaks = vantorel::test::readPeakFile(path + ".dat");
    EXPECT_EQ(peaks.error, "");
    EXPECT_EQ(peaks.sampleRate, 48000);
    EXPECT_EQ(peaks.samplesPerPixel, 256);
    // There is one peak per 256 frames, with the last one partial. For example, 144000 frames give
    // (144000 + 255) / 256 = 563 peaks.
    EXPECT_EQ(peaks.length, (recordedFrames + 255) / 256);
    EXPECT_TRUE(jack.running());
}

} // namespace vantorel_service_jack_test
} // namespace
