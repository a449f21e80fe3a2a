// What every twin program shares: the case table, the result table and the
// push block, and the linear index of the dispatch grid.

#include "twin_records.h"

layout(local_size_x = kTwinWorkgroupSize) in;
layout(push_constant) uniform Push { TwinPush push; };

#define TWIN_TABLES(CaseType, ResultType)                                                      \
    layout(std430, binding = kTwinCaseBinding) readonly buffer Cases { CaseType cases[]; };    \
    layout(std430, binding = kTwinResultBinding) buffer Results { ResultType results[]; };

// The case of this invocation, or -1 past the table's end.
int twin_case_index() {
    uint group = gl_WorkGroupID.y * push.grid_x + gl_WorkGroupID.x;
    uint index = group * kTwinWorkgroupSize + gl_LocalInvocationID.x;
    return index < push.count ? int(index) : -1;
}
