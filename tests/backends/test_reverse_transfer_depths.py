"""max_depth of the reverse transfers (the multiband energy balance and the
Turbid leaf reverse transfer) on every module: 0 is direct light only (the
sun terms and, in the energy balance, the sky a path meets before its first
surface), the same on the three modules, and differs from 1 wherever light
scatters; a negative depth is refused, each module with its own message.
The _trace_nv runs are its host-emulation build's, in a child process
(support/nv_emulation.py)."""

import numpy as np
import pytest
from backend_modules import Backend
from leaf_transfer_requests import canopy_samples, crowns_arguments, crowns_scene, vegetation_scene
from scenes import NO_NORMALS, new_scene, quad, requirements, vegetation_box
from vulkan_validation import (  # noqa: F401  (the Vulkan fixtures of this module)
    _missing_device_reason,
    context,
    validation_log,
    vulkan_device,
    vulkan_validation,
)

SUN = dict(sun_dir_x=0.4, sun_dir_y=0.2, sun_dir_z=0.894)


def for_the_field(scene, module, domains=1):
    """Builds a scene of the radiation field: the wavelengths of its two
    bands and, on _trace_nv, the per-primitive tables its launch reads."""
    scene.set_thermal_mode(False, [550.0, 650.0])
    if module.__name__ == "_trace_nv":
        scene.set_populate_primitive_soa(True)
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=domains))
    return scene


def leaf_over_ground(module, context):
    """A 1 m leaf 1 m above a 3 m ground, the caller's optics: the ground
    sees the sky around the leaf and the light the leaf scatters."""
    scene = new_scene(module, context)
    for v, i in (quad(0, 0, 1, 1, 1.0), quad(-1, -1, 2, 2, 0.0)):
        scene.add_instance(scene.add_mesh(v, NO_NORMALS, i, material_id=0), 0, 0, 0, 1)
    scene.add_material(0, 0)
    reflectance = np.float32([[0.4, 0.4, 0.2, 0.2], [0.5, 0.5, 0.3, 0.3]]).ravel()
    transmittance = np.float32([[0.3, 0.3, 0.0, 0.0], [0.4, 0.4, 0.0, 0.0]]).ravel()
    optics = dict(sw_reflectance=reflectance, sw_back_reflectance=reflectance, sw_transmittance=transmittance)
    return for_the_field(scene, module), optics


def ground_under_vegetation(module, context):
    """A black ground under a box of leaves: the media attenuate the sky and
    the sun, and nothing scatters."""
    scene = vegetation_box(module, 1.0, bands=2, reflectance=0.3, ground=True, build=False, context=context)
    return for_the_field(scene, module, domains=3), {}


def samples_in_a_box(module, context):
    scene, instance = vegetation_scene(module, context=context)
    return scene, canopy_samples(40, instance, 1, 4)


def thermal_crowns(module, context):
    scene, crowns, instances = crowns_scene(module, context)
    return scene, crowns_arguments(crowns, instances, 40, 4, True)[0]


def radiation_field(backend, scene, depth, optics):
    args = dict(n_samples=32, max_depth=depth, sun_irradiance=np.float32([800, 400]),
                sky_diffuse_radiance=np.float32([50, 25]), two_sided=True, **SUN, **optics)
    if backend.name == "_trace_cpu":
        return backend.module.run_energy_balance_multiband_cpu(scene, 2, **args)
    if backend.name == "_trace_vk":
        return scene.run_energy_balance_multiband_gpu(2, **args)
    return backend.simulator().run_energy_balance_multiband(scene, 2, **args)


def leaf_transfer(backend, scene, depth, args):
    args = dict(args, max_depth=depth)
    if backend.name == "_trace_cpu":
        return backend.module.run_turbid_leaf_rrt_cpu(scene, **args)
    if backend.name == "_trace_vk":
        return scene.run_turbid_leaf_rrt_gpu(**args)
    return backend.simulator().run_turbid_leaf_rrt(scene, **args)


