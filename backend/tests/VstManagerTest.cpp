// The plug-in slots as the chain sees them before any plug-in can be loaded.
#include "vst/VstManager.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vantorel;

// A rate or block size of zero or below falls back to 48000 Hz and 256 frames. Any positive value
// is kept, even a single frame at 44100 Hz.
TEST(VstManager, AudioFormatTakesDefaultsForZeroOrLess) {
    VstManager manager;
    EXPECT_EQ(manager.sampleRate(), 48000.0);
    EXPECT_EQ(manager.blockSize(), 256);
    struct Case { double rate; int32_t block; double wantRate; int32_t wantBlock; };
    for (const Case c : {Case{96000.0, 480, 96000.0, 480}, Case{0.0, 0, 48000.0, 256},
                         Case{-1.0, -64, 48000.0, 256}, Case{44100.0, 1, 44100.0, 1}}) {
        manager.setAudioFormat(c.rate, c.block);
        EXPECT_EQ(manager.sampleRate(), c.wantRate);
        EXPECT_EQ(manager.blockSize(), c.wantBlock);
    }
}

TEST(VstManager, EmptySlotsPassBlocksThroughWithinTheirBounds) {
    VstManager manager;
    for (const uint32_t channels : {1u, 2u, 6u}) {
        SCOPED_TRACE(channels);
        const uint32_t frames = 5;
        std::vector<float> in(frames * channels);
        // The samples run from -0.3 in steps of 0.1, so each one differs and the copy can be
        // checked position by position.
        for (size_t i = 0; i < in.size(); ++i) in[i] = 0.1f * static_cast<float>(i) - 0.3f;
        // A guard sample behind the block must never be touched.
        std::vector<float> out(in.size() + 1, 7.0f);
        // An empty slot copies exactly frames times channels samples (here 5 times 1, 2 or 6) from
        // input to output.
        manager.processSlot(3, in.data(), out.data(), frames, channels);
        EXPECT_EQ(std::vector<float>(out.begin(), out.end() - 1), in);
        EXPECT_EQ(out.back(), 7.0f);

        std::vector<float> inPlace = in;
        // The same buffer as input and output must come back unchanged.
        manager.processSlot(8, inPlace.data(), inPlace.data(), frames, channels);
        EXPECT_EQ(inPlace, in);
    }
}

// Slots outside 1 to 8 neither write the output nor get a call ticket, so their ticket stays 0.
TEST(VstManager, SlotNumbersOutsideOneToEightDoNothing) {
    VstManager manager;
    const std::vector<float> in = {0.5f, -0.5f};
    for (const int slot : {0, 9, -1}) {
        std::vector<float> out = {1.0f, 1.0f};
        manager.processSlot(slot, in.data(), out.data(), 1, 2);
        EXPECT_EQ(out, (std::vector<float>{1.0f, 1.0f}));
        EXPECT_EQ(manager.lastCallTicket(slot), 0u);
    }
}

// Each call to processSlot takes a larger ticket than the call before it. A slot that never ran
// stays at 0.
TEST(VstManager, CallTicketsRecordTheOrderSlotsRan) {
    VstManager manager;
    float block[2] = {0.0f, 0.0f};
    for (const int slot : {5, 2, 7}) manager.processSlot(slot, block, block, 1, 2);
    EXPECT_LT(manager.lastCallTicket(5), manager.lastCallTicket(2));
    EXPECT_LT(manager.lastCallTicket(2), manager.lastCallTicket(7));
    EXPECT_EQ(manager.lastCallTicket(1), 0u);
}
