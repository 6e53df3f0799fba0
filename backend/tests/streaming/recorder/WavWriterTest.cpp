// Recording segments as files: the WAV header and sample bytes, the peaks sidecar, the length fields
// patched once per second of audio, the lifecycle and failures, and the files read back by sox, ffmpeg
// and a sidecar reader of the tests' own.
#include "streaming/recorder/WavWriter.h"

#include "support/FileBytes.h"
#include "support/LogCapture.h"
#include "support/PeakFileReader.h"
#include "support/Peers.h"
#include "support/Signals.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace wav_writer_test {
using namespace vantorel;
using vantorel::test::PeakFile;
using vantorel::test::readPeakFile;
using vantorel::test::TemporaryFolder;

using vantorel::test::readBytes;
using vantorel::test::le32;

namespace {

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

std::int32_t sample24(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t bits = b.at(at) | b.at(at + 1) << 8 | static_cast<std::uint32_t>(b.at(at + 2)) << 16;
    if (bits & 0x800000u) bits |= 0xFF000000u;
    return static_cast<std::int32_t>(bits);
}

std::string text(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

// Peers run under `timeout`, so a hanging peer fails the test instead of hanging it.
test::PeerResult runBounded(const std::string& program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"60", program});
    return test::runPeer("timeout", arguments);
}

void requirePeer(const std::string& program) {
    ASSERT_TRUE(test::peerAvailable(program)) << program << " is needed (scripts/bootstrap installs it)";
}

std::vector<float> constantBlock(std::size_t samples, float value) { return std::vector<float>(samples, value); }

} // namespace

TEST(WavWriter, HeaderStatesTheFormatForEachDepth) {
    struct Case {
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t askedBits;
        std::uint16_t format, blockAlign, bits;
        std::uint32_t byteRate;
    };
    const Case cases[] = {
        {2, 48000, 24, 1, 6, 24, 288000}, {2, 48000, 32, 3, 8, 32, 384000}, {2, 48000, 16, 1, 4, 16, 192000},
        {2, 48000, 8, 3, 8, 32, 384000},  {2, 48000, 20, 3, 8, 32, 384000}, {2, 48000, 0, 3, 8, 32, 384000},
        {1, 44100, 16, 1, 2, 16, 88200},  {6, 96000, 24, 1, 18, 24, 1728000},
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " ch, " + std::to_string(c.askedBits) + " bits");
        const std::string path = folder.file("h" + std::to_string(c.askedBits) + "-" + std::to_string(c.channels) + ".wav");
        WavWriter writer;
        ASSERT_TRUE(writer.open(path, c.channels, c.rate, c.askedBits));
        // Read while the segment is open: the header is on disk at once, with both sizes 0.
        const auto b = readBytes(path);
        ASSERT_EQ(b.size(), 44u);
        EXPECT_EQ(text(b, 0), "RIFF");
        EXPECT_EQ(le32(b, 4), 0u);
        EXPECT_EQ(text(b, 8), "WAVE");
        EXPECT_EQ(text(b, 12), "fmt ");
        EXPECT_EQ(le32(b, 16), 16u);
        EXPECT_EQ(le16(b, 20), c.format);
        EXPECT_EQ(le16(b, 22), c.channels);
        EXPECT_EQ(le32(b, 24), c.rate);
        EXPECT_EQ(le32(b, 28), c.byteRate);
        EXPECT_EQ(le16(b, 32), c.blockAlign);
        EXPECT_EQ(le16(b, 34), c.bits);
        EXPECT_EQ(text(b, 36), "data");
        EXPECT_EQ(le32(b, 40), 0u);
        EXPECT_EQ(writer.bitsPerSample(), c.bits);

        const auto dat = readBytes(path + ".dat");
        ASSERT_EQ(dat.size(), 24u);
        const std::uint32_t sidecar[] = {2, 1, c.rate, 256, 0, 1};
        for (std::size_t field = 0; field < 6; ++field) EXPECT_EQ(le32(dat, field * 4), sidecar[field]) << field;

        writer.close();
        const auto closed = readBytes(path);
        EXPECT_EQ(le32(closed, 4), 36u) << "an empty segment is a valid file of no samples";
        EXPECT_EQ(le32(closed, 40), 0u);
    }
}

