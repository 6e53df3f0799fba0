#pragma once

#include "engines/rings/AudioBlockRing.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace vantorel {

// The recorder that writes the processed programme to hourly WAV files. The engine owns it, starts it
// with the audio format whenever audio starts and stops it when audio stops; the audio thread copies
// every processed block into `ring` while the recorder is both enabled and running, never waiting for
// it. For now it holds the settings, the ring and the flags the audio thread looks at; the writer thread
// and all file work come with the WAV writer.
class FileWriter {
public:
    // An empty folder means the default: PROGRAMDATA followed by the product's recordings folder, or
    // the relative folder "recordings" when PROGRAMDATA is unset or empty. Nothing is created here.
    explicit FileWriter(std::string defaultFolder = {});
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // The base folder of recordings; empty means the default folder.
    void setPath(const std::string& folder);
    // Recording on or off; wakes the writer so that it notices at once.
    void setEnabled(bool on);

    // Audio starts: takes the format (rate 0 means 48000, channels 0 mean 2; always 24 bits, whatever
    // is asked), sizes the ring for it and sets `running`. Does nothing while already running.
    void start(std::uint32_t sampleRate, std::uint32_t channelCount, std::uint32_t bitDepth,
               std::uint32_t blockFrames);
    // Audio stops: clears `running` and wakes the writer. Does nothing while not running.
    void stop();

    const std::string& defaultFolder() const noexcept { return defaultFolder_; }
    // The folder set through setPath, or the default folder while none is set.
    std::string resolvedFolder() const;
    std::uint32_t sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channels() const noexcept { return channels_; }
    std::uint32_t bitDepth() const noexcept { return bitDepth_; }

    // What the audio thread reads and uses: both flags without a lock, the ring only under ringMutex,
    // which it only ever try-locks.
    std::atomic<bool> enabled{false};
    std::atomic<bool> running{false};
    std::mutex ringMutex;
    std::condition_variable ringCondition;
    AudioBlockRing ring;

private:
    std::string defaultFolder_;
    mutable std::mutex configMutex_;   // guards configuredFolder_
    std::string configuredFolder_;
    std::uint32_t sampleRate_ = 48000;
    std::uint32_t channels_ = 2;
    std::uint32_t bitDepth_ = 24;
};

} // namespace vantorel
