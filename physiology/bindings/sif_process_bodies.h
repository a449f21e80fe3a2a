// The bodies of the SIF process functions, written once for every module:
// each reads its request dictionary into a request view, checks the array
// shapes, validates, hands the request to the module's executor and returns
// {"payload", "_execution"}. Nothing reaches the executor before every check
// has passed, and none of them changes a scene. Integer arrays refuse values
// that would not survive the conversion to int32 (TypeError), so that no
// index wraps into another.
#pragma once

#include "physiology/sif_requests.h"
#include "physiology/sif_results.h"

#include <pybind11/pybind11.h>

#include <functional>

namespace orvik::process {

// The module's executor with its backend objects bound in.
using SifProcessRun = std::function<physiology::SifProcessResult(const physiology::SifProcessRequest&)>;
using SifAssemblyRun = std::function<physiology::SifAssemblyResult(const physiology::SifAssemblyRequest&)>;
using MeshSifAssemblyRun = std::function<physiology::MeshSifAssemblyResult(const physiology::MeshSifAssemblyRequest&)>;

// Payload "phi_f" (element,) and "absorbed_top", "absorbed_bottom",
// "absorption_partition" (element, selected band), float32.
pybind11::dict finalize_sif_process(const pybind11::dict& request, const SifProcessRun& run);

// Payload "spatial_field", "orientation_field", "joint_field",
// "direct_joint_field" (flat float32) and "spatial_counts",
// "orientation_counts", "joint_counts" (flat uint32).
pybind11::dict assemble_sif_source(const pybind11::dict& request, const SifAssemblyRun& run);

// Payload "normal_source" and "reverse_source", flat float32 [element,
// emission band].
pybind11::dict assemble_mesh_sif_source(const pybind11::dict& request, const MeshSifAssemblyRun& run);

}  // namespace orvik::process
