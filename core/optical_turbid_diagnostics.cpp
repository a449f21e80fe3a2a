/*
 * Guards the free-path and hotspot formulas for outside callers. Each entry point checks span
 * sizes and medium ids before anything is indexed, turns the directions into unit vectors through
 * one shared helper, and then hands plain values to the formula. No state is kept between calls,
 * and a failed check throws before any formula runs.
 */
#include "core/optical_turbid_diagnostics.h"

#include "core/unit_direction.h"

#include <cmath>
#include <stdexcept>

namespace orvik {

namespace {

// A unit copy of v, or false when v is zero or not finite (its zenith angle
// would be meaningless). A length whose square leaves single precision is
// scaled first (orvik::normalisable_direction).
bool unit_direction(std::span<const float> v, Vec3f& out) {
    // Leaves out untouched on failure, so a caller must test the result before it reads the
    // vector.
    if (!is_normalisable(v.data())) return false;
    const Direction3 scaled = normalisable_direction(v.data(), "direction");
    const Vec3f d{scaled[0], scaled[1], scaled[2]};
    // The scaled copy need not have length one, so it is still divided by its length: (0, 0, 2)
    // ends as (0, 0, 1).
    out = d / length(d);
    return true;
}

}  // namespace

FreePathSample sample_combined_free_path(std::span<const OpticalTurbidMediumRecord> media,
                                         std::span<const int32_t> active_medium_ids, std::span<const float> direction,
                                         float distance_sample, float selection_sample) {
    // Must precede the copy loop, whose local arrays have exactly kMaxOverlappingMedia slots.
    if (active_medium_ids.size() > static_cast<size_t>(kMaxOverlappingMedia)) {
        throw std::invalid_argument("At most 8 overlapping active turbid media are supported.");
    }
    // The helper passes on a bare pointer and reads three values, so the length has to be settled
    // here.
    if (direction.size() != 3) {
        throw std::invalid_argument("direction must contain three values");
    }
    for (const int32_t id : active_medium_ids) {
        if (id < 0 || static_cast<size_t>(id) >= media.size()) {
            throw std::invalid_argument("active medium ids contains an invalid id");
        }
    }
    Vec3f d;
    if (!unit_direction(direction, d)) {
        throw std::invalid_argument("direction must be a non-zero finite vector");
    }
    // An infinite sample gives an infinite (or negative) distance.
    if (!std::isfinite(distance_sample) || !std::isfinite(selection_sample)) {
        throw std::invalid_argument("distance_sample and selection_sample must be finite");
    }
    float extinctions[kMaxOverlappingMedia] = {};
    int32_t ids[kMaxOverlappingMedia] = {};
    const int32_t count = static_cast<int32_t>(active_medium_ids.size());
    // Slot k of both arrays describes the same medium. An id listed twice takes two slots, and an
    // empty list reaches the formula with count 0.
    for (int32_t k = 0; k < count; ++k) {
        ids[k] = active_medium_ids[k];
        extinctions[k] = optical_turbid_extinction(media[ids[k]], d);
    }
    return combined_free_path_from_extinctions(extinctions, ids, count, distance_sample, selection_sample);
}

float conditional_hotspot_transmittance(std::span<const OpticalTurbidMediumRecord> media, int32_t medium_id,
                                        float optical_depth, float initial_medium_distance, float observation_distance,
                                        std::span<const float> source_direction,
                                        std::span<const float> observation_direction) {
    if (source_direction.size() != 3 || observation_direction.size() != 3) {
        throw std::invalid_argument("source and observation directions need 3 values");
    }
    // Indexing a span is unchecked, so this guards media[medium_id] below; an empty table refuses
    // each id.
    if (medium_id < 0 || static_cast<size_t>(medium_id) >= media.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    Vec3f source;
    Vec3f observation;
    if (!unit_direction(source_direction, source) || !unit_direction(observation_direction, observation)) {
        throw std::invalid_argument("source and observation directions must be non-zero finite vectors");
    }
    // Passing one record instead of the table selects the overload that evaluates the formula, not
    // this function again.
    return conditional_hotspot_transmittance(media[medium_id], optical_depth, initial_medium_distance,
                                             observation_distance, source, observation);
}

}  // namespace orvik
