#pragma once

// Header-only: a TCP relay on a loopback port in front of a real server, passing every connection on as
// it comes, except that the server's answer to a request whose head starts with a chosen text reaches
// the client only after a delay: a server that applies a request at once and answers late, as one busy
// with other work does.

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::test {

class DelayingRelay {
public:
    DelayingRelay(unsigned short serverPort, std::string delayedRequest, std::chrono::milliseconds delay)
        : serverPort_(serverPort), delayedRequest_(std::move(delayedRequest)), delay_(delay) {
        listener_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listener_.listen(16);
        thread_ = std::thread([this] { accept(); });
    }
    ~DelayingRelay() {
        stopping_ = true;
        thread_.join();
        std::vector<std::thread> pumps;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& socket : sockets_) {
                try {
                    socket.shutdown();
                } catch (...) {
                }
            }
            pumps.swap(pumps_);
        }
        for (auto& pump : pumps) pump.join();
    }
    DelayingRelay(const DelayingRelay&) = delete;
    DelayingRelay& operator=(const DelayingRelay&) = delete;

    unsigned short port() const { return listener_.address().port(); }
    // The delayed answers handed on so far.
    std::size_t delayed() const { return delayed_.load(); }

private:
    void accept() {
        while (!stopping_) {
            // The short poll only lets the destructor end the loop.
            if (!listener_.poll(Poco::Timespan(0, 50'000), Poco::Net::Socket::SELECT_READ)) continue;
            try {
                Poco::Net::StreamSocket client = listener_.acceptConnection();
                Poco::Net::StreamSocket server;
                server.connect(Poco::Net::SocketAddress("127.0.0.1", serverPort_), Poco::Timespan(5, 0));
                auto delayed = std::make_shared<std::atomic<bool>>(false);
                std::lock_guard<std::mutex> lock(mutex_);
                sockets_.push_back(client);
                sockets_.push_back(server);
                pumps_.emplace_back([this, client, server, delayed]() mutable { pump(client, server, delayed, true); });
                pumps_.emplace_back([this, client, server, delayed]() mutable { pump(server, client, delayed, false); });
            } catch (...) {
                // A connection the server would not take: the client sees its end.
            }
        }
    }

    // Copies `from` to `to` until either ends. The client's side marks a connection whose request head
    // starts with the delayed text; the server's side then holds its first bytes back for the delay.
    void pump(Poco::Net::StreamSocket from, Poco::Net::StreamSocket to, const std::shared_ptr<std::atomic<bool>>& delayed,
              bool fromClient) {
        char buffer[16384];
        bool first = true;
        try {
            from.setReceiveTimeout(Poco::Timespan(0, 100'000));
            while (!stopping_) {
                int n = 0;
                try {
                    n = from.receiveBytes(buffer, sizeof buffer);
                } catch (const Poco::TimeoutException&) {
                    continue;
                }
                if (n < 1) break;
                if (first && fromClient) *delayed = std::string(buffer, static_cast<std::size_t>(n)).rfind(delayedRequest_, 0) == 0;
                if (first && !fromClient && *delayed) {
                    // Waiting for the delay, not for anything the relay could observe: the answer is late.
                    const auto until = std::chrono::steady_clock::now() + delay_;
                    while (!stopping_ && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    ++delayed_;
                }
                first = false;
                int sent = 0;
                while (sent < n) {
                    const int m = to.sendBytes(buffer + sent, n - sent);
                    if (m < 1) throw std::runtime_error("closed");
                    sent += m;
                }
            }
        } catch (...) {
            // Either end went away.
        }
        try {
            to.shutdownSend();
        } catch (...) {
        }
    }

    const unsigned short serverPort_;
    const std::string delayedRequest_;
    const std::chrono::milliseconds delay_;
    Poco::Net::ServerSocket listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> delayed_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Poco::Net::StreamSocket> sockets_;
    std::vector<std::thread> pumps_;
};

} // namespace vantorel::test
