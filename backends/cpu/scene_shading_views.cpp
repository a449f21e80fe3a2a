/*
 * Flattens the scene's material, emission and fluorescence inputs into plain structs for the CPU
 * shading functions. Large tables are passed as a pointer with a count, while small settings such
 * as offsets, sizes and directions are copied by value. The material and emission views both take
 * their spectral parameters through one helper, so an offset stored in either refers to the same
 * table. The process field rows tie the state fields to the property fields: a row is an index
 * that a reader looks up in the material view.
 */
#include "backends/cpu/scene_shading_views.h"

namespace orvik::embree {
namespace {

SpectralParamsView params_of(const EmbreeSceneManager& scene) {
    const auto& values = scene.materials().spectral_parameters().values();
    return SpectralParamsView{values.data(), static_cast<std::int64_t>(values.size())};
}

}  // namespace

MaterialTablesView material_tables_view(const EmbreeSceneManager& scene) {
    const SceneMaterials& m = scene.materials();
    MaterialTablesView v;
    v.params = params_of(scene);
    // Each pointer is paired with the size of its own table, because the accessors of
    // MaterialTablesView return null for an index at or past the count.
    v.fields = m.property_fields().data();
    v.field_count = static_cast<std::int32_t>(m.property_fields().size());
    v.surface_closures = m.surface_closures().data();
    v.surface_closure_count = static_cast<std::int32_t>(m.surface_closures().size());
    v.thermal_closures = m.thermal_closures().data();
    v.thermal_closure_count = static_cast<std::int32_t>(m.thermal_closures().size());
    const TextureRegistry& t = m.textures();
    v.textures.resources = t.resources().data();
    v.textures.resource_count = static_cast<std::int32_t>(t.size());
    v.textures.values = t.values().data();
    v.textures.value_count = static_cast<std::int64_t>(t.values().size());
    v.textures.wavelengths = t.wavelengths().data();
    v.textures.wavelength_count = static_cast<std::int64_t>(t.wavelengths().size());
    v.textures.validity = t.validity().data();
    v.textures.validity_count = static_cast<std::int64_t>(t.validity().size());
    const ScenePrimitiveInputs& inputs = scene.primitive_inputs();
    const turbid::StateFieldRegistry& registry = inputs.process_table().registry();
    v.state_fields.resources = registry.resources().data();
    v.state_fields.resource_count = static_cast<std::int32_t>(registry.resources().size());
    v.state_fields.values = registry.values().data();
    v.state_fields.value_count = static_cast<std::int64_t>(registry.values().size());
    v.band_count = scene.num_bands();
    // The count comes from the wavelength list and not from num_bands, so band_wavelength stays
    // inside the list. With 4 bands and 3 wavelengths, band 3 yields 0.
    v.band_wavelengths_nm = inputs.band_wavelengths().data();
    v.band_wavelength_count = static_cast<std::int32_t>(inputs.band_wavelengths().size());
    v.constant_profile = 0;
    const auto& rows = inputs.process_field_rows();
    const std::int32_t temperature_row =
        rows[static_cast<std::size_t>(turbid::ProcessStateFieldSlotId::temperature)];
    // A row past the property fields counts as not published. With 12 fields, row 11 is kept and
    // row 12 becomes -1; a negative row passes through, and field() returns null for it.
    v.published_temperature_field = temperature_row < v.field_count ? temperature_row : -1;
    return v;
}

EmissionSceneView emission_scene_view(const EmbreeSceneManager& scene) {
    EmissionSceneView v;
    v.params = params_of(scene);
    const SceneEmitter& emitter = scene.emitter();
    // The components are copied as stored, without normalising them here.
    v.sun_direction = Vec3f{emitter.direction[0], emitter.direction[1], emitter.direction[2]};
    v.sun_spectral_offset = emitter.spectral_offset;
    const SkySettings& sky = scene.sky();
    v.sky.isotropic_offset = sky.isotropic_offset;
    v.sky.directional_offset = sky.directional_offset;
    v.sky.hosek_wilkie_offset = sky.hosek_wilkie_offset;
    v.sky.hosek_wilkie_sun = Vec3f{sky.hw_sun_direction[0], sky.hw_sun_direction[1], sky.hw_sun_direction[2]};
    const RepetitionSettings& rep = scene.repetition();
    v.num_repetitions = rep.num_repetitions;
    v.scene_x_size = rep.scene_x_size;
    v.scene_y_size = rep.scene_y_size;
    v.measurement_plane_height = scene.measurement_plane_height();
    v.bounds_min = load_vec3(scene.bounds_min().data());
    v.bounds_max = load_vec3(scene.bounds_max().data());
    return v;
}

FluorescenceInputsView fluorescence_inputs_view(const EmbreeSceneManager& scene) {
    const ScenePrimitiveInputs& inputs = scene.primitive_inputs();
    FluorescenceInputsView v;
    const auto& sided = inputs.primitive_sif_spectra_sided();
    // An empty table leaves the pointer and count at the view's defaults, so the result of data()
    // on an empty container is not used.
    if (!sided.empty()) {
        v.sided_spectra = sided.data();
        v.sided_count = static_cast<std::int64_t>(sided.size());
    }
    v.sif_bands = inputs.n_sif_bands();
    v.n_primitives = scene.n_primitives();
    v.source_index = inputs.fluorescence_matrix_set_id();
    const auto& rows = inputs.process_field_rows();
    using Slot = turbid::ProcessStateFieldSlotId;
    // These rows are handed on unchanged; unlike the temperature row above, they are not compared
    // with the field count here.
    v.absorption_partition_field = rows[static_cast<std::size_t>(Slot::absorption_partition)];
    v.fluorescence_yield_field = rows[static_cast<std::size_t>(Slot::fluorescence_yield)];
    v.sif_normal_field = rows[static_cast<std::size_t>(Slot::sif_normal_face)];
    v.sif_reverse_field = rows[static_cast<std::size_t>(Slot::sif_reverse_face)];
    return v;
}

}  // namespace orvik::embree
