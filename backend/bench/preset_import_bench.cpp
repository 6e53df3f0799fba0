// Preset imports into a store that already holds 25,000 user presets, with Settings in the temporary
// folder; each iteration starts from a fresh store (outside the timing).
//
// BM_PresetImportIntoALargeStore: one "vantorel.preset.import" message holding 40,000 presets (10,000
// of them replacing stored ones), through the message dispatcher. The import holds one WebSocket worker
// for its whole run: the target is under 2 s; it grows linearly with the store and the import.
//
// BM_BrowserImportOfAFileIntoALargeStore: a file of 10,000 presets imported the way the browser's
// presets panel sends it, one message per preset, over a real WebSocket to the real server, while a
// second browser is open. It ends when the importing browser has every import result and both browsers
// have a preset list that names the last preset. Reported: the wall time (target under 5 s) and the
// bytes of preset lists the two browsers received (target under 100 MB: one list of 35,000 names is
// about 0.6 MB, so a list per message would be gigabytes).
#include "web/messages/MessageDispatcher.h"
#include "persistence/Settings.h"
#include "web/http/Server.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/host/VantorelEngine.h"

#include "support/Peers.h"

#include <Poco/Buffer.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel;

namespace {

constexpr int kStored = 25000;
constexpr int kImported = 40000;
constexpr int kReplaced = 10000;  // the first imported names are already stored

std::string presetName(int number) {
    char name[32];
    std::snprintf(name, sizeof name, "Preset %06d", number);
    return name;
}

// Small presets: the whole message has to stay under the WebSocket limit of 10 MiB.
std::string presetText(int number) {
    return R"({"glue":{"ratio":)" + std::to_string(2 + number % 7) + R"(},"eq":{"enabled":true}})";
}

std::string importMessage() {
    std::string presets;
    for (int i = 0; i < kImported; ++i) {
        if (!presets.empty()) presets += ',';
        presets += '"' + presetName(kStored - kReplaced + i) + "\":" + presetText(i);
    }
    return R"({"type":"vantorel.preset.import","data":{"presets":{)" + presets + "}}}";
}

void BM_PresetImportIntoALargeStore(benchmark::State& state) {
    // The import's own information line is all the log would get; keep the console quiet.
    Poco::Logger::get("vantorel.ws").setLevel(Poco::Message::PRIO_WARNING);
    Poco::Logger::get("vantorel.settings").setLevel(Poco::Message::PRIO_WARNING);
    const std::string message = importMessage();
    WsClientRegistry registry;
    VantorelEngine engine{EngineConfig{}};
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<test::TemporaryFolder>();
        auto settings = std::make_unique<Settings>(folder->file("settings.json"));
        for (int i = 0; i < kStored; ++i) settings->saveUserPreset(presetName(i), presetText(i));
        WsHandler handler(&registry, &engine, "", nullptr, settings.get());
        state.ResumeTiming();

        dispatchMessage(handler, message, nullptr, "bench");

        state.PauseTiming();
        if (settings->userPresetNames().size() != static_cast<std::size_t>(kStored + kImported - kReplaced)) {
            state.SkipWithError("the import did not store every preset");
        }
        settings.reset();
        folder.reset();
        state.ResumeTiming();
    }
    state.counters["presets_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kImported, benchmark::Counter::kIsRate);
}
// Wall time: the import holds a worker for as long as it runs, whatever the CPU did meanwhile.
BENCHMARK(BM_PresetImportIntoALargeStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// --- The browser's import of a file ---------------------------------------------------------------------

constexpr int kFileImported = 10000;

// What the presets panel sends for one preset of a file: {type, data: {name: preset}}.
std::string browserImportMessage(int number) {
    return R"({"type":"vantorel.preset.import","data":{")" + presetName(number) + "\":" + presetText(number) + "}}";
}

// One browser tab: a WebSocket to the server and a thread that reads everything the service sends it,
// counting the import results and the bytes of preset lists, and noting when a list names `awaited`.
class BrowserTab {
public:
    BrowserTab(std::uint16_t port, std::string awaited) : awaited_(std::move(awaited)) {
        Poco::Net::HTTPClientSession session("127.0.0.1", port);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
        Poco::Net::HTTPResponse response;
        socket_ = std::make_unique<Poco::Net::WebSocket>(session, request, response);
        // Only keeps a broken run from hanging: the service sends a list within a second of the burst.
        socket_->setReceiveTimeout(Poco::Timespan(60, 0));
        reader_ = std::thread([this] { read(); });
    }
    ~BrowserTab() {
        try {
            socket_->shutdown();
        } catch (...) {
        }
        if (reader_.joinable()) reader_.join();
    }

