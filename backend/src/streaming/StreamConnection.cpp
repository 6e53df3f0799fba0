#include "streaming/StreamConnection.h"

#include "core/LogSanitizer.h"

#include "core/ThreadGuard.h"
#include "streaming/EncoderSettingCheck.h"
#include "streaming/Resampler.h"
#include "streaming/encoders/AacEncoder.h"
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/encoders/LameLibrary.h"
#include "streaming/encoders/Mp3Encoder.h"
#include "streaming/protocols/HostLookup.h"
#include "streaming/protocols/StreamClient.h"
#include "streaming/protocols/TitleUpdateLog.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <limits>
#include <utility>

namespace vantorel {

namespace {

// Station texts (a stream's name, its server's host) are the operator's, and failure texts may quote them
// or the server's own bytes: each reaches the log as one line of valid UTF-8, cut to this many bytes.
constexpr std::size_t kLoggedStationBytes = 256;

std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedStationBytes); }


StreamConnection::Seams withDefaults(StreamConnection::Seams seams) {
    if (!seams.createEncoder) {
        seams.createEncoder = [lame = seams.lameLibrary](StreamCodec codec) -> std::unique_ptr<AudioEncoder> {
            if (lame && codec == StreamCodec::Mp3) return std::make_unique<Mp3Encoder>(*lame);
            return createEncoder(static_cast<std::int32_t>(codec));
        };
    }
    if (!seams.createClient) seams.createClient = [](ServerType type) { return createStreamClient(type); };
    if (!seams.createResampler) seams.createResampler = [] { return std::make_unique<Resampler>(); };
    return seams;
}

// The encoder failure's text and kind: the most specific reason any layer can give.
std::string encoderFailureText(const StreamConfig& cfg, LameLibrary* lameLibrary, StreamFailure& failure) {
    std::string message = "Encoder initialization failed";
    failure = {"encoder_init_failed", FailureArgs().set("codec", codecText(cfg.codec))};
    std::string refusal = checkSampleRate(cfg.codec, cfg.sample_rate);
    if (!refusal.empty()) {
        message = std::move(refusal);
        failure = {"sample_rate_unsupported", FailureArgs()
                                                  .set("codec", codecText(cfg.codec))
                                                  .set("rate", cfg.sample_rate)
                                                  .set("rates", codecSampleRates(cfg.codec))};
    }
    if (cfg.codec == StreamCodec::Mp3) {
        std::string reason = lameLibrary ? mp3UnavailableReason(*lameLibrary) : mp3UnavailableReason();
        if (!reason.empty()) {
            failure = {"mp3_unavailable", FailureArgs().set("detail", reason)};
            message = std::move(reason);
        }
    } else if (cfg.codec == StreamCodec::Aac) {
        std::string reason = aacLastErrorText();
        if (!reason.empty()) {
            failure = aacBitrateRefused(cfg);
            message = std::move(reason);
        }
    }
    return message;
}

const char* knownServerTypeText(ServerType type) {
    switch (type) {
    case ServerType::ShoutcastV1: return "shoutcast_v1";
    case ServerType::ShoutcastV2: return "shoutcast_v2";
    default: return "icecast";
    }
}

const char* knownCodecText(StreamCodec codec) {
    switch (codec) {
    case StreamCodec::OggVorbis: return "ogg_vorbis";
    case StreamCodec::Opus: return "opus";
    case StreamCodec::Aac: return "aac";
    default: return "mp3";
    }
}

} // namespace

StreamConnection::StreamConnection(StreamConfig config) : StreamConnection(std::move(config), Seams{}) {}

StreamConnection::StreamConnection(StreamConfig config, Seams seams, std::shared_ptr<platform::WakeBell> bell)
    : enabled(config.enabled), ringCv(std::move(bell)), seams_(withDefaults(std::move(seams))),
      streamConfig(std::move(config)),
      titleLog(std::make_shared<TitleUpdateLog>()), titleOrder(std::make_shared<TitleUpdateOrder>()),
      hostLookup(std::make_shared<HostLookup>()), pieces_(seams_.pieceBytes, seams_.pieceHold) {
    worker = std::thread([this] { threadMain(); });
}

