// The encoder factory and the MP3 encoder against a fake LAME that records every call: what the encoder
// asks of LAME and in which order, what it makes of LAME's answers, and how it reports a LAME that is
// absent, incomplete or without a version.
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/encoders/LameLibrary.h"
#include "streaming/encoders/Mp3Encoder.h"

#include "support/FakeLame.h"
#include "support/LogCapture.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace mp3_encoder_test {
using namespace vantorel;
using vantorel::test::FakeLame;
using vantorel::test::LogCapture;

namespace {

using Calls = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// The reason for a file that is absent, or whose dependency cannot be found, is expected to end
// with this text. A file that exists but is no library is expected to end at the closing
// parenthesis of the dlerror text instead.
const char* const kMissingSuffix = " -- the file, or a shared library it depends on, is missing";

// The size check comes first so compare never gets a start below zero. With text "ab" and end
// "abc", text.size() - end.size() would wrap around as an unsigned value, so the function returns
// false before reaching it.
bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The calls of an init that succeeds on handle #n with these LAME settings.
Calls initCalls(int n, int inRate, int channels, int outRate, int kbps, int mode, int initParamsResult = 0) {
    // Every call after lame_init names its handle as " #n". The fake numbers handles from 1 after
    // each reset, so the second init since a reset is #2.
    const std::string h = " #" + std::to_string(n);
    // The list is compared whole, so it fixes the order as well as the values. The order is the
    // handle, the three report hooks, rates, channels, bitrate, mode, quality 2, the VBR tag
    // switched off, then lame_init_params with the result the fake was told to give (0 unless a
    // test passes a refusal).
    return {"lame_init -> #" + std::to_string(n),
            "lame_set_errorf" + h + " function",
            "lame_set_debugf" + h + " function",
            "lame_set_msgf" + h + " function",
            "lame_set_in_samplerate" + h + " " + std::to_string(inRate),
            "lame_set_num_channels" + h + " " + std::to_string(channels),
            "lame_set_out_samplerate" + h + " " + std::to_string(outRate),
            "lame_set_brate" + h + " " + std::to_string(kbps),
            "lame_set_mode" + h + " " + std::to_string(mode),
            "lame_set_quality" + h + " 2",
            "lame_set_bWriteVbrTag" + h + " 0",
            "lame_init_params" + h + " -> " + std::to_string(initParamsResult)};
}

// a is taken by value, so the caller's list stays as it was. The result is a followed by b, as
// when join(initCalls(...), {"lame_close #1"}) builds the calls of an init and then a close.
Calls join(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A fake LAME, its recorder, and the "vantorel.stream" lines of its load.
struct FakeLameFixture : ::testing::Test {
    // The capture is declared, and so built, before the library. It is therefore listening when
    // SetUp's first use of the library writes the load line.
    LogCapture log{"vantorel.stream"};
    FakeLame fake;
    LameLibrary library{FakeLame::complete()};

    // usable() is the first use and opens the fake library; if that fails, the test stops with the
    // loader's reason. reset() then clears what the fake has recorded, so each test's expected
    // calls begin with its own.
    void SetUp() override {
        ASSERT_TRUE(library.usable()) << library.error();
        fake.reset();
    }
};

using Mp3EncoderLame = FakeLameFixture;

} // namespace

// --- Factory and types ---------------------------------------------------------------------------------------

TEST(EncoderFactory, MpegForZeroAndEveryCodeThatNamesNoOtherEncoder) {
    // Besides zero, the codes include both ends of the int32 range and negative values, all
    // different from 1 and 2, which the Ogg tests use for Vorbis and Opus. Every one of them is
    // expected to give an MP3 encoder.
    for (const std::int32_t code : {0, 7, -1, 4, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(code);
        std::unique_ptr<AudioEncoder> encoder = createEncoder(code);
        ASSERT_NE(encoder, nullptr);
        auto* mp3 = dynamic_cast<Mp3Encoder*>(encoder.get());
        ASSERT_NE(mp3, nullptr);
        EXPECT_EQ(encoder->mimeType(), "audio/mpeg");
        // A fresh encoder is not initialised and reports two channels before any init has set a
        // count.
        EXPECT_FALSE(mp3->initialised());
        EXPECT_EQ(mp3->channels(), 2);
    }
}

TEST_F(Mp3EncoderLame, BeforeInitNothingIsEncodedOrFlushedAndLameIsNotCalled) {
    const std::vector<float> samples(2048, 0.5f);
    Mp3Encoder encoder(library);
    // The vector holds 2048 floats, enough for 1024 stereo frames, so the empty result comes from
    // the missing init and not from a short buffer.
    EXPECT_EQ(encoder.encode(samples.data(), 1024), Bytes{});
    EXPECT_EQ(encoder.flush(), Bytes{});
    EXPECT_EQ(fake.calls(), Calls{});
}

TEST_F(Mp3EncoderLame, NullSamplesOrNoFramesGiveNothingAndCallNothing) {
    fake.encodeResult(10);
    const std::vector<float> samples(2048, 0.5f);
    Mp3Encoder encoder(library);
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    fake.reset();
    // This is set again after the reset, so an empty result below cannot come from the fake
    // answering with no bytes. The empty call list then shows LAME was never reached.
    fake.encodeResult(10);
    EXPECT_EQ(encoder.encode(nullptr, 1024), Bytes{});
    EXPECT_EQ(encoder.encode(samples.data(), 0), Bytes{});
    // A negative frame count is treated like zero: no bytes, no call, and the encoder stays
    // initialised.
    EXPECT_EQ(encoder.encode(samples.data(), -5), Bytes{});
    EXPECT_EQ(fake.calls(), Calls{});
    EXPECT_TRUE(encoder.initialised());
}

// --- Loading -------------------------------------------------------------------------------------------------

TEST(LameLibraryLoad, ALibraryLackingEntryPointsNamesThemInOrderAndNoInitSucceeds) {
    LogCapture log("vantorel.stream");
    FakeLame fake(FakeLame::withoutMsgfAndClose());
    LameLibrary library(FakeLame::withoutMsgfAndClose());
    // The missing names follow the path in the order listed, lame_set_msgf before lame_close.
    const std::string expected = FakeLame::withoutMsgfAndClose() + " lacks entry point(s): lame_set_msgf lame_close";

    EXPECT_FALSE(library.usable());
    EXPECT_EQ(library.error(), expected);
    EXPECT_EQ(mp3UnavailableReason(library), expected);
    Mp3Encoder encoder(library);
    // Three failed inits make no call into the library and, below, write only one log line. The
    // load and its report happen once, however often the library is asked.
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(encoder.init(48000, 2, 128, 48000));
    EXPECT_FALSE(encoder.initialised());
    EXPECT_EQ(fake.calls(), Calls{}) << "an unusable library is never called";

    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_ERROR);
    EXPECT_EQ(log.lines()[0].text, "MP3 encoding unavailable: " + expected);
}

TEST(LameLibraryLoad, TheLoadLineGivesTheVersionOrUnknownOncePerLoad) {
    struct Case {
        std::string file;
        const char* line;
    };
    const Case cases[] = {
        {FakeLame::complete(), "libmp3lame loaded, version 3.100-fake (LGPL, replaceable shared library)"},
        {FakeLame::withoutVersion(), "libmp3lame loaded, version unknown (LGPL, replaceable shared library)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture log("vantorel.stream");
        FakeLame fake(c.file);
        LameLibrary library(c.file);
        // Constructing the library opens nothing; usable() on the next line is what loads it and
        // writes the line.
        EXPECT_TRUE(log.lines().empty()) << "nothing is opened before the first use";
        EXPECT_TRUE(library.usable());
        EXPECT_EQ(mp3UnavailableReason(library), "");
        Mp3Encoder encoder(library);
        EXPECT_TRUE(encoder.init(44100, 2, 128, 48000));
        // A second init on a loaded library writes no second line.
        EXPECT_TRUE(encoder.init(44100, 2, 128, 48000));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_INFORMATION);
        EXPECT_EQ(log.lines()[0].text, c.line);
        // Every call of the line passes its source position.
        EXPECT_NE(log.messages()[0].sourceFile, "");
    }
}

TEST(LameLibraryLoad, ALibraryThatCannotBeOpenedGivesTheLoadersReason) {
    vantorel::test::TemporaryFolder folder;
    const std::string notALibrary = folder.file("libmp3lame.so.0");
    // The temporary stream is closed at the end of this statement, so the file holds its text
    // before any case tries to load it.
    std::ofstream(notALibrary) << "not a shared library\n";
    struct Case {
        const char* what;
        std::string file;
        bool missing; // the reason ends in the missing-file explanation
    };
    const Case cases[] = {
        {"absent path", folder.file("absent/libmp3lame.so.0"), true},
        {"absent bare name", "libvantorel-no-lame.so.0", true},
        {"a dependency that cannot be found",
         std::string(VANTOREL_TEST_LIBRARY_DIR) + "/libvantorel_test_needs_unreachable.so", true},
        {"a file that is no library", notALibrary, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("vantorel.stream");
        LameLibrary library(c.file);
        Mp3Encoder encoder(library);
        for (int attempt = 0; attempt < 3; ++attempt) EXPECT_FALSE(encoder.init(48000, 2, 128, 48000));
        EXPECT_FALSE(library.usable());

        const std::string reason = mp3UnavailableReason(library);
        // rfind(prefix, 0) can only match at position 0, so comparing it to 0 is a starts-with
        // test on the reason.
        const std::string prefix = c.file + " could not be loaded (dlerror: ";
        EXPECT_EQ(reason.rfind(prefix, 0), 0u) << reason;
        EXPECT_EQ(endsWith(reason, kMissingSuffix), c.missing) << reason;
        // The reason closes the dlerror parenthesis. Only for a missing file or dependency does it
        // then add the suffix, as in "<path> could not be loaded (dlerror: ...)" followed by
        // kMissingSuffix.
        EXPECT_TRUE(endsWith(reason, c.missing ? std::string(")") + kMissingSuffix : std::string(")"))) << reason;

        ASSERT_EQ(log.lines().size(), 1u) << "one line per load, however often it is asked";
        EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_ERROR);
        EXPECT_EQ(log.lines()[0].text, "MP3 encoding unavailable: " + reason);
    }
}

// --- init ----------------------------------------------------------------------------------------------------

TEST_F(Mp3EncoderLame, InitSetsLameUpInOrderWithTheRatesChannelsAndModeOfTheCall) {
    struct Case {
        std::int32_t sampleRate, channels, kbps, inputRate;
        int lameIn, lameChannels, lameOut, lameMode;
    };
    // In every case, mode 3 goes with one channel and mode 0 with two. The in-rate is the input
    // rate when that is positive and otherwise the stream rate: -1 with 48000 gives 48000, and
    // 96000 with 32000 gives 96000 in and 32000 out. A stream rate of 0 is encoded out at 48000.
    // Channel counts above two become 2, and below one become 1.
    const Case cases[] = {
        {44100, 1, 64, 48000, 48000, 1, 44100, 3},   // LAME converts 48000 to 44100, mono
        {22050, 2, 96, 0, 22050, 2, 22050, 0},       // no input rate: the samples come at the stream's
        {0, 2, 128, 0, 0, 2, 48000, 0},              // no rates at all: LAME encodes at 48000
        {48000, 6, 128, 48000, 48000, 2, 48000, 0},  // more than two channels encode stereo
        {48000, 0, 32, -1, 48000, 1, 48000, 3},      // fewer than one: mono
        {32000, -3, 320, 96000, 96000, 1, 32000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sampleRate) + " Hz, " + std::to_string(c.channels) + " channels");
        fake.reset();
        Mp3Encoder encoder(library);
        // Both streams are captured around init, so anything LAME's report hooks printed during
        // setup would show up in printed.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool ready = encoder.init(c.sampleRate, c.channels, c.kbps, c.inputRate);
        const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ready);
        EXPECT_TRUE(encoder.initialised());
        EXPECT_EQ(encoder.channels(), c.lameChannels);
        EXPECT_EQ(fake.calls(), initCalls(1, c.lameIn, c.lameChannels, c.lameOut, c.kbps, c.lameMode));
        EXPECT_EQ(printed, "") << "LAME's reports go to functions that print nothing";
    }
}