TEST(WavWriter, SamplesAreLimitedScaledAndCutTowardZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::uint16_t bits;
        float value;
        std::int64_t expected;   // the integer read back, or the float's bit pattern at 32 bits
    };
    auto floatBits = [](float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return static_cast<std::int64_t>(bits);
    };
    const Case cases[] = {
        {24, 1.5f, 0x7FFFFF},      {24, 1.0f, 8388607},        {24, -1.0f, -8388607},   {24, -1.5f, -8388607},
        {24, 0.5f, 4194303},       {24, -0.5f, -4194303},      {24, 0.0f, 0},           {24, 1e-9f, 0},
        {24, inf, 8388607},        {24, -inf, -8388607},       {24, nan, 0},
        {16, 1.0f, 32767},         {16, -1.0f, -32767},        {16, 2.0f, 32767},       {16, -2.0f, -32767},
        {16, 0.5f, 16383},         {16, -0.5f, -16383},        {16, nan, 0},
        {32, 0.25f, floatBits(0.25f)}, {32, -1.5f, floatBits(-1.5f)}, {32, 3.0f, floatBits(3.0f)},
    };
    TemporaryFolder folder;
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.value));
        const std::string path = folder.file("s" + std::to_string(++caseNumber) + ".wav"); // never reopened
        WavWriter writer;
        ASSERT_TRUE(writer.open(path, 1, 48000, c.bits));
        ASSERT_TRUE(writer.write(&c.value, 1));
        writer.close();
        const auto b = readBytes(path);
        const std::size_t bytes = c.bits / 8u;
        ASSERT_EQ(b.size(), 44u + bytes);
        EXPECT_EQ(le32(b, 40), bytes);
        std::int64_t read = 0;
        if (c.bits == 24) read = sample24(b, 44);
        else if (c.bits == 16) read = static_cast<std::int16_t>(le16(b, 44));
        else read = le32(b, 44);
        EXPECT_EQ(read, c.expected);
    }
}

TEST(WavWriter, BlocksAreAppendedInOrder) {
    TemporaryFolder folder;
    const std::string path = folder.file("order.wav");
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 48000, 16));
    const float first[] = {0.5f, -0.5f, 0.25f, -0.25f};
    const float second[] = {1.0f, -1.0f};
    ASSERT_TRUE(writer.write(first, 4));
    ASSERT_TRUE(writer.write(second, 2));
    ASSERT_TRUE(writer.write(second, 0)) << "an empty block writes nothing and is no failure";
    writer.close();
    const auto b = readBytes(path);
    ASSERT_EQ(b.size(), 44u + 12u);
    const int expected[] = {16383, -16383, 8191, -8191, 32767, -32767};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(static_cast<std::int16_t>(le16(b, 44 + 2 * i)), expected[i]) << i;
}

TEST(WavWriter, SidecarHoldsOnePairPer256FramesOfTheMean) {
    TemporaryFolder folder;
    const std::string path = folder.file("14-00-00.wav");
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 44100, 24));
    std::vector<float> block;
    for (int i = 0; i < 256; ++i) block.insert(block.end(), {1.0f, -1.0f});          // mean 0
    for (int i = 0; i < 44; ++i) block.insert(block.end(), {0.5f, 0.5f});            // the last 44 frames
    ASSERT_TRUE(writer.write(block.data(), block.size()));
    writer.close();

    const auto dat = readBytes(folder.file("14-00-00.wav.dat"));
    ASSERT_EQ(dat.size(), 24u + 4u);
    const std::uint32_t header[] = {2, 1, 44100, 256, 2, 1};
    for (std::size_t field = 0; field < 6; ++field) EXPECT_EQ(le32(dat, field * 4), header[field]) << field;
    const std::vector<std::uint8_t> pairs(dat.begin() + 24, dat.end());
    EXPECT_EQ(pairs, (std::vector<std::uint8_t>{0, 0, 64, 64}));
}

