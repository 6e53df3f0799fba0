#include "web/http/Handlers.h"

#include "core/JsonText.h"
#include "web/ClientAddress.h"
#include "web/http/GuardedConnectionImpl.h"
#include "web/http/RequestBudget.h"
#include "web/http/RequestIntake.h"
#include "web/UiAuth.h"
#include "web/LogLimiter.h"
#include "web/WsHandler.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <sstream>

// The request handlers' shared part: routing, the access gates, the body helpers and the error answers.
// The handlers of each route family are in a file of their own: HandlersIdentity.cpp (identity, login,
// logout, password), HandlersState.cpp (status, manifest, update, configuration, audit, preset export),
// HandlersDevices.cpp (devices, device and API choice, folder browser), HandlersAssets.cpp (embedded
// files, admin page).

namespace vantorel {

namespace {

Poco::Logger& httpLogger() { return Poco::Logger::get("vantorel.http"); }

constexpr std::size_t kReadPiece = 8192;
// Every read of a connection counts against its request's bound on bytes: the largest body read, with a
// head and chunk framing, must fit.
static_assert(kMaxRequestBodyBytes + RequestIntake::kMaxHeadBytes + kMaxRequestBodyBytes / 16 <=
                  RequestBudget::kLimits.maxBytes,
              "a request's bound on bytes must hold the largest body a handler reads");
// How much of client-supplied text (URI, path, Origin) a log line keeps.
constexpr std::size_t kLoggedTextBytes = 256;
constexpr std::size_t kLoggedMethodBytes = 32;

std::string lowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool hasBody(const Poco::Net::HTTPServerRequest& request) {
    return request.hasContentLength() || request.getChunkedTransferEncoding();
}

// The connection a request came on, when the HTTP server made the request (null for other requests).
Poco::Net::StreamSocket* connectionOf(Poco::Net::HTTPServerRequest& request) {
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    return served != nullptr ? &served->socket() : nullptr;
}

enum class BodyEnd { ended, overLimit, cutOff };

// The length a body announced, for a reader that reads it from its first byte; nothing for a chunked one
// (its framing says where it ends) and for a reader that comes after another.
std::optional<Poco::Int64> announcedLength(const Poco::Net::HTTPServerRequest& request) {
    if (request.getChunkedTransferEncoding() || !request.hasContentLength()) return std::nullopt;
    return request.getContentLength64();
}

// Reads the body until it ends, more than limit bytes have come, or the time is up, appending it to
// out when given. Each wait on the connection is limited to the time left, so a client that sends a
// byte now and then holds the worker thread for `time` at most, not for the connection's time-out per
// byte. A body that ends before the length it announced (`announced`, when read from its first byte) or
// inside its chunks was cut short by its sender: what came of it is not the body.
BodyEnd readBounded(Poco::Net::HTTPServerRequest& request, std::size_t limit, std::chrono::milliseconds time,
                    std::string* out, std::optional<Poco::Int64> announced = std::nullopt) {
    std::istream& stream = request.stream();
    // The end once seen is final: asking a chunked body for more after its last chunk would read the
    // next request as a chunk header.
    if (stream.eof()) return BodyEnd::ended;
    if (!stream.good()) return BodyEnd::cutOff;
    std::streambuf* buffer = stream.rdbuf();
    Poco::Net::StreamSocket* socket = connectionOf(request);
    const Poco::Timespan savedTimeout = socket != nullptr ? socket->getReceiveTimeout() : Poco::Timespan();
    const auto deadline = std::chrono::steady_clock::now() + time;
    BodyEnd end = BodyEnd::cutOff;
    std::size_t total = 0;
    char piece[kReadPiece];
    try {
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (socket != nullptr) {
                Poco::Timespan wait(left.count());
                if (savedTimeout.totalMicroseconds() > 0 && savedTimeout < wait) wait = savedTimeout;
                socket->setReceiveTimeout(wait);
            }
            // At most one read from the connection; what it brought is then in the buffer.
            if (buffer->sgetc() == std::char_traits<char>::eof()) {
                // The library takes a connection that ends inside a body for the body's end: inside a
                // chunked one, or before the length a body announced (its sender closed its side early).
                const GuardedConnectionImpl* guarded = GuardedConnectionImpl::of(request);
                const bool cut = (guarded != nullptr && guarded->chunkedBodyUnfinished()) ||
                                 (announced && static_cast<Poco::Int64>(total) < *announced);
                stream.setstate(cut ? std::ios::badbit : std::ios::eofbit);
                end = cut ? BodyEnd::cutOff : BodyEnd::ended;
                break;
            }
            if (total >= limit) {
                end = BodyEnd::overLimit;
                break;
            }
            const std::size_t ready = static_cast<std::size_t>(std::max<std::streamsize>(1, buffer->in_avail()));
            const std::size_t take = std::min({ready, kReadPiece, limit - total});
            const std::streamsize got = buffer->sgetn(piece, static_cast<std::streamsize>(take));
            if (got <= 0) break;
            if (out != nullptr) out->append(piece, static_cast<std::size_t>(got));
            total += static_cast<std::size_t>(got);
        }
    } catch (...) {
        end = BodyEnd::cutOff; // a time-out or a broken connection: the rest cannot be read
        stream.setstate(std::ios::badbit);
    }
    if (socket != nullptr) {
        try {
            socket->setReceiveTimeout(savedTimeout);
        } catch (...) {
        }
    }
    return end;
}

// Wraps every routed handler: whatever body the handler left unread is drained, so it can never be
// taken for the next request on a kept-alive connection. What cannot be drained within the small
// bounds of drainBody is left unread and the connection is closed after the reply instead. The
// connection's intake then learns that the handler returned; when it asks for it (a chunked body that did
// not arrive in full, a request that asked to leave HTTP) the connection closes as well.
class BodyFinishingHandler : public Poco::Net::HTTPRequestHandler {
public:
    BodyFinishingHandler(Poco::Net::HTTPRequestHandler* inner, GuardedConnectionImpl* connection,
                         bool webSocketHandshake)
        : inner_(inner), connection_(connection, true), webSocketHandshake_(webSocketHandshake) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        inner_->handleRequest(request, response);
        // After a WebSocket handshake, open or refused, what follows is not followed as HTTP: never read
        // it as a body, close instead.
        if (webSocketHandshake_) response.setKeepAlive(false);
        // A connection that closes after this reply needs no draining.
        if (response.getKeepAlive() && !drainBody(request)) response.setKeepAlive(false);
        if (connection_ && connection_->handlerReturned()) response.setKeepAlive(false);
    }

private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> inner_;
    Poco::AutoPtr<GuardedConnectionImpl> connection_;
    bool webSocketHandshake_;
};

