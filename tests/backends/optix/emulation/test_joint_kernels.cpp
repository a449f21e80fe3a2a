// The joint thermo-physiology kernels on the emulated device: the sources
// they publish, the element step against the host's, the Turbid state they
// assemble, and what reaches the host from an element that is not finite.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/emulation/seam.h"
#include "backends/optix/processes/joint_thermo_physiology.h"
#include "backends/optix/turbid/staged_device_state.h"
#include "tests/backends/optix/emulation/turbid_state_scene.h"
#include "physiology/device/joint_element.h"
#include "tests/physiology/joint_fixtures.h"
#include "tests/support/expect_error.h"

namespace {

namespace emu = orvik::emulation;
namespace physiology = orvik::physiology;
using orvik::optix::JointDeviceView;
using orvik::optix::JointStatusDevice;
using orvik::optix::JointValueSlot;
using orvik::optix::kJointNonFinite;
using orvik::optix::kJointValueSlots;
using orvik::optix::OwnedDeviceBuffer;
using orvik::test::joint_element;
using orvik::test::joint_request;
using orvik::test::kMesh;
using orvik::test::kTerrain;
using orvik::test::kTurbid;
using orvik::turbid::TurbidLeafAreaSample;
using Request = physiology::JointThermoPhysiologyRequest;

// Planted in inputs on purpose: as the bottom flux of a one-sided mesh, where it must have no
// effect, and as an absorbed shortwave, where it must reach the host as an error.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The slot number is a plane in a slot-major array: slot s of element i among n elements sits at s
// * n + i.
std::uint32_t index(JointValueSlot s) { return static_cast<std::uint32_t>(s); }

// Device copies that live as long as the bench.
class DeviceArrays {
public:
    template <class T>
    T* upload(const std::vector<T>& host) {
        // The pointer handed out is that of the device allocation, not of the vector's entry, so
        // later uploads that grow owned_ leave earlier pointers usable.
        owned_.push_back(orvik::test::on_device(host));
        return reinterpret_cast<T*>(owned_.back().get());
    }

private:
    // Sole owner of the uploads: raw pointers from upload() dangle once this object is destroyed.
    std::vector<OwnedDeviceBuffer> owned_;
};

// Counts are in elements of T, not bytes, and the caller must keep count within the device
// allocation.
template <class T>
std::vector<T> download(const T* device, std::size_t count) {
    // Value-initialised, so after a failed copy the caller goes on with zeros; EXPECT_EQ records
    // the failure without leaving the function.
    std::vector<T> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), device, sizeof(T) * count, cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

// A request and the scene it stands in: P primitives of areas 1, 2, ...,
// N instances, a Turbid domain of R owners, traced longwave per primitive
// and per sample, and the element values seeded from the request.
struct JointBench {
    // The arrays of the request run parallel to its elements, one entry per element, apart from
    // the list of terrain primitives.
    Request q;
    std::uint32_t n_primitives = 4;
    std::uint32_t n_instances = 2;
    // Kept apart from owner_offsets so that a test can lower it after add_owners() and leave the
    // samples in place.
    std::uint32_t n_owners = 0;
    // The areas, top and bottom are indexed by primitive; leaf_top and leaf_bottom by Turbid
    // sample.
    std::vector<float> areas, top, bottom, leaf_top, leaf_bottom;
    std::vector<TurbidLeafAreaSample> samples;
    // Running sample totals: owner r holds samples offsets[r] up to but excluding offsets[r + 1].
    // The leading 0 gives the first owner its start.
    std::vector<std::uint64_t> owner_offsets{0};
    std::vector<float> values;

    // The request must be complete before it is passed in, because the values are seeded here; a
    // later change to q needs another seed().
    explicit JointBench(Request request) : q(std::move(request)) {
        // Four primitives get areas 1, 2, 3, 4, top fluxes 300, 310, 320, 330 and bottom fluxes
        // 200, 205, 210, 215, so that a wrong primitive or a missing area weight changes the
        // result.
        for (std::uint32_t p = 0; p < n_primitives; ++p) {
            areas.push_back(1.0f + p);
            top.push_back(300.0f + 10.0f * p);
            bottom.push_back(200.0f + 5.0f * p);
        }
        seed();
    }
    float& at(JointValueSlot s, std::size_t i) { return values[index(s) * q.elements.size() + i]; }
    // The executor's seed: temperatures and the sunlit fraction, the rest 0.
    void seed() {
        // Clears any earlier step's results too, so a and gs style slots start from zero on both
        // the host and the device.
        values.assign(kJointValueSlots * q.elements.size(), 0.0f);
        for (std::size_t i = 0; i < q.elements.size(); ++i) {
            at(JointValueSlot::temperature, i) = q.initial_temperature[i];
            at(JointValueSlot::sunlit_fraction, i) = q.sunlit_fraction[i];
            at(JointValueSlot::temperature_sunlit, i) = q.initial_temperature_sunlit[i];
            at(JointValueSlot::temperature_shaded, i) = q.initial_temperature_shaded[i];
        }
    }
    // Owners of the given sample counts, each sample of weight 0.5 + j / 4.
    void add_owners(const std::vector<std::uint32_t>& counts) {
        // Counts {2, 1, 3, 2} give offsets {0, 2, 3, 6, 8}. Call this once per bench, since
        // n_owners takes the size of this call's list while the offsets accumulate.
        for (const std::uint32_t c : counts) {
            for (std::uint32_t k = 0; k < c; ++k) {
                TurbidLeafAreaSample s{};
                // The weight uses the sample count before the push and the fluxes the count after
                // it: sample 0 has weight 0.5, top 311 and bottom 152; sample 1 has 0.75, 312 and
                // 154.
                s.weight = 0.5f + 0.25f * static_cast<float>(samples.size());
                samples.push_back(s);
                leaf_top.push_back(310.0f + static_cast<float>(samples.size()));
                leaf_bottom.push_back(150.0f + 2.0f * static_cast<float>(samples.size()));
            }
            owner_offsets.push_back(samples.size());
        }
        n_owners = static_cast<std::uint32_t>(counts.size());
    }

