#include "streaming/MetadataManager.h"

#include "core/InstallationSerial.h"  // trim
#include "core/LogSanitizer.h"
#include "core/ThreadGuard.h"
#include "platform/files/SmallFileRead.h"
#include "platform/threads/ThreadName.h"
#include "streaming/TitleText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vantorel {

namespace {

// The watcher never polls faster than this (a busy loop on a network share) nor slower (a title that
// shows half a minute late is the most an operator will accept).
constexpr int32_t kMinPollMs = 200;
constexpr int32_t kMaxPollMs = 30000;

// One title per datagram; a datagram that fills the whole buffer was longer than this and the kernel
// cut it, so it is dropped rather than announced half.
constexpr int kMaxDatagramBytes = 4095;
constexpr std::size_t kReceiveBufferBytes = kMaxDatagramBytes + 1;

// A title file holds one title: anything larger is not one, and a device that never ends ("/dev/zero")
// must not fill the memory.
constexpr std::size_t kMaxTitleFileBytes = 64 * 1024;

// Longer titles are cut in the log line only (a datagram holds up to 4095 bytes).
constexpr std::size_t kLoggedTitleBytes = 4096;
constexpr std::size_t kLoggedSourceBytes = 64;

// The receive waits at most this long, so that stop() gets the socket within about a second.
constexpr long kReceiveTimeoutSeconds = 1;

// Set on this manager's source threads, so that a callback running there cannot make stop() wait for
// the very thread it runs on.
thread_local const MetadataManager* tlSourceOwner = nullptr;

Poco::Logger& metadataLog() {
    static Poco::Logger& logger = Poco::Logger::get("vantorel.metadata");
    return logger;
}

// A library error's name and message; any other standard error's own text.
std::string describe(const Poco::Exception& e) { return e.displayText(); }
std::string describe(const std::exception& e) { return e.what(); }

std::chrono::milliseconds pollInterval(int32_t configuredMs) {
    return std::chrono::milliseconds(std::clamp(configuredMs, kMinPollMs, kMaxPollMs));
}

// A failure's text as a source state shows it: one line of valid UTF-8, however long the path or bind
// address it quotes.
constexpr std::size_t kShownDetailBytes = 512;
std::string shownDetail(const std::string& text) { return sanitizeForLog(text, kShownDetailBytes); }

// Why a bind of the listener's socket failed, by the system's error number the library carries.
std::string bindProblem(int code) {
    if (code == static_cast<int>(std::errc::address_not_available)) return "address_not_here";
    if (code == static_cast<int>(std::errc::address_in_use)) return "port_in_use";
    if (code == static_cast<int>(std::errc::permission_denied)) return "no_permission";
    return "bind_failed";
}

int64_t systemMillisecondsNow() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

MetadataManager::MetadataManager() : MetadataManager(Hooks{}) {}

MetadataManager::MetadataManager(Hooks hooks) : hooks_(std::move(hooks)) {}

MetadataManager::~MetadataManager() {
    try {
        stop();
    } catch (...) {
        // Only a stop from a source thread itself fails; there is nothing left to do about it here.
    }
}

void MetadataManager::setConfig(const MetadataConfig& config) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        changed = !(config_ == config);
        // Refused before anything is stored: a restart from a source thread would wait for itself.
        if (changed && tlSourceOwner == this) {
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "a title source cannot restart the title sources from its own thread");
        }
        config_ = config;
    }
    if (!changed) return;
    // Any change restarts both sources: a new port, bind address or path must take effect, and a source
    // that ended on its own (a failed bind) gets its next try.
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    stopSources();
    startSources();
}

void MetadataManager::setCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    callback_ = std::move(callback);
}

void MetadataManager::setSourcesCallback(SourcesCallback callback) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    sourcesCallback_ = std::move(callback);
}

TitleSourcesState MetadataManager::sourcesState() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return sources_;
}

