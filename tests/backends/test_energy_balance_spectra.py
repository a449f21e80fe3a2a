"""The sun and sky spectra of the multiband energy balance on every module:
an empty sun spectrum is no sun, an empty sky spectrum (without a table) is
the scene's own sky, whichever kind it is, and arrays of other dimensions
are refused. The _trace_nv runs are its host-emulation build's, in a child
process (support/nv_emulation.py)."""


import numpy as np
import pytest
from backend_modules import Backend
from scenes import NO_NORMALS, new_scene, quad, requirements
from vulkan_validation import (  # noqa: F401  (the Vulkan fixtures of this module)
    _missing_device_reason,
    context,
    validation_log,
    vulkan_device,
    vulkan_validation,
)

SUN = np.float32([800.0, 400.0])
SKY = np.float32([50.0, 25.0])
EMPTY = np.float32([])
# The spectral table: leaf and ground reflectances, an isotropic sky at 2,
# a directional table at 4 and a Hosek-Wilkie sky at 1028.
ISOTROPIC, DIRECTIONAL, HOSEK = 2, 4, 4 + 2 * 512
SKIES = {"isotropic": lambda s: s.set_sky(ISOTROPIC), "directional": lambda s: s.set_directional_sky(DIRECTIONAL),
         "hosek_wilkie": lambda s: s.set_hw_sky(HOSEK, 0.3, 0.2, 0.93), "none": lambda s: None}
# Case: (the scene's sky, the sun and sky spectra given).
CASES = {
    "no sun": ("isotropic", EMPTY, SKY),
    "no sky, an isotropic scene sky": ("isotropic", SUN, EMPTY),
    "no sky, a directional scene sky": ("directional", SUN, EMPTY),
    "no sky, a Hosek-Wilkie scene sky": ("hosek_wilkie", SUN, EMPTY),
    "no sky and no scene sky": ("none", SUN, EMPTY),
    "neither": ("hosek_wilkie", EMPTY, EMPTY),
    "the isotropic sky's radiances given": ("none", SUN, np.float32([30.0, 15.0])),
}
MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")


def leaf_over_ground(module, context, sky):
    """A 1 m leaf 1 m above a 3 m ground under the named scene sky."""
    rng = np.random.default_rng(5)
    scene = new_scene(module, context)
    for v, i in (quad(0, 0, 1, 1, 1.0), quad(-1, -1, 2, 2, 0.0)):
        scene.add_instance(scene.add_mesh(v, NO_NORMALS, i, material_id=0), 0, 0, 0, 1)
    scene.add_material(0, 0)
    table = rng.uniform(10.0, 60.0, 2 * 512)
    # A Hosek-Wilkie sky bright everywhere above the horizon, brighter
    # towards its sun, of a radiance scale near the others'.
    hosek = [-0.5, -0.3, 0.8, -2.0, 0.5, 0.0, 0.0, 0.0, 0.0, 20.0]
    scene.upload_spectral_params(np.concatenate([[0.3, 0.3], [30.0, 15.0], table, hosek * 2])
                                 .astype(np.float32))
    SKIES[sky](scene)
    scene.set_thermal_mode(False, [550.0, 650.0])
    if module.__name__ == "_trace_nv":
        scene.set_populate_primitive_soa(True)
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
    return scene


def radiation_field(backend, scene, **given):
    args = dict(n_samples=32, max_depth=1, sun_dir_x=0.4, sun_dir_y=0.2, sun_dir_z=0.894, two_sided=True,
                sw_albedos=np.full(2 * scene.n_primitives(), 0.4, np.float32))
    args.update(given)
    if backend.name == "_trace_cpu":
        return backend.module.run_energy_balance_multiband_cpu(scene, 2, **args)
    if backend.name == "_trace_vk":
        return scene.run_energy_balance_multiband_gpu(2, **args)
    return backend.simulator().run_energy_balance_multiband(scene, 2, **args)


def outcomes(name):
    """{case: the payload's first five arrays}, and the refusals of a 2-D
    spectrum and of 2-D albedos, on the named module."""
    backend = Backend(name)
    context = backend.context() if name == "_trace_nv" else None
    result = {}
    for case, (sky, sun, sky_radiance) in CASES.items():
        scene = leaf_over_ground(backend.module, context, sky)
        payload = radiation_field(backend, scene, sun_irradiance=sun, sky_diffuse_radiance=sky_radiance)["payload"]
        result[case] = [np.asarray(a, np.float64).tolist() for a in payload[:5]]
    scene = leaf_over_ground(backend.module, context, "isotropic")
    refused = {"2-D sun": dict(sun_irradiance=SUN[None], sky_diffuse_radiance=SKY),
               "2-D sky": dict(sun_irradiance=SUN, sky_diffuse_radiance=SKY[None]),
               "2-D albedos": dict(sun_irradiance=SUN, sky_diffuse_radiance=SKY,
                                   sw_albedos=np.full((2, scene.n_primitives()), 0.4, np.float32))}
    for case, given in refused.items():
        try:
            radiation_field(backend, scene, **given)
            result[case] = None
        except Exception as e:  # noqa: BLE001  (the test compares what it was)
            result[case] = [type(e).__name__, str(e)]
    return result


def emulated(nv_emulation):
    return nv_emulation.call_in_file(__file__, "outcomes", "_trace_nv")


@pytest.fixture(scope="module")
def runs(request):
    out = {name: outcomes(name) for name in MODULES[:2]}
    out["_trace_nv"] = emulated(request.getfixturevalue("nv_emulation"))
    return out


def alike(a, b):
    return np.allclose(a, b, rtol=1e-4, atol=1e-3)


@pytest.mark.parametrize("case", CASES)
def test_empty_spectra_read_alike_on_every_module(vulkan_device, runs, case):
    cpu = runs["_trace_cpu"][case]
    for name in MODULES[1:]:
        for k, (mine, theirs) in enumerate(zip(runs[name][case], cpu)):
            assert alike(mine, theirs), f"{name}, array {k}"
    sky, sun, _ = CASES[case]
    # No sun: no direct light and no sunlit share; the scene's sky lights the faces.
    assert (not np.any(cpu[2]) and not np.any(cpu[4])) == (sun.size == 0)
    assert np.any(cpu[0]) == (sun.size > 0 or sky != "none")


def test_an_empty_sky_is_the_scene_sky(vulkan_device, runs):
    for name in MODULES:
        run = runs[name]
        for k, (scene_sky, given) in enumerate(zip(run["no sky, an isotropic scene sky"],
                                                    run["the isotropic sky's radiances given"])):
            assert alike(scene_sky, given), f"{name}, array {k}"


@pytest.mark.parametrize("case, message", [
    ("2-D sun", "sun_irradiance must be 1D with length n_bands"),
    ("2-D sky", "sky_diffuse_radiance must be 1D with length n_bands"),
    ("2-D albedos", "sw_albedos must be 1D (flattened [n_bands * n_prims])"),
])
def test_arrays_of_other_dimensions_are_refused_alike(vulkan_device, runs, case, message):
    assert {name: runs[name][case] for name in MODULES} == {name: ["RuntimeError", message] for name in MODULES}
