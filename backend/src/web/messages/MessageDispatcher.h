#pragma once

#include <Poco/Net/WebSocket.h>

#include <memory>
#include <string>

namespace vantorel {

class WsHandler;

// Turns one complete incoming WebSocket text message into an action and the messages that tell the
// clients about it. Runs on the sender's session thread; the session catches what it throws.
void dispatchMessage(WsHandler& handler, const std::string& text,
                     const std::shared_ptr<Poco::Net::WebSocket>& socket, const std::string& peer);

} // namespace vantorel
