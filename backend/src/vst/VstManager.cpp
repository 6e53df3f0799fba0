#include "vst/VstManager.h"

#include "LogSanitizer.h"

#include "vst/VstGuardedCalls.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>

namespace vantorel {

namespace {

// Plug-in paths come from the operator (a load request, the scan folders): one log line each, whatever they hold.
std::string shownPath(const std::string& path) { return sanitizeForLog(path, kLoggedPathBytes); }


Poco::Logger& vstLogger() { return Poco::Logger::get("vantorel.vst"); }

// 0..1; not a number gives 0.
float clampUnit(float value) noexcept { return value > 1.0f ? 1.0f : (value >= 0.0f ? value : 0.0f); }

} // namespace

VstManager::VstManager() : scanPaths_(fixedScanFolders()) {
    for (int i = 0; i < kSlotCount; ++i) {
        slots_[static_cast<std::size_t>(i)].slot = i + 1;
        slots_[static_cast<std::size_t>(i)].position = "insert";
    }
}

VstManager::~VstManager() {
    stop_.store(true, std::memory_order_seq_cst);
    // Joined outside the lock: the scan's callback may be inside startScan, waiting for it.
    std::thread scan;
    {
        std::lock_guard<std::mutex> lock(scanMutex_);
        scan = std::move(scanThread_);
    }
    if (scan.joinable()) scan.join();
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        onConfigChanged_ = nullptr;
        onSlotChanged_ = nullptr;
        onScanComplete_ = nullptr;
    }
    for (int s = 0; s < kSlotCount; ++s) {
        std::lock_guard<std::mutex> handOver(handOverMutex_[static_cast<std::size_t>(s)]);
        detach(s);
        // Audio has stopped by now: whatever a timed-out detach set aside is free to go as well.
        std::lock_guard<std::mutex> lock(slotMutex_);
        const auto index = static_cast<std::size_t>(s);
        if (instances_[index]) instances_[index]->unload();
        instances_[index].reset();
        for (auto& instance : setAside_[index]) instance->unload();
        setAside_[index].clear();
    }
}

void VstManager::processSlot(int slot, const float* in, float* out, uint32_t frames,
                             uint32_t channels) noexcept {
    if (in == nullptr || out == nullptr) return;
    const std::size_t samples = static_cast<std::size_t>(frames) * channels;
    if (slot < 1 || slot > kSlotCount) {
        if (in != out) std::copy_n(in, samples, out);
        return;
    }
    const uint64_t ticket = callTicket_.load(std::memory_order_relaxed) + 1;
    callTicket_.store(ticket, std::memory_order_relaxed);
    lastTicket_[slot - 1].store(ticket, std::memory_order_relaxed);

    VstSlotRuntime& rt = runtime_[static_cast<std::size_t>(slot - 1)];
    VstPluginInstance* const plugin = rt.instance.load(std::memory_order_seq_cst);
    const float target = rt.enabled.load(std::memory_order_relaxed) ? rt.wet.load(std::memory_order_relaxed) : 0.0f;
    const float lastWet = rt.lastWet.load(std::memory_order_relaxed);
    // Plug-ins are stereo: a block of any other width passes as it is.
    if (plugin == nullptr || channels != 2 || (target <= 0.0f && lastWet <= 0.0f)) {
        if (in != out) std::copy_n(in, samples, out);
        return;
    }
    rt.busy.exchange(true, std::memory_order_seq_cst);
    // Either the control side cleared the pointer before we raised busy (seen here), or it sees busy.
    if (rt.instance.load(std::memory_order_seq_cst) != plugin) {
        if (in != out) std::copy_n(in, samples, out);
        rt.busy.exchange(false, std::memory_order_seq_cst);
        return;
    }
    {
        vst::AEffect* const effect = plugin->loaded() ? plugin->effect() : nullptr;
        rt.drain([effect](const VstParamChange& change) {
            if (effect == nullptr) return;
            if (change.index >= 0) {
                if (change.index < effect->numParams) guardedSetParameter(effect, change.index, clampUnit(change.value));
            } else if (change.index == -1) {
                // Checked before the conversion: a float outside the int range has no integer value.
                if (!(change.value > -2147483648.0f && change.value < 2147483648.0f)) return;
                const auto program = static_cast<int32_t>(change.value);
                if (program >= 0 && program < effect->numPrograms) {
                    guardedDispatcher(effect, vst::opcode::kSetProgram, 0, program, nullptr, 0.0f);
                }
            }
        });
        plugin->process(in, out, frames, lastWet, target);
        rt.lastWet.store(target, std::memory_order_relaxed);
    }
    rt.busy.exchange(false, std::memory_order_seq_cst);
}

