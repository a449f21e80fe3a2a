/*
 * Refuses joint requests whose columns, physical values or output slots a solve cannot take, and
 * derives values that depend on several columns at once: the environment fingerprint, the
 * formulation byte, the single Turbid domain and the reflectance per medium. validate() goes from
 * elements and iteration controls to column lengths, scalars, fingerprint, per-element values and
 * slot collisions, so the later stages can index columns by element number without bounds checks.
 * The functions deriving values index the same way and test no lengths, so they need columns as
 * long as elements. Nothing here modifies the request.
 */
#include "physiology/joint_request.h"

#include "core/fnv1a.h"
#include "physiology/device/leaf_photosynthesis.h"
#include "physiology/environment_fingerprint.h"
#include "physiology/request_checks.h"
#include "physiology/turbid_radiation_medium_optics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace orvik::physiology {

namespace {

// A template, so that one check serves the id, float and byte columns. The key goes into the
// message, as in "joint emissivity length mismatch".
template <typename T>
void require_column_length(const std::vector<T>& column, std::size_t m, const char* key) {
    if (column.size() != m) throw std::invalid_argument(std::string("joint ") + key + " length mismatch");
}

// Applies the rules that need no column. The caller passes the same seen set for every element,
// and the order of the calls decides which message an element breaking two rules reports.
void check_element(const JointElement& e, std::unordered_set<std::uint64_t>& seen) {
    require(e.stable_id != 0, "joint element stable_id must be non-zero");
    // insert() tests and records in one lookup: the second element with id 7 gets false and is
    // refused.
    require(seen.insert(e.stable_id).second, "joint element stable_id must be unique");
    require(finite_positive(e.area), "joint element area must be finite and positive");
    // The two tests of has_row make a model row and Farquhar mode equivalent: mode 3 with row 0
    // passes, while mode 3 with 0xFFFFFFFF and mode 2 with row 0 both fail.
    const bool has_row = e.farquhar_index != kJointNoModelRow;
    require(e.farquhar() || !has_row, "non-farquhar element cannot reference a model row");
    const bool prescribed = e.mode_code == kJointModePrescribed;
    // Together with the last rule this ties dynamic to the mode: 0 for mode 0, non-zero for other
    // modes.
    require(!prescribed || e.dynamic == 0, "prescribed temperature element cannot be dynamic");
    require(!e.farquhar() || has_row, "farquhar element requires a model row");
    require(prescribed || e.dynamic != 0, "non-prescribed element must be dynamic");
}

// Reads row i of many columns without a bounds check, so it may run only after validate() has
// compared the column lengths.
void check_element_values(const JointThermoPhysiologyRequest& r, std::size_t i) {
    // Finiteness has to be tested separately, because one-sided rules below such as leaf_width > 0
    // would accept infinity.
    for (const JointFloatColumn& c : kJointFloatColumns) {
        require(std::isfinite((r.*c.member)[i]), "joint physical arrays must be finite");
    }
    const auto unit = [](float v) { return v >= 0.0f && v <= 1.0f; };
    // A start at or below absolute zero is no temperature the solve can leave.
    require(r.initial_temperature[i] > 0.0f && r.initial_temperature_sunlit[i] > 0.0f &&
                r.initial_temperature_shaded[i] > 0.0f,
            "joint physical coefficients are outside their domain");
    // Zero emissivity is refused here, as the pre-commit check also refuses it in the staged
    // arrays, whereas an aerodynamic resistance of 0 is accepted.
    require(r.emissivity[i] > 0.0f && r.emissivity[i] <= 1.0f && unit(r.sunlit_fraction[i]) && r.sidedness[i] >= 1.0f &&
                r.sidedness[i] <= 2.0f && r.leaf_width[i] > 0.0f && r.aerodynamic_resistance[i] >= 0.0f &&
                unit(r.ground_heat_fraction[i]),
            "joint physical coefficients are outside their domain");
    // The code must be 0 or 1 even for an element without a Farquhar model, although
    // joint_effective_formulation() reports 255 for it.
    const std::uint8_t code = r.formulation[i];
    require(code <= 1, "joint formulation capacity input is outside its domain");
    if (!r.elements[i].farquhar()) return;
    // The coupled leaf solve closes net radiation against sensible and
    // latent heat only: with ground heat its energy residual never closes.
    require(r.ground_heat[i] == 0.0f && r.ground_heat_fraction[i] == 0.0f,
            "joint Farquhar element cannot take ground heat");
    // The Scope formulation has no electron-transport capacity: its jmax25
    // must be exactly zero (-0.0 included), where Farquhar needs one.
    const float jmax25 = r.jmax25[i];
    // Code 0 passes with jmax25 0 and fails with 80; code 1 does the reverse. Both need a positive
    // vcmax25.
    require(r.vcmax25[i] > 0.0f && (code == 0 ? jmax25 == 0.0f : jmax25 > 0.0f),
            "joint formulation capacity input is outside its domain");
    require(code != 0 || (r.ball_berry_slope[i] > 0.0f && r.ball_berry_intercept[i] > 0.0f),
            "joint Scope input is outside its domain");
}

// The executor writes one scene slot per mesh element, the first terrain
// element's temperature over every terrain primitive after the mesh
// elements, and one instance slot per Turbid element. Elements sharing a
// slot overwrite each other, so the pre-commit checks would refuse every
// solve of such a request: refuse it before anything runs.
void check_publication_slots(const JointThermoPhysiologyRequest& r) {
    bool has_terrain = false;
    std::unordered_set<std::uint32_t> primitives;
    std::unordered_set<std::int32_t> instances;
    for (std::size_t i = 0; i < r.elements.size(); ++i) {
        const JointElement& e = r.elements[i];
        if (e.is(JointElementRepresentation::terrain)) {
            require(!has_terrain, "joint request can hold only one terrain element");
            has_terrain = true;
        } else if (e.is(JointElementRepresentation::mesh)) {
            // Two mesh elements with local_index 12 would write the same scene slot, so the second
            // insert refuses the request.
            require(primitives.insert(e.local_index).second, "joint mesh elements must name distinct primitives");
        } else if (e.is(JointElementRepresentation::turbid) && r.transport_instance_ids[i] >= 0) {
            // A negative instance is the executor's range error.
            require(instances.insert(r.transport_instance_ids[i]).second,
                    "joint Turbid elements must use distinct transport instances");
        }
    }
    // Without a terrain element no temperature is written over the listed terrain primitives, so a
    // mesh element may name one of them.
    if (!has_terrain) return;
    // This waits until the loop above has collected every mesh primitive, since a terrain element
    // may come before mesh elements in the request. Repeats within the terrain list are harmless:
    // they receive the same temperature.
    for (const std::uint32_t p : r.terrain_primitive_indices) {
        require(primitives.count(p) == 0, "joint mesh element primitive is also a terrain primitive");
    }
}

}  // namespace

