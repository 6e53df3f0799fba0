#pragma once

#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantorel {

// Flags for every send of the protocol clients. A send to a peer that has gone must fail with an
// error, not raise SIGPIPE and end the process, whatever the embedding program did about the signal.
int socketSendFlags();

// The texts one protocol reports when sending fails: the peer closed (a send took nothing), or the
// socket raised (the exception's text follows the prefix).
struct SendFailureTexts {
    const char* closedByPeer;
    const char* errorPrefix;
};

// Sends all `length` bytes, in as many calls as the socket needs. false with `error` set from `texts`
// when the peer has gone or the socket fails; the caller decides what becomes of the connection.
bool sendAll(Poco::Net::StreamSocket& socket, const std::uint8_t* data, std::size_t length,
             const SendFailureTexts& texts, std::string& error);

} // namespace vantorel
