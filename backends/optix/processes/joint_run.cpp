// The joint thermo-physiology run on CUDA: checks, staged thermal arrays,
// the device view of the request, the iterations over the longwave launches
// and the element kernels, the final download, the derived Turbid state and
// the hand-over to the result.
#include "backends/optix/processes/joint_run.h"

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "backends/optix/processes/joint_thermo_physiology.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/transport/energy_balance.h"
#include "backends/optix/transport/turbid_leaf_rrt.h"
#include "core/requests/turbid_leaf_rrt.h"
#include "physiology/joint_iterations.h"
#include "physiology/joint_thermal_arrays.h"
#include "turbid/state.h"
#include "turbid/state_store.h"

namespace orvik::optix {

namespace {

using physiology::JointElement;
using physiology::JointElementRepresentation;
using physiology::JointStepMode;
using physiology::JointThermoPhysiologyRequest;

// Bytes per Turbid sample in the state block: one float for each state plane. derive_turbid_state
// multiplies it by the sample count.
constexpr std::uint64_t kStateValueBytes = turbid::kTurbidStatePlaneCount * sizeof(float);

// The publication arrays of the value slots, in slot order.
constexpr const char* kSlotKeys[] = {"temperature",
                                     "an",
                                     "gs",
                                     "absorbed_longwave",
                                     "net_radiation",
                                     "sensible_heat",
                                     "latent_heat",
                                     "sunlit_fraction",
                                     "temperature_sunlit",
                                     "temperature_shaded",
                                     "an_sunlit",
                                     "an_shaded",
                                     "gs_sunlit",
                                     "gs_shaded",
                                     "net_radiation_sunlit",
                                     "net_radiation_shaded",
                                     "sensible_heat_sunlit",
                                     "sensible_heat_shaded",
                                     "latent_heat_sunlit",
                                     "latent_heat_shaded",
                                     "phi_f",
                                     "phi_f_sunlit",
                                     "phi_f_shaded",
                                     "absorbed_shortwave",
                                     "emitted_longwave"};
// unpack_values uses the position of a key as its slot number, so the keys must fill exactly the
// slots before formulation, which is unpacked apart as bytes. The assertion catches a missing or
// extra key but not two swapped ones, so a new slot needs its key at the same position.
static_assert(std::size(kSlotKeys) == static_cast<std::size_t>(JointValueSlot::formulation));

// Every device buffer the run makes for itself; what is still listed when
// the run ends, by return or by throw, is freed.
class JointAllocations {
public:
    JointAllocations() = default;
    // A copy would list the same addresses and free them a second time.
    JointAllocations(const JointAllocations&) = delete;
    JointAllocations& operator=(const JointAllocations&) = delete;
    ~JointAllocations() {
        // The result of cudaFree is dropped because this also runs while an exception unwinds,
        // where a second throw would end the program.
        for (void* address : listed_) (void)cudaFree(address);
    }