StreamConnection::~StreamConnection() {
    requestStop();
    if (worker.joinable()) worker.join();
}

void StreamConnection::wakeWorker() noexcept {
    controlWake_.notify_all();
    ringCv.notify_all();
}

void StreamConnection::requestStop() {
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        running.store(false);
    }
    titleStop_->store(true);
    wakeWorker();
}

void StreamConnection::updateConfig(const StreamConfig& config) {
    {
        std::lock_guard<std::mutex> lock(configMutex);
        const bool differs = connectionFieldsDiffer(config, streamConfig);
        streamConfig = config;
        enabled.store(config.enabled);
        if (differs) reconfigure.store(true);
        // What became of the last title belongs to the server, mount and stream it went to.
        if (differs) titleLog->settingsChanged();
    }
    { std::lock_guard<std::mutex> lock(ringMutex); }
    wakeWorker();
}

void StreamConnection::setEnabled(bool value) {
    {
        std::lock_guard<std::mutex> lock(configMutex);
        streamConfig.enabled = value;
        enabled.store(value);
    }
    { std::lock_guard<std::mutex> lock(ringMutex); }
    wakeWorker();
}

void StreamConnection::setPendingTitle(const StreamMetadata& title) {
    {
        std::lock_guard<std::mutex> lock(titleMutex);
        pendingTitle = title;
        titlePending.store(true);
    }
    // Taking ringMutex for a moment closes the window between the worker's test and its wait.
    { std::lock_guard<std::mutex> lock(ringMutex); }
    wakeWorker();
}

void StreamConnection::setAudioFormat(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels) {
    if (sampleRate != 0 && sampleRate <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
        engineRate.store(static_cast<std::int32_t>(sampleRate));
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        ring.configure(sampleRate, blockFrames, channels);
    }
    wakeWorker();
}

StreamConfig StreamConnection::config() const {
    std::lock_guard<std::mutex> lock(configMutex);
    return streamConfig;
}

StreamStatus StreamConnection::currentStatus() const {
    StreamStatus status;
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        status = streamStatus;
    }
    // While it streams, the blocks lost so far (a worker stuck in a send measures nothing meanwhile).
    if (streaming.load()) status.blocks_lost = static_cast<std::int64_t>(lostBlocks.load() - lostBlocksAtConnection_.load());
    status.title = titleLog->outcome();
    return status;
}

StreamMetadata StreamConnection::pendingTitleCopy() const {
    std::lock_guard<std::mutex> lock(titleMutex);
    return pendingTitle;
}

std::string StreamConnection::loggerName() const {
    return "vantorel.stream." + std::to_string(config().id);
}

void StreamConnection::setState(StreamState state, const std::string& message, const StreamFailure& failure) {
    std::lock_guard<std::mutex> lock(statusMutex);
    streamStatus.state = state;
    streamStatus.error_message = message;
    streamStatus.failure = failure;
    // A bitrate is measured on a connection: an output in error or on its way to one sends nothing.
    if (state != StreamState::Connected && state != StreamState::NoAudio) streamStatus.current_bitrate = 0.0;
}

void StreamConnection::beginState(StreamState state) {
    std::lock_guard<std::mutex> lock(statusMutex);
    streamStatus.state = state;
    streamStatus.error_message.clear();
    streamStatus.failure = {};
    streamStatus.bytes_sent = 0;
    streamStatus.uptime_seconds = 0;
    streamStatus.current_bitrate = 0.0;
    streamStatus.blocks_lost = 0;
}

