#include "web/messages/BankMessages.h"
#include "core/LogSanitizer.h"

#include "core/MessageFields.h"
#include "web/messages/MessageReaders.h"
#include "web/messages/MessageRequest.h"
#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/control/BankSwitch.h"
#include "engines/control/FactoryPresets.h"
#include "engines/host/VantorelEngine.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <mutex>
#include <sstream>
#include <vector>

namespace vantorel {

namespace {

Poco::Logger& wsLogger() { return Poco::Logger::get("vantorel.ws"); }

// One bank switch at a time in the whole process, whichever client or thread asked for it.
std::mutex bankSwitchMutex;

bool isBank(const std::string& name) { return name == "music" || name == "speech" || name == "temp"; }

// On the wire slot A is the music bank and slot B the speech bank.
std::string slotBank(const std::string& slot) {
    if (slot == "A") return "music";
    if (slot == "B") return "speech";
    return std::string();
}

std::string bypassStateJson(const VantorelEngine& engine) {
    Poco::JSON::Object state;
    state.set("bypassed", engine.isBypassed());
    state.set("type", "vantorel.bypass.state");
    std::ostringstream out;
    state.stringify(out);
    return out.str();
}

std::string joined(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) {
        if (!text.empty()) text += ",";
        text += id;
    }
    return text;
}

} // namespace

bool switchBank(Settings* settings, VantorelEngine* engine, const std::string& bankName, WsClientRegistry* registry) {
    if (!settings || !engine) return false;
    std::lock_guard<std::mutex> lock(bankSwitchMutex);
    const std::string target = canonicalBankName(bankName);
    if (!isBank(target)) return false;

    std::string current = settings->activeBank();
    if (current.empty()) current = "music";
    // The bank being left keeps the live state, including changes the settings writer has not saved yet.
    if (isBank(current) && current != target) settings->saveBank(current, engine->paramsSnapshotWithChain(), false);

    std::string text = settings->bank(target);
    if (text.empty()) {
        // A bank never stored starts as a copy of what is running now.
        text = engine->paramsSnapshotWithChain();
        settings->saveBank(target, text, true);
    }
    std::vector<std::string> chain;
    parseChainOrder(text, chain);
    switchBankPreset(*engine, text, chain);
    if (!chain.empty()) {
        // The settings keep the normalised order the engine runs, not the bank's raw list.
        settings->setChainOrder(engine->chainOrder());
        if (registry) registry->broadcastAll(engine->chainOrderJson());
    }
    settings->saveBank(target, text, true);

    const BankMeta meta = settings->bankMeta(target);
    // The preset name is an operator's free text: it must not forge or break the line.
    const std::string preset =
        meta.presetName.empty() ? std::string("(no preset)") : sanitizeForLog(meta.presetName, kLoggedTypeBytes);
    poco_information(wsLogger(), "bank switch " + sanitizeForLog(current, kLoggedTypeBytes) + " -> " + target +
                                     ": '" + preset + "'" + (meta.modified ? " (modified)" : ""));
    if (registry) {
        registry->broadcastAll(engine->paramsSnapshot());
        registry->broadcastAll(bankStateJson(settings));
        registry->broadcastAll(presetListJson(settings, factoryPresets()));
    }
    return true;
}

void bypassSet(MessageRequest& request) {
    bool bypass = false;
    bool bypassed = false;
    if (!request.flag("bypass", false, bypass) || !request.flag("bypassed", bypass, bypassed)) return;
    if (Settings* settings = request.handler.settings()) settings->setMasterBypass(bypassed);
    request.engine.setBypass(bypassed);
    request.registry().broadcastAll(bypassStateJson(request.engine));
}

void bypassRequest(MessageRequest& request) { request.registry().sendTo(request.sender, bypassStateJson(request.engine)); }

void bankStateRequest(MessageRequest& request) {
    request.registry().sendTo(request.sender, bankStateJson(request.handler.settings()));
}

void bankSwitch(MessageRequest& request) {
    std::string name = request.optString("bank");
    if (name.empty()) name = slotBank(request.optString("slot"));
    // A name that is no bank, or missing settings, end here without a word.
    switchBank(request.handler.settings(), &request.engine, name, &request.registry());
}

void bankCopy(MessageRequest& request) {
    bool switchTo = false;
    if (!request.flag("switch", false, switchTo)) return;
    Settings* settings = request.handler.settings();
    const std::string from = canonicalBankName(request.optString("from"));
    const std::string to = canonicalBankName(request.optString("to"));
    if (!settings || !isBank(from) || !isBank(to)) return;

    std::string text;
    if (from == settings->activeBank()) {
        // The active bank's stored text may lag behind the live state: store that first.
        text = request.engine.paramsSnapshotWithChain();
        settings->saveBank(from, text, false);
    } else {
        text = settings->bank(from);
    }
    if (text.empty()) return;
    settings->saveBank(to, text, false);
    settings->setBankMeta(to, settings->bankMeta(from));

    if (switchTo) {
        switchBank(settings, &request.engine, to, &request.registry());
    } else {
        request.registry().broadcastAll(bankStateJson(settings));
    }
}

void abStore(MessageRequest& request) {
    Settings* settings = request.handler.settings();
    const std::string slot = request.optString("slot");
    std::string target = slotBank(slot);
    if (target.empty()) target = canonicalBankName(slot);
    if (!settings || !isBank(target)) return;

    const BankMeta meta = settings->bankMeta(settings->activeBank());
    // What runs is what the target now holds: no audio change.
    settings->saveBank(target, request.engine.paramsSnapshotWithChain(), true);
    settings->setBankMeta(target, meta);
    request.registry().broadcastAll(bankStateJson(settings));
    request.registry().broadcastAll(presetListJson(settings, factoryPresets()));
}

void abTrim(MessageRequest&) {}

void chainOrderRequest(MessageRequest& request) {
    request.registry().sendTo(request.sender, request.engine.chainOrderJson());
}

void chainOrderSet(MessageRequest& request) {
    std::vector<std::string> requested;
    if (request.message->isArray("order")) {
        const Poco::JSON::Array::Ptr order = request.message->getArray("order");
        for (std::size_t i = 0; order && i < order->size(); ++i) {
            const Poco::Dynamic::Var element = order->get(static_cast<unsigned>(i));
            if (element.isString()) requested.push_back(element.extract<std::string>());
        }
    }
    const std::vector<std::string> order = request.engine.setChainOrder(requested);

    if (Settings* settings = request.handler.settings()) {
        if (!settings->setChainOrder(order)) {
            poco_warning(wsLogger(), "chain order applied but NOT persisted (settings.json)");
        }
    }
    if (Storage* storage = request.handler.storage()) {
        try {
            storage->logChange(request.peer, "chain", "order", "", joined(order), "ws");
        } catch (...) {
            // The audit row is best effort: the order itself is applied and stored.
        }
    }
    request.registry().broadcastAll(request.engine.chainOrderJson());
    changeEpilogue(request);
}

} // namespace vantorel
