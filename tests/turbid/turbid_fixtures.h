// Small valid Turbid records for the contract tests; each test breaks one
// rule of a copy.
#pragma once

#include "turbid/domain_view.h"
#include "turbid/state_token.h"

#include <cstdint>
#include <vector>

namespace orvik::test {

// Component i: instance 10 + i, model 7, medium 100 + i, geometry 11, the
// unit cube, property ids {i, 0, 0, 0}.
inline turbid::TurbidComponent turbid_component(std::uint64_t i) {
    turbid::TurbidComponent c;
    c.instance_id = 10 + i;
    c.model_id = 7;
    c.medium_id = 100 + i;
    c.geometry_id = 11;
    c.bounds_min = {0, 0, 0};
    c.bounds_max = {1, 1, 1};
    c.leaf_area_density = 2.0f;
    c.leaf_length = 0.05f;
    c.leaf_width = 0.02f;
    c.property_ids = {i, 0, 0, 0};
    return c;
}

// A domain of n components without overlaps, all revisions 1; view()
// borrows the vectors, which a test may change first.
struct TurbidDomainFixture {
    std::vector<turbid::TurbidComponent> components;
    std::vector<std::uint64_t> overlap_offsets;
    std::vector<std::uint64_t> overlap_medium_ids;
    turbid::TurbidDomainRevisions revisions{1, 1, 1, 1, 1, 1};

    explicit TurbidDomainFixture(std::uint64_t n) : overlap_offsets(n + 1, 0) {
        for (std::uint64_t i = 0; i < n; ++i) components.push_back(turbid_component(i));
    }

    turbid::TurbidDomainView view() const {
        turbid::TurbidDomainView v;
        v.revisions = revisions;
        v.components = {components.data(), components.size()};
        v.overlap_offsets = {overlap_offsets.data(), overlap_offsets.size()};
        v.overlap_medium_ids = {overlap_medium_ids.empty() ? nullptr : overlap_medium_ids.data(),
                                overlap_medium_ids.size()};
        return v;
    }
};

// A valid radiation-stage token whose revisions are all distinct.
inline turbid::TurbidStateToken turbid_state_token() {
    turbid::TurbidStateToken t;
    t.state_id = 3;
    t.domain_id = 4;
    t.stage = 1;
    t.workflow_revision = 10;
    t.domain_revision = 11;
    t.geometry_revision = 12;
    t.transport_revision = 13;
    t.property_revision = 14;
    t.illumination_revision = 15;
    t.microclimate_revision = 16;
    t.sampling_revision = 17;
    t.state_revision = 18;
    return t;
}

}  // namespace orvik::test
