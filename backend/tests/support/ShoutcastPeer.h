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

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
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
        enum class Kind { Text, Silence, Close, Trickle } kind = Kind::Silence;
        std::string text; // sent as it is, line ends included, for Kind::Text
        // After the text: keep reading (and recording), stop reading while holding the connection open,
        // or close.
        enum class Then { KeepReading, StopReading, Close } then = Then::KeepReading;
        std::chrono::milliseconds interval{0}; // between the bytes of Kind::Trickle
    };
    static PasswordReply reply(std::string text, PasswordReply::Then then = PasswordReply::Then::KeepReading) {
        return {PasswordReply::Kind::Text, std::move(text), then};
    }
    // Reads the password line and never answers, keeping the connection open.
    static PasswordReply silence() { return {PasswordReply::Kind::Silence, {}}; }
    // Reads the password line, then closes without a word.
    static PasswordReply closeAfterReading() { return {PasswordReply::Kind::Close, {}}; }
    // Reads the password line, then answers one "x" every `interval`, never a line end, for as long as
    // the connection stays open.
    static PasswordReply trickle(std::chrono::milliseconds interval) {
        PasswordReply reply{PasswordReply::Kind::Trickle, {}};
        reply.interval = interval;
        return reply;
    }

    // What a real server says to a good password.
    static constexpr const char* kAccepted = "OK2\r\nicy-caps:11\r\n\r\n";

    // One connection a client made, in the order they were accepted.
    struct Connection {
        unsigned short port = 0;
        std::string received; // every byte the client sent on it
        std::size_t trickled = 0; // bytes a trickling answer has sent on it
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
        thread_ = std::thread([this] { serve(); });
    }

    ~ShoutcastPeer() {
        stopping_ = true;
        thread_.join();
        for (auto& connection : open_) closeQuietly(connection.socket);
    }

    ShoutcastPeer(const ShoutcastPeer&) = delete;
    ShoutcastPeer& operator=(const ShoutcastPeer&) = delete;

    std::vector<Connection> connections() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_;
    }

    // Answers title updates this much later, as a server busy with other work does. Set before any comes.
    void delayAdminAnswers(std::chrono::milliseconds delay) { adminDelay_ = delay; }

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

    struct Open {
        Poco::Net::StreamSocket socket;
        std::size_t index = 0; // into connections_
        PasswordReply reply;
        bool answered = false;
        bool reading = true;
        std::chrono::steady_clock::time_point nextByte{}; // of a trickling answer
    };

    // One thread serves every listener and connection, so no socket is ever shared between threads.
    void serve() {
        while (!stopping_) {
            Poco::Net::Socket::SocketList readable, writable, failed;
            for (auto& listener : listeners_) readable.push_back(listener.socket);
            for (auto& connection : open_) {
                if (connection.reading) readable.push_back(connection.socket);
            }
            // The short wait only lets the destructor end the loop and paces the trickling answers;
            // everything else is taken as it comes.
            const int readyCount = Poco::Net::Socket::select(readable, writable, failed, Poco::Timespan(0, 50'000));
            trickleDue();
            if (readyCount == 0) continue;
            auto ready = [&readable](const Poco::Net::Socket& socket) {
                for (const auto& r : readable) {
                    if (r == socket) return true;
                }
                return false;
            };
            for (auto& listener : listeners_) {
                if (!ready(listener.socket)) continue;
                Open connection;
                try {
                    connection.socket = listener.socket.acceptConnection();
                } catch (...) {
                    continue;
                }
                connection.reply = listener.reply;
                std::lock_guard<std::mutex> lock(mutex_);
                connection.index = connections_.size();
                connections_.push_back({listener.socket.address().port(), {}});
                changed_.notify_all();
                open_.push_back(connection);
            }
            for (auto it = open_.begin(); it != open_.end();) {
                if (it->reading && ready(it->socket) && !readFrom(*it)) {
                    closeQuietly(it->socket);
                    it = open_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // Sends the next byte of every trickling answer that is due; a client that went away ends its own.
    void trickleDue() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->reply.kind != PasswordReply::Kind::Trickle || !it->answered || now < it->nextByte) {
                ++it;
                continue;
            }
            try {
                // No SIGPIPE from a client that has gone: that ends the answer, not the test.
                if (it->socket.sendBytes("x", 1, MSG_NOSIGNAL) == 1) {
                    it->nextByte = now + it->reply.interval;
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++connections_[it->index].trickled;
                    changed_.notify_all();
                    ++it;
                    continue;
                }
            } catch (...) {
            }
            closeQuietly(it->socket);
            it = open_.erase(it);
        }
    }

    // Takes what arrived and answers it; false when the connection is to be closed.
    bool readFrom(Open& connection) {
        try {
            char buffer[8192];
            const int n = connection.socket.receiveBytes(buffer, sizeof buffer);
            if (n < 1) return false;
            std::string received;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                connections_[connection.index].received.append(buffer, static_cast<std::size_t>(n));
                received = connections_[connection.index].received;
                changed_.notify_all();
            }
            if (connection.answered || received.find('\n') == std::string::npos) return true;
            if (received.rfind("GET ", 0) == 0) {
                if (received.find("\r\n\r\n") == std::string::npos) return true;
                // The server's slowness, not a wait for anything: the answer is late.
                if (adminDelay_.load().count() > 0) std::this_thread::sleep_for(adminDelay_.load());
                sendAll(connection.socket, adminAnswer_);
                return false;
            }
            connection.answered = true;
            const PasswordReply& reply = connection.reply;
            if (reply.kind == PasswordReply::Kind::Close) return false;
            if (reply.kind == PasswordReply::Kind::Silence) return true;
            if (reply.kind == PasswordReply::Kind::Trickle) {
                connection.nextByte = std::chrono::steady_clock::now();
                return true;
            }
            sendAll(connection.socket, reply.text);
            if (reply.then == PasswordReply::Then::Close) return false;
            // A peer that stops reading holds the connection open: the source's sends pile up in the
            // buffers until they block.
            connection.reading = reply.then == PasswordReply::Then::KeepReading;
            return true;
        } catch (...) {
            // A client that went away is part of what tests provoke.
            return false;
        }
    }

    static void closeQuietly(Poco::Net::StreamSocket& socket) {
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
    std::atomic<std::chrono::milliseconds> adminDelay_{std::chrono::milliseconds(0)};
    std::vector<Listener> listeners_;
    std::vector<Open> open_; // only the peer's thread and, after it ended, the destructor touch it
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
};

} // namespace vantorel::test
