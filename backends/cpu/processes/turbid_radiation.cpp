/*
 * Turns the leaf reverse transport of a domain's samples into a radiation state with a sunlit and
 * a shaded leaf per sample. stage_turbid_radiation drives the path: run_turbid_radiation builds
 * the transport request from the medium optics and traces it, assemble_turbid_radiation_state
 * splits and sums the result, and the state is then published and averaged per owner. Transport
 * arrays run band by band while the spectrum runs sample by sample, so the assembly also
 * transposes.
 */
#include "backends/cpu/processes/turbid_radiation.h"

#include "backends/cpu/runtime/run_frame.h"
#include "backends/cpu/transport/turbid_leaf_rrt.h"
#include "core/checked_size.h"
#include "core/device/turbid_leaf_split.h"
#include "core/device/turbid_radiation_sample.h"
#include "core/optical_backward_result.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "physiology/turbid_radiation_leaf_request.h"
#include "physiology/turbid_radiation_medium_optics.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace orvik::embree {

namespace {

using turbid::TurbidStateField;

const turbid::TurbidDomainView& domain_view(const turbid::TurbidDomain& domain) { return domain.request.view().view; }

}  // namespace

// Validates the request itself, because it can be called on a result view without
// run_turbid_radiation. The checks precede the loops since these index the raw pointers by the
// domain's sample count and the request's band count.
turbid::TurbidStateInput assemble_turbid_radiation_state(const turbid::TurbidDomain& domain,
                                                         const turbid::TurbidRadiationRequest& request,
                                                         const TurbidLeafRrtResultView& result) {
    request.validate(domain_view(domain));
    const turbid::TurbidSamplePool& pool = domain.pool;
    const std::uint64_t n = pool.samples.size();
    const std::uint64_t bands = request.band_count;
    const std::uint64_t size = checked_shape_size({n, bands}, "Turbid radiation state");
    if (result.samples != n || result.bands != bands || result.top == nullptr || result.bottom == nullptr ||
        result.direct_top == nullptr || result.direct_bottom == nullptr || result.sunlit_probability == nullptr) {
        throw std::invalid_argument("native Turbid leaf-RRT result shape mismatch");
    }

    turbid::TurbidStateInput input;
    input.stage = static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::radiation);
    input.workflow_revision = request.workflow_revision;
    input.p_sun.assign(result.sunlit_probability, result.sunlit_probability + n);
    // Fields this stage does not compute, temperature among them, stay at 0. converged stays at 1,
    // as nothing here iterates.
    for (turbid::TurbidStateSoA* side : {&input.sunlit, &input.shaded}) {
        for (std::vector<float>& field : side->fields) field.assign(n, 0.0f);
        side->converged.assign(n, 1);
    }
    turbid::TurbidRadiationSpectrum& spectrum = input.spectrum;
    spectrum.wavelengths.assign(request.wavelengths, request.wavelengths + bands);
    spectrum.band_widths.assign(request.band_widths, request.band_widths + bands);
    for (std::vector<float>& branch : spectrum.fluxes) branch.assign(size, 0.0f);

    std::vector<double> photons(bands, 0.0);  // micromoles per joule, 0 outside PAR
    for (std::uint64_t b = 0; b < bands; ++b) photons[b] = turbid_par_photons_per_joule(request.wavelengths[b]);

    // Owner k holds the contiguous samples from owner_offsets[k] up to but not including
    // owner_offsets[k + 1]: offsets 0, 2, 5 give owner 1 the samples 2, 3 and 4. The driver
    // fraction is looked up by this k.
    for (std::uint64_t k = 0; k < pool.owners.size(); ++k) {
        poll_interrupt_between_passes();
        for (std::uint64_t s = pool.owner_offsets[k]; s < pool.owner_offsets[k + 1]; ++s) {
            // The limited value is written back before p is read, so the published probability and
            // the split use the same number.
            input.p_sun[s] = clamp_turbid_sunlit_probability(input.p_sun[s]);
            const float p = input.p_sun[s];
            const auto photon_factor = [&](std::uint64_t b) { return photons[b]; };
            const auto driver = [&](std::uint64_t b) { return request.of(request.absorption_driver_fraction, k, b); };
            // Writes the six branches of one band at s x bands + b, whereas the transport holds
            // that band at b x n + s: with 3 samples and 2 bands, sample 1 in band 1 is read from
            // 4 and written to 3.
            auto emit = [&](std::uint64_t b, const TurbidRadiationBand& band) {
                for (int i = 0; i < 6; ++i) spectrum.fluxes[i][s * bands + b] = static_cast<float>(band.branches[i]);
            };
            // The pointers start at sample s and the stride n leads from one band to the next, so
            // a sample's bands are read in place.
            const TurbidRadiationSampleSums sums =
                assemble_turbid_radiation_sample(p, bands, result.top + s, result.bottom + s, result.direct_top + s,
                                                 result.direct_bottom + s, n, photon_factor, driver, emit);
            const auto store = [s](turbid::TurbidStateSoA& side, double top, double bottom, double apar,
                                   double apar_total) {
                side.field(TurbidStateField::absorbed_sw_top)[s] = static_cast<float>(top);
                side.field(TurbidStateField::absorbed_sw_bottom)[s] = static_cast<float>(bottom);
                side.field(TurbidStateField::absorbed_sw_direct)[s] = static_cast<float>(bottom + top);
                side.field(TurbidStateField::apar)[s] = static_cast<float>(apar);
                side.field(TurbidStateField::apar_total)[s] = static_cast<float>(apar_total);
            };
            store(input.sunlit, sums.sunlit_top, sums.sunlit_bottom, sums.sunlit_apar, sums.sunlit_par);
            store(input.shaded, sums.shaded_top, sums.shaded_bottom, sums.shaded_apar, sums.shaded_par);
        }
    }
    spectrum.validate(n);
    return input;
}

