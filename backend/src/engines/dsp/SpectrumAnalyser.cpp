#include "engines/dsp/SpectrumAnalyser.h"

#include "core/RunawaySample.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numbers>

namespace vantorel {

namespace {

// The ring holds twice the analysis length, so a block pushed while the analyser reads the last
// 8192 samples lands outside them unless that block alone is longer than 8192 frames.
constexpr std::uint32_t kRingSize = 16384;
constexpr std::uint32_t kRingMask = kRingSize - 1;
constexpr std::uint32_t kFftSize = 8192;
constexpr std::uint32_t kFftBits = 13;
constexpr std::uint32_t kBins = kFftSize / 2 + 1;

// Edges the high-frequency restoration can work with; anything else counts as "no edge".
constexpr double kEdgeLowestHz = 9500.0;
constexpr double kEdgeHighestHz = 16900.0;
// The step an edge must show: the mean level below it at least 18 dB above the level above it.
constexpr double kEdgeStepRatio = 63.09573444801933;
// Only programme louder than this somewhere between bands 10 and 50 is averaged.
constexpr float kAverageGateDb = -70.0f;
// ... and only programme below this in every band: 40 dB above full scale, a hundred times the largest
// sample any source delivers.
constexpr float kAverageCeilingDb = 40.0f;
constexpr double kConfidenceCapSeconds = 6.0;
constexpr double kConfidenceNeededSeconds = 1.0;
constexpr double kInRangeNeededSeconds = 1.0;
constexpr double kOutOfRangeDropSeconds = 3.0;
// The tick times are sums of 0.05 s or 0.2 s steps, which land a hair below whole seconds (twenty
// 0.05 s steps sum to 1 + 2e-16, sixty to 3 - 3e-15): without this slack a 3 s rule would take one
// tick too many.
constexpr double kTimeSlack = 1e-9;

bool reached(double seconds, double limit) noexcept { return seconds >= limit - kTimeSlack; }

// A sample that is no programme (not finite, or beyond the fault level) counts as silence, as it does at
// the chain's input: one such sample would stand in every band of the spectrum it reaches, and in the
// long-term average the bandwidth edge is read from for seconds.
float soundOrSilence(float sample) noexcept { return std::fabs(sample) <= kRunawaySampleLevel ? sample : 0.0f; }

} // namespace

SpectrumAnalyser::SpectrumAnalyser()
    : window_(kFftSize),
      windowedFrame_(kFftSize),
      power_(kBins),
      average_(kBins),
      prefix_(kBins + 1),
      fftRe_(kFftSize),
      fftIm_(kFftSize),
      bitReversal_(kFftSize),
      cosTable_(kFftSize / 2),
      sinTable_(kFftSize / 2) {
    input_.samples.assign(kRingSize, 0.0f);
    output_.samples.assign(kRingSize, 0.0f);

    // Periodic Hann window: its sidelobes fall fast enough that a band-limited source's empty top
    // octave is not filled with leakage from the passband.
    for (std::uint32_t i = 0; i < kFftSize; ++i) {
        const float w = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / kFftSize));
        window_[i] = w;
        windowPower_ += static_cast<double>(w) * static_cast<double>(w);
    }
    for (DisplayHalf& half : halves_) {
        fillMinus120(half.input);
        fillMinus120(half.output);
    }
    for (std::uint32_t i = 0; i < kFftSize; ++i) {
        std::uint32_t reversed = 0;
        for (std::uint32_t bit = 0; bit < kFftBits; ++bit) {
            reversed |= ((i >> bit) & 1u) << (kFftBits - 1 - bit);
        }
        bitReversal_[i] = reversed;
    }
    for (std::uint32_t j = 0; j < kFftSize / 2; ++j) {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / kFftSize;
        cosTable_[j] = std::cos(angle);
        sinTable_[j] = std::sin(angle);
    }
}

