// Engine start and stop against the scripted audio back end: the stream mode, devices, notes, failures
// and what start and stop hand over and reset.
#include "streaming/recorder/FileWriter.h"
#include "engines/control/ParamLock.h"
#include "core/SpscRing.h"
#include "engines/host/AudioStartFailure.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Brickwall.h"
#include "support/FakeAudioBackend.h"
#include "streaming/StreamManager.h"
#include "support/LogRecorder.h"
#include "support/LogTap.h"
#include "vst/VstManager.h"

#include <gtest/gtest.h>

#include <string_view>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace engine_start_test {
using namespace vantorel;
using platform::AudioApi;
using platform::AudioError;
using platform::FakeAudioBackend;
using test::LogRecorder;

namespace {

// Logger channel that every recorder, tap and log check in these tests filters on; lines from
// other channels are never seen here.
const std::string kEngineLog = "vantorel.engine";

// Defaults give a two-in, two-out card, so a bare name is a duplex endpoint; passing 0 for one
// side makes a capture-only or playback-only endpoint.
FakeAudioBackend::Device device(const std::string& name, unsigned int in = 2, unsigned int out = 2) {
    FakeAudioBackend::Device d;
    d.name = name;
    d.inputChannels = in;
    d.outputChannels = out;
    return d;
}

// Only the device list is set; default indices, granted frames and scripted failures keep the
// table's defaults until a test overwrites them.
FakeAudioBackend::ApiTable table(std::vector<FakeAudioBackend::Device> devices) {
    FakeAudioBackend::ApiTable t;
    t.devices = std::move(devices);
    return t;
}

// Two cards on one API: playback and capture endpoints of a USB interface and of an onboard chip.
FakeAudioBackend::ApiTable twoCards() {
    // Position fixes the ids the tests rely on: Speakers opens as id 1, the Microphone is the
    // default input reported as id 2, and Line In opens as id 3.
    return table({device("Speakers (USB Audio CODEC)", 0, 2), device("Microphone (USB Audio CODEC)", 2, 0),
                  device("Line In (Realtek High Definition Audio)", 2, 0),
                  device("Line Out (Realtek High Definition Audio)", 0, 2)});
}

// Real-time operation off, so start neither sets a process class nor elevates callback threads, as
// the process-class test shows for the false case.
EngineConfig baseConfig() {
    EngineConfig c;
    c.realtime = false;
    return c;
}

// An engine started and stopped the way its callers do, with the engine mutex held.
void startEngine(VantorelEngine& engine) {
    // Start runs with the engine mutex held for the whole call, as it does for the engine's
    // callers.
    std::lock_guard<std::mutex> lock(engine.engineMutex);
    engine.start();
}

void stopEngine(VantorelEngine& engine) {
    std::lock_guard<std::mutex> lock(engine.engineMutex);
    engine.stop();
}

// The sentinel text makes a start that unexpectedly succeeds show up as a mismatched string in the
// comparison, instead of as a missing exception.
std::string startFailure(VantorelEngine& engine) {
    try {
        startEngine(engine);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// Checks both metering pairs on each side; true as soon as any of the four loudness states is
// allocated.
bool anyLoudnessState(const DspState& s) {
    for (int pair = 0; pair < 2; ++pair) {
        if (s.inLoudness[pair] != nullptr || s.outLoudness[pair] != nullptr) return true;
    }
    return false;
}

// What a failed start or a stop must leave: nothing open, nothing allocated for the streams.
void expectEverythingClosed(const VantorelEngine& engine, const FakeAudioBackend& backend) {
    const DspState& s = *engine.state;
    EXPECT_FALSE(engine.running.load());
    EXPECT_EQ(s.duplexAudio, nullptr);
    EXPECT_EQ(s.inputAudio, nullptr);
    EXPECT_EQ(s.outputAudio, nullptr);
    EXPECT_EQ(s.inputRing, nullptr);
    EXPECT_EQ(s.asrcBridge.converter, nullptr);
    EXPECT_FALSE(s.asrcActive.load());
    EXPECT_FALSE(s.separateStreams.load());
    EXPECT_EQ(s.streamFrames, 0u);
    EXPECT_FALSE(anyLoudnessState(s));
    // A count of back-end objects still alive, beside the count of open streams, so a probe or
    // stream object that was closed but never released also fails the check.
    EXPECT_EQ(backend.objectsAlive(), 0u);
    EXPECT_EQ(backend.streamsOpen(), 0u);
}

bool hasLine(const LogRecorder& log, const std::string& text) {
    // Exact match among information-priority lines only; warnings live at another priority and are
    // checked with log.has and PRIO_WARNING directly.
    const auto lines = log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Prefix match, used mainly to prove that no line of a whole family of notes was logged.
bool hasLineStarting(const LogRecorder& log, const std::string& prefix) {
    return log.has(kEngineLog, Poco::Message::PRIO_INFORMATION, prefix);
}

} // namespace

// --- Stream mode -----------------------------------------------------------------------------------------------

struct ModeCase {
    const char* label;
    std::string asrc;
    std::string apiIn;
    std::string apiOut;
    std::string deviceIn;
    std::string deviceOut;
    // separate expects two streams, input-only first and output-only second, plus an input ring;
    // converter expects asrcActive.
    bool separate;
    bool converter;
    unsigned int objectsCreated;   // the probe (both sides on one API) becomes the first stream's object
    std::string line;
};

class EngineStartMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(EngineStartMode, DecidesStreamsAndConverterAndLogsTheDecision) {
    const ModeCase& c = GetParam();
    // Every case sees the same two tables, the four endpoints on WASAPI and one duplex device on
    // ASIO, so only asrc, the per-side APIs and the device names decide the mode.
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, twoCards());
    backend.setApi(AudioApi::Asio, table({device("ASIO Fireface (RME)")}));
    LogRecorder log({kEngineLog});
    EngineConfig config = baseConfig();
    config.api = "wasapi";
    config.apiIn = c.apiIn;
    config.apiOut = c.apiOut;
    config.deviceIn = c.deviceIn;
    config.deviceOut = c.deviceOut;
    config.asrc = c.asrc;
    VantorelEngine engine{config};
    startEngine(engine);

    EXPECT_TRUE(engine.running.load());
    EXPECT_EQ(engine.state->separateStreams.load(), c.separate);
    EXPECT_EQ(engine.state->asrcActive.load(), c.converter);
    // The input ring exists only with separate streams, where it carries input blocks over to the
    // output stream.
    EXPECT_EQ(engine.state->inputRing != nullptr, c.separate);
    EXPECT_EQ(backend.objectsCreated(), c.objectsCreated);
    const auto opened = backend.openedStreams();
    // With separate streams the input stream is opened before the output stream, which the index
    // order of openedStreams reflects.
    ASSERT_EQ(opened.size(), c.separate ? 2u : 1u);
    if (c.separate) {
        EXPECT_TRUE(opened[0].hasInput && !opened[0].hasOutput);
        EXPECT_TRUE(opened[1].hasOutput && !opened[1].hasInput);
        EXPECT_EQ(backend.streamsRunning(), 2u);
    } else {
        EXPECT_TRUE(opened[0].hasInput && opened[0].hasOutput);
    }
    // The decision line names each side's adapter as the part in parentheses, lowercased and
    // trimmed: a configured "(2- USB Audio CODEC )" gives the same adapter as the table's "(USB
    // Audio CODEC)".
    EXPECT_TRUE(hasLine(log, c.line)) << c.label;
    stopEngine(engine);
    expectEverythingClosed(engine, backend);
}

// auto separates when the APIs or the adapters differ and adds a converter; off keeps one duplex
// stream even across cards, yet two APIs still force separate streams without conversion; on
// always separates with a converter; any other spelling, "ON" included, acts as auto. An apiIn of
// "default" counts as the main API.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineStartMode,
    ::testing::Values(
        ModeCase{"auto, two APIs: no probe, the configured names", "auto", "asio", "wasapi", "Fireface (RME)",
                 "Speakers (2- USB Audio CODEC )", true, true, 2,
                 "VantorelEngine: ASRC mode='auto', separateStreams=yes, asrcActive=yes (Input HW: 'rme', Output HW: "
                 "'usb audio codec')"},
        ModeCase{"auto, one API, two cards", "auto", "default", "", "Line In", "Speakers", true, true, 2,
                 "VantorelEngine: ASRC mode='auto', separateStreams=yes, asrcActive=yes (Input HW: 'realtek high "
                 "definition audio', Output HW: 'usb audio codec')"},
        ModeCase{"auto, one API, one card", "auto", "", "", "Microphone", "Speakers", false, false, 1,
                 "VantorelEngine: ASRC mode='auto', separateStreams=no, asrcActive=no (Input HW: 'usb audio codec', "
                 "Output HW: 'usb audio codec')"},
        ModeCase{"off, one API, two cards: one duplex stream", "off", "", "", "Line In", "Speakers", false, false, 1,
                 "VantorelEngine: ASRC mode='off', separateStreams=no, asrcActive=no (Input HW: 'realtek high "
                 "definition audio', Output HW: 'usb audio codec')"},
        ModeCase{"off, two APIs: separate without conversion", "off", "asio", "", "", "", true, false, 2,
                 "VantorelEngine: ASRC mode='off', separateStreams=yes, asrcActive=no (Input HW: '', Output HW: '')"},
        ModeCase{"on, one API, one card", "on", "", "", "Microphone", "Speakers", true, true, 2,
                 "VantorelEngine: ASRC mode='on', separateStreams=yes, asrcActive=yes (Input HW: 'usb audio codec', "
                 "Output HW: 'usb audio codec')"},
        ModeCase{"ON in capitals counts as auto", "ON", "", "", "Microphone", "Speakers", false, false, 1,
                 "VantorelEngine: ASRC mode='ON', separateStreams=no, asrcActive=no (Input HW: 'usb audio codec', "
                 "Output HW: 'usb audio codec')"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return "Case" + std::to_string(info.index); });

TEST(EngineStart, AProbeThatCannotReadADeviceComparesTheConfiguredNames) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    auto cards = twoCards();
    cards.devices[1].unreadable = true;   // the default input, "Microphone (USB Audio CODEC)"
    backend.setApi(AudioApi::Wasapi, cards);
    LogRecorder log({kEngineLog});
    EngineConfig config = baseConfig();
    config.api = "wasapi";
    config.deviceOut = "Speakers (USB Audio CODEC)";
    VantorelEngine engine{config};
    // Start logs its decision and opens despite the unreadable device; only the comparison that
    // picks the mode changes.
    startEngine(engine);
    // The empty input name and the output name have different adapters.
    EXPECT_TRUE(engine.state->separateStreams.load());
    EXPECT_TRUE(hasLine(log, "VantorelEngine: ASRC mode='auto', separateStreams=yes, asrcActive=yes (Input HW: '', "
                             "Output HW: 'usb audio codec')"));
    // The input still opens on the system default, and the line names it by id because the probe
    // could not read its name.
    EXPECT_TRUE(hasLine(log, "VantorelEngine: input = system default (id=2)"));
}

// The probe object serves the stream too: one object probes, opens and runs the stream, and once it
// carries the stream its errors reach the engine's sink.
TEST(EngineStart, TheProbeObjectCarriesTheStreamAndReportsToTheErrorSink) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    VantorelEngine engine{baseConfig()};
    startEngine(engine);
    EXPECT_EQ(backend.objectsCreated(), 1u);
    ASSERT_NE(engine.state->duplexAudio, nullptr);
    backend.queueError(AudioError::SystemError, "the fake card went away");
    // The fake delivers the queued error on a later block, so the loop advances one block at a
    // time, waiting up to 100 ms each, until the sink counts a report or 10 s pass.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (engine.state->errorSink.reports.load() == 0 && std::chrono::steady_clock::now() < until)
        backend.waitForBlocks(backend.blocksDelivered() + 1, std::chrono::milliseconds(100));
    // lastMessage writes the error type through the pointer; starting from 0 means a report that
    // never arrived also fails the type check.
    int32_t type = 0;
    EXPECT_EQ(engine.state->errorSink.lastMessage(&type), "the fake card went away")
        << "no report reached the sink within 10 s";
    EXPECT_EQ(type, static_cast<int32_t>(AudioError::SystemError));
    stopEngine(engine);
    expectEverythingClosed(engine, backend);
}

