#include "physiology/plant_requests.h"

#include "core/checked_size.h"
#include "core/require_finite.h"
#include "core/unit_direction.h"
#include "physiology/request_checks.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace orvik::physiology {

namespace {

struct NamedCodes {
    const char* name;
    U8Span codes;
};

void require_lengths(std::initializer_list<NamedValues> spans, std::uint64_t expected) {
    for (const NamedValues& s : spans) require_length(s.values, expected, s.name);
}

// Length, then finiteness, span by span.
void require_complete(std::initializer_list<NamedValues> spans, std::uint64_t expected) {
    for (const NamedValues& s : spans) {
        require_length(s.values, expected, s.name);
        require_finite(s.values, s.name);
    }
}

bool all_of(F32Span values, bool (*rule)(float)) {
    for (const float v : values) {
        if (!rule(v)) return false;
    }
    return true;
}

bool all_boolean(U8Span values) {
    for (const std::uint8_t v : values) {
        if (v > 1) return false;
    }
    return true;
}

bool not_negative(float v) { return v >= 0.0f; }

bool positive(float v) { return v > 0.0f; }

// The messages in which the photosynthesis and absorbed-PAR requests differ.
struct AbsorptionMessages {
    const char* n_elements;
    const char* n_bands;
    const char* n_materials;
    const char* spectrum;
    const char* negative;
    const char* selected;
};

constexpr AbsorptionMessages kPhotosynthesisMessages{
    "photosynthesis n_elements must be positive",
    "photosynthesis n_bands must be positive",
    "photosynthesis n_materials must be positive",
    "photosynthesis spectrum",
    "photosynthesis absorbed spectra cannot be negative",
    "photosynthesis selected absorption is outside total absorbed energy",
};

constexpr AbsorptionMessages kAbsorbedParMessages{
    "absorbed PAR n_elements must be positive",  "absorbed PAR n_bands must be positive",
    "absorbed PAR n_materials must be positive", "absorbed PAR spectrum",
    "absorbed PAR spectra cannot be negative",   "selected absorbed PAR spectra are outside total absorbed energy",
};

// Both requests carry the same absorption fields under the same names.
template <typename Request>
std::uint64_t absorption_spectrum_size(const Request& r, const AbsorptionMessages& m) {
    require(r.n_elements >= 1, m.n_elements);
    require(r.n_bands >= 1, m.n_bands);
    return counted(r.n_elements) * counted(r.n_bands);
}

// Counts and device indexing; returns the spectrum size.
template <typename Request>
std::uint64_t check_absorption_counts(const Request& r, const AbsorptionMessages& m) {
    const std::uint64_t spectrum = absorption_spectrum_size(r, m);
    require(r.n_materials >= 1, m.n_materials);
    // Device kernels index the spectra and the driver table with signed
    // 32-bit integers.
    check_native_device_indexing(spectrum, m.spectrum);
    check_native_device_indexing(counted(r.n_materials) * counted(r.n_bands), "absorption_driver_fraction");
    return spectrum;
}

// The selected set counts as given as soon as any of its spans is.
template <typename Request>
bool has_selection(const Request& r) {
    return !r.selected_absorbed_top.empty() || !r.selected_absorbed_bottom.empty() ||
           !r.selected_absorbed_direct.empty() || !r.absorption_partition_valid.empty();
}

// Counts, then the lengths of the absorption spans, with the request's own
// material codes after material_active, then the selected set.
template <typename Request>
void check_absorption_shape(const Request& r, const AbsorptionMessages& m,
                            std::initializer_list<NamedCodes> material_codes) {
    const std::uint64_t spectrum = check_absorption_counts(r, m);
    const std::uint64_t n = counted(r.n_elements);
    const std::uint64_t materials = counted(r.n_materials);
    require_lengths({{"absorbed_top", r.absorbed_top},
                     {"absorbed_bottom", r.absorbed_bottom},
                     {"absorbed_direct", r.absorbed_direct}},
                    spectrum);
    require_length(r.wavelengths, counted(r.n_bands), "wavelengths");
    require_length(r.sunlit_fraction, n, "sunlit_fraction");
    require_length(r.material_ids, n, "material_ids");
    require_length(r.material_active, materials, "material_active");
    for (const NamedCodes& c : material_codes) require_length(c.codes, materials, c.name);
    require_length(r.absorption_driver_fraction, materials * counted(r.n_bands), "absorption_driver_fraction");

    if (has_selection(r)) {
        const std::initializer_list<NamedValues> selected{{"selected_absorbed_top", r.selected_absorbed_top},
                                                          {"selected_absorbed_bottom", r.selected_absorbed_bottom},
                                                          {"selected_absorbed_direct", r.selected_absorbed_direct}};
        require_lengths(selected, spectrum);
        require_length(r.absorption_partition_valid, n, "absorption_partition_valid");
        require_finite_all(selected);
    }
}

template <typename Request>
void require_absorption_finite(const Request& r) {
    require_finite_all({{"absorbed_top", r.absorbed_top},
                        {"absorbed_bottom", r.absorbed_bottom},
                        {"absorbed_direct", r.absorbed_direct},
                        {"wavelengths", r.wavelengths},
                        {"sunlit_fraction", r.sunlit_fraction},
                        {"absorption_driver_fraction", r.absorption_driver_fraction}});
}

// The value rules that follow the finiteness checks: wavelengths positive,
// absorbed energy not negative, selected parts inside their totals, boolean validity flags and
// driver fractions in [0, 1].
template <typename Request>
void check_absorption_values(const Request& r, const AbsorptionMessages& m) {
    require(all_of(r.wavelengths, positive), "wavelengths must be positive (nm)");
    require(all_of(r.absorbed_top, not_negative) && all_of(r.absorbed_bottom, not_negative) &&
                all_of(r.absorbed_direct, not_negative),
            m.negative);
    if (has_selection(r)) {
        for (std::size_t i = 0; i < r.absorbed_top.size(); ++i) {
            // Partitions are summed in single precision: allow their rounding.
            const float margin = std::fmax(1.0f, r.absorbed_top[i] + r.absorbed_bottom[i]) * 2e-5f;
            const float top = r.selected_absorbed_top[i];
            const float bottom = r.selected_absorbed_bottom[i];
            const float direct = r.selected_absorbed_direct[i];
            require(top >= 0.0f && bottom >= 0.0f && direct >= 0.0f && top <= r.absorbed_top[i] + margin &&
                        bottom <= r.absorbed_bottom[i] + margin && direct <= r.absorbed_direct[i] + margin,
                    m.selected);
        }
        require(all_boolean(r.absorption_partition_valid), "absorption_partition_valid must be boolean");
    }
    require(all_of(r.absorption_driver_fraction, in_unit_interval), "absorption_driver_fraction must be in [0, 1]");
}

bool element_material_valid(std::int32_t id, std::int32_t n_materials) { return id >= -1 && id < n_materials; }

}  // namespace

