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


# Every reverse ray from the lone quad escapes: the shortwave sky fills the
# top face's hemisphere (pi L), none lies below the horizon, and the sun adds
# E cos 30 on the top face only; the longwave sky surrounds both faces.
QUAD_CASES = {
    "shortwave": (dict(sun_irradiance=800.0, sky_diffuse_radiance=50.0), 800.0 * math.cos(math.radians(30.0))
                  + math.pi * 50.0, 0.0),
    "longwave": (dict(band_type=1, sky_lw_radiance=300.0), math.pi * 300.0, math.pi * 300.0),
    "albedos change nothing": (dict(sun_irradiance=800.0, sky_diffuse_radiance=50.0, sw_albedos=[0.5, 0.5]),
                               800.0 * math.cos(math.radians(30.0)) + math.pi * 50.0, 0.0),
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
        # 65,536 samples of the two triangles make a pass: these run in three.
        result["in passes"] = faces(scene, n_samples=150000, band_type=1, sky_lw_radiance=300.0)
    """
    result, _ = nv_emulation.run(source)
    for name, (_, top, bottom) in QUAD_CASES.items():
        np.testing.assert_allclose(result[name][0], [top, top], rtol=1e-5, err_msg=name)
        np.testing.assert_allclose(result[name][1], [bottom, bottom], rtol=1e-5, err_msg=name)
    # f32 sums of 150,000 samples round to about 1e-4.
    np.testing.assert_allclose(result["in passes"], [[math.pi * 300.0] * 2] * 2, rtol=1e-3)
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
        errors["no instance tables"] = error(lambda: sim.run_energy_balance(lone_quad(primitive_arrays=False)))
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
        "no instance tables": [runtime, "EB RRT: scene has no instance tables. Call"
                               " scene.set_populate_primitive_soa(True) before scene.build()."],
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


# --- the multiband launch --------------------------------------------------------------------

MULTIBAND = CHILD + """
        from scenes import requirements
        import hashlib

        def mesh(triangles, material=(0, 0, [], 0, ""), bands=1, record=True, build=True, primitive_arrays=True):
            # `triangles` quads side by side, one built-in or registered material.
            scene = scenes.new_scene(_trace_nv, ctx)
            for q in range(triangles // 2):
                v, i = scenes.quad(2.0 * q, 0, 2.0 * q + 1, 1)
                scene.add_instance(scene.add_mesh(v, NO, i), 0.0, 0.0, 0.0)
            scene.set_num_bands(bands)
            scene.upload_spectral_params(np.linspace(0.1, 0.4, bands).astype(np.float32))
            scene.add_material(*material)
            scene.set_populate_primitive_soa(primitive_arrays)
            if build:
                scene.build()
            if record:
                scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
            return scene

        def identity(module):
            return hashlib.sha256(open(os.path.join(programs, module + ".optixir"), "rb").read()).hexdigest()

        def payload(result):
            return [np.asarray(a).tolist() for a in result["payload"]]
"""


def test_multiband_closed_forms_band_groups_and_the_record(nv_emulation):
    # Every ray from the lone quad escapes: a face absorbs (1 - albedo) of
    # pi L, the top face also of E cos 30. 65 bands run as groups of 64 and 1.
    bands = 65
    sun = np.linspace(100.0, 900.0, bands)
    sky = np.linspace(10.0, 60.0, bands)
    albedo = np.linspace(0.0, 0.6, bands)
    result, _ = nv_emulation.run(MULTIBAND + f"""
        scene = mesh(2)
        sun = np.float32({sun.tolist()!r}); sky = np.float32({sky.tolist()!r})
        albedos = np.repeat(np.float32({albedo.tolist()!r}), 2)
        args = dict(n_samples=16, **{SUN_30!r})
        full = sim.run_energy_balance_multiband(scene, {bands}, sun_irradiance=sun, sky_diffuse_radiance=sky,
                                                sw_albedos=albedos, **args)
        last = sim.run_energy_balance_multiband(scene, 1, sun_irradiance=sun[64:], sky_diffuse_radiance=sky[64:],
                                                sw_albedos=albedos[128:], **args)
        # A registered Lambertian's closure gives the optics unless the
        # caller gives albedos, which then hold.
        registered = mesh(2, material=(14, 0, [], 0, "surface.lambertian"), bands=2)
        plain = sim.run_energy_balance_multiband(registered, 2, sun_irradiance=sun[:2], **args)
        given = sim.run_energy_balance_multiband(registered, 2, sun_irradiance=sun[:2],
                                                 sw_albedos=np.full(4, 0.9, np.float32), **args)
        result = {{"full": payload(full), "last": payload(last), "execution": full["_execution"],
                   "identity": identity("energy_balance_radiation_mesh_constant"),
                   "registered top": plain["payload"][0].tolist(), "given top": given["payload"][0].tolist()}}
    """)
    top, bottom, direct_top, direct_bottom, sunlit, *partitioned, mask = result["full"]
    cos_sun = math.cos(math.radians(30.0))
    absorbed = (1.0 - albedo)[:, None] * np.ones((1, 2))
    np.testing.assert_allclose(top, ((sun * cos_sun + math.pi * sky)[:, None]) * absorbed, rtol=1e-5)
    np.testing.assert_array_equal(bottom, np.zeros((bands, 2)))  # no sky below the horizon
    np.testing.assert_allclose(direct_top, (sun * cos_sun)[:, None] * absorbed, rtol=1e-5)
    np.testing.assert_array_equal(direct_bottom, np.zeros((bands, 2)))
    np.testing.assert_allclose(sunlit, [1.0, 1.0], rtol=1e-5)
    assert partitioned == [[], [], [], []] and mask == [0, 0]
    for k in (0, 1, 2, 3):
        np.testing.assert_allclose(result["full"][k][64], result["last"][k][0], rtol=1e-6)
    record = result["execution"]
    assert (record["backend"], record["workflow"], record["executor"]) == (
        "optix", "radiation_field_process", "optix.cuda.radiation_field_process")
    assert record["field_program_profile"] == "constant"
    assert record["field_program_source_sha256"] == result["identity"]
    # The outer record reports the groups' dispatch time.
    assert record["dispatch_seconds"] > 0 and record["pipeline_create_jit_seconds"] >= 0
    # The closure's reflectance (0.1 in band 0, 0.4 in band 1), and the caller's 0.9.
    np.testing.assert_allclose(result["registered top"], [[sun[0] * cos_sun * 0.9] * 2, [sun[1] * cos_sun * 0.6] * 2],
                               rtol=1e-5)
    np.testing.assert_allclose(result["given top"], [[sun[0] * cos_sun * 0.1] * 2, [sun[1] * cos_sun * 0.1] * 2],
                               rtol=1e-5)


def test_multiband_buffers_follow_what_sizes_them(nv_emulation):
    # 3 bands x 4 primitives, then 2 x 6: the same element count, other
    # band and primitive counts; each run equals a fresh Simulator's.
    result, _ = nv_emulation.run(MULTIBAND + f"""
        small, large = mesh(4), mesh(6)
        def run(simulator, scene, bands):
            return payload(simulator.run_energy_balance_multiband(
                scene, bands, n_samples=8, sun_irradiance=np.linspace(100, 300, bands).astype(np.float32),
                sky_diffuse_radiance=np.full(bands, 20.0, np.float32), **{SUN_30!r}))
        first = run(sim, small, 3)
        second = run(sim, large, 2)
        result = {{"first": first, "second": second,
                   "fresh first": run(_trace_nv.Simulator(ctx, programs), small, 3),
                   "fresh second": run(_trace_nv.Simulator(ctx, programs), large, 2)}}
    """)
    for name in ("first", "second"):
        for a, b in zip(result[name], result["fresh " + name]):
            np.testing.assert_allclose(np.asarray(a, float), np.asarray(b, float), rtol=1e-5, err_msg=name)
    assert np.asarray(result["second"][0]).shape == (2, 6)
    assert np.asarray(result["second"][4]).shape == (6,)


def test_multiband_canopy_agrees_with_the_cpu(nv_emulation):
    import _trace_cpu
    from scenes import requirements
    n_samples, sun, sky = 64, [800.0, 400.0], [50.0, 25.0]
    args = dict(n_samples=n_samples, two_sided=True, max_depth=8, sun_dir_x=0.4, sun_dir_y=0.2, sun_dir_z=0.894)
    result, _ = nv_emulation.run(MULTIBAND + f"""
        scene = scenes.leaf_canopy(_trace_nv, 600, build=False)
        scene.set_populate_primitive_soa(True)
        scene.build()
        scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
        result = payload(sim.run_energy_balance_multiband(scene, 2, sun_irradiance=np.float32({sun!r}),
                                                          sky_diffuse_radiance=np.float32({sky!r}), **{args!r}))
    """)
    scene = scenes.leaf_canopy(_trace_cpu, 600)
    scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
    cpu = _trace_cpu.run_energy_balance_multiband_cpu(scene, 2, sun_irradiance=sun, sky_diffuse_radiance=sky,
                                                      **args)["payload"]
    weight = 2 * (max(sun) + math.pi * max(sky)) / n_samples
    for k, name in enumerate(["top", "bottom", "direct_top", "direct_bottom"]):
        verdict = agree_tallies(result[k], cpu[k], weight)
        assert verdict, f"{name}: {verdict}"
    verdict = agree_tallies(result[4], cpu[4], 1.0 / n_samples)
    assert verdict, f"sunlit_fraction: {verdict}"


def test_multiband_programs_partition_and_refusals(nv_emulation):
    partition = dict(workflow="energy_balance", profile="sampled", value_types=2, representations=1, mappings=2,
                     filters=2, wraps=1, quantities=1 << 6)
    result, _ = nv_emulation.run(MULTIBAND + f"""
        args = dict(n_samples=16, sun_irradiance=np.float32([800, 400]), sky_diffuse_radiance=np.float32([50, 25]),
                    **{SUN_30!r})
        # A scene with optical turbid media runs the turbid module.
        box = scenes.vegetation_box(_trace_nv, 1.0, bands=2, ground=True, build=False, context=ctx)
        box.set_populate_primitive_soa(True)
        box.build()
        box.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
        turbid = sim.run_energy_balance_multiband(box, 2, **args)
        # The partition of a textured registered Lambertian (the first quad)
        # and of a plain one beside it; a binding on a material no primitive
        # uses marks none.
        def partitioned(bound):
            s = scenes.new_scene(_trace_nv, ctx)
            for q, material in enumerate((0, 1)):
                v, i = scenes.quad(2.0 * q, 0, 2.0 * q + 1, 1)
                s.add_instance(s.add_mesh(v, NO, i, material_id=material), 0.0, 0.0, 0.0)
            s.set_num_bands(2)
            s.upload_spectral_params(np.float32([0.1, 0.4]))
            for _ in range(3):
                s.add_material(14, 0, [], 0, "surface.lambertian")
            s.add_texture2d(width=2, height=2, channels=1, values=np.full(4, 0.25, np.float32),
                            wavelengths=np.zeros(0, np.float32), mapping=1, filter=1, wrap=0,
                            outside_spectral_value=0.0)
            s.bind_material_texture(bound, 6, 0)
            s.set_populate_primitive_soa(True)
            s.build()
            s.set_field_program_requirements(**requirements(**{partition!r}))
            return s
        weighted = sim.run_energy_balance_multiband(partitioned(0), 2, **args)
        unmarked = sim.run_energy_balance_multiband(partitioned(2), 2, **args)
        scene = mesh(2)
        errors = {{
            "table": error(lambda: sim.run_energy_balance_multiband(
                scene, 2, sky_directional_table=np.zeros((2, 32, 16), np.float32))),
            "split": error(lambda: sim.run_energy_balance_multiband(scene, 1, sw_reflectance=np.zeros(2, np.float32))),
            "albedos": error(lambda: sim.run_energy_balance_multiband(scene, 1, sw_albedos=np.zeros(3, np.float32))),
            "no record": error(lambda: sim.run_energy_balance_multiband(mesh(2, record=False), 1)),
            "unbuilt": error(lambda: sim.run_energy_balance_multiband(mesh(2, build=False, record=False), 1)),
            "bands": error(lambda: sim.run_energy_balance_multiband(scene, 0)),
            "samples": error(lambda: sim.run_energy_balance_multiband(scene, 1, n_samples=0)),
            "depth": error(lambda: sim.run_energy_balance_multiband(scene, 1, max_depth=-1)),
        }}
        # Without the instance tables: refused after the block is uploaded, nothing launched.
        bare = mesh(2, primitive_arrays=False)
        seam.reset()
        errors["no instance tables"] = error(lambda: sim.run_energy_balance_multiband(bare, 1))
        launches = seam.counters()["optixLaunch"]
        result = {{"turbid": turbid["_execution"], "launches": launches, "turbid identity": identity("energy_balance_radiation"),
                   "weighted": payload(weighted), "unmarked": payload(unmarked), "errors": errors}}
    """)
    record = result["turbid"]
    assert record["field_program_key"].split(":")[2:4] == ["turbid", "reconstructed"]
    assert record["field_program_source_sha256"] == result["turbid identity"]
    p = result["weighted"]
    assert p[9] == [1, 1, 0, 0]
    for plain, weighted in ((0, 5), (1, 6), (2, 7), (3, 8)):
        np.testing.assert_allclose(np.asarray(p[weighted])[:, :2], 0.25 * np.asarray(p[plain])[:, :2], rtol=1e-6)
        np.testing.assert_array_equal(np.asarray(p[weighted])[:, 2:], 0.0)
    assert result["unmarked"][9] == [0, 0, 0, 0]
    np.testing.assert_array_equal(result["unmarked"][5], np.zeros((2, 4)))
    runtime = "RuntimeError"
    errors = result["errors"]
    assert errors["table"] == [runtime, "sky_directional_table must have shape [n_bands, 16, 32]"]
    assert errors["split"] == [runtime,
                               "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance"]
    assert errors["albedos"] == [runtime,
                                 "run_energy_balance_multiband: sw_albedos must have n_bands * n_primitives values"]
    assert errors["no record"][1].endswith(". No fallback was performed.")
    assert errors["unbuilt"] == [runtime, "Scene not built. Call scene.build() first."]
    assert errors["bands"] == [runtime, "run_energy_balance_multiband: n_bands must be > 0"]
    assert errors["samples"] == [runtime, "run_energy_balance_multiband: n_samples must be > 0"]
    assert errors["depth"] == [runtime, "run_energy_balance_multiband: max_depth must not be negative"]
    assert errors["no instance tables"] == [runtime, "EB multiband RRT: scene has no instance tables. Call"
                                            " scene.set_populate_primitive_soa(True) before scene.build()."]
    assert result["launches"] == 0


@pytest.mark.parametrize("fault", [("cudaMalloc", "CUDA: eb_mb top alloc - "),
                                   ("cudaMemcpy", "CUDA: params eb_mb - "),
                                   ("optixLaunch", "OptiX: launch eb_mb (")],
                         ids=["eb_mb top alloc", "params eb_mb", "launch eb_mb"])
def test_a_multiband_device_fault_keeps_the_simulator(nv_emulation, fault):
    kind, text = fault
    result, _ = nv_emulation.run(MULTIBAND + f"""
        small, scene = mesh(2), mesh(6)
        args = dict(n_samples=8, sun_irradiance=np.float32([800, 400]), sky_diffuse_radiance=np.float32([50, 25]))
        # The failing call resizes the outputs from the small scene's.
        sim.run_energy_balance_multiband(small, 2, **args)
        own = seam.live_allocations()
        failure = None
        for after in range(40):
            seam.reset()
            seam.fail_next({kind!r}, after)
            failure = error(lambda: sim.run_energy_balance_multiband(scene, 2, **args))
            if failure and failure[1].startswith({text!r}):
                break
        seam.reset()
        left = seam.live_allocations()
        again = sim.run_energy_balance_multiband(scene, 2, **args)["payload"]
        fresh = _trace_nv.Simulator(ctx, programs).run_energy_balance_multiband(scene, 2, **args)["payload"]
        same = all(np.allclose(a, b, rtol=1e-5, atol=0.0) for a, b in zip(again, fresh))
        result = {{"failure": failure, "own": own, "left": left, "same": same}}
    """)
    assert result["failure"][0] == "RuntimeError" and result["failure"][1].startswith(text)
    assert result["left"][0] <= result["own"][0]
    assert result["same"] is True


def test_multiband_through_a_turbid_box_agrees_with_the_cpu(nv_emulation):
    # The same body, streams and media walk: the ground under a leaf box and
    # the box's boundary (which absorbs nothing) agree to float rounding.
    import _trace_cpu
    from scenes import requirements
    args = dict(n_samples=32, sun_dir_x=0.4, sun_dir_y=0.2, sun_dir_z=0.894)
    spectra = dict(sun_irradiance=[800.0, 400.0], sky_diffuse_radiance=[50.0, 25.0])
    result, _ = nv_emulation.run(MULTIBAND + f"""
        box = scenes.vegetation_box(_trace_nv, 1.0, bands=2, reflectance=0.3, ground=True, build=False, context=ctx)
        box.set_populate_primitive_soa(True)
        box.build()
        box.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
        spectra = {{k: np.float32(v) for k, v in {spectra!r}.items()}}
        result = payload(sim.run_energy_balance_multiband(box, 2, **spectra, **{args!r}))
    """)
    box = scenes.vegetation_box(_trace_cpu, 1.0, bands=2, reflectance=0.3, ground=True)
    box.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
    cpu = _trace_cpu.run_energy_balance_multiband_cpu(box, 2, **spectra, **args)["payload"]
    for k in range(5):
        np.testing.assert_allclose(result[k], cpu[k], rtol=1e-4, atol=1e-3, err_msg=str(k))
    assert np.asarray(cpu[0]).max() > 0
