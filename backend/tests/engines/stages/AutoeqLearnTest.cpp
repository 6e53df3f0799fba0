// Auto EQ learn: the measured balance, less the applied correction, becomes the target curve.
#include "engines/host/VantorelEngine.h"

#include "support/LogRecorder.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>

namespace {
namespace autoeq_learn_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// This is the logger name the recorder listens on, and every assertion below reads its messages.
const std::string kEngineLog = "vantorel.engine";

// Copies each band's target_rel_db out of the engine config, so the whole curve can be compared
// before and after a learn.
std::array<double, kAutoeqBandCount> targets(const VantorelEngine& engine) {
    std::array<double, kAutoeqBandCount> out{};
    for (int k = 0; k < kAutoeqBandCount; ++k) out[k] = engine.config.autoeq.bands[k].target_rel_db;
    return out;
}

// With state.measured left at its default, learning keeps every target and logs exactly one
// warning and no information line.
TEST(AutoeqLearn, NothingMeasuredKeepsTheCurveAndWarns) {
    VantorelEngine engine{EngineConfig{}};
    const auto before = targets(engine);
    LogRecorder log({kEngineLog});
    engine.learnAutoeqTarget();
    EXPECT_EQ(targets(engine), before);
    const auto warnings = log.texts(kEngineLog, Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "auto EQ: nothing measured -- target curve unchanged");
    EXPECT_TRUE(log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION).empty());
}

// Each learned target is the measured level minus the applied gain: −5 − 1 = −6, −7.25 + 0.5 =
// −6.75, −70 − 3 = −73, 0 + 2 = 2.
TEST(AutoeqLearn, MeasuredLevelLessGainBecomesTargetUnclamped) {
    VantorelEngine engine{EngineConfig{}};
    AutoeqState& state = engine.state->autoeq;
    // A nonzero measured count is what lets the learn take the measured values.
    state.measured = 1;
    const std::array<double, kAutoeqBandCount> measured{-5.0, -7.25, -70.0, -8.0, -11.0, -16.0, -20.0, -27.0, 0.0};
    const std::array<double, kAutoeqBandCount> gain{1.0, -0.5, 3.0, 0.0, 0.0, 0.0, 0.0, 0.0, -2.0};
    for (int k = 0; k < kAutoeqBandCount; ++k) {
        state.measuredRelDb[k] = measured[k];
        state.gainDb[k] = gain[k];
    }
    // A band whose measurement is not a number keeps its target.
    state.measuredRelDb[5] = std::numeric_limits<double>::quiet_NaN();
    const double keptTarget = engine.config.autoeq.bands[5].target_rel_db;

    LogRecorder log({kEngineLog});
    engine.learnAutoeqTarget();

    const auto learned = targets(engine);
    EXPECT_DOUBLE_EQ(learned[0], -6.0);
    EXPECT_DOUBLE_EQ(learned[1], -6.75);
    EXPECT_DOUBLE_EQ(learned[2], -73.0);  // below the setter's -60: a learn stores what it measured
    EXPECT_DOUBLE_EQ(learned[5], keptTarget);
    EXPECT_DOUBLE_EQ(learned[8], 2.0);
    const auto info = log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION);
    ASSERT_EQ(info.size(), 1u);
    // The information line prints every band to one decimal, so −6.75 appears as −6.8.
    EXPECT_EQ(info[0], "auto EQ learned: -6.0 -6.8 -73.0 -8.0 -11.0 -16.0 -20.0 -27.0 2.0");
    EXPECT_TRUE(log.texts(kEngineLog, Poco::Message::PRIO_WARNING).empty());
}

} // namespace

} // namespace autoeq_learn_test
} // namespace
