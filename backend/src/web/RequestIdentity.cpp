#include "web/RequestIdentity.h"

#include "web/ClientAddress.h"
#include "web/UiAuth.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

#include <optional>

namespace vantorel {

RequestIdentity RequestIdentity::of(const Poco::Net::HTTPServerRequest& request) {
    RequestIdentity identity;
    try {
        const Poco::Net::SocketAddress& address = request.clientAddress();
        identity.peer = address.toString();
        const Poco::Net::IPAddress host = address.host();
        identity.loopbackPeer = UiAuth::isLoopbackAddress(host);
        identity.forwarded = ClientAddress::isForwarded(request);
        // Only a proxy on this machine is believed when it names its client; anybody else's forwarding
        // headers are its own words.
        std::optional<std::string> client;
        if (identity.loopbackPeer && identity.forwarded) client = ClientAddress::forwardedClient(request);
        identity.forwardedByProxy = client.has_value();
        identity.peerKey = ClientAddress::keyOf(host);
        identity.key = client ? *client : identity.peerKey;
        // A loopback peer is the machine itself only while it names this machine: a page of another site
        // that resolves its own name to 127.0.0.1 still sends that name, and a proxy's request is forwarded.
        bool machineItself = false;
        if (identity.loopbackPeer && !identity.forwarded) {
            const std::string hostHeader = request.get("Host", "");
            machineItself = hostHeader.empty() || UiAuth::hostNamesThisMachine(hostHeader);
        }
        identity.sessionToken = UiAuth::sessionToken(request);
        if (machineItself) {
            identity.kind = Kind::machineItself;
        } else if (UiAuth::sessionLives(identity.sessionToken)) {
            identity.kind = Kind::session;
            identity.liveSession = true;
        }
        identity.label = machineItself ? "local" : identity.key;
    } catch (...) {
        // Unreadable: a stranger, never anybody more.
        identity.kind = Kind::stranger;
        identity.liveSession = false;
        if (identity.key.empty()) identity.key = "?";
        if (identity.peerKey.empty()) identity.peerKey = "?";
        identity.label = "unknown";
        if (identity.peer.empty()) identity.peer = "?";
    }
    return identity;
}

RequestIdentity identityOf(const Poco::Net::HTTPServerRequest& request) {
    if (const auto* identified = dynamic_cast<const IdentifiedRequest*>(&request)) return identified->identity();
    return RequestIdentity::of(request);
}

} // namespace vantorel
