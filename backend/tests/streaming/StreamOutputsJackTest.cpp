// The programme from the audio thread to listeners: the engine on a JACK server with the dummy driver,
// fed by a player of the test's own, limits the programme and hands every block to eight stream outputs
// that send it to a real icecast2 (one of them as a Shoutcast source); listeners joining late decode it
// with ffmpeg, titles reach the server's status page and the listeners' stream titles, and every output
// comes back after the server was killed and started again.
#include "engines/frame/BlockHandler.h"
#include "engines/host/VantorelEngine.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamManager.h"
#include "support/BoundedWait.h"
#include "support/EncodedAudio.h"
#include "support/IcecastServer.h"
#include "support/JackDummyServer.h"
#include "support/JackTestClient.h"
#include "support/LogCapture.h"
#include "support/Peers.h"
#include "support/Signals.h"
#include "support/ToneShare.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {
namespace stream_outputs_jack_test {
namespace {

using namespace std::chrono_literals;
using test::IcecastServer;

constexpr double kToneHz = 1000.0;
constexpr unsigned kPeriodFrames = 1024;
// A mount no Icecast output uses: icecast2 would give a Shoutcast source on an Icecast output's mount
// "OK2" and then refuse it after its headers.
const std::string kShoutcastMount = "/shoutcast";

struct Output {
    const char* label;
    StreamCodec codec;
    ServerType serverType;
    std::int32_t bitrate;
    std::int32_t sampleRate;
    std::int32_t channels;
    const char* probedCodec; // what ffprobe names the stream's codec
};

// Output n is slot n - 1; the Icecast outputs keep their slots' default mounts.
const std::vector<Output> kOutputs = {
    {"MP3 128 kbps", StreamCodec::Mp3, ServerType::Icecast, 128, 48000, 2, "mp3"},
    {"MP3 64 kbps mono at 44100 Hz", StreamCodec::Mp3, ServerType::Icecast, 64, 44100, 1, "mp3"},
    {"Vorbis 128 kbps", StreamCodec::OggVorbis, ServerType::Icecast, 128, 48000, 2, "vorbis"},
    {"Vorbis 96 kbps at 32000 Hz", StreamCodec::OggVorbis, ServerType::Icecast, 96, 32000, 2, "vorbis"},
    {"Opus 128 kbps", StreamCodec::Opus, ServerType::Icecast, 128, 48000, 2, "opus"},
    {"AAC 128 kbps", StreamCodec::Aac, ServerType::Icecast, 128, 48000, 2, "aac"},
    {"AAC 96 kbps at 44100 Hz", StreamCodec::Aac, ServerType::Icecast, 96, 44100, 2, "aac"},
    {"Shoutcast v1 MP3 128 kbps", StreamCodec::Mp3, ServerType::ShoutcastV1, 128, 48000, 2, "mp3"},
};

std::string mountOf(std::size_t slot) {
    if (kOutputs[slot].serverType != ServerType::Icecast) return kShoutcastMount;
    return StreamManager::defaultConfig(slot).mount;
}

StreamConfig outputConfig(std::size_t slot, unsigned short port) {
    const Output& o = kOutputs[slot];
    StreamConfig config = StreamManager::defaultConfig(slot);
    config.enabled = true;
    config.server_type = o.serverType;
    config.host = "127.0.0.1";
    config.port = port;
    config.password = IcecastServer::kSourcePassword;
    config.codec = o.codec;
    config.bitrate = o.bitrate;
    config.sample_rate = o.sampleRate;
    config.channels = o.channels;
    return config;
}

// Stereo pink noise with a 1 kHz tone on top, peaking 3 dB above full scale: the limiter (ceiling
// -1 dBTP) works about 4 dB into it throughout. Ten seconds, a whole number of tone periods, played in a
// loop.
std::vector<float> programme() {
    constexpr std::size_t kFrames = 480000;
    std::vector<float> signal = test::pinkNoise(0.45, kFrames, 2, 59);
    const std::vector<float> tone = test::sine(kToneHz, 1.0, 48000.0, kFrames, 2);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] += tone[i];
    float peak = 0.0f;
    for (float s : signal) peak = std::max(peak, std::fabs(s));
    const float scale = static_cast<float>(std::pow(10.0, 3.0 / 20.0)) / peak;
    for (float& s : signal) s *= scale;
    return signal;
}

EngineConfig limiterOnly() {
    EngineConfig config;
    config.api = "asio"; // the JACK back end on this platform
    config.realtime = false;
    config.sampleRate = 48000;
    config.channels = 2;
    config.brickwall.enabled = true;
    config.brickwall.ceiling_db = -1.0;
    config.brickwall.oversample = true;
    return config;
}

bool allConnected(const StreamManager& streams) {
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
        if (streams.connection(slot)->currentStatus().state != StreamState::Connected) return false;
    return true;
}

std::string statusReport(const StreamManager& streams) {
    std::string text;
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        const StreamStatus status = streams.connection(slot)->currentStatus();
        text += "output " + std::to_string(slot + 1) + ": " + streamStateText(status.state) + " " +
                status.error_message + " bytes " + std::to_string(status.bytes_sent) + " kbps " +
                std::to_string(status.current_bitrate) + "\n";
    }
    return text;
}

