"""The plant-process functions of _trace_cpu: the physiology solver, static
photosynthesis and absorbed PAR, against hand-computed values; their strict
request reading and shape checks; the fingerprint and field-program gate."""

import numpy as np
import pytest

from plant_requests import (EXCHANGE, FARQUHAR, HOT_STILL, SCOPE, absorption_request, physiology_request,
                            static_request)
from refusals import assert_refusal
from scenes import NO_NORMALS, requirements

MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."
FUNCTIONS = ["solve_physiology_cpu", "execute_photosynthesis_process_static_cpu", "extract_absorbed_par_cpu"]

@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


def test_registered_in_order_with_scene_and_request(trace_cpu, scene):
    names = [name for name in vars(trace_cpu) if name in FUNCTIONS]
    assert names == FUNCTIONS
    result = trace_cpu.solve_physiology_cpu(scene=scene, request=physiology_request([{}]))
    assert list(result) == ["payload", "_execution"]
    for bad in [(scene, []), (None, {})]:
        for name in FUNCTIONS:
            with pytest.raises(TypeError):
                getattr(trace_cpu, name)(*bad)


def test_solver_sums_the_bands_of_the_light_limited_leaf(trace_cpu, scene):
    result = trace_cpu.solve_physiology_cpu(scene, physiology_request([{}]))
    p = result["payload"]
    assert list(p) == ["an", "gs", "ci", "phi_f", "converged"]
    assert all(p[k].dtype == np.float32 and p[k].shape == (1,) for k in ["an", "gs", "ci", "phi_f"])
    assert p["converged"].dtype == np.uint8 and p["converged"].tolist() == [1]
    np.testing.assert_allclose(p["an"], [15.3412], rtol=1e-5)
    np.testing.assert_allclose(p["phi_f"], [0.015956], rtol=1e-4)
    assert result["_execution"] == {"backend": "embree", "workflow": "physiology_solver",
                                    "executor": "embree.cpu.physiology_solver", "native": True}
    # One band of the sum gives the same leaf.
    single = trace_cpu.solve_physiology_cpu(scene, physiology_request([{}], apar=(1000.0,)))["payload"]
    for key in p:
        np.testing.assert_array_equal(single[key], p[key])


def test_dynamic_solver_closes_each_converged_leaf_balance(trace_cpu, scene):
    rows = [{}, {"absorbed_shortwave": 100.0, "wind": 4.0}, {"temperature": 330.0, "vcmax25": 60.0}, HOT_STILL]
    p = trace_cpu.solve_physiology_cpu(scene, physiology_request(rows, dynamic_energy_balance=True))["payload"]
    assert list(p) == ["an", "gs", "ci", "phi_f", "converged", "temperature", "net_radiation", "sensible_heat",
                       "latent_heat"]
    assert np.all((p["temperature"] >= 200.0) & (p["temperature"] <= 350.0))
    assert p["converged"].tolist() == [1, 1, 1, 0]
    residual = p["net_radiation"] - p["sensible_heat"] - p["latent_heat"]
    assert np.all(np.abs(residual[:3]) < 1.0)
    # Pinned at the window top, where its balance stays far from closed, the
    # hot leaf must not pass for solved.
    assert p["temperature"][3] == 350.0 and residual[3] > 100.0


def test_dynamic_flag_false_never_reads_the_energy_keys(trace_cpu, scene):
    request = physiology_request([{}], dynamic_energy_balance=False)
    request.update({key: "not a number" for key in EXCHANGE})
    assert list(trace_cpu.solve_physiology_cpu(scene, request)["payload"]) == ["an", "gs", "ci", "phi_f",
                                                                                "converged"]


ENERGY_BUT_WIDTH = {key: [value] for key, value in EXCHANGE.items() if key != "leaf_width"}


