// The slot configuration of VstManager as other parts see it: the JSON forms of its records, the
// persisted "vst" block with its restore at start-up and for one slot, and the plug-in list message.
#include "vst/VstManager.h"

#include "core/JsonText.h"
#include "core/LogSanitizer.h"
#include "core/MessageFields.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <typeinfo>

namespace vantorel {

namespace {

Poco::Logger& vstLogger() { return Poco::Logger::get("vantorel.vst"); }

// A failure to read the stored block may quote its text: a plug-in's path or name, whatever it holds.
std::string shownFailure(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }

// A stored value that is refused is quoted in the log line cut to this many bytes.
constexpr std::size_t kLoggedValueBytes = 64;

// 0..1, not a number 0: applied before a stored double is narrowed to float, which would be undefined beyond
// the float range.
double clampUnit(double value) noexcept { return value > 1.0 ? 1.0 : (value >= 0.0 ? value : 0.0); }

std::string slotKey(int slot) { return "slot" + std::to_string(slot); }

// The root object of a stored "vst" block; anything else ends the restore.
Poco::JSON::Object::Ptr parseBlock(const std::string& text) {
    const Poco::Dynamic::Var root = parseJson(text);
    if (root.type() != typeid(Poco::JSON::Object::Ptr) || !root.extract<Poco::JSON::Object::Ptr>()) {
        throw std::runtime_error("the stored block is not a JSON object");
    }
    return root.extract<Poco::JSON::Object::Ptr>();
}

// The object stored under `key`; a value of any other kind ends the restore.
Poco::JSON::Object::Ptr objectAt(const Poco::JSON::Object& parent, const std::string& key) {
    const Poco::Dynamic::Var value = parent.get(key);
    if (value.type() != typeid(Poco::JSON::Object::Ptr) || !value.extract<Poco::JSON::Object::Ptr>()) {
        throw std::runtime_error("\"" + key + "\" is not a JSON object");
    }
    return value.extract<Poco::JSON::Object::Ptr>();
}

// Its text form; empty for an empty value or one without a text form.
std::string textOrEmpty(const Poco::Dynamic::Var& value) {
    if (value.isEmpty()) return std::string();
    try {
        return value.convert<std::string>();
    } catch (const std::exception&) {
        return std::string();
    }
}

std::string slotName(int slot) { return "VST slot " + std::to_string(slot); }

// Whether the stored slot is switched in (not bypassed): on when the block says nothing. One that is no
// flag (flagValue: "no" or "off" are no flags) is on as well; `refused` then says so for the log.
bool storedEnabled(const Poco::JSON::Object::Ptr& stored, int slot, std::vector<std::string>* refused) {
    bool enabled = true;
    if (readFlag(stored, "enabled", enabled) == FlagField::NotAFlag) {
        enabled = true;
        if (refused) {
            refused->push_back(slotName(slot) + ": the stored \"enabled\" is not a flag (" +
                               valueForLog(stored->get("enabled"), kLoggedValueBytes) + ") -- the slot is switched in");
        }
    }
    return enabled;
}

// The stored wet/dry mix, fully wet when there is none. One that is no number (finiteNumber) is fully
// wet as well; `refused` then says so for the log.
double storedWetDry(const Poco::JSON::Object::Ptr& stored, int slot, std::vector<std::string>* refused) {
    double wet = 1.0;
    if (readNumber(stored, "wet_dry", wet) == NumberField::NotANumber) {
        if (refused) {
            refused->push_back(slotName(slot) + ": the stored wet/dry mix is not a number (" +
                               valueForLog(stored->get("wet_dry"), kLoggedValueBytes) + ") -- the slot is fully wet");
        }
    }
    return wet;
}

// One stored parameter value that can be applied: its id truncated, its value (0 when the entry has
// none) not yet clamped.
struct StoredParam {
    double id;
    double value;
};

// The entries of a stored "params" array that can be applied: objects whose "id" and "value" are numbers.
// An entry whose id or value is there but is no number is left out, so the plug-in keeps its own value,
// and is named in `refused` for the log; entries without an id and elements that are no objects name no
// parameter and are left out silently.
std::vector<StoredParam> storedParams(const Poco::JSON::Array& stored, int slot, std::vector<std::string>& refused) {
    std::vector<StoredParam> params;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const Poco::Dynamic::Var element = stored.get(static_cast<unsigned>(i));
        if (element.type() != typeid(Poco::JSON::Object::Ptr)) continue;
        const auto param = element.extract<Poco::JSON::Object::Ptr>();
        double id = -1.0;
        const NumberField idField = readNumber(param, "id", id);
        if (idField == NumberField::Absent) continue;  // names no parameter
        if (idField == NumberField::NotANumber) {
            refused.push_back(slotName(slot) + ": a stored parameter id is not a number (" +
                              valueForLog(param->get("id"), kLoggedValueBytes) + ") -- that entry is skipped");
            continue;
        }
        double value = 0.0;
        if (readNumber(param, "value", value) == NumberField::NotANumber) {
            refused.push_back(slotName(slot) + ": the stored value of parameter " +
                              valueForLog(param->get("id"), kLoggedValueBytes) + " is not a number (" +
                              valueForLog(param->get("value"), kLoggedValueBytes) +
                              ") -- the plug-in keeps its own value");
            continue;
        }
        params.push_back({std::trunc(id), value});
    }
    return params;
}

// The stored parameter values written into the record's list, where a stored id names one of its entries.
void keepStoredValues(std::vector<VstParamInfo>& params, const std::vector<StoredParam>& stored) {
    for (const StoredParam& param : stored) {
        if (!(param.id >= 0.0 && param.id < static_cast<double>(params.size()))) continue;
        params[static_cast<std::size_t>(param.id)].value = static_cast<float>(clampUnit(param.value));
    }
}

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
    object->set("programs", config.programs);
    Poco::JSON::Array::Ptr params = new Poco::JSON::Array;
    for (const VstParamInfo& param : config.params) params->add(paramInfoToJson(param));
    object->set("params", params);
    if (config.faulted) {
        object->set("faulted", true);
        object->set("fault", config.fault);
    }
    if (config.crashed_at_start) object->set("crashed_at_start", true);
    if (!config.held_back.empty()) object->set("held_back", config.held_back);
    return object;
}

