#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vantorel {

// What the service holds in memory and could not store yet, file by file. The writers of "vantorel.cfg",
// "settings.json" and "vantorel.db" report here when a write fails and again once it succeeded, and the
// service tells the browsers, so that an operator learns of it without any request waiting for the disk.
// One per process, like the writer of "vantorel.cfg" that reports into it.
class UnstoredChanges {
public:
    struct File {
        std::string path;
        // What is not stored, in the file's own terms: keys of vantorel.cfg, members of settings.json,
        // tables of the database.
        std::vector<std::string> items;
        // Why the last write failed, and its reason code (StorageFailure; empty when there is none).
        std::string reason;
        std::string reasonCode;
    };
    struct State {
        // Grows with every change, so that of two reports the later one can be told.
        std::uint64_t version = 0;
        // In path order; empty when everything is stored.
        std::vector<File> files;
    };

    static UnstoredChanges& instance();

    // `items` of the file at `path` are not stored because of `reason`; replaces what that file had
    // reported. No items: the same as stored(path). True when the record changed: the writer then calls
    // announce() once it holds no lock of its own. A writer records under the lock that orders its writes,
    // so that a failure is never recorded after the success that followed it.
    bool notStored(const std::string& path, std::vector<std::string> items, const std::string& reason,
                   const std::string& reasonCode = {});
    // Everything of the file at `path` is stored; true when the record changed.
    bool stored(const std::string& path);
    // The same for one `part` of a file that several writers share (the database's tables, each kept by
    // its own component): each part replaces only its own report, and the state shows the file once, with
    // the items of all its parts in part order, their distinct reasons, and the first part's reason code.
    bool notStored(const std::string& path, const std::string& part, std::vector<std::string> items,
                   const std::string& reason, const std::string& reasonCode = {});
    bool stored(const std::string& path, const std::string& part);
    State state() const;

    // Tells the listener that the state changed; it reads the state as it is then.
    void announce();
    // The one listener, called one call at a time (empty: no one). Returns only once a call under way has
    // ended, so that what the old listener used may go.
    void setListener(std::function<void()> listener);

private:

    mutable std::mutex mutex_;
    // By path, then by part ("" for a file with one writer).
    std::map<std::string, std::map<std::string, File>> files_;
    std::uint64_t version_ = 0;

    // Held while the listener runs. Lock order: listenerMutex_ is never taken under mutex_.
    std::mutex listenerMutex_;
    std::function<void()> listener_;
};

} // namespace vantorel