TEST(WavWriter, SizesArePatchedOncePerSecondOfAudio) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::uint32_t rate;
        std::uint16_t bits;
        std::size_t blockSamples;
        std::size_t blocks;
        std::uint32_t statedDataBytes;   // in the header while the segment is still open
        std::uint32_t statedPairs;
    };
    const Case cases[] = {
        // Stereo 48 kHz is patched every 96000 samples, here every 100 blocks of 480 frames.
        {"just before the first second", 2, 48000, 24, 960, 99, 0, 0},
        {"at the first second", 2, 48000, 24, 960, 100, 288000, 187},
        {"one block before the second", 2, 48000, 24, 960, 199, 288000, 187},
        {"2.5 s of audio", 2, 48000, 24, 960, 250, 576000, 375},
        {"channels 0 count as one", 0, 48000, 16, 1000, 48, 96000, 187},
        {"float at 8 kHz mono", 1, 8000, 32, 800, 25, 64000, 62},
    };
    TemporaryFolder folder;
    int caseNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.file("patch" + std::to_string(++caseNumber) + ".wav"); // never reopened
        WavWriter writer;
        ASSERT_TRUE(writer.open(path, c.channels, c.rate, c.bits));
        for (std::size_t block = 0; block < c.blocks; ++block) {
            // Each block has its own level, so the data read back shows where each one landed.
            const auto samples = constantBlock(c.blockSamples, static_cast<float>(block + 1) / 1024.0f);
            ASSERT_TRUE(writer.write(samples.data(), samples.size()));
        }
        // Read as after a crash: whatever was patched and flushed last.
        const auto open = readBytes(path);
        ASSERT_GE(open.size(), 44u + c.statedDataBytes);
        EXPECT_EQ(le32(open, 40), c.statedDataBytes);
        EXPECT_EQ(le32(open, 4), c.statedDataBytes == 0 ? 0u : c.statedDataBytes + 36u) << "0 until patched";
        const auto openDat = readBytes(path + ".dat");
        ASSERT_GE(openDat.size(), 24u + 2u * c.statedPairs);
        EXPECT_EQ(le32(openDat, 16), c.statedPairs);

        writer.close();
        const auto b = readBytes(path);
        const std::size_t bytesPerSample = c.bits / 8u;
        const std::size_t dataBytes = c.blocks * c.blockSamples * bytesPerSample;
        ASSERT_EQ(b.size(), 44u + dataBytes);
        EXPECT_EQ(le32(b, 40), dataBytes);
        EXPECT_EQ(le32(b, 4), dataBytes + 36u);
        EXPECT_EQ(text(b, 36), "data") << "patching must not move the header";
        if (c.bits == 24) {
            // The patches kept the write position: every block lies in order right after the header.
            for (std::size_t block = 0; block < c.blocks; ++block) {
                const std::size_t at = 44 + (block * c.blockSamples + c.blockSamples / 2) * 3;
                EXPECT_NEAR(sample24(b, at), static_cast<double>(block + 1) * 8192.0, 1.0) << "block " << block;
            }
        }
        const std::size_t frames = c.blocks * c.blockSamples / std::max<std::size_t>(c.channels, 1);
        const auto dat = readBytes(path + ".dat");
        EXPECT_EQ(le32(dat, 16), (frames + 255) / 256);
        EXPECT_EQ(dat.size(), 24u + 2u * ((frames + 255) / 256));
    }
}

TEST(WavWriter, SegmentClosedAfterHalfASecondHasExactSizes) {
    TemporaryFolder folder;
    const std::string path = folder.file("half.wav");
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 48000, 24));
    const auto samples = test::sine(1000.0, 0.5, 48000.0, 24000, 2);
    ASSERT_TRUE(writer.write(samples.data(), samples.size()));
    {
        const auto open = readBytes(path);
        EXPECT_EQ(le32(open, 40), 0u) << "nothing is patched before a second of audio";
    }
    writer.close();
    const auto b = readBytes(path);
    EXPECT_EQ(b.size(), 44u + 144000u);
    EXPECT_EQ(le32(b, 40), 144000u);
    EXPECT_EQ(le32(b, 4), 144036u);
    const auto dat = readBytes(path + ".dat");
    EXPECT_EQ(le32(dat, 16), 94u);   // 24000 frames: 93 whole pairs and one of 192 frames
    EXPECT_EQ(dat.size(), 24u + 188u);
}

