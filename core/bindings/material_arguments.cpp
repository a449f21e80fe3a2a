/*
 * Converts the Python arguments of materials and textures into plain C++ values: scalar
 * parameters, flat arrays, the validity mask, the world-to-texel coefficients and the two kinds of
 * texture input. Both texture functions first refuse arrays that are not flat, then share one
 * helper for the sampling settings, which in turn converts the mask and the transform. The checks
 * here concern shape and type; mapping, filter, wrap and the extents are stored as given.
 */
#include "core/bindings/material_arguments.h"
#include "core/bindings/array_extents.h"
#include "core/bindings/sequence_items.h"

#include "core/scene/material.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace orvik::bindings {

namespace {

TextureSampling sampling_arguments(std::int32_t mapping, std::int32_t filter, std::int32_t wrap,
                                   float outside_spectral_value, const py::object& world_to_texel,
                                   std::int32_t mip_level_count, const py::object& validity) {
    TextureSampling s;
    s.mapping = mapping;
    s.filter = filter;
    s.wrap = wrap;
    s.outside_spectral_value = outside_spectral_value;
    // Converted before the transform, so when both arguments are bad the caller sees the error
    // about the validity mask.
    s.validity = validity_argument(validity);
    s.world_to_texel = world_to_texel_argument(world_to_texel);
    s.mip_level_count = mip_level_count;
    return s;
}

}  // namespace

std::vector<float> scalar_params_argument(const py::list& scalar_params) {
    // Items past kMaterialScalarParamCount are ignored without being converted; a shorter list
    // gives a shorter vector, not one padded with zeros.
    const std::size_t n = std::min<std::size_t>(scalar_params.size(), kMaterialScalarParamCount);
    std::vector<float> params(n);
    for (std::size_t i = 0; i < n; ++i) params[i] = static_cast<float>(py::cast<double>(scalar_params[i]));
    return params;
}

std::vector<float> flat_values_argument(const F32Array& values, std::string_view name) {
    return one_dimensional_values(values, name, "(n,)");
}

std::vector<std::uint8_t> validity_argument(const py::object& validity) {
    // None gives an empty vector, and so does an empty list, so the two look the same from here
    // on.
    if (validity.is_none()) return {};
    // NumPy's own conversions, so that their errors reach the caller unchanged.
    const py::module_ np = py::module_::import("numpy");
    // A sequence's items come from iteration: NumPy would reserve what its
    // __len__ claims.
    py::object source = validity;
    // Strings and bytes are sequences too, but go to NumPy whole: iterating over bytes would yield
    // integers, which could then pass for a mask.
    if (!py::isinstance<py::array>(validity) && py::isinstance<py::sequence>(validity) &&
        !py::isinstance<py::str>(validity) && !py::isinstance<py::bytes>(validity)) {
        py::list items;
        for (const py::object& item : sequence_items(validity)) items.append(item);
        source = items;
    }
    const py::array original = np.attr("asarray")(source);
    require_native_array_size(original);
    py::array mask;
    {
        // NaN and out-of-range entries are dealt with below, not warned about.
        py::object quiet = np.attr("errstate")("invalid"_a = "ignore", "over"_a = "ignore");
        quiet.attr("__enter__")();
        // The errstate context is entered by hand and so must be left on both paths; otherwise a
        // failed cast would leave the caller's warnings switched off. The Python error is already
        // held by the C++ exception, so calling __exit__ does not disturb it.
        try {
            mask = original.attr("astype")(np.attr("uint8"));
        } catch (...) {
            quiet.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        quiet.attr("__exit__")(py::none(), py::none(), py::none());
    }
    // What NumPy cast to bytes from strings, dates or objects has no flags to
    // compare against.
    const std::string kind = original.attr("dtype").attr("kind").cast<std::string>();
    // Booleans, signed and unsigned integers and floats pass; complex numbers are refused along
    // with strings, dates and objects.
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f") {
        throw py::type_error("texture validity must be a boolean or numeric array, not dtype " +
                             py::str(original.attr("dtype")).cast<std::string>());
    }
    if (mask.ndim() != 1) throw std::invalid_argument("texture validity must be a flat array");
    // The cast to bytes wraps 256 to 0 and truncates 0.5 to 0; an entry that
    // the cast changes becomes 2, which the texture check refuses in its turn,
    // instead of silently turning into a valid 0 or 1.
    const py::array changed = np.attr("not_equal")(mask, original);
    const auto bytes = py::array_t<std::uint8_t>(mask).unchecked<1>();
    const auto differs = py::array_t<bool>(changed).unchecked<1>();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(bytes.shape(0)));
    for (py::ssize_t i = 0; i < bytes.shape(0); ++i) out[static_cast<std::size_t>(i)] = differs(i) ? 2 : bytes(i);
    return out;
}

