#pragma once

#include "vst/VstHeldBackSlots.h"
#include "vst/VstLoadMarkers.h"
#include "vst/VstLoadRefusal.h"
#include "vst/VstParamInfo.h"
#include "vst/VstPluginInfo.h"
#include "vst/VstSlotRuntime.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vantorel {

// One plug-in slot's configuration.
struct VstSlotConfig {
    int slot = 1;
    std::string path;
    std::string name;
    bool enabled = true;
    float wet_dry = 1.0f;
    std::string position = "pre";
    int latency_samples = 0;
    // Run time only, never stored: the plug-in's program count (0: it has none); a program change names 0
    // to one less than it.
    int programs = 0;
    std::vector<VstParamInfo> params;
    // Run time only, never stored: the slot's plug-in faulted and is bypassed until it is loaded again, and
    // the call it faulted in, with why where a returned block was refused (VstPluginInstance::faultedCallName).
    bool faulted = false;
    std::string fault;
    // Run time only, never stored: loading this slot's stored plug-in did not return at an earlier start,
    // so the record is kept as stored but nothing is loaded until the slot is loaded again.
    bool crashed_at_start = false;
    // Run time only, never stored: why the stored plug-in is held back and not loaded, when a call into it
    // never returned on the audio thread at an earlier run (empty otherwise).
    std::string held_back;
};

// {"id", "name", "label", "value", "display", "default_value", "step_count", "is_switch"}.
Poco::JSON::Object::Ptr paramInfoToJson(const VstParamInfo& info);
// {"slot", "path", "name", "enabled", "wet_dry", "position", "latency_samples", "programs" (not stored in the
// settings), "params"}, and
// "faulted": true with "fault" (the call it faulted in and why) and "crashed_at_start": true when they hold,
// and "held_back" with its reason when the slot is held back for a call that never returned (absent
// otherwise).
Poco::JSON::Object::Ptr slotConfigToJson(const VstSlotConfig& config);

// The plug-in host of the chain's eight plug-in slots ("vst1" to "vst8"). Control threads load, unload
// and configure the slots under slotMutex_; the audio thread runs them through processSlot without any
// lock, reaching a slot's plug-in only through its runtime block. A control thread that must change or
// free a plug-in first detaches the slot (clears the pointer the audio thread reads and waits for the
// audio thread to leave), so neither side ever changes or frees an instance the other is inside.
// It also keeps the list of plug-ins operators can load and the folders it is built from: a scan on a
// thread of its own walks the folders, recognises plug-ins by name and header without loading any, and
// replaces the list when it has finished (VstManagerScan.cpp). The slots and the folders are persisted
// as the settings' "vst" block and restored from it (VstManagerConfig.cpp).
class VstManager {
public:
    static constexpr int kSlotCount = 8;
    static constexpr double kDefaultSampleRate = 48000.0;
    static constexpr int32_t kDefaultBlockSize = 256;
    // How often a detach sleeps 1 ms waiting for the audio thread to leave a slot before it gives up.
    static constexpr int kDetachWaits = 200;

    using ConfigChanged = std::function<void(const std::string&)>;
    using SlotChanged = std::function<void(const VstSlotConfig&)>;
    using ScanComplete = std::function<void()>;

    VstManager();
    // Stops and joins the scan thread, clears the callbacks, then detaches and unloads every slot. Audio
    // must have stopped.
    ~VstManager();
    VstManager(const VstManager&) = delete;
    VstManager& operator=(const VstManager&) = delete;

    // Processes one block of slot `slot` (1..8) from `in` to `out` (frames x channels interleaved floats;
    // the chain passes the same buffer twice). An empty or resting slot, a slot number outside 1..8 and
    // any block that is not stereo pass the block unchanged (copied across when the buffers differ):
    // plug-ins are stereo, and a block of another width must never be read or written past
    // frames x channels. A running slot first applies its queued changes in order, then runs the plug-in
    // with the wet weight ramping from the previous block's to the current one. Audio thread; never
    // locks, allocates or logs.
    void processSlot(int slot, const float* in, float* out, uint32_t frames, uint32_t channels) noexcept;

    // A rate of 0 or less means 48000 Hz and a block size of 0 or less 256 frames. Every loaded plug-in
    // is detached, given the new rate and block size and new buffers, and published again.
    void setAudioFormat(double sampleRate, int32_t blockSize);

    double sampleRate() const noexcept { return sampleRate_.load(std::memory_order_relaxed); }
    int32_t blockSize() const noexcept { return blockSize_.load(std::memory_order_relaxed); }

