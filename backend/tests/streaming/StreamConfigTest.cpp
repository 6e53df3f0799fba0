// The stream output records: defaults, JSON forms both ways, the connection fields, the codec rate
// table and its refusal texts.
#include "streaming/StreamConfig.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel {

// Failure messages show records as their JSON text.
void PrintTo(const StreamConfig& config, std::ostream* out) {
    // Google Test looks for PrintTo in the type's own namespace, which is why this sits in
    // vantorel; a failed EXPECT_EQ on records then prints each one's JSON instead of raw bytes.
    config.toJson()->stringify(*out);
}

} // namespace vantorel

namespace {
namespace stream_config_test {
using namespace vantorel;

namespace {

// stringify with no indent writes the object on one line with no spaces, which lets tests compare
// the output with exact text.
std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

// Tests parse only object texts; extracting a different top-level value as an object pointer does
// not succeed.
Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

TEST(StreamConfigTest, DefaultRecordsHoldTheDocumentedValues) {
    const StreamConfig config;
    // Every field is pinned, so changing a default anywhere shows up here and in the tests below
    // that start from a default record.
    EXPECT_EQ(config.id, 1);
    EXPECT_FALSE(config.enabled);
    EXPECT_EQ(config.name, "Stream 1");
    EXPECT_EQ(config.server_type, ServerType::Icecast);
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_EQ(config.port, 8000);
    EXPECT_EQ(config.mount, "/stream");
    EXPECT_EQ(config.stream_id, 1);
    EXPECT_EQ(config.username, "source");
    EXPECT_EQ(config.password, "");
    EXPECT_EQ(config.codec, StreamCodec::Mp3);
    EXPECT_EQ(config.bitrate, 128);
    EXPECT_EQ(config.sample_rate, 48000);
    EXPECT_EQ(config.channels, 2);
    EXPECT_EQ(config.station_name, "Quillbrook Vantorel");
    EXPECT_EQ(config.station_desc, "Quillbrook Vantorel broadcast processor");
    EXPECT_EQ(config.station_genre, "Various");
    EXPECT_EQ(config.station_url, "http://localhost/");
    EXPECT_TRUE(config.is_public);

    const StreamStatus status;
    EXPECT_EQ(status.state, StreamState::Idle);
    EXPECT_EQ(status.error_message, "");
    EXPECT_EQ(status.bytes_sent, 0);
    EXPECT_EQ(status.uptime_seconds, 0);
    // A fresh status reports no traffic, no uptime and no bitrate.
    EXPECT_EQ(status.current_bitrate, 0.0);
}

// The exact text pins every key, every JSON type (the port a number, the flags booleans), the sorted
// key order and the plain-text password.
TEST(StreamConfigTest, ConfigJsonWritesEveryFieldUnderItsKeySorted) {
    // Every field is set away from its default, so a key that is missing or written from the wrong
    // member changes the text.
    StreamConfig config;
    config.id = 4;
    config.enabled = true;
    config.name = "Morning";
    config.server_type = ServerType::ShoutcastV2;
    config.host = "radio.example.org";
    // 65535 is the largest 16-bit port and must appear as a plain number.
    config.port = 65535;
    config.mount = "live";
    config.stream_id = 3;
    config.username = "dj";
    // The embedded quote must come out escaped as a backslash-quote in the JSON text.
    config.password = "s3cr\"et";
    config.codec = StreamCodec::Opus;
    config.bitrate = 96;
    config.sample_rate = 24000;
    config.channels = 1;
    config.station_name = "Name";
    config.station_desc = "Desc";
    config.station_genre = "Jazz";
    config.station_url = "x";
    config.is_public = false;
    EXPECT_EQ(compact(config.toJson()),
              R"({"bitrate":96,"channels":1,"codec":"opus","enabled":true,"host":"radio.example.org","id":4,)"
              R"("is_public":false,"mount":"live","name":"Morning","password":"s3cr\"et","port":65535,)"
              R"("sample_rate":24000,"server_type":"shoutcast_v2","station_desc":"Desc","station_genre":"Jazz",)"
              R"("station_name":"Name","station_url":"x","stream_id":3,"username":"dj"})");
}

TEST(StreamConfigTest, CodesAreWrittenAsTheirTextsAndUnknownCodesAsTheFirstOfTheirTable) {
    struct Case {
        std::int32_t serverType;
        std::int32_t codec;
        const char* serverText;
        const char* codecText;
    };
    // Codes 0 to 2 for server types and 0 to 3 for codecs have texts of their own. Any other code,
    // including negative ones, is written as the first text of its table, so server type 3 or 99
    // writes "icecast" and codec 4, 7 or -1 writes "mp3".
    const Case cases[] = {
        {0, 0, "icecast", "mp3"},       {1, 1, "shoutcast_v1", "ogg_vorbis"},
        {2, 2, "shoutcast_v2", "opus"}, {2, 3, "shoutcast_v2", "aac"},
        {3, 4, "icecast", "mp3"},       {-1, -1, "icecast", "mp3"},
        {99, 7, "icecast", "mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "server type " << c.serverType << ", codec " << c.codec);
        StreamConfig config;
        config.server_type = static_cast<ServerType>(c.serverType);
        config.codec = static_cast<StreamCodec>(c.codec);
        const auto json = config.toJson();
        EXPECT_EQ(json->getValue<std::string>("server_type"), c.serverText);
        EXPECT_EQ(json->getValue<std::string>("codec"), c.codecText);
    }
}

// The failure travels as its code and an object of its values beside the English text, numbers as
// numbers and lists as arrays, for the browser to word; both are empty when nothing failed.
TEST(StreamConfigTest, StatusJsonWritesItsMembersWithTheStateAsTextAndTheFailureAsItsKind) {
    StreamStatus status;
    // Even the default status writes every key, with empty codes and empty argument objects rather
    // than leaving them out.
    EXPECT_EQ(compact(status.toJson()), R"({"blocks_lost":0,"bytes_sent":0,"current_bitrate":0,"error_args":{},)"
                                        R"("error_code":"","error_message":"","state":"idle","title_args":{},)"
                                        R"("title_code":"","uptime_seconds":0})");

    status.state = StreamState::NoAudio;
    status.error_message = "no audio from the engine";
    status.failure = {"no_audio"};
    // These values do not fit in 32 bits, so a narrowing on the way to JSON would change the
    // digits in the text.
    status.bytes_sent = 5000000000; // beyond 32 bits
    status.uptime_seconds = 3000000000;
    status.current_bitrate = 127.5;
    status.blocks_lost = 4000000000;
    // The title failure has its own code and arguments, written next to the stream failure's under
    // title_code and title_args.
    status.title = {"title_answered_late", FailureArgs().set("seconds", 3)};
    EXPECT_EQ(compact(status.toJson()), R"({"blocks_lost":4000000000,"bytes_sent":5000000000,"current_bitrate":127.5,)"
                                        R"("error_args":{},"error_code":"no_audio",)"
                                        R"("error_message":"no audio from the engine","state":"no_audio",)"
                                        R"("title_args":{"seconds":3},"title_code":"title_answered_late",)"
                                        R"("uptime_seconds":3000000000})");

    status.state = StreamState::Error;
    // Argument values keep their kind: the codec becomes a string, the rate a number and the rate
    // list a JSON array.
    status.failure = {"sample_rate_unsupported",
                      FailureArgs().set("codec", "opus").set("rate", 44100).set("rates", std::vector<std::int32_t>{8000, 48000})};
    EXPECT_EQ(compact(status.toJson()->getObject("error_args")), R"({"codec":"opus","rate":44100,"rates":[8000,48000]})");
    // A server's own words reach the page as one line of valid UTF-8.
    status.failure = {"server_rejected", serverArgs("radio.example", 8000).set("answer", "HTTP/1.0 500 \xFF\r\nX")};
    // The invalid byte and the carriage return and line feed each come out as a question mark, so
    // the answer stays on one line and the JSON holds valid UTF-8.
    EXPECT_EQ(compact(status.toJson()->getObject("error_args")),
              R"({"answer":"HTTP/1.0 500 ???X","host":"radio.example","port":8000})");

    const std::pair<std::int32_t, const char*> states[] = {
        {0, "idle"}, {1, "connecting"}, {2, "connected"}, {3, "no_audio"}, {4, "error"}, {5, "idle"}, {-1, "idle"}};
    for (const auto& [code, text] : states) {
        status.state = static_cast<StreamState>(code);
        EXPECT_EQ(status.toJson()->getValue<std::string>("state"), text) << "state " << code;
    }
}

TEST(StreamConfigTest, ReadingFollowsTheLenientRules) {
    struct Case {
        const char* what;
        // Each case's expected record is a default record changed by expect; the defaults lambda
        // changes nothing.
        const char* json; // null: no object at all
        std::function<void(StreamConfig&)> expect;
    };
    const auto defaults = [](StreamConfig&) {};
    // Codec and server type texts are matched exactly and in lower case, so "MP3" and "ICECAST"
    // keep the defaults. A number given for either is read as its text, for example "1", which
    // matches nothing. The port is read as a wider integer and cut to 16 bits: 70000 - 65536 =
    // 4464, and -1 becomes 65535. A text member given as a number takes that number's text.
    const Case cases[] = {
        {"no object", nullptr, defaults},
        {"empty object", "{}", defaults},
        {"an id alone keeps output 1's name and mount", R"({"id": 3})", [](StreamConfig& c) { c.id = 3; }},
        {"codec Vorbis is no known text", R"({"codec": "Vorbis"})", defaults},
        {"codec MP3 is no known text", R"({"codec": "MP3"})", defaults},
        {"codec ogg", R"({"codec": "ogg"})", [](StreamConfig& c) { c.codec = StreamCodec::OggVorbis; }},
        {"codec vorbis", R"({"codec": "vorbis"})", [](StreamConfig& c) { c.codec = StreamCodec::OggVorbis; }},
        {"codec ogg_vorbis", R"({"codec": "ogg_vorbis"})", [](StreamConfig& c) { c.codec = StreamCodec::OggVorbis; }},
        {"codec opus", R"({"codec": "opus"})", [](StreamConfig& c) { c.codec = StreamCodec::Opus; }},
        {"codec aac", R"({"codec": "aac"})", [](StreamConfig& c) { c.codec = StreamCodec::Aac; }},
        {"codec as the number 1 reads as the text 1", R"({"codec": 1})", defaults},
        {"server type ShoutCast_v1 is no known text", R"({"server_type": "ShoutCast_v1"})", defaults},
        {"server type ICECAST is no known text", R"({"server_type": "ICECAST"})", defaults},
        {"server type empty", R"({"server_type": ""})", defaults},
        {"server type shoutcast_v1", R"({"server_type": "shoutcast_v1"})",
         [](StreamConfig& c) { c.server_type = ServerType::ShoutcastV1; }},
        {"server type shoutcast_v2", R"({"server_type": "shoutcast_v2"})",
         [](StreamConfig& c) { c.server_type = ServerType::ShoutcastV2; }},
        {"server type as the number 2 reads as the text 2", R"({"server_type": 2})", defaults},
        {"port above 16 bits keeps the low bits", R"({"port": 70000})", [](StreamConfig& c) { c.port = 4464; }},
        {"port -1 wraps", R"({"port": -1})", [](StreamConfig& c) { c.port = 65535; }},
        {"name null", R"({"name": null})", defaults},
        {"name as a number", R"({"name": 5})", [](StreamConfig& c) { c.name = "5"; }},
        {"empty texts stay empty", R"({"name": "", "host": "", "station_url": ""})",
         [](StreamConfig& c) { c.name = c.host = c.station_url = ""; }},
        {"nothing is clamped", R"({"id": 12, "sample_rate": 96000, "channels": 6, "bitrate": -5})",
         [](StreamConfig& c) {
             c.id = 12;
             c.sample_rate = 96000;
             c.channels = 6;
             c.bitrate = -5;
         }},
        {"unusable members give their defaults", R"({"id": [1], "enabled": null, "port": {}, "mount": null})", defaults},
        {"every member",
         R"({"id": 8, "enabled": true, "name": "Late", "server_type": "shoutcast_v1", "host": "10.0.0.9",)"
         R"("port": 8010, "mount": "/late", "stream_id": 2, "username": "admin", "password": "pw",)"
         R"("codec": "aac", "bitrate": 64, "sample_rate": 44100, "channels": 1, "station_name": "N",)"
         R"("station_desc": "D", "station_genre": "G", "station_url": "http://radio/", "is_public": false})",
         [](StreamConfig& c) {
             c.id = 8;
             c.enabled = true;
             c.name = "Late";
             c.server_type = ServerType::ShoutcastV1;
             c.host = "10.0.0.9";
             c.port = 8010;
             c.mount = "/late";
             c.stream_id = 2;
             c.username = "admin";
             c.password = "pw";
             c.codec = StreamCodec::Aac;
             c.bitrate = 64;
             c.sample_rate = 44100;
             c.channels = 1;
             c.station_name = "N";
             c.station_desc = "D";
             c.station_genre = "G";
             c.station_url = "http://radio/";
             c.is_public = false;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamConfig expected;
        c.expect(expected);
        // A null text gives an empty object pointer, so reading from no object at all is tested as
        // well.
        const Poco::JSON::Object::Ptr object = c.json != nullptr ? parseObject(c.json) : Poco::JSON::Object::Ptr();
        // Comparing whole records means a wrong case also catches members changed that it did not
        // mention.
        EXPECT_EQ(streamConfigFromJson(object), expected);
    }
}

// A number member that is there but is no number keeps its default and is named: a message is then
// refused, a restore says what it did not take. Plain decimal texts are the numbers they say.
TEST(StreamConfigTest, NumberMembersThatAreNoNumbersKeepTheirDefaultsAndAreNamed) {
    std::vector<std::string> notNumbers;
    const StreamConfig config = streamConfigFromJson(
        parseObject(R"({"id": "3", "port": "0,5", "stream_id": null, "bitrate": "NaN", "sample_rate": "44100",)"
                    R"("channels": true, "name": "Kept"})"),
        &notNumbers);
    StreamConfig expected;
    expected.id = 3;
    expected.sample_rate = 44100;
    expected.name = "Kept";
    EXPECT_EQ(config, expected);
    // The list holds only number members that were present but unusable, never members that were
    // absent.
    EXPECT_EQ(notNumbers, (std::vector<std::string>{"port", "stream_id", "bitrate", "channels"}));

    // The list is cleared first so the second check sees only what that call added.
    notNumbers.clear();
    streamConfigFromJson(parseObject(R"({"id": 2, "port": 8010})"), &notNumbers);
    EXPECT_TRUE(notNumbers.empty());
}

TEST(StreamConfigTest, OggAndVorbisAreWrittenBackAsOggVorbis) {
    for (const char* text : {"ogg", "vorbis"}) {
        // Both short codec texts read as Vorbis, so writing the record back gives the single text
        // ogg_vorbis, not the one that was read.
        const StreamConfig config = streamConfigFromJson(parseObject(std::string(R"({"codec": ")") + text + "\"}"));
        EXPECT_EQ(config.toJson()->getValue<std::string>("codec"), "ogg_vorbis") << text;
    }
}

// Generated records with every field drawn over its whole range (edge values often), texts with
// quotes, backslashes, slashes, control characters (NUL too) and multi-byte characters, written to text and
// read back.
TEST(StreamConfigTest, WrittenRecordsReadBackEqual) {
    // A fixed seed draws the same 2000 records on every run, so a failure can be repeated.
    std::mt19937 random(20261214);
    const std::vector<std::int32_t> edgeInts = {std::numeric_limits<std::int32_t>::min(), -1, 0, 1, 8,
                                                std::numeric_limits<std::int32_t>::max()};
    const auto anyInt = [&] {
        // One draw in four comes from the edge values, so the limits of the 32-bit range and small
        // numbers turn up often next to random ones.
        if (random() % 4 == 0) return edgeInts[random() % edgeInts.size()];
        return static_cast<std::int32_t>(random());
    };
    // The pieces mix characters JSON must escape, a NUL byte, two-, three- and four-byte UTF-8
    // sequences and fragments of JSON syntax, so a writer that fails to escape a string would
    // produce text that no longer reads back equal.
    const std::vector<std::string> pieces = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                             std::string(1, '\0'), "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5",
                                             "{}", "[", ",", ":", "null", "true"};
    const auto anyText = [&] {
        std::string text;
        // Lengths run from 0 to 11 pieces, so empty texts appear about one time in twelve.
        const std::size_t length = random() % 12; // empty texts included
        for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        return text;
    };
    for (int round = 0; round < 2000; ++round) {
        StreamConfig config;
        config.id = anyInt();
        config.enabled = random() % 2 == 0;
        config.name = anyText();
        // Only known server types and codecs are drawn, because an unknown code is written as the
        // first text of its table and would read back as a different record.
        config.server_type = static_cast<ServerType>(random() % 3);
        config.host = anyText();
        // Rounds 0 and 1 pin the port extremes 0 and 65535; later rounds draw from the whole
        // 16-bit range.
        config.port = static_cast<std::uint16_t>(round < 2 ? round * 65535 : random() % 65536);
        config.mount = anyText();
        config.stream_id = anyInt();
        config.username = anyText();
        config.password = anyText();
        config.codec = static_cast<StreamCodec>(random() % 4);
        config.bitrate = anyInt();
        config.sample_rate = anyInt();
        config.channels = anyInt();
        config.station_name = anyText();
        config.station_desc = anyText();
        config.station_genre = anyText();
        config.station_url = anyText();
        config.is_public = random() % 2 == 0;

        const std::string text = compact(config.toJson());
        // ASSERT stops at the first record that does not survive and prints the written text, so
        // the failing case is visible.
        ASSERT_EQ(streamConfigFromJson(parseObject(text)), config) << text;
    }
}

TEST(StreamConfigTest, OnlyConnectionFieldsForceAReconnect) {
    struct Case {
        const char* field;
        std::function<void(StreamConfig&)> change;
        bool reconnects;
    };
    const Case cases[] = {
        {"id", [](StreamConfig& c) { c.id = 2; }, false},
        {"enabled", [](StreamConfig& c) { c.enabled = true; }, false},
        {"name", [](StreamConfig& c) { c.name = "Other"; }, false},
        {"server_type", [](StreamConfig& c) { c.server_type = ServerType::ShoutcastV1; }, true},
        {"host", [](StreamConfig& c) { c.host = "10.1.1.1"; }, true},
        {"port", [](StreamConfig& c) { c.port = 8001; }, true},
        {"mount", [](StreamConfig& c) { c.mount = "/other"; }, true},
        {"stream_id", [](StreamConfig& c) { c.stream_id = 2; }, true},
        {"username", [](StreamConfig& c) { c.username = "admin"; }, true},
        {"password", [](StreamConfig& c) { c.password = "new"; }, true},
        {"codec", [](StreamConfig& c) { c.codec = StreamCodec::Aac; }, true},
        {"bitrate", [](StreamConfig& c) { c.bitrate = 192; }, true},
        {"sample_rate", [](StreamConfig& c) { c.sample_rate = 44100; }, true},
        {"channels", [](StreamConfig& c) { c.channels = 1; }, true},
        {"station_name", [](StreamConfig& c) { c.station_name = "Other"; }, false},
        {"station_desc", [](StreamConfig& c) { c.station_desc = "Other"; }, false},
        {"station_genre", [](StreamConfig& c) { c.station_genre = "Other"; }, false},
        {"station_url", [](StreamConfig& c) { c.station_url = "http://other/"; }, false},
        {"is_public", [](StreamConfig& c) { c.is_public = false; }, false},
    };
    // Two default records must not count as differing, which rules out a comparison that reports a
    // difference when nothing changed.
    const StreamConfig before;
    EXPECT_FALSE(connectionFieldsDiffer(before, StreamConfig{}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        StreamConfig after = before;
        c.change(after);
        // This guards the table itself: a change that leaves the record equal, such as setting a
        // flag to its default, would make the reconnect check prove nothing.
        ASSERT_NE(after, before) << "the change must change the record";
        // Both argument orders are checked, so the comparison must give the same answer whichever
        // record is passed first.
        EXPECT_EQ(connectionFieldsDiffer(before, after), c.reconnects);
        EXPECT_EQ(connectionFieldsDiffer(after, before), c.reconnects);
    }
}

TEST(StreamConfigTest, GetStringOrReadsTextsNumbersAndFlags) {
    const auto object = parseObject(R"({"text": "abc", "empty": "", "int": 5, "negative": -7, "real": 2.5,)"
                                    R"("yes": true, "no": false, "nothing": null})");
    // Numbers and booleans come back as their JSON text, an empty text stays empty, and only a
    // missing or null member gives the fallback.
    const std::pair<const char*, const char*> cases[] = {
        {"absent", "fallback"}, {"text", "abc"}, {"empty", ""},    {"int", "5"},          {"negative", "-7"},
        {"real", "2.5"},        {"yes", "true"}, {"no", "false"}, {"nothing", "fallback"},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(getStringOr(object, key, "fallback"), expected) << key;
    // An empty object pointer is also accepted and gives the fallback rather than being read.
    EXPECT_EQ(getStringOr(Poco::JSON::Object::Ptr(), "text", "fallback"), "fallback");
}

TEST(StreamConfigTest, CodecRowsAreTheTableAscending) {
    const std::vector<std::int32_t> mp3 = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    // Codecs 0 and 1 share the mp3 row, and so does any code outside 0 to 3, such as 7 or -1. Opus
    // and aac have narrower rows, each in ascending order.
    const std::pair<std::int32_t, std::vector<std::int32_t>> rows[] = {
        {0, mp3},
        {1, mp3},
        {2, {8000, 12000, 16000, 24000, 48000}},
        {3, {11025, 16000, 22050, 24000, 32000, 44100, 48000}},
        {7, mp3},
        {-1, mp3},
    };
    for (const auto& [code, row] : rows) {
        EXPECT_EQ(codecSampleRates(static_cast<StreamCodec>(code)), row) << "codec " << code;
        // Every rate of a row is accepted by the check built on it.
        for (const std::int32_t rate : row)
            EXPECT_EQ(checkSampleRate(static_cast<StreamCodec>(code), rate), "") << "codec " << code << " at " << rate;
    }
}

// A refusal names the codec by its JSON text, the rejected rate and the whole row, joined with
// commas and a final "and"; an accepted rate gives an empty text.
TEST(StreamConfigTest, RefusalTextsNameTheCodecAndItsRates) {
    struct Case {
        std::int32_t codec;
        std::int32_t rate;
        const char* text;
    };
    // Zero and negative rates get the same refusal as any other rate outside the row, and an
    // unknown codec code is named "mp3" because it reads the mp3 row.
    const Case cases[] = {
        {2, 44100, "opus cannot encode at 44100 Hz; it supports 8000, 12000, 16000, 24000 and 48000 Hz"},
        {3, 8000, "aac cannot encode at 8000 Hz; it supports 11025, 16000, 22050, 24000, 32000, 44100 and 48000 Hz"},
        {0, 44100, ""},
        {7, 96000,
         "mp3 cannot encode at 96000 Hz; it supports 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and "
         "48000 Hz"},
        {1, -1,
         "ogg_vorbis cannot encode at -1 Hz; it supports 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and "
         "48000 Hz"},
        {1, 0,
         "ogg_vorbis cannot encode at 0 Hz; it supports 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and "
         "48000 Hz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(checkSampleRate(static_cast<StreamCodec>(c.codec), c.rate), c.text)
            << "codec " << c.codec << " at " << c.rate;
}

TEST(StreamConfigTest, OfferedRatesAreThoseOfTheCommonThreeTheCodecSupports) {
    // The offer keeps 48000, 44100 and 32000 in that order and drops those outside the codec's
    // row, which leaves opus with 48000 alone. An unknown code offers the mp3 row's three.
    const std::vector<std::int32_t> three = {48000, 44100, 32000};
    EXPECT_EQ(offeredSampleRates(StreamCodec::Mp3), three);
    EXPECT_EQ(offeredSampleRates(StreamCodec::OggVorbis), three);
    EXPECT_EQ(offeredSampleRates(StreamCodec::Aac), three);
    EXPECT_EQ(offeredSampleRates(StreamCodec::Opus), std::vector<std::int32_t>{48000});
    EXPECT_EQ(offeredSampleRates(static_cast<StreamCodec>(9)), three);
}

} // namespace

// A host is a name or an address: no blank and no control byte, wherever it stands. Blanks at either
// end are what a form or a hand-edited settings file leaves; they are taken off before the check.
TEST(StreamConfigTest, AHostWithABlankOrAControlByteIsRefused) {
    // The same refusal text comes from the single-host check and from the check of a whole record.
    const std::string refusal = "its host holds a blank, a line break or another control character";
    // Multi-byte UTF-8 and IPv6 forms are accepted; a blank or a control byte anywhere is refused,
    // including a trailing blank, a leading tab, NUL and byte 0x7F.
    const struct {
        std::string host;
        bool refused;
    } hosts[] = {
        {"127.0.0.1", false},
        {"radio.example", false},
        {"::1", false},
        {"r\xC3\xA4" "dio.example", false},
        {"", false}, // nothing to refuse; the connection fails on its own
        {"127.0.0.1\n2026-12-15 00:00:00 [ERROR] forged", true},
        {"127.0.0.1\r", true},
        {"radio example", true},
        {"radio.example ", true},
        {"\tradio.example", true},
        {std::string("radio\0.example", 14), true},
        {"radio\x7F", true},
    };
    for (const auto& h : hosts) {
        SCOPED_TRACE(h.host);
        StreamConfig config;
        config.host = h.host;
        // The mount is refused as well, so the record check shows which text is checked first.
        config.mount = "/a b"; // refused too, but the host is named first
        EXPECT_EQ(checkHostText(h.host), h.refused ? refusal : "");
        if (h.refused) EXPECT_EQ(checkRequestTexts(config), refusal);
        else EXPECT_EQ(checkRequestTexts(config).rfind("its mount ", 0), 0u);
    }

    // Only spaces and tabs are taken off the two ends. A trailing line feed stays, so the host
    // check still refuses it, and blanks inside the text stay too. Text made only of blanks
    // becomes empty.
    const std::pair<std::string, std::string> trimmed[] = {
        {" 127.0.0.1 ", "127.0.0.1"}, {"\t radio.example\t", "radio.example"}, {"   ", ""},
        {" radio example ", "radio example"}, {"radio.example\n", "radio.example\n"}, {"", ""},
    };
    for (const auto& [stored, taken] : trimmed) EXPECT_EQ(withoutOuterBlanks(stored), taken) << stored;
}

} // namespace stream_config_test
} // namespace
