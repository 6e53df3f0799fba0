#pragma once

#include "support/LogCapture.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace vantorel::test {

// A LogCapture that counts lines by a fragment of their text and can start counting afresh, for tests
// that run several cases against one logger.
class LogLines {
public:
    explicit LogLines(const std::string& loggerName) : capture_(loggerName) {}

    // What the logger wrote since construction or the last clear().
    std::vector<CapturedMessage> lines() const {
        std::vector<CapturedMessage> all = capture_.messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(start_, all.size())), all.end()};
    }
    std::size_t count(const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.text.find(fragment) != std::string::npos;
        return n;
    }
    std::size_t count(Poco::Message::Priority priority, const std::string& fragment) const {
        std::size_t n = 0;
        for (const auto& line : lines()) {
            n += line.priority == priority && line.text.find(fragment) != std::string::npos;
        }
        return n;
    }
    void clear() { start_ = capture_.messages().size(); }

private:
    LogCapture capture_;
    std::size_t start_ = 0;
};

} // namespace vantorel::test
