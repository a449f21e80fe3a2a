/*
 * Turns the Python request dictionaries of three SIF steps into plain request structs, runs the
 * executor passed in as `run` and copies its result vectors into new NumPy arrays. The structs
 * hold spans, not data, so the arrays read at the top of a body must stay alive as locals until
 * `run` has returned. Control goes one way: read, compare shapes, fill the struct, validate, run,
 * pack. The bodies share no state, only the shape tests and array makers, and a failed step leaves
 * by exception with no partial payload.
 */
#include "physiology/bindings/sif_process_bodies.h"

#include "core/bindings/progress.h"
#include "core/bindings/request_keys.h"
#include "core/bindings/request_value.h"
#include "physiology/bindings/request_arrays.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvik::process {
namespace {

namespace py = pybind11;
using namespace orvik::physiology;

// The rank is tested first because pybind11's shape(i) throws an index error for an axis the array
// does not have. Thanks to the short circuit, a wrong rank gives false and the caller's own
// message is raised instead.
bool is_matrix(const py::array& a, py::ssize_t rows, py::ssize_t columns) {
    return a.ndim() == 2 && a.shape(0) == rows && a.shape(1) == columns;
}

// A column of shape (n, 1) is refused although it holds n values, since the rank must be exactly
// one.
bool is_vector(const py::array& a, py::ssize_t length) { return a.ndim() == 1 && a.shape(0) == length; }

// A new array of `shape` holding `values`, which must fill it exactly.
template <class T>
py::array_t<T> make_array(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
    py::array_t<T> out(std::move(shape));
    // The copy below takes its length from `values`, so a longer vector would write past the array
    // and a shorter one would leave its tail uninitialised. With 4 elements and 3 selected bands
    // the shape asks for 12 values, and 11 or 13 throw. Python sees RuntimeError here, while a bad
    // request shape gives ValueError.
    if (values.size() != static_cast<std::size_t>(out.size())) {
        throw std::runtime_error("native SIF result length mismatch");
    }
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
}

}  // namespace

// Works on two band counts: the input spectra span all bands, while the returned ones have a
// column per entry of selected_band_indices. The selected spectra with their validity flags, and
// element_phi_f, are two independent optional inputs.
py::dict finalize_sif_process(const py::dict& request, const SifProcessRun& run) {
    bindings::warn_unknown_request_keys(
        request, "SIF finalization",
        {"absorbed_top", "absorbed_bottom", "selected_absorbed_top", "selected_absorbed_bottom",
         "absorption_partition_valid", "material_ids", "material_phi_f", "selected_band_indices", "element_phi_f"});
    const F32Array top = read<F32Array>(request, "absorbed_top");
    const F32Array bottom = read<F32Array>(request, "absorbed_bottom");
    // A 0 by 0 array stands for an absent spectrum. Its size of 0 is what the `selected` test
    // below relies on.
    const F32Array no_spectrum(std::vector<py::ssize_t>{0, 0});
    const F32Array selected_top = read_optional(request, "selected_absorbed_top", no_spectrum);
    const F32Array selected_bottom = read_optional(request, "selected_absorbed_bottom", no_spectrum);
    const U8Array partition_valid = read_optional(request, "absorption_partition_valid", U8Array(0));
    const I32Array material_ids = read_int32_array(request, "material_ids");
    const F32Array material_phi_f = read<F32Array>(request, "material_phi_f");
    const I32Array band_indices = read_int32_array(request, "selected_band_indices");

    // `top` must be known to have rank two before its shape is used to judge `bottom`, so the
    // order of the two tests matters.
    if (top.ndim() != 2 || !is_matrix(bottom, top.shape(0), top.shape(1))) {
        throw py::value_error("absorbed_top and absorbed_bottom must have matching shape [element, band]");
    }
    const py::ssize_t rows = top.shape(0);
    const py::ssize_t bands = top.shape(1);
    if (!is_vector(material_ids, rows)) throw py::value_error("material_ids must have shape [element]");
    if (material_phi_f.ndim() != 1 || band_indices.ndim() != 1) {
        throw py::value_error("material_phi_f and selected_band_indices must be rank one");
    }
    // The three optional arrays come together or not at all: one that is not empty makes all of
    // them required. With 4 elements and 10 bands, passing just selected_absorbed_top leaves the
    // bottom one at 0 by 0, which fails the (4, 10) test. Arrays passed explicitly but empty count
    // as absent.
    const bool selected = selected_top.size() != 0 || selected_bottom.size() != 0 || partition_valid.size() != 0;
    if (selected && (!is_matrix(selected_top, rows, bands) || !is_matrix(selected_bottom, rows, bands) ||
                     !is_vector(partition_valid, rows))) {
        throw py::value_error(
            "selected SIF absorption must match [element, band] and absorption_partition_valid must match "
            "[element]");
    }

    SifProcessRequest q;
    q.n_elements = static_cast<std::int32_t>(rows);
    q.n_bands = static_cast<std::int32_t>(bands);
    q.selected_band_count = static_cast<std::int32_t>(band_indices.size());
    q.n_materials = static_cast<std::int32_t>(material_phi_f.size());
    q.absorbed_top = span_of<float>(top);
    q.absorbed_bottom = span_of<float>(bottom);
    // Without the selected inputs these spans keep their default state instead of pointing at the
    // placeholder arrays.
    if (selected) {
        q.selected_absorbed_top = span_of<float>(selected_top);
        q.selected_absorbed_bottom = span_of<float>(selected_bottom);
        q.absorption_partition_valid = span_of<std::uint8_t>(partition_valid);
    }
    q.material_ids = span_of<std::int32_t>(material_ids);
    q.material_phi_f = span_of<float>(material_phi_f);
    q.selected_band_indices = span_of<std::int32_t>(band_indices);

    // Declared outside the block because the span in `q` points into it; an array local to the
    // block would be released before `run` reads it.
    F32Array element_phi_f;
    // A missing key and an explicit None mean the same: the span is not set.
    if (request.contains("element_phi_f") && !request["element_phi_f"].is_none()) {
        element_phi_f = read<F32Array>(request, "element_phi_f");
        if (element_phi_f.ndim() != 1) throw py::value_error("element_phi_f must have shape [element]");
        q.element_phi_f = span_of<float>(element_phi_f);
    }
    // Placed after the optional element_phi_f so that the check sees the finished request.
    q.validate();

    const SifProcessResult result = run(q);
    // Results are as wide as the selection, not the input. For 4 elements, 10 bands and 3 selected
    // indices, phi_f has shape (4,) and the other three (4, 3). The payload's absorbed_top
    // therefore differs in width from the request key of the same name whenever the two counts
    // differ.
    const py::ssize_t selected_bands = q.selected_band_count;
    py::dict payload;
    payload["phi_f"] = make_array(result.phi_f, {rows});
    payload["absorbed_top"] = make_array(result.absorbed_top, {rows, selected_bands});
    payload["absorbed_bottom"] = make_array(result.absorbed_bottom, {rows, selected_bands});
    payload["absorption_partition"] = make_array(result.absorption_partition, {rows, selected_bands});
    return bindings::make_payload_result(std::move(payload), result.execution);
}

