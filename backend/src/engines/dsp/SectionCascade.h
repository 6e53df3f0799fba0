#pragma once

#include <cstddef>
#include <cstdint>

namespace vantorel {

// A cascade of up to eight second-order sections over two channels of an interleaved block, each section
// in transposed direct form II in double and each output narrowed to float before the next (as
// Biquad::run, one section after another). With AVX-512 the sections run as a wavefront: at step t
// section i takes frames 2(t - i) and 2(t - i) + 1, so the sections of one frame no longer wait on each
// other in a chain.

inline constexpr int kCascadeMostSections = 8;

struct CascadeSection {
    double b0, b1, b2, a1, a2;
};

// True where the processor can run runSectionCascadePairAvx512 (AVX-512 F and VL).
bool sectionCascadeAvx512Supported() noexcept;

// Channel pair (lane 0: in[0], out[0]; lane 1: in[offset], out[offset]) of `frames` frames, `stride`
// samples apart, through sections 0 .. count - 1. z1 and z2 hold each section's memories of the two
// channels ([2 i] and [2 i + 1]), in and out. `out` may be `in`. Gives the plain cascade's samples and
// memories bit for bit. Only where sectionCascadeAvx512Supported().
void runSectionCascadePairAvx512(const CascadeSection* sections, int count, double* z1, double* z2, float* out,
                                 const float* in, uint32_t frames, std::size_t stride, std::ptrdiff_t offset) noexcept;

} // namespace vantorel
