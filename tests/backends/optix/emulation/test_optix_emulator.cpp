// The OptiX emulator through the function table: modules from the build's
// module files with their compile tasks, program groups, pipelines, records,
// acceleration structures on Embree, launches and traces.
#include "backends/optix/emulation/program_set.h"
#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "tests/backends/optix/emulation/programs/quad_scene_programs.h"
#include "tests/support/file_bytes.h"

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace emu = orvik::emulation;
using orvik::optix::cuda_check;
using orvik::optix::optix_check;
using orvik::optix::optix_table;
using orvik::test::QuadRay;
using orvik::test::QuadResult;
using orvik::test::QuadSceneParams;
using orvik::test::RecordData;

// Both strides are multiples of 16, the alignment OptiX asks of records, and leave room for the
// tag after the 32-byte header. table() announces the same strides that records() is called with;
// if the two differ, a trace reads its record from the wrong address.
constexpr unsigned kHitRecordStride = 80;
constexpr unsigned kMissRecordStride = 48;

using orvik::test::read_file;

// A device allocation freed with its owner.
struct DeviceBuffer {
    CUdeviceptr address = 0;
    // Takes a size in bytes and leaves the contents unset; the vector constructor below also
    // uploads.
    explicit DeviceBuffer(size_t bytes) {
        void* p = nullptr;
        cuda_check(cudaMalloc(&p, bytes), "test buffer");
        address = reinterpret_cast<CUdeviceptr>(p);
    }
    // Delegates the allocation. Once the delegated constructor has finished, the object counts as
    // constructed, so an exception from the upload still runs the destructor and frees the memory.
    template <typename T>
    explicit DeviceBuffer(const std::vector<T>& host) : DeviceBuffer(host.size() * sizeof(T)) {
        cuda_check(cudaMemcpy(ptr(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), "test upload");
    }
    ~DeviceBuffer() { cudaFree(ptr()); }
    // Deleting the copy also suppresses the move, so the address has one owner and is freed once.
    // Buffers kept in a container or replaced later are therefore held by unique_ptr.
    DeviceBuffer(const DeviceBuffer&) = delete;
    void* ptr() const { return reinterpret_cast<void*>(address); }
};

// Gives each test a context and the compiled quad_scene_programs module. A test creates its
// program groups first, then pipeline() links everything in groups_, records() packs headers and
// tags for the binding table, and the launch goes through the function table. Groups, module and
// context belong to the fixture; pipelines belong to the test.
class OptixEmulator : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        context_ = std::make_unique<orvik::optix::OptiXContext>(0, "");
        // Needs the context, which compile() passes to the module creation.
        module_ = compile(read_file(ORVIK_TEST_NV_PROGRAMS_DIR "/quad_scene_programs.optixir"));
    }
    void TearDown() override {
        // Teardown runs against the order of creation: groups refer to the module, and the module
        // belongs to the context. The emulator is reset last, once nothing of the test is left.
        for (OptixProgramGroup g : groups_) optix_table().optixProgramGroupDestroy(g);
        if (module_ != nullptr) optix_table().optixModuleDestroy(module_);
        context_.reset();
        emu::reset();
    }

    // Creates a module and runs its compile tasks as a pool would: each task
    // may hand out more.
    OptixModule compile(const std::string& input, std::string* log = nullptr, OptixResult* result = nullptr) {
        OptixModuleCompileOptions module_options{};
        OptixPipelineCompileOptions pipeline_options = pipeline_options_();
        // Zeroed, so the log reads as an empty string when the module creation writes nothing.
        char text[512] = {};
        size_t text_size = sizeof text;
        OptixModule module = nullptr;
        OptixTask first = nullptr;
        const OptixResult created =
            optix_table().optixModuleCreateWithTasks(context_->context(), &module_options, &pipeline_options,
                                                     input.data(), input.size(), text, &text_size, &module, &first);
        // The log and the result are handed out before the failure return, so a caller can examine
        // a refused module. Both pointers are optional.
        if (log != nullptr) *log = text;
        if (result != nullptr) *result = created;
        if (created != OPTIX_SUCCESS) return nullptr;
        // A last-in, first-out list of pending tasks, starting with the one from the module
        // creation. The module is complete when the list is empty.
        std::vector<OptixTask> work{first};
        while (!work.empty()) {
            OptixTask task = work.back();
            work.pop_back();
            // A task can hand out at most four more per execution, the capacity passed below. Only
            // the first `made` entries are filled: with made = 3, more[0] to more[2] join the list
            // and more[3] is ignored.
            OptixTask more[4];
            unsigned made = 0;
            optix_check(optix_table().optixTaskExecute(task, more, 4, &made), "task");
            // Counts the tasks handed out by other tasks, not the first one, so a value above zero
            // means that the compilation was split.
            tasks_handed_out_ += made;
            work.insert(work.end(), more, more + made);
        }
        return module;
    }

    // Used by both compile() and pipeline(), because OptiX requires a pipeline and its modules to
    // agree on these options. The payload and attribute counts and the variable name must also fit
    // the programs in the module.
    static OptixPipelineCompileOptions pipeline_options_() {
        OptixPipelineCompileOptions options{};
        options.numPayloadValues = 2;
        options.numAttributeValues = 2;
        options.pipelineLaunchParamsVariableName = "params";
        return options;
    }

    OptixProgramGroup group(OptixProgramGroupDesc desc) {
        OptixProgramGroupOptions options{};
        OptixProgramGroup g = nullptr;
        optix_check(
            optix_table().optixProgramGroupCreate(context_->context(), &desc, 1, &options, nullptr, nullptr, &g),
            "group");
        // Remembered for two uses: pipeline() links the whole list, and TearDown destroys it. A
        // group created after pipeline() is not part of that pipeline.
        groups_.push_back(g);
        return g;
    }
    OptixProgramGroup single(OptixProgramGroupKind kind, const char* entry) {
        OptixProgramGroupDesc desc{};
        desc.kind = kind;
        // The description is a union in which ray-generation and miss entries have the same type,
        // a module and an entry name. Filling raygen therefore serves for a miss group as well;
        // kind decides how it is read.
        desc.raygen = {module_, entry};
        return group(desc);
    }
    OptixProgramGroup hit(const char* any_hit) {
        OptixProgramGroupDesc desc{};
        desc.kind = OPTIX_PROGRAM_GROUP_KIND_HITGROUP;
        desc.hitgroup.moduleCH = module_;
        desc.hitgroup.entryFunctionNameCH = "__closesthit__report";
        // Without a name the any-hit module stays null and the group has a closest-hit program
        // only.
        if (any_hit != nullptr) {
            desc.hitgroup.moduleAH = module_;
            desc.hitgroup.entryFunctionNameAH = any_hit;
        }
        return group(desc);
    }

    OptixPipeline pipeline() {
        OptixPipelineCompileOptions compile = pipeline_options_();
        // A trace depth of 1: ray generation may trace, but hit and miss programs may not trace
        // further.
        OptixPipelineLinkOptions link{1};
        OptixPipeline p = nullptr;
        optix_check(optix_table().optixPipelineCreate(context_->context(), &compile, &link, groups_.data(),
                                                      static_cast<unsigned>(groups_.size()), nullptr, nullptr, &p),
                    "pipeline");
        // The last argument is the depth of the traversable graph: 2 for an instance structure
        // over a geometry structure. The two zeros are the stacks for direct callables, which
        // these pipelines do not have.
        optix_check(optix_table().optixPipelineSetStackSize(p, 0, 0, 1024, 2), "stack");
        // The caller destroys the pipeline at the end of the test, before TearDown destroys the
        // groups it links.
        return p;
    }

    // Records of the given stride: a packed header, then the tag.
    static std::vector<char> records(const std::vector<OptixProgramGroup>& groups, unsigned stride,
                                     unsigned first_tag) {
        // Zero-filled, so the bytes between a tag and the next record are defined.
        std::vector<char> bytes(groups.size() * stride, 0);
        for (size_t i = 0; i < groups.size(); ++i) {
            optix_check(optix_table().optixSbtRecordPackHeader(groups[i], bytes.data() + i * stride), "pack");
            // Consecutive tags tell which record a trace picked. With first_tag 200 and stride 80,
            // record 2 starts at byte 160 and carries the tag 202 at byte 192, after the 32-byte
            // header.
            const RecordData data{first_tag + static_cast<unsigned>(i)};
            std::memcpy(bytes.data() + i * stride + OPTIX_SBT_RECORD_HEADER_SIZE, &data, sizeof data);
        }
        return bytes;
    }

    // One ray-generation record, one miss record and `hits` hit records.
    static OptixShaderBindingTable table(const DeviceBuffer& raygen, const DeviceBuffer& miss,
                                         const DeviceBuffer& hit_records, unsigned hits) {
        // The table holds bare device addresses, so the three buffers must outlive the launches
        // that use it. Fields not set here stay zero.
        OptixShaderBindingTable sbt{};
        sbt.raygenRecord = raygen.address;
        sbt.missRecordBase = miss.address;
        sbt.missRecordStrideInBytes = kMissRecordStride;
        sbt.missRecordCount = 1;
        sbt.hitgroupRecordBase = hit_records.address;
        sbt.hitgroupRecordStrideInBytes = kHitRecordStride;
        sbt.hitgroupRecordCount = hits;
        return sbt;
    }

    // Builds into a new output buffer, or with update refits the structure
    // already in output.
    OptixTraversableHandle build(const OptixBuildInput& input, std::unique_ptr<DeviceBuffer>& output,
                                 bool update = false) {
        OptixAccelBuildOptions options{};
        // Set for a refit as well as for the first build: OptiX allows an update only on a
        // structure built with this flag, and the flags must match.
        options.buildFlags = OPTIX_BUILD_FLAG_ALLOW_UPDATE;
        options.operation = update ? OPTIX_BUILD_OPERATION_UPDATE : OPTIX_BUILD_OPERATION_BUILD;
        OptixAccelBufferSizes sizes{};
        optix_check(optix_table().optixAccelComputeMemoryUsage(context_->context(), &options, &input, 1, &sizes),
                    "gas mem");
        DeviceBuffer temp(sizes.tempSizeInBytes);
        // A refit needs the earlier structure as its input, so output must still hold the buffer
        // from the build. A full build replaces the buffer and thereby frees the one held before.
        if (!update) output = std::make_unique<DeviceBuffer>(sizes.outputSizeInBytes);
        OptixTraversableHandle handle = 0;
        optix_check(optix_table().optixAccelBuild(context_->context(), context_->stream(), &options, &input, 1,
                                                  temp.address, sizes.tempSizeInBytes, output->address,
                                                  sizes.outputSizeInBytes, &handle, nullptr, 0),
                    "gas build");
        return handle;
    }

    std::unique_ptr<orvik::optix::OptiXContext> context_;
    OptixModule module_ = nullptr;
    std::vector<OptixProgramGroup> groups_;
    // Sum over the calls of compile() in the test, the fixture's own module included.
    unsigned tasks_handed_out_ = 0;
};

