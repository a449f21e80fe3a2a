// The static-photosynthesis element over the kernel's pointer record against
// the same element over the host request (the CPU executor's path), and the
// Scope inputs that validation keeps from the executors: the element reports
// them as NaN, not converged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "backends/optix/processes/plant_process_records.h"
#include "physiology/plant_requests.h"

namespace orvik::optix {
namespace {

using physiology::PhotosynthesisElementOutputs;

// Three elements over two bands: a Farquhar leaf with a selected set, a
// Scope leaf from the driver fractions, and one without a material.
struct StaticFixture {
    // Absorption arrays hold 3 x 2 values, both bands of element 0 first. The selected arrays
    // below show the same layout: only their first two values are filled, matching the single
    // valid flag of element 0.
    std::vector<float> top{120.0f, 40.0f, 90.0f, 10.0f, 5.0f, 5.0f};
    std::vector<float> bottom{30.0f, 10.0f, 20.0f, 0.0f, 1.0f, 1.0f};
    std::vector<float> direct{60.0f, 20.0f, 45.0f, 5.0f, 0.0f, 0.0f};
    std::vector<float> wavelengths{550.0f, 650.0f};
    std::vector<float> sunlit{0.6f, 0.3f, 0.5f};
    // Indices into the per-material arrays. Elements 0 and 1 use materials 0 and 1, and -1 marks
    // the element without one.
    std::vector<std::int32_t> ids{0, 1, -1};
    // Formulation 1 is the Farquhar material and 0 the Scope one, as the tests below read back
    // from the outputs.
    std::vector<std::uint8_t> active{1, 1}, fluorescent{1, 1}, formulation{1, 0};
    std::vector<float> driver{1.0f, 0.8f, 0.5f, 0.9f};
    std::vector<float> selected_top{60.0f, 20.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<float> selected_bottom{15.0f, 5.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<float> selected_direct{30.0f, 10.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    std::vector<std::uint8_t> valid{1, 0, 0};
    std::vector<float> t_sun{303.0f, 300.0f, 299.0f}, t_shade{298.0f, 297.0f, 295.0f};
    // Material 0 has slope 0, which in the Ball-Berry relation leaves the conductance at its very
    // large intercept.
    std::vector<float> vcmax{1000.0f, 60.0f}, jmax{100.0f, 0.0f}, rd{1.0f, 1.0f}, slope{0.0f, 8.0f},
        intercept{1e5f, 0.01f}, yield{0.03f, 0.01f};

    // Points q's fields at the arrays through `view` (a pointer or a span)
    // and sets the scalars.
    template <class Request, class View>
    void fill(Request& q, View view) const {
        // One body fills both request types, so the two sides of the comparison cannot drift apart
        // in their inputs. The views own nothing: the fixture must outlive every request made from
        // it.
        q.n_elements = 3;
        q.n_bands = 2;
        q.absorbed_top = view(top);
        q.absorbed_bottom = view(bottom);
        q.absorbed_direct = view(direct);
        q.wavelengths = view(wavelengths);
        q.sunlit_fraction = view(sunlit);
        q.material_ids = view(ids);
        q.material_active = view(active);
        q.material_fluorescent = view(fluorescent);
        q.formulation = view(formulation);
        q.absorption_driver_fraction = view(driver);
        q.selected_absorbed_top = view(selected_top);
        q.selected_absorbed_bottom = view(selected_bottom);
        q.selected_absorbed_direct = view(selected_direct);
        q.absorption_partition_valid = view(valid);
        q.element_temperature = view(t_sun);
        q.element_temperature_shaded = view(t_shade);
        q.vcmax25 = view(vcmax);
        q.jmax25 = view(jmax);
        q.rd25 = view(rd);
        q.ball_berry_slope = view(slope);
        q.ball_berry_intercept = view(intercept);
        q.quantum_yield = view(yield);
        q.co2 = 400.0f;
        q.relative_humidity = 0.5f;
        q.pressure = 101325.0f;
        q.oxygen = 209.0f;
        q.vapor_pressure = 1500.0f;
        q.max_iterations = 50;
        q.tolerance = 1e-4f;
    }

    DevicePhotosynthesisProcessRequest record() const {
        DevicePhotosynthesisProcessRequest q;
        // The lambda is generic because the arrays hold floats, 32-bit integers and bytes. Only
        // the address is passed on, so the record carries no array lengths.
        fill(q, [](const auto& values) { return values.data(); });
        return q;
    }

    physiology::PhotosynthesisProcessRequest request() const {
        physiology::PhotosynthesisProcessRequest r;
        fill(r, [](const auto& values) { return std::span(values); });
        // Set outside fill(), for the host request only; it must match the two entries of the
        // per-material arrays.
        r.n_materials = 2;
        return r;
    }
};

TEST(StaticPhotosynthesisElement, PointerRecordAndHostRequestGiveTheSameBytes) {
    const StaticFixture f;
    const physiology::PhotosynthesisProcessRequest host = f.request();
    host.validate();
    const DevicePhotosynthesisProcessRequest device = f.record();
    for (int i = 0; i < 3; ++i) {
        const PhotosynthesisElementOutputs a = physiology::static_photosynthesis_element(device, i);
        const PhotosynthesisElementOutputs b = physiology::static_photosynthesis_element(host, i);
        // Comparing bytes is stricter than comparing fields: it tells 0.0 from -0.0 and would
        // still accept identical NaNs, which compare unequal as floats.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
    }
    const PhotosynthesisElementOutputs selected = physiology::static_photosynthesis_element(device, 0);
    EXPECT_EQ(selected.formulation, 1);
    // A positive result shows that the byte comparison above did not merely match two empty
    // outputs.
    EXPECT_GT(selected.an, 0.0f);
    // Without its material the element keeps only its temperatures.
    const PhotosynthesisElementOutputs none = physiology::static_photosynthesis_element(device, 2);
    EXPECT_EQ(none.formulation, physiology::kNoFormulation);
    EXPECT_EQ(none.active_mask, 0);
    // The weights are the sunlit fraction 0.5 of element 2 and its complement, applied to the
    // sunlit and shaded temperatures: (299 + 295) / 2 = 297.
    EXPECT_FLOAT_EQ(none.temperature, 0.5f * 299.0f + 0.5f * 295.0f);
    EXPECT_EQ(none.an, 0.0f);
    EXPECT_EQ(none.apar, 0.0f);
}

TEST(StaticPhotosynthesisElement, ScopeInputsOutsideTheModelGiveNaN) {
    const StaticFixture f;
    struct Case {
        const char* name;
        float oxygen;
        std::int32_t max_iterations;
    };
    // Each case breaks one input and keeps the other at its fixture value, 209 for oxygen or 50
    // for iterations, so a NaN can be traced to that input.
    for (const Case c : {Case{"no oxygen", 0.0f, 50}, Case{"101 iterations", 209.0f, 101}}) {
        DevicePhotosynthesisProcessRequest q = f.record();
        q.oxygen = c.oxygen;
        q.max_iterations = c.max_iterations;
        // Element 1 is the Scope leaf. The record goes straight to the element without a
        // validate() call, which is how such inputs get this far.
        const PhotosynthesisElementOutputs scope = physiology::static_photosynthesis_element(q, 1);
        // Formulation and active mask are still reported, so a reader of the outputs can tell a
        // failed Scope leaf from an element without a material.
        EXPECT_EQ(scope.formulation, 0) << c.name;
        EXPECT_EQ(scope.active_mask, 1) << c.name;
        EXPECT_TRUE(std::isnan(scope.an) && std::isnan(scope.gs) && std::isnan(scope.phi_f)) << c.name;
        EXPECT_EQ(scope.converged, 0) << c.name;
    }
}

}  // namespace
}  // namespace orvik::optix