template <class Done>
void StreamConnection::waitUntil(platform::BellWake& wake, std::unique_lock<std::mutex>& lock,
                                 std::chrono::milliseconds duration, Done done) {
    if (seams_.passWait) {
        if (!done()) seams_.passWait(duration);
        return;
    }
    // The bell waits on the real clock whatever clock the worker reads its times from.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = duration >= std::chrono::steady_clock::time_point::max() - start
                              ? std::chrono::steady_clock::time_point::max()
                              : start + duration;
    // A ticket before every test: the audio thread fills the ring without the lock.
    for (;;) {
        const std::uint32_t ticket = wake.ticket();
        if (done() || wake.wait_until(lock, deadline, ticket) == std::cv_status::timeout) return;
    }
}

void StreamConnection::waitRetry() {
    std::unique_lock<std::mutex> lock(ringMutex);
    waitUntil(controlWake_, lock, seams_.retryWait, [this] { return !running || !enabled || reconfigure; });
}

bool StreamConnection::waitAudio() {
    std::unique_lock<std::mutex> lock(ringMutex);
    waitUntil(ringCv, lock, seams_.audioWait,
              [this] { return !running || !enabled || reconfigure || ring.count() != 0; });
    if (!ring.pop(block_, blockTag_)) {
        block_.clear();
        return false;
    }
    return true;
}

void StreamConnection::waitAfterDisconnect() {
    std::unique_lock<std::mutex> lock(ringMutex);
    waitUntil(controlWake_, lock, seams_.afterDisconnectWait, [this] { return !running || !enabled; });
}

void StreamConnection::waitIdle() {
    std::unique_lock<std::mutex> lock(ringMutex);
    waitUntil(controlWake_, lock, seams_.idleWait, [this] { return !running || enabled; });
}

void StreamConnection::threadMain() noexcept {
    const bool finished = runGuarded("stream worker", [this] { run(); });
    if (finished) return;
    try {
        std::lock_guard<std::mutex> lock(statusMutex);
        streamStatus.state = StreamState::Error;
        streamStatus.error_message = "stream worker stopped on an unhandled exception";
        streamStatus.failure = {"worker_died"};
        streamStatus.current_bitrate = 0.0;
    } catch (...) {
        // The message could not be built; the death itself is already reported.
    }
}

void StreamConnection::run() {
    while (running) {
        if (!enabled)
            runDisabledPass();
        else
            runEnabledPass();
    }
    if (client_) client_->disconnect();
    client_.reset();
    encoder_.reset();
}

void StreamConnection::runDisabledPass() {
    if (client_) client_->disconnect();
    client_.reset();
    encoder_.reset();
    beginState(StreamState::Idle);
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        ring.clear();
    }
    waitIdle();
}

