// The stored files that exist but cannot be read: a read that fails (a file left owned by root with mode
// 600 for a service that runs as another user, a disk error) says nothing about what the file holds, so the
// file is never moved aside, replaced or written over, and the failure is named with its cause; only what
// was read and does not parse moves a file aside. One table over the files, the ways a read fails and the
// moment it fails (the start, or a write that reads the file first). Access is refused for real (the
// reading thread's file-system user is "nobody", which drops root's right to read any file); a disk error
// comes through the file-system seam, and for the database, which SQLite reads itself, through a file
// system of SQLite's own that fails its page reads.
#include "persistence/CfgWriter.h"
#include "persistence/Config.h"
#include "persistence/Settings.h"
#include "persistence/UnstoredChanges.h"
#include "platform/files/DurableFile.h"
#include "web/UiAuth.h"

#include "support/BoundedWait.h"
#include "support/LogTap.h"
#include "support/Peers.h"
#include "support/SqliteReadErrors.h"

#include <Poco/Data/SQLite/Connector.h>
#include <Poco/Data/Session.h>
#include <Poco/DirectoryIterator.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
namespace unreadable_stored_files_test {
using namespace vantorel;
using namespace Poco::Data::Keywords;

namespace {

constexpr uid_t kNobody = 65534;

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Runs `body` on a thread whose file accesses are those of "nobody"; threads it starts inherit that.
void asNobody(const std::function<void()>& body) {
    std::thread thread([&] {
        ::setfsgid(kNobody);
        ::setfsuid(kNobody);
        body();
    });
    thread.join();
}

// The system's own calls, except that reading the file at `path` fails with EIO once it is open.
class DiskErrorOnRead : public platform::FileSystemCalls {
public:
    explicit DiskErrorOnRead(std::string path) : path_(std::move(path)) { platform::setFileSystemCallsForTesting(this); }
    ~DiskErrorOnRead() override { platform::setFileSystemCallsForTesting(nullptr); }

    int open(const char* path, int flags, mode_t mode) override {
        const int fd = ::open(path, flags, mode);
        if (fd >= 0 && path_ == path) {
            std::lock_guard<std::mutex> lock(mutex_);
            failing_.insert(fd);
        }
        return fd;
    }
    ssize_t read(int fd, void* data, size_t size) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failing_.count(fd) != 0) {
                errno = EIO;
                return -1;
            }
        }
        return ::read(fd, data, size);
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failing_.erase(fd);
        }
        return ::close(fd);
    }
    int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
    ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
    int fsync(int fd) override { return ::fsync(fd); }
    int rename(const char* from, const char* to) override { return ::rename(from, to); }

private:
    const std::string path_;
    std::mutex mutex_;
    std::set<int> failing_;
};

enum class Failure { AccessDenied, DiskError, DoesNotParse };

const char* nameOf(Failure failure) {
    switch (failure) {
        case Failure::AccessDenied: return "EACCES";
        case Failure::DiskError: return "EIO";
        case Failure::DoesNotParse: return "does not parse";
    }
    return "?";
}

// What became of the file, and what was said about it.
struct Outcome {
    bool moved = false;   // a ".bad-" copy appeared beside it
    bool written = false; // its bytes changed
};

// A folder "nobody" may write, as the service's own folders are, holding the file at `name` with `bytes`,
// owned by root with mode 600 when access is to be refused.
struct StoredFile {
    vantorel::test::TemporaryFolder folder;
    std::string path;
    std::string bytes;

    StoredFile(const std::string& name, std::string content, Failure failure) : path(folder.file(name)), bytes(std::move(content)) {
        EXPECT_EQ(::chown(folder.path().c_str(), kNobody, kNobody), 0);
        writeBytes(path, bytes);
        if (failure == Failure::AccessDenied) {
            EXPECT_EQ(::chown(path.c_str(), 0, 0), 0);
            EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
        } else {
            EXPECT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        }
    }

    Outcome outcome() const {
        Outcome result;
        const std::string name = path.substr(path.find_last_of('/') + 1);
        for (Poco::DirectoryIterator it(folder.path()), end; it != end; ++it) {
            if (it.name().rfind(name + ".bad-", 0) == 0) result.moved = true;
        }
        result.written = readBytes(path) != bytes;
        return result;
    }
};

