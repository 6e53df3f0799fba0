#include "web/http/Server.h"

#include "core/LogSanitizer.h"

#include "web/http/ConnectionGate.h"
#include "web/http/GuardedServerSocket.h"
#include "web/http/Handlers.h"
#include "web/WsClientRegistry.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace vantorel {

namespace {

Poco::Logger& httpLogger() { return Poco::Logger::get("vantorel.http"); }

constexpr int kBacklog = 64;
constexpr int kDefaultLimit = 64;
constexpr int kSpareWorkers = 4;
constexpr int kMinWorkers = 2;
constexpr int kWorkerIdleSeconds = 60;
constexpr int kKeepAliveSeconds = 8;
// Requests on one kept-alive connection; then it closes and its worker goes back to the pool. A browser
// simply opens the next connection.
constexpr int kMaxRequestsPerConnection = 100;
constexpr int kProbeMicroseconds = 300000;
constexpr int kWaitStepMs = 20;
constexpr int kDestructorBudgetMs = 2000;

bool meansEveryInterface(const std::string& address) { return address.empty() || address == "0.0.0.0"; }

} // namespace

Server::Server(std::string bindAddress, std::uint16_t port, int threads, int maxQueued, std::shared_ptr<Config> config,
               WsClientRegistry* registry, VantorelEngine* engine, Storage* storage, Settings* settings,
               std::string cfgPath)
    : bindAddress_(std::move(bindAddress)), port_(port), threads_(threads <= 0 ? kDefaultLimit : threads),
      maxQueued_(maxQueued <= 0 ? kDefaultLimit : maxQueued), config_(std::move(config)), registry_(registry),
      engine_(engine), storage_(storage), settings_(settings), cfgPath_(std::move(cfgPath)) {}

Server::~Server() {
    try {
        stopAccepting();
        waitForHandlers(kDestructorBudgetMs);
    } catch (...) {
    }
    if (httpServer_) {
        // Handler threads still use both: leave them allocated rather than free them under those threads.
        (void)httpServer_.release();
        (void)pool_.release();
    } else {
        pool_.reset();
    }
    config_.reset();
}

int Server::poolCapacity() const { return pool_ ? pool_->capacity() : 0; }

bool Server::portInUse(std::uint16_t port, std::string& answeredAt) const {
    std::vector<std::string> candidates;
    if (bindAddress_.empty() || bindAddress_ == "0.0.0.0" || bindAddress_ == "::") {
        candidates = {"127.0.0.1", "::1"};
    } else {
        candidates = {bindAddress_};
    }
    for (const auto& candidate : candidates) {
        try {
            Poco::Net::StreamSocket probe;
            probe.connect(Poco::Net::SocketAddress(candidate, port), Poco::Timespan(0, kProbeMicroseconds));
            probe.close();
            answeredAt = candidate;
            return true;
        } catch (...) {
        }
    }
    return false;
}

