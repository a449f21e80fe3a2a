// Case and result records of the plant-process element twins, read by C++
// and GLSL alike.
#ifndef ORVIK_TESTS_PLANT_ELEMENT_TWIN_RECORDS_H
#define ORVIK_TESTS_PLANT_ELEMENT_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
#endif

#define PLANT_TWIN_MAX_BANDS 4

// One element: its absorbed PAR over n_bands, then its sunlit and shaded
// leaves with a material (LeafPhotosynthesisInput's fields without apar and
// temperature) at two temperatures.
struct PlantElementTwinCase {
    float wavelengths[PLANT_TWIN_MAX_BANDS];
    float top[PLANT_TWIN_MAX_BANDS];
    float bottom[PLANT_TWIN_MAX_BANDS];
    float direct[PLANT_TWIN_MAX_BANDS];
    float selected_top[PLANT_TWIN_MAX_BANDS];
    float selected_bottom[PLANT_TWIN_MAX_BANDS];
    float selected_direct[PLANT_TWIN_MAX_BANDS];
    float driver_fraction[PLANT_TWIN_MAX_BANDS];
    int n_bands;
    uint selected;
    uint is_active;
    float sunlit_fraction;
    float co2;
    float relative_humidity;
    float vcmax25;
    float jmax25;
    float rd25;
    float ball_berry_slope;
    float ball_berry_intercept;
    float quantum_yield;
    int max_iterations;
    float tolerance;
    uint formulation;
    float pressure;
    float oxygen;
    float vapor_pressure;
    float t_sunlit;
    float t_shaded;
    uint fluorescent;
};

// AbsorbedParElementOutputs, then SunlitShadedPhotosynthesis.
struct PlantElementTwinResult {
    float apar;
    float apar_total;
    float apar_sunlit;
    float apar_shaded;
    float apar_total_sunlit;
    float apar_total_shaded;
    float an;
    float gs;
    float phi_f;
    float an_sunlit;
    float an_shaded;
    uint converged;
};

#ifdef __cplusplus
static_assert(sizeof(PlantElementTwinCase) == 8 * 16 + 21 * 4 && sizeof(PlantElementTwinResult) == 48);
}  // namespace orvik::vulkan::twins
#endif

#endif
