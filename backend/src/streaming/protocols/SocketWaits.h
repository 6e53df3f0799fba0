#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace vantorel {

// Asked while a network step waits: true gives the step up at once (the output is being stopped or
// switched off). An empty check never stops.
using StopCheck = std::function<bool()>;

// Thrown by a network step that a stop gave up. Not a network failure: whoever asked for the stop knows
// why, and nothing is reported.
class StopRequested : public std::runtime_error {
public:
    StopRequested() : std::runtime_error("the output is being stopped or switched off") {}
};

namespace socket_waits {

using Clock = std::chrono::steady_clock;

// Every wait below is cut into slices this long, so that a stop is seen within one of them.
constexpr std::chrono::milliseconds kStopCheckSlice{100};

// Throws StopRequested when `stopping` says so.
void throwIfStopping(const StopCheck& stopping);

// Connects `socket` to `address` before `end`: what the network library's connect with a time-out does
// (the same exceptions, a Poco::TimeoutException at the end), except that a stop ends it within a slice.
// The socket is blocking again afterwards.
void connectWithin(Poco::Net::StreamSocket& socket, const Poco::Net::SocketAddress& address, Clock::time_point end,
                   const StopCheck& stopping);

// Waits until the socket has something to read (bytes, an end, an error): true then, false when `end`
// passes first; a stop throws StopRequested.
bool waitReadable(Poco::Net::StreamSocket& socket, Clock::time_point end, const StopCheck& stopping);

// Sends the whole text before `end`; a peer that takes nothing until then gives a Poco::TimeoutException,
// a stop a StopRequested. Leaves the socket's send time-out at a slice.
void sendWithin(Poco::Net::StreamSocket& socket, const std::string& text, Clock::time_point end,
                const StopCheck& stopping);

// Receives into `received` until `complete` (when given) holds for what arrived, the peer closes, `limit`
// bytes are held or `end` passes (then Poco::TimeoutException); a stop throws StopRequested. What arrived
// before either stays in `received`.
void receiveWithin(Poco::Net::StreamSocket& socket, std::string& received, std::size_t limit, Clock::time_point end,
                   const StopCheck& stopping, const std::function<bool(const std::string&)>& complete);

// A slice as a socket time-out: the send time-out of an established source connection, so that a send
// that blocks comes back to look at the stop.
Poco::Timespan slice();

// The time-out a socket call may block for before `end`: never zero (which the socket takes as no
// time-out at all) and never longer than a slice.
Poco::Timespan sliceBefore(Clock::time_point end);

} // namespace socket_waits

} // namespace vantorel
