/*
 * Turns a scene's meshes, instances, materials, media, sky and sensor into the flat tables that a
 * tracing run reads. Geometry edits go to the geometry store and clear the flags that mark the
 * tables and the accelerator as current. build() then compiles the materials, flattens the
 * geometry, builds the accelerator and computes the bounds, and tables() hands out borrowed
 * pointers to the results. Moving an instance takes a shorter path: the tables are patched in
 * place and the accelerator catches up at refit_ias(). Edits and builds are refused while a query
 * uses the scene, and check_settings() judges the separately made settings together.
 */
#include "core/scene/scene_description.h"

#include "core/material_compile.h"
#include "core/surface_model_id.h"
#include "core/unit_direction.h"
#include "core/value_text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvik {

// The mesh tables read the vertex, normal, texcoord and index vectors as flat
// arrays.
static_assert(sizeof(Float3) == 3 * sizeof(float) && sizeof(Float2) == 2 * sizeof(float));
static_assert(sizeof(Int3) == 3 * sizeof(int32_t));

// Flattens the geometry into one row per mesh, per instance and per instanced triangle. The mesh
// rows point into the vectors of `geometry` instead of copying them, so the result must not
// outlive that geometry or a change to those vectors. A mesh must have at least one vertex and one
// triangle, because front() is taken of both; normals and texcoords may be empty and then become
// null.
GeometryTables make_geometry_tables(const SceneGeometry& geometry, const std::string& label) {
    const auto& meshes = geometry.meshes();
    const auto& instances = geometry.instances();
    // Global primitive numbers are int32 everywhere downstream.
    uint64_t n_primitives = 0;
    for (const SceneInstance& instance : instances) {
        // Counted per instance, not per mesh: a mesh of 1000 triangles placed 3 times adds 3000.
        // The sum is 64-bit so that it can pass the int32 limit and still be compared with it.
        n_primitives += meshes[static_cast<size_t>(instance.mesh_id)].indices.size();
    }
    // Must come before the loops below, which add up first_primitive in int32 and would overflow
    // on a larger scene.
    if (n_primitives > static_cast<uint64_t>(INT32_MAX)) {
        throw std::overflow_error(label + ": the scene has more than 2147483647 instanced triangles");
    }

    GeometryTables tables;
    tables.meshes.reserve(meshes.size());
    for (size_t k = 0; k < meshes.size(); ++k) {
        const SceneMesh& mesh = meshes[k];
        MeshTable m;
        m.vertices = mesh.vertices.front().data();
        m.normals = mesh.normals.empty() ? nullptr : mesh.normals.front().data();
        m.texcoords = mesh.texcoords.empty() ? nullptr : mesh.texcoords.front().data();
        m.indices = mesh.indices.front().data();
        m.vertex_count = static_cast<int32_t>(mesh.vertices.size());
        m.triangle_count = static_cast<int32_t>(mesh.indices.size());
        m.material_id = mesh.material_id;
        m.face_normals = geometry.mesh_face_normals(k);
        tables.meshes.push_back(m);
    }
    tables.instances.reserve(instances.size());
    tables.instance_primitive_offsets.reserve(instances.size() + 1);
    // Primitive numbers index this list, so its order has to be instance by instance, and by
    // triangle within each instance. update_instance_transform relies on that when it rewrites the
    // rows from first_primitive onward.
    tables.triangles = collect_world_triangles(geometry);
    int32_t first_primitive = 0;
    for (const SceneInstance& instance : instances) {
        InstanceRecord record;
        std::copy(instance.transform.begin(), instance.transform.end(), record.transform);
        // The inverse is stored beside the transform so that both directions are at hand without
        // inverting again. Whoever changes one must change the other, as update_instance_transform
        // does.
        const Transform3x4 inverse = invert_transform(instance.transform);
        std::copy(inverse.begin(), inverse.end(), record.inverse);
        record.mesh_id = instance.mesh_id;
        record.material_id = meshes[static_cast<size_t>(instance.mesh_id)].material_id;
        record.first_primitive = first_primitive;
        tables.instances.push_back(record);
        tables.instance_primitive_offsets.push_back(first_primitive);
        first_primitive += static_cast<int32_t>(meshes[static_cast<size_t>(instance.mesh_id)].indices.size());
    }
    // One closing entry holds the total, so the triangles of instance i are always offsets[i] up
    // to, but not including, offsets[i + 1]. Instances of 12 and 2 triangles give 0, 12, 14. With
    // no instances the list is just 0.
    tables.instance_primitive_offsets.push_back(first_primitive);
    tables.primitive_areas.reserve(tables.triangles.size());
    tables.primitive_material_ids.reserve(tables.triangles.size());
    // Areas and material ids are repeated as plain arrays, index for index with the triangles, so
    // a reader that needs one of them does not have to step through whole triangle records.
    for (const WorldTriangle& t : tables.triangles) {
        tables.primitive_areas.push_back(t.area);
        tables.primitive_material_ids.push_back(t.material_id);
    }
    return tables;
}

// The label is copied into label_ and only then moved into primitive_inputs_. Members are
// initialised in the order of their declaration, so label_ has to stay declared before
// primitive_inputs_, or it would copy an emptied string.
SceneDescription::SceneDescription(std::string backend_label)
    : label_(backend_label), primitive_inputs_(std::move(backend_label)) {}

namespace {

[[noreturn]] void refuse_edit_in_use(const std::string& label) {
    throw std::runtime_error(label +
                             ": the scene is in use by a running query; it cannot be built or changed until the "
                             "query returns");
}

}  // namespace

// Refuses an edit when the call gate is held elsewhere or when queries are still counted as
// active; either one alone is enough. The methods here that change the scene call it before their
// first change, so a refused edit leaves the scene as it was.
void SceneDescription::require_unpinned() const {
    if (call_gate_.held_elsewhere() || active_queries_.load() > 0) refuse_edit_in_use(label_);
}

