#pragma once

#include "streaming/recorder/RecorderClock.h"
#include "streaming/recorder/RecorderProblem.h"
#include "core/AudioBlockRing.h"
#include "platform/threads/WakeBell.h"

#include <Poco/JSON/Object.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vantorel {

class RecordingFolders;
class WavWriter;

// The recorder that writes the processed programme to 24-bit WAV files, one segment per clock hour in
// one folder per day, each with its peaks sidecar. The engine owns it, starts it with the audio format
// whenever audio starts and stops it when audio stops; the audio thread copies every processed block
// into `ring` while the recorder is both enabled and running, never waiting for it. The "file writer"
// thread takes the blocks out and does all file work: it opens segments, rolls them over at the hour,
// closes them after two seconds without audio and reports the pauses a segment held. An existing file
// is never overwritten: when a name is taken, the next free second is used. No symbolic link below the
// recorder's folder is followed (`RecordingFolders`); the folder itself may be one. Once a second the
// writer makes sure its segment is still where it was recorded (deleted, moved, its folder removed or
// replaced: a new segment starts where the folder is now). Every second of programme the recorder could
// not write while it is on is counted as lost, whatever the cause: audio the writer could not take in time
// (counted on the audio thread) and audio it took but could not write (no segment could be opened, a write
// failed: a full disk, a folder gone). Both are reported (`reportLostAudio`) and in the status, which also
// says why the recorder is not writing when it cannot.
class FileWriter {
public:
    // How long the writer waits for a block per turn, so that it notices stop, disable and silence.
    static constexpr std::chrono::milliseconds kTurnWait{50};
    // Without a block for this long the segment is closed; the audio that follows starts a new one.
    static constexpr std::chrono::milliseconds kSilenceLimit{2000};
    // A gap between blocks of at least this long is counted as a pause of the segment.
    static constexpr std::int64_t kPauseMs = 50;
    // How often the writer looks whether its open segment is still where it was recorded.
    static constexpr std::chrono::seconds kSegmentCheckInterval{1};
    // Lost audio is reported at most this often; what is lost in between is summed into the next line.
    static constexpr std::chrono::seconds kLostAudioReportInterval{60};
    // A loss is reported once no more was lost for this long (the stall is over)...
    static constexpr std::chrono::seconds kLostAudioSettle{1};
    // ...or once it has gone on for this long (a writer that stays stuck).
    static constexpr std::chrono::seconds kLostAudioLongest{10};

    // An empty folder means the default: PROGRAMDATA followed by the product's recordings folder, or
    // "recordings" beside the executable (where the service keeps its other folders) when PROGRAMDATA
    // is unset or empty. Nothing is created here. A null clock means the system's clocks.
    explicit FileWriter(std::string defaultFolder = {}, std::shared_ptr<RecorderClock> clock = {});
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // The base folder of recordings; empty means the default folder. Used from the next segment on.
    void setPath(const std::string& folder);
    // Recording on or off; the writer acts on it at its next turn.
    void setEnabled(bool on);

    // Audio starts: takes the format (rate 0 means 48000, channels 0 mean 2; always 24 bits), sizes the
    // ring for it and starts the writer thread. Does nothing while already running. Throws
    // std::system_error when the thread cannot be created, leaving the recorder stopped.
    void start(std::uint32_t sampleRate, std::uint32_t channelCount, std::uint32_t blockFrames);
    // Audio stops: the writer closes its segment and ends; clears the writing state. Does nothing while
    // not running. Called by the engine's control threads, never two at once.
    void stop();

    // "current_file", "default_path", "enabled", "failure" (why the last attempt to record failed,
    // empty once a segment opens, with its reason code in "failure_code" and the details in
    // "failure_args", RecorderProblem), "is_writing", "lost_audio_s" (seconds of audio lost for the
    // recording since the recorder was made), "path", "resolved_path", "writing_path" (the folder the
    // open segment is recorded under, empty while none is open: after `setPath` it differs from
    // "resolved_path" until the next segment).
    Poco::JSON::Object::Ptr statusJson() const;

    // Why no segment could be recorded under `folder` (empty: the default folder) now, in the words the
    // recorder logs with its reason code; empty when one could. Nothing is created. For the choice of a
    // folder, which is refused when the recorder could not write there; a folder not given from the root
    // is refused whatever is there ("relative_folder"): where it lies would depend on the service's
    // working folder.
    RecorderProblem folderRefusal(const std::string& folder) const;

    // Audio thread: hands one block to the writer without ever waiting: pushes the block into the
    // lock-free ring and wakes the writer. A block that cannot be handed over (the ring is full because
    // the writer has fallen behind) is lost; it is counted here and marked in the ring, so that the
    // writer names the gap in the file. No allocation, no lock, no log.
    bool handOver(const float* samples, std::size_t count, std::int32_t channelTag) noexcept;

