/*
 * Copies material tables and single materials, member by member, into the fixed layouts the
 * programs read. Table order is kept, so an index into a source table also addresses its packed
 * record.
 */
#include "backends/vulkan/material_records.h"

namespace orvik::vulkan {

std::pair<std::vector<DevicePropertyField>, std::vector<DeviceSurfaceClosure>> pack_property_and_surface_records(
    const std::vector<PropertyField>& fields, const std::vector<SurfaceClosure>& closures) {
    std::pair<std::vector<DevicePropertyField>, std::vector<DeviceSurfaceClosure>> packed;
    for (const PropertyField& f : fields) {
        packed.first.push_back(
            {f.source, f.value_type, f.quantity, f.offset, f.count, f.constant, f.fallback_field, 0});
    }
    for (const SurfaceClosure& c : closures) {
        const int32_t* s = c.slots;
        const int32_t kind = s[surface_slot::kKind];
        const int32_t policy = s[surface_slot::kEnergyPolicy];
        const int32_t extra = s[surface_slot::kRadiationFieldExtra];
        // The kind decides which slots fill the record: water takes 8 to 11 and puts 12 in the
        // last place, RPV takes 4 to 7, and any other kind takes 0 to 2. Places a kind leaves
        // unused hold -1.
        if (kind == kClosureWater) {
            packed.second.push_back({{s[8], s[9], s[10], s[11]}, kind, policy, extra, s[12]});
        } else if (kind == kClosureRpv) {
            packed.second.push_back({{s[4], s[5], s[6], s[7]}, kind, policy, extra, -1});
        } else {
            packed.second.push_back({{s[0], s[1], s[2], -1}, kind, policy, extra, -1});
        }
    }
    // An empty table comes back with size 1, so the packed size must not be used as the number of
    // fields or closures.
    if (packed.first.empty()) packed.first.push_back({});
    if (packed.second.empty()) packed.second.push_back({});
    return packed;
}

std::vector<DeviceThermalClosure> pack_thermal_closure_records(const std::vector<ThermalClosure>& closures) {
    std::vector<DeviceThermalClosure> packed;
    for (const ThermalClosure& c : closures) {
        // The flag becomes a 32-bit 1 or 0, and the three trailing zeros fill out the record.
        packed.push_back({{c.temperature_fields[0], c.temperature_fields[1], c.temperature_fields[2]},
                          c.emissivity_field,
                          c.three_temperature ? 1u : 0u,
                          {0, 0, 0}});
    }
    if (packed.empty()) packed.push_back({});
    return packed;
}

BackwardOpticalMaterialRecord pack_backward_optical_material(const SceneMaterial& material) {
    // Zeroed first, so a member that is not assigned below reaches the device as zero. The
    // parameter loop relies on both arrays holding kMaterialScalarParamCount values.
    BackwardOpticalMaterialRecord r{};
    r.type = material.type;
    r.spectral_offset = material.spectral_offset;
    r.parameter_slot_count = material.parameter_slot_count;
    r.closure_index = material.closure_index;
    for (int i = 0; i < kMaterialScalarParamCount; ++i) r.params[i] = material.params[i];
    r.surface_model_id = material.surface_model_id;
    return r;
}

}  // namespace orvik::vulkan
