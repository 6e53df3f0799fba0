// The recorder against the threads it meets, run under ThreadSanitizer: the audio thread hands 256-frame
// blocks over through the engine's try-lock hand-off while control threads judge and change the folder,
// change the switch and read the status, the monitor reports lost audio, and one control thread starts
// and stops the recorder in turn, as the engine does under its engine mutex.
#include "streaming/recorder/FileWriter.h"
#include "engines/host/VantorelEngine.h"

#include "support/BoundedWait.h"
#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/Peers.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace file_writer_concurrency_test {
using namespace vantorel;
using namespace std::chrono_literals;

using vantorel::test::readBytes;

namespace {

constexpr std::uint32_t kFrames = 256;

// Every file below `folder`, at any depth.
void collectFiles(const std::string& folder, std::vector<std::string>& files) {
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
        if (it->isDirectory()) {
            collectFiles(it->path(), files);
        } else {
            files.push_back(it->path());
        }
    }
}

} // namespace

TEST(FileWriterConcurrency, WriterRunsAgainstTheHandOffSettersStatusAndStartStop) {
    test::TemporaryFolder first, second;
    test::LogCapture log("vantorel.filewriter", Poco::Message::PRIO_INFORMATION);
    auto engine = std::make_unique<VantorelEngine>(EngineConfig{});
    engine->prepareOffline(kFrames);
    FileWriter& recorder = *engine->fileWriter();
    // Never the default folder: recordings stay in the temporary folders.
    recorder.setPath(first.path());
    recorder.setEnabled(true);

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> blocks{0};
    auto waitForBlocks = [&](std::uint64_t more) {
        const std::uint64_t target = blocks.load() + more;
        if (!test::waitBounded([&] { return blocks.load() >= target; }, 60s))
            ADD_FAILURE() << "the audio thread stopped handing blocks over";
    };

    std::thread audio([&] {
        std::vector<float> in(kFrames * 2), out(in.size());
        for (std::uint64_t n = 0; !done.load(); ++n) {
            std::fill(in.begin(), in.end(), static_cast<float>(n % 64) / 128.0f);
            engine->processBlock(out.data(), in.data(), kFrames, 0);
            blocks.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // Paced by the audio blocks, so that the log stays short and every change meets running audio.
    std::thread switcher([&] {
        for (int i = 0; i < 12 && !done.load(); ++i) {
            waitForBlocks(150);
            recorder.setEnabled(i % 2 == 1);
        }
        recorder.setEnabled(true);
    });
    std::thread mover([&] {
        for (int i = 0; i < 8 && !done.load(); ++i) {
            waitForBlocks(220);
            // Judged first, as the folder message does.
            const std::string next = i % 2 == 0 ? second.path() : first.path();
            if (!recorder.folderRefusal(next).empty()) ADD_FAILURE() << "a writable folder refused";
            recorder.setPath(next);
        }
    });
    std::atomic<int> statusReads{0};
    // The status for the browsers, and the monitor's report of the audio the writer could not take (the
    // audio thread here runs far faster than real time, so the ring overflows).
    std::thread reader([&] {
        while (!done.load()) {
            const auto status = recorder.statusJson();
            if (status->size() == 11) statusReads.fetch_add(1);
            recorder.reportLostAudio(std::chrono::steady_clock::now());
            std::this_thread::yield();
        }
    });
    std::thread control([&] {
        for (int round = 0; round < 10; ++round) {
            recorder.start(48000, 2, kFrames);
            waitForBlocks(200);
            recorder.stop();
            waitForBlocks(20);
        }
        recorder.start(48000, 2, kFrames);
        waitForBlocks(300);
        recorder.stop();
    });

    control.join();
    switcher.join();
    mover.join();
    done = true;
    audio.join();
    reader.join();

    const auto status = recorder.statusJson();
    EXPECT_FALSE(status->getValue<bool>("is_writing"));
    EXPECT_EQ(status->getValue<std::string>("current_file"), "");
    EXPECT_GT(statusReads.load(), 0);
    // Warnings may come (a segment reopened within the same second takes the next free name); errors not.
    for (const auto& line : log.lines()) EXPECT_GT(line.priority, Poco::Message::PRIO_ERROR) << line.text;

    // Every segment was closed with its lengths patched, beside its sidecar; some audio got through.
    std::vector<std::string> files;
    collectFiles(first.path(), files);
    collectFiles(second.path(), files);
    std::uint64_t recordedBytes = 0;
    for (const auto& path : files) {
        if (Poco::Path(path).getExtension() != "wav") continue;
        SCOPED_TRACE(path);
        const auto bytes = readBytes(path);
        ASSERT_GE(bytes.size(), 44u);
        const std::uint32_t stated = static_cast<std::uint32_t>(bytes[40]) | static_cast<std::uint32_t>(bytes[41]) << 8 |
                                     static_cast<std::uint32_t>(bytes[42]) << 16 |
                                     static_cast<std::uint32_t>(bytes[43]) << 24;
        EXPECT_EQ(stated, bytes.size() - 44);
        EXPECT_EQ(stated % (kFrames * 6), 0u) << "whole blocks only";
        EXPECT_TRUE(Poco::File(path + ".dat").exists());
        recordedBytes += stated;
    }
    EXPECT_GT(recordedBytes, 0u);
}

} // namespace file_writer_concurrency_test
} // namespace
