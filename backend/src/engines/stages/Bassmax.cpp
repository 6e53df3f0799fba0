#include "engines/stages/Bassmax.h"

#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/frame/DspState.h"
#include "engines/frame/EngineConfig.h"
#include "engines/control/StageSetter.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include <emmintrin.h>

namespace vantorel {

namespace {

// The compressor acts only above this envelope (the driven low band's peak); above it the gain moves
// toward (envelope x 12.5)^-0.75, a 4:1 curve, never below 0.05.
constexpr double kKnee = 0.08;
constexpr double kGainFloor = 0.05;
// The release runs from slow at the knee to fast at 0.24 (the knee plus 1 / 6.25).
constexpr double kReleaseSpan = 6.25;
// The gain state's step toward its target per sample while compressing.
constexpr double kGainStep = 0.05;

void storeCoefficients(Biquad& bq, double b0, double b1, double b2, double a1, double a2) noexcept {
    relaxedStore(bq.b0, b0);
    relaxedStore(bq.b1, b1);
    relaxedStore(bq.b2, b2);
    relaxedStore(bq.a1, a1);
    relaxedStore(bq.a2, a2);
}

// (e x 12.5)^-0.75 of two envelopes as 1 / (sqrt(v) x sqrt(sqrt(v))): exact to rounding, and far cheaper
// than pow. A goal below the knee is not used, and one past the end of a slice is harmless.
inline void optoGainTargets(const double* envelopes, double* goals) noexcept {
    const __m128d v = _mm_mul_pd(_mm_load_pd(envelopes), _mm_set1_pd(12.5));
    const __m128d root = _mm_sqrt_pd(v);
    _mm_store_pd(goals, _mm_div_pd(_mm_set1_pd(1.0), _mm_mul_pd(root, _mm_sqrt_pd(root))));
}

} // namespace

BassmaxSettings copyBassmaxParams(const BassmaxParams& p) noexcept {
    return {relaxedLoad(p.enabled),       relaxedLoad(p.pultec_freq),   relaxedLoad(p.pultec_boost_db),
            relaxedLoad(p.pultec_atten_db), relaxedLoad(p.opto_drive_db), relaxedLoad(p.opto_speed),
            relaxedLoad(p.warmth_db)};
}

void BassmaxState::configure(const BassmaxSettings& p, double x) noexcept {
    const double rate = std::max(x, 8000.0);   // NaN gives 8000 too
    relaxedStore(rate_, rate);
    relaxedStore(enabled_, uint8_t{p.enabled});
    const double boost = p.pultec_boost_db;
    const double atten = p.pultec_atten_db;
    relaxedStore(eqActive_, uint8_t{!(boost <= 0.001 && atten <= 0.001)});
    const double f = clampParam(p.pultec_freq, 20.0, 150.0);

    const double b = std::min(boost, 10.0);
    if (boost > 0.001 && std::fabs(b) >= 1e-4) {
        // Audio-EQ-cookbook low shelf, Q 0.707.
        const double a = std::pow(10.0, b / 40.0);
        const double w0 = 2.0 * std::numbers::pi * clampParam(f, 10.0, 0.45 * rate) / rate;
        const double cosw = std::cos(w0);
        const double twoRootAAlpha = std::sqrt(a) * std::sin(w0) * 1.4144271570014144;
        const double a0 = (a + 1.0) + (a - 1.0) * cosw + twoRootAAlpha;
        storeCoefficients(shelf_, a * ((a + 1.0) - (a - 1.0) * cosw + twoRootAAlpha) / a0,
                          2.0 * a * ((a - 1.0) - (a + 1.0) * cosw) / a0,
                          a * ((a + 1.0) - (a - 1.0) * cosw - twoRootAAlpha) / a0,
                          -2.0 * ((a - 1.0) + (a + 1.0) * cosw) / a0,
                          ((a + 1.0) + (a - 1.0) * cosw - twoRootAAlpha) / a0);
    } else {
        setBiquadIdentity(shelf_);
    }

    const double d = std::min(atten, 10.0);
    if (atten > 0.001 && std::fabs(d) >= 1e-4) {
        // Audio-EQ-cookbook peaking cut, Q 1.4, two octaves above the shelf but kept in the low mids.
        const double fb = clampParam(clampParam(4.0 * f, 150.0, 350.0), 10.0, 0.45 * rate);
        const double w0 = 2.0 * std::numbers::pi * fb / rate;
        const double cosw = std::cos(w0);
        const double s = std::sin(w0) * 0.35714285714285715;
        const double up = std::pow(10.0, d / 40.0);
        const double down = std::pow(10.0, -d / 40.0);
        const double a0 = 1.0 + s * up;
        storeCoefficients(bell_, (1.0 + s * down) / a0, -2.0 * cosw / a0, (1.0 - s * down) / a0, -2.0 * cosw / a0,
                          (1.0 - s * up) / a0);
    } else {
        setBiquadIdentity(bell_);
    }

    designOnePoleLowpass(detector_, rate, std::min(0.45 * rate, 180.0));

    const double driveDb = clampParam(p.opto_drive_db, 0.0, 12.0);
    relaxedStore(driveDb_, driveDb);
    relaxedStore(drive_, std::pow(10.0, driveDb / 20.0));
    relaxedStore(compressorActive_, uint8_t{driveDb > 0.001});
    const double k = p.opto_speed == 0 ? 1.8 : p.opto_speed == 2 ? 0.55 : 1.0;
    relaxedStore(attack_, 1.0 - std::exp(-1.0 / (k * 0.008 * rate)));
    relaxedStore(fastRelease_, 1.0 - std::exp(-1.0 / (k * 0.06 * rate)));
    relaxedStore(slowRelease_, 1.0 - std::exp(-1.0 / (k * 0.8 * rate)));

    relaxedStore(warmthSettingDb_, p.warmth_db);
    const bool warmth = !(p.warmth_db <= -59.9);
    relaxedStore(warmthActive_, uint8_t{warmth});
    relaxedStore(warmthAmount_, warmth ? 0.45 * std::pow(10.0, clampParam(p.warmth_db, -40.0, 0.0) / 20.0) : 0.0);
    relaxedStore(warmthCoefficient_, 1.0 - 62.83185307179586 / rate);
}

void BassmaxState::reset() noexcept {
    for (Biquad* bq : {&shelf_, &bell_, &detector_}) clearBiquadState(*bq);
    envelope_ = 0.0;
    gain_ = 1.0;
    for (uint32_t c = 0; c < Biquad::kMaxChannels; ++c) previousSquare_[c] = highSquare_[c] = 0.0;
    grDb_ = 0.0;
    warmthDb_ = -100.0;
}

void BassmaxState::equalise(float* samples, uint32_t frames, uint32_t channels, uint32_t n) noexcept {
    const Biquad::Coefficients shelf = shelf_.coefficients();
    const Biquad::Coefficients bell = bell_.coefficients();
    uint32_t c = 0;
    // Channels in pairs, the two lanes of one SSE2 vector: the same operations in the same order as one
    // channel at a time (no fused multiply-add), so the results are identical, while the two channels'
    // dependency chains run side by side.
    for (; c + 1 < n; c += 2) {
        const __m128d sb0 = _mm_set1_pd(shelf.b0), sb1 = _mm_set1_pd(shelf.b1), sb2 = _mm_set1_pd(shelf.b2);
        const __m128d sa1 = _mm_set1_pd(shelf.a1), sa2 = _mm_set1_pd(shelf.a2);
        const __m128d bb0 = _mm_set1_pd(bell.b0), bb1 = _mm_set1_pd(bell.b1), bb2 = _mm_set1_pd(bell.b2);
        const __m128d ba1 = _mm_set1_pd(bell.a1), ba2 = _mm_set1_pd(bell.a2);
        __m128d s1 = _mm_loadu_pd(&shelf_.z1[c]), s2 = _mm_loadu_pd(&shelf_.z2[c]);
        __m128d b1 = _mm_loadu_pd(&bell_.z1[c]), b2 = _mm_loadu_pd(&bell_.z2[c]);
        float* x = samples + c;
        for (uint32_t f = 0; f < frames; ++f, x += channels) {
            __m128d in = _mm_cvtps_pd(_mm_set_ps(0.0f, 0.0f, x[1], x[0]));
            __m128d y = _mm_add_pd(_mm_mul_pd(sb0, in), s1);
            s1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(sb1, in), _mm_mul_pd(sa1, y)), s2);
            s2 = _mm_sub_pd(_mm_mul_pd(sb2, in), _mm_mul_pd(sa2, y));
            in = _mm_cvtps_pd(_mm_cvtpd_ps(y));   // the shelf's output is a float
            y = _mm_add_pd(_mm_mul_pd(bb0, in), b1);
            b1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(bb1, in), _mm_mul_pd(ba1, y)), b2);
            b2 = _mm_sub_pd(_mm_mul_pd(bb2, in), _mm_mul_pd(ba2, y));
            const __m128 out = _mm_cvtpd_ps(y);
            x[0] = _mm_cvtss_f32(out);
            x[1] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
        }
        _mm_storeu_pd(&shelf_.z1[c], s1);
        _mm_storeu_pd(&shelf_.z2[c], s2);
        _mm_storeu_pd(&bell_.z1[c], b1);
        _mm_storeu_pd(&bell_.z2[c], b2);
    }
    for (; c < n; ++c) {
        double s1 = shelf_.z1[c], s2 = shelf_.z2[c], b1 = bell_.z1[c], b2 = bell_.z2[c];
        float* x = samples + c;
        for (uint32_t f = 0; f < frames; ++f, x += channels) {
            const auto shelved = static_cast<float>(Biquad::run(shelf, *x, s1, s2));
            *x = static_cast<float>(Biquad::run(bell, shelved, b1, b2));
        }
        shelf_.z1[c] = s1;
        shelf_.z2[c] = s2;
        bell_.z1[c] = b1;
        bell_.z2[c] = b2;
    }
}

