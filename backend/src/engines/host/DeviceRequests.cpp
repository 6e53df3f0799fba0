// The device, API, buffer, rate-conversion and priority requests, and the status readers that the
// device list and the meters tick share with them.

#include "engines/host/DeviceRequests.h"

#include "engines/host/AudioStartFailure.h"
#include "core/LogSanitizer.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/host/AudioDevices.h"
#include "engines/host/VantorelEngine.h"
#include "engines/io/AudioCallbacks.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <sstream>
#include <utility>

namespace vantorel {

namespace {

// Names a client chose reach the log at most this long, as client-chosen message types do.
constexpr std::size_t kLoggedNameBytes = 64;
// Bounds for setBufferFrames: a request of 16 frames is stored as 32, one of 10000 as 8192, and
// anything between is kept as asked.
constexpr uint32_t kMinBufferFrames = 32;
constexpr uint32_t kMaxBufferFrames = 8192;

// Poco looks the logger up by name on each call, so every request writes to the same
// "vantorel.engine" logger.
Poco::Logger& engineLog() { return Poco::Logger::get("vantorel.engine"); }

// Works byte by byte. The cast to unsigned char keeps bytes above 127 from reaching std::tolower
// as negative values, which it does not accept.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Compares case-sensitively, so callers that take client text lower-case it first, as
// storedApiName does.
bool isDefaultText(const std::string& text) { return text.empty() || text == "default"; }

// The API a side is configured for: its own text unless that is empty or "default", else the common one.
const std::string& sideApi(const EngineConfig& config, int32_t side) {
    // Side 0 reads apiIn and any other value reads apiOut. An own text of "" or "default" falls
    // back to the common api, so an effective API always comes back.
    const std::string& own = side == 0 ? config.apiIn : config.apiOut;
    return isDefaultText(own) ? config.api : own;
}

// Follows the same side rule as sideApi: only 0 is the input.
const char* sideName(int32_t side) { return side == 0 ? "input" : "output"; }

std::string shown(const std::string& name) { return sanitizeForLog(name, kLoggedNameBytes); }

// A failed start's text may quote the API or device names asked for.
std::string shownFailure(const std::string& text) { return sanitizeForLog(text, kLoggedPathBytes); }

// The closing status of each request's log line: "ok" when the start succeeded or nothing was
// restarted, else "FAILED: " and the sanitised failure words.
std::string statusText(const AudioStartFailure& failure) {
    return failure.empty() ? std::string("ok") : "FAILED: " + shownFailure(failure.text);
}

// Compact, keys sorted (the object keeps no insertion order).
std::string compactJson(const Poco::JSON::Object& message) {
    std::ostringstream text;
    message.stringify(text);
    return text.str();
}

// A result for every client; a failure to build or send it must not keep the request from its log line.
// A failed start carries its words ("error") and, beside them, its reason code and details.
void sendResult(VantorelEngine& engine, Poco::JSON::Object& message, const AudioStartFailure& failure) {
    // Without a broadcaster nothing is built or sent. Any throw from building or broadcasting is
    // swallowed, so the caller still reaches its log line.
    try {
        if (!engine.hasBroadcaster()) return;
        // "ok" comes only from whether the failure text is empty. An engine that is not enabled,
        // and so restarts nothing, therefore reports true.
        message.set("ok", failure.empty());
        if (!failure.empty()) {
            message.set("error", failure.text);
            message.set("code", failure.code);
            message.set("args", failure.args());
        }
        engine.broadcast(compactJson(message));
    } catch (...) {
    }
}

// Sent after a result whose change alters what the device list shows (API, priority), so clients
// redraw from the new state.
void sendDeviceList(VantorelEngine& engine) {
    try {
        if (engine.hasBroadcaster()) engine.broadcast(engine.devicesJson());
    } catch (...) {
    }
}

void logInformation(const std::string& line) {
    try {
        poco_information(engineLog(), line);
    } catch (...) {
    }
}

// The enabled flag is read under stateMutex because the configuration is written under that mutex.
bool enabledOf(VantorelEngine& engine) {
    std::lock_guard<std::mutex> lock(engine.state->stateMutex);
    return engine.config.enabled;
}

} // namespace

// Examples: "ASIO" becomes "asio"; "", "Default" and "DEFAULT" become "wasapi". Any other name
// passes through lower-cased and is not checked against known APIs.
std::string storedApiName(const std::string& requested) {
    const std::string lower = lowerCase(requested);
    return isDefaultText(lower) ? std::string("wasapi") : lower;
}

// Examples: "ON" becomes "on", "Off" becomes "off", and "" or "xyz" become "auto".
std::string storedAsrcMode(const std::string& requested) {
    const std::string lower = lowerCase(requested);
    return lower == "off" || lower == "on" ? lower : std::string("auto");
}

// Returns a copy taken under the lock, so the caller holds no reference into the configuration.
std::string configuredDevice(VantorelEngine& engine, int32_t side) {
    std::lock_guard<std::mutex> lock(engine.state->stateMutex);
    return side == 0 ? engine.config.deviceIn : engine.config.deviceOut;
}

ConfiguredPriorities configuredPriorities(VantorelEngine& engine) {
    std::lock_guard<std::mutex> lock(engine.state->stateMutex);
    return {engine.config.processPriority, engine.config.threadPriority};
}

// An installed scheduler hook wins over the system's calls; the status texts and the process class
// go through whichever this returns.
platform::SchedulerCalls& engineScheduler(const VantorelEngine& engine) noexcept {
    return engine.callbackHooks.scheduler != nullptr ? *engine.callbackHooks.scheduler : platform::systemScheduler();
}

namespace {

// The process class and thread level a status names, as codes: "realtime", "high", "normal" and
// "time_critical", "highest", "normal".
std::pair<const char*, const char*> priorityCodes(std::string_view threadPriority, platform::SchedulerCalls& calls) {
    // The class is read from the system at each call, not from the configuration. Any class other
    // than Realtime or High is reported as "normal".
    const platform::ProcessPriorityClass cls = platform::currentProcessClass(calls);
    const char* process = cls == platform::ProcessPriorityClass::Realtime ? "realtime"
                          : cls == platform::ProcessPriorityClass::High   ? "high"
                                                                          : "normal";
    // The thread text is compared lower-cased: "Time_Critical" gives "time_critical", and an
    // unknown or empty text gives "normal".
    const std::string thread = lowerCase(std::string(threadPriority));
    const char* level = thread == "time_critical" ? "time_critical" : thread == "highest" ? "highest" : "normal";
    return {process, level};
}

} // namespace

// Without real-time the scheduler is never queried. Trace: realtime true, text "HIGHEST" and a
// system class of High give "High (MMCSS Pro Audio, Highest)".
std::string priorityStatusText(bool realtime, std::string_view threadPriority, platform::SchedulerCalls& calls) {
    if (!realtime) return "Normal (Disabled)";
    const auto [process, level] = priorityCodes(threadPriority, calls);
    // Maps the codes from priorityCodes back to display words, so the text and the JSON state
    // cannot disagree on the level.
    const std::string processName = std::string_view(process) == "realtime" ? "Realtime"
                                    : std::string_view(process) == "high"   ? "High"
                                                                            : "Normal";
    const std::string levelName = std::string_view(level) == "time_critical" ? "Time-Critical"
                                  : std::string_view(level) == "highest"     ? "Highest"
                                                                             : "Normal";
    return processName + " (MMCSS Pro Audio, " + levelName + ")";
}

Poco::JSON::Object::Ptr priorityStateJson(bool realtime, std::string_view threadPriority,
                                         platform::SchedulerCalls& calls) {
    Poco::JSON::Object::Ptr state = new Poco::JSON::Object;
    state->set("realtime", realtime);
    // Without real-time both codes are fixed at "normal" and the system class is not read,
    // matching the "Normal (Disabled)" text.
    const auto [process, level] =
        realtime ? priorityCodes(threadPriority, calls) : std::pair<const char*, const char*>{"normal", "normal"};
    state->set("process", std::string(process));
    state->set("thread", std::string(level));
    return state;
}

AudioStartFailure restartForDeviceChange(VantorelEngine& engine, const std::string& failurePrefix) {
    // A disabled engine keeps its stream state untouched; the stored value takes effect at the
    // next start.
    if (!enabledOf(engine)) return {};
    DspState& s = *engine.state;
    try {
        // Stop and start each take engineMutex on their own. attemptStart and restart act only
        // while wantRunning is set, so clearing it first keeps the start retry from reopening the
        // stream during the stop.
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        relaxedStore(s.wantRunning, false);
        engine.stop();
    } catch (...) {
        // The start below closes whatever is left open before it opens anything.
    }
    AudioStartFailure failure;
    try {
        std::lock_guard<std::mutex> lock(engine.engineMutex);
        // Set before the start and left set when the start fails, so attemptStart keeps retrying
        // with the new configuration.
        relaxedStore(s.wantRunning, true);
        engine.start();
    } catch (const std::exception& e) {
        // Keeps the engine's own reason codes and maps library failures by kind; an empty text
        // becomes "unknown error", which would otherwise read as success.
        failure = audioStartFailureOf(e);
    } catch (...) {
        // Nothing may escape to the control thread that made the request.
        failure.text = "unknown exception";
        failure.code = "start_failed";
    }
    // Only a failure is logged here at error level; success is reported by the caller's
    // information line.
    if (!failure.empty()) {
        try {
            poco_error(engineLog(), failurePrefix + shownFailure(failure.text));
        } catch (...) {
        }
    }
    // The caller puts this into its result message and its log status.
    return failure;
}

void setDevice(VantorelEngine& engine, int32_t side, const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(engine.state->stateMutex);
        EngineConfig& c = engine.config;
        // Both sides' effective APIs are checked, not only the side being set: a single ASIO side
        // still gets a separate device.
        const bool bothAsio = parseApi(sideApi(c, 0)) == platform::AudioApi::Asio &&
                              parseApi(sideApi(c, 1)) == platform::AudioApi::Asio;
        if (bothAsio) {
            // One ASIO duplex stream runs on one device for both sides.
            c.deviceIn = name;
            c.deviceOut = name;
        } else if (side == 0) {
            c.deviceIn = name;
        } else {
            c.deviceOut = name;
        }
    }
    // Counters are zeroed before the restart, so underflow and resync counts describe the new
    // device only.
    engine.resetCounters();
    const AudioStartFailure error = restartForDeviceChange(engine, "setDevice \xE2\x80\x94 open failed: ");

