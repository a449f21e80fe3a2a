"""The physics of the backward image of the host-emulation build of _trace_nv
(Simulator.simulate): closed-form images, agreement with the CPU module's
image on the same scenes (their streams are seeded alike, from the pixel and
the sample index), and homogeneous media whose walk fails. Each case runs in
a child process (see support/nv_emulation.py)."""

import pathlib
import textwrap

import numpy as np
import pytest

import scenes
from nv_emulation import child_geometry
from scenes import expected_ground_radiance, planck_nm
from stats import compare_deterministic, compare_estimates

TESTS = str(pathlib.Path(__file__).parent)

CHILD = child_geometry(TESTS) + """
        import os
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
        OUTPUTS = ("radiance", "standard_error")

        def image(result):
            return [result["payload"].tolist(), result["standard_error"].tolist()]
"""


def test_closed_form_images(nv_emulation, monkeypatch):
    # The depth override belongs to the flux launch: honoured here it would
    # end every path at its first hit and lose the sky (found by depth 2).
    monkeypatch.setenv("ORVIK_MAX_DEPTH", "1")
    result, _ = nv_emulation.run(CHILD + """
        ground = sim.simulate(scenes.lambertian_ground(_trace_nv, 0.3, context=ctx), spp=16, max_depth=4,
                              outputs=OUTPUTS)
        black_body = sim.simulate(scenes.black_body_ground(_trace_nv), spp=4, max_depth=2, outputs=OUTPUTS)
        result = {"ground": image(ground), "black_body": image(black_body)}
    """)
    radiance, error = (np.asarray(a) for a in result["ground"])
    expected = np.broadcast_to(expected_ground_radiance(0.3), radiance.shape)
    # Sun and sky reach every pixel by one bounce: exact up to rounding where
    # the sky's samples agree, else within 3 standard errors.
    assert (np.abs(radiance - expected) <= 3.0 * error + 1e-5 * expected).all(), (radiance, error)
    radiance, error = (np.asarray(a) for a in result["black_body"])
    assert compare_deterministic(radiance, np.full(radiance.shape, planck_nm(10000.0, 300.0)), 1e-5)
    assert not error.any()


# Scenes built alike in both modules (m): a canopy of 300 leaves over an RPV
# ground under a Hosek-Wilkie sky seen by each camera model (type, ortho
# width and height, field of view, projection), the canopy of leaf_canopy in
# thermal mode, with SIF only, and as it is (every material diffuse).
RPV_CANOPY = 'scenes.surface_model_scene(m, "surface.rpv", [0.2, 0.8, -0.1, 0.2], 0x2, "hosek_wilkie", leaves=300, size=16)'


def camera(kind, ortho_w, ortho_h, fov, projection, terrain_following=False):
    return (f"lambda m: seen(m, {RPV_CANOPY}, {kind}, {ortho_w}, {ortho_h}, {fov}, {projection}, "
            f"{terrain_following})")


AGREEMENT = [
    pytest.param(camera(0, 10.0, 10.0, 60.0, 0), 4, id="orthographic"),
    pytest.param(camera(1, 0.0, 0.0, 40.0, 0), 4, id="perspective"),
    pytest.param(camera(3, 0.0, 10.0, 40.0, 0), 4, id="pushbroom"),
    pytest.param(camera(4, 0.0, 0.0, 120.0, 1), 4, id="fisheye"),
    pytest.param(camera(6, 0.0, 0.0, 20.0, 0), 4, id="radiometer"),
    pytest.param(camera(0, 10.0, 10.0, 60.0, 0, True), 4, id="terrain_following"),
    pytest.param("lambda m: scenes.thermal_leaf_canopy(scenes.leaf_canopy(m, 200, size=16), size=16)", 4,
                 id="thermal"),
    pytest.param("sif_canopy", 4, id="sif_only"),
    pytest.param("lambda m: scenes.leaf_canopy(m, 300, size=16)", 4, id="diffuse"),
    # The compiler asks for footprints: the ground's MIP levels blend by them.
    pytest.param("mip_footprints", 4, id="texture_footprints"),
]

