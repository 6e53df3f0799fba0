// Engine start: one duplex stream or two separate streams joined by the rate converter, the stage
// initialisation and the hand-over of the audio format to the plug-in slots, the recorder and the stream
// outputs.

#include "engines/host/AudioStartFailure.h"
#include "engines/host/VantorelEngine.h"

#include "streaming/recorder/FileWriter.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/io/AudioCallbacks.h"
#include "engines/host/AudioDevices.h"
#include "engines/control/ParamLock.h"
#include "engines/io/SeparateStreams.h"
#include "core/LogSanitizer.h"
#include "core/SpscRing.h"
#include "streaming/StreamManager.h"
#include "vst/VstManager.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace vantorel {

namespace {

// The adapter names come from device names: the configured ones are the operator's text.
constexpr std::size_t kLoggedAdapterBytes = 256;

const char* yesNo(bool value) { return value ? "yes" : "no"; }

// An empty side API or "default" means the common one.
const std::string& sideApiText(const std::string& side, const std::string& common) {
    return side.empty() || side == "default" ? common : side;
}

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct ModeDecision {
    bool separate;
    bool converter;
};

ModeDecision decideMode(const std::string& asrc, bool apisDiffer, bool cardsDiffer) {
    if (asrc == "on") return {true, true};
    if (asrc == "off") return {apisDiffer, false};
    return {cardsDiffer, cardsDiffer};
}

} // namespace

VantorelEngine::StreamDecision VantorelEngine::probeStreamMode(Poco::Logger& logger) const {
    StreamDecision decision;
    decision.inApiText = sideApiText(config.apiIn, config.api);
    decision.outApiText = sideApiText(config.apiOut, config.api);
    decision.inApi = parseApi(decision.inApiText);
    decision.outApi = parseApi(decision.outApiText);

    const bool apisDiffer = decision.inApi != decision.outApi;
    bool cardsDiffer = apisDiffer;
    std::string inName;
    std::string outName;
    if (!apisDiffer) {
        // Whether input and output sit on one card decides between one duplex stream and two streams.
        // The probe object reports to nobody while it probes: its errors only send the decision to the
        // configured names.
        try {
            std::unique_ptr<platform::AudioLibrary> probe = platform::createAudioLibrary(decision.inApi);
            std::vector<unsigned int> ids = probe->getDeviceIds();
            if (!ids.empty()) {
                const unsigned int inId = resolveDevice(logger, *probe, ids, config.deviceIn,
                                                        probe->getDefaultInputDevice(), "input", false);
                const unsigned int outId = resolveDevice(logger, *probe, ids, config.deviceOut,
                                                         probe->getDefaultOutputDevice(), "output", false);
                const std::string inFound = probe->getDeviceInfo(inId).name;
                const std::string outFound = probe->getDeviceInfo(outId).name;
                inName = inFound;
                outName = outFound;
                cardsDiffer = adapterName(inName) != adapterName(outName);
                decision.probe = std::move(probe);
            }
        } catch (...) {
            cardsDiffer = adapterName(config.deviceIn) != adapterName(config.deviceOut);
        }
    }

    const ModeDecision mode = decideMode(config.asrc, apisDiffer, cardsDiffer);
    decision.separate = mode.separate;
    decision.converter = mode.converter;
    decision.inAdapter = adapterName(inName.empty() ? config.deviceIn : inName);
    decision.outAdapter = adapterName(outName.empty() ? config.deviceOut : outName);
    return decision;
}

std::unique_ptr<platform::AudioLibrary> VantorelEngine::streamObject(StreamDecision& decision,
                                                                     std::vector<unsigned int>& ids) {
    std::unique_ptr<platform::AudioLibrary> object;
    if (decision.probe) {
        object = std::move(decision.probe);
        object->setErrorCallback(errorSinkReporter());
    } else {
        object = makeRtAudio(decision.inApi);
    }
    // The devices as they are now, not as the probe saw them: devices (with JACK, the clients of any
    // program) come and go, and the names are resolved in the list the stream opens from.
    ids = object->getDeviceIds();
    return object;
}