    // The absorbed longwave of element i, summed here independently.
    float host_longwave(std::size_t i) const {
        // A weighted mean of the incoming flux times the emissivity. One-sided terrain on
        // primitives 2 and 3 gives (3 * 320 + 4 * 330) / 7, about 325.7, before the emissivity.
        const physiology::JointElement& e = q.elements[i];
        const bool two = q.sidedness[i] > 1.0f;
        // Summed in double and rounded to float once at the end, which keeps the reference clear
        // of accumulated single-precision error.
        double absorbed = 0.0, weight = 0.0;
        const auto add = [&](double w, float t, float b) {
            // A one-sided element leaves the bottom flux out of the sum altogether, so a NaN there
            // cannot spread; multiplying it by zero would still give NaN.
            absorbed += w * (two ? double(t) + double(b) : double(t));
            weight += w;
        };
        // A mesh element stands on one primitive, so its weight of 1 cancels. An index past the
        // scene adds nothing and leaves the total weight at 0.
        if (e.is(kMesh) && e.local_index < n_primitives) add(1.0, top[e.local_index], bottom[e.local_index]);
        if (e.is(kTerrain)) {
            // Terrain has no primitive of its own: it averages over the request's whole list by
            // area, and the indices in that list must lie inside the scene.
            for (const std::uint32_t p : q.terrain_primitive_indices) add(areas[p], top[p], bottom[p]);
        }
        // The owner range is tested against n_owners, not against the length of owner_offsets, so
        // lowering n_owners takes the owner out of the domain.
        if (e.is(kTurbid) && e.local_index < n_owners) {
            for (std::uint64_t j = owner_offsets[e.local_index]; j < owner_offsets[e.local_index + 1]; ++j) {
                add(samples[j].weight, leaf_top[j], leaf_bottom[j]);
            }
        }
        // No contributing primitive or sample means zero longwave rather than 0 / 0.
        return weight > 0.0 ? static_cast<float>(q.emissivity[i] * absorbed / weight) : 0.0f;
    }
};

// The bench on the device; each launch works on the same element values.
struct DeviceBench {
    // Holds the memory behind the view and the pointers below, so those are valid just as long as
    // this bench.
    DeviceArrays arrays;
    JointDeviceView view;
    float *top, *bottom, *leaf_top, *leaf_bottom;
    const TurbidLeafAreaSample* samples;
    const std::uint64_t* owner_offsets;
    JointStatusDevice* status;

