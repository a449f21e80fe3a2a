/*
 * Runs two per-element computations and one per-instance averaging of sample spectra over grid
 * cells and orientation bins, all on the host thread team. Each run function validates its
 * request, sizes its outputs before the parallel loop, lets a kernel write only the slice of its
 * own index, and attaches the execution record last. The averaging path first groups samples by
 * instance and fits its team to a memory budget, because each worker needs its own
 * double-precision scratch set. Scratch is tied to the worker and output slices to the instance,
 * so workers need no locks between them.
 */
#include "backends/cpu/processes/sif_process_executors.h"

#include "backends/cpu/runtime/run_frame.h"
#include "backends/cpu/scene/scene_field_program.h"
#include "physiology/device/sif_elements.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace orvik::embree {
namespace {

using namespace orvik::physiology;

// Widening before indices are multiplied keeps offsets in 64 bits. A negative argument would
// become a huge index, so callers test the sign first or pass validated counts.
std::size_t counted(std::int32_t n) { return static_cast<std::size_t>(n); }

// The machine's physical memory: more accumulators than that would only be
// reached through overcommitted pages, which the kernel reclaims by killing
// the process instead of failing the allocation.
std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 for a value it cannot supply. The budget then becomes unlimited, since a
    // zero budget would refuse every request.
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t p = static_cast<std::uint64_t>(pages);
    const std::uint64_t s = static_cast<std::uint64_t>(page_size);
    // Dividing first detects a product beyond 64 bits before it can wrap. For example, 4000000
    // pages of 4096 bytes give 16384000000 bytes.
    return p > std::numeric_limits<std::uint64_t>::max() / s ? std::numeric_limits<std::uint64_t>::max() : p * s;
}

// Being noreturn is what lets the catch block of allocate_accumulators end without returning a
// value.
[[noreturn]] void refuse_accumulators(const std::string& why) {
    throw std::runtime_error("SIF source assembly " + why + ". No fallback was performed.");
}

// One accumulator set per thread of the team, allocated here, before the
// parallel region, where a failure can still reach the caller.
std::vector<SifSourceAccumulators> allocate_accumulators(const SifAssemblyRequest& q, std::int32_t team) {
    const std::size_t bands = counted(q.n_bands);
    const std::size_t cells = counted(q.cell_stride);
    const std::size_t bins = static_cast<std::size_t>(q.orientation_bin_count());
    try {
        // The outer vector is built inside the try block too, so a failure there gets the same
        // message as a failure in a member array.
        std::vector<SifSourceAccumulators> sets(counted(team));
        for (SifSourceAccumulators& a : sets) {
            a.spatial.resize(cells * bands);
            a.orientation.resize(bins * bands);
            a.joint.resize(cells * bins * bands);
            a.direct_joint.resize(cells * bins * bands);
            a.total.resize(bands);
            a.direct_total.resize(bands);
            a.mean.resize(bands);
            a.mean_direct.resize(bands);
        }
        return sets;
    } catch (const std::bad_alloc&) {
        // Unwinding has already released the sets allocated so far, so building this message does
        // not compete with them for memory.
        refuse_accumulators("could not allocate " + std::to_string(team) + " accumulator sets of " +
                            std::to_string(sif_accumulator_bytes(q)) + " bytes");
    }
}

// The means are cleared along with the sums because accumulate_sif_source leaves them unwritten
// when no sample is accepted. Without this, a reused set would carry the previous instance's means
// into the empty cells of the next.
void clear(SifSourceAccumulators& a) {
    for (std::vector<double>* v : {&a.spatial, &a.orientation, &a.joint, &a.direct_joint, &a.total, &a.direct_total}) {
        std::fill(v->begin(), v->end(), 0.0);
    }
    std::fill(a.mean.begin(), a.mean.end(), 0.0f);
    std::fill(a.mean_direct.begin(), a.mean_direct.end(), 0.0f);
}

}  // namespace

SifProcessResult run_sif_process_finalization(const SceneDescription& scene, const SifProcessRequest& request) {
    // Refuses a scene without compiler requirements first; the program is
    // "turbid" when the scene holds optical turbid media, else "mesh".
    const backend::FieldProgramSelection selection = select_cpu_field_program(scene, StateFieldKindRaise::no);
    request.validate();
    const std::int32_t n = request.n_elements;
    const std::size_t selected = static_cast<std::size_t>(request.selected_spectrum_size());
    SifProcessResult result;
    // The outputs get their full size here because workers write through indices without locks;
    // growing a vector inside the loop would move storage other threads are using.
    result.phi_f.assign(counted(n), 0.0f);
    result.absorbed_top.assign(selected, 0.0f);
    result.absorbed_bottom.assign(selected, 0.0f);
    result.absorption_partition.assign(selected, 0.0f);

    // A copy of a few selected bands an element.
    for_interruptible_chunks(n, 2048, default_thread_count(), [&](unsigned, std::int64_t begin, std::int64_t end) {
        for (std::int32_t i = static_cast<std::int32_t>(begin); i < end; ++i)
            finalize_sif_process_kernel(result, request, i);
    });

    // Only this executor passes a field program selection to its record, since the two assemblies
    // do not consult the scene.
    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowSifProcessFinalization,
                                               "embree.cpu.sif_process_finalization", &selection);
    return result;
}