uint32_t VantorelEngine::openSeparateStreams(StreamDecision& decision, Poco::Logger& logger) {
    DspState& s = *state;
    s.separateStreams.store(true, std::memory_order_release);
    stopAndClose(logger, s.duplexAudio, "duplex");

    std::vector<unsigned int> inIds;
    std::vector<unsigned int> outIds;
    s.inputAudio = streamObject(decision, inIds);
    s.outputAudio = makeRtAudio(decision.outApi);
    platform::AudioLibrary& input = *s.inputAudio;
    platform::AudioLibrary& output = *s.outputAudio;
    const platform::AudioApi inApi = input.getCurrentApi();
    const platform::AudioApi outApi = output.getCurrentApi();
    if (logger.information()) {
        poco_information(logger, Poco::format("VantorelEngine: rtaudio separate streams -> Input: %s, Output: %s",
                                              platform::apiDisplayName(inApi), platform::apiDisplayName(outApi)));
    }

    if (inIds.empty())
        throw AudioStartError({"VantorelEngine: no input audio devices available on " + decision.inApiText, "no_devices",
                               "input", decision.inApiText, {}, {}});
    outIds = output.getDeviceIds();
    if (outIds.empty())
        throw AudioStartError({"VantorelEngine: no output audio devices available on " + decision.outApiText,
                               "no_devices", "output", decision.outApiText, {}, {}});

    const unsigned int inId =
        resolveDevice(logger, input, inIds, config.deviceIn, input.getDefaultInputDevice(), "input", true);
    const unsigned int outId =
        resolveDevice(logger, output, outIds, config.deviceOut, output.getDefaultOutputDevice(), "output", true);
    const uint32_t channels = config.channels;
    const platform::StreamParameters inParams{inId, channels, 0};
    const platform::StreamParameters outParams{outId, channels, 0};

    unsigned int inFrames = config.bufferFrames;
    unsigned int outFrames = config.bufferFrames;
    platform::StreamOptions inOptions = streamOptionsFor(inApi);
    platform::StreamOptions outOptions = streamOptionsFor(outApi);
    checkRtError(input,
                 input.openStream(nullptr, &inParams, platform::kFloat32, config.sampleRate, &inFrames, &inputCallback,
                                  this, &inOptions),
                 "openStream (input)");
    checkRtError(output,
                 output.openStream(&outParams, nullptr, platform::kFloat32, config.sampleRate, &outFrames,
                                   &outputCallback, this, &outOptions),
                 "openStream (output)");
    reportWasapiBuffer(inApi, inOptions, inFrames, "input", logger);
    reportWasapiBuffer(outApi, outOptions, outFrames, "output", logger);

    relaxedStore(s.streamFrames, outFrames);   // the meters tick reads it without a lock
    // Only now are both granted block sizes known: the ring must hold the prefill of the largest block.
    prepareSeparateStreams(*this, config.bufferFrames, inFrames, outFrames, decision.converter);
    return outFrames;
}

uint32_t VantorelEngine::openDuplexStream(StreamDecision& decision, Poco::Logger& logger) {
    DspState& s = *state;
    s.separateStreams.store(false, std::memory_order_release);
    stopAndClose(logger, s.inputAudio, "input");
    stopAndClose(logger, s.outputAudio, "output");
    s.inputRing.reset();
    s.asrcBridge.close();
    s.asrcActive.store(false, std::memory_order_release);

    std::vector<unsigned int> ids;
    s.duplexAudio = streamObject(decision, ids);
    platform::AudioLibrary& audio = *s.duplexAudio;
    const platform::AudioApi api = audio.getCurrentApi();
    if (logger.information()) {
        poco_information(logger, Poco::format("VantorelEngine: rtaudio API = %s (unified duplex stream)",
                                              platform::apiDisplayName(api)));
    }

    if (ids.empty())
        throw AudioStartError({"VantorelEngine: no audio devices available", "no_devices", {}, decision.inApiText, {}, {}});

    unsigned int inId = resolveDevice(logger, audio, ids, config.deviceIn, audio.getDefaultInputDevice(), "input", true);
    unsigned int outId =
        resolveDevice(logger, audio, ids, config.deviceOut, audio.getDefaultOutputDevice(), "output", true);
    if (api == platform::AudioApi::Asio && inId != outId) {
        // An ASIO driver runs one device per stream.
        const unsigned int unified = config.deviceOut.empty() ? inId : outId;
        inId = unified;
        outId = unified;
        if (logger.information()) {
            poco_information(
                logger, Poco::format("VantorelEngine: ASIO duplex stream requires matching device -> unified to id=%u",
                                     unified));
        }
    }
    const uint32_t channels = config.channels;
    const platform::StreamParameters outParams{outId, channels, 0};
    const platform::StreamParameters inParams{inId, channels, 0};

    try {
        const platform::DeviceInfo info = audio.getDeviceInfo(outId);
        const bool supported =
            std::find(info.sampleRates.begin(), info.sampleRates.end(), config.sampleRate) != info.sampleRates.end();
        if (logger.information()) {
            poco_information(
                logger,
                Poco::format("VantorelEngine: output device native rate = %u Hz (currentSampleRate); requested %u Hz "
                             "\xE2\x80\x94 %s",
                             info.currentSampleRate, config.sampleRate,
                             std::string(supported ? "device supports requested rate"
                                                   : "device will be resampled by WASAPI mixer (set "
                                                     "vantorel.exclusive=true for true rate)")));
        }
    } catch (...) {
        // Only a note: a device whose record cannot be read may still open.
    }

    if (api == platform::AudioApi::Wasapi) logWasapiBlockNote(config.bufferFrames, logger);

    unsigned int frames = config.bufferFrames;
    platform::StreamOptions options = streamOptionsFor(api);
    checkRtError(audio,
                 audio.openStream(&outParams, &inParams, platform::kFloat32, config.sampleRate, &frames,
                                  &duplexCallback, this, &options),
                 "openStream");
    reportWasapiBuffer(api, options, frames, "duplex", logger);
    relaxedStore(s.streamFrames, frames);
    return frames;
}

