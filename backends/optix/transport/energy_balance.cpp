// The energy-balance radiation launches of a built scene on OptiX.
#include "backends/optix/transport/energy_balance.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/programs/energy_balance_launch.h"
#include "backends/optix/runtime/checks.h"
#include "backends/optix/runtime/optix_context.h"
#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/device_buffers.h"
#include "backends/optix/scene/scene_manager.h"

namespace orvik::optix {

namespace {

void zero_device(CUdeviceptr address, size_t bytes, const char* tag) {
    cuda_check(cudaMemset(reinterpret_cast<void*>(address), 0, bytes), tag);
}

void download_floats(std::vector<float>& out, CUdeviceptr address, size_t count, const char* tag) {
    out.resize(count);
    cuda_check(
        cudaMemcpy(out.data(), reinterpret_cast<const void*>(address), count * sizeof(float), cudaMemcpyDeviceToHost),
        tag);
}

}  // namespace

EnergyBalanceDeviceResult Simulator::run_energy_balance_device(SceneManager& scene,
                                                               const EnergyBalanceLaunchParams& request,
                                                               const SceneLaunchParams* prepared) {
    if (!scene.is_built()) throw std::runtime_error("Scene not built. Call scene.build() first.");
    init();
    build_eb_pipeline();
    build_eb_sbt(scene);

    const std::int32_t n = scene.n_primitives();
    if (n <= 0) throw std::runtime_error("run_energy_balance: scene has 0 primitives");
    if (request.n_samples <= 0) throw std::runtime_error("run_energy_balance: n_samples must be > 0");
    const bool albedos = request.sw_albedos != nullptr && request.sw_albedos_count > 0;
    // The programs read one albedo per primitive: a shorter array would be read past its end.
    if (albedos && request.sw_albedos_count != n) {
        throw std::runtime_error("run_energy_balance: sw_albedos must have n_primitives values");
    }

    const auto bytes = static_cast<size_t>(n) * sizeof(float);
    if (n != eb_primitive_count_ || eb_top_ == 0 || eb_bottom_ == 0) {
        eb_primitive_count_ = -1;  // a failed reallocation is redone by the next call
        release_device(eb_top_);
        release_device(eb_bottom_);
        allocate_device(eb_top_, bytes, "eb top alloc");
        allocate_device(eb_bottom_, bytes, "eb bot alloc");
        eb_primitive_count_ = n;
    }
    zero_device(eb_top_, bytes, "eb top zero");
    zero_device(eb_bottom_, bytes, "eb bot zero");

    SceneLaunchParams part;
    if (prepared != nullptr) {
        part = *prepared;
    } else {
        std::memset(static_cast<void*>(&part), 0, sizeof part);
        scene.fill_launch_params(part);
    }
    if (params_ == 0) ensure_launch_buffers(1, std::max(part.num_bands, 1));
    if (albedos) {
        const auto count = request.sw_albedos_count;
        if (count != eb_albedo_count_ || eb_sw_albedos_ == 0) {
            eb_albedo_count_ = -1;
            release_device(eb_sw_albedos_);
            allocate_device(eb_sw_albedos_, static_cast<size_t>(count) * sizeof(float), "eb sw_albedos alloc");
            eb_albedo_count_ = count;
        }
        cuda_check(cudaMemcpy(reinterpret_cast<void*>(eb_sw_albedos_), request.sw_albedos,
                              static_cast<size_t>(count) * sizeof(float), cudaMemcpyHostToDevice),
                   "eb sw_albedos upload");
    }

    programs::EnergyBalanceTail tail;
    tail.band_type = request.band_type;
    tail.samples = request.n_samples;
    tail.sun_irradiance = request.sun_irradiance;
    tail.sky_diffuse_radiance = request.sky_diffuse_radiance;
    tail.sky_lw_radiance = request.sky_lw_radiance;
    std::copy(request.sun_dir, request.sun_dir + 3, tail.sun_direction);
    tail.top = eb_top_;
    tail.bottom = request.two_sided != 0 ? eb_bottom_ : 0;
    tail.sw_albedos = albedos ? eb_sw_albedos_ : 0;
    LaunchParams block;
    programs::write_energy_balance_launch(block, part, tail);
    cuda_check(cudaMemcpy(reinterpret_cast<void*>(params_), &block, sizeof block, cudaMemcpyHostToDevice), "params eb");

    const std::int32_t width = part.max_mesh_triangles;
    const std::int32_t height = part.instance_count;
    if (width <= 0 || height <= 0) {
        throw std::runtime_error("EB RRT: scene has no geometry. Call scene.build() first.");
    }
    optix_check(optix_table().optixLaunch(eb_pipeline_, context_->stream(), params_, sizeof block, &eb_sbt_,
                                          static_cast<unsigned>(width), static_cast<unsigned>(height),
                                          static_cast<unsigned>(request.n_samples)),
                "launch eb");
    cuda_check(cudaDeviceSynchronize(), "sync eb");
    return {eb_top_, request.two_sided != 0 ? eb_bottom_ : 0, n};
}

void Simulator::run_energy_balance(SceneManager& scene, const EnergyBalanceLaunchParams& request,
                                   std::vector<float>& top, std::vector<float>& bottom) {
    const EnergyBalanceDeviceResult device = run_energy_balance_device(scene, request);
    const auto n = static_cast<size_t>(device.n_primitives);
    download_floats(top, device.top, n, "download eb top");
    if (device.bottom != 0) {
        download_floats(bottom, device.bottom, n, "download eb bot");
    } else {
        bottom.clear();
    }
}

}  // namespace orvik::optix
