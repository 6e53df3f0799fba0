#include "streaming/protocols/IcecastClient.h"

#include "support/Deadline.h"
#include "support/DelayingRelay.h"
#include "support/FileBytes.h"
#include "support/IcecastServer.h"
#include "support/LogTap.h"
#include "support/PacedSource.h"
#include "support/Peers.h"
#include "support/ToneShare.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace icecast_client_live_test {
using namespace vantorel;
using test::IcecastServer;

using vantorel::test::readBytes;

namespace {

constexpr double kToneHz = 1000.0;
constexpr int kDecodeRate = 48000;

enum class Tone { Mp3, Opus, Vorbis };

// A tone file made by ffmpeg: MP3 at 128 kbps, Ogg Opus or Ogg Vorbis, all stereo.
std::vector<std::uint8_t> toneFile(const test::TemporaryFolder& folder, Tone kind, int seconds) {
    const bool opus = kind == Tone::Opus;
    const std::string path = folder.file(opus ? "tone.opus" : kind == Tone::Vorbis ? "tone.ogg" : "tone.mp3");
    std::vector<std::string> args{"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=1000:sample_rate=" + std::string(opus ? "48000" : "44100") +
                                      ":duration=" + std::to_string(seconds),
                                  "-ac", "2", "-b:a", "128k"};
    if (opus) {
        args.insert(args.end(), {"-c:a", "libopus", "-f", "ogg", path});
    } else if (kind == Tone::Vorbis) {
        args.insert(args.end(), {"-c:a", "libvorbis", "-f", "ogg", path});
    } else {
        // No tags in front: the file is sent in a loop, and a tag in the middle of a stream is noise.
        args.insert(args.end(), {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3", path});
    }
    const test::PeerResult made = test::runPeer("ffmpeg", args);
    if (made.exitCode != 0) ADD_FAILURE() << "ffmpeg could not make the tone: " << made.output;
    return readBytes(path);
}

// The input options of a listener to an MP3 mount. ffmpeg given an MP3 stream of unknown format reads
// some 8 s of it at the stream's pace before it settles on MP3; a player told the format by the mount's
// type starts at once, and so does this listener.
const std::vector<std::string> kMp3Input{"-f", "mp3"};

// What a listener joining now decodes in `seconds`, mono at 48 kHz; `input`: its input options.
std::vector<float> listen(const IcecastServer& server, const std::string& mount, const test::TemporaryFolder& folder,
                          int seconds, const std::vector<std::string>& input = {}) {
    const std::string path = folder.file("heard.raw");
    std::vector<std::string> args{"-nostdin", "-v", "error", "-y", "-rw_timeout", "10000000"};
    args.insert(args.end(), input.begin(), input.end());
    args.insert(args.end(), {"-i", server.url(mount), "-t", std::to_string(seconds), "-ac", "1", "-ar",
                             std::to_string(kDecodeRate), "-f", "f32le", path});
    const test::PeerResult heard = test::runPeer("ffmpeg", args);
    EXPECT_EQ(heard.exitCode, 0) << heard.output;
    return test::readRawFloat(path);
}

// The title that /status-json.xsl shows for the mount (one source: an object; several: a list).
std::string statusTitle(const IcecastServer& server, const std::string& mount) {
    Poco::JSON::Object::Ptr stats;
    try {
        Poco::JSON::Parser parser;
        stats = parser.parse(server.statusJson()).extract<Poco::JSON::Object::Ptr>()->getObject("icestats");
    } catch (const Poco::Exception&) {
        // icecast2 now and then serves a status page that is no valid JSON while a source comes or goes;
        // the caller asks again.
        return {};
    }
    if (!stats || !stats->has("source")) return {};
    std::vector<Poco::JSON::Object::Ptr> sources;
    if (auto list = stats->getArray("source")) {
        for (std::size_t i = 0; i < list->size(); ++i) sources.push_back(list->getObject(static_cast<unsigned>(i)));
    } else {
        sources.push_back(stats->getObject("source"));
    }
    for (const auto& source : sources) {
        if (source && source->optValue<std::string>("listenurl", "") == server.url(mount)) {
            return source->optValue<std::string>("title", "");
        }
    }
    return {};
}

// Asks again until `done`, within 20 s.
template <class Done>
bool waitForBounded(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool waitForStatusTitle(const IcecastServer& server, const std::string& mount, const std::string& title) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (statusTitle(server, mount) == title) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

StreamConfig sourceConfig(const IcecastServer& server, const std::string& mount, StreamCodec codec) {
    StreamConfig config;
    config.id = 1;
    config.host = "127.0.0.1";
    config.port = server.port();
    config.mount = mount;
    config.username = "source";
    config.password = IcecastServer::kSourcePassword;
    config.codec = codec;
    config.bitrate = 128;
    config.sample_rate = codec == StreamCodec::Opus ? 48000 : 44100;
    config.channels = 2;
    return config;
}

// The first non-empty ICY metadata block a listener of the mount gets (what players read the title
// from): "StreamTitle='...';" and whatever else the server put there.
std::string icyMetadata(const IcecastServer& server, const std::string& mount) {
    Poco::Net::StreamSocket socket;
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", server.port()), Poco::Timespan(5, 0));
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    const std::string request = "GET " + mount + " HTTP/1.0\r\nIcy-MetaData: 1\r\n\r\n";
    socket.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string received;
    char buffer[16384];
    std::size_t bodyStart = std::string::npos;
    std::size_t metaint = 0;
    // Within the bound a listener takes for a few metadata intervals of a 128 kbps stream.
    while (received.size() < (1u << 20)) {
        const int n = socket.receiveBytes(buffer, sizeof buffer);
        if (n < 1) break;
        received.append(buffer, static_cast<std::size_t>(n));
        if (bodyStart == std::string::npos) {
            const std::size_t end = received.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            bodyStart = end + 4;
            const std::size_t at = received.find("icy-metaint:");
            if (at == std::string::npos || at > end) return {};
            metaint = std::stoul(received.substr(at + 12, received.find("\r\n", at) - at - 12));
        }
        // Walk the blocks: metaint bytes of audio, a length byte (x16), the metadata.
        std::size_t at = bodyStart;
        while (at + metaint < received.size()) {
            const std::size_t length = 16u * static_cast<unsigned char>(received[at + metaint]);
            if (at + metaint + 1 + length > received.size()) break;
            if (length > 0) return received.substr(at + metaint + 1, length).c_str(); // padded with zero bytes
            at += metaint + 1;
        }
    }
    return {};
}

// Title threads end within their own time-outs; the deadline turns a regression into a failure with a
// message instead of a hung test.
void waitForTitleThreads() {
    test::Deadline deadline("waiting for the title-update threads", std::chrono::seconds(30));
    StreamClient::waitForTitleUpdates(std::chrono::seconds(40)); // the deadline above reports first
}

} // namespace

TEST(IcecastLive, SourceLoginAndItsRefusals) {
    VANTOREL_REQUIRE_PEER("icecast2");
    IcecastServer server;
    IcecastClient first;
    std::string error;
    ASSERT_TRUE(first.connect(sourceConfig(server, "/busy.mp3", StreamCodec::Mp3), "audio/mpeg", error))
        << error << server.errorLog();

    StreamConfig wrong = sourceConfig(server, "/other.mp3", StreamCodec::Mp3);
    wrong.password = "not-the-password";
    IcecastClient second;
    EXPECT_FALSE(second.connect(wrong, "audio/mpeg", error));
    EXPECT_EQ(error, "Icecast authentication failed (HTTP 401)");

    IcecastClient third;
    EXPECT_FALSE(third.connect(sourceConfig(server, "/busy.mp3", StreamCodec::Mp3), "audio/mpeg", error));
    EXPECT_EQ(error, "Icecast mountpoint forbidden or in use (HTTP 403)");
    EXPECT_TRUE(first.isConnected());
}

TEST(IcecastLive, Mp3ToneAndTitlesReachListeners) {
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    test::ScopedLogTap tap({"vantorel.stream.1"});
    test::TemporaryFolder folder;
    IcecastServer server;
    const std::string mount = "/tone.mp3";
    std::vector<std::uint8_t> mp3 = toneFile(folder, Tone::Mp3, 10);
    ASSERT_FALSE(mp3.empty());

    IcecastClient client;
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(sourceConfig(server, mount, StreamCodec::Mp3), "audio/mpeg", error)) << error;
    test::PacedSource source(client, std::move(mp3), 128000 / 8.0, true);

    // A title with an e acute: taken, and kept in UTF-8 by the server.
    const std::string accented = "Caf\xC3\xA9 Trio - \xC3\x89t\xC3\xA9";
    source.sendTitle(accented);
    const std::string label = "Stream #1: Icecast at 127.0.0.1:" + std::to_string(server.port()) + mount;
    ASSERT_TRUE(tap->waitFor(label + " accepted the title update (Metadata update successful)"))
        << tap->dump() << server.errorLog();
    EXPECT_TRUE(waitForStatusTitle(server, mount, accented)) << statusTitle(server, mount);

    // A listener joining now hears the tone.
    const std::vector<float> heard = listen(server, mount, folder, 4, kMp3Input);
    ASSERT_GE(heard.size(), static_cast<std::size_t>(3 * kDecodeRate)) << "too little audio reached the listener";
    const test::ToneShare tone = test::toneShare(heard, kToneHz, kDecodeRate, kDecodeRate / 4);
    EXPECT_GT(tone.share, 0.9);
    EXPECT_GT(tone.rms, 0.05);

    // Listeners get titles as ICY metadata in ISO-8859-1 (a stock mount's charset): the accented letters as
    // Latin-1 bytes, never a numeric reference.
    EXPECT_EQ(icyMetadata(server, mount), "StreamTitle='Caf\xE9 Trio - \xC9t\xE9';");
    // A typographic apostrophe and dash reach them as their ASCII look-alikes, the page reading the same.
    source.sendTitle("Don\xE2\x80\x99t Stop \xE2\x80\x93 Live");
    ASSERT_TRUE(waitForStatusTitle(server, mount, "Don't Stop - Live")) << statusTitle(server, mount);
    EXPECT_EQ(icyMetadata(server, mount), "StreamTitle='Don't Stop - Live';");
    // A field's end that only the folding makes (a typographic apostrophe before a semicolon) is defused too.
    source.sendTitle("Rock\xE2\x80\x99;Roll");
    ASSERT_TRUE(waitForStatusTitle(server, mount, "Rock' ;Roll")) << statusTitle(server, mount);
    EXPECT_EQ(icyMetadata(server, mount), "StreamTitle='Rock' ;Roll';");
    EXPECT_EQ(server.errorLog().find("converting metadata from UTF-8"), std::string::npos) << server.errorLog();

    const std::string ascii = "Tone Artist - Test Tone";
    source.sendTitle(ascii);
    ASSERT_TRUE(waitForStatusTitle(server, mount, ascii)) << statusTitle(server, mount);
    const test::PeerResult icy = test::runPeer(
        "ffmpeg", {"-nostdin", "-icy", "1", "-v", "verbose", "-rw_timeout", "10000000", "-f", "mp3", "-i",
                   server.url(mount), "-t", "2", "-f", "null", "-"});
    EXPECT_NE(icy.output.find("StreamTitle: " + ascii), std::string::npos) << icy.output;

    // A quote and a semicolon cannot end the title's field for listeners (the forged field stays part of the
    // title), and a title longer than the server's request can hold is shortened to what it takes rather
    // than refused.
    source.sendTitle("A - B';StreamUrl='http://forged.example/");
    ASSERT_TRUE(waitForStatusTitle(server, mount, "A - B' ;StreamUrl='http://forged.example/")) << statusTitle(server, mount);
    EXPECT_EQ(icyMetadata(server, mount), "StreamTitle='A - B' ;StreamUrl='http://forged.example/';");
    const std::string longTitle(6000, 'L');
    source.sendTitle(longTitle);
    const std::size_t room =
        IcecastClient::songBytes(mount, "source", IcecastServer::kSourcePassword, TitleCharset::Latin1);
    EXPECT_TRUE(waitForStatusTitle(server, mount, std::string(room, 'L'))) << statusTitle(server, mount).size();

    // A line break or a NUL cannot end the field or cut the title: each becomes a blank.
    source.sendTitle(std::string("line1\r\nline2 \0 and\tmore", 23));
    ASSERT_TRUE(waitForStatusTitle(server, mount, "line1 line2   and more")) << statusTitle(server, mount);
    EXPECT_EQ(icyMetadata(server, mount), "StreamTitle='line1 line2   and more';");

    // An empty title reaches the listeners as one: the last title is over.
    source.sendTitle("");
    EXPECT_TRUE(waitForBounded([&] { return icyMetadata(server, mount) == "StreamTitle='';"; }))
        << icyMetadata(server, mount);
    EXPECT_EQ(source.failure(), "");
    waitForTitleThreads();
}

// Listeners of an Ogg Vorbis stream read the title from the stream's comments, where a quote ends nothing:
// the title reaches the server and the listeners as typed, quotes included.
TEST(IcecastLive, AVorbisStreamsTitleKeepsItsQuotes) {
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    test::ScopedLogTap tap({"vantorel.stream.1"});
    test::TemporaryFolder folder;
    IcecastServer server;
    const std::string mount = "/tone.ogg";
    constexpr int kSeconds = 12;
    std::vector<std::uint8_t> vorbis = toneFile(folder, Tone::Vorbis, kSeconds);
    ASSERT_FALSE(vorbis.empty());
    const double bytesPerSecond = static_cast<double>(vorbis.size()) / kSeconds;
    IcecastClient client;
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(sourceConfig(server, mount, StreamCodec::OggVorbis), "audio/ogg", error)) << error;
    test::PacedSource source(client, std::move(vorbis), bytesPerSecond, true);
    // Two seconds of the stream out first: icecast2 given a title while it still takes an Ogg stream's
    // headers serves the mount nothing.
    ASSERT_TRUE(waitForBounded([&] { return source.bytesSent() >= 2 * bytesPerSecond; }));
    const std::string title = "Don't Stop - It's 'Live'";
    source.sendTitle(title);
    const std::string label = "Stream #1: Icecast at 127.0.0.1:" + std::to_string(server.port()) + mount;
    ASSERT_TRUE(tap->waitFor(label + " accepted the title update (Metadata update successful)"))
        << tap->dump() << server.errorLog();
    EXPECT_TRUE(waitForStatusTitle(server, mount, title)) << statusTitle(server, mount);
    // A listener joining now gets the comments with the title as typed.
    const test::PeerResult probe = test::runPeer(
        "ffprobe", {"-v", "error", "-rw_timeout", "10000000", "-show_entries", "stream_tags", "-of", "default=nw=1",
                    server.url(mount)});
    EXPECT_NE(probe.output.find("TAG:title=" + title + "\n"), std::string::npos) << probe.output;
    EXPECT_EQ(source.failure(), "");
    waitForTitleThreads();
}

// icecast2 behind a relay that hands its answers to title updates on 3 s late: the title is applied at
// once (the status page shows it), and the log says it was taken, answered after 3 s, not that it was
// refused for want of an answer.
TEST(IcecastLive, ATitleAnsweredLateIsReportedAsTakenAndHowLate) {
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    test::ScopedLogTap tap({"vantorel.stream.1"});
    test::TemporaryFolder folder;
    IcecastServer server;
    test::DelayingRelay relay(server.port(), "GET /admin/metadata", std::chrono::milliseconds(3200));
    const std::string mount = "/late.mp3";
    std::vector<std::uint8_t> mp3 = toneFile(folder, Tone::Mp3, 10);
    ASSERT_FALSE(mp3.empty());
    StreamConfig config = sourceConfig(server, mount, StreamCodec::Mp3);
    config.port = relay.port();
    IcecastClient client;
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(config, "audio/mpeg", error)) << error << server.errorLog();
    test::PacedSource source(client, std::move(mp3), 128000 / 8.0, true);
    const std::string title = "Late Artist - Late Title";
    source.sendTitle(title);
    EXPECT_TRUE(waitForStatusTitle(server, mount, title)) << statusTitle(server, mount);
    const std::string label = "Stream #1: Icecast at 127.0.0.1:" + std::to_string(relay.port()) + mount;
    EXPECT_TRUE(tap->waitFor(label + " accepted the title update (Metadata update successful), answered after 3 s"))
        << tap->dump();
    EXPECT_EQ(relay.delayed(), 1u);
    EXPECT_EQ(source.failure(), "");
    waitForTitleThreads();
}

