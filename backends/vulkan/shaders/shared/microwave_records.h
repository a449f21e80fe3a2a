// The records of active_microwave.spv and the layout of every table its
// caller hands to run_microwave_wavefront, read by C++ and GLSL alike
// (core/device/shared_record.h).
//
// Response tables sample the incidence cosine mu at R nodes mu_k = k / (R -
// 1), k = 0 .. R - 1, and are row-major [class][node][column]:
//   passive soil      [S][R][4]  TbH (K), TbV (K), rH, rV: the soil's
//                                 emission rows (surface.microwave passive)
//   active soil       [S][R][4]  HH, HV, VH, VV backscatter (linear)
//   smooth soil       [S][R][2]  rH, rV of the smooth surface
//   dihedral ground   [S][R][2]  the ground's coherent reflectivity in the
//                                 trunk-ground double bounce, H then V
//   trunk response    [T][R][4]  TbH (K), TbV (K), rH, rV of the wood
//   trunk dihedral    [T][257][256][2]  the trunk's part of the double
//                                 bounce per unit ground reflectivity, H then
//                                 V, over 257 ground incidence cosines i /
//                                 256 and 256 azimuths 2 pi j / 256 of the
//                                 ray about the trunk axis' azimuth
// Class parameters, eight floats each:
//   vegetation [V][8]  extinction (1/m), single-scattering albedo,
//                      temperature (K), rest unused
//   trunk      [T][8]  radius (m), length (m), moisture, temperature (K),
//                      axis x, y, z, unused (the surface.microwave trunk vector)
// Scattering tables of vegetation class v (LUT record v) and trunk class t
// (LUT record V + t), located by their MicrowaveLutRecord:
//   Mueller LUT   [n_cti][n_cts][n_dphi][16]  phase matrix (1/sr, albedo
//                 included) in the (H, V, U, V) modified-Stokes basis,
//                 row-major 4 x 4, over uniform bins of the incident cosine
//                 in [-1, 1], the scattered cosine in [-1, 1] and the
//                 azimuth difference in [0, 2 pi)
//   cosine CDF    [n_cti][n_cts]          cumulative over scattered-cosine bins
//   azimuth CDF   [n_cti][n_cts][n_dphi]  cumulative over azimuth bins
//   specular      [n_cos][16]  (trunks, in the Mueller LUT) the trunk's
//                 specular reflection over the incidence cosines k / (n_cos
//                 - 1): its H-H and V-V elements replace the reflectivities
//                 of the trunk response table, whose emission becomes (1 -
//                 r) times the trunk's temperature
// Material map: one entry per scene material: -1 transparent, 0 .. S - 1
// soil s, S .. S + V - 1 vegetation crown (closed meshes whose inside is
// the vegetation), S + V .. S + V + T - 1 trunk.
//
// Results, four floats per ray: passive, the modified Stokes brightness
// temperatures (TbH, TbV, T3, T4) in K at the sensor; active, the HH, HV,
// VH, VV backscatter coefficients (linear).
#ifndef ORVIK_SHADERS_SHARED_MICROWAVE_RECORDS_H
#define ORVIK_SHADERS_SHARED_MICROWAVE_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include <cstddef>

namespace orvik::vulkan {
using glsl::uint;
using glsl::uvec4;
using glsl::vec4;
#endif

#define MICROWAVE_WORKGROUP 64
#define MICROWAVE_PASS_START 0
#define MICROWAVE_PASS_WALK 1
#define MICROWAVE_PASS_FINISH 2
#define MICROWAVE_DIHEDRAL_COSINES 257
#define MICROWAVE_DIHEDRAL_AZIMUTHS 256
#define MICROWAVE_CLASS_PARAMETERS 8

struct MicrowavePushConstants {
    uint ray_count;
    uint pass_index;
    uint active_mode;
    int max_depth;
    int soil_count;
    int vegetation_count;
    int response_table_size;
    uint first_ray;       // of the part: a ray's stream follows its index in the batch
    int num_repetitions;  // 0 when the scene does not repeat
    uint dispatch_width;  // workgroups in x
    int trunk_count;
    float bottom_height;    // the scene's geometry lies between these heights (world z)
    float air_temperature;  // K
    float atmosphere_tau;   // zenith optical depth
    float scene_x_size;
    float scene_y_size;
    float top_height;
};

// One scene triangle: its unit world geometric normal, whether it is of a
// crown wound inward (1, else 0) and its material.
struct MicrowaveTriangle {
    float normal_x;
    float normal_y;
    float normal_z;
    uint inward;
    int material_id;
    uint reserved1[3];
};

struct MicrowaveClassRecord {
    float values[MICROWAVE_CLASS_PARAMETERS];
};

// Where a class's scattering tables start (in values) and their bins; a
// record with a zero count has no tables. A trunk's specular Mueller
// matrices, when it has them, lie in the Mueller LUT too.
struct MicrowaveLutRecord {
    uint mueller_offset;
    uint cosine_cdf_offset;
    uint azimuth_cdf_offset;
    uint incident_bins;    // n_cti
    uint scattered_bins;   // n_cts
    uint azimuth_bins;     // n_dphi
    uint specular_offset;  // trunks: first value of the specular matrices
    uint specular_rows;    // trunks: n_cos; 0 for the Fresnel response table
};

// What a ray carries between the passes, 160 bytes.
struct MicrowaveRayState {
    vec4 position;       // xyz, w: the sensor ray's cosine to the vertical
    vec4 direction;      // xyz, w unused
    vec4 weight;         // per channel: what reaches the sensor of a unit there
    vec4 accumulated;    // per channel, before the atmosphere
    uvec4 random;        // Pcg32 state and increment (low, high words)
    int depth;           // interactions made
    int vegetation;      // crown class the ray is inside, -1 outside
    uint status;         // MICROWAVE_RAY_*
    uint crossings;      // boundaries passed without interaction
    vec4 reserved[4];
};

#define MICROWAVE_RAY_WALKING 0u
#define MICROWAVE_RAY_DONE 1u
#define MICROWAVE_RAY_INVALID 2u

#ifdef __cplusplus
static_assert(sizeof(MicrowavePushConstants) == 68 && offsetof(MicrowavePushConstants, num_repetitions) == 32 &&
              offsetof(MicrowavePushConstants, dispatch_width) == 36 &&
              offsetof(MicrowavePushConstants, trunk_count) == 40 &&
              offsetof(MicrowavePushConstants, bottom_height) == 44 &&
              offsetof(MicrowavePushConstants, air_temperature) == 48 &&
              offsetof(MicrowavePushConstants, top_height) == 64);
static_assert(sizeof(MicrowaveTriangle) == 32 && sizeof(MicrowaveClassRecord) == 32 &&
              sizeof(MicrowaveLutRecord) == 32 && sizeof(MicrowaveRayState) == 160);
}  // namespace orvik::vulkan
#endif

#endif
