#include "engines/stages/Brickwall.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

// GCC 12's AVX headers start some forms from an undefined vector and then warn that it may be used
// uninitialised; nothing here reads such a lane.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace vantorel {

namespace {

static_assert((BrickwallState::kRingLength & (BrickwallState::kRingLength - 1)) == 0,
              "ring positions wrap with a mask");
static_assert(BrickwallState::kRingLength % BrickwallState::kSegment == 0);

// The process-wide interpolation table, plus the same taps laid out tap by tap with the four phases side
// by side, so the body forms the phases together in one vector: lane p accumulates phase p in tap order,
// exactly the single-precision sum of the table's row p.
struct TruePeakFilter {
    TruePeakTable table{};
    alignas(16) float byTap[kTruePeakTaps][kTruePeakPhases]{};
};

TruePeakFilter truePeakFilter;
std::once_flag truePeakOnce;
std::atomic<bool> truePeakReady{false};
std::atomic<uint32_t> truePeakBuildCount{0};

void buildTruePeakFilter() noexcept {
    designTruePeakFir(truePeakFilter.table);
    for (int p = 0; p < kTruePeakPhases; ++p)
        for (int j = 0; j < kTruePeakTaps; ++j) truePeakFilter.byTap[j][p] = truePeakFilter.table[p][j];
    truePeakBuildCount.fetch_add(1, std::memory_order_relaxed);
    truePeakReady.store(true, std::memory_order_release);
}

// The largest value of the window of `count` positions from `first` (wrapping): whole segments are
// taken from their maxima, the ragged ends position by position.
inline float windowPeak(const float* framePeaks, const float* segmentPeaks, int32_t first, int32_t count,
                        int32_t mask) noexcept {
    constexpr int32_t seg = BrickwallState::kSegment;
    float largest = 0.0f;
    int32_t pos = first;
    while (count > 0 && (pos & (seg - 1)) != 0) {
        largest = std::max(largest, framePeaks[pos]);
        pos = (pos + 1) & mask;
        --count;
    }
    while (count >= seg) {
        largest = std::max(largest, segmentPeaks[pos / seg]);
        pos = (pos + seg) & mask;
        count -= seg;
    }
    while (count > 0) {
        largest = std::max(largest, framePeaks[pos]);
        ++pos;
        --count;
    }
    return largest;
}

// The largest of the kSegment frame peaks that make up segment `index`.
inline float segmentMax(const float* framePeaks, int32_t index) noexcept {
    const float* p = framePeaks + std::size_t(index) * BrickwallState::kSegment;
    __m128 m = _mm_max_ps(_mm_max_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4)),
                          _mm_max_ps(_mm_loadu_ps(p + 8), _mm_loadu_ps(p + 12)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = _mm_max_ps(m, _mm_shuffle_ps(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtss_f32(m);
}

// Detected peaks of one channel for `count` consecutive ring positions from q0 (count <= kDetectChunk):
// the sample magnitude and, when oversampling, the magnitudes of the three interpolated values between
// q and q + 1. The positions' interpolators are independent sums, so they run side by side (a single one
// waits on its own 24 additions in a row), each lane still summing its phase in tap order: every value
// is exactly what one position alone would give.
constexpr uint32_t kDetectChunk = 16;

// The interpolators of all sixteen positions of a chunk with AVX-512: four positions per vector (one in
// each 128-bit lane, its four phases side by side as in the SSE2 steps), the same products and sums in
// the same order and the same largest-of-four, so every detected value is the SSE2 steps' bit for bit
// (the file is built without contraction). Values past `count` are written but never read.
[[gnu::target("avx512f")]] void interpolatedPeaksAvx512(const float* window, float* detected) noexcept {
    static_assert(kDetectChunk == 16, "four vectors of four positions");
    const __m512i spread = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    const __m512i gather = _mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    __m512 acc[4];
    for (int q = 0; q < 4; ++q) acc[q] = _mm512_setzero_ps();
    for (int j = 0; j < kTruePeakTaps; ++j) {
        const __m512 tap = _mm512_broadcast_f32x4(_mm_load_ps(truePeakFilter.byTap[j]));
        for (int q = 0; q < 4; ++q) {
            const __m512 x = _mm512_permutexvar_ps(spread, _mm512_castps128_ps512(_mm_loadu_ps(window + 4 * q + j)));
            acc[q] = _mm512_add_ps(acc[q], _mm512_mul_ps(tap, x));
        }
    }
    for (int q = 0; q < 4; ++q) {
        // Lane 0 of each position (phase 0, the sample position itself) is the sample's own magnitude.
        const __m512 samples = _mm512_permutexvar_ps(
            spread, _mm512_castps128_ps512(_mm_loadu_ps(window + 4 * q + kTruePeakTaps / 2 - 1)));
        __m512 a = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(acc[q]), magnitude));
        a = _mm512_mask_mov_ps(a, 0x1111, _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(samples), magnitude)));
        a = _mm512_max_ps(a, _mm512_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
        a = _mm512_max_ps(a, _mm512_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)));
        _mm_storeu_ps(detected + 4 * q, _mm512_castps512_ps128(_mm512_permutexvar_ps(gather, a)));
    }
}