TEST(WavWriter, SizeFieldsStopAtTheLargestStatableLength) {
    struct Case {
        std::uint64_t samples;
        std::uint16_t bits;
        std::uint32_t dataBytes;
        std::uint32_t riffSize;
    };
    const Case cases[] = {
        {0, 24, 0, 36},
        {96000, 24, 288000, 288036},
        {1431655680, 24, 4294967040u, 4294967076u},   // exactly at the limit
        {1431655681, 24, 4294967040u, 4294967076u},   // one sample beyond
        {1431655765, 24, 4294967040u, 4294967076u},   // 4294967295 bytes: would not fit data + 36
        {2147483520, 16, 4294967040u, 4294967076u},
        {2147483519, 16, 4294967038u, 4294967074u},
        {1073741760, 32, 4294967040u, 4294967076u},
        {1073741824, 32, 4294967040u, 4294967076u},   // 2^32 bytes: would wrap to 0
        {std::uint64_t{1} << 62, 32, 4294967040u, 4294967076u},
        {std::numeric_limits<std::uint64_t>::max(), 24, 4294967040u, 4294967076u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples at " + std::to_string(c.bits) + " bits");
        const auto sizes = WavWriter::headerSizes(c.samples, c.bits);
        EXPECT_EQ(sizes.dataBytes, c.dataBytes);
        EXPECT_EQ(sizes.riffSize, c.riffSize);
    }
}

TEST(WavWriter, LifecycleFinishesTheOldSegmentAndToleratesRepeats) {
    TemporaryFolder folder;
    const std::string first = folder.file("a.wav");
    const std::string second = folder.file("b.wav");
    const std::string third = folder.file("c.wav");
    const auto samples = constantBlock(600, 0.5f);   // 300 stereo frames
    {
        WavWriter writer;
        EXPECT_FALSE(writer.patchHeader()) << "nothing open";
        EXPECT_FALSE(writer.write(samples.data(), samples.size())) << "nothing open, nothing written";
        writer.close();   // harmless before any open

        ASSERT_TRUE(writer.open(first, 2, 48000, 24));
        ASSERT_TRUE(writer.write(samples.data(), samples.size()));
        EXPECT_TRUE(writer.patchHeader());
        ASSERT_TRUE(writer.open(second, 2, 48000, 24));
        EXPECT_EQ(writer.path(), second);

        // The first segment was finished by the second open: its sizes and its last pair are written.
        const auto a = readBytes(first);
        EXPECT_EQ(a.size(), 44u + 1800u);
        EXPECT_EQ(le32(a, 40), 1800u);
        EXPECT_EQ(le32(a, 4), 1836u);
        const auto aDat = readBytes(first + ".dat");
        EXPECT_EQ(le32(aDat, 16), 2u);
        EXPECT_EQ(aDat.size(), 28u);

        ASSERT_TRUE(writer.write(samples.data(), 2));
        writer.close();
        writer.close();
        EXPECT_FALSE(writer.isOpen());
        EXPECT_FALSE(writer.patchHeader()) << "closed";
        const auto b = readBytes(second);
        EXPECT_EQ(le32(b, 40), 6u);

        // A segment is never opened over an existing file: the first one stays as it was.
        EXPECT_FALSE(writer.open(first, 1, 48000, 16));
        EXPECT_FALSE(writer.isOpen());
        EXPECT_EQ(writer.failure(), "the file already exists");
        EXPECT_EQ(readBytes(first), a);
        EXPECT_EQ(readBytes(first + ".dat"), aDat);

        // After a close (and after that refusal), the writer starts from nothing again.
        ASSERT_TRUE(writer.open(third, 1, 48000, 16));
        ASSERT_TRUE(writer.write(samples.data(), 3));
        // The destructor finishes this segment.
    }
    const auto again = readBytes(third);
    EXPECT_EQ(again.size(), 50u);
    EXPECT_EQ(le32(again, 40), 6u);
    EXPECT_EQ(le32(readBytes(third + ".dat"), 16), 1u);
}

// A sidecar name already taken (a leftover of an earlier recording) is not overwritten either: the
// segment goes on without peaks.
TEST(WavWriter, ATakenSidecarNameLeavesTheSegmentWithoutPeaks) {
    TemporaryFolder folder;
    const std::string path = folder.file("14-00-00.wav");
    { std::ofstream(path + ".dat", std::ios::binary) << "kept"; }
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 48000, 24));
    EXPECT_EQ(writer.sidecarFailure(), "the file already exists");
    const auto samples = constantBlock(960, 0.5f);
    EXPECT_TRUE(writer.write(samples.data(), samples.size()));
    writer.close();
    EXPECT_EQ(le32(readBytes(path), 40), 2880u);
    const auto kept = readBytes(path + ".dat");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "kept");
}

