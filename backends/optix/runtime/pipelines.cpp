// The pipeline catalogue of the Simulator: which modules each mode loads,
// which programs become groups, how they are linked and their stack sizes.
// A build that fails destroys what it made, so nothing is lost and the next
// launch of the mode builds it again.
#include <string_view>
#include <vector>

#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/pipeline_stacks.h"
#include "backends/optix/runtime/simulator.h"

namespace orvik::optix {

// The handles one build made into Simulator members; unless the build
// commits, they are destroyed (pipelines, then groups, then modules) and
// their members cleared.
class BuildScope {
public:
    BuildScope() = default;
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;
    // Runs on unwinding too, when a step between the first ensure call and commit() throws. Groups
    // and modules go in reverse order of creation, and groups before modules because a group is
    // made from a module. Clearing the member through the stored pointer matters as much as the
    // destroy call: the ensure methods take a non-null slot as already built, so a stale handle
    // would be reused by the next build.
    ~BuildScope() {
        if (committed_) return;
        for (OptixPipeline* p : pipelines_) {
            optix_table().optixPipelineDestroy(*p);
            *p = nullptr;
        }
        for (auto g = groups_.rbegin(); g != groups_.rend(); ++g) {
            optix_table().optixProgramGroupDestroy(**g);
            **g = nullptr;
        }
        for (auto m = modules_.rbegin(); m != modules_.rend(); ++m) {
            optix_table().optixModuleDestroy(**m);
            **m = nullptr;
        }
    }
    // Keeps the address of the member, not the handle, so the slot must stay in place for the life
    // of the scope. A slot that was already filled is not recorded, which is why a failed build
    // leaves the handles of earlier builds alone.
    void made(OptixModule& slot) { modules_.push_back(&slot); }
    void made(OptixProgramGroup& slot) { groups_.push_back(&slot); }
    void made(OptixPipeline& slot) { pipelines_.push_back(&slot); }
    // Only sets a flag, so it has to follow the last step that can throw; anything failing after
    // it would leave its handles in the members.
    void commit() { committed_ = true; }

private:
    std::vector<OptixModule*> modules_;
    std::vector<OptixProgramGroup*> groups_;
    std::vector<OptixPipeline*> pipelines_;
    bool committed_ = false;
};

namespace {

struct DepthPair {
    // Becomes maxTraceDepth in link_pipeline, while graph is passed later with the stack sizes.
    // The optical pair {2, 3} thus links with a trace depth of 2 and sets a traversable graph
    // depth of 3.
    unsigned int trace;
    unsigned int graph;
};
constexpr DepthPair kOpticalDepths{2, 3};
constexpr DepthPair kEnergyBalanceDepths{1, 1};
constexpr DepthPair kMicrowaveDepths{2, 1};

struct BackwardRow {
    // The program file's name without its extension. The pipeline tag only labels errors, but the
    // stack tag also selects the stack size, so changing it can change the memory the pipeline
    // gets.
    const char* module;
    const char* pipeline_tag;
    const char* stack_tag;
};

// Indexed directly by the kBackward slot constants, so the rows must stand in the order of those
// constants. A missing row would still compile and leave null names at the end. Rows may share
// tags: the sampled and reconstructed ones all report as pipeline_backward, so an error with that
// tag does not tell which module was being linked.
constexpr BackwardRow kBackwardRows[kBackwardSlots] = {
    {"backward_optical_passive_sampled", "pipeline_backward", "stack_backward"},
    {"backward_optical_reflected_sampled", "pipeline_backward", "stack_backward"},
    {"backward_optical_reflected_reconstructed", "pipeline_backward", "stack_backward"},
    {"backward_optical_sif_state", "pipeline_backward_state_sif", "stack_backward_state_sif"},
    {"backward_optical_thermal", "pipeline_backward_thermal", "stack_backward_thermal"},
    {"backward_optical_thermal_sampled", "pipeline_backward", "stack_backward"},
    {"backward_optical", "pipeline_backward_dynamic", "stack_backward_dynamic"},
    {"backward_optical_turbid", "pipeline_backward_dynamic_turbid", "stack_backward_dynamic_turbid"},
    {"backward_optical_turbid_diffuse", "pipeline_backward_dynamic_turbid_diffuse",
     "stack_backward_dynamic_turbid_diffuse"},
    {"backward_optical_diffuse", "pipeline_backward_dynamic_diffuse", "stack_backward_dynamic_diffuse"},
};

// Names of a mode with a constant variant: [0] general, [1] constant.
struct VariantNames {
    // All three arrays are read with the same index, constant ? 1 : 0, which also picks the
    // module, group and pipeline members of the variant.
    const char* module[2];
    const char* pipeline_tag[2];
    const char* stack_tag[2];
};

constexpr VariantNames kForwardNames{{"forward_optical", "forward_optical_constant"},
                                     {"pipeline_forward", "pipeline_forward_constant"},
                                     {"stack_forward", "stack_forward_constant"}};
constexpr VariantNames kFluxNames{{"forward_flux", "forward_flux_constant"},
                                  {"pipeline_flux", "pipeline_flux_constant"},
                                  {"stack_flux", "stack_flux_constant"}};
constexpr VariantNames kLidarNames{{"time_resolved_active", "time_resolved_active_constant"},
                                   {"pipeline_lidar", "pipeline_lidar_constant"},
                                   {"stack_lidar", "stack_lidar_constant"}};
constexpr VariantNames kEbMeshNames{{"energy_balance_radiation_mesh", "energy_balance_radiation_mesh_constant"},
                                    {"pipeline_eb_mb_mesh", "pipeline_eb_mb_mesh_constant"},
                                    {"stack_eb_mb_mesh", "stack_eb_mb_mesh_constant"}};

// The pipelines whose ray generations keep more than the default at a trace
// (region stacks, walk and photon state, spectra in registers). Each size is
// half as much again as the most the emulator saw a ray generation of the
// pipeline hold at a trace (host frames: the device's are laid out
// otherwise, hence the margin), to the KiB above; a pipeline not measured
// takes the size of the one whose body it shares. The measures (bytes):
// backward 5712, thermal 5440, dynamic 2960, turbid 6368, turbid diffuse
// 5568, diffuse 3232; forward 6288, constant 5936; flux 6000, constant 5312;
// LiDAR 4736, constant 3536; single-band 6480; multiband turbid 7296, mesh
// constant 6368; leaf transfer 6128; four-component 2160 and microwave 1184
// stay within the default.
struct StackRow {
    // A string_view, so that the lookup compares the text of the tags and not the addresses of two
    // literals.
    std::string_view stack_tag;
    unsigned int bytes;
};
// Worked example for stack_backward: 5712 measured bytes and half again make 8568, which rounds up
// to 9 KiB, 9216. For stack_lidar, 4736 gives 7104 and so 7168. A ray generation that starts to
// hold more across a trace needs its row raised by the same rule.
constexpr StackRow kLargerStacks[] = {
    {"stack_backward", 9216},
    {"stack_backward_state_sif", 9216},  // the static body of stack_backward
    {"stack_backward_thermal", 8192},
    {"stack_backward_dynamic", 5120},
    {"stack_backward_dynamic_turbid", 10240},
    {"stack_backward_dynamic_turbid_diffuse", 9216},
    {"stack_backward_dynamic_diffuse", 5120},
    {"stack_forward", 10240},
    {"stack_forward_constant", 9216},
    {"stack_flux", 9216},
    {"stack_flux_constant", 8192},
    {"stack_lidar", 7168},
    {"stack_lidar_constant", 6144},
    {"stack_eb", 10240},
    {"stack_eb_mb", 11264},
    {"stack_eb_mb_mesh", 10240},  // the body of stack_eb_mb_mesh_constant
    {"stack_eb_mb_mesh_constant", 10240},
    {"stack_tvl", 9216},
};

}  // namespace

// Takes the first exact match. An unlisted tag is not an error: stack_mw, stack_mw_active and
// stack_four_component get 4096 this way, and so would a misspelt or renamed tag, without any
// message.
unsigned int pipeline_continuation_stack(std::string_view stack_tag) {
    for (const StackRow& row : kLargerStacks) {
        if (row.stack_tag == stack_tag) return row.bytes;
    }
    return kContinuationStackBytes;
}

// Safe to repeat: once the shared programs exist it does nothing, and after a failed attempt it
// tries again, because initialized_ is still false.
void Simulator::init() {
    if (!initialized_) create_shared_programs();
}

// Called by the build methods before they make anything of their own, so a mode can be built
// without init() having been called.
void Simulator::ensure_shared_programs() {
    if (!initialized_) create_shared_programs();
}

void Simulator::create_shared_programs() {
    // Filled in before the first module is created, because create_module compiles with these
    // options and link_pipeline passes the same ones. OptiX expects the modules and the pipeline
    // to agree on them, so they must not change while any module built with them is in use.
    pipeline_compile_options_ = {};
    pipeline_compile_options_.usesMotionBlur = 0;
    pipeline_compile_options_.traversableGraphFlags = OPTIX_TRAVERSABLE_GRAPH_FLAG_ALLOW_ANY;
    // Upper limit for the payload registers of each trace in all modules; a device program that
    // passes more than two values needs this raised.
    pipeline_compile_options_.numPayloadValues = 2;
    // Two is what the barycentrics of the built-in triangle intersection take.
    pipeline_compile_options_.numAttributeValues = 2;
    pipeline_compile_options_.exceptionFlags = 0;  // OPTIX_EXCEPTION_FLAG_NONE
    // Must match the name of the launch parameter variable in the device programs, since OptiX
    // binds the parameters by this name.
    pipeline_compile_options_.pipelineLaunchParamsVariableName = "params";
    pipeline_compile_options_.usesPrimitiveTypeFlags = 0;

    BuildScope scope;
    ensure_module(scope, hit_module_, "optical_hit");
    ensure_module(scope, miss_module_, "optical_miss");
    // No tag is given for the shared groups, so a failure to create one is reported under its
    // entry name.
    ensure_group(scope, miss_radiance_group_, OPTIX_PROGRAM_GROUP_KIND_MISS, miss_module_, "__miss__radiance");
    ensure_group(scope, miss_shadow_group_, OPTIX_PROGRAM_GROUP_KIND_MISS, miss_module_, "__miss__shadow");
    ensure_group(scope, hit_radiance_group_, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, hit_module_, "__closesthit__radiance");
    ensure_group(scope, hit_shadow_group_, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, hit_module_, "__closesthit__shadow");
    scope.commit();
    // Set only after every shared handle exists. If a step above throws, the scope clears what was
    // made and the next call starts over.
    initialized_ = true;
}

OptixProgramGroup Simulator::create_raygen_group(OptixModule module, const char* entry, const char* tag) {
    return create_program_group(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module, entry, tag);
}

// Puts the module and entry into the part of the descriptor that belongs to the kind. Hit groups
// may also get an any-hit program, chosen by the closest-hit entry name, so renaming such an entry
// on the device side without changing this method would drop its any-hit program silently.
OptixProgramGroup Simulator::create_program_group(OptixProgramGroupKind kind, OptixModule module, const char* entry,
                                                  const char* tag) {
    OptixProgramGroupDesc desc{};
    desc.kind = kind;
    if (kind == OPTIX_PROGRAM_GROUP_KIND_HITGROUP) {
        desc.hitgroup.moduleCH = module;
        desc.hitgroup.entryFunctionNameCH = entry;
        // Only the radiance group gets the medium boundary any-hit; __closesthit__shadow and
        // __closesthit__mw_radiance match neither name and are built with closest-hit alone. The
        // any-hit comes from the same module, which must define both entries.
        if (std::string_view(entry) == "__closesthit__radiance") {
            desc.hitgroup.moduleAH = module;
            desc.hitgroup.entryFunctionNameAH = "__anyhit__medium_boundary";
        } else if (std::string_view(entry) == "__closesthit__eb_rrt") {
            // The base energy balance module and both mesh variants pass this closest-hit entry,
            // so each of those modules has to define __anyhit__eb_rrt as well.
            desc.hitgroup.moduleAH = module;
            desc.hitgroup.entryFunctionNameAH = "__anyhit__eb_rrt";
        }
    } else if (kind == OPTIX_PROGRAM_GROUP_KIND_MISS) {
        desc.miss = {module, entry};
    } else {
        // Any kind other than hit group and miss is filled in as a ray generation, so a further
        // kind would need a branch of its own.
        desc.raygen = {module, entry};
    }
    OptixProgramGroupOptions options{};
    char log[4096];
    size_t log_size = sizeof log;
    OptixProgramGroup group = nullptr;
    optix_check(optix_table().optixProgramGroupCreate(context_->context(), &desc, 1, &options, log, &log_size, &group),
                tag != nullptr ? tag : entry);
    return group;
}

// Reads and compiles the program file only when the slot is empty. If loading or compiling throws,
// the assignment never happens and the slot stays null, ready for another attempt.
void Simulator::ensure_module(BuildScope& scope, OptixModule& slot, const char* name) {
    if (slot != nullptr) return;
    slot = create_module(load_program_source(name), name);
    scope.made(slot);
}

// A filled slot is kept without comparing kind, module or entry, so callers must pass the same
// ones for a given slot each time.
void Simulator::ensure_group(BuildScope& scope, OptixProgramGroup& slot, OptixProgramGroupKind kind, OptixModule module,
                             const char* entry, const char* tag) {
    if (slot != nullptr) return;
    slot = create_program_group(kind, module, entry, tag);
    scope.made(slot);
}

// Creates the pipeline, then sets its stack sizes, and returns a handle that is complete or throws
// with nothing left behind. The groups must already exist; their order in the list does not choose
// the programs at launch, the shader binding table does.
OptixPipeline Simulator::link_pipeline(const std::vector<OptixProgramGroup>& groups, unsigned int trace_depth,
                                       unsigned int graph_depth, const char* pipeline_tag, const char* stack_tag) {
    OptixPipelineLinkOptions link{};
    link.maxTraceDepth = trace_depth;
    char log[4096];
    size_t log_size = sizeof log;
    OptixPipeline pipeline = nullptr;
    optix_check(optix_table().optixPipelineCreate(context_->context(), &pipeline_compile_options_, &link, groups.data(),
                                                  static_cast<unsigned int>(groups.size()), log, &log_size, &pipeline),
                pipeline_tag);
    // The two zeros are the direct callable stacks, as no callable programs are linked here. The
    // continuation size comes from the stack tag, so the tag must be the one listed for this
    // pipeline.
    const OptixResult stack =
        optix_table().optixPipelineSetStackSize(pipeline, 0, 0, pipeline_continuation_stack(stack_tag), graph_depth);
    // The new pipeline is still held only by a local variable and no BuildScope knows it, so it
    // has to be destroyed here before optix_check reports the failure.
    if (stack != OPTIX_SUCCESS) {
        optix_table().optixPipelineDestroy(pipeline);
        optix_check(stack, stack_tag);
    }
    return pipeline;
}

// Common path of the backward, forward, flux, LiDAR and four-component builds. The pipeline handle
// doubles as the ready mark, so it is assigned last. A second ray generation is optional, comes
// from the same module and needs second_entry with it.
void Simulator::build_optical_pipeline(OptixModule& module, OptixProgramGroup& raygen, const char* module_name,
                                       const char* entry, OptixPipeline& pipeline, const char* pipeline_tag,
                                       const char* stack_tag, OptixProgramGroup* second_raygen,
                                       const char* second_entry) {
    if (pipeline != nullptr) return;
    // Done before this build's scope opens: the shared programs are committed by their own scope
    // and survive if the rest of this build fails.
    ensure_shared_programs();
    BuildScope scope;
    ensure_module(scope, module, module_name);
    ensure_group(scope, raygen, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module, entry);
    std::vector<OptixProgramGroup> groups{raygen};
    if (second_raygen != nullptr) {
        ensure_group(scope, *second_raygen, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module, second_entry);
        groups.push_back(*second_raygen);
    }
    // The same four groups go into each pipeline built here, which lets the tables of these modes
    // share the miss and hit records of optical_sbt_template_ and differ only in the ray
    // generation record.
    groups.insert(groups.end(), {miss_radiance_group_, miss_shadow_group_, hit_radiance_group_, hit_shadow_group_});
    // Only commit() follows, so the new pipeline needs no entry in the scope: if linking throws,
    // the member has not been touched.
    pipeline = link_pipeline(groups, kOpticalDepths.trace, kOpticalDepths.graph, pipeline_tag, stack_tag);
    scope.commit();
}

// The flags are tested in a fixed order: SIF state, thermal, thermal sampled, reflected sampled,
// reflected reconstructed. The first one set wins, so thermal together with reflected_sampled
// builds the kBackwardThermal slot, and no flag at all builds passive sampled.
void Simulator::build_backward_static_pipeline(bool reflected_sampled, bool reflected_reconstructed,
                                               bool thermal_sampled, bool sif_state, bool thermal) {
    int slot = kBackwardPassiveSampled;
    if (sif_state) {
        slot = kBackwardSifState;
    } else if (thermal) {
        slot = kBackwardThermal;
    } else if (thermal_sampled) {
        slot = kBackwardThermalSampled;
    } else if (reflected_sampled) {
        slot = kBackwardReflectedSampled;
    } else if (reflected_reconstructed) {
        slot = kBackwardReflectedReconstructed;
    }
    const BackwardRow& row = kBackwardRows[slot];
    // One slot number picks the module, group and pipeline members and the row of names, so each
    // static variant is built once and kept beside the others.
    build_optical_pipeline(backward_modules_[slot], backward_raygen_groups_[slot], row.module, "__raygen__backward",
                           backward_pipelines_[slot], row.pipeline_tag, row.stack_tag);
}

// diffuse is tested first, then turbid_diffuse, and turbid decides only when both are false.
void Simulator::build_backward_dynamic_pipeline(bool turbid, bool diffuse, bool turbid_diffuse) {
    int slot = turbid ? kBackwardDynamicTurbid : kBackwardDynamic;
    if (diffuse) {
        slot = kBackwardDynamicDiffuse;
    } else if (turbid_diffuse) {
        slot = kBackwardDynamicTurbidDiffuse;
    }
    const BackwardRow& row = kBackwardRows[slot];
    // Slot and entry are chosen separately: the entry depends on turbid alone, so the module of
    // the chosen slot has to define the entry that goes with the turbid flag. Once the slot's
    // pipeline exists, later calls return early and the entry is not looked at again.
    build_optical_pipeline(backward_modules_[slot], backward_raygen_groups_[slot], row.module,
                           turbid ? "__raygen__backward_turbid" : "__raygen__backward", backward_pipelines_[slot],
                           row.pipeline_tag, row.stack_tag);
}

// The slot is used as an index without a check and must lie in 0 to kBackwardSlots - 1.
const char* Simulator::backward_module_name(int slot) { return kBackwardRows[slot].module; }

// Only the general variant links the turbid ray generation, so forward_turbid_raygen_group_ is
// made by build_forward_pipeline(false). For the constant one the null group makes the builder
// ignore the second entry name.
void Simulator::build_forward_pipeline(bool constant) {
    const int c = constant ? 1 : 0;
    build_optical_pipeline(forward_modules_[c], forward_raygen_groups_[c], kForwardNames.module[c], "__raygen__forward",
                           forward_pipelines_[c], kForwardNames.pipeline_tag[c], kForwardNames.stack_tag[c],
                           constant ? nullptr : &forward_turbid_raygen_group_, "__raygen__forward_turbid");
}

// The two variants occupy separate slots, so building one neither replaces nor requires the other.
void Simulator::build_flux_pipeline(bool constant) {
    const int c = constant ? 1 : 0;
    build_optical_pipeline(flux_modules_[c], flux_raygen_groups_[c], kFluxNames.module[c], "__raygen__flux",
                           flux_pipelines_[c], kFluxNames.pipeline_tag[c], kFluxNames.stack_tag[c]);
}

// Must succeed for a variant before refresh_lidar_sbt first packs its record, since packing the
// header of a null group throws.
void Simulator::build_lidar_pipeline(bool constant) {
    const int c = constant ? 1 : 0;
    build_optical_pipeline(lidar_modules_[c], lidar_raygen_groups_[c], kLidarNames.module[c], "__raygen__lidar",
                           lidar_pipelines_[c], kLidarNames.pipeline_tag[c], kLidarNames.stack_tag[c]);
}

// Its stack tag has no row in kLargerStacks, so it runs with the default 4096 bytes.
void Simulator::build_four_component_pipeline() {
    build_optical_pipeline(four_component_module_, four_component_raygen_group_, "four_component",
                           "__raygen__four_component", four_component_pipeline_, "pipeline_four_component",
                           "stack_four_component");
}

void Simulator::build_eb_pipeline() {
    // None of the shared optical groups are linked below, but this call also fills
    // pipeline_compile_options_, which the module is compiled with.
    ensure_shared_programs();
    if (eb_ready_) return;
    BuildScope scope;
    ensure_module(scope, eb_module_, "energy_balance_radiation");
    ensure_group(scope, eb_raygen_group_, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, eb_module_, "__raygen__eb_rrt",
                 "pg_raygen_eb");
    // Energy balance rays have their own miss and hit programs, taken from the same module as the
    // ray generation. The groups stay in members because the variants below link them again.
    ensure_group(scope, eb_miss_group_, OPTIX_PROGRAM_GROUP_KIND_MISS, eb_module_, "__miss__eb_rrt", "pg_miss_eb");
    ensure_group(scope, eb_hit_group_, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, eb_module_, "__closesthit__eb_rrt",
                 "pg_hit_eb");
    eb_pipeline_ = link_pipeline({eb_raygen_group_, eb_miss_group_, eb_hit_group_}, kEnergyBalanceDepths.trace,
                                 kEnergyBalanceDepths.graph, "pipeline_eb", "stack_eb");
    scope.commit();
    eb_ready_ = true;
}

// Links another ray generation of eb_module_ with the miss and hit groups of the base pipeline.
// The caller passes in the members to fill, including the ready flag, which is set only once the
// pipeline is linked.
void Simulator::build_eb_raygen_variant(OptixProgramGroup& raygen, OptixPipeline& pipeline, bool& ready,
                                        const char* entry, const char* group_tag, const char* pipeline_tag,
                                        const char* stack_tag) {
    ensure_shared_programs();
    if (ready) return;
    // Supplies the module and the two groups used below, and the base ray generation group that
    // build_eb_sbt needs when the variant's table is derived from eb_sbt_. It commits on its own,
    // so a failure further down removes only the variant's group.
    build_eb_pipeline();
    BuildScope scope;
    ensure_group(scope, raygen, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, eb_module_, entry, group_tag);
    pipeline = link_pipeline({raygen, eb_miss_group_, eb_hit_group_}, kEnergyBalanceDepths.trace,
                             kEnergyBalanceDepths.graph, pipeline_tag, stack_tag);
    scope.commit();
    ready = true;
}

// Uses the largest stack in the table, 11264 bytes.
void Simulator::build_eb_mb_pipeline() {
    build_eb_raygen_variant(eb_mb_raygen_group_, eb_mb_pipeline_, eb_mb_ready_, "__raygen__eb_rrt_multiband",
                            "pg_raygen_eb_mb", "pipeline_eb_mb", "stack_eb_mb");
}

void Simulator::build_tvl_pipeline() {
    build_eb_raygen_variant(tvl_raygen_group_, tvl_pipeline_, tvl_ready_, "__raygen__turbid_leaf_rrt", "pg_raygen_tvl",
                            "pipeline_tvl", "stack_tvl");
}

// Each variant has its own module with the same entry names, so miss and hit groups are made per
// variant and nothing is taken from build_eb_pipeline.
void Simulator::build_eb_mb_mesh_pipeline(bool constant) {
    ensure_shared_programs();
    const int c = constant ? 1 : 0;
    if (eb_mb_mesh_ready_[c]) return;
    BuildScope scope;
    ensure_module(scope, eb_mb_mesh_modules_[c], kEbMeshNames.module[c]);
    // Copied only after ensure_module has run; before that the slot may still be null.
    const OptixModule module = eb_mb_mesh_modules_[c];
    ensure_group(scope, eb_mb_mesh_raygen_groups_[c], OPTIX_PROGRAM_GROUP_KIND_RAYGEN, module,
                 "__raygen__eb_rrt_multiband");
    ensure_group(scope, eb_mb_mesh_miss_groups_[c], OPTIX_PROGRAM_GROUP_KIND_MISS, module, "__miss__eb_rrt");
    ensure_group(scope, eb_mb_mesh_hit_groups_[c], OPTIX_PROGRAM_GROUP_KIND_HITGROUP, module, "__closesthit__eb_rrt");
    eb_mb_mesh_pipelines_[c] =
        link_pipeline({eb_mb_mesh_raygen_groups_[c], eb_mb_mesh_miss_groups_[c], eb_mb_mesh_hit_groups_[c]},
                      kEnergyBalanceDepths.trace, kEnergyBalanceDepths.graph, kEbMeshNames.pipeline_tag[c],
                      kEbMeshNames.stack_tag[c]);
    scope.commit();
    eb_mb_mesh_ready_[c] = true;
}

// The ray generation, hit and miss programs come from three modules here. build_mw_active_pipeline
// links the miss and hit groups again, so they must outlive this pipeline's own use.
void Simulator::build_mw_pipeline() {
    ensure_shared_programs();
    if (mw_ready_) return;
    BuildScope scope;
    ensure_module(scope, mw_module_, "passive_microwave");
    ensure_module(scope, mw_hit_module_, "microwave_hit");
    ensure_module(scope, mw_miss_module_, "microwave_miss");
    ensure_group(scope, mw_raygen_group_, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, mw_module_, "__raygen__passive_mw",
                 "pg_raygen_mw");
    ensure_group(scope, mw_miss_group_, OPTIX_PROGRAM_GROUP_KIND_MISS, mw_miss_module_, "__miss__mw_radiance",
                 "pg_miss_mw");
    ensure_group(scope, mw_hit_group_, OPTIX_PROGRAM_GROUP_KIND_HITGROUP, mw_hit_module_, "__closesthit__mw_radiance",
                 "pg_hit_mw");
    mw_pipeline_ = link_pipeline({mw_raygen_group_, mw_miss_group_, mw_hit_group_}, kMicrowaveDepths.trace,
                                 kMicrowaveDepths.graph, "pipeline_mw", "stack_mw");
    scope.commit();
    mw_ready_ = true;
}

void Simulator::build_mw_active_pipeline() {
    ensure_shared_programs();
    if (mw_active_ready_) return;
    // The passive build provides the miss and hit groups linked below. Its scope is already
    // committed when the active one opens, so a failed active build leaves the passive mode
    // usable.
    build_mw_pipeline();
    BuildScope scope;
    ensure_module(scope, mw_active_module_, "active_microwave");
    ensure_group(scope, mw_active_raygen_group_, OPTIX_PROGRAM_GROUP_KIND_RAYGEN, mw_active_module_,
                 "__raygen__active_mw", "pg_raygen_mw_active");
    mw_active_pipeline_ =
        link_pipeline({mw_active_raygen_group_, mw_miss_group_, mw_hit_group_}, kMicrowaveDepths.trace,
                      kMicrowaveDepths.graph, "pipeline_mw_active", "stack_mw_active");
    scope.commit();
    // Stays false if any step above throws; the next call then finds the passive pipeline ready
    // and repeats only the active part.
    mw_active_ready_ = true;
}

}  // namespace orvik::optix
