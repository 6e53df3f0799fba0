#include "streaming/recorder/WavWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vantorel {

namespace {

void put16(char* out, std::uint16_t value) {
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>(value >> 8);
}

void put32(char* out, std::uint32_t value) {
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>((value >> 8) & 0xFF);
    out[2] = static_cast<char>((value >> 16) & 0xFF);
    out[3] = static_cast<char>(value >> 24);
}

// Limits a sample to the integer formats' range. A sample that is not a number is written as silence:
// converting it to an integer would be undefined and could land anywhere in the range.
float limited(float value) {
    if (value != value) return 0.0f;
    if (value > 1.0f) return 1.0f;
    if (value < -1.0f) return -1.0f;
    return value;
}

// The system's text for an error number, without any path: the recorder folds its failure lines by it.
std::string systemText(int error) { return RecorderProblem::systemText(error); }

// Why a file could not be created, in the words the recorder logs.
std::string creationFailure(int error) {
    if (error == EEXIST) return "the file already exists";
    return "cannot create the file: " + systemText(error);
}

RecorderProblem problemOf(std::string code, int error, std::string text) {
    RecorderProblem problem;
    problem.code = std::move(code);
    problem.error = error;
    problem.text = std::move(text);
    return problem;
}

RecorderProblem creationProblem(int error) {
    if (error == EEXIST) return problemOf("file_exists", 0, creationFailure(error));
    return problemOf("cannot_create_file", error, creationFailure(error));
}

} // namespace

WavWriter::HeaderSizes WavWriter::headerSizes(std::uint64_t samplesWritten, std::uint16_t bitsPerSample) {
    const std::uint64_t bytes = samplesWritten * (bitsPerSample / 8u);
    // Checked before the multiplication could wrap: a count that large is far past the limit anyway.
    const bool beyond = samplesWritten > kMaxDataBytes || bytes > kMaxDataBytes;
    const std::uint32_t dataBytes = beyond ? kMaxDataBytes : static_cast<std::uint32_t>(bytes);
    return {dataBytes + 36u, dataBytes};
}

WavWriter::~WavWriter() {
    try {
        close();
    } catch (...) {
        // Nothing may leave a destructor; only the peaks' buffer could throw (out of memory).
    }
}

void WavWriter::reset(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
                      std::uint16_t bitsPerSample) {
    close();
    path_ = path;
    channels_ = channels;
    sampleRate_ = sampleRate;
    bitsPerSample_ = (bitsPerSample == 16 || bitsPerSample == 24) ? bitsPerSample : 32;
    samplesWritten_ = 0;
    finalised_ = false;
    samplesSincePatch_ = 0;
    patchInterval_ = static_cast<std::uint64_t>(channels != 0 ? channels : 1) * sampleRate;
    samplesSinceSync_ = 0;
    peaksPairs_.str({});
    problem_ = {};
    sidecarFailure_.clear();
}

bool WavWriter::open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
                     std::uint16_t bitsPerSample) {
    const std::filesystem::path asPath(path);
    const std::string folderPath = asPath.has_parent_path() ? asPath.parent_path().string() : std::string(".");
    platform::FolderHandle folder;
    // A folder that cannot be made leaves no file to create: the folder's failure is the cause.
    if (!folder.open(folderPath, true)) {
        reset(path, channels, sampleRate, bitsPerSample);
        const bool created = folder.creationFailed();
        problem_ = problemOf(created ? "cannot_create_folder" : "cannot_open_folder", folder.error(),
                             std::string(created ? "cannot create the folder: " : "cannot open the folder: ") +
                                 systemText(folder.error()));
        return false;
    }
    const bool opened = open(folder, asPath.filename().string(), channels, sampleRate, bitsPerSample);
    path_ = path;
    return opened;
}

