/*
 * Turns a material type and an optional Surface name into the stored model id, and keeps the
 * material list and the energy policy list the same length. add_checked resolves the id, appends
 * through add, then fills the scalar parameters of the new last entry. Compile results come back
 * by position, so no material may be added or removed between a compile and set_compile_results.
 */
#include "core/scene/material.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvik {

std::uint32_t material_surface_model_id(std::int32_t type, std::string_view surface_id) {
    // Another type compiles to no model and every run would take it for black.
    if (!is_material_type(type)) {
        throw std::invalid_argument("add_material: type " + std::to_string(type) +
                                    " is not a material type (0, 1, 11, 13 or 14)");
    }
    if (type == kMaterialRegisteredSurface) {
        const std::uint32_t id = builtin_surface_model_id(surface_id);
        if (id == kNoSurfaceModelId) {
            throw std::invalid_argument("unknown built-in Surface identifier: " + std::string(surface_id));
        }
        return id;
    }
    // Types 0, 1, 11 and 13 are identified by number alone, so a name given with one is refused
    // rather than silently dropped.
    if (!surface_id.empty()) throw std::invalid_argument("surface_id is valid only for a registered Surface");
    return kNoSurfaceModelId;
}

std::int32_t MaterialTable::add(std::int32_t type, std::int32_t spectral_offset, std::int32_t energy_policy,
                                std::uint32_t surface_model_id) {
    SceneMaterial material;
    material.type = type;
    material.surface_model_id = surface_model_id;
    material.spectral_offset = spectral_offset;
    // Reserve both first so that a failed allocation cannot leave the two
    // lists out of step.
    materials_.reserve(materials_.size() + 1);
    energy_policies_.reserve(energy_policies_.size() + 1);
    const auto index = static_cast<std::int32_t>(materials_.size());
    materials_.push_back(material);
    energy_policies_.push_back(energy_policy);
    return index;
}

std::int32_t MaterialTable::add_checked(std::int32_t type, std::int32_t spectral_offset,
                                        std::span<const float> scalar_params, std::int32_t energy_policy,
                                        std::string_view surface_id) {
    // This is the step that rejects bad arguments, so it runs before add; a throw here leaves both
    // lists untouched.
    const std::uint32_t model_id = material_surface_model_id(type, surface_id);
    const std::int32_t index = add(type, spectral_offset, energy_policy, model_id);
    // With three values given, params[0] to params[2] are written and the other five keep the
    // zeros from SceneMaterial's initializer.
    const std::size_t n = std::min<std::size_t>(scalar_params.size(), kMaterialScalarParamCount);
    std::copy_n(scalar_params.begin(), n, materials_.back().params);
    return index;
}

void MaterialTable::set_compile_results(std::span<const SceneMaterial> compiled) {
    if (compiled.size() != materials_.size()) {
        throw std::logic_error("compiled material count differs from the material table");
    }
    // Entry i of the compile belongs to material i. Just these two fields are taken, so type,
    // offset and params stay as they were added.
    for (std::size_t i = 0; i < compiled.size(); ++i) {
        materials_[i].parameter_slot_count = compiled[i].parameter_slot_count;
        materials_[i].closure_index = compiled[i].closure_index;
    }
}

void MaterialTable::clear() {
    materials_.clear();
    energy_policies_.clear();
}

}  // namespace orvik
