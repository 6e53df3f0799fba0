// The report of a dying worker thread: its one fatal line, the causes the wrapper derives, the
// standard-error fallback, and silence when logging is off.
#include "core/ThreadGuard.h"

#include "support/LogCapture.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {
namespace thread_guard_test {
using namespace vantorel;
using vantorel::test::LogCapture;

namespace {

// The exact fatal line runGuarded logs, given the thread name and the derived cause.
std::string expectedLine(const std::string& name, const std::string& cause) {
    return "thread '" + name + "' died of an unhandled exception: " + cause +
           " -- that feature has stopped, the service keeps running";
}

// A channel whose every log call throws, used to make logging itself fail.
class ThrowingChannel : public Poco::Channel {
public:
    void log(const Poco::Message&) override { throw std::runtime_error("channel broken"); }
};

} // namespace

// runGuarded returns false when the body throws, and the exception stays inside the worker, so
// join succeeds; the one line is logged at fatal priority on vantorel.thread with its source file
// recorded.
TEST(ThreadGuard, AWorkerThreadDyingOfAnExceptionLogsOneFatalLineAndTheProcessGoesOn) {
    LogCapture log("vantorel.thread");
    bool completed = true;
    std::thread worker([&] { completed = runGuarded("cfg writer", [] { throw std::runtime_error("disk full"); }); });
    worker.join();
    EXPECT_FALSE(completed);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].priority, Poco::Message::PRIO_FATAL);
    EXPECT_EQ(messages[0].logger, "vantorel.thread");
    EXPECT_EQ(messages[0].text, expectedLine("cfg writer", "disk full"));
    EXPECT_FALSE(messages[0].sourceFile.empty());
}

// Poco exceptions give their class text followed by the message, standard exceptions give what(),
// anything else gives "unknown exception", and a null name becomes "unnamed".
TEST(ThreadGuard, TheWrapperDerivesTheCauseFromWhatWasThrown) {
    struct Case {
        const char* name;
        void (*body)();
        const char* cause;
    };
    const Case cases[] = {
        {"settings writer", [] { throw Poco::FileNotFoundException("settings.json"); },
         "File not found: settings.json"},
        {"analyser", [] { throw Poco::Exception("plain", 3); }, "Exception: plain"},
        // A name in the cause that holds a line break stays on the one line.
        {"settings writer",
         [] { throw Poco::FileNotFoundException("p\n[2099-01-01 00:00:00] FORGED\r\xe2\x80\xa8"); },
         "File not found: p?[2099-01-01 00:00:00] FORGED????"},
        {"stream worker", [] { throw std::logic_error("bad state"); }, "bad state"},
        {"VST scan", [] { throw 42; }, "unknown exception"},
        {"file writer", [] { throw "text"; }, "unknown exception"},
        {nullptr, [] { throw std::runtime_error("x"); }, "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        LogCapture log("vantorel.thread");
        EXPECT_FALSE(runGuarded(c.name, c.body));
        ASSERT_EQ(log.texts().size(), 1u);
        EXPECT_EQ(log.texts()[0], expectedLine(c.name ? c.name : "unnamed", c.cause));
    }
}

// A body that returns makes runGuarded return true after running it exactly once, and nothing is
// logged.
TEST(ThreadGuard, ABodyThatReturnsReportsNothing) {
    LogCapture log("vantorel.thread");
    int runs = 0;
    EXPECT_TRUE(runGuarded("metadata UDP listener", [&] { ++runs; }));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(log.texts().empty());
}

// Called directly with null name and cause, the report uses "unnamed" and "unknown exception".
TEST(ThreadGuard, NullArgumentsGetTheirDefaultTexts) {
    LogCapture log("vantorel.thread");
    reportThreadDeath(nullptr, nullptr);
    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0], expectedLine("unnamed", "unknown exception"));
}

// When the channel throws, each report falls back to a shorter "[fatal] thread '<name>' died:
// <cause>" line on standard error, and the exception does not escape reportThreadDeath.
TEST(ThreadGuard, WhenLoggingThrowsTheReportGoesToStandardError) {
    LogCapture restore("vantorel.thread");
    Poco::Logger::get("vantorel.thread").setChannel(new ThrowingChannel);
    testing::internal::CaptureStderr();
    reportThreadDeath("metadata file watcher", "boom");
    reportThreadDeath(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[fatal] thread 'metadata file watcher' died: boom\n"
              "[fatal] thread 'unnamed' died: unknown exception\n");
}

// Level 0 stops the report before the channel is reached, so neither the broken channel nor
// standard error is touched, yet runGuarded still returns false.
TEST(ThreadGuard, WithLoggingSwitchedOffNothingIsWrittenAnywhere) {
    LogCapture log("vantorel.thread");
    Poco::Logger& logger = Poco::Logger::get("vantorel.thread");
    logger.setLevel(0);
    // Even a broken channel stays untouched: level 0 returns before any logging.
    logger.setChannel(new ThrowingChannel);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(runGuarded("cfg writer", [] { throw std::runtime_error("ignored"); }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace thread_guard_test
} // namespace
