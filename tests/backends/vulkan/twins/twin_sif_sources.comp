#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"
#include "lib/sif_sources.glsl"
#include "sif_twin_records.h"

TWIN_TABLES(SifSourceCase, SifSourceResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    SifSourceCase c = cases[i];
    SifSidedSource sum = sif_sided_source_add(SifSidedSource(c.normal, c.reverse), c.forward, c.backward, c.top,
                                              c.bottom);
    results[i] = SifSourceResult(sum.normal, sum.reverse,
                                 sif_absorption_partition(c.top, c.bottom, c.total, c.selected != 0u),
                                 sif_separable_joint(c.orientation, c.spatial, c.mean));
}
