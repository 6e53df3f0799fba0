#include "platform/update/HttpsTransfer.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace vantorel::platform {

namespace {

// The library's own code when it has one, else the system's last error.
std::string failureCode(const Poco::Exception& e) {
    const int code = e.code() != 0 ? e.code() : errno;
    return std::to_string(code);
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

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("User-Agent", settings.userAgent);
    try {
        handles.session->sendRequest(request);
    } catch (const Poco::Exception& e) {
        error = "WinHttpSendRequest failed: " + failureCode(e);
        closeHttpHandles(handles);
        return false;
    }
    try {
        handles.body = &handles.session->receiveResponse(handles.response);
    } catch (const Poco::Exception& e) {
        error = "WinHttpReceiveResponse failed: " + failureCode(e);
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
