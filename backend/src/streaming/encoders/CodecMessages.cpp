/*
 * Carries codec library messages into the service's Poco log. A hook installed once sends each
 * message to one process-wide instance. That instance picks a logger from the component, maps the
 * level to a priority, passes the text through sanitizeForLog with a 1024-byte cap, and hands it
 * to a shared repeat limiter under a mutex.
 */
#include "streaming/encoders/CodecMessages.h"

#include "core/LogSanitizer.h"

#include <Poco/Logger.h>

#include <mutex>

namespace vantorel {

namespace {

// Caps the kept characters of a component, so any input gives a bounded logger name.
constexpr std::size_t kComponentBytes = 64;
constexpr std::size_t kMessageBytes = 1024;

void toServiceLog(platform::CodecLogLevel level, const std::string& component, const std::string& text) {
    CodecMessages::process().write(level, component, text, CodecMessages::Clock::now());
}

} // namespace

void CodecMessages::routeToServiceLog() {
    static std::once_flag routed;
    // call_once installs the hook a single time, however many threads call this.
    std::call_once(routed, [] { platform::routeCodecLog(&toServiceLog); });
}

CodecMessages& CodecMessages::process() {
    // Never destroyed: an encoder of a stream worker may still write while the process ends.
    static CodecMessages* const messages = new CodecMessages;
    return *messages;
}

std::string CodecMessages::loggerName(const std::string& component) {
    std::string name;
    for (const char c : component) {
        // A logger name's dots make a hierarchy: the component is one plain name.
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
            name += c;
        // Checked after appending, so at most 64 characters are kept; for example "aac.x" becomes
        // "vantorel.encoder.aacx".
        if (name.size() >= kComponentBytes) break;
    }
    return "vantorel.encoder." + (name.empty() ? std::string("codec") : name);
}

void CodecMessages::write(platform::CodecLogLevel level, const std::string& component, const std::string& text,
                          Clock::time_point now) {
    Poco::Logger& logger = Poco::Logger::get(loggerName(component));
    // Information and every other level go to debug.
    const Poco::Message::Priority priority = level == platform::CodecLogLevel::Error     ? Poco::Message::PRIO_ERROR
                                             : level == platform::CodecLogLevel::Warning ? Poco::Message::PRIO_WARNING
                                                                                         : Poco::Message::PRIO_DEBUG;
    const std::string line = sanitizeForLog(text, kMessageBytes);
    // The limiter's state is shared by all threads, so only its call is locked; the logger lookup
    // and text shaping run before the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    limiter_.logAt(logger, priority, logger.name() + '\n' + line, line, now);
}

} // namespace vantorel
