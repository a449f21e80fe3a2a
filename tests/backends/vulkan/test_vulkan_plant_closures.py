"""The closure processes of _trace_vk: the energy-balance process and
dynamic photosynthesis against the CPU executors on the same scenes and
requests, an isolated plate against the balance it closes, the
field-program identity, and what refusals and failures leave on the scene."""

import hashlib
import importlib

import numpy as np
import pytest

from backend_modules import vulkan_program_digest
from plant_requests import assert_closure_payloads_agree, dynamic_request, eb_request
from refusals import assert_refusal
from scenes import NO_NORMALS, SIGMA, box, flat_scene, new_scene, requirements, vegetation_box

PLANT_FUNCTIONS = ["solve_physiology", "execute_photosynthesis_process_static", "extract_absorbed_par",
                   "execute_photosynthesis_process_dynamic", "execute_energy_balance_process"]
VK_ERROR_OUT_OF_HOST_MEMORY = -1
EB = "execute_energy_balance_process"
DYNAMIC = "execute_photosynthesis_process_dynamic"


def flat(module, context, triangles=1, record=None):
    """flat_scene with the band wavelength the Vulkan shortwave transport
    reads (in both modules, so that the scenes stay alike)."""
    scene = flat_scene(module, triangles=triangles, record=record, build=False,
                       context=context if module.__name__ == "_trace_vk" else None)
    scene.set_thermal_mode(False, [550.0])
    scene.build()
    return scene


def run(module, name, scene, request):
    suffix = "_vulkan" if module.__name__ == "_trace_vk" else "_cpu"
    return getattr(module, name + suffix)(scene, request)


def record(executor, workflow):
    return {"backend": "vulkan", "workflow": workflow, "executor": executor, "native": True}


def test_registered_after_the_static_functions(trace_vk, context):
    assert [n for n in vars(trace_vk) if n.endswith("_vulkan") and n[:-7] in PLANT_FUNCTIONS] == [
        f + "_vulkan" for f in PLANT_FUNCTIONS]
    scene = flat(trace_vk, context)
    for name in [EB, DYNAMIC]:
        for bad in [(scene, []), (None, {})]:
            with pytest.raises(TypeError):
                getattr(trace_vk, name + "_vulkan")(*bad)


def two_materials(**changes):
    tables = {key: value * 2 for key, value in eb_request().items() if key.startswith("material_")}
    return eb_request(elements=2, primitive_material_ids=[0, 1], **dict(tables, material_active=[1, 0], **changes))


def transported(sidedness):
    return eb_request(precomputed_shortwave=False, sw_direct=800.0, sw_diffuse_radiance=50.0,
                      material_sw_albedo=[0.2], material_sidedness=[sidedness], sky_lw_radiance=80.0,
                      absorbed_shortwave_top=[-1.0, -1.0], absorbed_shortwave_bottom=[])


# The closure requests of the CPU tests, each on its flat scene (every face
# sees the sky alone, so the transports of both backends are exact).
AGREEMENT = {
    "precomputed": (EB, 1, lambda: eb_request()),
    "transported_two_sided": (EB, 1, lambda: transported(2.0)),
    "transported_one_sided": (EB, 1, lambda: transported(1.0)),
    "inactive_material": (EB, 2, two_materials),
    "unconverged": (EB, 1, lambda: eb_request(max_iterations=2)),
    # Neither radiates nor exchanges heat: the open balance is not converged.
    "flat_balance": (EB, 1, lambda: eb_request(material_emissivity=[0.0], material_sensible_derivative=[0.0],
                                               material_latent_coefficient=[0.0])),
    "dynamic": (DYNAMIC, 2, lambda: dynamic_request(sidedness=[2.0, 1.0])),
    "dynamic_split": (DYNAMIC, 2, lambda: dynamic_request(conditional=True)),
    "dynamic_unconverged": (DYNAMIC, 2, lambda: dynamic_request(active=(1, 1), max_iterations=2)),
}


