/*
 * Checks how VantorelEngine turns its EngineConfig into stream options, reports the Windows-side
 * WASAPI buffer, collects errors from the audio library and tears its streams down. Tables set on
 * a FakeAudioBackend supply the devices and open results that library objects from makeRtAudio
 * see, and those objects report errors into the engine's state->errorSink. LineCapture gathers the
 * lines logged on a named logger, so report texts and priorities can be compared exactly. The
 * closeStreams test fills DspState by hand with a running, a stopped and an unopened library
 * object, a ring and flags, then expects one call to reset them all and a second to do nothing.
 */
#include "core/SpscRing.h"
#include "engines/host/VantorelEngine.h"
#include "support/FakeAudioBackend.h"
#include "support/LineCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {
namespace vantorel_engine_streams_test {
using namespace vantorel;
using platform::AudioApi;
using platform::AudioError;
using platform::FakeAudioBackend;
using vantorel::test::LineCapture;

namespace {

// Writes zeros into both interleaved output channels (frames × 2 floats, matching the two-channel
// streams opened here) and returns 0; the input buffer is never read.
int silence(void* out, void*, unsigned int frames, double, platform::StreamStatus, void*) {
    if (out != nullptr) std::fill_n(static_cast<float*>(out), frames * 2, 0.0f);
    return 0;
}

// Opens a duplex two-channel float32 stream at 48000 Hz on the default devices. An ASSERT inside
// this void helper only returns from the helper, so the calling test carries on after a failed
// open or start.
void openAndStart(platform::AudioLibrary& library, bool start = true) {
    const unsigned int device = library.getDefaultOutputDevice();
    platform::StreamParameters out{device, 2, 0};
    platform::StreamParameters in{library.getDefaultInputDevice(), 2, 0};
    // Passed by pointer, so the library may change the block size; the value it settles on is not
    // checked.
    unsigned int frames = 256;
    platform::StreamOptions options;
    ASSERT_EQ(library.openStream(&out, &in, platform::kFloat32, 48000, &frames, &silence, nullptr, &options),
              AudioError::NoError)
        << library.getErrorText();
    // With start false the stream stays open but stopped, so closeStreams can be tested on both
    // states.
    if (start) {
        ASSERT_EQ(library.startStream(), AudioError::NoError);
    }
}

// One device with 2 and 2 channels, enough for the two-channel output and input that openAndStart
// asks for.
FakeAudioBackend::ApiTable oneCard() {
    FakeAudioBackend::ApiTable table;
    table.devices = {{"Card (Fake)", 2, 2}};
    return table;
}

} // namespace

// Each row sets the three config fields, then checks the options for one API. Exclusive adds
// kHogDevice and realtime adds kScheduleRealtime with priority 15. Only WASAPI gets a buffer
// count: in these rows 0 and -3 give 1, 40 gives 16 and 4 stays 4, while ASIO and DirectSound get
// 0.
TEST(StreamOptions, FlagsPriorityNameAndTheWasapiCount) {
    const struct {
        bool exclusive;
        bool realtime;
        int32_t wasapiBuffers;
        AudioApi api;
        platform::StreamFlags flags;
        unsigned int buffers;
        int priority;
    } cases[] = {
        {false, false, 4, AudioApi::Wasapi, 0, 4, 0},
        {true, false, 4, AudioApi::Wasapi, platform::kHogDevice, 4, 0},
        {false, true, 0, AudioApi::Wasapi, platform::kScheduleRealtime, 1, 15},
        {true, true, -3, AudioApi::Wasapi, platform::kHogDevice | platform::kScheduleRealtime, 1, 15},
        {false, true, 40, AudioApi::Wasapi, platform::kScheduleRealtime, 16, 15},
        {false, true, 4, AudioApi::Asio, platform::kScheduleRealtime, 0, 15},
        {false, false, 4, AudioApi::DirectSound, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EngineConfig record;
        record.exclusive = c.exclusive;
        record.realtime = c.realtime;
        record.wasapiBuffers = c.wasapiBuffers;
        VantorelEngine engine(record);
        const platform::StreamOptions options = engine.streamOptionsFor(c.api);
        SCOPED_TRACE(c.wasapiBuffers);
        EXPECT_EQ(options.flags, c.flags);
        EXPECT_EQ(options.numberOfBuffers, c.buffers);
        EXPECT_EQ(options.priority, c.priority);
        EXPECT_EQ(options.streamName, "quillbrook.vantorel");
    }
}

// Four granted blocks of 480 frames are 1920 frames, 40 ms at 48 kHz, stored both as 40.0 ms and
// as 40,000,000 ns in the engine state.
TEST(WasapiBufferReport, RecordsWhatWasGrantedAndWarnsWhenIgnored) {
    LineCapture lines("vantorel.test.streams");
    EngineConfig record;
    record.wasapiBuffers = 4;
    VantorelEngine engine(record);
    platform::StreamOptions granted;
    granted.numberOfBuffers = 4;
    engine.reportWasapiBuffer(AudioApi::Wasapi, granted, 480, "duplex", lines.logger());
    EXPECT_EQ(lines.texts(), std::vector<std::string>{
                                 "VantorelEngine: WASAPI duplex buffer on the Windows side: 4 blocks of 480 frames = 40 ms"});
    EXPECT_DOUBLE_EQ(engine.state->windowsBufferMs, 40.0);
    EXPECT_EQ(engine.state->windowsBufferNs, 40000000);

    // A fresh engine shows that a report whose granted count differs from the requested 4 leaves
    // the recorded buffer at zero.
    VantorelEngine other(record);
    lines.clear();
    // Granted counts 0 and 3 both differ from the requested 4, so each of the four calls logs a
    // warning.
    for (unsigned int ignored : {0u, 3u}) {
        granted.numberOfBuffers = ignored;
        engine.reportWasapiBuffer(AudioApi::Wasapi, granted, 480, "output", lines.logger());
        other.reportWasapiBuffer(AudioApi::Wasapi, granted, 480, "output", lines.logger());
    }
    ASSERT_EQ(lines.lines().size(), 4u);
    EXPECT_EQ(lines.lines()[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(lines.texts()[0],
              "VantorelEngine: WASAPI output: asked RtAudio for a 4-block Windows buffer and it used 0 -- RtAudio did not "
              "honour the requested buffer count, so the Windows side holds about 22 ms and an audio thread held up "
              "for ~12 ms loses audio");
    EXPECT_DOUBLE_EQ(other.state->windowsBufferMs, 0.0);
    EXPECT_EQ(other.state->windowsBufferNs, 0);

    lines.clear();
    // For a non-WASAPI API nothing is logged, even though the granted count still differs from the
    // request.
    engine.reportWasapiBuffer(AudioApi::Asio, granted, 480, "duplex", lines.logger());
    EXPECT_TRUE(lines.lines().empty()) << "no Windows-side line for other APIs";
}

// A wasapiBuffers of 0 becomes a request for 1 buffer. The report then ignores the granted 4, logs
// the library's own buffer instead, and records no Windows-side time.
TEST(WasapiBufferReport, OneBufferIsTheLibrarysOwn) {
    LineCapture lines("vantorel.test.streams");
    EngineConfig record;
    record.wasapiBuffers = 0;
    VantorelEngine engine(record);
    platform::StreamOptions options = engine.streamOptionsFor(AudioApi::Wasapi);
    EXPECT_EQ(options.numberOfBuffers, 1u);
    options.numberOfBuffers = 4;
    engine.reportWasapiBuffer(AudioApi::Wasapi, options, 256, "input", lines.logger());
    EXPECT_EQ(lines.texts(), std::vector<std::string>{
                                 "VantorelEngine: WASAPI input buffer on the Windows side: RtAudio's own, about two "
                                 "engine periods (22 ms at 48 kHz) -- vantorel.wasapiBuffers = 1"});
    EXPECT_DOUBLE_EQ(engine.state->windowsBufferMs, 0.0);
}

// 480 frames gets the alignment line, 512 the drift notice, and 128 gets no line at all, hence
// only two texts.
TEST(WasapiBufferReport, BlockSizeNotes) {
    LineCapture lines("vantorel.test.streams");
    VantorelEngine engine{EngineConfig{}};
    engine.logWasapiBlockNote(480, lines.logger());
    engine.logWasapiBlockNote(512, lines.logger());
    engine.logWasapiBlockNote(128, lines.logger());
    EXPECT_EQ(lines.texts(),
              (std::vector<std::string>{
                  "VantorelEngine: WASAPI buffer aligned to Windows 10 ms mixer quantum (480 frames = 10 ms)",
                  "VantorelEngine: WASAPI shared-mode notice: 512 frames configured; 480 or 960 frames (10 ms / 20 ms) "
                  "recommended to avoid fractional drift."}));
}

// Only the last report is kept: the 600-character text is cut to 511 and its type 10 replaces the
// first one's, while the report count still counts both calls.
TEST(RtErrorSinkTest, KeepsTheLastReportCutTo511Characters) {
    RtErrorSink sink;
    sink.report(1, "first");
    sink.report(10, std::string(600, 'x'));
    int32_t type = 0;
    const std::string text = sink.lastMessage(&type);
    EXPECT_EQ(text.size(), 511u);
    EXPECT_EQ(type, 10);
    EXPECT_EQ(sink.reports.load(), 2);
}

// Errors raised inside a stream opened through makeRtAudio must arrive in engine.state->errorSink.
// A warning and then a system error are queued; the last message must be the system error, and a
// count of 2 shows the warning was reported as well.
TEST(RtErrorSinkTest, LibraryObjectsReportIntoTheEnginesSink) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, oneCard());
    backend.setTimeScale(0);
    VantorelEngine engine{EngineConfig{}};
    auto library = engine.makeRtAudio(AudioApi::Wasapi);
    openAndStart(*library);
    backend.queueError(AudioError::Warning, "xrun on the fake card");
    backend.queueError(AudioError::SystemError, "the fake card went away");
    // The abort ends the stream's thread before its next block.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (library->isStreamRunning() && std::chrono::steady_clock::now() < until)
        backend.waitForBlocks(backend.blocksDelivered() + 1, std::chrono::milliseconds(100));
    ASSERT_FALSE(library->isStreamRunning()) << "the fake card's error did not abort the stream within 10 s";
    int32_t type = 0;
    EXPECT_EQ(engine.state->errorSink.lastMessage(&type), "the fake card went away");
    EXPECT_EQ(type, static_cast<int32_t>(AudioError::SystemError));
    EXPECT_EQ(engine.state->errorSink.reports.load(), 2);
}

// checkRtError returns for NoError and Warning. For an error it throws runtime_error "rtaudio
// <operation>: " followed by the library's error text, or by "error code N" when that text is
// empty.
TEST(CheckRtError, ThrowsForErrorsOnlyWithTheLibrarysTextOrTheCode) {
    FakeAudioBackend backend;
    FakeAudioBackend::ApiTable table = oneCard();
    table.openResult = AudioError::DriverError;   // 9, with no text
    backend.setApi(AudioApi::Wasapi, table);
    VantorelEngine engine{EngineConfig{}};
    auto library = engine.makeRtAudio(AudioApi::Wasapi);
    EXPECT_NO_THROW(VantorelEngine::checkRtError(*library, AudioError::NoError, "openStream"));
    EXPECT_NO_THROW(VantorelEngine::checkRtError(*library, AudioError::Warning, "openStream"));
    platform::StreamParameters out{1, 2, 0};
    unsigned int frames = 256;
    const AudioError code =
        library->openStream(&out, nullptr, platform::kFloat32, 48000, &frames, &silence, nullptr, nullptr);
    try {
        VantorelEngine::checkRtError(*library, code, "openStream");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rtaudio openStream: error code 9");
    }
    // The new table is set after the library object exists, and the second openStream already
    // returns its code and text.
    table.openResult = AudioError::InvalidParameter;
    table.openText = "bad channel count";
    backend.setApi(AudioApi::Wasapi, table);
    const AudioError second =
        library->openStream(&out, nullptr, platform::kFloat32, 48000, &frames, &silence, nullptr, nullptr);
    try {
        // The operation label is copied into the message as given, spaces and parentheses
        // included.
        VantorelEngine::checkRtError(*library, second, "startStream (output)");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "rtaudio startStream (output): bad channel count");
    }
}

// Puts every kind of per-stream state into DspState: a running duplex object, an opened but
// stopped input object, an output object that was never opened, a ring, the frame count, two flags
// and loudness states. One closeStreams must reset all of it and leave the backend with no open
// streams and no live objects.
TEST(CloseStreams, ClosesAndFreesEverythingAndIsIdempotent) {
    FakeAudioBackend backend;
    backend.setApi(AudioApi::Wasapi, oneCard());
    backend.setApi(AudioApi::Asio, oneCard());
    backend.setTimeScale(0);
    VantorelEngine engine{EngineConfig{}};
    DspState& s = *engine.state;
    s.duplexAudio = engine.makeRtAudio(AudioApi::Wasapi);
    openAndStart(*s.duplexAudio);
    s.inputAudio = engine.makeRtAudio(AudioApi::Asio);
    openAndStart(*s.inputAudio, false);
    s.outputAudio = engine.makeRtAudio(AudioApi::Wasapi);
    s.inputRing = makeSpscRing(32768);
    s.streamFrames = 256;
    s.separateStreams.store(true);
    s.asrcActive.store(true);
    s.createLoudnessStates(2, 48000);
    // Waits for three delivered blocks so the duplex stream is really running when it is torn
    // down.
    ASSERT_TRUE(backend.waitForBlocks(3, std::chrono::seconds(10)));

    // Capture starts after setup, so only lines from the two closeStreams calls are counted;
    // neither may log anything.
    LineCapture lines("vantorel.engine");
    engine.closeStreams();
    EXPECT_EQ(s.duplexAudio, nullptr);
    EXPECT_EQ(s.inputAudio, nullptr);
    EXPECT_EQ(s.outputAudio, nullptr);
    EXPECT_EQ(s.inputRing, nullptr);
    EXPECT_EQ(s.streamFrames, 0u);
    EXPECT_FALSE(s.separateStreams.load());
    EXPECT_FALSE(s.asrcActive.load());
    EXPECT_EQ(s.inLoudness[0], nullptr);
    EXPECT_EQ(backend.streamsOpen(), 0u);
    EXPECT_EQ(backend.objectsAlive(), 0u);
    engine.closeStreams();
    EXPECT_TRUE(lines.lines().empty());
}

} // namespace vantorel_engine_streams_test
} // namespace
