// Closing the engine's streams on a JACK server with the dummy driver that went away under them.
#include "engines/host/VantorelEngine.h"
#include "support/JackDummyServer.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
namespace vantorel_engine_streams_jack_test {
using namespace vantorel;
using platform::AudioApi;
using platform::AudioError;

namespace {

int silence(void* out, void*, unsigned int frames, double, platform::StreamStatus, void*) {
    if (out != nullptr) std::fill_n(static_cast<float*>(out), frames * 2, 0.0f);
    return 0;
}

} // namespace

TEST(CloseStreams, SafeAfterTheJackServerWentAway) {
    VANTOREL_REQUIRE_PEER("jackd");
    vantorel::test::JackDummyServer server;
    VantorelEngine engine{EngineConfig{}};
    DspState& s = *engine.state;
    s.duplexAudio = engine.makeRtAudio(AudioApi::Asio);
    platform::AudioLibrary& library = *s.duplexAudio;
    platform::StreamParameters out{library.getDefaultOutputDevice(), 2, 0};
    platform::StreamParameters in{library.getDefaultInputDevice(), 2, 0};
    unsigned int frames = 256;
    platform::StreamOptions options;
    ASSERT_EQ(library.openStream(&out, &in, platform::kFloat32, 48000, &frames, &silence, nullptr, &options),
              AudioError::NoError)
        << library.getErrorText();
    ASSERT_EQ(library.startStream(), AudioError::NoError);
    server.kill();
    engine.closeStreams();
    EXPECT_EQ(s.duplexAudio, nullptr);
    engine.closeStreams();
}

} // namespace vantorel_engine_streams_jack_test
} // namespace
