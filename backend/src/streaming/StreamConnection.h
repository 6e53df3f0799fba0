#pragma once

#include "core/AudioBlockRing.h"
#include "platform/threads/WakeBell.h"
#include "streaming/RepeatLogLimiter.h"
#include "streaming/StreamConfig.h"
#include "streaming/StreamMetadata.h"
#include "streaming/StreamPieces.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class Logger;
}

namespace vantorel {

class AudioEncoder;
class HostLookup;
class LameLibrary;
class Resampler;
class StreamClient;
class TitleUpdateLog;
class TitleUpdateOrder;

// One stream output and its "stream worker": a retrying state machine that, while the output is enabled,
// builds an encoder, a rate converter when needed and a protocol client, connects, and then encodes and
// sends the blocks the audio thread leaves in `ring`; after a failure it waits and starts over.
class StreamConnection {
public:
    using Clock = std::chrono::steady_clock;

    // A new connection's first title waits until this much programme has gone out on it: a server takes
    // the stream's start (for Ogg, its header pages) first, and icecast2 given a title while it still
    // takes the headers of an Ogg stream serves that mount nothing until the source reconnects.
    static constexpr std::chrono::milliseconds kTitleAfterAudio{2000};

    // What the worker builds and how long it waits; the defaults are the real factories and durations,
    // tests put scripted encoders, clients and converters and short waits in their place.
    struct Seams {
        std::function<std::unique_ptr<AudioEncoder>(StreamCodec)> createEncoder;
        std::function<std::unique_ptr<StreamClient>(ServerType)> createClient;
        std::function<std::unique_ptr<Resampler>()> createResampler;
        std::function<Clock::time_point()> now;
        std::chrono::milliseconds retryWait{3000};
        std::chrono::milliseconds audioWait{100};
        std::chrono::milliseconds afterDisconnectWait{2000};
        std::chrono::milliseconds idleWait{1000};
        // The programme a new connection sends before its first title: see kTitleAfterAudio.
        std::chrono::milliseconds titleAfterAudio{kTitleAfterAudio};
        // The pieces the socket is handed the encoded bytes in (StreamPieces, on the worker's clock); tests
        // about something else set a pieceBytes of 0, so that each encoder output goes out as it comes.
        std::size_t pieceBytes = StreamPieces::kPieceBytes;
        std::chrono::milliseconds pieceHold{StreamPieces::kHold};
        // When set, a wait that would block hands its whole duration to this function (called with
        // ringMutex held) and ends when it returns: a test moves its clock on by the duration, so the
        // real schedule runs on the worker's clock in no time.
        std::function<void(std::chrono::milliseconds duration)> passWait;
        // The LAME library of the MP3 encoders the default factory builds and whose unavailability an MP3
        // encoder failure names; the process's when null.
        LameLibrary* lameLibrary = nullptr;
    };
    static constexpr std::chrono::milliseconds kNoAudioAfter{2000};

    // Starts the worker; a thread the system refuses propagates as std::system_error. The worker waits for
    // blocks on `bell` (shared with the other outputs, so that the audio thread wakes them all with one
    // ring every few blocks), or on a bell of its own when none is given; its other waits (between
    // attempts, while switched off) are on a bell of its own, which the audio thread never rings.
    explicit StreamConnection(StreamConfig config);
    StreamConnection(StreamConfig config, Seams seams, std::shared_ptr<platform::WakeBell> bell = nullptr);
    // Stops the worker and joins it (requestStop first).
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Tells the worker to stop, and returns at once: every wait ends, a host-name lookup, connect, login
    // or send under way is given up within a tenth of a second, no attempt starts after it, and the
    // stream's title updates end theirs as well. Whoever stops several outputs asks all of them first,
    // so that they end together.
    void requestStop();

    // Replaces the configuration; a changed connection field ends the current connection.
    void updateConfig(const StreamConfig& config);
    void setEnabled(bool value);
    // The worker sends the title to the server at its next streaming pass, or after the next connection.
    void setPendingTitle(const StreamMetadata& title);
    // Audio starts: a non-zero rate becomes the engine rate of the next connection attempt; the ring is
    // sized for the format and emptied under ringMutex, then the worker is woken.
    void setAudioFormat(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels);

    StreamConfig config() const;
    StreamStatus currentStatus() const;
    // The last title handed over and whether the worker has still to send it.
    StreamMetadata pendingTitleCopy() const;
    bool isTitlePending() const noexcept { return titlePending.load(); }
    // "vantorel.stream." and the output's number.
    std::string loggerName() const;

    std::atomic<std::int32_t> engineRate{48000};

