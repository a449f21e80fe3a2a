"""Absorbed PAR, static photosynthesis and dynamic photosynthesis of the
host-emulation build of _trace_nv: closed forms, agreement with the CPU
module's executors on the same requests, the environment fingerprints, the
refusals, the field-program gate and what a device fault leaves. Each case
runs in a child process (see support/nv_emulation.py)."""

import pathlib
import struct

import numpy as np
import pytest

from nv_emulation import child_geometry
from nv_emulation import request_source as send
from plant_requests import (FARQUHAR, SCOPE, absorption_request, assert_closure_payloads_agree, dynamic_request,
                            static_request)
from scenes import flat_scene, requirements

TESTS = str(pathlib.Path(__file__).parent)
MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."

# The child's prologue: a simulator with the launch programs, an empty scene
# for the static processes, flat scenes for the closures, and `call`, which
# returns a function's payload and execution record as plain values.
CHILD = child_geometry(TESTS) + """
        import os
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
        empty = _trace_nv.SceneManager(ctx)

        def plain(value):
            return np.asarray(value).tolist() if isinstance(value, np.ndarray) else value

        def call(name, request, scene=None):
            out = getattr(_trace_nv, name + "_optix")(sim, scene or empty, request)
            return {"payload": {k: plain(v) for k, v in out["payload"].items()}, "execution": out["_execution"]}

        def flat(triangles=1, record=None):
            scene = scenes.flat_scene(_trace_nv, triangles, record=record, build=False, context=ctx)
            scene.set_populate_primitive_soa(True)
            scene.build()
            scene.set_primitive_temperatures(np.float32([285.0] * triangles))
            scene.set_primitive_emissivities(np.float32([0.5] * triangles))
            return scene
"""


def record(workflow):
    return {"backend": "optix", "workflow": workflow, "executor": f"optix.cuda.{workflow}", "native": True}


def photons(wavelength_nm):
    """umol of photons per joule at a wavelength, as the executors convert."""
    return np.float32(wavelength_nm) * np.float32(1e-9) / np.float32(0.11962656) * np.float32(1e6)


def cpu_payload(trace_cpu, name, request, scene=None):
    return getattr(trace_cpu, name + "_cpu")(scene or trace_cpu.EmbreeSceneManager(), request)["payload"]


def assert_static_payloads_agree(got, cpu):
    """The same keys in order; flags, codes and fingerprints equal; values
    within 1e-4 relative (NaN where the CPU has NaN)."""
    assert list(got) == list(cpu)
    for key, want in cpu.items():
        if not isinstance(want, np.ndarray):
            assert got[key] == want, key
        elif want.dtype != np.float32:
            np.testing.assert_array_equal(np.asarray(got[key], want.dtype), want, err_msg=key)
        else:
            np.testing.assert_allclose(np.asarray(got[key], np.float32), want, rtol=1e-4, atol=1e-6, err_msg=key)


# --- absorbed PAR -------------------------------------------------------------------------------

def one_band(**changes):
    """One element, 550 nm, 1 W m-2 on the top face, all of it driving."""
    request = {"absorbed_top": [[1.0]], "absorbed_bottom": [[0.0]], "absorbed_direct": [[0.0]], "wavelengths": [550.0],
               "sunlit_fraction": [0.5], "material_ids": [0], "material_active": [1],
               "absorption_driver_fraction": [[1.0]]}
    request.update(changes)
    return request


PAR_EDGES = [550.0, 700.0, 700.5, 399.9]
PAR_CASES = {
    "one band": one_band(),
    # 700 nm counts; 700.5 and 399.9 add nothing to any value.
    "band edges": one_band(absorbed_top=[[1.0] * 4], absorbed_bottom=[[0.0] * 4], absorbed_direct=[[0.0] * 4],
                           wavelengths=PAR_EDGES, absorption_driver_fraction=[[1.0] * 4]),
    # Direct light only, on a wholly sunlit element: nothing is shaded.
    "all direct": one_band(absorbed_direct=[[1.0]], sunlit_fraction=[1.0]),
}