SEEN = """
        def seen(m, scene, kind, ortho_w, ortho_h, fov, projection, terrain_following):
            scene.set_sensor(kind, 16, 16, ortho_w, ortho_h, scenes.down_camera(5.0, 5.0, 20.0), fov, projection,
                             terrain_following)
            scene.build()
            return scene

        def mip_footprints(m):
            import textured_scenes
            return textured_scenes.leaves_over_uv_ground(m, textured_scenes.wrapped_mip_ground)

        def sif_canopy(m):
            # Sided primitive spectra on the canopy, drawn alike for both modules.
            scene = scenes.leaf_canopy(m, 200, size=16, build=False)
            scene.set_sif_only_mode(True)
            scene.build()
            n = scene.n_primitives()
            faces = np.random.default_rng(7).uniform(0.0, 2.0, (2, 2 * n)).astype(np.float32)
            scene.set_primitive_sif_spectra_sided(faces[0], faces[1], 2)
            return scene
"""


def cpu_image(trace_cpu, build, spp, max_depth):
    """The CPU module's image and standard error of the scene that `build` (source, as in the child) makes."""
    namespace = {"np": np, "scenes": scenes}
    exec(textwrap.dedent(SEEN), namespace)
    r = trace_cpu.simulate_cpu(eval(build, namespace)(trace_cpu), spp=spp, max_depth=max_depth,
                               outputs=("radiance", "standard_error"))
    return r["payload"], r["standard_error"]


@pytest.mark.parametrize("build, spp", AGREEMENT)
def test_images_agree_with_the_cpu(nv_emulation, trace_cpu, build, spp):
    result, _ = nv_emulation.run(CHILD + SEEN + f"""
        r = sim.simulate(({build})(_trace_nv), spp={spp}, max_depth=4, outputs=OUTPUTS)
        result = {{"image": image(r), "executor": r["_execution"]["executor"]}}
    """)
    assert result["executor"] == "optix.cuda.optical_backward"
    nv, se_nv = (np.asarray(a) for a in result["image"])
    cpu, se_cpu = cpu_image(trace_cpu, build, spp, 4)
    assert nv.shape == cpu.shape and nv.any()
    # Both trace the same streams, but Embree and the OptiX traversal round
    # hit distances apart in their last bits: each error gets a floor of a
    # few float ulps (1e-6 relative).
    floor = lambda image, se: np.maximum(se, 1e-6 * np.abs(image))
    verdict = compare_estimates(nv, floor(nv, se_nv), cpu, floor(cpu, se_cpu), alpha=1e-3)
    assert verdict, verdict


# Emitters set one after another on a built scene: (type, direction, spectral
# offset). The launches read the device's copy of the emitter, which must
# follow each change as the CPU module's scene does.
EMITTERS = [(0, [0.5, 0.0, 1.0], 0), (0, [0.5, 0.0, 1.0], 4), (0, [0.0, 0.3, 1.0], 2)]


def test_emitters_set_on_a_built_scene_agree_with_the_cpu(nv_emulation, trace_cpu):
    result, _ = nv_emulation.run(CHILD + f"""
        scene = scenes.lambertian_ground(_trace_nv, 0.3, context=ctx, size=4)
        result = []
        for kind, direction, offset in {EMITTERS!r}:
            scene.set_emitter(kind, np.float32(direction), offset)
            result.append(sim.simulate(scene, spp=1, max_depth=1)["payload"].tolist())
    """)
    scene = scenes.lambertian_ground(trace_cpu, 0.3, size=4)
    cpu = []
    for kind, direction, offset in EMITTERS:
        scene.set_emitter(kind, np.float32(direction), offset)
        cpu.append(trace_cpu.simulate_cpu(scene, spp=1, max_depth=1)["payload"])
    assert all(image.all() for image in cpu) and len({float(image.sum()) for image in cpu}) == len(EMITTERS)
    np.testing.assert_allclose(np.asarray(result), np.asarray(cpu), rtol=1e-6)
