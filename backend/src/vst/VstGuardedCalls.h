#pragma once

#include "vst/VstAbi.h"

#include <cstdint>

namespace vantorel {

// The only places where plug-in code is entered. Each runs its call under the fault guard
// (platform/faults/FaultGuard.h): a plug-in that faults or lets an exception out costs that call, never
// the process, and the next call is guarded again. Nothing marks a plug-in as broken after a fault.
// A thread cancellation passing through a call goes on unwinding, so none of these is noexcept.

// The effect the entry point returns when called with hostCallback; none when the entry is missing,
// faults or returns none.
vst::AEffect* guardedEntryPoint(vst::EntryPoint entry);

// The dispatcher's answer; 0 when the effect or its dispatcher is missing or the call faults.
intptr_t guardedDispatcher(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                           float opt);

// True when processReplacing ran to its end; false when the effect or the function is missing or the
// call faults.
bool guardedProcessReplacing(vst::AEffect* effect, float** inputs, float** outputs, int32_t frames);

// True and the parameter's value in `value` when getParameter returned; false when missing or faulted,
// with `value` untouched.
bool guardedGetParameter(vst::AEffect* effect, int32_t index, float& value);

// True when setParameter returned; false when missing or faulted.
bool guardedSetParameter(vst::AEffect* effect, int32_t index, float value);

} // namespace vantorel