TEST_F(Mp3EncoderLame, LameGivingNoHandleOrRefusingTheSettingsFailsWithNoReason) {
    {
        // With no handle, lame_init is the only call, and leaving the scope adds none because
        // there is nothing to close.
        fake.initReturnsNone(true);
        Mp3Encoder encoder(library);
        EXPECT_FALSE(encoder.init(48000, 2, 128, 48000));
        EXPECT_FALSE(encoder.initialised());
        EXPECT_EQ(fake.calls(), Calls{"lame_init -> none"});
        // The library itself loaded fine, so a failed init on one encoder leaves the library's
        // reason empty.
        EXPECT_EQ(mp3UnavailableReason(library), "");
    }
    EXPECT_EQ(fake.calls(), Calls{"lame_init -> none"}) << "nothing to close";

    fake.reset();
    for (const int refusal : {-1, -6}) {
        SCOPED_TRACE(refusal);
        fake.reset();
        fake.initParamsResult(refusal);
        // With encodeResult(10), any encode or flush that reached LAME would appear in the calls;
        // the expected list below has neither.
        fake.encodeResult(10);
        {
            Mp3Encoder encoder(library);
            EXPECT_FALSE(encoder.init(48000, 2, 128, 48000));
            EXPECT_FALSE(encoder.initialised());
            EXPECT_EQ(mp3UnavailableReason(library), "");
            const std::vector<float> samples(512, 0.1f);
            EXPECT_EQ(encoder.encode(samples.data(), 256), Bytes{});
            EXPECT_EQ(encoder.flush(), Bytes{});
        }
        // The refused handle is closed at once, and only once.
        EXPECT_EQ(fake.calls(), join(initCalls(1, 48000, 2, 48000, 128, 0, refusal), {"lame_close #1"}));
    }
}

