/*
 * Unit tests for the host's device helpers, driven by a fake audio backend instead of real
 * hardware. The name-parsing helpers parseApi and adapterName are checked against tables of input
 * text. resolveDevice is checked against a fixed list of five fake devices, looking at both the id
 * it returns and the log lines it writes. The log lines are read back through LineCapture, which
 * is set up for each test case, so every test sees only its own lines.
 */
#include "engines/host/AudioDevices.h"
#include "support/FakeAudioBackend.h"
#include "support/LineCapture.h"
#include "support/LogTap.h"

#include <gtest/gtest.h>

namespace {
namespace audio_devices_test {
using namespace vantorel;
using platform::AudioApi;
using platform::FakeAudioBackend;
using vantorel::test::LineCapture;

// Matching ignores case, and "DS" is accepted as a name. Any name not in the table, including
// empty text, gives Unspecified.
TEST(ParseApi, NamesInAnyCaseElseUnspecified) {
    const struct {
        const char* text;
        AudioApi api;
    } cases[] = {
        {"WASAPI", AudioApi::Wasapi}, {"wasapi", AudioApi::Wasapi}, {"Asio", AudioApi::Asio},
        {"DS", AudioApi::DirectSound}, {"wdm", AudioApi::Unspecified}, {"", AudioApi::Unspecified},
        {"default", AudioApi::Unspecified}, {"alsa", AudioApi::Unspecified},
    };
    for (const auto& c : cases) EXPECT_EQ(parseApi(c.text), c.api) << c.text;
}

// The adapter is the text inside the last parentheses, lowercased and trimmed, with a leading "N-"
// or "N:" endpoint number removed. If there is no closed parenthesis pair, as in "Mic (" or "Z )
// (odd", the whole trimmed name is used instead.
TEST(AdapterName, TakesTheParenthesisedPartWithoutEndpointNumber) {
    const struct {
        const char* name;
        const char* adapter;
    } cases[] = {
        {"Speakers (2- USB Audio CODEC )", "usb audio codec"},
        {"Microphone (USB Audio CODEC)", "usb audio codec"},
        {"Line In (Realtek High Definition Audio)", "realtek high definition audio"},
        {"Speakers", "speakers"},
        {"Mic (", "mic ("},
        {"X (7:Card)", "card"},
        {"Y (12)", "12"},
        {"Z ) (odd", "z ) (odd"},
        {"  Padded  ", "padded"},
    };
    for (const auto& c : cases) EXPECT_EQ(adapterName(c.name), c.adapter) << c.name;
}

// The fixture installs the device table first and then creates the library and reads its ids, so
// that every resolve call sees the same five devices.
class ResolveDevice : public ::testing::Test {
protected:
    void SetUp() override {
        FakeAudioBackend::ApiTable table;
        table.devices = {
            {"Speakers (USB Audio CODEC)", 0, 2},           // id 1: playback only
            {"Microphone (USB Audio CODEC)", 2, 0},         // id 2: capture only
            {"Line (USB Second)", 2, 2},                    // id 3
            {"Broken usb device", 2, 2, {48000}, 48000, true},   // id 4: record cannot be read
            {"Realtek Speakers", 0, 8},                     // id 5
        };
        // The defaults are given as positions in the device table. The tests expect them to come
        // back as ids 2 and 5.
        table.defaultInput = 1;
        table.defaultOutput = 4;
        backend.setApi(AudioApi::Wasapi, table);
        library = platform::createAudioLibrary(AudioApi::Wasapi);
        ids = library->getDeviceIds();
    }

    // Looks up the library's default device for the given side and passes it as the fallback, so
    // each test only needs to give the wanted name.
    unsigned int resolve(const std::string& wanted, const std::string& side, bool log = true) {
        const unsigned int defaultId =
            side == "input" ? library->getDefaultInputDevice() : library->getDefaultOutputDevice();
        return resolveDevice(capture.logger(), *library, ids, wanted, defaultId, side, log);
    }

    FakeAudioBackend backend;
    std::unique_ptr<platform::AudioLibrary> library;
    std::vector<unsigned int> ids;
    LineCapture capture{"vantorel.test.devices"};
};

TEST_F(ResolveDevice, EmptyNameIsTheDefaultDevice) {
    EXPECT_EQ(resolve("", "input"), 2u);
    EXPECT_EQ(resolve("", "output"), 5u);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"VantorelEngine: input = 'Microphone (USB Audio CODEC)' (system default, id=2, 2 ch)",
                                        "VantorelEngine: output = 'Realtek Speakers' (system default, id=5, 8 ch)"}));
    capture.clear();
    // Id 4 is the device whose record cannot be read, so its log line has neither a name nor a
    // channel count.
    EXPECT_EQ(resolveDevice(capture.logger(), *library, ids, "", 4, "input", true), 4u);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"VantorelEngine: input = system default (id=4)"});
}