// --- Channels, devices and notes -----------------------------------------------------------------------------

// Devices come and go between the probe that decides the stream mode and the open (a card plugged in, a JACK
// client of another program, the service's own stream client closed and opened again): the names are
// resolved in the list as the open reads it, and the stream opens on the devices so named.
TEST(EngineStart, TheNamedDevicesAreResolvedInTheListAsItIsAtTheOpen) {
    const struct {
        const char* what;
        std::vector<std::string> atProbe;
        std::vector<std::string> atOpen;
        std::string input;    // the device the input opens on (the output stays on the default, "system")
        bool fallback;        // the fallback line names "barsdev"
    } cases[] = {
        {"plugged in after the probe", {"system"}, {"system", "barsdev"}, "barsdev", false},
        {"another device came before it", {"system", "barsdev"}, {"system", "quillbrook.vantorel", "barsdev"}, "barsdev",
         false},
        {"the device before it went away", {"system", "other", "barsdev"}, {"system", "barsdev"}, "barsdev", false},
        {"taken away after the probe", {"system", "barsdev"}, {"system"}, "system", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudioBackend backend;
        backend.setTimeScale(0.0);
        const auto devices = [](const std::vector<std::string>& names) {
            std::vector<FakeAudioBackend::Device> list;
            for (const auto& name : names) list.push_back(device(name));
            return table(list);
        };
        backend.setApi(AudioApi::Wasapi, devices(c.atProbe));
        // The first read is the probe's; the table changes before any later one.
        const auto atOpen = devices(c.atOpen);
        // atOpen is captured by value, so the hook swaps in its own copy of the changed table
        // regardless of what the loop does with its locals.
        backend.setScanHook([&backend, atOpen](unsigned int scan) {
            if (scan == 2) backend.setApi(AudioApi::Wasapi, atOpen);
        });
        LogRecorder log({kEngineLog});
        EngineConfig config = baseConfig();
        config.api = "wasapi";
        // asrc off keeps one duplex stream, so exactly one open carries both the input device and
        // the output device.
        config.asrc = "off";
        config.deviceIn = "barsdev";
        VantorelEngine engine{config};
        startEngine(engine);
        const auto opened = backend.openedStreams();
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].inputDevice, c.input);
        EXPECT_EQ(opened[0].outputDevice, "system");
        // Only a name missing from the list at the open gives the warning and the fall back to
        // "system"; a name that merely moved to another position is found silently.
        EXPECT_EQ(log.has(kEngineLog, Poco::Message::PRIO_WARNING, "VantorelEngine: input 'barsdev' not found"),
                  c.fallback);
        stopEngine(engine);
    }
}

