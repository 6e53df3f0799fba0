// Eight stream outputs at once, two per codec at 128 kbps stereo (the AAC pair at 44.1 kHz through the
// rate converter), fed 256-frame blocks of 48 kHz programme at real-time pace the way the audio thread
// feeds them (the stream manager's hand-over: a lock-free push into each ring, the shared bell rung every
// 20 ms; at real-time priority, as the audio thread runs, where the system allows it) and sending to
// loopback sinks: the share of one core each output's worker takes, and
// all eight together, with the feeding thread's hand-off beside them. Beside it, the floor: the bare
// libraries at the same settings (LAME quality 2, managed-bitrate Vorbis, Opus complexity 10, FFmpeg's
// AAC, libsamplerate for the AAC pair), so that the work around the libraries (channel conversion, rings,
// framing, sockets, waking the workers) shows as the difference. The floor the outputs are judged by is
// measured the way they are, at real-time pace in turns with the judged pass; the libraries alone as fast
// as they go are shown too. A second pass times every encoder call and send apart, so that what the
// worker adds outside the encoders shows too. Two more benchmarks take the parts apart: the hand-off
// alone (eight bare threads woken per block, or every fourth block) and the eight real workers with the
// libraries and sockets taken out. "lost_blocks" counts the blocks a streaming output's ring refused. Counters in percent of one core, CPU time over real time.
//
// Run it pinned to one core (taskset -c N stream_outputs_bench): the floor and the eight then share that
// core and its caches, and the workers' wake-ups stay on it; a run spread over a busy machine adds the
// cost of waking threads on other cores and of caches others have used, and varies with their load.
#include "core/AudioBlockRing.h"
#include "platform/threads/WakeBell.h"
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
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <cstdlib>
#include <vector>

