#pragma once

// Header-only so that only the tests that include it pull in what it needs.

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <iconv.h>

namespace vantorel::test {

struct TappedLine {
    std::string logger;
    Poco::Message::Priority priority;
    std::string text;
};

// Whether a logged text stays one line of valid UTF-8 in the log file: iconv (not the sanitiser under
// test) accepts it as UTF-8, and it holds no control byte, DEL, C1 control or line or paragraph separator.
inline bool staysOneValidLine(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    for (const char* separator : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        if (text.find(separator) != std::string::npos) return false;
    }
    for (unsigned c1 = 0x80; c1 <= 0x9F; ++c1) {
        if (text.find(std::string("\xC2") + static_cast<char>(c1)) != std::string::npos) return false;
    }
    iconv_t converter = ::iconv_open("UTF-32LE", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    std::string input = text;
    std::string output(text.size() * 4 + 4, '\0');
    char* in = input.data();
    char* out = output.data();
    std::size_t inLeft = input.size();
    std::size_t outLeft = output.size();
    const std::size_t result = ::iconv(converter, &in, &inLeft, &out, &outLeft);
    ::iconv_close(converter);
    return result != static_cast<std::size_t>(-1) && inLeft == 0;
}

// A channel that keeps every line written to it, for tests that check log texts.
class LogTap : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({message.getSource(), message.getPriority(), message.getText()});
        changed_.notify_all();
    }

    std::vector<TappedLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

    // Lines whose text contains the fragment (at the given priority, when one is given).
    int count(const std::string& fragment, int priority = 0) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& line : lines_) {
            if (line.text.find(fragment) != std::string::npos && (priority == 0 || line.priority == priority)) ++n;
        }
        return n;
    }

    bool contains(const std::string& fragment, int priority = 0) const { return count(fragment, priority) > 0; }

    // Waits until a line containing the fragment arrives (for lines written by other threads); the
    // limit only keeps a broken test from hanging.
    bool waitFor(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_) {
                if (line.text.find(fragment) != std::string::npos) return true;
            }
            return false;
        });
    }

    std::string dump() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& line : lines_) out += "[" + line.logger + "] " + line.text + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TappedLine> lines_;
};

// Routes the named loggers into one capture for the scope's lifetime, at every level.
class ScopedLogTap {
public:
    explicit ScopedLogTap(std::vector<std::string> loggers) : names_(std::move(loggers)), capture_(new LogTap) {
        for (const auto& name : names_) {
            Poco::Logger& logger = Poco::Logger::get(name);
            saved_.push_back({logger.getChannel(), logger.getLevel()});
            logger.setChannel(Poco::Channel::Ptr(capture_.get(), true));
            logger.setLevel(Poco::Message::PRIO_TRACE);
        }
    }
    ~ScopedLogTap() {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            Poco::Logger& logger = Poco::Logger::get(names_[i]);
            logger.setChannel(saved_[i].channel);
            logger.setLevel(saved_[i].level);
        }
    }
    ScopedLogTap(const ScopedLogTap&) = delete;
    ScopedLogTap& operator=(const ScopedLogTap&) = delete;

    LogTap& operator*() { return *capture_; }
    LogTap* operator->() { return capture_.get(); }

private:
    struct Saved {
        Poco::AutoPtr<Poco::Channel> channel;
        int level;
    };
    std::vector<std::string> names_;
    Poco::AutoPtr<LogTap> capture_;
    std::vector<Saved> saved_;
};

} // namespace vantorel::test
