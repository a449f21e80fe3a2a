// The material side of a scene: materials, the spectral parameter table,
// textures and the tables compiled from them. Every scene manager carries one
// and forwards its material, spectral and texture operations to it.
#pragma once

#include "core/material_compile.h"
#include "core/scene/material.h"
#include "core/spectral_parameter_table.h"
#include "core/texture_registry.h"

#include <vector>

namespace orvik {

class SceneMaterials {
public:
    MaterialTable& table() { return table_; }
    const MaterialTable& table() const { return table_; }
    SpectralParameterTable& spectral_parameters() { return spectral_; }
    const SpectralParameterTable& spectral_parameters() const { return spectral_; }
    TextureRegistry& textures() { return textures_; }
    const TextureRegistry& textures() const { return textures_; }

    // Compiles the current materials and bindings into new tables without
    // touching the committed ones (compile_material_tables' errors).
    CompiledMaterialTables compile(std::int32_t band_count, bool thermal_mode) const {
        return compile_material_tables(table_.materials(), table_.energy_policies(), textures_, band_count,
                                       thermal_mode);
    }

    // Makes a successful compile the scene's tables: the materials take their
    // closure indices and slot counts, the three tables are replaced.
    void commit(CompiledMaterialTables&& compiled) {
        table_.set_compile_results(compiled.materials);
        fields_ = std::move(compiled.fields);
        surface_closures_ = std::move(compiled.surface_closures);
        thermal_closures_ = std::move(compiled.thermal_closures);
    }

    // The committed tables; the process StateField rows follow the material
    // rows in the field table, which is why it is writable.
    std::vector<PropertyField>& property_fields() { return fields_; }
    const std::vector<PropertyField>& property_fields() const { return fields_; }
    const std::vector<SurfaceClosure>& surface_closures() const { return surface_closures_; }
    const std::vector<ThermalClosure>& thermal_closures() const { return thermal_closures_; }

    // Drops materials, policies, spectral values, textures, bindings and the
    // compiled tables (the material half of clear_for_reuse).
    void clear() {
        table_.clear();
        spectral_.clear();
        textures_.clear();
        fields_.clear();
        surface_closures_.clear();
        thermal_closures_.clear();
    }

private:
    MaterialTable table_;
    SpectralParameterTable spectral_;
    TextureRegistry textures_;
    std::vector<PropertyField> fields_;
    std::vector<SurfaceClosure> surface_closures_;
    std::vector<ThermalClosure> thermal_closures_;
};

}  // namespace orvik
