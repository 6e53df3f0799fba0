#pragma once

#include <cstdint>
#include <string>

namespace vantorel {

// The restarting watchdogs (xrun and stall) work in episodes: an episode opens with an immediate
// restart, restarts again with a growing wait while the fault lasts, and closes with a summary line
// once the stream has behaved for a while. Everything here is pure bookkeeping over a synthetic "now"
// in steady-clock nanoseconds, so the schedules can be checked without waiting.

inline constexpr int64_t kNsPerSecond = 1'000'000'000;
inline constexpr int32_t kXrunRunBlocks = 20;                  // consecutive blocks with a status
inline constexpr int64_t kXrunQuietAfterRestartNs = 5 * kNsPerSecond;
inline constexpr int64_t kXrunCalmNs = 10 * kNsPerSecond;
inline constexpr int64_t kStallSilenceNs = 1'500'000'000;       // strictly more than this is a stall
inline constexpr int64_t kStallFlowingNs = 10 * kNsPerSecond;
inline constexpr int32_t kBackoffFirstS = 5;
inline constexpr int32_t kBackoffCeilingS = 60;
inline constexpr int64_t kIdleEndNs = kNsPerSecond;             // stopped and unwanted this long ends an episode

struct WatchdogEpisode {
    bool active = false;
    int64_t startedAt = 0;       // stall: last callback before the silence; xrun: when the episode opened
    int64_t nextRestartAt = 0;   // earliest next restart; 0 when the episode opens
    int64_t idleSince = 0;       // used while the engine is stopped; every watchdog call clears it
    int64_t lastRestartAt = 0;   // when the last restart of this episode returned
    int32_t restarts = 0;
    int32_t backoffS = kBackoffFirstS;
    int64_t stampNs = 0;         // stall: callbacks first seen flowing again; xrun: the last run seen

    // Inactive with the first wait; `stampNs` keeps its value.
    void reset() noexcept;
};

// After each restart of an episode, whatever its result: the next one no sooner than the current wait,
// and the wait doubles up to the ceiling (5, 10, 20, 40, then 60 s).
void applyBackoff(WatchdogEpisode& episode, int64_t restartReturnedAt) noexcept;

// "5, 10, 20, 40 s and then every 60 s": the waits the back-off gives, for the first line of an episode.
std::string backoffText();

// Which card a fault is on, said only when input and output run as separate streams.
std::string sidesText(bool separateStreams, bool outputSide, bool inputSide);

enum class StallAction : int32_t { None = 0, Started = 1, RestartDue = 2, Ended = 3 };

struct StallVerdict {
    StallAction action = StallAction::None;
    int32_t restartNumber = 0;
    int32_t backoffS = 0;
    int64_t silenceNs = 0;
    int64_t durationNs = 0;
    int32_t restarts = 0;
};

// One stall check: `last` is the older of the sides' last callback times, `open` when the stream was
// last opened. Updates the episode and says what to do.
StallVerdict checkStall(WatchdogEpisode& episode, int64_t now, int64_t last, int64_t open) noexcept;

enum class XrunAction : int32_t { None = 0, Open = 1, Again = 2, Ended = 3 };

struct XrunVerdict {
    XrunAction action = XrunAction::None;
    int32_t restartNumber = 0;
    int32_t announcedWaitS = 0;
    int64_t durationNs = 0;
    int32_t restarts = 0;
};

// One xrun check with the run flag just taken: opens an episode on a run at least 5 s after the last
// restart of either watchdog, restarts again while runs go on, and ends 10 s after both the last run
// and the last restart.
XrunVerdict checkXrun(WatchdogEpisode& episode, bool runFlag, int64_t now, int64_t lastRestartNs) noexcept;

// Seconds with one decimal, as the watchdog lines print durations.
std::string secondsText(int64_t ns);

// The log lines of the two watchdogs.
std::string xrunOpenLine(const std::string& sides);
std::string xrunEndedLine(const XrunVerdict& verdict, int64_t underflows, int64_t overflows);
std::string xrunRestartFailedLine(int32_t number, const std::string& error);
std::string xrunRestartedLine(int32_t number, int32_t waitS);
std::string stallStartedLine(const std::string& sides, bool noneSinceOpen, int64_t silenceNs);
std::string stallRestartFailedLine(int32_t number, const std::string& error);
std::string stallRestartedLine(int32_t number, int32_t waitS);
std::string stallEndedLine(const StallVerdict& verdict);

} // namespace vantorel
