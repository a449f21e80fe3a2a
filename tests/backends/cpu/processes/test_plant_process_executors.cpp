/*
 * Runs the CPU physiology, photosynthesis and absorbed PAR solvers and checks that their results
 * are the same bytes at one and at eight threads. Fixture structs hold the input arrays, a builder
 * turns them into a request, and at_one_and_eight_threads calls the solver for both team sizes and
 * hands back the two results for comparison. Sizes are checked beside the bytes, because two empty
 * outputs would also match. Further tests cover the switch between evaluating and solving the leaf
 * temperature, and the refusal of empty requests.
 */
#include "backends/cpu/processes/plant_process_executors.h"

#include "backends/cpu/scene/embree_scene_manager.h"
#include "tests/support/expect_error.h"
#include "tests/support/thread_count_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace orvik::physiology;
using orvik::embree::EmbreeSceneManager;
using orvik::test::at_one_and_eight_threads;
using orvik::test::same_bytes;
using orvik::test::spread;

// Eight equal shares of 124 cover 992 elements and leave 5 over, so the teams can't split the work
// evenly.
constexpr std::int32_t kElements = 997;  // not a multiple of any team size
constexpr std::int32_t kBands = 3;

// Per-element inputs of the physiology and photosynthesis requests, with
// leaves from cold and dark to hot and bright.
struct Inputs {
    // Must stay the first member: default initializers run in declaration order, and the arrays
    // below take their length from n.
    std::size_t n = kElements;
    // One value per element and band, 997 * 3 = 2991; the other arrays have one value per element.
    // The last argument of spread differs for each array, 1 to 19 here and 21 to 27 in Absorption,
    // so give a new array an unused number.
    std::vector<float> apar = spread(n * kBands, 0.0f, 700.0f, 1);
    std::vector<float> temperature = spread(n, 270.0f, 330.0f, 2);
    std::vector<float> co2 = spread(n, 200.0f, 800.0f, 3);
    std::vector<float> rh = spread(n, 0.1f, 0.9f, 4);
    std::vector<float> vpd = spread(n, 0.0f, 2000.0f, 5);
    std::vector<float> pressure = std::vector<float>(n, 101325.0f);
    std::vector<float> wind = spread(n, 0.0f, 5.0f, 6);
    std::vector<float> vcmax = spread(n, 20.0f, 120.0f, 7);
    std::vector<float> jmax = spread(n, 40.0f, 200.0f, 8);
    std::vector<float> rd = spread(n, 0.5f, 2.0f, 9);
    std::vector<float> slope = spread(n, 4.0f, 12.0f, 10);
    std::vector<float> intercept = spread(n, 0.005f, 0.05f, 11);
    std::vector<float> yield = spread(n, 0.0f, 0.05f, 12);
    std::vector<float> shortwave = spread(n, 0.0f, 3000.0f, 13);
    std::vector<float> longwave = spread(n, 200.0f, 500.0f, 14);
    std::vector<float> air = spread(n, 280.0f, 310.0f, 15);
    std::vector<float> vapor = spread(n, 500.0f, 2000.0f, 16);
    std::vector<float> emissivity = spread(n, 0.9f, 1.0f, 17);
    std::vector<float> sidedness = spread(n, 1.0f, 2.0f, 18);
    std::vector<float> width = spread(n, 0.01f, 0.1f, 19);
    std::vector<float> stomata = std::vector<float>(n, 1.0f);
};