    Poco::JSON::Object message;
    message.set("type", std::string("vantorel.device.result"));
    message.set("side", std::string(sideName(side)));
    message.set("name", name);
    sendResult(engine, message, error);

    // An empty name is logged as "(system default)"; any other name is sanitised and cut to 64
    // bytes.
    logInformation(std::string("VantorelEngine: device set ") + sideName(side) + " = '" +
                   (name.empty() ? std::string("(system default)") : shown(name)) + "' (" + statusText(error) + ")");
}

void setSideApi(VantorelEngine& engine, int32_t side, const std::string& api) {
    // The request is normalised before it is compared, so "ASIO" matches a stored "asio".
    const std::string wanted = storedApiName(api);
    std::string old;
    {
        std::lock_guard<std::mutex> lock(engine.state->stateMutex);
        EngineConfig& c = engine.config;
        // The old value is the side's effective API, which may be the common one. While the engine
        // is stopped, even an unchanged API stores the name, clears the side's device and tries a
        // restart.
        old = sideApi(c, side);
        if (old == wanted && engine.running.load()) return;
        (side == 0 ? c.apiIn : c.apiOut) = wanted;
        (side == 0 ? c.deviceIn : c.deviceOut).clear();
    }
    engine.resetCounters();
    const AudioStartFailure error = restartForDeviceChange(engine, "setApi \xE2\x80\x94 open failed: ");

    Poco::JSON::Object message;
    message.set("type", std::string("vantorel.api.result"));
    message.set("api", wanted);
    message.set("side", std::string(sideName(side)));
    sendResult(engine, message, error);
    // The API change alters which devices exist, so the list follows the result.
    sendDeviceList(engine);

    logInformation(std::string("VantorelEngine: audio ") + sideName(side) + " API switched from '" + shown(old) +
                   "' to '" + shown(wanted) + "' (" + statusText(error) + ")");
}

