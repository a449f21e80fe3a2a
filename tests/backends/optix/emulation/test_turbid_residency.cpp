// Turbid domains on the emulated device: the shipped candidate kernel against
// the host body, the domain commit's refusals before any buffer, and the
// states and fields a changed or removed domain takes with it.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/emulation/driver_kernels.h"
#include "backends/optix/emulation/seam.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_sampling.h"
#include "core/shading/turbid_candidate.h"
#include "tests/support/expect_error.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "tests/turbid/turbid_fixtures.h"
#include "tests/turbid/turbid_state_fixtures.h"

// The host-compiled kernel of the shipped PTX. Its unit sits in a static
// archive that nothing else here names; naming it links the unit.
extern "C" void turbidSamplingCandidates(const orvik::turbid::ClosedBoundaryTriangle*, std::uint32_t, float, float,
                                         float, float, float, float, std::uint32_t, std::uint32_t, std::int32_t,
                                         std::uint32_t, std::uint32_t, float*, float*, std::uint32_t*, std::uint32_t*);

namespace {

namespace emu = orvik::emulation;
using namespace orvik::turbid;
using orvik::optix::OptiXContext;
using orvik::optix::SceneManager;

// Samples drawn for each staged domain; the states published on a domain are given the same count.
constexpr std::uint32_t kDomainSamples = 24;

// A scene with two table accessors made public, so that tests can place state and field entries
// directly. Tests change a copy of the domain registry with stage() and publish it with commit();
// until then the live tables stay as they were.
struct DomainScene : SceneManager {
    using SceneManager::mutable_turbid_state_buffers;
    using SceneManager::mutable_turbid_tables;
    orvik::test::FakeSampler fake;

    explicit DomainScene(OptiXContext& context) : SceneManager(context) {}

    // Builds or resamples the unit-cube domain of key on staged; its id.
    std::uint64_t stage(TurbidDomainRegistry& staged, std::uint64_t key, std::uint64_t seed = 1) {
        // The request stays in scope until build_or_update returns, because the view is taken from
        // it.
        orvik::test::BoundaryRequest r(1, orvik::test::cube());
        r.domain.components[0] = orvik::test::turbid_component(key);
        TurbidDomainRequestView v = r.view();
        v.domain_key = key;
        // The seed is part of the descriptor: staging a known key with another seed resamples that
        // domain and keeps its id, while a new key adds a domain.
        v.descriptor = make_turbid_sampling_descriptor(TurbidSamplingQuality::preview, kDomainSamples, seed);
        v.sampling_revision = 1;
        return staged.build_or_update(v, fake.sampler()).domain_id;
    }
    void commit(TurbidDomainRegistry& staged) { commit_turbid_domains(staged, staged.domain_ids()); }
    // Order of the expected lists: allocations, uploads, frees, generations, commits. A new domain
    // adds 2, 2, 0 and 1 to the first four, and a commit adds 1 to the last however many domains
    // it carries.
    std::vector<std::uint64_t> counters() const {
        const TurbidDomainCounters c = turbid_domain_residency().counters;
        return {c.allocation_count, c.upload_count, c.free_count, c.generation_count, c.commit_count};
    }
};

CUdeviceptr small_device_buffer() {
    // The caller owns the result; here it goes into the scene's tables, which free it. EXPECT is
    // used because ASSERT cannot leave a function that returns a value.
    void* memory = nullptr;
    EXPECT_EQ(cudaMalloc(&memory, 16), cudaSuccess);
    return reinterpret_cast<CUdeviceptr>(memory);
}

class EmulatedTurbid : public testing::Test {
protected:
    void SetUp() override {
        emu::reset();
        // Taken before the context exists, so TearDown can require that context and scene gave
        // back what they allocated.
        live_before_ = emu::live_allocations().first;
        context_ = std::make_unique<OptiXContext>(0, "");
    }
    void TearDown() override {
        // The context goes first, since anything it still holds would count as live. Scenes are
        // locals of the test bodies and are already destroyed by now.
        context_.reset();
        EXPECT_EQ(emu::live_allocations().first, live_before_);
        emu::reset();
    }

