#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Poco::Net {
class HTTPServerRequest;
class IPAddress;
} // namespace Poco::Net

namespace vantorel {

// Who a request comes from, for everything that is counted or limited per client: the login lock-out,
// the connections and WebSockets an address may hold, the lines a client may provoke. A reverse proxy on
// this machine connects from a loopback address and names the client it forwards for in a header of its
// own; such a request is never the machine itself, and the client it names is the one counted. Each
// header is read at its last entry, the one the proxy itself adds: the entries before it are whatever
// the client sent, and a client that could choose its address could step round every limit.
// Headers from any other peer are the client's own words and are not read.
class ClientAddress {
public:
    ClientAddress() = delete;

    // The headers by which a proxy names its client, in the order they are read: the first that names
    // one is taken.
    static const std::vector<std::string>& forwardingHeaders();

    // Whether the request carries any of the forwarding headers, whatever it holds: a proxy stands
    // between the client and this service.
    static bool isForwarded(const Poco::Net::HTTPServerRequest& request);

    // The client a proxy on this machine named: the last entry of the first forwarding header that names
    // one, as an address key (an IPv4-mapped address in dotted form, an IPv6 one without brackets or
    // port), or the proxy's own text for a client it does not name by address ("unknown", an obfuscated
    // name). Nothing when the peer is not a loopback address or no header names a client.
    static std::optional<std::string> forwardedClient(const Poco::Net::HTTPServerRequest& request);

    // The key under which the request's client is counted: the forwarded client when a proxy on this
    // machine named one, else the peer's address.
    static std::string keyOf(const Poco::Net::HTTPServerRequest& request);
    // The address as it is keyed: an IPv4 peer on a dual-stack listener arrives IPv4-mapped.
    static std::string keyOf(const Poco::Net::IPAddress& address);

    // One entry of a forwarding header (an address with or without a port, an IPv6 one in brackets, a
    // quoted Forwarded value) as a key; nothing for an empty entry.
    static std::optional<std::string> entryKey(const std::string& entry);
    // The last entry of an X-Forwarded-For (or X-Real-IP) value: comma-separated, blanks around entries.
    static std::optional<std::string> lastListEntry(const std::string& value);
    // The "for" parameter of the last element of a Forwarded value (RFC 7239), the one a proxy appends,
    // found back from the end of the value so that a quote the client left open before it cannot swallow
    // it; nothing when that element has none, or is no well-formed element (its quotes do not balance).
    static std::optional<std::string> lastForwardedFor(const std::string& value);
};

} // namespace vantorel
