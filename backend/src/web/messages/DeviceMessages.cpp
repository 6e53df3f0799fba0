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

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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

// The recorder's choices one at a time, whichever client sends them: a choice that carries its base
// compares and changes in one step, so that no other change slips in between.
std::mutex recorderChoiceMutex;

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
    // With a "base" the sender's form names what it changed and what those fields held when the form was
    // filled: a field it leaves out keeps what is in force, and a field another client changed since (to
    // something else than this one asks for) refuses the whole message, so that no form puts back what it
    // happened to show. Without one (an older page, a script) both fields are taken as sent, a missing one
    // as off or the default folder.
    const Poco::JSON::Object::Ptr base = request.message->isObject("base") ? request.message->getObject("base") : nullptr;
    std::lock_guard<std::mutex> lock(recorderChoiceMutex);
    const EngineConfig::FileWriterConfig current = request.engine.fileWriterChoice();
    bool enabled = false;
    if (base && !request.message->has("enabled")) {
        enabled = current.enabled;
    } else if (!request.flag("enabled", false, enabled)) {
        return;
    }
    const std::string path = base && !request.message->has("path") ? current.path : request.optString("path");
    // A folder the recorder could not write is refused when it is chosen, not an hour later when a
    // segment fails to open there: nothing changes, and the sender is told why. A folder already in use
    // is not judged again (switching recording on or off keeps it; the status says when it fails).
    Poco::JSON::Object result;
    result.set("type", "vantorel.fileWriter.result");
    result.set("path", path);
    result.set("enabled", enabled);
    const auto refuse = [&](const Poco::JSON::Object& why) {
        for (const auto& [key, value] : why) result.set(key, value);
        result.set("ok", false);
        request.registry().sendTo(request.sender, compactJson(result));
    };
    if (base) {
        std::vector<std::string> changed;
        bool wasEnabled = false;
        if (readFlag(base, "enabled", wasEnabled) == FlagField::Flag && wasEnabled != current.enabled &&
            enabled != current.enabled)
            changed.emplace_back("enabled");
        if (base->has("path") && base->optValue<std::string>("path", "") != current.path && path != current.path)
            changed.emplace_back("path");
        if (!changed.empty()) {
            std::string names;
            for (const std::string& name : changed) names += (names.empty() ? "" : ", ") + name;
            poco_information(Poco::Logger::get("vantorel.ws"),
                             "vantorel.fileWriter.set from " + request.peer + ": nothing changed -- another client "
                                                                              "changed the recorder's " +
                                 names + " since this one's form was filled");
            Poco::JSON::Object why;
            Poco::JSON::Array::Ptr fields = new Poco::JSON::Array;
            for (const std::string& name : changed) fields->add(name);
            why.set("changed", fields);
            why.set("code", "changed_elsewhere");
            why.set("error", "another client changed the recorder's " + names + " since this form was filled");
            Poco::JSON::Object::Ptr inForce = new Poco::JSON::Object;
            inForce->set("enabled", current.enabled);
            inForce->set("path", current.path);
            why.set("in_force", inForce);
            refuse(why);
            return;
        }
    }
    if (const FileWriter* recorder = request.engine.fileWriter()) {
        const std::string inUse = recorder->resolvedFolder();
        const std::string wanted = path.empty() ? recorder->defaultFolder() : path;
        const RecorderProblem refusal = wanted == inUse ? RecorderProblem{} : recorder->folderRefusal(path);
        if (!refusal.empty()) {
            poco_warning(Poco::Logger::get("vantorel.ws"),
                         "vantorel.fileWriter.set from " + request.peer + ": cannot record in '" +
                             sanitizeForLog(wanted, kLoggedPathBytes) + "' (" +
                             sanitizeForLog(refusal.text, kLoggedPathBytes) + ") -- nothing changed");
            Poco::JSON::Object why;
            why.set("args", refusal.args());
            why.set("code", refusal.code);
            why.set("error", refusal.text);
            refuse(why);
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
