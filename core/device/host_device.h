// Marks functions that both the CPU code and CUDA kernels compile.
#pragma once

#if defined(__CUDACC__)
#define ORVIK_HD __host__ __device__
#else
#define ORVIK_HD
#endif

// Marks a small function of a photon's or a sample's hot path that is to be
// inlined wherever it is called. The CPU kernels compile in unity sources,
// where such a helper has callers in several bodies and GCC's size limits
// left it out of line, a call per event that the walks measurably paid.
#if defined(__CUDACC__)
#define ORVIK_HD_INLINE __host__ __device__ __forceinline__
#else
#define ORVIK_HD_INLINE [[gnu::always_inline]] inline
#endif
