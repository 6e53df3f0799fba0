#include "engines/frame/ProcessChain.h"

#include "core/RunawaySample.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/Runaway.h"
#include "engines/dsp/SectionCascade.h"
#include "engines/host/VantorelEngine.h"
#include "vst/VstManager.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <type_traits>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace vantorel {

namespace {

constexpr int kHeadSections = 7;

// Coefficients of one head section, read whole once per block.
struct SectionCoefficients {
    double b0, b1, b2, a1, a2;
};

SectionCoefficients loadCoefficients(const Biquad& bq) noexcept {
    return {relaxedLoad(bq.b0), relaxedLoad(bq.b1), relaxedLoad(bq.b2), relaxedLoad(bq.a1), relaxedLoad(bq.a2)};
}

// --- Non-finite samples ---------------------------------------------------------------------------------
// One NaN or infinity entering a recursive filter stays in its memories for good, so the input is
// cleaned before the head (countRunaway, copySound) and the head's memories are checked after it.

// The head's memories, stage by stage: when any section of the subsonic filter (the first three) or of the
// de-hummer (the last four) holds a memory that is no longer finite, or beyond kLargestHeadMemory, in a
// processed channel (input near the float limit can overflow a section), every section of that stage
// starts again from rest in every channel, as at engine start. True when any stage was reset: the head's
// output of this block then holds non-finite or runaway samples too.
bool resetRunawayHeadMemories(Biquad* const* sections, uint32_t channels) noexcept {
    constexpr int kStageEnds[] = {0, 3, kHeadSections};   // subsonic [0, 3), de-hum [3, 7)
    bool reset = false;
    for (int stage = 0; stage < 2; ++stage) {
        bool ranAway = false;
        for (int i = kStageEnds[stage]; i < kStageEnds[stage + 1]; ++i)
            ranAway |= sectionRunaway(*sections[i], channels, kLargestHeadMemory);
        if (!ranAway) continue;
        for (int i = kStageEnds[stage]; i < kStageEnds[stage + 1]; ++i) {
            for (double& z : sections[i]->z1) z = 0.0;
            for (double& z : sections[i]->z2) z = 0.0;
        }
        reset = true;
    }
    return reset;
}

// The fixed head: per channel, the subsonic high-pass, the two band-limiting low-pass sections and the
// four de-hum notches, each in double and each output narrowed to float before the next. All seven always
// run: a stage that is off holds identity coefficients. Coefficients and memories are held in locals for
// the block and the memories written back once.
//
// Channels are taken in pairs, the two lanes of one SSE2 double vector: the same operations in the same
// order as one channel at a time (no fused multiply-add), so the results are identical, while the two
// channels' dependency chains run side by side.
// Asked once at load time, so the audio thread never meets a guarded first use.
const bool kHeadCascadeAvx512 = sectionCascadeAvx512Supported();

void runHeadPair(Biquad* const* sections, const SectionCoefficients* k, float* head, const float* in,
                 uint32_t frames, uint32_t channels, uint32_t c) noexcept {
    if (kHeadCascadeAvx512) {
        // The same sections as a wavefront, bit for bit the same samples and memories.
        CascadeSection cascade[kHeadSections];
        double z1[2 * kHeadSections], z2[2 * kHeadSections];
        for (int i = 0; i < kHeadSections; ++i) {
            cascade[i] = {k[i].b0, k[i].b1, k[i].b2, k[i].a1, k[i].a2};
            for (uint32_t lane = 0; lane < 2; ++lane) {
                z1[2 * i + lane] = sections[i]->z1[c + lane];
                z2[2 * i + lane] = sections[i]->z2[c + lane];
            }
        }
        runSectionCascadePairAvx512(cascade, kHeadSections, z1, z2, head + c, in + c, frames, channels, 1);
        for (int i = 0; i < kHeadSections; ++i) {
            for (uint32_t lane = 0; lane < 2; ++lane) {
                sections[i]->z1[c + lane] = z1[2 * i + lane];
                sections[i]->z2[c + lane] = z2[2 * i + lane];
            }
        }
        return;
    }
    __m128d b0[kHeadSections], b1[kHeadSections], b2[kHeadSections], a1[kHeadSections], a2[kHeadSections];
    __m128d z1[kHeadSections], z2[kHeadSections];
    for (int i = 0; i < kHeadSections; ++i) {
        b0[i] = _mm_set1_pd(k[i].b0);
        b1[i] = _mm_set1_pd(k[i].b1);
        b2[i] = _mm_set1_pd(k[i].b2);
        a1[i] = _mm_set1_pd(k[i].a1);
        a2[i] = _mm_set1_pd(k[i].a2);
        z1[i] = _mm_set_pd(sections[i]->z1[c + 1], sections[i]->z1[c]);
        z2[i] = _mm_set_pd(sections[i]->z2[c + 1], sections[i]->z2[c]);
    }
    for (uint32_t f = 0; f < frames; ++f) {
        const std::size_t at = std::size_t(f) * channels + c;
        __m128d x = _mm_cvtps_pd(_mm_set_ps(0.0f, 0.0f, in[at + 1], in[at]));
        for (int i = 0; i < kHeadSections; ++i) {
            const __m128d y = _mm_add_pd(_mm_mul_pd(b0[i], x), z1[i]);
            z1[i] = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(b1[i], x), _mm_mul_pd(a1[i], y)), z2[i]);
            z2[i] = _mm_sub_pd(_mm_mul_pd(b2[i], x), _mm_mul_pd(a2[i], y));
            x = _mm_cvtps_pd(_mm_cvtpd_ps(y));   // each section's output is a float
        }
        const __m128 out = _mm_cvtpd_ps(x);
        head[at] = _mm_cvtss_f32(out);
        head[at + 1] = _mm_cvtss_f32(_mm_shuffle_ps(out, out, 1));
    }
    for (int i = 0; i < kHeadSections; ++i) {
        _mm_storel_pd(&sections[i]->z1[c], z1[i]);
        _mm_storeh_pd(&sections[i]->z1[c + 1], z1[i]);
        _mm_storel_pd(&sections[i]->z2[c], z2[i]);
        _mm_storeh_pd(&sections[i]->z2[c + 1], z2[i]);
    }
}

