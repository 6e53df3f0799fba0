// Bank switches, bypass changes, setters, snapshots and solo requests from several threads against an
// audio thread that runs the block handler, as the audio callback does. Also built under ThreadSanitizer.
#include "engines/control/BankSwitch.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/control/ChainOrder.h"
#include "engines/control/PresetApplication.h"
#include "engines/host/VantorelEngine.h"

#include "platform/threads/FloatMode.h"
#include "support/BoundedWait.h"
#include "support/LogRecorder.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace bank_switch_concurrency_test {
using namespace vantorel;
using namespace vantorel::test;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kFrames = 128;
const std::string kEngineLog = "vantorel.engine";

std::string limiterBank(double ceilingDb) {
    return R"({"brickwall":{"enabled":true,"ceiling_db":)" + std::to_string(ceilingDb) + "}}";
}

// Runs blocks through the engine's block handler on its own thread until stopped, as the audio callback
// does while the engine runs.
class AudioThread {
public:
    explicit AudioThread(VantorelEngine& engine) : engine_(engine), in_(std::size_t(kFrames) * 2, 0.25f) {
        thread_ = std::thread([this] { run(); });
    }
    ~AudioThread() { stop(); }
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;

    void stop() {
        quit_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    // Returns once the thread has finished at least one more block than when called (fails the test
    // when none comes within 10 s).
    void awaitBlock() const {
        const int64_t start = blocks.load(std::memory_order_acquire);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (blocks.load(std::memory_order_acquire) <= start) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "the audio thread finished no block within 10 s";
                return;
            }
            std::this_thread::sleep_for(100us);
        }
    }

    std::atomic<int64_t> blocks{0};
    std::atomic<int> exceptions{0};

private:
    void run() {
        platform::ScopedFlushToZero ftz;
        std::vector<float> out(in_.size());
        while (!quit_.load()) {
            try {
                engine_.processBlock(out.data(), in_.data(), kFrames, 0);
            } catch (...) {
                exceptions.fetch_add(1);
            }
            blocks.fetch_add(1, std::memory_order_release);
            std::this_thread::sleep_for(200us);
        }
    }

    VantorelEngine& engine_;
    std::vector<float> in_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

std::unique_ptr<VantorelEngine> runningEngine() {
    auto engine = std::make_unique<VantorelEngine>(EngineConfig{});
    engine->prepareOffline(kFrames);
    return engine;
}

TEST(BankSwitchConcurrency, SwitchesFromTwoThreadsRunOneAfterTheOtherBesideBypassSettersAndSnapshots) {
    auto enginePtr = runningEngine();
    VantorelEngine& engine = *enginePtr;
    std::atomic<int> applies{0};
    std::atomic<int> appliedWithoutRequesterLocks{0};
    engine.blockHooks.applyPreset = [&](VantorelEngine& e, const Poco::JSON::Object::Ptr& preset) {
        // The requester holds the bank lock for the audio thread's whole application.
        if (e.bankMutex.try_lock()) {
            e.bankMutex.unlock();
            appliedWithoutRequesterLocks.fetch_add(1);
        }
        applies.fetch_add(1);
        return applyPresetObject(e, preset);
    };
    AudioThread audio(engine);
    // Every poll waits for one whole block, so a request is claimed long before it could be withdrawn.
    engine.frameSyncPause = [&audio] { audio.awaitBlock(); };

    LogRecorder log({kEngineLog});
    constexpr int kSwitches = 6;
    std::atomic<bool> stopSide{false};
    std::thread bypass([&] {
        for (int i = 0; i < 10; ++i) engine.setBypass(i % 2 == 0);
    });
    std::thread setter([&] {
        for (int i = 0; !stopSide.load(); ++i) engine.setGlueParam("ratio", 2.0 + (i % 5));
    });
    std::thread snapshots([&] {
        while (!stopSide.load()) EXPECT_FALSE(engine.paramsSnapshot().empty());
    });
    std::thread first([&] {
        for (int i = 0; i < kSwitches; ++i) switchBankPreset(engine, limiterBank(-2.0), {"eq", "glue"});
    });
    std::thread second([&] {
        for (int i = 0; i < kSwitches; ++i) switchBankPreset(engine, limiterBank(-5.0), {"mbc"});
    });
    first.join();
    second.join();
    bypass.join();
    stopSide.store(true);
    setter.join();
    snapshots.join();
    audio.stop();

    EXPECT_EQ(audio.exceptions.load(), 0);
    EXPECT_EQ(appliedWithoutRequesterLocks.load(), 0);
    EXPECT_FALSE(engine.isBypassed());   // the last of the ten changes
    EXPECT_EQ(engine.bankHandshake.load(), FrameSyncState::Idle);
    EXPECT_EQ(engine.bypassHandshake.load(), FrameSyncState::Idle);

    // Every switch is applied on a block boundary, except one that finds its settings in force already (the
    // same thread's switch again before the other thread's came between): that one applies nothing.
    std::vector<std::string> lines;
    int alreadyInForce = 0;
    for (const auto& line : log.texts(kEngineLog, Poco::Message::PRIO_INFORMATION)) {
        if (line == "bank switch: the settings are already in force -- nothing to apply") {
            ++alreadyInForce;
        } else if (line.rfind("bank switch: ", 0) == 0) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size() + static_cast<std::size_t>(alreadyInForce), std::size_t(2 * kSwitches));
    EXPECT_EQ(applies.load(), static_cast<int>(lines.size()));
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_NE(line.find(" on a block boundary; chain middle now: "), std::string::npos);
    // The last switch logged is the one in force: its chain and its limiter together.
    const bool firstLast = lines.back().find(chainRowText(orderRowFor(normaliseChainOrder({"eq", "glue"})))) !=
                           std::string::npos;
    EXPECT_EQ(engine.chainList, normaliseChainOrder(firstLast ? std::vector<std::string>{"eq", "glue"}
                                                              : std::vector<std::string>{"mbc"}));
    EXPECT_DOUBLE_EQ(engine.config.brickwall.ceiling_db, firstLast ? -2.0 : -5.0);
    EXPECT_TRUE(log.texts(kEngineLog, Poco::Message::PRIO_ERROR).empty());
}

