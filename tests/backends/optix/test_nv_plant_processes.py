"""The leaf physiology solver and the energy-balance process of the
host-emulation build of _trace_nv against the CPU module's on the same
requests, their refusals, and what a device fault leaves. Each case runs in a
child process (see support/nv_emulation.py)."""

import math
import pathlib

import numpy as np
import pytest

from nv_emulation import child_geometry
from nv_emulation import request_source as send
from plant_requests import assert_closure_payloads_agree, eb_request, physiology_request
from scenes import flat_scene, requirements

TESTS = str(pathlib.Path(__file__).parent)

# The child's prologue: the module, the seam, a simulator, the requests.
CHILD = """
import numpy as np, _trace_nv, _orvik_nv_seam as seam
sim = _trace_nv.Simulator(_trace_nv.OptiXContext(), "unused")

def solve(request):
    out = _trace_nv.solve_physiology_optix(sim, request)
    return {"payload": {k: np.asarray(v).tolist() for k, v in out["payload"].items()},
            "execution": out["_execution"]}
"""


def eight_leaves(dynamic):
    """APAR 0 to 2000 over three bands, 280 to 315 K; one leaf without
    fluorescence, one below the CO2 floor."""
    rows = [dict(temperature=280.0 + 5.0 * k, vcmax25=40.0 + 10.0 * k, jmax25=80.0 + 15.0 * k,
                 ball_berry_slope=8.0, ball_berry_intercept=0.01) for k in range(8)]
    rows[3]["quantum_yield"] = 0.0
    rows[5]["co2"] = 5.0
    request = physiology_request(rows, apar=(0.0, 0.0, 0.0), dynamic_energy_balance=dynamic)
    request["apar"] = np.linspace(0.0, 2000.0, 24, dtype=np.float32).reshape(8, 3) / 3.0
    return request


def test_a_dark_leaf_respires(nv_emulation):
    request = physiology_request([dict(vcmax25=60.0, rd25=1.0, ball_berry_intercept=0.01, quantum_yield=0.03,
                                       ball_berry_slope=8.0)], apar=(0.0,))
    result, _ = nv_emulation.run(CHILD + f"result = solve({send(request)})")
    payload = result["payload"]
    assert list(payload) == ["an", "gs", "ci", "phi_f", "converged"]
    assert payload["an"] == pytest.approx([-1.0], abs=1e-6)
    assert payload["gs"] == pytest.approx([0.01], abs=1e-7)
    assert payload["ci"] == pytest.approx([400.0], abs=1e-4)
    assert payload["phi_f"] == pytest.approx([0.01], abs=1e-7)
    assert payload["converged"] == [1]
    execution = result["execution"]
    assert (execution["backend"], execution["workflow"], execution["executor"], execution["native"]) == (
        "optix", "physiology_solver", "optix.cuda.physiology_solver", True)


@pytest.mark.parametrize("dynamic", [False, True], ids=["photosynthesis", "energy balance"])
def test_the_solver_agrees_with_the_cpu(nv_emulation, trace_cpu, dynamic):
    request = eight_leaves(dynamic)
    expected = trace_cpu.solve_physiology_cpu(trace_cpu.EmbreeSceneManager(), request)["payload"]
    result, _ = nv_emulation.run(CHILD + f"result = solve({send(request)})")
    payload = result["payload"]
    assert list(payload) == list(expected)
    for key, want in expected.items():
        got = np.asarray(payload[key])
        if key == "converged":
            np.testing.assert_array_equal(got, want)
        else:
            atol = 1e-3 if key == "an" else 0.0
            np.testing.assert_allclose(got, want, rtol=1e-4, atol=atol, err_msg=key)
    assert expected["phi_f"][3] == 0.0 and expected["ci"][5] == pytest.approx(5.0)


def test_a_flat_energy_balance_is_not_converged(nv_emulation, trace_cpu):
    # The leaf hardly radiates and exchanges no heat with the air: its
    # temperature cannot move, and the balance stays open.
    request = physiology_request([dict(leaf_width=1e30, wind=0.0, emissivity=1e-30)], dynamic_energy_balance=True)
    expected = trace_cpu.solve_physiology_cpu(trace_cpu.EmbreeSceneManager(), request)["payload"]
    result, _ = nv_emulation.run(CHILD + f"result = solve({send(request)})")
    assert expected["converged"][0] == 0
    assert result["payload"]["converged"] == [0]
    assert result["payload"]["temperature"] == pytest.approx(expected["temperature"].tolist())


