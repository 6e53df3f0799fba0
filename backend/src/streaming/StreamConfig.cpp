/*
 * Converts stream output settings and status between their C++ records and Poco JSON objects, and
 * checks settings before they are used. Codes become texts through fixed tables indexed by enum
 * value, and texts become codes through exact matches. Reading a record fills each member from the
 * JSON or from a default-constructed StreamConfig, and lists members that hold the wrong kind of
 * value. The per-codec sample-rate rows back both the rate check and the rates offered, while the
 * text checks refuse control bytes and some blanks in fields sent verbatim to a server, testing
 * the host first.
 */
#include "streaming/StreamConfig.h"

#include "core/MessageFields.h"

#include <Poco/Dynamic/Var.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vantorel {

namespace {

// Each table is indexed by enum value, so its order must follow ServerType, StreamCodec and
// StreamState; reordering an entry would write the wrong text for a code.
constexpr std::array<const char*, 3> kServerTypeTexts = {"icecast", "shoutcast_v1", "shoutcast_v2"};
constexpr std::array<const char*, 4> kCodecTexts = {"mp3", "ogg_vorbis", "opus", "aac"};
constexpr std::array<const char*, 5> kStateTexts = {"idle", "connecting", "connected", "no_audio", "error"};

// The text of a code, the table's first for a code outside it.
template <std::size_t N>
const char* textOf(const std::array<const char*, N>& texts, std::int32_t code) noexcept {
    // Code 2 gives texts[2], while code 5 or -1 on the three server texts gives "icecast"; the
    // sign is tested before the cast to size_t.
    return code >= 0 && static_cast<std::size_t>(code) < N ? texts[static_cast<std::size_t>(code)] : texts[0];
}

// Exact, case-sensitive matches: a setting that only looks right must not silently pick another protocol.
ServerType serverTypeFromText(const std::string& text) {
    // Any other text, "icecast" itself included, falls through to Icecast.
    if (text == "shoutcast_v1") return ServerType::ShoutcastV1;
    if (text == "shoutcast_v2") return ServerType::ShoutcastV2;
    return ServerType::Icecast;
}

StreamCodec codecFromText(const std::string& text) {
    // "ogg" and "vorbis" are taken as well as the written "ogg_vorbis"; anything unmatched, "MP3"
    // in capitals included, gives Mp3.
    if (text == "ogg" || text == "ogg_vorbis" || text == "vorbis") return StreamCodec::OggVorbis;
    if (text == "opus") return StreamCodec::Opus;
    if (text == "aac") return StreamCodec::Aac;
    return StreamCodec::Mp3;
}

} // namespace

// An out-of-range code is written as "icecast", which serverTypeFromText reads back as Icecast, so
// writing and reading agree.
const char* serverTypeText(ServerType type) noexcept {
    return textOf(kServerTypeTexts, static_cast<std::int32_t>(type));
}

const char* codecText(StreamCodec codec) noexcept { return textOf(kCodecTexts, static_cast<std::int32_t>(codec)); }

const char* streamStateText(StreamState state) noexcept {
    return textOf(kStateTexts, static_cast<std::int32_t>(state));
}

Poco::JSON::Object::Ptr StreamConfig::toJson() const {
    // Codes go out as texts that streamConfigFromJson maps back to the same codes, so a record
    // survives a round trip.
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("id", id);
    object->set("enabled", enabled);
    object->set("name", name);
    object->set("server_type", std::string(serverTypeText(server_type)));
    object->set("host", host);
    object->set("port", port);
    object->set("mount", mount);
    object->set("stream_id", stream_id);
    object->set("username", username);
    object->set("password", password);
    object->set("codec", std::string(codecText(codec)));
    object->set("bitrate", bitrate);
    object->set("sample_rate", sample_rate);
    object->set("channels", channels);
    object->set("station_name", station_name);
    object->set("station_desc", station_desc);
    object->set("station_genre", station_genre);
    object->set("station_url", station_url);
    object->set("is_public", is_public);
    return object;
}