void StreamConnection::runEnabledPass() {
    const StreamConfig cfg = config();
    reconfigure.store(false);
    Poco::Logger& logger = Poco::Logger::get(loggerName());
    const std::string id = std::to_string(cfg.id);
    // A stop asked for since the pass began starts no attempt.
    if (!running.load()) return;

    if (logger.information()) {
        std::string line = "Connecting stream #" + id + " (" + shown(cfg.name) + ") to " + shown(cfg.host) + ":" +
                           std::to_string(cfg.port) + " via " + knownServerTypeText(cfg.server_type) + " [" +
                           knownCodecText(cfg.codec) + " @ " + std::to_string(cfg.bitrate) + " kbps]";
        // An unreachable server would have it written at every attempt, all day.
        connectingLines_.inform(logger, line, now());
    }
    setState(StreamState::Connecting, std::string());

    const std::int32_t stored = engineRate.load();
    const std::int32_t rate = stored == 0 ? 48000 : stored;
    encoder_.reset();
    encoder_ = seams_.createEncoder(cfg.codec);
    if (!encoder_ || !encoder_->init(cfg.sample_rate, cfg.channels, cfg.bitrate, rate)) {
        StreamFailure failure;
        const std::string message = encoderFailureText(cfg, seams_.lameLibrary, failure);
        setState(StreamState::Error, message, failure);
        limiter_.log(logger, true, failure.foldKey(), "Failed to initialize audio encoder for stream #" + id + ": " + message,
                     now());
        waitRetry();
        return;
    }

    resampler_ = seams_.createResampler();
    const bool convert = cfg.codec != StreamCodec::Mp3 && cfg.sample_rate != rate;
    if (convert && (!resampler_ || !resampler_->configure(rate, cfg.sample_rate, cfg.channels))) {
        const std::string detail = resampler_ ? resampler_->lastError() : std::string();
        const std::string message = "Resampler " + std::to_string(rate) + " -> " + std::to_string(cfg.sample_rate) +
                                    " Hz failed: " + detail;
        const StreamFailure failure{"resampler_failed",
                                    FailureArgs().set("from", rate).set("to", cfg.sample_rate).set("detail", detail)};
        setState(StreamState::Error, message, failure);
        limiter_.log(logger, true, failure.foldKey(), "Stream #" + id + ": " + message, now());
        waitRetry();
        return;
    }

    client_.reset();
    client_ = seams_.createClient(cfg.server_type);
    if (client_) {
        client_->setTitleLog(titleLog);
        client_->setTitleOrder(titleOrder);
        client_->setHostLookup(hostLookup);
        // A stop or a switch-off ends a lookup, connect, login or send that waits for the server at once,
        // not at its time-out; the title updates end theirs at a stop.
        client_->setStopCheck([this] { return stopping(); });
        client_->setTitleStopCheck([flag = titleStop_] { return flag->load(); });
    }
    std::string error;
    const bool connected = !stopping() && client_ && client_->connect(cfg, encoder_->mimeType(), error);
    if (!connected) {
        // Given up because the output stops or was switched off: nothing failed, and the next pass
        // (or none) follows at once.
        if (stopping()) return;
        StreamFailure failure = client_ ? client_->lastFailure() : StreamFailure{};
        // Folded by what failed, not by the words: a lookup that times out and one that fails late take
        // turns at a resolver that hangs, and each would otherwise be written at every attempt. A client
        // that cannot tell the kind is folded by its words.
        const std::string foldKey = failure.empty() ? error : failure.foldKey();
        if (failure.empty()) {
            failure = error.empty() ? StreamFailure{"connection_failed"}
                                    : StreamFailure{"connect_failed", serverArgs(cfg.host, cfg.port).set("detail", error)};
        }
        setState(StreamState::Error, error.empty() ? std::string("Connection failed") : error, failure);
        limiter_.log(logger, false, foldKey, "Stream #" + id + " connect error: " + shown(error), now());
        waitRetry();
        return;
    }

    if (logger.information()) {
        std::string line = "Stream #" + id + " connected successfully";
        if (limiter_.attempts() != 0)
            line += " (after " + std::to_string(limiter_.attempts()) + " failed attempt(s))";
        // A server that takes the login and then loses the connection again and again would have this
        // line, the lost connection's and the "Connecting" line written at every round: all three are
        // folded, a connection after failed attempts being news of its own.
        connectedLines_.inform(logger, line, now());
    }
    limiter_.reset();
    // What the ring gathered while there was no connection (up to its capacity, from the moment the last
    // one was lost or the output waited to retry) is old programme: the server gets live audio. Emptied
    // before the state says connected, so that every block pushed after that goes out.
    {
        std::lock_guard<std::mutex> lock(ringMutex);
        ring.clear();
    }
    lostBlocksAtConnection_.store(lostBlocks.load());
    streaming.store(true);
    beginState(StreamState::Connected);

    stream(cfg, convert, rate);
    streaming.store(false);
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        streamStatus.blocks_lost = static_cast<std::int64_t>(lostBlocks.load() - lostBlocksAtConnection_.load());
    }
    reportLostBlocks(logger, id, now());

    // What was gathered and not handed over is dropped with the connection, as the ring's blocks are: the
    // next connection has a new encoder and starts with live audio.
    pieces_.clear();
    client_->disconnect();
    if (enabled && running) waitAfterDisconnect();
}

