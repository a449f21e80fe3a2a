// Which backend the running module belongs to.
//
// The shared core is compiled once and linked into every extension module;
// each module's backend library defines module_backend(), so shared code that
// names its functions or records after the backend asks here.
#pragma once

#include <string>

namespace orvik {

enum class BackendKind { optix, vulkan, embree };

// The backend of the module this code is linked into.
BackendKind module_backend();

// "optix", "vulkan" or "embree".
const char* backend_name(BackendKind backend);

// Suffix of backend-specific module functions: "_optix", "_vulkan", "_embree".
const char* backend_suffix(BackendKind backend);

// base + the suffix of this module's backend, e.g. "_build_turbid_field_embree".
std::string backend_function_name(const std::string& base);

// As backend_function_name, except that the CPU module names its plant
// process and SIF functions with "_cpu" instead of "_embree".
std::string process_function_name(const std::string& base);

}  // namespace orvik
