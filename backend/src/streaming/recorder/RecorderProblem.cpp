#include "streaming/recorder/RecorderProblem.h"

#include "core/LogSanitizer.h"
#include "core/SystemErrorCode.h"

#include <system_error>

namespace vantorel {

Poco::JSON::Object::Ptr RecorderProblem::args() const {
    Poco::JSON::Object::Ptr args = new Poco::JSON::Object;
    // Paths and library words may hold any bytes; a browser's text frame must be valid UTF-8.
    if (!path.empty()) args->set("path", sanitizeForLog(path, kLoggedPathBytes));
    if (!name.empty()) args->set("name", sanitizeForLog(name, kLoggedPathBytes));
    if (!detail.empty()) args->set("detail", sanitizeForLog(detail, kLoggedPathBytes));
    if (error != 0) {
        args->set("system", systemErrorCode(error));
        args->set("system_text", systemText(error));
    }
    return args;
}

std::string RecorderProblem::systemText(int error) { return std::system_category().message(error); }

} // namespace vantorel
