/*
 * Turns parameter vectors and per-row cosines or directions into row-major float32 tables by
 * calling the shared soil and trunk row functions once per row. Each evaluator checks frequency
 * and shapes first, because the later value checks index the arrays by slot and rely on those
 * extents. An undefined soil is caught before the loop, since its rows would look valid, while
 * trunk results are scanned after the loop, when a non-finite value can be seen. Parameters and
 * directions are copied into locals first, so the caller's arrays are never modified and calls
 * share no state.
 */
#include "models/microwave_evaluators.h"

#include "core/microwave_request.h"
#include "core/require_finite.h"
#include "core/unit_direction.h"
#include "models/microwave_trunk.h"

#include <array>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace orvik::surface {

namespace {

// Longer vectors pass, and only their first soil_parameter_count values are read. The rank is
// tested first so that shape[0] is never read from an empty shape.
void require_soil_vector(const MicrowaveArray& a) {
    if (a.shape.size() != 1 || a.shape[0] < soil_parameter_count) {
        throw std::invalid_argument("soil parameters must be a 1D array with 12 values");
    }
}

void require_trunk_vector(const MicrowaveArray& a) {
    if (a.shape.size() != 1 || a.shape[0] < trunk_parameter_count) {
        throw std::invalid_argument("trunk parameters must be a 1D array with 7 values");
    }
}

// A cosine a float rounding past 1 (a dot product of unit vectors) is still
// a cosine; anything further is not, and its rows would be NaN or zero.
constexpr float kMaxCosineMagnitude = 1.0f + 1e-6f;

void require_cosines(const MicrowaveArray& a) {
    if (a.shape.size() != 1) throw std::invalid_argument("cosines must be a 1D array");
    for (std::int64_t i = 0; i < a.shape[0]; ++i) {
        // This must come before the range test: a NaN compares false with the limit and would slip
        // through it.
        if (!std::isfinite(a.data[i])) throw std::invalid_argument("cosines must be finite");
        // The magnitude is tested, so negative cosines are accepted. For example 1.0000002 passes
        // as rounding, while 1.00001 is refused.
        if (std::fabs(a.data[i]) > kMaxCosineMagnitude) throw std::invalid_argument("cosines must lie within [-1, 1]");
    }
}

void require_frequency(float frequency_hz) {
    if (!(std::isfinite(frequency_hz) && frequency_hz > 0.0f)) {
        throw std::invalid_argument("frequency must be finite and positive");
    }
    // Only a finite, positive frequency reaches this call, so the range check need not deal with
    // NaN, zero or negative values.
    check_microwave_frequency_range(frequency_hz);
}

// The physical range of one slot of a parameter vector.
enum class SlotRange { not_negative, positive, fraction };

// One row of a rule table. The slot must be below the count given to require_parameter_values,
// because only that many values are known to exist; the meaning is used only in the error text.
struct SlotRule {
    int slot;
    const char* meaning;
    SlotRange range;
};

// Slots whose value outside its range has no meaning, yet gives finite rows
// (a negative roughness amplifies the reflection, a negative RMS height is
// read as its magnitude, a trunk of no radius scatters nothing).
constexpr SlotRule kSoilRules[] = {
    {0, "sand fraction", SlotRange::fraction},
    {1, "clay fraction", SlotRange::fraction},
    {2, "moisture", SlotRange::fraction},
    {3, "roughness height", SlotRange::not_negative},
    {6, "polarisation mixing", SlotRange::fraction},
    {7, "surface temperature", SlotRange::not_negative},
    {8, "deep temperature", SlotRange::not_negative},
    {10, "RMS height", SlotRange::not_negative},
};
// Slots 4 to 6 hold the axis and have no rule here, since negative components are valid;
// read_trunk checks them together as one direction.
constexpr SlotRule kTrunkRules[] = {
    {0, "radius", SlotRange::positive},
    {1, "length", SlotRange::positive},
    {2, "moisture", SlotRange::not_negative},
    {3, "temperature", SlotRange::not_negative},
};

// The wording has to stay in step with the comparisons in in_range. The fraction case leaves the
// switch so that every path ends in a return.
const char* range_text(SlotRange range) {
    switch (range) {
        case SlotRange::not_negative: return "must not be negative";
        case SlotRange::positive: return "must be positive";
        case SlotRange::fraction: break;
    }
    return "must lie within [0, 1]";
}

// A NaN fails every comparison and so counts as out of range. Zero passes not_negative but fails
// positive.
bool in_range(float v, SlotRange range) {
    switch (range) {
        case SlotRange::not_negative: return v >= 0.0f;
        case SlotRange::positive: return v > 0.0f;
        case SlotRange::fraction: break;
    }
    return v >= 0.0f && v <= 1.0f;
}

// Refuses a parameter vector holding a non-finite value or a slot outside
// its range: "<name> contains a non-finite value", "<name>[<slot>]
// (<meaning>) must ...". Values past `count` are ignored, so not checked.
void require_parameter_values(const float* values, int count, std::span<const SlotRule> rules, const char* name) {
    // Runs before the rules so that a NaN is reported as non-finite rather than as a slot outside
    // its range.
    require_finite(values, static_cast<std::uint64_t>(count), name);
    for (const SlotRule& rule : rules) {
        if (!in_range(values[rule.slot], rule.range)) {
            // Only the first broken rule in table order is reported. A trunk radius of -1 gives
            // "parameters[0] (radius) must be positive".
            std::ostringstream out;
            out << name << "[" << rule.slot << "] (" << rule.meaning << ") " << range_text(rule.range);
            throw std::invalid_argument(out.str());
        }
    }
}

// The name is the Python argument the caller used, "parameters" or "soil_parameters", so the
// message points at the right array.
void require_soil_values(const MicrowaveArray& a, const char* name) {
    require_parameter_values(a.data, soil_parameter_count, kSoilRules, name);
}

// Returns the trunk vector with its axis as a unit vector: the model reads
// the axis through its z component and azimuth, so a longer or shorter one
// would tilt the trunk. A unit axis keeps its bits; a zero one is refused.
std::array<float, trunk_parameter_count> read_trunk(const MicrowaveArray& a, const char* name) {
    require_parameter_values(a.data, trunk_parameter_count, kTrunkRules, name);
    std::array<float, trunk_parameter_count> trunk{};
    for (int i = 0; i < trunk_parameter_count; ++i) trunk[i] = a.data[i];
    // The axis starts at slot 4. An axis of (3, 0, 4) becomes (0.6, 0, 0.8), while slots 0 to 3
    // stay as copied.
    const Direction3 axis = unit_direction(trunk.data() + 4, std::string(name) + "[4:7] (axis)");
    for (int i = 0; i < 3; ++i) trunk[4 + i] = axis[i];
    return trunk;
}

// The (N, 3) rows of a direction argument as unit vectors, refused where
// zero or non-finite: a longer row would scale the ground cosine, and a z
// beyond 1 in magnitude reads as the axis pole.
std::vector<float> unit_rows(const MicrowaveArray& a, const char* name) {
    // Reads shape[0] * 3 values without checking, so the caller must already have established the
    // (N, 3) shape.
    const std::span<const float> rows(a.data, static_cast<std::size_t>(a.shape[0]) * 3);
    std::vector<float> unit = unit_directions(rows, name);
    // An empty result is taken to mean that the rows can be used as given, so they are copied and
    // the returned vector still holds 3 values per row. With N = 0 both are empty.
    if (unit.empty()) unit.assign(rows.begin(), rows.end());
    return unit;
}

// The trunk's cylinder series has no finite value for some trunks (a huge
// radius, moisture or temperature): refuse rather than return NaN rows.
void require_finite_trunk_rows(const std::vector<float>& rows, float frequency_hz) {
    // One bad value rejects the whole table, so a caller never gets a partly valid result.
    for (const float v : rows) {
        if (!std::isfinite(v)) {
            std::ostringstream out;
            out << "trunk scattering is not finite at frequency " << frequency_hz << " Hz";
            throw std::invalid_argument(out.str());
        }
    }
}

// A soil model that yields no finite permittivity must not reach the rows:
// their clamps would turn it into a perfect emitter without a trace.
void require_defined_soil(const float* soil, float frequency_hz, SoilEvaluation evaluation) {
    // The evaluation passed here must be the one the following row function uses, because it
    // decides both the dielectric model and the temperature being tested.
    const std::string message = undefined_soil_permittivity_message(soil, frequency_hz, evaluation);
    if (!message.empty()) throw std::invalid_argument(message);
}

// Needs the length check to have passed. Returning a copy lets the trunk-ground evaluator change
// the model code without touching the caller's array.
std::array<float, soil_parameter_count> read_soil(const MicrowaveArray& a) {
    std::array<float, soil_parameter_count> soil{};
    for (int i = 0; i < soil_parameter_count; ++i) soil[i] = a.data[i];
    return soil;
}

const char* soil_model_name(SoilModel model) {
    switch (model) {
        case SoilModel::clay_fraction: return "clay-fraction";
        case SoilModel::tabulated: return "tabulated";
        case SoilModel::semi_empirical: break;
    }
    return "semi-empirical";
}

}  // namespace