    // Ordinal of the last block a slot processed among all slot calls (0 = never), so the order in
    // which the chain visited the slots within a block can be read back.
    uint64_t lastCallTicket(int slot) const noexcept;

    // Where the start-up restore keeps its load markers (VstLoadMarkers); without a folder the restore is
    // not crash-safe. Set once, before loadConfig and before any other thread uses the manager.
    void setLoadMarkerFolder(const std::string& folder);
    // The slots the run this one replaces held back (read from kHeldBackSlotsVariable): at the restore, a
    // slot whose stored path one of them names is held back as a marker would hold it, marker or not, and
    // its marker is written now should the disk take it, so that a later start holds it back too. Set once,
    // before loadConfig.
    void setHeldBackByEarlierRun(std::vector<VstHandedOverHold> holds);
    // What a new run in place of this one must hold back: the slots held back now, the calls that did not
    // return (holdBackAtNextStart) and the loads that hung (dropLoadsInFlight), whether or not their markers
    // reached the disk. Any thread; never waits for the slots.
    std::vector<VstHeldBackSlot> heldBackForNewRun() const;

    // Restores the settings' "vst" block once at start-up, before the callbacks are installed: the stored
    // scan folders not yet present are appended, then slots 1 to 8 in order get their plug-in, bypass,
    // wet/dry and parameter values back (a slot stored without a path stays empty). A text that does not
    // parse, or a root or slot value that is no object, ends the restore with "Failed to restore VST config:
    // ..."; slots restored before it stay. Empty text: nothing, no line. Never throws. With a marker
    // folder, a slot whose load did not return at an earlier start (its marker is still there, naming the
    // same path) is not loaded: its record is kept as stored and shows crashed_at_start, and an error
    // line says how to retry, at this start and every later one until the slot is loaded or unloaded. A
    // slot marked because a call into it never returned on the audio thread (holdBackAtNextStart) is held
    // back the same way, showing held_back with the marker's reason and saying so in a warning: the run
    // that saw it wrote the error line.
    void loadConfig(const std::string& text);
    // Sets slot `slot` (1..8) up again from its object in the "vst" text, as loadConfig does, except that a
    // slot stored without a path is unloaded (true). The load is marked as at start-up; a slot whose marker
    // names the stored plug-in (held back at start-up, or a reload that ended the service) is not loaded
    // (false, the error line of a held-back slot, nothing changes): only loadPlugin retries it; so is a
    // slot held back from this run, marker or not. True when the stored plug-in loaded; false when it did
    // not (the slot keeps its current plug-in). False, without a line, for an empty text, a slot outside
    // 1..8 or a text without that slot's key; false after "Failed to restore slot: ..." for a text that
    // does not parse or a root or slot value that is no object. Never throws. `failure`, when given, says
    // why a false was refused.
    bool reloadSlot(int slot, const std::string& text, VstLoadFailure* failure = nullptr);
    // The persisted "vst" block, compact: "scan_paths" (every folder, in order) and "slot1" to "slot8".
    std::string vstConfigJson() const;
    // The "vantorel.vst.list" message object: the scan flag as it is now, the folders, the last completed
    // scan's plug-ins in the order they were found and the eight slots, slot 1 first.
    Poco::JSON::Object::Ptr vstListJson() const;
    // Builds that message, compact, and hands it to `send` (a broadcast, or the answer to one client) under
    // one lock: a request's answer and the end of a scan, built and sent on two threads at once, reach
    // every client in the order they were built, so an older list never arrives after a newer one (a page
    // would show a scan that never ends).
    void sendVstList(const std::function<void(const std::string&)>& send) const;
    // The slot's record (slot outside 1..8: a default record).
    VstSlotConfig getSlotConfig(int slot) const;

    // Loads the plug-in at `path` into slot `slot` and fades it in from dry over one block; the plug-in
    // it replaces is unloaded and changes still queued for it are dropped. False, with the slot
    // untouched, when it cannot be loaded. A plug-in that faults while being opened is loaded faulted
    // (true, reported at once). `failure`, when given, says why a false was refused.
    bool loadPlugin(int slot, const std::string& path, VstLoadFailure* failure = nullptr);
    // Unloads the slot's plug-in and empties path, name, latency and params; the rest of the record stays.
    void unloadSlot(int slot);
    // The plug-in stays loaded; the audio thread fades it out (or in) over one block.
    void setBypass(int slot, bool bypass);
    // `value` clamped to 0..1 (not a number: 0).
    void setWetDry(int slot, float value);
    // With a plug-in loaded: queues the change (index -1: a program change), sees it reach the plug-in
    // (taken by the audio thread when it runs the slot, else by this thread), and notes the value in the
    // record's parameter list. An empty slot: nothing (no later plug-in gets it).
    void setParam(int slot, int32_t index, float value);
    // With a plug-in loaded: queues the program change, sees it reach the plug-in as setParam does and
    // re-reads the parameters.
    void setPreset(int slot, int32_t program);

