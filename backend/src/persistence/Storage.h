#pragma once

#include "persistence/DatabaseComponent.h"
#include "persistence/DbSchema.h"

#include <Poco/Data/Session.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

// One row of the parameter audit trail, as `Storage::recent` returns it.
struct ParamAuditRow {
    std::int64_t id = 0;
    std::string ts_utc;
    std::string username;
    std::string kind;
    std::string key;
    std::string old_value;
    std::string new_value;
    std::string reason;
};

// The current time (UTC) as ISO 8601 with milliseconds, "2025-03-01T14:05:09.042Z": the form of the
// audit rows' "ts_utc" and of the layouts' "updated_at".
std::string nowIsoUtc();

// The parameter audit trail and the per-user screen layouts in the service's database. Called from
// the WebSocket and HTTP worker threads at the same time; each operation holds the one mutex around
// this object's own session. Runtime operations never throw: a database error is logged as one
// warning and reported through the result. A row or layout the database cannot take (a full disk, a file
// that is not open) is kept in memory and written first by the next write, by the retries
// (DatabaseComponent), by writeUnwritten and at the stop; until then a user's layout is read from memory
// and UnstoredChanges names the tables that wait.
class Storage : public DatabaseComponent {
public:
    // Creates the file's folder when it is missing, opens a session of its own and brings the
    // "storage" tables up to date; a file that cannot be opened is logged and opened later
    // (DatabaseComponent). Throws only when no thread can be started.
    // `openTimeout` bounds the wait for a file that cannot be opened (the service keeps the default).
    explicit Storage(const std::string& path, std::chrono::seconds openTimeout = kDatabaseOpenTimeout);

    // Ends the retries and tries once more to write what waits (what is left is named as lost).
    ~Storage() override;

    // Appends one audit row and returns its id; 0 when it could not be written now (it is then kept, in
    // its place behind the rows that wait before it, and written later).
    std::int64_t logChange(const std::string& username, const std::string& kind, const std::string& key,
                           const std::string& oldValue, const std::string& newValue, const std::string& reason);

    // Audit rows newest first, at most `limit` (0 means 50). Each filter that is given and not empty
    // narrows the result: kind equal, username equal, kind beginning with `kindPrefix`. The prefix is
    // a LIKE pattern: "%" and "_" in it act as wildcards, and ASCII letters match in either case. Rows
    // that wait to be written are not listed.
    std::vector<ParamAuditRow> recent(std::uint64_t limit, const std::optional<std::string>& kind = std::nullopt,
                                      const std::optional<std::string>& username = std::nullopt,
                                      const std::optional<std::string>& kindPrefix = std::nullopt);

    // The user's stored layout text (one that waits to be written included); nothing when the user has
    // none (or on a database error). Served from memory.
    std::optional<std::string> loadLayout(const std::string& username);

    // Stores the layout text unchanged, replacing the user's earlier one; false when the database did not
    // take it (it is then kept and written later).
    bool saveLayout(const std::string& username, const std::string& json);

    // At most this many audit rows wait in memory; past it the oldest is given up (and counted in the log).
    static constexpr std::size_t kMostUnwrittenAuditRows = 1000;

    // Step 1 of the "storage" schema: the audit table with its two indexes and the layouts table.
    static void applySchema(Poco::Data::Session& session);

private:
    struct AuditRow {
        std::string tsUtc, username, kind, key, oldValue, newValue, reason;
    };
    struct Layout {
        std::string json, updatedAt;
    };
    // Under mutex_: writes what waits, layouts and then audit rows oldest first.
    bool writeWaitingLocked(Poco::Data::Session& session, StorageFailure& failure) override;
    std::vector<std::string> waitingItemsLocked() const override;
    std::string waitingCountLocked() const override;
    void dropWaitingLocked() override;
    static void insertAuditRow(Poco::Data::Session& session, const AuditRow& row);
    static void insertLayout(Poco::Data::Session& session, const std::string& username, const Layout& layout);

    void readStoredLocked(Poco::Data::Session& session) override;

    std::deque<AuditRow> unwrittenAudit_;            // guarded by mutex_
    std::map<std::string, Layout> unwrittenLayouts_; // guarded by mutex_
    std::size_t auditRowsGivenUp_ = 0;               // guarded by mutex_

    // Every user's layout in force (as last read from the file, with what was saved since): a browser's
    // layout is served from here and never waits for the database or a write that waits for it. Lock order:
    // mutex_ -> memoryMutex_.
    mutable std::mutex memoryMutex_;
    std::map<std::string, std::string> layouts_; // guarded by memoryMutex_
};

} // namespace vantorel
