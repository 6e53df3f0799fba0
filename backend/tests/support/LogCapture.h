#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace vantorel::test {

// Collects the lines of one logger (and its level) for the life of the object, then gives the logger back
// its previous channel and level.
class LogCapture {
public:
    struct Line {
        Poco::Message::Priority priority;
        std::string text;
    };

    explicit LogCapture(const std::string& loggerName, int level = Poco::Message::PRIO_INFORMATION);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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
