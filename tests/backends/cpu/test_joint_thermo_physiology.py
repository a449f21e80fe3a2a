"""The joint thermo-physiology of _trace_cpu on mesh and terrain elements:
the solve against its closed energy balance, prescribed elements, an
unconverged run, refusals, the result fault, and what a run publishes or
leaves on the scene."""

import math
import struct

import numpy as np
import pytest

from scenes import LAMBERTIAN, NO_NORMALS, quad, requirements

COUPLING_FUNCTIONS = ["_debug_joint_thermo_physiology_embree", "_debug_joint_thermal_publication_embree",
                      "_fail_next_joint_result_validation_embree", "_execute_joint_thermo_physiology_embree"]
VIEW_KEYS = ["primitive_temperature", "primitive_emissivity", "instance_temperature_sunlit",
             "instance_temperature_shaded", "instance_sunlit_fraction", "instance_emissivity"]
MESH, TURBID, TERRAIN = 0, 1, 2
NO_ROW = 0xFFFFFFFF
MASK = (1 << 64) - 1
MICROCLIMATE = {"air_temperature": 290.0, "co2": 400.0, "relative_humidity": 0.5, "pressure": 101325.0,
                "oxygen": 209.0, "wind_speed": 1.0}
FLOAT_COLUMNS = ["initial_temperature", "initial_temperature_sunlit", "initial_temperature_shaded",
                 "sunlit_fraction", "emissivity", "sidedness", "sensible_derivative", "latent_coefficient",
                 "ground_heat", "ground_heat_fraction", "absorbed_shortwave", "absorbed_shortwave_sunlit",
                 "absorbed_shortwave_shaded", "apar", "apar_sunlit", "apar_shaded", "leaf_width", "stomata_sides",
                 "aerodynamic_resistance", "vcmax25", "jmax25", "rd25", "ball_berry_slope",
                 "ball_berry_intercept", "quantum_yield"]


def fingerprint(request):
    """FNV-1a 64 over schema 2, the seven environment floats, the code count and
    two bytes per element, as the native request checks it."""
    h = 0xCBF29CE484222325

    def feed(data):
        nonlocal h
        for b in data:
            h = ((h ^ b) * 0x100000001B3) & MASK

    m = request["microclimate"]
    feed(struct.pack("<I", 2))
    for v in (m["air_temperature"], m["relative_humidity"], m["wind_speed"], m["pressure"], m["co2"], m["oxygen"],
              request["vapor_pressure"]):
        feed(struct.pack("<f", v))
    feed(struct.pack("<Q", len(request["formulation"])))
    for mode, code in zip(request["mode_codes"], request["formulation"]):
        farquhar = mode == 3
        feed(bytes([int(code) if farquhar else 0xFF, 1 if farquhar else 0]))
    return 1 if h == 0 else (MASK - 1 if h == MASK else h)


def element(representation=MESH, local_index=0, mode=1, **columns):
    """The J element: energy-only, emissivity 0.9, one face, 15 W m-2 K-1 of
    sensible heat, no latent or ground heat, 700 W m-2 on both sides, 300 K."""
    e = dict(representation=representation, local_index=local_index, mode=mode, initial_temperature=300.0,
             initial_temperature_sunlit=300.0, initial_temperature_shaded=300.0, sunlit_fraction=0.5,
             emissivity=0.9, sidedness=1.0, sensible_derivative=15.0, latent_coefficient=0.0, ground_heat=0.0,
             ground_heat_fraction=0.0, absorbed_shortwave=700.0, absorbed_shortwave_sunlit=700.0,
             absorbed_shortwave_shaded=700.0, apar=1000.0, apar_sunlit=1500.0, apar_shaded=300.0, leaf_width=0.05,
             stomata_sides=1.0, aerodynamic_resistance=50.0, vcmax25=60.0, jmax25=120.0, rd25=1.0,
             ball_berry_slope=9.0, ball_berry_intercept=0.01, quantum_yield=0.3, formulation=1, domain_id=0,
             medium=-1, instance=-1)
    e.update(columns)
    return e


