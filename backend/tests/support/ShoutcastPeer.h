#pragma once

// Header-only: a Shoutcast server of the test's own on loopback ports chosen by the test (its own port P
// and its source port P + 1, or any others). Debian packages no Shoutcast server, and the answers tests
// need (a refusal, silence, a listener port's status line) never come on cue from a real one. Each port
// answers a password line as scripted and then records everything the source sends; a "GET " request
// (a title update to "/admin.cgi") is answered with the scripted administration answer on any port.

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/Socket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vantorel::test {

class ShoutcastPeer {
public:
    // How a port answers the password line.
    struct PasswordReply {
        enum class Kind { Text, Silence, Close } kind = Kind::Silence;
        std::string text; // sent as it is, line ends included, for Kind::Text
        // After the text: keep reading (and recording), stop reading while holding the connection open,
        // or close.
        enum class Then { KeepReading, StopReading, Close } then = Then::KeepReading;
    };
    static PasswordReply reply(std::string text, PasswordReply::Then then = PasswordReply::Then::KeepReading) {
        return {PasswordReply::Kind::Text, std::move(text), then};
    }
    // Reads the password line and never answers, keeping the connection open.
    static PasswordReply silence() { return {PasswordReply::Kind::Silence, {}}; }
    // Reads the password line, then closes without a word.
    static PasswordReply closeAfterReading() { return {PasswordReply::Kind::Close, {}}; }

    // What a real server says to a good password.
    static constexpr const char* kAccepted = "OK2\r\nicy-caps:11\r\n\r\n";

    // One connection a client made, in the order they were accepted.
    struct Connection {
        unsigned short port = 0;
        std::string received; // every byte the client sent on it
        bool admin() const { return received.rfind("GET ", 0) == 0; }
        std::string firstLine() const { return received.substr(0, received.find("\r\n")); }
        // What followed the first line and its line end: a source's station lines and stream bytes.
        std::string afterFirstLine() const {
            const std::size_t end = received.find("\r\n");
            return end == std::string::npos ? std::string() : received.substr(end + 2);
        }
    };

    // `ports` maps each port to listen on to its answer to a password line. `adminAnswer` is sent whole
    // to every "GET " request; an empty one closes without an answer.
    ShoutcastPeer(const std::map<unsigned short, PasswordReply>& ports, std::string adminAnswer)
        : adminAnswer_(std::move(adminAnswer)) {
        for (const auto& [port, passwordReply] : ports) {
            Listener listener;
            listener.socket.bind(Poco::Net::SocketAddress("127.0.0.1", port), true, false);
            listener.socket.listen(16);
            listener.reply = passwordReply;
            listeners_.push_back(std::move(listener));
        }
        acceptor_ = std::thread([this] { accept(); });
    }

    ~ShoutcastPeer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            changed_.notify_all();
        }
        acceptor_.join();
        // Each handler sees the flag within one short receive time-out.
        for (auto& handler : handlers_) handler.join();
    }

    ShoutcastPeer(const ShoutcastPeer&) = delete;
    ShoutcastPeer& operator=(const ShoutcastPeer&) = delete;

    std::vector<Connection> connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

    // Waits until `done` holds for the connections so far; false after `limit`.
    bool waitFor(const std::function<bool(const std::vector<Connection>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(connections_); });
    }

    // Waits until the connection at `index` has received at least `bytes` bytes after its first line.
    bool waitForStream(std::size_t index, std::size_t bytes) const {
        return waitFor([&](const std::vector<Connection>& all) {
            return all.size() > index && all[index].afterFirstLine().size() >= bytes;
        });
    }

private:
    struct Listener {
        Poco::Net::ServerSocket socket;
        PasswordReply reply;
    };

    void accept() {
        while (!stopping_) {
            Poco::Net::Socket::SocketList readable;
            for (auto& listener : listeners_) readable.push_back(listener.socket);
            Poco::Net::Socket::SocketList writable, failed;
            // The short wait only lets the destructor end the loop; connections are taken as they come.
            if (Poco::Net::Socket::select(readable, writable, failed, Poco::Timespan(0, 50'000)) == 0) continue;
            for (auto& listener : listeners_) {
                bool ready = false;
                for (const auto& socket : readable) ready = ready || socket == listener.socket;
                if (!ready) continue;
                Poco::Net::StreamSocket client;
                try {
                    client = listener.socket.acceptConnection();
                } catch (...) {
                    continue;
                }
                std::size_t index = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    index = connections_.size();
                    connections_.push_back({listener.socket.address().port(), {}});
                    changed_.notify_all();
                }
                const PasswordReply reply = listener.reply;
                handlers_.emplace_back([this, client, index, reply]() mutable { serve(client, index, reply); });
            }
        }
    }

    void serve(Poco::Net::StreamSocket socket, std::size_t index, const PasswordReply& reply) {
        bool answered = false;
        try {
            socket.setReceiveTimeout(Poco::Timespan(0, 100'000));
            char buffer[8192];
            while (!stopping_) {
                int n = 0;
                try {
                    n = socket.receiveBytes(buffer, sizeof buffer);
                } catch (const Poco::TimeoutException&) {
                    continue;
                }
                if (n < 1) break;
                std::string received;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    connections_[index].received.append(buffer, static_cast<std::size_t>(n));
                    received = connections_[index].received;
                    changed_.notify_all();
                }
                if (answered || received.find('\n') == std::string::npos) continue;
                if (received.rfind("GET ", 0) == 0) {
                    if (received.find("\r\n\r\n") == std::string::npos) continue;
                    sendAll(socket, adminAnswer_);
                    break;
                }
                answered = true;
                if (reply.kind == PasswordReply::Kind::Close) break;
                if (reply.kind != PasswordReply::Kind::Text) continue;
                sendAll(socket, reply.text);
                if (reply.then == PasswordReply::Then::Close) break;
                if (reply.then == PasswordReply::Then::StopReading) {
                    // The source's sends pile up in the buffers until they block.
                    std::unique_lock<std::mutex> lock(mutex_);
                    changed_.wait(lock, [this] { return stopping_.load(); });
                    break;
                }
            }
        } catch (...) {
            // A client that went away is part of what tests provoke.
        }
        try {
            socket.close();
        } catch (...) {
        }
    }

    static void sendAll(Poco::Net::StreamSocket& socket, const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const int n = socket.sendBytes(text.data() + sent, static_cast<int>(text.size() - sent));
            if (n < 1) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    const std::string adminAnswer_;
    std::vector<Listener> listeners_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> handlers_; // only the acceptor and, after it ended, the destructor touch it
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
};

} // namespace vantorel::test