def par_table():
    """16 elements over 5 bands (two beyond PAR), three materials of which
    the second is inactive, elements without material, and a selected set
    that marks every other element."""
    rng = np.random.default_rng(11)
    n, bands = 16, [380.0, 450.0, 550.0, 650.0, 720.0]
    top = rng.uniform(0.0, 5.0, (n, 5)).astype(np.float32)
    bottom = rng.uniform(0.0, 2.0, (n, 5)).astype(np.float32)
    direct = (top * rng.uniform(0.0, 1.0, (n, 5))).astype(np.float32)
    return {"absorbed_top": top, "absorbed_bottom": bottom, "absorbed_direct": direct,
            "wavelengths": np.array(bands, np.float32), "sunlit_fraction": rng.uniform(0, 1, n).astype(np.float32),
            "material_ids": np.array([0, 1, 2, -1] * 4, np.int32), "material_active": np.array([1, 0, 1], np.uint8),
            "absorption_driver_fraction": rng.uniform(0.2, 1.0, (3, 5)).astype(np.float32),
            "selected_absorbed_top": top * np.float32(0.5), "selected_absorbed_bottom": bottom * np.float32(0.25),
            "selected_absorbed_direct": direct * np.float32(0.5),
            "absorption_partition_valid": (np.arange(n) % 2).astype(np.uint8)}


def test_absorbed_par_closed_forms_and_the_cpu(nv_emulation, trace_cpu):
    cases = dict(PAR_CASES, table=par_table())
    source = CHILD + "        result = {}\n"
    for name, request in cases.items():
        source += f"        result[{name!r}] = call('extract_absorbed_par', {send(request)})\n"
    result, _ = nv_emulation.run(source)
    for name, request in cases.items():
        got = result[name]
        assert got["execution"] == record("absorbed_par_extraction"), name
        cpu = cpu_payload(trace_cpu, "extract_absorbed_par", request)
        assert list(got["payload"]) == list(cpu)
        for key, want in cpu.items():
            np.testing.assert_allclose(got["payload"][key], want, rtol=1e-6, atol=1e-6, err_msg=f"{name} {key}")
    one = result["one band"]["payload"]
    q = photons(550.0)
    assert q == pytest.approx(4.597641, rel=1e-6)
    for key in ["apar", "apar_total", "apar_shaded", "apar_sunlit"]:
        assert one[key] == pytest.approx([q], rel=1e-6), key
    edges = result["band edges"]["payload"]
    assert edges["apar_total"] == pytest.approx([photons(550.0) + photons(700.0)], rel=1e-6)
    direct = result["all direct"]["payload"]
    assert direct["apar_shaded"] == [0.0] and direct["apar_total_shaded"] == [0.0]
    assert direct["apar_sunlit"] == pytest.approx([q], rel=1e-6)


# --- static photosynthesis ----------------------------------------------------------------------

def twelve_elements(**changes):
    """Both formulations, an inactive material (2), elements without one, a
    non-fluorescent Farquhar material (3), three bands (one beyond PAR) and
    a selected set on every third element."""
    ids = (0, 1, 2, -1, 3, 0, 1, 3, -1, 2, 0, 1)
    request = static_request(elements=ids, materials=(FARQUHAR, SCOPE, FARQUHAR, FARQUHAR), codes=(1, 0, 1, 1),
                             material_active=np.array([1, 1, 0, 1], np.uint8),
                             material_fluorescent=np.array([1, 1, 1, 0], np.uint8))
    rng = np.random.default_rng(5)
    n = len(ids)
    top = rng.uniform(0.0, 150.0, (n, 3)).astype(np.float32)
    request.update(absorbed_top=top, absorbed_bottom=(top * 0.3).astype(np.float32),
                   absorbed_direct=(top * 0.6).astype(np.float32), wavelengths=[450.0, 650.0, 750.0],
                   absorption_driver_fraction=rng.uniform(0.2, 1.0, (4, 3)).astype(np.float32),
                   sunlit_fraction=rng.uniform(0.0, 1.0, n).astype(np.float32),
                   temperature_sunlit=rng.uniform(290.0, 310.0, n).astype(np.float32),
                   selected_absorbed_top=(top * 0.5).astype(np.float32),
                   selected_absorbed_bottom=(top * 0.1).astype(np.float32),
                   selected_absorbed_direct=(top * 0.3).astype(np.float32),
                   absorption_partition_valid=(np.arange(n) % 3 == 0).astype(np.uint8))
    request.update(changes)
    return request


