#include "web/messages/StreamMessages.h"

#include "core/MessageFields.h"
#include "web/messages/MessageRequest.h"
#include "persistence/Settings.h"
#include "web/WsClientRegistry.h"
#include "web/WsHandler.h"
#include "engines/host/VantorelEngine.h"
#include "streaming/MetadataConfig.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamConfig.h"
#include "streaming/StreamManager.h"
#include "streaming/StreamMetadata.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <array>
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
    if (const Poco::JSON::Object::Ptr sent = configMember(request)) {
        std::vector<std::string> notNumbers;
        std::vector<std::string> notFlags;
        StreamConfig config = streamConfigFromJson(sent, &notNumbers, &notFlags);
        config.host = withoutOuterBlanks(config.host);
        keepStoredPassword(*sent, *streams, config);
        // A number field that is no number, texts that would add lines to the requests the server reads,
        // and a host no server has are refused whole: nothing changes, and the list that follows shows the
        // sender the output as it was.
        if (!notNumbers.empty()) {
            request.warnNotANumber("config." + notNumbers.front(), sent->get(notNumbers.front()));
        } else if (!notFlags.empty()) {
            request.warnNotAFlag("config." + notFlags.front(), sent->get(notFlags.front()));
        } else if (const std::string unsafe = checkRequestTexts(config); !unsafe.empty()) {
            poco_warning(wsLogger(), "vantorel.stream.set: output " + std::to_string(config.id) + " not changed -- " +
                                         unsafe);
        } else {
            // An id outside 1 to 8 changes nothing; the sender sees the outcome in the list that follows.
            streams->updateStream(config);
            storeStreams(request, *streams);
        }
    }
    broadcastDeviceList(request);
}

void streamToggle(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    std::int32_t id = 0;
    bool enabled = false;
    if (!request.integer("id", 0, id) || !request.flag("enabled", false, enabled)) return;
    streams->setStreamEnabled(id, enabled);
    storeStreams(request, *streams);
    broadcastDeviceList(request);
}

void streamReset(MessageRequest& request) {
    StreamManager* streams = request.engine.streamManager();
    if (streams == nullptr) return;
    std::int32_t id = 0;
    if (!request.integer("id", 0, id)) return;
    streams->resetStream(id);
    storeStreams(request, *streams);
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
    if (const Poco::JSON::Object::Ptr sent = configMember(request)) {
        std::vector<std::string> notNumbers;
        std::vector<std::string> notFlags;
        const MetadataConfig config = metadataConfigFromJson(sent, &notNumbers, &notFlags);
        if (!notNumbers.empty()) {
            // Refused whole, as a stream's settings are; the list that follows shows the sources as they are.
            request.warnNotANumber("config." + notNumbers.front(), sent->get(notNumbers.front()));
        } else if (!notFlags.empty()) {
            request.warnNotAFlag("config." + notFlags.front(), sent->get(notFlags.front()));
        } else {
            // A source thread that cannot start throws: the dispatcher logs it and nothing is stored or sent.
            titles->setConfig(config);
            if (Settings* settings = request.handler.settings())
                settings->setMetadataConfigJson(compact(*metadataConfigToJson(config)));
        }
    }
    broadcastDeviceList(request);
}

} // namespace vantorel
