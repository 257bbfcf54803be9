// What the AVX files of src/kernel/x86/ start from: the SSE2 helpers and the AVX intrinsics. The
// files that include it are compiled with -mavx; they call no inline function with external
// linkage (only static ones and templates over their own types), so that no copy compiled for
// AVX can stand in for code that runs on any processor.
#pragma once

#include "kernel/x86/sse2_pairs.h"

#if defined(LOWVOX_X86_KERNELS)
#if !defined(__AVX__)
#error "the AVX kernels are compiled with -mavx"
#endif
#include <immintrin.h>
#endif
