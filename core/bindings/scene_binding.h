// The Python methods of a scene manager, written once over the manager class
// (a SceneDescription with its accelerator) so that every module registers
// the same methods on its own class: bind_scene_manager_methods.
//
// Methods whose native signature is the Python one are plain defs; the def_*
// helpers adapt argument types (NumPy arrays, defaults). Argument checks live
// in core/bindings/scene_arguments.h and in the scene operations.
#pragma once

#include "core/bindings/field_program_binding.h"
#include "core/bindings/material_binding.h"
#include "core/bindings/media_binding.h"
#include "core/bindings/primitive_input_bindings.h"
#include "core/bindings/scene_arguments.h"
#include "core/scene/world_triangles.h"

#include "core/bindings/scene_caller.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::bindings {

// --- Geometry ---

template <class Class>
void def_add_mesh(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "add_mesh",
        [](Scene& scene, const F32Array& vertices, const F32Array& normals, const I32Array& indices,
           int32_t material_id, const py::object& texcoords) {
            // Compiled in only for scene classes on which check_mesh_rows can be called with three
            // uint64_t counts. For the others the lambda goes straight to the copy, and
            // mesh_arguments is the first to look at the arrays.
            if constexpr (requires { scene.check_mesh_rows(uint64_t{}, uint64_t{}, uint64_t{}); }) {
                // Rows the backend's tables cannot hold are refused before they are copied.
                check_mesh_shapes(vertices, normals, indices);
                // The shape check has to come before this: shape(0) is a row count only for an (N,
                // 3) array, and pybind11 raises an index error when a zero-dimensional array is
                // asked for it.
                const auto rows = [](const py::array& a) { return static_cast<uint64_t>(a.shape(0)); };
                // The counts are rows, not floats: a quad with 4 vertices, 4 normals and 2
                // triangles passes (4, 4, 2).
                scene.check_mesh_rows(rows(vertices), rows(normals), rows(indices));
            }
            MeshArguments mesh = mesh_arguments(vertices, normals, indices, texcoords);
            // mesh is a local that is not read again, so its vectors can be moved out instead of
            // being copied a second time.
            return scene.add_mesh(std::move(mesh.vertices), std::move(mesh.normals), std::move(mesh.indices),
                                  material_id, std::move(mesh.texcoords));
        },
        py::arg("vertices"), py::arg("normals"), py::arg("indices"), py::arg("material_id") = 0,
        py::arg("texcoords") = py::none());
}

// A scene manager with the Vulkan module's Python surface declares `static
// constexpr bool kVulkanPythonSurface = true`: instance transforms of any
// shape with 12 values, named `transform(s)`, instance offsets without
// defaults, set_sensor's `camera_transform`, set_repetitive's `count`, a
// positional set_measurement_plane and named emitter and spectral-table
// arguments. The others take the CPU module's `xform(s)` of shape (12,),
// offsets that default to 0, `cam_xform`, `num_repetitions`, `height` and
// positional emitter and spectral-table arguments.
template <class Scene>
constexpr bool vulkan_python_surface() {
    // The requires test keeps a class without the member valid, since it then takes the else
    // branch. Where the member exists its value decides, so a class that declares it false gets
    // the CPU module's surface too.
    if constexpr (requires { Scene::kVulkanPythonSurface; }) {
        return Scene::kVulkanPythonSurface;
    } else {
        return false;
    }
}

template <class Class>
void def_add_instance(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    const auto add = [](Scene& scene, int32_t mesh_id, float x, float y, float z, float scale) {
        return scene.add_instance(mesh_id, x, y, z, scale);
    };
    // Both branches register the same lambda and differ only in defaults. add_instance(3)
    // therefore works on the CPU surface, as offsets 0, 0, 0 and scale 1, while the Vulkan surface
    // raises TypeError until x, y and z are given.
    if constexpr (vulkan_python_surface<Scene>()) {
        def_scene_member(cls, "add_instance", add, py::arg("mesh_id"), py::arg("x"), py::arg("y"), py::arg("z"),
                         py::arg("scale") = 1.0f);
    } else {
        // These defaults are integer zeros, which pybind11 converts to float when a call leaves
        // the argument out.
        def_scene_member(cls, "add_instance", add, py::arg("mesh_id"), py::arg("x") = 0, py::arg("y") = 0,
                         py::arg("z") = 0, py::arg("scale") = 1.0f);
    }
}

