// The plant-process kernels: one thread per element over the shared element
// bodies, nothing computed here.
#include "backends/optix/processes/plant_process_records.h"
#include "backends/optix/runtime/launch.h"
#include "physiology/device/plant_process_elements.h"
#include "physiology/device/plant_solver_elements.h"

namespace orvik {
namespace {

__global__ void solve_physiology_kernel(optix::DevicePhysiologyRequest q, float* an, float* gs, float* ci, float* phi_f,
                                        std::uint8_t* converged, float* temperature, float* net_radiation,
                                        float* sensible_heat, float* latent_heat) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= q.n_elements) return;
    const physiology::PhysiologyElementOutputs r = physiology::solve_physiology_element(q, i);
    an[i] = r.an;
    gs[i] = r.gs;
    ci[i] = r.ci;
    phi_f[i] = r.phi_f;
    converged[i] = r.converged;
    temperature[i] = r.temperature;
    net_radiation[i] = r.net_radiation;
    sensible_heat[i] = r.sensible_heat;
    latent_heat[i] = r.latent_heat;
}

__global__ void solve_fixed_energy_kernel(optix::DeviceFixedEnergyRequest q, float* temperature, float* net_radiation,
                                          float* sensible_heat, float* latent_heat, float* emitted_longwave,
                                          std::uint8_t* converged) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= q.n_elements) return;
    const physiology::LeafEnergyBalanceResult r = physiology::solve_fixed_energy_element(
        q, i, q.temperature[i], q.absorbed_shortwave[i], q.absorbed_longwave[i], q.newton_max_iterations);
    temperature[i] = r.temperature;
    net_radiation[i] = r.net_radiation;
    sensible_heat[i] = r.sensible_heat;
    latent_heat[i] = r.latent_heat;
    emitted_longwave[i] = r.emitted_longwave;
    converged[i] = r.converged;
}

__global__ void extract_absorbed_par_kernel(optix::DeviceAbsorbedParRequest q,
                                            physiology::AbsorbedParElementOutputs* out) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= q.n_elements) return;
    out[i] = physiology::absorbed_par_of(q, i, physiology::absorbing_material_active(q, i));
}

__global__ void execute_photosynthesis_process_static_kernel(optix::DevicePhotosynthesisProcessRequest q,
                                                             physiology::PhotosynthesisElementOutputs* out) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= q.n_elements) return;
    out[i] = physiology::static_photosynthesis_element(q, i);
}

}  // namespace

namespace optix {

void launch_solve_physiology(const DevicePhysiologyRequest& request, const PhysiologyKernelOutputs& out) {
    launch_items(solve_physiology_kernel, request.n_elements, "solve_physiology_kernel launch",
                 "solve_physiology_kernel execution", request, out.an, out.gs, out.ci, out.phi_f, out.converged,
                 out.temperature, out.net_radiation, out.sensible_heat, out.latent_heat);
}

void launch_solve_fixed_energy(const DeviceFixedEnergyRequest& request, const FixedEnergyKernelOutputs& out) {
    launch_items(solve_fixed_energy_kernel, request.n_elements, "fixed energy kernel launch",
                 "fixed energy kernel execution", request, out.temperature, out.net_radiation, out.sensible_heat,
                 out.latent_heat, out.emitted_longwave, out.converged);
}

void launch_extract_absorbed_par(const DeviceAbsorbedParRequest& request,
                                 physiology::AbsorbedParElementOutputs* outputs) {
    launch_items(extract_absorbed_par_kernel, request.n_elements, "extract_absorbed_par kernel launch",
                 "extract_absorbed_par kernel execution", request, outputs);
}

void launch_photosynthesis_process_static(const DevicePhotosynthesisProcessRequest& request,
                                          physiology::PhotosynthesisElementOutputs* outputs) {
    launch_items(execute_photosynthesis_process_static_kernel, request.n_elements,
                 "execute_photosynthesis_process_static kernel launch",
                 "execute_photosynthesis_process_static kernel execution", request, outputs);
}

}  // namespace optix
}  // namespace orvik