// A symbolic link in either file's place is a taken name like any other, whether it points at a file
// or nowhere: its target is never written, truncated or created. (The recorder runs as root, and
// whoever can write the day folder could plant such a link.)
TEST(WavWriter, ALinkInAFilesPlaceIsNeverFollowed) {
    struct Case {
        const char* name;
        bool inTheWavsPlace;   // else in the sidecar's
        bool targetExists;
    };
    const Case cases[] = {
        {"a link to a file in the WAV's place", true, true},
        {"a link to nowhere in the WAV's place", true, false},
        {"a link to a file in the sidecar's place", false, true},
        {"a link to nowhere in the sidecar's place", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        const std::string target = folder.file("target");
        if (c.targetExists) std::ofstream(target, std::ios::binary) << "precious";
        const std::string path = folder.file("14-00-00.wav");
        const std::string link = c.inTheWavsPlace ? path : path + ".dat";
        std::filesystem::create_symlink(target, link);

        WavWriter writer;
        const bool opened = writer.open(path, 2, 48000, 24);
        if (c.inTheWavsPlace) {
            EXPECT_FALSE(opened);
            EXPECT_EQ(writer.failure(), "the file already exists");
            EXPECT_FALSE(std::filesystem::exists(path + ".dat")) << "nothing is left behind";
        } else {
            ASSERT_TRUE(opened);
            EXPECT_EQ(writer.sidecarFailure(), "the file already exists");
            const auto samples = constantBlock(96000 * 2, 0.5f);
            EXPECT_TRUE(writer.write(samples.data(), samples.size()));
            writer.close();
            EXPECT_EQ(le32(readBytes(path), 40), 576000u) << "the segment is recorded without peaks";
        }
        writer.close();
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), target);
        if (c.targetExists) {
            const auto kept = readBytes(target);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious");
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        }
    }
}

// Once created, both files are written through the descriptors that created them alone: a name
// swapped for a link while the segment is recorded leads nowhere, the closing patch after a write
// error included (it reads the length the file really holds from the file itself).
TEST(WavWriter, ANameSwappedForALinkWhileRecordingLeadsNowhere) {
    TemporaryFolder folder;
    const std::string path = folder.file("14-00-00.wav");
    const std::string targets[] = {folder.file("target.wav"), folder.file("target.dat")};
    const std::string original(8192, 'x');
    for (const auto& target : targets) std::ofstream(target, std::ios::binary) << original;

    WavWriter writer;
    bool opened = false;
    bool written = true;
    {
        // A file size limit stands in for a full disk, so that the segment ends with a write error.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

        opened = writer.open(path, 2, 48000, 24);
        if (opened) {
            std::filesystem::rename(path, folder.file("moved.wav"));
            std::filesystem::rename(path + ".dat", folder.file("moved.wav.dat"));
            std::filesystem::create_symlink(targets[0], path);
            std::filesystem::create_symlink(targets[1], path + ".dat");
            const auto samples = constantBlock(96000 * 2, 0.5f);
            written = writer.write(samples.data(), samples.size());
            writer.patchHeader();
            writer.close();
        }
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
    }
    ASSERT_TRUE(opened);
    EXPECT_FALSE(written) << "the limit is reached";
    for (const auto& target : targets) {
        const auto bytes = readBytes(target);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), original) << target;
    }
    // The segment went on under its new name and states the whole frames it holds.
    const auto moved = readBytes(folder.file("moved.wav"));
    ASSERT_EQ(moved.size(), 4096u);
    EXPECT_EQ(le32(moved, 40), (4096u - 44u) / 6u * 6u);
    EXPECT_EQ(le32(readBytes(folder.file("moved.wav.dat")), 16), 375u);
}

TEST(WavWriter, MissingFoldersAreCreated) {
    TemporaryFolder folder;
    const std::string path = folder.path() + "/vantorel/2026-12-14/14-00-00.wav";
    test::LogCapture log("WavWriter", Poco::Message::PRIO_TRACE);
    WavWriter writer;
    ASSERT_TRUE(writer.open(path, 2, 48000, 24));
    writer.close();
    EXPECT_TRUE(Poco::File(path).exists());
    EXPECT_TRUE(Poco::File(path + ".dat").exists());
    EXPECT_TRUE(log.texts().empty());
}

