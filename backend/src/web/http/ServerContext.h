#pragma once

#include "web/http/ConnectionLimits.h"
#include "web/http/HandlerPool.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace vantorel {

class HandlerFactory;
class WsClientRegistry;

// What every connection of one server shares: the router, the handler threads, the bounds, the registry of
// WebSocket clients, and the count of request handlers under way that the shutdown waits for. Connections
// and WebSocket sessions hold it for as long as they live, so it outlives them all.
class ServerContext {
public:
    // Something open on the server that the shutdown must be able to end: a connection or a WebSocket.
    class Open {
    public:
        // From any thread; the end itself happens on the connection's own strand.
        virtual void abort() = 0;

    protected:
        ~Open() = default;
    };

    // Held while a request's handler, a WebSocket message or a session's end runs or waits to run: the
    // shutdown frees nothing a handler may reach while any is held.
    class UnderWay {
    public:
        explicit UnderWay(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
        ~UnderWay() { count_.fetch_sub(1); }
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;

    private:
        std::atomic<int>& count_;
    };

    // `maxWaiting`: requests of the open classes (logins and strangers') that may wait for a handler thread.
    ServerContext(boost::asio::io_context& io, std::unique_ptr<HandlerFactory> factory, int handlerThreads,
                  std::size_t maxWaiting, ConnectionLimits::Bounds bounds, WsClientRegistry* registry);
    ~ServerContext();
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    boost::asio::io_context& io() { return io_; }
    HandlerFactory& factory() { return *factory_; }
    HandlerPool& pool() { return pool_; }
    ConnectionLimits& limits() { return limits_; }
    WsClientRegistry* registry() const { return registry_; }
    std::size_t maxWaiting() const { return maxWaiting_; }

    std::shared_ptr<UnderWay> underWay() { return std::make_shared<UnderWay>(underWay_); }
    int handlersUnderWay() const { return underWay_.load(); }

    // Runs `task` on the handler threads; false when they no longer take any (the server stops).
    bool submit(HandlerPool::Priority priority, HandlerPool::Task task) {
        return pool_.submit(priority, std::move(task));
    }

    // Refused connections that keep their descriptor for a moment after their answer, so that the client
    // reads the answer rather than a reset: at most this many at once, the others close at once.
    static constexpr int kMaxLingeringRefusals = 256;
    // A refused connection may linger: false when as many linger already.
    bool startLingering() {
        int now = lingering_.load();
        while (now < kMaxLingeringRefusals) {
            if (lingering_.compare_exchange_weak(now, now + 1)) return true;
        }
        return false;
    }
    void endLingering() { lingering_.fetch_sub(1); }
    int lingeringRefusals() const { return lingering_.load(); }

    bool stopping() const { return stopping_.load(); }
    void track(std::uint64_t id, std::weak_ptr<Open> open);
    void untrack(std::uint64_t id);
    // Ends everything open and refuses what comes later.
    void abortAll();

private:
    boost::asio::io_context& io_;
    std::unique_ptr<HandlerFactory> factory_;
    HandlerPool pool_;
    const std::size_t maxWaiting_;
    ConnectionLimits limits_;
    WsClientRegistry* registry_;
    std::atomic<int> underWay_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> lingering_{0};
    std::mutex openMutex_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Open>> open_;
};

} // namespace vantorel
