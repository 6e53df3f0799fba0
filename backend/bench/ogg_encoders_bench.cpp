// The Vorbis and Opus encoders against their libraries called directly with the same settings (stereo
// 48 kHz, 128 kbps, 256-frame calls as the stream worker makes them, packets framed into Ogg pages by
// libogg in both): what the encoders add to the libraries' own work. The counter x_realtime is seconds
// of programme encoded per second of one core.
#include "streaming/encoders/OpusEncoderWrapper.h"
#include "streaming/encoders/VorbisEncoder.h"

#include "support/Signals.h"

#include <benchmark/benchmark.h>
#include <ogg/ogg.h>
#include <opus/opus.h>
#include <vorbis/vorbisenc.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Measures what the Vorbis and Opus encoder classes cost beside the same libraries driven by hand.
// Every variant takes the shared pink-noise programme through runBlocks, one 256-frame interleaved
// stereo block per iteration, wrapping back to the first block at the end. BM_Encoder calls the
// class's init and then encode; the direct variants feed the codec themselves, hand each packet to
// a libogg stream and drain finished pages through takePages into one bounded buffer. Library
// setup and teardown happen outside the timed loop, and x_realtime is derived from the iteration
// count alone.
constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kKbps = 128;
constexpr int kFrames = 256;
// Opus encodes only whole 960-frame frames, so blocks are gathered: four blocks hold 1024 frames,
// which fills one frame and leaves 64 frames for the next.
constexpr int kOpusFrame = 960;

// Ten seconds of pink noise, encoded block after block and from the start again.
const std::vector<float>& programme() {
    // Built once on first use and shared by every benchmark: 480,000 frames, or 960,000
    // interleaved floats.
    static const std::vector<float> signal = vantorel::test::pinkNoise(0.8, 10 * kRate, kChannels, 5);
    return signal;
}

void setRealTimeCounter(benchmark::State& state) {
    // Seconds of programme per iteration are 256 / 48000; for example, 1875 iterations are 10 s of
    // audio, and kIsRate divides that by the elapsed time.
    state.counters["x_realtime"] = benchmark::Counter(double(state.iterations()) * kFrames / kRate,
                                                      benchmark::Counter::kIsRate);
}

// Runs `encode(block)` over the programme, one 256-frame block per iteration.
template <typename Encode>
void runBlocks(benchmark::State& state, Encode encode) {
    const std::vector<float>& signal = programme();
    // 480,000 frames divide into exactly 1875 blocks, so no block is ever short.
    const std::size_t blocks = signal.size() / (kFrames * kChannels);
    std::size_t block = 0;
    for (auto _ : state) {
        encode(signal.data() + block * kFrames * kChannels);
        block = (block + 1) % blocks;
    }
    setRealTimeCounter(state);
}

// libogg's pages appended to one buffer that is emptied now and then, as a sender would.
void takePages(ogg_stream_state& ogg, std::vector<unsigned char>& out) {
    ogg_page page;
    while (ogg_stream_pageout(&ogg, &page) != 0) {
        out.insert(out.end(), page.header, page.header + page.header_len);
        out.insert(out.end(), page.body, page.body + page.body_len);
    }
    // Pages are still copied every time, but the buffer is emptied past 1 MiB so memory stays flat
    // over long runs.
    if (out.size() > (1u << 20)) out.clear();
}

template <typename Encoder>
void BM_Encoder(benchmark::State& state) {
    Encoder encoder;
    if (!encoder.init(kRate, kChannels, kKbps, kRate)) {
        state.SkipWithError("init failed");
        return;
    }
    std::size_t bytes = 0;
    runBlocks(state, [&](const float* samples) {
        const std::vector<std::uint8_t> out = encoder.encode(samples, kFrames);
        bytes += out.size();
        // The byte total and this call keep the encoded output live, so the encode work cannot be
        // dropped as unused.
        benchmark::DoNotOptimize(out.data());
    });
    benchmark::DoNotOptimize(bytes);
}

