// Marks functions that both the CPU code and CUDA kernels compile.
#pragma once

#if defined(__CUDACC__)
#define ORVIK_HD __host__ __device__
#else
#define ORVIK_HD
#endif
