#include "persistence/DatabaseComponent.h"

#include "core/LogSanitizer.h"
#include "core/ThreadGuard.h"
#include "persistence/UnstoredChanges.h"
#include "platform/files/FileIdentity.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <exception>
#include <optional>

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace vantorel {

namespace {

// The path comes from vantorel.cfg, and the library's texts quote it.
std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }

// Held while a component reads the file with its write-ahead log (openLogReadingView), which holds the
// file against every other session.
std::mutex& logReadingMutex() {
    static std::mutex mutex;
    return mutex;
}

// Both components open the one file: a damaged file found by both is moved aside by one of them only,
// and never the fresh file the other made meanwhile.
std::mutex& movingAsideMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string delayText(std::chrono::milliseconds delay) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    return seconds >= 1 ? std::to_string(seconds) + " s" : std::to_string(delay.count()) + " ms";
}

} // namespace

DatabaseComponent::DatabaseComponent(std::string path, std::string component, std::vector<Migration> steps,
                                     Poco::Logger& log, std::chrono::seconds openTimeout, std::string waits)
    : path_(std::move(path)), component_(std::move(component)), log_(log), steps_(std::move(steps)),
      openTimeout_(openTimeout), waits_(std::move(waits)) {}

DatabaseComponent::~DatabaseComponent() { endRetries(); }

void DatabaseComponent::start() {
    attemptOpen(true);
    std::lock_guard lock(mutex_);
    if (!session_) retryLocked();
}

void DatabaseComponent::endRetries() noexcept {
    std::thread retry;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        retry = std::move(retryThread_);
    }
    retryWake_.notify_all();
    if (retry.joinable()) retry.join();
}

bool DatabaseComponent::isOpen() const {
    std::lock_guard lock(mutex_);
    return session_ != nullptr;
}

void DatabaseComponent::setRetryDelayForTesting(std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(mutex_);
        retryDelay_ = delay;
    }
    retryWake_.notify_all();
}

