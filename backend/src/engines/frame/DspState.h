#pragma once

#include "engines/io/AsrcBridge.h"
#include "engines/control/ChainOrder.h"
#include "engines/host/RtErrorSink.h"
#include "engines/monitor/MonitorState.h"
#include "engines/dsp/SpectrumAnalyser.h"
#include "engines/stages/Agc.h"
#include "engines/stages/Autoeq.h"
#include "engines/stages/BassMono.h"
#include "engines/stages/Bassdrive.h"
#include "engines/stages/Bassmax.h"
#include "engines/stages/Brickwall.h"
#include "engines/stages/Declip.h"
#include "engines/stages/Dehiss.h"
#include "engines/stages/Dehum.h"
#include "engines/stages/Delos.h"
#include "engines/stages/Desser.h"
#include "engines/stages/Dyneq.h"
#include "engines/stages/Eq.h"
#include "engines/stages/Exciter.h"
#include "engines/stages/Expander.h"
#include "engines/stages/Glue.h"
#include "engines/stages/Mbagc.h"
#include "engines/stages/Mbc.h"
#include "engines/stages/Msc.h"
#include "engines/stages/Natdyn.h"
#include "engines/stages/Phase.h"
#include "engines/stages/Softclip.h"
#include "engines/stages/Stereo.h"
#include "engines/stages/Subsonic.h"
#include "engines/stages/Truebass.h"

#include "engines/dsp/LoudnessMeter.h"

#include <Poco/JSON/Object.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantorel {

namespace platform {
class AudioLibrary;
}

class SpscRing;

// The stages whose switch the chain crossfades over one block: each runs its last block after a
// switch-off and its first after a switch-on with its input kept beside it, and the output moves from the
// one to the other.
enum FadedStage : int {
    kFadeDeclip,
    kFadeDehiss,
    kFadePhase,
    kFadeDelos,
    kFadeExpander,
    kFadeDesser,
    kFadeNatdyn,
    kFadeMbagc,
    kFadeAutoeq,
    kFadeDyneq,
    kFadeTruebass,
    kFadeBassmax,
    kFadeBassdrive,
    kFadeMbc,
    kFadeMsc,
    kFadeGlue,
    kFadeEq,
    kFadeExciter,
    kFadeSoftclip,
    kFadeBrickwall,
    kFadedStageCount
};

// Everything the running engine keeps between blocks, in one block allocated once with the engine and
// never moved or replaced while audio runs. Buffers are sized at engine start, while no audio thread
// runs.
//
// Who writes what:
// - audio thread only: filter memories, envelopes, ring positions, gains, scratch buffers;
// - control threads write, audio thread reads: coefficients, switch mirrors, order rows, solo bands,
//   parked bank fields; each is written and read whole through the AtomicAccess helpers, so the audio
//   thread sees the old or the new value. Resets of audio-owned state go through each stage's
//   StageRequest while audio runs;
// - audio thread writes, monitor thread takes: meters (compare-and-swap and atomic adds) and readouts.
struct DspState {
    static constexpr std::size_t kMinBufferFrames = 8192;

    DspState();
    ~DspState();
    DspState(const DspState&) = delete;
    DspState& operator=(const DspState&) = delete;

    // --- Host stream fields ----------------------------------------------------------------------------
    std::unique_ptr<platform::AudioLibrary> duplexAudio;
    std::unique_ptr<platform::AudioLibrary> inputAudio;
    std::unique_ptr<platform::AudioLibrary> outputAudio;
    std::unique_ptr<SpscRing> inputRing;      // separate streams only
    std::atomic<bool> separateStreams{false};
    std::atomic<bool> prefilling{false};
    AsrcBridge asrcBridge;
    std::atomic<bool> asrcActive{false};
    uint32_t streamFrames = 0;                // frames per block of the open stream; 0 when closed
    // The server's period while it differs from streamFrames (a JACK server's changed under the stream),
    // else 0: the blocks then come that far apart. Written by the analyser, read by the callbacks.
    uint32_t serverPeriodFrames = 0;
    std::mutex stateMutex;                    // device fields and opening/closing of streams
    bool quietRestart = false;
    double windowsBufferMs = 0.0;
    int64_t windowsBufferNs = 0;
    RtErrorSink errorSink;                    // reports of every audio library object of the engine
    bool wantRunning = false;