template <class Class>
void def_add_instance_xform(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // The array types differ for a reason. A transform of any shape is read as a flat run of 12
    // values, so it has to be C-contiguous: in a (3, 4) array, entry (1, 2) is value 1 * 4 + 2 =
    // 6. The (12,) form is read by index and may have any stride.
    if constexpr (vulkan_python_surface<Scene>()) {
        def_scene_member(
            cls, "add_instance_xform",
            [](Scene& scene, int32_t mesh_id, const F32CArray& transform) {
                // The Transform3x4 is a temporary that lives until the end of this statement, long
                // enough for the call. Storing the data() pointer first and calling on a later
                // line would leave it dangling.
                return scene.add_instance_xform(mesh_id, transform_values_argument(transform).data());
            },
            py::arg("mesh_id"), py::arg("transform"));
    } else {
        def_scene_member(
            cls, "add_instance_xform",
            [](Scene& scene, int32_t mesh_id, const F32Array& xform) {
                // The named local keeps the 12 floats alive while the scene reads them through the
                // pointer.
                const Transform3x4 t = transform_argument(xform);
                return scene.add_instance_xform(mesh_id, t.data());
            },
            py::arg("mesh_id"), py::arg("xform"));
    }
}

template <class Class>
void def_add_instances_xform(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // Both branches end with whole rows of 12, but a wrong shape is a ValueError on the Vulkan
    // surface and a RuntimeError on the other. Merging the two argument functions would change the
    // exception that Python callers see.
    if constexpr (vulkan_python_surface<Scene>()) {
        def_scene_member(
            cls, "add_instances_xform",
            [](Scene& scene, int32_t mesh_id, const F32CArray& transforms) {
                const std::vector<float> values = transform_rows_argument(transforms);
                // The last argument counts transforms, not floats: 36 values make 3 instances. The
                // division leaves no remainder because the vector holds whole rows. With no rows
                // the count is 0 and data() may be null, so the pointer must not be read then.
                return scene.add_instances_xform(mesh_id, values.data(), values.size() / 12);
            },
            py::arg("mesh_id"), py::arg("transforms"));
    } else {
        def_scene_member(
            cls, "add_instances_xform",
            [](Scene& scene, int32_t mesh_id, const F32CArray& xforms) {
                // The vector owns the rows until the call returns; the scene is given only a
                // pointer into it and a count.
                const std::vector<float> values = transforms_argument(xforms);
                return scene.add_instances_xform(mesh_id, values.data(), values.size() / 12);
            },
            "Batch-add N instances of one mesh from a (N, 12) row-major float32 array. Returns the index of the "
            "FIRST added instance.",
            py::arg("mesh_id"), py::arg("xforms"));
    }
}

template <class Class>
void def_update_instance_transform(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // Besides the transform keyword, the name of the first argument differs: instance_id here, id
    // on the CPU surface. Both are part of what Python callers may write, so renaming either
    // breaks keyword calls.
    if constexpr (vulkan_python_surface<Scene>()) {
        def_scene_member(
            cls, "update_instance_transform",
            [](Scene& scene, int32_t instance_id, const F32CArray& transform) {
                // The whole Transform3x4 is passed here, not a pointer as in add_instance_xform.
                // The lambda only forwards it and does not itself call refit_ias or build.
                scene.update_instance_transform(instance_id, transform_values_argument(transform));
            },
            py::arg("instance_id"), py::arg("transform"));
    } else {
        def_scene_member(
            cls, "update_instance_transform",
            [](Scene& scene, int32_t id, const F32Array& xform) {
                scene.update_instance_transform(id, transform_argument(xform));
            },
            py::arg("id"), py::arg("xform"));
    }
}

// --- Per-primitive views (one record per primitive, global primitive order) ---

// Returns {"vertices" (N, 3, 3), "normals" (N, 3), "areas", "material_ids",
// "instance_ids", "primitive_ids" (triangle within its mesh)}.
pybind11::dict primitive_geometry_dict(const std::vector<WorldTriangle>& triangles);
// Returns the unit normals as float32 (N, 3).
pybind11::array_t<float> primitive_normals_array(const std::vector<WorldTriangle>& triangles);

