// The CPU hooks of the closure drivers: the fixed-energy solve, and what a
// closure that fails part-way leaves on the scene.
#include "backends/cpu/processes/plant_closure_hooks.h"

#include "backends/cpu/processes/embree_closure_executors.h"
#include "physiology/device/leaf_energy_balance.h"
#include "tests/support/energy_balance_request_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using namespace orvik::physiology;
using orvik::embree::CpuEnergyBalanceHooks;
using orvik::embree::EmbreeSceneManager;

using Floats = std::vector<float>;
using Bytes = std::vector<std::uint8_t>;

// Four elements from 280 K, the first one-sided, the last inactive.
struct Request : orvik::test::EnergyBalanceRequestBuffers {
    // Only these two entries differ from the base fixture. The remaining inputs come from its
    // defaults, and the fixed-energy test repeats several of them as literals (air at 290,
    // emissivity 0.9 and so on), so a changed default has to be changed there as well.
    Request() : EnergyBalanceRequestBuffers(4) {
        active[3] = 0;
        sidedness[0] = 1.0f;
    }
};

// Two horizontal unit squares, one above the other: four primitives that
// exchange longwave.
void build_stacked_squares(EmbreeSceneManager& scene) {
    // The lower square is added first, so elements 0 and 1 are its triangles and 2 and 3 those of
    // the upper one. The shading check relies on this order.
    for (float z : {0.0f, 1.0f}) {
        // Both triangles wind counterclockwise seen from above, so their normals point to +z and
        // "top" means the upward face for all four elements.
        const uint32_t mesh =
            scene.add_mesh({{0, 0, z}, {1, 0, z}, {0, 1, z}, {1, 1, z}}, {}, {{0, 1, 2}, {1, 3, 2}}, 0, {});
        scene.add_instance(static_cast<int32_t>(mesh), 0.0f, 0.0f, 0.0f, 1.0f);
    }
    scene.add_material(0, 0, 0, orvik::kNoSurfaceModelId);
    scene.build();
}

// The CPU hooks, failing at the exchange that opens the second iteration.
struct FailingAfterFirstIteration {
    // A reference, so the wrapped hooks must outlive this object. There is no common base class:
    // the solver takes any type with these four methods, and a method added to the hooks it calls
    // must be forwarded here too.
    CpuEnergyBalanceHooks& hooks;
    int exchanges = 0;

    orvik::MultibandEnergyBalanceResult shortwave_radiation(const orvik::EnergyBalanceRequest& r) {
        return hooks.shortwave_radiation(r);
    }
    void set_element_temperatures(std::span<const float> t) { hooks.set_element_temperatures(t); }
    void exchange_longwave(LongwaveExchange& s) {
        // The count rises before the test and the throw comes before the forwarding, so the second
        // exchange never reaches the real hooks and the counter stays at 2.
        if (++exchanges == 2) throw std::runtime_error("injected longwave failure");
        hooks.exchange_longwave(s);
    }
    FixedEnergyResult solve_fixed_energy(std::span<const float> t, std::span<const float> sw, std::span<const float> lw,
                                         bool solve) {
        return hooks.solve_fixed_energy(t, sw, lw, solve);
    }
};

TEST(PlantClosureHooks, FailedClosurePutsTheSceneBack) {
    // The two starting states need different clean-up: earlier temperatures must return with their
    // values, while a scene that had none must end without a present slot.
    for (const bool published : {true, false}) {
        SCOPED_TRACE(published ? "temperatures published before" : "no temperatures before");
        EmbreeSceneManager scene;
        build_stacked_squares(scene);
        if (published) {
            // Four different temperatures, none equal to the 280 K start of the request, so
            // leftovers of the closure or values put back in the wrong order would show.
            scene.primitive_inputs().set_primitive_temperatures({285.0f, 286.0f, 287.0f, 288.0f}, 4);
            scene.primitive_inputs().set_primitive_emissivities({0.5f, 0.5f, 0.6f, 0.6f}, 4);
            scene.upload_process_field_descriptors();
        }
        // The baseline is taken before the hooks are built, so a change made by their construction
        // would count as a difference too.
        const auto before = scene.primitive_inputs().snapshot_thermal_inputs();
        const auto rows_before = scene.primitive_inputs().process_field_rows();
        const std::size_t table_rows_before = scene.materials().property_fields().size();

        Request r;
        CpuEnergyBalanceHooks cpu(scene, orvik::embree::embree_energy_balance_transport(scene), r.q);
        FailingAfterFirstIteration failing{cpu};
        // The error has to come out of the scene wrapper as well: a wrapper that restored the
        // scene but swallowed the exception would fail here.
        EXPECT_THROW(orvik::embree::run_closure_on_scene(
                         scene, r.q.emissivity,
                         [&] { return solve_energy_balance_process(r.q, failing, orvik::kNativeBackendEmbree, "x"); }),
                     std::runtime_error);
        // Iteration 1 ran and published its temperatures before the failure.
        EXPECT_EQ(failing.exchanges, 2);

        const auto& inputs = scene.primitive_inputs();
        EXPECT_EQ(inputs.primitive_temperatures(), before.temperatures_k);
        EXPECT_EQ(inputs.primitive_emissivities(), before.emissivities);
        const auto& slot = inputs.process_table().slot(0);
        EXPECT_EQ(slot.present, before.temperature_slot.present);
        EXPECT_EQ(slot.values, before.temperature_slot.values);
        // The revision must return to its old number. Publishing the old values again under a new
        // revision would not pass.
        EXPECT_EQ(slot.descriptor.state_revision, before.temperature_slot.descriptor.state_revision);
        EXPECT_EQ(inputs.process_field_rows(), rows_before);
        // Rows that the closure appended to the material property table must be gone too, not
        // merely unused.
        EXPECT_EQ(scene.materials().property_fields().size(), table_rows_before);
        EXPECT_EQ(inputs.process_table().has_present_slot(), published);
    }
}

