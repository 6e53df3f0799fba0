// The held-back slots a run hands to a new run in place of itself through the environment: what it writes
// reads back as the same holds, and a value anyone could have set holds back nothing it does not name
// exactly (a slot 1 to 8, a reason of the program's own, the digest of the stored path).
#include "vst/VstHeldBackSlots.h"

#include "vst/VstLoadMarkers.h"
#include "vst/VstManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace vst_held_back_slots_test {
using namespace vantorel;

// The fifth entry's reason is not one the program gives, so it is not handed over; the four before
// it come back in order, the empty reason of slot 8 included.
TEST(VstHeldBackSlots, WhatARunHandsOverReadsBackAsTheSameHolds) {
    const std::vector<VstHeldBackSlot> held{
        {2, "/opt/vst/Stuck.so", VstManager::stuckCallReason("processReplacing")},
        {5, "/opt/vst/Hangs.so", VstLoadMarkers::hangReason()},
        {7, "", VstManager::stuckCallReason("setParameter or effSetProgram (queued changes)")},
        {8, "/opt/vst/Crashed.so", ""},
        {1, "/opt/vst/Odd.so", "a reason this program never gives"}, // left to its marker
    };
    const std::string value = encodeHeldBackSlots(held);
    // Only the path's digest travels in the value, never the path itself.
    EXPECT_EQ(value.find("/opt"), std::string::npos) << "no path travels: " << value;
    std::vector<std::string> refused;
    const std::vector<VstHandedOverHold> read = decodeHeldBackSlots(value, refused);
    EXPECT_TRUE(refused.empty());
    // Four of the five: slot 1 is left to its marker.
    ASSERT_EQ(read.size(), 4u) << value;
    for (std::size_t i = 0; i < read.size(); ++i) {
        SCOPED_TRACE("slot " + std::to_string(held[i].slot));
        EXPECT_EQ(read[i].slot, held[i].slot);
        EXPECT_EQ(read[i].reason, held[i].reason);
    }
    EXPECT_TRUE(read[0].holds("/opt/vst/Stuck.so"));
    EXPECT_FALSE(read[0].holds("/opt/vst/Other.so")) << "only the plug-in that hung";
    // Slot 7 was handed over with an empty path, so its hold matches whatever path is stored, but
    // an empty slot still holds nothing back.
    EXPECT_TRUE(read[2].holds("/opt/vst/Anything.so")) << "the run could not tell which: whatever is stored";
    EXPECT_FALSE(read[2].holds("")) << "an empty slot holds nothing back";
    // An empty value yields no holds and no refusals.
    EXPECT_TRUE(decodeHeldBackSlots("", refused).empty());
    EXPECT_TRUE(refused.empty());
}

TEST(VstHeldBackSlots, AnEntryThatIsNotExactlyOneIsRefusedAndHoldsNothingBack) {
    const std::string digest = heldBackPathDigest("/opt/vst/Stuck.so");
    // Every well-formed entry below uses this 64-character digest; the cases change one part at a
    // time.
    ASSERT_EQ(digest.size(), 64u);
    struct Case {
        const char* what;
        std::string value;
        std::vector<int> held;  // the slots read back
        std::size_t refused;
    };
    // Each bad entry is refused on its own while good ones around it still count: an empty entry
    // between two good ones costs one refusal, and a repeated slot keeps its first entry. A value
    // with a line break, or of 2000 commas, is refused once as a whole.
    const Case cases[] = {
        {"one good entry", "3:process:" + digest, {3}, 0},
        {"slot 0", "0:process:" + digest, {}, 1},
        {"slot 9", "9:process:" + digest, {}, 1},
        {"two digits", "12:process:" + digest, {}, 1},
        {"a reason of its own", "3:anything:" + digest, {}, 1},
        {"a reason in words", "3:processReplacing did not return on the audio thread:" + digest, {}, 1},
        {"a path instead of a digest", "3:process:/etc/passwd", {}, 1},
        {"an upper-case digest", "3:process:" + std::string(64, 'A'), {}, 1},
        {"a short digest", "3:process:" + digest.substr(1), {}, 1},
        {"a fourth field", "3:process:" + digest + ":x", {}, 1},
        {"no fields", "garbage", {}, 1},
        {"an empty entry between good ones", "3:load:*,,4:crash:" + digest, {3, 4}, 1},
        {"a slot twice", "3:load:*,3:process:" + digest, {3}, 1},
        {"a line break", "3:load:*\n4:load:*", {}, 1},
        {"longer than any run writes", std::string(2000, ','), {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> refused;
        std::vector<int> slots;
        for (const VstHandedOverHold& hold : decodeHeldBackSlots(c.value, refused)) slots.push_back(hold.slot);
        EXPECT_EQ(slots, c.held);
        EXPECT_EQ(refused.size(), c.refused);
        // Every refusal is logged as a single line under 300 characters, even for the
        // 2000-character value.
        for (const std::string& line : refused) {
            EXPECT_EQ(line.find('\n'), std::string::npos) << "one log line each: " << line;
            EXPECT_LT(line.size(), 300u);
        }
    }
}

} // namespace vst_held_back_slots_test
} // namespace
