"""The joint thermo-physiology of _trace_cpu on mesh and terrain elements:
the solve against its closed energy balance, prescribed elements, an
unconverged run, refusals, the result fault, and what a run publishes or
leaves on the scene."""

import math

import numpy as np
import pytest

from joint_requests import (MESH, TERRAIN, THERMAL_VIEW_KEYS, TURBID, element, joint_request, leaves_over_ground,
                            published)
from scenes import SIGMA, flat_scene, requirements
from turbid_chain import residency

COUPLING_FUNCTIONS = ["_debug_joint_thermo_physiology_embree", "_debug_joint_thermal_publication_embree",
                      "_fail_next_joint_result_validation_embree", "_execute_joint_thermo_physiology_embree"]
def run(trace_cpu, scene, request):
    return trace_cpu._execute_joint_thermo_physiology_embree(scene, request)


def debug(trace_cpu, scene):
    return trace_cpu._debug_joint_thermo_physiology_embree(scene)


def view(trace_cpu, scene):
    return trace_cpu._debug_joint_thermal_publication_embree(scene)


def test_the_functions_are_registered_in_order(trace_cpu):
    assert [name for name in vars(trace_cpu) if name in COUPLING_FUNCTIONS] == COUPLING_FUNCTIONS


def test_a_single_leaf_closes_its_energy_balance_under_the_sky(trace_cpu):
    scene = flat_scene(trace_cpu)
    assert debug(trace_cpu, scene) == {"state_id": 0, "has_values": False}
    r = run(trace_cpu, scene, joint_request())

    assert r["converged"] is True or r["converged"] == 1
    assert "residency" not in r
    assert r["absorbed_longwave"][0] == pytest.approx(0.9 * math.pi * 100.0, rel=1e-4)
    assert r["temperature"][0] == pytest.approx(319.890, abs=0.02)
    assert r["emitted_longwave"][0] == pytest.approx(534.39, abs=0.1)
    assert r["net_radiation"][0] == pytest.approx(448.35, abs=0.1)
    assert r["sensible_heat"][0] == pytest.approx(r["net_radiation"][0], abs=1.0)
    assert list(r["formulation"]) == [255]
    assert r["iterations"] >= 1

    d = debug(trace_cpu, scene)
    assert d["state_id"] != 0 and d["has_values"] is True
    v = view(trace_cpu, scene)
    assert list(v) == THERMAL_VIEW_KEYS and all(a.dtype == np.float32 for a in v.values())
    assert v["primitive_temperature"][0] == pytest.approx(r["temperature"][0], abs=1e-3)
    assert v["primitive_emissivity"].tolist() == pytest.approx([0.9])
    assert v["instance_temperature_sunlit"].tolist() == [290.0]
    assert v["instance_temperature_shaded"].tolist() == [290.0]
    assert v["instance_sunlit_fraction"].tolist() == [1.0]
    assert v["instance_emissivity"].tolist() == pytest.approx([0.98])


def test_a_prescribed_element_keeps_its_temperature_and_publishes_it(trace_cpu):
    scene = flat_scene(trace_cpu, triangles=2)
    cold = dict(initial_temperature=330.0, initial_temperature_sunlit=330.0, initial_temperature_shaded=330.0)
    r = run(trace_cpu, scene, joint_request(element(), element(local_index=1, mode=0, **cold)))
    assert r["converged"]
    assert r["temperature"][1] == pytest.approx(330.0)
    for key in ["an", "gs", "phi_f", "net_radiation", "sensible_heat", "latent_heat", "emitted_longwave"]:
        assert r[key][1] == 0.0, key
    assert r["absorbed_longwave"][1] > 0.0, "a prescribed element still receives longwave"
    assert view(trace_cpu, scene)["primitive_temperature"].tolist() == pytest.approx(
        [r["temperature"][0], 330.0], abs=1e-3)


def test_terrain_takes_the_area_weighted_longwave_of_its_primitives(trace_cpu):
    scene = flat_scene(trace_cpu, triangles=2)
    r = run(trace_cpu, scene, joint_request(element(TERRAIN), terrain=(0, 1)))
    assert r["converged"]
    assert r["absorbed_longwave"][0] == pytest.approx(0.9 * math.pi * 100.0, rel=1e-4)
    published = view(trace_cpu, scene)["primitive_temperature"]
    assert published.tolist() == pytest.approx([r["temperature"][0]] * 2, abs=1e-3)


@pytest.mark.parametrize("ground_emissivity, rays", [(1.0, 16), (1.0, 512), (1.0, 4096), (0.95, 4096)])
def test_a_leaf_receives_the_sky_above_and_the_ground_below(trace_cpu, ground_emissivity, rays):
    # A black two-sided 20 cm leaf 1 m over a ground of emissivity e, both
    # held at 320 K, under a sky of L = 100 W m-2 sr-1. The leaf's top sees
    # only the sky: pi L. Its bottom sees only the ground, which emits
    # e sigma T^4 and reflects 1 - e of what it receives, the sky's pi L
    # (the leaf fills under 1 % of the ground's view): 908.74 W m-2 in all
    # over a black ground at every ray count, 894.72 over e = 0.95. Each
    # ray draws whether the grey ground reflects it: 4 standard errors.
    sky, t, e = 100.0, 320.0, ground_emissivity
    hot = dict(mode=0, emissivity=1.0, sidedness=2.0, initial_temperature=t, initial_temperature_sunlit=t,
               initial_temperature_shaded=t)
    request = joint_request(element(TERRAIN, **dict(hot, emissivity=e, sidedness=1.0)), element(MESH, 2, **hot),
                            element(MESH, 3, **hot), terrain=(0, 1), sky_lw_radiance=sky, rays_per_element=rays)
    r = run(trace_cpu, leaves_over_ground(trace_cpu, leaves=1), request)
    expected = math.pi * sky + e * SIGMA * t**4 + (1.0 - e) * math.pi * sky
    standard_error = math.pi * sky * math.sqrt(e * (1.0 - e) / rays)
    assert r["absorbed_longwave"][1:].tolist() == pytest.approx([expected] * 2, abs=0.05 + 4 * standard_error)
    assert r["absorbed_longwave"][0] == pytest.approx(e * math.pi * sky, rel=1e-4)