// Takes the call gate for one edit without waiting: if the gate cannot be entered at once, the
// constructor throws the same error as require_unpinned, and no EditTurn object comes into being.
SceneDescription::EditTurn::EditTurn(const SceneDescription& scene) : scene_(scene) {
    if (!scene_.call_gate_.try_enter()) refuse_edit_in_use(scene_.label_);
}

namespace {

[[noreturn]] void refuse_setting(const std::string& message) { throw std::invalid_argument(message); }

bool all_finite(const float* values, size_t count) {
    return std::all_of(values, values + count, [](float v) { return std::isfinite(v); });
}

// Checks that `blocks` blocks of `bands` values from `offset` lie in a
// non-empty table and, with `finite`, hold only finite values.
void check_spectral_block(const std::vector<float>& table, int32_t offset, int64_t blocks, int32_t bands, bool finite,
                          const std::string& what) {
    // A scene without spectral parameters runs only what reads none (the
    // four-component imager, geometry queries).
    if (table.empty()) return;
    // Widened to 64 bits so that neither this product nor offset + count below can wrap. A
    // negative band count is taken as 0. Three blocks of 5 bands from offset 10 need 15 values, so
    // the table must hold at least 25. With no blocks the count is 0, and an offset equal to the
    // table size still passes.
    const int64_t count = blocks * std::max(bands, 0);
    // An index past the table, as the Vulkan runs' own checks of the same blocks say (IndexError).
    if (offset < 0 || offset + count > static_cast<int64_t>(table.size())) {
        throw std::out_of_range(what + " spectral offset " + std::to_string(offset) + " with " + std::to_string(count) +
                                " values lies outside the spectral parameter table of " + std::to_string(table.size()) +
                                " values (" + std::to_string(bands) + " bands)");
    }
    // Runs only after the range test above, which is what makes the pointer and the count valid
    // here.
    if (finite && !all_finite(table.data() + offset, static_cast<size_t>(count))) {
        refuse_setting(what + " spectral values from offset " + std::to_string(offset) + " must be finite");
    }
}

// A repeated tile wraps every position of the scene into itself: one that
// is not wider than the spacing of floats at the scene's farthest
// coordinate (nor than the smallest normal float) has no position inside
// it, and every path would end at once.
void check_tile_holds_coordinates(float size, const char* name, const char* axis, float low, float high) {
    const float farthest = std::max(std::fabs(low), std::fabs(high));
    // The gap from the farthest coordinate to the next larger float. At 1000 it is 2^-14, about
    // 0.000061, so a tile must be wider than that. At 0 the gap is a subnormal number, and the
    // smallest normal float takes over as the bound.
    const float spacing = std::nextafter(farthest, std::numeric_limits<float>::infinity()) - farthest;
    const float bound = std::max(spacing, std::numeric_limits<float>::min());
    if (size > bound) return;
    char text[256];
    std::snprintf(text, sizeof(text),
                  "set_repetitive: the tile is too small to hold the scene's coordinates: %s = %.9g, must exceed "
                  "%.9g (the float spacing at %.9g, the scene's farthest %s, and at least the smallest normal float)",
                  name, static_cast<double>(size), static_cast<double>(bound), static_cast<double>(farthest), axis);
    refuse_setting(text);
}

// Refuses the values of a Lambertian or diffuse-transmitter material that
// make every evaluation of it invalid, so that it would render as black: a
// reflectance, transmittance or emissivity outside [0, 1], and, unless its
// energy policy rescales them, a reflectance plus transmittance above 1. The
// blocks must lie in the table.
void check_diffuse_optics(const std::vector<float>& table, const SceneMaterial& m, const std::string& what,
                          int32_t bands, bool thermal, int32_t energy_policy) {
    const bool lambertian = m.surface_model_id == kSurfaceLambertianId;
    const bool transmitter = m.surface_model_id == kSurfaceDiffuseTransmitterId;
    // In thermal mode only a Lambertian block is read: as its emissivity.
    if (!(lambertian || (transmitter && !thermal))) return;
    const std::string material =
        what + " (" + (lambertian ? "surface.lambertian" : "surface.diffuse_transmitter") + ") ";
    // Blocks lie one after another, each with one value per band. With offset 20 and 4 bands, band
    // 1 of block 2 is at 20 + 2 * 4 + 1 = 29. There is no range check here, so
    // check_spectral_block must already have passed for the same blocks.
    const auto value_at = [&](int block, int32_t band) {
        return table[static_cast<size_t>(m.spectral_offset) + static_cast<size_t>(block) * bands + band];
    };
    // The names follow the block order of a transmitter: front reflectance, back reflectance,
    // transmittance. A Lambertian material has block 0 only, which is named for what the current
    // mode reads it as.
    const char* names[] = {thermal ? "emissivity" : "reflectance", "back reflectance", "transmittance"};
    if (transmitter) names[0] = "front reflectance";
    const int blocks = transmitter ? 3 : 1;
    for (int block = 0; block < blocks; ++block) {
        for (int32_t band = 0; band < bands; ++band) {
            const float v = value_at(block, band);
            // Written as the condition to pass, so that a NaN, which fails both comparisons, is
            // refused as well.
            if (v >= 0.0f && v <= 1.0f) continue;
            refuse_setting(material + names[block] + " must lie in [0, 1]: band " + std::to_string(band) + " = " +
                           value_text(v) + " at spectral offset " +
                           std::to_string(m.spectral_offset + int64_t{block} * bands + band));
        }
    }
    // Past this point only a transmitter whose values are used as given remains. A Lambertian
    // material has no transmittance to add, and policy 1 rescales the pair.
    if (!transmitter || energy_policy == 1) return;
    // Front and back are each paired with the one shared transmittance, band by band. A
    // reflectance of 0.6 with a transmittance of 0.5 makes 1.1 and is refused, though each value
    // alone lies in [0, 1].
    for (int block = 0; block < 2; ++block) {
        for (int32_t band = 0; band < bands; ++band) {
            const float r = value_at(block, band);
            const float t = value_at(2, band);
            if (r + t <= 1.0f) continue;
            refuse_setting(material + names[block] +
                           " plus transmittance must not exceed 1 (energy_policy 1 rescales them): band " +
                           std::to_string(band) + " = " + value_text(r) + " + " + value_text(t));
        }
    }
}

}  // namespace

