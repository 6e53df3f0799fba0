#include "ThreadGuard.h"

#include <Poco/Logger.h>

#include <cstdio>

namespace vantorel {

void reportThreadDeath(const char* threadName, const char* cause) noexcept {
    const char* name = threadName ? threadName : "unnamed";
    const char* what = cause ? cause : "unknown exception";
    try {
        Poco::Logger& logger = Poco::Logger::get("vantorel.thread");
        // Level 0 means the operator switched logging off: then nothing is written anywhere.
        if (logger.getLevel() == 0) return;
        std::string line;
        line.append("thread '").append(name).append("' died of an unhandled exception: ").append(what);
        line.append(" -- that feature has stopped, the service keeps running");
        poco_fatal(logger, line);
    } catch (...) {
        // The logging path itself failed; standard error is the last place the death can still show.
        std::fprintf(stderr, "[fatal] thread '%s' died: %s\n", name, what);
        std::fflush(stderr);
    }
}

namespace detail {

void reportCurrentException(const char* threadName) noexcept {
    try {
        throw;
    } catch (const Poco::Exception& e) {
        std::string text;
        try {
            text = e.displayText();
        } catch (...) {
            // Building the display text can fail (out of memory); the plain message still says what died.
            reportThreadDeath(threadName, e.message().c_str());
            return;
        }
        reportThreadDeath(threadName, text.c_str());
    } catch (const std::exception& e) {
        reportThreadDeath(threadName, e.what());
    } catch (...) {
        reportThreadDeath(threadName, nullptr);
    }
}

} // namespace detail

} // namespace vantorel
