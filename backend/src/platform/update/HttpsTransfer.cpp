#include "platform/update/HttpsTransfer.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/VerificationErrorArgs.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace vantorel::platform {

namespace {

// Why the certificate chain of the transfer running on this thread was refused, as the TLS library
// words it ("self-signed certificate"); the library reports it to the verification event during the
// handshake, on the thread that connects, and then fails the handshake with a generic error.
thread_local std::string refusedCertificate;

// Only records: whether the error may pass is left to the library (it never does for these transfers).
void noteRefusedCertificate(const void*, Poco::Net::VerificationErrorArgs& args) {
    if (refusedCertificate.empty()) refusedCertificate = args.errorMessage();
}

void watchCertificateRefusals() {
    static std::once_flag once;
    std::call_once(once, [] {
        Poco::Net::SSLManager::instance().ClientVerificationError += Poco::delegate(&noteRefusedCertificate);
    });
}

// The cause of a failed transfer in words an operator can act on: the certificate was rejected, the
// host name did not resolve, the server refused the connection, or it did not answer in time; anything
// else by the library's own text. `where` names the peer the transfer talks to: the server, or the proxy
// when one is configured.
std::string failureCause(const Poco::Exception& e, const std::string& host, const std::string& where,
                         int timeoutMs) {
    if (dynamic_cast<const Poco::Net::CertificateValidationException*>(&e) != nullptr) {
        return "certificate rejected (" + e.message() + ")";
    }
    if (dynamic_cast<const Poco::Net::SSLException*>(&e) != nullptr) {
        if (!refusedCertificate.empty()) return "certificate rejected (" + refusedCertificate + ")";
        return "TLS handshake with " + where + " failed (" + e.displayText() + ")";
    }
    if (dynamic_cast<const Poco::Net::HostNotFoundException*>(&e) != nullptr ||
        dynamic_cast<const Poco::Net::NoAddressFoundException*>(&e) != nullptr) {
        return "host not found (" + host + ")";
    }
    if (dynamic_cast<const Poco::Net::DNSException*>(&e) != nullptr) {
        return "host name lookup failed for " + host + " (" + e.displayText() + ")";
    }
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&e) != nullptr) {
        return "connection refused by " + where;
    }
    if (dynamic_cast<const Poco::TimeoutException*>(&e) != nullptr) {
        return "timed out: " + where + " did not answer within " + std::to_string(timeoutMs) + " ms";
    }
    if (dynamic_cast<const Poco::Net::ConnectionResetException*>(&e) != nullptr) {
        return "connection reset by " + where;
    }
    return e.displayText();
}

// The counterpart of the system's default proxy settings on Linux: the usual environment variable.
void applyProxy(Poco::Net::HTTPSClientSession& session) {
    const char* value = std::getenv("https_proxy");
    if (value == nullptr || *value == '\0') value = std::getenv("HTTPS_PROXY");
    if (value == nullptr || *value == '\0') return;
    std::string text = value;
    if (text.find("://") == std::string::npos) text = "http://" + text;
    try {
        const Poco::URI proxy(text);
        if (proxy.getHost().empty()) return;
        session.setProxy(proxy.getHost(), proxy.getPort());
        const std::string& userInfo = proxy.getUserInfo();
        if (!userInfo.empty()) {
            const auto colon = userInfo.find(':');
            session.setProxyCredentials(userInfo.substr(0, colon),
                                        colon == std::string::npos ? std::string() : userInfo.substr(colon + 1));
        }
    } catch (const Poco::Exception&) {
        // An unreadable proxy setting is treated as none, as the system would.
    }
}

} // namespace