template <bool kSoundOnly>
void SpectrumAnalyser::feed(int side, const float* block, std::uint32_t frames, std::uint32_t channels) noexcept {
    if (block == nullptr || frames == 0 || channels == 0) {
        return;
    }
    Ring* ring = side == kInputSide ? &input_ : side == kOutputSide ? &output_ : nullptr;
    if (ring == nullptr) {
        return;
    }
    if (frames > kRingSize) {
        block += static_cast<std::size_t>(frames - kRingSize) * channels;
        frames = kRingSize;
    }
    float* samples = ring->samples.data();
    // Only this thread writes the count; the analyser may read it at any time.
    const std::uint32_t start = relaxedLoad(ring->writeCount);
    // Samples are stored as atomics too (a plain store on this machine): an analyser that is preempted
    // in the middle of reading its window can be lapped, and it must then read whole old or new
    // values rather than race.
    // A raw block (the input side is fed the raw input) may hold a NaN or an infinity, which would make
    // every spectrum it reaches, and the long-term average, not a number for good: each channel's such
    // samples count as silence. A block held within full scale needs no such look.
    const auto sound = [](float x) noexcept { return kSoundOnly ? soundOrSilence(x) : x; };
    if (channels == 1) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            relaxedStore(samples[(start + i) & kRingMask], sound(block[i]));
        }
    } else {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float* frame = block + static_cast<std::size_t>(i) * channels;
            relaxedStore(samples[(start + i) & kRingMask], (sound(frame[0]) + sound(frame[1])) * 0.5f);
        }
    }
    // Publishes the samples above: the analyser acquires the count before it reads them.
    releaseStore(ring->writeCount, start + frames);
}

void SpectrumAnalyser::push(int side, const float* block, std::uint32_t frames, std::uint32_t channels) noexcept {
    feed<true>(side, block, frames, channels);
}

void SpectrumAnalyser::pushHeld(int side, const float* block, std::uint32_t frames, std::uint32_t channels) noexcept {
    feed<false>(side, block, frames, channels);
}

bool SpectrumAnalyser::update(double rate, bool withOutput, double dt) {
    const bool rateUsable = std::isfinite(rate) && rate > 0.0;
    const std::uint32_t current = currentHalf_;
    const std::uint32_t next = 1 - current;
    bool computed = false;
    bool averaged = false;

    for (int side : {kInputSide, kOutputSide}) {
        if (side == kOutputSide && !withOutput) {
            continue;
        }
        Ring& ring = side == kInputSide ? input_ : output_;
        Bands& values = side == kInputSide ? halves_[next].input : halves_[next].output;
        const std::uint32_t writeCount = acquireLoad(ring.writeCount);
        if (writeCount != ring.seenCount && rateUsable) {
            ring.seenCount = writeCount;
            computeSpectrum(side, writeCount, rate, values);
            computed = true;
            if (side == kInputSide) {
                averageSpectrum(values, rate, dt);
                averaged = true;
            }
        } else {
            // Nothing new (engine stopped): show silence rather than a frozen spectrum.
            fillMinus120(values);
        }
    }
    if (!averaged) {
        confidenceSeconds_ = std::max(0.0, confidenceSeconds_ - dt);
    }
    if (!withOutput) {
        // The output spectrum is only worth computing while someone watches; keep the last one shown.
        halves_[next].output = halves_[current].output;
    }

    const double edge = estimateEdge(rate);
    const bool inRange = edge >= kEdgeLowestHz && edge <= kEdgeHighestHz;
    if (inRange) {
        inRangeSeconds_ += dt;
        outOfRangeSeconds_ = 0.0;
    } else {
        outOfRangeSeconds_ += dt;
        inRangeSeconds_ = 0.0;
    }

    // The published edge moves slowly (2 s time constant), appears only after the estimate has held
    // for a second and disappears only after it has been missing for three, so that the restoration
    // does not jump with every change of programme.
    double smoothed = smoothedEdge_;
    if (smoothed > 0.0) {
        if (inRange) {
            const double keep = std::exp(-0.5 * dt);
            smoothed = keep * smoothed + (1.0 - keep) * edge;
        } else if (reached(outOfRangeSeconds_, kOutOfRangeDropSeconds)) {
            smoothed = 0.0;
        }
    }
    if (smoothed == 0.0 && inRange && reached(inRangeSeconds_, kInRangeNeededSeconds)) {
        smoothed = edge;
    }
    smoothedEdge_ = smoothed;
    relaxedStore(bandwidthEdge_, smoothed);
    currentHalf_ = next;
    return computed;
}

void SpectrumAnalyser::copyBands(Bands& input, Bands& output) const noexcept {
    input = halves_[currentHalf_].input;
    output = halves_[currentHalf_].output;
}

void SpectrumAnalyser::fillMinus120(Bands& bands) noexcept { bands.fill(kSilentDb); }