std::uint64_t PhysiologyRequest::apar_size() const {
    require(n_bands >= 1, "n_bands must be positive");
    require(n_elements >= 1, "n_elements must be positive");
    return counted(n_elements) * counted(n_bands);
}

void PhysiologyRequest::validate() const {
    require(n_elements >= 1, "n_elements must be positive");
    require(n_bands >= 1, "n_bands must be positive");
    require(max_iterations >= 1, "max_iterations must be positive");
    require(std::isfinite(tolerance) && tolerance > 0.0f, "tolerance must be finite and positive");

    const std::uint64_t n = counted(n_elements);
    require_length(apar, apar_size(), "apar");
    const std::initializer_list<NamedValues> per_element{{"temperature", temperature},
                                                         {"co2", co2},
                                                         {"relative_humidity", relative_humidity},
                                                         {"vpd", vpd},
                                                         {"pressure", pressure},
                                                         {"wind", wind},
                                                         {"vcmax25", vcmax25},
                                                         {"jmax25", jmax25},
                                                         {"rd25", rd25},
                                                         {"ball_berry_slope", ball_berry_slope},
                                                         {"ball_berry_intercept", ball_berry_intercept},
                                                         {"quantum_yield", quantum_yield}};
    require_lengths(per_element, n);
    require_finite(apar, "apar");
    require_finite_all(per_element);
    if (dynamic_energy_balance) {
        const std::initializer_list<NamedValues> energy{{"absorbed_shortwave", absorbed_shortwave},
                                                        {"absorbed_longwave", absorbed_longwave},
                                                        {"air_temperature", air_temperature},
                                                        {"vapor_pressure", vapor_pressure},
                                                        {"emissivity", emissivity},
                                                        {"sidedness", sidedness},
                                                        {"leaf_width", leaf_width},
                                                        {"stomata_sides", stomata_sides}};
        require_lengths(energy, n);
        require_finite_all(energy);
    }
    require(all_of(apar, not_negative), "apar cannot be negative");
    require(all_of(apar, plant_coefficient), "physiology input is outside its physical domain");

    for (std::uint64_t e = 0; e < n; ++e) {
        require(plant_temperature(temperature[e]) && plant_co2(co2[e]) && pressure[e] > 0.0f && vpd[e] >= 0.0f &&
                    wind[e] >= 0.0f && plant_coefficient(vcmax25[e]) && plant_coefficient(jmax25[e]) &&
                    plant_coefficient(rd25[e]) && plant_coefficient(ball_berry_slope[e]) &&
                    plant_coefficient(ball_berry_intercept[e]) && in_unit_interval(relative_humidity[e]) &&
                    in_unit_interval(quantum_yield[e]),
                "physiology input is outside its physical domain");
        if (dynamic_energy_balance) {
            require(plant_absorbed(absorbed_shortwave[e]) && plant_absorbed(absorbed_longwave[e]) &&
                        plant_temperature(air_temperature[e]) && vapor_pressure[e] >= 0.0f && emissivity[e] > 0.0f &&
                        emissivity[e] <= 1.0f && sidedness[e] > 0.0f && leaf_width[e] > 0.0f && stomata_sides[e] > 0.0f,
                    "dynamic physiology input is outside its physical domain");
        }
    }
}

