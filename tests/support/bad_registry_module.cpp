// Test-only module: two families claim one id, so the import must fail after
// the bindings sorted before the duplicate have run.
#include "core/bindings/module_attributes.h"
#include "core/bindings/native_model_registry.h"

namespace {

void bind_first(pybind11::module_& m) {
    m.def("first_binding", [] { return 1; });
}
void bind_earlier(pybind11::module_& m) {
    m.def("earlier_binding", [] { return 0; });
}
void bind_again(pybind11::module_& m) {
    m.def("second_binding", [] { return 2; });
}

const orvik::NativeModelBindingRegistrar duplicate_a("sensor.radiometer", &bind_first);
const orvik::NativeModelBindingRegistrar earlier("medium.bad_registry_earlier", &bind_earlier);
const orvik::NativeModelBindingRegistrar duplicate_b("sensor.radiometer", &bind_again);

}  // namespace

PYBIND11_MODULE(_orvik_bad_registry, m, pybind11::multiple_interpreters::not_supported()) {
    orvik::install_native_model_bindings(m);
    orvik::set_module_identity(m);
}