template <class Class>
void def_get_primitive_mat_ids(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // Of the four per-primitive array getters, this one alone makes no check_instance_transforms
    // call: material ids are not computed from coordinates, so a non-finite transform cannot spoil
    // them.
    def_scene_member(cls, "get_primitive_mat_ids", [](const Scene& scene) {
        const std::vector<int32_t> ids = scene.get_primitive_mat_ids();
        // Given a pointer and no base object, array_t copies the values into memory of its own.
        // That copy is needed, because ids is destroyed when the lambda returns.
        return py::array_t<int32_t>(static_cast<py::ssize_t>(ids.size()), ids.data());
    });
}

template <class Class>
void def_get_primitive_areas(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(cls, "get_primitive_areas", [](const Scene& scene) {
        // The check comes before any area is computed. A NaN or infinity in one transform would
        // otherwise carry through the arithmetic and could reach Python as bad numbers in an array
        // that looks normal.
        scene.check_instance_transforms();
        const std::vector<float> areas = scene.get_primitive_areas();
        return py::array_t<float>(static_cast<py::ssize_t>(areas.size()), areas.data());
    });
}

template <class Class>
void def_get_primitive_normals(Class& cls) {
    using Scene = typename Class::type;
    def_scene_member(cls, "get_primitive_normals", [](const Scene& scene) {
        scene.check_instance_transforms();
        // Rows follow the order of world_triangles(), which primitive_geometry reads too, so row i
        // here equals its normals[i] as long as the scene has not changed between the two calls.
        return primitive_normals_array(scene.world_triangles());
    });
}

template <class Class>
void def_primitive_geometry(Class& cls) {
    using Scene = typename Class::type;
    def_scene_member(cls, "primitive_geometry", [](const Scene& scene) {
        scene.check_instance_transforms();
        // One world_triangles() result feeds all the columns, so they have equal length and agree
        // row by row. Separate calls to the single getters could fall on either side of a scene
        // change.
        return primitive_geometry_dict(scene.world_triangles());
    });
}

// The NumPy arrays of a closest-hit batch of N rays. Create and convert
// with the interpreter lock held; the columns may be filled without it.
class ClosestHitArrays {
public:
    // Fixes the length of every column. The arrays are not cleared, so the code that fills them
    // has to write each column for all n rays, misses included, before to_dict() is called.
    explicit ClosestHitArrays(size_t n);
    // Returns raw pointers into the arrays, valid while this object lives.
    ClosestHitColumns columns();
    // Returns {"t", "instance_id", "primitive_id", "global_primitive_id",
    // "hit", "is_back_face", "normal" (N, 3), "geometric_normal" (N, 3),
    // "material_id"}.
    pybind11::dict to_dict() const;

private:
    // The members start as empty arrays and are replaced in the constructor body. Pointers from
    // columns() lead into those replacements, so assigning a new array to a member later would
    // leave earlier pointers stale.
    pybind11::array_t<float> t_;
    pybind11::array_t<int32_t> instance_id_, primitive_id_, global_primitive_id_;
    // A bool array stores one whole byte per flag, unlike std::vector<bool>, so it can be filled
    // through a plain bool pointer and threads working on different rays do not share an element.
    pybind11::array_t<bool> hit_, back_face_;
    pybind11::array_t<float> normal_, geometric_normal_;
    pybind11::array_t<int32_t> material_id_;
};

// --- Build state and bounds ---

// The bounds are made from the instance transforms, so their getters refuse
// a non-finite one as the geometry queries do.
template <class Class, class Bound>
void def_height_bound(Class& cls, const char* name, Bound bound) {
    using Scene = typename Class::type;
    // The member pointer is captured by value because the Python method outlives this function; a
    // reference to the parameter would dangle. It must be callable on a const Scene, and one
    // wrapper then serves both max_height and min_height.
    def_scene_member(cls, name, [bound](const Scene& scene) {
        scene.check_instance_transforms();
        return (scene.*bound)();
    });
}