TEST_F(OptixEmulator, ModuleFilesMustNameACompiledSetAndItsIdentity) {
    ASSERT_NE(module_, nullptr);
    OptixModuleCompileState state{};
    optix_check(optix_table().optixModuleGetCompilationState(module_, &state), "state");
    // compile() ran its list of tasks empty, so nothing is left pending.
    EXPECT_EQ(state, OPTIX_MODULE_COMPILE_STATE_COMPLETED);
    EXPECT_GT(tasks_handed_out_, 0u);  // a real task tree, work for a pool

    const emu::ProgramSet* set = emu::find_program_set("quad_scene_programs");
    ASSERT_NE(set, nullptr);
    struct Case {
        std::string input;
        std::string log;
    };
    const std::string wrong(64, '0');
    // Each input breaks one thing: an unknown set with a valid identity, a known set with a
    // foreign identity, and PTX-like text that is not an emulated module at all.
    const Case cases[] = {
        {emu::program_module_text("no_such_set", set->identity),
         "program set 'no_such_set' is not compiled into this build"},
        {emu::program_module_text("quad_scene_programs", wrong),
         "program set 'quad_scene_programs' is " + set->identity + ", the module names " + wrong},
        {"//\n// Generated by NVIDIA NVVM Compiler\n.version 8.0\n", "not an emulated program module"},
    };
    for (const Case& c : cases) {
        std::string log;
        // Starts as success, so the error expected below must have been written by the module
        // creation.
        OptixResult result = OPTIX_SUCCESS;
        EXPECT_EQ(compile(c.input, &log, &result), nullptr);
        EXPECT_EQ(result, OPTIX_ERROR_INVALID_INPUT);
        EXPECT_EQ(log, c.log);
    }
}