# The refusal of max_depth -1, by mode and module.
REFUSED = {
    (radiation_field, "_trace_cpu"): ["ValueError", "max_depth must not be negative"],
    (radiation_field, "_trace_vk"): ["ValueError", "Vulkan energy balance max_depth must not be negative"],
    (radiation_field, "_trace_nv"): ["RuntimeError", "run_energy_balance_multiband: max_depth must not be negative"],
    (leaf_transfer, "_trace_cpu"): ["ValueError", "max_depth must not be negative"],
    (leaf_transfer, "_trace_vk"): ["ValueError", "Vulkan turbid leaf RRT max_depth must not be negative"],
    (leaf_transfer, "_trace_nv"): ["RuntimeError", "run_turbid_leaf_rrt: max_depth must not be negative"],
}

# Case: (mode, scene, whether light scatters in it).
CASES = {
    "radiation field, a leaf over a ground": (radiation_field, leaf_over_ground, True),
    "radiation field, a ground under vegetation": (radiation_field, ground_under_vegetation, False),
    "leaf transfer, samples in a vegetation box": (leaf_transfer, samples_in_a_box, True),
    "leaf transfer, thermal crowns": (leaf_transfer, thermal_crowns, True),
}
MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")


def outcomes(case, name):
    """The case's arrays (top, bottom, direct top, direct bottom, sunlit)
    at depths 0 and 1 on the named module, and what depth -1 raises (a
    refusal leaves the scene as it was)."""
    mode, build, _ = CASES[case]
    backend = Backend(name)
    scene, extra = build(backend.module, backend.context() if name == "_trace_nv" else None)
    result = {}
    for depth in (0, 1):
        result[depth] = [np.asarray(a, np.float64).tolist() for a in mode(backend, scene, depth, extra)["payload"][:5]]
    try:
        mode(backend, scene, -1, extra)
        result[-1] = None
    except Exception as e:  # noqa: BLE001  (the test compares what it was)
        result[-1] = [type(e).__name__, str(e)]
    return result


def all_outcomes(cases):
    """{case: [True, outcomes(case, "_trace_nv") with its depths as text] or
    [False, the traceback of what it raised]} of the cases."""
    import traceback
    found = {}
    for case in cases:
        try:
            found[case] = [True, {str(k): v for k, v in outcomes(case, "_trace_nv").items()}]
        except Exception:  # noqa: BLE001  (the case reports it)
            found[case] = [False, traceback.format_exc()]
    return found


@pytest.fixture(scope="module")
def emulated(request):
    """The _trace_nv outcomes of the cases this session runs, all in one child."""
    chosen = [item.callspec.params["case"] for item in request.session.items if item.module is request.module]
    return request.getfixturevalue("nv_emulation").call_in_file(__file__, "all_outcomes", chosen)


def alike(a, b):
    return np.allclose(a, b, rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("case", CASES)
def test_depth_zero_is_direct_light_alike_on_every_module(vulkan_device, emulated, case):
    mode, _, scatters = CASES[case]
    runs = {name: outcomes(case, name) for name in MODULES[:2]}
    ran, found = emulated[case]
    assert ran, f"the case raised in the child:\n{found}"
    runs["_trace_nv"] = {int(k): v for k, v in found.items()}
    cpu = runs["_trace_cpu"]
    for name, run in runs.items():
        assert run[-1] == REFUSED[mode, name], name
        # The same streams on every module; _trace_nv's sums in any order.
        for depth in (0, 1):
            for k, (mine, theirs) in enumerate(zip(run[depth], cpu[depth])):
                assert alike(mine, theirs), f"{name}, depth {depth}, array {k}"
        # The depth bounds what scatters: the direct sun and the sunlit share stay.
        assert all(alike(run[0][k], run[1][k]) for k in (2, 3, 4)), name
        assert np.asarray(run[0][0]).any(), name
        assert all(alike(run[0][k], run[1][k]) for k in (0, 1)) != scatters, name
