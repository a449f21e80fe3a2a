/*
 * Spreads per-element results over the scene's primitives and instances. The arrays are first
 * filled with fallback values; the elements then overwrite the entries they own, in element order,
 * so a later element wins where two name the same entry. An index outside the scene throws before
 * its write, and no partial arrays reach the caller.
 */
#include "physiology/joint_thermal_arrays.h"

#include <cmath>
#include <stdexcept>

namespace orvik::physiology {

// Emission goes with the fourth power of temperature, so the sides are averaged in that power:
// half sunlit at 300 and 320 gives about 310.5, not 310.
float joint_radiative_temperature(const JointThermalPublication& r, std::size_t i) {
    return joint_grey_body_temperature(
        joint_fourth_power_mean(r.sunlit_fraction[i], r.temperature_sunlit[i], r.temperature_shaded[i]));
}

JointThermalArrays joint_thermal_arrays(const JointThermoPhysiologyRequest& q, std::uint64_t n_primitives,
                                        std::uint64_t n_instances, const JointThermalSources& s,
                                        const JointThermalRefusals& refusals) {
    JointThermalArrays out;
    JointStagedThermalArrays& t = out.staged;
    t.primitive_temperature.assign(n_primitives, q.air_temperature);
    t.primitive_emissivity.assign(n_primitives, kJointSurfaceEmissivity);
    const auto publish_primitive = [&](std::size_t i, std::uint64_t primitive, const char* refusal) {
        if (primitive >= n_primitives) throw std::invalid_argument(refusal);
        t.primitive_temperature[primitive] = s.primitive_temperature[i];
        t.primitive_emissivity[primitive] = q.emissivity[i];
    };
    bool terrain_published = false;
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (q.elements[i].is(JointElementRepresentation::mesh)) {
            publish_primitive(i, q.elements[i].local_index, refusals.mesh_primitive);
        } else if (q.elements[i].is(JointElementRepresentation::terrain) && !terrain_published) {
            terrain_published = true;
            for (const std::uint32_t primitive : q.terrain_primitive_indices) {
                publish_primitive(i, primitive, refusals.terrain_primitive);
            }
        }
    }

    out.instance_temperature.assign(n_instances, q.air_temperature);
    t.instance_temperature_sunlit.assign(n_instances, q.air_temperature);
    t.instance_temperature_shaded.assign(n_instances, q.air_temperature);
    // With both sides at air temperature, a fraction of 1 makes an unclaimed instance entirely
    // sunlit without changing its blended temperature.
    t.instance_sunlit_fraction.assign(n_instances, 1.0f);
    t.instance_emissivity.assign(n_instances, kJointInstanceEmissivity);
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (!q.elements[i].is(JointElementRepresentation::turbid)) continue;
        const std::int32_t k = q.transport_instance_ids[i];
        // A Turbid element must have an instance, so -1 is refused here; the ids of other elements
        // are not read.
        if (k < 0 || static_cast<std::uint64_t>(k) >= n_instances) throw std::invalid_argument(refusals.instance);
        out.instance_temperature[k] = s.temperature[i];
        t.instance_temperature_sunlit[k] = s.temperature_sunlit[i];
        t.instance_temperature_shaded[k] = s.temperature_shaded[i];
        t.instance_sunlit_fraction[k] = s.sunlit_fraction[i];
        t.instance_emissivity[k] = q.emissivity[i];
    }
    return out;
}

}  // namespace orvik::physiology