// Runs `body` as the service would meet the failure: as "nobody" when access is refused, with reads of the
// file failing with EIO for a disk error, as it is for content that does not parse.
void meet(Failure failure, const std::string& path, const std::function<void()>& body) {
    if (failure == Failure::AccessDenied) {
        asNobody(body);
    } else if (failure == Failure::DiskError && path.size() > 3 && path.compare(path.size() - 3, 3, ".db") == 0) {
        // SQLite reads its files itself, below the seam: its pages fail through a file system of its own.
        vantorel::test::SqliteReadErrors errors(path);
        ASSERT_TRUE(errors.registered());
        body();
        EXPECT_GT(errors.failedReads(), 0) << "no read of the database failed";
    } else if (failure == Failure::DiskError) {
        DiskErrorOnRead errors(path);
        body();
    } else {
        body();
    }
}

std::string sqliteDatabase() {
    vantorel::test::TemporaryFolder scratch;
    {
        Config config(scratch.file("made.db"));
        config.set("ui.mode", "light");
    }
    return readBytes(scratch.file("made.db"));
}

// A database whose schema this SQLite cannot parse: a view in a syntax it does not know, its pages sound.
std::string databaseWithUnknownSyntax() {
    vantorel::test::TemporaryFolder scratch;
    {
        Config config(scratch.file("made.db"));
    }
    {
        Poco::Data::SQLite::Connector::registerConnector();
        Poco::Data::Session session("SQLite", scratch.file("made.db"));
        session << "PRAGMA journal_mode = DELETE", now;
        session << "PRAGMA writable_schema = ON", now;
        session << "INSERT INTO sqlite_master (type, name, tbl_name, rootpage, sql) VALUES ('view', 'later', "
                   "'later', 0, 'CREATE VIEW later AS SELECT a FROM kv WINDOW FUTURE SYNTAX HERE')",
            now;
        session << "PRAGMA writable_schema = OFF", now;
    }
    return readBytes(scratch.file("made.db"));
}

// Whether UnstoredChanges names anything of the file at `path` as not stored.
bool unstored(const std::string& path) {
    for (const UnstoredChanges::File& file : UnstoredChanges::instance().state().files) {
        if (file.path == path && !file.items.empty()) return true;
    }
    return false;
}

} // namespace

