#pragma once

#include "core/LogSanitizer.h"
#include "web/http/Handlers.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace vantorel {

class Settings;
class Storage;
class VantorelEngine;
class WsClientRegistry;

// One "/ws" request and, once its handshake is done, the context of its WebSocket session (WsSession):
// the registry, engine, storage and settings belong to the service; the handler only points at them (engine
// and settings may be null). The dispatcher reaches them through the accessors.
// As a route handler it answers what may not become a WebSocket (no upgrade asked, a handshake the
// protocol refuses, an address or a login session that holds its WebSockets already) and otherwise lets
// the server answer the handshake.
class WsHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    // One frame's payload; a browser that sends a bigger single frame loses its session.
    static constexpr int kFrameBytes = 16384;
    // The longest message assembled from frames; frames past it are dropped.
    static constexpr std::size_t kMessageBytes = 10485760;
    // Browsers send a "ping" message every 15 s; this much silence means the tab is gone.
    static constexpr std::chrono::seconds kSilenceLimit{180};
    // A frame's bytes, from its first, arrive within this; a browser sends each frame at once.
    static constexpr std::chrono::seconds kFrameTime{10};
    // A browser imports a file as one message per preset, sent back to back: the session sends the
    // preset list once the browser has sent nothing for this long, not once per message.
    static constexpr std::chrono::milliseconds kImportBurstPause{250};

    WsHandler(WsClientRegistry* registry, VantorelEngine* engine, std::string cfgPath, Storage* storage,
              Settings* settings);
    ~WsHandler() override;

    // The checks before the handshake. A request that may become a WebSocket is left unanswered, and
    // handshakeAccepted() says so; the server then answers the handshake and runs the session.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
    bool handshakeAccepted() const { return handshakeAccepted_; }
    // How log lines, audit rows and stored layouts name the browser (peerLabel), and the login session
    // that admitted it (empty for this machine's browsers, which need none).
    const std::string& peer() const { return peer_; }
    const std::string& session() const { return session_; }

    WsClientRegistry* registry() const { return registry_; }
    VantorelEngine* engine() const { return engine_; }
    const std::string& cfgPath() const { return cfgPath_; }
    Storage* storage() const { return storage_; }
    Settings* settings() const { return settings_; }

    // A preset import leaves the list that every client needs to the end of its burst. A session's own
    // thread dispatches its messages, but a handler may be shared by callers on several threads.
    void owePresetList() { presetListOwed_.store(true, std::memory_order_relaxed); }
    bool takeOwedPresetList() {
        return presetListOwed_.load(std::memory_order_relaxed) &&
               presetListOwed_.exchange(false, std::memory_order_relaxed);
    }
    bool owesPresetList() const { return presetListOwed_.load(std::memory_order_relaxed); }

    // Monotonic time for the silence watch. Tests replace the clock (process-wide) so that nothing waits
    // out 180 s; an empty clock restores the steady clock.
    using Clock = std::function<std::chrono::nanoseconds()>;
    static std::chrono::nanoseconds now();
    static void setClockForTesting(Clock clock);

private:
    WsClientRegistry* registry_;
    VantorelEngine* engine_;
    std::string cfgPath_;
    Storage* storage_;
    Settings* settings_;
    std::atomic<bool> presetListOwed_{false};
    bool handshakeAccepted_ = false;
    std::string peer_;
    std::string session_;
};

// True when the request's "Upgrade" header is exactly "websocket", ignoring ASCII case.
bool isWebSocketUpgrade(const Poco::Net::HTTPServerRequest& request);
// The reply of a refused "/ws" request: the same JSON reply every REST handler writes.
void sendJsonWs(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                const std::string& body);
// How log lines, audit rows and stored layouts name a client: "local" for this machine, else its
// address without port (an IPv4-mapped IPv6 address in dotted form; behind a reverse proxy on this
// machine, the address the proxy names), or "unknown" (RequestIdentity::label).
std::string peerLabel(const Poco::Net::HTTPServerRequest& request);

// The warning for a message type this service does not know; the type is client text, so it is
// sanitised before it reaches the key or the line.
void warnUnknownType(Poco::Logger& logger, const std::string& type, const std::string& peer);

} // namespace vantorel