std::uint64_t PhotosynthesisProcessRequest::spectrum_size() const {
    return absorption_spectrum_size(*this, kPhotosynthesisMessages);
}

void PhotosynthesisProcessRequest::validate() const {
    check_absorption_shape(*this, kPhotosynthesisMessages,
                           {{"material_fluorescent", material_fluorescent}, {"formulation", formulation}});
    const std::uint64_t n = counted(n_elements);
    const std::uint64_t materials = counted(n_materials);
    const std::initializer_list<NamedValues> temperatures{{"element_temperature", element_temperature},
                                                          {"element_temperature_shaded", element_temperature_shaded}};
    require_lengths(temperatures, n);
    require_complete({{"vcmax25", vcmax25},
                      {"jmax25", jmax25},
                      {"rd25", rd25},
                      {"ball_berry_slope", ball_berry_slope},
                      {"ball_berry_intercept", ball_berry_intercept},
                      {"quantum_yield", quantum_yield}},
                     materials);
    require_absorption_finite(*this);
    require_finite_all(temperatures);

    require(std::isfinite(pressure) && pressure > 0.0f, "photosynthesis pressure must be finite and positive");
    require(std::isfinite(oxygen) && oxygen > 0.0f, "photosynthesis oxygen must be finite and positive");
    require(std::isfinite(vapor_pressure) && vapor_pressure > 0.0f,
            "photosynthesis vapor_pressure must be finite and positive");
    require(plant_co2(co2) && std::isfinite(relative_humidity) && in_unit_interval(relative_humidity) &&
                max_iterations >= 1 && std::isfinite(tolerance) && tolerance > 0.0f,
            "photosynthesis scalar input is outside its physical domain");

    check_absorption_values(*this, kPhotosynthesisMessages);
    for (std::uint64_t e = 0; e < n; ++e) {
        require(element_material_valid(material_ids[e], n_materials) && in_unit_interval(sunlit_fraction[e]) &&
                    plant_temperature(element_temperature[e]) && plant_temperature(element_temperature_shaded[e]),
                "photosynthesis element input is outside its domain");
    }
    for (std::uint64_t m = 0; m < materials; ++m) {
        require(formulation[m] <= 1, "photosynthesis formulation enum is outside its domain");
        require(material_active[m] <= 1 && material_fluorescent[m] <= 1 && plant_coefficient(vcmax25[m]) &&
                    plant_coefficient(jmax25[m]) && plant_coefficient(rd25[m]) &&
                    plant_coefficient(ball_berry_slope[m]) && plant_coefficient(ball_berry_intercept[m]) &&
                    in_unit_interval(quantum_yield[m]),
                "photosynthesis material input is outside its domain");
        if (material_active[m] != 1) continue;
        // The Scope formulation has no electron-transport capacity; the
        // Farquhar one needs one.
        const bool scope = formulation[m] == 0;
        require(scope ? jmax25[m] == 0.0f : jmax25[m] > 0.0f, "photosynthesis formulation capacity is inconsistent");
        if (scope) {
            require(max_iterations <= 100 && vcmax25[m] > 0.0f && ball_berry_slope[m] > 0.0f &&
                        ball_berry_intercept[m] > 0.0f,
                    "photosynthesis Scope input is outside its domain");
        }
    }
}

