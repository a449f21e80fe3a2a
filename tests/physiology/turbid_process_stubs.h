// A scene, a native record and hooks standing in for a module's in the
// Turbid process tests: every call is logged, any hook can be made to
// throw, and the scene's live state is what a failure must leave alone.
#pragma once

#include "core/field_program_native.h"
#include "physiology/turbid_process_hooks.h"
#include "tests/support/field_program_test_support.h"
#include "tests/turbid/boundary_meshes.h"
#include "tests/turbid/fake_turbid_sampler.h"
#include "turbid/commit_checkpoint.h"
#include "turbid/scene_tables.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::test {

// Builds a one-component domain of 16 samples in the unit cube into
// registry with sampler; returns its id.
inline std::uint64_t build_cube_domain(turbid::TurbidDomainRegistry& registry, const turbid::TurbidSampler& sampler) {
    const BoundaryRequest request(1, cube());
    turbid::TurbidDomainRequestView view = request.view();
    view.domain_key = 77;
    view.descriptor = turbid::make_turbid_sampling_descriptor(turbid::TurbidSamplingQuality::preview, 16, 1);
    view.sampling_revision = 1;
    return registry.build_or_update(view, sampler).domain_id;
}

struct StubTurbidScene {
    backend::FieldProgramState field_program;
    turbid::TurbidSceneTables tables;
    turbid::TurbidCommitCheckpoints checkpoints{"Injected Stub Turbid commit failure: "};
    std::uint64_t aggregate_download_count = 0;
    std::uint64_t committed_state_id = 0;  // the live "table": the last committed token's state id
    std::vector<std::string> log;

    const backend::FieldProgramState& field_program_state() const { return field_program; }
    const turbid::TurbidSceneTables& turbid_tables() const { return tables; }
    void check_turbid_commit_failure(std::string_view stage) {
        log.push_back("checkpoint");
        checkpoints.check(stage);
    }
    void count_turbid_aggregate_download() {
        log.push_back("counter");
        ++aggregate_download_count;
    }

    // Registers the cube domain, drawn by the fake sampler; returns its id.
    std::uint64_t add_cube_domain() {
        FakeSampler fake;
        return build_cube_domain(tables.domains, fake.sampler());
    }

    // Compiler requirements that the stub native record (one diffuse
    // material and a vegetation medium) meets in workflow
    // "energy_balance": models 1, surface and medium domains.
    void require_energy_balance_fields(std::uint64_t domains = 3) {
        field_program.set_requirements("energy_balance", "constant", 0, 0, 0, 0, 0, 0, 1, domains, false, 1, kIdentity);
    }
};

// The native record of every stub scene; built only when the scene holds
// requirements, which builds counts.
struct StubNativeScene {
    static inline int builds = 0;
    std::vector<std::int32_t> closure_kinds{0};
    std::vector<std::int32_t> medium_kinds{0};

    explicit StubNativeScene(const StubTurbidScene&) { ++builds; }
    backend::NativeFieldSceneData data() const {
        return {closure_kinds.size(), closure_kinds, {}, medium_kinds, {}, {}};
    }
};

inline constexpr turbid::TurbidProcessWords kStubWords{
    "embree", "stub.cpp.turbid_energy_balance", "522bbda4b3e8b04fbc4c1070f56191d00c7a1350855c4b02ad27fd2ee1287669",
    2500};

// Hooks that log "run", "commit" and "release"; the hook named by
// throw_at throws std::runtime_error "<name> failed" after logging. The run
// stages `staged`; the commit records its token as the scene's live state.
template <class Request>
turbid::TurbidProcessHooks<StubTurbidScene, Request, turbid::StagedTurbidState> stub_turbid_hooks(
    StubTurbidScene& scene, const std::string& throw_at, turbid::StagedTurbidState staged = {}) {
    const auto step = [&scene, throw_at](const char* name) {
        scene.log.push_back(name);
        if (throw_at == name) throw std::runtime_error(std::string(name) + " failed");
    };
    return {
        [step, staged](const StubTurbidScene&, const turbid::TurbidDomain&, const Request&,
                       const turbid::TurbidStateToken&) {
            step("run");
            return staged;
        },
        [step](StubTurbidScene& s, turbid::StagedTurbidState& st) {
            step("commit");
            s.committed_state_id = st.token.state_id;
        },
        [&scene](turbid::StagedTurbidState&) { scene.log.push_back("release"); },
    };
}

}  // namespace orvik::test
