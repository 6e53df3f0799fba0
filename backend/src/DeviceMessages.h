#pragma once

#include <cstdint>

namespace vantorel {

struct MessageRequest;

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
void fileWriterSet(MessageRequest& request);       // "vantorel.fileWriter.set"

} // namespace vantorel
