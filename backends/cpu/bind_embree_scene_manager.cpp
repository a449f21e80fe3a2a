#include "backends/cpu/bind_embree_scene_manager.h"

#include "backends/cpu/embree_scene_manager.h"
#include "core/scene_binding.h"

namespace py = pybind11;

namespace orvik::embree {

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
    def_set_num_bands(cls);
    def_geometry_build_revision(cls);
    def_set_emitter(cls);
    def_update_emitter_direction(cls);
    def_set_sensor(cls);
    def_scene_int_setter(cls, "set_sky", &Scene::set_sky, "spectral_offset");
    def_scene_int_setter(cls, "set_directional_sky", &Scene::set_directional_sky, "spectral_offset");
    def_set_hw_sky(cls);
    def_set_repetitive(cls);
    def_scene_bool_getter(cls, "is_built", &Scene::is_built);
    def_scene_bool_getter(cls, "has_gpu_meshes", &Scene::has_meshes);
    def_scene_bool_getter(cls, "has_meshes", &Scene::has_meshes);
    def_scene_int_getter(cls, "num_instances", &Scene::num_instances);
    def_scene_float_getter(cls, "max_height", &Scene::max_height);
    def_scene_float_getter(cls, "min_height", &Scene::min_height);
    def_aabb(cls);
    def_set_measurement_plane(cls);
    def_n_primitives(cls);
    def_instance_triangle_counts(cls);
    def_repetitive_config(cls);
    def_sensor_config(cls);
}

}  // namespace orvik::embree
