/*
 * Attaches thermal or SIF emission to a field and, for host-resident data, averages it into the
 * field's cells. The check functions test the stage and the input arrays, and belong before the
 * attach functions, which do not repeat them. Attaching builds or reuses the field in the staged
 * registry, resets its source members, raises its revision and copies the input in. Then it either
 * flags the source for the device or runs accumulate_spectral_source, which asks a SampleEmission
 * for each sample's spectrum. The returned token is taken last, because the raised revision makes
 * the one from the build stale.
 */
#include "turbid/field_spectral_sources.h"

#include "core/device/planck.h"
#include "turbid/domain_registry.h"
#include "turbid/field_lookup.h"
#include "turbid/field_registry.h"
#include "turbid/state.h"
#include "turbid/state_store.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

namespace orvik::turbid {

namespace {

// The text in what carries its own leading space, so a name such as "thermal wavelengths" joins it
// into one sentence.
[[noreturn]] void refuse_field(std::string_view name, const char* what) {
    throw std::invalid_argument(std::string(name) + what);
}

// Turns the scoped enum into an index for the fields arrays of the sunlit and shaded state.
std::uint8_t field_code(TurbidStateField field) { return static_cast<std::uint8_t>(field); }

void raise_revision(TurbidField& field) {
    // Tested before the increment, so a field at the maximum keeps its revision instead of
    // wrapping to 0, which the registry refuses in tokens.
    if (field.field_revision == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("Turbid field revision overflow");
    }
    ++field.field_revision;
}

// Per-sample front and back values at every wavelength.
class SampleEmission {
public:
    virtual ~SampleEmission() = default;
    // The caller supplies both buffers, each with room for one value per field wavelength; sample
    // indexes the domain's sample pool and the state's per-sample arrays alike.
    virtual void evaluate(std::uint64_t sample, double* front, double* back) const = 0;
};

// Emission from the sunlit and shaded temperatures of a sample, equal on both faces. It holds
// references only, so the field and state must outlive it, and it reads the field's wavelengths
// and emissivity, which must be filled in first.
class ThermalEmission final : public SampleEmission {
public:
    ThermalEmission(const TurbidField& field, const TurbidState& state) : field_(field), state_(state) {}
    void evaluate(std::uint64_t s, double* front, double* back) const override {
        const std::uint8_t t = field_code(TurbidStateField::temperature);
        const double p = state_.p_sun[s];
        const double sunlit = state_.sunlit.fields[t][s];
        const double shaded = state_.shaded.fields[t][s];
        const std::size_t bands = field_.wavelengths.size();
        for (std::size_t l = 0; l < bands; ++l) {
            const double lambda = field_.wavelengths[l];
            // A single emissivity serves all bands; otherwise there has to be one for each
            // wavelength, as check_turbid_thermal_source_input demands.
            const double e = field_.emissivity.size() == 1 ? field_.emissivity[0] : field_.emissivity[l];
            // The radiances are mixed, not the temperatures, because Planck's law is not linear in
            // temperature. With p 0.25, radiances 8 and 4 and emissivity 0.5, the result is (2 +
            // 3) * 0.5 = 2.5.
            front[l] = back[l] =
                (p * planck_spectral_radiance(lambda, sunlit) + (1.0 - p) * planck_spectral_radiance(lambda, shaded)) *
                e;
        }
    }

private:
    const TurbidField& field_;
    const TurbidState& state_;
};

// Here l runs over the emission wavelengths, while bands_ counts the excitation bands and serves
// as the stride into the fluxes and matrices.
class SifEmission final : public SampleEmission {
public:
    SifEmission(const TurbidField& field, const TurbidState& state, std::uint32_t excitation_bands)
        : field_(field), state_(state), bands_(excitation_bands) {}
    void evaluate(std::uint64_t s, double* front, double* back) const override {
        for (std::uint32_t l = 0; l < field_.wavelengths.size(); ++l) {
            std::tie(front[l], back[l]) = evaluate_sif_sample_emission(state_, field_, bands_, s, l);
        }
    }

private:
    const TurbidField& field_;
    const TurbidState& state_;
    std::uint32_t bands_;
};

// Gives each cell and orientation bin the mean emission of the samples it holds, weighted by
// sample weight. A sample is added to its deepest cell and to that cell's ancestors, so a parent's
// value covers its whole subtree. The field needs its cells and wavelengths beforehand; only the
// two spectral source arrays are written.
void accumulate_spectral_source(TurbidField& field, const TurbidDomain& domain, const SampleEmission& emission) {
    const std::uint64_t cells = field.cells.size();
    const std::uint64_t bands = field.wavelengths.size();
    std::uint64_t bins = 0;
    std::uint64_t values = 0;
    // The products are checked step by step, since a wrapped count would make the buffers too
    // small for the indices used below. The last test matters where size_t is narrower than 64
    // bits.
    if (__builtin_mul_overflow(cells, std::uint64_t(kTurbidFieldBinCount), &bins) ||
        __builtin_mul_overflow(bins, bands, &values) || values > std::numeric_limits<std::size_t>::max()) {
        throw std::invalid_argument("Turbid spectral field size overflows size_t");
    }
    // The limit is the largest signed 32-bit integer, and it holds for sources built on the host
    // too.
    if (values > 2147483647u) throw std::invalid_argument("Turbid spectral field exceeds native device indexing");

    // Doubles outside the field's budget: they live only for this build.
    std::vector<double> weight(bins, 0.0);
    // Values lie by cell, then bin, then band. With 32 bins and 3 bands, cell 2, bin 5, band 1 is
    // at (2 * 32 + 5) * 3 + 1 = 208. The weight has no band axis because the bands of a bin share
    // it.
    std::vector<double> front(values, 0.0);
    std::vector<double> back(values, 0.0);
    std::vector<double> f(bands), g(bands);
    const TurbidSamplePool& pool = domain.pool;
    // The registry copies the field's owners from this pool, so one index fits both. An owner's
    // samples run from its offset up to the next one, and two equal offsets mean it has none.
    for (std::uint32_t owner = 0; owner < field.owners.size(); ++owner) {
        for (std::uint64_t s = pool.owner_offsets[owner]; s < pool.owner_offsets[owner + 1]; ++s) {
            const TurbidLeafAreaSample& sample = pool.samples[s];
            // The bin depends on the normal alone, so it is the same in each cell along the path
            // to the root.
            const std::uint32_t bin = turbid_field_orientation_bin(sample.normal);
            const double a = sample.weight;
            // Evaluated once per sample, outside the walk, as the emission does not depend on the
            // cell.
            emission.evaluate(s, f.data(), g.data());
            // Every cell on the sample's path from the root holds it.
            for (std::uint32_t c = deepest_turbid_field_cell(field, owner, sample.position); c != kTurbidFieldNoParent;
                 c = field.cells[c].parent) {
                const std::uint64_t cb = std::uint64_t(c) * kTurbidFieldBinCount + bin;
                weight[cb] += a;
                for (std::uint64_t l = 0; l < bands; ++l) {
                    front[cb * bands + l] += a * f[l];
                    back[cb * bands + l] += a * g[l];
                }
            }
        }
    }
    // Bins without weight keep these zeros, and assign also replaces whatever an earlier source
    // left behind.
    field.spectral_source_front.assign(values, 0.0f);
    field.spectral_source_back.assign(values, 0.0f);
    for (std::uint64_t cb = 0; cb < bins; ++cb) {
        // Avoids dividing zero by zero in an empty bin; written as a negated comparison, it skips
        // a NaN weight as well.
        if (!(weight[cb] > 0.0)) continue;
        for (std::uint64_t l = 0; l < bands; ++l) {
            // Narrowed to float only after the division, so the sums keep double precision.
            // Weights 1 and 3 with front values 10 and 2 give (10 + 6) / 4 = 4.
            field.spectral_source_front[cb * bands + l] = static_cast<float>(front[cb * bands + l] / weight[cb]);
            field.spectral_source_back[cb * bands + l] = static_cast<float>(back[cb * bands + l] / weight[cb]);
        }
    }
}

// A static physiology token serves both sources; an energy_balance token serves the thermal source
// only.
void require_stage(const TurbidStateToken& token, bool thermal) {
    const std::uint8_t stage = token.stage;
    const bool physiology = is_turbid_stage(stage, TurbidWorkflowStage::static_physiology);
    if (thermal && !physiology && !is_turbid_stage(stage, TurbidWorkflowStage::energy_balance)) {
        throw std::invalid_argument(
            "Turbid thermal source requires a temperature-bearing static physiology or energy_balance state token");
    }
    if (!thermal && !physiology)
        throw std::invalid_argument("Turbid SIF source requires a static physiology state token");
}

// The field of the token, its source members reset, its revision raised.
TurbidField& fresh_source_field(TurbidFieldRegistry& staged, const TurbidFieldToken& built, std::uint8_t kind,
                                bool device_topology) {
    // A reused field's tree is the device's: its new revision is assembled again.
    if (device_topology) staged.await_device_topology(built.field_id);
    TurbidField& field = staged.find_mutable(built.field_id);
    // Raised on top of what the build did, because the source changes the field even when its tree
    // is reused. A first build at revision 1 leaves here at 2, and a reused field at 4 leaves at
    // 5.
    raise_revision(field);
    field.spectral_source_kind = kind;
    // A reused field still holds the arrays of its last source, so they are emptied before the
    // caller fills in those of the new kind.
    field.wavelengths.clear();
    field.emissivity.clear();
    field.excitation_wavelengths.clear();
    field.forward_sif_matrix.clear();
    field.backward_sif_matrix.clear();
    // A negative value makes evaluate_sif_sample_emission read the yields from the state.
    field.static_yield_override = -1.0f;
    field.spectral_source_front.clear();
    field.spectral_source_back.clear();
    field.device_spectral_source_required = 0;
    return field;
}

TurbidFieldToken resolved_token(const TurbidFieldRegistry& staged, const TurbidField& field,
                                const TurbidDomainRegistry& domains, const TurbidStateStore& states) {
    const TurbidFieldToken token = turbid_field_token_of(field);
    // Called for its checks alone; it throws if the token about to be returned would not resolve.
    staged.resolve(token, domains, states);
    return token;
}

}  // namespace

// A span has lost the array's shape, so the caller passes it as one_dimensional. With
// unit_interval the values must lie in (0, 1] in any order; without it they must be positive and
// rising.
void validate_wavelength_array(std::span<const float> values, bool one_dimensional, std::string_view name,
                               bool unit_interval) {
    if (!one_dimensional || values.empty()) refuse_field(name, " must be a non-empty one-dimensional array");
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float x = values[i];
        // Zero is refused in both modes; the finite test also catches NaN and infinity.
        if (!std::isfinite(x) || !(x > 0.0f) || (unit_interval && x > 1.0f)) {
            refuse_field(name, " contains a value outside its domain");
        }
        // Equal neighbours fail too: 400, 410, 410 is refused at its third value.
        if (!unit_interval && i > 0 && !(x > values[i - 1])) refuse_field(name, " must be strictly increasing");
    }
}

