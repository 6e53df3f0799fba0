#include "streaming/MetadataManager.h"

namespace vantorel {

namespace {

bool sameTitle(const StreamMetadata& a, const StreamMetadata& b) {
    return a.artist == b.artist && a.title == b.title && a.album == b.album && a.formatted == b.formatted &&
           a.source == b.source;
}

} // namespace

MetadataConfig MetadataManager::config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

StreamMetadata MetadataManager::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

void MetadataManager::setConfig(const MetadataConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

void MetadataManager::setCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

void MetadataManager::setMetadata(const StreamMetadata& metadata) {
    Callback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sameTitle(current_, metadata)) return;
        current_ = metadata;
        callback = callback_;
    }
    if (callback) callback(metadata);
}

} // namespace vantorel
