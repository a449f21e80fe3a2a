"""Simulator.run_turbid_leaf_rrt on the host-emulation build of _trace_nv:
closed forms in a vegetation box, agreement with run_turbid_leaf_rrt_cpu
(which runs the same transfer with the same streams), the refusals in their
order, the launch buffers, failed walks that raise the CPU's error and
device faults that leave the Simulator usable; each run in a child process
(see support/nv_emulation.py)."""

import math
import pathlib

import numpy as np
import pytest

from agreement import agree_tallies
from leaf_transfer_requests import (between_nested_boxes, canopy_samples, crowns_arguments, crowns_scene, leaf_args,
                                    vegetation_scene)
from nv_emulation import child_geometry
from scenes import nested_boxes

TESTS = str(pathlib.Path(__file__).parent)
PI = math.pi
MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."
COUNTS = "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive"

CHILD = child_geometry(TESTS) + """
        import os, hashlib
        from leaf_transfer_requests import (canopy_samples, crowns_arguments, crowns_scene, leaf_args,
                                            vegetation_scene)
        from scenes import requirements
        programs = os.path.join(sys.argv[1], "_trace_nv_programs")
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, programs)

        def payload(result):
            return [np.asarray(a).tolist() for a in result["payload"]]

        def identity(module):
            return hashlib.sha256(open(os.path.join(programs, module + ".optixir"), "rb").read()).hexdigest()

        def in_box(instance, depths, **extra):
            # Samples facing up at the depths below the box's top (2.1 m).
            n = len(depths)
            return leaf_args([[0, 0, 2.1 - d] for d in depths], [[0, 0, 1]] * n, [0] * n, [instance] * n, 1,
                             extra.pop("sun", [1000.0]), extra.pop("sky", [0.0]), n_media=1,
                             active=(list(range(n + 1)), [0] * n, [instance] * n), **extra)
"""

DEPTHS = [0.5, 1.0, 1.5]


def box_sample(instance, **extra):
    """One sample 1 m deep in the box of vegetation_scene."""
    return leaf_args([[0.3, -0.2, 1.1]], [[0, 0, 1]], [0], [instance], 1, [0.0], [30.0], n_media=1,
                     active=([0, 1], [0], [instance]), **extra)


def test_closed_forms_in_a_vegetation_box_and_the_record(nv_emulation):
    import _trace_cpu
    result, _ = nv_emulation.run(CHILD + f"""
        scene, instance = vegetation_scene(_trace_nv, context=ctx)
        run = sim.run_turbid_leaf_rrt(scene, **in_box(instance, {DEPTHS!r}, rays_per_sample=8))
        # Black leaves under the sky alone: each face gets the sky through the gaps.
        black, black_instance = vegetation_scene(_trace_nv, context=ctx, leaves=(0.0, 0.0, 0.0))
        import test_nv_turbid_leaf_rrt as t
        dark = sim.run_turbid_leaf_rrt(black, **t.box_sample(black_instance, rays_per_sample=64))
        result = {{"box": payload(run), "record": run["_execution"], "identity": identity("energy_balance_radiation"),
                   "black": payload(dark)}}
    """)
    top, bottom, direct_top, direct_bottom, sunlit = result["box"]
    # Leaves of LAD 2 and G(0) of the spherical table (0.4998) between each
    # sample and a zenith sun; nothing opaque blocks it, so the direct part is
    # E x the leaf absorptance 0.1.
    np.testing.assert_allclose(sunlit, np.exp(-0.4998 * 2.0 * np.array(DEPTHS)), rtol=1e-3)
    np.testing.assert_allclose(direct_top, [[100.0] * 3], rtol=1e-5)
    np.testing.assert_array_equal(direct_bottom, [[0.0] * 3])
    assert all(t > 0 for t in top[0]) and all(b > 0 for b in bottom[0])
    record = result["record"]
    assert (record["backend"], record["workflow"], record["executor"], record["native"]) == (
        "optix", "radiation_field_process", "optix.cuda.turbid_leaf_rrt", True)
    assert record["field_program_profile"] == "reconstructed"
    assert record["field_program_key"].split(":")[:5] == ["optix", "energy_balance", "turbid", "reconstructed", "128"]
    assert record["field_program_source_sha256"] == result["identity"]
    assert "dispatch_seconds" not in record and "pipeline_create_jit_seconds" not in record
    # The sky times the gap fraction the CPU integrates with the same rays.
    cpu_scene, cpu_instance = vegetation_scene(_trace_cpu, leaves=(0.0, 0.0, 0.0))
    cpu = _trace_cpu.run_turbid_leaf_rrt_cpu(cpu_scene, **box_sample(cpu_instance, rays_per_sample=64))["payload"]
    np.testing.assert_allclose(result["black"][0], cpu[0], rtol=1e-4)
    np.testing.assert_allclose(result["black"][1], cpu[1], rtol=1e-4)
    assert 0.0 < result["black"][0][0][0] < PI * 30.0


