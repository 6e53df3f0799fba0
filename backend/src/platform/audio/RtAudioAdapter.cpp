#include "platform/audio/RtAudioAdapter.h"

#include <RtAudio.h>
#include <jack/jack.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace vantorel::platform {

// Shared by an adapter's JACK stream, the JACK library's shutdown notice for its client, the close that
// notice starts, and the block callback; it lives as long as any of them may still use it.
struct JackLossWatch : std::enable_shared_from_this<JackLossWatch> {
    FrameCallback callback = nullptr;
    void* userData = nullptr;
    RtAudio* audio = nullptr;
    std::atomic<bool> lost{false};       // the JACK library reported the server gone
    std::atomic<bool> closing{false};    // the stream was running then and is closed on the library's behalf
    // The stream has one closer. The shutdown notice's close and the adapter's (on the caller's thread, a
    // JACK call's own thread, or a given-up stream's) each claim it right before they close; whoever comes
    // second leaves the library object alone and only waits for it to be closed. Checking `closing` and
    // then closing would let the notice's close start in between.
    enum class Closer { Nobody, Adapter, Notice };
    std::atomic<Closer> closer{Closer::Nobody};
    // True when the close is, or has just become, `who`'s.
    bool claimClose(Closer who) {
        Closer expected = Closer::Nobody;
        return closer.compare_exchange_strong(expected, who) || expected == who;
    }
    std::atomic<long> notifier{0};       // kernel id of the client's notification thread
    // Set once the adapter gave the stream up (a call into the JACK library overran): blocks then output
    // silence and no longer reach the callback, whose owner may be gone. inBlock counts the blocks inside.
    std::atomic<bool> detached{false};
    std::atomic<int> inBlock{0};
    std::size_t outputBytesPerFrame = 0;
    // The period the stream was opened with (every block the callback gets has it), and the one the
    // server announced last (its buffer-size notice; 0 before any).
    std::atomic<unsigned int> openedPeriod{0};
    std::atomic<unsigned int> serverPeriod{0};
    // The stream's process cycles as this adapter serves them (see serveJackCycle); the process thread
    // alone touches them once the client is active.
    struct Cycles {
        std::vector<jack_port_t*> out;
        std::vector<jack_port_t*> in;
        unsigned int block = 0;        // frames per callback: the opened period
        std::size_t capacity = 0;      // frames each FIFO holds
        std::vector<float> inFifo;     // interleaved input not yet handed to the callback
        std::vector<float> outFifo;    // interleaved output not yet written to the ports
        std::size_t inFill = 0;        // frames held
        std::size_t outFill = 0;
        double rate = 48000.0;
        uint64_t framesDone = 0;       // frames handed to the callback, for its stream time
    } cycles;
    std::atomic<bool> xrunSeen{false};
};

namespace {

RtAudio::Api toLibraryApi(AudioApi api) {
    switch (api) {
    case AudioApi::Wasapi: return RtAudio::LINUX_ALSA;
    case AudioApi::Asio: return RtAudio::UNIX_JACK;
    case AudioApi::DirectSound: return RtAudio::LINUX_PULSE;
    case AudioApi::Unspecified: break;
    }
    return RtAudio::UNSPECIFIED;
}

AudioApi fromLibraryApi(RtAudio::Api api) {
    switch (api) {
    case RtAudio::LINUX_ALSA: return AudioApi::Wasapi;
    case RtAudio::UNIX_JACK: return AudioApi::Asio;
    case RtAudio::LINUX_PULSE: return AudioApi::DirectSound;
    default: return AudioApi::Unspecified;
    }
}

// The library numbers a warning 0, which the engine would read as "no error".
AudioError toAudioError(RtAudioError::Type type) {
    switch (type) {
    case RtAudioError::WARNING:
    case RtAudioError::DEBUG_WARNING: return AudioError::Warning;
    case RtAudioError::UNSPECIFIED: return AudioError::UnknownError;
    case RtAudioError::NO_DEVICES_FOUND: return AudioError::NoDevicesFound;
    case RtAudioError::INVALID_DEVICE: return AudioError::InvalidDevice;
    case RtAudioError::MEMORY_ERROR: return AudioError::MemoryError;
    case RtAudioError::INVALID_PARAMETER: return AudioError::InvalidParameter;
    case RtAudioError::INVALID_USE: return AudioError::InvalidUse;
    case RtAudioError::DRIVER_ERROR: return AudioError::DriverError;
    case RtAudioError::SYSTEM_ERROR: return AudioError::SystemError;
    case RtAudioError::THREAD_ERROR: return AudioError::ThreadError;
    }
    return AudioError::UnknownError;
}

// --- Relay slots -----------------------------------------------------------------------------------------
// The library's error callback is a plain function with no user data, so each live adapter owns one of a
// fixed set of distinct functions, each bound to its slot. Reports may come from an audio thread, so the
// relay takes no lock: the slot's adapter pointer is atomic, and an adapter that gives its slot up first
// clears the pointer and then waits until no report is being relayed through it.

constexpr int kSlotCount = 32;

struct RelaySlot {
    std::atomic<bool> claimed{false};
    std::atomic<RtAudioAdapter*> adapter{nullptr};
    std::atomic<int> relaying{0};
};
std::array<RelaySlot, kSlotCount> slots;

template <int Slot>
void relay(RtAudioError::Type type, const std::string& text) {
    RtAudioAdapter::relayReport(Slot, toAudioError(type), text);
}

template <int... Slots>
constexpr std::array<RtAudioErrorCallback, kSlotCount> makeRelays(std::integer_sequence<int, Slots...>) {
    return {&relay<Slots>...};
}
constexpr std::array<RtAudioErrorCallback, kSlotCount> relays = makeRelays(std::make_integer_sequence<int, kSlotCount>{});

int claimSlot(RtAudioAdapter* adapter) {
    for (int i = 0; i < kSlotCount; ++i) {
        bool expected = false;
        if (slots[i].claimed.compare_exchange_strong(expected, true)) {
            slots[i].adapter.store(adapter);
            return i;
        }
    }
    return -1;
}

// Stops relaying to the slot's adapter; returns once no report is on its way to it. The slot stays
// claimed (its relay function may still be installed in a library object) until releaseSlot.
void detachSlot(int slot) noexcept {
    if (slot < 0) return;
    // Sequentially consistent on both sides: a relay that still saw the adapter has announced itself
    // before this store, so the wait below sees it.
    slots[slot].adapter.store(nullptr);
    while (slots[slot].relaying.load() != 0) std::this_thread::yield();
}

void releaseSlot(int slot) noexcept {
    if (slot < 0) return;
    detachSlot(slot);
    slots[slot].claimed.store(false);
}

// --- Results of one call -------------------------------------------------------------------------------
// Once a stream is open the library reports errors through its callback instead of throwing; a report
// made on this thread during one of an adapter's calls becomes that call's result.
struct CallScope {
    const RtAudioAdapter* adapter;
    AudioError worst = AudioError::NoError;
    CallScope* previous = nullptr;
};
thread_local CallScope* currentCall = nullptr;

// --- JACK streams of the process -------------------------------------------------------------------------
// When its server goes away, the library closes a running JACK stream from a thread of its own, inside the
// JACK library. Opening another client meanwhile (a device count, a probe, a new stream) can deadlock the
// JACK library between the two threads, so the process keeps a list of its open JACK streams: while one of
// them has lost its server and is still running, i.e. still being closed, no JACK object enters the
// library. Streams that their adapter had to leave to the library's close (the shared wait ran out) stay
// on the list, owned by it, until the close has finished.

// How long stop, close and destruction of a JACK stream together wait for the library's own close.
constexpr auto kLibraryCloseWait = std::chrono::seconds(5);

std::atomic<int> jackCallsInside{0};

struct JackCallCount {
    bool counted;
    explicit JackCallCount(bool jack) : counted(jack) {
        if (counted) jackCallsInside.fetch_add(1);
    }
    ~JackCallCount() {
        if (counted) jackCallsInside.fetch_sub(1);
    }
    JackCallCount(const JackCallCount&) = delete;
    JackCallCount& operator=(const JackCallCount&) = delete;
};

struct JackStream {
    const RtAudioAdapter* owner = nullptr;   // none once the adapter has left the stream to the library
    RtAudio* audio = nullptr;
    std::unique_ptr<RtAudio> left;           // owned here after its adapter left it
    int slot = -1;                           // the relay slot the left object still holds
    bool lost = false;                       // its server was seen gone while it ran
    std::shared_ptr<JackLossWatch> watch;    // kept with a left stream until it is closed
    std::string clientName;                  // as the server named it (a taken name gets a "-NN" suffix)
    std::string socketPath;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool known = false;
};

std::mutex jackStreamsMutex;
// Never destroyed: a stream left to the library may still be closing when the process exits.
std::vector<JackStream>& jackStreams() {
    static auto* streams = new std::vector<JackStream>;
    return *streams;
}

// The socket on which the JACK server of this process's clients listens: "jack_<server>_<uid>_0" in
// JACK's folder for temporary files, /dev/shm on Linux; the server name comes from JACK_DEFAULT_SERVER, as
// for every client of this process.
std::string jackServerSocketPath() {
    const char* configured = std::getenv("JACK_DEFAULT_SERVER");
    const std::string server = configured != nullptr && *configured != '\0' ? configured : "default";
    return "/dev/shm/jack_" + server + "_" + std::to_string(::getuid()) + "_0";
}

// Whether the server whose socket was `path` (with that device and inode when `known`) is gone. Never
// enters the JACK library: a server that died leaves its socket behind with nobody listening, and a fresh
// server under the same name listens on a new socket file.
bool jackServerGone(const std::string& path, uint64_t device, uint64_t inode, bool known) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return true;
    if (known && (static_cast<uint64_t>(now.st_dev) != device || static_cast<uint64_t>(now.st_ino) != inode)) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return true;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;   // cannot tell: the stream is taken to be served
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return !answers;
}

