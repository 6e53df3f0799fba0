#pragma once

#include "engines/frame/AtomicAccess.h"

#include <array>
#include <cstdint>
#include <vector>

namespace vantorel {

// Turns the programme into two 60-band spectra for the operator's display (the raw input and the final
// output) and estimates the input's bandwidth edge: the frequency above which a band-limited source (a
// low-bitrate stream, an old recording) has no content, which the high-frequency restoration uses.
//
// Threads: `push` runs on the audio thread and only stores samples and then the ring's write count;
// `update`, `copyBands` and `estimateEdge` run on the analyser thread; `bandwidthEdge` may be read from
// any thread. All buffers are allocated by the constructor.
class SpectrumAnalyser {
public:
    static constexpr int kInputSide = 0;
    static constexpr int kOutputSide = 1;
    static constexpr int kBands = 60;
    static constexpr float kSilentDb = -120.0f;

    using Bands = std::array<float, kBands>;

    SpectrumAnalyser();
    ~SpectrumAnalyser() = default;
    SpectrumAnalyser(const SpectrumAnalyser&) = delete;
    SpectrumAnalyser& operator=(const SpectrumAnalyser&) = delete;

    // Audio thread. Feeds one interleaved block into a side's ring, one sample per frame: the only
    // channel of a mono block, else the mean of the first two channels. Only the last 16384 frames of
    // a longer block are kept; a null block, no frames, no channels or an unknown side do nothing.
    void push(int side, const float* block, std::uint32_t frames, std::uint32_t channels) noexcept;
    // The same for a block the caller has held within full scale (the block handler's output): none of
    // its samples needs to be looked at for a fault.
    void pushHeld(int side, const float* block, std::uint32_t frames, std::uint32_t channels) noexcept;

    // Analyser thread, one tick: recomputes the spectrum of every side that received audio since the
    // last tick (the output side only when withOutput), follows the long-term input average and the
    // bandwidth edge, and flips the display to the new values. dt is the time since the previous tick
    // in seconds. Returns whether any spectrum was computed.
    bool update(double rate, bool withOutput, double dt);

    // Analyser thread: the band levels in dB (-120 for nothing) that the last tick produced.
    void copyBands(Bands& input, Bands& output) const noexcept;
    static void fillMinus120(Bands& bands) noexcept;

    // The published bandwidth edge in Hz, 0 when the input shows none.
    double bandwidthEdge() const noexcept { return relaxedLoad(bandwidthEdge_); }

    // Analyser thread: the edge that the long-term input average shows at this rate right now, 0 for
    // none (or while less than a second of programme has been averaged). `update` smooths and gates it
    // before publishing.
    double estimateEdge(double rate);

private:
    template <bool kSoundOnly>
    void feed(int side, const float* block, std::uint32_t frames, std::uint32_t channels) noexcept;

    struct Ring {
        std::vector<float> samples;
        std::uint32_t writeCount = 0;  // samples ever written; positions are taken modulo the ring size
        std::uint32_t seenCount = 0;   // write count when this side's spectrum was last computed
    };

    struct DisplayHalf {
        Bands input;
        Bands output;
    };

    struct BandBin {
        std::uint32_t bin;
        float weight;  // the part of the bin's width that lies inside the band
    };

    void computeSpectrum(int side, std::uint32_t writeCount, double rate, Bands& values);
    void fft() noexcept;
    void buildBandMap(double rate);
    void averageSpectrum(const Bands& inputValues, double rate, double dt);

    Ring input_;
    Ring output_;
    std::vector<float> window_;
    std::vector<float> windowedFrame_;
    std::vector<float> power_;
    double windowPower_ = 0.0;
    std::array<DisplayHalf, 2> halves_{};
    std::uint32_t currentHalf_ = 0;
    double bandwidthEdge_ = 0.0;
    double smoothedEdge_ = 0.0;
    std::vector<float> average_;
    std::vector<double> prefix_;
    double averageRate_ = 0.0;
    double confidenceSeconds_ = 0.0;
    double inRangeSeconds_ = 0.0;
    double outOfRangeSeconds_ = 0.0;
    std::vector<double> fftRe_;
    std::vector<double> fftIm_;
    std::vector<std::uint32_t> bitReversal_;
    std::vector<double> cosTable_;
    std::vector<double> sinTable_;
    double bandMapRate_ = 0.0;
    std::array<std::vector<BandBin>, kBands> bandMap_;
};

} // namespace vantorel