// Builds one of two request kinds from the same inputs: with dynamic the solver also balances the
// leaf's energy, without it the leaf stays at the given temperature and the result has no
// temperature array.
PhysiologyRequest physiology_request(const Inputs& in, bool dynamic) {
    PhysiologyRequest q;
    q.n_elements = kElements;
    q.n_bands = kBands;
    q.apar = in.apar;
    q.temperature = in.temperature;
    q.co2 = in.co2;
    q.relative_humidity = in.rh;
    q.vpd = in.vpd;
    q.pressure = in.pressure;
    q.wind = in.wind;
    q.vcmax25 = in.vcmax;
    q.jmax25 = in.jmax;
    q.rd25 = in.rd;
    q.ball_berry_slope = in.slope;
    q.ball_berry_intercept = in.intercept;
    q.quantum_yield = in.yield;
    q.dynamic_energy_balance = dynamic ? 1 : 0;
    // Set in both modes, but the tests see its effect only in the dynamic one; the evaluation test
    // clears it afterwards.
    q.solve_leaf_temperature = 1;
    q.return_photosynthesis = 1;
    // The energy balance inputs are left at their defaults otherwise, so the static runs also show
    // that the solver does not require them.
    if (dynamic) {
        q.absorbed_shortwave = in.shortwave;
        q.absorbed_longwave = in.longwave;
        q.air_temperature = in.air;
        q.vapor_pressure = in.vapor;
        q.emissivity = in.emissivity;
        q.sidedness = in.sidedness;
        q.leaf_width = in.width;
        q.stomata_sides = in.stomata;
    }
    q.max_iterations = 50;
    q.tolerance = 1e-3f;
    return q;
}

TEST(PlantProcessExecutors, PhysiologySolverDoesNotDependOnTheThreadCount) {
    // An empty scene that is never built is enough, since these solvers take their data from the
    // request and not from geometry.
    const EmbreeSceneManager scene;
    const Inputs in;
    for (const bool dynamic : {false, true}) {
        const PhysiologyRequest q = physiology_request(in, dynamic);
        // Each run fills a fresh result, so values left from the first run can't pass for output
        // of the second.
        const auto [one, eight] = at_one_and_eight_threads([&] {
            PhysiologyResult r;
            orvik::embree::run_physiology_solver(scene, r, q);
            return r;
        });
        // Comparing bytes is stricter than a tolerance and still accepts a NaN with the same bits,
        // which == would reject.
        EXPECT_TRUE(same_bytes(one.an, eight.an) && same_bytes(one.gs, eight.gs) && same_bytes(one.ci, eight.ci) &&
                    same_bytes(one.phi_f, eight.phi_f) && same_bytes(one.converged, eight.converged))
            << dynamic;
        EXPECT_TRUE(
            same_bytes(one.temperature, eight.temperature) && same_bytes(one.net_radiation, eight.net_radiation) &&
            same_bytes(one.sensible_heat, eight.sensible_heat) && same_bytes(one.latent_heat, eight.latent_heat))
            << dynamic;
        EXPECT_EQ(one.an.size(), std::size_t{kElements});
        // In the static mode both temperature arrays are empty and the comparison above holds
        // trivially; this line pins that the array is there in the dynamic mode and absent in the
        // other.
        EXPECT_EQ(one.temperature.size(), dynamic ? std::size_t{kElements} : 0u);
    }
}

TEST(PlantProcessExecutors, PhysiologySolverEvaluatesAtTheGivenTemperatureWhenNotSolvingIt) {
    const EmbreeSceneManager scene;
    const Inputs in;
    // Needs the dynamic request, as the static one returns no temperatures to compare.
    PhysiologyRequest q = physiology_request(in, true);
    q.solve_leaf_temperature = 0;
    PhysiologyResult evaluated;
    orvik::embree::run_physiology_solver(scene, evaluated, q);
    // The input temperatures must come back bit for bit, so not even a rounding step may touch
    // them.
    EXPECT_TRUE(same_bytes(evaluated.temperature, in.temperature));
    // Nothing but this flag changes between the two runs, so the different temperatures below can
    // be put down to it.
    q.solve_leaf_temperature = 1;
    PhysiologyResult solved;
    orvik::embree::run_physiology_solver(scene, solved, q);
    EXPECT_FALSE(same_bytes(solved.temperature, in.temperature));
}

