#include "streaming/recorder/FileWriter.h"

#include "core/LogSanitizer.h"
#include "core/ThreadGuard.h"
#include "streaming/recorder/RecordingFolders.h"
#include "streaming/recorder/WavWriter.h"
#include "streaming/RepeatLogLimiter.h"
#include "platform/files/ExecutablePath.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>

namespace vantorel {

namespace {

// The recorder's folder is an operator's free text.
std::string shownPath(const std::string& path) { return sanitizeForLog(path, kLoggedPathBytes); }

using Steady = std::chrono::steady_clock;

constexpr std::chrono::seconds kRetryDelay{1};
constexpr std::chrono::seconds kLongestSegment{3600};
// Names tried from the wanted one on: every second of one hour.
constexpr int kNameCandidates = 3600;

Poco::Logger& recorderLog() { return Poco::Logger::get("vantorel.filewriter"); }

std::string defaultRecordingsFolder() {
    const char* programData = std::getenv("PROGRAMDATA");
    if (programData != nullptr && *programData != '\0') {
        return std::string(programData) + "/Orrisfield/Quillbrook/Vantorel/recordings";
    }
    // Beside the executable, where the service keeps its configuration, data and logs: a relative
    // folder would follow the working folder, which is "/" for a daemon.
    try {
        return Poco::Path(platform::executablePath()).parent().toString() + "recordings";
    } catch (...) {
        return "recordings";
    }
}

std::string formatted(const std::tm& time, const char* pattern) {
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, pattern, &time);
    return std::string(text, length);
}

// The wall-clock time one second later, in calendar arithmetic alone: names step through the local
// clock's own seconds, whatever daylight saving does.
std::tm oneSecondLater(const std::tm& time) {
    std::tm fields = time;
    fields.tm_isdst = 0;
    const std::time_t asIfUtc = ::timegm(&fields) + 1;
    std::tm next{};
    ::gmtime_r(&asIfUtc, &next);
    return next;
}

std::string dateOf(const std::tm& localTime) { return formatted(localTime, "%Y-%m-%d"); }

// A name is taken by anything in its day folder, a symbolic link included (even one that points
// nowhere): the segment is created exclusively, so such a name could not be used anyway.
bool taken(RecordingFolders& folders, const std::tm& localTime, const std::string& fileName) {
    const platform::FolderHandle* day = folders.day(dateOf(localTime), false);
    return day != nullptr && day->holds(fileName);
}

std::string fileNameOf(const std::string& path) { return Poco::Path(path).getFileName(); }

// Frames as seconds with two decimals ("4.49").
std::string secondsText(std::uint64_t frames, std::uint32_t sampleRate) {
    char text[32];
    const double rate = sampleRate != 0 ? static_cast<double>(sampleRate) : 48000.0;
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(frames) / rate);
    return text;
}

