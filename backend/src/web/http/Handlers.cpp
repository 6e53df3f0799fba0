#include "web/http/Handlers.h"

#include "core/JsonText.h"
#include "web/RequestIdentity.h"
#include "web/http/RequestBudget.h"
#include "web/http/RequestHead.h"
#include "web/http/ServedRequest.h"
#include "web/UiAuth.h"
#include "web/LogLimiter.h"
#include "web/WsHandler.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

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
static_assert(kMaxRequestBodyBytes + RequestHead::kMaxBytes + kMaxRequestBodyBytes / 16 <=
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

enum class BodyEnd { ended, overLimit, cutOff };

// The length a body announced, for a reader that reads it from its first byte; nothing for a chunked one
// (its framing says where it ends).
std::optional<Poco::Int64> announcedLength(const Poco::Net::HTTPServerRequest& request) {
    if (request.getChunkedTransferEncoding() || !request.hasContentLength()) return std::nullopt;
    return request.getContentLength64();
}

// Reads the body the server read for the handler (ServedRequest), or any request's stream, until it ends
// or more than limit bytes have come, appending it to out when given. A body that ended before the length
// it announced (`announced`, when read from its first byte) or inside its chunks was cut short by its
// sender: what came of it is not the body.
BodyEnd readBounded(Poco::Net::HTTPServerRequest& request, std::size_t limit, std::string* out,
                    std::optional<Poco::Int64> announced = std::nullopt) {
    const auto* served = dynamic_cast<const ServedRequest*>(&request);
    // Read away by the server, for a handler that does not read bodies: nothing is left of it.
    if (served != nullptr && served->body() == ServedRequest::Body::discarded) return BodyEnd::ended;
    std::istream& stream = request.stream();
    // The end once seen is final.
    if (stream.eof()) return BodyEnd::ended;
    if (!stream.good()) return BodyEnd::cutOff;
    std::streambuf* buffer = stream.rdbuf();
    std::size_t total = 0;
    char piece[kReadPiece];
    try {
        while (true) {
            if (buffer->sgetc() == std::char_traits<char>::eof()) {
                const bool cut = (served != nullptr && served->body() == ServedRequest::Body::incomplete) ||
                                 (announced && static_cast<Poco::Int64>(total) < *announced);
                stream.setstate(cut ? std::ios::badbit : std::ios::eofbit);
                return cut ? BodyEnd::cutOff : BodyEnd::ended;
            }
            if (total >= limit) return BodyEnd::overLimit;
            const std::size_t ready = static_cast<std::size_t>(std::max<std::streamsize>(1, buffer->in_avail()));
            const std::size_t take = std::min({ready, kReadPiece, limit - total});
            const std::streamsize got = buffer->sgetn(piece, static_cast<std::streamsize>(take));
            if (got <= 0) return BodyEnd::cutOff;
            if (out != nullptr) out->append(piece, static_cast<std::size_t>(got));
            total += static_cast<std::size_t>(got);
        }
    } catch (...) {
        stream.setstate(std::ios::badbit);
        return BodyEnd::cutOff;
    }
}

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
    return handler;
}

BodyUse bodyUseOf(const Poco::Net::HTTPRequestHandler& handler, const Poco::Net::HTTPServerRequest& request) {
    const auto* reader = dynamic_cast<const ReadsBody*>(&handler);
    return reader != nullptr ? reader->bodyUse(request) : BodyUse::none;
}

// The client's address without its port: the key under which its warnings are rate-limited and its failed
// logins counted. An IPv4 client of a dual-stack listener is named by its IPv4 address, as on an IPv4
// listener; a client behind a reverse proxy on this machine by the address the proxy names.
std::string clientHost(const Poco::Net::HTTPServerRequest& request) { return identityOf(request).key; }

Poco::Net::HTTPRequestHandler* routeRequest(const HandlerFactory& factory, const Poco::Net::HTTPServerRequest& request) {
    const std::string& uri = request.getURI();
    const std::string path = uri.substr(0, uri.find('?'));
    const std::string& method = request.getMethod();

    // Who sent it was worked out once, when its head was read.
    const RequestIdentity identity = identityOf(request);
    if (needsSession(path) && !identity.authorized()) return new UnauthorizedHandler;

    if (((startsWith(path, "/api/") && !isSafeMethod(method)) || path == "/ws") && isCrossSite(request)) {
        // The login and identity paths are open to anybody, so anybody can provoke this line at will.
        const std::string shownMethod = sanitizeForLog(method, kLoggedMethodBytes);
        const std::string shownPath = sanitizeForLog(path, kLoggedTextBytes);
        warnRateLimited(httpLogger(), "cross-site|" + identity.key + "|" + shownMethod + " " + shownPath,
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
    const BodyEnd end = readBounded(request, kMaxRequestBodyBytes, &body, announcedLength(request));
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
        switch (readBounded(request, maxBytes, &body, announcedLength(request))) {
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
        return readBounded(request, kDiscardBodyBytes, nullptr) == BodyEnd::ended;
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
    if (identityOf(request).machineItself() || UiAuth::hasPassword()) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, R"({"ok":false,"error":"login required"})");
    } else if (const std::string cause = UiAuth::unreadableCause(); !cause.empty()) {
        Poco::JSON::Object body;
        body.set("ok", false);
        body.set("error", "the UI password file cannot be read (" + cause +
                              ") -- network access is refused until it can be read");
        std::ostringstream out;
        body.stringify(out);
        sendJson(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, out.str());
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
