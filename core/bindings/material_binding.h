// Python binding bodies of the material, spectral-parameter and texture
// methods, written once over the scene-manager class (see scene_binding.h).
// The scene class provides add_material (checked form), upload_spectral_params,
// add_texture2d, add_rgb_texture2d and bind_material_texture.
#pragma once

#include "core/bindings/material_arguments.h"
#include "core/scene/material.h"

#include "core/bindings/scene_caller.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace orvik::bindings {

// Wraps Scene::add_material for Python. The py::arg entries pair by position with the lambda
// parameters after scene, so both lists must stay in the same order; swapping two int32_t names
// would still compile. The default for scalar_params is one list object created at registration
// and shared by later calls, which works because it is only read.
template <class Class>
void def_add_material(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "add_material",
        [](Scene& scene, int32_t type, int32_t offset, const py::list& scalar_params, int32_t energy_policy,
           const std::string& surface_id) {
            // The Surface id is judged first, then every parameter converted,
            // and only then is the material added: a refused call adds nothing.
            material_surface_model_id(type, surface_id);
            // The copy holds no more than eight values: a list of ten passes on the first eight,
            // and a bad entry at index 8 or later raises nothing.
            const std::vector<float> params = scalar_params_argument(scalar_params);
            return scene.add_material(type, offset, params, energy_policy, surface_id);
        },
        py::arg("type"), py::arg("offset"), py::arg("scalar_params") = py::list(), py::arg("energy_policy") = 0,
        py::arg("surface_id") = "");
}

// Registers one upload callable under one of two signatures, chosen at compile time from Scene.
// The two branches differ only in whether Python may pass the argument by keyword.
template <class Class>
void def_upload_spectral_params(Class& cls) {
    using Scene = typename Class::type;
    const auto upload = [](Scene& scene, const F32Array& values) {
        // The name given here appears in the dimension error even where callers cannot use it as a
        // keyword. The converted vector is a temporary that lives until the upload call returns.
        scene.upload_spectral_params(flat_values_argument(values, "parameters"));
    };
    // The Vulkan module names the argument; the others take it by position.
    if constexpr (requires { requires Scene::kVulkanPythonSurface; }) {
        // The nested requires tests the value of the constant as well as its presence, so a Scene
        // that lacks it, or sets it to false, takes the other branch.
        def_scene_member(cls, "upload_spectral_params", upload, pybind11::arg("parameters"));
    } else {
        // pos_only makes the argument before it positional, so passing parameters= raises
        // TypeError.
        def_scene_member(cls, "upload_spectral_params", upload, pybind11::arg("parameters"), pybind11::pos_only());
    }
}

// Exposes add_texture2d by folding the twelve Python arguments into one TextureInput and returning
// what the scene returns. None for world_to_texel or validity is resolved by the argument
// converters, so the scene does not see a Python object for either.
template <class Class>
void def_add_texture2d(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "add_texture2d",
        [](Scene& scene, int32_t width, int32_t height, int32_t channels, const F32CArray& values,
           const F32CArray& wavelengths, int32_t mapping, int32_t filter, int32_t wrap, float outside_spectral_value,
           const py::object& world_to_texel, int32_t mip_level_count, const py::object& validity) {
            // The input is complete before the scene is called, so an argument that fails
            // conversion leaves the scene as it was.
            return scene.add_texture2d(texture2d_arguments(width, height, channels, values, wavelengths, mapping,
                                                           filter, wrap, outside_spectral_value, world_to_texel,
                                                           mip_level_count, validity));
        },
        py::arg("width"), py::arg("height"), py::arg("channels"), py::arg("values"), py::arg("wavelengths"),
        py::arg("mapping"), py::arg("filter"), py::arg("wrap"), py::arg("outside_spectral_value"),
        py::arg("world_to_texel") = py::none(), py::arg("mip_level_count") = 1, py::arg("validity") = py::none());
}

// RGB counterpart of def_add_texture2d: it takes no channel count or wavelengths, but a
// decode_srgb flag and the two model arrays instead. The optional arguments at the end have the
// same defaults in both.
template <class Class>
void def_add_rgb_texture2d(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "add_rgb_texture2d",
        [](Scene& scene, int32_t width, int32_t height, const F32CArray& values, bool decode_srgb,
           const F32CArray& model_scale, const F32CArray& model_data, int32_t mapping, int32_t filter, int32_t wrap,
           float outside_spectral_value, const py::object& world_to_texel, int32_t mip_level_count,
           const py::object& validity) {
            // Width, height and the arrays travel together in one RgbTextureInput; a shape error
            // is thrown while it is built, before the scene call.
            return scene.add_rgb_texture2d(
                rgb_texture2d_arguments(width, height, values, decode_srgb, model_scale, model_data, mapping, filter,
                                        wrap, outside_spectral_value, world_to_texel, mip_level_count, validity));
        },
        py::arg("width"), py::arg("height"), py::arg("values"), py::arg("decode_srgb"), py::arg("model_scale"),
        py::arg("model_data"), py::arg("mapping"), py::arg("filter"), py::arg("wrap"),
        py::arg("outside_spectral_value"), py::arg("world_to_texel") = py::none(), py::arg("mip_level_count") = 1,
        py::arg("validity") = py::none());
}

// Exposes bind_material_texture, whose arguments are plain scalars that pybind11 converts itself,
// so no helper from material_arguments.h is needed.
template <class Class>
void def_bind_material_texture(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "bind_material_texture",
        [](Scene& scene, int32_t material_id, int32_t quantity, int32_t resource_id, int32_t fallback_kind,
           float fallback_value) {
            // Nothing is returned, so Python receives None; any exception from the scene passes
            // through.
            scene.bind_material_texture(material_id, quantity, resource_id, fallback_kind, fallback_value);
        },
        py::arg("material_id"), py::arg("quantity"), py::arg("resource_id"), py::arg("fallback_kind") = 0,
        py::arg("fallback_value") = 0.0f);
}

}  // namespace orvik::bindings
