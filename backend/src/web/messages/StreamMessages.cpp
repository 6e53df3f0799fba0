#include "web/messages/StreamMessages.h"

#include "core/MessageFields.h"
#include "web/messages/MessageRequest.h"
#include "persistence/Settings.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/host/VantorelEngine.h"
#include "streaming/EncoderSettingCheck.h"
#include "streaming/MetadataConfig.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamConfig.h"
#include "streaming/StreamManager.h"
#include "streaming/StreamMetadata.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <array>
#include <mutex>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

namespace vantorel {

namespace {

template <typename Json>
std::string compact(const Json& json) {
    std::ostringstream out;
    json.stringify(out);
    return out.str();
}

// The "config" member when it is an object; absent, another kind, or anything failing while taking it
// all count as no configuration.
Poco::JSON::Object::Ptr configMember(const MessageRequest& request) {
    try {
        return request.message->getObject("config");
    } catch (...) {
        return nullptr;
    }
}

Poco::Logger& wsLogger() { return Poco::Logger::get("vantorel.ws"); }

// The changes of the outputs one at a time, whichever client sends them: a save that carries its base
// compares and changes in one step, so that no other change slips in between.
std::mutex outputChangeMutex;

const StreamConnection* connectionOf(const StreamManager& streams, std::int32_t id) {
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        const StreamConnection* connection = streams.connection(slot);
        if (connection != nullptr && connection->config().id == id) return connection;
    }
    return nullptr;
}

// A configuration as the browsers see it: a stored password as the mask.
Poco::JSON::Object::Ptr shownConfig(const StreamConfig& config) {
    Poco::JSON::Object::Ptr json = config.toJson();
    if (!config.password.empty()) json->set("password", std::string(StreamManager::kPasswordMask));
    return json;
}

// The members of a sent configuration that the output no longer holds as the sender's editor had them:
// the sent values with the base's in their place (the values before the editor's edits), read as a
// configuration is read, against the output's configuration as the browsers see it. Members that are no
// setting of an output are passed over.
std::vector<std::string> changedMeanwhile(const Poco::JSON::Object& sent, const Poco::JSON::Object& base,
                                          const StreamConfig& current) {
    Poco::JSON::Object::Ptr before = new Poco::JSON::Object(sent);
    for (const auto& [key, value] : base) before->set(key, value);
    StreamConfig expected = streamConfigFromJson(before);
    expected.host = withoutOuterBlanks(expected.host);
    const Poco::JSON::Object::Ptr expectedJson = expected.toJson();
    const Poco::JSON::Object::Ptr currentJson = shownConfig(current);
    std::vector<std::string> changed;
    for (const auto& [key, value] : *before) {
        if (!currentJson->has(key)) continue;
        if (expectedJson->get(key).toString() != currentJson->get(key).toString()) changed.push_back(key);
    }
    return changed;
}

// The answer to a save that carried its base, for its sender alone.
// Why a save was refused, beside its words: a reason code and the field it concerns, for the page to word.
struct SaveRefusal {
    std::string error;
    // "not_a_number", "not_a_flag", "unsafe_text", "no_such_output", "no_config", and the encoder's refusals
    // "sample_rate_unsupported" and "aac_bitrate_refused" (with "args": the values their words name)
    std::string code;
    std::string field;
    FailureArgs args;
};

void replySetResult(MessageRequest& request, const StreamManager& streams, std::int32_t id, const SaveRefusal& refusal,
                    const std::vector<std::string>& changed) {
    const std::string& error = refusal.error;
    Poco::JSON::Object reply;
    if (!refusal.code.empty()) reply.set("code", refusal.code);
    if (!refusal.field.empty()) reply.set("field", refusal.field);
    if (!refusal.args.empty()) reply.set("args", refusal.args.toJson());
    if (!changed.empty()) {
        reply.set("code", "changed_elsewhere");
        Poco::JSON::Array::Ptr names = new Poco::JSON::Array;
        for (const std::string& name : changed) names->add(name);
        reply.set("changed", names);
    }
    if (const StreamConnection* connection = connectionOf(streams, id)) reply.set("config", shownConfig(connection->config()));
    if (!error.empty()) reply.set("error", error);
    reply.set("id", id);
    reply.set("ok", error.empty() && changed.empty());
    reply.set("type", "vantorel.stream.set.result");
    request.registry().sendTo(request.sender, compact(reply));
}

// The title sources' changes one at a time, whichever client sends them: a change that carries its base
// compares and changes in one step.
std::mutex titleSourcesChangeMutex;

// The fields of the title sources that another client changed since the sender's form was filled: those
// named in `base` whose value there (read as the configuration reads it) is no longer in force, unless
// what is in force is what the sender asks for anyway.
std::vector<std::string> titleSourcesChangedMeanwhile(const Poco::JSON::Object& base, const MetadataConfig& current,
                                                      const MetadataConfig& asked) {
    const Poco::JSON::Object::Ptr currentJson = metadataConfigToJson(current);
    const Poco::JSON::Object::Ptr askedJson = metadataConfigToJson(asked);
    std::vector<std::string> changed;
    for (const auto& [key, value] : base) {
        if (!currentJson->has(key)) continue;
        Poco::JSON::Object::Ptr before = metadataConfigToJson(current);
        before->set(key, value);
        const std::string was = metadataConfigToJson(metadataConfigFromJson(before))->get(key).toString();
        const std::string now = currentJson->get(key).toString();
        if (was != now && askedJson->get(key).toString() != now) changed.push_back(key);
    }
    return changed;
}

void storeStreams(const MessageRequest& request, const StreamManager& streams) {
    if (Settings* settings = request.handler.settings()) settings->setStreamsJson(streams.configsJson());
}

void broadcastDeviceList(MessageRequest& request) { request.registry().broadcastAll(request.engine.devicesJson()); }

// Browsers only ever see a stored password as the mask: a form sent back unchanged (the mask, or no
// password at all, or null) must not replace the real one with the placeholder or with nothing.
void keepStoredPassword(const Poco::JSON::Object& sent, const StreamManager& streams, StreamConfig& config) {
    const bool passwordSent = sent.has("password") && !sent.isNull("password");
    if (passwordSent && config.password != StreamManager::kPasswordMask) return;
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        const StreamConnection* connection = streams.connection(slot);
        if (connection == nullptr) continue;
        const StreamConfig current = connection->config();
        if (current.id == config.id) {
            config.password = current.password;
            return;
        }
    }
}

} // namespace

