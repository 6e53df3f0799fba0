/*
 * Decides which AudioLibrary the engine gets: a process-wide factory, installed under a mutex,
 * takes precedence over the RtAudio adapter. The API helpers forward to that adapter or return the
 * configuration's own names.
 */
#include "platform/audio/AudioLibrary.h"

#include "platform/audio/RtAudioAdapter.h"

#include <mutex>

namespace vantorel::platform {

namespace {

std::mutex factoryMutex;
AudioLibraryFactory& installedFactory() {
    static AudioLibraryFactory factory;
    return factory;
}

} // namespace

std::unique_ptr<AudioLibrary> createAudioLibrary(AudioApi api, ErrorCallback onError) {
    AudioLibraryFactory factory;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        // The factory is copied under the lock and called outside it. A slow factory then never
        // blocks setAudioLibraryFactory, and one that installs another factory does not deadlock
        // on the mutex.
        factory = installedFactory();
    }
    if (factory) return factory(api, std::move(onError));
    return std::make_unique<RtAudioAdapter>(api, std::move(onError));
}

void setAudioLibraryFactory(AudioLibraryFactory factory) {
    std::lock_guard<std::mutex> lock(factoryMutex);
    installedFactory() = std::move(factory);
}

std::vector<AudioApi> compiledApis() { return RtAudioAdapter::compiledApis(); }

std::string apiName(AudioApi api) {
    switch (api) {
    case AudioApi::Wasapi: return "wasapi";
    case AudioApi::Asio: return "asio";
    case AudioApi::DirectSound: return "ds";
    case AudioApi::Unspecified: break;
    }
    return "unspecified";
}

std::string apiDisplayName(AudioApi api) { return RtAudioAdapter::displayName(api); }

} // namespace vantorel::platform
