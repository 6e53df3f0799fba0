#include "web/WsHandler.h"

#include "web/ClientAddress.h"
#include "web/http/GuardedConnectionImpl.h"
#include "web/http/Handlers.h"
#include "web/LogLimiter.h"
#include "web/messages/MessageDispatcher.h"
#include "web/messages/MessageReaders.h"
#include "web/messages/PresetMessages.h"
#include "web/UiAuth.h"
#include "web/WsClientRegistry.h"
#include "engines/host/VantorelEngine.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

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

constexpr int kOpcodeMask = 0x0F;
constexpr int kFinBit = 0x80;

// True as soon as the browser has sent more (bytes the library holds already count), false after the
// pause without any.
bool frameArrivesWithin(Poco::Net::WebSocket& socket, std::chrono::milliseconds pause) {
    if (socket.available() > 0) return true;
    return socket.poll(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(pause).count()),
                       Poco::Net::Socket::SELECT_READ);
}

std::string compactJson(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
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

    // Admission: with every worker but kThreadsKeptFree pinned by sessions, the page itself (and
    // every REST call) would queue behind them.
    {
        const long long threads = registry_->maxThreads();
        const long long count = static_cast<long long>(registry_->clientCount());
        if (threads > 0 && count + kThreadsKeptFree >= threads) {
            if (logger.warning()) {
                poco_warning(logger, "WS refused: " + std::to_string(count) +
                                         " clients already hold server threads (http.threads=" +
                                         std::to_string(registry_->threads()) + ")");
            }
            sendJsonWs(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                       R"({"ok":false,"error":"too many websocket clients"})");
            return;
        }
    }

    // The handshake takes the connection away from the request: find it first. Its worker is held for as
    // long as the tab is open, so it is counted against every worker in use, not against WebSockets alone:
    // the gate keeps the last workers for requests of the machine itself whoever holds the others.
    GuardedConnectionImpl* const connection = GuardedConnectionImpl::of(request);
    if (connection != nullptr && !connection->openWebSocket()) {
        if (connection->webSocketRefusal() == ConnectionGate::WebSocketRefusal::addressFull) {
            // Its own tabs, or tabs that vanished without closing, until their silence ends them: one line
            // per window, since the page retries.
            const std::string who = connection->clientKey();
            warnRateLimited(logger, "refused-address|" + who,
                            "WS refused: " + who + " holds " + std::to_string(ConnectionGate::kWebSocketsPerAddress) +
                                " WebSockets already, the most for one address");
        } else if (UiAuth::isLoopback(request)) {
            if (logger.warning()) {
                poco_warning(logger, "WS refused: the server threads that WebSockets and requests hold leave only "
                                     "the " + std::to_string(ConnectionGate::kWorkersKeptForMachineItself) +
                                         " kept for requests (http.threads=" + std::to_string(registry_->threads()) +
                                         ")");
            }
        } else {
            const std::string who = connection->clientKey();
            warnRateLimited(logger, "refused-workers|" + who,
                            "WS refused for " + who + ": the server threads that WebSockets and requests hold leave " +
                                "only the " + std::to_string(2 * ConnectionGate::kWorkersKeptForMachineItself) +
                                " kept for this machine itself (http.threads=" + std::to_string(registry_->threads()) +
                                ")");
        }
        sendJsonWs(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                   R"({"ok":false,"error":"too many websocket clients"})");
        return;
    }
    std::shared_ptr<Poco::Net::WebSocket> socket;
    try {
        socket = std::make_shared<Poco::Net::WebSocket>(request, response);
    } catch (const Poco::Net::WebSocketException& e) {
        // The library's text quotes a request header, which it may have decoded from an encoded word
        // into any bytes, and anybody can fail the handshake again and again.
        const std::string failure = sanitizeForLog(e.displayText(), kLoggedFailureBytes);
        LogLimiter::instance().write(logger, Poco::Message::PRIO_ERROR,
                                     "upgrade|" + peerLabel(request) + "|" + failure, "WS upgrade failed: " + failure);
        // Nothing was answered: close the connection rather than leave the client waiting on it.
        response.setKeepAlive(false);
        return;
    }

    const std::string peer = peerLabel(request);

    try {
        socket->setReceiveTimeout(Poco::Timespan(1, 0));
        socket->setSendTimeout(Poco::Timespan(1, 0));
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "WS socket timeouts not set: " + e.displayText());
    }

    // A browser from another machine came in on a login session; it stays only as long as that session
    // does (the registry closes it when the session ends). This machine's browsers need none.
    const std::string session = UiAuth::isLoopback(request) ? std::string() : UiAuth::sessionToken(request);
    auto client = std::make_shared<WsClient>(socket, peer, session);
    const WsSocketKey key = client->key();
    registry_->addClient(client);
    // A session that ended between the router's gate and the line above was reported before the
    // registry knew this client.
    if (!session.empty() && !UiAuth::hasSession(session)) client->revoke();

    {
        const long long count = static_cast<long long>(registry_->clientCount());
        const long long threads = registry_->threads();
        if (threads <= 0 || count + kThreadsKeptFree < threads) {
            poco_information(logger, "WS open (peer=" + peer + ", clients=" + std::to_string(count) + " of " +
                                         std::to_string(threads) + " threads)");
        } else {
            poco_warning(logger, "WS open: " + std::to_string(count) + " clients of " + std::to_string(threads) +
                                     " server threads -- the next browsers may get no answer (http.threads)");
        }
    }

    // The page asks for everything else itself; these two tell it that it reached a live service and
    // whether the programme is bypassed.
    try {
        Poco::JSON::Object welcome;
        welcome.set("type", "session.welcome");
        welcome.set("pluginId", "vantorel");
        registry_->sendTo(key, compactJson(welcome));
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "welcome send failed: " + e.displayText());
    }
    try {
        Poco::JSON::Object bypass;
        bypass.set("type", "vantorel.bypass.state");
        bypass.set("bypassed", engine_ != nullptr && engine_->isBypassed());
        registry_->sendTo(key, compactJson(bypass));
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "bypass state send failed: " + e.displayText());
    }
    // A browser that comes while a change waits for the disk learns of it at once; later changes of that
    // state reach every browser as they happen.
    try {
        const UnstoredChanges::State unstored = UnstoredChanges::instance().state();
        if (!unstored.files.empty()) registry_->sendTo(key, storageStateJson(unstored));
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "storage state send failed: " + e.displayText());
    }

    receiveLoop(logger, socket, *client, peer, connection);

    registry_->removeClient(key);
    // The other browsers still get the list of an import that this one ended with; while the service
    // shuts down the settings may be on their way out.
    if (!registry_->stopping()) sendOwedPresetList(*this);
    const std::vector<std::string> soloKinds = registry_->releaseSoloOwnership(key);
    if (engine_ != nullptr && !soloKinds.empty()) {
        // A solo nobody can switch off any more would keep the programme on one band.
        for (const std::string& kind : soloKinds) engine_->setSolo(kind, -1);
        poco_warning(logger, "solo cleared: owning client disconnected");
        registry_->broadcast(nullptr, engine_->soloJson());
    }
    client->close();

    const std::size_t left = registry_->clientCount();
    const std::int64_t skipped = client->skippedTicks();
    if (skipped != 0) {
        poco_information(logger, "WS closed (clients left=" + std::to_string(left) + "; " + std::to_string(skipped) +
                                     " meter ticks skipped while its link was full)");
    } else {
        poco_information(logger, "WS closed (clients left=" + std::to_string(left) + ")");
    }
}

