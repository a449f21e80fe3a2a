// joint_thermo_physiology.spv pass by pass on hand-made bindings: the
// sources it publishes for the transport, the element solve and the
// verification against the host's joint element side, the pass maxima, and
// the per-sample records of the Turbid state it derives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "backends/vulkan/processes/joint_thermo_physiology.h"
#include "backends/vulkan/runtime/buffer.h"
#include "backends/vulkan/runtime/context.h"
#include "backends/vulkan/scene/scene_manager.h"
#include "backends/vulkan/shaders/shared/turbid_kernel_records.h"
#include "core/device/constants.h"
#include "physiology/device/joint_element.h"
#include "tests/physiology/joint_fixtures.h"
#include "tests/physiology/turbid_radiation_fixtures.h"
#include "tests/support/expect_error.h"
#include "tests/support/test_values.h"
#include "twin_harness.h"
#include "vulkan_test_support.h"

namespace orvik::vulkan {
namespace {

using namespace testing;
using ::testing::IsEmpty;

// Energy residuals are differences of fluxes of hundreds of W m-2.
constexpr FloatBound kResidualBound{16, 2e-4f, 1e-2f};
// The relative change of an and gs between two close iterates carries the
// rounding of both; physiology tolerances are orders above this bound.
constexpr FloatBound kChangeBound{16, 2e-4f, 1e-5f};
// Values per sample in the radiation buffer and in the derived state. Both are stored plane by
// plane: plane p of sample s is at p * n_samples + s.
constexpr uint32_t kPlanes = 32;

// Four elements over four primitives, two instances and the five samples
// of two owners: a Farquhar mesh element, an energy-balance terrain of two
// primitives with ground heat, a Scope owner and a fixed energy-balance one.
struct JointBench {
    // These sizes tie the arrays below together: per-element arrays have n entries, per-primitive
    // ones n_primitives, per-sample ones n_samples. A new element or sample needs an entry in each
    // array of its kind.
    static constexpr uint32_t n = 4, n_primitives = 4, n_instances = 2, n_owners = 2, n_samples = 5;
    // Each record reads representation, mode, local index, dynamic. The local index is a primitive
    // for the mesh element (1 here) and an owner for the Turbid ones (0 and 1). The last element
    // has dynamic 0 and so is never solved.
    std::vector<JointElementRecord> elements{{JOINT_REPRESENTATION_MESH, JOINT_MODE_FARQUHAR, 1, 1},
                                             {JOINT_REPRESENTATION_TERRAIN, 0, 0, 1},
                                             {JOINT_REPRESENTATION_TURBID_OWNER, JOINT_MODE_FARQUHAR, 0, 1},
                                             {JOINT_REPRESENTATION_TURBID_OWNER, 0, 1, 0}};
    std::vector<float> emissivity{0.95f, 0.9f, 0.97f, 0.98f};
    // Above 1 both faces take part in the longwave; the terrain's 1.0 leaves its bottom face out.
    std::vector<float> sidedness{2.0f, 1.0f, 2.0f, 2.0f};
    std::vector<float> sensible_derivative{20.0f, 25.0f, 20.0f, 20.0f};
    std::vector<float> latent_coefficient{0.005f, 0.004f, 0.005f, 0.005f};
    std::vector<float> ground_heat{0.0f, 10.0f, 0.0f, 0.0f};
    std::vector<float> leaf_width{0.05f, 0.05f, 0.04f, 0.05f};
    std::vector<float> stomata_sides{1.0f, 1.0f, 2.0f, 1.0f};
    std::vector<float> vcmax25{60.0f, 60.0f, 55.0f, 60.0f};
    std::vector<float> jmax25{120.0f, 0.0f, 0.0f, 0.0f};
    std::vector<float> rd25{1.0f, 1.0f, 0.9f, 1.0f};
    std::vector<float> ball_berry_slope{8.0f, 8.0f, 9.0f, 8.0f};
    std::vector<float> ball_berry_intercept{0.01f, 0.01f, 0.01f, 0.01f};
    std::vector<float> quantum_yield{0.01f, 0.01f, 0.0f, 0.01f};
    std::vector<uint32_t> formulation{1, 0, 0, 0};
    std::vector<float> ground_heat_fraction{0.0f, 0.2f, 0.0f, 0.0f};
    std::vector<float> aerodynamic_resistance{0.0f, 40.0f, 0.0f, 0.0f};
    std::vector<float> shortwave_sunlit{500.0f, 300.0f, 450.0f, 200.0f};
    std::vector<float> shortwave_shaded{100.0f, 80.0f, 90.0f, 50.0f};
    std::vector<float> sunlit_fraction{0.6f, 1.0f, 0.4f, 0.5f};
    std::vector<float> temperature_sunlit{300.0f, 295.0f, 298.0f, 290.0f};
    std::vector<float> temperature_shaded{296.0f, 293.0f, 294.0f, 289.0f};
    // The terrain element covers primitives 0 and 2, with areas 0.5 and 2.0. Primitive 1 belongs
    // to the mesh element, and primitive 3 to no element, so its published values must stay as
    // they were.
    std::vector<uint32_t> terrain{0, 2};
    std::vector<float> areas{0.5f, 1.0f, 2.0f, 1.0f};
    // One entry per element, -1 where the element has no instance. The order is crossed on purpose
    // of the check: element 2 goes to instance 1 and element 3 to instance 0, so a mix-up of
    // element and instance index shows.
    std::vector<int32_t> instances{-1, -1, 1, 0};
    std::vector<float> longwave_top{350.0f, 340.0f, 330.0f, 320.0f};
    std::vector<float> longwave_bottom{300.0f, 290.0f, 280.0f, 270.0f};
    std::vector<float> leaf_top{360.0f, 355.0f, 350.0f, 345.0f, 340.0f};
    std::vector<float> leaf_bottom{310.0f, 305.0f, 300.0f, 295.0f, 290.0f};
    // Owner 0 holds samples 0 and 1 with weights 1.0 and 2.0, owner 1 samples 2 to 4. Unequal
    // weights tell a weighted mean from a plain one.
    std::vector<float> weights{1.0f, 2.0f, 0.5f, 1.0f, 1.5f};
    // The offsets 0, 2 and 5 are split into 32-bit words, so the low word of owner o's start is at
    // index 2 * o and its end at 2 * o + 2. The high words are zero here, which is why the host
    // side reads the low ones alone.
    std::vector<uint32_t> owner_offsets{0, 0, 2, 0, 5, 0};  // u64 (low, high)
    std::vector<uint32_t> owner_elements{2, 3};
    // The initializers go by position and must follow the field order of the push block. The phase
    // starts as the publishing pass; the other passes set it on a copy.
    JointThermoPhysiologyPushConstants push{JOINT_PHASE_PUBLISH_SOURCES,
                                            n,
                                            n_owners,
                                            2,
                                            n_primitives,
                                            n_instances,
                                            physiology::kJointLeafIterations,
                                            n_samples,
                                            298.0f,
                                            400.0f,
                                            0.6f,
                                            1500.0f,
                                            101325.0f,
                                            1.5f,
                                            0.7f,
                                            209.0f};

