"""The energy-balance radiation launches of the host-emulation build of
_trace_nv (Simulator.run_energy_balance): closed forms on a lone quad,
agreement with the CPU transport on a canopy, the refusals in their order and
device faults that leave the Simulator usable; each run in a child process
(see support/nv_emulation.py)."""

import math
import pathlib

import numpy as np
import pytest

from agreement import agree_tallies
from nv_emulation import child_geometry
import scenes

TESTS = str(pathlib.Path(__file__).parent)
SIGMA = 5.670374419e-8
SUN_30 = dict(sun_dir_x=math.sin(math.radians(30.0)), sun_dir_y=0.0, sun_dir_z=math.cos(math.radians(30.0)))

CHILD = child_geometry(TESTS) + """
        import os
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)

        def lone_quad(primitive_arrays=True, build=True):
            # The energy-balance launches read the instance tables the
            # per-primitive arrays bring.
            scene = scenes.new_scene(_trace_nv, ctx)
            scene.add_instance(scene.add_mesh(quad[0], NO, quad[1]), 0.0, 0.0, 0.0)
            scene.add_material(0, 0, [])
            scene.set_populate_primitive_soa(primitive_arrays)
            if build:
                scene.build()
            return scene

        def lists(pair):
            return [np.asarray(a).tolist() for a in pair]

        def faces(scene, **kwargs):
            if "sw_albedos" in kwargs:
                kwargs["sw_albedos"] = np.float32(kwargs["sw_albedos"])
            return lists(sim.run_energy_balance(scene, **kwargs))
"""


def cpu_lone_quad():
    import _trace_cpu
    scene = scenes.new_scene(_trace_cpu)
    v, i = scenes.quad(0, 0, 1, 1)
    scene.add_instance(scene.add_mesh(v, scenes.NO_NORMALS, i), 0.0, 0.0, 0.0)
    scene.add_material(0, 0, [])
    scene.build()
    return _trace_cpu, scene


# Every reverse ray from the lone quad escapes: the sky fills each face's
# hemisphere (pi L) and the sun adds E cos 30 on the top face only.
QUAD_CASES = {
    "shortwave": (dict(sun_irradiance=800.0, sky_diffuse_radiance=50.0), 800.0 * math.cos(math.radians(30.0))
                  + math.pi * 50.0, math.pi * 50.0),
    "longwave": (dict(band_type=1, sky_lw_radiance=300.0), math.pi * 300.0, math.pi * 300.0),
    "albedos change nothing": (dict(sun_irradiance=800.0, sky_diffuse_radiance=50.0, sw_albedos=[0.5, 0.5]),
                               800.0 * math.cos(math.radians(30.0)) + math.pi * 50.0, math.pi * 50.0),
}


def test_a_lone_quad_gives_the_closed_forms_and_the_cpu_values(nv_emulation):
    source = CHILD + "\n        scene = lone_quad()\n        result = {}\n"
    for name, (kwargs, _, _) in QUAD_CASES.items():
        source += f"        result[{name!r}] = faces(scene, n_samples=16, **{dict(kwargs, **SUN_30)!r})\n"
    source += f"""
        one_sided = sim.run_energy_balance(scene, n_samples=16, two_sided=False, sun_irradiance=800.0,
                                           sky_diffuse_radiance=50.0, **{SUN_30!r})
        result["one-sided"] = [one_sided[0].tolist(), list(one_sided[1].shape), str(one_sided[0].dtype),
                               str(one_sided[1].dtype)]
    """
    result, _ = nv_emulation.run(source)
    for name, (_, top, bottom) in QUAD_CASES.items():
        np.testing.assert_allclose(result[name][0], [top, top], rtol=1e-5, err_msg=name)
        np.testing.assert_allclose(result[name][1], [bottom, bottom], rtol=1e-5, err_msg=name)
    top, bottom_shape, *dtypes = result["one-sided"]
    assert bottom_shape == [0] and dtypes == ["float32", "float32"]
    trace_cpu, scene = cpu_lone_quad()
    cpu_top, cpu_bottom = trace_cpu.run_energy_balance_cpu(scene, n_samples=16, two_sided=False, sun_irradiance=800.0,
                                                           sky_diffuse_radiance=50.0, **SUN_30)
    assert cpu_bottom.shape == (0,)
    np.testing.assert_allclose(top, cpu_top, rtol=1e-5)


