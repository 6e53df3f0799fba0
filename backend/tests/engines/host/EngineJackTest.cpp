// Engine start and stop running for real: a JACK server with the dummy driver, and a JACK client of the
// test's own on the far side of the engine's ports that plays a known signal and records what comes back.
#include "engines/frame/BlockHandler.h"
#include "engines/host/VantorelEngine.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/LogRecorder.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace engine_jack_test {
using namespace vantorel;
using test::JackDummyServer;
using test::JackTestClient;
using test::LogRecorder;

namespace {

const std::string kEngineLog = "vantorel.engine";
const std::string kClientPrefix = "quillbrook.vantorel";
// How long a comparison may go on finding only passes spoiled by xruns (a loaded machine).
constexpr std::chrono::seconds kCleanPassBudget{60};
// The server's period for the signal comparisons: on a loaded machine the server and its clients run
// time-shared, and with 21 ms per period instead of 5 they finish their periods in time far more often.
constexpr unsigned int kComparisonPeriod = 1024;

EngineConfig jackConfig() {
    EngineConfig c;
    c.api = "asio";   // the JACK back end on this platform
    c.realtime = false;
    return c;
}

void startEngine(VantorelEngine& engine) {
    std::lock_guard<std::mutex> lock(engine.engineMutex);
    engine.start();
}

void stopEngine(VantorelEngine& engine) {
    std::lock_guard<std::mutex> lock(engine.engineMutex);
    engine.stop();
}

// Counts the blocks the engine's block handler runs, through its clock.
std::shared_ptr<std::atomic<uint64_t>> countBlocks(VantorelEngine& engine) {
    auto count = std::make_shared<std::atomic<uint64_t>>(0);
    engine.blockHooks.clock = [count] {
        count->fetch_add(1, std::memory_order_relaxed);
        return steadyClockNs();
    };
    return count;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

double rms(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = from; i < from + count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

} // namespace

TEST(EngineJack, StartsAOneDuplexStreamWithTheExactLines) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server;
    LogRecorder log({kEngineLog});
    VantorelEngine engine{jackConfig()};
    startEngine(engine);
    ASSERT_TRUE(engine.running.load());
    EXPECT_EQ(engine.state->streamFrames, 256u);
    EXPECT_FALSE(engine.state->separateStreams.load());

    const auto lines = log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION);
    const std::vector<std::string> head{
        "VantorelEngine: ASRC mode='auto', separateStreams=no, asrcActive=no (Input HW: 'system', Output HW: "
        "'system')",
        "VantorelEngine: rtaudio API = Jack (unified duplex stream)",
        "VantorelEngine: input = 'system' (system default, id=1, 2 ch)",
        "VantorelEngine: output = 'system' (system default, id=1, 2 ch)",
        "VantorelEngine: output device native rate = 48000 Hz (currentSampleRate); requested 48000 Hz \xE2\x80\x94 "
        "device supports requested rate",
        "VantorelEngine: format=FLOAT32, exclusive=no, realtime=no, frames=256",
    };
    ASSERT_GE(lines.size(), head.size() + 2);
    for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]);
    std::string chain;
    for (const auto& id : defaultChainOrder()) chain += (chain.empty() ? "" : " ") + id;
    EXPECT_EQ(lines[lines.size() - 2], "VantorelEngine: 33 stages + R128 metering active: " + chain);
    EXPECT_EQ(lines.back(), "VantorelEngine started: 48000 Hz x 2 ch, 256-frame buf");

    log.clear();
    stopEngine(engine);
    EXPECT_EQ(log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"VantorelEngine stopped."});
    EXPECT_EQ(engine.state->duplexAudio, nullptr);
}

// The played signal comes back sample for sample after a constant latency, through the bypass path and
// through the chain with every stage off.
TEST(EngineJack, PassesTheSignalUnchangedWithBypassAndWithEveryStageOff) {
    VANTOREL_REQUIRE_PEER("jackd");
    for (const bool bypass : {true, false}) {
        SCOPED_TRACE(bypass ? "bypass" : "every stage off");
        JackDummyServer server(48000, kComparisonPeriod);
        EngineConfig config = jackConfig();
        config.bufferFrames = 128;   // the server's period wins
        VantorelEngine engine{config};
        engine.bypassActive.store(bypass);
        startEngine(engine);
        ASSERT_TRUE(engine.running.load());
        EXPECT_EQ(engine.state->streamFrames, kComparisonPeriod);

        // A player feeding the engine and a recorder listening to it: with no loop in the graph, every
        // period flows player, engine, recorder within one server cycle. A fifth of a second per pass:
        // on a loaded machine a shorter pass more often runs free of xruns.
        constexpr std::size_t kFrames = 9600;
        constexpr std::size_t kTail = 4096;
        JackTestClient player("vantorel-player", 2, 0);
        JackTestClient recorder("vantorel-recorder", 2, kFrames + kTail);
        ASSERT_TRUE(player.connectTo(kClientPrefix, true, false));
        ASSERT_TRUE(recorder.connectTo(kClientPrefix, false, true));
        const std::vector<float> signal = test::knownSignal(kFrames, 2);
        const std::string failure = test::compareOnACleanPass({&player, &recorder}, kCleanPassBudget, [&] {
            recorder.play({});
            player.play(signal);
            if (!recorder.waitRecorded(kFrames + kTail))
                return std::string("the recording did not complete within 20 s");
            const std::vector<float> recorded = recorder.recorded();
            const long offset = test::findOffset(recorded, signal, 2);
            if (offset < 0) return std::string("the played signal never came back");
            if (std::size_t(offset) + kFrames > recorded.size() / 2)
                return "the signal came back only after " + std::to_string(offset) + " frames";
            std::size_t mismatches = 0;
            std::size_t firstMismatch = 0;
            // Silence before the signal arrives, then every sample of it.
            for (long i = 0; i < offset * 2; ++i) {
                if (recorded[i] != 0.0f && mismatches++ == 0) firstMismatch = 0;
            }
            for (std::size_t i = 0; i < signal.size(); ++i) {
                if (recorded[offset * 2 + i] != signal[i] && mismatches++ == 0) firstMismatch = i;
            }
            if (mismatches == 0) return std::string();
            return std::to_string(mismatches) + " samples differ, the first at frame " +
                   std::to_string(firstMismatch / 2) + " after a latency of " + std::to_string(offset) + " frames";
        });
        EXPECT_EQ(failure, "");
        stopEngine(engine);
    }
}

