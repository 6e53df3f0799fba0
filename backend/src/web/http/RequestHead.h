#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel {

// Where a request's head lies in the bytes a connection has read, and what of RFC 9112 this server holds a
// head to beyond what the HTTP library's parser (Boost.Beast) refuses by itself. The parser refuses a
// method that is not a token, a blank (or anything but a token) before a header's colon, two
// Content-Length headers that differ and a chunked Transfer-Encoding beside a Content-Length; it takes
// line folding (obs-fold), a Transfer-Encoding that does not end in "chunked" (a body whose length nobody
// could then tell) and such a Transfer-Encoding beside a Content-Length, and an HTTP/1.1 request without a
// Host or any request with two. Those are refused here: each is a way to make two readers of the same
// bytes see different requests.
class RequestHead {
public:
    // A head, empty lines before its request line included, is at most this long.
    static constexpr std::size_t kMaxBytes = 64 * 1024;
    // And holds at most this many header fields (lines after the request line).
    static constexpr int kMaxFields = 100;

    enum class Scan { needMore, complete, tooLarge, tooManyFields };
    struct Found {
        Scan scan = Scan::needMore;
        // Empty lines (CR LF or a lone LF) before the request line, which a server ignores.
        std::size_t skipped = 0;
        // One past the empty line that ends the head, counted from the start of the bytes.
        std::size_t end = 0;
        // Where the next look goes on, so that every byte of a head is looked at once however it arrives:
        // the bytes before `scanned` were seen, with `lines` line ends after the empty lines.
        bool started = false;
        std::size_t scanned = 0;
        int lines = 0;
    };
    // Looks for the end of the head in the bytes read so far, going on from what an earlier look at the
    // same bytes (fewer of them) found.
    static Found find(std::string_view bytes, Found before);
    static Found find(std::string_view bytes);

    enum class Fault {
        none,
        obsFold,
        transferEncodingNotChunked,
        transferEncodingWithLength,
        hostMissing,
        hostRepeated,
        // A Host value that is no host with an optional port (a list, a blank, a path): a proxy before
        // this server may read another host in it than this server does.
        hostInvalid,
    };
    // The head from its request line to the empty line that ends it.
    static Fault check(std::string_view head);
    static std::string describe(Fault fault);
};

} // namespace vantorel
