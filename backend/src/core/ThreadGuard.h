#pragma once

// Header-only: the engine's monitor thread uses the guard too, and the engine library links without the
// service library.

#include "core/LogSanitizer.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace vantorel {

// Reports the death of a worker thread: one fatal line on "vantorel.thread", or, only when logging
// itself fails, one line on standard error. Either argument may be null ("unnamed", "unknown exception").
// Called on the dying thread; safe to call from several threads at once. Never throws.
inline void reportThreadDeath(const char* threadName, const char* cause) noexcept {
    const char* name = threadName ? threadName : "unnamed";
    const char* what = cause ? cause : "unknown exception";
    try {
        Poco::Logger& logger = Poco::Logger::get("vantorel.thread");
        // Level 0 means the operator switched logging off: then nothing is written anywhere.
        if (logger.getLevel() == 0) return;
        // The cause may quote a name or a path a client or a stored file chose.
        std::string line;
        line.append("thread '").append(name).append("' died of an unhandled exception: ");
        line.append(sanitizeForLog(what, 2 * kLoggedPathBytes));
        line.append(" -- that feature has stopped, the service keeps running");
        poco_fatal(logger, line);
    } catch (...) {
        // The logging path itself failed; standard error is the last place the death can still show.
        std::fprintf(stderr, "[fatal] thread '%s' died: %s\n", name, what);
        std::fflush(stderr);
    }
}

namespace detail {
// Reports the exception currently being handled (called only from inside a catch block).
inline void reportCurrentException(const char* threadName) noexcept {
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

// The catch-all every long-lived worker thread puts around its body, so that a failing feature stops
// alone and the process keeps running. Returns true when the body returned normally and false when it
// died of an exception (already reported); the caller then lets its thread end, nothing restarts it.
template <class Body>
bool runGuarded(const char* threadName, Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (...) {
        detail::reportCurrentException(threadName);
        return false;
    }
}

} // namespace vantorel
