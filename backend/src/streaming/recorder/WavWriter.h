#pragma once

#include "streaming/recorder/WaveformPeaks.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vantorel {

// Writes one recording segment: a RIFF/WAVE file of 16- or 24-bit integer PCM or 32-bit float samples
// with a 44-byte header and nothing else, and beside it the peaks sidecar (the WAV path with ".dat"
// appended). Both headers carry provisional lengths that are patched in place once per second of audio
// and at `close`, so after a crash the files state their length at most one second behind the data.
// Used by one thread only (the recorder's writer thread).
class WavWriter {
public:
    static constexpr std::size_t kHeaderBytes = 44;
    // The largest data size stated in the header: 256 less than 2^32, so that data + 36 still fits the
    // RIFF size field. Samples beyond it stay in the file; the fields just stop growing.
    static constexpr std::uint32_t kMaxDataBytes = 4294967040u;

    struct HeaderSizes {
        std::uint32_t riffSize;
        std::uint32_t dataBytes;
    };
    // The two size fields for a number of single samples at a depth (16, 24 or 32 bits).
    static HeaderSizes headerSizes(std::uint64_t samplesWritten, std::uint16_t bitsPerSample);

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Finishes a segment still open, then starts a new one. Any depth other than 16 or 24 writes 32-bit
    // float. Missing parent folders are created (a failure is logged and the open goes on). Both files
    // are created new: an existing file at either path is never opened. True when the WAV file is open
    // and its header was written and flushed; otherwise nothing is left behind and `failure` says why. A
    // sidecar that cannot be created or whose header does not fit just leaves the segment without peaks.
    bool open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
              std::uint16_t bitsPerSample);

    // Appends `count` interleaved samples (whole frames) to the open segment and feeds the peaks. True
    // while the WAV stream is good; false after a stream error or when no segment is open.
    bool write(const float* samples, std::size_t count);

    // Writes the current lengths into both headers, keeping the write positions. False when no segment
    // is open or the WAV stream has failed.
    bool patchHeader();

    // Final patch, last peaks pair, both files closed. Harmless when nothing is open. A segment that
    // failed before one whole frame of audio reached its file is removed with its sidecar.
    void close();

    // Why the last `open` failed, for the recorder to tell one cause from another.
    const std::string& failure() const noexcept { return failure_; }

    bool isOpen() const { return wavFile_.is_open(); }
    const std::string& path() const noexcept { return path_; }
    std::uint16_t bitsPerSample() const noexcept { return bitsPerSample_; }

private:
    bool hasSidecar() const { return peaks_ != nullptr && peaksFile_.is_open(); }
    void writeSidecarLength();
    // The closing patch after a stream error: the lengths each file really holds, written through a
    // fresh handle once the failed stream is closed.
    // False when the file holds no whole frame of audio.
    bool patchWavFromFileSize();
    bool createExclusively(const std::string& path); // false (with failure_) when it exists or cannot be made
    void noteFailure();                              // failure_ from the stream's last system error
    static void removeQuietly(const std::string& path);
    void patchSidecarFromFileSize();

    std::string path_;
    std::ofstream wavFile_;
    std::string peaksPath_;
    std::ofstream peaksFile_;
    std::uint16_t channels_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint16_t bitsPerSample_ = 32;
    std::uint64_t samplesWritten_ = 0;
    bool finalised_ = false;
    std::uint64_t samplesSincePatch_ = 0;
    std::uint64_t patchInterval_ = 0;   // one second of audio, in single samples
    std::unique_ptr<WaveformPeaks> peaks_;
    std::vector<char> buffer_;          // one converted block, reused from block to block
    std::string failure_;
};

} // namespace vantorel