// Takes the sample count from `positions`, the instance count from `grid_dims` and the band count
// from `source`; the other arrays are held to these. The spans carry no shape, so these counts are
// what the executor has for finding its way in the flat data.
py::dict assemble_sif_source(const py::dict& request, const SifAssemblyRun& run) {
    bindings::warn_unknown_request_keys(request, "SIF source assembly",
                                        {"positions", "normals", "instance_ids", "grid_dims", "source", "direct_source",
                                         "bounds_min", "bounds_max", "cell_stride", "theta_bins", "phi_bins"});
    const F32Array positions = read<F32Array>(request, "positions");
    const F32Array normals = read<F32Array>(request, "normals");
    const I32Array instance_ids = read_int32_array(request, "instance_ids");
    const I32Array grid_dims = read_int32_array(request, "grid_dims");
    const F32Array source = read<F32Array>(request, "source");
    const F32Array direct_source = read<F32Array>(request, "direct_source");
    const F32Array bounds_min = read<F32Array>(request, "bounds_min");
    const F32Array bounds_max = read<F32Array>(request, "bounds_max");

    if (positions.ndim() != 2 || positions.shape(1) != 3 || !is_matrix(normals, positions.shape(0), 3)) {
        throw py::value_error("positions and normals must have matching shape [sample, 3]");
    }
    const py::ssize_t samples = positions.shape(0);
    if (!is_vector(instance_ids, samples)) throw py::value_error("instance_ids must have shape [sample]");
    if (grid_dims.ndim() != 2 || grid_dims.shape(1) != 3)
        throw py::value_error("grid_dims must have shape [instance, 3]");
    const py::ssize_t instances = grid_dims.shape(0);
    if (!is_matrix(bounds_min, instances, 3) || !is_matrix(bounds_max, instances, 3)) {
        throw py::value_error("bounds arrays must have shape [instance, 3]");
    }
    // The axes run the other way from `positions`: band first, sample second. As the arrays are
    // C-contiguous, band b of sample s lies at b * samples + s, so with 100 samples, band 2 of
    // sample 7 is entry 207.
    if (source.ndim() != 2 || source.shape(1) != samples || !is_matrix(direct_source, source.shape(0), samples)) {
        throw py::value_error("source arrays must have matching shape [band, sample]");
    }

    SifAssemblyRequest q;
    q.n_instances = static_cast<std::int32_t>(instances);
    q.n_samples = static_cast<std::int32_t>(samples);
    q.n_bands = static_cast<std::int32_t>(source.shape(0));
    // The scalars are read after the shape checks, so a badly shaped array is reported before a
    // problem with one of these three.
    q.cell_stride = bindings::request_value<std::int32_t>(request, "cell_stride");
    q.theta_bins = bindings::request_value<std::int32_t>(request, "theta_bins");
    q.phi_bins = bindings::request_value<std::int32_t>(request, "phi_bins");
    q.positions = span_of<float>(positions);
    q.normals = span_of<float>(normals);
    q.instance_ids = span_of<std::int32_t>(instance_ids);
    q.grid_dims = span_of<std::int32_t>(grid_dims);
    q.source_band_major = span_of<float>(source);
    q.direct_source_band_major = span_of<float>(direct_source);
    q.bounds_min = span_of<float>(bounds_min);
    q.bounds_max = span_of<float>(bounds_max);
    q.validate();

    const SifAssemblyResult result = run(q);
    py::dict payload;
    // These arrays go out flat with whatever length the executor produced; unlike make_array, this
    // path compares it with nothing.
    payload["spatial_field"] = make_float32_array(result.spatial_field);
    payload["orientation_field"] = make_float32_array(result.orientation_field);
    payload["joint_field"] = make_float32_array(result.joint_field);
    payload["direct_joint_field"] = make_float32_array(result.direct_joint_field);
    payload["spatial_counts"] = make_uint32_array(result.spatial_counts);
    payload["orientation_counts"] = make_uint32_array(result.orientation_counts);
    payload["joint_counts"] = make_uint32_array(result.joint_counts);
    return bindings::make_payload_result(std::move(payload), result.execution);
}