// What one listener joining now gets: ffprobe's view of the stream and a few seconds decoded at the
// stream's own rate and channel count.
struct Heard {
    test::PeerResult probe;
    test::PeerResult decode;
    std::vector<float> samples;
};

// The bytes a listener of the mount receives over `duration`, as icecast2 hands them over.
std::vector<std::uint8_t> receive(const IcecastServer& server, const std::string& mount, std::chrono::seconds duration) {
    std::vector<std::uint8_t> bytes;
    try {
        Poco::Net::HTTPClientSession session("127.0.0.1", server.port());
        session.setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, mount, Poco::Net::HTTPMessage::HTTP_1_0);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        const auto until = std::chrono::steady_clock::now() + duration;
        char chunk[4096];
        while (std::chrono::steady_clock::now() < until && body.read(chunk, sizeof chunk)) {
            bytes.insert(bytes.end(), chunk, chunk + body.gcount());
        }
    } catch (const Poco::Exception& e) {
        ADD_FAILURE() << "listening to " << mount << ": " << e.displayText();
    }
    return bytes;
}

// The whole ADTS frames of what a listener received. icecast2 relays AAC without knowing its frames, so
// a listener joins at whatever byte it is handed, and a player starts at the first header whose frame
// lengths lead from one header to the next; the listener's capture also ends inside a frame.
std::vector<std::uint8_t> wholeAdtsFrames(const std::vector<std::uint8_t>& b) {
    const auto headerAt = [&b](std::size_t i) { return i + 7 <= b.size() && b[i] == 0xFF && (b[i + 1] & 0xF6) == 0xF0; };
    const auto lengthAt = [&b](std::size_t i) {
        return static_cast<std::size_t>(((b[i + 3] & 0x03) << 11) | (b[i + 4] << 3) | (b[i + 5] >> 5));
    };
    for (std::size_t start = 0; start < b.size(); ++start) {
        std::size_t at = start;
        int chained = 0;
        while (headerAt(at) && lengthAt(at) >= 7 && at + lengthAt(at) <= b.size()) {
            at += lengthAt(at);
            ++chained;
        }
        if (chained >= 3) return {b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(at)};
    }
    return {};
}

Heard listen(const IcecastServer& server, const std::string& mount, StreamCodec codec,
             const test::TemporaryFolder& folder, std::size_t slot) {
    Heard heard;
    const std::string raw = folder.file("heard" + std::to_string(slot + 1) + ".raw");
    std::string input = server.url(mount);
    if (codec == StreamCodec::Aac) {
        input = folder.file("heard" + std::to_string(slot + 1) + ".aac");
        test::writeBytes(input, wholeAdtsFrames(receive(server, mount, 5s)));
    }
    heard.probe = test::runPeer("ffprobe", {"-v", "error", "-rw_timeout", "10000000", "-show_entries",
                                            "stream=codec_name,sample_rate,channels", "-of",
                                            "default=noprint_wrappers=1:nokey=0", input});
    heard.decode = test::runPeer("ffmpeg", {"-nostdin", "-v", "error", "-y", "-rw_timeout", "10000000", "-i", input,
                                            "-t", "5", "-f", "f32le", "-acodec", "pcm_f32le", raw});
    heard.samples = test::readRawFloat(raw);
    return heard;
}

