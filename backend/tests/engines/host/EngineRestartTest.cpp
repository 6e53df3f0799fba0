/*
 * Tests VantorelEngine's restart and device list against a scripted fake back end that offers one
 * card under WASAPI. RestartRig swaps in an analyser starter that starts no monitor thread, sets
 * wantRunning, starts the engine and collects every broadcast text under a mutex. Each test then
 * calls restart or devicesJson itself and checks the running flag, the count of opened streams,
 * resyncCount and the messages sent.
 */
#include "engines/host/VantorelEngine.h"
#include "engines/frame/AtomicAccess.h"
#include "support/FakeAudioBackend.h"

#include "support/LogCapture.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace engine_restart_test {
using namespace vantorel;
using platform::AudioApi;
using platform::FakeAudioBackend;
using vantorel::test::LogCapture;

namespace {

// Returns a default-constructed thread that runs nothing, so the engine starts without its
// monitor.
std::thread noMonitor(VantorelEngine&) { return {}; }

FakeAudioBackend::ApiTable oneCard() {
    FakeAudioBackend::ApiTable table;
    table.devices = {{"Card (USB)", 2, 2}};
    return table;
}

// A started engine on the scripted back end, without its monitor thread; the test runs the monitor's
// operations itself.
struct RestartRig {
    // Taken before the constructor overwrites the static starter, so the destructor can put it
    // back for the next test.
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    FakeAudioBackend backend;
    std::unique_ptr<VantorelEngine> engine;
    std::mutex sentMutex;
    std::vector<std::string> sent;

    RestartRig() {
        VantorelEngine::analyserStarter = &noMonitor;
        backend.setApi(AudioApi::Wasapi, oneCard());
        EngineConfig record;
        record.api = "wasapi";
        record.realtime = false;
        engine = std::make_unique<VantorelEngine>(record);
        // Broadcasts may come from a thread other than the test's; sentMutex guards sent, and
        // messages() returns a copy taken under it.
        engine->setBroadcaster([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(sentMutex);
            sent.push_back(text);
        });
        std::lock_guard<std::mutex> lock(engine->engineMutex);
        // Set before start so restart treats the engine as wanted;
        // NotWantedMeansNoRestartAndNoText clears it to check the other case.
        relaxedStore(engine->state->wantRunning, true);
        engine->start();
    }
    ~RestartRig() {
        // Destroys the engine while noMonitor is still the starter, then restores the saved one.
        engine.reset();
        VantorelEngine::analyserStarter = saved;
    }
    std::vector<std::string> messages() {
        std::lock_guard<std::mutex> lock(sentMutex);
        return sent;
    }
};

} // namespace

TEST(EngineRestartTest, ASuccessfulRestartCountsOnceAndSendsTheDeviceList) {
    RestartRig rig;
    // Baseline taken after the rig's own start, so opened + 1 means restart opened exactly one new
    // stream.
    const unsigned int opened = rig.backend.openedStreams().size();
    // Seeded with "stale" to show that a successful restart clears the error text.
    std::string error = "stale";
    EXPECT_TRUE(rig.engine->restart(false, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(rig.engine->running.load());
    EXPECT_EQ(rig.backend.openedStreams().size(), opened + 1);
    EXPECT_EQ(rig.engine->state->monitor.resyncCount.load(), 1);
    const auto sent = rig.messages();
    ASSERT_EQ(sent.size(), 1u);
    const auto message = Poco::JSON::Parser().parse(sent[0]).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(message->getValue<std::string>("type"), "vantorel.devices.list");
    EXPECT_EQ(message->getValue<int>("resync_count"), 1);
    EXPECT_FALSE(rig.engine->state->quietRestart);
}

TEST(EngineRestartTest, AFailedRestartReturnsTheStartMessageAndCountsNothing) {
    RestartRig rig;
    FakeAudioBackend::ApiTable broken = oneCard();
    // Makes the next stream open fail; restart reports the back end's text behind the "rtaudio
    // openStream: " prefix.
    broken.openResult = platform::AudioError::DriverError;
    broken.openText = "device vanished";
    rig.backend.setApi(AudioApi::Wasapi, broken);
    std::string error;
    EXPECT_FALSE(rig.engine->restart(true, error));
    EXPECT_EQ(error, "rtaudio openStream: device vanished");
    EXPECT_FALSE(rig.engine->running.load());
    EXPECT_EQ(rig.engine->state->monitor.resyncCount.load(), 0);
    EXPECT_TRUE(rig.messages().empty());
    EXPECT_FALSE(rig.engine->state->quietRestart);
}

TEST(EngineRestartTest, NotWantedMeansNoRestartAndNoText) {
    RestartRig rig;
    // The engine keeps running but is no longer wanted: restart returns false, leaves error empty
    // and opens no stream.
    relaxedStore(rig.engine->state->wantRunning, false);
    const unsigned int opened = rig.backend.openedStreams().size();
    std::string error = "stale";
    EXPECT_FALSE(rig.engine->restart(false, error));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(rig.engine->running.load());
    EXPECT_EQ(rig.backend.openedStreams().size(), opened);
}

TEST(EngineRestartTest, TheDeviceListReusesTheOpenObjectOfTheRunningApi) {
    RestartRig rig;
    // devicesJson must build the list without creating a new back-end object while the running API
    // already has one open.
    const unsigned int created = rig.backend.objectsCreated();
    const auto message =
        Poco::JSON::Parser().parse(rig.engine->devicesJson()).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(rig.backend.objectsCreated(), created);
    EXPECT_EQ(message->getArray("inputs")->size(), 1u);
    EXPECT_EQ(message->getValue<unsigned>("stream_frames"), rig.engine->state->streamFrames);
    EXPECT_GT(message->getValue<unsigned>("stream_frames"), 0u);
}

} // namespace engine_restart_test
} // namespace
