// Eight stream outputs at once, two per codec at 128 kbps stereo (the AAC pair at 44.1 kHz through the
// rate converter), fed 256-frame blocks of 48 kHz programme at real-time pace the way the audio thread
// feeds them (try-lock, push, unlock, wake) and sending to loopback sinks: the share of one core each output's
// worker takes, and all eight together, with the feeding thread's hand-off beside them. Beside it, the
// floor: the bare libraries at the same settings (LAME quality 2, managed-bitrate Vorbis, Opus complexity
// 10, FFmpeg's AAC, libsamplerate for the AAC pair), so that the work around the libraries (channel
// conversion, rings, framing, sockets, waking the workers) shows as the difference. A second pass times
// every encoder call and send apart, so that what the worker adds outside the encoders shows too.
// Counters in percent of one core, CPU time over real time.
//
// Run it pinned to one core (taskset -c N stream_outputs_bench): the floor and the eight then share that
// core and its caches, and the workers' wake-ups stay on it; a run spread over a busy machine adds the
// cost of waking threads on other cores and of caches others have used, and varies with their load.
#include "streaming/StreamManager.h"
#include "streaming/encoders/AudioEncoder.h"
#include "streaming/protocols/StreamClient.h"

#include "support/Signals.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <samplerate.h>
#include <vorbis/vorbisenc.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vantorel;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = 256;
constexpr int kKbps = 128;
constexpr int kAacRate = 44100;
constexpr int kPacedSeconds = 8;
constexpr int kWarmUpSeconds = 2;
constexpr int kFloorSeconds = 10;

// Ten seconds of pink noise, used from the start again when it runs out.
const std::vector<float>& programme() {
    static const std::vector<float> signal = test::pinkNoise(0.8, 10 * kRate, kChannels, 5);
    return signal;
}

double cpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// --- The floor: each library alone, in the calls the stream worker makes, on this thread ---------------

// Runs `encode(block)` over kFloorSeconds of programme in 256-frame blocks; CPU seconds per programme second.
template <typename Encode>
double perProgrammeSecond(Encode encode) {
    const std::vector<float>& signal = programme();
    const std::size_t blocks = static_cast<std::size_t>(kFloorSeconds) * kRate / kFrames;
    const std::size_t inSignal = signal.size() / (kFrames * kChannels);
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (std::size_t b = 0; b < blocks; ++b) encode(signal.data() + (b % inSignal) * kFrames * kChannels);
    return (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / kFloorSeconds;
}

void reportNothing(const char*, va_list) {}

double lameFloor() {
    lame_global_flags* lame = lame_init();
    lame_set_errorf(lame, reportNothing);
    lame_set_debugf(lame, reportNothing);
    lame_set_msgf(lame, reportNothing);
    lame_set_in_samplerate(lame, kRate);
    lame_set_num_channels(lame, kChannels);
    lame_set_out_samplerate(lame, kRate);
    lame_set_brate(lame, kKbps);
    lame_set_mode(lame, STEREO);
    lame_set_quality(lame, 2);
    lame_set_bWriteVbrTag(lame, 0);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return -1.0;
    }
    std::vector<unsigned char> out(static_cast<std::size_t>(kFrames * 1.25 + 7200));
    const double share = perProgrammeSecond([&](const float* samples) {
        benchmark::DoNotOptimize(lame_encode_buffer_interleaved_ieee_float(lame, samples, kFrames, out.data(),
                                                                           static_cast<int>(out.size())));
    });
    lame_close(lame);
    return share;
}

void takePages(ogg_stream_state& ogg) {
    ogg_page page;
    while (ogg_stream_pageout(&ogg, &page) != 0) benchmark::DoNotOptimize(page.body);
}

