#include "persistence/Storage.h"

#include "core/LogSanitizer.h"
#include "persistence/DbSchema.h"
#include "persistence/UnstoredChanges.h"
#include "core/ThreadGuard.h"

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

Poco::Logger& storageLogger() { return Poco::Logger::get("vantorel.storage"); }

const std::vector<Migration>& storageMigrations() {
    static const std::vector<Migration> steps{{1, "audit trail and per-client layouts", &Storage::applySchema}};
    return steps;
}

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
    return Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y-%m-%dT%H:%M:%S.%iZ");
}

Storage::Storage(const std::string& path, std::chrono::seconds openTimeout) : path_(path) {
    Poco::Logger& log = storageLogger();

    Poco::Path folder(path_);
    folder.setFileName("");
    const std::string folderText = folder.toString();
    if (!folderText.empty()) {
        // A failure here is only reported: opening the file below says whether it really matters.
        try {
            Poco::File(folderText).createDirectories();
        } catch (const Poco::Exception& e) {
            // The path comes from vantorel.cfg, and the library's text quotes it.
            poco_warning(log, "storage: cannot create the directory for '" + sanitizeForLog(path_, kLoggedPathBytes) +
                                  "': " + sanitizeForLog(e.displayText(), kLoggedPathBytes));
        }
    }

    session_ = openComponentDatabase(path_, "storage", storageMigrations(), log, openTimeout);
    poco_information_f1(log, "storage ready: %s", sanitizeForLog(path_, kLoggedPathBytes));
}

void Storage::applySchema(Poco::Data::Session& session) {
    session << "CREATE TABLE IF NOT EXISTS param_audit (  id         INTEGER PRIMARY KEY AUTOINCREMENT,  ts_utc     "
               "TEXT NOT NULL DEFAULT (datetime('now')),  username   TEXT NOT NULL DEFAULT '',  kind       TEXT NOT "
               "NULL,  key        TEXT NOT NULL,  old_value  TEXT NOT NULL DEFAULT '',  new_value  TEXT NOT NULL "
               "DEFAULT '',  reason     TEXT NOT NULL DEFAULT '')",
        now;
    session << "CREATE INDEX IF NOT EXISTS idx_param_audit_kind ON param_audit(kind, ts_utc)", now;
    session << "CREATE INDEX IF NOT EXISTS idx_param_audit_user ON param_audit(username, ts_utc)", now;
    session << "CREATE TABLE IF NOT EXISTS layouts (  username    TEXT NOT NULL PRIMARY KEY,  json        TEXT NOT "
               "NULL,  updated_at  TEXT NOT NULL DEFAULT (datetime('now')))",
        now;
}

Storage::~Storage() {
    std::thread retry;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        retry = std::move(retryThread_);
    }
    retryWake_.notify_all();
    if (retry.joinable()) retry.join();
    try {
        if (writeUnwritten()) return;
        std::lock_guard lock(mutex_);
        poco_error(storageLogger(), "storage: the service stops with " + std::to_string(unwrittenAudit_.size()) +
                                        " audit row(s) and " + std::to_string(unwrittenLayouts_.size()) +
                                        " layout(s) not written to '" + sanitizeForLog(path_, kLoggedPathBytes) +
                                        "'");
    } catch (...) {
        // Nothing more can be done for them at this point.
    }
}

void Storage::insertAuditRow(const AuditRow& row) {
    *session_ << "INSERT INTO param_audit (ts_utc, username, kind, key, old_value, new_value, reason) VALUES "
                 "(?, ?, ?, ?, ?, ?, ?)",
        bind(row.tsUtc), bind(row.username), bind(row.kind), bind(row.key), bind(row.oldValue), bind(row.newValue),
        bind(row.reason), now;
}

void Storage::insertLayout(const std::string& username, const Layout& layout) {
    *session_ << "INSERT INTO layouts (username, json, updated_at) VALUES (?, ?, ?) ON CONFLICT(username) DO "
                 "UPDATE SET   json = excluded.json,   updated_at = excluded.updated_at",
        bind(username), bind(layout.json), bind(layout.updatedAt), now;
}

bool Storage::writeUnwrittenLocked(StorageFailure& failure) {
    if (!session_) return unwrittenLayouts_.empty() && unwrittenAudit_.empty();
    try {
        for (auto layout = unwrittenLayouts_.begin(); layout != unwrittenLayouts_.end();) {
            insertLayout(layout->first, layout->second);
            layout = unwrittenLayouts_.erase(layout);
        }
        // Oldest first, so the rows keep the order of the changes they record.
        while (!unwrittenAudit_.empty()) {
            insertAuditRow(unwrittenAudit_.front());
            unwrittenAudit_.pop_front();
        }
        return true;
    } catch (const std::exception& e) {
        failure = storageFailureOf(e);
    }
    return false;
}