void streamsListRequest(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    Poco::JSON::Object reply;
    reply.set("codec_bitrates", StreamManager::codecBitratesJson());
    reply.set("codec_sample_rates", StreamManager::codecSampleRatesJson());
    reply.set("streams", streams->statusJson());
    reply.set("type", "vantorel.streams.list");
    request.registry().sendTo(request.sender, compact(reply));
}

void streamSet(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    // Only a browser that sends its base is answered: the others see the outcome in the list that follows.
    const Poco::JSON::Object::Ptr base = request.message->isObject("base") ? request.message->getObject("base") : nullptr;
    std::int32_t id = 0;
    SaveRefusal refusal;
    bool refusedByEncoder = false;
    std::vector<std::string> changed;
    std::unique_lock<std::mutex> lock(outputChangeMutex);
    if (const Poco::JSON::Object::Ptr sent = configMember(request)) {
        std::vector<std::string> notNumbers;
        std::vector<std::string> notFlags;
        StreamConfig config = streamConfigFromJson(sent, &notNumbers, &notFlags);
        id = config.id;
        config.host = withoutOuterBlanks(config.host);
        keepStoredPassword(*sent, *streams, config);
        const StreamConnection* current = connectionOf(*streams, config.id);
        // A number field that is no number, texts that would add lines to the requests the server reads,
        // and a host no server has are refused whole: nothing changes, and the list that follows shows the
        // sender the output as it was.
        std::string unsafeField;
        if (!notNumbers.empty()) {
            request.warnNotANumber("config." + notNumbers.front(), sent->get(notNumbers.front()));
            refusal = {"its " + notNumbers.front() + " is not a number", "not_a_number", notNumbers.front(), {}};
        } else if (!notFlags.empty()) {
            request.warnNotAFlag("config." + notFlags.front(), sent->get(notFlags.front()));
            refusal = {"its " + notFlags.front() + " is not a flag (true, false, 0 or 1)", "not_a_flag", notFlags.front(), {}};
        } else if (const std::string unsafe = checkRequestTexts(config, &unsafeField); !unsafe.empty()) {
            poco_warning(wsLogger(), "vantorel.stream.set: output " + std::to_string(config.id) + " not changed -- " +
                                         unsafe);
            refusal = {unsafe, "unsafe_text", unsafeField, {}};
        } else if (const EncoderSettingRefusal encoder = encoderSettingRefusal(config); encoder.refused()) {
            // A setting the encoder will not take would only fail at every connection attempt: refused now,
            // with what the encoder takes instead.
            poco_warning(wsLogger(), "vantorel.stream.set: output " + std::to_string(config.id) + " not changed -- " +
                                         encoder.text);
            refusal = {encoder.text, encoder.failure.code, {}, encoder.failure.args};
            refusedByEncoder = true;
        } else if (base && current != nullptr && !(changed = changedMeanwhile(*sent, *base, current->config())).empty()) {
            std::string names;
            for (const std::string& name : changed) names += (names.empty() ? "" : ", ") + name;
            poco_information(wsLogger(), "vantorel.stream.set from " + request.peer + ": output " + std::to_string(config.id) +
                                             " not changed -- another client changed its " + names +
                                             " since this one's editor was filled");
        } else {
            // An id outside 1 to 8 changes nothing.
            if (!streams->updateStream(config))
                refusal = {"there is no output " + std::to_string(config.id), "no_such_output", {}, {}};
            storeStreams(request, *streams);
        }
    } else {
        refusal = {"the message holds no configuration", "no_config", {}, {}};
    }
    // A refusal of the encoder's is told to every sender: nothing in the list that follows would show it.
    if (base || refusedByEncoder) replySetResult(request, *streams, id, refusal, changed);
    lock.unlock();
    broadcastDeviceList(request);
}