TEST(EngineStart, ChannelCountsOutsideOneToEightAreBroughtIntoRange) {
    // Zero becomes two rather than the lower bound of one; nine is cut to eight; one and eight
    // pass unchanged.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 2}, {9, 8}, {1, 1}, {8, 8}};
    for (const auto& [asked, used] : cases) {
        FakeAudioBackend backend;
        backend.setTimeScale(0.0);
        backend.setApi(AudioApi::Wasapi, table({device("Card", 8, 8)}));
        EngineConfig config = baseConfig();
        config.channels = asked;
        VantorelEngine engine{config};
        startEngine(engine);
        // The corrected count is written back into the engine's configuration, not just used for
        // the open.
        EXPECT_EQ(engine.config.channels, used) << asked;
        const auto opened = backend.openedStreams();
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].output.nChannels, used) << asked;
        EXPECT_EQ(opened[0].input.nChannels, used) << asked;
        // The head buffer holds 8192 frames per channel of the corrected count: nine asked gives
        // eight used and 65,536 samples.
        EXPECT_EQ(engine.state->headBuffer.size(), std::size_t{8192} * used);
        stopEngine(engine);
    }
}

TEST(EngineStart, AsioDuplexUsesOneDeviceForBothSides) {
    struct Case {
        std::string in, out;
        unsigned int unified;
    };
    // Devices A (id 1) and B (id 2); B is the default output.
    const Case cases[] = {{"A", "B", 2}, {"A", "", 1}};
    for (const Case& c : cases) {
        FakeAudioBackend backend;
        backend.setTimeScale(0.0);
        auto t = table({device("A"), device("B")});
        t.defaultOutput = 1;
        backend.setApi(AudioApi::Asio, t);
        LogRecorder log({kEngineLog});
        EngineConfig config = baseConfig();
        config.api = "asio";
        config.asrc = "off";
        config.deviceIn = c.in;
        config.deviceOut = c.out;
        VantorelEngine engine{config};
        startEngine(engine);
        const auto opened = backend.openedStreams();
        ASSERT_EQ(opened.size(), 1u);
        // Input and output open on one and the same id, because an ASIO duplex stream needs a
        // single device.
        EXPECT_EQ(opened[0].input.deviceId, c.unified);
        EXPECT_EQ(opened[0].output.deviceId, c.unified);
        EXPECT_TRUE(hasLine(log, "VantorelEngine: ASIO duplex stream requires matching device -> unified to id=" +
                                     std::to_string(c.unified)))
            << c.out;
    }
}

