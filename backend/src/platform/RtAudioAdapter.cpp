#include "platform/RtAudioAdapter.h"

#include <RtAudio.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

namespace vantorel::platform {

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
// fixed set of distinct functions, each bound to its slot. The slot mutex keeps an adapter from going away
// while a report is being relayed to it.

constexpr int kSlotCount = 32;
std::mutex slotMutex;
std::array<RtAudioAdapter*, kSlotCount> slots{};

template <int Slot>
void relay(RtAudioError::Type type, const std::string& text) {
    std::lock_guard<std::mutex> lock(slotMutex);
    if (RtAudioAdapter* adapter = slots[Slot]) adapter->onLibraryError(toAudioError(type), text);
}

template <int... Slots>
constexpr std::array<RtAudioErrorCallback, kSlotCount> makeRelays(std::integer_sequence<int, Slots...>) {
    return {&relay<Slots>...};
}
constexpr std::array<RtAudioErrorCallback, kSlotCount> relays = makeRelays(std::make_integer_sequence<int, kSlotCount>{});

int claimSlot(RtAudioAdapter* adapter) {
    std::lock_guard<std::mutex> lock(slotMutex);
    for (int i = 0; i < kSlotCount; ++i) {
        if (slots[i] == nullptr) {
            slots[i] = adapter;
            return i;
        }
    }
    return -1;
}

void releaseSlot(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> lock(slotMutex);
    slots[slot] = nullptr;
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

// How long a JACK stream may take to be closed by the library's own thread once its server is gone.
constexpr auto kLibraryCloseWait = std::chrono::seconds(5);

// Whether the JACK server this process talks to still listens on its socket. A probe client through
// libjack must not be used here: opening one while the library's own thread closes its client after the
// server went away deadlocks inside libjack. The server listens on "jack_<server>_<uid>_0" in JACK's
// folder for temporary files, /dev/shm on Linux; the server name comes from JACK_DEFAULT_SERVER, as for
// every client of this process.
bool jackServerAnswers() {
    const char* configured = std::getenv("JACK_DEFAULT_SERVER");
    const std::string server = configured != nullptr && *configured != '\0' ? configured : "default";
    const std::string path = "/dev/shm/jack_" + server + "_" + std::to_string(::getuid()) + "_0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answers;
}

} // namespace

RtAudioAdapter::RtAudioAdapter(AudioApi api, ErrorCallback onError) : callback_(std::move(onError)) {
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
    if (waitForLibraryClose() && audio_ && audio_->isStreamOpen()) {
        // The library's close thread never finished: leaving the object allocated is the only way not to
        // free it under that thread.
        (void)audio_.release();
    }
    try {
        audio_.reset();
    } catch (...) {
        // Destruction goes on; the library object is gone or left as it is.
    }
    releaseSlot(slot_);
}

template <class Body>
AudioError RtAudioAdapter::guarded(Body&& body) {
    CallScope scope{this, AudioError::NoError, currentCall};
    currentCall = &scope;
    try {
        if (!audio_) throw RtAudioError("RtAudio: the stream was lost with its JACK server", RtAudioError::INVALID_USE);
        body();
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

void RtAudioAdapter::onLibraryError(AudioError type, const std::string& text) {
    for (CallScope* scope = currentCall; scope != nullptr; scope = scope->previous) {
        if (scope->adapter == this) {
            // The last error wins, as the error text does; a warning never hides an error.
            if (static_cast<int>(type) > static_cast<int>(AudioError::Warning)) scope->worst = type;
            else if (scope->worst == AudioError::NoError) scope->worst = type;
            break;
        }
    }
    ErrorCallback callback;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        errorText_ = text;
        if (type == AudioError::Warning && !showWarnings_) return;
        callback = callback_;
    }
    if (callback) callback(type, text);
}

AudioApi RtAudioAdapter::getCurrentApi() const { return api_; }

void RtAudioAdapter::refreshDevices() {
    std::vector<Entry> fresh;
    std::map<std::string, int> seen;
    const unsigned int count = audio_->getDeviceCount();
    for (unsigned int index = 0; index < count; ++index) {
        RtAudio::DeviceInfo library;
        try {
            library = audio_->getDeviceInfo(index);
        } catch (const RtAudioError&) {
            continue;
        }
        if (!library.probed) continue;
        // Two devices of the same name keep apart by their order among that name.
        const std::string key = library.name + '\n' + std::to_string(seen[library.name]++);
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

const RtAudioAdapter::Entry* RtAudioAdapter::findEntry(unsigned int id) const {
    for (const Entry& entry : entries_) {
        if (entry.id == id) return &entry;
    }
    return nullptr;
}

std::vector<unsigned int> RtAudioAdapter::getDeviceIds() {
    std::vector<unsigned int> ids;
    guarded([&] {
        refreshDevices();
        for (const Entry& entry : entries_) ids.push_back(entry.id);
    });
    return ids;
}

DeviceInfo RtAudioAdapter::getDeviceInfo(unsigned int deviceId) {
    if (findEntry(deviceId) == nullptr) guarded([&] { refreshDevices(); });
    const Entry* entry = findEntry(deviceId);
    if (entry == nullptr) {
        const std::string text = "RtAudio: no device with id " + std::to_string(deviceId);
        throw AudioLibraryError(AudioError::InvalidDevice, text);
    }
    return entry->info;
}

unsigned int RtAudioAdapter::getDefaultInputDevice() {
    unsigned int index = 0;
    guarded([&] {
        if (entries_.empty()) refreshDevices();
        index = audio_->getDefaultInputDevice();
    });
    for (const Entry& entry : entries_)
        if (entry.info.isDefaultInput && entry.info.inputChannels > 0) return entry.id;
    for (const Entry& entry : entries_)
        if (entry.index == index) return entry.id;
    return 0;
}

unsigned int RtAudioAdapter::getDefaultOutputDevice() {
    unsigned int index = 0;
    guarded([&] {
        if (entries_.empty()) refreshDevices();
        index = audio_->getDefaultOutputDevice();
    });
    for (const Entry& entry : entries_)
        if (entry.info.isDefaultOutput && entry.info.outputChannels > 0) return entry.id;
    for (const Entry& entry : entries_)
        if (entry.index == index) return entry.id;
    return 0;
}

AudioError RtAudioAdapter::openStream(const StreamParameters* output, const StreamParameters* input,
                                      AudioFormat format, unsigned int sampleRate, unsigned int* bufferFrames,
                                      FrameCallback callback, void* userData, StreamOptions* options) {
    if (entries_.empty()) guarded([&] { refreshDevices(); });
    RtAudio::StreamParameters outParams;
    RtAudio::StreamParameters inParams;
    for (auto [ours, theirs] : {std::pair{output, &outParams}, std::pair{input, &inParams}}) {
        if (ours == nullptr) continue;
        const Entry* entry = findEntry(ours->deviceId);
        if (entry == nullptr) {
            onLibraryError(AudioError::InvalidUse, "RtAudio openStream: no device with id " + std::to_string(ours->deviceId));
            return AudioError::InvalidUse;
        }
        theirs->deviceId = entry->index;
        theirs->nChannels = ours->nChannels;
        theirs->firstChannel = ours->firstChannel;
    }
    RtAudio::StreamOptions libraryOptions;
    if (options != nullptr) {
        libraryOptions.flags = options->flags;
        libraryOptions.numberOfBuffers = api_ == AudioApi::Wasapi ? options->numberOfBuffers : 0;
        libraryOptions.streamName = options->streamName;
        libraryOptions.priority = options->priority;
    }
    unsigned int frames = bufferFrames != nullptr ? *bufferFrames : 0;
    const AudioError result = guarded([&] {
        audio_->openStream(output != nullptr ? &outParams : nullptr, input != nullptr ? &inParams : nullptr, format,
                           sampleRate, &frames, callback, userData, options != nullptr ? &libraryOptions : nullptr,
                           relays[slot_]);
    });
    if (static_cast<int>(result) > static_cast<int>(AudioError::Warning)) return result;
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
    if (!audio_ || api_ != AudioApi::Asio || !audio_->isStreamRunning()) return false;
    if (jackServerAnswers()) return false;
    // The server is gone, so the library closes the stream from a thread of its own: touching the stream
    // now would race that close.
    const auto until = std::chrono::steady_clock::now() + kLibraryCloseWait;
    while (audio_->isStreamOpen() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
}

void RtAudioAdapter::closeStream() {
    if (waitForLibraryClose()) {
        if (audio_->isStreamOpen()) {
            // The library's close thread has not finished: leave the object to it rather than free it.
            (void)audio_.release();
        }
        return;
    }
    guarded([&] { audio_->closeStream(); });
}

AudioError RtAudioAdapter::startStream() {
    return guarded([&] { audio_->startStream(); });
}

AudioError RtAudioAdapter::stopStream() {
    if (waitForLibraryClose()) return AudioError::NoError;
    // A JACK stop drains the output and waits for the process callback to confirm, which never comes from
    // a server that is about to go away; dropping the last block instead never blocks.
    if (api_ == AudioApi::Asio) return guarded([&] { audio_->abortStream(); });
    return guarded([&] { audio_->stopStream(); });
}

AudioError RtAudioAdapter::abortStream() {
    if (waitForLibraryClose()) return AudioError::NoError;
    return guarded([&] { audio_->abortStream(); });
}

bool RtAudioAdapter::isStreamOpen() const { return audio_ && audio_->isStreamOpen(); }

bool RtAudioAdapter::isStreamRunning() const { return audio_ && audio_->isStreamRunning(); }

std::string RtAudioAdapter::getErrorText() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errorText_;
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
