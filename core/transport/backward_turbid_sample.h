// One backward path sample of one pixel in a scene with optical turbid
// media, written once for every tracer: the mesh body's camera, surfaces,
// sun and sky, plus the stack of medium regions enclosing the path, free
// paths and leaf collisions in vegetation media (statistical leaves with a
// leaf-angle distribution, sun attenuated with the hotspot correlation on
// the camera segment), hero-band scattering in homogeneous media
// (Henyey-Greenstein phase function), closed-form attenuation and emission in
// purely absorbing media, and the thermal and fluorescence emission of the
// leaves.
//
// Free paths are drawn per segment between boundary events by inversion of
// the (piecewise constant) extinction, as in Pharr et al., "Physically Based
// Rendering", 4th ed., ch. 14, without delta tracking: each medium's
// extinction is known exactly along a segment. Homogeneous scattering carries
// one band (the hero band, chosen once per path, weighted by the band count)
// since the free path depends on the band.
//
// Besides the mesh body's tracer and Spectrum (backward_events.h), the body
// reads the media through a Media:
//   bool has_homogeneous;  some medium is homogeneous
//   InstanceThermalView instance_thermal; InstanceSifView instance_sif;
//   const OpticalTurbidMediumRecord& record(int32_t medium, uint32_t& status) const;
//   MediumTableView table() const;
//   SceneHeights heights() const;
//   ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax, bool skip_boundary) const;
//   bool occluded(Vec3f o, Vec3f d, float distance) const;  through the tiles
//   int32_t boundary_medium(const ClosestHit& hit, uint32_t& status) const;  -1: no medium boundary
//   RegionStack regions_at(Vec3f o, Vec3f d, float tmin, uint32_t& status) const;
//   BoundaryTraversal walk(Vec3f& o, Vec3f d, RegionStack& regions, const RegionStack* tracked,
//                          int32_t band, uint32_t& status) const;
//   bool resident_emission(int32_t key, uint8_t kind, Vec3f point, Vec3f normal, bool flipped,
//                          int32_t band, float& radiance, uint32_t& status) const;
//       false: the owner has no such source; a source it cannot read sets failure bits
// The region queries and the walk set failure bits (core/transport_failure.h)
// in the status word; the sample then ends and adds nothing.
#pragma once

#include <cmath>
#include <cstdint>

#include "core/shading/coincident_boundaries.h"
#include "core/shading/boundary_traversal.h"
#include "core/shading/free_path.h"
#include "core/shading/leaf_angle.h"
#include "core/shading/leaf_emission.h"
#include "core/shading/next_interaction.h"
#include "core/shading/phase.h"
#include "core/transport/backward_events.h"
#include "core/device/free_path.h"
#include "core/device/optical_turbid_medium.h"
#include "core/device/region_stack.h"
#include "core/transport_failure.h"

