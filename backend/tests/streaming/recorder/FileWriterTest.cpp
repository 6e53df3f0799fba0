// The recorder: default folder, path and switch, start and stop of its writer thread, and the writer's
// segments run in lock step with a clock the tests set (names, hour and midnight rollover, the
// repeated hour at the end of daylight saving, silence, pauses, disabling, failures, write errors on a
// full disk, folders where nothing can be created and the fold of their lines, links in a segment's
// place or in a folder's below the recorder's own, folder names of any bytes in the log) with the files
// they leave, read back by sox and the sidecar reader.
#include "streaming/recorder/FileWriter.h"
#include "streaming/recorder/WavWriter.h"
#include "platform/files/ExecutablePath.h"

#include "support/BoundedWait.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/LogTap.h"
#include "support/OwnTmpfs.h"
#include "support/PeakFileReader.h"
#include "support/Peers.h"
#include "support/SteppedRecorderClock.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {
namespace file_writer_test {
using namespace vantorel;
using test::localTime;
using test::SteppedRecorderClock;
using test::TemporaryFolder;
using namespace std::chrono_literals;

using vantorel::test::readBytes;
using vantorel::test::le32;

namespace {

constexpr std::uint32_t kFrames = 256;
constexpr const char* kRecorderLog = "vantorel.filewriter";

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    return text;
}

// A recorder on a stepped clock, recording into a temporary folder: the folder is the default folder,
// so the segments land in <folder>/vantorel/<date>/. A test may give another default folder instead.
class Rig {
public:
    explicit Rig(const std::tm& start, bool enable = true, const std::string& base = {})
        : clock(std::make_shared<SteppedRecorderClock>(start)), recorder(base.empty() ? folder.path() : base, clock) {
        if (enable) recorder.setEnabled(true);
        recorder.start(48000, 2, kFrames);
        newLines();   // the start lines are not what the tests look at
    }
    ~Rig() {
        // The writer may be parked in the clock: let it run, so that stop can join it.
        clock->freeRun();
    }

    std::string day(const std::string& date) const { return folder.path() + "/vantorel/" + date; }

    // One 256-frame stereo block arrives `after` the previous turn's time (and, when given, with the
    // wall clock showing `local`); returns once the writer has dealt with it.
    bool deliver(std::chrono::milliseconds after = 20ms, std::optional<std::tm> local = {}, float value = 0.25f) {
        if (!clock->waitParked()) return failed("the writer did not come back for the time");
        {
            const std::vector<float> block(kFrames * 2, value);
            std::lock_guard<std::mutex> lock(recorder.ringMutex);
            if (!recorder.ring.push(block.data(), block.size(), 2)) return failed("the ring refused the block");
        }
        recorder.ringCondition.notify_one();
        // The turn parked now had taken no block; the next one takes ours and parks for its time.
        clock->release();
        if (!clock->waitParked()) return failed("the writer did not take the block");
        return passTime(after, local);
    }

    // Hands a block to the writer as the audio thread does, without waiting for the writer.
    bool handOver(float value = 0.25f) {
        const std::vector<float> block(kFrames * 2, value);
        return recorder.handOver(block.data(), block.size(), 2);
    }

    // Lets the parked writer take `turns` turns at the time it has now, one block each when the ring
    // holds them.
    bool drain(int turns) {
        for (int i = 0; i < turns; ++i) {
            if (!clock->waitParked()) return failed("the writer did not come back for the time");
            clock->release();
        }
        return clock->waitParked() || failed("the writer did not finish its turn");
    }

    std::string failure() const { return recorder.statusJson()->getValue<std::string>("failure"); }
    // The failure's reason code and its details, as the browsers get them: "code {details}".
    std::string failureCode() const {
        const Poco::JSON::Object::Ptr status = recorder.statusJson();
        std::ostringstream args;
        status->getObject("failure_args")->stringify(args);
        return status->getValue<std::string>("failure_code") + " " + args.str();
    }

    // A turn without a block `after` the previous one.
    bool idle(std::chrono::milliseconds after, std::optional<std::tm> local = {}) {
        if (!clock->waitParked()) return failed("the writer did not come back for the time");
        return passTime(after, local);
    }

    void stop() {
        clock->freeRun();
        recorder.stop();
    }

    std::vector<std::string> lines() const { return log.texts(); }
    std::vector<std::string> linesAt(Poco::Message::Priority priority) const {
        std::vector<std::string> found;
        for (const auto& line : log.lines()) {
            if (line.priority == priority) found.push_back(line.text);
        }
        return found;
    }
    // The lines since the last call.
    std::vector<std::string> newLines() {
        auto all = log.texts();
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    TemporaryFolder folder;
    test::LogCapture log{kRecorderLog, Poco::Message::PRIO_TRACE};
    std::shared_ptr<SteppedRecorderClock> clock;
    FileWriter recorder;

private:
    bool passTime(std::chrono::milliseconds after, const std::optional<std::tm>& local) {
        clock->advance(after);
        if (local) clock->setLocal(*local);
        clock->release();
        if (!clock->waitParked()) return failed("the writer did not finish its turn");
        return true;
    }
    static bool failed(const char* what) {
        ADD_FAILURE() << what << " within " << SteppedRecorderClock::kWaitLimit.count() << " s";
        return false;
    }
    std::size_t seen_ = 0;
};

// Frames the segment's header states.
std::uint32_t statedFrames(const std::string& path) { return le32(readBytes(path), 40) / 6u; }

// Seconds as the recorder's lines give them ("22.70").
std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

void touch(const std::string& path, const std::string& content = "taken") {
    Poco::File(Poco::Path(path).parent()).createDirectories();
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// Settings

TEST(FileWriter, DefaultFolderComesFromProgramDataOrLiesBesideTheExecutable) {
    const std::string besideExecutable =
        Poco::Path(platform::executablePath()).parent().toString() + "recordings";
    struct Case {
        const char* programData;   // null: unset
        const char* argument;
        std::string expected;
    };
    const Case cases[] = {
        {"/srv/data", "", "/srv/data/Orrisfield/Quillbrook/Vantorel/recordings"},
        {"", "", besideExecutable},
        {nullptr, "", besideExecutable},
        {"/srv/data", "/mnt/rec", "/mnt/rec"},
    };
    const char* saved = std::getenv("PROGRAMDATA");
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.programData != nullptr) {
            ::setenv("PROGRAMDATA", c.programData, 1);
        } else {
            ::unsetenv("PROGRAMDATA");
        }
        FileWriter recorder(c.argument);
        EXPECT_EQ(recorder.defaultFolder(), c.expected);
        EXPECT_EQ(recorder.resolvedFolder(), c.expected);
        EXPECT_EQ(recorder.statusJson()->getValue<std::string>("default_path"), c.expected);
        EXPECT_FALSE(recorder.enabled.load());
        EXPECT_FALSE(recorder.running.load());
        EXPECT_EQ(recorder.sampleRate(), 48000u);
        EXPECT_EQ(recorder.channels(), 2u);
        EXPECT_EQ(recorder.bitDepth(), 24u);
    }
    if (previous) {
        ::setenv("PROGRAMDATA", previous->c_str(), 1);
    } else {
        ::unsetenv("PROGRAMDATA");
    }
}

TEST(FileWriter, PathAndSwitchAreStoredAndLogged) {
    test::LogCapture log(kRecorderLog);
    FileWriter recorder("/base");
    recorder.setPath("/elsewhere");
    EXPECT_EQ(recorder.resolvedFolder(), "/elsewhere");
    recorder.setPath("");
    EXPECT_EQ(recorder.resolvedFolder(), "/base");
    recorder.setEnabled(true);
    EXPECT_TRUE(recorder.enabled.load());
    recorder.setEnabled(false);
    EXPECT_FALSE(recorder.enabled.load());
    const std::vector<std::string> expected = {
        "File writer path set to: '/elsewhere' (resolved: '/elsewhere')",
        "File writer path set to: '' (resolved: '/base')",
        "File writer ENABLED",
        "File writer DISABLED",
    };
    EXPECT_EQ(log.texts(), expected);
}

TEST(FileWriter, StatusHasItsKeysInSortedOrder) {
    FileWriter recorder("/base");
    recorder.setPath("/rec");
    recorder.setEnabled(true);
    std::ostringstream text;
    recorder.statusJson()->stringify(text);
    EXPECT_EQ(text.str(), R"({"current_file":"","default_path":"/base","enabled":true,"failure":"","failure_args":{},"failure_code":"",)"
                          R"("is_writing":false,"lost_audio_s":0,"path":"/rec","resolved_path":"/rec",)"
                          R"("writing_path":""})");
}

TEST(FileWriter, FolderLayoutAddsTheProductFolderOnlyWhenTheBaseLacksIt) {
    const std::tm at = localTime(2026, 3, 1, 14, 23, 5);
    const struct {
        const char* base;
        bool endsInProduct;
        const char* path;
    } cases[] = {
        {"/rec/Vantorel/", true, "/rec/Vantorel/2026-03-01/14-23-05.wav"},
        {"/rec/VANTOREL\\", true, "/rec/VANTOREL\\/2026-03-01/14-23-05.wav"},
        {"/rec/vantorel//\\", true, "/rec/vantorel//\\/2026-03-01/14-23-05.wav"},
        {"/rec/MyVantorel", true, "/rec/MyVantorel/2026-03-01/14-23-05.wav"},
        {"/rec", false, "/rec/vantorel/2026-03-01/14-23-05.wav"},
        {"/rec/", false, "/rec/vantorel/2026-03-01/14-23-05.wav"},
        {"/rec/antorel", false, "/rec/antorel/vantorel/2026-03-01/14-23-05.wav"},
        {"vantorel", true, "vantorel/2026-03-01/14-23-05.wav"},
        {"antorel/", false, "antorel/vantorel/2026-03-01/14-23-05.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        EXPECT_EQ(FileWriter::endsWithProductFolder(c.base), c.endsInProduct);
        EXPECT_EQ(FileWriter::segmentPath(c.base, at, "14-23-05.wav"), c.path);
    }
}

// ---------------------------------------------------------------------------------------------------
// Lifecycle

TEST(FileWriter, StartSizesTheRingAndRunsTheWriterUntilStop) {
    TemporaryFolder folder;
    test::LogCapture log(kRecorderLog);
    FileWriter recorder(folder.path());
    recorder.start(0, 0, 256);
    EXPECT_TRUE(recorder.running.load());
    EXPECT_EQ(recorder.sampleRate(), 48000u);
    EXPECT_EQ(recorder.channels(), 2u);
    EXPECT_EQ(recorder.bitDepth(), 24u);
    EXPECT_EQ(recorder.ring.slotCount(), 375u);
    EXPECT_EQ(recorder.ring.slotSamples(), 512u);

    // A second start while running changes nothing.
    recorder.start(44100, 1, 64);
    EXPECT_EQ(recorder.sampleRate(), 48000u);
    EXPECT_EQ(recorder.ring.slotSamples(), 512u);

    // While disabled, the writer drops what comes: the ring empties and nothing is written.
    {
        const std::vector<float> block(512, 0.5f);
        std::lock_guard<std::mutex> lock(recorder.ringMutex);
        ASSERT_TRUE(recorder.ring.push(block.data(), block.size(), 2));
    }
    recorder.ringCondition.notify_one();
    EXPECT_TRUE(test::waitBounded([&] {
        std::lock_guard<std::mutex> lock(recorder.ringMutex);
        return recorder.ring.count() == 0;
    })) << "the writer takes blocks out of the ring";

    recorder.stop();
    EXPECT_FALSE(recorder.running.load());
    recorder.stop();

    // The next start takes the new format.
    recorder.start(44100, 1, 441);
    EXPECT_EQ(recorder.ring.slotCount(), 200u);
    EXPECT_EQ(recorder.ring.slotSamples(), 441u);
    recorder.stop();

    const std::vector<std::string> expected = {
        "File writer started (sampleRate=48000, channels=2, bitDepth=24, defaultPath=" + folder.path() + ")",
        "File writer stopped cleanly",
        "File writer started (sampleRate=44100, channels=1, bitDepth=24, defaultPath=" + folder.path() + ")",
        "File writer stopped cleanly",
    };
    EXPECT_EQ(log.texts(), expected);
    EXPECT_FALSE(Poco::File(folder.path() + "/vantorel").exists());
}

TEST(FileWriter, StopClosesTheSegmentAndResetsTheStatus) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    ASSERT_TRUE(rig.deliver());
    auto status = rig.recorder.statusJson();
    EXPECT_TRUE(status->getValue<bool>("is_writing"));
    EXPECT_EQ(status->getValue<std::string>("current_file"), "14-23-05.wav");
    ASSERT_TRUE(rig.deliver());

    rig.stop();
    status = rig.recorder.statusJson();
    EXPECT_FALSE(status->getValue<bool>("is_writing"));
    EXPECT_EQ(status->getValue<std::string>("current_file"), "");
    EXPECT_TRUE(status->getValue<bool>("enabled"));
    const std::string path = rig.day("2026-03-01") + "/14-23-05.wav";
    EXPECT_EQ(statedFrames(path), 2 * kFrames) << "the header is patched when the segment closes";
    EXPECT_EQ(test::readPeakFile(path + ".dat").length, 2u);
    const auto lines = rig.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "File writer stopped cleanly");
}