def test_canopy_samples_agree_with_the_cpu(nv_emulation):
    """Both draw ray j of band b of sample s from the same stream: the sun
    (traced once per sample) agrees to rounding; the ray sums differ from
    the CPU's by less than the CPU's own replicate (its rays R to 2R - 1)."""
    import _trace_cpu
    n, rays = 500, 4
    result, _ = nv_emulation.run(CHILD + f"""
        scene, instance = vegetation_scene(_trace_nv, context=ctx)
        result = payload(sim.run_turbid_leaf_rrt(scene, **canopy_samples({n}, instance, 1, {rays})))
    """)
    scene, instance = vegetation_scene(_trace_cpu)
    cpu = _trace_cpu.run_turbid_leaf_rrt_cpu(scene, **canopy_samples(n, instance, 1, rays))["payload"]
    twice = _trace_cpu.run_turbid_leaf_rrt_cpu(scene, **canopy_samples(n, instance, 1, 2 * rays))["payload"]
    for k, name in ((2, "direct_top"), (3, "direct_bottom"), (4, "sunlit_probability")):
        np.testing.assert_allclose(result[k], cpu[k], rtol=1e-4, atol=1e-4, err_msg=name)
    for k, name in ((0, "top"), (1, "bottom")):
        gpu, base = np.asarray(result[k], np.float64), np.asarray(cpu[k], np.float64)
        replicate = 2.0 * np.asarray(twice[k], np.float64) - base
        d_gpu, d_rep = (gpu - base).ravel(), (replicate - base).ravel()
        spread = math.sqrt(float(np.sum(d_rep**2)))
        assert abs(float(np.sum(d_gpu))) <= 4.0 * spread, name
        assert float(np.mean(d_gpu**2)) <= 1.5 * float(np.mean(d_rep**2)), name
    assert np.count_nonzero(result[4]) > n // 4  # the comparison sees sunlit samples


@pytest.mark.parametrize("thermal", [True, False], ids=["thermal", "shortwave"])
def test_crowns_agree_with_the_cpu(nv_emulation, thermal):
    """Three overlapping crowns: shortwave with a directional sky, and
    thermal with instance longwave radiances and emissivities."""
    import _trace_cpu
    n, rays = 500, 4
    result, _ = nv_emulation.run(CHILD + f"""
        scene, crowns, instances = crowns_scene(_trace_nv, ctx)
        args = crowns_arguments(crowns, instances, {n}, {rays}, {thermal})[0]
        result = payload(sim.run_turbid_leaf_rrt(scene, **args))
    """)
    scene, crowns, instances = crowns_scene(_trace_cpu)
    args, sun_max, sky_max, emission_max = crowns_arguments(crowns, instances, n, rays, thermal)
    cpu = _trace_cpu.run_turbid_leaf_rrt_cpu(scene, **args)["payload"]
    # One ray adds at most pi / rays x (the sky, or at each of max_depth
    # events an emission and the sun reflected); the sun of ray 0 adds at
    # most the largest irradiance.
    ray_weight = PI / rays * (sky_max + 6 * (emission_max + sun_max / PI))
    for name, g, c, w in zip(("top", "bottom", "direct_top", "direct_bottom", "sunlit_probability"), result, cpu,
                             (ray_weight + sun_max, ray_weight + sun_max, sun_max, sun_max, 1.0)):
        g = np.asarray(g, np.float32)
        assert g.shape == c.shape
        verdict = agree_tallies(g, c, w)
        assert verdict, f"{name}: {verdict.detail}"
    assert np.count_nonzero(result[4]) > n // 4