    // Takes a snapshot: the bench must be fully set up first, since later edits to its host
    // vectors do not reach the device.
    explicit DeviceBench(const JointBench& b) {
        const Request& q = b.q;
        JointDeviceView& v = view;
        v.elements = arrays.upload(q.elements);
        v.domain_ids = arrays.upload(q.domain_ids);
        v.transport_medium_ids = arrays.upload(q.transport_medium_ids);
        v.transport_instance_ids = arrays.upload(q.transport_instance_ids);
        v.terrain_primitive_indices = arrays.upload(q.terrain_primitive_indices);
        v.primitive_areas = arrays.upload(b.areas);
        v.emissivity = arrays.upload(q.emissivity);
        v.sidedness = arrays.upload(q.sidedness);
        v.sensible_derivative = arrays.upload(q.sensible_derivative);
        v.latent_coefficient = arrays.upload(q.latent_coefficient);
        v.ground_heat = arrays.upload(q.ground_heat);
        v.ground_heat_fraction = arrays.upload(q.ground_heat_fraction);
        v.absorbed_shortwave = arrays.upload(q.absorbed_shortwave);
        v.apar = arrays.upload(q.apar);
        v.absorbed_shortwave_sunlit = arrays.upload(q.absorbed_shortwave_sunlit);
        v.absorbed_shortwave_shaded = arrays.upload(q.absorbed_shortwave_shaded);
        v.apar_sunlit = arrays.upload(q.apar_sunlit);
        v.apar_shaded = arrays.upload(q.apar_shaded);
        v.leaf_width = arrays.upload(q.leaf_width);
        v.stomata_sides = arrays.upload(q.stomata_sides);
        v.aerodynamic_resistance = arrays.upload(q.aerodynamic_resistance);
        v.vcmax25 = arrays.upload(q.vcmax25);
        v.jmax25 = arrays.upload(q.jmax25);
        v.rd25 = arrays.upload(q.rd25);
        v.ball_berry_slope = arrays.upload(q.ball_berry_slope);
        v.ball_berry_intercept = arrays.upload(q.ball_berry_intercept);
        v.quantum_yield = arrays.upload(q.quantum_yield);
        v.formulation = arrays.upload(q.formulation);
        // The state that successive solves share: an update leaves its temperatures, an and gs
        // here as the start of the next launch.
        v.values = arrays.upload(b.values);
        // Seeded with 7 so that a zero read back after publishing proves the clear took place. At
        // least one entry is uploaded even for a scene without instances.
        v.instance_radiance = arrays.upload(std::vector<float>(std::max(b.n_instances, 1u), 7.0f));
        v.n_elements = static_cast<std::uint32_t>(q.elements.size());
        v.n_terrain_primitives = static_cast<std::uint32_t>(q.terrain_primitive_indices.size());
        v.n_primitives = b.n_primitives;
        v.n_instances = b.n_instances;
        // Copied from the bench rather than derived from the offsets, so a test can present an
        // empty domain that still has sample data.
        v.n_owners = b.n_owners;
        v.air_temperature = q.air_temperature;
        v.co2 = q.co2;
        v.relative_humidity = q.relative_humidity;
        v.vapor_pressure = q.vapor_pressure;
        v.pressure = q.pressure;
        v.wind_speed = q.wind_speed;
        v.damping = q.damping;
        v.oxygen = q.oxygen;
        // The traced fluxes and the Turbid samples are separate launch arguments, not fields of
        // the view.
        top = arrays.upload(b.top);
        bottom = arrays.upload(b.bottom);
        leaf_top = arrays.upload(b.leaf_top);
        leaf_bottom = arrays.upload(b.leaf_bottom);
        samples = arrays.upload(b.samples);
        owner_offsets = arrays.upload(b.owner_offsets);
        // A single record, reused by each solve and read back right after the launch.
        status = arrays.upload(std::vector<JointStatusDevice>(1));
    }