    std::unique_ptr<OptiXContext> context_;
    std::uint64_t live_before_ = 0;
};

TEST_F(EmulatedTurbid, TheShippedKernelDrawsTheHostBodysCandidatesWithAbsoluteIndices) {
    const orvik::test::BoundaryMesh cube = orvik::test::cube({-1, -1, 0}, 2.0f);
    TurbidSamplingOwnerPlan owner;
    // triangles is a flat list of vertex indices, three per triangle, and vertices a flat list of
    // coordinates, hence the step of 3 and the factor 3.
    for (std::size_t t = 0; t < cube.triangles.size(); t += 3) {
        ClosedBoundaryTriangle triangle{};
        for (int k = 0; k < 3; ++k) {
            const float* v = &cube.vertices[3 * cube.triangles[t + k]];
            triangle.v[k] = {v[0], v[1], v[2], 0.0f};
        }
        owner.boundary.triangles.push_back(triangle);
    }
    // These values must match the ones given to stream below: the device run takes them from
    // owner, the host body from stream.
    owner.component.bounds_min[0] = owner.component.bounds_min[1] = -1.5f;
    owner.component.bounds_max[0] = owner.component.bounds_max[1] = 1.5f;
    owner.component.bounds_max[2] = 2.0f;
    owner.component.closed_orientation = 1;
    owner.component.leaf_angle_distribution = 3;
    owner.stream_key = 0x1234567u;
    // Binds the kernel name to the host-compiled function before the module is created, so a
    // launch by that name runs it.
    emu::register_driver_kernel("turbidSamplingCandidates", &emu::driver_entry<&turbidSamplingCandidates>);

    const orvik::optix::TurbidSamplingModule module(*context_,
                                                    std::string(ORVIK_NV_PROGRAMS_DIR) + "/turbid_sampling.ptx");
    // Points into owner's triangles, so owner has to stay unchanged while stream is in use.
    const orvik::TurbidCandidateStream stream{owner.boundary.triangles.data(),
                                              owner.boundary.triangles.size(),
                                              1,
                                              {-1.5f, -1.5f, 0.0f},
                                              {1.5f, 1.5f, 2.0f},
                                              3,
                                              owner.stream_key};
    // One block, one full block, a block and one more thread.
    for (const std::uint32_t n : {1u, 128u, 129u}) {
        std::vector<TurbidSamplingCandidate> device(n, blank_turbid_candidate());
        std::vector<TurbidSamplingCandidate> host(n);
        // Restarts the counts for each size, so the checks below see one launch and the
        // allocations of that call alone, each matched by a free.
        emu::reset();
        module.generate_candidates(owner, 512, device);
        EXPECT_EQ(emu::call_count("cuLaunchKernel"), 1u);
        EXPECT_EQ(emu::call_count("cuMemAlloc"), emu::call_count("cuMemFree"));
        std::uint32_t accepted = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
            orvik::turbid_sampling_candidates(stream, 512, i, host.data());
            // Indices count from the base 512 and not from 0: with n = 129 the last one is 640.
            EXPECT_EQ(device[i].candidate_index, 512 + i);
            EXPECT_EQ(std::memcmp(&device[i], &host[i], sizeof(TurbidSamplingCandidate)), 0) << n << " " << i;
            accepted += device[i].status == kTurbidCandidateAccepted ? 1 : 0;
        }
        // The box is larger than the cube: some of each, when there are enough.
        if (n > 100) {
            // The cube fills 2 * 2 * 2 = 8 of the box's 3 * 3 * 2 = 18, so a bit under half of the
            // candidates can be expected inside. One candidate cannot show both outcomes, which is
            // why n = 1 is left out.
            EXPECT_TRUE(accepted > 0 && accepted < n) << accepted;
        }
    }
    // One module serves the three sizes; it is still loaded because the object lives to the end of
    // the test.
    EXPECT_EQ(emu::live_modules(), 1u);
}