// The server decodes the mount it is given in the title request: one whose "&" would start a parameter
// of its own still names its mount, and the title lands there.
TEST(IcecastLive, TitlesReachAMountThatHoldsQueryCharacters) {
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    test::ScopedLogTap tap({"vantorel.stream.1"});
    test::TemporaryFolder folder;
    IcecastServer server;
    const std::string mount = "/news&song=forged.mp3";
    std::vector<std::uint8_t> mp3 = toneFile(folder, Tone::Mp3, 10);
    ASSERT_FALSE(mp3.empty());

    IcecastClient client;
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(sourceConfig(server, mount, StreamCodec::Mp3), "audio/mpeg", error)) << error;
    test::PacedSource source(client, std::move(mp3), 128000 / 8.0, true);
    const std::string title = "Mount Artist - Query Title";
    source.sendTitle(title);
    const std::string label = "Stream #1: Icecast at 127.0.0.1:" + std::to_string(server.port()) + mount;
    ASSERT_TRUE(tap->waitFor(label + " accepted the title update (Metadata update successful)"))
        << tap->dump() << server.errorLog();
    EXPECT_TRUE(waitForStatusTitle(server, mount, title)) << statusTitle(server, mount);
    EXPECT_EQ(source.failure(), "");
    waitForTitleThreads();
}

