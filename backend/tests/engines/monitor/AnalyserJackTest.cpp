// The monitor on a real JACK server: the server dies under the running engine, the stall watchdog's
// restart fails, and the start retry brings audio back once a server is up again, without any restart
// of the service. The one test here that waits for real time to pass.
#include "engines/frame/AtomicAccess.h"
#include "engines/host/VantorelEngine.h"
#include "platform/audio/RtAudioAdapter.h"
#include "support/Deadline.h"
#include "support/JackDummyServer.h"
#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {
namespace analyser_jack_test {
using namespace vantorel;
using vantorel::test::Deadline;
using vantorel::test::JackDummyServer;
using vantorel::test::LogCapture;

namespace {

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool anyStartsWith(const LogCapture& log, const std::string& prefix) {
    for (const auto& text : log.texts())
        if (text.rfind(prefix, 0) == 0) return true;
    return false;
}

// A monitor stuck inside the JACK library once held the engine mutex for ever and the destructor waited for
// it: the teardown is bounded on every way out of the test, a failed assertion included, so such a fault
// fails instead of hanging the run.
struct BoundedTeardown {
    void operator()(VantorelEngine* engine) const {
        Deadline bound("the engine destructor after a server loss", std::chrono::seconds(20));
        delete engine;
    }
};

} // namespace

TEST(AnalyserJackTest, AServerThatDiesIsRestartedAndTheStartRetryBringsAudioBack) {
    VANTOREL_REQUIRE_PEER("jackd");
    auto server = std::make_unique<JackDummyServer>(48000, 256);
    LogCapture log("vantorel.engine");
    EngineConfig record;
    record.api = "asio";   // the JACK back end on this platform
    record.realtime = false;
    std::unique_ptr<VantorelEngine, BoundedTeardown> owned(new VantorelEngine(record));
    VantorelEngine& engine = *owned;
    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        relaxedStore(engine.state->wantRunning, true);
        engine.start();
    }
    ASSERT_TRUE(engine.running.load());

    const auto list = Poco::JSON::Parser().parse(engine.devicesJson()).extract<Poco::JSON::Object::Ptr>();
    EXPECT_EQ(list->getValue<std::string>("api_in"), "asio");
    EXPECT_EQ(list->getValue<int>("stream_frames"), 256);
    // The server's own ports appear as the device "system" (the engine's own client may be listed too).
    for (const char* side : {"inputs", "outputs"}) {
        bool found = false;
        const auto devices = list->getArray(side);
        for (std::size_t i = 0; i < devices->size(); ++i) {
            const auto device = devices->getObject(i);
            if (device->getValue<std::string>("name") != "system") continue;
            found = true;
            EXPECT_EQ(device->getValue<int>("input_channels"), 2);
            EXPECT_EQ(device->getValue<int>("output_channels"), 2);
            EXPECT_EQ(device->getValue<int>("current_sample_rate"), 48000);
        }
        EXPECT_TRUE(found) << side;
    }

    server->kill();
    ASSERT_TRUE(waitFor([&] { return anyStartsWith(log, "VantorelEngine: stall restart #1 failed: "); },
                        std::chrono::seconds(60)))
        << "no failed stall restart";
    EXPECT_TRUE(anyStartsWith(log, "VantorelEngine: audio callbacks stopped -- "));
    EXPECT_FALSE(engine.running.load());

    server = std::make_unique<JackDummyServer>(48000, 256);
    ASSERT_TRUE(waitFor([&] { return log.contains("VantorelEngine: audio stream is up again after a failed start"); },
                        std::chrono::seconds(120)))
        << "the start retry did not bring audio back";
    // On a loaded machine the new server's xruns may have the watchdog restart the stream right away:
    // running again within a bound, not at this very instant.
    EXPECT_TRUE(waitFor([&] { return engine.running.load(); }, std::chrono::seconds(30)))
        << "the engine was not running within 30 s of the start retry bringing audio back";

    owned.reset();
    EXPECT_EQ(platform::RtAudioAdapter::jackStreamsClosingAfterLoss(), 0);
    EXPECT_EQ(platform::RtAudioAdapter::jackCallsInFlight(), 0);
}

} // namespace analyser_jack_test
} // namespace