TEST_F(EmulatedTurbid, StaleAndRepeatedIdsAreRefusedBeforeAnyBuffer) {
    DomainScene scene(*context_);
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    const std::uint64_t a = scene.stage(staged, 1);
    scene.commit(staged);
    // Copied afresh from the live table, so the changes below start from the committed domain a.
    // They give a new samples and add b, and a refused commit must publish neither.
    staged = scene.turbid_tables().domains;
    scene.stage(staged, 1, 2);
    const std::uint64_t b = scene.stage(staged, 2);
    // After one commit of one domain this is {2, 2, 0, 1, 1}.
    const std::vector<std::uint64_t> before = scene.counters();
    const std::uint64_t live = emu::live_allocations().first;
    const std::string stale = "Stale TurbidDomain handle belongs to another scene/domain. No fallback was performed.";
    const std::string duplicate = "duplicate TurbidDomain in atomic commit";
    // (ids, message): a stale id wins wherever it stands, even repeated.
    const std::vector<std::pair<std::vector<std::uint64_t>, std::string>> cases{
        {{a, b + 1000}, stale}, {{b + 1000, b + 1000}, stale}, {{a, a, b + 1000}, stale},
        {{b, b}, duplicate},    {{a, b, a}, duplicate},
    };
    for (const auto& [ids, message] : cases) {
        // A refusal has to leave no trace: same counters, same live allocations, and a as the sole
        // domain of the live table.
        orvik::test::expect_error<std::invalid_argument>([&] { scene.commit_turbid_domains(staged, ids); }, message);
        EXPECT_EQ(scene.counters(), before);
        EXPECT_EQ(emu::live_allocations().first, live);
        EXPECT_EQ(scene.turbid_tables().domains.domain_ids(), std::vector<std::uint64_t>{a});
    }
    // Listed in descending order: generations still ascend with the ids.
    scene.commit_turbid_domains(staged, std::vector<std::uint64_t>{b, a});
    const TurbidDomainResidencyReport report = scene.turbid_domain_residency();
    ASSERT_EQ(report.domains.size(), 2u);
    EXPECT_EQ(report.domains[0].buffer_generation_id, 2u);
    EXPECT_EQ(report.domains[1].buffer_generation_id, 3u);
    // On top of {2, 2, 0, 1, 1}, two domains with two buffers each add 4 allocations and 4
    // uploads, a's replaced pair makes 2 frees, and two generations and one commit follow.
    EXPECT_EQ(scene.counters(), (std::vector<std::uint64_t>{6, 6, 2, 3, 2}));
    const orvik::optix::ResidentTurbidDomainView view = scene.resident_turbid_domain_view(b);
    EXPECT_EQ(view.sample_count, kDomainSamples);
    EXPECT_EQ(view.owner_count, 1u);
    // Brings the resident samples back to the host and compares them byte for byte with the pool
    // in the live registry.
    std::vector<TurbidLeafAreaSample> samples(view.sample_count);
    ASSERT_EQ(cudaMemcpy(samples.data(), reinterpret_cast<void*>(view.samples),
                         samples.size() * sizeof(TurbidLeafAreaSample), cudaMemcpyDeviceToHost),
              cudaSuccess);
    EXPECT_EQ(std::memcmp(samples.data(), scene.turbid_tables().domains.find(b).pool.samples.data(),
                          samples.size() * sizeof(TurbidLeafAreaSample)),
              0);
    orvik::test::expect_error<std::invalid_argument>([&] { scene.resident_turbid_domain_view(b + 1000); }, stale);
}

