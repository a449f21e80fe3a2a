"""Scenes in any unit: a canopy whose leaf mesh is written in millimetres,
centimetres or kilometres and placed with the matching scale (or flattened
along one axis and stretched back by its placement) gives, on every module,
the image, fluxes and hits of the same canopy written in metres, to float
rounding: the world geometry is the same, and so are the random streams. A
placement no module can trace is refused alike on every module, by every
query, after a build that accepts it."""

import pathlib
from dataclasses import dataclass
from typing import Callable

import numpy as np
import pytest

from closest_hit_cases import canopy_hits, down_rays
from scenes import leaf_canopy

# The metre canopy first; each other row must give its results.
PLACEMENTS = {
    "metres": 1.0,
    "millimetres": 1e-3,
    "centimetres": 1e-2,
    "kilometres": 1e3,
    "heights in millimetres": np.diag([1.0, 1.0, 1e-3]),
}
# Within float rounding of rank 2 (det 3e-6 of entries near 10).
DEGENERATE = np.array([[1, 2, 3], [4, 5, 6], [7, 8, 9.000001]], np.float32)
INVERTIBLE = "add_instance: the transform of instance 1 must be invertible"

FLUX = {"_trace_cpu": "simulate_flux_cpu", "_trace_vk": "simulate_flux", "_trace_nv": "simulate_flux"}
ALL = ("_trace_cpu", "_trace_vk", "_trace_nv")


def canopy(backend, placement):
    # A few hundred pixels: lavapipe's ray queries are slow.
    return leaf_canopy(backend.module, 150, leaf_size=0.6, tiles=2, size=16, leaf_placement=placement)


def image(backend, scene):
    return backend.run("camera", scene, spp=2, max_depth=3)["payload"]


def flux(backend, scene):
    r = backend.call(FLUX[backend.name], scene, 4, 4, 4000, 2)
    return np.stack([r["downwelling"], r["upwelling"]])


@dataclass(frozen=True)
class Case:
    name: str
    backends: tuple
    query: Callable  # (backend, scene) -> array
    atol: float = 1e-6

    def run(self, backend):
        """The query's result on the canopy of every placement, stacked."""
        return np.stack([np.asarray(self.query(backend, canopy(backend, p)), np.float64)
                         for p in PLACEMENTS.values()])


CASES = [
    Case("image", ALL, image),
    Case("flux", ALL, flux),
    # _trace_nv's scenes offer no closest-hit query.
    # The leaf vertices near 10 m, written in another unit and scaled back,
    # round by about 1e-6: a normal of a 0.6 m leaf turns by a few times that.
    Case("closest hits", ("_trace_cpu", "_trace_vk"), canopy_hits, atol=1e-5),
]


@pytest.mark.parametrize("case, backend", [
    pytest.param(case, name, id=f"{case.name}-{name}") for case in CASES for name in case.backends
], indirect=["backend"])
def test_a_canopy_in_any_unit_gives_the_metre_canopys_results(case, backend):
    results = backend.measure(case)
    metres = results[0]
    assert np.isfinite(metres).all() and np.abs(metres).max() > 0
    for name, result in zip(list(PLACEMENTS)[1:], results[1:]):
        np.testing.assert_allclose(result, metres, rtol=1e-5, atol=case.atol, err_msg=name)


def refusals(backend):
    """What each query of the canopy placed by DEGENERATE raises, after a
    build that accepts it; then, mended, whether the image is the metre
    canopy's."""
    scene = canopy(backend, 1.0)
    before = image(backend, scene)
    scene.update_instance_transform(1, np.hstack([DEGENERATE, np.zeros((3, 1), np.float32)]).ravel())
    scene.refit_ias()
    calls = {"image": lambda: image(backend, scene), "flux": lambda: flux(backend, scene)}
    if hasattr(scene, "trace_closest"):
        calls["closest hits"] = lambda: scene.trace_closest(*down_rays())
    errors = {}
    for name, call in calls.items():
        try:
            call()
            errors[name] = None
        except Exception as e:
            errors[name] = [type(e).__name__, str(e)]
    placed = leaf_canopy(backend.module, 150, leaf_size=0.6, tiles=2, size=16, leaf_placement=DEGENERATE,
                         build=False)
    placed.build()
    scene.update_instance_transform(1, np.eye(3, 4, dtype=np.float32).ravel())
    scene.refit_ias()
    return errors, placed.is_built(), bool(np.array_equal(image(backend, scene), before))


@pytest.mark.parametrize("name", ALL)
def test_a_placement_no_module_can_trace_is_refused_alike(name, request):
    if name == "_trace_nv":
        emulated = request.getfixturevalue("nv_emulation")
        result, _ = emulated.run(f"""
            import pathlib
            sys.path[1:1] = [{str(pathlib.Path(__file__).parents[1] / "support")!r}, {str(pathlib.Path(__file__).parent)!r}]
            from backend_modules import Backend
            import test_scene_units as units
            result = units.refusals(Backend("_trace_nv"))
        """)
        errors, built, mended = result
    else:
        from backend_modules import Backend
        errors, built, mended = refusals(Backend(name))
    assert errors == {query: ["ValueError", INVERTIBLE] for query in errors}
    assert built and mended
