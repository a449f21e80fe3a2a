/*
 * Registers the VulkanSceneManager class in Python and the methods it takes from the shared scene
 * bindings. bind_scene_manager_class has to run first, since the later binding steps fetch the
 * class from the module by name. Shared methods are picked by lists of names, which also set their
 * order. A small argument type with its own pybind11 caster lets the constructor see None as a
 * null pointer.
 */
#include "backends/vulkan/bindings/bind_scene_manager.h"

#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/vulkan/bindings/bind_energy_balance.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "core/bindings/material_arguments.h"
#include "core/bindings/single_init.h"

namespace py = pybind11;

namespace orvik::vulkan {

// The constructor's context: a VulkanContext, or None, which the
// constructor refuses itself (the class caster refuses None before any body).
struct ContextArgument {
    // Borrowed, never freed here; null stands for None.
    VulkanContext* context = nullptr;
};

}  // namespace orvik::vulkan

namespace pybind11::detail {

// Must be declared before the constructor binding below uses ContextArgument, since a
// specialization has to come before the first use that would instantiate the generic caster.
template <>
struct type_caster<orvik::vulkan::ContextArgument> {
    // Declares the member named value that load fills, and the type name shown in Python
    // signatures and error messages.
    PYBIND11_TYPE_CASTER(orvik::vulkan::ContextArgument, const_name("_trace_vk.VulkanContext"));

    // Returning false tells pybind11 that the argument does not fit, which ends in a TypeError if
    // no overload matches. None counts as a fit, so that the constructor body gets to run and
    // refuse it.
    bool load(handle src, bool convert) {
        if (src.is_none()) {
            value.context = nullptr;
            return true;
        }
        make_caster<orvik::vulkan::VulkanContext> inner;
        if (!inner.load(src, convert)) return false;
        // Points at the native object inside the Python context, not at a copy, so the pointer
        // remains usable after the local caster is gone.
        value.context = &cast_op<orvik::vulkan::VulkanContext&>(inner);
        return true;
    }

    // The type is meant for arguments only: converting one to Python gives None whatever pointer
    // it holds.
    static handle cast(const orvik::vulkan::ContextArgument&, return_value_policy, handle) { return none().release(); }
};

}  // namespace pybind11::detail

namespace orvik::vulkan {

namespace {

// The values of a one-dimensional array, as upload_spectral_params and the
// twins take them.
void def_update_spectral_params(SceneClass& cls) {
    bindings::def_scene_member(
        cls, "update_spectral_params",
        [](VulkanSceneManager& scene, int32_t offset, const bindings::F32Array& parameters) {
            // The local vector owns the values that the span below refers to, so it has to outlive
            // the scene call.
            const std::vector<float> values = bindings::flat_values_argument(parameters, "parameters");
            scene.update_spectral_params(offset, std::span<const float>(values));
        },
        py::arg("offset"), py::arg("parameters"));
}

// The constructor, then tables 1 to 4 of the scene surface.
void bind_scene_methods(SceneClass& cls) {
    // The scene keeps a plain pointer to the native context; the Python
    // context lives at least as long as the scene (keep_alive).
    cls.def(py::init([](ContextArgument context, std::string trace_shader) {
                if (context.context == nullptr) {
                    // Surfaces in Python as a RuntimeError; with a plain reference parameter, None
                    // would have been a TypeError.
                    throw std::runtime_error("VulkanSceneManager needs a VulkanContext, not None");
                }
                // Ownership of the scene passes to the Python object, which deletes it when it is
                // itself destroyed.
                return std::make_unique<VulkanSceneManager>(context.context, std::move(trace_shader));
            }),
            py::arg("context"), py::arg("trace_shader"), py::keep_alive<1, 2>());
    bindings::refuse_second_init(cls);
    // update_spectral_params can be named here beside the shared methods because
    // bind_shared_scene_methods adds it to the table before the lookup.
    bind_shared_scene_methods(cls, {"add_mesh",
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
                                    "update_spectral_params",
                                    "geometry_build_revision",
                                    "set_emitter",
                                    "update_emitter_direction",
                                    "set_sensor",
                                    "set_sky",
                                    "set_directional_sky",
                                    "set_hw_sky",
                                    "set_repetitive",
                                    "n_primitives",
                                    "instance_triangle_counts",
                                    "get_instance_primitive_offsets",
                                    "is_populate_primitive_soa",
                                    "set_populate_primitive_soa",
                                    "get_primitive_mat_ids",
                                    "get_primitive_areas",
                                    "get_primitive_normals",
                                    "primitive_geometry",
                                    "repetitive_config",
                                    "set_measurement_plane",
                                    "clear_for_reuse",
                                    "build_reuse_geometry",
                                    "build_reuse_gas",
                                    "build",
                                    "is_built",
                                    "has_meshes",
                                    "has_gpu_meshes",
                                    "num_instances",
                                    "total_triangles",
                                    "max_height",
                                    "min_height",
                                    "aabb",
                                    "sensor_config"});
}

}  // namespace

// Borrowing adds a reference to the existing class object and does not check its type. If the
// module has no such attribute yet, the lookup throws.
SceneClass scene_class(py::module_& m) { return py::reinterpret_borrow<SceneClass>(m.attr("VulkanSceneManager")); }

// The table is built anew for each call, so the entry appended here stays local to this module's
// bindings and does not pile up over several calls.
void bind_shared_scene_methods(SceneClass& cls, std::initializer_list<std::string_view> order) {
    std::vector<bindings::SceneMethod<SceneClass>> methods = bindings::scene_methods<SceneClass>();
    methods.push_back({"update_spectral_params", &def_update_spectral_params});
    bindings::bind_methods_in_order(cls, methods, order);
}

// Creates the class object in the module; every use of scene_class depends on this having run.
void bind_scene_manager_class(py::module_& m) {
    SceneClass cls(m, "VulkanSceneManager");
    bind_scene_methods(cls);
}

// Extends the existing class, with the shared thermal entries ahead of the energy-balance methods.
// Both steps receive the same class handle, so the lookup is done once.
void bind_thermal_methods(py::module_& m) {
    SceneClass cls = scene_class(m);
    bind_shared_scene_methods(cls, {"thermal mode", "primitive inputs"});
    bind_energy_balance_methods(cls);
}

}  // namespace orvik::vulkan
