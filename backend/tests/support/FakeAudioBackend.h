#pragma once

#include "platform/audio/AudioLibrary.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vantorel::platform {

// A scripted audio back end for tests: while an instance lives, every audio library object the process
// creates is one of its fakes. Each API has a device table and scripted results for creating an object,
// opening and starting a stream; a running stream has a thread of its own that calls the frame callback
// once per period (in real time, or faster on request) with scripted status flags, pauses, stalls and
// error reports. Only one instance may live at a time.
class FakeAudioBackend {
public:
    struct Device {
        std::string name;
        unsigned int inputChannels = 2;
        unsigned int outputChannels = 2;
        std::vector<unsigned int> sampleRates{44100, 48000, 96000};
        unsigned int currentSampleRate = 48000;
        bool unreadable = false;   // getDeviceInfo throws for it
    };

    struct ApiTable {
        // Ids stand for devices by name within one library object, as with the real library: a table
        // that never changes gives ids that are positions + 1; a device keeps its id when the table changes
        // under it, and a device that came later gets the next id.
        std::vector<Device> devices;
        int defaultInput = -1;               // position; -1: the first device with input channels
        int defaultOutput = -1;              // position; -1: the first device with output channels
        bool failCreate = false;             // creating an object for this API throws
        AudioError openResult = AudioError::NoError;
        std::string openText;                // error text of a failed open (may be empty)
        AudioError startResult = AudioError::NoError;
        std::string startText;
        unsigned int grantedFrames = 0;      // 0: the frames asked for
        // A server that sets every client's period (JACK): each open is granted it, and an open stream of
        // the API reports it as its period now, so that a new value set while a stream runs looks like a
        // period the server changed under it. 0: none (grantedFrames holds).
        unsigned int serverPeriod = 0;
        int grantedBuffers = -1;             // -1: the count asked for when 2 or more, else 0
    };

    // What one successful open asked for and was granted.
    struct StreamRecord {
        AudioApi api = AudioApi::Unspecified;
        bool hasOutput = false;
        bool hasInput = false;
        StreamParameters output;
        StreamParameters input;
        std::string outputDevice;   // the names of the devices opened: the ids' devices in the table at the open
        std::string inputDevice;
        unsigned int sampleRate = 0;
        unsigned int framesAsked = 0;
        unsigned int frames = 0;
        StreamOptions optionsAsked;
        StreamOptions options;
    };

    // Fills the input of one block (interleaved, frames x channels).
    using InputSource = std::function<void(float* input, unsigned int frames, unsigned int channels)>;
    // Sees the output of one block.
    using OutputTap = std::function<void(const float* output, unsigned int frames, unsigned int channels)>;
    // Runs on the caller's thread inside every startStream that will succeed, before the stream's thread
    // begins: lets a test act while its engine is starting.
    using StartHook = std::function<void()>;
    // Runs on the caller's thread at the start of every device list read (getDeviceIds), with the number
    // of reads so far in the process counting this one, before the table is read: lets a test change the
    // devices between two reads (a device plugged in or taken away between a probe and an open).
    using ScanHook = std::function<void(unsigned int scan)>;

    FakeAudioBackend();
    ~FakeAudioBackend();
    FakeAudioBackend(const FakeAudioBackend&) = delete;
    FakeAudioBackend& operator=(const FakeAudioBackend&) = delete;

    void setApi(AudioApi api, ApiTable table);
    // 1 runs in real time, 10 ten times faster, 0 or less as fast as the callback allows.
    void setTimeScale(double scale);
    void setInputSource(InputSource source);
    void setOutputTap(OutputTap tap);
    void setStartHook(StartHook hook);
    void setScanHook(ScanHook hook);

    // Scripts for the streams that run (or start later), consumed by the first stream thread that takes
    // them: the next `blocks` blocks carry `status`; the next block comes `pause` late; an error report
    // from the stream's thread before its next block (a report above a warning aborts the stream, as the
    // real library does).
    void queueStatus(StreamStatus status, unsigned int blocks = 1);
    void pauseNextBlock(std::chrono::nanoseconds pause);
    void queueError(AudioError type, const std::string& text);
    // While stalled, no stream thread calls its callback. Stalling returns once every running stream's
    // thread has finished the block it was in and waits (throws std::runtime_error when one has not
    // within 10 s), so that no block lands after it.
    void setStalled(bool stalled);

    std::vector<StreamRecord> openedStreams() const;   // every successful open, oldest first
    unsigned int objectsCreated() const;
    unsigned int objectsAlive() const;
    unsigned int streamsOpen() const;
    unsigned int streamsRunning() const;
    uint64_t blocksDelivered() const;
    // Waits until `blocks` blocks have been delivered in total, at most `limit`; true when they were.
    bool waitForBlocks(uint64_t blocks, std::chrono::milliseconds limit) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace vantorel::platform