void finalize_sif_process_kernel(SifProcessResult& result, const SifProcessRequest& q, std::int32_t i) {
    const std::size_t e = counted(i);
    result.phi_f[e] = sif_element_phi_f(q, i, q.has_element_phi_f());
    // The short circuit keeps absorption_partition_valid from being read when the request has no
    // selection.
    const bool selected = q.has_selection() && q.absorption_partition_valid[e] != 0;
    const std::size_t selected_bands = counted(q.selected_band_count);
    for (std::size_t j = 0; j < selected_bands; ++j) {
        const SifSelectedAbsorption r = sif_selected_absorption(q, i, static_cast<std::int64_t>(j), selected);
        // Bands vary fastest: with 3 selected bands, band 1 of element 2 lands at 2 * 3 + 1 = 7.
        const std::size_t o = e * selected_bands + j;
        result.absorbed_top[o] = r.top;
        result.absorbed_bottom[o] = r.bottom;
        result.absorption_partition[o] = r.partition;
    }
}

MeshSifAssemblyResult run_mesh_sif_source_assembly(const SceneDescription&, const MeshSifAssemblyRequest& request) {
    request.validate();
    const std::int32_t n = request.n_elements;
    MeshSifAssemblyResult result;
    // Laid out as [element][emission band]; the excitation dimension is summed away in the kernel
    // and needs no storage here.
    result.normal_source.assign(static_cast<std::size_t>(request.source_size()), 0.0f);
    result.reverse_source.assign(result.normal_source.size(), 0.0f);

    // An emission x excitation product an element.
    for_interruptible_chunks(n, 256, default_thread_count(), [&](unsigned, std::int64_t begin, std::int64_t end) {
        for (std::int32_t i = static_cast<std::int32_t>(begin); i < end; ++i)
            assemble_mesh_sif_source_kernel(result, request, i);
    });

    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowSifSourceAssembly,
                                               "embree.cpu.mesh_sif_source_assembly");
    return result;
}

void assemble_mesh_sif_source_kernel(MeshSifAssemblyResult& result, const MeshSifAssemblyRequest& q, std::int32_t i) {
    const std::size_t emission = counted(q.n_emission_bands);
    for (std::size_t j = 0; j < emission; ++j) {
        // One call gives both faces of an emission band, so the normal and reverse entries at the
        // same index come from the same sum.
        const SifSidedSource sum = mesh_sif_sided_source(q, i, static_cast<std::int64_t>(j));
        result.normal_source[counted(i) * emission + j] = sum.normal;
        result.reverse_source[counted(i) * emission + j] = sum.reverse;
    }
}

// This must mirror the resize calls in allocate_accumulators: a new array there that is not
// counted here would let the team outgrow its budget.
std::uint64_t sif_accumulator_bytes(const SifAssemblyRequest& q) {
    // Each term is at most a validated field size, so the sum cannot wrap.
    const std::uint64_t bands = static_cast<std::uint64_t>(q.n_bands);
    const std::uint64_t cells = static_cast<std::uint64_t>(q.cell_stride);
    const std::uint64_t bins = q.orientation_bin_count();
    // With 2 cells, 3 bins and 4 bands this is 8 + 12 + 48 + 8 = 76 doubles and 8 floats, or 640
    // bytes.
    return sizeof(double) * (cells * bands + bins * bands + 2 * cells * bins * bands + 2 * bands) +
           sizeof(float) * 2 * bands;
}

SifAssemblyResult run_sif_source_assembly(const SceneDescription&, const SifAssemblyRequest& request) {
    // The budget is the machine's total memory, not the part that is free at the moment.
    return assemble_sif_source_within(request, physical_memory_bytes());
}