// The recorder logs the failure, folded with its repeats: the reason names neither the folder nor the
// file, which change from attempt to attempt, only what failed and the system's text.
TEST(WavWriter, FolderThatCannotBeCreatedFailsTheOpenWithTheSystemsReason) {
    TemporaryFolder folder;
    std::ofstream(folder.file("plain-file")) << "x";
    const std::string path = folder.path() + "/plain-file/day/10-00-00.wav";
    test::LogCapture log("WavWriter", Poco::Message::PRIO_TRACE);
    WavWriter writer;
    EXPECT_FALSE(writer.open(path, 2, 48000, 24));
    EXPECT_EQ(writer.failure(), "cannot create the folder: Not a directory");
    EXPECT_TRUE(log.texts().empty());
    EXPECT_FALSE(writer.isOpen());
    EXPECT_FALSE(writer.write(constantBlock(2, 0.1f).data(), 2));
    EXPECT_EQ(readBytes(folder.file("plain-file")), std::vector<std::uint8_t>{'x'});
}

TEST(WavWriter, UnopenableFilesFailQuietly) {
    TemporaryFolder folder;
    test::LogCapture log("WavWriter", Poco::Message::PRIO_TRACE);
    {
        // The WAV path is a folder: the open fails, and the recorder is the one to report it.
        Poco::File(folder.file("taken.wav")).createDirectories();
        WavWriter writer;
        EXPECT_FALSE(writer.open(folder.file("taken.wav"), 2, 48000, 24));
        EXPECT_FALSE(writer.isOpen());
    }
    {
        // The sidecar path is a folder: the WAV segment is written without peaks.
        Poco::File(folder.file("nopeaks.wav.dat")).createDirectories();
        WavWriter writer;
        ASSERT_TRUE(writer.open(folder.file("nopeaks.wav"), 2, 48000, 24));
        const auto samples = constantBlock(96000 * 2 + 600, 0.25f);
        EXPECT_TRUE(writer.write(samples.data(), samples.size()));
        writer.close();
        const auto b = readBytes(folder.file("nopeaks.wav"));
        EXPECT_EQ(le32(b, 40), samples.size() * 3);
        EXPECT_TRUE(Poco::File(folder.file("nopeaks.wav.dat")).isDirectory());
    }
    EXPECT_TRUE(log.texts().empty());
}

TEST(WavWriter, StreamErrorsAreReportedByWriteAndPatch) {
    TemporaryFolder folder;
    const std::string path = folder.file("full.wav");
    WavWriter writer;
    {
        // A file size limit stands in for a full disk; the signal it raises is ignored, so the write
        // fails with an error instead.
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

        const bool opened = writer.open(path, 2, 48000, 24);
        const auto samples = constantBlock(96000, 0.5f);
        const bool written = opened && writer.write(samples.data(), samples.size());
        const bool patched = writer.patchHeader();
        writer.close();

        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previousHandler);
        ASSERT_TRUE(opened) << "the headers fit below the limit";
        EXPECT_FALSE(written);
        EXPECT_FALSE(patched);
        // The closing patch still reaches the file and states the whole frames it holds, not the
        // samples handed to `write`: a header claiming absent audio would make the segment unreadable.
        const auto b = readBytes(path);
        ASSERT_GT(b.size(), 44u);
        const std::uint32_t held = static_cast<std::uint32_t>((b.size() - 44) / 6 * 6);
        EXPECT_GT(held, 0u);
        EXPECT_EQ(le32(b, 40), held);
        EXPECT_EQ(le32(b, 4), held + 36);
    }
    // The writer is usable again for the next segment.
    const std::string next = folder.file("next.wav");
    ASSERT_TRUE(writer.open(next, 2, 48000, 24));
    const auto samples = constantBlock(960, 0.5f);
    EXPECT_TRUE(writer.write(samples.data(), samples.size()));
    writer.close();
    EXPECT_EQ(le32(readBytes(next), 40), 2880u);
}