std::uint64_t AbsorbedParRequest::spectrum_size() const {
    return absorption_spectrum_size(*this, kAbsorbedParMessages);
}

void AbsorbedParRequest::validate() const {
    check_absorption_shape(*this, kAbsorbedParMessages, {});
    const std::uint64_t n = counted(n_elements);
    require_absorption_finite(*this);

    check_absorption_values(*this, kAbsorbedParMessages);
    for (std::uint64_t e = 0; e < n; ++e) {
        require(element_material_valid(material_ids[e], n_materials) && in_unit_interval(sunlit_fraction[e]),
                "absorbed PAR element input is outside its domain");
    }
    require(all_boolean(material_active), "absorbed PAR material activity must be boolean");
}

void DynamicPhotosynthesisRequest::validate() const {
    require(n_elements >= 1, "dynamic photosynthesis n_elements must be positive");
    const std::uint64_t n = counted(n_elements);
    require_length(active, n, "active");
    require_length(fluorescent, n, "fluorescent");
    require_complete({{"apar", apar},
                      {"absorbed_shortwave", absorbed_shortwave},
                      {"initial_temperature", initial_temperature},
                      {"emissivity", emissivity},
                      {"sidedness", sidedness},
                      {"leaf_width", leaf_width},
                      {"stomata_sides", stomata_sides},
                      {"vcmax25", vcmax25},
                      {"jmax25", jmax25},
                      {"rd25", rd25},
                      {"ball_berry_slope", ball_berry_slope},
                      {"ball_berry_intercept", ball_berry_intercept},
                      {"quantum_yield", quantum_yield}},
                     n);
    if (conditional) {
        require_complete({{"sunlit_fraction", sunlit_fraction},
                          {"apar_sunlit", apar_sunlit},
                          {"apar_shaded", apar_shaded},
                          {"shortwave_sunlit", shortwave_sunlit},
                          {"shortwave_shaded", shortwave_shaded}},
                         n);
    }

    bool finite = true;
    for (const float v : {co2, relative_humidity, air_temperature, vapor_pressure, pressure, wind, sky_lw_radiance,
                          convergence_tolerance, damping, physiology_tolerance}) {
        finite = finite && std::isfinite(v);
    }
    require(finite, "dynamic photosynthesis scalar must be finite");
    require(plant_co2(co2) && in_unit_interval(relative_humidity) && plant_temperature(air_temperature) &&
                vapor_pressure >= 0.0f && pressure > 0.0f && wind >= 0.0f && plant_radiance(sky_lw_radiance) &&
                n_samples >= 1 && max_iterations >= 1 && convergence_tolerance > 0.0f && damping > 0.0f &&
                damping <= 1.0f && physiology_max_iterations >= 1 && physiology_tolerance > 0.0f,
            "dynamic photosynthesis scalar is outside its domain");

    for (std::uint64_t e = 0; e < n; ++e) {
        require(active[e] <= 1 && fluorescent[e] <= 1 && plant_coefficient(apar[e]) &&
                    plant_absorbed(absorbed_shortwave[e]) && plant_temperature(initial_temperature[e]) &&
                    in_unit_interval(emissivity[e]) && sidedness[e] >= 1.0f && sidedness[e] <= 2.0f &&
                    leaf_width[e] > 0.0f && stomata_sides[e] > 0.0f && plant_coefficient(vcmax25[e]) &&
                    plant_coefficient(jmax25[e]) && plant_coefficient(rd25[e]) &&
                    plant_coefficient(ball_berry_slope[e]) && plant_coefficient(ball_berry_intercept[e]) &&
                    in_unit_interval(quantum_yield[e]),
                "dynamic photosynthesis element is outside its domain");
        if (conditional) {
            require(in_unit_interval(sunlit_fraction[e]) && plant_coefficient(apar_sunlit[e]) &&
                        plant_coefficient(apar_shaded[e]) && plant_absorbed(shortwave_sunlit[e]) &&
                        plant_absorbed(shortwave_shaded[e]),
                    "conditional photosynthesis input is outside its domain");
        }
    }
    // Without the flag the split is not read, but a fraction outside [0, 1]
    // is a caller's mistake the run would hide behind a plausible result.
    require(conditional || all_of(sunlit_fraction, in_unit_interval),
            "dynamic photosynthesis sunlit_fraction is outside its domain");
}

