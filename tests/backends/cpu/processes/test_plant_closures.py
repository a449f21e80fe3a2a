"""The closure processes of _trace_cpu: the energy-balance process and
dynamic photosynthesis on a scene's primitives, against the balance they
close; their request reading, refusals and what they leave on the scene."""

import numpy as np
import pytest

from plant_requests import dynamic_request, eb_request
from refusals import assert_refusal
from scenes import SIGMA, flat_scene, requirements, vegetation_box

PLANT_FUNCTIONS = ["solve_physiology_cpu", "execute_photosynthesis_process_static_cpu", "extract_absorbed_par_cpu",
                   "execute_photosynthesis_process_dynamic_cpu", "execute_energy_balance_process_cpu"]
EB_FLOATS = ["temperature", "absorbed_shortwave_top", "absorbed_shortwave_bottom", "absorbed_shortwave",
             "absorbed_longwave_top", "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave",
             "net_radiation", "sensible_heat", "latent_heat", "ground_heat"]
SPLIT = ["temperature_sunlit", "temperature_shaded", "sunlit_fraction", "apar_sunlit", "apar_shaded", "an_sunlit",
         "an_shaded"]
DYNAMIC_FLOATS = ["temperature", "an", "gs", "ci", "phi_f", "apar", *SPLIT, "absorbed_longwave_top",
                  "absorbed_longwave_bottom", "absorbed_longwave", "emitted_longwave", "net_radiation",
                  "sensible_heat", "latent_heat"]
SUMMARY = ["active_mask", "element_converged", "iterations", "converged", "final_max_temperature_change"]


def saturation_terms(p, air=290.0, sensible=15.0, ground=20.0, emissivity=0.9, sides=1.0, sw=600.0):
    """The Part's terms at the returned temperature, less the latent heat."""
    t = p["temperature"].astype(np.float64)
    emitted = sides * emissivity * SIGMA * t**4
    return emitted, sw + p["absorbed_longwave"] - emitted, sensible * (t - air)


def test_registered_after_the_static_functions(trace_cpu):
    assert [name for name in vars(trace_cpu) if name in PLANT_FUNCTIONS] == PLANT_FUNCTIONS
    for name in PLANT_FUNCTIONS[3:]:
        with pytest.raises(TypeError):
            getattr(trace_cpu, name)(None, {})


# A leaf that neither radiates nor exchanges heat: its temperature cannot
# move, and 600 W m-2 against 20 W m-2 of ground heat leave the balance open.
FLAT_BALANCE = dict(material_emissivity=[0.0], material_sensible_derivative=[0.0],
                    material_latent_coefficient=[0.0])


def test_a_flat_balance_is_not_reported_converged(trace_cpu):
    p = trace_cpu.execute_energy_balance_process_cpu(flat_scene(trace_cpu), eb_request(**FLAT_BALANCE))["payload"]
    assert p["element_converged"].tolist() == [0] and p["converged"] is False
    assert p["temperature"].tolist() == [280.0]
    closed = eb_request(**dict(FLAT_BALANCE, material_ground_heat=[600.0]))
    p = trace_cpu.execute_energy_balance_process_cpu(flat_scene(trace_cpu), closed)["payload"]
    assert p["element_converged"].tolist() == [1]