// aabb() -> ((x_min, y_min, z_min), (x_max, y_max, z_max)) of the last build.
template <class Class>
void def_aabb(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(cls, "aabb", [](const Scene& scene) {
        scene.check_instance_transforms();
        // Binding to const references works whether the getters return a reference or a value,
        // since a returned temporary then lives to the end of the lambda. make_tuple turns each
        // coordinate into a Python float, so the result does not follow later builds.
        const auto& lo = scene.bounds_min();
        const auto& hi = scene.bounds_max();
        return py::make_tuple(py::make_tuple(lo[0], lo[1], lo[2]), py::make_tuple(hi[0], hi[1], hi[2]));
    });
}

// --- Bands, emitter, sensor, sky, repetition, measurement plane ---

template <class Class>
void def_set_emitter(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // Only the first three values of direction go on to the scene: [0, 0, -1, 7] becomes (0, 0,
    // -1) and the 7 is dropped without an error. A bad array throws before set_emitter is entered,
    // so the scene keeps its earlier emitter.
    const auto set = [](Scene& scene, int32_t type, const F32Array& direction, int32_t spectral_offset) {
        scene.set_emitter(type, direction_argument(direction), spectral_offset);
    };
    if constexpr (vulkan_python_surface<Scene>()) {
        def_scene_member(cls, "set_emitter", set, py::arg("type"), py::arg("direction"), py::arg("spectral_offset"));
    } else {
        // pos_only() makes the CPU surface refuse keywords, so set_emitter(type=0, ...) raises
        // TypeError there although the arguments have names. The names still appear in the
        // generated signature.
        def_scene_member(cls, "set_emitter", set, py::arg("type"), py::arg("direction"), py::arg("spectral_offset"),
                         py::pos_only());
    }
}

template <class Class>
void def_update_emitter_direction(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // Takes no type or spectral offset, so changing either of those means calling set_emitter. The
    // direction passes through the same conversion as there and is refused on the same grounds.
    const auto update = [](Scene& scene, const F32Array& direction) {
        scene.update_emitter_direction(direction_argument(direction));
    };
    if constexpr (vulkan_python_surface<Scene>()) {
        def_scene_member(cls, "update_emitter_direction", update, py::arg("direction"));
    } else {
        def_scene_member(cls, "update_emitter_direction", update, py::arg("direction"), py::pos_only());
    }
}

template <class Class>
void def_set_sensor(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    const auto set = [](Scene& scene, int32_t type, int32_t width, int32_t height, float ortho_w, float ortho_h,
                        const F32Array& camera_transform, float fov, int32_t projection_type, bool terrain_following) {
        // The whole record is made before the scene is touched. If the camera array is refused,
        // the exception leaves both the stored sensor and the terrain-following flag as they were.
        const SensorDescription sensor =
            sensor_argument(type, width, height, ortho_w, ortho_h, camera_transform, fov, projection_type);
        scene.set_sensor(sensor);
        // Written on every successful call, even when Python leaves the argument out, so a later
        // set_sensor without terrain_following turns the mode off again.
        scene.set_terrain_following(terrain_following);
    };
    // Both keyword spellings are string literals, so the pointer py::arg keeps stays valid. The
    // fov goes in as degrees but sensor_config reports radians: the default 60 comes back as about
    // 1.0472 and must be converted before it is passed in again.
    def_scene_member(cls, "set_sensor", set, py::arg("type"), py::arg("width"), py::arg("height"), py::arg("ortho_w"),
                     py::arg("ortho_h"), py::arg(vulkan_python_surface<Scene>() ? "camera_transform" : "cam_xform"),
                     py::arg("fov") = 60.0f, py::arg("projection_type") = 0, py::arg("terrain_following") = false);
}

template <class Class>
void def_set_hw_sky(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // The lambda returns nothing, so Python gets None whatever the native set_hw_sky returns. The
    // three sun components are forwarded as given, with no normalisation at this level.
    def_scene_member(
        cls, "set_hw_sky",
        [](Scene& scene, int32_t spectral_offset, float sun_x, float sun_y, float sun_z) {
            scene.set_hw_sky(spectral_offset, sun_x, sun_y, sun_z);
        },
        py::arg("spectral_offset"), py::arg("sun_x"), py::arg("sun_y"), py::arg("sun_z"));
}

