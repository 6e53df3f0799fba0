// Construction, destruction and the callbacks of the engine object, and its monitor thread's loop.

#include "engines/host/VantorelEngine.h"
#include "engines/control/PresetApplication.h"
#include "engines/stages/Agc.h"

#include "streaming/recorder/FileWriter.h"
#include "engines/frame/AtomicAccess.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamManager.h"
#include "vst/VstManager.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace vantorel {

namespace {

// The switch mirrors the audio thread reads. The leveller and the equaliser have none: the chain reads
// their flags from the configuration.
void copyEnabledMirrors(DspState& s, const EngineConfig& c) noexcept {
    s.subsonic.enabledMirror = c.subsonic.enabled;
    s.dehum.enabledMirror = c.dehum.enabled;
    s.declip.enabledMirror = c.declip.enabled;
    s.dehiss.enabledMirror = c.dehiss.enabled;
    s.phase.enabledMirror = c.phase.enabled;
    s.expander.enabledMirror = c.expander.enabled;
    s.desser.enabledMirror = c.desser.enabled;
    s.dyneq.enabledMirror = c.dyneq.enabled;
    s.brickwall.enabledMirror = c.brickwall.enabled;
    s.glue.enabledMirror = c.glue.enabled;
    s.softclip.enabledMirror = c.softclip.enabled;
    s.mbc.enabledMirror = c.mbc.enabled;
    s.msc.enabledMirror = c.msc.enabled;
    s.bassmono.enabledMirror = c.bassmono.enabled;
    s.stereo.enabledMirror = c.stereo.enabled;
    s.mbagc.enabledMirror = c.mbagc.enabled;
    s.autoeq.enabledMirror = c.autoeq.enabled;
    s.delos.enabledMirror = c.delos.enabled;
    s.bassmax.enabledMirror = c.bassmax.enabled;
    s.bassdrive.enabledMirror = c.bassdrive.enabled;
    s.natdyn.enabledMirror = c.natdyn.enabled;
    s.truebass.enabledMirror = c.truebass.enabled;
    s.exciter.enabledMirror = c.exciter.enabled;
}

std::thread startAnalyserThread(VantorelEngine& engine) {
    return std::thread(&VantorelEngine::analyserThread, &engine);
}

} // namespace

VantorelEngine::AnalyserStarter VantorelEngine::analyserStarter = &startAnalyserThread;

// Steps 1 to 5 are the member initialisers in declaration order; when one of them or a later step throws,
// the members built so far are destroyed in reverse order and, the monitor thread being started last,
// nothing is left running.
VantorelEngine::VantorelEngine(EngineConfig configuration)
    : config(std::move(configuration)),
      state(std::make_unique<DspState>()),
      writer(std::make_unique<FileWriter>()),
      streams(std::make_unique<StreamManager>()),
      plugins(std::make_unique<VstManager>()) {
    copyEnabledMirrors(*state, config);
    const uint32_t frames = config.bufferFrames == 0 ? 256u : config.bufferFrames;
    plugins->setAudioFormat(static_cast<double>(config.sampleRate),
                            static_cast<int32_t>(std::min<uint32_t>(frames, std::numeric_limits<int32_t>::max())));
    writer->setPath(config.fileWriter.path);
    writer->setEnabled(config.fileWriter.enabled);
    installLevellerHooks(blockHooks);
    installAutoeqHooks(blockHooks);
    // The base of preset overlays: every stage at the values this engine was created with.
    defaultsJson = paramsSnapshot();
    // A bank switch parks its preset for the audio thread, which applies it through the same reader.
    blockHooks.applyPreset = [](VantorelEngine& engine, const Poco::JSON::Object::Ptr& preset) {
        return applyPresetObject(engine, preset);
    };
    try {
        state->analyserHandle = analyserStarter(*this);
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& e) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), e.what());
    }
}