bool VstManager::detach(int index) {
    VstSlotRuntime& rt = runtime_[static_cast<std::size_t>(index)];
    rt.instance.exchange(nullptr, std::memory_order_seq_cst);
    for (int wait = 0; rt.busy.load(std::memory_order_seq_cst); ++wait) {
        if (wait == kDetachWaits) {
            poco_warning(vstLogger(), "VST slot " + std::to_string(index + 1) +
                                          " is still busy on the audio thread; it stays detached and passes dry");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    rt.lastWet.store(0.0f, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(slotMutex_);
    releaseSetAside(index);
    return true;
}

void VstManager::releaseSetAside(int index) {
    auto& aside = setAside_[static_cast<std::size_t>(index)];
    for (auto& instance : aside) instance->unload();
    aside.clear();
}

void VstManager::publishSlot(int index) {
    if (index < 0 || index >= kSlotCount) return;
    const auto s = static_cast<std::size_t>(index);
    std::lock_guard<std::mutex> lock(slotMutex_);
    runtime_[s].enabled.store(slots_[s].enabled, std::memory_order_relaxed);
    runtime_[s].wet.store(slots_[s].wet_dry, std::memory_order_relaxed);
    runtime_[s].instance.exchange(instances_[s].get(), std::memory_order_seq_cst);
}

void VstManager::queueParamChange(int index, int32_t paramIndex, float value) {
    if (index < 0 || index >= kSlotCount) return;
    runtime_[static_cast<std::size_t>(index)].queue(paramIndex, value);
}

void VstManager::notify(const VstSlotConfig* slotCopy) {
    SlotChanged slotChanged;
    ConfigChanged configChanged;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        slotChanged = onSlotChanged_;
        configChanged = onConfigChanged_;
    }
    if (slotCopy != nullptr && slotChanged) slotChanged(*slotCopy);
    if (configChanged) configChanged(vstConfigJson());
}

bool VstManager::loadPlugin(int slot, const std::string& path) {
    if (slot < 1 || slot > kSlotCount) return false;
    const int index = slot - 1;
    const auto s = static_cast<std::size_t>(index);
    poco_information(vstLogger(),
                     "Loading VST plugin into slot " + std::to_string(slot) + ": '" + shownPath(path) + "'");
    auto instance = std::make_unique<VstPluginInstance>();
    instance->setupBuffers(kDefaultBlockSize);
    if (!instance->load(path, sampleRate(), blockSize())) {
        poco_warning(vstLogger(),
                     "Failed to load VST plugin into slot " + std::to_string(slot) + ": '" + shownPath(path) + "'");
        return false;
    }
    VstSlotConfig copy;
    {
        std::lock_guard<std::mutex> handOver(handOverMutex_[s]);
        const bool detached = detach(index);
        {
            std::lock_guard<std::mutex> lock(slotMutex_);
            std::unique_ptr<VstPluginInstance> old = std::move(instances_[s]);
            instances_[s] = std::move(instance);
            if (old) {
                if (detached) {
                    old->unload();
                } else {
                    setAside_[s].push_back(std::move(old));
                }
            }
            VstPluginInstance& now = *instances_[s];
            VstSlotConfig& record = slots_[s];
            record.path = path;
            record.name = now.pluginName();
            record.latency_samples = now.effect() ? now.effect()->initialDelay : 0;
            record.params = now.listParameters();
            copy = record;
        }
        // A slot the audio thread did not leave stays detached: a later operation publishes it.
        if (detached) publishSlot(index);
    }
    notify(&copy);
    return true;
}

void VstManager::unloadSlot(int slot) {
    if (slot < 1 || slot > kSlotCount) return;
    const int index = slot - 1;
    const auto s = static_cast<std::size_t>(index);
    VstSlotConfig copy;
    {
        std::lock_guard<std::mutex> handOver(handOverMutex_[s]);
        const bool detached = detach(index);
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (instances_[s]) {
            if (detached) {
                instances_[s]->unload();
                instances_[s].reset();
            } else {
                setAside_[s].push_back(std::move(instances_[s]));
            }
        }
        VstSlotConfig& record = slots_[s];
        record.path.clear();
        record.name.clear();
        record.latency_samples = 0;
        record.params.clear();
        copy = record;
    }
    notify(&copy);
}

void VstManager::setBypass(int slot, bool bypass) {
    if (slot < 1 || slot > kSlotCount) return;
    const auto s = static_cast<std::size_t>(slot - 1);
    VstSlotConfig copy;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        slots_[s].enabled = !bypass;
        copy = slots_[s];
    }
    runtime_[s].enabled.store(!bypass, std::memory_order_relaxed);
    notify(&copy);
}

void VstManager::setWetDry(int slot, float value) {
    if (slot < 1 || slot > kSlotCount) return;
    const auto s = static_cast<std::size_t>(slot - 1);
    const float wet = clampUnit(value);
    VstSlotConfig copy;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        slots_[s].wet_dry = wet;
        copy = slots_[s];
    }
    runtime_[s].wet.store(wet, std::memory_order_relaxed);
    notify(&copy);
}