    // With update false the side temperatures stay as they are and the fluxes and residuals are
    // evaluated at them; with update true the step moves them.
    JointStatusDevice solve(bool update) {
        orvik::optix::launch_solve_elements(view, top, bottom, leaf_top, leaf_bottom, samples, owner_offsets, status,
                                            update);
        return download(status, 1).front();
    }
    // The whole slot-major array, in the same layout as JointBench::values, so the two compare
    // index by index.
    std::vector<float> values() const { return download(view.values, kJointValueSlots * view.n_elements); }
};

// The host's step over the bench's element values, with the shared side.
physiology::JointIterationStatus host_step(JointBench& b, bool update) {
    // Works in place on b.values: each side reads its own temperature, an and gs from the previous
    // step, and the results then overwrite them.
    physiology::JointIterationStatus status;
    const Request& q = b.q;
    for (std::size_t i = 0; i < q.elements.size(); ++i) {
        const float lw = b.host_longwave(i);
        // Longwave and formulation are stored before the test for dynamic elements, so a
        // prescribed element receives these two slots and nothing else.
        b.at(JointValueSlot::absorbed_longwave, i) = lw;
        const bool farquhar = q.elements[i].farquhar();
        // 255 marks an element that does not run Farquhar; the request's own formulation value is
        // not passed on for it.
        b.at(JointValueSlot::formulation, i) = farquhar ? q.formulation[i] : 255.0f;
        if (q.elements[i].dynamic == 0) continue;
        const physiology::JointElementSideInput in = physiology::joint_element_side_input(q, i, farquhar);
        // Both sides are solved before anything is written back. They share the element's longwave
        // but differ in temperature, shortwave, apar, an and gs.
        const physiology::JointElementSideResult sides[2] = {
            physiology::solve_joint_element_side(
                in, b.at(JointValueSlot::temperature_sunlit, i), q.absorbed_shortwave_sunlit[i], q.apar_sunlit[i], lw,
                b.at(JointValueSlot::an_sunlit, i), b.at(JointValueSlot::gs_sunlit, i), update),
            physiology::solve_joint_element_side(
                in, b.at(JointValueSlot::temperature_shaded, i), q.absorbed_shortwave_shaded[i], q.apar_shaded[i], lw,
                b.at(JointValueSlot::an_shaded, i), b.at(JointValueSlot::gs_shaded, i), update)};
        const physiology::JointElementSideResult &sl = sides[0], &sh = sides[1];
        const float f = q.sunlit_fraction[i];
        // Stores both sides and their mean weighted by the sunlit fraction: f = 0.25 with 310 and
        // 290 gives 77.5 + 217.5 = 295.
        const auto put = [&](JointValueSlot s, JointValueSlot h, JointValueSlot c, float a, float d) {
            b.at(s, i) = a;
            b.at(h, i) = d;
            b.at(c, i) = f * a + (1.0f - f) * d;
        };
        using S = JointValueSlot;
        put(S::temperature_sunlit, S::temperature_shaded, S::temperature, sl.temperature, sh.temperature);
        put(S::an_sunlit, S::an_shaded, S::an, sl.an, sh.an);
        put(S::gs_sunlit, S::gs_shaded, S::gs, sl.gs, sh.gs);
        put(S::phi_f_sunlit, S::phi_f_shaded, S::phi_f, sl.phi_f, sh.phi_f);
        put(S::net_radiation_sunlit, S::net_radiation_shaded, S::net_radiation, sl.net_radiation, sh.net_radiation);
        put(S::sensible_heat_sunlit, S::sensible_heat_shaded, S::sensible_heat, sl.sensible_heat, sh.sensible_heat);
        put(S::latent_heat_sunlit, S::latent_heat_shaded, S::latent_heat, sl.latent_heat, sh.latent_heat);
        // Absorbed shortwave and emitted longwave are stored as the weighted mean alone, without
        // slots for the two sides.
        b.at(S::absorbed_shortwave, i) = f * sl.absorbed_shortwave + (1.0f - f) * sh.absorbed_shortwave;
        b.at(S::emitted_longwave, i) = f * sl.emitted_longwave + (1.0f - f) * sh.emitted_longwave;
        // The status takes the worst side of the worst element, not the weighted mean, so one
        // unconverged side holds back the whole step even where its fraction is small.
        for (const auto& side : sides) {
            status.max_temperature_change = std::max(status.max_temperature_change, side.temperature_change);
            status.max_energy_residual = std::max(status.max_energy_residual, side.energy_residual);
            status.max_physiology_change = std::max(status.max_physiology_change, side.physiology_change);
            if (side.converged == 0) status.all_converged = 0;
        }
    }
    return status;
}

// Relative above magnitude 1 and absolute below it: with 1e-4, an expected 300 allows 0.03 and an
// expected 0.01 allows 1e-4. A NaN on either side fails, because the comparison is then false.
void expect_near_relative(float expected, float actual, float tolerance, const std::string& what) {
    EXPECT_LE(std::fabs(expected - actual), tolerance * std::max(1.0f, std::fabs(expected)))
        << what << ": " << expected << " vs " << actual;
}

using EmulatedJointKernels = orvik::test::EmulatedDeviceTest;

// A mesh element on primitive 1, a terrain element on primitives 2 and 3,
// a second terrain element that must not win, and a Turbid owner on
// instance 1; the primitive and instance arrays start at -1.
JointBench source_bench() {
    // Both terrain elements would fill primitives 2 and 3, so the values below are chosen to tell
    // which one did.
    Request q = joint_request({joint_element(1, kMesh, 1, 1), joint_element(2, kTerrain, 1),
                               joint_element(3, kTerrain, 1), joint_element(4, kTurbid, 1, 0)});
    q.terrain_primitive_indices = {2, 3};
    // Only the Turbid element has an instance; -1 stands for none.
    q.transport_instance_ids = {-1, -1, -1, 1};
    q.emissivity = {0.9f, 0.95f, 0.5f, 0.97f};
    // The first terrain element is fully sunlit and so publishes exactly 305, its shaded 280
    // having no weight; the second would publish 251 if it won.
    q.sunlit_fraction = {0.25f, 1.0f, 0.0f, 0.6f};
    q.initial_temperature_sunlit = {310.0f, 305.0f, 250.0f, 302.0f};
    q.initial_temperature_shaded = {290.0f, 280.0f, 251.0f, 295.0f};
    JointBench b(q);
    // One owner, matching the Turbid element's local index 0.
    b.add_owners({3});
    return b;
}

TEST_F(EmulatedJointKernels, PublishSourcesWritesEachRepresentationsSources) {
    // Mixes the two sides by the fourth power of temperature. For 0.25, 310 and 290 the fourth
    // root is about 295.39, not the linear mean of 295, so the test tells the two kinds of mean
    // apart.
    const auto grey = [](double f, double ts, double th) { return f * std::pow(ts, 4) + (1 - f) * std::pow(th, 4); };
    struct Case {
        const char* name;
        std::uint32_t owners;
    };
    for (const Case c : {Case{"with owners", 1}, Case{"without owners", 0}}) {
        SCOPED_TRACE(c.name);
        JointBench b = source_bench();
        // Set before the upload. With 0 the Turbid element's local index 0 falls outside the
        // domain, and its instance must be left untouched.
        b.n_owners = c.owners;
        DeviceBench d(b);
        DeviceArrays arrays;
        // A value of -1 cannot come from these sources, so an entry that still holds it was not
        // written.
        float* primitive = arrays.upload(std::vector<float>(4, -1.0f));
        float* instance[4];
        for (float*& a : instance) a = arrays.upload(std::vector<float>(2, -1.0f));
        orvik::optix::launch_publish_sources(d.view, primitive, instance[0], instance[1], instance[2], instance[3]);

        const std::vector<float> t = download(primitive, 4);
        // No element stands on primitive 0.
        EXPECT_EQ(t[0], -1.0f);
        expect_near_relative(static_cast<float>(std::pow(grey(0.25, 310, 290), 0.25)), t[1], 1e-6f, "mesh");
        EXPECT_EQ(t[2], 305.0f);  // the first terrain element, all sunlit
        EXPECT_EQ(t[3], 305.0f);
        const std::vector<float> radiance = download(d.view.instance_radiance, 2);
        EXPECT_EQ(radiance[0], 0.0f);  // cleared
        // In argument order: sunlit temperature, shaded temperature, sunlit fraction and
        // emissivity of the Turbid element.
        const std::vector<float> expected =
            c.owners > 0 ? std::vector<float>{302.0f, 295.0f, 0.6f, 0.97f} : std::vector<float>(4, -1.0f);
        for (int k = 0; k < 4; ++k) {
            const std::vector<float> values = download(instance[k], 2);
            EXPECT_EQ(values[0], -1.0f);
            EXPECT_EQ(values[1], expected[k]) << "instance array " << k;
        }
        // Radiance also follows the fourth-power mean: fraction 0.6 of 302 and 0.4 of 295, times
        // the emissivity 0.97 and the constant, over pi, is about 140.4. Without owners it stays
        // at the cleared 0.
        const double q4 = grey(0.6, 302, 295);
        const float r = c.owners > 0 ? static_cast<float>(0.97 * 5.670374e-8 * q4 / 3.1415927) : 0.0f;
        expect_near_relative(r, radiance[1], 1e-6f, "radiance");
    }
}

TEST_F(EmulatedJointKernels, PublishSourcesGivesOneForAUnitMeanAndSkipsIndicesOutsideTheScene) {
    Request q =
        joint_request({joint_element(1, kMesh, 1, 0), joint_element(2, kMesh, 1, 9), joint_element(3, kTurbid, 1, 0)});
    // Equal sides at 1 make the mean 0.5 + 0.5 and its fourth root exactly 1, so the result can be
    // compared without a tolerance.
    q.sunlit_fraction.assign(3, 0.5f);
    q.initial_temperature_sunlit.assign(3, 1.0f);
    q.initial_temperature_shaded.assign(3, 1.0f);
    // Instance 5 lies past the two instances of the scene, as primitive 9 of the second mesh
    // element lies past its four primitives.
    q.transport_instance_ids = {-1, -1, 5};
    JointBench b(q);
    b.add_owners({1});
    DeviceBench d(b);
    DeviceArrays arrays;
    float* primitive = arrays.upload(std::vector<float>(4, -1.0f));
    float* instance = arrays.upload(std::vector<float>(2, -1.0f));
    // One array can serve as all four instance outputs because none of them may be written here.
    orvik::optix::launch_publish_sources(d.view, primitive, instance, instance, instance, instance);
    EXPECT_EQ(download(primitive, 4), (std::vector<float>{1.0f, -1.0f, -1.0f, -1.0f}));
    EXPECT_EQ(download(instance, 2), (std::vector<float>{-1.0f, -1.0f}));
}

// Slots a step leaves alone on an element: all but the two it always writes.
void expect_only_slots_written(const std::vector<float>& before, const std::vector<float>& after, std::size_t n,
                               std::size_t i) {
    // Compares exactly, since an untouched slot keeps its bits. Both arrays must hold
    // kJointValueSlots planes of n values.
    for (std::uint32_t s = 0; s < kJointValueSlots; ++s) {
        if (s == index(JointValueSlot::absorbed_longwave) || s == index(JointValueSlot::formulation)) continue;
        EXPECT_EQ(after[s * n + i], before[s * n + i]) << "slot " << s;
    }
}

TEST_F(EmulatedJointKernels, SolveElementsEdgeCases) {
    // 0: one-sided mesh whose bottom is NaN; 1: two-sided mesh; 2: prescribed
    // mesh; 3: Turbid owner past the domain; 4: Farquhar mesh of formulation
    // 0; 5: mesh past the scene's primitives.
    Request q =
        joint_request({joint_element(1, kMesh, 1, 0), joint_element(2, kMesh, 1, 1),
                       joint_element(3, kMesh, physiology::kJointModePrescribed, 2), joint_element(4, kTurbid, 1, 1),
                       joint_element(5, kMesh, 3, 3), joint_element(6, kMesh, 1, 4)});
    // The first element is one-sided, which is what must keep its NaN bottom flux out of the
    // result.
    q.sidedness = {1.0f, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f};
    // The 7 must not show up in the formulation slot of elements that do not run Farquhar; they
    // report 255, while the Farquhar element passes on its own 0.
    q.formulation = {7, 7, 7, 7, 0, 7};
    JointBench b(q);
    // One owner, so the Turbid element with local index 1 is one past the end.
    b.add_owners({2});
    b.bottom[0] = kNaN;
    DeviceBench d(b);
    const std::size_t n = q.elements.size();

    // Evaluated before the update, while the device still holds the seeded temperatures that the
    // checks below compare against.
    const JointStatusDevice evaluated = d.solve(false);
    const std::vector<float> v = d.values();
    const auto value = [&](JointValueSlot s, std::size_t i) { return v[index(s) * n + i]; };
    // One-sided: 0.95 * 300 = 285, with no trace of the NaN bottom.
    EXPECT_EQ(value(JointValueSlot::absorbed_longwave, 0), static_cast<float>(double(0.95f) * 300.0));
    // Two-sided: top and bottom add without halving, 0.95 * (310 + 205) = 489.25.
    EXPECT_EQ(value(JointValueSlot::absorbed_longwave, 1), static_cast<float>(double(0.95f) * (310.0 + 205.0)));
    EXPECT_EQ(value(JointValueSlot::absorbed_longwave, 3), 0.0f);
    EXPECT_EQ(value(JointValueSlot::absorbed_longwave, 5), 0.0f);
    EXPECT_EQ(value(JointValueSlot::formulation, 0), 255.0f);
    EXPECT_EQ(value(JointValueSlot::formulation, 4), 0.0f);
    // The host copy in b.values is still the seed, as the launch works on the device's copy.
    expect_only_slots_written(b.values, v, n, 2);
    EXPECT_EQ(value(JointValueSlot::absorbed_longwave, 2), static_cast<float>(double(0.95f) * (320.0 + 210.0)));
    EXPECT_EQ(value(JointValueSlot::formulation, 2), 255.0f);
    // Evaluation keeps the side temperatures and reports no change.
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(value(JointValueSlot::temperature_sunlit, i), q.initial_temperature_sunlit[i]);
        EXPECT_EQ(value(JointValueSlot::temperature_shaded, i), q.initial_temperature_shaded[i]);
    }
    EXPECT_EQ(evaluated.max_temperature_change, 0.0f);
    // A NaN would fail this comparison as well, so it also shows that the one-sided element's NaN
    // did not enter the status.
    EXPECT_GT(evaluated.max_energy_residual, 0.0f);