void StreamConnection::reportLostBlocks(Poco::Logger& logger, const std::string& id, Clock::time_point t) {
    const std::uint64_t lost = lostBlocks.load();
    if (lost == lostBlocksReported_) return;
    if (lostBlocksReportedAt_ && t - *lostBlocksReportedAt_ < kLostBlocksReportInterval) return;
    const std::uint64_t count = lost - lostBlocksReported_;
    const std::uint64_t whileSending = lostWhileSending_ - lostWhileSendingReported_;
    // The worker waits in a send when the server takes less than the stream: then the server is the cause.
    const char* why = 2 * whileSending >= count
                          ? " -- its server did not take the stream as fast as it came, so the worker waited on it, and "
                            "listeners miss them"
                          : " -- its worker fell behind and listeners miss them";
    poco_warning(logger, "Stream #" + id + ": " + std::to_string(count) +
                             " block(s) of programme could not be handed to the stream" +
                             (lostBlocksReportedAt_ ? " since the last report" : "") + why);
    lostBlocksReported_ = lost;
    lostWhileSendingReported_ = lostWhileSending_;
    lostBlocksReportedAt_ = t;
}

void StreamConnection::lose(Poco::Logger& logger, const StreamConfig& cfg, const std::string& error) {
    StreamFailure failure = client_->lastFailure();
    const std::string foldKey = failure.empty() ? error : failure.foldKey();
    if (failure.empty()) {
        failure = error.empty() ? StreamFailure{"closed_by_server", serverArgs(cfg.host, cfg.port)}
                                : StreamFailure{"send_failed", serverArgs(cfg.host, cfg.port).set("detail", error)};
    }
    setState(StreamState::Error, error.empty() ? std::string("Send error: disconnected") : error, failure);
    lostLines_.log(logger, false, foldKey, "Stream #" + std::to_string(cfg.id) + " send error: " + shown(error), now());
}

const float* StreamConnection::adaptChannels(std::int32_t tag, std::int32_t target, std::size_t frames) {
    if (tag == target) return block_.data();
    const float* in = block_.data();
    const auto stride = static_cast<std::size_t>(tag);
    adapted_.resize(frames * static_cast<std::size_t>(target)); // within the reached size: no allocation
    float* out = adapted_.data();
    if (target == 1) {
        // Mono from stereo or wider: the mean of the first two channels (a mono block was handled above).
        for (std::size_t f = 0; f < frames; ++f) out[f] = 0.5f * in[f * stride] + 0.5f * in[f * stride + 1];
    } else if (tag == 1) {
        for (std::size_t f = 0; f < frames; ++f) out[2 * f] = out[2 * f + 1] = in[f];
    } else {
        // Stereo from a wider block: its first two channels, the programme's left and right.
        for (std::size_t f = 0; f < frames; ++f) {
            out[2 * f] = in[f * stride];
            out[2 * f + 1] = in[f * stride + 1];
        }
    }
    return out;
}

