#include "streaming/StreamManager.h"

#include "streaming/EncoderSettingCheck.h"

#include "core/JsonText.h"
#include "core/LogSanitizer.h"
#include "core/MessageFields.h"

#include "streaming/MetadataConfig.h"
#include "streaming/encoders/AacEncoder.h"
#include "streaming/protocols/StreamClient.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <sstream>

namespace vantorel {

namespace {

// Station texts (a stream's name, its server's host) are the operator's, and failure texts may quote them
// or the server's own bytes: each reaches the log as one line of valid UTF-8, cut to this many bytes.
constexpr std::size_t kLoggedStationBytes = 256;

std::string shown(const std::string& text) { return sanitizeForLog(text, kLoggedStationBytes); }


constexpr const char* kLoggerName = "vantorel.stream";

bool inRange(int id) { return id >= 1 && id <= static_cast<int>(StreamManager::kConnectionCount); }

Poco::JSON::Array::Ptr intArray(const std::vector<std::int32_t>& values) {
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (std::int32_t value : values) array->add(value);
    return array;
}

// Applies one element of the settings' "streams" array.
void restoreElement(StreamManager& manager, const Poco::JSON::Object::Ptr& element, Poco::Logger& logger) {
    std::vector<std::string> notNumbers;
    std::vector<std::string> notFlags;
    StreamConfig config = streamConfigFromJson(element, &notNumbers, &notFlags);
    config.host = withoutOuterBlanks(config.host);
    if (std::find(notNumbers.begin(), notNumbers.end(), "id") != notNumbers.end()) {
        // The default id would put these settings in place of output 1's.
        poco_warning(logger, "settings.json holds a stream whose \"id\" is not a number (" +
                                 valueForLog(element->get("id"), kLoggedStationBytes) + ") -- it is NOT restored");
        return;
    }
    const std::string named = "stream #" + std::to_string(config.id) + " (" + shown(config.name) + ")";
    // A field that did not convert takes its default, and a default port or mount would send the host's
    // source password to a server nobody chose: such an output comes back switched off, to be looked at.
    const bool refusedField = !notNumbers.empty() || !notFlags.empty();
    const char* outcome = config.enabled ? ") -- the default is used, and the stream is restored switched off"
                                         : ") -- the default is used";
    for (const std::string& key : notNumbers) {
        poco_warning(logger, named + ": its \"" + key + "\" in settings.json is not a number (" +
                                 valueForLog(element->get(key), kLoggedStationBytes) + outcome);
    }
    for (const std::string& key : notFlags) {
        poco_warning(logger, named + ": its \"" + key + "\" in settings.json is not a flag (" +
                                 valueForLog(element->get(key), kLoggedStationBytes) + outcome);
    }
    if (refusedField) config.enabled = false;
    if (!inRange(config.id)) {
        std::string line = "settings.json holds " + named + ", which is past the limit of " +
                           std::to_string(StreamManager::kConnectionCount) + " -- it is NOT restored";
        if (config.enabled) line += " and it was ENABLED";
        poco_warning(logger, line);
        return;
    }
    // A setting the encoder refuses is kept as stored (the operator's to change), and the output shows
    // why it does not connect.
    const EncoderSettingRefusal refusal = encoderSettingRefusal(config);
    if (refusal.refused()) {
        poco_warning(logger, named + ": " + refusal.text +
                                 (config.enabled ? " -- it is ENABLED and cannot connect"
                                                 : " -- it cannot connect while it is switched on"));
    }
    const std::string unsafe = checkRequestTexts(config);
    if (!unsafe.empty()) {
        // The host is checked first, so a refused host is what the text names.
        const char* why = checkHostText(config.host).empty() ? " (which would add lines to what the server reads)"
                                                             : " (which no server's address holds)";
        poco_warning(logger, named + ": " + unsafe + why +
                                 (config.enabled ? " -- it is ENABLED and is not connected"
                                                 : " -- it will not connect while it is switched on"));
    }
    // Applied even with a refused rate or text: the output keeps its record and shows why it cannot connect.
    manager.updateStream(config);
}

} // namespace

StreamConfig StreamManager::defaultConfig(std::size_t slot) {
    StreamConfig config;
    const auto id = static_cast<std::int32_t>(slot + 1);
    config.id = id;
    config.enabled = false;
    config.name = "Stream " + std::to_string(id);
    config.mount = id == 1 ? std::string("/stream") : "/stream" + std::to_string(id);
    config.stream_id = 1;
    return config;
}

StreamManager::StreamManager() : StreamManager(StreamConnection::Seams{}) {}

StreamManager::StreamManager(const StreamConnection::Seams& seams) : metadata_(std::make_unique<MetadataManager>()) {
    for (std::size_t slot = 0; slot < connections_.size(); ++slot)
        connections_[slot] = std::make_unique<StreamConnection>(defaultConfig(slot), seams, blockBell_);
    metadata_->setCallback([this](const StreamMetadata& title) { distributeMetadata(title); });
}

StreamManager::~StreamManager() {
    // Every output is told first, so that they all end together: each gives up what it waits for within
    // a tenth of a second, rather than one after the other with new attempts started meanwhile.
    for (auto& connection : connections_) connection->requestStop();
    metadata_.reset();
    for (auto& connection : connections_) connection.reset();
    StreamClient::waitForTitleUpdates();
}

void StreamManager::setAudioFormat(std::uint32_t sampleRate, std::uint32_t blockFrames, std::uint32_t channels) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t rate = sampleRate == 0 ? 48000 : sampleRate;
    framesPerWake_.store(std::max<std::uint32_t>(rate / kWakesPerSecond, 1), std::memory_order_relaxed);
    for (auto& connection : connections_) connection->setAudioFormat(sampleRate, blockFrames, channels);
}