# Request faults, each refused before any device call with the CPU module's words.
REFUSALS = {
    "apar rank": "request['apar'] = request['apar'][0]",
    "temperature length": "request['temperature'] = request['temperature'][:1]",
    "negative iterations": "request['max_iterations'] = -1",
    "missing key": "del request['wind']",
    "short dynamic input": "request.update(dynamic_energy_balance=True, **{k: np.ones(1, np.float32) for k in "
                           "('absorbed_shortwave', 'absorbed_longwave', 'air_temperature', 'vapor_pressure', "
                           "'emissivity', 'sidedness', 'leaf_width', 'stomata_sides')})",
}


def test_refusals_match_the_cpu_and_touch_no_device(nv_emulation, trace_cpu):
    base = physiology_request([{}, {}])
    expected = {}
    for name, change in REFUSALS.items():
        request = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in base.items()}
        exec(change, {"np": np}, {"request": request})
        try:
            trace_cpu.solve_physiology_cpu(trace_cpu.EmbreeSceneManager(), request)
            expected[name] = None
        except Exception as e:  # noqa: BLE001  (the type is compared)
            expected[name] = [type(e).__name__, str(e)]
    result, _ = nv_emulation.run(CHILD + f"""
base = {send(base)}
result = {{}}
for name, change in {REFUSALS!r}.items():
    request = {{k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in base.items()}}
    exec(change, {{"np": np}}, {{"request": request}})
    seam.reset()
    result[name] = [error(lambda: _trace_nv.solve_physiology_optix(sim, request)),
                    seam.counters().get("cudaMalloc", 0)]
""")
    for name in REFUSALS:
        assert expected[name] is not None, name
        assert result[name] == [expected[name], 0], name


@pytest.mark.parametrize("kind, after, text", [("cudaMalloc", 4, "cudaMalloc: "),
                                               ("cudaMemcpy", 0, "cudaMemcpy H2D: "),
                                               ("cudaLaunchKernel", 0, "solve_physiology_kernel launch: ")],
                         ids=["fifth allocation", "upload", "launch"])
def test_a_device_fault_leaves_nothing_behind(nv_emulation, kind, after, text):
    request = eight_leaves(True)
    result, _ = nv_emulation.run(CHILD + f"""
request = {send(request)}
first = solve(request)
before = seam.live_allocations()
seam.reset()
seam.fail_next({kind!r}, {after})
failure = error(lambda: _trace_nv.solve_physiology_optix(sim, request))
left = seam.live_allocations()
again = solve(request)
result = {{"failure": failure, "same_memory": left == before, "same": again == first}}
""")
    assert result["failure"][0] == "RuntimeError" and result["failure"][1].startswith(text), result["failure"]
    assert result["same_memory"] is True
    assert result["same"] is True


# --- the energy-balance process ---------------------------------------------------------------

# The child's prologue: a simulator with the launch programs, flat scenes
# (one or two triangles facing +z under an open sky, as the CPU tests build
# them) with the per-primitive arrays the launches read.
EB_CHILD = child_geometry(TESTS) + """
        import os
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))

        def flat(triangles=1, record=None, temperature=None, emissivity=None):
            scene = scenes.flat_scene(_trace_nv, triangles, record=record, build=False, context=ctx)
            scene.set_populate_primitive_soa(True)
            scene.build()
            if temperature is not None:
                scene.set_primitive_temperatures(np.float32(temperature))
            if emissivity is not None:
                scene.set_primitive_emissivities(np.float32(emissivity))
            return scene

        def plain(value):
            return np.asarray(value).tolist() if isinstance(value, np.ndarray) else value

        def balance(scene, request):
            out = _trace_nv.execute_energy_balance_process_optix(sim, scene, request)
            return {"payload": {k: plain(v) for k, v in out["payload"].items()}, "execution": out["_execution"]}

        # The module has no emissivity getter: the C++ tests read those.
        def thermal(scene):
            return scene.get_primitive_temperatures().tolist()
"""
EXECUTION = {"backend": "optix", "workflow": "energy_balance_process", "executor": "optix.cuda.energy_balance_process",
             "native": True}
SKY_LW = math.pi * 100.0


def two_materials(active=(1, 0), **tables):
    """Two triangles, one material each; the tables give both materials' values."""
    request = eb_request(elements=2, primitive_material_ids=np.array([0, 1], np.int32))
    for key in [k for k in request if k.startswith("material_")]:
        request[key] = request[key] * 2
    request.update(material_active=list(active), **tables)
    return request


