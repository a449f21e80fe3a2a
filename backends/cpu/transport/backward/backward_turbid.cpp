// The CPU backward tracer's scenes with optical turbid media: the shared
// turbid body (backward_turbid_sample.h) over Embree's region queries.
#include "backends/cpu/transport/backward/backward_turbid.h"

#include "core/shading/scene_trace.h"
#include "core/transport/backward_turbid_sample.h"

namespace orvik::embree {

namespace {

// resident_emission hands the kind it gets from the shared body to the resident source lookup
// unchanged, so both sets of constants have to agree. A changed value on either side stops the
// build here instead of selecting the wrong source.
static_assert(backward_turbid::kThermalSource == kTurbidThermalSource);
static_assert(backward_turbid::kSifSource == kTurbidSifSource);

// The media of the shared turbid body over Embree: region queries and walks
// of the scene's medium boundaries, the scene's hit tables for closest hits.
struct EmbreeTurbidMedia {
    // A reference, so the scene has to outlive this object. The struct is filled by position in
    // trace_backward_pixel_turbid: a reordered field has to be reordered there too.
    const BackwardTurbidScene& scene;
    bool has_homogeneous = false;
    InstanceThermalView instance_thermal;
    InstanceSifView instance_sif;

    const MediumBoundaryScene& boundaries() const { return scene.media(); }
    const OpticalTurbidMediumRecord& record(int32_t medium, uint32_t& status) const {
        return optical_turbid_medium_record(boundaries(), medium, status);
    }
    MediumTableView table() const { return boundaries().media; }
    SceneHeights heights() const { return scene_heights(boundaries()); }
    ClosestHit closest(Vec3f o, Vec3f d, float tmin, float tmax, bool skip_boundary) const {
        return trace_closest_hit(scene.mesh.hits, scene.mesh.tracer, o, d, tmin, tmax, skip_boundary);
    }
    bool occluded(Vec3f o, Vec3f d, float distance) const { return occluded_repetitive(boundaries(), o, d, distance); }
    int32_t boundary_medium(const ClosestHit& hit, uint32_t& status) const {
        return boundary_medium_of_instance(boundaries(), hit.instance_index, status);
    }
    RegionStack regions_at(Vec3f o, Vec3f d, float tmin, uint32_t& status) const {
        return query_active_regions(boundaries(), o, d, tmin, status);
    }
    void boundaries_near(Vec3f position, Vec3f direction, float behind, float ahead, BoundaryCrossingSet& out,
                         uint32_t&) const {
        // The qualified name is required: inside the struct a plain boundaries_near finds this
        // member, which hides the namespace function.
        embree::boundaries_near(boundaries(), position, direction, behind, ahead, out);
    }
    // The origin and the region stack are passed on by mutable reference, so the caller has to
    // carry on with the values the walk leaves in them, not with copies taken before.
    BoundaryTraversal walk(Vec3f& o, Vec3f d, RegionStack& regions, const RegionStack* tracked, int32_t band,
                           uint32_t& status) const {
        return trace_through_boundaries(boundaries(), o, d, regions, tracked, band, status);
    }
    // A source it cannot read throws: the status is never set.
    bool resident_emission(int32_t key, uint8_t kind, Vec3f point, Vec3f normal, bool flipped, int32_t band,
                           float& radiance, uint32_t&) const {
        const TurbidOwnerSource* source = scene.resident_sources.find(key, kind);
        // No resident source for this key and kind: false is returned and radiance is left
        // untouched, so the caller may read it only after true.
        if (source == nullptr) return false;
        const float p[3] = {point.x, point.y, point.z};
        const float n[3] = {normal.x, normal.y, normal.z};
        radiance = resolve_turbid_spectral_collision(source, p, n, band, flipped);
        return true;
    }
};

}  // namespace

// boundaries_ is declared last and so is initialized last. has_homogeneous is computed from it and
// therefore has to be set in the body, not in the initializer list. Without a turbid table
// resident_sources stays default constructed.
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
    const EmbreeTurbidMedia media{view, view.has_homogeneous, view.instance_thermal, view.instance_sif};
    // The body writes its spectrum through this wrapper into the worker's sample tally, which
    // accumulate reads afterwards.
    TallySpectrum spectrum{sample, outputs};
    const BackwardTurbidOutcome outcome =
        trace_backward_sample_turbid(m, BackwardMeshTracer{m}, media, x, y, pass, bands, max_depth, rr_depth, spectrum);
    // A failed sample adds nothing: the frame reports the failure instead.
    if (outcome.traced && outcome.status == 0) image.accumulate(outcome.pixel, bands, sample, outputs);
    // The status is returned whether or not the sample was added, so the pass loop hears of a
    // failure that left no trace in the image.
    return outcome.status;
}

}  // namespace orvik::embree
