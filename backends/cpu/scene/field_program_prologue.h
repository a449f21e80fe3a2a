// The field-program check that opens every CPU transport kernel.
//
// Every native program of this module shares one source identity and one
// capacity; the kernels differ only in whether a constant profile is raised
// to "state" when the scene publishes process StateFields (the backward
// tracer reads them through its closures).
#pragma once

#include "core/field_program_native.h"

#include <cstdint>

namespace orvik::embree {

// Source identity of every native program of the CPU module.
inline constexpr char kCpuProgramSourceSha256[] = "522bbda4b3e8b04fbc4c1070f56191d00c7a1350855c4b02ad27fd2ee1287669";

// Capacity written into the keys of the CPU programs.
inline constexpr std::int32_t kCpuFieldProgramCapacity = 2500;

// Whether a constant profile becomes kind "state" when StateFields are published.
enum class StateFieldKindRaise { no, when_published };

// Which program a kernel runs: "mesh" or "turbid" by the presence of optical
// turbid media, or "turbid" whatever the scene holds (the leaf reverse
// transfer walks media only).
enum class CpuProgramKind { by_media, turbid };

// Checks the native record derived from `data` against the compiler record
// in `state`, keys the CPU program ("embree", the program of `kind`, the
// compiler's workflow and profile, capacity 2500) and checks its coverage. state_fields_published says that
// the scene's process StateField registry is not empty. Returns the selected
// program; throws the mismatch error, first of all "native scene has no
// compiler Field requirements".
backend::FieldProgramSelection run_cpu_field_program_prologue(const backend::FieldProgramState& state,
                                                              const backend::NativeFieldSceneData& data,
                                                              bool state_fields_published, StateFieldKindRaise raise,
                                                              CpuProgramKind kind = CpuProgramKind::by_media);

}  // namespace orvik::embree
