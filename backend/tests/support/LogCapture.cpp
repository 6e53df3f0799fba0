/*
 * Routes one Poco logger into a recorder that keeps the source, text, priority and source position
 * of each message, restoring the logger's previous channel and level when destroyed. Every reader
 * works on a copy taken under the recorder's mutex, and lines, texts and contains are all built
 * from such a copy.
 */
#include "support/LogCapture.h"

#include <algorithm>

namespace vantorel::test {

class LogCapture::Recorder : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        CapturedMessage captured;
        captured.logger = msg.getSource();
        captured.text = msg.getText();
        captured.priority = msg.getPriority();
        // A message without a source position has a null file pointer, which std::string cannot be
        // built from.
        captured.sourceFile = msg.getSourceFile() ? msg.getSourceFile() : "";
        captured.sourceLine = msg.getSourceLine();
        // The message is built before locking, so the lock covers only the append.
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(captured));
    }

    std::vector<CapturedMessage> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedMessage> messages_;
};

LogCapture::LogCapture(const std::string& loggerName, int level)
    : logger_(Poco::Logger::get(loggerName)), previousChannel_(logger_.getChannel()),
      previousLevel_(logger_.getLevel()), recorder_(new Recorder) {
    logger_.setChannel(recorder_);
    logger_.setLevel(level);
}

LogCapture::~LogCapture() {
    logger_.setChannel(previousChannel_);
    logger_.setLevel(previousLevel_);
}

std::vector<CapturedMessage> LogCapture::messages() const { return recorder_->messages(); }

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::vector<Line> out;
    // Priority and text only; messages() keeps the source and position too.
    for (const auto& m : recorder_->messages()) out.push_back({m.priority, m.text});
    return out;
}

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (const auto& m : recorder_->messages()) out.push_back(m.text);
    return out;
}

// Whole-text equality on one snapshot; a message logged meanwhile may be missed.
bool LogCapture::contains(const std::string& text) const {
    const auto all = texts();
    return std::find(all.begin(), all.end(), text) != all.end();
}

void LogCapture::clear() { recorder_->clear(); }

} // namespace vantorel::test
