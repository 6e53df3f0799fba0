/*
 * Turns the preset and stage-reload messages into changes to the engine, the settings and the
 * audit log, then broadcasts the new state to clients. A preset's text is looked up among the
 * factory presets first and then among the user presets. Applying a preset goes through the bank
 * switch, then stores the engine's chain order, the active preset and the bank, and broadcasts the
 * parameters, chain order, preset list and bank state. A stage reload whose name starts with "vst"
 * reloads a plug-in slot from the stored plug-in settings; any other stage reloads from the active
 * preset's text. An import stores each preset and only marks the preset list as owed, and
 * sendOwedPresetList sends it later.
 */
#include "web/messages/PresetMessages.h"

#include "web/messages/MessageReaders.h"
#include "web/messages/MessageRequest.h"
#include "web/messages/VstMessages.h"
#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "core/Version.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/control/BankSwitch.h"
#include "engines/control/ChainOrder.h"
#include "engines/control/FactoryPresets.h"
#include "engines/control/PresetApplication.h"
#include "engines/host/VantorelEngine.h"
#include "vst/VstManager.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <array>
#include <cctype>
#include <climits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorel {

namespace {

Poco::Logger& wsLogger() { return Poco::Logger::get("vantorel.ws"); }

// With no indent, Poco's stringify writes the object on a single line. That is the form sent to
// clients and the form in which imported presets are stored.
std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// Cuts client text to kLoggedTypeBytes through sanitizeForLog before it goes into a log line.
std::string forLog(const std::string& clientText) { return sanitizeForLog(clientText, kLoggedTypeBytes); }

// The text of a preset by name: a factory preset (by id or alias) first, else the user preset of that
// name; empty when there is neither.
std::string presetText(const std::string& name, const Settings* settings) {
    // Factory names win, so a user preset with a factory name is never reached here. presetSave
    // and presetImport refuse such names.
    if (const FactoryPreset* factory = findFactoryPreset(name)) return factory->json;
    return settings ? settings->userPreset(name) : std::string();
}

// Names that an exported preset file uses for its own bookkeeping, never for a preset.
bool isExportBookkeeping(const std::string& name) {
    // The empty name is one of these, so an import key "" is skipped.
    static const std::array<std::string, 5> kNames{"", "type", "version", "app", "exported"};
    for (const std::string& reserved : kNames) {
        if (name == reserved) return true;
    }
    return false;
}

// The slot number after "vst": leading blanks allowed, anything after the digits ignored. Throws
// std::invalid_argument without digits and std::out_of_range beyond the int range.
int slotNumberAfterVst(const std::string& name) {
    // Starts after the three letters "vst", which stageReload has already matched. For example,
    // "vst 12abc" skips the blank, reads 1 and then 12, and returns 12.
    std::size_t at = 3;
    while (at < name.size() && (name[at] == ' ' || name[at] == '\t')) ++at;
    if (at >= name.size() || !std::isdigit(static_cast<unsigned char>(name[at])))
        throw std::invalid_argument("no slot number after \"vst\"");
    long long value = 0;
    for (; at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])); ++at) {
        value = value * 10 + (name[at] - '0');
        // Checked after every digit, so the value is at most INT_MAX times 10 plus 9, well inside
        // long long, when the throw happens.
        if (value > INT_MAX) throw std::out_of_range("slot number beyond the integer range");
    }
    return static_cast<int>(value);
}

void reloadPluginSlot(MessageRequest& request, const std::string& name) {
    try {
        // A missing or oversized slot number throws here and ends as a warning in a handler below;
        // nothing is sent to the sender.
        const int slot = slotNumberAfterVst(name);
        VstManager* plugins = request.engine.vstManager();
        Settings* settings = request.handler.settings();
        if (!plugins) return;
        // A refused reload tells the sender why, as a refused load from the plug-in panel does.
        VstLoadFailure failure;
        // Without settings, no reload is tried and the refusal says nothing is stored.
        if (!settings) failure.refusal = VstLoadRefusal::NothingStored;
        if (!settings || !plugins->reloadSlot(slot, settings->vstJson(), &failure)) {
            request.registry().sendTo(request.sender, vstLoadRefusedMessage(slot, failure.storedPath, failure));
            return;
        }
        Poco::JSON::Object update;
        update.set("slot", slotConfigToJson(plugins->getSlotConfig(slot)));
        update.set("type", "vantorel.vst.slot.update");
        // Every client, the sender included, gets the slot's configuration as it now stands.
        request.registry().broadcastAll(compact(update));
        poco_information(wsLogger(), "reloaded settings for VST slot " + std::to_string(slot));
    } catch (const Poco::Exception& e) {
        poco_warning(wsLogger(),
                     "VST slot reload from settings failed: " + sanitizeForLog(e.displayText(), kLoggedPathBytes));
    } catch (const std::exception& e) {
        poco_warning(wsLogger(), "VST slot reload from settings failed: " + sanitizeForLog(e.what(), kLoggedPathBytes));
    } catch (...) {
        poco_warning(wsLogger(), "VST slot reload from settings failed");
    }
}

