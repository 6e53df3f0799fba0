#pragma once

// Header-only: a loopback WebSocket server whose sessions register with a WsClientRegistry, and a
// client helper, for tests of the registry against real sockets.

#include "web/WsClientRegistry.h"
#include "web/WsStream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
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
#include <vector>

namespace vantorel::test {

// The server side of the harness: every connection on any path is upgraded, labelled with the "peer" query
// parameter, registered as the service's sessions are (a WsStream with the service's limits), and read
// until it closes or dies; then it is removed from the registry. `sendBufferBytes` sets the kernel's send
// buffer of each connection, so that a test can fill a browser's link quickly.
class WsTestServer {
public:
    explicit WsTestServer(WsClientRegistry& registry, int sendBufferBytes = 0)
        : registry_(registry), sendBufferBytes_(sendBufferBytes), io_(std::make_shared<boost::asio::io_context>()),
          acceptor_(*io_) {
        namespace asio = boost::asio;
        const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen(64);
        port_ = acceptor_.local_endpoint().port();
        accept();
        thread_ = std::thread([this] { io_->run(); });
    }
    ~WsTestServer() {
        registry_.setStopping();
        boost::asio::post(*io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        });
        registry_.closeAll();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& stream : streams_) stream->shutdown();
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (ended_.load() < started_.load()) {
            if (std::chrono::steady_clock::now() > until) {
                ADD_FAILURE() << "WsTestServer: " << started_.load() - ended_.load()
                              << " session(s) still open 20 s after the server stopped";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        io_->stop();
        thread_.join();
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
    struct Handshake {
        boost::asio::ip::tcp::socket socket;
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::empty_body> request;
    };

    void accept() {
        namespace asio = boost::asio;
        acceptor_.async_accept(asio::make_strand(*io_), [this](boost::system::error_code ec, asio::ip::tcp::socket socket) {
            if (ec) return;
            if (sendBufferBytes_ > 0) {
                boost::system::error_code ignored;
                socket.set_option(asio::socket_base::send_buffer_size(sendBufferBytes_), ignored);
            }
            auto handshake = std::make_shared<Handshake>(Handshake{std::move(socket), {}, {}});
            boost::beast::http::async_read(handshake->socket, handshake->buffer, handshake->request,
                                           [this, handshake](boost::system::error_code error, std::size_t) {
                                               if (!error) upgrade(handshake);
                                           });
            accept();
        });
    }

    void upgrade(const std::shared_ptr<Handshake>& handshake) {
        std::string peer = "client";
        for (const auto& [key, value] : Poco::URI(std::string(handshake->request.target())).getQueryParameters()) {
            if (key == "peer") peer = value;
        }
        const auto data = handshake->buffer.data();
        std::string early(static_cast<const char*>(data.data()), data.size());
        // A test may hold a client after the server is gone: its stream keeps the loop alive.
        auto stream = std::make_shared<WsStream>(std::move(handshake->socket), std::move(early), WsStream::Options{}, io_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            streams_.push_back(stream);
        }
        started_.fetch_add(1);
        stream->accept(handshake->request, [this, stream, peer](boost::system::error_code ec) {
            if (ec) {
                ended_.fetch_add(1);
                return;
            }
            auto client = std::make_shared<WsClient>(stream, peer);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                clients_[peer] = client;
            }
            registry_.addClient(client);
            WsStream::Callbacks callbacks;
            std::weak_ptr<WsStream> weak = stream;
            callbacks.message = [weak](std::string) {
                if (auto alive = weak.lock()) alive->resume();
            };
            const WsSocketKey key = client->key();
            callbacks.ended = [this, key](const WsStream::Ending&) {
                registry_.removeClient(key);
                ended_.fetch_add(1);
            };
            stream->start(std::move(callbacks));
        });
    }

    WsClientRegistry& registry_;
    int sendBufferBytes_;
    std::shared_ptr<boost::asio::io_context> io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = 0;
    std::atomic<int> started_{0};
    std::atomic<int> ended_{0};
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<WsClient>> clients_;
    std::vector<std::shared_ptr<WsStream>> streams_;
    std::thread thread_;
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
