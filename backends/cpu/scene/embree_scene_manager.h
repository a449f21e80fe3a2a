// EmbreeSceneManager: the scene object of _trace_cpu.
//
// It is the backend-neutral SceneDescription plus an Embree accelerator: its
// own device, one Embree scene per mesh and a top-level scene of instances,
// made at build(), or, where every instance is the identity, one flat scene
// of the instances' triangles (geometry id = instance index). Python owns it;
// the device and every Embree scene are released with it.
//
// Queries (embree_scene_queries.cpp) only read the scene and may run on any
// number of threads at once. Embree reports a preliminary hit; expand_hit
// turns it into the full record over the scene's tables.
#pragma once

#include "backends/cpu/scene/embree_tracer.h"
#include "core/shading/expand_hit.h"
#include "core/device/constants.h"
#include "core/device/vec3.h"
#include "core/ray_query.h"
#include "core/scene/scene_description.h"
#include "physiology/joint_result.h"
#include "turbid/commit_checkpoint.h"
#include "turbid/domain_residency.h"
#include "turbid/field_lookup.h"
#include "turbid/field_residency.h"
#include "turbid/state_reduction.h"
#include "turbid/state_residency.h"

#include <embree4/rtcore.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvik::embree {

struct EmbreeJointThermoPhysiologyResult;

class EmbreeSceneManager : public SceneDescription {
public:
    // Creates the Embree device; throws std::runtime_error "Failed to create
    // Embree device" when Embree cannot.
    EmbreeSceneManager();
    ~EmbreeSceneManager() override;

    // SceneDescription::build; a scene without meshes or instances is
    // refused first, as its twins refuse it, with std::runtime_error "Scene
    // is empty, nothing to build".
    void build();

    // Returns true when the last build found a mesh bounding a homogeneous
    // medium: every scene was then built robust, with argument filters on
    // the medium-boundary geometry.
    bool has_homogeneous_boundary() const { return has_homogeneous_boundary_; }
    // Returns the Embree flags of the last build's top-level scene
    // (RTC_SCENE_FLAG_NONE before the first build).
    RTCSceneFlags top_scene_flags() const;
    // Returns the Embree flags of mesh `mesh`'s scene of the last build (of
    // its geometry's scene in a flat build); throws std::out_of_range
    // "invalid vector subscript" outside them.
    RTCSceneFlags mesh_scene_flags(size_t mesh) const;

    // Returns the scene's own Embree device.
    RTCDevice device() const { return device_; }
    // Returns the committed top-level scene of the last build (null before
    // it), for queries that call Embree directly.
    RTCScene top_level_scene() const { return top_scene_; }
    // Returns the tracer of the last build over the current media tables,
    // valid while the scene is unchanged.
    EmbreeTracer tracer() const;

    // --- Queries (thread-safe on a built scene; distances in units of the
    // direction's length) ---

    // Returns what Embree reports of the closest hit between tmin and tmax
    // (primitive -1 on a miss). With skip_near_boundaries the ray starts
    // kRayStart behind origin and medium boundaries met within kRayStart of
    // origin are passed over; t is then measured from that earlier start.
    PreliminaryHit intersect_preliminary(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                         bool skip_near_boundaries) const;
    // Returns the closest hit between tmin and tmax, expanded; see
    // intersect_preliminary.
    ClosestHit intersect_closest(Vec3f origin, Vec3f direction, float tmin, float tmax,
                                 bool skip_near_boundaries) const;
    // Returns true when anything lies between kRayStart and distance.
    bool occluded(Vec3f origin, Vec3f direction, float distance) const;
    // Returns one hit per ray, in input order, tracing on num_threads
    // threads (0: default_thread_count()). Throws
    // std::runtime_error "Embree: build the scene before tracing rays" on an
    // unbuilt scene, whatever the number of rays.
    std::vector<ClosestHit> trace_closest(const std::vector<QueryRay>& rays, unsigned num_threads = 0) const;
    // As above, writing hit i into row i of the columns.
    void trace_closest(const std::vector<QueryRay>& rays, const ClosestHitColumns& out, unsigned num_threads = 0) const;