def test_a_canopy_agrees_with_the_cpu(nv_emulation):
    # Both draw every sample from the CPU's (primitive, sample) stream: the
    # tallies agree within their Monte Carlo weights.
    import _trace_cpu
    n_samples, sun, sky, lw = 64, 800.0, 50.0, 300.0
    shortwave = dict(n_samples=n_samples, sun_irradiance=sun, sky_diffuse_radiance=sky, sun_dir_x=0.4,
                     sun_dir_y=0.2, sun_dir_z=0.894)
    longwave = dict(n_samples=n_samples, band_type=1, sky_lw_radiance=lw)
    result, _ = nv_emulation.run(CHILD + f"""
        scene = scenes.leaf_canopy(_trace_nv, 600, build=False)
        scene.set_populate_primitive_soa(True)
        scene.build()
        scene.set_primitive_temperatures(np.full(scene.n_primitives(), 300.0, np.float32))
        result = {{"sw": lists(sim.run_energy_balance(scene, **{shortwave!r})),
                   "lw": lists(sim.run_energy_balance(scene, **{longwave!r}))}}
    """)
    scene = scenes.leaf_canopy(_trace_cpu, 600)
    scene.set_primitive_temperatures(np.full(scene.n_primitives(), 300.0, np.float32))
    cpu_sw = _trace_cpu.run_energy_balance_cpu(scene, **shortwave)
    cpu_lw = _trace_cpu.run_energy_balance_cpu(scene, **longwave)
    weight = 2 * (sun + math.pi * sky) / n_samples
    for face in range(2):
        verdict = agree_tallies(result["sw"][face], cpu_sw[face], weight)
        assert verdict, f"shortwave face {face}: {verdict}"
    # Each longwave sample sees the sky or a surface at 300 K: a face's mean
    # has a standard error of at most pi (max - min) / (2 sqrt(n)).
    from stats import z_critical
    surface = 0.97 * SIGMA * 300.0 ** 4 / math.pi
    bound = math.pi * abs(lw - surface) / (2 * math.sqrt(n_samples))
    for face in range(2):
        a, b = np.asarray(result["lw"][face], np.float64), np.asarray(cpu_lw[face], np.float64)
        assert a.shape == b.shape
        z = (a - b) / (math.sqrt(2.0) * bound)
        assert np.abs(z).max() <= z_critical(1e-3, a.size), face


def test_refusals_come_in_their_order(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        import tempfile
        scene = lone_quad()
        errors = {
            "unbuilt": error(lambda: sim.run_energy_balance(lone_quad(build=False))),
            "albedos 2D": error(lambda: sim.run_energy_balance(scene, sw_albedos=np.ones((2, 1), np.float32))),
            "albedos short": error(lambda: sim.run_energy_balance(scene, sw_albedos=np.ones(1, np.float32))),
        }
        # A refused count comes after the pipeline exists; a second refusal compiles nothing.
        errors["no samples"] = error(lambda: sim.run_energy_balance(scene, n_samples=0))
        seam.reset()
        errors["no samples again"] = error(lambda: sim.run_energy_balance(scene, n_samples=-1))
        modules = seam.counters()["optixModuleCreate"]
        # Without the instance tables there is nothing to launch over: refused
        # after the block is uploaded, and nothing is launched.
        seam.reset()
        errors["no geometry"] = error(lambda: sim.run_energy_balance(lone_quad(primitive_arrays=False)))
        launches = seam.counters()["optixLaunch"]
        result = {"errors": errors, "modules": modules, "launches": launches}
    """)
    runtime = "RuntimeError"
    assert result["errors"] == {
        "unbuilt": [runtime, "Scene not built. Call scene.build() first."],
        "albedos 2D": [runtime, "sw_albedos must be 1D"],
        "albedos short": ["ValueError", "sw_albedos must hold one value per scene primitive"],
        "no samples": [runtime, "run_energy_balance: n_samples must be > 0"],
        "no samples again": [runtime, "run_energy_balance: n_samples must be > 0"],
        "no geometry": [runtime, "EB RRT: scene has no geometry. Call scene.build() first."],
    }
    assert result["modules"] == 0 and result["launches"] == 0


@pytest.mark.parametrize("fault", [("cudaMalloc", "CUDA: eb top alloc - "), ("cudaMemcpy", "CUDA: params eb - "),
                                   ("optixLaunch", "OptiX: launch eb (")],
                         ids=["eb top alloc", "params eb", "launch eb"])
def test_a_device_fault_keeps_the_simulator(nv_emulation, fault):
    kind, text = fault
    result, _ = nv_emulation.run(CHILD + f"""
        small = lone_quad()
        scene = scenes.leaf_canopy(_trace_nv, 40, build=False)
        scene.set_populate_primitive_soa(True)
        scene.build()
        args = dict(n_samples=8, sun_irradiance=800.0, sky_diffuse_radiance=50.0)
        # The failing call resizes the outputs from the small scene's.
        sim.run_energy_balance(small, **args)
        own = seam.live_allocations()
        failure = None
        for after in range(12):
            seam.reset()
            seam.fail_next({kind!r}, after)
            failure = error(lambda: sim.run_energy_balance(scene, **args))
            if failure and failure[1].startswith({text!r}):
                break
        seam.reset()
        left = seam.live_allocations()
        again = sim.run_energy_balance(scene, **args)
        fresh = _trace_nv.Simulator(ctx, programs).run_energy_balance(scene, **args)
        # Atomic sums in any order: equal to float rounding.
        same = all(np.allclose(a, b, rtol=1e-5, atol=0.0) for a, b in zip(again, fresh))
        result = {{"failure": failure, "own": own, "left": left, "same": same}}
    """)
    assert result["failure"][0] == "RuntimeError" and result["failure"][1].startswith(text)
    assert result["left"][0] <= result["own"][0]
    assert result["same"] is True