TEST(FileWriter, AWriterThatCannotBeCreatedIsASystemErrorAndLeavesTheRecorderStopped) {
    // A child process whose address space has no room for another thread's stack. New threads ask for
    // a stack larger than any a finished thread left for reuse, so that one has to be mapped.
    TemporaryFolder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 1;
        {
            FileWriter recorder(folder.path());
            std::ifstream status("/proc/self/status");
            std::string line;
            long sizeKb = 0;
            while (std::getline(status, line)) {
                if (line.rfind("VmSize:", 0) == 0) sizeKb = std::atol(line.c_str() + 7);
            }
            pthread_attr_t large;
            ::pthread_attr_init(&large);
            ::pthread_attr_setstacksize(&large, std::size_t{512} << 20);
            const bool largeStacks = ::pthread_setattr_default_np(&large) == 0;
            // Room for the ring (a few MB at most), none for a 512 MB stack.
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(sizeKb + 64 * 1024) * 1024;
            if (largeStacks && sizeKb > 0 && ::setrlimit(RLIMIT_AS, &limit) == 0) {
                try {
                    recorder.start(48000, 2, 256);
                    code = 2;   // started after all
                } catch (const std::system_error&) {
                    code = recorder.running.load() ? 3 : 0;
                } catch (...) {
                    code = 4;
                }
            }
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no limit set, 2: the thread started, 3: left running, 4: another error";
}

TEST(FileWriter, AnExceptionLeavingTheWriterIsReportedAsItsDeath) {
    struct FailingClock : RecorderClock {
        std::chrono::steady_clock::time_point steadyNow() override { throw std::runtime_error("clock went away"); }
    };
    TemporaryFolder folder;
    test::LogCapture deaths("vantorel.thread", Poco::Message::PRIO_TRACE);
    FileWriter recorder(folder.path(), std::make_shared<FailingClock>());
    recorder.setEnabled(true);
    recorder.start(48000, 2, kFrames);
    ASSERT_TRUE(test::waitBounded([&] { return !deaths.texts().empty(); }, 10s)) << "no report of the death";
    EXPECT_EQ(deaths.texts().front(), "thread 'file writer' died of an unhandled exception: clock went away -- that "
                                      "feature has stopped, the service keeps running");
    // Still on and running, but nothing records: the status says so instead of waiting for audio.
    const auto status = recorder.statusJson();
    EXPECT_TRUE(status->getValue<bool>("enabled"));
    EXPECT_FALSE(status->getValue<bool>("is_writing"));
    EXPECT_EQ(status->getValue<std::string>("failure"), "The file writer stopped after an error: clock went away -- "
                                                        "nothing is recorded until audio starts again");
    recorder.stop();   // joins the ended thread
    EXPECT_FALSE(recorder.running.load());
}

// ---------------------------------------------------------------------------------------------------
// Segments

TEST(FileWriter, SegmentsAreNamedAfterTheirStartAndRollOverAtTheHour) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    const std::string day = rig.day("2026-03-01");
    ASSERT_TRUE(rig.deliver());
    ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 3, 1, 14, 59, 59)));
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Started initial file segment: " + day + "/14-23-05.wav"});
    ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 3, 1, 15, 0, 0)));
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Hour rollover to new file segment: " + day + "/15-00-00.wav"});
    EXPECT_EQ(rig.recorder.statusJson()->getValue<std::string>("current_file"), "15-00-00.wav");
    ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 3, 1, 15, 0, 1)));
    EXPECT_TRUE(rig.newLines().empty());
    rig.stop();

    // The first segment holds its two blocks, the second the block of the new hour and the one after.
    EXPECT_EQ(statedFrames(day + "/14-23-05.wav"), 2 * kFrames);
    EXPECT_EQ(statedFrames(day + "/15-00-00.wav"), 2 * kFrames);
    EXPECT_TRUE(Poco::File(day + "/14-23-05.wav.dat").exists());
    EXPECT_TRUE(Poco::File(day + "/15-00-00.wav.dat").exists());
    EXPECT_TRUE(rig.linesAt(Poco::Message::PRIO_ERROR).empty());
}

TEST(FileWriter, AtMidnightTheNewSegmentLiesInTheNewDatesFolder) {
    Rig rig(localTime(2026, 12, 31, 23, 59, 58));
    ASSERT_TRUE(rig.deliver(0ms));
    ASSERT_TRUE(rig.deliver(1500ms));
    ASSERT_TRUE(rig.deliver(500ms));
    const auto lines = rig.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Started initial file segment: " + rig.day("2026-12-31") + "/23-59-58.wav"),
              lines.end())
        << joined(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Hour rollover to new file segment: " + rig.day("2027-01-01") + "/00-00-00.wav"),
              lines.end())
        << joined(lines);
}

TEST(FileWriter, AnHourLongSegmentRollsOverEvenWhenTheHourRepeats) {
    // The end of daylight saving: the wall clock shows 02:00:00 again an hour after the segment began.
    Rig rig(localTime(2026, 10, 25, 2, 0, 0));
    const std::string day = rig.day("2026-10-25");
    ASSERT_TRUE(rig.deliver(0ms));
    ASSERT_TRUE(rig.deliver(3599s, localTime(2026, 10, 25, 2, 59, 59)));
    ASSERT_TRUE(rig.deliver(1s, localTime(2026, 10, 25, 2, 0, 0)));
    const auto firstBytes = readBytes(day + "/02-00-00.wav");
    ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 10, 25, 2, 0, 0)));
    rig.stop();

    const std::vector<std::string> warnings = rig.linesAt(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 1u) << joined(rig.lines());
    EXPECT_EQ(warnings[0], "Segment '" + day + "/02-00-00.wav' already exists -- the local clock has been here before "
                           "(the end of daylight saving time, or a clock correction). Recording continues in '" +
                               day + "/02-00-01.wav' instead of overwriting it.");
    const auto lines = rig.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Hour rollover to new file segment: " + day + "/02-00-01.wav"),
              lines.end())
        << joined(lines);
    EXPECT_EQ(readBytes(day + "/02-00-00.wav"), firstBytes) << "the first segment is never written again";
    EXPECT_EQ(statedFrames(day + "/02-00-00.wav"), 2 * kFrames);
    EXPECT_EQ(statedFrames(day + "/02-00-01.wav"), 2 * kFrames);
}

