"""Turbid work of _trace_vk: leaf-area sampling on the device generator
(_debug_turbid_samples_vulkan) against the CPU sampler, and the weighted
reduction test on the pinned state program against the CPU reduction,
with the refusals of both and of the program pins."""

import pathlib
import shutil

import numpy as np
import pytest
from backend_modules import vulkan_program_path
from scenes import icosphere, turbid_box_request
from scenes import turbid_component as component

SAMPLING = {"backend": "vulkan", "workflow": "_turbid_sampling_debug", "executor": "vulkan.slang.turbid_sampling",
            "native": True}
NO_FALLBACK = ". No fallback was performed."


def sphere_request(lad):
    """One component in the closed unit icosphere."""
    v, t = icosphere()
    return {"components": [component(bounds_min=[-1, -1, -1], bounds_max=[1, 1, 1], leaf_angle_distribution=lad)],
            "vertices": v, "triangles": t}


def box_request(lad):
    return turbid_box_request(components=[component(leaf_angle_distribution=lad)])


@pytest.fixture(scope="module")
def scene(trace_vk, context):
    return trace_vk.VulkanSceneManager(context, vulkan_program_path())


@pytest.fixture(scope="module")
def cpu_scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


def sample(trace_vk, context, scene, request, quality="preview", seed=1, path=None, **limits):
    return trace_vk._debug_turbid_samples_vulkan(context, scene, path or vulkan_program_path("turbid_sampling.spv"),
                                                 request, quality, seed, **limits)


@pytest.mark.parametrize("make, lad, quality, seed, budget", [
    (box_request, "spherical", "preview", 1, 0),
    (box_request, "planophile", "preview", 2**64 - 1, 200),
    (box_request, "erectophile", "standard", 0, 300),
    (sphere_request, "plagiophile", "preview", 7, 300),
    (sphere_request, "extremophile", "high", 12345, 200),
    (sphere_request, "uniform", "preview", 3, 300),
])
def test_the_device_generator_draws_the_cpu_samples(trace_vk, trace_cpu, context, scene, cpu_scene, make, lad,
                                                     quality, seed, budget):
    request = make(lad)
    result = sample(trace_vk, context, scene, request, quality, seed, sample_budget=budget)
    assert result["_execution"] == SAMPLING
    cpu = cpu_scene._debug_turbid_samples_embree(make(lad), quality, seed, sample_budget=budget)["payload"]
    p = result["payload"]
    assert p["candidates_tested"].tolist() == cpu["candidates_tested"].tolist()
    assert p["owner_offsets"].tolist() == cpu["owner_offsets"].tolist()
    for key in ("sample_id", "weight", "instance_id", "model_id", "medium_id", "property_ids"):
        assert np.array_equal(p[key], cpu[key]), key
    c = request["components"][0]
    extent = float(max(np.subtract(c["bounds_max"], c["bounds_min"])))
    assert np.abs(p["position"] - cpu["position"]).max() <= 1e-5 * extent
    assert np.abs(p["normal"] - cpu["normal"]).max() <= 1e-5
    n = p["normal"].astype(np.float64)
    assert np.allclose((n * n).sum(axis=1), 1, atol=1e-4) and (n[:, 2] >= 0).all()
    x = p["position"].astype(np.float64)
    if make is sphere_request:
        assert ((x * x).sum(axis=1) <= 1 + 1e-5).all()
    else:
        assert ((x >= 0) & (x <= [2, 1, 1])).all()


@pytest.mark.parametrize("content, word", [(None, "missing"), (b"\x03\x02\x23\x07" + bytes(12), "invalid"),
                                           (b"\x07\x23\x02\x03" + bytes(16), "invalid"),
                                           (bytes(22), "invalid")])
def test_a_missing_or_invalid_sampling_program_is_refused(trace_vk, context, scene, tmp_path, content, word):
    path = tmp_path / "turbid_sampling.spv"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(RuntimeError) as error:
        sample(trace_vk, context, scene, box_request("spherical"), path=str(path))
    assert str(error.value) == f"Vulkan Turbid sampling shader is {word}: {path}{NO_FALLBACK}"
    assert sample(trace_vk, context, scene, box_request("spherical"), sample_budget=8)["payload"]["weight"].size == 8


def test_sampling_refusals_are_the_cpu_samplers(trace_vk, context, scene, cpu_scene):
    requests = [({**box_request("spherical"), "components": []}, "preview"), (box_request("spherical"), "best"),
                (box_request("sideways"), "preview")]
    for request, quality in requests:
        with pytest.raises(Exception) as cpu:
            cpu_scene._debug_turbid_samples_embree(request, quality, 1)
        with pytest.raises(type(cpu.value)) as vk:
            sample(trace_vk, context, scene, request, quality)
        assert str(vk.value) == str(cpu.value)


# --- weighted reduction ----------------------------------------------------------------------

MOMENTS = ["mean", "sunlit_mean", "shaded_mean", "second_moment", "variance"]


