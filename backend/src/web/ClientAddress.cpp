#include "web/ClientAddress.h"

#include "core/LogSanitizer.h"
#include "web/UiAuth.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/String.h>

namespace vantorel {

namespace {

// A client named by a proxy in a form that is no address is keyed by the proxy's own text, cut to this.
constexpr std::size_t kNamedClientBytes = 64;

const std::string kForwarded = "Forwarded";

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The text split at `separator` where it stands outside a quoted string (a quoted Forwarded value may
// hold one).
std::vector<std::string> splitOutsideQuotes(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\' && i + 1 < text.size()) {
            parts.back() += c;
            parts.back() += text[++i];
            continue;
        }
        if (c == '"') quoted = !quoted;
        if (c == separator && !quoted) {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    return parts;
}

// The last element of a Forwarded value, read back from its end: the element a proxy appends is its own and
// well formed, so its start is the first comma outside quotes counted from the end, whatever the text before
// it holds (a quote the client opened and never closed included). Inside a quoted string a quote after an
// odd run of backslashes is an escaped one; outside, a well-formed element holds no backslash. Nothing when
// the element so found does not itself read as well formed, front to back: no proxy wrote it.
std::optional<std::string> lastForwardedElement(const std::string& value) {
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = value.size(); i > 0; --i) {
        const char c = value[i - 1];
        if (c == '"') {
            std::size_t slashes = 0;
            while (slashes < i - 1 && value[i - 2 - slashes] == '\\') ++slashes;
            if (quoted && slashes % 2 == 1) continue;
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            start = i;
            break;
        }
    }
    std::string element = value.substr(start);
    // Front to back, as a proxy wrote it: every quoted string closes.
    bool open = false;
    for (std::size_t i = 0; i < element.size(); ++i) {
        if (open && element[i] == '\\') {
            ++i;
            continue;
        }
        if (element[i] == '"') open = !open;
    }
    if (open) return std::nullopt;
    return element;
}

std::string unquoted(const std::string& text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return text;
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '\\' && i + 2 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

// Every value of the header, its lines in the order they came, joined as one list.
std::optional<std::string> headerValue(const Poco::Net::HTTPServerRequest& request, const std::string& name) {
    auto it = request.find(name);
    if (it == request.end()) return std::nullopt;
    std::string joined;
    for (; it != request.end() && Poco::icompare(it->first, name) == 0; ++it) {
        if (!joined.empty()) joined += ",";
        joined += it->second;
    }
    return joined;
}

} // namespace

const std::vector<std::string>& ClientAddress::forwardingHeaders() {
    // X-Forwarded-For first: nearly every proxy appends to it, so a client that sends its own copy of
    // another of them cannot choose its address through a proxy that sets only that one.
    static const std::vector<std::string> headers = {"X-Forwarded-For", kForwarded, "X-Real-IP"};
    return headers;
}

bool ClientAddress::isForwarded(const Poco::Net::HTTPServerRequest& request) {
    try {
        for (const std::string& name : forwardingHeaders()) {
            if (request.has(name)) return true;
        }
        return false;
    } catch (...) {
        // Unreadable headers: taken as forwarded, which only ever asks for more.
        return true;
    }
}

std::string ClientAddress::keyOf(const Poco::Net::IPAddress& address) {
    if (address.family() == Poco::Net::IPAddress::IPv6 && address.isIPv4Mapped()) {
        const auto* bytes = static_cast<const unsigned char*>(address.addr());
        return Poco::Net::IPAddress(bytes + 12, 4).toString();
    }
    return address.toString();
}

std::optional<std::string> ClientAddress::entryKey(const std::string& entry) {
    const std::string text = trimmed(unquoted(trimmed(entry)));
    if (text.empty()) return std::nullopt;
    Poco::Net::IPAddress address;
    if (text.front() == '[') {
        // "[2001:db8::1]" or "[2001:db8::1]:4711".
        const std::size_t close = text.find(']');
        if (close != std::string::npos && Poco::Net::IPAddress::tryParse(text.substr(1, close - 1), address)) {
            return keyOf(address);
        }
    } else if (Poco::Net::IPAddress::tryParse(text, address)) {
        return keyOf(address);
    } else {
        // "192.0.2.7:4711": an IPv4 address with the client's port.
        const std::size_t colon = text.find(':');
        if (colon != std::string::npos && text.find(':', colon + 1) == std::string::npos &&
            Poco::Net::IPAddress::tryParse(text.substr(0, colon), address) &&
            address.family() == Poco::Net::IPAddress::IPv4) {
            return keyOf(address);
        }
    }
    // "unknown" or an obfuscated name: what the proxy calls the client is its key. It reaches log lines.
    return sanitizeForLog(text, kNamedClientBytes);
}

std::optional<std::string> ClientAddress::lastListEntry(const std::string& value) {
    const std::size_t comma = value.rfind(',');
    return entryKey(comma == std::string::npos ? value : value.substr(comma + 1));
}

std::optional<std::string> ClientAddress::lastForwardedFor(const std::string& value) {
    const std::optional<std::string> element = lastForwardedElement(value);
    if (!element) return std::nullopt;
    for (const std::string& pair : splitOutsideQuotes(*element, ';')) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        if (Poco::icompare(trimmed(pair.substr(0, equals)), "for") != 0) continue;
        return entryKey(pair.substr(equals + 1));
    }
    return std::nullopt;
}

std::optional<std::string> ClientAddress::forwardedClient(const Poco::Net::HTTPServerRequest& request) {
    try {
        if (!UiAuth::isLoopbackAddress(request.clientAddress().host())) return std::nullopt;
        for (const std::string& name : forwardingHeaders()) {
            const std::optional<std::string> value = headerValue(request, name);
            if (!value) continue;
            const std::optional<std::string> client =
                name == kForwarded ? lastForwardedFor(*value) : lastListEntry(*value);
            if (client) return client;
        }
    } catch (...) {
    }
    return std::nullopt;
}

std::string ClientAddress::keyOf(const Poco::Net::HTTPServerRequest& request) {
    try {
        if (const std::optional<std::string> client = forwardedClient(request)) return *client;
        return keyOf(request.clientAddress().host());
    } catch (...) {
        return "?";
    }
}

} // namespace vantorel
