// Bank switch and master bypass, control side: the overlay over the defaults, invalid texts, the chain of a
// bank, the poll schedule of a hand-off (counted through the engine's pause seam, with the test playing
// the audio thread between polls), the log lines, and the block that serves a switch against offline
// renders of the old and the new settings.
#include "engines/control/BankSwitch.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/control/ChainOrder.h"
#include "engines/control/ParamLock.h"
#include "engines/control/PresetApplication.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/LogRecorder.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace bank_switch_test {
using namespace vantorel;
using namespace vantorel::test;

namespace {

constexpr uint32_t kFrames = 256;
const std::string kEngineLog = "vantorel.engine";

// A bank that names only the limiter.
const std::string kLimiterBank = R"({"type":"vantorel.params","brickwall":{"enabled":true,"ceiling_db":-2.5}})";

std::unique_ptr<VantorelEngine> makeEngine() { return std::make_unique<VantorelEngine>(EngineConfig{}); }

// Stage objects of the defaults snapshot: the count a switch applies, since the merged preset names them all.
int32_t stagesOfDefaults(const VantorelEngine& engine) {
    Poco::JSON::Parser parser;
    const auto defaults = parser.parse(engine.defaultsJson).extract<Poco::JSON::Object::Ptr>();
    int32_t count = 0;
    for (const auto& [name, value] : *defaults)
        if (name != "type" && value.type() == typeid(Poco::JSON::Object::Ptr)) ++count;
    return count;
}

OrderRow activeRow(const VantorelEngine& engine) {
    const DspState& s = *engine.state;
    return s.orderRows[relaxedLoad(s.activeOrderRow) & 1];
}

std::vector<std::string> infoLines(const LogRecorder& log) {
    return log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION);
}

std::vector<std::string> bankLines(const LogRecorder& log) {
    std::vector<std::string> out;
    for (const auto& line : infoLines(log))
        if (line.rfind("bank switch: ", 0) == 0) out.push_back(line);
    return out;
}

const std::string kTimeoutLine = "frame-synchronous switch: the audio thread claimed it and did not finish within 2 s";

// An engine prepared for offline blocks (running set), with a pause that counts polls and, when asked,
// plays the audio thread by running one block at a chosen poll.
class RunningRig {
public:
    RunningRig() : engine_(makeEngine()) {
        engine_->prepareOffline(kFrames);
        // A fixed clock: the paced steps and readouts then do the same in every rig.
        engine_->blockHooks.clock = [] { return std::int64_t{1'000'000'000}; };
        in_ = sine(kFrames, 2, 997.0, 48000.0, 0.5);
        engine_->frameSyncPause = [this] {
            ++polls;
            if (onPoll) onPoll(polls);
        };
    }

    VantorelEngine& engine() { return *engine_; }
    // One block through the audio thread's handler, as the callback would run it.
    std::vector<float> block() {
        std::vector<float> out(in_.size());
        engine_->processBlock(out.data(), in_.data(), kFrames, 0);
        return out;
    }
    // The audio thread runs one block at poll `at`.
    void serveAtPoll(int at) {
        onPoll = [this, at](int poll) {
            if (poll == at) served = block();
        };
    }

    int polls = 0;
    std::function<void(int)> onPoll;
    std::vector<float> served;

private:
    static std::vector<float> sine(uint32_t frames, uint32_t channels, double hz, double rate, double amplitude) {
        std::vector<float> out(std::size_t(frames) * channels);
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t c = 0; c < channels; ++c)
                out[std::size_t(f) * channels + c] =
                    static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * f / rate + c));
        return out;
    }

    std::unique_ptr<VantorelEngine> engine_;
    std::vector<float> in_;
};

// --- Stopped engine: applied directly ---------------------------------------------------------------------------

TEST(BankSwitch, StoppedEngineOverlaysTheBankOverTheDefaultsDirectly) {
    auto engine = makeEngine();
    engine->setStageEnabled("glue", true);
    engine->setGlueParam("ratio", 8.0);
    engine->setBrickwallParam("lookahead_ms", 3.0);
    const EngineConfig defaults{};
    int polls = 0;
    engine->frameSyncPause = [&polls] { ++polls; };

    LogRecorder log({kEngineLog});
    switchBankPreset(*engine, kLimiterBank, {});

    // What the bank names is set; every stage and key it does not name is back at its default.
    EXPECT_TRUE(engine->config.brickwall.enabled);
    EXPECT_DOUBLE_EQ(engine->config.brickwall.ceiling_db, -2.5);
    EXPECT_EQ(engine->config.brickwall.lookahead_ms, defaults.brickwall.lookahead_ms);
    EXPECT_FALSE(engine->config.glue.enabled);
    EXPECT_DOUBLE_EQ(engine->config.glue.ratio, defaults.glue.ratio);
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(engine->bankHandshake.load(), FrameSyncState::Idle);
    EXPECT_TRUE(engine->chainList.empty());
    EXPECT_EQ(activeRow(*engine), identityOrderRow());
    EXPECT_EQ(bankLines(log), std::vector<std::string>{"bank switch: applied " +
                                                       std::to_string(stagesOfDefaults(*engine)) +
                                                       " stage(s) directly (no stream)"});
}

