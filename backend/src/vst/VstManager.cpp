#include "vst/VstManager.h"

#include "ThreadGuard.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <sstream>

namespace vantorel {

namespace {

Poco::Logger& vstLogger() { return Poco::Logger::get("vantorel.vst"); }

std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out);
    return out.str();
}

} // namespace

Poco::JSON::Object::Ptr paramInfoToJson(const VstParamInfo& info) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("id", info.id);
    object->set("name", info.name);
    object->set("label", info.label);
    object->set("value", static_cast<double>(info.value));
    object->set("display", info.display);
    object->set("default_value", static_cast<double>(info.default_value));
    object->set("step_count", info.step_count);
    object->set("is_switch", info.is_switch);
    return object;
}

Poco::JSON::Object::Ptr slotConfigToJson(const VstSlotConfig& config) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("slot", config.slot);
    object->set("path", config.path);
    object->set("name", config.name);
    object->set("enabled", config.enabled);
    object->set("wet_dry", static_cast<double>(config.wet_dry));
    object->set("position", config.position);
    object->set("latency_samples", config.latency_samples);
    Poco::JSON::Array::Ptr params = new Poco::JSON::Array;
    for (const VstParamInfo& param : config.params) params->add(paramInfoToJson(param));
    object->set("params", params);
    return object;
}

VstManager::VstManager() {
    for (int i = 0; i < kSlotCount; ++i) {
        slots_[static_cast<std::size_t>(i)].slot = i + 1;
        slots_[static_cast<std::size_t>(i)].position = "insert";
    }
}

VstManager::~VstManager() {
    stop_.store(true, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(scanMutex_);
        if (scanThread_.joinable()) scanThread_.join();
    }
    std::lock_guard<std::mutex> lock(callbackMutex_);
    onConfigChanged_ = nullptr;
    onSlotChanged_ = nullptr;
    onScanComplete_ = nullptr;
}

void VstManager::processSlot(int slot, const float* in, float* out, uint32_t frames,
                             uint32_t channels) noexcept {
    if (slot < 1 || slot > kSlotCount || in == nullptr || out == nullptr) return;
    const uint64_t ticket = callTicket_.load(std::memory_order_relaxed) + 1;
    callTicket_.store(ticket, std::memory_order_relaxed);
    lastTicket_[slot - 1].store(ticket, std::memory_order_relaxed);
    // No plug-in can sit in a slot yet: the slot is a plain pass-through of the block as it is.
    if (in != out) std::copy_n(in, static_cast<std::size_t>(frames) * channels, out);
}

void VstManager::setAudioFormat(double sampleRate, int32_t blockSize) {
    sampleRate_.store(sampleRate > 0.0 ? sampleRate : kDefaultSampleRate, std::memory_order_relaxed);
    blockSize_.store(blockSize > 0 ? blockSize : kDefaultBlockSize, std::memory_order_relaxed);
}

uint64_t VstManager::lastCallTicket(int slot) const noexcept {
    if (slot < 1 || slot > kSlotCount) return 0;
    return lastTicket_[slot - 1].load(std::memory_order_relaxed);
}

void VstManager::loadConfig(const std::string& text) {
    if (text.empty()) return;
    try {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var root = parser.parse(text);
        if (root.type() != typeid(Poco::JSON::Object::Ptr)) {
            poco_warning(vstLogger(), "Failed to restore VST config: the block is no JSON object");
            return;
        }
        std::lock_guard<std::mutex> lock(slotMutex_);
        storedConfig_ = text;
    } catch (const Poco::Exception& e) {
        poco_warning(vstLogger(), "Failed to restore VST config: " + e.displayText());
    } catch (const std::exception& e) {
        poco_warning(vstLogger(), std::string("Failed to restore VST config: ") + e.what());
    }
}

std::string VstManager::vstConfigJson() const {
    Poco::JSON::Object::Ptr block = new Poco::JSON::Object;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        if (!storedConfig_.empty()) return storedConfig_;
        for (const VstSlotConfig& slot : slots_) block->set("slot" + std::to_string(slot.slot), slotConfigToJson(slot));
    }
    Poco::JSON::Array::Ptr paths = new Poco::JSON::Array;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (const std::string& path : scanPaths_) paths->add(path);
    }
    block->set("scan_paths", paths);
    return compact(block);
}

Poco::JSON::Object::Ptr VstManager::vstListJson() const {
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        paths = scanPaths_;
    }
    std::array<VstSlotConfig, kSlotCount> slots;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        slots = slots_;
    }
    Poco::JSON::Object::Ptr message = new Poco::JSON::Object;
    message->set("type", "vantorel.vst.list");
    message->set("scanning", scanning());
    Poco::JSON::Array::Ptr pathArray = new Poco::JSON::Array;
    for (const std::string& path : paths) pathArray->add(path);
    message->set("scan_paths", pathArray);
    message->set("plugins", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
    Poco::JSON::Array::Ptr slotArray = new Poco::JSON::Array;
    for (const VstSlotConfig& slot : slots) slotArray->add(slotConfigToJson(slot));
    message->set("slots", slotArray);
    return message;
}

bool VstManager::reloadSlot(int slot, const std::string& text) {
    if (text.empty() || slot < 1 || slot > kSlotCount) return false;
    try {
        Poco::JSON::Parser parser;
        const auto root = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
        const std::string key = "slot" + std::to_string(slot);
        if (!root || !root->has(key)) return false;
        const auto stored = root->get(key).extract<Poco::JSON::Object::Ptr>();
        const std::string path = stored ? stored->optValue<std::string>("path", std::string()) : std::string();
        if (!path.empty()) return false;   // no plug-in can be loaded yet
        // A slot stored without a plug-in is emptied; none is ever loaded here, so it already is.
        return true;
    } catch (const Poco::Exception& e) {
        poco_warning(vstLogger(), "Failed to restore slot: " + e.displayText());
    } catch (const std::exception& e) {
        poco_warning(vstLogger(), std::string("Failed to restore slot: ") + e.what());
    }
    return false;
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

void VstManager::startScan() {
    std::lock_guard<std::mutex> lock(scanMutex_);
    if (scanning_.load(std::memory_order_relaxed) || stop_.load(std::memory_order_relaxed)) return;
    if (scanThread_.joinable()) scanThread_.join();
    scanning_.store(true, std::memory_order_relaxed);
    try {
        scanThread_ = std::thread([this] { runGuarded("VST scan", [this] { scanBody(); }); });
    } catch (...) {
        scanning_.store(false, std::memory_order_relaxed);
        throw;
    }
}

void VstManager::scanBody() {
    // No folder is walked yet: the scan ends at once with an empty plug-in list.
    scanning_.store(false, std::memory_order_relaxed);
    ScanComplete callback;
    {
        std::lock_guard<std::mutex> lock(callbackMutex_);
        callback = onScanComplete_;
    }
    if (callback && !stop_.load(std::memory_order_relaxed)) callback();
}

} // namespace vantorel
