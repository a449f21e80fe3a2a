// The registered Lambertian and diffuse-transmitter surfaces of a scene
// resolved once at the start of a run, so that a scatter on one reads its
// band values instead of evaluating its closure (DiffuseSurfaceRecord).
#pragma once

#include "core/device/diffuse_surface_record.h"
#include "core/scene/material.h"
#include "core/scene/scene_tables.h"
#include "core/shading/field_surface.h"
#include "core/shading/material_closure.h"
#include "core/shading/material_tables.h"

#include <cstddef>
#include <cstdint>

#include <span>
#include <vector>

namespace orvik {

// The records of one run and the band values they point into.
struct DiffuseSurfaceTable {
    std::vector<DiffuseSurfaceRecord> records;  // by closure index
    std::vector<float> values;

    // Points `view` at the records and values (valid while this table lives).
    void attach(CompiledMaterialView& view) const;
};

namespace diffuse_surface_detail {

// Returns true when the closure of `material` answers the same at every hit
// of one face and band: a diffuse closure whose fields are all constants.
inline bool resolvable(const MaterialTablesView& view, const SceneMaterial& material) {
    if (material.type != kMaterialRegisteredSurface) return false;
    const std::int32_t model = builtin_surface_model(material.surface_model_id);
    if (model != kSurfaceModelLambertian && model != kSurfaceModelDiffuseTransmitter) return false;
    const SurfaceClosure* closure = view.surface_closure(material.closure_index);
    if (closure == nullptr || closure->slots[surface_slot::kKind] != kClosureKindDiffuse) return false;
    for (int slot = 0; slot < 3; ++slot) {
        const PropertyField* field = view.field(closure->slots[slot]);
        if (field != nullptr && field->source != kFieldSourceConstant) return false;
    }
    return true;
}

}  // namespace diffuse_surface_detail

inline void DiffuseSurfaceTable::attach(CompiledMaterialView& view) const {
    view.diffuse_surfaces = records.data();
    view.diffuse_surface_count = static_cast<std::int32_t>(records.size());
    view.diffuse_values = values.data();
    view.diffuse_value_count = static_cast<std::int64_t>(values.size());
}

// Resolves every material of `materials` that is a registered Lambertian or
// diffuse transmitter whose closure reads constant fields only (no texture,
// no StateField): the values of its lobe, its albedo and the lobe it samples
// from, per face and band, as the general path computes them through `view`
// (which must carry no records itself). Other materials keep the general path.
inline DiffuseSurfaceTable resolve_diffuse_surfaces(const MaterialTablesView& view,
                                                    std::span<const SceneMaterial> materials) {
    DiffuseSurfaceTable table;
    if (view.surface_closure_count <= 0 || view.band_count <= 0) return table;
    MaterialTablesView general = view;
    general.diffuse_surfaces = nullptr;
    general.diffuse_surface_count = 0;
    general.diffuse_values = nullptr;
    general.diffuse_value_count = 0;
    table.records.resize(static_cast<std::size_t>(view.surface_closure_count));
    const ShadingContext site;
    const Vec3f up{0.0f, 0.0f, 1.0f};
    const Vec3f down{0.0f, 0.0f, -1.0f};
    for (const SceneMaterial& material : materials) {
        const std::int32_t c = material.closure_index;
        if (c < 0 || c >= view.surface_closure_count || !diffuse_surface_detail::resolvable(view, material)) continue;
        // Offsets are 32-bit: a table that outgrows them leaves the rest general.
        const std::size_t size = table.values.size() + std::size_t{2} * view.band_count * kDiffuseSurfaceValueCount;
        if (size > static_cast<std::size_t>(INT32_MAX)) break;
        DiffuseSurfaceRecord& r = table.records[static_cast<std::size_t>(c)];
        r.surface_model_id = material.surface_model_id;
        r.values = static_cast<std::int32_t>(table.values.size());
        for (std::uint8_t side = 0; side < 2; ++side) {
            const LobeState lobe = field_scattering_lobe(general, material, site, true, side, 0);
            r.lobe_valid[side] = lobe.valid;
            for (int i = 0; i < 3; ++i) r.lobe[side][i] = lobe.params[i];
            for (std::int32_t band = 0; band < view.band_count; ++band) {
                table.values.push_back(
                    evaluate_field_surface(general, material, band, up, up, side, false, site, true));
                table.values.push_back(
                    evaluate_field_surface(general, material, band, up, down, side, false, site, true));
                table.values.push_back(field_surface_albedo(general, material, band, side, site));
            }
        }
    }
    return table;
}

}  // namespace orvik
