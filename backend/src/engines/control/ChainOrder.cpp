/*
 * Maps stage ids to the chain codes the audio thread runs. Any requested order is first normalised
 * to the full 33-id chain, then the middle of that chain is turned into a row of 26 codes, and a
 * row can be spelled back as names. normaliseChainOrder puts the requested middle ids first, fills
 * in the rest in default order and fixes the head, the tail and the place of "bassmono".
 * orderRowFor expects such a normalised chain and falls back to the identity row otherwise.
 */
#include "engines/control/ChainOrder.h"

#include <algorithm>

namespace vantorel {

// The position in this table is the chain code, so it must match the ChainCode enum: "stereo" sits
// at 10 and "vst2" at 19.
const std::array<const char*, kChainSlotCount> chainStageNames = {
    "vst1",     "delos", "phase", "agc",  "expander", "desser",  "natdyn", "mbagc", "autoeq",
    "dyneq",    "stereo", "truebass", "bassmax", "bassdrive", "mbc", "msc", "glue", "eq",
    "exciter",  "vst2",  "vst3",  "vst4", "vst5",     "vst6",    "vst7",   "vst8",
};

const std::vector<std::string> pinnedHeadStages = {"subsonic", "dehum", "declip", "dehiss"};
const std::vector<std::string> pinnedTailStages = {"softclip", "brickwall"};

namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

bool isPinned(const std::string& id) {
    return contains(pinnedHeadStages, id) || contains(pinnedTailStages, id);
}

} // namespace

const std::vector<std::string>& defaultChainOrder() {
    static const std::vector<std::string> order = {
        "subsonic", "dehum",    "declip", "dehiss", "vst1",  "delos", "phase",   "agc",  "expander",
        "desser",   "natdyn",   "mbagc",  "autoeq", "dyneq", "stereo", "bassmono", "truebass",
        "bassmax",  "bassdrive", "mbc",   "msc",    "glue",  "eq",    "exciter", "vst2", "vst3",
        "vst4",     "vst5",     "vst6",   "vst7",   "vst8",  "softclip", "brickwall",
    };
    return order;
}

OrderRow identityOrderRow() noexcept {
    OrderRow row{};
    for (int i = 0; i < kChainSlotCount; ++i) row[i] = static_cast<uint8_t>(i);
    return row;
}

std::vector<std::string> normaliseChainOrder(const std::vector<std::string>& requested) {
    const auto& defaults = defaultChainOrder();
    std::vector<std::string> middle;
    middle.reserve(kChainStageCount);
    for (const auto& id : requested) {
        // For {"glue", "foo", "subsonic", "glue"} the middle starts with "glue" alone: "foo" is no
        // stage, "subsonic" is pinned and the second "glue" is a repeat.
        if (!contains(defaults, id) || isPinned(id) || contains(middle, id)) continue;
        middle.push_back(id);
    }
    // Every unpinned default id not yet placed follows in default order, so the middle ends up
    // holding all 27 unpinned ids, "bassmono" included.
    for (const auto& id : defaults) {
        if (isPinned(id) || contains(middle, id)) continue;
        middle.push_back(id);
    }
    // "bassmono" has no slot of its own: it always runs right behind the stereo stage.
    middle.erase(std::remove(middle.begin(), middle.end(), std::string("bassmono")), middle.end());
    // "stereo" is unpinned and in the defaults, so it is always found here; any position the
    // request gave "bassmono" has been discarded.
    const auto stereo = std::find(middle.begin(), middle.end(), std::string("stereo"));
    middle.insert(stereo == middle.end() ? middle.end() : stereo + 1, "bassmono");

    std::vector<std::string> chain;
    chain.reserve(kChainStageCount);
    chain.insert(chain.end(), pinnedHeadStages.begin(), pinnedHeadStages.end());
    chain.insert(chain.end(), middle.begin(), middle.end());
    chain.insert(chain.end(), pinnedTailStages.begin(), pinnedTailStages.end());
    return chain;
}

OrderRow orderRowFor(const std::vector<std::string>& chain) {
    OrderRow row{};
    int taken = 0;
    for (const auto& id : chain) {
        // Stops at 26 codes so a longer list cannot write past the row; head, tail and "bassmono"
        // ids match no code and are skipped.
        if (taken >= kChainSlotCount) break;
        for (int code = 0; code < kChainSlotCount; ++code) {
            if (id == chainStageNames[code]) {
                row[taken++] = static_cast<uint8_t>(code);
                break;
            }
        }
    }
    // A chain that yields fewer codes, such as one holding only head and tail ids, falls back to
    // the default middle order.
    if (chain.empty() || taken != kChainSlotCount) return identityOrderRow();
    return row;
}

std::string chainRowText(const OrderRow& row) {
    std::string text;
    for (const uint8_t code : row) {
        if (!text.empty()) text += ' ';
        // Rows are only ever filled with valid codes; guard anyway so a stray byte cannot read past the table.
        text += code < kChainSlotCount ? chainStageNames[code] : "?";
    }
    return text;
}

} // namespace vantorel
