#include "engines/dsp/LoudnessMeter.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <new>
#include <numbers>
#include <stdexcept>

#include <emmintrin.h>

namespace vantorel {

namespace {

// Frames K-weighted in one go: the per-frame squares wait on the stack for their pairing.
constexpr uint32_t kSliceFrames = 256;

// The loudness of a mean energy per frame (BS.1770: -0.691 dB puts a 997 Hz sine at full scale on one
// channel at -3.01 LUFS).
double energyToLoudness(double energy) noexcept { return 10.0 * std::log10(energy) - 0.691; }

// The integrated loudness's histogram: block energies from -70 to +30 LUFS in 0.1 LU bins, each counted
// at its bin's centre. The absolute gate is the first boundary.
struct HistogramScale {
    double centres[1000];
    double boundaries[1001];

    HistogramScale() noexcept {
        for (int i = 0; i < 1000; ++i) centres[i] = std::pow(10.0, (i / 10.0 - 69.95 + 0.691) / 10.0);
        for (int i = 0; i <= 1000; ++i) boundaries[i] = std::pow(10.0, (i / 10.0 - 70.0 + 0.691) / 10.0);
    }

    // The bin whose boundaries hold `energy` (at least the absolute gate); energies past the top count in
    // the top bin.
    int binOf(double energy) const noexcept {
        int low = 0, high = 1000;
        while (high - low > 1) {
            const int mid = (low + high) / 2;
            if (energy >= boundaries[mid])
                low = mid;
            else
                high = mid;
        }
        return low;
    }
};

// Built at load time: the audio thread never meets a first use.
const HistogramScale kScale;

// The relative gate: 10 LU below the mean of the blocks past the absolute gate.
constexpr double kRelativeGateFactor = 0.1;

// Sum of `count` floats in double, four at a time in two accumulators.
double sumKept(const float* x, uint32_t count) noexcept {
    __m128d first = _mm_setzero_pd(), second = _mm_setzero_pd();
    uint32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 four = _mm_loadu_ps(x + i);
        first = _mm_add_pd(first, _mm_cvtps_pd(four));
        second = _mm_add_pd(second, _mm_cvtps_pd(_mm_movehl_ps(four, four)));
    }
    const __m128d both = _mm_add_pd(first, second);
    double sum = _mm_cvtsd_f64(both) + _mm_cvtsd_f64(_mm_unpackhi_pd(both, both));
    for (; i < count; ++i) sum += x[i];
    return sum;
}

// The measured channels and their weights, as libebur128 maps them by the channel count: four are the
// front and surround pairs, five add the centre between them, any other count is left, right, centre,
// LFE (unmeasured), left and right surround, and nothing beyond.
std::vector<std::pair<uint32_t, double>> measuredChannels(uint32_t channels) {
    constexpr double kSurround = 1.41;
    if (channels == 4) return {{0, 1.0}, {1, 1.0}, {2, kSurround}, {3, kSurround}};
    if (channels == 5) return {{0, 1.0}, {1, 1.0}, {2, 1.0}, {3, kSurround}, {4, kSurround}};
    std::vector<std::pair<uint32_t, double>> measured;
    const double weights[6] = {1.0, 1.0, 1.0, 0.0, kSurround, kSurround};
    for (uint32_t c = 0; c < std::min<uint32_t>(channels, 6); ++c)
        if (weights[c] != 0.0) measured.emplace_back(c, weights[c]);
    return measured;
}

} // namespace

