/*
 * Keeps the parameter audit trail and each user's screen layout in a SQLite database through
 * Poco::Data, on top of DatabaseComponent, which receives the migration list with applySchema as
 * step 1. A write that the database refuses is queued in memory (audit rows in a deque, layouts in
 * a map keyed by user) and flushed by writeWaitingLocked before any later write, so rows keep
 * their order. Every layout is also mirrored in layouts_ under memoryMutex_, so loadLayout never
 * touches the database. readStoredLocked rebuilds that mirror from the file, the queue and what
 * memory already held. The lock order is always mutex_, then memoryMutex_.
 */
#include "persistence/Storage.h"

#include "core/LogSanitizer.h"
#include "persistence/DbSchema.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/Timestamp.h>

#include <exception>

using namespace Poco::Data::Keywords;

namespace vantorel {

namespace {

// One named logger serves both this file and the base class, which receives it in the constructor.
Poco::Logger& storageLogger() { return Poco::Logger::get("vantorel.storage"); }

// A function-local static, so the list is built once on first use and outlives every Storage that
// refers to it.
const std::vector<Migration>& storageMigrations() {
    static const std::vector<Migration> steps{{1, "audit trail and per-client layouts", &Storage::applySchema}};
    return steps;
}

// Used by recent when the caller passes a limit of 0.
constexpr std::uint64_t kDefaultRecentLimit = 50;

// Runs one runtime operation of the store: any error is logged once with the operation's prefix and
// turned into the operation's "nothing" result by the caller, never thrown on.
template <typename Body>
bool guarded(const char* prefix, Body&& body) {
    try {
        body();
        return true;
    } catch (const Poco::Exception& e) {
        poco_warning(storageLogger(), prefix + e.displayText());
    } catch (const std::exception& e) {
        poco_warning(storageLogger(), prefix + std::string(e.what()));
    }
    return false;
}

} // namespace

std::string nowIsoUtc() {
    // "%i" gives milliseconds as three digits, and Poco::Timestamp() is the current instant in
    // UTC, so the trailing Z is written literally.
    return Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%dT%H:%M:%S.%iZ");
}

Storage::Storage(const std::string& path, std::chrono::seconds openTimeout)
    : DatabaseComponent(path, "storage", storageMigrations(), storageLogger(), openTimeout, "audit rows and layouts") {
    start();
    // When the file could not be opened yet, no ready line is logged.
    if (isOpen()) {
        poco_information_f1(storageLogger(), "storage ready: %s", sanitizeForLog(path_, kLoggedPathBytes));
    }
}

void Storage::applySchema(Poco::Data::Session& session) {
    // IF NOT EXISTS lets the step run again on an existing file without error; the ts_utc default
    // applies only to rows inserted without a time, since insertAuditRow always binds one.
    session << "CREATE TABLE IF NOT EXISTS param_audit (  id         INTEGER PRIMARY KEY AUTOINCREMENT,  ts_utc     "
               "TEXT NOT NULL DEFAULT (datetime('now')),  username   TEXT NOT NULL DEFAULT '',  kind       TEXT NOT "
               "NULL,  key        TEXT NOT NULL,  old_value  TEXT NOT NULL DEFAULT '',  new_value  TEXT NOT NULL "
               "DEFAULT '',  reason     TEXT NOT NULL DEFAULT '')",
        now;
    // These two indexes serve recent's equality filters on kind and on username.
    session << "CREATE INDEX IF NOT EXISTS idx_param_audit_kind ON param_audit(kind, ts_utc)", now;
    session << "CREATE INDEX IF NOT EXISTS idx_param_audit_user ON param_audit(username, ts_utc)", now;
    // The primary key on username keeps one row per user and is the conflict target of
    // insertLayout's upsert.
    session << "CREATE TABLE IF NOT EXISTS layouts (  username    TEXT NOT NULL PRIMARY KEY,  json        TEXT NOT "
               "NULL,  updated_at  TEXT NOT NULL DEFAULT (datetime('now')))",
        now;
}

Storage::~Storage() {
    // A destructor must not throw, so any error from the last write attempt is swallowed here.
    endRetries();
    try {
        finish("the stop");
    } catch (...) {
        // Nothing more can be done for them at this point.
    }
}

void Storage::insertAuditRow(Poco::Data::Session& session, const AuditRow& row) {
    // The bind calls must follow the column list's order, since the placeholders are positional.
    session << "INSERT INTO param_audit (ts_utc, username, kind, key, old_value, new_value, reason) VALUES "
               "(?, ?, ?, ?, ?, ?, ?)",
        bind(row.tsUtc), bind(row.username), bind(row.kind), bind(row.key), bind(row.oldValue), bind(row.newValue),
        bind(row.reason), now;
}

void Storage::insertLayout(Poco::Data::Session& session, const std::string& username, const Layout& layout) {
    // A second save for the same user updates json and updated_at instead of failing on the
    // primary key.
    session << "INSERT INTO layouts (username, json, updated_at) VALUES (?, ?, ?) ON CONFLICT(username) DO "
               "UPDATE SET   json = excluded.json,   updated_at = excluded.updated_at",
        bind(username), bind(layout.json), bind(layout.updatedAt), now;
}

bool Storage::writeWaitingLocked(Poco::Data::Session& session, StorageFailure& failure) {
    try {
        // Each entry is erased only after its insert succeeded, so on a throw the failing entry
        // and all later ones stay queued while those already written are gone.
        for (auto layout = unwrittenLayouts_.begin(); layout != unwrittenLayouts_.end();) {
            insertLayout(session, layout->first, layout->second);
            layout = unwrittenLayouts_.erase(layout);
        }
        // Oldest first, so the rows keep the order of the changes they record.
        while (!unwrittenAudit_.empty()) {
            insertAuditRow(session, unwrittenAudit_.front());
            unwrittenAudit_.pop_front();
        }
        return true;
    } catch (const std::exception& e) {
        failure = storageFailureOf(e);
    }
    return false;
}

// Table names reported as the unstored items; empty when nothing waits.
std::vector<std::string> Storage::waitingItemsLocked() const {
    std::vector<std::string> tables;
    if (!unwrittenAudit_.empty()) tables.emplace_back("param_audit");
    if (!unwrittenLayouts_.empty()) tables.emplace_back("layouts");
    return tables;
}

std::string Storage::waitingCountLocked() const {
    // For example, "3 audit row(s), 1 layout(s)".
    return std::to_string(unwrittenAudit_.size()) + " audit row(s), " + std::to_string(unwrittenLayouts_.size()) +
           " layout(s)";
}

void Storage::dropWaitingLocked() {
    unwrittenAudit_.clear();
    unwrittenLayouts_.clear();
}

std::int64_t Storage::logChange(const std::string& username, const std::string& kind, const std::string& key,
                                const std::string& oldValue, const std::string& newValue,
                                const std::string& reason) {
    Report report;
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // The time is taken when the change is logged, so a row that waits keeps the moment of the
        // change, not of its write.
        const AuditRow row{nowIsoUtc(), username, kind, key, oldValue, newValue, reason};
        StorageFailure failure;
        bool written = false;
        // Rows that wait go first: a row written before them would look older than the changes they record.
        if (!busyLocked(failure) && writeWaitingNowLocked(failure) && writable() != nullptr) {
            try {
                insertAuditRow(*writable(), row);
                written = true;
                // Same session, same lock: the number is that of the row just written.
                *writable() << "SELECT last_insert_rowid()", into(id), now;
            } catch (const std::exception& e) {
                failure = storageFailureOf(e);
            }
            // Called only when a write was attempted, with whatever failure the insert or the id
            // query met.
            noteWriteLocked(written, failure);
        }
        if (!written) {
            id = 0;
            unwrittenAudit_.push_back(row);
            // With the cap of 1000, the 1001st waiting row pushes out the oldest.
            if (unwrittenAudit_.size() > kMostUnwrittenAuditRows) {
                unwrittenAudit_.pop_front();
                ++auditRowsGivenUp_;
                // Counted rather than logged one by one: they are given up only while the disk stays full.
                if ((auditRowsGivenUp_ & (auditRowsGivenUp_ - 1)) == 0) {
                    poco_error(storageLogger(), "logChange: " + std::to_string(auditRowsGivenUp_) +
                                                    " audit row(s) given up so far: the database refuses them and "
                                                    "at most " + std::to_string(kMostUnwrittenAuditRows) +
                                                    " wait in memory");
                }
            }
            // When no failure was recorded on the way, one more attempt writes what waits, this
            // row now included.
            if (failure.empty()) writeWaitingNowLocked(failure);
        }
        report = noteOutcome("logChange failed: ", failure);
    }
    // The report is told only after mutex_ is released.
    tell(report);
    return id;
}

