/*
 * Parses each incoming WebSocket text as a JSON object and routes it by its "type" member. Ping
 * and the two layout types are answered without the DSP engine. Every other accepted type must
 * start with "vantorel." and is looked up in a fixed catalogue whose handlers each receive a
 * MessageRequest holding the handler, engine, parsed message, sender and peer. The stage handlers
 * set values on the engine, tell the other clients through the request's notifier and end with
 * changeEpilogue; some also broadcast a full parameter snapshot or the solo state. Malformed,
 * untyped and unknown messages are logged and dropped, and an exception from a handler is logged
 * without ending the connection.
 */
#include "web/messages/MessageDispatcher.h"

#include "web/messages/BankMessages.h"
#include "web/messages/DeviceMessages.h"
#include "web/messages/PresetMessages.h"
#include "web/messages/StreamMessages.h"
#include "web/messages/VstMessages.h"
#include "web/messages/MessageRequest.h"

#include "web/messages/MessageReaders.h"
#include "core/JsonText.h"
#include "persistence/Settings.h"
#include "persistence/Storage.h"
#include "web/WsClientRegistry.h"
#include "web/LogLimiter.h"
#include "web/WsHandler.h"
#include "engines/control/FactoryPresets.h"
#include "engines/host/VantorelEngine.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

