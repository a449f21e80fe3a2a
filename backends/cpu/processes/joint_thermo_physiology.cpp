/*
 * Iterates leaf temperatures against the longwave they exchange, with the request as fixed input
 * and one result object as the shared working state. An exchange turns the current temperatures
 * into thermal arrays, traces mesh and terrain first and then the Turbid domains, and stores
 * absorbed longwave per element. A solve step reads that longwave, updates both sides of the
 * dynamic elements and reports how far they moved. After the iterations the publication is closed,
 * and only a converged one has Turbid states derived from it, on a copy of the scene's store.
 */
#include "backends/cpu/processes/joint_thermo_physiology.h"

#include "physiology/leaf_inputs.h"
#include "backends/cpu/runtime/run_frame.h"
#include "backends/cpu/transport/turbid_leaf_rrt.h"
#include "core/device/constants.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "physiology/device/leaf_energy_balance.h"
#include "physiology/device/leaf_physiology.h"
#include "physiology/joint_thermal_arrays.h"
#include "turbid/domain_registry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace orvik::embree {

namespace {

using physiology::joint_fourth_power_mean;
using physiology::joint_radiative_temperature;
using physiology::JointElement;
using physiology::JointElementRepresentation;
using physiology::JointThermalPublication;
using physiology::JointThermoPhysiologyRequest;
using Result = EmbreeJointThermoPhysiologyResult;

// Shared by turbid_instance and the thermal array builder, so a bad instance id reads the same
// from either.
constexpr char kTurbidInstanceOutside[] = "joint Turbid transport instance is outside the scene";

bool is(const JointThermoPhysiologyRequest& q, std::size_t i, JointElementRepresentation r) {
    return q.elements[i].is(r);
}

// Absorbed longwave of one element from the two face irradiances: the
// bottom face absorbs only on a two-sided element.
double faces(const JointThermoPhysiologyRequest& q, std::size_t i, float top, float bottom) {
    // With top 300 and bottom 350, sidedness 1 gives 300 and sidedness 2 gives 650. Emissivity is
    // not applied here; the callers multiply by it.
    return q.sidedness[i] > 1.0f ? double(top) + double(bottom) : double(top);
}

// Returns the element's transport instance after a range check, so that the caller can index
// per-instance arrays with it directly.
std::int32_t turbid_instance(const JointThermoPhysiologyRequest& q, std::size_t i, std::size_t n_instances) {
    const std::int32_t k = q.transport_instance_ids[i];
    if (k < 0 || static_cast<std::size_t>(k) >= n_instances) {
        throw std::invalid_argument(kTurbidInstanceOutside);
    }
    return k;
}

// Leaf samples of one transport call, laid out as the leaf reverse
// transfer reads them.
struct JointLeafSamples {
    std::vector<float> positions, normals;  // 3 per sample
    std::vector<std::int32_t> medium_ids, instance_ids;
    // Starts with a 0 so that there is one entry more than there are samples: sample s owns the
    // active entries from active_offsets[s] up to, not including, active_offsets[s + 1].
    std::vector<std::int32_t> active_offsets{0};
    std::vector<std::int32_t> active_media, active_instances;

    std::int32_t size() const { return static_cast<std::int32_t>(medium_ids.size()); }
    // Appends one sample to all the arrays at once, which keeps them parallel. Adding a sample
    // with medium -1 and then one with medium 3 leaves active_offsets at 0, 0, 1 and active_media
    // at 3.
    void add(const float* position, const float* normal, std::int32_t medium, std::int32_t instance) {
        positions.insert(positions.end(), position, position + 3);
        normals.insert(normals.end(), normal, normal + 3);
        medium_ids.push_back(medium);
        instance_ids.push_back(instance);
        // A negative medium marks a sample that starts in no medium. It gets an empty active
        // range, but its offset is still written below.
        if (medium >= 0) {
            active_media.push_back(medium);
            active_instances.push_back(instance);
        }
        active_offsets.push_back(static_cast<std::int32_t>(active_media.size()));
    }
};

// Longwave radiance (W m-2 sr-1) of the instances that carry Turbid
// elements, from the fourth-power mean of their sides.
std::vector<float> joint_instance_longwave_radiance(const JointThermoPhysiologyRequest& q,
                                                    const JointThermalPublication& p) {
    // Instances without a Turbid element in the request keep radiance 0.
    std::vector<float> radiance(p.instance_temperature.size(), 0.0f);
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (!is(q, i, JointElementRepresentation::turbid)) continue;
        const std::int32_t k = turbid_instance(q, i, radiance.size());
        // Emission goes with the fourth power of temperature, so the sides are averaged as T^4;
        // the plain mean temperature would understate it whenever they differ.
        const double t4 =
            joint_fourth_power_mean(p.sunlit_fraction[i], p.temperature_sunlit[i], p.temperature_shaded[i]);
        radiance[k] = physiology::joint_longwave_radiance(p.instance_emissivity[k], t4);
    }
    return radiance;
}

