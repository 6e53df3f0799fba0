/*
 * Keeps the recorder's settings, ring and the two flags the audio thread reads, and logs each
 * change. `start` takes the format, sizes the ring under `ringMutex` and only then sets `running`;
 * `stop` clears it and wakes anything waiting on `ringCondition`. The folder choice is guarded by
 * its own mutex, apart from the ring.
 */
#include "FileWriter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <cstdlib>

namespace vantorel {

namespace {

Poco::Logger& recorderLog() { return Poco::Logger::get("vantorel.filewriter"); }

std::string defaultRecordingsFolder() {
    const char* programData = std::getenv("PROGRAMDATA");
    // Unset or empty PROGRAMDATA falls back to a folder relative to the working directory.
    if (programData == nullptr || *programData == '\0') return "recordings";
    return std::string(programData) + "/Orrisfield/Quillbrook/Vantorel/recordings";
}

} // namespace

FileWriter::FileWriter(std::string defaultFolder)
    : defaultFolder_(defaultFolder.empty() ? defaultRecordingsFolder() : std::move(defaultFolder)) {}

FileWriter::~FileWriter() {
    try {
        stop();
    } catch (...) {
        // Nothing may leave a destructor; the flag is cleared before anything that can throw.
    }
}

void FileWriter::setPath(const std::string& folder) {
    std::string resolved;
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        configuredFolder_ = folder;
        // Resolved inside the lock, so the logged pair matches what `resolvedFolder` would return
        // at that moment.
        resolved = configuredFolder_.empty() ? defaultFolder_ : configuredFolder_;
    }
    Poco::Logger& log = recorderLog();
    if (log.information()) {
        poco_information(log, Poco::format("File writer path set to: '%s' (resolved: '%s')", folder, resolved));
    }
}

std::string FileWriter::resolvedFolder() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return configuredFolder_.empty() ? defaultFolder_ : configuredFolder_;
}

void FileWriter::setEnabled(bool on) {
    enabled.store(on);
    ringCondition.notify_all();
    Poco::Logger& log = recorderLog();
    if (log.information()) {
        poco_information(log, Poco::format("File writer %s", std::string(on ? "ENABLED" : "DISABLED")));
    }
}

void FileWriter::start(std::uint32_t sampleRate, std::uint32_t channelCount, std::uint32_t /*bitDepth*/,
                       std::uint32_t blockFrames) {
    if (running.load()) return;
    // Zero means "unknown": a rate of 0 becomes 48000 and 0 channels become 2.
    sampleRate_ = sampleRate == 0 ? 48000u : sampleRate;
    channels_ = channelCount == 0 ? 2u : channelCount;
    bitDepth_ = 24;   // recordings are always 24-bit
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        // The ring is sized before `running` is set, so the audio thread never sees it running
        // with an unsized ring.
        ring.configure(sampleRate_, blockFrames, channels_);
    }
    running.store(true);
    Poco::Logger& log = recorderLog();
    if (log.information()) {
        poco_information(log, Poco::format("File writer started (sampleRate=%u, channels=%u, bitDepth=%u, defaultPath=%s)",
                                           sampleRate_, channels_, bitDepth_, defaultFolder_));
    }
}

void FileWriter::stop() {
    // The exchange lets only the first of several calls (including the destructor's) notify and
    // log.
    if (!running.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        ringCondition.notify_all();
    }
    Poco::Logger& log = recorderLog();
    if (log.information()) poco_information(log, "File writer stopped cleanly");
}

} // namespace vantorel
