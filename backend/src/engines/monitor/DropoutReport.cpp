/*
 * Folds each monitor check's dropout counts into episodes and turns each closed episode into at
 * most one rate-limited diagnosis line. step opens an episode on the first event, accumulates
 * totals and maxima, and closes it after quiet or at its longest length; admit then applies the
 * sliding-hour cap and carries the count of refused lines into the next written one. dropoutLine
 * turns a report and the stream's context into text that decides whether the audio thread itself
 * came late and, if it did, whether processing or something outside held it up.
 */
#include "engines/monitor/DropoutReport.h"

#include <Poco/Format.h>

#include <algorithm>

namespace vantorel {

// Each call first drops line times an hour or more old; for example, with 20 lines written in the
// past hour, a 21st is refused until the oldest of them ages out.
bool DropoutLog::admit(int64_t now, DropoutReport& report) {
    lineTimes.erase(std::remove_if(lineTimes.begin(), lineTimes.end(),
                                   [now](int64_t t) { return now - t >= kDropoutWindowNs; }),
                    lineTimes.end());
    if (lineTimes.size() >= kDropoutLinesPerWindow) {
        suppressed += 1;
        return false;
    }
    lineTimes.push_back(now);
    report.startedAt = startedAt;
    report.lastEventAt = lastEventAt;
    report.overflows = overflows;
    report.underflows = underflows;
    report.lateBlocks = lateBlocks;
    report.maxGapNs = maxGapNs;
    report.maxProcessNs = maxProcessNs;
    report.suppressed = suppressed;
    // The refused count travels in this report once and then starts again from zero.
    suppressed = 0;
    return true;
}

std::optional<DropoutReport> DropoutLog::step(const DropoutSample& sample) {
    const int64_t now = sample.now;
    // The watchdog lines tell the story of an episode; the first seconds of a stream are its driver
    // settling. Events of those times are dropped, not kept for later.
    if (sample.watchdogEpisodeActive || now - sample.streamOpenNs < kDropoutAfterOpenNs) {
        // Closing here means events seen during a watchdog episode or the settling time are
        // discarded, and a later event starts a fresh episode with zero totals.
        open = false;
        return std::nullopt;
    }
    bool close = false;
    if (sample.newOverflows != 0 || sample.newUnderflows != 0 || sample.late != 0) {
        if (!open) {
            open = true;
            startedAt = now;
            overflows = underflows = lateBlocks = 0;
            maxGapNs = maxProcessNs = 0;
            lastEventAt = 0;
        }
        overflows += sample.newOverflows;
        underflows += sample.newUnderflows;
        lateBlocks += sample.late;
        maxGapNs = std::max(maxGapNs, sample.gapNs);
        maxProcessNs = std::max(maxProcessNs, sample.processNs);
        lastEventAt = now;
        // An episode that never goes quiet is still cut: one whose first event was 60 s ago closes
        // at this event, and the next event opens a new one.
        close = now - startedAt >= kDropoutLongestNs;
    } else {
        // Without new events an open episode closes 2 s after its last event.
        close = open && now - lastEventAt >= kDropoutQuietNs;
    }
    if (!close) return std::nullopt;
    // The episode ends even when admit refuses it; its counts are then lost, and only the
    // suppressed count records it.
    open = false;
    DropoutReport report;
    if (!admit(now, report)) return std::nullopt;
    return report;
}

uint32_t newEvents(int64_t total, int64_t previous) noexcept {
    // For example, total 12 after 8 gives 4, while total 5 after 8 is read as a reset and gives 5.
    return static_cast<uint32_t>(total < previous ? total : total - previous);
}

void appendCount(std::string& list, uint32_t count, const char* noun) {
    if (count == 0) return;
    if (!list.empty()) list += ", ";
    list += std::to_string(count);
    list += ' ';
    list += noun;
}

std::string dropoutLine(const DropoutReport& report, const std::string& startTime, const DropoutContext& context) {
    // The server's period, when known, sets the block length; otherwise the opened stream's frames
    // do.
    const uint32_t period = context.serverPeriodFrames != 0 ? context.serverPeriodFrames : context.streamFrames;
    const double blockMs =
        period == 0 || context.sampleRate == 0 ? 0.0 : static_cast<double>(period) * 1000.0 / context.sampleRate;
    const int64_t blockNs = static_cast<int64_t>(blockMs * 1'000'000.0);
    // For example, 256 frames at 48000 Hz give a block of about 5.33 ms, so the threshold is the
    // largest of about 10.67 ms, about 15.33 ms and the Windows buffer.
    const int64_t thresholdNs = std::max({2 * blockNs, blockNs + 10'000'000, context.windowsBufferNs});

    std::string list;
    appendCount(list, report.overflows, "input overflow(s)");
    appendCount(list, report.underflows, "output underflow(s)");
    appendCount(list, report.lateBlocks, "late block(s)");

    const double gapMs = static_cast<double>(report.maxGapNs) / 1e6;
    std::string text = "VantorelEngine: audio dropout at " + startTime;
    // The duration appears only when the episode had events at more than one check.
    if (report.lastEventAt > report.startedAt) {
        text += Poco::format(" (over %.1f s)", static_cast<double>(report.lastEventAt - report.startedAt) / 1e9);
    }
    text += ": " + list;
    text += Poco::format(" -- the audio thread waited up to %.0f ms for a block of %.1f ms", gapMs, blockMs);
    if (context.windowsBufferMs > 0.0) {
        text += Poco::format(" and the Windows side buffers %.0f ms", context.windowsBufferMs);
    }
    // A gap beyond the lateness threshold means the audio thread itself came late; then the processing
    // time tells whether the chain or something outside the service held it up.
    if (gapMs > static_cast<double>(thresholdNs + 2'000'000) / 1e6) {
        const double processMs = static_cast<double>(report.maxProcessNs) / 1e6;
        if (blockMs > 0.0 && processMs > 0.8 * blockMs) {
            text += Poco::format("; the slowest block took %.1f ms to process -- the chain itself is too slow for "
                                 "this block size",
                                 processMs);
        } else {
            text += Poco::format("; the slowest block took %.1f ms to process, so the thread was held up from "
                                 "outside the service (a driver, %s or another program)",
                                 processMs, context.audioSystem);
        }
    } else {
        // A gap within the threshold means the callbacks arrived on time, so the line places the
        // loss before the service.
        text += "; it was on time, so the audio was lost before it reached the service -- in the driver or " +
                context.audioSystem;
    }
    if (report.suppressed > 0) {
        text += Poco::format(" [%u more in the last hour were counted and not written]", report.suppressed);
    }
    return text;
}

} // namespace vantorel
