/*
 * Answers the state routes, each handler checking the method first and then writing a JSON reply
 * through `sendJson`. The config handler reads the whole body only for PUT and POST (`bodyUse`),
 * turns each scalar member into text for `config_->set`, and counts the outcomes into one reply.
 * The audit handler first turns the query string into a `ParamAuditQuery` with
 * `parseParamAuditQuery`; a refusal there ends in 400 before storage is asked. Where `config_`,
 * `storage_` or `settings_` is null, the reply is an empty store, an empty row list or an empty
 * preset set, never an error.
 */
#include "web/http/Handlers.h"

#include "persistence/Config.h"
#include "core/InstallationSerial.h"
#include "core/LogSanitizer.h"
#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "web/UpdateCheck.h"
#include "core/Version.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

// The state route family: "/api/status", "/api/manifest", "/api/update/check", "/api/update/run",
// "/api/config", "/api/presets" and "/api/param-audit".

namespace vantorel {

namespace {

Poco::Logger& updateLogger() { return Poco::Logger::get("vantorel.update"); }

constexpr std::uint64_t kDefaultAuditRows = 50;
// The highest row count a client may ask for: "limit=10000" is cut to 500.
constexpr std::uint64_t kMostAuditRows = 500;

const char* const kGetOnly = R"({"ok":false,"error":"GET only"})";

// Writes the object with no indentation, so the reply is a single line.
std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// A query component with "+" read as a space and percent escapes decoded; throws on a broken escape.
std::string decodeQueryPart(std::string text) {
    // "+" is replaced before decoding, so an escaped plus survives as a plus: "a+b%2B" becomes "a
    // b+".
    std::replace(text.begin(), text.end(), '+', ' ');
    std::string decoded;
    Poco::URI::decode(text, decoded);
    return decoded;
}

// A plain decimal integer: an optional minus and digits, blanks around them dropped, and nothing else
// ("2abc", "1e400", "0x10", "+5" and "5.0" are none), saturated at the 64-bit range.
bool plainInteger(const std::string& text, long long& value) {
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos) return false;
    const std::size_t end = text.find_last_not_of(' ') + 1;
    // The digits start after a leading minus, so a lone "-" leaves `digits == end` and is refused.
    // Only spaces count as blanks; a tab makes the text no integer.
    const std::size_t digits = text[begin] == '-' ? begin + 1 : begin;
    if (digits == end) return false;
    for (std::size_t i = digits; i < end; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    // `strtoll` stops at the trailing blanks. On overflow it returns LLONG_MAX or LLONG_MIN, which
    // is the saturation: twenty nines become LLONG_MAX.
    value = std::strtoll(text.c_str() + begin, nullptr, 10);
    return true;
}

} // namespace

// Pairs are read left to right, and a later pair with the same name overwrites an earlier one:
// "kind=a&kind=b" gives "b".
ParamAuditQuery parseParamAuditQuery(const std::string& uri) {
    ParamAuditQuery query;
    const std::size_t mark = uri.find('?');
    if (mark == std::string::npos) return query;
    std::string raw = uri.substr(mark + 1);
    // Anything after '#' is a fragment, not part of the query.
    raw = raw.substr(0, raw.find('#'));
    try {
        std::size_t start = 0;
        // `<=` lets an empty query or a trailing "&" take one last pass with an empty pair, which
        // is skipped. `start = stop + 1` then passes the end and stops the loop.
        while (start <= raw.size()) {
            std::size_t stop = raw.find('&', start);
            if (stop == std::string::npos) stop = raw.size();
            const std::string pair = raw.substr(start, stop - start);
            start = stop + 1;
            if (pair.empty()) continue;
            const std::size_t equals = pair.find('=');
            const std::string name = decodeQueryPart(pair.substr(0, equals));
            const std::string value = equals == std::string::npos ? std::string() : decodeQueryPart(pair.substr(equals + 1));
            // An empty value leaves the field as it was: "limit=" keeps the default and refuses
            // nothing.
            if (value.empty()) continue;
            if (name == "kind") {
                query.kind = value;
            } else if (name == "user") {
                query.user = value;
            } else if (name == "prefix") {
                query.prefix = value;
            } else if (name == "limit") {
                long long limit = 0;
                // A refusal is not cleared by a later valid "limit", and the loop goes on reading
                // the other names.
                if (!plainInteger(value, limit)) {
                    // Read leniently, "2abc" would be 2 and "1e400" 1: rows nobody asked for.
                    query.refused = "limit must be a plain number of rows (digits only)";
                } else if (limit > 0 && limit <= INT_MAX) {
                    // Zero, negative values and values above INT_MAX pass the digit check but
                    // change nothing; the default stays. "limit=9999" gives 500.
                    query.limit = std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), kMostAuditRows);
                }
            }
        }
    } catch (const Poco::Exception&) {
        // A malformed escape ends the reading; what was read before it still applies.
    }
    return query;
}

