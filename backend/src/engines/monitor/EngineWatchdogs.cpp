// The restarting watchdogs on the analyser thread: twenty blocks in a row with an xrun status, or audio
// callbacks that stop coming, close and reopen the stream with a growing wait between restarts. And the
// one no restart of the stream can help: a plug-in call that never returns on the audio thread.

#include "engines/host/VantorelEngine.h"

#include "core/LogSanitizer.h"
#include "engines/frame/AtomicAccess.h"
#include "engines/frame/BlockHandler.h"
#include "engines/io/SeparateStreams.h"
#include "vst/VstManager.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace vantorel {

namespace {

Poco::Logger& engineLog() { return Poco::Logger::get("vantorel.engine"); }

} // namespace

void VantorelEngine::watchdogRestart(WatchdogEpisode& episode, int32_t number, int32_t announcedWaitS, bool stall) {
    DspState& s = *state;
    Poco::Logger& log = engineLog();
    relaxedStore(s.monitor.lastRestartNs, monitorClockNs());
    std::string error;
    // Only the first restart of an episode shows the full start log.
    const bool ok = restart(number > 1, error);
    applyBackoff(episode, monitorClockNs());
    if (!ok) {
        // An empty text means the engine was no longer wanted: nothing to report.
        if (!error.empty()) {
            // The start's failure may quote an API or device name from vantorel.cfg or a client.
            const std::string shown = sanitizeForLog(error, kLoggedPathBytes);
            poco_error(log, stall ? stallRestartFailedLine(number, shown) : xrunRestartFailedLine(number, shown));
        }
        return;
    }
    poco_warning(log, stall ? stallRestartedLine(number, announcedWaitS) : xrunRestartedLine(number, announcedWaitS));
}

void VantorelEngine::xrunWatchdog() {
    DspState& s = *state;
    const bool flag = std::atomic_ref<bool>(s.xrunRunFlag).exchange(false, std::memory_order_relaxed);
    const int32_t sides = std::atomic_ref<int32_t>(s.xrunSides).exchange(0, std::memory_order_relaxed);
    const int64_t now = monitorClockNs();
    const XrunVerdict verdict = checkXrun(s.monitor.xrunEpisode, flag, now, relaxedLoad(s.monitor.lastRestartNs));
    Poco::Logger& log = engineLog();
    switch (verdict.action) {
    case XrunAction::Open:
        s.monitor.underflowsAtStart = relaxedLoad(s.outputUnderflows);
        s.monitor.overflowsAtStart = relaxedLoad(s.inputOverflows);
        poco_warning(log, xrunOpenLine(sidesText(s.separateStreams.load(), (sides & kXrunSideOutput) != 0,
                                                 (sides & kXrunSideInput) != 0)));
        watchdogRestart(s.monitor.xrunEpisode, verdict.restartNumber, verdict.announcedWaitS, false);
        break;
    case XrunAction::Again:
        watchdogRestart(s.monitor.xrunEpisode, verdict.restartNumber, verdict.announcedWaitS, false);
        break;
    case XrunAction::Ended:
        poco_information(log, xrunEndedLine(verdict, relaxedLoad(s.outputUnderflows) - s.monitor.underflowsAtStart,
                                            relaxedLoad(s.inputOverflows) - s.monitor.overflowsAtStart));
        break;
    case XrunAction::None:
        break;
    }
}

void VantorelEngine::stallWatchdog() {
    DspState& s = *state;
    const int64_t now = monitorClockNs();
    const int64_t open = relaxedLoad(s.streamOpenNs);
    const int64_t lastOut = relaxedLoad(s.lastCallbackOutNs);
    const bool separate = s.separateStreams.load();
    const int64_t lastIn = separate ? relaxedLoad(s.lastCallbackInNs) : lastOut;
    const int64_t last = std::min(lastOut, lastIn);
    const StallVerdict verdict = checkStall(s.monitor.stallEpisode, now, last, open);
    Poco::Logger& log = engineLog();
    switch (verdict.action) {
    case StallAction::Started:
        poco_warning(log, stallStartedLine(sidesText(separate, now - lastOut > kStallSilenceNs,
                                                     now - lastIn > kStallSilenceNs),
                                           last == open, verdict.silenceNs));
        watchdogRestart(s.monitor.stallEpisode, verdict.restartNumber, verdict.backoffS, true);
        break;
    case StallAction::RestartDue:
        watchdogRestart(s.monitor.stallEpisode, verdict.restartNumber, verdict.backoffS, true);
        break;
    case StallAction::Ended:
        poco_information(log, stallEndedLine(verdict));
        break;
    case StallAction::None:
        break;
    }
}