@pytest.mark.parametrize("case", AGREEMENT)
def test_agrees_with_the_cpu_executor(trace_vk, trace_cpu, context, case):
    name, triangles, request_of = AGREEMENT[case]
    scene = flat(trace_vk, context, triangles)
    result = run(trace_vk, name, scene, request_of())
    p = result["payload"]
    cpu = run(trace_cpu, name, flat(trace_cpu, None, triangles), request_of())["payload"]
    assert_closure_payloads_agree(p, cpu)
    for key, value in cpu.items():
        if isinstance(value, np.ndarray):
            assert p[key].dtype == value.dtype, key
    workflow = "energy_balance_process" if name == EB else "photosynthesis_process_dynamic"
    # Without compiler requirements the run has no field-program texts.
    assert result["_execution"] == record(f"vulkan.slang.{workflow}", workflow)
    # The scene keeps the request's emissivities and the closure's temperatures.
    assert scene.get_primitive_temperatures().tolist() == p["temperature"].tolist()
    emissivity = request_of().get("emissivity", None)
    if emissivity is None:
        request = request_of()
        emissivity = np.asarray(request["material_emissivity"], np.float32)[request["primitive_material_ids"]]
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), np.asarray(emissivity, np.float32))


def rolled_cavity(module, shift, context=None):
    """The inward unit cube with its triangles rolled by `shift`: the
    transports draw their samples per primitive index, so every roll gives
    each face other samples, a seed of its own."""
    scene = new_scene(module, context)
    v, i = box((0, 0, 0), (1, 1, 1), inward=True)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, np.roll(i, -shift, axis=0), material_id=0), 0, 0, 0, 1)
    scene.add_material(0, 0)
    scene.build()
    return scene


def cavity_request(name, shift):
    """Warm grey walls and cool pale ones in turn, two-sided (the outer faces
    see the sky), lit by a supplied shortwave; three closure iterations."""
    walls = np.roll(np.arange(12) % 2, -shift)
    if name == EB:
        tables = dict(material_initial_temperature=[300.0, 280.0], material_emissivity=[0.95, 0.6],
                      material_sidedness=[2.0, 2.0], material_sensible_derivative=[10.0, 25.0],
                      material_latent_coefficient=[0.002, 0.002], material_ground_heat=[0.0, 0.0],
                      material_sw_albedo=[0.0, 0.0], material_active=[1, 1])
        return eb_request(elements=12, primitive_material_ids=walls.astype(np.int32), sky_lw_radiance=100.0,
                          n_samples=64, max_iterations=3, **tables)
    return dynamic_request(active=(1,) * 12, initial_temperature=np.where(walls == 0, 300.0, 280.0),
                           emissivity=np.where(walls == 0, 0.95, 0.6), n_samples=64, max_iterations=3)


@pytest.mark.parametrize("name", [EB, DYNAMIC])
def test_stochastic_exchange_agrees_with_the_cpu_within_its_error(trace_vk, trace_cpu, context, name):
    # Eight seeds per backend; per wall the means agree within three
    # combined standard errors (the temperatures, with a standard error of
    # about 0.25 K at these samples, within 0.05 K where that is wider).
    floats = None
    runs = {}
    for module in (trace_vk, trace_cpu):
        samples = []
        for shift in range(8):
            scene = rolled_cavity(module, shift, context if module is trace_vk else None)
            p = run(module, name, scene, cavity_request(name, shift))["payload"]
            floats = [k for k, v in p.items() if isinstance(v, np.ndarray) and v.dtype == np.float32 and v.size]
            samples.append(np.stack([np.roll(p[k].astype(np.float64), shift) for k in floats]))
        runs[module.__name__] = np.stack(samples)
    vk, cpu = runs["_trace_vk"], runs["_trace_cpu"]
    assert vk.std(axis=0).max() > 0.0  # the exchange is Monte Carlo
    error = np.sqrt(vk.var(axis=0, ddof=1) / 8 + cpu.var(axis=0, ddof=1) / 8)
    difference = np.abs(vk.mean(axis=0) - cpu.mean(axis=0))
    for k, key in enumerate(floats):
        bound = 3.0 * error[k] + 1e-4 * np.abs(cpu.mean(axis=0)[k])
        if key == "temperature":
            bound = np.maximum(bound, 0.05)
        assert np.all(difference[k] <= bound), (key, difference[k], bound)


