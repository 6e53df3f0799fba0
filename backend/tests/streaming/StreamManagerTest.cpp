// The stream outputs as the engine drives them: eight connections whose rings take the engine's format;
// and the stream configurations the settings keep.
#include "streaming/StreamManager.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vantorel;

TEST(StreamManager, HoldsEightDisabledConnectionsWithoutRingRoomUntilTheFormatArrives) {
    StreamManager streams;
    const std::vector<float> block(512, 0.25f);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection* connection = streams.connection(slot);
        ASSERT_NE(connection, nullptr) << slot;
        EXPECT_FALSE(connection->enabled.load());
        EXPECT_EQ(connection->engineRate.load(), 48000);
        EXPECT_FALSE(connection->ring.push(block.data(), block.size(), 2));
    }
    EXPECT_EQ(streams.connection(StreamManager::kConnectionCount), nullptr);
}

TEST(StreamManager, AudioFormatSizesAndEmptiesEveryRing) {
    StreamManager streams;
    streams.setAudioFormat(44100, 480, 1);
    const std::vector<float> block(480, 0.25f);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection& connection = *streams.connection(slot);
        EXPECT_EQ(connection.engineRate.load(), 44100);
        EXPECT_EQ(connection.ring.slotCount(), 184u);
        EXPECT_EQ(connection.ring.slotSamples(), 480u);
        EXPECT_TRUE(connection.ring.push(block.data(), block.size(), 1));
    }

    // A rate of 0 keeps the engine rate the connections know; the rings are sized as for 48000 Hz and
    // lose what they held.
    streams.setAudioFormat(0, 480, 2);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection& connection = *streams.connection(slot);
        EXPECT_EQ(connection.engineRate.load(), 44100);
        EXPECT_EQ(connection.ring.slotCount(), 200u);
        EXPECT_EQ(connection.ring.slotSamples(), 960u);
        EXPECT_EQ(connection.ring.count(), 0u);
    }
}

TEST(StreamManager, TheSettingsStreamsComeBackAsGivenAndAnythingButAnArrayIsRefused) {
    StreamManager manager;
    EXPECT_EQ(manager.configsJson(), "[]");
    const std::string saved = R"([{"id":1,"enabled":false,"codec":"mp3"}])";
    manager.restoreFromSettings(saved);
    EXPECT_EQ(manager.configsJson(), saved);
    for (const std::string bad : {"{}", "not json", ""}) {
        SCOPED_TRACE(bad);
        manager.restoreFromSettings(bad);
        EXPECT_EQ(manager.configsJson(), saved);
    }
}

TEST(StreamManager, EachConnectionStartsFromItsSlotsDefaultRecord) {
    StreamManager streams;
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        const StreamConfig config = streams.connection(slot)->config();
        const auto id = static_cast<std::int32_t>(slot + 1);
        EXPECT_EQ(config.id, id);
        EXPECT_EQ(config.name, "Stream " + std::to_string(id));
        EXPECT_EQ(config.mount, slot == 0 ? std::string("/stream") : "/stream" + std::to_string(id));
        EXPECT_FALSE(config.enabled);
        EXPECT_EQ(streams.connection(slot)->currentStatus().state, StreamState::Idle);
    }
}