bool MetadataManager::setSourceState(Source source, TitleSourceState state) {
    SourcesCallback callback;
    TitleSourcesState now;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        TitleSourceState& kept = source == Source::File ? sources_.file : sources_.udp;
        if (kept == state) return false;
        kept = std::move(state);
        now = sources_;
        // Only a source thread tells: the thread that changes the configuration reports what it finds.
        if (!settling_ && tlSourceOwner == this) callback = sourcesCallback_;
    }
    sourcesChanged_.notify_all();
    if (!callback) return true;
    try {
        callback(now);
    } catch (const Poco::Exception& e) {
        poco_warning(metadataLog(), "title source state callback threw, the change was not forwarded: " +
                                        sanitizeForLog(e.displayText(), kLoggedTitleBytes));
    } catch (...) {
        poco_warning(metadataLog(), "title source state callback threw, the change was not forwarded");
    }
    return true;
}

bool MetadataManager::setSourceFailed(Source source, std::string problem, std::string detail, int retrySeconds) {
    TitleSourceState state;
    state.status = TitleSourceState::Status::Failed;
    state.problem = std::move(problem);
    state.detail = shownDetail(detail);
    state.retrySeconds = retrySeconds;
    return setSourceState(source, std::move(state));
}

bool MetadataManager::update(const StreamMetadata& title, const std::string& source) {
    // Normalised before the lock: titles come from any sender in any encoding.
    // A line break, a NUL or another control character becomes a blank before anything else sees the
    // title: the page shows what the listeners get.
    StreamMetadata accepted;
    accepted.artist = trim(withoutControlCharacters(toUtf8(title.artist)));
    accepted.title = trim(withoutControlCharacters(toUtf8(title.title)));
    accepted.album = trim(withoutControlCharacters(toUtf8(title.album)));
    accepted.formatted = withoutControlCharacters(toUtf8(title.formatted));
    // The emptiness test comes before the trim: a formatted line of blanks stays empty on purpose.
    if (accepted.formatted.empty()) {
        applyDisplayLine(accepted);
    } else {
        accepted.formatted = trim(accepted.formatted);
    }
    accepted.source = source.empty() ? std::string("manual") : source;
    accepted.timestamp = systemMillisecondsNow();

    Callback callback;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Album and source take no part: the servers announce the same line, so it is no change.
        if (accepted.formatted == current_.formatted && accepted.artist == current_.artist &&
            accepted.title == current_.title) {
            return false;
        }
        current_ = accepted;
        callback = callback_;
    }

    Poco::Logger& log = metadataLog();
    // Titles come from anyone who can send a datagram or write the file: a line break in one must not
    // forge a log line of its own.
    if (log.information()) {
        poco_information(log, "Metadata updated [" + sanitizeForLog(source, kLoggedSourceBytes) + "]: '" +
                                  sanitizeForLog(accepted.formatted, kLoggedTitleBytes) + "'");
    }
    if (callback) {
        try {
            callback(accepted);
        } catch (const Poco::Exception& e) {
            poco_warning(log, "metadata callback threw, the track change was not forwarded: " +
                                  sanitizeForLog(e.displayText(), kLoggedTitleBytes));
        } catch (...) {
            poco_warning(log, "metadata callback threw, the track change was not forwarded");
        }
    }
    return true;
}

StreamMetadata MetadataManager::currentMetadata() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return current_;
}

MetadataConfig MetadataManager::config() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return config_;
}

void MetadataManager::start() {
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    startSources();
}

void MetadataManager::stop() {
    refuseOwnSourceThread();
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex_);
    stopSources();
}

void MetadataManager::refuseOwnSourceThread() const {
    if (tlSourceOwner == this) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "a title source cannot stop the title sources from its own thread");
    }
}