// A parked preset the audio thread applies slowly: the switch gives up after its time-out and returns,
// the preset stays alive, and a setter and a snapshot wait until the audio thread has finished.
TEST(BankSwitchConcurrency, SlowParkedApplyHoldsBackSettersAndSnapshotsUntilDone) {
    auto enginePtr = runningEngine();
    VantorelEngine& engine = *enginePtr;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> entries{0};
    engine.blockHooks.applyPreset = [&](VantorelEngine& e, const Poco::JSON::Object::Ptr& preset) {
        if (entries.fetch_add(1) == 0) {
            entered.set_value();
            released.wait();
        }
        return applyPresetObject(e, preset);
    };
    AudioThread audio(engine);
    // The first poll waits until the audio thread is inside the application; the rest run through at once,
    // so the switch reaches its time-out without waiting it out.
    std::future<void> inside = entered.get_future();
    int polls = 0;
    engine.frameSyncPause = [&] {
        if (++polls == 1) inside.wait();
    };

    LogRecorder log({kEngineLog});
    switchBankPreset(engine, limiterBank(-2.5), {});
    EXPECT_EQ(polls, kFrameSyncPollsBeforeWithdrawal + kFrameSyncPollsAfterClaim);
    EXPECT_EQ(log.texts(kEngineLog, Poco::Message::PRIO_ERROR),
              std::vector<std::string>{
                  "frame-synchronous switch: the audio thread claimed it and did not finish within 2 s"});
    EXPECT_FALSE(engine.state->parkedPreset.isNull());

    std::atomic<int> started{0};
    std::atomic<bool> setterDone{false};
    std::atomic<bool> snapshotDone{false};
    std::string snapshot;
    std::thread setter([&] {
        started.fetch_add(1);
        engine.setBrickwallParam("ceiling_db", -4.0);
        setterDone.store(true);
    });
    std::thread reader([&] {
        started.fetch_add(1);
        snapshot = engine.paramsSnapshot();
        snapshotDone.store(true);
    });
    EXPECT_TRUE(test::waitBounded([&] { return started.load() >= 2; })) << "the setter and reader did not start in 20 s";
    // Give both a chance to run; a broken gate would let them finish here, a working one never does.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(setterDone.load());
    EXPECT_FALSE(snapshotDone.load());

    release.set_value();
    setter.join();
    reader.join();
    audio.stop();

    // The setter ran after the parked preset: its value is the one in force.
    EXPECT_DOUBLE_EQ(engine.config.brickwall.ceiling_db, -4.0);
    EXPECT_TRUE(engine.config.brickwall.enabled);
    Poco::JSON::Parser parser;
    const auto parsed = parser.parse(snapshot).extract<Poco::JSON::Object::Ptr>();
    EXPECT_TRUE(parsed->getObject("brickwall")->getValue<bool>("enabled"));
    EXPECT_TRUE(engine.state->parkedPreset.isNull());
    EXPECT_FALSE(engine.paramsGate.outstanding());
    EXPECT_EQ(audio.exceptions.load(), 0);
}

TEST(BandSoloConcurrency, ConcurrentRequestsForOneStageLogOncePerChange) {
    VantorelEngine engine{EngineConfig{}};
    LogRecorder log({kEngineLog});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&engine] {
            for (int i = 0; i < 200; ++i) EXPECT_TRUE(engine.setSolo("mbc", 5));
        });
    for (auto& t : threads) t.join();
    // One winner changed the value; every other request found it in place.
    EXPECT_EQ(log.texts(kEngineLog, Poco::Message::PRIO_WARNING), std::vector<std::string>{"solo ON AIR: mbc band 6"});
    EXPECT_EQ(engine.soloJson(), R"({"type":"vantorel.solo","mbagc":-1,"mbc":5,"autoeq":-1,"dehiss":-1})");
}

} // namespace

} // namespace bank_switch_concurrency_test
} // namespace