TEST(FileWriter, WithEveryNameOfTheHourTakenNothingIsRecordedAndNothingOverwritten) {
    // A rollover that finds all 3600 names taken, then a first segment that does.
    Rig rig(localTime(2026, 10, 25, 2, 0, 0));
    const std::string day = rig.day("2026-10-25");
    ASSERT_TRUE(rig.deliver(20ms));
    for (int second = 1; second < 3600; ++second) {
        char name[32];
        std::snprintf(name, sizeof name, "/%02d-%02d-%02d.wav", 2, second / 60, second % 60);
        touch(day + name);
    }
    rig.newLines();
    ASSERT_TRUE(rig.deliver(3600s, localTime(2026, 10, 25, 2, 0, 0)));
    const std::vector<std::string> rollover = {
        "Segment 02-00-00.wav held 1 pause(s) of 50 ms or more in the audio, the longest 3600000 ms -- recorded in the "
        "one file",
        "No free segment name within an hour of '" + day + "/02-00-00.wav' -- not recording rather than overwriting a file",
        "Hour rollover failed to open: ",
    };
    EXPECT_EQ(rig.newLines(), rollover);
    EXPECT_EQ(rig.linesAt(Poco::Message::PRIO_ERROR), std::vector<std::string>(rollover.begin() + 1, rollover.end()));
    EXPECT_FALSE(rig.recorder.statusJson()->getValue<bool>("is_writing"));
    EXPECT_EQ(rig.failure(), "Hour rollover failed to open: no free segment name within an hour -- not recording "
                             "rather than overwriting a file");

    // Blocks within the second after the failure are dropped; the first one a second later tries again.
    ASSERT_TRUE(rig.deliver(999ms, localTime(2026, 10, 25, 2, 0, 0)));
    EXPECT_TRUE(rig.newLines().empty());
    ASSERT_TRUE(rig.deliver(1ms, localTime(2026, 10, 25, 2, 0, 0)));
    const std::vector<std::string> first = {
        "No free segment name within an hour of '" + day + "/02-00-00.wav' -- not recording rather than overwriting a file",
        "Failed to open file segment: ",
    };
    EXPECT_EQ(rig.newLines(), first);
    rig.stop();
    EXPECT_EQ(readBytes(day + "/02-00-01.wav"), std::vector<std::uint8_t>({'t', 'a', 'k', 'e', 'n'}));
    EXPECT_EQ(readBytes(day + "/02-59-59.wav").size(), 5u);
    EXPECT_FALSE(Poco::File(day + "/03-00-00.wav").exists());
}

TEST(FileWriter, AFirstSegmentSkipsTakenNamesAndRetriesASecondLater) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    const std::string day = rig.day("2026-03-01");
    // Every name from 14:23:05 to 15:23:04 is taken.
    for (int offset = 0; offset < 3600; ++offset) {
        const int t = 14 * 3600 + 23 * 60 + 5 + offset;
        char name[32];
        std::snprintf(name, sizeof name, "/%02d-%02d-%02d.wav", t / 3600, t / 60 % 60, t % 60);
        touch(day + name);
    }
    ASSERT_TRUE(rig.deliver(0ms));
    const std::vector<std::string> failed = {
        "No free segment name within an hour of '" + day + "/14-23-05.wav' -- not recording rather than overwriting a file",
        "Failed to open file segment: ",
    };
    EXPECT_EQ(rig.newLines(), failed);
    ASSERT_TRUE(rig.deliver(999ms));
    EXPECT_TRUE(rig.newLines().empty()) << "a block within the second is dropped";
    // A second after the failure the clock shows 14:23:06: 15:23:05 is the first free name.
    ASSERT_TRUE(rig.deliver(1ms));
    const std::vector<std::string> opened = {
        "Segment '" + day + "/14-23-06.wav' already exists -- the local clock has been here before (the end of daylight "
        "saving time, or a clock correction). Recording continues in '" + day + "/15-23-05.wav' instead of overwriting it.",
        "Started initial file segment: " + day + "/15-23-05.wav",
    };
    EXPECT_EQ(rig.newLines(), opened);
    rig.stop();
    EXPECT_EQ(readBytes(day + "/14-23-06.wav").size(), 5u);
    EXPECT_EQ(statedFrames(day + "/15-23-05.wav"), kFrames);
}

TEST(FileWriter, TwoSecondsWithoutAudioCloseTheSegment) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    const std::string day = rig.day("2026-03-01");
    ASSERT_TRUE(rig.deliver(0ms));
    ASSERT_TRUE(rig.idle(1999ms));
    EXPECT_TRUE(rig.recorder.statusJson()->getValue<bool>("is_writing"));
    rig.newLines();
    ASSERT_TRUE(rig.idle(1ms));
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"No audio for 2000 ms: closed segment 14-23-05.wav -- the "
                                                       "audio that follows starts a new one"});
    EXPECT_FALSE(rig.recorder.statusJson()->getValue<bool>("is_writing"));
    EXPECT_EQ(rig.recorder.statusJson()->getValue<std::string>("current_file"), "");
    EXPECT_EQ(statedFrames(day + "/14-23-05.wav"), kFrames);

    // The audio that follows opens a segment named after its own time.
    ASSERT_TRUE(rig.idle(500ms));
    ASSERT_TRUE(rig.deliver());
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Started initial file segment: " + day + "/14-23-07.wav"});
    rig.stop();
}

TEST(FileWriter, PausesOfFiftyMillisecondsOrMoreAreCountedAndReportedWhenTheSegmentCloses) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> gaps;   // before each block after the first
        std::string report;                            // empty: none
    };
    const Case cases[] = {
        {"no pause", {20ms, 49ms, 49ms}, ""},
        {"two pauses", {49ms, 50ms, 20ms, 1999ms, 5ms}, "Segment 14-23-05.wav held 2 pause(s) of 50 ms or more in the audio, "
                                                        "the longest 1999 ms -- recorded in the one file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(localTime(2026, 3, 1, 14, 23, 5));
        ASSERT_TRUE(rig.deliver(c.gaps.front()));
        for (std::size_t i = 1; i < c.gaps.size(); ++i) ASSERT_TRUE(rig.deliver(c.gaps[i]));
        ASSERT_TRUE(rig.deliver());
        rig.newLines();
        rig.recorder.setEnabled(false);
        ASSERT_TRUE(rig.idle(0ms));
        std::vector<std::string> expected = {"File writer DISABLED", "Stopped file writing and closed segment cleanly"};
        if (!c.report.empty()) expected.push_back(c.report);
        EXPECT_EQ(rig.newLines(), expected);
        rig.stop();
    }
}

// A writer stuck in a write for 6.5 s (a frozen disk): the ring holds the first two seconds, the audio
// thread loses the rest. The loss is counted where it happens (the status, the report), the blocks that
// waited in the ring are recorded without a pause, and the segment names its gap as lost audio.
TEST(FileWriter, AudioLostToAStalledWriterIsCountedReportedAndNamedInTheFile) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    const std::string day = rig.day("2026-03-01");
    ASSERT_TRUE(rig.deliver());
    ASSERT_EQ(rig.recorder.ring.slotCount(), 375u);
    // The writer takes a block and is held there (reading the time) while the audio goes on.
    ASSERT_TRUE(rig.handOver());
    rig.clock->release();
    ASSERT_TRUE(rig.clock->waitParked());
    int stored = 0;
    for (int i = 0; i < 400; ++i) stored += rig.handOver() ? 1 : 0;
    EXPECT_EQ(stored, 375) << "the ring holds about two seconds";
    // The status counts the loss at once, the writer still stuck.
    EXPECT_DOUBLE_EQ(rig.recorder.statusJson()->getValue<double>("lost_audio_s"), 0.133);   // 25 blocks of 256
    // The held block is written; the next turn comes 6.5 s later and finds the ring full.
    rig.clock->release();
    ASSERT_TRUE(rig.clock->waitParked());
    rig.clock->advance(6500ms);
    ASSERT_TRUE(rig.drain(375));
    ASSERT_TRUE(rig.handOver());   // the first block after the gap
    ASSERT_TRUE(rig.drain(1));
    ASSERT_TRUE(rig.deliver());
    rig.newLines();
    rig.recorder.setEnabled(false);
    ASSERT_TRUE(rig.idle(0ms));
    const std::vector<std::string> closing = {
        "File writer DISABLED",
        "Stopped file writing and closed segment cleanly",
        "Segment 14-23-05.wav lacks 0.13 s of lost audio in 1 gap(s): the file writer fell behind and the audio was "
        "lost -- the file skips it",
    };
    EXPECT_EQ(rig.newLines(), closing) << "no pause: the blocks that waited in the ring came without one";
    rig.stop();
    EXPECT_EQ(statedFrames(day + "/14-23-05.wav"), (1 + 1 + 375 + 1 + 1) * kFrames);

    // The report: once the loss has stopped growing for a second, or has gone on for ten; then at most
    // one line a minute, with what was lost since the last.
    using Steady = std::chrono::steady_clock;
    const Steady::time_point t0{std::chrono::hours(1)};
    struct Step {
        std::chrono::milliseconds at;
        int lostBlocks;             // lost just before `at`, by the audio thread
        const char* line;           // null: none
    };
    const Step steps[] = {
        {0ms, 25, nullptr},      // it may still grow
        {999ms, 0, nullptr},
        {1000ms, 0, "Lost 0.13 s of audio for the recording: the file writer fell behind the audio by more than its "
                    "buffer holds (about 2 s; a slow or stalled disk) -- the recording skips it"},
        {5000ms, 0, nullptr},    // nothing new
        {20000ms, 375, nullptr}, // a new loss within the minute
        {21000ms, 0, nullptr},
        {61000ms, 0, "Lost 2.00 s of audio for the recording since the last report: the file writer fell behind the "
                     "audio by more than its buffer holds (about 2 s; a slow or stalled disk) -- the recording skips it"},
        {200000ms, 0, nullptr},
    };
    FileWriter stuck(rig.folder.path());   // a writer that never ran: every block is lost
    test::LogCapture reports(kRecorderLog, Poco::Message::PRIO_TRACE);
    const std::vector<float> block(kFrames * 2, 0.25f);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        for (int i = 0; i < step.lostBlocks; ++i) ASSERT_FALSE(stuck.handOver(block.data(), block.size(), 2));
        const auto before = reports.texts().size();
        stuck.reportLostAudio(t0 + step.at);
        const auto lines = reports.texts();
        const std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        if (step.line == nullptr) {
            EXPECT_TRUE(fresh.empty()) << joined(fresh);
        } else {
            EXPECT_EQ(fresh, std::vector<std::string>{step.line});
        }
    }
    EXPECT_DOUBLE_EQ(stuck.statusJson()->getValue<double>("lost_audio_s"), 2.133);
    // A loss that goes on and on is reported after ten seconds, not when it ends.
    FileWriter stalled(rig.folder.path());
    const std::vector<float> oneSecond(96000, 0.25f);
    for (int second = 0; second <= 10; ++second) {
        const auto before = reports.texts().size();
        ASSERT_FALSE(stalled.handOver(oneSecond.data(), oneSecond.size(), 2));
        stalled.reportLostAudio(t0 + std::chrono::seconds(second));
        EXPECT_EQ(reports.texts().size() - before, second == 10 ? 1u : 0u) << second;
    }
    EXPECT_NE(reports.texts().back().find("Lost 11.00 s of audio"), std::string::npos) << reports.texts().back();
}