LoudnessMeter::LoudnessMeter(uint32_t channels, uint32_t sampleRate)
    : channels_(channels), sampleRate_(sampleRate), subBlockFrames_((sampleRate + 5) / 10),
      integrated_(-HUGE_VAL) {
    if (channels == 0 || channels > kMostChannels || sampleRate < kLowestRate || sampleRate > kHighestRate)
        throw std::invalid_argument("loudness meter: unsupported channel count or sample rate");

    // The K-weighting: a high shelf of about +4 dB above 1.5 kHz (the head's effect) followed by the
    // revised low-frequency B-curve, a second-order high-pass at 38 Hz, designed for this rate with the
    // constants of BS.1770 and multiplied out into one fourth-order section.
    const double rate = static_cast<double>(sampleRate);
    double k = std::tan(std::numbers::pi * 1681.974450955533 / rate);
    double q = 0.7071752369554196;
    const double vh = std::pow(10.0, 3.999843853973347 / 20.0);
    const double vb = std::pow(vh, 0.4996667741545416);
    const double shelfNorm = 1.0 + k / q + k * k;
    const double shelfB[3] = {(vh + vb * k / q + k * k) / shelfNorm, 2.0 * (k * k - vh) / shelfNorm,
                              (vh - vb * k / q + k * k) / shelfNorm};
    const double shelfA[3] = {1.0, 2.0 * (k * k - 1.0) / shelfNorm, (1.0 - k / q + k * k) / shelfNorm};
    k = std::tan(std::numbers::pi * 38.13547087602444 / rate);
    q = 0.5003270373238773;
    const double highpassB[3] = {1.0, -2.0, 1.0};
    const double highpassA[3] = {1.0, 2.0 * (k * k - 1.0) / (1.0 + k / q + k * k),
                                 (1.0 - k / q + k * k) / (1.0 + k / q + k * k)};
    for (int i = 0; i < 5; ++i) {
        b_[i] = a_[i] = 0.0;
        for (int j = std::max(0, i - 2); j <= std::min(2, i); ++j) {
            b_[i] += shelfB[j] * highpassB[i - j];
            a_[i] += shelfA[j] * highpassA[i - j];
        }
    }

    const auto measured = measuredChannels(channels);
    for (std::size_t i = 0; i < measured.size(); i += 2) {
        ChannelPair pair;
        pair.first = measured[i].first;
        pair.weight[0] = measured[i].second;
        pair.single = i + 1 == measured.size();
        pair.second = pair.single ? pair.first : measured[i + 1].first;
        pair.weight[1] = pair.single ? 0.0 : measured[i + 1].second;
        pairs_.push_back(pair);
    }
    kept_.assign(std::size_t(kKeptSubBlocks) * subBlockFrames_, 0.0f);
}

std::unique_ptr<LoudnessMeter> LoudnessMeter::create(uint32_t channels, uint32_t sampleRate) noexcept {
    try {
        return std::make_unique<LoudnessMeter>(channels, sampleRate);
    } catch (...) {
        return nullptr;
    }
}

