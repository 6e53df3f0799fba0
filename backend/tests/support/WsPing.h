#pragma once

// Header-only: a browser tab's WebSocket on the service's "/ws" route and the ping that shows it is still
// served, for the tests that load the HTTP server and check that operators keep their tabs.

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <memory>
#include <string>

namespace vantorel::test {

// A tab of the machine itself (`host` a loopback address) with its WebSocket open, as the page keeps it;
// every wait of the handshake and of later receives is bounded by `bound`.
inline std::unique_ptr<Poco::Net::WebSocket> openWebSocket(const std::string& host, std::uint16_t port,
                                                          const Poco::Timespan& bound) {
    Poco::Net::HTTPClientSession session(host, port);
    session.setTimeout(bound);
    Poco::Net::HTTPRequest upgrade(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse accepted;
    auto ws = std::make_unique<Poco::Net::WebSocket>(session, upgrade, accepted);
    ws->setReceiveTimeout(bound);
    return ws;
}

// Sends a ping and reads until the pong; false when none came within the socket's receive time-out.
inline bool answersPing(Poco::Net::WebSocket& ws) {
    try {
        const std::string ping = R"({"type":"ping"})";
        ws.sendFrame(ping.data(), static_cast<int>(ping.size()));
        char buffer[65536];
        for (int i = 0; i < 20; ++i) {
            int flags = 0;
            const int n = ws.receiveFrame(buffer, sizeof buffer, flags);
            if (n <= 0) return false;
            if (std::string(buffer, static_cast<std::size_t>(n)).find("pong") != std::string::npos) return true;
        }
    } catch (const Poco::Exception&) {
    }
    return false;
}

} // namespace vantorel::test
