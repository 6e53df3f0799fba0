#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Poco {
class ThreadPool;
namespace Net {
class HTTPServer;
}
} // namespace Poco

namespace vantorel {

class Config;
class ConnectionGate;
class Settings;
class Storage;
class VantorelEngine;
class WsClientRegistry;

// The HTTP listener of the service: socket, worker pool and the request handler factory.
class Server {
public:
    // Each open WebSocket pins one worker for as long as the browser tab is open, so fewer threads
    // than this starve ordinary requests.
    static constexpr int kMinThreads = 32;

    Server(std::string bindAddress, std::uint16_t port, int threads, int maxQueued, std::shared_ptr<Config> config,
           WsClientRegistry* registry, VantorelEngine* engine, Storage* storage, Settings* settings,
           std::string cfgPath);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and starts serving; throws (after logging) when the address is invalid, the port answers
    // already, binding fails or the server cannot start.
    void start();
    // True when something accepts a TCP connection on the port within 300 ms.
    bool portInUse(std::uint16_t port, std::string& answeredAt) const;
    // Stops the listener and aborts open connections. Never throws.
    void stopAccepting();
    // True once every request handler has returned (the server is then freed); false when some still
    // run after the budget, in which case everything they might touch stays allocated.
    bool waitForHandlers(int budgetMs);

    int threads() const { return threads_; }
    int maxQueued() const { return maxQueued_; }
    bool dualStack() const { return dualStack_; }
    // The port actually listened on (differs from the configured one only when that was 0).
    std::uint16_t boundPort() const { return boundPort_; }
    int poolCapacity() const;
    // Who gets a worker; null before start.
    const ConnectionGate* gate() const { return gate_.get(); }

private:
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
    std::shared_ptr<ConnectionGate> gate_;
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> httpServer_;
    bool dualStack_ = false;
    std::uint16_t boundPort_ = 0;
};

} // namespace vantorel