void StreamManager::handOver(const float* block, std::size_t samples, std::int32_t channels) noexcept {
    bool stored = false;
    for (const auto& slot : connections_) {
        StreamConnection& connection = *slot;
        if (!connection.enabled.load(std::memory_order_relaxed)) continue;
        if (connection.ring.push(block, samples, channels))
            stored = true;
        else if (connection.streaming.load(std::memory_order_relaxed))
            connection.lostBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    framesSinceWake_ += channels > 0 ? samples / static_cast<std::size_t>(channels) : samples;
    // A worker that is behind takes its blocks without waiting; one that waits gets them at the next ring,
    // or at its wait's end (a tenth of a second) should the blocks stop before one.
    if (stored && framesSinceWake_ >= framesPerWake_.load(std::memory_order_relaxed)) {
        framesSinceWake_ = 0;
        blockBell_->ring();
    }
}

void StreamManager::distributeMetadata(const StreamMetadata& metadata) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& connection : connections_) connection->setPendingTitle(metadata);
}

StreamConnection* StreamManager::findConnection(int id) const {
    if (!inRange(id)) return nullptr;
    for (const auto& connection : connections_)
        if (connection->config().id == id) return connection.get();
    return nullptr;
}

bool StreamManager::updateStream(const StreamConfig& config) {
    StreamConnection* connection = findConnection(config.id);
    if (connection == nullptr) return false;
    connection->updateConfig(config);
    return true;
}

bool StreamManager::setStreamEnabled(int id, bool enabled) {
    StreamConnection* connection = findConnection(id);
    if (connection == nullptr) return false;
    connection->setEnabled(enabled);
    return true;
}

bool StreamManager::resetStream(int id) {
    StreamConnection* connection = findConnection(id);
    if (connection == nullptr) return false;
    connection->updateConfig(defaultConfig(static_cast<std::size_t>(id - 1)));
    return true;
}