void runHeadSingle(Biquad* const* sections, const SectionCoefficients* k, float* head, const float* in,
                   uint32_t frames, uint32_t channels, uint32_t c) noexcept {
    double z1[kHeadSections], z2[kHeadSections];
    for (int i = 0; i < kHeadSections; ++i) {
        z1[i] = sections[i]->z1[c];
        z2[i] = sections[i]->z2[c];
    }
    for (uint32_t f = 0; f < frames; ++f) {
        const std::size_t at = std::size_t(f) * channels + c;
        float x = in[at];
        for (int i = 0; i < kHeadSections; ++i) {
            const double xd = x;
            const double y = k[i].b0 * xd + z1[i];
            z1[i] = k[i].b1 * xd - k[i].a1 * y + z2[i];
            z2[i] = k[i].b2 * xd - k[i].a2 * y;
            x = static_cast<float>(y);
        }
        head[at] = x;
    }
    for (int i = 0; i < kHeadSections; ++i) {
        sections[i]->z1[c] = z1[i];
        sections[i]->z2[c] = z2[i];
    }
}

} // namespace

bool runHeadSections(DspState& s, float* head, const float* in, uint32_t frames, uint32_t channels) noexcept {
    Biquad* const sections[kHeadSections] = {&s.subsonic.highpass, &s.subsonic.lowpass[0], &s.subsonic.lowpass[1],
                                             &s.dehum.notch[0],    &s.dehum.notch[1],      &s.dehum.notch[2],
                                             &s.dehum.notch[3]};
    SectionCoefficients k[kHeadSections];
    for (int i = 0; i < kHeadSections; ++i) k[i] = loadCoefficients(*sections[i]);

    const uint32_t processed = std::min(channels, kMaxStageChannels);
    uint32_t c = 0;
    for (; c + 1 < processed; c += 2) runHeadPair(sections, k, head, in, frames, channels, c);
    if (c < processed) runHeadSingle(sections, k, head, in, frames, channels, c);
    // Channels past the eighth are never filtered.
    for (c = processed; c < channels; ++c)
        for (uint32_t f = 0; f < frames; ++f) head[std::size_t(f) * channels + c] = in[std::size_t(f) * channels + c];

    // What went wrong in a section is not carried into the next block.
    return resetRunawayHeadMemories(sections, processed);
}

