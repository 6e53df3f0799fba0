#include "streaming/recorder/WavWriter.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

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

void createParentFolder(const std::string& path) {
    Poco::Path parent(path);
    parent.makeFile();
    parent.makeParent();
    const std::string folder = parent.toString();
    if (folder.empty()) return;   // a bare file name lives in the current folder
    try {
        Poco::File(folder).createDirectories();
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("WavWriter").error("Cannot create directory for " + path + ": " + e.displayText());
    } catch (const std::exception& e) {
        Poco::Logger::get("WavWriter").error("Cannot create directory for " + path + ": " + e.what());
    }
}

// The size of a closed file, or -1 when it cannot be read.
std::int64_t fileSize(std::fstream& file) {
    file.seekg(0, std::ios::end);
    const auto end = file.tellg();
    return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

// Writes one little-endian 32-bit field of a closed file in place.
void putField(std::fstream& file, std::streamoff at, std::uint32_t value) {
    char field[4];
    put32(field, value);
    file.seekp(at);
    file.write(field, 4);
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
        // Nothing may leave a destructor; the streams themselves do not throw.
    }
}

bool WavWriter::open(const std::string& path, std::uint16_t channels, std::uint32_t sampleRate,
                     std::uint16_t bitsPerSample) {
    close();

    path_ = path;
    peaksPath_ = path + ".dat";
    channels_ = channels;
    sampleRate_ = sampleRate;
    bitsPerSample_ = (bitsPerSample == 16 || bitsPerSample == 24) ? bitsPerSample : 32;
    samplesWritten_ = 0;
    finalised_ = false;
    samplesSincePatch_ = 0;
    patchInterval_ = static_cast<std::uint64_t>(channels != 0 ? channels : 1) * sampleRate;

    createParentFolder(path);
    failure_.clear();

    // Created exclusively: the recorder picked a free name, and a file that appeared there since (another
    // recorder, an operator's copy) is never opened, let alone truncated. The truncating open below then
    // only ever meets the empty file made here.
    if (!createExclusively(path)) return false;
    const auto mode = std::ios::out | std::ios::binary | std::ios::trunc;
    errno = 0;
    wavFile_.open(path, mode);
    if (!wavFile_.is_open()) {
        noteFailure();
        removeQuietly(path);
        return false;
    }

    bool peaksCreated = false;
    if (createExclusively(peaksPath_)) {
        peaksCreated = true;
        peaksFile_.open(peaksPath_, mode);
    }
    if (peaksFile_.is_open()) {
        const auto head = WaveformPeaks::header(static_cast<std::int32_t>(sampleRate), 0);
        peaksFile_.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        peaksFile_.flush();
        peaks_ = std::make_unique<WaveformPeaks>(static_cast<std::int32_t>(sampleRate), channels);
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
    errno = 0;
    wavFile_.write(header, kHeaderBytes);
    wavFile_.flush();
    if (wavFile_.good()) {
        if (peaksFile_.is_open() && !peaksFile_.good()) {
            // A sidecar whose header did not fit is no sidecar: the segment goes on without peaks.
            peaksFile_.close();
            peaks_.reset();
            removeQuietly(peaksPath_);
        }
        return true;
    }
    // A segment whose header cannot be written (a full disk) is given up whole: nothing is left behind,
    // so a disk that stays full does not fill with a pair of empty files at every retry.
    noteFailure();
    wavFile_.close();
    if (peaksFile_.is_open()) peaksFile_.close();
    peaks_.reset();
    finalised_ = true;
    removeQuietly(path);
    if (peaksCreated) removeQuietly(peaksPath_);
    return false;
}

bool WavWriter::createExclusively(const std::string& path) {
    try {
        if (Poco::File(path).createFile()) return true;
        failure_ = "the file already exists";
    } catch (const Poco::Exception& e) {
        failure_ = e.displayText();
    } catch (const std::exception& e) {
        failure_ = e.what();
    }
    return false;
}

void WavWriter::noteFailure() {
    const int error = errno;
    failure_ = error != 0 ? std::strerror(error) : "the stream failed";
}

void WavWriter::removeQuietly(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool WavWriter::write(const float* samples, std::size_t count) {
    if (!wavFile_.is_open()) return false;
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
    wavFile_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    samplesWritten_ += count;

    if (hasSidecar()) peaks_->add(samples, channels_ != 0 ? count / channels_ : count, &peaksFile_);

    samplesSincePatch_ += count;
    if (patchInterval_ > 0 && samplesSincePatch_ >= patchInterval_) {
        samplesSincePatch_ = 0;
        patchHeader();
        wavFile_.flush();
        if (peaksFile_.is_open()) peaksFile_.flush();
    }
    return wavFile_.good();
}

bool WavWriter::patchHeader() {
    if (!wavFile_.is_open()) return false;
    // A failed stream has no position to come back to: its header keeps the sizes of the last patch.
    if (wavFile_.good()) {
        const HeaderSizes sizes = headerSizes(samplesWritten_, bitsPerSample_);
        char field[4];
        const auto position = wavFile_.tellp();
        put32(field, sizes.riffSize);
        wavFile_.seekp(4);
        wavFile_.write(field, 4);
        put32(field, sizes.dataBytes);
        wavFile_.seekp(40);
        wavFile_.write(field, 4);
        wavFile_.seekp(position);
    }

    if (hasSidecar()) writeSidecarLength();
    return wavFile_.good();
}

void WavWriter::writeSidecarLength() {
    char field[4];
    put32(field, peaks_->pixelCount());
    const auto position = peaksFile_.tellp();
    peaksFile_.seekp(16);
    peaksFile_.write(field, 4);
    peaksFile_.seekp(position);
}

void WavWriter::close() {
    if (wavFile_.is_open()) {
        if (!finalised_) {
            patchHeader();
            wavFile_.flush();
            if (hasSidecar()) {
                // The pairs are already in the file; the image `finish` returns is not needed here.
                peaks_->finish(&peaksFile_);
                writeSidecarLength();
                peaksFile_.flush();
            }
            finalised_ = true;
            const bool wavFailed = !wavFile_.good();
            const bool peaksFailed = peaksFile_.is_open() && !peaksFile_.good();
            // After a stream error (a full disk) the counts no longer say what reached the files, and the
            // failed streams cannot move to their headers any more: the closing patch is made through a
            // fresh handle, from what each file really holds.
            if (wavFailed) {
                wavFile_.clear();
                wavFile_.close();
                if (!patchWavFromFileSize()) {
                    // Not one frame of audio reached the disk: an empty segment is no recording.
                    if (peaksFile_.is_open()) peaksFile_.close();
                    removeQuietly(path_);
                    removeQuietly(peaksPath_);
                }
            }
            if (peaksFailed && peaksFile_.is_open()) {
                peaksFile_.clear();
                peaksFile_.close();
                patchSidecarFromFileSize();
            }
        }
        if (wavFile_.is_open()) wavFile_.close();
    }
    if (peaksFile_.is_open()) peaksFile_.close();
    peaks_.reset();
}

bool WavWriter::patchWavFromFileSize() {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) return true;   // nothing known about it: left as it is
    const std::int64_t size = fileSize(file);
    if (size < static_cast<std::int64_t>(kHeaderBytes)) return false;   // not even a whole header
    // Whole frames only: a frame cut short by the failure is not stated as audio.
    const std::uint64_t bytesPerSample = bitsPerSample_ / 8u;
    const std::uint64_t frameBytes = std::max<std::uint64_t>(1, channels_) * bytesPerSample;
    const std::uint64_t frames = (static_cast<std::uint64_t>(size) - kHeaderBytes) / frameBytes;
    const HeaderSizes sizes = headerSizes(frames * std::max<std::uint64_t>(1, channels_), bitsPerSample_);
    if (frames == 0) return false;
    putField(file, 4, sizes.riffSize);
    putField(file, 40, sizes.dataBytes);
    return true;
}

void WavWriter::patchSidecarFromFileSize() {
    std::fstream file(peaksPath_, std::ios::in | std::ios::out | std::ios::binary);
    if (!file.is_open()) return;
    const std::int64_t size = fileSize(file);
    if (size < static_cast<std::int64_t>(WaveformPeaks::kHeaderBytes)) return;
    // Two bytes per pair; a pair cut short is not counted.
    const auto pairs = static_cast<std::uint64_t>(size - static_cast<std::int64_t>(WaveformPeaks::kHeaderBytes)) / 2u;
    putField(file, 16, static_cast<std::uint32_t>(std::min<std::uint64_t>(pairs, 0xFFFFFFFFu)));
}

} // namespace vantorel
