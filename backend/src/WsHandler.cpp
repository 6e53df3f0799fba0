#include "WsHandler.h"

#include "Handlers.h"

#include <Poco/Net/HTTPServerResponse.h>

#include <utility>

namespace vantorel {

namespace {

std::chrono::nanoseconds steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

struct ClockHook {
    std::mutex mutex;
    WsHandler::Clock clock = steadyNow;
};

// Never destroyed: sessions still running while the process ends may ask for the time.
ClockHook& clockHook() {
    static ClockHook* hook = new ClockHook;
    return *hook;
}

// A control byte no caller puts into a key, so the shared entry never collides with a real one.
const std::string kOverflowKey = std::string(1, '\x01') + "overflow";

} // namespace

WsHandler::WsHandler(WsClientRegistry* registry, VantorelEngine* engine, std::string cfgPath, Storage* storage,
                     Settings* settings)
    : registry_(registry), engine_(engine), cfgPath_(std::move(cfgPath)), storage_(storage), settings_(settings) {}

WsHandler::~WsHandler() = default;

void WsHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    // The session itself is not served yet; the router does not send "/ws" here so far.
    sendJson(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, R"({"ok":false,"error":"not found"})");
}

std::chrono::nanoseconds WsHandler::now() {
    ClockHook& hook = clockHook();
    std::lock_guard<std::mutex> lock(hook.mutex);
    return hook.clock();
}

void WsHandler::setClockForTesting(Clock clock) {
    ClockHook& hook = clockHook();
    std::lock_guard<std::mutex> lock(hook.mutex);
    hook.clock = clock ? std::move(clock) : Clock(steadyNow);
}

std::string sanitizeForLog(const std::string& text, std::size_t maxBytes) {
    std::size_t cut = maxBytes < text.size() ? maxBytes : text.size();
    // Back off to the start of a character; a run of continuation bytes cannot be longer than the cut.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::string out = text.substr(0, cut);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    if (cut < text.size()) out += "...";
    return out;
}

LogLimiter& LogLimiter::instance() {
    static LogLimiter* limiter = new LogLimiter;
    return *limiter;
}

LogLimiter::Verdict LogLimiter::check(const std::string& key, std::chrono::nanoseconds now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end()) {
        // A client can invent keys without end: when the table is full, forget the keys that have been
        // quiet for a whole window, and let every further new key share one entry.
        if (table_.size() >= kMaxKeys) {
            for (auto old = table_.begin(); old != table_.end();) {
                if (now - old->second.lastLogged >= kWindow) {
                    old = table_.erase(old);
                } else {
                    ++old;
                }
            }
        }
        const std::string& k = table_.size() < kMaxKeys ? key : kOverflowKey;
        it = table_.find(k);
        if (it == table_.end()) {
            table_.emplace(k, Entry{now, 0});
            return {0, true};
        }
    }
    Entry& entry = it->second;
    if (now - entry.lastLogged < kWindow) {
        ++entry.suppressed;
        return {0, false};
    }
    const Verdict verdict{entry.suppressed, true};
    entry.lastLogged = now;
    entry.suppressed = 0;
    return verdict;
}

void warnRateLimited(Poco::Logger& logger, const std::string& key, const std::string& message) {
    const LogLimiter::Verdict verdict = LogLimiter::instance().check(key, WsHandler::now());
    if (!verdict.write || !logger.warning()) return;
    if (verdict.suppressed == 0) {
        poco_warning(logger, message);
    } else {
        poco_warning(logger, message + " (" + std::to_string(verdict.suppressed) + " more since the last line)");
    }
}

void warnUnknownType(Poco::Logger& logger, const std::string& type, const std::string& peer) {
    const std::string t = sanitizeForLog(type, 64);
    warnRateLimited(logger, "unknown|" + t + "|" + peer,
                    "WebSocket message \"" + t + "\" from " + peer +
                        " dropped: this service does not know it -- usually a page from another version of "
                        "Vantorel, which reloading fixes");
}

} // namespace vantorel
