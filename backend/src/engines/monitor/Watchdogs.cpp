/*
 * Decides from caller-supplied timestamps when the xrun and stall watchdogs open an episode,
 * restart the stream again and close the episode, and builds the log lines they print. Each check
 * mutates one WatchdogEpisode and returns a verdict describing what to do. applyBackoff, called
 * after a restart, pushes nextRestartAt forward and grows the wait. Both checks share the episode
 * fields, but startedAt and stampNs mean different things to each. Times are nanoseconds; back-off
 * waits are whole seconds.
 */
#include "engines/monitor/Watchdogs.h"

#include <Poco/Format.h>

#include <algorithm>

namespace vantorel {

// stampNs is left alone here: checkStall clears it itself when an episode opens, and checkXrun
// overwrites it with now.
void WatchdogEpisode::reset() noexcept {
    active = false;
    startedAt = 0;
    nextRestartAt = 0;
    idleSince = 0;
    lastRestartAt = 0;
    restarts = 0;
    backoffS = kBackoffFirstS;
}

// Example: with backoffS 5 and a restart returning at 100 s, nextRestartAt becomes 105 s and
// backoffS 10; from 40 the doubling to 80 is cut to the 60 ceiling, where it then stays.
void applyBackoff(WatchdogEpisode& episode, int64_t restartReturnedAt) noexcept {
    episode.restarts += 1;
    episode.lastRestartAt = restartReturnedAt;
    episode.nextRestartAt = restartReturnedAt + int64_t{episode.backoffS} * kNsPerSecond;
    episode.backoffS = std::min(2 * episode.backoffS, kBackoffCeilingS);
}

std::string backoffText() {
    std::string text;
    // The loop lists 5, 10, 20 and 40, then stops because the next doubling, 80, is not below the
    // ceiling; the ceiling is named once afterwards as the repeating wait.
    for (int32_t wait = kBackoffFirstS; wait < kBackoffCeilingS; wait *= 2) {
        if (!text.empty()) text += ", ";
        text += std::to_string(wait);
    }
    return text + " s and then every " + std::to_string(kBackoffCeilingS) + " s";
}

// An empty result when input and output share one stream, or neither side is flagged, leaves the
// log lines reading as if no side were named.
std::string sidesText(bool separateStreams, bool outputSide, bool inputSide) {
    if (!separateStreams) return {};
    if (outputSide && inputSide) return " on both cards";
    if (outputSide) return " on the output card";
    if (inputSide) return " on the input card";
    return {};
}

// idleSince is cleared before any early return. A last of zero or less means no callback time yet
// and yields None.
StallVerdict checkStall(WatchdogEpisode& episode, int64_t now, int64_t last, int64_t open) noexcept {
    StallVerdict verdict;
    episode.idleSince = 0;
    if (last <= 0) return verdict;
    const int64_t gap = now - last;

    // Example: last callback at 8 s and now at 10 s: the 2 s gap exceeds 1.5 s, so an episode
    // opens with startedAt 8 s and reports 2 s of silence.
    if (!episode.active) {
        if (gap > kStallSilenceNs) {
            episode.reset();
            episode.startedAt = last;
            episode.stampNs = 0;
            episode.active = true;
            verdict.action = StallAction::Started;
            verdict.restartNumber = 1;
            verdict.backoffS = kBackoffFirstS;
            verdict.silenceNs = gap;
        }
        return verdict;
    }

    // Recovery counts only callbacks that came after the stream was last (re)opened.
    if (last > open && gap <= kStallSilenceNs) {
        // The first flowing check stamps the time. Ended comes only after 10 s of flow since that
        // stamp, and the duration runs from the last callback before the silence to that stamp.
        if (episode.stampNs == 0) episode.stampNs = now;
        if (now - episode.stampNs < kStallFlowingNs) return verdict;
        verdict.action = StallAction::Ended;
        verdict.durationNs = episode.stampNs - episode.startedAt;
        verdict.restarts = episode.restarts;
        episode.reset();
        return verdict;
    }

    // Any check that is not flowing clears the stamp, so the 10 s of flow must be unbroken. A
    // short gap whose callbacks all predate the reopen also lands here and reports nothing.
    episode.stampNs = 0;
    if (gap > kStallSilenceNs) {
        verdict.silenceNs = gap;
        // nextRestartAt stays 0 until applyBackoff runs, so until then every silent check reports
        // RestartDue.
        if (now >= episode.nextRestartAt) {
            verdict.action = StallAction::RestartDue;
            verdict.restartNumber = episode.restarts + 1;
            verdict.backoffS = episode.backoffS;
        }
    }
    return verdict;
}

XrunVerdict checkXrun(WatchdogEpisode& episode, bool runFlag, int64_t now, int64_t lastRestartNs) noexcept {
    XrunVerdict verdict;
    episode.idleSince = 0;
    if (!episode.active) {
        // A run right after a restart is usually the restart's own start-up glitch; the flag is consumed
        // and a run that goes on sets it again.
        if (runFlag && now - lastRestartNs >= kXrunQuietAfterRestartNs) {
            episode.reset();
            episode.active = true;
            episode.startedAt = now;
            // Stamping now makes the calm period count from the opening run.
            episode.stampNs = now;
            verdict.action = XrunAction::Open;
            verdict.restartNumber = 1;
            verdict.announcedWaitS = kBackoffFirstS;
        }
        return verdict;
    }
    // A run that goes on keeps the episode open and moves the calm clock forward. Again is
    // reported only once the back-off wait has passed.
    if (runFlag) {
        episode.stampNs = now;
        if (now >= episode.nextRestartAt) {
            verdict.action = XrunAction::Again;
            verdict.restartNumber = episode.restarts + 1;
            verdict.announcedWaitS = episode.backoffS;
        }
        return verdict;
    }
    // Example: last run at 20 s and last restart returned at 23 s: the episode ends at 33 s, and
    // its duration runs from the opening to the 20 s run.
    if (now - std::max(episode.stampNs, episode.lastRestartAt) >= kXrunCalmNs) {
        verdict.action = XrunAction::Ended;
        verdict.durationNs = episode.stampNs - episode.startedAt;
        verdict.restarts = episode.restarts;
        episode.reset();
    }
    return verdict;
}

// Example: 1,500,000,000 ns prints as "1.5 s".
std::string secondsText(int64_t ns) { return Poco::format("%.1f s", static_cast<double>(ns) / 1e9); }

std::string xrunOpenLine(const std::string& sides) {
    return "VantorelEngine: twenty blocks in a row reported an xrun" + sides +
           " -- restarting the stream now; if they go on, again after " + backoffText();
}

std::string xrunEndedLine(const XrunVerdict& verdict, int64_t underflows, int64_t overflows) {
    return "VantorelEngine: the xruns have stopped -- the stream has run " + secondsText(kXrunCalmNs) +
           " without twenty in a row; they went on for " + secondsText(verdict.durationNs) + ", " +
           std::to_string(verdict.restarts) + " restart(s), " + std::to_string(underflows) + " underflow(s) and " +
           std::to_string(overflows) + " overflow(s) counted meanwhile";
}

std::string xrunRestartFailedLine(int32_t number, const std::string& error) {
    return "VantorelEngine: xrun restart #" + std::to_string(number) + " failed: " + error +
           " -- the start retry takes over";
}

std::string xrunRestartedLine(int32_t number, int32_t waitS) {
    return "VantorelEngine: xrun restart #" + std::to_string(number) +
           ": the stream is open again; the next restart follows in " + std::to_string(waitS) +
           " s if the xruns go on";
}

// noneSinceOpen chooses between reporting that no callback came since the open and reporting when
// the last one came.
std::string stallStartedLine(const std::string& sides, bool noneSinceOpen, int64_t silenceNs) {
    return "VantorelEngine: audio callbacks stopped" + sides + " -- " +
           (noneSinceOpen ? "none at all since the stream was opened " : "the last one came ") +
           secondsText(silenceNs) + " ago. Restarting the stream now; while it stays silent, again after " +
           backoffText();
}

std::string stallRestartFailedLine(int32_t number, const std::string& error) {
    return "VantorelEngine: stall restart #" + std::to_string(number) + " failed: " + error +
           " -- the start retry takes over";
}

std::string stallRestartedLine(int32_t number, int32_t waitS) {
    return "VantorelEngine: stall restart #" + std::to_string(number) +
           ": the stream is open again; the next restart follows in " + std::to_string(waitS) +
           " s unless its callbacks come";
}

// The flowing time is printed from kStallFlowingNs, so the text follows that constant.
std::string stallEndedLine(const StallVerdict& verdict) {
    return "VantorelEngine: audio callbacks are back and have run for " + secondsText(kStallFlowingNs) +
           " -- they had stopped for " + secondsText(verdict.durationNs) + "; " + std::to_string(verdict.restarts) +
           " restart(s) of the stream";
}

} // namespace vantorel