void MetadataManager::startSources() {
    running_.store(true);
    const MetadataConfig config = this->config();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        settling_ = true;
    }
    // Ends the settling however this returns: a thread that cannot be created throws.
    struct Settled {
        MetadataManager& manager;
        ~Settled() {
            std::lock_guard<std::mutex> lock(manager.stateMutex_);
            manager.settling_ = false;
        }
    } settled{*this};

    const auto begin = [this](Source source, std::thread& thread, const char* systemName, const char* threadName,
                              void (MetadataManager::*loop)()) {
        if (thread.joinable()) return;  // still running: left as it is, with its state
        setSourceState(source, {TitleSourceState::Status::Starting, {}, {}});
        try {
            thread = launch(source, systemName, threadName, loop);
        } catch (const std::exception& e) {
            setSourceFailed(source, "stopped", e.what());
            throw;
        }
    };
    // A switch that is on with nothing to watch or listen on starts nothing, and says so.
    if (!config.file_enabled) {
        setSourceState(Source::File, {});
    } else if (config.file_path.empty()) {
        setSourceFailed(Source::File, "no_path");
    } else {
        begin(Source::File, fileWatcher_, "meta file watch", "metadata file watcher", &MetadataManager::fileWatcherLoop);
    }
    if (!config.udp_enabled) {
        setSourceState(Source::Udp, {});
    } else if (config.udp_port == 0) {
        setSourceFailed(Source::Udp, "no_port");
    } else {
        begin(Source::Udp, udpListener_, "meta udp listen", "metadata UDP listener", &MetadataManager::udpListenerLoop);
    }

    // The first look at the file and the bind take moments; waiting for them lets the caller report the
    // truth at once instead of "starting".
    std::unique_lock<std::mutex> lock(stateMutex_);
    sourcesChanged_.wait_for(lock, kFirstStateWait, [this] {
        return sources_.file.status != TitleSourceState::Status::Starting &&
               sources_.udp.status != TitleSourceState::Status::Starting;
    });
}

void MetadataManager::stopSources() {
    {
        // Cleared under the wait mutex, so a watcher that has just seen the flag set cannot miss the wake.
        std::lock_guard<std::mutex> lock(waitMutex_);
        running_.store(false);
    }
    waitCondition_.notify_all();
    {
        // A receive in progress holds this mutex, so the socket is closed only between receives.
        std::lock_guard<std::mutex> lock(socketMutex_);
        if (socket_) socket_->close();
    }
    if (fileWatcher_.joinable()) fileWatcher_.join();
    if (udpListener_.joinable()) udpListener_.join();
    setSourceState(Source::File, {});
    setSourceState(Source::Udp, {});
}

std::thread MetadataManager::launch(Source source, const char* systemName, const char* threadName,
                                    void (MetadataManager::*loop)()) {
    std::function<void()> body = [this, source, systemName, threadName, loop] {
        tlSourceOwner = this;
        platform::nameCurrentThread(systemName);
        // A source that died delivers nothing more until the next change: it must not go on showing "on".
        if (!runGuarded(threadName, [this, loop] { (this->*loop)(); })) setSourceFailed(source, "stopped");
    };
    if (hooks_.startThread) return hooks_.startThread(std::move(body));
    return std::thread(std::move(body));
}

void MetadataManager::fileWatcherLoop() {
    Poco::Logger& log = metadataLog();
    poco_information(log, "File watcher started for metadata");
    while (running_.load()) {
        const MetadataConfig config = this->config();
        if (!config.file_enabled || config.file_path.empty()) break;
        pollWatchedFile(config.file_path);
        waitBetweenPolls(pollInterval(config.file_poll_ms));
    }
    poco_information(log, "File watcher stopped");
}