def plate(**changes):
    """A two-sided plate in still air under a sky as warm as the air, without
    latent or ground heat, closed from 20 K below the air."""
    air = 295.0
    request = eb_request(material_initial_temperature=[air - 20.0], material_sidedness=[2.0],
                         material_latent_coefficient=[0.0], material_ground_heat=[0.0],
                         absorbed_shortwave_top=[0.0], air_temperature=air, sky_lw_radiance=SIGMA * air**4 / np.pi,
                         damping=1.0, convergence_tolerance=1e-3, newton_tolerance=1e-3)
    request.update(changes)
    return request


def test_isolated_plate_closes_its_balance(trace_vk, context):
    p = trace_vk.execute_energy_balance_process_vulkan(flat(trace_vk, context), plate())["payload"]
    assert p["converged"] is True
    # Sky and leaf at the air temperature exchange nothing: nothing to carry off.
    assert abs(p["temperature"][0] - 295.0) < 1e-3

    # Half of a 500 W m-2 sun absorbed: the balance closes to within one
    # Newton tolerance of the solved temperature.
    request = plate(precomputed_shortwave=False, sw_direct=500.0, material_sw_albedo=[0.5])
    p = trace_vk.execute_energy_balance_process_vulkan(flat(trace_vk, context), request)["payload"]
    assert p["converged"] is True
    np.testing.assert_allclose(p["absorbed_shortwave"], [250.0], rtol=1e-5)
    t = float(p["temperature"][0])
    residual = (p["absorbed_shortwave"][0] + p["absorbed_longwave"][0] - p["emitted_longwave"][0]
                - p["sensible_heat"][0] - p["latent_heat"][0] - p["ground_heat"][0])
    slope = 4.0 * 2.0 * 0.9 * SIGMA * t**3 + 15.0
    assert abs(residual) < slope * 1e-3
    assert t > 300.0


def test_field_program_identity_of_the_two_programs(trace_vk, context):
    mesh = flat(trace_vk, context, record=requirements())
    e = trace_vk.execute_energy_balance_process_vulkan(mesh, eb_request())["_execution"]
    identity = hashlib.sha256((vulkan_program_digest("energy_balance_radiation.spv")
                               + vulkan_program_digest("energy_balance_process.spv")).encode()).hexdigest()
    assert e == dict(record("vulkan.slang.energy_balance_process", "energy_balance_process"),
                     field_program_profile="constant", field_program_key="vulkan:optical_surface:mesh:constant:128:v1",
                     field_program_requirements=requirements()["identity_sha256"],
                     field_program_source_sha256=identity)
    # Dynamic photosynthesis consults no field program.
    assert "field_program_key" not in trace_vk.execute_photosynthesis_process_dynamic_vulkan(
        flat(trace_vk, context, 2, record=requirements()), dynamic_request())["_execution"]

    turbid = vegetation_box(trace_vk, 1.0, context=context)
    request = eb_request(elements=turbid.n_primitives(), max_iterations=2)
    e = trace_vk.execute_energy_balance_process_vulkan(turbid, request)["_execution"]
    assert e["field_program_key"] == "vulkan:optical_surface:turbid:constant:128:v1"

    unmet = flat(trace_vk, context, record=requirements(profile="sampled"))
    with pytest.raises(RuntimeError, match="Field program requirement mismatch: "):
        trace_vk.execute_energy_balance_process_vulkan(unmet, eb_request())


