/*
 * Works out one request's deadlines and byte verdict from a copy of the limits taken when its
 * budget is made, so every check of that request uses the same figures. The limits new budgets
 * copy live in one process-wide value behind a mutex, which tests replace. The text helpers turn
 * those limits into the reasons written to log lines.
 */
#include "web/http/RequestBudget.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace vantorel {

namespace {

// Guards limitsSet, which each new budget reads and tests write.
std::mutex limitsMutex;
RequestBudget::Limits limitsSet = RequestBudget::kLimits;

// "10 s", or "1.5 s" for the short limits of tests.
std::string secondsText(std::chrono::milliseconds time) {
    const auto ms = time.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // Adding 1000 pads the remainder to three digits before the trailing zeros go: 1500 ms
        // gives "500", then "5", so "1.5 s"; 50 ms gives "050", then "05".
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

std::string bytesText(std::size_t bytes) {
    // The largest unit that divides evenly is chosen: 12 MiB stays "12 MiB", and 8192 becomes "8
    // KiB".
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace

RequestBudget::RequestBudget(Clock::time_point start) : limits_(limitsInForce()), start_(start) {}

RequestBudget::Clock::time_point RequestBudget::headDeadline() const {
    // The head's deadline never falls after the whole request's: with 10 s and 30 s it is start
    // plus 10 s.
    return start_ + std::min(limits_.headTime, limits_.requestTime);
}

RequestBudget::Clock::time_point RequestBudget::requestDeadline() const { return start_ + limits_.requestTime; }

RequestBudget::Verdict RequestBudget::received(std::size_t bytes) {
    bytes_ += bytes;
    return bytes_ > limits_.maxBytes ? Verdict::requestTooLarge : Verdict::pass;
}

void RequestBudget::replyStarts(Clock::time_point now) {
    replyStart_ = now;
    lastProgress_ = now;
    replyBytes_ = 0;
}

void RequestBudget::replySent(std::size_t bytes, Clock::time_point now) {
    replyBytes_ += bytes;
    // A write of no bytes is no progress, so the stall clock keeps running.
    if (bytes > 0) lastProgress_ = now;
}

RequestBudget::Clock::time_point RequestBudget::replyDeadline() const {
    // Clamped to 1 so the division below cannot be by zero.
    const auto floor = std::max<std::size_t>(limits_.replyFloorBytesPerSecond, 1);
    // The time the bytes taken so far would need at the floor: a client that keeps ahead of it may go on.
    const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(replyBytes_ * 1000 / floor));
    // With the defaults and 40 KiB taken, earned is 40960 * 1000 / 8192 = 5000 ms, giving start
    // plus 7 s, below the 30 s cap.
    const Clock::time_point atTheFloor =
        replyStart_ + std::min<Clock::duration>(limits_.replyTime, limits_.replyGrace + earned);
    return std::min(atTheFloor, lastProgress_ + limits_.replyStallTime);
}

std::string RequestBudget::describeLateReply() const {
    return "reply not taken at " + bytesText(limits_.replyFloorBytesPerSecond) + "/s or within " +
           secondsText(limits_.replyTime);
}

std::string RequestBudget::describe(Verdict verdict) const {
    switch (verdict) {
    case Verdict::pass:
        return "nothing wrong";
    case Verdict::headTooSlow:
        return "request head not complete within " + secondsText(limits_.headTime);
    case Verdict::requestTooSlow:
        return "request not complete within " + secondsText(limits_.requestTime);
    case Verdict::requestTooLarge:
        return "request larger than " + bytesText(limits_.maxBytes);
    }
    return "unknown";
}

void RequestBudget::setLimitsForTesting(const Limits& limits) {
    std::lock_guard<std::mutex> lock(limitsMutex);
    limitsSet = limits;
}

void RequestBudget::resetLimitsForTesting() { setLimitsForTesting(kLimits); }

RequestBudget::Limits RequestBudget::limitsInForce() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return limitsSet;
}

} // namespace vantorel
