// The TurbidField kernels and their launchers (turbid/turbid_field_kernels.h).
// One thread per sample, compared pair, bin or (bin, wavelength), on the
// default stream; each launch (the sort's steps, the ten rollups of a level)
// waits for the one before by stream order.
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backends/optix/runtime/launch.h"
#include "backends/optix/runtime/scratch_buffer.h"
#include "backends/optix/turbid/turbid_field_kernels.h"
#include "core/device/planck.h"
#include "core/device/turbid_field_keys.h"
#include "core/device/turbid_field_sort.h"
#include "turbid/device_field_records.h"
#include "turbid/leaf_area_sample.h"
#include "turbid/turbid_field.h"
#include "turbid/workflow_words.h"

namespace orvik::backend {

namespace {

constexpr std::uint32_t kBins = turbid::kTurbidFieldBinCount;
constexpr std::uint32_t kNoCell = turbid::kTurbidFieldNoParent;
constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;
constexpr std::uint32_t kPSunPlane = 0;
using turbid::kShadedPlane;
using turbid::kSunlitPlane;
using turbid::kWeightPlane;
constexpr std::uint32_t kTemperature = static_cast<std::uint32_t>(turbid::TurbidStateField::temperature);
constexpr std::uint32_t kPhiF = static_cast<std::uint32_t>(turbid::TurbidStateField::phi_f);

ORVIK_HD inline std::uint32_t owner_of(const std::uint64_t* offsets, std::uint32_t owners, std::uint32_t s) {
    std::uint32_t o = 0;
    while (o + 1 < owners && offsets[o + 1] <= s) ++o;
    return o;
}

// The deepest cell of the owner whose path is the point's prefix at its
// depth (the later of equal depths); kNoCell when the owner has no cell.
ORVIK_HD inline std::uint32_t leaf_cell(const DeviceTurbidFieldCell* cells, std::uint32_t cell_count,
                                        const DeviceTurbidFieldBounds& bounds, std::uint32_t owner,
                                        const float position[3]) {
    const std::uint64_t code = turbid_field_morton_code(position, bounds.min, bounds.max, turbid::kTurbidFieldMaxDepth);
    std::uint32_t best = kNoCell;
    std::uint32_t best_depth = 0;
    for (std::uint32_t i = 0; i < cell_count; ++i) {
        const DeviceTurbidFieldCell& c = cells[i];
        if (c.owner != owner || c.depth > turbid::kTurbidFieldMaxDepth) continue;
        const std::uint64_t path = std::uint64_t{c.path_low} | (std::uint64_t{c.path_high} << 32);
        if (path != code >> (3 * (turbid::kTurbidFieldMaxDepth - c.depth))) continue;
        if (best == kNoCell || c.depth >= best_depth) {
            best = i;
            best_depth = c.depth;
        }
    }
    return best;
}

// The first position of the sorted keys at or above key.
ORVIK_HD inline std::uint32_t first_key(const std::uint32_t* keys, std::uint32_t n, std::uint32_t key) {
    std::uint32_t lo = 0;
    std::uint32_t hi = n;
    while (lo < hi) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (keys[mid] < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

ORVIK_HD inline TurbidFieldDeviceBin finished_bin(double w, double s0, double s1, double s2, double q,
                                                  std::uint32_t count) {
    TurbidFieldDeviceBin bin{static_cast<float>(w), {0.0f, 0.0f, 0.0f}, 0.0f, 0.0f, count, 0};
    if (w > 0.0) {
        const double mean = s0 / w;
        const double second = q / w;
        const double variance = second - mean * mean;
        bin.mean[0] = static_cast<float>(mean);
        bin.mean[1] = static_cast<float>(s1 / w);
        bin.mean[2] = static_cast<float>(s2 / w);
        bin.second_moment = static_cast<float>(second);
        bin.variance = static_cast<float>(variance > 0.0 ? variance : 0.0);
    }
    return bin;
}

__global__ void field_keys(const turbid::TurbidLeafAreaSample* samples, const std::uint64_t* offsets,
                           const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds, std::uint32_t n,
                           std::uint32_t owners, std::uint32_t cell_count, std::uint32_t* keys, std::uint32_t* values) {
    const std::uint32_t s = blockIdx.x * blockDim.x + threadIdx.x;
    if (s >= n) return;
    const std::uint32_t o = owner_of(offsets, owners, s);
    const std::uint32_t cell = leaf_cell(cells, cell_count, bounds[o], o, samples[s].position);
    const std::uint32_t bin = turbid_field_normal_bin(samples[s].normal);
    // A sample without a cell or a direction joins no bin: its key sorts last.
    keys[s] = cell == kNoCell || bin == kTurbidFieldNoBin ? kNoKey : cell * kBins + bin;
    values[s] = s;
}

// One step of the sort by (key, sample): one thread per compared pair.
__global__ void sort_field_keys(std::uint32_t* keys, std::uint32_t* order, std::uint32_t n, std::uint32_t pairs,
                                std::uint32_t step) {
    const std::uint32_t p = blockIdx.x * blockDim.x + threadIdx.x;
    if (p >= pairs) return;
    turbid_field_sort_exchange(keys, order, n, turbid_field_sort_pair(p, step));
}

__global__ void reduce_field_bins(const float* values, const std::uint32_t* keys, const std::uint32_t* order,
                                  std::uint32_t n, std::uint32_t bin_count, std::uint32_t c0, std::uint32_t c1,
                                  std::uint32_t c2, TurbidFieldDeviceBin* bins) {
    const std::uint32_t b = blockIdx.x * blockDim.x + threadIdx.x;
    if (b >= bin_count) return;
    const std::uint64_t plane = n;
    const auto blend = [&](std::uint32_t field, std::uint32_t s, double p) {
        return p * double(values[(kSunlitPlane + field) * plane + s]) +
               (1.0 - p) * double(values[(kShadedPlane + field) * plane + s]);
    };
    double w = 0.0, s0 = 0.0, s1 = 0.0, s2 = 0.0, q = 0.0;
    std::uint32_t count = 0;
    for (std::uint32_t k = first_key(keys, n, b); k < n && keys[k] == b; ++k) {
        const std::uint32_t s = order[k];
        const double a = values[kWeightPlane * plane + s];
        const double p = values[kPSunPlane * plane + s];
        const double sunlit = values[(kSunlitPlane + c0) * plane + s];
        const double shaded = values[(kShadedPlane + c0) * plane + s];
        w += a;
        s0 += a * blend(c0, s, p);
        s1 += a * blend(c1, s, p);
        s2 += a * blend(c2, s, p);
        q += a * (p * sunlit * sunlit + (1.0 - p) * shaded * shaded);
        ++count;
    }
    bins[b] = finished_bin(w, s0, s1, s2, q, count);
}

__global__ void rollup_field_bins(const DeviceTurbidFieldCell* cells, std::uint32_t cell_count, std::uint32_t level,
                                  TurbidFieldDeviceBin* bins) {
    const std::uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= cell_count * kBins) return;
    const std::uint32_t i = t / kBins;
    const std::uint32_t j = t - i * kBins;
    if (cells[i].depth != level) return;
    double w = 0.0, s0 = 0.0, s1 = 0.0, s2 = 0.0, q = 0.0;
    std::uint32_t count = 0;
    bool parent = false;
    for (std::uint32_t k = 0; k < cell_count; ++k) {
        if (cells[k].parent != i) continue;
        parent = true;
        const TurbidFieldDeviceBin& c = bins[std::uint64_t{k} * kBins + j];
        const double wk = c.weight;
        w += wk;
        s0 += wk * c.mean[0];
        s1 += wk * c.mean[1];
        s2 += wk * c.mean[2];
        q += wk * c.second_moment;
        count += c.count;
    }
    if (parent) bins[t] = finished_bin(w, s0, s1, s2, q, count);
}

struct ObservationTables {
    const float* wavelengths;
    const float* emissivity;
    const float* forward;
    const float* backward;
    std::uint32_t wavelength_count;
    std::uint32_t band_count;
    std::uint32_t kind;
    float yield_override;
};

__global__ void reduce_observation_spectra(const float* values, const float* direct, const float* diffuse,
                                           const std::uint32_t* keys, const std::uint32_t* order, std::uint32_t n,
                                           std::uint32_t bin_count, ObservationTables tables, float* front,
                                           float* back) {
    const std::uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
    const std::uint32_t wn = tables.wavelength_count;
    if (t >= bin_count * wn) return;
    const std::uint32_t b = t / wn;
    const std::uint32_t w = t - b * wn;
    const std::uint64_t plane = n;
    const std::uint64_t bands = tables.band_count;
    double weight = 0.0, front_sum = 0.0, back_sum = 0.0;
    for (std::uint32_t k = first_key(keys, n, b); k < n && keys[k] == b; ++k) {
        const std::uint32_t s = order[k];
        const double wt = values[kWeightPlane * plane + s];
        const double p = values[kPSunPlane * plane + s];
        double f = 0.0;
        double g = 0.0;
        if (tables.kind == 1) {
            const double lambda = tables.wavelengths[w];
            const double sunlit = turbid_planck_radiance_f64(lambda, values[(kSunlitPlane + kTemperature) * plane + s]);
            const double shaded = turbid_planck_radiance_f64(lambda, values[(kShadedPlane + kTemperature) * plane + s]);
            f = g = (p * sunlit + (1.0 - p) * shaded) * double(tables.emissivity[w]);
        } else {
            const bool fixed = tables.yield_override >= 0.0f;
            const double ys = p * (fixed ? tables.yield_override : values[(kSunlitPlane + kPhiF) * plane + s]);
            const double yh = (1.0 - p) * (fixed ? tables.yield_override : values[(kShadedPlane + kPhiF) * plane + s]);
            const std::uint64_t spectrum = plane * bands;
            for (std::uint64_t j = 0; j < bands; ++j) {
                const std::uint64_t at = std::uint64_t{s} * bands + j;
                const double top = ys * direct[spectrum + at] + yh * diffuse[spectrum + at];
                const double bottom = ys * direct[2 * spectrum + at] + yh * diffuse[2 * spectrum + at];
                const double forward = tables.forward[w * bands + j];
                const double backward = tables.backward[w * bands + j];
                f += top * backward + bottom * forward;
                g += top * forward + bottom * backward;
            }
        }
        weight += wt;
        front_sum += wt * f;
        back_sum += wt * g;
    }
    front[t] = weight > 0.0 ? static_cast<float>(front_sum / weight) : 0.0f;
    back[t] = weight > 0.0 ? static_cast<float>(back_sum / weight) : 0.0f;
}

__global__ void rollup_observation_spectra(const DeviceTurbidFieldCell* cells, const TurbidFieldDeviceBin* bins,
                                           std::uint32_t cell_count, std::uint32_t level, std::uint32_t wn,
                                           float* front, float* back) {
    const std::uint32_t t = blockIdx.x * blockDim.x + threadIdx.x;
    if (t >= cell_count * kBins * wn) return;
    const std::uint32_t i = t / (kBins * wn);
    const std::uint32_t rest = t - i * kBins * wn;
    const std::uint32_t j = rest / wn;
    const std::uint32_t w = rest - j * wn;
    if (cells[i].depth != level) return;
    double weight = 0.0, front_sum = 0.0, back_sum = 0.0;
    bool parent = false;
    for (std::uint32_t k = 0; k < cell_count; ++k) {
        if (cells[k].parent != i) continue;
        parent = true;
        const double wk = bins[std::uint64_t{k} * kBins + j].weight;
        const std::uint64_t at = (std::uint64_t{k} * kBins + j) * wn + w;
        weight += wk;
        front_sum += wk * front[at];
        back_sum += wk * back[at];
    }
    if (!parent) return;
    front[t] = weight > 0.0 ? static_cast<float>(front_sum / weight) : 0.0f;
    back[t] = weight > 0.0 ? static_cast<float>(back_sum / weight) : 0.0f;
}

// A point or direction passed by value.
struct FieldPoint {
    float v[3];
};

__global__ void lookup_field(const DeviceTurbidFieldCell* cells, const DeviceTurbidFieldBounds* bounds,
                             const TurbidFieldDeviceBin* bins, std::uint32_t owners, std::uint32_t cell_count,
                             std::uint32_t owner, FieldPoint position, FieldPoint normal, std::uint32_t channel,
                             TurbidFieldDeviceLookup* out) {
    if (blockIdx.x * blockDim.x + threadIdx.x != 0) return;
    *out = TurbidFieldDeviceLookup{0.0f, 0, 0, 0};
    if (owner >= owners) return;
    std::uint32_t cell = leaf_cell(cells, cell_count, bounds[owner], owner, position.v);
    const std::uint32_t bin = turbid_field_normal_bin(normal.v);
    if (cell == kNoCell || bin == kTurbidFieldNoBin) return;
    const std::uint32_t matched = cells[cell].depth;
    // Weight that is zero or NaN has no samples to average.
    while (!(bins[std::uint64_t{cell} * kBins + bin].weight > 0.0f)) {
        cell = cells[cell].parent;
        if (cell == kNoCell || cell >= cell_count) return;
    }
    const TurbidFieldDeviceBin& b = bins[std::uint64_t{cell} * kBins + bin];
    *out = TurbidFieldDeviceLookup{b.mean[channel < 2 ? channel : 2], matched, cells[cell].depth, 1};
}

void check_field(cudaError_t status, const char* tag) {
    if (status != cudaSuccess) throw_turbid_field_error(tag, status);
}

struct FieldErrors {
    static constexpr const char* allocation_tag = "scratch allocation";
    static void fail(const char* tag, cudaError_t status) { throw_turbid_field_error(tag, status); }
};
// A scratch buffer of one launcher, freed on every exit.
using FieldScratch = optix::ScratchBuffer<FieldErrors>;

template <typename... Params, typename... Args>
void launch_field(void (*kernel)(Params...), std::uint64_t items, const char* tag, Args&&... args) {
    // An earlier refused call leaves its error for cudaGetLastError.
    (void)cudaGetLastError();
    const auto blocks = static_cast<std::uint32_t>((items + optix::kLaunchBlockSize - 1) / optix::kLaunchBlockSize);
    optix::queue_kernel(kernel, blocks > 0 ? blocks : 1, optix::kLaunchBlockSize, nullptr, std::forward<Args>(args)...);
    check_field(cudaGetLastError(), tag);
}

// Keys of every sample and the sample order sorted by them, equal keys in
// ascending sample order.
void sorted_keys(const TurbidFieldAssemblyBuffers& in, std::uint32_t* keys, std::uint32_t* order, const char* tag) {
    launch_field(field_keys, in.sample_count, tag,
                 optix::device_pointer<const turbid::TurbidLeafAreaSample>(in.samples),
                 optix::device_pointer<const std::uint64_t>(in.owner_offsets),
                 optix::device_pointer<const DeviceTurbidFieldCell>(in.cells),
                 optix::device_pointer<const DeviceTurbidFieldBounds>(in.bounds), in.sample_count, in.owner_count,
                 in.cell_count, keys, order);
    const std::uint32_t pairs = turbid_field_sort_pairs(in.sample_count);
    for_each_turbid_field_sort_step(in.sample_count, [&](std::uint32_t step) {
        launch_field(sort_field_keys, pairs, tag, keys, order, in.sample_count, pairs, step);
    });
}

// The item count of a launch over the bins (times per_bin) when it fits the
// 32-bit thread index.
bool fits_threads(std::uint64_t cells, std::uint64_t per_bin) {
    return cells * kBins * per_bin <= 0xFFFFFFFFull - optix::kLaunchBlockSize;
}

bool missing(const TurbidFieldAssemblyBuffers& in) {
    return in.samples == 0 || in.state_values == 0 || in.owner_offsets == 0 || in.cells == 0 || in.bounds == 0 ||
           in.bins == 0 || in.cell_count == 0 || in.owner_count == 0;
}

}  // namespace

void throw_turbid_field_error(const char* tag, cudaError_t status) {
    throw std::runtime_error(std::string("CUDA Turbid field: ") + tag + " failed: " + cudaGetErrorString(status));
}

void assemble_turbid_field_bins(const TurbidFieldAssemblyBuffers& in, std::array<std::uint8_t, 3> channels) {
    bool valid = !missing(in) && fits_threads(in.cell_count, 1);
    for (const std::uint8_t c : channels) valid = valid && c < turbid::kTurbidStateFieldCount;
    if (!valid) throw std::invalid_argument("invalid OptiX Turbid field assembly");
    const std::uint32_t bin_count = in.cell_count * kBins;
    FieldScratch key_buffer;
    FieldScratch order_buffer;
    std::uint32_t* keys = key_buffer.make<std::uint32_t>(in.sample_count);
    std::uint32_t* order = order_buffer.make<std::uint32_t>(in.sample_count);
    sorted_keys(in, keys, order, "Morton/orientation key launch");
    auto* bins = optix::device_pointer<TurbidFieldDeviceBin>(in.bins);
    launch_field(reduce_field_bins, bin_count, "field reduction launch",
                 optix::device_pointer<const float>(in.state_values), static_cast<const std::uint32_t*>(keys),
                 static_cast<const std::uint32_t*>(order), in.sample_count, bin_count, std::uint32_t{channels[0]},
                 std::uint32_t{channels[1]}, std::uint32_t{channels[2]}, bins);
    const auto* cells = optix::device_pointer<const DeviceTurbidFieldCell>(in.cells);
    for (std::uint32_t level = turbid::kTurbidFieldMaxDepth; level-- > 0;) {
        launch_field(rollup_field_bins, bin_count, "field ancestor rollup launch", cells, in.cell_count, level, bins);
    }
    check_field(cudaDeviceSynchronize(), "field assembly synchronization");
}

void assemble_turbid_observation_source(const TurbidFieldAssemblyBuffers& in, const TurbidObservationSourceInput& src) {
    const auto wavelengths = static_cast<std::uint32_t>(src.wavelengths.size());
    if (src.kind == 0 || wavelengths == 0 || src.front == 0 || src.back == 0 || missing(in) ||
        !fits_threads(in.cell_count, wavelengths)) {
        throw std::invalid_argument("invalid OptiX Turbid observation source");
    }
    std::vector<float> emissivity;
    if (src.kind == 1) {
        if (src.emissivity.size() != 1 && src.emissivity.size() != wavelengths) {
            throw std::invalid_argument("invalid OptiX thermal emissivity");
        }
        for (std::uint32_t w = 0; w < wavelengths; ++w) {
            emissivity.push_back(src.emissivity[src.emissivity.size() == 1 ? 0 : w]);
        }
    } else {
        const std::uint64_t entries = std::uint64_t{src.band_count} * wavelengths;
        if (src.direct_spectrum == 0 || src.diffuse_spectrum == 0 || src.band_count == 0 ||
            src.forward.size() != entries || src.backward.size() != entries) {
            throw std::invalid_argument("invalid OptiX SIF source matrices");
        }
        emissivity.assign(wavelengths, 0.0f);
    }
    const std::uint32_t bin_count = in.cell_count * kBins;
    FieldScratch key_buffer, order_buffer, wavelength_buffer, emissivity_buffer, forward_buffer, backward_buffer;
    std::uint32_t* keys = key_buffer.make<std::uint32_t>(in.sample_count);
    std::uint32_t* order = order_buffer.make<std::uint32_t>(in.sample_count);
    ObservationTables tables{};
    tables.wavelengths =
        wavelength_buffer.make(src.wavelengths.size(), src.wavelengths.data(), "observation wavelength upload");
    tables.emissivity = emissivity_buffer.make(emissivity.size(), emissivity.data(), "observation emissivity upload");
    tables.forward = forward_buffer.make(src.forward.size(), src.forward.data(), "SIF forward matrix upload");
    tables.backward = backward_buffer.make(src.backward.size(), src.backward.data(), "SIF backward matrix upload");
    tables.wavelength_count = wavelengths;
    tables.band_count = src.kind == 1 ? 0 : src.band_count;
    tables.kind = src.kind;
    tables.yield_override = src.yield_override;
    sorted_keys(in, keys, order, "observation field key launch");
    const std::uint64_t items = std::uint64_t{bin_count} * wavelengths;
    auto* front = optix::device_pointer<float>(src.front);
    auto* back = optix::device_pointer<float>(src.back);
    launch_field(reduce_observation_spectra, items, "observation spectral reduction launch",
                 optix::device_pointer<const float>(in.state_values),
                 optix::device_pointer<const float>(src.direct_spectrum),
                 optix::device_pointer<const float>(src.diffuse_spectrum), static_cast<const std::uint32_t*>(keys),
                 static_cast<const std::uint32_t*>(order), in.sample_count, bin_count, tables, front, back);
    const auto* cells = optix::device_pointer<const DeviceTurbidFieldCell>(in.cells);
    const auto* bins = optix::device_pointer<const TurbidFieldDeviceBin>(in.bins);
    for (std::uint32_t level = turbid::kTurbidFieldMaxDepth; level-- > 0;) {
        launch_field(rollup_observation_spectra, items, "observation spectral rollup launch", cells, bins,
                     in.cell_count, level, wavelengths, front, back);
    }
    check_field(cudaDeviceSynchronize(), "observation source synchronization");
}

turbid::TurbidFieldLookupResult lookup_turbid_field(CUdeviceptr cells, CUdeviceptr bounds, CUdeviceptr bins,
                                                    std::uint32_t owner_count, std::uint32_t cell_count,
                                                    std::uint32_t owner, const std::array<float, 3>& position,
                                                    const std::array<float, 3>& normal, std::uint8_t channel) {
    FieldScratch result_buffer;
    TurbidFieldDeviceLookup* result = result_buffer.make<TurbidFieldDeviceLookup>(1);
    launch_field(lookup_field, 1, "field lookup launch", optix::device_pointer<const DeviceTurbidFieldCell>(cells),
                 optix::device_pointer<const DeviceTurbidFieldBounds>(bounds),
                 optix::device_pointer<const TurbidFieldDeviceBin>(bins), owner_count, cell_count, owner,
                 FieldPoint{{position[0], position[1], position[2]}}, FieldPoint{{normal[0], normal[1], normal[2]}},
                 std::uint32_t{channel}, result);
    TurbidFieldDeviceLookup found{};
    check_field(cudaMemcpy(&found, result, sizeof found, cudaMemcpyDeviceToHost), "field lookup download");
    if (found.found == 0) {
        throw std::invalid_argument("Turbid field lookup has no populated spatial/orientation ancestor");
    }
    return {found.value, found.matched_depth, found.fallback_depth};
}

}  // namespace orvik::backend
