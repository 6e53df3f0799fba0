#include "streaming/protocols/IcecastClient.h"

#include "support/Deadline.h"
#include "support/LogTap.h"
#include "support/ScriptedPeer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace icecast_client_concurrency_test {
using namespace vantorel;
using test::ScriptedPeer;
using test::sendAll;

namespace {

// Holds the peer's answer to a title update until the test lets it go.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Bounded, so a test that never opens it cannot hang the peer; under the title thread's 2 s
    // receive time-out, so the held answer still arrives in time.
    bool waitOpen() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(1500), [this] { return open_; });
    }
    void arrived() {
        std::lock_guard<std::mutex> lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
    }
    bool waitArrived() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    bool arrived_ = false;
};

constexpr const char* kSuccess =
    "HTTP/1.0 200 OK\r\n\r\n<iceresponse><message>Metadata update successful</message></iceresponse>";

// Title threads end within their own time-outs; the deadline turns a regression into a failure with a
// message instead of a hung test.
void waitForTitleThreads() {
    test::Deadline deadline("waiting for the title-update threads", std::chrono::seconds(30));
    StreamClient::waitForTitleUpdates(std::chrono::seconds(40)); // the deadline above reports first
}

} // namespace

TEST(IcecastTitleConcurrency, ClientDestroyedWhileItsTitleThreadRuns) {
    test::ScopedLogTap tap({"vantorel.stream.2"});
    Gate gate;
    ScriptedPeer peer([&gate](Poco::Net::StreamSocket& socket, const std::string& request) {
        if (request.rfind("SOURCE ", 0) == 0) {
            sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
            return;
        }
        gate.arrived();
        gate.waitOpen();
        sendAll(socket, kSuccess);
        socket.close();
    });
    StreamConfig config;
    config.id = 2;
    config.port = peer.port();
    config.mount = "/held";
    auto titleLog = std::make_shared<TitleUpdateLog>();
    {
        auto client = std::make_unique<IcecastClient>();
        client->setTitleLog(titleLog);
        std::string error;
        ASSERT_TRUE(client->connect(config, "audio/mpeg", error)) << error;
        StreamMetadata title;
        title.formatted = "Held - Title";
        client->updateMetadata(title);
        ASSERT_TRUE(gate.waitArrived());
        // The client and its configuration go while the request waits for its answer.
    }
    gate.open();
    waitForTitleThreads();
    const auto lines = tap->lines();
    ASSERT_EQ(lines.size(), 1u) << tap->dump();
    // Taken: on a machine busy enough to hold the answer past the budget, the line adds how late it was.
    const std::string taken = "Stream #2: Icecast at 127.0.0.1:" + std::to_string(peer.port()) +
                              "/held accepted the title update (Metadata update successful)";
    EXPECT_EQ(lines[0].text.rfind(taken, 0), 0u) << lines[0].text;
    EXPECT_EQ(titleLog.use_count(), 1) << "the finished thread let go of the stream's title log";
}

TEST(IcecastTitleConcurrency, ManyTitleThreadsShareOneLogAndAreAllWaitedFor) {
    test::ScopedLogTap tap({"vantorel.stream.3"});
    ScriptedPeer peer([](Poco::Net::StreamSocket& socket, const std::string& request) {
        if (request.rfind("SOURCE ", 0) == 0) {
            sendAll(socket, "HTTP/1.0 200 OK\r\n\r\n");
            return;
        }
        // Every other title is refused, with one and the same text.
        const bool refuse = request.find("song=odd") != std::string::npos;
        sendAll(socket, refuse ? "HTTP/1.0 403 Forbidden\r\n\r\n" : kSuccess);
        socket.close();
    });
    StreamConfig config;
    config.id = 3;
    config.port = peer.port();
    auto titleLog = std::make_shared<TitleUpdateLog>();
    constexpr int kClients = 4;
    constexpr int kTitles = 6;
    std::vector<std::thread> workers;
    for (int w = 0; w < kClients; ++w) {
        workers.emplace_back([&, w] {
            IcecastClient client;
            client.setTitleLog(titleLog);
            std::string error;
            if (!client.connect(config, "audio/mpeg", error)) {
                ADD_FAILURE() << "worker " << w << ": " << error;
                return;
            }
            for (int i = 0; i < kTitles; ++i) {
                StreamMetadata title;
                title.formatted = (i % 2 == 0 ? "even" : "odd") + std::to_string(w * kTitles + i);
                client.updateMetadata(title);
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // What each client promises: its first title goes out at once, and its newest after the one in flight
    // (none of them stops its title updates); those between may have been replaced while they waited.
    // The peer answers one connection after another, so a request may reach it after the client is gone
    // and its title thread has given up waiting: the requests are waited for, not counted at once.
    std::vector<std::string> promised;
    for (int w = 0; w < kClients; ++w) {
        for (const int i : {0, kTitles - 1})
            promised.push_back(std::string("song=") + (i % 2 == 0 ? "even" : "odd") + std::to_string(w * kTitles + i) + "&");
    }
    const auto sent = [](const std::vector<std::string>& requests, const std::string& song) {
        return std::count_if(requests.begin(), requests.end(),
                             [&](const std::string& r) { return r.find(song) != std::string::npos; });
    };
    EXPECT_TRUE(peer.waitFor([&](const std::vector<std::string>& requests) {
        return std::all_of(promised.begin(), promised.end(), [&](const std::string& song) { return sent(requests, song) >= 1; });
    }, std::chrono::seconds(60))) << "a client's first or newest title never reached the server";
    waitForTitleThreads();
    EXPECT_EQ(StreamClient::runningTitleUpdates(), 0u);
    const std::vector<std::string> requests = peer.requests();
    EXPECT_LE(requests.size(), static_cast<std::size_t>(kClients + kClients * kTitles));
    for (const std::string& song : promised) EXPECT_EQ(sent(requests, song), 1) << song;
    // Folded under one mutex, whatever the order: at least one acceptance, one refusal line, and far
    // fewer lines than results.
    EXPECT_GE(tap->count("accepted the title update") + tap->count("accepts the title updates again"), 1);
    EXPECT_GE(tap->count("did not take the title update: HTTP/1.0 403 Forbidden"), 1);
    EXPECT_LE(tap->lines().size(), static_cast<std::size_t>(kClients * kTitles));
    EXPECT_EQ(titleLog.use_count(), 1);
}

} // namespace icecast_client_concurrency_test
} // namespace
