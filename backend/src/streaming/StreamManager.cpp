#include "streaming/StreamManager.h"

namespace vantorel {

StreamManager::StreamManager() : metadata_(std::make_unique<MetadataManager>()) {
    for (auto& connection : connections_) connection = std::make_unique<StreamConnection>();
}

StreamManager::~StreamManager() = default;

void StreamManager::setAudioFormat(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_)
        if (connection) connection->setAudioFormat(sampleRate, blockFrames, channels);
}

void StreamManager::distributeMetadata(const StreamMetadata& metadata) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) {
        if (!connection) continue;
        {
            std::lock_guard<std::mutex> connectionLock(connection->ringMutex);
            connection->pendingTitle = metadata;
            connection->titlePending = true;
        }
        connection->ringCv.notify_all();
    }
}

} // namespace vantorel