bool WavWriter::open(const platform::FolderHandle& folder, const std::string& name, std::uint16_t channels,
                     std::uint32_t sampleRate, std::uint16_t bitsPerSample) {
    reset(name, channels, sampleRate, bitsPerSample);

    // Created exclusively: the recorder picked a free name, and whatever appeared there since (another
    // recorder, an operator's copy, a link to a file elsewhere) is never opened, let alone truncated.
    if (!wavFile_.create(folder, name)) {
        problem_ = creationProblem(wavFile_.error());
        return false;
    }

    if (!peaksFile_.create(folder, name + ".dat")) {
        sidecarFailure_ = creationFailure(peaksFile_.error());
    } else {
        const auto head = WaveformPeaks::header(static_cast<std::int32_t>(sampleRate), 0);
        if (peaksFile_.append(head.data(), head.size())) {
            peaks_ = std::make_unique<WaveformPeaks>(static_cast<std::int32_t>(sampleRate), channels);
        } else {
            // A sidecar whose header did not fit is no sidecar: the segment goes on without peaks.
            sidecarFailure_ = "cannot write the sidecar's header: " + systemText(peaksFile_.error());
            peaksFile_.closeAndRemove();
        }
    }

    const std::uint16_t blockAlign = static_cast<std::uint16_t>(channels * (bitsPerSample_ / 8));
    char header[kHeaderBytes];
    std::memcpy(header + 0, "RIFF", 4);
    put32(header + 4, 0);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    put32(header + 16, 16);
    put16(header + 20, bitsPerSample_ == 32 ? 3 : 1);
    put16(header + 22, channels);
    put32(header + 24, sampleRate);
    put32(header + 28, sampleRate * blockAlign);
    put16(header + 32, blockAlign);
    put16(header + 34, bitsPerSample_);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, 0);
    if (wavFile_.append(header, kHeaderBytes)) return true;

    // A segment whose header cannot be written (a full disk) is given up whole: nothing is left behind,
    // so a disk that stays full does not fill with a pair of empty files at every retry.
    problem_ = problemOf("cannot_write_header", wavFile_.error(), "cannot write the header: " + systemText(wavFile_.error()));
    wavFile_.closeAndRemove();
    peaksFile_.closeAndRemove();
    peaks_.reset();
    sidecarFailure_.clear();
    finalised_ = true;
    return false;
}

bool WavWriter::write(const float* samples, std::size_t count) {
    if (!wavFile_.isOpen()) return false;
    if (count == 0) return wavFile_.good();

    const std::size_t bytesPerSample = bitsPerSample_ / 8u;
    buffer_.resize(count * bytesPerSample);
    char* out = buffer_.data();
    if (bitsPerSample_ == 32) {
        for (std::size_t i = 0; i < count; ++i, out += 4) {
            std::uint32_t bits;
            std::memcpy(&bits, &samples[i], 4);
            put32(out, bits);
        }
    } else if (bitsPerSample_ == 24) {
        for (std::size_t i = 0; i < count; ++i, out += 3) {
            const auto value = static_cast<std::int32_t>(limited(samples[i]) * 8388607.0f);
            const auto bits = static_cast<std::uint32_t>(value);
            out[0] = static_cast<char>(bits & 0xFF);
            out[1] = static_cast<char>((bits >> 8) & 0xFF);
            out[2] = static_cast<char>((bits >> 16) & 0xFF);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i, out += 2) {
            const auto value = static_cast<std::int16_t>(limited(samples[i]) * 32767.0f);
            put16(out, static_cast<std::uint16_t>(value));
        }
    }
    wavFile_.append(buffer_.data(), buffer_.size());
    samplesWritten_ += count;

    if (hasSidecar()) peaks_->add(samples, channels_ != 0 ? count / channels_ : count, &peaksPairs_);

    samplesSincePatch_ += count;
    samplesSinceSync_ += count;
    if (patchInterval_ > 0 && samplesSincePatch_ >= patchInterval_) {
        samplesSincePatch_ = 0;
        patchHeader();
        // After the patch, so that the lengths on the disk state the audio that is on the disk.
        if (samplesSinceSync_ >= patchInterval_ * kSyncSeconds) {
            samplesSinceSync_ = 0;
            syncFiles();
        }
    }
    return wavFile_.good();
}

bool WavWriter::patchHeader() {
    if (!wavFile_.isOpen()) return false;
    // After a failed write the count no longer says what reached the file: the header keeps the sizes
    // of the last patch until the closing patch reads the file's own size.
    if (wavFile_.good()) {
        const HeaderSizes sizes = headerSizes(samplesWritten_, bitsPerSample_);
        char field[4];
        put32(field, sizes.riffSize);
        wavFile_.writeAt(4, field, 4);
        put32(field, sizes.dataBytes);
        wavFile_.writeAt(40, field, 4);
    }
    if (hasSidecar()) writeSidecarPairs();
    return wavFile_.good();
}