void VantorelEngine::start() {
    DspState& s = *state;
    Poco::Logger& logger = engineLogger(s.quietRestart);
    if (running.load()) return;
    prepareStartDefaults();

    std::unique_lock<std::mutex> stateLock(s.stateMutex, std::defer_lock);
    bool recorderStarted = false;
    try {
        stateLock.lock();
        // The callback threads read their priority text from this copy, never from the configuration
        // that a priority request may change while they run.
        callbackThreadPriority = config.threadPriority;

        if (config.sampleRate != 48000 && config.sampleRate != 96000) {
            poco_warning(logger, Poco::format("VantorelEngine: unusual sample rate %u Hz requested (48000 / 96000 are "
                                              "the tested values)",
                                              config.sampleRate));
        }
        s.windowsBufferMs = 0.0;
        relaxedStore(s.windowsBufferNs, int64_t{0});

        StreamDecision decision = probeStreamMode(logger);
        if (logger.information()) {
            poco_information(logger, Poco::format("VantorelEngine: ASRC mode='%s', separateStreams=%s, asrcActive=%s "
                                                  "(Input HW: '%s', Output HW: '%s')",
                                                  sanitizeForLog(config.asrc, kLoggedAdapterBytes),
                                                  std::string(yesNo(decision.separate)),
                                                  std::string(yesNo(decision.converter)),
                                                  sanitizeForLog(decision.inAdapter, kLoggedAdapterBytes),
                                                  sanitizeForLog(decision.outAdapter, kLoggedAdapterBytes)));
        }

        const uint32_t frames =
            decision.separate ? openSeparateStreams(decision, logger) : openDuplexStream(decision, logger);

        if (plugins) {
            plugins->setAudioFormat(static_cast<double>(config.sampleRate),
                                    static_cast<int32_t>(std::min<uint32_t>(frames, std::numeric_limits<int32_t>::max())));
        }
        if (logger.information()) {
            poco_information(logger, Poco::format("VantorelEngine: format=FLOAT32, exclusive=%s, realtime=%s, frames=%u",
                                                  std::string(yesNo(config.exclusive)),
                                                  std::string(yesNo(config.realtime)), frames));
        }

        // The process class is the control thread's to set, before any callback runs: the callbacks
        // only set up their own threads.
        applyProcessPriorityClass(*this);

        {
            // Held from the stage initialisation until `running` is set. A setter that came in between
            // would see audio stopped, store its value and design nothing, and the first blocks would run
            // on coefficients that no longer match the configuration. The callbacks take no lock, so the
            // streams start under it; until `running` is set they output silence.
            ParamLock params(paramsMutex);
            prepareStateBlock(frames, logger);
            if (s.separateStreams.load(std::memory_order_acquire)) {
                // The output side waits for its prefill, so the input side starts first.
                checkRtError(*s.inputAudio, s.inputAudio->startStream(), "startStream (input)");
                checkRtError(*s.outputAudio, s.outputAudio->startStream(), "startStream (output)");
            } else {
                checkRtError(*s.duplexAudio, s.duplexAudio->startStream(), "startStream");
            }
            running.exchange(true);
        }

        const int64_t now = steadyNowNs();
        relaxedStore(s.streamOpenNs, now);
        relaxedStore(s.serverPeriodFrames, 0u);
        relaxedStore(s.lastCallbackOutNs, now);
        relaxedStore(s.lastCallbackInNs, now);
        relaxedStore(s.xrunRun, int32_t{0});
        relaxedStore(s.inputXrunRun, int32_t{0});
        relaxedStore(s.xrunSides, int32_t{0});
        relaxedStore(s.xrunRunFlag, false);

        const uint32_t channels = config.channels;
        if (writer) {
            recorderStarted = !writer->running.load();
            writer->start(config.sampleRate, channels, frames);
        }
        if (streams) streams->setAudioFormat(config.sampleRate, frames, channels);

        if (logger.information()) {
            poco_information(logger, Poco::format("VantorelEngine started: %u Hz x %u ch, %u-frame buf",
                                                  config.sampleRate, channels, frames));
        }
    } catch (...) {
        // Under the parameter lock and after the last block, as stop does: a setter that then sees audio
        // stopped acts on the stages directly.
        endRunning();
        // A recorder left running would keep this format and ignore the next start's.
        if (recorderStarted && writer) writer->stop();
        if (stateLock.owns_lock()) stateLock.unlock();
        closeStreams();
        throw;
    }
}

} // namespace vantorel
