#pragma once

// Header-only: a plain-socket HTTP/1.1 client that writes requests exactly as given (any Host, any
// Origin; the address it connected to as the Host when the request names none, as HTTP/1.1 asks) and
// reads replies, for tests of the router and its gates.

#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketStream.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vantorel::test {

struct RawReply {
    int status = 0;
    std::string reason; // the status line's reason phrase
    std::string body;
    std::vector<std::string> setCookies;
    std::string connection; // the Connection header of the reply
    std::string retryAfter; // the Retry-After header of the reply
};

struct RawRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers; // written in this order
    std::string body;
    bool withContentLength = true; // a Content-Length header for the body (also for an empty body)
};

// One kept-alive connection; requests are written and replies read one after another.
class RawHttpConnection {
public:
    RawHttpConnection(const std::string& host, unsigned short port)
        : socket_(Poco::Net::SocketAddress(host, port)),
          host_(host.find(':') == std::string::npos ? host + ":" + std::to_string(port)
                                                     : "[" + host + "]:" + std::to_string(port)) {
        socket_.setReceiveTimeout(Poco::Timespan(20, 0));
        socket_.setSendTimeout(Poco::Timespan(20, 0));
        in_ = std::make_unique<Poco::Net::SocketInputStream>(socket_);
    }

    void write(const RawRequest& request) {
        std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
        bool named = false;
        for (const auto& [name, value] : request.headers) {
            text += name + ": " + value + "\r\n";
            named = named || Poco::icompare(name, "Host") == 0;
        }
        if (!named) text += "Host: " + host_ + "\r\n";
        if (request.withContentLength && (request.method != "GET" || !request.body.empty())) {
            text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
        }
        text += "\r\n";
        text += request.body;
        std::size_t sent = 0;
        while (sent < text.size()) {
            sent += static_cast<std::size_t>(
                socket_.sendBytes(text.data() + sent, static_cast<int>(std::min<std::size_t>(text.size() - sent, 1 << 20))));
        }
    }

    RawReply read() {
        Poco::Net::HTTPResponse response;
        response.read(*in_);
        RawReply reply;
        reply.status = static_cast<int>(response.getStatus());
        reply.reason = response.getReason();
        reply.connection = response.get("Connection", "");
        reply.retryAfter = response.get("Retry-After", "");
        for (auto it = response.find("Set-Cookie"); it != response.end() && it->first == "Set-Cookie"; ++it) {
            reply.setCookies.push_back(it->second);
        }
        const auto length = response.getContentLength64();
        if (length > 0) {
            reply.body.resize(static_cast<std::size_t>(length));
            in_->read(reply.body.data(), length);
            reply.body.resize(static_cast<std::size_t>(in_->gcount()));
        }
        return reply;
    }

    RawReply exchange(const RawRequest& request) {
        write(request);
        return read();
    }

    // True when the server has closed the connection (a read sees its end).
    bool closedByServer() {
        char byte;
        try {
            return socket_.receiveBytes(&byte, 1) == 0;
        } catch (...) {
            return true;
        }
    }

    Poco::Net::StreamSocket& socket() { return socket_; }

private:
    Poco::Net::StreamSocket socket_;
    std::string host_;
    std::unique_ptr<Poco::Net::SocketInputStream> in_;
};

inline RawReply rawExchange(const std::string& host, unsigned short port, const RawRequest& request) {
    RawHttpConnection connection(host, port);
    return connection.exchange(request);
}

// A JSON request to the service on this machine, on a connection of its own.
inline RawReply localJsonExchange(unsigned short port, const std::string& method, const std::string& target,
                                  const std::string& body = {}) {
    RawRequest call;
    call.method = method;
    call.target = target;
    call.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
    call.body = body;
    return rawExchange("127.0.0.1", port, call);
}

} // namespace vantorel::test