// A client of a server that is gone, not closed yet: the library's own thread closes it when it was lost
// while running, its adapter's close otherwise. Until then the JACK library of this process still works
// on that server's shared state, so no new client may open beside it. Called with jackStreamsMutex held.
bool closingAfterLoss(JackStream& stream) {
    if (!stream.audio->isStreamOpen()) return false;
    if (!stream.lost) stream.lost = (stream.watch && stream.watch->lost.load()) ||
                                    jackServerGone(stream.socketPath, stream.device, stream.inode, stream.known);
    return stream.lost;
}

// Frees the left streams whose close has finished (the library object then no longer enters JACK), and
// counts the streams still being closed. Called with jackStreamsMutex held.
int sweepJackStreams() {
    std::vector<JackStream>& streams = jackStreams();
    int closing = 0;
    for (auto it = streams.begin(); it != streams.end();) {
        if (it->left && !it->audio->isStreamOpen()) {
            const int slot = it->slot;
            it = streams.erase(it);   // deletes the closed library object
            releaseSlot(slot);
            continue;
        }
        if (closingAfterLoss(*it)) ++closing;
        ++it;
    }
    return closing;
}

bool jackRefused() {
    std::lock_guard<std::mutex> lock(jackStreamsMutex);
    return sweepJackStreams() > 0;
}

// The JACK clients of this process's open streams: a device list never offers them, since a stream connected
// to one of them would feed the service's output back into its input.
std::vector<std::string> ownJackClients() {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(jackStreamsMutex);
    for (const JackStream& stream : jackStreams()) {
        if (!stream.clientName.empty() && stream.audio != nullptr && stream.audio->isStreamOpen())
            names.push_back(stream.clientName);
    }
    return names;
}

// --- Device scans inside the JACK library, bounded ---------------------------------------------------------
// A JACK device scan opens a client per device and reads the server's port table; on a loaded machine, or
// with a server that stops answering, that can take far longer than a start may hold the engine for. The
// scan needs no stream, so it runs on a thread of its own, on a library object of its own, and its caller
// waits for it with a bound. A scan that overruns is left to finish by itself (it owns everything it
// touches); until it has, no JACK object of the process enters the library again, since a JACK library
// that does not return may be wedged, and every further client open would wedge beside it.

// How long a caller waits for one JACK device scan (kJackStalledText names it).
constexpr auto kJackScanWait = std::chrono::seconds(3);

std::atomic<int> jackCallsOverrun{0};

struct JackDeviceScan {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool overran = false;
    std::vector<std::pair<unsigned int, RtAudio::DeviceInfo>> records;   // probed devices with their index
    bool failed = false;
    RtAudioError::Type errorType = RtAudioError::UNSPECIFIED;
    std::string errorText;
};

// The library's probed devices with their index.
std::vector<std::pair<unsigned int, RtAudio::DeviceInfo>> scanLibraryDevices(RtAudio& audio) {
    std::vector<std::pair<unsigned int, RtAudio::DeviceInfo>> records;
    const unsigned int count = audio.getDeviceCount();
    for (unsigned int index = 0; index < count; ++index) {
        try {
            RtAudio::DeviceInfo info = audio.getDeviceInfo(index);
            if (info.probed) records.emplace_back(index, std::move(info));
        } catch (const RtAudioError&) {
            // A device that vanished between the count and its record is left out.
        }
    }
    return records;
}

void scanJackDevices(JackDeviceScan& scan) {
    JackCallCount inside(true);
    try {
        RtAudio audio(RtAudio::UNIX_JACK);
        audio.showWarnings(false);
        scan.records = scanLibraryDevices(audio);
    } catch (const RtAudioError& e) {
        scan.failed = true;
        scan.errorType = e.getType();
        scan.errorText = e.getMessage();
    } catch (const std::exception& e) {
        scan.failed = true;
        scan.errorText = e.what();
    } catch (...) {
        scan.failed = true;
        scan.errorText = "RtAudio: unknown exception";
    }
}