    // The factor 1.8 is repeated in host_step, and the two must stay equal, or host and device
    // would solve with different absorbed light. A shortwave of 500 gives 900.
    std::vector<float> apar(const std::vector<float>& shortwave) const {
        std::vector<float> out;
        for (const float s : shortwave) out.push_back(1.8f * s);
        return out;
    }
    // The state is one array after another, with array a of element i at a * n + i. Temperatures
    // and sunlit fractions are filled in and the rest starts at zero, including the an and gs that
    // the first solve starts from. Element 0 gets the mean 0.6 * 300 + 0.4 * 296 = 298.4.
    std::vector<float> initial_state() const {
        std::vector<float> state(JOINT_STATE_ARRAYS * n, 0.0f);
        for (uint32_t i = 0; i < n; ++i) {
            const float f = sunlit_fraction[i];
            state[JOINT_STATE_TEMPERATURE * n + i] = f * temperature_sunlit[i] + (1.0f - f) * temperature_shaded[i];
            state[JOINT_STATE_SUNLIT_FRACTION * n + i] = f;
            state[JOINT_STATE_TEMPERATURE_SUNLIT * n + i] = temperature_sunlit[i];
            state[JOINT_STATE_TEMPERATURE_SHADED * n + i] = temperature_shaded[i];
        }
        return state;
    }
    // A sample record is 24 words long and holds its weight in word 8. The other words stay zero.
    std::vector<float> samples() const {
        std::vector<float> words(n_samples * 24, 0.0f);
        for (uint32_t s = 0; s < n_samples; ++s) words[s * 24 + 8] = weights[s];
        return words;
    }
    std::vector<float> radiation() const {
        std::vector<float> values(n_samples * kPlanes);
        // Every value is distinct and a multiple of 0.25, hence exact in a float. A plane or
        // sample copied to the wrong place therefore shows up in an exact comparison.
        for (size_t k = 0; k < values.size(); ++k) values[k] = 0.25f * static_cast<float>(k) + 1.0f;
        return values;
    }

    // Gathers for the host solver what the device reads for element i from its bindings and the
    // push block. An input changed in one place has to change in the other, or the comparison
    // measures different problems. Side temperatures, shortwave and longwave are not part of it,
    // as they are arguments of the solve.
    physiology::JointElementSideInput side_input(uint32_t i) const {
        physiology::JointElementSideInput in;
        in.farquhar = elements[i].mode == JOINT_MODE_FARQUHAR ? 1 : 0;
        in.leaf.co2 = push.co2;
        in.leaf.relative_humidity = push.relative_humidity;
        in.leaf.vcmax25 = vcmax25[i];
        in.leaf.jmax25 = jmax25[i];
        in.leaf.rd25 = rd25[i];
        in.leaf.ball_berry_slope = ball_berry_slope[i];
        in.leaf.ball_berry_intercept = ball_berry_intercept[i];
        in.leaf.quantum_yield = quantum_yield[i];
        // The same cap that the push block carries, so the leaf iteration stops after the same
        // number of steps on host and device.
        in.leaf.max_iterations = physiology::kJointLeafIterations;
        in.leaf.tolerance = physiology::kJointLeafTolerance;
        in.leaf.formulation = static_cast<uint8_t>(formulation[i]);
        in.leaf.pressure = push.pressure;
        in.leaf.oxygen = push.oxygen;
        in.leaf.vapor_pressure = push.vapor_pressure;
        in.exchange = {0.0f,
                       0.0f,
                       push.air_temperature,
                       push.vapor_pressure,
                       push.pressure,
                       push.wind_speed,
                       emissivity[i],
                       sidedness[i],
                       leaf_width[i],
                       stomata_sides[i],
                       aerodynamic_resistance[i]};
        in.sensible_derivative = sensible_derivative[i];
        in.latent_coefficient = latent_coefficient[i];
        in.ground_heat = ground_heat[i];
        in.ground_heat_fraction = ground_heat_fraction[i];
        in.damping = push.damping;
        return in;
    }

