// The dictionaries every Turbid process result is made of: the produced
// state's token and the per-owner groups.
#pragma once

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

// One dict per group, in order: "instance_id", "model_id", "leaf_area",
// "support", "converged", "fields" = {field name: {"mean", "sunlit_mean",
// "shaded_mean", "second_moment", "variance"}} in the group's field order.
// std::invalid_argument "unknown Turbid state field" for a code above 14.
pybind11::list state_groups_list(const std::vector<TurbidStateGroup>& groups);

}  // namespace orvik::turbid
