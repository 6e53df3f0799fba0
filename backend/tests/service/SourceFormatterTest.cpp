// The log line format: pattern, priority names and the source-position suffix.
#include "service/SourceFormatter.h"

#include <Poco/AutoPtr.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Message.h>
#include <Poco/RegularExpression.h>

#include <gtest/gtest.h>

namespace {
namespace source_formatter_test {
using vantorel::SourceFormatter;

namespace {

// The AutoPtr holds the formatter's reference count and releases it on return; format writes its
// output into text.
std::string formatted(const Poco::Message& msg) {
    Poco::AutoPtr<SourceFormatter> formatter(new SourceFormatter);
    std::string text;
    formatter->format(msg, text);
    return text;
}

} // namespace

// The base name is cut after the last '/' or '\\', both accepted in one path
// ("mixed/folder\\Storage.cpp" gives "Storage.cpp"); a null or empty file name drops the suffix,
// and a present one follows two spaces.
TEST(SourceFormatter, LinesCarryTheBaseNameAndLineOfTheirSource) {
    struct Case {
        const char* file;
        int line;
        Poco::Message::Priority priority;
        const char* expectedTail;
    };
    const Case cases[] = {
        {"/work/backend/src/VantorelService.cpp", 168, Poco::Message::PRIO_INFORMATION,
         "[Information] vantorel.app: hello  (VantorelService.cpp:168)"},
        {"C:\\build\\src\\Settings.cpp", 7, Poco::Message::PRIO_WARNING,
         "[Warning] vantorel.app: hello  (Settings.cpp:7)"},
        {"mixed/folder\\Storage.cpp", 42, Poco::Message::PRIO_FATAL, "[Fatal] vantorel.app: hello  (Storage.cpp:42)"},
        {"Plain.cpp", 1, Poco::Message::PRIO_ERROR, "[Error] vantorel.app: hello  (Plain.cpp:1)"},
        {nullptr, 0, Poco::Message::PRIO_TRACE, "[Trace] vantorel.app: hello"},
        {"", 12, Poco::Message::PRIO_DEBUG, "[Debug] vantorel.app: hello"},
    };
    // The stamp is 24 characters: 10 for the date, a space, 12 for "HH:MM:SS.mmm" and a trailing
    // space, which is why the tail is compared from position 24.
    Poco::RegularExpression stamp("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedTail);
        Poco::Message msg("vantorel.app", "hello", c.priority, c.file, c.line);
        const std::string text = formatted(msg);
        EXPECT_TRUE(stamp.match(text.substr(0, 24))) << text;
        EXPECT_EQ(text.substr(24), c.expectedTail);
    }
}

// The expected text is built with LocalDateTime from the same epoch second, so the test holds in
// any time zone; whole seconds give ".000".
TEST(SourceFormatter, TheTimeStampIsLocalTime) {
    Poco::Message msg("vantorel.app", "x", Poco::Message::PRIO_INFORMATION);
    msg.setTime(Poco::Timestamp::fromEpochTime(1700000000));
    const Poco::LocalDateTime local(Poco::Timestamp::fromEpochTime(1700000000));
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04d-%02d-%02d %02d:%02d:%02d.000 ", local.year(), local.month(),
                  local.day(), local.hour(), local.minute(), local.second());
    EXPECT_EQ(formatted(msg).substr(0, 24), expected);
}

} // namespace source_formatter_test
} // namespace