namespace {

using namespace vantorel;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kFrames = 256;
constexpr int kKbps = 128;
constexpr int kAacRate = 44100;
// Under CTest's smoke run (VANTOREL_BENCH_SMOKE set) every pass runs for a second only: it shows that
// the benchmark works, not what it measures.
bool smokeRun() {
    static const bool smoke = std::getenv("VANTOREL_BENCH_SMOKE") != nullptr;
    return smoke;
}
std::size_t pacedSeconds() { return smokeRun() ? 1 : 8; }
std::size_t warmUpSeconds() { return smokeRun() ? 1 : 2; }
int floorSeconds() { return smokeRun() ? 1 : 10; }
constexpr std::size_t kBlocksPerSecond = kRate / kFrames; // 187.5 rounded down: the paced runs are whole blocks
constexpr std::size_t kSlices = 32;                      // of the judged pass: a quarter of a second each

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

std::int64_t threadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// --- The floor: each library alone, in the calls the stream worker makes -----------------------------------

void reportNothing(const char*, va_list) {}

// One output's libraries, fed the worker's blocks (256 frames of 48 kHz stereo) and doing with each what
// the worker's encoder does; `ready` is false when a library refused the settings.
class Library {
public:
    virtual ~Library() = default;
    virtual void block(const float* samples) = 0;
    bool ready = false;
};

class LameLibraryCalls final : public Library {
public:
    LameLibraryCalls() : out_(static_cast<std::size_t>(kFrames * 1.25 + 7200)) {
        lame_ = lame_init();
        if (!lame_) return;
        lame_set_errorf(lame_, reportNothing);
        lame_set_debugf(lame_, reportNothing);
        lame_set_msgf(lame_, reportNothing);
        lame_set_in_samplerate(lame_, kRate);
        lame_set_num_channels(lame_, kChannels);
        lame_set_out_samplerate(lame_, kRate);
        lame_set_brate(lame_, kKbps);
        lame_set_mode(lame_, STEREO);
        lame_set_quality(lame_, 2);
        lame_set_bWriteVbrTag(lame_, 0);
        ready = lame_init_params(lame_) >= 0;
    }
    ~LameLibraryCalls() override {
        if (lame_) lame_close(lame_);
    }
    void block(const float* samples) override {
        benchmark::DoNotOptimize(lame_encode_buffer_interleaved_ieee_float(lame_, samples, kFrames, out_.data(),
                                                                           static_cast<int>(out_.size())));
    }

private:
    lame_global_flags* lame_ = nullptr;
    std::vector<unsigned char> out_;
};

void takePages(ogg_stream_state& ogg) {
    ogg_page page;
    while (ogg_stream_pageout(&ogg, &page) != 0) benchmark::DoNotOptimize(page.body);
}

class VorbisLibraryCalls final : public Library {
public:
    VorbisLibraryCalls() {
        vorbis_info_init(&info_);
        if (vorbis_encode_init(&info_, kChannels, kRate, -1, kKbps * 1000, -1) != 0) return;
        vorbis_comment_init(&comment_);
        vorbis_analysis_init(&dsp_, &info_);
        vorbis_block_init(&dsp_, &block_);
        ogg_stream_init(&ogg_, 1);
        ogg_packet identification, comments, codebooks;
        vorbis_analysis_headerout(&dsp_, &comment_, &identification, &comments, &codebooks);
        ogg_stream_packetin(&ogg_, &identification);
        ogg_stream_packetin(&ogg_, &comments);
        ogg_stream_packetin(&ogg_, &codebooks);
        ready = true;
    }
    ~VorbisLibraryCalls() override {
        if (ready) {
            ogg_stream_clear(&ogg_);
            vorbis_block_clear(&block_);
            vorbis_dsp_clear(&dsp_);
            vorbis_comment_clear(&comment_);
        }
        vorbis_info_clear(&info_);
    }
    void block(const float* samples) override {
        float** buffer = vorbis_analysis_buffer(&dsp_, kFrames);
        for (int i = 0; i < kFrames; ++i) {
            buffer[0][i] = samples[2 * i];
            buffer[1][i] = samples[2 * i + 1];
        }
        vorbis_analysis_wrote(&dsp_, kFrames);
        ogg_packet packet;
        while (vorbis_analysis_blockout(&dsp_, &block_) == 1) {
            vorbis_analysis(&block_, nullptr);
            vorbis_bitrate_addblock(&block_);
            while (vorbis_bitrate_flushpacket(&dsp_, &packet) == 1) {
                ogg_stream_packetin(&ogg_, &packet);
                takePages(ogg_);
            }
        }
    }

private:
    vorbis_info info_;
    vorbis_comment comment_;
    vorbis_dsp_state dsp_;
    vorbis_block block_;
    ogg_stream_state ogg_;
};

class OpusLibraryCalls final : public Library {
public:
    OpusLibraryCalls() : frame_(kOpusFrame * kChannels) {
        int error = OPUS_OK;
        opus_ = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
        if (error != OPUS_OK || !opus_) return;
        opus_encoder_ctl(opus_, OPUS_SET_BITRATE(kKbps * 1000));
        opus_encoder_ctl(opus_, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
        opus_encoder_ctl(opus_, OPUS_SET_COMPLEXITY(10));
        ogg_stream_init(&ogg_, 1);
        ready = true;
    }
    ~OpusLibraryCalls() override {
        if (ready) ogg_stream_clear(&ogg_);
        if (opus_) opus_encoder_destroy(opus_);
    }
    void block(const float* samples) override {
        int taken = 0;
        while (taken < kFrames) {
            const int n = std::min(kFrames - taken, kOpusFrame - filled_);
            std::memcpy(frame_.data() + filled_ * kChannels, samples + taken * kChannels,
                        sizeof(float) * static_cast<std::size_t>(n * kChannels));
            filled_ += n;
            taken += n;
            if (filled_ < kOpusFrame) break;
            filled_ = 0;
            const opus_int32 size = opus_encode_float(opus_, frame_.data(), kOpusFrame, bytes_, sizeof bytes_);
            if (size <= 0) continue;
            granule_ += kOpusFrame;
            ogg_packet packet{};
            packet.packet = bytes_;
            packet.bytes = size;
            packet.granulepos = granule_;
            packet.packetno = number_++;
            ogg_stream_packetin(&ogg_, &packet);
            takePages(ogg_);
        }
    }

private:
    static constexpr int kOpusFrame = 960;
    OpusEncoder* opus_ = nullptr;
    ogg_stream_state ogg_;
    std::vector<float> frame_;
    int filled_ = 0;
    unsigned char bytes_[4000];
    std::int64_t granule_ = 0, number_ = 2;
};

// libsamplerate from 48 kHz to the AAC pair's 44.1 kHz at the worker's converter quality, then FFmpeg's
// AAC encoder on 1024-frame planar frames of what the converter gave, as the worker's encoder collects them.
class AacLibraryCalls final : public Library {
public:
    AacLibraryCalls() {
        int error = 0;
        converter_ = src_new(SRC_SINC_FASTEST, kChannels, &error);
        converted_.resize(static_cast<std::size_t>(kFrames * kRatio + 64) * kChannels);
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        context_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!converter_ || !context_) return;
        context_->sample_rate = kAacRate;
        context_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&context_->ch_layout, kChannels);
        context_->bit_rate = kKbps * 1000;
        context_->profile = FF_PROFILE_AAC_LOW;
        context_->time_base = AVRational{1, kAacRate};
        context_->thread_count = 1;
        if (avcodec_open2(context_, codec, nullptr) < 0) return;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        frame_->format = AV_SAMPLE_FMT_FLTP;
        frame_->sample_rate = kAacRate;
        frame_->nb_samples = kFrameFrames;
        av_channel_layout_copy(&frame_->ch_layout, &context_->ch_layout);
        ready = av_frame_get_buffer(frame_, 0) == 0;
    }
    ~AacLibraryCalls() override {
        if (packet_) av_packet_free(&packet_);
        if (frame_) av_frame_free(&frame_);
        if (context_) avcodec_free_context(&context_);
        if (converter_) src_delete(converter_);
    }
    void block(const float* samples) override {
        SRC_DATA data{};
        data.data_in = samples;
        data.input_frames = kFrames;
        data.data_out = converted_.data();
        data.output_frames = static_cast<long>(converted_.size() / kChannels);
        data.src_ratio = kRatio;
        if (src_process(converter_, &data) != 0) return;
        for (long i = 0; i < data.output_frames_gen; ++i) {
            if (filled_ == 0) av_frame_make_writable(frame_);
            for (int ch = 0; ch < kChannels; ++ch)
                reinterpret_cast<float*>(frame_->extended_data[ch])[filled_] = converted_[i * kChannels + ch];
            if (++filled_ < kFrameFrames) continue;
            filled_ = 0;
            frame_->pts = pts_;
            pts_ += kFrameFrames;
            avcodec_send_frame(context_, frame_);
            while (avcodec_receive_packet(context_, packet_) == 0) av_packet_unref(packet_);
        }
    }

private:
    static constexpr int kFrameFrames = 1024;
    static constexpr double kRatio = static_cast<double>(kAacRate) / kRate;
    SRC_STATE* converter_ = nullptr;
    std::vector<float> converted_;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int filled_ = 0;
    std::int64_t pts_ = 0;
};

