/*
 * Builds the Python class over EmbreeSceneManager, mostly through shared helpers that attach their
 * methods to the same class object. Calls act on the scene that the Python object holds, so state
 * set by one method is there for later ones. The ray query is written out here, as it has to
 * manage the interpreter lock around its batch.
 */
#include "backends/cpu/bind_embree_scene_manager.h"

#include "backends/cpu/embree_scene_manager.h"
#include "core/device/constants.h"
#include "core/field_program_binding.h"
#include "core/material_binding.h"
#include "core/media_binding.h"
#include "core/primitive_input_bindings.h"
#include "core/scene_binding.h"

namespace py = pybind11;

namespace orvik::embree {

namespace {

// trace_closest(origins, directions, t_min=1e-4, t_max=1e30) -> dict of
// per-ray arrays. The batch runs without the interpreter lock; the pin keeps
// other Python threads from building or changing the scene meanwhile.
void def_trace_closest(py::class_<EmbreeSceneManager>& cls) {
    cls.def(
        "trace_closest",
        [](const EmbreeSceneManager& scene, const bindings::F32Array& origins, const bindings::F32Array& directions,
           float t_min, float t_max) {
            // Reading the arguments touches Python-owned arrays, so it comes before the
            // interpreter lock is given up.
            const std::vector<QueryRay> rays = bindings::query_rays_argument(origins, directions, t_min, t_max);
            bindings::ClosestHitArrays result(rays.size());
            // The tracer writes its output through these columns, so result has to stay alive
            // until the batch is done.
            const ClosestHitColumns columns = result.columns();
            {
                // The pin is taken while the interpreter lock is still held and, as locals are
                // destroyed in reverse order, outlives the release: the lock is back before the
                // pin goes.
                const EmbreeSceneManager::QueryPin pin(scene);
                const py::gil_scoped_release release;
                scene.trace_closest(rays, columns);
            }
            // The inner scope has ended here, so the interpreter lock is held again for creating
            // the dict.
            return result.to_dict();
        },
        py::arg("origins"), py::arg("directions"), py::arg("t_min") = kRayStart, py::arg("t_max") = 1e30f);
}

}  // namespace

void bind_embree_scene_manager(py::module_& m) {
    using namespace orvik::bindings;
    using Scene = EmbreeSceneManager;
    py::class_<Scene> cls(m, "EmbreeSceneManager");
    cls.def(py::init<>());

    // Registered in the order of the class's method table.
    def_add_mesh(cls);
    def_add_instance(cls);
    def_add_instance_xform(cls);
    def_add_instances_xform(cls);
    def_update_instance_transform(cls);
    def_scene_void_method(cls, "refit_ias", &Scene::refit_ias);
    // A second name for the same refit, so both Python spellings run one method.
    def_scene_void_method(cls, "refit_instances", &Scene::refit_ias);
    def_set_num_bands(cls);
    def_set_field_program_requirements(cls);
    def_add_material(cls);
    def_add_texture2d(cls);
    def_add_rgb_texture2d(cls);
    def_bind_material_texture(cls);
    def_upload_spectral_params(cls);
    bind_optical_turbid_media_methods(cls);
    def_geometry_build_revision(cls);
    def_set_emitter(cls);
    def_update_emitter_direction(cls);
    def_set_sensor(cls);
    def_scene_int_setter(cls, "set_sky", &Scene::set_sky, "spectral_offset");
    def_scene_int_setter(cls, "set_directional_sky", &Scene::set_directional_sky, "spectral_offset");
    def_set_hw_sky(cls);
    bind_thermal_mode_methods(cls);
    def_set_repetitive(cls);
    def_scene_void_method(cls, "build", &Scene::build);
    def_scene_bool_getter(cls, "is_built", &Scene::is_built);
    // Both mesh queries read the same getter, whatever this name says about a GPU.
    def_scene_bool_getter(cls, "has_gpu_meshes", &Scene::has_meshes);
    def_scene_bool_getter(cls, "has_meshes", &Scene::has_meshes);
    def_scene_void_method(cls, "clear_for_reuse", &Scene::clear_for_reuse);
    // build_reuse_gas and build_reuse_geometry are likewise one method under two names.
    def_scene_void_method(cls, "build_reuse_gas", &Scene::build_reuse_geometry);
    def_scene_void_method(cls, "build_reuse_geometry", &Scene::build_reuse_geometry);
    def_scene_int_getter(cls, "total_triangles", &Scene::total_triangles);
    def_scene_int_getter(cls, "num_instances", &Scene::num_instances);
    def_scene_float_getter(cls, "max_height", &Scene::max_height);
    def_scene_float_getter(cls, "min_height", &Scene::min_height);
    def_aabb(cls);
    def_set_measurement_plane(cls);
    def_n_primitives(cls);
    def_scene_bool_getter(cls, "is_populate_primitive_soa", &Scene::is_populate_primitive_soa);
    cls.def("set_populate_primitive_soa", [](Scene& scene, bool enabled) { scene.set_populate_primitive_soa(enabled); });
    def_primitive_views(cls);
    def_instance_triangle_counts(cls);
    def_get_instance_primitive_offsets(cls);
    bind_primitive_input_methods(cls);
    def_repetitive_config(cls);
    def_sensor_config(cls);
    def_trace_closest(cls);
}

}  // namespace orvik::embree
