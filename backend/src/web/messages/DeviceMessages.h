#pragma once

#include <cstdint>
#include <string>

namespace vantorel {

struct MessageRequest;
class VantorelEngine;

// The one way an operator's choice of audio API reaches the engine and "vantorel.cfg", shared by the
// WebSocket message and "/api/audio/api": side "input" or "output" switches that side, any other text
// both. The file (only when `cfgPath` is not empty) gets the API's name as the engine stores it ("Default"
// becomes the engine's default API) and the devices the engine holds afterwards: cleared by a change of
// API, kept when the API that runs is chosen again. The caller sends the device list.
void chooseAudioApi(VantorelEngine& engine, const std::string& cfgPath, const std::string& side,
                    const std::string& api);

// The frame count of a buffer request as the engine takes it: truncated toward zero; a negative or too
// large number (and NaN) becomes the largest count, which the engine's clamp turns into its largest block.
std::uint32_t requestedBufferFrames(double frames);

// The audio device, API, priority, buffer, rate-conversion, counter and recorder messages. Each calls the
// engine's request, stores the operator's choice in "vantorel.cfg" (when the service has that file) so
// that it survives a restart, and then sends every client the device list.
void devicesListRequest(MessageRequest& request);  // "vantorel.devices.list.request" (sender only)
void apiSet(MessageRequest& request);              // "vantorel.api.set"
void prioritySet(MessageRequest& request);         // "vantorel.priority.set"
void deviceSet(MessageRequest& request);           // "vantorel.device.set"
void bufferSet(MessageRequest& request);           // "vantorel.buffer.set"
void resetCounters(MessageRequest& request);       // "vantorel.device.reset_counters", "vantorel.audio.reset_counters"
void asrcSet(MessageRequest& request);             // "vantorel.asrc.set"
// "vantorel.fileWriter.set": {"enabled", "path"}, optionally "base" (the form's values of the fields it
// changed, as it was filled: the fields left out keep what is in force). Answered to the sender alone with
// "vantorel.fileWriter.result" {"ok", "enabled", "path"}; a refusal adds "error" (the log's words),
// "code" and "args" (RecorderProblem's codes, or "changed_elsewhere" with "changed", the fields another
// client changed, and "in_force", the recorder's settings as they are).
void fileWriterSet(MessageRequest& request);

} // namespace vantorel