SifAssemblyResult assemble_sif_source_within(const SifAssemblyRequest& request, std::uint64_t memory_budget_bytes) {
    request.validate();
    const std::size_t instances = counted(request.n_instances);
    const std::size_t cells = counted(request.cell_stride);
    const std::size_t bins = static_cast<std::size_t>(request.orientation_bin_count());
    const std::size_t bands = counted(request.n_bands);

    // Size the team before the region: a budget that holds fewer accumulator
    // sets than threads runs fewer threads (the results do not change).
    const std::uint64_t set_bytes = sif_accumulator_bytes(request);
    // The division rounds down, so 1000 bytes hold three sets of 300 bytes. It needs at least one
    // band, as the set size is zero without bands.
    const std::uint64_t affordable = memory_budget_bytes / set_bytes;
    if (affordable == 0) {
        refuse_accumulators("needs " + std::to_string(set_bytes) + " bytes of accumulators per instance, more than " +
                            std::to_string(memory_budget_bytes) + " bytes of memory");
    }
    // Workers beyond the number of instances would have nothing to do. Room for 3 sets with 10
    // instances and 8 threads gives a team of 3; room for 20 sets gives 8.
    const std::uint64_t team_limit = std::min<std::uint64_t>(affordable, instances);
    const auto team =
        static_cast<unsigned>(std::min<std::uint64_t>(team_limit, static_cast<std::uint64_t>(default_thread_count())));

    SifAssemblyResult result;
    // The cell stride is common to all instances, so an instance's slice starts at its index times
    // a fixed size even when its own grid is smaller.
    result.spatial_field.assign(instances * cells * bands, 0.0f);
    result.orientation_field.assign(instances * bins * bands, 0.0f);
    result.joint_field.assign(static_cast<std::size_t>(request.joint_field_size()), 0.0f);
    result.direct_joint_field.assign(result.joint_field.size(), 0.0f);
    result.spatial_counts.assign(instances * cells, 0u);
    result.orientation_counts.assign(instances * bins, 0u);
    result.joint_counts.assign(instances * cells * bins, 0u);

    // Each instance's samples in increasing index order: offsets and indices.
    std::vector<std::int32_t> offsets(instances + 1, 0);
    // Counts go one slot to the right so that the running sum turns them into start offsets in
    // place. Ids 1, 0, 1 for two instances give 0, 1, 2 here and 0, 1, 3 after the sum.
    for (const std::int32_t u : request.instance_ids) ++offsets[counted(u) + 1];
    for (std::size_t u = 0; u < instances; ++u) offsets[u + 1] += offsets[u];
    std::vector<std::int32_t> samples(counted(request.n_samples));
    {
        // The write cursors are a copy because the parallel loop still needs the untouched
        // offsets.
        std::vector<std::int32_t> next(offsets.begin(), offsets.end() - 1);
        for (std::int32_t s = 0; s < request.n_samples; ++s) {
            // Walking samples upwards keeps each group in increasing order, which fixes the order
            // of the floating-point sums. Ids 1, 0, 1 give the list 1, 0, 2.
            samples[counted(next[counted(request.instance_ids[counted(s)])]++)] = s;
        }
    }
    // The loop picks a set by worker number, so there must be as many sets as the team passed to
    // it has members.
    std::vector<SifSourceAccumulators> sums = allocate_accumulators(request, static_cast<std::int32_t>(team));

    const std::int32_t n = request.n_instances;
    // One instance a chunk: each may hold many samples. Each instance clears
    // the accumulators it works in, so any worker's set gives the same sums.
    for_interruptible_chunks(n, 1, team, [&](unsigned worker, std::int64_t begin, std::int64_t end) {
        for (std::int32_t u = static_cast<std::int32_t>(begin); u < end; ++u) {
            const std::int32_t* first = samples.data() + offsets[counted(u)];
            // Equal neighbouring offsets give an empty span; the kernel still runs for that
            // instance to fill its fields.
            const std::size_t count = counted(offsets[counted(u) + 1] - offsets[counted(u)]);
            accumulate_sif_source(result, request, u, {first, count}, sums[worker]);
        }
    });

    result.execution = native_execution_record(kNativeBackendEmbree, kNativeWorkflowSifSourceAssembly,
                                               "embree.cpu.sif_source_assembly");
    return result;
}

