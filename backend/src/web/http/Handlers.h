#pragma once

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>

#include "web/RequestIdentity.h"
#include "web/UiAuth.h"
#include "web/WebAssets.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Poco::Net

namespace vantorel {

class Config;
class Settings;
class Storage;
class VantorelEngine;
class WsClientRegistry;

// The most of a request body that is ever read; anything beyond it is dropped with the connection.
constexpr std::size_t kMaxRequestBodyBytes = 10485760;
// The most of a login or password body that is read. The login is open to anybody, so what a stranger
// can make the service hold stays small; a longer body is answered 413 and the connection closed.
constexpr std::size_t kSmallBodyBytes = 4096;
// What is read and thrown away of a body that nobody needs (a refused request, a handler that ignores
// its body), and for how long, before the connection is closed instead. A login or password body has the
// same time to arrive.
constexpr std::size_t kDiscardBodyBytes = 65536;
constexpr int kDiscardBodyMilliseconds = 2000;

// What of its request's body a handler reads. The server reads the body before the handler runs (the
// connection costs no thread meanwhile), as far as the handler will read it:
enum class BodyUse {
    // Nothing: at most kDiscardBodyBytes are read away within kDiscardBodyMilliseconds and dropped; a longer
    // or slower body is left unread and the connection closes after the reply.
    none,
    // At most kSmallBodyBytes, within kDiscardBodyMilliseconds (the login and password bodies, which anybody
    // may send): a body announced longer is not read at all.
    small,
    // The whole body, at most kMaxRequestBodyBytes, within the request's time.
    whole,
};
// Implemented by the handlers that read their body.
class ReadsBody {
public:
    virtual BodyUse bodyUse(const Poco::Net::HTTPServerRequest& request) const = 0;

protected:
    ~ReadsBody() = default;
};

// Implemented by the handlers that never wait (no disk, no device, no lock held for long, no body to
// read): they answer where their request was read, without a handler thread and without a turn in its
// queue, so that the machine itself loading a page never waits behind a device scan.
class AnswersAtOnce {
protected:
    ~AnswersAtOnce() = default;
};

// Implemented by the handlers that wait on a pool of their own (a login, on its password check): they start
// what they wait for and answer once it is done, holding no thread meanwhile. `done` is called exactly once,
// when the response is written, on whatever thread finished it; the request and the response stay until
// then.
class AnswersLater {
public:
    virtual void handleRequestLater(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                                    std::function<void()> done) = 0;

protected:
    ~AnswersLater() = default;
};

// Creates one handler per request through the router. Never returns null and never throws: a failure
// while routing is logged and answered 500.
class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    HandlerFactory(std::shared_ptr<Config> config, WsClientRegistry* registry, VantorelEngine* engine,
                   Storage* storage, Settings* settings, std::string cfgPath);
    ~HandlerFactory() override;

    // Routes one request (the server has read its head and worked out who sent it: RequestIdentity).
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    const std::shared_ptr<Config>& config() const { return config_; }
    WsClientRegistry* registry() const { return registry_; }
    VantorelEngine* engine() const { return engine_; }
    Storage* storage() const { return storage_; }
    Settings* settings() const { return settings_; }
    const std::string& cfgPath() const { return cfgPath_; }

protected:
    // The routing step; tests replace it to exercise the failure path.
    virtual Poco::Net::HTTPRequestHandler* route(const Poco::Net::HTTPServerRequest& request);

private:
    std::shared_ptr<Config> config_;
    WsClientRegistry* registry_;
    VantorelEngine* engine_;
    Storage* storage_;
    Settings* settings_;
    std::string cfgPath_;
};

// The session gate, the cross-site gate and the route table. May throw.
Poco::Net::HTTPRequestHandler* routeRequest(const HandlerFactory& factory, const Poco::Net::HTTPServerRequest& request);
// What the handler reads of the request's body (ReadsBody; none for the others).
BodyUse bodyUseOf(const Poco::Net::HTTPRequestHandler& handler, const Poco::Net::HTTPServerRequest& request);

