/*
 * Looks up pybind11's record for a class, by C++ type or by Python class object, and throws
 * TypeError when an instance of it holds no constructed native object.
 */
#include "core/bindings/scene_caller.h"

#include <string>

namespace orvik::bindings {

namespace {

void require_constructed(pybind11::handle src, const pybind11::detail::type_info* info) {
    namespace detail = pybind11::detail;
    // A null handle, an unregistered class or an object of another type returns quietly, leaving
    // the refusal to the caster's own load; passing this check also makes the instance cast below
    // valid.
    if (!src || info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return;
    const detail::value_and_holder v_h =
        reinterpret_cast<detail::instance*>(src.ptr())->get_value_and_holder(info, false);
    if (v_h && v_h.holder_constructed()) return;
    throw pybind11::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                               " object is not initialised: its __init__() was never called");
}

}  // namespace

void require_constructed_instance(pybind11::handle src, const std::type_info& type) {
    require_constructed(src, pybind11::detail::get_type_info(type));
}

void require_constructed_instance(pybind11::handle src, pybind11::handle cls) {
    require_constructed(src, pybind11::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr())));
}

}  // namespace orvik::bindings