std::unique_ptr<Poco::Data::Session> DatabaseComponent::openWritable(bool loud, StorageFailure& failure) {
    // The folder may be missing (a first start) or come later (a disk mounted after the start): made at
    // every attempt. A failure is only noted: opening says whether it matters.
    Poco::Path folder(path_);
    folder.setFileName("");
    if (!folder.toString().empty()) {
        try {
            Poco::File(folder.toString()).createDirectories();
        } catch (const Poco::Exception& e) {
            if (loud) {
                poco_warning(log_, component_ + ": cannot create the directory for '" + shown(path_) +
                                       "': " + shown(e.displayText()));
            }
        }
    }
    // SQLite maps its shared-memory index of the write-ahead log into memory; a page of it the disk has no
    // block for ends the process (SIGBUS) when it is touched. On a disk without room the file is not opened
    // writable: it is read as it was left (the read-only view needs no index) and opened once there is room.
    struct statvfs disk {};
    if (!folder.toString().empty() && ::statvfs(folder.toString().c_str(), &disk) == 0) {
        const unsigned long long room = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
        if (room < kRoomToOpen) {
            failure = {"no room on its disk to open it for writing (" + std::to_string(room / 1024) +
                           " KiB free, at least " + std::to_string(kRoomToOpen / 1024) + " KiB needed)",
                       "no_space"};
            return nullptr;
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<platform::FileIdentity> before = platform::fileIdentity(path_);
        try {
            return openComponentDatabase(path_, component_, steps_, log_, openTimeout_, loud && attempt == 0);
        } catch (const std::exception& e) {
            failure = storageFailureOf(e);
            if (attempt > 0 || !before || !isDamagedDatabase(e)) return nullptr;
        }
        // No database, or a damaged one: the operator keeps it under another name, the service gets a
        // fresh file. Only the file that was found damaged goes: the other component may have moved it and
        // made the fresh one already.
        std::lock_guard moving(movingAsideMutex());
        if (platform::fileIdentity(path_) != before) continue;
        try {
            const std::string moved = moveDamagedDatabaseAside(path_);
            poco_error(log_, component_ + ": '" + shown(path_) + "' is no database or is damaged (" + shown(failure.text) +
                                 ") -- moved it aside to '" + shown(moved) + "' and making a fresh one");
        } catch (const Poco::Exception& e) {
            failure.text += "; cannot move it aside: " + e.displayText();
            return nullptr;
        }
    }
    return nullptr;
}

void DatabaseComponent::attemptOpen(bool loud) {
    std::lock_guard opening(openMutex_);
    {
        std::lock_guard lock(mutex_);
        if (session_ || finished_) return;
    }
    StorageFailure failure;
    std::unique_ptr<Poco::Data::Session> session = openWritable(loud, failure);
    // While the file cannot be written it can mostly still be read as it was left (a full disk, a
    // read-only folder): what it holds stays visible.
    std::unique_ptr<Poco::Data::Session> view;
    bool wantView = false;
    if (!session) {
        std::lock_guard lock(mutex_);
        wantView = readOnly_ == nullptr;
    }
    struct stat info {};
    // The view reads the main file alone: with writes still in the write-ahead log beside it (a stop that
    // had no room to fold them in, a killed run) it would show an older state, or a schema that is not
    // there yet as a damaged file. The file is then read with its log by a session that holds it alone and
    // is closed once it is read; where that cannot be (another session holds the file, a read-only
    // folder), reads give what waits in memory until the file can be opened.
    struct stat journal {};
    const bool logHoldsWrites = ::stat((path_ + "-wal").c_str(), &journal) == 0 && journal.st_size > 0;
    std::unique_lock<std::mutex> readingTheLog;
    std::string logUnread; // why what the log holds cannot be read now
    if (logHoldsWrites) {
        std::lock_guard lock(mutex_);
        wantView = wantView && !logRead_;
    }
    if (wantView && ::stat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        try {
            if (logHoldsWrites) {
                // One such session at a time: the other component's would find the file held.
                readingTheLog = std::unique_lock<std::mutex>(logReadingMutex());
                view = openLogReadingView(path_, openTimeout_);
            } else {
                view = openReadOnlyView(path_, openTimeout_);
            }
        } catch (const std::exception& e) {
            // Nothing to read then: reads give what waits in memory.
            if (logHoldsWrites) logUnread = storageFailureOf(e).text;
        }
    }

    std::lock_guard lock(mutex_);
    if (session) {
        session_ = std::move(session);
        readOnly_.reset();
        busy_ = false;
        readStoredLocked(*session_);
        if (failedOpens_ > 0) {
            poco_information(log_, component_ + ": the database '" + shown(path_) + "' is open now, after " +
                                       std::to_string(failedOpens_) + " failed attempt(s)");
        }
        failedOpens_ = 0;
        openFailure_ = {};
        return;
    }
    if (view && logHoldsWrites) {
        // Read, then let go at once: while it is open no other session, the service's own writable one
        // included, can have the file.
        readStoredLocked(*view);
        logRead_ = true;
        view.reset();
    } else if (view) {
        readOnly_ = std::move(view);
        readStoredLocked(*readOnly_);
    }
    ++failedOpens_;
    openFailure_ = failure;
    if (loud) {
        poco_error(log_, component_ + ": the database '" + shown(path_) + "' cannot be opened (" + shown(failure.text) +
                             ") -- the service runs without it: " + waits_ +
                             " are kept in memory and written once it opens (tried every " +
                             delayText(retryDelay_) + ")");
        lastFailureLogged_ = "the database is not open (" + failure.text + ")";
        if (!logUnread.empty()) {
            poco_warning(log_, component_ + ": what '" + shown(path_) + "-wal' still holds cannot be read now (" +
                                   shown(logUnread) + ") -- it is not shown, and it is kept, until the file opens");
        }
    }
}

StorageFailure DatabaseComponent::notOpenLocked() const {
    return {"the database is not open (" + openFailure_.text + ")", openFailure_.code};
}

bool DatabaseComponent::writeWaitingNowLocked(StorageFailure& failure, bool evenIfBusy) {
    if (!session_) {
        if (waitingItemsLocked().empty()) return true;
        failure = notOpenLocked();
        return false;
    }
    if (busy_ && !evenIfBusy) {
        if (waitingItemsLocked().empty()) return true;
        failure = busyFailure_;
        return false;
    }
    const bool written = writeWaitingLocked(*session_, failure);
    noteWriteLocked(written, failure);
    return written;
}

bool DatabaseComponent::busyLocked(StorageFailure& failure) const {
    if (busy_) failure = busyFailure_;
    return busy_;
}

void DatabaseComponent::noteWriteLocked(bool written, const StorageFailure& failure) {
    busy_ = !written && failure.code == "busy";
    if (busy_) busyFailure_ = failure;
}

DatabaseComponent::Report DatabaseComponent::noteOutcome(const std::string& operation, const StorageFailure& failure) {
    Report report;
    const std::vector<std::string> items = waitingItemsLocked();
    const bool waiting = !items.empty();
    if (!failure.empty() && failure.text != lastFailureLogged_) {
        // A database that stays full (or closed) would repeat the same complaint with every change: it is
        // logged again only when it differs.
        poco_warning(log_, operation + shown(failure.text) + " -- kept in memory to be written again (" +
                               waitingCountLocked() + " waiting)");
        lastFailureLogged_ = failure.text;
    }
    if (!waiting && reportedWaiting_) {
        poco_information(log_, component_ + ": the " + waits_ + " that waited are written to '" + shown(path_) + "'");
    }
    if (!waiting && session_) lastFailureLogged_.clear();
    reportedWaiting_ = waiting;
    const StorageFailure reason = !failure.empty() ? failure : notOpenLocked();
    // Recorded under the lock that orders the writes; announced by tell() once it is given up.
    report.changed = waiting ? UnstoredChanges::instance().notStored(path_, component_, items, reason.text, reason.code)
                             : UnstoredChanges::instance().stored(path_, component_);
    if (waiting || !session_) retryLocked();
    return report;
}

void DatabaseComponent::tell(const Report& report) {
    if (report.changed) UnstoredChanges::instance().announce();
}

void DatabaseComponent::retryLocked() {
    if (retrying_ || stopping_ || finished_) return;
    // One that has ended (it cleared retrying_ under the lock and holds it no more) is joined first.
    if (retryThread_.joinable()) retryThread_.join();
    try {
        retryThread_ = std::thread([this] {
            const std::string name = component_ + " retry";
            if (runGuarded(name.c_str(), [this] { retryLoop(); })) return;
            // Died of an exception (reported): the next write or outcome starts another.
            std::lock_guard lock(mutex_);
            retrying_ = false;
        });
        retrying_ = true;
    } catch (const std::exception& e) {
        // Without the thread what waits is still written by the next write and at the stop.
        poco_warning(log_, component_ + ": no thread to retry the database: " + e.what());
    }
}

void DatabaseComponent::retryLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && (!session_ || !waitingItemsLocked().empty())) {
        retryWake_.wait_for(lock, retryDelay_);
        if (stopping_) break;
        if (!session_) {
            lock.unlock();
            attemptOpen(false);
            lock.lock();
            if (stopping_) break;
        }
        StorageFailure failure;
        writeWaitingNowLocked(failure, true);
        const Report report = noteOutcome(component_ + ": writing what waits failed: ", failure);
        lock.unlock();
        tell(report);
        lock.lock();
    }
    retrying_ = false;
}

bool DatabaseComponent::writeUnwritten() {
    attemptOpen(false);
    Report report;
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        StorageFailure failure;
        done = writeWaitingNowLocked(failure, true);
        report = noteOutcome(component_ + ": writing what waits failed: ", failure);
    }
    tell(report);
    return done;
}

void DatabaseComponent::finish(const std::string& occasion) {
    endRetries();
    attemptOpen(false);
    Report report;
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
        StorageFailure failure;
        if (!writeWaitingNowLocked(failure, true)) {
            std::string items;
            for (const std::string& item : waitingItemsLocked()) items += (items.empty() ? "" : ", ") + item;
            poco_error(log_, component_ + ": cannot write to '" + shown(path_) + "' (" + shown(failure.text) + ") -- lost at " +
                                 occasion + ": " + shown(items) + " (" + waitingCountLocked() + ")");
            dropWaitingLocked();
        } else if (reportedWaiting_) {
            poco_information(log_, component_ + ": the " + waits_ + " that waited are written to '" + shown(path_) +
                                       "'");
        }
        finished_ = true;
        reportedWaiting_ = false;
        report.changed = UnstoredChanges::instance().stored(path_, component_);
    }
    tell(report);
}

} // namespace vantorel