void WavWriter::writeSidecarPairs() {
    const std::string pairs = peaksPairs_.str();
    peaksPairs_.str({});
    if (!pairs.empty()) peaksFile_.append(pairs.data(), pairs.size());
    // The count is stated only while every pair reached the file; after a failure the closing patch
    // counts what the file holds.
    if (!peaksFile_.good()) return;
    char field[4];
    put32(field, peaks_->pixelCount());
    peaksFile_.writeAt(16, field, 4);
}

void WavWriter::close() {
    if (wavFile_.isOpen()) {
        if (!finalised_) {
            patchHeader();
            if (hasSidecar()) {
                // The last, partial pair; the image `finish` returns is not needed, the pairs go to the file.
                peaks_->finish(&peaksPairs_);
                writeSidecarPairs();
            }
            finalised_ = true;
            // After a write error (a full disk) the closing patch states what each file really holds.
            if (!wavFile_.good() && !patchWavFromFileSize()) {
                // Not one frame of audio reached the disk: an empty segment is no recording.
                wavFile_.closeAndRemove();
                peaksFile_.closeAndRemove();
            }
            if (peaksFile_.isOpen() && !peaksFile_.good()) patchSidecarFromFileSize();
            if (wavFile_.isOpen()) syncFiles();
        }
        wavFile_.close();
    }
    peaksFile_.close();
    peaks_.reset();
    peaksPairs_.str({});
}

void WavWriter::syncFiles() {
    wavFile_.sync();
    if (peaksFile_.isOpen()) peaksFile_.sync();
}

std::string WavWriter::missingFrom(const platform::FolderHandle& folder) const {
    using Whereabouts = platform::ExclusiveFile::Whereabouts;
    if (!wavFile_.isOpen()) return {};
    switch (wavFile_.whereabouts(folder)) {
    case Whereabouts::Deleted:
        return "was deleted";
    case Whereabouts::FolderElsewhere:
        return "is no longer in its folder: the folder was moved, removed or replaced";
    case Whereabouts::NameElsewhere:
        return "was moved or replaced";
    case Whereabouts::InPlace:
    case Whereabouts::Unknown:
        break;
    }
    if (!peaksFile_.isOpen()) return {};
    switch (peaksFile_.whereabouts(folder)) {
    case Whereabouts::Deleted:
        return "lost its peaks sidecar, which was deleted";
    case Whereabouts::NameElsewhere:
        return "lost its peaks sidecar, which was moved or replaced";
    case Whereabouts::FolderElsewhere:   // the sidecar lies in the WAV file's folder, found in place above
    case Whereabouts::InPlace:
    case Whereabouts::Unknown:
        break;
    }
    return {};
}

bool WavWriter::patchWavFromFileSize() {
    const std::int64_t size = wavFile_.size();
    if (size < 0) return true;   // nothing known about it: left as it is
    if (size < static_cast<std::int64_t>(kHeaderBytes)) return false;   // not even a whole header
    // Whole frames only: a frame cut short by the failure is not stated as audio.
    const std::uint64_t bytesPerSample = bitsPerSample_ / 8u;
    const std::uint64_t frameBytes = std::max<std::uint64_t>(1, channels_) * bytesPerSample;
    const std::uint64_t frames = (static_cast<std::uint64_t>(size) - kHeaderBytes) / frameBytes;
    if (frames == 0) return false;
    const HeaderSizes sizes = headerSizes(frames * std::max<std::uint64_t>(1, channels_), bitsPerSample_);
    char field[4];
    put32(field, sizes.riffSize);
    wavFile_.writeAt(4, field, 4);
    put32(field, sizes.dataBytes);
    wavFile_.writeAt(40, field, 4);
    return true;
}

void WavWriter::patchSidecarFromFileSize() {
    const std::int64_t size = peaksFile_.size();
    if (size < static_cast<std::int64_t>(WaveformPeaks::kHeaderBytes)) return;
    // Two bytes per pair; a pair cut short is not counted.
    const auto pairs = static_cast<std::uint64_t>(size - static_cast<std::int64_t>(WaveformPeaks::kHeaderBytes)) / 2u;
    char field[4];
    put32(field, static_cast<std::uint32_t>(std::min<std::uint64_t>(pairs, 0xFFFFFFFFu)));
    peaksFile_.writeAt(16, field, 4);
}

} // namespace vantorel
