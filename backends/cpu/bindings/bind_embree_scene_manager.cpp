#include "backends/cpu/bindings/bind_embree_scene_manager.h"

#include "core/device/constants.h"
#include "core/bindings/python_lock.h"
#include "core/bindings/scene_binding.h"
#include "core/bindings/single_init.h"

namespace py = pybind11;

namespace orvik::embree {

namespace {

// trace_closest(origins, directions, t_min=1e-4, t_max=1e30) -> dict of
// per-ray arrays. The batch runs without the interpreter lock, holding the
// scene's gate (another thread's call waits) and pin (an edit is refused).
void def_trace_closest(py::class_<EmbreeSceneManager>& cls) {
    cls.def(
        "trace_closest",
        [](const EmbreeSceneManager& scene, const bindings::F32Array& origins, const bindings::F32Array& directions,
           float t_min, float t_max) {
            const CallGate::Hold turn(scene.call_gate());
            const std::vector<QueryRay> rays = bindings::query_rays_argument(origins, directions, t_min, t_max);
            // A non-finite transform would answer every ray with a miss.
            scene.check_instance_transforms();
            bindings::ClosestHitArrays result(rays.size());
            const ClosestHitColumns columns = result.columns();
            {
                const EmbreeSceneManager::QueryPin pin(scene);
                bindings::without_python_lock([&] { scene.trace_closest(rays, columns); });
            }
            return result.to_dict();
        },
        py::arg("origins"), py::arg("directions"), py::arg("t_min") = kRayStart, py::arg("t_max") = 1e30f);
}

}  // namespace

void bind_embree_scene_manager(py::module_& m) {
    using namespace orvik::bindings;
    using Scene = EmbreeSceneManager;
    py::class_<Scene> cls(m, "EmbreeSceneManager");
    cls.def(py::init<>());
    refuse_second_init(cls);

    bind_scene_manager_methods(cls);
    def_trace_closest(cls);
}

}  // namespace orvik::embree
