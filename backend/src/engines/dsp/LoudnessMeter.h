#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantorel {

// The programme's loudness as EBU R128 defines it, for the audio thread: momentary (the last 400 ms),
// short-term (the last 3 s) and integrated (the gated mean of the 400 ms blocks that start every 100 ms,
// kept in a histogram of 0.1 LU bins from -70 to +30 LUFS), with the BS.1770 K-weighting and channel
// weights (left, right and centre 1, the surround pair 1.41, the LFE and channels beyond the sixth
// unmeasured). It gives libebur128's figures in its histogram mode, which it replaces on the audio thread.
//
// Cost: the K-weighting runs two channels at a time in the two lanes of an SSE2 double vector, its
// recursion shortened to one multiply and one subtract per frame; each frame's weighted energy is kept
// (one float per frame for 3.2 s), and 100 ms sums of them are closed as the frames come. A window's
// energy is then at most 29 of those sums, the part of the current 100 ms that has come, and the part
// of its oldest 100 ms that is still inside it, read from the kept energies: exact for any window end,
// with no running total that could drift. A gating block is four 100 ms sums.
//
// Everything is allocated by the constructor; adding frames and every query allocate nothing, take no
// lock and never throw. One thread at a time.
class LoudnessMeter {
public:
    // The same limits as libebur128's.
    static constexpr uint32_t kMostChannels = 64;
    static constexpr uint32_t kLowestRate = 16;
    static constexpr uint32_t kHighestRate = 2'822'400;

    // Throws std::invalid_argument outside the limits, std::bad_alloc when the memory is not there.
    LoudnessMeter(uint32_t channels, uint32_t sampleRate);
    // The same, or null where the constructor would throw.
    static std::unique_ptr<LoudnessMeter> create(uint32_t channels, uint32_t sampleRate) noexcept;

    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // Takes `frames` interleaved frames of the meter's channel count. The samples must be finite: the
    // callers hand it blocks held within full scale or cleaned of samples that are no programme.
    void addFrames(const float* block, uint32_t frames) noexcept;

    // In LUFS; minus infinity while the window holds no energy. Before the window has filled, the time
    // before the first frame counts as silence.
    double momentaryLoudness() const noexcept;
    double shortTermLoudness() const noexcept;
    // In LUFS; minus infinity while no 400 ms block has passed the absolute gate (-70 LUFS). Worked out
    // again only after a new block joined the histogram.
    double integratedLoudness() noexcept;

    uint32_t channels() const noexcept { return channels_; }
    uint32_t sampleRate() const noexcept { return sampleRate_; }

private:
    static constexpr uint32_t kKeptSubBlocks = 32;   // 3.2 s of frame energies: 3 s and the 100 ms in hand
    static constexpr uint32_t kMomentarySubBlocks = 4;
    static constexpr uint32_t kShortTermSubBlocks = 30;
    static constexpr int kHistogramBins = 1000;

    // Two measured channels (or one, the other lane fed nothing) and their filter memories: v1 .. v4 of
    // the fourth-order direct form II, lane 0 the first channel, lane 1 the second.
    struct ChannelPair {
        uint32_t first = 0;
        uint32_t second = 0;
        bool single = false;
        double weight[2] = {0.0, 0.0};
        alignas(16) double v[4][2] = {};
    };

    // K-weights `frames` frames (at most kSliceFrames) of every measured pair into `energies`, one
    // weighted energy per frame.
    void weighSlice(const float* block, uint32_t frames, double* energies) noexcept;
    void closeSubBlock() noexcept;
    // Mean energy per frame over the last `subBlocks` x 100 ms.
    double windowEnergy(uint32_t subBlocks) const noexcept;
    float* keptAt(uint64_t subBlock) noexcept { return kept_.data() + (subBlock % kKeptSubBlocks) * subBlockFrames_; }
    const float* keptAt(uint64_t subBlock) const noexcept {
        return kept_.data() + (subBlock % kKeptSubBlocks) * subBlockFrames_;
    }

    uint32_t channels_;
    uint32_t sampleRate_;
    uint32_t subBlockFrames_;   // 100 ms, rounded as libebur128 rounds it
    double b_[5];
    double a_[5];
    std::vector<ChannelPair> pairs_;

    std::vector<float> kept_;   // frame energies, kKeptSubBlocks slots of subBlockFrames_
    std::array<double, kKeptSubBlocks> subBlockSums_{};
    uint64_t subBlock_ = 0;     // the 100 ms now filling, counted from the first frame
    uint32_t filled_ = 0;       // its frames so far
    double filledSum_ = 0.0;    // their energy

    std::array<uint64_t, kHistogramBins> histogram_{};
    uint64_t histogramChanges_ = 0;
    uint64_t integratedAt_ = 0;
    double integrated_;
};

} // namespace vantorel
