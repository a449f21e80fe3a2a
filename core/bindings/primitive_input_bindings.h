// Python bindings of the thermal-mode, per-primitive and per-instance input
// methods, written once for every scene-manager class. A Scene supplies:
//   ScenePrimitiveInputs& primitive_inputs();  // for edits
//   const ScenePrimitiveInputs& primitive_inputs() const;  // for reads
//   std::uint64_t n_primitives();      // triangles over the current instances
//   std::uint64_t num_instances();
//   void upload_process_field_descriptors();  // republish the StateField rows
// The bindings copy every array before the scene sees it; the checks that the
// scene defines stay in ScenePrimitiveInputs. A Scene that keeps device
// copies of the inputs (it names a DevicePrimitiveInputs type) defines every
// setter and clear itself, taking the copied arrays.
#pragma once

#include "core/bindings/scene_arguments.h"
#include "core/scene/primitive_inputs.h"

#include "core/bindings/scene_caller.h"
#include "core/bindings/sequence_items.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvik::bindings {

namespace py = pybind11;

// Returns the elements of a one-dimensional float32 array in index order;
// throws std::runtime_error(message) for any other rank.
inline std::vector<float> copy_f32_1d(const F32Array& array, const char* message) {
    // Tested before unchecked<1>(), which would otherwise raise pybind11's own std::domain_error
    // in place of the caller's message.
    if (array.ndim() != 1) throw std::runtime_error(message);
    const auto view = array.unchecked<1>();
    std::vector<float> values(static_cast<std::size_t>(view.shape(0)));
    // view(i) applies the array's stride, so a slice such as a[::2] of {1, 2, 3, 4} is copied as
    // {1, 3}.
    for (py::ssize_t i = 0; i < view.shape(0); ++i) values[static_cast<std::size_t>(i)] = view(i);
    return values;
}

// Returns every element of a contiguous array, flattened.
template <class T, int Flags>
std::vector<T> copy_contiguous(const py::array_t<T, Flags>& array) {
    // Reads size() elements straight from the data pointer without looking at strides, so T and
    // Flags must name a contiguous array type; a strided view would yield the wrong elements. The
    // rank is not tested: a C-ordered (2, 3) array becomes 6 values row by row, and a later check
    // sees only the total length.
    const T* data = array.data();
    return std::vector<T>(data, data + array.size());
}

// Returns a new 1-D float32 NumPy array that owns a copy of the values.
inline py::array_t<float> to_f32_array(const std::vector<float>& values) {
    // An empty vector gives an array of shape (0,), so the getters built on this return an array
    // even when the scene holds no values.
    py::array_t<float> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// Chosen once per scene-manager class at registration. The options change which documentation and
// which getter Python sees, not how a setter behaves.
struct PrimitiveInputBindingOptions {
    bool docstrings = false;           // the OptiX SceneManager carries docstrings
    bool emissivity_getter = true;     // get_primitive_emissivities (CPU and Vulkan scene managers)
};

// True for a scene manager whose own setters keep device copies in step.
template <class Scene>
concept DevicePrimitiveInputScene = requires { typename Scene::DevicePrimitiveInputs; };

namespace detail {
// Returns an empty string, not null, when docstrings are off, so the argument handed to the
// registration is a valid C string of the same type either way.
inline const char* doc(const PrimitiveInputBindingOptions& o, const char* text) { return o.docstrings ? text : ""; }
}  // namespace detail

// Registers set_thermal_mode, thermal_mode and band_wavelengths.
template <class Scene, class... Options>
void bind_thermal_mode_methods(py::class_<Scene, Options...>& cls) {
    // The wavelengths are taken as a Python list, not an array, so each element is converted on
    // its own into a float32 vector that the scene then takes over.
    def_scene_member(
        cls, "set_thermal_mode",
        [](Scene& scene, bool enabled, const py::list& wavelengths) {
            // Convert every element first: a bad element raises the cast error
            // (RuntimeError) before anything changes.
            std::vector<float> converted;
            converted.reserve(wavelengths.size());
            for_each_sequence_item(wavelengths, [&](const py::object& item) {
                converted.push_back(item.cast<float>());
                return true;
            });
            // The pattern of the setters and clears below: a scene with device copies gets its own
            // method called, so that it can update them, and any other scene has its host inputs
            // edited directly. The choice is made at compile time and the other branch is not
            // instantiated, so a Scene needs only the members that its own branch names.
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_thermal_mode(enabled, std::move(converted));
            } else {
                scene.primitive_inputs().set_thermal_mode(enabled, std::move(converted));
            }
        },
        py::arg("enabled"), py::arg("wavelengths"));
    // The getters read primitive_inputs() for both kinds of scene, so a device scene's own setters
    // must keep those host inputs up to date or Python reads old values. The const reference
    // selects the overload meant for reads.
    def_scene_member(cls, "thermal_mode", [](const Scene& scene) { return scene.primitive_inputs().thermal_mode(); });
    def_scene_member(cls, "band_wavelengths", [](const Scene& scene) {
        py::list out;
        // Widening to double is exact but shows the float32 rounding: a wavelength set as 0.55
        // reads back as about 0.550000012. The list is new on each call, so changing it leaves the
        // scene as it was.
        for (float w : scene.primitive_inputs().band_wavelengths()) out.append(py::float_(static_cast<double>(w)));
        return out;
    });
}

