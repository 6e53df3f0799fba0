#pragma once

#include "streaming/StreamConfig.h"
#include "streaming/StreamFailure.h"
#include "streaming/StreamMetadata.h"
#include "streaming/protocols/HostLookup.h"
#include "streaming/protocols/ServerTakeWatch.h"
#include "streaming/protocols/SocketWaits.h"
#include "streaming/protocols/TitleUpdateLog.h"
#include "streaming/protocols/TitleUpdateOrder.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantorel {

// What one title-update thread owns: copies of everything it needs, never references into the client,
// which may be destroyed while the thread still runs. Each protocol adds its request's fields and runs
// the request in `run`, which ends with TitleUpdateLog::log and never throws.
struct TitleUpdateJob {
    std::string host;
    std::uint16_t port = 0;
    std::int32_t streamId = 0;
    std::string serverLabel;
    std::shared_ptr<TitleUpdateLog> titleLog; // may be empty
    // The stream's settings the update began under (TitleUpdateLog::settings), so that its result does
    // not become the outcome of settings made since.
    std::uint64_t settings = TitleUpdateLog::kAnySettings;
    std::shared_ptr<HostLookup> hostLookup;   // the stream's; a lookup of the job's own when empty
    StopCheck stopping;                       // the stream's stop; its lookup, connect and answer end at it
    // How long the server may take to answer the request; an answer after the budget of the protocol's
    // time-out is still the outcome, marked as late.
    static constexpr std::chrono::milliseconds kAnswerWait{15000};
    std::chrono::milliseconds answerWait{kAnswerWait};

    virtual ~TitleUpdateJob() = default;
    // The address of the job's host and port, looked up within `limit` by the stream's lookup; a stop
    // throws StopRequested.
    Poco::Net::SocketAddress address(Poco::Timespan limit) const;
    // Reads the server's answer to the request sent at `sent`: until `complete` (when given) holds for what
    // arrived, the server closes, `limit` bytes are held or answerWait has passed (`timedOut`). A server
    // busy with other work may apply a title and answer seconds later: its answer is the outcome, and
    // `lateSeconds` the whole seconds to its first byte when that came after `budget` (else 0). A stop
    // throws StopRequested.
    std::string readAnswer(Poco::Net::StreamSocket& socket, std::size_t limit,
                           std::chrono::steady_clock::time_point sent, std::chrono::seconds budget,
                           const std::function<bool(const std::string&)>& complete, bool& timedOut,
                           std::int64_t& lateSeconds) const;
    virtual void run() = 0;
};

// The protocol client behind a stream output: the stream's worker thread drives it (one thread, no
// lock), connecting, sending encoded bytes and handing over titles. Network failures never throw:
// connect and send return false with a text and leave the client disconnected; title updates run on
// detached threads of their own and report to the log only.
class StreamClient {
public:
    // Every client disconnects when it is destroyed.
    virtual ~StreamClient() = default;

    // Drops any earlier connection, then opens the source connection and logs in. On false `error`
    // holds why and the client is disconnected; on true `error` is left as it was.
    virtual bool connect(const StreamConfig& config, const std::string& contentType, std::string& error) = 0;
    // Sends all `length` bytes. false with `error` untouched when not connected, `data` is null or
    // `length` is 0; false with a text (and disconnected) when the connection fails.
    virtual bool send(const std::uint8_t* data, std::size_t length, std::string& error) = 0;
    // Tells the server the title on a thread of its own and returns at once; nothing when not connected.
    // An empty formatted line is sent as an empty title.
    virtual void updateMetadata(const StreamMetadata& title) = 0;
    // Harmless when already disconnected. Closes in order, unless the server is behind and would get old
    // programme later: then the connection is reset (closeConnection), after at most kCloseDrainWait.
    virtual void disconnect() = 0;
    virtual bool isConnected() const = 0;
    // Asked about once a second while connected: false (and disconnected, with why in `error`) once the
    // server, behind with the stream, has taken nothing of it for kNothingTakenLimit after keeping up (one
    // that never kept up is given longer to show that it reads), or once it is too slow for the stream
    // (ServerTakeWatch). A client that cannot tell says true.
    virtual bool serverTakesStream(std::chrono::steady_clock::time_point now, std::string& error);

    // The kind of failure of the last connect, send or serverTakesStream that returned false, beside the
    // text it gave (see StreamFailure for the codes); empty when the client cannot tell, or when the step
    // was given up for a stop.
    const StreamFailure& lastFailure() const noexcept { return failure_; }

