// The log file beside the console: where it goes, what "none" means, the level, the failures that keep
// the console only, rotation with archives, compression and purging, and the guard that keeps a failing
// or replaced log file from failing the code that logs.
#include "service/GuardedLogFile.h"
#include "service/LoggingSetup.h"
#include "service/SourceFormatter.h"

#include "support/BoundedWait.h"
#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/RegularExpression.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <sys/stat.h>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace {
namespace logging_setup_test {
using namespace vantorel;
using vantorel::test::TemporaryFolder;

namespace {

// Stands in for the framework's console channel on the root logger.
class Recorder : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        std::lock_guard<std::mutex> lock(mutex_);
        texts_.push_back(msg.getText());
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return texts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
};

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) names.push_back(it.name());
    std::sort(names.begin(), names.end());
    return names;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class LoggingSetup : public ::testing::Test {
protected:
    void SetUp() override {
        Poco::Logger::root(); // setChannel("") only reaches loggers that exist
        console_ = new Recorder;
        Poco::Logger::setChannel("", console_);
        Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
    }
    void TearDown() override {
        Poco::Logger::setChannel("", nullptr);
        Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
    }

    Poco::AutoPtr<Recorder> console_;
    TemporaryFolder root_;
};

} // namespace

TEST_F(LoggingSetup, TheFileGetsFormattedLinesAndTheConsoleKeepsPlainText) {
    ServiceConfig config;
    const std::string logFile = setupLogging(config, root_.path());
    EXPECT_EQ(logFile, root_.path() + "/logs/vantorel.log");

    Poco::Logger& app = Poco::Logger::get("vantorel.app");
    poco_information(app, "with position");
    app.information("without position");
    // A logger created after the set-up inherits both channels.
    poco_warning(Poco::Logger::get("vantorel.created.later"), "late");

    const auto lines = readLines(logFile);
    ASSERT_EQ(lines.size(), 3u);
    Poco::RegularExpression withPosition(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[Information\\] vantorel\\.app: with position  "
        "\\(LoggingSetupTest\\.cpp:\\d+\\)$");
    EXPECT_TRUE(withPosition.match(lines[0])) << lines[0];
    EXPECT_TRUE(endsWith(lines[1], " [Information] vantorel.app: without position")) << lines[1];
    EXPECT_TRUE(endsWith(lines[2].substr(0, lines[2].find("  (")), " [Warning] vantorel.created.later: late"))
        << lines[2];
    EXPECT_EQ(console_->texts(), (std::vector<std::string>{"with position", "without position", "late"}));
}

TEST_F(LoggingSetup, FileLocations) {
    TemporaryFolder elsewhere;
    struct Case {
        std::string configured;
        std::string expected;
    };
    const Case cases[] = {
        {"", root_.path() + "/logs/vantorel.log"},
        {"  ", root_.path() + "/logs/vantorel.log"},
        {"custom/deeper/app.log", root_.path() + "/custom/deeper/app.log"},
        {"flat.log", root_.path() + "/flat.log"},
        {elsewhere.path() + "/abs/service.log", elsewhere.path() + "/abs/service.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        ServiceConfig config;
        config.loggingFile = c.configured;
        EXPECT_EQ(setupLogging(config, root_.path()), c.expected);
        poco_information(Poco::Logger::get("vantorel.app"), "marker");
        const auto lines = readLines(c.expected);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("vantorel.app: marker"), std::string::npos);
        Poco::Logger::setChannel("", console_);
    }
}

TEST_F(LoggingSetup, NoneOffOrDashKeepTheConsoleOnlyAndIgnoreTheLevel) {
    // The value as the line shows it: a control byte (here the tab) goes through the log sanitiser.
    const std::pair<std::string, std::string> values[] = {
        {"none", "none"}, {"NONE", "NONE"}, {" off ", " off "}, {"Off", "Off"}, {"-", "-"}, {"\t-  ", "?-  "},
    };
    for (const auto& [value, shown] : values) {
        SCOPED_TRACE(value);
        Poco::Logger::setChannel("", console_);
        ServiceConfig config;
        config.loggingFile = value;
        config.loggingLevel = "debug";
        const auto before = console_->texts().size();
        EXPECT_EQ(setupLogging(config, root_.path()), "");
        const auto texts = console_->texts();
        ASSERT_EQ(texts.size(), before + 1);
        EXPECT_EQ(texts.back(), "logging.file = '" + shown + "': no log file, console only");
        EXPECT_EQ(Poco::Logger::get("vantorel.app").getLevel(), Poco::Message::PRIO_INFORMATION);
        EXPECT_EQ(Poco::Logger::root().getChannel().get(), console_.get());
    }
    EXPECT_TRUE(filesIn(root_.path()).empty());
}