double planck_spectral_radiance(double wavelength_nm, double temperature_k) {
    return turbid_planck_radiance_f64(wavelength_nm, temperature_k);
}

// Reads only the token and the input, so it can run before a registry is copied or changed. The
// stage is tested first and is therefore the error reported when the arrays are wrong as well.
void check_turbid_thermal_source_input(const TurbidStateToken& token, const TurbidThermalSourceInput& input,
                                       bool wavelengths_1d, bool emissivity_1d) {
    require_stage(token, true);
    validate_wavelength_array(input.wavelengths, wavelengths_1d, "thermal wavelengths", false);
    validate_wavelength_array(input.emissivity, emissivity_1d, "thermal emissivity", true);
    // ThermalEmission indexes the emissivity by band whenever it has more than one entry, so
    // another length would read the wrong elements or run past the end.
    if (input.emissivity.size() != 1 && input.emissivity.size() != input.wavelengths.size()) {
        throw std::invalid_argument("thermal emissivity must be scalar or match wavelength count");
    }
}

void check_turbid_sif_source_input(const TurbidStateToken& token, const TurbidSifSourceInput& input, bool emission_1d,
                                   bool excitation_1d, bool matrices_shaped) {
    require_stage(token, false);
    validate_wavelength_array(input.emission_wavelengths, emission_1d, "SIF emission wavelengths", false);
    validate_wavelength_array(input.excitation_wavelengths, excitation_1d, "SIF excitation wavelengths", false);
    // Matrices are stored by emission row. With 3 emission and 5 excitation wavelengths there are
    // 15 entries, and row 2, column 4 is entry 2 * 5 + 4 = 14.
    const std::size_t entries = input.emission_wavelengths.size() * input.excitation_wavelengths.size();
    // The count alone cannot tell a 3 by 5 matrix from a 5 by 3 one, hence the separate shape
    // flag.
    if (!matrices_shaped || input.forward.size() != entries || input.backward.size() != entries) {
        throw std::invalid_argument("SIF matrices must have shape [emission, excitation]");
    }
    for (const std::span<const float> matrix : {input.forward, input.backward}) {
        for (const float x : matrix) {
            if (!std::isfinite(x) || x < 0.0f)
                throw std::invalid_argument("SIF matrices must be finite and non-negative");
        }
    }
    const float o = input.static_yield_override;
    // Only exactly -1 means no override. A value such as -0.5 is refused here because the
    // evaluation would take any negative number for -1, while 0 is a real override that yields no
    // emission.
    if (!std::isfinite(o) || !(o == -1.0f || (o >= 0.0f && o <= 1.0f))) {
        throw std::invalid_argument("static SIF yield override must be -1 or in [0, 1]");
    }
}