void SpectrumAnalyser::computeSpectrum(int side, std::uint32_t writeCount, double rate, Bands& values) {
    const float* samples = (side == kInputSide ? input_ : output_).samples.data();
    const std::uint32_t first = writeCount - kFftSize;
    for (std::uint32_t i = 0; i < kFftSize; ++i) {
        const float windowed = relaxedLoad(samples[(first + i) & kRingMask]) * window_[i];
        windowedFrame_[i] = windowed;
        fftRe_[i] = windowed;
        fftIm_[i] = 0.0;
    }
    fft();
    // Scaled so that the bins around a full-scale sine sum to 1 (0 dB) whatever the window.
    const double scale = std::ldexp(1.0, -11) / windowPower_;
    for (std::uint32_t k = 0; k < kBins; ++k) {
        power_[k] = static_cast<float>((fftRe_[k] * fftRe_[k] + fftIm_[k] * fftIm_[k]) * scale);
    }

    if (std::fabs(rate - bandMapRate_) >= 1.0) {
        buildBandMap(rate);
    }
    for (int band = 0; band < kBands; ++band) {
        float sum = 0.0f;
        for (const BandBin& entry : bandMap_[band]) {
            sum += entry.weight * power_[entry.bin];
        }
        values[band] = sum > 1e-12f ? std::max(10.0f * std::log10(sum), kSilentDb) : kSilentDb;
    }
}

// Radix-2 decimation in time, in place on fftRe_/fftIm_.
void SpectrumAnalyser::fft() noexcept {
    double* re = fftRe_.data();
    double* im = fftIm_.data();
    for (std::uint32_t i = 0; i < kFftSize; ++i) {
        const std::uint32_t j = bitReversal_[i];
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::uint32_t span = 2; span <= kFftSize; span <<= 1) {
        const std::uint32_t half = span / 2;
        const std::uint32_t tableStep = kFftSize / span;
        // Block by block, so that both halves of every block are walked in memory order.
        for (std::uint32_t block = 0; block < kFftSize; block += span) {
            for (std::uint32_t j = 0; j < half; ++j) {
                // Twiddle cos(2 pi j / span) - i sin(2 pi j / span).
                const double wr = cosTable_[j * tableStep];
                const double wi = -sinTable_[j * tableStep];
                const std::uint32_t lower = block + j;
                const std::uint32_t upper = lower + half;
                const double tr = wr * re[upper] - wi * im[upper];
                const double ti = wr * im[upper] + wi * re[upper];
                re[upper] = re[lower] - tr;
                im[upper] = im[lower] - ti;
                re[lower] += tr;
                im[lower] += ti;
            }
        }
    }
}

// Band h covers 20 x 1000^(h/60) .. 20 x 1000^((h+1)/60) Hz. Every bin that overlaps the band counts
// with the part of its width inside it, so narrow low bands still see the bins they straddle. Bin 0
// (DC) never counts.
void SpectrumAnalyser::buildBandMap(double rate) {
    const double binWidth = rate / kFftSize;
    for (int band = 0; band < kBands; ++band) {
        const double lo = 20.0 * std::pow(1000.0, band / static_cast<double>(kBands));
        const double hi = 20.0 * std::pow(1000.0, (band + 1) / static_cast<double>(kBands));
        std::vector<BandBin>& bins = bandMap_[band];
        bins.clear();
        const double firstBin = std::max(std::floor(lo / binWidth - 0.5), 1.0);
        const double lastBin = std::min(std::ceil(hi / binWidth + 0.5), static_cast<double>(kBins - 1));
        if (!(firstBin <= lastBin)) {
            continue;
        }
        for (auto j = static_cast<std::uint32_t>(firstBin); j <= static_cast<std::uint32_t>(lastBin); ++j) {
            const double binLo = (j - 0.5) * binWidth;
            const double binHi = (j + 0.5) * binWidth;
            const double overlap = std::min(hi, binHi) - std::max(lo, binLo);
            if (overlap > 0.0) {
                bins.push_back({j, static_cast<float>(overlap / binWidth)});
            }
        }
    }
    bandMapRate_ = rate;
}