    // --- Turbid host tables (embree_turbid_tables.cpp) ---

    // Arms the one-shot failure of the Turbid commit checkpoint named stage,
    // replacing any armed one; an empty or unused name never fires.
    void set_turbid_commit_failure(std::string stage) { turbid_checkpoints_.arm(std::move(stage)); }
    // Throws std::runtime_error "Injected Embree Turbid commit failure: " +
    // stage, once, when stage is armed.
    void check_turbid_commit_failure(std::string_view stage) { turbid_checkpoints_.check(stage); }
    // Makes the staged registry the scene's: the listed domains (each once)
    // get their residency entries, a new buffer generation where the
    // resident revision changed, and every other entry goes. Fails before
    // anything changes (a stale id, a repeated id, an armed checkpoint);
    // afterwards staged holds nothing the caller may use.
    void commit_turbid_domains(turbid::TurbidDomainRegistry& staged, std::span<const std::uint64_t> domain_ids);
    // The residency entries by ascending domain id and the domain counters.
    turbid::TurbidDomainResidencyReport turbid_domain_residency() const;

    // Makes the staged store the scene's, with a StateField catalogue
    // rebuilt from it. Every id that both stores hold must resolve in both
    // against the live domains; a new id or a changed state revision counts
    // one generation. Fails before anything changes (a catalogue refusal, a
    // state that does not resolve, an armed "derived_prune_stage");
    // afterwards staged holds nothing the caller may use.
    void commit_turbid_states(turbid::TurbidStateStore& staged);
    // --- Joint thermo-physiology publication (joint_publication.cpp) ---

    // Installs a converged, validated joint result: the thermal arrays, slot
    // 0 with the primitive temperatures, the derived Turbid states with
    // their catalogue and fields, and a copy of the publication record. All
    // is staged first and swapped in after the checkpoints
    // "derived_prune_stage" (only with derived states) and
    // "joint_before_publish"; a failure leaves the scene as it was.
    void publish_joint_result(EmbreeJointThermoPhysiologyResult& result);
    void publish_joint_state_fields(const physiology::JointThermalPublication& publication,
                                    physiology::JointStagedThermalArrays& thermal, turbid::TurbidStateStore& staged,
                                    bool has_turbid_states);
    // The record of the last published joint result (state id 0 before one).
    const physiology::JointThermalPublication& joint_publication() const { return joint_publication_; }
    // Whether a published result's temperatures are held.
    bool has_joint_values() const { return !joint_publication_.temperature.empty(); }
    // The one-shot result fault of the next joint run: stores kind + 1 (a
    // kind of 255 stores 0, which arms nothing); taking it resets it.
    void arm_joint_result_fault(std::uint8_t kind) { joint_faults_.arm_result_fault(kind); }
    std::uint8_t take_joint_result_fault() { return joint_faults_.take_result_fault(); }

    // The states by ascending id, each resolved (its buffer generation is
    // its revision), the state counters and the catalogue's hash and rows.
    turbid::TurbidStateResidencyReport turbid_state_residency() const;
    // Advanced by the callers that hand reductions and sample values out.
    void count_turbid_aggregate_download() { ++turbid_state_counters_.aggregate_download_count; }
    void count_turbid_sample_download() { ++turbid_state_counters_.sample_download_count; }

