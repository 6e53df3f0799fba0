#pragma once

namespace vantorel {

struct DspState;
struct EngineConfig;

// What a stage setter or stage switch works on: the engine's configuration, its state block, the rate
// that rate-dependent ranges and designs use, and whether audio runs. The caller holds the parameter
// lock (or works under paramsHeld) for the whole call.
//
// While audio runs, a setter may recompute coefficients and switch mirrors in place (each written whole;
// the audio thread picks them up from its next read), but never writes memories, envelopes or
// controller state the audio thread owns: for those it posts the stage's request, which the audio thread
// carries out at the start of its next block. While audio is stopped nothing runs the chain, so an
// action that must happen regardless is done directly.
struct StageSetter {
    EngineConfig& config;
    DspState& state;
    double sampleRate;
    bool running;
};

} // namespace vantorel
