#pragma once

// Header-only: a network namespace joined to this machine by a veth pair, so that a test can be a
// client from "another machine" while all traffic stays on this one. Clients run on a thread that has
// entered the namespace (network namespaces are per thread), so no second process is needed.

#include "support/Peers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

class NetNamespace {
public:
    // Builds the namespace and the pair; ok() tells whether that worked, error() why not. The client's end
    // has `clientAddressCount` addresses (at most 250), for tests of limits per address.
    explicit NetNamespace(int clientAddressCount = 1) {
        const int id = static_cast<int>(::getpid()) % 100000;
        const int subnet = claimSubnet(static_cast<int>(::getpid()) % 250);
        if (subnet < 0) {
            error_ = "no free 10.250.x.0/28 subnet";
            return;
        }
        name_ = "vtweb" + std::to_string(id);
        hostSide_ = "vtwh" + std::to_string(id);
        nsSide_ = "vtwn" + std::to_string(id);
        const std::string& nsSide = nsSide_;
        subnet_ = subnet;
        hostAddress_ = "10.250." + std::to_string(subnet) + ".1";
        clientAddress_ = "10.250." + std::to_string(subnet) + ".2";
        cleanUp(); // leftovers of a crashed run with the same process id
        // A /28 holds this machine's end and up to 13 client addresses, a /24 up to 250; the claim covers the
        // whole /24 either way.
        const int count = std::max(1, std::min(clientAddressCount, 250));
        const std::string prefix = count > 13 ? "/24" : "/28";
        std::vector<std::vector<std::string>> steps = {
            {"netns", "add", name_},
            {"link", "add", hostSide_, "type", "veth", "peer", "name", nsSide},
            {"link", "set", nsSide, "netns", name_},
            {"addr", "add", hostAddress_ + prefix, "dev", hostSide_},
            {"link", "set", hostSide_, "up"},
        };
        for (int i = 0; i < count; ++i) {
            clientAddresses_.push_back("10.250." + std::to_string(subnet) + "." + std::to_string(2 + i));
            steps.push_back({"-n", name_, "addr", "add", clientAddresses_.back() + prefix, "dev", nsSide});
        }
        steps.push_back({"-n", name_, "link", "set", nsSide, "up"});
        steps.push_back({"-n", name_, "link", "set", "lo", "up"});
        for (const auto& step : steps) {
            auto result = runPeer("ip", step);
            if (result.exitCode != 0) {
                error_ = "ip";
                for (const auto& word : step) error_ += " " + word;
                error_ += ": " + result.output;
                cleanUp();
                return;
            }
        }
        ok_ = true;
    }
    ~NetNamespace() {
        if (!name_.empty()) cleanUp();
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // This machine's end of the pair (where a server under test listens) and the client's end.
    const std::string& hostAddress() const { return hostAddress_; }
    const std::string& clientAddress() const { return clientAddress_; }
    // Every address of the client's end, clientAddress() first.
    const std::vector<std::string>& clientAddresses() const { return clientAddresses_; }
    // The namespace's name, for a child process started inside it ("ip netns exec <name> ...").
    const std::string& name() const { return name_; }

    // Gives the pair IPv6 too: this machine's end "fd00:<subnet + 1>::1" (returned in `host`), and a /52
    // routed to the client's end, any address of which a client there may bind (with IPV6_FREEBIND): 4096
    // /64s, as LAN hosts hold theirs. Returns what a /64's first half starts with ("fd00:<subnet + 1>:0:1";
    // three hex digits more name one of the 4096), empty on failure. Never fd00::/64 (subnet 0 would give
    // it): a machine's own network may be there, and its address then cannot be the route's gateway.
    std::string addIpv6Clients(std::string& host) {
        const std::string net = "fd00:" + std::to_string(subnet_ + 1);
        host = net + "::1";
        const std::string prefix = net + ":0:1";
        const std::vector<std::vector<std::string>> steps = {
            {"-6", "addr", "add", host + "/64", "dev", hostSide_, "nodad"},
            {"-n", name_, "-6", "addr", "add", net + "::2/64", "dev", nsSide_, "nodad"},
            {"-6", "route", "add", prefix + "000::/52", "via", net + "::2", "dev", hostSide_},
            {"-n", name_, "-6", "route", "add", "local", prefix + "000::/52", "dev", "lo"},
            // Plain sockets bind any of them too, as the test's own clients do.
            {"netns", "exec", name_, "sysctl", "-qw", "net.ipv6.ip_nonlocal_bind=1"},
        };
        for (const auto& step : steps) {
            auto result = runPeer("ip", step);
            if (result.exitCode != 0) {
                error_ = "ip";
                for (const auto& word : step) error_ += " " + word;
                error_ += ": " + result.output;
                return {};
            }
        }
        return prefix;
    }

    // Moves the calling thread into the namespace (for a thread of the test's own that is a client there
    // for its whole life); throws when that fails.
    void enter() const {
        const std::string path = "/var/run/netns/" + name_;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        const int entered = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (entered != 0) throw std::runtime_error("setns failed for " + path);
    }

    // Runs the function on a thread inside the namespace and waits for it; exceptions are rethrown.
    void run(const std::function<void()>& body) const {
        std::exception_ptr failure;
        std::thread client([&] {
            try {
                enter();
                body();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        client.join();
        if (failure) std::rethrow_exception(failure);
    }

private:
    // Parallel test processes each take their own subnet: a lock file per subnet, held while the
    // namespace lives, and no address of the subnet on any interface already.
    int claimSubnet(int first) {
        const std::string addresses = runPeer("ip", {"-o", "-4", "addr", "show"}).output;
        for (int i = 0; i < 250; ++i) {
            const int subnet = (first + i) % 250;
            if (addresses.find(" 10.250." + std::to_string(subnet) + ".") != std::string::npos) continue;
            const std::string lock = "/tmp/vantorel-netns-subnet-" + std::to_string(subnet) + ".lock";
            const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                lockFd_ = fd;
                return subnet;
            }
            ::close(fd);
        }
        return -1;
    }

    void cleanUp() {
        runPeer("ip", {"netns", "del", name_});
        runPeer("ip", {"link", "del", hostSide_});
    }

    int lockFd_ = -1;
    bool ok_ = false;
    std::string error_;
    std::string name_;
    std::string hostSide_;
    std::string nsSide_;
    int subnet_ = 0;
    std::string hostAddress_;
    std::string clientAddress_;
    std::vector<std::string> clientAddresses_;
};

// Creates the namespace or skips the test with the reason (a failure under CI).
#define VANTOREL_REQUIRE_NETNS(ns)                                                                         \
    do {                                                                                                   \
        if (!(ns).ok()) {                                                                                  \
            if (::vantorel::test::runningInCi()) FAIL() << "cannot create a network namespace: " << (ns).error(); \
            GTEST_SKIP() << "network namespaces cannot be made here, remote-client cases skipped: " << (ns).error(); \
        }                                                                                                  \
    } while (false)

} // namespace vantorel::test
