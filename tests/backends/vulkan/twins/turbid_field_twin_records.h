// Case and result records of the Turbid field twin (twin_turbid_field.comp).
#ifndef ORVIK_TESTS_TURBID_FIELD_TWIN_RECORDS_H
#define ORVIK_TESTS_TURBID_FIELD_TWIN_RECORDS_H

#include "core/device/shared_record.h"

#ifdef __cplusplus
namespace orvik::vulkan::twins {
using glsl::uint;
using glsl::vec4;
#endif

// A point in bounds with a level count, a normal, and a sort pair.
struct TurbidFieldCase {
    vec4 point;
    vec4 bounds_min;
    vec4 bounds_max;
    vec4 normal;
    uint levels;
    uint pair;
    uint step;
    uint unused ORVIK_INIT(0u);
};

struct TurbidFieldResult {
    uint code;
    uint bin;
    uint low;
    uint high;
};

// A collision in one owner of a field whose records the twin binds.
struct TurbidFieldSourceCase {
    vec4 point;
    vec4 normal;
    uint owner;
    uint cell_count;
    uint unused0 ORVIK_INIT(0u);
    uint unused1 ORVIK_INIT(0u);
};

// The owner's deepest cell around the point, and the cell and bin read.
struct TurbidFieldSourceResult {
    uint deepest;
    uint cell;
    uint bin;
    uint unused ORVIK_INIT(0u);
};

#ifdef __cplusplus
static_assert(sizeof(TurbidFieldCase) == 80);
static_assert(sizeof(TurbidFieldResult) == 16);
static_assert(sizeof(TurbidFieldSourceCase) == 48);
static_assert(sizeof(TurbidFieldSourceResult) == 16);
}  // namespace orvik::vulkan::twins
#endif

#endif
