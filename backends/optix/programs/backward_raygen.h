// The ray generation of the backward (camera) modules: each launch index is
// one pixel of the launch's rows; it traces the pass's samples of that pixel
// with the backward sample body the CPU backend runs, tracing through OptiX,
// and adds them to the film (the mean over spp) and the selected tallies.
// Streams are seeded from the pixel and the sample index, as on the CPU.
// Static-spectrum modules keep a path's spectra in registers (at most
// kStaticSpectrumBands bands); dynamic ones in the launch's dynamic-spectrum
// buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/transport/backward_sample.h"
#include "core/transport/backward_turbid_sample.h"
#include "backends/optix/programs/backward_launch.h"
#include "backends/optix/programs/backward_tracer.h"
#include "backends/optix/programs/backward_turbid_media.h"
#include "backends/optix/programs/launch_block.h"
#include "backends/optix/programs/launch_params.h"
#include "backends/optix/programs/path_records.h"
#include "backends/optix/programs/program_api.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/kernel_host.h"  // atomicOr
#endif

namespace orvik::optix::programs {

enum class BackwardSpectrum { in_registers, in_buffers };

template <typename T>
ORVIK_PROGRAM_HELPER const T* device_table(std::uint64_t address) {
    return reinterpret_cast<const T*>(address);
}

// The property-field row of a published process StateField resource (the
// block names resources, the shading library rows), -1 when none.
ORVIK_PROGRAM_HELPER std::int32_t process_field_row(const SceneLaunchParams& p, int slot) {
    const std::int32_t resource = p.process_resource_ids[slot];
    const PropertyField* fields = device_table<PropertyField>(p.property_fields);
    if (resource < 0 || fields == nullptr) return -1;
    for (std::int32_t i = 0; i < p.property_field_count; ++i) {
        if (fields[i].source == kFieldSourceStateField && fields[i].offset == resource) return i;
    }
    return -1;
}

// The scene as the backward bodies read it, from the scene part of the block.
ORVIK_PROGRAM_HELPER BackwardSceneView backward_scene_view(const SceneLaunchParams& p) {
    BackwardSceneView v;
    v.sensor = p.sensor;
    const SceneEmitter* emitter = p.has_emitter != 0 ? device_table<SceneEmitter>(p.emitter) : nullptr;
    if (emitter != nullptr) {
        v.sun_direction = unit_sun_direction(emitter->direction);
        v.sun_spectral_offset = emitter->spectral_offset;
    }
    v.sky.isotropic_offset = p.sky_offset;
    v.sky.directional_offset = p.directional_sky_offset;
    v.sky.hosek_wilkie_offset = p.hosek_wilkie_sky_offset;
    v.sky.hosek_wilkie_sun = load_vec3(p.sun_direction);

    MaterialTablesView& m = v.materials;
    m.params = SpectralParamsView{device_table<float>(p.spectral_params), p.spectral_param_count};
    m.fields = device_table<PropertyField>(p.property_fields);
    m.field_count = p.property_field_count;
    m.surface_closures = device_table<SurfaceClosure>(p.surface_closures);
    m.surface_closure_count = p.surface_closure_count;
    m.thermal_closures = device_table<ThermalClosure>(p.thermal_closures);
    m.thermal_closure_count = p.thermal_closure_count;
    m.textures.resources = device_table<TextureResource>(p.texture_resources);
    m.textures.resource_count = p.texture_resource_count;
    m.textures.values = device_table<float>(p.texel_values);
    m.textures.value_count = p.texel_value_count;
    m.textures.wavelengths = device_table<float>(p.texture_wavelengths);
    m.textures.wavelength_count = p.texture_wavelength_count;
    m.textures.validity = device_table<std::uint8_t>(p.texture_validity);
    m.textures.validity_count = p.texture_validity_count;
    m.state_fields.resources = device_table<turbid::StateFieldResource>(p.state_resources);
    m.state_fields.resource_count = p.state_resource_count;
    m.state_fields.values = device_table<float>(p.state_values);
    m.state_fields.value_count = p.state_value_count;
    m.band_count = p.num_bands;
    m.band_wavelengths_nm = device_table<float>(p.thermal_wavelengths);
    m.band_wavelength_count = m.band_wavelengths_nm != nullptr ? p.num_bands : 0;
    m.constant_profile = 0;
    m.published_temperature_field = process_field_row(p, 0);

    FluorescenceInputsView& f = v.fluorescence;
    f.sided_spectra = device_table<float>(p.primitive_sif_spectra);
    f.sif_bands = p.n_sif_bands;
    f.n_primitives = p.n_primitives;
    f.sided_count = f.sided_spectra != nullptr ? 2 * static_cast<std::int64_t>(p.n_sif_bands) * p.n_primitives : 0;
    f.source_index = p.fluorescence_matrix_set_id;
    f.absorption_partition_field = process_field_row(p, 2);
    f.fluorescence_yield_field = process_field_row(p, 3);
    f.sif_normal_field = process_field_row(p, 4);
    f.sif_reverse_field = process_field_row(p, 5);

    v.mode = static_cast<EmissionMode>(p.emission_mode);
    v.primitive_temperatures = device_table<float>(p.primitive_temperatures);
    v.primitive_temperature_count = v.primitive_temperatures != nullptr ? p.n_primitives : 0;
    v.primitive_emissivities = device_table<float>(p.primitive_emissivities);
    v.primitive_emissivity_count = v.primitive_emissivities != nullptr ? p.n_primitives : 0;
    v.material_list = device_table<SceneMaterial>(p.materials);
    v.material_count = p.material_count;
    v.num_repetitions = p.num_repetitions;
    v.tile_x = p.scene_x_size;
    v.tile_y = p.scene_y_size;
    v.top_height = p.domain_max[2];
    v.heights = SceneHeights{p.domain_min[2], p.domain_max[2]};
    v.terrain_following = p.terrain_following != 0;
    v.footprint = false;  // the camera launch sets it from its header
    return v;
}

// A pixel sample's spectra: the throughput (Weight per band) and the
// radiance of the sample (f64 per band) in `own` storage, and the event and
// order tallies of the pixel, to which contributions go straight.
template <class Weight>
struct PixelSpectrum {
    Weight* tp = nullptr;
    double* value = nullptr;
    std::int32_t bands = 0;
    double* aov = nullptr;     // 4 planes
    double* orders = nullptr;  // order_planes planes
    std::int32_t order_planes = 0;
    std::uint64_t plane = 0;  // pixels x bands
    std::uint64_t base = 0;   // pixel x bands