// Recomputes the permittivity through the same helper as the row functions, then rebuilds the
// model and temperature only to describe a failure.
std::string undefined_soil_permittivity_message(const float* soil, float frequency_hz, SoilEvaluation evaluation) {
    if (is_finite_permittivity(soil_evaluation_permittivity(soil, frequency_hz, evaluation))) return {};
    // This flag and at_surface below repeat the choices made in soil_evaluation_permittivity. A
    // new evaluation must be added in both places, or the message would name the wrong model or
    // temperature.
    const bool tabulated_allowed = evaluation != SoilEvaluation::passive && evaluation != SoilEvaluation::reflectivity;
    const SoilModel model = soil_model_from_code(soil[9], tabulated_allowed);
    const bool at_surface = evaluation != SoilEvaluation::passive && evaluation != SoilEvaluation::active;
    // With a surface at 300 K and a deep layer at 280 K, the effective temperature is 300 K at
    // moisture 0.3 and 280 K at moisture 0, so the reported value can differ from both slots.
    const float temperature_k = at_surface ? soil[7] : soil_effective_temperature(soil);
    std::ostringstream out;
    out << "soil permittivity is not finite for the " << soil_model_name(model) << " soil model (sand " << soil[0]
        << ", clay " << soil[1] << ", moisture " << soil[2] << ", temperature " << temperature_k << " K, frequency "
        << frequency_hz << " Hz)";
    // Written as a negated comparison so that a NaN moisture gets the hint as well as zero.
    if (model == SoilModel::semi_empirical && !(soil[2] > 0.0f)) {
        out << "; the semi-empirical model needs a moisture above 0";
    }
    return out.str();
}