@pytest.mark.parametrize("emissivity", [1.0, 0.5])
def test_a_grey_enclosure_radiates_as_a_black_body(nv_emulation, emissivity):
    """A closed box whose instance has no radiance emits by its primitives at
    300 K with emissivity e and reflects the 1 - e it does not emit: after
    max_depth surfaces B (1 - (1 - e)^max_depth). Reflecting by the
    instance's emissivity (1) would give e B. The scene has one optical
    turbid medium, far from the sample; 1024 rays are the CPU test's, whose
    streams these are."""
    result, _ = nv_emulation.run(CHILD + f"""
        scene = scenes.new_scene(_trace_nv, ctx)
        scene.add_material(0, 0)
        scene.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
        scenes.add_mesh(scene, scenes.box((-1, -1, -1), (1, 1, 1)), material_id=0, at=(0, 0, 0, 1))
        scenes.add_mesh(scene, scenes.box((5, 5, 5), (6, 6, 6)), material_id=1, at=(0, 0, 0, 1))
        scene.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                       np.int32([-1, 0]))
        scene.upload_spectral_params(np.float32([0.4, 0.4, 0.5]))
        scene.set_populate_primitive_soa(True)
        scene.build()
        scene.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
        scene.set_primitive_temperatures(np.full(24, 300.0, np.float32))
        scene.set_primitive_emissivities(np.full(24, {emissivity}, np.float32))
        args = leaf_args([[0, 0, 0]], [[0, 0, 1]], [-1], [-1], 1, [0.0], [0.0], n_media=1, thermal_mode=True,
                         instance_lw_radiance=np.zeros(2, np.float32), instance_emissivity=np.ones(2, np.float32),
                         rays_per_sample=1024, max_depth=8)
        result = payload(sim.run_turbid_leaf_rrt(scene, **args))
    """)
    black = 5.6703744e-8 * 300.0**4
    top, bottom = result[0][0][0], result[1][0][0]
    np.testing.assert_allclose([top, bottom], black * (1 - (1 - emissivity) ** 8), rtol=0.05)


