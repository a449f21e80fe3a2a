"""Farquhar photosynthesis on every module against the biochemical model solved
here on its own: Rubisco- and light-limited demand less respiration, Ball-Berry
supply ci = ca - 1.6 An / gs with gs = g0 + m An rh / ca, solved for ci by
bisection in double precision. Wide-open, drought (small or no minimum
conductance) and closed stomata, and night. Where the supply has no
conductance the leaf takes nothing up (An 0 at the compensation point); at
night respiration leaves the leaf (An = -Rd, ci = ca). The entry points: the
physiology solver at a given leaf temperature, its coupled energy balance
(checked at the temperature it returns) and static photosynthesis. _trace_nv
runs in its emulation child."""

import math

import numpy as np
import pytest
from backend_modules import import_backend
from nv_emulation import request_source as send
from plant_requests import physiology_request, static_request
from scenes import new_scene
from vulkan_validation import (  # noqa: F401  (the Vulkan fixtures of this module)
    _missing_device_reason,
    context,
    validation_log,
    vulkan_device,
    vulkan_validation,
)

R_T0 = 2478.819  # R x 298.15, J mol-1
R = 8.314
T0 = 298.15


def arrhenius(energy, t):
    return math.exp((t - T0) * energy / (t * R_T0))


def peaked(k25, energy, t):
    high = (1 + math.exp((490.0 * T0 - 150000.0) / R_T0)) / (1 + math.exp((t * 490.0 - 150000.0) / (t * R)))
    return k25 * arrhenius(energy, t) * high


def farquhar(apar, t, vcmax25=60.0, jmax25=120.0, rd25=1.0, slope=9.0, g0=0.01, rh=0.5, ca=400.0):
    """(An, ci) of the leaf, solved by bisection on the supply-demand gap."""
    vcmax, jmax = peaked(vcmax25, 65330.0, t), peaked(jmax25, 43540.0, t)
    rd = rd25 * arrhenius(46390.0, t)
    gamma = 42.7 * arrhenius(37830.0, t)
    km = 404.9 * arrhenius(79430.0, t) * (1 + 209.0 / (278.4 * arrhenius(36380.0, t)))
    light = 0.3 * apar
    j = (light + jmax - math.sqrt((light + jmax) ** 2 - 2.8 * light * jmax)) / 1.4

    def demand(ci):
        return min(vcmax * (ci - gamma) / (ci + km), j * 0.25 * (ci - gamma) / (ci + 2 * gamma)) - rd

    if demand(ca) <= 0.0:
        return demand(ca), ca  # respiration leaves at any conductance

    def gap(ci):  # supplied less trial ci
        a = max(demand(ci), 0.0)
        gs = g0 + slope * rh * a / ca
        return (ca - 1.6 * a / gs if gs > 0 else (ca if a == 0 else -math.inf)) - ci

    lo, hi = 10.0, ca
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if gap(mid) > 0 else (lo, mid)
    if g0 <= 0 and slope * rh <= 0:
        return 0.0, lo
    return demand(lo), lo


# name: (absorbed PAR, leaf temperature K, Ball-Berry slope, g0)
CASES = {
    "open": (1500.0, 298.15, 9.0, 0.01),
    "warm open": (800.0, 306.15, 9.0, 0.05),
    "drought, slope 0": (1500.0, 298.15, 0.0, 0.005),
    "drought, slope 2": (1500.0, 298.15, 2.0, 0.001),
    "no minimum conductance": (1500.0, 298.15, 2.0, 0.0),
    "closed": (1500.0, 298.15, 0.0, 0.0),
    "night": (0.0, 298.15, 9.0, 0.01),
    "closed at night": (0.0, 298.15, 0.0, 0.0),
}
LEAF = dict(vcmax25=60.0, jmax25=120.0, rd25=1.0, relative_humidity=0.5, co2=400.0)
# f32 evaluation and the solver's 1e-4 ppm tolerance.
AN_TOLERANCE = 2e-4
CI_TOLERANCE = 0.02


