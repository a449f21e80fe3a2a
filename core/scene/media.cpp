/*
 * Builds a table of turbid media from parallel arrays, links media and materials in both
 * directions, and serves lookups and sampling from it. SceneMedia keeps three vectors in step: the
 * records, one medium id per material, and one kind per medium that repeats the record's
 * medium_kind. set_optical_turbid_media replaces all three at once. set_homogeneous_medium then
 * converts single existing entries in place, so it must come after the table is set, and setting
 * the table again discards the conversion. The sampling methods hand the records to free functions
 * of the same name.
 */
#include "core/scene/media.h"

#include "core/leaf_projection.h"
#include "core/optical_turbid_diagnostics.h"

#include <cmath>
#include <stdexcept>

namespace orvik {

namespace {

// isfinite rejects NaN and both infinities; the comparison then accepts zero, including -0.0f.
bool finite_non_negative(float value) { return std::isfinite(value) && value >= 0.0f; }

}  // namespace

// Works entirely on a local result, so a throw at any entry gives the caller nothing half built.
// Entry i of the four parameter arrays describes medium i, and entry j of material_medium_ids
// names the medium of material j. Without media, each material must carry -1.
OpticalTurbidMediaTables build_optical_turbid_media(std::span<const float> leaf_area_density,
                                                    std::span<const int32_t> leaf_angle_types,
                                                    std::span<const int32_t> orientations,
                                                    std::span<const float> leaf_characteristic_lengths,
                                                    std::span<const int32_t> material_medium_ids,
                                                    std::size_t material_count) {
    const std::size_t n = leaf_area_density.size();
    // The loop below indexes all four arrays with the same i, so unequal lengths would read past
    // the end of the shorter one.
    if (leaf_angle_types.size() != n || orientations.size() != n || leaf_characteristic_lengths.size() != n) {
        throw std::invalid_argument("Optical turbid-medium parameter arrays must have equal length.");
    }
    if (material_medium_ids.size() != material_count) {
        throw std::invalid_argument("material_medium_ids length must equal the material count.");
    }
    const LeafProjectionTable& table = leaf_projection_table();
    OpticalTurbidMediaTables tables;
    tables.media.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!finite_non_negative(leaf_area_density[i])) {
            throw std::invalid_argument("Optical turbid-medium leaf area density must be finite and >= 0.");
        }
        if (!finite_non_negative(leaf_characteristic_lengths[i])) {
            throw std::invalid_argument("Optical turbid-medium leaf characteristic length must be finite and >= 0.");
        }
        if (leaf_angle_types[i] < 0 || leaf_angle_types[i] >= kLeafAngleTypeCount) {
            throw std::invalid_argument("Optical turbid-medium leaf angle type must be in [0, 5].");
        }
        if (orientations[i] != -1 && orientations[i] != 1) {
            throw std::invalid_argument("Optical turbid-medium orientation must be -1 or 1.");
        }
        tables.media.push_back(make_vegetation_medium(leaf_area_density[i], leaf_angle_types[i], orientations[i],
                                                      leaf_characteristic_lengths[i], table));
    }
    for (std::size_t j = 0; j < material_medium_ids.size(); ++j) {
        const int32_t id = material_medium_ids[j];
        // -1 means the material has no medium. The sign is tested before the cast because a
        // negative id would become a huge size_t. With n = 2, the ids -1, 0 and 1 pass, while -2
        // and 2 throw.
        if (id < -1 || (id >= 0 && static_cast<std::size_t>(id) >= n)) {
            throw std::invalid_argument("material_medium_ids contains an invalid medium index.");
        }
        // A later material naming the same medium replaces an earlier one.
        if (id >= 0) tables.media[static_cast<std::size_t>(id)].material_id = static_cast<int32_t>(j);
    }
    // The full list is kept because a record holds just one material. For ids {-1, 1, 1}, medium 1
    // ends with material_id 2, yet materials 1 and 2 both still map to medium 1 here.
    tables.material_medium_ids.assign(material_medium_ids.begin(), material_medium_ids.end());
    return tables;
}

