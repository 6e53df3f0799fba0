#pragma once

#include "platform/audio/AudioLibrary.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RtAudio;

namespace vantorel::platform {

struct JackLossWatch;
struct JackStreamCall;

// The devices whose ports a JACK stream's ports are connected to when it starts, by the devices' names.
struct JackConnection {
    std::string playbackDevice;
    unsigned int outputChannels = 0;
    std::string captureDevice;
    unsigned int inputChannels = 0;
};

// AudioLibrary over the system's RtAudio 5.2, whose interface differs from the one the engine is written
// against: it throws instead of returning error codes (and numbers its error types differently, a
// warning being 0), its error callback is a plain function without user data that replaces the throw
// once a stream is open, devices are indices, and a device reports a preferred rather than a current
// rate. This class closes those gaps:
// - every call catches the library's exceptions and returns the error type in the engine's numbering;
// - errors the library reports through its callback reach this object's ErrorCallback through a relay
//   slot of its own, and an error reported during one of this object's calls is also that call's
//   result;
// - device ids are assigned per device name and stay the same for the life of the object; a stream is
//   opened on the device that its id names, found by that name in the library's list as it is at the open
//   (positions move as devices come and go), and an id whose device is gone fails the open;
// - a JACK device is a client with ports, listed once whatever the order of its ports; the clients of this
//   process's own open streams are never listed, and a JACK stream's ports are connected by this object to
//   the named devices' ports when it starts, never by the library (see connectJackStream);
// - the buffer count asked for becomes ALSA's period count and is written back after opening; JACK and
//   PulseAudio report none;
// - a JACK stream whose server went away is closed by the library from a thread of its own; this
//   object then waits for that close instead of racing it (stop, close and destruction share one
//   bounded wait), and never blocks on a drain that a dead server would never complete;
// - while any client of a server that went away is not closed yet, every JACK object of the process
//   refuses to enter the JACK library (device count and records, opening and starting a stream, even
//   creating the object) with a text that says why: a new client opened beside that close deadlocks or
//   crashes the JACK library, or spins on the dead server's shared state;
// - a JACK device scan (a client per device) runs on a thread and library object of its own, and its
//   caller waits for it with a bound: a scan that overruns fails with a text, and until it has left the
//   JACK library, every JACK entry of the process fails at once with that text;
// - so do the JACK stream calls (open, start, stop, close), on a thread of their own with the same bound.
//   A stream call that overruns hands this object's stream to that thread, which closes and frees it once
//   the call has returned; from then on the stream's blocks output silence without reaching the callback,
//   and this object reports the overrun for every further call;
// - a JACK stream's loss is taken over from the library: the JACK library stops a client's notification
//   thread by asynchronous cancellation, and the library's own close, started at the server's first
//   shutdown notice, cancels that thread while it may still be handling the server's last notices under
//   a lock of the JACK library, which then stays locked for the life of the process. The lost stream is
//   closed the same way, but only once its notification thread has ended; and the block callback runs
//   with cancellation held off, so that the close never unwinds a thread in the middle of a block;
// - a JACK stream's process cycles are served by this object in place of the library's handler, which
//   hands no block on once the server's period differs from the one the stream was opened with ("cannot
//   process!") and so has the JACK library drop the client: the callback gets blocks of the opened period
//   whatever the server's period is now (a longer period cut into blocks, a shorter one gathered), with the
//   same interleaving and status flags as the library's, and streamPeriod() tells both periods.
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
    StreamPeriod streamPeriod() const override;

    std::string getErrorText() const override;
    void setErrorCallback(ErrorCallback callback) override;
    void showWarnings(bool value) override;

    // Called by the relay slot with a report of the library (any thread, the audio threads included): no
    // process-wide lock and no allocation.
    void onLibraryError(AudioError type, const std::string& text);
    // What the library's error callback of `slot` does: hands the report to the adapter in that slot, if
    // any. Lock-free; an adapter waits for reports in flight before it gives its slot up.
    static void relayReport(int slot, AudioError type, const std::string& text) noexcept;
    int slot() const noexcept { return slot_; }

    // Calls of JACK objects that are inside the JACK library right now.
    static int jackCallsInFlight() noexcept;
    // JACK streams of this process whose server went away and that are not closed yet (by the library's
    // own thread when they were running, else by their adapter); while there is one, no new JACK client
    // is opened.
    static int jackStreamsClosingAfterLoss();

