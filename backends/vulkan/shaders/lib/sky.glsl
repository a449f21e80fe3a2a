// Sky radiance of the three sky descriptions (isotropic, the directional
// table of 16 zenith rows x 32 azimuth columns per band, Hosek-Wilkie), the
// twin of core/shading/sky.h. The host interpolates the table in
// double; here in float, within a few ulps of it. A program that includes
// this file declares `spectral_table` first (lib/spectral_params.glsl).
#ifndef ORVIK_LIB_SKY_GLSL
#define ORVIK_LIB_SKY_GLSL

#include "lib/constants.glsl"
#include "lib/inverse_trig.glsl"
#include "lib/spectral_params.glsl"

// A program that keeps its directional table in a buffer of its own names
// that array ORVIK_SKY_TABLE before including this file.
#ifndef ORVIK_SKY_TABLE
#define ORVIK_SKY_TABLE spectral_table
#endif

const int kSkyTableRows = 16;     // zenith (row 0) to horizon (row 15)
const int kSkyTableColumns = 32;  // azimuth from -y towards +x
const int kSkyTableValuesPerBand = kSkyTableRows * kSkyTableColumns;
const int kHosekWilkieValuesPerBand = 10;  // k1..k9, L

// Offsets of the skies into the spectral parameter table, -1 when unset.
struct SkyView {
    int isotropic_offset;
    int directional_offset;
    int hosek_wilkie_offset;
    vec3 hosek_wilkie_sun;  // unit vector towards the model's sun
};

bool any_sky(SkyView sky) {
    return sky.isotropic_offset >= 0 || sky.directional_offset >= 0 || sky.hosek_wilkie_offset >= 0;
}

// Bilinear in zenith angle and azimuth (wrapping at 2 pi) towards the unit
// world direction; 0 at or below the horizon, for a negative band, or when
// the band's 512 values are not all in the table.
float lookup_sky_table(SpectralParamsView params, int offset, vec3 direction, int band) {
    if (band < 0 || !(direction.z > 0.0)) return 0.0;
    if (offset < 0 || band > (0x7FFFFFFF - offset) / kSkyTableValuesPerBand) return 0.0;
    int base = offset + band * kSkyTableValuesPerBand;
    if (!contains(params, base, kSkyTableValuesPerBand)) return 0.0;
    float theta = precise_acos(direction.z < 1.0 ? direction.z : 1.0);
    float r = theta * (2.0 / kPiF) * float(kSkyTableRows - 1);
    int r0 = int(floor(r));
    r0 = r0 < 0 ? 0 : (r0 > kSkyTableRows - 2 ? kSkyTableRows - 2 : r0);
    int r1 = r0 + 1;
    float phi = precise_atan2(direction.x, -direction.y);
    if (phi < 0.0) phi += 2.0 * kPiF;
    float k = phi * float(kSkyTableColumns) / (2.0 * kPiF);
    float kf = floor(k);
    // phi of exactly 2 pi lands on column 32, which is column 0.
    int k0 = ((int(kf) % kSkyTableColumns) + kSkyTableColumns) % kSkyTableColumns;
    int k1 = (k0 + 1) % kSkyTableColumns;
    float tk = k - kf;
    float tr = r - float(r0);
    int row0 = base + r0 * kSkyTableColumns;
    int row1 = base + r1 * kSkyTableColumns;
    float v0 = ORVIK_SKY_TABLE[row0 + k0] + (ORVIK_SKY_TABLE[row0 + k1] - ORVIK_SKY_TABLE[row0 + k0]) * tk;
    float v1 = ORVIK_SKY_TABLE[row1 + k0] + (ORVIK_SKY_TABLE[row1 + k1] - ORVIK_SKY_TABLE[row1 + k0]) * tk;
    float v = v0 + (v1 - v0) * tr;
    return v > 0.0 ? v : 0.0;
}

// L times the ratio of the Perez function at the view to its value at the
// zenith; 0 at or below the horizon, views within a view cosine of 0.001
// above it at 0.001.
float hosek_wilkie_radiance(SpectralParamsView params, int offset, vec3 sun, vec3 view, int band) {
    if (!(view.z > 0.0)) return 0.0;
    if (offset < 0 || band < 0 || band > (0x7FFFFFFF - offset) / kHosekWilkieValuesPerBand) return 0.0;
    int base = offset + band * kHosekWilkieValuesPerBand;
    if (!contains(params, base, kHosekWilkieValuesPerBand)) return 0.0;
    float k[10];
    for (int i = 0; i < 10; ++i) k[i] = spectral_table[base + i];  // k1..k9, L
    float radiance_scale = k[9];
    if (!(radiance_scale > 0.0)) return 0.0;
    float cos_gamma = dot(sun, view);
    cos_gamma = cos_gamma < -1.0 ? -1.0 : (cos_gamma > 1.0 ? 1.0 : cos_gamma);
    float gamma = precise_acos(cos_gamma);
    float sun_z = sun.z > 0.0 ? sun.z : 0.0;
    sun_z = sun_z < 1.0 ? sun_z : 1.0;
    float ts = precise_acos(sun_z);  // gamma of a view at the zenith
    float cv = view.z > 0.001 ? view.z : 0.001;
    float numerator = (1.0 + k[0] * exp(k[1] / cv)) * (1.0 + k[2] * exp(k[3] * gamma) + k[4] * cos_gamma * cos_gamma +
                                                       k[5] * exp(k[6] * gamma * gamma) + k[7] * sqrt(cv) + k[8]);
    float cos_ts = cos(ts);
    float denominator = (1.0 + k[0] * exp(k[1])) * (1.0 + k[2] * exp(k[3] * ts) + k[4] * cos_ts * cos_ts +
                                                    k[5] * exp(k[6] * ts * ts) + k[7] + k[8]);
    // A vanishing zenith value would blow the ratio up.
    denominator = denominator > 0.001 ? denominator : 0.001;
    float radiance = radiance_scale * numerator / denominator;
    return radiance > 0.0 ? radiance : 0.0;
}

float isotropic_sky_radiance(SpectralParamsView params, int offset, int band) {
    if (offset < 0 || band < 0 || band > 0x7FFFFFFF - offset) return 0.0;
    int at = offset + band;
    return contains(params, at, 1) ? spectral_table[at] : 0.0;
}

// The directional table when set, else the Hosek-Wilkie sky, else the
// isotropic sky, else 0, towards the unit world direction `up`; 0 at or
// below the horizon.
float sky_radiance(SpectralParamsView params, SkyView sky, vec3 up, int band) {
    if (!(up.z > 0.0)) return 0.0;
    if (sky.directional_offset >= 0) return lookup_sky_table(params, sky.directional_offset, up, band);
    if (sky.hosek_wilkie_offset >= 0) {
        return hosek_wilkie_radiance(params, sky.hosek_wilkie_offset, sky.hosek_wilkie_sun, up, band);
    }
    if (sky.isotropic_offset >= 0) return isotropic_sky_radiance(params, sky.isotropic_offset, band);
    return 0.0;
}

// The thermal modes' sky: an isotropic sky stands for the surroundings in
// every direction; the table and the Hosek-Wilkie sky are sky_radiance's.
float thermal_sky_radiance(SpectralParamsView params, SkyView sky, vec3 d, int band) {
    if (sky.directional_offset < 0 && sky.hosek_wilkie_offset < 0 && sky.isotropic_offset >= 0) {
        return isotropic_sky_radiance(params, sky.isotropic_offset, band);
    }
    return sky_radiance(params, sky, d, band);
}

#endif