TEST_F(LoggingSetup, Levels) {
    struct Case {
        const char* configured;
        int level;
    };
    const Case cases[] = {
        {"Warning", Poco::Message::PRIO_WARNING}, {"DEBUG", Poco::Message::PRIO_DEBUG},
        {"trace", Poco::Message::PRIO_TRACE},     {"none", 0},
        {"1", Poco::Message::PRIO_FATAL},         {"8", Poco::Message::PRIO_TRACE},
        {"notice", Poco::Message::PRIO_NOTICE},
    };
    Poco::Logger::get("vantorel.engine"); // exists before the set-up
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        Poco::Logger::setChannel("", console_);
        Poco::Logger::setLevel("", Poco::Message::PRIO_INFORMATION);
        ServiceConfig config;
        config.loggingLevel = c.configured;
        EXPECT_FALSE(setupLogging(config, root_.path()).empty());
        EXPECT_EQ(Poco::Logger::get("vantorel.engine").getLevel(), c.level);
        EXPECT_EQ(Poco::Logger::root().getLevel(), c.level);
    }
}

TEST_F(LoggingSetup, ALevelNotUnderstoodWarnsAndKeepsInformationAndTheFile) {
    for (const std::string value : {"verbose", "9", "0", ""}) {
        SCOPED_TRACE(value);
        Poco::Logger::setChannel("", console_);
        ServiceConfig config;
        config.loggingLevel = value;
        const std::string logFile = setupLogging(config, root_.path());
        ASSERT_FALSE(logFile.empty());
        EXPECT_EQ(Poco::Logger::get("vantorel.app").getLevel(), Poco::Message::PRIO_INFORMATION);
        const auto texts = console_->texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back().rfind("logging.level '" + value + "' not understood: ", 0), 0u) << texts.back();
        // The warning reached the file as well: the file channel stays installed.
        EXPECT_NE(readLines(logFile).back().find("[Warning] vantorel.app: logging.level '" + value + "'"),
                  std::string::npos);
    }
}

TEST_F(LoggingSetup, FailuresKeepTheConsoleOnlyWithTheLevelUnapplied) {
    const std::string blocker = root_.file("plain-file");
    std::ofstream(blocker) << "x";
    Poco::File(root_.file("a-folder")).createDirectories();
    struct Case {
        std::string file;
        std::string rotation;
        std::string expectedStart;
        int purgeCount = 10;
    };
    const Case cases[] = {
        {root_.file("a-folder"), "10 M",
         "log file '" + root_.file("a-folder") + "' exists and is not a regular file -- console only"},
        {root_.file("ok.log"), "whenever", "cannot open log file '" + root_.file("ok.log") + "': "},
        {root_.file("ok.log"), "10 M", "cannot open log file '" + root_.file("ok.log") + "': ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Poco::Logger::setChannel("", console_);
        ServiceConfig config;
        config.loggingFile = c.file;
        config.loggingRotation = c.rotation;
        config.loggingPurgeCount = c.purgeCount;
        config.loggingLevel = "error";
        EXPECT_EQ(setupLogging(config, root_.path()), "");
        const auto texts = console_->texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back().rfind(c.expectedStart, 0), 0u) << texts.back();
        EXPECT_EQ(Poco::Logger::get("vantorel.app").getLevel(), Poco::Message::PRIO_INFORMATION);
        EXPECT_EQ(Poco::Logger::root().getChannel().get(), console_.get());
    }
}