def sensible_only():
    """100 W m-2 supplied on top against 10 W m-2 K-1 of sensible exchange:
    the active leaf settles 10 K above the air; the other one stays put."""
    return two_materials(material_emissivity=[1e-6] * 2, material_sensible_derivative=[10.0] * 2,
                         material_latent_coefficient=[0.0] * 2, material_ground_heat=[0.0] * 2,
                         absorbed_shortwave_top=np.full(2, 100.0, np.float32), convergence_tolerance=1e-3,
                         newton_tolerance=1e-4, max_iterations=200)


def under_the_sky():
    """Both leaves under a sky of 100 W m-2 sr-1, one-sided and two-sided."""
    return two_materials(active=(1, 1), material_emissivity=[0.9] * 2, material_sidedness=[1.0, 2.0],
                         sky_lw_radiance=100.0)


def transported():
    """The shortwave of a sun and a sky through the launch, a fifth of it
    reflected; one-sided and two-sided leaves."""
    return two_materials(active=(1, 1), material_sw_albedo=[0.2] * 2, material_sidedness=[1.0, 2.0],
                         precomputed_shortwave=False, sw_direct=800.0, sw_diffuse_radiance=50.0, sky_lw_radiance=80.0,
                         absorbed_shortwave_top=np.full(2, -1.0, np.float32),
                         absorbed_shortwave_bottom=np.zeros(0, np.float32))


def cpu_balance(trace_cpu, request, triangles=2):
    return trace_cpu.execute_energy_balance_process_cpu(flat_scene(trace_cpu, triangles), request)["payload"]


def test_the_plant_and_sif_functions_are_registered_in_order(nv_emulation):
    result, _ = nv_emulation.run(EB_CHILD + """
        # The public ones: the Turbid field functions build SIF sources too.
        names = [n for n in vars(_trace_nv) if n.endswith("_optix") and not n.startswith("_")
                 and ("physiology" in n or "process" in n or "absorbed_par" in n or "sif" in n)]
        result = [[n, getattr(_trace_nv, n).__doc__.splitlines()[0]] for n in names]
    """)
    assert [name for name, _ in result] == [
        "solve_physiology_optix", "execute_photosynthesis_process_static_optix", "extract_absorbed_par_optix",
        "execute_photosynthesis_process_dynamic_optix", "execute_energy_balance_process_optix",
        "finalize_sif_process_optix", "assemble_sif_source_optix", "assemble_mesh_sif_source_optix"]
    # The simulator first; the solver and the assemblies take no scene.
    for name, doc in result:
        arguments = "(simulator: " in doc, "scene: " in doc
        assert arguments == (True, not (name.startswith("solve") or name.startswith("assemble"))), (name, doc)


@pytest.mark.parametrize("request_of, temperature_tolerance",
                         [(sensible_only, 1e-3), (under_the_sky, 0.05), (transported, 0.05)],
                         ids=["sensible exchange only", "sky longwave", "transported shortwave"])
def test_energy_balance_agrees_with_the_cpu(nv_emulation, trace_cpu, request_of, temperature_tolerance):
    request = request_of()
    result, _ = nv_emulation.run(EB_CHILD + f"""
        scene = flat(2)
        run = balance(scene, {send(request)})
        result = {{"run": run, "scene": thermal(scene)}}
    """)
    p = result["run"]["payload"]
    assert_closure_payloads_agree(p, cpu_balance(trace_cpu, request), temperature_tolerance)
    # Without compiler requirements the run has no field-program texts.
    assert result["run"]["execution"] == EXECUTION
    # The scene keeps the closure's temperatures.
    assert result["scene"] == p["temperature"]
    if request_of is sensible_only:
        assert p["temperature"][0] == pytest.approx(request["air_temperature"] + 10.0, abs=0.01)
        assert p["element_converged"] == [1, 0] and p["converged"] is True
        assert p["temperature"][1] == request["material_initial_temperature"][1]
        for key in ["net_radiation", "sensible_heat", "latent_heat", "emitted_longwave", "absorbed_longwave"]:
            assert p[key][1] == 0.0, key
    elif request_of is under_the_sky:
        np.testing.assert_allclose(p["absorbed_longwave_top"], [0.9 * SKY_LW] * 2, rtol=5e-3)
        # One side: nothing absorbed below.
        assert p["absorbed_longwave_bottom"][0] == 0.0
        assert p["absorbed_longwave_bottom"][1] == pytest.approx(0.9 * SKY_LW, rel=5e-3)
    else:
        # The sun overhead and the sky reach the top face; below the horizon
        # there is no sky for the two-sided leaf's bottom face.
        sky = math.pi * 50.0
        np.testing.assert_allclose(p["absorbed_shortwave_top"], [0.8 * (800.0 + sky)] * 2, rtol=1e-4)
        assert list(p["absorbed_shortwave_bottom"]) == [0.0, 0.0]