// Any method is answered the same way; the request is not looked at.
void StatusHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    Poco::JSON::Object object;
    object.set("serial", installationSerial());
    object.set("version", std::string(kVersion));
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, compact(object));
}

void ManifestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "GET") {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, kGetOnly);
        return;
    }
    Poco::JSON::Object object;
    object.set("label", std::string("Quillbrook Vantorel"));
    object.set("ok", true);
    object.set("product", std::string("vantorel"));
    object.set("version", std::string(kVersion));
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, compact(object));
}

void UpdateCheckHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    // The reply is 200 even when the check failed. The cause goes in "error", which stays empty on
    // success.
    const UpdateCheckResult result = checkForUpdate();
    // The operator reads the reply; whoever looks into the log later needs the same cause.
    if (!result.error.empty()) {
        poco_warning(updateLogger(), "update check failed: " + result.error);
    }
    Poco::JSON::Object object;
    object.set("available", result.updateAvailable);
    object.set("current", result.current);
    object.set("error", result.error);
    object.set("latest", result.latest);
    object.set("sha256", result.sha256);
    object.set("url", result.url);
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, compact(object));
}

void UpdateRunHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "POST") {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, R"({"ok":false,"error":"POST required"})");
        return;
    }
    // If the body could not be read away, its unread bytes would be taken as the next request on
    // this connection, so the connection is closed after the reply.
    if (!drainBody(request)) response.setKeepAlive(false);
    // An empty reason means the installer was started; any text is the failure, answered with 500.
    const std::string reason = runUpdate();
    if (!reason.empty()) {
        poco_warning(updateLogger(), "update run failed: " + reason);
        sendJson(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, errorJson(reason));
        return;
    }
    poco_information(updateLogger(), "update installer spawned");
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, R"({"ok":true})");
}

// Only PUT and POST carry a body that the handler reads whole; every other method reads none.
BodyUse ConfigApiHandler::bodyUse(const Poco::Net::HTTPServerRequest& request) const {
    const std::string& method = request.getMethod();
    return method == "PUT" || method == "POST" ? BodyUse::whole : BodyUse::none;
}

void ConfigApiHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    const std::string& method = request.getMethod();
    if (method == "GET") {
        // Without a store (the service always has one) the answer is an empty store's.
        sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, config_ ? config_->dumpJson() : "{}");
        return;
    }
    if (method != "PUT" && method != "POST") {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED,
                 R"({"ok":false,"error":"method not allowed"})");
        return;
    }
    try {
        const Poco::JSON::Object::Ptr body = parseBodyObject(request);
        // A body that is no JSON object throws here and ends in the 400 below.
        if (!body) throw Poco::JSON::JSONException("body must be a JSON object");
        std::vector<std::string> keys = body->getNames();
        // Sorted, so keys are applied and listed as refused in name order, not in the parser's
        // order.
        std::sort(keys.begin(), keys.end());
        int updated = 0;
        std::vector<std::string> unstored;
        std::vector<std::string> refused;
        for (const std::string& key : keys) {
            // Skipped silently, without counting toward "updated" or "refused": empty names, empty
            // values, objects and arrays. A string is stored as written; a number or boolean
            // becomes its text, e.g. true becomes "true".
            if (key.empty()) continue;
            const Poco::Dynamic::Var value = body->get(key);
            if (value.isEmpty()) continue;
            std::string text;
            if (value.isString()) {
                text = value.extract<std::string>();
            } else if (value.isNumeric() || value.isBoolean()) {
                text = value.convert<std::string>();
            } else {
                continue;
            }
            // Without a store every key is skipped, and the reply is ok with "updated" 0.
            if (!config_) continue;
            switch (config_->set(key, text)) {
            case Config::Outcome::Stored:
                ++updated;
                break;
            case Config::Outcome::Kept:
                // In force like a stored one; the store writes it once the database takes it, and every
                // browser is told meanwhile that it is not stored yet.
                ++updated;
                unstored.push_back(key);
                break;
            case Config::Outcome::Refused:
                refused.push_back(key);
                break;
            }
        }
        Poco::JSON::Object reply;
        // One refused key makes the whole reply not ok and turns its status into 507, even when
        // other keys were stored.
        reply.set("ok", refused.empty());
        reply.set("updated", updated);
        if (!unstored.empty()) {
            Poco::JSON::Array names;
            // Key names come from the client, so they are sanitised and capped at 1024 bytes
            // before being echoed.
            for (const std::string& key : unstored) names.add(sanitizeForLog(key, 1024));
            reply.set("unstored", names);
        }
        if (!refused.empty()) {
            // Only what memory cannot keep any more is refused: it is in force nowhere, and the page must
            // not show it as taken.
            std::string names;
            // Refused keys are joined with ", " for the readable message, e.g. "a, b".
            for (const std::string& key : refused) names += (names.empty() ? "" : ", ") + key;
            reply.set("error", sanitizeForLog("not kept: " + names +
                                                  " (too many UI settings already wait for the database)",
                                              1024));
            // Beside the words, what the page words in its own language: the reason and the keys.
            reply.set("code", "not_stored");
            Poco::JSON::Array keys;
            for (const std::string& key : refused) keys.add(sanitizeForLog(key, 1024));
            reply.set("refused", keys);
        }
        std::ostringstream out;
        reply.stringify(out);
        sendJson(response,
                 refused.empty() ? Poco::Net::HTTPResponse::HTTP_OK
                                 : Poco::Net::HTTPResponse::HTTP_INSUFFICIENT_STORAGE,
                 out.str());
    } catch (const IncompleteBodyException&) {
        // This handler comes before the `Poco::Exception` one, so a body cut short gets its own
        // answer rather than a 400.
        answerIncompleteBody(response);
    } catch (const Poco::Exception& e) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, errorJson(e.displayText()));
    }
}

void ParamAuditApiHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "GET") {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, kGetOnly);
        return;
    }
    // The query is parsed in full before any rows are read; a bad "limit" is refused even when
    // storage is absent.
    const ParamAuditQuery query = parseParamAuditQuery(request.getURI());
    if (!query.refused.empty()) {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, errorJson(query.refused));
        return;
    }
    Poco::JSON::Array rows;
    if (storage_ != nullptr) {
        // The filters go to storage as parsed, with empty strings for names that were not given.
        // Without storage the reply is "[]".
        for (const ParamAuditRow& row : storage_->recent(query.limit, query.kind, query.user, query.prefix)) {
            Poco::JSON::Object object;
            // Cast so that Poco stores the id as a 64-bit integer.
            object.set("id", static_cast<Poco::Int64>(row.id));
            object.set("key", row.key);
            object.set("kind", row.kind);
            object.set("newValue", row.new_value);
            object.set("oldValue", row.old_value);
            object.set("reason", row.reason);
            object.set("tsUtc", row.ts_utc);
            object.set("username", row.username);
            rows.add(object);
        }
    }
    std::ostringstream out;
    rows.stringify(out);
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, out.str());
}

void PresetExportHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "GET") {
        sendJson(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, kGetOnly);
        return;
    }
    // Without settings the export is an empty preset set.
    const std::string body = settings_ != nullptr ? settings_->exportPresets() : R"({"presets":{}})";
    // The attachment header makes a browser save the reply as a file, and "no-store" keeps it out
    // of caches.
    response.set("Content-Disposition", "attachment; filename=\"vantorel.json\"");
    response.set("Cache-Control", "no-store");
    sendJson(response, Poco::Net::HTTPResponse::HTTP_OK, body);
}

} // namespace vantorel
