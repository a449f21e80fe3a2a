"""The static plant-process functions of _trace_vk: the physiology solver,
static photosynthesis and absorbed PAR against the CPU executors on the same
requests, the leaf's response to light, the environment fingerprints, the
refusals of the shared bodies, and the field-program gate."""

import struct

import numpy as np
import pytest

from backend_modules import vulkan_program_digest
from plant_requests import (FARQUHAR, HOT_STILL, SCOPE, absorption_request, physiology_request,
                            static_request)
from refusals import assert_refusal
from scenes import new_scene, requirements
from sif_requests import add_turbid_medium

MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."
FUNCTIONS = ["solve_physiology", "execute_photosynthesis_process_static", "extract_absorbed_par"]
TEMPERATURES = {"temperature", "temperature_sunlit", "temperature_shaded"}


@pytest.fixture(scope="module")
def scene(trace_vk, context):
    """No geometry and no requirements: the plant functions read their
    requests only."""
    return new_scene(trace_vk, context)


@pytest.fixture(scope="module")
def cpu_scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


def record(executor, workflow):
    return {"backend": "vulkan", "workflow": workflow, "executor": executor, "native": True}


def assert_payloads_agree(vulkan, cpu):
    """The same keys in the same order; flags, codes and fingerprints equal;
    values within 1e-4 relative (1e-3 K for temperatures)."""
    assert list(vulkan) == list(cpu)
    for key, value in cpu.items():
        got = vulkan[key]
        if not isinstance(value, np.ndarray):
            assert got == value, key
            continue
        assert got.dtype == value.dtype and got.shape == value.shape, key
        if value.dtype != np.float32:
            np.testing.assert_array_equal(got, value, err_msg=key)
        elif key in TEMPERATURES:
            np.testing.assert_allclose(got, value, rtol=0, atol=1e-3, err_msg=key)
        else:
            np.testing.assert_allclose(got, value, rtol=1e-4, atol=1e-6, err_msg=key)


def test_registered_in_order_with_scene_and_request(trace_vk, scene):
    names = [name for name in vars(trace_vk) if name.endswith("_vulkan") and name[:-7] in FUNCTIONS]
    assert names == [f + "_vulkan" for f in FUNCTIONS]
    result = trace_vk.solve_physiology_vulkan(scene=scene, request=physiology_request([{}]))
    assert list(result) == ["payload", "_execution"]
    for bad in [(scene, []), (None, {})]:
        for name in FUNCTIONS:
            with pytest.raises(TypeError):
                getattr(trace_vk, name + "_vulkan")(*bad)


# The solver's leaves: the light-limited one, a shaded windy one, a hot one
# with little capacity, and one pinned at the top of the temperature window.
SOLVER_ROWS = [{}, {"absorbed_shortwave": 100.0, "wind": 4.0}, {"temperature": 330.0, "vcmax25": 60.0}, HOT_STILL]


@pytest.mark.parametrize("request_of", [
    lambda: physiology_request(SOLVER_ROWS),
    lambda: physiology_request(SOLVER_ROWS, apar=(1000.0,)),
    lambda: physiology_request(SOLVER_ROWS, dynamic_energy_balance=True),
    lambda: physiology_request(SOLVER_ROWS, apar=(0.0, 30.0, 0.0), dynamic_energy_balance=True),
    lambda: physiology_request([{"temperature": t} for t in (262.0, 283.0, 312.0, 338.0)], apar=(50.0, 1500.0)),
], ids=["two_bands", "one_band", "energy_balance", "energy_balance_dim", "cold_to_hot"])
def test_solver_agrees_with_the_cpu(trace_vk, trace_cpu, scene, cpu_scene, request_of):
    result = trace_vk.solve_physiology_vulkan(scene, request_of())
    assert_payloads_agree(result["payload"], trace_cpu.solve_physiology_cpu(cpu_scene, request_of())["payload"])
    assert result["_execution"] == record("vulkan.slang.physiology_solver", "physiology_solver")


def test_net_assimilation_rises_with_light_from_dark_respiration(trace_vk, scene):
    apar = np.arange(0.0, 2001.0, 100.0, dtype=np.float32)
    rows = [{"rd25": 1.5, "ball_berry_intercept": 0.01, "ball_berry_slope": 9.0, "vcmax25": 60.0}] * len(apar)
    request = physiology_request(rows, apar=(0.0,))
    request["apar"] = apar[:, None]
    an = trace_vk.solve_physiology_vulkan(scene, request)["payload"]["an"]
    # In the dark at the reference temperature only respiration at its 25 degC rate.
    np.testing.assert_allclose(an[0], -1.5, rtol=1e-6)
    assert np.all(np.diff(an) >= 0.0) and an[-1] > 0.0