namespace {

// Resets that control threads posted while audio ran, carried out before the stages use their state.
void serviceRequests(DspState& s, const EngineConfig& c) noexcept {
    serviceAgcRequests(s, c);
    serviceSubsonicRequests(s, c);
    serviceDehumRequests(s, c);
    serviceDeclipRequests(s, c);
    serviceDehissRequests(s, c);
    servicePhaseRequests(s, c);
    serviceDelosRequests(s, c);
    serviceExpanderRequests(s, c);
    serviceDesserRequests(s, c);
    serviceNatdynRequests(s, c);
    serviceMbagcRequests(s, c);
    serviceAutoeqRequests(s, c);
    serviceDyneqRequests(s, c);
    serviceStereoRequests(s, c);
    serviceBassMonoRequests(s, c);
    serviceTruebassRequests(s, c);
    serviceBassmaxRequests(s, c);
    serviceBassdriveRequests(s, c);
    serviceMbcRequests(s, c);
    serviceMscRequests(s, c);
    serviceGlueRequests(s, c);
    serviceEqRequests(s, c);
    serviceExciterRequests(s, c);
    serviceSoftclipRequests(s, c);
    serviceBrickwallRequests(s, c);
}

inline bool mirrorOn(const uint8_t& mirror) noexcept { return relaxedLoad(mirror) != 0; }

// Each faded stage's switch as the control side set it.
std::array<bool, kFadedStageCount> stageSwitches(const DspState& s, const EngineConfig& c) noexcept {
    std::array<bool, kFadedStageCount> on{};
    on[kFadeDeclip] = mirrorOn(s.declip.enabledMirror);
    on[kFadeDehiss] = mirrorOn(s.dehiss.enabledMirror);
    on[kFadePhase] = mirrorOn(s.phase.enabledMirror);
    on[kFadeDelos] = mirrorOn(s.delos.enabledMirror);
    on[kFadeExpander] = mirrorOn(s.expander.enabledMirror);
    on[kFadeDesser] = mirrorOn(s.desser.enabledMirror);
    on[kFadeNatdyn] = mirrorOn(s.natdyn.enabledMirror);
    on[kFadeMbagc] = mirrorOn(s.mbagc.enabledMirror);
    on[kFadeAutoeq] = mirrorOn(s.autoeq.enabledMirror);
    on[kFadeDyneq] = mirrorOn(s.dyneq.enabledMirror);
    on[kFadeTruebass] = mirrorOn(s.truebass.enabledMirror);
    on[kFadeBassmax] = mirrorOn(s.bassmax.enabledMirror);
    on[kFadeBassdrive] = mirrorOn(s.bassdrive.enabledMirror);
    on[kFadeMbc] = mirrorOn(s.mbc.enabledMirror);
    on[kFadeMsc] = mirrorOn(s.msc.enabledMirror);
    on[kFadeGlue] = mirrorOn(s.glue.enabledMirror);
    on[kFadeEq] = relaxedLoad(c.eq.enabled);
    on[kFadeExciter] = mirrorOn(s.exciter.enabledMirror);
    on[kFadeSoftclip] = mirrorOn(s.softclip.enabledMirror);
    on[kFadeBrickwall] = mirrorOn(s.brickwall.enabledMirror);
    return on;
}

// How each faded stage runs in this block. A run that does not serve the posted resets renders the stages
// as they last ran, so it never takes a switch up before the resets that go with it.
void takeUpStageSwitches(DspState& s, const EngineConfig& c, bool serve) noexcept {
    const std::array<bool, kFadedStageCount> on = stageSwitches(s, c);
    for (int k = 0; k < kFadedStageCount; ++k) {
        const bool ran = s.stageRan[k] != 0;
        const bool now = serve ? on[k] : ran;
        s.stageRun[k] = !now ? StageRun::Off : (ran ? StageRun::On : StageRun::Resuming);
    }
}

inline bool runsNow(const DspState& s, FadedStage k) noexcept { return s.stageRun[k] != StageRun::Off; }

// A raised-cosine weight over the block, computed as the block handler's hand-off crossfade computes it:
// its first frame is the side faded from alone.
inline float fadeWeight(uint32_t i, float step) noexcept {
    return 0.5f - 0.5f * std::cos(static_cast<float>(i) * step * 3.1415927f);
}

// Runs one faded stage over `block`: as it is while its switch holds; in a switch's block, with its input
// kept and the output crossfaded from the one to the other (toward the stage when it comes back, away
// from it when it stops, after it has run this last block).
template <class Body>
inline void fadedStage(DspState& s, FadedStage k, const StageBlock& block, Body&& body) noexcept {
    const StageRun run = s.stageRun[k];
    const bool ran = s.stageRan[k] != 0;
    if (run != StageRun::Off && ran) {
        body();
        return;
    }
    if (run == StageRun::Off && !ran) return;
    const std::size_t samples = std::size_t(block.frames) * block.channels;
    if (samples > s.stageFadeBuffer.size()) {
        // No room to keep the input (never with the buffers sized at start): the switch takes effect as is.
        if (run != StageRun::Off) body();
        return;
    }
    float* kept = s.stageFadeBuffer.data();
    std::copy_n(block.samples, samples, kept);
    body();
    const bool toward = run != StageRun::Off;
    const float step = 1.0f / static_cast<float>(block.frames);
    for (uint32_t i = 0; i < block.frames; ++i) {
        const float w = fadeWeight(i, step);
        const float stageWeight = toward ? w : 1.0f - w;
        const std::size_t first = std::size_t(i) * block.channels;
        for (uint32_t c = 0; c < block.channels; ++c) {
            const float input = kept[first + c];
            block.samples[first + c] = input + stageWeight * (block.samples[first + c] - input);
        }
    }
}

} // namespace