TEST_F(OptixEmulator, MissingEntryFailsAtGroupCreation) {
    OptixProgramGroupDesc desc{};
    desc.kind = OPTIX_PROGRAM_GROUP_KIND_MISS;
    desc.miss = {module_, "__miss__absent"};
    OptixProgramGroupOptions options{};
    char log[256] = {};
    size_t log_size = sizeof log;
    OptixProgramGroup g = nullptr;
    // Calls the table directly, because group() insists on success and would add the handle to
    // groups_.
    EXPECT_NE(optix_table().optixProgramGroupCreate(context_->context(), &desc, 1, &options, log, &log_size, &g),
              OPTIX_SUCCESS);
    // A failed creation leaves the handle null, so there is nothing to destroy.
    EXPECT_EQ(g, nullptr);
    EXPECT_STREQ(log, "entry function '__miss__absent' not found in program set 'quad_scene_programs'");
}

TEST_F(OptixEmulator, LaunchRunsRayGenerationOncePerIndex) {
    // Created before pipeline(), which links the groups present at that moment.
    std::vector<OptixProgramGroup> raygen{single(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "__raygen__count")};
    OptixPipeline p = pipeline();
    const std::vector<char> rg = records(raygen, 64, 0);
    DeviceBuffer rg_record(rg);
    // One zeroed counter for each launch index: 7 x 5 x 2 = 70.
    DeviceBuffer counts(std::vector<unsigned>(70, 0));
    QuadSceneParams params{};
    params.launch_counts = static_cast<unsigned*>(counts.ptr());
    DeviceBuffer params_buffer(std::vector<QuadSceneParams>{params});
    OptixShaderBindingTable sbt{};
    sbt.raygenRecord = rg_record.address;
    optix_check(optix_table().optixLaunch(p, context_->stream(), params_buffer.address, sizeof params, &sbt, 7, 5, 2),
                "launch");
    std::vector<unsigned> host(70);
    cuda_check(cudaMemcpy(host.data(), counts.ptr(), 70 * sizeof(unsigned), cudaMemcpyDeviceToHost), "download");
    // Exactly 1 everywhere: an index left out would show 0, and one run twice would show 2.
    EXPECT_EQ(host, std::vector<unsigned>(70, 1));

    // The armed failure comes back as a result code from the same call that succeeded above.
    emu::fail_next("optixLaunch");
    EXPECT_EQ(optix_table().optixLaunch(p, context_->stream(), params_buffer.address, sizeof params, &sbt, 7, 5, 2),
              OPTIX_ERROR_LAUNCH_FAILURE);
    optix_table().optixPipelineDestroy(p);
}