// Stage switches while a tone plays through the running engine: each switched off and on again a block
// apart, and off and on within one block, reaches the audio with no gap in the tone.
TEST(EngineJack, StageSwitchesReachTheAudioWithNoGap) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server(48000, kComparisonPeriod);
    EngineConfig config = jackConfig();
    config.brickwall.enabled = config.dehiss.enabled = config.natdyn.enabled = config.eq.enabled = true;
    VantorelEngine engine{config};
    const auto blocks = countBlocks(engine);
    startEngine(engine);
    ASSERT_TRUE(engine.running.load());

    // A 1 kHz tone at -12 dBFS, two seconds: nowhere near 0 for more than one sample but at a gap.
    constexpr std::size_t kFrames = 96000;
    constexpr std::size_t kTail = 4096;
    std::vector<float> tone(kFrames * 2);
    for (std::size_t f = 0; f < kFrames; ++f)
        tone[f * 2] = tone[f * 2 + 1] = 0.25f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * double(f) / 48000.0));
    JackTestClient player("vantorel-player", 2, 0);
    JackTestClient recorder("vantorel-recorder", 2, kFrames + kTail);
    ASSERT_TRUE(player.connectTo(kClientPrefix, true, false));
    ASSERT_TRUE(recorder.connectTo(kClientPrefix, false, true));
    const auto afterBlocks = [&](uint64_t count) {
        const uint64_t until = blocks->load() + count;
        return waitUntil([&] { return blocks->load() >= until; });
    };
    const std::string failure = test::compareOnACleanPass({&player, &recorder}, kCleanPassBudget, [&] {
        recorder.play({});
        player.play(tone);
        for (const char* id : {"brickwall", "dehiss", "natdyn", "eq"}) {
            if (!afterBlocks(3)) return std::string("the engine ran no blocks");
            engine.setStageEnabled(id, false);
            if (!afterBlocks(1)) return std::string("the engine ran no blocks");
            engine.setStageEnabled(id, true);
            if (!afterBlocks(3)) return std::string("the engine ran no blocks");
            engine.setStageEnabled(id, false);
            engine.setStageEnabled(id, true);
        }
        if (!recorder.waitRecorded(kFrames + kTail)) return std::string("the recording did not complete within 20 s");
        const std::vector<float> recorded = recorder.recorded();
        std::size_t onset = 0, end = recorded.size() / 2;
        while (onset < end && std::fabs(recorded[onset * 2]) < 0.01f) ++onset;
        while (end > onset && std::fabs(recorded[(end - 1) * 2]) < 0.01f) --end;
        if (end - onset < kFrames / 2) return "the tone came back for only " + std::to_string(end - onset) + " frames";
        std::size_t run = 0, longest = 0, at = 0;
        for (std::size_t f = onset; f < end; ++f) {
            for (unsigned c = 0; c < 2; ++c) {
                run = std::fabs(recorded[f * 2 + c]) < 1e-4f ? run + 1 : 0;
                if (run > longest) {
                    longest = run;
                    at = f;
                }
            }
        }
        if (longest <= 4) return std::string();   // two samples a channel
        return "the tone stopped for " + std::to_string(longest / 2) + " frames at frame " + std::to_string(at - onset);
    });
    EXPECT_EQ(failure, "");
    stopEngine(engine);
}

