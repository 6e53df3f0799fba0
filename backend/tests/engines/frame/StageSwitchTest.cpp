// Stage switches, presets and the bypass while audio runs, through the block handler block by block as
// the audio thread runs it: no switch cuts the programme, a switch is crossfaded rather than stepped, a
// stage that comes back takes the running programme up where it is, and the hand-off block of a bypass
// end or a bank switch keeps the limiter's true-peak ceiling.
#include "engines/control/BankSwitch.h"
#include "engines/control/FactoryPresets.h"
#include "engines/frame/ProcessChain.h"
#include "engines/host/VantorelEngine.h"
#include "engines/stages/Brickwall.h"

#include "platform/threads/FloatMode.h"
#include "support/FactoryPresetSetUp.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {
namespace stage_switch_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
constexpr double kRate = 48000.0;
constexpr uint32_t kBlocksPerSecond = 188;   // 256-frame blocks in about a second at 48 kHz

// An engine set up with a factory preset (then `adjust`), prepared for offline blocks as the service
// starts it, fed a 1 kHz tone at -12 dBFS on both channels and run through processBlock.
class ToneRig {
public:
    explicit ToneRig(const std::string& preset, const std::function<void(VantorelEngine&)>& adjust = nullptr,
                     std::function<double(std::size_t)> input = nullptr)
        : input_(input ? std::move(input) : [](std::size_t n) {
              return 0.25 * std::sin(2.0 * M_PI * 1000.0 * double(n) / kRate);
          }) {
        EngineConfig config;
        config.channels = 2;
        engine_ = std::make_unique<VantorelEngine>(config);
        if (!preset.empty()) applyFactoryPreset(*engine_, preset);
        if (adjust) adjust(*engine_);
        engine_->prepareOffline(kFrames);
        engine_->blockHooks.clock = [this] { return std::int64_t{1'000'000'000} + blocks_ * 5'333'333; };
        // A bank switch waits for the audio thread: the rig plays it, one block per poll.
        engine_->frameSyncPause = [this] { run(1); };
    }

    VantorelEngine& engine() { return *engine_; }

    // Runs `blocks` blocks; the output is appended to the left channel's record.
    void run(uint32_t blocks) {
        std::vector<float> in(std::size_t(kFrames) * 2), out(in.size());
        for (uint32_t b = 0; b < blocks; ++b) {
            for (uint32_t f = 0; f < kFrames; ++f) {
                const double x = input_(sampleAt_ + f);
                in[2 * f] = static_cast<float>(x);
                in[2 * f + 1] = static_cast<float>(x);
            }
            engine_->processBlock(out.data(), in.data(), kFrames, 0);
            for (uint32_t f = 0; f < kFrames; ++f) left.push_back(out[2 * f]);
            stereo.insert(stereo.end(), out.begin(), out.end());
            sampleAt_ += kFrames;
            ++blocks_;
        }
    }

    std::size_t now() const { return left.size(); }

    // The largest step between neighbouring output samples in [from, to).
    double largestStep(std::size_t from, std::size_t to) const {
        double step = 0.0;
        for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, left.size()); ++i)
            step = std::max(step, static_cast<double>(std::fabs(left[i] - left[i - 1])));
        return step;
    }

    // The longest run of samples below -80 dBFS in [from, to).
    std::size_t longestSilence(std::size_t from, std::size_t to) const {
        std::size_t run = 0, longest = 0;
        for (std::size_t i = from; i < std::min(to, left.size()); ++i) {
            run = std::fabs(left[i]) < 1e-4f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    }

    double peak(std::size_t from, std::size_t to) const {
        double p = 0.0;
        for (std::size_t i = from; i < std::min(to, left.size()); ++i) p = std::max(p, double(std::fabs(left[i])));
        return p;
    }

    std::vector<float> left;
    std::vector<float> stereo;

private:
    std::unique_ptr<VantorelEngine> engine_;
    std::function<double(std::size_t)> input_;
    std::size_t sampleAt_ = 0;
    int64_t blocks_ = 0;
};

// A stage switch as the page sends it; "eq0" is the equaliser's first band.
void setSwitch(VantorelEngine& engine, const std::string& id, bool on) {
    if (id == "eq0") {
        engine.setEqBandEnabled(0, on);
    } else {
        engine.setStageEnabled(id, on);
    }
}

// What "music" runs of the stages under test, each switched on.
void allUnderTestOn(VantorelEngine& engine) {
    for (const char* id : {"brickwall", "dehiss", "natdyn", "eq"}) engine.setStageEnabled(id, true);
    engine.setEqBandEnabled(0, true);
    engine.setEqBandParam(0, "gain_db", 6.0);
    engine.setEqBandParam(0, "freq", 1200.0);
}

// Loud programme, about 6 dB beyond full scale at its peaks: a bass line, a tone and noise, its level
// moving slowly.
double loudProgramme(std::size_t n) {
    const double t = double(n) / kRate;
    uint32_t seed = static_cast<uint32_t>(n) * 2654435761u;
    seed ^= seed >> 13;
    seed *= 0x5bd1e995u;
    seed ^= seed >> 15;
    const double noise = (double(seed & 0xffff) / 32768.0 - 1.0);
    const double level = 1.0 + 0.3 * std::sin(2.0 * M_PI * 0.7 * t);
    return level * (0.6 * std::sin(2.0 * M_PI * 55.0 * t) + 0.45 * std::sin(2.0 * M_PI * 997.0 * t) + 0.35 * noise);
}

// The true peak of the stereo frames [from, to) in dBTP, measured 4x oversampled by libebur128 after
// it has heard the 100 ms before them.
double truePeakDb(const std::vector<float>& stereo, std::size_t from, std::size_t to) {
    ebur128_state* st = ebur128_init(2, static_cast<unsigned long>(kRate), EBUR128_MODE_TRUE_PEAK);
    EXPECT_NE(st, nullptr);
    const std::size_t lead = std::min<std::size_t>(from, 4800);
    ebur128_add_frames_float(st, stereo.data() + 2 * (from - lead), lead);
    ebur128_add_frames_float(st, stereo.data() + 2 * from, to - from);
    double largest = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
        double value = 0.0;
        ebur128_prev_true_peak(st, c, &value);
        largest = std::max(largest, value);
    }
    ebur128_destroy(&st);
    return 20.0 * std::log10(std::max(largest, 1e-12));
}

} // namespace

