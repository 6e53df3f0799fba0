#include "streaming/encoders/CodecMessages.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {
namespace codec_messages_test {
using namespace vantorel;
using namespace std::chrono_literals;
using platform::CodecLogLevel;

// FFmpeg's messages on the encoder's logger: errors and warnings at their level, information at debug
// (out of a log at information), the same message within 600 s counted and written again after that with
// the count, whichever encoder wrote it.
TEST(CodecMessages, WrittenOnTheEncodersLoggerAtTheirLevelAndFoldedFor600Seconds) {
    test::LogCapture aac("vantorel.encoder.aac", Poco::Message::PRIO_DEBUG);
    CodecMessages messages;
    const CodecMessages::Clock::time_point t{std::chrono::hours(5)};
    messages.write(CodecLogLevel::Information, "aac", "Qavg: nan", t);
    for (int i = 1; i <= 20; ++i) messages.write(CodecLogLevel::Information, "aac", "Qavg: nan", t + i * 3s);
    messages.write(CodecLogLevel::Warning, "aac", "1 frames left in the queue on closing", t + 61s);
    messages.write(CodecLogLevel::Warning, "aac", "1 frames left in the queue on closing", t + 64s);
    messages.write(CodecLogLevel::Information, "aac", "Qavg: nan", t + 601s);
    messages.write(CodecLogLevel::Error, "aac", "Input contains (near) NaN/+-Inf", t + 602s);
    const auto lines = aac.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_DEBUG);
    EXPECT_EQ(lines[0].text, "Qavg: nan");
    EXPECT_EQ(lines[1].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines[1].text, "1 frames left in the queue on closing");
    EXPECT_EQ(lines[2].text, "Qavg: nan (still; 20 more message(s) since the last line)");
    EXPECT_EQ(lines[3].priority, Poco::Message::PRIO_ERROR);
}

TEST(CodecMessages, TheComponentNamesTheLogger) {
    EXPECT_EQ(CodecMessages::loggerName("aac"), "vantorel.encoder.aac");
    EXPECT_EQ(CodecMessages::loggerName(""), "vantorel.encoder.codec");
    EXPECT_EQ(CodecMessages::loggerName("a.b c"), "vantorel.encoder.abc");
}

} // namespace codec_messages_test
} // namespace
