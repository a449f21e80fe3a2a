/*
 * Checks the process requests before any solver reads them and works out the array sizes they
 * imply. Each validate goes from cheap and structural to detailed: counts, then span lengths, then
 * finiteness and scalar domains, then a walk over elements or materials that indexes the spans.
 * That order matters, because the later loops read entry e of a span without testing its length
 * again. Photosynthesis and absorbed-PAR requests share the absorption templates, which differ
 * only in the message table passed in. Nothing is stored or changed; a request either passes or is
 * refused at the first broken rule, so the order of checks also decides which message a caller
 * sees.
 */
#include "physiology/plant_requests.h"

#include "core/checked_size.h"
#include "core/require_finite.h"
#include "core/unit_direction.h"
#include "core/value_text.h"
#include "physiology/request_checks.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace orvik::physiology {

namespace {

// The byte-code counterpart of NamedValues: a request's own per-material codes together with the
// key under which a wrong length is reported.
struct NamedCodes {
    const char* name;
    U8Span codes;
};

// Compares lengths only, in list order. Callers that follow it with a finiteness check over the
// same list report a wrong length in any span ahead of a bad value in an earlier one.
void require_lengths(std::initializer_list<NamedValues> spans, std::uint64_t expected) {
    for (const NamedValues& s : spans) require_length(s.values, expected, s.name);
}

// Length, then finiteness, span by span.
void require_complete(std::initializer_list<NamedValues> spans, std::uint64_t expected) {
    // Both checks finish for one span before the next is looked at. With a NaN in vcmax25 and a
    // short jmax25, the NaN is what gets reported, whereas require_lengths followed by
    // require_finite_all would report the short span.
    for (const NamedValues& s : spans) {
        require_length(s.values, expected, s.name);
        require_finite(s.values, s.name);
    }
}

// Rules whose message states them already; the refusal adds the value.
constexpr Domain kNegativeStated{plant_not_negative, ""};
// Used for wavelengths, which have already passed a finiteness check when this rule is applied.
constexpr Domain kPositiveStated{plant_positive, ""};
// For scalars that no earlier check has tested for finiteness, so the rule has to turn away
// infinity and NaN by itself.
constexpr Domain kFinitePositiveStated{plant_finite_positive, ""};
constexpr Domain kFractionStated{in_unit_interval, ""};

// A scalar and the request key it is reported under. The key need not be a field name: the sun
// direction's components go in as sun_dir_x, sun_dir_y and sun_dir_z.
struct NamedScalar {
    const char* name;
    float value;
};

// "<message>: <name> = <value>" at the first scalar that is not finite.
void require_finite_scalars(std::initializer_list<NamedScalar> scalars, const char* message) {
    // Runs ahead of the domain checks so that an infinite or NaN scalar is reported as not finite
    // rather than as outside its domain. With several bad scalars, the first in the list is the
    // one named.
    for (const NamedScalar& s : scalars) {
        if (!std::isfinite(s.value)) refuse_value(message, s.name, s.value, "");
    }
}

// The messages in which the photosynthesis and absorbed-PAR requests differ.
struct AbsorptionMessages {
    // The first three are complete messages for counts below 1, tested in the order elements,
    // bands, materials.
    const char* n_elements;
    const char* n_bands;
    const char* n_materials;
    // A label rather than a sentence: it names the element-by-band array in the device indexing
    // check.
    const char* spectrum;
    // Shared by the three absorbed spectra; the span's own name is passed beside it to tell them
    // apart.
    const char* negative;
    // Heads the refusal of a selected part outside its total; the part's name, its value and the
    // permitted interval are added where it is raised.
    const char* selected;
};

// The entries are matched to the fields by position and all have the same type, so a swapped pair
// would compile and report the wrong rule. Keep the order of AbsorptionMessages.
constexpr AbsorptionMessages kPhotosynthesisMessages{
    "photosynthesis n_elements must be positive",
    "photosynthesis n_bands must be positive",
    "photosynthesis n_materials must be positive",
    "photosynthesis spectrum",
    "photosynthesis absorbed spectra cannot be negative",
    "photosynthesis selected absorption is outside total absorbed energy",
};

// Laid out two to a row but read in the same field order as the table above: elements, bands,
// materials, spectrum, negative, selected.
constexpr AbsorptionMessages kAbsorbedParMessages{
    "absorbed PAR n_elements must be positive",  "absorbed PAR n_bands must be positive",
    "absorbed PAR n_materials must be positive", "absorbed PAR spectrum",
    "absorbed PAR spectra cannot be negative",   "selected absorbed PAR spectra are outside total absorbed energy",
};

// Both requests carry the same absorption fields under the same names.
template <typename Request>
std::uint64_t absorption_spectrum_size(const Request& r, const AbsorptionMessages& m) {
    // Both counts are proved positive before they are multiplied, so the size is at least 1 and an
    // empty span can't match it. The public spectrum_size methods come straight here, which lets
    // them be called without validate.
    require(r.n_elements >= 1, m.n_elements);
    require(r.n_bands >= 1, m.n_bands);
    return counted(r.n_elements) * counted(r.n_bands);
}

// Counts and device indexing; returns the spectrum size.
template <typename Request>
std::uint64_t check_absorption_counts(const Request& r, const AbsorptionMessages& m) {
    // The element and band counts are checked inside this call, so n_bands is already known to be
    // positive when the material table's size is formed below.
    const std::uint64_t spectrum = absorption_spectrum_size(r, m);
    require(r.n_materials >= 1, m.n_materials);
    // Device kernels index the spectra and the driver table with signed
    // 32-bit integers.
    check_native_device_indexing(spectrum, m.spectrum);
    // The driver table has its own limit check because it grows with materials times bands,
    // independently of the number of elements.
    check_native_device_indexing(counted(r.n_materials) * counted(r.n_bands), "absorption_driver_fraction");
    return spectrum;
}

// The selected set counts as given as soon as any of its spans is.
template <typename Request>
bool has_selection(const Request& r) {
    // One non-empty span is enough to demand the whole set. A request that gives just
    // selected_absorbed_top goes on to fail the length check of selected_absorbed_bottom, since 0
    // entries can't equal a spectrum size of at least 1. Leaving all four empty means no selection
    // and skips the checks on it.
    return !r.selected_absorbed_top.empty() || !r.selected_absorbed_bottom.empty() ||
           !r.selected_absorbed_direct.empty() || !r.absorption_partition_valid.empty();
}

// Counts, then the lengths of the absorption spans, with the request's own
// material codes after material_active, then the selected set.
template <typename Request>
void check_absorption_shape(const Request& r, const AbsorptionMessages& m,
                            std::initializer_list<NamedCodes> material_codes) {
    // Has to come first: the counts it accepts are the expected lengths of everything below.
    const std::uint64_t spectrum = check_absorption_counts(r, m);
    const std::uint64_t n = counted(r.n_elements);
    const std::uint64_t materials = counted(r.n_materials);
    // The spectra are flat arrays with one value per element and band, so 5 elements and 4 bands
    // need 20 entries in each.
    require_lengths({{"absorbed_top", r.absorbed_top},
                     {"absorbed_bottom", r.absorbed_bottom},
                     {"absorbed_direct", r.absorbed_direct}},
                    spectrum);
    require_length(r.wavelengths, counted(r.n_bands), "wavelengths");
    require_length(r.sunlit_fraction, n, "sunlit_fraction");
    require_length(r.material_ids, n, "material_ids");
    require_length(r.material_active, materials, "material_active");
    // The photosynthesis request passes material_fluorescent and formulation here; the
    // absorbed-PAR request passes an empty list and the loop does nothing.
    for (const NamedCodes& c : material_codes) require_length(c.codes, materials, c.name);
    // One fraction per material and band, not per element: 3 materials and 4 bands need 12 entries
    // however many elements there are.
    require_length(r.absorption_driver_fraction, materials * counted(r.n_bands), "absorption_driver_fraction");

    if (has_selection(r)) {
        // Kept in a named list because it is walked twice, for lengths and for finiteness. The
        // list's backing array lives as long as this variable, so it must not be returned or
        // stored beyond the block.
        const std::initializer_list<NamedValues> selected{{"selected_absorbed_top", r.selected_absorbed_top},
                                                          {"selected_absorbed_bottom", r.selected_absorbed_bottom},
                                                          {"selected_absorbed_direct", r.selected_absorbed_direct}};
        require_lengths(selected, spectrum);
        // One flag per element, unlike the three spectra of the same set, which have one value per
        // element and band.
        require_length(r.absorption_partition_valid, n, "absorption_partition_valid");
        // The selected spectra are tested for finiteness here, as part of the shape, so
        // require_absorption_finite leaves them out. A bad selected value is therefore reported
        // before a bad value in the totals.
        require_finite_all(selected);
    }
}

// Covers the float spans that every absorption request must supply. It stays apart from the shape
// check so that a request can check the lengths of its own arrays in between, as the
// photosynthesis request does.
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
    // The number of bands goes along with a flat index so that a refusal can locate the entry in
    // an element-by-band array.
    const std::uint64_t bands = counted(r.n_bands);
    require_all_in(kPositiveStated, r.wavelengths, "wavelengths must be positive (nm)", "wavelengths");
    require_all_in(kNegativeStated, r.absorbed_top, m.negative, "absorbed_top", bands);
    require_all_in(kNegativeStated, r.absorbed_bottom, m.negative, "absorbed_bottom", bands);
    require_all_in(kNegativeStated, r.absorbed_direct, m.negative, "absorbed_direct", bands);
    if (has_selection(r)) {
        // Each entry of the spectrum is tested against its own totals, widened by a margin that
        // scales with the energy absorbed on both faces. With 300 on top and 200 on the bottom the
        // margin is 500 x 2e-5 = 0.01, so a selected top part may reach 300.01. Below a sum of 1
        // the margin stays at 2e-5, which keeps some allowance for entries near zero. Indexing the
        // selected spans with i relies on the shape check having matched their lengths.
        for (std::size_t i = 0; i < r.absorbed_top.size(); ++i) {
            // Partitions are summed in single precision: allow their rounding.
            const float margin = std::fmax(1.0f, r.absorbed_top[i] + r.absorbed_bottom[i]) * 2e-5f;
            const NamedValues parts[] = {{"selected_absorbed_top", r.selected_absorbed_top},
                                         {"selected_absorbed_bottom", r.selected_absorbed_bottom},
                                         {"selected_absorbed_direct", r.selected_absorbed_direct}};
            // Same order as parts above: index k pairs a selected part with its total, so the two
            // arrays must be changed together. The direct part gets the margin of the two faces as
            // well.
            const float totals[] = {r.absorbed_top[i], r.absorbed_bottom[i], r.absorbed_direct[i]};
            for (std::size_t k = 0; k < 3; ++k) {
                const float part = parts[k].values[i];
                const float most = totals[k] + margin;
                // Written as a negated conjunction so that a NaN, for which both comparisons are
                // false, is refused too. The upper limit quoted in the refusal includes the
                // margin.
                if (!(part >= 0.0f && part <= most)) {
                    refuse_value(m.selected, element_name(parts[k].name, i, bands), part,
                                 "must lie in [0, " + value_text(most) + "]");
                }
            }
        }
        // Walks elements rather than spectrum entries, so it can't be folded into the loop above.
        for (std::size_t e = 0; e < r.absorption_partition_valid.size(); ++e) {
            require_flag(r.absorption_partition_valid, e, "absorption_partition_valid must be boolean",
                         "absorption_partition_valid", "");
        }
    }
    require_all_in(kFractionStated, r.absorption_driver_fraction, "absorption_driver_fraction must be in [0, 1]",
                   "absorption_driver_fraction", bands);
}