    // The memory is not cleared. A failed cudaMalloc throws under the tag before anything is
    // listed, so the list holds only addresses that were really obtained.
    void* allocate(std::uint64_t bytes, const char* tag) {
        void* address = nullptr;
        tagged_cuda_check(cudaMalloc(&address, static_cast<std::size_t>(bytes)), tag);
        listed_.push_back(address);
        return address;
    }
    // Copies the vector's bytes as they are, so T must have the same layout on host and device and
    // hold no host pointers. An empty vector skips the copy.
    template <class T>
    T* upload(const std::vector<T>& host, const char* tag) {
        void* address = allocate(sizeof(T) * host.size(), tag);
        if (!host.empty()) {
            tagged_cuda_check(cudaMemcpy(address, host.data(), sizeof(T) * host.size(), cudaMemcpyHostToDevice), tag);
        }
        return static_cast<T*>(address);
    }
    // Zero bytes read as 0.0f and as integer 0, so the one fill serves float and integer buffers
    // alike. The two tags tell a failed allocation from a failed clear.
    void* cleared(std::uint64_t bytes, const char* tag, const char* clear_tag) {
        void* address = allocate(bytes, tag);
        tagged_cuda_check(cudaMemset(address, 0, static_cast<std::size_t>(bytes)), clear_tag);
        return address;
    }
    // Leaves the buffer to a new owner.
    OwnedDeviceBuffer hand_over(void* address) {
        // The address has to leave the list, or the destructor would free memory that the new
        // owner frees too. It must still be listed here: erasing the end iterator is undefined.
        listed_.erase(std::find(listed_.begin(), listed_.end(), address));
        return OwnedDeviceBuffer(reinterpret_cast<CUdeviceptr>(address));
    }

private:
    // Addresses this object still has to free; hand_over takes an entry out.
    std::vector<void*> listed_;
};

// What the leaf transport reads of the domain's owners: per owner row the
// medium and instance of its element (-1 without one), the active lists of
// the rows with a medium and their sample count, and per scene medium the
// leaves' longwave optics (both faces 1 - emissivity, no transmittance).
turbid::TurbidRadiationMediumOptics joint_owner_tables(const JointThermoPhysiologyRequest& q,
                                                       const turbid::TurbidDomain& domain, std::int32_t n_media) {
    const turbid::TurbidSamplePool& pool = domain.pool;
    const std::size_t rows = pool.owners.size();
    turbid::TurbidRadiationMediumOptics t;
    // Rows that no Turbid element claims keep -1 and are left out of the active lists below.
    t.owner_transport_media.assign(rows, -1);
    t.owner_transport_instances.assign(rows, -1);
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        const JointElement& e = q.elements[i];
        // local_index means an owner row for Turbid elements only; for Mesh elements it is a
        // primitive index.
        if (!e.is(JointElementRepresentation::turbid)) continue;
        if (e.local_index >= rows) throw std::out_of_range("OptiX joint Turbid owner is outside the domain");
        t.owner_transport_media[e.local_index] = q.transport_medium_ids[i];
        t.owner_transport_instances[e.local_index] = q.transport_instance_ids[i];
    }
    // Offsets into the active lists, one more than there are rows. With media {5, -1, 7} the
    // active media are {5, 7} and the offsets {0, 1, 1, 2}: row 1 spans 1 to 1 and is empty, row 2
    // spans 1 to 2.
    t.active_offsets.assign(rows + 1, 0);
    for (std::size_t row = 0; row < rows; ++row) {
        if (t.owner_transport_media[row] >= 0) {
            t.active_transport_media.push_back(t.owner_transport_media[row]);
            t.active_transport_instances.push_back(t.owner_transport_instances[row]);
            // Counts samples, not owners. With owner_offsets {0, 4, 6, 9} and the middle row
            // without a medium, the sum is 4 + 3 = 7.
            t.expanded_count += pool.owner_offsets[row + 1] - pool.owner_offsets[row];
        }
        t.active_offsets[row + 1] = static_cast<std::int32_t>(t.active_transport_media.size());
    }
    t.reflectance = physiology::joint_medium_reflectance(q, n_media, domain.domain_id);
    t.back_reflectance = t.reflectance;
    t.transmittance.assign(t.reflectance.size(), 0.0f);
    // A single entry, because the leaf launch in trace runs with one band.
    t.sky_radiance = {q.sky_lw_radiance};
    return t;
}

// The iteration context: everything the passes share.
class JointRun {
public:
    // Keeps references only, so all four arguments must outlive the object. Nothing is checked or
    // allocated before run().
    JointRun(JointThermoPhysiologyResult& result, Simulator& simulator, SceneManager& scene,
             const JointThermoPhysiologyRequest& q)
        : r_(result), simulator_(simulator), scene_(scene), q_(q) {}

    void run();

private:
    void check_scene();
    void stage_thermal_arrays();
    void upload_view();
    void prepare_turbid();
    void trace();
    physiology::JointIterationStatus solve(JointStepMode mode);
    void unpack_values();
    void derive_turbid_state();

    JointThermoPhysiologyResult& r_;
    Simulator& simulator_;
    SceneManager& scene_;
    const JointThermoPhysiologyRequest& q_;
    // Goes away with the JointRun, by return or throw, and takes with it each buffer that was not
    // handed to the result.
    JointAllocations list_;

    std::uint64_t n_primitives_ = 0;
    std::uint64_t n_instances_ = 0;
    std::vector<float> areas_;
    // Null for a run without a Turbid domain, and the later steps branch on that. Otherwise it
    // points into the scene's tables, so those must stay unchanged while the run lasts.
    const turbid::TurbidDomain* domain_ = nullptr;
    ResidentTurbidDomainView resident_{};
    // Kept as a member because trace passes raw pointers into its vectors to the leaf launch on
    // each pass.
    turbid::TurbidRadiationMediumOptics owners_;