    // --- Chain order: the audio thread reads row activeOrderRow; writers fill the other and flip. ------
    std::array<OrderRow, 2> orderRows;
    int32_t activeOrderRow = 0;

    // --- Loudness: two pairs of input and output states; the audio thread uses pair loudnessPair. -------
    // While audio runs a loudness reset fills the idle pair, flips loudnessPair and retires the pair that
    // was in use. A block that began before the flip may still be feeding the retired states, so they
    // wait in retiredLoudness, stamped with the blocks begun at the flip, until a later block has begun
    // (the earlier one has then ended) or the streams close.
    std::array<LoudnessMeter*, 2> inLoudness{};
    std::array<LoudnessMeter*, 2> outLoudness{};
    int32_t loudnessPair = 0;
    std::atomic<uint64_t> blocksBegun{0};     // bumped by the audio thread as each block begins
    struct RetiredLoudness {
        LoudnessMeter* in = nullptr;
        LoudnessMeter* out = nullptr;
        uint64_t blocksAtRetirement = 0;
    };
    std::vector<RetiredLoudness> retiredLoudness;   // control side only, under the engine mutex
    double corrInSmoothing = 0.0;
    double corrOutSmoothing = 0.0;

    // --- Analyser --------------------------------------------------------------------------------------
    SpectrumAnalyser analyser;
    std::thread analyserHandle;
    std::atomic<bool> analyserQuit{false};

    // --- Leveller ----------------------------------------------------------------------------------------
    AgcState agc;

    // --- Step times (steady-clock ns, 0 = never) and the leveller's output ------------------------------
    int64_t autoeqStepAt = 0;
    int64_t correlationAt = 0;
    int64_t agcStepAt = 0;
    double agcGainDb = 0.0;   // the gain the chain applies at the leveller's slot
    double agcBoostDb = 0.0;

    // --- Stage regions ----------------------------------------------------------------------------------
    SubsonicState subsonic;
    DehumState dehum;
    DehissState dehiss;
    DeclipState declip;
    PhaseState phase;
    ExpanderState expander;
    DesserState desser;
    StereoState stereo;
    BassMonoState bassmono;
    BrickwallState brickwall;
    MscState msc;
    GlueState glue;
    SoftclipState softclip;

    // --- Peak meters of channels 0 and 1 -----------------------------------------------------------------
    std::array<float, 2> inPeak{};
    std::array<float, 2> outPeak{};

    DelosState delos;

    // --- Readouts (written by the block handler every 50 ms) -------------------------------------------
    double inMomentary = -100.0;
    double inIntegrated = -100.0;
    double outMomentary = -100.0;
    double outIntegrated = -100.0;
    double corrIn = 0.0;
    double corrOut = 0.0;
    std::array<float, 32> goniometerL{};
    std::array<float, 32> goniometerR{};
    int32_t goniometerCount = 0;
    std::array<double, 3> natdynBoostDb{};
    double truebassF0 = 0.0;
    double truebassConf = 0.0;
    double truebassAddDb = -100.0;
    double bassmaxGrDb = -100.0;
    double warmthDb = -100.0;

    // --- Stage objects and the other stage regions ------------------------------------------------------
    NatdynRegion natdyn;
    TruebassRegion truebass;
    BassmaxRegion bassmax;
    BassdriveState bassdrive;
    ExciterState exciter;
    MbcState mbc;
    DyneqState dyneq;
    MbagcState mbagc;
    EqState eq;
    AutoeqState autoeq;

    // --- Buffers (sized at engine start: channels x max(block frames, 8192)) ----------------------------
    std::vector<float> headBuffer;
    std::vector<float> ringReadBuffer;       // separate streams
    std::vector<float> crossfadeBuffer;
    std::vector<float> stageFadeBuffer;      // a switched stage's input in its crossfade block

