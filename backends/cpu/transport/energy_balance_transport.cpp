/*
 * Estimates the irradiance on one or both faces of each triangle of a built scene from samples
 * taken over that triangle. The request and the tables are first turned into inputs and views that
 * the workers share and only read. Each claimed primitive then runs its own sample loop and writes
 * its sums to its own result slots, so the stores need no lock. A failed path ends its primitive's
 * loop with a status word, which becomes an exception once the run frame has returned.
 */
#include "backends/cpu/transport/energy_balance_transport.h"

#include "backends/cpu/transport/energy_balance_tables.h"
#include "backends/cpu/runtime/run_frame.h"
#include "core/shading/pcg32.h"
#include "core/shading/sampling.h"
#include "core/device/constants.h"
#include "core/optical_backward_result.h"
#include "core/transport_failure.h"
#include "core/unit_direction.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace orvik::embree {

MultibandEnergyBalanceResult run_energy_balance(const EnergyBalanceRequest& request, const SceneTables& tables,
                                                const EmbreeTracer& tracer) {
    const int32_t n_samples = request.n_samples;
    const bool two_sided = request.two_sided;
    MultibandEnergyBalanceResult result;
    // A negative count is raised to 0 before the cast, which would otherwise turn -1 into
    // 4294967295 and size the results by it.
    const auto n_primitives = static_cast<uint32_t>(std::max(tables.primitive_count, 0));
    result.top.assign(n_primitives, 0.0f);
    if (two_sided) {
        result.bottom.assign(n_primitives, 0.0f);
    }
    if (n_primitives == 0) {
        return result;
    }
    const unsigned workers = run_worker_count(request.num_threads, n_primitives);

    EnergyBalanceInputs inputs;
    inputs.band_type = request.band_type;
    inputs.sun_irradiance = request.sun_irradiance;
    inputs.sky_diffuse_radiance = request.sky_diffuse_radiance;
    inputs.sky_lw_radiance = request.sky_lw_radiance;
    const auto [sun_dir_x, sun_dir_y, sun_dir_z] = normalisable_direction(request.sun_dir, "sun direction");
    // Scales the direction to unit length: (0, 3, 4) has length 5 and becomes (0, 0.6, 0.8).
    const float inv_length = 1.0f / std::sqrt(sun_dir_x * sun_dir_x + sun_dir_y * sun_dir_y + sun_dir_z * sun_dir_z);
    inputs.sun_direction = Vec3f{sun_dir_x * inv_length, sun_dir_y * inv_length, sun_dir_z * inv_length};
    inputs.sw_albedos = request.sw_albedos.values;
    inputs.sw_reflectance = request.sw_reflectance.values;
    inputs.sw_back_reflectance = request.sw_back_reflectance.values;
    inputs.sw_transmittance = request.sw_transmittance.values;
    inputs.emission = energy_balance_emission_inputs(tables);

    const float no_sky = 0.0f;
    const RadiationFieldInputs walk = energy_balance_walk_inputs(inputs, &no_sky);
    // Cosine-weighted directions have density cos/pi, so irradiance is pi times the mean radiance:
    // with 64 samples each one weighs pi/64, about 0.049, against 1/64 for the plain mean below.
    const float sample_weight = kPiF / static_cast<float>(n_samples);
    const float inv_samples = 1.0f / static_cast<float>(n_samples);
    const RadiationFieldScene scene = radiation_field_scene(tables);
    const MediumBoundaryScene bounds = medium_boundary_scene(tables, tracer.scene);
    const EmbreeFieldMedia media{bounds, tracer};
    const TableFieldGeometry geometry{tables};
    const EnergyBalanceTableTracer<EmbreeTracer> traces{tables, tracer};

    // Workers claim primitives a block at a time, so each face's sums belong
    // to one worker: they are kept in registers and stored once, and
    // neighbouring faces' stores seldom land on another worker's line.
    RunPlan run;
    run.items = n_primitives;
    run.stage_items = n_primitives;
    run.workers = workers;
    run.deal = ItemDeal::claimed;
    run.block = claimed_float_block(n_primitives, workers);
    const uint32_t failure = run_frame(run, [&](unsigned, int64_t item) {
        const auto i = static_cast<int32_t>(item);
        const RadiationFieldTriangle tri = geometry.triangle(i);
        // Leaving before the stores keeps the 0 that assign put in both faces' slots.
        if (media.boundary_medium(tri.material_id) >= 0) {
            return uint32_t{0};  // the boundary of an optical turbid medium
        }
        const EnergyBalancePrimitive primitive = energy_balance_primitive(tri, i);
        float top_sum = 0.0f;
        float bottom_sum = 0.0f;
        uint32_t status = 0;
        for (int32_t s = 0; s < n_samples && status == 0; ++s) {
            // Polled at samples 255, 511 and so on to keep the check cheap; status stays 0, so a
            // stop is not taken for a failed path.
            if (s % 256 == 255 && run_stop_requested()) break;
            const EnergyBalanceFaces faces =
                energy_balance_point_sample(scene, geometry, traces, media, primitive, s, two_sided, sample_weight,
                                            inv_samples, inputs, walk, status);
            top_sum += faces.top;
            if (two_sided) bottom_sum += faces.bottom;
        }
        // After a failed sample these sums are partial, but the throw below discards the whole
        // result.
        result.top[static_cast<size_t>(i)] = top_sum;
        if (two_sided) result.bottom[static_cast<size_t>(i)] = bottom_sum;
        return status;
    });
    // A path the media's queries could not follow is no smaller irradiance:
    // every caller gets the error, as from the OptiX launch.
    const uint32_t flags = transport_failure_flags(failure);
    if (flags != 0) throw std::runtime_error(native_transport_error_message(flags));
    return result;
}

}  // namespace orvik::embree