// Reads no per-element column, so it can run on a request whose columns are not filled yet.
void JointThermoPhysiologyRequest::validate_elements() const {
    require(!elements.empty(), "joint elements must be a non-empty buffer");
    require(elements.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()),
            "joint element count exceeds native device indexing");
    require(max_iterations > 0, "max_iterations must be positive");
    require(finite_positive(convergence_tolerance), "convergence_tolerance must be finite and positive");
    require(finite_positive(energy_tolerance), "energy_tolerance must be finite and positive");
    require(finite_positive(physiology_tolerance), "physiology_tolerance must be finite and positive");
    require(std::isfinite(damping) && damping > 0.0f && damping <= 1.0f, "damping must be in (0, 1]");
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(elements.size());
    for (const JointElement& e : elements) check_element(e, seen);
}

void JointThermoPhysiologyRequest::validate() const {
    validate_elements();
    const std::size_t m = elements.size();
    require_column_length(domain_ids, m, "domain_ids");
    require_column_length(owner_ids, m, "owner_ids");
    require_column_length(transport_medium_ids, m, "transport_medium_ids");
    require_column_length(transport_instance_ids, m, "transport_instance_ids");
    // Both this loop and check_element_values() walk the table, so a float column added there gets
    // its length and finiteness checks without a change here.
    for (const JointFloatColumn& c : kJointFloatColumns) {
        // formulation is checked between jmax25 and rd25.
        if (std::string_view(c.key) == "rd25") require_column_length(formulation, m, "formulation");
        require_column_length(this->*c.member, m, c.key);
    }
    require(rays_per_element > 0 && max_depth > 0, "joint transport controls must be positive");
    for (const float v :
         {air_temperature, co2, relative_humidity, vapor_pressure, pressure, wind_speed, sky_lw_radiance}) {
        require(std::isfinite(v), "joint microclimate and transport scalars must be finite");
    }
    // Relative humidity is a fraction: 0.5 passes, while 50 meant as a percentage is refused.
    require(plant_co2(co2) && relative_humidity >= 0.0f && relative_humidity <= 1.0f && pressure > 0.0f &&
                wind_speed >= 0.0f && sky_lw_radiance >= 0.0f,
            "joint microclimate scalars are outside their domain");
    // Oxygen is not in the finiteness loop above, so it needs finite_positive(); vapor_pressure
    // went through that loop and needs only its sign tested.
    require(finite_positive(oxygen) && vapor_pressure > 0.0f,
            "joint oxygen and vapor pressure must be finite and positive");
    // A caller that changes wind_speed, or the code of a Farquhar element, after setting the
    // fingerprint must compute it again, or the comparison fails.
    const std::uint64_t expected = compute_environment_fingerprint(
        air_temperature, relative_humidity, wind_speed, pressure, co2, oxygen, vapor_pressure, formulation, elements);
    require(environment_fingerprint != 0 && environment_fingerprint == expected,
            "joint scientific environment fingerprint mismatch");
    for (std::size_t i = 0; i < m; ++i) check_element_values(*this, i);
    check_publication_slots(*this);
}