void syncStageSwitches(DspState& s, const EngineConfig& c) noexcept {
    const std::array<bool, kFadedStageCount> on = stageSwitches(s, c);
    for (int k = 0; k < kFadedStageCount; ++k) {
        s.stageRan[k] = on[k] ? 1 : 0;
        s.stageRun[k] = on[k] ? StageRun::On : StageRun::Off;
    }
}

void raisePeakMeters(std::array<float, 2>& meters, const float* block, uint32_t frames, uint32_t channels) noexcept {
    if (channels == 2) {
        // Stereo, the usual case, four frames at a time: lanes 0 and 2 hold the left channel, 1 and 3 the
        // right, in two vectors so that the maxima do not wait on each other. The largest of a set does
        // not depend on the order it is taken in, and _mm_max_ps(x, largest) keeps `largest` for a NaN x
        // exactly as std::max(largest, x) does, so the meters read what the plain loop gives.
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 first = _mm_setzero_ps(), second = _mm_setzero_ps();
        uint32_t f = 0;
        for (; f + 4 <= frames; f += 4) {
            const float* at = block + std::size_t(f) * 2;
            first = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at), magnitude), first);
            second = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(at + 4), magnitude), second);
        }
        alignas(16) float lanes[8];
        _mm_store_ps(lanes, first);
        _mm_store_ps(lanes + 4, second);
        float left = 0.0f, right = 0.0f;
        for (int k = 0; k < 8; k += 2) {
            left = std::max(left, lanes[k]);
            right = std::max(right, lanes[k + 1]);
        }
        for (; f < frames; ++f) {
            left = std::max(left, std::fabs(block[std::size_t(f) * 2]));
            right = std::max(right, std::fabs(block[std::size_t(f) * 2 + 1]));
        }
        atomicRaise(meters[0], left);
        atomicRaise(meters[1], right);
        return;
    }
    const uint32_t watched = std::min<uint32_t>(channels, 2);
    for (uint32_t c = 0; c < watched; ++c) {
        float largest = 0.0f;
        for (uint32_t f = 0; f < frames; ++f) largest = std::max(largest, std::fabs(block[f * channels + c]));
        atomicRaise(meters[c], largest);
    }
}

