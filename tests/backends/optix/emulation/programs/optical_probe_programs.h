// Where the probe ray generation finds its inputs in the launch block: a
// test region of the launch tail.
#pragma once

#include <vector_types.h>

#include <cstddef>

namespace orvik::test {

struct ProbeRay {
    float3 origin;
    float3 direction;
    float tmax;
    unsigned flags;  // of the radiance trace
};

inline constexpr size_t kProbeHandle = 1700;   // u64 IAS handle
inline constexpr size_t kProbeRays = 1708;     // u64 address of ProbeRay per index
inline constexpr size_t kProbeHits = 1716;     // u64 address of a hit record per index
inline constexpr size_t kProbeBlocked = 1724;  // u64 address of u32 per index: the shadow payload

}  // namespace orvik::test
