/*
 * Stands in for the audio library through setAudioLibraryFactory: while a FakeAudioBackend lives,
 * every library the code under test creates is a FakeAudioLibrary sharing one Shared block with
 * it. The test scripts per-API device tables, open and start results, statuses, pauses, errors and
 * stalls through the backend's setters. Each library copies its table under the shared mutex at
 * the moment of a call, so a change shows on the next scan or open. A started stream owns a thread
 * that paces blocks, calls the callback and counts each block, notifying `changed`, which
 * waitForBlocks and setStalled wait on.
 */
#include "support/FakeAudioBackend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vantorel::platform {

// Everything the backend and its libraries share, all guarded by `mutex`; `changed` is notified on
// stall changes, block counts and running counts. Libraries hold it by shared_ptr through the
// factory's capture, so it stays valid for a library that outlives the backend.
struct FakeAudioBackend::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<AudioApi, ApiTable> apis;
    double timeScale = 1.0;
    InputSource input;
    OutputTap tap;
    StartHook startHook;
    ScanHook scanHook;
    unsigned int scans = 0;
    // Each scripted status with the number of blocks still to carry it; the front entry is used
    // first.
    std::deque<std::pair<StreamStatus, unsigned int>> statuses;
    // One pause is taken per block; every queued error is taken at the next block.
    std::deque<std::chrono::nanoseconds> pauses;
    std::deque<std::pair<AudioError, std::string>> errors;
    bool stalled = false;
    unsigned int parked = 0;   // stream threads waiting out a stall
    std::vector<StreamRecord> opened;
    unsigned int created = 0;
    // alive counts library objects, open counts open streams, running counts stream threads
    // started and not yet stopped (what setStalled compares `parked` against).
    unsigned int alive = 0;
    unsigned int open = 0;
    unsigned int running = 0;
    uint64_t blocks = 0;

    // Returns a copy so callers work without holding the mutex; an API never set reads as an empty
    // default table.
    ApiTable table(AudioApi api) const {
        auto it = apis.find(api);
        return it == apis.end() ? ApiTable{} : it->second;
    }
};

namespace {

// The order in which an unspecified API is resolved, as the library does: the first with devices.
constexpr AudioApi kSearchOrder[] = {AudioApi::Asio, AudioApi::DirectSound, AudioApi::Wasapi};

class FakeAudioLibrary final : public AudioLibrary {
public:
    // Unspecified resolves to the first API of kSearchOrder that has devices, else Wasapi.
    // failCreate throws before anything is counted, so created and alive count only objects that
    // were built.
    FakeAudioLibrary(std::shared_ptr<FakeAudioBackend::Shared> shared, AudioApi api, ErrorCallback onError)
        : shared_(std::move(shared)), callback_(std::move(onError)) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (api == AudioApi::Unspecified) {
            api = AudioApi::Wasapi;
            for (AudioApi candidate : kSearchOrder) {
                if (!shared_->table(candidate).devices.empty()) {
                    api = candidate;
                    break;
                }
            }
        }
        if (shared_->table(api).failCreate) throw AudioLibraryError(AudioError::DriverError, "fake: cannot create " + apiName(api));
        api_ = api;
        ++shared_->created;
        ++shared_->alive;
    }

    ~FakeAudioLibrary() override {
        closeStream();
        std::lock_guard<std::mutex> lock(shared_->mutex);
        --shared_->alive;
    }

    AudioApi getCurrentApi() const override { return api_; }

