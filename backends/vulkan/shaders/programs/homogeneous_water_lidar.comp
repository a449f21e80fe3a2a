// homogeneous_water_lidar.spv: one invocation evaluates the closed-form
// bathymetric returns of the request record into the result record.
#version 460
#extension GL_GOOGLE_include_directive : require

#include "lib/water_lidar_returns.glsl"

layout(local_size_x = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Request { HomogeneousWaterLidarRequest request; };
layout(std430, set = 0, binding = 1) writeonly buffer Result { HomogeneousWaterLidarResult result; };

void main() { result = evaluate_water_lidar_returns(request); }