TurbidFieldToken attach_turbid_thermal_source(TurbidFieldRegistry& staged, const TurbidDomainRegistry& domains,
                                              const TurbidStateStore& states, const TurbidStateToken& token,
                                              const TurbidThermalSourceInput& input, std::uint64_t memory_budget,
                                              bool device_topology) {
    // From here on the staged registry changes, and a later error does not undo it, so the staged
    // copy has to be dropped when this throws.
    const TurbidFieldToken built =
        device_topology ? staged.build_or_reuse_vulkan(domains, states, token, kThermalSourceChannels, memory_budget)
                        : staged.build_or_reuse(domains, states, token, kThermalSourceChannels, memory_budget);
    TurbidField& field = fresh_source_field(staged, built, 1, device_topology);
    field.wavelengths.assign(input.wavelengths.begin(), input.wavelengths.end());
    field.emissivity.assign(input.emissivity.begin(), input.emissivity.end());
    const TurbidState& state = states.resolve(field.state, domains);
    // On this branch the source arrays stay empty and the flag records that the device has to fill
    // them. The host build needs a host tree and host state values.
    if (device_topology || state.device_authoritative != 0) {
        field.device_spectral_source_required = 1;
    } else {
        build_turbid_thermal_source_field(field, domains.find(field.domain_id), state);
    }
    return resolved_token(staged, field, domains, states);
}