void VantorelEngine::periodWatch() {
    DspState& s = *state;
    platform::StreamPeriod period;
    {
        // Streams being opened or closed right now are looked at in the next cycle.
        std::unique_lock<std::mutex> lock(s.stateMutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        for (const std::unique_ptr<platform::AudioLibrary>* audio : {&s.duplexAudio, &s.inputAudio, &s.outputAudio}) {
            if (!*audio) continue;
            period = (*audio)->streamPeriod();
            if (period.now != 0) break;
        }
    }
    if (period.now == 0 || period.opened == 0) return;
    MonitorState& m = s.monitor;
    const int64_t open = relaxedLoad(s.streamOpenNs);
    if (m.periodStreamOpenNs != open) {
        // A stream opened since the last look starts at the period it was opened with.
        m.periodStreamOpenNs = open;
        m.serverPeriod = period.opened;
    }
    if (period.now == m.serverPeriod) return;
    // The blocks go on at the period the stream was opened with, a server's period apart: in bursts when
    // it is longer, gathered when it is shorter. The callbacks' lateness is judged by the longer of the two.
    poco_warning(engineLog(), "VantorelEngine: the audio server's period changed from " + std::to_string(m.serverPeriod) +
                                  " to " + std::to_string(period.now) + " frames -- the stream goes on in blocks of " +
                                  std::to_string(period.opened) + " frames");
    m.serverPeriod = period.now;
    relaxedStore(s.serverPeriodFrames, period.now == period.opened ? 0u : period.now);
}

void VantorelEngine::setProcessRestarter(std::function<void()> restarter) {
    std::unique_lock<std::shared_mutex> lock(clientLinkMutex);
    processRestarter = std::move(restarter);
}

bool VantorelEngine::pluginHangWatchdog() {
    if (!plugins) return false;
    // The clock the audio thread stamps its slot entries with.
    const int64_t now = steadyClockNs();
    const std::optional<VstManager::StuckCall> stuck = plugins->stuckAudioCall(now, kPluginStuckNs);
    const PluginHangCheck::Verdict verdict =
        state->monitor.pluginHang.look(now, stuck ? stuck->slot : 0, stuck ? stuck->enteredNs : 0);
    if (verdict != PluginHangCheck::Verdict::Act) return verdict == PluginHangCheck::Verdict::Seen;

    const bool marked =
        plugins->holdBackAtNextStart(stuck->slot, stuck->path, VstManager::stuckCallReason(stuck->call));
    std::function<void()> restarter;
    {
        std::shared_lock<std::shared_mutex> lock(clientLinkMutex);
        restarter = processRestarter;
    }
    const std::string plugin = stuck->name.empty() ? std::string("(name unknown)") : stuck->name;
    std::string line = "VantorelEngine: VST plugin '" + sanitizeForLog(plugin, kLoggedPathBytes) + "' in slot " +
                       std::to_string(stuck->slot) + " has not returned from " + stuck->call +
                       " on the audio thread for " + secondsText(stuck->insideNs) + " -- ";
    // The hold reaches the new run in place of this one without the disk; only a later start needs the marker.
    if (marked) {
        line += "the slot is held back from the next start";
    } else if (restarter) {
        line += "its marker could not be written, so only the new run holds the slot back";
    } else {
        line += "the slot could not be marked to be held back";
    }
    line += restarter ? "; the service starts again to bring audio back"
                      : "; audio stays stopped until the service starts again";
    poco_error(engineLog(), line);
    if (restarter) restarter();
    return true;
}

} // namespace vantorel
