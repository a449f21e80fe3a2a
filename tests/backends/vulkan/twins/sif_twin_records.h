// Case and result records of the SIF source twins, read by C++ and GLSL
// alike.
#ifndef ORVIK_TESTS_SIF_TWIN_RECORDS_H
#define ORVIK_TESTS_SIF_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec4;
#endif

struct SifSourceCase {
    // sif_sided_source_add: the running sums and one band's terms.
    float normal;
    float reverse;
    float forward;
    float backward;
    float top;
    float bottom;
    // sif_absorption_partition: top and bottom above, the element's total.
    float total;
    uint selected;
    // sif_separable_joint.
    float orientation;
    float spatial;
    float mean;
    uint unused;
};

struct SifSourceResult {
    float normal;
    float reverse;
    float share;
    float joint;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
