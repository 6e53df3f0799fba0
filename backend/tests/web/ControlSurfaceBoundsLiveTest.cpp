// The built service with a UI password, listening on every interface, against strangers in a network
// namespace, IPv6 ones each on an address of their own /64 (as a LAN host has as many as it likes) and IPv4
// ones: heads of 16,000 empty fields sent again as soon as answered, one idle connection per address more
// than the connection table holds, connections opened and closed as fast as they go, connections that
// pipeline 20 requests for the application's script and read nothing, and 64 KiB heads that never end,
// each form alone and the first three together; and a neighbour of the operators, on their /64 and their
// IPv4 addresses, whose silent connections a full table turns over. Meanwhile 12 logins from new addresses
// each succeed within 2 s, 20 requests with a live session's cookie from new addresses are each answered
// within 1 s, and so are 20 of the machine itself; the unread replies cost the service at most 300 MiB, and
// it is back within 64 MiB of its idle figure once they are gone.
#include "support/NetNamespace.h"
#include "support/ServiceHome.h"
#include "support/ServiceProcess.h"
#include "support/TestText.h"

#include <Poco/InflatingStream.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {
namespace control_surface_bounds_live_test {
using namespace vantorel::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The connection table of the service under test: small enough that the idle form fills it, large enough
// for the 4,000 unread ones.
constexpr int kTable = 4500;
// The strangers' /64s, six connections each at most.
constexpr int kStrangerNets = 4000;

enum class Form { fields, idle, churn, unread, heldHead, oneByte, neighbour, busyNeighbour6, busyNeighbour4 };

std::string formName(Form form) {
    switch (form) {
    case Form::fields: return "16,000 empty header fields";
    case Form::idle: return "one idle connection per address beyond the table";
    case Form::churn: return "connections opened and closed at once";
    case Form::unread: return "20 pipelined requests for the script, nothing read";
    case Form::heldHead: return "64 KiB heads that never end";
    case Form::oneByte: return "one byte of a head per address beyond the table";
    case Form::neighbour: return "silent connections from the operators' own addresses";
    case Form::busyNeighbour6: return "bodies that never come on the operators' /64, beyond its share";
    case Form::busyNeighbour4: return "bodies that never come behind the operators' IPv4 addresses, beyond their share";
    }
    return "?";
}

// Many connections of one form from a thread inside the namespace, on one epoll set; each opened again
// when the service closes it (the unread form's excepted, which asks once).
class Crowd {
public:
    // `host`: the service's address for the sources of its family; `host6`, when given, for IPv6 sources
    // beside IPv4 ones.
    Crowd(const NetNamespace& ns, Form form, std::vector<std::string> sources, std::string host, unsigned short port,
          std::string payload, std::string host6 = {})
        : form_(form), sources_(std::move(sources)), host_(std::move(host)), host6_(std::move(host6)), port_(port),
          payload_(std::move(payload)) {
        thread_ = std::thread([this, &ns] {
            try {
                // A stranger's flood comes from other machines, not from the service's own cores. Here it is
                // made on the same two cores as the service, so at the lowest priority: the crowd still sends
                // as fast as the service answers, but the time the service and the operators' asks get is not
                // taken by the test's own sending (at normal priority, asks passed their second by up to a
                // tenth of one with nothing else beside the suite).
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
                ns.enter();
                run();
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
            done_ = true;
        });
    }
    ~Crowd() { stop(); }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int open() const { return open_.load(); }
    long opened() const { return opened_.load(); }
    const std::string& failure() const { return failure_; }

private:
    struct Connection {
        std::size_t source = 0;
        std::size_t sent = 0;
        bool connected = false;
    };

    int connect(std::size_t source) {
        const std::string& address = sources_[source];
        const bool v6 = address.find(':') != std::string::npos;
        const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        int on = 1;
        sockaddr_storage local{};
        sockaddr_storage remote{};
        socklen_t length = 0;
        if (v6) {
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
            auto* l = reinterpret_cast<sockaddr_in6*>(&local);
            l->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &l->sin6_addr);
            auto* r = reinterpret_cast<sockaddr_in6*>(&remote);
            r->sin6_family = AF_INET6;
            r->sin6_port = htons(port_);
            ::inet_pton(AF_INET6, host6_.c_str(), &r->sin6_addr);
            length = sizeof(sockaddr_in6);
        } else {
            auto* l = reinterpret_cast<sockaddr_in*>(&local);
            l->sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &l->sin_addr);
            auto* r = reinterpret_cast<sockaddr_in*>(&remote);
            r->sin_family = AF_INET;
            r->sin_port = htons(port_);
            ::inet_pton(AF_INET, host_.c_str(), &r->sin_addr);
            length = sizeof(sockaddr_in);
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            (::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        connections_[fd] = Connection{source, 0, false};
        ++open_;
        ++opened_;
        return fd;
    }

    void drop(int fd, bool again) {
        const std::size_t source = connections_[fd].source;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        connections_.erase(fd);
        --open_;
        if (again && !stop_) connect(source);
    }

    void send(int fd, Connection& c) {
        while (c.sent < payload_.size()) {
            const ssize_t n = ::send(fd, payload_.data() + c.sent, payload_.size() - c.sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            c.sent += static_cast<std::size_t>(n);
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
    }

    void run() {
        if (host6_.empty() && host_.find(':') != std::string::npos) host6_ = host_;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < sources_.size() && !stop_; ++i) connect(i);
        std::vector<epoll_event> events(1024);
        char scratch[65536];
        const bool again = form_ != Form::unread;
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                auto it = connections_.find(fd);
                if (it == connections_.end()) continue;
                Connection& c = it->second;
                if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                    drop(fd, again);
                    continue;
                }
                if ((events[i].events & EPOLLOUT) && !c.connected) {
                    c.connected = true;
                    if (form_ == Form::churn) {
                        drop(fd, true);
                        continue;
                    }
                }
                if (events[i].events & EPOLLOUT) send(fd, c);
                if (events[i].events & (EPOLLIN | EPOLLRDHUP)) {
                    if (form_ == Form::unread && !(events[i].events & EPOLLRDHUP)) continue; // reads nothing
                    const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
                    if (got <= 0 && !(got < 0 && errno == EAGAIN)) {
                        drop(fd, again);
                    } else if (got > 0 && form_ == Form::fields) {
                        // Answered: the same head again at once, on a new connection if this one ends.
                        c.sent = 0;
                        send(fd, c);
                    }
                }
            }
        }
        for (auto& [fd, c] : connections_) ::close(fd);
        connections_.clear();
        open_ = 0;
        ::close(epoll_);
    }

