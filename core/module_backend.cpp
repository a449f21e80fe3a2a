/*
 * Turns the module's backend into the names and suffixes its functions carry;
 * process_function_name departs from the shared suffix for embree alone.
 */
#include "core/module_backend.h"

namespace orvik {

const char* backend_name(BackendKind backend) {
    switch (backend) {
        case BackendKind::optix: return "optix";
        case BackendKind::vulkan: return "vulkan";
        case BackendKind::embree: return "embree";
    }
    // Reached only by a value outside the three enumerators, which yields empty text rather than a
    // null pointer.
    return "";
}

const char* backend_suffix(BackendKind backend) {
    switch (backend) {
        case BackendKind::optix: return "_optix";
        case BackendKind::vulkan: return "_vulkan";
        case BackendKind::embree: return "_embree";
    }
    return "";
}

std::string backend_function_name(const std::string& base) { return base + backend_suffix(module_backend()); }

std::string process_function_name(const std::string& base) {
    return module_backend() == BackendKind::embree ? base + "_cpu" : backend_function_name(base);
}

}  // namespace orvik
