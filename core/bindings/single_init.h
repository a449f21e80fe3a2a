// A native object is initialised once. The binding library ignores a second
// __init__ on an object it already holds and returns None, so a caller who
// re-initialises a context or a scene would believe it now holds another
// device or scene: refuse_second_init makes that call a TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace orvik::bindings {

// Wraps the __init__ of cls (call it after the constructors are defined):
// on an object whose native value exists already, throws pybind11::type_error
// "<Class> is already initialised; create a new <Class> instead"; otherwise
// runs the original constructors unchanged. The docstring stays the
// original's.
template <class Class>
void refuse_second_init(Class& cls) {
    namespace py = pybind11;
    using Native = typename Class::type;
    const py::object original = cls.attr("__init__");
    const std::string doc = py::str(original.attr("__doc__"));
    const std::string name = py::str(cls.attr("__name__"));
    // The wrapper's own (*args, **kwargs) signature would hide the original's.
    py::options options;
    options.disable_function_signatures();
    cls.attr("__init__") = py::cpp_function(
        [original, name](const py::object& self, const py::args& args, const py::kwargs& kwargs) {
            const py::detail::type_info* type = py::detail::get_type_info(typeid(Native));
            if (type != nullptr && PyObject_TypeCheck(self.ptr(), type->type)) {
                auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
                if (instance->get_value_and_holder(type, false).instance_registered()) {
                    throw py::type_error(name + " is already initialised; create a new " + name + " instead");
                }
            }
            original(self, *args, **kwargs);
        },
        py::is_method(cls), py::doc(doc.c_str()));
}

}  // namespace orvik::bindings