    const JointStatusDevice updated = d.solve(true);
    EXPECT_GT(updated.max_temperature_change, 0.0f);
    const std::vector<float> after = d.values();
    EXPECT_NE(after[index(JointValueSlot::temperature_sunlit) * n + 1], q.initial_temperature_sunlit[1]);
    // The prescribed element still holds its seed after both launches.
    expect_only_slots_written(b.values, after, n, 2);
}

// 32 elements of the three representations and all modes, drawn from one
// seed; two update steps and an evaluation against the host's.
TEST_F(EmulatedJointKernels, SolveElementsEqualsTheHostStep) {
    // The seed fixes the engine's sequence, but the distribution may differ between standard
    // libraries, so no expectation relies on the drawn numbers.
    std::mt19937 rng(113);
    const auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    std::vector<physiology::JointElement> elements;
    for (std::uint32_t i = 0; i < 32; ++i) {
        // Representation repeats every 3 elements and mode every 4, so the twelve pairings are
        // covered within the first 12 of the 32.
        const auto representation = i % 3 == 0 ? kMesh : i % 3 == 1 ? kTurbid : kTerrain;
        const std::uint8_t mode = static_cast<std::uint8_t>(i % 4);
        // Local indices run from 0 to 3 and so stay inside both the four primitives and the four
        // owners added below.
        elements.push_back(joint_element(i + 1, representation, mode, representation == kTurbid ? i % 4 : i % 4));
    }
    Request q = joint_request(elements);
    // Areas 1, 3 and 4, so a one-sided terrain element sees (300 + 960 + 1320) / 8 = 322.5 before
    // its emissivity.
    q.terrain_primitive_indices = {0, 2, 3};
    for (std::size_t i = 0; i < elements.size(); ++i) {
        q.sidedness[i] = i % 2 == 0 ? 1.0f : 2.0f;
        q.emissivity[i] = uniform(0.9f, 0.99f);
        q.sunlit_fraction[i] = uniform(0.0f, 1.0f);
        q.initial_temperature_sunlit[i] = uniform(285.0f, 315.0f);
        q.initial_temperature_shaded[i] = uniform(280.0f, 305.0f);
        q.absorbed_shortwave_sunlit[i] = uniform(200.0f, 700.0f);
        q.absorbed_shortwave_shaded[i] = uniform(50.0f, 200.0f);
        q.apar_sunlit[i] = uniform(800.0f, 1800.0f);
        q.apar_shaded[i] = uniform(100.0f, 500.0f);
        // Ground heat is given to every fifth element, so both the zero and the nonzero terms are
        // compared.
        q.ground_heat_fraction[i] = i % 5 == 0 ? 0.1f : 0.0f;
        q.ground_heat[i] = i % 5 == 0 ? 5.0f : 0.0f;
        q.aerodynamic_resistance[i] = i % 2 == 0 ? 50.0f : 0.0f;
        q.formulation[i] = static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 1);
    }
    JointBench b(q);
    // Eight samples with offsets {0, 2, 3, 6, 8}; the unequal counts would expose a wrong owner
    // range.
    b.add_owners({2, 1, 3, 2});
    DeviceBench d(b);
    const std::size_t n = elements.size();
    // The second update starts from the first one's an and gs instead of the seeded zeros, and the
    // evaluation then runs on a state that has already moved.
    for (const bool update : {true, true, false}) {
        SCOPED_TRACE(update ? "update" : "evaluation");
        const JointStatusDevice device = d.solve(update);
        // Starts from the same values as the device did, then overwrites b.values with the host's
        // answer for the comparison below.
        const physiology::JointIterationStatus host = host_step(b, update);
        const std::vector<float> v = d.values();
        for (std::uint32_t s = 0; s < kJointValueSlots; ++s) {
            for (std::size_t i = 0; i < n; ++i) {
                expect_near_relative(b.values[s * n + i], v[s * n + i], 1e-4f,
                                     "slot " + std::to_string(s) + " element " + std::to_string(i));
            }
        }
        expect_near_relative(host.max_temperature_change, device.max_temperature_change, 1e-4f, "temperature");
        expect_near_relative(host.max_energy_residual, device.max_energy_residual, 1e-4f, "energy");
        expect_near_relative(host.max_physiology_change, device.max_physiology_change, 1e-4f, "physiology");
        EXPECT_EQ(host.all_converged, device.converged);
        const physiology::JointIterationStatus read = orvik::optix::joint_iteration_status(device);
        EXPECT_EQ(read.max_energy_residual, device.max_energy_residual);
        // The next step starts from the device's values, as the solve does.
        b.values = v;
    }
}

