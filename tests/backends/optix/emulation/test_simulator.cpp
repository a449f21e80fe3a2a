// The Simulator on the emulated device: program files and their failures,
// the shared optical programs, every row of the pipeline catalogue, the
// shader binding tables, the launch buffers, and the shared hit and miss
// programs traced for real.
#include "core/shading/expand_hit.h"
#include "backends/optix/emulation/seam.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/pipeline_stacks.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "tests/backends/optix/emulation/programs/optical_probe_programs.h"
#include "tests/support/expect_error.h"
#include "tests/support/file_bytes.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace emu = orvik::emulation;
namespace fs = std::filesystem;
using orvik::optix::Simulator;
using orvik::test::expect_error;

using orvik::test::read_file;

// Binary mode keeps bytes such as CR LF and embedded zeros as given, which the loading test
// compares. An existing file is truncated, so the same call can break a program file and later
// restore it. The temporary stream closes at the end of the statement, so the bytes have left its
// buffer before the caller goes on.
void write_file(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A fresh directory under the system's temporary folder, removed with it.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the trailing XXXXXX in place and returns a pointer into the same
        // buffer. The pattern therefore has to be a writable string, and path must take its copy
        // before the string goes out of scope.
        std::string pattern = (fs::temp_directory_path() / "orvik_simulator_XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Both directories are fixed at compile time. The first holds the shared optical_hit and
// optical_miss modules; the second holds the modules made for these tests: the catalogue set, a
// miss module that lacks the shadow program, and the probe.
const fs::path kPrograms = ORVIK_NV_PROGRAMS_DIR;
const fs::path kTestPrograms = ORVIK_TEST_NV_PROGRAMS_DIR;

// Every module of the catalogue, naming the set of every catalogue entry.
const char* const kCatalogueModules[] = {"backward_optical_passive_sampled",
                                         "backward_optical_reflected_sampled",
                                         "backward_optical_reflected_reconstructed",
                                         "backward_optical_sif_state",
                                         "backward_optical_thermal",
                                         "backward_optical_thermal_sampled",
                                         "backward_optical",
                                         "backward_optical_turbid",
                                         "backward_optical_turbid_diffuse",
                                         "backward_optical_diffuse",
                                         "forward_optical",
                                         "forward_optical_constant",
                                         "forward_flux",
                                         "forward_flux_constant",
                                         "time_resolved_active",
                                         "time_resolved_active_constant",
                                         "four_component",
                                         "energy_balance_radiation",
                                         "energy_balance_radiation_mesh",
                                         "energy_balance_radiation_mesh_constant",
                                         "passive_microwave",
                                         "microwave_hit",
                                         "microwave_miss",
                                         "active_microwave"};

// Gives a test its own program directory: the real shared hit and miss modules, plus one catalogue
// module written under every name in kCatalogueModules, so that any builder finds its file. Tests
// may overwrite these files freely. Object and byte counts are measured against baselines taken in
// SetUp, so what the context itself holds does not count.
class EmulatedSimulator : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        context_ = std::make_unique<orvik::optix::OptiXContext>(0, "");
        // The baselines are taken after the context exists and before any Simulator does. Taken
        // earlier, they would charge the context's own objects and memory to the test.
        baseline_ = emu::live_optix_objects();
        live_bytes_ = emu::live_allocations().second;
        for (const char* name : {"optical_hit", "optical_miss"}) {
            fs::copy_file(kPrograms / (std::string(name) + ".optixir"), dir_.path / (std::string(name) + ".optixir"));
        }
        const std::string catalogue = read_file(kTestPrograms / "catalogue_programs.optixir");
        for (const char* name : kCatalogueModules) write_file(dir_.path / (std::string(name) + ".optixir"), catalogue);
        // Clears the calls counted while the context was made, so a test's counts start at zero.
        // The test that expects no calls at all depends on this.
        emu::reset();
    }
    // Locals of the test body, simulators and scenes included, are already destroyed when this
    // runs, so the context they were made with goes last. The second reset keeps this test's
    // counts out of the next one.
    void TearDown() override {
        context_.reset();
        emu::reset();
    }

    std::unique_ptr<Simulator> simulator(const std::string& dir) { return std::make_unique<Simulator>(*context_, dir); }
    std::unique_ptr<Simulator> simulator() { return simulator(dir_.path.string()); }

    // OptiX objects alive beyond the fixture's start, as (modules, groups, pipelines).
    std::vector<std::uint64_t> extra_objects() const {
        // The counts are unsigned: if fewer objects were alive than at the baseline, the
        // difference would wrap to a huge number. A comparison with zeros therefore catches an
        // object destroyed twice as well as one left alive.
        const emu::OptixObjects now = emu::live_optix_objects();
        return {now.modules - baseline_.modules, now.groups - baseline_.groups, now.pipelines - baseline_.pipelines};
    }
    // The second member of the pair is the number of bytes alive; the first is the number of
    // allocations.
    std::uint64_t extra_bytes() const { return emu::live_allocations().second - live_bytes_; }

    std::unique_ptr<orvik::optix::OptiXContext> context_;
    TempDir dir_;
    emu::OptixObjects baseline_;
    std::uint64_t live_bytes_ = 0;
};

// Sums the counters over every kind of call the emulation keeps, so a test can demand that nothing
// was called without naming the functions.
std::uint64_t all_calls() {
    std::uint64_t n = 0;
    for (const auto& [kind, calls] : emu::counters()) n += calls;
    return n;
}

// The directory does not exist, which shows that the constructor opens no files. Files are read
// and objects made by init or by the first builder, and destroying an unused Simulator must not
// release anything on the device either.
TEST_F(EmulatedSimulator, ConstructionAndDestructionWithoutWorkCallNothing) {
    simulator("/nowhere").reset();
    EXPECT_EQ(all_calls(), 0u);
}

// The path is the directory, a slash, the name and the extension, with no look at how the
// directory ends. "progs/" therefore gives a doubled slash, and an empty directory gives a path
// from the root, "/optical_hit.ptx".
TEST_F(EmulatedSimulator, ArtifactPathsAlwaysInsertTheSeparator) {
    const struct {
        const char* dir;
        bool ptx;
        const char* path;
    } cases[] = {{"progs", false, "progs/optical_hit.optixir"},
                 {"progs/", false, "progs//optical_hit.optixir"},
                 {"progs", true, "progs/optical_hit.ptx"},
                 {"", true, "/optical_hit.ptx"}};
    for (const auto& c : cases) EXPECT_EQ(simulator(c.dir)->artifact_path("optical_hit", c.ptx), c.path);
}

