// What OptiX programs call on the device: launch coordinates, payload and
// attribute words, the hit being looked at, the ray, the instance transform,
// the record's data, and the trace itself. The host-emulation build
// implements them in its OptiX emulator; device programs use the SDK's.
#pragma once

#if defined(ORVIK_NV_EMULATION)

#include <vector_types.h>

#include "backends/optix/optix_api/optix_api.h"

uint3 optixGetLaunchIndex();
uint3 optixGetLaunchDimensions();

void optixTrace(OptixTraversableHandle handle, float3 ray_origin, float3 ray_direction, float tmin, float tmax,
                float ray_time, unsigned int visibility_mask, unsigned int ray_flags, unsigned int sbt_offset,
                unsigned int sbt_stride, unsigned int miss_sbt_index, unsigned int& p0, unsigned int& p1);

unsigned int optixGetPayload_0();
unsigned int optixGetPayload_1();
void optixSetPayload_0(unsigned int value);
void optixSetPayload_1(unsigned int value);
// The two attribute words of a triangle hit: the barycentrics u and v as float bits.
unsigned int optixGetAttribute_0();
unsigned int optixGetAttribute_1();
float2 optixGetTriangleBarycentrics();

unsigned int optixGetPrimitiveIndex();
unsigned int optixGetInstanceId();
unsigned int optixGetInstanceIndex();
float3 optixGetWorldRayOrigin();
float3 optixGetWorldRayDirection();
float optixGetRayTmin();
float optixGetRayTmax();  // the candidate's distance inside any-hit and closest-hit
unsigned int optixGetRayFlags();
// Row-major 3x4 object-to-world matrix of the hit instance.
void optixGetObjectToWorldTransformMatrix(float m[12]);
// The data after the 32-byte header of the current program's SBT record.
const void* optixGetSbtDataPointer();

void optixIgnoreIntersection();
void optixTerminateRay();

#else
#include <optix_device.h>
#endif
