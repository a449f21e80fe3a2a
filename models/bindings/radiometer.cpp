// Python surface of the radiometer sensor model ("sensor.radiometer").
#include "core/bindings/native_model_registry.h"
#include "models/radiometer.h"

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace orvik::sensor {
namespace {

void bind_radiometer(pybind11::module_& m) {
    m.def("_irradiance_receiver_contract", &irradiance_receiver_contract,
          "Returns the irradiance receiver contract version (1).");
}

const NativeModelBindingRegistrar radiometer_registrar("sensor.radiometer", &bind_radiometer);

}  // namespace
}  // namespace orvik::sensor
