#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace vantorel::test {

// One message as a logger handed it to its channel.
struct CapturedMessage {
    std::string logger;
    std::string text;
    Poco::Message::Priority priority = Poco::Message::PRIO_INFORMATION;
    std::string sourceFile; // empty when the call passed no source position
    int sourceLine = 0;
};

// Records what one logger writes (at `level` and above) while the object lives, then puts the logger's
// previous channel and level back. Safe to read while other threads log.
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
    std::vector<CapturedMessage> messages() const;
    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& text) const;
    void clear();

private:
    class Recorder;
    Poco::Logger& logger_;
    Poco::AutoPtr<Poco::Channel> previousChannel_;
    int previousLevel_;
    Poco::AutoPtr<Recorder> recorder_;
};

} // namespace vantorel::test
