"""Photon tallies hold the power of any scene size and any unit of power.

A Lambertian ground of reflectance 0.3 fills an L x L repeated tile under a
sun of irradiance E at 30 degrees: every photon meets the ground once, so
the flux map's downwelling power is E cos 30 L^2 and its upwelling 0.3 of
that, and the forward run's grid absorbs 0.7 of it with an albedo of 0.3,
up to float sums and the one photon in N that may land on a tile wall
within float rounding. Tiles run from 1 cm to 100 km under a full sun
(E = 1000) and suns from 1e-20 to 1e20 (a sun in photons m-2 s-1 is about
1e21) over 10 m, with 2,000 and 10^6 photons (fewer where a module runs
slowly): fixed-point tallies of a scale fixed in absolute units wrapped
past their top or dropped shares below their last bit, and an absolute
weight cutoff ended the reflected photon of a faint sun. A run whose power
float cannot hold is refused, where it came back as infinities.

Two bands under suns [1, r] with r from 1e-25 to 1e-29 (the second band
far below the first, as in a spectrum that spans a deep absorption line)
give each band its own shares: the device tallies, at one scale for every
band, kept the faint band's deposits only above that scale's last bit, so
its map came back short by 1.6 % at 1e-25 and empty at 1e-29.
"""

import math
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from backend_modules import backends_offering
from scenes import LAMBERTIAN, add_mesh, finish, needs_normals, new_scene, quad, requirements, sun_direction
from stats import compare_deterministic

COS_SUN = math.cos(math.radians(30.0))
RHO = 0.3
FULL_SUN = 1000.0
TILE = 10.0
# lavapipe runs ray queries about a thousand times slower than Embree: its
# runs of many photons take this many, still tiny shares of a 1 cm tile.
VULKAN_MANY = 100000
# The host emulation of the device runs a photon several times slower than
# Embree: its runs of many photons take this many, still 2^17 photons and more
# in each fixed-point sum.
EMULATED_MANY = 200000


def ground(module, size, sun):
    """The ground of reflectance 0.3 filling a size x size tile under the sun
    (one irradiance per band when a sequence)."""
    suns = np.atleast_1d(np.asarray(sun, np.float32))
    bands = len(suns)
    scene = new_scene(module)
    scene.set_num_bands(bands)
    scene.upload_spectral_params(np.concatenate([np.full(bands, RHO, np.float32), suns]))
    add_mesh(scene, quad(0, 0, size, size), normals=needs_normals(module))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_emitter(0, sun_direction(30.0), bands)
    scene.set_repetitive(4, size, size)
    return finish(scene, True, requirements(), True)


def photon_count(backend, photons):
    most = {"_trace_vk": VULKAN_MANY, "_trace_nv": EMULATED_MANY}.get(backend.name, photons)
    return min(photons, most)


def flux_map(backend, scene, photons, bands=1):
    """The 1 x 1 flux map of the scene."""
    call = "simulate_flux" if backend.name == "_trace_vk" else backend.modes["flux_map"]
    return backend.call(call, scene, 1, 1, photon_count(backend, photons), bands)


def forward_grid(backend, scene, photons, bands=1):
    """The one-cell forward grid of the scene (with a nadir BRF direction where the run takes one)."""
    if backend.name == "_trace_vk":
        name, extra = "simulate_forward_radiation", {}
    else:
        name, extra = backend.modes["forward_brf"], {"brf_directions": np.array([0, 0, 1], np.float32),
                                                     "num_brf_dirs": 1}
    return backend.call(name, scene, nx=1, ny=1, layer_heights=[-1.0, 1.0],
                        num_photons=photon_count(backend, photons), num_bands=bands, **extra)


def band_sums(values, bands):
    """The sum of each band of a result array whose last axis is the band."""
    return np.asarray(values, np.float64).reshape(-1, bands).sum(axis=0)


def flux_shares(size, sun, photons):
    """Downwelling and upwelling of the map over E L^2, band by band."""
    def run(backend):
        suns = np.atleast_1d(np.asarray(sun, np.float32)).astype(np.float64)
        r = flux_map(backend, ground(backend.module, size, sun), photons, len(suns))
        power = suns * size * size
        return np.array([band_sums(r[k], len(suns)) / power for k in ("downwelling", "upwelling")]).T.ravel()
    return run