// One thermal leaf reverse transfer, one band, no sun, the request's sky,
// at the temperatures of the result's last thermal publication.
TurbidLeafRrtResult trace_joint_leaf_longwave(const EmbreeSceneManager& scene, const JointThermoPhysiologyRequest& q,
                                              const Result& r, const JointLeafSamples& samples,
                                              const std::vector<float>& medium_reflectance) {
    TurbidLeafRrtResult out;
    const std::int32_t n = samples.size();
    // Nothing to trace: the result stays empty, and the pointers below are never taken from empty
    // sample arrays.
    if (n == 0) return out;
    const std::vector<float> instance_radiance = joint_instance_longwave_radiance(q, r.publication);
    // Leaves pass no longwave here, so the medium's scattering comes from reflectance alone. The
    // size follows the reflectance because both are one band per medium.
    const std::vector<float> transmittance(medium_reflectance.size(), 0.0f);
    const float sky = q.sky_lw_radiance;

    // The request stores raw pointers into samples, the local vectors, sky and r.thermal. These
    // must stay alive and must not be resized until the trace has returned.
    TurbidLeafRrtRequest request;
    request.positions = samples.positions.data();
    request.normals = samples.normals.data();
    request.medium_ids = samples.medium_ids.data();
    request.instance_ids = samples.instance_ids.data();
    request.active_medium_offsets = samples.active_offsets.data();
    request.active_medium_ids = samples.active_media.data();
    request.active_instance_ids = samples.active_instances.data();
    request.n = n;
    request.n_active = static_cast<std::int32_t>(samples.active_media.size());
    request.n_bands = 1;
    request.rays_per_sample = q.rays_per_element;
    request.max_depth = q.max_depth;
    request.sky_diffuse_radiance = &sky;
    request.medium_reflectance = medium_reflectance.data();
    // Both leaf faces reflect alike in this band, so one array serves front and back.
    request.medium_back_reflectance = medium_reflectance.data();
    request.medium_transmittance = transmittance.data();
    request.thermal_mode = true;
    request.instance_lw_radiance = instance_radiance.data();
    // These arrays come from build_joint_thermal_publication, which therefore has to run before a
    // trace; otherwise surfaces would emit at the temperatures of an earlier iteration.
    request.instance_emissivity = r.thermal.instance_emissivity.data();
    request.primitive_temperatures = r.thermal.primitive_temperature.data();
    request.primitive_emissivities = r.thermal.primitive_emissivity.data();
    request.primitive_count = static_cast<std::int32_t>(r.thermal.primitive_temperature.size());

    // The extents are stated separately because the pointers carry none. For 5 samples, positions
    // are 5 by 3 and the offsets have 6 entries.
    TurbidLeafRrtArgumentShapes& shapes = request.shapes;
    const std::int64_t n64 = n;
    const auto media = static_cast<std::int64_t>(medium_reflectance.size());
    const auto instances = static_cast<std::int64_t>(instance_radiance.size());
    shapes.positions = shapes.normals = {n64, 3};
    shapes.medium_ids = shapes.instance_ids = {n64};
    shapes.active_medium_offsets = {n64 + 1};
    shapes.active_medium_ids = shapes.active_instance_ids = {request.n_active};
    shapes.n_bands = 1;
    shapes.sun_irradiance = shapes.sky_diffuse_radiance = {1};
    shapes.medium_reflectance = shapes.medium_back_reflectance = shapes.medium_transmittance = {media, 1};
    shapes.thermal_mode = true;
    shapes.instance_lw_radiance = shapes.instance_emissivity = {instances};
    check(request, scene);

    {
        // The pin covers just the trace and is released at the end of this block, before the error
        // flags are looked at.
        const SceneDescription::QueryPin pin(scene);
        out = run_turbid_leaf_rrt(request, scene.tables(), scene.tracer());
    }
    // Any native error flag discards the whole trace, so no partly valid longwave reaches the
    // publication.
    if (out.native_error_flags != 0) {
        throw std::runtime_error("Embree joint longwave transport failed (native error flags " +
                                 std::to_string(out.native_error_flags) + "). No fallback was performed.");
    }
    return out;
}

