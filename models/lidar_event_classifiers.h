// Event codes of the time-resolved active (LiDAR) integrator: what a traced
// segment, a surface hit and a volume interaction turn into. Shared by the
// host code and the device kernels.
#pragma once

#include "core/device/host_device.h"

namespace orvik::integrator {

// Trace event code: 0 no hit, 1 a medium boundary, 2 a surface.
ORVIK_HD inline int classify_lidar_trace_event(bool hit, bool hit_is_medium_boundary) {
    if (!hit) return 0;
    return hit_is_medium_boundary ? 1 : 2;
}

// Surface event code: 0 range rejected, 2 grazing (incidence cosine below
// 1e-6), 3 a scoring surface return. The cosine is compared as given, so a
// negative value counts as grazing and NaN as a return.
ORVIK_HD inline int classify_lidar_surface_event(bool range_accepted, float absolute_incidence_cosine) {
    if (!range_accepted) return 0;
    return absolute_incidence_cosine < 1e-6f ? 2 : 3;
}

// Volume event code: 0 no active medium, 2 no extinction, 3 no contribution,
// 4 a scoring volume return. NaN fails neither "at most 0" test.
ORVIK_HD inline int classify_lidar_volume_event(bool has_active_medium, float directional_extinction,
                                                float contribution) {
    if (!has_active_medium) return 0;
    if (directional_extinction <= 0.0f) return 2;
    if (contribution <= 0.0f) return 3;
    return 4;
}

}  // namespace orvik::integrator
