// What stands at the configuration file's place at start (read, a first start, or something there that
// cannot be read yet), and the wait for one that cannot be read: its lines once a minute, its end when the
// file can be read, and a stop that ends it.
#include "service/ConfigFileState.h"

#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {
namespace config_file_state_test {
using namespace vantorel;
using vantorel::test::LogCapture;
using vantorel::test::TemporaryFolder;
using Kind = ConfigFileState::Kind;

// Each case builds something at or around folder/config/vantorel.cfg and lookAtConfigFile sorts
// it. A plain file where the config folder belongs counts as Missing, like no folder at all, while
// a folder in the file's own place counts as Unreachable.
TEST(ConfigFileState, WhatStandsInTheFilesPlaceSaysWhetherToReadStartAfreshOrWait) {
    struct Case {
        const char* what;
        std::function<void(const std::string& folder)> make;
        Kind kind;
        // Searched for in state.reason only when kind is Unreachable; the other cases leave it
        // empty and it is never checked.
        const char* reasonHolds; // a part of the reason, for Unreachable
    };
    const Case cases[] = {
        {"a regular file",
         [](const std::string& folder) {
             Poco::File(folder + "/config").createDirectories();
             std::ofstream(folder + "/config/vantorel.cfg") << "port = 7000\n";
         },
         Kind::Readable, ""},
        {"nothing in a folder that is there",
         [](const std::string& folder) { Poco::File(folder + "/config").createDirectories(); }, Kind::Missing, ""},
        {"nothing, not even its folder", [](const std::string&) {}, Kind::Missing, ""},
        {"a plain file where its folder belongs",
         [](const std::string& folder) { std::ofstream(folder + "/config") << "x"; }, Kind::Missing, ""},
        {"a link into a folder not there yet",
         [](const std::string& folder) {
             Poco::File(folder + "/config").createDirectories();
             // The link's target folder "disk" is never made, so the link leads nowhere and the
             // reason carries the ENOENT text.
             ASSERT_EQ(::symlink((folder + "/disk/vantorel.cfg").c_str(), (folder + "/config/vantorel.cfg").c_str()), 0);
         },
         Kind::Unreachable, "which cannot be reached: No such file or directory"},
        {"a link loop",
         [](const std::string& folder) {
             Poco::File(folder + "/config").createDirectories();
             // vantorel.cfg points to "loop" and "loop" points back to vantorel.cfg, both relative
             // to the config folder, so resolving the file fails with ELOOP.
             ASSERT_EQ(::symlink("loop", (folder + "/config/vantorel.cfg").c_str()), 0);
             ASSERT_EQ(::symlink("vantorel.cfg", (folder + "/config/loop").c_str()), 0);
         },
         Kind::Unreachable, "Too many levels of symbolic links"},
        {"a folder as its configuration folder's link that leads nowhere yet",
         [](const std::string& folder) {
             // Here the config folder itself is the dangling link, so the file is reached through
             // a link that leads nowhere.
             ASSERT_EQ(::symlink((folder + "/disk/config").c_str(), (folder + "/config").c_str()), 0);
         },
         Kind::Unreachable, "the link '"},
        {"a folder in its place",
         [](const std::string& folder) { Poco::File(folder + "/config/vantorel.cfg").createDirectories(); },
         Kind::Unreachable, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, so no case sees another case's files.
        TemporaryFolder folder;
        c.make(folder.path());
        const ConfigFileState state = lookAtConfigFile(folder.path() + "/config/vantorel.cfg");
        EXPECT_EQ(state.kind, c.kind);
        // Only the Readable case writes content, so the text is checked there alone.
        if (c.kind == Kind::Readable) EXPECT_EQ(state.text, "port = 7000\n");
        if (c.kind == Kind::Unreachable) EXPECT_NE(state.reason.find(c.reasonHolds), std::string::npos) << state.reason;
    }
}

namespace {

// A wait on a clock of the test's own: each pause moves it on by the pause's length, and `onPause` runs
// with the number of the pause (1 for the first) and says whether a stop was asked.
struct SteppedWaiter {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    int pauses = 0;
    std::function<bool(int pause)> onPause;

    // Neither callback sleeps: a pause adds the asked length to `now` and counts itself, so
    // minutes of waiting run at once. Both lambdas capture this, so the SteppedWaiter must outlive
    // every use of the waiter it returns.
    ConfigFileWaiter waiter() {
        return {[this](std::chrono::milliseconds time) {
                    now += time;
                    return onPause(++pauses);
                },
                [this] { return now; }};
    }
};

} // namespace

TEST(ConfigFileState, AFileThatCannotBeReadIsWaitedForWithALineAMinuteAndReadOnceItCan) {
    TemporaryFolder folder;
    const std::string cfg = folder.file("vantorel.cfg");
    const std::string disk = folder.file("disk");
    ASSERT_EQ(::symlink((disk + "/vantorel.cfg").c_str(), cfg.c_str()), 0);
    // The disk comes 130 s into the wait.
    const int comes = static_cast<int>(std::chrono::milliseconds(130000) / kConfigFileLookInterval);
    SteppedWaiter stepped;
    stepped.onPause = [&](int pause) {
        // The file is made inside pause number `comes`, so the look right after that pause reads
        // it and the wait takes exactly `comes` pauses.
        if (pause == comes) {
            Poco::File(disk).createDirectories();
            std::ofstream(disk + "/vantorel.cfg") << "port = 7001\n";
        }
        return false;
    };
    LogCapture log("vantorel.app");
    const std::optional<ConfigFileState> found = waitForConfigFile(cfg, stepped.waiter());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, Kind::Readable);
    EXPECT_EQ(found->text, "port = 7001\n");
    EXPECT_EQ(stepped.pauses, comes);

    const auto messages = log.messages();
    // Four lines are expected: the first warning, a reminder after 1 min, another after 2 min, and
    // the line when the file can be read at 130 s. The file arrives before a 3 min reminder would
    // be due.
    ASSERT_EQ(messages.size(), 4u) << ::testing::PrintToString(log.texts());
    EXPECT_EQ(messages[0].priority, Poco::Message::PRIO_WARNING);
    // rfind with position 0 equal to 0 tests for a prefix, so the operating system's error text
    // after "reached: " is left unchecked.
    EXPECT_EQ(messages[0].text.rfind("vantorel.cfg '" + cfg + "' is there but cannot be read (the link '" + cfg +
                                         "' leads to '" + disk + "/vantorel.cfg', which cannot be reached: ",
                                     0),
              0u)
        << messages[0].text;
    EXPECT_NE(messages[0].text.find("-- waiting for it"), std::string::npos) << messages[0].text;
    EXPECT_EQ(messages[1].text.rfind("still waiting for vantorel.cfg '" + cfg + "' after 1 min: it cannot be read (", 0),
              0u)
        << messages[1].text;
    EXPECT_EQ(messages[2].text.rfind("still waiting for vantorel.cfg '" + cfg + "' after 2 min: ", 0), 0u)
        << messages[2].text;
    EXPECT_EQ(messages[3].priority, Poco::Message::PRIO_INFORMATION);
    EXPECT_EQ(messages[3].text, "vantorel.cfg '" + cfg + "' can be read now after 130 s of waiting -- starting");
}

TEST(ConfigFileState, AStopEndsTheWaitAtOnceAndAFileThatCanBeReadIsNotWaitedFor) {
    TemporaryFolder folder;
    const std::string cfg = folder.file("vantorel.cfg");
    ASSERT_EQ(::symlink(folder.file("disk/vantorel.cfg").c_str(), cfg.c_str()), 0);
    SteppedWaiter stepped;
    // The third pause asks for a stop, and the wait then returns no state.
    stepped.onPause = [](int pause) { return pause == 3; };
    LogCapture log("vantorel.app");
    EXPECT_FALSE(waitForConfigFile(cfg, stepped.waiter()));
    EXPECT_EQ(stepped.pauses, 3);
    // The stop's line is the last one logged.
    EXPECT_EQ(log.texts().back(), "a stop was asked while waiting for vantorel.cfg '" + cfg + "'");

    // Nothing to wait for: no pause, no line.
    const std::string plain = folder.file("plain.cfg");
    std::ofstream(plain) << "port = 1\n";
    SteppedWaiter never;
    // Any pause fails the test, and returning true asks for a stop, so a wrong wait ends at once
    // instead of hanging the test.
    never.onPause = [](int) {
        ADD_FAILURE() << "paused for a file that can be read";
        return true;
    };
    // The line count is taken before the call, so the check after it proves a readable file adds
    // no line.
    const std::size_t lines = log.texts().size();
    const std::optional<ConfigFileState> found = waitForConfigFile(plain, never.waiter());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, Kind::Readable);
    EXPECT_EQ(log.texts().size(), lines);
}

} // namespace config_file_state_test
} // namespace
