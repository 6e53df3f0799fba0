#include "web/messages/DeviceMessages.h"

#include "persistence/CfgWriter.h"
#include "core/MessageFields.h"
#include "web/messages/MessageRequest.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/host/DeviceRequests.h"
#include "engines/host/VantorelEngine.h"
#include "core/LogSanitizer.h"
#include "streaming/recorder/FileWriter.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace vantorel {

namespace {

// The engine clamps block sizes to this range; the file keeps the clamped count the engine asks for.
constexpr std::uint32_t kMinBufferFrames = 32;
constexpr std::uint32_t kMaxBufferFrames = 8192;

std::string optStringOr(const MessageRequest& request, const std::string& key, const std::string& fallback) {
    return request.message->optValue<std::string>(key, fallback);
}

// Keys are written only for a service that has a configuration file; the writer's answer is not needed:
// a refused value leaves the file as it was.
void storeKeyIn(const std::string& cfgPath, const std::string& key, const std::string& value) {
    if (!cfgPath.empty()) cfgSetKey(cfgPath, key, value);
}

void storeKey(const MessageRequest& request, const std::string& key, const std::string& value) {
    storeKeyIn(request.handler.cfgPath(), key, value);
}

const char* flagText(bool value) { return value ? "true" : "false"; }

std::string compactJson(const Poco::JSON::Object& object) {
    std::ostringstream text;
    object.stringify(text);
    return text.str();
}

void broadcastDeviceList(MessageRequest& request) { request.registry().broadcastAll(request.engine.devicesJson()); }

// Both sides on ASIO: one duplex stream serves them from one device.
bool bothSidesAsio(VantorelEngine& engine) {
    return engine.activeApiName(0) == "asio" && engine.activeApiName(1) == "asio";
}

} // namespace

std::uint32_t requestedBufferFrames(double frames) {
    const double whole = std::trunc(frames);
    constexpr std::uint32_t largest = std::numeric_limits<std::uint32_t>::max();
    if (!(whole >= 0.0) || whole > static_cast<double>(largest)) return largest;
    return static_cast<std::uint32_t>(whole);
}

void devicesListRequest(MessageRequest& request) {
    request.registry().sendTo(request.sender, request.engine.devicesJson());
}

void chooseAudioApi(VantorelEngine& engine, const std::string& cfgPath, const std::string& side,
                    const std::string& api) {
    const auto store = [&cfgPath](const std::string& key, const std::string& value) {
        storeKeyIn(cfgPath, key, value);
    };
    // The file gets the name the engine stores, so that the next start opens the same API; the device
    // keys get what the engine kept: cleared by a change of API, kept by an unchanged one while audio runs.
    const std::string stored = storedApiName(api);
    if (side == "input" || side == "output") {
        const int32_t index = side == "input" ? 0 : 1;
        setSideApi(engine, index, api);
        store(index == 0 ? "vantorel.apiIn" : "vantorel.apiOut", stored);
        store(index == 0 ? "vantorel.deviceIn" : "vantorel.deviceOut", configuredDevice(engine, index));
        return;
    }
    setApi(engine, api);
    // A side key left from an earlier per-side choice would otherwise win over this one at the next start.
    store("vantorel.api", stored);
    store("vantorel.apiIn", stored);
    store("vantorel.apiOut", stored);
    store("vantorel.deviceIn", configuredDevice(engine, 0));
    store("vantorel.deviceOut", configuredDevice(engine, 1));
}

void apiSet(MessageRequest& request) {
    const std::string api = request.optString("api");
    if (api.empty()) return;
    chooseAudioApi(request.engine, request.handler.cfgPath(), request.optString("side"), api);
    broadcastDeviceList(request);
}

void prioritySet(MessageRequest& request) {
    bool realtime = true;
    if (!request.flag("realtime", true, realtime)) return;
    const std::string process = optStringOr(request, "process", "high");
    const std::string thread = optStringOr(request, "thread", "time_critical");
    setPriority(request.engine, realtime, process, thread);
    // What the engine holds after the change: it keeps its texts in place of an empty one, and an empty
    // key would give the next start a priority nobody chose.
    const ConfiguredPriorities held = configuredPriorities(request.engine);
    storeKey(request, "vantorel.realtime", flagText(realtime));
    storeKey(request, "vantorel.processPriority", held.process);
    storeKey(request, "vantorel.threadPriority", held.thread);
    broadcastDeviceList(request);
}

void deviceSet(MessageRequest& request) {
    const std::string side = request.optString("side");
    // An empty name is the system's default device.
    const std::string name = request.optString("name");
    if (side == "input" || side == "output") {
        const int32_t index = side == "input" ? 0 : 1;
        setDevice(request.engine, index, name);
        if (bothSidesAsio(request.engine)) {
            storeKey(request, "vantorel.deviceIn", name);
            storeKey(request, "vantorel.deviceOut", name);
        } else {
            storeKey(request, index == 0 ? "vantorel.deviceIn" : "vantorel.deviceOut", name);
        }
    }
    broadcastDeviceList(request);
}

void bufferSet(MessageRequest& request) {
    double asked = 256.0;
    if (!request.number("frames", 256.0, asked)) return;
    const std::uint32_t frames = requestedBufferFrames(asked);
    setBufferFrames(request.engine, frames);
    storeKey(request, "vantorel.bufferFrames", std::to_string(std::clamp(frames, kMinBufferFrames, kMaxBufferFrames)));
    broadcastDeviceList(request);
}

void resetCounters(MessageRequest& request) {
    request.engine.resetCounters();
    broadcastDeviceList(request);
}

void asrcSet(MessageRequest& request) {
    const std::string mode = optStringOr(request, "mode", "auto");
    setAsrcMode(request.engine, mode);
    // The mode the engine runs: the next start compares the stored text exactly.
    storeKey(request, "vantorel.asrc", storedAsrcMode(mode));
    broadcastDeviceList(request);
}

void fileWriterSet(MessageRequest& request) {
    bool enabled = false;
    if (!request.flag("enabled", false, enabled)) return;
    const std::string path = request.optString("path");
    // A folder the recorder could not write is refused when it is chosen, not an hour later when a
    // segment fails to open there: nothing changes, and the sender is told why. A folder already in use
    // is not judged again (switching recording on or off keeps it; the status says when it fails).
    Poco::JSON::Object result;
    result.set("type", "vantorel.fileWriter.result");
    result.set("path", path);
    if (const FileWriter* recorder = request.engine.fileWriter()) {
        const std::string current = recorder->resolvedFolder();
        const std::string wanted = path.empty() ? recorder->defaultFolder() : path;
        const std::string refusal = wanted == current ? std::string() : recorder->folderRefusal(path);
        if (!refusal.empty()) {
            poco_warning(Poco::Logger::get("vantorel.ws"),
                         "vantorel.fileWriter.set from " + request.peer + ": cannot record in '" +
                             sanitizeForLog(wanted, kLoggedPathBytes) + "' (" +
                             sanitizeForLog(refusal, kLoggedPathBytes) + ") -- nothing changed");
            result.set("ok", false);
            result.set("error", refusal);
            request.registry().sendTo(request.sender, compactJson(result));
            return;
        }
    }
    request.engine.setFileWriter(enabled, path);
    storeKey(request, "vantorel.fileWriter.enabled", flagText(enabled));
    storeKey(request, "vantorel.fileWriter.path", path);
    result.set("ok", true);
    request.registry().sendTo(request.sender, compactJson(result));
    broadcastDeviceList(request);
}

} // namespace vantorel