// The order and width of what is fed are part of the value: changing either makes fingerprints
// computed elsewhere stop matching.
std::uint64_t JointThermoPhysiologyRequest::compute_environment_fingerprint(
    float air_temperature, float relative_humidity, float wind_speed, float pressure, float co2, float oxygen,
    float vapor_pressure, std::span<const std::uint8_t> formulation, std::span<const JointElement> elements) {
    std::uint64_t h = begin_environment_fingerprint();
    for (const float v : {air_temperature, relative_humidity, wind_speed, pressure, co2, oxygen, vapor_pressure}) {
        h = fnv1a64_feed_float(h, v);
    }
    h = fnv1a64_feed(h, formulation.size(), 8);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        // An element beyond the codes counts as one without a code; the
        // length check of validate() keeps requests from getting here so.
        const bool farquhar = elements[i].farquhar() && i < formulation.size();
        // A Farquhar element with code 1 feeds 01 01, one with code 0 feeds 00 01, and an element
        // without a model feeds FF 00 whatever its column holds.
        h = fnv1a64_feed(h, farquhar ? formulation[i] : 0xFFu, 1);
        h = fnv1a64_feed(h, farquhar ? 1u : 0u, 1);
    }
    return finish_environment_fingerprint(h);
}

std::uint8_t joint_effective_formulation(const JointThermoPhysiologyRequest& request, std::size_t i) {
    return request.elements[i].farquhar() ? request.formulation[i] : kJointNoFormulation;
}

std::uint64_t joint_single_turbid_domain(const JointThermoPhysiologyRequest& request, const char* no_domain,
                                         const char* two_domains) {
    // 0 doubles as "none seen yet", which works because an id of 0 throws before it could be
    // stored. Ids 5 and 5 return 5; 5 and 9 throw at the 9.
    std::uint64_t domain = 0;
    for (std::size_t i = 0; i < request.elements.size(); ++i) {
        if (!request.elements[i].is(JointElementRepresentation::turbid)) continue;
        const std::uint64_t d = request.domain_ids[i];
        if (d == 0) throw std::runtime_error(no_domain);
        if (domain != 0 && d != domain) throw std::runtime_error(two_domains);
        domain = d;
    }
    return domain;
}

std::vector<float> joint_medium_reflectance(const JointThermoPhysiologyRequest& request, std::int32_t n_media,
                                            std::uint64_t domain) {
    // A negative n_media gives an empty table, and the range check below then throws for the first
    // Turbid element considered.
    std::vector<float> reflectance(static_cast<std::size_t>(std::max(n_media, 0)), 0.0f);
    // Reflectance 0 is also the true value for emissivity 1, so it cannot show whether a medium
    // was named. Without this flag, emissivities 1 and 0.95 on one medium would not be seen as a
    // conflict.
    std::vector<std::uint8_t> named(reflectance.size(), 0);
    for (std::size_t i = 0; i < request.elements.size(); ++i) {
        if (!request.elements[i].is(JointElementRepresentation::turbid)) continue;
        // Elements of other domains are skipped before their medium id is looked at, so a bad id
        // there does not throw.
        if (domain != 0 && request.domain_ids[i] != domain) continue;
        const std::int32_t m = request.transport_medium_ids[i];
        if (m < 0 || m >= n_media) throw std::invalid_argument("joint Turbid medium is outside the optical table");
        const auto k = static_cast<std::size_t>(m);
        const float r = 1.0f - request.emissivity[i];
        // Exact comparison suffices: equal emissivities go through the same subtraction and give
        // the same float.
        if (named[k] != 0 && reflectance[k] != r) {
            throw std::invalid_argument(turbid::kConflictingTransportMediumOptics);
        }
        reflectance[k] = r;
        named[k] = 1;
    }
    return reflectance;
}

}  // namespace orvik::physiology
