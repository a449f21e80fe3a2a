/*
 * Builds the Python class SceneManager from a table of named binding steps, partly shared with
 * other scene managers and partly added here. The table is run in an explicit order, after which
 * some methods are moved to the end, so the order of the class dictionary is fixed by the two name
 * lists and not by where a method is defined. Methods that read primitive tables go through
 * read_scene, which guards the scene, drops the interpreter lock for the read and takes it back
 * before results become numpy arrays.
 */
#include "backends/optix/bindings/bind_scene_manager.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "backends/optix/bindings/bind_optix_context.h"
#include "core/bindings/material_arguments.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/scene_binding.h"
#include "core/bindings/single_init.h"

namespace py = pybind11;

namespace orvik::optix {

namespace {

using SceneClass = py::class_<SceneManager>;

// Without a base object pybind11 copies the data into the new array, so a temporary vector may be
// passed. This creates a Python object and needs the interpreter lock, hence its use outside
// read_scene.
py::array_t<int32_t> to_i32_array(const std::vector<int32_t>& values) {
    return py::array_t<int32_t>(static_cast<py::ssize_t>(values.size()), values.data());
}

// A read of the scene's primitive tables: after another thread's call on the
// scene, pinned (an edit meanwhile is refused) and without the interpreter
// lock, which a scene of millions of primitives needs.
template <class Read>
auto read_scene(const SceneManager& scene, Read&& read) {
    // The turn is taken before the pin, and destruction runs in reverse, so the pin is dropped
    // while this thread still holds the turn. Both outlast the read, because the return value is
    // computed before the locals are destroyed.
    const CallGate::Hold turn(scene.call_gate());
    const SceneDescription::QueryPin pin(scene);
    // The current device is a property of the thread, so it is set on the same thread that then
    // performs the read.
    scene.make_device_current();
    // The callable runs without the interpreter lock and must not touch Python objects; it should
    // return plain C++ values, which the callers convert afterwards.
    return bindings::without_python_lock(std::forward<Read>(read));
}

// The populate flag and the primitive arrays, which the OptiX scene keeps
// only when a build is asked for them.
void bind_primitive_array_methods(SceneClass& cls) {
    bindings::def_scene_member(
        cls, "set_populate_primitive_soa", &SceneManager::set_populate_primitive_soa, py::arg("enabled"),
        "Enable per-primitive SoA + per-instance lookup tables for the next build(). Required by EB / SIF / "
        "RRT-based paths.");
    cls.def(
        "is_populate_primitive_soa",
        [](const SceneManager& scene) { return read_scene(scene, [&] { return scene.is_populate_primitive_soa(); }); },
        "Whether the per-primitive SoA will be (or has been) populated on the next build (true if explicitly "
        "enabled or implied by thermal/SIF mode).");
    cls.def(
        "n_primitives",
        [](const SceneManager& scene) { return read_scene(scene, [&] { return scene.n_primitives(); }); },
        "Total triangle count across all instances (after build).");
    cls.def(
        "get_instance_primitive_offsets",
        [](const SceneManager& scene) {
            return to_i32_array(read_scene(scene, [&] { return scene.get_instance_primitive_offsets(); }));
        },
        "Return the primitive prefix sum for each backend instance.");
    cls.def(
        "get_primitive_areas",
        [](const SceneManager& scene) {
            // The transform check sits inside the same guarded read as the areas, so no other call
            // can change the scene between the check and the values it vouches for. If it throws,
            // no array is created.
            return bindings::to_f32_array(read_scene(scene, [&] {
                scene.check_instance_transforms();
                return scene.get_primitive_areas();
            }));
        },
        "Return per-primitive areas (m\xc2\xb2) as a numpy array.");
    cls.def(
        "get_primitive_normals",
        [](const SceneManager& scene) {
            // Kept in a named vector because both its size and its contents are needed after the
            // guarded read has ended.
            const std::vector<float> normals = read_scene(scene, [&] {
                scene.check_instance_transforms();
                return scene.get_primitive_normals();
            });
            // The normals arrive as a flat list of three floats per primitive: 12 floats become an
            // array of shape (4, 3). The default layout is row by row, so the straight copy below
            // puts each normal in its own row.
            py::array_t<float> out({static_cast<py::ssize_t>(normals.size() / 3), py::ssize_t{3}});
            std::copy(normals.begin(), normals.end(), out.mutable_data());
            return out;
        },
        "Return world-space per-primitive unit normals.");
    cls.def(
        "get_primitive_mat_ids",
        [](const SceneManager& scene) {
            return to_i32_array(read_scene(scene, [&] { return scene.get_primitive_mat_ids(); }));
        },
        "Return per-primitive material IDs as a numpy array (materialised on demand from instance + mesh "
        "metadata).");
}

// Re-adds each named method, which moves it to the end of the class
// dictionary: the shared primitive-input bindings register in the CPU
// module's order, SceneManager lists them in its own.
void move_to_end(SceneClass& cls, std::initializer_list<const char*> names) {
    // A Python dictionary keeps insertion order, and assigning to an existing key leaves it where
    // it was, so the method has to be deleted and then set again. Moving a in a, b, c gives b, c,
    // a; a whole list ends up last in the order given.
    for (const char* name : names) {
        // This reference keeps the method alive between the deletion and the new assignment. A
        // name the class does not have raises an exception here, so the list must contain only
        // methods that are already bound.
        const py::object method = cls.attr(name);
        py::delattr(cls, name);
        py::setattr(cls, name, method);
    }
}

void def_update_spectral_params(SceneClass& cls) {
    bindings::def_scene_member(
        cls, "update_spectral_params",
        [](SceneManager& scene, int32_t offset, const bindings::F32Array& parameters) {
            // Copies the array into a vector owned by this call. The span passed on only borrows
            // that vector, which lives until the update returns.
            const std::vector<float> copied = bindings::flat_values_argument(parameters, "parameters");
            scene.update_spectral_params(offset, std::span<const float>(copied));
        },
        py::arg("offset"), py::arg("parameters"), py::pos_only());
}

}  // namespace

void bind_scene_manager_class(py::module_& m) {
    SceneClass cls(m, "SceneManager");
    // Positional only; the Python scene keeps its context alive.
    cls.def(py::init([](OptiXContext& context) { return std::make_unique<SceneManager>(context); }), py::arg("context"),
            py::pos_only(), py::keep_alive<1, 2>());
    bindings::refuse_second_init(cls);
    // Starts from the shared entries; the ones pushed below are specific to this module. An
    // entry's name is a key for the ordering list and need not be a Python method name, since one
    // entry can bind several methods.
    std::vector<bindings::SceneMethod<SceneClass>> methods = bindings::scene_methods<SceneClass>();
    methods.push_back({"num_emitters", [](SceneClass& c) {
                           bindings::def_scene_member(c, "num_emitters", &SceneManager::num_emitters);
                       }});
    methods.push_back({"update_spectral_params", &def_update_spectral_params});
    methods.push_back({"primitive arrays", &bind_primitive_array_methods});
    // Groups the shared primitive inputs with the emissivity clear method, which is bound here
    // separately, and leaves out the emissivity getter. The single key keeps them together in the
    // ordering list.
    methods.push_back({"optix primitive inputs", [](SceneClass& c) {
                           bindings::bind_primitive_input_methods(c, {.docstrings = true, .emissivity_getter = false});
                           bindings::def_scene_member(c, "clear_primitive_emissivities",
                                                      &SceneManager::clear_primitive_emissivities,
                                                      "Clear the per-primitive emissivity override.");
                       }});
    // The strings refer to entries by name, so a new or renamed entry needs the same change here.
    // Those with spaces, such as "primitive arrays", stand for groups and do not appear in Python.
    bindings::bind_methods_in_order(cls, methods,
                                    {"add_mesh",
                                     "add_instance",
                                     "add_instance_xform",
                                     "add_instances_xform",
                                     "update_instance_transform",
                                     "refit_ias",
                                     "refit_instances",
                                     "instance_triangle_counts",
                                     "build",
                                     "is_built",
                                     "geometry_build_revision",
                                     "clear_for_reuse",
                                     "build_reuse_gas",
                                     "build_reuse_geometry",
                                     "has_meshes",
                                     "has_gpu_meshes",
                                     "total_triangles",
                                     "num_instances",
                                     "max_height",
                                     "min_height",
                                     "aabb",
                                     "set_num_bands",
                                     "add_material",
                                     "upload_spectral_params",
                                     "update_spectral_params",
                                     "add_texture2d",
                                     "add_rgb_texture2d",
                                     "bind_material_texture",
                                     "optical turbid media",
                                     "set_emitter",
                                     "update_emitter_direction",
                                     "num_emitters",
                                     "set_sensor",
                                     "set_sky",
                                     "set_directional_sky",
                                     "set_hw_sky",
                                     "set_repetitive",
                                     "set_measurement_plane",
                                     "set_field_program_requirements",
                                     "thermal mode",
                                     "primitive arrays",
                                     "optix primitive inputs"});
    // Has to follow bind_methods_in_order, because it looks up methods that must already exist.
    // These are Python method names, not entry names, so methods can be picked individually out of
    // a group and put after everything bound before.
    move_to_end(cls, {"set_primitive_temperatures", "clear_primitive_temperatures", "get_primitive_temperatures",
                      "set_primitive_emissivities", "clear_primitive_emissivities", "set_instance_turbid_thermal_state",
                      "clear_instance_turbid_thermal_state", "set_primitive_sif_spectra",
                      "set_primitive_sif_spectra_sided", "set_primitive_fluorescence_state_sided",
                      "clear_primitive_sif_spectra", "set_instance_sif_spectra", "clear_instance_sif_spectra",
                      "set_instance_sif_source_fields", "clear_instance_sif_source_fields", "set_sif_only_mode"});
}

}  // namespace orvik::optix