@pytest.mark.parametrize("changes, error, message, detail", [
    ({"apar": np.ones(1, np.float32)}, ValueError, "apar must have shape [element, band]", ""),
    ({"apar": np.ones((0, 2), np.float32), "temperature": np.ones(0, np.float32)}, ValueError,
     "n_elements must be positive", ""),
    ({"apar": np.ones((1, 0), np.float32)}, ValueError, "n_bands must be positive", ""),
    ({"co2": [400.0, 400.0]}, ValueError, "co2 buffer length mismatch", ""),
    ({"co2": [np.nan]}, ValueError, "co2 contains a non-finite value", ""),
    ({"apar": [[-1.0, 0.0]]}, ValueError, "apar cannot be negative", "apar[0, 0] = -1"),
    ({"co2": [1e7]}, ValueError, "physiology input is outside its physical domain",
     "co2[0] = 1e+07, must lie in (0, 1e6] ppm"),
    ({"max_iterations": None}, KeyError, "'max_iterations'", ""),
])
def test_solver_refusals_are_the_cpu_ones(trace_vk, trace_cpu, scene, cpu_scene, changes, error, message, detail):
    texts = []
    for run, target in [(trace_vk.solve_physiology_vulkan, scene), (trace_cpu.solve_physiology_cpu, cpu_scene)]:
        request = physiology_request([{}])
        request.update(changes)
        for key in [k for k, v in changes.items() if v is None]:
            del request[key]
        with pytest.raises(error) as info:
            run(target, request)
        assert_refusal(info.value, message, detail)
        texts.append(str(info.value))
    assert texts[0] == texts[1]


# Static photosynthesis: both formulations, inactive and absent materials,
# a non-fluorescent material, the selected set and a band beyond 700 nm.
def two_formulations(**changes):
    return static_request(elements=(0, 1, 2, -1, 1, 0), materials=(FARQUHAR, SCOPE, FARQUHAR), codes=(1, 0, 1),
                          material_active=np.array([1, 1, 0], np.uint8), **changes)


def with_spectra(request, bands):
    n = len(request["material_ids"])
    m = len(request["formulation"])
    rng = np.random.default_rng(7)
    top = rng.uniform(0.0, 150.0, (n, len(bands))).astype(np.float32)
    request.update(absorbed_top=top, absorbed_bottom=(top * 0.3).astype(np.float32),
                   absorbed_direct=(top * 0.6).astype(np.float32), wavelengths=list(bands),
                   absorption_driver_fraction=rng.uniform(0.2, 1.0, (m, len(bands))).astype(np.float32),
                   sunlit_fraction=rng.uniform(0.0, 1.0, n).astype(np.float32))
    return request


def partitioned(request):
    top, bottom, direct = request["absorbed_top"], request["absorbed_bottom"], request["absorbed_direct"]
    request.update(selected_absorbed_top=top * 0.5, selected_absorbed_bottom=bottom * 0.25,
                   selected_absorbed_direct=direct * 0.5,
                   absorption_partition_valid=np.arange(len(top), dtype=np.uint8) % 2)
    return request


STATIC_REQUESTS = {
    "one_band": lambda: two_formulations(),
    "three_bands": lambda: with_spectra(two_formulations(), (450.0, 650.0, 750.0)),
    "selected": lambda: partitioned(with_spectra(two_formulations(), (450.0, 650.0, 750.0))),
    "not_fluorescent": lambda: two_formulations(material_fluorescent=np.array([0, 1, 1], np.uint8)),
}


@pytest.mark.parametrize("name", STATIC_REQUESTS)
def test_static_photosynthesis_agrees_with_the_cpu(trace_vk, trace_cpu, scene, cpu_scene, name):
    request_of = STATIC_REQUESTS[name]
    result = trace_vk.execute_photosynthesis_process_static_vulkan(scene, request_of())
    cpu = trace_cpu.execute_photosynthesis_process_static_cpu(cpu_scene, request_of())["payload"]
    assert_payloads_agree(result["payload"], cpu)
    assert result["_execution"] == record("vulkan.slang.photosynthesis_process_static",
                                          "photosynthesis_process_static")
    p = result["payload"]
    assert p["formulation"].tolist() == [1, 0, 255, 255, 0, 1]
    assert p["active_mask"].tolist() == [1, 1, 0, 0, 1, 1]