def forward_shares(size, sun, photons):
    """The ground's absorbed power (and, where the run has it, the albedo) over E L^2, band by band."""
    def run(backend):
        suns = np.atleast_1d(np.asarray(sun, np.float32)).astype(np.float64)
        r = forward_grid(backend, ground(backend.module, size, sun), photons, len(suns))
        power = suns * size * size
        values = [band_sums(r["grid"], len(suns)) / power]
        if "albedo" in r:
            values.append(band_sums(r["albedo"], len(suns)) / power)
        return np.array(values).T.ravel()
    return run


def refused_past_float(run_photons, size, sun):
    """run_photons(backend, scene, photons) on the ground of a sun and tile
    whose power float cannot hold: refused, the scene as it was; 1 when so."""
    def run(backend):
        scene = ground(backend.module, size, sun)
        bounds = scene.aabb()
        try:
            result = run_photons(backend, scene, 2000)
        except OverflowError as error:
            assert str(error).startswith("photon results exceed float's range: "), str(error)
            assert scene.is_built() and scene.aabb() == bounds
            return np.array([1.0])
        raise AssertionError(f"accepted: {[np.asarray(v).ravel()[:2] for k, v in result.items() if k[0] != '_']}")
    return run


@dataclass(frozen=True)
class Case:
    name: str
    mode: str
    run: Callable
    expected: Callable  # (measured) -> expected values
    photons: int


def cases():
    rows = [(size, FULL_SUN) for size in (0.01, 0.1, 10.0, 1e4, 1e5)]
    rows += [(TILE, sun) for sun in (1e-20, 1e-19, 1e-10, 1e10, 1e14, 1e17, 1e20)]
    table = []
    for size, sun in rows:
        for photons in (2000, 1000000):
            tag = f"L{size:g}-E{sun:g}-N{photons}"
            table.append(Case(f"flux-{tag}", "flux", flux_shares(size, sun, photons),
                              lambda m: np.array([1.0, RHO][:len(m)]) * COS_SUN, photons))
            table.append(Case(f"forward-{tag}", "forward", forward_shares(size, sun, photons),
                              lambda m: np.array([1.0 - RHO, RHO][:len(m)]) * COS_SUN, photons))
    # Just within float's range: E L^2 = 3e38.
    for mode, run, shares in (("flux", flux_shares, [1.0, RHO]), ("forward", forward_shares, [1.0 - RHO, RHO])):
        table.append(Case(f"{mode}-L1-E3e+38-N2000", mode, run(1.0, 3e38, 2000),
                          lambda m, shares=shares: np.array(shares[:len(m)]) * COS_SUN, 2000))
    # A band far fainter than the other: suns [1, r] over 10 m, each band
    # with its own shares. The device tallies kept the faint band short by
    # 1.6 % at 1e-25 with 10^6 photons (fewer where a module runs slowly),
    # short or empty at 1e-28 and empty at 1e-29.
    for faint in (1e-25, 1e-28, 1e-29):
        for photons in (2000, 1000000):
            tag = f"L{TILE:g}-E1-faint{faint:g}-N{photons}"
            table.append(Case(f"flux-{tag}", "flux", flux_shares(TILE, [1.0, faint], photons),
                              lambda m: np.tile([1.0, RHO], len(m) // 2) * COS_SUN, photons))
            table.append(Case(f"forward-{tag}", "forward", forward_shares(TILE, [1.0, faint], photons),
                              lambda m: np.tile([1.0 - RHO, RHO][:len(m) // 2], 2) * COS_SUN, photons))
    # Past it: E L^2 of 3e40, 1e39 and 1e44 (where the Vulkan tallies
    # overflowed their float photon weights).
    for size, sun in ((10.0, 3e38), (1e7, 1e25), (1e7, 1e30)):
        for mode, run_photons in (("flux", flux_map), ("forward", forward_grid)):
            table.append(Case(f"{mode}-L{size:g}-E{sun:g}-refused", mode, refused_past_float(run_photons, size, sun),
                              lambda m: np.ones(1), 2000))
    return table


CASES = cases()
PHOTON_BACKENDS = {"forward": backends_offering("forward_brf") + ["_trace_vk"],
                   "flux": backends_offering("flux_map") + ["_trace_vk"]}


@pytest.mark.parametrize("case, backend", [
    pytest.param(case, name, id=f"{case.name}-{name}") for case in CASES for name in PHOTON_BACKENDS[case.mode]
], indirect=["backend"])
def test_photon_tallies_hold_any_size_and_unit(case, backend):
    measured = backend.measure(case)
    # One photon of N may land within float rounding of a tile wall.
    verdict = compare_deterministic(measured, case.expected(measured), 2.0 / photon_count(backend, case.photons) + 1e-5)
    assert verdict, f"{case.name}: {verdict}; measured {measured.tolist()}"