// The Turbid domains of the request, each once, in order of first mention.
std::vector<std::uint64_t> joint_turbid_domains(const JointThermoPhysiologyRequest& q) {
    std::vector<std::uint64_t> domains;
    std::unordered_set<std::uint64_t> seen;
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        // insert reports true only for an id not met before: domain ids 7, 3, 7 yield 7, 3. The
        // order matters later, since the first domain supplies first_token.
        if (is(q, i, JointElementRepresentation::turbid) && seen.insert(q.domain_ids[i]).second) {
            domains.push_back(q.domain_ids[i]);
        }
    }
    return domains;
}

// Per owner of the domain, the request element that stands for it.
std::vector<std::size_t> joint_owner_elements(const JointThermoPhysiologyRequest& q,
                                              const turbid::TurbidDomain& domain) {
    // Marks an owner that no element has claimed yet; it cannot be a real element index.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> owners(domain.pool.owners.size(), kNone);
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        if (!is(q, i, JointElementRepresentation::turbid) || q.domain_ids[i] != domain.domain_id) continue;
        const std::uint32_t o = q.elements[i].local_index;
        // The range test comes first because it guards the read of owners[o]. A second element
        // naming the same owner is refused rather than replacing the first.
        if (o >= owners.size() || owners[o] != kNone) {
            throw std::invalid_argument("joint Turbid owner index is invalid or duplicated");
        }
        owners[o] = i;
    }
    // Past this check each owner maps to exactly one element, so callers use owners[o] as an index
    // without testing it. With two owners, a request that names only owner 0 ends here.
    if (std::find(owners.begin(), owners.end(), kNone) != owners.end()) {
        throw std::invalid_argument("joint request does not cover every resident Turbid owner");
    }
    return owners;
}

// The radiation-stage state the scene holds for the domain, current.
const turbid::TurbidState& resident_radiation_state(const EmbreeSceneManager& scene, std::uint64_t domain_id) {
    const turbid::TurbidSceneTables& tables = scene.turbid_tables();
    // The store's index gives the state id for the domain, and resolving it against the domain
    // registry gives the state itself. The returned reference points into the scene's tables, not
    // to a copy.
    const turbid::TurbidState& state =
        turbid::resolve_state_source(tables.states, tables.states.indexed_state_id(domain_id), tables.domains);
    // A state of another stage is refused, because derive_turbid_states builds on the sunlit and
    // shaded radiation fields and spectrum found here.
    if (!turbid::is_turbid_stage(state.token.stage, turbid::TurbidWorkflowStage::radiation)) {
        throw std::invalid_argument("joint Turbid state requires resident radiation");
    }
    return state;
}

// Every Turbid domain of the request must exist and hold a radiation state
// before anything is solved: a derivation could not succeed otherwise.
void require_resident_radiation(const EmbreeSceneManager& scene, const JointThermoPhysiologyRequest& q) {
    const turbid::TurbidSceneTables& tables = scene.turbid_tables();
    for (const std::uint64_t d : joint_turbid_domains(q)) {
        // The returned domain is not used; the lookup itself is the test that the domain exists.
        tables.domains.find(d);
        // Id 0 means the domain has no indexed state. Testing it before resolving gives the caller
        // the same message as a state of the wrong stage.
        if (tables.states.indexed_state_id(d) == 0) {
            throw std::invalid_argument("joint Turbid state requires resident radiation");
        }
        resident_radiation_state(scene, d);
    }
}