def test_precomputed_shortwave_closes_the_leaf_balance(trace_cpu):
    scene = flat_scene(trace_cpu)
    result = trace_cpu.execute_energy_balance_process_cpu(scene=scene, request=eb_request())
    p = result["payload"]
    assert list(p) == EB_FLOATS + SUMMARY + ["history"]
    assert all(p[k].dtype == np.float32 and p[k].shape == (1,) for k in EB_FLOATS)
    assert p["active_mask"].dtype == np.uint8 and p["element_converged"].tolist() == [1]
    assert p["converged"] is True
    np.testing.assert_allclose(p["temperature"], [300.552], atol=0.02)
    # One triangle under a black sky absorbs no longwave.
    assert p["absorbed_longwave"].tolist() == [0.0] and p["ground_heat"].tolist() == [20.0]
    emitted, net, sensible = saturation_terms(p)
    np.testing.assert_allclose(p["emitted_longwave"], emitted, rtol=1e-5)
    np.testing.assert_allclose(p["net_radiation"], net, rtol=1e-4)
    np.testing.assert_allclose(p["sensible_heat"], sensible, rtol=1e-4)
    np.testing.assert_allclose([p["emitted_longwave"][0], p["net_radiation"][0], p["sensible_heat"][0],
                                p["latent_heat"][0]], [416.4, 183.6, 158.3, 5.3], atol=0.2)
    # Closed to within the last damped step: a confirmed change below 0.01 K
    # at damping 0.5 leaves the solved temperature under 0.02 K away, about
    # 0.4 W m-2 at the balance's slope of 21 W m-2 K-1.
    assert abs(p["net_radiation"][0] - p["sensible_heat"][0] - p["latent_heat"][0] - 20.0) < 0.5
    history = p["history"]
    assert [h["iteration"] for h in history] == list(range(1, p["iterations"] + 1))
    assert history[-1]["max_dT"] == p["final_max_temperature_change"] < 0.01
    assert result["_execution"] == {"backend": "embree", "workflow": "energy_balance_process",
                                    "executor": "embree.cpu.energy_balance_process", "native": True}


@pytest.mark.parametrize("sidedness, bottom", [(2.0, 0.8 * 800.0), (1.0, 0.0)])
def test_transported_shortwave_keeps_the_bottom_of_two_sided_leaves(trace_cpu, sidedness, bottom):
    request = eb_request(precomputed_shortwave=False, sw_direct=800.0, sw_diffuse_radiance=50.0,
                         material_sw_albedo=[0.2], material_sidedness=[sidedness],
                         absorbed_shortwave_top=[-1.0, -1.0], absorbed_shortwave_bottom=[], sun_dir_z=-1.0)
    # Unused, the supplied arrays are neither checked nor read.
    p = trace_cpu.execute_energy_balance_process_cpu(flat_scene(trace_cpu), request)["payload"]
    # A sun straight below lights the bottom face; the sky, above the
    # horizon, the top face.
    np.testing.assert_allclose(p["absorbed_shortwave_top"], [0.8 * np.pi * 50.0], rtol=1e-5)
    np.testing.assert_allclose(p["absorbed_shortwave_bottom"], [bottom], rtol=1e-5)
    np.testing.assert_allclose(p["absorbed_shortwave"], p["absorbed_shortwave_top"] + p["absorbed_shortwave_bottom"])


def test_unconverged_closure_reports_its_state(trace_cpu):
    p = trace_cpu.execute_energy_balance_process_cpu(flat_scene(trace_cpu), eb_request(max_iterations=2))["payload"]
    assert p["iterations"] == 2 and p["converged"] is False and len(p["history"]) == 2
    assert p["history"][-1]["max_dT"] == p["final_max_temperature_change"] > 1.0
    assert 280.0 < p["temperature"][0] < 300.0


def test_inactive_material_keeps_its_temperature_without_fluxes(trace_cpu):
    tables = {key: value * 2 for key, value in eb_request().items() if key.startswith("material_")}
    request = eb_request(elements=2, primitive_material_ids=[0, 1], **dict(tables, material_active=[1, 0]))
    p = trace_cpu.execute_energy_balance_process_cpu(flat_scene(trace_cpu, triangles=2), request)["payload"]
    assert p["active_mask"].tolist() == [1, 0] and p["element_converged"].tolist() == [1, 0]
    assert p["temperature"][1] == 280.0 and p["converged"] is True
    for key in ["net_radiation", "sensible_heat", "latent_heat", "ground_heat"]:
        assert p[key][1] == 0.0


