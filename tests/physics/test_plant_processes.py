"""The leaf energy budget at the temperature each process returns, on every
module: absorbed shortwave and longwave equal the emitted longwave plus the
sensible, latent and ground heat, with the terms computed here from the
inputs and the returned temperature (and stomatal conductance, whose
photosynthesis has cases of its own).

A leaf in an empty scene sees the sky of radiance L all round, so each of
its faces absorbs e pi L; where the exchange coefficients are given, the
test solves the budget for the temperature itself."""

import math

import numpy as np

from joint_requests import MESH, TERRAIN, element, joint_request, leaves_over_ground
from plant_requests import dynamic_request, eb_request, physiology_request
from reference_cases import Case, check, deterministic, parametrize
from scenes import SIGMA, flat_scene, shared_vulkan_context

# Air, the psychrometer and the gas constant as a leaf budget takes them.
AIR_DENSITY, AIR_HEAT_CAPACITY, PSYCHROMETRIC, GAS_CONSTANT = 1.225, 1005.0, 66.0, 8.314


def saturation_vapor_pressure(t):
    """Tetens' formula over water, Pa, at t in K."""
    c = t - 273.15
    return 610.78 * math.exp(17.27 * c / (c + 237.3))


def boundary_layer_resistance(leaf_width, wind):
    """One face's resistance to heat, s m-1, of a flat leaf in a wind of at least 0.1 m s-1."""
    return 200.0 * math.sqrt(leaf_width / max(wind, 0.1))


def stomatal_leaf_budget(t, gs, absorbed, *, air_temperature, vapor_pressure, pressure, wind, emissivity, sidedness,
                         leaf_width, stomata_sides):
    """Absorbed minus emitted, sensible and latent heat (W m-2) of a leaf at
    t with stomatal conductance gs (mol m-2 s-1)."""
    ra = boundary_layer_resistance(leaf_width, wind)
    rs = pressure / (GAS_CONSTANT * t) / max(gs, 1e-12)
    sensible = sidedness * AIR_DENSITY * AIR_HEAT_CAPACITY / ra * (t - air_temperature)
    latent = (stomata_sides * AIR_DENSITY * AIR_HEAT_CAPACITY / PSYCHROMETRIC *
              (saturation_vapor_pressure(t) - vapor_pressure) / (rs + ra))
    return absorbed - sidedness * emissivity * SIGMA * t ** 4 - sensible - latent


def process(backend, mode, scene, request):
    """A plant process of the module: _trace_nv's take its Simulator first
    (and its solver no scene)."""
    function = getattr(backend.module, backend.modes[mode])
    if backend.name == "_trace_nv":
        return function(backend.simulator(), *([] if mode == "leaf_physiology" else [scene]), request)
    return function(scene, request)


def context_of(backend):
    """The context a scene of the module opens on: a device module's own."""
    if backend.name == "_trace_nv":
        return backend.context()
    return shared_vulkan_context(backend.module) if backend.name == "_trace_vk" else None


def open_sky_leaf(backend, triangles):
    """A leaf of one or two triangles under the open sky, with the
    per-primitive arrays the processes publish into and the wavelength of
    its one band (the Vulkan transport reads it)."""
    scene = flat_scene(backend.module, triangles, build=False, context=context_of(backend))
    scene.set_thermal_mode(False, [550.0])
    scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


# --- the energy-balance process: given coefficients, solved here -------------------------------

SKY_RADIANCE = 100.0  # W m-2 sr-1
# A one-sided leaf with ground heat in dry air, and a two-sided one lit
# from below too, transpiring strongly.
EB_MATERIALS = dict(material_active=[1, 1], material_initial_temperature=[280.0, 310.0],
                    material_emissivity=[0.9, 0.97], material_sidedness=[1.0, 2.0],
                    material_sensible_derivative=[15.0, 25.0], material_latent_coefficient=[0.002, 0.02],
                    material_ground_heat=[20.0, 0.0], material_sw_albedo=[0.0, 0.0])
# The shortwave on the top and bottom faces, given; or transported from a
# sun overhead and a sky of radiance 50 above the horizon (none reaches the
# bottom faces), a fifth reflected.
GIVEN_SHORTWAVE = ((600.0, 0.0), (300.0, 120.0))
SUN_OVERHEAD, SKY_SHORTWAVE, ALBEDO = 800.0, 50.0, 0.2
TRANSPORTED = dict(precomputed_shortwave=False, sw_direct=SUN_OVERHEAD, sw_diffuse_radiance=SKY_SHORTWAVE,
                   material_sw_albedo=[ALBEDO] * 2, absorbed_shortwave_top=np.full(2, -1.0, np.float32),
                   absorbed_shortwave_bottom=np.zeros(0, np.float32))