template <class Class>
void def_set_repetitive(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // The surfaces differ only in the first keyword. All three arguments are required on both, so
    // there is no short form that sets the count and keeps the earlier sizes.
    def_scene_member(
        cls, "set_repetitive",
        [](Scene& scene, int32_t num_repetitions, float scene_x_size, float scene_y_size) {
            scene.set_repetitive(num_repetitions, scene_x_size, scene_y_size);
        },
        py::arg(vulkan_python_surface<Scene>() ? "count" : "num_repetitions"), py::arg("scene_x_size"),
        py::arg("scene_y_size"));
}

// repetitive_config() -> (num_repetitions, scene_x_size, scene_y_size).
template <class Class>
void def_repetitive_config(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(cls, "repetitive_config", [](const Scene& scene) {
        const RepetitionSettings& r = scene.repetition();
        // The order matches the arguments of set_repetitive, so the tuple can be unpacked into it
        // by position on either surface, where a keyword for the count would have to differ.
        return py::make_tuple(r.num_repetitions, r.scene_x_size, r.scene_y_size);
    });
}

// Returns the stored SensorDescription as a dict (fov in radians,
// camera_to_world as 16 float32 values).
pybind11::dict sensor_config_dict(const SensorDescription& sensor);

template <class Class>
void def_sensor_config(Class& cls) {
    using Scene = typename Class::type;
    // A new dict is built on each call, so editing it in Python does not alter the scene; changes
    // have to go through set_sensor.
    def_scene_member(cls, "sensor_config", [](const Scene& scene) { return sensor_config_dict(scene.sensor()); });
}

// One method (or one group of methods) that every scene manager shares,
// registered by name so that each module picks its own order.
template <class Class>
struct SceneMethod {
    // The key that bind_methods_in_order searches for. It does not set the Python name, which
    // define passes on separately, so renaming a method means changing both. As a view it must
    // refer to text that outlives the table, as string literals do.
    std::string_view name;
    // A plain function pointer accepts only lambdas without captures, so an entry can use nothing
    // but the Class type and the object it is given.
    void (*define)(Class&);
};