    static std::vector<AudioApi> compiledApis();
    static std::string displayName(AudioApi api);

    // The one text of every refused JACK entry.
    static constexpr const char* kJackBusyText =
        "RtAudio: a JACK stream that lost its server is still being closed by the audio library; JACK is not "
        "entered until that close has finished (try again later)";

    // The text of a JACK call that did not return in time, and of every JACK entry refused until it has.
    static constexpr const char* kJackStalledText =
        "RtAudio: a JACK call did not return within 3 s; JACK is not entered until it has returned (the JACK "
        "server does not answer in time)";

    // The text of a close of a JACK stream that lost its server while stopped and was not closed within the
    // one wait of a lost stream.
    static constexpr const char* kJackLostCloseText =
        "RtAudio: a JACK stream that lost its server was not closed within 5 s; it is closed in the background "
        "and JACK is not entered until then";

private:
    struct Entry {
        unsigned int id;
        unsigned int index;
        DeviceInfo info;
    };

    static constexpr std::size_t kErrorTextSize = 512;

    // Runs one call that may enter the library; `entersNewClient` marks the JACK entries that a lost
    // stream's close must not run beside.
    template <class Body>
    AudioError guarded(Body&& body, bool entersNewClient = false);
    // Reads the library's devices; for JACK on a thread of its own, with a bound.
    void refreshDevices();
    const Entry* findEntry(unsigned int id) const;
    // The name the id stands for; empty for an id never given out.
    std::string nameOfId(unsigned int id) const;
    // True when this running JACK stream has lost its server, in which case the library closes the stream
    // itself; waits for that close until the one deadline that stop, close and destruction share.
    bool waitForLibraryClose();
    // Hands a stream the library is still closing to the process-wide list, which frees it once closed.
    void leaveToLibraryClose();
    // Runs `body` on this object's library object: at once for ALSA and PulseAudio; for JACK on a thread of
    // its own, waiting until `until`. `body` may outlive the caller's frame, so it captures by value only.
    // Throws the library's error, or `overrunText` when the call overran (the object is then given up).
    void runOnLibrary(const std::function<void(RtAudio&)>& body, std::chrono::steady_clock::time_point until,
                      const char* overrunText);
    // Hands the library object, its relay slot and its stream to a JACK call that overran; called with
    // the call's lock held.
    void giveUpLibraryObject(JackStreamCall& call);
    // Keeps this JACK stream's blocks away from the callback from now on; returns once no block is inside it
    // (bounded).
    void detachCallback() noexcept;
    // The one deadline that stop, close and destruction of a lost stream share, set at its first use.
    std::chrono::steady_clock::time_point lossDeadline();
    // Makes `type` the result of this object's call in progress on this thread, as a report would.
    void noteResult(AudioError type) noexcept;

    std::unique_ptr<RtAudio> audio_;
    AudioApi api_ = AudioApi::Unspecified;
    int slot_ = -1;

    // The JACK server this object's stream was opened on, to tell a server that went away (or was replaced
    // by a fresh one under the same name) from the one that still serves the stream.
    struct ServerSocket {
        std::string path;
        uint64_t device = 0;
        uint64_t inode = 0;
        bool known = false;
    };
    ServerSocket server_;
    bool lossSeen_ = false;
    bool stalled_ = false;   // a JACK call of this object overran its bound
    bool deadlineSet_ = false;
    std::chrono::steady_clock::time_point closeDeadline_{};
    // What the JACK library's shutdown notice and the block callback of this object's JACK stream reach.
    std::shared_ptr<JackLossWatch> lossWatch_;

    mutable std::mutex mutex_;   // errorText_, callback_, showWarnings_; never held across a library call
    std::array<char, kErrorTextSize> errorText_{};
    ErrorCallback callback_;
    bool showWarnings_ = true;

    std::vector<Entry> entries_;
    std::map<std::string, unsigned int> idByKey_;
    unsigned int nextId_ = 1;
    // JACK: the capture ports of every position the library counted in the last scan (this process's own
    // clients included), and the devices the open stream is to be connected to when it starts.
    std::vector<unsigned int> jackCapturePorts_;
    JackConnection jackConnection_;
};

} // namespace vantorel::platform
