"""The backward image of the host-emulation build of _trace_nv through
optical turbid media (the turbid ray generations): agreement with the CPU
module's image on the same scenes (streams seeded alike), and homogeneous
media whose walk fails, reported through the transport-status word as the
CPU module reports them. Each case runs in a child process (see
support/nv_emulation.py)."""

import pathlib

import numpy as np
import pytest
from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

import scenes
from nv_emulation import child_geometry
from stats import compare_estimates

TESTS = str(pathlib.Path(__file__).parent)

CHILD = child_geometry(TESTS) + """
        import os
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
        OUTPUTS = ("radiance", "standard_error")
"""

# Scenes built alike in both modules (m), with spp and max_depth: a
# scattering homogeneous fog over a ground (the turbid module), Lambertian
# leaves seen along the sun (the turbid diffuse module, hotspot), a tiled
# canopy under sun and sky (tile wraps inside the medium), and thermal
# leaves with and without per-instance SIF spectra.
AGREEMENT = [
    pytest.param("lambda m: scenes.fog_over_ground(m, size=16)", 8, 4, id="homogeneous_fog"),
    pytest.param("scenes.hotspot_canopy", 8, 4, id="turbid_hotspot"),
    pytest.param("lambda m: scenes.tiled_canopy(m, leaf_reflectance=0.3, sky=True, tiles=3)", 16, 4,
                 id="tiled_canopy"),
    pytest.param("lambda m: scenes.thermal_canopy(m, 300.0, 290.0, sun=1.0, size=16)", 4, 2, id="thermal_canopy"),
    pytest.param("lambda m: scenes.thermal_canopy(m, 300.0, 290.0, sun=1.0, sif=[0.5], size=16)", 4, 2,
                 id="thermal_canopy_sif"),
]


@pytest.mark.parametrize("build, spp, max_depth", AGREEMENT)
def test_media_images_agree_with_the_cpu(nv_emulation, trace_cpu, build, spp, max_depth):
    result, _ = nv_emulation.run(CHILD + f"""
        r = sim.simulate(({build})(_trace_nv), spp={spp}, max_depth={max_depth}, outputs=OUTPUTS)
        result = {{"image": [r["payload"].tolist(), r["standard_error"].tolist()],
                   "key": r["_execution"]["field_program_key"]}}
    """)
    assert ":turbid:" in result["key"]
    nv, se_nv = (np.asarray(a) for a in result["image"])
    cpu = trace_cpu.simulate_cpu(eval(build, {"scenes": scenes})(trace_cpu), spp=spp, max_depth=max_depth,
                                 outputs=("radiance", "standard_error"))
    assert nv.shape == cpu["payload"].shape and nv.any()
    # Embree and the OptiX traversal round hit distances apart in their last
    # bits: each error gets a floor of a few float ulps (1e-6 relative).
    floor = lambda image, se: np.maximum(se, 1e-6 * np.abs(image))
    verdict = compare_estimates(nv, floor(nv, se_nv), cpu["payload"], floor(cpu["payload"], cpu["standard_error"]),
                                alpha=1e-3)
    assert verdict, verdict


# Media configurations whose walks the CPU module refuses too, with the
# failure code: a segment inside a homogeneous and a vegetation region, and
# nine nested homogeneous regions (more than eight active).
FAILURES = [
    pytest.param("scenes.overlapping_media", 8, id="overlapping_homogeneous_vegetation"),
    pytest.param("scenes.nested_media", 2, id="active_region_capacity"),
]


@pytest.mark.parametrize("build, flags", FAILURES)
def test_failed_homogeneous_walks_raise_with_native_error_flags(nv_emulation, trace_cpu, build, flags):
    result, _ = nv_emulation.run(CHILD + f"""
        from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError
        try:
            sim.simulate(({build})(_trace_nv), spp=2, max_depth=4)
            failed = None
        except BackendFeatureUnavailableError as e:
            failed = [e.native_error_flags, str(e), e.execution["executor"]]
        # The status word starts clean for the next call: a closed-form slab.
        after = sim.simulate(scenes.absorbing_slab(_trace_nv), spp=2)["payload"]
        result = {{"failed": failed, "after": [float(after.min()), float(after.max())]}}
    """)
    with pytest.raises(BackendFeatureUnavailableError) as cpu:
        trace_cpu.simulate_cpu(eval(build, {"scenes": scenes})(trace_cpu), spp=2, max_depth=4)
    assert cpu.value.native_error_flags == flags
    assert result["failed"] is not None, "the emulated run returned an image"
    native_flags, message, executor = result["failed"]
    assert native_flags == flags
    assert message == str(cpu.value)
    assert executor == "optix.cuda.optical_backward"
    # B(10 um, 300 K) (1 - e^-1), as the CPU module's closed form.
    np.testing.assert_allclose(result["after"], 0.0062732, rtol=1e-4)
