#include "web/http/RequestHead.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vantorel {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host of a URI (RFC 3986): a name or IPv4 address of unreserved characters, percent-encodings and
// sub-delimiters, or an IP literal in brackets; then a port of digits, or nothing (an empty Host is a
// client's for a target without one).
bool isHostValue(std::string_view value) {
    std::size_t at = 0;
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        for (std::size_t i = 1; i < close; ++i) {
            const char c = value[i];
            if (!isAlnum(c) && c != ':' && c != '.' && c != '-' && c != '_' && c != '~' && c != '%') return false;
        }
        at = close + 1;
    } else {
        static constexpr std::string_view kNameMarks = "-._~!$&'()*+,;=%";
        while (at < value.size() && value[at] != ':') {
            if (!isAlnum(value[at]) && kNameMarks.find(value[at]) == std::string_view::npos) return false;
            ++at;
        }
    }
    if (at == value.size()) return true;
    if (value[at] != ':') return false;
    for (std::size_t i = at + 1; i < value.size(); ++i) {
        if (!isDigit(value[i])) return false;
    }
    return true;
}

} // namespace

RequestHead::Found RequestHead::find(std::string_view bytes) { return find(bytes, Found()); }

RequestHead::Found RequestHead::find(std::string_view bytes, Found found) {
    found.scan = Scan::needMore;
    std::size_t at = found.scanned;
    // Empty lines before the request line count against the head's bound like its own bytes.
    if (!found.started) {
        while (at < bytes.size()) {
            if (bytes[at] == '\n') {
                ++at;
            } else if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') {
                at += 2;
            } else {
                break;
            }
        }
        found.skipped = at;
        // A lone CR last may still be an empty line's: the next bytes tell.
        found.started = at < bytes.size() && !(bytes[at] == '\r' && at + 1 == bytes.size());
    }
    found.scanned = at;
    if (found.started) {
        // Line by line: a line end that closes an empty line ends the head.
        const std::size_t limit = std::min(bytes.size(), kMaxBytes);
        while (at < limit) {
            const void* next = std::memchr(bytes.data() + at, '\n', limit - at);
            if (next == nullptr) {
                at = limit;
                break;
            }
            const std::size_t lineEnd = static_cast<std::size_t>(static_cast<const char*>(next) - bytes.data());
            at = lineEnd + 1;
            if (lineEnd >= found.skipped + 3 && bytes.compare(lineEnd - 3, 4, "\r\n\r\n") == 0) {
                found.scan = Scan::complete;
                found.end = lineEnd + 1;
                found.scanned = at;
                return found;
            }
            // The request line's end, then one per field.
            if (++found.lines - 1 > kMaxFields) {
                found.scan = Scan::tooManyFields;
                found.scanned = at;
                return found;
            }
        }
        found.scanned = at;
    }
    if (bytes.size() >= kMaxBytes) found.scan = Scan::tooLarge;
    return found;
}

RequestHead::Fault RequestHead::check(std::string_view head) {
    bool transferEncoding = false;
    bool contentLength = false;
    bool onlyChunked = true;
    int hosts = 0;
    bool hostValid = true;
    // The request line is the parser's; every line after it up to the empty one is a field line.
    std::size_t at = head.find("\r\n");
    if (at == std::string_view::npos) return Fault::none;
    const std::string_view requestLine = head.substr(0, at);
    at += 2;
    while (at < head.size()) {
        const std::size_t lineEnd = head.find("\r\n", at);
        if (lineEnd == std::string_view::npos || lineEnd == at) break;
        const std::string_view line = head.substr(at, lineEnd - at);
        at = lineEnd + 2;
        if (line.front() == ' ' || line.front() == '\t') return Fault::obsFold;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue; // the parser refuses it
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringCase(name, "Content-Length")) contentLength = true;
        if (equalsIgnoringCase(name, "Host")) {
            ++hosts;
            hostValid = hostValid && isHostValue(value);
        }
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Only "chunked", once: every other coding leaves the body's end to a guess.
            if (transferEncoding || !equalsIgnoringCase(value, "chunked")) onlyChunked = false;
            transferEncoding = true;
        }
    }
    if (transferEncoding && contentLength) return Fault::transferEncodingWithLength;
    if (transferEncoding && !onlyChunked) return Fault::transferEncodingNotChunked;
    // Which host a request is for decides what it reaches: one, and on HTTP/1.1 always one.
    if (hosts > 1) return Fault::hostRepeated;
    if (!hostValid) return Fault::hostInvalid;
    const std::size_t version = requestLine.rfind(' ');
    if (hosts == 0 && version != std::string_view::npos && requestLine.substr(version + 1) == "HTTP/1.1") {
        return Fault::hostMissing;
    }
    return Fault::none;
}

std::string RequestHead::describe(Fault fault) {
    switch (fault) {
    case Fault::obsFold:
        return "a header line folded onto the next (obs-fold)";
    case Fault::transferEncodingNotChunked:
        return "a Transfer-Encoding other than chunked alone";
    case Fault::transferEncodingWithLength:
        return "both Transfer-Encoding and Content-Length";
    case Fault::hostMissing:
        return "an HTTP/1.1 request without a Host";
    case Fault::hostRepeated:
        return "more than one Host";
    case Fault::hostInvalid:
        return "a Host that is no host and port";
    case Fault::none:
        break;
    }
    return "no fault";
}

} // namespace vantorel
