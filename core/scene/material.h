// Materials of a scene and the checked way to add one.
#pragma once

#include "core/surface_model_id.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvik {

// SceneMaterial::type
inline constexpr std::int32_t kMaterialLambertian = 0;
inline constexpr std::int32_t kMaterialRpv = 1;
inline constexpr std::int32_t kMaterialDiffuseTransmitter = 13;
inline constexpr std::int32_t kMaterialMediumBoundary = 11;      // bounds a homogeneous medium
inline constexpr std::int32_t kMaterialRegisteredSurface = 14;  // named by surface_model_id

// The types add_material takes.
inline constexpr bool is_material_type(std::int32_t type) {
    return type == kMaterialLambertian || type == kMaterialRpv || type == kMaterialMediumBoundary ||
           type == kMaterialDiffuseTransmitter || type == kMaterialRegisteredSurface;
}

// The registered Surface whose blocks numbered type `type` (0, 1 or 13)
// reads: the surface that shades what the type leaves unshaded in the
// optical runs; empty for any other type.
constexpr std::string_view numbered_type_surface(std::int32_t type) {
    switch (type) {
        case kMaterialLambertian: return "surface.lambertian";
        case kMaterialRpv: return "surface.rpv";
        case kMaterialDiffuseTransmitter: return "surface.diffuse_transmitter";
        default: return {};
    }
}

inline constexpr int kMaterialScalarParamCount = 8;

// One material: the scalar settings and where its spectral blocks start.
// params[2..4] are the temperatures (K) of a thermal material.
struct SceneMaterial {
    std::int32_t type = 0;
    std::uint32_t surface_model_id = kNoSurfaceModelId;
    std::int32_t spectral_offset = 0;       // element index of the first spectral block
    std::int32_t parameter_slot_count = 0;  // set by the material compile
    float params[kMaterialScalarParamCount] = {};
    std::int32_t reserved[11] = {};
    std::int32_t closure_index = -1;  // set by the material compile
};
static_assert(sizeof(SceneMaterial) == 24 * 4);

// Returns the surface_model_id that a material of `type` named `surface_id`
// stores: the numeric id of a built-in Surface for type 14, kNoSurfaceModelId
// for any other type. Throws std::invalid_argument
//   "add_material: type <type> is not a material type (0, 1, 11, 13 or 14)",
//   "unknown built-in Surface identifier: <surface_id>" (type 14, unknown id),
//   "surface_id is valid only for a registered Surface" (other type, id given).
std::uint32_t material_surface_model_id(std::int32_t type, std::string_view surface_id);

// The material list and the energy policy of each material, kept in step.
class MaterialTable {
public:
    // Appends a material with zero params and closure index -1 and returns its
    // index (the count before the call). Arguments are stored as given.
    std::int32_t add(std::int32_t type, std::int32_t spectral_offset, std::int32_t energy_policy,
                     std::uint32_t surface_model_id);

    // The checked form behind Python's add_material: resolves the Surface id
    // (material_surface_model_id's errors), stores the first eight scalar
    // parameters (later ones are ignored) and returns the new index. A refused
    // call adds nothing.
    std::int32_t add_checked(std::int32_t type, std::int32_t spectral_offset, std::span<const float> scalar_params,
                             std::int32_t energy_policy, std::string_view surface_id);

    // Returns the number of materials.
    std::size_t size() const { return materials_.size(); }
    const std::vector<SceneMaterial>& materials() const { return materials_; }
    const std::vector<std::int32_t>& energy_policies() const { return energy_policies_; }

    // Replaces the compile results (parameter_slot_count, closure_index) with
    // those of `compiled`, which must hold one entry per material in the same
    // order. Throws std::logic_error when the counts differ.
    void set_compile_results(std::span<const SceneMaterial> compiled);

    // Removes every material and policy.
    void clear();

private:
    std::vector<SceneMaterial> materials_;
    std::vector<std::int32_t> energy_policies_;
};

}  // namespace orvik
