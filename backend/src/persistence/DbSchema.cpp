#include "persistence/DbSchema.h"

#include "core/LogSanitizer.h"
#include "platform/files/DurableFile.h"

#include <algorithm>

#include <Poco/Data/DataException.h>
#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Data/SQLite/Utility.h>
#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Poco::Data::Keywords;

namespace vantorel {

namespace {

Poco::Logger& dbLogger() { return Poco::Logger::get("vantorel.db"); }


} // namespace

std::unique_ptr<Poco::Data::Session> openSession(const std::string& path, std::chrono::seconds timeout) {
    const auto seconds = static_cast<std::size_t>(std::max<std::chrono::seconds::rep>(timeout.count(), 1));
    // The connector tries a file that cannot be opened at all (a folder not there) again and again for as
    // long as its login time-out: one attempt gets a second of it, so that a service starting without its
    // database is not held up; the busy time-out, which makes a writer wait for another session's write,
    // gets the whole time.
    const auto attempt = std::min<std::size_t>(seconds, static_cast<std::size_t>(kDatabaseOpenAttempt.count()));
    auto session = std::make_unique<Poco::Data::Session>("SQLite", path, attempt);
    // Another program's lock is waited for briefly only (the connector's own setting counts whole seconds).
    ::sqlite3_busy_timeout(Poco::Data::SQLite::Utility::dbHandle(*session),
                           static_cast<int>(kDatabaseBusyTimeout.count()));
    return session;
}

Poco::Data::Statement enableWal(Poco::Data::Session& session) {
    return (session << "PRAGMA journal_mode = WAL");
}

Poco::Data::Statement setSynchronousNormal(Poco::Data::Session& session) {
    return (session << "PRAGMA synchronous  = NORMAL");
}

void applyMigrations(Poco::Data::Session& session, const std::string& component,
                     const std::vector<Migration>& steps, bool logFailure) {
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
            if (logFailure) {
                poco_error(log, "db: " + component + " migration to version " + label + " failed");
            }
            throw;
        }
        poco_information(log, "db: " + component + " schema at version " + label);
        lastApplied = step.version;
    }
}

std::unique_ptr<Poco::Data::Session> openComponentDatabase(const std::string& path, const std::string& component,
                                                           const std::vector<Migration>& steps, Poco::Logger& log,
                                                           std::chrono::seconds timeout, bool logFailure) {
    Poco::Data::SQLite::Connector::registerConnector();
    std::unique_ptr<Poco::Data::Session> session;
    try {
        session = openSession(path, timeout);
    } catch (const Poco::Exception& e) {
        // The path comes from vantorel.cfg, and the library's text may quote it.
        if (logFailure) {
            poco_error(log, "open " + sanitizeForLog(path, kLoggedPathBytes) + " failed: " +
                                sanitizeForLog(e.displayText(), kLoggedPathBytes));
        }
        throw;
    } catch (const std::exception& e) {
        if (logFailure) {
            poco_error(log, "open " + sanitizeForLog(path, kLoggedPathBytes) + " failed: " +
                                sanitizeForLog(e.what(), kLoggedPathBytes));
        }
        throw;
    }
    // A file it may read but not write (left owned by another user with mode 644, as "sudo cp" leaves it)
    // SQLite opens for reading without a word: every write would then wait on that session for good, even
    // once the owner is mended. Such a file is not open for the service: it is read as it was left, and
    // opened again, for writing, by a later attempt.
    if (::sqlite3_db_readonly(Poco::Data::SQLite::Utility::dbHandle(*session), "main") == 1) {
        // Why, as the file system tells this process (its file-system user, which access() does not ask).
        std::string cause = "opened read-only";
        const int probe = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (probe < 0) {
            cause = std::strerror(errno);
        } else {
            ::close(probe);
        }
        const std::string text = "the file cannot be written (" + cause + ")";
        if (logFailure) {
            poco_error(log, "open " + sanitizeForLog(path, kLoggedPathBytes) + " failed: " + text);
        }
        throw Poco::Data::SQLite::ReadOnlyException(text);
    }
    try {
        enableWal(*session).execute();
        setSynchronousNormal(*session).execute();
        applyMigrations(*session, component, steps, logFailure);
    } catch (const Poco::Exception& e) {
        if (logFailure) {
            poco_error(log, "schema apply failed: " + e.displayText());
        }
        throw;
    } catch (const std::exception& e) {
        if (logFailure) {
            poco_error(log, std::string("schema apply failed: ") + e.what());
        }
        throw;
    }
    return session;
}

namespace {

// A URI naming the file: the characters a URI gives a meaning of its own are written as escapes.
std::string fileUri(const std::string& path) {
    std::string uri = "file:";
    static const char* kHex = "0123456789ABCDEF";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 0x0F];
        } else {
            uri += c;
        }
    }
    return uri;
}

} // namespace

std::unique_ptr<Poco::Data::Session> openReadOnlyView(const std::string& path, std::chrono::seconds timeout) {
    Poco::Data::SQLite::Connector::registerConnector();
    return openSession(fileUri(path) + "?mode=ro&immutable=1", timeout);
}

std::unique_ptr<Poco::Data::Session> openLogReadingView(const std::string& path, std::chrono::seconds timeout) {
    Poco::Data::SQLite::Connector::registerConnector();
    // Writable, never created: a read-only session cannot take the exclusive lock the mode needs. The mode
    // is set before anything is read, as SQLite opens the log at the first read and keeps its index where
    // the mode says then.
    std::unique_ptr<Poco::Data::Session> session = openSession(fileUri(path) + "?mode=rw", timeout);
    // A reader only: its close leaves the log as it found it, for the service's own session to fold in.
    ::sqlite3_db_config(Poco::Data::SQLite::Utility::dbHandle(*session), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1,
                        nullptr);
    *session << "PRAGMA locking_mode = EXCLUSIVE", now;
    // The first read takes the lock and reads the log: a file that cannot be had so fails here.
    int objects = 0;
    *session << "SELECT count(*) FROM sqlite_master", into(objects), now;
    return session;
}

bool isDamagedDatabase(const std::exception& failure) {
    // The connector turns both SQLITE_CORRUPT and SQLITE_NOTADB into this one.
    const auto* corrupt = dynamic_cast<const Poco::Data::SQLite::CorruptImageException*>(&failure);
    if (corrupt == nullptr) return false;
    // A schema this SQLite cannot parse (a view or trigger in a newer syntax, say) is reported as corrupt
    // too, but its pages are sound: the file is the operator's as it is, and a newer SQLite reads it.
    return corrupt->displayText().find("malformed database schema") == std::string::npos;
}

std::string moveDamagedDatabaseAside(const std::string& path) {
    const std::string moved = platform::moveAside(path);
    for (const char* journal : {"-wal", "-shm"}) {
        struct stat info {};
        if (::lstat((path + journal).c_str(), &info) != 0) continue;
        platform::renameSynced(path + journal, moved + journal);
    }
    return moved;
}

} // namespace vantorel