void LoudnessMeter::weighSlice(const float* block, uint32_t frames, double* energies) noexcept {
    const __m128d b0 = _mm_set1_pd(b_[0]), b1 = _mm_set1_pd(b_[1]), b2 = _mm_set1_pd(b_[2]),
                  b3 = _mm_set1_pd(b_[3]), b4 = _mm_set1_pd(b_[4]);
    const __m128d a1 = _mm_set1_pd(a_[1]), a2 = _mm_set1_pd(a_[2]), a3 = _mm_set1_pd(a_[3]),
                  a4 = _mm_set1_pd(a_[4]);
    const std::size_t stride = channels_;
    alignas(16) __m128d squares[kSliceFrames];
    bool firstPair = true;
    for (ChannelPair& pair : pairs_) {
        const __m128d weight = _mm_loadu_pd(pair.weight);
        __m128d v1 = _mm_load_pd(pair.v[0]), v2 = _mm_load_pd(pair.v[1]), v3 = _mm_load_pd(pair.v[2]),
                v4 = _mm_load_pd(pair.v[3]);
        const bool adjacent = !pair.single && pair.second == pair.first + 1;
        const float* x = block + pair.first;
        const std::ptrdiff_t toSecond = static_cast<std::ptrdiff_t>(pair.second) - pair.first;
        for (uint32_t f = 0; f < frames; ++f, x += stride) {
            __m128d in;
            if (adjacent)
                in = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(x))));
            else if (pair.single)
                in = _mm_cvtps_pd(_mm_set_ss(x[0]));
            else
                in = _mm_cvtps_pd(_mm_setr_ps(x[0], x[toSecond], 0.0f, 0.0f));
            // Direct form II with the newest memory's term last: the recursion from frame to frame is
            // then one multiply and one subtract long; the other terms wait on memories a frame older.
            const __m128d older = _mm_sub_pd(_mm_sub_pd(_mm_sub_pd(in, _mm_mul_pd(a2, v2)), _mm_mul_pd(a3, v3)),
                                             _mm_mul_pd(a4, v4));
            const __m128d v0 = _mm_sub_pd(older, _mm_mul_pd(a1, v1));
            const __m128d past = _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_mul_pd(b1, v1), _mm_mul_pd(b2, v2)),
                                                       _mm_mul_pd(b3, v3)),
                                            _mm_mul_pd(b4, v4));
            const __m128d y = _mm_add_pd(_mm_mul_pd(b0, v0), past);
            v4 = v3;
            v3 = v2;
            v2 = v1;
            v1 = v0;
            squares[f] = _mm_mul_pd(weight, _mm_mul_pd(y, y));
        }
        // Memories that decayed below the normal range become 0, as with flush-to-zero.
        const __m128d smallest = _mm_set1_pd(DBL_MIN);
        const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
        const auto flushed = [&](__m128d v) { return _mm_andnot_pd(_mm_cmplt_pd(_mm_and_pd(v, magnitude), smallest), v); };
        _mm_store_pd(pair.v[0], flushed(v1));
        _mm_store_pd(pair.v[1], flushed(v2));
        _mm_store_pd(pair.v[2], flushed(v3));
        _mm_store_pd(pair.v[3], flushed(v4));

        // Each frame's two lanes summed, two frames at a time.
        uint32_t f = 0;
        for (; f + 2 <= frames; f += 2) {
            const __m128d both = _mm_add_pd(_mm_unpacklo_pd(squares[f], squares[f + 1]),
                                            _mm_unpackhi_pd(squares[f], squares[f + 1]));
            _mm_storeu_pd(energies + f, firstPair ? both : _mm_add_pd(_mm_loadu_pd(energies + f), both));
        }
        if (f < frames) {
            const double last = _mm_cvtsd_f64(squares[f]) + _mm_cvtsd_f64(_mm_unpackhi_pd(squares[f], squares[f]));
            energies[f] = firstPair ? last : energies[f] + last;
        }
        firstPair = false;
    }
    if (firstPair) std::fill_n(energies, frames, 0.0);   // no measured channel
}

void LoudnessMeter::addFrames(const float* block, uint32_t frames) noexcept {
    alignas(16) double energies[kSliceFrames];
    const __m128d largest = _mm_set1_pd(FLT_MAX);
    while (frames > 0) {
        const uint32_t n = std::min({frames, subBlockFrames_ - filled_, kSliceFrames});
        weighSlice(block, n, energies);
        // Kept as floats, the sums taken of what is kept: a window and the 100 ms sums then add up the
        // same values. An energy beyond the float range (a runaway far past any programme) is kept at its
        // top rather than as infinity.
        float* kept = keptAt(subBlock_) + filled_;
        __m128d sum = _mm_setzero_pd();
        uint32_t f = 0;
        for (; f + 2 <= n; f += 2) {
            const __m128 narrow = _mm_cvtpd_ps(_mm_min_pd(_mm_load_pd(energies + f), largest));
            _mm_storel_pi(reinterpret_cast<__m64*>(kept + f), narrow);
            sum = _mm_add_pd(sum, _mm_cvtps_pd(narrow));
        }
        double sliceSum = _mm_cvtsd_f64(sum) + _mm_cvtsd_f64(_mm_unpackhi_pd(sum, sum));
        if (f < n) {
            kept[f] = static_cast<float>(std::min(energies[f], static_cast<double>(FLT_MAX)));
            sliceSum += kept[f];
        }
        filledSum_ += sliceSum;
        filled_ += n;
        block += std::size_t(n) * channels_;
        frames -= n;
        if (filled_ == subBlockFrames_) closeSubBlock();
    }
}