TEST(UnreadableStoredFiles, OnlyWhatDoesNotParseIsMovedAsideAndAFileThatCannotBeReadIsNeverWrittenOver) {
    ASSERT_EQ(::geteuid(), 0u) << "refusing access to a file as another user needs root (the tests run as root)";
    struct Case {
        std::string file;
        Failure failure;
        bool moved;
        bool written;
        std::string reported; // a line of the log holds this (the path is put in front of it where it stands)
    };
    const Case cases[] = {
        {"settings.json", Failure::AccessDenied, false, false, "cannot read '@': "},
        {"settings.json", Failure::DiskError, false, false, "cannot read '@': "},
        {"settings.json", Failure::DoesNotParse, true, true, "'@' could not be used and was moved aside to '"},
        {"vantorel.cfg", Failure::AccessDenied, false, false, "setKey: cannot read '@' ("},
        {"vantorel.cfg", Failure::DiskError, false, false, "setKey: cannot read '@' ("},
        {"ui_password.dat", Failure::AccessDenied, false, false, "ui_password.dat cannot be read ("},
        {"ui_password.dat", Failure::DiskError, false, false, "ui_password.dat cannot be read ("},
        {"ui_password.dat", Failure::DoesNotParse, false, false, "ui_password.dat is malformed"},
        {"vantorel.db", Failure::AccessDenied, false, false, "' cannot be opened ("},
        {"vantorel.db", Failure::DiskError, false, false,
         "' cannot be opened (Connection attempt failed: I/O error: disk I/O error) -- the service runs without it"},
        {"vantorel.db", Failure::DoesNotParse, true, true, "is no database or is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " / " + nameOf(c.failure));
        vantorel::test::ScopedLogTap log({"vantorel.settings", "vantorel.cfg", "UiAuth", "vantorel.config",
                                          "vantorel.db"});
        std::string content;
        if (c.file == "settings.json") {
            content = c.failure == Failure::DoesNotParse ? R"({"presets": {},})" : R"({"chainOrder": ["eq"]})";
        } else if (c.file == "vantorel.cfg") {
            content = "port = 9000\nvantorel.enabled = true\n";
        } else if (c.file == "ui_password.dat") {
            content = c.failure == Failure::DoesNotParse ? "not a record" : "pbkdf2$10$" + std::string(32, 'a') + "$" + std::string(64, 'b');
        } else {
            content = c.failure == Failure::DoesNotParse ? std::string(8192, 'x') : sqliteDatabase();
        }
        StoredFile stored(c.file, content, c.failure);
        UiAuth::resetForTesting();

        meet(c.failure, stored.path, [&] {
            if (c.file == "settings.json") {
                // The start, then a change and the stop's last save.
                Settings settings(stored.path);
                settings.setChainOrder({"eq", "glue"});
                settings.finish("the stop");
                // What this run could not store is named as lost, never written over the file.
                if (c.failure != Failure::DoesNotParse) {
                    EXPECT_EQ(log->count("-- lost at the stop: activePreset, banks, chainOrder"), 1) << log->dump();
                }
            } else if (c.file == "vantorel.cfg") {
                // A write reads the file first.
                EXPECT_FALSE(CfgWriter::apply(stored.path, {{"vantorel.deviceIn", "desk"}}));
            } else if (c.file == "ui_password.dat") {
                UiAuth::load(stored.path);
                EXPECT_FALSE(UiAuth::hasPassword());
                if (c.failure != Failure::DoesNotParse) {
                    EXPECT_FALSE(UiAuth::unreadableCause().empty());
                    // The operator's password is only unreadable: no other one is written over it.
                    EXPECT_FALSE(UiAuth::setPassword("another"));
                }
            } else {
                Config config(stored.path, std::chrono::seconds(1));
                EXPECT_EQ(config.set("ui.theme", "x"), c.moved ? Config::Outcome::Stored : Config::Outcome::Kept);
                config.finish("the stop");
            }
        });

        const Outcome outcome = stored.outcome();
        EXPECT_EQ(outcome.moved, c.moved);
        EXPECT_EQ(outcome.written, c.written);
        std::string reported = c.reported;
        if (const std::size_t at = reported.find('@'); at != std::string::npos) reported.replace(at, 1, stored.path);
        EXPECT_TRUE(log->contains(reported)) << log->dump();
        UiAuth::resetForTesting();
    }
}

// A database whose schema this SQLite cannot parse is the operator's as it is (a newer SQLite reads it): it
// is kept, and the service runs without it as with one another program holds.
TEST(UnreadableStoredFiles, ADatabaseWithASchemaThisSqliteCannotParseIsKeptAndRunWithout) {
    vantorel::test::TemporaryFolder folder;
    const std::string path = folder.file("vantorel.db");
    const std::string bytes = databaseWithUnknownSyntax();
    writeBytes(path, bytes);
    vantorel::test::ScopedLogTap log({"vantorel.config", "vantorel.db"});
    {
        Config config(path, std::chrono::seconds(1));
        EXPECT_FALSE(config.isOpen());
        EXPECT_EQ(config.set("ui.theme", "x"), Config::Outcome::Kept);
        config.finish("the stop");
    }
    EXPECT_TRUE(log->contains("malformed database schema")) << log->dump();
    EXPECT_FALSE(log->contains("is no database or is damaged")) << log->dump();
    EXPECT_EQ(readBytes(path), bytes);
    for (Poco::DirectoryIterator it(folder.path()), end; it != end; ++it) {
        EXPECT_EQ(it.name().find(".bad-"), std::string::npos) << it.name();
    }
}

// A database it may read but not write (left owned by root with mode 644, as "sudo cp" leaves it): SQLite
// would open it for reading without a word, and every write would wait on that session even once the owner
// is mended. It is read as it was left, what is written waits, and once the file can be written it is
// opened for writing and what waited is written, nothing moved aside.
TEST(UnreadableStoredFiles, ADatabaseThatCanBeReadButNotWrittenIsOpenedOnceItCanBeAndWhatWaitedIsWritten) {
    ASSERT_EQ(::geteuid(), 0u) << "refusing access to a file as another user needs root (the tests run as root)";
    StoredFile stored("vantorel.db", sqliteDatabase(), Failure::AccessDenied);
    ASSERT_EQ(::chmod(stored.path.c_str(), 0644), 0);
    vantorel::test::ScopedLogTap log({"vantorel.config", "vantorel.db"});

    std::mutex mutex;
    std::condition_variable changed;
    bool refused = false;
    bool mended = false;
    bool written = false;
    std::thread service([&] {
        ::setfsgid(kNobody);
        ::setfsuid(kNobody);
        Config config(stored.path, std::chrono::seconds(1));
        config.setRetryDelayForTesting(std::chrono::milliseconds(20));
        EXPECT_FALSE(config.isOpen());
        // What the file holds is read all the same; what is written waits.
        EXPECT_NE(config.dumpJson().find(R"("ui.mode":"light")"), std::string::npos) << config.dumpJson();
        EXPECT_EQ(config.set("ui.theme", "x"), Config::Outcome::Kept);
        std::unique_lock lock(mutex);
        refused = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return mended; })) << "the owner was not mended";
        lock.unlock();
        written = vantorel::test::waitBounded([&] { return config.isOpen() && !unstored(stored.path); },
                                              std::chrono::seconds(10));
        config.finish("the stop");
    });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return refused; })) << "the start did not return";
        // The operator mends the owner while the service runs.
        EXPECT_EQ(::chown(stored.path.c_str(), kNobody, kNobody), 0);
        mended = true;
        changed.notify_all();
    }
    service.join();
    EXPECT_TRUE(written) << "what waited was not written once the file could be written\n" << log->dump();
    EXPECT_TRUE(log->contains("the file cannot be written (Permission denied)")) << log->dump();
    EXPECT_FALSE(log->contains("lost at the stop")) << log->dump();
    EXPECT_FALSE(stored.outcome().moved);
    Config reopened(stored.path);
    EXPECT_NE(reopened.dumpJson().find(R"("ui.theme":"x")"), std::string::npos) << reopened.dumpJson();
    EXPECT_NE(reopened.dumpJson().find(R"("ui.mode":"light")"), std::string::npos) << reopened.dumpJson();
}