TEST_F(EmulatedJointKernels, ANonFiniteElementNeverReadsAsConverged) {
    Request q = joint_request({joint_element(1, kMesh, 1, 0), joint_element(2, kMesh, 3, 1)});
    // Just the sunlit side of the second element is spoiled; the first element stays finite and
    // must not hide it.
    q.absorbed_shortwave_sunlit[1] = kNaN;
    JointBench b(q);
    DeviceBench d(b);
    for (const bool update : {true, false}) {
        const JointStatusDevice status = d.solve(update);
        // The maximum has to carry the NaN through: a plain greater-than test is false for NaN and
        // would drop it.
        EXPECT_TRUE(std::isnan(status.max_energy_residual));
        orvik::test::expect_error<std::runtime_error>([&] { orvik::optix::joint_iteration_status(status); },
                                                      kJointNonFinite);
        // A second route to the same error: the values are checked by themselves, without the
        // status.
        const std::vector<float> values = d.values();
        orvik::test::expect_error<std::runtime_error>([&] { orvik::optix::check_joint_element_values(values); },
                                                      kJointNonFinite);
    }
    JointStatusDevice finite;
    finite.converged = 1;
    EXPECT_EQ(orvik::optix::joint_iteration_status(finite).all_converged, 1);
    // Finite values, zero among them, must pass without an exception, which would fail the test.
    orvik::optix::check_joint_element_values(std::vector<float>{1.0f, 0.0f});
}