TEST(FileWriter, DisablingClosesTheSegmentAndEnablingOpensANewOneAtTheNextBlock) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    const std::string day = rig.day("2026-03-01");
    ASSERT_TRUE(rig.deliver(0ms));
    rig.recorder.setEnabled(false);
    ASSERT_TRUE(rig.idle(0ms));
    EXPECT_FALSE(rig.recorder.statusJson()->getValue<bool>("is_writing"));
    // Blocks while disabled are dropped.
    ASSERT_TRUE(rig.deliver(1s));
    ASSERT_TRUE(rig.deliver(1s));
    rig.recorder.setEnabled(true);
    ASSERT_TRUE(rig.idle(0ms));
    EXPECT_FALSE(rig.recorder.statusJson()->getValue<bool>("is_writing")) << "a segment opens only with a block";
    ASSERT_TRUE(rig.deliver());
    rig.stop();
    const std::vector<std::string> expected = {
        "File writer ENABLED",
        "File writer started (sampleRate=48000, channels=2, bitDepth=24, defaultPath=" + rig.folder.path() + ")",
        "Started initial file segment: " + day + "/14-23-05.wav",
        "File writer DISABLED",
        "Stopped file writing and closed segment cleanly",
        "File writer ENABLED",
        "Started initial file segment: " + day + "/14-23-07.wav",
        "File writer stopped cleanly",
    };
    EXPECT_EQ(rig.lines(), expected);
    EXPECT_EQ(statedFrames(day + "/14-23-05.wav"), kFrames);
    EXPECT_EQ(statedFrames(day + "/14-23-07.wav"), kFrames);
}

// The status tells the folder the open segment is written under from the one chosen for the next.
TEST(FileWriter, ANewPathIsUsedFromTheNextSegmentOn) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    TemporaryFolder other;
    const auto folders = [&rig] {
        const auto status = rig.recorder.statusJson();
        return std::make_pair(status->getValue<std::string>("writing_path"),
                              status->getValue<std::string>("resolved_path"));
    };
    ASSERT_TRUE(rig.deliver());
    EXPECT_EQ(folders(), std::make_pair(rig.folder.path(), rig.folder.path()));
    rig.recorder.setPath(other.path() + "/Vantorel");
    ASSERT_TRUE(rig.deliver());
    EXPECT_EQ(folders(), std::make_pair(rig.folder.path(), other.path() + "/Vantorel"));
    ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 3, 1, 15, 0, 0)));
    EXPECT_EQ(folders(), std::make_pair(other.path() + "/Vantorel", other.path() + "/Vantorel"));
    rig.stop();
    EXPECT_EQ(folders(), std::make_pair(std::string(), other.path() + "/Vantorel"));
    EXPECT_EQ(statedFrames(rig.day("2026-03-01") + "/14-23-05.wav"), 2 * kFrames);
    EXPECT_EQ(statedFrames(other.path() + "/Vantorel/2026-03-01/15-00-00.wav"), kFrames);
}

// A segment whose file is deleted or moved while it is recorded, or whose folder is removed or replaced,
// is noticed within a second of the writer's clock: one warning, and the next block opens a segment
// where the folders are now, made again as at a day change (or says why it cannot, in the status too).
TEST(FileWriter, ASegmentNoLongerWhereItWasRecordedIsNoticedAndRecordingGoesOn) {
    struct Case {
        const char* name;
        void (*change)(const std::string& base, const std::string& day, const std::string& elsewhere);
        std::string warning;   // after "Segment '<day>/14-23-05.wav' "
        std::string failure;   // the reopening's reason; empty: it opens 14-23-06.wav
    };
    const Case cases[] = {
        {"the file deleted", [](const std::string&, const std::string& day, const std::string&) {
             std::filesystem::remove(day + "/14-23-05.wav");
         }, "was deleted", ""},
        {"the sidecar deleted", [](const std::string&, const std::string& day, const std::string&) {
             std::filesystem::remove(day + "/14-23-05.wav.dat");
         }, "lost its peaks sidecar, which was deleted", ""},
        {"the file moved elsewhere", [](const std::string&, const std::string& day, const std::string& elsewhere) {
             std::filesystem::rename(day + "/14-23-05.wav", elsewhere + "/kept.wav");
         }, "was moved or replaced", ""},
        {"the day folder removed", [](const std::string&, const std::string& day, const std::string&) {
             std::filesystem::remove_all(day);
         }, "can no longer be reached (cannot open the folder: No such file or directory)", ""},
        {"the day folder moved and made anew", [](const std::string&, const std::string& day, const std::string& elsewhere) {
             std::filesystem::rename(day, elsewhere + "/day");
             std::filesystem::create_directory(day);
         }, "is no longer in its folder: the folder was moved, removed or replaced", ""},
        {"the recorder's folder removed", [](const std::string& base, const std::string&, const std::string&) {
             std::filesystem::remove_all(base);
         }, "can no longer be reached (cannot open the folder: No such file or directory)", ""},
        {"the product folder replaced by a file", [](const std::string& base, const std::string&, const std::string&) {
             std::filesystem::remove_all(base + "/vantorel");
             touch(base + "/vantorel");
         }, "can no longer be reached (cannot open the folder: Not a directory)", "cannot open the folder: Not a directory"},
        {"the day folder replaced by a link", [](const std::string&, const std::string& day, const std::string& elsewhere) {
             std::filesystem::rename(day, elsewhere + "/day");
             std::filesystem::create_symlink(elsewhere + "/day", day);
         }, "can no longer be reached (the folder '2026-03-01' is a symbolic link: not followed)",
         "the folder '2026-03-01' is a symbolic link: not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder outer;
        TemporaryFolder elsewhere;
        const std::string base = outer.file("rec");
        Rig rig(localTime(2026, 3, 1, 14, 23, 5), true, base);
        const std::string day = base + "/vantorel/2026-03-01";
        ASSERT_TRUE(rig.deliver());
        ASSERT_TRUE(rig.deliver());
        rig.newLines();
        c.change(base, day, elsewhere.path());
        // The segment opened 20 ms into the clock and was last looked at then.
        ASSERT_TRUE(rig.idle(950ms));
        EXPECT_TRUE(rig.newLines().empty()) << "looked at once a second";
        ASSERT_TRUE(rig.idle(50ms));
        EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Segment '" + day + "/14-23-05.wav' " + c.warning +
                                                           " -- recording continues in a new segment"});
        EXPECT_FALSE(rig.recorder.statusJson()->getValue<bool>("is_writing"));
        ASSERT_TRUE(rig.deliver());
        if (c.failure.empty()) {
            EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Started initial file segment: " + day + "/14-23-06.wav"});
            EXPECT_EQ(rig.recorder.statusJson()->getValue<std::string>("current_file"), "14-23-06.wav");
            EXPECT_EQ(rig.failure(), "");
            rig.stop();
            EXPECT_EQ(statedFrames(day + "/14-23-06.wav"), kFrames);
            EXPECT_EQ(test::readPeakFile(day + "/14-23-06.wav.dat").length, 1u);
        } else {
            const std::string line = "Failed to open file segment: " + day + "/14-23-06.wav -- " + c.failure;
            EXPECT_EQ(rig.newLines(), std::vector<std::string>{line});
            EXPECT_EQ(rig.failure(), line);
            rig.stop();
        }
    }
}

// The folder changed while recording and then removed: the segment that was still in it is noticed,
// and the next one opens in the new folder.
TEST(FileWriter, AFolderChangedAndThenRemovedGoesOnInTheNewFolder) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    TemporaryFolder other;
    ASSERT_TRUE(rig.deliver());
    rig.recorder.setPath(other.path());
    ASSERT_TRUE(rig.deliver());
    std::filesystem::remove_all(rig.folder.path() + "/vantorel");
    rig.newLines();
    ASSERT_TRUE(rig.idle(1s));
    ASSERT_TRUE(rig.deliver());
    const std::vector<std::string> expected = {
        "Segment '" + rig.day("2026-03-01") + "/14-23-05.wav' can no longer be reached (cannot open the folder: No "
        "such file or directory) -- recording continues in a new segment",
        "Started initial file segment: " + other.path() + "/vantorel/2026-03-01/14-23-06.wav",
    };
    EXPECT_EQ(rig.newLines(), expected);
    EXPECT_EQ(rig.recorder.statusJson()->getValue<std::string>("writing_path"), other.path());
    rig.stop();
    EXPECT_EQ(statedFrames(other.path() + "/vantorel/2026-03-01/14-23-06.wav"), kFrames);
}