    // Host-side struct of device pointers and scalars. upload_view fills it once; afterwards the
    // passes change the memory it points to, not the pointers.
    JointDeviceView view_;
    float* lw_reflectance_ = nullptr;
    // Device memory, not to be read on the host; solve copies it out first.
    JointStatusDevice* status_ = nullptr;
    // The same block as view_.values, kept as the address that list_ knows so that run can hand it
    // over.
    void* values_ = nullptr;
    // Stand-ins for the Turbid buffers of a run without Turbid elements.
    turbid::TurbidLeafAreaSample* sample_sentinel_ = nullptr;
    std::uint64_t* owner_offset_sentinel_ = nullptr;
    float* top_sentinel_ = nullptr;
    float* bottom_sentinel_ = nullptr;

    // Results of the latest trace, still on the device. solve reads them, so a trace has to come
    // before it.
    EnergyBalanceDeviceResult longwave_{};
    TurbidLeafRrtDeviceResult leaf_{};
};

void JointRun::check_scene() {
    // Later steps index the request's columns by element number without looking at their lengths,
    // so the validation has to come first.
    q_.validate();
    if (!scene_.is_built()) {
        throw std::runtime_error("OptiX joint_thermo_physiology requires a built scene. No fallback was performed.");
    }
    // The count of the lookup tables must match the scene's present instances; a difference means
    // the tables do not describe this scene.
    if (scene_.instance_tables().instance_count != scene_.num_instances()) {
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident instance lookup tables. No fallback was performed.");
    }
    // Zero means that the request has no Turbid domain, which leaves domain_ null. The two
    // messages are for a domain that is not resident and for more than one domain.
    const std::uint64_t id = physiology::joint_single_turbid_domain(
        q_, "OptiX joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.",
        "OptiX joint_thermo_physiology currently requires one resident Turbid domain. No fallback was performed.");
    if (id != 0) {
        domain_ = &scene_.turbid_tables().domains.find(id);
        resident_ = scene_.resident_turbid_domain_view(id);
    }
    // Clamped before the cast because a negative count would turn into a huge unsigned one: -1
    // would become 18446744073709551615 and pass every index check.
    n_primitives_ = static_cast<std::uint64_t>(std::max(scene_.n_primitives(), 0));
    n_instances_ = static_cast<std::uint64_t>(std::max(scene_.num_instances(), 0));
    areas_ = scene_.get_primitive_areas();
    // The areas are uploaded as one value per primitive, so a shorter list would let the kernels
    // read past its end.
    if (areas_.size() != n_primitives_) {
        throw std::runtime_error(
            "OptiX joint_thermo_physiology requires resident primitive areas. No fallback was performed.");
    }
}

void JointRun::stage_thermal_arrays() {
    // Mesh indices are tested ahead of the shared staging code so that a bad one is reported as
    // std::out_of_range, and before any terrain or instance error.
    for (const JointElement& e : q_.elements) {
        if (e.is(JointElementRepresentation::mesh) && e.local_index >= n_primitives_) {
            throw std::out_of_range("OptiX joint Mesh primitive index is outside the scene");
        }
    }
    // The terrain indices are checked here too: every one of them is written.
    const physiology::JointThermalArrays initial =
        physiology::joint_thermal_arrays(q_, n_primitives_, n_instances_,
                                         {q_.initial_temperature, q_.initial_temperature, q_.initial_temperature_sunlit,
                                          q_.initial_temperature_shaded, q_.sunlit_fraction},
                                         {"OptiX joint Mesh primitive index is outside the scene",
                                          "OptiX joint terrain primitive index is outside the scene",
                                          "OptiX joint Turbid instance is outside the scene"});
    const physiology::JointStagedThermalArrays& t = initial.staged;
    JointStagedThermalPublication& staged = r_.staged_thermal;
    staged.primitive_count = static_cast<std::uint32_t>(n_primitives_);
    staged.instance_count = static_cast<std::uint32_t>(n_instances_);
    // The order is a contract with trace, which picks the arrays by number: 0 and 1 are the
    // primitive arrays, 2 to 5 the instance arrays. A change here needs the same change in the
    // tags and in trace.
    const std::vector<float>* arrays[kJointThermalArrays] = {
        &t.primitive_temperature,       &t.primitive_emissivity,     &t.instance_temperature_sunlit,
        &t.instance_temperature_shaded, &t.instance_sunlit_fraction, &t.instance_emissivity};
    constexpr const char* tags[kJointThermalArrays] = {
        "joint staged primitive temperature",    "joint staged primitive emissivity",
        "joint staged sunlit temperature",       "joint staged shaded temperature",
        "joint staged instance sunlit fraction", "joint staged instance emissivity"};
    // Counts the uploads of this run, not the arrays: empty ones are passed over. If both
    // primitive arrays were empty, the first instance array would be upload 1.
    std::uint32_t counter = 0;
    for (std::size_t k = 0; k < kJointThermalArrays; ++k) {
        // These buffers belong to the result and not to list_, because they must outlive the run
        // to be adopted by the scene.
        stage_joint_thermal_upload(counter, scene_, staged.arrays[k], *arrays[k], tags[k]);
    }
    // A grey surface reflects the longwave it does not emit; the elements'
    // emissivities stay for the whole run.
    std::vector<float> reflectance(t.primitive_emissivity.size());
    for (std::size_t p = 0; p < reflectance.size(); ++p) {
        // The clamp keeps the reflectance between 0 and 1: an emissivity of 0.96 gives about 0.04,
        // and one of 1.2 gives 0 instead of a negative value.
        reflectance[p] = 1.0f - std::clamp(t.primitive_emissivity[p], 0.0f, 1.0f);
    }
    lw_reflectance_ = list_.upload(reflectance, "joint longwave reflectance");
}

void JointRun::upload_view() {
    JointDeviceView& v = view_;
    // Most columns have one row per element, but the terrain indices and the primitive areas have
    // lengths of their own, which is why the view carries separate counts.
    v.elements = list_.upload(q_.elements, "joint elements");
    v.domain_ids = list_.upload(q_.domain_ids, "joint domains");
    v.transport_medium_ids = list_.upload(q_.transport_medium_ids, "joint media");
    v.transport_instance_ids = list_.upload(q_.transport_instance_ids, "joint instances");
    v.terrain_primitive_indices = list_.upload(q_.terrain_primitive_indices, "joint terrain");
    v.primitive_areas = list_.upload(areas_, "joint primitive areas");
    const std::pair<const float**, const std::vector<float>*> columns[] = {
        {&v.emissivity, &q_.emissivity},
        {&v.sidedness, &q_.sidedness},
        {&v.sensible_derivative, &q_.sensible_derivative},
        {&v.latent_coefficient, &q_.latent_coefficient},
        {&v.ground_heat, &q_.ground_heat},
        {&v.ground_heat_fraction, &q_.ground_heat_fraction},
        {&v.absorbed_shortwave, &q_.absorbed_shortwave},
        {&v.absorbed_shortwave_sunlit, &q_.absorbed_shortwave_sunlit},
        {&v.absorbed_shortwave_shaded, &q_.absorbed_shortwave_shaded},
        {&v.apar, &q_.apar},
        {&v.apar_sunlit, &q_.apar_sunlit},
        {&v.apar_shaded, &q_.apar_shaded},
        {&v.leaf_width, &q_.leaf_width},
        {&v.stomata_sides, &q_.stomata_sides},
        {&v.aerodynamic_resistance, &q_.aerodynamic_resistance},
        {&v.vcmax25, &q_.vcmax25},
        {&v.jmax25, &q_.jmax25},
        {&v.rd25, &q_.rd25},
        {&v.ball_berry_slope, &q_.ball_berry_slope},
        {&v.ball_berry_intercept, &q_.ball_berry_intercept},
        {&v.quantum_yield, &q_.quantum_yield}};
    // Matched to the columns by position. The assertion below compares only the lengths, so a
    // swapped pair would compile and put the wrong name into an error text.
    constexpr const char* tags[] = {"joint emissivity",
                                    "joint sidedness",
                                    "joint sensible_derivative",
                                    "joint latent_coefficient",
                                    "joint ground_heat",
                                    "joint ground_heat_fraction",
                                    "joint absorbed_shortwave",
                                    "joint absorbed_shortwave_sunlit",
                                    "joint absorbed_shortwave_shaded",
                                    "joint apar",
                                    "joint apar_sunlit",
                                    "joint apar_shaded",
                                    "joint leaf_width",
                                    "joint stomata_sides",
                                    "joint aerodynamic_resistance",
                                    "joint vcmax25",
                                    "joint jmax25",
                                    "joint rd25",
                                    "joint ball_berry_slope",
                                    "joint ball_berry_intercept",
                                    "joint quantum_yield"};
    static_assert(std::size(columns) == std::size(tags));
    // Each pair holds the address of a pointer inside the view, so the assignment fills the view's
    // field directly.
    for (std::size_t k = 0; k < std::size(columns); ++k) *columns[k].first = list_.upload(*columns[k].second, tags[k]);
    v.formulation = list_.upload(q_.formulation, "joint formulation");

    const std::uint64_t n = q_.elements.size();
    // One block holds all slots, one slot after another with n floats each: element i of slot s
    // lies at s * n + i. With n = 3, element 2 of sunlit_fraction, slot 7, is float 23. Slots
    // without a seed start at zero.
    values_ = list_.cleared(n * kJointValueSlots * sizeof(float), "joint values", "joint values clear");
    v.values = static_cast<float*>(values_);
    // These four slots start from the request instead of zero, so the first pass already has
    // temperatures and sunlit fractions to work on. Each vector must hold n values, since the copy
    // takes n floats whatever its length.
    const std::pair<JointValueSlot, std::pair<const std::vector<float>*, const char*>> seeds[] = {
        {JointValueSlot::temperature, {&q_.initial_temperature, "joint temperature seed"}},
        {JointValueSlot::sunlit_fraction, {&q_.sunlit_fraction, "joint sunlit fraction seed"}},
        {JointValueSlot::temperature_sunlit, {&q_.initial_temperature_sunlit, "joint sunlit temperature seed"}},
        {JointValueSlot::temperature_shaded, {&q_.initial_temperature_shaded, "joint shaded temperature seed"}}};
    for (const auto& [slot, seed] : seeds) {
        tagged_cuda_check(cudaMemcpy(v.values + static_cast<std::uint64_t>(slot) * n, seed.first->data(),
                                     sizeof(float) * n, cudaMemcpyHostToDevice),
                          seed.second);
    }
    // At least one float, so a scene without instances still gets a real address. The buffer is
    // not cleared; trace hands it to the leaf launch as the instance radiance.
    v.instance_radiance = static_cast<float*>(
        list_.allocate(sizeof(float) * std::max<std::uint64_t>(n_instances_, 1), "joint instance radiance"));
    v.n_elements = static_cast<std::uint32_t>(n);
    v.n_terrain_primitives = static_cast<std::uint32_t>(q_.terrain_primitive_indices.size());
    v.n_primitives = static_cast<std::uint32_t>(n_primitives_);
    v.n_instances = static_cast<std::uint32_t>(n_instances_);
    // Zero owners goes together with the sentinels that solve passes when there is no domain.
    v.n_owners = domain_ != nullptr ? resident_.owner_count : 0;
    v.air_temperature = q_.air_temperature;
    v.co2 = q_.co2;
    v.relative_humidity = q_.relative_humidity;
    v.vapor_pressure = q_.vapor_pressure;
    v.pressure = q_.pressure;
    v.wind_speed = q_.wind_speed;
    v.damping = q_.damping;
    v.oxygen = q_.oxygen;
    status_ = static_cast<JointStatusDevice*>(list_.allocate(sizeof(JointStatusDevice), "joint status"));
}

void JointRun::prepare_turbid() {
    // Needs check_scene to have set domain_. It also refuses owner rows outside the domain before
    // the first launch.
    if (domain_ != nullptr) owners_ = joint_owner_tables(q_, *domain_, scene_.num_optical_turbid_media());
    // Each sentinel is one zeroed element, so the solve kernel gets a valid address for each
    // Turbid argument even when there is nothing behind it. They are made for every run, though
    // solve uses them only without a domain.
    sample_sentinel_ = static_cast<turbid::TurbidLeafAreaSample*>(list_.cleared(
        sizeof(turbid::TurbidLeafAreaSample), "joint Turbid sample sentinel", "joint Turbid sample sentinel clear"));
    owner_offset_sentinel_ = static_cast<std::uint64_t*>(list_.cleared(
        sizeof(std::uint64_t), "joint Turbid owner-offset sentinel", "joint Turbid owner-offset sentinel clear"));
    top_sentinel_ = static_cast<float*>(
        list_.cleared(sizeof(float), "joint Turbid top sentinel", "joint Turbid top sentinel clear"));
    bottom_sentinel_ = static_cast<float*>(
        list_.cleared(sizeof(float), "joint Turbid bottom sentinel", "joint Turbid bottom sentinel clear"));
}

void JointRun::trace() {
    // Counted before the launches, so a trace that throws is included.
    ++r_.transport_traces;
    const auto staged = r_.staged_thermal.addresses();
    const auto array = [&staged](std::size_t k) { return reinterpret_cast<float*>(staged[k]); };
    // Must come before the launches below, which read the same staged arrays. Array 1, the
    // primitive emissivity, is not passed and keeps its uploaded values.
    launch_publish_sources(view_, array(0), array(2), array(3), array(4), array(5));

    // The launches read the run's staged arrays in place of the scene's.
    SceneLaunchParams part;
    // Zeroed first, so a field that fill_launch_params does not set is 0 and not stack garbage.
    std::memset(static_cast<void*>(&part), 0, sizeof part);
    scene_.fill_launch_params(part);
    // These assignments have to follow fill_launch_params, or the scene's own addresses would
    // replace them.
    part.primitive_temperatures = staged[0];
    part.primitive_emissivities = staged[1];
    // Shifts the instance arrays past the two primitive ones: k = 0 takes staged[2], the sunlit
    // temperature, and k = 3 takes staged[5], the emissivity.
    for (std::size_t k = 0; k < 4; ++k) part.instance_turbid_thermal[k] = staged[2 + k];

    EnergyBalanceLaunchParams exchange;
    exchange.band_type = 1;
    exchange.n_samples = q_.rays_per_element;
    exchange.sky_lw_radiance = q_.sky_lw_radiance;
    exchange.two_sided = 1;
    exchange.lw_reflectance = reinterpret_cast<CUdeviceptr>(lw_reflectance_);
    exchange.lw_max_depth = q_.max_depth;
    // The result stays on the device and solve passes its top and bottom buffers straight to the
    // kernel. The extra argument makes this launch use the staged arrays set above.
    longwave_ = simulator_.run_energy_balance_device(scene_, exchange, &part);

    // Drops the addresses of the previous trace, so nothing old remains if this pass ends early or
    // throws.
    leaf_ = {};
    if (domain_ == nullptr) return;
    // The longwave pass has no direct sun. The request stores only the address, so this local has
    // to live until the launch below returns; one float is enough for one band.
    const float no_sun = 0.0f;
    TurbidLeafRrtRequest leaf;
    leaf.n = static_cast<std::int32_t>(resident_.sample_count);
    // Differs from n whenever an owner has no medium: n counts all resident samples, this only
    // those of active owners, 7 of 9 in the example of joint_owner_tables.
    leaf.n_active = static_cast<std::int32_t>(owners_.expanded_count);
    leaf.n_bands = 1;
    leaf.rays_per_sample = q_.rays_per_element;
    leaf.max_depth = q_.max_depth;
    leaf.sun_irradiance = &no_sun;
    leaf.sky_diffuse_radiance = owners_.sky_radiance.data();
    leaf.medium_reflectance = owners_.reflectance.data();
    leaf.medium_back_reflectance = owners_.back_reflectance.data();
    leaf.medium_transmittance = owners_.transmittance.data();
    leaf.thermal_mode = true;
    TurbidLeafRrtDeviceInputs device =
        resident_leaf_inputs(resident_.samples, resident_.owner_offsets, resident_.owner_count, owners_);
    // The launch and the element kernels share this buffer through the view, so the instance
    // radiance needs no trip over the host.
    device.instance_lw_radiance = reinterpret_cast<CUdeviceptr>(view_.instance_radiance);
    device.instance_emissivity = staged[5];
    leaf_ = simulator_.run_turbid_leaf_rrt_device(scene_, leaf, &part, &device);
}

physiology::JointIterationStatus JointRun::solve(JointStepMode mode) {
    const bool turbid = domain_ != nullptr;
    const auto floats = [](CUdeviceptr address) { return reinterpret_cast<const float*>(address); };
    const bool update = mode == JointStepMode::update;
    // Without a domain leaf_ holds no buffers, so the four Turbid arguments switch to the
    // sentinels together. They must stay in step with n_owners, which is 0 in that case.
    launch_solve_elements(
        view_, floats(longwave_.top), floats(longwave_.bottom), turbid ? floats(leaf_.top) : top_sentinel_,
        turbid ? floats(leaf_.bottom) : bottom_sentinel_,
        turbid ? reinterpret_cast<const turbid::TurbidLeafAreaSample*>(resident_.samples) : sample_sentinel_,
        turbid ? reinterpret_cast<const std::uint64_t*>(resident_.owner_offsets) : owner_offset_sentinel_, status_,
        update);
    JointStatusDevice status;
    status.converged = 1;
    // Only this small struct comes to the host after a solve; the element values stay on the
    // device until unpack_values.
    tagged_cuda_check(cudaMemcpy(&status, status_, sizeof status, cudaMemcpyDeviceToHost), "joint status download");
    ++r_.scalar_downloads;
    // Solves in any other mode still download a status but are not counted as iterations.
    if (update) ++r_.iteration_dispatches;
    return joint_iteration_status(status);
}

void JointRun::unpack_values() {
    const std::size_t n = q_.elements.size();
    std::vector<float> values(kJointValueSlots * n);
    tagged_cuda_check(cudaMemcpy(values.data(), values_, sizeof(float) * values.size(), cudaMemcpyDeviceToHost),
                      "joint final values download");
    // Runs before anything is copied out, so refused values never reach the publication.
    check_joint_element_values(values);
    physiology::JointThermalPublication& p = r_.publication;
    // The key chooses the publication's array through a member pointer, and k * n is where its
    // slot begins. With n = 3, key 2 (gs) takes floats 6 to 8.
    for (std::size_t k = 0; k < std::size(kSlotKeys); ++k) {
        const auto first = values.begin() + static_cast<std::ptrdiff_t>(k * n);
        (p.*physiology::joint_packed_array(kSlotKeys[k])).assign(first, first + static_cast<std::ptrdiff_t>(n));
    }
    const std::size_t formulation = static_cast<std::size_t>(JointValueSlot::formulation) * n;
    p.formulation.resize(n);
    // The device block is all floats, so the formulation code travels as one; small whole numbers
    // survive that exactly and the cast restores the byte.
    for (std::size_t i = 0; i < n; ++i) p.formulation[i] = static_cast<std::uint8_t>(values[formulation + i]);
    p.environment_fingerprint = q_.environment_fingerprint;
    p.ground_heat = q_.ground_heat;
}

void JointRun::derive_turbid_state() {
    const turbid::TurbidSceneTables& tables = scene_.turbid_tables();
    const std::uint64_t state_id = tables.states.indexed_state_id(domain_->domain_id);
    // A domain without an indexed state is no error: the run ends without a derived state or
    // token.
    if (state_id == 0) return;
    const turbid::TurbidState& radiation = turbid::resolve_state_source(tables.states, state_id, tables.domains);
    // The derived state is built on the radiation values, so a state of another stage is refused.
    if (!turbid::is_turbid_stage(radiation.token.stage, turbid::TurbidWorkflowStage::radiation)) {
        throw std::invalid_argument("OptiX joint Turbid state requires resident radiation");
    }
    const ResidentTurbidStateView values = scene_.resident_turbid_state_view(radiation.token);
    if (values.values == 0) {
        throw std::runtime_error(
            "OptiX joint Turbid state requires resident radiation device values. No fallback was performed.");
    }
    const auto n = static_cast<std::uint32_t>(q_.elements.size());
    // Turns the element-to-owner relation round: rows[owner] is the element's index. n is never a
    // valid index and marks an owner not yet found. With n = 4, element 1 on owner 1 and element 3
    // on owner 0, rows becomes {3, 1}.
    std::vector<std::uint32_t> rows(resident_.owner_count, n);
    for (std::uint32_t i = 0; i < n; ++i) {
        if (q_.elements[i].is(JointElementRepresentation::turbid)) rows[q_.elements[i].local_index] = i;
    }
    // A leftover n would be read as an element index, by the kernel and by the formulation loop
    // below, and would point one past the end.
    if (std::find(rows.begin(), rows.end(), n) != rows.end()) {
        throw std::invalid_argument("OptiX joint request does not cover every resident Turbid owner");
    }
    const std::uint32_t* device_rows = list_.upload(rows, "joint owner rows");
    const std::uint32_t samples = resident_.sample_count;
    // The sample count is widened before the multiplication, so the byte count is worked out in 64
    // bits.
    void* state = list_.allocate(std::uint64_t{samples} * kStateValueBytes, "joint resident physiology values");
    // Ownership moves before the launch, so if a later step throws, the result frees the buffer.
    // The raw pointer stays usable because only the owner changes, not the memory.
    r_.turbid_state_values = list_.hand_over(state);
    void* convergence =
        list_.allocate(std::uint64_t{samples} * sizeof(std::uint32_t), "joint resident physiology convergence");
    r_.turbid_convergence = list_.hand_over(convergence);
    launch_assemble_turbid_state(reinterpret_cast<const float*>(values.values), view_.values, view_.apar_sunlit,
                                 view_.apar_shaded, reinterpret_cast<const std::uint64_t*>(resident_.owner_offsets),
                                 device_rows, samples, resident_.owner_count, n, static_cast<float*>(state),
                                 static_cast<std::uint32_t*>(convergence));

    physiology::JointThermalPublication& p = r_.publication;
    std::vector<std::uint8_t> formulation;
    formulation.reserve(rows.size());
    // Reorders the codes from element order to owner order. It needs the formulation that
    // unpack_values stored and the check above that no row is still n.
    for (const std::uint32_t i : rows) formulation.push_back(p.formulation[i]);
    // Publishing works on a copy of the scene's store, which leaves the scene as it was. The new
    // token is therefore known only to the copy kept in the result.
    r_.staged_store = tables.states;
    r_.first_token = r_.staged_store.publish_device_static_physiology_state(
        *domain_, 4, radiation.token, std::move(formulation), q_.environment_fingerprint);
    p.turbid_state_tokens.push_back({domain_->domain_id, r_.first_token});
}

// The steps depend on their order: the checks set the counts and the domain, staging creates the
// arrays that trace reads, and the view and the Turbid tables must exist before the first pass.
// Any step may throw; what the run still lists is then freed with the object.
void JointRun::run() {
    check_scene();
    stage_thermal_arrays();
    upload_view();
    prepare_turbid();
    // The shared loop decides when to trace, when to solve and when to stop; this backend only
    // supplies the two passes.
    physiology::JointIterationSummary summary = physiology::run_joint_iterations(
        q_.max_iterations, q_.convergence_tolerance, q_.energy_tolerance, q_.physiology_tolerance, [this] { trace(); },
        [this](JointStepMode mode) { return solve(mode); });
    // Comes before the closing step and derive_turbid_state, because the latter reads the
    // formulation from the publication.
    unpack_values();
    // Drawn for every run, converged or not, as every module does.
    physiology::close_joint_publication(r_.publication, std::move(summary), q_.environment_fingerprint);
    // An unconverged run still returns its values, but no Turbid state is built from them.
    if (domain_ != nullptr && r_.publication.converged != 0) derive_turbid_state();

    // Moves the whole value block to the result, so the slots stay on the device after the run
    // instead of being freed with list_.
    r_.generation = list_.hand_over(values_);
    // Reads the staged arrays as the run left them, so the publication shows those values and not
    // the initial ones.
    r_.thermal = scene_.staged_joint_thermal_snapshot(r_.staged_thermal);
    physiology::JointThermalPublication& p = r_.publication;
    p.primitive_temperature = r_.thermal.primitive_temperature;
    p.primitive_emissivity = r_.thermal.primitive_emissivity;
    p.instance_emissivity = r_.thermal.instance_emissivity;
    // Instances without a Turbid element keep the air temperature. With air at 298, three
    // instances and one Turbid element of 301 on instance 1, the result is {298, 301, 298}.
    p.instance_temperature.assign(n_instances_, q_.air_temperature);
    for (std::size_t i = 0; i < q_.elements.size(); ++i) {
        if (q_.elements[i].is(JointElementRepresentation::turbid)) {
            p.instance_temperature[q_.transport_instance_ids[i]] = p.temperature[i];
        }
    }
}

}  // namespace