// Working state of one solve. It keeps references to the scene, request and result, which must
// outlive it, and writes only to the result and previous_. exchange_joint_longwave has to precede
// solve_joint_elements in an iteration, and derive_turbid_states belongs after the publication is
// closed as converged.
class JointSolve {
public:
    // Four zeros per element, so element 2 uses entries 8 to 11. The first step thus measures its
    // change in an and gs from zero.
    JointSolve(const EmbreeSceneManager& scene, const JointThermoPhysiologyRequest& q, Result& r)
        : scene_(scene), q_(q), r_(r), previous_(4 * q.elements.size(), 0.0f) {}

    void exchange_joint_longwave();
    JointIterationStatus solve_joint_elements(JointStepMode mode);
    void derive_turbid_states();

private:
    void build_joint_thermal_publication();
    void trace_joint_mesh_longwave();
    void trace_joint_turbid_longwave();

    const EmbreeSceneManager& scene_;
    const JointThermoPhysiologyRequest& q_;
    Result& r_;
    // Previous an and gs per element: sunlit an, sunlit gs, shaded an, shaded gs.
    std::vector<float> previous_;
};

// Turns the current element temperatures into the per-primitive and per-instance arrays that the
// traces read. It runs again in each exchange because the solve step in between moves the
// temperatures.
void JointSolve::build_joint_thermal_publication() {
    JointThermalPublication& p = r_.publication;
    std::vector<float> radiative(q_.elements.size());
    // One radiative temperature per element, taken from the publication's current values;
    // recomputed here so it never lags behind the two sides.
    for (std::size_t i = 0; i < radiative.size(); ++i) radiative[i] = joint_radiative_temperature(p, i);
    // The three messages belong to indices that fall outside the scene; the tracing methods below
    // index by those same primitives without a check of their own.
    physiology::JointThermalArrays arrays = physiology::joint_thermal_arrays(
        q_, scene_.n_primitives(), static_cast<std::uint64_t>(scene_.num_instances()),
        {radiative, p.temperature, p.temperature_sunlit, p.temperature_shaded, p.sunlit_fraction},
        {"joint Mesh primitive index is outside the scene", "joint terrain primitive index is outside the scene",
         kTurbidInstanceOutside});
    // The staged arrays stay in the result for tracing and for the later swap into the scene,
    // while the publication receives its own copies. The move therefore has to come before the
    // copies, which read r_.thermal.
    r_.thermal = std::move(arrays.staged);
    p.instance_temperature = std::move(arrays.instance_temperature);
    p.primitive_temperature = r_.thermal.primitive_temperature;
    p.primitive_emissivity = r_.thermal.primitive_emissivity;
    p.instance_emissivity = r_.thermal.instance_emissivity;
}

// Traces one sample per scene triangle and reads back the irradiance for mesh and terrain
// elements. Triangles outside the request are traced too, which keeps the sample index equal to
// the primitive index.
void JointSolve::trace_joint_mesh_longwave() {
    const std::vector<WorldTriangle>& triangles = scene_.world_triangles();
    JointLeafSamples samples;
    for (const WorldTriangle& tri : triangles) {
        float centroid[3];
        // The mean of the three vertices, axis by axis: x values 0, 3 and 6 put the sample at 3.
        for (int c = 0; c < 3; ++c) centroid[c] = (tri.vertex0[c] + tri.vertex1[c] + tri.vertex2[c]) * 0.33333334f;
        // Surface triangles carry no medium or instance, hence -1 for both and an empty active
        // range.
        samples.add(centroid, tri.normal.data(), -1, -1);
    }
    const TurbidLeafRrtResult lw = trace_joint_leaf_longwave(
        scene_, q_, r_, samples, physiology::joint_medium_reflectance(q_, scene_.num_optical_turbid_media()));

    const std::vector<float> areas = scene_.get_primitive_areas();
    JointThermalPublication& p = r_.publication;
    for (std::size_t i = 0; i < q_.elements.size(); ++i) {
        const float e = q_.emissivity[i];
        if (is(q_, i, JointElementRepresentation::mesh)) {
            const std::uint32_t k = q_.elements[i].local_index;
            // Absorptivity is taken equal to emissivity: at 0.95, a one-sided element receiving
            // 400 W m-2 on top absorbs 380.
            p.absorbed_longwave[i] = static_cast<float>(e * faces(q_, i, lw.top[k], lw.bottom[k]));
        } else if (is(q_, i, JointElementRepresentation::terrain)) {
            // A terrain element stands for the request's whole list of terrain primitives, so it
            // gets their area-weighted mean. Areas 1 and 3 absorbing 300 and 340 give (300 + 1020)
            // / 4 = 330. The sums are kept in double to limit rounding over many primitives.
            double absorbed = 0.0, area = 0.0;
            for (const std::uint32_t k : q_.terrain_primitive_indices) {
                absorbed += double(areas[k]) * e * faces(q_, i, lw.top[k], lw.bottom[k]);
                area += areas[k];
            }
            // Without any terrain area the mean is undefined, and 0 is stored instead of a NaN.
            p.absorbed_longwave[i] = area > 0.0 ? static_cast<float>(absorbed / area) : 0.0f;
        }
    }
}