void MetadataManager::pollWatchedFile(const std::string& path) {
    using Outcome = platform::SmallFileRead::Outcome;
    try {
        std::error_code error;
        const bool exists = std::filesystem::exists(path, error);
        if (error) throw std::filesystem::filesystem_error("cannot test the watched file", path, error);
        // A file that is not there yet is normal (the playout writes it later): no line, next poll. The
        // source shows it missing, so that a mistyped path does not pass for one that waits.
        if (!exists) {
            setSourceFailed(Source::File, "missing");
            return;
        }
        const std::filesystem::file_time_type modified = std::filesystem::last_write_time(path);
        // Only equality counts: an older file copied over the watched one is a change too.
        if (modified == lastModified_) {
            // Unchanged since it was last read, so not read again; but its rights or its type may have
            // changed without its time, and the source must not go on showing a file it can no longer
            // read (nor one it can read again as failed).
            const platform::SmallFileRead look = platform::checkSmallRegularFile(path, kMaxTitleFileBytes);
            if (look.outcome != Outcome::Read || !lastReadFailed_) {
                reportFileOutcome(look, path, false);
                return;
            }
            // It could not be read at its change and can be now: what it holds is still the title on air.
        }
        // Noted before the read, so a file that cannot be read is tried again (and reported again) only
        // when it changes or can be read again.
        lastModified_ = modified;
        const platform::SmallFileRead read = platform::readSmallRegularFile(path, kMaxTitleFileBytes);
        // Gone between the test and the open counts as not there yet.
        lastReadFailed_ = read.outcome != Outcome::Read && read.outcome != Outcome::Missing;
        reportFileOutcome(read, path, true);
        if (read.outcome == Outcome::Read && !read.text.empty()) update(parseMetadata(read.text, "file"), "file");
    } catch (const Poco::Exception& e) {
        // Told once for as long as it lasts: the same error at every poll would flood the log.
        if (setSourceFailed(Source::File, "unreadable", describe(e))) {
            poco_warning(metadataLog(), "File watcher read error: " + sanitizeForLog(describe(e), kLoggedPathBytes));
        }
    } catch (const std::exception& e) {
        if (setSourceFailed(Source::File, "unreadable", describe(e))) {
            poco_warning(metadataLog(), "File watcher read error: " + sanitizeForLog(describe(e), kLoggedPathBytes));
        }
    }
}

void MetadataManager::reportFileOutcome(const platform::SmallFileRead& outcome, const std::string& path, bool read) {
    using Outcome = platform::SmallFileRead::Outcome;
    bool changed = false;
    std::string warning;
    switch (outcome.outcome) {
    case Outcome::Read:
        setSourceState(Source::File, {TitleSourceState::Status::On, {}, {}});
        return;
    case Outcome::Missing:
        setSourceFailed(Source::File, "missing");
        return;
    case Outcome::NotRegular:
        changed = setSourceFailed(Source::File, "not_regular");
        warning = sanitizeForLog(path, kLoggedPathBytes) + " is not a regular file (a folder, a device or a pipe) -- not read";
        break;
    case Outcome::TooLarge:
        changed = setSourceFailed(Source::File, "too_large");
        warning = sanitizeForLog(path, kLoggedPathBytes) + " is larger than " +
                  std::to_string(kMaxTitleFileBytes / 1024) + " KiB, too large for a title file -- not read";
        break;
    case Outcome::Failed:
        changed = setSourceFailed(Source::File, "unreadable", outcome.error);
        warning = sanitizeForLog(outcome.error, kLoggedPathBytes);
        break;
    }
    // A failed read is one line per change of the file; a file that fails between its changes (a look
    // that did not read it) is one line when it starts failing so.
    if (read || changed) {
        poco_warning(metadataLog(), "File watcher read error: " + warning);
    }
}

void MetadataManager::waitBetweenPolls(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(waitMutex_);
    const std::function<bool()> stopping = [this] { return !running_.load(); };
    if (hooks_.pollWait) {
        hooks_.pollWait(interval, lock, waitCondition_, stopping);
        return;
    }
    // A monotonic deadline: early wake-ups go back to waiting, a stop ends the wait at once.
    waitCondition_.wait_until(lock, std::chrono::steady_clock::now() + interval, stopping);
}