TEST(EngineStart, OtherApisKeepDifferentDevicesOnOneDuplexStream) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, twoCards());
    LogRecorder log({kEngineLog});
    EngineConfig config = baseConfig();
    config.api = "wasapi";
    config.asrc = "off";
    config.deviceIn = "Line In";
    config.deviceOut = "Speakers";
    VantorelEngine engine{config};
    startEngine(engine);
    const auto opened = backend.openedStreams();
    ASSERT_EQ(opened.size(), 1u);
    // Line In and Speakers keep their own ids, 3 and 1, on one duplex stream; only ASIO forces a
    // shared device.
    EXPECT_EQ(opened[0].input.deviceId, 3u);
    EXPECT_EQ(opened[0].output.deviceId, 1u);
    EXPECT_FALSE(hasLineStarting(log, "VantorelEngine: ASIO duplex"));
}

TEST(EngineStart, DuplexNotesForWasapiBlockSizesAndTheDeviceRate) {
    struct Case {
        uint32_t frames;
        uint32_t rate;
        std::string note;   // empty: no block-size note
    };
    // 480 frames at 48 kHz is exactly 10 ms and gets the aligned note; 512 frames gets the notice;
    // 128 frames, and 256 frames at 44.1 kHz, get no block-size note.
    const Case cases[] = {
        {480, 48000, "VantorelEngine: WASAPI buffer aligned to Windows 10 ms mixer quantum (480 frames = 10 ms)"},
        {512, 48000,
         "VantorelEngine: WASAPI shared-mode notice: 512 frames configured; 480 or 960 frames (10 ms / 20 ms) "
         "recommended to avoid fractional drift."},
        {128, 48000, ""},
        {256, 44100, ""},
    };
    for (const Case& c : cases) {
        FakeAudioBackend backend;
        backend.setTimeScale(0.0);
        auto t = table({device("Card")});
        // The device lists both requested rates, so every case's rate line reports the requested
        // rate as supported, beside a native rate of 48000 Hz.
        t.devices[0].sampleRates = {44100, 48000};
        backend.setApi(AudioApi::Wasapi, t);
        LogRecorder log({kEngineLog});
        EngineConfig config = baseConfig();
        config.api = "wasapi";
        config.bufferFrames = c.frames;
        config.sampleRate = c.rate;
        VantorelEngine engine{config};
        startEngine(engine);
        const bool anyNote = hasLineStarting(log, "VantorelEngine: WASAPI buffer aligned") ||
                             hasLineStarting(log, "VantorelEngine: WASAPI shared-mode notice");
        if (c.note.empty()) EXPECT_FALSE(anyNote) << c.frames;
        else EXPECT_TRUE(hasLine(log, c.note)) << c.frames;
        EXPECT_TRUE(hasLine(log, "VantorelEngine: output device native rate = 48000 Hz (currentSampleRate); requested " +
                                     std::to_string(c.rate) + " Hz \xE2\x80\x94 device supports requested rate"));
        // Only rates other than 48000 and 96000 draw the warning; among these cases that is 44100
        // alone, which is why its text is fixed.
        if (c.rate != 48000 && c.rate != 96000) {
            EXPECT_TRUE(log.has(kEngineLog, Poco::Message::PRIO_WARNING,
                                "VantorelEngine: unusual sample rate 44100 Hz requested (48000 / 96000 are the "
                                "tested values)"));
        }
    }
}

TEST(EngineStart, RateNoteNamesTheMixerWhenTheDeviceLacksTheRateAndNoBlockNoteOffWasapi) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    auto t = table({device("Card")});
    // Device only runs at 44.1 kHz while the default 48 kHz is requested, so the rate line takes
    // its resampling wording.
    t.devices[0].sampleRates = {44100};
    t.devices[0].currentSampleRate = 44100;
    backend.setApi(AudioApi::Asio, t);
    LogRecorder log({kEngineLog});
    EngineConfig config = baseConfig();
    config.api = "asio";
    config.bufferFrames = 480;
    VantorelEngine engine{config};
    startEngine(engine);
    EXPECT_TRUE(hasLine(log, "VantorelEngine: output device native rate = 44100 Hz (currentSampleRate); requested "
                             "48000 Hz \xE2\x80\x94 device will be resampled by WASAPI mixer (set "
                             "vantorel.exclusive=true for true rate)"));
    // Block-size notes are WASAPI-only: 480 frames on the ASIO table logs none of them.
    EXPECT_FALSE(hasLineStarting(log, "VantorelEngine: WASAPI"));
    // The API line carries the name the back end reports for the configured API, not the
    // configuration's own spelling.
    EXPECT_TRUE(hasLine(log, "VantorelEngine: rtaudio API = Jack (unified duplex stream)"));
}

TEST(EngineStart, GrantedFramesAreTheBlockSizeOfEverythingDownstream) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    auto t = table({device("Card")});
    // The device grants 512 frames whatever is asked; the open below still records the default 256
    // as asked.
    t.grantedFrames = 512;
    backend.setApi(AudioApi::Wasapi, t);
    LogRecorder log({kEngineLog});
    EngineConfig config = baseConfig();
    config.api = "wasapi";
    config.realtime = true;
    VantorelEngine engine{config};
    startEngine(engine);
    // The granted 512, not the asked 256, reaches the stream state, the plug-in host's block size
    // and both log lines.
    EXPECT_EQ(engine.state->streamFrames, 512u);
    EXPECT_EQ(engine.vstManager()->blockSize(), 512);
    EXPECT_TRUE(hasLine(log, "VantorelEngine: format=FLOAT32, exclusive=no, realtime=yes, frames=512"));
    EXPECT_TRUE(hasLine(log, "VantorelEngine started: 48000 Hz x 2 ch, 512-frame buf"));
    const auto opened = backend.openedStreams();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].framesAsked, 256u);
    // The open also passes the stream name given in the stream options.
    EXPECT_EQ(opened[0].optionsAsked.streamName, "quillbrook.vantorel");
}

