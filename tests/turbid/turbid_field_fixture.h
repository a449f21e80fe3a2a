// A hand-made Turbid domain, state and field for the field tests, and the
// device records of a planned field.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "core/device/turbid_field_source_bin.h"
#include "core/shading/pcg32.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"
#include "tests/turbid/turbid_state_fixtures.h"
#include "turbid/device_field_records.h"
#include "turbid/domain_registry.h"
#include "turbid/state.h"
#include "turbid/turbid_field.h"

namespace orvik::test {

inline const turbid::TurbidFieldBounds kUnitCube{{0, 0, 0}, {1, 1, 1}};

struct Leaf {
    std::array<float, 3> position;
    std::array<float, 3> normal{0, 0, 1};
    float area = 0.5f;  // a power of two keeps every bin sum exact
};

// A hand-made domain, owner i being instance 10 + i, model 7, medium
// 100 + i, with the unit cube as every owner's bounds, and a host state
// whose value of field f for sample s is s + f on the sunlit side and
// 2(s + f) on the shaded one, p_sun 0.5 (so every sum stays exact).
struct FieldFixture {
    turbid::TurbidDomain domain;
    turbid::TurbidState state;
    turbid::TurbidField field;

    explicit FieldFixture(const std::vector<std::vector<Leaf>>& owners, std::uint32_t leaf_cap = 4) {
        turbid::TurbidSamplePool& pool = domain.pool;
        pool.descriptor.max_samples_per_leaf_cell = leaf_cap;
        pool.owner_offsets = {0};
        for (std::size_t i = 0; i < owners.size(); ++i) {
            pool.owners.push_back({10 + i, 7, 100 + i});
            for (const Leaf& leaf : owners[i]) {
                turbid::TurbidLeafAreaSample s{};
                std::copy(leaf.position.begin(), leaf.position.end(), s.position);
                std::copy(leaf.normal.begin(), leaf.normal.end(), s.normal);
                s.weight = leaf.area;
                pool.samples.push_back(s);
            }
            pool.owner_offsets.push_back(pool.samples.size());
        }
        const std::size_t n = pool.samples.size();
        state.p_sun.assign(n, 0.5f);
        state.sunlit = turbid_state_side(n);
        state.shaded = turbid_state_side(n);
        for (int f = 0; f < turbid::kTurbidStateFieldCount; ++f) {
            for (std::size_t s = 0; s < n; ++s) {
                state.sunlit.fields[f][s] = float(s + f);
                state.shaded.fields[f][s] = float(2 * (s + f));
            }
        }
        field.owners = pool.owners;
        field.owner_bounds.assign(owners.size(), kUnitCube);
        field.memory_budget = kAllOnes;
    }

    std::string plan(bool host_values = true) {
        return outcome([&] { plan_turbid_field_topology(field, domain, state, host_values); });
    }
};

// A unit vector from two uniform numbers.
inline std::array<float, 3> unit_normal(float u1, float u2) {
    const float z = 2.0f * u1 - 1.0f;
    const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
    const float phi = 2.0f * std::numbers::pi_v<float> * u2;
    return {r * std::cos(phi), r * std::sin(phi), z};
}

// n leaves of random normals in the unit cube, every other one crowding the
// corner at the origin so that some cells split deep.
inline std::vector<Leaf> scattered_leaves(Pcg32& draw, int n) {
    std::vector<Leaf> leaves;
    for (int k = 0; k < n; ++k) {
        const float squeeze = k % 2 ? 0.05f : 1.0f;
        Leaf leaf;
        for (float& x : leaf.position) x = squeeze * draw.next_float();
        leaf.normal = unit_normal(draw.next_float(), draw.next_float());
        leaves.push_back(leaf);
    }
    return leaves;
}

// The device records of a planned field, each bin's leaf area first.
struct FieldRecords {
    std::vector<backend::DeviceTurbidFieldCell> cells;
    std::vector<backend::DeviceTurbidFieldBounds> bounds;
    std::vector<backend::DeviceTurbidFieldBin> bins;

    explicit FieldRecords(const turbid::TurbidField& field)
        : cells(backend::make_device_field_cells(field)), bounds(backend::make_device_field_bounds(field)),
          bins(turbid::kTurbidFieldBinCount * field.cells.size()) {
        for (std::size_t c = 0; c < field.cells.size(); ++c) {
            for (std::uint32_t b = 0; b < turbid::kTurbidFieldBinCount; ++b) {
                bins[turbid::kTurbidFieldBinCount * c + b].values[0] =
                    static_cast<float>(field.cells[c].bins[b].weight);
            }
        }
    }

    TurbidFieldTablesView view() const {
        return {cells.data(), bounds.data(), bins.data(), static_cast<std::uint32_t>(cells.size()),
                static_cast<std::uint32_t>(bounds.size())};
    }
};

}  // namespace orvik::test