// Radiation planes p x 100 + s, element values 1000 x slot + element.
struct AssemblyBench {
    std::uint32_t samples = 5;
    // The one-entry apar array is passed for both apar arguments of the assembly.
    std::vector<float> radiation, elements, apar{0.0f};
    AssemblyBench() {
        // The value names its origin: plane 7, sample 3 holds 703.
        for (std::uint32_t p = 0; p < 32; ++p) {
            for (std::uint32_t s = 0; s < samples; ++s) radiation.push_back(100.0f * p + s);
        }
        for (std::uint32_t slot = 0; slot < kJointValueSlots; ++slot) {
            // Slot k of element 2 holds 1000 * k + 2, so a wrong slot shows in the thousands and a
            // wrong element in the units. These whole numbers are exact in float.
            for (std::uint32_t e = 0; e < 3; ++e) elements.push_back(1000.0f * slot + e);
        }
    }
};

TEST_F(EmulatedJointKernels, AssembleTurbidStateTakesTheOwnersElement) {
    // Plane -> element slot of the owner's element; the rest come from radiation.
    const std::vector<std::pair<std::uint32_t, JointValueSlot>> planes = {
        {0, JointValueSlot::sunlit_fraction},     {7, JointValueSlot::temperature_sunlit},
        {22, JointValueSlot::temperature_shaded}, {8, JointValueSlot::an_sunlit},
        {23, JointValueSlot::an_shaded},          {9, JointValueSlot::gs_sunlit},
        {24, JointValueSlot::gs_shaded},          {11, JointValueSlot::phi_f_sunlit},
        {26, JointValueSlot::phi_f_shaded}};
    struct Case {
        const char* name;
        std::vector<std::uint64_t> offsets;
        // The element that each owner takes its values from, in owner order.
        std::vector<std::uint32_t> rows;
        std::vector<std::uint32_t> element_of_sample;
    };
    // With two owners, samples 0 and 1 belong to owner 0 and take element 1, and samples 2 to 4
    // belong to owner 1 and take element 0. With one owner the range ends at 2, yet samples 2 to 4
    // must still take its element.
    const Case cases[] = {
        {"one owner takes every sample", {0, 2}, {2}, {2, 2, 2, 2, 2}},
        {"two owners", {0, 2, 5}, {1, 0}, {1, 1, 0, 0, 0}},
    };
    const AssemblyBench a;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceArrays arrays;
        // Prefilled with -1, so a plane or sample the launch skips fails the comparison.
        float* out = arrays.upload(std::vector<float>(32 * a.samples, -1.0f));
        std::uint32_t* convergence = arrays.upload(std::vector<std::uint32_t>(a.samples, 0));
        orvik::optix::launch_assemble_turbid_state(arrays.upload(a.radiation), arrays.upload(a.elements),
                                                   arrays.upload(a.apar), arrays.upload(a.apar),
                                                   arrays.upload(c.offsets), arrays.upload(c.rows), a.samples,
                                                   static_cast<std::uint32_t>(c.rows.size()), 3, out, convergence);
        const std::vector<float> values = download(out, 32 * a.samples);
        for (std::uint32_t p = 0; p < 32; ++p) {
            for (std::uint32_t s = 0; s < a.samples; ++s) {
                // Radiation is the default; a plane in the table replaces it with the owner's
                // element value.
                float expected = 100.0f * p + s;
                for (const auto& [plane, slot] : planes) {
                    if (plane == p) expected = 1000.0f * index(slot) + c.element_of_sample[s];
                }
                EXPECT_EQ(values[p * a.samples + s], expected) << "plane " << p << " sample " << s;
            }
        }
        // Seeded with 0, so the 3 in each entry comes from the launch.
        EXPECT_EQ(download(convergence, a.samples), std::vector<std::uint32_t>(a.samples, 3));
    }
}

