/*
 * Shared machinery of the protocol clients: it counts title-update threads across the process,
 * runs title jobs through the stream's title order, and turns the kernel's send-queue readings
 * into verdicts with error texts and failure kinds. startTitleUpdate counts a thread up. That
 * thread runs its job, then each job the order hands it next until none is left, then counts down
 * and wakes waitForTitleUpdates at zero. socketTaken and wordBlockedSend read the socket's TCP
 * send queue and feed it to takeWatch, filling failure_ only when the server is given up.
 * createStreamClient picks the concrete client.
 */
#include "streaming/protocols/StreamClient.h"

#include "streaming/protocols/IcecastClient.h"
#include "streaming/protocols/ShoutcastClient.h"

#include "platform/net/TcpSendQueue.h"
#include "streaming/protocols/SocketSend.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketImpl.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace vantorel {

namespace {

// The count of title-update threads that have not ended. Never destroyed: detached threads may still
// finish while the process tears down its statics.
struct TitleThreadCount {
    std::mutex mutex;
    std::condition_variable idle;
    // running is read and changed only under mutex; idle is signalled when it reaches zero.
    std::size_t running = 0;
};

TitleThreadCount& titleThreads() {
    // Allocated once, on first use, under the language's thread-safe rule for local statics, and
    // never freed.
    static TitleThreadCount* count = new TitleThreadCount;
    return *count;
}

void titleThreadEnded() {
    TitleThreadCount& count = titleThreads();
    std::lock_guard<std::mutex> lock(count.mutex);
    --count.running;
    // Notified under the lock: a waiter that wakes and lets the process end finds this thread no longer
    // touching the count.
    if (count.running == 0) count.idle.notify_all();
}

} // namespace

Poco::Net::SocketAddress TitleUpdateJob::address(Poco::Timespan limit) const {
    if (hostLookup) return hostLookup->resolve(host, port, limit, stopping);
    // Without the stream's lookup, a lookup of this call's own is made and dropped afterwards.
    return HostLookup().resolve(host, port, limit, stopping);
}

std::string TitleUpdateJob::readAnswer(Poco::Net::StreamSocket& socket, std::size_t limit,
                                       std::chrono::steady_clock::time_point sent, std::chrono::seconds budget,
                                       const std::function<bool(const std::string&)>& complete, bool& timedOut,
                                       std::int64_t& lateSeconds) const {
    using Clock = std::chrono::steady_clock;
    std::string received;
    Clock::time_point firstByte{};
    // Both outputs are reset before the read, so they hold these values even when a stop throws
    // out of it.
    timedOut = false;
    lateSeconds = 0;
    try {
        // The whole answer within one wait: a server that trickles a byte now and then renews nothing.
        socket_waits::receiveWithin(socket, received, limit, sent + answerWait, stopping,
                                    [&](const std::string& text) {
                                        // The check runs before each read, so the first byte is
                                        // timed at the next check after it arrived.
                                        if (!text.empty() && firstByte == Clock::time_point{}) firstByte = Clock::now();
                                        return complete && complete(text);
                                    });
    } catch (const Poco::TimeoutException&) {
        // A server that says no more without closing: what came so far is the answer.
        timedOut = received.empty();
    }
    // The read can end without another check, when limit bytes arrived or the server closed, so
    // the first byte is timed here instead.
    if (firstByte == Clock::time_point{} && !received.empty()) firstByte = Clock::now();
    if (firstByte != Clock::time_point{} && firstByte - sent > budget) {
        // Rounded to the nearest second: a first byte 7.6 s after sending, against a 5 s budget,
        // gives 8.
        lateSeconds = std::chrono::duration_cast<std::chrono::seconds>(firstByte - sent + std::chrono::milliseconds(500))
                          .count();
    }
    return received;
}

// The base client cannot see the server's progress, so it never gives a connection up.
bool StreamClient::serverTakesStream(std::chrono::steady_clock::time_point, std::string&) { return true; }

namespace {

bool readLook(Poco::Net::StreamSocket& socket, ServerTakeWatch::Look& look) {
    platform::TcpSendQueue queue;
    // Without a socket or a readable send queue there is no look, and both callers then keep the
    // connection.
    if (socket.impl() == nullptr || !platform::readTcpSendQueue(socket.impl()->sockfd(), queue)) return false;
    look = {queue.acknowledged, queue.waiting, queue.window, queue.windowKnown};
    return true;
}

std::uint64_t streamBytesPerSecond(const StreamConfig& config) {
    // bitrate in kbps times 1000 over 8: 128 gives 16000 bytes a second; zero or less gives 0.
    return config.bitrate > 0 ? static_cast<std::uint64_t>(config.bitrate) * 125u : 0u;
}

} // namespace

