#pragma once

#include "platform/files/SmallFileRead.h"
#include "streaming/MetadataConfig.h"
#include "streaming/StreamMetadata.h"
#include "streaming/TitleSourceState.h"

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
    using SourcesCallback = std::function<void(const TitleSourcesState&)>;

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
        // The listener's pause before it tries to bind again (the same contract as pollWait).
        PollWait bindRetryWait;
    };

    // A listener that could not bind (a port another program holds, an address not up yet) tries again
    // this often until it binds or is stopped; a bind address that is no address is not tried again.
    static constexpr std::chrono::seconds kBindRetryInterval{5};

    // How long setConfig waits for the sources it started to take their first state (the watcher's first
    // look at its file, the listener's bind), so that what the caller reports next is already true. A
    // file system that answers later leaves the source "starting"; its state is then told through the
    // sources callback.
    static constexpr std::chrono::milliseconds kFirstStateWait{2000};

    // Both sources off (the default configuration), no thread started.
    MetadataManager();
    explicit MetadataManager(Hooks hooks);
    // Stops both sources.
    ~MetadataManager();
    MetadataManager(const MetadataManager&) = delete;
    MetadataManager& operator=(const MetadataManager&) = delete;

    // Stores the configuration; when any field differs from the stored one, stops both sources and starts
    // those it enables (an empty path or port 0 starts nothing and shows the source failed), then waits
    // up to kFirstStateWait for their first state. An identical configuration changes nothing. Throws
    // when a source thread cannot be created (that source then shows failed, "stopped"), and when called
    // on one of this manager's own source threads with a change, which is then not stored (a source
    // cannot wait for itself).
    void setConfig(const MetadataConfig& config);
    // Installs the one change callback (the last one installed wins; an empty function removes it).
    void setCallback(Callback callback);
    // Installs the one callback told of every change of a source's state that a source thread makes after
    // its start has settled (a file that goes missing, becomes unreadable or can be read again, a listener
    // that could not bind after the wait, a source thread that died), on that thread, outside the lock.
    // States set while setConfig runs are not told: its caller reports them. An empty function removes it.
    void setSourcesCallback(SourcesCallback callback);
    // What each source is doing now; a copy taken under the lock.
    TitleSourcesState sourcesState() const;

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
    enum class Source { File, Udp };

    void startSources();
    void stopSources();
    std::thread launch(Source source, const char* systemName, const char* threadName, void (MetadataManager::*loop)());
    void refuseOwnSourceThread() const;
    // Stores the source's state and tells whether it changed; a change made on a source thread after its
    // start settled goes to the sources callback.
    bool setSourceState(Source source, TitleSourceState state);
    bool setSourceFailed(Source source, std::string problem, std::string detail = {}, int retrySeconds = 0);

    void fileWatcherLoop();
    void pollWatchedFile(const std::string& path);
    // The watcher's state after a read of the file, or after a look that did not read it: a failed read is
    // logged each time (once per change of the file), a failed look only when the state changes with it.
    void reportFileOutcome(const platform::SmallFileRead& outcome, const std::string& path, bool read);
    void waitBetweenPolls(std::chrono::milliseconds interval);
    void udpListenerLoop();
    // The listener's socket bound to the configured address, tried again every kBindRetryInterval while
    // the bind fails for a reason that may pass; null when stopped first or when the address is none.
    std::unique_ptr<Poco::Net::DatagramSocket> bindListener(const MetadataConfig& config);

    const Hooks hooks_;

    mutable std::mutex stateMutex_;
    MetadataConfig config_;    // guarded by stateMutex_
    StreamMetadata current_;   // guarded by stateMutex_
    Callback callback_;        // guarded by stateMutex_
    TitleSourcesState sources_;         // guarded by stateMutex_
    SourcesCallback sourcesCallback_;   // guarded by stateMutex_
    // While set, start is waiting for the sources' first states: they are not told to the callback.
    bool settling_ = false;             // guarded by stateMutex_
    std::condition_variable sourcesChanged_;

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
    // The read at lastModified_ failed: once the file can be read again, it is read without waiting for
    // its next change. Only the watcher touches it.
    bool lastReadFailed_ = false;

    std::thread udpListener_;
    std::mutex socketMutex_;
    std::unique_ptr<Poco::Net::DatagramSocket> socket_;  // guarded by socketMutex_
};

} // namespace vantorel
