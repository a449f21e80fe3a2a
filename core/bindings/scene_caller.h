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

#include "core/bindings/python_lock.h"
#include "core/runtime/call_gate.h"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <optional>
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

// An object on a device (a _trace_nv scene or Simulator, which declare
// make_device_current) makes that device the calling thread's current one,
// whichever thread made its context: every call that takes the object's
// turn does so before its work.
template <class T>
void make_device_current(const T& object) {
    if constexpr (requires { object.make_device_current(); }) object.make_device_current();
}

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
        make_device_current(scene);
        if (check == SettingsCheck::before_body) scene.check_settings();
        const typename std::remove_const_t<Scene>::QueryPin pin(scene);
        return body(scene, std::forward<Args>(args)...);
    };
}

// Whether a scene method's native work runs without the interpreter lock
// (a build or a refit) or keeps it (quick reads and edits).
enum class SceneWork { keeps_lock, releases_lock };

namespace detail {

template <class F>
struct CallSignature : CallSignature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct CallSignature<R (C::*)(A...) const> {
    using type = R(A...);
};
template <class C, class R, class... A>
struct CallSignature<R (C::*)(A...)> {
    using type = R(A...);
};
template <class R, class... A>
struct CallSignature<R (*)(A...)> {
    using type = R(A...);
};

template <class Scene, SceneWork work, class F, class R, class Self, class... Args>
auto scene_turn(F f, std::type_identity<R(Self, Args...)>) {
    return [f = std::move(f)](Self self, Args... args) -> R {
        const auto call = [&]() -> R { return f(self, std::forward<Args>(args)...); };
        const auto run = [&]() -> R {
            if constexpr (work == SceneWork::releases_lock) {
                return without_python_lock(call);
            } else {
                return call();
            }
        };
        using Object = std::remove_cvref_t<Self>;
        const auto on_device = [&]() -> R {
            make_device_current(self);
            return run();
        };
        // A read waits for another thread's running call on the scene; an
        // edit is refused with the edit guard's error instead.
        if constexpr (!requires(const Object& object) { object.call_gate(); }) {
            return on_device();
        } else if constexpr (std::is_const_v<std::remove_reference_t<Self>>) {
            const CallGate::Hold turn(self.call_gate());
            return on_device();
        } else {
            const typename Object::EditTurn turn(self);
            return on_device();
        }
    };
}

}  // namespace detail

// A scene method (first parameter the scene) taking its turn at the scene's
// call gate: with a const scene a read, which waits for another thread's
// running call on the scene; otherwise an edit, refused while one runs. A
// scene without a gate (a test's stand-in) takes none.
template <class Scene, SceneWork work = SceneWork::keeps_lock, class F>
auto scene_turn(F f) {
    return detail::scene_turn<Scene, work>(std::move(f), std::type_identity<typename detail::CallSignature<F>::type>{});
}
template <class Scene, SceneWork work = SceneWork::keeps_lock, class R, class Base, class... A>
auto scene_turn(R (Base::*f)(A...)) {
    return scene_turn<Scene, work>([f](Scene& scene, A... args) -> R { return (scene.*f)(std::forward<A>(args)...); });
}
template <class Scene, SceneWork work = SceneWork::keeps_lock, class R, class Base, class... A>
auto scene_turn(R (Base::*f)(A...) const) {
    return scene_turn<Scene, work>(
        [f](const Scene& scene, A... args) -> R { return (scene.*f)(std::forward<A>(args)...); });
}

// cls.def of a scene method through scene_turn.
template <SceneWork work = SceneWork::keeps_lock, class Class, class F, class... Extra>
void def_scene_member(Class& cls, const char* name, F&& f, const Extra&... extra) {
    cls.def(name, scene_turn<typename Class::type, work>(std::forward<F>(f)), extra...);
}

// The call gates of the objects a function takes (scenes, and any other
// object with a call_gate()), held in argument order for the whole call: a
// call from another thread on one of them waits for the running one.
template <class... Objects>
class CallTurns {
public:
    explicit CallTurns(const Objects&... objects) {
        std::size_t i = 0;
        (take(objects, i++), ...);
    }
    CallTurns(const CallTurns&) = delete;
    CallTurns& operator=(const CallTurns&) = delete;

private:
    template <class T>
    void take(const T& object, std::size_t i) {
        // An object whose running call must not be re-entered from inside
        // it (a _trace_nv Simulator) refuses that here.
        if constexpr (requires { object.refuse_nested_call(); }) object.refuse_nested_call();
        if constexpr (requires { object.call_gate(); }) holds_[i].emplace(object.call_gate());
        make_device_current(object);
    }

    std::array<std::optional<CallGate::Hold>, sizeof...(Objects)> holds_;
};

namespace detail {

template <class F, class R, class... Args>
auto with_call_turns(F f, std::type_identity<R(Args...)>) {
    return [f = std::move(f)](Args... args) -> R {
        const CallTurns<std::remove_cvref_t<Args>...> turns(args...);
        return f(std::forward<Args>(args)...);
    };
}

}  // namespace detail

// m.def of a function whose arguments include scenes (or other objects with
// a call gate): the call holds their gates (CallTurns) from before its
// checks to its return.
template <class F, class... Extra>
void def_with_call_turns(pybind11::module_& m, const char* name, F f, const Extra&... extra) {
    m.def(name, detail::with_call_turns(std::move(f), std::type_identity<typename detail::CallSignature<F>::type>{}),
          extra...);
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
