// The Turbid state kernels and their launchers (turbid/turbid_state_kernels.h).
// Each kernel runs one thread per (owner, field), sample or (owner, band)
// over the shared host/device bodies, on the default stream; the blocking
// copy or free that follows is what waits for it.
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/runtime/launch.h"
#include "backends/optix/runtime/scratch_buffer.h"
#include "backends/optix/turbid/turbid_state_kernels.h"
#include "core/device/turbid_leaf_split.h"
#include "core/device/turbid_owner_offsets.h"
#include "core/device/turbid_radiation_sample.h"
#include "core/device/turbid_state_moments.h"
#include "turbid/contract_checks.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/workflow_words.h"

namespace orvik::backend {

namespace {

using turbid::kConvergedBoth;
using turbid::kShadedPlane;
using turbid::kSunlitPlane;
using turbid::kWeightPlane;

// One (owner, band) record of the radiation aggregation (48 bytes).
struct RadiationAggregate {
    double weight;
    double p_sun;
    double direct;
    double diffuse;
    double expected;
    std::uint64_t sample_count;
};
static_assert(sizeof(RadiationAggregate) == 48);

__global__ void reduce_turbid_state(const float* values, const std::uint32_t* convergence, const std::uint64_t* offsets,
                                    const std::uint32_t* fields, std::uint32_t n, std::uint32_t owners,
                                    std::uint32_t field_count, TurbidStateMoments* moments) {
    const std::uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= owners * field_count) return;
    const std::uint32_t g = t / field_count;
    const std::uint32_t f = fields[t - g * field_count];
    const std::uint64_t begin = offsets[g];
    const std::uint64_t end = offsets[g + 1];
    const std::uint64_t plane = n;
    TurbidStateMoments m =
        reduce_turbid_state_moments(values, values + (kSunlitPlane + f) * plane, values + (kShadedPlane + f) * plane,
                                    values + kWeightPlane * plane, begin, end);
    for (std::uint64_t s = begin; s < end; ++s) m.converged_count += convergence[s] == kConvergedBoth ? 1 : 0;
    moments[t] = m;
}

// The per-band photon factor and the owner's driver fraction, as the
// shared sample body asks for them.
struct BandPhotons {
    const float* wavelengths;
    ORVIK_HD double operator()(std::uint64_t b) const { return turbid_par_photons_per_joule(wavelengths[b]); }
};
struct OwnerDriver {
    const float* fraction;  // this owner's B values
    ORVIK_HD double operator()(std::uint64_t b) const { return fraction[b]; }
};
// Writes each band's split into the three planes of both spectra.
struct SpectrumWriter {
    float* direct;
    float* diffuse;
    std::uint64_t plane;  // n x B
    std::uint64_t first;  // s x B
    ORVIK_HD void operator()(std::uint64_t b, const TurbidRadiationBand& band) const {
        const std::uint64_t at = first + b;
        direct[at] = static_cast<float>(band.branches[0]);
        direct[plane + at] = static_cast<float>(band.branches[2]);
        direct[2 * plane + at] = static_cast<float>(band.branches[3]);
        diffuse[at] = static_cast<float>(band.branches[1]);
        diffuse[plane + at] = static_cast<float>(band.branches[4]);
        diffuse[2 * plane + at] = static_cast<float>(band.branches[5]);
    }
};

__global__ void assemble_turbid_radiation_samples(const float* top, const float* bottom, const float* direct_top,
                                                  const float* direct_bottom, const float* sunlit_probability,
                                                  const turbid::TurbidLeafAreaSample* samples,
                                                  const std::uint64_t* offsets, float* values,
                                                  std::uint32_t* convergence, float* direct_spectrum,
                                                  float* diffuse_spectrum, std::uint32_t n, std::uint32_t owners,
                                                  std::uint32_t bands, const float* wavelengths, const float* driver) {
    const std::uint32_t s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n) return;
    const std::uint32_t o = turbid_owner_of(offsets, owners, s);
    const float p = clamp_turbid_sunlit_probability(sunlit_probability[s]);
    const std::uint64_t plane = n;
    values[s] = p;
    SpectrumWriter emit{direct_spectrum, diffuse_spectrum, plane * bands, std::uint64_t{s} * bands};
    const TurbidRadiationSampleSums sums = assemble_turbid_radiation_sample(
        p, bands, top + s, bottom + s, direct_top + s, direct_bottom + s, plane, BandPhotons{wavelengths},
        OwnerDriver{driver + std::uint64_t{o} * bands}, emit);
    // Fields 0, 1, 2, 3 and 14: absorbed_sw_top, absorbed_sw_bottom,
    // absorbed_sw_direct (both faces), apar and apar_total.
    const auto store = [&](std::uint32_t first, double face_top, double face_bottom, double apar, double par) {
        values[(first + 0) * plane + s] = static_cast<float>(face_top);
        values[(first + 1) * plane + s] = static_cast<float>(face_bottom);
        values[(first + 2) * plane + s] = static_cast<float>(face_bottom + face_top);
        values[(first + 3) * plane + s] = static_cast<float>(apar);
        values[(first + 14) * plane + s] = static_cast<float>(par);
    };
    store(kSunlitPlane, sums.sunlit_top, sums.sunlit_bottom, sums.sunlit_apar, sums.sunlit_par);
    store(kShadedPlane, sums.shaded_top, sums.shaded_bottom, sums.shaded_apar, sums.shaded_par);
    values[kWeightPlane * plane + s] = samples[s].weight;
    convergence[s] = kConvergedBoth;
}

