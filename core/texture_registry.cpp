/*
 * Stores textures as small records over shared flat arrays of values, wavelengths and validity
 * bytes, and ties them to material quantities. Input is validated in full, then hashed and
 * compared with the stored textures, and only a new one is appended; RGB input is first turned
 * into coefficients and takes the same path. Bindings name a texture by index and are merely
 * recorded at first. Resolving them, once materials and closures exist, appends fields to the
 * caller's vectors and points closure slots at them. Records, hashes and arrays rely on each
 * other's positions, so they grow and are cleared together.
 */
#include "core/texture_registry.h"

#include "core/device/rgb_spectrum_model.h"
#include "core/texture_content_hash.h"
#include "core/texture_mip.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvik {

namespace {

// Offsets are stored as signed 32-bit numbers, with -1 kept for an absent block, so the largest
// usable one is 2^31 - 1.
constexpr std::uint64_t kMaxTableLength = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

// Compares by value, not by bits: -0 matches +0, in step with the hash, while a NaN matches
// nothing, itself included.
bool floats_equal(std::span<const float> a, std::span<const float> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Returns true when a new block of `added` entries still starts at an offset
// that fits the resource's 32-bit fields.
bool offset_fits(std::size_t current_length, std::size_t added) {
    // An absent wavelength or validity block is recorded as -1, so the table's length does not
    // matter to it. Only the start of a block is limited; its end may lie beyond the limit.
    return added == 0 || current_length <= kMaxTableLength;
}

// Codes 7 to 9 are refused along with everything outside 1 to 13. quantity_slot relies on this,
// since its default arm takes any code that no case names.
bool is_bindable_quantity(std::int32_t q) { return (q >= 1 && q <= 6) || (q >= 10 && q <= 13); }

// Returns the closure slot that holds quantity q's field, and whether it is a
// thermal slot.
struct QuantitySlot {
    // Chooses between the thermal and the surface closure, which share one index but live in
    // separate tables.
    bool thermal;
    // An index into the surface closure's slots or, when thermal is set, a number that
    // thermal_slot_ref interprets: 3 is the emissivity field, any other an element of
    // temperature_fields.
    int slot;
};

QuantitySlot quantity_slot(std::int32_t q) {
    switch (q) {
        case quantity::kFrontReflectance: return {false, surface_slot::kFrontReflectance};
        case quantity::kBackReflectance: return {false, surface_slot::kBackReflectance};
        case quantity::kTransmittance: return {false, surface_slot::kTransmittance};
        case quantity::kEmissivity: return {true, 3};
        case quantity::kTemperature: return {true, 0};
        case quantity::kRadiationFieldExtra: return {false, surface_slot::kRadiationFieldExtra};
        default: return {false, surface_slot::kRpvFirst + (q - quantity::kRpvRho0)};  // 10 to 13
    }
}

// Returns a reference so that the same mapping serves to read the old field index and to write the
// new one.
std::int32_t& thermal_slot_ref(ThermalClosure& closure, int slot) {
    return slot == 3 ? closure.emissivity_field : closure.temperature_fields[slot];
}

// The records and the compiler's requirement masks keep each code as one bit
// of 64: a code outside the sampler's would alias a valid one or none.
void check_sampling_code(std::int32_t code, std::int32_t last, const char* message, const char* name) {
    if (code < 0 || code > last)
        throw std::invalid_argument(std::string(message) + ": " + name + " = " + std::to_string(code));
}

}  // namespace

// Returns the index of the stored texture, which is an older one when the content is already
// present. All checks come before the first change to a member, so refused input leaves the
// registry untouched.
std::uint32_t TextureRegistry::add_texture(const TextureInput& input) {
    const TextureSampling& sampling = input.sampling;
    // Packed size.
    const std::uint64_t texels = packed_mip_texel_count(input.width, input.height, sampling.mip_level_count);
    // Values; compared by division so that channels x texels cannot wrap.
    if (input.channels <= 0 || input.values.size() % static_cast<std::uint64_t>(input.channels) != 0 ||
        input.values.size() / static_cast<std::uint64_t>(input.channels) != texels) {
        // A 4 x 4 texture with 2 levels and 3 channels needs (16 + 4) * 3 = 60 values: 61 fails
        // the remainder test, and 57 gives 19 texels instead of 20.
        throw std::invalid_argument("texture values must match all packed MIP levels and channels");
    }
    // Validity mask.
    if (!sampling.validity.empty()) {
        // The mask has one entry per texel, not per channel, and an empty mask is allowed, meaning
        // that the texture has none.
        if (sampling.validity.size() != texels) {
            throw std::invalid_argument("texture validity must contain one entry per packed MIP texel");
        }
        for (std::uint8_t v : sampling.validity) {
            if (v > 1) throw std::invalid_argument("texture validity entries must be zero or one");
        }
    }
    // Wavelength count of a tabulated texture.
    const std::size_t wavelength_count = input.wavelengths.size();
    // A single channel may come with no wavelength or one; from two channels on, each channel
    // needs its own wavelength.
    if (input.encoding == kTextureEncodingTabulated) {
        if (input.channels < 2 && wavelength_count > 1) {
            throw std::invalid_argument("scalar texture accepts at most one wavelength");
        }
        if (input.channels >= 2 && wavelength_count != static_cast<std::size_t>(input.channels)) {
            throw std::invalid_argument("spectral texture wavelengths must match channel count");
        }
    }
    // Wavelength order; written so that NaN fails.
    for (std::size_t i = 0; i < wavelength_count; ++i) {
        const float w = input.wavelengths[i];
        // The comparison is strict, so a repeated wavelength is refused as well as a falling one.
        if (!(w > 0.0f) || (i > 0 && !(w > input.wavelengths[i - 1]))) {
            throw std::invalid_argument("texture wavelengths must be positive and increasing");
        }
    }
    // RGB2Spec layout.
    if (input.encoding == kTextureEncodingRgb2Spec && (input.channels != 3 || wavelength_count != 0)) {
        throw std::invalid_argument("RGB2Spec texture must contain three coefficient channels");
    }
    // Outside-spectral value: a value in [0, 1], or negative for none.
    // NaN is neither and would reach the radiance, so it is refused too.
    if (std::isnan(sampling.outside_spectral_value) || sampling.outside_spectral_value > 1.0f) {
        throw std::invalid_argument("texture outside-spectral fallback must lie in [0, 1]");
    }
    check_sampling_code(sampling.mapping, kTextureMappingWorldXy,
                        "texture mapping must be 0 (mesh texture coordinates) or 1 (world x, y)", "mapping");
    check_sampling_code(sampling.filter, kTextureFilterMipBilinear,
                        "texture filter must be 0 (nearest), 1 (bilinear) or 2 (bilinear with MIP levels)", "filter");
    check_sampling_code(sampling.wrap, kTextureWrapRepeat, "texture wrap must be 0 (clamp) or 1 (repeat)", "wrap");
    // World-XY mapping.
    if (sampling.mapping == kTextureMappingWorldXy) {
        if (sampling.wrap != kTextureWrapClamp) {
            throw std::invalid_argument("world-XY textures currently require clamp sampling");
        }
        // Coefficients must be finite only for this mapping, but they are hashed and compared for
        // both. Two textures using mesh coordinates that differ only here are therefore stored
        // separately.
        for (float c : sampling.world_to_texel) {
            if (!std::isfinite(c)) throw std::invalid_argument("world-to-texel coefficients must be finite");
        }
    }

    // The three offsets stay unset until the texture proves to be new; neither the hash nor the
    // comparison reads them from this record.
    TextureResource resource;
    resource.width = input.width;
    resource.height = input.height;
    resource.channels = input.channels;
    resource.wavelength_count = static_cast<std::int32_t>(wavelength_count);
    resource.mapping = sampling.mapping;
    resource.filter = sampling.filter;
    resource.wrap = sampling.wrap;
    resource.encoding = input.encoding;
    resource.outside_spectral_value = sampling.outside_spectral_value;
    std::copy(sampling.world_to_texel.begin(), sampling.world_to_texel.end(), resource.world_to_texel);
    resource.mip_level_count = sampling.mip_level_count;

    // An identical stored texture is returned as it is.
    const std::uint64_t hash = texture_content_hash(resource, input.values, input.wavelengths, sampling.validity);
    // The search comes before the capacity test, so adding a duplicate still succeeds when the
    // tables can take no new block.
    if (const std::int64_t existing = find_identical(resource, hash, input); existing >= 0) {
        return static_cast<std::uint32_t>(existing);
    }

    // Append. Offsets are 32-bit in the resource (and on the devices).
    if (!offset_fits(values_.size(), input.values.size()) || !offset_fits(wavelengths_.size(), wavelength_count) ||
        !offset_fits(validity_.size(), sampling.validity.size()) || resources_.size() >= kMaxTableLength) {
        throw std::overflow_error("texture tables exceed 32-bit offsets");
    }
    // Each offset is the table's length before the append, so these lines must run ahead of the
    // inserts below. With 60 values stored, the new block starts at 60.
    resource.values_offset = static_cast<std::int32_t>(values_.size());
    // The -1 tells find_identical that there is no block to compare.
    resource.wavelengths_offset = wavelength_count == 0 ? -1 : static_cast<std::int32_t>(wavelengths_.size());
    resource.validity_offset = sampling.validity.empty() ? -1 : static_cast<std::int32_t>(validity_.size());

    // Grow every table before changing any, so that a failed allocation
    // leaves the registry as it was.
    resources_.reserve(resources_.size() + 1);
    content_hashes_.reserve(content_hashes_.size() + 1);
    values_.reserve(values_.size() + input.values.size());
    wavelengths_.reserve(wavelengths_.size() + wavelength_count);
    validity_.reserve(validity_.size() + sampling.validity.size());

    // Taken before the push, so it is the position the new record will get. The hash goes to the
    // same position in its own vector, which find_identical depends on.
    const auto index = static_cast<std::uint32_t>(resources_.size());
    resources_.push_back(resource);
    content_hashes_.push_back(hash);
    values_.insert(values_.end(), input.values.begin(), input.values.end());
    wavelengths_.insert(wavelengths_.end(), input.wavelengths.begin(), input.wavelengths.end());
    validity_.insert(validity_.end(), sampling.validity.begin(), sampling.validity.end());
    return index;
}

// Scans the records in order and returns the first match, or -1. The hash only skips unlikely
// candidates cheaply; the full comparison after it keeps two different textures with colliding
// hashes from being merged.
std::int64_t TextureRegistry::find_identical(const TextureResource& c, std::uint64_t hash,
                                             const TextureInput& input) const {
    const TextureSampling& sampling = input.sampling;
    for (std::size_t i = 0; i < resources_.size(); ++i) {
        if (content_hashes_[i] != hash) continue;
        const TextureResource& r = resources_[i];
        // Besides rejecting mismatches, the header test makes the later reads valid: equal
        // extents, levels and channels mean equally long value blocks, and equal wavelength counts
        // mean equally long wavelength blocks. A texture without a mask does not match one whose
        // mask is all ones.
        const bool same_header =
            r.width == c.width && r.height == c.height && r.channels == c.channels &&
            r.mip_level_count == c.mip_level_count && r.wavelength_count == c.wavelength_count &&
            r.mapping == c.mapping && r.filter == c.filter && r.wrap == c.wrap && r.encoding == c.encoding &&
            r.outside_spectral_value == c.outside_spectral_value &&
            std::equal(std::begin(r.world_to_texel), std::end(r.world_to_texel), std::begin(c.world_to_texel)) &&
            (r.validity_offset >= 0) == !sampling.validity.empty();
        if (!same_header) continue;
        // The input's length can stand for the stored one, because add_texture has checked both
        // against the same extents and channels.
        const std::span<const float> stored_values(values_.data() + r.values_offset, input.values.size());
        if (!floats_equal(stored_values, input.values)) continue;
        // With equal counts, a stored -1 means that the input has no wavelengths either, so
        // skipping the comparison is right.
        if (r.wavelengths_offset >= 0 &&
            !floats_equal(std::span<const float>(wavelengths_.data() + r.wavelengths_offset, input.wavelengths.size()),
                          input.wavelengths)) {
            continue;
        }
        // The header test has already matched the presence of a mask, and equal extents give both
        // masks the same length.
        if (r.validity_offset >= 0 &&
            !std::equal(sampling.validity.begin(), sampling.validity.end(), validity_.begin() + r.validity_offset)) {
            continue;
        }
        return static_cast<std::int64_t>(i);
    }
    return -1;
}

// Converts every RGB triple, in all MIP levels, to three model coefficients and hands the result
// to add_texture. Duplicates are thus found by coefficients and not by the RGB input, and the
// sampling settings are checked there.
std::uint32_t TextureRegistry::add_rgb2spec_texture(const RgbTextureInput& input) {
    // RGB count.
    const std::uint64_t texels = packed_mip_texel_count(input.width, input.height, input.sampling.mip_level_count);
    if (input.rgb_values.size() % 3 != 0 || input.rgb_values.size() / 3 != texels) {
        throw std::invalid_argument("RGB texture values must match all packed MIP levels * 3");
    }
    // Model. A resolution above 2^20 would need more than 2^63 values.
    const std::size_t res = input.model_scale.size();
    // The cap is tested before the product is formed: at 2^20 the product is 9 * 2^60, which still
    // fits 64 bits unsigned. A resolution of 64 needs 9 * 64^3 = 2359296 values.
    if (res <= 1 || res > (std::size_t{1} << 20) ||
        input.model_data.size() != 9 * static_cast<std::uint64_t>(res) * res * res) {
        throw std::invalid_argument("RGB2Spec model scale/data dimensions are invalid");
    }
    for (std::size_t k = 0; k < res; ++k) {
        if (!std::isfinite(input.model_scale[k]) || (k > 0 && !(input.model_scale[k] > input.model_scale[k - 1]))) {
            throw std::invalid_argument("RGB2Spec model scale must be finite and increasing");
        }
    }
    // Samples.
    for (float v : input.rgb_values) {
        // Written as a negated range so that NaN fails too. The test applies to the samples as
        // given, before any sRGB decoding.
        if (!(v >= 0.0f && v <= 1.0f)) throw std::invalid_argument("RGB texture samples must lie in [0, 1]");
    }
    // Coefficients per texel.
    const Rgb2SpecModelView model{input.model_scale.data(), input.model_data.data(), static_cast<std::int32_t>(res)};
    TextureInput coefficients;
    coefficients.width = input.width;
    coefficients.height = input.height;
    coefficients.channels = 3;
    coefficients.encoding = kTextureEncodingRgb2Spec;
    coefficients.sampling = input.sampling;
    coefficients.values.resize(input.rgb_values.size());
    // t is the index of a texel's first value, and since input and output both hold three per
    // texel, it serves for both.
    for (std::size_t t = 0; t < input.rgb_values.size(); t += 3) {
        float rgb[3];
        for (int j = 0; j < 3; ++j) {
            const float v = input.decode_srgb ? srgb_to_linear(input.rgb_values[t + j]) : input.rgb_values[t + j];
            // Undecoded samples already lie in [0, 1], so the clamp can only alter a decoded one
            // that falls outside.
            rgb[j] = std::clamp(v, 0.0f, 1.0f);
        }
        rgb2spec_coefficients(model, rgb, &coefficients.values[t]);
    }
    // Store.
    return add_texture(coefficients);
}

// Records which texture drives a quantity of a material, with at most one binding per pair. No
// field or closure changes until resolve_bindings runs.
void TextureRegistry::bind_material_texture(std::int32_t material_id, std::int32_t quantity, std::int32_t resource_id,
                                            std::int32_t fallback_kind, float fallback_value) {
    // The material's upper bound is checked when the binding is resolved:
    // materials may be added after the binding.
    if (material_id < 0 || resource_id < 0 || static_cast<std::size_t>(resource_id) >= resources_.size()) {
        throw std::invalid_argument("texture binding references an invalid material or resource");
    }
    if (!is_bindable_quantity(quantity)) {
        throw std::invalid_argument("texture binding quantity is not a Property parameter");
    }
    if (fallback_kind == kTextureFallbackExplicit) {
        if (!std::isfinite(fallback_value)) throw std::invalid_argument("explicit texture fallback must be finite");
        // Temperature has no upper limit here but must be above zero, whereas the other quantities
        // have a bounded range.
        if (quantity == quantity::kTemperature) {
            if (!(fallback_value > 0.0f)) throw std::invalid_argument("temperature texture fallback must be positive");
        } else {
            bool in_range;
            // The interval depends on the quantity: 0 to 2 with both ends for kRpvK, -1 to 1
            // without the ends for kRpvTheta, and 0 to 1 with both ends for the rest.
            if (quantity == quantity::kRpvK) {
                in_range = fallback_value >= 0.0f && fallback_value <= 2.0f;
            } else if (quantity == quantity::kRpvTheta) {
                in_range = fallback_value > -1.0f && fallback_value < 1.0f;
            } else {
                in_range = fallback_value >= 0.0f && fallback_value <= 1.0f;
            }
            if (!in_range) throw std::invalid_argument("spectral texture fallback must lie in [0, 1]");
        }
    } else if (fallback_kind != kTextureFallbackNone && fallback_kind != kTextureFallbackComponentDefault) {
        // The two kinds let through here ignore fallback_value, so it is not checked. Whether a
        // component default exists can only be told on resolving, when the closure's slot is
        // known.
        throw std::invalid_argument("texture fallback kind is invalid");
    }

    const TextureBinding binding{material_id, quantity, resource_id, fallback_kind, fallback_value};
    // A second binding of the same pair overwrites the first where it stands, so the last call
    // wins and the order in which fields are later appended stays the same.
    for (TextureBinding& existing : bindings_) {
        if (existing.material_id == material_id && existing.quantity == quantity) {
            existing = binding;
            return;
        }
    }
    bindings_.push_back(binding);
}

// Applies the bindings in the order they are held, changing the caller's vectors but not the
// registry. An exception leaves the bindings before the failing one applied. Running it again on
// the same vectors appends new fields, and a component default would then fall back to the texture
// field of the earlier run.
void TextureRegistry::resolve_bindings(std::span<const SceneMaterial> materials, std::vector<PropertyField>& fields,
                                       std::vector<SurfaceClosure>& surface_closures,
                                       std::vector<ThermalClosure>& thermal_closures) const {
    for (const TextureBinding& binding : bindings_) {
        if (binding.material_id < 0 || static_cast<std::size_t>(binding.material_id) >= materials.size()) {
            throw std::invalid_argument("texture binding material is outside the material table");
        }
        // One closure index addresses both tables, so it must be in range for each, even though a
        // binding changes only one of them.
        const std::int32_t a = materials[binding.material_id].closure_index;
        if (a < 0 || static_cast<std::size_t>(a) >= surface_closures.size() ||
            static_cast<std::size_t>(a) >= thermal_closures.size()) {
            throw std::invalid_argument("texture binding property is outside the closure tables");
        }
        SurfaceClosure& surface = surface_closures[a];
        ThermalClosure& thermal = thermal_closures[a];
        const QuantitySlot where = quantity_slot(binding.quantity);
        // The slot's present field index has to be read before it is overwritten below, as it is
        // what a component default falls back to. For temperature this is the first of the
        // temperature fields.
        const std::int32_t k = where.thermal ? thermal_slot_ref(thermal, where.slot) : surface.slots[where.slot];

        const std::uint32_t value_type =
            binding.quantity == quantity::kTemperature ? kFieldValueScalar : kFieldValueSpectral;
        PropertyField texture_field;
        texture_field.source = kFieldSourceTexture;
        texture_field.value_type = value_type;
        texture_field.quantity = static_cast<std::uint32_t>(binding.quantity);
        // For a texture source, offset carries the index of the texture's record, not a position
        // in a table of values.
        texture_field.offset = binding.resource_id;
        texture_field.count = static_cast<std::uint32_t>(resources_.at(binding.resource_id).channels);
        texture_field.constant = 0.0f;
        // Stays -1 when the binding asks for no fallback.
        texture_field.fallback_field = -1;

        if (binding.fallback_kind == kTextureFallbackComponentDefault) {
            // An empty slot holds no usable index, and a component default then has nothing to
            // refer to.
            if (k < 0 || static_cast<std::size_t>(k) >= fields.size()) {
                throw std::invalid_argument(
                    "component-default texture fallback requires an existing constant Property field");
            }
            texture_field.fallback_field = k;
        } else if (binding.fallback_kind == kTextureFallbackExplicit) {
            PropertyField fallback;
            fallback.source = kFieldSourceConstant;
            fallback.value_type = value_type;
            fallback.quantity = static_cast<std::uint32_t>(binding.quantity);
            fallback.offset = -1;
            fallback.count = 1;
            fallback.constant = binding.fallback_value;
            fallback.fallback_field = -1;
            // The index is taken before the push, so it names the constant about to be appended.
            // With 7 fields present, the constant becomes field 7, the texture field 8, and the
            // slot receives 8.
            texture_field.fallback_field = static_cast<std::int32_t>(fields.size());
            fields.push_back(fallback);
        }

        const auto index = static_cast<std::int32_t>(fields.size());
        fields.push_back(texture_field);
        if (binding.quantity == quantity::kTemperature) {
            // One texture supplies every temperature of the closure, so all its slots share the
            // field and the three-temperature flag is switched off.
            for (std::int32_t& slot : thermal.temperature_fields) slot = index;
            thermal.three_temperature = 0;
        } else if (where.thermal) {
            thermal_slot_ref(thermal, where.slot) = index;
        } else {
            surface.slots[where.slot] = index;
        }
    }
}

// Every index handed out before becomes invalid. The bindings must go as well, since they hold
// positions in the record list.
void TextureRegistry::clear() {
    resources_.clear();
    content_hashes_.clear();
    values_.clear();
    wavelengths_.clear();
    validity_.clear();
    bindings_.clear();
}

}  // namespace orvik
