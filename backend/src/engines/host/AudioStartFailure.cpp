/*
 * Builds the structured form of an audio start failure. AudioStartError carries an
 * AudioStartFailure inside an exception whose message is the failure's text. audioStartFailureOf
 * turns any caught exception back into a failure, and args() gives its non-empty fields as a
 * sanitized JSON object. Library error types map to short codes.
 */
#include "engines/host/AudioStartFailure.h"

#include "core/LogSanitizer.h"

#include <utility>

namespace vantorel {

Poco::JSON::Object::Ptr AudioStartFailure::args() const {
    Poco::JSON::Object::Ptr args = new Poco::JSON::Object;
    const std::pair<const char*, const std::string*> fields[] = {
        {"api", &api}, {"call", &call}, {"detail", &detail}, {"side", &side}};
    // Empty fields are left out of the object; each value present is sanitized and capped at
    // kLoggedPathBytes.
    for (const auto& [key, value] : fields) {
        if (!value->empty()) args->set(key, sanitizeForLog(*value, kLoggedPathBytes));
    }
    return args;
}

AudioStartError::AudioStartError(AudioStartFailure failure)
    : std::runtime_error(failure.text), failure_(std::move(failure)) {}

std::string audioErrorCode(platform::AudioError type) {
    using platform::AudioError;
    // Any type not listed here maps to "library_error".
    switch (type) {
    case AudioError::NoDevicesFound: return "no_devices";
    case AudioError::InvalidDevice: return "invalid_device";
    case AudioError::DeviceDisconnect: return "device_disconnected";
    case AudioError::DriverError: return "driver_error";
    case AudioError::SystemError: return "system_error";
    case AudioError::ThreadError: return "thread_error";
    case AudioError::MemoryError: return "memory";
    case AudioError::InvalidParameter: return "invalid_parameter";
    case AudioError::InvalidUse: return "invalid_use";
    default: return "library_error";
    }
}

AudioStartFailure audioStartFailureOf(const std::exception& error) {
    AudioStartFailure failure;
    // An own error's stored failure is returned as is, apart from filling in an empty text. For a
    // library error or any other exception, the detail copies the message, and the code comes from
    // the library type or is "start_failed".
    if (const auto* own = dynamic_cast<const AudioStartError*>(&error)) {
        failure = own->failure();
    } else if (const auto* library = dynamic_cast<const platform::AudioLibraryError*>(&error)) {
        failure.text = library->what();
        failure.code = audioErrorCode(library->type());
        failure.detail = failure.text;
    } else {
        failure.text = error.what();
        failure.code = "start_failed";
        failure.detail = failure.text;
    }
    if (failure.text.empty()) failure.text = "unknown error";
    return failure;
}

} // namespace vantorel