// The text of the exception being handled (inside a catch block only).
std::string currentExceptionText() {
    try {
        throw;
    } catch (const Poco::Exception& e) {
        return e.displayText();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

} // namespace

// What the writer thread alone keeps from turn to turn.
struct FileWriter::WriterState {
    WavWriter wav;
    std::vector<float> block;        // reused from turn to turn
    std::int32_t tag = 0;
    std::string path;
    RecorderProblem openFailure;     // why the last segment could not be opened, without its path
    bool segmentOpen = false;
    int currentHour = -1;
    Steady::time_point segmentStart{};
    Steady::time_point lastBlockTime{};
    Steady::time_point retryAt = Steady::time_point::min();   // at once
    std::uint32_t pauseCount = 0;
    std::int64_t longestPauseMs = 0;
    // Gaps of lost audio in the open segment (blocks the writer could not take in time) and their frames.
    std::uint32_t lostGaps = 0;
    std::uint64_t lostGapFrames = 0;
    bool segmentHasAudio = false;      // a block reached the open segment without a write error
    std::string segmentBase;           // the recorder's folder the open segment was opened under
    std::string segmentDate;           // its day folder's name
    Steady::time_point checkedAt{};    // when the open segment was last found where it was recorded
    // A folder that cannot be written fails every retry, once a second, each time under a new file
    // name: the lines are folded by the folder and the reason, never by the name.
    RepeatLogLimiter failures;
};

FileWriter::FileWriter(std::string defaultFolder, std::shared_ptr<RecorderClock> clock)
    : defaultFolder_(defaultFolder.empty() ? defaultRecordingsFolder() : std::move(defaultFolder)),
      clock_(clock ? std::move(clock) : std::make_shared<RecorderClock>()) {}

FileWriter::~FileWriter() {
    try {
        stop();
    } catch (...) {
        // Nothing may leave a destructor; the writer has been joined before anything that can throw.
    }
}

void FileWriter::setPath(const std::string& folder) {
    std::string resolved;
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        configuredFolder_ = folder;
        resolved = configuredFolder_.empty() ? defaultFolder_ : configuredFolder_;
    }
    Poco::Logger& log = recorderLog();
    if (log.information()) {
        poco_information(log, Poco::format("File writer path set to: '%s' (resolved: '%s')", shownPath(folder),
                                           shownPath(resolved)));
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

void FileWriter::start(std::uint32_t sampleRate, std::uint32_t channelCount, std::uint32_t blockFrames) {
    if (running.load()) return;
    sampleRate_.store(sampleRate == 0 ? 48000u : sampleRate);
    channels_ = channelCount == 0 ? 2u : channelCount;
    bitDepth_ = 24;   // recordings are always 24-bit
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        ring.configure(sampleRate_.load(), blockFrames, channels_);
    }
    running.store(true);
    try {
        writerThread_ = std::thread([this] { runGuarded("file writer", [this] { guardedWriterLoop(); }); });
    } catch (...) {
        running.store(false);
        throw;
    }
    Poco::Logger& log = recorderLog();
    if (log.information()) {
        poco_information(log, Poco::format("File writer started (sampleRate=%u, channels=%u, bitDepth=%u, defaultPath=%s)",
                                           sampleRate_.load(), channels_, bitDepth_, shownPath(defaultFolder_)));
    }
}

void FileWriter::stop() {
    if (!running.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        ringCondition.notify_all();
    }
    if (writerThread_.joinable()) writerThread_.join();
    writing_.store(false);
    publishSegment({}, {});
    Poco::Logger& log = recorderLog();
    poco_information(log, "File writer stopped cleanly");
}

Poco::JSON::Object::Ptr FileWriter::statusJson() const {
    Poco::JSON::Object::Ptr status = new Poco::JSON::Object;
    std::string configured;
    {
        std::lock_guard<std::mutex> lock(configMutex_);
        configured = configuredFolder_;
    }
    std::string current;
    std::string writingFolder;
    RecorderProblem failure;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        current = currentFile_;
        writingFolder = writingFolder_;
        failure = failure_;
    }
    const double lostMs = std::round(static_cast<double>(lostFrames_.load() + unwrittenFrames_.load()) * 1000.0 /
                                     static_cast<double>(sampleRate_.load()));
    status->set("current_file", current);
    status->set("default_path", defaultFolder_);
    status->set("enabled", enabled.load());
    status->set("failure", failure.text);
    status->set("failure_args", failure.args());
    status->set("failure_code", failure.code);
    status->set("is_writing", writing_.load());
    status->set("lost_audio_s", lostMs / 1000.0);
    status->set("path", configured);
    status->set("resolved_path", configured.empty() ? defaultFolder_ : configured);
    status->set("writing_path", writingFolder);
    return status;
}

RecorderProblem FileWriter::folderRefusal(const std::string& folder) const {
    if (!folder.empty() && folder.front() != '/') {
        RecorderProblem problem;
        problem.code = "relative_folder";
        problem.path = folder;
        problem.text = "the folder is not given from the root ('/'): where it lies would depend on the service's "
                       "working folder";
        return problem;
    }
    const std::string base = folder.empty() ? defaultFolder_ : folder;
    return RecordingFolders::whyNotRecordable(base, !endsWithProductFolder(base), dateOf(clock_->localNow()));
}