def fnv1a_64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return {0: 1, 2**64 - 1: 2**64 - 2}.get(h, h)


def test_static_photosynthesis_agrees_with_the_cpu(nv_emulation, trace_cpu):
    request = twelve_elements()
    result, _ = nv_emulation.run(CHILD + f"""
        result = call('execute_photosynthesis_process_static', {send(request)})
    """)
    assert result["execution"] == record("photosynthesis_process_static")
    p = result["payload"]
    assert_static_payloads_agree(p, cpu_payload(trace_cpu, "execute_photosynthesis_process_static", request))
    assert p["formulation"] == [1, 0, 255, 255, 1, 1, 0, 1, 255, 255, 1, 0]
    assert p["active_mask"] == [1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1]
    # Inactive or without a material: nothing but the blended temperature.
    f, t_sun, t_shade = request["sunlit_fraction"], request["temperature_sunlit"], request["temperature_shaded"]
    for i in (2, 3, 8, 9):
        assert p["temperature"][i] == pytest.approx(f[i] * t_sun[i] + (1 - f[i]) * t_shade[i], rel=1e-6)
        for key in ["an", "gs", "phi_f", "apar", "apar_total", "apar_sunlit", "an_sunlit", "an_shaded"]:
            assert p[key][i] == 0.0, (key, i)
        assert p["converged"][i] == 0
    # Not fluorescent: no yield, whatever the formulation computes.
    assert p["phi_f"][4] == 0.0 and p["phi_f"][7] == 0.0 and p["phi_f"][0] > 0.0
    # Schema 2, the five scalars, then formulation and activity.
    assert p["fingerprint_schema_version"] == 2
    environment = struct.pack("<I5f", 2, request["co2"], request["pressure"], request["oxygen"],
                              request["vapor_pressure"], request["relative_humidity"])
    assert p["environment_fingerprint"] == [fnv1a_64(environment + bytes([code, active]))
                                            for code, active in zip(p["formulation"], p["active_mask"])]


# Request faults, each refused before any device call with the CPU module's
# words. The Scope formulation's NaN inputs (more than 100 iterations, no
# oxygen) never reach a kernel: validation refuses them.
STATIC_REFUSALS = {
    "material id": dict(material_ids=np.array([0, 1, 2, -1, 4, 0, 1, 3, -1, 2, 0, 1], np.int32)),
    "scope iterations": dict(max_iterations=101),
    "no oxygen": dict(oxygen=0.0),
    "formulation": dict(formulation=np.array([2, 0, 1, 1], np.uint8)),
    "selected alone": dict(selected_absorbed_top=..., selected_absorbed_bottom=..., selected_absorbed_direct=...),
}
PAR_REFUSALS = {
    "material id": dict(material_ids=[1]),
    "no materials": dict(material_active=[], absorption_driver_fraction=np.zeros((0, 3), np.float32)),
    "negative": dict(absorbed_bottom=[[1.0, -1.0, 0.0]]),
}


def refusal_requests():
    static = {name: {k: v for k, v in twelve_elements(**changes).items() if v is not ...}
              for name, changes in STATIC_REFUSALS.items()}
    par = {name: absorption_request(**changes) for name, changes in PAR_REFUSALS.items()}
    return [("execute_photosynthesis_process_static", name, request) for name, request in static.items()] + [
        ("extract_absorbed_par", name, request) for name, request in par.items()]


def test_refusals_are_the_cpu_ones_and_reach_no_device(nv_emulation, trace_cpu):
    cases = refusal_requests()
    source = CHILD + "        result = []\n"
    for name, _, request in cases:
        source += f"""
        seam.reset()
        failure = error(lambda: call({name!r}, {send(request)}))
        result.append([failure, seam.counters().get("cudaMalloc", 0)])
        """
    result, _ = nv_emulation.run(source)
    for (name, case, request), (failure, allocations) in zip(cases, result):
        with pytest.raises(ValueError) as info:
            cpu_payload(trace_cpu, name, request)
        assert failure == ["ValueError", str(info.value)], (name, case)
        assert allocations == 0, (name, case)