void addSoundLoudnessFrames(LoudnessMeter* st, const float* block, uint32_t frames, uint32_t channels,
                            float bound) noexcept {
    // In slices through a small buffer on the stack: the measurement is the same whether frames arrive
    // in one call or several.
    constexpr std::size_t kSliceSamples = 512;
    float slice[kSliceSamples];
    const uint32_t sliceFrames = channels == 0 ? 0 : static_cast<uint32_t>(kSliceSamples / channels);
    if (sliceFrames == 0) return;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(sliceFrames, frames - done);
        copySound(slice, block + std::size_t(done) * channels, std::size_t(n) * channels, bound);
        st->addFrames(slice, n);
        done += n;
    }
}

void mbagcLevelLoop(MbagcState& st, const MbagcParams& params, uint32_t frames, uint32_t channels) noexcept {
    const double samples = static_cast<double>(frames) * channels;
    if (samples <= 0.0) return;
    const double step = relaxedLoad(st.stepLimitDb);
    const double range = relaxedLoad(params.range_db);
    for (int k = 0; k < kMbagcBandCount; ++k) {
        if (!relaxedLoad(params.bands[k].enabled)) continue;
        const double meanSquare = st.bandEnergy[k] / samples;
        // About -120 dBFS is too quiet to steer by; an energy that is not finite (a NaN or infinite
        // sample reached the bands) or far beyond full scale says nothing about the programme either.
        if (!(meanSquare >= 1e-12) || runaway(meanSquare, kLargestPowerMemory)) continue;
        const double error = relaxedLoad(params.bands[k].target_dbfs) - 10.0 * std::log10(meanSquare);
        const double gainDb =
            std::clamp(relaxedLoad(st.bandGainDb[k]) + std::clamp(error, -step, step), -range, range);
        relaxedStore(st.bandGainDb[k], gainDb);
        relaxedStore(st.bandGain[k], dbToLinear(gainDb));
    }
}

