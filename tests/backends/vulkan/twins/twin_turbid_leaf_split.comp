#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "turbid_twin_records.h"
#include "lib/turbid_leaf_split.glsl"

TWIN_TABLES(TurbidLeafSplitCase, TurbidLeafSplitResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    TurbidLeafSplitCase c = cases[i];
    TurbidLeafSplit s = split_turbid_leaf_exposure(c.p, c.top, c.bottom, c.direct_top, c.direct_bottom);
    results[i].clamped_p = clamp_turbid_sunlit_probability(c.p);
    results[i].sun_top = s.sun_top;
    results[i].sun_bottom = s.sun_bottom;
    results[i].shade_top = s.shade_top;
    results[i].shade_bottom = s.shade_bottom;
    results[i].photons = turbid_par_photons_per_joule(c.wavelength_nm);
    results[i].expected = turbid_expected_absorption(c.p, c.sunlit, c.shaded);
}
