/*
 * Swaps the named Poco logger's channel for a sink that keeps the priority and text of each
 * message under a mutex, and restores the saved channel and level on destruction. Readers copy the
 * lines under the same lock.
 */
#include "support/LineCapture.h"

#include <algorithm>

namespace vantorel::test {

class LineCapture::Sink : public Poco::Channel {
public:
    void log(const Poco::Message& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({message.getPriority(), message.getText()});
    }
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

LineCapture::LineCapture(const std::string& loggerName, int level)
    : logger_(Poco::Logger::get(loggerName)), previous_(logger_.getChannel()), previousLevel_(logger_.getLevel()),
      sink_(new Sink) {
    logger_.setChannel(sink_);
    logger_.setLevel(level);
}

LineCapture::~LineCapture() {
    logger_.setChannel(previous_);
    logger_.setLevel(previousLevel_);
}

std::vector<LineCapture::Line> LineCapture::lines() const {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    return sink_->lines;
}

std::vector<std::string> LineCapture::texts() const {
    std::vector<std::string> out;
    // Works on a copy taken under the lock, so logging threads are not held while the texts are
    // built.
    for (const auto& line : lines()) out.push_back(line.text);
    return out;
}

bool LineCapture::contains(const std::string& text) const {
    const auto all = texts();
    // Whole-text equality, not a substring search.
    return std::find(all.begin(), all.end(), text) != all.end();
}

void LineCapture::clear() {
    std::lock_guard<std::mutex> lock(sink_->mutex);
    sink_->lines.clear();
}

} // namespace vantorel::test
