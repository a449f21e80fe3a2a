#include "backends/cpu/transport/backward/backward_turbid.h"
#include "backends/cpu/scene/scene_trace.h"

#include "backends/cpu/transport/backward/backward_events.h"

#include "backends/cpu/shading/camera.h"
#include "backends/cpu/shading/field_surface.h"
#include "backends/cpu/shading/frame.h"
#include "backends/cpu/shading/leaf_angle.h"
#include "backends/cpu/shading/pcg32.h"
#include "backends/cpu/shading/phase.h"
#include "backends/cpu/shading/radiometer.h"
#include "backends/cpu/shading/repetition.h"
#include "backends/cpu/shading/shading_context.h"
#include "backends/cpu/shading/surface_lobes.h"
#include "core/device/constants.h"
#include "core/device/planck.h"
#include "core/device/ray_offset.h"
#include "core/transport_failure.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace orvik::embree {

namespace {

constexpr float kRayEnd = 1e30f;
constexpr float kNoSurface = 1e16f;
constexpr float kSmallestTransmittance = 1e-8f;
// Most medium-boundary crossings of one path.
constexpr int32_t kMaxCrossings = 128;

bool holds_key(const RegionStack& regions, int32_t key) {
    for (int32_t i = 0; i < regions.depth; ++i) {
        if (regions.keys[i] == key) return true;
    }
    return false;
}

// Adds `length` to every active region and to the view regions of the same key.
void add_camera_length(RegionStack& regions, RegionStack& view_regions, float length) {
    for (int32_t i = 0; i < regions.depth; ++i) {
        regions.values[i] += length;
        for (int32_t j = 0; j < view_regions.depth; ++j) {
            if (view_regions.keys[j] == regions.keys[i]) view_regions.values[j] += length;
        }
    }
}

// Makes room in a full view-region table by forgetting the earliest region
// that the camera segment has already left; returns false when every entry
// is still active. A camera ray through more than eight separate crowns
// thus keeps its path (losing only the hotspot correlation with the crowns
// farthest behind) instead of ending black at the ninth.
bool drop_left_view_region(RegionStack& view_regions, const RegionStack& regions) {
    for (int32_t i = 0; i < view_regions.depth; ++i) {
        if (holds_key(regions, view_regions.keys[i])) continue;
        view_regions.apply_crossing(view_regions.region_ids[i], view_regions.keys[i], 0.0f);  // leaves entry i
        return true;
    }
    return false;
}

// The four spectral values of a homogeneous medium in one band.
struct HomogeneousOptics {
    double absorption = 0.0;  // 1/m
    double scattering = 0.0;  // 1/m
    double asymmetry = 0.0;
    double source = 0.0;  // emission per metre
};

HomogeneousOptics homogeneous_optics(const SpectralParamsView& params, const OpticalTurbidMediumRecord& m,
                                     int32_t bands, int32_t band) {
    const int64_t h = m.homogeneous_spectral_offset;
    return {params.band_value(h, band), params.band_value(h + bands, band),
            params.band_value(h + 2 * static_cast<int64_t>(bands), band),
            params.band_value(h + 3 * static_cast<int64_t>(bands), band)};
}

// Transmittance of the media towards the sun from `origin`, and whether an
// opaque surface blocks it. The walk works on copies of the tables.
struct SunLeg {
    BoundaryTraversal trace;
    float transmittance = 0.0f;  // exp(-tau), 0 when blocked
};

SunLeg sun_leg(const MediumBoundaryScene& media, Vec3f origin, Vec3f s, const RegionStack& regions,
               const RegionStack* view_regions, int32_t band, uint32_t& status) {
    RegionStack copy = regions;
    Vec3f from = origin;
    SunLeg leg;
    leg.trace = trace_through_boundaries(media, from, s, copy, view_regions, band, status);
    leg.transmittance = leg.trace.blocked ? 0.0f : std::exp(-leg.trace.optical_depth);
    return leg;
}

// The state of one path.
struct Path {
    Vec3f o, d;
    Pcg32 rng;
    RegionStack regions;
    RegionStack view_regions;
    int32_t depth = 0;
    int32_t order = 0;
    int32_t wraps = 0;
    int32_t crossings = 0;
    int32_t homogeneous_collisions = 0;
    int32_t hero = -1;
    bool skip_boundary = false;  // the origin lies on a medium boundary just crossed
    uint32_t status = 0;         // failure bits (core/transport_failure.h); the path ends when set
};

class TurbidPathTracer {
public:
    TurbidPathTracer(const BackwardTurbidScene& view, int32_t bands, int32_t rr_depth,
                     const OpticalOutputSelection& outputs, SampleTally& sample)
        : v_(view), m_(view.mesh), media_(view.media()), params_(view.mesh.materials.params), bands_(bands),
          rr_depth_(rr_depth), outputs_(outputs), sample_(sample), spectrum_{sample, outputs} {}