namespace {

// The chain proper, everything but the bypass: the head, the input meters, the middle, the tail and the
// merges. `faulty` is the number of samples of `in` that are no programme (replaced by silence first);
// `serve` carries out the resets control threads posted, before anything uses the state.
void runStages(VantorelEngine& engine, float* out, const float* in, uint32_t frames, uint32_t faulty, bool dryRun,
               bool serve) noexcept {
    DspState& s = *engine.state;
    const EngineConfig& config = engine.config;
    const uint32_t channels = relaxedLoad(config.channels);
    const std::size_t samples = std::size_t(frames) * channels;
    float* head = s.headBuffer.data();
    LoudnessMeter* inLoudness = s.inLoudnessState(s.loudnessPairInUse());

    takeUpStageSwitches(s, config, serve);
    if (serve) serviceRequests(s, config);

    // The leveller's gain is applied as one factor per block, from its last step.
    const double levellerFactor = relaxedLoad(config.agc.enabled) ? dbToLinear(relaxedLoad(s.agcGainDb)) : 1.0;

    // The head reads each sample before it writes that place, so the cleaned copy can be its own input.
    if (faulty != 0) copySound(head, in, samples, kRunawaySampleLevel);
    // A stage whose memories turned non-finite in this block starts again from its start values at the end
    // of it, dry run or not; the block's own non-finite samples are then taken out before anything measures
    // them or the middle gets them.
    bool restarted = runHeadSections(s, head, faulty != 0 ? head : in, frames, channels);

    const StageBlock headBlock{head, frames, channels, dryRun};
    fadedStage(s, kFadeDeclip, headBlock, [&] {
        const float threshold = static_cast<float>(relaxedLoad(config.declip.threshold));
        const uint32_t processed = std::min(channels, kMaxStageChannels);
        uint32_t repaired = 0;
        for (uint32_t c = 0; c < processed; ++c)
            repaired += declipChannel(head, channels, c, frames, threshold, s.declip.runs[c]);
        if (repaired != 0 && !dryRun)
            std::atomic_ref<int32_t>(s.declip.declipFixed).fetch_add(static_cast<int32_t>(repaired),
                                                                     std::memory_order_relaxed);
        if (restartNonFiniteDeclipRuns(s.declip)) restarted = true;
    });

    fadedStage(s, kFadeDehiss, headBlock, [&] {
        if (dehissBlock(s.dehiss, headBlock)) restarted = true;
        for (int b = 0; b < kDehissBandCount; ++b) {
            if (!dryRun && s.dehiss.blockGainMin[b] < 1.0f) atomicLower(s.dehiss.dehissGain[b], s.dehiss.blockGainMin[b]);
            s.dehiss.blockGainMin[b] = 1.0f;
        }
    });

    // A section whose output overflowed the float range while its own memories stayed finite (the last
    // notch) leaves infinities in the head with nothing restarted: they are taken out all the same. Samples
    // far beyond full scale pass on to the middle, but the input loudness takes them as silence.
    const bool unsound = restarted || countRunaway(head, samples, kLargestHeadMemory) != 0;
    if (unsound) copyFinite(head, head, samples);

    // Input metering sees the programme after the restoration head.
    if (!dryRun) {
        if (inLoudness != nullptr) {
            if (unsound)
                addSoundLoudnessFrames(inLoudness, head, frames, channels, kLargestHeadMemory);
            else
                inLoudness->addFrames(head, frames);
        }
        raisePeakMeters(s.inPeak, head, frames, channels);
    }

    std::copy_n(head, samples, out);

    // Middle. These switches hold for the whole block, so a stage's meters merged after the tail belong
    // to a block it really ran.
    // A stage that fades out in this block still runs, and counts as running for its meters.
    const bool mbagcOn = runsNow(s, kFadeMbagc) || s.stageRan[kFadeMbagc] != 0;
    const bool dyneqOn = runsNow(s, kFadeDyneq) || s.stageRan[kFadeDyneq] != 0;
    s.mbagc.bandEnergy.fill(0.0);

    OrderRow row;
    const OrderRow& active = s.orderRows[acquireLoad(s.activeOrderRow) & 1];
    for (int i = 0; i < kChainSlotCount; ++i) row[i] = relaxedLoad(active[i]);

    const StageBlock block{out, frames, channels, dryRun};
    VstManager* plugins = engine.plugins.get();
    for (const uint8_t code : row) {
        switch (code) {
        case kCodeVst1:
            if (plugins != nullptr) plugins->processSlot(1, out, out, frames, channels);
            break;
        case kCodeDelos:
            fadedStage(s, kFadeDelos, block, [&] { delosStage(s, config, block); });
            break;
        case kCodePhase:
            // Its extremes are metered whether it runs or not.
            if (s.stageRun[kFadePhase] == StageRun::Resuming) resumePhase(s);
            if (!runsNow(s, kFadePhase) && s.stageRan[kFadePhase] == 0) phasePassThrough(s, block);
            fadedStage(s, kFadePhase, block, [&] { phaseStage(s, config, block); });
            break;
        case kCodeAgc:
            if (levellerFactor != 1.0) {
                const uint32_t processed = std::min(channels, kMaxStageChannels);
                for (uint32_t f = 0; f < frames; ++f)
                    for (uint32_t c = 0; c < processed; ++c) {
                        float& x = out[std::size_t(f) * channels + c];
                        x = static_cast<float>(x * levellerFactor);
                    }
            }
            break;
        case kCodeExpander:
            fadedStage(s, kFadeExpander, block, [&] { expanderStage(s, config, block); });
            break;
        case kCodeDesser:
            fadedStage(s, kFadeDesser, block, [&] { desserStage(s, config, block); });
            break;
        case kCodeNatdyn:
            fadedStage(s, kFadeNatdyn, block, [&] {
                NatdynState& natdyn = s.natdyn.object;
                if (s.stageRun[kFadeNatdyn] == StageRun::Resuming) natdyn.settle(out, frames, channels);
                // Its boost meter takes only blocks that are heard: after a dry run it holds what it held.
                double boostPeaks[std::extent_v<decltype(NatdynState::bandGainPeak)>];
                std::copy(std::begin(natdyn.bandGainPeak), std::end(natdyn.bandGainPeak), boostPeaks);
                natdyn.process(out, frames, channels);
                if (dryRun) std::copy(std::begin(boostPeaks), std::end(boostPeaks), natdyn.bandGainPeak);
            });
            break;
        case kCodeMbagc:
            fadedStage(s, kFadeMbagc, block, [&] { mbagcStage(s, config, block); });
            break;
        case kCodeAutoeq:
            fadedStage(s, kFadeAutoeq, block, [&] { autoeqStage(s, config, block); });
            break;
        case kCodeDyneq:
            fadedStage(s, kFadeDyneq, block, [&] { dyneqStage(s, config, block); });
            break;
        case kCodeStereo:
            stereoStage(s, config, block);
            bassMonoStage(s, config, block);
            break;
        case kCodeTruebass:
            fadedStage(s, kFadeTruebass, block, [&] { s.truebass.object.process(out, frames, channels); });
            break;
        case kCodeBassmax:
            fadedStage(s, kFadeBassmax, block, [&] {
                s.bassmax.object.process(out, frames, channels);
                relaxedStore(s.bassmaxGrDb, s.bassmax.object.gainReductionDb());
                relaxedStore(s.warmthDb, s.bassmax.object.warmthLevelDb());
            });
            break;
        case kCodeBassdrive:
            fadedStage(s, kFadeBassdrive, block, [&] { bassdriveStage(s, config, block); });
            break;
        case kCodeMbc:
            fadedStage(s, kFadeMbc, block, [&] { mbcStage(s, config, block); });
            break;
        case kCodeMsc:
            fadedStage(s, kFadeMsc, block, [&] { mscStage(s, config, block); });
            break;
        case kCodeGlue:
            fadedStage(s, kFadeGlue, block, [&] { glueStage(s, config, block); });
            break;
        case kCodeEq:
            fadedStage(s, kFadeEq, block, [&] { eqStage(s, config, block); });
            break;
        case kCodeExciter:
            fadedStage(s, kFadeExciter, block, [&] { exciterStage(s, config, block); });
            break;
        default:
            // Codes 19..25: plug-in slots 2..8.
            if (code >= kCodeVst2 && code <= kCodeVst8 && plugins != nullptr)
                plugins->processSlot(code - kCodeVst2 + 2, out, out, frames, channels);
            break;
        }
    }

    // Tail.
    SoftclipState& sc = s.softclip;
    fadedStage(s, kFadeSoftclip, block, [&] {
        softclipBlock(sc, block);
        if (!dryRun) {
            atomicRaise(sc.softclipInPeak, sc.blockInPeak);
            atomicRaise(sc.softclipOutPeak, sc.blockOutPeak);
        }
        sc.blockInPeak = 0.0f;
        sc.blockOutPeak = 0.0f;
    });

    BrickwallState& bw = s.brickwall;
    if (!runsNow(s, kFadeBrickwall) && s.stageRan[kFadeBrickwall] == 0) feedBrickwall(bw, block);
    if (s.stageRun[kFadeBrickwall] == StageRun::Resuming) resumeBrickwall(bw);
    fadedStage(s, kFadeBrickwall, block, [&] {
        brickwallBlock(bw, block);
        if (!dryRun) {
            if (bw.blockGainMin < 1.0f) atomicLower(bw.brickwallGain, bw.blockGainMin);
            if (bw.blockPeak > 0.0f) atomicRaise(bw.brickwallPeak, bw.blockPeak);
        }
        bw.blockGainMin = 1.0f;
        bw.blockPeak = 0.0f;
    });

    // Gain minima of the middle stages: merged only for a block that counts, then started afresh.
    if (!dryRun) {
        if (s.expander.blockGainMin < 1.0f) atomicLower(s.expander.expanderGain, s.expander.blockGainMin);
        if (s.desser.blockGainMin < 1.0f) atomicLower(s.desser.desserGain, s.desser.blockGainMin);
        if (dyneqOn)
            for (int b = 0; b < kDyneqBandCount; ++b)
                if (s.dyneq.blockGainMin[b] < 1.0f) atomicLower(s.dyneq.dyneqGain[b], s.dyneq.blockGainMin[b]);
    }
    s.expander.blockGainMin = 1.0f;
    s.desser.blockGainMin = 1.0f;
    s.dyneq.blockGainMin.fill(1.0f);

    if (!dryRun && mbagcOn) mbagcLevelLoop(s.mbagc, config.mbagc, frames, channels);

    // The switches this block took up hold from the next one.
    for (int k = 0; k < kFadedStageCount; ++k) s.stageRan[k] = s.stageRun[k] != StageRun::Off ? 1 : 0;
}

} // namespace

