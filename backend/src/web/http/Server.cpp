#include "web/http/Server.h"

#include "core/LogSanitizer.h"
#include "platform/threads/ThreadName.h"
#include "web/http/Handlers.h"
#include "web/http/HttpConnection.h"
#include "web/http/ServerContext.h"
#include "web/LogLimiter.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace vantorel {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Poco::Logger& httpLogger() { return Poco::Logger::get("vantorel.http"); }

// Connections the kernel holds for the listener before it takes them, when the system says nothing.
constexpr int kFallbackBacklog = 4096;
constexpr int kDefaultLimit = 64;
constexpr int kProbeMicroseconds = 300000;
constexpr int kWaitStepMs = 20;
constexpr int kDestructorBudgetMs = 2000;
// Descriptors kept for what the service opens besides connections: files, the database, JACK, plug-ins.
constexpr rlim_t kDescriptorsKeptBesideConnections = 256;
// How long the listener rests when the process has no descriptor left for a connection.
constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};

bool meansEveryInterface(const std::string& address) { return address.empty() || address == "0.0.0.0"; }

// The longest queue of connections the system lets a listener have (net.core.somaxconn): a shorter one
// overflows under a flood of connections, and the kernel then drops the machine's own before this server
// sees them.
int systemBacklog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int backlog = 0;
    if (in >> backlog && backlog > 0) return backlog;
    return kFallbackBacklog;
}

// The process may open as many descriptors as its hard limit allows; the bound on connections is kept
// below what it then has.
int connectionsTheDescriptorsAllow(int wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return wanted;
    if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(limit.rlim_cur, 65536) : limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return wanted;
    // Refused connections keep their descriptor for a moment beside them.
    const rlim_t kept = kDescriptorsKeptBesideConnections + ServerContext::kMaxLingeringRefusals;
    const rlim_t usable = limit.rlim_cur > kept ? limit.rlim_cur - kept : 1;
    return static_cast<int>(std::min<rlim_t>(static_cast<rlim_t>(wanted), usable));
}

// One listening socket: accepts with close-on-exec (an installer started later must not inherit a client's
// connection), counts each connection at the bounds and starts it on a strand of its own.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(std::shared_ptr<ServerContext> context, tcp::acceptor acceptor)
        : context_(std::move(context)), acceptor_(std::move(acceptor)), pause_(acceptor_.get_executor()) {}

    void start() { wait(); }
    void close() {
        asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ignored;
            self->pause_.cancel();
            self->acceptor_.close(ignored);
        });
    }

private:
    void wait() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            if (ec) return;
            self->acceptAll();
        });
    }

    void acceptAll() {
        while (acceptor_.is_open()) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                const int failure = errno;
                if (failure == EINTR || failure == ECONNABORTED) continue;
                if (failure == EMFILE || failure == ENFILE || failure == ENOBUFS || failure == ENOMEM) {
                    LogLimiter::instance().write(httpLogger(), Poco::Message::PRIO_WARNING, "accept|descriptors",
                                                 "cannot accept a connection: " + std::string(std::strerror(failure)) +
                                                     " -- trying again shortly");
                    pause_.expires_after(kOutOfDescriptorsPause);
                    pause_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
                        if (!ec) self->wait();
                    });
                    return;
                }
                break; // EAGAIN: every waiting connection is taken
            }
            if (closedUnsaid(fd)) {
                ::close(fd);
                continue;
            }
            const auto acceptedAt = RequestBudget::Clock::now();
            tcp::socket socket(asio::make_strand(context_->io()));
            boost::system::error_code ec;
            socket.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
            if (ec) {
                ::close(fd);
                continue;
            }
            auto connection = std::make_shared<HttpConnection>(context_, std::move(socket), acceptedAt);
            asio::post(connection->executor(), [connection] { connection->start(); });
        }
        wait();
    }

    // The peer closed (or reset) the connection before it was taken, having sent nothing: there is nobody to
    // answer. Let go here, it costs no place in the table, nobody's eviction and no read; peers that open
    // and close connections as fast as they go would otherwise fill the listen backlog, and everybody's
    // connection, the machine itself's included, would wait for the kernel's retransmission behind them.
    static bool closedUnsaid(int fd) {
        pollfd polled{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&polled, 1, 0) != 1 || (polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
        int waiting = 0;
        return ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0;
    }

    std::shared_ptr<ServerContext> context_;
    tcp::acceptor acceptor_;
    asio::steady_timer pause_;
};

// Takes a bound and listening socket's descriptor (bound by the library, whose refusals the log lines
// quote) as an acceptor of the loop's.
tcp::acceptor acceptorOf(asio::io_context& io, Poco::Net::ServerSocket& socket, bool ipv6) {
    const int fd = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw Poco::IOException("cannot take over the listening socket", std::strerror(errno));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    socket.close();
    tcp::acceptor acceptor(asio::make_strand(io));
    boost::system::error_code ec;
    acceptor.assign(ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        throw Poco::IOException("cannot take over the listening socket", ec.message());
    }
    return acceptor;
}

} // namespace

struct Server::Running {
    asio::io_context io{kIoThreads};
    // Keeps the loop running while nothing is open: a handler under way still posts its reply to it.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<ServerContext> context;
    std::shared_ptr<Listener> listener;
    std::vector<std::thread> ioThreads;
};

