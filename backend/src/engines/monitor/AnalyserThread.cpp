// The engine's monitor thread: health and dropout reports, start retries, the restarting watchdogs,
// the spectrum and the meters, once every 50 ms while a browser watches and every 200 ms otherwise.

#include "engines/host/VantorelEngine.h"

#include "core/LogSanitizer.h"
#include "core/RunawaySample.h"
#include "core/ThreadGuard.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/io/AudioCallbacks.h"
#include "streaming/recorder/FileWriter.h"
#include "platform/audio/AudioLibrary.h"
#include "platform/threads/FloatMode.h"
#include "platform/threads/RealtimeThread.h"
#include "vst/VstManager.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>

namespace vantorel {

namespace {

Poco::Logger& engineLog() { return Poco::Logger::get("vantorel.engine"); }

constexpr int64_t kNonFiniteReportIntervalNs = 60'000'000'000;
constexpr int64_t kHeldReportIntervalNs = 60'000'000'000;

const char* mmcssText(int32_t status) {
    switch (status) {
    case 3:
        return "Pro Audio (RtAudio registered the thread itself)";
    case 2:
        return "Pro Audio (Critical)";
    case 1:
        return "Pro Audio";
    default:
        return "unavailable";
    }
}

// The local wall-clock time `agoNs` before now, to the millisecond.
std::string wallClockTextAgo(int64_t agoNs) {
    Poco::Timestamp at;
    at -= static_cast<Poco::Timestamp::TimeDiff>(agoNs / 1000);
    return Poco::DateTimeFormatter::format(Poco::LocalDateTime(at), "%H:%M:%S.%i");
}

} // namespace

int64_t VantorelEngine::monitorClockNs() const noexcept { return callbackClockNs(*this); }

void VantorelEngine::analyserThread() noexcept {
    runGuarded("analyser", [this] { analyserLoop(); });
}

void VantorelEngine::analyserLoop() {
    platform::enableFlushToZero();
    platform::lowerCurrentThreadPriority();
    for (;;) {
        if (state->analyserQuit.load()) return;
        std::this_thread::sleep_for(analyserCycle());
    }
}

std::chrono::milliseconds VantorelEngine::analyserCycle() {
    DspState& s = *state;
    Poco::Logger& log = engineLog();

    healthReport();

    // A plug-in that faulted on the audio thread is reported from here: the audio thread only marks it.
    if (plugins) plugins->reportFaults(false);
    // So is audio the recorder lost: its writer may be the thread that is stuck.
    if (writer) {
        writer->reportLostAudio(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(monitorClockNs())));
    }

    // While the audio thread is stuck in a plug-in, neither a start nor a restart can succeed: both wait
    // for that thread. The plug-in watchdog acts instead.
    const bool pluginStuck = pluginHangWatchdog();

    if (!pluginStuck) {
        s.monitor.startRetry.step(
            log, [this] { return monitorClockNs(); }, [this] { return running.load(); }, relaxedLoad(s.wantRunning),
            [this] { attemptStart(); });
    }

    if (pluginStuck) {
        // No watchdog restart and no episode bookkeeping: the plug-in watchdog has this fault.
    } else if (running.load()) {
        periodWatch();
        stallWatchdog();
        if (s.monitor.stallEpisode.active) {
            // A stall is never reported as xruns as well.
            s.monitor.xrunEpisode.reset();
            std::atomic_ref<bool>(s.xrunRunFlag).exchange(false, std::memory_order_relaxed);
            std::atomic_ref<int32_t>(s.xrunSides).exchange(0, std::memory_order_relaxed);
        } else {
            xrunWatchdog();
        }
        dropoutReport();
    } else {
        // A stopped engine that is no longer wanted ends its episodes quietly after a second; one that is
        // still wanted (a failed restart waiting for the start retry) keeps them open.
        const int64_t now = monitorClockNs();
        const bool wanted = relaxedLoad(s.wantRunning);
        for (WatchdogEpisode* episode : {&s.monitor.stallEpisode, &s.monitor.xrunEpisode}) {
            if (episode->active && !wanted) {
                if (episode->idleSince == 0) {
                    episode->idleSince = now;
                } else if (now - episode->idleSince >= kIdleEndNs) {
                    episode->reset();
                }
            } else {
                episode->idleSince = 0;
            }
        }
    }