// True when a request carries an Origin that is neither this server's own host nor the local machine.
bool isCrossSite(const Poco::Net::HTTPServerRequest& request);

// Reply helpers shared by every REST handler.
void sendJson(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
              const std::string& body);
// A body that ended before the length it announced or inside its chunks (its sender closed its side, or
// it stopped coming): what arrived of it is not the body, and is never taken for it.
POCO_DECLARE_EXCEPTION(, IncompleteBodyException, Poco::DataException)
// The answer to such a body: 400, and the connection closes after it.
constexpr const char* kIncompleteBody = R"({"ok":false,"error":"request body incomplete"})";
void answerIncompleteBody(Poco::Net::HTTPServerResponse& response);
// What came of a body that did not arrive in full, for a log line or an error text.
std::string describeIncompleteBody(const Poco::Net::HTTPServerRequest& request, std::size_t received);

// Reads the body, at most kMaxRequestBodyBytes (a longer one is cut there); throws IncompleteBodyException
// when it did not arrive in full.
std::string readBody(Poco::Net::HTTPServerRequest& request);
// How a body read ended: the whole body read; longer than allowed (nothing kept, the rest unread);
// broken off, cut short by its sender or too slow (kept as far as it came, the rest unread).
enum class BodyRead { complete, tooLarge, incomplete };
// Reads a body of at most maxBytes into `body`. Unless the result is complete, the caller closes the
// connection after its reply.
BodyRead readSmallBody(Poco::Net::HTTPServerRequest& request, std::size_t maxBytes, std::string& body);
// Reads what is left of the body and drops it, at most kDiscardBodyBytes; true when the body ended, false
// when the connection must be closed because the rest is still unread.
bool drainBody(Poco::Net::HTTPServerRequest& request);
// The body as a JSON object; throws IncompleteBodyException for a body that did not arrive in full, and
// the JSON library's exception for one that is no object.
Poco::JSON::Object::Ptr parseBodyObject(Poco::Net::HTTPServerRequest& request);
// The same for text already read.
Poco::JSON::Object::Ptr parseObject(const std::string& text);
std::string errorJson(const std::string& text);
// The client's address without its port (ClientAddress::keyOf): the key under which its warnings are
// rate-limited and its failed logins counted.
std::string clientHost(const Poco::Net::HTTPServerRequest& request);

class UnauthorizedHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class ForbiddenCrossSiteHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class NotFoundHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class ErrorHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// Where the page stands: on this machine or not, whether a password exists, whether it is logged in.
class MeHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class LoginHandler : public Poco::Net::HTTPRequestHandler, public ReadsBody, public AnswersLater {
public:
    BodyUse bodyUse(const Poco::Net::HTTPServerRequest&) const override { return BodyUse::small; }
    // The calling thread waits for the password check.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
    // The password check runs on its pool (PasswordChecks) and the reply is written when it is done.
    void handleRequestLater(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            std::function<void()> done) override;

private:
    // The password and who sent it; false when the body was answered already (too large, incomplete).
    static bool readAttempt(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                            std::string& password, RequestIdentity& identity);
    static void answer(const UiAuth::CheckResult& check, const RequestIdentity& identity,
                       Poco::Net::HTTPServerResponse& response);
};

class LogoutHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class PasswordHandler : public Poco::Net::HTTPRequestHandler, public ReadsBody {
public:
    BodyUse bodyUse(const Poco::Net::HTTPServerRequest&) const override { return BodyUse::small; }
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// Which build this is: the installation serial and the version. Any method.
class StatusHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class ManifestHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// Looks for a newer version; the request waits for the whole check. Any method.
class UpdateCheckHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// Downloads, verifies and starts the newer version's installer. POST only.
class UpdateRunHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// Reads (GET) and writes (PUT, POST) the UI key-value store. A setting the database cannot take now is in
// force all the same and named in the answer's "unstored"; one that memory cannot keep either is answered
// 507 {"ok": false, "updated", "error" (naming the keys), "code": "not_stored", "refused": [the keys]}.
class ConfigApiHandler : public Poco::Net::HTTPRequestHandler, public ReadsBody {
public:
    explicit ConfigApiHandler(std::shared_ptr<Config> config) : config_(std::move(config)) {}
    BodyUse bodyUse(const Poco::Net::HTTPServerRequest& request) const override;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    std::shared_ptr<Config> config_;
};

// The parameter audit trail, newest first, filtered by the query. Without storage, an empty list.
class ParamAuditApiHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ParamAuditApiHandler(Storage* storage) : storage_(storage) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    Storage* storage_;
};

// Every user preset as one downloadable file. Without settings, an export holding no presets.
class PresetExportHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit PresetExportHandler(Settings* settings) : settings_(settings) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    Settings* settings_;
};

// The device pickers' endpoints: "/api/devices" (devices), "/api/device" (device) and "/api/audio/api"
// (api). A choice is applied to the engine, queued for "vantorel.cfg" (unless cfgPath is empty) and
// followed by the device list to every WebSocket client. Without an engine every mode answers 503.
class AudioApiHandler : public Poco::Net::HTTPRequestHandler, public ReadsBody {
public:
    enum class Mode { devices, device, api };
    AudioApiHandler(Mode mode, VantorelEngine* engine, std::string cfgPath, WsClientRegistry* registry)
        : mode_(mode), engine_(engine), cfgPath_(std::move(cfgPath)), registry_(registry) {}
    BodyUse bodyUse(const Poco::Net::HTTPServerRequest& request) const override;
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    void chooseDevice(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void chooseApi(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void announceDevices();

    Mode mode_;
    VantorelEngine* engine_;
    std::string cfgPath_;
    WsClientRegistry* registry_;
};

// Sends one embedded file as stored: the key removed, still compressed, with its type and caching
// headers. Any method; the body is not read.
class EmbeddedFileHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    explicit EmbeddedFileHandler(const EmbeddedAsset& asset) : asset_(asset) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
    const EmbeddedAsset& asset() const { return asset_; }

private:
    EmbeddedAsset asset_;
};

// The server's own small page for choosing the audio devices and watching their levels. Any method.
class AdminHandler : public Poco::Net::HTTPRequestHandler, public AnswersAtOnce {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// The folder chooser: the drives, or the visible sub-folders of one local folder. Any method.
class ApiBrowseDirHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

// What the folder chooser answers for one path: 200 with the listing object (a listing that failed on
// the way carries "error" and its "error_code", systemErrorCode), 403 when the path is not given from the
// root ("code" "relative") or not on a local drive ("not_local"), both logged, and 404 when there is no
// folder ("not_found"). Reads the mount table in use.
struct BrowseReply {
    Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_OK;
    std::string body;
};
BrowseReply browseDirectory(const std::string& path);
// The last "path" of a request URI's query, percent-decoded with "+" as a space; a malformed query is
// logged and what was read before the fault kept.
std::string browsePathOf(const std::string& uri);

// The audit list's query: limit 50 unless a positive number that fits 32 bits is given (capped at
// 500); a limit that is no plain number (digits, an optional minus, blanks around them) is refused; empty
// values leave a filter unset. A malformed query keeps what was read before the fault.
struct ParamAuditQuery {
    std::uint64_t limit = 50;
    std::optional<std::string> kind;
    std::optional<std::string> user;
    std::optional<std::string> prefix;
    // Set when the query holds a value that is refused (a limit that is no plain number): the request is
    // answered 400 with this text.
    std::string refused;
};
ParamAuditQuery parseParamAuditQuery(const std::string& uri);

} // namespace vantorel
