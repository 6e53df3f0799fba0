// The AAC encoder against FFmpeg's AAC encoder called directly with the same settings (stereo 48 kHz,
// 128 kbps, low complexity, 1024-frame frames): what the encoder and its transform add to FFmpeg's own
// work (16-bit conversion, ADTS headers, copies). Each iteration encodes 1024 frames of programme, given
// to the encoder in 256-frame calls as the stream worker makes them. The counter x_realtime is seconds of
// programme encoded per second of one core.
#include "streaming/encoders/AacEncoder.h"

#include "support/Signals.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <vector>

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kKbps = 128;
constexpr int kFrameFrames = 1024;
constexpr int kCallFrames = 256;

// Ten seconds of pink noise, encoded frame after frame and from the start again.
const std::vector<float>& programme() {
    static const std::vector<float> signal = vantorel::test::pinkNoise(0.8, 10 * kRate, kChannels, 5);
    return signal;
}

void setRealTimeCounter(benchmark::State& state) {
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * kFrameFrames / kRate,
                                                      benchmark::Counter::kIsRate);
}

void BM_AacEncoder(benchmark::State& state) {
    const std::vector<float>& signal = programme();
    vantorel::AacEncoder encoder;
    if (!encoder.init(kRate, kChannels, kKbps, kRate)) {
        state.SkipWithError(("AAC encoder refused: " + vantorel::aacLastErrorText()).c_str());
        return;
    }
    const std::size_t frames = signal.size() / (kFrameFrames * kChannels);
    std::size_t frame = 0, bytes = 0;
    for (auto _ : state) {
        for (int call = 0; call < kFrameFrames / kCallFrames; ++call) {
            const float* at = signal.data() + (frame * kFrameFrames + std::size_t(call) * kCallFrames) * kChannels;
            const std::vector<std::uint8_t> out = encoder.encode(at, kCallFrames);
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
        }
        frame = (frame + 1) % frames;
    }
    benchmark::DoNotOptimize(bytes);
    setRealTimeCounter(state);
}

void BM_FfmpegAacDirect(benchmark::State& state) {
    const std::vector<float>& signal = programme();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!context) {
        state.SkipWithError("FFmpeg has no AAC encoder");
        return;
    }
    context->sample_rate = kRate;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&context->ch_layout, kChannels);
    context->bit_rate = kKbps * 1000;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, kRate};
    context->thread_count = 1;
    AVFrame* avFrame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(context, codec, nullptr) < 0) {
        state.SkipWithError("avcodec_open2 refused the settings");
        avcodec_free_context(&context);
        return;
    }
    avFrame->format = AV_SAMPLE_FMT_FLTP;
    avFrame->sample_rate = kRate;
    avFrame->nb_samples = kFrameFrames;
    av_channel_layout_copy(&avFrame->ch_layout, &context->ch_layout);
    av_frame_get_buffer(avFrame, 0);
    const std::size_t frames = signal.size() / (kFrameFrames * kChannels);
    std::size_t frame = 0, bytes = 0;
    std::int64_t pts = 0;
    for (auto _ : state) {
        av_frame_make_writable(avFrame);
        const float* at = signal.data() + frame * kFrameFrames * kChannels;
        for (int ch = 0; ch < kChannels; ++ch) {
            auto* planar = reinterpret_cast<float*>(avFrame->extended_data[ch]);
            for (int f = 0; f < kFrameFrames; ++f) planar[f] = at[f * kChannels + ch];
        }
        avFrame->pts = pts;
        pts += kFrameFrames;
        avcodec_send_frame(context, avFrame);
        while (avcodec_receive_packet(context, packet) == 0) {
            bytes += std::size_t(packet->size);
            benchmark::DoNotOptimize(packet->data);
            av_packet_unref(packet);
        }
        frame = (frame + 1) % frames;
    }
    benchmark::DoNotOptimize(bytes);
    av_packet_free(&packet);
    av_frame_free(&avFrame);
    avcodec_free_context(&context);
    setRealTimeCounter(state);
}

} // namespace

BENCHMARK(BM_FfmpegAacDirect);
BENCHMARK(BM_AacEncoder);