// Serves nothing: the connection broke a limit while its request head was read and is already shut down.
class ClosedConnectionHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.setKeepAlive(false);
    }
};

// Serves nothing: a proxy forwarded the request for a client who holds every connection it may already.
class RefusedConnectionHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        response.setKeepAlive(false);
        sendJson(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE, kTooManyConnections);
    }
};

using HandlerMaker = Poco::Net::HTTPRequestHandler* (*)(const HandlerFactory&);

struct Route {
    const char* path;
    const char* method; // nullptr: the handler checks its own methods
    HandlerMaker make;
};

// Exact, case-sensitive paths; the first match wins.
const std::array<Route, 18> kRoutes = {{
    {"/api/me", nullptr, [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new MeHandler; }},
    {"/api/login", "POST",
     [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new LoginHandler; }},
    {"/api/logout", "POST",
     [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new LogoutHandler; }},
    {"/api/password", "POST",
     [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new PasswordHandler; }},
    {"/api/status", nullptr,
     [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new StatusHandler; }},
    {"/api/manifest", nullptr,
     [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new ManifestHandler; }},
    {"/api/update/check", nullptr,
     [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new UpdateCheckHandler; }},
    {"/api/update/run", nullptr,
     [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new UpdateRunHandler; }},
    {"/admin", nullptr, [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new AdminHandler; }},
    {"/admin/", nullptr, [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new AdminHandler; }},
    {"/api/config", nullptr,
     [](const HandlerFactory& f) -> Poco::Net::HTTPRequestHandler* { return new ConfigApiHandler(f.config()); }},
    {"/api/presets", nullptr,
     [](const HandlerFactory& f) -> Poco::Net::HTTPRequestHandler* { return new PresetExportHandler(f.settings()); }},
    {"/api/devices", nullptr,
     [](const HandlerFactory& f) -> Poco::Net::HTTPRequestHandler* {
         return new AudioApiHandler(AudioApiHandler::Mode::devices, f.engine(), f.cfgPath(), f.registry());
     }},
    {"/api/device", nullptr,
     [](const HandlerFactory& f) -> Poco::Net::HTTPRequestHandler* {
         return new AudioApiHandler(AudioApiHandler::Mode::device, f.engine(), f.cfgPath(), f.registry());
     }},
    {"/api/audio/api", nullptr,
     [](const HandlerFactory& f) -> Poco::Net::HTTPRequestHandler* {
         return new AudioApiHandler(AudioApiHandler::Mode::api, f.engine(), f.cfgPath(), f.registry());
     }},
    {"/api/browse/dir", nullptr,
     [](const HandlerFactory&) -> Poco::Net::HTTPRequestHandler* { return new ApiBrowseDirHandler; }},
    {"/api/param-audit", nullptr,
     [](const HandlerFactory& f) -> Poco::Net::HTTPRequestHandler* { return new ParamAuditApiHandler(f.storage()); }},
    {"/ws", nullptr,
     [](const HandlerFactory& f) -> Poco::Net::HTTPRequestHandler* {
         return new WsHandler(f.registry(), f.engine(), f.cfgPath(), f.storage(), f.settings());
     }},
}};