    // The stream's title log, shared with the stream's other clients and their title threads.
    void setTitleLog(std::shared_ptr<TitleUpdateLog> log) { titleLog = std::move(log); }
    // The stream's title order, shared the same way, so that a reconnected stream still sends one title
    // at a time; a client keeps its own updates in order without one.
    void setTitleOrder(std::shared_ptr<TitleUpdateOrder> order) {
        if (order) titleOrder = std::move(order);
    }

    // Asked while the client waits for the network (a host-name lookup, a connect, the login, a send that
    // blocks): true gives the step up at once (the stream is being stopped or switched off), so that no
    // server, reachable or not, holds the stream's worker, nor its shutdown, for a time-out.
    void setStopCheck(StopCheck stopping) { stopRequested = std::move(stopping); }
    // The same for the title updates, which outlive the client: the check must hold nothing of the
    // worker's but what it shares (a stop of the whole stream, never a switch-off).
    void setTitleStopCheck(StopCheck stopping) { titleStopRequested = std::move(stopping); }

    // How long this client's title updates wait for the server's answer (TitleUpdateJob::answerWait).
    void setTitleAnswerWait(std::chrono::milliseconds wait) { titleAnswerWait = wait; }

    // The stream's host-name lookup, shared the same way, so that a stream never has more than one
    // lookup running, whatever its clients and title updates ask for; a client has its own without one.
    void setHostLookup(std::shared_ptr<HostLookup> lookup) {
        if (lookup) hostLookup = std::move(lookup);
    }

    // How long shutdown waits for title updates still running.
    static constexpr std::chrono::milliseconds kShutdownWait{3000};
    // A connection whose server takes none of what waits for it for this long is given up, and so is a
    // send that gets no byte through for this long.
    static constexpr std::chrono::seconds kNothingTakenLimit{5};

    // Title-update threads of every client in the process that have not ended yet.
    static std::size_t runningTitleUpdates();
    // Waits until no title-update thread runs, at most `limit`; false when some still run then. Whoever
    // owns the clients calls it before the process tears down what those threads log to; a thread still
    // running after the limit is left to end on its own time-outs, rather than holding up shutdown.
    static bool waitForTitleUpdates(std::chrono::milliseconds limit = kShutdownWait);

protected:
    // Runs the job on a new, detached thread, counted until it ends, when the stream has no title update
    // in flight; otherwise the job waits for the thread in flight, in place of an older waiting one (the
    // title order). When the system refuses the thread the refusal is that title update's failure,
    // written through the job's title log; the caller (the stream's worker) never sees an exception.
    void startTitleUpdate(std::unique_ptr<TitleUpdateJob> job);

    // Whether the server of `config` keeps taking the stream on `socket` (serverTakesStream): false with
    // `error` (the protocol's `errorPrefix` and the words) and failure_ the kind when it took nothing for
    // the limit or is too slow for the stream.
    bool socketTaken(Poco::Net::StreamSocket& socket, std::chrono::steady_clock::time_point now,
                     const StreamConfig& config, const char* errorPrefix, std::string& error);
    // After a send that got no byte through for the limit: the words and the kind, too slow when the
    // server took less than it was given before, else nothing taken.
    void wordBlockedSend(Poco::Net::StreamSocket& socket, const StreamConfig& config, const char* errorPrefix,
                         std::string& error);
    // A new connection: the watch starts afresh.
    void resetTakeWatch() noexcept { takeWatch.reset(); }

    StreamFailure failure_;
    std::shared_ptr<TitleUpdateLog> titleLog;
    std::shared_ptr<TitleUpdateOrder> titleOrder = std::make_shared<TitleUpdateOrder>();
    std::shared_ptr<HostLookup> hostLookup = std::make_shared<HostLookup>();
    StopCheck stopRequested;      // may be empty: never stopped
    StopCheck titleStopRequested; // may be empty: title updates run to their time-outs
    std::chrono::milliseconds titleAnswerWait{TitleUpdateJob::kAnswerWait};
    ServerTakeWatch takeWatch;
};

// The client for a stream's server type: a Shoutcast client of version 1 or 2 for those two types, an
// Icecast client for every other value. The client starts disconnected with no title log.
std::unique_ptr<StreamClient> createStreamClient(ServerType serverType);

} // namespace vantorel
