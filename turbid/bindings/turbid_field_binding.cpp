/*
 * Checks the arrays of a field lookup and packs fields, source results and residency into Python
 * dictionaries. A lookup has its points checked first, which fixes the row count that the optional
 * owner selectors must then match. The reporting functions share the helpers that copy one cell
 * member into a NumPy column and that write the counters, so the same keys appear in the debug and
 * residency dictionaries.
 */
#include "turbid/bindings/turbid_field_binding.h"

#include "turbid/bindings/sample_payload.h"
#include "core/unit_direction.h"

#include <cmath>
#include <stdexcept>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

using U64Array = bindings::CheckedArray<std::uint64_t, py::array::c_style | py::array::forcecast>;

py::tuple triple(const std::array<float, 3>& v) { return py::make_tuple(v[0], v[1], v[2]); }

// Gathers one value per cell, in cell order, into a new array that is independent of the field, so
// row i of every column describes the same cell. A field without cells gives an array of length
// zero.
template <class T, class F>
py::array_t<T> cell_column(const TurbidField& field, F member) {
    py::array_t<T> a(static_cast<py::ssize_t>(field.cells.size()));
    T* out = a.mutable_data();
    for (const TurbidFieldCell& cell : field.cells) *out++ = static_cast<T>(member(cell));
    return a;
}

// Writes straight into the caller's dictionary, so the counters stand beside its other keys and
// not in a nested one.
void put_counters(py::dict& d, const TurbidFieldCounters& c) {
    d["allocation_count"] = c.allocation_count;
    d["upload_count"] = c.upload_count;
    d["free_count"] = c.free_count;
    d["generation_count"] = c.generation_count;
    d["commit_count"] = c.commit_count;
    d["device_assembly_count"] = c.device_assembly_count;
    d["device_lookup_count"] = c.device_lookup_count;
}

}  // namespace

// The returned query points into both arrays without copying them, so they must outlive it; only
// the unit normals are its own. Rows are read as three consecutive floats.
TurbidFieldLookupQuery check_turbid_field_lookup_points(const TurbidFieldPoints& positions,
                                                        const TurbidFieldPoints& normals) {
    // The dimension count is tested first, since a one-dimensional array has no shape(1).
    const auto is_rows = [](const TurbidFieldPoints& a) { return a.ndim() == 2 && a.shape(1) == 3; };
    if (!is_rows(positions) || !is_rows(normals) || positions.shape(0) != normals.shape(0)) {
        throw std::invalid_argument("Turbid field lookup positions/normals must be matching [N,3] arrays");
    }
    TurbidFieldLookupQuery query{static_cast<std::size_t>(positions.shape(0)), positions.data(), normals.data(), {}};
    for (std::size_t i = 0; i < query.rows; ++i) {
        const float* p = query.positions + 3 * i;
        const float* n = query.given_normals + 3 * i;
        double length_squared = 0.0;
        for (int k = 0; k < 3; ++k) {
            if (!std::isfinite(p[k]) || !std::isfinite(n[k])) {
                throw std::invalid_argument("Turbid field lookup position/normal must be finite");
            }
            // Summed in double because a short float normal would vanish otherwise: a component of
            // 1e-30 squares to 1e-60, which is zero in float but positive in double. Large
            // components likewise do not overflow.
            length_squared += double(n[k]) * double(n[k]);
        }
        // All components are finite by now, so only a normal of three zeros ends here.
        if (!(length_squared > 0.0)) throw std::invalid_argument("Turbid field lookup normal must be non-zero");
    }
    // Left until every row has passed, so the finite and non-zero checks above report their own
    // messages first. The span covers all rows as one flat run, 3 * rows floats.
    query.unit_normals = unit_directions({query.given_normals, 3 * query.rows}, "normals");
    return query;
}

std::optional<std::vector<TurbidFieldOwnerSelector>> read_turbid_field_selectors(const py::object& owner_ids,
                                                                                 const py::object& medium_ids,
                                                                                 const py::object& aliases,
                                                                                 std::size_t rows) {
    // The three arrays go together: none given means a lookup without selectors, three give one
    // selector per row, and one or two are refused. With zero rows, three empty arrays give an
    // empty vector, which is distinct from no selectors.
    const int given = int(!owner_ids.is_none()) + int(!medium_ids.is_none()) + int(!aliases.is_none());
    if (given == 0) return std::nullopt;
    if (given != 3) {
        throw std::invalid_argument("Turbid field lookup selector requires owner, medium, and resolved alias arrays");
    }
    const U64Array owners = bindings::ensure_checked_array<std::uint64_t>(owner_ids);
    const U64Array media = bindings::ensure_checked_array<std::uint64_t>(medium_ids);
    const U64Array alias = bindings::ensure_checked_array<std::uint64_t>(aliases);
    if (!owners || !media || !alias) throw py::error_already_set();
    // One loop holds all three arrays to the query's row count, which makes the unchecked
    // data()[i] reads below stay in range.
    for (const U64Array* a : {&owners, &media, &alias}) {
        if (a->ndim() != 1 || static_cast<std::size_t>(a->shape(0)) != rows) {
            throw std::invalid_argument("Turbid field lookup selector arrays must match query count");
        }
    }
    std::vector<TurbidFieldOwnerSelector> selectors(rows);
    for (std::size_t i = 0; i < rows; ++i) selectors[i] = {owners.data()[i], media.data()[i], alias.data()[i]};
    return selectors;
}

