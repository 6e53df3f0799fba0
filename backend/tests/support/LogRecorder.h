#pragma once

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::test {

// One line a logger wrote, as the recorder saw it.
struct LoggedLine {
    std::string logger;
    Poco::Message::Priority priority;
    std::string text;
};

// A Poco channel that keeps every message, safe to write from several threads.
class RecordingChannel : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({message.getSource(), message.getPriority(), message.getText()});
    }

    std::vector<LoggedLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

// Routes the named loggers into one recording channel (at information level and above) for the
// lifetime of the object and restores their channels and levels afterwards.
class LogRecorder {
public:
    explicit LogRecorder(std::initializer_list<std::string> loggers) : channel_(new RecordingChannel) {
        for (const std::string& name : loggers) {
            Poco::Logger& logger = Poco::Logger::get(name);
            saved_.push_back({&logger, logger.getChannel(), logger.getLevel()});
            logger.setChannel(channel_);
            logger.setLevel(Poco::Message::PRIO_INFORMATION);
        }
    }
    ~LogRecorder() {
        for (const Saved& s : saved_) {
            s.logger->setChannel(s.channel);
            s.logger->setLevel(s.level);
        }
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<LoggedLine> lines() const { return channel_->lines(); }
    void clear() { channel_->clear(); }

    // Texts written on `logger` at `priority`, in order.
    std::vector<std::string> texts(const std::string& logger, Poco::Message::Priority priority) const {
        std::vector<std::string> out;
        for (const LoggedLine& line : lines()) {
            if (line.logger == logger && line.priority == priority) out.push_back(line.text);
        }
        return out;
    }

    // True when some line on `logger` at `priority` begins with `prefix`.
    bool has(const std::string& logger, Poco::Message::Priority priority, const std::string& prefix) const {
        for (const std::string& text : texts(logger, priority)) {
            if (text.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

private:
    struct Saved {
        Poco::Logger* logger;
        Poco::Channel::Ptr channel;
        int level;
    };
    Poco::AutoPtr<RecordingChannel> channel_;
    std::vector<Saved> saved_;
};

} // namespace vantorel::test