// Traces the leaf samples of one domain at a time, because the medium reflectance is built for
// that domain, and reduces them to one absorbed value per owner.
void JointSolve::trace_joint_turbid_longwave() {
    const std::int32_t n_media = scene_.num_optical_turbid_media();
    for (const std::uint64_t d : joint_turbid_domains(q_)) {
        const turbid::TurbidDomain& domain = scene_.turbid_tables().domains.find(d);
        const std::vector<std::size_t> owners = joint_owner_elements(q_, domain);
        const turbid::TurbidSamplePool& pool = domain.pool;
        JointLeafSamples samples;
        for (std::size_t o = 0; o < owners.size(); ++o) {
            const std::size_t i = owners[o];
            // Samples are appended owner by owner in pool order. The results are later read by
            // pool index k, which holds only while owner_offsets starts at 0 and the owner ranges
            // follow each other without gaps.
            for (std::uint64_t k = pool.owner_offsets[o]; k < pool.owner_offsets[o + 1]; ++k) {
                const turbid::TurbidLeafAreaSample& s = pool.samples[k];
                samples.add(s.position, s.normal, q_.transport_medium_ids[i], q_.transport_instance_ids[i]);
            }
        }
        const TurbidLeafRrtResult lw =
            trace_joint_leaf_longwave(scene_, q_, r_, samples, physiology::joint_medium_reflectance(q_, n_media, d));
        for (std::size_t o = 0; o < owners.size(); ++o) {
            const std::size_t i = owners[o];
            double absorbed = 0.0, weight = 0.0;
            for (std::uint64_t k = pool.owner_offsets[o]; k < pool.owner_offsets[o + 1]; ++k) {
                // Samples count by their pool weight. At emissivity 1, weights 2 and 1 with 300
                // and 360 W m-2 give (600 + 360) / 3 = 320.
                const double w = pool.samples[k].weight;
                absorbed += w * faces(q_, i, lw.top[k], lw.bottom[k]) * q_.emissivity[i];
                weight += w;
            }
            // An owner with no samples, or with zero total weight, absorbs 0 rather than dividing
            // by zero.
            r_.publication.absorbed_longwave[i] = weight > 0.0 ? static_cast<float>(absorbed / weight) : 0.0f;
        }
    }
}

void JointSolve::exchange_joint_longwave() {
    // Between iterations, the call can be interrupted.
    poll_interrupt_between_passes();
    // Has to come first: both traces emit from the arrays it rebuilds. The two traces write to
    // different elements, so neither reads what the other produced.
    build_joint_thermal_publication();
    trace_joint_mesh_longwave();
    trace_joint_turbid_longwave();
}

