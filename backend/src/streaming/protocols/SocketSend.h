#pragma once

#include "streaming/StreamFailure.h"
#include "streaming/protocols/SocketWaits.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel {

// Flags for every send of the protocol clients. A send to a peer that has gone must fail with an
// error, not raise SIGPIPE and end the process, whatever the embedding program did about the signal.
int socketSendFlags();

// Closes a connection the stream gives up (its server took nothing or too little, or a send failed) so
// that nothing still queued in the kernel goes out later: the connection is reset (SO_LINGER with a time
// of 0), its send queue dropped. A plain close would leave the kernel sending the old programme whenever
// the stalled server reads again, seconds or minutes later, beside the new connection (which icecast2
// refuses while the old source still holds the mount). Never throws; the socket is closed afterwards.
void closeAbortively(Poco::Net::StreamSocket& socket) noexcept;

// Closes a connection the stream ends of its own accord (a stop, a switch-off, a change of settings): in
// order when the server has taken what was sent, or does so within kCloseDrainWait; abortively, as above,
// when the kernel still holds programme the server will not take, which it would otherwise get whenever it
// reads again. Never throws; the socket is closed afterwards.
constexpr std::chrono::milliseconds kCloseDrainWait{500};
constexpr std::chrono::milliseconds kCloseDrainLook{25};
void closeConnection(Poco::Net::StreamSocket& socket) noexcept;

// The texts one protocol reports when sending fails: the peer closed (a send took nothing), or the
// socket raised (the exception's text, or why the client gave up, follows the prefix).
struct SendFailureTexts {
    const char* closedByPeer;
    const char* errorPrefix;
};

// Why a connection whose server takes nothing is given up, after the protocol's error prefix.
std::string nothingTakenText(std::chrono::seconds limit);
// Why a connection whose server takes less than the stream is given up: what it took of what the stream
// carried over how long. The server is the cause: the words say so, and name no nominal bitrate, which a
// quiet programme's stream carries far less than.
std::string tooSlowText(std::int64_t takenKbps, std::int64_t carriedKbps, std::int64_t seconds);

// Sends all `length` bytes, in as many calls as the socket needs. The socket's send time-out is a slice
// (socket_waits::kStopCheckSlice): a send that blocks gives up once no byte has gone for `noProgressLimit`,
// or at once when `stopping` says so. false with `error` set from `texts` and `failure` the kind of it (of
// the connection to `host` and `port`: "closed_by_server", "server_took_nothing", a socket's failure; empty
// for a stop) when the peer has gone, the socket fails, nothing goes for the limit or a stop was asked
// for; the caller decides what becomes of the connection.
bool sendAll(Poco::Net::StreamSocket& socket, const std::uint8_t* data, std::size_t length,
             const SendFailureTexts& texts, std::string& error, StreamFailure& failure, const std::string& host,
             std::uint16_t port, const StopCheck& stopping = {},
             std::chrono::seconds noProgressLimit = std::chrono::seconds(5));

} // namespace vantorel
