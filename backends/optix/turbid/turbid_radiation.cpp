// The Turbid radiation stage on _trace_nv: checks, the resident leaf
// transport, the staged state and its four buffers, the assembly and the
// group records.
#include "backends/optix/turbid/turbid_radiation.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "backends/optix/runtime/simulator.h"
#include "backends/optix/scene/scene_manager.h"
#include "backends/optix/turbid/turbid_state_kernels.h"
#include "core/checked_size.h"
#include "physiology/turbid_radiation_leaf_request.h"
#include "physiology/turbid_radiation_medium_optics.h"

namespace orvik::optix {

void throw_resident_radiation_error(const char* tag, cudaError_t status) {
    throw std::runtime_error(std::string("OptiX resident Turbid radiation: ") + tag +
                             " failed: " + cudaGetErrorString(status));
}

// The raw address goes into its owner at once, so buffers already made for a staged state are not
// left behind when a later allocation or the assembly throws.
OwnedDeviceBuffer allocate_resident_turbid_buffer(std::uint64_t bytes, const char* tag) {
    void* address = nullptr;
    const cudaError_t status = cudaMalloc(&address, static_cast<size_t>(bytes));
    if (status != cudaSuccess) throw_resident_radiation_error(tag, status);
    return OwnedDeviceBuffer(reinterpret_cast<CUdeviceptr>(address));
}

void require_turbid_radiation_scene(const SceneManager& scene) {
    if (!scene.is_built() || scene.num_optical_turbid_media() <= 0) {
        throw std::runtime_error("OptiX Turbid radiation requires a built optical scene. No fallback was performed.");
    }
    // Being built is not enough: tables prepared for 10 instances are refused when the scene now
    // counts 12.
    if (scene.instance_tables().instance_count != scene.num_instances()) {
        throw std::runtime_error(
            "OptiX Turbid radiation requires resident instance lookup tables prepared by the process scene build. No "
            "fallback was performed.");
    }
}

// The stage goes from resident domain to leaf transport to staged state without bringing samples
// or spectra back to the host. The transport's device addresses go directly into the assembly
// input, and just the group records return.
OptixStagedTurbidRadiation run_turbid_radiation(Simulator& simulator, SceneManager& scene,
                                                const turbid::TurbidDomain& domain,
                                                const turbid::TurbidRadiationRequest& request) {
    require_turbid_radiation_scene(scene);
    const ResidentTurbidDomainView view = scene.resident_turbid_domain_view(domain.domain_id);
    const turbid::TurbidRadiationMediumOptics optics = turbid::assemble_turbid_radiation_medium_optics(
        domain, request, static_cast<std::uint64_t>(scene.num_optical_turbid_media()));
    // Must precede the cast of expanded_count to a signed 32-bit n_active below, where a larger
    // count could turn negative.
    if (optics.expanded_count > kNativeDeviceIndexLimit) {
        throw std::overflow_error("OptiX radiation expanded active media exceeds device index");
    }
    const std::uint64_t n = view.sample_count;
    const std::uint64_t owners = view.owner_count;
    const std::uint64_t bands = request.band_count;
    // Samples and bands are both narrowed to 32 bits further down, so their ranges are checked
    // before the leaf request is filled.
    check_native_device_indexing(n, "OptiX Turbid radiation sample");
    check_native_device_indexing(bands, "OptiX Turbid radiation band");

    TurbidLeafRrtRequest leaf;
    leaf.n = static_cast<std::int32_t>(n);
    leaf.n_active = static_cast<std::int32_t>(optics.expanded_count);
    turbid::fill_radiation_leaf_request(leaf, request, optics);
    // Passes the domain's device addresses to the transport, so the samples and owner offsets
    // already resident there serve as its input.
    const TurbidLeafRrtDeviceInputs resident =
        resident_leaf_inputs(view.samples, view.owner_offsets, view.owner_count, optics);
    const TurbidLeafRrtDeviceResult transport = simulator.run_turbid_leaf_rrt_device(scene, leaf, nullptr, &resident);

    OptixStagedTurbidRadiation staged;
    // The new state is published into this staged copy of the state registry. The live registry is
    // untouched, and dropping the staged result is enough to abandon the run.
    staged.store = scene.turbid_tables().states;
    staged.token = staged.store.publish_device_radiation_state(
        domain, request.workflow_revision, std::vector<float>(request.wavelengths, request.wavelengths + bands),
        std::vector<float>(request.band_widths, request.band_widths + bands));
    staged.band_count = static_cast<std::uint32_t>(bands);
    // The checked product of samples and bands. Each spectrum buffer then takes three floats per
    // pair: 100 samples and 5 bands give 500 pairs and 6000 bytes, once for direct and once for
    // diffuse.
    const std::uint64_t spectrum = checked_shape_size({n, bands}, "OptiX resident radiation spectrum");

    const std::uint64_t planes_bytes = n * turbid::kTurbidStatePlaneCount * sizeof(float);
    staged.state_planes = allocate_resident_turbid_buffer(planes_bytes, "state allocation");
    staged.convergence = allocate_resident_turbid_buffer(n * sizeof(std::uint32_t), "convergence allocation");
    staged.direct_spectrum =
        allocate_resident_turbid_buffer(spectrum * 3 * sizeof(float), "direct-spectrum allocation");
    staged.diffuse_spectrum =
        allocate_resident_turbid_buffer(spectrum * 3 * sizeof(float), "diffuse-spectrum allocation");
    // Fresh device memory has undefined contents. Clearing the planes before the assembly means
    // that a value the assembly leaves alone reads as zero.
    const cudaError_t cleared =
        cudaMemset(reinterpret_cast<void*>(staged.state_planes.get()), 0, static_cast<size_t>(planes_bytes));
    if (cleared != cudaSuccess) throw_resident_radiation_error("state clear", cleared);

    // The optical tables hold one value per owner and band, not per sample: 3 owners and 5 bands
    // make 15 entries. The spans below view the request's arrays without copying them, so those
    // must stay alive through the assembly.
    const std::uint64_t optics_count = owners * bands;
    backend::TurbidRadiationAssemblyInput input;
    input.absorbed_top = transport.top;
    input.absorbed_bottom = transport.bottom;
    input.direct_top = transport.direct_top;
    input.direct_bottom = transport.direct_bottom;
    input.sunlit_probability = transport.sunlit_probability;
    input.samples = view.samples;
    input.owner_offsets = view.owner_offsets;
    input.sample_count = view.sample_count;
    input.owner_count = view.owner_count;
    input.band_count = static_cast<std::uint32_t>(bands);
    input.wavelengths = {request.wavelengths, bands};
    input.reflectance = {request.reflectance, optics_count};
    input.back_reflectance = {request.back_reflectance, optics_count};
    input.transmittance = {request.transmittance, optics_count};
    input.absorption_driver_fraction = {request.absorption_driver_fraction, optics_count};
    staged.groups = backend::assemble_resident_radiation_state(
        input, {staged.state_planes.get(), staged.convergence.get(), staged.direct_spectrum.get(),
                staged.diffuse_spectrum.get()});
    const turbid::TurbidSamplePool& pool = domain.pool;
    // Group k belongs to owner k of the pool, so the ids are filled in by position from the host's
    // owner list. Both sizes bound the loop, and a group without a matching owner keeps the ids it
    // came with.
    for (std::uint64_t k = 0; k < staged.groups.size() && k < pool.owners.size(); ++k) {
        staged.groups[k].instance_id = pool.owners[k].instance_id;
        staged.groups[k].model_id = pool.owners[k].model_id;
    }
    // Ownership of the four buffers moves out with the result. The token is to be read against
    // staged.store, the registry copy in which it was published.
    return staged;
}

}  // namespace orvik::optix