void accumulate_sif_source(SifAssemblyResult& result, const SifAssemblyRequest& q, std::int32_t u,
                           std::span<const std::int32_t> samples, SifSourceAccumulators& sums) {
    clear(sums);
    const std::size_t instance = counted(u);
    const std::size_t cells = counted(q.cell_stride);
    const std::size_t bins = static_cast<std::size_t>(q.orientation_bin_count());
    const std::size_t bands = counted(q.n_bands);
    const std::size_t n_samples = counted(q.n_samples);
    const std::int32_t* dims = q.grid_dims.data() + 3 * instance;
    // The cast comes before the first multiplication so that the whole product is formed in 64
    // bits.
    const std::int64_t grid_cells = static_cast<std::int64_t>(dims[0]) * dims[1] * dims[2];
    // Counts go straight into the result and are not cleared here. They rely on the zero fill by
    // the caller and on each instance being processed once.
    std::uint32_t* spatial_counts = result.spatial_counts.data() + instance * cells;
    std::uint32_t* orientation_counts = result.orientation_counts.data() + instance * bins;
    std::uint32_t* joint_counts = result.joint_counts.data() + instance * cells * bins;

    // Accumulation, in sample order; a sample outside the box or without a
    // normal counts nowhere, not even in the totals.
    std::uint32_t accepted = 0;
    for (const std::int32_t sample : samples) {
        const std::size_t s = counted(sample);
        const std::int64_t cell = sif_sample_cell(q, static_cast<std::int64_t>(instance), static_cast<std::int64_t>(s));
        const std::int64_t bin = sif_sample_bin(q, static_cast<std::int64_t>(s));
        // The signs are tested before the casts below, which would turn -1 into a huge index. The
        // upper bound is the instance's own grid, not the shared stride.
        if (cell < 0 || cell >= grid_cells || bin < 0) continue;
        const std::size_t r = static_cast<std::size_t>(cell);
        const std::size_t o = static_cast<std::size_t>(bin);
        // With 4 bins, cell 2 and bin 1 give 9; with 3 bands, band 2 of that entry is then at 9 *
        // 3 + 2 = 29.
        const std::size_t j = r * bins + o;
        ++spatial_counts[r];
        ++orientation_counts[o];
        ++joint_counts[j];
        ++accepted;
        for (std::size_t b = 0; b < bands; ++b) {
            // The input runs over samples fastest, unlike the outputs: with 100 samples, band 2 of
            // sample 5 is at 205.
            const double v = q.source_band_major[b * n_samples + s];
            const double d = q.direct_source_band_major[b * n_samples + s];
            sums.spatial[r * bands + b] += v;
            sums.orientation[o * bands + b] += v;
            sums.joint[j * bands + b] += v;
            sums.direct_joint[j * bands + b] += d;
            sums.total[b] += v;
            sums.direct_total[b] += d;
        }
    }

    // Instance means: the fallback of every empty cell and bin.
    std::vector<float>& mean = sums.mean;
    std::vector<float>& mean_direct = sums.mean_direct;
    // With no accepted sample the means stay at the zeros set by clear, which avoids dividing zero
    // by zero.
    if (accepted > 0) {
        for (std::size_t b = 0; b < bands; ++b) {
            mean[b] = static_cast<float>(sums.total[b] / accepted);
            mean_direct[b] = static_cast<float>(sums.direct_total[b] / accepted);
        }
    }
    float* spatial = result.spatial_field.data() + instance * cells * bands;
    for (std::size_t r = 0; r < cells; ++r) {
        for (std::size_t b = 0; b < bands; ++b) {
            const std::uint32_t count = spatial_counts[r];
            // Padding cells between the instance's grid and the stride have a count of zero, so
            // they hold the instance mean too. The division is done in double and narrowed once.
            spatial[r * bands + b] = count > 0 ? static_cast<float>(sums.spatial[r * bands + b] / count) : mean[b];
        }
    }
    float* orientation = result.orientation_field.data() + instance * bins * bands;
    for (std::size_t o = 0; o < bins; ++o) {
        for (std::size_t b = 0; b < bands; ++b) {
            const std::uint32_t count = orientation_counts[o];
            orientation[o * bands + b] =
                count > 0 ? static_cast<float>(sums.orientation[o * bands + b] / count) : mean[b];
        }
    }
    // Joint fields, after the spatial and orientation fields are complete: an
    // empty joint entry takes the separable estimate, never negative.
    float* joint = result.joint_field.data() + instance * cells * bins * bands;
    float* direct_joint = result.direct_joint_field.data() + instance * cells * bins * bands;
    for (std::size_t r = 0; r < cells; ++r) {
        for (std::size_t o = 0; o < bins; ++o) {
            const std::uint32_t count = joint_counts[r * bins + o];
            for (std::size_t b = 0; b < bands; ++b) {
                const std::size_t k = (r * bins + o) * bands + b;
                if (count > 0) {
                    joint[k] = static_cast<float>(sums.joint[k] / count);
                    direct_joint[k] = static_cast<float>(sums.direct_joint[k] / count);
                } else {
                    // The inputs are the finished float fields, so a cell or bin that is empty
                    // itself already contributes the instance mean.
                    joint[k] = sif_separable_joint(orientation[o * bands + b], spatial[r * bands + b], mean[b]);
                    // No spatial or orientation sums are kept for the direct part, so there is
                    // nothing to build a separable estimate from and the mean stands in.
                    direct_joint[k] = mean_direct[b];
                }
            }
        }
    }
}

}  // namespace orvik::embree