TEST_F(EmulatedTurbid, ChangedAndRemovedDomainsTakeTheirStatesAndFieldsWithThem) {
    DomainScene scene(*context_);
    TurbidDomainRegistry staged = scene.turbid_tables().domains;
    const std::uint64_t a = scene.stage(staged, 1);
    const std::uint64_t b = scene.stage(staged, 2);
    staged.synthesize_relations();
    scene.commit(staged);

    // A state and a field on each domain, with buffers in the tables: two
    // of the state's four, three of the field's six.
    TurbidSceneTables& tables = scene.mutable_turbid_tables();
    const TurbidStateToken sa =
        tables.states.publish(tables.domains.find(a), orvik::test::turbid_state_input(kDomainSamples));
    const TurbidStateToken sb =
        tables.states.publish(tables.domains.find(b), orvik::test::turbid_state_input(kDomainSamples));
    const TurbidFieldToken fa = tables.fields.build_or_reuse(tables.domains, tables.states, sa, {}, 1u << 26);
    const TurbidFieldToken fb = tables.fields.build_or_reuse(tables.domains, tables.states, sb, {}, 1u << 26);
    // Buffers left null must not be counted as freed: each state then accounts for 2 frees and not
    // 4. domain_id ties the entry to the domain whose change or removal drops it.
    for (const TurbidStateToken& s : {sa, sb}) {
        orvik::optix::TurbidStateBuffers& e = scene.mutable_turbid_state_buffers()[s.state_id];
        e.values = small_device_buffer();
        e.convergence = small_device_buffer();
        e.domain_id = s.domain_id;
    }
    for (const TurbidFieldToken& f : {fa, fb}) {
        orvik::optix::TurbidFieldBuffers& e = scene.turbid_field_buffers()[f.field_id];
        e.view.cells = small_device_buffer();
        e.view.bounds = small_device_buffer();
        e.view.bins = small_device_buffer();
        e.domain_id = f.domain_id;
    }
    // The address shows later that b's field entry was carried over and not rebuilt.
    const CUdeviceptr kept_cells = scene.turbid_field_buffers().at(fb.field_id).view.cells;
    // Includes 4 domain buffers, 4 of the states and 6 of the fields: 14 in the scene's tables.
    const std::uint64_t live = emu::live_allocations().first;

    // Nothing changed: every entry carried over with its buffers.
    staged = scene.turbid_tables().domains;
    // Adds 1 to the commit count and nothing to the other counters, which the totals further down
    // confirm.
    scene.commit(staged);
    EXPECT_EQ(scene.turbid_state_buffers().size(), 2u);
    EXPECT_EQ(scene.turbid_field_buffers().size(), 2u);
    EXPECT_EQ(emu::live_allocations().first, live);

    // a resampled: its state and field leave the stores and the tables,
    // their buffers freed and counted; b's stay as they were.
    staged = scene.turbid_tables().domains;
    scene.stage(staged, 1, 7);
    scene.commit(staged);
    EXPECT_EQ(tables.states.find(sa.state_id), nullptr);
    EXPECT_NE(tables.states.find(sb.state_id), nullptr);
    EXPECT_FALSE(tables.fields.contains(fa.field_id));
    EXPECT_FALSE(scene.turbid_state_buffers().contains(sa.state_id));
    EXPECT_FALSE(scene.turbid_field_buffers().contains(fa.field_id));
    EXPECT_EQ(scene.turbid_field_buffers().at(fb.field_id).view.cells, kept_cells);
    EXPECT_EQ(scene.turbid_state_counters().free_count, 2u);
    EXPECT_EQ(scene.turbid_field_counters().free_count, 3u);
    // The first commit gave 4 allocations, 4 uploads and 2 generations; resampling a adds 2, 2 and
    // 1 and frees its old pair. The third commit is this one, with the unchanged one in between.
    EXPECT_EQ(scene.counters(), (std::vector<std::uint64_t>{6, 6, 2, 3, 3}));
    // Two new domain buffers, two old ones and five derived ones freed.
    EXPECT_EQ(emu::live_allocations().first, live + 2 - 2 - 5);

    // b removed: the rest goes.
    staged = scene.turbid_tables().domains;
    // a stays as committed, so this commit frees b's two domain buffers and allocates nothing.
    staged.retain_domain_ids(std::vector<std::uint64_t>{a});
    scene.commit(staged);
    EXPECT_TRUE(scene.turbid_state_buffers().empty());
    EXPECT_TRUE(scene.turbid_field_buffers().empty());
    EXPECT_TRUE(tables.states.state_ids().empty());
    // Running totals over both domains: 2 + 2 for the states and 3 + 3 for the fields.
    EXPECT_EQ(scene.turbid_state_counters().free_count, 4u);
    EXPECT_EQ(scene.turbid_field_counters().free_count, 6u);
    EXPECT_EQ(scene.counters(), (std::vector<std::uint64_t>{6, 6, 4, 3, 4}));
    // Allocations minus frees are the buffers the live table holds.
    EXPECT_EQ(emu::live_allocations().first, live + 2 - 2 - 5 - 2 - 5);
}

}  // namespace
