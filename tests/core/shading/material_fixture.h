// Test fixture: the material side of a scene (materials, spectral table,
// textures, StateField rows) compiled the way a backend compiles it, and the
// view the CPU material functions read.
#pragma once

#include "core/shading/material_tables.h"
#include "core/material_compile.h"
#include "core/texture_registry.h"

#include <vector>

namespace orvik::test {

// A test fills the inputs, calls compile(), then takes a view(). The view holds raw pointers into
// this object's vectors, tables and textures, so the fixture must outlive it, and growing a vector
// or compiling again can leave an earlier view dangling.
struct MaterialFixture {
    std::int32_t bands = 1;
    bool thermal_mode = false;
    std::vector<float> params;
    std::vector<float> band_wavelengths;
    MaterialTable materials;
    TextureRegistry textures;
    CompiledMaterialTables compiled;
    std::vector<turbid::StateFieldResource> state_rows;
    std::vector<float> state_values;
    bool constant_profile = false;
    std::int32_t published_temperature_field = -1;

    // Records the material in the table only; the compiled rows stay as they were until compile()
    // runs again.
    std::int32_t add(std::int32_t type, std::int32_t offset, std::vector<float> scalars = {}, std::int32_t policy = 0,
                     const char* surface = "") {
        return materials.add_checked(type, offset, scalars, policy, surface);
    }
    // Replaces all of compiled from the current materials, energy policies, textures, bands and
    // thermal_mode, so it has to run after the last change to them.
    void compile() {
        compiled =
            compile_material_tables(materials.materials(), materials.energy_policies(), textures, bands, thermal_mode);
    }
    // A negative i becomes a huge size_t, so at() rejects it as out of range. The reference is
    // good until the next compile().
    const SceneMaterial& material(std::int32_t i) const { return compiled.materials.at(static_cast<size_t>(i)); }

    MaterialTablesView view() const {
        MaterialTablesView v;
        v.params = SpectralParamsView{params.data(), static_cast<std::int64_t>(params.size())};
        v.fields = compiled.fields.data();
        v.field_count = static_cast<std::int32_t>(compiled.fields.size());
        v.surface_closures = compiled.surface_closures.data();
        v.surface_closure_count = static_cast<std::int32_t>(compiled.surface_closures.size());
        v.thermal_closures = compiled.thermal_closures.data();
        v.thermal_closure_count = static_cast<std::int32_t>(compiled.thermal_closures.size());
        v.textures.resources = textures.resources().data();
        v.textures.resource_count = static_cast<std::int32_t>(textures.size());
        v.textures.values = textures.values().data();
        v.textures.value_count = static_cast<std::int64_t>(textures.values().size());
        v.textures.wavelengths = textures.wavelengths().data();
        v.textures.wavelength_count = static_cast<std::int64_t>(textures.wavelengths().size());
        v.textures.validity = textures.validity().data();
        v.textures.validity_count = static_cast<std::int64_t>(textures.validity().size());
        // State rows and values go in as the test set them, without passing through compile(), so
        // a change to them needs only a new view.
        v.state_fields.resources = state_rows.data();
        v.state_fields.resource_count = static_cast<std::int32_t>(state_rows.size());
        v.state_fields.values = state_values.data();
        v.state_fields.value_count = static_cast<std::int64_t>(state_values.size());
        // The band count comes from bands, not from the wavelength list: with the defaults the
        // view reports 1 band and 0 wavelengths.
        v.band_count = bands;
        v.band_wavelengths_nm = band_wavelengths.data();
        v.band_wavelength_count = static_cast<std::int32_t>(band_wavelengths.size());
        v.constant_profile = constant_profile ? 1 : 0;
        v.published_temperature_field = published_temperature_field;
        return v;
    }
};

}  // namespace orvik::test