TurbidFieldToken attach_turbid_sif_source(TurbidFieldRegistry& staged, const TurbidDomainRegistry& domains,
                                          const TurbidStateStore& states, const TurbidStateToken& token,
                                          const TurbidSifSourceInput& input, std::uint64_t memory_budget,
                                          bool device_topology) {
    const TurbidFieldToken built =
        device_topology ? staged.build_or_reuse_vulkan(domains, states, token, kSifSourceChannels, memory_budget)
                        : staged.build_or_reuse(domains, states, token, kSifSourceChannels, memory_budget);
    // The reference stays valid to the end, since nothing below adds or removes a field in the
    // registry.
    TurbidField& field = fresh_source_field(staged, built, 2, device_topology);
    field.wavelengths.assign(input.emission_wavelengths.begin(), input.emission_wavelengths.end());
    field.excitation_wavelengths.assign(input.excitation_wavelengths.begin(), input.excitation_wavelengths.end());
    field.forward_sif_matrix.assign(input.forward.begin(), input.forward.end());
    field.backward_sif_matrix.assign(input.backward.begin(), input.backward.end());
    field.static_yield_override = input.static_yield_override;
    const TurbidState& state = states.resolve(field.state, domains);
    if (device_topology || state.device_authoritative != 0) {
        field.device_spectral_source_required = 1;
    } else {
        const std::size_t bands = input.excitation_wavelengths.size();
        // The band count is the stride into the state's fluxes, so a different count would pair
        // matrix columns with the wrong bands or samples.
        if (state.spectrum.empty() || state.spectrum.wavelengths.size() != bands) {
            throw std::invalid_argument("Turbid SIF source requires matching resident radiation bands");
        }
        build_turbid_sif_source_field(field, domains.find(field.domain_id), state, static_cast<std::uint32_t>(bands));
    }
    return resolved_token(staged, field, domains, states);
}

