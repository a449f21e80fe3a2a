// How Python hands a scene manager to native code, written once for every
// scene-manager class.
//
// An instance whose __init__ never ran (cls.__new__(cls), or a subclass that
// skipped it) holds no native object, and neither does None (the binding
// library would hand a method a null self): every method and every function
// that takes such an argument refuses it with TypeError before touching its
// storage. A module declares this for each of its classes with
// ORVIK_REFUSE_UNCONSTRUCTED(Class) in a header that every file binding the
// class includes.
//
// def_scene_function registers a module function whose first argument is the
// scene (def_scene_method a method of its class): the scene's settings are
// checked before any work (or by the mode itself, SettingsCheck::in_mode),
// and the scene is pinned for the whole call, progress callbacks included, so that an edit
// made meanwhile (from a callback or another thread) is refused instead of
// freeing tables the workers still read.
#pragma once

#include "core/runtime/call_gate.h"

#include <pybind11/pybind11.h>

#include <type_traits>
#include <typeinfo>
#include <utility>

namespace orvik::bindings {

// Throws pybind11::type_error when src is an instance of `type`'s Python
// class whose native object was never constructed; returns otherwise.
void require_constructed_instance(pybind11::handle src, const std::type_info& type);

// The same for an instance of the bound class `cls`, for code that knows the
// class only from its module.
void require_constructed_instance(pybind11::handle src, pybind11::handle cls);

template <class T>
class ConstructedInstanceCaster : public pybind11::detail::type_caster_base<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        if (!src || src.is_none()) return false;
        require_constructed_instance(src, typeid(T));
        return pybind11::detail::type_caster_base<T>::load(src, convert);
    }
};

// Where a scene function runs the scene's settings check: before its body,
// or inside its mode, after the refusals the mode itself orders first (the
// mode calls check_settings before it reads the scene on the device or in
// its kernels).
enum class SettingsCheck { before_body, in_mode };

// The body behind a scene function or method: the call waits for the
// scene's gate (another thread's call on the scene runs first), the scene's
// settings are checked (unless the mode does), then the scene stays pinned
// while body runs. The body releases the interpreter lock for its native
// work (core/bindings/python_lock.h).
template <class Scene, class Return, class... Args>
auto pinned_scene_call(Return (*body)(Scene&, Args...), SettingsCheck check = SettingsCheck::before_body) {
    return [body, check](Scene& scene, Args... args) -> Return {
        const CallGate::Hold turn(scene.call_gate());
        if (check == SettingsCheck::before_body) scene.check_settings();
        const typename std::remove_const_t<Scene>::QueryPin pin(scene);
        return body(scene, std::forward<Args>(args)...);
    };
}

template <class Scene, class Return, class... Args, class... Extra>
void def_scene_function(pybind11::module_& m, const char* name, Return (*body)(Scene&, Args...),
                        const Extra&... extra) {
    m.def(name, pinned_scene_call(body), extra...);
}

template <class Scene, class Return, class... Args, class... Extra>
void def_scene_function(pybind11::module_& m, const char* name, SettingsCheck check, Return (*body)(Scene&, Args...),
                        const Extra&... extra) {
    m.def(name, pinned_scene_call(body, check), extra...);
}

// def_scene_function for a method of the scene's class, the scene as self.
template <class Class, class Scene, class Return, class... Args, class... Extra>
void def_scene_method(Class& cls, const char* name, Return (*body)(Scene&, Args...), const Extra&... extra) {
    cls.def(name, pinned_scene_call(body), extra...);
}

template <class Class, class Scene, class Return, class... Args, class... Extra>
void def_scene_method(Class& cls, const char* name, SettingsCheck check, Return (*body)(Scene&, Args...),
                      const Extra&... extra) {
    cls.def(name, pinned_scene_call(body, check), extra...);
}

}  // namespace orvik::bindings

#define ORVIK_REFUSE_UNCONSTRUCTED(Class)                                                     \
    namespace pybind11::detail {                                                              \
    template <>                                                                               \
    class type_caster<Class> : public ::orvik::bindings::ConstructedInstanceCaster<Class> {}; \
    }