bool needsSession(const std::string& path) {
    if (path == "/api/me" || path == "/api/login") return false;
    return startsWith(path, "/api/") || path == "/ws" || path == "/admin" || path == "/admin/";
}

bool isSafeMethod(const std::string& method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

std::string withoutPort80(const std::string& host) {
    if (host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0) return host.substr(0, host.size() - 3);
    return host;
}

// The machine itself as a page origin: an IPv4 literal in 127.0.0.0/8, "localhost" or "[::1]", with or
// without a port. A name that merely starts with "127." is some other site.
bool isLoopbackOriginHost(const std::string& originHost) {
    std::string name;
    if (!originHost.empty() && originHost[0] == '[') {
        const std::size_t close = originHost.find(']');
        name = close == std::string::npos ? originHost : originHost.substr(0, close + 1);
    } else {
        name = originHost.substr(0, originHost.find(':'));
    }
    return name == "localhost" || name == "[::1]" || UiAuth::isLoopbackIPv4Literal(name);
}

// The embedded web interface. Lookups are exact matches in the asset table, so no request path ever
// reaches the file system. The application's own routes (paths without a dot outside the API) load its
// entry page; a missing file is never answered with that page.
Poco::Net::HTTPRequestHandler* routeToEmbeddedAsset(const std::string& path) {
    const EmbeddedAsset* entryPage = findEmbeddedAsset("/index.html");
    if ((path.empty() || path == "/") && entryPage != nullptr) return new EmbeddedFileHandler(*entryPage);
    if (const EmbeddedAsset* asset = findEmbeddedAsset(path)) return new EmbeddedFileHandler(*asset);
    if (path.find('.') != std::string::npos) return new NotFoundHandler;
    if (startsWith(path, "/api/")) return new NotFoundHandler;
    if (entryPage != nullptr) return new EmbeddedFileHandler(*entryPage);
    return new NotFoundHandler;
}

} // namespace

HandlerFactory::HandlerFactory(std::shared_ptr<Config> config, WsClientRegistry* registry, VantorelEngine* engine,
                               Storage* storage, Settings* settings, std::string cfgPath)
    : config_(std::move(config)), registry_(registry), engine_(engine), storage_(storage), settings_(settings),
      cfgPath_(std::move(cfgPath)) {}

HandlerFactory::~HandlerFactory() = default;

Poco::Net::HTTPRequestHandler* HandlerFactory::route(const Poco::Net::HTTPServerRequest& request) {
    return routeRequest(*this, request);
}

