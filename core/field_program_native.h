// The scene side of the field-program contract: the compiler record a scene
// carries, the native record derived from the scene's own data, and the
// choice of a native program for a run.
//
// Scene managers share no base class, so the derivation reads plain views of
// the scene data (NativeFieldSceneData) that each scene manager fills from
// its compiled closures, media and texture registry.
#pragma once

#include "core/field_program.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvik::backend {

// One TextureBinding as the derivation reads it.
struct FieldTextureBindingUse {
    std::int32_t quantity = 0;     // Property quantity code
    std::int32_t resource_id = 0;  // index into the texture list
};

// The sampler settings of one TextureResource.
struct FieldTextureSettings {
    std::int32_t encoding = 0;  // 0 tabulated, 1 RGB2Spec coefficients
    std::int32_t mapping = 0;
    std::int32_t filter = 0;
    std::int32_t wrap = 0;
};

// Views of the scene data the native requirements derive from; every span
// must outlive the call that reads it.
struct NativeFieldSceneData {
    std::size_t num_materials = 0;
    std::span<const std::int32_t> closure_kinds;        // slot 13 of each SurfaceClosure, material order
    std::span<const std::int32_t> material_medium_ids;  // per-material medium index (-1: none)
    std::span<const std::int32_t> medium_kinds;         // medium_kind of each optical turbid medium
    std::span<const FieldTextureBindingUse> texture_bindings;  // in binding-list order
    std::span<const FieldTextureSettings> textures;            // in texture-index order
};

// Texture-side requirements of the bindings: masks, footprint and profile
// from the bound textures; workflow, models and domains as given, version 1,
// no identity. Throws the mismatch "native texture binding references no
// resource" for a binding outside the texture list.
FieldProgramRequirements derive_texture_field_requirements(std::span<const FieldTextureBindingUse> bindings,
                                                           std::span<const FieldTextureSettings> textures,
                                                           std::uint8_t workflow, std::uint64_t models,
                                                           std::uint64_t domains);

// True when material `material` bounds a homogeneous (medium_kind 1) medium.
bool is_homogeneous_medium_boundary(const NativeFieldSceneData& scene, std::size_t material);

// The Property-model mask of the scene in `workflow`; 8 (bit 3) when no
// other bit is set.
std::uint64_t derive_native_models(std::uint8_t workflow, const NativeFieldSceneData& scene);

// The event-domain mask: 1 (surface) without optical turbid media, else 3.
std::uint64_t derive_native_domains(const NativeFieldSceneData& scene);

// The full native record of the scene in `workflow` (not yet compared).
FieldProgramRequirements derive_native_field_requirements(std::uint8_t workflow, const NativeFieldSceneData& scene);

// The compiler requirements a scene manager holds.
class FieldProgramState {
public:
    // Builds the record from the compiler's texts and masks and replaces the
    // stored one; on any error (the mismatch errors of the record) the state
    // is unchanged.
    void set_requirements(std::string_view workflow, std::string_view profile, std::uint64_t value_types,
                          std::uint64_t representations, std::uint64_t mappings, std::uint64_t filters,
                          std::uint64_t wraps, std::uint64_t quantities, std::uint64_t models, std::uint64_t domains,
                          bool requires_footprint, std::uint32_t semantic_version, std::string_view identity_sha256);

    // True once requirements were set and not cleared since.
    bool has_requirements() const { return has_requirements_; }

    // The stored compiler record; throws the mismatch "native scene has no
    // compiler Field requirements" when there is none.
    const FieldProgramRequirements& compiler_requirements() const;

    // The scene's native record after checking that it equals the compiler
    // record; throws the mismatch error (no requirements, a dangling texture
    // binding or the first differing field).
    FieldProgramRequirements native_requirements(const NativeFieldSceneData& scene) const;

    // Drops the requirements: empty record, no requirements.
    void clear();

private:
    FieldProgramRequirements compiler_;
    bool has_requirements_ = false;
};

// Capacity of the fixed-capacity process and Turbid programs.
inline constexpr std::int32_t kProcessFieldProgramCapacity = 128;

// The program choice of a process or Turbid workflow: unselected when the
// scene has no requirements (the run goes on without field-program
// metadata); otherwise checks the native record, keys the program with the
// compiler's workflow and profile at `capacity` and checks its coverage.
// Throws the mismatch error on any failed check.
FieldProgramSelection select_process_field_program(const FieldProgramState& state, const NativeFieldSceneData& scene,
                                                   std::string_view backend, std::string_view program,
                                                   std::string_view source_identity_sha256,
                                                   std::int32_t capacity = kProcessFieldProgramCapacity);

}  // namespace orvik::backend
