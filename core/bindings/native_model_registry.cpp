/*
 * Collects binding functions during static initialisation and later runs them on a module, sorted
 * by id.
 */
#include "core/bindings/native_model_registry.h"

#include <algorithm>
#include <stdexcept>

namespace orvik {

NativeModelBindingRegistry& native_model_binding_registry() {
    // A function-local static is built on first call, so registrars in other source files work in
    // whatever order their static initialisers run.
    static NativeModelBindingRegistry registry;
    return registry;
}

NativeModelBindingRegistrar::NativeModelBindingRegistrar(const char* id, NativeModelBindFn bind) {
    native_model_binding_registry().push_back({id ? std::string(id) : std::string(), bind});
}

void install_native_model_bindings(pybind11::module_& m, NativeModelBindingRegistry bindings) {
    // std::string compares as unsigned bytes, with a proper prefix first.
    std::sort(bindings.begin(), bindings.end(),
              [](const NativeModelBinding& a, const NativeModelBinding& b) { return a.id < b.id; });
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const NativeModelBinding& entry = bindings[i];
        if (entry.id.empty() || entry.bind == nullptr) {
            throw std::runtime_error("invalid native model binding registration");
        }
        // Sorting puts equal ids side by side, so comparing with the previous entry finds every
        // duplicate.
        if (i > 0 && entry.id == bindings[i - 1].id) {
            throw std::runtime_error("duplicate native model binding: " + entry.id);
        }
        entry.bind(m);
    }
}

void install_native_model_bindings(pybind11::module_& m) {
    // The registry is passed by value: sorting acts on a copy and leaves registration order
    // unchanged.
    install_native_model_bindings(m, native_model_binding_registry());
}

}  // namespace orvik
