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

// How long opening a session may take; the connector also uses it as the busy time-out, so a writer
// waits for another session's write to finish instead of failing at once.
constexpr std::chrono::seconds kDatabaseOpenTimeout{60};

// Opens a new session on the database file through the SQLite connector (which the caller has
// registered), with `timeout` (whole seconds, at least one) as login and busy time-out.
std::unique_ptr<Poco::Data::Session> openSession(const std::string& path,
                                                 std::chrono::seconds timeout = kDatabaseOpenTimeout);

// Statements the caller executes at once on every new session.
Poco::Data::Statement enableWal(Poco::Data::Session& session);
Poco::Data::Statement setSynchronousNormal(Poco::Data::Session& session);

// Brings one component's tables up to the newest version in `steps`. Each step runs in a transaction
// of its own, so a failure keeps the steps committed before it and leaves no trace of itself; the
// failure is logged on "vantorel.db" and rethrown. A file migrated by a newer build is left untouched.
// Runs before the component is shared, so it takes no lock.
void applyMigrations(Poco::Data::Session& session, const std::string& component,
                     const std::vector<Migration>& steps);

// What every component's constructor does: registers the connector, opens a session, switches it to
// WAL with normal syncing and migrates the component. A failure is logged on `log` ("open <path>
// failed: ..." or "schema apply failed: ...") and rethrown.
std::unique_ptr<Poco::Data::Session> openComponentDatabase(const std::string& path, const std::string& component,
                                                           const std::vector<Migration>& steps, Poco::Logger& log,
                                                           std::chrono::seconds timeout = kDatabaseOpenTimeout);

} // namespace vantorel
