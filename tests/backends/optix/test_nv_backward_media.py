"""The backward image of the host-emulation build of _trace_nv through
optical turbid media (the turbid ray generations): the CPU module's image,
pixel for pixel, on the same scenes (streams seeded alike), and homogeneous
media whose walk fails, reported through the transport-status word as the
CPU module reports them. Each case runs in a child process (see
support/nv_emulation.py)."""

import pathlib

import numpy as np
import pytest
from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

import scenes
from nv_emulation import child_geometry
from stats import compare_deterministic

TESTS = str(pathlib.Path(__file__).parent)

CHILD = child_geometry(TESTS) + """
        import os
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
"""


def assert_same_image(nv, cpu):
    """Both modules draw the same streams through the same per-sample body:
    their images agree pixel for pixel up to float rounding."""
    assert nv.shape == cpu.shape
    verdict = compare_deterministic(nv, cpu, 1e-5)
    assert verdict, verdict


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
        r = sim.simulate(({build})(_trace_nv), spp={spp}, max_depth={max_depth})
        result = {{"image": r["payload"].tolist(), "key": r["_execution"]["field_program_key"]}}
    """)
    assert ":turbid:" in result["key"]
    cpu = trace_cpu.simulate_cpu(eval(build, {"scenes": scenes})(trace_cpu), spp=spp, max_depth=max_depth)
    assert cpu["payload"].any()
    assert_same_image(np.asarray(result["image"]), cpu["payload"])


# The turbid canopy's optics and views: red (LAI 5) and near infrared (LAI 1),
# straight down and from 40 degrees. A trace that passed over a boundary
# 1e-4 to 2e-4 m ahead of its start lost the direct sun of a few leaves
# just below the canopy top, also after a wrap through the tile wall.
CANOPIES = [pytest.param(optics, view, id=f"{optics.lower()}_{view:g}deg")
            for optics in ("RED", "NEAR_INFRARED") for view in (0.0, 40.0)]
DEPTHS = (1, 100)


@pytest.mark.parametrize("optics, view", CANOPIES)
def test_turbid_canopy_images_equal_the_cpu_pixel_for_pixel(nv_emulation, trace_cpu, optics, view):
    build = f"lambda m: scenes.turbid_canopy(m, scenes.{optics}, size=32, view_zenith_deg={view})"
    options = dict(spp=64, outputs=("radiance", "scattering_order"), max_output_order=1)
    result, _ = nv_emulation.run(CHILD + f"""
        result = {{}}
        for depth in {DEPTHS}:
            r = sim.simulate(({build})(_trace_nv), max_depth=depth, **{options})
            result[depth] = [r["payload"].tolist(), r["scattering_order"].tolist()]
    """)
    for depth in DEPTHS:
        cpu = trace_cpu.simulate_cpu(eval(build, {"scenes": scenes})(trace_cpu), max_depth=depth, **options)
        nv, orders = (np.asarray(a) for a in result[str(depth)])
        assert cpu["payload"].any() and cpu["scattering_order"][1].any()
        assert_same_image(nv, cpu["payload"])
        assert_same_image(orders, cpu["scattering_order"])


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