// Three seconds of stereo at 48 kHz written in 256-frame blocks, read back by independent programs.
TEST(WavWriter, SegmentIsReadByIndependentReaders) {
    requirePeer("sox");
    requirePeer("soxi");
    requirePeer("ffmpeg");
    requirePeer("timeout");

    constexpr std::size_t kFrames = 144000;
    const double minus6dB = std::pow(10.0, -6.0 / 20.0);
    std::vector<float> input = test::sine(1000.0, minus6dB, 48000.0, 60000, 2);   // 1.25 s
    input.resize(input.size() + 2 * 24000, 0.0f);                                   // 0.5 s of silence
    const auto low = test::sine(100.0, minus6dB * 0.5, 48000.0, 60000, 2);         // 1.25 s, left only
    for (std::size_t frame = 0; frame < 60000; ++frame) input.insert(input.end(), {low[2 * frame], 0.0f});
    ASSERT_EQ(input.size(), 2 * kFrames);

    TemporaryFolder folder;
    const std::string path = folder.file("15-00-00.wav");
    {
        WavWriter writer;
        ASSERT_TRUE(writer.open(path, 2, 48000, 24));
        for (std::size_t frame = 0; frame < kFrames; frame += 256) {
            const std::size_t frames = std::min<std::size_t>(256, kFrames - frame);
            ASSERT_TRUE(writer.write(input.data() + 2 * frame, 2 * frames));
        }
        writer.close();
    }

    const struct {
        const char* option;
        const char* expected;
    } soxiCases[] = {{"-r", "48000"}, {"-c", "2"}, {"-b", "24"}, {"-s", "144000"}};
    for (const auto& c : soxiCases) {
        const auto result = runBounded("soxi", {c.option, path});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(result.output.substr(0, result.output.find_last_not_of("\r\n") + 1), c.expected) << c.option;
    }

    double inputPeak = 0.0;
    for (float v : input) inputPeak = std::max(inputPeak, std::fabs(static_cast<double>(v)));
    const auto stats = runBounded("sox", {path, "-n", "stats"});
    ASSERT_EQ(stats.exitCode, 0) << stats.output;
    const auto at = stats.output.find("Max level");
    ASSERT_NE(at, std::string::npos) << stats.output;
    std::istringstream line(stats.output.substr(at + 9));
    double maxLevel = -1.0;
    line >> maxLevel;
    EXPECT_NEAR(maxLevel, inputPeak, 1e-6) << stats.output;

    const auto decoded = runBounded("ffmpeg", {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
    EXPECT_EQ(decoded.exitCode, 0);
    EXPECT_EQ(decoded.output, "") << "ffmpeg found something to complain about";

    // The peaks against the frame means of the samples as sox decodes them.
    const std::string raw = folder.file("decoded.f32");
    const auto converted = runBounded("sox", {path, "-t", "raw", "-e", "floating-point", "-b", "32", raw});
    ASSERT_EQ(converted.exitCode, 0) << converted.output;
    const auto samples = test::readRawFloat(raw);
    ASSERT_EQ(samples.size(), 2 * kFrames);

    const PeakFile peaks = readPeakFile(path + ".dat");
    ASSERT_EQ(peaks.error, "");
    EXPECT_EQ(peaks.version, 2);
    EXPECT_EQ(peaks.flags & 1u, 1u) << "8-bit values";
    EXPECT_EQ(peaks.sampleRate, 48000);
    EXPECT_EQ(peaks.samplesPerPixel, 256);
    EXPECT_EQ(peaks.channels, 1);
    ASSERT_EQ(peaks.length, (kFrames + 255) / 256);
    int mismatches = 0;
    for (std::size_t pixel = 0; pixel < peaks.length; ++pixel) {
        double lowest = 1.0;
        double highest = -1.0;
        for (std::size_t frame = pixel * 256; frame < std::min(kFrames, pixel * 256 + 256); ++frame) {
            const double mean = (samples[2 * frame] + samples[2 * frame + 1]) / 2.0;
            lowest = std::min(lowest, mean);
            highest = std::max(highest, mean);
        }
        const bool close = std::fabs(peaks.minima[pixel] - 127.0 * lowest) <= 1.0 &&
                           std::fabs(peaks.maxima[pixel] - 127.0 * highest) <= 1.0;
        if (!close && ++mismatches <= 5) {
            ADD_FAILURE() << "pixel " << pixel << ": (" << peaks.minima[pixel] << ", " << peaks.maxima[pixel]
                          << ") against means " << lowest << " .. " << highest;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace wav_writer_test
} // namespace
