#pragma once

#include "persistence/DbSchema.h"

#include <Poco/Data/Session.h>

#include <cstdint>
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
// warning and reported through the result.
class Storage {
public:
    // Creates the file's folder when it is missing, opens a session of its own and brings the
    // "storage" tables up to date. Throws (after logging) when the file cannot be opened or the
    // schema cannot be applied.
    // `openTimeout` bounds the wait for a file that cannot be opened (the service keeps the default).
    explicit Storage(const std::string& path, std::chrono::seconds openTimeout = kDatabaseOpenTimeout);

    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    // Appends one audit row and returns its id; 0 when nothing was written.
    std::int64_t logChange(const std::string& username, const std::string& kind, const std::string& key,
                           const std::string& oldValue, const std::string& newValue, const std::string& reason);

    // Audit rows newest first, at most `limit` (0 means 50). Each filter that is given and not empty
    // narrows the result: kind equal, username equal, kind beginning with `kindPrefix`. The prefix is
    // a LIKE pattern: "%" and "_" in it act as wildcards, and ASCII letters match in either case.
    std::vector<ParamAuditRow> recent(std::uint64_t limit, const std::optional<std::string>& kind = std::nullopt,
                                      const std::optional<std::string>& username = std::nullopt,
                                      const std::optional<std::string>& kindPrefix = std::nullopt);

    // The user's stored layout text; nothing when the user has none (or on a database error).
    std::optional<std::string> loadLayout(const std::string& username);

    // Stores the layout text unchanged, replacing the user's earlier one; false on a database error.
    bool saveLayout(const std::string& username, const std::string& json);

    // Step 1 of the "storage" schema: the audit table with its two indexes and the layouts table.
    static void applySchema(Poco::Data::Session& session);

private:
    std::string path_;
    std::mutex mutex_;
    std::unique_ptr<Poco::Data::Session> session_;
};

} // namespace vantorel