bool BassmaxState::memoriesRanAway(uint32_t n) const noexcept {
    bool ranAway = runaway(envelope_, kLargestDetectorLevel) | runaway(gain_, kLargestSignalMemory);
    for (const Biquad* bq : {&shelf_, &bell_, &detector_}) ranAway |= sectionRunaway(*bq, n, kLargestSignalMemory);
    // The warmth's memories are squares of the bass.
    return ranAway | anyRunaway(previousSquare_, n, kLargestDetectorPower) |
           anyRunaway(highSquare_, n, kLargestDetectorPower);
}

// The detector split, the compressor and the warmth over one block. Kept = the channel count when it is
// known at compile time (1 or 2: the per-channel values then live in registers), 0 for any other count.
//
// The block goes in slices of kSlice frames, each in three passes: the detector and the envelope, then
// every frame's gain goal, then the gain smoothing with the output. Done frame by frame, the goal's two
// square roots and division would sit between one envelope and the next gain and stall every frame;
// split off they run side by side. The operations and their order per frame are the same either way.
template <uint32_t Kept>
void BassmaxState::dynamics(float* samples, uint32_t frames, uint32_t channels, uint32_t count, bool compressor,
                            bool warmth, DynamicsResult& result) noexcept {
    constexpr uint32_t kSlice = 64;
    const uint32_t n = Kept != 0 ? Kept : count;
    const Biquad::Coefficients lp = detector_.coefficients();
    const double drive = relaxedLoad(drive_);
    const double attack = relaxedLoad(attack_);
    const double fast = relaxedLoad(fastRelease_);
    const double slow = relaxedLoad(slowRelease_);
    const double releaseSlope = (fast - slow) * kReleaseSpan;
    const double releaseBase = slow - releaseSlope * kKnee;
    const double amount = relaxedLoad(warmthAmount_);
    const double wc = relaxedLoad(warmthCoefficient_);
    double z1[Biquad::kMaxChannels], z2[Biquad::kMaxChannels], previous[Biquad::kMaxChannels],
        high[Biquad::kMaxChannels];
    for (uint32_t c = 0; c < n; ++c) {
        z1[c] = detector_.z1[c];
        z2[c] = detector_.z2[c];
        previous[c] = previousSquare_[c];
        high[c] = highSquare_[c];
    }
    double envelope = envelope_;
    double gainState = gain_;
    double smallestGain = 1.0;
    double warmthEnergy = 0.0;

    alignas(16) float low[kSlice][Biquad::kMaxChannels];
    alignas(16) float rest[kSlice][Biquad::kMaxChannels];
    alignas(16) double envelopes[kSlice] = {};   // the pair past an odd slice end reads a defined value
    alignas(16) double goals[kSlice];
    // Two channels: the detector's two memories side by side in one SSE2 vector, the same operations.
    __m128d pairZ1 = _mm_set_pd(z1[1], z1[0]);
    __m128d pairZ2 = _mm_set_pd(z2[1], z2[0]);
    for (uint32_t done = 0; done < frames; done += kSlice) {
        const uint32_t sliceFrames = std::min(kSlice, frames - done);
        float* const first = samples + std::size_t(done) * channels;

        float* x = first;
        for (uint32_t i = 0; i < sliceFrames; ++i, x += channels) {
            float peak = 0.0f;
            if constexpr (Kept == 2) {
                const __m128d in = _mm_cvtps_pd(_mm_set_ps(0.0f, 0.0f, x[1], x[0]));
                const __m128d y = _mm_add_pd(_mm_mul_pd(_mm_set1_pd(lp.b0), in), pairZ1);
                pairZ1 = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(_mm_set1_pd(lp.b1), in), _mm_mul_pd(_mm_set1_pd(lp.a1), y)),
                                    pairZ2);
                pairZ2 = _mm_sub_pd(_mm_mul_pd(_mm_set1_pd(lp.b2), in), _mm_mul_pd(_mm_set1_pd(lp.a2), y));
                const __m128 narrowed = _mm_cvtpd_ps(y);
                low[i][0] = _mm_cvtss_f32(narrowed);
                low[i][1] = _mm_cvtss_f32(_mm_shuffle_ps(narrowed, narrowed, 1));
                rest[i][0] = x[0] - low[i][0];
                rest[i][1] = x[1] - low[i][1];
                peak = std::max(std::fabs(low[i][0]), std::fabs(low[i][1]));
            } else {
                for (uint32_t c = 0; c < n; ++c) {
                    low[i][c] = static_cast<float>(Biquad::run(lp, x[c], z1[c], z2[c]));
                    rest[i][c] = x[c] - low[i][c];
                    peak = std::max(peak, std::fabs(low[i][c]));
                }
            }
            if (compressor) {
                // Both coefficients are computed and one selected: on programme the choice flips from
                // sample to sample, and mispredicted branches would cost more.
                // slow + (fast - slow) x clamp((envelope - knee) x span, 0, 1), as one straight line held
                // between the two coefficients: a shorter chain from one envelope to the next.
                const double target = peak * drive;
                const double release = std::clamp(releaseBase + releaseSlope * envelope, slow, fast);
                envelope += (target - envelope) * (envelope < target ? attack : release);
                envelopes[i] = envelope;
            }
        }

        if (compressor) {
            for (uint32_t i = 0; i < sliceFrames; i += 2) optoGainTargets(envelopes + i, goals + i);
        }

        x = first;
        for (uint32_t i = 0; i < sliceFrames; ++i, x += channels) {
            double g = 1.0;
            if (compressor) {
                const bool reducing = envelopes[i] > kKnee;
                gainState += ((reducing ? goals[i] : 1.0) - gainState) * (reducing ? kGainStep : slow);
                g = std::clamp(gainState, kGainFloor, 1.0);
                smallestGain = std::min(smallestGain, g);
            }
            for (uint32_t c = 0; c < n; ++c) {
                double y = g * low[i][c];
                if (warmth) {
                    const double square = y * y;
                    high[c] = wc * high[c] + square - previous[c];
                    previous[c] = square;
                    const double added = high[c] * amount;
                    y += added;
                    warmthEnergy += added * added;
                }
                x[c] = static_cast<float>(y + rest[i][c]);
            }
        }
    }

    if constexpr (Kept == 2) {
        _mm_storel_pd(&z1[0], pairZ1);
        _mm_storeh_pd(&z1[1], pairZ1);
        _mm_storel_pd(&z2[0], pairZ2);
        _mm_storeh_pd(&z2[1], pairZ2);
    }
    for (uint32_t c = 0; c < n; ++c) {
        detector_.z1[c] = z1[c];
        detector_.z2[c] = z2[c];
        previousSquare_[c] = previous[c];
        highSquare_[c] = high[c];
    }
    envelope_ = envelope;
    gain_ = gainState;
    result.smallestGain = smallestGain;
    result.warmthEnergy = warmthEnergy;
}

