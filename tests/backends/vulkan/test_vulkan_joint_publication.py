"""The joint thermo-physiology functions of _trace_vk around their
publication: the five functions in order, what a converged run publishes and
counts (on mesh leaves and on the owner of a resident Turbid domain), and the
injected faults, each of which fails its run with the scene left as it was."""

import re

import numpy as np
import pytest

from joint_requests import THERMAL_VIEW_KEYS, element, joint_request, owner_element, published
from scenes import flat_scene
from turbid_chain import box_scene, radiated_domain, residency, vulkan_box_scene

COUPLING = ["_fail_next_joint_generation_vulkan", "_fail_next_joint_result_validation_vulkan",
            "_debug_joint_thermo_physiology_vulkan", "_debug_joint_thermal_publication_vulkan",
            "_execute_joint_thermo_physiology_vulkan"]
COUNTERS = ["joint_generation", "mesh_generation", "turbid_generation", "iteration_dispatches", "scalar_downloads",
            "element_downloads"]
GENERATION_FAILURE = "Vulkan joint thermo-physiology generation allocation failed. No fallback was performed."
SAMPLES = 64


def run(vk, scene, request):
    return vk._execute_joint_thermo_physiology_vulkan(scene, request)


def debug(vk, scene):
    return vk._debug_joint_thermo_physiology_vulkan(scene)


def view(vk, scene):
    return vk._debug_joint_thermal_publication_vulkan(scene)


def owner_request(domain_id, *mesh):
    """The domain's owner element, then the given mesh elements."""
    return joint_request(owner_element(domain_id), *mesh, rays_per_element=4)


def turbid_scene(vk, context):
    """The vegetation box with a domain of one owner and its radiation state."""
    scene = vulkan_box_scene(vk, context)
    return scene, radiated_domain(vk, scene, SAMPLES, context=context)


@pytest.fixture
def turbid(trace_vk, context):
    return turbid_scene(trace_vk, context)


def test_the_functions_are_registered_in_order_and_take_positional_arguments(trace_vk, context):
    assert [name for name in vars(trace_vk) if name in COUPLING] == COUPLING
    scene = flat_scene(trace_vk, context=context)
    before = published(trace_vk, scene)
    for call in [lambda: trace_vk._fail_next_joint_generation_vulkan(scene=scene),
                 lambda: trace_vk._fail_next_joint_result_validation_vulkan(scene, 256),
                 lambda: trace_vk._fail_next_joint_result_validation_vulkan(scene, -1),
                 lambda: trace_vk._execute_joint_thermo_physiology_vulkan(scene, [])]:
        with pytest.raises(TypeError):
            call()
    assert published(trace_vk, scene) == before
    assert trace_vk._fail_next_joint_generation_vulkan(scene) is None
    assert trace_vk._fail_next_joint_result_validation_vulkan(scene, 255) is None
    assert debug(trace_vk, scene) == dict.fromkeys(COUNTERS, 0) | {"state_id": 0, "has_values": False}
    assert list(view(trace_vk, scene)) == THERMAL_VIEW_KEYS


def test_each_converged_run_publishes_the_next_generation(trace_vk, context):
    scene = flat_scene(trace_vk, triangles=2, context=context)
    cold = dict(initial_temperature=330.0, initial_temperature_sunlit=330.0, initial_temperature_shaded=330.0)
    request = joint_request(element(), element(local_index=1, mode=0, **cold))
    for generation in (1, 2):
        r = run(trace_vk, scene, request)
        assert r["converged"]
        d = debug(trace_vk, scene)
        assert list(d) == COUNTERS + ["state_id", "has_values"]
        assert r["residency"] == {k: d[k] for k in COUNTERS}
        assert [d[k] for k in COUNTERS[:3]] == [generation] * 3
        assert d["iteration_dispatches"] > 0 and d["scalar_downloads"] > d["iteration_dispatches"]
        assert d["element_downloads"] == 0
        assert d["has_values"] is True and d["state_id"] != 0
        # The sources of the last transport step: each element's sides
        # blended again in f32.
        temperatures = pytest.approx(r["temperature"].tolist(), abs=1e-3)
        assert r["temperature"][1] == pytest.approx(330.0, abs=1e-3)
        assert scene.get_primitive_temperatures().tolist() == temperatures
        v = view(trace_vk, scene)
        assert all(a.dtype == np.float32 for a in v.values())
        assert v["primitive_temperature"].tolist() == scene.get_primitive_temperatures().tolist()
        assert v["primitive_emissivity"].tolist() == pytest.approx([0.9, 0.9])
        assert v["instance_sunlit_fraction"].tolist() == [1.0]

    # An unconverged run reports the generation as it stands and publishes nothing.
    before = published(trace_vk, scene)
    r = run(trace_vk, scene, joint_request(element(**cold), max_iterations=1))
    assert not r["converged"]
    assert r["residency"]["joint_generation"] == 2
    assert r["residency"]["iteration_dispatches"] == before[2]["iteration_dispatches"] + 1
    assert published(trace_vk, scene) == before