VantorelEngine::~VantorelEngine() {
    // Whole and atomic: the monitor thread reads the flag while it runs.
    relaxedStore(state->wantRunning, false);
    state->analyserQuit.exchange(true);
    try {
        if (state->analyserHandle.joinable()) state->analyserHandle.join();
    } catch (...) {
        // A thread that cannot be joined is left; the engine goes on being destroyed.
    }
    try {
        std::lock_guard<std::mutex> lock(engineMutex);
        relaxedStore(state->wantRunning, false);
        stop();
    } catch (...) {
        // A mutex that cannot be locked skips the stop; the streams close with their owners below.
    }
    // The members follow in reverse declaration order: hasClients, plugins, streams (title metadata first,
    // then the connections), writer, state, defaultsJson, chainList, the broadcasters and config.
}

// The monitor thread's body and cycle: AnalyserThread.cpp.

void VantorelEngine::setBroadcaster(std::function<void(const std::string&)> sender) {
    {
        std::unique_lock<std::shared_mutex> lock(clientLinkMutex);
        broadcaster = std::move(sender);
    }
    if (streams && streams->metadataManager() != nullptr) {
        streams->metadataManager()->setCallback([this](const StreamMetadata& metadata) { onTitleMetadata(*this, metadata); });
        streams->metadataManager()->setSourcesCallback(
            [this](const TitleSourcesState& sources) { onTitleSources(*this, sources); });
    }
}

void VantorelEngine::setMetersSender(std::function<void(const std::string&)> sender) {
    std::unique_lock<std::shared_mutex> lock(clientLinkMutex);
    metersBroadcaster = std::move(sender);
}

void VantorelEngine::setHasClients(std::function<bool()> probe) {
    std::unique_lock<std::shared_mutex> lock(clientLinkMutex);
    hasClients = std::move(probe);
}

bool VantorelEngine::hasBroadcaster() const {
    std::shared_lock<std::shared_mutex> lock(clientLinkMutex);
    return static_cast<bool>(broadcaster);
}

bool VantorelEngine::clientsWatching() const {
    std::shared_lock<std::shared_mutex> lock(clientLinkMutex);
    return hasClients ? hasClients() : true;
}

bool VantorelEngine::broadcast(const std::string& text) const {
    std::shared_lock<std::shared_mutex> lock(clientLinkMutex);
    if (!broadcaster) return false;
    broadcaster(text);
    return true;
}

void VantorelEngine::setFileWriter(bool enabled, const std::string& path) {
    {
        // Device lists built on other clients' threads read the configuration under this mutex.
        std::lock_guard<std::mutex> lock(state->stateMutex);
        config.fileWriter.enabled = enabled;
        config.fileWriter.path = path;
    }
    if (writer) {
        writer->setPath(path);
        writer->setEnabled(enabled);
    }
}

EngineConfig::FileWriterConfig VantorelEngine::fileWriterChoice() {
    std::lock_guard<std::mutex> lock(state->stateMutex);
    return config.fileWriter;
}

void VantorelEngine::onTitleMetadata(VantorelEngine& engine, const StreamMetadata& metadata) noexcept {
    try {
        if (engine.streams) engine.streams->distributeMetadata(metadata);
    } catch (...) {
        // A connection that cannot be locked misses this title; the clients still hear of it.
    }
    if (!engine.hasBroadcaster() || !engine.streams) return;
    try {
        MetadataConfig current;
        TitleSourcesState sources;
        if (MetadataManager* manager = engine.streams->metadataManager()) {
            current = manager->config();
            sources = manager->sourcesState();
        }
        Poco::JSON::Object message;
        message.set("config", metadataConfigToJson(current));
        message.set("metadata", metadata.toJson());
        message.set("sources", titleSourcesToJson(sources));
        message.set("type", std::string("vantorel.metadata.changed"));
        std::ostringstream text;
        message.stringify(text);
        engine.broadcast(text.str());
    } catch (...) {
        // The stream connections already have the title; a failed message is dropped without a line.
    }
}

void VantorelEngine::onTitleSources(VantorelEngine& engine, const TitleSourcesState& sources) noexcept {
    try {
        Poco::JSON::Object message;
        message.set("sources", titleSourcesToJson(sources));
        message.set("type", std::string("vantorel.metadata.sources"));
        std::ostringstream text;
        message.stringify(text);
        engine.broadcast(text.str());
    } catch (...) {
        // The next device list carries the state too; a failed message is dropped without a line.
    }
}

} // namespace vantorel
