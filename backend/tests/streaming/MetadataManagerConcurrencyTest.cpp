// Titles and configuration changes that reach the title keeper from several threads at once.
#include "streaming/MetadataManager.h"

#include "support/Deadline.h"
#include "support/Peers.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace metadata_manager_concurrency_test {
using namespace vantorel;
using namespace std::chrono_literals;

// Every title of every thread is a change, so every one reaches the callback, each as a whole record
// (no field of one title mixed with another's), while readers copy the current title beside them.
TEST(MetadataManagerConcurrency, TitlesFromSeveralThreadsAllReachTheCallbackWhole) {
    constexpr int kWriters = 4;
    constexpr int kTitlesEach = 250;
    MetadataManager manager;
    std::mutex heardMutex;
    std::vector<StreamMetadata> heard;
    // Reading the configuration from inside the callback checks that the callback can call back
    // into the manager while other writers are updating; heard needs its own mutex because
    // callbacks arrive from all four writer threads.
    manager.setCallback([&](const StreamMetadata& m) {
        (void)manager.config();
        std::lock_guard<std::mutex> lock(heardMutex);
        heard.push_back(m);
    });

    std::atomic<bool> writing{true};
    std::atomic<int> tornReads{0};
    std::thread reader([&] {
        while (writing.load()) {
            const StreamMetadata now = manager.currentMetadata();
            // A torn read is a copy whose line does not match its own artist and title, e.g.
            // "writer1 - 8" stored with title "7"; an empty line is skipped because it is what a
            // reader sees before the first update.
            if (!now.formatted.empty() && now.formatted != now.artist + " - " + now.title) ++tornReads;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&manager, w] {
            // The source doubles as artist and album, so each heard record can be checked field
            // against field; no two writers share an artist and no writer repeats a title, so
            // every update differs from the stored one.
            const std::string source = "writer" + std::to_string(w);
            for (int i = 0; i < kTitlesEach; ++i) {
                StreamMetadata m;
                m.artist = source;
                m.title = std::to_string(i);
                m.album = source;
                manager.update(m, source);
            }
        });
    }
    {
        vantorel::test::Deadline deadline("four threads updating titles", 60s);
        // Writing stops only after every writer has joined, so the reader runs across all 1000
        // updates.
        for (auto& writer : writers) writer.join();
        writing.store(false);
        reader.join();
    }

    EXPECT_EQ(tornReads.load(), 0);
    std::lock_guard<std::mutex> lock(heardMutex);
    // 4 writers times 250 titles gives 1000 callbacks, one per update.
    ASSERT_EQ(heard.size(), static_cast<std::size_t>(kWriters * kTitlesEach));
    std::map<std::string, std::set<std::string>> titlesBySource;
    for (const StreamMetadata& m : heard) {
        EXPECT_EQ(m.formatted, m.artist + " - " + m.title);
        EXPECT_EQ(m.source, m.artist);
        EXPECT_EQ(m.album, m.artist);
        titlesBySource[m.source].insert(m.title);
    }
    ASSERT_EQ(titlesBySource.size(), static_cast<std::size_t>(kWriters));
    // 250 distinct titles per source means no update was lost or folded into another.
    for (const auto& [source, titles] : titlesBySource) EXPECT_EQ(titles.size(), static_cast<std::size_t>(kTitlesEach)) << source;
}