std::vector<ParamAuditRow> Storage::recent(std::uint64_t limit, const std::optional<std::string>& kind,
                                           const std::optional<std::string>& username,
                                           const std::optional<std::string>& kindPrefix) {
    std::lock_guard lock(mutex_);
    std::vector<ParamAuditRow> rows;
    Poco::Data::Session* session = readable();
    // No session gives an empty list, the same as no matching rows.
    if (session == nullptr) return rows;

    // The statement text is made of fixed fragments only; every value goes in as a bound parameter.
    std::vector<std::string> conditions;
    std::vector<std::string> values;
    // An empty filter string counts as no filter.
    if (kind && !kind->empty()) {
        conditions.emplace_back("kind = ?");
        values.push_back(*kind);
    }
    if (username && !username->empty()) {
        conditions.emplace_back("username = ?");
        values.push_back(*username);
    }
    if (kindPrefix && !kindPrefix->empty()) {
        conditions.emplace_back("kind LIKE ?");
        // A prefix of "motor." becomes the pattern "motor.%".
        values.push_back(*kindPrefix + "%");
    }
    std::string sql = "SELECT id, ts_utc, username, kind, key, old_value, new_value, reason FROM param_audit ";
    if (!conditions.empty()) {
        sql += "WHERE ";
        for (std::size_t i = 0; i < conditions.size(); ++i) {
            if (i > 0) sql += " AND ";
            sql += conditions[i];
        }
        sql += " ";
    }
    sql += "ORDER BY id DESC LIMIT ?";
    // A limit of 0 becomes 50; any other value is used as given.
    const Poco::UInt64 rowLimit = limit == 0 ? kDefaultRecentLimit : limit;

    guarded("recent failed: ", [&] {
        ParamAuditRow row;
        Poco::Data::Statement select(*session);
        select << sql;
        // Values are bound in the order of the conditions, and the limit last, matching the
        // placeholders' order in sql.
        for (const std::string& value : values) select.addBind(bind(value));
        select.addBind(bind(rowLimit));
        select, into(row.id), into(row.ts_utc), into(row.username), into(row.kind), into(row.key),
            into(row.old_value), into(row.new_value), into(row.reason), range(0, 1);
        while (!select.done()) {
            if (select.execute() > 0) rows.push_back(row);
        }
    });
    return rows;
}