void stage_joint_thermal_upload(std::uint32_t& counter, SceneManager& scene, DeviceCopy& out,
                                const std::vector<float>& host, const char* tag) {
    // An empty array leaves out untouched and does not advance the counter.
    if (host.empty()) return;
    ++counter;
    // Compared before cudaMalloc, so a hit leaves nothing to free for this array. The target is
    // cleared before the throw, so the next run is not stopped by it again.
    if (counter == scene.joint_thermal_stage_allocation_target()) {
        scene.take_joint_thermal_stage_allocation_target();
        throw std::runtime_error("Injected OptiX joint thermal staged allocation failure");
    }
    void* address = nullptr;
    tagged_cuda_check(cudaMalloc(&address, sizeof(float) * host.size()), tag);
    // Recorded before the copy, so if the copy fails the buffer already belongs to the caller's
    // result and is freed with it.
    out.address = reinterpret_cast<CUdeviceptr>(address);
    out.count = host.size();
    tagged_cuda_check(cudaMemcpy(address, host.data(), sizeof(float) * host.size(), cudaMemcpyHostToDevice), tag);
}

void run_joint_thermo_physiology(JointThermoPhysiologyResult& result, Simulator& simulator, SceneManager& scene,
                                 const JointThermoPhysiologyRequest& request) {
    // The temporary lives until the end of this statement, so the run's own buffers are freed
    // before the caller goes on, whether run returns or throws.
    JointRun(result, simulator, scene, request).run();
}

}  // namespace orvik::optix