void EnergyBalanceProcessRequest::validate() const {
    require(n_elements >= 1, "energy balance n_elements must be positive");
    const std::uint64_t n = counted(n_elements);
    require_length(active, n, "active");
    require_complete({{"initial_temperature", initial_temperature},
                      {"emissivity", emissivity},
                      {"sidedness", sidedness},
                      {"sensible_derivative", sensible_derivative},
                      {"latent_coefficient", latent_coefficient},
                      {"ground_heat", ground_heat},
                      {"sw_albedo", sw_albedo}},
                     n);
    if (precomputed_shortwave) {
        const std::initializer_list<NamedValues> shortwave{{"absorbed_shortwave_top", absorbed_shortwave_top},
                                                           {"absorbed_shortwave_bottom", absorbed_shortwave_bottom}};
        require_lengths(shortwave, n);
        require_finite_all(shortwave);
    }

    bool finite = true;
    for (const float v : {air_temperature, vapor_pressure, sky_lw_radiance, sw_direct, sw_diffuse_radiance, sun_dir[0],
                          sun_dir[1], sun_dir[2], convergence_tolerance, damping, newton_tolerance}) {
        finite = finite && std::isfinite(v);
    }
    require(finite, "energy balance scalar must be finite");
    // The transport reads the sun as its unit vector whatever its length.
    require(plant_temperature(air_temperature) && vapor_pressure >= 0.0f && plant_radiance(sky_lw_radiance) &&
                plant_radiance(sw_direct) && plant_radiance(sw_diffuse_radiance) && n_samples >= 1 &&
                is_normalisable(sun_dir) && max_iterations >= 1 && convergence_tolerance > 0.0f && damping > 0.0f &&
                damping <= 1.0f && newton_max_iterations >= 1 && newton_tolerance > 0.0f,
            "energy balance scalar is outside its domain");

    for (std::uint64_t e = 0; e < n; ++e) {
        bool ok = active[e] <= 1 && plant_temperature(initial_temperature[e]) && in_unit_interval(emissivity[e]) &&
                  sidedness[e] >= 1.0f && sidedness[e] <= 2.0f && plant_coefficient(sensible_derivative[e]) &&
                  plant_coefficient(latent_coefficient[e]) && in_unit_interval(sw_albedo[e]);
        if (precomputed_shortwave) {
            ok = ok && plant_absorbed(absorbed_shortwave_top[e]) && plant_absorbed(absorbed_shortwave_bottom[e]);
        }
        require(ok, "energy balance element is outside its domain");
    }
}

}  // namespace orvik::physiology