void setApi(VantorelEngine& engine, const std::string& api) {
    const std::string wanted = storedApiName(api);
    std::string old;
    {
        std::lock_guard<std::mutex> lock(engine.state->stateMutex);
        EngineConfig& c = engine.config;
        old = c.api;
        // The early return needs all three names equal and audio running. Otherwise both devices
        // are cleared even when only "apiIn" or "apiOut" differed.
        if (c.api == wanted && c.apiIn == wanted && c.apiOut == wanted && engine.running.load()) return;
        c.api = wanted;
        c.apiIn = wanted;
        c.apiOut = wanted;
        c.deviceIn.clear();
        c.deviceOut.clear();
    }
    engine.resetCounters();
    const AudioStartFailure error = restartForDeviceChange(engine, "setApi \xE2\x80\x94 open failed: ");

    Poco::JSON::Object message;
    message.set("type", std::string("vantorel.api.result"));
    message.set("api", wanted);
    sendResult(engine, message, error);
    sendDeviceList(engine);

    logInformation("VantorelEngine: audio API switched from '" + shown(old) + "' to '" + shown(wanted) + "' (" +
                   statusText(error) + ")");
}

void setBufferFrames(VantorelEngine& engine, uint32_t frames) {
    // The clamped value is what gets stored and reported as "requested", whatever the client sent.
    const uint32_t requested = std::clamp(frames, kMinBufferFrames, kMaxBufferFrames);
    {
        std::lock_guard<std::mutex> lock(engine.state->stateMutex);
        engine.config.bufferFrames = requested;
    }
    engine.resetCounters();
    const AudioStartFailure error = restartForDeviceChange(engine, "setBufferFrames -- open failed: ");
    // What the open stream runs; nothing without one.
    const uint32_t actual = engine.running.load() ? relaxedLoad(engine.state->streamFrames) : 0u;

    Poco::JSON::Object message;
    message.set("type", std::string("vantorel.buffer.result"));
    message.set("requested", static_cast<int32_t>(requested));
    // Values above INT32_MAX would turn negative in the int32 cast, so they are capped first.
    message.set("actual", static_cast<int32_t>(std::min<uint32_t>(actual, INT32_MAX)));
    sendResult(engine, message, error);

    logInformation("VantorelEngine: buffer set " + std::to_string(requested) + " frames -> stream runs " +
                   std::to_string(actual) + " (" + statusText(error) + ")");
}

