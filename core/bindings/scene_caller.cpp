#include "core/bindings/scene_caller.h"

#include <string>

namespace orvik::bindings {

void require_constructed_instance(pybind11::handle src, const std::type_info& type) {
    namespace detail = pybind11::detail;
    const detail::type_info* info = detail::get_type_info(type);
    if (!src || info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return;
    const detail::value_and_holder v_h =
        reinterpret_cast<detail::instance*>(src.ptr())->get_value_and_holder(info, false);
    if (v_h && v_h.holder_constructed()) return;
    throw pybind11::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                               " object is not initialised: its __init__() was never called");
}

}  // namespace orvik::bindings
