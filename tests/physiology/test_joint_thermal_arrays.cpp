// The thermal arrays of a joint solve: what each kind of element publishes
// into the primitive and instance slots, the grey bodies everywhere else,
// and the indices outside the scene refused by name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "physiology/joint_thermal_arrays.h"
#include "tests/physiology/joint_fixtures.h"
#include "tests/support/expect_error.h"

namespace orvik::physiology {
namespace {

using orvik::test::joint_element;
using orvik::test::kMesh;
using orvik::test::kTerrain;
using orvik::test::kTurbid;

constexpr JointThermalRefusals kRefusals{"mesh outside", "terrain outside", "instance outside"};

// A mesh element on primitive 3, two terrain elements (the first speaks for
// primitives 0 and 1) and a Turbid element on instance 1, over 5 primitives
// and 3 instances; element i publishes 300 + i and its sides 310 + i, 290 + i.
struct ThermalCase {
    JointThermoPhysiologyRequest q =
        orvik::test::joint_request({joint_element(1, kMesh, 1, 3), joint_element(2, kTerrain, 1),
                                    joint_element(3, kTerrain, 1), joint_element(4, kTurbid, 1, 0)});
    std::vector<float> primitive{300, 301, 302, 303}, combined{305, 306, 307, 308};
    std::vector<float> sunlit{310, 311, 312, 313}, shaded{290, 291, 292, 293}, fraction{0.1f, 0.2f, 0.3f, 0.4f};

    ThermalCase() {
        q.terrain_primitive_indices = {0, 1};
        q.transport_instance_ids[3] = 1;
        q.emissivity = {0.91f, 0.92f, 0.93f, 0.94f};
    }
    JointThermalArrays arrays(std::uint64_t n_primitives = 5, std::uint64_t n_instances = 3) const {
        return joint_thermal_arrays(q, n_primitives, n_instances, {primitive, combined, sunlit, shaded, fraction},
                                    kRefusals);
    }
};

TEST(JointThermalArrays, ElementsPublishIntoTheirSlotsAndTheRestStayGrey) {
    const ThermalCase c;
    const JointThermalArrays a = c.arrays();
    const float air = c.q.air_temperature;
    EXPECT_EQ(a.staged.primitive_temperature, (std::vector<float>{301, 301, air, 300, air}));
    EXPECT_EQ(a.staged.primitive_emissivity, (std::vector<float>{0.92f, 0.92f, 0.96f, 0.91f, 0.96f}));
    EXPECT_EQ(a.staged.instance_temperature_sunlit, (std::vector<float>{air, 313, air}));
    EXPECT_EQ(a.staged.instance_temperature_shaded, (std::vector<float>{air, 293, air}));
    EXPECT_EQ(a.staged.instance_sunlit_fraction, (std::vector<float>{1.0f, 0.4f, 1.0f}));
    EXPECT_EQ(a.staged.instance_emissivity, (std::vector<float>{0.98f, 0.94f, 0.98f}));
    EXPECT_EQ(a.instance_temperature, (std::vector<float>{air, 308, air}));
}

TEST(JointThermalArrays, IndicesOutsideTheSceneAreRefusedByName) {
    const struct {
        const char* what;
        std::uint64_t n_primitives, n_instances;
        int32_t instance;
        std::string outcome;
    } cases[] = {
        {"mesh primitive 3 of 3", 3, 3, 1, "invalid: mesh outside"},
        {"one primitive: the mesh element is first", 1, 3, 1, "invalid: mesh outside"},
        {"instance 1 of 1", 5, 1, 1, "invalid: instance outside"},
        {"instance -1", 5, 3, -1, "invalid: instance outside"},
        {"inside", 4, 2, 1, "ok"},
    };
    for (const auto& c : cases) {
        ThermalCase t;
        t.q.transport_instance_ids[3] = c.instance;
        EXPECT_EQ(orvik::test::outcome([&] { t.arrays(c.n_primitives, c.n_instances); }), c.outcome) << c.what;
    }
    ThermalCase terrain;
    terrain.q.terrain_primitive_indices = {0, 7};
    EXPECT_EQ(orvik::test::outcome([&] { terrain.arrays(); }), "invalid: terrain outside");
}

}  // namespace
}  // namespace orvik::physiology