Server::Server(std::string bindAddress, std::uint16_t port, int threads, int maxQueued, std::shared_ptr<Config> config,
               WsClientRegistry* registry, VantorelEngine* engine, Storage* storage, Settings* settings,
               std::string cfgPath, ConnectionLimits::Bounds bounds)
    : bindAddress_(std::move(bindAddress)), port_(port), threads_(threads <= 0 ? kDefaultLimit : threads),
      maxQueued_(maxQueued <= 0 ? kDefaultLimit : maxQueued), config_(std::move(config)), registry_(registry),
      engine_(engine), storage_(storage), settings_(settings), cfgPath_(std::move(cfgPath)), bounds_(bounds) {}

Server::~Server() {
    try {
        stopAccepting();
        waitForHandlers(kDestructorBudgetMs);
    } catch (...) {
    }
    if (running_) {
        // Handler threads still use it all: leave it allocated rather than free it under them.
        (void)running_.release();
    }
    config_.reset();
}

const ConnectionLimits* Server::limits() const { return running_ ? &running_->context->limits() : nullptr; }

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
    Poco::Net::ServerSocket socket;
    dualStack_ = false;
    if (meansEveryInterface(bindAddress_)) {
        try {
            Poco::Net::ServerSocket dual;
            dual.bind6(Poco::Net::SocketAddress("::", port_), true, false, false);
            dual.listen(systemBacklog());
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
            socket.listen(systemBacklog());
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
        poco_warning(logger, Poco::format("http.threads = %d is below what the control surface needs -- raised to %d "
                                          "(half of the handler threads are kept for this machine and logged-in "
                                          "browsers)",
                                          threads_, kMinThreads));
        threads_ = kMinThreads;
    }
    if (maxQueued_ < threads_) maxQueued_ = threads_;
    bounds_.connections = connectionsTheDescriptorsAllow(bounds_.connections);

    try {
        auto running = std::make_unique<Running>();
        auto factory = std::make_unique<HandlerFactory>(config_, registry_, engine_, storage_, settings_, cfgPath_);
        running->context = std::make_shared<ServerContext>(running->io, std::move(factory), threads_,
                                                           static_cast<std::size_t>(maxQueued_), bounds_, registry_);
        running->listener = std::make_shared<Listener>(running->context, acceptorOf(running->io, socket, dualStack_));
        running->listener->start();
        for (int i = 0; i < kIoThreads; ++i) {
            running->ioThreads.emplace_back([io = &running->io] {
                platform::nameCurrentThread("http io");
                io->run();
            });
        }
        running_ = std::move(running);
        poco_information(logger, Poco::format("listening on %s:%hu (%s, handler threads=%d, waiting requests=%d, "
                                              "connections=%d, %d per address)",
                                              sanitizeForLog(bindAddress_, kLoggedPathBytes), port_,
                                              std::string(dualStack_ ? "dual-stack IPv4+IPv6" : "IPv4 only"),
                                              threads_, maxQueued_, bounds_.connections, bounds_.perAddress));
    } catch (const Poco::Exception& e) {
        poco_error(logger, "HTTPServer start failed: " + e.displayText());
        throw;
    }
}

void Server::stopAccepting() {
    if (!running_ || stopped_) return;
    stopped_ = true;
    Poco::Logger& logger = httpLogger();
    try {
        running_->listener->close();
        running_->context->abortAll();
        poco_information(logger, "HTTP server stopped accepting; open connections aborted");
    } catch (const std::exception& e) {
        poco_warning(logger, std::string("HTTPServer stop: ") + e.what());
    } catch (...) {
    }
}

bool Server::waitForHandlers(int budgetMs) {
    if (!running_) return true;
    Poco::Logger& logger = httpLogger();
    int busy = running_->context->handlersUnderWay();
    int waited = 0;
    while (busy != 0 && waited < budgetMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
        waited += kWaitStepMs;
        busy = running_->context->handlersUnderWay();
    }
    if (busy > 0) {
        poco_error(logger, Poco::format("%d request handler(s) still running %d ms after shutdown began -- the engine "
                                        "and what it owns are left allocated rather than freed under them",
                                        busy, budgetMs));
        return false;
    }
    try {
        running_->work.reset();
        running_->io.stop();
        for (auto& thread : running_->ioThreads) {
            if (thread.joinable()) thread.join();
        }
        // The server's own reference keeps the context, and with it the handler pool, alive until no handler
        // thread is left: a task that let go of the last reference on one of them would destroy the pool on its
        // own thread, which joins itself.
        if (!running_->context->pool().join(kDestructorBudgetMs)) {
            poco_error(logger, Poco::format("a request handler still runs %d ms after the last one was counted -- "
                                            "the server is left allocated rather than freed under it",
                                            kDestructorBudgetMs));
            (void)running_.release();
            return false;
        }
        // Pending operations hold the connections: destroying the loop frees them, and them the context.
        running_->listener.reset();
        running_->context.reset();
        running_.reset();
        poco_information(logger, "HTTP server stopped; every request handler has returned");
        return true;
    } catch (const std::exception& e) {
        poco_warning(logger, std::string("joining the HTTP worker pool: ") + e.what());
        return false;
    }
}

} // namespace vantorel
