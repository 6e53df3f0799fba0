#pragma once

#include <Poco/PatternFormatter.h>

#include <string>

namespace vantorel {

// The log file's line format: "%Y-%m-%d %H:%M:%S.%i [%p] %s: %t" in local time, followed by
// "  (file:line)" when the message carries its source position, so that every line in the file points
// at the call that wrote it.
class SourceFormatter : public Poco::PatternFormatter {
public:
    SourceFormatter();

    void format(const Poco::Message& msg, std::string& text) override;
};

} // namespace vantorel
