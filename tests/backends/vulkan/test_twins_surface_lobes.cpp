// The Surface lobe and phase-function twins against their C++ functions:
// every built-in model (and unknown ones) at normal and grazing incidence,
// below the horizon, seen from either face, RPV with k < 1 and water with
// an orientation; the samplers fed the host's uniforms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/shading/pcg32.h"
#include "core/shading/phase.h"
#include "core/shading/surface_lobes.h"
#include "core/surface_model_id.h"
#include "tests/backends/vulkan/twins/lobe_twin_records.h"
#include "twin_harness.h"

namespace orvik::vulkan {
namespace {

using namespace twins;
using namespace testing;
using ::testing::IsEmpty;

struct ModelParams {
    uint32_t id;
    float params[4];
    float orientation[2];
};

const ModelParams kModels[] = {
    {kSurfaceLambertianId, {0.3f, 0, 0, 0}, {1, 0}},
    {kSurfaceDiffuseTransmitterId, {0.4f, 0.2f, 0.3f, 0}, {1, 0}},
    {kSurfaceDiffuseTransmitterId, {0.0f, 0.0f, 0.0f, 0}, {1, 0}},  // black
    {kSurfaceRpvId, {0.1f, 0.6f, -0.2f, 0.5f}, {1, 0}},             // k < 1
    {kSurfaceRpvId, {0.25f, 1.3f, 0.15f, 1.2f}, {1, 0}},
    {kSurfaceWaterId, {0.05f, 1.33f, 0.01f, 0.02f}, {0.6f, 0.8f}},  // oriented
    {kSurfaceWaterId, {0.0f, 1.33f, 0.003f, 0.003f}, {0.0f, 0.0f}},
    {kSurfaceWaterId, {0.9f, 0.5f, 0.1f, 0.0f}, {-1.0f, 1e-7f}},  // index below 1, flat across
    {0x12345678u, {0.5f, 0, 0, 0}, {1, 0}},
    {kNoSurfaceModelId, {0.5f, 0, 0, 0}, {1, 0}},
};

// Normal and grazing incidence, just below the horizon, and the mirror pair.
const Vec3f kDirections[] = {
    {0, 0, 1},  {1, 0, 0},          {0.99999994f, 0, 3.4526698e-4f}, {0, 0.70710677f, 0.70710677f}, {0.6f, 0, -0.8f},
    {0, 0, -1}, {-0.6f, 0.0f, 0.8f}};

TEST_F(TwinTest, SurfaceLobesAndPhaseFunctionsMatchTheHost) {
    std::vector<LobeCase> cases;
    Pcg32 draw;
    draw.seed(5, 12);
    for (const ModelParams& m : kModels) {
        for (int k = 0; k < 120; ++k) {
            LobeCase c{};
            const bool fixed = k < 49;
            const Vec3f wi = fixed ? kDirections[k % 7] : unit_vector(draw.next_float(), draw.next_float());
            Vec3f wo = fixed ? kDirections[k / 7] : unit_vector(draw.next_float(), draw.next_float());
            // Random pairs mostly above the horizon, where the lobes live.
            if (!fixed && k % 3 && wo.z < 0.0f) wo.z = -wo.z;
            c.first = v4(Vec3f{wi.x, wi.y, !fixed && k % 4 && wi.z < 0.0f ? -wi.z : wi.z});
            c.second = v4(wo);
            const float uniforms[][3] = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.9999999f, 0.5f}, {0.5f, 1.0f, 1.0f}};
            c.uniforms = k < 3 ? vec4{uniforms[k][0], uniforms[k][1], uniforms[k][2], 0.0f}
                               : vec4{draw.next_float(), draw.next_float(), draw.next_float(), 0.0f};
            for (int p = 0; p < 4; ++p) c.params[p] = m.params[p];
            c.orientation = vec2{m.orientation[0], m.orientation[1]};
            c.valid = k % 11 != 5;
            c.side = k % 5 == 2;
            c.surface_model_id = m.id;
            const float cosines[] = {0.0f, 1.0f, -1.0f, 1e-7f, 2.0f, kNaN};
            c.ci = k < 6 ? cosines[k] : 2.0f * draw.next_float() - 1.0f;
            c.n = k % 6 == 0 ? 1.0f : 1.0f + 1.5f * draw.next_float();
            const float gs[] = {0.0f, 1.0f, -1.0f, 0.999f, -0.5f};
            c.g = k < 5 ? gs[k] : 1.9f * draw.next_float() - 0.95f;
            c.cos_theta = k < 6 ? cosines[k] : 2.0f * draw.next_float() - 1.0f;
            cases.push_back(c);
        }
    }
    const std::vector<LobeResult> device = run_twin<LobeResult>(*context, twin_program("twin_surface_lobes"), cases);
    TwinComparison cmp;
    // pow, exp, log, sin and cos differ in their last places between the
    // libraries; the steep parts of the lobes (RPV's (mi mv)^(k-1) at
    // grazing incidence, the narrow water peak) amplify that by up to ~100.
    const FloatBound lobe_bound{64, 2e-5f, 1e-7f};
    const FloatBound direction_bound{16, 4e-6f, 1e-6f};
    // A sampled direction's error, fed to the narrow water peak, moves its
    // density about ten times as much again.
    const FloatBound sample_pdf_bound{64, 2e-4f, 1e-7f};
    for (size_t i = 0; i < cases.size(); ++i) {
        const LobeCase& c = cases[i];
        const LobeResult& d = device[i];
        LobeState state;
        for (int p = 0; p < 4; ++p) state.params[p] = c.params[p];
        state.orientation[0] = c.orientation.x;
        state.orientation[1] = c.orientation.y;
        state.valid = static_cast<uint8_t>(c.valid);
        state.side = static_cast<uint8_t>(c.side);
        state.first = v3(c.first);
        state.second = v3(c.second);
        cmp.close("evaluate_field_lobe", i, d.value, evaluate_field_lobe(c.surface_model_id, state), lobe_bound);
        cmp.close("field_lobe_pdf", i, d.pdf, field_lobe_pdf(c.surface_model_id, state), lobe_bound);
        cmp.close("rpv_brdf", i, d.rpv, rpv_brdf(c.params, state.first, state.second), lobe_bound);
        cmp.close("fresnel_dielectric", i, d.fresnel, fresnel_dielectric(c.ci, c.n), lobe_bound);
        cmp.close("water_brdf", i, d.water,
                  water_brdf(c.params, state.orientation, state.first, state.second, state.side), lobe_bound);
        cmp.close(
            "water_pdf", i, d.water_pdf,
            water_pdf(state.first, state.second, c.params[0], c.params[1], c.params[2], c.params[3], state.orientation),
            lobe_bound);
        cmp.close("henyey_greenstein", i, d.phase, henyey_greenstein(c.g, c.cos_theta));
        cmp.close("sample_henyey_greenstein_cosine", i, d.phase_cosine,
                  sample_henyey_greenstein_cosine(c.g, c.uniforms.x));
        const Vec3f phase_direction = sample_henyey_greenstein(state.first, c.g, c.uniforms.x, c.uniforms.y);
        state.second = Vec3f{c.uniforms.x, c.uniforms.y, c.uniforms.z};
        const LobeSample s = sample_field_lobe(c.surface_model_id, state);
        cmp.exact("sample valid", i, d.sample_valid, uint32_t{s.valid});
        cmp.close("sample pdf", i, d.sample_pdf, s.pdf, sample_pdf_bound);
        for (const auto& [dv, hv] :
             {std::pair{d.sample_direction, s.direction}, {d.phase_direction, phase_direction}}) {
            cmp.close("direction x", i, dv.x, hv.x, direction_bound);
            cmp.close("direction y", i, dv.y, hv.y, direction_bound);
            cmp.close("direction z", i, dv.z, hv.z, direction_bound);
        }
        cmp.exact("builtin_surface_model", i, d.model, builtin_surface_model(c.surface_model_id));
    }
    EXPECT_THAT(cmp.failures(), IsEmpty()) << describe(cmp);
}

}  // namespace
}  // namespace orvik::vulkan
