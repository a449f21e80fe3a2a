// The core tests link no backend; they run as if inside the CPU module.
#include "core/module_backend.h"

namespace orvik {

BackendKind module_backend() { return BackendKind::embree; }

}  // namespace orvik