void LoudnessMeter::closeSubBlock() noexcept {
    subBlockSums_[subBlock_ % kKeptSubBlocks] = filledSum_;
    ++subBlock_;
    filled_ = 0;
    filledSum_ = 0.0;
    // A gating block (400 ms) ends at every 100 ms from the first 400 ms on.
    if (subBlock_ < kMomentarySubBlocks) return;
    double sum = 0.0;
    for (uint64_t j = subBlock_ - kMomentarySubBlocks; j < subBlock_; ++j) sum += subBlockSums_[j % kKeptSubBlocks];
    const double energy = sum / (static_cast<double>(kMomentarySubBlocks) * subBlockFrames_);
    if (energy >= kScale.boundaries[0]) {
        ++histogram_[static_cast<std::size_t>(kScale.binOf(energy))];
        ++histogramChanges_;
    }
}

double LoudnessMeter::windowEnergy(uint32_t subBlocks) const noexcept {
    // The window ends at the newest frame: the part of the current 100 ms that has come, the whole ones
    // before it, and the end of the oldest one from the same offset on. Before the first frame: silence.
    double sum = filledSum_;
    const uint64_t current = subBlock_;
    const uint64_t firstWhole = current >= subBlocks - 1 ? current - (subBlocks - 1) : 0;
    for (uint64_t j = firstWhole; j < current; ++j) sum += subBlockSums_[j % kKeptSubBlocks];
    if (current >= subBlocks) {
        const uint64_t oldest = current - subBlocks;
        sum += filled_ == 0 ? subBlockSums_[oldest % kKeptSubBlocks]
                            : sumKept(keptAt(oldest) + filled_, subBlockFrames_ - filled_);
    }
    return sum / (static_cast<double>(subBlocks) * subBlockFrames_);
}

double LoudnessMeter::momentaryLoudness() const noexcept {
    const double energy = windowEnergy(kMomentarySubBlocks);
    return energy > 0.0 ? energyToLoudness(energy) : -HUGE_VAL;
}

double LoudnessMeter::shortTermLoudness() const noexcept {
    const double energy = windowEnergy(kShortTermSubBlocks);
    return energy > 0.0 ? energyToLoudness(energy) : -HUGE_VAL;
}

double LoudnessMeter::integratedLoudness() noexcept {
    if (integratedAt_ == histogramChanges_) return integrated_;
    integratedAt_ = histogramChanges_;
    double total = 0.0;
    uint64_t blocks = 0;
    for (int i = 0; i < kHistogramBins; ++i) {
        total += static_cast<double>(histogram_[i]) * kScale.centres[i];
        blocks += histogram_[i];
    }
    integrated_ = -HUGE_VAL;
    if (blocks == 0) return integrated_;
    // Blocks more than 10 LU below the mean of those past the absolute gate do not count.
    const double gate = total / static_cast<double>(blocks) * kRelativeGateFactor;
    int first = 0;
    if (gate >= kScale.boundaries[0]) {
        first = kScale.binOf(gate);
        if (gate > kScale.centres[first]) ++first;
    }
    double gated = 0.0;
    uint64_t counted = 0;
    for (int i = first; i < kHistogramBins; ++i) {
        gated += static_cast<double>(histogram_[i]) * kScale.centres[i];
        counted += histogram_[i];
    }
    if (counted != 0) integrated_ = energyToLoudness(gated / static_cast<double>(counted));
    return integrated_;
}

} // namespace vantorel
