// The media of the turbid backward body (backward_turbid_sample.h) over
// OptiX: region queries step from surface to surface with radiance traces
// (a trace started on a boundary just crossed passes over it through the
// any-hit program), the optical-depth walk runs the shared light walk over those traces, and
// the medium and per-instance leaf tables and the resident observation
// sources come from the scene part of the launch block.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/device/turbid_field_source_bin.h"
#include "core/shading/light_walk.h"
#include "core/shading/optical_depth_walk.h"
#include "core/shading/region_query.h"
#include "core/transport/backward_turbid_sample.h"
#include "backends/optix/programs/backward_tracer.h"
#include "backends/optix/programs/launch_params.h"
#include "core/device/optical_turbid_medium_record.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/seam.h"  // the failure seam of region queries
#endif

namespace orvik::optix::programs {

// The resident Turbid observation sources a thermal or SIF launch binds:
// one field's tables or several merged, their front and back sources
// (cells x 32 bins x bands) and the owner of each scene instance.
struct ObservationSources {
    TurbidFieldTablesView field;
    const float* front = nullptr;
    const float* back = nullptr;
    const std::int32_t* instance_map = nullptr;  // field owner, -1 none
    std::uint32_t instance_count = 0;
    std::uint32_t band_count = 0;
    std::uint8_t kind = 0;  // source kind of the bound fields: the emission mode

    // The last collision's choice: the body asks band by band for one
    // collision, and the tree walk is the same for every band.
    struct LastChoice {
        bool valid = false;
        std::int32_t owner = -1;
        Vec3f point, normal;
        TurbidFieldSourceChoice choice;
    };
    mutable LastChoice last;

    ORVIK_HD TurbidFieldSourceChoice choose(std::int32_t owner, Vec3f point, Vec3f normal) const {
        if (last.valid && last.owner == owner && last.point.x == point.x && last.point.y == point.y &&
            last.point.z == point.z && last.normal.x == normal.x && last.normal.y == normal.y &&
            last.normal.z == normal.z) {
            return last.choice;
        }
        const float p[3] = {point.x, point.y, point.z};
        const float n[3] = {normal.x, normal.y, normal.z};
        last = {true, owner, point, normal, turbid_field_source_bin(field, static_cast<std::uint32_t>(owner), p, n)};
        return last.choice;
    }

    // The source radiance of the band at a leaf collision of the owner key:
    // false when the key's instance has no bound field; a choice or value
    // the tables do not give (an owner without leaf area, a zero normal, a
    // band past the sources, a value that is not finite), where the CPU
    // image throws, sets kTransportInvalidIndex.
    ORVIK_HD bool emission(std::int32_t key, std::uint8_t source_kind, Vec3f point, Vec3f normal, bool flipped,
                           std::int32_t band, float& radiance, std::uint32_t& status) const {
        if (instance_map == nullptr || source_kind != kind || key < 0 ||
            static_cast<std::uint32_t>(key) >= instance_count) {
            return false;
        }
        const std::int32_t owner = instance_map[key];
        if (owner < 0) return false;
        const TurbidFieldSourceChoice at = choose(owner, point, normal);
        // An unflipped leaf shows its front face.
        const float* values = flipped ? back : front;
        if (at.bin == kTurbidFieldNoBin || values == nullptr || band < 0 ||
            static_cast<std::uint32_t>(band) >= band_count) {
            status |= kTransportInvalidIndex;
            return true;
        }
        const float value =
            values[(static_cast<std::uint64_t>(at.cell) * turbid_field_device::kBinCount + at.bin) * band_count +
                   static_cast<std::uint64_t>(band)];
        if (!std::isfinite(value)) {
            status |= kTransportInvalidIndex;
            return true;
        }
        radiance = value;
        return true;
    }
};

// The bound observation sources of the scene part, none outside emission
// modes 1 and 2.
ORVIK_PROGRAM_HELPER ObservationSources observation_sources(const SceneLaunchParams& p) {
    ObservationSources o;
    if ((p.emission_mode != 1 && p.emission_mode != 2) || p.observation_instance_map == 0) return o;
    o.field.cells = reinterpret_cast<const backend::DeviceTurbidFieldCell*>(p.observation_cells);
    o.field.bounds = reinterpret_cast<const backend::DeviceTurbidFieldBounds*>(p.observation_bounds);
    o.field.bins = reinterpret_cast<const backend::DeviceTurbidFieldBin*>(p.observation_bins);
    o.field.cell_count = p.observation_cell_count;
    o.field.owner_count = p.observation_owner_count;
    o.front = reinterpret_cast<const float*>(p.observation_front_source);
    o.back = reinterpret_cast<const float*>(p.observation_back_source);
    o.instance_map = reinterpret_cast<const std::int32_t*>(p.observation_instance_map);
    o.instance_count = p.observation_instance_map_length;
    o.band_count = p.observation_band_count;
    o.kind = p.emission_mode;
    return o;
}

// The Media of the turbid body (see backward_turbid_sample.h) over the
// launch's traces and tables.
struct OptixTurbidMedia {
    OptixBackwardTracer tracer;
    OpticalDepthTables tables;
    const std::int32_t* material_medium_ids = nullptr;  // per material: medium index or -1
    std::int32_t material_count = 0;
    bool has_homogeneous = false;
    InstanceThermalView instance_thermal;
    InstanceSifView instance_sif;
    ObservationSources observation;
    OpticalTurbidMediumRecord none{};  // what an index outside the table reads

