// Static photosynthesis and absorbed PAR per element, the work of the CPU
// executors of both: the absorbed PAR of the element's bands in 400 to 700
// nm, then, unless the push block asks for absorbed PAR only, the sunlit and
// the shaded leaf of an element whose material is active. The host presets
// every output to 0 and the formulation code to 255, which an element
// without an active material keeps.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "lib/plant_process_elements.glsl"
#include "shared/plant_process_records.h"

layout(local_size_x = PLANT_PROCESS_GROUP) in;

#define VALUES(type, binding_index, name) \
    layout(std430, binding = binding_index) buffer name##_values { type name[]; };

VALUES(float, PHOTOSYNTHESIS_BINDING_ABSORBED_TOP, absorbed_top)
VALUES(float, PHOTOSYNTHESIS_BINDING_ABSORBED_BOTTOM, absorbed_bottom)
VALUES(float, PHOTOSYNTHESIS_BINDING_ABSORBED_DIRECT, absorbed_direct)
VALUES(float, PHOTOSYNTHESIS_BINDING_WAVELENGTHS, wavelengths)
VALUES(float, PHOTOSYNTHESIS_BINDING_SUNLIT_FRACTION, sunlit_fraction)
VALUES(int, PHOTOSYNTHESIS_BINDING_MATERIAL_IDS, material_ids)
VALUES(uint, PHOTOSYNTHESIS_BINDING_MATERIAL_ACTIVE, material_active)
VALUES(uint, PHOTOSYNTHESIS_BINDING_MATERIAL_FLUORESCENT, material_fluorescent)
VALUES(float, PHOTOSYNTHESIS_BINDING_TEMPERATURE_SUNLIT, temperature_sunlit)
VALUES(float, PHOTOSYNTHESIS_BINDING_VCMAX25, vcmax25)
VALUES(float, PHOTOSYNTHESIS_BINDING_JMAX25, jmax25)
VALUES(float, PHOTOSYNTHESIS_BINDING_RD25, rd25)
VALUES(float, PHOTOSYNTHESIS_BINDING_BALL_BERRY_SLOPE, ball_berry_slope)
VALUES(float, PHOTOSYNTHESIS_BINDING_BALL_BERRY_INTERCEPT, ball_berry_intercept)
VALUES(float, PHOTOSYNTHESIS_BINDING_QUANTUM_YIELD, quantum_yield)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE, out_temperature)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_AN, out_an)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_GS, out_gs)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_PHI_F, out_phi_f)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_APAR, out_apar)
VALUES(uint, PHOTOSYNTHESIS_BINDING_OUT_ACTIVE, out_active)
VALUES(uint, PHOTOSYNTHESIS_BINDING_OUT_CONVERGED, out_converged)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE_SUNLIT, out_temperature_sunlit)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_TEMPERATURE_SHADED, out_temperature_shaded)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_SUNLIT_FRACTION, out_sunlit_fraction)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_APAR_SUNLIT, out_apar_sunlit)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_APAR_SHADED, out_apar_shaded)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_AN_SUNLIT, out_an_sunlit)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_AN_SHADED, out_an_shaded)
VALUES(float, PHOTOSYNTHESIS_BINDING_TEMPERATURE_SHADED, temperature_shaded)
VALUES(float, PHOTOSYNTHESIS_BINDING_DRIVER_FRACTION, driver_fraction)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL, out_apar_total)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL_SUNLIT, out_apar_total_sunlit)
VALUES(float, PHOTOSYNTHESIS_BINDING_OUT_APAR_TOTAL_SHADED, out_apar_total_shaded)
VALUES(uint, PHOTOSYNTHESIS_BINDING_FORMULATION, formulation)
VALUES(uint, PHOTOSYNTHESIS_BINDING_OUT_FORMULATION, out_formulation)
VALUES(float, PHOTOSYNTHESIS_BINDING_SELECTED_TOP, selected_top)
VALUES(float, PHOTOSYNTHESIS_BINDING_SELECTED_BOTTOM, selected_bottom)
VALUES(float, PHOTOSYNTHESIS_BINDING_SELECTED_DIRECT, selected_direct)
VALUES(uint, PHOTOSYNTHESIS_BINDING_PARTITION_VALID, partition_valid)

layout(push_constant) uniform Push { PhotosynthesisPushConstants pc; };

// Element i's absorbed PAR with material m: from its selected spectra when
// the caller's partition holds it (no partition uploads zeros), else from
// the material's driver fractions.
AbsorbedParElementOutputs element_absorbed_par(int i, int m) {
    int bands = pc.n_bands;
    bool selected = partition_valid[i] == 1u;
    AbsorbedParSums sums = AbsorbedParSums(0.0, 0.0, 0.0, 0.0);
    for (int b = 0; b < bands; ++b) {
        int k = i * bands + b;
        add_absorbed_par_band(sums, wavelengths[b], absorbed_top[k], absorbed_bottom[k], absorbed_direct[k], selected,
                              selected_top[k], selected_bottom[k], selected_direct[k],
                              selected ? 0.0 : driver_fraction[m * bands + b]);
    }
    return finish_absorbed_par(sums, sunlit_fraction[i]);
}

void write_absorbed_par(int i, AbsorbedParElementOutputs par) {
    out_apar[i] = par.apar;
    out_apar_total[i] = par.apar_total;
    out_apar_sunlit[i] = par.apar_sunlit;
    out_apar_shaded[i] = par.apar_shaded;
    out_apar_total_sunlit[i] = par.apar_total_sunlit;
    out_apar_total_shaded[i] = par.apar_total_shaded;
}

void main() {
    uint stride = gl_NumWorkGroups.x * PLANT_PROCESS_GROUP;
    for (uint e = gl_GlobalInvocationID.x; e < uint(pc.n_elements); e += stride) {
        int i = int(e);
        int m = material_ids[i];
        bool is_active = m >= 0 && material_active[m] == 1u;
        if (pc.absorbed_par_only != 0u) {
            if (is_active) write_absorbed_par(i, element_absorbed_par(i, m));
            continue;
        }
        float f = sunlit_fraction[i];
        float t_sun = temperature_sunlit[i];
        float t_shaded = temperature_shaded[i];
        precise float t = (1.0 - f) * t_shaded + f * t_sun;
        out_temperature[i] = t;
        out_temperature_sunlit[i] = t_sun;
        out_temperature_shaded[i] = t_shaded;
        out_sunlit_fraction[i] = f;
        out_active[i] = is_active ? 1u : 0u;
        if (!is_active) continue;
        uint code = formulation[m];
        AbsorbedParElementOutputs par = element_absorbed_par(i, m);
        LeafPhotosynthesisInput leaf = LeafPhotosynthesisInput(
            0.0, 0.0, pc.co2, pc.relative_humidity, vcmax25[m], jmax25[m], rd25[m], ball_berry_slope[m],
            ball_berry_intercept[m], quantum_yield[m], pc.max_iterations, pc.tolerance, code, pc.pressure, pc.oxygen,
            pc.vapor_pressure);
        SunlitShadedPhotosynthesis s =
            sunlit_shaded_photosynthesis(leaf, par, f, t_sun, t_shaded, material_fluorescent[m] == 1u);
        out_an[i] = s.an;
        out_gs[i] = s.gs;
        out_phi_f[i] = s.phi_f;
        write_absorbed_par(i, par);
        out_an_sunlit[i] = s.an_sunlit;
        out_an_shaded[i] = s.an_shaded;
        out_converged[i] = s.converged;
        out_formulation[i] = code;
    }
}