@pytest.mark.parametrize("changes, error, message", [
    ({"apar": np.ones(1, np.float32)}, ValueError, "apar must have shape [element, band]"),
    ({"temperature": [298.15, 298.15]}, ValueError, "temperature must have shape [element] matching apar"),
    ({"temperature": [[298.15]]}, ValueError, "temperature must have shape [element] matching apar"),
    ({"co2": [[400.0]]}, ValueError, "physiology element inputs must be rank one"),
    ({"co2": [400.0, 400.0]}, ValueError, "co2 buffer length mismatch"),
    ({"co2": [np.nan]}, ValueError, "co2 contains a non-finite value"),
    ({"dynamic_energy_balance": True, **ENERGY_BUT_WIDTH}, KeyError, "'leaf_width'"),
    ({"dynamic_energy_balance": True, **ENERGY_BUT_WIDTH, "leaf_width": [[0.05]]}, ValueError,
     "physiology element inputs must be rank one"),
    ({"max_iterations": None}, KeyError, "'max_iterations'"),
])
def test_solver_refusals(trace_cpu, scene, changes, error, message):
    request = physiology_request([{}])
    request.update(changes)
    for key in [k for k, v in changes.items() if v is None]:
        del request[key]
    with pytest.raises(error) as info:
        trace_cpu.solve_physiology_cpu(scene, request)
    assert str(info.value) == message


def test_absorbed_par_of_the_driver_path_and_the_selected_set(trace_cpu, scene):
    result = trace_cpu.extract_absorbed_par_cpu(scene, absorption_request())
    p = result["payload"]
    assert list(p) == ["apar", "apar_total", "apar_sunlit", "apar_shaded", "apar_total_sunlit", "apar_total_shaded"]
    assert all(v.dtype == np.float32 and v.shape == (1,) for v in p.values())
    expected = [14.6289, 18.3906, 18.4533, 12.0793, 22.7792, 15.4648]
    np.testing.assert_allclose([v[0] for v in p.values()], expected, rtol=1e-5)
    assert result["_execution"] == {"backend": "embree", "workflow": "absorbed_par_extraction",
                                    "executor": "embree.cpu.absorbed_par_extraction", "native": True}

    selected = dict(selected_absorbed_top=[[0.5, 1.0, 0.0]], selected_absorbed_bottom=[[0.5, 0.0, 0.0]],
                    selected_absorbed_direct=[[0.25, 0.5, 0.0]])
    p = trace_cpu.extract_absorbed_par_cpu(scene, absorption_request(**selected, absorption_partition_valid=[1]))
    np.testing.assert_allclose([v[0] for v in p["payload"].values()],
                               [9.1953, 18.3906, 11.3896, 7.7324, 22.7792, 15.4648], rtol=1e-5)
    # An element outside the partition keeps the driver path; all four
    # optional arrays empty are the same as none; integer and float64 inputs
    # are converted; every entry of a two-dimensional material_active counts.
    for changes in [dict(**selected, absorption_partition_valid=[0]),
                    dict(selected_absorbed_top=np.zeros((0, 0)), selected_absorbed_bottom=[],
                         selected_absorbed_direct=[], absorption_partition_valid=[]),
                    dict(absorbed_top=np.array([[1, 2, 4]], np.int64), wavelengths=np.array([450.0, 650.0, 750.0])),
                    dict(material_active=[[1]])]:
        p = trace_cpu.extract_absorbed_par_cpu(scene, absorption_request(**changes))
        np.testing.assert_allclose([v[0] for v in p["payload"].values()], expected, rtol=1e-5)


SPECTRA_SHAPE = "absorbed spectra must share shape [element, band]"
DRIVER_SHAPE = "absorption_driver_fraction must have shape [material, band]"
SELECTED_SHAPE = ("selected absorbed spectra must share [element, band] shape and absorption_partition_valid must "
                  "have [element] shape")