void Server::start() {
    Poco::Logger& logger = httpLogger();

    Poco::Net::SocketAddress address;
    try {
        address = Poco::Net::SocketAddress(meansEveryInterface(bindAddress_) ? "0.0.0.0" : bindAddress_, port_);
    } catch (const Poco::Exception& e) {
        poco_error(logger, Poco::format("invalid bind address %s:%hu: %s",
                                        sanitizeForLog(bindAddress_, kLoggedPathBytes), port_,
                                        sanitizeForLog(e.displayText(), kLoggedPathBytes)));
        throw;
    }

    std::string answeredAt;
    if (portInUse(port_, answeredAt)) {
        poco_error(logger, Poco::format("port %hu is already in use by another program (it answers on %s) -- this "
                                        "service will not share it. Stop that program, or set a free `port` in "
                                        "vantorel.cfg",
                                        port_, answeredAt));
        throw Poco::Net::NetException(Poco::format("port %hu is already in use by another program", port_));
    }

    // Never SO_REUSEPORT: a second listener must fail to bind rather than silently share the port.
    // Guarded: a connection that is slow to send its request, or sends its head or a chunk-size line
    // without end, or never reads its replies, is closed rather than holding a worker (see RequestIntake,
    // GuardedConnectionImpl); and strangers get only their share of the workers (see ConnectionGate).
    gate_ = std::make_shared<ConnectionGate>(std::max(threads_, kMinThreads));
    GuardedServerSocket socket(gate_);
    dualStack_ = false;
    if (meansEveryInterface(bindAddress_)) {
        try {
            GuardedServerSocket dual(gate_);
            dual.bind6(Poco::Net::SocketAddress("::", port_), true, false, false);
            dual.listen(kBacklog);
            socket = dual;
            dualStack_ = true;
        } catch (const Poco::Exception& e) {
            poco_information(logger, Poco::format("dual-stack bind on [::]:%hu not available (%s) -- listening on "
                                                  "IPv4 only; a browser that prefers IPv6 for 'localhost' will be "
                                                  "slow to connect",
                                                  port_, e.displayText()));
        }
    }
    if (!dualStack_) {
        try {
            socket.bind(address, true, false);
            socket.listen(kBacklog);
        } catch (const Poco::Exception& e) {
            poco_error(logger, Poco::format("bind %s:%hu failed: %s", sanitizeForLog(bindAddress_, kLoggedPathBytes),
                                            port_, sanitizeForLog(e.displayText(), kLoggedPathBytes)));
            throw;
        }
        if (bindAddress_ == "127.0.0.1") {
            poco_warning(logger, Poco::format("bindAddress = 127.0.0.1 listens on IPv4 loopback ONLY, so [::1]:%hu is "
                                              "refused. Windows resolves 'localhost' to ::1 first, so Firefox will "
                                              "stall before falling back. Open the interface as "
                                              "http://127.0.0.1:%hu/ , or set bindAddress = 0.0.0.0 (dual-stack; "
                                              "remote access still needs a password)",
                                              port_, port_));
        }
    }
    boundPort_ = socket.address().port();

    if (threads_ < kMinThreads) {
        poco_warning(logger, Poco::format("http.threads = %d is below what the UI needs -- raised to %d (every "
                                          "browser tab pins a thread for as long as it is open)",
                                          threads_, kMinThreads));
        threads_ = kMinThreads;
    }
    if (maxQueued_ < threads_) maxQueued_ = threads_;

    try {
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(threads_);
        params->setMaxQueued(maxQueued_);
        params->setKeepAlive(true);
        params->setKeepAliveTimeout(Poco::Timespan(kKeepAliveSeconds, 0));
        params->setMaxKeepAliveRequests(kMaxRequestsPerConnection);

        if (registry_) registry_->setThreadLimit(threads_);

        pool_ = std::make_unique<Poco::ThreadPool>(kMinWorkers, threads_ + kSpareWorkers, kWorkerIdleSeconds);
        Poco::Net::HTTPRequestHandlerFactory::Ptr factory =
            new HandlerFactory(config_, registry_, engine_, storage_, settings_, cfgPath_);
        httpServer_ = std::make_unique<Poco::Net::HTTPServer>(factory, *pool_, socket, params);
        httpServer_->setConnectionFilter(GuardedServerSocket::admissionFilter());
        httpServer_->start();
        poco_information(logger, Poco::format("listening on %s:%hu (%s, threads=%d, queue=%d; each WebSocket client "
                                              "holds one thread)",
                                              sanitizeForLog(bindAddress_, kLoggedPathBytes), port_,
                                              std::string(dualStack_ ? "dual-stack IPv4+IPv6" : "IPv4 only"),
                                              threads_, maxQueued_));
    } catch (const Poco::Exception& e) {
        poco_error(logger, "HTTPServer start failed: " + e.displayText());
        httpServer_.reset();
        throw;
    }
}

void Server::stopAccepting() {
    if (!httpServer_) return;
    Poco::Logger& logger = httpLogger();
    try {
        httpServer_->stopAll(true);
        poco_information(logger, "HTTP server stopped accepting; open connections aborted");
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "HTTPServer stop: " + e.displayText());
    } catch (...) {
    }
}

bool Server::waitForHandlers(int budgetMs) {
    if (!httpServer_) return true;
    Poco::Logger& logger = httpLogger();
    int busy = 0;
    try {
        busy = httpServer_->currentConnections();
        int waited = 0;
        while (busy != 0 && waited < budgetMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
            waited += kWaitStepMs;
            busy = httpServer_->currentConnections();
        }
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "waiting for request handlers: " + e.displayText());
        return false;
    }
    if (busy > 0) {
        poco_error(logger, Poco::format("%d request handler(s) still running %d ms after shutdown began -- the engine "
                                        "and what it owns are left allocated rather than freed under them",
                                        busy, budgetMs));
        return false;
    }
    try {
        pool_->joinAll();
        httpServer_.reset();
        poco_information(logger, "HTTP server stopped; every request handler has returned");
        return true;
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "joining the HTTP worker pool: " + e.displayText());
        return false;
    }
}

} // namespace vantorel
