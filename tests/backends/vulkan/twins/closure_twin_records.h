// Case and result records of the material-closure twins, read by C++ and
// GLSL alike. The program reads the tables from bindings 2 to 6: spectral
// table, property fields, surface closures, thermal closures, materials.
#ifndef ORVIK_TESTS_CLOSURE_TWIN_RECORDS_H
#define ORVIK_TESTS_CLOSURE_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec4;
#endif

struct ClosureCase {
    int param_count;  // the view: parameters, then band wavelengths in the spectral table
    int field_count;
    int surface_closure_count;
    int thermal_closure_count;
    int band_count;
    int band_wavelength_count;
    uint constant_profile;
    int published_temperature_field;
    int material;  // evaluated at band, on the back face when set
    int band;
    uint back_face;
    int field;  // resolved directly as quantity, spectral and scalar
    uint quantity;
    int element;  // constant_property_value(field, element)
    int offset;   // band_value(offset, band)
    uint unused;
};

struct ClosureResult {
    float closure[14];  // evaluate_surface_closure, in ClosureEvaluation's order
    int kind;
    uint valid;
    float average[2];  // band_average_closure
    uint average_valid;
    float thermal[4];  // evaluate_thermal_material: temperatures, emissivity
    uint three_temperature;
    uint thermal_valid;
    float constant_value;
    uint constant_valid;
    float spectral_value;
    uint spectral_valid;
    float scalar_value;
    uint scalar_valid;
    float band_value;
    float wavelength;
};

// A registered Surface at a hit (or a bare point) over the same tables.
struct FieldSurfaceCase {
    vec4 first;           // wi, local
    vec4 second;          // wo, local
    vec4 uniforms;        // of sample_field_surface_scattering
    vec4 shading_normal;  // of the site, world
    int param_count;
    int field_count;
    int surface_closure_count;
    int thermal_closure_count;
    int material;
    int band;
    uint side;
    uint thermal;
    uint has_hit;
    uint direction_only;
    uint constant_profile;
    uint unused;
};

struct FieldSurfaceResult {
    vec4 sample_direction;
    vec4 world;  // rotate_to_normal_frame(sample direction, shading normal)
    float value;  // evaluate_field_surface
    float albedo;  // field_surface_albedo
    float pdf;     // of the request
    uint sample_valid;
};

// resolve_spectral_property and resolve_scalar_property of a StateField
// field at a primitive and band. The program reads property fields, state
// field rows and values from bindings 2 to 4.
struct StateFieldCase {
    int field_count;
    int field;
    uint quantity;
    int global_primitive_id;
    int primitive_id;
    int band;
    uint unused[2];
};

struct StateFieldResult {
    float spectral_value;
    uint spectral_valid;
    float scalar_value;
    uint scalar_valid;
};

#ifdef __cplusplus
}  // namespace orvik::vulkan::twins
#endif

#endif