    // What element i's faces absorb of the bench's transported longwave.
    float absorbed_longwave(uint32_t i) const {
        const float e = emissivity[i];
        const auto faces = [&](float top, float bottom) { return sidedness[i] > 1.0f ? top + bottom : top; };
        switch (elements[i].representation) {
            // For element 0 this is primitive 1: 0.95 * (340 + 290) = 598.5.
            case JOINT_REPRESENTATION_MESH: {
                const uint32_t k = elements[i].local_index;
                return e * faces(longwave_top[k], longwave_bottom[k]);
            }
            // The area-weighted mean over the terrain's primitives, top faces only: 0.9 * (0.5 *
            // 350 + 2.0 * 330) / 2.5 = 300.6.
            case JOINT_REPRESENTATION_TERRAIN: {
                float absorbed = 0.0f, area = 0.0f;
                for (const uint32_t k : terrain) {
                    absorbed += areas[k] * e * faces(longwave_top[k], longwave_bottom[k]);
                    area += areas[k];
                }
                return absorbed / area;
            }
            // Both Turbid owners come here and take the weighted mean over their own samples.
            // Owner 0: 0.97 * (1.0 * (360 + 310) + 2.0 * (355 + 305)) / 3.0, about 643.4. An owner
            // needs at least one sample of nonzero weight, since the sum of weights divides.
            default: {
                const uint32_t o = elements[i].local_index;
                float absorbed = 0.0f, weight = 0.0f;
                for (uint32_t s = owner_offsets[2 * o]; s < owner_offsets[2 * o + 2]; ++s) {
                    absorbed += weights[s] * faces(leaf_top[s], leaf_bottom[s]) * e;
                    weight += weights[s];
                }
                return absorbed / weight;
            }
        }
    }
};

// The host's step over the bench's elements, on a copy of the state.
JointIterationStatus host_step(const JointBench& b, std::vector<float>& state, bool update) {
    // The maxima are only raised and the converged flag only cleared below, so one unconverged
    // side of one element is enough to mark the whole pass.
    JointIterationStatus status;
    const auto at = [&](uint32_t array, uint32_t i) -> float& { return state[array * b.n + i]; };
    for (uint32_t i = 0; i < b.n; ++i) {
        const bool farquhar = b.elements[i].mode == JOINT_MODE_FARQUHAR;
        // The state holds floats alone, so the formulation is stored as one; an element outside
        // the Farquhar mode gets the marker value instead.
        at(JOINT_STATE_FORMULATION, i) = static_cast<float>(farquhar ? b.formulation[i] : JOINT_NO_FORMULATION);
        const float lw = b.absorbed_longwave(i);
        at(JOINT_STATE_ABSORBED_LONGWAVE, i) = lw;
        // A fixed element gets its formulation and absorbed longwave written, but skips the solve.
        // It keeps its temperatures and fluxes and does not enter the maxima.
        if (b.elements[i].dynamic == 0) continue;
        const physiology::JointElementSideInput in = b.side_input(i);
        // Each side starts from its own temperature, an and gs of the previous pass, and both
        // share the element's absorbed longwave. With update false the solver only measures the
        // balance and leaves the temperature alone.
        const physiology::JointElementSideResult sl = physiology::solve_joint_element_side(
            in, at(JOINT_STATE_TEMPERATURE_SUNLIT, i), b.shortwave_sunlit[i], 1.8f * b.shortwave_sunlit[i], lw,
            at(JOINT_STATE_AN_SUNLIT, i), at(JOINT_STATE_GS_SUNLIT, i), update);
        const physiology::JointElementSideResult sh = physiology::solve_joint_element_side(
            in, at(JOINT_STATE_TEMPERATURE_SHADED, i), b.shortwave_shaded[i], 1.8f * b.shortwave_shaded[i], lw,
            at(JOINT_STATE_AN_SHADED, i), at(JOINT_STATE_GS_SHADED, i), update);
        const float f = at(JOINT_STATE_SUNLIT_FRACTION, i);
        // Stores a quantity for both sides and its blend by sunlit fraction; for element 0 that is
        // 0.6 * a + 0.4 * c. Two equal indices mean that the quantity has no arrays per side and
        // only the blend is kept.
        const auto side = [&](uint32_t sunlit, uint32_t shaded, uint32_t blend, float a, float c) {
            if (sunlit != shaded) {
                at(sunlit, i) = a;
                at(shaded, i) = c;
            }
            at(blend, i) = f * a + (1.0f - f) * c;
        };
        side(JOINT_STATE_TEMPERATURE_SUNLIT, JOINT_STATE_TEMPERATURE_SHADED, JOINT_STATE_TEMPERATURE, sl.temperature,
             sh.temperature);
        side(JOINT_STATE_AN_SUNLIT, JOINT_STATE_AN_SHADED, JOINT_STATE_AN, sl.an, sh.an);
        side(JOINT_STATE_GS_SUNLIT, JOINT_STATE_GS_SHADED, JOINT_STATE_GS, sl.gs, sh.gs);
        side(JOINT_STATE_PHI_F_SUNLIT, JOINT_STATE_PHI_F_SHADED, JOINT_STATE_PHI_F, sl.phi_f, sh.phi_f);
        side(JOINT_STATE_NET_RADIATION_SUNLIT, JOINT_STATE_NET_RADIATION_SHADED, JOINT_STATE_NET_RADIATION,
             sl.net_radiation, sh.net_radiation);
        side(JOINT_STATE_SENSIBLE_HEAT_SUNLIT, JOINT_STATE_SENSIBLE_HEAT_SHADED, JOINT_STATE_SENSIBLE_HEAT,
             sl.sensible_heat, sh.sensible_heat);
        side(JOINT_STATE_LATENT_HEAT_SUNLIT, JOINT_STATE_LATENT_HEAT_SHADED, JOINT_STATE_LATENT_HEAT, sl.latent_heat,
             sh.latent_heat);
        // The pair 0, 0 is not a target: being equal, the indices make side() skip the per-side
        // writes. Without that check these two calls would overwrite state array 0.
        side(0, 0, JOINT_STATE_ABSORBED_SHORTWAVE, sl.absorbed_shortwave, sh.absorbed_shortwave);
        side(0, 0, JOINT_STATE_EMITTED_LONGWAVE, sl.emitted_longwave, sh.emitted_longwave);
        status.max_temperature_change =
            std::max({status.max_temperature_change, sl.temperature_change, sh.temperature_change});
        status.max_energy_residual = std::max({status.max_energy_residual, sl.energy_residual, sh.energy_residual});
        status.max_physiology_change =
            std::max({status.max_physiology_change, sl.physiology_change, sh.physiology_change});
        if (sl.converged == 0 || sh.converged == 0) status.converged = 0;
    }
    return status;
}

// Binds the bench to the program on a real device. The request and state buffers are filled from
// the same arrays that host_step reads, so a test can run passes on both and compare the
// downloads.
class JointProgramTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // Neither a skip nor a fatal failure in the base SetUp leaves this function by itself, so
        // both are checked before the context is created.
        if (IsSkipped() || HasFatalFailure()) return;
        context = std::make_unique<VulkanContext>(0, "");
        scene = std::make_unique<VulkanSceneManager>(context.get(), kTraceShader);
        list = std::make_unique<JointBufferList>(*context);
        const JointBench& b = bench;
        // The bindings are raw pointers, so each new buffer is handed to the list, which must hold
        // it for as long as a program may run.
        const auto filled = [&](const auto& values) { return list->retain(list->create_filled(values)); };
        JointBindings& k = bindings;
        k[JOINT_BINDING_ELEMENTS] = filled(b.elements);
        // The position decides the slot: entry j goes to JOINT_BINDING_EMISSIVITY + j, from
        // emissivity at 0 to quantum yield at 14. The order must follow the binding numbers, and a
        // missing entry would shift each later one.
        const std::vector<float>* request[] = {&b.emissivity,
                                               &b.sidedness,
                                               &b.sensible_derivative,
                                               &b.latent_coefficient,
                                               &b.ground_heat,
                                               &b.shortwave_sunlit,
                                               &b.shortwave_sunlit,
                                               &b.leaf_width,
                                               &b.stomata_sides,
                                               &b.vcmax25,
                                               &b.jmax25,
                                               &b.rd25,
                                               &b.ball_berry_slope,
                                               &b.ball_berry_intercept,
                                               &b.quantum_yield};
        for (uint32_t j = 0; j < 15; ++j) k[JOINT_BINDING_EMISSIVITY + j] = filled(*request[j]);
        k[JOINT_BINDING_STATE] = state = filled(b.initial_state());
        k[JOINT_BINDING_LONGWAVE_TOP] = filled(b.longwave_top);
        k[JOINT_BINDING_LONGWAVE_BOTTOM] = filled(b.longwave_bottom);
        // In this bench the sunlit slot carries the samples' top-face longwave and the shaded slot
        // the bottom-face one. absorbed_longwave() adds the same two arrays.
        k[JOINT_BINDING_LEAF_SUNLIT] = filled(b.leaf_top);
        k[JOINT_BINDING_LEAF_SHADED] = filled(b.leaf_bottom);
        k[JOINT_BINDING_SAMPLES] = filled(b.samples());
        k[JOINT_BINDING_OWNER_TABLE] = filled(b.owner_offsets);
        k[JOINT_BINDING_TERRAIN_PRIMITIVES] = filled(b.terrain);
        k[JOINT_BINDING_PRIMITIVE_AREAS] = filled(b.areas);
        k[JOINT_BINDING_TRANSPORT_INSTANCES] = filled(b.instances);
        // The transport targets start with values that no element publishes, the air temperature
        // and emissivity 0.96, so that a primitive the pass should leave alone can be told from
        // one it wrote.
        k[JOINT_BINDING_PRIMITIVE_TEMPERATURE] = filled(std::vector<float>(b.n_primitives, b.push.air_temperature));
        k[JOINT_BINDING_PRIMITIVE_EMISSIVITY] = filled(std::vector<float>(b.n_primitives, 0.96f));
        k[JOINT_BINDING_INSTANCE_RADIANCE] = filled(std::vector<float>(b.n_instances, 0.0f));
        k[JOINT_BINDING_INSTANCE_EMISSIVITY] = filled(std::vector<float>(b.n_instances, 0.98f));
        k[JOINT_BINDING_INSTANCE_TEMPERATURE_SUNLIT] =
            filled(std::vector<float>(b.n_instances, b.push.air_temperature));
        k[JOINT_BINDING_INSTANCE_TEMPERATURE_SHADED] =
            filled(std::vector<float>(b.n_instances, b.push.air_temperature));
        k[JOINT_BINDING_INSTANCE_SUNLIT_FRACTION] = filled(std::vector<float>(b.n_instances, 1.0f));
        // The shared pointer is kept beside the binding because solve() uploads to this buffer,
        // while the bindings give read access only.
        status_buffer = list->create_filled(std::vector<JointIterationStatus>(1));
        k[JOINT_BINDING_STATUS] = status = list->retain(status_buffer);
        k[JOINT_BINDING_ABSORBED_SHORTWAVE_SUNLIT] = filled(b.shortwave_sunlit);
        k[JOINT_BINDING_ABSORBED_SHORTWAVE_SHADED] = filled(b.shortwave_shaded);
        k[JOINT_BINDING_APAR_SUNLIT] = filled(b.apar(b.shortwave_sunlit));
        k[JOINT_BINDING_APAR_SHADED] = filled(b.apar(b.shortwave_shaded));
        k[JOINT_BINDING_RADIATION_VALUES] = filled(b.radiation());
        k[JOINT_BINDING_OWNER_ELEMENTS] = filled(b.owner_elements);
        // Sizes are in bytes: 5 samples * 32 planes * 4 = 640 for the state records, and one
        // 32-bit word per sample for the convergence.
        k[JOINT_BINDING_NEW_STATE_RECORDS] = planes = list->retain(list->create(b.n_samples * kPlanes * 4));
        k[JOINT_BINDING_NEW_STATE_CONVERGED] = convergence = list->retain(list->create(b.n_samples * 4));
        k[JOINT_BINDING_FORMULATION] = filled(b.formulation);
        k[JOINT_BINDING_GROUND_HEAT_FRACTION] = filled(b.ground_heat_fraction);
        k[JOINT_BINDING_AERODYNAMIC_RESISTANCE] = filled(b.aerodynamic_resistance);
    }