// Accepts -1 for "no instance" and otherwise 0 to instance_count - 1. In a scene without instances
// only -1 passes.
void check_optional_instance_id(const char* name, int32_t id, int32_t instance_count) {
    if (id < -1 || id >= instance_count) {
        refuse_setting(std::string(name) + " " + std::to_string(id) + " is neither -1 nor an instance (" +
                       std::to_string(instance_count) + " instances)");
    }
}

// Checks the settings as they stand now, in combination, because a later call can invalidate an
// earlier one: a new band count changes how many values every spectral offset must cover. The
// first violation throws, with std::out_of_range for a block outside the table and
// std::invalid_argument for the rest. Nothing is modified, so it can be called again after a
// correction.
void SceneDescription::check_settings() const {
    const std::vector<float>& table = materials_.spectral_parameters().values();
    const bool thermal = primitive_inputs_.thermal_mode();
    const float* sun = emitter_.direction;
    // An emitter whose direction was never given lights nothing and reads nothing.
    if (sun[0] != 0.0f || sun[1] != 0.0f || sun[2] != 0.0f) {
        // A NaN component compares unequal to 0, so it does enter this branch and is caught here.
        if (!all_finite(sun, 3)) refuse_setting("set_emitter: the sun direction must be finite");
        // The kernels know one emitter, the sun; another type would be lit as one.
        if (emitter_.type != 0) {
            refuse_setting("set_emitter: type " + std::to_string(emitter_.type) +
                           " is not an emitter type (0, the sun)");
        }
        check_spectral_block(table, emitter_.spectral_offset, 1, num_bands_, true, "set_emitter:");
    }
    {
        const RepetitionSettings& r = repetition_;
        if (r.num_repetitions < 0 || !std::isfinite(r.scene_x_size) || !std::isfinite(r.scene_y_size) ||
            r.scene_x_size < 0.0f || r.scene_y_size < 0.0f) {
            refuse_setting(
                "set_repetitive: the count must not be negative and the tile sizes must be finite and not negative");
        }
        // With no repetitions, or with a tile size of 0, the tile is not tested against the
        // coordinates. The bounds used are those of the last build or refit, the two places that
        // compute them.
        if (r.num_repetitions > 0 && r.scene_x_size > 0.0f && r.scene_y_size > 0.0f) {
            check_tile_holds_coordinates(r.scene_x_size, "scene_x_size", "x", bounds_min_[0], bounds_max_[0]);
            check_tile_holds_coordinates(r.scene_y_size, "scene_y_size", "y", bounds_min_[1], bounds_max_[1]);
        }
    }
    if (!std::isfinite(measurement_plane_height_)) refuse_setting("set_measurement_plane: the height must be finite");
    // Thermal emission is evaluated at one wavelength per band; the band
    // count may have changed since the wavelengths were set.
    const size_t wavelengths = primitive_inputs_.band_wavelengths().size();
    // A scene with 4 bands needs exactly 4 wavelengths in thermal mode; too many are refused just
    // like too few. Outside thermal mode the count is not compared.
    if (thermal && wavelengths != static_cast<size_t>(std::max(num_bands_, 0))) {
        refuse_setting("set_thermal_mode: thermal mode needs one wavelength per band; the scene has " +
                       std::to_string(num_bands_) + (num_bands_ == 1 ? " band and " : " bands and ") +
                       std::to_string(wavelengths) + (wavelengths == 1 ? " wavelength" : " wavelengths"));
    }
    // An offset of -1 means that this sky is not set. The three kinds are tested independently, so
    // more than one may be checked in the same call.
    if (sky_.isotropic_offset != -1)
        check_spectral_block(table, sky_.isotropic_offset, 1, num_bands_, true, "set_sky:");
    if (sky_.directional_offset != -1) {
        // The table holds 16 * 32 = 512 blocks of one value per band, so 4 bands need 2048 values
        // from the offset on.
        check_spectral_block(table, sky_.directional_offset, 16 * 32, num_bands_, true, "set_directional_sky:");
    }
    if (sky_.hosek_wilkie_offset != -1) {
        check_spectral_block(table, sky_.hosek_wilkie_offset, 10, num_bands_, true, "set_hw_sky:");
        if (!all_finite(sky_.hw_sun_direction.data(), 3))
            refuse_setting("set_hw_sky: the sun direction must be finite");
    }
    const auto& materials = materials_.table().materials();
    // A homogeneous medium's boundary is crossed, never shaded: its block may
    // hold anything.
    const auto bounds_homogeneous_medium = [this](size_t material) {
        // The medium ids may be fewer than the materials, for instance when materials were added
        // after the media were set. A material past their end counts as bounding no medium, and a
        // medium without a kind entry does not count as homogeneous.
        const std::vector<int32_t>& ids = media_.material_medium_ids();
        const std::span<const int32_t> kinds = media_.medium_kinds();
        const int32_t medium = material < ids.size() ? ids[material] : -1;
        return medium >= 0 && static_cast<size_t>(medium) < kinds.size() && kinds[medium] == kMediumKindHomogeneous;
    };
    for (size_t i = 0; i < materials.size(); ++i) {
        const SceneMaterial& m = materials[i];
        const std::string what = "add_material: material " + std::to_string(i);
        if (m.type == kMaterialRegisteredSurface) {
            // In thermal mode just the first block is read, so a material with several blocks
            // needs only that one to be in range and finite.
            const int32_t slots = thermal ? 1 : material_parameter_slot_count(m.type, m.surface_model_id);
            check_spectral_block(table, m.spectral_offset, slots, num_bands_, true, what);
            // The range test has just passed, which check_diffuse_optics depends on. An empty
            // table must be skipped explicitly, because check_spectral_block accepts it without
            // looking at the offset.
            if (!table.empty() && !bounds_homogeneous_medium(i)) {
                check_diffuse_optics(table, m, what, num_bands_, thermal, materials_.table().energy_policies()[i]);
            }
        } else {
            // With 0 blocks no values are required or read; the call only makes sure that the
            // offset lies between 0 and the table size.
            check_spectral_block(table, m.spectral_offset, 0, num_bands_, false, what);
        }
    }
    const auto material_count = static_cast<int64_t>(materials.size());
    const auto& meshes = geometry_.meshes();
    for (size_t i = 0; i < meshes.size(); ++i) {
        const int32_t id = meshes[i].material_id;
        // While the scene has no materials at all, any id from 0 up is accepted, so geometry can
        // be used without a material table. As soon as one material exists, every mesh must name
        // an existing one.
        if (id < 0 || (material_count > 0 && id >= material_count)) {
            refuse_setting("add_mesh: material_id " + std::to_string(id) + " of mesh " + std::to_string(i) +
                           " lies outside the material table of " + std::to_string(material_count) + " materials");
        }
    }
    check_instance_transforms();
    switch (sensor_.type) {
        case sensor_orthographic:
        case sensor_perspective:
        case sensor_pushbroom:
        case sensor_fisheye:
        case sensor_radiometer_cone: break;
        default:
            refuse_setting("set_sensor: type " + std::to_string(sensor_.type) +
                           " is not a camera model (0, 1, 3, 4 or 6)");
    }
    if (sensor_.width < 0 || sensor_.height < 0) refuse_setting("set_sensor: width and height must not be negative");
    // This has to come before the limit on the extents: a NaN compares false with `>` and would
    // slip through there.
    if (!all_finite(sensor_.cam_xform, 16) || !std::isfinite(sensor_.fov) || !std::isfinite(sensor_.ortho_width) ||
        !std::isfinite(sensor_.ortho_height)) {
        refuse_setting("set_sensor: cam_xform, fov, ortho_w and ortho_h must be finite");
    }
    // The photon grid's area and the power through it are products of the
    // extents: far past any scene, they would overflow.
    constexpr float kMaxSensorExtent = 1e12f;
    // Magnitudes are compared, so a negative extent is held to the same limit. Two extents of 1e12
    // multiply to 1e24, which leaves ample room below the single-precision maximum of about
    // 3.4e38.
    if (std::fabs(sensor_.ortho_width) > kMaxSensorExtent || std::fabs(sensor_.ortho_height) > kMaxSensorExtent) {
        refuse_setting("set_sensor: ortho_w and ortho_h must be at most 1e12");
    }
}

