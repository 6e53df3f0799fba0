#pragma once

// Header-only: a disk error under SQLite, for tests of what a database component does when the file's
// pages cannot be read. While an object lives, a file system of SQLite's own ("VFS") wrapping the default
// one is the default: every file is opened and handled by the one it wraps, except that reads of the
// database file at `path` fail with SQLITE_IOERR_READ while failing() is set (from the start). Only
// connections opened while it lives go through it: destroy it after them.

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>

namespace vantorel::test {

class SqliteReadErrors {
public:
    explicit SqliteReadErrors(std::string path) : path_(std::move(path)) {
        wrapped_ = ::sqlite3_vfs_find(nullptr);
        if (wrapped_ == nullptr) return;
        vfs_ = *wrapped_;
        vfs_.zName = "vantorel-test-read-errors";
        vfs_.szOsFile = static_cast<int>(sizeof(File)) + wrapped_->szOsFile;
        vfs_.pAppData = this;
        vfs_.xOpen = &SqliteReadErrors::open;
        vfs_.pNext = nullptr;
        registered_ = ::sqlite3_vfs_register(&vfs_, 1) == SQLITE_OK;
    }

    ~SqliteReadErrors() {
        if (!registered_) return;
        ::sqlite3_vfs_unregister(&vfs_);
        ::sqlite3_vfs_register(wrapped_, 1);
    }

    SqliteReadErrors(const SqliteReadErrors&) = delete;
    SqliteReadErrors& operator=(const SqliteReadErrors&) = delete;

    bool registered() const { return registered_; }
    void setFailing(bool failing) { failing_.store(failing); }
    bool failing() const { return failing_.load(); }
    // How many reads of the file were failed so far.
    int failedReads() const { return failedReads_.load(); }

private:
    // The wrapped file follows this header in the memory SQLite gives for a file.
    struct File {
        sqlite3_file base;
        SqliteReadErrors* owner;
        bool target;
        sqlite3_file* wrapped() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static File* as(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
    static sqlite3_file* inner(sqlite3_file* file) { return as(file)->wrapped(); }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<SqliteReadErrors*>(vfs->pAppData);
        File* shim = as(file);
        std::memset(shim, 0, sizeof(File));
        shim->owner = self;
        shim->target = name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && self->path_ == name;
        const int result = self->wrapped_->xOpen(self->wrapped_, name, shim->wrapped(), flags, outFlags);
        // SQLite closes a file only when its methods are set.
        shim->base.pMethods = shim->wrapped()->pMethods != nullptr ? &methods() : nullptr;
        return result;
    }

    static int close(sqlite3_file* file) { return inner(file)->pMethods->xClose(inner(file)); }
    static int read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
        File* shim = as(file);
        if (shim->target && shim->owner->failing_.load()) {
            shim->owner->failedReads_.fetch_add(1);
            return SQLITE_IOERR_READ;
        }
        return inner(file)->pMethods->xRead(inner(file), data, amount, offset);
    }
    static int write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
        return inner(file)->pMethods->xWrite(inner(file), data, amount, offset);
    }
    static int truncate(sqlite3_file* file, sqlite3_int64 size) {
        return inner(file)->pMethods->xTruncate(inner(file), size);
    }
    static int sync(sqlite3_file* file, int flags) { return inner(file)->pMethods->xSync(inner(file), flags); }
    static int fileSize(sqlite3_file* file, sqlite3_int64* size) {
        return inner(file)->pMethods->xFileSize(inner(file), size);
    }
    static int lock(sqlite3_file* file, int level) { return inner(file)->pMethods->xLock(inner(file), level); }
    static int unlock(sqlite3_file* file, int level) { return inner(file)->pMethods->xUnlock(inner(file), level); }
    static int checkReservedLock(sqlite3_file* file, int* out) {
        return inner(file)->pMethods->xCheckReservedLock(inner(file), out);
    }
    static int fileControl(sqlite3_file* file, int op, void* arg) {
        return inner(file)->pMethods->xFileControl(inner(file), op, arg);
    }
    static int sectorSize(sqlite3_file* file) { return inner(file)->pMethods->xSectorSize(inner(file)); }
    static int deviceCharacteristics(sqlite3_file* file) {
        return inner(file)->pMethods->xDeviceCharacteristics(inner(file));
    }
    static int shmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
        return inner(file)->pMethods->xShmMap(inner(file), page, size, extend, out);
    }
    static int shmLock(sqlite3_file* file, int offset, int n, int flags) {
        return inner(file)->pMethods->xShmLock(inner(file), offset, n, flags);
    }
    static void shmBarrier(sqlite3_file* file) { inner(file)->pMethods->xShmBarrier(inner(file)); }
    static int shmUnmap(sqlite3_file* file, int deleteFlag) {
        return inner(file)->pMethods->xShmUnmap(inner(file), deleteFlag);
    }
    // Pages are read through xRead while reads fail: no mapped page lets one by.
    static int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
        File* shim = as(file);
        if (shim->target && shim->owner->failing_.load()) {
            *out = nullptr;
            return SQLITE_OK;
        }
        return inner(file)->pMethods->xFetch(inner(file), offset, amount, out);
    }
    static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
        return inner(file)->pMethods->xUnfetch(inner(file), offset, page);
    }

    // The default file system's files are of version 3; a wrapped one of a lower version never gets here
    // (the default one is the system's).
    static const sqlite3_io_methods& methods() {
        static const sqlite3_io_methods table = {3,        &close,       &read,       &write,    &truncate,
                                                 &sync,    &fileSize,    &lock,       &unlock,   &checkReservedLock,
                                                 &fileControl, &sectorSize, &deviceCharacteristics, &shmMap,
                                                 &shmLock, &shmBarrier,  &shmUnmap,   &fetch,    &unfetch};
        return table;
    }

    std::string path_;
    sqlite3_vfs* wrapped_ = nullptr;
    sqlite3_vfs vfs_{};
    bool registered_ = false;
    std::atomic<bool> failing_{true};
    std::atomic<int> failedReads_{0};
};

} // namespace vantorel::test
