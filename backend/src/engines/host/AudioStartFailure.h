#pragma once

#include "platform/audio/AudioLibrary.h"

#include <Poco/JSON/Object.h>

#include <exception>
#include <stdexcept>
#include <string>

namespace vantorel {

// Why audio could not start, as a reason code with its details for a browser to word in its own language,
// beside the words the log and the result messages have always carried. Codes:
//   "no_devices" (`side` "input", "output" or empty for both, `api`): the audio system lists no device;
//   the audio library's kinds of failure, with the call that failed (`call`, e.g. "openStream (input)")
//   where the engine knows it and the library's words (`detail`): "invalid_device", "device_disconnected",
//   "driver_error", "system_error", "thread_error", "memory", "invalid_parameter", "invalid_use",
//   "library_error" (any other kind);
//   "start_failed" (`detail`): anything else.
struct AudioStartFailure {
    std::string text;    // the words of the log line and of the result's "error"; empty: audio started
    std::string code;
    std::string side;
    std::string api;
    std::string call;
    std::string detail;

    bool empty() const noexcept { return text.empty(); }
    // {"side", "api", "call", "detail"}, those that are set, as one line of valid UTF-8 each.
    Poco::JSON::Object::Ptr args() const;
};

// The exception the engine's start throws where it knows the failure's reason.
class AudioStartError : public std::runtime_error {
public:
    explicit AudioStartError(AudioStartFailure failure);
    const AudioStartFailure& failure() const noexcept { return failure_; }

private:
    AudioStartFailure failure_;
};

// The reason code of one of the audio library's kinds of failure.
std::string audioErrorCode(platform::AudioError type);

// What a failed start threw, as a failure: the engine's own reasons as they are, the audio library's
// failures by their kind, anything else as "start_failed". An empty text becomes "unknown error", which
// would otherwise read as success.
AudioStartFailure audioStartFailureOf(const std::exception& error);

} // namespace vantorel