    std::vector<unsigned int> getDeviceIds() override {
        FakeAudioBackend::ScanHook hook;
        unsigned int scan = 0;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            hook = shared_->scanHook;
            scan = ++shared_->scans;
        }
        // The hook runs outside the mutex with the scan's 1-based number, so it may change the
        // tables through the backend's setters, and the ids returned then reflect that change.
        if (hook) hook(scan);
        return idsOf(tableNow());
    }

    DeviceInfo getDeviceInfo(unsigned int deviceId) override {
        // The id is resolved against the table as it stands now: a device removed since the scan
        // throws InvalidDevice.
        const auto table = tableNow();
        const int position = positionOf(table, deviceId);
        if (position < 0) throw AudioLibraryError(AudioError::InvalidDevice, "fake: no device " + std::to_string(deviceId));
        const FakeAudioBackend::Device& device = table.devices[static_cast<std::size_t>(position)];
        if (device.unreadable) throw AudioLibraryError(AudioError::DriverError, "fake: cannot read " + device.name);
        DeviceInfo info;
        info.ID = deviceId;
        info.name = device.name;
        info.inputChannels = device.inputChannels;
        info.outputChannels = device.outputChannels;
        info.duplexChannels = std::min(device.inputChannels, device.outputChannels);
        info.sampleRates = device.sampleRates;
        info.currentSampleRate = device.currentSampleRate;
        info.preferredSampleRate = device.currentSampleRate;
        info.nativeFormats = kFloat32;
        info.isDefaultInput = deviceId == defaultOf(table, true);
        info.isDefaultOutput = deviceId == defaultOf(table, false);
        return info;
    }

    unsigned int getDefaultInputDevice() override { return defaultOf(tableNow(), true); }
    unsigned int getDefaultOutputDevice() override { return defaultOf(tableNow(), false); }

    AudioError openStream(const StreamParameters* output, const StreamParameters* input, AudioFormat,
                          unsigned int sampleRate, unsigned int* bufferFrames, FrameCallback callback, void* userData,
                          StreamOptions* options) override {
        // One stream per object; a second open is refused with InvalidUse, which also goes to the
        // error callback.
        if (open_) return report(AudioError::InvalidUse, "fake: a stream is already open");
        const auto table = tableNow();
        // The devices the ids stand for, in the table as it is at the open.
        std::string deviceNames[2];
        // Side 0 is output and side 1 is input. Ids are checked before the nothing-to-open test,
        // so a bad id is reported even when the callback is missing.
        for (int side = 0; side < 2; ++side) {
            const StreamParameters* p = side == 0 ? output : input;
            if (p == nullptr) continue;
            const int position = positionOf(table, p->deviceId);
            if (position < 0) return report(AudioError::InvalidUse, "fake: invalid device id " + std::to_string(p->deviceId));
            deviceNames[side] = table.devices[static_cast<std::size_t>(position)].name;
        }
        if ((output == nullptr && input == nullptr) || callback == nullptr)
            return report(AudioError::InvalidUse, "fake: nothing to open");
        // A scripted result worse than Warning fails the open before anything is recorded. A
        // Warning opens the stream and is reported only at the end.
        if (table.openResult > AudioError::Warning) return report(table.openResult, table.openText);

        FakeAudioBackend::StreamRecord record;
        record.api = api_;
        record.hasOutput = output != nullptr;
        record.hasInput = input != nullptr;
        if (output != nullptr) record.output = *output;
        if (input != nullptr) record.input = *input;
        record.outputDevice = deviceNames[0];
        record.inputDevice = deviceNames[1];
        record.sampleRate = sampleRate;
        record.framesAsked = bufferFrames != nullptr ? *bufferFrames : 0;
        // Frame count precedence is server period, then granted frames, then what was asked, then
        // 256: asking 512 with grantedFrames 0 and serverPeriod 128 gives 128.
        record.frames = table.serverPeriod != 0  ? table.serverPeriod
                        : table.grantedFrames != 0 ? table.grantedFrames
                                                   : (record.framesAsked != 0 ? record.framesAsked : 256);
        if (options != nullptr) {
            record.optionsAsked = *options;
            // An asked count below 2 is granted as 0 unless grantedBuffers is scripted
            // (non-negative), which overrides it; the caller's options are written back with the
            // grant.
            unsigned int granted = options->numberOfBuffers >= 2 ? options->numberOfBuffers : 0;
            if (table.grantedBuffers >= 0) granted = static_cast<unsigned int>(table.grantedBuffers);
            options->numberOfBuffers = granted;
            record.options = *options;
        }
        if (bufferFrames != nullptr) *bufferFrames = record.frames;

        frames_ = record.frames;
        // A zero rate paces the thread as 48000.
        rate_ = sampleRate != 0 ? sampleRate : 48000;
        outChannels_ = output != nullptr ? output->nChannels : 0;
        inChannels_ = input != nullptr ? input->nChannels : 0;
        callbackFn_ = callback;
        userData_ = userData;
        open_ = true;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            shared_->opened.push_back(record);
            ++shared_->open;
        }
        if (table.openResult == AudioError::Warning) return report(AudioError::Warning, table.openText);
        return AudioError::NoError;
    }

    StreamPeriod streamPeriod() const override {
        if (!open_) return {};
        // A period pair exists only while the table scripts a server period; otherwise it is
        // empty.
        const unsigned int server = tableNow().serverPeriod;
        if (server == 0) return {};
        return {frames_, server};
    }

    void closeStream() override {
        if (!open_) return;
        // The thread is joined before open_ is cleared, so no callback runs once the stream counts
        // as closed.
        halt();
        open_ = false;
        std::lock_guard<std::mutex> lock(shared_->mutex);
        --shared_->open;
    }

    AudioError startStream() override {
        if (!open_) return report(AudioError::InvalidUse, "fake: no stream is open");
        if (running_.load()) return report(AudioError::Warning, "fake: the stream is already running");
        // The start hook is copied under the lock but called outside it, so it may use the
        // backend's setters.
        const auto table = tableNow();
        if (table.startResult > AudioError::Warning) return report(table.startResult, table.startText);
        FakeAudioBackend::StartHook hook;
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            hook = shared_->startHook;
        }
        if (hook) hook();
        halt();   // a thread that ended by itself is joined before a new one starts
        quit_.store(false);
        // running_ and the shared count rise before the thread exists, so a setStalled racing with
        // this start waits for the new thread to park too.
        running_.store(true);
        {
            std::lock_guard<std::mutex> lock(shared_->mutex);
            ++shared_->running;
        }
        thread_ = std::thread([this] { run(); });
        return AudioError::NoError;
    }

    AudioError stopStream() override {
        if (!open_) return report(AudioError::InvalidUse, "fake: no stream is open");
        // Stopping a stopped stream still joins a thread that ended on its own, then answers
        // Warning.
        if (!running_.load()) {
            halt();
            return report(AudioError::Warning, "fake: the stream is already stopped");
        }
        halt();
        return AudioError::NoError;
    }

    // An abort behaves exactly as a stop.
    AudioError abortStream() override { return stopStream(); }

    bool isStreamOpen() const override { return open_; }
    bool isStreamRunning() const override { return running_.load(); }

    std::string getErrorText() const override {
        std::lock_guard<std::mutex> lock(textMutex_);
        return errorText_;
    }
    void setErrorCallback(ErrorCallback callback) override {
        std::lock_guard<std::mutex> lock(textMutex_);
        callback_ = std::move(callback);
    }
    void showWarnings(bool value) override {
        std::lock_guard<std::mutex> lock(textMutex_);
        showWarnings_ = value;
    }

