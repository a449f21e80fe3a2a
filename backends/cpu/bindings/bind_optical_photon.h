// Python functions of the CPU photon tracers: simulate_forward_cpu and
// simulate_flux_cpu.
#pragma once

#include "backends/cpu/scene/embree_scene_manager.h"
#include "core/bindings/checked_array.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvik::bindings {

// Body of simulate_forward_cpu: reads layer_heights (and, with num_brf_dirs
// >= 1, brf_directions) as one-dimensional float32 arrays (ValueError "array
// has incorrect number of dimensions: N; expected 1: <name> must have shape
// ..." otherwise), runs the
// forward tracer with rr_depth 3 and the default worker count
// (default_thread_count), and returns its result dictionary.
pybind11::dict simulate_forward_cpu(const embree::EmbreeSceneManager& scene, int32_t nx, int32_t ny,
                                    const CheckedArray<float, pybind11::array::forcecast>& layer_heights,
                                    int64_t num_photons, int32_t num_bands, bool per_leaf,
                                    const CheckedArray<float, pybind11::array::forcecast>& brf_directions,
                                    int32_t num_brf_dirs, float prob_sun, int32_t max_depth,
                                    int32_t terrain_instance_id, const pybind11::object& progress);

// Body of simulate_flux_cpu: runs the flux tracer with the caller's rr_depth
// and the default worker count; returns its result dictionary.
pybind11::dict simulate_flux_cpu(const embree::EmbreeSceneManager& scene, int32_t nx, int32_t ny, int64_t num_photons,
                                 int32_t num_bands, float prob_sun, int32_t max_bounces, int32_t max_depth,
                                 int32_t rr_depth, bool decompose, const pybind11::object& progress);

// Registers simulate_forward_cpu and simulate_flux_cpu on the module.
void bind_cpu_photon_functions(pybind11::module_& m);

}  // namespace orvik::bindings