TEST(BankSwitch, InvalidTextWarnsAndChangesNothingWithoutTakingALock) {
    for (const std::string& text : {std::string("not json"), std::string("[1,2,3]"), std::string("{\"a\":"),
                                   std::string("")}) {
        SCOPED_TRACE(text);
        auto engine = makeEngine();
        engine->setStageEnabled("glue", true);
        const std::string before = engine->paramsSnapshot();

        // Another thread holds all three locks of a switch: a switch that took any of them would never return.
        std::mutex started;
        std::unique_lock<std::mutex> hold(started);
        std::thread holder([&] {
            std::lock_guard<std::mutex> bank(engine->bankMutex);
            std::lock_guard<std::mutex> params(engine->paramsMutex);
            std::lock_guard<std::mutex> chain(engine->chainMutex);
            std::lock_guard<std::mutex> wait(started);   // until the switch has returned
        });
        while (engine->chainMutex.try_lock()) engine->chainMutex.unlock();   // the holder has all three

        LogRecorder log({kEngineLog});
        switchBankPreset(*engine, text, {"eq", "glue"});
        hold.unlock();
        holder.join();

        bool warned = false;
        for (const auto& line : log.texts(kEngineLog, Poco::Message::PRIO_WARNING))
            if (line.rfind("bank switch: not valid JSON: ", 0) == 0 && line.size() > 29) warned = true;
        EXPECT_TRUE(warned);
        EXPECT_TRUE(bankLines(log).empty());
        EXPECT_EQ(engine->paramsSnapshot(), before);
        EXPECT_TRUE(engine->chainList.empty());
    }
}

TEST(BankSwitch, ChainOfTheBankIsNormalisedPublishedAndKept) {
    struct Case {
        std::vector<std::string> chain;
        std::vector<std::string> expectedList;   // empty: no chain change
    };
    const std::vector<std::string> eqGlue = normaliseChainOrder({"eq", "glue"});
    const Case cases[] = {
        {{"eq", "glue"}, eqGlue},
        // Nothing the chain knows: the default order, whose row is the identity row.
        {{"nonsense", "subsonic"}, defaultChainOrder()},
        {{}, {}},
    };
    for (const Case& c : cases) {
        auto engine = makeEngine();
        engine->setChainOrder({"mbc", "phase"});
        const std::vector<std::string> listBefore = engine->chainList;
        const OrderRow rowBefore = activeRow(*engine);

        LogRecorder log({kEngineLog});
        switchBankPreset(*engine, kLimiterBank, c.chain);
        const auto lines = bankLines(log);
        ASSERT_EQ(lines.size(), 1u);

        if (c.expectedList.empty()) {
            EXPECT_EQ(engine->chainList, listBefore);
            EXPECT_EQ(activeRow(*engine), rowBefore);
            EXPECT_EQ(lines[0].find("chain middle now"), std::string::npos);
            continue;
        }
        ASSERT_EQ(engine->chainList.size(), 33u);
        EXPECT_EQ(engine->chainList, c.expectedList);
        const OrderRow row = activeRow(*engine);
        EXPECT_EQ(row, orderRowFor(c.expectedList));
        EXPECT_EQ(lines[0], "bank switch: applied " + std::to_string(stagesOfDefaults(*engine)) +
                                " stage(s) directly (no stream); chain middle now: " + chainRowText(row));
    }
    // The first of these names "eq" then "glue" at the front of the middle.
    const OrderRow row = orderRowFor(eqGlue);
    EXPECT_EQ(row[0], kCodeEq);
    EXPECT_EQ(row[1], kCodeGlue);
    EXPECT_EQ(orderRowFor(defaultChainOrder()), identityOrderRow());
}

// --- Running engine: the hand-off schedule ------------------------------------------------------------------------