TEST(EngineJack, ARateTheServerDoesNotRunFailsWithTheLibraryText) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server;
    LogRecorder log({kEngineLog});
    EngineConfig config = jackConfig();
    config.sampleRate = 44100;
    VantorelEngine engine{config};
    std::string text;
    try {
        startEngine(engine);
    } catch (const std::exception& e) {
        text = e.what();
    }
    EXPECT_EQ(text.rfind("rtaudio openStream: ", 0), 0u) << text;
    EXPECT_NE(text.find("44100"), std::string::npos) << text;
    EXPECT_NE(text.find("48000"), std::string::npos) << text;
    EXPECT_TRUE(log.has(kEngineLog, Poco::Message::PRIO_WARNING, "VantorelEngine: unusual sample rate 44100 Hz"));
    EXPECT_FALSE(engine.running.load());
    EXPECT_EQ(engine.state->duplexAudio, nullptr);
    EXPECT_EQ(engine.state->streamFrames, 0u);
}

TEST(EngineJack, SeparateStreamsWithTheConverterPassTheSignal) {
    VANTOREL_REQUIRE_PEER("jackd");
    JackDummyServer server(48000, kComparisonPeriod);
    LogRecorder log({kEngineLog});
    EngineConfig config = jackConfig();
    config.asrc = "on";
    VantorelEngine engine{config};
    startEngine(engine);
    ASSERT_TRUE(engine.running.load());
    EXPECT_TRUE(engine.state->separateStreams.load());
    EXPECT_TRUE(engine.state->asrcActive.load());
    EXPECT_TRUE(log.has(kEngineLog, Poco::Message::PRIO_INFORMATION,
                        "VantorelEngine: rtaudio separate streams -> Input: Jack, Output: Jack"));

    // A 1 kHz tone, -6 dBFS, half a second.
    constexpr std::size_t kFrames = 24000;
    std::vector<float> tone(kFrames * 2);
    for (std::size_t f = 0; f < kFrames; ++f) {
        const float v = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * double(f) / 48000.0));
        tone[f * 2] = v;
        tone[f * 2 + 1] = v;
    }
    constexpr std::size_t kRecordFrames = kFrames + 16384;
    JackTestClient far("vantorel-far", 2, kRecordFrames);
    ASSERT_TRUE(far.connectTo(kClientPrefix));
    // Past the prefill and the converter's first blocks, the tone comes through at its level.
    constexpr std::size_t kSettleFrames = 2048;
    constexpr std::size_t kMeasureFrames = 9600;
    const double played = rms(tone, 0, kFrames * 2);
    const std::string failure = test::compareOnACleanPass({&far}, kCleanPassBudget, [&] {
        far.play(tone);
        if (!far.waitRecorded(kRecordFrames)) return std::string("the recording did not complete within 20 s");
        const std::vector<float> recorded = far.recorded();
        std::size_t onset = 0;
        while (onset < kRecordFrames && std::fabs(recorded[onset * 2]) < 0.01f) ++onset;
        if (onset + kSettleFrames + kMeasureFrames > kRecordFrames)
            return "the tone came back only after " + std::to_string(onset) + " frames";
        const double heard = rms(recorded, (onset + kSettleFrames) * 2, kMeasureFrames * 2);
        const double gainDb = 20.0 * std::log10(heard / played);
        if (std::fabs(gainDb) <= 1.0) return std::string();
        return "the tone came back at " + std::to_string(gainDb) + " dB, " + std::to_string(onset) +
               " frames after it was played";
    });
    EXPECT_EQ(failure, "");
    stopEngine(engine);
    EXPECT_EQ(engine.state->inputAudio, nullptr);
    EXPECT_EQ(engine.state->outputAudio, nullptr);
    EXPECT_EQ(engine.state->inputRing, nullptr);
}

TEST(EngineJack, AServerThatDiesWhileRunningNeitherCrashesNorHangsTheEngine) {
    VANTOREL_REQUIRE_PEER("jackd");
    for (const std::string asrc : {"auto", "on"}) {
        SCOPED_TRACE(asrc);
        JackDummyServer server;
        LogRecorder log({kEngineLog});
        EngineConfig config = jackConfig();
        config.asrc = asrc;
        VantorelEngine engine{config};
        const auto blocks = countBlocks(engine);
        startEngine(engine);
        ASSERT_TRUE(waitUntil([&] { return blocks->load() >= 20; })) << "the engine never ran";

        server.kill();
        // The library closes the streams of a lost server from a thread of its own.
        DspState& s = *engine.state;
        auto anyOpen = [&] {
            for (auto* audio : {s.duplexAudio.get(), s.inputAudio.get(), s.outputAudio.get()})
                if (audio != nullptr && audio->isStreamOpen()) return true;
            return false;
        };
        EXPECT_TRUE(waitUntil([&] { return !anyOpen(); }));

        stopEngine(engine);
        EXPECT_FALSE(engine.running.load());
        EXPECT_EQ(s.duplexAudio, nullptr);
        EXPECT_EQ(s.inputAudio, nullptr);
        EXPECT_EQ(s.outputAudio, nullptr);
        EXPECT_EQ(log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION).back(), "VantorelEngine stopped.");

        // Without a server, a new start fails and leaves everything closed.
        EXPECT_THROW(startEngine(engine), std::exception);
        EXPECT_FALSE(engine.running.load());
        EXPECT_EQ(s.duplexAudio, nullptr);
    }
}

} // namespace engine_jack_test
} // namespace
