/*
 * Wraps every way into plug-in code in FaultGuard::run. The arguments go into a record in the
 * caller's frame, a lambda that captures nothing unpacks them and makes the call, and the result
 * is read back from the record only when run reports a normal return. noteOutcome turns a false
 * from run into the caller's fault flag. A missing effect or function returns the neutral answer
 * before the guard is entered, so the flag stays unset and the owner can tell a missing function
 * from a fault.
 */
#include "vst/VstGuardedCalls.h"

#include "platform/faults/FaultGuard.h"
#include "vst/VstPluginInstance.h"

namespace vantorel {

// Each call is a plain context record and a function without destructors of its own: the jump out of a
// fault passes over the call's frames, so nothing there may need cleaning up. Results are written into
// the record, which lives in the caller's frame and survives the jump.

namespace {

using platform::FaultGuard;

struct EntryCall {
    vst::EntryPoint entry;
    vst::AEffect* result;
};

struct DispatcherCall {
    vst::AEffect* effect;
    int32_t opcode;
    int32_t index;
    intptr_t value;
    void* ptr;
    float opt;
    intptr_t result;
};

struct ProcessCall {
    vst::AEffect* effect;
    float** inputs;
    float** outputs;
    int32_t frames;
};

struct GetParameterCall {
    vst::AEffect* effect;
    int32_t index;
    float result;
};

struct SetParameterCall {
    vst::AEffect* effect;
    int32_t index;
    float value;
};

// Notes a fault for the caller that asked; the result is passed through.
bool noteOutcome(bool returned, bool* faulted) noexcept {
    // Only ever sets the flag, never clears it, so one flag can gather faults over several calls;
    // a null pointer means the caller does not ask.
    if (!returned && faulted != nullptr) *faulted = true;
    return returned;
}

} // namespace

vst::AEffect* guardedEntryPoint(vst::EntryPoint entry, bool* faulted) {
    if (!entry) return nullptr;
    // result starts as nullptr, so a call that never returned leaves nothing to hand out.
    EntryCall call{entry, nullptr};
    const bool returned = FaultGuard::run(
        [](void* context) {
            auto& c = *static_cast<EntryCall*>(context);
            // hostCallback is handed to the plug-in here as its way back into the host.
            c.result = c.entry(hostCallback);
        },
        &call);
    return noteOutcome(returned, faulted) ? call.result : nullptr;
}

intptr_t guardedDispatcher(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                           float opt, bool* faulted) {
    // A missing dispatcher answers 0 with the flag unset, the same answer a faulting call gives;
    // only the flag tells the two apart.
    if (!effect || !effect->dispatcher) return 0;
    DispatcherCall call{effect, opcode, index, value, ptr, opt, 0};
    const bool returned = FaultGuard::run(
        [](void* context) {
            auto& c = *static_cast<DispatcherCall*>(context);
            c.result = c.effect->dispatcher(c.effect, c.opcode, c.index, c.value, c.ptr, c.opt);
        },
        &call);
    return noteOutcome(returned, faulted) ? call.result : 0;
}

bool guardedProcessReplacing(vst::AEffect* effect, float** inputs, float** outputs, int32_t frames,
                             bool* faulted) {
    // False here too for a missing function; only the flag says the call was entered and faulted.
    if (!effect || !effect->processReplacing) return false;
    ProcessCall call{effect, inputs, outputs, frames};
    const bool returned = FaultGuard::run(
        [](void* context) {
            auto& c = *static_cast<ProcessCall*>(context);
            c.effect->processReplacing(c.effect, c.inputs, c.outputs, c.frames);
        },
        &call);
    return noteOutcome(returned, faulted);
}

bool guardedGetParameter(vst::AEffect* effect, int32_t index, float& value, bool* faulted) {
    if (!effect || !effect->getParameter) return false;
    GetParameterCall call{effect, index, 0.0f};
    const bool returned = FaultGuard::run(
        [](void* context) {
            auto& c = *static_cast<GetParameterCall*>(context);
            c.result = c.effect->getParameter(c.effect, c.index);
        },
        &call);
    // value is written only from a call that returned, so a fault leaves the caller's variable as
    // it was.
    if (noteOutcome(returned, faulted)) value = call.result;
    return returned;
}

bool guardedSetParameter(vst::AEffect* effect, int32_t index, float value, bool* faulted) {
    if (!effect || !effect->setParameter) return false;
    SetParameterCall call{effect, index, value};
    const bool returned = FaultGuard::run(
        [](void* context) {
            auto& c = *static_cast<SetParameterCall*>(context);
            c.effect->setParameter(c.effect, c.index, c.value);
        },
        &call);
    return noteOutcome(returned, faulted);
}

} // namespace vantorel
