#include "web/messages/VstMessages.h"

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

std::string listText(const VstManager& plugins) {
    std::ostringstream out;
    plugins.vstListJson()->stringify(out);
    return out.str();
}

void storeVst(const MessageRequest& request, const VstManager& plugins) {
    if (Settings* settings = request.handler.settings()) settings->setVstJson(plugins.vstConfigJson());
}

void broadcastList(MessageRequest& request, const VstManager& plugins) {
    request.registry().broadcastAll(listText(plugins));
}

int slotOf(const MessageRequest& request) { return getIntOr(request.message, "slot", 1); }

} // namespace

void vstListRequest(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    request.registry().sendTo(request.sender, listText(*plugins));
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
    const std::string path = request.optString("path");
    if (!path.empty()) {
        // Runs on this sender's worker: its later messages wait for the plug-in, other clients do not.
        // A failed load leaves the slot as it was, which the list shows.
        plugins->loadPlugin(slotOf(request), path);
        storeVst(request, *plugins);
    }
    broadcastList(request, *plugins);
}

void vstSlotUnload(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    plugins->unloadSlot(slotOf(request));
    storeVst(request, *plugins);
    broadcastList(request, *plugins);
}

void vstSlotBypass(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    plugins->setBypass(slotOf(request), getBoolOr(request.message, "bypass", false));
    storeVst(request, *plugins);
}

void vstSlotWetDry(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    plugins->setWetDry(slotOf(request), static_cast<float>(getDoubleOr(request.message, "value", 1.0)));
    storeVst(request, *plugins);
}

void vstSlotParamSet(MessageRequest& request) {
    VstManager* plugins = request.engine.vstManager();
    if (plugins == nullptr) return;
    const int slot = slotOf(request);
    const int32_t paramId = getIntOr(request.message, "paramId", 0);
    // A value that is there but is no number (a text that does not parse, null) reads as NaN and is
    // refused below, rather than setting the parameter to a default without a word; a message without a
    // value keeps the default 0.
    const bool hasValue = request.message && request.message->has("value");
    const double given = hasValue ? getDoubleOr(request.message, "value", std::numeric_limits<double>::quiet_NaN()) : 0.0;
    // A value with no float form ("NaN", "inf", 1e39) would be stored as a number JSON cannot hold: the
    // plug-in list would no longer parse and the "vst" block could not be saved.
    if (!std::isfinite(given) || std::fabs(given) > std::numeric_limits<float>::max()) {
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
    plugins->setPreset(slotOf(request), getIntOr(request.message, "presetIndex", 0));
    storeVst(request, *plugins);
}

} // namespace vantorel
