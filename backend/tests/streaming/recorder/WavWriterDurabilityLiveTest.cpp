// What of a recording survives a power cut: a segment written onto a real ext4 file system (an image on
// a loop device, in a mount namespace of the test's own) and the disk copied as it stands, while the
// segment is being written and right after it closed. The copy is what the disk would hold after a cut:
// what the file system has not written out is not in it. The copy is repaired by e2fsck (as a boot
// would) and the segment read out of it with debugfs.
#include "streaming/recorder/WavWriter.h"

#include "support/FileBytes.h"
#include "support/Peers.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
namespace wav_writer_durability_live_test {
using namespace vantorel;
using vantorel::test::TemporaryFolder;

using vantorel::test::readBytes;
using vantorel::test::le32;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;   // 10 ms

test::PeerResult bounded(const std::string& program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"60", program});
    return test::runPeer("timeout", arguments);
}

// The file `name` on the disk image `image` as the disk holds it, or nothing when it is not there.
struct Recovered {
    bool present = false;
    std::vector<std::uint8_t> wav;
    std::vector<std::uint8_t> sidecar;
};

Recovered recover(const std::string& image, const std::string& name, const std::string& scratch) {
    Recovered out;
    // The journal replayed and the file system made consistent, as at the next boot.
    bounded("e2fsck", {"-fy", image});
    const std::string wav = scratch + "/recovered.wav";
    const std::string sidecar = scratch + "/recovered.wav.dat";
    std::filesystem::remove(wav);
    std::filesystem::remove(sidecar);
    bounded("debugfs", {"-R", "dump /" + name + " " + wav, image});
    bounded("debugfs", {"-R", "dump /" + name + ".dat " + sidecar, image});
    out.present = std::filesystem::exists(wav);
    out.wav = readBytes(wav);
    out.sidecar = readBytes(sidecar);
    return out;
}

} // namespace

TEST(WavWriterDurabilityLive, APowerCutKeepsAllButTheLastTwoSecondsAndAClosedSegmentWhole) {
    for (const char* program : {"mkfs.ext4", "e2fsck", "debugfs", "mount", "timeout"}) VANTOREL_REQUIRE_PEER(program);
    TemporaryFolder folder;
    const std::string image = folder.file("disk.img");
    const std::string mountPoint = folder.file("disk");
    const std::string whileWriting = folder.file("while-writing.img");
    const std::string afterClose = folder.file("after-close.img");
    std::filesystem::create_directory(mountPoint);
    { std::ofstream(image, std::ios::binary).seekp(16 << 20) << '\0'; }
    const auto made = bounded("mkfs.ext4", {"-q", "-F", image});
    ASSERT_EQ(made.exitCode, 0) << made.output;

    // 2.5 s of audio, a ramp, so that every frame differs; the cut is taken before the segment closes.
    std::vector<float> audio(static_cast<std::size_t>(kRate) * 5 / 2 * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i % 2000) / 2000.0f - 0.5f;

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A mount namespace of the child's own: the mount (and its loop device) goes with the child.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(20);
        if (test::runPeer("mount", {"-o", "loop", image, mountPoint}).exitCode != 0) ::_exit(21);
        WavWriter writer;
        if (!writer.open(mountPoint + "/segment.wav", 2, kRate, 24)) ::_exit(22);
        for (std::size_t at = 0; at < audio.size(); at += kBlockFrames * 2) {
            if (!writer.write(audio.data() + at, kBlockFrames * 2)) ::_exit(23);
        }
        std::error_code failed;
        std::filesystem::copy_file(image, whileWriting, failed);
        writer.close();
        std::filesystem::copy_file(image, afterClose, failed);
        ::_exit(failed ? 24 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "20: no mount namespace, 21: the image could not be mounted on a loop device, "
                                         "22 to 24: the segment could not be written or the disk copied";

    // 24-bit stereo: 6 bytes a frame.
    const std::uint32_t twoSeconds = 2 * kRate * 6;
    const std::uint32_t everything = static_cast<std::uint32_t>(audio.size() / 2 * 6);
    const Recovered midway = recover(whileWriting, "segment.wav", folder.path());
    const Recovered closed = recover(afterClose, "segment.wav", folder.path());
    {
        SCOPED_TRACE("cut right after the segment closed");
        ASSERT_TRUE(closed.present);
        ASSERT_EQ(closed.wav.size(), 44u + everything);
        EXPECT_EQ(le32(closed.wav, 40), everything);
        EXPECT_EQ(le32(closed.wav, 4), everything + 36);
        const std::uint32_t pairs = static_cast<std::uint32_t>((audio.size() / 2 + 255) / 256);
        ASSERT_EQ(closed.sidecar.size(), 24u + 2 * pairs);
        EXPECT_EQ(le32(closed.sidecar, 16), pairs);
    }
    {
        SCOPED_TRACE("cut while the segment is written");
        ASSERT_TRUE(midway.present) << "the segment is not on the disk at all";
        ASSERT_GE(midway.wav.size(), 44u + twoSeconds) << "less than the first two seconds reached the disk";
        EXPECT_EQ(le32(midway.wav, 40), twoSeconds) << "the header states the two seconds synced with it";
        EXPECT_TRUE(std::equal(midway.wav.begin() + 44, midway.wav.begin() + 44 + twoSeconds, closed.wav.begin() + 44))
            << "the audio on the disk is the audio written";
        ASSERT_GE(midway.sidecar.size(), 24u + 2 * (2 * kRate / 256));
        EXPECT_EQ(le32(midway.sidecar, 16), 2 * kRate / 256) << "the sidecar states the pairs of those two seconds";
    }
}

} // namespace wav_writer_durability_live_test
} // namespace