// Advances or evaluates both sides of each dynamic element, depending on mode, and collects the
// largest changes and residuals for the convergence test. Elements do not read each other here;
// they are coupled only through the longwave of the preceding exchange.
JointIterationStatus JointSolve::solve_joint_elements(JointStepMode mode) {
    JointIterationStatus status;
    JointThermalPublication& p = r_.publication;
    for (std::size_t i = 0; i < q_.elements.size(); ++i) {
        const JointElement& e = q_.elements[i];
        // Set before the skip below, so elements that are not dynamic still publish their
        // formulation.
        p.formulation[i] = physiology::joint_effective_formulation(q_, i);
        // Other elements keep their initial temperatures and zero fluxes, yet go on emitting in
        // the traces. They also have no part in the convergence measures.
        if (e.dynamic == 0) continue;
        const float lw = p.absorbed_longwave[i];
        // The four stored values of this element. The calls below take them by reference, so the
        // sunlit call may change entries 0 and 1 and the shaded call entries 2 and 3.
        float* previous = &previous_[4 * i];
        const JointElementSideResult sl =
            solve_joint_element_side(q_, i, p.temperature_sunlit[i], q_.absorbed_shortwave_sunlit[i], q_.apar_sunlit[i],
                                     lw, previous[0], previous[1], mode);
        // Both sides receive the same absorbed longwave; only shortwave, apar, temperature and the
        // previous values differ between them.
        const JointElementSideResult sh =
            solve_joint_element_side(q_, i, p.temperature_shaded[i], q_.absorbed_shortwave_shaded[i], q_.apar_shaded[i],
                                     lw, previous[2], previous[3], mode);
        // Written back in place, so the next exchange emits at these temperatures.
        p.temperature_sunlit[i] = sl.temperature;
        p.temperature_shaded[i] = sh.temperature;
        p.an_sunlit[i] = sl.an;
        p.an_shaded[i] = sh.an;
        p.gs_sunlit[i] = sl.gs;
        p.gs_shaded[i] = sh.gs;
        p.phi_f_sunlit[i] = sl.phi_f;
        p.phi_f_shaded[i] = sh.phi_f;
        p.net_radiation_sunlit[i] = sl.net_radiation;
        p.net_radiation_shaded[i] = sh.net_radiation;
        p.sensible_heat_sunlit[i] = sl.sensible_heat;
        p.sensible_heat_shaded[i] = sh.sensible_heat;
        p.latent_heat_sunlit[i] = sl.latent_heat;
        p.latent_heat_shaded[i] = sh.latent_heat;

        // The sunlit fraction is fixed by the request, so the same weighting applies in each
        // iteration. Absorbed shortwave and emitted longwave are kept only as blends, without
        // values per side.
        const float f = p.sunlit_fraction[i];
        const auto blend = [f](float sunlit, float shaded) { return physiology::joint_blend(f, sunlit, shaded); };
        p.temperature[i] = blend(sl.temperature, sh.temperature);
        p.an[i] = blend(sl.an, sh.an);
        p.gs[i] = blend(sl.gs, sh.gs);
        p.phi_f[i] = blend(sl.phi_f, sh.phi_f);
        p.absorbed_shortwave[i] = blend(sl.absorbed_shortwave, sh.absorbed_shortwave);
        p.emitted_longwave[i] = blend(sl.emitted_longwave, sh.emitted_longwave);
        p.net_radiation[i] = blend(sl.net_radiation, sh.net_radiation);
        p.sensible_heat[i] = blend(sl.sensible_heat, sh.sensible_heat);
        p.latent_heat[i] = blend(sl.latent_heat, sh.latent_heat);

        // The larger side of each measure; NaN never displaces a number held,
        // and a tie names the later element.
        const auto track = [&](float sunlit, float shaded, float& running, std::uint64_t& worst) {
            const float m = shaded > sunlit ? shaded : sunlit;
            running = m > running ? m : running;
            // With 0.5 held, sides of 0.2 and 0.5 give m = 0.5: the maximum stays and the worst
            // element becomes this one. Sides of 0.2 and 0.4 change neither.
            if (running == m) worst = e.stable_id;
        };
        track(sl.temperature_change, sh.temperature_change, status.max_temperature_change,
              status.worst_temperature_element);
        track(sl.energy_residual, sh.energy_residual, status.max_energy_residual, status.worst_energy_element);
        track(sl.physiology_change, sh.physiology_change, status.max_physiology_change,
              status.worst_physiology_element);
        // One unconverged side of a dynamic element clears the flag, and later elements cannot set
        // it again.
        status.all_converged &= sl.converged & sh.converged;
    }
    return status;
}