// The eight outputs' libraries, in the outputs' order: two per codec.
std::vector<std::unique_ptr<Library>> librariesOfTheEight() {
    std::vector<std::unique_ptr<Library>> libraries;
    for (int i = 0; i < 2; ++i) libraries.push_back(std::make_unique<LameLibraryCalls>());
    for (int i = 0; i < 2; ++i) libraries.push_back(std::make_unique<VorbisLibraryCalls>());
    for (int i = 0; i < 2; ++i) libraries.push_back(std::make_unique<OpusLibraryCalls>());
    for (int i = 0; i < 2; ++i) libraries.push_back(std::make_unique<AacLibraryCalls>());
    return libraries;
}

// One output's libraries run back to back over floorSeconds() of programme on this thread, as fast as they
// go; CPU seconds per programme second, or -1 when a library refused the settings.
double tightFloor(Library& library) {
    if (!library.ready) return -1.0;
    const std::vector<float>& signal = programme();
    const std::size_t blocks = static_cast<std::size_t>(floorSeconds()) * kRate / kFrames;
    const std::size_t inSignal = signal.size() / (kFrames * kChannels);
    const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (std::size_t b = 0; b < blocks; ++b) library.block(signal.data() + (b % inSignal) * kFrames * kChannels);
    return (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / floorSeconds();
}

// The same libraries measured the way the outputs are: fed one block each in turn at real-time pace, so
// that each call finds its caches as a worker's call does after the others have run and the thread has
// slept. Only the library calls are timed (one thread-clock pair per block, about 0.03 % of one core).
class PacedFloor {
public:
    PacedFloor() : libraries_(librariesOfTheEight()) {}
    bool ready() const {
        for (const auto& library : libraries_)
            if (!library->ready) return false;
        return true;
    }
    // Feeds `blocks` blocks of programme; CPU time of the library calls over real time.
    double run(std::size_t blocks) {
        const std::vector<float>& signal = programme();
        const std::size_t inSignal = signal.size() / (kFrames * kChannels);
        std::int64_t usedNs = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t b = 0; b < blocks; ++b) {
            const float* samples = signal.data() + (next_++ % inSignal) * kFrames * kChannels;
            const std::int64_t before = threadCpuNs();
            for (const auto& library : libraries_) library->block(samples);
            usedNs += threadCpuNs() - before;
            std::this_thread::sleep_until(start + std::chrono::microseconds((b + 1) * kFrames * 1000000 / kRate));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return static_cast<double>(usedNs) * 1e-9 / wall;
    }

private:
    std::vector<std::unique_ptr<Library>> libraries_;
    std::size_t next_ = 0;
};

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
    std::atomic<std::int64_t> sends{0};
    std::atomic<bool> timeCalls{false};
};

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
        clocks_->sends.fetch_add(1, std::memory_order_relaxed);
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
    double sendsPerSecond = 0.0;            // the eight's sends
    double handOver = 0.0;                  // the feeding thread's try-lock, push and wake for the eight
    double sleepsPerBlock = 0.0;            // the workers' voluntary sleeps per block and output
    double wall = 0.0;
    std::uint64_t skipped = 0;
    std::uint64_t lost = 0;                 // blocks the stream outputs' rings refused while they streamed
    bool realTimeFeeder = false;            // the feeding thread ran at real-time priority
};

