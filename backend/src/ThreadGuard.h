#pragma once

#include <Poco/Exception.h>

#include <exception>
#include <string>
#include <utility>

namespace vantorel {

// Reports the death of a worker thread: one fatal line on "vantorel.thread", or, only when logging
// itself fails, one line on standard error. Either argument may be null ("unnamed", "unknown exception").
// Called on the dying thread; safe to call from several threads at once. Never throws.
void reportThreadDeath(const char* threadName, const char* cause) noexcept;

namespace detail {
// Reports the exception currently being handled (called only from inside a catch block).
void reportCurrentException(const char* threadName) noexcept;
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
