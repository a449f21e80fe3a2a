// The optical turbid medium record, in the subset of C++ and GLSL that both
// compile (see shared_record.h): 101 four-byte words that every backend
// uploads unchanged.
#ifndef ORVIK_CORE_DEVICE_OPTICAL_TURBID_MEDIUM_RECORD_H
#define ORVIK_CORE_DEVICE_OPTICAL_TURBID_MEDIUM_RECORD_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik {
#endif

// One projection entry per whole degree of view zenith, 0 to 90.
const int kProjectionTableSize = 91;

// medium_kind of a homogeneous medium; every other value is vegetation.
const int kMediumKindHomogeneous = 1;
const int kMediumKindVegetation = 0;

struct OpticalTurbidMediumRecord {
    float leaf_area_density ORVIK_INIT(0.0f);           // m^2 leaf per m^3; 0 when homogeneous
    float leaf_characteristic_length ORVIK_INIT(0.0f);  // m, hotspot leaf size; 0 when homogeneous
    int leaf_angle_type ORVIK_INIT(0);                  // 0 to 5
    int orientation ORVIK_INIT(1);                      // -1 or 1
    int material_id ORVIK_INIT(-1);                     // material whose meshes bound the medium, -1 none
    float projection_g[kProjectionTableSize] ORVIK_INIT({});  // G at view zenith j degrees
    int medium_kind ORVIK_INIT(kMediumKindVegetation);
    int homogeneous_spectral_offset ORVIK_INIT(0);  // element offset in the spectral parameter table
    float homogeneous_temperature ORVIK_INIT(0.0f);  // K
    float extinction_majorant ORVIK_INIT(0.0f);      // 1/m
    float maximum_scattering ORVIK_INIT(0.0f);       // 1/m, <= extinction_majorant
};

#ifdef __cplusplus
}  // namespace orvik
#endif

#endif