void setAsrcMode(VantorelEngine& engine, const std::string& mode) {
    const std::string wanted = storedAsrcMode(mode);
    {
        std::lock_guard<std::mutex> lock(engine.state->stateMutex);
        // An unchanged mode returns here with no restart, no result message and no log line.
        if (engine.config.asrc == wanted) return;
        engine.config.asrc = wanted;
    }
    engine.resetCounters();
    const AudioStartFailure error = restartForDeviceChange(engine, "setAsrcMode \xE2\x80\x94 restart failed: ");

    Poco::JSON::Object message;
    message.set("type", std::string("vantorel.asrc.result"));
    message.set("mode", wanted);
    sendResult(engine, message, error);

    logInformation("VantorelEngine: ASRC mode set to '" + wanted + "' (" + statusText(error) + ")");
}

void setPriority(VantorelEngine& engine, bool realtime, const std::string& processPriority,
                 const std::string& threadPriority) {
    std::string process;
    std::string thread;
    {
        std::lock_guard<std::mutex> lock(engine.state->stateMutex);
        EngineConfig& c = engine.config;
        // The callbacks read the flag without a lock.
        relaxedStore(c.realtime, realtime);
        // An empty text keeps the stored priority, so a client can change only the flag.
        if (!processPriority.empty()) c.processPriority = processPriority;
        if (!threadPriority.empty()) c.threadPriority = threadPriority;
        // Copies are taken under the lock for use after it is released, in the process class call,
        // the result and the log.
        process = c.processPriority;
        thread = c.threadPriority;
    }
    // The class is applied only when turning real-time on; turning it off changes nothing here.
    if (realtime) {
        // REALTIME when asked for, else HIGH; a refused REALTIME falls back to HIGH.
        try {
            // A test hook, when installed, replaces the platform call entirely.
            if (engine.callbackHooks.processClass) {
                engine.callbackHooks.processClass(process);
            } else {
                platform::applyProcessPriority(process, engineScheduler(engine));
            }
        } catch (...) {
            // A refused class leaves the process as it was.
        }
    }
    // New callback threads take the new thread priority and elevation on their first callback; a stopped
    // but enabled engine starts here too.
    AudioStartFailure error;
    // Unlike restartForDeviceChange, the stop runs only while audio runs, and the counters are
    // kept. A stopped but enabled engine is started here.
    if (enabledOf(engine)) {
        DspState& s = *engine.state;
        if (engine.running.load()) {
            try {
                std::lock_guard<std::mutex> lock(engine.engineMutex);
                relaxedStore(s.wantRunning, false);
                engine.stop();
            } catch (...) {
            }
        }
        try {
            std::lock_guard<std::mutex> lock(engine.engineMutex);
            relaxedStore(s.wantRunning, true);
            engine.start();
        } catch (const std::exception& e) {
            error = audioStartFailureOf(e);
            try {
                poco_error(engineLog(), std::string("setPriority restart failed: ") + shownFailure(e.what()));
            } catch (...) {
            }
        } catch (...) {
            error.text = "unknown exception";
            error.code = "start_failed";
            try {
                poco_error(engineLog(), "setPriority restart failed: unknown exception");
            } catch (...) {
            }
        }
    }
    // A result is always sent, even when nothing was restarted; "ok" is then true.
    Poco::JSON::Object message;
    message.set("type", std::string("vantorel.priority.result"));
    message.set("realtime", realtime);
    message.set("process", process);
    message.set("thread", thread);
    sendResult(engine, message, error);
    sendDeviceList(engine);
    logInformation(std::string("VantorelEngine: priority set \xE2\x80\x94 realtime=") + (realtime ? "yes" : "no") +
                   ", process=" + shown(process) + ", thread=" + shown(thread));
}

