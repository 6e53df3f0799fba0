#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vantorel {

// The chain is a fixed head of restoration stages, a middle of 26 slots the operator may reorder, and a
// fixed tail of two limiting stages. The middle slots are known by chain codes 0..25; the audio thread
// runs them in the order of a row of 26 codes. "bassmono" has no code: it runs inside the stereo slot.

inline constexpr int kChainSlotCount = 26;
inline constexpr int kChainStageCount = 33;

using OrderRow = std::array<uint8_t, kChainSlotCount>;

// Middle slot names indexed by chain code: plug-in slot 1 is code 0, slots 2..8 are codes 19..25.
extern const std::array<const char*, kChainSlotCount> chainStageNames;

// Chain codes of the slots the chain frame dispatches on.
enum ChainCode : uint8_t {
    kCodeVst1 = 0,
    kCodeDelos = 1,
    kCodePhase = 2,
    kCodeAgc = 3,
    kCodeExpander = 4,
    kCodeDesser = 5,
    kCodeNatdyn = 6,
    kCodeMbagc = 7,
    kCodeAutoeq = 8,
    kCodeDyneq = 9,
    kCodeStereo = 10,
    kCodeTruebass = 11,
    kCodeBassmax = 12,
    kCodeBassdrive = 13,
    kCodeMbc = 14,
    kCodeMsc = 15,
    kCodeGlue = 16,
    kCodeEq = 17,
    kCodeExciter = 18,
    kCodeVst2 = 19,
    kCodeVst8 = 25,
};

extern const std::vector<std::string> pinnedHeadStages;
extern const std::vector<std::string> pinnedTailStages;

// The 33 stage ids in default order: head, middle (with "bassmono" after "stereo"), tail.
const std::vector<std::string>& defaultChainOrder();

// The row 0, 1, ..., 25: the default middle order.
OrderRow identityOrderRow() noexcept;

// Turns any requested list of ids into a full chain of 33 ids: foreign, repeated, head and tail ids
// are dropped, missing middle ids are appended in default order and "bassmono" follows "stereo".
std::vector<std::string> normaliseChainOrder(const std::vector<std::string>& requested);

// The order row of a normalised chain; the identity row unless the list yields exactly 26 codes.
OrderRow orderRowFor(const std::vector<std::string>& chain);

// The 26 slot names of a row joined by single blanks.
std::string chainRowText(const OrderRow& row);

} // namespace vantorel
