// Result records of the per-primitive energy-balance transport, the
// multiband radiation-field process and the Turbid leaf reverse ray tracing. Every backend fills the same records; the
// bindings package them.
//
// Per-band arrays are band-major: the value of band b and element e (a
// primitive or a leaf sample) lies at b x count + e.
#pragma once

#include "core/execution_record.h"

#include <cstdint>
#include <vector>

namespace orvik {

// Irradiances per primitive face (W m^-2 per band) of the energy-balance
// transport and the radiation-field process. Every vector starts empty; a
// producer sizes only the ones its run makes (the single-band transport
// fills `top` and, two-sided, `bottom`).
struct MultibandEnergyBalanceResult {
    std::vector<float> top;          // bands x primitives, front face
    std::vector<float> bottom;       // bands x primitives, back face; two-sided runs only
    std::vector<float> direct_top;   // bands x primitives, direct sun on the front face
    std::vector<float> direct_bottom;  // bands x primitives; two-sided runs only
    std::vector<float> partitioned_top;  // the four terms above weighted by the absorption partition
    std::vector<float> partitioned_bottom;
    std::vector<float> partitioned_direct_top;
    std::vector<float> partitioned_direct_bottom;
    std::vector<std::uint8_t> partition_valid;  // per primitive: 1 when its material has a partition field
    std::vector<float> sunlit_fraction;  // per primitive, mean sun transmittance of its sample points
    ExecutionRecord execution;
    // TransportFailureCode bits of a run that a region query stopped; the
    // arrays then hold zeros.
    std::uint32_t native_error_flags = 0;
};

// Absorbed irradiance of the two faces of every leaf sample (W m^-2 per band).
struct TurbidLeafRrtResult {
    std::vector<float> top;            // bands x n
    std::vector<float> bottom;         // bands x n
    std::vector<float> direct_top;     // bands x n, sun on the upper face when nothing opaque blocks it
    std::vector<float> direct_bottom;  // bands x n
    std::vector<float> sunlit_probability;  // n, sun transmittance in the first band with sun; 0 when blocked
    ExecutionRecord execution;
    // TransportFailureCode bits of a run that a region query stopped; the
    // arrays then hold zeros.
    std::uint32_t native_error_flags = 0;
};

}  // namespace orvik
