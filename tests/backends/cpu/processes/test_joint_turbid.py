"""The joint thermo-physiology of _trace_cpu on the owner of a Turbid domain
that holds a radiation state: the derived static-physiology state and its
token, the counters, the refusal of a second run, and that a publication
failing at its Turbid checkpoint changes nothing until the retry."""

import pytest

from joint_requests import joint_request, owner_element, published
from turbid_chain import box_scene, build_domain, radiation_request, residency

RESIDENT = "^joint Turbid state requires resident radiation$"


@pytest.fixture
def domain(trace_cpu):
    """The vegetation box, a domain of 64 samples of one owner in it and the
    domain's radiation state."""
    scene = box_scene(trace_cpu)
    domain_id = build_domain(trace_cpu, scene, samples=64)
    trace_cpu._execute_turbid_radiation_field_embree(scene, domain_id, radiation_request(rays_per_sample=2))
    return scene, domain_id


def owner_request(domain_id, **changes):
    return joint_request(owner_element(domain_id), rays_per_element=4, **changes)


def run(trace_cpu, scene, request):
    return trace_cpu._execute_joint_thermo_physiology_embree(scene, request)


def test_a_converged_owner_publishes_a_static_physiology_state(trace_cpu, domain):
    scene, domain_id = domain
    before = residency(trace_cpu, scene)
    request = owner_request(domain_id)
    r = run(trace_cpu, scene, request)
    assert r["converged"]
    assert list(r["turbid_state_tokens"]) == [domain_id]
    token = r["turbid_state_tokens"][domain_id]
    assert (token["stage"], token["domain_id"], token["scientific_fingerprint"]) == (
        "static_physiology", domain_id, request["environment_fingerprint"])
    assert r["absorbed_longwave"][0] > 0.0

    after = residency(trace_cpu, scene)
    assert after["generation_count"] == before["generation_count"] + 1
    assert after["commit_count"] == before["commit_count"] + 1
    assert [s["state_id"] for s in after["states"]] == [token["state_id"]]
    view = trace_cpu._debug_joint_thermal_publication_embree(scene)
    assert view["instance_temperature_sunlit"][0] == pytest.approx(r["temperature_sunlit"][0])
    assert view["instance_emissivity"][0] == pytest.approx(request["emissivity"][0])

    with pytest.raises(ValueError, match=RESIDENT):
        run(trace_cpu, scene, request)


def test_a_domain_without_a_state_is_refused_before_the_solve(trace_cpu):
    scene = box_scene(trace_cpu)
    domain_id = build_domain(trace_cpu, scene, samples=16)
    before = published(trace_cpu, scene)
    with pytest.raises(ValueError, match=RESIDENT):
        run(trace_cpu, scene, owner_request(domain_id))
    assert published(trace_cpu, scene) == before


@pytest.mark.parametrize("stage", ["derived_prune_stage", "joint_before_publish"])
def test_a_failed_publication_changes_nothing_and_the_retry_publishes(trace_cpu, domain, stage):
    scene, domain_id = domain
    before = published(trace_cpu, scene)
    trace_cpu._set_turbid_commit_failure_embree(scene, stage)
    with pytest.raises(RuntimeError, match=f"^Injected Embree Turbid commit failure: {stage}$"):
        run(trace_cpu, scene, owner_request(domain_id))
    assert published(trace_cpu, scene) == before

    r = run(trace_cpu, scene, owner_request(domain_id))
    assert r["converged"]
    assert trace_cpu._debug_joint_thermo_physiology_embree(scene)["state_id"] != before[2]["state_id"]
    assert residency(trace_cpu, scene)["commit_count"] == before[3]["commit_count"] + 1
