/*
 * Evaluates a passive source from a mode and three radiance terms and reports the result as a
 * Python record, which also says which backend and executor produced it. The Python function is
 * bound under a name specific to the module's backend and first checks that its caller holds a
 * scene manager of that same module. The scene serves only as this check: nothing is read from it
 * for the evaluation.
 */
#include "models/bindings/source_composition.h"

#include "core/bindings/native_model_registry.h"
#include "core/bindings/scene_caller.h"
#include "models/source_composition.h"

#include <string>

namespace py = pybind11;

namespace orvik::transport {

py::dict passive_source_contract(int32_t mode, float reflected, float thermal, float sif) {
    const PassiveSourceEvaluation evaluation = evaluate_passive_source(mode, reflected, thermal, sif);
    const std::string backend = backend_name(module_backend());
    py::dict record;
    record["backend"] = backend;
    record["workflow"] = "passive_source_evaluation";
    record["executor"] = backend + ".cpp.passive_source_contract";
    record["native"] = true;
    // The mode is named from the evaluation's own field, not from the argument, so the record
    // shows what was evaluated.
    record["source_mode"] = passive_source_mode_name(evaluation.mode);
    record["radiance"] = static_cast<double>(evaluation.radiance);
    return record;
}

namespace {

// Adds _test_passive_source_contract_<backend> to m (model
// "transport.source_composition"); the function's first argument must be
// an instance of the backend's scene-manager class.
void bind_source_composition(py::module_& m) {
    const BackendKind backend = module_backend();
    const std::string name = backend_function_name("_test_passive_source_contract");
    // The class is registered after the model bindings, so it is looked up
    // when the function is called, through the module's own name.
    const std::string module_name = py::cast<std::string>(m.attr("__name__"));
    const std::string class_name = scene_manager_class_name(backend);
    // The strings are captured by value because the lambda outlives this binder, whose locals are
    // gone by the first call.
    m.def(
        name.c_str(),
        [name, module_name, class_name](const py::object& scene, int32_t mode, float reflected, float thermal,
                                        float sif) {
            const py::object scene_class = py::module_::import(module_name.c_str()).attr(class_name.c_str());
            // Subclasses pass this test too; the error names the type that was actually given.
            if (!py::isinstance(scene, scene_class)) {
                throw py::type_error(name + "(): incompatible function arguments: the first argument must be " +
                                     module_name + "." + class_name + ", not " +
                                     py::cast<std::string>(py::type::of(scene).attr("__name__")));
            }
            // isinstance also accepts an object made through __new__ whose __init__ never ran,
            // hence a second check after it.
            bindings::require_constructed_instance(scene, scene_class);
            return passive_source_contract(mode, reflected, thermal, sif);
        },
        "Evaluates the passive source contract (mode 0 reflected_solar, 1 thermal, 2 sif) for a scene manager of "
        "this module; returns the contract record.");
}

const NativeModelBindingRegistrar source_composition_registrar("transport.source_composition",
                                                               &bind_source_composition);

}  // namespace
}  // namespace orvik::transport
