#pragma once

#include "engines/rings/AudioBlockRing.h"
#include "streaming/StreamMetadata.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantorel {

// One stream output. The audio thread copies every processed block into `ring` while the output is
// enabled; the connection's worker takes the blocks out, encodes and sends them. For now it holds what
// the audio thread and the engine's start use: the enabled flag, the ring with its lock and wake-up,
// and the engine's audio format; configuration, worker and protocol come with the streaming outputs.
class StreamConnection {
public:
    StreamConnection() = default;
    ~StreamConnection() = default;
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Audio starts: a non-zero rate becomes the engine rate of the next connection attempt; the ring is
    // sized for the format and emptied under ringMutex, then the worker is woken.
    void setAudioFormat(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels);

    std::atomic<std::int32_t> engineRate{48000};

    // What the audio thread reads and uses: `enabled` without a lock, the ring only under ringMutex,
    // which it only ever try-locks.
    std::atomic<bool> enabled{false};
    std::mutex ringMutex;
    std::condition_variable ringCv;
    AudioBlockRing ring;

    // The title the worker sends to the server next, and whether one is waiting; under ringMutex.
    StreamMetadata pendingTitle;
    bool titlePending = false;
};

} // namespace vantorel