turbid::TurbidStateInput run_turbid_radiation(const EmbreeSceneManager& scene, const turbid::TurbidDomain& domain,
                                              const turbid::TurbidRadiationRequest& request) {
    request.validate(domain_view(domain));
    if (!scene.is_built() || scene.num_optical_turbid_media() <= 0) {
        throw std::runtime_error("Embree Turbid radiation requires a built optical scene. No fallback was performed.");
    }
    const std::uint64_t n = domain.pool.samples.size();
    // Checked before the counts are narrowed: leaf.n is 32-bit, and a sample count above
    // 2147483647 would not survive the cast below.
    check_native_device_indexing(n, "Turbid radiation sample");
    check_native_device_indexing(request.band_count, "Turbid radiation band");
    const turbid::TurbidRadiationSampleOptics optics = turbid::assemble_turbid_radiation_sample_optics(
        domain, request, static_cast<std::uint64_t>(scene.num_optical_turbid_media()));

    // leaf borrows its arrays from optics, whose vectors must stay alive and unresized until the
    // transport returns.
    TurbidLeafRrtRequest leaf;
    leaf.positions = optics.positions.data();
    leaf.normals = optics.normals.data();
    leaf.medium_ids = optics.medium_ids.data();
    leaf.instance_ids = optics.instance_ids.data();
    leaf.active_medium_offsets = optics.active_offsets.data();
    leaf.active_medium_ids = optics.active_medium_ids.data();
    leaf.active_instance_ids = optics.active_instance_ids.data();
    leaf.n = static_cast<std::int32_t>(n);
    leaf.n_active = static_cast<std::int32_t>(optics.active_medium_ids.size());
    turbid::fill_radiation_leaf_request(leaf, request, optics);
    // The ids come from the request: an instance the scene does not hold
    // must be refused here, not read past the scene's tables.
    check_turbid_leaf_rrt_indices(leaf, scene.num_optical_turbid_media(), scene.num_instances());

    TurbidLeafRrtResult r;
    {
        // The pin covers the stretch in which the scene's tables and tracer are used; r is
        // declared outside the block so that the result outlives it.
        const SceneDescription::QueryPin pin(scene);
        r = run_turbid_leaf_rrt(leaf, scene.tables(), scene.tracer());
    }
    if (r.native_error_flags != 0) throw std::runtime_error(native_transport_error_message(r.native_error_flags));
    const TurbidLeafRrtResultView view{
        r.top.data(),      r.bottom.data(), r.direct_top.data(), r.direct_bottom.data(), r.sunlit_probability.data(), n,
        request.band_count};
    return assemble_turbid_radiation_state(domain, request, view);
}

