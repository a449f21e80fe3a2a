// The joint thermo-physiology run on Vulkan: the scene and request checks,
// the device copies of the request and of the thermal arrays, the transport
// step, the shared iteration over the program's passes, the Turbid state the
// converged solve derives, and the downloads into the result.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "backends/vulkan/processes/joint_thermo_physiology.h"
#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/transport/energy_balance.h"
#include "backends/vulkan/transport/turbid_leaf_rrt.h"
#include "core/checked_size.h"
#include "core/device/constants.h"
#include "physiology/device/joint_exchange.h"
#include "physiology/device/joint_element.h"
#include "physiology/joint_thermal_arrays.h"
#include "turbid/state_store.h"

namespace orvik::vulkan {

namespace {

using physiology::JointElementRepresentation;
using physiology::JointThermalPublication;
using physiology::JointThermoPhysiologyRequest;
using Result = VulkanJointThermoPhysiologyResult;

// One float for each plane of a sample's state. The same figure sizes the new state's Buffer and
// sets the least size accepted for the resident radiation values, so the two stay in step.
constexpr uint64_t kTurbidStateBytesPerSample = turbid::kTurbidStatePlaneCount * sizeof(float);

// The one Turbid domain of a request with its resident Buffers and, when
// the scene holds a radiation state for it, that state's values.
struct JointTurbidDomain {
    // Borrowed from the scene's tables and null when the request names no domain. Unlike the
    // Buffers below, nothing here keeps it alive, so it must not be used after the tables change.
    const turbid::TurbidDomain* domain = nullptr;
    std::shared_ptr<Buffer> samples;
    std::shared_ptr<Buffer> owner_offsets;
    uint32_t n_owners = 0;
    uint32_t n_samples = 0;
    std::vector<uint32_t> owner_elements;
    turbid::TurbidStateToken radiation;
    std::shared_ptr<Buffer> radiation_values;  // null without a radiation state
};

// Has three outcomes that the run tells apart by null pointers. No domain gives an empty result; a
// domain without an indexed state gives samples and owners alone; a domain with a radiation state
// also gives its token and device values, from which the run can derive a new state.
JointTurbidDomain find_joint_turbid_domain(const VulkanSceneManager& scene, const JointThermoPhysiologyRequest& q) {
    JointTurbidDomain d;
    const uint64_t domain_id = joint_turbid_domain(q);
    if (domain_id == 0) return d;
    const turbid::TurbidSceneTables& tables = scene.turbid_tables();
    d.domain = &tables.domains.find(domain_id);
    const VulkanTurbidDomainTable& resident = scene.turbid_residency().domain_buffers;
    const auto entry = resident.find(domain_id);
    if (entry == resident.end() || entry->second.samples == nullptr || entry->second.owner_offsets == nullptr) {
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident Turbid sample buffers. No fallback was performed.");
    }
    // The run holds its own references: a commit may drop the table's.
    d.samples = entry->second.samples;
    d.owner_offsets = entry->second.owner_offsets;
    const turbid::TurbidSamplePool& pool = d.domain->pool;
    // Both sizes are checked before they are narrowed to 32 bits below; without that, a pool that
    // is too large would wrap to a small count.
    check_native_device_indexing(pool.samples.size(), "Vulkan joint Turbid sample");
    check_native_device_indexing(pool.owners.size(), "Vulkan joint Turbid owner");
    d.n_owners = static_cast<uint32_t>(pool.owners.size());
    d.n_samples = static_cast<uint32_t>(pool.samples.size());
    if (const uint64_t state_id = tables.states.indexed_state_id(domain_id); state_id != 0) {
        const turbid::TurbidState& state = turbid::resolve_state_source(tables.states, state_id, tables.domains);
        // A domain whose indexed state belongs to another stage is refused and not treated as
        // having no state, since the solve would otherwise quietly derive nothing.
        if (!turbid::is_turbid_stage(state.token.stage, turbid::TurbidWorkflowStage::radiation)) {
            throw std::invalid_argument("Vulkan joint Turbid state requires resident radiation");
        }
        const VulkanTurbidStateBuffers* values = scene.find_turbid_state_buffers(state_id);
        // The host table can list a state whose device values are absent or too short, so both are
        // tested. The product is formed in VkDeviceSize and cannot wrap at 32 bits; a larger
        // Buffer is accepted.
        if (values == nullptr || values->values == nullptr ||
            values->values->size < VkDeviceSize{d.n_samples} * kTurbidStateBytesPerSample) {
            throw std::runtime_error(
                "Vulkan joint Turbid state requires resident radiation device values. No fallback was performed.");
        }
        d.radiation = state.token;
        d.radiation_values = values->values;
    }
    // Every owner radiates through its element, state or none.
    d.owner_elements = joint_owner_elements(q, d.n_owners);
    return d;
}

// The request's per-element arrays in the program's layout.
std::vector<JointElementRecord> joint_element_records(const JointThermoPhysiologyRequest& q) {
    std::vector<JointElementRecord> records;
    records.reserve(q.elements.size());
    for (const physiology::JointElement& e : q.elements) {
        // Any nonzero dynamic value is passed on as exactly 1.
        records.push_back({e.representation_code, e.mode_code, e.local_index, e.dynamic != 0 ? 1u : 0u});
    }
    return records;
}

// The state is one flat block of arrays, each n long: array k of element i lies at k * n + i, so
// with n = 3 the second element of array 2 is at 7. Arrays that are not loaded here start at zero.
std::vector<float> joint_initial_state(const JointThermoPhysiologyRequest& q) {
    const size_t n = q.elements.size();
    std::vector<float> state(JOINT_STATE_ARRAYS * n, 0.0f);
    // Copies the whole vector without a bound. One longer than n would run into the next array, or
    // past the block for the last one, so the request must hold at most one value per element.
    const auto load = [&](uint32_t array, const std::vector<float>& values) {
        std::copy(values.begin(), values.end(), state.begin() + static_cast<std::ptrdiff_t>(array * n));
    };
    load(JOINT_STATE_TEMPERATURE, q.initial_temperature);
    load(JOINT_STATE_SUNLIT_FRACTION, q.sunlit_fraction);
    load(JOINT_STATE_TEMPERATURE_SUNLIT, q.initial_temperature_sunlit);
    load(JOINT_STATE_TEMPERATURE_SHADED, q.initial_temperature_shaded);
    return state;
}

// The program's element state back in the result's arrays.
void unpack_joint_state(const std::vector<float>& state, size_t n, JointThermalPublication& p) {
    // The position in this table is the array index in the device state, so the order has to
    // follow the JOINT_STATE_ constants. The assertion below catches a missing or extra entry, but
    // not two entries that were swapped.
    std::vector<float> JointThermalPublication::* const arrays[] = {&JointThermalPublication::temperature,
                                                                    &JointThermalPublication::an,
                                                                    &JointThermalPublication::gs,
                                                                    &JointThermalPublication::absorbed_longwave,
                                                                    &JointThermalPublication::net_radiation,
                                                                    &JointThermalPublication::sensible_heat,
                                                                    &JointThermalPublication::latent_heat,
                                                                    &JointThermalPublication::sunlit_fraction,
                                                                    &JointThermalPublication::temperature_sunlit,
                                                                    &JointThermalPublication::temperature_shaded,
                                                                    &JointThermalPublication::an_sunlit,
                                                                    &JointThermalPublication::an_shaded,
                                                                    &JointThermalPublication::gs_sunlit,
                                                                    &JointThermalPublication::gs_shaded,
                                                                    &JointThermalPublication::net_radiation_sunlit,
                                                                    &JointThermalPublication::net_radiation_shaded,
                                                                    &JointThermalPublication::sensible_heat_sunlit,
                                                                    &JointThermalPublication::sensible_heat_shaded,
                                                                    &JointThermalPublication::latent_heat_sunlit,
                                                                    &JointThermalPublication::latent_heat_shaded,
                                                                    &JointThermalPublication::phi_f,
                                                                    &JointThermalPublication::phi_f_sunlit,
                                                                    &JointThermalPublication::phi_f_shaded,
                                                                    &JointThermalPublication::absorbed_shortwave,
                                                                    &JointThermalPublication::emitted_longwave};
    static_assert(std::size(arrays) == JOINT_STATE_FORMULATION);
    for (size_t k = 0; k < std::size(arrays); ++k) {
        // With n = 3, array k = 2 covers entries 6 to 8 of the block.
        const auto first = state.begin() + static_cast<std::ptrdiff_t>(k * n);
        (p.*arrays[k]).assign(first, first + static_cast<std::ptrdiff_t>(n));
        for (const float v : p.*arrays[k]) {
            // One NaN or infinity rejects the whole solve. The publication may be partly filled by
            // then, but it belongs to the run's local result and is dropped with it.
            if (!std::isfinite(v)) throw std::runtime_error(kJointNonFinite);
        }
    }
    p.formulation.resize(n);
    for (size_t i = 0; i < n; ++i) {
        // The formulation code travels in the float state like the other arrays, so a stored 2.0
        // comes back as the byte 2. It is read apart from them because its target array holds
        // bytes.
        p.formulation[i] = static_cast<uint8_t>(static_cast<uint32_t>(state[JOINT_STATE_FORMULATION * n + i]) & 0xFFu);
    }
}

// Reads count values from the start of the Buffer. The count comes from the caller and not from
// the Buffer's size, because a Buffer made for an empty array still holds one filler value; a
// count of zero then gives an empty vector with no transfer.
template <class T>
std::vector<T> download_values(const Buffer& buffer, size_t count) {
    std::vector<T> values(count);
    if (count > 0) buffer.download(values.data(), count * sizeof(T), 0);
    return values;
}

}  // namespace

physiology::JointIterationStatus joint_iteration_status(const JointIterationStatus& device) {
    return physiology::joint_device_iteration_status(device, kJointNonFinite);
}

// Combines the sunlit and shaded temperatures of each instance in the fourth power, because
// thermal emission follows T^4 and not T, and then applies the emissivity. The length is that of
// instance_emissivity, so the other instance arrays must be at least as long.
std::vector<float> joint_instance_radiance(const physiology::JointStagedThermalArrays& t) {
    std::vector<float> radiance(t.instance_emissivity.size());
    for (size_t k = 0; k < radiance.size(); ++k) {
        const double t4 = physiology::joint_fourth_power_mean(
            t.instance_sunlit_fraction[k], t.instance_temperature_sunlit[k], t.instance_temperature_shaded[k]);
        radiance[k] = physiology::joint_longwave_radiance(t.instance_emissivity[k], t4);
    }
    return radiance;
}

// Describes the leaves as opaque grey bodies: the same reflectance on both faces and no
// transmittance. Each owner has exactly one active medium, its own, so the active lists equal the
// owner lists.
turbid::TurbidRadiationMediumOptics joint_leaf_optics(const JointThermoPhysiologyRequest& q,
                                                      const turbid::TurbidDomain& domain, std::int32_t n_media) {
    const turbid::TurbidSamplePool& pool = domain.pool;
    const std::vector<uint32_t> owners = joint_owner_elements(q, pool.owners.size());
    turbid::TurbidRadiationMediumOptics optics;
    // Has to come before the owner loop, which reads the medium ids without a check of its own.
    optics.reflectance = physiology::joint_medium_reflectance(q, n_media, domain.domain_id);
    optics.back_reflectance = optics.reflectance;
    optics.transmittance.assign(optics.reflectance.size(), 0.0f);
    optics.sky_radiance = {q.sky_lw_radiance};
    // joint_medium_reflectance has refused an element without a medium:
    // every owner is carried by its own.
    optics.active_offsets.push_back(0);
    // The offsets grow by one per owner: three owners give 0, 1, 2, 3, so owner o covers the
    // single entry from o to o + 1.
    for (size_t o = 0; o < owners.size(); ++o) {
        const uint32_t i = owners[o];
        optics.owner_transport_media.push_back(q.transport_medium_ids[i]);
        optics.owner_transport_instances.push_back(q.transport_instance_ids[i]);
        optics.active_offsets.push_back(static_cast<int32_t>(o + 1));
    }
    optics.active_transport_media = optics.owner_transport_media;
    optics.active_transport_instances = optics.owner_transport_instances;
    // With one medium per owner no sample is repeated for a second medium, so the expanded count
    // is the plain sample count.
    optics.expanded_count = pool.samples.size();
    return optics;
}

// Makes the host tables and device copies, runs one transport step so that its outputs exist to be
// bound, iterates, and then downloads. Everything produced goes into the returned result,
// including the new Turbid state, which is staged on a copy of the store. The scene adopts it
// later in publish_joint_thermal_state, so an exception in here leaves the published state as it
// was.
VulkanJointThermoPhysiologyResult run_joint_thermo_physiology(const VulkanSceneManager& scene_view,
                                                              const JointThermoPhysiologyRequest& q) {
    // Comes first because the code below indexes and copies the request's arrays by element count.
    q.validate();
    // The run changes the scene's caches only (pipelines, buffer sets and
    // the compiled material tables), never what the scene has published.
    auto& scene = const_cast<VulkanSceneManager&>(scene_view);
    if (!scene.is_built() || scene.top_level() == VK_NULL_HANDLE) {
        throw std::runtime_error("Vulkan joint_thermo_physiology requires a built scene. No fallback was performed.");
    }
    // A negative count is raised to zero before the cast; -1 would otherwise become 2^64 - 1.
    const auto n_primitives = static_cast<uint64_t>(std::max(scene.n_primitives(), 0));
    const auto n_instances = static_cast<uint64_t>(std::max(scene.num_instances(), 0));
    const std::vector<float> areas = scene.get_primitive_areas();
    // The areas are bound as an array indexed by primitive, so a table of another length would not
    // match the scene.
    if (areas.size() != n_primitives) {
        throw std::runtime_error(
            "Vulkan joint_thermo_physiology requires resident primitive areas. No fallback was performed.");
    }
    JointTurbidDomain turbid = find_joint_turbid_domain(scene, q);
    // Two switches steer the rest of the run: owners adds the leaf transport, and derives_state
    // adds the new Turbid state. The second implies the first, since radiation values are looked
    // up for a domain alone.
    const bool owners = turbid.domain != nullptr;
    const bool derives_state = turbid.radiation_values != nullptr;

    // Host tables first: their refusals come before any device work.
    turbid::TurbidRadiationMediumOptics optics;
    if (owners) optics = joint_leaf_optics(q, *turbid.domain, scene.num_optical_turbid_media());
    physiology::JointThermalArrays initial =
        physiology::joint_thermal_arrays(q, n_primitives, n_instances,
                                         {q.initial_temperature, q.initial_temperature, q.initial_temperature_sunlit,
                                          q.initial_temperature_shaded, q.sunlit_fraction},
                                         {"Vulkan joint Mesh primitive index is outside the scene",
                                          "Vulkan joint terrain primitive index is outside the scene",
                                          "Vulkan joint Turbid instance is outside the scene"});
    // A reference into initial, which therefore has to live as long as it is used. The move out of
    // initial near the end takes a different member and leaves this one intact.
    const physiology::JointStagedThermalArrays& thermal = initial.staged;

    Result r;
    JointThermalPublication& p = r.publication;
    VulkanContext& context = scene.context();
    // The bindings and the transport settings hold plain pointers, and this list holds the
    // references behind them. It is declared before the program and so outlives it.
    JointBufferList list(context);
    const size_t n = q.elements.size();

    // The request, the element state and the new Turbid state's Buffers.
    JointBindings b{};
    const auto filled = [&](const auto& values) { return list.retain(list.create_filled(values)); };
    const uint32_t placeholder = 0;
    const uint64_t wide_placeholder = 0;
    // Stand in for bindings that a request without a domain or without a radiation state leaves
    // unused. The owner table has a placeholder of its own, 64 bits wide.
    const Buffer* zero = list.retain(list.create_filled(&placeholder, sizeof placeholder));
    const Buffer* wide_zero = list.retain(list.create_filled(&wide_placeholder, sizeof wide_placeholder));
    b[JOINT_BINDING_ELEMENTS] = filled(joint_element_records(q));
    const std::vector<float>* request_arrays[] = {&q.emissivity,
                                                  &q.sidedness,
                                                  &q.sensible_derivative,
                                                  &q.latent_coefficient,
                                                  &q.ground_heat,
                                                  &q.absorbed_shortwave,
                                                  &q.apar,
                                                  &q.leaf_width,
                                                  &q.stomata_sides,
                                                  &q.vcmax25,
                                                  &q.jmax25,
                                                  &q.rd25,
                                                  &q.ball_berry_slope,
                                                  &q.ball_berry_intercept,
                                                  &q.quantum_yield};
    // Binding numbers follow from the position in the list: q.apar is entry 6 and lands on
    // JOINT_BINDING_EMISSIVITY + 6. The order must match the program's consecutive bindings, and
    // nothing here checks it.
    for (uint32_t k = 0; k < std::size(request_arrays); ++k) {
        b[JOINT_BINDING_EMISSIVITY + k] = filled(*request_arrays[k]);
    }
    b[JOINT_BINDING_ABSORBED_SHORTWAVE_SUNLIT] = filled(q.absorbed_shortwave_sunlit);
    b[JOINT_BINDING_ABSORBED_SHORTWAVE_SHADED] = filled(q.absorbed_shortwave_shaded);
    b[JOINT_BINDING_APAR_SUNLIT] = filled(q.apar_sunlit);
    b[JOINT_BINDING_APAR_SHADED] = filled(q.apar_shaded);
    b[JOINT_BINDING_FORMULATION] = filled(std::vector<uint32_t>(q.formulation.begin(), q.formulation.end()));
    b[JOINT_BINDING_GROUND_HEAT_FRACTION] = filled(q.ground_heat_fraction);
    b[JOINT_BINDING_AERODYNAMIC_RESISTANCE] = filled(q.aerodynamic_resistance);
    b[JOINT_BINDING_TERRAIN_PRIMITIVES] = filled(q.terrain_primitive_indices);
    b[JOINT_BINDING_PRIMITIVE_AREAS] = filled(areas);
    b[JOINT_BINDING_TRANSPORT_INSTANCES] = filled(q.transport_instance_ids);
    // Owned by the result as well as by the list, so the Buffer survives the run and can become
    // the scene's element state when the result is adopted.
    r.generation_state = list.create_filled(joint_initial_state(q));
    const Buffer* state = b[JOINT_BINDING_STATE] = list.retain(r.generation_state);
    if (derives_state) {
        r.turbid_state_planes = list.create(VkDeviceSize{turbid.n_samples} * kTurbidStateBytesPerSample);
        r.turbid_convergence = list.create(VkDeviceSize{turbid.n_samples} * sizeof(uint32_t));
    }

    // The thermal arrays the transport reads, one value at least each.
    const auto at_least_one = [](std::vector<float> values, float fill) {
        if (values.empty()) values.push_back(fill);
        return values;
    };
    // Each of these pointers is kept as well as bound: the transport reads the same Buffers as the
    // joint program, so values updated on the device reach the next transport step without a trip
    // through the host.
    const Buffer* primitive_temperature = b[JOINT_BINDING_PRIMITIVE_TEMPERATURE] =
        filled(at_least_one(thermal.primitive_temperature, q.air_temperature));
    const Buffer* primitive_emissivity = b[JOINT_BINDING_PRIMITIVE_EMISSIVITY] =
        filled(at_least_one(thermal.primitive_emissivity, physiology::kJointSurfaceEmissivity));
    const Buffer* instance_radiance = b[JOINT_BINDING_INSTANCE_RADIANCE] =
        filled(at_least_one(joint_instance_radiance(thermal), 0.0f));
    const Buffer* instance_emissivity = b[JOINT_BINDING_INSTANCE_EMISSIVITY] =
        filled(at_least_one(thermal.instance_emissivity, physiology::kJointInstanceEmissivity));
    const Buffer* instance_sunlit = b[JOINT_BINDING_INSTANCE_TEMPERATURE_SUNLIT] =
        filled(at_least_one(thermal.instance_temperature_sunlit, q.air_temperature));
    const Buffer* instance_shaded = b[JOINT_BINDING_INSTANCE_TEMPERATURE_SHADED] =
        filled(at_least_one(thermal.instance_temperature_shaded, q.air_temperature));
    const Buffer* instance_fraction = b[JOINT_BINDING_INSTANCE_SUNLIT_FRACTION] =
        filled(at_least_one(thermal.instance_sunlit_fraction, 1.0f));
    const std::shared_ptr<Buffer> status = list.create_filled(std::vector<JointIterationStatus>(1));
    b[JOINT_BINDING_STATUS] = list.retain(status);

    // The transport step: the scene's longwave at the current thermal arrays,
    // its outputs left on the device.
    EnergyBalanceResidentOutputs longwave;
    EnergyBalanceDispatch exchange;
    exchange.band_type = 1;
    exchange.n_samples = q.rays_per_element;
    exchange.max_depth = q.max_depth;
    // The sun is zero and the sky carries the longwave radiance, so the exchange holds thermal
    // radiation alone, in one band.
    exchange.sun_irradiance = {0.0f};
    exchange.sky_radiance = {q.sky_lw_radiance};
    exchange.two_sided = true;
    // The transport leaves its output pointers in longwave. The address is fixed here, so later
    // steps refill the same variable.
    exchange.resident = &longwave;
    // The exchange takes temperatures and emissivities from the run's own Buffers, named below,
    // and not from an upload of the scene's thermal state.
    exchange.upload_thermal_state = false;
    exchange.resident_temperatures = primitive_temperature;
    exchange.resident_emissivities = primitive_emissivity;
    // A grey surface reflects the longwave it does not emit.
    for (const float e : thermal.primitive_emissivity)
        exchange.front_reflectance.push_back(1.0f - std::clamp(e, 0.0f, 1.0f));
    // Built once, from the initial emissivities: 0.96 reflects 0.04, and a value of 1.2 is clamped
    // to 1 and reflects nothing. The iterations do not rebuild it.
    exchange.back_reflectance = exchange.front_reflectance;
    exchange.transmittance.assign(exchange.front_reflectance.size(), 0.0f);
    ResidentLeafRrtCall leaf;
    LeafRrtDeviceOutputs leaf_outputs;
    // Null without a domain; it is dereferenced under the same condition.
    TurbidResidentBuffers* resident = owners ? &scene.turbid_resident_buffers() : nullptr;
    // The leaf transport uses the same rays, depth and sky as the exchange above, and reads the
    // same primitive Buffers, so leaves and surfaces see one thermal state. optics and the Buffers
    // are borrowed and have to outlive the last step.
    if (owners) {
        leaf.samples = turbid.samples.get();
        leaf.owner_offsets = turbid.owner_offsets.get();
        leaf.optics = &optics;
        leaf.n_samples = turbid.n_samples;
        leaf.n_owners = turbid.n_owners;
        leaf.sun_irradiance = {0.0f};
        leaf.sky_diffuse_radiance = {q.sky_lw_radiance};
        leaf.n_bands = 1;
        leaf.rays_per_sample = q.rays_per_element;
        leaf.max_depth = q.max_depth;
        leaf.thermal_mode = true;
        leaf.device_instance_lw_radiance = instance_radiance;
        leaf.device_instance_emissivity = instance_emissivity;
        leaf.device_primitive_temperatures = primitive_temperature;
        leaf.device_primitive_emissivities = primitive_emissivity;
    }
    const auto transport_step = [&] {
        const EnergyBalanceResidentOutputs before = longwave;
        const LeafRrtDeviceOutputs leaf_before = leaf_outputs;
        // Cleared so that the null test below judges this step; pointers left from the previous
        // one would let a step without outputs pass.
        longwave = {};
        scene.run_energy_balance_device(exchange);
        if (owners) leaf_outputs = scene.run_turbid_leaf_rrt_device(*resident, leaf);
        if (longwave.top == nullptr || longwave.bottom == nullptr ||
            (owners && (leaf_outputs.top == nullptr || leaf_outputs.bottom == nullptr))) {
            throw std::runtime_error(
                "Vulkan joint_thermo_physiology transport did not publish resident outputs. No fallback was "
                "performed.");
        }
        // The program's set holds the outputs of the first step.
        if ((before.top != nullptr && (before.top != longwave.top || before.bottom != longwave.bottom)) ||
            (leaf_before.top != nullptr &&
             (leaf_before.top != leaf_outputs.top || leaf_before.bottom != leaf_outputs.bottom))) {
            // The program is bound once, to the first step's outputs. If a later step wrote
            // elsewhere, the solve would go on reading old radiation, so the run stops. On the
            // first step the earlier pointers are null and nothing is compared.
            throw std::logic_error("Vulkan joint transport outputs moved during the run");
        }
    };
    // Runs before the program is created, because the output Buffers bound below are known only
    // after a step.
    transport_step();
    b[JOINT_BINDING_LONGWAVE_TOP] = longwave.top;
    b[JOINT_BINDING_LONGWAVE_BOTTOM] = longwave.bottom;
    // The leaf transport's top output is bound as the sunlit input and its bottom output as the
    // shaded one.
    b[JOINT_BINDING_LEAF_SUNLIT] = owners ? leaf_outputs.top : zero;
    b[JOINT_BINDING_LEAF_SHADED] = owners ? leaf_outputs.bottom : zero;
    b[JOINT_BINDING_SAMPLES] = owners ? turbid.samples.get() : zero;
    b[JOINT_BINDING_OWNER_TABLE] = owners ? turbid.owner_offsets.get() : wide_zero;
    // These four depend on the radiation state and not on the domain: a domain without one still
    // exchanges longwave, but has no new state to write.
    b[JOINT_BINDING_RADIATION_VALUES] = derives_state ? turbid.radiation_values.get() : zero;
    b[JOINT_BINDING_OWNER_ELEMENTS] = derives_state ? filled(turbid.owner_elements) : zero;
    b[JOINT_BINDING_NEW_STATE_RECORDS] = derives_state ? r.turbid_state_planes.get() : zero;
    b[JOINT_BINDING_NEW_STATE_CONVERGED] = derives_state ? r.turbid_convergence.get() : zero;

    JointThermoPhysiologyProgram program(scene, b);
    // Filled by position, so the order must follow the struct. Between passes only the phase
    // changes; the counts and the weather values hold for the whole run.
    JointThermoPhysiologyPushConstants push{JOINT_PHASE_PUBLISH_SOURCES,
                                            static_cast<uint32_t>(n),
                                            owners ? turbid.n_owners : 0u,
                                            static_cast<uint32_t>(q.terrain_primitive_indices.size()),
                                            static_cast<uint32_t>(n_primitives),
                                            static_cast<uint32_t>(n_instances),
                                            static_cast<uint32_t>(physiology::kJointLeafIterations),
                                            owners ? turbid.n_samples : 0u,
                                            q.air_temperature,
                                            q.co2,
                                            q.relative_humidity,
                                            q.vapor_pressure,
                                            q.pressure,
                                            q.wind_speed,
                                            q.damping,
                                            q.oxygen};
    const auto pass = [&](uint32_t phase) {
        push.phase = phase;
        program.run(push);
    };
    // Runs one solve or verify pass and reads back its single status record. Both kinds count as a
    // download, but only an update counts as an iteration: three updates and one verify give 3
    // dispatches and 4 downloads.
    const auto solve = [&](physiology::JointStepMode mode) {
        const JointIterationStatus reset{};
        // Reset before the pass, so that the record read afterwards carries nothing over from an
        // earlier one.
        status->upload(&reset, sizeof reset, 0);
        const bool update = mode == physiology::JointStepMode::update;
        pass(update ? JOINT_PHASE_SOLVE_ELEMENTS : JOINT_PHASE_VERIFY_ELEMENTS);
        JointIterationStatus device;
        status->download(&device, sizeof device, 0);
        r.iteration_dispatches += update ? 1 : 0;
        ++r.scalar_downloads;
        return joint_iteration_status(device);
    };
    // The order inside the step matters: the element temperatures are first written to the thermal
    // Buffers, and then the transport reads them. The other way round, each solve would use
    // radiation from temperatures one step old.
    physiology::JointIterationSummary summary = physiology::run_joint_iterations(
        q.max_iterations, q.convergence_tolerance, q.energy_tolerance, q.physiology_tolerance,
        [&] {
            pass(JOINT_PHASE_PUBLISH_SOURCES);
            transport_step();
        },
        solve);
    // Runs whether or not the solve converged; the test further down decides if what it wrote is
    // kept.
    if (derives_state) pass(JOINT_PHASE_ASSEMBLE_TURBID_STATE);

    // The thermal arrays of the last transport and the element state.
    physiology::JointStagedThermalArrays& t = r.thermal;
    // Real counts again, so a scene without instances yields empty arrays although the Buffers
    // hold one filler value.
    t.primitive_temperature = download_values<float>(*primitive_temperature, n_primitives);
    t.primitive_emissivity = download_values<float>(*primitive_emissivity, n_primitives);
    t.instance_temperature_sunlit = download_values<float>(*instance_sunlit, n_instances);
    t.instance_temperature_shaded = download_values<float>(*instance_shaded, n_instances);
    t.instance_sunlit_fraction = download_values<float>(*instance_fraction, n_instances);
    t.instance_emissivity = download_values<float>(*instance_emissivity, n_instances);
    unpack_joint_state(download_values<float>(*state, JOINT_STATE_ARRAYS * n), n, p);
    p.ground_heat = q.ground_heat;
    p.environment_fingerprint = q.environment_fingerprint;
    p.primitive_temperature = t.primitive_temperature;
    p.primitive_emissivity = t.primitive_emissivity;
    p.instance_emissivity = t.instance_emissivity;
    // Starts from the temperatures built on the host. The loop then overwrites the instances of
    // Turbid elements with their solved temperatures; other instances keep their initial value.
    p.instance_temperature = std::move(initial.instance_temperature);
    for (size_t i = 0; i < n; ++i) {
        if (q.elements[i].is(JointElementRepresentation::turbid))
            p.instance_temperature[q.transport_instance_ids[i]] = p.temperature[i];
    }
    // Completes the publication and takes over the summary, which must not be read afterwards. It
    // stays ahead of the test of p.converged below.
    physiology::close_joint_publication(p, std::move(summary), q.environment_fingerprint);

    // The converged solve's static-physiology state of the domain, staged.
    if (p.converged != 0 && derives_state) {
        std::vector<uint8_t> formulation;
        formulation.reserve(turbid.owner_elements.size());
        // Reorders the codes from element order to owner order: with owner elements 4 and 2, the
        // list holds the codes of element 4 and then element 2.
        for (const uint32_t i : turbid.owner_elements) formulation.push_back(p.formulation[i]);
        // A copy of the scene's store. The new state is issued on the copy, so the scene's own
        // store is untouched until the result is published.
        r.staged_store = scene.turbid_tables().states;
        r.first_token = r.staged_store.publish_device_static_physiology_state(
            *turbid.domain, 4, turbid.radiation, std::move(formulation), q.environment_fingerprint);
        if (r.first_token.state_id != 0) p.turbid_state_tokens.push_back({turbid.domain->domain_id, r.first_token});
    }
    // The id is zero when no state was issued, for instance without a radiation state or without
    // convergence. Publication uses the same test to skip the Turbid commit, so the Buffers are
    // dropped here and the result carries no state values without a token.
    if (r.first_token.state_id == 0) {
        // Nothing derived: the publication has no Turbid state to commit.
        r.turbid_state_planes.reset();
        r.turbid_convergence.reset();
    }
    return r;
}

}  // namespace orvik::vulkan