    // Writes one warning per faulted plug-in not reported yet, naming the plug-in, its slot and the call,
    // and fires slot changed with its record (faulted). Control threads only: the engine's monitor thread
    // calls it periodically (without `waitForLock`: while a control operation holds the slots it returns
    // at once, so that a plug-in hanging in a control thread never holds up the monitor), and the control
    // operations that enter plug-ins call it themselves.
    //
    // It also names, in one warning per slot at most once a minute, the samples that were replaced by
    // silence in the blocks a slot's plug-in was handed (not finite, or beyond +60 dBFS: a stage in front
    // ran away), summed since that slot's last such line; they are no fault of the plug-in.
    void reportFaults(bool waitForLock = true);

    // A plug-in call the audio thread went into and has not come back from.
    struct StuckCall {
        int slot = 0;            // 1..8
        std::string call;        // "processReplacing", or the queued changes' calls
        int64_t enteredNs = 0;   // steady clock, when the audio thread entered the slot
        int64_t insideNs = 0;
        // The plug-in the audio thread went into, as it was loaded, even when an operator's load or unload
        // has replaced it in the slot since; both empty when a control thread held the slots too long to
        // read them (a control thread stuck in the same plug-in may hold them for ever).
        std::string name;
        std::string path;
    };
    // The slot the audio thread has been inside for at least `limitNs` at `nowNs` (steady clock), the one
    // entered first should there be several; none when there is none. Any thread but the audio thread;
    // waits for the slot lock for a few milliseconds at most.
    std::optional<StuckCall> stuckAudioCall(int64_t nowNs, int64_t limitNs) const;
    // Marks slot `slot`'s stored plug-in (`path`, empty: whatever is stored) to be held back at the next
    // start, with `reason` shown in its record then, as a load that never returned is (VstLoadMarkers).
    // The hold is kept for a new run in place of this one (heldBackForNewRun) whatever the disk does; the
    // result says whether its marker was written as well: false when there is no marker folder or the
    // marker cannot be written (logged), and only a new run in place of this one then holds the slot back.
    bool holdBackAtNextStart(int slot, const std::string& path, const std::string& reason);
    // The reason text of a hold-back for a call that never returned: "<call> did not return on the audio
    // thread".
    static std::string stuckCallReason(const std::string& call);
    // This run is about to be replaced by a new one: a load of a stored slot still under way leaves no
    // marker to hold its plug-in back at the next start, unless it hangs (VstLoadMarkers::dropLoadsInFlight);
    // one that hangs is also kept for heldBackForNewRun. Any thread.
    void dropLoadsInFlight();
    // A load of a stored slot under way for at least VstLoadMarkers::kHangBound (none without a marker
    // folder). Any thread.
    std::optional<VstLoadMarkers::HungLoad> hungLoad() const;

    // Hands slot index `index` (0..7) to the audio thread with the record's enabled and wet_dry.
    void publishSlot(int index);
    // Queues a change for slot index `index` (0..7) and the plug-in loaded there now; dropped silently when
    // 256 are pending. Taken by the audio thread at its next run of the slot.
    void queueParamChange(int index, int32_t paramIndex, float value);

    // An empty function clears the callback.
    void setOnConfigChanged(ConfigChanged callback);
    void setOnSlotChanged(SlotChanged callback);
    void setOnScanComplete(ScanComplete callback);

    // Starts the "VST scan" thread unless a scan runs (then nothing happens); a finished earlier scan
    // thread is joined first. The scan-complete callback runs on that thread, with no lock held. Throws
    // std::system_error when the thread cannot be started, or with resource_deadlock_would_occur when
    // called from the scan thread itself (from inside the scan-complete callback); scanning is false
    // again then, so a later call can still start a scan. Does nothing once destruction has begun.
    void startScan();
    bool scanning() const noexcept { return scanning_.load(std::memory_order_seq_cst); }
    // The plug-ins of the last completed scan, in the order they were found; empty before the first.
    std::vector<VstPluginInfo> getPlugins() const;
    // Appends a folder (an empty text or one already present, exactly as written, changes nothing) and
    // fires configuration changed. The next scan walks it; none is started here.
    void addScanPath(const std::string& folder);
    // Removes the first folder written exactly so, keeping the order of the rest, and fires configuration
    // changed; nothing when none is. A fixed folder removed comes back at the next construction.
    void removeScanPath(const std::string& folder);