bool FileWriter::handOver(const float* samples, std::size_t count, std::int32_t channelTag) noexcept {
    // The ring is lock-free: the writer taking a block out at this moment costs nothing, and only a ring
    // the writer has let fill up refuses the block, which the ring then marks before the next one.
    if (ring.push(samples, count, channelTag)) {
        ringCondition.notify_one();
        return true;
    }
    lostFrames_.fetch_add(channelTag > 0 ? count / static_cast<std::size_t>(channelTag) : count,
                          std::memory_order_relaxed);
    return false;
}

void FileWriter::reportLostAudio(Steady::time_point now) {
    std::lock_guard<std::mutex> lock(lostReportMutex_);
    const std::uint64_t behind = lostFrames_.load();
    const std::uint64_t unwritten = unwrittenFrames_.load();
    const std::uint64_t lost = behind + unwritten;
    if (lost != lostFramesSeen_) {
        lostFramesSeen_ = lost;
        lostGrewAt_ = now;
        if (!lostSince_) lostSince_ = now;
    }
    if (lost == lostFramesReported_ + unwrittenFramesReported_) return;
    // One line for one stall: written once the loss has stopped growing, or while it goes on after a
    // while, so that the line tells how much a stall cost rather than its first block.
    const bool settled = now - lostGrewAt_ >= kLostAudioSettle;
    if (!settled && now - *lostSince_ < kLostAudioLongest) return;
    if (lostReportedAt_ && now - *lostReportedAt_ < kLostAudioReportInterval) return;
    Poco::Logger& log = recorderLog();
    if (log.warning()) {
        const std::uint32_t rate = sampleRate_.load();
        const std::uint64_t newBehind = behind - lostFramesReported_;
        const std::uint64_t newUnwritten = unwritten - unwrittenFramesReported_;
        static const std::string fellBehind =
            "the file writer fell behind the audio by more than its buffer holds (about 2 s; a slow or stalled disk)";
        const std::string couldNotWrite =
            "could not be written (" +
            (unwrittenCause_.empty() ? std::string("no segment could take it")
                                     : sanitizeForLog(unwrittenCause_, kLoggedPathBytes)) +
            ")";
        std::string cause;
        if (newUnwritten == 0) {
            cause = fellBehind;
        } else if (newBehind == 0) {
            cause = "it " + couldNotWrite;
        } else {
            cause = secondsText(newUnwritten, rate) + " s " + couldNotWrite + " and " + secondsText(newBehind, rate) +
                    " s were lost because " + fellBehind;
        }
        poco_warning(log, "Lost " + secondsText(newBehind + newUnwritten, rate) + " s of audio for the recording" +
                              (lostReportedAt_ ? " since the last report" : "") + ": " + cause +
                              " -- the recording skips it");
    }
    lostFramesReported_ = behind;
    unwrittenFramesReported_ = unwritten;
    lostReportedAt_ = now;
    lostSince_.reset();
}

bool FileWriter::endsWithProductFolder(const std::string& folder) {
    static const std::string product = "vantorel";
    std::size_t end = folder.size();
    while (end > 0 && (folder[end - 1] == '/' || folder[end - 1] == '\\')) --end;
    if (end < product.size()) return false;
    for (std::size_t i = 0; i < product.size(); ++i) {
        const auto c = static_cast<unsigned char>(folder[end - product.size() + i]);
        if (std::tolower(c) != product[i]) return false;
    }
    return true;
}

std::string FileWriter::segmentPath(const std::string& base, const std::tm& localTime, const std::string& fileName) {
    std::string path = base;
    auto append = [&path](const std::string& part) {
        if (!path.empty() && path.back() != '/') path += '/';
        path += part;
    };
    if (!endsWithProductFolder(base)) append("vantorel");
    append(dateOf(localTime));
    append(fileName);
    return path;
}