    ORVIK_HD void reset(std::int32_t n) {
        for (std::int32_t j = 0; j < n; ++j) {
            tp[j] = Weight(1);
            value[j] = 0.0;
        }
    }
    ORVIK_HD double throughput(std::int32_t band) const { return static_cast<double>(tp[band]); }
    ORVIK_HD Weight* weights() { return tp; }
    ORVIK_HD void fill_throughput(double weight) {
        for (std::int32_t j = 0; j < bands; ++j) tp[j] = static_cast<Weight>(weight);
    }
    // As SampleTally::add: a band outside the spectra, an unknown component
    // or a negative order adds nothing.
    ORVIK_HD void add(std::int32_t band, double contribution, std::int32_t component, std::int32_t order) {
        if (band < 0 || band >= bands) return;
        if (aov != nullptr && (component < 0 || component >= kEventComponentCount)) return;
        if (orders != nullptr && order < 0) return;
        value[band] += contribution;
        const std::uint64_t at = base + static_cast<std::uint64_t>(band);
        if (aov != nullptr) aov[static_cast<std::uint64_t>(component) * plane + at] += contribution;
        if (orders != nullptr) {
            const std::int32_t bin = order < order_planes - 1 ? order : order_planes - 1;
            orders[static_cast<std::uint64_t>(bin) * plane + at] += contribution;
        }
    }
};

// Traces the pass's samples of this launch index's pixel. `Turbid` selects
// the media walk of scenes with optical turbid media; a turbid sample whose
// walk fails ORs its failure bits into the transport-status word and adds
// nothing to the film.
template <BackwardSpectrum Spectrum, bool Turbid = false>
ORVIK_PROGRAM_HELPER void backward_raygen(const LaunchBlock& block) {
    const BackwardLaunchHeader header = backward_header(block);
    const BackwardLaunchTail tail = backward_tail(block);
    const uint3 index = optixGetLaunchIndex();
    const auto x = static_cast<std::int32_t>(index.x);
    const auto row = static_cast<std::int32_t>(index.y);
    const std::int32_t y = header.first_row + row;
    const std::int32_t bands = tail.bands;
    if (x >= header.width || row >= header.rows || y >= header.height || header.film == 0 || bands < 1) return;
    const std::int64_t path = static_cast<std::int64_t>(row) * header.width + x;
    if (path >= tail.paths_per_launch) return;
    SceneLaunchParams scene;
    std::memcpy(&scene, block.bytes + kBlockScene, sizeof scene);
    BackwardSceneView view = backward_scene_view(scene);
    view.footprint = header.footprint != 0;

    PathHit local_hit;
    OptixBackwardTracer tracer;
    tracer.handle = static_cast<OptixTraversableHandle>(scene.ias_handle);
    tracer.slot = tail.hits != 0 ? reinterpret_cast<PathHit*>(tail.hits) + path : &local_hit;
    tracer.num_repetitions = view.num_repetitions;
    tracer.tile_x = view.tile_x;
    tracer.tile_y = view.tile_y;
    tracer.heights = view.heights;

    using Weight = std::conditional_t<Spectrum == BackwardSpectrum::in_registers, double, float>;
    PixelSpectrum<Weight> spectrum;
    spectrum.bands = bands;
    const std::uint64_t pixel = static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(header.width) + x;
    spectrum.plane = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height) * bands;
    spectrum.base = pixel * static_cast<std::uint64_t>(bands);
    spectrum.aov = reinterpret_cast<double*>(header.aov);
    spectrum.orders = header.order_planes > 0 ? reinterpret_cast<double*>(header.scattering_orders) : nullptr;
    spectrum.order_planes = header.order_planes;

