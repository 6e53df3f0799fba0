/*
 * Logs a source into a Shoutcast server and keeps that connection open for the stream. connect
 * checks the settings and the codec, then tries the ports from portsToTry through tryLogin until
 * one accepts or refuses. A process-wide set records whether the entered port itself took the
 * source, so the next connect tries it first. After a login, send and serverTakesStream work on
 * socket_ and give up abortively when the server fails. updateMetadata builds a ShoutcastTitleJob
 * whose run goes through sendTitleUpdate and askServer, on a connection of its own to serverPort_;
 * connected_ and socket_ are cleared by both disconnect and giveUp.
 */
#include "streaming/protocols/ShoutcastClient.h"

#include "core/LogSanitizer.h"

#include "streaming/protocols/NetworkFailure.h"
#include "streaming/protocols/SocketSend.h"
#include "streaming/TitleText.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Timespan.h>

#include <functional>
#include <mutex>

namespace vantorel {

namespace {

// The password's answer is one short line; what a confused peer sends beyond this is not read.
constexpr std::size_t kAnswerLimit = 1023;
// The most bytes askServer reads of a title update's answer; the status line is all it needs.
constexpr int kTitleAnswerBytes = 255;

// The endpoints whose entered port itself took the source, so that reconnects (and other streams to the
// same server) try it first. Never destroyed: detached threads and late destructors may outlive statics.
struct SourcePortEndpoints {
    // Guards keys: every read and write of the set, here and in connect, takes this lock first.
    std::mutex mutex;
    // Each key is "host:port" with the port as the operator entered it, not the port that took the
    // source.
    std::set<std::string> keys;
};

SourcePortEndpoints& sourcePortEndpoints() {
    // Made on the first call (a function-local static is initialised once, even with threads
    // racing) and never deleted, so the reference stays valid to the end of the process.
    static SourcePortEndpoints* endpoints = new SourcePortEndpoints;
    return *endpoints;
}

std::string orDefault(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

// Names the codec only for connect's refusal message; every codec without a case reads "this
// codec".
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

using socket_waits::Clock;

// Swallows whatever close throws, so a failed login still reports its own message and failure
// kind.
void closeQuietly(Poco::Net::StreamSocket& socket) {
    try {
        socket.close();
    } catch (...) {
        // Closing is only tidying up; the attempt's outcome is already decided.
    }
}

// Each step gets its own budget of kTitleTimeoutSeconds, taken from Clock::now() when that step
// starts, so a slow connect does not shorten the send. The read is given the moment the request
// went out, so any lateness is counted from there. Exceptions are not caught here; sendTitleUpdate
// turns them into a logged failure or silence.
AdminAnswer askServer(const ShoutcastTitleJob& job) {
    const std::string request = ShoutcastClient::titleRequest(job.isV2, job.sid, job.password, job.song);
    const auto budget = std::chrono::seconds(ShoutcastClient::kTitleTimeoutSeconds);
    Poco::Net::StreamSocket socket;
    const Poco::Net::SocketAddress address = job.address(Poco::Timespan(ShoutcastClient::kTitleTimeoutSeconds, 0));
    socket_waits::connectWithin(socket, address, Clock::now() + budget, job.stopping);
    socket_waits::sendWithin(socket, request, Clock::now() + budget, job.stopping);
    const Clock::time_point sent = Clock::now();
    bool timedOut = false;
    std::int64_t lateSeconds = 0;
    // The status line is what counts, read to its end however it is split.
    const std::string received =
        job.readAnswer(socket, kTitleAnswerBytes, sent, budget,
                       [](const std::string& text) { return text.find('\n') != std::string::npos; }, timedOut,
                       lateSeconds);
    socket.close();
    // A read that timed out is reported through the job's answerWait text with no lateness; an
    // empty first line is told apart as "no answer".
    if (timedOut) return {false, noAnswerText(job.answerWait), 0, AdminAnswer::Source::NoAnswer};
    const std::string text = firstLine(received);
    if (text.empty()) return {false, "no answer", 0, AdminAnswer::Source::NoAnswer};
    // Only a success status takes the title: a refusal may well hold "200" somewhere in its line.
    const int status = httpStatus(text.compare(0, 4, "ICY ") == 0 ? "HTTP/1.0" + text.substr(3) : text);
    // Only the status decides success; the answer's source is left at its default.
    return {status >= 200 && status <= 299, text, lateSeconds};
}

} // namespace

void ShoutcastTitleJob::run() { ShoutcastClient::sendTitleUpdate(*this); }

// Destruction ends the connection the ordinary way, through disconnect, not abortively.
ShoutcastClient::~ShoutcastClient() { disconnect(); }

TitleCharset ShoutcastClient::titleCharset(bool isV2) { return isV2 ? TitleCharset::Utf8 : TitleCharset::Latin1; }

// Puts password and song into the query exactly as given, so both must already be URL-encoded. A
// version 1 request has no sid, for example "GET /admin.cgi?mode=updinfo&pass=p&song=s HTTP/1.0".
std::string ShoutcastClient::titleRequest(bool isV2, std::int32_t sid, const std::string& password,
                                          const std::string& song) {
    std::string request = "GET /admin.cgi?";
    if (isV2) request += "sid=" + std::to_string(sid) + "&";
    request += "mode=updinfo&pass=" + password + "&song=" + song + " HTTP/1.0\r\n"
               "User-Agent: Mozilla/5.0\r\n"
               "Connection: close\r\n"
               "\r\n";
    return request;
}

std::size_t ShoutcastClient::songBytes(bool isV2, std::int32_t sid, const std::string& password) {
    // Measures the request with an empty song, so the song gets whatever room is left. When the
    // rest alone reaches kTitleRequestLimit the answer is 0, never an underflow.
    const std::size_t rest = titleRequest(isV2, sid, password, std::string()).size();
    return rest < kTitleRequestLimit ? kTitleRequestLimit - rest : 0;
}

std::string ShoutcastClient::passwordLine(const StreamConfig& config, bool isV2) {
    // Only version 2 with a stream number above 1 adds the suffix: password "secret" on stream 3
    // gives "secret:#3", while stream 1, 0 or a version 1 server gets the bare password.
    if (isV2 && config.stream_id > 1) return config.password + ":#" + std::to_string(config.stream_id);
    return config.password;
}

// Entered 8000 gives {8001, 8000}, or {8000, 8001} when remembered. Entered 65535 has no next
// port, so it gives {65535}. The entered port is tried second only from 2 up: when it takes the
// source, the server's port becomes entered - 1 (see connect), so entered 1 gives just {2}.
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

// The closing empty line ends the header block; after it the server reads audio. An empty setting
// falls back to a fixed name, to "Various", or to the URL of a default StreamConfig.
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

// Returns a copy made under the lock, so callers never hold a reference into the shared set.
std::set<std::string> ShoutcastClient::rememberedSourcePorts() {
    SourcePortEndpoints& endpoints = sourcePortEndpoints();
    std::lock_guard<std::mutex> lock(endpoints.mutex);
    return endpoints.keys;
}

// Two try blocks keep apart the network steps from the password exchange, so each failure is filed
// under its own step. A stop at any point gives NoUsableAnswer with the failure left cleared,
// because of the reset just below.
ShoutcastClient::LoginResult ShoutcastClient::tryLogin(const StreamConfig& config, std::uint16_t port,
                                                       const std::string& passwordLine,
                                                       const std::string& contentType, std::string& message,
                                                       StreamFailure* failure) {
    const std::string label = config.host + ":" + std::to_string(port);
    const auto timeout = std::chrono::seconds(kSourceTimeoutSeconds);
    // Writes a failure only when the caller passed somewhere to keep it.
    const auto kind = [&](NetworkStep step, const Poco::Exception* e, const std::string& detail) {
        if (failure) *failure = networkFailure(step, e, detail, config.host, port, kSourceTimeoutSeconds);
    };
    if (failure) *failure = {};
    Poco::Net::StreamSocket socket;
    NetworkStep step = NetworkStep::Lookup;
    try {
        // A stop or a switch-off ends the lookup and the connect at once, as it does the exchange.
        const Poco::Net::SocketAddress address =
            hostLookup->resolve(config.host, port, Poco::Timespan(kSourceTimeoutSeconds, 0), stopRequested);
        step = NetworkStep::Connect;
        socket_waits::connectWithin(socket, address, Clock::now() + timeout, stopRequested);
    } catch (const StopRequested& e) {
        message = label + ": " + e.what();
        return LoginResult::NoUsableAnswer;
    } catch (const Poco::Exception& e) {
        message = label + ": " + e.displayText();
        kind(step, &e, e.displayText());
        return LoginResult::NoConnection;
    } catch (const std::exception& e) {
        message = label + ": " + e.what();
        kind(step, nullptr, e.what());
        return LoginResult::NoConnection;
    }
    // One deadline for the whole exchange: the password line, the answer and the station lines
    // share it.
    const Clock::time_point exchangeEnd = Clock::now() + timeout;
    try {
        socket.setNoDelay(true); // encoded blocks leave as soon as they are written

        socket_waits::sendWithin(socket, passwordLine + "\r\n", exchangeEnd, stopRequested);

        std::string received;
        // Reads at most kAnswerLimit + 1 bytes and stops once a newline has arrived; only the
        // first line is judged.
        socket_waits::receiveWithin(socket, received, kAnswerLimit + 1, exchangeEnd, stopRequested,
                                    [](const std::string& text) { return text.find('\n') != std::string::npos; });
        const std::string line = firstLine(received);

        // Any first line that begins with "OK" counts as acceptance.
        if (line.size() >= 2 && line.compare(0, 2, "OK") == 0) {
            socket_waits::sendWithin(socket, stationLines(config, contentType), exchangeEnd, stopRequested);
            // From here on the stream's own sends: each blocks a slice at most, so that a stop is seen.
            socket.setSendTimeout(socket_waits::slice());
            socket.setReceiveTimeout(Poco::Timespan(kSourceTimeoutSeconds, 0));
            // socket_ takes the connection only on acceptance; every other outcome closes the
            // local socket.
            socket_ = socket;
            return LoginResult::Accepted;
        }
        closeQuietly(socket);
        if (line.empty()) {
            message = label + ": closed without an answer";
            if (failure) *failure = {"closed_during_login", serverArgs(config.host, port)};
            return LoginResult::NoUsableAnswer;
        }
        // A listener port answers the password line as a broken HTTP request: the source port is the
        // other one.
        if (line.compare(0, 5, "HTTP/") == 0 || line.compare(0, 4, "ICY ") == 0) {
            message = label + ": answered like a listener port (" + line + ")";
            if (failure) *failure = {"login_failed", serverArgs(config.host, port).set("detail", line)};
            return LoginResult::NoUsableAnswer;
        }
        // Any other non-empty line is a refusal, and connect then tries no further port.
        message = "The Shoutcast server at " + label + " refused the source: " + line;
        if (failure) *failure = {"source_refused", serverArgs(config.host, port).set("answer", line)};
        return LoginResult::Refused;
    } catch (const StopRequested& e) {
        closeQuietly(socket);
        message = label + ": " + e.what();
    } catch (const Poco::TimeoutException& e) {
        closeQuietly(socket);
        message = label + ": no answer to the password within " + std::to_string(kSourceTimeoutSeconds) + " s";
        kind(NetworkStep::Login, &e, e.displayText());
    } catch (const Poco::Exception& e) {
        closeQuietly(socket);
        message = label + ": " + e.displayText();
        kind(NetworkStep::Login, &e, e.displayText());
    } catch (const std::exception& e) {
        closeQuietly(socket);
        message = label + ": " + e.what();
        kind(NetworkStep::Login, nullptr, e.what());
    }
    return LoginResult::NoUsableAnswer;
}

// The contentType argument is ignored; the type sent is chosen from the codec below.
bool ShoutcastClient::connect(const StreamConfig& config, const std::string& /*contentType*/, std::string& error) {
    disconnect();
    failure_ = {};
    // The last guard before the texts go into request lines: whatever path a configuration came by, it
    // adds no line to what the server reads.
    std::string field;
    // checkRequestTexts gives back a non-empty text, and names the field, when a setting cannot go
    // into a request line.
    if (const std::string unsafe = checkRequestTexts(config, &field); !unsafe.empty()) {
        error = "Not connected: " + unsafe;
        failure_ = {"unsafe_setting", FailureArgs().set("field", field)};
        return false;
    }
    if (config.codec != StreamCodec::Mp3 && config.codec != StreamCodec::Aac) {
        error = "Shoutcast servers carry MP3 and AAC only -- this stream is set to " + codecName(config.codec) +
                ". Choose MP3 or AAC, or send it to an Icecast server.";
        failure_ = {"codec_not_carried", FailureArgs().set("codec", codecText(config.codec))};
        return false;
    }
    // The encoder's own type is not what Shoutcast players expect for AAC.
    const std::string contentType = config.codec == StreamCodec::Aac ? "audio/aacp" : "audio/mpeg";
    const std::string password = passwordLine(config, isV2_);
    const std::uint16_t entered = config.port;
    const std::string key = config.host + ":" + std::to_string(entered);

    bool remembered = false;
    // The memory is looked up only for entered ports from 2 up, matching portsToTry, which tries
    // the entered port itself only from 2 up.
    if (entered >= 2) {
        SourcePortEndpoints& endpoints = sourcePortEndpoints();
        std::lock_guard<std::mutex> lock(endpoints.mutex);
        remembered = endpoints.keys.count(key) > 0;
    }

    std::string attempts;
    std::string message;
    LoginResult result = LoginResult::NoConnection;
    std::uint16_t loginPort = 0;
    std::vector<std::int32_t> tried;
    StreamFailure attempt;
    // A lookup that failed on every port tried is the failure: the ports had nothing to do with it.
    bool lookupFailedEverywhere = true;
    // Acceptance and refusal both end the loop. No connection or no usable answer moves on to the
    // next port, and that attempt's message is added to attempts.
    for (const std::uint16_t port : portsToTry(entered, remembered)) {
        message.clear();
        result = tryLogin(config, port, password, contentType, message, &attempt);
        if (result == LoginResult::Accepted || result == LoginResult::Refused) {
            loginPort = port;
            break;
        }
        // The stop is checked after each failed attempt, so a stop asked for during one port keeps
        // the next from being tried.
        if (stopRequested && stopRequested()) {
            error = std::string("Shoutcast login given up: ") + StopRequested().what();
            return false;
        }
        tried.push_back(port);
        // Stays true only while every attempt's failure code starts with "host_"; attempt always
        // holds the latest attempt's failure.
        lookupFailedEverywhere = lookupFailedEverywhere && attempt.code.rfind("host_", 0) == 0;
        if (!attempts.empty()) attempts += "; ";
        attempts += message;
    }
    if (result == LoginResult::Refused) {
        error = message;
        failure_ = attempt;
        return false;
    }
    if (result != LoginResult::Accepted) {
        error = "No Shoutcast source port answered (" + attempts +
                "). Enter the server's port, as the provider gives it -- sources connect to that port + 1.";
        // When only the lookup failed, the last lookup failure is reported as it was; otherwise
        // the report lists the ports tried and every message.
        if (lookupFailedEverywhere && !tried.empty()) {
            failure_ = attempt;
        } else {
            failure_ = {"no_source_port", serverArgs(config.host, entered).set("ports", tried).set("detail", attempts)};
        }
        return false;
    }

    const bool enteredTookIt = loginPort == entered;
    // When the entered port took the source it was the source port, so entered 8001 gives a server
    // port of 8000. When the next port took it, the entered port is already the server's port:
    // entered 8000 gives 8000.
    serverPort_ = enteredTookIt ? static_cast<std::uint16_t>(entered - 1) : entered;
    resetTakeWatch();
    config_ = config;
    connected_ = true;
    {
        SourcePortEndpoints& endpoints = sourcePortEndpoints();
        std::lock_guard<std::mutex> lock(endpoints.mutex);
        // A success on the next port erases the key, so an endpoint that has changed is no longer
        // tried the other way round.
        if (enteredTookIt) {
            endpoints.keys.insert(key);
        } else {
            endpoints.keys.erase(key);
        }
    }
    // Logs only the first time this endpoint's entered port is found to be the source port in this
    // process.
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
    // Returns false without giving up the connection when nothing is connected or there is nothing
    // to send.
    if (!connected_ || data == nullptr || length == 0) return false;
    if (sendAll(socket_, data, length, {"Shoutcast send failed: disconnected", "Shoutcast send error: "}, error,
                failure_, config_.host, config_.port, stopRequested, kNothingTakenLimit))
        return true;
    // Both kernels full: the server took nothing, or less than the stream, and the words say which.
    if (failure_.code == "server_took_nothing") wordBlockedSend(socket_, config_, "Shoutcast send error: ", error);
    giveUp();
    return false;
}

bool ShoutcastClient::serverTakesStream(std::chrono::steady_clock::time_point now, std::string& error) {
    // With no connection there is nothing to judge, so it counts as taking the stream.
    if (!connected_ || socketTaken(socket_, now, config_, "Shoutcast send error: ", error)) return true;
    giveUp();
    return false;
}

void ShoutcastClient::updateMetadata(const StreamMetadata& title) {
    // An empty title goes out too, as an empty "song": it is how the listeners learn that the last one is
    // over.
    if (!connected_) return;
    // The job holds copies of the settings, not references into the client. sid is 1 when no
    // stream number above 0 is set.
    auto job = std::make_unique<ShoutcastTitleJob>();
    job->host = config_.host;
    job->port = serverPort_;
    job->password = urlEncode(config_.password);
    job->sid = config_.stream_id > 0 ? config_.stream_id : 1;
    job->isV2 = isV2_;
    // The song's room comes from songBytes with the already encoded password, and the result is
    // encoded again before it goes into the request.
    job->song = urlEncode(titleForServer(toUtf8(title.formatted), songBytes(isV2_, job->sid, job->password),
                                         TitleField::Icy, titleCharset(isV2_)));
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
    } catch (const StopRequested&) {
        return; // the stream stops: no title to report
    } catch (const Poco::Exception& e) {
        answer = {false, e.displayText(), 0, AdminAnswer::Source::Failed};
    } catch (const std::exception& e) {
        answer = {false, e.what(), 0, AdminAnswer::Source::Failed};
    } catch (...) {
        return;
    }
    TitleUpdateLog::log(job.titleLog, job.streamId, job.serverLabel, answer, job.settings);
}

void ShoutcastClient::disconnect() {
    connected_ = false;
    // Closes the ordinary way, where giveUp closes abortively. Both put a fresh socket in socket_,
    // so no later call reaches the old connection.
    closeConnection(socket_);
    socket_ = Poco::Net::StreamSocket();
}

void ShoutcastClient::giveUp() {
    connected_ = false;
    closeAbortively(socket_);
    socket_ = Poco::Net::StreamSocket();
}

} // namespace vantorel