bool brickwallAvx512Supported() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

// Asked once at load time, so the audio thread never meets a guarded first use.
const bool kBrickwallAvx512 = brickwallAvx512Supported();

void detectPeaks(const float* ring, int32_t q0, uint32_t count, int32_t mask, bool oversample,
                 float* detected) noexcept {
    if (!oversample) {
        for (uint32_t g = 0; g < count; ++g) detected[g] = std::fabs(ring[(q0 + static_cast<int32_t>(g)) & mask]);
        return;
    }
    // The taps of every position in one straight run, unwrapped: position q0 + g starts at window[g].
    alignas(16) float window[kDetectChunk + kTruePeakTaps - 1];
    const int32_t first = q0 - (kTruePeakTaps / 2 - 1);
    // Whole, whatever the count: a short last group reads its spare lanes' taps from here, never past it.
    for (uint32_t i = 0; i < kDetectChunk + kTruePeakTaps - 1; ++i)
        window[i] = ring[(first + static_cast<int32_t>(i)) & mask];
    if (kBrickwallAvx512) {
        interpolatedPeaksAvx512(window, detected);
        return;
    }
    constexpr uint32_t kSide = 8;   // positions summed side by side
    for (uint32_t g0 = 0; g0 < count; g0 += kSide) {
        const uint32_t n = std::min(kSide, count - g0);
        __m128 acc[kSide];
        for (uint32_t g = 0; g < kSide; ++g) acc[g] = _mm_setzero_ps();
        for (int j = 0; j < kTruePeakTaps; ++j) {
            const __m128 tap = _mm_load_ps(truePeakFilter.byTap[j]);
            for (uint32_t g = 0; g < kSide; ++g)
                acc[g] = _mm_add_ps(acc[g], _mm_mul_ps(tap, _mm_set1_ps(window[g0 + g + j])));
        }
        for (uint32_t g = 0; g < n; ++g) {
            // Lane 0 (phase 0, the sample position itself) is replaced by the sample's own magnitude.
            __m128 a = _mm_andnot_ps(_mm_set1_ps(-0.0f), acc[g]);
            a = _mm_move_ss(a, _mm_set_ss(std::fabs(window[g0 + g + kTruePeakTaps / 2 - 1])));
            a = _mm_max_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
            a = _mm_max_ps(a, _mm_shuffle_ps(a, a, _MM_SHUFFLE(2, 3, 0, 1)));
            detected[g0 + g] = _mm_cvtss_f32(a);
        }
    }
}

} // namespace

// --- True-peak table ---------------------------------------------------------------------------------------