    const bool clientsPresent = clientsWatching();
    s.analyser.update(static_cast<double>(relaxedLoad(config.sampleRate)), running.load() && clientsPresent,
                      clientsPresent ? 0.05 : 0.2);
    if (clientsPresent && hasBroadcaster()) {
        metersTick();
    } else {
        // Unwatched, the held-sample count moves on all the same: a browser that comes later is told what
        // was held in its own ticks' periods, not everything since the last browser left.
        s.monitor.heldSeenByTick = s.heldAtFullScale.load(std::memory_order_relaxed);
    }
    return clientsPresent ? std::chrono::milliseconds(50) : std::chrono::milliseconds(200);
}

void VantorelEngine::healthReport() {
    DspState& s = *state;
    Poco::Logger& log = engineLog();

    const int64_t exceptions = s.callbackExceptions.load();
    if (exceptions != s.monitor.exceptionsReported) {
        poco_error(log, "VantorelEngine: the audio callback threw " + std::to_string(exceptions - s.monitor.exceptionsReported) +
                            " time(s) since the last report; each such block went out silent (total " +
                            std::to_string(exceptions) + ")");
        s.monitor.exceptionsReported = exceptions;
    }

    // Input samples that were no programme (not finite, or beyond the fault level): summed, and reported at
    // most once a minute so that a source sending garbage cannot flood the log.
    s.monitor.nonFiniteUnreported += s.nonFiniteInputs.exchange(0, std::memory_order_relaxed);
    if (s.monitor.nonFiniteUnreported > 0) {
        const int64_t now = monitorClockNs();
        if (!s.monitor.nonFiniteEverReported || now - s.monitor.nonFiniteReportedAt >= kNonFiniteReportIntervalNs) {
            poco_warning(log, "VantorelEngine: " + std::to_string(s.monitor.nonFiniteUnreported) +
                                  " input sample(s) that were not finite (NaN or infinity) or lay beyond " +
                                  runawayLevelText() + " replaced by silence since the last report");
            s.monitor.nonFiniteUnreported = 0;
            s.monitor.nonFiniteReportedAt = now;
            s.monitor.nonFiniteEverReported = true;
        }
    }

    // Output samples the block handler held at full scale: programme cut there, which no meter tells from a
    // clean full-scale peak. The first line comes at once, later ones at most once a minute with the sum.
    const int64_t held = s.heldAtFullScale.load(std::memory_order_relaxed);
    if (held != s.monitor.heldSeenByLog) {
        const int64_t now = monitorClockNs();
        if (!s.monitor.heldEverReported || now - s.monitor.heldReportedAt >= kHeldReportIntervalNs) {
            poco_warning(log, "VantorelEngine: " + std::to_string(held - s.monitor.heldSeenByLog) +
                                  " output sample(s) held at digital full scale since the last report -- the "
                                  "programme reached the output beyond it and was cut there, not limited");
            s.monitor.heldSeenByLog = held;
            s.monitor.heldReportedAt = now;
            s.monitor.heldEverReported = true;
        }
    }

    const int32_t reports = s.errorSink.reports.load();
    if (reports != s.monitor.rtReportsLogged) {
        int32_t type = 0;
        // The audio library's text may quote a device's name.
        std::string text = "RtAudio: " + sanitizeForLog(s.errorSink.lastMessage(&type), kLoggedPathBytes);
        if (reports - s.monitor.rtReportsLogged != 1) {
            text += " (" + std::to_string(reports - s.monitor.rtReportsLogged) +
                    " reports since the last log line; the last one is shown)";
        }
        if (type == static_cast<int32_t>(platform::AudioError::Warning)) {
            poco_warning(log, text);
        } else {
            poco_error(log, text);
        }
        s.monitor.rtReportsLogged = reports;
    }

    struct Side {
        const char* name;
        std::atomic<int32_t>& elevations;
        int32_t& reported;
        const uint32_t& threadId;
        const int32_t& status;
    };
    for (const Side& side : {Side{"output", s.outElevations, s.monitor.outElevationsReported, s.outThreadId, s.outMmcssStatus},
                             Side{"input", s.inElevations, s.monitor.inElevationsReported, s.inThreadId, s.inMmcssStatus}}) {
        const int32_t count = side.elevations.load();
        if (count == side.reported) continue;
        side.reported = count;
        const uint32_t thread = relaxedLoad(side.threadId);
        const std::string priority = platform::describeThreadPriority(thread);
        const char* process =
            platform::currentProcessClass() == platform::ProcessPriorityClass::Realtime ? "REALTIME" : "HIGH";
        poco_information(log, std::string("VantorelEngine: audio ") + side.name +
                                  " callback thread elevated -- thread=" + priority + ", process=" + process +
                                  ", MMCSS=" + mmcssText(relaxedLoad(side.status)) +
                                  " (threadId=" + std::to_string(thread) + ")");
    }
}