TEST(FileWriter, AFolderThatCannotBeCreatedIsRetriedASecondLater) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    touch(rig.folder.file("plain-file"));
    const std::string badBase = rig.folder.file("plain-file");
    const std::string good = rig.day("2026-03-01");
    // The first segment: its folder lies below a file.
    rig.recorder.setPath(badBase);
    rig.newLines();
    ASSERT_TRUE(rig.deliver(500ms));
    const std::string firstPath = badBase + "/vantorel/2026-03-01/14-23-05.wav";
    // The reason is the system's, without the file name: the fold of repeated failures goes by it.
    const std::string reason = " -- cannot create the folder: Not a directory";
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Failed to open file segment: " + firstPath + reason});
    // The status says why nothing is written, not that the recorder waits for audio, in words and as a
    // reason code with the segment and the system's error.
    EXPECT_EQ(rig.failure(), "Failed to open file segment: " + firstPath + reason);
    EXPECT_EQ(rig.failureCode(), R"(cannot_create_folder {"path":")" + firstPath +
                                     R"(","system":"not_a_folder","system_text":"Not a directory"})");
    ASSERT_TRUE(rig.deliver(499ms));
    EXPECT_TRUE(rig.newLines().empty()) << "dropped until a second has passed";
    rig.recorder.setPath("");
    rig.newLines();
    EXPECT_EQ(rig.failure(), "Failed to open file segment: " + firstPath + reason) << "until a segment opens";
    ASSERT_TRUE(rig.deliver(501ms));   // a second after the failure
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Started initial file segment: " + good + "/14-23-06.wav"});
    EXPECT_EQ(rig.failure(), "");
    EXPECT_EQ(rig.failureCode(), " {}");

    // A rollover into a folder that cannot be created, for the same reason as before: the segment in
    // between took audio, so the failure is a new outage and is written at once.
    rig.recorder.setPath(badBase);
    rig.newLines();
    ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 3, 1, 15, 0, 0)));
    const std::string rolloverPath = badBase + "/vantorel/2026-03-01/15-00-00.wav";
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Hour rollover failed to open: " + rolloverPath + reason});
    EXPECT_FALSE(rig.recorder.statusJson()->getValue<bool>("is_writing"));
    EXPECT_EQ(rig.failure(), "Hour rollover failed to open: " + rolloverPath + reason);
    rig.stop();
    EXPECT_EQ(rig.failure(), "Hour rollover failed to open: " + rolloverPath + reason) << "kept over a stop";
    const std::vector<std::string> errors = {"Failed to open file segment: " + firstPath + reason,
                                             "Hour rollover failed to open: " + rolloverPath + reason};
    EXPECT_EQ(rig.linesAt(Poco::Message::PRIO_ERROR), errors);
    EXPECT_EQ(statedFrames(good + "/14-23-06.wav"), kFrames);
}

TEST(FileWriter, AWriteErrorClosesASegmentThatSoxReadsAndRetriesASecondLater) {
    // A full disk, played by a file size limit in a child process (whose signal is ignored, so that the
    // write fails instead). The child reports the recorder's lines through a pipe.
    ASSERT_TRUE(test::peerAvailable("sox")) << "sox is needed (scripts/bootstrap installs it)";
    constexpr rlim_t kLimit = 64 * 1024;
    TemporaryFolder folder;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = kLimit;
        int code = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? 0 : 10;
        {
            auto clock = std::make_shared<SteppedRecorderClock>(localTime(2026, 3, 1, 14, 23, 5));
            test::LogCapture log(kRecorderLog, Poco::Message::PRIO_TRACE);
            FileWriter recorder(folder.path(), clock);
            recorder.setEnabled(true);
            recorder.start(48000, 2, kFrames);
            // 40 ms per block: 50 blocks pass the limit once and reach the retry a second later.
            auto deliver = [&](int value) {
                if (!clock->waitParked()) return false;
                const std::vector<float> block(kFrames * 2, static_cast<float>(value % 100) / 200.0f);
                {
                    std::lock_guard<std::mutex> lock(recorder.ringMutex);
                    recorder.ring.push(block.data(), block.size(), 2);
                }
                recorder.ringCondition.notify_one();
                clock->release();
                if (!clock->waitParked()) return false;
                clock->advance(40ms);
                clock->release();
                return clock->waitParked();
            };
            for (int i = 0; i < 70 && code == 0; ++i) {
                if (!deliver(i)) code = 11;
            }
            clock->freeRun();
            recorder.stop();
            std::string text;
            for (const auto& line : log.lines()) {
                text += (line.priority == Poco::Message::PRIO_ERROR ? "E " : "I ") + line.text + "\n";
            }
            if (::write(pipeEnds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) code = 12;
        }
        ::close(pipeEnds[1]);
        ::_exit(code);
    }
    ::close(pipeEnds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << report;

    const std::string day = folder.path() + "/vantorel/2026-03-01";
    const std::string first = day + "/14-23-05.wav";
    // 64 KiB hold 42 whole blocks of 1536 bytes after the header: a block at about 14:23:06.7 fails,
    // and the retry opens at the first block a second later.
    const std::string expected = "I Started initial file segment: " + first + "\n" +
                                 "E Write error on segment '" + first + "' (disk full or I/O failure)\n" +
                                 "I Started initial file segment: " + day + "/14-23-07.wav\n";
    EXPECT_NE(report.find(expected), std::string::npos) << report;

    // The closed segment states the whole frames it holds, and sox reads it without a warning.
    const auto bytes = readBytes(first);
    ASSERT_LE(bytes.size(), kLimit);
    const std::uint32_t frames = static_cast<std::uint32_t>((bytes.size() - 44) / 6);
    EXPECT_GT(frames, 0u);
    EXPECT_EQ(le32(bytes, 40), frames * 6) << "file of " << bytes.size() << " bytes";
    EXPECT_EQ(le32(bytes, 4), frames * 6 + 36);
    const auto stats = test::runPeer("sox", {"-V2", first, "-n", "stat"});
    EXPECT_EQ(stats.exitCode, 0) << stats.output;
    EXPECT_EQ(stats.output.find("WARN"), std::string::npos) << stats.output;
    const auto counted = test::runPeer("soxi", {"-s", first});
    EXPECT_EQ(counted.output.substr(0, counted.output.find_first_of("\r\n")), std::to_string(frames));
    const auto peaks = test::readPeakFile(first + ".dat");
    EXPECT_EQ(peaks.error, "");
}

namespace {

// What the recorder left on a full disk, as the child that recorded there saw it.
struct FullDiskReport {
    int exitCode = -1;
    std::vector<std::string> lines;                           // "E text" or "I text"
    std::vector<std::pair<std::string, std::uint64_t>> files; // name and size, below the day folder
};

FullDiskReport recordOntoAFullDisk(const std::string& copyOfFirst) {
    TemporaryFolder disk;
    // A 192 KiB tmpfs of the child's own: about two thirds of a second of 24-bit stereo audio fit, then
    // every write fails with ENOSPC.
    const test::ChildReport child = test::inOwnTmpfs(disk.path(), "size=192k", [&](std::vector<std::string>& out) {
        int code = 0;
        auto clock = std::make_shared<SteppedRecorderClock>(localTime(2026, 3, 1, 14, 23, 5));
        test::LogCapture log(kRecorderLog, Poco::Message::PRIO_TRACE);
        FileWriter recorder(disk.path(), clock);
        recorder.setEnabled(true);
        // Blocks of 100 ms, so that ten seconds take a hundred turns of the writer.
        constexpr std::uint32_t kBlockFrames = 4800;
        recorder.start(48000, 2, kBlockFrames);
        auto deliver = [&](int value) {
            if (!clock->waitParked()) return false;
            const std::vector<float> block(kBlockFrames * 2, static_cast<float>(value % 100) / 200.0f);
            {
                std::lock_guard<std::mutex> lock(recorder.ringMutex);
                recorder.ring.push(block.data(), block.size(), 2);
            }
            recorder.ringCondition.notify_one();
            clock->release();
            if (!clock->waitParked()) return false;
            clock->advance(100ms);
            clock->release();
            return clock->waitParked();
        };
        // Ten seconds of audio and of the recorder's clock: the disk stays full through about nine
        // retries.
        for (int i = 0; i < 100 && code == 0; ++i) {
            if (!deliver(i)) code = 11;
        }
        clock->freeRun();
        recorder.stop();
        for (const auto& line : log.lines())
            out.push_back((line.priority == Poco::Message::PRIO_ERROR ? "E " : "I ") + line.text);
        out.push_back("S " + recorder.statusJson()->getValue<std::string>("failure"));
        const std::string day = disk.path() + "/vantorel/2026-03-01";
        for (const auto& entry : std::filesystem::directory_iterator(day))
            out.push_back("F " + entry.path().filename().string() + " " + std::to_string(entry.file_size()));
        std::error_code copyFailed;
        std::filesystem::copy_file(day + "/14-23-05.wav", copyOfFirst, copyFailed);
        if (copyFailed) code = 13;
        return code;
    });
    FullDiskReport report;
    report.exitCode = child.exitCode;
    for (const std::string& line : child.lines) {
        if (line.rfind("F ", 0) == 0) {
            const auto space = line.rfind(' ');
            report.files.emplace_back(line.substr(2, space - 2), std::stoull(line.substr(space + 1)));
        } else {
            report.lines.push_back(line);
        }
    }
    return report;
}

} // namespace

// A real full disk (a small tmpfs): the segment that filled it stays readable, every later attempt,
// once a second, fails without leaving a file behind, and the failures fold into few lines.
TEST(FileWriter, AFullDiskLeavesOneReadableSegmentNoEmptyFilesAndFewLines) {
    ASSERT_TRUE(test::peerAvailable("sox")) << "sox is needed (scripts/bootstrap installs it)";
    TemporaryFolder outside;
    const std::string first = outside.file("first.wav");
    const FullDiskReport report = recordOntoAFullDisk(first);
    ASSERT_EQ(report.exitCode, 0) << "20: no tmpfs could be mounted (the tests run as root); " << joined(report.lines);

    std::vector<std::string> errors;
    int attempts = 0;
    for (const auto& line : report.lines) {
        if (line.rfind("E ", 0) == 0) errors.push_back(line);
        if (line.rfind("E Failed to open file segment: ", 0) == 0) ++attempts;
    }
    EXPECT_LE(errors.size(), 2u) << joined(report.lines);
    ASSERT_FALSE(errors.empty()) << "the disk never filled: " << joined(report.lines);
    EXPECT_NE(errors[0].find("Write error on segment '"), std::string::npos) << errors[0];
    EXPECT_EQ(attempts, 1) << "one open failure written, the rest folded: " << joined(report.lines);
    // The status names the last failure, folded lines or not.
    const auto status = std::find_if(report.lines.begin(), report.lines.end(),
                                     [](const std::string& line) { return line.rfind("S ", 0) == 0; });
    ASSERT_NE(status, report.lines.end());
    EXPECT_EQ(status->rfind("S Failed to open file segment: ", 0), 0u) << *status;
    EXPECT_NE(status->find("No space left on device"), std::string::npos) << *status;

    ASSERT_EQ(report.files.size(), 2u) << "only the first segment and its sidecar";
    for (const auto& [name, size] : report.files) {
        EXPECT_TRUE(name == "14-23-05.wav" || name == "14-23-05.wav.dat") << name;
        EXPECT_GT(size, name == "14-23-05.wav" ? 44u : 24u) << name << " holds no audio";
    }
    const auto stats = test::runPeer("sox", {"-V2", first, "-n", "stat"});
    EXPECT_EQ(stats.exitCode, 0) << stats.output;
    EXPECT_EQ(stats.output.find("WARN"), std::string::npos) << stats.output;
}

// Every second of programme the recorder takes while it is on and cannot write is counted as lost, whatever
// the cause: here a 2 MiB folder the recording itself fills after about 7 s, full for the 23 s after it
// (the write that fails, the segments that cannot be opened, the blocks between the retries a second
// apart). What the file holds and what is counted as lost make up the whole programme, and the warning says
// why.
TEST(FileWriter, EverySecondAFullFolderCostsIsCountedAsLostAndReported) {
    TemporaryFolder disk;
    const test::ChildReport child = test::inOwnTmpfs(disk.path(), "size=2m", [&](std::vector<std::string>& out) {
        auto clock = std::make_shared<SteppedRecorderClock>(localTime(2026, 3, 1, 14, 23, 5));
        test::LogCapture log(kRecorderLog, Poco::Message::PRIO_TRACE);
        FileWriter recorder(disk.path(), clock);
        recorder.setEnabled(true);
        constexpr std::uint32_t kBlockFrames = 12000; // 250 ms: thirty seconds in 120 turns
        recorder.start(48000, 2, kBlockFrames);
        auto deliver = [&] {
            if (!clock->waitParked()) return false;
            const std::vector<float> block(kBlockFrames * 2, 0.25f);
            {
                std::lock_guard<std::mutex> lock(recorder.ringMutex);
                recorder.ring.push(block.data(), block.size(), 2);
            }
            recorder.ringCondition.notify_one();
            clock->release();
            if (!clock->waitParked()) return false;
            clock->advance(250ms);
            clock->release();
            return clock->waitParked();
        };
        int code = 0;
        for (int i = 0; i < 120 && code == 0; ++i) {
            if (!deliver()) code = 11;
        }
        // The monitor's turns: the loss seen, then settled a second later.
        const auto monitor = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        recorder.reportLostAudio(monitor);
        recorder.reportLostAudio(monitor + 2s);
        clock->freeRun();
        recorder.stop();
        if (code != 0) return code;
        out.push_back("L " + std::to_string(recorder.statusJson()->getValue<double>("lost_audio_s")));
        std::uint64_t written = 0;
        for (const auto& entry : std::filesystem::directory_iterator(disk.path() + "/vantorel/2026-03-01")) {
            if (entry.path().extension() == ".wav") written += statedFrames(entry.path().string());
        }
        out.push_back("W " + std::to_string(static_cast<double>(written) / 48000.0));
        for (const auto& line : log.texts()) {
            if (line.rfind("Lost ", 0) == 0) out.push_back("R " + line);
        }
        return 0;
    });
    ASSERT_EQ(child.exitCode, 0) << "20: no tmpfs could be mounted (the tests run as root); " << joined(child.lines);
    double lost = -1.0;
    double written = -1.0;
    std::vector<std::string> reports;
    for (const std::string& line : child.lines) {
        if (line.rfind("L ", 0) == 0) lost = std::stod(line.substr(2));
        if (line.rfind("W ", 0) == 0) written = std::stod(line.substr(2));
        if (line.rfind("R ", 0) == 0) reports.push_back(line.substr(2));
    }
    EXPECT_GE(lost, 15.0) << joined(child.lines);
    // A write that fails part way may leave part of its block in the file: at most a block more.
    EXPECT_NEAR(lost + written, 30.0, 0.3) << joined(child.lines);
    ASSERT_EQ(reports.size(), 1u) << joined(child.lines);
    EXPECT_EQ(reports[0].rfind("Lost " + secondsText(lost) + " s of audio for the recording: it could not be written (", 0),
              0u)
        << reports[0];
    EXPECT_NE(reports[0].find("No space left on device"), std::string::npos) << reports[0];
}

// ---------------------------------------------------------------------------------------------------
// Folders where nothing can be created, links in a segment's place, hostile folder names

namespace {

using test::ChildReport;
using test::inOwnTmpfs;
using test::remount;

// The recorder's lines and those of its WAV writer, each as "E text", "W text" or "I text".
void reportLines(const Rig& rig, const test::LogCapture& wavLog, std::vector<std::string>& out) {
    for (const auto* capture : {&rig.log, &wavLog}) {
        for (const auto& line : capture->lines()) {
            const char* level = line.priority <= Poco::Message::PRIO_ERROR    ? "E "
                                : line.priority == Poco::Message::PRIO_WARNING ? "W "
                                                                               : "I ";
            out.push_back(level + line.text);
        }
    }
}

std::vector<std::string> linesAtLevel(const std::vector<std::string>& lines, const char* level) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        if (line.rfind(level, 0) == 0) found.push_back(line.substr(2));
    }
    return found;
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Fills every free inode of a small tmpfs with empty files, so that not even a folder can be made.
bool fillInodes(const std::string& disk) {
    for (int i = 0; i < 100000; ++i) {
        std::ofstream filler(disk + "/filler-" + std::to_string(i));
        if (!filler.is_open()) return i > 0;
    }
    return false;
}

void removeFillers(const std::string& disk) {
    for (int i = 0; i < 100000; ++i) {
        if (::unlink((disk + "/filler-" + std::to_string(i)).c_str()) != 0) return;
    }
}

} // namespace

