// What the connection table costs the thread that accepts when every place is taken: 10,000 newcomers
// from as many addresses with 16,384 places held, first refused (nobody may give way: every connection
// has a request under way, a stranger's or a live session's), then each taking the place of the stranger's
// connection quiet longest. The target: the 10,000 refusals in under 50 ms in all (the "ms_per_10000"
// counter).
#include "web/http/ConnectionLimits.h"

#include <benchmark/benchmark.h>

#include <Poco/Logger.h>

#include <chrono>
#include <string>
#include <vector>

using namespace vantorel;

namespace {

constexpr int kPlaces = 16384;
constexpr int kNewcomers = 10000;

// IPv6 strangers, one connection per /64.
std::string addressOf(int i) {
    return "2001:db8:" + std::to_string(i / 1000) + ":" + std::to_string(i % 1000) + "::" + std::to_string(1 + i % 7);
}

std::vector<std::string> newcomers() {
    std::vector<std::string> keys;
    keys.reserve(kNewcomers);
    for (int i = 0; i < kNewcomers; ++i) keys.push_back("198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    return keys;
}

void fill(ConnectionLimits& limits, bool busy) {
    for (int i = 0; i < kPlaces; ++i) {
        const auto id = static_cast<ConnectionLimits::Id>(i + 1);
        if (limits.admit(id, addressOf(i), false, [] {}) != ConnectionLimits::Refusal::none) continue;
        if (busy) {
            // Strangers' requests under way up to their bound, live sessions' in the places kept from them.
            limits.setQuiet(id, false);
            (void)limits.decide(id, i < kPlaces - 64 ? ConnectionLimits::Standing::stranger
                                                     : ConnectionLimits::Standing::session);
        }
    }
}

void BM_RefusedAdmissionsWithEveryPlaceHeld(benchmark::State& state) {
    Poco::Logger::get("vantorel.http").setLevel(Poco::Message::PRIO_ERROR);
    ConnectionLimits::Bounds bounds;
    bounds.connections = kPlaces;
    ConnectionLimits limits(bounds);
    fill(limits, true);
    const std::vector<std::string> keys = newcomers();
    ConnectionLimits::Id next = 1000000;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& key : keys) {
            const auto refusal = limits.admit(++next, key, false, [] {});
            // As the server does with every refusal.
            limits.reportRefusal(key, refusal);
            benchmark::DoNotOptimize(refusal);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms_per_10000"] = 1000.0 * seconds / static_cast<double>(state.iterations());
    state.counters["held"] = limits.openConnections();
}
BENCHMARK(BM_RefusedAdmissionsWithEveryPlaceHeld)->Unit(benchmark::kMillisecond);

void BM_AdmissionsGivenAQuietStrangersPlace(benchmark::State& state) {
    ConnectionLimits::Bounds bounds;
    bounds.connections = kPlaces;
    ConnectionLimits limits(bounds);
    fill(limits, false);
    const std::vector<std::string> keys = newcomers();
    ConnectionLimits::Id next = 1000000;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& key : keys) benchmark::DoNotOptimize(limits.admit(++next, key, false, [] {}));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ms_per_10000"] = 1000.0 * seconds / static_cast<double>(state.iterations());
    state.counters["held"] = limits.openConnections();
}
BENCHMARK(BM_AdmissionsGivenAQuietStrangersPlace)->Unit(benchmark::kMillisecond);

} // namespace