void reloadOneStage(MessageRequest& request, const std::string& name) {
    Settings* settings = request.handler.settings();
    // What the active preset says, else the active bank as stored, else the house sound.
    const std::string preset = settings ? settings->activeBankPreset() : std::string();
    // For example, if the active preset names one that has since been deleted, presetText gives
    // empty text and the stored bank is used instead. If that is empty too, the factory
    // "signature" preset is used.
    std::string text = preset.empty() ? std::string() : presetText(preset, settings);
    if (text.empty() && settings) text = settings->bank(settings->activeBank());
    if (text.empty()) text = findFactoryPreset("signature")->json;

    if (!reloadStage(request.engine, name, text)) {
        poco_warning(wsLogger(), "failed to reload stage '" + forLog(name) + "'");
        return;
    }
    poco_information(wsLogger(), "reloaded settings for stage '" + forLog(name) + "' from active preset");
    if (Storage* storage = request.handler.storage()) {
        try {
            // A zero result from logChange counts as no row written. It is only warned about and
            // does not stop the broadcast that follows.
            if (storage->logChange(request.peer, "stage", "reload", "", name, "ws") == 0) {
                poco_warning(wsLogger(), "param audit entry not written");
            }
        } catch (const Poco::Exception& e) {
            poco_warning(wsLogger(), "param audit entry not written: " + e.displayText());
        } catch (...) {
            poco_warning(wsLogger(), "param audit entry not written");
        }
    }
    // The snapshot goes to every client before changeEpilogue runs.
    request.registry().broadcastAll(request.engine.paramsSnapshot());
    changeEpilogue(request);
}

} // namespace

void presetListRequest(MessageRequest& request) {
    request.registry().sendTo(request.sender, presetListJson(request.handler.settings(), factoryPresets()));
}

void stageReload(MessageRequest& request) {
    // "kind" takes precedence over "stage"; a message with neither is ignored.
    std::string name = request.optString("kind");
    if (name.empty()) name = request.optString("stage");
    if (name.empty()) return;
    // This is a prefix test, so "vst3" and "vstx" take the plug-in path too. "vstx" then throws
    // for lack of digits and is only logged.
    if (name.rfind("vst", 0) == 0) {
        reloadPluginSlot(request, name);
    } else {
        reloadOneStage(request, name);
    }
}

void presetApply(MessageRequest& request) {
    Settings* settings = request.handler.settings();
    const std::string id = request.optString("id");
    const std::string text = presetText(id, settings);
    if (text.empty()) {
        poco_warning(wsLogger(), "preset apply: unknown preset '" + forLog(id) + "'");
        return;
    }
    std::vector<std::string> chain;
    // parseChainOrder reports whether the preset carries a chain. A preset without one gets the
    // default order.
    const bool carriesChain = parseChainOrder(text, chain);
    if (!carriesChain) chain = defaultChainOrder();
    // Applied as a bank switch is: while audio runs, on a block boundary and crossfaded from the settings
    // heard, with its chain order in the same block.
    switchBankPreset(request.engine, text, chain);
    // What gets stored is the order read back from the engine, not `chain`, so the settings hold
    // what the engine took.
    const std::vector<std::string> order = request.engine.chainOrder();
    if (settings) settings->setChainOrder(order);
    poco_information(wsLogger(), "preset '" + forLog(id) + "': chain order " +
                                     (carriesChain ? "restored from the preset" : "set to default (preset carries none)"));

    if (settings) {
        // The active bank now holds the applied preset, freshly loaded.
        settings->setActivePreset(id, kVersion);
        settings->saveBank(settings->activeBank(), request.engine.paramsSnapshotWithChain(), true);
    }
    if (Storage* storage = request.handler.storage()) {
        try {
            storage->logChange(request.peer, "preset", "apply", "", id, "ws");
        } catch (...) {
            // The audit row is best effort: the preset is applied either way.
        }
    }
    WsClientRegistry& registry = request.registry();
    registry.broadcastAll(request.engine.paramsSnapshot());
    registry.broadcastAll(request.engine.chainOrderJson());
    // The preset list and bank state go out too, because the active preset has changed.
    registry.broadcastAll(presetListJson(settings, factoryPresets()));
    if (settings) registry.broadcastAll(bankStateJson(settings));
}