// What the feeding thread hands a block to: the stream manager, whose hand-over the engine's audio
// thread calls; or a bare consumer's mutex, its ring and its wake-up: a condition variable of its own,
// notified per stored block, or a bell shared with other consumers, rung after every consumer has had
// the block, every `ringEvery` blocks.
struct HandOffTarget {
    std::mutex* mutex;
    std::condition_variable* wake;
    AudioBlockRing* ring;
    platform::WakeBell* bell = nullptr;
    StreamManager* manager = nullptr;
    std::size_t ringEvery = 1;
};

std::vector<HandOffTarget> targetsOf(StreamManager& streams) {
    return {HandOffTarget{nullptr, nullptr, nullptr, nullptr, &streams}};
}

std::uint64_t lostBlocksOf(const std::vector<HandOffTarget>& targets) {
    std::uint64_t lost = 0;
    for (const HandOffTarget& target : targets)
        if (target.manager != nullptr)
            for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot)
                lost += target.manager->connection(slot)->lostBlocks.load();
    return lost;
}

// Feeds the targets `seconds` of programme in 256-frame blocks at real-time pace, the way the engine's
// audio thread hands a block to the outputs (or, for bare consumers: try-lock, push, unlock, wake).
// The engine's audio thread runs at real-time priority where the system allows it (SCHED_FIFO), so a
// worker it wakes waits until it has handed the block to every output. The feeding thread does the same
// for the paced run; on a system that refuses it, it runs at normal priority and says so.
class AudioThreadPriority {
public:
    AudioThreadPriority() {
        sched_param param{};
        pthread_getschedparam(pthread_self(), &oldPolicy_, &oldParam_);
        param.sched_priority = 70;
        raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
    }
    ~AudioThreadPriority() {
        if (raised_) pthread_setschedparam(pthread_self(), oldPolicy_, &oldParam_);
    }
    bool raised() const { return raised_; }

private:
    int oldPolicy_ = SCHED_OTHER;
    sched_param oldParam_{};
    bool raised_ = false;
};