namespace orvik {

namespace backward_turbid {

inline constexpr float kNoSurface = 1e16f;
inline constexpr float kSmallestTransmittance = 1e-8f;
// Most medium-boundary crossings of one path.
inline constexpr int32_t kMaxCrossings = 128;
// Source kinds of resident Turbid emission.
inline constexpr uint8_t kThermalSource = 1;
inline constexpr uint8_t kSifSource = 2;

// Adds `length` to every active region and to the view regions of the same key.
ORVIK_HD inline void add_camera_length(medium::RegionStack& regions, medium::RegionStack& view_regions, float length) {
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
ORVIK_HD inline bool drop_left_view_region(medium::RegionStack& view_regions, const medium::RegionStack& regions) {
    for (int32_t i = 0; i < view_regions.depth; ++i) {
        if (regions.holds(view_regions.keys[i])) continue;
        view_regions.apply_crossing(view_regions.region_ids[i], view_regions.keys[i], 0.0f);  // leaves entry i
        return true;
    }
    return false;
}

// Adds to the view-region table every region of `found` (the regions a
// wrapped camera segment is in) it lacks, making room as a crossing does.
// There is always room: a full table lacking one of at most eight found
// regions holds one the segment has left.
ORVIK_HD inline void track_view_regions(medium::RegionStack& view_regions, const medium::RegionStack& found) {
    for (int32_t i = 0; i < found.depth; ++i) {
        if (view_regions.holds(found.keys[i])) continue;
        if (view_regions.depth >= medium::kRegionStackCapacity) drop_left_view_region(view_regions, found);
        view_regions.push(found.region_ids[i], found.keys[i]);
    }
}

// The four spectral values of a homogeneous medium in one band.
struct HomogeneousOptics {
    double absorption = 0.0;  // 1/m
    double scattering = 0.0;  // 1/m
    double asymmetry = 0.0;
    double source = 0.0;  // emission per metre
};

ORVIK_HD inline HomogeneousOptics homogeneous_optics(const SpectralParamsView& params,
                                                     const OpticalTurbidMediumRecord& m, int32_t bands, int32_t band) {
    const int64_t h = m.homogeneous_spectral_offset;
    HomogeneousOptics optics;
    optics.absorption = params.band_value(h, band);
    optics.scattering = params.band_value(h + bands, band);
    optics.asymmetry = params.band_value(h + 2 * static_cast<int64_t>(bands), band);
    optics.source = params.band_value(h + 3 * static_cast<int64_t>(bands), band);
    return optics;
}

// Transmittance of the media towards the sun from `origin`, and whether an
// opaque surface blocks it. The walk works on copies of the tables.
struct SunLeg {
    BoundaryTraversal trace;
    float transmittance = 0.0f;  // exp(-tau), 0 when blocked
};

template <class Media>
ORVIK_HD SunLeg sun_leg(const Media& media, Vec3f origin, Vec3f s, const medium::RegionStack& regions,
                        const medium::RegionStack* view_regions, int32_t band, uint32_t& status) {
    medium::RegionStack copy = regions;
    Vec3f from = origin;
    SunLeg leg;
    leg.trace = media.walk(from, s, copy, view_regions, band, status);
    leg.transmittance = leg.trace.blocked ? 0.0f : std::exp(-leg.trace.optical_depth);
    return leg;
}

// The state of one path.
struct Path {
    Vec3f o, d;
    Pcg32 rng;
    medium::RegionStack regions;
    medium::RegionStack view_regions;
    int32_t depth = 0;
    int32_t order = 0;
    int32_t wraps = 0;        // walls counted against the bound in force
    bool interacted = false;  // the scene's count bounds the wraps from the first interaction on
    int32_t crossings = 0;
    int32_t homogeneous_collisions = 0;
    int32_t hero = -1;
    bool skip_boundary = false;  // the origin lies on a medium boundary just crossed
    uint32_t status = 0;         // failure bits (core/transport_failure.h); the path ends when set
};

// Occlusion through the media's boundaries and tiles, as a tracer of the
// shared events.
template <class Media>
struct MediaOccluder {
    const Media& media;
    ORVIK_HD bool occluded(Vec3f origin, Vec3f direction, float distance) const {
        return media.occluded(origin, direction, distance);
    }
};

template <class Media, class Spectrum>
class TurbidPathTracer {
public:
    ORVIK_HD TurbidPathTracer(const BackwardSceneView& view, const Media& media, int32_t bands, int32_t rr_depth,
                              Spectrum& sample)
        : m_(view), media_(media), params_(view.materials.params), bands_(bands), rr_depth_(rr_depth), sample_(sample) {
    }

    // Runs the path loop; returns when the path ends.
    ORVIK_HD void run(Path& p, int32_t max_depth, const RayDifferential& differential);

private:
    enum class Next { step, end };

    // The band's throughput weight, in the spectrum's own precision.
    ORVIK_HD auto& throughput(int32_t band) { return sample_.weights()[band]; }
    ORVIK_HD double sun(int32_t band) const { return params_.band_value(m_.sun_spectral_offset, band); }
    // The hotspot-corrected transmittance of a sun leg, with the view
    // regions' values holding the camera segment's length inside each.
    ORVIK_HD float view_hotspot(const BoundaryTraversal& leg, const medium::RegionStack& view_regions, Vec3f light,
                                Vec3f view) const {
        return hotspot_transmittance(leg, view_regions.region_ids, view_regions.values, view_regions.depth,
                                     media_.table(), light, view);
    }

    ORVIK_HD Next absorbing_segment(Path& p, float length);
    ORVIK_HD Next homogeneous_segment(Path& p, float length, bool& collided);
    ORVIK_HD Next vegetation_segment(Path& p, float length, bool& collided);
    ORVIK_HD void leaf_emission(Path& p, Vec3f pc, const LeafNormalSample& leaf, int32_t key,
                                const SceneMaterial& material, const ShadingContext& site);
    ORVIK_HD Next surface_event(Path& p, ClosestHit& hit, const RayDifferential& differential);

    const BackwardSceneView& m_;
    const Media& media_;
    const SpectralParamsView& params_;
    int32_t bands_;
    int32_t rr_depth_;
    Spectrum& sample_;
};

template <class Media, class Spectrum>
ORVIK_HD typename TurbidPathTracer<Media, Spectrum>::Next TurbidPathTracer<Media, Spectrum>::absorbing_segment(
    Path& p, float length) {
    // Closed form: no random number is drawn.
    for (int32_t j = 0; j < bands_; ++j) {
        double a = 0.0;
        double s = 0.0;
        for (int32_t r = 0; r < p.regions.depth; ++r) {
            const HomogeneousOptics h =
                homogeneous_optics(params_, media_.record(p.regions.region_ids[r], p.status), bands_, j);
            a += h.absorption;
            s += h.source;
        }
        const double transmittance = std::exp(-a * length);
        const double emitted = a > 0.0 ? s * (1.0 - transmittance) / a : s * length;
        sample_.add(j, emitted * throughput(j), kEventEmission, p.order);
        throughput(j) *= transmittance;
    }
    return Next::step;
}

template <class Media, class Spectrum>
ORVIK_HD typename TurbidPathTracer<Media, Spectrum>::Next TurbidPathTracer<Media, Spectrum>::homogeneous_segment(
    Path& p, float length, bool& collided) {
    collided = false;
    if (p.hero < 0) {
        const float u = p.rng.next_float();
        const int32_t drawn = static_cast<int32_t>(u * static_cast<float>(bands_));
        p.hero = bands_ - 1 < drawn ? bands_ - 1 : drawn;
        for (int32_t j = 0; j < bands_; ++j) throughput(j) = j == p.hero ? throughput(j) * bands_ : 0.0;
    }
    const int32_t k = p.hero;
    double sigma_t = 0.0;
    double sigma_s = 0.0;
    double source = 0.0;
    HomogeneousOptics optics[medium::kRegionStackCapacity];
    for (int32_t r = 0; r < p.regions.depth; ++r) {
        optics[r] = homogeneous_optics(params_, media_.record(p.regions.region_ids[r], p.status), bands_, k);
        sigma_t += optics[r].absorption + optics[r].scattering;
        sigma_s += optics[r].scattering;
        source += optics[r].source;
    }
    const float u = p.rng.next_float();
    const double t = sigma_t > 0.0 ? free_path_distance(static_cast<double>(u), sigma_t) : 1e30;
    if (t >= length) return Next::step;  // the segment ends at its event

    collided = true;
    const Vec3f pc = p.o + p.d * static_cast<float>(t);
    sample_.add(k, source * throughput(k) / sigma_t, kEventEmission, p.order);
    throughput(k) *= sigma_s / sigma_t;
    if (!(sigma_s > 0.0) || !(throughput(k) > 0.0)) return Next::end;

    ++p.order;
    const Vec3f s = m_.sun_direction;
    if (m_.mode == EmissionMode::optical) {
        const double cosine = static_cast<double>(dot(p.d, s));
        const double mu = cosine < -1.0 ? -1.0 : (1.0 < cosine ? 1.0 : cosine);
        double phase = 0.0;
        for (int32_t r = 0; r < p.regions.depth; ++r) {
            phase += optics[r].scattering / sigma_s * henyey_greenstein(optics[r].asymmetry, mu);
        }
        const SunLeg leg = sun_leg(media_, pc, s, p.regions, nullptr, k, p.status);
        if (p.status != 0) return Next::end;
        if (!leg.trace.blocked) {
            sample_.add(k, std::exp(-static_cast<double>(leg.trace.optical_depth)) * phase * throughput(k) * sun(k),
                        kEventMedium, p.order);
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
        const double kept = static_cast<double>(static_cast<float>(throughput(k)));
        const double survival = kept < sigma_s / sigma_t ? sigma_s / sigma_t : kept;
        const double q = survival < 1.0 ? survival : 1.0;
        if (!(q > 0.0) || p.rng.next_float() >= q) return Next::end;
        throughput(k) /= q;
    }
    ++p.homogeneous_collisions;
    p.o = pc;
    p.skip_boundary = false;
    return Next::step;
}

template <class Media, class Spectrum>
ORVIK_HD void TurbidPathTracer<Media, Spectrum>::leaf_emission(Path& p, Vec3f pc, const LeafNormalSample& leaf,
                                                               int32_t key, const SceneMaterial& material,
                                                               const ShadingContext& site) {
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
        hotspot = blocked ? 0.0f : (camera_segment ? view_hotspot(leg.trace, p.view_regions, s, -p.d) : visibility);
    };

    // A resident field source of the owner replaces the leaf's own emission.
    const auto add_resident_source = [&](uint8_t kind) {
        for (int32_t j = 0; j < bands_; ++j) {
            float radiance = 0.0f;
            uint32_t failed = 0;
            if (!media_.resident_emission(key, kind, pc, leaf.facing, leaf.flipped, j, radiance, failed)) return false;
            if (failed != 0) {
                p.status |= failed;  // the path ends and adds nothing
                return true;
            }
            sample_.add(j, radiance * throughput(j), kEventEmission, p.order);
        }
        return true;
    };
    if (m_.mode == EmissionMode::thermal && !add_resident_source(kThermalSource)) {
        const ThermalEvaluation base =
            evaluate_thermal_material(m_.materials, material, band_context(m_.materials, site, 0, leaf.flipped));
        const LeafTemperatures t = leaf_temperatures(base, media_.instance_thermal, key);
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
                sample_.add(j, radiance * throughput(j), kEventEmission, p.order);
            }
        }
    }