TEST(IcecastLive, OggOpusLateListenerDecodesAndTitlesAreRefused) {
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    test::ScopedLogTap tap({"vantorel.stream.1"});
    test::TemporaryFolder folder;
    IcecastServer server;
    const std::string mount = "/tone.opus";
    constexpr int kSeconds = 12;
    std::vector<std::uint8_t> opus = toneFile(folder, Tone::Opus, kSeconds);
    ASSERT_FALSE(opus.empty());
    const double bytesPerSecond = static_cast<double>(opus.size()) / kSeconds;

    IcecastClient client;
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    // The type the Opus encoder gives; the server must still see an Ogg stream.
    ASSERT_TRUE(client.connect(sourceConfig(server, mount, StreamCodec::Opus), "audio/ogg; codecs=opus", error))
        << error;
    test::PacedSource source(client, std::move(opus), bytesPerSecond, false);

    // Joining 3 s late, with no burst: only an Ogg-aware server hands the listener the stream's headers.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const std::vector<float> heard = listen(server, mount, folder, 2);
    ASSERT_GE(heard.size(), static_cast<std::size_t>(kDecodeRate)) << "the late listener decoded too little";
    const test::ToneShare tone = test::toneShare(heard, kToneHz, kDecodeRate, kDecodeRate / 4);
    EXPECT_GT(tone.share, 0.9);
    EXPECT_GT(tone.rms, 0.05);

    source.sendTitle("A - B");
    const std::string label = "Stream #1: Icecast at 127.0.0.1:" + std::to_string(server.port()) + mount;
    EXPECT_TRUE(tap->waitFor(label + " did not take the title update: Mountpoint will not accept URL updates -- Icecast "
                                     "changes no titles on an Opus stream"))
        << tap->dump();
    EXPECT_EQ(source.failure(), "");
    waitForTitleThreads();
}

} // namespace icecast_client_live_test
} // namespace