// Builds one static-physiology state per Turbid domain by laying the solved leaf values over the
// resident radiation state, and publishes it into the staged store. A request without Turbid
// elements leaves the store and first_token untouched.
void JointSolve::derive_turbid_states() {
    const std::vector<std::uint64_t> domains = joint_turbid_domains(q_);
    if (domains.empty()) return;
    const turbid::TurbidSceneTables& tables = scene_.turbid_tables();
    // The scene is const here, so the new states go into a copy of its store. The copy is made
    // once, before the loop, so that it gathers the states of all domains.
    r_.staged_store = tables.states;
    const JointThermalPublication& p = r_.publication;
    for (const std::uint64_t d : domains) {
        const turbid::TurbidDomain& domain = tables.domains.find(d);
        const turbid::TurbidState& radiation = resident_radiation_state(scene_, d);
        const std::vector<std::size_t> owners = joint_owner_elements(q_, domain);
        const turbid::TurbidSamplePool& pool = domain.pool;

        turbid::TurbidStateInput input;
        input.p_sun.resize(pool.samples.size());
        // Both sides begin as copies of the radiation state. Fields that the loop below does not
        // overwrite carry over from it, as does the spectrum.
        input.sunlit = radiation.sunlit;
        input.shaded = radiation.shaded;
        input.spectrum = radiation.spectrum;
        input.stage = static_cast<std::uint8_t>(turbid::TurbidWorkflowStage::static_physiology);
        input.workflow_revision = 4;
        input.scientific_fingerprint = q_.environment_fingerprint;
        using F = turbid::TurbidStateField;
        for (std::size_t o = 0; o < owners.size(); ++o) {
            const std::size_t i = owners[o];
            // One entry per owner, in owner order, unlike the other values here, which are spread
            // over samples.
            input.formulation.push_back(p.formulation[i]);
            // The solve knows one value per owner, so its samples all receive the same one. With
            // offsets 0, 3, 5, owner 1 fills samples 3 and 4.
            for (std::uint64_t k = pool.owner_offsets[o]; k < pool.owner_offsets[o + 1]; ++k) {
                input.p_sun[k] = p.sunlit_fraction[i];
                const auto side = [&](turbid::TurbidStateSoA& soa, float t, float an, float gs, float phi_f) {
                    soa.field(F::temperature)[k] = t;
                    soa.field(F::an)[k] = an;
                    soa.field(F::gs)[k] = gs;
                    soa.field(F::phi_f)[k] = phi_f;
                    // Set without a test because the caller derives states only from a converged
                    // publication.
                    soa.converged[k] = 1;
                };
                side(input.sunlit, p.temperature_sunlit[i], p.an_sunlit[i], p.gs_sunlit[i], p.phi_f_sunlit[i]);
                side(input.shaded, p.temperature_shaded[i], p.an_shaded[i], p.gs_shaded[i], p.phi_f_shaded[i]);
            }
        }
        // The input is built afresh for each domain, so it can be moved into the store. The token
        // returned identifies the new state.
        const turbid::TurbidStateToken token = r_.staged_store.publish(domain, std::move(input));
        // Must stand before the push below: the empty list is what tells the first domain from the
        // later ones.
        if (r_.publication.turbid_state_tokens.empty()) r_.first_token = token;
        r_.publication.turbid_state_tokens.push_back({d, token});
    }
}

}  // namespace

// The element's own farquhar() answer selects the kind of input, so the caller does not pass it.
physiology::JointElementSideInput joint_element_side_input(const JointThermoPhysiologyRequest& q, std::size_t i) {
    return physiology::joint_element_side_input(q, i, q.elements[i].farquhar());
}

// Gathers the element's parameters anew and passes them on with the mode reduced to a flag: true
// for update, false for evaluation. Callers must give each side its own previous_an and
// previous_gs, since sharing them would compare one side with the other.
JointElementSideResult solve_joint_element_side(const JointThermoPhysiologyRequest& q, std::size_t i, float temperature,
                                                float absorbed_shortwave, float apar, float absorbed_longwave,
                                                float& previous_an, float& previous_gs, JointStepMode mode) {
    return physiology::solve_joint_element_side(joint_element_side_input(q, i), temperature, absorbed_shortwave, apar,
                                                absorbed_longwave, previous_an, previous_gs,
                                                mode == JointStepMode::update);
}

