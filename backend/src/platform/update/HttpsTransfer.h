#pragma once

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>

#include <istream>
#include <memory>
#include <string>

namespace vantorel::platform {

// Where and how the update transfers connect. `caFile` empty means the system's CA store; a file is
// only ever given by tests, which run their own certificate authority.
struct HttpsSettings {
    std::string userAgent;
    std::string caFile;
};

// The open parts of one transfer: the TLS session, the response head and the body stream, which stays
// readable until the handles are closed.
struct HttpHandles {
    std::unique_ptr<Poco::Net::HTTPSClientSession> session;
    Poco::Net::HTTPResponse response;
    std::istream* body = nullptr;
    bool ended = false;  // the body's end or a failing read was met
};

// Splits an address into host (at most 512 characters), path with query (at most 4096), port and
// whether the scheme is "https". False when it cannot be parsed.
bool crackUrl(const std::string& url, std::string& host, std::string& path, unsigned short& port, bool& secure);

// Sends one GET and receives the response head. On success the handles hold the open body; on failure
// `error` holds the reason and the handles are closed. Certificates and host names are always verified,
// and redirects are never followed: any status outside 200..299 fails as "HTTP <code>".
bool httpGet(const std::string& url, int timeoutMs, const HttpsSettings& settings, HttpHandles& handles,
             std::string& error);

// Reads up to `size` bytes of the body; 0 at its end or when the read failed (a cut-short body ends the
// same way as a complete one).
std::size_t readBody(HttpHandles& handles, char* buffer, std::size_t size);

void closeHttpHandles(HttpHandles& handles);

} // namespace vantorel::platform