    // --- Stage switches as the chain runs them (audio thread; set from the switches at engine start) ----
    // stageRan: whether the stage ran in the last block that counted; stageRun: how it runs in this one.
    std::array<uint8_t, kFadedStageCount> stageRan{};
    std::array<StageRun, kFadedStageCount> stageRun{};
    std::array<std::vector<std::vector<float>>, 2> workBuffers;   // two sets, one buffer per channel

    // --- Host counters and watchdogs ----------------------------------------------------------------------
    int64_t outputUnderflows = 0;
    int64_t inputOverflows = 0;
    int32_t xrunRun = 0;
    int32_t inputXrunRun = 0;
    bool xrunRunFlag = false;
    int32_t xrunSides = 0;
    std::atomic<int64_t> callbackExceptions{0};
    std::atomic<int64_t> nonFiniteInputs{0};  // input samples (NaN, infinity) the chain replaced by 0
    // Output samples the block handler held at full scale (or, NaN, at 0) since the engine was made; it
    // only grows, so the meters tick and the log each take what came since they last looked.
    std::atomic<int64_t> heldAtFullScale{0};
    int64_t lastCallbackOutNs = 0;
    int64_t lastCallbackInNs = 0;
    int64_t streamOpenNs = 0;
    int64_t maxProcessNs = 0;
    uint32_t outThreadId = 0;
    int32_t outMmcssStatus = 0;
    std::atomic<int32_t> outElevations{0};
    uint32_t inThreadId = 0;
    int32_t inMmcssStatus = 0;
    std::atomic<int32_t> inElevations{0};

    // --- Bank parking ---------------------------------------------------------------------------------------
    Poco::JSON::Object::Ptr parkedPreset;
    OrderRow parkedOrderRow{};
    bool parkedOrderValid = false;
    int32_t parkedStagesApplied = 0;

    // --- Callback-gap watchdog: each callback side raises its gap maximum and counts its late callbacks;
    // the dropout report takes them with atomic exchanges. ----------------------------------------------
    int64_t maxGapOutNs = 0;                  // duplex or output callbacks
    int64_t maxGapInNs = 0;                   // input callbacks
    std::atomic<int32_t> lateOut{0};
    std::atomic<int32_t> lateIn{0};

    // --- Analyser thread: start retry, watchdog restarts and episodes, dropout and health reports. ------
    MonitorState monitor;

    // Creates the four loudness states for this format (momentary, short-term and integrated; adding
    // frames never allocates); pair 0 becomes the one in use. Throws std::bad_alloc when one cannot be
    // created.
    void createLoudnessStates(uint32_t channels, uint32_t sampleRate);
    // Destroys the loudness states, retired ones included; audio must not run.
    void destroyLoudnessStates() noexcept;

    // Audio thread, first thing in every block: marks a block boundary for the loudness retirement.
    void beginLoudnessBlock() noexcept { blocksBegun.fetch_add(1, std::memory_order_seq_cst); }
    // Audio thread, after beginLoudnessBlock: the pair to feed and read in this block, and its states
    // (either may be null). The pair is read in the same total order as the reset's flip and block stamp,
    // so that every block counted after a retirement's stamp sees the new pair.
    int32_t loudnessPairInUse() const noexcept;
    LoudnessMeter* inLoudnessState(int32_t pair) const noexcept;
    LoudnessMeter* outLoudnessState(int32_t pair) const noexcept;

    // Control side, under the engine mutex while audio runs: puts fresh, empty states for this format
    // into the idle pair, makes it the pair in use from the audio thread's next block and retires the
    // pair that was in use. False, with the pair in use unchanged, when the library cannot create the
    // states. Frees what earlier resets retired once the audio thread has passed a block boundary since.
    bool renewLoudnessPair(uint32_t channels, uint32_t sampleRate) noexcept;
    // Frees the retired states that no block can still be using; returns how many pairs stay retired.
    std::size_t freeRetiredLoudness() noexcept;
};

} // namespace vantorel
