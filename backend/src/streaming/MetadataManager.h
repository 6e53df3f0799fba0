#pragma once

#include "streaming/MetadataConfig.h"
#include "streaming/StreamMetadata.h"

#include <functional>
#include <mutex>

namespace vantorel {

// The title metadata of the stream outputs: the current title, the title-source settings and the one
// listener told of every title change. The file watcher and the UDP listener come with the title
// sources; in this form titles change through setMetadata only.
class MetadataManager {
public:
    using Callback = std::function<void(const StreamMetadata&)>;

    MetadataManager() = default;
    MetadataManager(const MetadataManager&) = delete;
    MetadataManager& operator=(const MetadataManager&) = delete;

    // Copies taken under the manager's mutex.
    MetadataConfig config() const;
    StreamMetadata current() const;

    void setConfig(const MetadataConfig& config);
    // Installs the one title-change listener (replacing any earlier; an empty function removes it).
    void setCallback(Callback callback);
    // Stores the title and, when it changed, tells the listener on this thread with the lock released,
    // so that the listener may read config() and current().
    void setMetadata(const StreamMetadata& metadata);

private:
    mutable std::mutex mutex_;
    MetadataConfig config_;
    StreamMetadata current_;
    Callback callback_;
};

} // namespace vantorel
