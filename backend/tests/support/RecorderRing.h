#pragma once

#include "streaming/recorder/FileWriter.h"

#include <cstdint>
#include <mutex>

namespace vantorel::test {

// Opens the recorder's ring to the audio thread's hand-off as `start` does, but without the writer
// thread: a test that counts or pops the ring itself would race the writer, which also writes files.
// The recorder's stop (or its destructor) closes it again.
inline void openRecorderRingWithoutWriter(FileWriter& recorder, std::uint32_t sampleRate, std::uint32_t channels,
                                          std::uint32_t blockFrames) {
    {
        std::lock_guard<std::mutex> lock(recorder.ringMutex);
        recorder.ring.configure(sampleRate, blockFrames, channels);
    }
    recorder.running = true;
}

} // namespace vantorel::test
