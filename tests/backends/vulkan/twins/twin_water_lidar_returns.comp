#version 460
#extension GL_GOOGLE_include_directive : require
#include "harness.glsl"

#include "lib/water_lidar_returns.glsl"

TWIN_TABLES(HomogeneousWaterLidarRequest, HomogeneousWaterLidarResult)

void main() {
    int i = twin_case_index();
    if (i < 0) return;
    results[i] = evaluate_water_lidar_returns(cases[i]);
}