void BassmaxState::process(float* samples, uint32_t frames, uint32_t channels) noexcept {
    if (relaxedLoad(enabled_) == 0) return;
    const bool eq = relaxedLoad(eqActive_) != 0;
    const bool compressor = relaxedLoad(compressorActive_) != 0;
    const bool warmth = relaxedLoad(warmthActive_) != 0;
    if (!eq && !compressor && !warmth) {
        grDb_ = 0.0;
        warmthDb_ = -100.0;
        return;
    }
    const uint32_t n = std::min(channels, kMaxStageChannels);
    if (eq) equalise(samples, frames, channels, n);

    DynamicsResult dyn{1.0, 0.0};
    if (compressor || warmth) {
        if (n == 2)
            dynamics<2>(samples, frames, channels, n, compressor, warmth, dyn);
        else if (n == 1)
            dynamics<1>(samples, frames, channels, n, compressor, warmth, dyn);
        else
            dynamics<0>(samples, frames, channels, n, compressor, warmth, dyn);
    }

    grDb_ = compressor && dyn.smallestGain < 1.0 ? -20.0 * std::log10(std::max(dyn.smallestGain, 1e-4)) : 0.0;
    const double samplesTaken = static_cast<double>(n) * frames;
    warmthDb_ = dyn.warmthEnergy > 1e-12 ? 10.0 * std::log10(dyn.warmthEnergy / samplesTaken) : -100.0;
    // One NaN or infinity would stay in the filters and the envelope for good, and an envelope far beyond
    // full scale would hold the gain down for seconds: start again from rest.
    if (memoriesRanAway(n)) reset();
}

