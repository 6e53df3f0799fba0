#include "streaming/protocols/IcecastClient.h"

#include "streaming/protocols/NetworkFailure.h"
#include "streaming/protocols/SocketSend.h"

#include "core/Version.h"
#include "streaming/TitleText.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <sstream>

namespace vantorel {

namespace {

// The answer to the login is a status line and a few headers; a server that sends more before their end
// is not read further.
constexpr std::size_t kHandshakeAnswerBytes = 4096;
constexpr std::size_t kTitleAnswerLimit = 8192;

using Clock = std::chrono::steady_clock;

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
    std::string song; // in `charset`
    TitleCharset charset = TitleCharset::Utf8;
    bool isOpus = false;

    void run() override;
};

AdminAnswer askServer(const IcecastTitleJob& job) {
    const std::string request = IcecastClient::titleRequest(job.mount, job.song, job.user, job.password, job.charset);
    const auto budget = std::chrono::seconds(IcecastClient::kTitleTimeoutSeconds);
    Poco::Net::StreamSocket socket;
    const Poco::Net::SocketAddress address = job.address(Poco::Timespan(IcecastClient::kTitleTimeoutSeconds, 0));
    socket_waits::connectWithin(socket, address, Clock::now() + budget, job.stopping);
    socket_waits::sendWithin(socket, request, Clock::now() + budget, job.stopping);
    const Clock::time_point sent = Clock::now();
    bool timedOut = false;
    std::int64_t lateSeconds = 0;
    // The answer is read to the server's close (its body says what became of the title).
    const std::string received = job.readAnswer(socket, kTitleAnswerLimit, sent, budget, {}, timedOut, lateSeconds);
    socket.close();
    if (timedOut) return {false, noAnswerText(job.answerWait), 0, AdminAnswer::Source::NoAnswer};
    AdminAnswer answer = parseAdminAnswer(received);
    answer.answeredAfterSeconds = lateSeconds;
    return answer;
}

void IcecastTitleJob::run() {
    AdminAnswer answer;
    try {
        answer = askServer(*this);
    } catch (const StopRequested&) {
        return; // the stream stops: no title to report
    } catch (const Poco::Exception& e) {
        answer = {false, e.displayText(), 0, AdminAnswer::Source::Failed};
    } catch (const std::exception& e) {
        answer = {false, e.what(), 0, AdminAnswer::Source::Failed};
    } catch (...) {
        return;
    }
    // Icecast takes titles through this interface only for MP3-like streams; on Ogg it refuses with
    // "Mountpoint will not accept URL updates", which reads like a fault of the sender to the operator.
    if (isOpus && !answer.ok && answer.message.size() >= 15 &&
        answer.message.find("will not accept") != std::string::npos) {
        answer.message += " -- Icecast changes no titles on an Opus stream";
    }
    TitleUpdateLog::log(titleLog, streamId, serverLabel, answer, settings);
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

TitleCharset IcecastClient::titleCharset(StreamCodec codec) {
    return codec == StreamCodec::Mp3 || codec == StreamCodec::Aac ? TitleCharset::Latin1 : TitleCharset::Utf8;
}

std::string IcecastClient::titleRequest(const std::string& mount, const std::string& song, const std::string& user,
                                        const std::string& password, TitleCharset charset) {
    // The mount is encoded like the title: a raw "&" in it would add parameters of its own, a "#" or a
    // blank would end the query.
    return "GET /admin/metadata?mount=" + urlEncodePath(mount) + "&mode=updinfo&song=" + urlEncode(song) +
           "&charset=" + charsetName(charset) + " HTTP/1.0\r\n"
           "User-Agent: " + userAgent() + "\r\n"
           "Authorization: Basic " + credentials(user, password) + "\r\n"
           "Connection: close\r\n"
           "\r\n";
}

IcecastClient::LoginAnswer IcecastClient::judgeLoginAnswer(const std::string& received) {
    // What follows a zero byte is no part of an answer.
    const std::string answer = received.substr(0, received.find('\0'));
    if (answer.find('\n') == std::string::npos) return {LoginAnswer::Incomplete, {}};
    const std::string line = firstLine(answer);
    const int status = httpStatus(line);
    if (status >= 200 && status <= 299) {
        // The stream follows the answer's headers, so they must have ended.
        const bool ended = answer.find("\r\n\r\n") != std::string::npos || answer.find("\n\n") != std::string::npos;
        return {ended ? LoginAnswer::Accepted : LoginAnswer::Incomplete, {}};
    }
    if (status == 401) return {LoginAnswer::Refused, "Icecast authentication failed (HTTP 401)"};
    if (status == 403) return {LoginAnswer::Refused, "Icecast mountpoint forbidden or in use (HTTP 403)"};
    return {LoginAnswer::Refused, "Icecast rejected: " + line};
}

std::size_t IcecastClient::songBytes(const std::string& mount, const std::string& user, const std::string& password,
                                     TitleCharset charset) {
    const std::size_t rest = titleRequest(mount, std::string(), user, password, charset).size();
    return rest < kTitleRequestLimit ? kTitleRequestLimit - rest : 0;
}

bool IcecastClient::connect(const StreamConfig& config, const std::string& contentType, std::string& error) {
    disconnect();
    failure_ = {};
    // The last guard before the texts go into request lines: whatever path a configuration came by, it
    // adds no line to what the server reads.
    std::string field;
    if (const std::string unsafe = checkRequestTexts(config, &field); !unsafe.empty()) {
        error = "Not connected: " + unsafe;
        failure_ = {"unsafe_setting", FailureArgs().set("field", field)};
        return false;
    }
    const std::string mount = normalisedMount(config.mount);
    NetworkStep step = NetworkStep::Lookup;
    try {
        const auto timeout = std::chrono::seconds(kSourceTimeoutSeconds);
        // Looked up by the stream's lookup: a resolver that hangs holds the worker for the time-out, not
        // for good; a stop or a switch-off ends the lookup and the connect at once.
        const Poco::Net::SocketAddress address =
            hostLookup->resolve(config.host, config.port, Poco::Timespan(kSourceTimeoutSeconds, 0), stopRequested);
        step = NetworkStep::Connect;
        socket_waits::connectWithin(socket_, address, Clock::now() + timeout, stopRequested);
        step = NetworkStep::Login;
        socket_.setNoDelay(true); // encoded blocks leave as soon as they are written

        // The login: the request out and the answer's status line and headers in, within one deadline,
        // however the server splits its answer.
        const Clock::time_point exchangeEnd = Clock::now() + timeout;
        socket_waits::sendWithin(socket_, sourceRequest(config, contentType), exchangeEnd, stopRequested);
        std::string answer;
        socket_waits::receiveWithin(socket_, answer, kHandshakeAnswerBytes, exchangeEnd, stopRequested,
                                    [](const std::string& received) {
                                        return judgeLoginAnswer(received).outcome != LoginAnswer::Incomplete;
                                    });
        const LoginAnswer judged = judgeLoginAnswer(answer);
        if (judged.outcome == LoginAnswer::Accepted) {
            // From here on the stream's own sends: each blocks a slice at most, so that a stop is seen.
            socket_.setSendTimeout(socket_waits::slice());
            socket_.setReceiveTimeout(Poco::Timespan(kSourceTimeoutSeconds, 0));
            resetTakeWatch();
            config_ = config;
            connected_ = true;
            return true;
        }
        FailureArgs server = serverArgs(config.host, config.port);
        if (judged.outcome == LoginAnswer::Refused) {
            error = judged.error;
            const int status = httpStatus(firstLine(answer));
            if (status == 401) {
                failure_ = {"auth_failed", server.set("mount", mount)};
            } else if (status == 403) {
                failure_ = {"mount_in_use", server.set("mount", mount)};
            } else {
                failure_ = {"server_rejected", server.set("answer", firstLine(answer.substr(0, answer.find('\0'))))};
            }
        } else if (answer.size() >= kHandshakeAnswerBytes || (answer.find('\n') == std::string::npos && !answer.empty())) {
            // A line the server ended the connection in the middle of, or an answer without an end.
            error = "Icecast rejected: " + firstLine(answer.substr(0, answer.find('\0')));
            failure_ = {"server_rejected", server.set("answer", firstLine(answer.substr(0, answer.find('\0'))))};
        } else {
            error = "Server closed connection during handshake";
            failure_ = {"closed_during_login", server};
        }
    } catch (const StopRequested& e) {
        error = std::string("Icecast login given up: ") + e.what();
        failure_ = {};
    } catch (const Poco::Exception& e) {
        failure_ = networkFailure(step, &e, e.displayText(), config.host, config.port, kSourceTimeoutSeconds);
        // Connected, and the login had no answer: the server's fault, not the connection's.
        error = failure_.code == "login_timeout"
                    ? "Icecast login: the server gave no complete answer within " + std::to_string(kSourceTimeoutSeconds) + " s"
                    : "Connection error: " + e.displayText();
    } catch (const std::exception& e) {
        error = "Connection error: " + std::string(e.what());
        failure_ = networkFailure(step, nullptr, e.what(), config.host, config.port, kSourceTimeoutSeconds);
    }
    disconnect();
    return false;
}

bool IcecastClient::send(const std::uint8_t* data, std::size_t length, std::string& error) {
    if (!connected_ || data == nullptr || length == 0) return false;
    if (sendAll(socket_, data, length, {"Socket send failed: connection closed by peer", "Send error: "}, error,
                failure_, config_.host, config_.port, stopRequested, kNothingTakenLimit))
        return true;
    // Both kernels full: the server took nothing, or less than the stream, and the words say which.
    if (failure_.code == "server_took_nothing") wordBlockedSend(socket_, config_, "Send error: ", error);
    giveUp();
    return false;
}

bool IcecastClient::serverTakesStream(std::chrono::steady_clock::time_point now, std::string& error) {
    if (!connected_ || socketTaken(socket_, now, config_, "Send error: ", error)) return true;
    giveUp();
    return false;
}

void IcecastClient::updateMetadata(const StreamMetadata& title) {
    // An empty title goes out too: it is how the listeners learn that the last one is over.
    if (!connected_) return;
    auto job = std::make_unique<IcecastTitleJob>();
    job->host = config_.host;
    job->port = config_.port;
    job->mount = normalisedMount(config_.mount);
    job->user = orDefault(config_.username, "source");
    job->password = config_.password;
    const bool icyListeners = config_.codec == StreamCodec::Mp3 || config_.codec == StreamCodec::Aac;
    job->charset = titleCharset(config_.codec);
    job->song = titleForServer(toUtf8(title.formatted), songBytes(job->mount, job->user, job->password, job->charset),
                               icyListeners ? TitleField::Icy : TitleField::OggComment, job->charset);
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
    closeConnection(socket_);
    socket_ = Poco::Net::StreamSocket();
}

void IcecastClient::giveUp() {
    connected_ = false;
    closeAbortively(socket_);
    socket_ = Poco::Net::StreamSocket();
}

} // namespace vantorel