// Each device launch has its own parameter block: launches of one program
// from two threads at once count into their own buffers only.
TEST_F(OptixEmulator, LaunchesFromTwoThreadsReadTheirOwnParameters) {
    std::vector<OptixProgramGroup> raygen{single(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "__raygen__count")};
    OptixPipeline p = pipeline();
    const std::vector<char> rg = records(raygen, 64, 0);
    DeviceBuffer rg_record(rg);
    OptixShaderBindingTable sbt{};
    sbt.raygenRecord = rg_record.address;
    constexpr int kLaunches = 20;
    // Launches long enough for the other thread's to start during them.
    constexpr unsigned kWidth = 64, kHeight = 32, kDepth = 2, kIndices = kWidth * kHeight * kDepth;
    // Held by pointer because a DeviceBuffer can be neither copied nor moved when the vector
    // grows.
    std::vector<std::unique_ptr<DeviceBuffer>> counts;
    std::vector<std::unique_ptr<DeviceBuffer>> blocks;
    for (int caller = 0; caller < 2; ++caller) {
        counts.push_back(std::make_unique<DeviceBuffer>(std::vector<unsigned>(kIndices, 0)));
        QuadSceneParams params{};
        params.launch_counts = static_cast<unsigned*>(counts.back()->ptr());
        blocks.push_back(std::make_unique<DeviceBuffer>(std::vector<QuadSceneParams>{params}));
    }
    // Sized before the threads start. Each thread writes its own element only, so no lock is
    // needed; appending from the threads would be a data race.
    std::vector<OptixResult> results(2, OPTIX_SUCCESS);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < 2; ++caller) {
        // The caller number is captured by value, since the loop changes it while the thread runs.
        // The rest is captured by reference and lives until after the joins.
        callers.emplace_back([&, caller] {
            // Stops at the first failing launch, so its result is kept for the check below.
            for (int i = 0; i < kLaunches && results[caller] == OPTIX_SUCCESS; ++i) {
                results[caller] = optix_table().optixLaunch(p, context_->stream(), blocks[caller]->address,
                                                            sizeof(QuadSceneParams), &sbt, kWidth, kHeight, kDepth);
            }
        });
    }
    // The results and counters are read only after both threads have ended.
    for (std::thread& t : callers) t.join();
    for (int caller = 0; caller < 2; ++caller) {
        EXPECT_EQ(results[caller], OPTIX_SUCCESS);
        std::vector<unsigned> host(kIndices);
        cuda_check(cudaMemcpy(host.data(), counts[caller]->ptr(), kIndices * sizeof(unsigned), cudaMemcpyDeviceToHost),
                   "download");
        // The counters add up over the launches, so each of the 64 x 32 x 2 = 4096 must show 20.
        // If one thread read the other's parameter block, one buffer would end above 20 and the
        // other below.
        EXPECT_EQ(host, std::vector<unsigned>(kIndices, kLaunches)) << caller;
    }
    optix_table().optixPipelineDestroy(p);
}

