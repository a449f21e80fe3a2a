// The frame the Turbid process workflows share (radiation, static
// physiology, energy balance): the choice of the native "turbid" program,
// the hooks a module supplies per workflow, and the staged protocol that
// calls them. Every product of a run stays staged until the commit, which
// makes it live in one step; a failure anywhere leaves the scene's tables
// and counters as they were.
#pragma once

#include "core/field_program_native.h"
#include "turbid/domain_registry.h"
#include "turbid/staged_state.h"
#include "turbid/state_reduction.h"
#include "turbid/state_store.h"
#include "turbid/state_token.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::turbid {

struct TurbidTokenWords;

// What a module writes into the results of one Turbid process workflow,
// and the key words of its native "turbid" program.
struct TurbidProcessWords {
    std::string_view backend;                 // "embree"
    std::string_view executor;                // "embree.cpp.turbid_energy_balance"
    std::string_view source_identity;         // SHA-256 of the module's native program source
    std::int32_t field_program_capacity = 0;  // 2500 on the CPU, 128 on the GPUs
    const TurbidTokenWords* tokens = nullptr;  // the words of the module's tokens; the workflows that read one need it
};

// The hooks of one workflow in one module, with the module's backend
// objects bound in.
template <class Scene, class Request, class Staged>
struct TurbidProcessHooks {
    // Resolves the source token against the scene's published states, runs
    // the solver and stages the produced state; changes no live table.
    std::function<Staged(const Scene&, const TurbidDomain&, const Request&, const TurbidStateToken&)> run;
    // Installs the staged state table in one atomic step; after a failure
    // the scene's tables are those of before the call.
    std::function<void(Scene&, Staged&)> commit;
    // Frees whatever the commit did not take over. Must not throw.
    std::function<void(Staged&)> release;
};

// The native program of a Turbid process run. Unselected when the scene
// holds no compiler Field requirements (NativeScene is then not built);
// otherwise the scene's native record (NativeScene, built from the scene,
// supplies it) must equal the compiler's, and the program "turbid" keyed
// "<backend>:<workflow>:turbid:<kind>:<capacity>:v1" must cover it. Throws
// the field-program mismatch.
template <class NativeScene, class Scene>
backend::FieldProgramSelection select_turbid_field_program(const Scene& scene, const TurbidProcessWords& words) {
    const backend::FieldProgramState& state = scene.field_program_state();
    if (!state.has_requirements()) return {};
    const NativeScene native(scene);
    return backend::select_process_field_program(state, native.data(), words.backend, "turbid", words.source_identity,
                                                 words.field_program_capacity);
}

// The staged protocol: run, package(staged) into the result, the scene's
// checkpoint "state_packaging", commit, the scene's aggregate download
// count + 1, and release on every path out (also when run throws, with a
// default Staged). Returns package's result.
template <class Scene, class Request, class Staged, class Package>
auto run_turbid_process(Scene& scene, const TurbidDomain& domain, const Request& request,
                        const TurbidStateToken& source, const TurbidProcessHooks<Scene, Request, Staged>& hooks,
                        Package&& package) {
    Staged staged{};
    std::optional<decltype(package(std::as_const(staged)))> result;
    try {
        staged = hooks.run(std::as_const(scene), domain, request, source);
        result.emplace(package(std::as_const(staged)));
        scene.check_turbid_commit_failure("state_packaging");
        hooks.commit(scene, staged);
        scene.count_turbid_aggregate_download();
    } catch (...) {
        hooks.release(staged);
        throw;
    }
    hooks.release(staged);
    return std::move(*result);
}

}  // namespace orvik::turbid
