#include "web/WsHandler.h"

#include "web/LogLimiter.h"
#include "web/RequestIdentity.h"
#include "web/http/ConnectionLimits.h"
#include "web/http/Handlers.h"
#include "web/http/ServedRequest.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <mutex>
#include <utility>

namespace vantorel {

namespace {

// A library's failure text may quote what the client sent; its log line shows at most this much of it.
constexpr std::size_t kLoggedFailureBytes = 160;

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

// Whether a comma-separated header holds the token, ignoring ASCII case.
bool hasToken(const Poco::Net::HTTPServerRequest& request, const std::string& name, const std::string& token) {
    const std::string value = request.get(name, "");
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string::npos) end = value.size();
        std::string item = value.substr(start, end - start);
        const std::size_t first = item.find_first_not_of(" \t");
        const std::size_t last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
        if (Poco::icompare(item, token) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Why the protocol refuses the handshake, in the words the service has always logged it with; empty when
// it does not.
std::string handshakeFault(const Poco::Net::HTTPServerRequest& request) {
    if (!hasToken(request, "Connection", "upgrade") || request.getMethod() != Poco::Net::HTTPRequest::HTTP_GET ||
        request.getVersion() != Poco::Net::HTTPMessage::HTTP_1_1) {
        return Poco::Net::WebSocketException("No WebSocket handshake", Poco::Net::WebSocket::WS_ERR_NO_HANDSHAKE)
            .displayText();
    }
    const std::string version = request.get("Sec-WebSocket-Version", "");
    if (version.empty()) {
        return Poco::Net::WebSocketException("Missing Sec-WebSocket-Version in handshake request",
                                             Poco::Net::WebSocket::WS_ERR_HANDSHAKE_NO_VERSION)
            .displayText();
    }
    if (version != "13") {
        return Poco::Net::WebSocketException("Unsupported WebSocket version requested", version,
                                             Poco::Net::WebSocket::WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION)
            .displayText();
    }
    if (request.get("Sec-WebSocket-Key", "").empty()) {
        return Poco::Net::WebSocketException("Missing Sec-WebSocket-Key in handshake request",
                                             Poco::Net::WebSocket::WS_ERR_HANDSHAKE_NO_KEY)
            .displayText();
    }
    return {};
}

} // namespace

WsHandler::WsHandler(WsClientRegistry* registry, VantorelEngine* engine, std::string cfgPath, Storage* storage,
                     Settings* settings)
    : registry_(registry), engine_(engine), cfgPath_(std::move(cfgPath)), storage_(storage), settings_(settings) {}

WsHandler::~WsHandler() = default;

void WsHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    Poco::Logger& logger = Poco::Logger::get("vantorel.ws");

    if (!isWebSocketUpgrade(request)) {
        sendJsonWs(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                   R"({"ok":false,"error":"WS upgrade required at /ws"})");
        return;
    }
    if (registry_ == nullptr) {
        // The service always hands the router its registry; without one no session could be tracked.
        poco_error(logger, "WS refused: no client registry");
        sendJsonWs(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                   R"({"ok":false,"error":"request routing failed -- see the service log"})");
        return;
    }
    const RequestIdentity identity = identityOf(request);

    if (const std::string fault = handshakeFault(request); !fault.empty()) {
        // The text quotes a request header, and anybody can fail the handshake again and again.
        const std::string failure = sanitizeForLog(fault, kLoggedFailureBytes);
        LogLimiter::instance().write(logger, Poco::Message::PRIO_ERROR, "upgrade|" + identity.label + "|" + failure,
                                     "WS upgrade failed: " + failure);
        // Nothing is answered: the connection closes rather than leave the client waiting on it.
        response.setKeepAlive(false);
        return;
    }

    // A browser from another machine comes in on a login session; it stays only as long as that session
    // does (the registry closes it when the session ends). This machine's browsers need none.
    const std::string session = identity.machineItself() ? std::string() : identity.sessionToken;
    const auto* served = dynamic_cast<const ServedRequest*>(&request);
    const ConnectionLimits::WebSocketRefusal refusal =
        served != nullptr ? served->openWebSocket(session) : ConnectionLimits::WebSocketRefusal::none;
    if (refusal != ConnectionLimits::WebSocketRefusal::none) {
        // Its own tabs, or tabs that vanished without closing, until their silence ends them: one line per
        // window, since the page retries.
        const std::string who = identity.key;
        const ConnectionLimits::Bounds bounds = served->bounds();
        if (refusal == ConnectionLimits::WebSocketRefusal::addressFull) {
            warnRateLimited(logger, "refused-address|" + who,
                            "WS refused: " + who + " holds " + std::to_string(bounds.webSocketsPerAddress) +
                                " WebSockets already, the most for one address");
        } else {
            warnRateLimited(logger, "refused-session|" + who,
                            "WS refused for " + who + ": its login session holds " +
                                std::to_string(bounds.webSocketsPerSession) +
                                " WebSockets already, the most for one session");
        }
        sendJsonWs(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                   R"({"ok":false,"error":"too many websocket clients"})");
        return;
    }
    peer_ = identity.label;
    session_ = session;
    handshakeAccepted_ = true;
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

bool isWebSocketUpgrade(const Poco::Net::HTTPServerRequest& request) {
    if (!request.has("Upgrade")) return false;
    const std::string& value = request.get("Upgrade");
    static const std::string kExpected = "websocket";
    if (value.size() != kExpected.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kExpected[i]) return false;
    }
    return true;
}

void sendJsonWs(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                const std::string& body) {
    sendJson(response, status, body);
}

std::string peerLabel(const Poco::Net::HTTPServerRequest& request) { return identityOf(request).label; }

void warnUnknownType(Poco::Logger& logger, const std::string& type, const std::string& peer) {
    const std::string t = sanitizeForLog(type, 64);
    warnRateLimited(logger, "unknown|" + peer + "|" + t,
                    "WebSocket message \"" + t + "\" from " + peer +
                        " dropped: this service does not know it -- usually a page from another version of "
                        "Vantorel, which reloading fixes");
}

} // namespace vantorel