std::unique_ptr<Poco::Net::DatagramSocket> MetadataManager::bindListener(const MetadataConfig& config) {
    Poco::Logger& log = metadataLog();
    const std::string where = sanitizeForLog(config.udp_bind, kLoggedPathBytes) + ":" + std::to_string(config.udp_port);
    constexpr int retrySeconds = static_cast<int>(kBindRetryInterval.count());
    std::string lastProblem;
    int failures = 0;
    while (running_.load()) {
        std::string problem;
        std::string failure;
        try {
            // Exactly the configured address: a host name is not looked up.
            const Poco::Net::SocketAddress address(Poco::Net::IPAddress(config.udp_bind), config.udp_port);
            auto socket = std::make_unique<Poco::Net::DatagramSocket>(address.family());
            // Address reuse lets a restart bind again at once; port reuse stays off so that a port another
            // program holds is reported instead of silently shared.
            socket->bind(address, true, false);
            socket->setReceiveTimeout(Poco::Timespan(kReceiveTimeoutSeconds, 0));
            if (failures > 0) {
                poco_information(log, "UDP metadata listener on " + where + " listening after " +
                                          std::to_string(failures) + " failed attempt(s) to bind");
            }
            return socket;
        } catch (const Poco::Net::InvalidAddressException& e) {
            // A host name ("localhost") is not looked up: only an address of this machine's own is bound,
            // and trying the same text again cannot help.
            poco_error(log, "Failed to bind UDP metadata socket: " + sanitizeForLog(describe(e), kLoggedPathBytes));
            setSourceFailed(Source::Udp, "not_an_address", describe(e));
            return nullptr;
        } catch (const Poco::Exception& e) {
            // The library's error quotes the configured address, which is the sender's text.
            problem = bindProblem(e.code());
            failure = describe(e);
        } catch (const std::exception& e) {
            problem = "bind_failed";
            failure = describe(e);
        }
        // Another program may give the port up, an address may come up (a network still starting): the
        // listener tries again by itself, and says so once for as long as the cause stays the same.
        ++failures;
        if (problem != lastProblem) {
            poco_error(log, "Failed to bind UDP metadata socket: " + sanitizeForLog(failure, kLoggedPathBytes) +
                                " -- trying again every " + std::to_string(retrySeconds) + " s");
            lastProblem = problem;
        }
        setSourceFailed(Source::Udp, problem, failure, retrySeconds);
        std::unique_lock<std::mutex> lock(waitMutex_);
        const std::function<bool()> stopping = [this] { return !running_.load(); };
        if (hooks_.bindRetryWait) {
            hooks_.bindRetryWait(kBindRetryInterval, lock, waitCondition_, stopping);
        } else {
            waitCondition_.wait_until(lock, std::chrono::steady_clock::now() + kBindRetryInterval, stopping);
        }
    }
    return nullptr;
}

void MetadataManager::udpListenerLoop() {
    Poco::Logger& log = metadataLog();
    // The listener keeps this copy to its end; a new configuration restarts it.
    const MetadataConfig config = this->config();
    poco_information(log, "Starting UDP metadata listener on " + sanitizeForLog(config.udp_bind, kLoggedPathBytes) +
                              ":" + std::to_string(config.udp_port));

    std::unique_ptr<Poco::Net::DatagramSocket> socket = bindListener(config);
    if (!socket) {
        if (running_.load()) return;  // no address to bind to: the next change of the settings tries again
        poco_information(log, "UDP metadata listener stopped");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        socket_ = std::move(socket);
    }
    setSourceState(Source::Udp, {TitleSourceState::Status::On, {}, {}});

    std::array<char, kReceiveBufferBytes> buffer;
    while (running_.load()) {
        int received = 0;
        bool failed = false;
        std::string failure;
        {
            std::lock_guard<std::mutex> lock(socketMutex_);
            if (!socket_) break;
            try {
                Poco::Net::SocketAddress sender;  // titles are taken from any sender
                received = socket_->receiveFrom(buffer.data(), static_cast<int>(buffer.size()), sender);
                if (received > kMaxDatagramBytes) {
                    throw Poco::Net::NetException("Message too long",
                                                  "a datagram of more than " + std::to_string(kMaxDatagramBytes) +
                                                      " bytes was dropped");
                }
            } catch (const Poco::TimeoutException&) {
                continue;
            } catch (const Poco::Exception& e) {
                failed = true;
                failure = describe(e);
            } catch (const std::exception& e) {
                failed = true;
                failure = describe(e);
            }
        }
        if (failed) {
            // After stop() closed the socket the failed receive is expected and says nothing.
            if (!running_.load()) break;
            poco_warning(log, "UDP receive error: " + failure);
            continue;
        }
        if (received <= 0) continue;
        const std::string text(buffer.data(), static_cast<std::size_t>(received));
        update(parseMetadata(text, "udp"), "udp");
    }

    {
        std::lock_guard<std::mutex> lock(socketMutex_);
        if (socket_) {
            socket_->close();
            socket_.reset();
        }
    }
    poco_information(log, "UDP metadata listener stopped");
}

} // namespace vantorel