    Weight tp_registers[Spectrum == BackwardSpectrum::in_registers ? kStaticSpectrumBands : 1];
    double value_registers[Spectrum == BackwardSpectrum::in_registers ? kStaticSpectrumBands : 1];
    if constexpr (Spectrum == BackwardSpectrum::in_registers) {
        if (bands > kStaticSpectrumBands) return;
        spectrum.tp = tp_registers;
        spectrum.value = value_registers;
    } else {
        if (tail.dynamic_throughput == 0 || tail.dynamic_radiance == 0) return;
        const std::uint64_t at = static_cast<std::uint64_t>(path) * static_cast<std::uint64_t>(bands);
        spectrum.tp = reinterpret_cast<float*>(tail.dynamic_throughput) + at;
        spectrum.value = reinterpret_cast<double*>(tail.dynamic_radiance) + at;
    }

    auto* film = reinterpret_cast<float*>(header.film) + spectrum.base;
    auto* sum = reinterpret_cast<double*>(header.diagnostic_sum);
    auto* sumsq = reinterpret_cast<double*>(header.diagnostic_sumsq);
    const double per_sample = tail.spp > 0 ? 1.0 / static_cast<double>(tail.spp) : 0.0;
    [[maybe_unused]] auto* status_word = reinterpret_cast<std::uint32_t*>(header.transport_status);
    [[maybe_unused]] const OptixTurbidMedia media = Turbid ? optix_turbid_media(scene, tracer) : OptixTurbidMedia{};
    for (std::int32_t k = 0; k < tail.pass_samples; ++k) {
        const std::int32_t sample = tail.first_sample + k;
        if constexpr (Turbid) {
            const BackwardTurbidOutcome outcome = trace_backward_sample_turbid(view, tracer, media, x, y, sample, bands,
                                                                               tail.max_depth, tail.rr_depth, spectrum);
            if (!outcome.traced) continue;
            if (outcome.status != 0) {
                // The call reports the failure and returns no radiance.
                if (status_word != nullptr) atomicOr(status_word, outcome.status);
                continue;
            }
        } else {
            std::uint64_t traced_pixel = 0;
            if (!trace_backward_sample_mesh(view, tracer, x, y, sample, bands, tail.max_depth, tail.rr_depth, spectrum,
                                            traced_pixel)) {
                continue;
            }
        }
        for (std::int32_t j = 0; j < bands; ++j) {
            const double v = spectrum.value[j];
            if (sumsq != nullptr) sumsq[spectrum.base + j] += v * v;
            if (sum != nullptr) {
                // The mean of the f64 sum, as the CPU backend rounds it.
                sum[spectrum.base + j] += v;
                film[j] = static_cast<float>(per_sample * sum[spectrum.base + j]);
            } else {
                film[j] += static_cast<float>(v * per_sample);
            }
        }
    }
}

}  // namespace orvik::optix::programs