std::string FileWriter::nextSegmentPath(RecordingFolders& folders, const std::string& base, const std::tm& localTime,
                                        bool atHourStart, std::tm& segmentTime) {
    Poco::Logger& log = recorderLog();
    std::string firstCandidate;
    if (atHourStart) {
        const std::string fileName = formatted(localTime, "%H-00-00.wav");
        firstCandidate = segmentPath(base, localTime, fileName);
        if (!taken(folders, localTime, fileName)) {
            segmentTime = localTime;
            return firstCandidate;
        }
    }
    std::tm t = localTime;
    for (int i = 0; i < kNameCandidates; ++i) {
        const std::string fileName = formatted(t, "%H-%M-%S.wav");
        const std::string path = segmentPath(base, t, fileName);
        if (!taken(folders, t, fileName)) {
            if (!firstCandidate.empty()) {
                poco_warning(log, "Segment '" + shownPath(firstCandidate) +
                                      "' already exists -- the local clock has been here before (the end of daylight "
                                      "saving time, or a clock correction). Recording continues in '" +
                                      shownPath(path) + "' instead of overwriting it.");
            }
            segmentTime = t;
            return path;
        }
        if (firstCandidate.empty()) firstCandidate = path;
        t = oneSecondLater(t);
    }
    poco_error(log, "No free segment name within an hour of '" + shownPath(firstCandidate) +
                        "' -- not recording rather than overwriting a file");
    return {};
}

void FileWriter::publishSegment(const std::string& name, const std::string& folder) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    currentFile_ = name;
    writingFolder_ = folder;
}

void FileWriter::publishFailure(const RecorderProblem& problem) {
    std::lock_guard<std::mutex> lock(statusMutex_);
    failure_ = problem;
}

void FileWriter::guardedWriterLoop() {
    try {
        writerLoop();
    } catch (...) {
        // Nothing records from here on (the open segment was closed as the writer's state went): the
        // status says so, and the thread's guard reports the death.
        writing_.store(false);
        publishSegment({}, {});
        RecorderProblem stopped;
        stopped.code = "writer_stopped";
        stopped.detail = currentExceptionText();
        stopped.text = "The file writer stopped after an error: " + sanitizeForLog(stopped.detail, kLoggedPathBytes) +
                       " -- nothing is recorded until audio starts again";
        publishFailure(stopped);
        throw;
    }
}

void FileWriter::writerLoop() {
    WriterState w;
    while (running.load()) writerTurn(w);
    if (w.segmentOpen) closeSegment(w, {});
    w.wav.close();
}

