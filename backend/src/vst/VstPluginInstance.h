#pragma once

#include "platform/files/FileIdentity.h"
#include "platform/libraries/SharedLibrary.h"
#include "vst/VstLoadRefusal.h"
#include "vst/VstAbi.h"
#include "vst/VstParamInfo.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// The host callback handed to every plug-in's entry point. The answer depends on the opcode only; the
// sample rate and block size are those of the instance in the effect's user field (48000 and 256
// without one, as during the entry point, before the field is set). Never throws.
intptr_t hostCallback(vst::AEffect* effect, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                      float opt) noexcept;

// One loaded VST 2.4 plug-in: a 64-bit Linux shared library entered through "VSTPluginMain" or "main".
// Every call into it goes through the guarded calls (VstGuardedCalls.h), so a faulting plug-in costs a
// call, not the process. After the first fault the instance is faulted: the jump out of the plug-in left
// its state undefined (a lock it held stays held, half-written memory stays so), so no later call enters
// it; each returns its failure value at once and every block passes dry, until the slot loads a new
// instance. No lock: the plug-in host only loads, unloads and re-sizes an instance while the audio
// thread cannot reach it. All log lines go to "vantorel.vst".
class VstPluginInstance {
public:
    static constexpr double kDefaultSampleRate = 48000.0;
    static constexpr int32_t kDefaultBlockSize = 256;
    static constexpr int32_t kMinBufferFrames = 256;
    static constexpr int32_t kMaxBufferFrames = 8192;
    // More channels than this are refused at load: the pointer arrays never grow past it.
    static constexpr int32_t kMaxChannels = 16;
    // Parameters beyond this many are not listed.
    static constexpr int32_t kMaxListedParameters = 128;

    // Not loaded, buffers for 256 frames, 2 inputs and 2 outputs; companions are looked for in
    // defaultCompanionFolders().
    VstPluginInstance();
    // Unloads the plug-in first.
    ~VstPluginInstance();
    VstPluginInstance(const VstPluginInstance&) = delete;
    VstPluginInstance& operator=(const VstPluginInstance&) = delete;

    // Where a 64-bit VST2 companion of a VST3 plug-in without a VST2 entry is looked for, in order:
    // "/usr/lib/vst", "/usr/local/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/lxvst", then $HOME/.vst and
    // $HOME/.lxvst when HOME is set and not empty.
    static std::vector<std::string> defaultCompanionFolders();
    void setCompanionFolders(std::vector<std::string> folders) { companionFolders_ = std::move(folders); }

    // The names a plug-in is entered through, in the order they are looked up.
    static constexpr std::array<std::string_view, 2> kEntryPointNames{"VSTPluginMain", "main"};
    // The file load() opens for `path`: a bundle folder's library (the first entry of its
    // "Contents/x86_64-linux" whose name holds ".vst3" or ".so"), else `path` itself.
    static std::string libraryFileOf(const std::string& path);
    // Whether load() looks for a companion when the library at `path` has no entry point: a VST3 plug-in.
    static bool looksForCompanion(const std::string& path);
    // The companion load() would open for `path`: "<file name without extension>.so" in the first of
    // `folders` that has it (never `path` itself); none when no folder has it.
    static std::optional<std::string> companionOf(const std::string& path, const std::vector<std::string>& folders);

    // Unloads whatever is loaded, then opens the library at `path` (a bundle folder resolves to the first
    // entry of its "Contents/x86_64-linux" that names a ".vst3" or ".so" file), enters it and opens the
    // plug-in at `sampleRate` (48000 when 0 or less) and `blockSize` (256 when below 1). A file whose
    // image faulted in this process is opened from a private copy in memory, and refused once
    // VstFaultedLibraries::kMaxFaultedCopies copies of it faulted too. False, logged, when it cannot be
    // used; an empty path gives false without a line.
    bool load(const std::string& path, double sampleRate, int32_t blockSize);
    // Why the last load returned false (None after one that returned true), with the text its log line
    // quotes.
    const VstLoadFailure& loadFailure() const noexcept { return loadFailure_; }

