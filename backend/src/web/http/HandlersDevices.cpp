#include "web/http/Handlers.h"

#include "persistence/CfgWriter.h"
#include "web/messages/DeviceMessages.h"
#include "core/LogSanitizer.h"
#include "core/SystemErrorCode.h"
#include "web/WsClientRegistry.h"
#include "engines/host/DeviceRequests.h"
#include "engines/host/VantorelEngine.h"
#include "platform/files/FolderListing.h"
#include "platform/files/MountTable.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>
#include <system_error>
#include <vector>

// The device and folder route family: "/api/devices", "/api/device", "/api/audio/api" and
// "/api/browse/dir".

namespace vantorel {

namespace {

Poco::Logger& httpLogger() { return Poco::Logger::get("vantorel.http"); }

constexpr std::size_t kLoggedTextBytes = 256;

const char* const kOk = R"({"ok":true})";
const char* const kPostRequired = R"({"ok":false,"error":"POST required"})";
const char* const kInvalidJson = R"({"ok":false,"error":"invalid JSON body"})";

std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

bool isPostOrPut(const std::string& method) { return method == "POST" || method == "PUT"; }

// A body member as text; empty when it is missing or cannot be turned into text (an object, an array).
std::string memberText(const Poco::JSON::Object& body, const std::string& name) {
    try {
        const Poco::Dynamic::Var value = body.get(name);
        // Poco would write an object or array out as JSON text: that is no name.
        if (value.isEmpty() || value.type() == typeid(Poco::JSON::Object::Ptr) ||
            value.type() == typeid(Poco::JSON::Array::Ptr)) {
            return {};
        }
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return {};
    }
}

// A query component with "+" read as a space and percent escapes decoded; throws on a broken escape.
std::string decodeQueryPart(std::string text) {
    std::replace(text.begin(), text.end(), '+', ' ');
    std::string decoded;
    Poco::URI::decode(text, decoded);
    return decoded;
}

std::string systemMessage(int error) { return std::generic_category().message(error); }

std::string asFolder(const std::string& path) { return path == "/" ? path : path + "/"; }

std::string parentFolderOf(const std::string& resolved) {
    if (resolved == "/") return {};
    const std::size_t slash = resolved.rfind('/');
    return slash == 0 ? std::string("/") : resolved.substr(0, slash) + "/";
}

// Whether a path may be browsed: a share path or a network mount may not. (A path that is not absolute,
// which would depend on the service's working folder, is refused before with its own reason.)
bool isLocalPath(const std::string& path, const std::string& resolved, const platform::MountTable& mounts) {
    if (path.size() >= 2 && path[1] == '/') return false;
    return !mounts.isOnNetworkMount(resolved);
}

// A refusal's body: the words every client reads ("error", also the log's), and beside them a reason code
// that the page words in its own language.
std::string refusalJson(const std::string& text, const std::string& code) {
    Poco::JSON::Object object;
    object.set("code", code);
    object.set("error", text);
    object.set("ok", false);
    return compact(object);
}

} // namespace

std::string browsePathOf(const std::string& uri) {
    std::string path;
    try {
        const std::size_t mark = uri.find('?');
        if (mark == std::string::npos) return path;
        std::string raw = uri.substr(mark + 1);
        raw = raw.substr(0, raw.find('#'));
        std::size_t start = 0;
        while (start <= raw.size()) {
            std::size_t stop = raw.find('&', start);
            if (stop == std::string::npos) stop = raw.size();
            const std::string pair = raw.substr(start, stop - start);
            start = stop + 1;
            if (pair.empty()) continue;
            const std::size_t equals = pair.find('=');
            if (decodeQueryPart(pair.substr(0, equals)) != "path") continue;
            path = equals == std::string::npos ? std::string() : decodeQueryPart(pair.substr(equals + 1));
        }
    } catch (const Poco::Exception& e) {
        poco_warning(httpLogger(),
                     "Bad query string on " + sanitizeForLog(uri, kLoggedTextBytes) + ": " +
                         sanitizeForLog(e.displayText(), kLoggedTextBytes));
    }
    return path;
}

BrowseReply browseDirectory(const std::string& path) {
    BrowseReply reply;
    const platform::MountTable mounts = platform::MountTable::current();
    Poco::JSON::Object object;
    if (path.empty()) {
        Poco::JSON::Array drives;
        for (const std::string& drive : mounts.drives()) drives.add(drive);
        object.set("current", std::string());
        object.set("dirs", drives);
        object.set("parent", std::string());
        reply.body = compact(object);
        return reply;
    }

    if (path[0] != '/') {
        // Where it lies would depend on the service's working folder, which no operator sees.
        poco_warning(httpLogger(), "Refusing to browse relative path '" + sanitizeForLog(path, kLoggedTextBytes) + "'");
        reply.status = Poco::Net::HTTPResponse::HTTP_FORBIDDEN;
        reply.body = refusalJson("Only folders given from the root ('/') can be browsed", "relative");
        return reply;
    }
    // Checked on the resolved path, so that neither a link nor ".." leads onto a network mount.
    const std::string resolved = platform::resolvePath(path);
    if (!isLocalPath(path, resolved, mounts)) {
        poco_warning(httpLogger(), "Refusing to browse non-local path '" + sanitizeForLog(path, kLoggedTextBytes) + "'");
        reply.status = Poco::Net::HTTPResponse::HTTP_FORBIDDEN;
        reply.body = refusalJson("Only local drives can be browsed", "not_local");
        return reply;
    }

    // Nothing there, or something that is no folder (a file): the error goes with an error status, so
    // that a caller looking at the status alone does not take the path for a folder.
    if (!platform::isFolder(resolved)) {
        reply.status = Poco::Net::HTTPResponse::HTTP_NOT_FOUND;
        reply.body = R"({"code":"not_found","error":"Directory not found"})";
        return reply;
    }
    object.set("current", asFolder(resolved));
    object.set("parent", parentFolderOf(resolved));
    try {
        Poco::JSON::Array dirs;
        for (const std::string& name : platform::visibleSubFolders(resolved)) dirs.add(name);
        object.set("dirs", dirs);
    } catch (const std::system_error& e) {
        object.set("error", systemMessage(e.code().value()));
        object.set("error_code", systemErrorCode(e.code().value()));
    }
    reply.body = compact(object);
    return reply;
}

void ApiBrowseDirHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response) {
    const BrowseReply reply = browseDirectory(browsePathOf(request.getURI()));
    sendJson(response, reply.status, reply.body);
}

