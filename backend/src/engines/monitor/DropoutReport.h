#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace vantorel {

// Dropout episodes: overflows, underflows and late callbacks gathered until the audio has been quiet
// for 2 s (or for at most 60 s), then one diagnosis line, at most 20 such lines in any hour.

inline constexpr int64_t kDropoutQuietNs = 2'000'000'000;
inline constexpr int64_t kDropoutLongestNs = 60'000'000'000;
inline constexpr int64_t kDropoutAfterOpenNs = 2'000'000'000;   // a driver's start-up glitches are ignored
inline constexpr int64_t kDropoutWindowNs = 3'600'000'000'000;  // the sliding hour of the line cap
inline constexpr std::size_t kDropoutLinesPerWindow = 20;

// What one written line reports.
struct DropoutReport {
    int64_t startedAt = 0;
    int64_t lastEventAt = 0;
    uint32_t overflows = 0;
    uint32_t underflows = 0;
    uint32_t lateBlocks = 0;
    int64_t maxGapNs = 0;
    int64_t maxProcessNs = 0;
    uint32_t suppressed = 0;
};

// What the audio threads published since the last check, already taken from them.
struct DropoutSample {
    int64_t now = 0;
    uint32_t newOverflows = 0;
    uint32_t newUnderflows = 0;
    uint32_t late = 0;
    int64_t gapNs = 0;
    int64_t processNs = 0;
    bool watchdogEpisodeActive = false;
    int64_t streamOpenNs = 0;
};

struct DropoutLog {
    bool open = false;
    int64_t startedAt = 0;
    int64_t lastEventAt = 0;
    uint32_t overflows = 0;
    uint32_t underflows = 0;
    uint32_t lateBlocks = 0;
    int64_t maxGapNs = 0;
    int64_t maxProcessNs = 0;
    std::deque<int64_t> lineTimes;   // lines written within the last hour, oldest first
    uint32_t suppressed = 0;         // lines refused since the last written one

    // True, with the report filled, when a line may be written now; false (and counted) when 20 lines
    // were already written within the last hour.
    bool admit(int64_t now, DropoutReport& report);

    // One dropout check: gathers the sample into the episode and returns the report of a line to write
    // when the episode closes and the cap admits it.
    std::optional<DropoutReport> step(const DropoutSample& sample);
};

// New events since the last look at a running total; a total below the last one was reset, and then
// all of it is new.
uint32_t newEvents(int64_t total, int64_t previous) noexcept;

// Appends ", " (unless the list is empty), the count and the noun; nothing for a count of 0.
void appendCount(std::string& list, uint32_t count, const char* noun);

// The stream's facts a dropout line reads.
struct DropoutContext {
    uint32_t streamFrames = 0;
    uint32_t sampleRate = 0;
    double windowsBufferMs = 0.0;
    int64_t windowsBufferNs = 0;
    // The period the audio server runs when it differs from the opened block (0: the same): the blocks
    // then come that far apart, and the audio thread is judged by it.
    uint32_t serverPeriodFrames = 0;
    // What the audio runs through, as the line names it ("the JACK server", "ALSA").
    std::string audioSystem = "the audio system";
};

// The dropout line: `startTime` is the episode's start as local wall-clock time "%H:%M:%S.%i".
std::string dropoutLine(const DropoutReport& report, const std::string& startTime, const DropoutContext& context);

} // namespace vantorel
