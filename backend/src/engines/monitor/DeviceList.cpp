// The "vantorel.devices.list" message: what the audio page of the browser shows about APIs, devices,
// settings, counters and the other outputs.

#include "engines/monitor/DeviceList.h"

#include "streaming/recorder/FileWriter.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/host/AudioDevices.h"
#include "engines/host/DeviceRequests.h"
#include "engines/host/VantorelEngine.h"
#include "platform/threads/RealtimeThread.h"
#include "streaming/StreamManager.h"

#include <Poco/JSON/Object.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vantorel {

namespace {

// Lowers byte by byte; the cast to unsigned char keeps bytes above 127 in the range std::tolower
// accepts.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The match is exact, so "Default" does not count as the default text here.
bool isDefaultText(const std::string& text) { return text.empty() || text == "default"; }

// One of the engine's own open objects when it serves `api`, so a running engine lists its devices
// without a second driver instance.
platform::AudioLibrary* openObjectFor(bool running, const std::unique_ptr<platform::AudioLibrary>& object,
                                      platform::AudioApi api) {
    // A stopped engine or an empty slot yields null so the caller falls through to its next
    // source; a getCurrentApi that throws counts as serving another API.
    if (!running || !object) return nullptr;
    try {
        return object->getCurrentApi() == api ? object.get() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

// For example, side "" with common "alsa" gives "alsa", side "jack" gives "jack" whatever the
// common text is, and side "default" with common "" gives "wasapi".
std::string configuredApiName(const std::string& sideApi, const std::string& commonApi) {
    const std::string& name = isDefaultText(sideApi) ? commonApi : sideApi;
    return isDefaultText(name) ? std::string("wasapi") : name;
}

void listDevices(DeviceListContext& context, platform::AudioLibrary* library, bool collectInputs, bool collectOutputs) {
    if (library == nullptr) return;
    std::vector<unsigned int> ids;
    try {
        // Without the id list nothing is appended, and the arrays keep whatever an earlier call
        // put there.
        ids = library->getDeviceIds();
    } catch (...) {
        return;
    }
    unsigned int defaultInput = 0;
    unsigned int defaultOutput = 0;
    try {
        defaultInput = library->getDefaultInputDevice();
    } catch (...) {
    }
    try {
        defaultOutput = library->getDefaultOutputDevice();
    } catch (...) {
    }
    for (unsigned int id : ids) {
        try {
            const platform::DeviceInfo info = library->getDeviceInfo(id);
            const std::string lower = lowerCase(info.name);
            if (lower.find("default") != std::string::npos || lower.find("pulse") != std::string::npos) continue;
            // A device with both input and output channels goes into both arrays as the same
            // object when both sides are collected.
            Poco::JSON::Object::Ptr device = new Poco::JSON::Object;
            device->set("id", id);
            device->set("name", info.name);
            device->set("input_channels", info.inputChannels);
            device->set("output_channels", info.outputChannels);
            device->set("is_default_input", id == defaultInput);
            device->set("is_default_output", id == defaultOutput);
            device->set("current_sample_rate", info.currentSampleRate);
            if (collectInputs && info.inputChannels > 0) context.inputs->add(device);
            if (collectOutputs && info.outputChannels > 0) context.outputs->add(device);
        } catch (...) {
            // This device is left out; the others are still listed.
        }
    }
}

// Everything that reads the configuration or the engine's library objects runs under stateMutex,
// so a stream opening or closing cannot replace an object while its devices are listed; the
// stream, codec and file-writer parts are built after the lock is released.
std::string VantorelEngine::devicesJson() {
    DspState& s = *state;
    Poco::JSON::Object message;
    DeviceListContext context;
    {
        std::lock_guard<std::mutex> lock(s.stateMutex);
        std::string inName = configuredApiName(config.apiIn, config.api);
        std::string outName = configuredApiName(config.apiOut, config.api);
        const bool isRunning = running.load();
        // While audio runs the message names the APIs actually open.
        if (isRunning) {
            // Separate streams name each side from its own object; a duplex stream names both
            // sides from its one object.
            if (s.separateStreams.load()) {
                if (s.inputAudio) inName = platform::apiName(s.inputAudio->getCurrentApi());
                if (s.outputAudio) outName = platform::apiName(s.outputAudio->getCurrentApi());
            } else if (s.duplexAudio) {
                inName = outName = platform::apiName(s.duplexAudio->getCurrentApi());
            }
        }
        message.set("type", std::string("vantorel.devices.list"));
        message.set("api", inName);
        message.set("api_in", inName);
        message.set("api_out", outName);
        message.set("current_input", config.deviceIn);
        message.set("current_output", config.deviceOut);
        message.set("buffer_frames", config.bufferFrames);
        message.set("stream_frames", s.streamFrames);
        message.set("realtime", config.realtime);
        message.set("process_priority", config.processPriority);
        message.set("thread_priority", config.threadPriority);
        // From the configuration held here: priorityStatus would take this mutex again.
        message.set("priority_status",
                    priorityStatusText(config.realtime, config.threadPriority, engineScheduler(*this)));
        message.set("priority_state", priorityStateJson(config.realtime, config.threadPriority, engineScheduler(*this)));
        message.set("xrun_underflows", relaxedLoad(s.outputUnderflows));
        message.set("xrun_overflows", relaxedLoad(s.inputOverflows));
        message.set("resync_count", s.monitor.resyncCount.load());
        message.set("asrc_mode", config.asrc);
        message.set("asrc_active", isAsrcActive());
        message.set("asrc_drift_ppm", asrcDriftPpm());
        message.set("asrc_fill_pct", asrcFillPct());
        Poco::JSON::Array::Ptr apis = new Poco::JSON::Array;
        // Empty names and the "dummy" and "unspecified" APIs are never offered in the list.
        for (platform::AudioApi api : platform::compiledApis()) {
            const std::string name = platform::apiName(api);
            if (name.empty() || name == "dummy" || name == "unspecified") continue;
            apis->add(name);
        }
        message.set("available_apis", apis);

        // The names parsed here are the ones chosen above, so a running engine lists devices for
        // the APIs it actually opened.
        const platform::AudioApi inApi = parseApi(inName);
        const platform::AudioApi outApi = parseApi(outName);
        // A failed makeRtAudio yields null, which listDevices takes as nothing to list, so that
        // side's array stays empty.
        auto fresh = [this](platform::AudioApi api) -> std::unique_ptr<platform::AudioLibrary> {
            try {
                return makeRtAudio(api);
            } catch (...) {
                return nullptr;
            }
        };
        // One API serves both sides, so a single pass fills inputs and outputs; the duplex object
        // is preferred, then the input object, and only then a fresh instance.
        if (inApi == outApi) {
            platform::AudioLibrary* object = openObjectFor(isRunning, s.duplexAudio, inApi);
            if (object == nullptr) object = openObjectFor(isRunning, s.inputAudio, inApi);
            std::unique_ptr<platform::AudioLibrary> own;
            // own holds the fresh instance until the end of this block, after listDevices has
            // finished with the raw pointer.
            if (object == nullptr) object = (own = fresh(inApi)).get();
            listDevices(context, object, true, true);
        } else {
            platform::AudioLibrary* input = openObjectFor(isRunning, s.inputAudio, inApi);
            if (input == nullptr) input = openObjectFor(isRunning, s.duplexAudio, inApi);
            std::unique_ptr<platform::AudioLibrary> ownIn;
            if (input == nullptr) input = (ownIn = fresh(inApi)).get();
            listDevices(context, input, true, false);
            // The fresh input instance is released before the output side may create its own, so
            // at most one fresh driver instance exists at a time.
            ownIn.reset();
            platform::AudioLibrary* output = openObjectFor(isRunning, s.outputAudio, outApi);
            if (output == nullptr) output = openObjectFor(isRunning, s.duplexAudio, outApi);
            std::unique_ptr<platform::AudioLibrary> ownOut;
            if (output == nullptr) output = (ownOut = fresh(outApi)).get();
            listDevices(context, output, false, true);
        }
    }
    message.set("inputs", context.inputs);
    message.set("outputs", context.outputs);

    // Without a stream manager the message still carries an empty "streams" array and the metadata
    // built for no manager, so the page sees the same keys.
    if (streams) {
        message.set("streams", streams->statusJson());
        message.set("metadata", streams->metadataJson());
    } else {
        message.set("streams", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
        message.set("metadata", StreamManager::metadataJson(nullptr));
    }
    message.set("codec_sample_rates", StreamManager::codecSampleRatesJson());
    message.set("codec_bitrates", StreamManager::codecBitratesJson());

    // The "file_writer" key is present only when a writer exists.
    if (writer) message.set("file_writer", writer->statusJson());

    std::ostringstream text;
    message.stringify(text);
    return text.str();
}

} // namespace vantorel
