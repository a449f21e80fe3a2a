/*
 * Checks the inputs of a microwave run and works out which placed crown meshes face inward. The
 * checks share no state and answer a bad value with std::invalid_argument, so they can run in any
 * order. The winding search goes in two steps: mesh_winding signs each crown mesh in its own
 * coordinates, then inward_crown_instances combines that sign with each instance's transform.
 */
#include "core/microwave_request.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/device/vec3.h"
#include "core/require_finite.h"
#include "core/scene/instance_transform.h"
#include "core/unit_direction.h"
#include "core/value_text.h"
#include "turbid/closed_boundary.h"

namespace orvik {

// A NaN compares false on both lines and passes, so the caller's finite and positive check has to
// come first.
void check_microwave_frequency_range(float frequency_hz) {
    if (frequency_hz > kMaxMicrowaveFrequency) throw std::invalid_argument("frequency must be at most 1e20 Hz");
    if (frequency_hz < kMinMicrowaveFrequency) throw std::invalid_argument("frequency must be at least 1e6 Hz");
}

void check_microwave_atmosphere(float air_temperature, float atmosphere_tau, std::string_view prefix) {
    // Finiteness is settled for both values before the upper limits are compared, because a NaN
    // would slip through those comparisons.
    const auto physical = [](float v) { return std::isfinite(v) && v >= 0.0f; };
    if (!physical(air_temperature) || !physical(atmosphere_tau)) {
        throw std::invalid_argument(std::string(prefix) +
                                    "air_temperature and atmosphere_tau must be finite and not negative");
    }
    if (air_temperature > kMaxMicrowaveAirTemperature) {
        throw std::invalid_argument(std::string(prefix) + "air_temperature must be at most 1e20");
    }
    if (atmosphere_tau > kMaxMicrowaveAtmosphereTau) {
        throw std::invalid_argument(std::string(prefix) + "atmosphere_tau must be at most 40");
    }
}

// The stride must be at least 3, since three values are read from each row start and a stride of 0
// would never advance. Only whole origin rows are visited: 14 values at stride 6 give rows at 0
// and 6.
void require_microwave_rays(std::span<const float> origins, std::span<const float> directions, std::size_t stride,
                            std::string_view prefix) {
    const std::string name(prefix);
    // Only the values the walk reads: a row's padding is the caller's.
    for (std::size_t i = 0; i + stride <= origins.size(); i += stride) {
        require_finite(origins.data() + i, 3, name + "origins");
    }
    require_normalisable_directions(directions, stride, name + "directions");
}

std::string unused_vegetation_albedo_warning(std::size_t vegetation, float albedo, bool has_mueller_table) {
    if (albedo == 0.0f || has_mueller_table) return {};
    return "microwave vegetation material " + std::to_string(vegetation) + " has single-scattering albedo " +
           value_text(albedo) +
           " and no Mueller table: its albedo is not used without a Mueller table (the crown attenuates and emits "
           "as one of albedo 0)";
}

namespace {

// +1 or -1: the sign of the mesh's signed volume; 0 when it encloses none.
int mesh_winding(const SceneMesh& mesh) {
    turbid::BoundaryShell shell;
    double area2 = 0.0;  // twice the area
    for (const Int3& tri : mesh.indices) {
        Vec3f v[3];
        for (int k = 0; k < 3; ++k) {
            const Float3& p = mesh.vertices[static_cast<std::size_t>(tri[k])];
            v[k] = Vec3f{p[0], p[1], p[2]};
        }
        shell.add_triangle(v[0], v[1], v[2]);
        // Widening to double before subtracting keeps the digits of short edges on a mesh that
        // lies far from its origin.
        const double e1[3] = {double(v[1].x) - v[0].x, double(v[1].y) - v[0].y, double(v[1].z) - v[0].z};
        const double e2[3] = {double(v[2].x) - v[0].x, double(v[2].y) - v[0].y, double(v[2].z) - v[0].z};
        const double c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        // The cross product's length is twice the triangle's area, so its half is left to the
        // threshold below.
        area2 += std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
    }
    // volume6 / 6 against 1e-6 x area2 / 2 x extent.
    const double floor = 3e-6 * area2 * shell.largest_extent();
    // Written as a negated "greater than" so that a NaN volume or floor, or a volume equal to the
    // floor, also counts as enclosing nothing.
    if (!(std::abs(shell.volume6) > floor)) return 0;
    return shell.volume6 > 0.0 ? 1 : -1;
}

}  // namespace

// The answer is per instance rather than per mesh, since one mesh may be placed both plain and
// mirrored.
std::vector<std::uint8_t> inward_crown_instances(const SceneGeometry& geometry,
                                                 std::span<const std::uint8_t> crown_materials) {
    const auto crown = [&](int32_t material) {
        return material >= 0 && static_cast<std::size_t>(material) < crown_materials.size() &&
               crown_materials[static_cast<std::size_t>(material)] != 0;
    };
    // Each placed crown mesh's winding, found once however often it is
    // placed (2: not found yet).
    std::vector<int> windings(geometry.mesh_count(), 2);
    std::vector<std::uint8_t> inward(geometry.instance_count(), 0);
    for (std::size_t i = 0; i < inward.size(); ++i) {
        const SceneInstance& instance = geometry.instances()[i];
        const auto m = static_cast<std::size_t>(instance.mesh_id);
        const SceneMesh& mesh = geometry.meshes()[m];
        // Skipping here, before the winding is looked up, lets flat meshes of other materials
        // through without an error.
        if (!crown(mesh.material_id)) continue;
        if (windings[m] == 2) windings[m] = mesh_winding(mesh);
        const int winding = windings[m];
        if (winding == 0) {
            throw std::invalid_argument("microwave crown mesh encloses no volume: mesh " + std::to_string(m) +
                                        " of material " + std::to_string(mesh.material_id));
        }
        // A mirroring transform turns the winding over.
        const double det = linear_part_determinant(instance.transform);
        // An outward mesh (1) under a determinant of -1 gives true != false, so 1; an inward mesh
        // (-1) under the same transform is turned outward and gives 0.
        inward[i] = (winding > 0) != (det > 0.0) ? 1 : 0;
    }
    return inward;
}

}  // namespace orvik