double vorbisFloor() {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state ogg;
    vorbis_info_init(&info);
    if (vorbis_encode_init(&info, kChannels, kRate, -1, kKbps * 1000, -1) != 0) return -1.0;
    vorbis_comment_init(&comment);
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    ogg_stream_init(&ogg, 1);
    ogg_packet identification, comments, codebooks, packet;
    vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &codebooks);
    ogg_stream_packetin(&ogg, &identification);
    ogg_stream_packetin(&ogg, &comments);
    ogg_stream_packetin(&ogg, &codebooks);
    const double share = perProgrammeSecond([&](const float* samples) {
        float** buffer = vorbis_analysis_buffer(&dsp, kFrames);
        for (int i = 0; i < kFrames; ++i) {
            buffer[0][i] = samples[2 * i];
            buffer[1][i] = samples[2 * i + 1];
        }
        vorbis_analysis_wrote(&dsp, kFrames);
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
                ogg_stream_packetin(&ogg, &packet);
                takePages(ogg);
            }
        }
    });
    ogg_stream_clear(&ogg);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return share;
}

double opusFloor() {
    constexpr int kOpusFrame = 960;
    int error = OPUS_OK;
    OpusEncoder* opus = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || !opus) return -1.0;
    opus_encoder_ctl(opus, OPUS_SET_BITRATE(kKbps * 1000));
    opus_encoder_ctl(opus, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(opus, OPUS_SET_COMPLEXITY(10));
    ogg_stream_state ogg;
    ogg_stream_init(&ogg, 1);
    std::vector<float> frame(kOpusFrame * kChannels);
    int filled = 0;
    unsigned char bytes[4000];
    std::int64_t granule = 0, number = 2;
    const double share = perProgrammeSecond([&](const float* samples) {
        int taken = 0;
        while (taken < kFrames) {
            const int n = std::min(kFrames - taken, kOpusFrame - filled);
            std::memcpy(frame.data() + filled * kChannels, samples + taken * kChannels,
                        sizeof(float) * static_cast<std::size_t>(n * kChannels));
            filled += n;
            taken += n;
            if (filled < kOpusFrame) break;
            filled = 0;
            const opus_int32 size = opus_encode_float(opus, frame.data(), kOpusFrame, bytes, sizeof bytes);
            if (size <= 0) continue;
            granule += kOpusFrame;
            ogg_packet packet{};
            packet.packet = bytes;
            packet.bytes = size;
            packet.granulepos = granule;
            packet.packetno = number++;
            ogg_stream_packetin(&ogg, &packet);
            takePages(ogg);
        }
    });
    ogg_stream_clear(&ogg);
    opus_encoder_destroy(opus);
    return share;
}

// libsamplerate from 48 kHz to the AAC pair's 44.1 kHz, at the converter quality the worker uses.
double converterFloor() {
    int error = 0;
    SRC_STATE* converter = src_new(SRC_SINC_FASTEST, kChannels, &error);
    if (converter == nullptr) return -1.0;
    const double ratio = static_cast<double>(kAacRate) / kRate;
    std::vector<float> out(static_cast<std::size_t>(kFrames * ratio + 64) * kChannels);
    const double share = perProgrammeSecond([&](const float* samples) {
        SRC_DATA data{};
        data.data_in = samples;
        data.input_frames = kFrames;
        data.data_out = out.data();
        data.output_frames = static_cast<long>(out.size() / kChannels);
        data.src_ratio = ratio;
        benchmark::DoNotOptimize(src_process(converter, &data));
    });
    src_delete(converter);
    return share;
}

// FFmpeg's AAC encoder at 44.1 kHz on 1024-frame frames; timed per second of its own programme.
double aacFloor() {
    constexpr int kFrameFrames = 1024;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context) return -1.0;
    context->sample_rate = kAacRate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context->ch_layout, kChannels);
    context->bit_rate = kKbps * 1000;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, kAacRate};
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return -1.0;
    }
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = kAacRate;
    frame->nb_samples = kFrameFrames;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    av_frame_get_buffer(frame, 0);
    const std::vector<float>& signal = programme();
    const std::size_t frames = static_cast<std::size_t>(kFloorSeconds) * kAacRate / kFrameFrames;
    const std::size_t inSignal = signal.size() / (kFrameFrames * kChannels);
    std::int64_t pts = 0;
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (std::size_t f = 0; f < frames; ++f) {
        av_frame_make_writable(frame);
        const float* at = signal.data() + (f % inSignal) * kFrameFrames * kChannels;
        for (int ch = 0; ch < kChannels; ++ch) {
            auto* planar = reinterpret_cast<float*>(frame->extended_data[ch]);
            for (int i = 0; i < kFrameFrames; ++i) planar[i] = at[i * kChannels + ch];
        }
        frame->pts = pts;
        pts += kFrameFrames;
        avcodec_send_frame(context, frame);
        while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
    }
    const double share = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / kFloorSeconds;
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return share;
}

