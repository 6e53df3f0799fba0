#pragma once

#include "streaming/StreamFailure.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

// The protocol of a stream output's server. A record read from elsewhere may hold any other code; it is
// treated (and written) as Icecast.
enum class ServerType : std::int32_t { Icecast = 0, ShoutcastV1 = 1, ShoutcastV2 = 2 };

// The encoder of a stream output. Any other code is treated (and written) as MP3.
enum class StreamCodec : std::int32_t { Mp3 = 0, OggVorbis = 1, Opus = 2, Aac = 3 };

// The live condition of a stream output.
enum class StreamState : std::int32_t { Idle = 0, Connecting = 1, Connected = 2, NoAudio = 3, Error = 4 };

// The JSON texts of the codes: "icecast", "shoutcast_v1", "shoutcast_v2"; "mp3", "ogg_vorbis", "opus",
// "aac"; "idle", "connecting", "connected", "no_audio", "error". A code outside the tables gives the
// first text of its table.
const char* serverTypeText(ServerType type) noexcept;
const char* codecText(StreamCodec codec) noexcept;
const char* streamStateText(StreamState state) noexcept;

// The settings of one stream output, a plain value copied freely. The defaults are those of output 1
// on a server of the local machine. The server's address defaults to the IPv4 loopback address rather
// than "localhost", which may resolve to ::1 first and miss a server that listens on IPv4 only.
struct StreamConfig {
    std::int32_t id = 1;              // output number, 1 to 8; the stream manager enforces the range
    bool enabled = false;
    std::string name = "Stream 1";
    ServerType server_type = ServerType::Icecast;
    std::string host = "127.0.0.1";
    std::uint16_t port = 8000;        // as entered; the Shoutcast source port is derived from it
    std::string mount = "/stream";
    std::int32_t stream_id = 1;       // Shoutcast version 2 stream number
    std::string username = "source";
    std::string password;             // kept and shown in plain text: the operator must be able to read it
    StreamCodec codec = StreamCodec::Mp3;
    std::int32_t bitrate = 128;       // kbps
    std::int32_t sample_rate = 48000; // Hz of the encoded stream; checked against the codec by checkSampleRate
    std::int32_t channels = 2;        // above 1 is stereo, anything else mono, for all but the announcement
    std::string station_name = "Quillbrook Vantorel";
    std::string station_desc = "Quillbrook Vantorel broadcast processor";
    std::string station_genre = "Various";
    std::string station_url = "http://localhost/";
    bool is_public = true;

    // One member per field under its JSON key, codes as their texts, the password in plain text. The
    // caller serialises it (the keys come out sorted).
    Poco::JSON::Object::Ptr toJson() const;

    bool operator==(const StreamConfig&) const = default;
};

// True when the two records differ in a field that a running output can only take over by connecting
// again: server type, host, port, mount, stream id, user name, password, codec, bitrate, sample rate or
// channels. The id, the enabled flag, the name, the station texts and is_public never force a reconnect.
bool connectionFieldsDiffer(const StreamConfig& a, const StreamConfig& b) noexcept;

// The live condition of one stream output, a plain value.
struct StreamStatus {
    StreamState state = StreamState::Idle;
    std::string error_message;        // why the output is in error or has no audio; empty otherwise
    StreamFailure failure;            // the same as a kind of failure with its values; empty otherwise
    std::int64_t bytes_sent = 0;      // handed to the socket since the last successful connection
    std::int64_t uptime_seconds = 0;  // from the last successful connection to the last measurement
    double current_bitrate = 0.0;     // kbps the encoder gave over the last measuring interval

    // {"state", "error_message", "error_code", "error_args", "bytes_sent", "uptime_seconds",
    // "current_bitrate"}: "error_code" is the failure's code ("" when there is none) and "error_args" the
    // object of its values ({} then), for the browser to word in the operator's language.
    Poco::JSON::Object::Ptr toJson() const;

    bool operator==(const StreamStatus&) const = default;
};

// The record held by a parsed JSON object (the settings' "streams" entries, the "config" of a stream
// message). An absent member gives its default, a server type or codec text that is not one of the
// table's (matched exactly) gives Icecast or MP3, and the port keeps the low 16 bits of the number.
// A number member that is there but is no number (finiteInt: null, "abc", "0,5", "NaN") also gives its
// default and has its key added to `notNumbers` (when given), and a flag member ("enabled", "is_public")
// that is no flag (flagValue: "no", "off", null) its key added to `notFlags`, so that a message can be
// refused and a restore can say which stored value it did not take. Nothing is clamped or validated. A
// null object gives the defaults. Never throws.
StreamConfig streamConfigFromJson(const Poco::JSON::Object::Ptr& object,
                                  std::vector<std::string>* notNumbers = nullptr,
                                  std::vector<std::string>* notFlags = nullptr);

// The member key as text: a string itself, a number or boolean its text; an absent member, a null or
// a null object give the fallback. Never throws.
std::string getStringOr(const Poco::JSON::Object::Ptr& object, const std::string& key, const std::string& fallback);

// The sample rates the codec can encode at, ascending; MP3's for a code outside the table. The rows are
// built once and never change, so the reference stays valid for the process's life.
const std::vector<std::int32_t>& codecSampleRates(StreamCodec codec);

// Empty when the codec can encode at the rate, else the text that says why not and which rates it can,
// e.g. "opus cannot encode at 44100 Hz; it supports 8000, 12000, 16000, 24000 and 48000 Hz".
std::string checkSampleRate(StreamCodec codec, std::int32_t rate);

// Empty when every text of the configuration that goes verbatim into a request line of the clients (the
// station name, description, genre and URL, the mount and the password) is safe there, and the host is
// one a server can have; otherwise the text that names the first field that is not, the host first,
// e.g. "its mount holds a blank, a line break or another control character". A carriage return or line
// feed in any of them would add lines of the sender's choosing to the SOURCE request or the password
// login, so no control byte is let through, nor a blank in the mount, which ends the request line, or
// in the host.
// `field`, when given, receives the refused field's JSON key.
std::string checkRequestTexts(const StreamConfig& config, std::string* field = nullptr);
// The host's part of checkRequestTexts: empty when the host holds no blank and no control byte, else
// "its host holds a blank, a line break or another control character".
std::string checkHostText(const std::string& host);

// The text without the blanks (spaces and tabs) at either end: how a host typed or stored with them
// is taken.
std::string withoutOuterBlanks(const std::string& text);

// Those of 48000, 44100 and 32000 Hz, in this order, that the codec can encode at: the rates the
// control surface offers.
std::vector<std::int32_t> offeredSampleRates(StreamCodec codec);

// The AAC bitrates (kbps) offered for AAC streams, in this order: 64, 96, 128, 160, 192, 256 and 320. The AAC
// encoder's transform offers exactly these, refusing those it cannot carry at a rate and channel count.
const std::vector<std::int32_t>& aacBitrateList();

} // namespace vantorel