def solver_request(dynamic):
    rows = [dict(LEAF, temperature=t, ball_berry_slope=m, ball_berry_intercept=g0)
            for _, t, m, g0 in CASES.values()]
    request = physiology_request(rows, apar=(0.0,), dynamic_energy_balance=dynamic)
    request["apar"] = np.array([[par] for par, *_ in CASES.values()], np.float32)
    return request


def static_photosynthesis_request():
    """One element per case, its own material; all light diffuse, the
    sunlit and shaded leaves at the case's temperature, 600 nm."""
    q = 600e-9 / 0.11962656 * 1e6  # umol per joule
    materials = [dict(vcmax25=60.0, jmax25=120.0, rd25=1.0, ball_berry_slope=m, ball_berry_intercept=g0,
                      quantum_yield=0.0) for _, _, m, g0 in CASES.values()]
    n = len(CASES)
    temperatures = np.array([t for _, t, _, _ in CASES.values()], np.float32)
    return static_request(elements=tuple(range(n)), materials=tuple(materials), codes=(1,) * n,
                          absorbed_top=np.array([[par / q] for par, *_ in CASES.values()], np.float32),
                          absorbed_direct=np.zeros((n, 1), np.float32), temperature_sunlit=temperatures,
                          temperature_shaded=temperatures, tolerance=1e-4)


def run_all(module_name, request):
    """Payloads of the solver (at the leaf temperature and coupled) and of
    static photosynthesis on a module."""
    solver = {dynamic: solver_request(dynamic) for dynamic in (False, True)}
    static = static_photosynthesis_request()
    if module_name == "_trace_nv":
        emulated = request.getfixturevalue("nv_emulation")
        result, _ = emulated.run(f"""
import os, numpy as np, _trace_nv
ctx = _trace_nv.OptiXContext()
sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
empty = _trace_nv.SceneManager(ctx)
def plain(out):
    return {{k: np.asarray(v).tolist() for k, v in out["payload"].items()}}
result = [plain(_trace_nv.solve_physiology_optix(sim, {send(solver[False])})),
          plain(_trace_nv.solve_physiology_optix(sim, {send(solver[True])})),
          plain(_trace_nv.execute_photosynthesis_process_static_optix(sim, empty, {send(static)}))]
""")
        return [{k: np.asarray(v) for k, v in payload.items()} for payload in result]
    module = import_backend(module_name)
    if module_name == "_trace_vk":
        request.getfixturevalue("vulkan_device")
        scene, suffix = new_scene(module, request.getfixturevalue("context")), "vulkan"
    else:
        scene, suffix = module.EmbreeSceneManager(), "cpu"
    solve = getattr(module, "solve_physiology_" + suffix)
    static_run = getattr(module, "execute_photosynthesis_process_static_" + suffix)
    return [solve(scene, solver[False])["payload"], solve(scene, solver[True])["payload"],
            static_run(scene, static)["payload"]]


@pytest.mark.parametrize("module_name", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_photosynthesis_is_the_biochemical_model(module_name, request):
    at_leaf, coupled, static = run_all(module_name, request)
    for k, (name, (par, t, m, g0)) in enumerate(CASES.items()):
        for entry, payload, temperature in [("solver", at_leaf, t), ("coupled", coupled, coupled["temperature"][k]),
                                            ("static", static, t)]:
            an, ci = farquhar(par, float(temperature), slope=m, g0=g0)
            where = f"{name}, {entry}"
            assert payload["an"][k] == pytest.approx(an, abs=AN_TOLERANCE), where
            assert payload["gs"][k] == pytest.approx(g0 + m * 0.5 * max(an, 0.0) / 400.0, rel=1e-4, abs=1e-6), where
            if entry != "static":  # static photosynthesis blends ci away
                assert payload["ci"][k] == pytest.approx(ci, abs=CI_TOLERANCE), where
                assert payload["converged"][k] == 1, where