__global__ void reduce_turbid_radiation(const float* values, const float* direct_spectrum,
                                        const float* diffuse_spectrum, const std::uint64_t* offsets, std::uint32_t n,
                                        std::uint32_t owners, std::uint32_t bands, RadiationAggregate* aggregates) {
    const std::uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= owners * bands) return;
    const std::uint32_t o = t / bands;
    const std::uint32_t b = t - o * bands;
    const std::uint64_t begin = offsets[o];
    const std::uint64_t end = offsets[o + 1];
    const float* weights = values + std::uint64_t{kWeightPlane} * n;
    RadiationAggregate a{0.0, 0.0, 0.0, 0.0, 0.0, end - begin};
    for (std::uint64_t s = begin; s < end; ++s) a.weight += weights[s];
    // Without leaf area there is nothing to weight by: the means stay 0.
    for (std::uint64_t s = begin; s < end && a.weight > 0.0; ++s) {
        const double t_s = weights[s] / a.weight;
        const float p = values[s];
        const std::uint64_t at = s * bands + b;
        const float sunlit = direct_spectrum[at];
        const float shaded = diffuse_spectrum[at];
        a.p_sun += p * t_s;
        a.direct += sunlit * t_s;
        a.diffuse += shaded * t_s;
        a.expected += turbid_expected_absorption(p, sunlit, shaded) * t_s;
    }
    aggregates[t] = a;
}

__global__ void unpack_turbid_radiation_samples(
    const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* offsets, std::uint32_t n, std::uint32_t owners,
    const std::int32_t* owner_medium, const std::int32_t* owner_instance, const std::uint32_t* owner_active_offsets,
    const std::int32_t* owner_active_media, const std::int32_t* owner_active_instances, float* positions,
    float* normals, std::int32_t* medium_ids, std::int32_t* instance_ids, std::int32_t* active_offsets,
    std::int32_t* active_media, std::int32_t* active_instances) {
    const std::uint32_t s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n) return;
    const std::uint32_t o = turbid_owner_of(offsets, owners, s);
    for (int a = 0; a < 3; ++a) {
        positions[3 * std::uint64_t{s} + a] = samples[s].position[a];
        normals[3 * std::uint64_t{s} + a] = samples[s].normal[a];
    }
    medium_ids[s] = owner_medium[o];
    instance_ids[s] = owner_instance[o];
    // The lists of the owners before o, then of o's earlier samples.
    std::uint32_t base = 0;
    for (std::uint32_t k = 0; k < o; ++k) {
        base += static_cast<std::uint32_t>(offsets[k + 1] - offsets[k]) *
                (owner_active_offsets[k + 1] - owner_active_offsets[k]);
    }
    const std::uint32_t first = owner_active_offsets[o];
    const std::uint32_t count = owner_active_offsets[o + 1] - first;
    const std::uint32_t start = base + (s - static_cast<std::uint32_t>(offsets[o])) * count;
    active_offsets[s] = static_cast<std::int32_t>(start);
    for (std::uint32_t i = 0; i < count; ++i) {
        active_media[start + i] = owner_active_media[first + i];
        active_instances[start + i] = owner_active_instances[first + i];
    }
    if (s + 1 == n) active_offsets[n] = static_cast<std::int32_t>(start + count);
}