// A folder where nothing can be created (or that is a link the recorder does not follow) fails every
// retry, each time under a new file name: ten minutes of it give the first line and one repeat that
// counts the attempts in between, never a line per attempt. The line names the folder's failure and the system's reason; once the
// folder can be written again, the next block starts a segment.
TEST(FileWriter, AFolderWhereNothingCanBeCreatedGivesTwoLinesInTenMinutes) {
    struct Outage {
        const char* name;
        const char* tmpfsOptions;
        std::tm start;
        // In the child, on the mounted disk: makes the outage; the first failing block follows.
        std::function<bool(Rig&, const std::string& disk)> begin;
        std::function<bool(const std::string& disk)> end;
        std::string firstLine;   // the path below the disk, then the reason
        std::string reason;
        long segmentsStarted;    // the one after the outage included
    };
    const Outage outages[] = {
        {"a read-only file system", "size=1m", localTime(2026, 3, 1, 14, 23, 5),
         [](Rig&, const std::string& disk) { return remount(disk, true); },
         [](const std::string& disk) { return remount(disk, false); },
         "Failed to open file segment: {disk}/vantorel/2026-03-01/14-23-06.wav",
         " -- cannot create the folder: Read-only file system", 1},
        {"a read-only file system whose day folder exists", "size=1m", localTime(2026, 3, 1, 14, 23, 5),
         [](Rig&, const std::string& disk) {
             std::error_code failed;
             std::filesystem::create_directories(disk + "/vantorel/2026-03-01", failed);
             return !failed && remount(disk, true);
         },
         [](const std::string& disk) { return remount(disk, false); },
         "Failed to open file segment: {disk}/vantorel/2026-03-01/14-23-06.wav",
         " -- cannot create the file: Read-only file system", 1},
        // The new day's folder cannot be made at midnight: the disk has no inode left.
        {"a full disk at midnight", "size=1m,nr_inodes=16", localTime(2026, 3, 1, 23, 59, 59),
         [](Rig& rig, const std::string& disk) { return rig.deliver(0ms) && fillInodes(disk); },
         [](const std::string& disk) {
             removeFillers(disk);
             return true;
         },
         "Hour rollover failed to open: {disk}/vantorel/2026-03-02/00-00-00.wav",
         " -- cannot create the folder: No space left on device", 2},
        // A link in the day folder's place is refused at every retry; nothing reaches its target.
        {"a link in the day folder's place", "size=1m", localTime(2026, 3, 1, 14, 23, 5),
         [](Rig&, const std::string& disk) {
             std::error_code failed;
             std::filesystem::create_directories(disk + "/vantorel", failed);
             std::filesystem::create_directory(disk + "/elsewhere", failed);
             std::filesystem::create_symlink(disk + "/elsewhere", disk + "/vantorel/2026-03-01", failed);
             return !failed;
         },
         [](const std::string& disk) {
             std::error_code failed;
             return std::filesystem::is_empty(disk + "/elsewhere", failed) && !failed &&
                    std::filesystem::remove(disk + "/vantorel/2026-03-01", failed);
         },
         "Failed to open file segment: {disk}/vantorel/2026-03-01/14-23-06.wav",
         " -- the folder '2026-03-01' is a symbolic link: not followed", 1},
    };
    for (const Outage& outage : outages) {
        SCOPED_TRACE(outage.name);
        TemporaryFolder disk;
        const ChildReport report = inOwnTmpfs(disk.path(), outage.tmpfsOptions, [&](std::vector<std::string>& out) {
            test::LogCapture wavLog("WavWriter", Poco::Message::PRIO_TRACE);
            Rig rig(outage.start, true, disk.path());
            if (!outage.begin(rig, disk.path())) return 21;
            // A block every ten seconds for ten minutes, each one an attempt (the writer retries a second
            // after a failure), from the first to one 600 s later. Each turn of the writer costs the test
            // up to 50 ms of real time, so it does not take one block a second.
            if (!rig.deliver(1s)) return 11;
            for (int attempt = 1; attempt <= 60; ++attempt) {
                if (!rig.deliver(10s)) return 11;
            }
            if (!outage.end(disk.path())) return 22;
            if (!rig.deliver(1s)) return 11;
            rig.stop();
            reportLines(rig, wavLog, out);
            return 0;
        });
        ASSERT_EQ(report.exitCode, 0) << "20: no tmpfs could be mounted (the tests run as root); 21, 22: the outage "
                                         "could not be made or ended (or a link's target was written); "
                                      << joined(report.lines);
        std::string first = outage.firstLine;
        first.replace(first.find("{disk}"), 6, disk.path());
        const auto errors = linesAtLevel(report.lines, "E ");
        ASSERT_EQ(errors.size(), 2u) << joined(report.lines);
        EXPECT_EQ(errors[0], first + outage.reason);
        EXPECT_TRUE(endsWith(errors[1], outage.reason + " (still; 59 more attempt(s) since the last line)"))
            << errors[1];
        EXPECT_TRUE(linesAtLevel(report.lines, "W ").empty()) << joined(report.lines);
        const auto infos = linesAtLevel(report.lines, "I ");
        ASSERT_FALSE(infos.empty());
        EXPECT_EQ(infos.back().rfind("File writer stopped cleanly", 0), 0u) << joined(report.lines);
        const auto started = std::count_if(infos.begin(), infos.end(), [](const std::string& line) {
            return line.rfind("Started initial file segment: ", 0) == 0;
        });
        EXPECT_EQ(started, outage.segmentsStarted) << "recording resumes once the outage ends: "
                                                   << joined(report.lines);
    }
}