// Builds one sentence naming the materials that will render black in optical runs, or returns an
// empty string when there are none. A first pass marks the materials that instances really use; a
// second names the marked ones whose type has a registered surface to replace it. A material on a
// mesh without instances is therefore not reported, and nothing is thrown.
std::string SceneDescription::unshaded_surface_warning() const {
    const auto& materials = materials_.table().materials();
    const std::vector<int32_t>& medium_ids = media_.material_medium_ids();
    std::vector<bool> hit(materials.size(), false);
    for (const SceneInstance& instance : geometry_.instances()) {
        const int32_t id = geometry_.meshes()[static_cast<size_t>(instance.mesh_id)].material_id;
        // An id outside the table is passed over here, since this method only advises;
        // check_settings is the one that refuses it.
        if (id >= 0 && static_cast<size_t>(id) < hit.size()) hit[static_cast<size_t>(id)] = true;
    }
    std::string named;
    int count = 0;
    for (size_t i = 0; i < materials.size(); ++i) {
        const std::string_view surface = numbered_type_surface(materials[i].type);
        if (!hit[i] || surface.empty()) continue;
        // A medium's boundary is crossed, not shaded.
        const int32_t medium = i < medium_ids.size() ? medium_ids[i] : -1;
        // Any kind of medium exempts the material here, whereas check_settings exempts only
        // homogeneous ones from its optics test.
        if (medium >= 0 && medium < media_.size()) continue;
        ++count;
        named += (named.empty() ? "" : ", ") + ("material " + std::to_string(i)) + " (type " +
                 std::to_string(materials[i].type) + ", as \"" + std::string(surface) + "\")";
    }
    if (named.empty()) return {};
    return "optical runs scatter no light from the numbered material types: " + named +
           (count == 1 ? " absorbs all that reaches it; to shade it, add it as the registered surface named: "
                       : " absorb all that reaches them; to shade one, add it as the registered surface named: ") +
           "add_material(14, offset, scalar_params, energy_policy, surface_id)";
}