void FileWriter::writerTurn(WriterState& w) {
    Poco::Logger& log = recorderLog();

    bool gotBlock = false;
    bool caughtUp = false;          // the ring held no block behind this one
    std::uint64_t lostBefore = 0;   // samples lost just before this block
    {
        std::unique_lock<std::mutex> lock(ringMutex);
        const auto deadline = Steady::now() + kTurnWait;
        // A ticket before each test: the audio thread fills the ring without the lock.
        for (;;) {
            const std::uint32_t ticket = ringCondition.ticket();
            if (ring.count() != 0 || !running.load()) break;
            if (ringCondition.wait_until(lock, deadline, ticket) == std::cv_status::timeout) break;
        }
        gotBlock = ring.pop(w.block, w.tag, lostBefore);
        caughtUp = ring.count() == 0;
    }

    const Steady::time_point now = clock_->steadyNow();
    const bool wanted = enabled.load();

    if (gotBlock) {
        // Only a block the writer was waiting for tells when the audio came: one that waited in the ring
        // behind others came while the writer was busy, and the time since the last block is the
        // writer's own delay, not a pause in the audio. Audio lost before a block is named as lost.
        if (w.segmentOpen && caughtUp && lostBefore == 0) {
            const auto gapMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.lastBlockTime).count();
            if (gapMs >= kPauseMs) {
                ++w.pauseCount;
                if (gapMs > w.longestPauseMs) w.longestPauseMs = gapMs;
            }
        }
        w.lastBlockTime = now;
    }

    if (w.segmentOpen) {
        if (!wanted) {
            closeSegment(w, "Stopped file writing and closed segment cleanly");
            return;
        }
        if (now - w.lastBlockTime >= kSilenceLimit) {
            closeSegment(w, "No audio for " + std::to_string(kSilenceLimit.count()) + " ms: closed segment " +
                                fileNameOf(w.path) + " -- the audio that follows starts a new one");
        } else if (now - w.checkedAt >= kSegmentCheckInterval) {
            w.checkedAt = now;
            const std::string missing = segmentMissing(w);
            if (!missing.empty()) {
                // Whatever is written to it now reaches nobody: the audio goes on in a new segment where
                // the folder is now (made again as at a day change), from this block on.
                poco_warning(log, "Segment '" + shownPath(w.path) + "' " + missing +
                                      " -- recording continues in a new segment");
                closeSegment(w, {});
            }
        }
    } else if (!wanted) {
        return;   // a block taken out while disabled is dropped
    }
    if (!gotBlock) return;

    if (w.segmentOpen) {
        const std::tm local = clock_->localNow();
        if (local.tm_hour != w.currentHour || now - w.segmentStart >= kLongestSegment) {
            closeSegment(w, {});
            w.currentHour = local.tm_hour;
            if (!openSegment(w, local, true)) {
                logOpenFailure(w, "Hour rollover failed to open: ", now);
                w.retryAt = now + kRetryDelay;
                countUnwritten(w);
                return;
            }
            poco_information(log, "Hour rollover to new file segment: " + shownPath(w.path));
            logMissingSidecar(w);
            w.segmentStart = now;
            w.checkedAt = now;
        }
    } else {
        if (now < w.retryAt) {
            // Dropped until the retry is due: lost to the recording like the one that failed.
            countUnwritten(w);
            return;
        }
        const std::tm local = clock_->localNow();
        w.currentHour = local.tm_hour;
        if (!openSegment(w, local, false)) {
            logOpenFailure(w, "Failed to open file segment: ", now);
            w.retryAt = now + kRetryDelay;
            countUnwritten(w);
            return;
        }
        poco_information(log, "Started initial file segment: " + shownPath(w.path));
        logMissingSidecar(w);
        w.segmentStart = now;
        w.checkedAt = now;
    }

    if (lostBefore != 0) {
        ++w.lostGaps;
        w.lostGapFrames += lostBefore / channels_;
    }
    // Every block is written with the format the recorder was started with; a stray partial frame at
    // the end of a block would shift every later frame's channels, so only whole frames go in.
    const std::size_t samples = w.block.size() - w.block.size() % channels_;
    if (!w.wav.write(w.block.data(), samples)) {
        const std::string line = "Write error on segment '" + shownPath(w.path) + "' (disk full or I/O failure)";
        w.failures.log(log, true, "Write error on segment", line, now);
        RecorderProblem failed;
        failed.code = "write_error";
        failed.path = w.path;
        failed.text = line;
        publishFailure(failed);
        closeSegment(w, {});
        w.retryAt = now + kRetryDelay;
        countUnwritten(w);
        return;
    }
    // Audio in a segment ends an outage: the next failure, even one like the last, is logged at once.
    // A segment that merely opens does not: a disk with room for a header but not for audio would
    // otherwise log its write error at every retry.
    if (!w.segmentHasAudio) {
        w.segmentHasAudio = true;
        w.failures.reset();
    }
}

void FileWriter::logOpenFailure(WriterState& w, const std::string& what, Steady::time_point now) {
    Poco::Logger& log = recorderLog();
    if (w.path.empty()) {
        // nextSegmentPath has said why; the line keeps the empty path.
        w.failures.log(log, true, what + "no free segment name", what, now);
        RecorderProblem noName;
        noName.code = "no_free_name";
        noName.text = what + "no free segment name within an hour -- not recording rather than overwriting a file";
        publishFailure(noName);
        return;
    }
    // Folded by the folder and the reason alone: each retry tries a new file name.
    const std::string& reason = w.openFailure.text;
    const std::string line = what + shownPath(w.path) + " -- " + sanitizeForLog(reason, kLoggedPathBytes);
    w.failures.log(log, true, "open|" + folderOf(w.path) + "|" + reason, line, now);
    RecorderProblem failed = w.openFailure;
    failed.path = w.path;
    failed.text = line;
    publishFailure(failed);
}

