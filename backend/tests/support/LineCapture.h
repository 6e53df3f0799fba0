#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace vantorel::test {

// Collects the lines (text and priority) of one logger, at a chosen level, (and its level) for the life of the object, then gives the logger back
// its previous channel and level.
class LineCapture {
public:
    struct Line {
        Poco::Message::Priority priority;
        std::string text;
    };

    explicit LineCapture(const std::string& loggerName, int level = Poco::Message::PRIO_INFORMATION);
    ~LineCapture();
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    Poco::Logger& logger() { return logger_; }
    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& text) const;
    void clear();

private:
    class Sink;
    Poco::Logger& logger_;
    Poco::AutoPtr<Poco::Channel> previous_;
    int previousLevel_;
    Poco::AutoPtr<Sink> sink_;
};

} // namespace vantorel::test