void VstManager::loadConfig(const std::string& text) {
    if (text.empty()) return;
    try {
        const Poco::JSON::Object::Ptr root = parseBlock(text);
        if (root->isArray("scan_paths")) {
            const Poco::JSON::Array::Ptr folders = root->getArray("scan_paths");
            std::lock_guard<std::mutex> lock(listMutex_);
            for (std::size_t i = 0; i < folders->size(); ++i) {
                const std::string folder = textOrEmpty(folders->get(static_cast<unsigned>(i)));
                if (folder.empty() || std::find(scanPaths_.begin(), scanPaths_.end(), folder) != scanPaths_.end()) {
                    continue;
                }
                scanPaths_.push_back(folder);
            }
        }
        for (int slot = 1; slot <= kSlotCount; ++slot) {
            const std::string key = slotKey(slot);
            if (root->has(key)) restoreSlot(slot, objectAt(*root, key), false, true, nullptr);
        }
    } catch (const Poco::Exception& e) {
        poco_warning(vstLogger(), "Failed to restore VST config: " + shownFailure(e.displayText()));
    } catch (const std::exception& e) {
        poco_warning(vstLogger(), std::string("Failed to restore VST config: ") + shownFailure(e.what()));
    } catch (...) {
        poco_warning(vstLogger(), "Failed to restore VST config: a non-standard exception");
    }
}

bool VstManager::reloadSlot(int slot, const std::string& text, VstLoadFailure* failure) {
    auto refuse = [failure](VstLoadRefusal refusal, const std::string& detail = std::string()) {
        if (failure) *failure = VstLoadFailure{refusal, detail, std::string()};
        return false;
    };
    if (slot < 1 || slot > kSlotCount) return refuse(VstLoadRefusal::NoSuchSlot);
    if (text.empty()) return refuse(VstLoadRefusal::NothingStored);
    try {
        const Poco::JSON::Object::Ptr root = parseBlock(text);
        const std::string key = slotKey(slot);
        if (!root->has(key)) return refuse(VstLoadRefusal::NothingStored);
        return restoreSlot(slot, objectAt(*root, key), true, false, failure);
    } catch (const Poco::Exception& e) {
        poco_warning(vstLogger(), "Failed to restore slot: " + shownFailure(e.displayText()));
        return refuse(VstLoadRefusal::StoredUnreadable, shownFailure(e.displayText()));
    } catch (const std::exception& e) {
        poco_warning(vstLogger(), std::string("Failed to restore slot: ") + shownFailure(e.what()));
        return refuse(VstLoadRefusal::StoredUnreadable, shownFailure(e.what()));
    } catch (...) {
        poco_warning(vstLogger(), "Failed to restore slot: a non-standard exception");
        return refuse(VstLoadRefusal::StoredUnreadable);
    }
}