TEST(EngineStart, SeparateStreamsOpenInputFirstAndSizeTheConverterFromTheOutput) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Asio, table({device("In Card", 2, 0)}));
    auto out = table({device("Out Card", 0, 2)});
    out.grantedFrames = 128;
    backend.setApi(AudioApi::Wasapi, out);
    LogRecorder log({kEngineLog});
    EngineConfig config = baseConfig();
    config.apiIn = "asio";
    config.apiOut = "wasapi";
    config.asrc = "on";
    VantorelEngine engine{config};
    startEngine(engine);
    const auto opened = backend.openedStreams();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].api, AudioApi::Asio);
    EXPECT_TRUE(opened[0].hasInput);
    EXPECT_EQ(opened[1].api, AudioApi::Wasapi);
    EXPECT_TRUE(opened[1].hasOutput);
    // The shared block size follows the output stream's grant of 128 frames; the input stream's
    // blocks do not set it.
    EXPECT_EQ(engine.state->streamFrames, 128u);
    EXPECT_TRUE(engine.state->asrcActive.load());
    EXPECT_NE(engine.state->asrcBridge.converter, nullptr);
    // Three output blocks of 128 frames x 2 channels, not the input's 256-frame blocks.
    EXPECT_EQ(engine.state->asrcBridge.targetFill, 128u * 2u * 3u);
    EXPECT_TRUE(hasLine(log, "VantorelEngine: rtaudio separate streams -> Input: Jack, Output: ALSA"));
    EXPECT_TRUE(hasLine(log, "VantorelEngine: input = 'In Card' (system default, id=1, 2 ch)"));
    EXPECT_TRUE(hasLine(log, "VantorelEngine: output = 'Out Card' (system default, id=1, 2 ch)"));
    EXPECT_TRUE(hasLine(log, "VantorelEngine started: 48000 Hz x 2 ch, 128-frame buf"));
}

// Blocks the device grants after the streams open decide how much input the output waits for before
// it plays: three of its blocks. A ring sized before the opens, for ordinary blocks, could never hold
// that much, and the output would stay silent for good.
TEST(EngineStart, SeparateStreamsWithLargeGrantedBlocksPlayOnceThePrefillIsIn) {
    struct Case {
        unsigned int frames, channels;
        bool converter;
    };
    // The largest case needs a prefill of three output blocks of 8192 frames by 8 channels,
    // 196,608 samples, in the input ring before the first output block plays.
    const Case cases[] = {{8192, 8, false}, {8192, 8, true}, {8192, 2, false}, {2048, 8, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frames) + " x " + std::to_string(c.channels) +
                     (c.converter ? " with converter" : ""));
        FakeAudioBackend backend;
        // Unlike the other tests, this one lets the back end keep delivering blocks, since the
        // output only plays after the prefill has arrived.
        backend.setTimeScale(20.0);
        auto in = table({device("In Card", c.channels, 0)});
        in.grantedFrames = c.frames;
        auto out = table({device("Out Card", 0, c.channels)});
        out.grantedFrames = c.frames;
        backend.setApi(AudioApi::Asio, in);
        backend.setApi(AudioApi::Wasapi, out);
        backend.setInputSource([](float* samples, unsigned int frames, unsigned int channels) {
            std::fill_n(samples, std::size_t(frames) * channels, 0.25f);
        });
        std::atomic<int> played{0};
        backend.setOutputTap([&](const float* samples, unsigned int frames, unsigned int channels) {
            // A tolerance of 0.01 lets blocks that passed through the converter count as played,
            // not only exact copies of the input.
            if (std::all_of(samples, samples + std::size_t(frames) * channels,
                            [](float v) { return std::fabs(v - 0.25f) < 0.01f; }))
                ++played;
        });
        EngineConfig config = baseConfig();
        config.channels = c.channels;
        config.apiIn = "asio";
        config.apiOut = "wasapi";
        config.asrc = c.converter ? "on" : "off";
        VantorelEngine engine{config};
        startEngine(engine);
        EXPECT_EQ(engine.state->streamFrames, c.frames);
        EXPECT_EQ(engine.state->asrcActive.load(), c.converter);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waits one delivered block at a time, up to a second each, and gives up after 10 s so a
        // silent output fails rather than hangs.
        while (played.load() == 0 && std::chrono::steady_clock::now() < deadline)
            backend.waitForBlocks(backend.blocksDelivered() + 1, std::chrono::seconds(1));
        EXPECT_GT(played.load(), 0) << "the output never played after " << backend.blocksDelivered() << " blocks";
        stopEngine(engine);
    }
}

TEST(EngineStart, ASecondStartWhileRunningReturnsAtOnceAndLogsNothing) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    LogRecorder log({kEngineLog});
    VantorelEngine engine{baseConfig()};
    startEngine(engine);
    // Object count taken after the first start; an unchanged count after the second start proves
    // no probe or stream object was created again.
    const unsigned int objects = backend.objectsCreated();
    log.clear();
    startEngine(engine);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(backend.objectsCreated(), objects);
    EXPECT_TRUE(engine.running.load());
}

