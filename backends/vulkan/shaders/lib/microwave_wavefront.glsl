// The per-ray physics of the microwave wavefront, the twin of
// models/microwave_wavefront.h. A program that includes this file declares
// first the float arrays `passive_soil_table`, `active_soil_table`,
// `dihedral_ground_table`, `trunk_response_table`, `cosine_cdf` and
// `azimuth_cdf` (layouts in shared/microwave_records.h).
#ifndef ORVIK_LIB_MICROWAVE_WAVEFRONT_GLSL
#define ORVIK_LIB_MICROWAVE_WAVEFRONT_GLSL

#include "lib/constants.glsl"

const float kCosmicBackgroundK = 2.7;
const float kMinimumPathCosine = 0.01;

// The tables interpolate_cosine_table reads.
const int kPassiveSoilTable = 0;
const int kActiveSoilTable = 1;
const int kDihedralGroundTable = 2;
const int kTrunkResponseTable = 3;

struct MicrowaveCosineNode {
    int lower;
    float fraction;
};

MicrowaveCosineNode microwave_cosine_node(int nodes, float mu) {
    float m = abs(mu);
    m = m >= 0.0 ? min(m, 1.0) : 0.0;
    float x = m * float(nodes - 1);
    int lower = int(floor(x));
    if (lower > nodes - 2) lower = nodes - 2;
    return MicrowaveCosineNode(lower, x - float(lower));
}

float cosine_table_value(int table, int index) {
    if (table == kPassiveSoilTable) return passive_soil_table[index];
    if (table == kActiveSoilTable) return active_soil_table[index];
    if (table == kDihedralGroundTable) return dihedral_ground_table[index];
    return trunk_response_table[index];
}

float interpolate_cosine_table(int table, int row_class, int nodes, int columns, int column, float mu) {
    MicrowaveCosineNode node = microwave_cosine_node(nodes, mu);
    int row = (row_class * nodes + node.lower) * columns + column;
    float a = cosine_table_value(table, row);
    float b = cosine_table_value(table, row + columns);
    return a + node.fraction * (b - a);
}

float slab_transmittance(float extinction_per_m, float length_m) {
    float k = extinction_per_m > 0.0 ? extinction_per_m : 0.0;
    float l = length_m > 0.0 ? length_m : 0.0;
    return exp(-(k * l));
}

float atmosphere_transmittance(float atmosphere_tau, float mu) {
    float tau = atmosphere_tau > 0.0 ? atmosphere_tau : 0.0;
    return exp(-tau / max(abs(mu), kMinimumPathCosine));
}

float sky_brightness_k(float air_temperature_k, float atmosphere_tau, float mu) {
    float t = atmosphere_transmittance(atmosphere_tau, mu);
    return air_temperature_k * (1.0 - t) + kCosmicBackgroundK * t;
}

float vegetation_segment_emission(float temperature_k, float albedo, float transmittance) {
    return (1.0 - albedo) * (1.0 - transmittance) * temperature_k;
}

float vegetation_backscatter(float phase_back_per_sr, float mu, float transmittance) {
    return kTwoPiF * phase_back_per_sr * abs(mu) * (1.0 - transmittance * transmittance);
}

float compose_passive_channel(float scene_brightness_k, float air_temperature_k, float atmosphere_tau, float mu) {
    float t = atmosphere_transmittance(atmosphere_tau, mu);
    return scene_brightness_k * t + air_temperature_k * (1.0 - t);
}

float compose_active_channel(float scene_backscatter, float atmosphere_tau, float mu) {
    float t = atmosphere_transmittance(atmosphere_tau, mu);
    return scene_backscatter * t * t;
}

int uniform_bin_index(float value, float low, float high, int bins) {
    float x = (value - low) / (high - low) * float(bins);
    if (!(x > 0.0)) return 0;
    int i = int(x);
    return i < bins ? i : bins - 1;
}

// Over the azimuth CDF when `azimuth`, else the cosine CDF, from offset.
int sample_cdf_bin(bool azimuth, uint offset, int n, float u) {
    if (n < 1) return -1;
    float last = azimuth ? azimuth_cdf[offset + uint(n - 1)] : cosine_cdf[offset + uint(n - 1)];
    if (!(last > 0.0)) return -1;
    float target = u * last;
    for (int i = 0; i < n; ++i) {
        float c = azimuth ? azimuth_cdf[offset + uint(i)] : cosine_cdf[offset + uint(i)];
        if (c > target) return i;
    }
    return n - 1;
}

struct MuellerSample {
    float cos_scattered;
    float azimuth;
    int cell;
};

MuellerSample sample_mueller_direction(uint cosine_offset, uint azimuth_offset, int incident_bins,
                                       int scattered_bins, int azimuth_bins, float cos_incident, float u1, float u2,
                                       float u3, float u4) {
    MuellerSample s = MuellerSample(1.0, 0.0, -1);
    if (incident_bins < 1 || scattered_bins < 1 || azimuth_bins < 1) return s;
    int ti = uniform_bin_index(cos_incident, -1.0, 1.0, incident_bins);
    int ts = sample_cdf_bin(false, cosine_offset + uint(ti * scattered_bins), scattered_bins, u1);
    if (ts < 0) return s;
    int row = ti * scattered_bins + ts;
    int ph = sample_cdf_bin(true, azimuth_offset + uint(row * azimuth_bins), azimuth_bins, u2);
    if (ph < 0) return s;
    s.cos_scattered = -1.0 + 2.0 * (float(ts) + u3) / float(scattered_bins);
    s.azimuth = kTwoPiF * (float(ph) + u4) / float(azimuth_bins);
    s.cell = row * azimuth_bins + ph;
    return s;
}

int backscatter_mueller_cell(int incident_bins, int scattered_bins, int azimuth_bins, float cos_incident) {
    int ti = uniform_bin_index(cos_incident, -1.0, 1.0, incident_bins);
    int ts = uniform_bin_index(-cos_incident, -1.0, 1.0, scattered_bins);
    int ph = uniform_bin_index(kPiF, 0.0, kTwoPiF, azimuth_bins);
    return (ti * scattered_bins + ts) * azimuth_bins + ph;
}

// A vertical axis has no azimuth of its own: 0.
float trunk_axis_azimuth(float axis_x, float axis_y, float axis_z) {
    return sqrt(max(0.0, 1.0 - axis_z * axis_z)) < 1e-6 ? 0.0 : atan(axis_y, axis_x);
}

int trunk_dihedral_index(float mu, float azimuth) {
    const int kCosines = 257;
    const int kAzimuths = 256;
    float m = abs(mu);
    m = m >= 0.0 ? min(m, 1.0) : 0.0;
    int i = int(m * float(kCosines - 1) + 0.5);
    float a = azimuth - kTwoPiF * floor(azimuth / kTwoPiF);
    a = a >= 0.0 ? a : 0.0;
    int j = int(a / kTwoPiF * float(kAzimuths) + 0.5);
    j = j % kAzimuths;
    return (i * kAzimuths + j) * 2;
}

#endif