BodyUse AudioApiHandler::bodyUse(const Poco::Net::HTTPServerRequest& request) const {
    // Without an engine every mode is refused before its body is looked at.
    if (engine_ == nullptr || mode_ == Mode::devices || !isPostOrPut(request.getMethod())) return BodyUse::none;
    return BodyUse::whole;
}

void AudioApiHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (engine_ == nullptr) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                 R"({"ok":false,"error":"engine unavailable"})");
        return;
    }
    switch (mode_) {
    case Mode::devices:
        if (request.getMethod() != "GET") {
            sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, R"({"ok":false,"error":"GET only"})");
            return;
        }
        sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, engine_->devicesJson());
        return;
    case Mode::device:
        chooseDevice(request, response);
        return;
    case Mode::api:
        chooseApi(request, response);
        return;
    }
}

void AudioApiHandler::announceDevices() {
    if (registry_ != nullptr) registry_->broadcastAll(engine_->devicesJson());
}

void AudioApiHandler::chooseDevice(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (!isPostOrPut(request.getMethod())) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, kPostRequired);
        return;
    }
    Poco::JSON::Object::Ptr body;
    try {
        body = parseBodyObject(request);
    } catch (const IncompleteBodyException&) {
        answerIncompleteBody(response);
        return;
    } catch (const Poco::Exception&) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, kInvalidJson);
        return;
    }
    std::string failure;
    try {
        const std::string side = memberText(*body, "side");
        const std::string name = memberText(*body, "name");
        if (side != "input" && side != "output") {
            sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                     R"({"ok":false,"error":"side must be input|output"})");
            return;
        }
        const bool output = side == "output";
        setDevice(*engine_, output ? 1 : 0, name);
        if (!cfgPath_.empty()) {
            // One ASIO duplex stream serves both sides with one device; on any other pairing only the
            // chosen side's key changes, or the other side would start on this device next time.
            if (engine_->activeApiName(0) == "asio" && engine_->activeApiName(1) == "asio") {
                cfgSetKey(cfgPath_, "vantorel.deviceIn", name);
                cfgSetKey(cfgPath_, "vantorel.deviceOut", name);
            } else {
                cfgSetKey(cfgPath_, output ? "vantorel.deviceOut" : "vantorel.deviceIn", name);
            }
        }
        announceDevices();
        sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, kOk);
        return;
    } catch (const Poco::Exception& e) {
        failure = e.displayText();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    sendJson(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, errorJson(failure));
}

void AudioApiHandler::chooseApi(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (!isPostOrPut(request.getMethod())) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, kPostRequired);
        return;
    }
    Poco::JSON::Object::Ptr body;
    try {
        body = parseBodyObject(request);
    } catch (const IncompleteBodyException&) {
        answerIncompleteBody(response);
        return;
    } catch (const Poco::Exception&) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, kInvalidJson);
        return;
    }
    std::string failure;
    try {
        const std::string api = memberText(*body, "api");
        if (api.empty()) {
            sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
                     R"({"ok":false,"error":"api parameter required"})");
            return;
        }
        // Both sides, stored exactly as the WebSocket message stores them.
        chooseAudioApi(*engine_, cfgPath_, std::string(), api);
        announceDevices();
        sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, kOk);
        return;
    } catch (const Poco::Exception& e) {
        failure = e.displayText();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    sendJson(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, errorJson(failure));
}

} // namespace vantorel
