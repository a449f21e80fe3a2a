"""Hostile scalars on the plant processes' temperatures, radiances, vapour
pressures, light, capacities and exchange coefficients: each value is
refused as outside its domain (or as not finite) or answered with finite
numbers, alike on every module (the host-emulation build of _trace_nv in a
child process, tests/test_process_domains.py). outcomes(module) returns
{case: [outcome, message]}: "finite", "not finite" or the exception's type
name."""

import math

import numpy as np

from hostile_values import Kit, numbers, process_ground
from plant_requests import dynamic_request, eb_request, physiology_request, static_request

FLOAT_MAX = float(np.finfo(np.float32).max)
HOSTILE = (FLOAT_MAX, 1e30, 1e-45, 0.0, -1.0, math.nan, math.inf)

# The domains the requests hold (physiology/request_checks.h), and values
# just inside and just outside their ends.
DOMAINS = {
    "temperature": ((100.0, 1e4), (100.0, 1e4, 99.9, 10001.0)),
    "radiance": ((0.0, 1e20), (1e20, 1.01e20)),
    "absorbed": ((0.0, 1.2566371e21), (1.2e21, 1.3e21)),
    "coefficient": ((0.0, 1e10), (1e10, 1.01e10)),
    # Any vapour pressure leaves the balances finite.
    "vapour pressure": ((0.0, math.inf), (1e20,)),
}


def physiology(kit, key, value):
    request = physiology_request([{key: value}], dynamic_energy_balance=True)
    if kit.name == "_trace_nv":
        return kit.function("solve_physiology")(kit.backend.simulator(), request)
    return kit.function("solve_physiology")(process_ground(kit), request)


def static(kit, key, value):
    return kit.process("execute_photosynthesis_process_static", process_ground(kit),
                       static_request(**{key: np.float32([value])}))


def dynamic(kit, key, value):
    per_element = key not in ("air_temperature", "vapor_pressure", "sky_lw_radiance")
    request = dynamic_request(max_iterations=3, **{key: np.full(2, value, np.float32) if per_element else value})
    return kit.process("execute_photosynthesis_process_dynamic", process_ground(kit), request)


def energy_balance(kit, key, value):
    shortwave = {"sw_direct", "sw_diffuse_radiance"}
    changes = dict(precomputed_shortwave=False, sw_direct=800.0, sw_diffuse_radiance=50.0) if key in shortwave else {}
    if key.startswith("material_"):
        changes[key] = [value]
    elif key == "absorbed_shortwave_top":
        changes[key] = np.full(2, value, np.float32)
    else:
        changes[key] = value
    scene = process_ground(kit)
    if kit.name == "_trace_vk" and key in shortwave:
        scene.set_thermal_mode(False, [550.0, 650.0])
    return kit.process("execute_energy_balance_process", scene, eb_request(2, max_iterations=3, **changes))


# (entry point, run, [(argument, domain)]).
ENTRY_POINTS = [
    ("solve_physiology", physiology,
     [("temperature", "temperature"), ("air_temperature", "temperature"), ("absorbed_shortwave", "absorbed"),
      ("absorbed_longwave", "absorbed"), ("jmax25", "coefficient"), ("vapor_pressure", "vapour pressure")]),
    ("static photosynthesis", static, [("temperature_sunlit", "temperature"), ("temperature_shaded", "temperature")]),
    ("dynamic photosynthesis", dynamic,
     [("air_temperature", "temperature"), ("initial_temperature", "temperature"), ("sky_lw_radiance", "radiance"),
      ("absorbed_shortwave", "absorbed"), ("apar", "coefficient"), ("jmax25", "coefficient"),
      ("vapor_pressure", "vapour pressure")]),
    ("energy balance", energy_balance,
     [("air_temperature", "temperature"), ("material_initial_temperature", "temperature"),
      ("sky_lw_radiance", "radiance"), ("sw_direct", "radiance"), ("sw_diffuse_radiance", "radiance"),
      ("absorbed_shortwave_top", "absorbed"), ("material_sensible_derivative", "coefficient"),
      ("material_latent_coefficient", "coefficient"), ("vapor_pressure", "vapour pressure")]),
]


def expected(domain, key, value):
    """("finite", "") for a value inside the domain, else the refusal's
    type and words: a value outside it is named by its key after the
    message."""
    if not math.isfinite(value):
        return "ValueError", "finite"
    low, high = DOMAINS[domain][0]
    return ("finite", "") if low <= value <= high else ("ValueError", f"domain: {key}")


# (case, run on a Kit, expected outcome and words).
CASES = [(f"{entry}, {key} {value:g}", lambda k, run=run, key=key, value=value: run(k, key, value),
          expected(domain, key, value))
         for entry, run, arguments in ENTRY_POINTS for key, domain in arguments
         for value in HOSTILE + DOMAINS[domain][1]]


def outcome(call):
    try:
        values = numbers(call()["payload"])
    except Exception as error:  # noqa: BLE001 - the type is the outcome
        return [type(error).__name__, str(error)]
    return ["finite" if np.all(np.isfinite(values)) else "not finite", ""]


def outcomes(module):
    kit = Kit(module)
    return {name: outcome(lambda: call(kit)) for name, call, _ in CASES}
