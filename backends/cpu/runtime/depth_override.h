// The ORVIK_MAX_DEPTH override of the CPU photon and path tracers.
#pragma once

#include <cstdint>

namespace orvik::embree {

// Returns the path depth to use: the leading decimal integer of the
// environment variable ORVIK_MAX_DEPTH when it is set, positive and fits a
// 32-bit int (and then prints echo_format, e.g. "[CPU bwd] ORVIK_MAX_DEPTH=%d\n",
// with it on standard output), else max_depth unchanged, silently.
int32_t apply_max_depth_override(int32_t max_depth, const char* echo_format);

}  // namespace orvik::embree