// --- The eight outputs ------------------------------------------------------------------------------------

// An Icecast server's source side on a loopback port: answers every SOURCE request with 200 and throws
// away what follows, one thread per source.
class SourceSink {
public:
    SourceSink() {
        server_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        server_.listen(16);
        acceptor_ = std::thread([this] { accept(); });
    }
    ~SourceSink() {
        stopping_ = true;
        acceptor_.join();
        for (auto& thread : sources_) thread.join();
    }
    unsigned short port() const { return server_.address().port(); }

private:
    void accept() {
        while (!stopping_) {
            if (!server_.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket socket = server_.acceptConnection();
            sources_.emplace_back([this, socket]() mutable { drain(socket); });
        }
    }
    void drain(Poco::Net::StreamSocket socket) {
        socket.setReceiveTimeout(Poco::Timespan(0, 100000));
        std::string head;
        char buffer[16384];
        bool answered = false;
        while (!stopping_) {
            int n = 0;
            try {
                n = socket.receiveBytes(buffer, sizeof buffer);
            } catch (const Poco::TimeoutException&) {
                continue;
            } catch (...) {
                return;
            }
            if (n <= 0) return;
            if (!answered) {
                head.append(buffer, static_cast<std::size_t>(n));
                if (head.find("\r\n\r\n") != std::string::npos) {
                    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
                    socket.sendBytes(ok.data(), static_cast<int>(ok.size()));
                    answered = true;
                }
            }
        }
    }

    Poco::Net::ServerSocket server_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> sources_;
};

// Each worker's CPU clock and thread id, taken on the worker itself when it initialises its encoder, and
// the CPU time it spent inside the encoder and in its sends, in nanoseconds. The per-call times need two
// thread-clock reads around every call, each a system call of about a microsecond here: they are taken
// only in the breakdown pass (`timeCalls`), so that the figures the target is judged by carry none.
struct WorkerClocks {
    std::mutex mutex;
    std::map<std::string, clockid_t> byLabel;
    std::map<std::string, pid_t> threadIds;
    std::map<std::string, std::shared_ptr<std::atomic<std::int64_t>>> encodingNs;
    std::atomic<std::int64_t> sendingNs{0};
    std::atomic<bool> timeCalls{false};
};

std::int64_t threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// How often the thread has gone to sleep of its own accord (the kernel's count of voluntary switches);
// -1 when it cannot be read.
long voluntarySwitches(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/status";
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return -1;
    static const char kKey[] = "voluntary_ctxt_switches:";
    long count = -1;
    char line[256];
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) count = std::atol(line + sizeof kKey - 1);
    std::fclose(file);
    return count;
}