TEST_F(EmulatedJointKernels, AssembleTurbidStateRefusesMissingInputsBeforeDeviceWork) {
    const AssemblyBench a;
    DeviceArrays arrays;
    float* radiation = arrays.upload(a.radiation);
    float* elements = arrays.upload(a.elements);
    float* apar = arrays.upload(a.apar);
    // One owner of all five samples: a valid set of inputs, from which each case below takes one
    // thing away.
    const std::uint64_t* offsets = arrays.upload(std::vector<std::uint64_t>{0, 5});
    const std::uint32_t* rows = arrays.upload(std::vector<std::uint32_t>{0});
    float* out = arrays.upload(std::vector<float>(32 * a.samples));
    std::uint32_t* convergence = arrays.upload(std::vector<std::uint32_t>(a.samples));
    struct Case {
        const char* name;
        const float* radiation;
        const std::uint32_t* rows;
        std::uint32_t* convergence;
        std::uint32_t samples, owners, elements;
    };
    // One null pointer or one zero count per case, so a refusal can be traced to that input.
    const Case cases[] = {
        {"no radiation", nullptr, rows, convergence, 5, 1, 3},
        {"no owner rows", radiation, nullptr, convergence, 5, 1, 3},
        {"no convergence", radiation, rows, nullptr, 5, 1, 3},
        {"no samples", radiation, rows, convergence, 0, 1, 3},
        {"no owners", radiation, rows, convergence, 5, 0, 3},
        {"no elements", radiation, rows, convergence, 5, 1, 0},
    };
    // Placed after the uploads, so the call count at the end covers the refused launches alone.
    emu::reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvik::test::expect_error<std::invalid_argument>(
            [&] {
                orvik::optix::launch_assemble_turbid_state(c.radiation, elements, apar, apar, offsets, c.rows,
                                                           c.samples, c.owners, c.elements, out, c.convergence);
            },
            "invalid OptiX joint resident physiology state inputs");
    }
    // Checked once after the loop, so it holds for the six cases together.
    EXPECT_EQ(emu::call_count("cudaLaunchKernel"), 0u);
}

TEST_F(EmulatedJointKernels, LaunchFailuresCarryTheirTags) {
    JointBench b = source_bench();
    DeviceBench d(b);
    DeviceArrays arrays;
    float* primitive = arrays.upload(std::vector<float>(4));
    float* instance = arrays.upload(std::vector<float>(2));
    // The four instance outputs share one array because the error text is examined here, not what
    // was published.
    const auto publish = [&] {
        orvik::optix::launch_publish_sources(d.view, primitive, instance, instance, instance, instance);
    };
    const auto solve = [&] { d.solve(true); };
    // The runtime call to fail, the operation that makes it, and the start of the error that must
    // name the step.
    struct Case {
        const char* kind;
        std::function<void()> run;
        const char* tag;
    };
    // The same runtime call appears under both operations, so the tag has to tell which one
    // failed. Solving clears the status, seeds its convergence flag and then launches.
    const Case cases[] = {
        {"cudaMemset", publish, "joint instance source clear: "},
        {"cudaLaunchKernel", publish, "joint source publish launch: "},
        {"cudaMemset", solve, "joint status clear: "},
        {"cudaMemcpy", solve, "joint status convergence seed: "},
        {"cudaLaunchKernel", solve, "joint solve launch: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // Armed after the uploads, so that the failure meets a call made by the operation itself.
        emu::fail_next(c.kind, 0);
        const std::string outcome = orvik::test::outcome(c.run);
        // Finding the text at position 0 makes this a prefix test; whatever follows the tag is
        // left open.
        EXPECT_EQ(outcome.rfind(std::string("runtime: ") + c.tag, 0), 0u) << outcome;
        // Keeps one case's failure setup from carrying over into the next.
        emu::reset();
    }
}

}  // namespace