void VstManager::setParam(int slot, int32_t index, float value) {
    if (slot < 1 || slot > kSlotCount) return;
    const auto s = static_cast<std::size_t>(slot - 1);
    // Queued before anything else: a change sent to an empty slot reaches the next plug-in loaded there.
    queueParamChange(slot - 1, index, value);
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (!instances_[s]) return;
        std::vector<VstParamInfo>& params = slots_[s].params;
        if (index >= 0 && static_cast<std::size_t>(index) < params.size()) {
            params[static_cast<std::size_t>(index)].value = value;
            params[static_cast<std::size_t>(index)].display.clear();
        }
    }
    notify(nullptr);
}

void VstManager::setPreset(int slot, int32_t program) {
    if (slot < 1 || slot > kSlotCount) return;
    const auto s = static_cast<std::size_t>(slot - 1);
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (!instances_[s]) return;
    }
    queueParamChange(slot - 1, -1, static_cast<float>(program));
    // The audio thread applies the change at its next run of the slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    VstSlotConfig copy;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (instances_[s]) slots_[s].params = instances_[s]->listParameters();
        copy = slots_[s];
    }
    notify(copy.path.empty() ? nullptr : &copy);
}

void VstManager::setAudioFormat(double sampleRate, int32_t blockSize) {
    const double rate = sampleRate > 0.0 ? sampleRate : kDefaultSampleRate;
    const int32_t block = blockSize > 0 ? blockSize : kDefaultBlockSize;
    sampleRate_.store(rate, std::memory_order_relaxed);
    blockSize_.store(block, std::memory_order_relaxed);
    for (int index = 0; index < kSlotCount; ++index) {
        std::lock_guard<std::mutex> handOver(handOverMutex_[static_cast<std::size_t>(index)]);
        // A slot the audio thread did not leave keeps its plug-in at the old format, detached.
        if (!detach(index)) continue;
        {
            std::lock_guard<std::mutex> lock(slotMutex_);
            VstPluginInstance* const instance = instances_[static_cast<std::size_t>(index)].get();
            if (instance) {
                instance->setSampleRate(rate);
                instance->setBlockSize(block);
                instance->setupBuffers(block);
                if (vst::AEffect* const effect = instance->effect()) {
                    guardedDispatcher(effect, vst::opcode::kSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
                    guardedDispatcher(effect, vst::opcode::kSetBlockSize, 0, block, nullptr, 0.0f);
                }
            }
        }
        publishSlot(index);
    }
}

uint64_t VstManager::lastCallTicket(int slot) const noexcept {
    if (slot < 1 || slot > kSlotCount) return 0;
    return lastTicket_[slot - 1].load(std::memory_order_relaxed);
}

VstSlotConfig VstManager::getSlotConfig(int slot) const {
    if (slot < 1 || slot > kSlotCount) return VstSlotConfig{};
    std::lock_guard<std::mutex> lock(slotMutex_);
    return slots_[static_cast<std::size_t>(slot - 1)];
}

void VstManager::setOnConfigChanged(ConfigChanged callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onConfigChanged_ = std::move(callback);
}

void VstManager::setOnSlotChanged(SlotChanged callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onSlotChanged_ = std::move(callback);
}

void VstManager::setOnScanComplete(ScanComplete callback) {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onScanComplete_ = std::move(callback);
}

} // namespace vantorel
