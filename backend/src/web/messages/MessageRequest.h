#pragma once

#include "web/messages/MessageReaders.h"
#include "web/WsClientRegistry.h"

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel {

// Client-supplied text in a log line (types, stage kinds, preset and stage names) is cut to this many bytes.
inline constexpr std::size_t kLoggedTypeBytes = 64;

class VantorelEngine;
class WsHandler;

// What one message's handler works with: the service's parts through the handler, the message, who sent
// it and a notifier that tells every client but the sender.
struct MessageRequest {
    WsHandler& handler;
    VantorelEngine& engine;
    Poco::JSON::Object::Ptr message;
    WsSocketKey sender;
    std::string peer;   // how log lines and audit rows name the sender: "local" or its address
    ParamChangedNotifier notifier;

    WsClientRegistry& registry() const;

    // The library's optional read: the member when present, not null and convertible, else empty.
    std::string optString(const std::string& key) const;

    // A flag member (flagValue: true, false, 0 or 1): true with `value` set, to `fallback` when the message
    // lacks the member; false, after a warning like the one below, when the member is there but is no
    // flag ("no", "off", null). The handler then returns without changing anything.
    bool flag(const std::string& key, bool fallback, bool& value) const;

    // A number member (finiteNumber, finiteInt): true with `value` set, to `fallback` when the message
    // lacks the member; false, after the warning below, when the member is there but is no number. The
    // handler then returns without changing anything.
    bool number(const std::string& key, double fallback, double& value) const;
    bool integer(const std::string& key, std::int32_t fallback, std::int32_t& value) const;

    // The warning for a refused member: the message's type, its sender, the member's name as the caller
    // gives it ("config.port") and the value the sender put there.
    void warnNotANumber(const std::string& field, const Poco::Dynamic::Var& value) const;
    void warnNotAFlag(const std::string& field, const Poco::Dynamic::Var& value) const;
};

// After every parameter change: the active bank is saved from the engine a moment later, and the first
// change after a preset or bank load tells every client that the bank now differs from what was loaded.
void changeEpilogue(const MessageRequest& request);

} // namespace vantorel
