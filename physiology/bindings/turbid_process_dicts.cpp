/*
 * Shapes Turbid state tokens and state groups into the Python objects that process results carry.
 * The three token functions differ only in the workflow constant they pass on, so the dictionary
 * layout is settled in one place.
 */
#include "physiology/bindings/turbid_process_dicts.h"

#include "turbid/bindings/issued_token.h"
#include "turbid/bindings/state_token_dict.h"
#include "turbid/bindings/turbid_state_binding.h"

namespace py = pybind11;

namespace orvik::turbid {

py::dict energy_balance_token_dict(const TurbidStateToken& token, std::string_view backend, std::string_view executor) {
    return turbid_workflow_token_dict(token, backend, kEnergyBalanceWorkflow, executor);
}

py::dict radiation_token_dict(const TurbidStateToken& token, std::string_view backend, std::string_view executor) {
    return turbid_workflow_token_dict(token, backend, kRadiationWorkflow, executor);
}

py::dict static_physiology_token_dict(const TurbidStateToken& token, std::string_view backend,
                                      std::string_view executor) {
    return turbid_workflow_token_dict(token, backend, kStaticPhysiologyWorkflow, executor);
}

py::list state_groups_list(const std::vector<TurbidStateGroup>& groups) {
    // The aggregation's groups less the sunlit fraction, which the process
    // results do not publish.
    py::list list = turbid_state_groups_list(groups);
    // pop without a default raises KeyError, so each group dictionary must contain "p_sun". The
    // dictionaries are edited in place while the list keeps its length, so iterating over it stays
    // valid.
    for (const py::handle group : list) py::reinterpret_borrow<py::dict>(group).attr("pop")("p_sun");
    return list;
}

}  // namespace orvik::turbid
