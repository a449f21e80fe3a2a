/*
 * Makes the irradiance receiver contract version callable from Python; a namespace-scope registrar
 * ties the binding function to the model name sensor.radiometer.
 */
#include "models/radiometer.h"

#include <pybind11/pybind11.h>

#include "core/native_model_registry.h"

namespace orvik::sensor {

void bind_radiometer(pybind11::module_& m) {
    m.def("_irradiance_receiver_contract", &irradiance_receiver_contract,
          "Returns the irradiance receiver contract version (1).");
}

}  // namespace orvik::sensor

namespace {
const orvik::NativeModelBindingRegistrar registrar("sensor.radiometer", &orvik::sensor::bind_radiometer);
}
