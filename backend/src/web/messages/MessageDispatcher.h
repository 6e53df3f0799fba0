#pragma once

#include "web/WsChannel.h"

#include <memory>
#include <string>

namespace vantorel {

class WsHandler;

// Turns one complete incoming WebSocket text message into an action and the messages that tell the
// clients about it. Runs on a handler thread, one message of a session at a time; the session catches what it throws.
void dispatchMessage(WsHandler& handler, const std::string& text, const std::shared_ptr<WsChannel>& socket,
                     const std::string& peer);

} // namespace vantorel