// A disk error that comes while the service runs (the file's pages cannot be read for a while) says nothing
// about what the file holds either: a session opened meanwhile (the other component's, a retry) fails and
// runs without the file, which is never moved aside; the setting made meanwhile is in force at once and
// is in the file once reads work again.
TEST(UnreadableStoredFiles, ADiskErrorWhileTheServiceRunsKeepsTheDatabaseAndLosesNoSetting) {
    vantorel::test::TemporaryFolder folder;
    const std::string path = folder.file("vantorel.db");
    writeBytes(path, sqliteDatabase());
    vantorel::test::ScopedLogTap log({"vantorel.config", "vantorel.db"});
    {
        vantorel::test::SqliteReadErrors errors(path);
        ASSERT_TRUE(errors.registered());
        errors.setFailing(false);
        Config running(path, std::chrono::seconds(1));
        ASSERT_TRUE(running.isOpen());
        errors.setFailing(true);
        {
            Config opened(path, std::chrono::seconds(1));
            EXPECT_FALSE(opened.isOpen());
            EXPECT_GT(errors.failedReads(), 0);
            EXPECT_EQ(opened.set("ui.theme", "dark"), Config::Outcome::Kept);
            EXPECT_NE(opened.dumpJson().find(R"("ui.theme":"dark")"), std::string::npos) << opened.dumpJson();
            errors.setFailing(false);
            EXPECT_TRUE(opened.writeUnwritten());
            opened.finish("the stop");
        }
        running.finish("the stop");
    }
    EXPECT_TRUE(log->contains("disk I/O error")) << log->dump();
    EXPECT_FALSE(log->contains("is no database or is damaged")) << log->dump();
    EXPECT_FALSE(log->contains("lost at the stop")) << log->dump();
    for (Poco::DirectoryIterator it(folder.path()), end; it != end; ++it) {
        EXPECT_EQ(it.name().find(".bad-"), std::string::npos) << it.name();
    }
    Config reopened(path, std::chrono::seconds(1));
    const std::string stored = reopened.dumpJson();
    EXPECT_NE(stored.find(R"("ui.theme":"dark")"), std::string::npos) << stored;
    EXPECT_NE(stored.find(R"("ui.mode":"light")"), std::string::npos) << stored;
}

} // namespace unreadable_stored_files_test
} // namespace