namespace vantorel {

namespace {

// The parser's complaint may quote part of the message: it gets a longer limit in the log than the
// other client-supplied texts.
constexpr std::size_t kLoggedParseErrorBytes = 160;

// A library's failure text may quote what the client sent (a number that did not parse, a JSON byte).
std::string failureText(const std::string& text) { return sanitizeForLog(text, kLoggedParseErrorBytes); }

// Every warning in this file goes to this one named logger; Poco::Logger::get hands back the same
// shared logger for the same name on each call.
Poco::Logger& wsLogger() { return Poco::Logger::get("vantorel.ws"); }

// stringify without an indent argument writes the whole object on a single line, which is the form
// each outgoing frame takes.
std::string compact(const Poco::JSON::Object& object) {
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

// Wall-clock milliseconds since the Unix epoch, used only as the pong's "ts" so the browser can
// compare it with its own clock.
std::int64_t nowMillisSinceEpoch() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The top level of the text as an object, or null with the parser's complaint in `error`.
Poco::JSON::Object::Ptr parseObject(const std::string& text, std::string& error) {
    // Both exception branches leave the caller with null and a complaint, so parsing never throws
    // out of this function.
    try {
        // An integer beyond 64 bits stays the huge number it is rather than wrapping into a valid index.
        const Poco::Dynamic::Var root = parseJson(text);
        // An array, string or number at the top level parses without error but fails this check
        // and gets the fixed complaint below.
        if (root.type() == typeid(Poco::JSON::Object::Ptr)) {
            auto object = root.extract<Poco::JSON::Object::Ptr>();
            // A null object pointer is treated like any other value that is not an object.
            if (object) return object;
        }
        error = "top level is not an object";
    } catch (const Poco::Exception& e) {
        error = e.displayText();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return nullptr;
}

// --- Layouts (no engine needed) ------------------------------------------------------------------------

void layoutRequest(WsHandler& handler, WsSocketKey sender, const std::string& peer) {
    // Without storage there is no reply at all, not even the null layout.
    Storage* storage = handler.storage();
    if (!storage) return;
    try {
        // A client without a stored layout, and a database that failed to read, both get null: the
        // browser then keeps its default layout.
        const std::optional<std::string> layout = storage->loadLayout(peer);
        Poco::JSON::Object reply;
        // An empty Var is written as JSON null in the reply.
        reply.set("json", layout ? Poco::Dynamic::Var(*layout) : Poco::Dynamic::Var());
        reply.set("type", "vantorel.layout");
        handler.registry()->sendTo(sender, compact(reply));
    } catch (const Poco::Exception& e) {
        poco_warning(wsLogger(), "layout.request: " + failureText(e.displayText()));
    }
}

// Layouts are keyed by the peer string, so each peer reads back only what it saved.
void layoutSave(WsHandler& handler, const Poco::JSON::Object& message, const std::string& peer) {
    Storage* storage = handler.storage();
    if (!storage) return;
    try {
        // Stored as the browser sent it: only the browser reads it back.
        const std::string json = message.optValue<std::string>("json", std::string());
        // An absent or empty "json" member saves nothing, so an existing stored layout is kept
        // rather than cleared.
        if (!json.empty()) storage->saveLayout(peer, json);
    } catch (const Poco::Exception& e) {
        poco_warning(wsLogger(), "layout.save: " + failureText(e.displayText()));
    }
}

// --- Stage parameters ----------------------------------------------------------------------------------

// One stage setter by kind. The multiband stages report whether a split pushed its neighbours; for the
// others that never happens.
struct StageParamRoute {
    // Compared by exact string equality with the message's "kind".
    std::string_view kind;
    // A captureless lambda converts to this plain function pointer, which is what lets the table
    // below be constexpr.
    bool (*set)(VantorelEngine&, std::string_view, double);
};

// Plain routes always return false, so paramsSet never broadcasts a snapshot for these stages.
#define VANTOREL_PLAIN_ROUTE(kind, setter) \
    StageParamRoute { kind, [](VantorelEngine& e, std::string_view k, double v) { e.setter(k, v); return false; } }
// Split routes pass on the setter's own answer about whether neighbouring splits moved.
#define VANTOREL_SPLIT_ROUTE(kind, setter) \
    StageParamRoute { kind, [](VantorelEngine& e, std::string_view k, double v) { return e.setter(k, v); } }

// Matched in this order; "eq", "dyneq" and "msc" have band and side messages of their own.
constexpr std::array<StageParamRoute, 22> kStageParamRoutes{{
    VANTOREL_PLAIN_ROUTE("subsonic", setSubsonicParam),
    VANTOREL_PLAIN_ROUTE("dehum", setDehumParam),
    VANTOREL_PLAIN_ROUTE("declip", setDeclipParam),
    VANTOREL_PLAIN_ROUTE("dehiss", setDehissParam),
    VANTOREL_PLAIN_ROUTE("phase", setPhaseParam),
    VANTOREL_PLAIN_ROUTE("desser", setDesserParam),
    VANTOREL_SPLIT_ROUTE("mbagc", setMbagcParam),
    VANTOREL_PLAIN_ROUTE("stereo", setStereoParam),
    VANTOREL_PLAIN_ROUTE("bassmono", setBassMonoParam),
    VANTOREL_SPLIT_ROUTE("mbc", setMbcParam),
    VANTOREL_PLAIN_ROUTE("softclip", setSoftclipParam),
    VANTOREL_PLAIN_ROUTE("brickwall", setBrickwallParam),
    VANTOREL_PLAIN_ROUTE("glue", setGlueParam),
    VANTOREL_PLAIN_ROUTE("expander", setExpanderParam),
    VANTOREL_PLAIN_ROUTE("agc", setAgcParam),
    VANTOREL_PLAIN_ROUTE("delos", setDelosParam),
    VANTOREL_PLAIN_ROUTE("bassdrive", setBassdriveParam),
    VANTOREL_PLAIN_ROUTE("bassmax", setBassmaxParam),
    VANTOREL_PLAIN_ROUTE("natdyn", setNatdynParam),
    VANTOREL_PLAIN_ROUTE("truebass", setTruebassParam),
    VANTOREL_PLAIN_ROUTE("exciter", setExciterParam),
    VANTOREL_SPLIT_ROUTE("autoeq", setAutoeqParam),
}};

#undef VANTOREL_PLAIN_ROUTE
#undef VANTOREL_SPLIT_ROUTE

// kind and key default to empty strings, and an empty kind matches no route and is logged as
// unknown. A "value" that is present but not a number stops here, before any lookup; an absent one
// sets 0.0.
void paramsSet(MessageRequest& request) {
    const std::string kind = request.optString("kind");
    const std::string key = request.optString("key");
    double value = 0.0;
    if (!request.number("value", 0.0, value)) return;

    const StageParamRoute* route = nullptr;
    // Linear scan of the 22 routes; the first exact match wins.
    for (const StageParamRoute& candidate : kStageParamRoutes) {
        if (candidate.kind == kind) {
            route = &candidate;
            break;
        }
    }
    // An unknown kind changes nothing and sends nothing, not even the epilogue.
    if (!route) {
        poco_warning(wsLogger(), "vantorel.params.set: unknown kind '" + sanitizeForLog(kind, kLoggedTypeBytes) + "'");
        return;
    }

    // The key is passed on unchecked; what an unknown key does is up to each engine setter.
    const bool splitsMoved = route->set(request.engine, key, value);
    // Sent whether or not the stage has the key: the other clients show what was asked for.
    request.notifier.notify(kind, key, value, -1, -1);
    // The single param.changed above names only one key, so when neighbours moved every client,
    // the sender included, gets the whole snapshot to see the pushed splits.
    if (splitsMoved) {
        poco_information(wsLogger(), "vantorel.params.set: " + kind + "." + sanitizeForLog(key, kLoggedTypeBytes) +
                                         " pushed neighbouring splits -- broadcasting snapshot");
        request.registry().broadcastAll(request.engine.paramsSnapshot());
    }
    // Runs after the engine change and the notifications, so the snapshot the settings take and
    // the modified mark follow the new value.
    changeEpilogue(request);
}

// An absent "on" turns the stage on. The kind is not checked here: any string reaches the engine
// and is notified as given.
void enabledSet(MessageRequest& request) {
    const std::string kind = request.optString("kind");
    bool on = true;
    if (!request.flag("on", true, on)) return;
    request.engine.setStageEnabled(kind, on);
    request.notifier.notify(kind, "enabled", on, -1, -1);
    changeEpilogue(request);
}

// The band messages all read (band, key, value), call the engine and tell the others under the kind.
template <void (VantorelEngine::*Setter)(int32_t, std::string_view, double)>
void bandSet(MessageRequest& request, const char* kind) {
    // band defaults to -1 when absent and is passed to the engine as it is; notify then leaves
    // "band" out of the broadcast because it is negative.
    std::int32_t band = -1;
    double value = 0.0;
    // A band or value of the wrong type returns before the key is read, so nothing changes and
    // nothing is sent.
    if (!request.integer("band", -1, band) || !request.number("value", 0.0, value)) return;
    const std::string key = request.optString("key");
    (request.engine.*Setter)(band, key, value);
    request.notifier.notify(kind, key, value, band, -1);
    changeEpilogue(request);
}

// Each wrapper differs only in the engine setter and the kind that the other clients see.
void eqBandSet(MessageRequest& r) { bandSet<&VantorelEngine::setEqBandParam>(r, "eq"); }
void mbagcBandSet(MessageRequest& r) { bandSet<&VantorelEngine::setMbagcBandParam>(r, "mbagc"); }
void dyneqBandSet(MessageRequest& r) { bandSet<&VantorelEngine::setDyneqBandParam>(r, "dyneq"); }
void autoeqBandSet(MessageRequest& r) { bandSet<&VantorelEngine::setAutoeqBandParam>(r, "autoeq"); }
void dehissBandSet(MessageRequest& r) { bandSet<&VantorelEngine::setDehissBandParam>(r, "dehiss"); }
void mbcBandSet(MessageRequest& r) { bandSet<&VantorelEngine::setMbcBandParam>(r, "mbc"); }

// Sends no param.changed; after learning, every client, the sender included, gets the full
// snapshot.
void autoeqLearn(MessageRequest& request) {
    request.engine.learnAutoeqTarget();
    request.registry().broadcastAll(request.engine.paramsSnapshot());
    changeEpilogue(request);
}

// side defaults to -1 when absent; the band slot of the notification is always -1, so only "side"
// can appear.
void mscSideSet(MessageRequest& request) {
    std::int32_t side = -1;
    double value = 0.0;
    if (!request.integer("side", -1, side) || !request.number("value", 0.0, value)) return;
    const std::string key = request.optString("key");
    request.engine.setMscSideParam(side, key, value);
    request.notifier.notify("msc", key, value, -1, side);
    changeEpilogue(request);
}

// The kind is always "eq" and the key is always "enabled", with the band set so the other clients
// toggle the right band.
void eqBandEnabledSet(MessageRequest& request) {
    std::int32_t band = -1;
    bool on = true;
    if (!request.integer("band", -1, band) || !request.flag("on", true, on)) return;
    request.engine.setEqBandEnabled(band, on);
    request.notifier.notify("eq", "enabled", on, band, -1);
    changeEpilogue(request);
}

// Only the asker gets the snapshot, and there is no epilogue because nothing changed.
void snapshotRequest(MessageRequest& request) { request.registry().sendTo(request.sender, request.engine.paramsSnapshot()); }

// --- Solo ------------------------------------------------------------------------------------------------

void soloSet(MessageRequest& request) {
    const std::string kind = request.optString("kind");
    std::int32_t band = -1;  // -1: no band of the kind soloed
    // A band of the wrong type returns before the engine is touched; an absent band means -1,
    // which unsolos the kind.
    if (!request.integer("band", -1, band)) return;
    // false from setSolo is taken to mean an unknown kind: ownership is left as it was and nothing
    // is broadcast.
    if (!request.engine.setSolo(kind, band)) {
        poco_warning(wsLogger(), "vantorel.solo.set: unknown kind '" + sanitizeForLog(kind, kLoggedTypeBytes) + "'");
        return;
    }
    // The owner's solos are switched off when it disconnects; it stays the owner even when the band was
    // out of range and the engine switched the solo off.
    request.registry().setSoloOwner(kind, band >= 0 ? request.sender : nullptr);
    // Every client, the sender included, gets the new solo state.
    request.registry().broadcastAll(request.engine.soloJson());
}

void soloRequest(MessageRequest& request) { request.registry().sendTo(request.sender, request.engine.soloJson()); }

// --- Meters ------------------------------------------------------------------------------------------------

// New input and output loudness measurements; the clients see them in the next meter ticks.
void metersReset(MessageRequest& request) { request.engine.resetLoudness(); }

// --- Catalogue -------------------------------------------------------------------------------------------

struct CatalogueEntry {
    // Exact message type that selects this entry.
    std::string_view type;
    // Handler that gets the request; it returns nothing and reports failure only by throwing or by
    // logging.
    void (*handle)(MessageRequest&);
};

// The messages that need the engine, in dispatch order. Matching is by exact type only.
constexpr std::array kCatalogue{
    CatalogueEntry{"vantorel.params.set", paramsSet},
    CatalogueEntry{"vantorel.enabled.set", enabledSet},
    CatalogueEntry{"vantorel.eq.band.set", eqBandSet},
    CatalogueEntry{"vantorel.mbagc.band.set", mbagcBandSet},
    CatalogueEntry{"vantorel.dyneq.band.set", dyneqBandSet},
    CatalogueEntry{"vantorel.autoeq.band.set", autoeqBandSet},
    CatalogueEntry{"vantorel.autoeq.learn", autoeqLearn},
    CatalogueEntry{"vantorel.dehiss.band.set", dehissBandSet},
    CatalogueEntry{"vantorel.msc.side.set", mscSideSet},
    CatalogueEntry{"vantorel.mbc.band.set", mbcBandSet},
    CatalogueEntry{"vantorel.eq.band.enabled.set", eqBandEnabledSet},
    CatalogueEntry{"vantorel.params.snapshot.request", snapshotRequest},
    CatalogueEntry{"vantorel.solo.set", soloSet},
    CatalogueEntry{"vantorel.solo.request", soloRequest},
    CatalogueEntry{"vantorel.meters.reset", metersReset},
    CatalogueEntry{"vantorel.devices.list.request", devicesListRequest},
    CatalogueEntry{"vantorel.api.set", apiSet},
    CatalogueEntry{"vantorel.priority.set", prioritySet},
    CatalogueEntry{"vantorel.device.set", deviceSet},
    CatalogueEntry{"vantorel.buffer.set", bufferSet},
    CatalogueEntry{"vantorel.device.reset_counters", resetCounters},
    CatalogueEntry{"vantorel.audio.reset_counters", resetCounters},
    CatalogueEntry{"vantorel.asrc.set", asrcSet},
    CatalogueEntry{"vantorel.fileWriter.set", fileWriterSet},
    CatalogueEntry{"vantorel.bypass.set", bypassSet},
    CatalogueEntry{"vantorel.bypass.request", bypassRequest},
    CatalogueEntry{"vantorel.bank.state.request", bankStateRequest},
    CatalogueEntry{"vantorel.ab.state.request", bankStateRequest},
    CatalogueEntry{"vantorel.bank.switch", bankSwitch},
    CatalogueEntry{"vantorel.ab.switch", bankSwitch},
    CatalogueEntry{"vantorel.bank.copy", bankCopy},
    CatalogueEntry{"vantorel.ab.store", abStore},
    CatalogueEntry{"vantorel.ab.trim", abTrim},
    CatalogueEntry{"vantorel.preset.list.request", presetListRequest},
    CatalogueEntry{"vantorel.stage.reload", stageReload},
    CatalogueEntry{"vantorel.filter.reload", stageReload},
    CatalogueEntry{"vantorel.preset.apply", presetApply},
    CatalogueEntry{"vantorel.preset.save", presetSave},
    CatalogueEntry{"vantorel.preset.import", presetImport},
    CatalogueEntry{"vantorel.preset.delete", presetDelete},
    CatalogueEntry{"vantorel.chain.order.request", chainOrderRequest},
    CatalogueEntry{"vantorel.chain.order.set", chainOrderSet},
    CatalogueEntry{"vantorel.streams.list.request", streamsListRequest},
    CatalogueEntry{"vantorel.stream.set", streamSet},
    CatalogueEntry{"vantorel.stream.toggle", streamToggle},
    CatalogueEntry{"vantorel.stream.reset", streamReset},
    CatalogueEntry{"vantorel.metadata.get", metadataGet},
    CatalogueEntry{"vantorel.metadata.set", metadataSet},
    CatalogueEntry{"vantorel.metadata.config.set", metadataConfigSet},
    CatalogueEntry{"vantorel.vst.list.request", vstListRequest},
    CatalogueEntry{"vantorel.vst.scan", vstScan},
    CatalogueEntry{"vantorel.vst.scanpath.add", vstScanPathAdd},
    CatalogueEntry{"vantorel.vst.scanpath.remove", vstScanPathRemove},
    CatalogueEntry{"vantorel.vst.slot.load", vstSlotLoad},
    CatalogueEntry{"vantorel.vst.slot.unload", vstSlotUnload},
    CatalogueEntry{"vantorel.vst.slot.bypass", vstSlotBypass},
    CatalogueEntry{"vantorel.vst.slot.wetDry", vstSlotWetDry},
    CatalogueEntry{"vantorel.vst.slot.param.set", vstSlotParamSet},
    CatalogueEntry{"vantorel.vst.slot.preset.set", vstSlotPresetSet},
};

// Linear scan, first match wins. Several types share one handler (the bank and ab aliases, stage
// and filter reload, device and audio counter resets), so renaming one type leaves its alias
// working.
const CatalogueEntry* findEntry(const std::string& type) {
    for (const CatalogueEntry& entry : kCatalogue) {
        if (entry.type == type) return &entry;
    }
    return nullptr;
}

// Sent only to the sender. It is handled before the engine check, so keep-alives go on working
// when the engine failed to start.
void replyPong(WsHandler& handler, WsSocketKey sender) {
    Poco::JSON::Object pong;
    pong.set("ts", static_cast<Poco::Int64>(nowMillisSinceEpoch()));
    pong.set("type", "pong");
    handler.registry()->sendTo(sender, compact(pong));
}

} // namespace

// The caller keeps ownership of socket; only its raw pointer is used, as the key that names the
// sender to the registry and the notifier.
void dispatchMessage(WsHandler& handler, const std::string& text, const std::shared_ptr<WsChannel>& socket,
                     const std::string& peer) {
    Poco::Logger& logger = wsLogger();
    const WsSocketKey sender = socket.get();

    std::string parseError;
    const Poco::JSON::Object::Ptr message = parseObject(text, parseError);
    if (!message) {
        // The level check comes first so the warning text is built only when warnings are on. The
        // rate-limit key carries the peer, so one noisy client does not silence warnings about the
        // others.
        if (logger.warning()) {
            warnRateLimited(logger, "malformed|" + peer,
                            "WebSocket message from " + peer + " dropped: not a JSON object (" +
                                sanitizeForLog(parseError, kLoggedParseErrorBytes) + ")");
        }
        return;
    }

    // A "type" that is absent or not a string gives the empty default, which the check below
    // drops.
    const std::string type = message->optValue<std::string>("type", std::string());
    // What the browser asks after an import sees the imported presets listed.
    if (type != "vantorel.preset.import") sendOwedPresetList(handler);
    if (type.empty()) {
        if (logger.warning()) {
            warnRateLimited(logger, "notype|" + peer,
                            "WebSocket message from " + peer + " dropped: it has no \"type\"");
        }
        return;
    }

    // The keep-alive and the layouts work without an engine.
    if (type == "ping") {
        // The engine-free types return straight away and never reach the catalogue.
        replyPong(handler, sender);
        return;
    }
    if (type == "vantorel.layout.request") {
        // The layout is looked up by peer, and the reply goes to this sender only.
        layoutRequest(handler, sender, peer);
        return;
    }
    if (type == "vantorel.layout.save") {
        // The whole message is passed on, since the layout text is one of its members.
        layoutSave(handler, *message, peer);
        return;
    }

    // rfind from position 0 only tests the prefix. Types outside "vantorel." are reported unknown
    // whether or not the engine is running.
    if (type.rfind("vantorel.", 0) != 0) {
        warnUnknownType(logger, type, peer);
        return;
    }

    // Checked before the catalogue lookup, so a known type and a misspelt one are dropped the same
    // way while the engine is down.
    VantorelEngine* engine = handler.engine();
    if (!engine) {
        if (logger.warning()) {
            warnRateLimited(logger, "noengine|" + peer,
                            "WebSocket message \"" + sanitizeForLog(type, kLoggedTypeBytes) + "\" from " + peer +
                                " dropped: the DSP engine did not start (\"vantorel engine ctor failed\" earlier in "
                                "this log says why)");
        }
        return;
    }

    const CatalogueEntry* entry = findEntry(type);
    // A "vantorel." type missing from the catalogue gets the same warning as a foreign prefix.
    if (!entry) {
        warnUnknownType(logger, type, peer);
        return;
    }

    // A failing message is logged and ends there; what it did before the failure stays done, and the
    // connection carries on with the next message.
    try {
        // The notifier leaves the sender out of param.changed broadcasts. The request exists only
        // for this call, so handlers must not keep references to it.
        MessageRequest request{handler, *engine, message, sender, peer, ParamChangedNotifier{handler.registry(), sender}};
        entry->handle(request);
    } catch (const Poco::Exception& e) {
        // Poco exceptions give their displayText, other standard exceptions give what(); anything
        // else is not caught here.
        poco_warning(logger, "vantorel dispatch: " + failureText(e.displayText()));
    } catch (const std::exception& e) {
        poco_warning(logger, "vantorel dispatch std: " + failureText(e.what()));
    }
}

} // namespace vantorel
