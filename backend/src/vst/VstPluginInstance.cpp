#include "vst/VstPluginInstance.h"

#include "core/LogSanitizer.h"
#include "core/RunawaySample.h"

#include "vst/VstFaultedLibraries.h"
#include "vst/VstGuardedCalls.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Plug-in paths come from the operator (a load request, the scan folders): one log line each, whatever they hold.
std::string shownPath(const std::string& path) { return sanitizeForLog(path, kLoggedPathBytes); }


constexpr const char* kVendor = "Quillbrook";
constexpr const char* kProduct = "Vantorel";
constexpr intptr_t kHostVersion = 2400;
constexpr intptr_t kVendorVersion = 1000;

Poco::Logger& vstLogger() { return Poco::Logger::get("vantorel.vst"); }

const VstPluginInstance* owner(const vst::AEffect* effect) noexcept {
    return effect ? static_cast<const VstPluginInstance*>(effect->user) : nullptr;
}

intptr_t copyHostText(const char* text, void* ptr) noexcept {
    if (!ptr) return 0;
    auto* out = static_cast<char*>(ptr);
    const std::size_t length = std::min(std::strlen(text), vst::kTextBufferBytes - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
    return 1;
}

// A text the plug-in wrote into one of our buffers: up to its first zero, never past the buffer.
std::string bufferText(const char* buffer) {
    return std::string(buffer, ::strnlen(buffer, vst::kTextBufferBytes));
}

// The file name without its last extension ("/usr/lib/vst3/ZamComp.vst3" -> "ZamComp"); a folder named
// with a trailing slash counts by its own name.
std::string fileStem(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return fs::path(path).stem().string();
}

// A parameter value as the host keeps it: the plug-in's normalised range, with anything below it (and
// not-a-number) taken as its bottom.
float clampParameterValue(float value) noexcept {
    if (value > 1.0f) return 1.0f;
    if (value >= 0.0f) return value;
    return 0.0f;
}

// The ceiling's bits. With its sign bit cleared, a float's bits read as an integer grow with its magnitude,
// and every infinity and NaN reads larger than any finite float: one compare against these bits finds the
// runaway sample, the infinity and the NaN alike.
constexpr int32_t kRunawayBits = std::bit_cast<int32_t>(kRunawaySampleLevel);
constexpr uint32_t kMagnitudeBits = 0x7FFFFFFFu;
constexpr uint32_t kExponentBits = 0x7F800000u;

// Whether every sample is a finite number no further from 0 than the ceiling. Audio thread. Tested on the
// bits with a compare and an or, the loop runs as vector code, which a test of each sample as a float does
// not.
bool allWithinCeiling(const float* samples, std::size_t count) noexcept {
    int32_t beyond = 0;
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        beyond |= static_cast<int32_t>(static_cast<int32_t>(bits & kMagnitudeBits) > kRunawayBits);
    }
    return beyond == 0;
}

// Whether one sample is a finite number no further from 0 than the ceiling (the same test on the bits).
inline bool withinCeiling(float sample) noexcept {
    uint32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    return static_cast<int32_t>(bits & kMagnitudeBits) <= kRunawayBits;
}

// Whether a sample is an infinity or a NaN (every exponent bit set). Audio thread; run only on a block that
// failed allWithinCeiling, to tell why.
bool anyNonFinite(const float* samples, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], sizeof bits);
        if ((bits & kExponentBits) == kExponentBits) return true;
    }
    return false;
}

// The block unchanged: a copy, or nothing when processing in place.
void passDry(const float* in, float* out, std::size_t frames) noexcept {
    if (in != out && frames > 0) std::memmove(out, in, frames * 2 * sizeof(float));
}

} // namespace

