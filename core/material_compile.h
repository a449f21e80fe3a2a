// The material compile: materials and texture bindings in, the PropertyField,
// SurfaceClosure and ThermalClosure tables that kernels read out.
//
// A bad material never fails the compile; it gets an empty closure of the
// missing kind and the kernels treat it as having no model. Only texture
// bindings can fail it (TextureRegistry::resolve_bindings).
#pragma once

#include "core/device/property_field.h"
#include "core/scene/material.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvik {

class TextureRegistry;

// Appends the thermal fields of a material to `fields` and its closure to
// `output`; returns the closure's index in `output`, or -1 (nothing appended)
// when spectral_offset < 0, band_count <= 0, t1 <= 0, or the three-temperature
// flag is set and t2 or t3 <= 0. Temperatures in K.
std::int32_t build_thermal_closure(std::int32_t spectral_offset, std::int32_t band_count, float t1, float t2, float t3,
                                   bool three_temperature, std::vector<PropertyField>& fields,
                                   std::vector<ThermalClosure>& output);

// Appends the fields of a registered Surface model to `fields` and writes
// them, the energy policy and the closure kind into `closure`. Returns false,
// appending nothing, when spectral_offset < 0, band_count <= 0 or the id is
// not a built-in Surface.
bool append_surface_model_fields(std::uint32_t surface_model_id, std::int32_t spectral_offset, std::int32_t band_count,
                                 std::vector<PropertyField>& fields, SurfaceClosure& closure,
                                 std::int32_t energy_policy);

// Appends the optical fields of a material to `fields` and its closure to
// `output`; returns the closure's index in `output`, or -1 when the material
// has no optical model (nothing appended).
std::int32_t build_surface_closure(std::int32_t type, std::uint32_t surface_model_id, std::int32_t spectral_offset,
                                   std::int32_t band_count, std::vector<PropertyField>& fields,
                                   std::vector<SurfaceClosure>& output, std::int32_t energy_policy);

// Returns the parameter slot count of a material outside thermal mode: type
// 13: 3; type 1: 5; type 14 by model (lambertian 1, diffuse transmitter 3,
// RPV 4, water 5, other 0); any other type 1.
std::int32_t material_parameter_slot_count(std::int32_t type, std::uint32_t surface_model_id);

// Appends one surface and one thermal closure for `material` (one of them
// empty, by thermal mode) and sets its parameter_slot_count and
// closure_index. Returns the closure index, or -1 when the two closure tables
// differ in length (nothing changes then).
std::int32_t append_material_closure(SceneMaterial& material, std::int32_t band_count, bool thermal_mode,
                                     std::vector<PropertyField>& fields, std::vector<SurfaceClosure>& surface_closures,
                                     std::vector<ThermalClosure>& thermal_closures, std::int32_t energy_policy);

// The outcome of a compile, ready to be swapped into a scene.
struct CompiledMaterialTables {
    std::vector<SceneMaterial> materials;  // copies with parameter_slot_count and closure_index set
    std::vector<PropertyField> fields;
    std::vector<SurfaceClosure> surface_closures;
    std::vector<ThermalClosure> thermal_closures;
};

// Compiles every material in order, then resolves the texture bindings, into
// new tables; the inputs are not changed, so a throw leaves the scene's
// previous tables in place. Throws std::out_of_range "invalid vector
// subscript" when a material has no energy policy, and resolve_bindings'
// errors.
CompiledMaterialTables compile_material_tables(std::span<const SceneMaterial> materials,
                                               std::span<const std::int32_t> energy_policies,
                                               const TextureRegistry& textures, std::int32_t band_count,
                                               bool thermal_mode);

}  // namespace orvik
