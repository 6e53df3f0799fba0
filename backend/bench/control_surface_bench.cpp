// The control surface's server against the one it replaced, in the same run: what 10,000 idle connections
// of strangers (from the addresses of a network namespace) cost the running service in memory, and how
// fast the machine itself's and an operator's requests are answered meanwhile (their 99th percentile);
// and how many "GET /api/me" a second the service answers from loopback over 16 kept-alive connections
// (wrk). Each service runs as the built executable with the UI password set, pinned to its own cores,
// wrk to others (see backend/bench/control_surface_vs_before.sh, which sets them).
//
// Environment:
//   VANTOREL_CONTROL_SURFACE_BEFORE  the service built from the commit before (optional: without it only
//                                    this build is measured)
//   VANTOREL_CONTROL_SURFACE_AFTER   the service to measure (default: this build's)
//   VANTOREL_SERVICE_CORES           the cores the service runs on (taskset list, default: any)
//   VANTOREL_CLIENT_CORES            the cores wrk runs on (default: any)
//   VANTOREL_IDLE_CONNECTIONS        the strangers' idle connections (default 10000)
// Under CTest's smoke run (VANTOREL_BENCH_SMOKE) nothing is started: it needs root, a network namespace and
// several cores to itself.
#include "support/FreePort.h"
#include "support/HostileHttpClient.h"
#include "support/NetNamespace.h"
#include "support/Peers.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace vantorel::test;
using Clock = std::chrono::steady_clock;