intptr_t hostCallback(vst::AEffect* effect, int32_t opcode, int32_t, intptr_t, void* ptr, float) noexcept {
    switch (opcode) {
    case vst::hostOpcode::kVersion:
        return kHostVersion;
    case vst::hostOpcode::kGetSampleRate: {
        const VstPluginInstance* instance = owner(effect);
        return instance ? static_cast<intptr_t>(instance->sampleRate())
                        : static_cast<intptr_t>(VstPluginInstance::kDefaultSampleRate);
    }
    case vst::hostOpcode::kGetBlockSize: {
        const VstPluginInstance* instance = owner(effect);
        return instance ? instance->blockSize() : VstPluginInstance::kDefaultBlockSize;
    }
    case vst::hostOpcode::kGetVendorString:
        return copyHostText(kVendor, ptr);
    case vst::hostOpcode::kGetProductString:
        return copyHostText(kProduct, ptr);
    case vst::hostOpcode::kGetVendorVersion:
        return kVendorVersion;
    default:
        return 0;
    }
}

VstPluginInstance::VstPluginInstance() : companionFolders_(defaultCompanionFolders()) {
    setupBuffers(kDefaultBlockSize);
}

VstPluginInstance::~VstPluginInstance() {
    unload();
}

std::vector<std::string> VstPluginInstance::defaultCompanionFolders() {
    std::vector<std::string> folders{"/usr/lib/vst", "/usr/local/lib/vst", "/usr/lib/lxvst", "/usr/local/lib/lxvst"};
    const char* home = std::getenv("HOME");
    if (home && *home) {
        folders.push_back(std::string(home) + "/.vst");
        folders.push_back(std::string(home) + "/.lxvst");
    }
    return folders;
}

std::string VstPluginInstance::libraryFileOf(const std::string& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return path;
    const fs::path binaries = fs::path(path) / "Contents" / "x86_64-linux";
    if (!fs::is_directory(binaries, error)) return path;
    for (fs::directory_iterator entry(binaries, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.find(".vst3") != std::string::npos || name.find(".so") != std::string::npos) {
            return entry->path().string();
        }
    }
    return path;
}

bool VstPluginInstance::looksForCompanion(const std::string& path) { return path.find(".vst3") != std::string::npos; }

std::optional<std::string> VstPluginInstance::companionOf(const std::string& path,
                                                          const std::vector<std::string>& folders) {
    const std::string companionName = fileStem(path) + ".so";
    for (const std::string& folder : folders) {
        const std::string candidate = folder + "/" + companionName;
        if (candidate == path) continue;
        std::error_code error;
        if (!fs::exists(candidate, error) || error) continue;
        return candidate;
    }
    return std::nullopt;
}

bool VstPluginInstance::load(const std::string& path, double sampleRate, int32_t blockSize) {
    return loadFile(path, sampleRate, blockSize, true);
}

