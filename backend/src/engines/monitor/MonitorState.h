#pragma once

#include "engines/monitor/DropoutReport.h"
#include "engines/monitor/PluginHangCheck.h"
#include "engines/monitor/StartRetry.h"
#include "engines/monitor/Watchdogs.h"

#include <atomic>
#include <cstdint>

namespace vantorel {

// What the monitor units keep between passes of the analyser thread: the start retry, the watchdogs'
// restarts and episodes, the dropout log and how far the reports have got. It lives in the engine's state
// block, which is allocated once and never moved, but no other part of the engine touches it.
struct MonitorState {
    // The analyser thread alone uses these, except resyncCount (read by the device list, reset by the
    // device requests) and lastRestartNs (read whole through the AtomicAccess helpers).
    StartRetry startRetry;
    std::atomic<int32_t> resyncCount{0};      // successful watchdog restarts
    int64_t lastRestartNs = 0;                // when a watchdog last began a restart
    WatchdogEpisode stallEpisode;
    WatchdogEpisode xrunEpisode;
    PluginHangCheck pluginHang;
    int64_t underflowsAtStart = 0;            // totals when the current xrun episode opened
    int64_t overflowsAtStart = 0;
    DropoutLog dropoutLog;
    int64_t prevOverflows = 0;                // totals as the dropout report last saw them
    int64_t prevUnderflows = 0;
    int64_t exceptionsReported = 0;           // callbackExceptions as of the last line about them
    int64_t nonFiniteUnreported = 0;          // non-finite inputs taken but not yet in a log line
    int64_t nonFiniteReportedAt = 0;          // monitor clock of the last line about them
    bool nonFiniteEverReported = false;
    int64_t heldSeenByTick = 0;               // heldAtFullScale as the last meters tick took it
    int64_t heldSeenByLog = 0;                // heldAtFullScale as the last log line about it took it
    int64_t heldReportedAt = 0;               // monitor clock of that line
    bool heldEverReported = false;
    uint32_t serverPeriod = 0;                // the server's period as the last line named it
    int64_t periodStreamOpenNs = 0;           // streamOpenNs of the stream it belongs to
    int32_t rtReportsLogged = 0;              // errorSink.reports as of the last library line
    int32_t outElevationsReported = 0;
    int32_t inElevationsReported = 0;
};

} // namespace vantorel
