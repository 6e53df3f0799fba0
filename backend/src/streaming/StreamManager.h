#pragma once

#include "streaming/MetadataManager.h"
#include "streaming/StreamConnection.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vantorel {

// The eight stream outputs. The engine owns it, hands it the audio format whenever audio starts, and
// the audio thread walks its connection slots after every block; each connection runs its own worker.
class StreamManager {
public:
    static constexpr std::size_t kConnectionCount = 8;

    // Creates the eight connections, outputs 1 to 8 in slot order, each from its slot's default record.
    StreamManager();
    ~StreamManager();
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;

    // The default record of slot 0..7: output slot + 1, disabled, named "Stream N", on "/stream" for the
    // first output and "/stream" followed by its number for the others.
    static StreamConfig defaultConfig(std::size_t slot);

    // Hands the engine's format to every connection, which sizes and empties its ring and wakes its
    // worker. Serialised by the manager's mutex; a locking failure is thrown as std::system_error.
    void setAudioFormat(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels);

    // Every connection takes the title as its pending title and its worker is woken. Serialised by the
    // manager's mutex, then each connection's title lock; a locking failure is thrown as std::system_error.
    void distributeMetadata(const StreamMetadata& metadata);

    // Rebuilds the outputs from the settings' "streams" text. In this form the text is kept as it is when
    // it is a JSON array and comes back from configsJson; anything else is refused with a warning and
    // changes nothing. Never throws.
    void restoreFromSettings(const std::string& streamsJson);
    // The compact JSON array of the output configurations that the settings keep as "streams": the text
    // last restored, or an empty array while none was. Never fails.
    std::string configsJson() const;

    // The title metadata of the outputs; set for the manager's whole life.
    MetadataManager* metadataManager() const noexcept { return metadata_.get(); }

    // The connection in slot 0..7, or null for a slot outside that range (or one without a connection).
    StreamConnection* connection(std::size_t slot) const noexcept {
        return slot < connections_.size() ? connections_[slot].get() : nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::string configs_; // guarded by mutex_
    std::array<std::unique_ptr<StreamConnection>, kConnectionCount> connections_;
    // Declared after the connections so that it is destroyed first: its sources stop feeding titles
    // before the connections go.
    std::unique_ptr<MetadataManager> metadata_;
};

} // namespace vantorel