PacedRun runPaced(const std::vector<HandOffTarget>& targets, WorkerClocks& clocks, bool timeCalls,
                  std::size_t blocks) {
    PacedRun run;
    const AudioThreadPriority priority;
    run.realTimeFeeder = priority.raised();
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
    const std::int64_t sendsBefore = clocks.sends.load();
    const std::uint64_t lostBefore = lostBlocksOf(targets);
    std::int64_t handOverNs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < blocks; ++b) {
        const float* samples = signal.data() + (b % inSignal) * kFrames * kChannels;
        const std::int64_t handOverStart = threadCpuNs();
        std::array<platform::WakeBell*, 8> toRing{};
        std::size_t bells = 0;
        for (const HandOffTarget& target : targets) {
            if (target.manager != nullptr) {
                target.manager->handOver(samples, kFrames * kChannels, kChannels);
                continue;
            }
            if (!target.mutex->try_lock()) {
                ++run.skipped;
                continue;
            }
            const bool stored = target.ring->push(samples, kFrames * kChannels, kChannels);
            target.mutex->unlock();
            if (!stored) continue;
            if (target.wake != nullptr)
                target.wake->notify_one();
            else if (b % target.ringEvery == target.ringEvery - 1 &&
                     std::find(toRing.begin(), toRing.begin() + bells, target.bell) == toRing.begin() + bells &&
                     bells < toRing.size())
                toRing[bells++] = target.bell;
        }
        for (std::size_t i = 0; i < bells; ++i) toRing[i]->ring();
        handOverNs += threadCpuNs() - handOverStart;
        std::this_thread::sleep_until(start + std::chrono::microseconds((b + 1) * kFrames * 1000000 / kRate));
    }
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.sending = static_cast<double>(clocks.sendingNs.load() - sendingBefore) * 1e-9 / run.wall;
    run.sendsPerSecond = static_cast<double>(clocks.sends.load() - sendsBefore) / run.wall;
    run.handOver = static_cast<double>(handOverNs) * 1e-9 / run.wall;
    run.lost = lostBlocksOf(targets) - lostBefore;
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

// Adds a later run to `sum` as if both were one run: shares weighted by their real time.
void append(PacedRun& sum, const PacedRun& run) {
    const double wall = sum.wall + run.wall;
    if (wall <= 0.0) return;
    const auto mix = [&](double a, double b) { return (a * sum.wall + b * run.wall) / wall; };
    for (const auto& [label, share] : run.shares) sum.shares[label] = mix(sum.shares[label], share);
    for (const auto& [label, share] : run.encoding) sum.encoding[label] = mix(sum.encoding[label], share);
    sum.sending = mix(sum.sending, run.sending);
    sum.sendsPerSecond = mix(sum.sendsPerSecond, run.sendsPerSecond);
    sum.handOver = mix(sum.handOver, run.handOver);
    sum.sleepsPerBlock = mix(sum.sleepsPerBlock, run.sleepsPerBlock);
    sum.skipped += run.skipped;
    sum.lost += run.lost;
    sum.realTimeFeeder = run.realTimeFeeder;
    sum.wall = wall;
}

// The bare libraries' floor for the eight, each run alone as fast as it goes, in shares of one core.
double floorOfTheEight() {
    LameLibraryCalls lame;
    VorbisLibraryCalls vorbis;
    OpusLibraryCalls opus;
    AacLibraryCalls aac;
    const double mp3Share = tightFloor(lame), vorbisShare = tightFloor(vorbis), opusShare = tightFloor(opus),
                 aacShare = tightFloor(aac);
    if (mp3Share < 0 || vorbisShare < 0 || opusShare < 0 || aacShare < 0) return -1.0;
    const double eight = 2.0 * (mp3Share + vorbisShare + opusShare + aacShare);
    std::printf("floor per output, each library alone (%% of one core): mp3 %.2f (%.0fx), vorbis %.2f (%.0fx), "
                "opus %.2f (%.0fx), aac@44.1k with its converter %.2f (%.0fx); the eight: %.2f\n",
                100 * mp3Share, 1 / mp3Share, 100 * vorbisShare, 1 / vorbisShare, 100 * opusShare, 1 / opusShare,
                100 * aacShare, 1 / aacShare, 100 * eight);
    return eight;
}

// The cores this process may run on. The figures are cleanest with the whole run pinned to one core
// (taskset -c N): the floor and the eight then share that core and its caches.
int allowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    return CPU_COUNT(&set);
}

const StreamCodec kCodecs[] = {StreamCodec::Mp3, StreamCodec::OggVorbis, StreamCodec::Opus, StreamCodec::Aac};

