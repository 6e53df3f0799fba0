#include "web/http/RequestHead.h"

#include <cctype>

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

} // namespace

RequestHead::Found RequestHead::find(std::string_view bytes) {
    Found found;
    std::size_t at = 0;
    // Empty lines before the request line count against the head's bound like its own bytes.
    while (at < bytes.size()) {
        if (bytes[at] == '\n') {
            ++at;
        } else if (bytes[at] == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') {
            at += 2;
        } else if (bytes[at] == '\r' && at + 1 == bytes.size()) {
            break;
        } else {
            break;
        }
    }
    found.skipped = at;
    const std::size_t end = bytes.find("\r\n\r\n", at);
    if (end != std::string_view::npos && end + 4 <= kMaxBytes) {
        found.scan = Scan::complete;
        found.end = end + 4;
        return found;
    }
    found.scan = bytes.size() >= kMaxBytes ? Scan::tooLarge : Scan::needMore;
    return found;
}

RequestHead::Fault RequestHead::check(std::string_view head) {
    bool transferEncoding = false;
    bool contentLength = false;
    bool onlyChunked = true;
    // The request line is the parser's; every line after it up to the empty one is a field line.
    std::size_t at = head.find("\r\n");
    if (at == std::string_view::npos) return Fault::none;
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
        if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            // Only "chunked", once: every other coding leaves the body's end to a guess.
            if (transferEncoding || !equalsIgnoringCase(value, "chunked")) onlyChunked = false;
            transferEncoding = true;
        }
    }
    if (transferEncoding && contentLength) return Fault::transferEncodingWithLength;
    if (transferEncoding && !onlyChunked) return Fault::transferEncodingNotChunked;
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
    case Fault::none:
        break;
    }
    return "no fault";
}

} // namespace vantorel
