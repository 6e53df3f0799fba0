// Why a write of the stored state failed, as the browsers are told it: the library's words, and beside them
// a reason code they word in their own language.
#include "persistence/StorageFailure.h"

#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/JSON/JSONException.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {
namespace storage_failure_test {
using namespace vantorel;

namespace {

// Runs the raiser and maps whatever std::exception it throws, Poco's included, through
// storageFailureOf; a raiser that throws nothing yields a default-built failure rather than ending
// the test.
StorageFailure failureOf(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const std::exception& e) {
        return storageFailureOf(e);
    }
    return {};
}

// What the file library throws for the system's error number, as a failed write does.
std::function<void()> fileError(int error) {
    return [error] {
        // errno is set first because handleLastError reads it to pick which exception to throw.
        errno = error;
        // This path ends every expected text of the file cases below.
        Poco::File::handleLastError("/data/settings.json.tmp");
    };
}

} // namespace

// Both the full disk and the full quota give no_space, and so does a std::system_error carrying
// ENOSPC, so the code follows the cause and not only the exception's class.
TEST(StorageFailure, EachCauseHasItsCodeBesideTheLibrarysWords) {
    namespace sqlite = Poco::Data::SQLite;
    struct Case {
        const char* what;
        std::function<void()> raise;
        std::string code;
        std::string text;
    };
    // Each expected text is the library's own wording, for Poco its name then message, as in
    // "Database full: database or disk is full"; the last two cases expect no code beside it.
    const Case cases[] = {
        {"a full disk", fileError(ENOSPC), "no_space", "File access error: no space left on device: /data/settings.json.tmp"},
        {"a full quota", fileError(EDQUOT), "no_space", "File access error: disk quota exceeded: /data/settings.json.tmp"},
        {"a read-only disk", fileError(EROFS), "read_only", "File is read-only: /data/settings.json.tmp"},
        {"no permission", fileError(EACCES), "permission", "Access to file denied: /data/settings.json.tmp"},
        {"an I/O error", fileError(EIO), "io", "I/O error: /data/settings.json.tmp"},
        {"a full database", [] { throw sqlite::DatabaseFullException("database or disk is full"); }, "no_space",
         "Database full: database or disk is full"},
        {"a read-only database", [] { throw sqlite::ReadOnlyException("attempt to write a readonly database"); },
         "read_only", "Read only: attempt to write a readonly database"},
        {"a locked database", [] { throw sqlite::DBLockedException("database is locked"); }, "busy",
         "DB locked: database is locked"},
        {"a system error", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); }, "no_space",
         "write: No space left on device"},
        {"anything else", [] { throw std::runtime_error("the file could not be used"); }, "", "the file could not be used"},
        {"a library error of another kind", [] { throw Poco::JSON::JSONException("bad"); }, "", "JSON Exception: bad"},
    };
    for (const Case& c : cases) {
        // All cases share one test, so the trace names the case a failed check belongs to.
        SCOPED_TRACE(c.what);
        const StorageFailure failure = failureOf(c.raise);
        EXPECT_EQ(failure.code, c.code);
        // The text is checked as well, so the browsers keep the library's words next to the code.
        EXPECT_EQ(failure.text, c.text);
    }
}

} // namespace storage_failure_test
} // namespace