// Returns every shared scene-manager method by its Python name; the groups
// "optical turbid media", "thermal mode" and "primitive inputs" register
// several methods each (media_binding.h, primitive_input_bindings.h).
template <class Class>
std::vector<SceneMethod<Class>> scene_methods() {
    using Scene = typename Class::type;
    namespace py = pybind11;
    // Building this table registers nothing; an entry takes effect when its define is called. All
    // the lambdas are compiled for the given Class, however, so Scene needs every member used
    // here, even those whose entries a module leaves out of its order.
    return {
        {"add_mesh", [](Class& c) { def_add_mesh(c); }},
        {"add_instance", [](Class& c) { def_add_instance(c); }},
        {"add_instance_xform", [](Class& c) { def_add_instance_xform(c); }},
        {"add_instances_xform", [](Class& c) { def_add_instances_xform(c); }},
        {"update_instance_transform", [](Class& c) { def_update_instance_transform(c); }},
        {"refit_ias", [](Class& c) { def_scene_member<SceneWork::releases_lock>(c, "refit_ias", &Scene::refit_ias); }},
        {"refit_instances",
         [](Class& c) { def_scene_member<SceneWork::releases_lock>(c, "refit_instances", &Scene::refit_ias); }},
        {"set_num_bands",
         [](Class& c) {
             // Binding by member pointer needs a name without overloads. Adding a second
             // set_num_bands to a scene class would make this expression ambiguous and call for a
             // lambda or a cast. Keywords are refused on both surfaces here, unlike the emitter
             // methods.
             def_scene_member(c, "set_num_bands", &Scene::set_num_bands, py::arg("num_bands"), py::pos_only());
         }},
        {"set_field_program_requirements", [](Class& c) { def_set_field_program_requirements(c); }},
        {"add_material", [](Class& c) { def_add_material(c); }},
        {"add_texture2d", [](Class& c) { def_add_texture2d(c); }},
        {"add_rgb_texture2d", [](Class& c) { def_add_rgb_texture2d(c); }},
        {"bind_material_texture", [](Class& c) { def_bind_material_texture(c); }},
        {"upload_spectral_params", [](Class& c) { def_upload_spectral_params(c); }},
        {"optical turbid media", [](Class& c) { bind_optical_turbid_media_methods(c); }},
        {"geometry_build_revision",
         [](Class& c) { def_scene_member(c, "geometry_build_revision", &Scene::geometry_build_revision); }},
        {"set_emitter", [](Class& c) { def_set_emitter(c); }},
        {"update_emitter_direction", [](Class& c) { def_update_emitter_direction(c); }},
        {"set_sensor", [](Class& c) { def_set_sensor(c); }},
        {"set_sky", [](Class& c) { def_scene_member(c, "set_sky", &Scene::set_sky, py::arg("spectral_offset")); }},
        {"set_directional_sky",
         [](Class& c) {
             // Taken by position or as spectral_offset=..., on both surfaces, as for set_sky.
             def_scene_member(c, "set_directional_sky", &Scene::set_directional_sky, py::arg("spectral_offset"));
         }},
        {"set_hw_sky", [](Class& c) { def_set_hw_sky(c); }},
        {"thermal mode", [](Class& c) { bind_thermal_mode_methods(c); }},
        {"set_repetitive", [](Class& c) { def_set_repetitive(c); }},
        {"build", [](Class& c) { def_scene_member<SceneWork::releases_lock>(c, "build", &Scene::build); }},
        {"is_built", [](Class& c) { def_scene_member(c, "is_built", &Scene::is_built); }},
        {"has_gpu_meshes", [](Class& c) { def_scene_member(c, "has_gpu_meshes", &Scene::has_meshes); }},
        {"has_meshes", [](Class& c) { def_scene_member(c, "has_meshes", &Scene::has_meshes); }},
        {"clear_for_reuse", [](Class& c) { def_scene_member(c, "clear_for_reuse", &Scene::clear_for_reuse); }},
        {"build_reuse_gas",
         [](Class& c) {
             // An alias: this name and build_reuse_geometry lead to one native function, just as
             // refit_ias and refit_instances do. In the same way has_gpu_meshes is bound to
             // has_meshes, so its answer tells nothing about a GPU.
             def_scene_member<SceneWork::releases_lock>(c, "build_reuse_gas", &Scene::build_reuse_geometry);
         }},
        {"build_reuse_geometry",
         [](Class& c) {
             // Keep the SceneWork argument the same as for the alias above, or one operation would
             // be registered in two different ways depending on the name used.
             def_scene_member<SceneWork::releases_lock>(c, "build_reuse_geometry", &Scene::build_reuse_geometry);
         }},
        {"total_triangles", [](Class& c) { def_scene_member(c, "total_triangles", &Scene::total_triangles); }},
        {"num_instances", [](Class& c) { def_scene_member(c, "num_instances", &Scene::num_instances); }},
        {"max_height", [](Class& c) { def_height_bound(c, "max_height", &Scene::max_height); }},
        {"min_height", [](Class& c) { def_height_bound(c, "min_height", &Scene::min_height); }},
        {"aabb", [](Class& c) { def_aabb(c); }},
        {"set_measurement_plane",
         [](Class& c) {
             // The usual split is reversed here: the Vulkan surface takes the height by position
             // only, while the CPU surface also accepts height=..., so this branch cannot be
             // folded into the pattern of set_emitter.
             if constexpr (vulkan_python_surface<Scene>()) {
                 def_scene_member(c, "set_measurement_plane", &Scene::set_measurement_plane, py::arg("height"),
                                  py::pos_only());
             } else {
                 def_scene_member(c, "set_measurement_plane", &Scene::set_measurement_plane, py::arg("height"));
             }
         }},
        {"n_primitives", [](Class& c) { def_scene_member(c, "n_primitives", &Scene::n_primitives); }},
        // Compatibility: the per-primitive views are always available.
        {"is_populate_primitive_soa",
         [](Class& c) { def_scene_member(c, "is_populate_primitive_soa", [](const Scene&) { return true; }); }},
        {"set_populate_primitive_soa",
         [](Class& c) {
             // The flag is accepted and ignored: after set_populate_primitive_soa(False) the query
             // above still returns true. Python must still pass one argument that converts to
             // bool.
             def_scene_member(c, "set_populate_primitive_soa", [](Scene&, bool) {}, py::arg("enabled"), py::pos_only());
         }},
        {"get_primitive_mat_ids", [](Class& c) { def_get_primitive_mat_ids(c); }},
        {"get_primitive_areas", [](Class& c) { def_get_primitive_areas(c); }},
        {"get_primitive_normals", [](Class& c) { def_get_primitive_normals(c); }},
        {"primitive_geometry", [](Class& c) { def_primitive_geometry(c); }},
        {"instance_triangle_counts",
         [](Class& c) { def_scene_member(c, "instance_triangle_counts", &Scene::instance_triangle_counts); }},
        {"get_instance_primitive_offsets",
         [](Class& c) {
             def_scene_member(c, "get_instance_primitive_offsets", &Scene::get_instance_primitive_offsets);
         }},
        {"primitive inputs", [](Class& c) { bind_primitive_input_methods(c); }},
        {"repetitive_config", [](Class& c) { def_repetitive_config(c); }},
        {"sensor_config", [](Class& c) { def_sensor_config(c); }},
    };
}

