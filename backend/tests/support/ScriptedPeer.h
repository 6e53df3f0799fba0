#pragma once

// Header-only: a TCP server of the test's own on a loopback port that reads each connection's request
// head and answers it as the test's script says, for answers and failures real servers never give on
// cue (silence, a close without an answer, odd status lines, a peer that stops reading).

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::test {

class ScriptedPeer {
public:
    // Called on the peer's thread for every connection once its request head (through the empty line)
    // has arrived, or the sender stopped or went quiet before that. Connections stay open until the
    // script closes them or the peer ends.
    using Script = std::function<void(Poco::Net::StreamSocket& socket, const std::string& request)>;

    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        server_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        server_.listen(16);
        thread_ = std::thread([this] { serve(); });
    }

    ~ScriptedPeer() {
        stopping_ = true;
        thread_.join();
        for (auto& socket : open_) {
            try {
                socket.close();
            } catch (...) {
            }
        }
    }

    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    unsigned short port() const { return server_.address().port(); }

    // The request heads in the order the connections arrived.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // The client's end of each connection, in the order they arrived.
    std::vector<Poco::Net::SocketAddress> clientAddresses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_;
    }

    // Waits until `done` holds for the request heads so far (in the order the connections arrived);
    // false after `limit`.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(requests_); });
    }

    // Waits until `count` connections have been answered; false after `limit`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
    }

private:
    void serve() {
        while (!stopping_) {
            // The short poll only lets the destructor end the loop; connections are taken as they come.
            if (!server_.poll(Poco::Timespan(0, 50'000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::SocketAddress client;
            Poco::Net::StreamSocket socket;
            try {
                socket = server_.acceptConnection(client);
            } catch (...) {
                continue;
            }
            const std::string request = readHead(socket);
            try {
                script_(socket, request);
            } catch (...) {
                // A client that went away before the answer is part of what tests provoke.
            }
            std::lock_guard<std::mutex> lock(mutex_);
            open_.push_back(socket);
            requests_.push_back(request);
            clients_.push_back(client);
            changed_.notify_all();
        }
    }

    static std::string readHead(Poco::Net::StreamSocket& socket) {
        std::string head;
        try {
            socket.setReceiveTimeout(Poco::Timespan(10, 0));
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = socket.receiveBytes(buffer, sizeof buffer);
                if (n < 1) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
        } catch (...) {
            // A sender that went quiet: its bytes so far are the request.
        }
        return head;
    }

    Script script_;
    Poco::Net::ServerSocket server_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::vector<Poco::Net::SocketAddress> clients_;
    std::vector<Poco::Net::StreamSocket> open_; // only the peer's thread and the destructor touch it
};

// Writes the whole text, however the socket splits it.
inline void sendAll(Poco::Net::StreamSocket& socket, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const int n = socket.sendBytes(text.data() + sent, static_cast<int>(text.size() - sent));
        if (n < 1) return;
        sent += static_cast<std::size_t>(n);
    }
}

} // namespace vantorel::test