void startBassmax(DspState& state, const EngineConfig& config, const StageStart& start) {
    BassmaxRegion& region = state.bassmax;
    region.object.configure(copyBassmaxParams(config.bassmax), start.sampleRate);
    region.object.reset();
    region.enabledMirror = config.bassmax.enabled ? 1 : 0;
    region.resetRequest.discard();
}

void serviceBassmaxRequests(DspState& state, const EngineConfig&) noexcept {
    if (state.bassmax.resetRequest.takeOnResume(state.stageRun[kFadeBassmax])) state.bassmax.object.reset();
}

void logBassmaxActivation(const EngineConfig& config, const StageStart& start) {
    const BassmaxParams& p = config.bassmax;
    Poco::Logger& log = start.logger;
    if (!p.enabled || !log.information()) return;
    poco_information(log, Poco::format("VantorelEngine: Bass Max active, Pultec %.0f Hz (+%.1f/-%.1f dB), "
                                       "Opto %.1f dB, Warmth %.1f dB",
                                       p.pultec_freq, p.pultec_boost_db, p.pultec_atten_db, p.opto_drive_db,
                                       p.warmth_db));
}

namespace {

constexpr std::array kKeys{
    realKey<BassmaxParams>("pultec_freq", &BassmaxParams::pultec_freq, 30.0, 100.0),
    realKey<BassmaxParams>("pultec_boost_db", &BassmaxParams::pultec_boost_db, 0.0, 10.0),
    realKey<BassmaxParams>("pultec_atten_db", &BassmaxParams::pultec_atten_db, 0.0, 10.0),
    realKey<BassmaxParams>("opto_drive_db", &BassmaxParams::opto_drive_db, 0.0, 12.0),
    integerKey<BassmaxParams>("opto_speed", &BassmaxParams::opto_speed, 0, 2),
    realKey<BassmaxParams>("warmth_db", &BassmaxParams::warmth_db, -60.0, 0.0),
};

// Configure hook, whether audio runs or not (after a key, and after every switch): the processing
// object is configured from the stored record and the rate; memories and envelopes stay.
void bassmaxParamChanged(const StageSetter& setter, int) {
    setter.state.bassmax.object.configure(copyBassmaxParams(setter.config.bassmax), setter.sampleRate);
}

} // namespace

std::span<const ParamKey<BassmaxParams>> bassmaxParamKeys() noexcept { return kKeys; }

void applyBassmaxParam(const StageSetter& setter, std::string_view key, double value) {
    const ParamKey<BassmaxParams>* entry = findParamKey(bassmaxParamKeys(), key);
    if (entry == nullptr) return;
    storeParam(setter.config.bassmax, *entry, value, setter.sampleRate);
    bassmaxParamChanged(setter, entry->effect);
}

void bassmaxSwitched(const StageSetter& setter, bool on) {
    bassmaxParamChanged(setter, 0);
    if (setter.running && !on) setter.state.bassmax.resetRequest.post();
}

} // namespace vantorel