// Two stacked, translated instances of one two-triangle quad over [0,1]^2:
// id 10 at z = 1 (SBT offset 0, every mask bit) and id 11 at z = 3 (SBT
// offset 2, mask bit 0 only). Hit records: [10 type 0, 10 type 1, 11 type 0,
// 11 type 1]; ray type 1 has an any-hit that counts and ignores.
TEST_F(OptixEmulator, TraceDispatchesThroughTheShaderBindingTable) {
    const std::vector<float> vertices = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    // Both triangles share the diagonal from (0,0) to (1,1): triangle 0 lies where x > y, triangle
    // 1 where y > x.
    const std::vector<unsigned> indices = {0, 1, 2, 0, 2, 3};
    DeviceBuffer vertex_buffer(vertices);
    DeviceBuffer index_buffer(indices);
    OptixBuildInput triangles{};
    triangles.type = OPTIX_BUILD_INPUT_TYPE_TRIANGLES;
    // The build input stores pointers to this address and to the flags below, not their values, so
    // both must stay alive until build() has returned.
    const CUdeviceptr vertex_address = vertex_buffer.address;
    const unsigned flags = OPTIX_GEOMETRY_FLAG_NONE;
    triangles.triangleArray.vertexBuffers = &vertex_address;
    triangles.triangleArray.numVertices = 4;
    triangles.triangleArray.vertexFormat = OPTIX_VERTEX_FORMAT_FLOAT3;
    triangles.triangleArray.indexBuffer = index_buffer.address;
    triangles.triangleArray.numIndexTriplets = 2;
    triangles.triangleArray.indexFormat = OPTIX_INDICES_FORMAT_UNSIGNED_INT3;
    triangles.triangleArray.flags = &flags;
    // One record for the geometry: the record is chosen by the instance's offset and the ray type
    // alone, not by the triangle.
    triangles.triangleArray.numSbtRecords = 1;
    std::unique_ptr<DeviceBuffer> gas_buffer;
    const OptixTraversableHandle gas = build(triangles, gas_buffer);

    std::vector<OptixInstance> instances(2);
    for (int i = 0; i < 2; ++i) {
        // A row-major 3x4 matrix whose last element is the z translation: 1 + 2 * 0 = 1 for the
        // lower instance, 1 + 2 * 1 = 3 for the upper.
        const float transform[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1.0f + 2.0f * i};
        std::memcpy(instances[i].transform, transform, sizeof transform);
        instances[i].instanceId = 10 + i;
        // Two records per instance, one for each ray type. Instance 1 starts at record 2, so its
        // ray type 1 uses record 3.
        instances[i].sbtOffset = 2 * i;
        instances[i].visibilityMask = i == 0 ? 0xFF : 0x01;
        instances[i].traversableHandle = gas;
    }
    DeviceBuffer instance_buffer(instances);
    OptixBuildInput instance_input{};
    instance_input.type = OPTIX_BUILD_INPUT_TYPE_INSTANCES;
    instance_input.instanceArray.instances = instance_buffer.address;
    instance_input.instanceArray.numInstances = 2;
    std::unique_ptr<DeviceBuffer> ias_buffer;
    const OptixTraversableHandle ias = build(instance_input, ias_buffer);

    const std::vector<OptixProgramGroup> raygen{single(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "__raygen__trace")};
    const std::vector<OptixProgramGroup> miss{single(OPTIX_PROGRAM_GROUP_KIND_MISS, "__miss__report")};
    OptixProgramGroup closest = hit(nullptr);
    OptixProgramGroup counting = hit("__anyhit__count");
    OptixPipeline p = pipeline();
    DeviceBuffer rg_record(records(raygen, 64, 0));
    DeviceBuffer miss_records(records(miss, kMissRecordStride, 100));
    // Tags run from 200 to 203 in this order. Ray type 1 reaches records 201 or 203, both with the
    // any-hit program; since that ignores its candidates, such a ray ends in the miss program with
    // two calls counted.
    DeviceBuffer hit_records(records({closest, counting, closest, counting}, kHitRecordStride, 200));

    const float3 down{0, 0, -1};
    // The first ray starts at (0.25, 0.75, 5) and meets z = 3 after t = 2. Since y > x it is in
    // triangle 1, with u = x = 0.25 and v = y - x = 0.5, and the tag is 200 + offset 2 = 202. The
    // third ray's mask 0x02 shares no bit with the upper instance's 0x01, so it passes through to
    // z = 1 at t = 4.
    struct Case {
        QuadRay ray;
        QuadResult expected;
        const char* what;
    };
    // Barycentrics: triangle 0 is (0,0),(1,0),(1,1), so (x, y) = (u + v, v);
    // triangle 1 is (0,0),(1,1),(0,1), so (x, y) = (u, u + v).
    const Case cases[] = {
        {{{0.25f, 0.75f, 5}, down, 0xFF, 0}, {1, 11, 1, 0.25f, 0.5f, 2.0f, 202, 0, 3.0f}, "upper instance, triangle 1"},
        {{{0.75f, 0.25f, 2}, down, 0xFF, 0}, {1, 10, 0, 0.5f, 0.25f, 1.0f, 200, 0, 1.0f}, "below it: lower instance"},
        {{{0.75f, 0.25f, 5}, down, 0x02, 0}, {1, 10, 0, 0.5f, 0.25f, 4.0f, 200, 0, 1.0f}, "mask passes the upper one"},
        {{{5, 5, 5}, down, 0xFF, 0}, {2, 0, 0, 0, 0, 0, 100, 0, 0}, "miss"},
        {{{0.25f, 0.75f, 5}, down, 0xFF, 1}, {2, 0, 0, 0, 0, 0, 100, 2, 0}, "any-hit on both candidates, all ignored"},
    };
    constexpr int kRays = sizeof cases / sizeof cases[0];
    std::vector<QuadRay> rays;
    for (const Case& c : cases) rays.push_back(c.ray);
    DeviceBuffer ray_buffer(rays);
    DeviceBuffer result_buffer(std::vector<QuadResult>(kRays, QuadResult{}));
    QuadSceneParams params{ias, static_cast<const QuadRay*>(ray_buffer.ptr()),
                           static_cast<QuadResult*>(result_buffer.ptr()), nullptr};
    DeviceBuffer params_buffer(std::vector<QuadSceneParams>{params});

    const OptixShaderBindingTable sbt = table(rg_record, miss_records, hit_records, 4);
    const auto trace = [&] {
        // Clears the results of the launch before, so an index that writes nothing cannot pass
        // with old values.
        cuda_check(cudaMemset(result_buffer.ptr(), 0, kRays * sizeof(QuadResult)), "clear");
        optix_check(
            optix_table().optixLaunch(p, context_->stream(), params_buffer.address, sizeof params, &sbt, kRays, 1, 1),
            "launch");
        std::vector<QuadResult> out(kRays);
        cuda_check(cudaMemcpy(out.data(), result_buffer.ptr(), kRays * sizeof(QuadResult), cudaMemcpyDeviceToHost),
                   "download");
        return out;
    };
    const std::vector<QuadResult> results = trace();
    for (int i = 0; i < kRays; ++i) {
        const QuadResult& e = cases[i].expected;
        const QuadResult& r = results[i];
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(r.kind, e.kind);
        EXPECT_EQ(r.record_tag, e.record_tag);
        EXPECT_EQ(r.any_hit_calls, e.any_hit_calls);
        // A miss has no instance, triangle or distance to compare; kind, tag and any-hit count
        // were checked above.
        if (e.kind != 1) continue;
        EXPECT_EQ(r.instance_id, e.instance_id);
        EXPECT_EQ(r.primitive, e.primitive);
        // Single-precision intersection: a few ulps of slack.
        EXPECT_NEAR(r.u, e.u, 1e-5f);
        EXPECT_NEAR(r.v, e.v, 1e-5f);
        EXPECT_NEAR(r.t, e.t, 1e-5f);
        EXPECT_EQ(r.instance_z, e.instance_z);
    }

    // A refit in place moves the upper instance above the first ray's origin:
    // the same handle now answers with the lower one.
    instances[1].transform[11] = 6.0f;
    // The build reads the instances from device memory, so the changed transform has to be
    // uploaded before the refit.
    cuda_check(cudaMemcpy(instance_buffer.ptr(), instances.data(), 2 * sizeof(OptixInstance), cudaMemcpyHostToDevice),
               "instances");
    EXPECT_EQ(build(instance_input, ias_buffer, true), ias);
    // The first ray starts at z = 5 and points down, so an instance at z = 6 is behind it. It now
    // meets the quad at z = 1, at t = 5 - 1 = 4.
    const QuadResult moved = trace()[0];
    EXPECT_EQ(moved.instance_id, 10u);
    EXPECT_NEAR(moved.t, 4.0f, 1e-5f);
    // Freeing the structure's buffer drops the structure: its handle misses.
    ias_buffer.reset();
    // The parameter block still holds the old handle; the launch itself succeeds and the ray
    // reports a miss.
    EXPECT_EQ(trace()[0].kind, 2u);
    optix_table().optixPipelineDestroy(p);
}