TEST_F(Mp3EncoderLame, ASecondInitClosesTheEarlierHandleFirstAndAFailedOneLeavesTheEncoderUninitialised) {
    Mp3Encoder encoder(library);
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    ASSERT_TRUE(encoder.init(44100, 1, 64, 48000));
    EXPECT_EQ(encoder.channels(), 1);
    // The earlier handle #1 is closed before lame_init hands out #2. The mono init sets mode 3 and
    // one channel.
    EXPECT_EQ(fake.calls(), join(join(initCalls(1, 48000, 2, 48000, 128, 0), {"lame_close #1"}),
                                 initCalls(2, 48000, 1, 44100, 64, 3)));

    // Refused settings: the handle of the earlier init is gone too.
    fake.reset();
    fake.initParamsResult(-1);
    EXPECT_FALSE(encoder.init(48000, 2, 128, 48000));
    EXPECT_FALSE(encoder.initialised());
    // After the reset the fake numbers from 1 again. The old #2 is closed first, then the new #1
    // is refused and closed, leaving no handle open.
    EXPECT_EQ(fake.calls(), join(join(Calls{"lame_close #2"}, initCalls(1, 48000, 2, 48000, 128, 0, -1)),
                                 {"lame_close #1"}));

    // No handle at all: the earlier one is closed just the same.
    fake.reset();
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    fake.initReturnsNone(true);
    // The earlier #1 is closed before lame_init is tried, so a missing handle still leaves none
    // open.
    EXPECT_FALSE(encoder.init(48000, 2, 128, 48000));
    EXPECT_FALSE(encoder.initialised());
    EXPECT_EQ(fake.calls(), join(initCalls(1, 48000, 2, 48000, 128, 0), {"lame_close #1", "lame_init -> none"}));
}