def test_energy_balance_field_program(nv_emulation):
    result, _ = nv_emulation.run(EB_CHILD + f"""
        result = {{"met": balance(flat(record={requirements()!r}), {send(eb_request())})["execution"],
                   "unmet": error(lambda: balance(flat(record={requirements(profile="sampled")!r}),
                                                  {send(eb_request())}))}}
    """)
    assert result["met"] == dict(EXECUTION, field_program_profile="constant",
                                 field_program_key="optix:optical_surface:mesh:constant:128:v1",
                                 field_program_requirements=requirements()["identity_sha256"],
                                 field_program_source_sha256=(
                                     "de073a17b98b9645a8de0f3c31da43695462d9b9f3ad7092ff053f4dbc3a6d32"))
    assert result["unmet"][0] == "RuntimeError"
    assert result["unmet"][1].startswith("Field program requirement mismatch: ")


# Request faults on a one-triangle scene; two faults in one request show
# which check comes first.
EB_REFUSALS = {
    "count": eb_request(elements=2),
    "no elements": eb_request(elements=0),
    "material id": eb_request(primitive_material_ids=np.array([-1], np.int32)),
    "table lengths": eb_request(material_emissivity=[0.9, 0.9]),
    "no materials": eb_request(material_active=[]),
    "table rank": eb_request(material_sidedness=[[1.0]]),
    "sun": eb_request(sun_dir_z=0.0),
    "damping": eb_request(damping=0.0),
    "count and damping": eb_request(elements=2, damping=0.0),
    "count and table lengths": eb_request(elements=2, material_emissivity=[0.9, 0.9]),
    "missing key": {k: v for k, v in eb_request().items() if k != "newton_tolerance"},
}


def test_energy_balance_refusals_are_the_cpu_ones_and_change_nothing(nv_emulation, trace_cpu):
    expected = {}
    for name, request in EB_REFUSALS.items():
        scene = flat_scene(trace_cpu)
        try:
            trace_cpu.execute_energy_balance_process_cpu(scene, request)
            expected[name] = None
        except Exception as e:  # noqa: BLE001  (the type is compared)
            expected[name] = [type(e).__name__, str(e)]
    source = EB_CHILD + """
        scene = flat(temperature=[285.0], emissivity=[0.5])
        result = {}
    """
    for name, request in EB_REFUSALS.items():
        source += f"""
        seam.reset()
        result[{name!r}] = [error(lambda: balance(scene, {send(request)})), seam.counters().get("cudaMalloc", 0),
                            thermal(scene)]
        """
    result, _ = nv_emulation.run(source)
    assert expected["count"] == ["ValueError", "energy balance element count must match the scene"]
    for name in EB_REFUSALS:
        assert expected[name] is not None, name
        assert result[name] == [expected[name], 0, [285.0]], name


@pytest.mark.parametrize("passing", [0, 3], ids=["first launch", "inside the closure"])
def test_a_refused_launch_puts_the_scene_back(nv_emulation, passing):
    request = eb_request(sky_lw_radiance=100.0, max_iterations=5)
    result, _ = nv_emulation.run(EB_CHILD + f"""
        request = {send(request)}
        scene = flat(temperature=[285.0], emissivity=[0.5])
        balance(scene, request)  # the simulator's launch buffers and the scene's tables exist
        scene.set_primitive_temperatures(np.float32([285.0]))
        scene.set_primitive_emissivities(np.float32([0.5]))
        before = seam.live_allocations()
        seam.reset()
        seam.fail_next("optixLaunch", {passing})
        failure = error(lambda: balance(scene, request))
        launches = seam.counters().get("optixLaunch", 0)
        result = {{"failure": failure, "launches": launches, "same_memory": seam.live_allocations() == before,
                   "scene": thermal(scene), "again": balance(scene, request),
                   "fresh": balance(flat(temperature=[285.0], emissivity=[0.5]), request)}}
    """)
    assert result["failure"][0] == "RuntimeError" and "launch eb" in result["failure"][1], result["failure"]
    assert result["launches"] == passing + 1
    assert result["same_memory"] is True
    assert result["scene"] == [285.0]
    assert result["again"] == result["fresh"]
