// One block beyond the fault level at the service's inputs, end to end on a JACK dummy server: a -12 dBFS
// tone played into the engine under a factory preset, with one whole period at +66, +120, +200 and
// +300 dBFS in it, 4 s apart, the first 12 s into the tone. The block is silenced before the head, so the
// output is back within 6 dB of its level before the hit within 2 s of each, however far beyond the fault
// level it lay; and the samples are named in one warning. Single samples at +12, +30 and +60 dBFS before the hits pass into the chain:
// no sample at the engine's output ports lies beyond the limiter's ceiling.
#include "engines/host/VantorelEngine.h"

#include "support/BoundedWait.h"
#include "support/FactoryPresetSetUp.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/LogCapture.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace runaway_input_jack_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

const std::string kClientPrefix = "quillbrook.vantorel";
constexpr double kRate = 48000.0;
// A period of 1024 frames: a loaded machine gives passes without xruns far more often than at 256.
constexpr std::size_t kPeriod = 1024;
constexpr double kToneAmplitude = 0.25118864315;   // -12 dBFS
// The leveller settles on the tone for 12 s before the first hit: 9 s of it before the pass (it need not
// run free of xruns, as nothing compares it), 3 s in it, in which the samples under the fault level come
// and over whose last second the level before the first hit is taken.
constexpr double kSettleS = 9.0;
constexpr double kLeadS = 3.0;
constexpr double kApartS = 4.0;
constexpr double kBackWithinS = 2.0;
constexpr double kWindowS = 0.05;
const double kHitDb[] = {66.0, 120.0, 200.0, 300.0};
const double kUnderFaultDb[] = {12.0, 30.0, 60.0};

std::size_t framesOf(double seconds) { return static_cast<std::size_t>(seconds * kRate); }

// The hits' first frames: whole periods from the start of the signal, which the player starts on a period.
std::vector<std::size_t> hitFrames() {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < std::size(kHitDb); ++i)
        at.push_back((framesOf(kLeadS + kApartS * double(i)) / kPeriod) * kPeriod);
    return at;
}

std::vector<float> programme() {
    const std::size_t frames = framesOf(kLeadS + kApartS * double(std::size(kHitDb)));
    std::vector<float> signal = sine(1000.0, kToneAmplitude, kRate, frames, 2);
    const std::vector<std::size_t> at = hitFrames();
    // Single samples under the fault level pass on into the chain, 2 s before the first hit: the limiter's
    // ceiling holds them.
    for (std::size_t i = 0; i < std::size(kUnderFaultDb); ++i) {
        const std::size_t frame = at[0] - framesOf(2.0) + framesOf(0.5) * i;
        signal[frame * 2] = signal[frame * 2 + 1] = static_cast<float>(std::pow(10.0, kUnderFaultDb[i] / 20.0));
    }
    for (std::size_t i = 0; i < at.size(); ++i) {
        const auto level = static_cast<float>(std::pow(10.0, kHitDb[i] / 20.0));
        for (std::size_t f = 0; f < kPeriod; ++f)
            for (std::size_t c = 0; c < 2; ++c) signal[(at[i] + f) * 2 + c] = f % 2 == 0 ? level : -level;
    }
    return signal;
}

double levelDb(const std::vector<float>& recorded, std::size_t first, std::size_t frames) {
    double sum = 0.0;
    const std::size_t end = std::min(recorded.size() / 2, first + frames);
    for (std::size_t f = first; f < end; ++f)
        for (std::size_t c = 0; c < 2; ++c) sum += double(recorded[f * 2 + c]) * recorded[f * 2 + c];
    return 10.0 * std::log10(sum / double(std::max<std::size_t>(2 * (end - first), 1)) + 1e-30);
}