double besselI0(double x) noexcept {
    const double square = x * x;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 24; ++k) {
        term = term * 0.25 * square / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

void designTruePeakFir(TruePeakTable& table) noexcept {
    for (int p = 0; p < kTruePeakPhases; ++p) {
        double sum = 0.0;
        for (int j = 0; j < kTruePeakTaps; ++j) {
            const double a = static_cast<double>(j - 11) - p * 0.25;
            // Sinc at 0.95 of Nyquist; the scale factor cancels in the normalisation below.
            const double s = std::fabs(a) < 1e-9 ? 0.0012658882980072983
                                                 : 0.000424152379010627 * std::sin(2.9845130209103035 * a) / a;
            const double d = j * 0.08695652173913043 - 1.0;
            const double w = besselI0(8.6 * std::sqrt(std::max(1.0 - d * d, 0.0)));
            const double tap = w * s;
            table[p][j] = static_cast<float>(tap);
            sum += tap;
        }
        if (std::fabs(sum) > 1e-12)
            for (int j = 0; j < kTruePeakTaps; ++j)
                table[p][j] = static_cast<float>(static_cast<double>(table[p][j]) / sum);
    }
}

void ensureTruePeakTable() {
    if (truePeakReady.load(std::memory_order_acquire)) return;
    std::call_once(truePeakOnce, buildTruePeakFilter);
}

const TruePeakTable& truePeakTable() noexcept {
    ensureTruePeakTable();
    return truePeakFilter.table;
}

uint32_t truePeakTableBuilds() noexcept { return truePeakBuildCount.load(std::memory_order_relaxed); }

// --- Design ------------------------------------------------------------------------------------------------

void designBrickwall(BrickwallState& bw, const BrickwallParams& params, double sampleRate) noexcept {
    relaxedStore(bw.ceilingFactor, dbToLinear(relaxedLoad(params.ceiling_db)));
    relaxedStore(bw.attack, timeCoefficient(relaxedLoad(params.attack_ms), sampleRate));
    relaxedStore(bw.release, timeCoefficient(relaxedLoad(params.release_ms), sampleRate));
}

int32_t brickwallLookaheadSamples(double sampleRate, double lookaheadMs, int32_t ringLength) noexcept {
    const double samples = sampleRate * lookaheadMs * 0.001;
    const int32_t longest = ringLength - 32;
    // NaN and anything past the ring fall to the nearer limit before the conversion.
    if (!(samples >= 8.0)) return 8;
    if (samples >= static_cast<double>(longest)) return std::max(longest, 8);
    return std::max(static_cast<int32_t>(samples), 8);
}

void applyBrickwallLookahead(BrickwallState& bw, const BrickwallParams& params, double sampleRate) noexcept {
    const int32_t ringLength = relaxedLoad(bw.ringLength);
    if (ringLength > 0)
        relaxedStore(bw.lookaheadSamples,
                     brickwallLookaheadSamples(sampleRate, relaxedLoad(params.lookahead_ms), ringLength));
    designBrickwall(bw, params, sampleRate);
}

// --- Holding a frame at the ceiling --------------------------------------------------------------------------

namespace {

// The ceiling as the largest float that does not exceed it, against the rounding of the last product.
inline float heldCeiling(double ceiling) noexcept {
    float held = static_cast<float>(ceiling);
    if (static_cast<double>(held) > ceiling) held = std::nextafter(held, 0.0f);
    return held;
}

// Brings a frame whose largest magnitude over its first `processed` channels is `largest` (beyond `held`)
// to the ceiling: one factor for every channel, so the image holds.
inline void holdFrame(float* frame, uint32_t processed, float largest, float held) noexcept {
    const double hold = static_cast<double>(held) / static_cast<double>(largest);
    for (uint32_t c = 0; c < processed; ++c) {
        const auto y = static_cast<float>(static_cast<double>(frame[c]) * hold);
        frame[c] = y > held ? held : (y < -held ? -held : y);
    }
}

} // namespace

void holdAtBrickwallCeiling(const BrickwallState& bw, const StageBlock& block) noexcept {
    const float held = heldCeiling(relaxedLoad(bw.ceilingFactor));
    const uint32_t channels = block.channels;
    const uint32_t processed = std::min(channels, kMaxStageChannels);
    for (uint32_t f = 0; f < block.frames; ++f) {
        float* frame = block.samples + std::size_t(f) * channels;
        float largest = 0.0f;
        for (uint32_t c = 0; c < processed; ++c) largest = std::max(largest, std::fabs(frame[c]));
        if (largest > held) holdFrame(frame, processed, largest, held);
    }
}

void holdAtBrickwallTruePeak(const BrickwallState& bw, const StageBlock& block, float* detected,
                             float* gains) noexcept {
    const int32_t frames = static_cast<int32_t>(block.frames);
    if (relaxedLoad(bw.oversampleMirror) != 0 && frames > 0) {
        ensureTruePeakTable();
        const TruePeakTable& table = truePeakFilter.table;
        const double ceiling = relaxedLoad(bw.ceilingFactor);
        const uint32_t channels = block.channels;
        const uint32_t processed = std::min(channels, kMaxStageChannels);
        const auto sample = [&](int32_t f, uint32_t c) {
            return block.samples[std::size_t(std::clamp(f, 0, frames - 1)) * channels + c];
        };
        // The interpolator reaches 12 frames to either side: a gain held at its lowest over twice that and
        // then averaged over 25 frames is, at every frame that reaches a peak, no higher than the peak needs.
        constexpr int32_t kReach = kTruePeakTaps / 2;
        for (int pass = 0; pass < 2; ++pass) {
            bool over = false;
            for (int32_t f = 0; f < frames; ++f) {
                float largest = 0.0f;
                for (uint32_t c = 0; c < processed; ++c) {
                    float m = std::fabs(sample(f, c));
                    for (int p = 1; p < kTruePeakPhases; ++p) {
                        float acc = 0.0f;
                        for (int j = 0; j < kTruePeakTaps; ++j) acc += table[p][j] * sample(f - (kReach - 1) + j, c);
                        m = std::max(m, std::fabs(acc));
                    }
                    largest = std::max(largest, m);
                }
                gains[f] = largest > ceiling ? static_cast<float>(ceiling / largest) : 1.0f;
                over = over || largest > ceiling;
            }
            if (!over) break;
            for (int32_t f = 0; f < frames; ++f) {
                float lowest = 1.0f;
                for (int32_t k = std::max(f - 2 * kReach, 0); k <= std::min(f + 2 * kReach, frames - 1); ++k)
                    lowest = std::min(lowest, gains[k]);
                detected[f] = lowest;
            }
            for (int32_t f = 0; f < frames; ++f) {
                float sum = 0.0f;
                for (int32_t k = f - kReach; k <= f + kReach; ++k) sum += detected[std::clamp(k, 0, frames - 1)];
                const float gain = sum / static_cast<float>(2 * kReach + 1);
                float* frame = block.samples + std::size_t(f) * channels;
                for (uint32_t c = 0; c < processed; ++c) frame[c] *= gain;
            }
        }
    }
    holdAtBrickwallCeiling(bw, block);
}

// --- Body --------------------------------------------------------------------------------------------------
//
// Legend: L ring length (a power of two, mask = L - 1); w write index, where this frame's input goes;
// q = w - 12, the newest position whose 24 detector taps are all written; D the look-ahead; o = q - D, the
// position leaving the delay line this frame. The gain follows the smallest ceiling / peak over the D + 1
// detected peaks from o to q, so it has D frames to reach a peak before that peak is output.
// A frame the gain leaves above the ceiling is brought down to it as it is output (one factor for all its
// channels), so no sample leaves the stage beyond it (a NaN passes on, for the block handler to silence).

namespace {

// What one pass over the ring reads of the settings, once: the detector's mode (its table built before it is
// used) and the look-ahead, kept short enough that the window and the detector's taps fit in the ring.
struct RingPass {
    int32_t ringLength;
    int32_t mask;
    int32_t lookahead;
    bool oversample;
};

inline RingPass beginRingPass(const BrickwallState& bw) noexcept {
    const int32_t ringLength = bw.ringLength;
    const bool oversample = relaxedLoad(bw.oversampleMirror) != 0;
    if (oversample) ensureTruePeakTable();
    return {ringLength, ringLength - 1,
            std::clamp(relaxedLoad(bw.lookaheadSamples), int32_t{0}, ringLength - 13), oversample};
}

} // namespace

void brickwallBlock(BrickwallState& bw, const StageBlock& block) noexcept {
    if (bw.ringLength <= 0) return;
    const auto [ringLength, mask, lookahead, oversample] = beginRingPass(bw);
    const double ceiling = relaxedLoad(bw.ceilingFactor);
    const double attack = relaxedLoad(bw.attack);
    const double release = relaxedLoad(bw.release);
    // The last safety step: the gain above follows ceiling / peak with its attack time, so a peak far above
    // the running level (tens of dB within the look-ahead) is only partly brought down when it leaves.
    // A frame it would let through beyond the ceiling is held there, by one more gain for that frame
    // alone, on every channel: on programme that is at most the attack's small overshoot, while a sudden
    // +30 dBFS sample leaves at the ceiling, not above full scale. `held` is the ceiling as the largest
    // float that does not exceed it, against the rounding of that last product.
    const float held = heldCeiling(ceiling);
    const uint32_t channels = block.channels;
    const uint32_t processed = std::min(channels, kMaxStageChannels);

    float* sampleRings[kMaxStageChannels];
    float* peakRings[kMaxStageChannels];
    for (uint32_t c = 0; c < processed; ++c) {
        sampleRings[c] = bw.sampleRings[c].data();
        peakRings[c] = bw.peakRings[c].data();
    }
    float* framePeaks = bw.framePeaks.data();
    float* segmentPeaks = bw.segmentPeaks.data();

    int32_t w = bw.writeIndex & mask;
    double gain = bw.gain;
    float gainMin = bw.blockGainMin;
    float peakMax = bw.blockPeak;
    float windowMax = 0.0f;

    // The frames in chunks: a chunk's input goes into the rings first and its peaks are detected together,
    // then the frames run one by one. Writing ahead is safe while no frame of the chunk outputs a position
    // that a later frame of it has already overwritten: the output position trails the write position by
    // the look-ahead plus the detector delay, so a chunk stays shorter than the ring minus that.
    const auto chunkLimit = static_cast<uint32_t>(std::clamp<int32_t>(ringLength - lookahead - kTruePeakDelay, 1,
                                                                      static_cast<int32_t>(kDetectChunk)));
    float chunkPeaks[kMaxStageChannels][kDetectChunk];
    for (uint32_t start = 0; start < block.frames;) {
        const uint32_t count = std::min(chunkLimit, block.frames - start);
        for (uint32_t g = 0; g < count; ++g) {
            const float* frame = block.samples + std::size_t(start + g) * channels;
            const int32_t at = (w + static_cast<int32_t>(g)) & mask;
            for (uint32_t c = 0; c < processed; ++c) sampleRings[c][at] = frame[c];
        }
        for (uint32_t c = 0; c < processed; ++c)
            detectPeaks(sampleRings[c], (w - kTruePeakDelay) & mask, count, mask, oversample, chunkPeaks[c]);

        for (uint32_t g = 0; g < count; ++g) {
            const uint32_t f = start + g;
            float* frame = block.samples + std::size_t(f) * channels;
            const int32_t q = (w - kTruePeakDelay) & mask;
            float detected = 0.0f;
            for (uint32_t c = 0; c < processed; ++c) {
                const float h = chunkPeaks[c][g];
                peakRings[c][q] = h;
                detected = std::max(detected, h);
            }
            framePeaks[q] = detected;
            // A segment's largest is taken when its last position is written: the window only takes a
            // segment whole when all of it lies behind the newest position, so the segment it reads was
            // completed after any of its positions changed. (Taken at every position, the vector load
            // would wait each time on the store just made.)
            if ((q & (BrickwallState::kSegment - 1)) == BrickwallState::kSegment - 1)
                segmentPeaks[q / BrickwallState::kSegment] = segmentMax(framePeaks, q / BrickwallState::kSegment);
            peakMax = std::max(peakMax, detected);

            // The window moved by one position: unless the peak that just left it was its largest, the
            // largest is the old one or the newcomer. Only then is the window searched again (and at the
            // first frame of every block, so nothing carried between blocks can go stale).
            const int32_t o = (w - lookahead - kTruePeakDelay) & mask;
            if (f == 0 || !(framePeaks[(o - 1) & mask] < windowMax))
                windowMax = windowPeak(framePeaks, segmentPeaks, o, lookahead + 1, mask);
            else
                windowMax = std::max(windowMax, detected);
            const double peakAhead = windowMax;
            double target = peakAhead > ceiling ? ceiling / std::max(peakAhead, 1e-9) : 1.0;
            target = std::min(target, 1.0);
            const double coefficient = target >= gain ? release : attack;
            gain = target - target * coefficient + coefficient * gain;

            float largest = 0.0f;
            for (uint32_t c = 0; c < processed; ++c) {
                const auto y = static_cast<float>(static_cast<double>(sampleRings[c][o]) * gain);
                frame[c] = y;
                largest = std::max(largest, std::fabs(y));
            }
            // The gain did not reach this peak in time (rare on programme): the whole frame is brought to the
            // ceiling.
            if (largest > held) holdFrame(frame, processed, largest, held);
            gainMin = std::min(gainMin, static_cast<float>(gain));

            w = (w + 1) & mask;
        }
        start += count;
    }

    bw.writeIndex = w;
    bw.gain = gain;
    bw.blockGainMin = gainMin;
    bw.blockPeak = peakMax;
}

void feedBrickwall(BrickwallState& bw, const StageBlock& block) noexcept {
    const int32_t ringLength = bw.ringLength;
    if (ringLength <= 0) return;
    const int32_t mask = ringLength - 1;
    const uint32_t channels = block.channels;
    const uint32_t processed = std::min(channels, kMaxStageChannels);
    int32_t w = bw.writeIndex & mask;
    for (uint32_t f = 0; f < block.frames; ++f) {
        const float* frame = block.samples + std::size_t(f) * channels;
        for (uint32_t c = 0; c < processed; ++c) bw.sampleRings[c][w] = frame[c];
        w = (w + 1) & mask;
    }
    bw.writeIndex = w;
}

void resumeBrickwall(BrickwallState& bw) noexcept {
    if (bw.ringLength <= 0) return;
    const auto [ringLength, mask, lookahead, oversample] = beginRingPass(bw);
    const uint32_t processed = kMaxStageChannels;
    constexpr int32_t seg = BrickwallState::kSegment;
    // The next frame detects position w - 12 and reads the window from w - 12 - D: the D positions before
    // it are detected here, from the start of the segment the window begins in, so that every segment the
    // window takes whole is rebuilt too.
    const int32_t newest = bw.writeIndex - kTruePeakDelay - 1;
    const int32_t windowStart = newest - lookahead + 1;
    const int32_t first = windowStart - (windowStart & (seg - 1));
    float chunkPeaks[kMaxStageChannels][kDetectChunk];
    for (int32_t at = first; at <= newest;) {
        const auto count = static_cast<uint32_t>(std::min<int32_t>(kDetectChunk, newest - at + 1));
        uint32_t used = 0;
        for (uint32_t c = 0; c < processed; ++c) {
            if (bw.sampleRings[c].empty()) break;
            detectPeaks(bw.sampleRings[c].data(), at & mask, count, mask, oversample, chunkPeaks[c]);
            used = c + 1;
        }
        for (uint32_t g = 0; g < count; ++g) {
            const int32_t q = (at + static_cast<int32_t>(g)) & mask;
            float detected = 0.0f;
            for (uint32_t c = 0; c < used; ++c) {
                bw.peakRings[c][q] = chunkPeaks[c][g];
                detected = std::max(detected, chunkPeaks[c][g]);
            }
            bw.framePeaks[q] = detected;
            if ((q & (seg - 1)) == seg - 1) bw.segmentPeaks[q / seg] = segmentMax(bw.framePeaks.data(), q / seg);
        }
        at += static_cast<int32_t>(count);
    }
    const float windowMax = lookahead > 0 ? windowPeak(bw.framePeaks.data(), bw.segmentPeaks.data(),
                                                       windowStart & mask, lookahead, mask)
                                          : 0.0f;
    const double ceiling = relaxedLoad(bw.ceilingFactor);
    bw.gain = windowMax > ceiling ? ceiling / std::max(static_cast<double>(windowMax), 1e-9) : 1.0;
}

// --- Meters ---------------------------------------------------------------------------------------------------

BrickwallMeterReadout takeBrickwallMeters(BrickwallState& bw, bool on) noexcept {
    const float gain = atomicTake(bw.brickwallGain, 1.0f);
    const float peak = atomicTake(bw.brickwallPeak, 0.0f);
    BrickwallMeterReadout readout{0.0, -100.0};
    if (on && gain < 0.999f) readout.gainReductionDb = -linearToDb(gain);
    if (peak > 1e-9f) readout.peakTruePeakDb = linearToDb(peak);
    return readout;
}

// --- Start and requests --------------------------------------------------------------------------------------

void startBrickwall(DspState& state, const EngineConfig& config, const StageStart& start) {
    BrickwallState& bw = state.brickwall;
    const BrickwallParams& p = config.brickwall;
    relaxedStore(bw.enabledMirror, uint8_t{p.enabled});
    relaxedStore(bw.oversampleMirror, uint8_t{p.oversample});
    // The rings themselves were sized (zeroed, one pair per configured channel) just before.
    relaxedStore(bw.ringLength, BrickwallState::kRingLength);
    relaxedStore(bw.lookaheadSamples,
                 brickwallLookaheadSamples(start.sampleRate, p.lookahead_ms, BrickwallState::kRingLength));
    bw.writeIndex = 0;
    bw.gain = 1.0;
    bw.framePeaks.fill(0.0f);
    bw.segmentPeaks.fill(0.0f);
    bw.blockGainMin = 1.0f;
    bw.blockPeak = 0.0f;
    relaxedStore(bw.brickwallGain, 1.0f);
    relaxedStore(bw.brickwallPeak, 0.0f);
    bw.clearMemories.discard();
    designBrickwall(bw, p, start.sampleRate);

    Poco::Logger& log = start.logger;
    if (!log.information()) return;
    if (p.enabled) {
        poco_information(log, Poco::format("VantorelEngine: Brickwall / True-Peak Limiter active, ceiling=%.2f dBTP, "
                                           "lookahead=%.2f ms (%d samples), atk=%.2f ms, rel=%.0f ms, oversample=%s",
                                           p.ceiling_db, p.lookahead_ms, static_cast<int>(bw.lookaheadSamples),
                                           p.attack_ms, p.release_ms,
                                           std::string(p.oversample ? "4x polyphase, 24 taps" : "off")));
    } else {
        poco_information(log, std::string("VantorelEngine: Brickwall / True-Peak Limiter disabled"));
    }
}

void serviceBrickwallRequests(DspState& state, const EngineConfig&) noexcept {
    // A switch-off's post is only withdrawn or taken: the delay line is fed while the stage is off and
    // resumeBrickwall starts it again from the programme, so nothing old is left to clear.
    state.brickwall.clearMemories.takeOnResume(state.stageRun[kFadeBrickwall]);
}

// --- Setter -------------------------------------------------------------------------------------------------

namespace {

enum BrickwallEffect { kDesign, kLookahead, kOversample };

constexpr std::array kKeys{
    realKey<BrickwallParams>("ceiling_db", &BrickwallParams::ceiling_db, -24.0, 0.0, kDesign),
    realKey<BrickwallParams>("release_ms", &BrickwallParams::release_ms, 1.0, 5000.0, kDesign),
    realKey<BrickwallParams>("attack_ms", &BrickwallParams::attack_ms, 0.05, 50.0, kDesign),
    realKey<BrickwallParams>("lookahead_ms", &BrickwallParams::lookahead_ms, 0.1, 20.0, kLookahead),
    switchKey<BrickwallParams>("oversample", &BrickwallParams::oversample, kOversample),
};

// Design hook, while audio runs: the ceiling factor and the attack and release coefficients are
// recomputed.
void brickwallDesign(const StageSetter& setter) {
    designBrickwall(setter.state.brickwall, setter.config.brickwall, setter.sampleRate);
}

// Look-ahead hook, while audio runs and the rings exist: the look-ahead in samples follows the stored
// time at once (rings, write index and gain stay), then the design runs.
void brickwallLookaheadChanged(const StageSetter& setter) {
    applyBrickwallLookahead(setter.state.brickwall, setter.config.brickwall, setter.sampleRate);
}

void brickwallParamChanged(const StageSetter& setter, int effect) {
    switch (effect) {
    case kDesign:
        brickwallDesign(setter);
        break;
    case kLookahead:
        brickwallLookaheadChanged(setter);
        break;
    case kOversample:
        // Detection switches from the next frame; nothing is redesigned.
        relaxedStore(setter.state.brickwall.oversampleMirror, uint8_t{setter.config.brickwall.oversample});
        break;
    }
}

} // namespace

std::span<const ParamKey<BrickwallParams>> brickwallParamKeys() noexcept { return kKeys; }

void applyBrickwallParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<BrickwallParams>* entry = findParamKey(brickwallParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.brickwall, *entry, value, setter.sampleRate);
    if (setter.running) brickwallParamChanged(setter, entry->effect);
}

void brickwallSwitched(const StageSetter& setter, bool on) {
    // Switching off while audio runs clears what the stage remembers, so switching it on again starts
    // from silence; switching on never clears anything.
    if (setter.running && !on) setter.state.brickwall.clearMemories.post();
}

} // namespace vantorel
