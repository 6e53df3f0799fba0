// Normalisation of requested chain orders and the order rows built from them.
#include "engines/control/ChainOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {
namespace chain_order_test {
using namespace vantorel;

namespace {

using Ids = std::vector<std::string>;

// The middle part (positions 5..31) of a normalised chain.
Ids middleOf(const Ids& chain) {
    // The middle is 27 ids: the 33 ids of a normalised chain minus the 4 pinned head ids and the 2
    // pinned tail ids. Only full normalised chains are passed in, because a list shorter than 6
    // ids would make these iterators invalid.
    return Ids(chain.begin() + 4, chain.end() - 2);
}

// If the id is absent, this returns list.size(), so a missing id reads as one past the end. In the
// default order that value is 33, which the ASSERT_LT below rejects.
std::ptrdiff_t indexOf(const Ids& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) - list.begin();
}

} // namespace

TEST(ChainOrder, DefaultOrderHasHeadMiddleAndTailWithBassMonoAfterStereo) {
    const Ids& order = defaultChainOrder();
    ASSERT_EQ(order.size(), 33u);
    EXPECT_EQ(Ids(order.begin(), order.begin() + 4), pinnedHeadStages);
    EXPECT_EQ(Ids(order.end() - 2, order.end()), pinnedTailStages);
    // bassmono sits directly behind stereo, one index later. The normalisation cases check the
    // same adjacency for every request.
    EXPECT_EQ(indexOf(order, "bassmono"), indexOf(order, "stereo") + 1);
    // A second call gives the same address, so the default order is one shared object rather than
    // a vector built on each call.
    EXPECT_EQ(&defaultChainOrder(), &order);
    // Every slot name appears in the default order, in code order.
    std::ptrdiff_t last = -1;
    // Each slot name must sit later in the default order than the name before it, so the slot code
    // order is a subsequence of the default order.
    for (const char* name : chainStageNames) {
        const auto at = indexOf(order, name);
        ASSERT_LT(at, 33) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

TEST(ChainOrder, NormalisationCases) {
    struct Case {
        const char* what;
        Ids request;
        Ids expectedFirstMiddle;   // leading middle ids expected, in order
    };
    // Only the leading middle ids are compared with each case. For example, {"eq","glue"} yields
    // eq, glue, and then the default middle resumes at vst1, delos. Miscased ids such as "EQ"
    // count as foreign and are dropped. A requested bassmono ahead of stereo is moved to just
    // behind stereo.
    const Case cases[] = {
        {"empty request", {}, {"vst1", "delos", "phase"}},
        {"two ids lead", {"eq", "glue"}, {"eq", "glue", "vst1", "delos"}},
        {"foreign and miscased ids dropped", {"nonsense", "EQ", "Glue", "glue"}, {"glue", "vst1"}},
        {"repeats keep first position", {"mbc", "eq", "mbc", "eq"}, {"mbc", "eq", "vst1"}},
        {"head and tail ids ignored", {"brickwall", "subsonic", "msc", "softclip", "dehiss"}, {"msc", "vst1"}},
        {"bassmono before stereo", {"bassmono", "vst3", "stereo"}, {"vst3", "stereo", "bassmono", "vst1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Ids chain = normaliseChainOrder(c.request);
        ASSERT_EQ(chain.size(), 33u);
        EXPECT_EQ(Ids(chain.begin(), chain.begin() + 4), pinnedHeadStages);
        EXPECT_EQ(Ids(chain.end() - 2, chain.end()), pinnedTailStages);
        const Ids middle = middleOf(chain);
        EXPECT_EQ(Ids(middle.begin(), middle.begin() + c.expectedFirstMiddle.size()), c.expectedFirstMiddle);
        EXPECT_EQ(indexOf(middle, "bassmono"), indexOf(middle, "stereo") + 1);
        // A permutation of the default: every id exactly once.
        Ids sorted = chain, defaults = defaultChainOrder();
        std::sort(sorted.begin(), sorted.end());
        std::sort(defaults.begin(), defaults.end());
        EXPECT_EQ(sorted, defaults);
    }
}

TEST(ChainOrder, EmptyRequestGivesDefaultOrderAndIdentityRow) {
    const Ids chain = normaliseChainOrder({});
    EXPECT_EQ(chain, defaultChainOrder());
    EXPECT_EQ(orderRowFor(chain), identityOrderRow());
}

TEST(ChainOrder, RequestedOrderWithOmissionsKeepsTheRestInDefaultOrder) {
    const Ids chain = normaliseChainOrder({"eq", "glue"});
    // The expected chain is built by hand: the four head ids, then the requested eq and glue, then
    // every other default id in default order, then the two tail ids.
    Ids expected = {"subsonic", "dehum", "declip", "dehiss", "eq", "glue"};
    for (const auto& id : defaultChainOrder()) {
        if (id == "eq" || id == "glue" || std::find(expected.begin(), expected.end(), id) != expected.end() ||
            id == "softclip" || id == "brickwall")
            continue;
        expected.push_back(id);
    }
    expected.push_back("softclip");
    expected.push_back("brickwall");
    EXPECT_EQ(chain, expected);
}

TEST(ChainOrder, RowFollowsTheMiddleAndSkipsBassMono) {
    // The middle starts vst8, eq, stereo, bassmono, truebass. 25 is vst8's place in the 26-name
    // code order spelled out by the row text test below. bassmono has no code, so the fifth entry
    // is vst1, the next default middle id.
    const OrderRow row = orderRowFor(normaliseChainOrder({"vst8", "eq", "stereo", "truebass"}));
    EXPECT_EQ(row[0], 25);
    EXPECT_EQ(row[1], kCodeEq);
    EXPECT_EQ(row[2], kCodeStereo);
    EXPECT_EQ(row[3], kCodeTruebass);   // bassmono, between stereo and truebass, has no code
    EXPECT_EQ(row[4], kCodeVst1);
    // Lists that do not yield exactly 26 codes fall back to the identity row.
    EXPECT_EQ(orderRowFor({"eq", "glue"}), identityOrderRow());
    EXPECT_EQ(orderRowFor({}), identityOrderRow());
}

TEST(ChainOrder, RowTextOfIdentityRowNamesAllSlotsInCodeOrder) {
    const std::string text = chainRowText(identityOrderRow());
    EXPECT_EQ(text,
              "vst1 delos phase agc expander desser natdyn mbagc autoeq dyneq stereo truebass bassmax "
              "bassdrive mbc msc glue eq exciter vst2 vst3 vst4 vst5 vst6 vst7 vst8");
}

} // namespace chain_order_test
} // namespace