bool crackUrl(const std::string& url, std::string& host, std::string& path, unsigned short& port, bool& secure) {
    try {
        const Poco::URI uri(url);
        if (uri.getScheme().empty() || uri.getHost().empty()) return false;
        host = uri.getHost();
        std::string pathEtc = uri.getPathEtc();
        if (pathEtc.empty()) pathEtc.push_back('/');
        path.swap(pathEtc);
        if (host.size() > 512 || path.size() > 4096) return false;
        port = uri.getPort();
        secure = uri.getScheme() == "https";
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

bool httpGet(const std::string& url, int timeoutMs, const HttpsSettings& settings, HttpHandles& handles,
             std::string& error) {
    closeHttpHandles(handles);
    std::string host, path;
    unsigned short port = 0;
    bool secure = false;
    // Only TLS transfers exist here: a plain address is not one this client will fetch.
    if (!crackUrl(url, host, path, port, secure) || !secure) {
        error = "invalid URL";
        return false;
    }
    try {
        // VERIFY_STRICT: the peer must present a certificate, and its host name is checked even for
        // loopback names (the relaxed mode skips that check for "localhost").
        Poco::Net::Context::Ptr context = new Poco::Net::Context(
            Poco::Net::Context::TLS_CLIENT_USE, "", "", settings.caFile, Poco::Net::Context::VERIFY_STRICT, 9,
            settings.caFile.empty(), "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
        handles.session = std::make_unique<Poco::Net::HTTPSClientSession>(host, port, context);
    } catch (const Poco::Exception&) {
        closeHttpHandles(handles);
        error = "WinHttpOpen failed";
        return false;
    }
    const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(timeoutMs) * 1000);
    handles.session->setTimeout(timeout, timeout, timeout);
    applyProxy(*handles.session);
    const std::string& proxyHost = handles.session->getProxyHost();
    const std::string where = proxyHost.empty()
                                  ? host + ":" + std::to_string(port)
                                  : "the proxy " + proxyHost + ":" + std::to_string(handles.session->getProxyPort());

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("User-Agent", settings.userAgent);
    watchCertificateRefusals();
    refusedCertificate.clear();
    // Connecting happens here, and with it the TLS handshake and the certificate checks.
    try {
        handles.session->sendRequest(request);
    } catch (const Poco::Exception& e) {
        error = "WinHttpSendRequest failed: " + failureCause(e, host, where, timeoutMs);
        closeHttpHandles(handles);
        return false;
    }
    try {
        handles.body = &handles.session->receiveResponse(handles.response);
    } catch (const Poco::Exception& e) {
        error = "WinHttpReceiveResponse failed: " + failureCause(e, host, where, timeoutMs);
        closeHttpHandles(handles);
        return false;
    }
    const int status = static_cast<int>(handles.response.getStatus());
    if (status < 200 || status > 299) {
        error = "HTTP " + std::to_string(status);
        closeHttpHandles(handles);
        return false;
    }
    return true;
}

std::size_t readBody(HttpHandles& handles, char* buffer, std::size_t size) {
    if (handles.body == nullptr || handles.ended) return 0;
    // Through the stream buffer, so that bytes received before a failing read are kept: the stream's
    // own read() loses its count when the buffer throws mid-piece.
    std::streambuf* source = handles.body->rdbuf();
    std::size_t got = 0;
    while (got < size) {
        const std::streamsize ready = source->in_avail();
        if (ready > 0) {
            const auto want = static_cast<std::streamsize>(std::min<std::size_t>(size - got, static_cast<std::size_t>(ready)));
            got += static_cast<std::size_t>(source->sgetn(buffer + got, want));
            continue;
        }
        if (got > 0) break;  // hand over what came; the next call waits for more
        try {
            if (source->sgetc() == std::char_traits<char>::eof()) handles.ended = true;
        } catch (...) {
            handles.ended = true;
        }
        if (handles.ended) break;
    }
    return got;
}

void closeHttpHandles(HttpHandles& handles) {
    handles.body = nullptr;
    handles.ended = false;
    if (handles.session) {
        try {
            handles.session->reset();
        } catch (...) {
        }
        handles.session.reset();
    }

}

} // namespace vantorel::platform