// Tests each instance in the order finite, within reach, invertible, and throws at the first
// failure. The order matters for the message: the reach sum means little with non-finite entries,
// so those are reported first.
void SceneDescription::check_instance_transforms() const {
    const auto& instances = geometry_.instances();
    for (size_t i = 0; i < instances.size(); ++i) {
        const Transform3x4& m = instances[i].transform;
        const std::string which = "add_instance: the transform of instance " + std::to_string(i);
        const TransformFault fault = transform_fault(m);
        if (fault == TransformFault::not_finite) refuse_setting(which + " must be finite");
        // Past this the squared edges behind areas, normals and distances
        // overflow in single precision.
        constexpr double kMaxWorldCoordinate = 1e9;
        const Float3& reach = geometry_.mesh_reach(static_cast<size_t>(instances[i].mesh_id));
        for (int row = 0; row < 3; ++row) {
            const float* r = m.data() + 4 * row;
            // Upper bound of the absolute world coordinate on this axis, taking reach as the
            // mesh's largest absolute coordinate along each of its own axes. A row of 2, 0, 0, 100
            // with a reach of 50 gives 2 * 50 + 100 = 200. Summing absolute values covers every
            // sign combination, and double precision keeps large float entries from overflowing
            // before the comparison.
            const double farthest = std::fabs(double{r[0]}) * reach[0] + std::fabs(double{r[1]}) * reach[1] +
                                    std::fabs(double{r[2]}) * reach[2] + std::fabs(double{r[3]});
            // The negated form also refuses a NaN sum, which `farthest > kMaxWorldCoordinate`
            // would let through.
            if (!(farthest <= kMaxWorldCoordinate)) refuse_setting(which + " places its mesh beyond 1e9 of the origin");
        }
        // A singular transform flattens its mesh (no area, no normal), and
        // no tracer can map a ray into it.
        if (fault == TransformFault::singular) refuse_setting(which + " must be invertible");
    }
}

void SceneDescription::require_built() const {
    if (!built_) throw std::runtime_error(label_ + ": build the scene before tracing rays");
}

// Called after each change to the set of meshes or instances, which shifts counts and primitive
// offsets. All three flags fall together, so build_reuse_geometry and refit_ias both refuse until
// build() has run. Pending transforms stay listed until build() clears them.
void SceneDescription::mark_geometry_changed() {
    built_ = false;
    geometry_tables_current_ = false;
    accelerated_geometry_current_ = false;
}

// The flags are cleared only after the geometry has accepted the mesh, so if it throws, the built
// state is left as it was. The other methods that add geometry follow the same order.
uint32_t SceneDescription::add_mesh(std::vector<Float3> vertices, std::vector<Float3> normals,
                                    std::vector<Int3> indices, int32_t material_id, std::vector<Float2> texcoords) {
    require_unpinned();
    const uint32_t id = geometry_.add_mesh(std::move(vertices), std::move(normals), std::move(indices), material_id,
                                           std::move(texcoords));
    mark_geometry_changed();
    return id;
}

int32_t SceneDescription::add_instance(int32_t mesh_id, float x, float y, float z, float scale) {
    require_unpinned();
    const int32_t id = geometry_.add_instance(mesh_id, x, y, z, scale);
    mark_geometry_changed();
    return id;
}

int32_t SceneDescription::add_instance_xform(int32_t mesh_id, const float* transform) {
    require_unpinned();
    const int32_t id = geometry_.add_instance_xform(mesh_id, transform);
    mark_geometry_changed();
    return id;
}

int64_t SceneDescription::add_instances_xform(int32_t mesh_id, const float* transforms, uint64_t n) {
    // An empty batch skips both the check for running queries and the invalidation, so it neither
    // fails during a query nor forces a rebuild.
    if (n == 0) return geometry_.add_instances_xform(mesh_id, transforms, n);
    require_unpinned();
    const int64_t first = geometry_.add_instances_xform(mesh_id, transforms, n);
    mark_geometry_changed();
    return first;
}

// Clears the built state whatever the count, even when it equals the present number of instances.
void SceneDescription::truncate_instances(size_t count) {
    require_unpinned();
    geometry_.truncate_instances(count);
    mark_geometry_changed();
}

// Moves one instance without unbuilding the scene. The geometry store and, when current, the flat
// tables take the new transform at once; the accelerator and the scene bounds keep the old one
// until refit_ias(). If the tables are not current there is nothing to patch, because they will be
// remade from the geometry store.
void SceneDescription::update_instance_transform(int32_t id, const Transform3x4& transform) {
    if (id < 0 || static_cast<size_t>(id) >= geometry_.instance_count()) {
        throw std::runtime_error("update_instance_transform: id out of range");
    }
    require_unpinned();
    const auto index = static_cast<size_t>(id);
    geometry_.set_instance_transform(index, transform);
    if (geometry_tables_current_) {
        InstanceRecord& record = geometry_tables_.instances[index];
        std::copy(transform.begin(), transform.end(), record.transform);
        const Transform3x4 inverse = invert_transform(transform);
        std::copy(inverse.begin(), inverse.end(), record.inverse);
        const SceneMesh& mesh = geometry_.meshes()[static_cast<size_t>(record.mesh_id)];
        for (size_t t = 0; t < mesh.indices.size(); ++t) {
            // The instance's triangles fill consecutive rows: with first_primitive 12, its
            // triangle 3 is row 15. Moving an instance changes neither triangle counts nor
            // materials, so offsets and material ids stay valid.
            const auto p = static_cast<size_t>(record.first_primitive) + t;
            geometry_tables_.triangles[p] = world_triangle(mesh, transform, id, t);
            geometry_tables_.primitive_areas[p] = geometry_tables_.triangles[p].area;
        }
    }
    // An accelerator reads an instance's transform while traversing, so it
    // takes the new one only at refit_ias, together with new bounds.
    if (accelerated_geometry_current_) pending_transforms_.push_back(index);
}

// The direction is normalised before emitter_ is touched, so a direction refused at that step
// leaves the previous emitter in place. The type and the spectral offset are stored unchecked;
// check_settings judges them later, against the table and band count of that moment.
void SceneDescription::set_emitter(int32_t type, const Float3& direction, int32_t spectral_offset) {
    require_unpinned();
    // The kernels read the emitter as a unit vector; a zero one would be no sun.
    const Direction3 sun = unit_direction(direction.data(), "set_emitter: the sun direction");
    emitter_ = SceneEmitter{};
    emitter_.type = type;
    std::copy(sun.begin(), sun.end(), emitter_.direction);
    emitter_.spectral_offset = spectral_offset;
}