void Storage::readStoredLocked(Poco::Data::Session& session) {
    std::map<std::string, std::string> stored;
    // On a read error, the rows fetched before it are still used.
    guarded("reading the layouts failed: ", [&] {
        std::string username;
        std::string json;
        Poco::Data::Statement select(session);
        select << "SELECT username, json FROM layouts", into(username), into(json), range(0, 1);
        while (!select.done()) {
            if (select.execute() > 0) stored[username] = json;
        }
    });
    // One that waits is the user's latest.
    for (const auto& [username, layout] : unwrittenLayouts_) stored[username] = layout.json;
    std::lock_guard memory(memoryMutex_);
    // insert does not overwrite, so memory only supplies users missing from both the file and the
    // queue.
    for (auto& [username, json] : layouts_) stored.insert({username, json});
    layouts_ = std::move(stored);
}

std::optional<std::string> Storage::loadLayout(const std::string& username) {
    // Only memoryMutex_ is taken, so a load never waits for a slow write holding mutex_.
    std::lock_guard memory(memoryMutex_);
    const auto found = layouts_.find(username);
    if (found == layouts_.end()) return std::nullopt;
    return found->second;
}

bool Storage::saveLayout(const std::string& username, const std::string& json) {
    Report report;
    bool written = false;
    {
        std::lock_guard lock(mutex_);
        // The layout is queued first and then written along with anything else that waits.
        unwrittenLayouts_[username] = Layout{json, nowIsoUtc()};
        {
            std::lock_guard memory(memoryMutex_);
            // Memory is updated before the write, so loadLayout returns the new text even when the
            // database refuses it.
            layouts_[username] = json;
        }
        StorageFailure failure;
        writeWaitingNowLocked(failure);
        // Taken as written only when the entry left the queue, that is, when its insert succeeded.
        written = unwrittenLayouts_.count(username) == 0;
        report = noteOutcome("saveLayout failed: ", failure);
    }
    tell(report);
    return written;
}

} // namespace vantorel