// A log folder that cannot be made at the start (here a plain file stands where it must go, as a folder not
// writable yet refuses it) costs the run no log file: lines are dropped and counted meanwhile, and once the
// folder can be made the file is opened with the next line, the first of them saying what the file lacks.
TEST_F(LoggingSetup, ALogFolderThatCannotBeMadeYetGetsItsFileOnceItCanBe) {
    const std::string blocker = root_.file("logs");
    std::ofstream(blocker) << "x";
    ServiceConfig config;
    config.loggingFile = "logs/v.log";
    config.loggingLevel = "information";
    const std::string logFile = setupLogging(config, root_.path());
    EXPECT_EQ(logFile, blocker + "/v.log");
    const auto texts = console_->texts();
    EXPECT_NE(std::find_if(texts.begin(), texts.end(),
                           [&](const std::string& text) {
                               return text.rfind("cannot open log file '" + logFile + "': ", 0) == 0 &&
                                      text.find(" -- it is opened once it can be") != std::string::npos;
                           }),
              texts.end())
        << ::testing::PrintToString(texts);
    Poco::Logger& app = Poco::Logger::get("vantorel.app");
    poco_information(app, "while the folder cannot be made");
    Poco::File(blocker).remove();
    poco_information(app, "once it can");
    const auto lines = readLines(logFile);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_NE(lines[0].find(" line(s) could not be written to this file between "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("once it can"), std::string::npos) << lines[1];
    Poco::Logger::setChannel("", console_);
}

namespace {

// Compression and purging run on the file channel's worker after each rotation. The folder holds no more
// than `keep` archives, all compressed when `compressed`, once the worker is done with the last rotation
// and at no moment before (a plain archive while compressing, one too many until the purge).
bool waitForSettledArchives(const std::string& folder, std::size_t keep, bool compressed = true) {
    return vantorel::test::waitBounded([&] {
        std::size_t archives = 0;
        for (const auto& name : filesIn(folder)) {
            if (name == "vantorel.log") continue;
            if (compressed && !endsWith(name, ".gz")) return false;
            ++archives;
        }
        return archives <= keep;
    });
}

void writeLines(int count) {
    Poco::Logger& app = Poco::Logger::get("vantorel.app");
    const std::string filler(100, 'x');
    for (int i = 0; i < count; ++i) poco_information(app, "line " + std::to_string(i) + " " + filler);
}

} // namespace

TEST_F(LoggingSetup, RotationCompressesArchivesAndPurgesOld) {
    VANTOREL_REQUIRE_PEER("gzip");
    ServiceConfig config;
    config.loggingRotation = "2 K";
    config.loggingPurgeCount = 3;
    const std::string logFile = setupLogging(config, root_.path());
    ASSERT_FALSE(logFile.empty());
    writeLines(200); // about 35 kB: many rotations
    // When two rotations fall in one millisecond, the library makes room for the second archive's time
    // stamp name by numbering the first and keeps writing the same file until the next line: the file
    // can pass the limit by a line then. A line that starts a new file makes its size a fair check.
    Poco::UInt64 previous = Poco::File(logFile).getSize();
    for (int i = 0; i < 100; ++i) {
        writeLines(1);
        const Poco::UInt64 now = Poco::File(logFile).getSize();
        if (now < previous) break;
        previous = now;
    }
    const std::string folder = root_.path() + "/logs";
    ASSERT_TRUE(waitForSettledArchives(folder, 3)) << ::testing::PrintToString(filesIn(folder));

    std::vector<std::string> archives;
    for (const auto& name : filesIn(folder)) {
        if (name != "vantorel.log") archives.push_back(name);
    }
    EXPECT_EQ(archives.size(), 3u) << ::testing::PrintToString(archives);
    for (const auto& name : archives) {
        SCOPED_TRACE(name);
        EXPECT_EQ(name.rfind("vantorel.log.", 0), 0u);
        EXPECT_TRUE(endsWith(name, ".gz"));
        const auto result = vantorel::test::runPeer("gzip", {"-t", folder + "/" + name});
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
    EXPECT_LE(Poco::File(logFile).getSize(), 2048u + 200u);
}

TEST_F(LoggingSetup, UncompressedNumberedArchives) {
    ServiceConfig config;
    config.loggingRotation = "2 K";
    config.loggingArchive = "number";
    config.loggingCompress = false;
    config.loggingPurgeCount = 2;
    const std::string logFile = setupLogging(config, root_.path());
    writeLines(100);
    ASSERT_TRUE(waitForSettledArchives(root_.path() + "/logs", 2, false));
    std::vector<std::string> archives;
    for (const auto& name : filesIn(root_.path() + "/logs")) {
        if (name != "vantorel.log") archives.push_back(name);
    }
    EXPECT_EQ(archives.size(), 2u);
    for (const auto& name : archives) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Poco::RegularExpression("^vantorel\\.log\\.\\d+$").match(name));
        // Archives hold plain text lines.
        const auto lines = readLines(root_.path() + "/logs/" + name);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find("[Information] vantorel.app: line "), std::string::npos);
    }
}

