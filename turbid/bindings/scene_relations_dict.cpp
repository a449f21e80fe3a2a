/*
 * Reads a scene relation table from Python into native vectors and writes such a table out as
 * dictionaries. Reading takes owners, parts and then three arrays, checks the array shapes here
 * and leaves the remaining checks to validate() at the end. The two forms are not symmetric: the
 * written one has no contract revision, geometry arrays or part offsets, so it cannot be passed
 * back to the reader as it is.
 */
#include "turbid/bindings/scene_relations_dict.h"
#include "core/bindings/sequence_items.h"

#include "core/bindings/checked_array.h"
#include "core/bindings/request_keys.h"
#include "turbid/bindings/domain_request_reader.h"
#include "turbid/domain_view.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

template <class T>
using ForcedArray = bindings::CheckedArray<T, py::array::c_style | py::array::forcecast>;

// The key's value as a C-contiguous array of T; null when it cannot convert.
template <class T>
ForcedArray<T> read_array(const py::dict& d, const char* key) {
    return bindings::ensure_checked_array<T>(py::object(d[key]));
}

// A failed conversion leaves a null array, which is tested first because it has no shape to ask
// for. An empty table needs its columns too: (0, 2) passes for two columns, (0,) does not.
template <class T>
bool has_columns(const ForcedArray<T>& a, py::ssize_t columns) {
    return a && a.ndim() == 2 && a.shape(1) == columns;
}

template <class T>
std::vector<T> values_of(const ForcedArray<T>& a) {
    // Reading size() elements from one pointer relies on the contiguous row order that c_style
    // asks for. The copy is flat, so row i of an [n,3] array starts at element 3 * i, and it no
    // longer depends on the Python buffer.
    return std::vector<T>(a.data(), a.data() + a.size());
}

TurbidRelationPart read_part(const py::dict& d) {
    bindings::warn_unknown_request_keys(
        d, "Turbid scene relations part",
        {"part_id", "owner_id", "medium_id", "alias_medium_id", "domain_key", "backend_instance_id", "shift",
         "bounds_min", "bounds_max", "volume", "vertex_offset", "vertex_count", "triangle_offset", "triangle_count"});
    TurbidRelationPart p;
    p.part_id = read_key<std::uint64_t>(d, "part_id");
    p.owner_id = read_key<std::uint64_t>(d, "owner_id");
    p.medium_id = read_key<std::uint64_t>(d, "medium_id");
    // An integer is required here, so a part without an alias is given with kMissingStableId, the
    // value the writer turns into None.
    p.alias_medium_id = read_key<std::uint64_t>(d, "alias_medium_id");
    p.domain_key = read_key<std::uint64_t>(d, "domain_key");
    p.backend_instance_id = read_key<std::int32_t>(d, "backend_instance_id");
    // The shift and both bounds may be left out and then keep the values a new TurbidRelationPart
    // has; when given, each needs exactly three numbers.
    read_key_floats(d, "shift", p.shift);
    read_key_floats(d, "bounds_min", p.bounds_min);
    read_key_floats(d, "bounds_max", p.bounds_max);
    p.volume = read_key<double>(d, "volume");
    p.vertex_offset = read_key<std::uint64_t>(d, "vertex_offset");
    p.vertex_count = read_key<std::uint64_t>(d, "vertex_count");
    p.triangle_offset = read_key<std::uint64_t>(d, "triangle_offset");
    p.triangle_count = read_key<std::uint64_t>(d, "triangle_count");
    return p;
}

py::tuple tuple_of(const std::array<float, 3>& v) { return py::make_tuple(v[0], v[1], v[2]); }

}  // namespace