class MeasuredEncoder final : public AudioEncoder {
public:
    MeasuredEncoder(std::unique_ptr<AudioEncoder> inner, StreamCodec codec, std::shared_ptr<WorkerClocks> clocks)
        : inner_(std::move(inner)), codec_(codec), clocks_(std::move(clocks)) {}
    bool init(std::int32_t sampleRate, std::int32_t channels, std::int32_t bitrate, std::int32_t inputRate) override {
        clockid_t clock{};
        if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
            std::lock_guard<std::mutex> lock(clocks_->mutex);
            const std::string base = std::string(codecText(codec_)) + "_" + std::to_string(sampleRate);
            const std::string label = clocks_->byLabel.count(base + "_a") ? base + "_b" : base + "_a";
            clocks_->byLabel[label] = clock;
            clocks_->threadIds[label] = gettid();
            encodingNs_ = std::make_shared<std::atomic<std::int64_t>>(0);
            clocks_->encodingNs[label] = encodingNs_;
        }
        return inner_->init(sampleRate, channels, bitrate, inputRate);
    }
    std::vector<std::uint8_t> encode(const float* samples, std::int32_t frames) override {
        if (!encodingNs_ || !clocks_->timeCalls.load(std::memory_order_relaxed)) return inner_->encode(samples, frames);
        const std::int64_t start = threadCpuNs();
        std::vector<std::uint8_t> bytes = inner_->encode(samples, frames);
        encodingNs_->fetch_add(threadCpuNs() - start, std::memory_order_relaxed);
        return bytes;
    }
    std::vector<std::uint8_t> flush() override { return inner_->flush(); }
    std::string mimeType() const override { return inner_->mimeType(); }

private:
    std::unique_ptr<AudioEncoder> inner_;
    StreamCodec codec_;
    std::shared_ptr<WorkerClocks> clocks_;
    std::shared_ptr<std::atomic<std::int64_t>> encodingNs_;
};

// The real protocol client, with the CPU time its sends take added up (its worker's thread CPU clock).
class MeasuredClient final : public StreamClient {
public:
    MeasuredClient(std::unique_ptr<StreamClient> inner, std::shared_ptr<WorkerClocks> clocks)
        : inner_(std::move(inner)), clocks_(std::move(clocks)) {}
    bool connect(const StreamConfig& config, const std::string& contentType, std::string& error) override {
        inner_->setTitleLog(titleLog);
        return inner_->connect(config, contentType, error);
    }
    bool send(const std::uint8_t* data, std::size_t length, std::string& error) override {
        if (!clocks_->timeCalls.load(std::memory_order_relaxed)) return inner_->send(data, length, error);
        const std::int64_t start = threadCpuNs();
        const bool sent = inner_->send(data, length, error);
        clocks_->sendingNs.fetch_add(threadCpuNs() - start, std::memory_order_relaxed);
        return sent;
    }
    void updateMetadata(const StreamMetadata& title) override { inner_->updateMetadata(title); }
    void disconnect() override { inner_->disconnect(); }
    bool isConnected() const override { return inner_->isConnected(); }

private:
    std::unique_ptr<StreamClient> inner_;
    std::shared_ptr<WorkerClocks> clocks_;
};

// What one paced run measured, in shares of one core.
struct PacedRun {
    std::map<std::string, double> shares;   // each worker's CPU time over real time
    std::map<std::string, double> encoding; // of that, inside the encoder (breakdown pass only)
    double sending = 0.0;                   // the eight's sends (breakdown pass only)
    double handOver = 0.0;                  // the feeding thread's try-lock, push and wake for the eight
    double sleepsPerBlock = 0.0;            // the workers' voluntary sleeps per block and output
    double wall = 0.0;
    std::uint64_t skipped = 0;
};