private:
    FakeAudioBackend::ApiTable tableNow() const {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        return shared_->table(api_);
    }

    // The id of every position of the table, giving the next ids to devices this object has not seen.
    std::vector<unsigned int> idsOf(const FakeAudioBackend::ApiTable& table) {
        std::lock_guard<std::mutex> lock(idMutex_);
        std::vector<unsigned int> ids;
        std::map<std::string, int> seen;
        for (const auto& device : table.devices) {
            // Keys are name plus occurrence number, so [A, A, B] gives keys A/0, A/1 and B/0 and
            // ids 1, 2, 3. A device keeps its id for this object's life while it keeps its name
            // and its rank among same-named devices, and a device that returns gets its old id
            // back.
            const std::string key = device.name + '\n' + std::to_string(seen[device.name]++);
            auto [it, inserted] = idByKey_.emplace(key, nextId_);
            if (inserted) ++nextId_;
            ids.push_back(it->second);
        }
        return ids;
    }

    // The position of the device the id stands for; -1 when it is not in the table.
    int positionOf(const FakeAudioBackend::ApiTable& table, unsigned int id) {
        // This goes through idsOf, so a lookup also hands ids to devices not seen before.
        const std::vector<unsigned int> ids = idsOf(table);
        const auto it = std::find(ids.begin(), ids.end(), id);
        return it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
    }

    unsigned int defaultOf(const FakeAudioBackend::ApiTable& table, bool input) {
        const std::vector<unsigned int> ids = idsOf(table);
        const int chosen = input ? table.defaultInput : table.defaultOutput;
        // A scripted default index in range wins. Otherwise the first device with channels on that
        // side wins. With none, the answer is 0, an id idsOf never hands out since ids start at 1.
        if (chosen >= 0 && static_cast<std::size_t>(chosen) < table.devices.size())
            return ids[static_cast<std::size_t>(chosen)];
        for (std::size_t i = 0; i < table.devices.size(); ++i) {
            const auto& d = table.devices[i];
            if ((input ? d.inputChannels : d.outputChannels) > 0) return ids[i];
        }
        return 0;
    }

    AudioError report(AudioError type, const std::string& text) {
        ErrorCallback callback;
        {
            std::lock_guard<std::mutex> lock(textMutex_);
            // The text is kept as the last error even when a warning is hidden. The callback is
            // copied under the lock and called outside it, so it may call getErrorText or
            // setErrorCallback without deadlocking on textMutex_.
            errorText_ = text;
            if (type == AudioError::Warning && !showWarnings_) return type;
            callback = callback_;
        }
        if (callback) callback(type, text);
        return type;
    }

    // Stops the stream thread (if any) and waits for it.
    void halt() {
        quit_.store(true);
        // Through the mutex, so that a thread between its check of the flag and its wait cannot miss it.
        { std::lock_guard<std::mutex> lock(shared_->mutex); }
        shared_->changed.notify_all();
        if (thread_.joinable()) thread_.join();
        // exchange lets the shared count drop exactly once, whether halt or the thread's own exit
        // gets there first.
        if (running_.exchange(false)) {
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                --shared_->running;
            }
            shared_->changed.notify_all();
        }
    }

    void run() {
        // Buffers have at least one channel so data() is always valid; a side with no channels
        // still passes nullptr to the callback.
        std::vector<float> out(static_cast<std::size_t>(frames_) * std::max(outChannels_, 1u), 0.0f);
        std::vector<float> in(static_cast<std::size_t>(frames_) * std::max(inChannels_, 1u), 0.0f);
        // One block's duration: 256 frames at 48000 Hz is 5.33 ms, or 2.67 ms at a time scale of
        // 2.
        const auto period = std::chrono::duration<double>(static_cast<double>(frames_) / rate_);
        auto next = std::chrono::steady_clock::now();
        double streamTime = 0.0;
        while (!quit_.load()) {
            StreamStatus status = 0;
            std::chrono::nanoseconds pause{0};
            std::vector<std::pair<AudioError, std::string>> errors;
            double scale = 1.0;
            FakeAudioBackend::InputSource source;
            FakeAudioBackend::OutputTap tap;
            {
                std::unique_lock<std::mutex> lock(shared_->mutex);
                // A stalled thread parks before taking any of this block's script and counts
                // itself in `parked` so setStalled can return. Either the stall's end or quit
                // wakes it.
                if (shared_->stalled && !quit_.load()) {
                    ++shared_->parked;
                    shared_->changed.notify_all();
                    shared_->changed.wait(lock, [&] { return quit_.load() || !shared_->stalled; });
                    --shared_->parked;
                }
                if (quit_.load()) break;
                if (!shared_->statuses.empty()) {
                    // A status scripted for n blocks is read once per block and popped at its
                    // last.
                    status = shared_->statuses.front().first;
                    if (--shared_->statuses.front().second == 0) shared_->statuses.pop_front();
                }
                if (!shared_->pauses.empty()) {
                    pause = shared_->pauses.front();
                    shared_->pauses.pop_front();
                }
                // All queued errors are taken at once and reported outside the lock; one worse
                // than Warning ends the thread before the callback runs.
                errors.assign(shared_->errors.begin(), shared_->errors.end());
                shared_->errors.clear();
                scale = shared_->timeScale;
                source = shared_->input;
                tap = shared_->tap;
            }
            bool aborted = false;
            for (const auto& [type, text] : errors) {
                report(type, text);
                aborted = aborted || type > AudioError::Warning;
            }
            if (aborted) break;
            if (scale > 0.0) {
                // The sleep is against an absolute schedule, so oversleeping on one block does not
                // delay the ones after. A scale of 0 or below only yields, running blocks as fast
                // as the callback allows.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period / scale);
                std::this_thread::sleep_until(next);
            } else {
                std::this_thread::yield();
            }
            if (pause.count() > 0) {
                std::this_thread::sleep_for(pause);
                // A scripted pause sleeps on top of the period and restarts the schedule, so the
                // following blocks do not rush to catch up.
                next = std::chrono::steady_clock::now();
            }
            if (quit_.load()) break;
            if (inChannels_ > 0) {
                // Without an input source the input is silence.
                if (source) source(in.data(), frames_, inChannels_);
                else std::fill(in.begin(), in.end(), 0.0f);
            }
            const int result = callbackFn_(outChannels_ > 0 ? out.data() : nullptr, inChannels_ > 0 ? in.data() : nullptr,
                                           frames_, streamTime, status, userData_);
            // Stream time moves by frames, not by the clock, so pauses never show in it.
            streamTime += static_cast<double>(frames_) / rate_;
            if (tap && outChannels_ > 0) tap(out.data(), frames_, outChannels_);
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                // The block is counted after the tap has seen the output, then waiters in
                // waitForBlocks and setStalled are woken.
                ++shared_->blocks;
            }
            shared_->changed.notify_all();
            if (result != 0) break;   // 1 drains and stops, 2 aborts: either way the stream stops
        }
        // A thread that ends by itself leaves the stream open and stopped, as the library does.
        if (running_.exchange(false)) {
            {
                std::lock_guard<std::mutex> lock(shared_->mutex);
                --shared_->running;
            }
            shared_->changed.notify_all();
        }
    }

    std::shared_ptr<FakeAudioBackend::Shared> shared_;
    AudioApi api_ = AudioApi::Wasapi;

    std::mutex idMutex_;   // idByKey_, nextId_
    std::map<std::string, unsigned int> idByKey_;
    unsigned int nextId_ = 1;

    mutable std::mutex textMutex_;
    std::string errorText_;
    ErrorCallback callback_;
    bool showWarnings_ = true;

    bool open_ = false;
    std::atomic<bool> running_{false};
    // Set by halt and read by the thread at each step, so a stop takes effect within one block or
    // at the end of a pause.
    std::atomic<bool> quit_{false};
    std::thread thread_;
    unsigned int frames_ = 0;
    unsigned int rate_ = 48000;
    unsigned int outChannels_ = 0;
    unsigned int inChannels_ = 0;
    FrameCallback callbackFn_ = nullptr;
    void* userData_ = nullptr;
};