    template <class T>
    std::vector<T> download(const Buffer* buffer, size_t count) const {
        std::vector<T> values(count);
        buffer->download(values.data(), count * sizeof(T), 0);
        return values;
    }

    // Resets the status, runs the phase and reads the status back.
    JointIterationStatus solve(JointThermoPhysiologyProgram& program, uint32_t phase) {
        const JointIterationStatus reset{};
        // The upload has to come before the run: maxima left by an earlier pass would otherwise
        // mix with those of this one, and an old cleared flag could hide convergence.
        status_buffer->upload(&reset, sizeof reset, 0);
        // Works on a copy, so the bench's push keeps its publishing phase for the tests that use
        // it directly.
        JointThermoPhysiologyPushConstants push = bench.push;
        push.phase = phase;
        program.run(push);
        return download<JointIterationStatus>(status, 1).front();
    }

    JointBench bench;
    // The order of these members matters on teardown. They are destroyed from the last to the
    // first, so the buffers and the scene go before the context they were created on.
    std::unique_ptr<VulkanContext> context;
    std::unique_ptr<VulkanSceneManager> scene;
    std::unique_ptr<JointBufferList> list;
    JointBindings bindings{};
    const Buffer* state = nullptr;
    const Buffer* status = nullptr;
    std::shared_ptr<Buffer> status_buffer;
    const Buffer* planes = nullptr;
    const Buffer* convergence = nullptr;
};

