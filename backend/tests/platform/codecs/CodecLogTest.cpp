// FFmpeg's own messages, which it writes to the standard error unless given a log callback.
#include "platform/codecs/CodecLog.h"

#include "platform/codecs/AacTransform.h"
#include "support/StandardErrorCapture.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace {
namespace codec_log_test {
using namespace vantorel::platform;

namespace {

struct Heard {
    CodecLogLevel level;
    std::string component;
    std::string text;
};

std::mutex heardMutex;
std::vector<Heard> heard;

void collect(CodecLogLevel level, const std::string& component, const std::string& text) {
    std::lock_guard<std::mutex> lock(heardMutex);
    heard.push_back({level, component, text});
}

std::vector<Heard> takeHeard() {
    std::lock_guard<std::mutex> lock(heardMutex);
    std::vector<Heard> all;
    all.swap(heard);
    return all;
}

AacMediaType type(AacSubtype subtype, std::uint32_t kbps) {
    AacMediaType t;
    t.subtype = subtype;
    t.samplesPerSecond = 48000;
    t.channels = 2;
    t.bitsPerSample = 16;
    if (subtype == AacSubtype::Aac) {
        t.avgBytesPerSecond = kbps * 125;
        t.aacPayloadType = 1;
    } else {
        t.blockAlignment = 4;
        t.avgBytesPerSecond = 48000 * 4;
    }
    return t;
}

} // namespace

// Each message reaches the sink at its weight, without the line end and named by the component that wrote
// it; the chattier levels are dropped; nothing reaches the standard error.
TEST(CodecLog, MessagesGoToTheSinkAtTheirWeightAndNeverToTheStandardError) {
    vantorel::test::StandardErrorCapture stderrText;
    routeCodecLog(&collect);
    takeHeard();
    av_log(nullptr, AV_LOG_ERROR, "an error %d\n", 1);
    av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    av_log(nullptr, AV_LOG_INFO, "Qavg: %f\n", 0.5);
    av_log(nullptr, AV_LOG_VERBOSE, "chatter\n");
    av_log(nullptr, AV_LOG_DEBUG, "more chatter\n");
    const std::vector<Heard> got = takeHeard();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].level, CodecLogLevel::Error);
    EXPECT_EQ(got[0].text, "an error 1");
    EXPECT_EQ(got[1].level, CodecLogLevel::Warning);
    EXPECT_EQ(got[1].text, "a warning");
    EXPECT_EQ(got[2].level, CodecLogLevel::Information);
    EXPECT_EQ(got[2].text, "Qavg: 0.500000");
    EXPECT_EQ(stderrText.text(), "");
}

// An AAC encoder opened, fed, and closed without its end read (as an output that gives its connection up
// does) says nothing worth a line: its closing statistics are information, and it is read to its end
// before it is freed, so that it leaves no warning of frames left in its queue. Its component is "aac".
TEST(CodecLog, AnEncoderClosedMidStreamLeavesNoWarning) {
    vantorel::test::StandardErrorCapture stderrText;
    routeCodecLog(&collect);
    takeHeard();
    for (const bool fed : {false, true}) {
        SCOPED_TRACE(fed ? "after samples" : "without a sample");
        auto transform = AacTransform::create({{48000}, {128}});
        ASSERT_TRUE(transform);
        ASSERT_EQ(transform->setOutputType(type(AacSubtype::Aac, 128)), kAacOk);
        ASSERT_EQ(transform->setInputType(type(AacSubtype::Pcm, 0)), kAacOk);
        ASSERT_EQ(transform->processMessage(AacTransform::Message::BeginStreaming), kAacOk);
        if (fed) {
            AacSample sample;
            sample.buffer = AacMediaBuffer(1024 * 4);
            sample.buffer.length = 1024 * 4;
            for (int block = 0; block < 3; ++block) {
                sample.time = block * 213333;
                ASSERT_EQ(transform->processInput(sample), kAacOk);
                AacMediaBuffer out(8192);
                while (transform->processOutput(out) == kAacOk) {
                }
            }
        }
        // What an output that gives up does: the end is asked for, nothing more is read.
        transform->processMessage(AacTransform::Message::EndOfStream);
        transform.reset();
        const std::vector<Heard> got = takeHeard();
        for (const Heard& h : got) {
            EXPECT_EQ(h.level, CodecLogLevel::Information) << h.text;
            EXPECT_EQ(h.component, "aac") << h.text;
        }
    }
    EXPECT_EQ(stderrText.text(), "");
}

} // namespace codec_log_test
} // namespace
