"""A scene after clear_for_reuse() is unbuilt on every module: with its
optics set again, an image before the next build is refused with the
module's unbuilt-scene error (never an image of the materials it dropped),
and build_reuse_geometry() then gives a fresh scene's image bit for bit.
The host-emulation build of _trace_nv runs the same function in a child
process."""

import pathlib

import numpy as np
import pytest

import scenes
from backend_modules import import_backend

# The refusal of an image on an unbuilt scene, by module.
UNBUILT = {
    "_trace_cpu": "Embree: build the scene before tracing rays",
    "_trace_vk": "Vulkan: build the scene before simulating an image",
    "_trace_nv": "Scene not built. Call scene.build() first.",
}


def optics(m, scene, rho):
    """The optical side of scenes.lambertian_ground, on its kept geometry."""
    if m.__name__ == "_trace_vk":
        scene.set_thermal_mode(False, [550.0, 650.0])
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.array([rho, rho, *scenes.SUN, *scenes.SKY], np.float32))
    scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scenes.light_and_tiles(scene, scenes.SUN_ZENITH_DEG, 2, 4, 0, None)
    scene.set_field_program_requirements(**scenes.requirements())


def cleared_scene_outcomes(m):
    """[is_built() after the clear, the refusal of an image before the
    build as [type, message], whether the image after build_reuse_geometry()
    equals a fresh scene's]."""
    context = None if m.__name__ == "_trace_cpu" else (
        scenes.shared_vulkan_context(m) if m.__name__ == "_trace_vk" else m.OptiXContext())
    simulator = None
    if m.__name__ == "_trace_nv":
        simulator = m.Simulator(context, str(pathlib.Path(m.__file__).parent / "_trace_nv_programs"))

    def image(scene):
        if m.__name__ == "_trace_cpu":
            return m.simulate_cpu(scene, spp=2)["payload"]
        if m.__name__ == "_trace_vk":
            return scene.simulate_backward(spp=2)["payload"]
        return simulator.simulate(scene, spp=2)["payload"]

    def ground(rho):
        scene = scenes.lambertian_ground(m, rho, size=4, context=context, build=False)
        if m.__name__ == "_trace_vk":
            scene.set_thermal_mode(False, [550.0, 650.0])
        scene.build()
        return scene

    fresh = image(ground(0.6))
    scene = ground(0.3)
    image(scene)
    scene.clear_for_reuse()
    built = scene.is_built()
    optics(m, scene, 0.6)
    try:
        image(scene)
        refusal = None
    except Exception as e:  # noqa: BLE001 - compared by the test
        refusal = [type(e).__name__, str(e)]
    scene.build_reuse_geometry()
    return [built, refusal, bool(np.array_equal(image(scene), fresh))]


@pytest.mark.parametrize("name", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_a_cleared_scene_is_unbuilt_and_refuses_a_run_until_its_next_build(name, request):
    if name == "_trace_nv":
        outcomes = request.getfixturevalue("nv_emulation").call_in_file(__file__, "cleared_scene_outcomes",
                                                                        modules=["_trace_nv"])
    else:
        outcomes = cleared_scene_outcomes(import_backend(name))
    assert outcomes == [False, ["RuntimeError", UNBUILT[name]], True]
