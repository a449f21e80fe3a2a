/*
 * Tells the core code that this module runs on OptiX.
 */
#include "core/module_backend.h"

namespace orvik {

BackendKind module_backend() { return BackendKind::optix; }

}  // namespace orvik
