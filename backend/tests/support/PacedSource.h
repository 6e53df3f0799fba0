#pragma once

// Header-only: a stream worker's stand-in for live tests against real servers.

#include "streaming/StreamMetadata.h"
#include "streaming/protocols/StreamClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorel::test {

// Feeds a file to a connected client at real-time pace on a thread of its own, as the stream's worker
// would, and hands it titles to send in between: the client is only ever used from that thread.
class PacedSource {
public:
    PacedSource(StreamClient& client, std::vector<std::uint8_t> bytes, double bytesPerSecond, bool loop)
        : client_(client), bytes_(std::move(bytes)), bytesPerSecond_(bytesPerSecond), loop_(loop) {
        thread_ = std::thread([this] { run(); });
    }
    ~PacedSource() {
        stopping_ = true;
        thread_.join();
    }
    PacedSource(const PacedSource&) = delete;
    PacedSource& operator=(const PacedSource&) = delete;

    void sendTitle(const std::string& formatted) {
        std::lock_guard<std::mutex> lock(mutex_);
        pendingTitle_ = formatted;
    }
    std::string failure() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failure_;
    }
    // The bytes the client has taken so far.
    std::size_t bytesSent() const { return sent_.load(); }

private:
    void run() {
        const auto start = std::chrono::steady_clock::now();
        const std::size_t chunk = static_cast<std::size_t>(bytesPerSecond_ / 20);
        std::size_t sent = 0;
        while (!stopping_) {
            std::optional<std::string> title;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                title.swap(pendingTitle_);
            }
            if (title) {
                StreamMetadata metadata;
                metadata.formatted = *title;
                client_.updateMetadata(metadata);
            }
            const std::size_t offset = sent % bytes_.size();
            if (!loop_ && sent >= bytes_.size()) return;
            const std::size_t length = std::min(chunk, bytes_.size() - offset);
            std::string error;
            if (!client_.send(bytes_.data() + offset, length, error)) {
                std::lock_guard<std::mutex> lock(mutex_);
                failure_ = error.empty() ? "not connected" : error;
                return;
            }
            sent += length;
            sent_ = sent;
            // Pacing, not waiting for anything: the server must see a stream at the rate it plays.
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long long>(sent * 1e6 / bytesPerSecond_)));
        }
    }

    StreamClient& client_;
    std::vector<std::uint8_t> bytes_;
    double bytesPerSecond_;
    bool loop_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> sent_{0};
    mutable std::mutex mutex_;
    std::optional<std::string> pendingTitle_;
    std::string failure_;
    std::thread thread_;
};

} // namespace vantorel::test