void check_state(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) throw_turbid_state_reduction_error(tag, status);
}

struct StateErrors {
    static constexpr const char* allocation_tag = "cudaMalloc";
    static void fail(const char* tag, cudaError_t status) { throw_turbid_state_reduction_error(tag, status); }
};
// A temporary of one launcher, freed on every exit.
using StateScratch = optix::ScratchBuffer<StateErrors>;

// Queues kernel over items threads on the default stream and checks the
// launch (the items fit 32 bits: the caller checked them).
template <typename... Params, typename... Args>
void launch_state(void (*kernel)(Params...), std::uint32_t items, const char* tag, Args&&... args) {
    // An earlier refused call leaves its error for cudaGetLastError.
    (void)cudaGetLastError();
    const std::uint32_t blocks = (items + optix::kLaunchBlockSize - 1) / optix::kLaunchBlockSize;
    optix::queue_kernel(kernel, blocks, optix::kLaunchBlockSize, nullptr, std::forward<Args>(args)...);
    check_state(cudaGetLastError(), tag);
}

// Refuses a (owner, item) grid whose threads or blocks would not fit the
// unsigned 32-bit grid arithmetic.
std::uint32_t grid_items(std::uint64_t owners, std::uint64_t per_owner, const char* name) {
    const std::uint64_t items = owners * per_owner;
    if (items > 0xFFFFFFFFull - optix::kLaunchBlockSize) {
        throw std::overflow_error(std::string(name) + " exceeds native device indexing");
    }
    return static_cast<std::uint32_t>(items);
}

}  // namespace

void throw_turbid_state_reduction_error(const char* tag, cudaError_t status) {
    throw std::runtime_error(std::string("CUDA Turbid state reduction: ") + tag +
                             " failed: " + cudaGetErrorString(status));
}

std::vector<turbid::TurbidStateGroup> reduce_turbid_state_fields(CUdeviceptr values, CUdeviceptr convergence,
                                                                 CUdeviceptr owner_offsets, std::uint32_t sample_count,
                                                                 std::uint32_t owner_count,
                                                                 std::span<const std::uint8_t> field_codes) {
    // No field would report every owner without leaf area or samples.
    if (field_codes.empty()) turbid::refuse("Turbid aggregation fields cannot be empty");
    std::vector<std::uint32_t> codes;
    codes.reserve(field_codes.size());
    for (const std::uint8_t code : field_codes) {
        // A code past the fields would read the weight plane and beyond.
        if (code >= turbid::kTurbidStateFieldCount) {
            turbid::refuse("unknown Turbid state field code " + std::to_string(code));
        }
        codes.push_back(code);
    }
    if (owner_count == 0) return {};
    const std::uint32_t fields = static_cast<std::uint32_t>(codes.size());
    const std::uint32_t items = grid_items(owner_count, fields, "Turbid state reduction");

    StateScratch field_list;
    StateScratch moments_buffer;
    const std::uint32_t* device_codes = field_list.make(codes.size(), codes.data(), "field upload");
    TurbidStateMoments* moments = moments_buffer.make<TurbidStateMoments>(items);
    launch_state(reduce_turbid_state, items, "kernel launch", optix::device_pointer<const float>(values),
                 optix::device_pointer<const std::uint32_t>(convergence),
                 optix::device_pointer<const std::uint64_t>(owner_offsets), device_codes, sample_count, owner_count,
                 fields, moments);
    std::vector<TurbidStateMoments> host(items);
    check_state(cudaMemcpy(host.data(), moments, sizeof(TurbidStateMoments) * items, cudaMemcpyDeviceToHost),
                "aggregate download");

    std::vector<turbid::TurbidStateGroup> groups(owner_count);
    for (std::uint32_t g = 0; g < owner_count; ++g) {
        const TurbidStateMoments& head = host[std::size_t{g} * fields];
        turbid::TurbidStateGroup& group = groups[g];
        group.leaf_area = head.weight;
        group.p_sun = head.sunlit_fraction;
        group.support = head.sample_count;
        group.converged = head.converged_count;
        for (std::uint32_t j = 0; j < fields; ++j) {
            const TurbidStateMoments& m = host[std::size_t{g} * fields + j];
            group.fields.push_back({field_codes[j], m.mean, m.sunlit_mean, m.shaded_mean, m.second_moment,
                                    turbid::non_negative_variance(m.second_moment, m.mean)});
        }
    }
    return groups;
}

