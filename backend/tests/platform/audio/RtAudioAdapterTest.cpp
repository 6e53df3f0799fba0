// The audio library's names and its report relay, which need no running audio server.
#include "engines/host/RtErrorSink.h"
#include "platform/audio/AudioLibrary.h"
#include "platform/audio/RtAudioAdapter.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {
namespace rt_audio_adapter_test {
using namespace vantorel::platform;

TEST(AudioLibraryNames, TheConfigurationNamesOpenTheLinuxBackEnds) {
    EXPECT_EQ(apiName(AudioApi::Wasapi), "wasapi");
    EXPECT_EQ(apiName(AudioApi::Asio), "asio");
    EXPECT_EQ(apiName(AudioApi::DirectSound), "ds");
    EXPECT_EQ(apiName(AudioApi::Unspecified), "unspecified");
    EXPECT_EQ(apiDisplayName(AudioApi::Wasapi), "ALSA");
    EXPECT_EQ(apiDisplayName(AudioApi::Asio), "Jack");
    EXPECT_EQ(apiDisplayName(AudioApi::DirectSound), "Pulse");
    const std::vector<AudioApi> apis = compiledApis();
    for (AudioApi api : {AudioApi::Wasapi, AudioApi::Asio, AudioApi::DirectSound})
        EXPECT_NE(std::find(apis.begin(), apis.end(), api), apis.end()) << apiName(api);
}

// A report of the library, as an audio thread makes it: it reaches the engine's sink whole (cut to the
// sink's 511 characters), becomes the object's error text, and allocates nothing on the way.
TEST(RtAudioAdapterReports, AReportReachesTheSinkWithoutAllocating) {
    vantorel::RtErrorSink sink;
    RtAudioAdapter adapter(AudioApi::Asio, [&sink](AudioError type, const std::string& text) {
        sink.report(static_cast<int32_t>(type), text);
    });
    const std::string text(600, 'x');
    const std::string cut(511, 'x');
    {
        vantorel::test::AllocationCounter counter;
        RtAudioAdapter::relayReport(adapter.slot(), AudioError::DriverError, text);
        EXPECT_EQ(counter.count(), 0u);
    }
    int32_t type = 0;
    EXPECT_EQ(sink.reports.load(), 1);
    EXPECT_EQ(sink.lastMessage(&type), cut);
    EXPECT_EQ(type, static_cast<int32_t>(AudioError::DriverError));
    EXPECT_EQ(adapter.getErrorText(), cut);

    // A hidden warning still becomes the error text but reaches no callback.
    adapter.showWarnings(false);
    RtAudioAdapter::relayReport(adapter.slot(), AudioError::Warning, "quiet");
    EXPECT_EQ(sink.reports.load(), 1);
    EXPECT_EQ(adapter.getErrorText(), "quiet");
    // A slot nobody holds, or none at all, drops the report.
    RtAudioAdapter::relayReport(-1, AudioError::DriverError, "nowhere");
    RtAudioAdapter::relayReport(1000, AudioError::DriverError, "nowhere");
    EXPECT_EQ(adapter.getErrorText(), "quiet");
}

} // namespace rt_audio_adapter_test
} // namespace
