/*
 * Compiles scene materials into flat tables of property fields, surface closures and thermal
 * closures. A closure refers to its fields by index, and a spectral field refers to its values by
 * an offset and a count, so no spectral values are copied. For each material,
 * append_material_closure adds one record to both closure tables, filling the one that matches the
 * mode and leaving the other empty. The two tables therefore grow in step, and one closure_index
 * serves both. Texture bindings are resolved last, over the finished tables.
 */
#include "core/material_compile.h"

#include "core/texture_registry.h"

#include <limits>
#include <stdexcept>

namespace orvik {

namespace {

// Describes band_count consecutive values starting at offset; the caller must have checked that
// the range is addressable.
PropertyField spectral_field(std::int32_t q, std::int32_t offset, std::int32_t band_count) {
    PropertyField field;
    field.source = kFieldSourceConstant;
    field.value_type = kFieldValueSpectral;
    field.quantity = static_cast<std::uint32_t>(q);
    field.offset = offset;
    field.count = static_cast<std::uint32_t>(band_count);
    return field;
}

// The value sits in the field itself, so the offset is -1 and the count 1. The value type is
// passed in because temperatures are scalar while the zero transmittance of an opaque material is
// spectral.
PropertyField constant_field(std::uint32_t value_type, std::int32_t q, float value) {
    PropertyField field;
    field.source = kFieldSourceConstant;
    field.value_type = value_type;
    field.quantity = static_cast<std::uint32_t>(q);
    field.offset = -1;
    field.count = 1;
    field.constant = value;
    return field;
}

// Hands back an index rather than a pointer, since a later append may reallocate the vector.
std::int32_t append_field(std::vector<PropertyField>& fields, const PropertyField& field) {
    fields.push_back(field);
    return static_cast<std::int32_t>(fields.size() - 1);
}

// Offset of block `k` of a material (blocks_fit has checked that it fits).
std::int32_t block_offset(std::int32_t b, std::int32_t n, int k) {
    // Block 2 of a material at offset 10 with 4 bands starts at 10 + 2 * 4 = 18. The arithmetic is
    // done in 64 bits and narrowed at the end.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(b) + static_cast<std::int64_t>(k) * n);
}

// Returns true when `blocks` blocks of n values from b stay addressable by
// 32-bit element offsets; a material past that has no model rather than
// offsets that wrap around into other materials' values.
bool blocks_fit(std::int32_t b, std::int32_t n, int blocks) {
    // The left side is the index of the last value, so a material may end exactly at the limit.
    // From offset 2147483640 with 4 bands, two blocks end at 2147483647 and fit, while three do
    // not.
    return static_cast<std::int64_t>(b) + static_cast<std::int64_t>(blocks) * n - 1 <=
           std::numeric_limits<std::int32_t>::max();
}

// Returns the number of spectral blocks a material's optical model reads.
int optical_block_count(std::int32_t type, std::uint32_t surface_model_id) {
    // The counts must agree with the blocks that the field builders below address, because
    // blocks_fit is their only range check. Types and ids without their own case count as one
    // block.
    if (type == kMaterialRegisteredSurface) {
        switch (surface_model_id) {
            case kSurfaceDiffuseTransmitterId: return 3;
            case kSurfaceRpvId: return 4;
            case kSurfaceWaterId: return 5;
            default: return 1;
        }
    }
    return type == kMaterialDiffuseTransmitter ? 3 : type == kMaterialRpv ? 4 : 1;
}

// Diffuse reflection and transmission: reflectance front and back, transmittance.
void diffuse_fields(bool one_sided_block, std::int32_t b, std::int32_t n, std::vector<PropertyField>& fields,
                    SurfaceClosure& closure) {
    if (one_sided_block) {
        // Opaque, the same reflectance on both faces.
        closure.slots[surface_slot::kFrontReflectance] =
            append_field(fields, spectral_field(quantity::kFrontReflectance, b, n));
        closure.slots[surface_slot::kBackReflectance] =
            append_field(fields, spectral_field(quantity::kBackReflectance, b, n));
        // A one-block material has no transmittance values to point at, so the field carries a
        // constant zero instead of an offset past its block.
        closure.slots[surface_slot::kTransmittance] =
            append_field(fields, constant_field(kFieldValueSpectral, quantity::kTransmittance, 0.0f));
    } else {
        // The three blocks lie one after another: from offset 0 with 4 bands, front reflectance
        // takes 0 to 3, back reflectance 4 to 7 and transmittance 8 to 11.
        closure.slots[surface_slot::kFrontReflectance] =
            append_field(fields, spectral_field(quantity::kFrontReflectance, b, n));
        closure.slots[surface_slot::kBackReflectance] =
            append_field(fields, spectral_field(quantity::kBackReflectance, block_offset(b, n, 1), n));
        closure.slots[surface_slot::kTransmittance] =
            append_field(fields, spectral_field(quantity::kTransmittance, block_offset(b, n, 2), n));
    }
    closure.slots[surface_slot::kKind] = kClosureDiffuse;
}

// One index k steps through slot, quantity code and block together, so the four slots and the four
// codes must each be consecutive and in the order of the blocks.
void rpv_fields(std::int32_t b, std::int32_t n, std::vector<PropertyField>& fields, SurfaceClosure& closure) {
    for (int k = 0; k < 4; ++k) {
        closure.slots[surface_slot::kRpvFirst + k] =
            append_field(fields, spectral_field(quantity::kRpvRho0 + k, block_offset(b, n, k), n));
    }
    closure.slots[surface_slot::kKind] = kClosureRpv;
}

// Works as rpv_fields does, with five blocks; from offset 0 with 3 bands the last one starts at
// 12.
void water_fields(std::int32_t b, std::int32_t n, std::vector<PropertyField>& fields, SurfaceClosure& closure) {
    for (int k = 0; k < 5; ++k) {
        closure.slots[surface_slot::kWaterFirst + k] =
            append_field(fields, spectral_field(quantity::kWaterSpecularWeight + k, block_offset(b, n, k), n));
    }
    closure.slots[surface_slot::kKind] = kClosureWater;
}

}  // namespace

// Appends a closure and returns its index, or returns -1 before anything is appended, so a refusal
// leaves both vectors unchanged. Temperatures two and three are tested only when three_temperature
// is set.
std::int32_t build_thermal_closure(std::int32_t spectral_offset, std::int32_t band_count, float t1, float t2, float t3,
                                   bool three_temperature, std::vector<PropertyField>& fields,
                                   std::vector<ThermalClosure>& output) {
    // Written so that NaN temperatures count as missing.
    if (spectral_offset < 0 || band_count <= 0 || !blocks_fit(spectral_offset, band_count, 1) || !(t1 > 0.0f) ||
        (three_temperature && (!(t2 > 0.0f) || !(t3 > 0.0f)))) {
        return -1;
    }
    ThermalClosure closure = empty_thermal_closure();
    // With a single temperature all three indices name the same field, so each temperature slot is
    // still valid. Such a closure adds two fields, a three-temperature one adds four.
    const std::int32_t k1 = append_field(fields, constant_field(kFieldValueScalar, quantity::kTemperature, t1));
    std::int32_t k2 = k1;
    std::int32_t k3 = k1;
    if (three_temperature) {
        k2 = append_field(fields, constant_field(kFieldValueScalar, quantity::kTemperature, t2));
        k3 = append_field(fields, constant_field(kFieldValueScalar, quantity::kTemperature, t3));
    }
    const std::int32_t k4 = append_field(fields, spectral_field(quantity::kEmissivity, spectral_offset, band_count));
    closure.temperature_fields[0] = k1;
    closure.temperature_fields[1] = k2;
    closure.temperature_fields[2] = k3;
    closure.emissivity_field = k4;
    closure.three_temperature = three_temperature ? 1 : 0;
    output.push_back(closure);
    return static_cast<std::int32_t>(output.size() - 1);
}

// Fills a closure that the caller owns and does not add it to a table. All tests come before the
// first append, so a false result leaves fields and closure as they were.
bool append_surface_model_fields(std::uint32_t surface_model_id, std::int32_t spectral_offset, std::int32_t band_count,
                                 std::vector<PropertyField>& fields, SurfaceClosure& closure,
                                 std::int32_t energy_policy) {
    if (spectral_offset < 0 || band_count <= 0 || !is_builtin_surface_model_id(surface_model_id) ||
        !blocks_fit(spectral_offset, band_count, optical_block_count(kMaterialRegisteredSurface, surface_model_id))) {
        return false;
    }
    switch (surface_model_id) {
        case kSurfaceLambertianId: diffuse_fields(true, spectral_offset, band_count, fields, closure); break;
        case kSurfaceDiffuseTransmitterId: diffuse_fields(false, spectral_offset, band_count, fields, closure); break;
        case kSurfaceRpvId: rpv_fields(spectral_offset, band_count, fields, closure); break;
        // A built-in id without a case of its own ends up here and gets the five water fields. A
        // new id therefore needs a case here and in optical_block_count.
        default: water_fields(spectral_offset, band_count, fields, closure); break;
    }
    closure.slots[surface_slot::kEnergyPolicy] = energy_policy;
    return true;
}

std::int32_t build_surface_closure(std::int32_t type, std::uint32_t surface_model_id, std::int32_t spectral_offset,
                                   std::int32_t band_count, std::vector<PropertyField>& fields,
                                   std::vector<SurfaceClosure>& output, std::int32_t energy_policy) {
    if (spectral_offset < 0 || band_count <= 0 ||
        !blocks_fit(spectral_offset, band_count, optical_block_count(type, surface_model_id))) {
        return -1;
    }
    // The closure is built locally and pushed only on success, so -1 means that output did not
    // grow.
    SurfaceClosure closure = empty_surface_closure();
    switch (type) {
        case kMaterialLambertian: diffuse_fields(true, spectral_offset, band_count, fields, closure); break;
        case kMaterialDiffuseTransmitter: diffuse_fields(false, spectral_offset, band_count, fields, closure); break;
        case kMaterialRpv: rpv_fields(spectral_offset, band_count, fields, closure); break;
        case kMaterialRegisteredSurface:
            // Repeats the range test made above and additionally refuses an id that is not built
            // in.
            if (!append_surface_model_fields(surface_model_id, spectral_offset, band_count, fields, closure,
                                             energy_policy)) {
                return -1;
            }
            break;
        default: return -1;
    }
    // Needed for the types that do not pass through append_surface_model_fields; for a registered
    // surface it writes the same value again.
    closure.slots[surface_slot::kEnergyPolicy] = energy_policy;
    output.push_back(closure);
    return static_cast<std::int32_t>(output.size() - 1);
}

// These counts are not those of optical_block_count: kMaterialRpv has 5 slots but reads 4 blocks,
// and an unknown registered id has 0 slots but counts as 1 block.
std::int32_t material_parameter_slot_count(std::int32_t type, std::uint32_t surface_model_id) {
    switch (type) {
        case kMaterialDiffuseTransmitter: return 3;
        case kMaterialRpv: return 5;
        case kMaterialRegisteredSurface:
            switch (surface_model_id) {
                case kSurfaceLambertianId: return 1;
                case kSurfaceDiffuseTransmitterId: return 3;
                case kSurfaceRpvId: return 4;
                case kSurfaceWaterId: return 5;
                default: return 0;
            }
        default: return 1;
    }
}

std::int32_t append_material_closure(SceneMaterial& material, std::int32_t band_count, bool thermal_mode,
                                     std::vector<PropertyField>& fields, std::vector<SurfaceClosure>& surface_closures,
                                     std::vector<ThermalClosure>& thermal_closures, std::int32_t energy_policy) {
    // Tables of different length have no common next index, so the call returns -1 without
    // touching the material or a table.
    if (surface_closures.size() != thermal_closures.size()) return -1;
    const auto r = static_cast<std::int32_t>(surface_closures.size());
    if (thermal_mode) {
        material.parameter_slot_count = 1;
        // The empty record keeps this table level with the thermal one, so that the same index
        // fits both.
        surface_closures.push_back(empty_surface_closure());
        // Other material types get an empty thermal closure in this mode.
        const bool lambertian =
            material.type == kMaterialLambertian ||
            (material.type == kMaterialRegisteredSurface && material.surface_model_id == kSurfaceLambertianId);
        // Building into a temporary vector lets a refusal show up as an empty vector. An empty
        // record then takes its place, where skipping the entry would shift the indices of later
        // materials.
        std::vector<ThermalClosure> built;
        if (lambertian) {
            const float* p = material.params;
            // Three temperatures are used only when the second and third are both positive.
            // Parameters 2 to 4 of 300, 310 and 0 give a closure with the single temperature 300.
            build_thermal_closure(material.spectral_offset, band_count, p[2], p[3], p[4], p[3] > 0.0f && p[4] > 0.0f,
                                  fields, built);
        }
        thermal_closures.push_back(built.empty() ? empty_thermal_closure() : built.front());
    } else {
        material.parameter_slot_count = material_parameter_slot_count(material.type, material.surface_model_id);
        thermal_closures.push_back(empty_thermal_closure());
        std::vector<SurfaceClosure> built;
        // The returned index refers to the temporary vector and is ignored; whether that vector is
        // empty tells if a model was built.
        build_surface_closure(material.type, material.surface_model_id, material.spectral_offset, band_count, fields,
                              built, energy_policy);
        surface_closures.push_back(built.empty() ? empty_surface_closure() : built.front());
    }
    // The index is set even when both records are empty, so a valid index does not prove that the
    // material has a model.
    material.closure_index = r;
    return r;
}

CompiledMaterialTables compile_material_tables(std::span<const SceneMaterial> materials,
                                               std::span<const std::int32_t> energy_policies,
                                               const TextureRegistry& textures, std::int32_t band_count,
                                               bool thermal_mode) {
    CompiledMaterialTables out;
    // Works on a copy, because the loop writes slot counts and closure indices into the materials.
    out.materials.assign(materials.begin(), materials.end());
    for (std::size_t i = 0; i < out.materials.size(); ++i) {
        // Each material needs its own policy entry, while surplus entries are ignored. The test
        // also applies in thermal mode, which does not use the policy.
        if (i >= energy_policies.size()) throw std::out_of_range("invalid vector subscript");
        // The result can be ignored: both closure tables start empty and gain one record per call,
        // so their sizes agree and the index equals i.
        append_material_closure(out.materials[i], band_count, thermal_mode, out.fields, out.surface_closures,
                                out.thermal_closures, energy_policies[i]);
    }
    // Has to follow the loop, since it is handed the closure indices and fields of all materials
    // at once.
    textures.resolve_bindings(out.materials, out.fields, out.surface_closures, out.thermal_closures);
    return out;
}

}  // namespace orvik