def test_an_unconverged_run_publishes_nothing_but_draws_an_id(trace_cpu):
    scene = flat_scene(trace_cpu)
    cold = dict(initial_temperature=250.0, initial_temperature_sunlit=250.0, initial_temperature_shaded=250.0)
    first = run(trace_cpu, scene, joint_request())
    id_before = debug(trace_cpu, scene)["state_id"]
    before = published(trace_cpu, scene)

    r = run(trace_cpu, scene, joint_request(element(**cold), max_iterations=1))
    assert not r["converged"] and r["iterations"] == 1
    assert published(trace_cpu, scene) == before

    run(trace_cpu, scene, joint_request())
    assert first["converged"] and debug(trace_cpu, scene)["state_id"] == id_before + 2


@pytest.mark.parametrize("make_scene, request_, error, message", [
    (lambda m: flat_scene(m, record=requirements(workflow="thermal_surface", models=4, domains=3)), {},
     RuntimeError, "^Field program requirement mismatch: "),
    (lambda m: flat_scene(m, build=False), joint_request(),
     RuntimeError, r"^Embree joint thermo-physiology requires a built scene\. No fallback was performed\.$"),
    (lambda m: flat_scene(m), joint_request(element(local_index=1)),
     ValueError, "^joint Mesh primitive index is outside the scene$"),
    (lambda m: flat_scene(m, triangles=2), joint_request(element(TERRAIN), terrain=(0, 2)),
     ValueError, "^joint terrain primitive index is outside the scene$"),
    (lambda m: flat_scene(m), joint_request(element(), element(TURBID, domain_id=7, medium=0, instance=1)),
     ValueError, "^Stale TurbidDomain handle belongs to another scene/domain\\. No fallback was performed\\.$"),
    (lambda m: flat_scene(m), joint_request(element(mode=3, ground_heat=5.0)),
     ValueError, "^joint Farquhar element cannot take ground heat$"),
], ids=["uncovered requirements before the request", "unbuilt scene", "mesh primitive", "terrain primitive",
        "unknown Turbid domain", "Farquhar ground heat"])
def test_refusals_leave_the_scene_unchanged(trace_cpu, make_scene, request_, error, message):
    scene = make_scene(trace_cpu)
    before = published(trace_cpu, scene)
    with pytest.raises(error, match=message):
        run(trace_cpu, scene, request_)
    assert published(trace_cpu, scene) == before


def test_an_armed_result_fault_refuses_the_publication_once(trace_cpu):
    scene = flat_scene(trace_cpu)
    trace_cpu._fail_next_joint_result_validation_embree(scene, 25)
    before = published(trace_cpu, scene)
    with pytest.raises(RuntimeError, match="^native joint result failed pre-commit validation: mesh source temperature$"):
        run(trace_cpu, scene, joint_request())
    assert published(trace_cpu, scene) == before
    assert run(trace_cpu, scene, joint_request())["converged"]
    assert debug(trace_cpu, scene)["has_values"]


def test_a_mesh_run_publishes_past_an_armed_derived_prune_stage(trace_cpu):
    """The checkpoint guards derived Turbid states only; a mesh run has none
    and leaves the armed failure for the Turbid commit it belongs to."""
    scene = flat_scene(trace_cpu)
    scene_residency = residency(trace_cpu, scene)
    trace_cpu._set_turbid_commit_failure_embree(scene, "derived_prune_stage")
    assert run(trace_cpu, scene, joint_request())["converged"]
    assert debug(trace_cpu, scene)["has_values"]
    assert residency(trace_cpu, scene) == scene_residency


def test_a_failure_before_publication_leaves_slot_0_and_the_arrays(trace_cpu):
    scene = flat_scene(trace_cpu)
    scene.set_primitive_temperatures(np.array([280.0], np.float32))
    trace_cpu._set_turbid_commit_failure_embree(scene, "joint_before_publish")
    before = published(trace_cpu, scene)
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: joint_before_publish$"):
        run(trace_cpu, scene, joint_request())
    assert published(trace_cpu, scene) == before
    assert scene.get_primitive_temperatures().tolist() == [280.0]
    run(trace_cpu, scene, joint_request())
    assert scene.get_primitive_temperatures()[0] == pytest.approx(319.89, abs=0.02)


@pytest.mark.parametrize("record, program", [(None, None), (requirements(workflow="energy_balance"), "mesh")])
def test_the_field_program_is_named_only_when_the_scene_has_requirements(trace_cpu, record, program):
    r = run(trace_cpu, flat_scene(trace_cpu, record=record), joint_request())
    assert (r["backend"], r["executor"]) == ("embree", "embree.cpp.joint_thermo_physiology")
    keys = [k for k in r if k.startswith("field_program_")]
    if program is None:
        assert keys == []
    else:
        assert f":{program}:" in r["field_program_key"] and r["field_program_key"].startswith("embree:")
        assert ":2500:" in r["field_program_key"]
        assert r["field_program_source_sha256"] == "522bbda4b3e8b04fbc4c1070f56191d00c7a1350855c4b02ad27fd2ee1287669"