    // Makes the staged field registry the scene's. Every id that both
    // registries hold must resolve in both against the live domains and
    // states; a new id or a changed field revision counts one generation.
    // Fails before anything changes (a field that does not resolve, an
    // armed "field_table_stage", "field_table_replace" or "field_removal");
    // afterwards staged holds nothing the caller may use.
    void commit_turbid_fields(turbid::TurbidFieldRegistry& staged);
    // The fields by ascending id, each resolved (its buffer generation is
    // its revision), and the field counters.
    turbid::TurbidFieldResidencyReport turbid_field_residency() const;
    // The channel of the resident field at each of `rows` points and leaf
    // normals (3 floats each): the owner that contains the point (or the
    // one selectors[i] names, when selectors is not null), its deepest cell
    // there and the nearest ancestor with leaf area in the normal's bin.
    // Changes nothing. The token is resolved once, before any point and
    // also for none: the stale-field error when it no longer resolves, then
    // the owner choice's and lookup's refusals.
    std::vector<turbid::TurbidFieldLookupResult> lookup_resident_turbid_field(
        const turbid::TurbidFieldToken& token, const float* positions, const float* normals, std::size_t rows,
        turbid::TurbidFieldChannel channel, const turbid::TurbidFieldOwnerSelector* selectors) const;
    // The host field is the resident copy: what a device backend would
    // download from its buffers.
    double download_turbid_field_integrated_source(const turbid::TurbidField& field) const {
        return field.integrated_source;
    }
    std::pair<std::vector<float>, std::vector<float>> download_turbid_field_sources(
        const turbid::TurbidField& field) const {
        return {field.spectral_source_front, field.spectral_source_back};
    }

    // --- Turbid state reduction (turbid_state_reduction.cpp) ---

    // One group per owner of the token's domain, in owner order, with the
    // leaf-area-weighted moments of each field in list order, summed in
    // double in sample order. Resolves the token in store against domains
    // and checks the state's default aggregation first. std::invalid_argument
    // "Turbid aggregation fields cannot be empty" before anything else.
    std::vector<turbid::TurbidStateGroup> reduce_resident_turbid_state(
        const turbid::TurbidStateStore& store, const turbid::TurbidStateToken& token,
        const turbid::TurbidDomainRegistry& domains, std::span<const turbid::TurbidStateField> fields) const;
    // p_sun and each field's sunlit and shaded values at the sample
    // positions, in the given orders; std::out_of_range past the state.
    turbid::TurbidStateSampleDownload download_turbid_state_samples(
        const turbid::TurbidState& state, std::span<const std::uint64_t> indices,
        std::span<const turbid::TurbidStateField> fields) const;

protected:
    void build_accelerator() override;
    void refit_accelerator(std::span<const size_t> changed_instances) override;

private:
    // A state commit up to its checkpoint: the catalogue and fields of the
    // staged store and the generations it costs.
    struct StagedTurbidStateCommit {
        std::unique_ptr<turbid::StateFieldCatalog> catalog;
        turbid::TurbidFieldRegistry fields;
        std::uint64_t new_generations = 0;
    };
    StagedTurbidStateCommit stage_turbid_state_commit(const turbid::TurbidStateStore& staged) const;
    // Swaps the staged store and the commit in; cannot fail.
    void apply_turbid_state_commit(turbid::TurbidStateStore& staged, StagedTurbidStateCommit& commit);

    void release_embree_scenes();
    // Runs the batch query, calling sink(i, hit) for every ray on the worker
    // threads.
    template <class Sink>
    void for_each_closest_hit(const std::vector<QueryRay>& rays, unsigned num_threads, const Sink& sink) const;

    RTCDevice device_ = nullptr;
    RTCScene top_scene_ = nullptr;
    std::vector<RTCScene> mesh_scenes_;  // empty in a flat build
    std::vector<RTCSceneFlags> mesh_scene_flags_;
    bool flat_ = false;
    std::vector<uint32_t> instance_geometry_ids_;
    // The mesh and instance tables the Embree scenes were made from.
    HitTables hit_tables_;
    bool has_homogeneous_boundary_ = false;

    std::unordered_map<std::uint64_t, turbid::TurbidDomainResidency> turbid_domain_residency_;  // by domain id
    turbid::TurbidDomainCounters turbid_domain_counters_;
    turbid::TurbidStateCounters turbid_state_counters_;
    turbid::TurbidFieldCounters turbid_field_counters_;
    turbid::TurbidCommitCheckpoints turbid_checkpoints_{"Injected Embree Turbid commit failure: "};
    physiology::JointThermalPublication joint_publication_;
    physiology::JointFaultInjection joint_faults_;
};

}  // namespace orvik::embree
