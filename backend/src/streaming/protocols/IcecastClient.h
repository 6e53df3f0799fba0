#pragma once

#include "streaming/protocols/StreamClient.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace vantorel {

// The client for Icecast servers: an HTTP/1.0 SOURCE request with Basic authorization and the
// station's "ice-" headers opens the source connection, which then carries the encoded stream. Titles
// go to "/admin/metadata", each on a connection of its own made by a detached thread.
class IcecastClient : public StreamClient {
public:
    // The host-name lookup, the connect and the login (the request out, the answer's status line and
    // headers in) each give up after this long; a stop or a switch-off ends each of them at once.
    static constexpr int kSourceTimeoutSeconds = 5;
    // A title update's connect and send each give up after this long, and an answer that comes later
    // than this is reported as late (it is still waited for, up to TitleUpdateJob::answerWait).
    static constexpr int kTitleTimeoutSeconds = 2;

    IcecastClient() = default;
    ~IcecastClient() override;
    IcecastClient(const IcecastClient&) = delete;
    IcecastClient& operator=(const IcecastClient&) = delete;

    bool connect(const StreamConfig& config, const std::string& contentType, std::string& error) override;
    bool send(const std::uint8_t* data, std::size_t length, std::string& error) override;
    void updateMetadata(const StreamMetadata& title) override;
    void disconnect() override;
    bool isConnected() const override { return connected_; }
    bool serverTakesStream(std::chrono::steady_clock::time_point now, std::string& error) override;

    // How far the answer to the SOURCE request has come, judged on what arrived so far: accepted once a
    // success status (2xx) and the end of the headers are in, refused as soon as another status line (or
    // a line that is none) is complete, incomplete before either. `error` is the refusal's text.
    struct LoginAnswer {
        enum Outcome { Incomplete, Accepted, Refused } outcome;
        std::string error;
    };
    static LoginAnswer judgeLoginAnswer(const std::string& received);

    // The mount as requested: "/" put in front when missing ("/" for an empty mount).
    static std::string normalisedMount(const std::string& mount);
    // The Base64 text (one line) of user + ":" + password, the user "source" when empty.
    static std::string credentials(const std::string& user, const std::string& password);
    // The content type the server is told: Icecast recognises Ogg streams only by an exact type, so
    // "audio/ogg" with parameters (Opus's "audio/ogg; codecs=opus") is announced as plain "audio/ogg".
    static std::string announcedContentType(const std::string& contentType);
    // The whole SOURCE request, empty line included.
    static std::string sourceRequest(const StreamConfig& config, const std::string& contentType);
    // The whole title-update request for `mount` (as requested) and `song` (in `charset`, which the request
    // names), both URL-encoded.
    static std::string titleRequest(const std::string& mount, const std::string& song, const std::string& user,
                                    const std::string& password, TitleCharset charset = TitleCharset::Utf8);
    // The characters an output's titles go to the server in: Latin-1 for MP3 and AAC, whose listeners read
    // the server's ICY metadata (a stock icecast2 keeps such a mount's titles in ISO-8859-1), UTF-8 for Ogg.
    static TitleCharset titleCharset(StreamCodec codec);
    // How many bytes the URL-encoded song may take for the title request to fit kTitleRequestLimit.
    static std::size_t songBytes(const std::string& mount, const std::string& user, const std::string& password,
                                 TitleCharset charset = TitleCharset::Utf8);

private:
    // Ends a connection given up (a failed send, a server that takes nothing or too little) abortively.
    void giveUp();

    Poco::Net::StreamSocket socket_;
    StreamConfig config_;
    bool connected_ = false;
};

} // namespace vantorel