TEST_F(LoggingSetup, SomethingOtherThanARegularFileUnderTheLogNameIsLeftAloneAndTheConsoleKept) {
    const std::string fifo = root_.file("pipe.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/full"), std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        Poco::Logger::setChannel("", console_);
        ServiceConfig config;
        config.loggingFile = path;
        config.loggingLevel = "debug";
        // A pipe without a reader would block the open for good: returning at all is part of the test.
        EXPECT_EQ(setupLogging(config, root_.path()), "");
        const auto texts = console_->texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), "log file '" + path + "' exists and is not a regular file -- console only");
        EXPECT_EQ(Poco::Logger::root().getChannel().get(), console_.get());
        EXPECT_EQ(Poco::Logger::get("vantorel.app").getLevel(), Poco::Message::PRIO_INFORMATION);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

namespace {

std::string shownTime(const Poco::Timestamp& time) {
    return Poco::DateTimeFormatter::format(Poco::LocalDateTime(time), "%Y-%m-%d %H:%M:%S.%i");
}

// A file channel whose writes fail while `failing` is set, the way a file channel on a full disk does.
class FlakyFile : public Poco::Channel {
public:
    bool failing = false;
    int opens = 0, closes = 0;
    std::vector<std::string> written;

    void open() override { ++opens; }
    void close() override { ++closes; }
    void log(const Poco::Message& msg) override {
        if (failing) throw Poco::WriteFileException("/full/vantorel.log");
        written.push_back(msg.getText());
    }
};

} // namespace

TEST_F(LoggingSetup, ALogFileThatCannotBeWrittenDropsAndCountsLinesAndTellsTheConsoleOnceAMinute) {
    Poco::AutoPtr<FlakyFile> file(new FlakyFile);
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const std::string path = root_.file("vantorel.log");
    Poco::AutoPtr<GuardedLogFile> guarded(new GuardedLogFile(file, path, console_, [&now] { return now; }));
    // Each line logged a second after the one before, so that the note names the times of the first and the
    // last it lacks.
    Poco::Timestamp logged = Poco::Timestamp::fromEpochTime(1700000000);
    const auto line = [&logged](const std::string& text) {
        Poco::Message message("vantorel.app", text, Poco::Message::PRIO_ERROR);
        logged += Poco::Timespan::SECONDS;
        message.setTime(logged);
        return message;
    };
    const Poco::Timestamp firstLost = Poco::Timestamp::fromEpochTime(1700000002);
    const Poco::Timestamp lastLost = Poco::Timestamp::fromEpochTime(1700000008);
    const std::string prefix = "log file '" + path + "': ";

    guarded->log(line("one"));
    EXPECT_EQ(file->written, std::vector<std::string>{"one"});
    EXPECT_TRUE(console_->texts().empty());

    // The disk fills: no line throws, the first is told at once, the rest are counted quietly.
    file->failing = true;
    for (int i = 0; i < 5; ++i) EXPECT_NO_THROW(guarded->log(line("lost")));
    EXPECT_EQ(guarded->droppedLines(), 5u);
    EXPECT_EQ(console_->texts(),
              std::vector<std::string>{prefix + "a line could not be written (Cannot write file: /full/vantorel.log) -- "
                                                "lines are dropped and counted until it can be written again"});
    // Each failed stream is closed, so the file is opened afresh for the next line.
    EXPECT_EQ(file->closes, 5);

    now += std::chrono::seconds(59);
    guarded->log(line("lost"));
    EXPECT_EQ(console_->texts().size(), 1u);
    now += std::chrono::seconds(1);
    guarded->log(line("lost"));
    ASSERT_EQ(console_->texts().size(), 2u);
    EXPECT_EQ(console_->texts().back(), prefix + "6 lines could not be written in the last minute");

    // Room again: lines reach the file, the first of them after the line that says how many it lacks and
    // between which times they were logged, and a quiet minute ends the episode, so the next drop is told at
    // once.
    file->failing = false;
    guarded->log(line("two"));
    ASSERT_EQ(file->written.size(), 3u);
    EXPECT_EQ(file->written[0], "one");
    EXPECT_EQ(file->written[1], "7 line(s) could not be written to this file between " + shownTime(firstLost) +
                                    " and " + shownTime(lastLost) +
                                    " (Cannot write file: /full/vantorel.log) -- they reached the console only");
    EXPECT_EQ(file->written[2], "two");
    now += std::chrono::minutes(1);
    guarded->log(line("three"));
    EXPECT_EQ(console_->texts().size(), 2u);
    file->failing = true;
    guarded->log(line("lost"));
    ASSERT_EQ(console_->texts().size(), 3u);
    EXPECT_EQ(console_->texts().back().rfind(prefix + "a line could not be written (", 0), 0u);
    EXPECT_EQ(guarded->droppedLines(), 8u);

    // Lines still uncounted on the console are told when the stop asks, before its last line; closing says
    // nothing more there, and leaves the note in the file when the file takes it again.
    guarded->log(line("lost"));
    guarded->reportDropped();
    EXPECT_EQ(console_->texts().back(), prefix + "1 lines could not be written since the last report");
    const std::size_t told = console_->texts().size();
    file->failing = false;
    guarded->close();
    EXPECT_EQ(console_->texts().size(), told);
    EXPECT_EQ(file->written.back().rfind("2 line(s) could not be written to this file between ", 0), 0u)
        << file->written.back();
}