def test_the_weighted_reduction_of_three_values(trace_vk, scene):
    r = trace_vk._test_turbid_weighted_reduction_vulkan(scene, [10.0, 20.0, 30.0], [1.0, 1.0, 2.0])
    assert list(r) == MOMENTS + ["backend", "workflow", "executor", "native"]
    assert r["mean"] == pytest.approx(22.5, rel=1e-5) and r["second_moment"] == pytest.approx(575.0, rel=1e-5)
    assert r["variance"] == pytest.approx(68.75, rel=1e-4)
    assert r["sunlit_mean"] == pytest.approx(22.5, rel=1e-5) and r["shaded_mean"] == pytest.approx(22.5, rel=1e-5)
    assert (r["backend"], r["workflow"], r["executor"], r["native"]) == (
        "vulkan", "turbid_state_weighted_reduction_test", "vulkan.slang.turbid_state_weighted_test", True)
    one = trace_vk._test_turbid_weighted_reduction_vulkan(scene, [1.0, 3.0], [1.0, 1.0])
    assert [one[k] for k in MOMENTS] == pytest.approx([2, 2, 2, 5, 1], rel=1e-5)


@pytest.mark.parametrize("seed, offset", [(1, 0.0), (2, 0.0), (3, 280.0)])
def test_random_weighted_reductions_equal_the_cpu(trace_vk, trace_cpu, scene, cpu_scene, seed, offset):
    """Within 1e-5 relative; the variance of values far from 0 (temperatures)
    only as closely as the device's float second moment carries it: the
    cancellation of m2 - mean^2 magnifies its last bit."""
    rng = np.random.default_rng(seed)
    values = (rng.random(64) * 40 + offset).astype(np.float32).tolist()
    weights = (rng.random(64) + 0.05).astype(np.float32).tolist()
    vk = trace_vk._test_turbid_weighted_reduction_vulkan(scene, values, weights)
    cpu = trace_cpu._test_turbid_weighted_reduction_embree(cpu_scene, values, weights)
    assert list(vk) == list(cpu)
    assert [vk[k] for k in ("backend", "executor")] == ["vulkan", "vulkan.slang.turbid_state_weighted_test"]
    assert [cpu[k] for k in ("backend", "executor")] == ["embree", "embree.cpp.turbid_state_weighted_test"]
    assert vk["workflow"] == cpu["workflow"] and vk["native"] is cpu["native"] is True
    for k in MOMENTS[:4]:
        assert vk[k] == pytest.approx(cpu[k], rel=1e-5), k
    variance_bound = 1e-5 * (cpu["variance"] if offset == 0 else cpu["second_moment"])
    assert abs(vk["variance"] - cpu["variance"]) <= variance_bound


@pytest.mark.parametrize("values, weights", [([], []), ([1.0], []), ([1.0, 2.0], [1.0]), ([float("nan")], [1.0]),
                                             ([1.0], [0.0]), ([1.0], [-1.0]), ([float("inf")], [1.0]),
                                             ([1.0], [float("inf")]), ([1.0], [1e-45 / 2])])
def test_weighted_reduction_refusals_are_the_cpus(trace_vk, trace_cpu, scene, cpu_scene, values, weights):
    with pytest.raises(Exception) as cpu:
        trace_cpu._test_turbid_weighted_reduction_embree(cpu_scene, values, weights)
    with pytest.raises(type(cpu.value)) as vk:
        trace_vk._test_turbid_weighted_reduction_vulkan(scene, values, weights)
    assert str(vk.value) == str(cpu.value)


# --- pins ------------------------------------------------------------------------------------

STATE = "turbid_state.spv"


@pytest.fixture
def programs(tmp_path):
    """A copy of the program directory whose files a test may replace."""
    for f in pathlib.Path(vulkan_program_path()).parent.glob("*.spv"):
        shutil.copy(f, tmp_path / f.name)
    return tmp_path


def artifact_message(kind):
    return {"stale": "Vulkan resident Turbid artifact 'turbid_state' hash is stale or unpinned",
            "missing": "Vulkan resident Turbid artifact 'turbid_state' is missing",
            "invalid": "invalid Vulkan resident Turbid artifact 'turbid_state'"}[kind] + NO_FALLBACK


def another_program(programs):
    return (programs / "turbid_field_lookup.spv").read_bytes()


def big_endian(programs):
    good = (programs / STATE).read_bytes()
    return good[3::-1] + good[4:]


@pytest.mark.parametrize("replace, kind", [
    (another_program, "stale"), (None, "missing"), (lambda p: b"\x03\x02\x23\x07" + bytes(12), "invalid"),
    (big_endian, "invalid")])
def test_only_the_pinned_state_program_runs(trace_vk, context, programs, replace, kind):
    scene = trace_vk.VulkanSceneManager(context, str(programs / "trace.spv"))
    good = (programs / STATE).read_bytes()
    if replace is None:
        (programs / STATE).unlink()
    else:
        (programs / STATE).write_bytes(replace(programs))
    with pytest.raises(RuntimeError) as error:
        trace_vk._test_turbid_weighted_reduction_vulkan(scene, [1.0, 3.0], [1.0, 1.0])
    assert str(error.value) == artifact_message(kind)
    (programs / STATE).write_bytes(good)
    assert trace_vk._test_turbid_weighted_reduction_vulkan(scene, [1.0, 3.0], [1.0, 1.0])["variance"] == 1.0