// Ties two groups of arrays together: per-element inputs share the element count, and the two
// matrix stacks share all three axes. The excitation axis is the link, being the last axis of both
// the APAR arrays and the matrices.
py::dict assemble_mesh_sif_source(const py::dict& request, const MeshSifAssemblyRun& run) {
    bindings::warn_unknown_request_keys(
        request, "mesh SIF source assembly",
        {"material_slots", "phi_f", "apar_top", "apar_bottom", "forward_matrices", "backward_matrices"});
    const I32Array material_slots = read_int32_array(request, "material_slots");
    const F32Array phi_f = read<F32Array>(request, "phi_f");
    const F32Array apar_top = read<F32Array>(request, "apar_top");
    const F32Array apar_bottom = read<F32Array>(request, "apar_bottom");
    const F32Array forward = read<F32Array>(request, "forward_matrices");
    const F32Array backward = read<F32Array>(request, "backward_matrices");

    if (material_slots.ndim() != 1 || !is_vector(phi_f, material_slots.shape(0))) {
        throw py::value_error("material_slots and phi_f must have matching shape [element]");
    }
    const py::ssize_t elements = material_slots.shape(0);
    if (apar_top.ndim() != 2 || apar_top.shape(0) != elements || !is_matrix(apar_bottom, elements, apar_top.shape(1))) {
        throw py::value_error("APAR arrays must have matching shape [element, excitation]");
    }
    // Ranks come first so that the shape calls are valid. With 6 elements, 2 materials, 5 emission
    // and 8 excitation bands, the APAR arrays are (6, 8) and the matrices (2, 5, 8); material 1,
    // emission 2, excitation 3 is then flat entry (1 * 5 + 2) * 8 + 3 = 59.
    if (forward.ndim() != 3 || backward.ndim() != 3 || forward.shape(0) != backward.shape(0) ||
        forward.shape(1) != backward.shape(1) || forward.shape(2) != backward.shape(2) ||
        forward.shape(2) != apar_top.shape(1)) {
        throw py::value_error("EEM arrays must have matching shape [material, emission, excitation]");
    }

    MeshSifAssemblyRequest q;
    q.n_elements = static_cast<std::int32_t>(elements);
    q.n_materials = static_cast<std::int32_t>(forward.shape(0));
    q.n_excitation_bands = static_cast<std::int32_t>(apar_top.shape(1));
    q.n_emission_bands = static_cast<std::int32_t>(forward.shape(1));
    q.material_slots = span_of<std::int32_t>(material_slots);
    q.phi_f = span_of<float>(phi_f);
    q.apar_top = span_of<float>(apar_top);
    q.apar_bottom = span_of<float>(apar_bottom);
    q.forward_matrices = span_of<float>(forward);
    q.backward_matrices = span_of<float>(backward);
    q.validate();

    const MeshSifAssemblyResult result = run(q);
    py::dict payload;
    payload["normal_source"] = make_float32_array(result.normal_source);
    payload["reverse_source"] = make_float32_array(result.reverse_source);
    return bindings::make_payload_result(std::move(payload), result.execution);
}

}  // namespace orvik::process
