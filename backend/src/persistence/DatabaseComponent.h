#pragma once

#include "persistence/DbSchema.h"
#include "persistence/StorageFailure.h"

#include <Poco/Data/Session.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class Logger;
}

namespace vantorel {

// One component's own session on the service's database file (the UI settings, the audit trail and the
// layouts), for a service that runs whether or not that file can be opened or written. Audio and the
// control surface need nothing from it, so a file that cannot be opened when the component is made (a
// full disk: SQLite in WAL mode cannot even open without room for its shared-memory file; a read-only
// folder; a folder not there yet) does not stop anything: what the component is asked to write waits in
// memory, as it does when an open file refuses a write, and a "<component> retry" thread opens the file
// every kRetryDelay and writes what waits. Meanwhile reads see the file as it was left, through a
// read-only view where one can be had, overlaid by what waits; UnstoredChanges names what waits. A file
// that is no database or is damaged is moved aside ("<name>.bad-<time>", with its journal files) and a
// fresh one made in its place, so that the operator keeps the copy and the service a working file.
//
// Every operation holds `mutex_` around the component's own state and session; the derived class's
// operations take it too. The derived class calls `start()` at the end of its constructor and
// `endRetries()` first in its destructor, so that no retry runs on a half-made or half-destroyed object.
class DatabaseComponent {
public:
    virtual ~DatabaseComponent();
    DatabaseComponent(const DatabaseComponent&) = delete;
    DatabaseComponent& operator=(const DatabaseComponent&) = delete;

    // True once the component's session is open and its tables are up to date.
    bool isOpen() const;

    // Opens the file when it is not open yet and writes what waits; true when nothing is left.
    bool writeUnwritten();

    // The last attempt before the run ends (`occasion`: "the stop", "the restart in place"): ends the
    // retries, opens the file and writes what waits where it can, and names what is still left in one
    // error line as lost at that occasion; it is then given up, so that nothing names it again (and
    // nothing is logged after the stop's last line). Later writes are tried once and never retried.
    void finish(const std::string& occasion);

    // The free space on the file's disk below which it is not opened for writing (its shared-memory index
    // and the write-ahead log's first pages need it).
    static constexpr unsigned long long kRoomToOpen = 128 * 1024;

    // How often a file that is not open is opened again, and what waits written again.
    static constexpr std::chrono::seconds kRetryDelay{5};
    void setRetryDelayForTesting(std::chrono::milliseconds delay);

protected:
    // `component` names the component in its log lines and schema ("config", "storage"); `waits` says
    // in words what it keeps in memory ("UI settings"); `steps` bring its tables up to date.
    DatabaseComponent(std::string path, std::string component, std::vector<Migration> steps, Poco::Logger& log,
                      std::chrono::seconds openTimeout, std::string waits);

    // The first attempt to open the file; a failure is logged and the retries start.
    void start();
    // Ends the retry thread and joins it.
    void endRetries() noexcept;

    // Under mutex_: the session writes go to (null while the file is not open), and the one reads use: that
    // session, else the read-only view of the file as it was left, else null.
    Poco::Data::Session* writable() { return session_.get(); }
    Poco::Data::Session* readable() { return session_ ? session_.get() : readOnly_.get(); }

    // Under mutex_, the file open: writes everything that waits; false, with the database's complaint in
    // `failure`, when something is left.
    virtual bool writeWaitingLocked(Poco::Data::Session& session, StorageFailure& failure) = 0;
    // Under mutex_: what waits, in the component's own terms (keys, tables); empty when nothing does.
    virtual std::vector<std::string> waitingItemsLocked() const = 0;
    // Under mutex_: what waits, counted for a log line ("2 audit row(s), 1 layout(s)").
    virtual std::string waitingCountLocked() const = 0;
    // Under mutex_: forgets what waits (the run ends without it).
    virtual void dropWaitingLocked() = 0;

    // Under mutex_: writes what waits when the file is open; true when nothing is left. `failure` gets the
    // database's complaint, or why the file is not open. While another program holds the file locked (a
    // write failed as busy) a caller's write does not wait for it again: what waits stays in memory for the
    // retries (and the stop), which try it again (`evenIfBusy`).
    bool writeWaitingNowLocked(StorageFailure& failure, bool evenIfBusy = false);
    // Under mutex_: true while another program was last found holding the file; `failure` then says so.
    bool busyLocked(StorageFailure& failure) const;
    // Under mutex_: records the outcome of a write of the derived class's own (busy or not).
    void noteWriteLocked(bool written, const StorageFailure& failure);
    // Under mutex_, once a session or the read-only view is installed: the derived class reads what it serves
    // from memory (so that no read waits for the database, nor for a write that waits for it).
    virtual void readStoredLocked(Poco::Data::Session&) {}
    // Under mutex_: why nothing can be written while the file is not open, with the open's reason code.
    StorageFailure notOpenLocked() const;

    // What UnstoredChanges is to be told once mutex_ is given up.
    struct Report {
        bool changed = false;
    };
    // Under mutex_, after a write or an attempt: logs a new complaint once (`operation` in front of it),
    // records what waits, and starts the retries while something waits or the file is not open.
    Report noteOutcome(const std::string& operation, const StorageFailure& failure);
    // Without mutex_: tells the listeners of UnstoredChanges when the record changed.
    static void tell(const Report& report);

    mutable std::mutex mutex_;
    const std::string path_;
    const std::string component_;
    Poco::Logger& log_;

private:
    // One attempt to open the file writable, without mutex_ (opening may take a while); installs the
    // session under mutex_. `loud`: the first attempt, whose failure is logged in full.
    void attemptOpen(bool loud);
    // The writable session, or nothing with the reason in `failure`; a damaged file is moved aside once and
    // the open tried again on a fresh one.
    std::unique_ptr<Poco::Data::Session> openWritable(bool loud, StorageFailure& failure);
    // Under mutex_: starts the retry thread unless it runs.
    void retryLocked();
    void retryLoop();

    const std::vector<Migration> steps_;
    const std::chrono::seconds openTimeout_;
    const std::string waits_;

    // Held through one attempt to open, so that two never run at once. Lock order: openMutex_ -> mutex_.
    std::mutex openMutex_;

    std::unique_ptr<Poco::Data::Session> session_;  // guarded by mutex_
    std::unique_ptr<Poco::Data::Session> readOnly_; // guarded by mutex_
    // The file has been read with what its write-ahead log held while it could not be opened.
    bool logRead_ = false; // guarded by mutex_
    StorageFailure openFailure_;                    // guarded by mutex_; why the file is not open
    int failedOpens_ = 0;                           // guarded by mutex_
    std::string lastFailureLogged_;                 // guarded by mutex_
    bool reportedWaiting_ = false;                  // guarded by mutex_
    bool finished_ = false;                         // guarded by mutex_
    bool busy_ = false;                             // guarded by mutex_
    StorageFailure busyFailure_;                    // guarded by mutex_

    // The retry thread runs while the file is not open or anything waits, and ends when neither holds.
    std::thread retryThread_;
    std::condition_variable retryWake_;
    std::chrono::milliseconds retryDelay_{kRetryDelay}; // guarded by mutex_
    bool retrying_ = false;                              // guarded by mutex_
    bool stopping_ = false;                              // guarded by mutex_
};

} // namespace vantorel