def test_a_converged_owner_publishes_one_static_physiology_state(trace_vk, turbid):
    scene, domain_id = turbid
    before = residency(trace_vk, scene)
    request = owner_request(domain_id)
    r = run(trace_vk, scene, request)
    assert r["converged"]
    assert list(r["turbid_state_tokens"]) == [domain_id]
    token = r["turbid_state_tokens"][domain_id]
    assert (token["stage"], token["domain_id"], token["scientific_fingerprint"]) == (
        "static_physiology", domain_id, request["environment_fingerprint"])

    after = residency(trace_vk, scene)
    assert after["allocation_count"] == before["allocation_count"] + 2
    assert after["device_reduction_count"] == before["device_reduction_count"] + 1
    assert after["commit_count"] == before["commit_count"] + 1
    assert [(s["state_id"], s["state_revision"]) for s in after["states"]] == [
        (token["state_id"], token["state_revision"])]
    assert debug(trace_vk, scene)["turbid_generation"] == 1
    v = view(trace_vk, scene)
    assert v["instance_temperature_sunlit"][0] == pytest.approx(r["temperature_sunlit"][0])
    assert v["instance_emissivity"][0] == pytest.approx(request["emissivity"][0])


def test_an_armed_generation_failure_fails_one_publication(trace_vk, turbid):
    scene, domain_id = turbid
    before = published(trace_vk, scene)
    trace_vk._fail_next_joint_generation_vulkan(scene)
    with pytest.raises(RuntimeError, match=f"^{re.escape(GENERATION_FAILURE)}$"):
        run(trace_vk, scene, owner_request(domain_id))
    assert published(trace_vk, scene) == before

    assert run(trace_vk, scene, owner_request(domain_id))["converged"]
    assert debug(trace_vk, scene)["joint_generation"] == before[2]["joint_generation"] + 1


@pytest.mark.parametrize("stage", ["derived_prune_stage", "state_removal", "joint_before_publish"])
def test_a_failed_turbid_commit_leaves_the_generation_and_the_retry_publishes(trace_vk, turbid, stage):
    scene, domain_id = turbid
    before = published(trace_vk, scene)
    trace_vk._set_turbid_commit_failure_vulkan(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Vulkan Turbid commit failure: {stage}$"):
        run(trace_vk, scene, owner_request(domain_id))
    assert published(trace_vk, scene) == before
    assert run(trace_vk, scene, owner_request(domain_id))["converged"]


@pytest.fixture(scope="module")
def fault_scenes(trace_vk, trace_cpu, context):
    """The Turbid scene on both modules, each with its radiation state."""
    vk_scene, vk_domain = turbid_scene(trace_vk, context)
    cpu_scene = box_scene(trace_cpu)
    return (vk_scene, vk_domain), (cpu_scene, radiated_domain(trace_cpu, cpu_scene, SAMPLES))


@pytest.mark.parametrize("kind", range(29))
def test_each_result_fault_fails_as_on_the_cpu_and_changes_nothing(trace_vk, trace_cpu, fault_scenes, kind):
    (vk_scene, vk_domain), (cpu_scene, cpu_domain) = fault_scenes
    # A mesh element on a box face beside the owner: every kind finds what it corrupts.
    mesh = element(local_index=0)
    trace_cpu._fail_next_joint_result_validation_embree(cpu_scene, kind)
    with pytest.raises(RuntimeError) as on_cpu:
        trace_cpu._execute_joint_thermo_physiology_embree(cpu_scene, owner_request(cpu_domain, mesh))

    before = published(trace_vk, vk_scene)
    trace_vk._fail_next_joint_result_validation_vulkan(vk_scene, kind)
    with pytest.raises(RuntimeError, match=f"^{re.escape(str(on_cpu.value))}$"):
        run(trace_vk, vk_scene, owner_request(vk_domain, mesh))
    assert published(trace_vk, vk_scene) == before
