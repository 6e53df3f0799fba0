// The factory preset catalogue's first use from several threads at once.
#include "engines/control/FactoryPresets.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace {
namespace factory_presets_concurrency_test {
using namespace vantorel;

namespace {

// Nothing in this executable touches the catalogue before this test, so the threads race for its
// construction.
TEST(FactoryPresetCatalogueConcurrency, ThreadsThatAskFirstAllGetTheOneList) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<const std::vector<FactoryPreset>*> lists(kThreads, nullptr);
    std::vector<const FactoryPreset*> found(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Half the threads come in through the look-up, which builds the list just the same.
            if (i % 2 == 0) {
                lists[i] = &factoryPresets();
                found[i] = findFactoryPreset("vantorel+");
            } else {
                found[i] = findFactoryPreset("vantorel+");
                lists[i] = &factoryPresets();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::vector<FactoryPreset>* list = &factoryPresets();
    ASSERT_EQ(list->size(), 7u);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(lists[i], list);
        EXPECT_EQ(found[i], &(*list)[3]);
    }
    EXPECT_EQ((*list)[3].id, "signature");
    for (const FactoryPreset& preset : *list) EXPECT_FALSE(preset.json.empty());
}

} // namespace

} // namespace factory_presets_concurrency_test
} // namespace