// One pass: what differed (empty when no output sample lay beyond `ceiling` and every hit left the output
// back within 6 dB within 2 s).
std::string playAndJudge(JackTestClient& player, const std::vector<float>& signal, double ceiling) {
    player.play(signal);
    const std::size_t frames = signal.size() / 2;
    if (!player.waitRecorded(frames, std::chrono::seconds(60))) return "the recording did not fill";
    const std::vector<float> recorded = player.recorded();
    std::ostringstream failures;
    double largest = 0.0;
    for (const float x : recorded) largest = std::max(largest, std::fabs(double(x)));
    if (largest > ceiling)
        failures << "an output sample at " << 20.0 * std::log10(largest) << " dBFS, beyond the ceiling at "
                 << 20.0 * std::log10(ceiling) << " dBFS\n";
    const std::vector<std::size_t> at = hitFrames();
    for (std::size_t i = 0; i < at.size(); ++i) {
        // The level over the second before the hit reaches the output (the chain's latency is a few
        // periods, the JACK round trip one or two more).
        const double before = levelDb(recorded, at[i] - framesOf(1.0), framesOf(1.0));
        if (before < -30.0) failures << "no tone before the +" << kHitDb[i] << " dBFS hit (" << before << " dB)\n";
        double worst = 0.0;
        for (double t = kBackWithinS; t + kWindowS <= kApartS - 0.1; t += kWindowS)
            worst = std::max(worst, std::fabs(levelDb(recorded, at[i] + framesOf(t), framesOf(kWindowS)) - before));
        if (worst > 6.0)
            failures << "+" << kHitDb[i] << " dBFS: " << worst << " dB off the level before it, from "
                     << kBackWithinS << " s after it on\n";
    }
    return failures.str();
}

} // namespace

TEST(RunawayInputJackTest, OneBlockBeyondTheFaultLevelAtTheInputsLeavesTheOutputBackWithinTwoSeconds) {
    VANTOREL_REQUIRE_PEER("jackd");
    struct Case {
        const char* preset;
        bool declip;
    };
    for (const Case c : {Case{"classic", false}, Case{"music", true}}) {
        SCOPED_TRACE(c.preset);
        JackDummyServer server(48000, static_cast<int>(kPeriod));
        LogCapture log("vantorel.engine", Poco::Message::PRIO_WARNING);
        EngineConfig config;
        config.api = "asio";   // the JACK back end on this platform
        config.realtime = false;
        VantorelEngine engine(config);
        applyFactoryPreset(engine, c.preset, c.declip);
        {
            std::lock_guard<std::mutex> lock(engine.engineMutex);
            engine.start();
        }
        ASSERT_TRUE(engine.running.load());
        ASSERT_TRUE(engine.config.brickwall.enabled);
        const double ceiling = engine.state->brickwall.ceilingFactor;

        JackTestClient player("runaway-player", 2, framesOf(kLeadS + kApartS * 4.0) + framesOf(1.0));
        ASSERT_TRUE(player.connectTo(kClientPrefix));
        const std::vector<float> signal = programme();
        // A second of the tone, whole cycles of it, played over and over: the pass's own tone follows on.
        const std::vector<float> tone = sine(1000.0, kToneAmplitude, kRate, framesOf(1.0), 2);
        const std::string failure = compareOnACleanPass(
            {&player}, std::chrono::seconds(240),
            [&]() -> std::string {
                player.play(tone, true);
                return player.waitRecorded(framesOf(kSettleS)) ? "" : "the tone was not recorded";
            },
            [&] { return playAndJudge(player, signal, ceiling); });
        EXPECT_EQ(failure, "");

        // The first hit is named at once (a whole stereo period of it); the rest wait for the minute.
        const std::string warning = "VantorelEngine: " + std::to_string(2 * kPeriod) +
                                    " input sample(s) that were not finite (NaN or infinity) or lay beyond +60 dBFS "
                                    "replaced by silence since the last report";
        EXPECT_TRUE(waitBounded([&] { return log.contains(warning); }, std::chrono::seconds(10))) << "warnings:\n" << [&] {
            std::string all;
            for (const std::string& text : log.texts()) all += text + "\n";
            return all;
        }();
        {
            std::lock_guard<std::mutex> lock(engine.engineMutex);
            engine.stop();
        }
    }
}

} // namespace runaway_input_jack_test
} // namespace