// What ffmpeg reports of listening to the mount with ICY metadata, asked again until it reports `title` as
// the stream title or `limit` has passed; the last report.
std::string icyReport(const IcecastServer& server, const std::string& mount, const std::string& title,
                      std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string output;
    do {
        output = test::runPeer("ffmpeg", {"-nostdin", "-icy", "1", "-v", "verbose", "-rw_timeout", "10000000", "-i",
                                          server.url(mount), "-t", "2", "-f", "null", "-"})
                     .output;
        if (output.find("StreamTitle: " + title) != std::string::npos) break;
    } while (std::chrono::steady_clock::now() < until);
    return output;
}

bool waitForTitle(const IcecastServer& server, const std::string& mount, const std::string& title,
                  std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (server.mountTitle(mount) == title) return true;
        std::this_thread::sleep_for(100ms); // a poll of the server's status page, not a hand-off
    }
    return false;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The tone's share of the decoded signal's power, the median over 100 ms windows: a period the JACK
// server dropped on a loaded machine breaks the tone's phase at that point only.
double medianToneShare(const std::vector<float>& mono, std::int32_t rate) {
    const auto window = static_cast<std::size_t>(rate / 10);
    std::vector<double> shares;
    for (std::size_t at = static_cast<std::size_t>(rate / 4); at + window <= mono.size(); at += window) {
        const std::vector<float> part(mono.begin() + static_cast<long>(at), mono.begin() + static_cast<long>(at + window));
        const test::ToneShare tone = test::toneShare(part, kToneHz, rate, 0);
        if (tone.rms > 0.1) shares.push_back(tone.share);
        else shares.push_back(0.0);
    }
    return shares.empty() ? 0.0 : median(shares);
}