bool VstManager::restoreSlot(int slot, const Poco::JSON::Object::Ptr& stored, bool unloadWhenNoPath, bool atStart,
                             VstLoadFailure* failure) {
    // Only what the plug-in cannot tell is read back: name, latency and the parameter texts come from the
    // plug-in itself once it is loaded.
    const std::string path = stored->has("path") ? textOrEmpty(stored->get("path")) : std::string();
    std::vector<std::string> refused;
    const bool enabled = storedEnabled(stored, slot, &refused);
    if (path.empty()) {
        // A marker left for a slot stored empty names nothing that could be loaded again.
        if (atStart && markers_) markers_->remove(slot);
        if (unloadWhenNoPath) unloadSlot(slot);
        return true;
    }
    // A slot held back from this run stays so: a reload from the settings would load what hung or crashed
    // again. Only an explicit load from the plug-in panel retries it; the slot keeps what it has.
    if (!atStart) {
        bool heldBack = false;
        {
            std::lock_guard<std::mutex> lock(slotMutex_);
            heldBack = heldBackNow(static_cast<std::size_t>(slot - 1), path);
        }
        if (heldBack) {
            logHeldBack(slot, path);
            if (failure) *failure = VstLoadFailure{VstLoadRefusal::HeldBack, std::string(), path};
            return false;
        }
    }
    // Every load of a stored slot is marked, a reload from the settings as much as the start-up restore:
    // the library that ended the service once would otherwise end the running service again.
    if (markers_) {
        const std::optional<std::string> unfinished = markers_->find(slot);
        if (unfinished && (unfinished->empty() || *unfinished == path)) {
            if (atStart) {
                holdBack(slot, stored, path, markers_->reason(slot));
            } else {
                logHeldBack(slot, path);
                if (failure) *failure = VstLoadFailure{VstLoadRefusal::HeldBack, std::string(), path};
            }
            return false;
        }
    }
    // The run this one replaces held the slot back without its marker reaching the disk (a full disk): it
    // stays held back all the same, and its marker is written now should the disk take it.
    if (atStart) {
        if (const std::optional<VstHandedOverHold> handed = handedOverHold(slot, path)) {
            if (markers_) markers_->write(slot, path, handed->reason);
            holdBack(slot, stored, path, handed->reason);
            return false;
        }
    }
    // A marker for another plug-in is stale (the stored block changed since): this load counts.
    if (markers_) markers_->beginLoad(slot, path);
    const bool loaded = loadPlugin(slot, path, failure);
    if (!loaded && failure) failure->storedPath = path;
    // The load returned, whatever its outcome: only a load that never returns keeps its marker.
    if (markers_) markers_->endLoad(slot);
    if (!loaded) return false;
    setBypass(slot, !enabled);
    setWetDry(slot, static_cast<float>(clampUnit(storedWetDry(stored, slot, &refused))));
    for (const std::string& line : refused) poco_warning(vstLogger(), line);
    if (!stored->isArray("params")) return true;
    const Poco::JSON::Array::Ptr params = stored->getArray("params");
    if (!params || params->size() == 0) return true;
    applyStoredParams(slot, *params);
    // The block persisted so far holds the values read before they were applied.
    notify(nullptr);
    return true;
}

void VstManager::holdBack(int slot, const Poco::JSON::Object::Ptr& stored, const std::string& path,
                          const std::string& reason) {
    const auto s = static_cast<std::size_t>(slot - 1);
    // A new run in place of this one holds it back as well, marker or not.
    keepHold(slot, path, reason);
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        VstSlotConfig& record = slots_[s];
        record.path = path;
        record.name = stored->has("name") ? textOrEmpty(stored->get("name")) : std::string();
        record.enabled = storedEnabled(stored, slot, nullptr);
        // Shown only: the stored object itself is written back as it was.
        record.wet_dry = static_cast<float>(clampUnit(storedWetDry(stored, slot, nullptr)));
        record.latency_samples = 0;
        record.programs = 0;
        record.params.clear();
        heldBack_[s] = compact(stored);
        heldBackReason_[s] = reason;
    }
    if (!reason.empty()) {
        // The run that saw it said so in an error line; this one only says why the slot stays empty.
        poco_warning(vstLogger(), "VST slot " + std::to_string(slot) + ": '" + sanitizeForLog(path, kLoggedPathBytes) +
                                      "' is held back and not loaded: " + sanitizeForLog(reason, kLoggedPathBytes) +
                                      " at an earlier run; load it again from the plug-in panel to retry");
        return;
    }
    logHeldBack(slot, path);
}