bool VstPluginInstance::loadFile(const std::string& path, double sampleRate, int32_t blockSize,
                                 bool searchCompanion) {
    unload();
    clearFault();
    loadFailure_ = VstLoadFailure{};
    path_ = path;
    setSampleRate(sampleRate > 0.0 ? sampleRate : kDefaultSampleRate);
    setBlockSize(blockSize >= 1 ? blockSize : kDefaultBlockSize);
    Poco::Logger& logger = vstLogger();
    if (path.empty()) {
        refuse(VstLoadRefusal::NotLoadable, "no file name given");
        return false;
    }

    // The library's own folder needs no search step: a plug-in finds the libraries beside it through the
    // search path (RUNPATH) it was built with.
    const std::string file = libraryFileOf(path);
    // A file whose image faulted earlier is open still, in the state the fault left: a fresh copy instead,
    // unless so many copies of it faulted already (each stays in memory for good) that it is refused.
    const bool faultedBefore = VstFaultedLibraries::holds(file);
    if (faultedBefore) {
        const int copies = VstFaultedLibraries::faultedCopies(file);
        if (copies >= VstFaultedLibraries::kMaxFaultedCopies) {
            poco_warning(logger, "VST load failed: shared library '" + shownPath(file) + "' faulted, and so did " +
                                     std::to_string(copies) +
                                     " private copies of it loaded since, each of which stays in memory until "
                                     "the service ends; no further copy is made until the service restarts");
            refuse(VstLoadRefusal::FaultedTooOften);
            return false;
        }
    }
    module_ = faultedBefore ? platform::SharedLibrary::openPrivateCopy(file) : platform::SharedLibrary(file);
    libraryFile_ = file;
    libraryIdentity_ = platform::fileIdentity(file);
    libraryIsPrivateCopy_ = faultedBefore;
    libraryNotedFaulted_ = false;
    if (faultedBefore && module_.isOpen()) {
        poco_information(logger, "VST library '" + shownPath(file) +
                                     "' faulted earlier and stays loaded as it was; opened a fresh copy of it");
    }
    if (!module_.isOpen()) {
        const std::string error = sanitizeForLog(module_.loaderError(), kLoggedPathBytes * 2);
        if (faultedBefore) {
            poco_warning(logger, "VST load failed: cannot load a private copy of shared library '" + shownPath(file) +
                                     "', which faulted earlier and stays loaded as it was (Error: " + error + ")");
            refuse(module_.noNamespaceLeft() ? VstLoadRefusal::PrivateCopiesTaken : VstLoadRefusal::PrivateCopyFailed,
                   error);
        } else {
            poco_warning(logger, "VST load failed: cannot load shared library '" + shownPath(file) + "' (Error: " +
                                     error + ")");
            refuse(VstLoadRefusal::NotLoadable, error);
        }
        return false;
    }

    // Looked up in this library only: the process's own "main" must never pass for a plug-in's.
    vst::EntryPoint entry = nullptr;
    for (const std::string_view name : kEntryPointNames) {
        if (!entry) entry = module_.function<vst::EntryPoint>(std::string(name).c_str());
    }
    if (!entry) {
        releaseLibrary();
        if (searchCompanion && looksForCompanion(path)) {
            if (const std::optional<bool> companion = loadCompanion(path, this->sampleRate(), this->blockSize())) {
                return *companion;
            }
        }
        poco_notice(logger,
                    "Plugin '" + shownPath(path) + "' has no VST2 entry point (requires 64-bit VST2 shared library companion)");
        refuse(VstLoadRefusal::NoEntryPoint);
        return false;
    }

    bool entryFaulted = false;
    vst::AEffect* effect = guardedEntryPoint(entry, &entryFaulted);
    if (!effect) {
        poco_error(logger, "VST entry point crashed or returned null in '" + shownPath(path) + "'");
        if (entryFaulted) {
            keepFaultedLibrary();
        } else {
            releaseLibrary();
        }
        refuse(VstLoadRefusal::EntryPointFailed);
        return false;
    }
    if (effect->magic != vst::kEffectMagic) {
        poco_warning(logger, "VST invalid magic in '" + shownPath(path) + "'");
        releaseLibrary();
        refuse(VstLoadRefusal::InvalidMagic);
        return false;
    }
    // The host's pointer arrays hold at most 16 channels a side; a plug-in addressing more would read
    // and write past them.
    if (effect->numInputs > kMaxChannels || effect->numOutputs > kMaxChannels) {
        poco_warning(logger, "VST plugin '" + shownPath(path) + "' refused: " + std::to_string(effect->numInputs) +
                                 " inputs / " + std::to_string(effect->numOutputs) + " outputs, at most 16 each");
        std::string counts = std::to_string(effect->numInputs);
        counts.append(" in / ").append(std::to_string(effect->numOutputs)).append(" out");
        releaseLibrary();
        refuse(VstLoadRefusal::TooManyChannels, counts);
        return false;
    }

    effect_ = effect;
    effect_->user = this;
    loaded_ = true;
    setupBuffers(this->blockSize());
    // A fault in any of these leaves the plug-in loaded but faulted from the start: the slot shows it and
    // passes audio dry.
    dispatch(vst::opcode::kOpen, 0, 0, nullptr, 0.0f);
    dispatch(vst::opcode::kSetSampleRate, 0, 0, nullptr, static_cast<float>(this->sampleRate()));
    dispatch(vst::opcode::kSetBlockSize, 0, this->blockSize(), nullptr, 0.0f);
    dispatch(vst::opcode::kMainsChanged, 0, 1, nullptr, 0.0f);

    if (logger.information()) {
        char vendor[vst::kTextBufferBytes] = {};
        dispatch(vst::opcode::kGetVendorString, 0, 0, vendor, 0.0f);
        const std::string name = pluginName();
        // The plug-in's own texts (or its file's name) may hold any bytes: one log line each, whatever they hold.
        std::string line = "Loaded VST plugin: '" + shownPath(name) + "' (" + shownPath(bufferText(vendor)) +
                           "), params: " + std::to_string(effect_->numParams) +
                           ", latency: " + std::to_string(effect_->initialDelay) +
                           " spl, io: " + std::to_string(effect_->numInputs) + " in / " +
                           std::to_string(effect_->numOutputs) + " out";
        if (effect_->numOutputs < 2) line += " (mono -- heard on both sides)";
        logger.information(line, __FILE__, __LINE__);
    }
    return true;
}

