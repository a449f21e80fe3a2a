// Native model bindings: how the shared model families put their functions on
// every extension module without the module bodies naming them.
//
// A family defines one binding function and one static registrar in its own
// source file:
//
//   static const orvik::NativeModelBindingRegistrar registrar(
//       "surface.microwave", &orvik::surface::bind_microwave);
//
// Each module body then calls install_native_model_bindings(m) first thing.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace orvik {

using NativeModelBindFn = void (*)(pybind11::module_&);

struct NativeModelBinding {
    std::string id;  // domain, dot, model name, e.g. "surface.microwave"
    NativeModelBindFn bind = nullptr;
};

using NativeModelBindingRegistry = std::vector<NativeModelBinding>;

// The registry of this module file, in registration order; created on first
// use. Each extension module has its own copy.
NativeModelBindingRegistry& native_model_binding_registry();

// Appends one entry during static initialisation. A null id is kept as "",
// which installation rejects.
class NativeModelBindingRegistrar {
public:
    NativeModelBindingRegistrar(const char* id, NativeModelBindFn bind);
};

// Installs the given bindings into m in byte order of their ids. Validation
// and calls are interleaved, so every binding sorted before a bad entry has
// already run when std::runtime_error is thrown:
//   "invalid native model binding registration" (empty id or null function),
//   "duplicate native model binding: <id>".
void install_native_model_bindings(pybind11::module_& m, NativeModelBindingRegistry bindings);

// Installs this module's registry.
void install_native_model_bindings(pybind11::module_& m);

}  // namespace orvik