    // Runs the path loop; returns when the path ends.
    void run(Path& p, int32_t max_depth, const RayDifferential& differential);

private:
    enum class Next { step, end };

    double& throughput(int32_t band) { return sample_.throughput[static_cast<size_t>(band)]; }
    double sun(int32_t band) const { return params_.band_value(m_.sun_spectral_offset, band); }

    Next absorbing_segment(Path& p, float length);
    Next homogeneous_segment(Path& p, float length, bool& collided);
    Next vegetation_segment(Path& p, float length, bool& collided);
    void leaf_emission(Path& p, Vec3f pc, const LeafNormalSample& leaf, int32_t key, const SceneMaterial& material,
                       const ShadingContext& site);
    Next surface_event(Path& p, ClosestHit& hit, const RayDifferential& differential);

    const BackwardTurbidScene& v_;
    const BackwardMeshScene& m_;
    const MediumBoundaryScene& media_;
    const SpectralParamsView& params_;
    int32_t bands_;
    int32_t rr_depth_;
    const OpticalOutputSelection& outputs_;
    SampleTally& sample_;
    TallySpectrum spectrum_;
};

// Occlusion through the scene's medium boundaries and tiles.
struct BoundaryOccluder {
    const MediumBoundaryScene& scene;
    bool occluded(Vec3f origin, Vec3f direction, float distance) const {
        return occluded_repetitive(scene, origin, direction, distance);
    }
};

TurbidPathTracer::Next TurbidPathTracer::absorbing_segment(Path& p, float length) {
    // Closed form: no random number is drawn.
    for (int32_t j = 0; j < bands_; ++j) {
        double a = 0.0;
        double s = 0.0;
        for (int32_t r = 0; r < p.regions.depth; ++r) {
            const HomogeneousOptics h = homogeneous_optics(
                params_, optical_turbid_medium_record(media_, p.regions.region_ids[r], p.status), bands_, j);
            a += h.absorption;
            s += h.source;
        }
        const double transmittance = std::exp(-a * length);
        const double emitted = a > 0.0 ? s * (1.0 - transmittance) / a : s * length;
        sample_.add(j, emitted * throughput(j), kEventEmission, p.order, outputs_);
        throughput(j) *= transmittance;
    }
    return Next::step;
}

TurbidPathTracer::Next TurbidPathTracer::homogeneous_segment(Path& p, float length, bool& collided) {
    collided = false;
    if (p.hero < 0) {
        const float u = p.rng.next_float();
        p.hero = std::min(static_cast<int32_t>(u * static_cast<float>(bands_)), bands_ - 1);
        for (int32_t j = 0; j < bands_; ++j) throughput(j) = j == p.hero ? throughput(j) * bands_ : 0.0;
    }
    const int32_t k = p.hero;
    double sigma_t = 0.0;
    double sigma_s = 0.0;
    double source = 0.0;
    HomogeneousOptics optics[medium::kRegionStackCapacity];
    for (int32_t r = 0; r < p.regions.depth; ++r) {
        optics[r] = homogeneous_optics(params_, optical_turbid_medium_record(media_, p.regions.region_ids[r], p.status),
                                       bands_, k);
        sigma_t += optics[r].absorption + optics[r].scattering;
        sigma_s += optics[r].scattering;
        source += optics[r].source;
    }
    const float u = p.rng.next_float();
    const double t = sigma_t > 0.0 ? free_path_distance(static_cast<double>(u), sigma_t) : 1e30;
    if (t >= length) return Next::step;  // the segment ends at its event

    collided = true;
    const Vec3f pc = p.o + p.d * static_cast<float>(t);
    sample_.add(k, source * throughput(k) / sigma_t, kEventEmission, p.order, outputs_);
    throughput(k) *= sigma_s / sigma_t;
    if (!(sigma_s > 0.0) || !(throughput(k) > 0.0)) return Next::end;

    ++p.order;
    const Vec3f s = m_.sun_direction;
    if (m_.mode == EmissionMode::optical) {
        const double mu = std::clamp(static_cast<double>(dot(p.d, s)), -1.0, 1.0);
        double phase = 0.0;
        for (int32_t r = 0; r < p.regions.depth; ++r) {
            phase += optics[r].scattering / sigma_s * henyey_greenstein(optics[r].asymmetry, mu);
        }
        const SunLeg leg = sun_leg(media_, pc, s, p.regions, nullptr, k, p.status);
        if (p.status != 0) return Next::end;
        if (!leg.trace.blocked) {
            sample_.add(k, std::exp(-static_cast<double>(leg.trace.optical_depth)) * phase * throughput(k) * sun(k),
                        kEventMedium, p.order, outputs_);
        }
    }

    // Phase-function sample of the region drawn by its share of scattering.
    double scattering[medium::kRegionStackCapacity];
    for (int32_t r = 0; r < p.regions.depth; ++r) scattering[r] = optics[r].scattering;
    const int32_t scatterer = select_collision_slot(scattering, p.regions.depth, p.rng.next_float(), sigma_s);
    const double g = optics[scatterer].asymmetry;
    const double u_cos = p.rng.next_float();
    const float u_phi = p.rng.next_float();
    p.d = sample_henyey_greenstein(p.d, g, u_cos, u_phi);

    if (p.depth >= rr_depth_) {
        const double q =
            std::min(1.0, std::max(static_cast<double>(static_cast<float>(throughput(k))), sigma_s / sigma_t));
        if (!(q > 0.0) || p.rng.next_float() >= q) return Next::end;
        throughput(k) /= q;
    }
    ++p.homogeneous_collisions;
    p.o = pc;
    p.skip_boundary = false;
    return Next::step;
}

void TurbidPathTracer::leaf_emission(Path& p, Vec3f pc, const LeafNormalSample& leaf, int32_t key,
                                     const SceneMaterial& material, const ShadingContext& site) {
    const Vec3f s = m_.sun_direction;
    const bool camera_segment = p.depth == 0;
    // The sun test of the leaf, run at most once and only when an emission
    // needs it: visibility and, on the camera segment, its hotspot value.
    bool tested = false;
    bool blocked = true;
    float visibility = 0.0f;
    float hotspot = 0.0f;
    auto sun_test = [&] {
        if (tested) return;
        tested = true;
        const SunLeg leg = sun_leg(media_, pc + s * kRayStepOff, s, p.regions,
                                   camera_segment ? &p.view_regions : nullptr, -1, p.status);
        blocked = leg.trace.blocked != 0;
        visibility = leg.transmittance;
        hotspot =
            blocked ? 0.0f
                    : (camera_segment ? hotspot_transmittance(media_, leg.trace, p.view_regions, s, -p.d) : visibility);
    };

    // A resident field source of the owner replaces the leaf's own emission.
    const auto add_resident_source = [&](std::uint8_t kind) {
        const TurbidOwnerSource* source = v_.resident_sources.find(key, kind);
        if (source == nullptr) return false;
        const float point[3] = {pc.x, pc.y, pc.z};
        const float normal[3] = {leaf.facing.x, leaf.facing.y, leaf.facing.z};
        for (int32_t j = 0; j < bands_; ++j) {
            const float radiance = resolve_turbid_spectral_collision(source, point, normal, j, leaf.flipped);
            sample_.add(j, radiance * throughput(j), kEventEmission, p.order, outputs_);
        }
        return true;
    };
    if (m_.mode == EmissionMode::thermal && !add_resident_source(kTurbidThermalSource)) {
        const ThermalEvaluation base =
            evaluate_thermal_material(m_.materials, material, band_context(m_.materials, site, 0, leaf.flipped));
        const LeafTemperatures t = leaf_temperatures(base, v_.instance_thermal, key);
        float weight = leaf_sunlit_weight(t, 0.0f);
        if (t.needs_sun_test) {
            sun_test();
            weight = camera_segment ? hotspot : visibility;
        }
        if (t.sunlit_k > 0.0f && t.shaded_k > 0.0f) {
            for (int32_t j = 0; j < bands_; ++j) {
                float emissivity = t.emissivity;
                if (!t.from_instance) {
                    const ThermalEvaluation e = evaluate_thermal_material(
                        m_.materials, material, band_context(m_.materials, site, j, leaf.flipped));
                    if (!e.valid) continue;
                    emissivity = e.emissivity;
                }
                const double radiance = leaf_thermal_radiance(m_.materials.band_wavelength(j), t, weight, emissivity);
                sample_.add(j, radiance * throughput(j), kEventEmission, p.order, outputs_);
            }
        }
    }

    if (m_.mode == EmissionMode::sif_only && add_resident_source(kTurbidSifSource)) return;
    const InstanceSifView& sif = v_.instance_sif;
    if (sif.base_count > 0 && key >= 0 && key < sif.instances) {
        const SifSourceBin bin = sif_source_bin(sif, key, pc, leaf.facing);
        float excess = 0.0f;
        if (sif_uses_hotspot_excess(sif, bin)) {
            sun_test();
            excess = camera_segment && !blocked ? hotspot - visibility : 0.0f;
        }
        for (int32_t j = 0; j < bands_; ++j) {
            const LeafSifValue value = leaf_sif_value(sif, key, j, bin, excess);
            if (!value.present) break;
            sample_.add(j, value.radiance * throughput(j), kEventEmission, p.order, outputs_);
        }
    }
}

TurbidPathTracer::Next TurbidPathTracer::vegetation_segment(Path& p, float length, bool& collided) {
    collided = false;
    const float sigma = region_stack_extinction(p.regions, media_, p.d);
    const float u = p.rng.next_float();  // drawn also when no collision follows
    if (!(sigma > 0.0f)) return Next::step;
    const float t = free_path_distance(u, sigma);
    if (t >= length) return Next::step;

    collided = true;
    const Vec3f pc = p.o + p.d * t;
    ++p.order;
    if (p.depth == 0) add_camera_length(p.regions, p.view_regions, t);

    // The region the leaf belongs to, drawn by its share of the extinction.
    const int32_t chosen =
        select_collision_medium(media_.media, p.regions.region_ids, p.regions.depth, p.d, p.rng.next_float(), sigma);
    const OpticalTurbidMediumRecord& medium =
        optical_turbid_medium_record(media_, p.regions.region_ids[chosen], p.status);
    const int32_t key = p.regions.keys[chosen];
    if (medium.material_id < 0 || medium.material_id >= m_.material_count) return Next::end;
    const SceneMaterial& material = m_.material_list[medium.material_id];

    const LeafNormalSample leaf = sample_projected_leaf_normal(medium, p.d, p.rng);
    const ShadingFrame frame = make_frame(leaf.facing);
    const Vec3f wo = frame.to_local(-p.d);
    const ShadingContext site = make_point_context(pc, key, material.closure_index);

    // Direct sunlight on the leaf.
    const Vec3f s = m_.sun_direction;
    if (m_.mode == EmissionMode::optical) {
        const Vec3f ws = frame.to_local(s);
        const float cos_l = std::fabs(dot(leaf.facing, s));
        const RegionStack* tracked = p.depth == 0 ? &p.view_regions : nullptr;
        if (cos_l > 0.0f) {
            if (!v_.has_homogeneous) {
                const SunLeg leg = sun_leg(media_, pc + s * kRayStepOff, s, p.regions, tracked, -1, p.status);
                float transmittance = leg.transmittance;
                if (p.depth == 0) transmittance = hotspot_transmittance(media_, leg.trace, p.view_regions, s, -p.d);
                if (transmittance > kSmallestTransmittance) {
                    for (int32_t j = 0; j < bands_; ++j) {
                        const double f =
                            evaluate_field_surface(m_.materials, material, j, wo, ws, leaf.flipped, false, site, false);
                        sample_.add(j, f * sun(j) * cos_l * transmittance * throughput(j), kEventMedium, p.order,
                                    outputs_);
                    }
                }
            } else {
                for (int32_t j = 0; j < bands_; ++j) {
                    const SunLeg leg = sun_leg(media_, pc, s, p.regions, tracked, j, p.status);
                    float transmittance = leg.transmittance;
                    if (p.depth == 0) transmittance = hotspot_transmittance(media_, leg.trace, p.view_regions, s, -p.d);
                    const double f =
                        evaluate_field_surface(m_.materials, material, j, wo, ws, leaf.flipped, false, site, false);
                    sample_.add(j, f * sun(j) * cos_l * transmittance * throughput(j), kEventMedium, p.order, outputs_);
                }
            }
        }
    }

    leaf_emission(p, pc, leaf, key, material, site);

    // Leaf scattering, as at a surface, in the leaf's frame.
    Vec3f wi;
    if (!scatter_at_surface(m_, material, site, false, leaf.flipped, wo, bands_, p.depth, rr_depth_, p.rng, spectrum_,
                            wi)) {
        return Next::end;
    }
    p.d = normalize(frame.to_world(wi));
    p.o = pc + p.d * kRayStepOff;
    p.skip_boundary = false;
    return Next::step;
}

TurbidPathTracer::Next TurbidPathTracer::surface_event(Path& p, ClosestHit& hit, const RayDifferential& differential) {
    ++p.order;
    if (p.order == 1) apply_first_hit_footprint(differential, hit);
    if (hit.material_id < 0 || hit.material_id >= m_.material_count) return Next::end;
    const SceneMaterial& material = m_.material_list[hit.material_id];
    const bool field = is_field_surface(material);
    const Vec3f n = load_vec3(hit.shading_normal);
    const ShadingFrame frame = make_frame(n);
    const Vec3f wo = frame.to_local(-p.d);
    const ShadingContext site = make_hit_context(hit, 0, m_.materials.band_wavelength(0));
    const bool optical = m_.mode == EmissionMode::optical;
    const Vec3f s = m_.sun_direction;

    // Fluorescence (SIF-only mode) and thermal emission of the hit.
    add_hit_fluorescence(m_, hit, site, bands_, p.order, spectrum_);
    add_hit_thermal_emission(m_, BoundaryOccluder{media_}, material, hit, site, bands_, p.order, spectrum_);

    // Direct sunlight through the media.
    const float ns = dot(n, s);
    if (optical && field) {
        const bool transmitter = builtin_surface_model(material.surface_model_id) == kSurfaceModelDiffuseTransmitter;
        if (transmitter ? ns != 0.0f : ns > 0.0f) {
            const Vec3f origin = offset_ray_origin(hit.position, hit.geometric_normal, s);
            const Vec3f ls = frame.to_local(s);
            const double cosine = std::fabs(ns);
            if (!v_.has_homogeneous) {
                const bool hotspot = p.depth == 0 && p.view_regions.depth > 0;
                const SunLeg leg =
                    sun_leg(media_, origin, s, p.regions, hotspot ? &p.view_regions : nullptr, -1, p.status);
                float transmittance = leg.transmittance;
                if (hotspot) transmittance = hotspot_transmittance(media_, leg.trace, p.view_regions, s, -p.d);
                if (transmittance > kSmallestTransmittance) {
                    for (int32_t j = 0; j < bands_; ++j) {
                        const double f =
                            evaluate_field_surface(m_.materials, material, j, wo, ls, hit.back_face, false, site, true);
                        sample_.add(j, sun(j) * f * throughput(j) * cosine * transmittance, kEventSurface, p.order,
                                    outputs_);
                    }
                }
            } else {
                for (int32_t j = 0; j < bands_; ++j) {
                    const SunLeg leg = sun_leg(media_, origin, s, p.regions, nullptr, j, p.status);
                    const double f =
                        evaluate_field_surface(m_.materials, material, j, wo, ls, hit.back_face, false, site, true);
                    sample_.add(j, sun(j) * f * throughput(j) * cosine * leg.transmittance, kEventSurface, p.order,
                                outputs_);
                }
            }
        }
    }

    // Scattering, as at a surface of the mesh tracer.
    Vec3f wi;
    if (!scatter_at_surface(m_, material, site, true, hit.back_face, wo, bands_, p.depth, rr_depth_, p.rng, spectrum_,
                            wi)) {
        return Next::end;
    }
    p.d = normalize(frame.to_world(wi));
    p.o = offset_ray_origin(hit.position, hit.geometric_normal, p.d);
    p.skip_boundary = false;
    if (v_.has_homogeneous) p.regions = query_active_regions(media_, p.o, p.d, 0.0f, p.status);
    return p.status == 0 ? Next::step : Next::end;
}

void TurbidPathTracer::run(Path& p, int32_t max_depth, const RayDifferential& differential) {
    const bool repetitive = m_.repetitive();
    while (true) {
        // The next surface.
        const float start = v_.has_homogeneous ? 0.0f : kRayStart;
        ClosestHit hit =
            trace_closest_hit(m_.hits, m_.tracer, p.o, p.d, start, kRayEnd, v_.has_homogeneous && p.skip_boundary);
        // The tile wall ahead, which comes first when the hit is not nearer.
        const WallDistance wall =
            tile_wall_ahead(p.o, p.d, m_.tile_x, m_.tile_y, scene_heights(media_), p.regions.depth);
        const int32_t medium = hit.hit ? boundary_medium_of_instance(media_, hit.instance_index, p.status) : -1;
        const bool wall_first =
            repetitive && tile_wall_first(wall, p.wraps, m_.num_repetitions, hit.hit, hit.t, medium >= 0);
        // A miss inside homogeneous media re-reads the regions.
        if (v_.has_homogeneous && !hit.hit && p.regions.depth > 0) {
            p.regions = query_active_regions(media_, p.o, p.d, 0.0f, p.status);
        }
        if (p.status != 0) return;
        // The segment up to the event.
        float length = hit.hit ? hit.t : kNoSurface;
        if (wall_first) length = std::min(length, wall.distance);

        // Media along the segment.
        bool collided = false;
        if (p.regions.depth > 0) {
            bool any_homogeneous = false;
            bool all_homogeneous = true;
            bool absorbing = true;
            for (int32_t r = 0; r < p.regions.depth; ++r) {
                const OpticalTurbidMediumRecord& m =
                    optical_turbid_medium_record(media_, p.regions.region_ids[r], p.status);
                const bool h = is_homogeneous_medium(m);
                any_homogeneous = any_homogeneous || h;
                all_homogeneous = all_homogeneous && h;
                absorbing = absorbing && h && m.maximum_scattering == 0.0f;
            }
            if (any_homogeneous && !all_homogeneous) {
                p.status = with_failure(p.status, TransportFailureCode::overlapping_homogeneous_vegetation);
            }
            if (p.status != 0) return;
            Next next = Next::step;
            if (absorbing) {
                next = absorbing_segment(p, length);
            } else if (all_homogeneous) {
                next = homogeneous_segment(p, length, collided);
            } else {
                next = vegetation_segment(p, length, collided);
            }
            if (next == Next::end || p.status != 0) return;
        }

        if (!collided) {
            // Camera-segment lengths up to the event.
            if (p.depth == 0 && (hit.hit || wall_first)) {
                add_camera_length(p.regions, p.view_regions, length);
            }
            // The event.
            if (wall_first) {
                // Through the tile wall into the opposite side.
                p.o =
                    wrap_into_tile(p.o + p.d * wall.distance, p.d, wall.axis, m_.tile_x, m_.tile_y) + p.d * kRayStepOff;
                if (!refresh_active_regions(media_, p.o, p.d, p.regions, p.depth == 0 ? &p.view_regions : nullptr,
                                            p.status) ||
                    p.status != 0) {
                    return;
                }
                ++p.wraps;
                continue;
            }
            if (!hit.hit) {
                // Escape: the sun disk seen directly, else the sky.
                for (int32_t j = 0; j < bands_; ++j) {
                    sample_.add(j, escape_radiance(m_, p.d, p.depth, j) * throughput(j), kEventEnvironment, p.order,
                                outputs_);
                }
                return;
            }
            if (medium >= 0) {
                // A medium boundary: enter or leave its region.
                const bool homogeneous = is_homogeneous_medium(optical_turbid_medium_record(media_, medium, p.status));
                if (++p.crossings > kMaxCrossings) {
                    if (homogeneous) p.status = with_failure(p.status, TransportFailureCode::boundary_traversal_limit);
                    return;
                }
                const int32_t key = hit.instance_index;
                if (!homogeneous && p.depth == 0 && !holds_key(p.regions, key) && !holds_key(p.view_regions, key)) {
                    if (p.view_regions.depth >= medium::kRegionStackCapacity &&
                        !drop_left_view_region(p.view_regions, p.regions))
                        return;
                    p.view_regions.apply_crossing(medium, key, 0.0f);
                }
                if (!v_.has_homogeneous) {
                    if (!apply_crossing(p.regions, medium, key)) return;
                    p.o = load_vec3(hit.position) + p.d * kRayStepOff;
                } else {
                    p.o = load_vec3(hit.position);
                    p.regions = query_active_regions(media_, p.o, p.d, kRayStart, p.status);
                    p.skip_boundary = true;
                }
                if (p.status != 0) return;
                continue;
            }
            // An ordinary surface.
            if (surface_event(p, hit, differential) == Next::end || p.status != 0) return;
        }

        // Homogeneous collisions do not count towards the depth limit.
        ++p.depth;
        if (p.depth - p.homogeneous_collisions >= max_depth) return;
    }
}

}  // namespace