TEST(StreamOutputsJack, TheProgrammeReachesListenersOfAllEightOutputsWithItsTitles) {
    VANTOREL_REQUIRE_PEER("jackd");
    VANTOREL_REQUIRE_PEER("icecast2");
    VANTOREL_REQUIRE_PEER("ffmpeg");
    VANTOREL_REQUIRE_PEER("ffprobe");
    test::TemporaryFolder folder;
    test::LogCapture opusLog("vantorel.stream.5");
    // Long periods: on a loaded machine the dummy server and its clients, all time-shared, finish them
    // in time far more often than 256-frame ones.
    test::JackDummyServer jack(48000, kPeriodFrames);
    auto server = std::make_unique<IcecastServer>(kShoutcastMount);
    const unsigned short port = server->port();

    VantorelEngine engine{limiterOnly()};
    StreamManager& streams = *engine.streamManager();
    // Counts the blocks the engine processes, through its block clock.
    auto blocks = std::make_shared<std::atomic<std::uint64_t>>(0);
    engine.blockHooks.clock = [blocks] {
        blocks->fetch_add(1, std::memory_order_relaxed);
        return steadyClockNs();
    };
    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        engine.start();
    }
    ASSERT_TRUE(engine.running.load());
    test::JackTestClient player("vantorel-player", 2, 0);
    ASSERT_TRUE(player.connectTo("quillbrook.vantorel", true, false));
    player.play(programme(), true);

    for (std::size_t slot = 0; slot < kOutputs.size(); ++slot) ASSERT_TRUE(streams.updateStream(outputConfig(slot, port)));
    ASSERT_TRUE(test::waitBounded([&] { return allConnected(streams); }, 30s))
        << statusReport(streams) << server->errorLog();
    const auto connectedAt = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(streams.statusJson()->getObject(i)->getObject("status")->getValue<std::string>("state"), "connected");
    }

    // Listeners join 3 s after the sources, all at once; meanwhile the outputs' one-second figures are read.
    std::this_thread::sleep_until(connectedAt + 3s); // the listeners' late join, not a hand-off
    std::vector<std::future<Heard>> listeners;
    for (std::size_t slot = 0; slot < kOutputs.size(); ++slot) {
        listeners.push_back(std::async(std::launch::async, [&, slot] { return listen(*server, mountOf(slot), kOutputs[slot].codec, folder, slot); }));
    }
    // The one-second figures, read only after two seconds in which the engine processed at least 95% of
    // real time: on a loaded machine the dummy server skips periods of a client that did not finish in
    // time, and an output can only send what the engine hands it.
    std::vector<std::vector<double>> bitrates(kOutputs.size());
    std::vector<std::int64_t> bytesBefore(kOutputs.size());
    for (std::size_t slot = 0; slot < kOutputs.size(); ++slot)
        bytesBefore[slot] = streams.connection(slot)->currentStatus().bytes_sent;
    struct Mark {
        std::chrono::steady_clock::time_point at;
        std::uint64_t blocks;
    };
    std::vector<Mark> marks{{std::chrono::steady_clock::now(), blocks->load()}};
    const auto readingsUntil = marks.front().at + 40s;
    std::size_t cleanReadings = 0;
    double worstSupply = 1.0;
    while (cleanReadings < 5 && std::chrono::steady_clock::now() < readingsUntil) {
        std::this_thread::sleep_for(1s); // one reading per measuring interval
        marks.push_back({std::chrono::steady_clock::now(), blocks->load()});
        if (marks.size() < 3) continue;
        const Mark& from = marks[marks.size() - 3];
        const double supply = static_cast<double>(marks.back().blocks - from.blocks) * kPeriodFrames / 48000.0 /
                              std::chrono::duration<double>(marks.back().at - from.at).count();
        worstSupply = std::min(worstSupply, supply);
        if (supply < 0.95) continue;
        ++cleanReadings;
        for (std::size_t slot = 0; slot < kOutputs.size(); ++slot)
            bitrates[slot].push_back(streams.connection(slot)->currentStatus().current_bitrate);
    }
    std::cout << "[ supply ] " << cleanReadings << " readings after two seconds of full supply; the least supply "
              << worstSupply * 100.0 << "% of real time\n";
    ASSERT_GE(cleanReadings, 3u) << "the engine did not get two seconds of real-time audio in a row from the JACK "
                                    "server for the readings (the machine is too loaded)";
    for (std::size_t slot = 0; slot < kOutputs.size(); ++slot) {
        const Output& o = kOutputs[slot];
        SCOPED_TRACE(o.label);
        const StreamStatus status = streams.connection(slot)->currentStatus();
        EXPECT_EQ(status.state, StreamState::Connected) << status.error_message;
        EXPECT_GT(status.bytes_sent, bytesBefore[slot]);
        // The Ogg outputs send whole pages, so their one-second figure swings; MP3 and AAC hold their rate.
        if (o.codec == StreamCodec::Mp3 || o.codec == StreamCodec::Aac) {
            EXPECT_NEAR(median(bitrates[slot]), o.bitrate, 0.15 * o.bitrate);
        }
    }

    for (std::size_t slot = 0; slot < kOutputs.size(); ++slot) {
        const Output& o = kOutputs[slot];
        SCOPED_TRACE(o.label);
        const Heard heard = listeners[slot].get();
        EXPECT_EQ(heard.probe.exitCode, 0) << heard.probe.output;
        EXPECT_EQ(heard.probe.output, "codec_name=" + std::string(o.probedCodec) +
                                          "\nsample_rate=" + std::to_string(o.sampleRate) +
                                          "\nchannels=" + std::to_string(o.channels) + "\n");
        EXPECT_EQ(heard.decode.exitCode, 0) << heard.decode.output;
        EXPECT_EQ(heard.decode.output, "") << "ffmpeg reported while decoding";
        const auto channels = static_cast<std::size_t>(o.channels);
        ASSERT_GE(heard.samples.size(), 3u * static_cast<std::size_t>(o.sampleRate) * channels)
            << "too little audio reached the listener";
        std::vector<float> left(heard.samples.size() / channels);
        for (std::size_t f = 0; f < left.size(); ++f) left[f] = heard.samples[f * channels];
        const double share = medianToneShare(left, o.sampleRate);
        EXPECT_GT(share, 0.8);
        const std::string raw = folder.file("heard" + std::to_string(slot + 1) + ".raw");
        const test::Loudness loudness = test::measureLoudness(
            {"-f", "f32le", "-ar", std::to_string(o.sampleRate), "-ac", std::to_string(o.channels), "-i", raw});
        std::cout << "[ output " << slot + 1 << " ] " << o.label << ": listener's true peak " << loudness.truePeakDbtp
                  << " dBTP, " << loudness.integratedLufs << " LUFS, tone share " << share << ", median "
                  << median(bitrates[slot]) << " kbps (player xruns so far: " << player.xruns() << ")\n";
    }

    // A title with an e acute: the status page shows it in UTF-8 for the MP3, AAC and Vorbis mounts (the
    // Vorbis one once icecast2 has rebuilt the stream's comment header).
    MetadataManager& titles = *streams.metadataManager();
    StreamMetadata accented;
    accented.artist = "Caf\xC3\xA9 Trio";
    accented.title = "\xC3\x89t\xC3\xA9";
    ASSERT_TRUE(titles.update(accented, "manual"));
    const std::string accentedLine = "Caf\xC3\xA9 Trio - \xC3\x89t\xC3\xA9";
    for (const std::size_t slot : {0u, 5u, 2u}) {
        EXPECT_TRUE(waitForTitle(*server, mountOf(slot), accentedLine))
            << kOutputs[slot].label << ": " << server->mountTitle(mountOf(slot));
    }

    // Listeners get titles as ICY metadata in ISO-8859-1: the title that travels there is ASCII.
    StreamMetadata ascii;
    ascii.artist = "Tone Artist";
    ascii.title = "Test Tone";
    ASSERT_TRUE(titles.update(ascii, "manual"));
    const std::string asciiLine = "Tone Artist - Test Tone";
    ASSERT_TRUE(waitForTitle(*server, mountOf(0), asciiLine)) << server->mountTitle(mountOf(0));
    ASSERT_TRUE(waitForTitle(*server, mountOf(5), asciiLine)) << server->mountTitle(mountOf(5));
    ASSERT_TRUE(waitForTitle(*server, kShoutcastMount, asciiLine)) << server->mountTitle(kShoutcastMount);
    std::vector<std::future<std::string>> icy;
    for (const std::size_t slot : {0u, 5u, 7u})
        icy.push_back(std::async(std::launch::async, [&, slot] { return icyReport(*server, mountOf(slot), asciiLine); }));
    for (std::size_t i = 0; i < icy.size(); ++i) {
        const std::string output = icy[i].get();
        EXPECT_NE(output.find("StreamTitle: " + asciiLine), std::string::npos) << "listener " << i << ":\n" << output;
    }
    const std::string refusal = "did not take the title update: Mountpoint will not accept URL updates -- Icecast "
                                "changes no titles on an Opus stream";
    EXPECT_TRUE(test::waitBounded([&] {
        for (const std::string& text : opusLog.texts())
            if (text.find(refusal) != std::string::npos) return true;
        return false;
    }, 20s)) << "the Opus output logs the refusal";

    // The server goes and comes back on the same ports: every output connects again and the MP3 mount
    // has the title at once, sent with the connection.
    server.reset();
    ASSERT_TRUE(test::waitBounded([&] {
        for (std::size_t slot = 0; slot < kOutputs.size(); ++slot)
            if (streams.connection(slot)->currentStatus().state == StreamState::Connected) return false;
        return true;
    }, 20s)) << statusReport(streams);
    server = std::make_unique<IcecastServer>(kShoutcastMount, port);
    ASSERT_TRUE(test::waitBounded([&] { return allConnected(streams); }, 30s))
        << statusReport(streams) << server->errorLog();
    EXPECT_TRUE(waitForTitle(*server, mountOf(0), asciiLine)) << server->mountTitle(mountOf(0));
    const std::vector<std::int64_t> sentAfterRestart = [&] {
        std::vector<std::int64_t> bytes;
        for (std::size_t slot = 0; slot < kOutputs.size(); ++slot)
            bytes.push_back(streams.connection(slot)->currentStatus().bytes_sent);
        return bytes;
    }();
    EXPECT_TRUE(test::waitBounded([&] {
        for (std::size_t slot = 0; slot < kOutputs.size(); ++slot)
            if (streams.connection(slot)->currentStatus().bytes_sent <= sentAfterRestart[slot]) return false;
        return true;
    }, 10s)) << statusReport(streams);

    {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        engine.stop();
    }
}

} // namespace
} // namespace stream_outputs_jack_test
} // namespace vantorel
