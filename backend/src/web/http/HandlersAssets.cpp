#include "web/http/Handlers.h"

#include "web/AdminPage.h"
#include "web/http/ServedRequest.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

// The embedded web interface and the admin page.

namespace vantorel {

void EmbeddedFileHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(asset_.mime);
    response.setContentLength64(static_cast<Poco::Int64>(asset_.size));
    // Sent compressed whatever the client asks for: every browser takes gzip.
    if (asset_.gzip) response.set("Content-Encoding", "gzip");
    // Hashed names change with their contents, so they may be kept for a year; everything else (the
    // entry page above all) is checked again on every load so that a new build is seen at once.
    response.set("Cache-Control", asset_.immutable ? "public, max-age=31536000, immutable" : "no-cache, must-revalidate");
    // The server's own reply reads the stored bytes as it sends them; another one gets them unscrambled.
    // For HEAD the header goes alone.
    if (auto* served = dynamic_cast<ServedResponse*>(&response)) {
        served->sendAsset(asset_);
        return;
    }
    // The stored bytes are already compressed: only the key is removed.
    const std::string body = unscrambledBytes(asset_);
    response.send().write(body.data(), static_cast<std::streamsize>(body.size()));
}

void AdminHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    response.setStatus(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType("text/html; charset=utf-8");
    response.setContentLength64(static_cast<Poco::Int64>(kAdminPageHtml.size()));
    response.send().write(kAdminPageHtml.data(), static_cast<std::streamsize>(kAdminPageHtml.size()));
}

} // namespace vantorel