// Changes the direction alone; type and spectral offset remain those of the last set_emitter, or
// the defaults if there was none.
void SceneDescription::update_emitter_direction(const Float3& direction) {
    require_unpinned();
    const Direction3 sun = unit_direction(direction.data(), "update_emitter_direction: the sun direction");
    std::copy(sun.begin(), sun.end(), emitter_.direction);
}

void SceneDescription::set_hw_sky(int32_t spectral_offset, float sun_x, float sun_y, float sun_z) {
    require_unpinned();
    const float given[3] = {sun_x, sun_y, sun_z};
    const Direction3 sun = unit_direction(given, "set_hw_sky: the sun direction");
    sky_.set_hosek_wilkie(spectral_offset, sun[0], sun[1], sun[2]);
}

// The number of materials passed on is the one at this moment. Materials added afterwards have no
// entry in the medium ids, and the readers in this class treat them as bounding no medium.
void SceneDescription::set_optical_turbid_media(std::span<const float> leaf_area_density,
                                                std::span<const int32_t> leaf_angle_types,
                                                std::span<const int32_t> orientations,
                                                std::span<const float> leaf_characteristic_lengths,
                                                std::span<const int32_t> material_medium_ids) {
    // A running query's filter reads the medium table.
    require_unpinned();
    media_.set_optical_turbid_media(leaf_area_density, leaf_angle_types, orientations, leaf_characteristic_lengths,
                                    material_medium_ids, materials_.table().size());
}

void SceneDescription::set_homogeneous_medium(int32_t medium, int32_t spectral_offset, float temperature,
                                              float extinction_majorant, float maximum_scattering) {
    require_unpinned();
    media_.set_homogeneous_medium(medium, spectral_offset, temperature, extinction_majorant, maximum_scattering);
}

// Compiles into a separate result first and commits it afterwards, so a failing compile leaves the
// earlier tables in place and the dirty flag untouched. The fields are registered while `compiled`
// still owns them, since commit() takes it over. The revision is read after that registration, so
// a change of revision caused by registering counts as already compiled and does not trigger
// another compile.
void SceneDescription::compile_material_tables() {
    CompiledMaterialTables compiled = materials_.compile(num_bands_, primitive_inputs_.thermal_mode());
    primitive_inputs_.register_process_fields(compiled.fields);
    materials_.commit(std::move(compiled));
    compiled_process_field_revision_ = primitive_inputs_.process_field_revision();
    compiled_thermal_mode_ = primitive_inputs_.thermal_mode();
    material_tables_dirty_ = false;
    ++material_compile_count_;
}

// Recompiles only when something the compiled tables depend on has moved: the dirty flag, the
// revision of the process fields or the thermal mode. Returns true when the tables were compiled
// anew, so a caller that keeps copies of them knows to renew those.
bool SceneDescription::refresh_material_tables() {
    if (!material_tables_dirty_ && compiled_process_field_revision_ == primitive_inputs_.process_field_revision() &&
        compiled_thermal_mode_ == primitive_inputs_.thermal_mode()) {
        return false;
    }
    compile_material_tables();
    return true;
}

// Full rebuild. The geometry tables are finished before build_accelerator() runs, and since the
// accelerator is then made from the current transforms, the pending ones can be dropped. The
// geometry revision goes up only after the bounds are computed, so a new number stands for a
// completed geometry.
void SceneDescription::build() {
    require_unpinned();
    // Unbuilt until every step has succeeded: a failure must not leave a
    // scene that claims to be built on half-made tables.
    built_ = false;
    compile_material_tables();
    geometry_tables_ = make_geometry_tables(geometry_, label_);
    geometry_tables_current_ = true;
    build_accelerator();
    pending_transforms_.clear();
    accelerated_geometry_current_ = true;
    compute_scene_bounds();
    ++geometry_build_revision_;
    built_ = true;
}

// Recompiles the materials over unchanged geometry. It asks for a current accelerator and not for
// built_, because clear_for_reuse() clears built_ on purpose while keeping the accelerator.
// Bounds, pending transforms and the geometry revision are left alone.
void SceneDescription::build_reuse_geometry() {
    require_unpinned();
    if (!accelerated_geometry_current_) {
        throw std::runtime_error("build_reuse_geometry: no " + label_ +
                                 " scenes for the current geometry. Call build() first.");
    }
    reuse_accelerator();
}

void SceneDescription::reuse_accelerator() {
    require_unpinned();
    // Cleared first so that a compile that throws leaves the scene unbuilt, and require_built()
    // then refuses to trace.
    built_ = false;
    compile_material_tables();
    built_ = true;
}

// Empties the material side (emitter, sky, materials, media, field program, bands and thermal
// modes) so that a new one can be set over the same geometry. Meshes, instances, sensor,
// repetition and measurement plane are not touched, and the geometry flags keep their values,
// which lets build_reuse_geometry() follow directly.
void SceneDescription::clear_for_reuse() {
    require_unpinned();
    emitter_ = SceneEmitter{};
    sky_ = SkySettings{};
    materials_.clear();
    material_tables_dirty_ = true;
    media_.clear();
    field_program_.clear();
    num_bands_ = 0;
    // The thermal settings belong to the material side; the per-primitive and
    // per-instance inputs and the process StateField table stay.
    primitive_inputs_.reset_modes();
    primitive_inputs_.reset_process_descriptor_base();
    // The compiled material side went with the materials: no run before the
    // next build (build_reuse_geometry reuses the kept accelerators).
    built_ = false;
}