    // The header test of the scan: false only for what is proven a 32-bit x86 image. A bundle folder is
    // refused when it holds a 32-bit x86 build ("Contents/i386-linux") and no 64-bit one
    // ("Contents/x86_64-linux"), and when it has no "Contents" at all. A file is refused only when its ELF
    // header says 32-bit class and machine EM_386; anything unreadable, short or not ELF is accepted.
    static bool is64BitPlugin(const std::string& path, bool isBundle);
    // Whether a record in `plugins` has this path, letters compared without case.
    static bool isListed(const std::vector<VstPluginInfo>& plugins, const std::string& path);

    // Why a load of the entry at `path` (a file, or a bundle folder) must fail, as far as the files tell
    // without loading any: the library a load opens (VstPluginInstance::libraryFileOf), its ELF header and,
    // where its section headers tell, whether it exports a VST2 entry point; for a VST3 plug-in without
    // one, the companion a load would open in `companionFolders` instead. Empty when nothing stands
    // against a load (also whenever the files do not tell). Otherwise one of:
    //   "bundle_without_library"  a bundle with no library in "Contents/x86_64-linux";
    //   "unreadable"              the library cannot be opened for reading;
    //   "not_a_library"           no ELF shared library header at all (a text file, an empty file);
    //   "other_machine"           an ELF file of another class (32-bit), byte order or processor;
    //   "not_shared"              an ELF file of this machine that is an executable or an object file;
    //   "no_entry_point"          a library exporting neither "VSTPluginMain" nor "main";
    //   "no_vst2_companion"       a VST3 plug-in without a VST2 entry point and no companion to resolve to.
    static std::string unloadableReason(const std::string& path, const std::vector<std::string>& companionFolders);

private:
    // Takes the slot away from the audio thread and waits for it to leave. False when it is still inside
    // after kDetachWaits sleeps: the slot then stays detached and its plug-in must not be touched.
    bool detach(int index);
    // Frees the instances set aside by earlier timed-out detaches of this slot; only after a detach that
    // found the audio thread gone. Under slotMutex_.
    void releaseSetAside(int index);
    // Slot changed with the copy (when given), then configuration changed (when `configChanged`).
    void notify(const VstSlotConfig* slotCopy, bool configChanged = true);
    // The record as others see it, with the run-time flags. Under slotMutex_.
    VstSlotConfig recordOf(std::size_t s) const;
    // Takes the slot's pending changes into `plugin`, dropping those meant for an earlier load. The
    // caller holds rt.draining. Audio or control thread: no lock, no allocation.
    static void applyPending(VstSlotRuntime& rt, VstPluginInstance& plugin) noexcept;
    // Returns once the slot's changes up to write count `end` are taken: by the audio thread when it runs
    // the slot, else here. Bounded.
    void deliverPending(int index, uint32_t end);
    // Drops the changes queued for the slot's previous load and counts a new one. The slot is detached.
    void beginNewLoad(std::size_t s);
    // Keeps slot `slot` as stored without loading it: its load did not return at an earlier start (`reason`
    // empty), or a call into it did not return at an earlier run (`reason` says which).
    void holdBack(int slot, const Poco::JSON::Object::Ptr& stored, const std::string& path, const std::string& reason);
    // The hold a run in place of this one is handed for slot `slot`, should it hold `path` back; none else.
    std::optional<VstHandedOverHold> handedOverHold(int slot, const std::string& path) const;
    // Whether slot index `s` is held back from this run with `path` stored. Under slotMutex_.
    bool heldBackNow(std::size_t s, const std::string& path) const;
    // Keeps (or drops) the hold of slot `slot` for a new run in place of this one.
    void keepHold(int slot, const std::string& path, const std::string& reason);
    void forgetHold(int slot);
    // The error line of a held-back slot: how to retry it.
    static void logHeldBack(int slot, const std::string& path);
    // One slot of a stored block: loads its plug-in and applies the stored bypass, wet/dry and parameter
    // values. A slot stored without a path is left alone, or unloaded when `unloadWhenNoPath`. False only
    // when the stored plug-in could not be loaded; nothing else of the slot is applied then.
    // With a marker folder every load is marked (VstLoadMarkers), and a slot whose marker survived an
    // earlier load is not loaded: at start-up (`atStart`) it is held back, otherwise it keeps what it has.
    // `failure`, when given, says why a false was refused.
    bool restoreSlot(int slot, const Poco::JSON::Object::Ptr& stored, bool unloadWhenNoPath, bool atStart,
                     VstLoadFailure* failure);
    // Writes stored parameter values straight into the slot's plug-in while the slot is detached, re-reads
    // its parameters and publishes it again.
    void applyStoredParams(int slot, const Poco::JSON::Array& stored);
    // The folders every construction starts with, in the order they are walked.
    static std::vector<std::string> fixedScanFolders();
    // The scan thread's body: runScan, with anything escaping it reported as the death of "VST scan".
    void scanThreadMain();
    // Walks the scan folders and, unless destruction stopped it, replaces the plug-in list and fires
    // scan complete.
    void runScan();
    bool stopRequested() const noexcept { return stop_.load(std::memory_order_seq_cst); }