BackwardTurbidScene::BackwardTurbidScene(const SceneTables& tables, const EmbreeTracer& tracer, bool footprint)
    : mesh(make_backward_mesh_scene(tables, tracer, footprint)),
      boundaries_(medium_boundary_scene(tables, tracer.scene)) {
    has_homogeneous = holds_homogeneous_medium(boundaries_);
    instance_thermal = tables.instance_thermal;
    instance_sif = tables.instance_sif;
    if (tables.turbid != nullptr) resident_sources = TurbidResidentSources(*tables.turbid, tables.instance_count);
}

uint32_t trace_backward_pixel_turbid(const BackwardTurbidScene& view, int32_t x, int32_t y, int32_t pass,
                                     ImageTally& image, int32_t bands, int32_t max_depth, int32_t rr_depth,
                                     const OpticalOutputSelection& outputs, SampleTally& sample) {
    const BackwardMeshScene& m = view.mesh;

    // Start of the sample, as in the mesh tracer: camera ray, footprint rays,
    // terrain following, tally, radiometer direction, repetitive entry.
    TallySpectrum spectrum{sample, outputs};
    BackwardSampleStart start = start_backward_sample(m, BackwardMeshTracer{m}, x, y, pass, bands, spectrum);
    if (!start.valid) return 0;
    Path p;
    p.rng = start.rng;
    p.o = start.origin;
    p.d = start.direction;
    const RayDifferential& differential = start.differential;

    // The regions around the camera, which are also the first view regions.
    p.regions = query_active_regions(view.media(), p.o, p.d, 0.0f, p.status);
    p.view_regions = p.regions;
    if (max_depth >= 1 && p.status == 0) {
        TurbidPathTracer tracer(view, bands, rr_depth, outputs, sample);
        tracer.run(p, max_depth, differential);
    }
    // A failed sample adds nothing: the frame reports the failure instead.
    if (p.status == 0) image.accumulate(start.pixel, bands, sample, outputs);
    return p.status;
}

}  // namespace orvik::embree