bool VstManager::heldBackNow(std::size_t s, const std::string& path) const {
    return !heldBack_[s].empty() && slots_[s].path == path;
}

void VstManager::logHeldBack(int slot, const std::string& path) {
    poco_error(vstLogger(), "VST slot " + std::to_string(slot) + ": loading '" +
                                sanitizeForLog(path, kLoggedPathBytes) +
                                "' did not return at an earlier start (the service ended inside the plug-in), so it "
                                "is not loaded; load it again from the plug-in panel to retry");
}

void VstManager::applyStoredParams(int slot, const Poco::JSON::Array& storedArray) {
    std::vector<std::string> refused;
    const std::vector<StoredParam> stored = storedParams(storedArray, slot, refused);
    for (const std::string& line : refused) poco_warning(vstLogger(), line);
    const int index = slot - 1;
    const auto s = static_cast<std::size_t>(index);
    std::lock_guard<std::mutex> handOver(handOverMutex_[s]);
    // Written straight into the plug-in rather than queued, so the audio thread must be out of it. A slot
    // it did not leave stays detached, untouched: a later operation publishes it.
    if (!detach(index)) return;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        VstPluginInstance* const instance = instances_[s].get();
        if (instance != nullptr) {
            vst::AEffect* const effect = instance->loaded() && !instance->faulted() ? instance->effect() : nullptr;
            for (std::size_t i = 0; effect != nullptr && i < stored.size(); ++i) {
                // Compared before the conversion: values beyond the int range have no index.
                const double id = stored[i].id;
                if (!(id >= 0.0 && id < static_cast<double>(effect->numParams))) continue;
                instance->setParameter(static_cast<int32_t>(id), static_cast<float>(clampUnit(stored[i].value)));
            }
            if (!instance->faulted()) {
                slots_[s].params = instance->listParameters();
            } else {
                // A faulted plug-in cannot tell its values: the record keeps the stored ones, so that the
                // block written back loses nothing of what the operator set.
                keepStoredValues(slots_[s].params, stored);
            }
        }
    }
    publishSlot(index);
    reportFaults();
}

std::string VstManager::vstConfigJson() const {
    Poco::JSON::Object::Ptr block = new Poco::JSON::Object;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            const std::string key = slotKey(slots_[s].slot);
            // A slot held back at start-up is written back exactly as it was stored.
            if (!heldBack_[s].empty()) {
                try {
                    block->set(key, parseBlock(heldBack_[s]));
                    continue;
                } catch (const std::exception&) {
                    // Came from a parsed object: cannot happen; the record is the next best thing.
                }
            }
            // The program count is the loaded plug-in's, told to the browsers; it is no setting to keep.
            Poco::JSON::Object::Ptr stored = slotConfigToJson(slots_[s]);
            stored->remove("programs");
            block->set(key, stored);
        }
    }
    Poco::JSON::Array::Ptr paths = new Poco::JSON::Array;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        for (const std::string& path : scanPaths_) paths->add(path);
    }
    block->set("scan_paths", paths);
    return compact(block);
}

void VstManager::sendVstList(const std::function<void(const std::string&)>& send) const {
    std::lock_guard<std::mutex> lock(listSendMutex_);
    send(compact(vstListJson()));
}

Poco::JSON::Object::Ptr VstManager::vstListJson() const {
    // One lock after the other, never both: the scan thread takes the list mutex alone.
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(listMutex_);
        paths = scanPaths_;
    }
    std::array<VstSlotConfig, kSlotCount> slots;
    {
        std::lock_guard<std::mutex> lock(slotMutex_);
        for (std::size_t s = 0; s < slots.size(); ++s) slots[s] = recordOf(s);
    }
    const std::vector<VstPluginInfo> plugins = getPlugins();
    Poco::JSON::Object::Ptr message = new Poco::JSON::Object;
    message->set("type", "vantorel.vst.list");
    message->set("scanning", scanning());
    Poco::JSON::Array::Ptr pathArray = new Poco::JSON::Array;
    for (const std::string& path : paths) pathArray->add(path);
    message->set("scan_paths", pathArray);
    Poco::JSON::Array::Ptr pluginArray = new Poco::JSON::Array;
    for (const VstPluginInfo& plugin : plugins) pluginArray->add(pluginInfoToJson(plugin));
    message->set("plugins", pluginArray);
    Poco::JSON::Array::Ptr slotArray = new Poco::JSON::Array;
    for (const VstSlotConfig& slot : slots) slotArray->add(slotConfigToJson(slot));
    message->set("slots", slotArray);
    return message;
}

} // namespace vantorel