@pytest.mark.parametrize("name", ["driver", "selected", "many_bands"])
def test_absorbed_par_agrees_with_the_cpu(trace_vk, trace_cpu, scene, cpu_scene, name):
    request_of = {
        "driver": lambda: absorption_request(),
        "selected": lambda: partitioned(with_spectra(two_formulations(), (450.0, 650.0, 750.0))),
        "many_bands": lambda: with_spectra(two_formulations(), tuple(np.linspace(380.0, 720.0, 35))),
    }[name]

    def absorption_only(request):
        return {k: v for k, v in request.items() if k in absorption_request() or k.startswith("selected")
                or k == "absorption_partition_valid"}

    result = trace_vk.extract_absorbed_par_vulkan(scene, absorption_only(request_of()))
    cpu = trace_cpu.extract_absorbed_par_cpu(cpu_scene, absorption_only(request_of()))["payload"]
    assert_payloads_agree(result["payload"], cpu)
    assert result["_execution"] == record("vulkan.slang.absorbed_par_extraction", "absorbed_par_extraction")


def test_absorbed_par_scales_with_the_spectra_and_ignores_bands_beyond_par(trace_vk, scene):
    def run(**changes):
        p = trace_vk.extract_absorbed_par_vulkan(scene, absorption_request(**changes))["payload"]
        return np.array([v[0] for v in p.values()])

    base = run()
    assert np.all(base > 0.0)
    np.testing.assert_array_equal(run(absorbed_top=[[0.0] * 3], absorbed_bottom=[[0.0] * 3],
                                      absorbed_direct=[[0.0] * 3]), np.zeros(6))
    np.testing.assert_allclose(run(absorbed_top=[[2.0, 4.0, 8.0]], absorbed_bottom=[[2.0, 0.0, 0.0]],
                                   absorbed_direct=[[1.0, 2.0, 0.0]]), 2.0 * base, rtol=1e-6)
    # The third band moved to 800 nm and given everything: nothing changes.
    np.testing.assert_array_equal(run(wavelengths=[450.0, 650.0, 800.0], absorbed_top=[[1.0, 2.0, 1e6]],
                                      absorbed_direct=[[0.5, 1.0, 1e6]]), base)


@pytest.mark.parametrize("changes, message, detail", [
    ({"material_active": [], "absorption_driver_fraction": np.zeros((0, 3), np.float32)},
     "absorbed PAR n_materials must be positive", ""),
    ({"absorbed_top": np.zeros((0, 3)), "absorbed_bottom": np.zeros((0, 3)), "absorbed_direct": np.zeros((0, 3))},
     "absorbed PAR n_elements must be positive", ""),
    ({"sunlit_fraction": [0.4, 0.4]}, "sunlit_fraction buffer length mismatch", ""),
    ({"absorbed_bottom": [[1.0, -1.0, 0.0]]}, "absorbed PAR spectra cannot be negative", "absorbed_bottom[0, 1] = -1"),
    ({"material_ids": [1]}, "absorbed PAR element input is outside its domain",
     "material_ids[0] = 1, must lie in [-1, 0]"),
    ({"material_active": [2]}, "absorbed PAR material activity must be boolean", "material_active[0] = 2"),
    ({"absorption_driver_fraction": [[0.5, 1.5, 1.0]]}, "absorption_driver_fraction must be in [0, 1]",
     "absorption_driver_fraction[0, 1] = 1.5"),
    ({"wavelengths": [450.0, -650.0, 750.0]}, "wavelengths must be positive (nm)", "wavelengths[1] = -650"),
    ({"absorption_partition_valid": [1]}, ("selected absorbed spectra must share [element, band] shape and "
                                           "absorption_partition_valid must have [element] shape"), ""),
])
def test_absorbed_par_refusals_are_the_cpu_ones_and_change_nothing(trace_vk, trace_cpu, scene, cpu_scene, changes,
                                                                   message, detail):
    before = trace_vk.extract_absorbed_par_vulkan(scene, absorption_request())["payload"]
    texts = []
    for run, target in [(trace_vk.extract_absorbed_par_vulkan, scene), (trace_cpu.extract_absorbed_par_cpu, cpu_scene)]:
        with pytest.raises(ValueError) as info:
            run(target, absorption_request(**changes))
        assert_refusal(info.value, message, detail)
        texts.append(str(info.value))
    assert texts[0] == texts[1]
    after = trace_vk.extract_absorbed_par_vulkan(scene, absorption_request())["payload"]
    for key in before:
        np.testing.assert_array_equal(after[key], before[key])