// The scene manager's IAS is what a launch traces: two instances of one quad
// at z = 1 and z = 3; moving the upper one reaches the trace at refit_ias,
// not before.
TEST_F(OptixEmulator, SceneManagerTraceSeesAnInstanceMovedByARefit) {
    orvik::optix::SceneManager scene(*context_);
    const uint32_t mesh =
        scene.add_mesh({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {}, {{0, 1, 2}, {0, 2, 3}}, 0, {});
    // The two instances differ only in z, 1 and 3, and are known below by their position in this
    // order, 0 and 1.
    scene.add_instance(static_cast<int32_t>(mesh), 0, 0, 1, 1);
    scene.add_instance(static_cast<int32_t>(mesh), 0, 0, 3, 1);
    // The instance structure and its handle come from this build, so it precedes the launches.
    scene.build();

    const std::vector<OptixProgramGroup> raygen{single(OPTIX_PROGRAM_GROUP_KIND_RAYGEN, "__raygen__trace")};
    const std::vector<OptixProgramGroup> miss{single(OPTIX_PROGRAM_GROUP_KIND_MISS, "__miss__report")};
    OptixProgramGroup closest = hit(nullptr);
    OptixPipeline p = pipeline();
    DeviceBuffer rg_record(records(raygen, 64, 0));
    DeviceBuffer miss_records(records(miss, kMissRecordStride, 100));
    // Both records use the same group, because this test looks at the instance that was hit, not
    // at the choice of record.
    DeviceBuffer hit_records(records({closest, closest}, kHitRecordStride, 200));
    DeviceBuffer ray_buffer(std::vector<QuadRay>{{{0.25f, 0.75f, 5}, {0, 0, -1}, 0xFF, 0}});
    DeviceBuffer result_buffer(sizeof(QuadResult));
    const OptixShaderBindingTable sbt = table(rg_record, miss_records, hit_records, 2);
    const auto trace = [&] {
        // Asks for the handle on each call rather than keeping the first one, so a trace uses
        // whatever structure the scene holds at that moment.
        const QuadSceneParams params{scene.ias_handle(), static_cast<const QuadRay*>(ray_buffer.ptr()),
                                     static_cast<QuadResult*>(result_buffer.ptr()), nullptr};
        DeviceBuffer params_buffer(std::vector<QuadSceneParams>{params});
        optix_check(
            optix_table().optixLaunch(p, context_->stream(), params_buffer.address, sizeof params, &sbt, 1, 1, 1),
            "launch");
        QuadResult out{};
        cuda_check(cudaMemcpy(&out, result_buffer.ptr(), sizeof out, cudaMemcpyDeviceToHost), "download");
        return out;
    };
    QuadResult first = trace();
    EXPECT_EQ(first.kind, 1u);
    // The upper instance, at z = 3, is two units below the ray's origin at z = 5.
    EXPECT_EQ(first.instance_id, 1u);
    EXPECT_NEAR(first.t, 2.0f, 1e-5f);

    scene.update_instance_transform(1, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 6});
    EXPECT_EQ(trace().instance_id, 1u);  // queued for the refit only
    // Kept to show that the refit updates the structure in place: parameter blocks that hold the
    // handle stay valid.
    const OptixTraversableHandle handle = scene.ias_handle();
    scene.refit_ias();
    EXPECT_EQ(scene.ias_handle(), handle);
    const QuadResult moved = trace();
    // The upper instance is now at z = 6, behind the origin, so the ray goes on to instance 0 at z
    // = 1, four units down.
    EXPECT_EQ(moved.instance_id, 0u);
    EXPECT_NEAR(moved.t, 4.0f, 1e-5f);
    EXPECT_NEAR(moved.instance_z, 1.0f, 1e-6f);
    optix_table().optixPipelineDestroy(p);
}

}  // namespace
