#pragma once

#include "persistence/DatabaseComponent.h"
#include "persistence/DbSchema.h"

#include <Poco/Data/Session.h>

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel {

// The web interface's own settings: a flat table of text keys and text values ("kv") in the
// service's database. It does not interpret the keys; it only seeds the three defaults.
// Shared by the service and the HTTP worker threads; every operation holds the one mutex.
//
// A setting is in force once it is set, whether or not the database takes it now: one the database
// cannot take (the file not open, a write refused by a full disk) waits in memory, is read back from
// there, and is written by the next write, by the retries (DatabaseComponent) and at the stop; until then
// UnstoredChanges names its key. Only a setting that would make what waits larger than kMostWaitingBytes
// is refused.
class Config : public DatabaseComponent {
public:
    // Opens a session of its own on the database file and brings the "config" tables up to date; a file
    // that cannot be opened is logged and opened later (DatabaseComponent). Throws only when no thread can
    // be started. `openTimeout` bounds the wait for a file that cannot be opened (the service keeps the
    // default).
    explicit Config(const std::string& path, std::chrono::seconds openTimeout = kDatabaseOpenTimeout);
    ~Config() override;

    enum class Outcome {
        Stored, // in the database
        Kept,   // in force and waiting in memory to be written
        Refused // not in force: what waits would grow beyond kMostWaitingBytes
    };

    // Inserts or replaces one pair.
    Outcome set(const std::string& key, const std::string& value);

    // The whole table as one compact JSON object of strings, members in key order, the settings that wait
    // to be written over the stored ones. Rows with an empty key are left out. Served from memory: the table
    // is read when the file is opened (a database error is logged and the members read until then are kept);
    // while the file is not open the stored settings are read from it as it was left, where it can be read;
    // otherwise only those that wait are known.
    std::string dumpJson();

    // At most this many bytes of keys and values wait in memory.
    static constexpr std::size_t kMostWaitingBytes = 1 << 20;

    // Step 1 of the "config" schema: the table and its default rows.
    static void applySchema(Poco::Data::Session& session);

private:
    bool writeWaitingLocked(Poco::Data::Session& session, StorageFailure& failure) override;
    std::vector<std::string> waitingItemsLocked() const override;
    std::string waitingCountLocked() const override;
    void dropWaitingLocked() override;

    void readStoredLocked(Poco::Data::Session& session) override;

    std::map<std::string, std::string> waiting_; // guarded by mutex_
    std::size_t waitingBytes_ = 0;               // guarded by mutex_

    // Every setting in force (the stored ones as last read, with what was set since): reads are served from
    // here and never wait for the database or for a write that waits for it. Lock order: mutex_ -> memoryMutex_.
    mutable std::mutex memoryMutex_;
    std::map<std::string, std::string> inForce_; // guarded by memoryMutex_
};

} // namespace vantorel