    ORVIK_HD const OpticalTurbidMediumRecord& record(std::int32_t medium, std::uint32_t& status) const {
        if (medium < 0 || medium >= tables.media.count) {
            status |= kTransportInvalidIndex;
            return none;
        }
        return tables.media.records[medium];
    }
    ORVIK_HD MediumTableView table() const { return tables.media; }
    ORVIK_HD SceneHeights heights() const { return tracer.heights; }
    ORVIK_HD float tile_x() const { return tracer.tile_x; }
    ORVIK_HD float tile_y() const { return tracer.tile_y; }
    ORVIK_HD std::int32_t num_repetitions() const { return tracer.num_repetitions; }

    // A start on a boundary just crossed passes over it: the trace starts
    // kRayStart behind, where the any-hit program ignores boundaries.
    ORVIK_HD ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax, bool skip_boundary) const {
        if (!skip_boundary) return tracer.closest(o, d, tmin, tmax);
        ClosestHit hit = tracer.closest(o - d * kRayStart, d, tmin, tmax, true);
        hit.t = hit.t - kRayStart > 0.0f ? hit.t - kRayStart : 0.0f;
        return hit;
    }
    ORVIK_HD bool occluded(Vec3f o, Vec3f d, float distance) const { return tracer.occluded(o, d, distance); }

    // The medium a material bounds, -1 for none; a medium outside the
    // table sets kTransportInvalidIndex.
    ORVIK_HD std::int32_t medium_of_material(std::int32_t material, std::uint32_t& status) const {
        if (material_medium_ids == nullptr || material < 0 || material >= material_count) return -1;
        const std::int32_t medium = material_medium_ids[material];
        if (medium >= tables.media.count) {
            status |= kTransportInvalidIndex;
            return -1;
        }
        return medium < 0 ? -1 : medium;
    }
    ORVIK_HD std::int32_t boundary_medium(const ClosestHit& hit, std::uint32_t& status) const {
        return medium_of_material(hit.material_id, status);
    }

    // The next surface of a region query.
    ORVIK_HD RegionStep next(Vec3f from, Vec3f d, float tmin, std::uint32_t& status) const {
        const ClosestHit hit = tracer.closest(from, d, tmin, backward::kRayEnd);
        RegionStep step;
        step.hit = hit.hit != 0;
        step.position = load_vec3(hit.position);
        step.back_face = hit.back_face != 0;
        step.medium = step.hit ? medium_of_material(hit.material_id, status) : -1;
        step.instance = hit.instance_index;
        return step;
    }

