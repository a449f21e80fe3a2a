#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "plant_element_twin_records.h"
#include "lib/plant_process_elements.glsl"

TWIN_TABLES(PlantElementTwinCase, PlantElementTwinResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    PlantElementTwinCase c = cases[i];
    AbsorbedParSums sums = AbsorbedParSums(0.0, 0.0, 0.0, 0.0);
    for (int b = 0; b < c.n_bands; ++b) {
        add_absorbed_par_band(sums, c.wavelengths[b], c.top[b], c.bottom[b], c.direct[b], c.selected != 0u,
                              c.selected_top[b], c.selected_bottom[b], c.selected_direct[b], c.driver_fraction[b]);
    }
    AbsorbedParElementOutputs par = c.is_active != 0u ? finish_absorbed_par(sums, c.sunlit_fraction)
                                                   : AbsorbedParElementOutputs(0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
    LeafPhotosynthesisInput leaf = LeafPhotosynthesisInput(
        0.0, 0.0, c.co2, c.relative_humidity, c.vcmax25, c.jmax25, c.rd25, c.ball_berry_slope, c.ball_berry_intercept,
        c.quantum_yield, c.max_iterations, c.tolerance, c.formulation, c.pressure, c.oxygen, c.vapor_pressure);
    SunlitShadedPhotosynthesis s =
        sunlit_shaded_photosynthesis(leaf, par, c.sunlit_fraction, c.t_sunlit, c.t_shaded, c.fluorescent != 0u);
    results[i] = PlantElementTwinResult(par.apar, par.apar_total, par.apar_sunlit, par.apar_shaded,
                                        par.apar_total_sunlit, par.apar_total_shaded, s.an, s.gs, s.phi_f,
                                        s.an_sunlit, s.an_shaded, s.converged);
}