void processChain(VantorelEngine& engine, float* out, const float* in, uint32_t frames, bool dryRun) noexcept {
    DspState& s = *engine.state;
    const EngineConfig& config = engine.config;
    const uint32_t channels = relaxedLoad(config.channels);
    const std::size_t samples = std::size_t(frames) * channels;
    if (samples == 0 || samples > s.headBuffer.size()) return;
    float* head = s.headBuffer.data();

    // Input samples that are no programme: a NaN or an infinity, which would stay in every recursive
    // filter's memories for good, and a sample beyond the fault level (a source writing garbage), which
    // would leave a filter, envelope or running average so high that it takes seconds to come back, however
    // far beyond it the sample lies. Each is counted once per block that counts and replaced by silence
    // before anything takes the input in, bypassed or not: the same samples count and go silent whether
    // the programme is processed or bypassed, and whether they come in here or (with separate streams)
    // at the input stream, before the ring and the rate converter.
    const uint32_t faulty = countRunaway(in, samples, kRunawaySampleLevel);
    if (faulty != 0 && !dryRun) s.nonFiniteInputs.fetch_add(faulty, std::memory_order_relaxed);

    if (engine.bypassActive.load(std::memory_order_relaxed)) {
        // The chain goes on running unheard, in step with the programme, so that the block that ends the
        // bypass carries on from the programme just heard rather than from what every stage remembered of
        // the moment the bypass began (seconds or hours of old programme in filters, delay lines and
        // detectors). It counts as a dry run (no meter, counter or loudness state moves; the controllers
        // hold) but serves the resets posted meanwhile, so a stage switched while bypassed starts clean.
        // A dry run of the bypass (the old render of a hand-off) leaves that to the render that counts.
        if (!dryRun) runStages(engine, out, in, frames, faulty, true, true);
        // Output and head buffer are the input, bit for bit apart from the faulty samples.
        if (faulty != 0) {
            copySound(out, in, samples, kRunawaySampleLevel);
        } else {
            std::copy_n(in, samples, out);
        }
        std::copy_n(out, samples, head);
        if (dryRun) return;
        LoudnessMeter* inLoudness = s.inLoudnessState(s.loudnessPairInUse());
        if (inLoudness != nullptr) inLoudness->addFrames(head, frames);
        raisePeakMeters(s.inPeak, head, frames, channels);
        return;
    }

    runStages(engine, out, in, frames, faulty, dryRun, !dryRun);
}

} // namespace vantorel