// Element e's material id: -1 (none) or a material.
template <typename Request>
void require_element_material(const Request& r, std::uint64_t e, const char* message) {
    // Reads material_ids without a bounds test; callers must have run the shape check first and
    // keep e below n_elements.
    const std::int32_t id = r.material_ids[e];
    // With 3 materials the accepted ids are -1, 0, 1 and 2. Anything else would index past the
    // per-material tables, whose lengths equal n_materials.
    if (id < -1 || id >= r.n_materials) {
        refuse_value(message, element_name("material_ids", e), static_cast<long long>(id),
                     "must lie in [-1, " + std::to_string(r.n_materials - 1) + "]");
    }
}

}  // namespace

// Can be called on its own, so it repeats the count checks instead of relying on validate. It
// tests bands before elements, which decides the message when both are wrong.
std::uint64_t PhysiologyRequest::apar_size() const {
    require(n_bands >= 1, "n_bands must be positive");
    require(n_elements >= 1, "n_elements must be positive");
    return counted(n_elements) * counted(n_bands);
}

// The solver settings come right after the counts, ahead of all the arrays. The leaf energy inputs
// are examined only with dynamic_energy_balance set; without it they may be left empty.
void PhysiologyRequest::validate() const {
    require(n_elements >= 1, "n_elements must be positive");
    require(n_bands >= 1, "n_bands must be positive");
    require(max_iterations >= 1, "max_iterations must be positive");
    // The finiteness test is needed beside the sign test because positive infinity is greater than
    // zero.
    require(std::isfinite(tolerance) && tolerance > 0.0f, "tolerance must be finite and positive");

    const std::uint64_t n = counted(n_elements);
    // The one array here with an entry per element and band; the others have one per element. For
    // 3 elements and 4 bands apar needs 12 values and temperature needs 3.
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
    // All lengths are settled before any value is read, so a short wind array is reported even
    // when temperature contains a NaN.
    require_lengths(per_element, n);
    require_finite(apar, "apar");
    require_finite_all(per_element);
    if (dynamic_energy_balance) {
        // These go through the same two steps as the arrays above, but after them, so a fault in
        // the common inputs is reported first.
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
    constexpr const char* kDomain = "physiology input is outside its physical domain";
    // Negative values get their own message first; what remains outside the coefficient domain is
    // reported by the general one. Reversing the two lines could hide the specific message.
    require_all_in(kNegativeStated, apar, "apar cannot be negative", "apar", counted(n_bands));
    require_all_in(kCoefficientDomain, apar, kDomain, "apar", counted(n_bands));

    const std::initializer_list<NamedDomain> element_rules{
        {"temperature", temperature, kTemperatureDomain},
        {"co2", co2, kCo2Domain},
        {"pressure", pressure, kPositiveDomain},
        {"vpd", vpd, kNotNegativeDomain},
        {"wind", wind, kNotNegativeDomain},
        {"vcmax25", vcmax25, kCoefficientDomain},
        {"jmax25", jmax25, kCoefficientDomain},
        {"rd25", rd25, kCoefficientDomain},
        {"ball_berry_slope", ball_berry_slope, kCoefficientDomain},
        {"ball_berry_intercept", ball_berry_intercept, kCoefficientDomain},
        {"relative_humidity", relative_humidity, kFractionDomain},
        {"quantum_yield", quantum_yield, kFractionDomain}};
    // Built whether or not the energy balance is on. That is harmless with empty spans because the
    // loop below reads the list only under the flag.
    const std::initializer_list<NamedDomain> energy_rules{{"absorbed_shortwave", absorbed_shortwave, kAbsorbedDomain},
                                                          {"absorbed_longwave", absorbed_longwave, kAbsorbedDomain},
                                                          {"air_temperature", air_temperature, kTemperatureDomain},
                                                          {"vapor_pressure", vapor_pressure, kNotNegativeDomain},
                                                          {"emissivity", emissivity, kEmissivityDomain},
                                                          {"sidedness", sidedness, kPositiveDomain},
                                                          {"leaf_width", leaf_width, kPositiveDomain},
                                                          {"stomata_sides", stomata_sides, kPositiveDomain}};
    // Goes element by element, so every rule is applied to element 0 before element 1 is looked
    // at. The refusal names the lowest faulty element, not the first faulty array.
    for (std::uint64_t e = 0; e < n; ++e) {
        require_element_in(element_rules, e, kDomain);
        if (dynamic_energy_balance) {
            require_element_in(energy_rules, e, "dynamic physiology input is outside its physical domain");
        }
    }
}

std::uint64_t PhotosynthesisProcessRequest::spectrum_size() const {
    return absorption_spectrum_size(*this, kPhotosynthesisMessages);
}

// Arrays come in two sizes: temperatures follow the elements, while the leaf parameters follow the
// materials that the elements point to through material_ids. The rules tying formulation to the
// other inputs come last, once every value they read has been checked separately.
void PhotosynthesisProcessRequest::validate() const {
    check_absorption_shape(*this, kPhotosynthesisMessages,
                           {{"material_fluorescent", material_fluorescent}, {"formulation", formulation}});
    const std::uint64_t n = counted(n_elements);
    const std::uint64_t materials = counted(n_materials);
    const std::initializer_list<NamedValues> temperatures{{"element_temperature", element_temperature},
                                                          {"element_temperature_shaded", element_temperature_shaded}};
    // Finiteness of the two temperatures waits until after the absorption spans, while the
    // material arrays below get both checks at once.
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

    // These three have messages that spell out the rule. The scalars after them share one general
    // message and depend on their domain to supply the rule.
    require_in(kFinitePositiveStated, pressure, "photosynthesis pressure must be finite and positive", "pressure");
    require_in(kFinitePositiveStated, oxygen, "photosynthesis oxygen must be finite and positive", "oxygen");
    require_in(kFinitePositiveStated, vapor_pressure, "photosynthesis vapor_pressure must be finite and positive",
               "vapor_pressure");
    constexpr const char* kScalar = "photosynthesis scalar input is outside its physical domain";
    require_in(kCo2Domain, co2, kScalar, "co2");
    require_in(kFractionDomain, relative_humidity, kScalar, "relative_humidity");
    // Just the lower limit. An upper limit of 100 is added in the material loop, and applies if an
    // active material uses formulation 0.
    require_at_least(1, max_iterations, kScalar, "max_iterations");
    require_in(kFinitePositiveDomain, tolerance, kScalar, "tolerance");

    check_absorption_values(*this, kPhotosynthesisMessages);
    // The request keys of the two element temperatures.
    constexpr const char* kElement = "photosynthesis element input is outside its domain";
    const std::initializer_list<NamedDomain> element_rules{
        {"sunlit_fraction", sunlit_fraction, kFractionDomain},
        {"temperature_sunlit", element_temperature, kTemperatureDomain},
        {"temperature_shaded", element_temperature_shaded, kTemperatureDomain}};
    // The id is checked before the values of the same element, so an element with both a bad
    // material and a bad temperature is reported for its material.
    for (std::uint64_t e = 0; e < n; ++e) {
        require_element_material(*this, e, kElement);
        require_element_in(element_rules, e, kElement);
    }
    constexpr const char* kMaterial = "photosynthesis material input is outside its domain";
    const std::initializer_list<NamedDomain> material_rules{
        {"vcmax25", vcmax25, kCoefficientDomain},
        {"jmax25", jmax25, kCoefficientDomain},
        {"rd25", rd25, kCoefficientDomain},
        {"ball_berry_slope", ball_berry_slope, kCoefficientDomain},
        {"ball_berry_intercept", ball_berry_intercept, kCoefficientDomain},
        {"quantum_yield", quantum_yield, kFractionDomain}};
    // Flags and domains are enforced for inactive materials as well; being inactive excuses a
    // material from the formulation rules further down, not from holding sensible values.
    for (std::uint64_t m = 0; m < materials; ++m) {
        require_flag(formulation, m, "photosynthesis formulation enum is outside its domain", "formulation");
        require_flag(material_active, m, kMaterial, "material_active");
        require_flag(material_fluorescent, m, kMaterial, "material_fluorescent");
        require_element_in(material_rules, m, kMaterial);
        // An inactive material may keep a capacity that doesn't fit its formulation: formulation 1
        // with jmax25 = 0 passes here but is refused once the material is active.
        if (material_active[m] != 1) continue;
        // The Scope formulation has no electron-transport capacity; the
        // Farquhar one needs one.
        const bool scope = formulation[m] == 0;
        // The two formulations want opposite things. A jmax25 of 120 is refused under formulation
        // 0 and accepted under formulation 1; a jmax25 of 0 is the other way round. The
        // formulation flag has been checked above, so these two cases are exhaustive.
        if (scope ? jmax25[m] != 0.0f : !(jmax25[m] > 0.0f)) {
            refuse_value("photosynthesis formulation capacity is inconsistent", element_name("jmax25", m), jmax25[m],
                         scope ? "must be 0 for an active material of formulation 0"
                               : "must be positive for an active material of formulation 1");
        }
        if (scope) {
            constexpr const char* kScope = "photosynthesis Scope input is outside its domain";
            // A request-wide setting tested inside the material loop because the limit depends on
            // what the materials are. With max_iterations = 101 a request passes if no active
            // material has formulation 0, and is refused at the first one that does.
            if (max_iterations > 100) {
                refuse_value(kScope, "max_iterations", static_cast<long long>(max_iterations),
                             "must be at most 100 with an active material of formulation 0");
            }
            // Tightens three parameters that have already passed their ordinary domain: an active
            // material of formulation 0 needs them strictly positive.
            require_element_in({{"vcmax25", vcmax25, kPositiveDomain},
                                {"ball_berry_slope", ball_berry_slope, kPositiveDomain},
                                {"ball_berry_intercept", ball_berry_intercept, kPositiveDomain}},
                               m, kScope);
        }
    }
}

std::uint64_t AbsorbedParRequest::spectrum_size() const {
    return absorption_spectrum_size(*this, kAbsorbedParMessages);
}

// The absorption checks shared with photosynthesis make up nearly all of this; there are no leaf
// parameters, temperatures or formulations to test, hence the empty list of material codes.
void AbsorbedParRequest::validate() const {
    check_absorption_shape(*this, kAbsorbedParMessages, {});
    const std::uint64_t n = counted(n_elements);
    require_absorption_finite(*this);

    check_absorption_values(*this, kAbsorbedParMessages);
    constexpr const char* kElement = "absorbed PAR element input is outside its domain";
    for (std::uint64_t e = 0; e < n; ++e) {
        require_element_material(*this, e, kElement);
        require_in(kFractionDomain, sunlit_fraction, e, kElement, "sunlit_fraction");
    }
    // The shape check has fixed this size to n_materials, so the loop covers every material.
    for (std::uint64_t m = 0; m < material_active.size(); ++m) {
        require_flag(material_active, m, "absorbed PAR material activity must be boolean", "material_active", "");
    }
}

// Checks the closure's own settings as well as the leaf inputs. The scalars describe one
// environment for all elements, while the leaf parameters are given per element and not through a
// material table.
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
        // The split is evaluated only with the conditional flag, so its five arrays are required
        // only then; otherwise all but sunlit_fraction go unexamined.
        require_complete({{"sunlit_fraction", sunlit_fraction},
                          {"apar_sunlit", apar_sunlit},
                          {"apar_shaded", apar_shaded},
                          {"shortwave_sunlit", shortwave_sunlit},
                          {"shortwave_shaded", shortwave_shaded}},
                         n);
    }

    require_finite_scalars({{"co2", co2},
                            {"relative_humidity", relative_humidity},
                            {"air_temperature", air_temperature},
                            {"vapor_pressure", vapor_pressure},
                            {"pressure", pressure},
                            {"wind", wind},
                            {"sky_lw_radiance", sky_lw_radiance},
                            {"convergence_tolerance", convergence_tolerance},
                            {"damping", damping},
                            {"physiology_tolerance", physiology_tolerance}},
                           "dynamic photosynthesis scalar must be finite");
    constexpr const char* kScalar = "dynamic photosynthesis scalar is outside its domain";
    require_in(kCo2Domain, co2, kScalar, "co2");
    require_in(kFractionDomain, relative_humidity, kScalar, "relative_humidity");
    require_in(kTemperatureDomain, air_temperature, kScalar, "air_temperature");
    require_in(kNotNegativeDomain, vapor_pressure, kScalar, "vapor_pressure");
    require_in(kPositiveDomain, pressure, kScalar, "pressure");
    require_in(kNotNegativeDomain, wind, kScalar, "wind");
    require_in(kRadianceDomain, sky_lw_radiance, kScalar, "sky_lw_radiance");
    require_at_least(1, n_samples, kScalar, "n_samples");
    // At least one iteration, since with none the closure goes straight to its final pass at the
    // initial temperatures.
    require_at_least(1, max_iterations, kScalar, "max_iterations");
    // Zero has to be excluded: closure_converged wants a change strictly below the tolerance, and
    // a largest absolute change can't be below 0, so such a run could not report convergence.
    require_in(kPositiveDomain, convergence_tolerance, kScalar, "convergence_tolerance");
    // A damping of 0 would leave each temperature where it started and scale the measured change
    // to 0, which the closure would take for convergence at the initial temperatures. The share of
    // the step taken must therefore be above 0.
    require_in(kDampingDomain, damping, kScalar, "damping");
    // Limits the solver inside each physiology solve and is separate from max_iterations, which
    // counts the closure's steps around it.
    require_at_least(1, physiology_max_iterations, kScalar, "physiology_max_iterations");
    require_in(kPositiveDomain, physiology_tolerance, kScalar, "physiology_tolerance");

    constexpr const char* kElement = "dynamic photosynthesis element is outside its domain";
    const std::initializer_list<NamedDomain> element_rules{
        {"apar", apar, kCoefficientDomain},
        {"absorbed_shortwave", absorbed_shortwave, kAbsorbedDomain},
        {"initial_temperature", initial_temperature, kTemperatureDomain},
        {"emissivity", emissivity, kFractionDomain},
        {"sidedness", sidedness, kSidednessDomain},
        {"leaf_width", leaf_width, kPositiveDomain},
        {"stomata_sides", stomata_sides, kPositiveDomain},
        {"vcmax25", vcmax25, kCoefficientDomain},
        {"jmax25", jmax25, kCoefficientDomain},
        {"rd25", rd25, kCoefficientDomain},
        {"ball_berry_slope", ball_berry_slope, kCoefficientDomain},
        {"ball_berry_intercept", ball_berry_intercept, kCoefficientDomain},
        {"quantum_yield", quantum_yield, kFractionDomain}};
    // The list is built in both cases but read only under the flag, because without it these spans
    // may be shorter than n.
    const std::initializer_list<NamedDomain> conditional_rules{{"sunlit_fraction", sunlit_fraction, kFractionDomain},
                                                               {"apar_sunlit", apar_sunlit, kCoefficientDomain},
                                                               {"apar_shaded", apar_shaded, kCoefficientDomain},
                                                               {"shortwave_sunlit", shortwave_sunlit, kAbsorbedDomain},
                                                               {"shortwave_shaded", shortwave_shaded, kAbsorbedDomain}};
    // Inactive elements are held to the same domains as active ones, so a placeholder for an
    // inactive element must still be a valid value.
    for (std::uint64_t e = 0; e < n; ++e) {
        require_flag(active, e, kElement, "active");
        require_flag(fluorescent, e, kElement, "fluorescent");
        require_element_in(element_rules, e, kElement);
        if (conditional)
            require_element_in(conditional_rules, e, "conditional photosynthesis input is outside its domain");
    }
    // Without the flag the split is not read, but a fraction outside [0, 1]
    // is a caller's mistake the run would hide behind a plausible result.
    if (!conditional) {
        require_all_in(kFractionDomain, sunlit_fraction, "dynamic photosynthesis sunlit_fraction is outside its domain",
                       "sunlit_fraction");
    }
}

