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

std::int64_t Storage::logChange(const std::string& username, const std::string& kind, const std::string& key,
                                const std::string& oldValue, const std::string& newValue,
                                const std::string& reason) {
    std::lock_guard lock(mutex_);
    if (!session_) return 0;
    std::int64_t id = 0;
    const bool ok = guarded("logChange failed: ", [&] {
        *session_ << "INSERT INTO param_audit (ts_utc, username, kind, key, old_value, new_value, reason) VALUES "
                     "(?, ?, ?, ?, ?, ?, ?)",
            bind(nowIsoUtc()), bind(username), bind(kind), bind(key), bind(oldValue), bind(newValue), bind(reason),
            now;
        // Same session, same lock: the number is that of the row just written.
        *session_ << "SELECT last_insert_rowid()", into(id), now;
    });
    return ok ? id : 0;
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
    std::lock_guard lock(mutex_);
    if (!session_) return false;
    return guarded("saveLayout failed: ", [&] {
        *session_ << "INSERT INTO layouts (username, json, updated_at) VALUES (?, ?, ?) ON CONFLICT(username) DO "
                     "UPDATE SET   json = excluded.json,   updated_at = excluded.updated_at",
            bind(username), bind(json), bind(nowIsoUtc()), now;
    });
}

} // namespace vantorel
