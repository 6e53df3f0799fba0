#pragma once

#include "streaming/protocols/StreamClient.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vantorel {

// One title update to a Shoutcast server's "/admin.cgi"; everything in it is a copy, the texts already
// URL-encoded.
struct ShoutcastTitleJob : TitleUpdateJob {
    std::string password; // URL-encoded, without the ":#" suffix of the login
    std::int32_t sid = 1; // the server's stream number, sent by version 2 only
    bool isV2 = false;
    std::string song;     // URL-encoded title

    void run() override;
};

// The client for Shoutcast servers, version 1 or 2: a password line on the source port, an answer
// beginning "OK", then the "icy-" station lines, after which the encoded stream follows on the same
// connection. Servers take sources on their own port + 1, but operators enter either number, so both
// are tried; endpoints whose entered port itself took the source are remembered for the life of the
// process and tried that way round first. Titles go to "/admin.cgi" on the server's own port, each on
// a connection of its own made by a detached thread.
class ShoutcastClient : public StreamClient {
public:
    using Clock = std::chrono::steady_clock;

    // Looking the host up and connecting each give up after this long on every port tried, and so does
    // the password exchange as a whole (the password line, the answer, the station lines): one deadline,
    // never a time-out per receive, which a server answering a byte now and then would renew for hours.
    // Two ports are tried at most, so a login that gets no usable answer ends within about 10 s. A stop or
    // a switch-off ends each of these steps at once.
    static constexpr int kSourceTimeoutSeconds = 5;
    // A title update's connect and send each give up after this long, and an answer that comes later
    // than this is reported as late (it is still waited for, up to TitleUpdateJob::answerWait).
    static constexpr int kTitleTimeoutSeconds = 2;

    // How one login attempt on one port ended.
    enum class LoginResult {
        Accepted = 0,       // the client's socket is now this connection
        NoConnection = 1,   // the port could not be reached
        NoUsableAnswer = 2, // silence, a listener port, a close without an answer, a network error
        Refused = 3,        // the server refused the source: no other port is tried
    };

    explicit ShoutcastClient(bool isV2) : isV2_(isV2) {}
    ~ShoutcastClient() override;
    ShoutcastClient(const ShoutcastClient&) = delete;
    ShoutcastClient& operator=(const ShoutcastClient&) = delete;

    bool connect(const StreamConfig& config, const std::string& contentType, std::string& error) override;
    bool send(const std::uint8_t* data, std::size_t length, std::string& error) override;
    void updateMetadata(const StreamMetadata& title) override;
    void disconnect() override;
    bool isConnected() const override { return connected_; }
    bool serverTakesStream(std::chrono::steady_clock::time_point now, std::string& error) override;

    bool isV2() const { return isV2_; }
    // The server's own port as settled by the last successful login (0 before one): where titles go.
    std::uint16_t serverPort() const { return serverPort_; }

    // One login attempt on `port`: the password line, the answer's first line, and on "OK" the station
    // lines. `message` says what happened on every result but Accepted, and `failure` (when given) what
    // kind of failure that was. A stop asked for through the stop check ends it (lookup, connect and
    // exchange) within a tenth of a second of waiting.
    LoginResult tryLogin(const StreamConfig& config, std::uint16_t port, const std::string& passwordLine,
                         const std::string& contentType, std::string& message, StreamFailure* failure = nullptr);

    // Runs one title update and writes its outcome through the job's title log; never throws.
    static void sendTitleUpdate(const ShoutcastTitleJob& job);

    // The characters titles go to the server in: a version 1 server hands the bytes to its listeners as they
    // come, and their players read ISO-8859-1; a version 2 server takes and passes on UTF-8.
    static TitleCharset titleCharset(bool isV2);
    // The whole title-update request; `password` and `song` already URL-encoded.
    static std::string titleRequest(bool isV2, std::int32_t sid, const std::string& password, const std::string& song);
    // How many bytes the URL-encoded song may take for the title request to fit kTitleRequestLimit.
    static std::size_t songBytes(bool isV2, std::int32_t sid, const std::string& password);

    // The password line: version 2 addresses a stream other than the first with ":#" and its number.
    static std::string passwordLine(const StreamConfig& config, bool isV2);
    // The ports one login tries, in order: the entered port + 1 first (where servers take sources),
    // the entered port itself first when this endpoint took the source there before.
    static std::vector<std::uint16_t> portsToTry(std::uint16_t enteredPort, bool remembered);
    // The "icy-" lines after an accepted password, the closing empty line included.
    static std::string stationLines(const StreamConfig& config, const std::string& contentType);

    // The endpoints ("host:port" as entered) whose entered port took the source in this process.
    static std::set<std::string> rememberedSourcePorts();

private:
    // Ends a connection given up (a failed send, a server that takes nothing or too little) abortively.
    void giveUp();

    const bool isV2_;
    Poco::Net::StreamSocket socket_;
    StreamConfig config_;
    std::uint16_t serverPort_ = 0;
    bool connected_ = false;
};

} // namespace vantorel