std::vector<turbid::TurbidRadiationGroup> assemble_resident_radiation_state(const TurbidRadiationAssemblyInput& in,
                                                                            const TurbidRadiationAssemblyOutput& out) {
    const std::uint64_t bands = in.band_count;
    const std::uint64_t owner_values = bands * in.owner_count;
    if (in.wavelengths.size() != bands || in.reflectance.size() != owner_values ||
        in.back_reflectance.size() != owner_values || in.transmittance.size() != owner_values ||
        in.absorption_driver_fraction.size() != owner_values) {
        throw std::invalid_argument("invalid OptiX radiation postprocess spectral shape");
    }
    if (in.sample_count == 0 || in.owner_count == 0 || bands == 0) {
        throw std::invalid_argument("invalid OptiX radiation postprocess spectral shape");
    }
    const std::uint32_t pairs = grid_items(in.owner_count, bands, "Turbid radiation aggregation");

    StateScratch wavelength_buffer;
    StateScratch driver_buffer;
    StateScratch aggregate_buffer;
    const float* wavelengths =
        wavelength_buffer.make(in.wavelengths.size(), in.wavelengths.data(), "radiation wavelength upload");
    const float* driver = driver_buffer.make(in.absorption_driver_fraction.size(), in.absorption_driver_fraction.data(),
                                             "radiation absorption-driver upload");
    launch_state(
        assemble_turbid_radiation_samples, in.sample_count, "radiation state assembly launch",
        optix::device_pointer<const float>(in.absorbed_top), optix::device_pointer<const float>(in.absorbed_bottom),
        optix::device_pointer<const float>(in.direct_top), optix::device_pointer<const float>(in.direct_bottom),
        optix::device_pointer<const float>(in.sunlit_probability),
        optix::device_pointer<const turbid::TurbidLeafAreaSample>(in.samples),
        optix::device_pointer<const std::uint64_t>(in.owner_offsets), optix::device_pointer<float>(out.values),
        optix::device_pointer<std::uint32_t>(out.convergence), optix::device_pointer<float>(out.direct_spectrum),
        optix::device_pointer<float>(out.diffuse_spectrum), in.sample_count, in.owner_count, in.band_count, wavelengths,
        driver);
    RadiationAggregate* aggregates = aggregate_buffer.make<RadiationAggregate>(pairs);
    launch_state(reduce_turbid_radiation, pairs, "radiation aggregate launch",
                 optix::device_pointer<const float>(out.values),
                 optix::device_pointer<const float>(out.direct_spectrum),
                 optix::device_pointer<const float>(out.diffuse_spectrum),
                 optix::device_pointer<const std::uint64_t>(in.owner_offsets), in.sample_count, in.owner_count,
                 in.band_count, aggregates);
    std::vector<RadiationAggregate> host(pairs);
    check_state(cudaMemcpy(host.data(), aggregates, sizeof(RadiationAggregate) * pairs, cudaMemcpyDeviceToHost),
                "radiation aggregate download");

    std::vector<turbid::TurbidRadiationGroup> groups(in.owner_count);
    for (std::uint32_t o = 0; o < in.owner_count; ++o) {
        const RadiationAggregate* row = &host[std::size_t{o} * bands];
        turbid::TurbidRadiationGroup& g = groups[o];
        g.leaf_area = row[0].weight;
        g.p_sun = row[0].p_sun;
        g.support = row[0].sample_count;
        for (std::uint64_t b = 0; b < bands; ++b) {
            g.absorbed_sw_direct.push_back(row[b].direct);
            g.absorbed_sw_diffuse.push_back(row[b].diffuse);
            g.absorbed_sw_expected.push_back(row[b].expected);
        }
    }
    return groups;
}