Poco::Net::HTTPRequestHandler* HandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest& request) {
    Poco::Net::HTTPRequestHandler* handler = nullptr;
    try {
        handler = route(request);
    } catch (const Poco::Exception& e) {
        poco_error(httpLogger(), "factory routing failed for '" + sanitizeForLog(request.getURI(), kLoggedTextBytes) +
                                     "': " + sanitizeForLog(e.displayText(), kLoggedTextBytes));
    } catch (const std::exception& e) {
        poco_error(httpLogger(), "factory routing failed: " + sanitizeForLog(e.what(), kLoggedTextBytes));
    } catch (...) {
        poco_error(httpLogger(), "factory routing failed: unknown exception");
    }
    if (handler == nullptr) handler = new ErrorHandler;

    // The library has read the head: from here its body, if chunked, is followed chunk by chunk. Only the
    // WebSocket's handshake on its own route leaves HTTP, and is left alone for as long as its handler
    // runs; any other request that names an upgrade is an ordinary one.
    const bool webSocketHandshake = dynamic_cast<WsHandler*>(handler) != nullptr && isWebSocketUpgrade(request);
    GuardedConnectionImpl* connection = GuardedConnectionImpl::of(request);
    if (connection != nullptr) {
        if (!connection->headRead(request, webSocketHandshake)) {
            delete handler;
            return new ClosedConnectionHandler;
        }
        // A proxy on this machine forwarded the request: the connection is its client's from now on.
        if (ClientAddress::isForwarded(request) && UiAuth::isLoopbackAddress(request.clientAddress().host()) &&
            !connection->forwardedFor(ClientAddress::keyOf(request))) {
            delete handler;
            return new RefusedConnectionHandler;
        }
        // An address that shows a live session is an operator's: its next connections are let in however
        // many strangers try.
        try {
            const std::string token = UiAuth::sessionToken(request);
            if (!token.empty() && UiAuth::hasSession(token)) connection->noteSession(token);
        } catch (...) {
            // Not noted: the address keeps counting as a stranger's.
        }
    }
    return new BodyFinishingHandler(handler, connection, webSocketHandshake);
}

// The client's address without its port: the key under which its warnings are rate-limited and its failed
// logins counted. An IPv4 client of a dual-stack listener is named by its IPv4 address, as on an IPv4
// listener; a client behind a reverse proxy on this machine by the address the proxy names.
std::string clientHost(const Poco::Net::HTTPServerRequest& request) { return ClientAddress::keyOf(request); }

Poco::Net::HTTPRequestHandler* routeRequest(const HandlerFactory& factory, const Poco::Net::HTTPServerRequest& request) {
    const std::string& uri = request.getURI();
    const std::string path = uri.substr(0, uri.find('?'));
    const std::string& method = request.getMethod();

    if (needsSession(path) && !UiAuth::isAuthorized(request)) return new UnauthorizedHandler;

    if (((startsWith(path, "/api/") && !isSafeMethod(method)) || path == "/ws") && isCrossSite(request)) {
        // The login and identity paths are open to anybody, so anybody can provoke this line at will.
        const std::string shownMethod = sanitizeForLog(method, kLoggedMethodBytes);
        const std::string shownPath = sanitizeForLog(path, kLoggedTextBytes);
        warnRateLimited(httpLogger(), "cross-site|" + clientHost(request) + "|" + shownMethod + " " + shownPath,
                        "refused a cross-site " + shownMethod + " " + shownPath + " (Origin: " +
                            sanitizeForLog(request.get("Origin", ""), kLoggedTextBytes) + ")");
        return new ForbiddenCrossSiteHandler;
    }

    for (const Route& route : kRoutes) {
        if (path != route.path) continue;
        if (route.method != nullptr && method != route.method) break;
        return route.make(factory);
    }

    return routeToEmbeddedAsset(path);
}

bool isCrossSite(const Poco::Net::HTTPServerRequest& request) {
    try {
        if (!request.has("Origin")) return false;
        const std::string origin = request.get("Origin");
        const std::string host = request.get("Host", "");
        const std::size_t scheme = origin.find("://");
        if (origin.empty() || origin == "null" || origin.size() < 3 || scheme == std::string::npos) return true;
        std::string originHost = lowerAscii(origin.substr(scheme + 3));
        while (!originHost.empty() && originHost.back() == '/') originHost.pop_back();
        if (!host.empty() && withoutPort80(lowerAscii(host)) == withoutPort80(originHost)) return false;
        if (isLoopbackOriginHost(originHost)) return false;
        return true;
    } catch (const Poco::Exception&) {
        return true;
    }
}