// Two callers change the sources at once while a title arrives: every change stops and starts the
// watcher without starting it twice, and the stored configuration is the last one given.
TEST(MetadataManagerConcurrency, ConfigurationChangesFromTwoThreadsAtOnce) {
    vantorel::test::TemporaryFolder folder;
    std::atomic<int> startedThreads{0};
    std::atomic<int> runningThreads{0};
    std::atomic<int> mostAtOnce{0};
    MetadataManager::Hooks hooks;
    // Counts each source thread started and tracks the most running at once.
    hooks.startThread = [&](std::function<void()> body) {
        ++startedThreads;
        return std::thread([&, body = std::move(body)] {
            const int now = ++runningThreads;
            int seen = mostAtOnce.load();
            // On failure compare_exchange_weak reloads seen, so the loop ends once the peak is at
            // least now.
            while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
            }
            body();
            --runningThreads;
        });
    };
    MetadataManager manager(hooks);
    constexpr int kChanges = 40;
    std::vector<std::thread> changers;
    for (int c = 0; c < 2; ++c) {
        changers.emplace_back([&, c] {
            for (int i = 0; i < kChanges; ++i) {
                MetadataConfig config;
                config.file_enabled = true;
                // Each changer has its own path, and the poll interval moves with i, so no two
                // calls carry the same configuration.
                config.file_path = folder.file("now" + std::to_string(c) + ".txt");
                config.file_poll_ms = 200 + i;
                manager.setConfig(config);
                StreamMetadata m;
                m.title = std::to_string(c) + ":" + std::to_string(i);
                // "c:i" is unique, so each of these titles is a change arriving between
                // configuration changes.
                manager.update(m, "websocket");
            }
        });
    }
    {
        vantorel::test::Deadline deadline("two threads changing the title sources", 60s);
        for (auto& changer : changers) changer.join();
    }
    // A peak of 1 means each old watcher's body returned before the next one began.
    EXPECT_EQ(mostAtOnce.load(), 1) << "one file watcher at a time";
    EXPECT_GE(startedThreads.load(), kChanges);
    // Both changers end with i = 39, so whichever stores last gives 200 + 40 - 1 = 239.
    EXPECT_EQ(manager.config().file_poll_ms, 200 + kChanges - 1);
}

// Datagrams keep arriving while the listener is restarted: stop() closes the socket only between
// receives, and every restarted listener binds again and goes on taking titles.
TEST(MetadataManagerConcurrency, DatagramsWhileTheListenerRestarts) {
    unsigned short port = 0;
    {
        // Binding port 0 lets the system pick a free port; the probe closes at the end of the
        // block so the listener can bind it.
        Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        port = probe.address().port();
    }
    MetadataManager manager;
    std::atomic<int> heard{0};
    manager.setCallback([&](const StreamMetadata&) { ++heard; });
    MetadataConfig config;
    config.udp_enabled = true;
    config.udp_port = port;
    config.udp_bind = "127.0.0.1";
    manager.setConfig(config);

    std::mutex paceMutex;
    std::condition_variable paceCondition;
    // done is guarded by paceMutex; the sender's wait_for predicate makes it leave its 1 ms pause
    // as soon as done is set.
    bool done = false;
    std::thread sender([&] {
        Poco::Net::DatagramSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        const Poco::Net::SocketAddress to("127.0.0.1", port);
        std::unique_lock<std::mutex> lock(paceMutex);
        for (int i = 0; !done; ++i) {
            const std::string text = "Sender - " + std::to_string(i);
            socket.sendTo(text.data(), static_cast<int>(text.size()), to);
            paceCondition.wait_for(lock, 1ms, [&] { return done; });
        }
    });
    {
        vantorel::test::Deadline deadline("restarting the listener while datagrams arrive", 60s);
        // Each round waits up to 10 s for at least one new title before restarting, so every
        // listener, the first and each restarted one, must have taken a datagram.
        for (int restart = 1; restart <= 3; ++restart) {
            const int before = heard.load();
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (heard.load() == before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            EXPECT_GT(heard.load(), before) << "restart " << restart;
            // The file source stays off; changing this one field only makes the configuration
            // differ, e.g. 1001 on the first round.
            config.file_poll_ms = 1000 + restart;
            manager.setConfig(config);
        }
        {
            // Setting done under the lock keeps the sender from missing it between its check and
            // its wait.
            std::lock_guard<std::mutex> lock(paceMutex);
            done = true;
        }
        paceCondition.notify_all();
        sender.join();
    }
}

} // namespace metadata_manager_concurrency_test
} // namespace