bool connectionFieldsDiffer(const StreamConfig& a, const StreamConfig& b) noexcept {
    // The fields are compared one by one rather than with operator==, so a change to the name, the
    // station texts, the id, enabled or is_public leaves a running connection alone.
    return a.server_type != b.server_type || a.host != b.host || a.port != b.port || a.mount != b.mount ||
           a.stream_id != b.stream_id || a.username != b.username || a.password != b.password ||
           a.codec != b.codec || a.bitrate != b.bitrate || a.sample_rate != b.sample_rate ||
           a.channels != b.channels;
}

Poco::JSON::Object::Ptr StreamStatus::toJson() const {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("state", std::string(streamStateText(state)));
    object->set("error_message", error_message);
    object->set("error_code", failure.code);
    object->set("error_args", failure.args.toJson());
    // The casts to Poco::Int64 store the counters as Poco's own 64-bit integer type, whatever type
    // std::int64_t is on the platform.
    object->set("bytes_sent", static_cast<Poco::Int64>(bytes_sent));
    object->set("uptime_seconds", static_cast<Poco::Int64>(uptime_seconds));
    object->set("current_bitrate", current_bitrate);
    return object;
}

StreamConfig streamConfigFromJson(const Poco::JSON::Object::Ptr& object, std::vector<std::string>* notNumbers,
                                  std::vector<std::string>* notFlags) {
    StreamConfig config;
    if (!object) return config;
    // Every fallback is taken from this default-constructed record, so an absent member keeps
    // StreamConfig's own initial value.
    const StreamConfig defaults;
    // The field keeps its default unless the member is a number.
    const auto intMember = [&](const char* key, std::int32_t fallback) {
        std::int32_t value = fallback;
        // Only a member that is present but not a number is listed; an absent member keeps its
        // fallback silently.
        if (readInt(object, key, value) == NumberField::NotANumber && notNumbers) notNumbers->push_back(key);
        return value;
    };
    const auto flagMember = [&](const char* key, bool fallback) {
        bool value = fallback;
        if (readFlag(object, key, value) == FlagField::NotAFlag && notFlags) notFlags->push_back(key);
        return value;
    };
    config.id = intMember("id", defaults.id);
    config.enabled = flagMember("enabled", defaults.enabled);
    config.name = getStringOr(object, "name", defaults.name);
    // The fallback is the default's own text, so an absent server_type passes through
    // serverTypeFromText and comes back as the default code.
    config.server_type = serverTypeFromText(getStringOr(object, "server_type", serverTypeText(defaults.server_type)));
    config.host = getStringOr(object, "host", defaults.host);
    // A port outside 0..65535 is kept modulo 65536, as a 16-bit field stores it.
    config.port = static_cast<std::uint16_t>(static_cast<std::uint32_t>(intMember("port", defaults.port)));
    config.mount = getStringOr(object, "mount", defaults.mount);
    config.stream_id = intMember("stream_id", defaults.stream_id);
    config.username = getStringOr(object, "username", defaults.username);
    config.password = getStringOr(object, "password", defaults.password);
    config.codec = codecFromText(getStringOr(object, "codec", codecText(defaults.codec)));
    config.bitrate = intMember("bitrate", defaults.bitrate);
    config.sample_rate = intMember("sample_rate", defaults.sample_rate);
    config.channels = intMember("channels", defaults.channels);
    config.station_name = getStringOr(object, "station_name", defaults.station_name);
    config.station_desc = getStringOr(object, "station_desc", defaults.station_desc);
    config.station_genre = getStringOr(object, "station_genre", defaults.station_genre);
    config.station_url = getStringOr(object, "station_url", defaults.station_url);
    config.is_public = flagMember("is_public", defaults.is_public);
    return config;
}

std::string getStringOr(const Poco::JSON::Object::Ptr& object, const std::string& key, const std::string& fallback) {
    try {
        // Both a null object and a missing key give the fallback before get is called.
        if (!object || !object->has(key)) return fallback;
        const Poco::Dynamic::Var value = object->get(key);
        // A JSON null arrives as an empty value, which has no text.
        if (value.isEmpty()) return fallback;
        // A string as it is; a number or boolean as its text.
        return value.convert<std::string>();
    } catch (...) {
    }
    // A conversion that throws lands here and also gives the fallback, so the function never
    // throws.
    return fallback;
}