    const Form form_;
    const std::vector<std::string> sources_;
    const std::string host_;
    std::string host6_;
    const unsigned short port_;
    const std::string payload_;
    int epoll_ = -1;
    std::unordered_map<int, Connection> connections_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> open_{0};
    std::atomic<long> opened_{0};
    std::string failure_;
    std::thread thread_;
};

struct Reply {
    int status = 0;
    std::string cookie;
    std::string body;
    milliseconds took{0};
};

Reply ask(const std::string& source, const std::string& host, unsigned short port, const std::string& method,
          const std::string& target, const std::string& body, const std::string& extraLines, milliseconds bound) {
    Reply reply;
    const auto start = Clock::now();
    try {
        const bool v6 = host.find(':') != std::string::npos;
        Poco::Net::StreamSocket socket(v6 ? Poco::Net::IPAddress::IPv6 : Poco::Net::IPAddress::IPv4);
        if (!source.empty()) socket.impl()->bind(Poco::Net::SocketAddress(source, 0), true);
        socket.connect(Poco::Net::SocketAddress(host, port), Poco::Timespan(5, 0));
        const Poco::Timespan wait(std::chrono::duration_cast<std::chrono::microseconds>(bound).count());
        socket.setReceiveTimeout(wait);
        socket.setSendTimeout(wait);
        const std::string hostName = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        const std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + hostName + ":" + std::to_string(port) +
                                 "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n" + extraLines + "\r\n" + body;
        socket.sendBytes(text.data(), static_cast<int>(text.size()));
        Poco::Net::SocketInputStream in(socket);
        Poco::Net::HTTPResponse response;
        response.read(in);
        reply.status = static_cast<int>(response.getStatus());
        const std::string setCookie = response.get("Set-Cookie", "");
        reply.cookie = setCookie.substr(0, setCookie.find(';'));
        std::ostringstream text2;
        text2 << in.rdbuf();
        reply.body = text2.str();
    } catch (const Poco::Exception& e) {
        reply.body = e.displayText(); // what went wrong, for the failure's message
    }
    reply.took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return reply;
}