void presetSave(MessageRequest& request) {
    const std::string name = request.optString("name");
    // Factory names are refused, because presetText looks among the factory presets first and
    // would never reach a user preset with such a name.
    if (name.empty() || findFactoryPreset(name) != nullptr) {
        poco_warning(wsLogger(), "preset save: refused name '" + forLog(name) + "'");
        return;
    }
    Settings* settings = request.handler.settings();
    if (!settings) return;
    // The stored text is the engine's parameters together with its chain order.
    settings->saveUserPreset(name, request.engine.paramsSnapshotWithChain());
    settings->setActivePreset(name, kVersion);
    request.registry().broadcastAll(presetListJson(settings, factoryPresets()));
    request.registry().broadcastAll(bankStateJson(settings));
}

void presetImport(MessageRequest& request) {
    Settings* settings = request.handler.settings();
    int added = 0, replaced = 0, skipped = 0;
    // Both an exported preset file (its presets under "presets") and a plain name-to-preset object.
    const Poco::JSON::Object::Ptr payload =
        request.message->isObject("data") ? request.message->getObject("data") : Poco::JSON::Object::Ptr();
    // With "data": {"presets": {...}} the inner object is read; otherwise "data" itself is. For
    // example, {"data": {"type": "x", "presets": {"A": {...}}}} imports only A.
    const Poco::JSON::Object::Ptr root = payload && payload->isObject("presets") ? payload->getObject("presets") : payload;

    if (!settings || !root) {
        poco_warning(wsLogger(), "preset import: nothing usable in the payload");
    } else {
        // In key order (the parser keeps keys sorted); the texts are stored as they come.
        for (const auto& [name, value] : *root) {
            // Skipped: bookkeeping keys, factory names, and values that are not objects, such as
            // "version": 2 in a plain object.
            if (isExportBookkeeping(name) || findFactoryPreset(name) != nullptr ||
                value.type() != typeid(Poco::JSON::Object::Ptr)) {
                ++skipped;
                continue;
            }
            const auto preset = value.extract<Poco::JSON::Object::Ptr>();
            // Checked before saving, so that a successful save can be counted as added or
            // replaced.
            const bool isNew = settings->userPreset(name).empty();
            // A null object, or a save that reports failure, is counted as skipped.
            if (!preset || !settings->saveUserPreset(name, compact(*preset))) {
                ++skipped;
            } else if (isNew) {
                ++added;
            } else {
                ++replaced;
            }
        }
        poco_information(wsLogger(),
                         Poco::format("preset import: %d added, %d replaced, %d skipped", added, replaced, skipped));
    }

    // The sender always gets the counts, all zero when the payload held nothing usable.
    try {
        Poco::JSON::Object reply;
        reply.set("added", added);
        reply.set("replaced", replaced);
        reply.set("skipped", skipped);
        reply.set("type", "vantorel.preset.import.result");
        request.registry().sendTo(request.sender, compact(reply));
    } catch (const Poco::Exception& e) {
        poco_warning(wsLogger(), "preset import reply not sent: " + e.displayText());
    } catch (...) {
        poco_warning(wsLogger(), "preset import reply not sent");
    }
    // A file arrives as one message per preset: a list per message would send the whole, growing list
    // to every client once per preset.
    request.handler.owePresetList();
}

void sendOwedPresetList(WsHandler& handler) {
    // Without a registry nothing is sent.
    if (!handler.takeOwedPresetList() || !handler.registry()) return;
    try {
        handler.registry()->broadcastAll(presetListJson(handler.settings(), factoryPresets()));
    } catch (const Poco::Exception& e) {
        poco_warning(wsLogger(), "preset list not sent: " + e.displayText());
    } catch (const std::exception& e) {
        poco_warning(wsLogger(), std::string("preset list not sent: ") + e.what());
    }
}

void presetDelete(MessageRequest& request) {
    Settings* settings = request.handler.settings();
    // If settings are missing or the delete reports failure, the message ends quietly with no
    // broadcast.
    if (!settings || !settings->deleteUserPreset(request.optString("name"))) return;
    request.registry().broadcastAll(presetListJson(settings, factoryPresets()));
    request.registry().broadcastAll(bankStateJson(settings));
}

} // namespace vantorel
