/*
 * Gathers the pointers, counts, offsets and field rows of a scene's tables into the small views
 * that shading functions read. The view builders do not depend on one another, and process-state
 * fields are found through one slot-to-row lookup. RunSceneTables uses the material view to
 * resolve the diffuse surfaces once, then attaches them to its own copy of the tables.
 */
#include "backends/cpu/scene/scene_shading_views.h"

#include <algorithm>
#include <span>

namespace orvik::embree {
namespace {

// The slot id is itself the index and is not range-checked, so process_field_rows must have an
// entry for each slot asked for.
int32_t field_row(const SceneTables& t, turbid::ProcessStateFieldSlotId slot) {
    return t.process_field_rows[static_cast<std::size_t>(slot)];
}

}  // namespace

MaterialTablesView material_tables_view(const SceneTables& t) {
    MaterialTablesView v;
    v.params = SpectralParamsView{t.spectral_params, t.spectral_param_count};
    // Assigns only the base-class part of v; the members that MaterialTablesView adds are set
    // separately.
    static_cast<CompiledMaterialView&>(v) = t.compiled;
    v.constant_profile = 0;
    const int32_t temperature_row = field_row(t, turbid::ProcessStateFieldSlotId::temperature);
    // A row at or past the field count becomes -1: with 3 fields, row 2 stays 2 and row 3 gives
    // -1. A negative row passes through as it is.
    v.published_temperature_field = temperature_row < v.field_count ? temperature_row : -1;
    return v;
}

// The initialisers run in declaration order, diffuse_ before tables_, so the first one must read
// the parameter and not tables_. Clamping the material count at 0 keeps a negative count from
// turning into a huge span length.
RunSceneTables::RunSceneTables(const SceneTables& scene)
    : diffuse_(
          resolve_diffuse_surfaces(material_tables_view(scene),
                                   std::span<const SceneMaterial>(
                                       scene.materials, static_cast<std::size_t>(std::max(scene.material_count, 0))))),
      tables_(scene) {
    // Waits for the body because both members must exist, and works on the copy's compiled view,
    // not the caller's.
    diffuse_.attach(tables_.compiled);
}

EmissionSceneView emission_scene_view(const SceneTables& t) {
    EmissionSceneView v;
    v.params = SpectralParamsView{t.spectral_params, t.spectral_param_count};
    v.sun_direction = Vec3f{t.emitter.direction[0], t.emitter.direction[1], t.emitter.direction[2]};
    v.sun_spectral_offset = t.emitter.spectral_offset;
    v.sky.isotropic_offset = t.sky.isotropic_offset;
    v.sky.directional_offset = t.sky.directional_offset;
    v.sky.hosek_wilkie_offset = t.sky.hosek_wilkie_offset;
    v.sky.hosek_wilkie_sun = load_vec3(t.sky.hw_sun_direction.data());
    v.num_repetitions = t.repetition.num_repetitions;
    v.scene_x_size = t.repetition.scene_x_size;
    v.scene_y_size = t.repetition.scene_y_size;
    v.bounds_min = load_vec3(t.bounds_min.data());
    v.bounds_max = load_vec3(t.bounds_max.data());
    return v;
}

FluorescenceInputsView fluorescence_inputs_view(const SceneTables& t) {
    FluorescenceInputsView v;
    // With no spectra the table's count is not copied either, so it cannot end up beside a null
    // pointer.
    if (t.sided_sif_spectra != nullptr) {
        v.sided_spectra = t.sided_sif_spectra;
        v.sided_count = t.sided_sif_spectrum_count;
    }
    v.sif_bands = t.sif_bands;
    v.n_primitives = t.primitive_count;
    v.source_index = t.fluorescence_matrix_set_id;
    using Slot = turbid::ProcessStateFieldSlotId;
    v.absorption_partition_field = field_row(t, Slot::absorption_partition);
    v.fluorescence_yield_field = field_row(t, Slot::fluorescence_yield);
    v.sif_normal_field = field_row(t, Slot::sif_normal_face);
    v.sif_reverse_field = field_row(t, Slot::sif_reverse_face);
    return v;
}

}  // namespace orvik::embree
