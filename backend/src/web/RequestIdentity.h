#pragma once

#include <string>

namespace Poco::Net {
class HTTPServerRequest;
} // namespace Poco::Net

namespace vantorel {

// Who sent one request, worked out once when its head has been read and handed to everything that asks:
// the router's session gate, the handlers, the admission of the request and the bounds of its connection.
// The peer's address, the forwarding headers, the Host and the session cookie are read here and nowhere
// else, so that no two parts of one request's way can come to different answers.
struct RequestIdentity {
    enum class Kind {
        // A browser on this machine (UiAuth::isLoopback): a loopback peer that names this machine as Host and
        // whose request no proxy forwarded.
        machineItself,
        // A request that carries the cookie of a live session while a UI password is set, from any address.
        session,
        // Anybody else: no session, or a session that ended.
        stranger,
    };

    Kind kind = Kind::stranger;
    // The peer is a loopback address: the machine itself, or a reverse proxy on it.
    bool loopbackPeer = false;
    // The request carries a forwarding header (ClientAddress::isForwarded), whoever sent it.
    bool forwarded = false;
    // A proxy on this machine named the client it forwarded for: `key` is that client's.
    bool forwardedByProxy = false;
    // The key under which the client is counted, locked out and named in log lines: the client a proxy on
    // this machine named, else the peer's address (ClientAddress::keyOf).
    std::string key;
    // The session cookie the request carried (empty: none), and whether it names a live session.
    std::string sessionToken;
    bool liveSession = false;
    // How log lines, audit rows and stored layouts name the client: "local", the key, or "unknown".
    std::string label;
    // The peer as the library writes a socket address (host and port, an IPv6 host in brackets), or "?",
    // and the peer's address as a key.
    std::string peer;
    std::string peerKey;

    bool machineItself() const { return kind == Kind::machineItself; }
    // Passes the session gate: the machine itself, or a live session.
    bool authorized() const { return kind != Kind::stranger; }

    // Reads the request's peer and headers once. An expired session met here is ended (UiAuth).
    static RequestIdentity of(const Poco::Net::HTTPServerRequest& request);
};

// The identity the server worked out when it read the request's head; for a request it did not read (a
// test's), worked out now.
RequestIdentity identityOf(const Poco::Net::HTTPServerRequest& request);

// Implemented by the requests the server reads, which carry their identity.
class IdentifiedRequest {
public:
    virtual const RequestIdentity& identity() const = 0;

protected:
    ~IdentifiedRequest() = default;
};

} // namespace vantorel