REFUSALS = [
    ("execute_energy_balance_process_cpu", eb_request(elements=2),
     "energy balance element count must match the scene", ""),
    ("execute_energy_balance_process_cpu", eb_request(primitive_material_ids=[-1]),
     "primitive material id is outside material tables", "primitive_material_ids[0] = -1, must lie in [0, 0]"),
    ("execute_energy_balance_process_cpu", eb_request(material_emissivity=[0.9, 0.9]),
     "energy-balance material tables must have equal length", ""),
    ("execute_energy_balance_process_cpu", eb_request(material_active=[]),
     "energy-balance material tables must be nonempty rank one arrays", ""),
    ("execute_energy_balance_process_cpu", eb_request(material_sidedness=[[1.0]]),
     "material_sidedness must be rank one", ""),
    ("execute_energy_balance_process_cpu", eb_request(sun_dir_z=0.0), "energy balance scalar is outside its domain",
     "sun_dir = (0, 0, 0), must not be zero"),
    ("execute_energy_balance_process_cpu", eb_request(damping=0.0), "energy balance scalar is outside its domain",
     "damping = 0, must lie in (0, 1]"),
    ("execute_photosynthesis_process_dynamic_cpu", dynamic_request(active=(1,), sidedness=[0.5]),
     "dynamic photosynthesis element is outside its domain", "sidedness[0] = 0.5, must lie in [1, 2]"),
    ("execute_photosynthesis_process_dynamic_cpu", dynamic_request(active=(1, 1)),
     "dynamic photosynthesis element count must match the scene", ""),
    ("execute_photosynthesis_process_dynamic_cpu", dynamic_request(active=(1,), apar=[[500.0]]),
     "apar must be rank one", ""),
]


@pytest.mark.parametrize("name, request_, message, detail", REFUSALS)
def test_refusals_leave_the_scene_untouched(trace_cpu, name, request_, message, detail):
    scene = flat_scene(trace_cpu)
    scene.set_primitive_temperatures(np.array([285.0], np.float32))
    scene.set_primitive_emissivities(np.array([0.5], np.float32))
    with pytest.raises(ValueError) as info:
        getattr(trace_cpu, name)(scene, request_)
    assert_refusal(info.value, message, detail)
    assert scene.get_primitive_temperatures().tolist() == [285.0]
    assert scene.get_primitive_emissivities().tolist() == [0.5]


@pytest.mark.parametrize("name, request_", [
    ("execute_energy_balance_process_cpu", eb_request()),
    ("execute_photosynthesis_process_dynamic_cpu", dynamic_request(active=(1,))),
])
def test_transport_failure_inside_the_closure_puts_the_scene_back(trace_cpu, name, request_):
    # Unbuilt: the first longwave exchange fails after the closure installed
    # the emissivities and published its starting temperatures.
    scene = flat_scene(trace_cpu, build=False)
    scene.set_primitive_temperatures(np.array([285.0], np.float32))
    with pytest.raises(RuntimeError, match="build the scene before tracing rays"):
        getattr(trace_cpu, name)(scene, request_)
    assert scene.get_primitive_temperatures().tolist() == [285.0]
    assert scene.get_primitive_emissivities().tolist() == []


def test_missing_key_raises_key_error(trace_cpu):
    request = eb_request()
    del request["newton_tolerance"]
    with pytest.raises(KeyError):
        trace_cpu.execute_energy_balance_process_cpu(flat_scene(trace_cpu), request)


@pytest.mark.parametrize("name, request_, emissivity", [
    ("execute_energy_balance_process_cpu", eb_request(elements=2), 0.9),
    ("execute_photosynthesis_process_dynamic_cpu", dynamic_request(emissivity=[0.97, 0.5]), [0.97, 0.5]),
])
def test_success_leaves_the_final_temperatures_and_emissivities(trace_cpu, name, request_, emissivity):
    scene = flat_scene(trace_cpu, triangles=2)
    p = getattr(trace_cpu, name)(scene, request_)["payload"]
    assert scene.get_primitive_temperatures().tolist() == p["temperature"].tolist()
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), np.broadcast_to(np.float32(emissivity), 2))