TEST(BankSwitch, RunningSwitchIsAppliedOnABlockBoundary) {
    RunningRig rig;
    rig.serveAtPoll(3);
    LogRecorder log({kEngineLog});
    switchBankPreset(rig.engine(), kLimiterBank, {"eq", "glue"});

    EXPECT_EQ(rig.polls, 3);
    EXPECT_FALSE(rig.served.empty());
    EXPECT_TRUE(rig.engine().config.brickwall.enabled);
    EXPECT_DOUBLE_EQ(rig.engine().config.brickwall.ceiling_db, -2.5);
    const OrderRow row = orderRowFor(normaliseChainOrder({"eq", "glue"}));
    EXPECT_EQ(activeRow(rig.engine()), row);
    EXPECT_EQ(rig.engine().chainList, normaliseChainOrder({"eq", "glue"}));
    EXPECT_EQ(bankLines(log), std::vector<std::string>{"bank switch: applied " +
                                                       std::to_string(stagesOfDefaults(rig.engine())) +
                                                       " stage(s) on a block boundary; chain middle now: " +
                                                       chainRowText(row)});
    EXPECT_EQ(rig.engine().bankHandshake.load(), FrameSyncState::Idle);
    EXPECT_TRUE(rig.engine().state->parkedPreset.isNull());
    EXPECT_FALSE(rig.engine().paramsGate.outstanding());
}

TEST(BankSwitch, UnclaimedRequestIsWithdrawnAfter500PollsAndAppliedDirectly) {
    RunningRig rig;   // running, but no audio thread ever runs a block
    LogRecorder log({kEngineLog});
    switchBankPreset(rig.engine(), kLimiterBank, {});

    EXPECT_EQ(rig.polls, kFrameSyncPollsBeforeWithdrawal);
    EXPECT_EQ(rig.engine().bankHandshake.load(), FrameSyncState::Idle);
    EXPECT_TRUE(rig.engine().state->parkedPreset.isNull());
    EXPECT_TRUE(rig.engine().config.brickwall.enabled);
    EXPECT_EQ(bankLines(log), std::vector<std::string>{"bank switch: applied " +
                                                       std::to_string(stagesOfDefaults(rig.engine())) +
                                                       " stage(s) directly (no stream)"});
    EXPECT_TRUE(log.texts(kEngineLog, Poco::Message::PRIO_ERROR).empty());
}

// The one test that waits out the real schedule: the default pause sleeps 1 ms per poll.
TEST(BankSwitch, UnclaimedRequestWithTheRealPauseIsAppliedDirectly) {
    auto engine = makeEngine();
    engine->prepareOffline(kFrames);
    LogRecorder log({kEngineLog});
    switchBankPreset(*engine, kLimiterBank, {});
    EXPECT_TRUE(engine->config.brickwall.enabled);
    ASSERT_EQ(bankLines(log).size(), 1u);
    EXPECT_NE(bankLines(log)[0].find(" directly (no stream)"), std::string::npos);
}

TEST(BankSwitch, ClaimedButUnfinishedHandOffTimesOutAndHoldsBackSetters) {
    RunningRig rig;
    VantorelEngine& engine = rig.engine();
    // A stuck audio thread: it claims the request on the first poll and never finishes.
    rig.onPoll = [&engine](int poll) {
        if (poll != 1) return;
        FrameSyncState expected = FrameSyncState::Requested;
        engine.bankHandshake.compare_exchange_strong(expected, FrameSyncState::Claimed);
    };
    LogRecorder log({kEngineLog});
    switchBankPreset(engine, kLimiterBank, {"eq"});

    EXPECT_EQ(rig.polls, kFrameSyncPollsBeforeWithdrawal + kFrameSyncPollsAfterClaim);
    EXPECT_EQ(log.texts(kEngineLog, Poco::Message::PRIO_ERROR), std::vector<std::string>{kTimeoutLine});
    // Counted as handed over, with whatever the audio thread had stored (nothing); the chain is kept.
    const auto lines = bankLines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("bank switch: applied 0 stage(s) on a block boundary; chain middle now: ", 0), 0u);
    EXPECT_EQ(engine.chainList, normaliseChainOrder({"eq"}));
    EXPECT_FALSE(engine.config.brickwall.enabled);
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Claimed);
    // The parked preset stays alive for the audio thread, and the hand-off stays outstanding.
    EXPECT_FALSE(engine.state->parkedPreset.isNull());
    EXPECT_TRUE(engine.paramsGate.outstanding());

    // The audio thread finishes: the next holder of the parameter mutex settles the hand-off and goes on.
    engine.bankHandshake.store(FrameSyncState::Done, std::memory_order_release);
    engine.setBrickwallParam("ceiling_db", -4.0);
    EXPECT_FALSE(engine.paramsGate.outstanding());
    EXPECT_TRUE(engine.state->parkedPreset.isNull());
    EXPECT_DOUBLE_EQ(engine.config.brickwall.ceiling_db, -4.0);
}