    if (m_.mode == EmissionMode::sif_only && add_resident_source(kSifSource)) return;
    const InstanceSifView& sif = media_.instance_sif;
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
            sample_.add(j, value.radiance * throughput(j), kEventEmission, p.order);
        }
    }
}

template <class Media, class Spectrum>
ORVIK_HD typename TurbidPathTracer<Media, Spectrum>::Next TurbidPathTracer<Media, Spectrum>::vegetation_segment(
    Path& p, float length, bool& collided) {
    collided = false;
    const MediumTableView table = media_.table();
    const float sigma = region_stack_extinction(p.regions.region_ids, p.regions.depth, table, p.d);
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
        select_collision_medium(table, p.regions.region_ids, p.regions.depth, p.d, p.rng.next_float(), sigma);
    const OpticalTurbidMediumRecord& medium = media_.record(p.regions.region_ids[chosen], p.status);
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
        const medium::RegionStack* tracked = p.depth == 0 ? &p.view_regions : nullptr;
        if (cos_l > 0.0f) {
            if (!media_.has_homogeneous) {
                const SunLeg leg = sun_leg(media_, pc + s * kRayStepOff, s, p.regions, tracked, -1, p.status);
                float transmittance = leg.transmittance;
                if (p.depth == 0) transmittance = view_hotspot(leg.trace, p.view_regions, s, -p.d);
                if (transmittance > kSmallestTransmittance) {
                    for (int32_t j = 0; j < bands_; ++j) {
                        const double f =
                            evaluate_field_surface(m_.materials, material, j, wo, ws, leaf.flipped, false, site, false);
                        sample_.add(j, f * sun(j) * cos_l * transmittance * throughput(j), kEventMedium, p.order);
                    }
                }
            } else {
                for (int32_t j = 0; j < bands_; ++j) {
                    const SunLeg leg = sun_leg(media_, pc, s, p.regions, tracked, j, p.status);
                    float transmittance = leg.transmittance;
                    if (p.depth == 0) transmittance = view_hotspot(leg.trace, p.view_regions, s, -p.d);
                    const double f =
                        evaluate_field_surface(m_.materials, material, j, wo, ws, leaf.flipped, false, site, false);
                    sample_.add(j, f * sun(j) * cos_l * transmittance * throughput(j), kEventMedium, p.order);
                }
            }
        }
    }

    leaf_emission(p, pc, leaf, key, material, site);

    // Leaf scattering, as at a surface, in the leaf's frame.
    Vec3f wi;
    if (!scatter_at_surface(m_, material, site, false, leaf.flipped, wo, bands_, p.depth, rr_depth_, p.rng, sample_,
                            wi)) {
        return Next::end;
    }
    p.d = normalize(frame.to_world(wi));
    p.o = pc + p.d * kRayStepOff;
    p.skip_boundary = false;
    return Next::step;
}

