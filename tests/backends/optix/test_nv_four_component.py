"""The four-component imager of the host-emulation build of _trace_nv
(Simulator.simulate_four_component): agreement with the CPU module's
classification of the same scene, the refusals in their order, and what a
second call reuses; each run in a child process (see support/nv_emulation.py)."""

import pathlib

import numpy as np
import pytest

from nv_emulation import child_geometry
from stats import binomial_tolerance

TESTS = str(pathlib.Path(__file__).parent)
SAMPLES = 256

# A ground (instance 0) and a leaf raised 3 m over part of it, 16 x 16
# pixels over the 10 m square, the sun 30 degrees from the zenith: the
# image holds sunlit and shaded soil, the leaf and pixels mixing them.
SCENE = """
def four_component_scene(m, width=16, height=16, context=None):
    import math
    scene = scenes.new_scene(m, context) if m.__name__ == "_trace_nv" else m.EmbreeSceneManager()
    scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10))
    scenes.add_mesh(scene, scenes.quad(2.3, 1.7, 6.1, 7.9, 3.0))
    sun = np.array([-math.sin(math.radians(30)), 0.2, math.cos(math.radians(30))], np.float32)
    scene.set_emitter(0, sun / np.linalg.norm(sun), 0)
    scene.set_sensor(0, width, height, 10.0, 10.0, scenes.down_camera(z=10.0))
    scene.build()
    return scene
"""

CHILD = child_geometry(TESTS) + """
        import os
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs"))
""" + "\n".join("        " + line for line in SCENE.splitlines()) + "\n"


# 512 samples of each of the 256 pixels make one pass: more run in passes
# that carry each pixel's stream and counts.
@pytest.mark.parametrize("samples", [SAMPLES, 3 * 512], ids=["one pass", "three passes"])
def test_agrees_with_the_cpu_classification(nv_emulation, trace_cpu, samples):
    import scenes
    namespace = {"scenes": scenes, "np": np}
    exec(SCENE, namespace)
    cpu = trace_cpu.simulate_four_component_cpu(namespace["four_component_scene"](trace_cpu), samples, 0)
    result, _ = nv_emulation.run(CHILD + f"""
        out = sim.simulate_four_component(four_component_scene(_trace_nv, context=ctx), {samples}, 0)
        result = {{"labels": out["labels"].tolist(), "fractions": out["fractions"].tolist(),
                   "dtypes": [str(out["labels"].dtype), str(out["fractions"].dtype)], "keys": list(out),
                   "execution": out["_execution"]}}
    """)
    assert result["dtypes"] == ["uint8", "float32"]
    assert result["keys"] == ["labels", "fractions", "_execution"]
    labels = np.asarray(result["labels"])
    fractions = np.asarray(result["fractions"])
    assert labels.shape == cpu["labels"].shape and fractions.shape == cpu["fractions"].shape
    np.testing.assert_allclose(fractions.sum(axis=2), 1.0, atol=1e-5)
    # Each fraction within the binomial interval of the difference of two
    # independent estimates around the CPU's, Sidak over every cell.
    expected = cpu["fractions"].astype(np.float64)
    p = np.clip(expected, 0.5 / samples, 1.0 - 0.5 / samples)
    tolerance = np.sqrt(2.0) * np.vectorize(
        lambda q: binomial_tolerance(q, samples, 1e-3, expected.size))(p)
    assert (np.abs(fractions - expected) <= tolerance).all()
    clear = expected.max(axis=2) > 0.9
    assert clear.sum() > 100
    np.testing.assert_array_equal(labels[clear], cpu["labels"][clear])
    # The scene shows every class.
    assert set(np.unique(cpu["labels"])) == {1, 2, 3}
    execution = result["execution"]
    assert (execution["backend"], execution["workflow"], execution["executor"], execution["native"]) == (
        "optix", "four_component_classification", "optix.cuda.four_component", True)
    assert not [key for key in execution if key.startswith("field_program")]
    assert execution["pipeline_create_jit_seconds"] >= 0 and execution["dispatch_seconds"] >= 0


def test_refusals_in_their_order_and_what_a_second_call_reuses(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        empty = four_component_scene(_trace_nv, 0, 10, context=ctx)
        unbuilt = scenes.new_scene(_trace_nv, ctx)
        scenes.add_mesh(unbuilt, quad)
        scene = four_component_scene(_trace_nv, 4, 4, context=ctx)
        huge = four_component_scene(_trace_nv, 65536, 65536, context=ctx)
        errors = {"unbuilt": error(lambda: sim.simulate_four_component(unbuilt, 0, -1)),
                  "no samples": error(lambda: sim.simulate_four_component(empty, 0, -1)),
                  "negative samples on an empty image": error(lambda: sim.simulate_four_component(empty, -1)),
                  "empty image": error(lambda: sim.simulate_four_component(empty, 4))}
        seam.reset()
        errors["empty image again"] = error(lambda: sim.simulate_four_component(empty, 4))
        modules_again = seam.counters()["optixModuleCreate"]
        before = seam.live_allocations()
        seam.reset()
        errors["past device indexing"] = error(lambda: sim.simulate_four_component(huge, 1))
        refused = {"allocations": seam.counters()["cudaMalloc"], "launches": seam.counters()["optixLaunch"],
                   "live": seam.live_allocations() == before}
        first = sim.simulate_four_component(scene, 4, 0)
        seam.reset()
        second = sim.simulate_four_component(scene, 4, 0)
        counters = seam.counters()
        result = {"errors": errors, "modules_again": modules_again, "refused": refused,
                  "second": {"packs": counters["optixSbtRecordPackHeader"], "allocations": counters["cudaMalloc"],
                             "launches": counters["optixLaunch"]},
                  "same": first["labels"].tolist() == second["labels"].tolist()
                          and first["fractions"].tolist() == second["fractions"].tolist()}
    """)
    errors = result["errors"]
    assert errors == {
        "unbuilt": ["RuntimeError", "Scene not built."],
        "no samples": ["ValueError", "num_samples must be > 0"],
        "negative samples on an empty image": ["ValueError", "num_samples must be > 0"],
        "empty image": ["RuntimeError", "FourComponentImager requires a sensor with a positive image size."],
        "empty image again": ["RuntimeError", "FourComponentImager requires a sensor with a positive image size."],
        "past device indexing": ["OverflowError",
                                 "four-component image of 65536 x 65536 pixels exceeds native device indexing"],
    }
    assert result["modules_again"] == 0
    assert result["refused"] == {"allocations": 0, "launches": 0, "live": True}
    assert result["second"] == {"packs": 0, "allocations": 0, "launches": 1}
    assert result["same"]
