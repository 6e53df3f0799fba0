#include "support/LogCapture.h"

#include <Poco/Logger.h>

namespace vantorel::test {

class LogCapture::Recorder : public Poco::Channel {
public:
    void log(const Poco::Message& msg) override {
        CapturedMessage captured;
        captured.logger = msg.getSource();
        captured.text = msg.getText();
        captured.priority = msg.getPriority();
        captured.sourceFile = msg.getSourceFile() ? msg.getSourceFile() : "";
        captured.sourceLine = msg.getSourceLine();
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(captured));
    }

    std::vector<CapturedMessage> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<CapturedMessage> messages_;
};

LogCapture::LogCapture(const std::string& loggerName) : loggerName_(loggerName), recorder_(new Recorder) {
    Poco::Logger& logger = Poco::Logger::get(loggerName_);
    previousChannel_ = logger.getChannel();
    previousLevel_ = logger.getLevel();
    logger.setChannel(recorder_);
    logger.setLevel(Poco::Message::PRIO_TRACE);
}

LogCapture::~LogCapture() {
    Poco::Logger& logger = Poco::Logger::get(loggerName_);
    logger.setChannel(previousChannel_);
    logger.setLevel(previousLevel_);
}

std::vector<CapturedMessage> LogCapture::messages() const { return recorder_->messages(); }

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> result;
    for (const auto& m : recorder_->messages()) result.push_back(m.text);
    return result;
}

} // namespace vantorel::test