// Brings the accelerator and the bounds up to date after update_instance_transform. Adding or
// removing geometry clears built_, so such a change needs build() and cannot be refitted.
void SceneDescription::refit_ias() {
    require_unpinned();
    if (!built_) throw std::runtime_error("refit_ias: scene not built. Call build() first.");
    commit_refit();
}

void SceneDescription::commit_refit() {
    require_unpinned();
    // The pending list is cleared only after this returns. If the refit throws, the moved
    // instances are still listed for another attempt.
    refit_accelerator(pending_transforms_);
    pending_transforms_.clear();
    compute_scene_bounds();
    ++geometry_build_revision_;
    built_ = true;
}

// Computes the world box of all instances by one of two rules. instanced_vertices transforms every
// vertex and is tight; the other transforms the eight corners of the mesh's own box, which can be
// larger under rotation. A diamond with its points at 1 on the x and y axes, turned by 45 degrees,
// reaches 0.707 by its vertices but 1.414 by its box corners.
void SceneDescription::compute_scene_bounds() {
    const auto& meshes = geometry_.meshes();
    const auto& instances = geometry_.instances();
    // Without instances the box collapses to the origin, so the inverted starting values below
    // never reach a reader.
    if (instances.empty()) {
        bounds_min_ = {0, 0, 0};
        bounds_max_ = {0, 0, 0};
        return;
    }
    // Starts inside out, so the first point sets both ends. The 1e30 lies far beyond the 1e9 that
    // check_instance_transforms allows.
    Float3 lo{1e30f, 1e30f, 1e30f};
    Float3 hi{-1e30f, -1e30f, -1e30f};
    for (const SceneInstance& instance : instances) {
        const SceneMesh& mesh = meshes[static_cast<size_t>(instance.mesh_id)];
        if (bounds_rule_ == BoundsRule::instanced_vertices) {
            for (const Float3& v : mesh.vertices) {
                const Float3 w = transform_point(instance.transform, v);
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], w[k]);
                    hi[k] = std::max(hi[k], w[k]);
                }
            }
            continue;
        }
        Float3 box_lo = mesh.vertices[0];
        Float3 box_hi = mesh.vertices[0];
        for (const Float3& v : mesh.vertices) {
            for (int k = 0; k < 3; ++k) {
                box_lo[k] = std::min(box_lo[k], v[k]);
                box_hi[k] = std::max(box_hi[k], v[k]);
            }
        }
        for (int corner = 0; corner < 8; ++corner) {
            // Each bit of the corner number picks the low or high end of one axis: corner 5,
            // binary 101, takes high x, low y and high z.
            const Float3 p{(corner & 1) ? box_hi[0] : box_lo[0], (corner & 2) ? box_hi[1] : box_lo[1],
                           (corner & 4) ? box_hi[2] : box_lo[2]};
            const Float3 w = transform_point(instance.transform, p);
            for (int k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], w[k]);
                hi[k] = std::max(hi[k], w[k]);
            }
        }
    }
    bounds_min_ = lo;
    bounds_max_ = hi;
}

// Remakes the flat tables on demand when geometry has changed since they were made, even on an
// unbuilt scene. It leaves built_ alone, so the tables being current does not mean that the scene
// can be traced.
const GeometryTables& SceneDescription::current_geometry_tables() const {
    if (!geometry_tables_current_) {
        geometry_tables_ = make_geometry_tables(geometry_, label_);
        geometry_tables_current_ = true;
    }
    return geometry_tables_;
}

// Returns a copy that works before build() too. After update_instance_transform it already shows
// the new areas, while the accelerator still waits for its refit.
std::vector<float> SceneDescription::get_primitive_areas() const { return current_geometry_tables().primitive_areas; }

std::vector<int32_t> SceneDescription::get_primitive_mat_ids() const {
    return current_geometry_tables().primitive_material_ids;
}

WallDistance SceneDescription::repetitive_wall_distance(Vec3f origin, Vec3f direction) const {
    const float o[3] = {origin.x, origin.y, origin.z};
    const float d[3] = {direction.x, direction.y, direction.z};
    // The qualifier is needed: inside the class the plain name finds this member function and
    // hides the free one.
    return orvik::repetitive_wall_distance(repetition_.scene_x_size, repetition_.scene_y_size, o, d);
}