std::vector<float> evaluate_microwave_soil(float frequency_hz, const MicrowaveArray& parameters,
                                           const MicrowaveArray& cosines, bool active) {
    require_frequency(frequency_hz);
    require_soil_vector(parameters);
    require_cosines(cosines);
    require_soil_values(parameters, "parameters");
    const auto soil = read_soil(parameters);
    // Must follow the same active switch as the loop: the active rows allow the tabulated model
    // and the passive ones do not, so one may be defined where the other is not.
    require_defined_soil(soil.data(), frequency_hz, active ? SoilEvaluation::active : SoilEvaluation::passive);
    const std::int64_t n = cosines.shape[0];
    std::vector<float> out(static_cast<std::size_t>(n) * 4);
    float* rows = out.data();
    const float* c = cosines.data;
    for (std::int64_t i = 0; i < n; ++i) {
        // Cosine 2 fills out[8] to out[11]. An empty cosine array skips the loop and gives an
        // empty table.
        float* row = rows + 4 * i;
        if (active) {
            const SoilBackscatter s = soil_backscatter(soil.data(), frequency_hz, c[i]);
            row[0] = s.hh;
            row[1] = s.hv;
            row[2] = s.vh;
            row[3] = s.vv;
        } else {
            const MicrowaveEmission e = soil_emission(soil.data(), frequency_hz, c[i]);
            row[0] = e.brightness_h_k;
            row[1] = e.brightness_v_k;
            row[2] = e.reflectivity_h;
            row[3] = e.reflectivity_v;
        }
    }
    return out;
}

// Uses neither the roughness slots nor the deep temperature, unlike the passive rows, so the two
// can give different reflectivities for the same soil and cosine.
std::vector<float> evaluate_microwave_soil_reflectivity(float frequency_hz, const MicrowaveArray& parameters,
                                                        const MicrowaveArray& cosines, bool allow_hallikainen) {
    require_frequency(frequency_hz);
    require_soil_vector(parameters);
    require_cosines(cosines);
    require_soil_values(parameters, "parameters");
    const auto soil = read_soil(parameters);
    // Maps the flag exactly as soil_reflectivity does, so the permittivity tested here is the one
    // each row uses.
    require_defined_soil(soil.data(), frequency_hz,
                         allow_hallikainen ? SoilEvaluation::reflectivity_tabulated : SoilEvaluation::reflectivity);
    const std::int64_t n = cosines.shape[0];
    std::vector<float> out(static_cast<std::size_t>(n) * 2);
    float* rows = out.data();
    const float* c = cosines.data;
    for (std::int64_t i = 0; i < n; ++i) {
        const FresnelReflectivities r = soil_reflectivity(soil.data(), frequency_hz, c[i], allow_hallikainen);
        rows[2 * i] = r.h;
        rows[2 * i + 1] = r.v;
    }
    return out;
}

