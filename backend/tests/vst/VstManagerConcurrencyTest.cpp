// The hand-over of plug-ins between the control threads and the audio thread under ThreadSanitizer:
// an audio thread runs 256-frame blocks through all eight slots while other threads load, unload,
// bypass, set wet/dry, queue changes, change the format, reload slots from a stored block and build the
// persisted block and the list. A plug-in freed or re-sized while the audio thread is inside it shows as
// a data race or a heap-use-after-free report.
#include "vst/VstManager.h"

#include "platform/faults/FaultGuard.h"
#include "support/TestPlugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace vst_manager_concurrency_test {
using namespace vantorel;
using test::TestPlugin;

TEST(VstManagerConcurrency, ControlThreadsChangeSlotsWhileTheAudioThreadRunsThem) {
    TestPlugin plugin;
    plugin.setParams(2);
    plugin.setPrograms(2);
    VstManager manager;
    for (int slot = 1; slot <= VstManager::kSlotCount; ++slot) {
        ASSERT_TRUE(manager.loadPlugin(slot, TestPlugin::withVstPluginMain()));
    }
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread audio([&] {
        platform::FaultGuard::prepareThread();
        std::vector<float> samples(256 * 2, 0.25f);
        while (!stop.load()) {
            for (int slot = 1; slot <= VstManager::kSlotCount; ++slot) {
                manager.processSlot(slot, samples.data(), samples.data(), 256, 2);
            }
            blocks.fetch_add(1);
        }
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    auto control = [&](int first) {
        for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
            const int slot = first + (round % 4) * 2;
            switch (round % 8) {
            case 0: manager.unloadSlot(slot); break;
            case 1: manager.loadPlugin(slot, TestPlugin::withVstPluginMain()); break;
            case 2: manager.setBypass(slot, round % 4 == 2); break;
            case 3: manager.setWetDry(slot, static_cast<float>(round % 5) / 4.0f); break;
            case 4:
                for (int k = 0; k < 40; ++k) manager.setParam(slot, k % 3 - 1, 0.1f * static_cast<float>(k % 10));
                break;
            case 5: manager.setAudioFormat(first == 1 ? 48000.0 : 44100.0, round % 2 == 0 ? 256 : 512); break;
            case 6:
                // Stored values written straight into the plug-in: only while the audio thread is out of it.
                manager.reloadSlot(slot, "{\"slot" + std::to_string(slot) + "\":{\"path\":\"" +
                                             TestPlugin::withVstPluginMain() +
                                             "\",\"params\":[{\"id\":0,\"value\":0.5},{\"id\":1,\"value\":0.25}]}}");
                break;
            default:
                // The slot and list locks one after the other while the slots and folders change.
                manager.vstListJson();
                manager.vstConfigJson();
                manager.addScanPath(round % 2 == 0 ? "/opt/vst-a" : "/opt/vst-b");
                manager.removeScanPath(round % 2 == 0 ? "/opt/vst-b" : "/opt/vst-a");
                break;
            }
        }
    };
    std::thread odd(control, 1);
    std::thread even(control, 2);
    odd.join();
    even.join();
    stop.store(true);
    audio.join();
    EXPECT_GT(blocks.load(), 0);
}

} // namespace vst_manager_concurrency_test
} // namespace