// Registers the entries of `methods` named by `order`, in that order.
// Throws std::logic_error for a name that no entry has (a module that
// could not register its surface must not load).
template <class Class>
void bind_methods_in_order(Class& cls, const std::vector<SceneMethod<Class>>& methods,
                           std::initializer_list<std::string_view> order) {
    // Entries of methods that order does not name are skipped without an error, which lets a
    // module leave some out. A name listed twice has its define run twice.
    for (const std::string_view name : order) {
        // The first match wins, so a second entry under the same name would never be reached. The
        // search is linear but runs at registration, not when Python calls a method.
        const auto it =
            std::find_if(methods.begin(), methods.end(), [&](const SceneMethod<Class>& m) { return m.name == name; });
        // Tested before it is dereferenced. Names are handled one by one, so the methods before an
        // unknown name are already on cls when this throws; a caller that caught the exception
        // would be left with a partly filled class.
        if (it == methods.end()) throw std::logic_error("no scene method is named " + std::string(name));
        it->define(cls);
    }
}

// Registers every shared scene-manager method on cls in the CPU module's
// order. Backend queries (trace_closest) are the backend's to add.
template <class Scene, class... Options>
void bind_scene_manager_methods(pybind11::class_<Scene, Options...>& cls) {
    using Class = pybind11::class_<Scene, Options...>;
    // The table is a temporary that lasts until this call returns, which is enough because each
    // define runs inside it. An entry added to scene_methods must also be listed here, or it
    // compiles and yet never reaches Python by this route. A misspelt name compiles as well and
    // throws only when the module loads.
    bind_methods_in_order(cls, scene_methods<Class>(),
                          {"add_mesh",
                           "add_instance",
                           "add_instance_xform",
                           "add_instances_xform",
                           "update_instance_transform",
                           "refit_ias",
                           "refit_instances",
                           "set_num_bands",
                           "set_field_program_requirements",
                           "add_material",
                           "add_texture2d",
                           "add_rgb_texture2d",
                           "bind_material_texture",
                           "upload_spectral_params",
                           "optical turbid media",
                           "geometry_build_revision",
                           "set_emitter",
                           "update_emitter_direction",
                           "set_sensor",
                           "set_sky",
                           "set_directional_sky",
                           "set_hw_sky",
                           "thermal mode",
                           "set_repetitive",
                           "build",
                           "is_built",
                           "has_gpu_meshes",
                           "has_meshes",
                           "clear_for_reuse",
                           "build_reuse_gas",
                           "build_reuse_geometry",
                           "total_triangles",
                           "num_instances",
                           "max_height",
                           "min_height",
                           "aabb",
                           "set_measurement_plane",
                           "n_primitives",
                           "is_populate_primitive_soa",
                           "set_populate_primitive_soa",
                           "get_primitive_mat_ids",
                           "get_primitive_areas",
                           "get_primitive_normals",
                           "primitive_geometry",
                           "instance_triangle_counts",
                           "get_instance_primitive_offsets",
                           "primitive inputs",
                           "repetitive_config",
                           "sensor_config"});
}

}  // namespace orvik::bindings
