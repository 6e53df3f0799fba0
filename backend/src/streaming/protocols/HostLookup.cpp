#include "streaming/protocols/HostLookup.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace vantorel {

namespace {

// Shared by the waiter and the lookup thread, which may outlive it.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::optional<Poco::Net::SocketAddress> address;
    std::exception_ptr failure;
};

} // namespace

Poco::Net::SocketAddress resolveWithin(const std::string& host, std::uint16_t port, Poco::Timespan limit) {
    Poco::Net::IPAddress literal;
    if (Poco::Net::IPAddress::tryParse(host, literal)) return Poco::Net::SocketAddress(literal, port);

    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        std::optional<Poco::Net::SocketAddress> address;
        std::exception_ptr failure;
        try {
            address.emplace(host, port);
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->address = std::move(address);
        lookup->failure = failure;
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();

    std::unique_lock<std::mutex> lock(lookup->mutex);
    if (!lookup->done.wait_for(lock, std::chrono::microseconds(limit.totalMicroseconds()),
                               [&lookup] { return lookup->finished; })) {
        throw Poco::TimeoutException("the host name lookup of " + host + " did not finish within " +
                                     std::to_string(limit.totalMilliseconds()) + " ms");
    }
    if (lookup->failure) std::rethrow_exception(lookup->failure);
    return *lookup->address;
}

} // namespace vantorel