def test_dynamic_closure_without_the_split(trace_cpu):
    request = dynamic_request(sidedness=[2.0, 1.0])
    result = trace_cpu.execute_photosynthesis_process_dynamic_cpu(flat_scene(trace_cpu, triangles=2), request)
    p = result["payload"]
    assert list(p) == DYNAMIC_FLOATS + SUMMARY
    for key in SPLIT:
        assert p[key].dtype == np.float32 and p[key].shape == (0,)
    assert p["converged"] is True and p["element_converged"].tolist() == [1, 0]
    t = p["temperature"]
    expected = request["sidedness"] * request["emissivity"] * np.float32(SIGMA) * (t * t) * (t * t)
    np.testing.assert_array_equal(p["emitted_longwave"], expected)
    # The active leaf settles where its balance closes (to within the last
    # damped step of under 0.02 K, a fraction of a W m-2); the inactive one
    # keeps its start and reports nothing.
    assert t[0] != 295.0 and t[1] == 295.0
    assert abs(p["net_radiation"][0] - p["sensible_heat"][0] - p["latent_heat"][0]) < 1.0
    assert p["an"][0] > 0.0 and p["an"][1] == 0.0 and p["latent_heat"][1] == 0.0
    # A flat leaf sees the sky from both faces; a one-sided leaf absorbs on top only.
    np.testing.assert_allclose(p["absorbed_longwave_top"], 0.97 * np.pi * 100.0, rtol=1e-5)
    assert p["absorbed_longwave_bottom"].tolist()[1] == 0.0
    assert result["_execution"] == {"backend": "embree", "workflow": "photosynthesis_process_dynamic",
                                    "executor": "embree.cpu.photosynthesis_process_dynamic", "native": True}


def test_dynamic_split_blends_active_elements_only(trace_cpu):
    request = dynamic_request(conditional=True)
    p = trace_cpu.execute_photosynthesis_process_dynamic_cpu(flat_scene(trace_cpu, triangles=2), request)["payload"]
    f = request["sunlit_fraction"][0]
    np.testing.assert_allclose(p["an"][0], f * p["an_sunlit"][0] + (1 - f) * p["an_shaded"][0], rtol=1e-6)
    assert p["an_sunlit"][0] > p["an_shaded"][0] > 0.0
    assert p["temperature_sunlit"].tolist() == p["temperature_shaded"].tolist() == p["temperature"].tolist()
    np.testing.assert_array_equal(p["apar_sunlit"], request["apar_sunlit"])
    # An inactive element takes no part in the blend: it ends with zeros.
    for key in ["an", "gs", "ci", "phi_f", "net_radiation", "sensible_heat", "latent_heat"]:
        assert p[key][1] == 0.0, key
    assert p["element_converged"].tolist() == [1, 0]


def test_field_program_key_names_the_scene_program(trace_cpu):
    mesh = flat_scene(trace_cpu, record=requirements())
    e = trace_cpu.execute_energy_balance_process_cpu(mesh, eb_request())["_execution"]
    assert e["field_program_key"] == "embree:optical_surface:mesh:constant:2500:v1"
    assert e["field_program_source_sha256"] == "522bbda4b3e8b04fbc4c1070f56191d00c7a1350855c4b02ad27fd2ee1287669"
    assert "field_program_key" not in trace_cpu.execute_photosynthesis_process_dynamic_cpu(
        flat_scene(trace_cpu, triangles=2, record=requirements()), dynamic_request())["_execution"]

    # The ground below the box sees the medium; its transport is Monte Carlo.
    turbid = vegetation_box(trace_cpu, 1.0, ground=True)
    request = eb_request(elements=turbid.n_primitives(), precomputed_shortwave=False, sw_direct=800.0, sw_diffuse_radiance=50.0,
                         sky_lw_radiance=100.0, sun_dir_x=0.3, max_iterations=3)
    first = trace_cpu.execute_energy_balance_process_cpu(turbid, request)
    assert first["_execution"]["field_program_key"] == "embree:optical_surface:turbid:constant:2500:v1"
    again = trace_cpu.execute_energy_balance_process_cpu(turbid, request)
    for key in EB_FLOATS:
        assert first["payload"][key].tobytes() == again["payload"][key].tobytes(), key
