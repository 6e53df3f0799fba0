#pragma once

#include "web/messages/MessageReaders.h"
#include "web/WsClientRegistry.h"

#include <Poco/JSON/Object.h>

#include <cstddef>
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

    // The library's optional reads: the member when present, not null and convertible, else the default.
    std::string optString(const std::string& key) const;
    int optInt(const std::string& key, int fallback) const;
    bool optBool(const std::string& key, bool fallback) const;
    double number(const std::string& key, double fallback) const;
};

// After every parameter change: the active bank is saved from the engine a moment later, and the first
// change after a preset or bank load tells every client that the bank now differs from what was loaded.
void changeEpilogue(const MessageRequest& request);

} // namespace vantorel