void FileWriter::countUnwritten(const WriterState& w) {
    const std::uint64_t frames = channels_ != 0 ? w.block.size() / channels_ : 0;
    if (frames == 0) return;
    std::string cause;
    {
        std::lock_guard<std::mutex> lock(statusMutex_);
        cause = failure_.text;
    }
    {
        std::lock_guard<std::mutex> lock(lostReportMutex_);
        unwrittenCause_ = std::move(cause);
    }
    unwrittenFrames_.fetch_add(frames);
}

void FileWriter::logMissingSidecar(const WriterState& w) {
    if (w.wav.sidecarFailure().empty()) return;
    poco_warning(recorderLog(), "Segment " + shownPath(w.path) + " is recorded without its peaks sidecar (" +
                                    sanitizeForLog(w.wav.sidecarFailure(), kLoggedPathBytes) + ")");
}

bool FileWriter::openSegment(WriterState& w, const std::tm& localTime, bool atHourStart) {
    // Opened anew for every segment: a folder swapped for a link since the last one is refused.
    const std::string base = resolvedFolder();
    RecordingFolders folders(base, !endsWithProductFolder(base));
    w.openFailure = {};
    std::tm segmentTime{};
    w.path = nextSegmentPath(folders, base, localTime, atHourStart, segmentTime);
    if (w.path.empty()) return false;
    const std::string date = dateOf(segmentTime);
    const platform::FolderHandle* day = folders.day(date, true);
    if (day == nullptr) {
        w.openFailure = folders.problem();
        return false;
    }
    if (!w.wav.open(*day, fileNameOf(w.path), static_cast<std::uint16_t>(channels_), sampleRate_.load(),
                    static_cast<std::uint16_t>(bitDepth_))) {
        w.openFailure = w.wav.problem();
        return false;
    }
    w.segmentOpen = true;
    w.segmentHasAudio = false;
    w.segmentBase = base;
    w.segmentDate = date;
    writing_.store(true);
    publishSegment(fileNameOf(w.path), base);
    publishFailure({});
    return true;
}

std::string FileWriter::segmentMissing(const WriterState& w) const {
    // Looked up from the recorder's folder down, as a new segment would be: a folder that is gone, moved
    // or replaced (by a link too) no longer holds the segment's path.
    RecordingFolders folders(w.segmentBase, !endsWithProductFolder(w.segmentBase));
    const platform::FolderHandle* day = folders.day(w.segmentDate, false);
    if (day == nullptr) return "can no longer be reached (" + folders.failure() + ")";
    return w.wav.missingFrom(*day);
}

void FileWriter::closeSegment(WriterState& w, const std::string& reason) {
    w.wav.close();
    w.segmentOpen = false;
    w.currentHour = -1;
    writing_.store(false);
    publishSegment({}, {});
    Poco::Logger& log = recorderLog();
    if (!reason.empty()) {
        poco_information(log, reason);
    }
    if (w.pauseCount > 0) {
        poco_information(log, "Segment " + fileNameOf(w.path) + " held " + std::to_string(w.pauseCount) +
                                  " pause(s) of " + std::to_string(kPauseMs) + " ms or more in the audio, the longest " +
                                  std::to_string(w.longestPauseMs) + " ms -- recorded in the one file");
    }
    if (w.lostGaps > 0) {
        poco_warning(log, "Segment " + fileNameOf(w.path) + " lacks " +
                              secondsText(w.lostGapFrames, sampleRate_.load()) + " s of lost audio in " +
                              std::to_string(w.lostGaps) +
                              " gap(s): the file writer fell behind and the audio was lost -- the file skips it");
    }
    w.pauseCount = 0;
    w.longestPauseMs = 0;
    w.lostGaps = 0;
    w.lostGapFrames = 0;
}

} // namespace vantorel