// Each group is a leaf-area-weighted mean, taken in two passes because the shares need the
// finished area. Sample weights 1 and 3 give an area of 4 and shares of 0.25 and 0.75, so sunlit
// probabilities 0.8 and 0.4 average to 0.5.
std::vector<turbid::TurbidRadiationGroup> aggregate_turbid_radiation(const turbid::TurbidStateStore& store,
                                                                     const turbid::TurbidStateToken& token,
                                                                     const turbid::TurbidDomainRegistry& domains) {
    const turbid::TurbidState& state = store.resolve(token, domains);
    // A spectrum alone does not prove the stage, since a static-physiology state carries a copy of
    // it; hence both tests.
    if (!turbid::is_turbid_stage(state.token.stage, turbid::TurbidWorkflowStage::radiation) || state.spectrum.empty()) {
        throw std::invalid_argument("Turbid radiation aggregation requires a radiation-stage token");
    }
    const turbid::TurbidDomain& domain = domains.find(state.domain_id);
    const turbid::TurbidSamplePool& pool = domain.pool;
    const std::size_t bands = state.spectrum.wavelengths.size();
    const std::vector<float>& sunlit = state.spectrum.fluxes[0];
    const std::vector<float>& shaded = state.spectrum.fluxes[1];
    std::vector<turbid::TurbidRadiationGroup> groups;
    groups.reserve(pool.owners.size());
    for (std::size_t k = 0; k < pool.owners.size(); ++k) {
        poll_interrupt_between_passes();
        turbid::TurbidRadiationGroup g;
        g.instance_id = pool.owners[k].instance_id;
        g.model_id = pool.owners[k].model_id;
        g.absorbed_sw_direct.assign(bands, 0.0);
        g.absorbed_sw_diffuse.assign(bands, 0.0);
        g.absorbed_sw_expected.assign(bands, 0.0);
        const std::uint64_t first = pool.owner_offsets[k];
        const std::uint64_t last = pool.owner_offsets[k + 1];
        g.support = last - first;
        for (std::uint64_t s = first; s < last; ++s) g.leaf_area += state.sample_weights[s];
        // An owner without samples, or whose weights sum to 0, skips this loop, which avoids a
        // division by 0 and leaves its absorptions at 0. Its group is still added, so groups and
        // owners share their index.
        for (std::uint64_t s = first; s < last && g.leaf_area > 0.0; ++s) {
            const double t = state.sample_weights[s] / g.leaf_area;
            const float p = state.p_sun[s];
            g.p_sun += p * t;
            for (std::size_t b = 0; b < bands; ++b) {
                const std::size_t at = s * bands + b;
                g.absorbed_sw_direct[b] += sunlit[at] * t;
                g.absorbed_sw_diffuse[b] += shaded[at] * t;
                // Sunlit and shaded are combined with the sample's own p before averaging;
                // combining the averages afterwards would in general give another result, as p can
                // vary along with the absorption.
                g.absorbed_sw_expected[b] += turbid_expected_absorption(p, sunlit[at], shaded[at]) * t;
            }
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

// The token is issued by the staged copy, so the aggregation resolves it there and not in the live
// store. If a step throws, staged is discarded and the scene keeps the states it had.
turbid::StagedTurbidRadiation stage_turbid_radiation(const EmbreeSceneManager& scene,
                                                     const turbid::TurbidDomain& domain,
                                                     const turbid::TurbidRadiationRequest& request) {
    turbid::TurbidStateInput input = run_turbid_radiation(scene, domain, request);
    turbid::StagedTurbidRadiation staged;
    staged.store = scene.turbid_tables().states;
    staged.token = staged.store.publish(domain, std::move(input));
    staged.groups = aggregate_turbid_radiation(staged.store, staged.token, scene.turbid_tables().domains);
    return staged;
}

}  // namespace orvik::embree