// Returns the front and back emission of sample s at emission wavelength l, summed over the
// excitation bands. The fluxes are indexed by sample, then band, and must have excitation_bands
// entries per sample.
std::pair<double, double> evaluate_sif_sample_emission(const TurbidState& state, const TurbidField& field,
                                                       std::uint32_t excitation_bands, std::uint64_t s,
                                                       std::uint32_t l) {
    const std::uint8_t phi_f = field_code(TurbidStateField::phi_f);
    const double p = state.p_sun[s];
    // An override replaces the sunlit and the shaded yield together; the sunlit fraction still
    // weights the two.
    const bool own_yield = field.static_yield_override < 0.0f;
    const double sunlit_yield = own_yield ? state.sunlit.fields[phi_f][s] : field.static_yield_override;
    const double shaded_yield = own_yield ? state.shaded.fields[phi_f][s] : field.static_yield_override;
    // The sunlit share is applied to the total flux and the shaded share to its diffuse part. With
    // p 0.5 and yields 0.02 and 0.04, ys is 0.01 and yh 0.02, so a total of 100 with 30 diffuse
    // gives 1 + 0.6 = 1.6.
    const double ys = p * sunlit_yield;
    const double yh = (1.0 - p) * shaded_yield;
    const auto& flux = state.spectrum.fluxes;
    double front = 0.0;
    double back = 0.0;
    for (std::uint32_t k = 0; k < excitation_bands; ++k) {
        const std::uint64_t at = s * excitation_bands + k;
        // The third and fourth arrays are the top and bottom totals, the
        // fifth and sixth their diffuse parts.
        const double top = ys * flux[2][at] + yh * flux[4][at];
        const double bottom = ys * flux[3][at] + yh * flux[5][at];
        const double forward = field.forward_sif_matrix[std::uint64_t(l) * excitation_bands + k];
        const double backward = field.backward_sif_matrix[std::uint64_t(l) * excitation_bands + k];
        // Forward emission leaves on the face opposite the absorbed light, backward emission on
        // the same face. With forward 0.2, backward 0.5, top 10 and bottom 2, front gains 0.4 + 5
        // = 5.4 and back gains 2 + 1 = 3.
        front += forward * bottom + backward * top;
        back += forward * top + backward * bottom;
    }
    return {front, back};
}

// Needs the state that belongs to this domain's pool, as one sample index reads both. The
// temporary emission object lives until the call returns, which covers its use of the references.
void build_turbid_thermal_source_field(TurbidField& field, const TurbidDomain& domain, const TurbidState& state) {
    accumulate_spectral_source(field, domain, ThermalEmission(field, state));
}

void build_turbid_sif_source_field(TurbidField& field, const TurbidDomain& domain, const TurbidState& state,
                                   std::uint32_t excitation_bands) {
    // The emission reads the field while the accumulation writes to it; this works because the
    // wavelengths, matrices and yield override it reads are not among the members written.
    accumulate_spectral_source(field, domain, SifEmission(field, state, excitation_bands));
}

}  // namespace orvik::turbid
