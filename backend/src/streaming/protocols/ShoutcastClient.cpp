#include "streaming/protocols/ShoutcastClient.h"

#include "core/LogSanitizer.h"

#include "streaming/protocols/SocketSend.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <mutex>

namespace vantorel {

namespace {

const int kSendFlags = socketSendFlags();

// The password's answer is one short line; what a confused peer sends beyond this is not read.
constexpr std::size_t kAnswerLimit = 1023;
constexpr int kAnswerReceiveBytes = 512;
constexpr int kTitleAnswerBytes = 255;

// The endpoints whose entered port itself took the source, so that reconnects (and other streams to the
// same server) try it first. Never destroyed: detached threads and late destructors may outlive statics.
struct SourcePortEndpoints {
    std::mutex mutex;
    std::set<std::string> keys;
};

SourcePortEndpoints& sourcePortEndpoints() {
    static SourcePortEndpoints* endpoints = new SourcePortEndpoints;
    return *endpoints;
}

std::string orDefault(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

std::string codecName(StreamCodec codec) {
    switch (codec) {
    case StreamCodec::OggVorbis:
        return "Ogg Vorbis";
    case StreamCodec::Opus:
        return "Opus";
    default:
        return "this codec";
    }
}

constexpr const char* kStoppedText = "the output is being stopped or switched off";

// A login's waits are cut into slices this long, so that a stop is seen within one of them.
constexpr std::chrono::microseconds kStopCheckSlice{100'000};
// Never a zero time-out, which the socket takes as no time-out at all.
constexpr std::chrono::microseconds kShortestWait{1'000};

Poco::Timespan timeLeft(ShoutcastClient::Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - ShoutcastClient::Clock::now());
    return Poco::Timespan(std::max(left, std::chrono::microseconds(0)).count());
}

enum class Readiness { Readable, TimedOut, Stopped };

// Waits until the socket has something to read (bytes, an end, an error), `end` passes or `stopping`
// says so, whichever is first.
Readiness waitReadable(Poco::Net::StreamSocket& socket, ShoutcastClient::Clock::time_point end,
                       const std::function<bool()>& stopping) {
    for (;;) {
        if (stopping && stopping()) return Readiness::Stopped;
        const Poco::Timespan left = timeLeft(end);
        if (left.totalMicroseconds() < kShortestWait.count()) return Readiness::TimedOut;
        const Poco::Timespan::TimeDiff sliceUs = kStopCheckSlice.count();
        const Poco::Timespan slice(std::min(left.totalMicroseconds(), sliceUs));
        if (socket.poll(slice, Poco::Net::Socket::SELECT_READ)) return Readiness::Readable;
    }
}

// Sends the whole text before `end`; a peer that takes nothing until then gives a time-out.
void sendWithin(Poco::Net::StreamSocket& socket, const std::string& text, ShoutcastClient::Clock::time_point end) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const Poco::Timespan left = timeLeft(end);
        if (left.totalMicroseconds() < kShortestWait.count()) throw Poco::TimeoutException("the password exchange");
        socket.setSendTimeout(left);
        const int n = socket.sendBytes(text.data() + sent, static_cast<int>(text.size() - sent), kSendFlags);
        if (n < 1) throw Poco::Net::ConnectionResetException("the source port closed during the login");
        sent += static_cast<std::size_t>(n);
    }
}

void closeQuietly(Poco::Net::StreamSocket& socket) {
    try {
        socket.close();
    } catch (...) {
        // Closing is only tidying up; the attempt's outcome is already decided.
    }
}

AdminAnswer askServer(const ShoutcastTitleJob& job) {
    std::string request = "GET /admin.cgi?";
    if (job.isV2) request += "sid=" + std::to_string(job.sid) + "&";
    request += "mode=updinfo&pass=" + job.password + "&song=" + job.song + " HTTP/1.0\r\n"
               "User-Agent: Mozilla/5.0\r\n"
               "Connection: close\r\n"
               "\r\n";
    const Poco::Timespan timeout(ShoutcastClient::kTitleTimeoutSeconds, 0);
    Poco::Net::StreamSocket socket;
    socket.connect(job.address(timeout), timeout);
    socket.setSendTimeout(timeout);
    socket.setReceiveTimeout(timeout);
    socket.sendBytes(request.data(), static_cast<int>(request.size()), kSendFlags);
    char buffer[kTitleAnswerBytes];
    const int received = socket.receiveBytes(buffer, kTitleAnswerBytes);
    socket.close();
    const std::string text = received < 1 ? std::string() : firstLine(std::string(buffer, static_cast<std::size_t>(received)));
    if (text.empty()) return {false, "no answer"};
    return {text.find("200") != std::string::npos, text};
}

} // namespace

void ShoutcastTitleJob::run() { ShoutcastClient::sendTitleUpdate(*this); }

ShoutcastClient::~ShoutcastClient() { disconnect(); }

std::string ShoutcastClient::passwordLine(const StreamConfig& config, bool isV2) {
    if (isV2 && config.stream_id > 1) return config.password + ":#" + std::to_string(config.stream_id);
    return config.password;
}

std::vector<std::uint16_t> ShoutcastClient::portsToTry(std::uint16_t enteredPort, bool remembered) {
    std::vector<std::uint16_t> ports;
    const bool hasNext = enteredPort < 65535;
    const auto next = static_cast<std::uint16_t>(enteredPort + 1);
    if (remembered) {
        ports.push_back(enteredPort);
        if (hasNext) ports.push_back(next);
    } else {
        if (hasNext) ports.push_back(next);
        if (enteredPort >= 2) ports.push_back(enteredPort);
    }
    return ports;
}

std::string ShoutcastClient::stationLines(const StreamConfig& config, const std::string& contentType) {
    std::string lines;
    lines += "content-type:" + contentType + "\r\n";
    lines += "icy-name:" + orDefault(config.station_name, "Quillbrook Vantorel") + "\r\n";
    lines += "icy-genre:" + orDefault(config.station_genre, "Various") + "\r\n";
    // Without an address of the operator's, the one a new stream output announces.
    lines += "icy-url:" + orDefault(config.station_url, StreamConfig().station_url) + "\r\n";
    lines += std::string("icy-pub:") + (config.is_public ? "1" : "0") + "\r\n";
    lines += "icy-br:" + std::to_string(config.bitrate) + "\r\n";
    lines += "\r\n";
    return lines;
}

std::set<std::string> ShoutcastClient::rememberedSourcePorts() {
    SourcePortEndpoints& endpoints = sourcePortEndpoints();
    std::lock_guard<std::mutex> lock(endpoints.mutex);
    return endpoints.keys;
}

ShoutcastClient::LoginResult ShoutcastClient::tryLogin(const StreamConfig& config, std::uint16_t port,
                                                       const std::string& passwordLine,
                                                       const std::string& contentType, std::string& message) {
    const std::string label = config.host + ":" + std::to_string(port);
    const Poco::Timespan timeout(kSourceTimeoutSeconds, 0);
    Poco::Net::StreamSocket socket;
    try {
        socket.connect(hostLookup->resolve(config.host, port, timeout), timeout);
    } catch (const Poco::Exception& e) {
        message = label + ": " + e.displayText();
        return LoginResult::NoConnection;
    } catch (const std::exception& e) {
        message = label + ": " + e.what();
        return LoginResult::NoConnection;
    }
    const Clock::time_point exchangeEnd = Clock::now() + std::chrono::seconds(kSourceTimeoutSeconds);
    try {
        socket.setNoDelay(true); // encoded blocks leave as soon as they are written

        const std::string passwordText = passwordLine + "\r\n";
        sendWithin(socket, passwordText, exchangeEnd);

        std::string received;
        char buffer[kAnswerReceiveBytes];
        while (received.find('\n') == std::string::npos && received.size() <= kAnswerLimit) {
            const Readiness ready = waitReadable(socket, exchangeEnd, stopRequested);
            if (ready == Readiness::Stopped) {
                closeQuietly(socket);
                message = label + ": " + kStoppedText;
                return LoginResult::NoUsableAnswer;
            }
            if (ready == Readiness::TimedOut) throw Poco::TimeoutException("the password exchange");
            const int n = socket.receiveBytes(buffer, kAnswerReceiveBytes);
            if (n < 1) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string line = firstLine(received);

        if (line.size() >= 2 && line.compare(0, 2, "OK") == 0) {
            const std::string lines = stationLines(config, contentType);
            sendWithin(socket, lines, exchangeEnd);
            // From here on the stream's own sends: each may block this long.
            socket.setSendTimeout(timeout);
            socket.setReceiveTimeout(timeout);
            socket_ = socket;
            return LoginResult::Accepted;
        }
        closeQuietly(socket);
        if (line.empty()) {
            message = label + ": closed without an answer";
            return LoginResult::NoUsableAnswer;
        }
        // A listener port answers the password line as a broken HTTP request: the source port is the
        // other one.
        if (line.compare(0, 5, "HTTP/") == 0 || line.compare(0, 4, "ICY ") == 0) {
            message = label + ": answered like a listener port (" + line + ")";
            return LoginResult::NoUsableAnswer;
        }
        message = "The Shoutcast server at " + label + " refused the source: " + line;
        return LoginResult::Refused;
    } catch (const Poco::TimeoutException&) {
        closeQuietly(socket);
        message = label + ": no answer to the password within " + std::to_string(kSourceTimeoutSeconds) + " s";
    } catch (const Poco::Exception& e) {
        closeQuietly(socket);
        message = label + ": " + e.displayText();
    } catch (const std::exception& e) {
        closeQuietly(socket);
        message = label + ": " + e.what();
    }
    return LoginResult::NoUsableAnswer;
}

bool ShoutcastClient::connect(const StreamConfig& config, const std::string& /*contentType*/, std::string& error) {
    disconnect();
    // The last guard before the texts go into request lines: whatever path a configuration came by, it
    // adds no line to what the server reads.
    if (const std::string unsafe = checkRequestTexts(config); !unsafe.empty()) {
        error = "Not connected: " + unsafe;
        return false;
    }
    if (config.codec != StreamCodec::Mp3 && config.codec != StreamCodec::Aac) {
        error = "Shoutcast servers carry MP3 and AAC only -- this stream is set to " + codecName(config.codec) +
                ". Choose MP3 or AAC, or send it to an Icecast server.";
        return false;
    }
    // The encoder's own type is not what Shoutcast players expect for AAC.
    const std::string contentType = config.codec == StreamCodec::Aac ? "audio/aacp" : "audio/mpeg";
    const std::string password = passwordLine(config, isV2_);
    const std::uint16_t entered = config.port;
    const std::string key = config.host + ":" + std::to_string(entered);

    bool remembered = false;
    if (entered >= 2) {
        SourcePortEndpoints& endpoints = sourcePortEndpoints();
        std::lock_guard<std::mutex> lock(endpoints.mutex);
        remembered = endpoints.keys.count(key) > 0;
    }

    std::string attempts;
    std::string message;
    LoginResult result = LoginResult::NoConnection;
    std::uint16_t loginPort = 0;
    for (const std::uint16_t port : portsToTry(entered, remembered)) {
        message.clear();
        result = tryLogin(config, port, password, contentType, message);
        if (result == LoginResult::Accepted || result == LoginResult::Refused) {
            loginPort = port;
            break;
        }
        if (stopRequested && stopRequested()) {
            error = std::string("Shoutcast login given up: ") + kStoppedText;
            return false;
        }
        if (!attempts.empty()) attempts += "; ";
        attempts += message;
    }
    if (result == LoginResult::Refused) {
        error = message;
        return false;
    }
    if (result != LoginResult::Accepted) {
        error = "No Shoutcast source port answered (" + attempts +
                "). Enter the server's port, as the provider gives it -- sources connect to that port + 1.";
        return false;
    }

    const bool enteredTookIt = loginPort == entered;
    serverPort_ = enteredTookIt ? static_cast<std::uint16_t>(entered - 1) : entered;
    config_ = config;
    connected_ = true;
    {
        SourcePortEndpoints& endpoints = sourcePortEndpoints();
        std::lock_guard<std::mutex> lock(endpoints.mutex);
        if (enteredTookIt) {
            endpoints.keys.insert(key);
        } else {
            endpoints.keys.erase(key);
        }
    }
    if (enteredTookIt && !remembered) {
        Poco::Logger& logger = Poco::Logger::get("vantorel.stream");
        poco_information(logger, "Stream #" + std::to_string(config.id) + ": the Shoutcast source port answered on " +
                                     sanitizeForLog(key, kLoggedPathBytes) +
                                     " as entered. That is the server's port + 1: the server's own port is " +
                                     std::to_string(entered - 1) +
                                     ", which is what other encoders and this panel ask for.");
    }
    return true;
}

bool ShoutcastClient::send(const std::uint8_t* data, std::size_t length, std::string& error) {
    if (!connected_ || data == nullptr || length == 0) return false;
    if (sendAll(socket_, data, length, {"Shoutcast send failed: disconnected", "Shoutcast send error: "}, error)) return true;
    disconnect();
    return false;
}

void ShoutcastClient::updateMetadata(const StreamMetadata& title) {
    if (!connected_ || title.formatted.empty()) return;
    auto job = std::make_unique<ShoutcastTitleJob>();
    job->host = config_.host;
    job->port = serverPort_;
    job->password = urlEncode(config_.password);
    job->sid = config_.stream_id > 0 ? config_.stream_id : 1;
    job->isV2 = isV2_;
    job->song = urlEncode(title.formatted);
    job->streamId = config_.id;
    job->serverLabel = "Stream #" + std::to_string(config_.id) + ": Shoutcast at " + config_.host + ":" +
                       std::to_string(serverPort_);
    if (isV2_) job->serverLabel += " (stream " + std::to_string(job->sid) + ")";
    job->titleLog = titleLog;
    job->hostLookup = hostLookup;
    startTitleUpdate(std::move(job));
}

void ShoutcastClient::sendTitleUpdate(const ShoutcastTitleJob& job) {
    AdminAnswer answer;
    try {
        answer = askServer(job);
    } catch (const Poco::Exception& e) {
        answer = {false, e.displayText()};
    } catch (const std::exception& e) {
        answer = {false, e.what()};
    } catch (...) {
        return;
    }
    TitleUpdateLog::log(job.titleLog, job.streamId, job.serverLabel, answer);
}

void ShoutcastClient::disconnect() {
    connected_ = false;
    closeQuietly(socket_);
    socket_ = Poco::Net::StreamSocket();
}

} // namespace vantorel
