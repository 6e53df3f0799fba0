#pragma once

// Marks a hot loop to be built twice, for x86-64-v3 (AVX2, FMA) and for the baseline, with the loader
// choosing the clone for the machine at start-up. Elsewhere, and under ThreadSanitizer (whose runtime is
// not yet up when the loader runs the clone resolvers), the loop is built once for the baseline.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define VANTOREL_TARGET_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VANTOREL_TARGET_CLONES
#endif
