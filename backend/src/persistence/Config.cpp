/*
 * Keeps the web interface's settings as text pairs in the kv table, building on
 * DatabaseComponent's opening, retries and stop. set() puts a pair into waiting_ and inForce_,
 * taking mutex_ and then memoryMutex_. It then tries to write what waits and reports where the
 * pair ended up. The base class calls the Locked overrides from its retries and from finish.
 * readStoredLocked rebuilds inForce_ whenever a session or view is installed, and dumpJson reads
 * only inForce_.
 */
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
    // The only migration step; applySchema is static, so running it needs no Config object.
    static const std::vector<Migration> steps{{1, "kv settings table", &Config::applySchema}};
    return steps;
}

void upsert(Poco::Data::Session& session, const std::string& key, const std::string& value) {
    // ON CONFLICT keeps one row per key: setting a key again replaces its value and updated_at
    // instead of failing on the primary key.
    session << "INSERT INTO kv (key, value, updated_at) VALUES (?, ?, datetime('now')) ON CONFLICT(key) DO "
               "UPDATE SET   value      = excluded.value,  updated_at = excluded.updated_at",
        bind(key), bind(value), now;
}

} // namespace

Config::Config(const std::string& path, std::chrono::seconds openTimeout)
    : DatabaseComponent(path, "config", configMigrations(), configLogger(), openTimeout, "UI settings") {
    // Called here, not in the base constructor, because the first open calls readStoredLocked, and
    // only now does that reach this class's override and its maps.
    start();
    if (isOpen()) {
        poco_information_f1(configLogger(), "config db ready: %s", sanitizeForLog(path_, kLoggedPathBytes));
    }
}

Config::~Config() {
    endRetries();
    try {
        // Writes what waits one last time; anything thrown is swallowed so the destructor never
        // throws.
        finish("the stop");
    } catch (...) {
        // Nothing more can be done for them at this point.
    }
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

bool Config::writeWaitingLocked(Poco::Data::Session& session, StorageFailure& failure) {
    try {
        // In key order, each written taken off: a refusal part way keeps the rest waiting.
        for (auto entry = waiting_.begin(); entry != waiting_.end();) {
            upsert(session, entry->first, entry->second);
            // Keeps the counter in step with waiting_: for example 'ui.mode' (7 bytes) with
            // 'light' (5) takes off 12.
            waitingBytes_ -= entry->first.size() + entry->second.size();
            entry = waiting_.erase(entry);
        }
        return true;
    } catch (const std::exception& e) {
        failure = storageFailureOf(e);
    }
    return false;
}

std::vector<std::string> Config::waitingItemsLocked() const {
    std::vector<std::string> keys;
    for (const auto& entry : waiting_) keys.push_back(entry.first);
    return keys;
}

std::string Config::waitingCountLocked() const { return std::to_string(waiting_.size()) + " UI setting(s)"; }

void Config::dropWaitingLocked() {
    waiting_.clear();
    waitingBytes_ = 0;
}

Config::Outcome Config::set(const std::string& key, const std::string& value) {
    Report report;
    Outcome outcome = Outcome::Stored;
    {
        std::lock_guard lock(mutex_);
        const auto earlier = waiting_.find(key);
        const std::size_t replaced = earlier == waiting_.end() ? 0 : earlier->first.size() + earlier->second.size();
        // Replacing a waiting key is charged only its growth: with 1000 bytes waiting, including
        // 'ui.lang'='de' (9), setting 'en' gives 1000 - 9 + 9 = 1000.
        const std::size_t bytes = waitingBytes_ - replaced + key.size() + value.size();
        if (bytes > kMostWaitingBytes) {
            poco_warning(configLogger(), "set('" + sanitizeForLog(key, kLoggedKeyBytes) + "') refused: " +
                                             std::to_string(waiting_.size()) +
                                             " UI setting(s) already wait to be written and this one would make "
                                             "them more than " + std::to_string(kMostWaitingBytes) + " bytes");
            // Nothing has changed yet, so a refused value is in neither waiting_ nor inForce_.
            return Outcome::Refused;
        }
        waiting_[key] = value;
        waitingBytes_ = bytes;
        {
            std::lock_guard memory(memoryMutex_);
            // Taken inside mutex_, in the header's lock order; dumpJson takes only memoryMutex_.
            inForce_[key] = value;
        }
        StorageFailure failure;
        writeWaitingNowLocked(failure);
        // A key still in waiting_ was not written, whether the file is closed, busy or refused the
        // write.
        if (waiting_.count(key) != 0) outcome = Outcome::Kept;
        report = noteOutcome("set('" + sanitizeForLog(key, kLoggedKeyBytes) + "') failed: ", failure);
    }
    // Runs after mutex_ is released, as the base class requires for telling UnstoredChanges.
    tell(report);
    return outcome;
}

void Config::readStoredLocked(Poco::Data::Session& session) {
    std::map<std::string, std::string> stored;
    try {
        std::string key;
        std::string value;
        Poco::Data::Statement select(session);
        // range(0, 1) fetches one row per execute, so rows read before an error are kept.
        select << "SELECT key, value FROM kv ORDER BY key", into(key), into(value), range(0, 1);
        while (!select.done()) {
            // A run that fetches no row leaves the outputs as they were: clear the key so that such a run
            // adds nothing.
            key.clear();
            select.execute();
            if (!key.empty()) stored[key] = value;
        }
    } catch (const Poco::Exception& e) {
        poco_warning(configLogger(), "reading the UI settings failed: " + e.displayText());
    } catch (const std::exception& e) {
        poco_warning(configLogger(), std::string("reading the UI settings failed: ") + e.what());
    }
    // What waits is newer than what is stored.
    for (const auto& [key, value] : waiting_) stored[key] = value;
    std::lock_guard memory(memoryMutex_);
    // A setting set in this run and already written stays as it was set.
    for (auto& [key, value] : inForce_) stored.insert({key, value});
    inForce_ = std::move(stored);
}

std::string Config::dumpJson() {
    Poco::JSON::Object object; // orders its members by key
    {
        std::lock_guard memory(memoryMutex_);
        for (const auto& [key, value] : inForce_) {
            if (!key.empty()) object.set(key, value);
        }
    }
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

} // namespace vantorel