void BM_VorbisDirect(benchmark::State& state) {
    vorbis_info info;
    vorbis_comment comment;
    vorbis_dsp_state dsp;
    vorbis_block block;
    ogg_stream_state ogg;
    vorbis_info_init(&info);
    // The -1 maximum and minimum leave only the nominal rate, 128,000 bits per second, as the
    // target.
    if (vorbis_encode_init(&info, kChannels, kRate, -1, kKbps * 1000, -1) != 0) {
        state.SkipWithError("libvorbisenc refused the managed bitrate");
        return;
    }
    vorbis_comment_init(&comment);
    vorbis_analysis_init(&dsp, &info);
    vorbis_block_init(&dsp, &block);
    ogg_stream_init(&ogg, 1);
    ogg_packet identification, comments, codebooks, packet;
    vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &codebooks);
    ogg_stream_packetin(&ogg, &identification);
    ogg_stream_packetin(&ogg, &comments);
    ogg_stream_packetin(&ogg, &codebooks);
    std::vector<unsigned char> out;
    ogg_page page;
    // The three header packets are flushed into pages and discarded here, so they stay out of the
    // timed loop.
    while (ogg_stream_flush(&ogg, &page) != 0) {}

    runBlocks(state, [&](const float* samples) {
        // libvorbis takes separate channel arrays, so the interleaved block is split into left and
        // right.
        float** buffer = vorbis_analysis_buffer(&dsp, kFrames);
        for (int i = 0; i < kFrames; ++i) {
            buffer[0][i] = samples[2 * i];
            buffer[1][i] = samples[2 * i + 1];
        }
        vorbis_analysis_wrote(&dsp, kFrames);
        // Each ready block is analysed and passed to the bitrate manager, and every packet it
        // releases is drained before the next block is read.
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            while (vorbis_bitrate_flushpacket(&dsp, &packet) == 1) {
                ogg_stream_packetin(&ogg, &packet);
                takePages(ogg, out);
            }
        }
        benchmark::DoNotOptimize(out.data());
    });
    ogg_stream_clear(&ogg);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
}

void BM_OpusDirect(benchmark::State& state) {
    int error = OPUS_OK;
    OpusEncoder* opus = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK || !opus) {
        state.SkipWithError("libopus refused the settings");
        return;
    }
    opus_encoder_ctl(opus, OPUS_SET_BITRATE(kKbps * 1000));
    opus_encoder_ctl(opus, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    opus_encoder_ctl(opus, OPUS_SET_COMPLEXITY(10));
    ogg_stream_state ogg;
    ogg_stream_init(&ogg, 1);
    std::vector<float> frame(kOpusFrame * kChannels);
    int filled = 0;
    unsigned char packetBytes[4000];
    std::int64_t granule = 0, number = 2;
    std::vector<unsigned char> out;

    runBlocks(state, [&](const float* samples) {
        int taken = 0;
        while (taken < kFrames) {
            const int n = std::min(kFrames - taken, kOpusFrame - filled);
            std::memcpy(frame.data() + filled * kChannels, samples + taken * kChannels,
                        sizeof(float) * std::size_t(n * kChannels));
            filled += n;
            taken += n;
            // A partly filled frame waits in `frame` for the next block's samples.
            if (filled < kOpusFrame) break;
            filled = 0;
            const opus_int32 bytes = opus_encode_float(opus, frame.data(), kOpusFrame, packetBytes, sizeof packetBytes);
            // A failed encode writes no packet and leaves the granule position unchanged.
            if (bytes <= 0) continue;
            // The granule position counts 48 kHz samples, so each packet adds one frame of 960.
            granule += 960;
            ogg_packet packet{};
            packet.packet = packetBytes;
            packet.bytes = bytes;
            packet.granulepos = granule;
            packet.packetno = number++;
            ogg_stream_packetin(&ogg, &packet);
            takePages(ogg, out);
        }
        benchmark::DoNotOptimize(out.data());
    });
    ogg_stream_clear(&ogg);
    opus_encoder_destroy(opus);
}

} // namespace

// Each direct run is registered beside the class that wraps the same library, so the two rows can
// be read together.
BENCHMARK(BM_VorbisDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Encoder, vantorel::VorbisEncoder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpusDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Encoder, vantorel::OpusEncoderWrapper)->Unit(benchmark::kMicrosecond);