def joint_request(*elements, terrain=(), **changes):
    elements = elements or (element(),)
    n = len(elements)
    col = lambda key, dtype: np.array([e[key] for e in elements], dtype)
    r = {"stable_ids": np.arange(1, n + 1, dtype=np.uint64), "representation_codes": col("representation", np.uint8),
         "mode_codes": col("mode", np.uint8), "local_indices": col("local_index", np.uint32),
         "farquhar_indices": np.array([0 if e["mode"] == 3 else NO_ROW for e in elements], np.uint32),
         "areas": np.ones(n, np.float32), "dynamic": np.array([e["mode"] != 0 for e in elements], np.uint8),
         "domain_ids": col("domain_id", np.uint64), "owner_ids": np.zeros(n, np.uint64),
         "transport_medium_ids": col("medium", np.int32), "transport_instance_ids": col("instance", np.int32),
         "terrain_primitive_indices": np.array(terrain, np.uint32), "formulation": col("formulation", np.uint8),
         "max_iterations": 50, "convergence_tolerance": 0.01, "energy_tolerance": 1.0, "physiology_tolerance": 0.01,
         "damping": 1.0, "microclimate": dict(MICROCLIMATE), "vapor_pressure": 1000.0, "sky_lw_radiance": 100.0,
         "rays_per_element": 64, "max_depth": 4}
    for key in FLOAT_COLUMNS:
        r[key] = col(key, np.float32)
    r.update(changes)
    r["environment_fingerprint"] = fingerprint(r)
    return r


def flat_scene(trace_cpu, triangles=1, record=None, build=True):
    """Triangles at z = 0 facing +z under an open sky."""
    scene = trace_cpu.EmbreeSceneManager()
    v, i = quad(0, 0, 1, 1)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, i[:triangles], material_id=0), 0, 0, 0, 1)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.1], np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    if record:
        scene.set_field_program_requirements(**record)
    if build:
        scene.build()
    return scene


def run(trace_cpu, scene, request):
    return trace_cpu._execute_joint_thermo_physiology_embree(scene, request)


def debug(trace_cpu, scene):
    return trace_cpu._debug_joint_thermo_physiology_embree(scene)


def view(trace_cpu, scene):
    return trace_cpu._debug_joint_thermal_publication_embree(scene)


def residency(trace_cpu, scene):
    return trace_cpu._debug_turbid_state_residency_embree(scene)


def unchanged(trace_cpu, scene):
    """Everything a failed run must leave as it was."""
    v = view(trace_cpu, scene)
    return ({k: v[k].tolist() for k in v}, debug(trace_cpu, scene), residency(trace_cpu, scene))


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
    assert list(v) == VIEW_KEYS and all(a.dtype == np.float32 for a in v.values())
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


def test_an_unconverged_run_publishes_nothing_but_draws_an_id(trace_cpu):
    scene = flat_scene(trace_cpu)
    cold = dict(initial_temperature=250.0, initial_temperature_sunlit=250.0, initial_temperature_shaded=250.0)
    first = run(trace_cpu, scene, joint_request())
    id_before = debug(trace_cpu, scene)["state_id"]
    before = unchanged(trace_cpu, scene)

    r = run(trace_cpu, scene, joint_request(element(**cold), max_iterations=1))
    assert not r["converged"] and r["iterations"] == 1
    assert unchanged(trace_cpu, scene) == before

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
    before = unchanged(trace_cpu, scene)
    with pytest.raises(error, match=message):
        run(trace_cpu, scene, request_)
    assert unchanged(trace_cpu, scene) == before


def test_an_armed_result_fault_refuses_the_publication_once(trace_cpu):
    scene = flat_scene(trace_cpu)
    trace_cpu._fail_next_joint_result_validation_embree(scene, 25)
    before = unchanged(trace_cpu, scene)
    with pytest.raises(RuntimeError, match="^native joint result failed pre-commit validation: mesh source temperature$"):
        run(trace_cpu, scene, joint_request())
    assert unchanged(trace_cpu, scene) == before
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
    before = unchanged(trace_cpu, scene)
    with pytest.raises(RuntimeError, match="^Injected Embree Turbid commit failure: joint_before_publish$"):
        run(trace_cpu, scene, joint_request())
    assert unchanged(trace_cpu, scene) == before
    assert scene.get_primitive_temperatures().tolist() == [280.0]
    run(trace_cpu, scene, joint_request())
    assert scene.get_primitive_temperatures()[0] == pytest.approx(319.89, abs=0.02)
