// The executors of the module's token-issuing functions and the words its
// Turbid tokens carry, which every function that reads a token back holds it
// to.
#pragma once

#include "turbid/bindings/issued_token.h"

namespace orvik::optix {

inline constexpr char kTurbidStateExecutor[] = "optix.cuda.turbid_state";

const turbid::TurbidTokenWords& optix_turbid_token_words();

}  // namespace orvik::optix
