"""The leaf physiology solver of the host-emulation build of _trace_nv against
the CPU module's on the same requests, its refusals, and what a device fault
leaves. Each case runs in a child process (see support/nv_emulation.py)."""

import numpy as np
import pytest

from plant_requests import physiology_request

# The child's prologue: the module, the seam, a simulator, the requests.
CHILD = """
import numpy as np, _trace_nv, _orvik_nv_seam as seam
sim = _trace_nv.Simulator(_trace_nv.OptiXContext(), "unused")

def solve(request):
    out = _trace_nv.solve_physiology_optix(sim, request)
    return {"payload": {k: np.asarray(v).tolist() for k, v in out["payload"].items()},
            "execution": out["_execution"]}
"""


def send(request):
    """A request as source text the child rebuilds (float32 arrays as lists)."""
    items = ", ".join(f"{k!r}: np.asarray({np.asarray(v).tolist()!r}, np.float32)" if isinstance(v, np.ndarray)
                      else f"{k!r}: {v!r}" for k, v in request.items())
    return "{" + items + "}"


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
