// Case and result records of the energy-balance twins (face optics,
// grey-body emission), read by C++ and GLSL alike.
#ifndef ORVIK_TESTS_ENERGY_BALANCE_TWIN_RECORDS_H
#define ORVIK_TESTS_ENERGY_BALANCE_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
#endif

struct EnergyBalanceTwinCase {
    float reflectance;  // clamped_face_optics
    float transmittance;
    float emissivity;  // grey_body_radiance
    float temperature_k;
};

struct EnergyBalanceTwinResult {
    float reflectance;
    float transmittance;
    float radiance;
    float unused;
};

#ifdef __cplusplus
static_assert(sizeof(EnergyBalanceTwinCase) == 16 && sizeof(EnergyBalanceTwinResult) == 16);
}  // namespace orvik::vulkan::twins
#endif

#endif
