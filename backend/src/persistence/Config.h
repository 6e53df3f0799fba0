#pragma once

#include "persistence/DbSchema.h"

#include <Poco/Data/Session.h>

#include <memory>
#include <mutex>
#include <string>

namespace vantorel {

// The web interface's own settings: a flat table of text keys and text values ("kv") in the
// service's database. It does not interpret the keys; it only seeds the three defaults.
// Shared by the service and the HTTP worker threads; every operation holds the one mutex.
class Config {
public:
    // Opens a session of its own on the database file and brings the "config" tables up to date.
    // Throws (after logging) when the file cannot be opened or the schema cannot be applied.
    // `openTimeout` bounds the wait for a file that cannot be opened (the service keeps the default).
    explicit Config(const std::string& path, std::chrono::seconds openTimeout = kDatabaseOpenTimeout);

    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Inserts or replaces one pair; false (logged) when the database refused the write.
    bool set(const std::string& key, const std::string& value);

    // The whole table as one compact JSON object of strings, members in key order. Rows with an empty
    // key are left out; a database error is logged and the members read until then are kept.
    std::string dumpJson();

    // Step 1 of the "config" schema: the table and its default rows.
    static void applySchema(Poco::Data::Session& session);

private:
    std::string path_;
    std::mutex mutex_;
    std::unique_ptr<Poco::Data::Session> session_;
};

} // namespace vantorel
