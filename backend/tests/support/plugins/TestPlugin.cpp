// A tiny VST2 plug-in built from the host's own declaration of the interface. It records every
// dispatcher call and the host's answers, and does what the test set through its control
// (TestPluginControl.h): wrong magic, no effect, a fault or exception in any call, any channel count,
// many parameters with given texts, programs, latency, blocks that wait on a flag or for ever, output that
// blows up, holds one huge sample or is a steady loud tone. Parameter 0 is a
// linear gain applied from each input to the output of the same number (inputs repeat when there are
// more outputs). processReplacing and setParameter take no lock and allocate nothing, so that the host's
// audio path can be checked for both with this plug-in inside it.
//
// Built once per set of exports: VTP_EXPORT_VSTPLUGINMAIN, VTP_EXPORT_MAIN, both, or neither.
#include "support/plugins/TestPluginControl.h"
#include "vst/VstAbi.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#define VTP_EXPORT extern "C" __attribute__((visibility("default")))

using namespace vantorel::vst;

namespace {

constexpr unsigned char kClosedPattern = 0xA5;
constexpr float kThirtyDecibels = 31.6227766f;
constexpr double kPi = 3.14159265358979323846;
// The steady tone: 1 kHz at 48 kHz.
constexpr double kToneStep = 2.0 * kPi * 1000.0 / 48000.0;
constexpr int kMaxParams = 1024;
constexpr int kMaxParamTexts = 32;

// A text the control gave for one parameter and one text opcode: written as these bytes exactly.
struct ParamText {
    int32_t opcode;
    int32_t index;
    int32_t length;
    char bytes[kTextBufferBytes];
};

struct Settings {
    int32_t magic = kEffectMagic;
    bool entryReturnsNull = false;
    int32_t inputs = 2;
    int32_t outputs = 2;
    int32_t params = 1;
    int32_t programs = 0;
    int32_t latency = 0;
    std::string name = "Test Gain";
    std::string vendor = "Vantorel Tests";
    ParamText paramTexts[kMaxParamTexts] = {};
    int32_t paramTextCount = 0;
};

// Everything below is shared by the host's threads: the record under one mutex, counters atomic.
std::mutex mutex;
Settings settings;
std::vector<VtpDispatch> dispatches;
std::vector<VtpHostAnswer> hostAnswers;
std::vector<VtpCallRecord> calls;
// One effect given out, with the lock the plug-in keeps per instance around a block, as real plug-ins keep
// one between their audio and their parameters: a block that faults inside it leaves it held
// (VTP_FAULT_SEGV_HOLDING_LOCK). The host only knows the effect, which comes first.
struct Effect {
    AEffect effect;
    std::atomic<bool> lockHeld{false};
    // Touched by processReplacing alone: the blow-up's growth so far, the steady tone's phase.
    float blowUpGain = 1.0f;
    double tonePhase = 0.0;
};
std::vector<std::unique_ptr<Effect>> effects; // given out; kept, so that closed ones stay readable
AEffect* lastClosed = nullptr;
const char* entryName = "";
float parameters[kMaxParams];
std::atomic<int32_t> program{0};
std::atomic<bool> holdBlocks{false};
std::atomic<int32_t> blocksInside{0};
std::atomic<bool> holdTimedOut{false};
// Built to hang in its entry point from the start (VTP_INITIAL_HOLD_ENTRY): for the service run as a
// process, which has no control. A hold ends after VTP_ENTRY_HOLD_SECONDS.
#ifdef VTP_INITIAL_HOLD_ENTRY
std::atomic<bool> holdEntry{true};
#else
std::atomic<bool> holdEntry{false};
#endif
#ifndef VTP_ENTRY_HOLD_SECONDS
#define VTP_ENTRY_HOLD_SECONDS 10
#endif
std::atomic<int32_t> entriesInside{0};
std::atomic<int64_t> processCalls{0};
std::atomic<int64_t> processEntries{0};
// Apart from the settings: read in processReplacing and setParameter, which take no lock.
#ifdef VTP_INITIAL_PROCESS_FAULT
std::atomic<int32_t> faults[VTP_CALL_COUNT] = {0, 0, VTP_INITIAL_PROCESS_FAULT, 0, 0};
std::atomic<int64_t> faultAfterBlocks{VTP_INITIAL_FAULT_AFTER_BLOCKS};
#elif defined(VTP_INITIAL_OPEN_FAULT)
std::atomic<int32_t> faults[VTP_CALL_COUNT] = {0, VTP_INITIAL_OPEN_FAULT, 0, 0, 0};
std::atomic<int64_t> faultAfterBlocks{0};
#elif defined(VTP_INITIAL_ENTRY_FAULT)
std::atomic<int32_t> faults[VTP_CALL_COUNT] = {VTP_INITIAL_ENTRY_FAULT, 0, 0, 0, 0};
std::atomic<int64_t> faultAfterBlocks{0};
#else
std::atomic<int32_t> faults[VTP_CALL_COUNT] = {};
std::atomic<int64_t> faultAfterBlocks{0};
#endif

#ifdef VTP_INITIAL_STEADY_TONE_PEAK
std::atomic<float> steadyTonePeak{VTP_INITIAL_STEADY_TONE_PEAK};
#else
std::atomic<float> steadyTonePeak{0.0f};
#endif

#ifdef VTP_INITIAL_OPEN_FAULT
std::atomic<int32_t> faultOpcode{opcode::kOpen};
#else
std::atomic<int32_t> faultOpcode{-1};
#endif
// Atomic: hosts may enter the plug-in from several threads at once.
std::atomic<HostCallback> host{nullptr};

// The gain and every other parameter start at 1, also before any reset.
const bool parametersStartAtOne = [] {
    std::fill(std::begin(parameters), std::end(parameters), 1.0f);
    return true;
}();

volatile uintptr_t unmappedAddress = 16;
volatile int zero = 0;
volatile int one = 1; // a constant 1 would let the compiler replace the division by a comparison
volatile int recursionGoesOn = 1;

int recurse(int depth) {
    volatile char frame[256]; // small steps: none can jump over a guard page
    frame[0] = static_cast<char>(depth);
    if (recursionGoesOn) return recurse(depth + 1) + frame[0];
    return frame[0];
}

void commitFault(int32_t fault) {
    switch (fault) {
    case VTP_FAULT_SEGV:
        *reinterpret_cast<volatile int*>(unmappedAddress) = 1;
        break;
    case VTP_FAULT_BUS: {
        const long page = ::sysconf(_SC_PAGESIZE);
        const int file = ::memfd_create("vtp-empty", 0); // empty: its mapped page has nothing behind it
        auto* bytes = static_cast<volatile char*>(::mmap(nullptr, page, PROT_READ, MAP_SHARED, file, 0));
        ::close(file);
        if (bytes != MAP_FAILED) (void)bytes[0];
        break;
    }
    case VTP_FAULT_FPE: {
        volatile int quotient = one / zero;
        (void)quotient;
        break;
    }
    case VTP_FAULT_ILL:
        __builtin_trap();
    case VTP_FAULT_STACK_OVERFLOW:
        recurse(0);
        break;
    case VTP_FAULT_EXCEPTION:
        throw std::runtime_error("test plug-in fault");
    default:
        break;
    }
}

int32_t faultFor(int32_t call, int32_t opcode = -1) {
    const int32_t faultingOpcode = faultOpcode.load();
    if (call == VTP_CALL_DISPATCHER && faultingOpcode >= 0 && faultingOpcode != opcode) return 0;
    return faults[call].load();
}

bool isParamText(int32_t opcode) {
    return opcode == opcode::kGetParamName || opcode == opcode::kGetParamLabel || opcode == opcode::kGetParamDisplay;
}

bool isTextRequest(int32_t opcode) {
    return isParamText(opcode) || opcode == opcode::kGetEffectName || opcode == opcode::kGetVendorString;
}

bool allZero(const void* ptr) {
    const auto* bytes = static_cast<const unsigned char*>(ptr);
    return std::all_of(bytes, bytes + kTextBufferBytes, [](unsigned char b) { return b == 0; });
}

// Writes the text the control gave for this parameter; false when it gave none.
bool writeParamText(int32_t opcode, int32_t index, void* ptr) {
    std::lock_guard<std::mutex> lock(mutex);
    for (int32_t t = 0; t < settings.paramTextCount; ++t) {
        const ParamText& text = settings.paramTexts[t];
        if (text.opcode == opcode && text.index == index) {
            if (ptr) std::memcpy(ptr, text.bytes, static_cast<std::size_t>(text.length));
            return true;
        }
    }
    return false;
}

void askHost(AEffect* effect, int32_t phase, int32_t opcode, bool withBuffer) {
    VtpHostAnswer answer{};
    answer.phase = phase;
    answer.opcode = opcode;
    answer.nullPtr = withBuffer ? 0 : 1;
    char buffer[64];
    std::memset(buffer, 0, sizeof buffer);
    answer.answer = host.load()(effect, opcode, 0, 0, withBuffer ? buffer : nullptr, 0.0f);
    std::memcpy(answer.text, buffer, sizeof buffer);
    std::lock_guard<std::mutex> lock(mutex);
    hostAnswers.push_back(answer);
}

void copyText(void* ptr, const std::string& text) {
    // As plug-ins do: up to the host's buffer size with the zero.
    const std::size_t length = std::min<std::size_t>(text.size(), kTextBufferBytes - 1);
    std::memcpy(ptr, text.data(), length);
    static_cast<char*>(ptr)[length] = '\0';
}

intptr_t dispatcher(AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    {
        const int32_t zeroed = ptr && isTextRequest(opcode) && allZero(ptr) ? 1 : 0;
        std::lock_guard<std::mutex> lock(mutex);
        dispatches.push_back({opcode, index, value, opt, ptr ? 1 : 0, zeroed});
        calls.push_back({VTP_CALL_DISPATCHER, opcode, index});
    }
    commitFault(faultFor(VTP_CALL_DISPATCHER, opcode));
    if (isParamText(opcode) && writeParamText(opcode, index, ptr)) return 0;
    switch (opcode) {
    case opcode::kClose: {
        // Gives the effect up, as plug-ins that free it here do: from now on it is no one's.
        std::memset(static_cast<void*>(effect), kClosedPattern, sizeof(AEffect));
        std::lock_guard<std::mutex> lock(mutex);
        lastClosed = effect;
        return 0;
    }
    case opcode::kSetProgram:
        program.store(static_cast<int32_t>(value));
        return 0;
    case opcode::kMainsChanged:
        if (value == 1) {
            askHost(effect, 1, hostOpcode::kGetSampleRate, false);
            askHost(effect, 1, hostOpcode::kGetBlockSize, false);
        }
        return 0;
    case opcode::kGetEffectName: {
        std::lock_guard<std::mutex> lock(mutex);
        if (ptr) copyText(ptr, settings.name);
        return 1;
    }
    case opcode::kGetVendorString: {
        std::lock_guard<std::mutex> lock(mutex);
        if (ptr) copyText(ptr, settings.vendor);
        return 1;
    }
    case opcode::kGetParamName:
        // Not std::to_string: its digit table is a unique symbol, which would keep the library from ever
        // being unloaded, and the tests check that the host releases it.
        if (ptr) std::snprintf(static_cast<char*>(ptr), kTextBufferBytes, "Gain %d", static_cast<int>(index));
        return 0;
    default:
        return 0;
    }
}

void setParameter(AEffect*, int32_t index, float value) {
    commitFault(faultFor(VTP_CALL_SET_PARAMETER));
    if (index >= 0 && index < kMaxParams) std::atomic_ref<float>(parameters[index]).store(value);
}

float getParameter(AEffect*, int32_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({VTP_CALL_GET_PARAMETER, -1, index});
    }
    commitFault(faultFor(VTP_CALL_GET_PARAMETER));
    return index >= 0 && index < kMaxParams ? std::atomic_ref<float>(parameters[index]).load() : 0.0f;
}