    void send(const std::string& text) { socket_->sendFrame(text.data(), static_cast<int>(text.size())); }

    // Waits (within the limit) until the tab has `results` import results and a list naming the awaited preset.
    bool waitUntilDone(int results, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return ended_ || (results_ >= results && listed_); }) &&
               results_ >= results && listed_;
    }
    std::int64_t listBytes() const { return listBytes_.load(); }
    int lists() const { return lists_.load(); }

private:
    void read() {
        Poco::Buffer<char> buffer(0);
        try {
            for (;;) {
                int flags = 0;
                const int n = socket_->receiveFrame(buffer, flags);
                if (n <= 0 || (flags & 0x0F) == Poco::Net::WebSocket::FRAME_OP_CLOSE) break;
                const std::string payload(buffer.begin(), static_cast<std::size_t>(n));
                buffer.resize(0);
                std::lock_guard<std::mutex> lock(mutex_);
                if (payload.find(R"("type":"vantorel.preset.import.result")") != std::string::npos) ++results_;
                if (payload.find(R"("type":"vantorel.preset.list")") != std::string::npos) {
                    ++lists_;
                    listBytes_ += n;
                    if (payload.find('"' + awaited_ + '"') != std::string::npos) listed_ = true;
                }
                changed_.notify_all();
            }
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    std::string awaited_;
    std::unique_ptr<Poco::Net::WebSocket> socket_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int results_ = 0;
    bool listed_ = false;
    bool ended_ = false;
    std::atomic<int> lists_{0};
    std::atomic<std::int64_t> listBytes_{0};
};

void BM_BrowserImportOfAFileIntoALargeStore(benchmark::State& state) {
    Poco::Logger::get("vantorel.ws").setLevel(Poco::Message::PRIO_WARNING);
    Poco::Logger::get("vantorel.settings").setLevel(Poco::Message::PRIO_WARNING);
    Poco::Logger::get("vantorel.http").setLevel(Poco::Message::PRIO_WARNING);
    std::vector<std::string> messages;
    messages.reserve(kFileImported);
    for (int i = 0; i < kFileImported; ++i) messages.push_back(browserImportMessage(kStored + i));
    const std::string last = presetName(kStored + kFileImported - 1);
    VantorelEngine engine{EngineConfig{}};
    double listBytes = 0;
    double lists = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto folder = std::make_unique<test::TemporaryFolder>();
        UiAuth::load(folder->file("ui_password.dat"));
        auto settings = std::make_unique<Settings>(folder->file("settings.json"));
        for (int i = 0; i < kStored; ++i) settings->saveUserPreset(presetName(i), presetText(i));
        auto registry = std::make_unique<WsClientRegistry>();
        auto server = std::make_unique<Server>("127.0.0.1", 0, 32, 32, nullptr, registry.get(), &engine, nullptr,
                                               settings.get(), folder->file("vantorel.cfg"));
        server->start();
        {
            BrowserTab importer(server->boundPort(), last);
            BrowserTab watcher(server->boundPort(), last);
            state.ResumeTiming();

            for (const std::string& message : messages) importer.send(message);
            const bool done = importer.waitUntilDone(kFileImported, std::chrono::seconds(300)) &&
                              watcher.waitUntilDone(0, std::chrono::seconds(60));

            state.PauseTiming();
            if (!done) state.SkipWithError("the import did not finish, or a browser never got the full list");
            if (settings->userPresetNames().size() != static_cast<std::size_t>(kStored + kFileImported)) {
                state.SkipWithError("the import did not store every preset");
            }
            listBytes += static_cast<double>(importer.listBytes() + watcher.listBytes());
            lists += importer.lists() + watcher.lists();
        }
        registry->setStopping();
        server->stopAccepting();
        registry->closeAll();
        server->waitForHandlers(10000);
        server.reset();
        registry.reset();
        settings.reset();
        folder.reset();
        state.ResumeTiming();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["list_MB_broadcast"] = listBytes / iterations / 1e6;
    state.counters["lists_received"] = lists / iterations;
    state.counters["presets_per_s"] =
        benchmark::Counter(iterations * kFileImported, benchmark::Counter::kIsRate);
}
// Wall time: what the operator waits for, whatever the CPU did meanwhile.
BENCHMARK(BM_BrowserImportOfAFileIntoALargeStore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