void StreamManager::restoreFromSettings(const std::string& streamsJson) {
    if (streamsJson.empty()) return;
    Poco::Logger& logger = Poco::Logger::get(kLoggerName);
    const std::string failed = "settings.json: the streams block did not parse, so NO stream configuration was restored: ";
    try {
        const Poco::Dynamic::Var root = parseJson(streamsJson);
        // Anything but an array (an object, a number, null) fails here as a bad cast.
        const Poco::JSON::Array::Ptr elements = root.extract<Poco::JSON::Array::Ptr>();
        if (elements.isNull()) throw Poco::InvalidArgumentException("the streams block is null");
        for (std::size_t i = 0; i < elements->size(); ++i) {
            const Poco::JSON::Object::Ptr element = elements->getObject(static_cast<unsigned>(i));
            if (element.isNull()) continue;
            restoreElement(*this, element, logger);
        }
    } catch (const Poco::Exception& e) {
        poco_warning(logger, failed + shown(e.displayText()));
    } catch (const std::exception& e) {
        poco_warning(logger, failed + shown(e.what()));
    } catch (...) {
        poco_warning(logger, failed + "unknown error");
    }
}

std::string StreamManager::configsJson() const {
    Poco::JSON::Array array;
    for (const auto& connection : connections_) array.add(connection->config().toJson());
    std::ostringstream text;
    array.stringify(text);
    return text.str();
}

Poco::JSON::Array::Ptr StreamManager::statusJson() const {
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const auto& connection : connections_) {
        Poco::JSON::Object::Ptr config = connection->config().toJson();
        if (!config->getValue<std::string>("password").empty()) config->set("password", std::string(kPasswordMask));
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        entry->set("config", config);
        entry->set("status", connection->currentStatus().toJson());
        list->add(entry);
    }
    return list;
}

Poco::JSON::Object::Ptr StreamManager::codecSampleRatesJson() {
    Poco::JSON::Object::Ptr rates = new Poco::JSON::Object;
    for (StreamCodec codec : {StreamCodec::Mp3, StreamCodec::OggVorbis, StreamCodec::Opus, StreamCodec::Aac})
        rates->set(codecText(codec), intArray(offeredSampleRates(codec)));
    return rates;
}

Poco::JSON::Object::Ptr StreamManager::codecBitratesJson() {
    return codecBitratesJson([](std::int32_t rate, std::int32_t channels) { return aacBitrates(rate, channels); });
}

Poco::JSON::Object::Ptr StreamManager::codecBitratesJson(const AacBitrateQuery& bitrates) {
    const std::vector<std::int32_t>& offered = aacBitrateList();
    Poco::JSON::Object::Ptr aac = new Poco::JSON::Object;
    for (std::int32_t rate : offeredSampleRates(StreamCodec::Aac)) {
        for (std::int32_t channels : {1, 2}) {
            std::vector<std::int32_t> taken;
            if (bitrates) {
                const std::vector<std::int32_t> answer = bitrates(rate, channels);
                for (std::int32_t kbps : offered)
                    if (std::find(answer.begin(), answer.end(), kbps) != answer.end()) taken.push_back(kbps);
            }
            // An encoder that takes none of them (or none at all) leaves the choice to the operator.
            if (taken.empty()) taken = offered;
            aac->set(std::to_string(rate) + "/" + std::to_string(channels), intArray(taken));
        }
    }
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("aac", aac);
    return result;
}

Poco::JSON::Object::Ptr StreamManager::metadataJson() const { return metadataJson(metadata_.get()); }

Poco::JSON::Object::Ptr StreamManager::metadataJson(const MetadataManager* manager) {
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("metadata", (manager ? manager->currentMetadata() : StreamMetadata{}).toJson());
    result->set("config", metadataConfigToJson(manager ? manager->config() : MetadataConfig{}));
    result->set("sources", titleSourcesToJson(manager ? manager->sourcesState() : TitleSourcesState{}));
    return result;
}

} // namespace vantorel
