#pragma once

namespace vantorel {

// The stream outputs with their title metadata. The engine owns it; its connections, workers and block
// rings come with the block handler's hand-off to the consumers.
class StreamManager {
public:
    StreamManager();
    ~StreamManager();
    StreamManager(const StreamManager&) = delete;
    StreamManager& operator=(const StreamManager&) = delete;
};

} // namespace vantorel