void WsHandler::receiveLoop(Poco::Logger& logger, const std::shared_ptr<Poco::Net::WebSocket>& socket,
                            const WsClient& client, const std::string& peer, GuardedConnectionImpl* connection) {
    // One buffer for every frame of the session; the message keeps its capacity between messages.
    std::vector<char> frame(kFrameBytes);
    std::string message;
    int flags = 0;
    std::chrono::nanoseconds lastReceive = now();
    try {
        while (!registry_->stopping() && !client.isDead() && !client.isRevoked()) {
            if (owesPresetList() && !frameArrivesWithin(*socket, kImportBurstPause)) sendOwedPresetList(*this);
            int n = 0;
            // Bytes that trickle in keep the one-second time-out from ever expiring: a frame is bounded on
            // its own, from its first byte.
            if (connection != nullptr) connection->watchNextFrame(kFrameTime);
            try {
                n = socket->receiveFrame(frame.data(), kFrameBytes, flags);
            } catch (const Poco::TimeoutException&) {
                // The one-second time-out is what lets the loop notice shutdown, a dead client and silence.
                if (now() - lastReceive > kSilenceLimit) {
                    poco_information(logger, "WS client " + peer + " silent for " +
                                                 std::to_string(kSilenceLimit.count()) +
                                                 " s -- closed (a browser pings every 15 s)");
                    return;
                }
                continue;
            }
            lastReceive = now();
            // Zero is both the peer's orderly close and a frame without payload: either ends the session.
            if (n <= 0) return;
            const int opcode = flags & kOpcodeMask;
            if (opcode == Poco::Net::WebSocket::FRAME_OP_CLOSE) return;
            // Protocol pings and pongs and binary frames only show that the browser is alive.
            if (opcode != Poco::Net::WebSocket::FRAME_OP_CONT && opcode != Poco::Net::WebSocket::FRAME_OP_TEXT) {
                continue;
            }
            if (message.size() + static_cast<std::size_t>(n) <= kMessageBytes) {
                message.append(frame.data(), static_cast<std::size_t>(n));
            }
            if ((flags & kFinBit) == 0) continue;
            // Shutdown has begun (the engine and the settings may already be on their way out), or the
            // login session that let this browser in has ended.
            if (registry_->stopping() || client.isRevoked()) return;
            try {
                dispatchMessage(*this, message, socket, peer);
            } catch (const Poco::Exception& e) {
                poco_warning(logger, "dispatch poco: " + sanitizeForLog(e.displayText(), kLoggedFailureBytes));
            } catch (const std::exception& e) {
                poco_warning(logger, "dispatch std: " + sanitizeForLog(e.what(), kLoggedFailureBytes));
            }
            message.clear();
        }
    } catch (const Poco::Net::ConnectionResetException&) {
        // The browser went away: nothing worth a line.
    } catch (const Poco::Exception& e) {
        if (connection != nullptr && connection->frameOverdue()) {
            // Ended as a tab that falls silent is: a browser sends each frame at once.
            poco_information(logger, "WS client " + peer + " took more than " + std::to_string(kFrameTime.count()) +
                                         " s over one frame -- closed (a browser sends each frame at once)");
            return;
        }
        const bool frameFailure = dynamic_cast<const Poco::Net::WebSocketException*>(&e) != nullptr;
        poco_warning(logger, (frameFailure ? "WS exception: " : "WS poco: ") + e.displayText());
    } catch (...) {
        poco_warning(logger, "WS unknown exception");
    }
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

std::string peerLabel(const Poco::Net::HTTPServerRequest& request) {
    try {
        if (UiAuth::isLoopback(request)) return "local";
        // A browser behind a reverse proxy on this machine is named by the address the proxy gives.
        if (const auto client = ClientAddress::forwardedClient(request)) return *client;
        return ClientAddress::keyOf(request.clientAddress().host());
    } catch (const Poco::Exception&) {
        return "unknown";
    }
}

void warnUnknownType(Poco::Logger& logger, const std::string& type, const std::string& peer) {
    const std::string t = sanitizeForLog(type, 64);
    warnRateLimited(logger, "unknown|" + peer + "|" + t,
                    "WebSocket message \"" + t + "\" from " + peer +
                        " dropped: this service does not know it -- usually a page from another version of "
                        "Vantorel, which reloading fixes");
}

} // namespace vantorel
