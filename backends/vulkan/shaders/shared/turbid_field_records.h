// The push blocks and records of the Turbid field programs
// (turbid_field_assemble.spv, turbid_observation_source.spv,
// turbid_field_lookup.spv). Read by C++ and GLSL alike
// (core/device/shared_record.h). Cells, bounds and bins are the device field
// records of turbid/device_field_records.h.
#ifndef ORVIK_SHADERS_SHARED_TURBID_FIELD_RECORDS_H
#define ORVIK_SHADERS_SHARED_TURBID_FIELD_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
#include <cstddef>

namespace orvik::vulkan {
using glsl::uint;
#endif

#define TURBID_FIELD_ASSEMBLE_BINDING_COUNT 11
#define TURBID_OBSERVATION_SOURCE_BINDING_COUNT 13
#define TURBID_FIELD_LOOKUP_BINDING_COUNT 4

// Passes of the assembly, in submission order.
#define TURBID_FIELD_PASS_CLEAR 0u
#define TURBID_FIELD_PASS_KEYS 1u
#define TURBID_FIELD_PASS_SORT 2u
#define TURBID_FIELD_PASS_CLASSIFY 3u
#define TURBID_FIELD_PASS_SCAN 4u
#define TURBID_FIELD_PASS_OWNERS 5u
#define TURBID_FIELD_PASS_CELLS 6u
#define TURBID_FIELD_PASS_BINS 7u

// Status words of the assembly.
#define TURBID_FIELD_STATUS_OK 0u
#define TURBID_FIELD_STATUS_LEAF_CAP 1u
#define TURBID_FIELD_STATUS_BUDGET 2u

// Floats of a device bin: leaf area, then the means of the source, direct
// and diffuse channels, the source's second moment and the sample count.
// The first two multiply to the bin's source sum.
#define TURBID_FIELD_BIN_WEIGHT 0u
#define TURBID_FIELD_BIN_SOURCE 1u
#define TURBID_FIELD_BIN_COUNT 5u

struct TurbidFieldAssemblePushConstants {
    uint pass;
    uint sample_count;
    uint owner_count;
    uint cell_capacity;
    uint selector[3];  // state field codes of the source, direct and diffuse channels
    uint max_samples_per_leaf;
    uint owner_or_ping_pong;   // pass 2: owner; passes 4 and 5: the scan's current word
    uint step_or_distance;     // pass 2: sort step (turbid_field_sort_step); pass 4: distance
    uint owner_first_sample;   // pass 2
    uint owner_sample_count;   // pass 2
};

struct TurbidFieldStatusRecord {
    uint status;
    uint classify_invocations;
    uint scan_invocations;
    uint fill_invocations;
    uint cells_used;
};

struct TurbidFieldOwnerRange {
    uint first_cell;
    uint reserved_cells;
    uint used_cells;
    uint unused ORVIK_INIT(0u);
};

struct TurbidObservationSourcePushConstants {
    uint pass;
    uint source_kind;  // 1 thermal, 2 SIF
    uint sample_count;
    uint cell_count;
    uint band_count;
    uint excitation_count;
    uint level;
    float scalar;  // SIF: the static yield override, -1 for the samples' own
};

struct TurbidFieldLookupPushConstants {
    float position[3];
    uint zero0 ORVIK_INIT(0u);
    float normal[3];
    uint zero1 ORVIK_INIT(0u);
    uint owner_count;
    uint cell_count;
    uint value_kind;  // 0 source, 1 direct, 2 diffuse
    uint owner;
};

struct TurbidFieldDeviceLookup {
    float value;
    uint matched_depth;
    uint fallback_depth;
    uint found;
};

#ifdef __cplusplus
static_assert(sizeof(TurbidFieldAssemblePushConstants) == 48);
static_assert(offsetof(TurbidFieldAssemblePushConstants, max_samples_per_leaf) == 28);
static_assert(offsetof(TurbidFieldAssemblePushConstants, owner_sample_count) == 44);
static_assert(sizeof(TurbidFieldStatusRecord) == 20);
static_assert(sizeof(TurbidFieldOwnerRange) == 16);
static_assert(sizeof(TurbidObservationSourcePushConstants) == 32);
static_assert(offsetof(TurbidObservationSourcePushConstants, scalar) == 28);
static_assert(sizeof(TurbidFieldLookupPushConstants) == 48);
static_assert(offsetof(TurbidFieldLookupPushConstants, normal) == 16);
static_assert(offsetof(TurbidFieldLookupPushConstants, owner) == 44);
static_assert(sizeof(TurbidFieldDeviceLookup) == 16);
}  // namespace orvik::vulkan
#endif

#endif
