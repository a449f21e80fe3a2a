// The launch parameters and records of the emulator tests' program set.
#pragma once

#include <vector_types.h>

#include "backends/optix/optix_api/optix_api.h"

namespace orvik::test {

struct QuadRay {
    float3 origin;
    float3 direction;
    unsigned mask;
    unsigned ray_type;  // 0: closest hit only; 1: an any-hit that counts and ignores every candidate
};

struct QuadResult {
    unsigned kind;  // 1: closest hit, 2: miss
    unsigned instance_id;
    unsigned primitive;
    float u, v, t;
    unsigned record_tag;  // the tag of the SBT record whose program ran
    unsigned any_hit_calls;
    float instance_z;  // the z translation of the hit instance's object-to-world transform
};

struct QuadSceneParams {
    OptixTraversableHandle handle;
    const QuadRay* rays;
    QuadResult* results;
    unsigned* launch_counts;  // one counter per launch index of the counting launch
};

// Data after the 32-byte header of every record.
struct RecordData {
    unsigned tag;
};

}  // namespace orvik::test