void unpack_resident_radiation_samples(const ResidentRadiationSampleMapping& m, const UnpackedRadiationSamples& out) {
    const std::size_t owners = m.owner_count;
    // The host arrays are read up to the owners' need: a short one would be
    // read past its end.
    const bool present = m.samples != 0 && m.owner_offsets != 0 && m.sample_count != 0 && owners != 0 &&
                         m.owner_medium.size() >= owners && m.owner_instance.size() >= owners &&
                         m.owner_active_offsets.size() >= owners + 1;
    bool ordered = present && m.owner_active_offsets[0] == 0;
    for (std::size_t k = 0; ordered && k < owners; ++k) {
        ordered = m.owner_active_offsets[k] <= m.owner_active_offsets[k + 1];
    }
    if (!ordered || m.active_media.size() < m.owner_active_offsets[owners] ||
        m.active_instances.size() < m.owner_active_offsets[owners]) {
        throw std::invalid_argument("invalid resident OptiX Turbid radiation sample mapping");
    }
    const std::size_t active = m.owner_active_offsets[owners];

    StateScratch medium_buffer;
    StateScratch instance_buffer;
    StateScratch offset_buffer;
    StateScratch active_media_buffer;
    StateScratch active_instance_buffer;
    const std::int32_t* medium = medium_buffer.make(owners, m.owner_medium.data(), "radiation owner medium upload");
    const std::int32_t* instance =
        instance_buffer.make(owners, m.owner_instance.data(), "radiation owner instance upload");
    const std::uint32_t* active_offsets =
        offset_buffer.make(owners + 1, m.owner_active_offsets.data(), "radiation owner active-offset upload");
    const std::int32_t* active_media = nullptr;
    const std::int32_t* active_instances = nullptr;
    if (active > 0) {
        active_media = active_media_buffer.make(active, m.active_media.data(), "radiation active medium upload");
        active_instances =
            active_instance_buffer.make(active, m.active_instances.data(), "radiation active instance upload");
    }
    launch_state(unpack_turbid_radiation_samples, m.sample_count, "radiation sample-unpack launch",
                 optix::device_pointer<const turbid::TurbidLeafAreaSample>(m.samples),
                 optix::device_pointer<const std::uint64_t>(m.owner_offsets), m.sample_count, m.owner_count, medium,
                 instance, active_offsets, active_media, active_instances, optix::device_pointer<float>(out.positions),
                 optix::device_pointer<float>(out.normals), optix::device_pointer<std::int32_t>(out.medium_ids),
                 optix::device_pointer<std::int32_t>(out.instance_ids),
                 optix::device_pointer<std::int32_t>(out.active_offsets),
                 optix::device_pointer<std::int32_t>(out.active_media),
                 optix::device_pointer<std::int32_t>(out.active_instances));
}

turbid::TurbidStateFieldMoments run_weighted_turbid_reduction(std::span<const float> values,
                                                              std::span<const float> weights) {
    const std::vector<float> planes = make_weighted_reduction_samples(values, weights);
    const auto n = static_cast<std::uint32_t>(values.size());
    const std::vector<std::uint32_t> converged(n, kConvergedBoth);
    const std::uint64_t offsets[2] = {0, n};
    StateScratch value_buffer;
    StateScratch convergence_buffer;
    StateScratch offset_buffer;
    const float* device_values = value_buffer.make(planes.size(), planes.data(), "weighted values upload");
    const std::uint32_t* device_convergence =
        convergence_buffer.make(converged.size(), converged.data(), "weighted convergence upload");
    const std::uint64_t* device_offsets = offset_buffer.make(2, offsets, "weighted offsets upload");
    const std::uint8_t temperature = static_cast<std::uint8_t>(turbid::TurbidStateField::temperature);
    const auto address = [](const void* p) { return static_cast<CUdeviceptr>(reinterpret_cast<std::uintptr_t>(p)); };
    const std::vector<turbid::TurbidStateGroup> groups =
        reduce_turbid_state_fields(address(device_values), address(device_convergence), address(device_offsets), n, 1,
                                   std::span<const std::uint8_t>(&temperature, 1));
    return groups.at(0).fields.at(0);
}

}  // namespace orvik::backend
