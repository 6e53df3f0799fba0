#include "streaming/protocols/HostLookup.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace vantorel {

namespace {

// One lookup, shared by its thread and every caller waiting for it.
struct Lookup {
    std::string host;
    bool finished = false;
    std::optional<Poco::Net::SocketAddress> address;
    std::exception_ptr failure;
};

} // namespace

struct HostLookup::State {
    Resolver resolver;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<Lookup> running; // the lookup whose thread has not ended; empty when none
};

HostLookup::HostLookup(Resolver resolver) : state_(std::make_shared<State>()) {
    state_->resolver = resolver ? std::move(resolver) : [](const std::string& host, std::uint16_t port) {
        return Poco::Net::SocketAddress(host, port);
    };
}

HostLookup::~HostLookup() = default;

bool HostLookup::busy() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return static_cast<bool>(state_->running);
}

namespace {

// Waits on `changed` until `done` holds, `deadline` passes (false) or `stopping` says so (StopRequested),
// looking at the stop a slice at a time: nothing wakes the wait when an output stops.
template <class Done>
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point deadline, const StopCheck& stopping, Done done) {
    for (;;) {
        socket_waits::throwIfStopping(stopping);
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto sliceEnd = stopping ? std::min(deadline, now + socket_waits::kStopCheckSlice) : deadline;
        changed.wait_until(lock, sliceEnd);
    }
}

} // namespace

Poco::Net::SocketAddress HostLookup::resolve(const std::string& host, std::uint16_t port, Poco::Timespan limit,
                                             const StopCheck& stopping) {
    socket_waits::throwIfStopping(stopping);
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal)) return Poco::Net::SocketAddress(literal, port);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(limit.totalMicroseconds());
    const std::string limitText = std::to_string(limit.totalMilliseconds()) + " ms";
    State& state = *state_;
    std::unique_lock<std::mutex> lock(state.mutex);
    // Another name's lookup runs: this one waits for its turn rather than adding a thread.
    if (!waitUntil(state.changed, lock, deadline, stopping, [&state, &host] {
            return !state.running || state.running->host == host;
        })) {
        throw Poco::TimeoutException("the host name lookup of " + host + " did not start within " + limitText +
                                     ": the lookup of " + state.running->host + " has not finished yet");
    }
    std::shared_ptr<Lookup> lookup = state.running;
    if (!lookup) {
        // The lookup is made for the host alone and the port put in afterwards, so callers for other
        // ports of the same host share it.
        lookup = std::make_shared<Lookup>();
        lookup->host = host;
        std::thread([state = state_, lookup, port] {
            std::optional<Poco::Net::SocketAddress> address;
            std::exception_ptr failure;
            try {
                address.emplace(state->resolver(lookup->host, port));
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard<std::mutex> done(state->mutex);
            lookup->address = std::move(address);
            lookup->failure = failure;
            lookup->finished = true;
            state->running.reset();
            state->changed.notify_all();
        }).detach();
        state.running = lookup;
    }
    if (!waitUntil(state.changed, lock, deadline, stopping, [&lookup] { return lookup->finished; })) {
        throw Poco::TimeoutException("the host name lookup of " + host + " did not finish within " + limitText);
    }
    if (lookup->failure) std::rethrow_exception(lookup->failure);
    return Poco::Net::SocketAddress(lookup->address->host(), port);
}

} // namespace vantorel
