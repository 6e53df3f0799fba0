#include "vst/VstManager.h"

#include "core/LogSanitizer.h"
#include "core/RunawaySample.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>

namespace vantorel {

namespace {

// Plug-in paths come from the operator (a load request, the scan folders) and plug-in names from the plug-in
// or its file: one log line each, whatever they hold.
std::string shownPath(const std::string& path) { return sanitizeForLog(path, kLoggedPathBytes); }


Poco::Logger& vstLogger() { return Poco::Logger::get("vantorel.vst"); }

// 0..1; not a number gives 0.
float clampUnit(float value) noexcept { return value > 1.0f ? 1.0f : (value >= 0.0f ? value : 0.0f); }

int64_t steadyNowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How often a slot's samples replaced by silence are named at most.
constexpr int64_t kCleanedInputReportNs = 60'000'000'000;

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
        for (auto& aside : setAside_[index]) aside.instance->unload();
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
    // Stamped before busy rises, so that whoever sees busy also sees this entry's time and plug-in.
    rt.enteredNs.store(steadyNowNs(), std::memory_order_relaxed);
    rt.enteredInstance.store(plugin, std::memory_order_relaxed);
    rt.busy.exchange(true, std::memory_order_seq_cst);
    // Either the control side cleared the pointer before we raised busy (seen here), or it sees busy. A
    // faulted plug-in is never entered again (a control thread reports it, see reportFaults).
    if (rt.instance.load(std::memory_order_seq_cst) != plugin || plugin->faulted()) {
        if (in != out) std::copy_n(in, samples, out);
        rt.busy.exchange(false, std::memory_order_seq_cst);
        return;
    }
    // Changes are taken here only when no control thread is taking them (it does so while the audio
    // thread does not run the slot); a change still pending is taken at the next block.
    if (!rt.draining.exchange(true, std::memory_order_acquire)) {
        rt.audioCall.store(kVstCallQueuedChanges, std::memory_order_relaxed);
        applyPending(rt, *plugin);
        rt.draining.store(false, std::memory_order_release);
    }
    rt.lastRunNs.store(steadyNowNs(), std::memory_order_relaxed);
    rt.audioCall.store(kVstCallProcess, std::memory_order_relaxed);
    plugin->process(in, out, frames, lastWet, target);
    rt.lastWet.store(target, std::memory_order_relaxed);
    rt.busy.exchange(false, std::memory_order_seq_cst);
}

void VstManager::applyPending(VstSlotRuntime& rt, VstPluginInstance& plugin) noexcept {
    const uint32_t load = rt.loadCount.load(std::memory_order_acquire);
    vst::AEffect* const effect = plugin.loaded() && !plugin.faulted() ? plugin.effect() : nullptr;
    rt.drain([&plugin, effect, load](const VstParamChange& change) {
        // Meant for an earlier load of the slot: gone with that plug-in.
        if (effect == nullptr || change.load != load) return;
        if (change.index >= 0) {
            if (change.index < effect->numParams) plugin.setParameter(change.index, clampUnit(change.value));
        } else if (change.index == -1) {
            // Checked before the conversion: a float outside the int range has no integer value.
            if (!(change.value > -2147483648.0f && change.value < 2147483648.0f)) return;
            const auto program = static_cast<int32_t>(change.value);
            if (program >= 0 && program < effect->numPrograms) {
                plugin.dispatch(vst::opcode::kSetProgram, 0, program, nullptr, 0.0f);
            }
        }
    });
}

void VstManager::deliverPending(int index, uint32_t end) {
    const auto s = static_cast<std::size_t>(index);
    VstSlotRuntime& rt = runtime_[s];
    // Long enough for a running audio thread to reach the slot's next block at the slowest block size.
    const int64_t blockNs = static_cast<int64_t>(1e9 * blockSize() / sampleRate());
    const int64_t runningWithinNs = 3 * blockNs + 20'000'000;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::nanoseconds(2 * runningWithinNs);
    while (!rt.drainedUpTo(end)) {
        const bool audioRunsSlot = steadyNowNs() - rt.lastRunNs.load(std::memory_order_relaxed) < runningWithinNs;
        if (!audioRunsSlot || std::chrono::steady_clock::now() > giveUp) {
            if (!rt.draining.exchange(true, std::memory_order_acquire)) {
                {
                    // The plug-in must not be unloaded or replaced while its changes are applied.
                    std::lock_guard<std::mutex> handOver(handOverMutex_[s]);
                    std::lock_guard<std::mutex> lock(slotMutex_);
                    if (VstPluginInstance* const plugin = instances_[s].get()) {
                        applyPending(rt, *plugin);
                    } else {
                        rt.drain([](const VstParamChange&) {});
                    }
                }
                rt.draining.store(false, std::memory_order_release);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    for (auto& plugin : aside) plugin.instance->unload();
    aside.clear();
}

void VstManager::setAside(std::size_t s) {
    setAside_[s].push_back({std::move(instances_[s]), slots_[s].name, slots_[s].path});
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
    VstSlotRuntime& rt = runtime_[static_cast<std::size_t>(index)];
    rt.queue(paramIndex, value, rt.loadCount.load(std::memory_order_acquire));
}

void VstManager::notify(const VstSlotConfig* slotCopy, bool configChanged) {
    SlotChanged slotCallback;
    ConfigChanged configCallback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        slotCallback = onSlotChanged_;
        if (configChanged) configCallback = onConfigChanged_;
    }
    if (slotCopy != nullptr && slotCallback) slotCallback(*slotCopy);
    if (configCallback) configCallback(vstConfigJson());
}

VstSlotConfig VstManager::recordOf(std::size_t s) const {
    VstSlotConfig record = slots_[s];
    record.faulted = instances_[s] != nullptr && instances_[s]->faulted();
    record.fault = record.faulted ? instances_[s]->faultedCallName() : std::string();
    record.crashed_at_start = !heldBack_[s].empty();
    if (record.crashed_at_start && !heldBackReason_[s].empty()) {
        record.crashed_at_start = false;
        record.held_back = heldBackReason_[s];
    }
    return record;
}

void VstManager::reportFaults(bool waitForLock) {
    std::vector<VstSlotConfig> found;
    std::vector<std::pair<VstSlotConfig, int64_t>> cleaned;
    {
        std::unique_lock<std::mutex> lock(slotMutex_, std::defer_lock);
        if (waitForLock) {
            lock.lock();
        } else if (!lock.try_lock()) {
            return; // a control operation holds the slots: the next round reports
        }
        const int64_t now = steadyNowNs();
        for (std::size_t s = 0; s < instances_.size(); ++s) {
            VstPluginInstance* const plugin = instances_[s].get();
            if (plugin == nullptr) continue;
            if (plugin->claimFaultReport()) {
                plugin->noteFaultedLibrary();
                found.push_back(recordOf(s));
            }
            // A stage in front that runs away sends such blocks for as long as it does: summed, and named at
            // most once a minute per slot so that it cannot flood the log.
            CleanedInputReport& report = cleanedInputs_[s];
            report.unreported += plugin->takeCleanedInputSamples();
            if (report.unreported > 0 && (!report.reported || now - report.reportedAtNs >= kCleanedInputReportNs)) {
                cleaned.emplace_back(recordOf(s), report.unreported);
                report.unreported = 0;
                report.reportedAtNs = now;
                report.reported = true;
            }
        }
    }
    for (const auto& [record, samples] : cleaned) {
        poco_warning(vstLogger(), "VST plugin '" + shownPath(record.name) + "' in slot " + std::to_string(record.slot) +
                                      " was handed " + std::to_string(samples) +
                                      " sample(s) that were not finite (NaN or infinity) or lay beyond " +
                                      runawayLevelText() +
                                      " since the last report; they were replaced by silence before it, "
                                      "and the plug-in is not at fault");
    }
    for (const VstSlotConfig& record : found) {
        poco_warning(vstLogger(), "VST plugin '" + shownPath(record.name) + "' in slot " + std::to_string(record.slot) +
                                      " faulted in " + record.fault + "; it stays bypassed until it is loaded again");
        // Nothing stored changed: the fault is not part of the persisted block.
        notify(&record, false);
    }
}

bool VstManager::loadPlugin(int slot, const std::string& path, VstLoadFailure* failure) {
    if (slot < 1 || slot > kSlotCount) {
        poco_warning(vstLogger(), "Failed to load VST plugin into slot " + std::to_string(slot) + ": '" +
                                      shownPath(path) + "': there is no such slot (they are numbered 1 to " +
                                      std::to_string(kSlotCount) + ")");
        if (failure) *failure = VstLoadFailure{VstLoadRefusal::NoSuchSlot, std::string(), std::string()};
        return false;
    }
    const int index = slot - 1;
    const auto s = static_cast<std::size_t>(index);
    poco_information(vstLogger(),
                     "Loading VST plugin into slot " + std::to_string(slot) + ": '" + shownPath(path) + "'");
    // A fault not reported yet notes its library first: loading that file again must not hand out its image.
    reportFaults();
    auto instance = std::make_unique<VstPluginInstance>();
    instance->setupBuffers(kDefaultBlockSize);
    if (!instance->load(path, sampleRate(), blockSize())) {
        poco_warning(vstLogger(),
                     "Failed to load VST plugin into slot " + std::to_string(slot) + ": '" + shownPath(path) + "'");
        if (failure) *failure = instance->loadFailure();
        return false;
    }
    VstSlotConfig copy;
    bool wasHeldBack = false;
    {
        std::lock_guard<std::mutex> handOver(handOverMutex_[s]);
        const bool detached = detach(index);
        {
            std::lock_guard<std::mutex> lock(slotMutex_);
            if (instances_[s]) {
                if (detached) {
                    instances_[s]->unload();
                } else {
                    setAside(s);
                }
            }
            instances_[s] = std::move(instance);
            beginNewLoad(s);
            wasHeldBack = !heldBack_[s].empty();
            heldBack_[s].clear();
            VstPluginInstance& now = *instances_[s];
            VstSlotConfig& record = slots_[s];
            record.path = path;
            record.name = now.pluginName();
            record.latency_samples = now.effect() ? now.effect()->initialDelay : 0;
            record.programs = now.effect() ? std::max(0, now.effect()->numPrograms) : 0;
            record.params = now.listParameters();
            copy = recordOf(s);
        }
        // A slot the audio thread did not leave stays detached: a later operation publishes it.
        if (detached) publishSlot(index);
    }
    // The load returned: a marker kept from a start-up crash of this slot has served its purpose.
    if (wasHeldBack) {
        if (markers_) markers_->remove(slot);
        forgetHold(slot);
    }
    // A plug-in that faulted while being opened is reported now, before the slot update that shows it.
    reportFaults();
    notify(&copy);
    return true;
}

void VstManager::beginNewLoad(std::size_t s) {
    VstSlotRuntime& rt = runtime_[s];
    rt.loadCount.fetch_add(1, std::memory_order_acq_rel);
    rt.lastRunNs.store(0, std::memory_order_relaxed);
}

void VstManager::setLoadMarkerFolder(const std::string& folder) {
    markers_ = std::make_unique<VstLoadMarkers>(folder);
}

void VstManager::unloadSlot(int slot) {
    if (slot < 1 || slot > kSlotCount) return;
    const int index = slot - 1;
    const auto s = static_cast<std::size_t>(index);
    VstSlotConfig copy;
    bool wasHeldBack = false;
    {
        std::lock_guard<std::mutex> handOver(handOverMutex_[s]);
        const bool detached = detach(index);
        std::lock_guard<std::mutex> lock(slotMutex_);
        beginNewLoad(s);
        wasHeldBack = !heldBack_[s].empty();
        heldBack_[s].clear();
        if (instances_[s]) {
            if (detached) {
                instances_[s]->unload();
                instances_[s].reset();
            } else {
                setAside(s);
            }
        }
        VstSlotConfig& record = slots_[s];
        record.path.clear();
        record.name.clear();
        record.latency_samples = 0;
        record.programs = 0;
        record.params.clear();
        copy = recordOf(s);
    }
    if (wasHeldBack) {
        if (markers_) markers_->remove(slot);
        forgetHold(slot);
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
        copy = recordOf(s);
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
        copy = recordOf(s);
    }
    runtime_[s].wet.store(wet, std::memory_order_relaxed);
    notify(&copy);
}

void VstManager::setParam(int slot, int32_t index, float value) {
    if (slot < 1 || slot > kSlotCount) return;
    const auto s = static_cast<std::size_t>(slot - 1);
    uint32_t load = 0;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        // An empty slot takes no change: it must not reach whatever plug-in is loaded there later.
        if (!instances_[s]) return;
        load = runtime_[s].loadCount.load(std::memory_order_acquire);
        std::vector<VstParamInfo>& params = slots_[s].params;
        if (index >= 0 && static_cast<std::size_t>(index) < params.size()) {
            params[static_cast<std::size_t>(index)].value = value;
            params[static_cast<std::size_t>(index)].display.clear();
        }
    }
    // Queued with the load seen above: should a reload come in between, the change goes with the old
    // plug-in.
    if (const std::optional<uint32_t> end = runtime_[s].queue(index, value, load)) deliverPending(slot - 1, *end);
    reportFaults();
    notify(nullptr);
}

void VstManager::setPreset(int slot, int32_t program) {
    if (slot < 1 || slot > kSlotCount) return;
    const auto s = static_cast<std::size_t>(slot - 1);
    uint32_t load = 0;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (!instances_[s]) return;
        load = runtime_[s].loadCount.load(std::memory_order_acquire);
    }
    // Once delivered, the plug-in has switched program: its parameters are read back right after.
    if (const std::optional<uint32_t> end = runtime_[s].queue(-1, static_cast<float>(program), load)) {
        deliverPending(slot - 1, *end);
    }
    VstSlotConfig copy;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        // A faulted plug-in answers nothing: the record keeps the values it had rather than zeros.
        if (instances_[s] && !instances_[s]->faulted()) slots_[s].params = instances_[s]->listParameters();
        copy = recordOf(s);
    }
    reportFaults();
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
                instance->dispatch(vst::opcode::kSetSampleRate, 0, 0, nullptr, static_cast<float>(rate));
                instance->dispatch(vst::opcode::kSetBlockSize, 0, block, nullptr, 0.0f);
            }
        }
        publishSlot(index);
    }
    reportFaults();
}

uint64_t VstManager::lastCallTicket(int slot) const noexcept {
    if (slot < 1 || slot > kSlotCount) return 0;
    return lastTicket_[slot - 1].load(std::memory_order_relaxed);
}

VstSlotConfig VstManager::getSlotConfig(int slot) const {
    if (slot < 1 || slot > kSlotCount) return VstSlotConfig{};
    std::lock_guard<std::mutex> lock(slotMutex_);
    return recordOf(static_cast<std::size_t>(slot - 1));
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
