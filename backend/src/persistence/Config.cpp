#include "persistence/Config.h"

#include "core/LogSanitizer.h"
#include "persistence/DbSchema.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <exception>
#include <sstream>
#include <vector>

using namespace Poco::Data::Keywords;

namespace vantorel {

namespace {

Poco::Logger& configLogger() { return Poco::Logger::get("vantorel.config"); }

// A key is whatever a client posted, and the database's path comes from vantorel.cfg.
constexpr std::size_t kLoggedKeyBytes = 64;

const std::vector<Migration>& configMigrations() {
    static const std::vector<Migration> steps{{1, "kv settings table", &Config::applySchema}};
    return steps;
}

} // namespace

Config::Config(const std::string& path, std::chrono::seconds openTimeout) : path_(path) {
    Poco::Logger& log = configLogger();
    session_ = openComponentDatabase(path_, "config", configMigrations(), log, openTimeout);
    poco_information_f1(log, "config db ready: %s", sanitizeForLog(path_, kLoggedPathBytes));
}

void Config::applySchema(Poco::Data::Session& session) {
    session << "CREATE TABLE IF NOT EXISTS kv (  key   TEXT PRIMARY KEY,  value TEXT NOT NULL,  updated_at TEXT NOT "
               "NULL DEFAULT (datetime('now')))",
        now;
    // OR IGNORE: an operator's own value for a seeded key is never overwritten.
    session << "INSERT OR IGNORE INTO kv (key, value) VALUES ('ui.theme',   'illetes'),('ui.mode',    'dark'),"
               "('ui.lang',    'de')",
        now;
}

bool Config::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (!session_) return false;
    try {
        *session_ << "INSERT INTO kv (key, value, updated_at) VALUES (?, ?, datetime('now')) ON CONFLICT(key) DO "
                     "UPDATE SET   value      = excluded.value,  updated_at = excluded.updated_at",
            bind(key), bind(value), now;
        return true;
    } catch (const Poco::Exception& e) {
        poco_warning(configLogger(), "set('" + sanitizeForLog(key, kLoggedKeyBytes) + "') failed: " + e.displayText());
    } catch (const std::exception& e) {
        poco_warning(configLogger(), "set('" + sanitizeForLog(key, kLoggedKeyBytes) + "') failed: " + e.what());
    }
    return false;
}

std::string Config::dumpJson() {
    std::lock_guard lock(mutex_);
    Poco::JSON::Object object; // orders its members by key
    if (session_) {
        try {
            std::string key;
            std::string value;
            Poco::Data::Statement select(*session_);
            select << "SELECT key, value FROM kv ORDER BY key", into(key), into(value), range(0, 1);
            while (!select.done()) {
                // A run that fetches no row leaves the outputs as they were: clear the key so that such
                // a run adds nothing.
                key.clear();
                select.execute();
                if (!key.empty()) object.set(key, value);
            }
        } catch (const Poco::Exception& e) {
            poco_warning(configLogger(), "dumpJson failed: " + e.displayText());
        } catch (const std::exception& e) {
            poco_warning(configLogger(), std::string("dumpJson failed: ") + e.what());
        }
    }
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

} // namespace vantorel
