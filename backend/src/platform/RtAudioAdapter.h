#pragma once

#include "platform/AudioLibrary.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RtAudio;

namespace vantorel::platform {

// AudioLibrary over the system's RtAudio 5.2, whose interface differs from the one the engine is written
// against: it throws instead of returning error codes (and numbers its error types differently, a
// warning being 0), its error callback is a plain function without user data that replaces the throw
// once a stream is open, devices are indices, and a device reports a preferred rather than a current
// rate. This class closes those gaps:
// - every call catches the library's exceptions and returns the error type in the engine's numbering;
// - errors the library reports through its callback reach this object's ErrorCallback through a relay
//   slot of its own, and an error reported during one of this object's calls is also that call's
//   result;
// - device ids are assigned per device name and stay the same for the life of the object;
// - the buffer count asked for becomes ALSA's period count and is written back after opening; JACK and
//   PulseAudio report none;
// - a JACK stream whose server went away is closed by the library from a thread of its own; this
//   object then waits for that close instead of racing it, and never blocks on a drain that a dead
//   server would never complete.
class RtAudioAdapter final : public AudioLibrary {
public:
    RtAudioAdapter(AudioApi api, ErrorCallback onError);
    ~RtAudioAdapter() override;
    RtAudioAdapter(const RtAudioAdapter&) = delete;
    RtAudioAdapter& operator=(const RtAudioAdapter&) = delete;

    AudioApi getCurrentApi() const override;
    std::vector<unsigned int> getDeviceIds() override;
    DeviceInfo getDeviceInfo(unsigned int deviceId) override;
    unsigned int getDefaultInputDevice() override;
    unsigned int getDefaultOutputDevice() override;

    AudioError openStream(const StreamParameters* output, const StreamParameters* input, AudioFormat format,
                          unsigned int sampleRate, unsigned int* bufferFrames, FrameCallback callback,
                          void* userData, StreamOptions* options) override;
    void closeStream() override;
    AudioError startStream() override;
    AudioError stopStream() override;
    AudioError abortStream() override;
    bool isStreamOpen() const override;
    bool isStreamRunning() const override;

    std::string getErrorText() const override;
    void setErrorCallback(ErrorCallback callback) override;
    void showWarnings(bool value) override;

    // Called by the relay slot with a report of the library (any thread).
    void onLibraryError(AudioError type, const std::string& text);

    static std::vector<AudioApi> compiledApis();
    static std::string displayName(AudioApi api);

private:
    struct Entry {
        unsigned int id;
        unsigned int index;
        DeviceInfo info;
    };

    template <class Body>
    AudioError guarded(Body&& body);
    void refreshDevices();
    const Entry* findEntry(unsigned int id) const;
    // True when a running JACK stream has lost its server, in which case the library closes the stream
    // itself; waits (bounded) for that close to finish.
    bool waitForLibraryClose();

    std::unique_ptr<RtAudio> audio_;
    AudioApi api_ = AudioApi::Unspecified;
    int slot_ = -1;

    mutable std::mutex mutex_;   // errorText_, callback_, showWarnings_
    std::string errorText_;
    ErrorCallback callback_;
    bool showWarnings_ = true;

    std::vector<Entry> entries_;
    std::map<std::string, unsigned int> idByKey_;
    unsigned int nextId_ = 1;
};

} // namespace vantorel::platform