// Three materials (Farquhar, Scope, inactive Farquhar) over elements with
// material ids -1 to 2; a third of the elements inside the partition.
struct Absorption {
    std::size_t n = kElements;
    std::vector<float> top = spread(n * kBands, 0.0f, 300.0f, 21);
    std::vector<float> bottom = spread(n * kBands, 0.0f, 50.0f, 22);
    std::vector<float> direct = spread(n * kBands, 0.0f, 200.0f, 23);
    // Filled in the constructor, because they are fractions of the arrays above.
    std::vector<float> selected_top, selected_bottom, selected_direct;
    std::vector<float> wavelengths = {450.0f, 650.0f, 800.0f};
    std::vector<float> sunlit = spread(n, 0.0f, 1.0f, 24);
    std::vector<std::int32_t> material_ids;
    std::vector<std::uint8_t> partition_valid;
    // This and the next two arrays are indexed by material id. Material 2 keeps a valid
    // formulation while inactive, so the test can tell whether the active flag wins over it.
    std::vector<std::uint8_t> active = {1, 1, 0};
    std::vector<std::uint8_t> fluorescent = {1, 0, 1};
    std::vector<std::uint8_t> formulation = {1, 0, 1};
    std::vector<float> driver = spread(3 * kBands, 0.0f, 1.0f, 25);
    std::vector<float> t_sun = spread(n, 290.0f, 320.0f, 26);
    std::vector<float> t_shaded = spread(n, 285.0f, 305.0f, 27);
    std::vector<float> vcmax = {60.0f, 50.0f, 40.0f}, jmax = {120.0f, 0.0f, 80.0f}, rd = {1.0f, 1.0f, 1.0f};
    std::vector<float> slope = {8.0f, 9.0f, 8.0f}, intercept = {0.01f, 0.01f, 0.01f}, yield = {0.01f, 0.02f, 0.0f};

    Absorption() {
        for (std::size_t i = 0; i < n; ++i) {
            // Ids repeat as -1, 0, 1, 2. The cast comes before the subtraction, since i % 4 is
            // unsigned and 0 - 1 would wrap around.
            material_ids.push_back(static_cast<std::int32_t>(i % 4) - 1);
            // Elements 0, 3, 6 and so on, 333 of 997. As 3 and 4 share no factor, every material
            // id meets both partition states within 12 elements.
            partition_valid.push_back(i % 3 == 0 ? 1 : 0);
        }
        for (std::size_t k = 0; k < top.size(); ++k) {
            // Half of the diffuse arrays and a quarter of the direct one, so the selected part
            // never exceeds its total: a top value of 200 gives 100.
            selected_top.push_back(0.5f * top[k]);
            selected_bottom.push_back(0.5f * bottom[k]);
            selected_direct.push_back(0.25f * direct[k]);
        }
    }

    // A template because both request types name these fields alike. It fills just the shared
    // ones; the photosynthesis test adds its own afterwards, while the absorbed PAR test uses the
    // request as it is.
    template <class Request>
    Request request() const {
        Request q;
        q.n_elements = kElements;
        q.n_bands = kBands;
        q.n_materials = 3;
        q.absorbed_top = top;
        q.absorbed_bottom = bottom;
        q.absorbed_direct = direct;
        q.wavelengths = wavelengths;
        q.sunlit_fraction = sunlit;
        q.material_ids = material_ids;
        q.material_active = active;
        q.absorption_driver_fraction = driver;
        q.selected_absorbed_top = selected_top;
        q.selected_absorbed_bottom = selected_bottom;
        q.selected_absorbed_direct = selected_direct;
        q.absorption_partition_valid = partition_valid;
        return q;
    }
};

