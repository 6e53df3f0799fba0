#pragma once

// The binary interface between the host and a 64-bit VST 2.4 plug-in, declared here from the published
// description of the interface (field order, types and opcode numbers). Only what the host uses is
// named; everything else keeps its place as reserved space, so that the layout matches what every
// plug-in was built against. The test plug-in is built from this header too.

#include <cstddef>
#include <cstdint>

namespace vantorel::vst {

struct AEffect;

// Every call between host and plug-in uses the platform's one C calling convention on x86-64 Linux.
using HostCallback = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                  float opt);
using DispatcherFunction = intptr_t (*)(AEffect* effect, int32_t opcode, int32_t index, intptr_t value,
                                        void* ptr, float opt);
using ProcessFunction = void (*)(AEffect* effect, float** inputs, float** outputs, int32_t frames);
using SetParameterFunction = void (*)(AEffect* effect, int32_t index, float value);
using GetParameterFunction = float (*)(AEffect* effect, int32_t index);
// The library's entry point ("VSTPluginMain", or "main" in older plug-ins).
using EntryPoint = AEffect* (*)(HostCallback host);

// "VstP" read as a big-endian 32-bit number.
constexpr int32_t kEffectMagic = 0x56737450;

struct AEffect {
    int32_t magic;
    DispatcherFunction dispatcher;
    void* reservedProcess;        // the accumulating process call of old plug-ins: never used
    SetParameterFunction setParameter;
    GetParameterFunction getParameter;
    int32_t numPrograms;
    int32_t numParams;
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;
    intptr_t reservedHost1;
    intptr_t reservedHost2;
    int32_t initialDelay;         // latency in samples
    int32_t reservedQualities1;
    int32_t reservedQualities2;
    float reservedIoRatio;
    void* object;                 // the plug-in's own object
    void* user;                   // the host's: the owning instance
    int32_t uniqueId;
    int32_t version;
    ProcessFunction processReplacing;
    void* reservedProcessDouble;
    char reservedFuture[56];
};

// The 64-bit layout every plug-in was built against.
static_assert(sizeof(void*) == 8, "the plug-in interface is declared for 64-bit code");
static_assert(sizeof(AEffect) == 192);
static_assert(offsetof(AEffect, magic) == 0);
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, setParameter) == 24);
static_assert(offsetof(AEffect, getParameter) == 32);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, numParams) == 44);
static_assert(offsetof(AEffect, numInputs) == 48);
static_assert(offsetof(AEffect, numOutputs) == 52);
static_assert(offsetof(AEffect, initialDelay) == 80);
static_assert(offsetof(AEffect, user) == 104);
static_assert(offsetof(AEffect, processReplacing) == 120);

// Dispatcher opcodes the host sends (no others: no editor, chunk, event or capability calls).
namespace opcode {
constexpr int32_t kOpen = 0;
constexpr int32_t kClose = 1;
constexpr int32_t kSetProgram = 2;
constexpr int32_t kGetParamLabel = 6;
constexpr int32_t kGetParamDisplay = 7;
constexpr int32_t kGetParamName = 8;
constexpr int32_t kSetSampleRate = 10;
constexpr int32_t kSetBlockSize = 11;
constexpr int32_t kMainsChanged = 12;
constexpr int32_t kGetEffectName = 45;
constexpr int32_t kGetVendorString = 47;
} // namespace opcode

// Host callback opcodes the host answers; every other one is answered with 0.
namespace hostOpcode {
constexpr int32_t kVersion = 1;
constexpr int32_t kGetSampleRate = 16;
constexpr int32_t kGetBlockSize = 17;
constexpr int32_t kGetVendorString = 32;
constexpr int32_t kGetProductString = 33;
constexpr int32_t kGetVendorVersion = 34;
} // namespace hostOpcode

// Texts the plug-in writes for the host go into zeroed buffers of this size and are read up to their
// first zero byte.
constexpr std::size_t kTextBufferBytes = 64;

} // namespace vantorel::vst
