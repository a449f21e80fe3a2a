// The dictionaries every Turbid process result is made of: the produced
// state's token and the per-owner groups; and the hooks of a process run
// with the solver released from the interpreter lock.
#pragma once

#include "core/bindings/python_lock.h"
#include "core/bindings/scene_caller.h"
#include "physiology/turbid_process_hooks.h"
#include "turbid/state_reduction.h"
#include "turbid/state_token.h"

#include <pybind11/pybind11.h>

#include <string_view>
#include <vector>

namespace orvik::turbid {

// turbid_workflow_token_dict with workflow "turbid_energy_balance": the 13
// token keys, then "backend", "workflow", "executor" and "native". It can
// serve as a later process's source token.
pybind11::dict energy_balance_token_dict(const TurbidStateToken& token, std::string_view backend,
                                         std::string_view executor);

// turbid_workflow_token_dict with workflow "turbid_radiation_field".
pybind11::dict radiation_token_dict(const TurbidStateToken& token, std::string_view backend, std::string_view executor);

// turbid_workflow_token_dict with workflow "turbid_static_physiology".
pybind11::dict static_physiology_token_dict(const TurbidStateToken& token, std::string_view backend,
                                            std::string_view executor);

// One dict per group, in order: "instance_id", "model_id", "leaf_area",
// "support", "converged", "fields" = {field name: {"mean", "sunlit_mean",
// "shaded_mean", "second_moment", "variance"}} in the group's field order.
// std::invalid_argument "unknown Turbid state field" for a code above 14.
pybind11::list state_groups_list(const std::vector<TurbidStateGroup>& groups);

// The hooks with their run (the solver, which changes no live table)
// without the interpreter lock; the commit keeps it.
template <class Scene, class Request, class Staged>
TurbidProcessHooks<Scene, Request, Staged> released_run(const TurbidProcessHooks<Scene, Request, Staged>& hooks) {
    TurbidProcessHooks<Scene, Request, Staged> released = hooks;
    released.run = bindings::releasing(hooks.run);
    return released;
}

}  // namespace orvik::turbid