// The process class reaches every thread of the process, which is no work for an audio callback: start sets
// it on its own thread before any stream runs, and only when real-time operation is asked for.
TEST(EngineStart, ProcessClassIsSetOnTheStartingThreadBeforeTheStreamsRun) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    for (const bool realtime : {true, false}) {
        SCOPED_TRACE(realtime);
        EngineConfig config = baseConfig();
        config.realtime = realtime;
        config.processPriority = "RealTime";
        VantorelEngine engine{config};
        std::vector<std::thread::id> classThreads;
        std::vector<std::string> classTexts;
        int32_t elevationsBeforeClass = -1;
        // Records which thread set the class, with what text, and how many elevations had happened
        // at that moment; zero there shows the class came before any stream callback elevated its
        // thread.
        engine.callbackHooks.processClass = [&](std::string_view text) {
            classThreads.push_back(std::this_thread::get_id());
            classTexts.emplace_back(text);
            elevationsBeforeClass = engine.state->outElevations.load();
        };
        // Replaced so the callbacks run their elevation path without changing real thread
        // priorities.
        engine.callbackHooks.elevate = [](std::string_view) { return 2; };
        startEngine(engine);
        // At least three blocks must run before stop, so the elevation count has had callbacks in
        // which to rise.
        ASSERT_TRUE(backend.waitForBlocks(backend.blocksDelivered() + 3, std::chrono::seconds(10)))
            << "no blocks from the fake back end";
        stopEngine(engine);
        if (realtime) {
            ASSERT_EQ(classThreads.size(), 1u);
            EXPECT_EQ(classThreads[0], std::this_thread::get_id());
            EXPECT_EQ(classTexts[0], "RealTime");
            EXPECT_EQ(elevationsBeforeClass, 0);
            EXPECT_GE(engine.state->outElevations.load(), 1);
        } else {
            EXPECT_TRUE(classThreads.empty());
            EXPECT_EQ(engine.state->outElevations.load(), 0);
        }
    }
}

// --- Failures --------------------------------------------------------------------------------------------------

struct FailureCase {
    const char* label;
    std::string apiIn;
    std::string apiOut;
    bool asioHasDevices;
    bool wasapiHasDevices;
    AudioApi scriptedApi;
    bool failOpen;
    bool failStart;
    AudioError error;
    std::string errorText;
    std::string expected;
    // The reason code beside the words, with the side, the API and the call where they are known.
    std::string code;
};

class EngineStartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EngineStartFailure, ThrowsTheTextAndLeavesEverythingClosed) {
    const FailureCase& c = GetParam();
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    auto asio = table(c.asioHasDevices ? std::vector{device("A")} : std::vector<FakeAudioBackend::Device>{});
    auto wasapi = table(c.wasapiHasDevices ? std::vector{device("W")} : std::vector<FakeAudioBackend::Device>{});
    // Only the table of scriptedApi gets the scripted open or start failure; with Unspecified
    // neither does, and the failure comes from an empty device list instead.
    for (auto* t : {&asio, &wasapi}) {
        if ((t == &asio) != (c.scriptedApi == AudioApi::Asio)) continue;
        if (c.failOpen) {
            t->openResult = c.error;
            t->openText = c.errorText;
        }
        if (c.failStart) {
            t->startResult = c.error;
            t->startText = c.errorText;
        }
    }
    backend.setApi(AudioApi::Asio, asio);
    backend.setApi(AudioApi::Wasapi, wasapi);
    LogRecorder log({kEngineLog});
    EngineConfig config = baseConfig();
    config.api = "wasapi";
    config.apiIn = c.apiIn;
    config.apiOut = c.apiOut;
    config.fileWriter.enabled = false;
    VantorelEngine engine{config};
    AudioStartFailure failure;
    try {
        startEngine(engine);
    } catch (const std::exception& e) {
        // The exception is turned back into its parts: text, reason code, side, API and failing
        // call.
        failure = audioStartFailureOf(e);
    }
    EXPECT_EQ(failure.text, c.expected) << c.label;
    // The parts are joined with single spaces, so an unknown part leaves a gap: "no_devices
    // wasapi " has no side and no call, while "invalid_parameter   openStream" has neither side
    // nor API.
    EXPECT_EQ(failure.code + " " + failure.side + " " + failure.api + " " + failure.call, c.code) << c.label;
    expectEverythingClosed(engine, backend);
    EXPECT_FALSE(engine.fileWriter()->running.load());
    EXPECT_FALSE(hasLineStarting(log, "VantorelEngine started"));
    // Start logs no failure line of its own: the text is the report. (The monitor thread may meanwhile log
    // the library's own error report, "RtAudio: ...", which is not start's.)
    for (const auto& text : log.texts(kEngineLog, Poco::Message::PRIO_ERROR)) {
        // Error lines are allowed only when they carry the library's own prefix.
        EXPECT_EQ(text.rfind("RtAudio: ", 0), 0u) << text;
    }
    if (c.failStart) {
        // The stage initialisation done before the streams were started stays.
        EXPECT_EQ(engine.state->headBuffer.size(), std::size_t{8192} * 2);
    }

    // A later start on a working back end runs normally.
    backend.setApi(AudioApi::Asio, table({device("A")}));
    backend.setApi(AudioApi::Wasapi, table({device("W")}));
    // The same engine starts afterwards, so the failure left nothing behind that blocks a second
    // attempt.
    startEngine(engine);
    EXPECT_TRUE(engine.running.load());
}

// Empty apiIn and apiOut mean one duplex stream on the main API; "asio" for the input splits the
// streams, and an output of "" or "default" falls back to the main API, wasapi. Without a library
// text the message carries an error code instead of words.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineStartFailure,
    ::testing::Values(
        FailureCase{"duplex without devices", "", "", true, false, AudioApi::Unspecified, false, false,
                    AudioError::NoError, "", "VantorelEngine: no audio devices available", "no_devices  wasapi "},
        FailureCase{"no input device on the input API", "asio", "", false, true, AudioApi::Unspecified, false, false,
                    AudioError::NoError, "", "VantorelEngine: no input audio devices available on asio",
                    "no_devices input asio "},
        FailureCase{"no output device on the output API", "asio", "default", true, false, AudioApi::Unspecified,
                    false, false, AudioError::NoError, "", "VantorelEngine: no output audio devices available on wasapi",
                    "no_devices output wasapi "},
        FailureCase{"duplex open", "", "", true, true, AudioApi::Wasapi, true, false, AudioError::InvalidParameter,
                    "bad rate", "rtaudio openStream: bad rate", "invalid_parameter   openStream"},
        FailureCase{"duplex open without a text", "", "", true, true, AudioApi::Wasapi, true, false,
                    AudioError::DriverError, "", "rtaudio openStream: error code 9", "driver_error   openStream"},
        FailureCase{"input open", "asio", "", true, true, AudioApi::Asio, true, false, AudioError::DriverError,
                    "busy", "rtaudio openStream (input): busy", "driver_error   openStream (input)"},
        FailureCase{"output open", "asio", "", true, true, AudioApi::Wasapi, true, false, AudioError::SystemError,
                    "gone", "rtaudio openStream (output): gone", "system_error   openStream (output)"},
        FailureCase{"duplex start", "", "", true, true, AudioApi::Wasapi, false, true, AudioError::SystemError,
                    "no clock", "rtaudio startStream: no clock", "system_error   startStream"},
        FailureCase{"input start", "asio", "", true, true, AudioApi::Asio, false, true, AudioError::ThreadError,
                    "no thread", "rtaudio startStream (input): no thread", "thread_error   startStream (input)"},
        FailureCase{"output start", "asio", "", true, true, AudioApi::Wasapi, false, true, AudioError::DriverError,
                    "stuck", "rtaudio startStream (output): stuck", "driver_error   startStream (output)"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return "Case" + std::to_string(info.index); });