    // Switches the plug-in off and closes it, releases the library and empties the path. The buffers
    // stay. Nothing when nothing is loaded. A faulted plug-in is neither switched off nor closed, and its
    // library is never released (VstFaultedLibraries): it stays loaded until the process ends.
    void unload();

    // Notes a faulted instance's library as faulted (VstFaultedLibraries), so that the file is opened from a
    // fresh copy when it is loaded again, also while this instance is still loaded. Control threads.
    void noteFaultedLibrary();

    // Sizes the buffers for the current effect: `blockSize` clamped to 256..8192 frames, one zeroed buffer
    // per input and output (at least two each), the pointer arrays rebuilt. Allocates: never on the audio
    // thread.
    void setupBuffers(int32_t blockSize);

    // Runs one block of interleaved stereo (`frames` x 2 floats, left first) from `in` to `out`, which may
    // be the same buffer, and mixes the plug-in's output into the dry signal with a weight ramping
    // linearly from `wetFrom` at the first frame towards `wetTo`, one step short of it: the next block
    // starts from `wetTo`. Nothing loaded, a faulted instance, both weights 0 or below, or more frames
    // than the buffers hold: the block passes dry without a call into the plug-in, as does a block whose
    // processReplacing faults or whose output holds a sample that is not a finite number or lies beyond
    // kRunawaySampleLevel (+60 dBFS) either way (each leaves the instance faulted). Such samples in the
    // block it is handed are the plug-in's input, not its doing: they are replaced by silence before it
    // runs (in the dry signal too), so a plug-in is faulted only for what it adds. A plug-in with one
    // output is heard on both sides. Audio thread: no lock, no allocation (the thread's fault guard is
    // prepared beforehand, see FaultGuard::prepareThread). Not noexcept: a thread cancellation passing
    // through the plug-in goes on unwinding.
    void process(const float* in, float* out, uint32_t frames, float wetFrom, float wetTo);

    // The plug-in's unit text and its value as text followed by the unit ("0.000000 dB"), for
    // 0 <= index < the plug-in's own parameter count while loaded; empty otherwise.
    std::string paramLabel(int32_t index);
    std::string paramDisplay(int32_t index);

    // The first 128 parameters as the plug-in describes them now (fewer when it has fewer; none when it
    // reports a negative count or nothing is loaded). Each one asks the plug-in its name, label, value,
    // display and label again, in that order; a name it leaves empty becomes "Param <number from 1>",
    // a value outside 0..1 (or not a number, or a faulting read) is clamped to 1 above and 0 otherwise.
    // Control thread; it may run while the audio thread is inside the plug-in's processReplacing (a
    // preset change lists the parameters of a published slot): the instance adds no lock, so that the
    // audio thread never waits on a control thread.
    std::vector<VstParamInfo> listParameters();

    // The plug-in's own name; the file name of the path without its extension when it gives none; empty
    // when nothing is loaded.
    std::string pluginName();

    // The calls the plug-in host makes into a loaded plug-in, each guarded and each refused at once (0,
    // false) once the instance is faulted or when nothing is loaded. A fault inside marks the instance
    // faulted. Any thread; no lock, no allocation.
    intptr_t dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
    bool setParameter(int32_t index, float value);
    bool getParameter(int32_t index, float& value);

    // The samples replaced by silence in the blocks handed to the plug-in since the last call (not finite,
    // or beyond kRunawaySampleLevel: see process), put back to 0. Any thread; counted by the audio thread.
    int64_t takeCleanedInputSamples() noexcept { return cleanedInputSamples_.exchange(0, std::memory_order_relaxed); }

    // True once a call into the plug-in faulted since it was loaded. Read by the audio thread every block.
    bool faulted() const noexcept { return faultedCall_.load(std::memory_order_acquire) != kNoFault; }
    // The call that faulted first: "processReplacing", "processReplacing (a sample that is not a finite
    // number in its output)", "processReplacing (a sample beyond +60 dBFS in its output)", "setParameter",
    // "getParameter" or "dispatcher (opcode N)"; empty when none did. Control threads.
    std::string faultedCallName() const;
    // True for exactly one caller once the instance is faulted: the one that reports the fault, so that
    // it is reported once, and from a control thread.
    bool claimFaultReport() noexcept;

