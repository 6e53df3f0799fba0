// What VstManager tells the engine's monitor about a plug-in call that never returns on the audio thread:
// which slot the audio thread is stuck in, since when and in which call, and the mark that holds that slot
// back at the next start. Nothing here can free the audio thread: only a new run of the process can.
#include "vst/VstManager.h"

#include <chrono>
#include <thread>

namespace vantorel {

namespace {

// The slot lock is tried this often, 1 ms apart, before the record is given up on.
constexpr int kRecordLockTries = 20;

const char* audioCallName(int32_t call) {
    switch (call) {
    case kVstCallProcess:
        return "processReplacing";
    case kVstCallQueuedChanges:
        return "setParameter or effSetProgram (queued changes)";
    default:
        return "a call";
    }
}

} // namespace

std::optional<VstManager::StuckCall> VstManager::stuckAudioCall(int64_t nowNs, int64_t limitNs) const {
    std::optional<StuckCall> stuck;
    const VstPluginInstance* inside = nullptr;
    for (std::size_t s = 0; s < runtime_.size(); ++s) {
        const VstSlotRuntime& rt = runtime_[s];
        if (!rt.busy.load(std::memory_order_seq_cst)) continue;
        const int64_t entered = rt.enteredNs.load(std::memory_order_relaxed);
        if (entered <= 0 || nowNs - entered < limitNs) continue;
        if (stuck && stuck->enteredNs <= entered) continue;
        StuckCall found;
        found.slot = static_cast<int>(s) + 1;
        inside = rt.enteredInstance.load(std::memory_order_relaxed);
        found.call = audioCallName(rt.audioCall.load(std::memory_order_relaxed));
        found.enteredNs = entered;
        found.insideNs = nowNs - entered;
        stuck = found;
    }
    if (!stuck) return stuck;
    std::unique_lock<std::mutex> lock(slotMutex_, std::defer_lock);
    for (int attempt = 1; !lock.try_lock(); ++attempt) {
        if (attempt == kRecordLockTries) return stuck;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The plug-in is named by the instance the audio thread is inside: an operator's load or unload may have
    // replaced it in the slot meanwhile (its detach gave up and set it aside), and the slot's record then
    // names another plug-in. Only instances still held here are looked at: one the audio thread has left
    // may be gone.
    const auto s = static_cast<std::size_t>(stuck->slot - 1);
    if (instances_[s] && instances_[s].get() == inside) {
        stuck->name = slots_[s].name;
        stuck->path = slots_[s].path;
        return stuck;
    }
    for (const SetAsidePlugin& aside : setAside_[s]) {
        if (aside.instance.get() != inside) continue;
        stuck->name = aside.name;
        stuck->path = aside.path;
        break;
    }
    return stuck;
}

bool VstManager::holdBackAtNextStart(int slot, const std::string& path, const std::string& reason) {
    if (slot < 1 || slot > kSlotCount) return false;
    // Kept first, in memory: a full disk must not let the new run load the plug-in that hung.
    keepHold(slot, path, reason);
    if (!markers_) return false;
    return markers_->write(slot, path, reason);
}

void VstManager::keepHold(int slot, const std::string& path, const std::string& reason) {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    holds_[slot] = VstHeldBackSlot{slot, path, reason};
}

void VstManager::forgetHold(int slot) {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    holds_.erase(slot);
}

void VstManager::setHeldBackByEarlierRun(std::vector<VstHandedOverHold> holds) {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    handedOver_ = std::move(holds);
}

std::optional<VstHandedOverHold> VstManager::handedOverHold(int slot, const std::string& path) const {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    for (const VstHandedOverHold& hold : handedOver_) {
        if (hold.slot == slot && hold.holds(path)) return hold;
    }
    return std::nullopt;
}

std::vector<VstHeldBackSlot> VstManager::heldBackForNewRun() const {
    std::lock_guard<std::mutex> lock(holdsMutex_);
    std::vector<VstHeldBackSlot> slots;
    for (const auto& [slot, hold] : holds_) slots.push_back(hold);
    return slots;
}

std::string VstManager::stuckCallReason(const std::string& call) {
    return call + " did not return on the audio thread";
}

void VstManager::dropLoadsInFlight() {
    if (!markers_) return;
    for (const VstLoadMarkers::HungLoad& hung : markers_->dropLoadsInFlight()) {
        keepHold(hung.slot, hung.path, VstLoadMarkers::hangReason());
    }
}

std::optional<VstLoadMarkers::HungLoad> VstManager::hungLoad() const {
    if (!markers_) return std::nullopt;
    return markers_->hungLoad();
}

} // namespace vantorel