    // Monitor, every turn: writes one warning with the seconds of audio lost since the last one, once the
    // loss has settled (or gone on for kLostAudioLongest), at most once per kLostAudioReportInterval
    // (`now` on the steady clock). Not from the audio thread.
    void reportLostAudio(std::chrono::steady_clock::time_point now);

    const std::string& defaultFolder() const noexcept { return defaultFolder_; }
    // The folder set through setPath, or the default folder while none is set.
    std::string resolvedFolder() const;
    std::uint32_t sampleRate() const noexcept { return sampleRate_.load(); }
    std::uint32_t channels() const noexcept { return channels_; }
    std::uint32_t bitDepth() const noexcept { return bitDepth_; }

    // True when the folder, without trailing "/" and "\", ends in "vantorel" in any case: recordings
    // then go straight below it instead of into a "vantorel" folder of their own.
    static bool endsWithProductFolder(const std::string& folder);
    // base, "vantorel" unless the base already ends in it, the local date "%Y-%m-%d", the file name.
    static std::string segmentPath(const std::string& base, const std::tm& localTime, const std::string& fileName);

    // What the audio thread reads and uses, all without a lock: both flags and the ring, whose one
    // producer it is (the writer, its consumer, takes blocks out under ringMutex). ringCondition is the
    // writer's wake-up, a bell of its own that the audio thread rings after each block.
    std::atomic<bool> enabled{false};
    std::atomic<bool> running{false};
    std::mutex ringMutex;
    platform::BellWake ringCondition;
    AudioBlockRing ring;

private:
    struct WriterState;

    // The writer thread's body: a writer that dies of an exception leaves the status saying so.
    void guardedWriterLoop();
    void writerLoop();
    // One turn: wait for a block, then act on it and on the switch and the silence.
    void writerTurn(WriterState& w);
    bool openSegment(WriterState& w, const std::tm& localTime, bool atHourStart);
    // Why the open segment is no longer where it was recorded (its file or sidecar deleted or moved,
    // its folder removed or replaced); empty while it is.
    std::string segmentMissing(const WriterState& w) const;
    // The path of the segment to open at this local time below `base`, never one that is taken (by
    // anything, a symbolic link included), and in `segmentTime` the time it is named after: at an hour
    // start "hh-00-00.wav", else (or when that is taken) the first free "hh-mm-ss.wav" from the time
    // on, at most an hour ahead. Names are looked up in the day folders by descriptor, never through a
    // link; a day folder that cannot be looked into has every name free (opening the segment says
    // why it cannot be used). Empty, logged at error level, when all of them are taken.
    static std::string nextSegmentPath(RecordingFolders& folders, const std::string& base, const std::tm& localTime,
                                       bool atHourStart, std::tm& segmentTime);
    // The open failure line (`what` followed by the path and the reason), folded with its repeats.
    void logOpenFailure(WriterState& w, const std::string& what, std::chrono::steady_clock::time_point now);
    // A warning when the segment just opened has no peaks sidecar (its name was taken, say).
    void logMissingSidecar(const WriterState& w);
    void closeSegment(WriterState& w, const std::string& reason);
    // The block the writer holds is lost to the recording (the recorder is on and it could not be
    // written): counted, with the failure that cost it.
    void countUnwritten(const WriterState& w);
    // The segment opened (its name and the folder it is recorded under) or closed (both empty).
    void publishSegment(const std::string& name, const std::string& folder);
    void publishFailure(const RecorderProblem& problem);

    std::string defaultFolder_;
    std::shared_ptr<RecorderClock> clock_;
    mutable std::mutex configMutex_;   // guards configuredFolder_
    std::string configuredFolder_;
    std::atomic<bool> writing_{false};
    mutable std::mutex statusMutex_;   // guards currentFile_, writingFolder_ and failure_
    std::string currentFile_;
    std::string writingFolder_;
    RecorderProblem failure_;
    // Frames the audio thread could not hand over, since the recorder was made; the status and the
    // lost audio report read it.
    std::atomic<std::uint64_t> lostFrames_{0};
    // Frames the writer took while the recorder was on and could not write (no segment open, a write
    // refused), since the recorder was made, and the failure that cost the last of them.
    std::atomic<std::uint64_t> unwrittenFrames_{0};
    std::string unwrittenCause_;       // guarded by lostReportMutex_
    std::mutex lostReportMutex_;       // guards the six below
    std::uint64_t lostFramesReported_ = 0;
    std::uint64_t unwrittenFramesReported_ = 0;
    std::uint64_t lostFramesSeen_ = 0;
    std::chrono::steady_clock::time_point lostGrewAt_{};
    std::optional<std::chrono::steady_clock::time_point> lostSince_;   // the first unreported loss
    std::optional<std::chrono::steady_clock::time_point> lostReportedAt_;
    // Read by the monitor and the status while audio (re)starts.
    std::atomic<std::uint32_t> sampleRate_{48000};
    std::uint32_t channels_ = 2;
    std::uint32_t bitDepth_ = 24;
    std::thread writerThread_;
};

} // namespace vantorel
