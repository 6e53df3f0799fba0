#pragma once

#include <Poco/Data/Session.h>
#include <Poco/Data/Statement.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Poco {
class Logger;
}

namespace vantorel {

// One numbered step of a component's schema. The steps of one list are in ascending version order;
// the table "schema_version" remembers, per component, the highest version applied.
struct Migration {
    std::int32_t version = 0;
    std::string_view description; // used in log lines
    std::function<void(Poco::Data::Session&)> apply;
};

// How long a session waits for another session's write to finish instead of failing at once (the busy
// time-out), and the most one attempt to open a file gets.
constexpr std::chrono::seconds kDatabaseOpenTimeout{60};
// How long one attempt to open a file that cannot be opened at all is tried before it fails.
constexpr std::chrono::seconds kDatabaseOpenAttempt{1};
// How long a statement waits for another program's lock on the file before it fails as busy. Short: what a
// write could not store waits in memory and is written again anyway, and a request that touches the database
// must be answered within a second and a half however long another program holds the file.
constexpr std::chrono::milliseconds kDatabaseBusyTimeout{400};

// Opens a new session on the database file through the SQLite connector (which the caller has
// registered), with at most kDatabaseOpenAttempt of `timeout` (whole seconds, at least one) for the open
// and kDatabaseBusyTimeout as busy time-out.
std::unique_ptr<Poco::Data::Session> openSession(const std::string& path,
                                                 std::chrono::seconds timeout = kDatabaseOpenTimeout);

// Statements the caller executes at once on every new session.
Poco::Data::Statement enableWal(Poco::Data::Session& session);
Poco::Data::Statement setSynchronousNormal(Poco::Data::Session& session);

// Brings one component's tables up to the newest version in `steps`. Each step runs in a transaction
// of its own, so a failure keeps the steps committed before it and leaves no trace of itself; the
// failure is logged on "vantorel.db" (unless `logFailure` is false: the caller reports it) and rethrown. A
// file migrated by a newer build is left untouched. Runs before the component is shared, so it takes no
// lock.
void applyMigrations(Poco::Data::Session& session, const std::string& component,
                     const std::vector<Migration>& steps, bool logFailure = true);

// What every component does to open the file: registers the connector, opens a session, switches it to
// WAL with normal syncing and migrates the component. A failure is logged on `log` ("open <path>
// failed: ..." or "schema apply failed: ...") unless `logFailure` is false, and rethrown.
std::unique_ptr<Poco::Data::Session> openComponentDatabase(const std::string& path, const std::string& component,
                                                           const std::vector<Migration>& steps, Poco::Logger& log,
                                                           std::chrono::seconds timeout = kDatabaseOpenTimeout,
                                                           bool logFailure = true);

// A session that reads the file at `path` as it lies on the disk and never writes anything, its journal
// files included: SQLite's "immutable" read-only open, which needs no room and no write access (a full disk,
// a read-only folder). For reading what a file holds while it cannot be opened for writing; whatever a
// write-ahead log beside it still holds is not seen. Throws like openSession.
std::unique_ptr<Poco::Data::Session> openReadOnlyView(const std::string& path,
                                                      std::chrono::seconds timeout = kDatabaseOpenTimeout);

// A session that reads the file at `path` with what the write-ahead log beside it still holds (a stop that
// had no room to fold it in, a killed run), for a disk without room to open it as usual: in exclusive
// locking mode, so that SQLite keeps the log's index in its own memory and never maps a shared-memory file,
// whose page a full disk may have no block for. It holds the file against every other session while it is
// open: read what is needed and close it. It writes nothing, and its close leaves the log as it was (the
// service's own session folds it in once it opens). Throws like openSession.
std::unique_ptr<Poco::Data::Session> openLogReadingView(const std::string& path,
                                                        std::chrono::seconds timeout = kDatabaseOpenTimeout);

// True when `failure` (an exception from opening or migrating) says the file is no database or its pages are
// damaged; a schema this SQLite cannot parse ("malformed database schema") is not damage.
bool isDamagedDatabase(const std::exception& failure);

// Moves the damaged database file at `path` aside as "<path>.bad-<time>" (platform::moveAside), its
// write-ahead log and shared-memory files with it ("<moved>-wal", "<moved>-shm": they belong to it and
// must never be read into a fresh file); returns the new path. Throws like platform::moveAside.
std::string moveDamagedDatabaseAside(const std::string& path);

} // namespace vantorel