    // What the audio thread reads and uses, all without a lock: `enabled`, the ring (it is the ring's one
    // producer; the worker, its consumer, pops and clears it under ringMutex, as configuring does), and
    // `streaming`, while which a block the ring refuses is counted in `lostBlocks`. ringCv is the worker's
    // wake-up for blocks: a notify rings the bell it shares with the other outputs.
    std::atomic<bool> enabled{false};
    std::mutex ringMutex;
    platform::BellWake ringCv;
    AudioBlockRing ring;
    // Set by the worker from the moment a connection's ring was emptied for live audio until the
    // connection ends: a block refused then is programme its listeners miss.
    std::atomic<bool> streaming{false};
    // Blocks the audio thread could not hand to the ring while the output was streaming, since the
    // connection was made; the status shows those of the current connection, and the worker logs their
    // growth at most once a minute.
    std::atomic<std::uint64_t> lostBlocks{0};
    // How often the worker writes the line about blocks it did not get.
    static constexpr std::chrono::seconds kLostBlocksReportInterval{60};

private:
    void threadMain() noexcept;
    void run();
    void runDisabledPass();
    void runEnabledPass();
    void stream(const StreamConfig& cfg, bool convert, std::int32_t rate);
    // A connection lost while streaming (a failed send, a server that takes nothing): error and a warning.
    void lose(Poco::Logger& logger, const StreamConfig& cfg, const std::string& error);
    // The client's stop check: the worker stops or the output was switched off.
    bool stopping() const noexcept { return !running.load() || !enabled.load(); }
    // Adapts `block` (tagged `tag` channels) to the target's channel count; returns the samples to encode.
    const float* adaptChannels(std::int32_t tag, std::int32_t target, std::size_t frames);

    void setState(StreamState state, const std::string& message, const StreamFailure& failure = {});
    // A state the output starts afresh in (idle, connected): the counters restart with it under the same
    // lock, so that no status read shows the new state with the last connection's counters.
    void beginState(StreamState state);
    // The waits: each ends at its deadline or as soon as one of its end conditions holds.
    void waitRetry();
    bool waitAudio(); // called with ringMutex held through `lock`
    void waitAfterDisconnect();
    void waitIdle();
    template <class Done>
    void waitUntil(platform::BellWake& wake, std::unique_lock<std::mutex>& lock, std::chrono::milliseconds duration,
                   Done done);
    // Wakes the worker whichever wait it is in.
    void wakeWorker() noexcept;
    // The line about blocks the audio thread could not hand over since the last one, at most once per
    // kLostBlocksReportInterval (and then all that came since).
    void reportLostBlocks(Poco::Logger& logger, const std::string& id, Clock::time_point t);

    Clock::time_point now() const { return seams_.now ? seams_.now() : Clock::now(); }

    Seams seams_;
    mutable std::mutex configMutex;
    StreamConfig streamConfig;
    std::atomic<bool> reconfigure{false};
    mutable std::mutex titleMutex;
    StreamMetadata pendingTitle;
    std::atomic<bool> titlePending{false};
    std::shared_ptr<TitleUpdateLog> titleLog;
    // Keeps the titles of this stream's clients in order, across reconnections too.
    std::shared_ptr<TitleUpdateOrder> titleOrder;
    // The stream's one host-name lookup at a time, across its clients and title updates.
    std::shared_ptr<HostLookup> hostLookup;
    // The worker's waits other than for blocks.
    platform::BellWake controlWake_;
    mutable std::mutex statusMutex;
    StreamStatus streamStatus;
    std::atomic<bool> running{true};

    // The worker's own state.
    std::unique_ptr<AudioEncoder> encoder_;
    std::unique_ptr<StreamClient> client_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> block_;
    std::int32_t blockTag_ = 2;
    std::vector<float> adapted_;
    // The connection's encoded bytes on their way to the socket; dropped when the connection ends.
    StreamPieces pieces_;
    RepeatLogLimiter limiter_;
    // The "Connecting" line of every attempt, the "connected successfully" line and the lost connection's
    // line, each folded like the failures (across connections too).
    RepeatLogLimiter connectingLines_;
    RepeatLogLimiter connectedLines_;
    RepeatLogLimiter lostLines_;
    // lostBlocks when the current connection was made (read by status readers too), when it was last
    // reported, and when that was.
    std::atomic<std::uint64_t> lostBlocksAtConnection_{0};
    std::uint64_t lostBlocksReported_ = 0;
    // Of lostBlocks, those refused while the worker waited in a send for the server, and how many of them
    // were reported.
    std::uint64_t lostWhileSending_ = 0;
    std::uint64_t lostWhileSendingReported_ = 0;
    std::optional<Clock::time_point> lostBlocksReportedAt_;
    // Raised by requestStop; shared with the title updates, which outlive the clients.
    std::shared_ptr<std::atomic<bool>> titleStop_ = std::make_shared<std::atomic<bool>>(false);

    std::thread worker; // last: started once everything above exists
};

} // namespace vantorel
