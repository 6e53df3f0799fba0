#include "service/SourceFormatter.h"

#include <Poco/Message.h>

#include <cstring>

namespace vantorel {

SourceFormatter::SourceFormatter() : Poco::PatternFormatter("%Y-%m-%d %H:%M:%S.%i [%p] %s: %t") {
    setProperty(PROP_TIMES, "local");
}

void SourceFormatter::format(const Poco::Message& msg, std::string& text) {
    Poco::PatternFormatter::format(msg, text);
    const char* file = msg.getSourceFile();
    if (file == nullptr || *file == '\0') return;
    // Only the base name: full build paths would make every line long and say nothing more.
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    text.append("  (").append(base).append(":").append(std::to_string(msg.getSourceLine())).append(")");
}

} // namespace vantorel
