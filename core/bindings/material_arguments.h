// Conversion of the Python arguments of the material, spectral-parameter and
// texture methods into owned native values, with the checks the Python
// surface defines (std::invalid_argument becomes ValueError).
#pragma once

#include "core/bindings/scene_arguments.h"
#include "core/texture_registry.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvik::bindings {

// Returns the first eight entries of scalar_params, each converted to a
// Python float and narrowed to f32; later entries are neither read nor
// converted. An entry that does not convert raises the binding library's
// conversion error (RuntimeError) before anything is stored.
std::vector<float> scalar_params_argument(const pybind11::list& scalar_params);

// Returns the values of the one-dimensional array argument `name` in index
// order; any other dimension count throws check_array_dimensions' error
// naming it.
std::vector<float> flat_values_argument(const F32Array& values, std::string_view name);

// Returns the mask bytes of `validity`: empty for None, else the object cast
// to uint8, which must be one-dimensional ("texture validity must be a flat
// array"). A failed conversion raises the Python error it set.
std::vector<std::uint8_t> validity_argument(const pybind11::object& validity);

// Returns the identity (1, 0, 0, 0, 1, 0) for None, else the six values of
// the object converted to float32 ("world_to_texel must be a flat array of
// six coefficients"). A failed conversion raises the Python error it set.
std::array<float, 6> world_to_texel_argument(const pybind11::object& world_to_texel);

// Returns the tabulated texture (encoding 0) of add_texture2d. `values` and
// `wavelengths` must be flat ("texture values and wavelengths must be flat
// arrays").
TextureInput texture2d_arguments(std::int32_t width, std::int32_t height, std::int32_t channels,
                                 const F32CArray& values, const F32CArray& wavelengths, std::int32_t mapping,
                                 std::int32_t filter, std::int32_t wrap, float outside_spectral_value,
                                 const pybind11::object& world_to_texel, std::int32_t mip_level_count,
                                 const pybind11::object& validity);

// Returns the RGB texture of add_rgb_texture2d. `values`, `model_scale` and
// `model_data` must be flat ("RGB values and RGB2Spec model arrays must be
// flat").
RgbTextureInput rgb_texture2d_arguments(std::int32_t width, std::int32_t height, const F32CArray& values,
                                        bool decode_srgb, const F32CArray& model_scale, const F32CArray& model_data,
                                        std::int32_t mapping, std::int32_t filter, std::int32_t wrap,
                                        float outside_spectral_value, const pybind11::object& world_to_texel,
                                        std::int32_t mip_level_count, const pybind11::object& validity);

}  // namespace orvik::bindings
