#include "web/http/RequestBudget.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace vantorel {

namespace {

std::mutex limitsMutex;
RequestBudget::Limits limitsInForce = RequestBudget::kLimits;

RequestBudget::Limits currentLimits() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return limitsInForce;
}

// "10 s", or "1.5 s" for the short limits of tests.
std::string secondsText(std::chrono::milliseconds time) {
    const auto ms = time.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

std::string bytesText(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

} // namespace

RequestBudget::RequestBudget(Clock::time_point connectedAt) : limits_(currentLimits()), started_(connectedAt) {}

void RequestBudget::reading(Clock::time_point now) {
    if (state_ != State::idle) return;
    state_ = State::running;
    headRead_ = false;
    started_ = now;
    bytes_ = 0;
    replyStarted_ = false;
    replyBytes_ = 0;
}

RequestBudget::Verdict RequestBudget::received(std::size_t bytes) {
    if (state_ != State::running) return Verdict::pass;
    bytes_ += bytes;
    return bytes_ > limits_.maxBytes ? Verdict::requestTooLarge : Verdict::pass;
}

std::optional<RequestBudget::Clock::time_point> RequestBudget::deadline() const {
    if (state_ != State::running) return std::nullopt;
    return started_ + (headRead_ ? limits_.requestTime : std::min(limits_.headTime, limits_.requestTime));
}

RequestBudget::Verdict RequestBudget::lateVerdict() const {
    return headRead_ ? Verdict::requestTooSlow : Verdict::headTooSlow;
}

void RequestBudget::headRead(bool webSocketHandshake, Clock::time_point now) {
    // A head that came whole with the previous request's bytes needed no read: its request begins here.
    reading(now);
    headRead_ = true;
    if (webSocketHandshake) state_ = State::released;
}

void RequestBudget::handlerReturned() { state_ = State::idle; }

RequestBudget::Clock::time_point RequestBudget::replyDeadline(Clock::time_point now) {
    if (!replyStarted_) {
        replyStarted_ = true;
        replyStart_ = now;
        replyBytes_ = 0;
    }
    const auto floor = std::max<std::size_t>(limits_.replyFloorBytesPerSecond, 1);
    // The time the bytes taken so far would need at the floor: a client that keeps ahead of it may go on.
    const auto earned = std::chrono::milliseconds(static_cast<std::int64_t>(replyBytes_ * 1000 / floor));
    return replyStart_ + std::min<Clock::duration>(limits_.replyTime, limits_.replyGrace + earned);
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
    limitsInForce = limits;
}

void RequestBudget::resetLimitsForTesting() { setLimitsForTesting(kLimits); }

} // namespace vantorel
