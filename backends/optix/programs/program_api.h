// What the OptiX programs of this project are written on: entry points, the
// launch-parameter variable "params", the program set a module file names
// (emulation build), the record data of the running program and a pointer
// carried in the two payload words. The device build compiles the programs
// with nvcc against the SDK's device functions; the emulation build compiles
// the same sources as host functions behind the emulator's.
#pragma once

#include <cstdint>
#include <cstring>

#include "backends/optix/optix_api/device_calls.h"

#if defined(ORVIK_NV_EMULATION)
#include "backends/optix/emulation/program_set.h"

#define ORVIK_PROGRAM(entry) static void entry()
#define ORVIK_PROGRAM_HELPER inline
#define ORVIK_LAUNCH_PARAMS(Type)    \
    static thread_local Type params; \
    static void* orvik_launch_params() { return &params; }
#define ORVIK_PROGRAM_ENTRY(entry) \
    orvik::emulation::ProgramEntry { #entry, &entry }
// Registers the module's entries under the set name and identity that the
// build gives its sources.
#define ORVIK_PROGRAM_SET(...)                                                      \
    static const orvik::emulation::ProgramSetRegistrar orvik_program_set_registrar( \
        orvik::emulation::ProgramSet{ORVIK_PROGRAM_SET_NAME,                        \
                                     ORVIK_PROGRAM_SET_IDENTITY,                    \
                                     {__VA_ARGS__},                                 \
                                     "params",                                      \
                                     &orvik_launch_params,                          \
                                     sizeof params})
#else
#define ORVIK_PROGRAM(entry) extern "C" __global__ void entry()
#define ORVIK_PROGRAM_HELPER static __forceinline__ __device__
#define ORVIK_LAUNCH_PARAMS(Type) \
    extern "C" {                  \
    __constant__ Type params;     \
    }
#define ORVIK_PROGRAM_ENTRY(entry)
#define ORVIK_PROGRAM_SET(...)
#endif

namespace orvik::optix::programs {

// Ray types: the SBT offset of a trace and the index of its miss record.
inline constexpr unsigned int kRadianceRay = 0;
inline constexpr unsigned int kShadowRay = 1;
inline constexpr unsigned int kRayTypes = 2;

// The data after the header of the running program's SBT record.
template <typename T>
ORVIK_PROGRAM_HELPER const T& record_data() {
    // An address in the device build, a pointer in the emulation's.
    return *reinterpret_cast<const T*>(optixGetSbtDataPointer());
}

// A pointer split into the two payload words of a trace (high word first).
ORVIK_PROGRAM_HELPER void pointer_to_payload(const void* pointer, unsigned int& p0, unsigned int& p1) {
    const auto bits = reinterpret_cast<std::uint64_t>(pointer);
    p0 = static_cast<unsigned int>(bits >> 32);
    p1 = static_cast<unsigned int>(bits);
}

template <typename T>
ORVIK_PROGRAM_HELPER T* payload_pointer() {
    const std::uint64_t bits = (std::uint64_t{optixGetPayload_0()} << 32) | optixGetPayload_1();
    return reinterpret_cast<T*>(bits);
}

}  // namespace orvik::optix::programs
