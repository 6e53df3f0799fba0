// What surrounds every audio stream the engine opens: library objects reporting to the error sink, the
// stream options, turning a failed call into an exception, the Windows-side buffer report, and closing.

#include "engines/host/AudioStartFailure.h"
#include "engines/host/VantorelEngine.h"

#include "core/LogSanitizer.h"
#include "streaming/recorder/FileWriter.h"
#include "engines/frame/AtomicAccess.h"
#include "core/SpscRing.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <samplerate.h>

#include <algorithm>
#include <stdexcept>

namespace vantorel {

namespace {

// Every stream gets this as its name through streamOptionsFor.
constexpr const char* kStreamName = "quillbrook.vantorel";
// Used as the stream priority only when the configuration asks for realtime scheduling; otherwise
// the priority is 0.
constexpr int kRealtimePriority = 15;

} // namespace

// The callback captures only a raw pointer to the error sink inside the DSP state, not the engine,
// so every library built with it must be destroyed before that state. Each error type is passed to
// the sink as its integer value.
platform::ErrorCallback VantorelEngine::errorSinkReporter() {
    RtErrorSink* sink = &state->errorSink;
    return [sink](platform::AudioError type, const std::string& text) {
        try {
            sink->report(static_cast<int32_t>(type), text);
        } catch (...) {
            // The report is lost; nothing may leave a library callback.
        }
    };
}

// Each audio library made here reports its errors to the same sink through errorSinkReporter.
std::unique_ptr<platform::AudioLibrary> VantorelEngine::makeRtAudio(platform::AudioApi api) {
    return platform::createAudioLibrary(api, errorSinkReporter());
}

uint32_t VantorelEngine::requestedWasapiBuffers() const {
    // Keeps the count in 1 to 16: 0 or a negative value becomes 1, and 40 becomes 16.
    return static_cast<uint32_t>(std::clamp<int32_t>(config.wasapiBuffers, 1, 16));
}

platform::StreamOptions VantorelEngine::streamOptionsFor(platform::AudioApi api) const {
    platform::StreamOptions options;
    if (config.exclusive) options.flags |= platform::kHogDevice;
    if (config.realtime) options.flags |= platform::kScheduleRealtime;
    // Only WASAPI gets a block count; every other API gets 0.
    options.numberOfBuffers = api == platform::AudioApi::Wasapi ? requestedWasapiBuffers() : 0;
    options.streamName = kStreamName;
    options.priority = config.realtime ? kRealtimePriority : 0;
    return options;
}

void VantorelEngine::checkRtError(platform::AudioLibrary& library, platform::AudioError code, const std::string& name) {
    // Warnings count as success. Any other code throws with the stream name, the mapped error code
    // and the library's text. An empty text becomes "error code N".
    if (code == platform::AudioError::NoError || code == platform::AudioError::Warning) return;
    std::string text = library.getErrorText();
    if (text.empty()) text = "error code " + std::to_string(static_cast<int>(code));
    throw AudioStartError({"rtaudio " + name + ": " + text, audioErrorCode(code), {}, {}, name, text});
}

void VantorelEngine::reportWasapiBuffer(platform::AudioApi api, const platform::StreamOptions& options, uint32_t frames,
                                        const std::string& name, Poco::Logger& logger) {
    // The granted count is read back from options.numberOfBuffers, so the options passed in must
    // be the ones the stream was opened with.
    if (api != platform::AudioApi::Wasapi) return;
    const uint32_t requested = requestedWasapiBuffers();
    // With one block, no size is recorded and windowsBufferNs and windowsBufferMs keep their
    // earlier values.
    if (requested == 1) {
        poco_information(logger, "VantorelEngine: WASAPI " + name +
                                     " buffer on the Windows side: RtAudio's own, about two engine periods (22 ms at "
                                     "48 kHz) -- vantorel.wasapiBuffers = 1");
        return;
    }
    const uint32_t granted = options.numberOfBuffers;
    if (granted == requested) {
        const double rate = static_cast<double>(config.sampleRate);
        // For example, 3 blocks of 480 frames at 48000 Hz give 3 × 1000 × 480 / 48000 = 30 ms,
        // stored as 30000000 ns. A zero rate gives 0 instead of dividing by zero.
        const double ms = rate > 0.0 ? static_cast<double>(granted) * 1000.0 * static_cast<double>(frames) / rate : 0.0;
        poco_information(logger, Poco::format("VantorelEngine: WASAPI %s buffer on the Windows side: %u blocks of %u "
                                              "frames = %.0f ms",
                                              name, granted, frames, ms));
        state->windowsBufferNs = static_cast<int64_t>(ms * 1000000.0);
        state->windowsBufferMs = ms;
        return;
    }
    poco_warning(logger, Poco::format("VantorelEngine: WASAPI %s: asked RtAudio for a %u-block Windows buffer and it "
                                      "used %u -- RtAudio did not honour the requested buffer count, so the Windows "
                                      "side holds about 22 ms and an audio thread held up for ~12 ms loses audio",
                                      name, requested, granted));
}

void VantorelEngine::logWasapiBlockNote(uint32_t frames, Poco::Logger& logger) const {
    const uint32_t rate = config.sampleRate;
    // For example, 960 frames at 48000 Hz log 20 ms. The multiply is done in 64 bits so frames ×
    // 1000 cannot overflow.
    if (frames % 480 == 0) {
        const uint32_t ms = rate != 0 ? static_cast<uint32_t>(uint64_t{frames} * 1000 / rate) : 0;
        poco_information(logger, Poco::format("VantorelEngine: WASAPI buffer aligned to Windows 10 ms mixer quantum "
                                              "(%u frames = %u ms)",
                                              frames, ms));
    } else if (rate == 48000 && (frames == 256 || frames == 512)) {
        poco_information(logger, Poco::format("VantorelEngine: WASAPI shared-mode notice: %u frames configured; 480 or "
                                              "960 frames (10 ms / 20 ms) recommended to avoid fractional drift.",
                                              frames));
    }
}

void VantorelEngine::stopAndClose(Poco::Logger& logger, std::unique_ptr<platform::AudioLibrary>& field,
                                  const std::string& name) noexcept {
    // The field is always empty when the call returns, because it is moved out before the object
    // is destroyed, even if stopping, closing or destruction throws.
    if (!field) return;
    auto warn = [&](const std::string& what) {
        try {
            // The audio library's text may quote a device's name.
            poco_warning(logger, "rtaudio stop (" + name + "): " + sanitizeForLog(what, kLoggedPathBytes));
        } catch (...) {
        }
    };
    try {
        if (field->isStreamRunning()) {
            const platform::AudioError code = field->stopStream();
            // This relies on the enum's order: only codes whose value is above Warning are logged
            // as stop failures.
            if (static_cast<int>(code) > static_cast<int>(platform::AudioError::Warning)) {
                poco_warning(logger, "rtaudio stopStream (" + name + "): " +
                                         sanitizeForLog(field->getErrorText(), kLoggedPathBytes));
            }
        }
        if (field->isStreamOpen()) field->closeStream();
    } catch (const std::exception& e) {
        warn(e.what());
    } catch (...) {
        warn("unknown exception");
    }
    // Moving first leaves the field null before the destructor runs, so a throwing destructor
    // cannot leave a dangling pointer in the state.
    std::unique_ptr<platform::AudioLibrary> object = std::move(field);
    try {
        object.reset();
    } catch (const std::exception& e) {
        warn(e.what());
    } catch (...) {
        warn("unknown exception");
    }
}

void VantorelEngine::closeStreams() noexcept {
    Poco::Logger& logger = Poco::Logger::get("vantorel.engine");
    DspState& s = *state;
    {
        // The streams' callback threads end inside stopAndClose, so nothing runs on the fields freed below.
        std::unique_lock<std::mutex> lock(s.stateMutex, std::defer_lock);
        try {
            lock.lock();
        } catch (...) {
            // Closing goes on without the lock rather than leave streams running.
        }
        // The value is cleared before any stream stops, so the meters tick sees no stream while
        // closing is under way.
        relaxedStore(s.streamFrames, 0u);   // the meters tick reads it without a lock
        stopAndClose(logger, s.duplexAudio, "duplex");
        stopAndClose(logger, s.inputAudio, "input");
        stopAndClose(logger, s.outputAudio, "output");
        // The input ring is freed only after all three streams have stopped, so no callback can
        // still write into it.
        s.inputRing.reset();
        // src_delete returns a null pointer, and the next line clears the converter in every case.
        if (s.asrcBridge.converter != nullptr) s.asrcBridge.converter = src_delete(s.asrcBridge.converter);
        s.asrcBridge.converter = nullptr;
        s.asrcBridge.staging.clear();
        s.asrcActive.store(false);
        s.separateStreams.store(false);
    }
    // The loudness states are destroyed after the lock is released.
    s.destroyLoudnessStates();
}

} // namespace vantorel
