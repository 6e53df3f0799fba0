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

    // Starts the worker; a thread the system refuses propagates as std::system_error. The worker waits on
    // `bell` (shared with the other outputs, so that the audio thread wakes them all with one ring per
    // block), or on a bell of its own when none is given.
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

    // What the audio thread reads and uses: `enabled` without a lock, the ring only under ringMutex,
    // which it only ever try-locks. ringCv is the worker's wake-up: a notify rings the bell it shares.
    std::atomic<bool> enabled{false};
    std::mutex ringMutex;
    platform::BellWake ringCv;
    AudioBlockRing ring;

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
    void waitUntil(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds duration, Done done);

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
    // Raised by requestStop; shared with the title updates, which outlive the clients.
    std::shared_ptr<std::atomic<bool>> titleStop_ = std::make_shared<std::atomic<bool>>(false);

    std::thread worker; // last: started once everything above exists
};

} // namespace vantorel
