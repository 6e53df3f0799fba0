#pragma once

#include <chrono>
#include <string>

namespace vantorel {

// The sending side of one open WebSocket, as the registry of clients reaches it from any thread. Frames go
// out in the order they were queued, written by the connection's own strand, never by the caller.
class WsChannel {
public:
    virtual ~WsChannel() = default;

    // Queues one text frame. While more than the channel's backlog waits to be taken, waits up to `wait` for
    // the browser to take it below that again; false when it did not (the browser takes nothing) or the
    // channel is closed; the frame is queued either way unless the channel is closed.
    virtual bool sendText(const std::string& text, std::chrono::milliseconds wait) = 0;
    // Little waits to be written: a frame queued now (a meter tick) goes out at once, as it would into a
    // socket that is writable.
    virtual bool canTakeAtOnce() const = 0;
    // Queues a close frame with the normal-closure status after what is queued.
    virtual void sendClose() = 0;
    // Ends the connection at once, both directions; the session ends with it.
    virtual void shutdown() = 0;
};

} // namespace vantorel