TRANSPORTED_SHORTWAVE = ((1 - ALBEDO) * (SUN_OVERHEAD + math.pi * SKY_SHORTWAVE), 0.0)
TRANSPORTED_SHORTWAVE = (TRANSPORTED_SHORTWAVE, TRANSPORTED_SHORTWAVE)


def energy_balance_request(**changes):
    request = eb_request(elements=2, primitive_material_ids=np.array([0, 1], np.int32),
                         absorbed_shortwave_top=np.float32([s[0] for s in GIVEN_SHORTWAVE]),
                         absorbed_shortwave_bottom=np.float32([s[1] for s in GIVEN_SHORTWAVE]),
                         sky_lw_radiance=SKY_RADIANCE, convergence_tolerance=1e-4, newton_tolerance=1e-4,
                         max_iterations=200)
    request.update(EB_MATERIALS)
    request.update(changes)
    return request


def energy_balance_process(backend):
    rows = []
    for changes in ({}, TRANSPORTED):
        p = process(backend, "energy_balance_process", open_sky_leaf(backend, 2),
                    energy_balance_request(**changes))["payload"]
        rows.append(np.column_stack([p["temperature"], p["absorbed_longwave"], p["absorbed_shortwave"]]))
    return np.array(rows)


def bisect(f, lo=200.0, hi=350.0):
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if f(lo) * f(mid) > 0 else (lo, mid)
    return 0.5 * (lo + hi)


def expected_energy_balance():
    runs = []
    air, vapor = eb_request()["air_temperature"], eb_request()["vapor_pressure"]
    for faces in (GIVEN_SHORTWAVE, TRANSPORTED_SHORTWAVE):
        rows = []
        for k, (top, bottom) in enumerate(faces):
            e, sides = EB_MATERIALS["material_emissivity"][k], EB_MATERIALS["material_sidedness"][k]
            shortwave = top + (bottom if sides > 1 else 0.0)
            longwave = sides * e * math.pi * SKY_RADIANCE

            def budget(t):
                return (shortwave + longwave - sides * e * SIGMA * t ** 4
                        - EB_MATERIALS["material_sensible_derivative"][k] * (t - air)
                        - EB_MATERIALS["material_latent_coefficient"][k] * (saturation_vapor_pressure(t) - vapor)
                        - EB_MATERIALS["material_ground_heat"][k])
            rows.append([bisect(budget), longwave, shortwave])
        runs.append(rows)
    return np.array(runs)


# --- the coupled leaf solver and the dynamic photosynthesis: budgets at the result ----------------

STOMATA = dict(vcmax25=60.0, jmax25=120.0, rd25=1.0, ball_berry_slope=9.0, ball_berry_intercept=0.01)
# A sunlit leaf, a shaded one, a still one (wind 0 counts as 0.1 m s-1), a
# one-sided broad leaf in a gale and a leaf at night, cooling below the air.
LEAVES = [dict(STOMATA, apar=(1200.0, 300.0)),
          dict(STOMATA, absorbed_shortwave=60.0, absorbed_longwave=600.0, apar=(150.0, 30.0)),
          dict(STOMATA, wind=0.0, apar=(900.0, 100.0)),
          dict(STOMATA, wind=12.0, leaf_width=0.3, sidedness=1.0, absorbed_longwave=330.0, apar=(900.0, 100.0)),
          dict(STOMATA, absorbed_shortwave=0.0, absorbed_longwave=520.0, apar=(0.0, 0.0))]


def leaf_physiology_request():
    request = physiology_request([{k: v for k, v in leaf.items() if k != "apar"} for leaf in LEAVES],
                                 dynamic_energy_balance=True)
    request.update(apar=np.array([leaf["apar"] for leaf in LEAVES], np.float32), tolerance=1e-4)
    return request


def request_column(request, key, k):
    value = request[key]
    return float(value[k]) if np.ndim(value) else float(value)


def leaf_budgets(request, payload, absorbed, keys):
    """Per leaf: its returned temperature's budget, computed here."""
    budgets = []
    for k, t in enumerate(payload["temperature"]):
        terms = {key: request_column(request, source, k) for key, source in keys.items()}
        budgets.append(stomatal_leaf_budget(float(t), float(payload["gs"][k]), absorbed[k], **terms))
    return np.array(budgets)


LEAF_KEYS = {key: key for key in ("air_temperature", "vapor_pressure", "pressure", "wind", "emissivity",
                                  "sidedness", "leaf_width", "stomata_sides")}