@pytest.mark.parametrize("changes, message, detail", [
    ({"absorbed_top": [1.0, 2.0, 4.0]}, SPECTRA_SHAPE, ""),
    ({"absorbed_direct": [[0.5, 1.0]]}, SPECTRA_SHAPE, ""),
    # As many rows as elements, not as materials.
    ({"material_active": [1, 0], "absorption_driver_fraction": [[0.5, 1.0, 1.0]]}, DRIVER_SHAPE, ""),
    ({"absorption_driver_fraction": [[0.5, 1.0]]}, DRIVER_SHAPE, ""),
    ({"absorption_partition_valid": [1]}, SELECTED_SHAPE, ""),
    ({"selected_absorbed_top": [[0.5, 1.0, 0.0]]}, SELECTED_SHAPE, ""),
    ({"sunlit_fraction": [0.4, 0.4]}, "sunlit_fraction buffer length mismatch", ""),
    ({"material_ids": [1]}, "absorbed PAR element input is outside its domain",
     "material_ids[0] = 1, must lie in [-1, 0]"),
    ({"material_active": [2]}, "absorbed PAR material activity must be boolean", "material_active[0] = 2"),
    ({"wavelengths": [450.0, -650.0, 750.0]}, "wavelengths must be positive (nm)", "wavelengths[1] = -650"),
])
def test_absorbed_par_refusals(trace_cpu, scene, changes, message, detail):
    with pytest.raises(ValueError) as info:
        trace_cpu.extract_absorbed_par_cpu(scene, absorption_request(**changes))
    assert_refusal(info.value, message, detail)


def test_absorbed_par_reads_every_required_key(trace_cpu, scene):
    for key in absorption_request():
        request = absorption_request()
        del request[key]
        with pytest.raises(KeyError):
            trace_cpu.extract_absorbed_par_cpu(scene, request)


STATIC_KEYS = ["temperature", "an", "gs", "phi_f", "apar", "apar_total", "temperature_sunlit", "temperature_shaded",
               "sunlit_fraction", "apar_sunlit", "apar_shaded", "apar_total_sunlit", "apar_total_shaded", "an_sunlit",
               "an_shaded", "active_mask", "converged", "formulation", "environment_fingerprint",
               "fingerprint_schema_version"]


def test_static_chain_of_the_light_limited_leaf(trace_cpu, scene):
    result = trace_cpu.execute_photosynthesis_process_static_cpu(scene, static_request(elements=(0, -1)))
    p = result["payload"]
    assert list(p) == STATIC_KEYS
    assert p["fingerprint_schema_version"] == 2 and p["environment_fingerprint"].dtype == np.uint64
    for key in STATIC_KEYS[:15]:
        assert p[key].dtype == np.float32 and p[key].shape == (2,), key
    for key in ["active_mask", "converged", "formulation"]:
        assert p[key].dtype == np.uint8 and p[key].shape == (2,), key
    expected = dict(temperature=300.65, an_sunlit=14.6837, an_shaded=13.9759, an=14.3298, phi_f=0.016168)
    for key, value in expected.items():
        np.testing.assert_allclose(p[key][0], value, rtol=1e-4, err_msg=key)
    assert (p["converged"][0], p["active_mask"][0], p["formulation"][0]) == (1, 1, 1)
    # Material -1: nothing solved, the temperatures still reported.
    np.testing.assert_allclose(p["temperature"][1], 300.65, rtol=1e-6)
    assert (p["temperature_sunlit"][1], p["temperature_shaded"][1], p["sunlit_fraction"][1]) == (
        np.float32(303.15), np.float32(298.15), 0.5)
    assert (p["active_mask"][1], p["converged"][1], p["formulation"][1]) == (0, 0, 255)
    for key in STATIC_KEYS[:15]:
        if key not in ("temperature", "temperature_sunlit", "temperature_shaded", "sunlit_fraction"):
            assert p[key][1] == 0.0, key
    assert result["_execution"] == {"backend": "embree", "workflow": "photosynthesis_process_static",
                                    "executor": "embree.cpu.photosynthesis_process_static", "native": True}


def test_non_fluorescent_material_reports_no_fluorescence(trace_cpu, scene):
    lit = trace_cpu.execute_photosynthesis_process_static_cpu(scene, static_request())["payload"]
    dark = trace_cpu.execute_photosynthesis_process_static_cpu(
        scene, static_request(material_fluorescent=np.zeros(1, np.uint8)))["payload"]
    assert dark["phi_f"][0] == 0.0 and lit["phi_f"][0] > 0.0
    np.testing.assert_array_equal(dark["an"], lit["an"])