TEST(PlantProcessExecutors, StaticPhotosynthesisDoesNotDependOnTheThreadCount) {
    const EmbreeSceneManager scene;
    const Absorption a;
    PhotosynthesisProcessRequest q = a.request<PhotosynthesisProcessRequest>();
    q.material_fluorescent = a.fluorescent;
    q.formulation = a.formulation;
    q.element_temperature = a.t_sun;
    q.element_temperature_shaded = a.t_shaded;
    q.vcmax25 = a.vcmax;
    q.jmax25 = a.jmax;
    q.rd25 = a.rd;
    q.ball_berry_slope = a.slope;
    q.ball_berry_intercept = a.intercept;
    q.quantum_yield = a.yield;
    // The surroundings are single values for all elements here, unlike in the physiology request,
    // where each element has its own.
    q.co2 = 400.0f;
    q.relative_humidity = 0.6f;
    q.pressure = 101325.0f;
    q.oxygen = 209.0f;
    q.vapor_pressure = 1500.0f;
    q.max_iterations = 50;
    q.tolerance = 1e-3f;
    const auto [one, eight] = at_one_and_eight_threads([&] {
        PhotosynthesisProcessResult r;
        orvik::embree::run_photosynthesis_process_static(scene, r, q);
        return r;
    });
    // The braced list needs pointers of one type, so a result member with another element type
    // can't join it and needs its own check, like those after the loop.
    for (const auto member :
         {&PhotosynthesisProcessResult::temperature, &PhotosynthesisProcessResult::an, &PhotosynthesisProcessResult::gs,
          &PhotosynthesisProcessResult::phi_f, &PhotosynthesisProcessResult::apar,
          &PhotosynthesisProcessResult::apar_total, &PhotosynthesisProcessResult::temperature_sunlit,
          &PhotosynthesisProcessResult::temperature_shaded, &PhotosynthesisProcessResult::sunlit_fraction,
          &PhotosynthesisProcessResult::apar_sunlit, &PhotosynthesisProcessResult::apar_shaded,
          &PhotosynthesisProcessResult::apar_total_sunlit, &PhotosynthesisProcessResult::apar_total_shaded,
          &PhotosynthesisProcessResult::an_sunlit, &PhotosynthesisProcessResult::an_shaded}) {
        EXPECT_EQ((one.*member).size(), std::size_t{kElements});
        EXPECT_TRUE(same_bytes(one.*member, eight.*member));
    }
    EXPECT_TRUE(same_bytes(one.active_mask, eight.active_mask) && same_bytes(one.converged, eight.converged) &&
                same_bytes(one.formulation, eight.formulation) &&
                same_bytes(one.environment_fingerprint, eight.environment_fingerprint));
    EXPECT_EQ(one.environment_fingerprint.size(), std::size_t{kElements});
    // Both formulations and the inactive codes occur.
    EXPECT_EQ(one.formulation[0], 255);
    EXPECT_EQ(one.formulation[1], 1);
    EXPECT_EQ(one.formulation[2], 0);
    EXPECT_EQ(one.formulation[3], 255);
}

TEST(PlantProcessExecutors, AbsorbedParDoesNotDependOnTheThreadCount) {
    const EmbreeSceneManager scene;
    const Absorption a;
    const AbsorbedParRequest q = a.request<AbsorbedParRequest>();
    // This solver returns its result instead of filling one passed in, so the lambda can hand it
    // straight on.
    const auto [one, eight] =
        at_one_and_eight_threads([&] { return orvik::embree::run_absorbed_par_extraction(scene, q); });
    for (const auto member : {&AbsorbedParResult::apar, &AbsorbedParResult::apar_total, &AbsorbedParResult::apar_sunlit,
                              &AbsorbedParResult::apar_shaded, &AbsorbedParResult::apar_total_sunlit,
                              &AbsorbedParResult::apar_total_shaded}) {
        EXPECT_EQ((one.*member).size(), std::size_t{kElements});
        EXPECT_TRUE(same_bytes(one.*member, eight.*member));
    }
}

TEST(PlantProcessExecutors, RefuseAnInvalidRequestBeforeAnyWork) {
    const EmbreeSceneManager scene;
    // The message is checked along with the type, which pins the element count as the check that a
    // default request fails.
    orvik::test::expect_error<std::invalid_argument>(
        [&] { orvik::embree::run_absorbed_par_extraction(scene, AbsorbedParRequest{}); },
        "absorbed PAR n_elements must be positive");
    // Passed by reference and still empty afterwards, which shows that the solver refuses the
    // request before it sizes its outputs.
    PhysiologyResult untouched;
    orvik::test::expect_error<std::invalid_argument>(
        [&] { orvik::embree::run_physiology_solver(scene, untouched, PhysiologyRequest{}); },
        "n_elements must be positive");
    EXPECT_TRUE(untouched.an.empty());
}

}  // namespace