TEST(EngineStart, AnObjectThatCannotBeCreatedFailsWithTheLibraryText) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    auto t = table({device("Card")});
    // The back end refuses to create an object for this API, so start fails before any probe or
    // open.
    t.failCreate = true;
    backend.setApi(AudioApi::Wasapi, t);
    EngineConfig config = baseConfig();
    config.api = "wasapi";
    VantorelEngine engine{config};
    EXPECT_EQ(startFailure(engine), "fake: cannot create wasapi");
    expectEverythingClosed(engine, backend);
}

// --- Hand-offs and set-ups -------------------------------------------------------------------------------------

TEST(EngineStart, ClearsSolosAndHandsTheFormatToEveryConsumer) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, table({device("Card", 4, 4)}));
    EngineConfig config = baseConfig();
    config.api = "wasapi";
    config.sampleRate = 96000;
    config.channels = 4;
    config.bufferFrames = 480;
    VantorelEngine engine{config};
    DspState& s = *engine.state;
    // Solos preset to band 2 must come back as -1, and the xrun counters, buffer span and loudness
    // pair preset below must be reset, by start alone.
    for (int32_t* solo : {&s.mbagc.soloBand, &s.mbc.soloBand, &s.autoeq.soloBand, &s.dehiss.soloBand}) *solo = 2;
    s.xrunRun = 7;
    s.inputXrunRun = 3;
    s.xrunSides = 3;
    s.xrunRunFlag = true;
    s.windowsBufferMs = 22.0;
    s.loudnessPair = 1;
    // Stalled, the back end runs no blocks, so nothing a callback writes can hide what start
    // itself set.
    backend.setStalled(true);   // no block runs: every value below is start's

    startEngine(engine);
    for (int32_t* solo : {&s.mbagc.soloBand, &s.mbc.soloBand, &s.autoeq.soloBand, &s.dehiss.soloBand})
        EXPECT_EQ(*solo, -1);
    EXPECT_EQ(engine.vstManager()->sampleRate(), 96000.0);
    EXPECT_EQ(engine.vstManager()->blockSize(), 480);
    for (int pair = 0; pair < 2; ++pair) {
        EXPECT_NE(s.inLoudness[pair], nullptr);
        EXPECT_NE(s.outLoudness[pair], nullptr);
    }
    EXPECT_EQ(s.loudnessPair, 0);
    EXPECT_TRUE(engine.fileWriter()->running.load());
    EXPECT_EQ(engine.fileWriter()->sampleRate(), 96000u);
    EXPECT_EQ(engine.fileWriter()->channels(), 4u);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection* connection = engine.streamManager()->connection(slot);
        ASSERT_NE(connection, nullptr);
        std::lock_guard<std::mutex> lock(connection->ringMutex);
        // Each connection's ring slot holds one block of every channel, 480 x 4 = 1920 samples,
        // read under the connection's own mutex.
        EXPECT_EQ(connection->ring.slotSamples(), 480u * 4u);
    }
    EXPECT_EQ(s.xrunRun, 0);
    EXPECT_EQ(s.inputXrunRun, 0);
    EXPECT_EQ(s.xrunSides, 0);
    EXPECT_FALSE(s.xrunRunFlag);
    // Both callback timestamps start no earlier than the stream open, so a stale gap from before
    // this start cannot show.
    EXPECT_GT(s.streamOpenNs, 0);
    EXPECT_GE(s.lastCallbackOutNs, s.streamOpenNs);
    EXPECT_GE(s.lastCallbackInNs, s.streamOpenNs);
    // Four blocks of 480 frames at 96 kHz granted on the Windows side.
    EXPECT_EQ(s.windowsBufferMs, 20.0);
    // The same span in nanoseconds: 4 x 480 / 96000 s = 0.02 s.
    EXPECT_EQ(s.windowsBufferNs, 20000000);
    backend.setStalled(false);
}

TEST(EngineStart, BuildsTheTruePeakTableOncePerProcessAndSizesTheLimiter) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    EngineConfig config = baseConfig();
    config.api = "wasapi";
    config.brickwall.enabled = true;
    // Two engines, each started twice, still leave the process-wide build count at one.
    for (int engineCount = 0; engineCount < 2; ++engineCount) {
        VantorelEngine engine{config};
        backend.setStalled(true);
        startEngine(engine);
        stopEngine(engine);
        startEngine(engine);
        // The limiter's ring is sized again by the second start of the same engine.
        EXPECT_GT(engine.state->brickwall.ringLength, 0);
        EXPECT_EQ(truePeakTableBuilds(), 1u);
        stopEngine(engine);
        backend.setStalled(false);
    }
}