int within(const std::vector<Reply>& replies, int status, milliseconds bound, std::string& misses) {
    int good = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].status == status && replies[i].took <= bound) {
            ++good;
        } else {
            misses += " #" + std::to_string(i) + ": " + std::to_string(replies[i].status) + " after " +
                      std::to_string(replies[i].took.count()) + " ms" +
                      (replies[i].status == 0 ? " (" + replies[i].body + ")" : std::string()) + ";";
        }
    }
    return good;
}

long rssKiB(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Waits until `condition` holds, at most `bound`.
template <typename Condition>
bool waitFor(Condition condition, std::chrono::seconds bound) {
    const auto until = Clock::now() + bound;
    while (!condition()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

class ControlSurfaceBoundsLive : public ::testing::Test {
protected:
    void SetUp() override {
        // The strangers' connections are this process's descriptors too.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Logins from new addresses, a live session's cookie from new addresses, and the machine itself, side
    // by side at an operator's pace; each within its bound.
    void operatorsAreServed(const std::string& what) {
        SCOPED_TRACE(what);
        std::vector<Reply> logins, sessionAsks, machineAsks;
        std::thread loginThread([&] {
            ns_->run([&] {
                for (int i = 0; i < 12; ++i) {
                    if (i > 0) std::this_thread::sleep_for(milliseconds(150));
                    const std::string source = newAddress();
                    logins.push_back(ask(source, hostFor(source), port_, "POST", "/api/login", kLogin, {}, milliseconds(2000)));
                }
            });
        });
        std::thread sessionThread([&] {
            ns_->run([&] {
                for (int i = 0; i < 20; ++i) {
                    if (i > 0) std::this_thread::sleep_for(milliseconds(100));
                    const std::string source = newAddress();
                    // "/api/status" needs a live session: a dead cookie is answered 401, so 200 shows it live.
                    sessionAsks.push_back(ask(source, hostFor(source), port_, "GET", "/api/status", {},
                                              "Cookie: " + cookie_ + "\r\n", milliseconds(1000)));
                }
            });
        });
        std::thread machineThread([&] {
            for (int i = 0; i < 20; ++i) {
                if (i > 0) std::this_thread::sleep_for(milliseconds(100));
                machineAsks.push_back(ask({}, "127.0.0.1", port_, "GET", "/api/status", {}, {}, milliseconds(1000)));
            }
        });
        loginThread.join();
        sessionThread.join();
        machineThread.join();
        std::string misses;
        EXPECT_EQ(within(logins, 200, milliseconds(2000), misses), 12) << "logins:" << misses << refusals();
        misses.clear();
        EXPECT_EQ(within(sessionAsks, 200, milliseconds(1000), misses), 20) << "with the cookie:" << misses << refusals();
        misses.clear();
        EXPECT_EQ(within(machineAsks, 200, milliseconds(1000), misses), 20) << "the machine itself:" << misses;
    }

    // The service's last lines on refused connections, for a failure's message.
    std::string refusals() {
        std::string text;
        int n = 0;
        const auto lines = service_->lines();
        for (auto it = lines.rbegin(); it != lines.rend() && n < 12; ++it) {
            if (it->find("refused") == std::string::npos) continue;
            text = "\n  " + *it + text;
            ++n;
        }
        return text;
    }

    std::string hostFor(const std::string& source) const { return source.find(':') != std::string::npos ? host6_ : host4_; }

    // A new IPv6 address of the operators' own /64 each time, or a new IPv4 one.
    std::string newAddress() {
        const int n = nextOperator_++;
        if (n % 2 == 0) return prefix6_ + "fff::" + hex(n + 1);
        return ns_->clientAddresses()[static_cast<std::size_t>(2 + (n / 2) % 10)];
    }
    static std::string hex(int value, int width = 0) {
        std::ostringstream out;
        out << std::hex;
        if (width > 0) {
            out.width(width);
            out.fill('0');
        }
        out << value;
        return out.str();
    }
    // The i-th stranger's address: its /64 one of kStrangerNets, its host part `host`.
    std::string stranger(int i, int host) const {
        return prefix6_ + hex(1 + i % kStrangerNets, 3) + "::" + hex(host) + ":" + hex(1 + i / kStrangerNets);
    }

    static std::size_t sources(Form form) {
        switch (form) {
        case Form::fields: return 12;
        case Form::idle: return kTable + 500;
        case Form::churn: return 500;
        case Form::unread: return 4000;
        case Form::heldHead: return 4500;
        case Form::oneByte: return kTable + 500;
        case Form::neighbour: return 4 + 10;
        case Form::busyNeighbour6: return 8;
        case Form::busyNeighbour4: return 8 * 10;
        }
        return 0;
    }

    std::unique_ptr<Crowd> crowd(Form form) {
        std::vector<std::string> sources;
        std::string payload;
        const std::string host6Name = "[" + host6_ + "]:" + std::to_string(port_);
        switch (form) {
        case Form::fields: {
            // Twelve connections from two IPv4 addresses, within the six a stranger's address may hold.
            for (int i = 0; i < 12; ++i) sources.push_back(ns_->clientAddresses()[static_cast<std::size_t>(i % 2)]);
            payload = "GET /api/me HTTP/1.1\r\nHost: " + host4_ + "\r\n";
            for (int i = 0; i < 16369; ++i) payload += "a:\r\n";
            payload += "\r\n";
            return std::make_unique<Crowd>(*ns_, form, sources, host4_, port_, payload);
        }
        case Form::idle:
            for (int i = 0; i < kTable + 500; ++i) sources.push_back(stranger(i, 1));
            break;
        case Form::churn:
            for (int i = 0; i < 500; ++i) sources.push_back(stranger(i, 9));
            break;
        case Form::unread:
            for (int i = 0; i < 4000; ++i) sources.push_back(stranger(i, 7));
            for (int i = 0; i < 20; ++i) payload += "GET " + script_ + " HTTP/1.1\r\nHost: " + host6Name + "\r\n\r\n";
            break;
        case Form::heldHead:
            for (int i = 0; i < 4500; ++i) sources.push_back(stranger(i, 8));
            payload = "GET /api/me HTTP/1.1\r\nHost: " + host6Name + "\r\nX-Padding: " + std::string(64900, 'p');
            break;
        case Form::oneByte:
            for (int i = 0; i < kTable + 500; ++i) sources.push_back(stranger(i, 5));
            payload = "G";
            break;
        case Form::neighbour:
            // Other hosts of the operators' /64 (within its six), and one connection behind each of the
            // operators' IPv4 addresses; silent, each opened again as soon as it gives way.
            for (int i = 0; i < 4; ++i) sources.push_back(prefix6_ + "fff::e:" + hex(i + 1));
            for (std::size_t i = 2; i < 12; ++i) sources.push_back(ns_->clientAddresses()[i]);
            return std::make_unique<Crowd>(*ns_, form, sources, host4_, port_, payload, host6_);
        case Form::busyNeighbour6:
            // Eight other hosts of the operators' /64, two beyond its share: refused at their heads, back at once.
            for (int i = 0; i < 8; ++i) sources.push_back(prefix6_ + "fff::d:" + hex(i + 1));
            payload = "POST /api/me HTTP/1.1\r\nHost: " + host6Name + "\r\nContent-Length: 10\r\n\r\n";
            break;
        case Form::busyNeighbour4:
            // Eight behind each of the operators' IPv4 addresses.
            for (int i = 0; i < 8 * 10; ++i) sources.push_back(ns_->clientAddresses()[static_cast<std::size_t>(2 + i % 10)]);
            payload = "POST /api/me HTTP/1.1\r\nHost: " + host4_ + "\r\nContent-Length: 10\r\n\r\n";
            return std::make_unique<Crowd>(*ns_, form, sources, host4_, port_, payload);
        }
        return std::make_unique<Crowd>(*ns_, form, sources, host6_, port_, payload);
    }

    // Starts the service with a UI password and a login session, its strangers' namespace, and finds the
    // application's script.
    void startService() {
        ns_ = std::make_unique<NetNamespace>(12);
        VANTOREL_REQUIRE_NETNS(*ns_);
        prefix6_ = ns_->addIpv6Clients(host6_);
        ASSERT_FALSE(prefix6_.empty()) << ns_->error();
        host4_ = ns_->hostAddress();

        home_ = std::make_unique<ServiceHome>(ServiceHome::Audio::Off, "0.0.0.0",
                                              "http.maxConnections = " + std::to_string(kTable) + "\n");
        service_ = std::make_unique<ServiceProcess>(VANTOREL_EXECUTABLE, std::vector<std::string>{}, home_->programData());
        ASSERT_TRUE(service_->waitForLine("ready: http://")) << joinLines(service_->lines());
        port_ = home_->port();
        ASSERT_EQ(ask({}, "127.0.0.1", port_, "POST", "/api/password", kLogin, {}, milliseconds(10000)).status, 200);
        ns_->run([&] {
            const std::string source = newAddress();
            cookie_ = ask(source, hostFor(source), port_, "POST", "/api/login", kLogin, {}, milliseconds(5000)).cookie;
        });
        ASSERT_FALSE(cookie_.empty());
        // The application's script, the largest file a stranger may ask for.
        const Reply page = ask({}, "127.0.0.1", port_, "GET", "/", {}, {}, milliseconds(5000));
        // The page comes gzip-compressed, as every file.
        const std::string text = inflated(page.body);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(text, found, std::regex(R"re(src="(/[^"]+\.js)")re"))) << text;
        script_ = found[1];
        // The script, sent from the copy every reply shares, whole and intact.
        const Reply script = ask({}, "127.0.0.1", port_, "GET", script_, {}, {}, milliseconds(5000));
        ASSERT_EQ(script.status, 200);
        ASSERT_FALSE(inflated(script.body).empty()) << script_ << " does not inflate";
    }

    static std::string inflated(const std::string& body) {
        try {
            std::istringstream compressed(body);
            Poco::InflatingInputStream in(compressed, Poco::InflatingStreamBuf::STREAM_GZIP);
            std::ostringstream out;
            out << in.rdbuf();
            return out.str();
        } catch (const Poco::Exception&) {
            return {};
        }
    }

    // The service stops before its namespace's strangers and addresses go.
    void TearDown() override {
        service_.reset();
        home_.reset();
    }

    std::unique_ptr<ServiceHome> home_;
    std::unique_ptr<ServiceProcess> service_;

    const std::string kLogin = R"({"password":"studio"})";
    std::unique_ptr<NetNamespace> ns_;
    std::string host4_;
    std::string host6_;
    // What the routed /64s' first halves start with: three hex digits more name one.
    std::string prefix6_;
    unsigned short port_ = 0;
    std::string cookie_;
    std::string script_ = "/";
    std::atomic<int> nextOperator_{0};
};

} // namespace

TEST_F(ControlSurfaceBoundsLive, EveryFormAloneLeavesOperatorsTheirShareAndMemoryBounded) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const long idle = rssKiB(service_->pid());
    for (const Form form : {Form::fields, Form::idle, Form::churn}) {
        auto strangers = crowd(form);
        EXPECT_TRUE(waitFor([&] { return strangers->opened() > 0; }, std::chrono::seconds(20))) << formName(form);
        std::this_thread::sleep_for(milliseconds(1500)); // at it before the operators come
        operatorsAreServed(formName(form));
        // Every stranger came in at least once (the idle ones more than the table holds).
        EXPECT_GE(strangers->opened(), static_cast<long>(sources(form))) << formName(form);
        strangers->stop();
        EXPECT_EQ(strangers->failure(), "") << formName(form);
    }

    // Unread replies: memory while they are held, and after (against the figure before any stranger came).
    const long before = rssKiB(service_->pid());
    {
        auto strangers = crowd(Form::unread);
        ASSERT_TRUE(waitFor([&] { return strangers->opened() >= 4000; }, std::chrono::seconds(60)));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const long held = rssKiB(service_->pid());
        EXPECT_LE(held - before, 300L * 1024) << "before " << before << " KiB, held " << held << " KiB";
        strangers->stop();
    }
    const bool back = waitFor([&] { return rssKiB(service_->pid()) - idle <= 64L * 1024; }, std::chrono::seconds(20));
    EXPECT_TRUE(back) << "idle " << idle << " KiB, now " << rssKiB(service_->pid()) << " KiB";
    // Held heads: every stranger in, and gone again.
    {
        auto strangers = crowd(Form::heldHead);
        EXPECT_TRUE(waitFor([&] { return strangers->opened() >= 4500; }, std::chrono::seconds(60)));
        strangers->stop();
        EXPECT_EQ(strangers->failure(), "");
    }
}

// The idle strangers, more than the table holds, reconnect as soon as they give way and turn the whole
// table over in about half a second on a busy machine, while the many fields keep both I/O threads busy: a
// newcomer whose head waits unread in the kernel must keep its place all the same.
TEST_F(ControlSurfaceBoundsLive, AllFormsTogetherLeaveOperatorsTheirShare) {
    ASSERT_NO_FATAL_FAILURE(startService());
    std::vector<std::unique_ptr<Crowd>> all;
    for (const Form form : {Form::fields, Form::idle, Form::churn}) all.push_back(crowd(form));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    operatorsAreServed("every form together");
    for (auto& strangers : all) strangers->stop();
}

// A neighbour of the operators, on their /64 and behind their IPv4 addresses (hosts of one LAN segment, or
// an office behind NAT), keeps silent connections open on a full table, each opened again as soon as it
// gives way. The table is held by strangers that sent one byte of a head, more of them than it has places,
// so the neighbour's silent connections are the first to give way again and again: the operators' logins
// and cookies from those same addresses are judged by their heads, never refused for what their address
// lost.
TEST_F(ControlSurfaceBoundsLive, ANeighbourOnTheOperatorsAddressesCostsThemNothingOnAFullTable) {
    ASSERT_NO_FATAL_FAILURE(startService());
    auto strangers = crowd(Form::oneByte);
    ASSERT_TRUE(waitFor([&] { return strangers->opened() > kTable; }, std::chrono::seconds(30)))
        << "the strangers fill the table: " << strangers->opened();
    auto neighbour = crowd(Form::neighbour);
    // Until the full table has turned every one of the neighbour's connections over at least once.
    EXPECT_TRUE(waitFor([&] { return neighbour->opened() >= 2 * static_cast<long>(sources(Form::neighbour)); },
                        std::chrono::seconds(30)))
        << "the neighbour's connections gave way " << neighbour->opened() - static_cast<long>(sources(Form::neighbour))
        << " times";
    operatorsAreServed(formName(Form::neighbour));
    neighbour->stop();
    strangers->stop();
    EXPECT_EQ(neighbour->failure(), "");
    EXPECT_EQ(strangers->failure(), "");
}

// A neighbour on the operators' /64 and behind their IPv4 addresses keeps requests under way on the share
// of each and two connections more, refused at their heads and opened again at once; the table is far from
// full. The operators' newcomers at those addresses are never closed before their heads come.
TEST_F(ControlSurfaceBoundsLive, ANeighbourBeyondItsShareOnTheOperatorsAddressesCostsThemNothing) {
    ASSERT_NO_FATAL_FAILURE(startService());
    auto neighbour6 = crowd(Form::busyNeighbour6);
    auto neighbour4 = crowd(Form::busyNeighbour4);
    EXPECT_TRUE(waitFor([&] { return neighbour6->opened() >= 100 && neighbour4->opened() >= 400; },
                        std::chrono::seconds(30)))
        << "the neighbour's connections beyond the share came back " << neighbour6->opened() << " and "
        << neighbour4->opened() << " times";
    operatorsAreServed(formName(Form::busyNeighbour6));
    neighbour6->stop();
    neighbour4->stop();
    EXPECT_EQ(neighbour6->failure(), "");
    EXPECT_EQ(neighbour4->failure(), "");
}

} // namespace control_surface_bounds_live_test
} // namespace