std::string VantorelEngine::audioSystemName() {
    DspState& s = *state;
    std::string name;
    {
        // Never waits: a stream being opened or closed just now leaves the line with the general words.
        std::unique_lock<std::mutex> lock(s.stateMutex, std::try_to_lock);
        if (lock.owns_lock() && running.load()) {
            const std::unique_ptr<platform::AudioLibrary>& object =
                s.separateStreams.load() ? s.outputAudio : s.duplexAudio;
            try {
                if (object) name = platform::apiDisplayName(object->getCurrentApi());
            } catch (...) {
                name.clear();
            }
        }
    }
    std::string lower;
    for (const char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("jack") != std::string::npos) return "the JACK server";
    if (lower.find("pulse") != std::string::npos) return "the PulseAudio server";
    if (lower.find("alsa") != std::string::npos) return "the ALSA driver";
    return "the audio system";
}

void VantorelEngine::dropoutReport() {
    DspState& s = *state;
    DropoutSample sample;
    const int64_t overflows = relaxedLoad(s.inputOverflows);
    const int64_t underflows = relaxedLoad(s.outputUnderflows);
    sample.newOverflows = newEvents(overflows, s.monitor.prevOverflows);
    sample.newUnderflows = newEvents(underflows, s.monitor.prevUnderflows);
    s.monitor.prevOverflows = overflows;
    s.monitor.prevUnderflows = underflows;

    sample.late = static_cast<uint32_t>(s.lateOut.exchange(0) + s.lateIn.exchange(0));
    sample.gapNs = std::max<int64_t>(std::max<int64_t>(atomicTake(s.maxGapOutNs, 0), 0), atomicTake(s.maxGapInNs, 0));
    sample.processNs = atomicTake(s.maxProcessNs, 0);
    sample.now = monitorClockNs();
    sample.watchdogEpisodeActive = s.monitor.stallEpisode.active || s.monitor.xrunEpisode.active;
    sample.streamOpenNs = relaxedLoad(s.streamOpenNs);

    const std::optional<DropoutReport> report = s.monitor.dropoutLog.step(sample);
    if (!report) return;
    DropoutContext context;
    context.streamFrames = relaxedLoad(s.streamFrames);
    context.serverPeriodFrames = relaxedLoad(s.serverPeriodFrames);
    context.audioSystem = audioSystemName();
    context.sampleRate = relaxedLoad(config.sampleRate);
    context.windowsBufferMs = relaxedLoad(s.windowsBufferMs);
    context.windowsBufferNs = relaxedLoad(s.windowsBufferNs);
    Poco::Logger& log = engineLog();
    if (log.warning()) {
        poco_warning(log, dropoutLine(*report, wallClockTextAgo(sample.now - report->startedAt), context));
    }
}

} // namespace vantorel