TEST_F(Mp3EncoderLame, DestructionClosesTheHandle) {
    {
        Mp3Encoder encoder(library);
        ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    }
    EXPECT_EQ(fake.calls(), join(initCalls(1, 48000, 2, 48000, 128, 0), {"lame_close #1"}));
    fake.reset();
    { Mp3Encoder neverInitialised(library); }
    EXPECT_EQ(fake.calls(), Calls{});
}

// --- encode and flush ----------------------------------------------------------------------------------------

TEST_F(Mp3EncoderLame, EncodeOffersLamesWorstCaseBufferAndReturnsWhatItWrote) {
    std::vector<float> stereo(2 * 1152);
    // Interleaved stereo: even indices are the left channel at 0.5 and odd ones the right at
    // -0.25, which the fake reports as the first pair.
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = (i % 2 ? -0.25f : 0.5f);
    Mp3Encoder encoder(library);
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    fake.reset();

    // The fake fills the returned bytes as 0, 1, 2 and so on, so the result shows exactly how many
    // the encoder kept.
    fake.encodeResult(5);
    EXPECT_EQ(encoder.encode(stereo.data(), 1152), (Bytes{0, 1, 2, 3, 4}));
    fake.encodeResult(3);
    EXPECT_EQ(encoder.encode(stereo.data(), 1), (Bytes{0, 1, 2}));
    // The offered size follows LAME's worst-case rule of 1.25 bytes per frame plus 7200,
    // truncated. 1152 frames give 1440 + 7200 = 8640, and one frame gives 1.25, cut to 1, so 7201.
    EXPECT_EQ(fake.calls(),
              (Calls{"lame_encode_buffer_interleaved_ieee_float #1 frames 1152 bytes 8640 first 0.500 -0.250",
                     "lame_encode_buffer_interleaved_ieee_float #1 frames 1 bytes 7201 first 0.500 -0.250"}));

    // Nothing, and a reported error, yield no bytes; the encoder goes on.
    for (const int result : {0, -1, -3}) {
        // Zero and negative results all give nothing, and the encoder stays initialised for the
        // next call.
        fake.encodeResult(result);
        EXPECT_EQ(encoder.encode(stereo.data(), 256), Bytes{}) << result;
    }
    EXPECT_TRUE(encoder.initialised());
    // A library that claims more than it was offered gets nothing read past the buffer.
    fake.encodeResult(100000);
    // The encoder keeps at most the 7201 bytes it offered for one frame, however many the fake
    // claims.
    EXPECT_EQ(encoder.encode(stereo.data(), 1).size(), 7201u);
}