template <class Media, class Spectrum>
ORVIK_HD typename TurbidPathTracer<Media, Spectrum>::Next TurbidPathTracer<Media, Spectrum>::surface_event(
    Path& p, ClosestHit& hit, const RayDifferential& differential) {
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
    add_hit_fluorescence(m_, hit, site, bands_, p.order, sample_);
    add_hit_thermal_emission(m_, MediaOccluder<Media>{media_}, material, hit, site, bands_, p.order, sample_);

    // Direct sunlight through the media.
    const float ns = dot(n, s);
    if (optical && field) {
        const bool transmitter = builtin_surface_model(material.surface_model_id) == kSurfaceModelDiffuseTransmitter;
        if (transmitter ? ns != 0.0f : ns > 0.0f) {
            const Vec3f origin = offset_ray_origin(hit.position, hit.geometric_normal, s);
            const Vec3f ls = frame.to_local(s);
            const double cosine = std::fabs(ns);
            if (!media_.has_homogeneous) {
                const bool hotspot = p.depth == 0 && p.view_regions.depth > 0;
                const SunLeg leg =
                    sun_leg(media_, origin, s, p.regions, hotspot ? &p.view_regions : nullptr, -1, p.status);
                float transmittance = leg.transmittance;
                if (hotspot) transmittance = view_hotspot(leg.trace, p.view_regions, s, -p.d);
                if (transmittance > kSmallestTransmittance) {
                    for (int32_t j = 0; j < bands_; ++j) {
                        const double f =
                            evaluate_field_surface(m_.materials, material, j, wo, ls, hit.back_face, false, site, true);
                        sample_.add(j, sun(j) * f * throughput(j) * cosine * transmittance, kEventSurface, p.order);
                    }
                }
            } else {
                for (int32_t j = 0; j < bands_; ++j) {
                    const SunLeg leg = sun_leg(media_, origin, s, p.regions, nullptr, j, p.status);
                    const double f =
                        evaluate_field_surface(m_.materials, material, j, wo, ls, hit.back_face, false, site, true);
                    sample_.add(j, sun(j) * f * throughput(j) * cosine * leg.transmittance, kEventSurface, p.order);
                }
            }
        }
    }

    // Scattering, as at a surface of the mesh tracer.
    Vec3f wi;
    if (!scatter_at_surface(m_, material, site, true, hit.back_face, wo, bands_, p.depth, rr_depth_, p.rng, sample_,
                            wi)) {
        return Next::end;
    }
    p.d = normalize(frame.to_world(wi));
    p.o = offset_ray_origin(hit.position, hit.geometric_normal, p.d);
    p.skip_boundary = false;
    if (media_.has_homogeneous) p.regions = media_.regions_at(p.o, p.d, 0.0f, p.status);
    return p.status == 0 ? Next::step : Next::end;
}