std::optional<bool> VstPluginInstance::loadCompanion(const std::string& givenPath, double sampleRate,
                                                    int32_t blockSize) {
    const std::optional<std::string> candidate = companionOf(givenPath, companionFolders_);
    if (!candidate) return std::nullopt;
    poco_information(vstLogger(), "Resolved VST3 '" + shownPath(givenPath) + "' to 64-bit VST2 companion '" +
                                      shownPath(*candidate) + "'");
    // A companion does not search again: two folders whose names hold ".vst3" would otherwise send each
    // other's candidates back and forth without end.
    return loadFile(*candidate, sampleRate, blockSize, false);
}

void VstPluginInstance::refuse(VstLoadRefusal refusal, std::string detail) {
    loadFailure_ = VstLoadFailure{refusal, std::move(detail), std::string()};
}

void VstPluginInstance::unload() {
    if (effect_) {
        // A faulted plug-in is not switched off nor closed: its state is undefined, and a lock it held
        // when it faulted would hang this thread. Its effect is abandoned with the library.
        dispatch(vst::opcode::kMainsChanged, 0, 0, nullptr, 0.0f);
        // Cleared before the close: a plug-in may free its effect in effClose, after which it must not be
        // touched at all.
        effect_->user = nullptr;
        dispatch(vst::opcode::kClose, 0, 0, nullptr, 0.0f);
        effect_ = nullptr;
    }
    if (faulted()) {
        keepFaultedLibrary();
    } else {
        releaseLibrary();
    }
    loaded_ = false;
    path_.clear();
}

void VstPluginInstance::releaseLibrary() noexcept {
    module_.close();
}

void VstPluginInstance::noteFaultedLibrary() {
    if (faulted() && module_.isOpen()) noteLibraryFaulted();
}

void VstPluginInstance::noteLibraryFaulted() {
    // Once per image: a private copy is counted against its file's bound (VstFaultedLibraries).
    if (libraryNotedFaulted_) return;
    VstFaultedLibraries::add(libraryFile_, libraryIdentity_, libraryIsPrivateCopy_);
    libraryNotedFaulted_ = true;
}

void VstPluginInstance::keepFaultedLibrary() {
    if (!module_.isOpen()) return;
    noteLibraryFaulted();
    // Never closed: its destructors would run in the state the fault left.
    module_.keepLoaded();
    module_ = platform::SharedLibrary();
    poco_information(vstLogger(), "VST library '" + shownPath(libraryFile_) +
                                      "' faulted: it stays loaded, unused, until the service ends");
}

void VstPluginInstance::setupBuffers(int32_t blockSize) {
    bufferLength_ = std::clamp(blockSize, kMinBufferFrames, kMaxBufferFrames);
    numInputs_ = std::clamp(effect_ ? effect_->numInputs : 2, 0, kMaxChannels);
    numOutputs_ = std::clamp(effect_ ? effect_->numOutputs : 2, 0, kMaxChannels);

    const auto frames = static_cast<std::size_t>(bufferLength_);
    inputBuffers_.assign(static_cast<std::size_t>(std::max(numInputs_, 2)), std::vector<float>(frames, 0.0f));
    outputBuffers_.assign(static_cast<std::size_t>(std::max(numOutputs_, 2)), std::vector<float>(frames, 0.0f));
    inputPointers_.clear();
    for (auto& buffer : inputBuffers_) inputPointers_.push_back(buffer.data());
    outputPointers_.clear();
    for (auto& buffer : outputBuffers_) outputPointers_.push_back(buffer.data());
}