// A folder is judged as the recorder would find it, without creating anything: what is missing by the
// nearest folder that is there, what is there by being a folder it may create in (below the recorder's
// folder, not a link). Each case runs on a tmpfs of its own, so that a read-only or full disk is real.
TEST(FileWriter, AFolderIsRefusedWhenNothingCouldBeRecordedThere) {
    struct Case {
        const char* name;
        const char* options;
        // On the mounted disk: makes the case and names the folder to judge (empty: the recorder's default).
        std::function<std::string(const std::string& disk)> prepare;
        std::string refusal;   // empty: accepted
        std::string code;      // the reason code, with the system's error code or the folder's name
    };
    const auto file = [](const std::string& path) {
        std::ofstream(path) << "a file";
        return path;
    };
    const Case cases[] = {
        {"a folder that is there", "size=1m", [](const std::string& disk) { return disk; }, ""},
        {"a folder not made yet", "size=1m", [](const std::string& disk) { return disk + "/new/rec"; }, ""},
        {"its day folder there already", "size=1m",
         [](const std::string& disk) {
             std::filesystem::create_directories(disk + "/vantorel/2026-03-01");
             return disk;
         },
         ""},
        {"the default folder", "size=1m", [](const std::string&) { return std::string(); }, ""},
        {"a file", "size=1m", [file](const std::string& disk) { return file(disk + "/file"); },
         "cannot create the folder: Not a directory", "cannot_create_folder not_a_folder"},
        {"a folder below a file", "size=1m", [file](const std::string& disk) { return file(disk + "/file") + "/rec"; },
         "cannot create the folder: Not a directory", "cannot_create_folder not_a_folder"},
        {"a file in the day folder's place", "size=1m",
         [file](const std::string& disk) {
             std::filesystem::create_directories(disk + "/vantorel");
             file(disk + "/vantorel/2026-03-01");
             return disk;
         },
         "cannot open the folder: Not a directory", "cannot_open_folder not_a_folder"},
        {"a link in the product folder's place", "size=1m",
         [](const std::string& disk) {
             std::filesystem::create_directory(disk + "/elsewhere");
             std::filesystem::create_symlink(disk + "/elsewhere", disk + "/vantorel");
             return disk;
         },
         "the folder 'vantorel' is a symbolic link: not followed", "folder_is_link vantorel"},
        {"a link to nowhere as the folder", "size=1m",
         [](const std::string& disk) {
             std::filesystem::create_symlink(disk + "/nowhere", disk + "/rec");
             return disk + "/rec";
         },
         "cannot create the folder: File exists", "cannot_create_folder exists"},
        {"a read-only disk", "size=1m",
         [](const std::string& disk) { return remount(disk, true) ? disk + "/rec" : std::string("!"); },
         "cannot create the folder: Read-only file system", "cannot_create_folder read_only"},
        {"a read-only disk holding the day folder", "size=1m",
         [](const std::string& disk) {
             std::filesystem::create_directories(disk + "/vantorel/2026-03-01");
             return remount(disk, true) ? disk : std::string("!");
         },
         "cannot create the file: Read-only file system", "cannot_create_file read_only"},
        {"a folder of /proc", "size=1m", [](const std::string&) { return std::string("/proc/self"); },
         "cannot create the folder: Operation not permitted", "cannot_create_folder permission"},
        // Where it lies would depend on the service's working folder, whatever is there.
        {"a relative folder", "size=1m", [](const std::string&) { return std::string("recordings/here"); },
         "the folder is not given from the root ('/'): where it lies would depend on the service's working folder",
         "relative_folder recordings/here"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder disk;
        const ChildReport report = inOwnTmpfs(disk.path(), c.options, [&](std::vector<std::string>& out) {
            const std::string folder = c.prepare(disk.path());
            if (folder == "!") return 21;
            const auto clock = std::make_shared<SteppedRecorderClock>(localTime(2026, 3, 1, 14, 23, 5));
            FileWriter recorder(disk.path() + "/default", clock);
            std::set<std::string> before;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(disk.path()))
                before.insert(entry.path().string());
            const RecorderProblem refusal = recorder.folderRefusal(folder);
            out.push_back("[" + refusal.text + "]");
            if (!refusal.empty()) {
                const Poco::JSON::Object::Ptr args = refusal.args();
                const char* detail = args->has("system") ? "system" : args->has("name") ? "name" : "path";
                out.push_back(refusal.code + " " + args->optValue<std::string>(detail, ""));
            }
            std::set<std::string> after;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(disk.path()))
                after.insert(entry.path().string());
            if (after != before) out.push_back("something was created");
            return 0;
        });
        ASSERT_EQ(report.exitCode, 0) << "20: no tmpfs could be mounted (the tests run as root); 21: the case could "
                                         "not be made";
        std::vector<std::string> expected{"[" + c.refusal + "]"};
        if (!c.code.empty()) expected.push_back(c.code);
        EXPECT_EQ(report.lines, expected);
    }
}

// The fold ends with a segment that took audio: a second outage, even with the same folder and reason
// and well within ten minutes of the first line, is logged at once.
TEST(FileWriter, AnOutageAfterAWrittenSegmentIsLoggedAtOnce) {
    TemporaryFolder disk;
    const ChildReport report = inOwnTmpfs(disk.path(), "size=1m", [&](std::vector<std::string>& out) {
        test::LogCapture wavLog("WavWriter", Poco::Message::PRIO_TRACE);
        Rig rig(localTime(2026, 3, 1, 14, 23, 5), true, disk.path());
        std::error_code failed;
        std::filesystem::create_directories(disk.path() + "/vantorel/2026-03-01", failed);
        if (failed || !remount(disk.path(), true)) return 21;
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!rig.deliver(1s)) return 11;
        }
        if (!remount(disk.path(), false)) return 22;
        if (!rig.deliver(1s) || !rig.deliver()) return 11;
        // The segment is closed, so that the file system can be made read-only again.
        rig.recorder.setEnabled(false);
        if (!rig.idle(0ms)) return 11;
        if (!remount(disk.path(), true)) return 23;
        rig.recorder.setEnabled(true);
        if (!rig.deliver(1s) || !rig.deliver(1s)) return 11;
        rig.stop();
        reportLines(rig, wavLog, out);
        return 0;
    });
    ASSERT_EQ(report.exitCode, 0) << "20: no tmpfs could be mounted (the tests run as root); 21 to 23: the file "
                                     "system could not be switched; "
                                  << joined(report.lines);
    const std::string day = disk.path() + "/vantorel/2026-03-01";
    const std::string reason = " -- cannot create the file: Read-only file system";
    // The writer's clock: five failed attempts at 14:23:06 to :10, the segment at :11, the second outage
    // at :12 (the first block after the re-enable) and one more attempt a second later, folded.
    const std::vector<std::string> errors = {
        "Failed to open file segment: " + day + "/14-23-06.wav" + reason,
        "Failed to open file segment: " + day + "/14-23-12.wav" + reason,
    };
    EXPECT_EQ(linesAtLevel(report.lines, "E "), errors) << joined(report.lines);
    const auto infos = linesAtLevel(report.lines, "I ");
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Started initial file segment: " + day + "/14-23-11.wav"),
              infos.end())
        << joined(report.lines);
}