TEST_F(EmulatedSimulator, LoadingReadsTheOptixIrFirstThenThePtxWithExactBytes) {
    // The explicit length carries the string past its embedded zero, where construction from the
    // bare literal would stop. For the IR, 11 counts the ten written characters and the literal's
    // closing zero; for the PTX below, its eleven written characters. A loader that reads in text
    // mode or measures with strlen would fail the comparison.
    const std::string ir("IR\r\n\0bytes", 11);
    const std::string ptx("PTX\r\n\0text\n", 11);
    write_file(dir_.path / "both.optixir", ir);
    write_file(dir_.path / "both.ptx", ptx);
    write_file(dir_.path / "ptx_only.ptx", ptx);
    const auto sim = simulator();
    EXPECT_EQ(sim->load_program_source("both"), ir);
    EXPECT_EQ(sim->load_program_source("ptx_only"), ptx);
    // With neither file present the message names the .ptx path, the last one tried, and not the
    // .optixir path.
    expect_error<std::runtime_error>([&] { sim->load_program_source("none"); },
                                     "Cannot open PTX file: " + dir_.path.string() + "/none.ptx");
}

// The second init must find the work done: the counts stay at two modules (hit and miss) and four
// groups (two miss, two hit). No pipeline is linked yet, since that belongs to the builders. The
// inner scope ends the Simulator before the last three checks, which see its objects released.
TEST_F(EmulatedSimulator, InitCompilesTheSharedProgramsOnce) {
    {
        const auto sim = simulator(kPrograms.string());
        sim->init();
        sim->init();
        EXPECT_TRUE(sim->initialized());
        EXPECT_EQ(emu::call_count("optixModuleCreate"), 2u);
        EXPECT_EQ(extra_objects(), (std::vector<std::uint64_t>{2, 4, 0}));
        const OptixPipelineCompileOptions o = sim->pipeline_compile_options();
        EXPECT_EQ(o.numPayloadValues, 2);
        EXPECT_EQ(o.numAttributeValues, 2);
        EXPECT_EQ(std::string(o.pipelineLaunchParamsVariableName), "params");
        EXPECT_EQ(o.traversableGraphFlags, 0u);
        EXPECT_EQ(o.usesMotionBlur, 0);
    }
    EXPECT_EQ(extra_objects(), (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(emu::call_count("optixModuleDestroy"), 2u);
    EXPECT_EQ(emu::call_count("optixProgramGroupDestroy"), 4u);
}

// Each failure of the shared programs' creation leaves nothing behind, and
// the same Simulator initialises once the cause is gone.
TEST_F(EmulatedSimulator, FailedInitLeavesNothingAndTheNextInitWorks) {
    // The intact bytes are kept because some cases overwrite these files, and the retry at the end
    // of each case needs them back.
    const std::string hit = read_file(dir_.path / "optical_hit.optixir");
    const std::string miss = read_file(dir_.path / "optical_miss.optixir");
    const struct {
        const char* name;
        // Brings the failure about, either by overwriting a module file or by arming the
        // emulation. The second argument of fail_next is the number of calls let through first: 1
        // for optixModuleCreate passes optical_hit and fails optical_miss, and 2 for
        // optixProgramGroupCreate passes both miss groups and fails the radiance hit group.
        std::function<void()> arrange;
        std::string message;
        // The exact text expected on stderr. It is empty in the cases where the modules compile
        // and it is a program group that fails, because the compiler then has nothing to report.
        std::string log;
    } cases[] = {
        {"garbage module file", [&] { write_file(dir_.path / "optical_hit.optixir", "garbage"); },
         "Module create failed: optical_hit", "[Module optical_hit] not an emulated program module\n"},
        {"armed compile failure", [] { emu::fail_next("optixModuleCreate"); }, "Module create failed: optical_hit",
         "[Module optical_hit] emulated compiler failure\n"},
        {"second module fails", [] { emu::fail_next("optixModuleCreate", 1); }, "Module create failed: optical_miss",
         "[Module optical_miss] emulated compiler failure\n"},
        {"miss set without the shadow miss",
         [&] {
             write_file(dir_.path / "optical_miss.optixir", read_file(kTestPrograms / "radiance_miss_only.optixir"));
         },
         "OptiX: __miss__shadow (7001)", ""},
        {"armed group failure", [] { emu::fail_next("optixProgramGroupCreate", 2); },
         "OptiX: __closesthit__radiance (7990)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Making the Simulator before arranging the failure is harmless, because construction
        // calls nothing and reads no file. The failure has to be in place before init, which does
        // both.
        const auto sim = simulator();
        c.arrange();
        // Googletest allows one stderr capture at a time, so each pass must end its capture, by
        // fetching the text, before the next pass starts another.
        testing::internal::CaptureStderr();
        expect_error<std::runtime_error>([&] { sim->init(); }, c.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_FALSE(sim->initialized());
        // Zero here, with the Simulator still alive, means that init itself released the modules
        // and groups made before the failure. It did not leave them for the destructor.
        EXPECT_EQ(extra_objects(), (std::vector<std::uint64_t>{0, 0, 0}));
        // Both files are restored whichever case ran. An armed failure needs no such step: it is
        // used up by the call it fails, so the init below goes through without a reset.
        write_file(dir_.path / "optical_hit.optixir", hit);
        write_file(dir_.path / "optical_miss.optixir", miss);
        sim->init();
        EXPECT_TRUE(sim->initialized());
    }
    EXPECT_EQ(extra_objects(), (std::vector<std::uint64_t>{0, 0, 0}));
}

// One row of the pipeline catalogue.
struct CatalogueRow {
    const char* name;
    // Build and pipeline must address the same slot, since the test runs the first and then looks
    // for its result through the second. Both take the Simulator as an argument, so one row can
    // serve any instance.
    std::function<void(Simulator&)> build;
    std::function<OptixPipeline(const Simulator&)> pipeline;
    int prerequisites;  // pipelines the builder makes first
    // The tags are how a failure is told apart: pipeline_tag is named when linking fails,
    // stack_tag when setting the stack size fails. The stack tag also selects the continuation
    // stack size the test expects.
    const char* pipeline_tag;
    const char* stack_tag;
    unsigned trace_depth;
    unsigned graph_depth;
    // Entry names of the linked groups in link order, ray generation first. A plus sign joins the
    // closest-hit and any-hit programs of one hit group. The comparison is of whole vectors, so a
    // group out of order fails as a missing one does.
    std::vector<std::string> groups;
};

const std::vector<std::string> kShared = {"__miss__radiance", "__miss__shadow",
                                          "__closesthit__radiance+__anyhit__medium_boundary", "__closesthit__shadow"};

// Puts the ray-generation groups in front of the four shared ones, the order in which the optical
// pipelines link them. The argument is taken by value, so kShared and the caller's list stay
// unchanged.
std::vector<std::string> with_shared(std::vector<std::string> raygens) {
    raygens.insert(raygens.end(), kShared.begin(), kShared.end());
    return raygens;
}

std::vector<CatalogueRow> catalogue() {
    std::vector<CatalogueRow> rows;
    // Backward static: flags (reflected sampled, reflected reconstructed,
    // thermal sampled, SIF state, thermal) and the slot they select.
    const struct {
        // In the order of the builder's arguments. The rows with several flags set fix which one
        // wins: all five give slot 3 (SIF state), dropping SIF gives slot 4 (thermal), and
        // dropping thermal too gives slot 5 (thermal sampled), although both reflected flags are
        // still set.
        bool flags[5];
        // Index into the Simulator's backward pipelines and their binding tables. The static
        // variants take 0 to 5 and the dynamic ones below 6 to 9, so the two families share one
        // range without overlap.
        int slot;
        const char* pipeline_tag;
        const char* stack_tag;
    } statics[] = {
        {{false, false, false, false, false}, 0, "pipeline_backward", "stack_backward"},
        {{true, false, false, false, false}, 1, "pipeline_backward", "stack_backward"},
        {{false, true, false, false, false}, 2, "pipeline_backward", "stack_backward"},
        {{true, true, true, true, true}, 3, "pipeline_backward_state_sif", "stack_backward_state_sif"},
        {{true, true, true, false, true}, 4, "pipeline_backward_thermal", "stack_backward_thermal"},
        {{true, true, true, false, false}, 5, "pipeline_backward", "stack_backward"},
    };
    for (const auto& s : statics) {
        // The lambdas capture the case by value because the rows outlive this function's local
        // arrays; a reference would dangle once the catalogue is returned. The tags may be copied
        // as pointers, since they point to string literals.
        rows.push_back({"backward static",
                        [s](Simulator& sim) {
                            sim.build_backward_static_pipeline(s.flags[0], s.flags[1], s.flags[2], s.flags[3],
                                                               s.flags[4]);
                        },
                        [s](const Simulator& sim) { return sim.backward_pipeline(s.slot); }, 0, s.pipeline_tag,
                        s.stack_tag, 2, 3, with_shared({"__raygen__backward"})});
    }
    // Backward dynamic: flags (turbid, diffuse, turbid diffuse).
    const struct {
        // The first flag picks the ray-generation program and the other two pick the slot, with
        // diffuse ahead of turbid diffuse: {false, true, true} gives slot 9, not 8. Turbid decides
        // the slot only when both others are off, which gives 7. Slots 8 and 9 thus each appear
        // with both ray-generation programs.
        bool flags[3];
        int slot;
        const char* raygen;
        const char* pipeline_tag;
        const char* stack_tag;
    } dynamics[] = {
        {{false, false, false}, 6, "__raygen__backward", "pipeline_backward_dynamic", "stack_backward_dynamic"},
        {{true, false, false},
         7,
         "__raygen__backward_turbid",
         "pipeline_backward_dynamic_turbid",
         "stack_backward_dynamic_turbid"},
        {{true, false, true},
         8,
         "__raygen__backward_turbid",
         "pipeline_backward_dynamic_turbid_diffuse",
         "stack_backward_dynamic_turbid_diffuse"},
        {{false, false, true},
         8,
         "__raygen__backward",
         "pipeline_backward_dynamic_turbid_diffuse",
         "stack_backward_dynamic_turbid_diffuse"},
        {{false, true, true},
         9,
         "__raygen__backward",
         "pipeline_backward_dynamic_diffuse",
         "stack_backward_dynamic_diffuse"},
        {{true, true, false},
         9,
         "__raygen__backward_turbid",
         "pipeline_backward_dynamic_diffuse",
         "stack_backward_dynamic_diffuse"},
    };
    for (const auto& d : dynamics) {
        rows.push_back(
            {"backward dynamic",
             [d](Simulator& sim) { sim.build_backward_dynamic_pipeline(d.flags[0], d.flags[1], d.flags[2]); },
             [d](const Simulator& sim) { return sim.backward_pipeline(d.slot); }, 0, d.pipeline_tag, d.stack_tag, 2, 3,
             with_shared({d.raygen})});
    }
    // These builders have a general and a constant variant, chosen by the same flag in the builder
    // and in the accessor. Forward is the one whose group list changes with it: the constant
    // variant links no turbid ray generation.
    for (bool c : {false, true}) {
        rows.push_back(
            {"forward", [c](Simulator& sim) { sim.build_forward_pipeline(c); },
             [c](const Simulator& sim) { return sim.forward_pipeline(c); }, 0,
             c ? "pipeline_forward_constant" : "pipeline_forward", c ? "stack_forward_constant" : "stack_forward", 2, 3,
             c ? with_shared({"__raygen__forward"}) : with_shared({"__raygen__forward", "__raygen__forward_turbid"})});
        rows.push_back({"flux", [c](Simulator& sim) { sim.build_flux_pipeline(c); },
                        [c](const Simulator& sim) { return sim.flux_pipeline(c); }, 0,
                        c ? "pipeline_flux_constant" : "pipeline_flux", c ? "stack_flux_constant" : "stack_flux", 2, 3,
                        with_shared({"__raygen__flux"})});
        rows.push_back({"lidar", [c](Simulator& sim) { sim.build_lidar_pipeline(c); },
                        [c](const Simulator& sim) { return sim.lidar_pipeline(c); }, 0,
                        c ? "pipeline_lidar_constant" : "pipeline_lidar", c ? "stack_lidar_constant" : "stack_lidar", 2,
                        3, with_shared({"__raygen__lidar"})});
        // The energy balance pipelines link their own miss and hit programs instead of the shared
        // optical groups, and trace with depth 1 through a graph of depth 1. This one stands
        // alone, while the plain multiband row below first needs the single-band pipeline.
        rows.push_back({"eb multiband mesh",
                        [c](Simulator& sim) { sim.build_eb_mb_mesh_pipeline(c); },
                        [c](const Simulator& sim) { return sim.eb_mb_mesh_pipeline(c); },
                        0,
                        c ? "pipeline_eb_mb_mesh_constant" : "pipeline_eb_mb_mesh",
                        c ? "stack_eb_mb_mesh_constant" : "stack_eb_mb_mesh",
                        1,
                        1,
                        {"__raygen__eb_rrt_multiband", "__miss__eb_rrt", "__closesthit__eb_rrt+__anyhit__eb_rrt"}});
    }
    rows.push_back({"four component", [](Simulator& sim) { sim.build_four_component_pipeline(); },
                    [](const Simulator& sim) { return sim.four_component_pipeline(); }, 0, "pipeline_four_component",
                    "stack_four_component", 2, 3, with_shared({"__raygen__four_component"})});
    rows.push_back({"eb",
                    [](Simulator& sim) { sim.build_eb_pipeline(); },
                    [](const Simulator& sim) { return sim.eb_pipeline(); },
                    0,
                    "pipeline_eb",
                    "stack_eb",
                    1,
                    1,
                    {"__raygen__eb_rrt", "__miss__eb_rrt", "__closesthit__eb_rrt+__anyhit__eb_rrt"}});
    // The builder makes the single-band pipeline first, hence one prerequisite. With 0 here, the
    // armed link failure would hit that pipeline and the error would carry its tag instead of this
    // row's.
    rows.push_back({"eb multiband",
                    [](Simulator& sim) { sim.build_eb_mb_pipeline(); },
                    [](const Simulator& sim) { return sim.eb_mb_pipeline(); },
                    1,
                    "pipeline_eb_mb",
                    "stack_eb_mb",
                    1,
                    1,
                    {"__raygen__eb_rrt_multiband", "__miss__eb_rrt", "__closesthit__eb_rrt+__anyhit__eb_rrt"}});
    rows.push_back({"tvl",
                    [](Simulator& sim) { sim.build_tvl_pipeline(); },
                    [](const Simulator& sim) { return sim.tvl_pipeline(); },
                    1,
                    "pipeline_tvl",
                    "stack_tvl",
                    1,
                    1,
                    {"__raygen__turbid_leaf_rrt", "__miss__eb_rrt", "__closesthit__eb_rrt+__anyhit__eb_rrt"}});
    rows.push_back({"microwave",
                    [](Simulator& sim) { sim.build_mw_pipeline(); },
                    [](const Simulator& sim) { return sim.mw_pipeline(); },
                    0,
                    "pipeline_mw",
                    "stack_mw",
                    2,
                    1,
                    {"__raygen__passive_mw", "__miss__mw_radiance", "__closesthit__mw_radiance"}});
    // Uses the passive pipeline's miss and hit programs, so the passive pipeline is built first
    // and counts as the prerequisite.
    rows.push_back({"active microwave",
                    [](Simulator& sim) { sim.build_mw_active_pipeline(); },
                    [](const Simulator& sim) { return sim.mw_active_pipeline(); },
                    1,
                    "pipeline_mw_active",
                    "stack_mw_active",
                    2,
                    1,
                    {"__raygen__active_mw", "__miss__mw_radiance", "__closesthit__mw_radiance"}});
    return rows;
}

// Every row: a failed link and a failed stack size name the row's tags and
// leave the pipeline unbuilt; the next build links the row's groups in
// order with its depths; nothing outlives the Simulator.
TEST_F(EmulatedSimulator, EveryCatalogueRowLinksItsGroupsWithItsTagsAndDepths) {
    for (const CatalogueRow& row : catalogue()) {
        SCOPED_TRACE(std::string(row.name) + " " + row.pipeline_tag + " " + row.groups.front());
        {
            const auto sim = simulator();
            // The shared programs are made before the reset, so the counts and armed failures that
            // follow concern the builder alone.
            sim->init();
            emu::reset();
            // Lets the prerequisites link and fails the row's own pipeline. For the TVL row, with
            // one prerequisite, the first creation passes and the second fails.
            emu::fail_next("optixPipelineCreate", row.prerequisites);
            expect_error<std::runtime_error>([&] { row.build(*sim); },
                                             std::string("OptiX: ") + row.pipeline_tag + " (7251)");
            // A null accessor after the failure matters beyond tidiness: a builder keeps a
            // pipeline that is already there, so a leftover handle would make the next attempt
            // return without building.
            EXPECT_EQ(row.pipeline(*sim), nullptr);
            // Any prerequisite was built by the failed attempt.
            emu::fail_next("optixPipelineSetStackSize");
            expect_error<std::runtime_error>([&] { row.build(*sim); },
                                             std::string("OptiX: ") + row.stack_tag + " (7001)");
            // Here linking had succeeded and the stack size failed, so a pipeline already existed
            // and has to be given up again. The object count after the inner scope would show it
            // if it were dropped without being destroyed.
            EXPECT_EQ(row.pipeline(*sim), nullptr);
            // Clears the record of creations from the failed attempts. The prerequisites already
            // exist, so the build below links exactly one pipeline, even for rows that need
            // another one first.
            emu::reset();
            row.build(*sim);
            ASSERT_NE(row.pipeline(*sim), nullptr);
            const std::vector<emu::PipelineCreation> made = emu::pipeline_creations();
            ASSERT_EQ(made.size(), 1u);
            EXPECT_EQ(made[0].groups, row.groups);
            EXPECT_EQ(made[0].trace_depth, row.trace_depth);
            EXPECT_EQ(made[0].graph_depth, row.graph_depth);
            // The expected value comes from the function that computes stack sizes per tag, so
            // this line checks that the right tag reaches the pipeline. The lower bound on the
            // next line is what constrains the function's own result.
            EXPECT_EQ(made[0].continuation_stack, orvik::optix::pipeline_continuation_stack(row.stack_tag));
            EXPECT_GE(made[0].continuation_stack, 4096u);
            // A built pipeline is kept: building again makes nothing.
            const std::uint64_t modules = emu::call_count("optixModuleCreate");
            row.build(*sim);
            EXPECT_EQ(emu::pipeline_creations().size(), 1u);
            EXPECT_EQ(emu::call_count("optixModuleCreate"), modules);
        }
        // Checked after the inner scope, when the Simulator is gone. A pipeline lost in one of the
        // two failed attempts would still be counted here.
        EXPECT_EQ(extra_objects(), (std::vector<std::uint64_t>{0, 0, 0}));
    }
}

// No init is called here: the first builder does it. The accessors for the single-band and passive
// microwave pipelines then show that the prerequisites are kept as pipelines in their own right.
TEST_F(EmulatedSimulator, BuildersThatReuseAnotherPipelineBuildItFirst) {
    const auto sim = simulator();
    sim->build_eb_mb_pipeline();
    EXPECT_TRUE(sim->initialized());
    EXPECT_NE(sim->eb_pipeline(), nullptr);
    sim->build_tvl_pipeline();
    sim->build_mw_active_pipeline();
    EXPECT_NE(sim->mw_pipeline(), nullptr);
    // One EB module serves the single-band, multiband and TVL pipelines.
    EXPECT_EQ(emu::call_count("optixModuleCreate"), 2u + 1u + 4u);
}

// Downloads count records of `bytes` each from address.
std::vector<unsigned char> download(CUdeviceptr address, size_t bytes) {
    // The size is the total in bytes, not per record: four records of 80 bytes are read with 320.
    std::vector<unsigned char> host(bytes);
    orvik::optix::cuda_check(
        cudaMemcpy(host.data(), reinterpret_cast<const void*>(address), bytes, cudaMemcpyDeviceToHost), "download");
    return host;
}

TEST_F(EmulatedSimulator, TablesOfAScene) {
    orvik::optix::SceneManager scene(*context_);
    const auto sim = simulator();
    // Pipelines come before tables because a ray-generation record is written only where its group
    // exists. Of the backward slots only slot 0 is built, which the loop over the ten tables
    // relies on. The active microwave build below also brings the passive pipeline.
    sim->build_backward_static_pipeline(false, false, false, false, false);
    sim->build_eb_pipeline();
    sim->build_eb_mb_mesh_pipeline(false);
    sim->build_mw_active_pipeline();

    // No meshes: no optical hit records, one zero pair for the others.
    sim->build_optical_sbt(scene);
    // Count and base are both zero: an empty scene gets no optical hit record buffer at all,
    // unlike the tables below, which keep a pair of records filled with zeros.
    EXPECT_EQ(sim->optical_sbt_template().hitgroupRecordCount, 0u);
    EXPECT_EQ(sim->optical_sbt_template().hitgroupRecordBase, 0u);
    sim->build_eb_sbt(scene);
    sim->build_eb_mb_mesh_sbt(scene, false);
    sim->build_mw_sbt(scene);
    sim->build_mw_active_sbt(scene);
    for (const OptixShaderBindingTable* sbt :
         {&sim->eb_sbt(), &sim->eb_mb_mesh_sbt(false), &sim->mw_sbt(), &sim->mw_active_sbt()}) {
        EXPECT_EQ(sbt->hitgroupRecordCount, 2u);
        EXPECT_EQ(sbt->missRecordCount, 1u);
        EXPECT_NE(sbt->raygenRecord, 0u);
        const std::vector<unsigned char> hits = download(sbt->hitgroupRecordBase, 160);
        for (size_t r = 0; r < 2; ++r) {
            // A record is a 32-byte header followed by 48 bytes of mesh data, 80 in all. For r = 1
            // the range compared runs from byte 112 to byte 160. The header is left out because it
            // identifies the program group and need not be zero.
            EXPECT_EQ(std::vector<unsigned char>(hits.begin() + 80 * r + 32, hits.begin() + 80 * (r + 1)),
                      std::vector<unsigned char>(48, 0));
        }
    }
    // The active table has no miss or hit records of its own but points at the passive table's.
    // The passive table therefore has to be built first, and rebuilt before the active one when
    // the scene changes.
    EXPECT_EQ(sim->mw_active_sbt().missRecordBase, sim->mw_sbt().missRecordBase);
    EXPECT_EQ(sim->mw_active_sbt().hitgroupRecordBase, sim->mw_sbt().hitgroupRecordBase);

    // Two meshes: record 2i and 2i + 1 carry mesh i's data.
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, {{0, 1, 2}}, 4, {});
    scene.add_mesh({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}}, {{0, 1, 2}}, 9, {});
    scene.build();
    sim->build_optical_sbt(scene);
    const OptixShaderBindingTable& t = sim->optical_sbt_template();
    ASSERT_EQ(t.hitgroupRecordCount, 4u);
    EXPECT_EQ(t.hitgroupRecordStrideInBytes, 80u);
    EXPECT_EQ(t.missRecordCount, 2u);
    EXPECT_EQ(t.missRecordStrideInBytes, 48u);
    const std::vector<unsigned char> hits = download(t.hitgroupRecordBase, 4 * 80);
    const std::vector<orvik::optix::MeshSbtData> meshes = scene.mesh_sbt_records();
    for (size_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        // Each mesh owns two neighbouring records, radiance then shadow, so r / 2 is the mesh:
        // record 3 holds mesh 1, its data starting at byte 3 * 80 + 32 = 272. The different
        // material ids, 4 and 9, make swapped meshes visible.
        EXPECT_EQ(std::memcmp(hits.data() + 80 * r + 32, &meshes[r / 2], sizeof(orvik::optix::MeshSbtData)), 0);
        // Radiance records share one header, shadow records another.
        EXPECT_EQ(std::memcmp(hits.data() + 80 * r, hits.data() + 80 * (r % 2), 32), 0);
    }
    // Without this check the loop would also accept one header used for both ray types, in which
    // case shadow rays would run the radiance program.
    EXPECT_NE(std::memcmp(hits.data(), hits.data() + 80, 32), 0);
    // All ten backward tables, with a ray-generation record only where a
    // group was made.
    for (int slot = 0; slot < orvik::optix::kBackwardSlots; ++slot) {
        SCOPED_TRACE(slot);
        const OptixShaderBindingTable& b = sim->backward_sbt(slot);
        // The ray-generation address doubles as the sign that a slot is usable: it stays zero for
        // the nine slots whose group was not made, while the hit and miss records are shared by
        // all of them.
        EXPECT_EQ(b.raygenRecord != 0, slot == 0);
        EXPECT_EQ(b.hitgroupRecordBase, t.hitgroupRecordBase);
        EXPECT_EQ(b.missRecordBase, t.missRecordBase);
    }
    const orvik::optix::SbtSceneIdentity identity = sim->optical_sbt_identity();
    EXPECT_EQ(identity.scene, &scene);
    EXPECT_EQ(identity.serial, scene.serial());
    EXPECT_EQ(identity.revision, scene.geometry_build_revision());
    EXPECT_EQ(identity.ias, scene.ias_handle());
    // The active microwave table reads the passive table's hit records with
    // the count they were made for, never past them.
    sim->build_mw_active_sbt(scene);
    // The passive table was last built for the empty scene, so its buffer holds two records,
    // although the scene now has two meshes and would call for four. After the passive table is
    // rebuilt, the active one takes over the new count of 2 * 2 = 4.
    EXPECT_EQ(sim->mw_active_sbt().hitgroupRecordCount, 2u);
    sim->build_mw_sbt(scene);
    sim->build_mw_active_sbt(scene);
    EXPECT_EQ(sim->mw_active_sbt().hitgroupRecordCount, 4u);

    // A failed upload of the hit records names its tag and leaks nothing.
    emu::fail_next("cudaMalloc", 2);  // raygen record, miss records, then the hit records
    // The message carries the tag of the buffer that failed, here the third allocation. The build
    // after it succeeds with the same arguments, so the failure leaves the Simulator able to make
    // its tables again.
    expect_error<std::runtime_error>([&] { sim->build_optical_sbt(scene); }, "CUDA: sbt hg - out of memory");
    sim->build_optical_sbt(scene);
}

TEST_F(EmulatedSimulator, TableIdentityTellsApartScenesAndBuildsAtOneAddress) {
    // A scene made where a freed one lived has its address, and may get its
    // IAS handle back; its hit records are not the freed scene's.
    std::optional<orvik::optix::SceneManager> slot;
    // Emplacing destroys the old scene and constructs the new one in the same storage, which
    // guarantees the equal address instead of leaving it to the heap. The returned reference is
    // good until the next call, so the identities below are taken as values.
    const auto built = [&](float z) -> const orvik::optix::SceneManager& {
        slot.emplace(*context_);
        slot->add_mesh({{0, 0, z}, {1, 0, z}, {0, 1, z}}, {}, {{0, 1, 2}}, 0, {});
        slot->build();
        return *slot;
    };
    const orvik::optix::SbtSceneIdentity first = orvik::optix::sbt_scene_identity(built(0.0f));
    const orvik::optix::SbtSceneIdentity second = orvik::optix::sbt_scene_identity(built(1.0f));
    EXPECT_EQ(first.scene, second.scene);
    // Both scenes have been built once, in the same way and at the same address. Comparing
    // pointers alone would let a table made for the first scene pass as valid for the second, with
    // hit records that point at freed mesh buffers.
    EXPECT_FALSE(first == second);
    // A new build of one scene makes new mesh buffers too.
    slot->build();
    EXPECT_FALSE(orvik::optix::sbt_scene_identity(*slot) == second);
    // Reading the identity twice without a build in between gives equal values, so the inequality
    // above comes from the build and not from the reading.
    EXPECT_TRUE(orvik::optix::sbt_scene_identity(*slot) == orvik::optix::sbt_scene_identity(*slot));
}

TEST_F(EmulatedSimulator, SharedLaunchBuffers) {
    const auto sim = simulator();
    const auto mallocs = [] { return emu::call_count("cudaMalloc"); };
    sim->ensure_launch_buffers(10, 3);
    sim->ensure_launch_buffers(10, 3);
    // Five buffers are allocated by the first call, and none by the second, which asks for the
    // size already held.
    EXPECT_EQ(mallocs(), 5u);
    // In numbers, 1120 + 160 + 240 + 1824 = 3344 bytes. Two of the buffers hold 4 bytes per path
    // and band (30 entries), two scale with the paths alone, and the last has a fixed size.
    EXPECT_EQ(extra_bytes(), 112u * 10 + 16 * 10 + 2 * 4 * 30 + 1824);
    const CUdeviceptr params = sim->params();
    sim->ensure_launch_buffers(10, 4);
    // Four more allocations, not five: the parameter buffer does not depend on the launch size and
    // keeps its address, while the others are remade even where only the band count changed. The
    // byte total below also shows that the replaced buffers were freed.
    EXPECT_EQ(mallocs(), 9u);
    EXPECT_EQ(sim->params(), params);
    EXPECT_EQ(extra_bytes(), 112u * 10 + 16 * 10 + 2 * 4 * 40 + 1824);

    // A failed reallocation is redone by the next call, with the same pair
    // or with the pair the buffers had before it.
    const struct {
        // In the second case the failed request for 30 paths is followed by the size held before
        // it, 20 by 4. If the Simulator still remembered that size, the retry would look satisfied
        // and return with buffers missing.
        orvik::optix::LaunchSize failing, retry;
    } retries[] = {{{20, 4}, {20, 4}}, {{30, 4}, {20, 4}}};
    for (const auto& r : retries) {
        SCOPED_TRACE(r.failing.paths);
        emu::fail_next("cudaMalloc", 1);
        expect_error<std::runtime_error>([&] { sim->ensure_launch_buffers(r.failing.paths, r.failing.bands); },
                                         "CUDA: rngs - out of memory");
        // The address reads as zero after the failure, so nobody can launch with the freed
        // buffer's old address.
        EXPECT_EQ(sim->rngs(), 0u);
        sim->ensure_launch_buffers(r.retry.paths, r.retry.bands);
        EXPECT_NE(sim->rngs(), 0u);
        EXPECT_NE(sim->rad(), 0u);
        EXPECT_EQ(sim->launch_size(), r.retry);
    }
    // A product past 32-bit indexing is refused before anything changes.
    const std::uint64_t before = mallocs();
    const CUdeviceptr hits = sim->hits();
    // The product is 2 to the power 32, which wraps to 0 in 32-bit arithmetic and would then look
    // like a tiny request. It has to be formed in a wider type and refused before the old buffers
    // are released, as the next two checks require.
    expect_error<std::invalid_argument>([&] { sim->ensure_launch_buffers(65536, 65536); },
                                        "launch paths x bands exceeds native device indexing");
    EXPECT_EQ(mallocs(), before);
    EXPECT_EQ(sim->hits(), hits);

    sim->ensure_dynamic_spectrum_buffers(10, 3, true);
    const CUdeviceptr throughput = sim->dynamic_throughput();
    EXPECT_NE(sim->dynamic_radiance(), 0u);
    // The size is unchanged, so the throughput buffer keeps its address, but the radiance buffer
    // is given up as soon as it is not asked for, and its address reads as zero.
    sim->ensure_dynamic_spectrum_buffers(10, 3, false);
    EXPECT_EQ(sim->dynamic_throughput(), throughput);
    EXPECT_EQ(sim->dynamic_radiance(), 0u);
}

// The shared hit and miss programs traced for real: the radiance closest hit
// fills the path's record as every backend's closest-hit query does, the
// medium-boundary any-hit passes over a boundary at the ray's start, and the
// shadow programs report blocked or free.
TEST_F(EmulatedSimulator, SharedProgramsFillTheHitRecords) {
    using orvik::optix::PathHit;
    using orvik::test::ProbeRay;
    namespace programs = orvik::optix::programs;

    orvik::optix::SceneManager scene(*context_);
    // Instance 0: a medium boundary (material 5) at z = 0; instance 1: the
    // unit quad, stretched to x in [0, 2] and raised to z = 1 (material 3).
    scene.add_mesh({{-10, -10, 0}, {10, -10, 0}, {0, 10, 0}}, {}, {{0, 1, 2}}, 5, {});
    scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}},
                   {{0, 1, 2}, {0, 2, 3}}, 3, {{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // Three rows of four, the translation last in each row: x is doubled, y is kept, and z is
    // raised by 1.
    const float stretched[12] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1};
    scene.add_instance_xform(0, identity);
    scene.add_instance_xform(1, stretched);
    scene.build();

    const auto sim = simulator();
    sim->init();
    sim->build_optical_sbt(scene);
    // The probe's ray generation, linked with the shared groups.
    OptixModule probe = sim->create_module(read_file(kTestPrograms / "optical_probe_programs.optixir"), "probe");
    OptixModule hit = sim->create_module(sim->load_program_source("optical_hit"), "optical_hit");
    OptixModule miss = sim->create_module(sim->load_program_source("optical_miss"), "optical_miss");
    std::vector<OptixProgramGroup> groups = {
        sim->create_raygen_group(probe, "__raygen__probe"),
        sim->create_program_group(OPTIX_PROGRAM_GROUP_KIND_MISS, miss, "__miss__radiance"),
        sim->create_program_group(OPTIX_PROGRAM_GROUP_KIND_HITGROUP, hit, "__closesthit__radiance")};
    // The pipeline is linked with the same compile options the Simulator gives its modules, as
    // OptiX requires of modules and pipelines used together.
    const OptixPipelineCompileOptions options = sim->pipeline_compile_options();
    OptixPipelineLinkOptions link{2};
    OptixPipeline pipeline = nullptr;
    auto& table = orvik::optix::optix_table();
    orvik::optix::optix_check(
        table.optixPipelineCreate(context_->context(), &options, &link, groups.data(), 3, nullptr, nullptr, &pipeline),
        "probe pipeline");

    const float far = 100.0f;
    const std::vector<ProbeRay> rays = {
        {{0.3f, 0.4f, 5}, {0, 0, -1}, far, OPTIX_RAY_FLAG_NONE},           // the quad from above
        {{50, 50, 5}, {0, 0, -1}, far, OPTIX_RAY_FLAG_NONE},               // nothing
        {{0.3f, 0.4f, 1e-4f}, {0, 0, -1}, far, OPTIX_RAY_FLAG_NONE},       // starts on the boundary
        {{0.3f, 0.4f, 1e-4f}, {0, 0, -1}, far, OPTIX_RAY_FLAG_DISABLE_ANYHIT},  // ... without the any-hit
        {{0.3f, 0.4f, 0.5f}, {0, 0, -1}, far, OPTIX_RAY_FLAG_NONE},        // a boundary further away
    };
    // Indexed by material id, with -1 for a material that bounds no medium. Its eight entries must
    // match the material count written to the launch block below.
    const std::vector<std::int32_t> media = {-1, -1, -1, -1, -1, 0, -1, -1};  // material 5 bounds medium 0
    // Running totals of triangles per instance, one for the boundary and two for the quad, with
    // the overall total at the end. Instance 1 thus numbers its triangles from 1.
    const std::vector<std::int32_t> offsets = {0, 1, 3};
    struct Buffer {
        CUdeviceptr address = 0;
        // A null host pointer only allocates, which suits the output arrays the launch fills. The
        // destructor frees the memory at the end of the test, so the addresses copied into the
        // launch block stay valid through launch and download.
        Buffer(const void* host, size_t bytes) {
            orvik::optix::cuda_check(cudaMalloc(reinterpret_cast<void**>(&address), bytes), "probe");
            if (host != nullptr) {
                orvik::optix::cuda_check(
                    cudaMemcpy(reinterpret_cast<void*>(address), host, bytes, cudaMemcpyHostToDevice), "probe");
            }
        }
        ~Buffer() { cudaFree(reinterpret_cast<void*>(address)); }
    };
    const Buffer ray_buffer(rays.data(), rays.size() * sizeof(ProbeRay));
    const Buffer hit_buffer(nullptr, rays.size() * sizeof(PathHit));
    const Buffer blocked_buffer(nullptr, rays.size() * sizeof(unsigned));
    const Buffer media_buffer(media.data(), media.size() * sizeof(std::int32_t));
    const Buffer offsets_buffer(offsets.data(), offsets.size() * sizeof(std::int32_t));
    // Called for the parameter buffer alone, so the smallest size will do: the rays and results
    // live in the probe's own buffers. It must come before params() is read.
    sim->ensure_launch_buffers(1, 1);

    programs::LaunchBlock block{};
    // The width written is that of the argument's type, which is why the material count is spelt
    // as a 32-bit integer. A wider literal would run over the field that follows.
    const auto put = [&block](size_t offset, auto value) { std::memcpy(block.bytes + offset, &value, sizeof value); };
    put(programs::kBlockMaterialCount, std::int32_t{8});
    put(programs::kBlockMaterialMediumMap, media_buffer.address);
    put(programs::kBlockInstancePrimitiveOffsets, offsets_buffer.address);
    put(orvik::test::kProbeHandle, scene.ias_handle());
    put(orvik::test::kProbeRays, ray_buffer.address);
    put(orvik::test::kProbeHits, hit_buffer.address);
    put(orvik::test::kProbeBlocked, blocked_buffer.address);
    orvik::optix::cuda_check(
        cudaMemcpy(reinterpret_cast<void*>(sim->params()), &block, sizeof block, cudaMemcpyHostToDevice), "params");

    // The probe's own record in a copy of the optical template.
    struct alignas(16) {
        // A 32-byte header and 16 bytes of padding; OptiX requires records to be aligned to 16
        // bytes. The header has to be packed from the probe's group before the record is uploaded.
        char header[32];
        char zero[16];
    } raygen{};
    table.optixSbtRecordPackHeader(groups[0], raygen.header);
    const Buffer raygen_buffer(&raygen, sizeof raygen);
    // A copy, so the probe's ray-generation record does not end up in the Simulator's own
    // template. The miss and hit records are still the ones the Simulator built.
    OptixShaderBindingTable sbt = sim->optical_sbt_template();
    sbt.raygenRecord = raygen_buffer.address;
    // The launch is as wide as the ray list, five by one by one, so every ray has its own launch
    // index and its own slot in the result arrays.
    orvik::optix::optix_check(table.optixLaunch(pipeline, nullptr, sim->params(), sizeof block, &sbt,
                                                static_cast<unsigned>(rays.size()), 1, 1),
                              "probe launch");

    std::vector<PathHit> got(rays.size());
    std::vector<unsigned> blocked(rays.size());
    orvik::optix::cuda_check(cudaMemcpy(got.data(), reinterpret_cast<const void*>(hit_buffer.address),
                                        got.size() * sizeof(PathHit), cudaMemcpyDeviceToHost),
                             "download");
    orvik::optix::cuda_check(cudaMemcpy(blocked.data(), reinterpret_cast<const void*>(blocked_buffer.address),
                                        blocked.size() * sizeof(unsigned), cudaMemcpyDeviceToHost),
                             "download");

    const PathHit& quad = got[0];
    EXPECT_EQ(quad.hit, 1);
    EXPECT_NEAR(quad.t, 4.0f, 1e-5f);
    EXPECT_NEAR(quad.position[0], 0.3f, 1e-5f);
    EXPECT_NEAR(quad.position[1], 0.4f, 1e-5f);
    EXPECT_NEAR(quad.position[2], 1.0f, 1e-5f);
    EXPECT_EQ(quad.geometric_normal[2], 1.0f);
    EXPECT_EQ(quad.shading_normal[2], 1.0f);
    EXPECT_EQ(quad.back_face, 0);
    EXPECT_EQ(quad.has_uv, 1);
    EXPECT_NEAR(quad.uv[0], 0.15f, 1e-5f);  // object x = world x / 2
    EXPECT_NEAR(quad.uv[1], 0.4f, 1e-5f);
    // The derivatives are with respect to world position: u rises by 1 across the two world units
    // of the stretched quad, which gives 0.5, and v rises by 1 across one unit.
    EXPECT_NEAR(quad.du[0], 0.5f, 1e-5f);
    EXPECT_NEAR(quad.dv[1], 1.0f, 1e-5f);
    EXPECT_EQ(quad.material_id, 3);
    EXPECT_EQ(quad.instance_index, 1);
    // The instance's offset is 1. The hit lies at (0.15, 0.4) in the quad's own space, above its
    // diagonal and so in the second triangle, which gives primitive 1 and global id 2.
    EXPECT_EQ(quad.global_primitive_id, 1 + quad.primitive_id);
    EXPECT_EQ(got[1].hit, 0);
    // A miss reports the ray's full length as its distance, not zero or infinity.
    EXPECT_EQ(got[1].t, far);
    EXPECT_EQ(got[2].hit, 0);  // the boundary at the start is passed over
    // The same ray as before, but with any-hit programs disabled: the boundary is now reported.
    // This shows that the passing over happens in the any-hit program and not through the ray's
    // minimum distance.
    EXPECT_EQ(got[3].hit, 1);
    EXPECT_EQ(got[3].material_id, 5);
    EXPECT_EQ(got[4].hit, 1);  // only at the start
    EXPECT_NEAR(got[4].t, 0.5f, 1e-5f);
    // The boundary's corners run counterclockwise seen from above, so its normal points up and a
    // ray coming down meets the front.
    EXPECT_EQ(got[4].back_face, 0);
    // Only the ray beside the geometry is free. The third ray is blocked although its radiance
    // query missed: the shadow hit group has no any-hit program, so a boundary at the start still
    // counts as an occluder.
    EXPECT_EQ(blocked, (std::vector<unsigned>{1, 0, 1, 1, 1}));

    // The test made these objects and must release them, the pipeline before its groups and the
    // groups before their modules. The checks above are EXPECTs, which do not return early, so a
    // failed one still reaches this cleanup.
    table.optixPipelineDestroy(pipeline);
    for (OptixProgramGroup g : groups) table.optixProgramGroupDestroy(g);
    for (OptixModule m : {probe, hit, miss}) table.optixModuleDestroy(m);
}

}  // namespace
