#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace vantorel::test {

// The device on the far side of an engine running on a JACK server: a JACK client of its own whose
// outputs feed the engine's input ports and whose inputs take the engine's output ports. It plays one
// known signal once (then silence) and records what comes back, both from the moment it is armed.
// Reaches the server named by JACK_DEFAULT_SERVER (the JackDummyServer fixture sets it).
class JackTestClient {
public:
    // Throws std::runtime_error when the server cannot be reached or the ports cannot be registered.
    JackTestClient(const std::string& name, unsigned int channels, std::size_t recordFrames);
    ~JackTestClient();
    JackTestClient(const JackTestClient&) = delete;
    JackTestClient& operator=(const JackTestClient&) = delete;

    // Connects to the ports of the clients whose names begin with `clientPrefix`: with `feed`, our output c
    // to their input port c, taking every other source (the server's capture ports) off their inputs so
    // that they hear only us; with `listen`, their output port c to our input c. Waits (bounded) until
    // the ports exist. Returns false when the ports did not appear or a connection failed.
    bool connectTo(const std::string& clientPrefix, bool feed = true, bool listen = true,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Plays `interleaved` (frames x channels) once, or over and over with `loop`, from the next cycle on
    // and records from the same cycle (an empty signal only records).
    void play(std::vector<float> interleaved, bool loop = false);
    // Waits (bounded) until `frames` frames are recorded; true when they are.
    bool waitRecorded(std::size_t frames, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // What was recorded so far, interleaved.
    std::vector<float> recorded() const;
    // One process cycle that recorded: where its frames start in the recording and the server's frame
    // time of the cycle (jack_last_frame_time). Tells how much server time passed between two stretches of
    // the recording, also when another client of the graph held this one up and it recorded nothing.
    struct CycleStamp {
        std::size_t firstFrame;
        jack_nframes_t serverFrames;
    };
    // The recording cycles so far, in order (since the last play).
    std::vector<CycleStamp> cycleStamps() const;
    // Process cycles run so far.
    uint64_t cycles() const { return cycles_.load(); }
    // Xruns the server reported so far. A server running late (a loaded machine) may drop or repeat a
    // period, so exact comparisons are only meaningful over a stretch without any.
    uint64_t xruns() const { return xruns_.load(); }

    unsigned int channels() const { return channels_; }

private:
    static int process(jack_nframes_t frames, void* self);
    static int xrun(void* self);

    jack_client_t* client_ = nullptr;
    unsigned int channels_;
    std::vector<jack_port_t*> outPorts_;
    std::vector<jack_port_t*> inPorts_;
    std::vector<float> signal_;          // written before armed_ is set, then read by the process thread only
    bool loop_ = false;                  // likewise
    std::vector<float> record_;          // sized at construction; written by the process thread
    std::vector<CycleStamp> stamps_;     // likewise, one per recording cycle (periods of 16 frames or more)
    std::atomic<std::size_t> stampCount_{0};
    std::atomic<bool> armed_{false};
    std::atomic<std::size_t> playAt_{0};
    std::atomic<std::size_t> recordAt_{0};
    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> xruns_{0};
};

// Runs a real-audio comparison until one pass of it runs free of xruns. The dummy server runs without
// real-time priority: on a loaded machine it now and then drops or repeats a period for some of its
// clients, and a pass that saw that says nothing about the engine, so it is run again while `budget`
// lasts. A pass free of xruns is final: whatever it found wrong fails at once, so that an intermittent
// fault of the engine cannot hide behind a retry. `pass` runs one attempt and returns what differed
// (empty when everything matched); `witnesses` are the test's clients whose xrun counts judge it (the
// server tells every client of an xrun). Returns empty when a clean pass matched, otherwise the failure,
// with the number of xruns seen when no pass came clean.
std::string compareOnACleanPass(const std::vector<const JackTestClient*>& witnesses, std::chrono::seconds budget,
                                const std::function<std::string()>& pass);
// The same, with `prepare` run before each pass and outside its count: what the comparison only waits for
// (a leveller settling on a tone, a plug-in unloaded) need not run free of xruns, and a pass that only
// holds what is compared is shorter, so that a loaded machine spoils fewer of them and a spoilt one costs
// less. `prepare` returns what went wrong (empty when the pass may run); it fails the comparison at once
// unless an xrun came while it ran, when it is tried again like a pass.
std::string compareOnACleanPass(const std::vector<const JackTestClient*>& witnesses, std::chrono::seconds budget,
                                const std::function<std::string()>& prepare, const std::function<std::string()>& pass);

// A deterministic, non-repeating test signal in [-0.5, 0.5): every channel differs and no two nearby
// samples are equal, so that an offset between what was played and what came back is unambiguous.
std::vector<float> knownSignal(std::size_t frames, unsigned int channels, uint32_t seed = 12345);

// The offset (in frames) at which `played` starts inside `recorded`, found by its first `probeFrames`
// frames matching exactly; -1 when it is not found.
long findOffset(const std::vector<float>& recorded, const std::vector<float>& played, unsigned int channels,
                std::size_t probeFrames = 64);

} // namespace vantorel::test
