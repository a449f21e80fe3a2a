/*
 * Frees heap-allocated label and fraction vectors from untyped pointers by restoring each one's
 * concrete type.
 */
#include "core/four_component_result.h"

namespace orvik {

void delete_four_component_labels(void* values) noexcept { delete static_cast<FourComponentLabels*>(values); }

void delete_four_component_fractions(void* values) noexcept { delete static_cast<FourComponentFractions*>(values); }

}  // namespace orvik