    std::atomic<double> sampleRate_{kDefaultSampleRate};
    std::atomic<int32_t> blockSize_{kDefaultBlockSize};
    std::atomic<uint64_t> callTicket_{0};
    std::array<std::atomic<uint64_t>, kSlotCount> lastTicket_{};

    mutable std::mutex slotMutex_;
    std::array<VstSlotConfig, kSlotCount> slots_;
    std::array<std::unique_ptr<VstPluginInstance>, kSlotCount> instances_;
    // An instance replaced or unloaded while the audio thread could still be inside it, with the name and
    // path its slot's record gave it (the plug-in cannot be asked while it may be stuck).
    struct SetAsidePlugin {
        std::unique_ptr<VstPluginInstance> instance;
        std::string name;
        std::string path;
    };
    // Kept, unfreed, until a later detach of the slot proves the audio thread left (or until destruction,
    // after audio stopped).
    std::array<std::vector<SetAsidePlugin>, kSlotCount> setAside_;
    // Moves the slot's instance to setAside_ with the record's name and path. Under slotMutex_.
    void setAside(std::size_t s);
    std::array<VstSlotRuntime, kSlotCount> runtime_;
    // Per slot, the samples its plug-ins were handed that were replaced by silence and not yet named in a
    // warning, and when the last such warning went out (steady clock, ns; reported: one has). Under
    // slotMutex_.
    struct CleanedInputReport {
        int64_t unreported = 0;
        int64_t reportedAtNs = 0;
        bool reported = false;
    };
    std::array<CleanedInputReport, kSlotCount> cleanedInputs_{};
    // Per slot, the stored object (compact text) of a slot held back at start-up, written back as it was;
    // empty for every other slot. Under slotMutex_.
    std::array<std::string, kSlotCount> heldBack_;
    // Per slot held back, the reason its marker gave (a call that never returned); read only while
    // heldBack_ holds the slot. Under slotMutex_.
    std::array<std::string, kSlotCount> heldBackReason_;
    // Set once before the restore (setLoadMarkerFolder); none: no markers.
    std::unique_ptr<VstLoadMarkers> markers_;
    // What a new run in place of this one is to hold back, by slot, and what the run before this one handed
    // over. A mutex of their own: the monitor records a hold while a control thread may hold slotMutex_
    // for ever (stuck in the same plug-in), and the restart must read them all the same.
    mutable std::mutex holdsMutex_;
    std::map<int, VstHeldBackSlot> holds_;
    std::vector<VstHandedOverHold> handedOver_;
    // Held by a control operation from its detach to its publish: without it a second operation on the
    // same slot could publish the plug-in while the first is still re-sizing or freeing it. Taken before
    // slotMutex_, never the other way round; never held while a callback runs.
    std::array<std::mutex, kSlotCount> handOverMutex_;

    mutable std::mutex listMutex_;
    // Held while a list message is built and sent (sendVstList); taken before any client's send lock.
    mutable std::mutex listSendMutex_;
    std::vector<std::string> scanPaths_;
    std::vector<VstPluginInfo> plugins_;

    std::mutex callbackMutex_;
    ConfigChanged onConfigChanged_;
    SlotChanged onSlotChanged_;
    ScanComplete onScanComplete_;

    // Guards scanThread_. startScan holds it while it joins the previous scan thread; that thread's
    // callback may call startScan, which then returns before taking it (scanning is already true again).
    std::mutex scanMutex_;
    std::thread scanThread_;
    std::atomic<bool> scanning_{false};
    // Set by the destructor only: the running scan ends at its next folder or stack pop without a result,
    // and no scan starts any more.
    std::atomic<bool> stop_{false};
};

} // namespace vantorel