void streamToggle(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    std::int32_t id = 0;
    bool enabled = false;
    if (!request.integer("id", 0, id) || !request.flag("enabled", false, enabled)) return;
    {
        std::lock_guard<std::mutex> lock(outputChangeMutex);
        streams->setStreamEnabled(id, enabled);
        storeStreams(request, *streams);
    }
    broadcastDeviceList(request);
}

void streamReset(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    std::int32_t id = 0;
    if (!request.integer("id", 0, id)) return;
    {
        std::lock_guard<std::mutex> lock(outputChangeMutex);
        streams->resetStream(id);
        storeStreams(request, *streams);
    }
    broadcastDeviceList(request);
}

void metadataGet(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    const Poco::JSON::Object::Ptr current = streams->metadataJson();
    Poco::JSON::Object reply;
    if (current) {
        reply.set("config", current->get("config"));
        reply.set("metadata", current->get("metadata"));
        reply.set("sources", current->get("sources"));
    }
    reply.set("type", "vantorel.metadata.response");
    request.registry().sendTo(request.sender, compact(reply));
}

void metadataSet(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    MetadataManager* titles = streams->metadataManager();
    if (titles == nullptr) return;
    StreamMetadata title;
    const std::array<std::pair<const char*, std::string*>, 4> fields{{
        {"title", &title.title},
        {"artist", &title.artist},
        {"album", &title.album},
        {"formatted", &title.formatted},
    }};
    for (const auto& [key, field] : fields) {
        if (request.message->has(key)) *field = request.optString(key);
    }
    const std::string source = request.message->optValue<std::string>("source", "websocket");
    // An accepted title reaches the outputs and every client through the engine's title listener.
    titles->update(title, source);
}

void metadataConfigSet(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    MetadataManager* titles = streams->metadataManager();
    if (titles == nullptr) return;
    // With a "base" the sender's form names what it changed and what those fields held when the form was
    // filled: the fields it leaves out keep what is in force, a field another client changed since (to
    // something else than this one asks for) refuses the whole message, and the sender alone is answered.
    // Without one (an older page, a script) the configuration is taken whole, a missing member at its
    // default, as before.
    const Poco::JSON::Object::Ptr base = request.message->isObject("base") ? request.message->getObject("base") : nullptr;
    Poco::JSON::Object result;
    result.set("type", "vantorel.metadata.config.result");
    std::unique_lock<std::mutex> lock(titleSourcesChangeMutex);
    const MetadataConfig current = titles->config();
    const auto answer = [&](bool ok, const MetadataConfig& inForce) {
        result.set("ok", ok);
        result.set("config", metadataConfigToJson(inForce));
        if (base) request.registry().sendTo(request.sender, compact(result));
    };
    if (const Poco::JSON::Object::Ptr sent = configMember(request)) {
        Poco::JSON::Object::Ptr asked = sent;
        if (base) {
            asked = metadataConfigToJson(current);
            for (const auto& [key, value] : *sent) asked->set(key, value);
        }
        std::vector<std::string> notNumbers;
        std::vector<std::string> notFlags;
        const MetadataConfig config = metadataConfigFromJson(asked, &notNumbers, &notFlags);
        std::vector<std::string> changed;
        if (base && notNumbers.empty() && notFlags.empty()) changed = titleSourcesChangedMeanwhile(*base, current, config);
        if (!notNumbers.empty()) {
            // Refused whole, as a stream's settings are; the list that follows shows the sources as they are.
            request.warnNotANumber("config." + notNumbers.front(), asked->get(notNumbers.front()));
            result.set("code", "not_a_number");
            result.set("field", notNumbers.front());
            result.set("error", "its " + notNumbers.front() + " is not a number");
            answer(false, current);
        } else if (!notFlags.empty()) {
            request.warnNotAFlag("config." + notFlags.front(), asked->get(notFlags.front()));
            result.set("code", "not_a_flag");
            result.set("field", notFlags.front());
            result.set("error", "its " + notFlags.front() + " is not a flag (true, false, 0 or 1)");
            answer(false, current);
        } else if (!changed.empty()) {
            std::string names;
            Poco::JSON::Array::Ptr fields = new Poco::JSON::Array;
            for (const std::string& name : changed) {
                names += (names.empty() ? "" : ", ") + name;
                fields->add(name);
            }
            poco_information(wsLogger(), "vantorel.metadata.config.set from " + request.peer +
                                             ": nothing changed -- another client changed the title sources' " +
                                             names + " since this one's form was filled");
            result.set("changed", fields);
            result.set("code", "changed_elsewhere");
            result.set("error", "another client changed the title sources' " + names + " since this form was filled");
            answer(false, current);
        } else {
            // A source thread that cannot start throws: the dispatcher logs it and nothing is stored or sent.
            titles->setConfig(config);
            if (Settings* settings = request.handler.settings())
                settings->setMetadataConfigJson(compact(*metadataConfigToJson(config)));
            answer(true, config);
        }
    } else {
        result.set("code", "no_config");
        result.set("error", "the message holds no configuration");
        answer(false, current);
    }
    lock.unlock();
    broadcastDeviceList(request);
}

} // namespace vantorel
