// A VST2 plug-in that keeps its lock where C++ plug-ins keep their singletons: in an inline function's
// static with default visibility, which the compiler makes a unique symbol (STB_GNU_UNIQUE). Within one
// link-map namespace the loader binds such a symbol to the first image that defined it, so a second image of
// the same file would share this lock with the first one.
//
// Every block takes the lock and writes its input inverted to its outputs. In its 200th block the image
// opened from the plug-in's own file faults while holding the lock, which then stays held for good; an
// image opened from a private copy (a memory file, below /proc/self/fd) does not fault, so that a copy
// loaded again after the fault shows whether it runs on a lock of its own. A block waits for the lock at
// most 5 s and then gives silence: a host that let the copy share the faulted image's lock sees silent,
// slow blocks (and a watchdog of one second sees a block that does not return), never a test that hangs.
#include "vst/VstAbi.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

#define VTP_EXPORT __attribute__((visibility("default")))

using namespace vantorel::vst;

VTP_EXPORT inline std::timed_mutex& processLock() {
    static std::timed_mutex lock;
    return lock;
}

namespace {

constexpr int64_t kFaultingBlock = 200;
constexpr auto kLockWaitBound = std::chrono::seconds(5);

std::atomic<int64_t> blocks{0};
volatile uintptr_t unmappedAddress = 16;

// Whether this image was opened from a private copy: the loader knows it by its descriptor's name.
bool openedFromCopy() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&openedFromCopy), &info) == 0 || info.dli_fname == nullptr) return false;
    return std::strncmp(info.dli_fname, "/proc/self/fd/", 14) == 0;
}

intptr_t dispatcher(AEffect*, int32_t opcode, int32_t, intptr_t, void* ptr, float) {
    if ((opcode == opcode::kGetEffectName || opcode == opcode::kGetVendorString) && ptr != nullptr) {
        std::strncpy(static_cast<char*>(ptr), opcode == opcode::kGetEffectName ? "Inline Lock" : "Vantorel Tests",
                     kTextBufferBytes - 1);
        return 1;
    }
    return 0;
}

void setParameter(AEffect*, int32_t, float) {}
float getParameter(AEffect*, int32_t) { return 0.0f; }

void processReplacing(AEffect*, float** inputs, float** outputs, int32_t frames) {
    if (!processLock().try_lock_for(kLockWaitBound)) {
        for (int channel = 0; channel < 2; ++channel) std::memset(outputs[channel], 0, sizeof(float) * frames);
        return;
    }
    if (blocks.fetch_add(1) + 1 == kFaultingBlock && !openedFromCopy()) {
        *reinterpret_cast<volatile int*>(unmappedAddress) = 1; // the lock stays held
    }
    for (int channel = 0; channel < 2; ++channel) {
        for (int32_t i = 0; i < frames; ++i) outputs[channel][i] = -inputs[channel][i];
    }
    processLock().unlock();
}

AEffect effect = [] {
    AEffect made{};
    made.magic = kEffectMagic;
    made.dispatcher = dispatcher;
    made.setParameter = setParameter;
    made.getParameter = getParameter;
    made.numInputs = 2;
    made.numOutputs = 2;
    made.processReplacing = processReplacing;
    return made;
}();

} // namespace

extern "C" VTP_EXPORT AEffect* VSTPluginMain(HostCallback) { return &effect; }