void SceneMedia::set_optical_turbid_media(std::span<const float> leaf_area_density,
                                          std::span<const int32_t> leaf_angle_types,
                                          std::span<const int32_t> orientations,
                                          std::span<const float> leaf_characteristic_lengths,
                                          std::span<const int32_t> material_medium_ids, std::size_t material_count) {
    OpticalTurbidMediaTables tables =
        build_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths,
                                   material_medium_ids, material_count);
    // The kinds are collected before any member changes, since this allocation can fail too.
    std::vector<int32_t> kinds;
    kinds.reserve(tables.media.size());
    for (const OpticalTurbidMediumRecord& record : tables.media) kinds.push_back(record.medium_kind);
    // From here on there are only vector moves, which do not throw, so a failure above leaves the
    // previous media, ids and kinds whole and matching.
    media_ = std::move(tables.media);
    material_medium_ids_ = std::move(tables.material_medium_ids);
    medium_kinds_ = std::move(kinds);
}

// Converts an existing medium in place. Both checks come before the first write, so a refused call
// leaves the record as it was. Fields not assigned here, such as material_id, keep their values,
// so the link to the material survives the conversion.
void SceneMedia::set_homogeneous_medium(int32_t medium, int32_t spectral_offset, float temperature,
                                        float extinction_majorant, float maximum_scattering) {
    if (medium < 0 || static_cast<std::size_t>(medium) >= media_.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    // The finite checks come first, so the last comparison never sees a NaN. Scattering may equal
    // the majorant: 0.5 against 0.5 passes, 0.6 against 0.5 throws. Zero is accepted for all three
    // floats.
    if (spectral_offset < 0 || !finite_non_negative(temperature) || !finite_non_negative(extinction_majorant) ||
        !finite_non_negative(maximum_scattering) || maximum_scattering > extinction_majorant) {
        throw std::invalid_argument("Invalid homogeneous medium descriptor");
    }
    OpticalTurbidMediumRecord& record = media_[static_cast<std::size_t>(medium)];
    record.homogeneous_temperature = temperature;
    record.extinction_majorant = extinction_majorant;
    record.maximum_scattering = maximum_scattering;
    // Clears the leaf values left from the turbid build, so that a homogeneous record carries
    // none.
    record.leaf_area_density = 0.0f;
    record.leaf_characteristic_length = 0.0f;
    record.medium_kind = kMediumKindHomogeneous;
    record.homogeneous_spectral_offset = spectral_offset;
    // medium_kinds_ is a separate copy of the record's kind and must be updated along with it, or
    // the two would disagree about this medium.
    medium_kinds_[static_cast<std::size_t>(medium)] = kMediumKindHomogeneous;
}

// The reference points into media_: set_homogeneous_medium changes the record behind it, and
// set_optical_turbid_media leaves it dangling.
const OpticalTurbidMediumRecord& SceneMedia::medium(int32_t medium) const {
    if (medium < 0 || static_cast<std::size_t>(medium) >= media_.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return media_[static_cast<std::size_t>(medium)];
}

int32_t SceneMedia::boundary_medium_of_material(int32_t material) const {
    // A material index past the list, for instance one added after the media were last set, counts
    // as having no medium instead of raising an error.
    if (material < 0 || static_cast<std::size_t>(material) >= material_medium_ids_.size()) return -1;
    const int32_t id = material_medium_ids_[static_cast<std::size_t>(material)];
    // The ids were checked against the table when set, and the table never
    // shrinks without them; the bound is kept for safety all the same.
    return id >= 0 && static_cast<std::size_t>(id) < media_.size() ? id : -1;
}

FreePathSample SceneMedia::sample_combined_free_path(std::span<const int32_t> active_medium_ids,
                                                     std::span<const float> direction, float distance_sample,
                                                     float selection_sample) const {
    // The orvik:: qualifier is needed because the member of the same name hides the free function
    // inside the class.
    return orvik::sample_combined_free_path(media_, active_medium_ids, direction, distance_sample, selection_sample);
}

float SceneMedia::conditional_hotspot_transmittance(int32_t medium, float optical_depth, float initial_medium_distance,
                                                    float observation_distance, std::span<const float> source_direction,
                                                    std::span<const float> observation_direction) const {
    // Qualified for the same reason as above. The whole table goes along with the index, so medium
    // is a position in media_, not a material index.
    return orvik::conditional_hotspot_transmittance(media_, medium, optical_depth, initial_medium_distance,
                                                    observation_distance, source_direction, observation_direction);
}

}  // namespace orvik