bool StreamClient::socketTaken(Poco::Net::StreamSocket& socket, std::chrono::steady_clock::time_point now,
                               const StreamConfig& config, const char* errorPrefix, std::string& error) {
    ServerTakeWatch::Look look;
    if (!readLook(socket, look)) return true;
    // The watch weighs the look against the stream's byte rate and the nothing-taken limit.
    const ServerTakeWatch::Verdict verdict = takeWatch.look(now, look, streamBytesPerSecond(config), kNothingTakenLimit);
    if (verdict == ServerTakeWatch::Verdict::Takes) return true;
    FailureArgs args = serverArgs(config.host, config.port);
    if (verdict == ServerTakeWatch::Verdict::TooSlow) {
        error = errorPrefix + tooSlowText(takeWatch.takenKbps(), takeWatch.carriedKbps(), takeWatch.takenSeconds());
        failure_ = {"server_too_slow", args.set("taken_kbps", takeWatch.takenKbps())
                                           .set("carried_kbps", takeWatch.carriedKbps())
                                           .set("bitrate", config.bitrate)
                                           .set("seconds", takeWatch.takenSeconds())};
    } else {
        // Every verdict other than Takes and TooSlow is worded as nothing taken, for the seconds
        // the watch counted.
        error = errorPrefix + nothingTakenText(std::chrono::seconds(takeWatch.nothingSeconds()));
        failure_ = {"server_took_nothing", args.set("seconds", takeWatch.nothingSeconds())};
    }
    return false;
}

void StreamClient::wordBlockedSend(Poco::Net::StreamSocket& socket, const StreamConfig& config,
                                   const char* errorPrefix, std::string& error) {
    ServerTakeWatch::Look look;
    if (!readLook(socket, look)) return;
    const auto verdict =
        takeWatch.blockedSend(std::chrono::steady_clock::now(), look, streamBytesPerSecond(config), kNothingTakenLimit);
    // Any other verdict leaves error and failure_ as the caller's send left them.
    if (verdict != ServerTakeWatch::Verdict::TooSlow) return;
    error = errorPrefix + tooSlowText(takeWatch.takenKbps(), takeWatch.carriedKbps(), takeWatch.takenSeconds());
    failure_ = {"server_too_slow", serverArgs(config.host, config.port)
                                       .set("taken_kbps", takeWatch.takenKbps())
                                       .set("carried_kbps", takeWatch.carriedKbps())
                                       .set("bitrate", config.bitrate)
                                       .set("seconds", takeWatch.takenSeconds())};
}

std::size_t StreamClient::runningTitleUpdates() {
    TitleThreadCount& count = titleThreads();
    std::lock_guard<std::mutex> lock(count.mutex);
    return count.running;
}

bool StreamClient::waitForTitleUpdates(std::chrono::milliseconds limit) {
    TitleThreadCount& count = titleThreads();
    std::unique_lock<std::mutex> lock(count.mutex);
    // With the predicate, wait_for returns the predicate's value at the limit, so false means
    // threads still run.
    return count.idle.wait_for(lock, limit, [&count] { return count.running == 0; });
}

void StreamClient::startTitleUpdate(std::unique_ptr<TitleUpdateJob> job) {
    // Every protocol's update ends its waits at the stream's stop.
    if (!job->stopping) job->stopping = titleStopRequested;
    // answerWait is taken from the client even when the job had its own.
    job->answerWait = titleAnswerWait;
    if (job->titleLog) job->settings = job->titleLog->settings();
    // What the failure line needs, kept apart: the job goes with the thread object when that fails.
    const std::shared_ptr<TitleUpdateLog> log = job->titleLog;
    const std::int32_t streamId = job->streamId;
    const std::string serverLabel = job->serverLabel;
    const std::uint64_t settings = job->settings;
    const std::shared_ptr<TitleUpdateOrder> order = titleOrder;
    // handOver either returns the job to run now, or keeps it as the stream's waiting update and
    // returns null.
    job = order->handOver(std::move(job));
    if (!job) return; // the stream's sending thread takes it after the update in flight
    {
        TitleThreadCount& count = titleThreads();
        std::lock_guard<std::mutex> lock(count.mutex);
        // Counted before the thread exists, so a shutdown wait cannot miss it; jobs handed over
        // later run on this counted thread.
        ++count.running;
    }
    try {
        std::thread([job = std::move(job), order]() mutable {
            while (job) {
                try {
                    job->run();
                } catch (...) {
                    // run() reports what it can itself; whatever else escapes ends the update unwritten,
                    // never the process.
                }
                // next yields the job that waited meanwhile, or null when none did, which ends the
                // thread.
                job = order->next();
            }
            titleThreadEnded();
        }).detach();
    } catch (const std::system_error& e) {
        // The order is told that the thread never started, and the count taken above is given
        // back.
        order->abandon();
        titleThreadEnded();
        // Logged with the copies made above, because the job is gone with the refused thread.
        TitleUpdateLog::log(log, streamId, serverLabel, {false, e.what(), 0, AdminAnswer::Source::Failed}, settings);
    }
}

std::unique_ptr<StreamClient> createStreamClient(ServerType serverType) {
    switch (serverType) {
    // The flag is true only for version 2.
    case ServerType::ShoutcastV1:
        return std::make_unique<ShoutcastClient>(false);
    case ServerType::ShoutcastV2:
        return std::make_unique<ShoutcastClient>(true);
    default:
        // Every other server type, known or not, gets an Icecast client.
        return std::make_unique<IcecastClient>();
    }
}

} // namespace vantorel
