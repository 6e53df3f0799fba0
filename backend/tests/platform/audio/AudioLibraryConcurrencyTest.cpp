#include "engines/host/RtErrorSink.h"
#include "support/FakeAudioBackend.h"
#include "platform/audio/RtAudioAdapter.h"
#include "streaming/MetadataManager.h"
#include "streaming/StreamManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace audio_library_concurrency_test {
using namespace vantorel;
using namespace std::chrono_literals;

// Reports arrive from stream threads while a monitor reads the sink: the copy is whole and the count exact.
TEST(AudioLibraryConcurrency, ErrorReportsFromStreamThreadsReachTheSinkWhole) {
    platform::FakeAudioBackend backend;
    platform::FakeAudioBackend::ApiTable table;
    table.devices = {{"Card", 2, 2}};
    backend.setApi(platform::AudioApi::Wasapi, table);
    backend.setTimeScale(0);
    RtErrorSink sink;
    auto report = [&sink](platform::AudioError type, const std::string& text) { sink.report(static_cast<int32_t>(type), text); };
    std::vector<std::unique_ptr<platform::AudioLibrary>> libraries;
    for (int i = 0; i < 3; ++i) {
        auto library = platform::createAudioLibrary(platform::AudioApi::Wasapi, report);
        platform::StreamParameters out{1, 2, 0};
        unsigned int frames = 32;
        ASSERT_EQ(library->openStream(&out, nullptr, platform::kFloat32, 48000, &frames,
                                      [](void* o, void*, unsigned int n, double, platform::StreamStatus, void*) {
                                          std::fill_n(static_cast<float*>(o), n * 2, 0.0f);
                                          return 0;
                                      },
                                      nullptr, nullptr),
                  platform::AudioError::NoError);
        ASSERT_EQ(library->startStream(), platform::AudioError::NoError);
        libraries.push_back(std::move(library));
    }
    constexpr int kReports = 300;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = sink.lastMessage();
            EXPECT_TRUE(text.empty() || text == std::string(40, 'a') || text == std::string(40, 'b')) << text;
        }
    });
    for (int i = 0; i < kReports; ++i) {
        backend.queueError(platform::AudioError::Warning, std::string(40, i % 2 == 0 ? 'a' : 'b'));
        if (i % 50 == 0) backend.waitForBlocks(backend.blocksDelivered() + 1, 1s);
    }
    while (sink.reports.load() < kReports) backend.waitForBlocks(backend.blocksDelivered() + 1, 100ms);
    done.store(true);
    reader.join();
    EXPECT_EQ(sink.reports.load(), kReports);
    for (auto& library : libraries) library->closeStream();
}

// Reports are relayed without a lock from threads that stand for audio threads, while audio objects come
// and go in the slots they report through: once an object is gone, no report reaches what its callback
// used (freed right after it), and every report in between reaches its own object.
TEST(AudioLibraryConcurrency, ReportsRelayedWhileObjectsComeAndGoNeverReachAGoneObject) {
    constexpr int kSlots = 32;
    std::atomic<bool> done{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 3; ++t) {
        reporters.emplace_back([&] {
            const std::string text = "report";
            while (!done.load())
                for (int slot = 0; slot < kSlots; ++slot)
                    platform::RtAudioAdapter::relayReport(slot, platform::AudioError::Warning, text);
        });
    }
    int heardAtAll = 0;
    for (int round = 0; round < 300; ++round) {
        auto heard = std::make_unique<std::atomic<int>>(0);
        std::atomic<int>* counter = heard.get();
        auto adapter = std::make_unique<platform::RtAudioAdapter>(
            platform::AudioApi::Asio, [counter](platform::AudioError, const std::string&) { counter->fetch_add(1); });
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (counter->load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        adapter.reset();
        const int final = counter->load();
        std::this_thread::yield();
        EXPECT_EQ(counter->load(), final) << "a report reached an object after it was destroyed";
        if (final > 0) ++heardAtAll;
        heard.reset();
    }
    done.store(true);
    for (auto& reporter : reporters) reporter.join();
    EXPECT_EQ(heardAtAll, 300) << "some objects never heard the reports relayed to their slot";
}

// Titles change on several threads at once; every connection ends with one of them pending and the
// listener runs outside the manager's lock, so it can read the sources.
TEST(AudioLibraryConcurrency, TitlesFromSeveralThreadsReachEveryConnection) {
    StreamManager streams;
    MetadataManager& metadata = *streams.metadataManager();
    std::atomic<int> heard{0};
    metadata.setCallback([&](const StreamMetadata& m) {
        streams.distributeMetadata(m);
        (void)metadata.config();
        ++heard;
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                StreamMetadata m;
                m.title = std::to_string(t) + ":" + std::to_string(i);
                metadata.update(m, "websocket");
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_GT(heard.load(), 0);
    for (std::size_t slot = 0; slot < StreamManager::kConnectionCount; ++slot) {
        StreamConnection* connection = streams.connection(slot);
        EXPECT_TRUE(connection->isTitlePending());
        EXPECT_FALSE(connection->pendingTitleCopy().title.empty());
    }
}

} // namespace audio_library_concurrency_test
} // namespace