// A symbolic link where the next segment or its sidecar goes, to a file or to nowhere, is a taken name:
// the recorder moves on to a free one, says why, and never writes, truncates or creates the link's
// target. (The service runs as root; whoever can write the day folder could plant such a link.)
TEST(FileWriter, LinksInTheNextSegmentsPlaceAreSkippedAndTheirTargetsLeftAlone) {
    Rig rig(localTime(2026, 3, 1, 14, 23, 5));
    TemporaryFolder elsewhere;
    const std::string day = rig.day("2026-03-01");
    std::filesystem::create_directories(day);
    const std::string kept = elsewhere.file("kept");
    const std::string absent = elsewhere.file("absent");
    { std::ofstream(kept, std::ios::binary) << "precious"; }
    const std::pair<std::string, std::string> links[] = {
        {day + "/14-23-05.wav", kept},
        {day + "/14-23-06.wav", absent},
        {day + "/14-23-07.wav.dat", kept},
    };
    for (const auto& [link, target] : links) std::filesystem::create_symlink(target, link);

    ASSERT_TRUE(rig.deliver());
    const std::vector<std::string> opened = {
        "Segment '" + day + "/14-23-05.wav' already exists -- the local clock has been here before (the end of daylight "
        "saving time, or a clock correction). Recording continues in '" + day + "/14-23-07.wav' instead of overwriting it.",
        "Started initial file segment: " + day + "/14-23-07.wav",
        "Segment " + day + "/14-23-07.wav is recorded without its peaks sidecar (the file already exists)",
    };
    EXPECT_EQ(rig.newLines(), opened);
    ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 3, 1, 15, 0, 0)));
    EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Hour rollover to new file segment: " + day + "/15-00-00.wav"});
    rig.stop();

    EXPECT_EQ(readBytes(kept), std::vector<std::uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(absent))) << "a link's target is never created";
    for (const auto& [link, target] : links) {
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), target) << link;
    }
    EXPECT_EQ(statedFrames(day + "/14-23-07.wav"), kFrames);
    EXPECT_EQ(statedFrames(day + "/15-00-00.wav"), kFrames);
    EXPECT_EQ(test::readPeakFile(day + "/15-00-00.wav.dat").length, 1u) << "the next segment has its sidecar again";
    EXPECT_TRUE(rig.linesAt(Poco::Message::PRIO_ERROR).empty()) << joined(rig.lines());
}

namespace {

// What a link left: its own text unchanged, and its target as it was (an empty folder, or nothing).
void expectLinkAndTargetUntouched(const std::string& link, const std::string& target, bool targetExists) {
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), target) << link;
    if (targetExists) {
        EXPECT_TRUE(std::filesystem::is_empty(target)) << "something was created through the link";
    } else {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)))
            << "a link's target is never created";
    }
}

} // namespace

// Whoever can write the recorder's folder could put a link in place of a folder the recorder makes
// below it (its product folder, a day folder), to a folder elsewhere or to nowhere; the service runs
// as root, so following it would create files anywhere. Such a link is refused with one error line,
// however often the writer retries, and nothing is created through it; once it is gone, the next retry
// records. The recorder's folder as configured may itself be a link: where it points is the
// operator's choice.
TEST(FileWriter, LinksBelowTheRecordersFolderAreRefusedWhileTheFolderItselfMayBeOne) {
    struct Case {
        const char* name;
        const char* linkAt;    // below the test's folder; the recorder's folder is "base"
        bool targetExists;     // a folder, else nothing
        const char* refused;   // the folder the refusal names; null: the recorder records
    };
    const Case cases[] = {
        {"a link to a folder in the day folder's place", "base/vantorel/2026-03-01", true, "2026-03-01"},
        {"a link to nowhere in the day folder's place", "base/vantorel/2026-03-01", false, "2026-03-01"},
        {"a link to a folder in the product folder's place", "base/vantorel", true, "vantorel"},
        {"a link to nowhere in the product folder's place", "base/vantorel", false, "vantorel"},
        {"the recorder's folder itself a link to a folder", "base", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder outer;
        const std::string base = outer.file("base");
        const std::string link = outer.file(c.linkAt);
        const std::string target = outer.file("elsewhere");
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        if (c.targetExists) std::filesystem::create_directory(target);
        std::filesystem::create_symlink(target, link);
        Rig rig(localTime(2026, 3, 1, 14, 23, 5), true, base);
        const std::string day = base + "/vantorel/2026-03-01";

        ASSERT_TRUE(rig.deliver());
        if (c.refused == nullptr) {
            EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Started initial file segment: " + day + "/14-23-05.wav"});
            rig.stop();
            EXPECT_EQ(statedFrames(target + "/vantorel/2026-03-01/14-23-05.wav"), kFrames);
            EXPECT_TRUE(rig.linesAt(Poco::Message::PRIO_ERROR).empty()) << joined(rig.lines());
            continue;
        }
        const std::vector<std::string> refusal = {"Failed to open file segment: " + day +
                                                  "/14-23-05.wav -- the folder '" + c.refused +
                                                  "' is a symbolic link: not followed"};
        EXPECT_EQ(rig.newLines(), refusal);
        // A retry a second, each one refused again: folded into that one line.
        for (int retry = 0; retry < 5; ++retry) ASSERT_TRUE(rig.deliver(1s));
        EXPECT_TRUE(rig.newLines().empty()) << "one line for the refusals, not one per retry";
        EXPECT_FALSE(rig.recorder.statusJson()->getValue<bool>("is_writing"));
        expectLinkAndTargetUntouched(link, target, c.targetExists);

        std::filesystem::remove(link);
        ASSERT_TRUE(rig.deliver(1s));
        EXPECT_EQ(rig.newLines(), std::vector<std::string>{"Started initial file segment: " + day + "/14-23-11.wav"});
        rig.stop();
        EXPECT_EQ(statedFrames(day + "/14-23-11.wav"), kFrames);
        EXPECT_EQ(rig.linesAt(Poco::Message::PRIO_ERROR), refusal);
        if (c.targetExists) {
            EXPECT_TRUE(std::filesystem::is_empty(target));
        }
    }
}

// The day folder swapped for a link while a segment is recorded there: the open segment is finished in
// the folder it was created in (its header patches and its close go through its own descriptor), and
// the next segment, at the hour, is refused like any link below the recorder's folder.
TEST(FileWriter, ADayFolderSwappedForALinkBetweenSegmentsIsRefusedAtTheNext) {
    struct Case {
        const char* name;
        bool targetExists;
    };
    const Case cases[] = {{"a link to a folder", true}, {"a link to nowhere", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(localTime(2026, 3, 1, 14, 23, 5));
        TemporaryFolder elsewhere;
        const std::string target = elsewhere.file("target");
        if (c.targetExists) std::filesystem::create_directory(target);
        const std::string day = rig.day("2026-03-01");
        const std::string moved = day + ".moved";
        ASSERT_TRUE(rig.deliver());
        ASSERT_TRUE(rig.deliver());
        rig.newLines();

        std::filesystem::rename(day, moved);
        std::filesystem::create_symlink(target, day);
        ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 3, 1, 15, 0, 0)));
        const std::vector<std::string> refusal = {"Hour rollover failed to open: " + day +
                                                  "/15-00-00.wav -- the folder '2026-03-01' is a symbolic link: "
                                                  "not followed"};
        EXPECT_EQ(rig.newLines(), refusal);
        for (int retry = 0; retry < 5; ++retry) ASSERT_TRUE(rig.deliver(1s, localTime(2026, 3, 1, 15, 0, retry + 1)));
        EXPECT_TRUE(rig.newLines().empty()) << "one line for the refusals, not one per retry";
        rig.stop();

        EXPECT_EQ(statedFrames(moved + "/14-23-05.wav"), 2 * kFrames) << "the first segment was finished in its folder";
        EXPECT_EQ(test::readPeakFile(moved + "/14-23-05.wav.dat").length, 2u);
        EXPECT_EQ(rig.linesAt(Poco::Message::PRIO_ERROR), refusal);
        expectLinkAndTargetUntouched(day, target, c.targetExists);
    }
}

// The recorder's folder is an operator's free text: every line that shows it (the start, the path, a
// taken name, a segment, a missing sidecar, a failure) stays one line of valid UTF-8 whatever bytes the
// folder's name holds.
TEST(FileWriter, FolderLinesShowAFolderOfAnyBytesAsOneLineOfValidUtf8) {
    const std::string names[] = {
        "no\nsuch",
        "forged\r\n2026-01-01 00:00:00.000 [Error] vantorel.filewriter: forged line",
        "ctl\x01\x1b[31m",
        "bad\xff\xfe utf8",
        "nel\xc2\x85\xe2\x80\xa8sep",
        "all\r\n\xc2\x85\xe2\x80\xa8\xff",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        TemporaryFolder outer;
        const std::string base = outer.path() + "/" + name;
        const std::string day = base + "/vantorel/2026-03-01";
        touch(day + "/14-23-05.wav");
        touch(day + "/14-23-06.wav.dat");
        touch(outer.file("plain-file"));
        Rig rig(localTime(2026, 3, 1, 14, 23, 5), true, base);
        ASSERT_TRUE(rig.deliver());
        rig.recorder.setPath(outer.file("plain-file") + "/" + name);
        ASSERT_TRUE(rig.deliver(20ms, localTime(2026, 3, 1, 15, 0, 0)));
        rig.stop();
        EXPECT_TRUE(std::filesystem::exists(day + "/14-23-06.wav")) << "the hostile folder was recorded into";

        const std::string shown[] = {"File writer started (", "Segment '", "Started initial file segment: ",
                                     " is recorded without its peaks sidecar", "File writer path set to: '",
                                     "Hour rollover failed to open: "};
        const auto lines = rig.lines();
        for (const std::string& line : lines) EXPECT_TRUE(test::staysOneValidLine(line)) << line;
        for (const std::string& fragment : shown) {
            const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(fragment) != std::string::npos;
            });
            EXPECT_EQ(count, 1) << fragment << "\n" << joined(lines);
        }
    }
}

} // namespace file_writer_test
} // namespace
