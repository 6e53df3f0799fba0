// The restarting watchdogs on the analyser thread: twenty blocks in a row with an xrun status, or audio
// callbacks that stop coming, close and reopen the stream with a growing wait between restarts.

#include "engines/host/VantorelEngine.h"

#include "engines/frame/AtomicAccess.h"
#include "engines/io/SeparateStreams.h"

#include <Poco/Logger.h>

#include <algorithm>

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
            poco_error(log, stall ? stallRestartFailedLine(number, error) : xrunRestartFailedLine(number, error));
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

} // namespace vantorel