// Registers the per-primitive and per-instance input methods and set_sif_only_mode.
template <class Scene, class... Options>
void bind_primitive_input_methods(py::class_<Scene, Options...>& cls,
                                  const PrimitiveInputBindingOptions& options = {}) {
    using detail::doc;
    // One value per triangle over all current instances: two instances of a 12-triangle mesh take
    // 24 values. Only a one-dimensional array is accepted, whatever its total length.
    def_scene_member(
        cls, "set_primitive_emissivities",
        [](Scene& scene, const F32Array& emissivities) {
            std::vector<float> values = copy_f32_1d(emissivities, "emissivities must be 1D");
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_primitive_emissivities(std::move(values));
            } else {
                // The count is read at the moment of the call, so the array is measured against
                // the instances present then. No republishing of the StateField rows follows here,
                // unlike in the temperature, SIF and fluorescence setters.
                scene.primitive_inputs().set_primitive_emissivities(std::move(values), scene.n_primitives());
            }
        },
        py::arg("emissivities"),
        doc(options,
            "Upload per-primitive longwave emissivities. Length must equal n_primitives(). Used by the EB "
            "reverse-RT kernel for \xce\xb5 in the Lambertian emission term \xce\xb5 \xcf\x83 T\xe2\x81\xb4 / "
            "\xcf\x80."));
    // With the option off the attribute does not exist on the Python class at all, so a caller
    // gets AttributeError and not an empty array.
    if (options.emissivity_getter) {
        def_scene_member(cls, "get_primitive_emissivities", [](const Scene& scene) {
            return to_f32_array(scene.primitive_inputs().primitive_emissivities());
        });
    }
    // The same shape rule as for the emissivities: one dimension, one value per primitive, copied
    // before the scene is touched.
    def_scene_member(
        cls, "set_primitive_temperatures",
        [](Scene& scene, const F32Array& temperatures) {
            std::vector<float> values = copy_f32_1d(temperatures, "temperatures must be 1D");
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_primitive_temperatures(std::move(values));
            } else {
                scene.primitive_inputs().set_primitive_temperatures(std::move(values), scene.n_primitives());
                // Must come after the edit, since the rows are rebuilt from the inputs as they now
                // stand. When the setter throws, this line is not reached and the published rows
                // stay as they were.
                scene.upload_process_field_descriptors();
            }
        },
        py::arg("temperatures"),
        doc(options,
            "Upload per-primitive temperatures (K). Length must equal n_primitives(). Closesthit thermal mode reads "
            "these in preference to mat.params[2..4] when set."));
    // Clearing republishes as setting does; otherwise the published rows would go on describing
    // temperatures that the host inputs no longer hold.
    def_scene_member(
        cls, "clear_primitive_temperatures",
        [](Scene& scene) {
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.clear_primitive_temperatures();
            } else {
                scene.primitive_inputs().clear_primitive_temperatures();
                scene.upload_process_field_descriptors();
            }
        },
        doc(options, "Clear the per-primitive temperature override (kernel reverts to mat.params[2..4])."));
    // Returns a copy of the host values for either kind of scene; nothing is read back from a
    // device here, and writing to the returned array does not change the scene.
    def_scene_member(
        cls, "get_primitive_temperatures",
        [](const Scene& scene) { return to_f32_array(scene.primitive_inputs().primitive_temperatures()); },
        doc(options, "Return host-side per-primitive temperatures (mostly for testing)."));
    // Band-major means that the value of band b and primitive p sits at b * n_primitives + p: with
    // 2 bands and 3 primitives, band 1 of primitive 2 is element 5 of 6. A C-ordered array of
    // shape (n_sif_bands, n_primitives) flattens to this order, so both one and two dimensions
    // work.
    def_scene_member(
        cls, "set_primitive_sif_spectra",
        [](Scene& scene, const F32CArray& spectra, std::int32_t n_sif_bands) {
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_primitive_sif_spectra(copy_contiguous(spectra), n_sif_bands);
            } else {
                // n_sif_bands is passed on as given, even when zero or negative: checking it
                // against the array length and the primitive count is left to the scene inputs.
                scene.primitive_inputs().set_primitive_sif_spectra(copy_contiguous(spectra), n_sif_bands,
                                                                   scene.n_primitives());
                scene.upload_process_field_descriptors();
            }
        },
        py::arg("spectra"), py::arg("n_sif_bands"),
        doc(options,
            "Upload per-primitive SIF emission spectra. spectra: float32[n_sif_bands * n_primitives] SoA "
            "(band-major). After upload, the backward kernel emits SIF from each hit primitive."));
    // Each face has its own full band-major array, and both share the one n_sif_bands. The two
    // arrays have the same type, so exchanging them in a call compiles and runs but swaps the
    // faces.
    def_scene_member(
        cls, "set_primitive_sif_spectra_sided",
        [](Scene& scene, const F32CArray& normal_face, const F32CArray& reverse_face, std::int32_t n_sif_bands) {
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_primitive_sif_spectra_sided(copy_contiguous(normal_face), copy_contiguous(reverse_face),
                                                      n_sif_bands);
            } else {
                scene.primitive_inputs().set_primitive_sif_spectra_sided(
                    copy_contiguous(normal_face), copy_contiguous(reverse_face), n_sif_bands, scene.n_primitives());
                scene.upload_process_field_descriptors();
            }
        },
        py::arg("normal_face"), py::arg("reverse_face"), py::arg("n_sif_bands"),
        doc(options, "Upload face-resolved per-primitive SIF radiance in band-major layout."));
    // All five arrays and their band counts arrive in one call, so the scene takes them as a
    // single edit and the rows are republished once, with no state between in which the sources
    // and the absorption belong to different runs. The py::arg names below are matched to the
    // lambda's parameters by position alone: reordering one list without the other silently
    // mislabels the arguments.
    def_scene_member(
        cls, "set_primitive_fluorescence_state_sided",
        [](Scene& scene, const F32CArray& normal_face, const F32CArray& reverse_face, std::int32_t n_sif_bands,
           const F32CArray& apar, std::int32_t n_apar_bands, const F32CArray& absorption_partition,
           const F32CArray& fluorescence_yield, std::int32_t matrix_set_id) {
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_primitive_fluorescence_state_sided(
                    copy_contiguous(normal_face), copy_contiguous(reverse_face), n_sif_bands, copy_contiguous(apar),
                    n_apar_bands, copy_contiguous(absorption_partition), copy_contiguous(fluorescence_yield),
                    matrix_set_id);
            } else {
                // The five copies are complete before the scene's setter is entered, so a failed
                // allocation in one of them leaves the inputs untouched.
                scene.primitive_inputs().set_primitive_fluorescence_state_sided(
                    copy_contiguous(normal_face), copy_contiguous(reverse_face), n_sif_bands, copy_contiguous(apar),
                    n_apar_bands, copy_contiguous(absorption_partition), copy_contiguous(fluorescence_yield),
                    matrix_set_id, scene.n_primitives());
                scene.upload_process_field_descriptors();
            }
        },
        py::arg("normal_face"), py::arg("reverse_face"), py::arg("n_sif_bands"), py::arg("apar"),
        py::arg("n_apar_bands"), py::arg("absorption_partition"), py::arg("fluorescence_yield"),
        py::arg("matrix_set_id"),
        doc(options,
            "Publish APAR, absorption, yield, EEM identity and face-resolved SIF sources as one primitive StateField "
            "assembly."));
    // Takes the same two steps as the temperature clear: edit the host inputs, then republish the
    // rows without the spectra.
    def_scene_member(
        cls, "clear_primitive_sif_spectra",
        [](Scene& scene) {
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.clear_primitive_sif_spectra();
            } else {
                scene.primitive_inputs().clear_primitive_sif_spectra();
                scene.upload_process_field_descriptors();
            }
        },
        doc(options, "Clear the per-primitive SIF emission spectra."));
    def_scene_member(
        cls, "set_instance_turbid_thermal_state",
        [](Scene& scene, const F32CArray& temperature_sunlit, const F32CArray& temperature_shaded,
           const F32CArray& sunlit_fraction, const F32CArray& emissivity) {
            // The braces fill the state by position and all four members take the same kind of
            // vector, so this order must follow the struct's declaration; a swap would still
            // compile.
            InstanceTurbidThermalState state{copy_contiguous(temperature_sunlit), copy_contiguous(temperature_shaded),
                                             copy_contiguous(sunlit_fraction), copy_contiguous(emissivity)};
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_instance_turbid_thermal_state(std::move(state));
            } else {
                // Instance inputs are measured against num_instances(), not the triangle count:
                // two instances of a 12-triangle mesh count as 2 here and as 24 in the
                // per-primitive setters. The instance setters and clears do not republish the
                // StateField rows.
                scene.primitive_inputs().set_instance_turbid_thermal_state(std::move(state), scene.num_instances());
            }
        },
        py::arg("temperature_sunlit"), py::arg("temperature_shaded"), py::arg("sunlit_fraction"), py::arg("emissivity"),
        doc(options, "Upload conditional TurbidBoundary thermal state by instance."));
    def_scene_member(cls, "clear_instance_turbid_thermal_state", [](Scene& scene) {
        if constexpr (DevicePrimitiveInputScene<Scene>) {
            scene.clear_instance_turbid_thermal_state();
        } else {
            scene.primitive_inputs().clear_instance_turbid_thermal_state();
        }
    });
    // The band-major rule with instances in place of primitives: for 3 bands and 4 instances, band
    // 2 of instance 1 is element 2 * 4 + 1 = 9 of 12.
    def_scene_member(
        cls, "set_instance_sif_spectra",
        [](Scene& scene, const F32CArray& spectra, std::int32_t n_sif_bands) {
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_instance_sif_spectra(copy_contiguous(spectra), n_sif_bands);
            } else {
                scene.primitive_inputs().set_instance_sif_spectra(copy_contiguous(spectra), n_sif_bands,
                                                                  scene.num_instances());
            }
        },
        py::arg("spectra"), py::arg("n_sif_bands"),
        doc(options,
            "Upload per-instance TurbidBoundary SIF spectra in band-major layout [n_sif_bands * num_instances]."));
    def_scene_member(cls, "clear_instance_sif_spectra", [](Scene& scene) {
        if constexpr (DevicePrimitiveInputScene<Scene>) {
            scene.clear_instance_sif_spectra();
        } else {
            scene.primitive_inputs().clear_instance_sif_spectra();
        }
    });
    def_scene_member(
        cls, "set_instance_sif_source_fields",
        [](Scene& scene, const F32CArray& spatial_spectra, const F32CArray& orientation_spectra,
           const F32CArray& joint_spectra, const F32CArray& direct_joint_spectra, const F32CArray& bounds_min,
           const F32CArray& bounds_max, const I32CArray& grid_dims, std::int32_t n_sif_bands,
           std::int32_t spatial_cell_stride, std::int32_t orientation_theta_bins, std::int32_t orientation_phi_bins) {
            // Filled by member name, so the declaration order of the struct does not matter here,
            // unlike for the turbid thermal state above. Flattening drops the shape of each array,
            // which is why the cell stride and the bin counts travel beside the data: the scene
            // needs them to find a cell or a direction again.
            InstanceSifSourceFields fields;
            fields.spatial_spectra = copy_contiguous(spatial_spectra);
            fields.orientation_spectra = copy_contiguous(orientation_spectra);
            fields.joint_spectra = copy_contiguous(joint_spectra);
            fields.direct_joint_spectra = copy_contiguous(direct_joint_spectra);
            fields.bounds_min = copy_contiguous(bounds_min);
            fields.bounds_max = copy_contiguous(bounds_max);
            // The element type is deduced from the array, so the grid extents stay integers while
            // the other six arrays become float vectors.
            fields.grid_dims = copy_contiguous(grid_dims);
            fields.spatial_cell_stride = spatial_cell_stride;
            fields.orientation_theta_bins = orientation_theta_bins;
            fields.orientation_phi_bins = orientation_phi_bins;
            if constexpr (DevicePrimitiveInputScene<Scene>) {
                scene.set_instance_sif_source_fields(std::move(fields), n_sif_bands);
            } else {
                // The band count is not part of the struct and goes along as its own argument,
                // followed by the instance count read at the time of the call.
                scene.primitive_inputs().set_instance_sif_source_fields(std::move(fields), n_sif_bands,
                                                                        scene.num_instances());
            }
        },
        py::arg("spatial_spectra"), py::arg("orientation_spectra"), py::arg("joint_spectra"),
        py::arg("direct_joint_spectra"), py::arg("bounds_min"), py::arg("bounds_max"), py::arg("grid_dims"),
        py::arg("n_sif_bands"), py::arg("spatial_cell_stride"), py::arg("orientation_theta_bins"),
        py::arg("orientation_phi_bins"));
    // Removes the source fields through their own call; the plain instance spectra have a separate
    // clear, and neither binding calls the other.
    def_scene_member(cls, "clear_instance_sif_source_fields", [](Scene& scene) {
        if constexpr (DevicePrimitiveInputScene<Scene>) {
            scene.clear_instance_sif_source_fields();
        } else {
            scene.primitive_inputs().clear_instance_sif_source_fields();
        }
    });
    // The one setter here without a device branch: the flag is written to the host inputs for both
    // kinds of scene, so a device scene's own methods are not told of the change by this call.
    def_scene_member(
        cls, "set_sif_only_mode",
        [](Scene& scene, bool enabled) { scene.primitive_inputs().set_sif_only_mode(enabled); }, py::arg("enabled"),
        doc(options,
            "Enable/disable SIF-only mode. When true the backward kernel returns pure SIF emission and suppresses "
            "optical reflectance (BSDF/NEE/sky)."));
}

}  // namespace orvik::bindings