// Configures the eight outputs, two per codec at 128 kbps stereo, the AAC pair at 44.1 kHz unless
// `sameRate`, and waits (10 s at most) until all are connected; false when they are not.
bool connectEight(StreamManager& streams, unsigned short port, bool sameRate) {
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConfig config = StreamManager::defaultConfig(slot);
        config.enabled = true;
        config.port = port;
        config.codec = kCodecs[slot / 2];
        config.bitrate = kKbps;
        config.channels = kChannels;
        config.sample_rate = config.codec == StreamCodec::Aac && !sameRate ? kAacRate : kRate;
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
        if (std::chrono::steady_clock::now() > connectUntil) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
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
    if (!connectEight(streams, sink.port(), false)) {
        state.SkipWithError("the outputs did not connect to the sinks");
        return;
    }

    // The floor the outputs are judged by is the paced one: the libraries measured the way the outputs
    // are, at real-time pace, block by block in turn. It runs in quarter-second slices that alternate
    // with the judged pass's, so that a change in the machine's speed falls on both alike; the first and last
    // half show how much the load moved. The libraries run alone as fast as they go (hot caches) are
    // shown beside it, taken right before and right after. First a few seconds unmeasured: the encoders'
    // first touches of their memory are not their steady state.
    PacedFloor pacedFloor;
    if (!pacedFloor.ready()) {
        state.SkipWithError("a library refused the settings");
        return;
    }
    PacedRun judged, breakdown;
    double floorBefore = -1.0, floorAfter = -1.0, pacedFirst = 0.0, pacedLast = 0.0;
    const std::size_t sliceBlocks = pacedSeconds() * kBlocksPerSecond / kSlices;
    for (auto _ : state) {
        runPaced(targetsOf(streams), *clocks, false, warmUpSeconds() * kBlocksPerSecond);
        pacedFloor.run(warmUpSeconds() * kBlocksPerSecond);
        floorBefore = floorOfTheEight();
        for (std::size_t slice = 0; slice < kSlices; ++slice) {
            append(judged, runPaced(targetsOf(streams), *clocks, false, sliceBlocks));
            const double share = pacedFloor.run(sliceBlocks) / static_cast<double>(kSlices / 2);
            (slice < kSlices / 2 ? pacedFirst : pacedLast) += share;
        }
        floorAfter = floorOfTheEight();
        breakdown = runPaced(targetsOf(streams), *clocks, true, pacedSeconds() * kBlocksPerSecond);
    }
    if (floorBefore < 0 || floorAfter < 0) {
        state.SkipWithError("a library refused the settings");
        return;
    }
    const double floor = 0.5 * (floorBefore + floorAfter);
    const double paced = 0.5 * (pacedFirst + pacedLast);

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
    state.counters["floor_pct"] = 100.0 * paced;
    state.counters["around_libraries_pct"] = 100.0 * (inAll - paced);
    state.counters["floor_alone_pct"] = 100.0 * floor;
    state.counters["around_floor_alone_pct"] = 100.0 * (inAll - floor);
    state.counters["sleeps_per_block"] = judged.sleepsPerBlock;
    state.counters["in_encoders_pct"] = 100.0 * inEncoders;
    state.counters["outside_encoders_pct"] = 100.0 * (brokenTotal - inEncoders);
    state.counters["sending_pct"] = 100.0 * breakdown.sending;
    state.counters["sends_per_second"] = breakdown.sendsPerSecond;
    state.counters["outputs"] = static_cast<double>(judged.shares.size());
    state.counters["skipped_blocks"] = static_cast<double>(judged.skipped + breakdown.skipped);
    state.counters["lost_blocks"] = static_cast<double>(judged.lost + breakdown.lost);
    state.counters["cores"] = allowedCores();
    for (const auto& [label, share] : judged.shares) {
        std::printf("output %-18s %.2f %% of one core (breakdown pass: %.2f %%, %.2f %% of it inside the encoder)\n",
                    label.c_str(), 100 * share, 100 * breakdown.shares[label], 100 * breakdown.encoding[label]);
    }
    std::printf("the eight workers %.2f %%, with the feeding thread's hand-off (%.2f %%%s) %.2f %%; paced floor "
                "%.2f %% (first half %.2f, second %.2f), around the libraries %.2f %%; floor of the libraries "
                "alone %.2f %% (before %.2f, after %.2f), around that %.2f %%; %.2f worker sleeps per block and "
                "output; %.1f s paced on %d core(s)\n",
                100 * total, 100 * judged.handOver, judged.realTimeFeeder ? ", real-time" : ", normal priority",
                100 * inAll, 100 * paced, 100 * pacedFirst, 100 * pacedLast, 100 * (inAll - paced), 100 * floor,
                100 * floorBefore, 100 * floorAfter, 100 * (inAll - floor), judged.sleepsPerBlock, judged.wall,
                allowedCores());
    std::printf("breakdown pass (per-call clocks): the eight %.2f %%, inside the encoders %.2f %%, outside them "
                "%.2f %% (the AAC pair's rate converter included), of that sending %.2f %% in %.0f sends a second\n",
                100 * brokenTotal, 100 * inEncoders, 100 * (brokenTotal - inEncoders), 100 * breakdown.sending,
                breakdown.sendsPerSecond);
}