// Locks a mutex that the calling thread holds already. A normal mutex does not count its owner's locks:
// the second lock waits for ever.
void deadlock() {
    pthread_mutexattr_t kind;
    pthread_mutexattr_init(&kind);
    pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_NORMAL);
    pthread_mutex_t own;
    pthread_mutex_init(&own, &kind);
    pthread_mutex_lock(&own);
    pthread_mutex_lock(&own);
}

// A held block or entry waits in steps of a millisecond rather than spinning: a hold lasts up to two
// minutes, and a spinning one took a whole core from the tests running beside it.
void waitAMoment() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// Waits for the instance's own lock, at most 10 s (then the hold timed out and the block goes on without).
bool takeOwnLock(std::atomic<bool>& lockHeld) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (bool expected = false; !lockHeld.compare_exchange_weak(expected, true); expected = false) {
        if (std::chrono::steady_clock::now() > until) {
            holdTimedOut.store(true);
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

void processReplacing(AEffect* effect, float** inputs, float** outputs, int32_t frames) {
    const int64_t entered = processEntries.fetch_add(1) + 1;
    const bool due = entered > faultAfterBlocks.load();
    if (due) commitFault(faultFor(VTP_CALL_PROCESS));
    std::atomic<bool>& lockHeld = reinterpret_cast<Effect*>(effect)->lockHeld;
    const bool locked = takeOwnLock(lockHeld);
    int32_t holdingLock = VTP_FAULT_SEGV_HOLDING_LOCK;
    if (due && faults[VTP_CALL_PROCESS].compare_exchange_strong(holdingLock, VTP_FAULT_NONE)) {
        commitFault(VTP_FAULT_SEGV); // the lock stays held
    }
    if (due && faults[VTP_CALL_PROCESS].load() == VTP_FAULT_DEADLOCK) deadlock();
    if (locked) lockHeld.store(false);
    if (holdBlocks.load()) {
        blocksInside.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (holdBlocks.load()) {
            if (std::chrono::steady_clock::now() > until) {
                holdTimedOut.store(true);
                break;
            }
            waitAMoment();
        }
        blocksInside.fetch_sub(1);
    }
    Effect& own = *reinterpret_cast<Effect*>(effect);
    // An unstable filter: 30 dB more in every block from the first one due, until the gain itself
    // overflows to infinity (and infinity times a silent sample to NaN).
    if (due && faults[VTP_CALL_PROCESS].load() == VTP_FAULT_BLOW_UP) own.blowUpGain *= kThirtyDecibels;
    const float gain = std::atomic_ref<float>(parameters[0]).load() * own.blowUpGain;
    const float tonePeak = steadyTonePeak.load();
    if (tonePeak > 0.0f) {
        const double start = own.tonePhase;
        for (int32_t out = 0; out < effect->numOutputs; ++out) {
            double phase = start;
            for (int32_t i = 0; i < frames; ++i) {
                outputs[out][i] = tonePeak * static_cast<float>(std::sin(phase));
                phase += kToneStep;
            }
            own.tonePhase = std::fmod(phase, 2.0 * kPi);
        }
    } else {
        for (int32_t out = 0; out < effect->numOutputs; ++out) {
            const float* in = effect->numInputs > 0 ? inputs[out % effect->numInputs] : nullptr;
            for (int32_t i = 0; i < frames; ++i) outputs[out][i] = in ? in[i] * gain : 0.0f;
        }
    }
    int32_t writesNaN = VTP_FAULT_NAN_OUTPUT;
    if (due && effect->numOutputs > 0 && frames > 0 &&
        faults[VTP_CALL_PROCESS].compare_exchange_strong(writesNaN, VTP_FAULT_NONE)) {
        outputs[0][frames / 2] = std::numeric_limits<float>::quiet_NaN();
    }
    int32_t writesHugeSample = VTP_FAULT_HUGE_SAMPLE;
    if (due && effect->numOutputs > 0 && frames > 0 &&
        faults[VTP_CALL_PROCESS].compare_exchange_strong(writesHugeSample, VTP_FAULT_NONE)) {
        outputs[0][frames / 2] = 1e30f;
    }
    int32_t writesLoudSample = VTP_FAULT_LOUD_SAMPLE;
    if (due && effect->numOutputs > 0 && frames > 0 &&
        faults[VTP_CALL_PROCESS].compare_exchange_strong(writesLoudSample, VTP_FAULT_NONE)) {
        outputs[0][frames / 2] = 31.62f;
    }
    processCalls.fetch_add(1);
}

[[maybe_unused]] AEffect* enter(HostCallback callback, const char* name) {
    commitFault(faultFor(VTP_CALL_ENTRY));
    if (holdEntry.load()) {
        entriesInside.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(VTP_ENTRY_HOLD_SECONDS);
        while (holdEntry.load()) {
            if (std::chrono::steady_clock::now() > until) {
                holdTimedOut.store(true);
                break;
            }
            waitAMoment();
        }
        entriesInside.fetch_sub(1);
    }
    host.store(callback);
    Settings now;
    {
        std::lock_guard<std::mutex> lock(mutex);
        entryName = name;
        now = settings;
    }
    if (now.entryReturnsNull) return nullptr;
    auto owned = std::make_unique<Effect>();
    AEffect* const effect = &owned->effect;
    effect->magic = now.magic;
    effect->dispatcher = dispatcher;
    effect->setParameter = setParameter;
    effect->getParameter = getParameter;
    effect->numPrograms = now.programs;
    effect->numParams = now.params;
    effect->numInputs = now.inputs;
    effect->numOutputs = now.outputs;
    effect->initialDelay = now.latency;
    effect->processReplacing = processReplacing;
    AEffect* given = effect;
    // Asked before the host can know this effect: the host's defaults are expected.
    askHost(nullptr, 0, hostOpcode::kGetSampleRate, false);
    for (const int32_t opcode : {hostOpcode::kVersion, hostOpcode::kGetSampleRate, hostOpcode::kGetBlockSize,
                                 hostOpcode::kGetVendorVersion, 99}) {
        askHost(given, 0, opcode, false);
    }
    for (const int32_t opcode : {hostOpcode::kGetVendorString, hostOpcode::kGetProductString}) {
        askHost(given, 0, opcode, true);
        askHost(given, 0, opcode, false);
    }
    std::lock_guard<std::mutex> lock(mutex);
    effects.push_back(std::move(owned));
    return given;
}

#if defined(VTP_UNLOAD_FAULTS) || defined(VTP_UNLOAD_HANGS)
// What the library does when it is unloaded, as a plug-in's destructors may after a fault: touch the damaged
// state (a fault outside any guard: the process ends) or wait for a lock the fault left held (for a minute
// here, so that a broken host fails its test's bound instead of hanging it for good).
__attribute__((destructor)) void whenUnloaded() {
#ifdef VTP_UNLOAD_FAULTS
    commitFault(VTP_FAULT_SEGV);
#else
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#endif
}
#endif

} // namespace

#ifdef VTP_EXPORT_VSTPLUGINMAIN
VTP_EXPORT AEffect* VSTPluginMain(HostCallback callback) { return enter(callback, "VSTPluginMain"); }
#endif

#ifdef VTP_EXPORT_MAIN
// The older entry's name: the symbol is "main", which C++ keeps for the program's own function.
VTP_EXPORT AEffect* vtpOlderEntry(HostCallback callback) __asm__("main");
VTP_EXPORT AEffect* vtpOlderEntry(HostCallback callback) { return enter(callback, "main"); }
#endif

VTP_EXPORT void vtp_forget_record() {
    std::lock_guard<std::mutex> lock(mutex);
    dispatches.clear();
    hostAnswers.clear();
    calls.clear();
}

// Effects given out stay allocated (a host may still hold one): they go with the library.
VTP_EXPORT void vtp_reset() {
    vtp_forget_record();
    std::lock_guard<std::mutex> lock(mutex);
    settings = Settings{};
    for (auto& fault : faults) fault.store(VTP_FAULT_NONE);
    faultOpcode.store(-1);
    faultAfterBlocks.store(0);
    lastClosed = nullptr;
    entryName = "";
    for (float& value : parameters) value = 1.0f;
    program.store(0);
    steadyTonePeak.store(0.0f);
    holdBlocks.store(false);
    holdEntry.store(false);
    holdTimedOut.store(false);
    processCalls.store(0);
    processEntries.store(0);
}

VTP_EXPORT void vtp_set_magic(int32_t magic) { std::lock_guard<std::mutex> lock(mutex); settings.magic = magic; }
VTP_EXPORT void vtp_set_entry_returns_null(int32_t none) {
    std::lock_guard<std::mutex> lock(mutex);
    settings.entryReturnsNull = none != 0;
}
VTP_EXPORT void vtp_set_io(int32_t inputs, int32_t outputs) {
    std::lock_guard<std::mutex> lock(mutex);
    settings.inputs = inputs;
    settings.outputs = outputs;
}
VTP_EXPORT void vtp_set_params(int32_t count) { std::lock_guard<std::mutex> lock(mutex); settings.params = count; }
VTP_EXPORT void vtp_set_programs(int32_t count) { std::lock_guard<std::mutex> lock(mutex); settings.programs = count; }
VTP_EXPORT void vtp_set_latency(int32_t frames) { std::lock_guard<std::mutex> lock(mutex); settings.latency = frames; }
VTP_EXPORT void vtp_set_name(const char* name) { std::lock_guard<std::mutex> lock(mutex); settings.name = name; }
VTP_EXPORT void vtp_set_vendor(const char* vendor) { std::lock_guard<std::mutex> lock(mutex); settings.vendor = vendor; }
VTP_EXPORT void vtp_set_fault(int32_t call, int32_t fault, int32_t opcode) {
    if (call < 0 || call >= VTP_CALL_COUNT) return;
    if (call == VTP_CALL_DISPATCHER) faultOpcode.store(opcode);
    faults[call].store(fault);
}
VTP_EXPORT void vtp_set_param_text(int32_t opcode, int32_t index, const char* bytes, int32_t length) {
    if (!isParamText(opcode) || length < 0 || length > static_cast<int32_t>(kTextBufferBytes)) return;
    std::lock_guard<std::mutex> lock(mutex);
    ParamText* text = nullptr;
    for (int32_t t = 0; t < settings.paramTextCount && !text; ++t) {
        if (settings.paramTexts[t].opcode == opcode && settings.paramTexts[t].index == index) {
            text = &settings.paramTexts[t];
        }
    }
    if (!text) {
        if (settings.paramTextCount == kMaxParamTexts) return;
        text = &settings.paramTexts[settings.paramTextCount++];
    }
    text->opcode = opcode;
    text->index = index;
    text->length = length;
    std::memcpy(text->bytes, bytes, static_cast<std::size_t>(length));
}
VTP_EXPORT void vtp_set_fault_after_blocks(int64_t blocks) { faultAfterBlocks.store(blocks); }
VTP_EXPORT void vtp_set_steady_tone(float peak) { steadyTonePeak.store(peak); }
VTP_EXPORT void vtp_hold_blocks(int32_t hold) { holdBlocks.store(hold != 0); }
VTP_EXPORT int32_t vtp_blocks_inside() { return blocksInside.load(); }
VTP_EXPORT void vtp_hold_entry(int32_t hold) { holdEntry.store(hold != 0); }
VTP_EXPORT int32_t vtp_entries_inside() { return entriesInside.load(); }
VTP_EXPORT int32_t vtp_hold_timed_out() { return holdTimedOut.load() ? 1 : 0; }
VTP_EXPORT int64_t vtp_process_calls() { return processCalls.load(); }
VTP_EXPORT int64_t vtp_process_entries() { return processEntries.load(); }
VTP_EXPORT float vtp_parameter(int32_t index) {
    return index >= 0 && index < kMaxParams ? std::atomic_ref<float>(parameters[index]).load() : 0.0f;
}
VTP_EXPORT int32_t vtp_program() { return program.load(); }
VTP_EXPORT int32_t vtp_dispatch_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(dispatches.size());
}
VTP_EXPORT int32_t vtp_dispatch_get(int32_t index, VtpDispatch* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || index >= static_cast<int32_t>(dispatches.size()) || !out) return 0;
    *out = dispatches[static_cast<std::size_t>(index)];
    return 1;
}
VTP_EXPORT int32_t vtp_host_answer_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(hostAnswers.size());
}
VTP_EXPORT int32_t vtp_host_answer_get(int32_t index, VtpHostAnswer* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || index >= static_cast<int32_t>(hostAnswers.size()) || !out) return 0;
    *out = hostAnswers[static_cast<std::size_t>(index)];
    return 1;
}
VTP_EXPORT int32_t vtp_call_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int32_t>(calls.size());
}
VTP_EXPORT int32_t vtp_call_get(int32_t index, VtpCallRecord* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0 || index >= static_cast<int32_t>(calls.size()) || !out) return 0;
    *out = calls[static_cast<std::size_t>(index)];
    return 1;
}
VTP_EXPORT const char* vtp_entry_name() {
    std::lock_guard<std::mutex> lock(mutex);
    return entryName;
}
VTP_EXPORT int32_t vtp_closed_effect_intact() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!lastClosed) return -1;
    const auto* bytes = reinterpret_cast<const unsigned char*>(lastClosed);
    for (std::size_t i = 0; i < sizeof(AEffect); ++i) {
        if (bytes[i] != kClosedPattern) return 0;
    }
    return 1;
}