Storage::Report Storage::noteOutcome(const std::string& operation, const StorageFailure& failure) {
    Report report;
    if (!unwrittenAudit_.empty()) report.tables.emplace_back("param_audit");
    if (!unwrittenLayouts_.empty()) report.tables.emplace_back("layouts");
    report.reason = failure;
    const bool waiting = !report.tables.empty();
    if (!failure.empty() && failure.text != lastFailureLogged_) {
        // A database that stays full would repeat the same complaint with every change: it is logged again
        // only when it differs.
        poco_warning(storageLogger(), operation + failure.text + " -- kept in memory to be written again (" +
                                          std::to_string(unwrittenAudit_.size()) + " audit row(s), " +
                                          std::to_string(unwrittenLayouts_.size()) + " layout(s) waiting)");
        lastFailureLogged_ = failure.text;
    }
    if (!waiting && reportedUnwritten_) {
        poco_information(storageLogger(), "storage: the audit rows and layouts that waited are written to '" +
                                              sanitizeForLog(path_, kLoggedPathBytes) + "'");
        lastFailureLogged_.clear();
    }
    reportedUnwritten_ = waiting;
    // Recorded under the lock that orders the writes; announced by tell() once it is given up.
    report.changed = waiting ? UnstoredChanges::instance().notStored(path_, report.tables, report.reason.text, report.reason.code)
                             : UnstoredChanges::instance().stored(path_);
    if (waiting) retryLocked();
    return report;
}

void Storage::setRetryDelayForTesting(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    retryDelay_ = delay;
}

void Storage::retryLocked() {
    if (retrying_ || stopping_) return;
    // One that has ended (it cleared retrying_ under the lock and holds it no more) is joined first.
    if (retryThread_.joinable()) retryThread_.join();
    try {
        retryThread_ = std::thread([this] { runGuarded("storage retry", [this] { retryLoop(); }); });
        retrying_ = true;
    } catch (const std::exception& e) {
        // Without the thread what waits is still written by the next write and at the stop.
        poco_warning(storageLogger(), std::string("storage: no thread to retry what waits: ") + e.what());
    }
}

void Storage::retryLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_ && (!unwrittenAudit_.empty() || !unwrittenLayouts_.empty())) {
        retryWake_.wait_for(lock, retryDelay_);
        if (stopping_) break;
        StorageFailure failure;
        writeUnwrittenLocked(failure);
        const Report report = noteOutcome("storage: writing what waits failed: ", failure);
        lock.unlock();
        tell(report);
        lock.lock();
    }
    retrying_ = false;
}

void Storage::tell(const Report& report) {
    if (report.changed) UnstoredChanges::instance().announce();
}

bool Storage::writeUnwritten() {
    Report report;
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        StorageFailure failure;
        done = writeUnwrittenLocked(failure);
        report = noteOutcome("storage: writing what waits failed: ", failure);
    }
    tell(report);
    return done;
}

std::int64_t Storage::logChange(const std::string& username, const std::string& kind, const std::string& key,
                                const std::string& oldValue, const std::string& newValue,
                                const std::string& reason) {
    Report report;
    std::int64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (!session_) return 0;
        const AuditRow row{nowIsoUtc(), username, kind, key, oldValue, newValue, reason};
        StorageFailure failure;
        bool written = false;
        // Rows that wait go first: a row written before them would look older than the changes they record.
        if (writeUnwrittenLocked(failure)) {
            try {
                insertAuditRow(row);
                written = true;
                // Same session, same lock: the number is that of the row just written.
                *session_ << "SELECT last_insert_rowid()", into(id), now;
            } catch (const std::exception& e) {
                failure = storageFailureOf(e);
            }
        }
        if (!written) {
            id = 0;
            unwrittenAudit_.push_back(row);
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
        }
        report = noteOutcome("logChange failed: ", failure);
    }
    tell(report);
    return id;
}

std::vector<ParamAuditRow> Storage::recent(std::uint64_t limit, const std::optional<std::string>& kind,
                                           const std::optional<std::string>& username,
                                           const std::optional<std::string>& kindPrefix) {
    std::lock_guard lock(mutex_);
    std::vector<ParamAuditRow> rows;
    if (!session_) return rows;

    // The statement text is made of fixed fragments only; every value goes in as a bound parameter.
    std::vector<std::string> conditions;
    std::vector<std::string> values;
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
    const Poco::UInt64 rowLimit = limit == 0 ? kDefaultRecentLimit : limit;

    guarded("recent failed: ", [&] {
        ParamAuditRow row;
        Poco::Data::Statement select(*session_);
        select << sql;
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

std::optional<std::string> Storage::loadLayout(const std::string& username) {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    // One the database refused is the user's latest.
    if (const auto waiting = unwrittenLayouts_.find(username); waiting != unwrittenLayouts_.end()) {
        return waiting->second.json;
    }
    std::optional<std::string> layout;
    guarded("loadLayout failed: ", [&] {
        std::string json;
        Poco::Data::Statement select(*session_);
        select << "SELECT json FROM layouts WHERE username = ? LIMIT 1", into(json), bind(username);
        if (select.execute() > 0) layout = std::move(json);
    });
    return layout;
}

bool Storage::saveLayout(const std::string& username, const std::string& json) {
    Report report;
    bool written = false;
    {
        std::lock_guard lock(mutex_);
        if (!session_) return false;
        unwrittenLayouts_[username] = Layout{json, nowIsoUtc()};
        StorageFailure failure;
        writeUnwrittenLocked(failure);
        written = unwrittenLayouts_.count(username) == 0;
        report = noteOutcome("saveLayout failed: ", failure);
    }
    tell(report);
    return written;
}

} // namespace vantorel
