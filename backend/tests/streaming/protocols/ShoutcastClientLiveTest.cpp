#include "streaming/protocols/ShoutcastClient.h"

#include "support/Deadline.h"
#include "support/IcecastServer.h"
#include "support/LogTap.h"
#include "support/PacedSource.h"
#include "support/Peers.h"
#include "support/ToneShare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
namespace shoutcast_client_live_test {
using namespace vantorel;
using test::IcecastServer;

// icecast2 as a Shoutcast version 1 server: its Shoutcast-compatible socket on port + 1 takes the
// source for one mount, and "/admin.cgi" on its own port changes that mount's title.

namespace {

constexpr double kToneHz = 1000.0;
constexpr int kDecodeRate = 48000;
// Not "/stream": that is icecast2's default Shoutcast mount and a new stream output's default mount.
constexpr const char* kMount = "/shoutcast.mp3";
constexpr const char* kHint = ". Enter the server's port, as the provider gives it -- sources connect to that port + 1.";

std::string at(unsigned port) { return "127.0.0.1:" + std::to_string(port); }

// A 1 kHz stereo MP3 at 128 kbps made by ffmpeg, without tags: it is sent in a loop.
std::vector<std::uint8_t> toneMp3(const test::TemporaryFolder& folder, int seconds) {
    const std::string path = folder.file("tone.mp3");
    const test::PeerResult made = test::runPeer(
        "ffmpeg", {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=1000:sample_rate=44100:duration=" + std::to_string(seconds), "-ac", "2", "-b:a",
                   "128k", "-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0", "-f", "mp3", path});
    if (made.exitCode != 0) ADD_FAILURE() << "ffmpeg could not make the tone: " << made.output;
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

StreamConfig sourceConfig(const IcecastServer& server) {
    StreamConfig config;
    config.id = 1;
    config.host = "127.0.0.1";
    config.port = server.port(); // as a provider gives it: the server's own port
    config.password = IcecastServer::kSourcePassword;
    config.codec = StreamCodec::Mp3;
    config.bitrate = 128;
    return config;
}

void waitForTitleThreads() {
    test::Deadline deadline("waiting for the title-update threads", std::chrono::seconds(30));
    StreamClient::waitForTitleUpdates(std::chrono::seconds(40)); // the deadline above reports first
}

} // namespace

TEST(ShoutcastLive, SourceOnThePortPlusOneToneAndTitlesReachListeners) {
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    test::ScopedLogTap tap({"vantorel.stream", "vantorel.stream.1"});
    test::TemporaryFolder folder;
    IcecastServer server(kMount);
    std::vector<std::uint8_t> mp3 = toneMp3(folder, 10);
    ASSERT_FALSE(mp3.empty());

    ShoutcastClient client(false);
    client.setTitleLog(std::make_shared<TitleUpdateLog>());
    std::string error;
    ASSERT_TRUE(client.connect(sourceConfig(server), "audio/mpeg", error)) << error << server.errorLog();
    EXPECT_EQ(client.serverPort(), server.port());
    EXPECT_EQ(ShoutcastClient::rememberedSourcePorts().count(at(server.port())), 0u);
    test::PacedSource source(client, std::move(mp3), 128000 / 8.0, true);

    // A listener on the Shoutcast mount hears the tone. Told the format, as a player is by the mount's type:
    // ffmpeg left to find it reads some 8 s of the stream first.
    const std::string heardPath = folder.file("heard.raw");
    const test::PeerResult heard = test::runPeer(
        "ffmpeg", {"-nostdin", "-v", "error", "-y", "-rw_timeout", "10000000", "-f", "mp3", "-i", server.url(kMount),
                   "-t", "4", "-ac", "1", "-ar", std::to_string(kDecodeRate), "-f", "f32le", heardPath});
    ASSERT_EQ(heard.exitCode, 0) << heard.output << server.errorLog();
    const std::vector<float> samples = test::readRawFloat(heardPath);
    ASSERT_GE(samples.size(), static_cast<std::size_t>(3 * kDecodeRate)) << "too little audio reached the listener";
    const test::ToneShare tone = test::toneShare(samples, kToneHz, kDecodeRate, kDecodeRate / 4);
    EXPECT_GT(tone.share, 0.9);
    EXPECT_GT(tone.rms, 0.05);

    // The title goes to "/admin.cgi" on the server's own port, with the source password as "pass".
    const std::string title = "Tone Artist - Test Tone";
    source.sendTitle(title);
    ASSERT_TRUE(tap->waitFor("Stream #1: Shoutcast at " + at(server.port()) + " accepted the title update (HTTP/1.0 200 OK)"))
        << tap->dump() << server.errorLog();
    const test::PeerResult icy = test::runPeer(
        "ffmpeg", {"-nostdin", "-icy", "1", "-v", "verbose", "-rw_timeout", "10000000", "-f", "mp3", "-i",
                   server.url(kMount), "-t", "2", "-f", "null", "-"});
    EXPECT_NE(icy.output.find("StreamTitle: " + title), std::string::npos) << icy.output;
    EXPECT_EQ(source.failure(), "");
    waitForTitleThreads();

    // A wrong password for the title is the server's refusal, word for word.
    ShoutcastTitleJob job;
    job.host = "127.0.0.1";
    job.port = server.port();
    job.password = "not-the-password";
    job.song = "Refused";
    job.streamId = 1;
    job.serverLabel = "wrong pass";
    ShoutcastClient::sendTitleUpdate(job);
    EXPECT_TRUE(tap->contains("wrong pass did not take the title update: HTTP/1.0 401 Authentication Required",
                              Poco::Message::PRIO_WARNING))
        << tap->dump();
    // A login on the port + 1 writes no line about the entered port.
    EXPECT_FALSE(tap->contains("as entered")) << tap->dump();
}

TEST(ShoutcastLive, WrongSourcePasswordFindsNoSourcePort) {
    VANTOREL_REQUIRE_PEER("icecast2");
    IcecastServer server(kMount);
    StreamConfig config = sourceConfig(server);
    config.password = "not-the-password";
    ShoutcastClient client(false);
    std::string error;
    test::Deadline deadline("the login with a wrong password", std::chrono::seconds(60));
    EXPECT_FALSE(client.connect(config, "audio/mpeg", error));
    // The Shoutcast socket hangs up on a wrong password; the HTTP port waits for the rest of a request
    // longer than the login waits for its answer.
    EXPECT_EQ(error, "No Shoutcast source port answered (" + at(server.port() + 1) + ": closed without an answer; " +
                         at(server.port()) + ": no answer to the password within 5 s)" + kHint);
    EXPECT_FALSE(client.isConnected());
}

} // namespace shoutcast_client_live_test
} // namespace