// Feeds the eight outputs `seconds` of programme in 256-frame blocks at real-time pace, the way the
// engine's audio thread hands a block to each output: try-lock, push, unlock, wake one waiter.
PacedRun runPaced(StreamManager& streams, WorkerClocks& clocks, bool timeCalls, int seconds) {
    PacedRun run;
    clocks.timeCalls = timeCalls;
    const std::vector<float>& signal = programme();
    const std::size_t inSignal = signal.size() / (kFrames * kChannels);
    std::map<std::string, double> before;
    std::map<std::string, std::int64_t> encodingBefore;
    long sleepsBefore = 0;
    {
        std::lock_guard<std::mutex> lock(clocks.mutex);
        for (const auto& [label, clock] : clocks.byLabel) before[label] = cpuSeconds(clock);
        for (const auto& [label, ns] : clocks.encodingNs) encodingBefore[label] = ns->load();
        for (const auto& [label, thread] : clocks.threadIds) sleepsBefore += voluntarySwitches(thread);
    }
    const std::int64_t sendingBefore = clocks.sendingNs.load();
    std::int64_t handOverNs = 0;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t blocks = static_cast<std::size_t>(seconds) * kRate / kFrames;
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* samples = signal.data() + (b % inSignal) * kFrames * kChannels;
        const std::int64_t handOverStart = threadCpuNs();
        for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
            StreamConnection& connection = *streams.connection(slot);
            if (!connection.ringMutex.try_lock()) {
                ++run.skipped;
                continue;
            }
            const bool stored = connection.ring.push(samples, kFrames * kChannels, kChannels);
            connection.ringMutex.unlock();
            if (stored) connection.ringCv.notify_one();
        }
        handOverNs += threadCpuNs() - handOverStart;
        std::this_thread::sleep_until(start + std::chrono::microseconds((b + 1) * kFrames * 1000000 / kRate));
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.sending = static_cast<double>(clocks.sendingNs.load() - sendingBefore) * 1e-9 / run.wall;
    run.handOver = static_cast<double>(handOverNs) * 1e-9 / run.wall;
    std::lock_guard<std::mutex> lock(clocks.mutex);
    for (const auto& [label, clock] : clocks.byLabel)
        run.shares[label] = (cpuSeconds(clock) - before[label]) / run.wall;
    for (const auto& [label, ns] : clocks.encodingNs)
        run.encoding[label] = static_cast<double>(ns->load() - encodingBefore[label]) * 1e-9 / run.wall;
    long sleepsAfter = 0;
    for (const auto& [label, thread] : clocks.threadIds) sleepsAfter += voluntarySwitches(thread);
    if (!clocks.threadIds.empty())
        run.sleepsPerBlock = static_cast<double>(sleepsAfter - sleepsBefore) /
                             (static_cast<double>(blocks) * static_cast<double>(clocks.threadIds.size()));
    return run;
}

// The bare libraries' floor for the eight, in shares of one core.
double floorOfTheEight() {
    const double lame = lameFloor(), vorbis = vorbisFloor(), opus = opusFloor(), aac = aacFloor(),
                 converter = converterFloor();
    if (lame < 0 || vorbis < 0 || opus < 0 || aac < 0 || converter < 0) return -1.0;
    std::printf("floor per output (%% of one core): mp3 %.2f (%.0fx), vorbis %.2f (%.0fx), opus %.2f (%.0fx), "
                "aac@44.1k %.2f (%.0fx), resampler %.2f (%.0fx); the eight: %.2f\n",
                100 * lame, 1 / lame, 100 * vorbis, 1 / vorbis, 100 * opus, 1 / opus, 100 * aac, 1 / aac,
                100 * converter, 1 / converter, 200 * (lame + vorbis + opus + aac + converter));
    return 2.0 * (lame + vorbis + opus + aac + converter);
}

// The cores this process may run on. The figures are cleanest with the whole run pinned to one core
// (taskset -c N): the floor and the eight then share that core and its caches.
int allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

