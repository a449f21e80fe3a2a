// Python binding bodies of the optical turbid medium methods, written once
// over the scene-manager class (see scene_binding.h). The scene class
// provides set_optical_turbid_media, set_homogeneous_medium,
// num_optical_turbid_media, material_medium_ids, optical_turbid_medium,
// sample_combined_free_path and conditional_hotspot_transmittance.
#pragma once

#include "core/bindings/media_arguments.h"
#include "core/bindings/scene_arguments.h"
#include "core/bindings/scene_binding.h"

#include "core/bindings/scene_caller.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>

namespace orvik::bindings {

// Exposes set_optical_turbid_media, passing five arrays as flat spans. The shape is dropped, so a
// 2 by 3 array arrives as six elements in row order.
template <class Class>
void def_set_optical_turbid_media(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "set_optical_turbid_media",
        [](Scene& scene, const F32CArray& leaf_area_density, const I32CArray& leaf_angle_types,
           const I32CArray& orientations, const F32CArray& leaf_characteristic_lengths,
           const I32CArray& material_medium_ids) {
            // The spans view the argument arrays without copying and are only good for this call,
            // so the scene must copy whatever it keeps.
            scene.set_optical_turbid_media(flat_elements(leaf_area_density), flat_elements(leaf_angle_types),
                                           flat_elements(orientations), flat_elements(leaf_characteristic_lengths),
                                           flat_elements(material_medium_ids));
        },
        py::arg("leaf_area_density"), py::arg("leaf_angle_types"), py::arg("orientations"),
        py::arg("leaf_characteristic_lengths"), py::arg("material_medium_ids"));
}

// Five positional arguments: medium, spectral offset, temperature,
// extinction majorant, maximum scattering.
template <class Class>
void def_set_homogeneous_medium(Class& cls) {
    using Scene = typename Class::type;
    // The pos_only marker at the end covers all five names: they show in the signature, but
    // passing one as a keyword raises TypeError.
    def_scene_member(
        cls, "set_homogeneous_medium",
        [](Scene& scene, int32_t medium, int32_t spectral_offset, float temperature, float extinction_majorant,
           float maximum_scattering) {
            // Three floats follow one another here, so a swapped pair would compile unnoticed; the
            // order must match the registered names.
            scene.set_homogeneous_medium(medium, spectral_offset, temperature, extinction_majorant, maximum_scattering);
        },
        pybind11::arg("medium"), pybind11::arg("spectral_offset"), pybind11::arg("temperature"),
        pybind11::arg("extinction_majorant"), pybind11::arg("maximum_scattering"), pybind11::pos_only());
}

// Exposes the scene's material-to-medium ids through a const reference, leaving conversion of the
// returned value to pybind11.
template <class Class>
void def_material_medium_ids(Class& cls) {
    using Scene = typename Class::type;
    def_scene_member(cls, "material_medium_ids", [](const Scene& scene) { return scene.material_medium_ids(); });
}

// Exposes one medium record, looked up by id, as a dict rather than as a bound native type.
template <class Class>
void def_optical_turbid_medium(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "optical_turbid_medium",
        [](const Scene& scene, int32_t medium_id) {
            // The values are copied into the dict, so changing it in Python does not alter the
            // scene, and later scene changes do not appear in it.
            return optical_turbid_medium_dict(scene.optical_turbid_medium(medium_id));
        },
        py::arg("medium_id"));
}

// Exposes the free-path sampling of a set of media. Both random samples come from the caller, so
// this layer draws no random numbers of its own.
template <class Class>
void def_sample_combined_free_path(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "sample_combined_free_path",
        [](const Scene& scene, const I32CArray& active_medium_ids, const F32CArray& direction, float distance_sample,
           float selection_sample) {
            // The two arrays are treated differently: ids must be one-dimensional or
            // std::invalid_argument is thrown, while direction may have any shape, so a 1 by 3
            // array reads as three components. Both views stay valid through the call because the
            // argument arrays outlive it.
            return free_path_sample_dict(scene.sample_combined_free_path(active_medium_ids_argument(active_medium_ids),
                                                                         flat_elements(direction), distance_sample,
                                                                         selection_sample));
        },
        py::arg("active_medium_ids"), py::arg("direction"), py::arg("distance_sample"), py::arg("selection_sample"));
}

// Exposes conditional_hotspot_transmittance and returns the scene's result unchanged. Each of the
// two directions is read as a flat run of elements.
template <class Class>
void def_conditional_hotspot_transmittance(Class& cls) {
    using Scene = typename Class::type;
    namespace py = pybind11;
    def_scene_member(
        cls, "conditional_hotspot_transmittance",
        [](const Scene& scene, int32_t medium_id, float optical_depth, float initial_medium_distance,
           float observation_distance, const F32CArray& source_direction, const F32CArray& observation_direction) {
            // Source direction comes before observation direction; both spans have the same type,
            // so the compiler would not catch an exchange.
            return scene.conditional_hotspot_transmittance(medium_id, optical_depth, initial_medium_distance,
                                                           observation_distance, flat_elements(source_direction),
                                                           flat_elements(observation_direction));
        },
        py::arg("medium_id"), py::arg("optical_depth"), py::arg("initial_medium_distance"),
        py::arg("observation_distance"), py::arg("source_direction"), py::arg("observation_direction"));
}

// Registers the seven medium methods in the order of the method table.
template <class Class>
void bind_optical_turbid_media_methods(Class& cls) {
    using Scene = typename Class::type;
    def_set_optical_turbid_media(cls);
    def_set_homogeneous_medium(cls);
    // Bound directly by member pointer, since there is no array to flatten and no record to turn
    // into a dict. Scene must not overload this name, or taking its address here becomes
    // ambiguous.
    def_scene_member(cls, "num_optical_turbid_media", &Scene::num_optical_turbid_media);
    def_material_medium_ids(cls);
    def_optical_turbid_medium(cls);
    def_sample_combined_free_path(cls);
    def_conditional_hotspot_transmittance(cls);
}

}  // namespace orvik::bindings