    const std::string& path() const noexcept { return path_; }
    bool loaded() const noexcept { return loaded_; }
    vst::AEffect* effect() const noexcept { return effect_; }
    // The plug-in's input and output counts as clamped for the buffers (2 and 2 without an effect).
    int32_t numInputs() const noexcept { return numInputs_; }
    int32_t numOutputs() const noexcept { return numOutputs_; }
    int32_t bufferLength() const noexcept { return bufferLength_; }
    float* const* inputPointers() const noexcept { return inputPointers_.data(); }
    float* const* outputPointers() const noexcept { return outputPointers_.data(); }
    std::size_t inputBufferCount() const noexcept { return inputBuffers_.size(); }
    std::size_t outputBufferCount() const noexcept { return outputBuffers_.size(); }

    // Read by the host callback from whichever thread the plug-in asks on; set by the owner on a format
    // change.
    double sampleRate() const noexcept { return sampleRate_.load(std::memory_order_relaxed); }
    int32_t blockSize() const noexcept { return blockSize_.load(std::memory_order_relaxed); }
    void setSampleRate(double rate) noexcept { sampleRate_.store(rate, std::memory_order_relaxed); }
    void setBlockSize(int32_t frames) noexcept { blockSize_.store(frames, std::memory_order_relaxed); }

private:
    enum FaultedCall : int32_t {
        kNoFault = 0,
        kDispatcherFault,
        kProcessFault,
        kGetParameterFault,
        kSetParameterFault,
        // processReplacing returned a block holding a NaN or an infinity: counted as a fault, since whatever
        // made it is in the plug-in's memory for good.
        kNonFiniteOutput,
        // processReplacing returned a block holding a finite sample beyond kRunawaySampleLevel (a filter
        // that blows up passes it blocks before its samples stop being finite): counted as a fault likewise.
        kRunawayOutput,
    };

    // Keeps the first fault only: the one that left the plug-in broken.
    void noteFault(FaultedCall call, int32_t opcode) noexcept;
    void clearFault() noexcept;
    bool loadFile(const std::string& path, double sampleRate, int32_t blockSize, bool searchCompanion);
    // The result of loading the first companion found; none when there is none.
    std::optional<bool> loadCompanion(const std::string& givenPath, double sampleRate, int32_t blockSize);
    void releaseLibrary() noexcept;
    // The library after a fault inside it: noted and left loaded for good.
    void keepFaultedLibrary();
    // Notes the open image as faulted (VstFaultedLibraries), once.
    void noteLibraryFaulted();
    // Whether `index` names one of the loaded plug-in's parameters.
    bool hasParameter(int32_t index) const noexcept;
    // A text the plug-in writes into a zeroed 64-byte buffer on `opcode` for parameter `index`.
    std::string parameterText(int32_t opcode, int32_t index);

    // Notes why the load under way is refused.
    void refuse(VstLoadRefusal refusal, std::string detail = std::string());

    std::string path_;
    VstLoadFailure loadFailure_;
    std::atomic<double> sampleRate_{kDefaultSampleRate};
    std::atomic<int32_t> blockSize_{kDefaultBlockSize};
    bool loaded_ = false;
    platform::SharedLibrary module_;
    // The file the library was opened from (a bundle resolved) and its identity then.
    std::string libraryFile_;
    std::optional<platform::FileIdentity> libraryIdentity_;
    // The image is a private copy of that file (it had faulted before), and it is noted as faulted itself.
    bool libraryIsPrivateCopy_ = false;
    bool libraryNotedFaulted_ = false;
    vst::AEffect* effect_ = nullptr;
    int32_t bufferLength_ = 0;
    std::vector<std::vector<float>> inputBuffers_;
    std::vector<std::vector<float>> outputBuffers_;
    std::vector<float*> inputPointers_;
    std::vector<float*> outputPointers_;
    int32_t numInputs_ = 2;
    int32_t numOutputs_ = 2;
    std::vector<std::string> companionFolders_;
    std::atomic<int32_t> faultedCall_{kNoFault};
    std::atomic<int32_t> faultedOpcode_{-1};
    std::atomic<bool> faultReported_{false};
    std::atomic<int64_t> cleanedInputSamples_{0};
};

} // namespace vantorel