// Process-wide, so only one backend at a time can own the factory.
std::atomic<bool> installed{false};

// How long a stall waits for the blocks in flight; a scripted pause longer than this is not waited out.
constexpr std::chrono::milliseconds kParkLimit{10000};

} // namespace

FakeAudioBackend::FakeAudioBackend() : shared_(std::make_shared<Shared>()) {
    if (installed.exchange(true)) throw std::logic_error("only one FakeAudioBackend may live at a time");
    std::shared_ptr<Shared> shared = shared_;
    // The factory captures the Shared by value, so each library made from it shares state with
    // this backend, even if the library is destroyed after it.
    setAudioLibraryFactory([shared](AudioApi api, ErrorCallback onError) -> std::unique_ptr<AudioLibrary> {
        return std::make_unique<FakeAudioLibrary>(shared, api, std::move(onError));
    });
}

FakeAudioBackend::~FakeAudioBackend() {
    // The factory is removed first so no library is made from a dying backend. The stall is then
    // released so parked threads of libraries still alive can run or quit.
    setAudioLibraryFactory({});
    setStalled(false);
    installed.store(false);
}

void FakeAudioBackend::setApi(AudioApi api, ApiTable table) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Replaces the whole table for the API; libraries see it from their next call.
    shared_->apis[api] = std::move(table);
}