// Gathers a view of the whole scene for one run. Arrays are passed as pointers and counts into
// this object's own storage, so the view is good only while the scene lives and is not changed;
// small settings such as the sensor and the bounds are copied in. Nothing is compiled or rebuilt
// here, so the compiled part shows whatever was last committed.
SceneTables SceneDescription::tables() const {
    SceneTables t;
    t.turbid = &turbid_;
    const MaterialTable& table = materials_.table();
    t.materials = table.materials().data();
    t.material_count = static_cast<int32_t>(table.size());
    const auto& params = materials_.spectral_parameters().values();
    t.spectral_params = params.data();
    t.spectral_param_count = static_cast<int64_t>(params.size());
    t.compiled.fields = materials_.property_fields().data();
    t.compiled.field_count = static_cast<int32_t>(materials_.property_fields().size());
    t.compiled.surface_closures = materials_.surface_closures().data();
    t.compiled.surface_closure_count = static_cast<int32_t>(materials_.surface_closures().size());
    t.compiled.thermal_closures = materials_.thermal_closures().data();
    t.compiled.thermal_closure_count = static_cast<int32_t>(materials_.thermal_closures().size());
    const TextureRegistry& textures = materials_.textures();
    t.compiled.textures.resources = textures.resources().data();
    t.compiled.textures.resource_count = static_cast<int32_t>(textures.size());
    t.compiled.textures.values = textures.values().data();
    t.compiled.textures.value_count = static_cast<int64_t>(textures.values().size());
    t.compiled.textures.wavelengths = textures.wavelengths().data();
    t.compiled.textures.wavelength_count = static_cast<int64_t>(textures.wavelengths().size());
    t.compiled.textures.validity = textures.validity().data();
    t.compiled.textures.validity_count = static_cast<int64_t>(textures.validity().size());
    const turbid::StateFieldRegistry& registry = primitive_inputs_.process_table().registry();
    t.compiled.state_fields.resources = registry.resources().data();
    t.compiled.state_fields.resource_count = static_cast<int32_t>(registry.resources().size());
    t.compiled.state_fields.values = registry.values().data();
    t.compiled.state_fields.value_count = static_cast<int64_t>(registry.values().size());
    t.compiled.band_count = num_bands_;
    t.compiled.band_wavelengths_nm = primitive_inputs_.band_wavelengths().data();
    t.compiled.band_wavelength_count = static_cast<int32_t>(primitive_inputs_.band_wavelengths().size());

    t.emission_mode = primitive_inputs_.emission_mode();
    const auto& temperatures = primitive_inputs_.primitive_temperatures();
    // data() of an empty vector need not be null, so null is set explicitly and a reader can test
    // the pointer alone.
    t.primitive_temperatures = temperatures.empty() ? nullptr : temperatures.data();
    t.primitive_temperature_count = static_cast<int64_t>(temperatures.size());
    const auto& emissivities = primitive_inputs_.primitive_emissivities();
    t.primitive_emissivities = emissivities.empty() ? nullptr : emissivities.data();
    t.primitive_emissivity_count = static_cast<int64_t>(emissivities.size());
    const auto& sided = primitive_inputs_.primitive_sif_spectra_sided();
    t.sided_sif_spectra = sided.empty() ? nullptr : sided.data();
    t.sided_sif_spectrum_count = static_cast<int64_t>(sided.size());
    t.sif_bands = primitive_inputs_.n_sif_bands();
    t.fluorescence_matrix_set_id = primitive_inputs_.fluorescence_matrix_set_id();
    std::copy(primitive_inputs_.process_field_rows().begin(), primitive_inputs_.process_field_rows().end(),
              t.process_field_rows);
    const InstanceTurbidThermalState& thermal = primitive_inputs_.instance_turbid_thermal_state();
    const size_t n = thermal.temperature_sunlit_k.size();
    // The four arrays are read with one shared count, so they are handed over only when all have
    // the same length. Otherwise instance_thermal keeps its default value.
    if (n > 0 && thermal.temperature_shaded_k.size() == n && thermal.sunlit_fraction.size() == n &&
        thermal.emissivity.size() == n) {
        t.instance_thermal = {thermal.temperature_sunlit_k.data(), thermal.temperature_shaded_k.data(),
                              thermal.sunlit_fraction.data(), thermal.emissivity.data(), static_cast<int64_t>(n)};
    }
    const std::vector<float>& base = primitive_inputs_.instance_sif_spectra();
    // The additional source fields are passed on only together with base spectra; without those
    // the whole instance_sif view stays at its default.
    if (!base.empty()) {
        InstanceSifView& v = t.instance_sif;
        v.base = base.data();
        v.base_count = static_cast<int64_t>(base.size());
        v.instances = num_instances();
        const InstanceSifSourceFields& f = primitive_inputs_.instance_sif_source_fields();
        // Taking the pointer by reference as `const auto*&` lets one lambda fill views of
        // different element types. As above, an empty vector becomes a null pointer with count 0.
        const auto set = [](const auto& values, const auto*& data, int64_t& count) {
            data = values.empty() ? nullptr : values.data();
            count = static_cast<int64_t>(values.size());
        };
        set(f.spatial_spectra, v.spatial, v.spatial_count);
        set(f.orientation_spectra, v.orientation, v.orientation_count);
        set(f.joint_spectra, v.joint, v.joint_count);
        set(f.direct_joint_spectra, v.direct_joint, v.direct_joint_count);
        set(f.bounds_min, v.bounds_min, v.bounds_min_count);
        set(f.bounds_max, v.bounds_max, v.bounds_max_count);
        set(f.grid_dims, v.grid_dims, v.grid_dims_count);
        v.stride = f.spatial_cell_stride;
        v.theta_bins = f.orientation_theta_bins;
        v.phi_bins = f.orientation_phi_bins;
    }

    t.emitter = emitter_;
    t.sky = sky_;
    t.sensor = sensor_;
    t.terrain_following = terrain_following_;
    t.repetition = repetition_;
    t.measurement_plane_height = measurement_plane_height_;
    t.bounds_min = bounds_min_;
    t.bounds_max = bounds_max_;

    t.media = media_.records().data();
    t.medium_count = media_.size();
    t.material_medium_ids = media_.material_medium_ids().data();
    t.material_medium_id_count = static_cast<int32_t>(media_.material_medium_ids().size());

    // Geometry rows are given out only for a built scene with current tables; otherwise their
    // pointers and counts keep their defaults. After clear_for_reuse() they are therefore absent
    // until the next build, though the tables themselves still exist.
    if (built_ && geometry_tables_current_) {
        const GeometryTables& g = geometry_tables_;
        t.meshes = g.meshes.data();
        t.mesh_count = static_cast<int32_t>(g.meshes.size());
        t.instances = g.instances.data();
        t.instance_count = static_cast<int32_t>(g.instances.size());
        t.instance_primitive_offsets = g.instance_primitive_offsets.data();
        t.triangles = g.triangles.data();
        t.primitive_areas = g.primitive_areas.data();
        t.primitive_material_ids = g.primitive_material_ids.data();
        t.primitive_count = static_cast<int32_t>(g.triangles.size());
    }
    return t;
}

}  // namespace orvik
