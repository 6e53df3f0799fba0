#pragma once

#include "engines/host/AudioStartFailure.h"
#include "platform/threads/RealtimeThread.h"

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vantorel {

class VantorelEngine;

// The operator's device choices while the service runs: input and output device, the audio API of one
// side or of both, the block size, the rate-conversion mode and the real-time priorities. Each request
// changes the device section of the engine's configuration under stateMutex, releases it, and then
// restarts audio under engineMutex so that the change takes effect (only while `enabled`; otherwise the
// value waits for the next start). The outcome goes to every client through the broadcaster and into one
// log line on "vantorel.engine". The engine writes no file: the caller stores the changed keys.
//
// Side: 0 is the input, any other value the output. API names are the configuration's ("wasapi", "asio",
// "ds"). Names a caller passes are logged through the log sanitiser and stored and reported unchanged.

// A requested API name as the requests store it: lower case, and "wasapi" for "", "default" in any letter
// case. Callers that keep the choice elsewhere store this name, so that the next start reads the same API.
std::string storedApiName(const std::string& requested);
// A requested rate-conversion mode as stored: "off" or "on" in any letter case in lower case, else "auto".
std::string storedAsrcMode(const std::string& requested);
// The device configured for one side now (0 input, any other value output). Takes stateMutex.
std::string configuredDevice(VantorelEngine& engine, int32_t side);
// The process and thread priority texts configured now. Takes stateMutex.
struct ConfiguredPriorities {
    std::string process;
    std::string thread;
};
ConfiguredPriorities configuredPriorities(VantorelEngine& engine);

// The restart step of every request: stop and start again under engineMutex with `wantRunning` set.
// Returns why the start failed, its words and its reason code (empty on success, and when `enabled` is
// false: nothing is restarted). A failure is logged at error level after `failurePrefix`; `wantRunning`
// stays set so that the analyser thread keeps retrying. Every result message of these requests carries a
// failure as "error" (its words), "code" and "args" (AudioStartFailure).
AudioStartFailure restartForDeviceChange(VantorelEngine& engine, const std::string& failurePrefix);

// Stores the device of one side (of both when both sides run on ASIO, whose duplex stream has one
// device), zeroes the counters, restarts and sends "vantorel.device.result".
void setDevice(VantorelEngine& engine, int32_t side, const std::string& name);
// Sets one side's API (lower case; "" and "default" mean "wasapi") and clears that side's device;
// sends "vantorel.api.result" with the side, then the devices list. An unchanged API while audio runs
// does nothing at all.
void setSideApi(VantorelEngine& engine, int32_t side, const std::string& api);
// The same for both sides at once ("api", "apiIn" and "apiOut"), without "side" in the result.
void setApi(VantorelEngine& engine, const std::string& api);
// Stores the block size clamped to 32..8192 and sends "vantorel.buffer.result" with what the
// reopened stream actually runs.
void setBufferFrames(VantorelEngine& engine, uint32_t frames);
// "off", "on" or "auto" (any other text: "auto"); the stored mode again does nothing. A new mode
// restarts audio and sends "vantorel.asrc.result" with the mode (a failed restart as "ok" false with
// its "error"); the caller sends the devices list.
void setAsrcMode(VantorelEngine& engine, const std::string& mode);
// Stores the real-time flag and the non-empty priority texts, applies the process class at once while
// real-time is on, (re)starts audio when enabled and sends "vantorel.priority.result" (the flag and the
// two texts held now; a failed start as "ok" false with its "error"), then the devices list. Keeps the
// counters.
void setPriority(VantorelEngine& engine, bool realtime, const std::string& processPriority,
                 const std::string& threadPriority);

// The priority status text from the given settings: "Normal (Disabled)" without real-time, else the
// process class the system has now (read through `calls`), the scheduler task and the thread level, as
// in "High (MMCSS Pro Audio, Time-Critical)". The device list calls it with the configuration it holds.
std::string priorityStatusText(bool realtime, std::string_view threadPriority, platform::SchedulerCalls& calls);
// The same as codes for a browser to word: {"realtime": the flag, "process": "realtime", "high" or "normal"
// (the class the system has now; "normal" without real-time), "thread": "time_critical", "highest" or
// "normal" (the level the text names; "normal" without real-time)}.
Poco::JSON::Object::Ptr priorityStateJson(bool realtime, std::string_view threadPriority,
                                         platform::SchedulerCalls& calls);

// The scheduler calls the engine's process class and priority status go through: the test hook when
// one is installed, else the system's.
platform::SchedulerCalls& engineScheduler(const VantorelEngine& engine) noexcept;

} // namespace vantorel