TurbidSceneRelations parse_turbid_scene_relations(const py::dict& relations) {
    bindings::warn_unknown_request_keys(
        relations, "Turbid scene relations",
        {"contract_revision", "relation_revision", "owners", "parts", "overlaps", "vertices", "triangles"});
    TurbidSceneRelations t;
    t.contract_revision = read_key<std::uint32_t>(relations, "contract_revision");
    t.relation_revision = read_key<std::uint64_t>(relations, "relation_revision");
    for (const py::object& item : bindings::sequence_items(py::sequence(py::object(relations["owners"])))) {
        const auto d = py::cast<py::dict>(item);
        bindings::warn_unknown_request_keys(d, "Turbid scene relations owner",
                                            {"owner_id", "instance_id", "model_id", "medium_id", "domain_key"});
        // The values are placed by position, so their order has to follow the members of
        // TurbidRelationOwner. All five reads have the same type, and a swapped pair would compile
        // without complaint.
        t.owners.push_back({read_key<std::uint64_t>(d, "owner_id"), read_key<std::uint64_t>(d, "instance_id"),
                            read_key<std::uint64_t>(d, "model_id"), read_key<std::uint64_t>(d, "medium_id"),
                            read_key<std::uint64_t>(d, "domain_key")});
    }
    for (const py::object& item : bindings::sequence_items(py::sequence(py::object(relations["parts"])))) {
        t.parts.push_back(read_part(py::cast<py::dict>(item)));
    }

    // The three arrays are fetched before a shape is checked, so a missing "triangles" key is
    // raised ahead of a badly shaped "overlaps".
    const auto overlaps = read_array<std::uint64_t>(relations, "overlaps");
    const auto vertices = read_array<float>(relations, "vertices");
    const auto triangles = read_array<std::uint32_t>(relations, "triangles");
    if (!has_columns(overlaps, 2)) throw std::invalid_argument("Turbid global overlaps must have [n,2] shape");
    const std::vector<std::uint64_t> pairs = values_of(overlaps);
    // Rows [[1, 2], [3, 4]] arrive as 1, 2, 3, 4, and k = 0 and 2 give the pairs (1, 2) and (3,
    // 4). Comparing k + 1 with the size also handles an empty table, where size() - 1 would wrap
    // around.
    for (std::size_t k = 0; k + 1 < pairs.size(); k += 2) t.overlaps.push_back({pairs[k], pairs[k + 1]});
    if (!has_columns(vertices, 3) || !has_columns(triangles, 3)) {
        throw std::invalid_argument("Turbid scene relation geometry must have [n,3] shapes");
    }
    t.vertices = values_of(vertices);
    t.triangles = values_of(triangles);
    // This has to come last, since it looks at the table once every part of it is filled; if it
    // throws, the caller gets no table.
    t.validate();
    return t;
}

py::dict turbid_scene_relations_dict(const TurbidSceneRelations& table) {
    py::list owners;
    for (const TurbidRelationOwner& o : table.owners) {
        // Each entry needs its own dictionary: the list stores references, so one shared
        // dictionary would show the last owner in every place.
        py::dict d;
        d["owner_id"] = o.owner_id;
        d["instance_id"] = o.instance_id;
        d["model_id"] = o.model_id;
        d["medium_id"] = o.medium_id;
        d["domain_key"] = o.domain_key;
        owners.append(d);
    }
    py::list parts;
    for (const TurbidRelationPart& p : table.parts) {
        py::dict d;
        d["part_id"] = p.part_id;
        d["owner_id"] = p.owner_id;
        d["medium_id"] = p.medium_id;
        // Both branches are wrapped as py::object because the conditional needs one common type,
        // which None and an integer object do not have.
        d["alias_medium_id"] =
            p.alias_medium_id == kMissingStableId ? py::object(py::none()) : py::object(py::int_(p.alias_medium_id));
        d["domain_key"] = p.domain_key;
        d["backend_instance_id"] = p.backend_instance_id;
        d["shift"] = tuple_of(p.shift);
        d["bounds_min"] = tuple_of(p.bounds_min);
        d["bounds_max"] = tuple_of(p.bounds_max);
        d["volume"] = p.volume;
        d["vertex_count"] = p.vertex_count;
        d["triangle_count"] = p.triangle_count;
        parts.append(d);
    }
    py::list overlaps;
    for (const TurbidRelationOverlap& o : table.overlaps)
        overlaps.append(py::make_tuple(o.first_medium_id, o.second_medium_id));
    py::dict d;
    d["relation_revision"] = table.relation_revision;
    d["owners"] = owners;
    d["parts"] = parts;
    d["overlaps"] = overlaps;
    return d;
}

}  // namespace orvik::turbid