std::array<float, 6> world_to_texel_argument(const py::object& world_to_texel) {
    // Read as two rows of three, the default is the identity with no offset.
    if (world_to_texel.is_none()) return {1, 0, 0, 0, 1, 0};
    const auto converted = checked_array_argument<float>(world_to_texel, "world_to_texel");
    // A (2, 3) array is refused although it holds six values. The ndim test comes first, so a
    // scalar gets this message and not an index error from shape(0).
    if (converted.ndim() != 1 || converted.shape(0) != 6) {
        throw std::invalid_argument("world_to_texel must be a flat array of six coefficients");
    }
    const auto view = converted.unchecked<1>();
    std::array<float, 6> out;
    for (py::ssize_t i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = view(i);
    return out;
}

TextureInput texture2d_arguments(std::int32_t width, std::int32_t height, std::int32_t channels,
                                 const F32CArray& values, const F32CArray& wavelengths, std::int32_t mapping,
                                 std::int32_t filter, std::int32_t wrap, float outside_spectral_value,
                                 const py::object& world_to_texel, std::int32_t mip_level_count,
                                 const py::object& validity) {
    // Tested ahead of the sampling arguments, so an array that is not flat is reported before a
    // bad mask or transform.
    if (values.ndim() != 1 || wavelengths.ndim() != 1) {
        throw std::invalid_argument("texture values and wavelengths must be flat arrays");
    }
    TextureInput t;
    t.width = width;
    t.height = height;
    t.channels = channels;
    t.encoding = kTextureEncodingTabulated;
    t.sampling =
        sampling_arguments(mapping, filter, wrap, outside_spectral_value, world_to_texel, mip_level_count, validity);
    t.values = one_dimensional_values(values, "values", "(n,)");
    t.wavelengths = one_dimensional_values(wavelengths, "wavelengths", "(n,)");
    return t;
}

RgbTextureInput rgb_texture2d_arguments(std::int32_t width, std::int32_t height, const F32CArray& values,
                                        bool decode_srgb, const F32CArray& model_scale, const F32CArray& model_data,
                                        std::int32_t mapping, std::int32_t filter, std::int32_t wrap,
                                        float outside_spectral_value, const py::object& world_to_texel,
                                        std::int32_t mip_level_count, const py::object& validity) {
    if (values.ndim() != 1 || model_scale.ndim() != 1 || model_data.ndim() != 1) {
        throw std::invalid_argument("RGB values and RGB2Spec model arrays must be flat");
    }
    // Unlike the tabulated input, this one has no channel count or wavelengths to set; decode_srgb
    // is only recorded, and no decoding takes place in this function.
    RgbTextureInput t;
    t.width = width;
    t.height = height;
    t.decode_srgb = decode_srgb;
    t.sampling =
        sampling_arguments(mapping, filter, wrap, outside_spectral_value, world_to_texel, mip_level_count, validity);
    t.rgb_values = one_dimensional_values(values, "values", "(n,)");
    t.model_scale = one_dimensional_values(model_scale, "model_scale", "(n,)");
    t.model_data = one_dimensional_values(model_data, "model_data", "(n,)");
    return t;
}

}  // namespace orvik::bindings
