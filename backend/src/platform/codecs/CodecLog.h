#pragma once

#include <string>

namespace vantorel::platform {

// How weighty one of FFmpeg's own messages is.
enum class CodecLogLevel { Error, Warning, Information };

// Receives one of FFmpeg's messages: its level, the component that wrote it (the encoder's name, "aac") and
// its text without the line end. Called on whatever thread FFmpeg writes from, possibly several at once.
using CodecLogSink = void (*)(CodecLogLevel level, const std::string& component, const std::string& text);

// FFmpeg writes its messages to the process's standard error unless it is given a log callback, and that
// callback is one for the whole process. This installs ours, once, whoever asks first (every AacTransform
// asks before it calls into FFmpeg): from then on each message of FFmpeg's information level or above goes
// to the sink (the last one given), and nowhere while none is; the chattier levels are dropped unformatted.
void routeCodecLog(CodecLogSink sink);
// Installs the callback without changing the sink.
void captureCodecLog();

} // namespace vantorel::platform