@pytest.mark.parametrize("name, request_of", [("execute_photosynthesis_process_static", static_request),
                                              ("extract_absorbed_par", absorption_request)],
                         ids=["static", "absorbed PAR"])
def test_field_program_gate(nv_emulation, name, request_of):
    workflow = {"extract_absorbed_par": "absorbed_par_extraction"}.get(name, "photosynthesis_process_static")
    result, _ = nv_emulation.run(CHILD + f"""
        met = _trace_nv.SceneManager(ctx)
        met.set_field_program_requirements(**{requirements(workflow="sif", models=8)!r})
        unmet = _trace_nv.SceneManager(ctx)
        unmet.set_field_program_requirements(**{requirements(workflow="sif", models=8, profile="sampled")!r})
        request = {send(request_of())}
        result = {{"met": call({name!r}, request, met)["execution"],
                   "unmet": error(lambda: call({name!r}, request, unmet))}}
    """)
    assert result["met"] == dict(record(workflow), field_program_profile="constant",
                                 field_program_key="optix:sif:mesh:constant:128:v1",
                                 field_program_requirements=requirements()["identity_sha256"],
                                 field_program_source_sha256=(
                                     "bb6e9bb9a1a0a8212ea560e6d4ea737c3a11fa0921fd84a997a4bf9fcf4e01ed"))
    assert result["unmet"] == ["RuntimeError", MISMATCH.format("compiler and native minimum profiles differ")]


@pytest.mark.parametrize("kind, after, text", [("cudaMalloc", 5, "cudaMalloc: "),
                                               ("cudaMemcpy", 3, "cudaMemcpy H2D: "),
                                               ("cudaLaunchKernel", 0,
                                                "execute_photosynthesis_process_static kernel launch: ")],
                         ids=["sixth allocation", "upload", "launch"])
def test_a_device_fault_in_static_photosynthesis_leaves_nothing_behind(nv_emulation, kind, after, text):
    result, _ = nv_emulation.run(CHILD + f"""
        request = {send(twelve_elements())}
        first = call('execute_photosynthesis_process_static', request)
        before = seam.live_allocations()
        seam.reset()
        seam.fail_next({kind!r}, {after})
        failure = error(lambda: call('execute_photosynthesis_process_static', request))
        result = {{"failure": failure, "same_memory": seam.live_allocations() == before,
                   "same": call('execute_photosynthesis_process_static', request) == first}}
    """)
    assert result["failure"][0] == "RuntimeError" and result["failure"][1].startswith(text), result["failure"]
    assert result["same_memory"] is True
    assert result["same"] is True


# --- dynamic photosynthesis ---------------------------------------------------------------------

@pytest.mark.parametrize("conditional", [False, True], ids=["closure", "sunlit and shaded"])
def test_dynamic_photosynthesis_agrees_with_the_cpu(nv_emulation, trace_cpu, conditional):
    # No sky: the leaf exchanges longwave with nothing, so the transport's
    # noise cannot part the two closures.
    request = dynamic_request(active=(1,), conditional=conditional, sky_lw_radiance=0.0)
    result, _ = nv_emulation.run(CHILD + f"""
        scene = flat()
        run = call('execute_photosynthesis_process_dynamic', {send(request)}, scene)
        result = {{"run": run, "temperatures": scene.get_primitive_temperatures().tolist()}}
    """)
    cpu = trace_cpu.execute_photosynthesis_process_dynamic_cpu(flat_scene(trace_cpu, 1), request)["payload"]
    p = result["run"]["payload"]
    assert_closure_payloads_agree(p, cpu, temperature_atol=0.05)
    assert result["run"]["execution"] == record("photosynthesis_process_dynamic")
    # The scene keeps the closure's temperatures.
    assert result["temperatures"] == p["temperature"]
    assert p["converged"] is True and p["an"][0] > 0.0


DYNAMIC_REFUSALS = {
    "count": dynamic_request(active=(1, 1)),
    "rank": dict(dynamic_request(active=(1,)), apar=[[500.0]]),
    "damping": dynamic_request(active=(1,), damping=0.0),
}


