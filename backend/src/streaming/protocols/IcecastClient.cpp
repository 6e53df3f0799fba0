#include "streaming/protocols/IcecastClient.h"

#include "streaming/protocols/SocketSend.h"

#include "core/Version.h"
#include "streaming/TitleText.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <sstream>

namespace vantorel {

namespace {

const int kSendFlags = socketSendFlags();

constexpr std::size_t kHandshakeAnswerBytes = 1023;
constexpr std::size_t kTitleAnswerLimit = 8192;
constexpr int kTitleReceiveBytes = 1024;

std::string orDefault(const std::string& value, const char* fallback) { return value.empty() ? fallback : value; }

// Listeners' players show "ice-url" as a link; without one of the operator's, the machine that sends.
std::string localMachineUrl() {
    try {
        const std::string name = Poco::Net::DNS::hostName();
        if (!name.empty()) return "http://" + name + "/";
    } catch (...) {
        // No host name: fall through to the loopback name.
    }
    return "http://localhost/";
}

std::string userAgent() { return std::string("Quillbrook Vantorel/") + kVersion; }

// One title update to "/admin/metadata"; everything in it is a copy.
struct IcecastTitleJob : TitleUpdateJob {
    std::string mount;
    std::string user;
    std::string password;
    std::string song; // UTF-8
    bool isOpus = false;