template <class Media, class Spectrum>
ORVIK_HD void TurbidPathTracer<Media, Spectrum>::run(Path& p, int32_t max_depth, const RayDifferential& differential) {
    const bool repetitive = m_.repetitive();
    while (true) {
        // The next surface.
        const float start = media_.has_homogeneous ? 0.0f : kRayStart;
        ClosestHit hit = media_.closest(p.o, p.d, start, backward::kRayEnd, media_.has_homogeneous && p.skip_boundary);
        // The tile wall ahead, which comes first when the hit is not nearer.
        const WallDistance wall = tile_wall_ahead(p.o, p.d, m_.tile_x, m_.tile_y, media_.heights(), p.regions.depth);
        const int32_t medium = hit.hit ? media_.boundary_medium(hit, p.status) : -1;
        // The camera ray crosses the periodic scene whatever the count, up to
        // light_wrap_limit walls; the scene's count bounds the path from its first
        // interaction on.
        if (p.order > 0 && !p.interacted) {
            p.interacted = true;
            p.wraps = 0;
        }
        const int32_t limit =
            p.interacted ? m_.num_repetitions : light_wrap_limit(m_.num_repetitions, media_.heights());
        const bool wall_first = repetitive && tile_wall_first(wall, p.wraps, limit, hit.hit, hit.t, medium >= 0);
        // A miss inside homogeneous media re-reads the regions.
        if (media_.has_homogeneous && !hit.hit && p.regions.depth > 0) {
            p.regions = media_.regions_at(p.o, p.d, 0.0f, p.status);
        }
        if (p.status != 0) return;
        // The segment up to the event.
        float length = hit.hit ? hit.t : kNoSurface;
        if (wall_first && wall.distance < length) length = wall.distance;

        // Media along the segment.
        bool collided = false;
        if (p.regions.depth > 0) {
            bool any_homogeneous = false;
            bool all_homogeneous = true;
            bool absorbing = true;
            for (int32_t r = 0; r < p.regions.depth; ++r) {
                const OpticalTurbidMediumRecord& m = media_.record(p.regions.region_ids[r], p.status);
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
                // The regions there; the camera segment also tracks those it meets.
                const medium::RegionStack found = media_.regions_at(p.o, p.d, 0.0f, p.status);
                if (p.status != 0) return;
                if (p.depth == 0) track_view_regions(p.view_regions, found);
                p.regions = found;
                ++p.wraps;
                continue;
            }
            if (!hit.hit) {
                // A camera ray the wall bound stopped inside the scene sees no
                // sky; a later path the scene's count stops ends as escaped.
                if (repetitive && !p.interacted &&
                    wraps_stopped(p.o, p.d, m_.tile_x, m_.tile_y, media_.heights(), p.wraps, limit)) {
                    return;
                }
                // Escape: the sun disk seen directly, else the sky.
                for (int32_t j = 0; j < bands_; ++j) {
                    sample_.add(j, escape_radiance(m_, p.d, p.depth, j) * throughput(j), kEventEnvironment, p.order);
                }
                return;
            }
            if (medium >= 0) {
                // A medium boundary: enter or leave its region.
                const bool homogeneous = is_homogeneous_medium(media_.record(medium, p.status));
                if (++p.crossings > kMaxCrossings) {
                    p.status = with_failure(p.status, TransportFailureCode::boundary_traversal_limit);
                    return;
                }
                const int32_t key = hit.instance_index;
                const Vec3f at = load_vec3(hit.position);
                // The boundaries on this one are crossed here too.
                const BoundaryCrossingSet others = coincident_boundaries(media_, key, at, p.d, p.status);
                for (int32_t c = -1; c < others.count; ++c) {
                    const int32_t m = c < 0 ? medium : others.medium[c];
                    const int32_t k = c < 0 ? key : others.key[c];
                    const bool view = c < 0 ? !homogeneous : !is_homogeneous_medium(media_.record(m, p.status));
                    if (view && p.depth == 0 && !p.regions.holds(k) && !p.view_regions.holds(k)) {
                        if (p.view_regions.depth >= medium::kRegionStackCapacity &&
                            !drop_left_view_region(p.view_regions, p.regions)) {
                            p.status = with_failure(p.status, TransportFailureCode::active_region_capacity);
                            return;
                        }
                        p.view_regions.apply_crossing(m, k, 0.0f);
                    }
                    if (!media_.has_homogeneous &&
                        p.regions.apply_crossing(m, k, 0.0f).status == medium::RegionCrossingStatus::overflow) {
                        p.status = with_failure(p.status, TransportFailureCode::active_region_capacity);
                        return;
                    }
                }
                if (!media_.has_homogeneous) {
                    p.o = at + p.d * kRayStepOff;
                } else {
                    p.o = load_vec3(hit.position);
                    p.regions = media_.regions_at(p.o, p.d, kRayStart, p.status);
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

}  // namespace backward_turbid

// How one turbid sample ended.
struct BackwardTurbidOutcome {
    bool traced = false;  // false: the sensor type has no camera model, nothing is traced
    uint32_t status = 0;  // failure bits; a failed sample must add nothing to the image
    uint64_t pixel = 0;   // y x width + x
};

// Traces sample `pass` of pixel (x, y) into `sample`: the camera through
// `tracer` (the mesh body's tracer), the rest through `media`. The status
// holds failure code 8 for a segment inside both a homogeneous and a
// vegetation region, code 4 past 128 boundary crossings at a homogeneous
// boundary and the region queries' codes 1, 2 and 4. Radiance in the unit
// of the scene's sun irradiance per steradian (emission in its own unit).
template <class Tracer, class Media, class Spectrum>
ORVIK_HD BackwardTurbidOutcome trace_backward_sample_turbid(const BackwardSceneView& view, const Tracer& tracer,
                                                            const Media& media, int32_t x, int32_t y, int32_t pass,
                                                            int32_t bands, int32_t max_depth, int32_t rr_depth,
                                                            Spectrum& sample) {
    BackwardTurbidOutcome outcome;
    // Start of the sample, as in the mesh body: camera ray, footprint rays,
    // terrain following, spectra, radiometer direction, repetitive entry.
    BackwardSampleStart start = start_backward_sample(view, tracer, x, y, pass, bands, sample);
    if (!start.valid) return outcome;
    outcome.traced = true;
    outcome.pixel = start.pixel;
    backward_turbid::Path p;
    p.rng = start.rng;
    p.o = start.origin;
    p.d = start.direction;

    // The regions around the camera, which are also the first view regions.
    p.regions = media.regions_at(p.o, p.d, 0.0f, p.status);
    p.view_regions = p.regions;
    if (max_depth >= 1 && p.status == 0) {
        backward_turbid::TurbidPathTracer<Media, Spectrum> path(view, media, bands, rr_depth, sample);
        path.run(p, max_depth, start.differential);
    }
    outcome.status = p.status;
    return outcome;
}

}  // namespace orvik
