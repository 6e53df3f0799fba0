#pragma once

#include "vst/VstParamInfo.h"

#include <Poco/JSON/Object.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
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
    std::vector<VstParamInfo> params;
};

// {"id", "name", "label", "value", "display", "default_value", "step_count", "is_switch"}.
Poco::JSON::Object::Ptr paramInfoToJson(const VstParamInfo& info);
// {"slot", "path", "name", "enabled", "wet_dry", "position", "latency_samples", "params"}.
Poco::JSON::Object::Ptr slotConfigToJson(const VstSlotConfig& config);

// The plug-in host of the chain's eight plug-in slots ("vst1" to "vst8"). In this form no plug-in can
// be loaded yet, so every slot passes its block through unchanged; the slot processing already has
// the shape the chain calls and keeps the audio thread's rules (no lock, no allocation). The service
// side is in place: the persisted "vst" block is kept as given, the three callbacks are stored and the
// scan runs on its own thread (it finds nothing yet) and reports its end.
class VstManager {
public:
    static constexpr int kSlotCount = 8;
    static constexpr double kDefaultSampleRate = 48000.0;
    static constexpr int32_t kDefaultBlockSize = 256;

    using ConfigChanged = std::function<void(const std::string&)>;
    using SlotChanged = std::function<void(const VstSlotConfig&)>;
    using ScanComplete = std::function<void()>;

    VstManager();
    // Stops and joins the scan thread and clears the callbacks.
    ~VstManager();
    VstManager(const VstManager&) = delete;
    VstManager& operator=(const VstManager&) = delete;

    // Processes one block of slot `slot` (1..8) from `in` to `out` (frames x channels interleaved floats;
    // the chain passes the same buffer twice). A slot without a plug-in, a slot number outside 1..8 and
    // any block that is not stereo leave the block unchanged: plug-ins are stereo, and a block of another
    // width must never be read or written past frames x channels. With distinct buffers the block is
    // copied across. Audio thread; never locks or allocates.
    void processSlot(int slot, const float* in, float* out, uint32_t frames, uint32_t channels) noexcept;

    // Stores the engine's audio format; a rate of 0 or less means 48000 Hz and a block size of 0 or less
    // 256 frames.
    void setAudioFormat(double sampleRate, int32_t blockSize);

    double sampleRate() const noexcept { return sampleRate_.load(std::memory_order_relaxed); }
    int32_t blockSize() const noexcept { return blockSize_.load(std::memory_order_relaxed); }

    // Ordinal of the last block a slot processed among all slot calls (0 = never), so the order in
    // which the chain visited the slots within a block can be read back.
    uint64_t lastCallTicket(int slot) const noexcept;

    // Restores from the settings' "vst" text. A text that is no JSON object is refused with a warning and
    // changes nothing; otherwise it is kept and comes back from vstConfigJson. Never throws.
    void loadConfig(const std::string& text);
    // Sets slot `slot` (1..8) up again from its object in the "vst" text. False, without a line, for an
    // empty text, a slot outside 1..8 or a text without that slot's key; false after "Failed to restore
    // slot: ..." for a text that does not parse or a slot value that is no object. A slot stored without a
    // path is emptied (true). In this form no plug-in can be loaded, so a stored path gives false.
    bool reloadSlot(int slot, const std::string& text);
    // The persisted "vst" block: the text loadConfig kept, else the eight empty slots ("slot1" to
    // "slot8") and "scan_paths", compact.
    std::string vstConfigJson() const;
    // The "vantorel.vst.list" message object.
    Poco::JSON::Object::Ptr vstListJson() const;
    // The slot's record (slot outside 1..8: a default record).
    VstSlotConfig getSlotConfig(int slot) const;

    // An empty function clears the callback.
    void setOnConfigChanged(ConfigChanged callback);
    void setOnSlotChanged(SlotChanged callback);
    void setOnScanComplete(ScanComplete callback);

    // Starts the "VST scan" thread unless a scan runs; a finished earlier scan thread is joined first.
    // The scan-complete callback runs on that thread, with no lock held. Throws std::system_error when
    // the thread cannot be started.
    void startScan();
    bool scanning() const noexcept { return scanning_.load(std::memory_order_relaxed); }

private:
    void scanBody();

    std::atomic<double> sampleRate_{kDefaultSampleRate};
    std::atomic<int32_t> blockSize_{kDefaultBlockSize};
    std::atomic<uint64_t> callTicket_{0};
    std::array<std::atomic<uint64_t>, kSlotCount> lastTicket_{};

    mutable std::mutex slotMutex_;
    std::array<VstSlotConfig, kSlotCount> slots_;
    std::string storedConfig_; // guarded by slotMutex_

    mutable std::mutex listMutex_;
    std::vector<std::string> scanPaths_;

    std::mutex callbackMutex_;
    ConfigChanged onConfigChanged_;
    SlotChanged onSlotChanged_;
    ScanComplete onScanComplete_;

    std::mutex scanMutex_;
    std::thread scanThread_;
    std::atomic<bool> scanning_{false};
    std::atomic<bool> stop_{false};
};

} // namespace vantorel