std::vector<float> evaluate_microwave_trunk(float frequency_hz, const MicrowaveArray& parameters,
                                            const MicrowaveArray& cosines) {
    require_frequency(frequency_hz);
    require_trunk_vector(parameters);
    require_cosines(cosines);
    const auto trunk = read_trunk(parameters, "parameters");
    const std::int64_t n = cosines.shape[0];
    std::vector<float> out(static_cast<std::size_t>(n) * 4);
    float* rows = out.data();
    const float* c = cosines.data;
    for (std::int64_t i = 0; i < n; ++i) {
        const MicrowaveEmission e = trunk_emission(trunk.data(), frequency_hz, c[i]);
        rows[4 * i] = e.brightness_h_k;
        rows[4 * i + 1] = e.brightness_v_k;
        rows[4 * i + 2] = e.reflectivity_h;
        rows[4 * i + 3] = e.reflectivity_v;
    }
    // Has to follow the loop, because the test is made on the computed rows and not on the
    // parameters.
    require_finite_trunk_rows(out, frequency_hz);
    return out;
}

std::vector<float> evaluate_microwave_trunk_ground(float frequency_hz, const MicrowaveArray& soil_parameters,
                                                   const MicrowaveArray& trunk_parameters,
                                                   const MicrowaveArray& directions_to_trunk,
                                                   const MicrowaveArray& directions_to_ground,
                                                   const MicrowaveArray& ground_normals) {
    require_frequency(frequency_hz);
    require_soil_vector(soil_parameters);
    require_trunk_vector(trunk_parameters);
    // Tests the rank before reading shape[1], which a 1D array does not have.
    const auto is_rows3 = [](const MicrowaveArray& a) { return a.shape.size() == 2 && a.shape[1] == 3; };
    // All three arrays need the same N, since the loop indexes them together; a single normal is
    // not repeated for several paths.
    if (!is_rows3(directions_to_trunk) || !is_rows3(directions_to_ground) || !is_rows3(ground_normals) ||
        directions_to_ground.shape[0] != directions_to_trunk.shape[0] ||
        ground_normals.shape[0] != directions_to_trunk.shape[0]) {
        throw std::invalid_argument("direction and normal arrays must all have shape (N, 3)");
    }
    require_soil_values(soil_parameters, "soil_parameters");
    const auto trunk = read_trunk(trunk_parameters, "trunk_parameters");
    const std::vector<float> to_trunk = unit_rows(directions_to_trunk, "directions_to_trunk");
    const std::vector<float> to_ground = unit_rows(directions_to_ground, "directions_to_ground");
    const std::vector<float> normals = unit_rows(ground_normals, "ground_normals");
    auto soil = read_soil(soil_parameters);
    // Drops any fraction of the model code, so 1.7 becomes 1. It is done before the permittivity
    // check so that the check and the loop see the same code.
    soil[9] = std::trunc(soil[9]);
    require_defined_soil(soil.data(), frequency_hz, SoilEvaluation::trunk_ground);

    const std::int64_t n = directions_to_trunk.shape[0];
    std::vector<float> out(static_cast<std::size_t>(n) * 2);
    float* rows = out.data();
    // These pointers stay valid through the loop because the vectors they point into are local and
    // not resized.
    const float* t = to_trunk.data();
    const float* g = to_ground.data();
    const float* nrm = normals.data();
    for (std::int64_t i = 0; i < n; ++i) {
        // Path 2 reads elements 6 to 8 of each direction table and writes out[4] and out[5].
        const TrunkGroundDoubleBounce b =
            trunk_ground_double_bounce(soil.data(), trunk.data(), frequency_hz, t + 3 * i, g + 3 * i, nrm + 3 * i);
        rows[2 * i] = b.h;
        rows[2 * i + 1] = b.v;
    }
    require_finite_trunk_rows(out, frequency_hz);
    return out;
}

}  // namespace orvik::surface
