#pragma once

// Header-only: a server of the test's own on a loopback port that takes a source's login (Icecast's
// SOURCE request or Shoutcast's password line) and then reads nothing more, or, when asked, goes on
// reading. Its connections have a small fixed receive buffer, as a server's socket has where the kernel
// grows no buffer for a reader that does not read: once that is full the server takes nothing, and the
// source's bytes wait on the source's side. Asked for the kernel's own buffers instead, it is a server
// that stopped reading as icecast2 is when it is stopped: the kernel takes what its buffer holds (and
// more, for a sender of small segments) before the server takes nothing.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

class StalledServer {
public:
    enum class Protocol { Icecast, Shoutcast };
    static constexpr int kReceiveBufferBytes = 4096;
    enum class Buffers { Small, KernelDefault };

    // `readsFirst`: a server that reads each connection for that long after its login and then stops, as
    // a server that kept up until it was stopped.
    explicit StalledServer(Protocol protocol, bool keepsReading = false, Buffers buffers = Buffers::Small,
                           std::chrono::milliseconds readsFirst = std::chrono::milliseconds(0))
        : protocol_(protocol), keepsReading_(keepsReading), readsFirst_(readsFirst) {
        server_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        // Set before listening, so that every connection starts with it and its window never grows.
        if (buffers == Buffers::Small) server_.setReceiveBufferSize(kReceiveBufferBytes);
        server_.listen(16);
        thread_ = std::thread([this] { serve(); });
    }
    ~StalledServer() {
        stopping_ = true;
        thread_.join();
    }
    StalledServer(const StalledServer&) = delete;
    StalledServer& operator=(const StalledServer&) = delete;

    unsigned short port() const { return server_.address().port(); }
    // The logins taken so far.
    std::size_t logins() const { return logins_.load(); }

private:
    void serve() {
        std::vector<Poco::Net::StreamSocket> open;
        std::vector<std::chrono::steady_clock::time_point> readsUntil;
        while (!stopping_) {
            // The short polls only let the destructor end the loop.
            const auto now = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < open.size(); ++i)
                if (keepsReading_ || now < readsUntil[i]) drain(open[i]);
            if (!server_.poll(Poco::Timespan(0, 20'000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket socket;
            try {
                socket = server_.acceptConnection();
                if (!login(socket)) continue;
            } catch (...) {
                continue;
            }
            ++logins_;
            open.push_back(socket);
            readsUntil.push_back(std::chrono::steady_clock::now() + readsFirst_);
        }
    }

    // Reads the login and answers it; the station lines of a Shoutcast source are left unread.
    bool login(Poco::Net::StreamSocket& socket) {
        const std::string end = protocol_ == Protocol::Icecast ? "\r\n\r\n" : "\n";
        std::string head;
        char byte = 0;
        socket.setReceiveTimeout(Poco::Timespan(5, 0));
        while (head.size() < 8192 && head.find(end) == std::string::npos) {
            // A byte at a time: nothing after the login is taken.
            if (socket.receiveBytes(&byte, 1) < 1) return false;
            head += byte;
        }
        const std::string answer = protocol_ == Protocol::Icecast ? "HTTP/1.0 200 OK\r\n\r\n" : "OK2\r\n";
        socket.sendBytes(answer.data(), static_cast<int>(answer.size()));
        return true;
    }

    static void drain(Poco::Net::StreamSocket& socket) {
        try {
            char buffer[65536];
            while (socket.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ)) {
                if (socket.receiveBytes(buffer, sizeof buffer) < 1) return;
            }
        } catch (...) {
        }
    }

    const Protocol protocol_;
    const bool keepsReading_;
    const std::chrono::milliseconds readsFirst_;
    Poco::Net::ServerSocket server_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> logins_{0};
    std::thread thread_;
};

} // namespace vantorel::test