py::dict turbid_field_debug_dict(const TurbidField& field, double integrated_source,
                                 const std::pair<std::vector<float>, std::vector<float>>& sources,
                                 const TurbidFieldResidencyReport& report) {
    // Decides below whether the passed sources are reported at all.
    const bool has_source = field.spectral_source_kind != 0;
    // Stays 0 when the report has no entry for this field.
    std::uint64_t generation = 0;
    for (const TurbidFieldResidency& entry : report.fields) {
        if (entry.field_id == field.field_id) generation = entry.buffer_generation_id;
    }
    py::dict d;
    d["cell_count"] = field.cells.size();
    // The cell's key member is published under the name morton_code, in 64 bits; the other columns
    // use 32.
    d["morton_code"] = cell_column<std::uint64_t>(field, [](const TurbidFieldCell& c) { return c.key; });
    d["parent_index"] = cell_column<std::uint32_t>(field, [](const TurbidFieldCell& c) { return c.parent; });
    d["depth"] = cell_column<std::uint32_t>(field, [](const TurbidFieldCell& c) { return c.depth; });
    d["sample_count"] = cell_column<std::uint32_t>(field, [](const TurbidFieldCell& c) { return c.sample_count; });
    d["owner_cell_offsets"] = numpy_copy_of(field.owner_cell_offsets);
    d["max_leaf_samples"] = field.max_leaf_samples;
    d["ancestor_fallback_count"] = field.ancestor_fallback_count;
    d["integrated_source"] = integrated_source;
    d["resident_bytes"] = field.resident_bytes;
    d["minimum_resident_bytes"] = field.minimum_resident_bytes;
    d["fallback_probe_position"] = triple(field.fallback_probe_position);
    d["fallback_probe_normal"] = triple(field.fallback_probe_normal);
    put_counters(d, report.counters);
    d["topology_source"] = field.topology_source;
    d["host_plan_cell_count"] = field.host_plan_cell_count;
    d["device_key_generation_count"] = field.device_key_generation_count;
    d["device_sort_count"] = field.device_sort_count;
    d["device_split_count"] = field.device_split_count;
    d["device_classify_invocation_count"] = field.device_classify_invocation_count;
    d["device_scan_invocation_count"] = field.device_scan_invocation_count;
    d["device_fill_invocation_count"] = field.device_fill_invocation_count;
    d["spectral_band_count"] = field.wavelengths.size();
    // Without a source the keys remain but hold empty arrays, whatever the caller passed in
    // sources, so readers can index them in either case.
    d["spectral_source_front"] = numpy_copy_of(has_source ? sources.first : std::vector<float>{});
    d["spectral_source_back"] = numpy_copy_of(has_source ? sources.second : std::vector<float>{});
    d["spectral_source_resident"] = has_source;
    // The comparison turns the stored number into a Python bool.
    d["device_spectral_source_required"] = field.device_spectral_source_required != 0;
    d["buffer_generation_id"] = generation;
    return d;
}

// Starts from the field token's dictionary and adds two keys; an entry already named workflow or
// state_token would be replaced. The state token is stored by reference, so a later change to that
// dictionary shows in the result.
py::dict turbid_source_result_dict(const TurbidFieldToken& token, std::uint8_t backend, const std::string& executor,
                                   const char* workflow, const py::dict& state_token) {
    py::dict d = turbid_field_token_dict(token, backend, executor);
    d["workflow"] = workflow;
    d["state_token"] = state_token;
    return d;
}

// Entries keep the report's order, each in a dictionary of its own. The counters follow at the top
// level beside "fields", also when no field is resident.
py::dict turbid_field_residency_dict(const TurbidFieldResidencyReport& report) {
    py::list fields;
    for (const TurbidFieldResidency& entry : report.fields) {
        py::dict f;
        f["field_id"] = entry.field_id;
        f["domain_id"] = entry.domain_id;
        f["field_revision"] = entry.field_revision;
        f["buffer_generation_id"] = entry.buffer_generation_id;
        fields.append(f);
    }
    py::dict d;
    d["fields"] = fields;
    put_counters(d, report.counters);
    return d;
}

}  // namespace orvik::turbid