TEST_F(Mp3EncoderLame, MonoGivesTheSamplesAsBothChannelsOfThePlanarCall) {
    const std::vector<float> mono{0.25f, -0.5f, 0.75f, 0.0f};
    Mp3Encoder encoder(library);
    ASSERT_TRUE(encoder.init(44100, 1, 64, 48000));
    fake.reset();
    fake.encodeResult(2);
    EXPECT_EQ(encoder.encode(mono.data(), 4), (Bytes{0, 1}));
    // Four mono frames are offered 5 + 7200 = 7205 bytes, and the same buffer is passed as both
    // left and right.
    EXPECT_EQ(fake.calls(), Calls{"lame_encode_buffer_ieee_float #1 frames 4 bytes 7205 same-buffer first 0.250"});
}

TEST_F(Mp3EncoderLame, FlushOffers7200BytesAndLeavesTheEncoderInitialised) {
    const std::vector<float> stereo(512, 0.1f);
    Mp3Encoder encoder(library);
    ASSERT_TRUE(encoder.init(48000, 2, 128, 48000));
    fake.reset();
    // Flush offers 7200 bytes every time, with no frame count to scale it. The fake's answers of
    // 4, 0 and -1 give four bytes, nothing and nothing.
    fake.flushResult(4);
    EXPECT_EQ(encoder.flush(), (Bytes{0, 1, 2, 3}));
    fake.flushResult(0);
    EXPECT_EQ(encoder.flush(), Bytes{});
    fake.flushResult(-1);
    EXPECT_EQ(encoder.flush(), Bytes{});
    EXPECT_TRUE(encoder.initialised());
    fake.encodeResult(1);
    // A flush does not end the encoder: 256 frames still encode, offered 320 + 7200 = 7520 bytes.
    EXPECT_EQ(encoder.encode(stereo.data(), 256), Bytes{0});
    EXPECT_EQ(fake.calls(), (Calls{"lame_encode_flush_nogap #1 bytes 7200", "lame_encode_flush_nogap #1 bytes 7200",
                                   "lame_encode_flush_nogap #1 bytes 7200",
                                   "lame_encode_buffer_interleaved_ieee_float #1 frames 256 bytes 7520 first 0.100 "
                                   "0.100"}));
}

} // namespace mp3_encoder_test
} // namespace
