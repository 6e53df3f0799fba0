#pragma once

#include "web/http/ConnectionLimits.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vantorel {

class Config;
class ServerContext;
class Settings;
class Storage;
class VantorelEngine;
class WsClientRegistry;

// The control surface's HTTP and WebSocket server, on Boost.Beast over Boost.Asio: a few threads read and
// write every connection asynchronously (a connection costs its descriptor and the bytes it sent, never a
// thread), and the route handlers and WebSocket messages run on a bounded pool of handler threads of their
// own (HandlerPool), since a handler may block. What a connection may hold is bounded in descriptors and
// bytes (ConnectionLimits), what one request may take in time and bytes (RequestBudget).
class Server {
public:
    // Fewer handler threads than this would leave the machine itself and the operators one at most.
    static constexpr int kMinThreads = 4;
    // The threads that read and write the connections.
    static constexpr int kIoThreads = 2;

    // `threads`: handler threads ("http.threads"; 0 or less: 64); `maxQueued`: logins and strangers'
    // requests that may wait for a handler thread ("http.maxQueued"; 0 or less: 64, at least `threads`).
    Server(std::string bindAddress, std::uint16_t port, int threads, int maxQueued, std::shared_ptr<Config> config,
           WsClientRegistry* registry, VantorelEngine* engine, Storage* storage, Settings* settings,
           std::string cfgPath, ConnectionLimits::Bounds bounds = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; throws (after logging) when the address is invalid, the port answers
    // already, binding fails or the server cannot start.
    void start();
    // True when something accepts a TCP connection on the port within 300 ms.
    bool portInUse(std::uint16_t port, std::string& answeredAt) const;
    // Stops the listener and aborts open connections and WebSockets. Never throws.
    void stopAccepting();
    // True once every request handler (WebSocket messages and sessions' clean-up included) has returned
    // (the server is then freed); false when some still run after the budget, in which case everything they
    // might touch stays allocated.
    bool waitForHandlers(int budgetMs);

    int threads() const { return threads_; }
    int maxQueued() const { return maxQueued_; }
    bool dualStack() const { return dualStack_; }
    // The port actually listened on (differs from the configured one only when that was 0).
    std::uint16_t boundPort() const { return boundPort_; }
    // What connections hold; null before start.
    const ConnectionLimits* limits() const;
    const ConnectionLimits::Bounds& bounds() const { return bounds_; }

private:
    struct Running;

    std::string bindAddress_;
    std::uint16_t port_;
    int threads_;
    int maxQueued_;
    std::shared_ptr<Config> config_;
    WsClientRegistry* registry_;
    VantorelEngine* engine_;
    Storage* storage_;
    Settings* settings_;
    std::string cfgPath_;
    ConnectionLimits::Bounds bounds_;
    std::unique_ptr<Running> running_;
    bool stopped_ = false;
    bool dualStack_ = false;
    std::uint16_t boundPort_ = 0;
};

} // namespace vantorel