// Runs the checks, sets up the publication, iterates, closes it and derives the Turbid states, in
// that order. A solve that does not converge still returns its last values, so callers have to
// look at publication.converged.
EmbreeJointThermoPhysiologyResult run_joint_thermo_physiology(const EmbreeSceneManager& scene,
                                                              const JointThermoPhysiologyRequest& request) {
    // Comes before any use of the per-element arrays, which the code below indexes by element
    // without testing their sizes.
    request.validate();
    if (!scene.is_built()) {
        throw std::runtime_error("Embree joint thermo-physiology requires a built scene. No fallback was performed.");
    }
    require_resident_radiation(scene, request);

    Result r;
    JointThermalPublication& p = r.publication;
    const std::size_t n = request.elements.size();
    // The initial temperatures seed the first exchange, which runs before any side has been
    // solved.
    p.sunlit_fraction = request.sunlit_fraction;
    p.temperature_sunlit = request.initial_temperature_sunlit;
    p.temperature_shaded = request.initial_temperature_shaded;
    p.temperature = request.initial_temperature;
    // Gives these per-element arrays their full length up front, as the solve writes them by
    // index. The zeros remain as the published fluxes and physiology of elements that are not
    // dynamic.
    for (std::vector<float> JointThermalPublication::* zeroed : {&JointThermalPublication::an,
                                                                 &JointThermalPublication::gs,
                                                                 &JointThermalPublication::phi_f,
                                                                 &JointThermalPublication::an_sunlit,
                                                                 &JointThermalPublication::an_shaded,
                                                                 &JointThermalPublication::gs_sunlit,
                                                                 &JointThermalPublication::gs_shaded,
                                                                 &JointThermalPublication::phi_f_sunlit,
                                                                 &JointThermalPublication::phi_f_shaded,
                                                                 &JointThermalPublication::net_radiation_sunlit,
                                                                 &JointThermalPublication::net_radiation_shaded,
                                                                 &JointThermalPublication::sensible_heat_sunlit,
                                                                 &JointThermalPublication::sensible_heat_shaded,
                                                                 &JointThermalPublication::latent_heat_sunlit,
                                                                 &JointThermalPublication::latent_heat_shaded,
                                                                 &JointThermalPublication::absorbed_shortwave,
                                                                 &JointThermalPublication::absorbed_longwave,
                                                                 &JointThermalPublication::emitted_longwave,
                                                                 &JointThermalPublication::net_radiation,
                                                                 &JointThermalPublication::sensible_heat,
                                                                 &JointThermalPublication::latent_heat}) {
        (p.*zeroed).assign(n, 0.0f);
    }
    // A marker rather than a valid formulation; solve_joint_elements replaces it for each element.
    p.formulation.assign(n, physiology::kJointNoFormulation);
    p.environment_fingerprint = request.environment_fingerprint;
    p.ground_heat = request.ground_heat;

    // solve works directly on r, so p shows its progress and nothing needs copying back
    // afterwards.
    JointSolve solve(scene, request, r);
    // The driver decides how often the two callbacks run and in which mode. The tolerances go in
    // as temperature, energy and physiology, matching the three maxima in the status.
    JointIterationSummary summary = run_joint_iterations(
        request.max_iterations, request.convergence_tolerance, request.energy_tolerance, request.physiology_tolerance,
        [&] { solve.exchange_joint_longwave(); }, [&](JointStepMode mode) { return solve.solve_joint_elements(mode); });
    // Must precede the test below, which reads the converged flag from the closed publication.
    physiology::close_joint_publication(p, std::move(summary), request.environment_fingerprint);
    // When this is skipped, first_token keeps its default state id of 0, which
    // publish_joint_result reads as having no Turbid states to commit.
    if (p.converged != 0) solve.derive_turbid_states();
    return r;
}

}  // namespace orvik::embree