void VstPluginInstance::process(const float* in, float* out, uint32_t frames, float wetFrom, float wetTo) {
    const std::size_t count = frames;
    const bool runnable = loaded_ && effect_ && !faulted() && (wetFrom > 0.0f || wetTo > 0.0f) &&
                          inputPointers_.size() >= 2 &&
                          outputPointers_.size() >= 2 && count <= inputBuffers_[0].size();
    if (!runnable) {
        passDry(in, out, count);
        return;
    }

    // A block that already holds a sample which is not a finite number or lies beyond the fault level (a
    // stage in front ran away) is cleaned before the plug-in hears it, as the service's inputs are: the
    // plug-in is answerable for what it adds, never for what it was handed (a plug-in that passes its
    // input on would otherwise be faulted for it), and its own filters never take such a sample in. The
    // cleaned block is the dry signal too.
    const float* dry = in;
    if (!allWithinCeiling(in, count * 2)) {
        int64_t cleaned = 0;
        for (std::size_t i = 0; i < count * 2; ++i) {
            const bool within = withinCeiling(in[i]);
            cleaned += within ? 0 : 1;
            out[i] = within ? in[i] : 0.0f;
        }
        cleanedInputSamples_.fetch_add(cleaned, std::memory_order_relaxed);
        dry = out;
    }

    float* const inputLeft = inputPointers_[0];
    float* const inputRight = inputPointers_[1];
    for (std::size_t i = 0; i < count; ++i) {
        inputLeft[i] = dry[2 * i];
        inputRight[i] = dry[2 * i + 1];
    }
    // The host has stereo only: further inputs hear silence, never what an earlier block left there.
    for (std::size_t c = 2; c < inputPointers_.size(); ++c) std::fill_n(inputPointers_[c], count, 0.0f);

    bool fault = false;
    if (!guardedProcessReplacing(effect_, inputPointers_.data(), outputPointers_.data(),
                                 static_cast<int32_t>(frames), &fault)) {
        if (fault) noteFault(kProcessFault, -1);
        passDry(dry, out, count);
        return;
    }

    const float* const wetLeft = outputPointers_[0];
    const float* const wetRight = numOutputs_ < 2 ? outputPointers_[0] : outputPointers_[1];
    // A NaN or an infinity would stay in the memory of every stage after the slot (a compressor's
    // detector, a filter) for good, and so may a finite sample far beyond full scale (squared, it
    // overflows a float mean square): the block passes dry, and a plug-in that makes one counts as
    // faulted, since whatever made it is in its memory for good (a filter that blew up grows on).
    if (!allWithinCeiling(wetLeft, count) || !allWithinCeiling(wetRight, count)) {
        const bool nonFinite = anyNonFinite(wetLeft, count) || anyNonFinite(wetRight, count);
        noteFault(nonFinite ? kNonFiniteOutput : kRunawayOutput, -1);
        passDry(dry, out, count);
        return;
    }
    const float span = wetTo - wetFrom;
    const float length = static_cast<float>(frames);
    for (std::size_t i = 0; i < count; ++i) {
        // Stops one step short of wetTo, where the next block starts: a moving wet/dry control ramps
        // without a step at block edges.
        const float wet = wetFrom + static_cast<float>(i) * span / length;
        // The dry signal is read from the block itself: a plug-in may have written into its inputs.
        const float dryLeft = dry[2 * i];
        const float dryRight = dry[2 * i + 1];
        out[2 * i] = dryLeft + wet * (wetLeft[i] - dryLeft);
        out[2 * i + 1] = dryRight + wet * (wetRight[i] - dryRight);
    }
}

bool VstPluginInstance::hasParameter(int32_t index) const noexcept {
    return loaded_ && effect_ && index >= 0 && index < effect_->numParams;
}

std::string VstPluginInstance::parameterText(int32_t opcode, int32_t index) {
    char text[vst::kTextBufferBytes] = {};
    dispatch(opcode, index, 0, text, 0.0f);
    return bufferText(text);
}

std::string VstPluginInstance::paramLabel(int32_t index) {
    if (!hasParameter(index)) return {};
    return parameterText(vst::opcode::kGetParamLabel, index);
}