TEST(EngineStart, TheChainRunsOnTheStartedStream) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    backend.setTimeScale(0.0);
    backend.setInputSource([](float* in, unsigned int frames, unsigned int channels) {
        for (unsigned int i = 0; i < frames * channels; ++i) in[i] = 0.25f;
    });
    // Blocks that came out as they went in; until `running` is set (and after stop) they are silent.
    std::atomic<int> passed{0};
    backend.setOutputTap([&](const float* out, unsigned int frames, unsigned int channels) {
        // Only a block equal to the input in every sample counts, so a block that went through the
        // chain unchanged is what is measured.
        if (std::all_of(out, out + frames * channels, [](float v) { return v == 0.25f; })) ++passed;
    });
    VantorelEngine engine{baseConfig()};
    startEngine(engine);
    ASSERT_TRUE(backend.waitForBlocks(50, std::chrono::seconds(10)));
    stopEngine(engine);
    // At least 40 of the first 50 blocks must match; the rest may be the silent blocks before
    // running is set and after stop.
    EXPECT_GE(passed.load(), 40);
}

// Start holds the parameter mutex while it initialises the stages, so a setter never interleaves with
// the initialisation: one that holds the mutex when start gets there is finished before any stage is
// designed from the configuration.
TEST(EngineStart, InitialisesTheStagesUnderTheParameterMutex) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    test::ScopedLogTap tap({kEngineLog});
    VantorelEngine engine{baseConfig()};

    // The test holds the parameter mutex before start runs, standing in for a setter caught in the
    // middle of its work.
    std::unique_lock<std::mutex> params(engine.paramsMutex);
    std::thread starter([&] { startEngine(engine); });
    // The format line is start's last step before the stages.
    ASSERT_TRUE(tap->waitFor("VantorelEngine: format=FLOAT32"));
    // While the mutex is held, start has logged its format line but neither reached the stage line
    // nor set running.
    EXPECT_FALSE(tap->contains("stages + R128 metering active"));
    EXPECT_FALSE(engine.running.load());
    params.unlock();
    starter.join();
    // Once the mutex is released, start initialises the stages and sets running.
    EXPECT_TRUE(engine.running.load());
    EXPECT_TRUE(tap->contains("stages + R128 metering active"));
}

TEST(EngineStart, StartRunsInsideABankSwitchThatHoldsTheParameters) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    VantorelEngine engine{baseConfig()};
    std::lock_guard<std::mutex> params(engine.paramsMutex);
    // Marks this thread as holding the parameters, so start takes them as already held; locking
    // the same std::mutex again from this thread would be undefined.
    setParamsHeld();
    startEngine(engine);   // must not lock the mutex a second time
    // The mark is cleared before the guard releases the mutex, so it never outlives the lock it
    // describes.
    clearParamsHeld();
    EXPECT_TRUE(engine.running.load());
}

// --- Stop ------------------------------------------------------------------------------------------------------

TEST(EngineStop, StopsTheRecorderClosesEverythingAndShowsSilence) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, twoCards());
    LogRecorder log({kEngineLog});
    EngineConfig config = baseConfig();
    // asrc on with two cards gives separate streams and a converter, so stop has to close both
    // streams, the ring and the converter.
    config.asrc = "on";
    VantorelEngine engine{config};
    startEngine(engine);
    ASSERT_TRUE(engine.fileWriter()->running.load());
    DspState& s = *engine.state;
    // Meter and scope values are set away from their idle values, so each reset below is visibly
    // stop's.
    s.inMomentary = -12.0;
    s.inIntegrated = -14.0;
    s.outMomentary = -9.0;
    s.outIntegrated = -10.0;
    s.corrIn = 0.8;
    s.corrOut = 0.7;
    s.stereo.effectiveWidth = 1.6;
    s.goniometerCount = 32;

    stopEngine(engine);
    EXPECT_FALSE(engine.fileWriter()->running.load());
    expectEverythingClosed(engine, backend);
    // Loudness meters fall to -100, correlations to 0, the stereo width back to 1.0 and the
    // goniometer count to 0.
    EXPECT_EQ(s.inMomentary, -100.0);
    EXPECT_EQ(s.inIntegrated, -100.0);
    EXPECT_EQ(s.outMomentary, -100.0);
    EXPECT_EQ(s.outIntegrated, -100.0);
    EXPECT_EQ(s.corrIn, 0.0);
    EXPECT_EQ(s.corrOut, 0.0);
    EXPECT_EQ(s.stereo.effectiveWidth, 1.0);
    EXPECT_EQ(s.goniometerCount, 0);
    // The stop line is the last information line logged.
    EXPECT_EQ(log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION).back(), "VantorelEngine stopped.");

    // Stopping again, or stopping an engine that never ran, logs nothing.
    VantorelEngine idle{baseConfig()};
    log.clear();
    stopEngine(engine);
    // A second stop and a stop on an engine that never started both return without logging or
    // closing anything more.
    stopEngine(idle);
    EXPECT_TRUE(log.lines().empty());
    expectEverythingClosed(engine, backend);
}

TEST(EngineStop, AQuietRestartLogsNeitherStartNorStopLines) {
    FakeAudioBackend backend;
    backend.setTimeScale(0.0);
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    LogRecorder log({kEngineLog});
    VantorelEngine engine{baseConfig()};
    // With quietRestart set, start and stop each skip their log lines while still starting and
    // stopping the streams.
    engine.state->quietRestart = true;
    startEngine(engine);
    stopEngine(engine);
    startEngine(engine);
    EXPECT_TRUE(engine.running.load());
    EXPECT_TRUE(log.lines().empty()) << log.lines().front().text;
}

TEST(EngineStop, StartAndStopAlternate) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, table({device("Card")}));
    backend.setTimeScale(0.0);
    VantorelEngine engine{baseConfig()};
    // Three rounds show that each start opens exactly one stream on the single card and each stop
    // leaves everything closed for the next start.
    for (int round = 0; round < 3; ++round) {
        startEngine(engine);
        ASSERT_TRUE(engine.running.load());
        EXPECT_EQ(backend.streamsRunning(), 1u);
        stopEngine(engine);
        expectEverythingClosed(engine, backend);
    }
}

} // namespace engine_start_test
} // namespace
