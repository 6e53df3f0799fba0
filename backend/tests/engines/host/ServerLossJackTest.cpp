// A JACK server that dies again and again under a running engine, the way a broadcaster's machine loses
// it: on a loaded machine, with a slow process callback, and with browsers asking for the device list
// meanwhile. The audio library closes each lost stream from a thread of its own, inside the JACK library;
// nothing of the engine may then enter the JACK library beside that close (the library can deadlock), so
// every restart either fails with a text or works, and nothing ever hangs.
#include "engines/frame/AtomicAccess.h"
#include "engines/frame/BlockHandler.h"
#include "engines/host/VantorelEngine.h"
#include "platform/audio/RtAudioAdapter.h"
#include "support/Deadline.h"
#include "support/JackDummyServer.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace server_loss_jack_test {
using namespace vantorel;
using namespace std::chrono_literals;
using vantorel::test::Deadline;
using vantorel::test::JackDummyServer;

namespace {

constexpr auto kCallBound = 10s;
// A restart or start may add up every bounded step it takes: the stop of a lost stream (the one 5 s
// wait), the pause, one device-list scan it waits behind, then the probe scan, open and start (3 s
// each). Only its outcome is asked for (a text or audio); the calls an operator waits on keep kCallBound.
constexpr auto kRestartBound = 20s;

bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Threads that keep every core busy while they live. They run at the lowest time-sharing priority, as
// ordinary work does beside an audio server: the dummy server here runs without real-time scheduling, and
// busy threads at its own priority would starve it rather than load the machine.
class BusyCores {
public:
    BusyCores() {
        const unsigned int cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned int i = 0; i < cores; ++i) {
            threads_.emplace_back([this] {
                (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
                volatile uint64_t sink = 0;
                while (!stop_.load(std::memory_order_relaxed)) sink = sink + 1;
            });
        }
    }
    ~BusyCores() {
        stop_.store(true);
        for (auto& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A browser that keeps asking for the device list, which enumerates the JACK devices.
class DeviceListPoller {
public:
    explicit DeviceListPoller(VantorelEngine& engine) {
        thread_ = std::thread([this, &engine] {
            while (!stop_.load()) {
                Deadline bound("the device list", kCallBound);
                (void)engine.devicesJson();
                ++lists_;
            }
        });
    }
    ~DeviceListPoller() {
        stop_.store(true);
        thread_.join();
    }
    int lists() const { return lists_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> lists_{0};
    std::thread thread_;
};

// Callbacks flow and the engine runs: the last callback time moves on by a good number of periods.
bool audioFlows(VantorelEngine& engine) {
    const auto seenRunning = [&] { return engine.running.load(); };
    if (!waitFor(seenRunning, 10s)) return false;
    const int64_t first = relaxedLoad(engine.state->lastCallbackOutNs);
    return waitFor(
        [&] { return engine.running.load() && relaxedLoad(engine.state->lastCallbackOutNs) - first > 100'000'000; },
        10s);
}

// The engine is destroyed within the bound on every way out of a test, a failed assertion included.
struct BoundedTeardown {
    void operator()(VantorelEngine* engine) const {
        Deadline bound("the engine destructor", kCallBound);
        delete engine;
    }
};
using BoundedEngine = std::unique_ptr<VantorelEngine, BoundedTeardown>;

int64_t msSince(std::chrono::steady_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
}

// Nothing of the process is left inside the JACK library: calls that overran have returned and every lost
// stream is closed.
void expectJackLeftAlone() {
    EXPECT_TRUE(waitFor([] { return platform::RtAudioAdapter::jackStreamsClosingAfterLoss() == 0; }, 10s))
        << "a lost stream is still being closed inside the JACK library";
    EXPECT_TRUE(waitFor([] { return platform::RtAudioAdapter::jackCallsInFlight() == 0; }, 10s))
        << "a call is still inside the JACK library";
}

} // namespace

TEST(ServerLossJackTest, TwentyServerLossesInARowNeverHangTheEngineAndAudioAlwaysComesBack) {
    VANTOREL_REQUIRE_PEER("jackd");
    auto server = std::make_unique<JackDummyServer>(48000, 256);
    EngineConfig record;
    record.api = "asio";   // the JACK back end on this platform
    record.realtime = false;
    // A slow process callback: a chain that takes several periods of busy work per block. (Declared before
    // the engine, whose blocks read it until the engine is gone.)
    std::atomic<int64_t> slowBlockNs{0};
    BoundedEngine engine(new VantorelEngine(record));
    engine->blockHooks.clock = [&slowBlockNs] {
        const int64_t busy = slowBlockNs.load(std::memory_order_relaxed);
        const int64_t start = steadyClockNs();
        while (busy > 0 && steadyClockNs() - start < busy) {
        }
        return steadyClockNs();
    };
    {
        Deadline bound("the first start", kCallBound);
        std::lock_guard<std::mutex> lock(engine->engineMutex);
        relaxedStore(engine->state->wantRunning, true);
        engine->start();
    }
    ASSERT_TRUE(audioFlows(*engine)) << "no audio from the first server";

    constexpr int kRounds = 20;
    int restartsThatWorked = 0;
    int refusedWhileClosing = 0;
    int64_t longestResetMs = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto roundStart = std::chrono::steady_clock::now();
        std::string lastStartError;
        int attempts = 0;
        const bool slow = round % 4 == 1 || round % 4 == 3;
        const bool loaded = round % 4 == 2 || round % 4 == 3;
        {
            std::unique_ptr<BusyCores> load;
            if (loaded) load = std::make_unique<BusyCores>();
            if (slow) slowBlockNs.store(20'000'000);   // about four periods of 256 frames

            server->kill();
            const auto killedAt = std::chrono::steady_clock::now();
            // Browsers ask for the device list from the moment the server is gone. (A JACK call already
            // under way when a server dies is beyond what the process can order: the library's close
            // thread starts without asking.)
            DeviceListPoller browser(*engine);
            // Every other round the fresh server is up before the restart, while the library's own thread
            // may still be closing the lost stream.
            if (round % 2 == 0) server = std::make_unique<JackDummyServer>(48000, 256);
            std::string error;
            bool restarted = false;
            const auto restartAt = std::chrono::steady_clock::now();
            {
                Deadline bound("a restart after the server loss", kRestartBound);
                restarted = engine->restart(false, error);
            }
            const auto restartMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restartAt).count();
            const auto killMs = std::chrono::duration_cast<std::chrono::milliseconds>(killedAt - roundStart).count();
            if (restarted) {
                ++restartsThatWorked;
            } else {
                EXPECT_FALSE(error.empty()) << "a failed restart without a text";
                if (error.find(platform::RtAudioAdapter::kJackBusyText) != std::string::npos) ++refusedWhileClosing;
            }
            slowBlockNs.store(0);
            load.reset();
            if (round % 2 == 1) server = std::make_unique<JackDummyServer>(48000, 256);

            // The start retry's attempts, without waiting out its schedule.
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (!engine->running.load() && std::chrono::steady_clock::now() < until) {
                Deadline bound("a start attempt", kRestartBound);
                try {
                    ++attempts;
                    engine->attemptStart();
                } catch (const std::exception& e) {
                    lastStartError = e.what();
                    EXPECT_NE(std::string(e.what()), "") << "a failed start without a text";
                    if (std::string(e.what()).find(platform::RtAudioAdapter::kJackBusyText) != std::string::npos)
                        ++refusedWhileClosing;
                    std::this_thread::sleep_for(100ms);
                }
            }
            const bool flows = audioFlows(*engine);
            std::cout << "round " << round << (slow ? " slow" : "") << (loaded ? " loaded" : "") << ": restart "
                      << (restarted ? "worked" : "failed: " + error.substr(0, 90)) << "; start attempts " << attempts
                      << (lastStartError.empty() ? "" : " (last failure: " + lastStartError.substr(0, 90) + ")")
                      << "; kill " << killMs << " ms, restart " << restartMs << " ms; audio back after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - roundStart).count()
                      << " ms" << std::endl;
            ASSERT_TRUE(flows) << "audio did not come back from the fresh server";
            EXPECT_GT(browser.lists(), 0);
        }
        {
            Deadline bound("resetLoudness", kCallBound);
            const auto resetAt = std::chrono::steady_clock::now();
            engine->resetLoudness();
            longestResetMs = std::max<int64_t>(longestResetMs, msSince(resetAt));
        }
    }
    std::cout << "server losses: " << kRounds << ", restarts that worked at once: " << restartsThatWorked
              << ", JACK entries refused while a lost stream was being closed: " << refusedWhileClosing
              << ", longest loudness reset " << longestResetMs << " ms\n";

    const auto stopAt = std::chrono::steady_clock::now();
    {
        Deadline bound("stop", kCallBound);
        std::lock_guard<std::mutex> lock(engine->engineMutex);
        relaxedStore(engine->state->wantRunning, false);
        engine->stop();
    }
    const auto destroyAt = std::chrono::steady_clock::now();
    engine.reset();
    std::cout << "stop " << std::chrono::duration_cast<std::chrono::milliseconds>(destroyAt - stopAt).count()
              << " ms, destructor " << msSince(destroyAt) << " ms" << std::endl;
    expectJackLeftAlone();
}

// A server that stops answering under the running engine (suspended here, the way a wedged server looks
// to its clients): no call into the JACK library holds the engine, so a restart fails with a text within
// its bound, the engine's other requests and its stop and destruction return, and once a server answers
// again the start brings audio back.
TEST(ServerLossJackTest, AServerThatStopsAnsweringNeverHoldsTheEngine) {
    VANTOREL_REQUIRE_PEER("jackd");
    auto server = std::make_unique<JackDummyServer>(48000, 256);
    EngineConfig record;
    record.api = "asio";   // the JACK back end on this platform
    record.realtime = false;
    BoundedEngine engine(new VantorelEngine(record));
    {
        Deadline bound("the first start", kCallBound);
        std::lock_guard<std::mutex> lock(engine->engineMutex);
        relaxedStore(engine->state->wantRunning, true);
        engine->start();
    }
    ASSERT_TRUE(audioFlows(*engine)) << "no audio from the first server";

    server->freeze();
    std::string error;
    bool restarted = true;
    {
        Deadline bound("a restart on a server that does not answer", kCallBound);
        restarted = engine->restart(false, error);
    }
    EXPECT_FALSE(restarted);
    EXPECT_NE(error.find(platform::RtAudioAdapter::kJackStalledText), std::string::npos) << error;
    {
        Deadline bound("requests while a JACK call is stuck", kCallBound);
        engine->resetLoudness();
        (void)engine->devicesJson();
        try {
            engine->attemptStart();
            ADD_FAILURE() << "a start succeeded on a server that does not answer";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()), "");
        }
    }

    server->thaw();
    server = std::make_unique<JackDummyServer>(48000, 256);
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::string lastStartError;
    while (!engine->running.load() && std::chrono::steady_clock::now() < until) {
        Deadline bound("a start attempt", kRestartBound);
        try {
            engine->attemptStart();
        } catch (const std::exception& e) {
            lastStartError = e.what();
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(audioFlows(*engine)) << "audio did not come back: " << lastStartError;
    {
        Deadline bound("stop", kCallBound);
        std::lock_guard<std::mutex> lock(engine->engineMutex);
        relaxedStore(engine->state->wantRunning, false);
        engine->stop();
    }
    engine.reset();
    expectJackLeftAlone();
}

} // namespace server_loss_jack_test
} // namespace
