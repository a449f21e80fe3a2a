// The CPU backward tracer's scenes with optical turbid media: the shared
// turbid body (backward_turbid_sample.h) traced through Embree and the
// scene's medium-boundary queries.
#pragma once

#include "backends/cpu/transport/backward/backward_mesh.h"
#include "core/shading/leaf_emission.h"
#include "backends/cpu/turbid/turbid_spectral_collision.h"

#include <cstdint>

namespace orvik::embree {

// What the turbid body reads of a scene besides the mesh body's view.
// Borrows the scene's tables: valid while the scene is not changed.
class BackwardTurbidScene {
public:
    // Gathers the views of a built scene's tables traced through `tracer`;
    // `footprint` is the compiler's footprint request.
    BackwardTurbidScene(const SceneTables& tables, const EmbreeTracer& tracer, bool footprint);
    BackwardTurbidScene(const BackwardTurbidScene&) = delete;
    BackwardTurbidScene& operator=(const BackwardTurbidScene&) = delete;

    BackwardMeshScene mesh;               // camera, sun, sky, materials, modes, tile
    const MediumBoundaryScene& media() const { return boundaries_; }
    bool has_homogeneous = false;         // some medium is homogeneous
    InstanceThermalView instance_thermal;  // per boundary instance; count 0 when absent
    InstanceSifView instance_sif;          // per boundary instance; base_count 0 when absent
    TurbidResidentSources resident_sources;  // per boundary instance, thermal and SIF

private:
    MediumBoundaryScene boundaries_;
};

// Traces sample `pass` of pixel (x, y) and adds it to the image tally at
// pixel y x width + x; `sample` is the worker's reused tally. Radiance in the
// unit of the scene's sun irradiance per steradian (emission in its own
// unit). Returns the sample's status word: failure code 8 for a segment
// inside both a homogeneous and a vegetation region, code 4 past 128
// boundary crossings at a homogeneous boundary, the region queries' codes
// 1, 2 and 4, kTransportInvalidIndex for a medium index outside the table; a
// failed sample adds nothing to the image.
uint32_t trace_backward_pixel_turbid(const BackwardTurbidScene& view, int32_t x, int32_t y, int32_t pass,
                                     ImageTally& image, int32_t bands, int32_t max_depth, int32_t rr_depth,
                                     const OpticalOutputSelection& outputs, SampleTally& sample);

}  // namespace orvik::embree
