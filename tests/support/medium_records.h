// Medium records the tests build by hand.
#pragma once

#include "core/device/optical_turbid_medium_record.h"

namespace orvik::test {

// A homogeneous medium of extinction majorant majorant, every other word zero.
inline OpticalTurbidMediumRecord homogeneous_medium(float majorant) {
    OpticalTurbidMediumRecord r;
    r.medium_kind = kMediumKindHomogeneous;
    r.extinction_majorant = majorant;
    return r;
}

}  // namespace orvik::test
