/*
 * Turns an exception thrown by a write into a StorageFailure: the library's display text, or
 * what() for other errors, and a reason code. codeOf tests the specific SQLite exception types
 * first and falls back to the system error number of a Poco::IOException or std::system_error.
 */
#include "persistence/StorageFailure.h"

#include "core/SystemErrorCode.h"

#include <Poco/Data/SQLite/SQLiteException.h>
#include <Poco/Exception.h>

#include <system_error>

namespace vantorel {

namespace {

std::string codeOf(const std::exception& error) {
    namespace sqlite = Poco::Data::SQLite;
    // The SQLite kinds are tested before the broad Poco::IOException check below, so their own
    // codes win.
    if (dynamic_cast<const sqlite::DatabaseFullException*>(&error)) return "no_space";
    if (dynamic_cast<const sqlite::ReadOnlyException*>(&error)) return "read_only";
    if (dynamic_cast<const sqlite::IOErrorException*>(&error)) return "io";
    if (dynamic_cast<const sqlite::DBAccessDeniedException*>(&error) ||
        dynamic_cast<const sqlite::AuthorizationDeniedException*>(&error))
        return "permission";
    if (dynamic_cast<const sqlite::CantOpenDBFileException*>(&error)) return "cannot_open";
    if (dynamic_cast<const sqlite::DBLockedException*>(&error) ||
        dynamic_cast<const sqlite::TableLockedException*>(&error))
        return "busy";
    // The file errors carry the system's error number as their code.
    if (const auto* file = dynamic_cast<const Poco::IOException*>(&error)) return systemErrorCode(file->code());
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return systemErrorCode(system->code().value());
    // An unrecognised error gets an empty code, and the text stands alone.
    return {};
}

} // namespace

StorageFailure storageFailureOf(const std::exception& error) {
    // Poco errors use displayText, which carries the message as well as the class name.
    const auto* library = dynamic_cast<const Poco::Exception*>(&error);
    return {library ? library->displayText() : std::string(error.what()), codeOf(error)};
}

} // namespace vantorel