void sendJson(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& body) {
    // The reason phrase follows the status: setStatus alone leaves the response's default "OK".
    response.setStatusAndReason(status);
    response.setContentType("application/json; charset=utf-8");
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

std::string readBody(Poco::Net::HTTPServerRequest& request) {
    std::string body;
    // A request with neither a length nor chunked encoding has no body; reading one would wait for
    // the client to close the connection.
    if (!hasBody(request)) return body;
    // The request's own time bounds the wait; a body longer than the most that is read is cut there.
    const BodyEnd end = readBounded(request, kMaxRequestBodyBytes, RequestBudget::kLimits.requestTime, &body,
                                    announcedLength(request));
    if (end == BodyEnd::cutOff) throw IncompleteBodyException(describeIncompleteBody(request, body.size()));
    return body;
}

BodyRead readSmallBody(Poco::Net::HTTPServerRequest& request, std::size_t maxBytes, std::string& body) {
    body.clear();
    try {
        if (!hasBody(request)) return BodyRead::complete;
        // Refused on the announced length alone: nothing of it is read.
        if (request.hasContentLength() && request.getContentLength64() > static_cast<Poco::Int64>(maxBytes)) {
            return BodyRead::tooLarge;
        }
        switch (readBounded(request, maxBytes, std::chrono::milliseconds(kDiscardBodyMilliseconds), &body,
                            announcedLength(request))) {
        case BodyEnd::ended:
            return BodyRead::complete;
        case BodyEnd::overLimit:
            body.clear();
            return BodyRead::tooLarge;
        case BodyEnd::cutOff:
            break;
        }
    } catch (...) {
    }
    return BodyRead::incomplete;
}

std::string describeIncompleteBody(const Poco::Net::HTTPServerRequest& request, std::size_t received) {
    if (const auto announced = announcedLength(request)) {
        return "the body ended after " + std::to_string(received) + " of the " + std::to_string(*announced) +
               " bytes it announced";
    }
    return "the body did not arrive in full";
}

void answerIncompleteBody(Poco::Net::HTTPServerResponse& response) {
    // What follows on the connection cannot be told apart from the rest of the body.
    response.setKeepAlive(false);
    sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, kIncompleteBody);
}

bool drainBody(Poco::Net::HTTPServerRequest& request) {
    try {
        if (!hasBody(request)) return true;
        // A body announced longer than the bound would not be drained anyway: do not start.
        if (request.hasContentLength() &&
            request.getContentLength64() > static_cast<Poco::Int64>(kDiscardBodyBytes)) {
            return false;
        }
        return readBounded(request, kDiscardBodyBytes, std::chrono::milliseconds(kDiscardBodyMilliseconds),
                           nullptr) == BodyEnd::ended;
    } catch (...) {
        return false;
    }
}

Poco::JSON::Object::Ptr parseBodyObject(Poco::Net::HTTPServerRequest& request) {
    return parseObject(readBody(request));
}

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    // The one JSON reader of every body, as of every WebSocket message: an integer beyond 64 bits is the
    // huge number it is, never the small one the library would wrap it into.
    Poco::Dynamic::Var value = parseJson(text);
    if (value.isEmpty()) throw Poco::JSON::JSONException("the request body is empty");
    if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
        throw Poco::JSON::JSONException("the request body is not a JSON object");
    }
    auto object = value.extract<Poco::JSON::Object::Ptr>();
    if (!object) throw Poco::JSON::JSONException("the request body is not a JSON object");
    return object;
}

POCO_IMPLEMENT_EXCEPTION(IncompleteBodyException, Poco::DataException, "Incomplete request body")

std::string errorJson(const std::string& text) {
    try {
        Poco::JSON::Object object;
        object.set("ok", false);
        object.set("error", text);
        std::ostringstream out;
        object.stringify(out);
        return out.str();
    } catch (...) {
        return "{\"ok\":false}";
    }
}

void UnauthorizedHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (!drainBody(request)) response.setKeepAlive(false);
    if (UiAuth::isLoopback(request) || UiAuth::hasPassword()) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, R"({"ok":false,"error":"login required"})");
    } else {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED,
                 R"({"ok":false,"needsPassword":true,"error":"no UI password is set -- set one on the machine itself to enable network access"})");
    }
}

void ForbiddenCrossSiteHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response) {
    if (!drainBody(request)) response.setKeepAlive(false);
    sendJson(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN, R"({"ok":false,"error":"cross-site request refused"})");
}

void NotFoundHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    sendJson(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, R"({"ok":false,"error":"not found"})");
}

void ErrorHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    sendJson(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
             R"({"ok":false,"error":"request routing failed -- see the service log"})");
}

} // namespace vantorel
