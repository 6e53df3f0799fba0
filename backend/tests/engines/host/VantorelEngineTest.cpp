// The engine's chain-order operations: publication to the audio thread, the log line and the message.
#include "engines/host/VantorelEngine.h"
#include "engines/control/ParamLock.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <thread>
#include <vector>

namespace {
namespace vantorel_engine_test {
using namespace vantorel;

using vantorel::test::LogCapture;

namespace {

// Returns the row that activeOrderRow selects in the state. The reference points into the engine,
// so it follows later publishes.
const OrderRow& activeRow(const VantorelEngine& engine) {
    return engine.state->orderRows[engine.state->activeOrderRow];
}

} // namespace

// The five ids reduce to the same list that normaliseChainOrder gives for {"vst8", "eq"}, so the
// repeats and "subsonic" add nothing to it. The publish writes the row that was inactive and moves
// activeOrderRow from 0 to 1.
TEST(VantorelEngineChain, SetChainOrderPublishesTheRowStoresTheListAndLogsTheMiddle) {
    LogCapture log("vantorel.engine");
    VantorelEngine engine{EngineConfig{}};
    EXPECT_EQ(engine.chainOrder(), defaultChainOrder());

    const auto list = engine.setChainOrder({"vst8", "eq", "subsonic", "EQ", "eq"});
    EXPECT_EQ(list, normaliseChainOrder({"vst8", "eq"}));
    EXPECT_EQ(engine.chainOrder(), list);
    EXPECT_EQ(engine.state->activeOrderRow, 1);
    EXPECT_EQ(activeRow(engine), orderRowFor(list));
    EXPECT_EQ(activeRow(engine)[0], kCodeVst8);
    EXPECT_EQ(activeRow(engine)[1], kCodeEq);
    // The row that was active stays as it was until the next publish overwrites it.
    EXPECT_EQ(engine.state->orderRows[0], identityOrderRow());

    ASSERT_EQ(log.texts().size(), 1u);
    EXPECT_EQ(log.texts()[0], "chain middle now: " + chainRowText(orderRowFor(list)));
    // rfind(…, 0) == 0 is a prefix test: the logged middle starts with the two chosen stages,
    // followed by the remaining ones.
    EXPECT_EQ(log.texts()[0].rfind("chain middle now: vst8 eq vst1 delos", 0), 0u);

    // A second publish flips back to row 0.
    engine.setChainOrder({});
    EXPECT_EQ(engine.state->activeOrderRow, 0);
    EXPECT_EQ(activeRow(engine), identityOrderRow());
    EXPECT_EQ(engine.chainOrder(), defaultChainOrder());
}

// The chain line is below warning level, so raising the shared logger's threshold drops it.
TEST(VantorelEngineChain, NoLogLineWhenInformationIsOff) {
    LogCapture log("vantorel.engine");
    // Named Poco loggers are process-wide, so this level stays set for the tests that run after
    // this one.
    Poco::Logger::get("vantorel.engine").setLevel(Poco::Message::PRIO_WARNING);
    VantorelEngine engine{EngineConfig{}};
    engine.setChainOrder({"glue"});
    EXPECT_TRUE(log.texts().empty());
}

// The keys must come out in alphabetical order (default, grouped, head, order, tail, type), and
// arrays must have no spaces, as arrayText builds them.
TEST(VantorelEngineChain, ChainOrderMessageHasSortedKeysAndTheCurrentOrder) {
    VantorelEngine engine{EngineConfig{}};
    auto arrayText = [](const std::vector<std::string>& ids) {
        std::string text = "[";
        for (size_t i = 0; i < ids.size(); ++i) text += (i ? ",\"" : "\"") + ids[i] + "\"";
        return text + "]";
    };
    const std::string defaults = arrayText(defaultChainOrder());
    const std::string expectedBefore = "{\"default\":" + defaults + ",\"grouped\":\"stereo,bassmono\",\"head\":" +
                                       arrayText(pinnedHeadStages) + ",\"order\":" + defaults + ",\"tail\":" +
                                       arrayText(pinnedTailStages) + ",\"type\":\"vantorel.chain.order\"}";
    EXPECT_EQ(engine.chainOrderJson(), expectedBefore);

    // Choosing "msc" and "stereo" gives 33 entries, with bassmono placed right after stereo, as
    // the "stereo,bassmono" group demands.
    const auto list = engine.setChainOrder({"msc", "stereo"});
    Poco::JSON::Parser parser;
    const auto message = parser.parse(engine.chainOrderJson()).extract<Poco::JSON::Object::Ptr>();
    const auto order = message->getArray("order");
    ASSERT_EQ(order->size(), 33u);
    EXPECT_EQ(order->getElement<std::string>(4), "msc");
    EXPECT_EQ(order->getElement<std::string>(5), "stereo");
    EXPECT_EQ(order->getElement<std::string>(6), "bassmono");
    EXPECT_EQ(message->getArray("default")->getElement<std::string>(4), "vst1");
}

TEST(VantorelEngineChain, PublishedRowIsWhatTheAudioSideReads) {
    VantorelEngine engine{EngineConfig{}};
    OrderRow reversed;
    // With n slots, slot i gets code n-1-i, a row no normalised list would produce.
    for (int i = 0; i < kChainSlotCount; ++i) reversed[i] = static_cast<uint8_t>(kChainSlotCount - 1 - i);
    engine.publishChainOrder(reversed);
    EXPECT_EQ(activeRow(engine), reversed);
    // publishChainOrder alone does not touch the list the operator set.
    EXPECT_EQ(engine.chainOrder(), defaultChainOrder());
}

// ParamLock locks the mutex unless this thread's paramsHeld flag is set; when it is set, it
// neither locks nor unlocks, and ownsLock reports false.
TEST(ParamLock, TakesNoLockWhileThisThreadHoldsTheParameters) {
    std::mutex paramsMutex;
    {
        ParamLock lock(paramsMutex);
        EXPECT_TRUE(lock.ownsLock());
        std::thread other([&] { EXPECT_FALSE(paramsMutex.try_lock()); });
        other.join();
    }
    // The successful try_lock leaves this thread holding the mutex for the nested part below.
    EXPECT_TRUE(paramsMutex.try_lock());   // released by the guard
    // The mutex is now held (by this thread) as a control thread handing work over would hold it.
    setParamsHeld();
    {
        ParamLock nested(paramsMutex);   // would deadlock if it locked
        EXPECT_FALSE(nested.ownsLock());
    }
    clearParamsHeld();
    std::thread other([&] { EXPECT_FALSE(paramsMutex.try_lock()); });   // still held: the guard did not unlock
    other.join();
    paramsMutex.unlock();
    // A new thread sees paramsHeld as false, whatever this thread set.
    std::thread fresh([&] { EXPECT_FALSE(paramsHeld); });   // the flag is per thread
    fresh.join();
}

// prepareOffline logs the stage count and every id of the current chain, joined by single spaces,
// in the order chainOrder returns.
TEST(VantorelEngineStart, PreparationLogsTheChainItRuns) {
    LogCapture log("vantorel.engine");
    VantorelEngine engine{EngineConfig{}};
    engine.setChainOrder({"eq"});
    engine.prepareOffline(256);
    std::string ids;
    for (const auto& id : engine.chainOrder()) ids += (ids.empty() ? "" : " ") + id;
    const std::string expected = "VantorelEngine: 33 stages + R128 metering active: " + ids;
    const auto texts = log.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end());
    EXPECT_EQ(ids.rfind("subsonic dehum declip dehiss eq vst1", 0), 0u);
}

// engineLogger(false) returns the engine logger itself. engineLogger(true) returns
// "vantorel.engine.restart", whose level in these cases is warning when the engine logger is at
// information or notice, and the engine's own level when it is at debug or error.
TEST(VantorelEngineStart, QuietLoggerKeepsOnlyWarningsUnlessTheEngineLoggerIsFiner) {
    Poco::Logger& engineLog = Poco::Logger::get("vantorel.engine");
    const int previous = engineLog.getLevel();
    struct Case { int engineLevel; int quietLevel; };
    for (const Case c : {Case{Poco::Message::PRIO_INFORMATION, Poco::Message::PRIO_WARNING},
                         Case{Poco::Message::PRIO_NOTICE, Poco::Message::PRIO_WARNING},
                         Case{Poco::Message::PRIO_DEBUG, Poco::Message::PRIO_DEBUG},
                         Case{Poco::Message::PRIO_ERROR, Poco::Message::PRIO_ERROR}}) {
        engineLog.setLevel(c.engineLevel);
        EXPECT_EQ(&VantorelEngine::engineLogger(false), &engineLog);
        Poco::Logger& quiet = VantorelEngine::engineLogger(true);
        EXPECT_EQ(quiet.name(), "vantorel.engine.restart");
        EXPECT_EQ(quiet.getLevel(), c.quietLevel);
    }
    // The level is restored because the named logger outlives this test.
    engineLog.setLevel(previous);
}

} // namespace vantorel_engine_test
} // namespace