// The probed JACK devices with their library index; throws the library's error, or one that says the scan
// did not return in time.
std::vector<std::pair<unsigned int, RtAudio::DeviceInfo>> boundedJackScan() {
    auto scan = std::make_shared<JackDeviceScan>();
    try {
        std::thread([scan] {
            scanJackDevices(*scan);
            std::lock_guard<std::mutex> lock(scan->mutex);
            scan->done = true;
            if (scan->overran) jackCallsOverrun.fetch_sub(1);
            scan->finished.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        throw RtAudioError(std::string("RtAudio: no thread for a JACK device scan: ") + e.what(), RtAudioError::THREAD_ERROR);
    }
    std::unique_lock<std::mutex> lock(scan->mutex);
    if (!scan->finished.wait_for(lock, kJackScanWait, [&] { return scan->done; })) {
        scan->overran = true;
        jackCallsOverrun.fetch_add(1);
        throw RtAudioError(RtAudioAdapter::kJackStalledText, RtAudioError::DRIVER_ERROR);
    }
    if (scan->failed) throw RtAudioError(scan->errorText, scan->errorType);
    return std::move(scan->records);
}

// --- The loss of a JACK stream, taken over from the library ----------------------------------------------
// A server that stops sends its clients a shutdown notice and then, while it closes its own drivers, a
// notice per driver client it removes; the client's notification thread handles those under a lock of the
// JACK library that is process-wide. The library answers the first notice by closing the stream from a
// thread of its own, and the JACK library's close stops the notification thread by asynchronous
// cancellation: landing inside that lock, it leaves the lock held by a thread that no longer exists, the
// close then waits for it for ever while holding the lock that every later client open takes. So the
// library's shutdown handler is replaced by one that closes the same way only after the notification
// thread has ended, which it does once the server has closed its end.

// How long the close waits for the notification thread; it ends as soon as the server has closed the
// client's socket, which a stopping server does right after its last notices.
constexpr auto kNotifierExitWait = std::chrono::seconds(3);

// RtAudio 5.2 keeps an open stream's JACK client first in the handle of its API object's stream record and
// has no accessor for it; these views reach it through the protected members.
constexpr bool sameText(const char* a, const char* b) { return *a == *b && (*a == '\0' || sameText(a + 1, b + 1)); }
static_assert(sameText(RTAUDIO_VERSION, "5.2.0"),
              "the JACK client is read from RtAudio 5.2's stream record: check that layout for this version");

struct RtAudioView : RtAudio {
    static RtApi* api(RtAudio& audio) { return audio.*(&RtAudioView::rtapi_); }
};
struct RtApiView : RtApi {
    static void* streamHandle(RtApi& api) { return (api.*(&RtApiView::stream_)).apiHandle; }
};
struct JackHandleStart {
    jack_client_t* client;
};

// The JACK client of the library object's open stream, none without one.
jack_client_t* jackClientOf(RtAudio& audio) {
    RtApi* api = RtAudioView::api(audio);
    void* handle = api != nullptr ? RtApiView::streamHandle(*api) : nullptr;
    return handle != nullptr ? static_cast<JackHandleStart*>(handle)->client : nullptr;
}

// The audio ports of the JACK client named exactly `client` with the given flags, in the server's order,
// which is the order in which the library counts a device's channels.
std::vector<std::string> clientPorts(jack_client_t* self, const std::string& client, unsigned long flags) {
    std::vector<std::string> names;
    const char** ports = jack_get_ports(self, nullptr, JACK_DEFAULT_AUDIO_TYPE, flags);
    if (ports == nullptr) return names;
    const std::string prefix = client + ":";
    for (const char** port = ports; *port != nullptr; ++port) {
        if (std::strncmp(*port, prefix.c_str(), prefix.size()) == 0) names.emplace_back(*port);
    }
    jack_free(ports);
    return names;
}

// Connects `channels` of the stream's own ports ("outport N" or "inport N", the library's names) to the first
// ports of the device client; `playback` goes from our outputs to its inputs, else from its outputs to ours.
void connectSide(jack_client_t* self, const std::string& device, unsigned int channels, bool playback) {
    if (device.empty() || channels == 0) return;
    const std::string own = jack_get_client_name(self);
    const std::vector<std::string> theirs = clientPorts(self, device, playback ? JackPortIsInput : JackPortIsOutput);
    if (theirs.size() < channels) {
        throw RtAudioError("RtAudio: the JACK device '" + device + "' has " + std::to_string(theirs.size()) + " " +
                               (playback ? "playback" : "capture") + " ports; the stream needs " +
                               std::to_string(channels),
                           RtAudioError::INVALID_DEVICE);
    }
    for (unsigned int c = 0; c < channels; ++c) {
        const std::string ours = own + (playback ? ":outport " : ":inport ") + std::to_string(c);
        const int result = playback ? jack_connect(self, ours.c_str(), theirs[c].c_str())
                                    : jack_connect(self, theirs[c].c_str(), ours.c_str());
        if (result != 0 && result != EEXIST) {
            throw RtAudioError("RtAudio: JACK could not connect '" + (playback ? ours : theirs[c]) + "' to '" +
                                   (playback ? theirs[c] : ours) + "'",
                               RtAudioError::SYSTEM_ERROR);
        }
    }
}

// Connects a JACK stream just started to the devices it was opened on, by their names. The library would
// connect the devices at the positions it counted while opening, and those positions move as clients come
// and go, the stream's own client among them: a duplex open counts the input side after registering its own
// output ports, so a position found before the open may then name the stream's own client, which would feed
// the output back into the input. On failure the stream is stopped again.
void connectJackStream(RtAudio& audio, const JackConnection& connection) {
    jack_client_t* self = jackClientOf(audio);
    if (self == nullptr)
        throw RtAudioError("RtAudio: the JACK stream has no client to connect", RtAudioError::INVALID_USE);
    try {
        connectSide(self, connection.playbackDevice, connection.outputChannels, true);
        connectSide(self, connection.captureDevice, connection.inputChannels, false);
    } catch (...) {
        try {
            audio.abortStream();
        } catch (...) {
            // The connection's error is the one to report.
        }
        throw;
    }
}

// Where to point the library's count for the input side of a duplex JACK open so that it reaches a device
// with enough capture ports wherever the stream's own client lands in that count. `capture` holds the capture
// ports of every position counted before the open, `wanted` is the device's position there. The own client
// (with `channels` capture ports, so fit itself) may appear up to `channels` times, once per run of its ports
// in the server's order; a position is safe when each device it can then fall on is fit. The ports are
// connected by name afterwards, so any safe position does; the wanted one is kept when no position is safe.
unsigned int duplexInputPosition(const std::vector<unsigned int>& capture, unsigned int wanted, unsigned int channels) {
    const auto safe = [&](unsigned int position) {
        for (unsigned int shift = 0; shift <= std::min(position, channels); ++shift) {
            const unsigned int at = position - shift;
            if (at < capture.size() && capture[at] < channels) return false;
        }
        return true;
    };
    const auto count = static_cast<unsigned int>(capture.size());
    for (unsigned int position = wanted; position <= count; ++position)
        if (safe(position)) return position;
    for (unsigned int position = wanted; position-- > 0;)
        if (safe(position)) return position;
    return wanted;
}

bool threadAlive(long tid) {
    return tid > 0 && ::syscall(SYS_tgkill, static_cast<long>(::getpid()), tid, 0) == 0;
}

void awaitThreadEnd(long tid, std::chrono::steady_clock::time_point until) {
    while (threadAlive(tid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// What the library's own handler does on the thread it starts, once the notification thread has ended.
void closeAfterNotifier(const std::shared_ptr<JackLossWatch>& watch) {
    awaitThreadEnd(watch->notifier.load(), std::chrono::steady_clock::now() + kNotifierExitWait);
    JackCallCount inside(true);
    try {
        watch->audio->closeStream();
    } catch (...) {
        // The stream is closed as far as the library gets; its error report went to the relay.
    }
}

// The JACK library's shutdown notice, on the client's notification thread. Like the library's own
// handler, it closes only a running stream; a stopped one is closed by its adapter.
void onJackServerShutdown(jack_status_t, const char*, void* arg) {
    // This thread too is ended by asynchronous cancellation when its client is closed: held off here, a
    // close that runs meanwhile never cuts it off inside the allocator or the thread start below.
    int previous = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    auto* watch = static_cast<JackLossWatch*>(arg);
    watch->notifier.store(::syscall(SYS_gettid));
    watch->lost.store(true);
    // A close the adapter has already claimed is left to it.
    if (watch->audio != nullptr && watch->audio->isStreamRunning() &&
        watch->claimClose(JackLossWatch::Closer::Notice)) {
        watch->closing.store(true);
        try {
            std::thread([self = watch->shared_from_this()] { closeAfterNotifier(self); }).detach();
        } catch (...) {
            // The adapter closes it then.
            watch->closing.store(false);
            watch->closer.store(JackLossWatch::Closer::Adapter);
        }
    }
    ::pthread_setcancelstate(previous, nullptr);
}

// Installs the handler above in place of the library's on the client of a stream just opened (not yet
// active, as the JACK library requires). The client is checked by its name before it is used.
bool takeOverJackShutdown(RtAudio& audio, JackLossWatch* watch, const std::string& streamName) {
    jack_client_t* client = jackClientOf(audio);
    if (client == nullptr) return false;
    const char* name = jack_get_client_name(client);
    const std::string expected = streamName.empty() ? "RtApiJack" : streamName;
    // The server makes a taken name unique with a "-NN" suffix.
    if (name == nullptr || std::string(name).rfind(expected, 0) != 0) return false;
    // The plain handler first (it shares the callback flag), then the one with the reason, which the JACK
    // library calls once and in place of the plain one.
    jack_on_shutdown(client, nullptr, nullptr);
    jack_on_info_shutdown(client, &onJackServerShutdown, watch);
    return true;
}

// --- A JACK stream's process cycles, whatever the server's period -----------------------------------------
// The library hands a JACK stream's blocks on only while the server's period is the one the stream was
// opened with: once the server's period changes (jack_bufsize), it refuses every cycle ("cannot
// process!") and the JACK library drops the client, which leaves the output silent until the stream is
// opened again, and opening one (with the device scans around it) takes seconds on a busy machine. So this
// adapter serves the stream's process cycles itself, in place of the library's handler: the ports' samples
// go to the callback interleaved, as the library would hand them on, in blocks of the opened period
// whatever the server's period is now. A FIFO on each side cuts a longer period into blocks and gathers a
// shorter one (which delays a duplex stream's output by the difference, until it is opened again); while the
// periods agree, every cycle is one block, with nothing held back.

// The longest period a JACK server runs, and the most channels a stream's cycles are served for here (the
// engine's limit); a stream with more keeps the library's handler.
constexpr std::size_t kLongestJackPeriod = 8192;
constexpr std::size_t kMaxJackChannels = 8;

// The JACK library's notice of a new period for every client of the server, on the client's notification
// thread, while no cycle runs: only noted, for the engine's monitor to report.
int onJackBufferSize(jack_nframes_t frames, void* arg) {
    static_cast<JackLossWatch*>(arg)->serverPeriod.store(frames);
    return 0;
}

int onJackXrun(void* arg) {
    static_cast<JackLossWatch*>(arg)->xrunSeen.store(true);
    return 0;
}

// One process cycle of the stream. Held off from cancellation throughout, as the library's own blocks are
// (cancelSafeBlock): the JACK library ends a client's process thread by asynchronous cancellation.
int serveJackCycle(jack_nframes_t frames, void* arg) {
    auto* watch = static_cast<JackLossWatch*>(arg);
    int previous = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    watch->inBlock.fetch_add(1);
    JackLossWatch::Cycles& c = watch->cycles;
    const std::size_t outs = c.out.size();
    const std::size_t ins = c.in.size();
    float* outPorts[kMaxJackChannels] = {};
    for (std::size_t k = 0; k < outs; ++k) outPorts[k] = static_cast<float*>(jack_port_get_buffer(c.out[k], frames));
    // Detached (its owner gave the stream up), or a period beyond any server's: silence.
    if (watch->detached.load() || frames > kLongestJackPeriod) {
        for (std::size_t k = 0; k < outs; ++k) std::memset(outPorts[k], 0, std::size_t(frames) * sizeof(float));
        watch->inBlock.fetch_sub(1);
        ::pthread_setcancelstate(previous, nullptr);
        return 0;
    }
    if (ins != 0) {
        float* into = c.inFifo.data() + c.inFill * ins;
        for (std::size_t k = 0; k < ins; ++k) {
            const auto* port = static_cast<const float*>(jack_port_get_buffer(c.in[k], frames));
            for (jack_nframes_t f = 0; f < frames; ++f) into[std::size_t(f) * ins + k] = port[f];
        }
        c.inFill += frames;
    }
    StreamStatus status = 0;
    if (watch->xrunSeen.exchange(false))
        status = (outs != 0 ? kOutputUnderflow : 0) | (ins != 0 ? kInputOverflow : 0);
    // An input stream hands on every whole block it has; an output stream asks for blocks until the cycle
    // is covered, a duplex one as far as its input goes.
    for (;;) {
        const bool due = ins != 0 ? c.inFill >= c.block : c.outFill < frames;
        if (!due) break;
        float* out = outs != 0 ? c.outFifo.data() + c.outFill * outs : nullptr;
        float* in = ins != 0 ? c.inFifo.data() : nullptr;
        watch->callback(out, in, c.block, static_cast<double>(c.framesDone) / c.rate, status, watch->userData);
        status = 0;
        c.framesDone += c.block;
        if (outs != 0) c.outFill += c.block;
        if (ins != 0) {
            c.inFill -= c.block;
            std::memmove(c.inFifo.data(), c.inFifo.data() + std::size_t(c.block) * ins, c.inFill * ins * sizeof(float));
        }
    }
    if (outs != 0) {
        // Short only while a shorter period's first blocks are gathered: silence makes up the rest.
        const std::size_t ready = std::min<std::size_t>(c.outFill, frames);
        for (std::size_t k = 0; k < outs; ++k) {
            for (std::size_t f = 0; f < ready; ++f) outPorts[k][f] = c.outFifo[f * outs + k];
            std::memset(outPorts[k] + ready, 0, (frames - ready) * sizeof(float));
        }
        c.outFill -= ready;
        std::memmove(c.outFifo.data(), c.outFifo.data() + ready * outs, c.outFill * outs * sizeof(float));
    }
    watch->inBlock.fetch_sub(1);
    ::pthread_setcancelstate(previous, nullptr);
    return 0;
}

// Takes the process cycles of a stream just opened (not yet active, as the JACK library requires) from the
// library's handler, with the library's xrun handler and a notice of the server's period. The ports are the
// library's own ("outport N", "inport N"), found by name on the client checked by its name; without them the
// library's handler stays.
void serveJackCycles(RtAudio& audio, JackLossWatch& watch, const std::string& streamName, unsigned int outChannels,
                     unsigned int inChannels, unsigned int block, unsigned int rate) {
    jack_client_t* client = jackClientOf(audio);
    if (client == nullptr || block == 0 || outChannels > kMaxJackChannels || inChannels > kMaxJackChannels) return;
    const char* name = jack_get_client_name(client);
    const std::string expected = streamName.empty() ? "RtApiJack" : streamName;
    if (name == nullptr || std::string(name).rfind(expected, 0) != 0) return;
    JackLossWatch::Cycles& c = watch.cycles;
    for (auto [count, label, ports] : {std::tuple{outChannels, ":outport ", &c.out}, std::tuple{inChannels, ":inport ", &c.in}}) {
        for (unsigned int k = 0; k < count; ++k) {
            jack_port_t* port = jack_port_by_name(client, (std::string(name) + label + std::to_string(k)).c_str());
            if (port == nullptr) {
                c.out.clear();
                c.in.clear();
                return;
            }
            ports->push_back(port);
        }
    }
    c.block = block;
    // A cycle holds at most what was left over (less than a block) and one period of the longest kind.
    c.capacity = std::size_t(block) * 2 + kLongestJackPeriod;
    c.inFifo.assign(c.capacity * inChannels, 0.0f);
    c.outFifo.assign(c.capacity * outChannels, 0.0f);
    c.rate = rate != 0 ? static_cast<double>(rate) : 48000.0;
    jack_set_process_callback(client, &serveJackCycle, &watch);
    jack_set_xrun_callback(client, &onJackXrun, &watch);
    jack_set_buffer_size_callback(client, &onJackBufferSize, &watch);
}

// The block callback of a JACK stream. The JACK library ends a client's process thread by asynchronous
// cancellation; held off during the block, a pending cancellation takes effect only after it, outside the
// engine's code, which has no cancellation points and must not be unwound half-way.
int cancelSafeBlock(void* output, void* input, unsigned int frames, double streamTime, RtAudioStreamStatus status,
                    void* data) {
    auto* watch = static_cast<JackLossWatch*>(data);
    int previous = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    // Sequentially consistent with the adapter's side: a block that missed `detached` has announced itself
    // before the adapter looks at inBlock.
    watch->inBlock.fetch_add(1);
    int result = 0;
    if (!watch->detached.load()) {
        result = watch->callback(output, input, frames, streamTime, status, watch->userData);
    } else if (output != nullptr) {
        std::memset(output, 0, static_cast<std::size_t>(frames) * watch->outputBytesPerFrame);
    }
    watch->inBlock.fetch_sub(1);
    ::pthread_setcancelstate(previous, nullptr);
    return result;
}

std::size_t formatBytes(AudioFormat format) {
    switch (format) {
    case RTAUDIO_SINT8: return 1;
    case RTAUDIO_SINT16: return 2;
    case RTAUDIO_SINT24: return 3;
    case RTAUDIO_FLOAT64: return 8;
    default: return 4;
    }
}

// --- Stream calls inside the JACK library, bounded -----------------------------------------------------------
// Opening, starting, stopping and closing a JACK stream wait for the server's answers too, and the engine
// makes these calls holding its own locks. Each runs on a thread of its own while its caller waits with a
// bound, as a device scan does. A call that overruns keeps the library object: its adapter gives the object
// up (the stream's blocks stop reaching the callback at once), and the call's thread closes and frees it
// once the call has returned. Until then every JACK entry of the process fails at once with the text of
// the overrun.

// How long a caller waits for one JACK stream call (kJackStalledText names it).
constexpr auto kJackCallWait = kJackScanWait;
// How long the adapter that gives a stream up waits for a block in flight to leave the callback.
constexpr auto kBlockLeaveWait = std::chrono::seconds(2);

} // namespace

struct JackStreamCall {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool overran = false;
    AudioError worst = AudioError::NoError;   // what the library reported through the relay meanwhile
    bool failed = false;                      // the call threw
    RtAudioError::Type errorType = RtAudioError::UNSPECIFIED;
    std::string errorText;
    // Handed over by the adapter when the call overran: the call's thread closes and frees them.
    std::unique_ptr<RtAudio> orphan;
    std::shared_ptr<JackLossWatch> watch;
    int slot = -1;
};

namespace {

// Closes a stream whose adapter gave it up, on the thread of the call that overran, after that call. A
// stream the library's own close has taken on (its server went away) is left to that close.
void closeGivenUpStream(RtAudio& audio, const std::shared_ptr<JackLossWatch>& watch) {
    if (watch && !watch->claimClose(JackLossWatch::Closer::Adapter)) {
        // Nobody waits here: this thread only ends once the library's close is done with the object.
        while (audio.isStreamOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return;
    }
    if (watch && watch->lost.load())
        awaitThreadEnd(watch->notifier.load(), std::chrono::steady_clock::now() + kNotifierExitWait);
    try {
        if (audio.isStreamOpen()) audio.closeStream();
    } catch (...) {
        // Closed as far as the library gets; nothing is left to report it to.
    }
}

// The body of one bounded call, on its own thread. `owner` only tells the relay's reports for this call
// apart: the adapter may be gone by the time the call returns.
void runJackStreamCall(const std::shared_ptr<JackStreamCall>& call, RtAudio* audio, const RtAudioAdapter* owner,
                       const std::function<void(RtAudio&)>& body) {
    {
        JackCallCount inside(true);
        CallScope scope{owner, AudioError::NoError, nullptr};
        currentCall = &scope;
        try {
            body(*audio);
        } catch (const RtAudioError& e) {
            call->failed = true;
            call->errorType = e.getType();
            call->errorText = e.getMessage();
        } catch (const std::exception& e) {
            call->failed = true;
            call->errorText = e.what();
        } catch (...) {
            call->failed = true;
            call->errorText = "RtAudio: unknown exception";
        }
        currentCall = nullptr;
        call->worst = scope.worst;
    }
    std::unique_ptr<RtAudio> orphan;
    std::shared_ptr<JackLossWatch> watch;
    int slot = -1;
    {
        std::lock_guard<std::mutex> lock(call->mutex);
        call->done = true;
        call->finished.notify_all();
        if (!call->overran) return;
        orphan = std::move(call->orphan);
        watch = std::move(call->watch);
        slot = call->slot;
    }
    {
        JackCallCount inside(true);
        if (orphan) closeGivenUpStream(*orphan, watch);
        try {
            orphan.reset();
        } catch (...) {
        }
    }
    releaseSlot(slot);
    jackCallsOverrun.fetch_sub(1);
}

} // namespace

RtAudioAdapter::RtAudioAdapter(AudioApi api, ErrorCallback onError) : callback_(std::move(onError)) {
    // Creating a JACK object enters no JACK call yet, but everything it is made for would: refusing it
    // here gives the caller the reason at once.
    if (toLibraryApi(api) == RtAudio::UNIX_JACK) {
        if (jackCallsOverrun.load() > 0) throw AudioLibraryError(AudioError::DriverError, kJackStalledText);
        if (jackRefused()) throw AudioLibraryError(AudioError::DeviceDisconnect, kJackBusyText);
    }
    slot_ = claimSlot(this);
    if (slot_ < 0) throw AudioLibraryError(AudioError::MemoryError, "RtAudio: too many audio objects at once");
    try {
        audio_ = std::make_unique<RtAudio>(toLibraryApi(api));
        // Nothing of the library goes to standard error: errors come back through this object.
        audio_->showWarnings(false);
        api_ = fromLibraryApi(audio_->getCurrentApi());
    } catch (const RtAudioError& e) {
        releaseSlot(slot_);
        throw AudioLibraryError(toAudioError(e.getType()), e.getMessage());
    } catch (...) {
        releaseSlot(slot_);
        throw;
    }
}

RtAudioAdapter::~RtAudioAdapter() {
    // A JACK stream still open is closed the bounded way first: through the shared wait when its server
    // went away, else on a thread of its own (the object is given up when that overruns).
    if (audio_ && api_ == AudioApi::Asio && audio_->isStreamOpen()) closeStream();
    {
        std::lock_guard<std::mutex> lock(jackStreamsMutex);
        auto& streams = jackStreams();
        for (auto it = streams.begin(); it != streams.end(); ++it) {
            if (it->owner == this) {
                streams.erase(it);
                break;
            }
        }
    }
    if (audio_) {
        // Deleting an object whose stream is still open (not JACK) closes it inside the library.
        try {
            audio_.reset();
        } catch (...) {
            // Destruction goes on; the library object is gone or left as it is.
        }
    }
    // A slot whose object went to the process-wide list, or to a call that overran, is released with that
    // object.
    if (slot_ >= 0) releaseSlot(slot_);
}

template <class Body>
AudioError RtAudioAdapter::guarded(Body&& body, bool entersNewClient) {
    CallScope scope{this, AudioError::NoError, currentCall};
    currentCall = &scope;
    try {
        if (!audio_) {
            if (stalled_) throw RtAudioError(kJackStalledText, RtAudioError::DRIVER_ERROR);
            throw RtAudioError("RtAudio: the stream was lost with its JACK server", RtAudioError::INVALID_USE);
        }
        const bool jack = api_ == AudioApi::Asio;
        if (jack && entersNewClient && (stalled_ || jackCallsOverrun.load() > 0)) {
            onLibraryError(AudioError::DriverError, kJackStalledText);
        } else if (jack && entersNewClient && jackRefused()) {
            onLibraryError(AudioError::DeviceDisconnect, kJackBusyText);
        } else {
            JackCallCount inside(jack);
            body();
        }
    } catch (const RtAudioError& e) {
        onLibraryError(toAudioError(e.getType()), e.getMessage());
    } catch (const std::exception& e) {
        onLibraryError(AudioError::UnknownError, e.what());
    } catch (...) {
        onLibraryError(AudioError::UnknownError, "RtAudio: unknown exception");
    }
    currentCall = scope.previous;
    return scope.worst;
}

void RtAudioAdapter::relayReport(int slot, AudioError type, const std::string& text) noexcept {
    if (slot < 0 || slot >= kSlotCount) return;
    RelaySlot& relaySlot = slots[slot];
    relaySlot.relaying.fetch_add(1);
    if (RtAudioAdapter* adapter = relaySlot.adapter.load()) {
        try {
            adapter->onLibraryError(type, text);
        } catch (...) {
            // Nothing may leave a library callback; the report is lost.
        }
    }
    relaySlot.relaying.fetch_sub(1);
}

void RtAudioAdapter::noteResult(AudioError type) noexcept {
    if (type == AudioError::NoError) return;
    for (CallScope* scope = currentCall; scope != nullptr; scope = scope->previous) {
        if (scope->adapter == this) {
            // The last error wins, as the error text does; a warning never hides an error.
            if (static_cast<int>(type) > static_cast<int>(AudioError::Warning)) scope->worst = type;
            else if (scope->worst == AudioError::NoError) scope->worst = type;
            break;
        }
    }
}

void RtAudioAdapter::onLibraryError(AudioError type, const std::string& text) {
    noteResult(type);
    // The text goes into a fixed buffer and the callback is called in place rather than copied, so a
    // report taken on an audio thread allocates nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t length = std::min(text.size(), kErrorTextSize - 1);
    std::memcpy(errorText_.data(), text.data(), length);
    errorText_[length] = '\0';
    if (type == AudioError::Warning && !showWarnings_) return;
    if (callback_) callback_(type, text);
}

int RtAudioAdapter::jackCallsInFlight() noexcept { return jackCallsInside.load(); }

int RtAudioAdapter::jackStreamsClosingAfterLoss() {
    std::lock_guard<std::mutex> lock(jackStreamsMutex);
    return sweepJackStreams();
}

void RtAudioAdapter::runOnLibrary(const std::function<void(RtAudio&)>& body, std::chrono::steady_clock::time_point until,
                                  const char* overrunText) {
    if (api_ != AudioApi::Asio) {
        body(*audio_);
        return;
    }
    auto call = std::make_shared<JackStreamCall>();
    try {
        std::thread([call, audio = audio_.get(), owner = static_cast<const RtAudioAdapter*>(this), body] {
            runJackStreamCall(call, audio, owner, body);
        }).detach();
    } catch (const std::system_error& e) {
        throw RtAudioError(std::string("RtAudio: no thread for a JACK call: ") + e.what(), RtAudioError::THREAD_ERROR);
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    if (!call->finished.wait_until(lock, until, [&] { return call->done; })) {
        giveUpLibraryObject(*call);
        lock.unlock();
        detachCallback();
        throw RtAudioError(overrunText, RtAudioError::DRIVER_ERROR);
    }
    noteResult(call->worst);
    if (call->failed) throw RtAudioError(call->errorText, call->errorType);
}

void RtAudioAdapter::giveUpLibraryObject(JackStreamCall& call) {
    // Everything the call's thread takes over is handed over under the call's lock, before that thread can
    // free the object: nothing of this process refers to it any more once the call has returned.
    call.overran = true;
    jackCallsOverrun.fetch_add(1);
    stalled_ = true;
    {
        std::lock_guard<std::mutex> lock(jackStreamsMutex);
        auto& streams = jackStreams();
        for (auto it = streams.begin(); it != streams.end(); ++it) {
            if (it->owner == this) {
                streams.erase(it);
                break;
            }
        }
    }
    // Reports the library makes from now on are dropped; the slot stays claimed until the object is freed.
    detachSlot(slot_);
    call.slot = slot_;
    slot_ = -1;
    call.watch = lossWatch_;
    call.orphan = std::move(audio_);
}

void RtAudioAdapter::detachCallback() noexcept {
    if (!lossWatch_) return;
    lossWatch_->detached.store(true);
    // A block that began before the flag may still be inside the callback; its owner frees what the
    // callback uses once this object is gone. Blocks are short, so this wait is too.
    const auto until = std::chrono::steady_clock::now() + kBlockLeaveWait;
    while (lossWatch_->inBlock.load() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

std::chrono::steady_clock::time_point RtAudioAdapter::lossDeadline() {
    if (!deadlineSet_) {
        deadlineSet_ = true;
        closeDeadline_ = std::chrono::steady_clock::now() + kLibraryCloseWait;
    }
    return closeDeadline_;
}

AudioApi RtAudioAdapter::getCurrentApi() const { return api_; }

void RtAudioAdapter::refreshDevices() {
    std::vector<Entry> fresh;
    std::map<std::string, int> seen;
    std::vector<std::pair<unsigned int, RtAudio::DeviceInfo>> records;
    if (api_ == AudioApi::Asio) {
        try {
            records = boundedJackScan();
        } catch (const RtAudioError& e) {
            // Once a scan of this object has overrun, it enters the JACK library no more.
            if (e.getMessage() == kJackStalledText) stalled_ = true;
            throw;
        }
    } else {
        records = scanLibraryDevices(*audio_);
    }
    const bool jack = api_ == AudioApi::Asio;
    std::vector<std::string> own;
    if (jack) {
        own = ownJackClients();
        jackCapturePorts_.clear();
        for (const auto& [index, library] : records) {
            if (jackCapturePorts_.size() <= index) jackCapturePorts_.resize(index + 1, 0);
            jackCapturePorts_[index] = library.inputChannels;
        }
    }
    for (auto& [index, library] : records) {
        if (jack) {
            // The library counts a client once per run of its ports in the server's order, so a client
            // whose ports are not neighbours comes more than once: it is one device, at its first position.
            if (seen[library.name]++ > 0) continue;
            if (std::find(own.begin(), own.end(), library.name) != own.end()) continue;
        }
        // Two devices of the same name keep apart by their order among that name.
        const std::string key = library.name + '\n' + std::to_string(jack ? 0 : seen[library.name]++);
        auto [it, inserted] = idByKey_.emplace(key, nextId_);
        if (inserted) ++nextId_;
        DeviceInfo info;
        info.ID = it->second;
        info.name = library.name;
        info.outputChannels = library.outputChannels;
        info.inputChannels = library.inputChannels;
        info.duplexChannels = library.duplexChannels;
        info.isDefaultOutput = library.isDefaultOutput;
        info.isDefaultInput = library.isDefaultInput;
        info.sampleRates = library.sampleRates;
        info.preferredSampleRate = library.preferredSampleRate;
        // The library only knows the rate it would pick; with a single supported rate (a JACK server) that
        // rate is the current one.
        info.currentSampleRate = library.preferredSampleRate;
        if (info.currentSampleRate == 0 && library.sampleRates.size() == 1) info.currentSampleRate = library.sampleRates[0];
        info.nativeFormats = library.nativeFormats;
        fresh.push_back(Entry{info.ID, index, std::move(info)});
    }
    entries_ = std::move(fresh);
}

std::string RtAudioAdapter::nameOfId(unsigned int id) const {
    for (const auto& [key, known] : idByKey_) {
        if (known == id) return key.substr(0, key.find('\n'));
    }
    return {};
}

const RtAudioAdapter::Entry* RtAudioAdapter::findEntry(unsigned int id) const {
    for (const Entry& entry : entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

std::vector<unsigned int> RtAudioAdapter::getDeviceIds() {
    std::vector<unsigned int> ids;
    guarded(
        [&] {
            refreshDevices();
            for (const Entry& entry : entries_) ids.push_back(entry.id);
        },
        true);
    return ids;
}

DeviceInfo RtAudioAdapter::getDeviceInfo(unsigned int deviceId) {
    if (findEntry(deviceId) == nullptr) guarded([&] { refreshDevices(); }, true);
    const Entry* entry = findEntry(deviceId);
    if (entry == nullptr) {
        const std::string text = "RtAudio: no device with id " + std::to_string(deviceId);
        throw AudioLibraryError(AudioError::InvalidDevice, text);
    }
    return entry->info;
}

unsigned int RtAudioAdapter::getDefaultInputDevice() {
    if (entries_.empty()) guarded([&] { refreshDevices(); }, true);
    for (const Entry& entry : entries_)
        if (entry.info.isDefaultInput && entry.info.inputChannels > 0) return entry.id;
    // Only without a device marked as the default is the library asked, which probes every device again
    // (with JACK, a client per device).
    auto index = std::make_shared<unsigned int>(0);
    guarded(
        [&] {
            runOnLibrary([index](RtAudio& audio) { *index = audio.getDefaultInputDevice(); },
                         std::chrono::steady_clock::now() + kJackCallWait, kJackStalledText);
        },
        true);
    for (const Entry& entry : entries_)
        if (entry.index == *index) return entry.id;
    return 0;
}

unsigned int RtAudioAdapter::getDefaultOutputDevice() {
    if (entries_.empty()) guarded([&] { refreshDevices(); }, true);
    for (const Entry& entry : entries_)
        if (entry.info.isDefaultOutput && entry.info.outputChannels > 0) return entry.id;
    // Only without a device marked as the default is the library asked, which probes every device again
    // (with JACK, a client per device).
    auto index = std::make_shared<unsigned int>(0);
    guarded(
        [&] {
            runOnLibrary([index](RtAudio& audio) { *index = audio.getDefaultOutputDevice(); },
                         std::chrono::steady_clock::now() + kJackCallWait, kJackStalledText);
        },
        true);
    for (const Entry& entry : entries_)
        if (entry.index == *index) return entry.id;
    return 0;
}

AudioError RtAudioAdapter::openStream(const StreamParameters* output, const StreamParameters* input,
                                      AudioFormat format, unsigned int sampleRate, unsigned int* bufferFrames,
                                      FrameCallback callback, void* userData, StreamOptions* options) {
    // The library opens a device by its position in its list, and positions move as devices come and go
    // (with JACK, clients of any program, this process's own streams among them): the devices are found by
    // the names their ids stand for, in the list as it is now.
    {
        const AudioError scanned = guarded([&] { refreshDevices(); }, true);
        if (static_cast<int>(scanned) > static_cast<int>(AudioError::Warning)) return scanned;
    }
    const bool jack = api_ == AudioApi::Asio;
    RtAudio::StreamParameters outParams;
    RtAudio::StreamParameters inParams;
    JackConnection connection;
    for (auto [ours, theirs] : {std::pair{output, &outParams}, std::pair{input, &inParams}}) {
        if (ours == nullptr) continue;
        const Entry* entry = findEntry(ours->deviceId);
        if (entry == nullptr) {
            const std::string name = nameOfId(ours->deviceId);
            const std::string text = name.empty()
                                         ? "RtAudio openStream: no device with id " + std::to_string(ours->deviceId)
                                         : "RtAudio openStream: the device '" + name + "' is no longer available";
            const AudioError type = name.empty() ? AudioError::InvalidUse : AudioError::InvalidDevice;
            onLibraryError(type, text);
            return type;
        }
        theirs->deviceId = entry->index;
        theirs->nChannels = ours->nChannels;
        theirs->firstChannel = ours->firstChannel;
        if (jack) {
            std::string& device = ours == output ? connection.playbackDevice : connection.captureDevice;
            device = entry->info.name;
            (ours == output ? connection.outputChannels : connection.inputChannels) = ours->nChannels;
        }
    }
    // The library counts the input side of a duplex open after registering the stream's own output ports.
    if (jack && output != nullptr && input != nullptr)
        inParams.deviceId = duplexInputPosition(jackCapturePorts_, inParams.deviceId, input->nChannels);
    RtAudio::StreamOptions libraryOptions;
    if (options != nullptr) {
        libraryOptions.flags = options->flags;
        libraryOptions.numberOfBuffers = api_ == AudioApi::Wasapi ? options->numberOfBuffers : 0;
        libraryOptions.streamName = options->streamName;
        libraryOptions.priority = options->priority;
    }
    // This object connects a JACK stream's ports itself, by the devices' names (connectJackStream).
    if (jack) libraryOptions.flags |= RTAUDIO_JACK_DONT_CONNECT;
    jackConnection_ = JackConnection{};
    unsigned int frames = bufferFrames != nullptr ? *bufferFrames : 0;
    std::shared_ptr<JackLossWatch> watch;
    if (api_ == AudioApi::Asio) {
        watch = std::make_shared<JackLossWatch>();
        watch->callback = callback;
        watch->userData = userData;
        watch->audio = audio_.get();
        if (output != nullptr) watch->outputBytesPerFrame = output->nChannels * formatBytes(format);
        // Before the call: an open that overruns gives up this stream, not the one opened before it.
        lossWatch_ = watch;
    }
    // The call may outlive this frame (a JACK open that overruns goes on on its own thread), so it works
    // on copies; the granted block size comes back through a shared cell.
    auto granted = std::make_shared<unsigned int>(frames);
    const bool hasOutput = output != nullptr;
    const bool hasInput = input != nullptr;
    const bool hasOptions = options != nullptr || jack;
    auto clientName = std::make_shared<std::string>();
    const RtAudioCallback blockCallback = watch ? &cancelSafeBlock : callback;
    void* const blockData = watch ? watch.get() : userData;
    const RtAudioErrorCallback relay = relays[slot_];
    const AudioError result = guarded(
        [&] {
            runOnLibrary(
                [=](RtAudio& audio) mutable {
                    audio.openStream(hasOutput ? &outParams : nullptr, hasInput ? &inParams : nullptr, format,
                                     sampleRate, granted.get(), blockCallback, blockData,
                                     hasOptions ? &libraryOptions : nullptr, relay);
                    // Without the client (a library whose record differs) the library's own handler stays.
                    if (watch && audio.isStreamOpen()) {
                        takeOverJackShutdown(audio, watch.get(), libraryOptions.streamName);
                        watch->openedPeriod.store(*granted);
                        serveJackCycles(audio, *watch, libraryOptions.streamName, hasOutput ? outParams.nChannels : 0,
                                        hasInput ? inParams.nChannels : 0, *granted, sampleRate);
                        if (jack_client_t* client = jackClientOf(audio)) *clientName = jack_get_client_name(client);
                    }
                },
                std::chrono::steady_clock::now() + kJackCallWait, kJackStalledText);
        },
        true);
    frames = *granted;
    if (static_cast<int>(result) > static_cast<int>(AudioError::Warning)) return result;
    if (api_ == AudioApi::Asio && audio_ && audio_->isStreamOpen()) {
        // Remember the server that serves this stream, so that its loss is told apart from a fresh server
        // started under the same name.
        jackConnection_ = connection;
        JackStream stream;
        stream.owner = this;
        stream.audio = audio_.get();
        stream.watch = watch;
        stream.clientName = *clientName;
        stream.socketPath = jackServerSocketPath();
        struct stat socket {};
        if (::stat(stream.socketPath.c_str(), &socket) == 0) {
            stream.device = static_cast<uint64_t>(socket.st_dev);
            stream.inode = static_cast<uint64_t>(socket.st_ino);
            stream.known = true;
        }
        server_ = ServerSocket{stream.socketPath, stream.device, stream.inode, stream.known};
        lossSeen_ = false;
        deadlineSet_ = false;
        std::lock_guard<std::mutex> lock(jackStreamsMutex);
        auto& streams = jackStreams();
        bool listed = false;
        for (JackStream& existing : streams) {
            if (existing.owner == this) {
                existing = std::move(stream);
                listed = true;
                break;
            }
        }
        if (!listed) streams.push_back(std::move(stream));
    }
    if (bufferFrames != nullptr) *bufferFrames = frames;
    if (options != nullptr) {
        if (api_ == AudioApi::Wasapi) {
            // ALSA takes the count as its period count; fewer than two (or none asked) gives its default
            // of four, or two when the lowest latency was asked for.
            unsigned int periods = options->numberOfBuffers;
            if (periods == 0 && (options->flags & kMinimizeLatency) != 0) periods = 2;
            if (periods < 2) periods = 4;
            options->numberOfBuffers = periods;
        } else {
            options->numberOfBuffers = 0;
        }
    }
    return result;
}

bool RtAudioAdapter::waitForLibraryClose() {
    if (!audio_ || api_ != AudioApi::Asio) return false;
    if (!lossSeen_) {
        if (!server_.known && server_.path.empty()) return false;   // never opened a stream
        const bool closedForLibrary = lossWatch_ && lossWatch_->closing.load();
        if (!closedForLibrary) {
            if (lossWatch_ && lossWatch_->lost.load()) return false;   // stopped when lost: its owner closes it
            if (!audio_->isStreamRunning()) return false;
            if (!jackServerGone(server_.path, server_.device, server_.inode, server_.known)) return false;
        }
        // The server is gone, so the library closes the stream from a thread of its own: touching the
        // stream now would race that close. Stop, close and destruction share this one deadline.
        lossSeen_ = true;
        lossDeadline();
    }
    while (audio_->isStreamOpen() && std::chrono::steady_clock::now() < closeDeadline_)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

void RtAudioAdapter::leaveToLibraryClose() {
    // The library's close has not finished within the shared wait: freeing the object now would free it
    // under that thread. The process-wide list takes it (with its relay slot, whose reports are dropped
    // from now on) and frees it once the library has marked it closed.
    detachSlot(slot_);
    detachCallback();
    std::lock_guard<std::mutex> lock(jackStreamsMutex);
    for (JackStream& stream : jackStreams()) {
        if (stream.owner == this) {
            stream.owner = nullptr;
            stream.lost = true;
            stream.slot = slot_;
            stream.left = std::move(audio_);
            slot_ = -1;
            return;
        }
    }
    // Not listed (cannot happen for an opened JACK stream): leaving it allocated is the safe side.
    (void)audio_.release();
}

void RtAudioAdapter::closeStream() {
    if (!audio_) return;
    if (lossWatch_) lossWatch_->openedPeriod.store(0);   // no stream, no period to tell
    if (waitForLibraryClose() || (lossWatch_ && !lossWatch_->claimClose(JackLossWatch::Closer::Adapter))) {
        // Closed on the library's behalf: also when the shutdown notice claimed the close after the check.
        if (!lossSeen_) {
            lossSeen_ = true;
            const auto until = lossDeadline();
            while (audio_->isStreamOpen() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (audio_ && audio_->isStreamOpen()) leaveToLibraryClose();
        return;
    }
    if (api_ == AudioApi::Asio && lossWatch_ && lossWatch_->lost.load() && !lossWatch_->closing.load()) {
        // Lost while stopped: this object closes it, once the client's notification thread has ended (see
        // the class comment). Both steps share the one wait of a lost stream.
        const auto until = lossDeadline();
        awaitThreadEnd(lossWatch_->notifier.load(), std::min(until, std::chrono::steady_clock::now() + kNotifierExitWait));
        guarded([&] { runOnLibrary([](RtAudio& audio) { audio.closeStream(); }, until, kJackLostCloseText); });
        return;
    }
    guarded([&] {
        runOnLibrary([](RtAudio& audio) { audio.closeStream(); }, std::chrono::steady_clock::now() + kJackCallWait,
                     kJackStalledText);
    });
}

AudioError RtAudioAdapter::startStream() {
    const JackConnection connection = jackConnection_;
    const bool connect = api_ == AudioApi::Asio;
    return guarded(
        [&] {
            runOnLibrary(
                [connection, connect](RtAudio& audio) {
                    audio.startStream();
                    if (connect && audio.isStreamRunning()) connectJackStream(audio, connection);
                },
                std::chrono::steady_clock::now() + kJackCallWait, kJackStalledText);
        },
        true);
}

AudioError RtAudioAdapter::stopStream() {
    if (waitForLibraryClose()) return AudioError::NoError;
    // A JACK stop drains the output and waits for the process callback to confirm, which never comes from
    // a server that is about to go away; dropping the last block instead never blocks.
    if (api_ == AudioApi::Asio) return abortStream();
    return guarded([&] { audio_->stopStream(); });
}

AudioError RtAudioAdapter::abortStream() {
    if (waitForLibraryClose()) return AudioError::NoError;
    return guarded([&] {
        runOnLibrary([](RtAudio& audio) { audio.abortStream(); }, std::chrono::steady_clock::now() + kJackCallWait,
                     kJackStalledText);
    });
}

bool RtAudioAdapter::isStreamOpen() const { return audio_ && audio_->isStreamOpen(); }

bool RtAudioAdapter::isStreamRunning() const { return audio_ && audio_->isStreamRunning(); }

StreamPeriod RtAudioAdapter::streamPeriod() const {
    // From the stream's watch alone (it outlives the client): nothing here enters the JACK or the audio
    // library, whose stream record a loss's close may be changing.
    if (api_ != AudioApi::Asio || !lossWatch_ || lossWatch_->lost.load()) return {};
    const unsigned int opened = lossWatch_->openedPeriod.load();
    if (opened == 0) return {};
    const unsigned int now = lossWatch_->serverPeriod.load();
    return {opened, now != 0 ? now : opened};
}

std::string RtAudioAdapter::getErrorText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::string(errorText_.data());
}

void RtAudioAdapter::setErrorCallback(ErrorCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = std::move(callback);
}

void RtAudioAdapter::showWarnings(bool value) {
    std::lock_guard<std::mutex> lock(mutex_);
    showWarnings_ = value;
}

std::vector<AudioApi> RtAudioAdapter::compiledApis() {
    std::vector<RtAudio::Api> library;
    RtAudio::getCompiledApi(library);
    std::vector<AudioApi> apis;
    for (RtAudio::Api api : library) {
        const AudioApi ours = fromLibraryApi(api);
        if (ours != AudioApi::Unspecified) apis.push_back(ours);
    }
    return apis;
}

std::string RtAudioAdapter::displayName(AudioApi api) {
    if (api == AudioApi::Unspecified) return RtAudio::getApiDisplayName(RtAudio::UNSPECIFIED);
    return RtAudio::getApiDisplayName(toLibraryApi(api));
}

} // namespace vantorel::platform