    void run() override;
};

AdminAnswer askServer(const IcecastTitleJob& job) {
    const std::string request = IcecastClient::titleRequest(job.mount, job.song, job.user, job.password);
    const Poco::Timespan timeout(IcecastClient::kTitleTimeoutSeconds, 0);
    Poco::Net::StreamSocket socket;
    socket.connect(job.address(timeout), timeout);
    socket.setSendTimeout(timeout);
    socket.setReceiveTimeout(timeout);
    socket.sendBytes(request.data(), static_cast<int>(request.size()), kSendFlags);
    std::string received;
    char buffer[kTitleReceiveBytes];
    // The whole answer within one time-out: a server that trickles a byte now and then must not hold the
    // stream's title updates for a time-out per read.
    const auto readUntil = std::chrono::steady_clock::now() + std::chrono::seconds(IcecastClient::kTitleTimeoutSeconds);
    while (received.size() < kTitleAnswerLimit) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(readUntil - std::chrono::steady_clock::now());
        if (left.count() < 1000) break; // and never a zero time-out, which would wait for good
        socket.setReceiveTimeout(Poco::Timespan(left.count()));
        int n = 0;
        try {
            n = socket.receiveBytes(buffer, kTitleReceiveBytes);
        } catch (const Poco::TimeoutException&) {
            break; // a server that says no more without closing: what came so far is the answer
        }
        if (n < 1) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    socket.close();
    return parseAdminAnswer(received);
}

void IcecastTitleJob::run() {
    AdminAnswer answer;
    try {
        answer = askServer(*this);
    } catch (const Poco::Exception& e) {
        answer = {false, e.displayText()};
    } catch (const std::exception& e) {
        answer = {false, e.what()};
    } catch (...) {
        return;
    }
    // Icecast takes titles through this interface only for MP3-like streams; on Ogg it refuses with
    // "Mountpoint will not accept URL updates", which reads like a fault of the sender to the operator.
    if (isOpus && !answer.ok && answer.message.size() >= 15 &&
        answer.message.find("will not accept") != std::string::npos) {
        answer.message += " -- Icecast changes no titles on an Opus stream";
    }
    TitleUpdateLog::log(titleLog, streamId, serverLabel, answer);
}

} // namespace

IcecastClient::~IcecastClient() { disconnect(); }

std::string IcecastClient::normalisedMount(const std::string& mount) {
    if (!mount.empty() && mount.front() == '/') return mount;
    return "/" + mount;
}

std::string IcecastClient::credentials(const std::string& user, const std::string& password) {
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    encoder.rdbuf()->setLineLength(0); // one line: a header cannot be folded
    encoder << orDefault(user, "source") << ':' << password;
    encoder.close();
    return text.str();
}

std::string IcecastClient::announcedContentType(const std::string& contentType) {
    const std::string mediaType = contentType.substr(0, contentType.find(';'));
    if (mediaType == "audio/ogg") return mediaType;
    return contentType;
}

std::string IcecastClient::sourceRequest(const StreamConfig& config, const std::string& contentType) {
    const std::string bitrate = std::to_string(config.bitrate);
    std::string request;
    request += "SOURCE " + normalisedMount(config.mount) + " HTTP/1.0\r\n";
    request += "Authorization: Basic " + credentials(config.username, config.password) + "\r\n";
    request += "Content-Type: " + announcedContentType(contentType) + "\r\n";
    request += "ice-name: " + orDefault(config.station_name, "Quillbrook Vantorel") + "\r\n";
    request += "ice-description: " + orDefault(config.station_desc, "Broadcast Processor") + "\r\n";
    request += "ice-genre: " + orDefault(config.station_genre, "Various") + "\r\n";
    request += "ice-url: " + (config.station_url.empty() ? localMachineUrl() : config.station_url) + "\r\n";
    request += "ice-bitrate: " + bitrate + "\r\n";
    request += std::string("ice-public: ") + (config.is_public ? "1" : "0") + "\r\n";
    request += "ice-audio-info: ice-samplerate=" + std::to_string(config.sample_rate) + ";ice-bitrate=" + bitrate +
               ";ice-channels=" + std::to_string(config.channels) + "\r\n";
    request += "User-Agent: " + userAgent() + "\r\n";
    request += "\r\n";
    return request;
}

std::string IcecastClient::titleRequest(const std::string& mount, const std::string& song, const std::string& user,
                                        const std::string& password) {
    // The mount is encoded like the title: a raw "&" in it would add parameters of its own, a "#" or a
    // blank would end the query.
    return "GET /admin/metadata?mount=" + urlEncodePath(mount) + "&mode=updinfo&song=" + urlEncode(song) +
           "&charset=UTF-8 HTTP/1.0\r\n"
           "User-Agent: " + userAgent() + "\r\n"
           "Authorization: Basic " + credentials(user, password) + "\r\n"
           "Connection: close\r\n"
           "\r\n";
}

bool IcecastClient::connect(const StreamConfig& config, const std::string& contentType, std::string& error) {
    disconnect();
    // The last guard before the texts go into request lines: whatever path a configuration came by, it
    // adds no line to what the server reads.
    if (const std::string unsafe = checkRequestTexts(config); !unsafe.empty()) {
        error = "Not connected: " + unsafe;
        return false;
    }
    try {
        const Poco::Timespan timeout(kSourceTimeoutSeconds, 0);
        // Looked up by the stream's lookup: a resolver that hangs holds the worker for the time-out, not
        // for good.
        socket_.connect(hostLookup->resolve(config.host, config.port, timeout), timeout);
        socket_.setSendTimeout(timeout);
        socket_.setReceiveTimeout(timeout);
        socket_.setNoDelay(true); // encoded blocks leave as soon as they are written

        const std::string request = sourceRequest(config, contentType);
        socket_.sendBytes(request.data(), static_cast<int>(request.size()), kSendFlags);

        char buffer[kHandshakeAnswerBytes];
        const int received = socket_.receiveBytes(buffer, static_cast<int>(sizeof buffer));
        if (received < 1) {
            error = "Server closed connection during handshake";
            disconnect();
            return false;
        }
        const std::string answer(buffer, std::find(buffer, buffer + received, '\0'));
        if (answer.find("200") != std::string::npos) {
            config_ = config;
            connected_ = true;
            return true;
        }
        if (answer.find("401") != std::string::npos) {
            error = "Icecast authentication failed (HTTP 401)";
        } else if (answer.find("403") != std::string::npos) {
            error = "Icecast mountpoint forbidden or in use (HTTP 403)";
        } else {
            error = "Icecast rejected: " + answer.substr(0, answer.find("\r\n"));
        }
    } catch (const Poco::Exception& e) {
        error = "Connection error: " + e.displayText();
    } catch (const std::exception& e) {
        error = "Connection error: " + std::string(e.what());
    }
    disconnect();
    return false;
}

bool IcecastClient::send(const std::uint8_t* data, std::size_t length, std::string& error) {
    if (!connected_ || data == nullptr || length == 0) return false;
    if (sendAll(socket_, data, length, {"Socket send failed: connection closed by peer", "Send error: "}, error)) return true;
    disconnect();
    return false;
}

void IcecastClient::updateMetadata(const StreamMetadata& title) {
    if (!connected_ || title.formatted.empty()) return;
    auto job = std::make_unique<IcecastTitleJob>();
    job->host = config_.host;
    job->port = config_.port;
    job->mount = normalisedMount(config_.mount);
    job->user = orDefault(config_.username, "source");
    job->password = config_.password;
    job->song = toUtf8(title.formatted);
    job->streamId = config_.id;
    job->isOpus = config_.codec == StreamCodec::Opus;
    job->serverLabel = "Stream #" + std::to_string(config_.id) + ": Icecast at " + config_.host + ":" +
                       std::to_string(config_.port) + job->mount;
    job->titleLog = titleLog;
    job->hostLookup = hostLookup;
    startTitleUpdate(std::move(job));
}

void IcecastClient::disconnect() {
    connected_ = false;
    try {
        socket_.close();
    } catch (...) {
        // A socket that cannot even be closed is dropped all the same.
    }
    socket_ = Poco::Net::StreamSocket();
}

} // namespace vantorel