// The note is formatted as the file's other lines are, and starts a line of its own when the disk took the
// last line only in part.
TEST_F(LoggingSetup, TheNoteOnLostLinesIsFormattedAndStartsALineOfItsOwn) {
    Poco::AutoPtr<FlakyFile> file(new FlakyFile);
    const std::string path = root_.file("vantorel.log");
    std::ofstream(path, std::ios::binary) << "2025-01-01 00:00:00.000 [Information] vantorel.app: cut sho";
    Poco::AutoPtr<GuardedLogFile> guarded(new GuardedLogFile(file, path, console_, {}, new SourceFormatter));
    Poco::Message lost("vantorel.app", "lost", Poco::Message::PRIO_ERROR);
    file->failing = true;
    guarded->log(lost);
    file->failing = false;
    guarded->log(Poco::Message("vantorel.app", "back", Poco::Message::PRIO_ERROR));
    ASSERT_EQ(file->written.size(), 2u);
    const std::regex note(R"(\n\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[Warning\] vantorel\.app: 1 line\(s\) could not )"
                          R"(be written to this file between .*)");
    EXPECT_TRUE(std::regex_match(file->written[0], note)) << file->written[0];
    EXPECT_EQ(file->written[1], "back");
}

TEST_F(LoggingSetup, ALogFileReplacedByAPipeIsLeftAloneForGood) {
    Poco::AutoPtr<FlakyFile> file(new FlakyFile);
    const std::string path = root_.file("vantorel.log");
    std::ofstream(path) << "";
    Poco::AutoPtr<GuardedLogFile> guarded(new GuardedLogFile(file, path, console_));
    const Poco::Message line("vantorel.app", "text", Poco::Message::PRIO_ERROR);
    guarded->log(line);
    ASSERT_EQ(file->written.size(), 1u);

    Poco::File(path).remove();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    guarded->log(line);
    guarded->log(line);
    Poco::File(path).remove();
    std::ofstream(path) << ""; // a regular file again does not bring the file channel back
    guarded->log(line);
    EXPECT_EQ(file->written.size(), 1u);
    EXPECT_EQ(guarded->droppedLines(), 3u);
    const auto texts = console_->texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "log file '" + path + "' is no longer a regular file -- file logging stopped, console only");
}

} // namespace logging_setup_test
} // namespace
