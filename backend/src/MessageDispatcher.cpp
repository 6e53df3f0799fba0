/*
 * Parses one WebSocket text message, answers "ping" with a pong carrying the wall-clock time in
 * milliseconds, and drops every other message with a rate-limited warning. Messages are rejected
 * in a fixed order: not a JSON object, no "type", a type without the "vantorel." prefix, then no
 * engine. Each warning's limiter key joins the reason and the peer, so one noisy client cannot
 * hide another's warnings.
 */
#include "MessageDispatcher.h"

#include "WsClientRegistry.h"
#include "WsHandler.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <chrono>
#include <cstdint>
#include <sstream>

namespace vantorel {

namespace {

// Client-supplied text in a log line is cut to this many bytes (types) or the longer limit for the
// parser's error text, which may quote the message.
constexpr std::size_t kLoggedTypeBytes = 64;
constexpr std::size_t kLoggedParseErrorBytes = 160;

Poco::Logger& wsLogger() { return Poco::Logger::get("vantorel.ws"); }

std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

std::int64_t nowMillisSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The top level of the text as an object, or null with the parser's complaint in `error`.
Poco::JSON::Object::Ptr parseObject(const std::string& text, std::string& error) {
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var root = parser.parse(text);
        // An array or scalar at the top level holds another type here and falls through to the
        // error below.
        if (root.type() == typeid(Poco::JSON::Object::Ptr)) {
            auto object = root.extract<Poco::JSON::Object::Ptr>();
            if (object) return object;
        }
        error = "top level is not an object";
    } catch (const Poco::Exception& e) {
        error = e.displayText();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return nullptr;
}

void replyPong(WsHandler& handler, WsSocketKey sender) {
    Poco::JSON::Object pong;
    pong.set("ts", static_cast<Poco::Int64>(nowMillisSinceEpoch()));
    pong.set("type", "pong");
    handler.registry()->sendTo(sender, compact(pong));
}

} // namespace

void dispatchMessage(WsHandler& handler, const std::string& text, const std::shared_ptr<Poco::Net::WebSocket>& socket,
                     const std::string& peer) {
    Poco::Logger& logger = wsLogger();
    // The raw socket pointer serves as the key that the registry uses to address this connection.
    const WsSocketKey sender = socket.get();

    std::string parseError;
    const Poco::JSON::Object::Ptr message = parseObject(text, parseError);
    if (!message) {
        // The parser's error text is sanitized because it may quote client bytes.
        warnRateLimited(logger, "malformed|" + peer,
                        "WebSocket message from " + peer + " dropped: not a JSON object (" +
                            sanitizeForLog(parseError, kLoggedParseErrorBytes) + ")");
        return;
    }

    // A missing "type" yields the empty default and is rejected just like an empty string.
    const std::string type = message->optValue<std::string>("type", std::string());
    if (type.empty()) {
        warnRateLimited(logger, "notype|" + peer, "WebSocket message from " + peer + " dropped: it has no \"type\"");
        return;
    }

    // The keep-alive and the layouts need no engine.
    if (type == "ping") {
        replyPong(handler, sender);
        return;
    }

    // Here rfind with position 0 tests only the prefix: "vantorel.x" passes, while "foo" is logged
    // as unknown.
    if (type.rfind("vantorel.", 0) != 0) {
        warnUnknownType(logger, type, peer);
        return;
    }

    // The engine is checked only after "ping", so the keep-alive still works when the engine
    // failed to start.
    if (!handler.engine()) {
        warnRateLimited(logger, "noengine|" + peer,
                        "WebSocket message \"" + sanitizeForLog(type, kLoggedTypeBytes) + "\" from " + peer +
                            " dropped: the DSP engine did not start (\"vantorel engine ctor failed\" earlier in "
                            "this log says why)");
        return;
    }

    // The type has the prefix and the engine exists, but nothing above handles this type.
    warnUnknownType(logger, type, peer);
}

} // namespace vantorel
