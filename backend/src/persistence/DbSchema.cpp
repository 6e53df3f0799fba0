#include "persistence/DbSchema.h"

#include "core/LogSanitizer.h"

#include <algorithm>

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <string>

using namespace Poco::Data::Keywords;

namespace vantorel {

namespace {

Poco::Logger& dbLogger() { return Poco::Logger::get("vantorel.db"); }


} // namespace

std::unique_ptr<Poco::Data::Session> openSession(const std::string& path, std::chrono::seconds timeout) {
    const auto seconds = static_cast<std::size_t>(std::max<std::chrono::seconds::rep>(timeout.count(), 1));
    return std::make_unique<Poco::Data::Session>("SQLite", path, seconds);
}

Poco::Data::Statement enableWal(Poco::Data::Session& session) {
    return (session << "PRAGMA journal_mode = WAL");
}

Poco::Data::Statement setSynchronousNormal(Poco::Data::Session& session) {
    return (session << "PRAGMA synchronous  = NORMAL");
}

void applyMigrations(Poco::Data::Session& session, const std::string& component,
                     const std::vector<Migration>& steps) {
    if (!session.isConnected()) {
        throw Poco::Data::NotConnectedException("database session for " + component);
    }
    Poco::Logger& log = dbLogger();

    session << "CREATE TABLE IF NOT EXISTS schema_version (  component   TEXT PRIMARY KEY,  version     INTEGER "
               "NOT NULL,  applied_at  TEXT NOT NULL DEFAULT (datetime('now')))",
        now;

    std::int32_t current = 0; // stays 0 when the component has no row yet
    session << "SELECT version FROM schema_version WHERE component = ?", into(current), bind(component), now;

    const std::int32_t newest = steps.empty() ? 0 : steps.back().version;
    if (newest < current) {
        poco_warning(log, "db: " + component + " was migrated to version " + std::to_string(current) +
                              " by a NEWER build; this one knows " + std::to_string(newest) +
                              ". Nothing is changed. Columns added since are written by their defaults, so rows "
                              "this build writes will be incomplete for the newer one.");
        return;
    }
    if (newest == current) return;

    std::int32_t lastApplied = current;
    for (const Migration& step : steps) {
        if (step.version <= lastApplied) continue;
        const std::string label = std::to_string(step.version) + " (" + std::string(step.description) + ")";
        try {
            session.begin();
            step.apply(session);
            session << "INSERT INTO schema_version (component, version, applied_at) VALUES (?, ?, datetime('now')) "
                       "ON CONFLICT(component) DO UPDATE SET   version = excluded.version, applied_at = "
                       "excluded.applied_at",
                bind(component), bind(step.version), now;
            session.commit();
        } catch (...) {
            try {
                session.rollback();
            } catch (...) {
                // The step's own error is the one worth reporting; a failed rollback (for instance when
                // the transaction never began) adds nothing to it.
            }
            poco_error(log, "db: " + component + " migration to version " + label + " failed");
            throw;
        }
        poco_information(log, "db: " + component + " schema at version " + label);
        lastApplied = step.version;
    }
}

std::unique_ptr<Poco::Data::Session> openComponentDatabase(const std::string& path, const std::string& component,
                                                           const std::vector<Migration>& steps, Poco::Logger& log,
                                                           std::chrono::seconds timeout) {
    Poco::Data::SQLite::Connector::registerConnector();
    std::unique_ptr<Poco::Data::Session> session;
    try {
        session = openSession(path, timeout);
    } catch (const Poco::Exception& e) {
        // The path comes from vantorel.cfg, and the library's text may quote it.
        poco_error(log, "open " + sanitizeForLog(path, kLoggedPathBytes) + " failed: " +
                            sanitizeForLog(e.displayText(), kLoggedPathBytes));
        throw;
    } catch (const std::exception& e) {
        poco_error(log, "open " + sanitizeForLog(path, kLoggedPathBytes) + " failed: " +
                            sanitizeForLog(e.what(), kLoggedPathBytes));
        throw;
    }
    try {
        enableWal(*session).execute();
        setSynchronousNormal(*session).execute();
        applyMigrations(*session, component, steps);
    } catch (const Poco::Exception& e) {
        poco_error(log, "schema apply failed: " + e.displayText());
        throw;
    } catch (const std::exception& e) {
        poco_error(log, std::string("schema apply failed: ") + e.what());
        throw;
    }
    return session;
}

} // namespace vantorel
