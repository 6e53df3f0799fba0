#include "streaming/StreamManager.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

namespace vantorel {

StreamConfig StreamManager::defaultConfig(std::size_t slot) {
    StreamConfig config;
    const auto id = static_cast<std::int32_t>(slot + 1);
    config.id = id;
    config.name = "Stream " + std::to_string(id);
    config.mount = id == 1 ? std::string("/stream") : "/stream" + std::to_string(id);
    config.enabled = false;
    return config;
}

StreamManager::StreamManager() : metadata_(std::make_unique<MetadataManager>()) {
    for (std::size_t slot = 0; slot < connections_.size(); ++slot)
        connections_[slot] = std::make_unique<StreamConnection>(defaultConfig(slot));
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
        if (connection) connection->setPendingTitle(metadata);
    }
}

void StreamManager::restoreFromSettings(const std::string& streamsJson) {
    Poco::Logger& logger = Poco::Logger::get("vantorel.stream");
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var root = parser.parse(streamsJson);
        if (root.type() != typeid(Poco::JSON::Array::Ptr)) {
            poco_warning(logger, "streams from settings.json not restored: the block is no JSON array");
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        configs_ = streamsJson;
    } catch (const Poco::Exception& e) {
        poco_warning(logger, "streams from settings.json not restored: " + e.displayText());
    } catch (const std::exception& e) {
        poco_warning(logger, std::string("streams from settings.json not restored: ") + e.what());
    }
}

std::string StreamManager::configsJson() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return configs_.empty() ? std::string("[]") : configs_;
}

} // namespace vantorel