// A chain order asked for while the audio thread still serves a bank hand-off waits for it, as the setters
// do: the hand-off publishes the bank's row when it ends, which must not overwrite the newer order.
TEST(BankSwitch, ChainOrderWaitsBehindAnOutstandingHandOff) {
    RunningRig rig;
    VantorelEngine& engine = rig.engine();
    rig.onPoll = [&engine](int poll) {
        if (poll != 1) return;
        FrameSyncState expected = FrameSyncState::Requested;
        engine.bankHandshake.compare_exchange_strong(expected, FrameSyncState::Claimed);
    };
    switchBankPreset(engine, kLimiterBank, {"eq"});
    ASSERT_TRUE(engine.paramsGate.outstanding());
    const OrderRow bankRow = engine.state->parkedOrderRow;
    const std::vector<std::string> wanted{"mbc", "glue"};

    auto ordered = std::async(std::launch::async, [&] { return engine.setChainOrder(wanted); });
    // The request either is done or holds the parameter mutex while it waits for the hand-off.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool waiting = false;
    while (ordered.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (!engine.paramsMutex.try_lock()) {
            waiting = true;
            break;
        }
        engine.paramsMutex.unlock();
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the chain order request neither ran nor waited";
    }
    EXPECT_TRUE(waiting) << "the chain order was published beside an outstanding hand-off";

    // The audio thread ends the hand-off the way the block handler does: the bank's row, then Done.
    engine.publishChainOrder(bankRow);
    engine.bankHandshake.store(FrameSyncState::Done, std::memory_order_release);
    ASSERT_EQ(ordered.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the chain order never returned";
    const std::vector<std::string> list = ordered.get();
    EXPECT_EQ(list, normaliseChainOrder(wanted));
    EXPECT_EQ(engine.chainList, list);
    const OrderRow running = engine.state->orderRows[engine.state->activeOrderRow];
    EXPECT_EQ(chainRowText(running), chainRowText(orderRowFor(list)));
    EXPECT_FALSE(engine.paramsGate.outstanding());
}

TEST(BankSwitch, HandOffTheAudioThreadLeftThroughAnExceptionDoesNotHoldBackSetters) {
    RunningRig rig;
    VantorelEngine& engine = rig.engine();
    engine.blockHooks.applyPreset = [](VantorelEngine&, const Poco::JSON::Object::Ptr&) -> int32_t {
        throw std::runtime_error("preset application failed");
    };
    bool threw = false;
    rig.onPoll = [&](int poll) {
        if (poll != 1) return;
        try {
            rig.block();
        } catch (const std::runtime_error&) {
            threw = true;
        }
    };
    LogRecorder log({kEngineLog});
    switchBankPreset(engine, kLimiterBank, {});

    EXPECT_TRUE(threw);
    EXPECT_FALSE(paramsHeld);   // cleared on the way out of the hand-off
    EXPECT_EQ(rig.polls, kFrameSyncPollsBeforeWithdrawal + kFrameSyncPollsAfterClaim);
    EXPECT_EQ(log.texts(kEngineLog, Poco::Message::PRIO_ERROR), std::vector<std::string>{kTimeoutLine});
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Claimed);
    // The audio thread has left the hand-off: nothing is outstanding, so a setter runs at once.
    EXPECT_FALSE(engine.paramsGate.outstanding());
    engine.setBrickwallParam("ceiling_db", -4.0);
    EXPECT_DOUBLE_EQ(engine.config.brickwall.ceiling_db, -4.0);

    // The next switch overwrites the word left Claimed and is served normally.
    engine.blockHooks.applyPreset = [](VantorelEngine& e, const Poco::JSON::Object::Ptr& p) {
        return applyPresetObject(e, p);
    };
    rig.polls = 0;
    rig.serveAtPoll(2);
    log.clear();
    switchBankPreset(engine, kLimiterBank, {});
    EXPECT_EQ(rig.polls, 2);
    EXPECT_TRUE(engine.config.brickwall.enabled);
    ASSERT_EQ(bankLines(log).size(), 1u);
    EXPECT_NE(bankLines(log)[0].find(" on a block boundary"), std::string::npos);
}

