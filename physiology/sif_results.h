// What the SIF executors hand back to the bodies, with the lengths and
// layouts every backend fills.
#pragma once

#include "core/execution_record.h"

#include <cstdint>
#include <vector>

namespace orvik::physiology {

// Finalisation: phi_f per element; the rest [element, selected band], entry
// i x selected_band_count + j for band selected_band_indices[j].
struct SifProcessResult {
    std::vector<float> phi_f;
    std::vector<float> absorbed_top;
    std::vector<float> absorbed_bottom;
    std::vector<float> absorption_partition;  // share of the element's total absorption, 0..1
    ExecutionRecord execution;
};

// Per-instance source fields, slowest index first: spatial [instance][cell]
// [band], orientation [instance][bin][band], joint and direct joint
// [instance][cell][bin][band]; the counts the same without the band. A cell
// is ix + gx x (iy + gy x iz), a bin theta_bin x phi_bins + phi_bin.
struct SifAssemblyResult {
    std::vector<float> spatial_field;
    std::vector<float> orientation_field;
    std::vector<float> joint_field;
    std::vector<float> direct_joint_field;
    std::vector<std::uint32_t> spatial_counts;
    std::vector<std::uint32_t> orientation_counts;
    std::vector<std::uint32_t> joint_counts;
    ExecutionRecord execution;
};

// Fluorescence leaving each face, [element, emission band].
struct MeshSifAssemblyResult {
    std::vector<float> normal_source;
    std::vector<float> reverse_source;
    ExecutionRecord execution;
};

}  // namespace orvik::physiology
