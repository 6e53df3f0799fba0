// Cost of one meters tick on the monitor thread: every meter taken, the message built and written as
// JSON, with every stage on and audio running, against the 50 ms tick period.
#include "engines/host/VantorelEngine.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

namespace {

std::thread noMonitor(vantorel::VantorelEngine&) { return {}; }

void BM_MetersTick(benchmark::State& state) {
    const auto saved = vantorel::VantorelEngine::analyserStarter;
    vantorel::VantorelEngine::analyserStarter = &noMonitor;
    vantorel::EngineConfig config;
    config.glue.enabled = config.mbc.enabled = config.msc.enabled = config.brickwall.enabled = true;
    config.softclip.enabled = config.agc.enabled = config.phase.enabled = config.dehiss.enabled = true;
    auto engine = std::make_unique<vantorel::VantorelEngine>(config);
    vantorel::VantorelEngine::analyserStarter = saved;
    engine->running = true;
    engine->state->goniometerCount = 32;
    std::size_t bytes = 0;
    engine->broadcaster = [&bytes](const std::string& text) { bytes = text.size(); };
    for (auto _ : state) {
        engine->state->glue.glueGain = 0.5f;   // something to take
        engine->metersTick();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["message_bytes"] = static_cast<double>(bytes);
    state.counters["tick_period_us"] = 50000.0;
}
BENCHMARK(BM_MetersTick)->Unit(benchmark::kMicrosecond);

} // namespace
