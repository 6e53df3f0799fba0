#pragma once

#include "streaming/recorder/RecorderProblem.h"

#include "platform/files/ExclusiveFile.h"
#include "platform/files/FolderHandle.h"
#include "streaming/recorder/WaveformPeaks.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel {

// Writes one recording segment: a RIFF/WAVE file of 16- or 24-bit integer PCM or 32-bit float samples
// with a 44-byte header and nothing else, and beside it the peaks sidecar (the WAV path with ".dat"
// appended). Both headers carry provisional lengths that are patched in place once per second of audio
// and at `close`, so after a crash the files state their length at most one second behind the data.
// Every kSyncSeconds of audio, and at `close`, both files are synced to the disk, so that a power cut
// loses at most that much of what was recorded. Used by one thread only (the recorder's writer thread).
class WavWriter {
public:
    static constexpr std::size_t kHeaderBytes = 44;
    // The largest data size stated in the header: 256 less than 2^32, so that data + 36 still fits the
    // RIFF size field. Samples beyond it stay in the file; the fields just stop growing.
    static constexpr std::uint32_t kMaxDataBytes = 4294967040u;
    // Seconds of audio between two syncs of the files to the disk (each right after a header patch).
    static constexpr std::uint32_t kSyncSeconds = 2;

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

    // Finishes a segment still open, then starts a new one, `name` in the open `folder` (the sidecar
    // beside it). Any depth other than 16 or 24 writes 32-bit float. Both files are created new in that
    // folder and written through the descriptor that created them: a name that is taken by anything, a
    // symbolic link included, is never opened, so nothing outside the new files is ever written. True
    // when the WAV file is open and its header was written; otherwise nothing is left behind and
    // `failure` says why. A sidecar that cannot be created or whose header does not fit just leaves the
    // segment without peaks (`sidecarFailure` says why).
    bool open(const platform::FolderHandle& folder, const std::string& name, std::uint16_t channels,
              std::uint32_t sampleRate, std::uint16_t bitsPerSample);
    // The same at `path`, whose folders are the caller's own: missing ones are created, and links in
    // them are followed. (The recorder opens the folders below its own by descriptor and uses the form
    // above.)
    bool open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
              std::uint16_t bitsPerSample);

    // Appends `count` interleaved samples (whole frames) to the open segment and feeds the peaks. True
    // while every write of the WAV file has succeeded; false after a write error or when no segment is
    // open.
    bool write(const float* samples, std::size_t count);

    // Writes the current lengths into both headers (and the peaks gathered so far into the sidecar).
    // False when no segment is open or a write of the WAV file has failed.
    bool patchHeader();

    // Final patch, last peaks pair, both files closed. Harmless when nothing is open. A segment that
    // failed before one whole frame of audio reached its file is removed with its sidecar.
    void close();

    // Why the last `open` failed, without the path: "the file already exists", or what could not be done
    // and the system's error text ("cannot create the folder: Read-only file system"). The recorder
    // tells one cause from another by it.
    const std::string& failure() const noexcept { return problem_.text; }
    // The same with its reason code and details (RecorderProblem).
    const RecorderProblem& problem() const noexcept { return problem_; }
    // Why the open segment has no sidecar; empty when it has one (or none is open).
    const std::string& sidecarFailure() const noexcept { return sidecarFailure_; }

    // Why the open segment is no longer in `folder` (the folder its path names now) as recorded: its WAV
    // file or its sidecar deleted, moved or replaced, or `folder` another folder than its own. Empty
    // while both are in place, and when nothing is open or the system cannot tell.
    std::string missingFrom(const platform::FolderHandle& folder) const;

    bool isOpen() const noexcept { return wavFile_.isOpen(); }
    // The path given to the last `open`, or the name given with its folder.
    const std::string& path() const noexcept { return path_; }
    std::uint16_t bitsPerSample() const noexcept { return bitsPerSample_; }

private:
    bool hasSidecar() const noexcept { return peaks_ != nullptr && peaksFile_.isOpen(); }
    // Appends the pairs gathered since the last call to the sidecar, then states their count.
    void writeSidecarPairs();
    // Both files to the disk; a failure of the WAV file's sync counts as a write error.
    void syncFiles();
    // The closing patch after a write error: the lengths each file really holds. False when the WAV
    // file holds no whole frame of audio.
    bool patchWavFromFileSize();
    void patchSidecarFromFileSize();

    // Everything `open` resets, before it creates anything.
    void reset(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
               std::uint16_t bitsPerSample);

    std::string path_;
    platform::ExclusiveFile wavFile_;
    platform::ExclusiveFile peaksFile_;
    std::ostringstream peaksPairs_;     // pairs not yet in the sidecar; appended once per second
    std::uint16_t channels_ = 0;
    std::uint32_t sampleRate_ = 0;
    std::uint16_t bitsPerSample_ = 32;
    std::uint64_t samplesWritten_ = 0;
    bool finalised_ = false;
    std::uint64_t samplesSincePatch_ = 0;
    std::uint64_t patchInterval_ = 0;   // one second of audio, in single samples
    std::uint64_t samplesSinceSync_ = 0;
    std::unique_ptr<WaveformPeaks> peaks_;
    std::vector<char> buffer_;          // one converted block, reused from block to block
    RecorderProblem problem_;
    std::string sidecarFailure_;
};

} // namespace vantorel
