#pragma once

#include "vst/VstAbi.h"

#include <cstdint>

namespace vantorel {

// The only places where plug-in code is entered. Each runs its call under the fault guard
// (platform/faults/FaultGuard.h): a plug-in that faults or lets an exception out costs that call, never
// the process. Each tells a fault apart from a missing function through `faulted` (when given: set true
// only when the call was entered and faulted), so that the owner can stop calling a plug-in whose state
// is undefined after the jump (VstPluginInstance). A thread cancellation passing through a call goes on
// unwinding, so none of these is noexcept.

// The effect the entry point returns when called with hostCallback; none when the entry is missing,
// faults or returns none.
vst::AEffect* guardedEntryPoint(vst::EntryPoint entry, bool* faulted = nullptr);

// The dispatcher's answer; 0 when the effect or its dispatcher is missing or the call faults.
intptr_t guardedDispatcher(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                           float opt, bool* faulted = nullptr);

// True when processReplacing ran to its end; false when the effect or the function is missing or the
// call faults.
bool guardedProcessReplacing(vst::AEffect* effect, float** inputs, float** outputs, int32_t frames,
                             bool* faulted = nullptr);

// True and the parameter's value in `value` when getParameter returned; false when missing or faulted,
// with `value` untouched.
bool guardedGetParameter(vst::AEffect* effect, int32_t index, float& value, bool* faulted = nullptr);

// True when setParameter returned; false when missing or faulted.
bool guardedSetParameter(vst::AEffect* effect, int32_t index, float value, bool* faulted = nullptr);

} // namespace vantorel