// While running, the live stream object is asked: the input or output object for separate streams,
// else the duplex one. A missing object or a throw falls back to the configured side API.
std::string VantorelEngine::activeApiName(int32_t side) {
    DspState& s = *state;
    std::lock_guard<std::mutex> lock(s.stateMutex);
    if (running.load()) {
        const std::unique_ptr<platform::AudioLibrary>& object =
            s.separateStreams.load() ? (side == 0 ? s.inputAudio : s.outputAudio) : s.duplexAudio;
        if (object) {
            try {
                return platform::apiName(object->getCurrentApi());
            } catch (...) {
                // Then the configured API below.
            }
        }
    }
    return sideApi(config, side);
}

// Stores only atomics and takes no lock, so the request functions call it between their locked
// sections.
void VantorelEngine::resetCounters() noexcept {
    DspState& s = *state;
    relaxedStore(s.outputUnderflows, int64_t{0});
    relaxedStore(s.inputOverflows, int64_t{0});
    relaxedStore(s.xrunRun, int32_t{0});
    // restart() adds one here after each successful reopen, so this count restarts from zero with
    // the new device.
    s.monitor.resyncCount.store(0);
}

// The scheduler is queried after the lock is released, so the system call does not hold
// stateMutex.
std::string VantorelEngine::priorityStatus() {
    bool realtime = false;
    std::string thread;
    {
        // setPriority replaces the text under this mutex; reading it without would race.
        std::lock_guard<std::mutex> lock(state->stateMutex);
        realtime = config.realtime;
        thread = config.threadPriority;
    }
    return priorityStatusText(realtime, thread, engineScheduler(*this));
}

// Also false while there is no state, so the readers below need no state of their own.
bool VantorelEngine::isAsrcActive() const noexcept { return state && state->asrcActive.load(); }

// Reads 0 while the rate converter is inactive, instead of the bridge's last value.
float VantorelEngine::asrcDriftPpm() const noexcept {
    return isAsrcActive() ? relaxedLoad(state->asrcBridge.driftPpm) : 0.0f;
}

float VantorelEngine::asrcFillPct() const noexcept {
    return isAsrcActive() ? relaxedLoad(state->asrcBridge.fillPercent) : 0.0f;
}

} // namespace vantorel
