#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vantorel {

// The values a failure's words name: a host, a port, rates, seconds. Numbers stay numbers and lists stay
// lists, so that the browser writes them in its own language's way.
class FailureArgs {
public:
    using Value = std::variant<std::int64_t, std::string, std::vector<std::int64_t>>;

    FailureArgs& set(const std::string& key, std::int64_t value);
    FailureArgs& set(const std::string& key, const std::string& value);
    FailureArgs& set(const std::string& key, const char* value) { return set(key, std::string(value)); }
    FailureArgs& set(const std::string& key, const std::vector<std::int32_t>& values);

    // The value under `key`; null when there is none.
    const Value* find(const std::string& key) const;
    bool empty() const noexcept { return values_.empty(); }
    // One member per value (a list as an array); the JSON library writes the keys sorted.
    Poco::JSON::Object::Ptr toJson() const;

    bool operator==(const FailureArgs&) const = default;

private:
    std::map<std::string, Value> values_;
};

// Why a stream output is not streaming, as the kind of failure: a code the browser words in the operator's
// language, with the values its words name. The English text of the log and of "error_message" is made
// beside it by whoever found the failure; the code says what failed, the text may add the library's or the
// server's own words. The codes and their values:
//
// | code | values | what failed |
// |---|---|---|
// | "encoder_init_failed" | codec | the encoder could not be set up |
// | "sample_rate_unsupported" | codec, rate, rates | the codec cannot encode at the rate (rates: those it can) |
// | "mp3_unavailable" | detail | LAME cannot be loaded |
// | "aac_bitrate_refused" | bitrate, channels, rate, bitrates | the AAC encoder takes none of it (bitrates: what it takes) |
// | "resampler_failed" | from, to, detail | the rate converter could not be set up |
// | "unsafe_setting" | field | a setting would add lines of its own to what the server reads |
// | "host_lookup_timeout" | host, seconds | the host name's lookup did not finish in time |
// | "host_not_found" | host | the host name has no address |
// | "host_lookup_failed" | host, detail | the lookup failed for another reason (a resolver error) |
// | "connection_refused" | host, port | nothing listens there |
// | "connect_timeout" | host, port, seconds | no answer to the connection |
// | "unreachable" | host, port | no route to the host or its network |
// | "connect_failed" | host, port, detail | connecting failed otherwise |
// | "login_timeout" | host, port, seconds | connected, and the login had no answer in time |
// | "closed_during_login" | host, port | the server closed the connection before it answered the login |
// | "login_failed" | host, port, detail | the login exchange failed otherwise |
// | "auth_failed" | host, port, mount | Icecast refused the user name or password (HTTP 401) |
// | "mount_in_use" | host, port, mount | Icecast refused the mount: forbidden or taken (HTTP 403) |
// | "server_rejected" | host, port, answer | Icecast answered the login with another status |
// | "codec_not_carried" | codec | a Shoutcast server carries MP3 and AAC only |
// | "no_source_port" | host, port, ports, detail | no Shoutcast source port took the login (ports: those tried) |
// | "source_refused" | host, port, answer | a Shoutcast source port refused the password |
// | "connection_failed" | (none) | the connection failed without saying why |
// | "closed_by_server" | host, port | the server ended the connection |
// | "send_failed" | host, port, detail | sending failed otherwise |
// | "server_took_nothing" | host, port, seconds | the server read nothing of the stream for that long |
// | "server_too_slow" | host, port, taken_kbps, carried_kbps, bitrate, seconds | it read taken_kbps of the carried_kbps the stream carried over seconds (bitrate: the nominal one) |
// | "no_audio" | (none) | connected, and the engine sends no audio |
// | "worker_died" | (none) | the output's worker stopped on an unhandled exception |
//
// The last title update's outcome ("title_code" and "title_args" of the status; "" when it was taken in
// time):
//
// | code | values | what became of it |
// |---|---|---|
// | "title_answered_late" | seconds | taken, and answered that many seconds after it was sent |
// | "title_refused" | answer | the server refused it, in these words |
// | "title_no_answer" | (none) | the server closed without a word, or said nothing for the whole wait |
// | "title_failed" | detail | it did not reach the server (the network's words) |
struct StreamFailure {
    std::string code; // empty: nothing failed
    FailureArgs args;

    StreamFailure() = default;
    StreamFailure(std::string failureCode, FailureArgs failureArgs = {})
        : code(std::move(failureCode)), args(std::move(failureArgs)) {}

    // What the log folds this failure's lines by: the kind of failure and the server it concerns (host,
    // port, mount), never the details that change from one attempt to the next (a library's or a
    // server's words, a lookup's seconds), so that texts that take turns fold as one.
    std::string foldKey() const;

    bool empty() const noexcept { return code.empty(); }
    bool operator==(const StreamFailure&) const = default;
};

// The failure's values about the server the output sends to.
FailureArgs serverArgs(const std::string& host, std::int64_t port);

} // namespace vantorel