const std::vector<std::int32_t>& codecSampleRates(StreamCodec codec) {
    // A function-local static is initialised once, and safely when several threads ask first.
    static const std::array<std::vector<std::int32_t>, 4> rows = {
        std::vector<std::int32_t>{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, // mp3
        std::vector<std::int32_t>{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}, // ogg_vorbis
        std::vector<std::int32_t>{8000, 12000, 16000, 24000, 48000},                             // opus
        std::vector<std::int32_t>{11025, 16000, 22050, 24000, 32000, 44100, 48000},              // aac
    };
    const auto code = static_cast<std::int32_t>(codec);
    // A code outside 0..3 gets MP3's row, just as codecText gives "mp3" for it.
    return code >= 0 && static_cast<std::size_t>(code) < rows.size() ? rows[static_cast<std::size_t>(code)] : rows[0];
}

std::string checkSampleRate(StreamCodec codec, std::int32_t rate) {
    const std::vector<std::int32_t>& row = codecSampleRates(codec);
    // An empty result means the rate is accepted.
    if (std::find(row.begin(), row.end(), rate) != row.end()) return {};
    std::string text = std::string(codecText(codec)) + " cannot encode at " + std::to_string(rate) + " Hz; it supports ";
    for (std::size_t i = 0; i < row.size(); ++i) {
        // For opus's five rates, i from 1 to 3 adds ", " and i = 4 adds " and ", which gives
        // "8000, 12000, 16000, 24000 and 48000".
        if (i > 0) text += i + 1 == row.size() ? " and " : ", ";
        text += std::to_string(row[i]);
    }
    return text + " Hz";
}

std::vector<std::int32_t> offeredSampleRates(StreamCodec codec) {
    const std::vector<std::int32_t>& row = codecSampleRates(codec);
    std::vector<std::int32_t> offered;
    // The result follows this fixed order, not the row's ascending order: opus gives {48000}, and
    // aac gives {48000, 44100, 32000}.
    for (const std::int32_t rate : {48000, 44100, 32000})
        if (std::find(row.begin(), row.end(), rate) != row.end()) offered.push_back(rate);
    return offered;
}

const std::vector<std::int32_t>& aacBitrateList() {
    // A function-local static, so the returned reference stays valid for the life of the process.
    static const std::vector<std::int32_t> list{64, 96, 128, 160, 192, 256, 320};
    return list;
}

namespace {

bool holdsControlByte(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1F and DEL are refused; bytes from 0x80 up pass, so UTF-8 letters in
        // station texts are kept.
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

} // namespace

std::string checkHostText(const std::string& host) {
    // A host name or address never holds a blank; a line feed would let the address parser take what
    // stands before it while the whole text goes into the log lines that name the server.
    if (host.find(' ') != std::string::npos || holdsControlByte(host))
        return "its host holds a blank, a line break or another control character";
    return {};
}

std::string checkRequestTexts(const StreamConfig& config, std::string* refusedField) {
    // The host is tested first, so a record that fails in several fields names the host.
    if (std::string refusal = checkHostText(config.host); !refusal.empty()) {
        if (refusedField) *refusedField = "host";
        return refusal;
    }
    // The pointers refer to the record's own strings, so the loop recognises the mount by address;
    // this order decides which field is named when several fail.
    const std::pair<const char*, const std::string*> texts[] = {
        {"station_name", &config.station_name}, {"station_desc", &config.station_desc},
        {"station_genre", &config.station_genre}, {"station_url", &config.station_url},
        {"mount", &config.mount}, {"password", &config.password},
    };
    for (const auto& [field, text] : texts) {
        // Only the mount is refused for a blank; station texts and the password may hold spaces.
        const bool blankInMount = text == &config.mount && text->find(' ') != std::string::npos;
        if (blankInMount || holdsControlByte(*text)) {
            if (refusedField) *refusedField = field;
            // For example, a mount of "/a b" gives "its mount holds a blank, a line break or
            // another control character".
            return std::string("its ") + field + " holds " +
                   (text == &config.mount ? "a blank, a line break or another control character"
                                          : "a line break or another control character");
        }
    }
    return {};
}

std::string withoutOuterBlanks(const std::string& text) {
    // Only spaces and tabs are stripped; a carriage return stays, and checkHostText refuses it.
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    // For "  a.b\t", begin is 2 and the last kept index is 4, so the length is 3 and the result is
    // "a.b"; a text of blanks only gives an empty string.
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

} // namespace vantorel