void BM_EightOutputs(benchmark::State& state) {
    SourceSink sink;
    auto clocks = std::make_shared<WorkerClocks>();
    StreamConnection::Seams seams;
    seams.createEncoder = [clocks](StreamCodec codec) -> std::unique_ptr<AudioEncoder> {
        auto inner = createEncoder(static_cast<std::int32_t>(codec));
        if (!inner) return nullptr;
        return std::make_unique<MeasuredEncoder>(std::move(inner), codec, clocks);
    };
    seams.createClient = [clocks](ServerType type) -> std::unique_ptr<StreamClient> {
        return std::make_unique<MeasuredClient>(createStreamClient(type), clocks);
    };
    StreamManager streams(seams);
    const StreamCodec codecs[] = {StreamCodec::Mp3, StreamCodec::OggVorbis, StreamCodec::Opus, StreamCodec::Aac};
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConfig config = StreamManager::defaultConfig(slot);
        config.enabled = true;
        config.port = sink.port();
        config.codec = codecs[slot / 2];
        config.bitrate = kKbps;
        config.channels = kChannels;
        config.sample_rate = config.codec == StreamCodec::Aac ? kAacRate : kRate;
        streams.updateStream(config);
    }
    streams.setAudioFormat(kRate, kFrames, kChannels);
    const auto connectUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto allConnected = [&] {
        for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
            if (streams.connection(slot)->currentStatus().state != StreamState::Connected) return false;
        return true;
    };
    while (!allConnected()) {
        if (std::chrono::steady_clock::now() > connectUntil) {
            state.SkipWithError("the outputs did not connect to the sinks");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // The floor is taken right before and right after the judged pass, on the same core(s), and
    // averaged, so that a change in the machine's load during the run shows as a difference between the
    // two. First a few seconds unmeasured: the encoders' first touches of their memory are not their
    // steady state.
    PacedRun judged, breakdown;
    double floorBefore = -1.0, floorAfter = -1.0;
    for (auto _ : state) {
        runPaced(streams, *clocks, false, kWarmUpSeconds);
        floorBefore = floorOfTheEight();
        judged = runPaced(streams, *clocks, false, kPacedSeconds);
        floorAfter = floorOfTheEight();
        breakdown = runPaced(streams, *clocks, true, kPacedSeconds);
    }
    if (floorBefore < 0 || floorAfter < 0) {
        state.SkipWithError("a library refused the settings");
        return;
    }
    const double floor = 0.5 * (floorBefore + floorAfter);

    double total = 0.0;
    for (const auto& [label, share] : judged.shares) {
        state.counters[label + "_pct"] = 100.0 * share;
        total += share;
    }
    double brokenTotal = 0.0, inEncoders = 0.0;
    for (const auto& [label, share] : breakdown.shares) {
        brokenTotal += share;
        inEncoders += breakdown.encoding[label];
    }
    const double inAll = total + judged.handOver;
    state.counters["all_eight_pct"] = 100.0 * total;
    state.counters["hand_over_pct"] = 100.0 * judged.handOver;
    state.counters["in_all_pct"] = 100.0 * inAll;
    state.counters["floor_pct"] = 100.0 * floor;
    state.counters["around_libraries_pct"] = 100.0 * (inAll - floor);
    state.counters["sleeps_per_block"] = judged.sleepsPerBlock;
    state.counters["in_encoders_pct"] = 100.0 * inEncoders;
    state.counters["outside_encoders_pct"] = 100.0 * (brokenTotal - inEncoders);
    state.counters["sending_pct"] = 100.0 * breakdown.sending;
    state.counters["outputs"] = static_cast<double>(judged.shares.size());
    state.counters["skipped_blocks"] = static_cast<double>(judged.skipped + breakdown.skipped);
    state.counters["cores"] = allowedCores();
    for (const auto& [label, share] : judged.shares) {
        std::printf("output %-18s %.2f %% of one core (breakdown pass: %.2f %%, %.2f %% of it inside the encoder)\n",
                    label.c_str(), 100 * share, 100 * breakdown.shares[label], 100 * breakdown.encoding[label]);
    }
    std::printf("the eight workers %.2f %%, with the feeding thread's hand-off (%.2f %%) %.2f %%; floor %.2f %% "
                "(before %.2f, after %.2f); around the libraries %.2f %%; %.2f worker sleeps per block and output; "
                "%.1f s paced on %d core(s)\n",
                100 * total, 100 * judged.handOver, 100 * inAll, 100 * floor, 100 * floorBefore, 100 * floorAfter,
                100 * (inAll - floor), judged.sleepsPerBlock, judged.wall, allowedCores());
    std::printf("breakdown pass (per-call clocks): the eight %.2f %%, inside the encoders %.2f %%, outside them "
                "%.2f %%, of that sending %.2f %%\n",
                100 * brokenTotal, 100 * inEncoders, 100 * (brokenTotal - inEncoders), 100 * breakdown.sending);
}

} // namespace

BENCHMARK(BM_EightOutputs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
