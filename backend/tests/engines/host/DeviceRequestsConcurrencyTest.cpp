// Device requests from two control threads at once, run under ThreadSanitizer: the audio threads count
// xruns while the requests zero the counters, the analyser retries starts that fail on one API, and a
// reader keeps asking for the device list and the status readers. Every request's configuration step and
// restart may interleave with the other's; what must hold is that no field is torn or raced and the
// configuration ends as one of the requests stored it.
#include "engines/host/DeviceRequests.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/host/VantorelEngine.h"
#include "support/FakeAudioBackend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {
namespace device_requests_concurrency_test {
using namespace vantorel;
using platform::AudioApi;
using platform::FakeAudioBackend;

namespace {

constexpr int64_t kS = 1'000'000'000;
constexpr int kRounds = 12;

std::thread noMonitor(VantorelEngine&) { return {}; }

FakeAudioBackend::ApiTable cards(bool broken) {
    FakeAudioBackend::ApiTable table;
    table.devices = {{"Card A (USB)", 2, 2}, {"Card B (PCI)", 2, 2}};
    if (broken) {
        table.openResult = platform::AudioError::DriverError;
        table.openText = "busy";
    }
    return table;
}

} // namespace

TEST(DeviceRequestsConcurrencyTest, TwoRequestersTheAudioThreadAndTheAnalyserRetryEndWithOneRequestStored) {
    VantorelEngine::AnalyserStarter saved = VantorelEngine::analyserStarter;
    VantorelEngine::analyserStarter = &noMonitor;
    {
        FakeAudioBackend backend;
        backend.setApi(AudioApi::Wasapi, cards(false));
        backend.setApi(AudioApi::DirectSound, cards(true));   // every start on "ds" fails
        backend.setTimeScale(4.0);
        // Every block reports both xruns, so the callbacks count while the requests zero.
        backend.queueStatus(platform::kInputOverflow | platform::kOutputUnderflow, 1'000'000);

        EngineConfig record;
        record.enabled = true;
        record.api = "wasapi";
        record.realtime = false;
        auto engine = std::make_unique<VantorelEngine>(record);
        auto now = std::make_shared<std::atomic<int64_t>>(1000 * kS);
        engine->callbackHooks.clock = [now] { return now->load(); };
        // New callback threads read the thread priority text that the priority requests replace: the
        // hook reads it whole, as the platform's set-up would, without touching this machine's scheduler.
        std::atomic<std::size_t> elevatedText{0};
        engine->callbackHooks.elevate = [&elevatedText](std::string_view level) {
            elevatedText.fetch_add(std::string(level).size());
            return 0;
        };
        engine->callbackHooks.processClass = [](std::string_view) {};
        std::atomic<int> broadcasts{0};
        engine->setBroadcaster([&broadcasts](const std::string&) { broadcasts.fetch_add(1); });
        {
            std::lock_guard<std::mutex> lock(engine->engineMutex);
            relaxedStore(engine->state->wantRunning, true);
            engine->start();
        }

        const std::vector<std::string> devices{"", "Card A (USB)", "Card B (PCI)"};
        const std::vector<uint32_t> frames{64, 128, 256, 512};
        std::atomic<bool> done{false};
        std::atomic<int> retries{0};

        // The analyser's retry, on the synthetic clock: a second per cycle.
        std::thread analyser([&] {
            while (!done.load()) {
                now->fetch_add(kS);
                engine->analyserCycle();
                retries.fetch_add(1);
                std::this_thread::yield();
            }
        });
        std::thread reader([&] {
            while (!done.load()) {
                (void)engine->devicesJson();
                (void)engine->priorityStatus();
                (void)engine->activeApiName(0);
                (void)engine->activeApiName(1);
                (void)engine->isAsrcActive();
                (void)engine->asrcDriftPpm();
                (void)engine->asrcFillPct();
            }
        });
        std::thread first([&] {
            for (int i = 0; i < kRounds; ++i) {
                setDevice(*engine, i % 2, devices[i % devices.size()]);
                setBufferFrames(*engine, frames[i % frames.size()]);
                setSideApi(*engine, i % 2, i % 3 == 0 ? "DS" : "wasapi");
            }
        });
        std::thread second([&] {
            for (int i = 0; i < kRounds; ++i) {
                setApi(*engine, i % 2 == 0 ? "ds" : "Wasapi");
                setAsrcMode(*engine, i % 3 == 0 ? "on" : i % 3 == 1 ? "off" : "auto");
                setPriority(*engine, i % 2 == 0, i % 2 == 0 ? "realtime" : "high", i % 2 == 0 ? "highest" : "normal");
                engine->resetCounters();
            }
        });
        first.join();
        second.join();
        done.store(true);
        analyser.join();
        reader.join();

        const EngineConfig& c = engine->config;
        const std::set<std::string> apis{"wasapi", "ds"};
        EXPECT_EQ(apis.count(c.api), 1u) << c.api;
        EXPECT_EQ(apis.count(c.apiIn), 1u) << c.apiIn;
        EXPECT_EQ(apis.count(c.apiOut), 1u) << c.apiOut;
        EXPECT_EQ(std::set<std::string>(devices.begin(), devices.end()).count(c.deviceIn), 1u) << c.deviceIn;
        EXPECT_EQ(std::set<std::string>(devices.begin(), devices.end()).count(c.deviceOut), 1u) << c.deviceOut;
        EXPECT_EQ(std::set<uint32_t>(frames.begin(), frames.end()).count(c.bufferFrames), 1u) << c.bufferFrames;
        EXPECT_EQ(std::set<std::string>({"on", "off", "auto"}).count(c.asrc), 1u) << c.asrc;
        EXPECT_TRUE((c.processPriority == "realtime" && c.threadPriority == "highest") ||
                    (c.processPriority == "high" && c.threadPriority == "normal"))
            << c.processPriority << " / " << c.threadPriority;
        EXPECT_GT(broadcasts.load(), 0);
        EXPECT_GT(retries.load(), 0);
        EXPECT_GT(elevatedText.load(), 0u) << "no callback thread set itself up while real-time was on";

        // Whatever the interleaving left, the next request alone decides: audio runs on what it stored.
        setApi(*engine, "ds");
        EXPECT_FALSE(engine->running.load());
        setApi(*engine, "wasapi");
        EXPECT_TRUE(engine->running.load());
        EXPECT_EQ(engine->activeApiName(0), "wasapi");
        EXPECT_EQ(engine->config.deviceIn, "");
        engine.reset();
    }
    VantorelEngine::analyserStarter = saved;
}

} // namespace device_requests_concurrency_test
} // namespace
