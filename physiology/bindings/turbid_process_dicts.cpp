#include "physiology/bindings/turbid_process_dicts.h"

#include "turbid/bindings/state_token_dict.h"
#include "turbid/workflow_words.h"

#include <string>

namespace py = pybind11;

namespace orvik::turbid {

py::dict energy_balance_token_dict(const TurbidStateToken& token, std::string_view backend, std::string_view executor) {
    py::dict d = turbid_state_token_dict(token);
    d["backend"] = std::string(backend);
    d["workflow"] = "turbid_energy_balance";
    d["executor"] = std::string(executor);
    d["native"] = true;
    return d;
}

py::list state_groups_list(const std::vector<TurbidStateGroup>& groups) {
    py::list list;
    for (const TurbidStateGroup& g : groups) {
        py::dict fields;
        for (const TurbidStateFieldMoments& m : g.fields) {
            py::dict moments;
            moments["mean"] = m.mean;
            moments["sunlit_mean"] = m.sunlit_mean;
            moments["shaded_mean"] = m.shaded_mean;
            moments["second_moment"] = m.second_moment;
            moments["variance"] = m.variance;
            fields[py::str(std::string(turbid_state_field_name(m.field)))] = moments;
        }
        py::dict d;
        d["instance_id"] = g.instance_id;
        d["model_id"] = g.model_id;
        d["leaf_area"] = g.leaf_area;
        d["support"] = g.support;
        d["converged"] = g.converged;
        d["fields"] = fields;
        list.append(d);
    }
    return list;
}

}  // namespace orvik::turbid
