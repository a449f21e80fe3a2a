// The optical turbid media of a scene: the medium table (one
// OpticalTurbidMediumRecord per medium) and, per material, the index of the
// medium that the material's meshes bound. Every scene manager carries one
// and forwards its medium operations to it.
//
// Every operation checks all of its inputs before it changes anything, so a
// refused call leaves both tables as they were.
#pragma once

#include "core/device/free_path.h"
#include "core/device/optical_turbid_medium.h"
#include "core/field_program_native.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvik {

// A medium table with its per-material medium indices.
struct OpticalTurbidMediaTables {
    std::vector<OpticalTurbidMediumRecord> media;
    std::vector<int32_t> material_medium_ids;  // per material: medium index or -1
};

// Returns the vegetation media of the four parallel lists (leaf area density
// m^2/m^3, leaf angle type 0 to 5, orientation -1 or 1, leaf characteristic
// length m) with their G rows, each medium's material_id set to the last
// material that names it, and the per-material ids as given. Throws
// std::invalid_argument (one message per rule) for unequal list lengths,
// material_medium_ids not one per material, a density or length negative or
// not finite, a type outside [0, 5], an orientation other than +-1, or a
// material naming no medium of the lists.
OpticalTurbidMediaTables build_optical_turbid_media(std::span<const float> leaf_area_density,
                                                    std::span<const int32_t> leaf_angle_types,
                                                    std::span<const int32_t> orientations,
                                                    std::span<const float> leaf_characteristic_lengths,
                                                    std::span<const int32_t> material_medium_ids,
                                                    std::size_t material_count);

class SceneMedia {
public:
    // Replaces the medium table and the per-material ids together with the
    // result of build_optical_turbid_media (its errors; nothing changes then).
    void set_optical_turbid_media(std::span<const float> leaf_area_density, std::span<const int32_t> leaf_angle_types,
                                  std::span<const int32_t> orientations,
                                  std::span<const float> leaf_characteristic_lengths,
                                  std::span<const int32_t> material_medium_ids, std::size_t material_count);

    // Turns medium `medium` into a homogeneous medium with the spectral block
    // at spectral_offset (elements), temperature (K), extinction majorant and
    // maximum scattering (1/m); density and leaf size become 0, the angle
    // type, orientation, material id and G row stay. Throws
    // std::out_of_range "invalid vector subscript" for a medium outside the
    // table, then std::invalid_argument "Invalid homogeneous medium
    // descriptor" unless offset >= 0, the three values are finite and >= 0
    // and scattering <= majorant.
    void set_homogeneous_medium(int32_t medium, int32_t spectral_offset, float temperature, float extinction_majorant,
                                float maximum_scattering);

    // Returns the number of media.
    int32_t size() const { return static_cast<int32_t>(media_.size()); }
    // Returns the medium table, in medium order.
    const std::vector<OpticalTurbidMediumRecord>& records() const { return media_; }
    // Returns the per-material medium indices of the last set (empty before it).
    const std::vector<int32_t>& material_medium_ids() const { return material_medium_ids_; }
    // Returns the medium_kind of every medium, in medium order.
    std::span<const int32_t> medium_kinds() const { return medium_kinds_; }
    // Points the media views of `data` (per-material medium ids and medium
    // kinds, from which the field programs derive the "turbid" program, the
    // surface-and-medium domains and the vegetation model) at this table;
    // they stay valid until the media change.
    void describe_for_field_program(backend::NativeFieldSceneData& data) const {
        data.material_medium_ids = material_medium_ids_;
        data.medium_kinds = medium_kinds_;
    }
    // Returns medium `medium`; throws std::out_of_range "invalid vector
    // subscript" outside the table.
    const OpticalTurbidMediumRecord& medium(int32_t medium) const;

    // Returns the medium index that `material` bounds, -1 when the material
    // has no entry or bounds none.
    int32_t boundary_medium_of_material(int32_t material) const;

    // The free path through the listed media along `direction` (three values,
    // normalised first); see orvik::sample_combined_free_path.
    FreePathSample sample_combined_free_path(std::span<const int32_t> active_medium_ids,
                                             std::span<const float> direction, float distance_sample,
                                             float selection_sample) const;
    // The hotspot-corrected transmittance (dimensionless) in medium
    // `medium`; see orvik::conditional_hotspot_transmittance.
    float conditional_hotspot_transmittance(int32_t medium, float optical_depth, float initial_medium_distance,
                                            float observation_distance, std::span<const float> source_direction,
                                            std::span<const float> observation_direction) const;

    // Empties both tables.
    void clear() {
        media_.clear();
        material_medium_ids_.clear();
        medium_kinds_.clear();
    }

private:
    std::vector<OpticalTurbidMediumRecord> media_;
    std::vector<int32_t> material_medium_ids_;
    std::vector<int32_t> medium_kinds_;  // medium_kind of each record, kept in step with media_
};

}  // namespace orvik