void StreamConnection::stream(const StreamConfig& cfg, bool convert, std::int32_t rate) {
    Poco::Logger& logger = Poco::Logger::get(loggerName());
    const std::string id = std::to_string(cfg.id);
    const std::int32_t target = cfg.channels > 1 ? 2 : 1;
    const Clock::time_point start = now();
    Clock::time_point lastAudio = start;
    Clock::time_point lastMeasure = start;
    // Bytes handed to the socket, and bytes the encoder gave (gathered, then handed over in pieces).
    std::int64_t sent = 0;
    std::int64_t encoded = 0;
    std::int64_t lastEncoded = 0;
    bool noAudio = false;
    // The title the server is to get: the one held when the connection was made (the server knows no
    // title of a new source), then every change; each is sent once, when the stream's start is out: once
    // its first seconds are encoded and nothing gathered waits to go out before it. (Counted as encoded,
    // not as handed over: icecast2 given an Ogg stream's title just after a page served a listener joining
    // then its first audio two seconds of programme later.)
    bool titleDue = true;
    const std::int64_t titleAfterFrames =
        static_cast<std::int64_t>(seams_.titleAfterAudio.count()) * rate / 1000;
    std::int64_t framesEncoded = 0; // programme frames, at the engine's rate
    // An Ogg encoder gives whole pages, which go out as they come (see StreamPieces).
    const bool oggPages = cfg.codec == StreamCodec::OggVorbis || cfg.codec == StreamCodec::Opus;
    pieces_.restart(oggPages ? 0 : seams_.pieceBytes);

    while (running) {
        if (!enabled || reconfigure || !client_->isConnected()) return;

        if ((titleDue || titlePending) && framesEncoded >= titleAfterFrames && pieces_.size() == 0) {
            StreamMetadata title;
            bool changed;
            {
                std::lock_guard<std::mutex> lock(titleMutex);
                title = pendingTitle;
                changed = titlePending.exchange(false);
            }
            titleDue = false;
            // A change to an empty title goes out (the listeners' last title is over); a new source has no
            // title at the server, so an empty one held when it connected has nothing to replace.
            if (changed || !title.formatted.empty()) client_->updateMetadata(title);
        }

        const bool gotBlock = waitAudio();
        if (gotBlock && !block_.empty() && blockTag_ > 0) {
            if (noAudio) {
                noAudio = false;
                setState(StreamState::Connected, std::string());
                // The macros build their line only when the logger admits its level.
                poco_information(logger, "Stream #" + id + " audio resumed");
            }
            lastAudio = now();
            std::size_t frames = block_.size() / static_cast<std::size_t>(blockTag_);
            const auto blockFrames = static_cast<std::int64_t>(frames);
            const float* samples = adaptChannels(blockTag_, target, frames);
            if (convert && samples) {
                std::size_t outFrames = 0;
                samples = resampler_->process(samples, frames, outFrames);
                frames = samples ? outFrames : 0;
            }
            std::vector<std::uint8_t> bytes;
            if (frames != 0 && samples) bytes = encoder_->encode(samples, static_cast<std::int32_t>(frames));
            pieces_.add(bytes.data(), bytes.size(), lastAudio);
            encoded += static_cast<std::int64_t>(bytes.size());
            framesEncoded += blockFrames;
        }

        const Clock::time_point t = now();
        if (pieces_.due(t)) {
            std::string error;
            // Blocks the ring refuses while a send waits for the server are the server's doing.
            const std::uint64_t lostBefore = lostBlocks.load();
            const bool sentAll = client_->send(pieces_.data(), pieces_.size(), error);
            lostWhileSending_ += lostBlocks.load() - lostBefore;
            if (!sentAll) {
                if (stopping()) return; // given up for the stop or the switch-off: nothing failed
                lose(logger, cfg, error);
                return;
            }
            sent += static_cast<std::int64_t>(pieces_.size());
            pieces_.clear();
            std::lock_guard<std::mutex> lock(statusMutex);
            streamStatus.bytes_sent = sent;
        }
        if (!noAudio && t - lastAudio >= kNoAudioAfter) {
            noAudio = true;
            setState(StreamState::NoAudio, "no audio from the engine", StreamFailure{"no_audio"});
            poco_warning(logger,
                         "Stream #" + id + " is connected but the engine is sending no audio -- nothing is going out");
        }

        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(t - lastMeasure).count();
        if (seconds >= 1) {
            // Once a second, whether the server still takes what it is sent: the kernel queues megabytes
            // for one that stopped reading before any send blocks.
            std::string error;
            if (!client_->serverTakesStream(t, error)) {
                lose(logger, cfg, error);
                return;
            }
            std::lock_guard<std::mutex> lock(statusMutex);
            streamStatus.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(t - start).count();
            // The stream's bitrate is the encoder's: the socket gets its bytes in pieces up to a second
            // apart, which a count over one second would see unevenly.
            streamStatus.current_bitrate =
                0.008 / static_cast<double>(seconds) * static_cast<double>(encoded - lastEncoded);
            streamStatus.blocks_lost = static_cast<std::int64_t>(lostBlocks.load() - lostBlocksAtConnection_.load());
            lastEncoded = encoded;
            lastMeasure = t;
        }
        reportLostBlocks(logger, id, t);
    }
}

} // namespace vantorel