def test_refusals_come_in_their_order(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene, instance = vegetation_scene(_trace_nv, context=ctx)
        good = in_box(instance, [0.5], rays_per_sample=2)
        def refused(**changes):
            return error(lambda: sim.run_turbid_leaf_rrt(scene, **{**good, **changes}))
        errors = {
            "positions": refused(positions=np.zeros(3, np.float32)),
            "bands": refused(n_bands=0),
            "sun": refused(sun_irradiance=np.zeros(2, np.float32)),
            "rows": refused(medium_reflectance=np.zeros((2, 1), np.float32),
                            medium_back_reflectance=np.zeros((2, 1), np.float32),
                            medium_transmittance=np.zeros((2, 1), np.float32)),
            "thermal": refused(thermal_mode=True),
            "rays": refused(rays_per_sample=0),
            "depth": refused(max_depth=-1),
            "samples": refused(**leaf_args(np.zeros((0, 3)), np.zeros((0, 3)), [], [], 1, [1000.0], [0.0],
                                           n_media=1)),
        }
        # A scene without media is refused before any module is compiled.
        bare = scenes.new_scene(_trace_nv, ctx)
        bare.add_material(0, 0)
        bare.add_instance(bare.add_mesh(quad[0], NO, quad[1]), 0, 0, 0, 1)
        bare.upload_spectral_params(np.float32([0.1]))
        bare.build()
        bare.set_field_program_requirements(**requirements(workflow="energy_balance"))
        fresh = _trace_nv.Simulator(ctx, programs)
        seam.reset()
        errors["no media"] = error(lambda: fresh.run_turbid_leaf_rrt(
            bare, **leaf_args([[0, 0, 1]], [[0, 0, 1]], [-1], [-1], 1, [1000.0], [0.0])))
        modules = seam.counters()["optixModuleCreate"]
        # An unbuilt scene: the field program first, then the build.
        unbuilt = scenes.new_scene(_trace_nv, ctx)
        unbuilt.set_num_bands(1)
        unbuilt.upload_spectral_params(np.float32([0.4, 0.4, 0.5]))
        unbuilt.add_material(14, 0, [], 0, "surface.diffuse_transmitter")
        scenes.add_mesh(unbuilt, scenes.box((-5, -5, 0.1), (5, 5, 2.1)), material_id=0, at=(0, 0, 0, 1))
        unbuilt.set_optical_turbid_media(np.float32([2.0]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                         np.int32([0]))
        errors["unbuilt, no requirements"] = error(lambda: sim.run_turbid_leaf_rrt(unbuilt, **good))
        unbuilt.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))
        errors["unbuilt"] = error(lambda: sim.run_turbid_leaf_rrt(unbuilt, **good))
        result = {"errors": errors, "modules": modules, "launches": seam.counters()["optixLaunch"]}
    """)
    runtime = "RuntimeError"
    assert result["errors"] == {
        "positions": [runtime, "positions must have shape [n_leaf_samples, 3]"],
        "bands": [runtime, "n_bands must be positive"],
        "sun": [runtime, "sun_irradiance must have shape [n_bands]"],
        "rows": [runtime, "medium optics row count must match scene media"],
        "thermal": [runtime, "thermal instance arrays must match num_instances"],
        "rays": [runtime, COUNTS],
        "depth": [runtime, "run_turbid_leaf_rrt: max_depth must not be negative"],
        "samples": [runtime, COUNTS],
        "no media": [runtime, "run_turbid_leaf_rrt: scene has no optical turbid media"],
        "unbuilt, no requirements": [runtime, MISMATCH.format("native scene has no compiler Field requirements")],
        "unbuilt": [runtime, "Scene not built. Call scene.build() first."],
    }
    assert result["modules"] == 0 and result["launches"] == 0


# Index values the program would follow outside its arrays and tables; the
# box scene has one medium and two instances (ground and box).
@pytest.mark.parametrize("changes, message", [
    (dict(medium_ids=[1, 0]), "medium_ids must be -1 or an optical turbid medium of the scene"),
    (dict(instance_ids=[7, 1]), "instance_ids must be -1 or an instance of the scene"),
    (dict(active_medium_offsets=[0, 2, 1]), "active_medium_offsets must not decrease and must lie within [0, n_active]"),
    (dict(active_medium_ids=[3, 0]), "active_medium_ids must name optical turbid media of the scene"),
])
def test_index_values_are_refused_before_device_work(nv_emulation, changes, message):
    result, _ = nv_emulation.run(CHILD + f"""
        scene, instance = vegetation_scene(_trace_nv, context=ctx)
        args = in_box(instance, [0.5, 1.0], rays_per_sample=1)
        for key, value in {changes!r}.items():
            args[key] = np.int32(value)
        seam.reset()
        failure = error(lambda: sim.run_turbid_leaf_rrt(scene, **args))
        counters = seam.counters()
        result = {{"failure": failure, "allocations": counters["cudaMalloc"], "launches": counters["optixLaunch"]}}
    """)
    assert result == {"failure": ["RuntimeError", message], "allocations": 0, "launches": 0}


def test_buffers_grow_only(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        scene, instance = vegetation_scene(_trace_nv, context=ctx)
        def run(depths):
            seam.reset()
            out = payload(sim.run_turbid_leaf_rrt(scene, **in_box(instance, depths, rays_per_sample=2)))
            return out, seam.counters()["cudaMalloc"]
        run([0.5, 1.0, 1.5, 1.8])
        _, same = run([0.5, 1.0, 1.5, 1.8])
        fewer, after_fewer = run([0.5, 1.0])
        _, more = run([0.2, 0.5, 1.0, 1.5, 1.8, 1.9])
        fresh = payload(_trace_nv.Simulator(ctx, programs).run_turbid_leaf_rrt(
            scene, **in_box(instance, [0.5, 1.0], rays_per_sample=2)))
        result = {"same": same, "fewer": after_fewer, "more": more, "values": fewer, "fresh": fresh}
    """)
    # Fewer samples reuse every buffer; more reallocate the six per-sample
    # buffers, the two active lists (one entry per sample here) and the four
    # sample x band outputs.
    assert result["fewer"] == result["same"]
    assert result["more"] == result["same"] + 12
    for a, b in zip(result["values"], result["fresh"]):
        np.testing.assert_allclose(a, b, rtol=1e-5)


@pytest.mark.parametrize("fault", [("cudaMalloc", "CUDA: tvl top alloc - "), ("optixLaunch", "OptiX: launch tvl (")],
                         ids=["tvl top alloc", "launch tvl"])