REFUSALS = [
    (EB, eb_request(elements=2), ValueError, "energy balance element count must match the scene", ""),
    (EB, eb_request(elements=0), ValueError, "energy balance n_elements must be positive", ""),
    (EB, eb_request(primitive_material_ids=[-1]), ValueError, "primitive material id is outside material tables",
     "primitive_material_ids[0] = -1, must lie in [0, 0]"),
    (EB, eb_request(material_emissivity=[0.9, 0.9]), ValueError,
     "energy-balance material tables must have equal length", ""),
    (EB, eb_request(material_active=[]), ValueError, "energy-balance material tables must be nonempty rank one arrays",
     ""),
    (EB, eb_request(material_sidedness=[[1.0]]), ValueError, "material_sidedness must be rank one", ""),
    (EB, eb_request(sun_dir_z=0.0), ValueError, "energy balance scalar is outside its domain",
     "sun_dir = (0, 0, 0), must not be zero"),
    (EB, eb_request(damping=0.0), ValueError, "energy balance scalar is outside its domain",
     "damping = 0, must lie in (0, 1]"),
    (EB, {k: v for k, v in eb_request().items() if k != "newton_tolerance"}, KeyError, "'newton_tolerance'", ""),
    (DYNAMIC, dynamic_request(active=(1, 1)), ValueError, "dynamic photosynthesis element count must match the scene",
     ""),
    (DYNAMIC, dynamic_request(active=()), ValueError, "dynamic photosynthesis n_elements must be positive", ""),
    (DYNAMIC, dynamic_request(active=(1,), sidedness=[0.5]), ValueError,
     "dynamic photosynthesis element is outside its domain", "sidedness[0] = 0.5, must lie in [1, 2]"),
    (DYNAMIC, dynamic_request(active=(1,), apar=[[500.0]]), ValueError, "apar must be rank one", ""),
]


@pytest.mark.parametrize("name, request_, error, message, detail", REFUSALS)
def test_refusals_are_the_cpu_ones_and_leave_the_scene_untouched(trace_vk, trace_cpu, context, name, request_, error,
                                                                 message, detail):
    texts = []
    for module, scene in [(trace_vk, flat(trace_vk, context)), (trace_cpu, flat(trace_cpu, None))]:
        scene.set_primitive_temperatures(np.array([285.0], np.float32))
        scene.set_primitive_emissivities(np.array([0.5], np.float32))
        with pytest.raises(error) as info:
            run(module, name, scene, request_)
        assert_refusal(info.value, message, detail)
        texts.append(str(info.value))
        assert scene.get_primitive_temperatures().tolist() == [285.0]
        assert scene.get_primitive_emissivities().tolist() == [0.5]
    assert texts[0] == texts[1]


@pytest.mark.parametrize("name, request_of", [(EB, eb_request), (DYNAMIC, lambda: dynamic_request(active=(1,)))])
@pytest.mark.parametrize("passing", [0, 3])
def test_a_failed_submission_inside_the_closure_puts_the_scene_back(trace_vk, context, name, request_of, passing):
    # The emissivities are stored and the closure has published its
    # temperatures when the driver refuses a submission.
    scene = flat(trace_vk, context)
    scene.set_primitive_temperatures(np.array([285.0], np.float32))
    seam = importlib.import_module("_orvik_vulkan_seam")
    seam.fail_next_call(context, "vkQueueSubmit", VK_ERROR_OUT_OF_HOST_MEMORY, passing)
    with pytest.raises(RuntimeError, match="vkQueueSubmit"):
        run(trace_vk, name, scene, request_of())
    assert scene.get_primitive_temperatures().tolist() == [285.0]
    assert scene.get_primitive_emissivities().tolist() == []
    # The scene still runs, and as a fresh one does.
    again = run(trace_vk, name, scene, request_of())["payload"]
    fresh = run(trace_vk, name, flat(trace_vk, context), request_of())["payload"]
    np.testing.assert_array_equal(again["temperature"], fresh["temperature"])
