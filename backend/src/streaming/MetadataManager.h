#pragma once

#include "streaming/MetadataConfig.h"
#include "streaming/StreamMetadata.h"

#include <Poco/Net/DatagramSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vantorel {

// The keeper of the current title and of its two automatic sources: a watcher that polls a file and a
// listener that takes UDP datagrams. Every title, typed by an operator, read from the file or received,
// passes update(), which normalises it, drops it when it changes nothing, stores it and hands it to the
// one change callback. Log lines go to "vantorel.metadata".
class MetadataManager {
public:
    using Callback = std::function<void(const StreamMetadata&)>;

    // The file watcher's pause between two polls: wait on `wake` (with `lock` on its mutex held) until
    // `interval` has passed or `stopping()` holds; stop() signals `wake` when it sets the stop.
    using PollWait = std::function<void(std::chrono::milliseconds interval, std::unique_lock<std::mutex>& lock,
                                        std::condition_variable& wake, const std::function<bool()>& stopping)>;
    // Creates a source thread running `body`; throws when no thread can be made.
    using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

    // What the sources take from the machine, replaceable so that tests step the watcher poll by poll
    // (no test waits out a 30-second interval) and see a thread refused. Empty members mean the steady
    // clock and std::thread.
    struct Hooks {
        PollWait pollWait;
        ThreadStarter startThread;
    };

    // Both sources off (the default configuration), no thread started.
    MetadataManager();
    explicit MetadataManager(Hooks hooks);
    // Stops both sources.
    ~MetadataManager();
    MetadataManager(const MetadataManager&) = delete;
    MetadataManager& operator=(const MetadataManager&) = delete;

    // Stores the configuration; when any field differs from the stored one, stops both sources and starts
    // those it enables (an empty path or port 0 starts nothing). An identical configuration changes
    // nothing. Throws when a source thread cannot be created, and when called on one of this manager's
    // own source threads with a change, which is then not stored (a source cannot wait for itself).
    void setConfig(const MetadataConfig& config);
    // Installs the one change callback (the last one installed wins; an empty function removes it).
    void setCallback(Callback callback);

    // Accepts `title` unless its formatted line, artist and title all equal the current ones. Artist,
    // title, album and formatted line are made valid UTF-8 and trimmed (an empty formatted line is
    // composed from artist and title); the source becomes `source` ("manual" when empty) and the
    // timestamp the system clock in milliseconds; the argument's own source and timestamp are not
    // used. An accepted title is logged and handed to the callback on this thread, outside the lock, so
    // the callback may read currentMetadata() and config(); a callback that throws is logged and the
    // title stays accepted. Returns true when the title was accepted.
    bool update(const StreamMetadata& title, const std::string& source);

    // Copies taken under the lock.
    StreamMetadata currentMetadata() const;
    MetadataConfig config() const;

    // Starts the sources the stored configuration enables (a source whose thread still runs is left as
    // it is) and stops both, joining their threads. setConfig and the destructor use them; stop() from
    // one of this manager's source threads throws instead of waiting for itself.
    void start();
    void stop();

private:
    void startSources();
    void stopSources();
    std::thread launch(const char* systemName, const char* threadName, void (MetadataManager::*loop)());
    void refuseOwnSourceThread() const;

    void fileWatcherLoop();
    void pollWatchedFile(const std::string& path);
    void waitBetweenPolls(std::chrono::milliseconds interval);
    void udpListenerLoop();

    const Hooks hooks_;

    mutable std::mutex stateMutex_;
    MetadataConfig config_;    // guarded by stateMutex_
    StreamMetadata current_;   // guarded by stateMutex_
    Callback callback_;        // guarded by stateMutex_

    // Serialises stop and start, so that two callers changing the configuration at once never start a
    // source twice or join one thread twice. The source threads never take it.
    std::mutex lifecycleMutex_;

    std::atomic<bool> running_{false};
    std::thread fileWatcher_;
    std::condition_variable waitCondition_;
    std::mutex waitMutex_;
    // Modification time of the watched file when it was last read; only the watcher touches it, and
    // it survives restarts of the watcher and path changes.
    std::filesystem::file_time_type lastModified_{};

    std::thread udpListener_;
    std::mutex socketMutex_;
    std::unique_ptr<Poco::Net::DatagramSocket> socket_;  // guarded by socketMutex_
};

} // namespace vantorel