def test_fingerprints_follow_formulation_activity_and_environment(trace_cpu, scene):
    request = static_request(elements=(0, 1, 0, -1, 1, -1), materials=(FARQUHAR, SCOPE), codes=(1, 0))
    fp = trace_cpu.execute_photosynthesis_process_static_cpu(scene, request)["payload"]["environment_fingerprint"]
    assert fp[0] == fp[2] and fp[1] == fp[4] and fp[3] == fp[5]
    assert len({fp[0], fp[1], fp[3]}) == 3
    request["relative_humidity"] = 0.6
    moved = trace_cpu.execute_photosynthesis_process_static_cpu(scene, request)["payload"]["environment_fingerprint"]
    assert np.all(moved != fp)


@pytest.mark.parametrize("changes, message, detail", [
    ({"formulation": [1]}, "formulation must be a contiguous one-dimensional uint8 array", ""),
    ({"formulation": np.array([1], np.int8)}, "formulation must be a contiguous one-dimensional uint8 array", ""),
    ({"formulation": np.array([1, 1], np.uint8)}, "formulation must be a contiguous one-dimensional uint8 array", ""),
    ({"material_ids": [0, 0], "absorption_driver_fraction": np.ones((2, 1), np.float32)}, DRIVER_SHAPE, ""),
    ({"absorbed_bottom": np.zeros((1, 2), np.float32)}, SPECTRA_SHAPE, ""),
    ({"absorption_partition_valid": [1]}, SELECTED_SHAPE, ""),
    ({"formulation": np.array([2], np.uint8)}, "photosynthesis formulation enum is outside its domain",
     "formulation[0] = 2, must be 0 or 1"),
    ({"jmax25": [0.0]}, "photosynthesis formulation capacity is inconsistent",
     "jmax25[0] = 0, must be positive for an active material of formulation 1"),
    ({"temperature_shaded": [298.15, 298.15]}, "element_temperature_shaded buffer length mismatch", ""),
    # A band below zero once fell outside every PAR range and gave a dark leaf.
    ({"wavelengths": [-600.0]}, "wavelengths must be positive (nm)", "wavelengths[0] = -600"),
    ({"wavelengths": [0.0]}, "wavelengths must be positive (nm)", "wavelengths[0] = 0"),
])
def test_static_refusals(trace_cpu, scene, changes, message, detail):
    with pytest.raises(ValueError) as info:
        trace_cpu.execute_photosynthesis_process_static_cpu(scene, static_request(**changes))
    assert_refusal(info.value, message, detail)


def lambertian_triangle(trace_cpu, record):
    scene = trace_cpu.EmbreeSceneManager()
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, np.array([[0, 1, 2]], np.int32), material_id=0), 0, 0, 0, 1)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.1], np.float32))
    scene.add_material(14, 0, [], 0, "surface.lambertian")
    scene.set_field_program_requirements(**record)
    return scene


@pytest.mark.parametrize("name, request_of", [
    ("execute_photosynthesis_process_static_cpu", static_request),
    ("extract_absorbed_par_cpu", absorption_request),
])
def test_field_program_gate(trace_cpu, name, request_of):
    run = getattr(trace_cpu, name)
    scene = lambertian_triangle(trace_cpu, requirements(workflow="sif"))
    e = run(scene, request_of())["_execution"]
    assert e["field_program_profile"] == "constant"
    assert e["field_program_key"] == "embree:sif:mesh:constant:2500:v1"
    assert e["field_program_requirements"] == requirements()["identity_sha256"]
    assert e["field_program_source_sha256"] == "522bbda4b3e8b04fbc4c1070f56191d00c7a1350855c4b02ad27fd2ee1287669"

    unmet = lambertian_triangle(trace_cpu, requirements(profile="sampled"))
    with pytest.raises(RuntimeError) as info:
        run(unmet, request_of())
    assert str(info.value) == MISMATCH.format("compiler and native minimum profiles differ")


def test_solver_consults_no_field_program(trace_cpu):
    unmet = lambertian_triangle(trace_cpu, requirements(profile="sampled"))
    assert "field_program_key" not in trace_cpu.solve_physiology_cpu(unmet, physiology_request([{}]))["_execution"]