// The served block against offline renders: an engine that keeps the old settings renders the old block,
// one that had the new settings applied directly before the block renders the new one. The old settings
// are the defaults (every stage off), so the hand-off's first render leaves no stage state behind that
// the offline engines would lack. The new settings switch the leveller on at a held gain of -6 dB, which
// the chain applies as one factor per block.
TEST(BankSwitch, ServedBlockIsTheRaisedCosineMixOfTheOldAndTheNewRenders) {
    platform::ScopedFlushToZero ftz;
    const std::string bank = R"({"agc_r128":{"enabled":true},"brickwall":{"enabled":true,"ceiling_db":-3}})";
    constexpr int kWarmUpBlocks = 6;

    RunningRig switched, oldSettings, newSettings;
    for (RunningRig* rig : {&switched, &oldSettings, &newSettings}) relaxedStore(rig->engine().state->agcGainDb, -6.0);
    for (int b = 0; b < kWarmUpBlocks; ++b) {
        switched.block();
        oldSettings.block();
        newSettings.block();
    }
    const std::vector<float> oldRender = oldSettings.block();
    ASSERT_TRUE(newSettings.engine().applyPresetOverlay(bank));
    const std::vector<float> newRender = newSettings.block();

    switched.serveAtPoll(1);
    switchBankPreset(switched.engine(), bank, {});
    ASSERT_EQ(switched.served.size(), oldRender.size());

    const uint32_t channels = 2;
    // The new settings run the limiter: the fade starts behind its delay, where the new render of this
    // block first comes out of it.
    const BrickwallState& bw = switched.engine().state->brickwall;
    const uint32_t start = static_cast<uint32_t>(bw.lookaheadSamples + kTruePeakDelay);
    ASSERT_LT(start, kFrames / 2);
    const float step = 1.0f / static_cast<float>(kFrames - start);
    double largestChange = 0.0;
    for (uint32_t i = 0; i < kFrames; ++i) {
        const float w =
            i < start ? 0.0f : 0.5f - 0.5f * std::cos(static_cast<float>(i - start) * step * 3.1415927f);
        for (uint32_t c = 0; c < channels; ++c) {
            const std::size_t k = std::size_t(i) * channels + c;
            const float expected = oldRender[k] + w * (newRender[k] - oldRender[k]);
            ASSERT_NEAR(switched.served[k], expected, 1e-6f) << "frame " << i << " channel " << c;
            largestChange = std::max(largestChange, std::fabs(double(newRender[k]) - oldRender[k]));
        }
    }
    // The first frame is the old render alone, and the two renders really differ.
    EXPECT_EQ(switched.served[0], oldRender[0]);
    EXPECT_GT(largestChange, 1e-3);
    // The block after is the new settings' own.
    EXPECT_EQ(switched.block(), newSettings.block());
}

// --- Master bypass ------------------------------------------------------------------------------------------------

TEST(MasterBypass, StoppedEngineSwitchesAtOnceWithoutPollingOrLogging) {
    auto engine = makeEngine();
    int polls = 0;
    engine->frameSyncPause = [&polls] { ++polls; };
    LogRecorder log({kEngineLog});

    engine->setBypass(true);
    EXPECT_TRUE(engine->isBypassed());
    engine->setBypass(true);   // unchanged
    EXPECT_TRUE(engine->isBypassed());
    engine->setBypass(false);
    EXPECT_FALSE(engine->isBypassed());
    EXPECT_EQ(polls, 0);
    EXPECT_EQ(engine->bypassHandshake.load(), FrameSyncState::Idle);
    EXPECT_TRUE(log.lines().empty());
}

TEST(MasterBypass, RunningEngineHandsTheChangeToTheAudioThread) {
    RunningRig rig;
    VantorelEngine& engine = rig.engine();
    LogRecorder log({kEngineLog});

    // Unchanged value: no request, no poll.
    engine.setBypass(false);
    EXPECT_EQ(rig.polls, 0);
    EXPECT_EQ(engine.bypassHandshake.load(), FrameSyncState::Idle);

    // Served by the audio thread at the second poll.
    rig.serveAtPoll(2);
    engine.setBypass(true);
    EXPECT_EQ(rig.polls, 2);
    EXPECT_TRUE(engine.isBypassed());
    EXPECT_EQ(engine.bypassHandshake.load(), FrameSyncState::Idle);

    // Not taken: withdrawn after 500 polls and applied directly.
    rig.polls = 0;
    rig.onPoll = nullptr;
    engine.setBypass(false);
    EXPECT_EQ(rig.polls, kFrameSyncPollsBeforeWithdrawal);
    EXPECT_FALSE(engine.isBypassed());
    EXPECT_EQ(engine.bypassHandshake.load(), FrameSyncState::Idle);

    EXPECT_TRUE(log.lines().empty());
}

} // namespace

} // namespace bank_switch_test
} // namespace