def leaf_physiology(backend):
    request = leaf_physiology_request()
    scene = None if backend.name == "_trace_nv" else open_sky_leaf(backend, 1)
    p = process(backend, "leaf_physiology", scene, request)["payload"]
    absorbed = request["absorbed_shortwave"] + request["absorbed_longwave"]
    return np.column_stack([leaf_budgets(request, p, absorbed, LEAF_KEYS), p["converged"]])


def dynamic_photosynthesis(backend):
    # Two leaves in the open: a sunlit one and a cool still one; the sky's
    # longwave through the transport, the closure held to 1e-4 K.
    request = dynamic_request(active=(1, 1), absorbed_shortwave=[300.0, 40.0], apar=[500.0, 60.0],
                              leaf_width=[0.05, 0.2], convergence_tolerance=1e-4, physiology_tolerance=1e-4,
                              max_iterations=200)
    p = process(backend, "dynamic_photosynthesis", open_sky_leaf(backend, 2), request)["payload"]
    absorbed = request["absorbed_shortwave"] + np.asarray(p["absorbed_longwave"], np.float64)
    budgets = leaf_budgets(request, p, absorbed, LEAF_KEYS)
    sky = request["sidedness"] * request["emissivity"] * math.pi * request["sky_lw_radiance"]
    return np.column_stack([budgets, np.asarray(p["absorbed_longwave"]) / sky])


# --- the joint thermo-physiology: energy-only elements over a ground ------------------------------

# The ground (two triangles, with ground heat) and two leaves of two
# triangles each, one-sided and two-sided, transpiring, under the sky of
# the joint requests; each element's budget at the returned temperature.
JOINT_ELEMENTS = [element(TERRAIN, emissivity=0.95, ground_heat=5.0, ground_heat_fraction=0.1),
                  *(element(MESH, k, emissivity=0.97, sidedness=1.0 + (k > 3), latent_coefficient=0.005)
                    for k in (2, 3, 4, 5))]


def joint_budgets(backend):
    request = joint_request(*JOINT_ELEMENTS, terrain=(0, 1), convergence_tolerance=1e-4, rays_per_element=256)
    scene = leaves_over_ground(backend.module, context_of(backend), build=False)
    # The OptiX run reads the instance tables of the per-primitive arrays.
    scene.set_populate_primitive_soa(True)
    scene.build()
    r = process(backend, "joint", scene, request)
    air = request["microclimate"]["air_temperature"]
    budgets = []
    for k, t in enumerate(np.asarray(r["temperature"], np.float64)):
        column = {key: float(request[key][k]) for key in ("absorbed_shortwave", "emissivity", "sidedness",
                                                          "sensible_derivative", "latent_coefficient",
                                                          "ground_heat", "ground_heat_fraction")}
        net = (column["absorbed_shortwave"] + float(r["absorbed_longwave"][k])
               - column["sidedness"] * column["emissivity"] * SIGMA * t ** 4)
        ground = column["ground_heat_fraction"] * net + column["ground_heat"]
        budgets.append(net - column["sensible_derivative"] * (t - air)
                       - column["latent_coefficient"] * (saturation_vapor_pressure(t) - request["vapor_pressure"])
                       - ground)
    return np.array([budgets, [float(r["converged"])] * len(budgets)])


CASES = [
    # Solved to 1e-4 K, in single precision near 300 K (3e-5 K per ulp);
    # the absorbed light holds to float32 sums (1e-3 W m-2).
    Case("energy_balance_process", "energy_balance_process",
         "the energy-balance process, its shortwave given or transported, closes the budget under the sky",
         energy_balance_process, expected_energy_balance(), deterministic(rtol=0.0, atol=2e-3)),
    # Single-precision terms of about 1,000 W m-2 cancel: 0.05 W m-2. Every
    # leaf's solve converges.
    Case("leaf_physiology", "leaf_physiology", "the coupled leaf solve closes each leaf's budget",
         leaf_physiology, np.column_stack([np.zeros(len(LEAVES)), np.ones(len(LEAVES))]),
         deterministic(rtol=0.0, atol=0.05)),
    Case("joint_budgets", "joint", "the joint thermo-physiology closes the budget of ground and leaves",
         joint_budgets, np.array([np.zeros(len(JOINT_ELEMENTS)), np.ones(len(JOINT_ELEMENTS))]),
         deterministic(rtol=0.0, atol=0.05)),
    Case("dynamic_photosynthesis", "dynamic_photosynthesis",
         "the dynamic photosynthesis closes each leaf's budget with the sky's longwave",
         dynamic_photosynthesis, np.column_stack([np.zeros(2), np.ones(2)]), deterministic(rtol=1e-5, atol=0.05)),
]


@parametrize(CASES)
def test_plant_process(case, backend, monkeypatch):
    check(case, backend, monkeypatch)
