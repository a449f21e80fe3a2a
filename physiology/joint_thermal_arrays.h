// The thermal arrays a joint solve hands its longwave transport and, once
// published, the scene: per scene primitive the temperature and emissivity
// of the mesh or terrain element on it, per scene instance the sides of the
// Turbid element it carries; every other entry is a grey body at the air's
// temperature.
#pragma once

#include "physiology/device/joint_exchange.h"
#include "physiology/joint_request.h"
#include "physiology/joint_result.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik::physiology {

// Emissivity of the primitives and instances no element speaks for.
inline constexpr float kJointSurfaceEmissivity = 0.96f;
inline constexpr float kJointInstanceEmissivity = 0.98f;

// The temperature of a grey body radiating as element i of the result does.
float joint_radiative_temperature(const JointThermalPublication& result, std::size_t i);

// Per element, the values it publishes.
struct JointThermalSources {
    std::span<const float> primitive_temperature;  // of its primitives
    std::span<const float> temperature;  // combined, for the instance record
    std::span<const float> temperature_sunlit, temperature_shaded, sunlit_fraction;
};

// std::invalid_argument texts for an index outside the scene.
struct JointThermalRefusals {
    const char* mesh_primitive;
    const char* terrain_primitive;
    const char* instance;
};

struct JointThermalArrays {
    JointStagedThermalArrays staged;
    std::vector<float> instance_temperature;  // combined
};

// The first terrain element speaks for every terrain primitive.
JointThermalArrays joint_thermal_arrays(const JointThermoPhysiologyRequest& request, std::uint64_t n_primitives,
                                        std::uint64_t n_instances, const JointThermalSources& sources,
                                        const JointThermalRefusals& refusals);

}  // namespace orvik::physiology