void SpectrumAnalyser::averageSpectrum(const Bands& inputValues, double rate, double dt) {
    const auto finite = [](float value) { return std::isfinite(value); };
    // An average taken at another rate maps its bins to other frequencies; one that is no longer finite
    // (it overflowed) would stay so and hide every edge for good: start over.
    if (std::fabs(rate - averageRate_) >= 1.0 || !std::all_of(average_.begin(), average_.end(), finite)) {
        std::fill(average_.begin(), average_.end(), 0.0f);
        averageRate_ = rate;
        confidenceSeconds_ = 0.0;
    }
    // A spectrum far above full scale is no programme but a broken source (samples beyond about 1.8e19
    // even square beyond the float range): kept out like silence, since the average would take seconds
    // per 20 dB to forget it, or turn infinite and then NaN for good.
    const bool overloaded = !std::all_of(power_.begin(), power_.end(), finite) ||
                            !(*std::max_element(inputValues.begin(), inputValues.end()) <= kAverageCeilingDb);
    const float loudest = *std::max_element(inputValues.begin() + 10, inputValues.begin() + 51);
    if (!overloaded && loudest > kAverageGateDb) {
        // One-pole average with a 1 s time constant; silence and near-silence are kept out of it so
        // that pauses do not look like an empty top octave.
        const auto a = static_cast<float>(1.0 - std::exp(-dt));
        for (std::uint32_t k = 0; k < kBins; ++k) {
            average_[k] += a * (power_[k] - average_[k]);
        }
        confidenceSeconds_ = std::min(kConfidenceCapSeconds, confidenceSeconds_ + dt);
    } else {
        confidenceSeconds_ = std::max(0.0, confidenceSeconds_ - dt);
    }
}

// Looks for the highest steep step in the average spectrum above 9500 Hz: at bin j, the four
// W-bin means just below j - G must all lie 18 dB above the four W-bin means just above j + G. The
// gap of G bins on either side lets the step be a filter's slope rather than a single bin.
double SpectrumAnalyser::estimateEdge(double rate) {
    if (!(std::isfinite(rate) && rate > 0.0) || !reached(confidenceSeconds_, kConfidenceNeededSeconds)) {
        return 0.0;
    }
    constexpr double kLargest = 1e6;  // keeps the bin counts of absurd rates inside int range
    const auto gap = static_cast<long>(std::max(1.0, std::min(std::floor(2048000.0 / rate), kLargest)));
    const auto width = static_cast<long>(std::max(1.0, std::min(std::floor(512000.0 / rate), kLargest)));
    const long lowest = std::max(static_cast<long>(std::min(std::floor(77824000.0 / rate), kLargest)),
                                 4 * width + gap);
    const long highest = static_cast<long>(kBins) - 4 * width - gap;
    if (highest < lowest) {
        return 0.0;
    }

    const float* p = average_.data();
    double* sums = prefix_.data();
    sums[0] = 0.0;
    for (std::uint32_t k = 0; k < kBins; ++k) {
        sums[k + 1] = sums[k] + p[k];
    }
    const double perWidth = 1.0 / static_cast<double>(width);
    auto compareWindows = [&](long j, double& below, double& above) {
        below = 0.0;
        above = 0.0;
        for (long m = 1; m <= 4; ++m) {
            const double meanBelow = (sums[j - gap - (m - 1) * width] - sums[j - gap - m * width]) * perWidth;
            const double meanAbove = (sums[j + gap + m * width] - sums[j + gap + (m - 1) * width]) * perWidth;
            below = m == 1 ? meanBelow : std::min(below, meanBelow);
            above = m == 1 ? meanAbove : std::max(above, meanAbove);
        }
    };

    bool found = false;
    long best = 0;
    double bestRatio = 0.0;
    double bestBelow = 0.0;
    double bestAbove = 0.0;
    for (long j = highest; j >= lowest; --j) {
        double below = 0.0;
        double above = 0.0;
        compareWindows(j, below, above);
        const double ratio = below > 0.0 ? below / std::max(above, 1e-30) : 0.0;
        if (below > 0.0 && ratio >= kEdgeStepRatio) {
            if (!found || ratio > bestRatio) {
                found = true;
                best = j;
                bestRatio = ratio;
                bestBelow = below;
                bestAbove = above;
            }
        } else if (found) {
            break;  // the step found is over; a lower one belongs to other content
        }
    }
    if (!found) {
        return 0.0;
    }

    // Place the edge where the spectrum last stands clearly above the level after the step.
    const double level = std::max(std::sqrt(std::max(bestAbove, 1e-30) * bestBelow), 0.01 * bestBelow);
    const long from = std::min(best + 4 * width + gap, static_cast<long>(kBins - 1));
    for (long k = from; k >= best - 4 * width - gap; --k) {
        if (p[k] > level) {
            return (static_cast<double>(k) + 0.5) * rate / kFftSize;
        }
    }
    return static_cast<double>(best) * rate / kFftSize;
}

} // namespace vantorel