// A switch-off undone before the chain sees it, one block off, and two seconds off: the tone goes on
// with no gap at the switch, nor when the stage comes back (its delay line holds the programme, not
// zeros or what it heard when it stopped).
TEST(StageSwitchTest, NoSwitchCutsTheProgramme) {
    platform::ScopedFlushToZero flushToZero;
    enum class Pattern { OffAndOnInOneBlock, OffForOneBlock, OffForTwoSeconds };
    const Pattern patterns[] = {Pattern::OffAndOnInOneBlock, Pattern::OffForOneBlock, Pattern::OffForTwoSeconds};
    for (const char* id : {"brickwall", "dehiss", "natdyn", "eq", "eq0"}) {
        for (const Pattern pattern : patterns) {
            SCOPED_TRACE(std::string(id) + " pattern " + std::to_string(static_cast<int>(pattern)));
            ToneRig rig("music", allUnderTestOn);
            rig.run(kBlocksPerSecond);
            const std::size_t switchedAt = rig.now();
            setSwitch(rig.engine(), id, false);
            if (pattern == Pattern::OffForOneBlock) rig.run(1);
            if (pattern == Pattern::OffForTwoSeconds) rig.run(2 * kBlocksPerSecond);
            setSwitch(rig.engine(), id, true);
            rig.run(kBlocksPerSecond / 2);
            EXPECT_LE(rig.longestSilence(switchedAt - kFrames, rig.now()), 2u);
        }
    }
}

// Each stage switched on and off while a tone runs: within 20 ms of the switch no step between two
// samples is more than twice the tone's own largest, as the output carries it before and after.
TEST(StageSwitchTest, EveryStageSwitchIsCrossfaded) {
    platform::ScopedFlushToZero flushToZero;
    const char* stages[] = {"subsonic", "dehum",  "declip", "dehiss",    "phase",    "delos", "agc",
                            "expander", "desser", "natdyn", "mbagc",     "autoeq",   "dyneq", "stereo",
                            "bassmono", "truebass", "bassmax", "bassdrive", "mbc", "msc", "glue",
                            "eq",       "exciter", "softclip", "brickwall"};
    const std::size_t window = std::size_t(0.02 * kRate);
    const std::size_t settled = std::size_t(0.1 * kRate);
    for (const char* id : stages) {
        ToneRig rig("music");
        const bool wasOn = [&] {
            Poco::JSON::Parser parser;
            const auto snapshot = parser.parse(rig.engine().paramsSnapshot()).extract<Poco::JSON::Object::Ptr>();
            const std::string key = std::string(id) == "agc" ? "agc_r128" : id;
            return snapshot->getObject(key)->getValue<bool>("enabled");
        }();
        rig.run(kBlocksPerSecond);
        for (const bool on : {!wasOn, wasOn}) {
            SCOPED_TRACE(std::string(id) + (on ? " on" : " off"));
            const double before = rig.largestStep(rig.now() - settled, rig.now());
            const std::size_t at = rig.now();
            setSwitch(rig.engine(), id, on);
            rig.run(kBlocksPerSecond / 2);
            const double own = std::max(before, rig.largestStep(rig.now() - settled, rig.now()));
            EXPECT_LE(rig.largestStep(at, at + window), 2.0 * own + 1e-6) << "own " << own;
        }
    }
}

