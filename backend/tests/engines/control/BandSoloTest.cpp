// Band solo: stage ids, band ranges, the state block's solo words, the log lines and the solo message.
#include "engines/host/VantorelEngine.h"

#include "support/LogRecorder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {
namespace band_solo_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

// Logger name the engine's solo lines are expected on.
const std::string kEngineLog = "vantorel.engine";

// One setSolo request and its expected outcome; priority is only checked when line is non-empty.
struct Step {
    std::string stage;
    int32_t band;
    bool result;
    std::string json;                        // soloJson afterwards
    Poco::Message::Priority priority;        // of the one expected line
    std::string line;                        // empty: nothing logged
};

// All steps share one engine, so each sees the state left by the one before. Logged bands are
// one-based (band 2 reads "band 3"). A negative or out-of-range band clears that stage's solo and
// still returns true; repeating the same request logs nothing. Unknown or differently cased ids
// return false and change nothing. The valid ranges shown are dehiss 0 to 7, with mbc rejecting 9
// and mbagc accepting 8.
TEST(BandSolo, RequestsInSequence) {
    const auto P_WARN = Poco::Message::PRIO_WARNING;
    const auto P_INFO = Poco::Message::PRIO_INFORMATION;
    const std::string none = R"({"type":"vantorel.solo","mbagc":-1,"mbc":-1,"autoeq":-1,"dehiss":-1})";
    const Step steps[] = {
        {"mbc", 2, true, R"({"type":"vantorel.solo","mbagc":-1,"mbc":2,"autoeq":-1,"dehiss":-1})", P_WARN,
         "solo ON AIR: mbc band 3"},
        // The same band again: nothing changes, nothing is logged.
        {"mbc", 2, true, R"({"type":"vantorel.solo","mbagc":-1,"mbc":2,"autoeq":-1,"dehiss":-1})", P_WARN, ""},
        // Ids are exact and case-sensitive; unknown ids change nothing.
        {"MBC", 0, false, R"({"type":"vantorel.solo","mbagc":-1,"mbc":2,"autoeq":-1,"dehiss":-1})", P_WARN, ""},
        {"eq", 1, false, R"({"type":"vantorel.solo","mbagc":-1,"mbc":2,"autoeq":-1,"dehiss":-1})", P_WARN, ""},
        {"mbc", 9, true, none, P_INFO, "solo cleared: mbc"},
        {"dehiss", 7, true, R"({"type":"vantorel.solo","mbagc":-1,"mbc":-1,"autoeq":-1,"dehiss":7})", P_WARN,
         "solo ON AIR: dehiss band 8"},
        // The de-hisser has eight bands: 8 is out of range and clears it.
        {"dehiss", 8, true, none, P_INFO, "solo cleared: dehiss"},
        {"dehiss", 8, true, none, P_INFO, ""},
        {"mbagc", 8, true, R"({"type":"vantorel.solo","mbagc":8,"mbc":-1,"autoeq":-1,"dehiss":-1})", P_WARN,
         "solo ON AIR: mbagc band 9"},
        {"mbagc", -5, true, none, P_INFO, "solo cleared: mbagc"},
        {"autoeq", 0, true, R"({"type":"vantorel.solo","mbagc":-1,"mbc":-1,"autoeq":0,"dehiss":-1})", P_WARN,
         "solo ON AIR: autoeq band 1"},
        {"autoeq", -1, true, none, P_INFO, "solo cleared: autoeq"},
    };

    VantorelEngine engine{EngineConfig{}};
    EXPECT_EQ(engine.soloJson(), none);
    for (const Step& step : steps) {
        SCOPED_TRACE(step.stage + " " + std::to_string(step.band));
        // A fresh recorder per step, so only that step's lines are counted.
        LogRecorder log({kEngineLog});
        EXPECT_EQ(engine.setSolo(step.stage, step.band), step.result);
        EXPECT_EQ(engine.soloJson(), step.json);
        const auto lines = log.lines();
        if (step.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].text, step.line);
            EXPECT_EQ(lines[0].priority, step.priority);
            EXPECT_EQ(lines[0].logger, kEngineLog);
        }
    }
}

// Each stage keeps its own soloBand word in the engine state, starting at -1; setting one stage
// leaves the others as they are, so all four can hold a band at once.
TEST(BandSolo, SoloWordsAreTheStagesOwnAndEngineStartClearsThem) {
    VantorelEngine engine{EngineConfig{}};
    const DspState& s = *engine.state;
    EXPECT_EQ(s.mbagc.soloBand, -1);
    EXPECT_EQ(s.mbc.soloBand, -1);
    EXPECT_EQ(s.autoeq.soloBand, -1);
    EXPECT_EQ(s.dehiss.soloBand, -1);

    engine.setSolo("mbagc", 1);
    engine.setSolo("mbc", 4);
    engine.setSolo("autoeq", 8);
    engine.setSolo("dehiss", 0);
    EXPECT_EQ(s.mbagc.soloBand, 1);
    EXPECT_EQ(s.mbc.soloBand, 4);
    EXPECT_EQ(s.autoeq.soloBand, 8);
    EXPECT_EQ(s.dehiss.soloBand, 0);

    // Preparing start defaults returns every stage's solo to -1.
    engine.prepareStartDefaults();
    EXPECT_EQ(engine.soloJson(), R"({"type":"vantorel.solo","mbagc":-1,"mbc":-1,"autoeq":-1,"dehiss":-1})");
}

} // namespace

} // namespace band_solo_test
} // namespace
