#include "models/microwave_evaluators.h"

#include "models/microwave_trunk.h"

#include <array>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace orvik::surface {

namespace {

void require_soil_vector(const MicrowaveArray& a) {
    if (a.shape.size() != 1 || a.shape[0] < soil_parameter_count) {
        throw std::invalid_argument("soil parameters must be a 1D array with 12 values");
    }
}

void require_trunk_vector(const MicrowaveArray& a) {
    if (a.shape.size() != 1 || a.shape[0] < trunk_parameter_count) {
        throw std::invalid_argument("trunk parameters must be a 1D array with 7 values");
    }
    // A NaN radius or length reads as no trunk: its zero rows would pass for a result.
    for (int i = 0; i < trunk_parameter_count; ++i) {
        if (!std::isfinite(a.data[i])) throw std::invalid_argument("trunk parameters must be finite");
    }
}

void require_cosines(const MicrowaveArray& a) {
    if (a.shape.size() != 1) throw std::invalid_argument("cosines must be a 1D array");
    for (std::int64_t i = 0; i < a.shape[0]; ++i) {
        if (!std::isfinite(a.data[i])) throw std::invalid_argument("cosines must be finite");
    }
}

void require_frequency(float frequency_hz) {
    if (!(std::isfinite(frequency_hz) && frequency_hz > 0.0f)) {
        throw std::invalid_argument("frequency must be finite and positive");
    }
}

// The trunk's cylinder series has no finite value far outside the microwave
// range (a frequency of a few hertz): refuse rather than return NaN rows.
void require_finite_trunk_rows(const std::vector<float>& rows, float frequency_hz) {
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
    const std::string message = undefined_soil_permittivity_message(soil, frequency_hz, evaluation);
    if (!message.empty()) throw std::invalid_argument(message);
}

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

std::string undefined_soil_permittivity_message(const float* soil, float frequency_hz, SoilEvaluation evaluation) {
    if (is_finite_permittivity(soil_evaluation_permittivity(soil, frequency_hz, evaluation))) return {};
    const bool tabulated_allowed = evaluation != SoilEvaluation::passive && evaluation != SoilEvaluation::reflectivity;
    const SoilModel model = soil_model_from_code(soil[9], tabulated_allowed);
    const bool at_surface = evaluation != SoilEvaluation::passive && evaluation != SoilEvaluation::active;
    const float temperature_k = at_surface ? soil[7] : soil_effective_temperature(soil);
    std::ostringstream out;
    out << "soil permittivity is not finite for the " << soil_model_name(model) << " soil model (sand " << soil[0]
        << ", clay " << soil[1] << ", moisture " << soil[2] << ", temperature " << temperature_k << " K, frequency "
        << frequency_hz << " Hz)";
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
    const auto soil = read_soil(parameters);
    require_defined_soil(soil.data(), frequency_hz, active ? SoilEvaluation::active : SoilEvaluation::passive);
    const std::int64_t n = cosines.shape[0];
    std::vector<float> out(static_cast<std::size_t>(n) * 4);
    float* rows = out.data();
    const float* c = cosines.data;
    for (std::int64_t i = 0; i < n; ++i) {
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

std::vector<float> evaluate_microwave_soil_reflectivity(float frequency_hz, const MicrowaveArray& parameters,
                                                        const MicrowaveArray& cosines, bool allow_hallikainen) {
    require_frequency(frequency_hz);
    require_soil_vector(parameters);
    require_cosines(cosines);
    const auto soil = read_soil(parameters);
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
    std::array<float, trunk_parameter_count> trunk{};
    for (int i = 0; i < trunk_parameter_count; ++i) trunk[i] = parameters.data[i];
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
    const auto is_rows3 = [](const MicrowaveArray& a) { return a.shape.size() == 2 && a.shape[1] == 3; };
    if (!is_rows3(directions_to_trunk) || !is_rows3(directions_to_ground) || !is_rows3(ground_normals) ||
        directions_to_ground.shape[0] != directions_to_trunk.shape[0] ||
        ground_normals.shape[0] != directions_to_trunk.shape[0]) {
        throw std::invalid_argument("direction and normal arrays must all have shape (N, 3)");
    }
    auto soil = read_soil(soil_parameters);
    soil[9] = std::trunc(soil[9]);
    require_defined_soil(soil.data(), frequency_hz, SoilEvaluation::trunk_ground);
    std::array<float, trunk_parameter_count> trunk{};
    for (int i = 0; i < trunk_parameter_count; ++i) trunk[i] = trunk_parameters.data[i];

    const std::int64_t n = directions_to_trunk.shape[0];
    std::vector<float> out(static_cast<std::size_t>(n) * 2);
    float* rows = out.data();
    const float* t = directions_to_trunk.data;
    const float* g = directions_to_ground.data;
    const float* nrm = ground_normals.data;
    for (std::int64_t i = 0; i < n; ++i) {
        const TrunkGroundDoubleBounce b =
            trunk_ground_double_bounce(soil.data(), trunk.data(), frequency_hz, t + 3 * i, g + 3 * i, nrm + 3 * i);
        rows[2 * i] = b.h;
        rows[2 * i + 1] = b.v;
    }
    require_finite_trunk_rows(out, frequency_hz);
    return out;
}

}  // namespace orvik::surface
