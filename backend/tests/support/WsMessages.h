#pragma once

// Header-only: reading the service's WebSocket messages as a browser's tab does, for the tests that drive
// the real executable.

#include "support/TestText.h"
#include "support/WsTestHarness.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/WebSocket.h>

#include <chrono>
#include <functional>
#include <string>

namespace vantorel::test {

// The next text message of `type` within `bound` (null after it); `holds` picks among several of that type.
// Each receive still has the socket's own time-out, so a silent service ends the wait too.
using MessageTest = std::function<bool(const Poco::JSON::Object::Ptr&)>;

inline Poco::JSON::Object::Ptr readMessageUntil(Poco::Net::WebSocket& browser, const std::string& type,
                                                std::chrono::steady_clock::duration bound,
                                                const MessageTest& holds = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const WsFrame frame = receiveWsFrame(browser);
        if (frame.opcode() != Poco::Net::WebSocket::FRAME_OP_TEXT) continue;
        const Poco::JSON::Object::Ptr message = parseObject(frame.payload);
        if (message->optValue<std::string>("type", "") == type && (!holds || holds(message))) return message;
    }
    return nullptr;
}

} // namespace vantorel::test
