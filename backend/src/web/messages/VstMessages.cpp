#include "web/messages/VstMessages.h"

#include "core/LogSanitizer.h"
#include "core/MessageFields.h"
#include "web/messages/MessageRequest.h"
#include "persistence/Settings.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/host/VantorelEngine.h"
#include "vst/VstManager.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

namespace vantorel {

namespace {

Poco::Logger& wsLogger() { return Poco::Logger::get("vantorel.ws"); }

void storeVst(const MessageRequest& request, const VstManager& plugins) {
    if (Settings* settings = request.handler.settings()) settings->setVstJson(plugins.vstConfigJson());
}

void broadcastList(MessageRequest& request, const VstManager& plugins) {
    plugins.sendVstList([&request](const std::string& text) { request.registry().broadcastAll(text); });
}

// The slot the message names, slot 1 when it names none; false (after the warning) when "slot" is no number.
bool slotOf(const MessageRequest& request, std::int32_t& slot) { return request.integer("slot", 1, slot); }

// The loader's text, which quotes paths and may hold any bytes, is cut to this many for the browser.
constexpr std::size_t kShownDetailBytes = 1024;

} // namespace

std::string vstLoadRefusedMessage(int slot, const std::string& path, const VstLoadFailure& failure) {
    Poco::JSON::Object message;
    message.set("detail", sanitizeForLog(failure.detail, kShownDetailBytes));
    message.set("path", path);
    message.set("reason", std::string(refusalCode(failure.refusal)));
    message.set("slot", slot);
    message.set("type", "vantorel.vst.load.refused");
    std::ostringstream out;
    message.stringify(out);
    return out.str();
}

void vstListRequest(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    plugins->sendVstList([&request](const std::string& text) { request.registry().sendTo(request.sender, text); });
}

void vstScan(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    // A scan already running goes on alone; the list still tells the sender that one runs.
    plugins->startScan();
    broadcastList(request, *plugins);
}

void vstScanPathAdd(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    const std::string path = request.optString("path");
    if (path.empty()) return;
    // A folder already listed stays listed once; the scan and the list still follow.
    plugins->addScanPath(path);
    storeVst(request, *plugins);
    plugins->startScan();
    broadcastList(request, *plugins);
}

void vstScanPathRemove(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    const std::string path = request.optString("path");
    if (path.empty()) return;
    plugins->removeScanPath(path);
    storeVst(request, *plugins);
    broadcastList(request, *plugins);
}

void vstSlotLoad(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    std::int32_t slot = 1;
    if (!slotOf(request, slot)) return;
    const std::string path = request.optString("path");
    VstLoadFailure failure;
    bool refused = false;
    if (!path.empty()) {
        // Runs on this sender's worker: its later messages wait for the plug-in, other clients do not.
        // A refused load leaves the slot as it was, which the list shows; the sender is told why after it.
        refused = !plugins->loadPlugin(slot, path, &failure);
        storeVst(request, *plugins);
    }
    broadcastList(request, *plugins);
    if (refused) request.registry().sendTo(request.sender, vstLoadRefusedMessage(slot, path, failure));
}

void vstSlotUnload(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    std::int32_t slot = 1;
    if (!slotOf(request, slot)) return;
    plugins->unloadSlot(slot);
    storeVst(request, *plugins);
    broadcastList(request, *plugins);
}

void vstSlotBypass(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    std::int32_t slot = 1;
    bool bypass = false;
    if (!slotOf(request, slot) || !request.flag("bypass", false, bypass)) return;
    plugins->setBypass(slot, bypass);
    storeVst(request, *plugins);
}

void vstSlotWetDry(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    std::int32_t slot = 1;
    double wet = 1.0;  // a message without a value sets the slot fully wet
    if (!slotOf(request, slot) || !request.number("value", 1.0, wet)) return;
    // Held to the slot's 0..1 before the narrowing, which would be undefined beyond the float range.
    plugins->setWetDry(slot, static_cast<float>(std::clamp(wet, 0.0, 1.0)));
    storeVst(request, *plugins);
}

void vstSlotParamSet(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    std::int32_t slot = 1;
    std::int32_t paramId = 0;
    double given = 0.0;  // a message without a value sets the parameter to 0
    if (!slotOf(request, slot) || !request.integer("paramId", 0, paramId) || !request.number("value", 0.0, given)) {
        return;
    }
    // A value with no float form (1e39) would be stored as a number JSON cannot hold: the plug-in list
    // would no longer parse and the "vst" block could not be saved.
    if (std::fabs(given) > std::numeric_limits<float>::max()) {
        poco_warning(wsLogger(), "vantorel.vst.slot.param.set: value of parameter " + std::to_string(paramId) +
                                     " in slot " + std::to_string(slot) + " is not a finite number -- ignored");
        return;
    }
    // A parameter value is normalised, as the audio path applies it; -1 carries a program number instead.
    const float value = paramId >= 0 ? static_cast<float>(std::clamp(given, 0.0, 1.0)) : static_cast<float>(given);
    // Stored by the host's configuration-changed callback, and only when a plug-in took the value.
    plugins->setParam(slot, paramId, value);
}

void vstSlotPresetSet(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    std::int32_t slot = 1;
    std::int32_t program = 0;
    if (!slotOf(request, slot) || !request.integer("presetIndex", 0, program)) return;
    plugins->setPreset(slot, program);
    storeVst(request, *plugins);
}

} // namespace vantorel
