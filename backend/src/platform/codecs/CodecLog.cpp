/*
 * Routes FFmpeg's log messages to a sink set by the service. captureCodecLog installs one
 * process-wide callback, once, and routeCodecLog stores the sink atomically and then installs it.
 * The callback maps FFmpeg levels to three weights, formats the text, strips trailing line ends
 * and adds the component's name. Messages logged while no sink is stored are dropped.
 */
#include "platform/codecs/CodecLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace vantorel::platform {

namespace {

// Atomic so that codec threads can read it while a sink is being stored.
std::atomic<CodecLogSink> installedSink{nullptr};

void onCodecMessage(void* context, int level, const char* format, va_list arguments) {
    CodecLogLevel weight;
    // FFmpeg's levels grow with verbosity, so anything above info is dropped here.
    if (level <= AV_LOG_ERROR) {
        weight = CodecLogLevel::Error;
    } else if (level <= AV_LOG_WARNING) {
        weight = CodecLogLevel::Warning;
    } else if (level <= AV_LOG_INFO) {
        weight = CodecLogLevel::Information;
    } else {
        return;
    }
    const CodecLogSink sink = installedSink.load();
    if (sink == nullptr || format == nullptr) return;
    char text[1024];
    // Text longer than the buffer is cut off; `written` counts the full length, so only an empty
    // result or an error returns.
    const int written = std::vsnprintf(text, sizeof text, format, arguments);
    if (written <= 0) return;
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    // The component's own name ("aac"); the address FFmpeg's standard error line shows names nothing.
    std::string component;
    if (context != nullptr) {
        // An FFmpeg log context begins with a pointer to its AVClass, which this reads.
        const AVClass* avClass = *static_cast<AVClass**>(context);
        if (avClass != nullptr && avClass->item_name != nullptr) {
            const char* name = avClass->item_name(context);
            if (name != nullptr) component = name;
        }
    }
    try {
        sink(weight, component, line);
    } catch (...) {
        // A message that cannot be written must not end the encoder that wrote it.
    }
}

} // namespace

void captureCodecLog() {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(&onCodecMessage); });
}

void routeCodecLog(CodecLogSink sink) {
    installedSink.store(sink);
    captureCodecLog();
}

} // namespace vantorel::platform
