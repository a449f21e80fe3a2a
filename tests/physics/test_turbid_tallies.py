"""The absorption tallies of the photon runs in a turbid canopy, on every module:
a laterally infinite 1 m box of spherical leaves of reflectance 0.5 over a
black ground (instance 0), sun at 30 degrees. Every photon that enters ends
in the medium, the ground or escaped: the medium's row (after the triangle
rows), the terrain and the escaped power sum to the incident power, the grid
holds what the medium absorbed, and each tally follows the CPU's within its
Monte Carlo error. The irradiance map runs without roulette (deterministic
closure); the forward run keeps its roulette after five events, whose
residual is bounded below. _trace_nv runs in its emulation child."""

from collections import namedtuple

import numpy as np
import pytest
from backend_modules import Backend
from scenes import tiled_canopy
from stats import compare_deterministic, compare_estimates, z_critical
from vulkan_validation import (  # noqa: F401  (the Vulkan fixtures of this module)
    _missing_device_reason,
    context,
    validation_log,
    vulkan_device,
    vulkan_validation,
)

PHOTONS = 20000
BANDS = 2
TRIANGLES = 14  # 2 ground, 12 box: then one row for the medium
LEAF_ALBEDO = 0.5
FLUX_KEYS = ["downwelling", "upwelling", "grid", "leaf", "terrain", "escaped", "incident", "grid_direct",
             "grid_diffuse"]
FLUX = {"_trace_cpu": "simulate_flux_cpu", "_trace_vk": "simulate_flux", "_trace_nv": "simulate_flux"}
FORWARD = {"_trace_cpu": "simulate_forward_cpu", "_trace_vk": "simulate_forward_radiation",
           "_trace_nv": "simulate_forward"}


def canopy(backend):
    return tiled_canopy(backend.module, leaf_reflectance=LEAF_ALBEDO)


def summary(r, keys_hold):
    """[keys hold, incident, escaped, terrain, medium row, grid, triangle rows] per band, flat."""
    leaf = r["leaf"]
    return np.concatenate([[float(keys_hold), float(leaf.shape == (TRIANGLES + 1, BANDS))], r["incident"],
                           r["escaped"], r["terrain"], leaf[-1], r["grid"].sum(axis=tuple(range(r["grid"].ndim - 1))),
                           leaf[:-1].sum(axis=0)]).astype(np.float64)


def irradiance_map(backend):
    r = backend.call(FLUX[backend.name], canopy(backend), 2, 2, PHOTONS, BANDS, max_depth=64, rr_depth=1000)
    keys = [k for k in r if not k.startswith("_")]
    shapes = {k: (r[k].dtype, r[k].shape) for k in keys}
    map_shape = (np.dtype(np.float32), (2, 2, BANDS))
    keys_hold = keys == FLUX_KEYS and all(shapes[k] == map_shape for k in FLUX_KEYS if k not in
                                          ("leaf", "terrain", "escaped", "incident"))
    keys_hold = keys_hold and all(shapes[k] == (np.dtype(np.float32), (BANDS,))
                                  for k in ("terrain", "escaped", "incident"))
    return summary(r, keys_hold)


def forward_rows(backend):
    extra = {"track_incident": True} if backend.name == "_trace_nv" else {}
    r = backend.call(FORWARD[backend.name], canopy(backend), nx=2, ny=2, layer_heights=np.float32([0.0, 2.0]),
                     num_photons=PHOTONS, num_bands=BANDS, per_leaf=True, terrain_instance_id=0, **extra)
    return summary(r, r["leaf"].dtype == np.float32)


Case = namedtuple("Case", "name run")
CASES = [Case("irradiance map", irradiance_map), Case("forward per leaf", forward_rows)]
_cpu = {}


def unpack(v):
    keys_hold, rows_hold, rest = v[0], v[1], v[2:].reshape(6, BANDS)
    return keys_hold, rows_hold, dict(zip(["incident", "escaped", "terrain", "medium", "grid", "triangles"], rest))


@pytest.mark.parametrize("backend", ["_trace_cpu", "_trace_vk", "_trace_nv"], indirect=True)
@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_turbid_tallies_close_and_follow_the_cpu(backend, case, request):
    if backend.name == "_trace_vk":
        request.getfixturevalue("vulkan_device")
    keys_hold, rows_hold, got = unpack(backend.measure(case))
    assert keys_hold, "the result's keys, order, dtypes or shapes differ from the CPU's"
    assert rows_hold, "one row per triangle, then one per medium"
    incident = got["incident"]
    assert (incident > 0).all() and (got["medium"] > 0).all() and (got["terrain"] > 0).all()
    # The ground and the box's faces take nothing into the triangle rows: the
    # ground is the terrain, the faces bound the medium.
    assert compare_deterministic(got["triangles"], 0.0, 0.0)
    assert compare_deterministic(got["grid"], got["medium"], 1e-5)
    balance = got["medium"] + got["terrain"] + got["escaped"]
    if case.name == "irradiance map":
        assert compare_deterministic(balance, incident, 1e-5)
    else:
        # Roulette is unbiased, and only photons scattered five times (at
        # most LEAF_ALBEDO^5 of them) take part; their change of power is
        # within one photon's.
        se = incident * np.sqrt(LEAF_ALBEDO ** 5 / PHOTONS)
        assert compare_deterministic(balance, incident, 0.0, z_critical(1e-3, BANDS) * float(se.max()))
    if case.name not in _cpu:
        _cpu[case.name] = unpack(Backend("_trace_cpu").measure(case))[2]
    cpu = _cpu[case.name]
    # A tally X of photons that each add at most their power w has variance at
    # most w X.
    photon_power = incident / PHOTONS
    for key in ("escaped", "terrain", "medium"):
        se_got = np.sqrt(photon_power * np.maximum(got[key], 0.0))
        se_cpu = np.sqrt(photon_power * np.maximum(cpu[key], 0.0))
        assert compare_estimates(got[key], se_got, cpu[key], se_cpu), key