TEST_F(JointProgramTest, SourcesArePublishedFromTheFourthPowerMeanOfEachElement) {
    JointThermoPhysiologyProgram program(*scene, bindings);
    program.run(bench.push);
    const JointBench& b = bench;
    // The expected temperature is the one whose fourth power equals the blend of the two sides'
    // fourth powers, so that the element emits as its two sides do. For element 0 it is about
    // 298.42, where the linear mean gives 298.4. Double precision keeps the host's own rounding
    // out of the comparison.
    const auto radiative = [&](uint32_t i) {
        const double f = b.sunlit_fraction[i], ts = b.temperature_sunlit[i], tsh = b.temperature_shaded[i];
        return static_cast<float>(std::pow((1.0 - f) * std::pow(tsh, 4.0) + f * std::pow(ts, 4.0), 0.25));
    };
    TwinComparison cmp;
    const auto temperature = download<float>(bindings[JOINT_BINDING_PRIMITIVE_TEMPERATURE], b.n_primitives);
    const auto emissivity = download<float>(bindings[JOINT_BINDING_PRIMITIVE_EMISSIVITY], b.n_primitives);
    // Primitive 1 is the mesh element's, 0 and 2 the terrain's; 3 keeps the air.
    const float expected_t[] = {radiative(1), radiative(0), radiative(1), b.push.air_temperature};
    const float expected_e[] = {0.9f, 0.95f, 0.9f, 0.96f};
    for (uint32_t k = 0; k < b.n_primitives; ++k) {
        // The temperature comes from powers and a root and gets a tolerance; the emissivity is
        // handed on unchanged and must match exactly.
        cmp.close("primitive temperature", k, temperature[k], expected_t[k], kSolveBound);
        cmp.exact("primitive emissivity", k, emissivity[k], expected_e[k]);
    }
    // Instance 1 carries owner element 2, instance 0 element 3.
    const auto radiance = download<float>(bindings[JOINT_BINDING_INSTANCE_RADIANCE], b.n_instances);
    const auto sunlit = download<float>(bindings[JOINT_BINDING_INSTANCE_TEMPERATURE_SUNLIT], b.n_instances);
    const auto fraction = download<float>(bindings[JOINT_BINDING_INSTANCE_SUNLIT_FRACTION], b.n_instances);
    for (uint32_t k = 0; k < b.n_instances; ++k) {
        const uint32_t i = k == 0 ? 3 : 2;
        const float t = radiative(i);
        // The radiance is emissivity * sigma * T^4 / pi, with T the fourth-power mean. The
        // temperature and fraction below are plain copies of the element's values, hence the exact
        // comparison.
        cmp.close("instance radiance", k, radiance[k], t * t * t * t * b.emissivity[i] * kStefanBoltzmann / 3.1415927f,
                  kSolveBound);
        cmp.exact("instance sunlit temperature", k, sunlit[k], b.temperature_sunlit[i]);
        cmp.exact("instance sunlit fraction", k, fraction[k], b.sunlit_fraction[i]);
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

TEST_F(JointProgramTest, SolveAndVerifyPassesMatchTheHostStepAndRaiseThePassMaxima) {
    JointThermoPhysiologyProgram program(*scene, bindings);
    std::vector<float> host = bench.initial_state();
    TwinComparison cmp;
    size_t pass = 0;
    // Host and device each carry their own state from pass to pass, so the second solve starts
    // from the results of the first and the verification measures what the second one left.
    for (const uint32_t phase : {JOINT_PHASE_SOLVE_ELEMENTS, JOINT_PHASE_SOLVE_ELEMENTS, JOINT_PHASE_VERIFY_ELEMENTS}) {
        const std::vector<float> before = host;
        const JointIterationStatus expected = host_step(bench, host, phase == JOINT_PHASE_SOLVE_ELEMENTS);
        const JointIterationStatus device = solve(program, phase);
        const std::vector<float> values = download<float>(state, host.size());
        for (size_t k = 0; k < host.size(); ++k) {
            // Dividing k by n gives the state array it falls in. The arrays from net radiation to
            // shaded latent heat must stay consecutive in the state layout for this range to pick
            // the flux terms, which get the wider bound.
            const bool residual_like =
                k / bench.n >= JOINT_STATE_NET_RADIATION && k / bench.n <= JOINT_STATE_LATENT_HEAT_SHADED;
            // The pass offset gives every compared value an index of its own, so a reported
            // failure names both the pass and the entry.
            cmp.close("state", pass * host.size() + k, values[k], host[k],
                      residual_like ? kResidualBound : kSolveBound);
        }
        cmp.close("max temperature change", pass, device.max_temperature_change, expected.max_temperature_change,
                  kSolveBound);
        cmp.close("max energy residual", pass, device.max_energy_residual, expected.max_energy_residual,
                  kResidualBound);
        cmp.close("max physiology change", pass, device.max_physiology_change, expected.max_physiology_change,
                  kChangeBound);
        // Compared as booleans, since only zero or nonzero carries meaning here.
        cmp.exact("converged", pass, device.converged != 0u, expected.converged != 0u);
        // The fixed element keeps its temperatures; the verification moves none.
        EXPECT_EQ(values[JOINT_STATE_TEMPERATURE_SUNLIT * bench.n + 3], bench.temperature_sunlit[3]);
        if (phase == JOINT_PHASE_VERIFY_ELEMENTS) {
            // Verification solves with update false, so even the host's largest temperature change
            // is exactly zero, not merely small.
            EXPECT_EQ(expected.max_temperature_change, 0.0f);
            for (uint32_t i = 0; i < bench.n; ++i) {
                EXPECT_EQ(values[JOINT_STATE_TEMPERATURE_SHADED * bench.n + i],
                          before[JOINT_STATE_TEMPERATURE_SHADED * bench.n + i]);
            }
        }
        ++pass;
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
    // The first solve moved the elements and measured their photosynthesis.
    EXPECT_GT(host[JOINT_STATE_AN * bench.n + 0], 0.0f);
}

TEST_F(JointProgramTest, TheTurbidStateTakesEachOwnersElementOverItsRadiationPlanes) {
    JointThermoPhysiologyProgram program(*scene, bindings);
    // The solve comes first so that the state holds nonzero photosynthesis and conductance;
    // assembling from the initial state would copy mostly zeros.
    solve(program, JOINT_PHASE_SOLVE_ELEMENTS);
    JointThermoPhysiologyPushConstants push = bench.push;
    push.phase = JOINT_PHASE_ASSEMBLE_TURBID_STATE;
    program.run(push);
    const uint32_t n = bench.n_samples;
    // The expectation is built from the state the device itself solved, not from the host step.
    // The assembly is a copy, so the test can ask for exact equality without the rounding of the
    // solve getting in.
    const std::vector<float> values = download<float>(state, JOINT_STATE_ARRAYS * bench.n);
    const std::vector<float> radiation = bench.radiation();
    const std::vector<float> out = download<float>(planes, n * kPlanes);
    const std::vector<uint32_t> words = download<uint32_t>(convergence, n);
    const auto of = [&](uint32_t array, uint32_t i) { return values[array * bench.n + i]; };
    for (uint32_t s = 0; s < n; ++s) {
        const uint32_t i = s < 2 ? 2 : 3;  // owner 0 holds samples 0 and 1
        // Starts from the radiation values and replaces nine planes: the sunlit fraction and four
        // for each side. Whatever is not replaced has to pass through unchanged, including offset
        // 9 within a side, which lies between the replaced ones.
        std::vector<float> expected(radiation.begin(), radiation.end());
        const auto set = [&](uint32_t plane, float v) { expected[plane * n + s] = v; };
        set(TURBID_STATE_PLANE_P_SUN, of(JOINT_STATE_SUNLIT_FRACTION, i));
        // Each row starts with the first plane of its side, followed by the state arrays that go
        // to offsets 6, 7, 8 and 10 from it.
        const uint32_t sides[2][5] = {{TURBID_STATE_PLANE_SUNLIT, JOINT_STATE_TEMPERATURE_SUNLIT, JOINT_STATE_AN_SUNLIT,
                                       JOINT_STATE_GS_SUNLIT, JOINT_STATE_PHI_F_SUNLIT},
                                      {TURBID_STATE_PLANE_SHADED, JOINT_STATE_TEMPERATURE_SHADED, JOINT_STATE_AN_SHADED,
                                       JOINT_STATE_GS_SHADED, JOINT_STATE_PHI_F_SHADED}};
        for (const auto& side : sides) {
            set(side[0] + 6, of(side[1], i));
            set(side[0] + 7, of(side[2], i));
            set(side[0] + 8, of(side[3], i));
            set(side[0] + 10, of(side[4], i));
        }
        for (uint32_t plane = 0; plane < kPlanes; ++plane) {
            EXPECT_EQ(out[plane * n + s], expected[plane * n + s]) << "sample " << s << ", plane " << plane;
        }
        // The samples of the fixed owner carry the same word as those of the solved one.
        EXPECT_EQ(words[s], 3u) << "sample " << s;
    }
}

// The Turbid elements of a request name one domain and cover its owners:
// the domain and owner table the run binds, or the refusal, per case.
TEST(JointRequestOnVulkan, OneDomainWhoseOwnersAreAllCovered) {
    using orvik::test::joint_element;
    using orvik::test::kMesh;
    using orvik::test::kTurbid;
    const std::string kNoDomain =
        "runtime: Vulkan joint_thermo_physiology requires a resident Turbid domain. No fallback was performed.";
    const std::string kTwoDomains =
        "runtime: Vulkan joint_thermo_physiology currently requires one resident Turbid domain. No fallback was "
        "performed.";
    const std::string kUncovered = "invalid: Vulkan joint request does not cover every resident Turbid owner";
    // In the reversed case element 1 stands for owner 1 and element 2 for owner 0, so the table
    // read by owner is {2, 1}. The domain and the table are checked after a refusal too, which
    // tells how far the request got.
    const struct {
        const char* what;
        std::vector<std::uint64_t> domains;  // of the Turbid elements
        std::vector<std::uint32_t> owners;  // their local indices
        std::uint64_t n_owners;
        std::string outcome;
        std::uint64_t domain;
        std::vector<std::uint32_t> table;  // elements by owner; element 0 is a mesh element
    } cases[] = {
        {"no Turbid elements", {}, {}, 0, "ok", 0, {}},
        {"two owners in reverse", {5, 5}, {1, 0}, 2, "ok", 5, {2, 1}},
        {"domain id 0", {5, 0}, {0, 1}, 2, kNoDomain, 0, {}},
        {"two domains", {5, 6}, {0, 1}, 2, kTwoDomains, 0, {}},
        {"an owner left out", {5}, {1}, 2, kUncovered, 5, {}},
        {"an owner outside the domain",
         {5, 5},
         {0, 2},
         2,
         "range: Vulkan joint Turbid owner is outside the domain",
         5,
         {}},
    };
    for (const auto& c : cases) {
        std::vector<physiology::JointElement> elements{joint_element(1, kMesh, 1)};
        for (std::size_t k = 0; k < c.owners.size(); ++k) {
            elements.push_back(joint_element(2 + k, kTurbid, 1, c.owners[k]));
        }
        physiology::JointThermoPhysiologyRequest q = orvik::test::joint_request(elements);
        // Shifted by one because element 0 is the mesh element and names no domain.
        for (std::size_t k = 0; k < c.domains.size(); ++k) q.domain_ids[k + 1] = c.domains[k];
        std::uint64_t domain = 0;
        std::vector<std::uint32_t> table;
        // The two calls run in the order a request is checked. A refused domain leaves both
        // variables at their initial values, while a refused owner table leaves the domain at 5
        // and the table empty.
        const std::string outcome = orvik::test::outcome([&] {
            domain = joint_turbid_domain(q);
            table = joint_owner_elements(q, c.n_owners);
        });
        EXPECT_EQ(outcome, c.outcome) << c.what;
        EXPECT_EQ(domain, c.domain) << c.what;
        EXPECT_EQ(table, c.table) << c.what;
    }
}

// The grid of every pass covers its items once the device's x limit folds
// them into y; the program forms item (y x_count + x) 128 + local.
TEST(JointPassGrid, CoversEveryItemWithinTheWorkgroupLimit) {
    // With groups of 128 a full row is 8,388,480 items. 40,000,000 elements fill 4.77 rows, so the
    // grid has 5 rows, each at the full width of 65535 groups.
    constexpr uint64_t kRow = 65535ull * JOINT_GROUP;  // items of one full row
    const struct {
        uint32_t phase;
        uint32_t elements, samples;
        DispatchGrid grid;
    } cases[] = {
        {JOINT_PHASE_SOLVE_ELEMENTS, 1, 0, {1, 1, 1}},
        {JOINT_PHASE_SOLVE_ELEMENTS, 129, 1 << 30, {2, 1, 1}},
        {JOINT_PHASE_PUBLISH_SOURCES, kRow, 0, {65535, 1, 1}},
        // Past about 8.4 million elements an x-only grid would exceed the limit.
        {JOINT_PHASE_VERIFY_ELEMENTS, kRow + 1, 0, {65535, 2, 1}},
        {JOINT_PHASE_SOLVE_ELEMENTS, 40'000'000, 0, {65535, 5, 1}},
        {JOINT_PHASE_ASSEMBLE_TURBID_STATE, 3, 3 * kRow + 7, {65535, 4, 1}},
        {JOINT_PHASE_ASSEMBLE_TURBID_STATE, 3, 0, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        JointThermoPhysiologyPushConstants push{};
        push.phase = c.phase;
        push.n_elements = c.elements;
        push.n_samples = c.samples;
        const DispatchGrid g = joint_pass_grid(push);
        // The assembling pass runs over samples and the others over elements. The case of 129
        // elements with 2^30 samples shows that a solve ignores the sample count.
        const uint64_t items = c.phase == JOINT_PHASE_ASSEMBLE_TURBID_STATE ? c.samples : c.elements;
        EXPECT_EQ(std::make_tuple(g.x, g.y, g.z), std::make_tuple(c.grid.x, c.grid.y, c.grid.z)) << items;
        // Every item has an invocation, and the last row is not wholly idle.
        EXPECT_GE(uint64_t{g.x} * g.y * JOINT_GROUP, items);
        // With no items y is 0, and y - 1 would wrap to the largest unsigned value.
        if (g.y > 0) {
            EXPECT_LT(uint64_t{g.x} * (g.y - 1) * JOINT_GROUP, items);
        }
    }
}

// A pass maximum the device could not form from numbers is an error, never
// a measure that runs the iteration out.
TEST(JointIterationStatusOnVulkan, NonFiniteMaximaAreRefused) {
    using orvik::test::kInf;
    using orvik::test::kNaN;
    const std::string refused = std::string("runtime: ") + kJointNonFinite;
    const struct {
        JointIterationStatus device;
        std::string outcome;
    } cases[] = {
        {{0.5f, 2.0f, 0.01f, 1u}, "ok"},    {{0.0f, 0.0f, 0.0f, 0u}, "ok"},    {{kNaN, 2.0f, 0.01f, 1u}, refused},
        {{0.5f, kNaN, 0.01f, 0u}, refused}, {{0.5f, 2.0f, kNaN, 1u}, refused}, {{kInf, 2.0f, 0.01f, 1u}, refused},
    };
    // NaN in each of the three maxima and an infinity are refused, whatever the converged flag
    // says. A cleared flag with finite maxima is an ordinary result and passes.
    for (const auto& c : cases) {
        physiology::JointIterationStatus status;
        EXPECT_EQ(orvik::test::outcome([&] { status = joint_iteration_status(c.device); }), c.outcome);
        // After a refusal the status was never assigned, so there is nothing to compare.
        if (c.outcome != "ok") continue;
        EXPECT_EQ(status.max_temperature_change, c.device.max_temperature_change);
        EXPECT_EQ(status.max_energy_residual, c.device.max_energy_residual);
        EXPECT_EQ(status.max_physiology_change, c.device.max_physiology_change);
        EXPECT_EQ(status.all_converged, c.device.converged);
    }
}

// The sides are blended by their fourth powers, not by their temperatures. Instance 0 has equal
// sides and reduces to a single temperature; instance 1 takes a quarter at 310 and three quarters
// at 300, which gives a radiance of about 136.2.
TEST(JointInstanceRadiance, EachInstanceRadiatesAsItsTwoSides) {
    physiology::JointStagedThermalArrays t;
    t.instance_temperature_sunlit = {290.0f, 310.0f};
    t.instance_temperature_shaded = {290.0f, 300.0f};
    t.instance_sunlit_fraction = {1.0f, 0.25f};
    t.instance_emissivity = {0.98f, 0.9f};
    const std::vector<float> radiance = joint_instance_radiance(t);
    const double sigma = 5.6703744e-8;
    const double expected[] = {0.98 * sigma * std::pow(290.0, 4) / M_PI,
                               0.9 * sigma * (0.75 * std::pow(300.0, 4) + 0.25 * std::pow(310.0, 4)) / M_PI};
    // Fatal on purpose of the loop below, which would read past the end of a shorter result.
    ASSERT_EQ(radiance.size(), 2u);
    for (size_t k = 0; k < 2; ++k) EXPECT_NEAR(radiance[k], expected[k], 2e-6 * expected[k]) << k;
}

// The leaf transport carries each owner on its element's medium and
// instance, in owner order whatever the order of the elements.
TEST(JointLeafOptics, OwnersTakeTheirElementsMediaInOwnerOrder) {
    using orvik::test::joint_element;
    using orvik::test::kMesh;
    using orvik::test::kTurbid;
    const orvik::test::RadiationDomain d(3);
    const turbid::TurbidDomain& domain = d.domain();
    // Builds a mesh element followed by three Turbid elements for owners 2, 0 and 1. The arguments
    // are given in element order, and instance ids run 10, 11, 12 in that order too. The index k +
    // 1 skips the mesh element.
    const auto request = [&](std::vector<int32_t> media, std::vector<float> emissivity) {
        std::vector<physiology::JointElement> elements{joint_element(1, kMesh, 1)};
        for (uint32_t o : {2u, 0u, 1u}) elements.push_back(joint_element(2 + o, kTurbid, 1, o));
        physiology::JointThermoPhysiologyRequest q = orvik::test::joint_request(elements);
        for (size_t k = 0; k < 3; ++k) {
            q.domain_ids[k + 1] = d.id;
            q.transport_medium_ids[k + 1] = media[k];
            q.transport_instance_ids[k + 1] = static_cast<int32_t>(10 + k);
            q.emissivity[k + 1] = emissivity[k];
        }
        return q;
    };
    // Elements 1, 2 and 3 stand for owners 2, 0 and 1.
    const physiology::JointThermoPhysiologyRequest q = request({1, 2, 0}, {0.9f, 0.8f, 0.95f});
    // Owner 0 belongs to element 2 and so takes the second medium, 2, and instance 11. Owner 1
    // takes medium 0 and instance 12, owner 2 medium 1 and instance 10.
    const turbid::TurbidRadiationMediumOptics o = joint_leaf_optics(q, domain, 3);
    EXPECT_EQ(o.owner_transport_media, (std::vector<int32_t>{2, 0, 1}));
    EXPECT_EQ(o.owner_transport_instances, (std::vector<int32_t>{11, 12, 10}));
    // Each owner has exactly one active entry, so the offsets rise by one and the active lists
    // equal the owner lists.
    EXPECT_EQ(o.active_offsets, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(o.active_transport_media, o.owner_transport_media);
    EXPECT_EQ(o.active_transport_instances, o.owner_transport_instances);
    EXPECT_EQ(o.expanded_count, domain.pool.samples.size());
    // Optics are indexed by medium, not by owner or element: medium 0 has the emissivity 0.95,
    // medium 1 has 0.9 and medium 2 has 0.8. Reflectance is one minus emissivity and transmittance
    // is zero, so a leaf absorbs as much as it emits.
    EXPECT_EQ(o.reflectance, (std::vector<float>{1.0f - 0.95f, 1.0f - 0.9f, 1.0f - 0.8f}));
    EXPECT_EQ(o.back_reflectance, o.reflectance);
    EXPECT_EQ(o.transmittance, (std::vector<float>(3, 0.0f)));
    EXPECT_EQ(o.sky_radiance, (std::vector<float>{q.sky_lw_radiance}));
    // Two owners on one medium with different leaves: refused, not the
    // last one's optics.
    EXPECT_EQ(orvik::test::outcome([&] { joint_leaf_optics(request({1, 1, 0}, {0.9f, 0.8f, 0.95f}), domain, 3); }),
              std::string("invalid: ") + turbid::kConflictingTransportMediumOptics);
}

}  // namespace
}  // namespace orvik::vulkan
