// The audio library's names, which need no running audio server.
#include "platform/AudioLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace vantorel::platform;

TEST(AudioLibraryNames, TheConfigurationNamesOpenTheLinuxBackEnds) {
    // The configuration names follow the enumerators, while the display names are the Linux back
    // ends: Wasapi shows as ALSA, Asio as Jack and DirectSound as Pulse.
    EXPECT_EQ(apiName(AudioApi::Wasapi), "wasapi");
    EXPECT_EQ(apiName(AudioApi::Asio), "asio");
    EXPECT_EQ(apiName(AudioApi::DirectSound), "ds");
    EXPECT_EQ(apiName(AudioApi::Unspecified), "unspecified");
    EXPECT_EQ(apiDisplayName(AudioApi::Wasapi), "ALSA");
    EXPECT_EQ(apiDisplayName(AudioApi::Asio), "Jack");
    EXPECT_EQ(apiDisplayName(AudioApi::DirectSound), "Pulse");
    // Each of the three must also be among the compiled APIs; the streamed name shows which one is
    // missing.
    const std::vector<AudioApi> apis = compiledApis();
    for (AudioApi api : {AudioApi::Wasapi, AudioApi::Asio, AudioApi::DirectSound})
        EXPECT_NE(std::find(apis.begin(), apis.end(), api), apis.end()) << apiName(api);
}