def test_dynamic_refusals_are_the_cpu_ones_and_change_nothing(nv_emulation, trace_cpu):
    expected = {}
    for name, request in DYNAMIC_REFUSALS.items():
        with pytest.raises(ValueError) as info:
            trace_cpu.execute_photosynthesis_process_dynamic_cpu(flat_scene(trace_cpu, 1), request)
        expected[name] = ["ValueError", str(info.value)]
    assert expected["count"][1] == "dynamic photosynthesis element count must match the scene"
    source = CHILD + """
        scene = flat()
        result = {}
    """
    for name, request in DYNAMIC_REFUSALS.items():
        source += f"""
        seam.reset()
        result[{name!r}] = [error(lambda: call('execute_photosynthesis_process_dynamic', {send(request)}, scene)),
                            seam.counters().get("cudaMalloc", 0), scene.get_primitive_temperatures().tolist()]
        """
    result, _ = nv_emulation.run(source)
    for name in DYNAMIC_REFUSALS:
        assert result[name] == [expected[name], 0, [285.0]], name


@pytest.mark.parametrize("kind, passing, text", [("optixLaunch", 1, "launch eb"),
                                                 ("cudaLaunchKernel", 1, "solve_physiology_kernel launch: ")],
                         ids=["longwave launch", "physiology kernel"])
def test_a_fault_inside_the_closure_puts_the_scene_back(nv_emulation, kind, passing, text):
    request = dynamic_request(active=(1,), max_iterations=5)
    result, _ = nv_emulation.run(CHILD + f"""
        request = {send(request)}
        scene = flat()
        call('execute_photosynthesis_process_dynamic', request, scene)  # launch buffers and tables exist
        scene.set_primitive_temperatures(np.float32([285.0]))
        scene.set_primitive_emissivities(np.float32([0.5]))
        before = seam.live_allocations()
        seam.reset()
        seam.fail_next({kind!r}, {passing})
        failure = error(lambda: call('execute_photosynthesis_process_dynamic', request, scene))
        result = {{"failure": failure, "same_memory": seam.live_allocations() == before,
                   "temperatures": scene.get_primitive_temperatures().tolist(),
                   "again": call('execute_photosynthesis_process_dynamic', request, scene),
                   "fresh": call('execute_photosynthesis_process_dynamic', request, flat())}}
    """)
    assert result["failure"][0] == "RuntimeError" and text in result["failure"][1], result["failure"]
    assert result["same_memory"] is True
    assert result["temperatures"] == [285.0]
    # Nothing of the failed run lingers: the next run is a fresh scene's.
    assert result["again"] == result["fresh"]


def test_the_scene_keeps_the_request_emissivities(nv_emulation):
    # Inside a closed box at unequal temperatures what a face receives
    # depends on the faces' emissivities (at one temperature it would be
    # sigma T^4 whatever they are): with the same unequal temperatures, the
    # box after the run receives what a box given the request's
    # emissivities receives, and not what it receives under other ones.
    request = dynamic_request(active=(1,) * 12, emissivity=[0.37] * 12, max_iterations=3)
    result, _ = nv_emulation.run(CHILD + f"""
        def box(temperatures=None, emissivity=None):
            scene = _trace_nv.SceneManager(ctx)
            v, i = scenes.box((-0.5, -0.5, -0.5), (0.5, 0.5, 0.5), inward=True)
            scene.add_instance(scene.add_mesh(v, NO, i, material_id=0), 0, 0, 0, 1)
            scene.set_num_bands(1)
            scene.upload_spectral_params(np.array([0.1], np.float32))
            scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
            scene.set_populate_primitive_soa(True)
            scene.build()
            if temperatures is not None:
                scene.set_primitive_temperatures(np.float32(temperatures))
                scene.set_primitive_emissivities(np.float32([emissivity] * 12))
            return scene

        def received(scene):
            return [a.tolist() for a in sim.run_energy_balance(scene, band_type=1, n_samples=16)]

        scene = box()
        call('execute_photosynthesis_process_dynamic', {send(request)}, scene)
        temperatures = [280.0 + 5.0 * k for k in range(12)]
        scene.set_primitive_temperatures(np.float32(temperatures))
        result = {{"after": received(scene), "request": received(box(temperatures, 0.37)),
                   "other": received(box(temperatures, 0.9))}}
    """)
    assert result["after"] == result["request"]
    assert result["after"] != result["other"]
