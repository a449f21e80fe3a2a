"""prob_sun, the share of photons that leave the sun, on every module: the
flux and forward runs of a ground under sun and sky send the same photons
from the sun on _trace_cpu, _trace_vk and the emulated _trace_nv (the same
streams), and their totals count the sun exactly when photons leave it,
down to the tiniest shares: a share below the smallest draw (1e-38) or one
that single precision flushes (1e-45) sends none, as 0 does. A run that
leaves a scene's sky out (prob_sun 1, the default) warns, with one message
on every module, pointing at the caller's line; one that sends sky photons,
or whose scene has no sky, does not. The _trace_nv runs are in a child
process (support/nv_emulation.py)."""

import warnings

import numpy as np
import pytest
from backend_modules import Backend
from scenes import lambertian_ground
from vulkan_validation import (  # noqa: F401  (the Vulkan fixtures of this module)
    _missing_device_reason,
    context,
    validation_log,
    vulkan_device,
    vulkan_validation,
)

PROBABILITIES = [0.0, 1e-45, 1e-38, 0.5, 1.0]
PHOTONS = 4000
HEIGHTS = np.float32([-1.0, 1.0])
MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")


def totals(name):
    """{prob_sun: {quantity: per-band sums}} of the flux map (direct and
    diffuse apart) and the forward run over a tiled ground under sun and sky."""
    backend = Backend(name)
    module = backend.module
    scene = lambertian_ground(module, 0.3, sky=(20.0, 10.0), tiles=100, extent=10.0,
                              context=backend.context() if name == "_trace_nv" else None)
    out = {}
    for p in PROBABILITIES:
        flux_args = (4, 4, PHOTONS, 2)
        forward_args = (4, 4, HEIGHTS, PHOTONS, 2)
        if name == "_trace_cpu":
            flux = module.simulate_flux_cpu(scene, *flux_args, prob_sun=p, decompose=True)
            forward = module.simulate_forward_cpu(scene, *forward_args, prob_sun=p)
        elif name == "_trace_vk":
            flux = scene.simulate_flux(*flux_args, prob_sun=p, decompose=True)
            forward = scene.simulate_forward_radiation(*forward_args, prob_sun=p)
        else:
            flux = backend.simulator().simulate_flux(scene, *flux_args, prob_sun=p, decompose=True)
            forward = backend.simulator().simulate_forward(scene, *forward_args, prob_sun=p, track_incident=True)
        sums = {key: np.asarray(flux[key], np.float64).reshape(-1, 2).sum(axis=0).tolist()
                for key in ("downwelling_direct", "downwelling_diffuse")}
        sums.update({key: np.asarray(forward[key], np.float64).reshape(-1, 2).sum(axis=0).tolist()
                     for key in ("incident", "escaped", "grid")})
        out[repr(p)] = sums
    return out


def emulated_runs():
    """totals and warnings_of of _trace_nv, for its one child."""
    return {"totals": totals("_trace_nv"), "warnings": warnings_of("_trace_nv")}


@pytest.fixture(scope="module")
def emulated(nv_emulation):
    return nv_emulation.call_in_file(__file__, "emulated_runs")


def test_every_module_sends_the_same_photons_from_the_sun(vulkan_device, emulated):
    runs = {name: totals(name) for name in MODULES[:2]}
    runs["_trace_nv"] = emulated["totals"]
    cpu = runs["_trace_cpu"]
    for name, run in runs.items():
        for p in map(repr, PROBABILITIES):
            for key in ("downwelling_direct", "downwelling_diffuse", "grid"):
                # The same photons on every module: sums to the tallies'
                # rounding (_trace_vk's fixed point; a photon is 2.5e-4).
                assert np.allclose(run[p][key], cpu[p][key], rtol=1e-3), (name, p, key)
            # _trace_vk's totals are the expected power of the sources whose
            # photons it sends, the others' the photons' own: equal where
            # one source sends them all, within the draw's noise at 0.5.
            rtol = 0.05 if p == repr(0.5) else 1e-3
            for key in ("incident", "escaped"):
                assert np.allclose(run[p][key], cpu[p][key], rtol=rtol), (name, p, key)
        # No photon leaves the sun below the smallest draw: the runs of 0.
        for p in (1e-45, 1e-38):
            assert run[repr(p)] == run[repr(0.0)], (name, p)
        assert not np.any(run[repr(0.0)]["downwelling_direct"]), name
        assert not np.any(run[repr(1.0)]["downwelling_diffuse"]), name
        assert np.all(np.asarray(run[repr(0.5)]["downwelling_direct"]) > 0), name


# (scene has a sky, prob_sun or None for the default): does the run warn?
WARNING_CASES = [(True, None, True), (True, 1.0, True), (True, 0.5, False), (True, 0.0, False),
                 (False, None, False), (False, 0.5, False)]


def warnings_of(name):
    """[(messages, file names)] of the flux and the forward run of every
    WARNING_CASES row, in order."""
    backend = Backend(name)
    module = backend.module
    context = backend.context() if name == "_trace_nv" else None
    scenes = {sky: lambertian_ground(module, 0.3, sky=(20.0, 10.0) if sky else None, tiles=100, extent=10.0,
                                     context=context) for sky in (True, False)}
    out = []
    for sky, p, _ in WARNING_CASES:
        scene = scenes[sky]
        share = {} if p is None else {"prob_sun": p}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if name == "_trace_cpu":
                module.simulate_flux_cpu(scene, 2, 2, 200, 2, **share)
                module.simulate_forward_cpu(scene, 2, 2, HEIGHTS, 200, 2, **share)
            elif name == "_trace_vk":
                scene.simulate_flux(2, 2, 200, 2, **share)
                scene.simulate_forward_radiation(2, 2, HEIGHTS, 200, 2, **share)
            else:
                backend.simulator().simulate_flux(scene, 2, 2, 200, 2, **share)
                backend.simulator().simulate_forward(scene, 2, 2, HEIGHTS, 200, 2, **share)
        out.append([[str(w.message) for w in caught if issubclass(w.category, UserWarning)],
                    [w.filename for w in caught]])
    return out


def test_a_run_that_leaves_the_sky_out_warns(vulkan_device, emulated):
    runs = {name: warnings_of(name) for name in MODULES[:2]}
    runs["_trace_nv"] = emulated["warnings"]
    message = runs["_trace_cpu"][0][0][0]
    assert message.startswith("prob_sun is 1, so no photon leaves the scene's sky"), message
    for name, run in runs.items():
        for (sky, p, warns), (messages, files) in zip(WARNING_CASES, run):
            # One warning for each of the two runs, at the caller's line.
            assert messages == ([message] * 2 if warns else []), (name, sky, p, messages)
            assert all(file == __file__ for file in files), (name, files)

