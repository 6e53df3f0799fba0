/*
 * Builds the state that one server's connections share, and keeps a map from connection id to a
 * weak pointer of what is open there. abortAll uses that map to end whatever is still alive before
 * it stops the handler pool.
 */
#include "web/http/ServerContext.h"

#include "web/http/Handlers.h"

#include <vector>

namespace vantorel {

ServerContext::ServerContext(boost::asio::io_context& io, std::unique_ptr<HandlerFactory> factory,
                             int handlerThreads, std::size_t maxWaiting, ConnectionLimits::Bounds bounds,
                             WsClientRegistry* registry)
    : io_(io), factory_(std::move(factory)), pool_(handlerThreads, "http handler"), maxWaiting_(maxWaiting),
      limits_(bounds), registry_(registry) {}

ServerContext::~ServerContext() = default;

void ServerContext::track(std::uint64_t id, std::weak_ptr<Open> open) {
    std::lock_guard<std::mutex> lock(openMutex_);
    // A second track with the same id replaces the earlier entry.
    open_[id] = std::move(open);
}

void ServerContext::untrack(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(openMutex_);
    open_.erase(id);
}

void ServerContext::abortAll() {
    // Set first, so stopping() already reports true before any abort runs.
    stopping_.store(true);
    std::vector<std::shared_ptr<Open>> open;
    {
        std::lock_guard<std::mutex> lock(openMutex_);
        open.reserve(open_.size());
        for (const auto& [id, weak] : open_) {
            // An entry whose owner is gone is skipped and stays in the map until untrack removes
            // it.
            if (auto alive = weak.lock()) open.push_back(std::move(alive));
        }
    }
    for (const auto& item : open) item->abort();
    // Nothing waiting for a handler thread is taken any more; what runs goes on to its end.
    pool_.stop();
}

} // namespace vantorel