    // The medium boundaries around a crossing (core/shading/coincident_boundaries.h).
    ORVIK_HD void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                                  std::uint32_t&) const {
        if (tables.media.count > 0) tracer.boundaries_near(position, direction, behind, ahead, out);
    }

    // The regions enclosing o: with a homogeneous medium every boundary
    // instance ahead counts and overruns are failures (the collecting query).
    ORVIK_HD medium::RegionStack regions_at(Vec3f o, Vec3f d, float tmin, std::uint32_t& status) const {
        if (tables.media.count <= 0) return medium::RegionStack{};
#if defined(ORVIK_NV_EMULATION)
        if (::orvik::emulation::region_query_fails()) {
            status = with_failure(status, TransportFailureCode::boundary_query_capacity);
            return medium::RegionStack{};
        }
#endif
        return step_active_regions(*this, tables.media, o, d, has_homogeneous ? tmin : kRayStart, has_homogeneous,
                                   status);
    }

    // The shared light walk's tracer over these media; from_boundaries
    // starts every step on the crossing just made and re-reads the regions.
    struct WalkTracer {
        const OptixTurbidMedia& media;
        bool from_boundaries = false;
        float tile_x = 0.0f;
        float tile_y = 0.0f;
        std::int32_t num_repetitions = 0;
        SceneHeights heights;

        ORVIK_HD WalkHit closest(Vec3f o, Vec3f d, std::int32_t step, std::uint32_t& status) const {
            const ClosestHit found = from_boundaries ? media.closest(o, d, 0.0f, backward::kRayEnd, step > 0)
                                                     : media.closest(o, d, kRayStart, backward::kRayEnd, false);
            WalkHit hit;
            hit.hit = found.hit != 0;
            hit.t = found.t;
            hit.position = load_vec3(found.position);
            hit.medium = hit.hit ? media.medium_of_material(found.material_id, status) : -1;
            hit.key = found.instance_index;
            return hit;
        }
        ORVIK_HD medium::RegionStack regions_at(Vec3f o, Vec3f d, float tmin, std::uint32_t& status) const {
            return media.regions_at(o, d, tmin, status);
        }
        ORVIK_HD bool requery_after_crossing(const WalkHit& hit) const {
            return from_boundaries || is_homogeneous_medium(media.tables.media.records[hit.medium]);
        }
        ORVIK_HD void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead,
                                      BoundaryCrossingSet& out, std::uint32_t& status) const {
            media.boundaries_near(position, direction, behind, ahead, out, status);
        }
    };

    ORVIK_HD BoundaryTraversal walk(Vec3f& o, Vec3f d, medium::RegionStack& regions, const medium::RegionStack* tracked,
                                    std::int32_t band, std::uint32_t& status) const {
        const WalkTracer walker{*this, band >= 0, tracer.tile_x, tracer.tile_y, tracer.num_repetitions, tracer.heights};
        return walk_optical_depth(walker, tables, o, d, regions, tracked, band, status);
    }

    // The share of light leaving o along v that reaches the sky: exp(-optical
    // depth) of the media (homogeneous ones at their majorant), 0 when a
    // surface blocks it or the walk gives up.
    ORVIK_HD float sky_transmittance(Vec3f o, Vec3f v, std::uint32_t& status) const {
        medium::RegionStack regions = regions_at(o, v, 0.0f, status);
        const WalkTracer walker{*this, false, tracer.tile_x, tracer.tile_y, tracer.num_repetitions, tracer.heights};
        SkyTransmittancePolicy policy{tables.media};
        const LightWalkEnd end = walk_to_light(walker, policy, o, v, regions, status);
        return end == LightWalkEnd::escaped || end == LightWalkEnd::stopped ? policy.transmittance : 0.0f;
    }

    ORVIK_HD bool resident_emission(std::int32_t key, std::uint8_t kind, Vec3f point, Vec3f normal, bool flipped,
                                    std::int32_t band, float& radiance, std::uint32_t& status) const {
        return observation.emission(key, kind, point, normal, flipped, band, radiance, status);
    }
};