namespace {

std::string env(const char* name, const std::string& fallback = {}) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

struct Build {
    std::string name;
    std::string executable;
};

std::vector<Build> builds() {
    std::vector<Build> list;
    const std::string before = env("VANTOREL_CONTROL_SURFACE_BEFORE");
    if (!before.empty()) list.push_back({"before", before});
    list.push_back({"after", env("VANTOREL_CONTROL_SURFACE_AFTER", VANTOREL_EXECUTABLE)});
    return list;
}

// The service pinned to the service cores, with the password set; a stranger's address may hold every
// connection the benchmark opens from it.
class PinnedService {
public:
    PinnedService(const std::string& executable, int perAddress)
        : home_(ServiceHome::Audio::Off, "0.0.0.0",
                "http.connectionsPerAddress = " + std::to_string(perAddress) + "\n") {
        const std::string cores = env("VANTOREL_SERVICE_CORES");
        if (cores.empty()) {
            process_ = std::make_unique<ServiceProcess>(executable, std::vector<std::string>{}, home_.programData());
        } else {
            process_ = std::make_unique<ServiceProcess>("taskset", std::vector<std::string>{"-c", cores, executable},
                                                        home_.programData());
        }
        ready_ = process_->waitForLine("ready: http://");
    }
    bool ready() const { return ready_; }
    unsigned short port() const { return home_.port(); }
    long rssKiB() const {
        std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0;
    }

private:
    ServiceHome home_;
    std::unique_ptr<ServiceProcess> process_;
    bool ready_ = false;
};

struct Answer {
    int status = 0;
    std::string cookie;
    double ms = 0;
};

// One request on a new connection, as a page's own requests come.
Answer ask(const std::string& source, const std::string& host, unsigned short port, const std::string& method,
           const std::string& target, const std::string& body = {}, const std::string& extra = {}) {
    Answer answer;
    const auto start = Clock::now();
    try {
        Poco::Net::StreamSocket socket = connectFrom(source, host, port);
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        const std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        answer.status = static_cast<int>(response.getStatus());
        const std::string cookie = response.get("Set-Cookie", "");
        answer.cookie = cookie.substr(0, cookie.find(';'));
    } catch (const Poco::Exception&) {
    }
    answer.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return answer;
}

double percentile99(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool skipUnlessAsked(benchmark::State& state) {
    if (std::getenv("VANTOREL_BENCH_SMOKE") == nullptr) return false;
    for (auto _ : state) {
    }
    state.SkipWithError("runs services and a network namespace: run backend/bench/control_surface_vs_before.sh");
    return true;
}

void BM_IdleStrangers(benchmark::State& state) {
    if (skipUnlessAsked(state)) return;
    raiseDescriptorLimit();
    const int idle = std::stoi(env("VANTOREL_IDLE_CONNECTIONS", "10000"));
    constexpr int kAddresses = 200;
    NetNamespace ns(kAddresses + 1);
    if (!ns.ok()) {
        state.SkipWithError(("no network namespace: " + ns.error()).c_str());
        return;
    }
    const std::string login = R"({"password":"studio"})";
    for (auto _ : state) {
        for (const Build& build : builds()) {
            PinnedService service(build.executable, idle / kAddresses + 1);
            if (!service.ready()) {
                state.SkipWithError(("service did not start: " + build.executable).c_str());
                return;
            }
            const unsigned short port = service.port();
            ask({}, "127.0.0.1", port, "POST", "/api/password", login);
            std::string cookie;
            ns.run([&] { cookie = ask(ns.clientAddresses()[kAddresses], ns.hostAddress(), port, "POST", "/api/login", login).cookie; });
            for (int i = 0; i < 20; ++i) ask({}, "127.0.0.1", port, "GET", "/api/status");
            std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the service settles
            const long before = service.rssKiB();

            // The strangers' connections, opened from several threads as fast as they are taken, then held
            // without a byte. A connection that sends nothing is closed 10 s after its accept (the bound on
            // a request's head), so everything below is measured within those 10 s, while all are held.
            constexpr int kOpeners = 32;
            std::vector<std::vector<Poco::Net::StreamSocket>> held(kOpeners);
            const auto openedFrom = Clock::now();
            {
                std::vector<std::thread> openers;
                for (int t = 0; t < kOpeners; ++t) {
                    openers.emplace_back([&, t] {
                        ns.run([&] {
                            for (int i = t; i < idle; i += kOpeners) {
                                try {
                                    held[t].push_back(
                                        connectFrom(ns.clientAddresses()[i % kAddresses], ns.hostAddress(), port));
                                } catch (const Poco::Exception&) {
                                }
                            }
                        });
                    });
                }
                for (auto& opener : openers) opener.join();
            }
            const double openingS = std::chrono::duration<double>(Clock::now() - openedFrom).count();
            // Those still open: nothing to read, neither a refusal nor their end.
            const auto countOpen = [&held] {
                int open = 0;
                for (auto& sockets : held) {
                    for (auto& socket : sockets) {
                        try {
                            if (!socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) ++open;
                        } catch (const Poco::Exception&) {
                        }
                    }
                }
                return open;
            };
            const int heldAfterOpening = countOpen();
            // Meanwhile the machine itself and the operator, side by side, a request each every 20 ms.
            std::vector<double> machine;
            std::vector<double> operatorMs;
            std::atomic<long> peak{service.rssKiB()};
            std::atomic<bool> measuring{true};
            std::thread sampler([&] {
                while (measuring) {
                    peak = std::max(peak.load(), service.rssKiB());
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
            constexpr int kRequests = 100;
            std::thread operatorThread([&] {
                ns.run([&] {
                    for (int i = 0; i < kRequests; ++i) {
                        const Answer a = ask(ns.clientAddresses()[kAddresses], ns.hostAddress(), port, "GET",
                                             "/api/status", {}, "Cookie: " + cookie + "\r\n");
                        operatorMs.push_back(a.status == 200 ? a.ms : 1e9);
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                });
            });
            for (int i = 0; i < kRequests; ++i) {
                const Answer a = ask({}, "127.0.0.1", port, "GET", "/api/status");
                machine.push_back(a.status == 200 ? a.ms : 1e9);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            operatorThread.join();
            const int open = countOpen();
            const double measuredS = std::chrono::duration<double>(Clock::now() - openedFrom).count();
            measuring = false;
            sampler.join();
            state.counters[build.name + "_opening_s"] = openingS;
            state.counters[build.name + "_held_after_opening"] = heldAfterOpening;
            state.counters[build.name + "_measured_within_s"] = measuredS;
            state.counters[build.name + "_held_at_end"] = open;
            state.counters[build.name + "_rss_growth_MiB"] = static_cast<double>(peak.load() - before) / 1024.0;
            state.counters[build.name + "_machine_p99_ms"] = percentile99(machine);
            state.counters[build.name + "_operator_p99_ms"] = percentile99(operatorMs);
        }
    }
}
BENCHMARK(BM_IdleStrangers)->Iterations(1)->Unit(benchmark::kSecond);

double wrkRequestsPerSecond(unsigned short port) {
    std::vector<std::string> arguments;
    const std::string cores = env("VANTOREL_CLIENT_CORES");
    std::string program = "wrk";
    if (!cores.empty()) {
        program = "taskset";
        arguments = {"-c", cores, "wrk"};
    }
    for (const char* a : {"-t2", "-c16", "-d5s"}) arguments.push_back(a);
    arguments.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/me");
    const PeerResult result = runPeer(program, arguments);
    std::smatch found;
    if (!std::regex_search(result.output, found, std::regex("Requests/sec:\\s*([0-9.]+)"))) return 0;
    return std::stod(found[1].str());
}

// Rounds that alternate between the builds, so that whatever else the machine does weighs on both.
void BM_MeFromLoopback(benchmark::State& state) {
    if (skipUnlessAsked(state)) return;
    constexpr int kRounds = 5;
    for (auto _ : state) {
        std::vector<std::vector<double>> rates(builds().size());
        for (int round = 0; round < kRounds; ++round) {
            const auto list = builds();
            for (std::size_t b = 0; b < list.size(); ++b) {
                PinnedService service(list[b].executable, 6);
                if (!service.ready()) {
                    state.SkipWithError(("service did not start: " + list[b].executable).c_str());
                    return;
                }
                rates[b].push_back(wrkRequestsPerSecond(service.port()));
            }
        }
        const auto list = builds();
        for (std::size_t b = 0; b < list.size(); ++b) {
            std::sort(rates[b].begin(), rates[b].end());
            state.counters[list[b].name + "_requests_per_s"] = rates[b][rates[b].size() / 2];
        }
    }
}
BENCHMARK(BM_MeFromLoopback)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
