#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <string>
#include <utility>

namespace vantorel::test {

// A request as the server hands it to a handler, without a connection: a peer address, headers set by
// the test and, when given, a body with its Content-Length.
class FakeServerRequest : public Poco::Net::HTTPServerRequest {
public:
    explicit FakeServerRequest(const std::string& peer = "127.0.0.1", unsigned short port = 40000)
        : client_(Poco::Net::IPAddress(peer), port), server_("127.0.0.1", 9153),
          params_(new Poco::Net::HTTPServerParams) {}

    // Gives the request a body, announced by its length.
    void setBody(std::string body) {
        setContentLength64(static_cast<Poco::Int64>(body.size()));
        body_.str(std::move(body));
    }

    std::istream& stream() override { return body_; }
    const Poco::Net::SocketAddress& clientAddress() const override { return client_; }
    const Poco::Net::SocketAddress& serverAddress() const override { return server_; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *params_; }
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException("response"); }
    bool secure() const override { return false; }

private:
    std::istringstream body_;
    Poco::Net::SocketAddress client_;
    Poco::Net::SocketAddress server_;
    Poco::Net::HTTPServerParams::Ptr params_;
};

} // namespace vantorel::test
