/*
 * Turns Python dictionaries into the request that the Turbid domain code reads. The converted
 * arrays and vectors are held in a TurbidDomainRequestInput whose view member points into them, so
 * they must stay alive and unresized as long as the view is used. parse_turbid_domain_request()
 * reads the configuration into a descriptor, passes its seed and budget with the quality word to
 * parse_turbid_sampling_request(), then puts the full descriptor into the result. Each
 * dictionary's keys go to a warning helper before its values are read.
 */
#include "turbid/bindings/domain_request_reader.h"
#include "core/bindings/sequence_items.h"

#include "core/bindings/array_extents.h"
#include "core/bindings/request_keys.h"
#include "turbid/leaf_area_sampling.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

namespace py = pybind11;

namespace orvik::turbid {

namespace {

// Extents of a converted array; none when the conversion failed.
std::span<const std::int64_t> extents_of(const py::array& a) {
    return a ? bindings::array_extents(a) : std::span<const std::int64_t>{};
}

// Throws pybind11's cast_error at the first item that does not fit an unsigned 64-bit integer,
// such as -1.
std::vector<std::uint64_t> read_ids(const py::sequence& seq) {
    std::vector<std::uint64_t> ids;
    for (const py::object& item : bindings::sequence_items(seq)) ids.push_back(py::cast<std::uint64_t>(item));
    return ids;
}

// Keys read with read_key_or, and property_ids, may be absent, and the component then keeps its
// own default. The other keys have no fallback here.
TurbidComponent read_component(const py::dict& d) {
    bindings::warn_unknown_request_keys(d, "Turbid domain component",
                                        {"instance_id", "model_id", "medium_id", "geometry_id", "object_to_world",
                                         "bounds_min", "bounds_max", "leaf_area_density", "leaf_length", "leaf_width",
                                         "sidedness", "leaf_angle_distribution", "closed_orientation", "property_ids"});
    TurbidComponent c;
    c.instance_id = read_key<std::uint64_t>(d, "instance_id");
    c.model_id = read_key<std::uint64_t>(d, "model_id");
    c.medium_id = read_key<std::uint64_t>(d, "medium_id");
    c.geometry_id = read_key<std::uint64_t>(d, "geometry_id");
    read_key_floats(d, "object_to_world", c.object_to_world);
    read_key_floats(d, "bounds_min", c.bounds_min);
    read_key_floats(d, "bounds_max", c.bounds_max);
    c.leaf_area_density = read_key<float>(d, "leaf_area_density");
    c.leaf_length = read_key<float>(d, "leaf_length");
    c.leaf_width = read_key<float>(d, "leaf_width");
    c.sidedness = read_key_or<std::uint8_t>(d, "sidedness", c.sidedness);
    c.leaf_angle_distribution =
        static_cast<std::uint8_t>(parse_leaf_angle_distribution(read_key<std::string>(d, "leaf_angle_distribution")));
    c.closed_orientation = read_key_or<std::int8_t>(d, "closed_orientation", c.closed_orientation);
    if (d.contains("property_ids")) {
        const std::vector<std::uint64_t> ids = read_ids(py::object(d["property_ids"]));
        // std::copy checks no bounds, so the count has to be accepted before the ids are written
        // into the component.
        check_turbid_property_id_count(ids.size());
        std::copy(ids.begin(), ids.end(), c.property_ids.begin());
    }
    return c;
}

}  // namespace

TurbidDomainDescriptor parse_turbid_domain_descriptor(const py::dict& config) {
    bindings::warn_unknown_request_keys(config, "Turbid sampling configuration",
                                        {"quality", "sample_budget", "seed", "orientation_theta_bins",
                                         "orientation_phi_bins", "max_samples_per_leaf_cell"});
    const std::string quality_text = read_key<std::string>(config, "quality");
    const auto sample_budget = read_key<std::uint32_t>(config, "sample_budget");
    const auto seed = read_key<std::uint64_t>(config, "seed");
    // A budget of 0 is replaced here by the default of the quality, for example 4096 for
    // "standard", so the returned descriptor holds the budget in effect.
    TurbidDomainDescriptor d =
        make_turbid_sampling_descriptor(parse_turbid_sampling_quality(quality_text), sample_budget, seed);
    d.orientation_theta_bins = read_key<std::uint32_t>(config, "orientation_theta_bins");
    d.orientation_phi_bins = read_key<std::uint32_t>(config, "orientation_phi_bins");
    d.max_samples_per_leaf_cell = read_key<std::uint32_t>(config, "max_samples_per_leaf_cell");
    // Comes after the bin counts and the cell maximum are overwritten, since the values to check
    // are those of the configuration, not the defaults.
    d.validate();
    return d;
}

// Fills the owning members first and takes the view's buffers last, because a pointer into a
// vector that still grows could dangle. The pointers outlast the return by value, as moving a
// vector keeps its storage.
TurbidDomainRequestInput parse_turbid_sampling_request(const py::dict& request, const std::string& quality,
                                                       std::uint64_t seed, std::uint32_t sample_budget,
                                                       std::uint64_t candidate_limit) {
    std::vector<std::string_view> known(std::begin(kTurbidBoundaryOffsetTableKeys),
                                        std::end(kTurbidBoundaryOffsetTableKeys));
    known.insert(known.end(),
                 {"components", "vertices", "triangles", "overlap_offsets", "overlap_medium_ids", "contract_revision",
                  "domain_key", "domain_revision", "geometry_revision", "transport_revision", "property_revision",
                  "illumination_revision", "microclimate_revision", "sampling_revision"});
    bindings::warn_unknown_request_keys(request, "Turbid domain", known);
    if (!request.contains("components") || !request.contains("vertices") || !request.contains("triangles")) {
        throw std::invalid_argument("Turbid sampling diagnostic requires components, vertices, and triangles");
    }
    TurbidDomainRequestInput in;
    // A value that does not convert gives a null array, which the shape
    // check refuses.
    in.vertices = bindings::ensure_checked_array<float>(py::object(request["vertices"]));
    in.triangles = bindings::ensure_checked_array<std::uint32_t>(py::object(request["triangles"]));
    // Must run before data() and shape(0) are used for the view below, since a null array has
    // neither.
    check_turbid_vertex_array_shape(extents_of(in.vertices));
    check_turbid_triangle_array_shape(extents_of(in.triangles));
    for (std::size_t t = 0; t < kTurbidBoundaryOffsetTableCount; ++t) {
        // The key is used as a C string from here on, so each entry of the table must have a null
        // character right after its text.
        const char* key = kTurbidBoundaryOffsetTableKeys[t].data();
        if (!request.contains(key)) continue;
        in.offset_tables[t] = bindings::ensure_checked_array<std::uint64_t>(py::object(request[key]));
        check_turbid_offset_table_shape(t, extents_of(*in.offset_tables[t]));
    }

    const py::sequence components = py::object(request["components"]);
    in.components.reserve(components.size());
    for (const py::object& item : bindings::sequence_items(components))
        in.components.push_back(read_component(py::cast<py::dict>(item)));
    // When no offsets are given, each component gets an empty range: two components give {0, 0,
    // 0}. The size comes from in.components, so the components have to be read first.
    in.overlap_offsets = request.contains("overlap_offsets") ? read_ids(py::object(request["overlap_offsets"]))
                                                             : std::vector<std::uint64_t>(in.components.size() + 1, 0);
    if (request.contains("overlap_medium_ids")) {
        in.overlap_medium_ids = read_ids(py::object(request["overlap_medium_ids"]));
    }

    TurbidDomainRequestView& v = in.view;
    v.view.contract_revision = read_key_or<std::uint32_t>(request, "contract_revision", kTurbidDomainContractRevision);
    // 0 stands for no key given; parse_turbid_domain_request() replaces it, whereas a direct
    // caller of this method gets the 0 back.
    v.domain_key = read_key_or<std::uint64_t>(request, "domain_key", 0);
    v.view.revisions.domain = read_key_or<std::uint64_t>(request, "domain_revision", 1);
    v.view.revisions.geometry = read_key_or<std::uint64_t>(request, "geometry_revision", 1);
    v.view.revisions.transport = read_key_or<std::uint64_t>(request, "transport_revision", 1);
    v.view.revisions.property = read_key_or<std::uint64_t>(request, "property_revision", 1);
    v.view.revisions.illumination = read_key_or<std::uint64_t>(request, "illumination_revision", 1);
    v.view.revisions.microclimate = read_key_or<std::uint64_t>(request, "microclimate_revision", 1);
    v.sampling_revision = read_key_or<std::uint64_t>(request, "sampling_revision", 1);

    v.descriptor = make_turbid_sampling_descriptor(parse_turbid_sampling_quality(quality), sample_budget, seed);
    v.view.components = buffer_of(in.components);
    v.view.overlap_offsets = buffer_of(in.overlap_offsets);
    v.view.overlap_medium_ids = buffer_of(in.overlap_medium_ids);
    v.vertices = {in.vertices.data(), static_cast<std::uint64_t>(in.vertices.shape(0))};
    v.triangles = {in.triangles.data(), static_cast<std::uint64_t>(in.triangles.shape(0))};
    for (std::size_t t = 0; t < kTurbidBoundaryOffsetTableCount; ++t) {
        if (const auto& table = in.offset_tables[t]) {
            v.offset_tables[t] = {table->data(), static_cast<std::uint64_t>(table->shape(0))};
        }
    }
    v.candidate_limit = checked_turbid_candidate_limit(candidate_limit);
    return in;
}

// The candidate limit follows the budget in the descriptor, not the raw one in config: "high" with
// a budget of 0 becomes 16384, and that number sets the limit and is passed on as an explicit
// budget.
TurbidDomainRequestInput parse_turbid_domain_request(const py::dict& config, const py::dict& request) {
    const TurbidDomainDescriptor descriptor = parse_turbid_domain_descriptor(config);
    const std::string quality = read_key<std::string>(config, "quality");
    TurbidDomainRequestInput in =
        parse_turbid_sampling_request(request, quality, descriptor.seed, descriptor.sample_budget,
                                      default_turbid_candidate_limit(descriptor.sample_budget));
    // The descriptor built from quality, budget and seed alone has default bin counts and cell
    // maximum; this brings in the ones from config.
    in.view.descriptor = descriptor;
    // A key of 0 written out in the request counts as absent too and is replaced.
    if (in.view.domain_key == 0) in.view.domain_key = private_turbid_domain_key(in.components);
    return in;
}

}  // namespace orvik::turbid
