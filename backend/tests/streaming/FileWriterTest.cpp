// The recorder as the engine drives it: default folder, path and switch with their log lines, and
// start/stop sizing the block ring and setting the flag the audio thread reads.
#include "FileWriter.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace vantorel;

namespace {

// Keeps the text of every message logged to it, in arrival order, so a test can compare the whole
// sequence of log lines at once.
class CaptureChannel : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override { lines.push_back(msg.getText()); }
    std::vector<std::string> lines;
};

// Routes "vantorel.filewriter" into a capture for the life of the object.
class CapturedRecorderLog {
public:
    // Points the recorder's logger at a fresh capture and lets information-level messages through,
    // so the start, stop, path and switch lines below are recorded.
    CapturedRecorderLog() : channel_(new CaptureChannel) {
        Poco::Logger& log = Poco::Logger::get("vantorel.filewriter");
        log.setChannel(channel_);
        log.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    // Detaches the capture when the object goes, so later logging from the recorder no longer
    // reaches this channel.
    ~CapturedRecorderLog() { Poco::Logger::get("vantorel.filewriter").setChannel(nullptr); }
    std::vector<std::string>& lines() { return channel_->lines; }

private:
    Poco::AutoPtr<CaptureChannel> channel_;
};

} // namespace

TEST(FileWriter, DefaultFolderComesFromProgramDataOrIsRelative) {
    struct Case {
        const char* programData;   // null: unset
        const char* argument;
        std::string expected;
    };
    // An empty PROGRAMDATA behaves like an unset one and gives the relative "recordings"; a
    // non-empty argument takes precedence over PROGRAMDATA.
    const Case cases[] = {
        {"/srv/data", "", "/srv/data/Orrisfield/Quillbrook/Vantorel/recordings"},
        {"", "", "recordings"},
        {nullptr, "", "recordings"},
        {"/srv/data", "/mnt/rec", "/mnt/rec"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // The variable is set or removed before each recorder is built, so every case sees only
        // its own environment.
        if (c.programData != nullptr) {
            ::setenv("PROGRAMDATA", c.programData, 1);
        } else {
            ::unsetenv("PROGRAMDATA");
        }
        FileWriter recorder(c.argument);
        EXPECT_EQ(recorder.defaultFolder(), c.expected);
        EXPECT_EQ(recorder.resolvedFolder(), c.expected);
        EXPECT_FALSE(recorder.enabled.load());
        EXPECT_FALSE(recorder.running.load());
        // Before any start, the format reads 48000 Hz, 2 channels and 24 bits, and neither flag is
        // set.
        EXPECT_EQ(recorder.sampleRate(), 48000u);
        EXPECT_EQ(recorder.channels(), 2u);
        EXPECT_EQ(recorder.bitDepth(), 24u);
    }
}

TEST(FileWriter, PathAndSwitchAreStoredAndLogged) {
    CapturedRecorderLog log;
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
    EXPECT_EQ(log.lines(), expected);
}

TEST(FileWriter, StartSizesTheRingOnceAndStopClearsTheFlag) {
    CapturedRecorderLog log;
    FileWriter recorder("/base");
    // Zero rate and zero channels fall back to 48000 and 2, and the bit depth reads 24 although 16
    // was passed.
    recorder.start(0, 0, 16, 256);
    EXPECT_TRUE(recorder.running.load());
    EXPECT_EQ(recorder.sampleRate(), 48000u);
    EXPECT_EQ(recorder.channels(), 2u);
    EXPECT_EQ(recorder.bitDepth(), 24u);
    // Worked sizing: 256 frames × 2 channels gives 512 samples per slot, and 375 slots × 256
    // frames = 96000 frames, which is two seconds at 48000 Hz.
    EXPECT_EQ(recorder.ring.slotCount(), 375u);
    EXPECT_EQ(recorder.ring.slotSamples(), 512u);

    // A second start while running changes nothing: the block held stays.
    const std::vector<float> block(512, 0.5f);
    ASSERT_TRUE(recorder.ring.push(block.data(), block.size(), 2));
    recorder.start(44100, 1, 24, 64);
    EXPECT_EQ(recorder.ring.count(), 1u);
    EXPECT_EQ(recorder.sampleRate(), 48000u);

    recorder.stop();
    EXPECT_FALSE(recorder.running.load());
    // A stop on an already stopped recorder adds no log line; the expected list holds one "stopped
    // cleanly" for each running period.
    recorder.stop();

    // The next start takes the new format and empties the ring.
    recorder.start(44100, 1, 24, 441);
    EXPECT_EQ(recorder.ring.count(), 0u);
    // 441 frames × 1 channel gives 441 samples per slot, and 200 × 441 = 88200 frames, again two
    // seconds at 44100 Hz.
    EXPECT_EQ(recorder.ring.slotCount(), 200u);
    EXPECT_EQ(recorder.ring.slotSamples(), 441u);
    recorder.stop();

    // Only the two real starts and two real stops are logged; the start made while running and the
    // repeated stop leave no trace.
    const std::vector<std::string> expected = {
        "File writer started (sampleRate=48000, channels=2, bitDepth=24, defaultPath=/base)",
        "File writer stopped cleanly",
        "File writer started (sampleRate=44100, channels=1, bitDepth=24, defaultPath=/base)",
        "File writer stopped cleanly",
    };
    EXPECT_EQ(log.lines(), expected);
}