// Natural dynamics switched on while programme runs: its first 10 ms are no louder than a second later
// (within 1.5 dB) -- the running programme is no onset to it.
TEST(StageSwitchTest, NaturalDynamicsComingBackTakesNoOnset) {
    platform::ScopedFlushToZero flushToZero;
    for (const char* preset : {"signature", "music"}) {
        SCOPED_TRACE(preset);
        ToneRig rig(preset, [](VantorelEngine& engine) { engine.setStageEnabled("natdyn", false); });
        rig.run(kBlocksPerSecond);
        const std::size_t at = rig.now();
        rig.engine().setStageEnabled("natdyn", true);
        rig.run(kBlocksPerSecond + 8);
        const std::size_t tenMs = std::size_t(0.01 * kRate);
        const double first = rig.peak(at, at + tenMs);
        const double later = rig.peak(at + std::size_t(kRate), at + std::size_t(kRate) + tenMs);
        EXPECT_LE(20.0 * std::log10(first / later), 1.5) << first << " against " << later;
    }
}

// A preset applied from the list takes the bank switch's hand-off: no step beyond twice the programme's
// own around it.
TEST(StageSwitchTest, PresetAppliedIsCrossfaded) {
    platform::ScopedFlushToZero flushToZero;
    const std::pair<const char*, const char*> pairs[] = {{"music", "signature"}, {"signature", "speech"},
                                                         {"transparent", "loud"}};
    for (const auto& [from, to] : pairs) {
        SCOPED_TRACE(std::string(from) + " to " + to);
        ToneRig rig(from);
        rig.run(kBlocksPerSecond);
        const std::size_t settled = std::size_t(0.1 * kRate);
        const double before = rig.largestStep(rig.now() - settled, rig.now());
        const std::size_t at = rig.now();
        const FactoryPreset* preset = findFactoryPreset(to);
        ASSERT_NE(preset, nullptr);
        switchBankPreset(rig.engine(), preset->json, {});
        rig.run(kBlocksPerSecond / 2);
        const double own = std::max(before, rig.largestStep(rig.now() - settled, rig.now()));
        EXPECT_LE(rig.largestStep(at, at + std::size_t(0.02 * kRate)), 2.0 * own + 1e-6) << "own " << own;
    }
}

// The hand-off block of a bypass that ends, and of a bank switch that turns the limiter on, keeps the
// limiter's true-peak ceiling on loud programme, as measured 4x oversampled.
TEST(StageSwitchTest, HandOffBlockKeepsTheTruePeakCeiling) {
    platform::ScopedFlushToZero flushToZero;
    for (const char* presetId : {"music", "loud"}) {
        for (const bool bank : {false, true}) {
            SCOPED_TRACE(std::string(presetId) + (bank ? " bank switch" : " bypass end"));
            ToneRig rig(presetId, [&](VantorelEngine& engine) {
                if (bank) engine.setStageEnabled("brickwall", false);
            }, loudProgramme);
            const double ceilingDb = rig.engine().config.brickwall.ceiling_db;
            rig.run(kBlocksPerSecond);
            if (!bank) {
                rig.engine().setBypass(true);
                rig.run(kBlocksPerSecond / 2);
            }
            const std::size_t at = rig.now();
            if (bank) {
                const FactoryPreset* preset = findFactoryPreset(presetId);
                ASSERT_NE(preset, nullptr);
                switchBankPreset(rig.engine(), preset->json, {});
            } else {
                rig.engine().setBypass(false);
            }
            rig.run(kBlocksPerSecond / 4);
            ASSERT_TRUE(rig.engine().config.brickwall.enabled);
            EXPECT_LE(truePeakDb(rig.stereo, at, at + kFrames), ceilingDb + 0.2);
            EXPECT_LE(truePeakDb(rig.stereo, at + kFrames, rig.now()), ceilingDb + 0.2);
        }
    }
}

// A bank switch to the settings already in force: the block is rendered once, as if nothing had been
// asked, so nothing is heard (natural dynamics, which runs under "signature", hears no block twice).
TEST(StageSwitchTest, SwitchToTheSettingsInForceChangesNothingHeard) {
    platform::ScopedFlushToZero flushToZero;
    for (const char* presetId : {"signature", "music"}) {
        SCOPED_TRACE(presetId);
        ToneRig switched(presetId), untouched(presetId);
        switched.run(kBlocksPerSecond / 2);
        untouched.run(kBlocksPerSecond / 2);
        const FactoryPreset* preset = findFactoryPreset(presetId);
        ASSERT_NE(preset, nullptr);
        switchBankPreset(switched.engine(), preset->json, {});
        const std::size_t blocks = (switched.now() - untouched.now()) / kFrames;
        untouched.run(static_cast<uint32_t>(blocks) + 20);
        switched.run(20);
        ASSERT_EQ(switched.left.size(), untouched.left.size());
        EXPECT_EQ(switched.left, untouched.left);
    }
}

} // namespace stage_switch_test
} // namespace
