// A preset import as a browser sends it: one "vantorel.preset.import" message holding 40,000 presets
// (10,000 of them replacing stored ones) into a store that already holds 25,000 user presets, through
// the message dispatcher, with Settings in the temporary folder. Each iteration starts from a fresh store
// of 25,000 (outside the timing). The import holds one WebSocket worker for its whole run: the target is
// under 2 s; it grows linearly with the store and the import.
#include "web/messages/MessageDispatcher.h"
#include "persistence/Settings.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/host/VantorelEngine.h"

#include "support/Peers.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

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

} // namespace