// The turbid media of the scene part of the launch block, traced through
// `tracer`.
ORVIK_PROGRAM_HELPER OptixTurbidMedia optix_turbid_media(const SceneLaunchParams& p,
                                                         const OptixBackwardTracer& tracer) {
    OptixTurbidMedia m;
    m.tracer = tracer;
    m.tables.media.records = reinterpret_cast<const OpticalTurbidMediumRecord*>(p.optical_turbid_media);
    m.tables.media.count = m.tables.media.records != nullptr ? p.optical_turbid_medium_count : 0;
    m.tables.spectral_params = reinterpret_cast<const float*>(p.spectral_params);
    m.tables.spectral_param_count = p.spectral_param_count;
    m.tables.band_count = p.num_bands;
    m.material_medium_ids = reinterpret_cast<const std::int32_t*>(p.material_medium_map);
    m.material_count = p.material_count;
    for (std::int32_t i = 0; i < m.tables.media.count; ++i) {
        m.has_homogeneous = m.has_homogeneous || is_homogeneous_medium(m.tables.media.records[i]);
    }

    m.observation = observation_sources(p);

    InstanceThermalView& t = m.instance_thermal;
    t.temperature_sunlit_k = reinterpret_cast<const float*>(p.instance_turbid_thermal[0]);
    t.temperature_shaded_k = reinterpret_cast<const float*>(p.instance_turbid_thermal[1]);
    t.sunlit_fraction = reinterpret_cast<const float*>(p.instance_turbid_thermal[2]);
    t.emissivity = reinterpret_cast<const float*>(p.instance_turbid_thermal[3]);
    const bool thermal_state = t.temperature_sunlit_k != nullptr && t.temperature_shaded_k != nullptr &&
                               t.sunlit_fraction != nullptr && t.emissivity != nullptr;
    t.count = thermal_state ? p.instance_count : 0;

    // The setters hold every array at its full size (or leave it out).
    InstanceSifView& v = m.instance_sif;
    if (p.instance_sif_spectra != 0 && p.n_sif_bands > 0) {
        const auto instances = static_cast<std::int64_t>(p.instance_count);
        const std::int64_t bands = p.n_sif_bands;
        const std::int64_t stride = p.spatial_cell_stride;
        const std::int64_t bins = static_cast<std::int64_t>(p.orientation_theta_bins) * p.orientation_phi_bins;
        const auto set = [&](int slot, const float*& data, std::int64_t& count, std::int64_t size) {
            data = reinterpret_cast<const float*>(p.instance_sif_sources[slot]);
            count = data != nullptr ? size : 0;
        };
        v.base = reinterpret_cast<const float*>(p.instance_sif_spectra);
        v.base_count = bands * instances;
        v.instances = p.instance_count;
        set(0, v.spatial, v.spatial_count, bands * instances * stride);
        set(1, v.orientation, v.orientation_count, bands * instances * bins);
        set(2, v.joint, v.joint_count, bands * instances * stride * bins);
        set(3, v.direct_joint, v.direct_joint_count, bands * instances * stride * bins);
        set(4, v.bounds_min, v.bounds_min_count, 3 * instances);
        set(5, v.bounds_max, v.bounds_max_count, 3 * instances);
        v.grid_dims = reinterpret_cast<const std::int32_t*>(p.instance_sif_sources[6]);
        v.grid_dims_count = v.grid_dims != nullptr ? 3 * instances : 0;
        v.stride = p.spatial_cell_stride;
        v.theta_bins = p.orientation_theta_bins;
        v.phi_bins = p.orientation_phi_bins;
    }
    return m;
}

}  // namespace orvik::optix::programs