std::string VstPluginInstance::paramDisplay(int32_t index) {
    if (!hasParameter(index)) return {};
    std::string display = parameterText(vst::opcode::kGetParamDisplay, index);
    const std::string label = paramLabel(index);
    if (!display.empty() && !label.empty()) display += " " + label;
    return display;
}

std::vector<VstParamInfo> VstPluginInstance::listParameters() {
    std::vector<VstParamInfo> parameters;
    if (!loaded_ || !effect_) return parameters;
    // A negative count is a broken plug-in: it has no parameters to offer.
    const int32_t count = std::min(effect_->numParams, kMaxListedParameters);
    if (count <= 0) return parameters;
    parameters.reserve(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        VstParamInfo info;
        info.id = i;
        info.name = parameterText(vst::opcode::kGetParamName, i);
        if (info.name.empty()) info.name = "Param " + std::to_string(i + 1);
        info.label = paramLabel(i);
        float value = 0.0f; // stays 0 when the read faults
        getParameter(i, value);
        info.value = clampParameterValue(value);
        info.display = paramDisplay(i);
        info.default_value = info.value;
        info.step_count = 0;
        info.is_switch = false;
        parameters.push_back(std::move(info));
    }
    return parameters;
}

std::string VstPluginInstance::pluginName() {
    if (!loaded_ || !effect_) return {};
    char name[vst::kTextBufferBytes] = {};
    dispatch(vst::opcode::kGetEffectName, 0, 0, name, 0.0f);
    std::string text = bufferText(name);
    return text.empty() ? fileStem(path_) : text;
}

intptr_t VstPluginInstance::dispatch(int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt) {
    if (!effect_ || faulted()) return 0;
    bool fault = false;
    const intptr_t result = guardedDispatcher(effect_, opcode, index, value, ptr, opt, &fault);
    if (fault) noteFault(kDispatcherFault, opcode);
    return result;
}

bool VstPluginInstance::setParameter(int32_t index, float value) {
    if (!loaded_ || !effect_ || faulted()) return false;
    bool fault = false;
    const bool returned = guardedSetParameter(effect_, index, value, &fault);
    if (fault) noteFault(kSetParameterFault, -1);
    return returned;
}

bool VstPluginInstance::getParameter(int32_t index, float& value) {
    if (!loaded_ || !effect_ || faulted()) return false;
    bool fault = false;
    const bool returned = guardedGetParameter(effect_, index, value, &fault);
    if (fault) noteFault(kGetParameterFault, -1);
    return returned;
}

void VstPluginInstance::noteFault(FaultedCall call, int32_t opcode) noexcept {
    int32_t none = kNoFault;
    // The opcode is only read once the call is seen, so it is stored first; a second fault keeps the
    // first one's record.
    if (faultedCall_.load(std::memory_order_relaxed) != kNoFault) return;
    faultedOpcode_.store(opcode, std::memory_order_relaxed);
    faultedCall_.compare_exchange_strong(none, call, std::memory_order_release, std::memory_order_relaxed);
}

void VstPluginInstance::clearFault() noexcept {
    faultedCall_.store(kNoFault, std::memory_order_release);
    faultedOpcode_.store(-1, std::memory_order_relaxed);
    faultReported_.store(false, std::memory_order_relaxed);
}

std::string VstPluginInstance::faultedCallName() const {
    switch (faultedCall_.load(std::memory_order_acquire)) {
    case kDispatcherFault:
        return "dispatcher (opcode " + std::to_string(faultedOpcode_.load(std::memory_order_relaxed)) + ")";
    case kProcessFault:
        return "processReplacing";
    case kNonFiniteOutput:
        return "processReplacing (a sample that is not a finite number in its output)";
    case kRunawayOutput:
        return "processReplacing (a sample beyond " + runawayLevelText() + " in its output)";
    case kGetParameterFault:
        return "getParameter";
    case kSetParameterFault:
        return "setParameter";
    default:
        return {};
    }
}

bool VstPluginInstance::claimFaultReport() noexcept {
    return faulted() && !faultReported_.exchange(true, std::memory_order_acq_rel);
}

} // namespace vantorel