void FakeAudioBackend::setTimeScale(double scale) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->timeScale = scale;
}

void FakeAudioBackend::setInputSource(InputSource source) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->input = std::move(source);
}

void FakeAudioBackend::setOutputTap(OutputTap tap) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->tap = std::move(tap);
}

void FakeAudioBackend::setStartHook(StartHook hook) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->startHook = std::move(hook);
}

void FakeAudioBackend::setScanHook(ScanHook hook) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->scanHook = std::move(hook);
}

void FakeAudioBackend::queueStatus(StreamStatus status, unsigned int blocks) {
    // A zero count would wrap when the first block decrements it, so it is dropped here.
    if (blocks == 0) return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->statuses.emplace_back(status, blocks);
}

void FakeAudioBackend::pauseNextBlock(std::chrono::nanoseconds pause) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // Each call pauses one block, and several calls pause successive blocks.
    shared_->pauses.push_back(pause);
}

void FakeAudioBackend::queueError(AudioError type, const std::string& text) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->errors.emplace_back(type, text);
}

void FakeAudioBackend::setStalled(bool stalled) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stalled = stalled;
    shared_->changed.notify_all();
    // Releasing returns at once. Stalling waits until `parked` reaches `running`, immediately with
    // no running stream, and throws after kParkLimit naming how many threads still run.
    if (!stalled) return;
    // A block in flight lands before this returns: every running stream's thread is parked from then on.
    if (!shared_->changed.wait_for(lock, kParkLimit, [&] { return shared_->parked >= shared_->running; }))
        throw std::runtime_error("FakeAudioBackend: " + std::to_string(shared_->running - shared_->parked) +
                                 " stream thread(s) still ran a block " + std::to_string(kParkLimit.count()) +
                                 " ms after the stall began");
}

std::vector<FakeAudioBackend::StreamRecord> FakeAudioBackend::openedStreams() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    // A copy of every open so far, including those of libraries since destroyed.
    return shared_->opened;
}

unsigned int FakeAudioBackend::objectsCreated() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->created;
}

unsigned int FakeAudioBackend::objectsAlive() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->alive;
}

unsigned int FakeAudioBackend::streamsOpen() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->open;
}

unsigned int FakeAudioBackend::streamsRunning() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->running;
}

uint64_t FakeAudioBackend::blocksDelivered() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->blocks;
}

bool FakeAudioBackend::waitForBlocks(uint64_t blocks, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    // The count is cumulative over all streams since the backend was made: to wait for five more
    // blocks, pass blocksDelivered() + 5. The result is false when the limit passes first.
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->blocks >= blocks; });
}

} // namespace vantorel::platform
