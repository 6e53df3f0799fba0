#pragma once

#include "engines/dsp/Biquad.h"
#include "engines/control/SetterPattern.h"
#include "engines/control/StageRequest.h"
#include "engines/stages/StageHooks.h"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantorel {

// Side-signal high-pass that makes the low end mono ("bassmono"); runs right after the stereo stage.
struct BassMonoParams {
    double freq = 100.0;          // 20 .. 0.45 x sampleRate, Hz
    int32_t order = 2;            // truncated, 1 .. 2 (high-pass sections of 12 dB/oct)
    bool enabled = false;         // stage switch

    bool operator==(const BassMonoParams&) const = default;
};

// The side high-pass as one linear system whose four memories are the two sections' (z1, z2), stepped
// eight frames at a time: what the memories and the eight inputs give the eight outputs and the memories
// eight frames on. The audio thread builds it from the sections' coefficients whenever they change.
struct SideHighpassSteps {
    std::array<Biquad::Coefficients, 2> builtFrom{};
    bool built = false;
    alignas(32) double outputFromState[4][8]{};   // [i][n]: what memory i gives output n
    alignas(32) double outputFromInput[8][8]{};   // [j][n]: what input j gives output n (0 for n < j)
    alignas(32) double stateFromState[4][4]{};    // [i][k]: what memory i leaves in memory k
    alignas(32) double stateFromInput[8][4]{};    // [j][k]: what input j leaves in memory k
};

struct BassMonoState {
    std::array<Biquad, 2> highpass;
    SideHighpassSteps steps;      // audio thread only
    uint8_t enabledMirror = 0;
    int32_t sectionCount = 2;
    StageRequest clearMemories;   // switched off while audio runs
};

// Designs the side high-pass: one section at freq (Q 0.707), the second the same filter for order 2 and
// pass-through for order 1; returns the section count. Keeps the memories, so a redesign while audio runs
// does not click.
int32_t designBassMono(BassMonoState& s, const BassMonoParams& params, double sampleRate) noexcept;

// Inside chain code 10, right after the stereo stage, on every block; checks its own mirror.
void bassMonoStage(DspState& state, const EngineConfig& config, const StageBlock& block) noexcept;
// Engine start: designs the stage from its record, resets its memories and meters, copies its switches
// into their mirrors and writes its activation line.
void startBassMono(DspState& state, const EngineConfig& config, const StageStart& start);
// Audio thread, at the start of every block that is not a dry run: carries out the resets that control
// threads posted while audio ran.
void serviceBassMonoRequests(DspState& state, const EngineConfig& config) noexcept;

struct StageSetter;

// --- Parameter setter --------------------------------------------------------------------------------
// The stage's setter keys, in record order.
std::span<const ParamKey<BassMonoParams>> bassMonoParamKeys() noexcept;
// Matches, clamps and stores one key and recomputes what it affects. The caller holds the parameter lock.
void applyBassMonoParam(const StageSetter& setter, std::string_view key, double value);
// What the stage switch does once the stage's flag and mirror changed to `on`.
void bassMonoSwitched(const StageSetter& setter, bool on);

} // namespace vantorel