TEST(PlantClosureHooks, SucceededClosureKeepsItsTemperatures) {
    EmbreeSceneManager scene;
    build_stacked_squares(scene);
    Request r;
    // With this flag off the shortwave comes from the hooks and thus from the scene geometry,
    // which the shading comparison at the end depends on.
    r.q.precomputed_shortwave = 0;
    CpuEnergyBalanceHooks cpu(scene, orvik::embree::embree_energy_balance_transport(scene), r.q);
    const EnergyBalanceProcessResult result = orvik::embree::run_closure_on_scene(scene, r.q.emissivity, [&] {
        return solve_energy_balance_process(r.q, cpu, orvik::kNativeBackendEmbree, "x");
    });
    // On success nothing is rolled back: the scene holds exactly the temperatures that the result
    // reports, in the primitive inputs and in slot 0 alike.
    EXPECT_EQ(scene.primitive_inputs().primitive_temperatures(), result.temperature);
    EXPECT_EQ(scene.primitive_inputs().primitive_emissivities(), r.emissivity);
    EXPECT_EQ(scene.primitive_inputs().process_table().slot(0).values, result.temperature);
    // The upper square shades the lower one's top face from the sun.
    EXPECT_LT(result.absorbed_shortwave_top[0], result.absorbed_shortwave_top[2]);
}

TEST(PlantClosureHooks, FixedEnergySolveOfActiveAndInactiveElements) {
    Request r;
    // Element 2 gets no shortwave, and the inactive element 3 starts at 310 so that its value
    // can't be mistaken for a neighbour's. The parentheses of lw make four values of 300; braces
    // would make a list of two, 4 and 300.
    const Floats t{300.0f, 300.0f, 300.0f, 310.0f}, sw{700.0f, 700.0f, 0.0f, 700.0f}, lw(4, 300.0f);
    for (const bool solve : {true, false}) {
        SCOPED_TRACE(solve ? "solve" : "evaluate");
        const FixedEnergyResult f = orvik::embree::solve_fixed_energy(r.q, t, sw, lw, solve);
        // Stops before element 3, which is inactive and has no counterpart in the single-leaf
        // solver; it is checked after the loop.
        for (std::size_t i = 0; i < 3; ++i) {
            LeafEnergyBalanceInput in;
            in.temperature = t[i];
            in.absorbed_shortwave = sw[i];
            in.absorbed_longwave = lw[i];
            in.air_temperature = 290.0f;
            in.vapor_pressure = 1000.0f;
            in.emissivity = 0.9f;
            in.sidedness = r.sidedness[i];
            in.sensible_coefficient = 15.0f;
            in.latent_coefficient = 0.002f;
            in.ground_heat = 20.0f;
            // A limit of zero makes the leaf solver evaluate the fluxes at the given temperature,
            // matching solve == false in the hook.
            in.max_iterations = solve ? 50 : 0;
            in.tolerance = 1e-3f;
            const LeafEnergyBalanceResult e = solve_leaf_energy_balance(in);
            // Exact equality, without a tolerance: the hook must give each active element the same
            // bits as a direct call of the leaf solver with these inputs.
            EXPECT_EQ(f.temperature[i], e.temperature);
            EXPECT_EQ(f.net_radiation[i], e.net_radiation);
            EXPECT_EQ(f.emitted_longwave[i], e.emitted_longwave);
            EXPECT_EQ(f.converged[i], e.converged);
        }
        // Without the flag no Newton step is taken.
        if (!solve) {
            EXPECT_EQ(Floats(f.temperature.begin(), f.temperature.begin() + 3), Floats(t.begin(), t.begin() + 3));
        }
        // The inactive element keeps its temperature with nothing else.
        EXPECT_EQ(f.temperature[3], 310.0f);
        EXPECT_EQ(f.net_radiation[3] + f.sensible_heat[3] + f.latent_heat[3] + f.emitted_longwave[3], 0.0f);
        // An inactive element reports 0 here although it has nothing left to solve, so a caller
        // can't read 0 as a failed iteration without looking at the active mask.
        EXPECT_EQ(f.converged[3], 0);
    }
}

}  // namespace
