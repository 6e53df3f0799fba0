#pragma once

// Header-only: a loopback WebSocket server whose sessions register with a WsClientRegistry, and a
// client helper, for tests of the registry against real sockets.

#include "web/WsClientRegistry.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

namespace vantorel::test {

// The server side of the harness: every connection on any path is upgraded, labelled with the
// "peer" query parameter, given the 1 s send and receive time-outs the service uses, registered, and
// read until it closes or dies; then it is removed from the registry.
class WsTestServer {
public:
    explicit WsTestServer(WsClientRegistry& registry, int sendBufferBytes = 0)
        : registry_(registry), sendBufferBytes_(sendBufferBytes) {
        Poco::Net::ServerSocket socket;
        socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        socket.listen(64);
        port_ = socket.address().port();
        auto params = new Poco::Net::HTTPServerParams;
        params->setMaxThreads(64);
        params->setMaxQueued(64);
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), socket, params);
        server_->start();
    }
    ~WsTestServer() {
        registry_.setStopping();
        server_->stopAll(true);
        registry_.closeAll();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (server_->currentConnections() > 0) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "WsTestServer: " << server_->currentConnections()
                              << " connection(s) still open 20 s after the server stopped";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    unsigned short port() const { return port_; }
    int sessionsEnded() const { return ended_.load(); }

    // The server-side client registered under the peer label, once its session has registered it.
    std::shared_ptr<WsClient> client(const std::string& peer) {
        for (int i = 0; i < 4000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = clients_.find(peer);
                if (it != clients_.end()) return it->second;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }

private:
    class Session : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Session(WsTestServer& owner) : owner_(owner) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            std::string peer = "client";
            for (const auto& [key, value] : Poco::URI(request.getURI()).getQueryParameters()) {
                if (key == "peer") peer = value;
            }
            auto socket = std::make_shared<Poco::Net::WebSocket>(request, response);
            socket->setReceiveTimeout(Poco::Timespan(1, 0));
            socket->setSendTimeout(Poco::Timespan(1, 0));
            if (owner_.sendBufferBytes_ > 0) socket->setSendBufferSize(owner_.sendBufferBytes_);
            auto client = std::make_shared<WsClient>(socket, peer);
            {
                std::lock_guard<std::mutex> lock(owner_.mutex_);
                owner_.clients_[peer] = client;
            }
            owner_.registry_.addClient(client);
            std::vector<char> buffer(1 << 16);
            while (!owner_.registry_.stopping() && !client->isDead()) {
                try {
                    int flags = 0;
                    int n = socket->receiveFrame(buffer.data(), static_cast<int>(buffer.size()), flags);
                    if (n == 0 || (flags & 0x0F) == Poco::Net::WebSocket::FRAME_OP_CLOSE) break;
                } catch (const Poco::TimeoutException&) {
                } catch (...) {
                    break;
                }
            }
            owner_.registry_.removeClient(socket.get());
            owner_.ended_.fetch_add(1);
        }

    private:
        WsTestServer& owner_;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(WsTestServer& owner) : owner_(owner) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new Session(owner_);
        }

    private:
        WsTestServer& owner_;
    };

    WsClientRegistry& registry_;
    int sendBufferBytes_;
    unsigned short port_ = 0;
    std::atomic<int> ended_{0};
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<WsClient>> clients_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

// Opens a browser-side WebSocket to 127.0.0.1:port with the path given.
inline std::unique_ptr<Poco::Net::WebSocket> connectWs(unsigned short port, const std::string& path = "/ws",
                                                       int receiveBufferBytes = 0) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    socket->setReceiveTimeout(Poco::Timespan(20, 0));
    if (receiveBufferBytes > 0) socket->setReceiveBufferSize(receiveBufferBytes);
    return socket;
}

// Sends one text frame, as a browser sends a message.
inline void sendText(Poco::Net::WebSocket& socket, const std::string& text) {
    socket.sendFrame(text.data(), static_cast<int>(text.size()));
}

struct WsFrame {
    int flags = 0;
    std::string payload;
    int opcode() const { return flags & 0x0F; }
};

// Reads one frame of any size (the 20 s receive time-out set by connectWs only keeps a broken test
// from hanging).
inline WsFrame receiveWsFrame(Poco::Net::WebSocket& socket) {
    Poco::Buffer<char> buffer(0);
    WsFrame frame;
    int n = socket.receiveFrame(buffer, frame.flags);
    frame.payload.assign(buffer.begin(), static_cast<std::size_t>(n));
    return frame;
}

// Waits until the registry holds the given number of clients (sessions register on their own thread).
inline bool waitForClients(const WsClientRegistry& registry, std::size_t count) {
    for (int i = 0; i < 4000; ++i) {
        if (registry.clientCount() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace vantorel::test
