// The section cascade's wavefront against the sections run one after another, sample by sample: the
// same samples and memories bit for bit, over programme, every cascade length, short and odd blocks, in
// place and block after block.
#include "engines/dsp/Biquad.h"
#include "engines/dsp/DspBlocks.h"
#include "engines/dsp/SectionCascade.h"

#include "platform/threads/FloatMode.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {
namespace section_cascade_test {
using namespace vantorel;

namespace {

// High-passes, band-passes and low-passes, as a head or a crossover chains them.
std::vector<CascadeSection> cascadeSections(int count) {
    std::vector<CascadeSection> sections;
    for (int i = 0; i < count; ++i) {
        Biquad design;
        if (i % 3 == 0)
            designHighpass(design, 48000.0, 20.0 + 15.0 * i, 0.707);
        else if (i % 3 == 1)
            designBandpass(design, 48000.0, 50.0 * (i + 1), 8.0);
        else
            designOnePoleLowpass(design, 48000.0, 9000.0 - 500.0 * i);
        sections.push_back({design.b0, design.b1, design.b2, design.a1, design.a2});
    }
    return sections;
}

// The plain cascade: each section's Biquad::run in turn, each output narrowed to float.
void plainCascade(const std::vector<CascadeSection>& sections, std::vector<double>& z1, std::vector<double>& z2,
                  float* samples, uint32_t frames, unsigned channels) {
    for (uint32_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < 2; ++c) {
            float x = samples[f * channels + c];
            for (std::size_t i = 0; i < sections.size(); ++i) {
                const CascadeSection& k = sections[i];
                const Biquad::Coefficients coefficients{k.b0, k.b1, k.b2, k.a1, k.a2};
                x = static_cast<float>(Biquad::run(coefficients, x, z1[2 * i + c], z2[2 * i + c]));
            }
            samples[f * channels + c] = x;
        }
}

TEST(SectionCascadeWavefront, MatchesTheSectionsOneAfterAnotherBitForBit) {
    // Elsewhere the kernel cannot run (and the head takes its plain sections).
    if (!sectionCascadeAvx512Supported()) GTEST_SKIP() << "this processor has no AVX-512";
    platform::ScopedFlushToZero ftz;
    for (int count = 1; count <= kCascadeMostSections; ++count) {
        for (const uint32_t frames : {1u, 3u, 7u, 8u, 9u, 100u, 256u}) {
            for (const unsigned channels : {2u, 3u}) {
                SCOPED_TRACE("sections " + std::to_string(count) + ", frames " + std::to_string(frames) +
                             ", channels " + std::to_string(channels));
                const auto sections = cascadeSections(count);
                std::vector<double> z1[2], z2[2];
                for (int run = 0; run < 2; ++run) {
                    z1[run].assign(2 * count, 0.0);
                    z2[run].assign(2 * count, 0.0);
                }
                const auto programme = test::pinkNoise(0.9, std::size_t(frames) * 10, channels, 17);
                for (std::size_t at = 0; at < programme.size(); at += std::size_t(frames) * channels) {
                    std::vector<float> plain(programme.begin() + at, programme.begin() + at + frames * channels);
                    std::vector<float> wide = plain;
                    plainCascade(sections, z1[0], z2[0], plain.data(), frames, channels);
                    // In place, as the head runs when the input needed cleaning.
                    runSectionCascadePairAvx512(sections.data(), count, z1[1].data(), z2[1].data(), wide.data(),
                                                wide.data(), frames, channels, 1);
                    ASSERT_EQ(std::memcmp(plain.data(), wide.data(), plain.size() * sizeof(float)), 0)
                        << "block at sample " << at;
                    ASSERT_EQ(std::memcmp(z1[0].data(), z1[1].data(), z1[0].size() * sizeof(double)), 0);
                    ASSERT_EQ(std::memcmp(z2[0].data(), z2[1].data(), z2[0].size() * sizeof(double)), 0);
                }
            }
        }
    }
}

} // namespace

} // namespace section_cascade_test
} // namespace