def fnv1a_64(data):
    h = 0xCBF29CE484222325
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def test_fingerprints_hash_the_environment_formulation_and_activity(trace_vk, scene):
    request = two_formulations()
    p = trace_vk.execute_photosynthesis_process_static_vulkan(scene, request)["payload"]
    assert p["fingerprint_schema_version"] == 2
    environment = struct.pack("<I5f", 2, request["co2"], request["pressure"], request["oxygen"],
                              request["vapor_pressure"], request["relative_humidity"])
    for code, active, fingerprint in zip(p["formulation"], p["active_mask"], p["environment_fingerprint"]):
        expected = fnv1a_64(environment + bytes([code, active]))
        assert int(fingerprint) == {0: 1, 2**64 - 1: 2**64 - 2}.get(expected, expected)
    fp = p["environment_fingerprint"]
    # Equal formulation and activity share the value; the three kinds differ.
    assert fp[0] == fp[5] and fp[1] == fp[4] and fp[2] == fp[3]
    assert len({fp[0], fp[1], fp[2]}) == 3


@pytest.mark.parametrize("changes, message, detail", [
    ({"formulation": [1, 0, 1]}, "formulation must be a contiguous one-dimensional uint8 array", ""),
    ({"formulation": np.array([2, 0, 1], np.uint8)}, "photosynthesis formulation enum is outside its domain",
     "formulation[0] = 2, must be 0 or 1"),
    ({"jmax25": [0.0, 0.0, 100.0]}, "photosynthesis formulation capacity is inconsistent",
     "jmax25[0] = 0, must be positive for an active material of formulation 1"),
    ({"temperature_shaded": [298.15]}, "element_temperature_shaded buffer length mismatch", ""),
    ({"max_iterations": 101}, "photosynthesis Scope input is outside its domain",
     "max_iterations = 101, must be at most 100 with an active material of formulation 0"),
    ({"wavelengths": [0.0]}, "wavelengths must be positive (nm)", "wavelengths[0] = 0"),
])
def test_static_refusals_are_the_cpu_ones(trace_vk, trace_cpu, scene, cpu_scene, changes, message, detail):
    texts = []
    for run, target in [(trace_vk.execute_photosynthesis_process_static_vulkan, scene),
                        (trace_cpu.execute_photosynthesis_process_static_cpu, cpu_scene)]:
        with pytest.raises(ValueError) as info:
            run(target, two_formulations(**changes))
        assert_refusal(info.value, message, detail)
        texts.append(str(info.value))
    assert texts[0] == texts[1]


STATIC = ("execute_photosynthesis_process_static_vulkan", lambda: static_request(), "photosynthesis_process_static")
ABSORBED = ("extract_absorbed_par_vulkan", absorption_request, "absorbed_par_extraction")


@pytest.mark.parametrize("name, request_of, workflow", [STATIC, ABSORBED], ids=["static", "absorbed_par"])
def test_field_program_gate(trace_vk, context, name, request_of, workflow):
    run = getattr(trace_vk, name)
    met = new_scene(trace_vk, context)
    met.set_field_program_requirements(**requirements(workflow="sif", models=8))
    e = run(met, request_of())["_execution"]
    assert e == dict(record(f"vulkan.slang.{workflow}", workflow), field_program_profile="constant",
                     field_program_key="vulkan:sif:mesh:constant:128:v1",
                     field_program_requirements=requirements()["identity_sha256"],
                     field_program_source_sha256=vulkan_program_digest("photosynthesis_process.spv"))
    turbid = add_turbid_medium(new_scene(trace_vk, context))
    assert run(turbid, request_of())["_execution"]["field_program_key"] == "vulkan:sif:turbid:constant:128:v1"

    unmet = new_scene(trace_vk, context)
    unmet.set_field_program_requirements(**requirements(workflow="sif", models=8, profile="sampled"))
    with pytest.raises(RuntimeError) as info:
        run(unmet, request_of())
    assert str(info.value) == MISMATCH.format("compiler and native minimum profiles differ")


def test_solver_consults_no_field_program(trace_vk, context):
    unmet = new_scene(trace_vk, context)
    unmet.set_field_program_requirements(**requirements(profile="sampled"))
    assert "field_program_key" not in trace_vk.solve_physiology_vulkan(unmet, physiology_request([{}]))["_execution"]

