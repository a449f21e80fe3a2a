// Case and result records of the four-component class twin, read by C++
// and GLSL alike.
#ifndef ORVIK_TESTS_FOUR_COMPONENT_TWIN_RECORDS_H
#define ORVIK_TESTS_FOUR_COMPONENT_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::ivec4;
using glsl::uint;
using glsl::vec4;
#endif

struct FourComponentCase {
    ivec4 counts;  // sunlit soil, sunlit leaf, shaded soil, shaded leaf
    int num_samples;
    uint soil;
    uint shaded;
    uint unused;
};

struct FourComponentClassResult {
    vec4 fractions;  // classify_four_component_pixel
    uint label;
    int hit_class;  // four_component_class
    uint unused[2];
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
