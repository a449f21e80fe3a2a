// The continuation stack each pipeline is given, by the pipeline's stack tag.
#pragma once

#include <string_view>

namespace orvik::optix {

// Bytes every pipeline gets unless its ray generations need more.
inline constexpr unsigned int kContinuationStackBytes = 4096;

// kContinuationStackBytes, or the larger size of a pipeline whose ray
// generation keeps more than that across its traces.
unsigned int pipeline_continuation_stack(std::string_view stack_tag);

}  // namespace orvik::optix