def test_a_device_fault_keeps_the_simulator(nv_emulation, fault):
    kind, text = fault
    result, _ = nv_emulation.run(CHILD + f"""
        scene, instance = vegetation_scene(_trace_nv, context=ctx)
        small = in_box(instance, [0.5], rays_per_sample=2)
        args = in_box(instance, [0.5, 1.0, 1.5], rays_per_sample=2)
        # The failing call grows the buffers from the small call's; a failed
        # growth is redone by the next call, so each try starts afresh.
        failure = None
        for after in range(40):
            sim = None
            sim = _trace_nv.Simulator(ctx, programs)
            sim.run_turbid_leaf_rrt(scene, **small)
            own = seam.live_allocations()
            seam.reset()
            seam.fail_next({kind!r}, after)
            failure = error(lambda: sim.run_turbid_leaf_rrt(scene, **args))
            if failure and failure[1].startswith({text!r}):
                break
        seam.reset()
        left = seam.live_allocations()
        again = payload(sim.run_turbid_leaf_rrt(scene, **args))
        fresh = payload(_trace_nv.Simulator(ctx, programs).run_turbid_leaf_rrt(scene, **args))
        same = all(np.allclose(a, b, rtol=1e-5, atol=0.0) for a, b in zip(again, fresh))
        result = {{"failure": failure, "own": own, "left": left, "same": same}}
    """)
    assert result["failure"][0] == "RuntimeError" and result["failure"][1].startswith(text)
    assert result["left"][0] <= result["own"][0]
    assert result["same"] is True


# --- failed walks ----------------------------------------------------------------------------------

def tiled_box_sample():
    """A sample 5 cm from the tile wall of a tiled box of sparse vegetation,
    facing the wall: rays that reach the wall query the regions there."""
    return leaf_args([[9.95, 5.0, 1.0]], [[1, 0, 0]], [0], [0], 1, [1000.0], [20.0], n_media=1,
                     active=([0, 1], [0], [0]), rays_per_sample=16)


def test_a_failed_walk_raises_the_cpu_error(nv_emulation, trace_cpu):
    from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

    result, _ = nv_emulation.run(CHILD + """
        import scenes
        import test_nv_turbid_leaf_rrt as t
        from leaf_transfer_requests import between_nested_boxes
        from orvik._runtime.backends.interfaces import BackendFeatureUnavailableError

        def nested(count):
            return scenes.nested_boxes(_trace_nv, count, ctx, workflow="energy_balance")

        tiled = scenes.vegetation_box(_trace_nv, 0.01, build=False, context=ctx)
        tiled.set_repetitive(3, 10.0, 10.0)
        tiled.build()
        tiled.set_field_program_requirements(**requirements(workflow="energy_balance", domains=3))

        def failure(call):
            try:
                call()
            except BackendFeatureUnavailableError as e:
                return [e.native_error_flags, str(e), e.execution["executor"]]
            return None

        failures = [failure(lambda: sim.run_turbid_leaf_rrt(nested(9), **between_nested_boxes(9)))]
        # A region query that fails at a tile wall, through the seam.
        seam.fail_next_region_query()
        failures.append(failure(lambda: sim.run_turbid_leaf_rrt(tiled, **t.tiled_box_sample())))
        # The status word starts clean for the next call.
        kept = [payload(sim.run_turbid_leaf_rrt(nested(8), **between_nested_boxes(8))),
                payload(sim.run_turbid_leaf_rrt(tiled, **t.tiled_box_sample()))]
        result = {"failures": failures, "kept": kept}
    """)
    def on_cpu(count):
        return trace_cpu.run_turbid_leaf_rrt_cpu(nested_boxes(trace_cpu, count, workflow="energy_balance"),
                                                 **between_nested_boxes(count))

    with pytest.raises(BackendFeatureUnavailableError) as cpu:
        on_cpu(9)
    assert cpu.value.native_error_flags == 2
    assert result["failures"] == [
        [2, str(cpu.value), "optix.cuda.turbid_leaf_rrt"],
        [1, "native transport aborted; boundary query capacity (128 instances) exceeded", "optix.cuda.turbid_leaf_rrt"]]
    for mine, theirs in zip(result["kept"][0], on_cpu(8)["payload"]):
        np.testing.assert_allclose(mine, np.asarray(theirs), rtol=1e-5)
    assert any(np.asarray(a).any() for a in result["kept"][1])