// --- What the prescribed hand-off costs by itself ------------------------------------------------------

// Eight threads that do nothing but what a stream worker does to get its blocks: wait on their condition
// variable (100 ms deadline, ended by a block in the ring) and pop the block. Fed like the outputs, this
// is the price of waking eight workers per block, which no change to the workers' own work can lower.
// Given a bell, the eight wait on it instead, as the stream workers do, and one ring wakes them, after
// every block or every `ringEvery` blocks.
class BareWaiter {
public:
    BareWaiter(WorkerClocks& clocks, std::string label, std::shared_ptr<platform::WakeBell> bell = nullptr,
               std::size_t ringEvery = 1)
        : onBell_(bell != nullptr), ringEvery_(ringEvery), bellWake_(std::move(bell)) {
        ring_.configure(kRate, kFrames, kChannels);
        thread_ = std::thread([this, &clocks, label] {
            clockid_t clock{};
            if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
                std::lock_guard<std::mutex> lock(clocks.mutex);
                clocks.byLabel[label] = clock;
                clocks.threadIds[label] = gettid();
            }
            started_ = true;
            wait();
        });
    }
    ~BareWaiter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            running_ = false;
        }
        wake_.notify_all();
        bellWake_.notify_all();
        thread_.join();
    }
    bool started() const { return started_; }
    HandOffTarget target() {
        return onBell_ ? HandOffTarget{&mutex_, nullptr, &ring_, &bellWake_.bell(), nullptr, ringEvery_}
                       : HandOffTarget{&mutex_, &wake_, &ring_};
    }

private:
    void wait() {
        std::vector<float> block;
        std::int32_t tag = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (running_) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            while (running_ && ring_.count() == 0) {
                const std::cv_status woken =
                    onBell_ ? bellWake_.wait_until(lock, deadline) : wake_.wait_until(lock, deadline);
                if (woken == std::cv_status::timeout) break;
            }
            ring_.pop(block, tag);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    const bool onBell_;
    const std::size_t ringEvery_;
    platform::BellWake bellWake_;
    AudioBlockRing ring_;
    bool running_ = true;
    std::atomic<bool> started_{false};
    std::thread thread_;
};

// Sums a paced run's worker shares into counters and a line; the hand-off is the feeding thread's.
void reportWorkers(benchmark::State& state, const char* what, const PacedRun& run) {
    double total = 0.0;
    for (const auto& [label, share] : run.shares) {
        state.counters[label + "_pct"] = 100.0 * share;
        total += share;
    }
    state.counters["all_eight_pct"] = 100.0 * total;
    state.counters["hand_over_pct"] = 100.0 * run.handOver;
    state.counters["in_all_pct"] = 100.0 * (total + run.handOver);
    state.counters["sleeps_per_block"] = run.sleepsPerBlock;
    state.counters["skipped_blocks"] = static_cast<double>(run.skipped);
    state.counters["lost_blocks"] = static_cast<double>(run.lost);
    state.counters["cores"] = allowedCores();
    std::printf("%s: the eight %.2f %%, with the feeding thread's hand-off (%.2f %%) %.2f %%; %.2f sleeps per block "
                "and thread; %.1f s paced on %d core(s)\n",
                what, 100 * total, 100 * run.handOver, 100 * (total + run.handOver), run.sleepsPerBlock, run.wall,
                allowedCores());
}