// Shortwave arrives in one of two ways, precomputed per face or transported from sun and sky. The
// sun and sky settings are checked in both cases, so even a precomputed request needs a usable sun
// direction.
void EnergyBalanceProcessRequest::validate() const {
    require(n_elements >= 1, "energy balance n_elements must be positive");
    const std::uint64_t n = counted(n_elements);
    require_length(active, n, "active");
    // ground_heat is required to be finite here and has no entry in the domain rules further down,
    // so it may take either sign.
    require_complete({{"initial_temperature", initial_temperature},
                      {"emissivity", emissivity},
                      {"sidedness", sidedness},
                      {"sensible_derivative", sensible_derivative},
                      {"latent_coefficient", latent_coefficient},
                      {"ground_heat", ground_heat},
                      {"sw_albedo", sw_albedo}},
                     n);
    if (precomputed_shortwave) {
        // Both faces are required in precomputed mode, including for elements whose bottom face
        // will not count.
        const std::initializer_list<NamedValues> shortwave{{"absorbed_shortwave_top", absorbed_shortwave_top},
                                                           {"absorbed_shortwave_bottom", absorbed_shortwave_bottom}};
        require_lengths(shortwave, n);
        require_finite_all(shortwave);
    }

    // Optional, and used here just to word refusals: when present it lets an element's bad value
    // be traced to the material it came from.
    if (!element_material.empty()) require_length(element_material, n, "element_material");

    require_finite_scalars({{"air_temperature", air_temperature},
                            {"vapor_pressure", vapor_pressure},
                            {"sky_lw_radiance", sky_lw_radiance},
                            {"sw_direct", sw_direct},
                            {"sw_diffuse_radiance", sw_diffuse_radiance},
                            {"sun_dir_x", sun_dir[0]},
                            {"sun_dir_y", sun_dir[1]},
                            {"sun_dir_z", sun_dir[2]},
                            {"convergence_tolerance", convergence_tolerance},
                            {"damping", damping},
                            {"newton_tolerance", newton_tolerance}},
                           "energy balance scalar must be finite");
    constexpr const char* kScalar = "energy balance scalar is outside its domain";
    require_in(kTemperatureDomain, air_temperature, kScalar, "air_temperature");
    require_in(kNotNegativeDomain, vapor_pressure, kScalar, "vapor_pressure");
    require_in(kRadianceDomain, sky_lw_radiance, kScalar, "sky_lw_radiance");
    require_in(kRadianceDomain, sw_direct, kScalar, "sw_direct");
    require_in(kRadianceDomain, sw_diffuse_radiance, kScalar, "sw_diffuse_radiance");
    require_at_least(1, n_samples, kScalar, "n_samples");
    // The transport reads the sun as its unit vector whatever its length.
    if (!is_normalisable(sun_dir)) {
        refuse_value(kScalar, "sun_dir",
                     "(" + value_text(sun_dir[0]) + ", " + value_text(sun_dir[1]) + ", " + value_text(sun_dir[2]) + ")",
                     "must not be zero");
    }
    // The outer pair limits the closure over longwave; the Newton pair below limits the
    // temperature solve within each step. Damping applies to the outer steps.
    require_at_least(1, max_iterations, kScalar, "max_iterations");
    require_in(kPositiveDomain, convergence_tolerance, kScalar, "convergence_tolerance");
    require_in(kDampingDomain, damping, kScalar, "damping");
    require_at_least(1, newton_max_iterations, kScalar, "newton_max_iterations");
    require_in(kPositiveDomain, newton_tolerance, kScalar, "newton_tolerance");

    // An element's value names its material's table entry where the request
    // says which material gave it.
    const auto where = [this](const char* field, std::uint64_t e) {
        if (element_material.empty()) return element_name(field, e);
        // If element 5 has material 2, a bad emissivity is reported as entry 2 of
        // material_emissivity rather than entry 5 of emissivity, which points the caller to the
        // value that was actually entered.
        return element_name(std::string("material_") + field, static_cast<std::uint64_t>(element_material[e]));
    };
    constexpr const char* kElement = "energy balance element is outside its domain";
    const std::initializer_list<NamedDomain> element_rules{
        {"initial_temperature", initial_temperature, kTemperatureDomain},
        {"emissivity", emissivity, kFractionDomain},
        {"sidedness", sidedness, kSidednessDomain},
        {"sensible_derivative", sensible_derivative, kCoefficientDomain},
        {"latent_coefficient", latent_coefficient, kCoefficientDomain},
        {"sw_albedo", sw_albedo, kFractionDomain}};
    for (std::uint64_t e = 0; e < n; ++e) {
        // Tested by hand instead of through require_flag so that the refusal can name the
        // material's entry by way of where.
        if (active[e] > 1)
            refuse_value(kElement, where("active", e), static_cast<long long>(active[e]), "must be 0 or 1");
        // Spelled out for the same reason: the shared require_element_in takes no function for
        // naming the entry, and where must choose between element and material.
        for (const NamedDomain& r : element_rules) {
            if (!r.domain.holds(r.values[e])) refuse_value(kElement, where(r.name, e), r.values[e], r.domain.rule);
        }
        // The absorbed fluxes are named by element even when element_material is given, since they
        // are supplied per element and not by a material.
        if (precomputed_shortwave) {
            require_in(kAbsorbedDomain, absorbed_shortwave_top, e, kElement, "absorbed_shortwave_top");
            require_in(kAbsorbedDomain, absorbed_shortwave_bottom, e, kElement, "absorbed_shortwave_bottom");
        }
    }
}

}  // namespace orvik::physiology