// The search is a case-insensitive substring match. "usb" also matches id 2, but id 1 comes first
// in id order. For the input side, id 1 has no capture channels, so the match moves on to id 2.
TEST_F(ResolveDevice, FirstMatchInIdOrderWithChannelsOnThatSide) {
    EXPECT_EQ(resolve("usb", "output"), 1u);
    EXPECT_EQ(resolve("USB", "input"), 2u) << "the playback-only device is passed over for the input";
    EXPECT_EQ(resolve("second", "input"), 3u);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"VantorelEngine: output = 'Speakers (USB Audio CODEC)' (id=1, 2 ch)",
                                        "VantorelEngine: input = 'Microphone (USB Audio CODEC)' (id=2, 2 ch)",
                                        "VantorelEngine: input = 'Line (USB Second)' (id=3, 2 ch)"}));
}

// The wanted device is playback only. Both names reduce to the adapter "usb audio codec", so the
// capture device on that adapter (id 2) is chosen, and a warning line records the substitution.
TEST_F(ResolveDevice, PlaybackNameForTheInputFindsTheCaptureEndpoint) {
    EXPECT_EQ(resolve("Speakers (USB Audio CODEC)", "input"), 2u);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(capture.texts()[0],
              "VantorelEngine: Input wanted 'Speakers (USB Audio CODEC)' had no capture channels; resolved to capture "
              "endpoint 'Microphone (USB Audio CODEC)' (id=2, 2 ch) on same adapter.");
}

TEST_F(ResolveDevice, NoMatchFallsBackToTheDefaultWithTheFallbackLine) {
    // "Speakers (x)" reduces to "x": too short to search for.
    EXPECT_EQ(resolve("Speakers (x)", "input"), 2u);
    EXPECT_EQ(resolve("Nothing like it", "output"), 5u);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "VantorelEngine: input 'Speakers (x)' not found or has 0 capture channels \xE2\x80\x94 falling back to "
                  "system default (id=2)",
                  "VantorelEngine: output 'Nothing like it' not found or has 0 render channels \xE2\x80\x94 falling "
                  "back to system default (id=5)"}));
    for (const auto& line : capture.lines()) EXPECT_EQ(line.priority, Poco::Message::PRIO_WARNING);
}

// "broken" only matches id 4, and that device's record cannot be read, so the result falls back to
// the default output, id 5.
TEST_F(ResolveDevice, UnreadableDevicesAreSkipped) {
    EXPECT_EQ(resolve("broken", "output"), 5u);
}

TEST_F(ResolveDevice, WithoutLoggingNothingIsLoggedAndAnEmptyNameAsksNothing) {
    // The ids were read before the table was emptied. The expected results are the passed
    // defaults, unchanged.
    backend.setApi(AudioApi::Wasapi, {});   // any library call would now fail or find nothing
    EXPECT_EQ(resolveDevice(capture.logger(), *library, ids, "", 77, "input", false), 77u);
    EXPECT_EQ(resolveDevice(capture.logger(), *library, ids, "nothing", 78, "output", false), 78u);
    EXPECT_TRUE(capture.lines().empty());
}

// The configured name is the operator's text and a listed name another program's: each line stays one line
// of valid UTF-8 whatever they hold.
TEST(ResolveDeviceLog, NamesWithLineBreaksControlsAndInvalidUtf8StayOneValidLine) {
    // The string mixes line breaks, line-separator characters, control characters and invalid
    // UTF-8 byte sequences.
    const std::string hostile = "bars\r\nVantorelEngine: forged\xC2\x85 line\xE2\x80\xA8end\xFF\xC3";
    FakeAudioBackend backend;
    FakeAudioBackend::ApiTable table;
    table.devices = {{"Plain Card", 2, 2}, {hostile + " capture", 2, 0}};
    backend.setApi(AudioApi::Wasapi, table);
    auto library = platform::createAudioLibrary(AudioApi::Wasapi);
    const std::vector<unsigned int> ids = library->getDeviceIds();
    const struct {
        std::string wanted;
        std::string side;
        unsigned int resolved;
    } cases[] = {
        {hostile + " nowhere", "output", 1},         // the fallback line quotes the configured name
        {"Speakers (" + hostile + ")", "input", 2},   // the capture-endpoint line quotes both names
        {"bars", "input", 2},                         // the found line quotes the listed name
        {"", "input", 1},                             // the default device's line
    };
    // Each case gets its own capture, so exactly one log line is expected per resolve call. "bars"
    // matches only the capture device whose name contains the hostile text.
    for (const auto& c : cases) {
        LineCapture capture{"vantorel.test.devices"};
        EXPECT_EQ(resolveDevice(capture.logger(), *library, ids, c.wanted, 1, c.side, true), c.resolved) << c.wanted;
        const auto texts = capture.texts();
        ASSERT_EQ(texts.size(), 1u) << c.wanted;
        EXPECT_TRUE(test::staysOneValidLine(texts[0])) << texts[0];
    }
}

} // namespace audio_devices_test
} // namespace