void eightWakeups(benchmark::State& state, bool oneBell, std::size_t ringEvery = 1) {
    WorkerClocks clocks;
    const auto bell = oneBell ? std::make_shared<platform::WakeBell>() : nullptr;
    std::vector<std::unique_ptr<BareWaiter>> waiters;
    for (int i = 0; i < 8; ++i)
        waiters.push_back(std::make_unique<BareWaiter>(clocks, "waiter_" + std::to_string(i), bell, ringEvery));
    std::vector<HandOffTarget> targets;
    for (auto& waiter : waiters) targets.push_back(waiter->target());
    const auto startUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& waiter : waiters) {
        while (!waiter->started()) {
            if (std::chrono::steady_clock::now() > startUntil) {
                state.SkipWithError("the waiting threads did not start");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    PacedRun run;
    for (auto _ : state) {
        runPaced(targets, clocks, false, warmUpSeconds() * kBlocksPerSecond);
        run = runPaced(targets, clocks, false, pacedSeconds() * kBlocksPerSecond);
    }
    reportWorkers(state,
                  !oneBell ? "wake-ups alone, a condition variable each"
                  : ringEvery == 1 ? "wake-ups alone, one bell rung every block"
                                   : "wake-ups alone, one bell rung every fourth block",
                  run);
}

// Eight condition variables, one notify each per block.
void BM_EightWakeupsAlone(benchmark::State& state) { eightWakeups(state, false); }
// One bell for the eight, rung once per block.
void BM_EightWakeupsOneBell(benchmark::State& state) { eightWakeups(state, true); }
// The same rung every fourth block (21 ms at 48 kHz): the way the engine wakes the stream outputs.
void BM_EightWakeupsPacedBell(benchmark::State& state) { eightWakeups(state, true, 4); }

// An encoder that takes every block and gives nothing, and a client that is connected and sends nothing:
// the eight real workers run their streaming passes with the libraries and the sockets taken out.
class SilentEncoder final : public AudioEncoder {
public:
    bool init(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override { return true; }
    std::vector<std::uint8_t> encode(const float* samples, std::int32_t frames) override {
        benchmark::DoNotOptimize(samples);
        benchmark::DoNotOptimize(frames);
        return {};
    }
    std::vector<std::uint8_t> flush() override { return {}; }
    std::string mimeType() const override { return "audio/mpeg"; }
};

class SilentClient final : public StreamClient {
public:
    bool connect(const StreamConfig&, const std::string&, std::string&) override { return connected_ = true; }
    bool send(const std::uint8_t*, std::size_t length, std::string&) override { return connected_ && length != 0; }
    void updateMetadata(const StreamMetadata&) override {}
    void disconnect() override { connected_ = false; }
    bool isConnected() const override { return connected_; }

private:
    bool connected_ = false;
};

void BM_EightWorkersWithoutLibraries(benchmark::State& state) {
    auto clocks = std::make_shared<WorkerClocks>();
    StreamConnection::Seams seams;
    seams.createEncoder = [clocks](StreamCodec codec) -> std::unique_ptr<AudioEncoder> {
        return std::make_unique<MeasuredEncoder>(std::make_unique<SilentEncoder>(), codec, clocks);
    };
    seams.createClient = [](ServerType) -> std::unique_ptr<StreamClient> { return std::make_unique<SilentClient>(); };
    StreamManager streams(seams);
    // Every output at the engine's rate: the rate converter is a library.
    if (!connectEight(streams, 8000, true)) {
        state.SkipWithError("the outputs did not connect");
        return;
    }
    PacedRun run;
    for (auto _ : state) {
        runPaced(targetsOf(streams), *clocks, false, warmUpSeconds() * kBlocksPerSecond);
        run = runPaced(targetsOf(streams), *clocks, false, pacedSeconds() * kBlocksPerSecond);
    }
    reportWorkers(state, "workers without libraries and sockets", run);
}

} // namespace

BENCHMARK(BM_EightOutputs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_EightWakeupsAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_EightWakeupsOneBell)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_EightWakeupsPacedBell)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_EightWorkersWithoutLibraries)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
