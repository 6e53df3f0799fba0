#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantorel::platform {

// The engine's view of the audio device library: one object per stream set, stable device ids, error
// codes returned from every stream call and an error callback carrying any user state. The engine
// never sees which library or back end serves it; see RtAudioAdapter for the real one and
// FakeAudioBackend for the scripted one the tests use.

// Audio APIs by the names the configuration uses. On this platform "wasapi" opens ALSA, "asio" opens
// JACK and "ds" opens PulseAudio; Unspecified lets the library pick the first API that has devices.
enum class AudioApi : int { Unspecified = 0, Asio = 6, Wasapi = 7, DirectSound = 8 };

// Error types; 0 is "no error" and 1 a warning, everything above is an error.
enum class AudioError : int {
    NoError = 0,
    Warning = 1,
    UnknownError = 2,
    NoDevicesFound = 3,
    InvalidDevice = 4,
    DeviceDisconnect = 5,
    MemoryError = 6,
    InvalidParameter = 7,
    InvalidUse = 8,
    DriverError = 9,
    SystemError = 10,
    ThreadError = 11,
};

using AudioFormat = unsigned long;
inline constexpr AudioFormat kFloat32 = 0x10;

using StreamFlags = unsigned int;
inline constexpr StreamFlags kNonInterleaved = 0x1;
inline constexpr StreamFlags kMinimizeLatency = 0x2;
inline constexpr StreamFlags kHogDevice = 0x4;
inline constexpr StreamFlags kScheduleRealtime = 0x8;

using StreamStatus = unsigned int;
inline constexpr StreamStatus kInputOverflow = 0x1;
inline constexpr StreamStatus kOutputUnderflow = 0x2;

// Called once per block on the stream's own thread; returns 0 to go on.
using FrameCallback = int (*)(void* outputBuffer, void* inputBuffer, unsigned int frames, double streamTime,
                              StreamStatus status, void* userData);
// Receives every error and (unless warnings are switched off) every warning the library reports, on
// whatever thread it reports from.
using ErrorCallback = std::function<void(AudioError type, const std::string& text)>;

struct DeviceInfo {
    unsigned int ID = 0;
    std::string name;
    unsigned int outputChannels = 0;
    unsigned int inputChannels = 0;
    unsigned int duplexChannels = 0;
    bool isDefaultOutput = false;
    bool isDefaultInput = false;
    std::vector<unsigned int> sampleRates;
    unsigned int currentSampleRate = 0;
    unsigned int preferredSampleRate = 0;
    AudioFormat nativeFormats = 0;
};

struct StreamParameters {
    unsigned int deviceId = 0;
    unsigned int nChannels = 0;
    unsigned int firstChannel = 0;
};

// The block size of an open stream: the one it was opened with, which every block the callback gets keeps,
// and the one its server runs now. A server that sets the period for all its clients (JACK) can change it
// under a running stream; the blocks then reach the callback in bursts (a longer period) or gathered (a
// shorter one), a server's period apart. Both 0 when the back end has no such server or no stream is open.
struct StreamPeriod {
    unsigned int opened = 0;
    unsigned int now = 0;

    bool changed() const noexcept { return now != 0 && opened != 0 && now != opened; }
};

struct StreamOptions {
    StreamFlags flags = 0;
    unsigned int numberOfBuffers = 0;   // asked for before opening; what the stream uses after (0: none)
    std::string streamName;
    int priority = 0;
};

// Thrown by getDeviceInfo when a device's record cannot be read (unknown id, device gone or busy).
class AudioLibraryError : public std::runtime_error {
public:
    AudioLibraryError(AudioError type, const std::string& text) : std::runtime_error(text), type_(type) {}
    AudioError type() const noexcept { return type_; }

private:
    AudioError type_;
};

class AudioLibrary {
public:
    virtual ~AudioLibrary() = default;

    virtual AudioApi getCurrentApi() const = 0;
    // Enumerates the devices now; ids stay the same for the same device within this object.
    virtual std::vector<unsigned int> getDeviceIds() = 0;
    virtual DeviceInfo getDeviceInfo(unsigned int deviceId) = 0;
    // 0 when there is no device.
    virtual unsigned int getDefaultInputDevice() = 0;
    virtual unsigned int getDefaultOutputDevice() = 0;

    // `bufferFrames` and `options` are written back with what the stream really uses.
    virtual AudioError openStream(const StreamParameters* output, const StreamParameters* input, AudioFormat format,
                                  unsigned int sampleRate, unsigned int* bufferFrames, FrameCallback callback,
                                  void* userData, StreamOptions* options) = 0;
    virtual void closeStream() = 0;
    virtual AudioError startStream() = 0;
    virtual AudioError stopStream() = 0;
    virtual AudioError abortStream() = 0;
    virtual bool isStreamOpen() const = 0;
    virtual bool isStreamRunning() const = 0;
    // The open stream's period and its server's period now (see StreamPeriod). Any thread; enters no
    // library call. The default has no server that changes it.
    virtual StreamPeriod streamPeriod() const { return {}; }

    // Text of the last error or warning.
    virtual std::string getErrorText() const = 0;
    virtual void setErrorCallback(ErrorCallback callback) = 0;
    virtual void showWarnings(bool value) = 0;
};

// Creates the library object for `api`, reporting to `onError`. Throws AudioLibraryError when no
// object can be made.
std::unique_ptr<AudioLibrary> createAudioLibrary(AudioApi api, ErrorCallback onError = {});

// Every API compiled into the library, in the library's order.
std::vector<AudioApi> compiledApis();
// "wasapi", "asio", "ds" or "unspecified".
std::string apiName(AudioApi api);
// The library's own display name of the back end behind the API ("ALSA", "Jack", "Pulse").
std::string apiDisplayName(AudioApi api);

// Replaces the real library for the whole process (the scripted back end of the tests); an empty
// factory restores the real one.
using AudioLibraryFactory = std::function<std::unique_ptr<AudioLibrary>(AudioApi, ErrorCallback)>;
void setAudioLibraryFactory(AudioLibraryFactory factory);

} // namespace vantorel::platform
