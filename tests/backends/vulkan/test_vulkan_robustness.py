"""Every Vulkan mode under failures half-way through a call, as one table.

A row is a mode: a tiny scene, the call, and what can go wrong in it. For
every row: a progress function that raises, an input refused after the
first uploads, a descriptor pool or a submission that the driver refuses
(armed through the context's test seam), and program files replaced by
garbage of the same size, each leave the scene usable: the same call then
returns what a fresh scene returns. A request that no storage binding could
address is refused before any dispatch. The refusals a mode orders first
come before the scene check every mode runs. Every test drops its scenes; they
share the process's context (scenes.shared_vulkan_context), so an object a
failure leaves behind shows when that context closes after the last test, or
after the test itself with ORVIK_VULKAN_FRESH_CONTEXTS=1. A mode joins by
adding its row.
"""

import dataclasses
import gc
import importlib
import pathlib
import shutil
import sys
from typing import Callable, Optional

import numpy as np
import pytest
import scenes
from backend_modules import vulkan_program_path
from leaf_transfer_requests import canopy_samples, vegetation_scene
from observation_canopies import TWO_BOXES, Canopy
from plant_requests import absorption_request, dynamic_request, eb_request, physiology_request, static_request
from scenes import LAMBERTIAN, NO_NORMALS, add_mesh, box, lambertian_ground, quad, requirements

VK_ERROR_OUT_OF_DEVICE_MEMORY = -2
VK_ERROR_OUT_OF_HOST_MEMORY = -1
HEIGHTS = np.array([-1.0, 1.0], np.float32)
LEAF_BOX_INSTANCE = 1  # vegetation_scene's box, after its ground


class ProgressStop(Exception):
    pass


def stop_at_first_report(done, total, elapsed_ms):
    raise ProgressStop


@dataclasses.dataclass
class Mode:
    name: str
    # The row's scene, made through scenes.new_scene; built unless
    # made_by_build.
    scene: Callable
    # The call: run(scene, progress) -> result, progress None for modes
    # without one; for a row without a scene run(module, context, program
    # directory).
    run: Callable
    takes_progress: bool = False
    # A call with an input that is refused after the first uploads, or None
    # when every refusal of the mode comes before them.
    refused_late: Optional[Callable] = None
    # A request above maxStorageBufferRange, given the scene, or None when
    # the mode splits any request into batches within the range.
    oversize: Optional[Callable] = None
    # Restores what oversize changed on the scene.
    restore: Optional[Callable] = None
    # The mode's program and descriptor pool are made by build().
    made_by_build: bool = False
    # The row has no scene.
    context_only: bool = False
    # What a refused call's message says, where the row's kernel names a
    # step rather than the call.
    refused_words: dict = dataclasses.field(default_factory=dict)
    # What the refusal of garbage program files says.
    garbage_words: str = r"\.spv"
    # A call the mode refuses by its own checks, with the error type and
    # message, or None for a row without a scene check.
    refused_first: Optional[tuple] = None
    # Sets the row's sensor (any valid one for a mode that does not read it).
    sensor: Optional[Callable] = None


# --- scenes ----------------------------------------------------------------------------------

CAMERA = np.array([1, 0, 0, 5, 0, 1, 0, 5, 0, 0, 1, 5, 0, 0, 0, 1], np.float32)


def ground(module, build=True):
    """The two-band Lambertian ground of the optical rows: a 4 x 4 camera
    over its 10 x 10 tile, repeated, with sun and sky."""
    return lambertian_ground(module, 0.3, size=4, extent=10.0, tiles=100, build=build)


def brf_ground(module):
    scene = lambertian_ground(module, 0.3, size=4, extent=10.0, build=False)
    scene.set_repetitive(0, 10.0, 10.0)
    scene.build()
    return scene


def energy_balance_triangle(module):
    scene = scenes.new_scene(module)
    v = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32)
    scene.add_instance(scene.add_mesh(v, NO_NORMALS, np.array([[0, 1, 2]], np.int32)), 0, 0, 0, 1)
    scene.add_material(0, 0)
    scene.set_thermal_mode(False, [550.0, 650.0])
    scene.build()
    scene.set_field_program_requirements(**requirements(workflow="energy_balance"))
    return scene


def lidar_ground(module):
    scene = scenes.new_scene(module)
    scene.set_num_bands(1)
    scene.upload_spectral_params(np.array([0.5], np.float32))
    scene.set_thermal_mode(False, [905.0])
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    add_mesh(scene, quad(-20, -20, 20, 20), normals=True)
    scene.set_field_program_requirements(**requirements())
    scene.build()
    return scene


def thermal_fields(module):
    """Two canopies of two domains, each with a thermal field: the image
    merges the fields, with one copy submission of their own."""
    canopy = Canopy(module, TWO_BOXES, samples=64, size=4)
    canopy.warm()
    return canopy.scene


def sif_scene(module):
    """No geometry: the SIF functions read only their requests (and the
    finalisation the requirements, which this scene meets)."""
    scene = scenes.new_scene(module)
    scene.set_field_program_requirements(**requirements(workflow="sif", models=8))
    return scene


# --- calls -----------------------------------------------------------------------------------

def module_of(scene):
    return sys.modules[type(scene).__module__]


SIF_PROCESS = {"absorbed_top": [[3.0, 1.0]], "absorbed_bottom": [[1.0, 1.0]], "material_ids": [0],
               "material_phi_f": [0.03], "selected_band_indices": [1]}
SIF_SOURCES = {"positions": [[0.25, 0.5, 0.5], [0.75, 0.5, 0.5]], "normals": [[0, 0, 1], [0, 1, 1]],
               "instance_ids": [0, 0], "grid_dims": [[2, 1, 1]], "source": [[1.0, 3.0]], "direct_source": [[0.5, 1.0]],
               "bounds_min": [[0, 0, 0]], "bounds_max": [[1, 1, 1]], "cell_stride": 3, "theta_bins": 2, "phi_bins": 2}
MESH_SIF = {"material_slots": [0, -1], "phi_f": [0.5, 0.5], "apar_top": [[2.0], [1.0]], "apar_bottom": [[1.0], [1.0]],
            "forward_matrices": [[[0.1]]], "backward_matrices": [[[0.3]]]}


def pulses(n=2):
    o = np.tile(np.array([0.0, 0.0, 10.0], np.float32), n)
    d = np.tile(np.array([0.0, 0.0, -1.0], np.float32), n)
    return o, d, np.zeros(n, np.float64)


WATER_REQUEST = {"air_path_m": 10.03, "water_depth_m": 5, "sample_depth_m": 2, "sample_thickness_m": 0.5,
                 "absorption": 0.05, "scattering": 0.1, "bottom_projected_response": 0.2}
SINGLE_BAND = dict(band_type=0, n_samples=4, sun_irradiance=800.0, sky_diffuse_radiance=50.0, sky_lw_radiance=0.0,
                   sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254, two_sided=True)
MULTIBAND = dict(n_bands=2, n_samples=4, sun_irradiance=np.float32([800, 400]),
                 sky_diffuse_radiance=np.float32([50, 20]), sun_dir_x=0.5, sun_dir_y=0.0, sun_dir_z=0.8660254,
                 two_sided=True)
DOWN_RAYS = (np.tile(np.float32([[5, 5, 1]]), (64, 1)) + np.linspace(0, 3, 64, dtype=np.float32)[:, None] *
             np.float32([1, 1, 0]), np.tile(np.float32([[0, 0, -1]]), (64, 1)))


def sensor(size):
    return lambda scene: scene.set_sensor(0, size, size, 10.0, 10.0, CAMERA)


def oversized_image(scene):
    sensor(4100)(scene)  # two bands of 4100 x 4100 floats: past 128 MiB
    return scene.simulate_backward(spp=1, max_depth=1)


def oversized_one_band_image(scene):
    scene.set_sensor(0, 6000, 6000, 8.0, 8.0, CAMERA)  # 6000 x 6000 floats: past 128 MiB
    return scene.simulate_backward(spp=1, max_depth=1)


def oversized_four_component(scene):
    sensor(3000)(scene)  # 3000 x 3000 x 4 fractions
    return scene.simulate_four_component(num_samples=1)


def spp_refused(s):
    return s.simulate_backward(spp=0)


# The image checks its sensor (second) before its samples (fifth).
SPP = (RuntimeError, "Vulkan optical prototype supports orthographic, perspective, pushbroom, and fisheye sensors")
VEGETATION_SENSOR = lambda s: s.set_sensor(0, 8, 8, 8.0, 8.0, scenes.down_camera())  # noqa: E731
SLAB_SENSOR = lambda s: s.set_sensor(0, 4, 4, 8.0, 8.0, scenes.down_camera())  # noqa: E731

MODES = [
    Mode("closest_hit", lambda m: ground(m, build=False), lambda s, p: s.trace_closest(*DOWN_RAYS),
         made_by_build=True),
    Mode("backward_image", ground, lambda s, p: s.simulate_backward(spp=32, max_depth=2, progress=p),
         takes_progress=True, oversize=oversized_image, restore=sensor(4), refused_first=(spp_refused, *SPP)),
    Mode("brf", brf_ground, lambda s, p: s.simulate_brf(np.float32([0, 0, 1, 0.3, 0, 1]), 512, max_depth=2, progress=p),
         takes_progress=True,
         refused_late=lambda s: s.simulate_brf(np.float32([0, 0, 1, 0, 0, 0]), 512, max_depth=2),
         refused_first=(lambda s: s.simulate_brf(np.float32([0, 0, 1]), 0), ValueError,
                        "Vulkan BRF photon count must be positive")),
    Mode("flux", ground, lambda s, p: s.simulate_flux(4, 4, 4000, 2, decompose=True, progress=p),
         takes_progress=True, oversize=lambda s: s.simulate_flux(3000, 3000, 100, 2),
         refused_first=(lambda s: s.simulate_flux(0, 4, 100, 2), ValueError,
                        "Vulkan flux grid dimensions must be positive")),
    Mode("radiation_field", ground,
         lambda s, p: s.simulate_forward_radiation(4, 4, HEIGHTS, 4000, 2, per_leaf=True, progress=p),
         takes_progress=True, oversize=lambda s: s.simulate_forward_radiation(3000, 3000, HEIGHTS, 100, 2),
         refused_first=(lambda s: s.simulate_forward_radiation(4, 4, HEIGHTS[:1], 100, 2), ValueError,
                        "Vulkan radiation-field grid is invalid")),
    Mode("energy_balance", energy_balance_triangle, lambda s, p: s.run_energy_balance_gpu(**SINGLE_BAND),
         refused_first=(lambda s: s.run_energy_balance_gpu(**dict(SINGLE_BAND, band_type=3)), ValueError,
                        "Vulkan energy balance band_type must be 0, 1 or 2")),
    Mode("energy_balance_multiband", energy_balance_triangle,
         lambda s, p: s.run_energy_balance_multiband_gpu(**MULTIBAND),
         refused_first=(lambda s: s.run_energy_balance_multiband_gpu(**dict(MULTIBAND, max_depth=-1)), ValueError,
                        "Vulkan energy balance max_depth must not be negative")),
    Mode("lidar_waveform", lidar_ground, lambda s, p: s.simulate_lidar(*pulses(), 2, beam_samples_per_dim=2),
         oversize=lambda s: s.simulate_lidar(*pulses(), 2, beam_samples_per_dim=1, range_resolution=1e-3,
                                             max_range=1e6),
         refused_first=(lambda s: s.simulate_lidar(*pulses(), 2, range_resolution=0.0), ValueError,
                        "Vulkan LiDAR range_resolution must be positive")),
    Mode("lidar_direct", lidar_ground, lambda s, p: s.simulate_lidar(*pulses(), 2, direct_mode=True),
         refused_first=(lambda s: s.simulate_lidar(*pulses(), 2, direct_mode=True, max_range=0.0), ValueError,
                        "Vulkan LiDAR max_range must exceed min_range")),
    Mode("four_component", ground, lambda s, p: s.simulate_four_component(num_samples=2),
         oversize=oversized_four_component, restore=sensor(4),
         refused_first=(lambda s: s.simulate_four_component(num_samples=0), ValueError,
                        "Vulkan FourComponent num_samples must be positive")),
    Mode("microwave", scenes.microwave_scene, lambda s, p: s.run_microwave_wavefront(**scenes.microwave_arguments()),
         refused_first=(lambda s: s.run_microwave_wavefront(**scenes.microwave_arguments(soil_count=-1)), ValueError,
                        "Vulkan microwave wavefront received invalid dimensions")),
    Mode("backward_vegetation", lambda m: scenes.vegetation_box(m, 1.0, reflectance=0.3, sun=1.0),
         lambda s, p: s.simulate_backward(spp=32, max_depth=2, progress=p), takes_progress=True,
         oversize=oversized_one_band_image, restore=VEGETATION_SENSOR, refused_first=(spp_refused, *SPP),
         sensor=VEGETATION_SENSOR),
    Mode("backward_homogeneous", scenes.absorbing_slab,
         lambda s, p: s.simulate_backward(spp=32, max_depth=2, progress=p), takes_progress=True,
         refused_first=(spp_refused, *SPP), sensor=SLAB_SENSOR),
    Mode("backward_thermal_fields", thermal_fields,
         lambda s, p: s.simulate_backward(spp=32, max_depth=2, progress=p), takes_progress=True,
         refused_first=(spp_refused, *SPP), sensor=SLAB_SENSOR),
    Mode("leaf_rrt", lambda m: vegetation_scene(m)[0],
         lambda s, p: s.run_turbid_leaf_rrt_gpu(**canopy_samples(16, LEAF_BOX_INSTANCE, 1, 4)),
         refused_first=(lambda s: s.run_turbid_leaf_rrt_gpu(**canopy_samples(16, LEAF_BOX_INSTANCE, 1, 0)),
                        ValueError, "Vulkan turbid leaf RRT rays_per_sample must be positive")),
    Mode("sif_process", sif_scene, lambda s, p: module_of(s).finalize_sif_process_vulkan(s, SIF_PROCESS)),
    Mode("sif_assembly", sif_scene, lambda s, p: module_of(s).assemble_sif_source_vulkan(s, SIF_SOURCES)),
    Mode("mesh_sif_assembly", sif_scene, lambda s, p: module_of(s).assemble_mesh_sif_source_vulkan(s, MESH_SIF)),
    # The plant processes read their requests only: a scene without geometry or requirements.
    Mode("physiology_solver", lambda m: scenes.new_scene(m),
         lambda s, p: module_of(s).solve_physiology_vulkan(s, physiology_request([{}, {}],
                                                                                 dynamic_energy_balance=True))),
    Mode("photosynthesis_static", lambda m: scenes.new_scene(m),
         lambda s, p: module_of(s).execute_photosynthesis_process_static_vulkan(s, static_request(elements=(0, -1)))),
    Mode("absorbed_par", lambda m: scenes.new_scene(m),
         lambda s, p: module_of(s).extract_absorbed_par_vulkan(s, absorption_request())),
    # The closures run on the scene's primitives: flat triangles under the sky, no requirements.
    Mode("energy_balance_process", lambda m: scenes.flat_scene(m),
         lambda s, p: module_of(s).execute_energy_balance_process_vulkan(s, eb_request(max_iterations=3))),
    Mode("photosynthesis_dynamic", lambda m: scenes.flat_scene(m, triangles=2),
         lambda s, p: module_of(s).execute_photosynthesis_process_dynamic_vulkan(
             s, dynamic_request(max_iterations=3))),
    Mode("water_kernel", None,
         lambda m, c, d: m._debug_homogeneous_water_lidar_vulkan(c, str(d / "homogeneous_water_lidar.spv"),
                                                                 WATER_REQUEST),
         context_only=True),
    Mode("turbid_weighted_reduction", lambda m: scenes.new_scene(m),
         lambda s, p: sys.modules[type(s).__module__]._test_turbid_weighted_reduction_vulkan(
             s, [10.0, 20.0, 30.0], [1.0, 1.0, 2.0]),
         refused_words={"vkCreateDescriptorPool": "Vulkan Turbid state: descriptor pool failed"},
         garbage_words="invalid Vulkan resident Turbid artifact 'turbid_state'"),
    Mode("turbid_sampling", None,
         lambda m, c, d: m._debug_turbid_samples_vulkan(c, m.VulkanSceneManager(c, str(d / "trace.spv")),
                                                        str(d / "turbid_sampling.spv"), scenes.turbid_box_request(),
                                                        "preview", 1, sample_budget=64),
         context_only=True),
]


def rows(predicate=lambda mode: True):
    return [pytest.param(m, id=m.name) for m in MODES if predicate(m)]


# --- harness ---------------------------------------------------------------------------------

TIMINGS = ("pipeline_create_jit_seconds", "dispatch_seconds", "pipeline_seconds")


def comparable(result):
    """The result without its timings, as nested plain values."""
    if isinstance(result, dict):
        return {k: comparable(v) for k, v in result.items() if k not in TIMINGS}
    if isinstance(result, (tuple, list)):
        return [comparable(v) for v in result]
    if isinstance(result, np.ndarray):
        return (result.dtype.str, result.shape, result.tobytes())
    return result


class Bench:
    """The shared context (let go by close()) and a copy of the program
    directory, whose files a test may replace; the rows' scenes are made on
    them through scenes.new_scene."""

    def __init__(self, trace_vk, directory, monkeypatch):
        self.module = trace_vk
        self.directory = directory
        # The rows' pipelines compile once for the whole table; the context
        # knows a replaced file by its bytes.
        self.context = scenes.shared_vulkan_context(trace_vk)
        self.scenes = []
        monkeypatch.setattr(scenes, "new_scene", self.new_scene)

    def new_scene(self, module, context=None):
        scene = module.VulkanSceneManager(self.context, str(self.directory / "trace.spv"))
        self.scenes.append(scene)
        return scene

    def make(self, mode, built=True):
        """The row's scene; a row whose program comes with the build gets
        an unbuilt one unless built."""
        if mode.context_only:
            return None
        scene = mode.scene(self.module)
        if mode.made_by_build and built:
            scene.build()
        return scene

    def run(self, mode, scene, progress=None):
        if mode.context_only:
            return mode.run(self.module, self.context, self.directory)
        return mode.run(scene, progress)

    def close(self):
        self.scenes.clear()
        self.context = None
        gc.collect()


@pytest.fixture(scope="module")
def programs(tmp_path_factory, _missing_device_reason):
    if _missing_device_reason:
        pytest.skip(_missing_device_reason)
    directory = tmp_path_factory.mktemp("programs")
    for f in pathlib.Path(vulkan_program_path()).parent.glob("*.spv"):
        shutil.copy(f, directory / f.name)
    return directory


@pytest.fixture(scope="module")
def references(trace_vk, programs):
    """What a fresh scene returns, per row, made once."""
    cache = {}

    def reference(mode):
        if mode.name not in cache:
            with pytest.MonkeyPatch.context() as patch:
                bench = Bench(trace_vk, programs, patch)
                cache[mode.name] = comparable(bench.run(mode, bench.make(mode)))
                bench.close()
        return cache[mode.name]

    return reference


@pytest.fixture
def bench(trace_vk, programs, monkeypatch, vulkan_device):
    b = Bench(trace_vk, programs, monkeypatch)
    yield b
    b.close()


@pytest.fixture(scope="module")
def seam():
    """The test-only module that arms the context's failure seam."""
    return importlib.import_module("_orvik_vulkan_seam")


# --- the table -------------------------------------------------------------------------------

@pytest.mark.parametrize("mode", rows(lambda m: m.takes_progress))
def test_a_raising_progress_function_leaves_the_scene_usable(bench, references, mode):
    scene = bench.make(mode)
    with pytest.raises(ProgressStop):
        bench.run(mode, scene, stop_at_first_report)
    assert comparable(bench.run(mode, scene)) == references(mode)


@pytest.mark.parametrize("mode", rows(lambda m: m.refused_late is not None))
def test_an_input_refused_after_the_first_uploads_leaves_the_scene_usable(bench, references, mode):
    scene = bench.make(mode)
    with pytest.raises(ValueError):
        mode.refused_late(scene)
    assert comparable(bench.run(mode, scene)) == references(mode)


@pytest.mark.parametrize("call, result", [("vkCreateDescriptorPool", VK_ERROR_OUT_OF_DEVICE_MEMORY),
                                          ("vkQueueSubmit", VK_ERROR_OUT_OF_HOST_MEMORY)])
@pytest.mark.parametrize("mode", rows())
def test_a_refused_vulkan_call_leaves_the_scene_usable(bench, references, seam, mode, call, result):
    at_build = mode.made_by_build and call == "vkCreateDescriptorPool"
    scene = bench.make(mode, built=not at_build)
    seam.fail_next_call(bench.context, call, result)
    with pytest.raises(RuntimeError, match=mode.refused_words.get(call, call)):
        scene.build() if at_build else bench.run(mode, scene)
    if at_build:
        scene.build()
    assert comparable(bench.run(mode, scene)) == references(mode)


@pytest.mark.parametrize("mode", rows())
def test_garbage_programs_raise_and_the_good_files_work_again(bench, programs, references, mode):
    """Every program file but the trace shader (for a row whose program
    comes with the build, that one too) turns into random bytes of its own
    size: the call raises a RuntimeError naming a program file, and runs
    once the files are back."""
    scene = bench.make(mode, built=False)
    saved = {}
    rng = np.random.default_rng(1)
    for f in sorted(programs.glob("*.spv")):
        if f.name == "trace.spv" and not mode.made_by_build:
            continue
        saved[f] = f.read_bytes()
        f.write_bytes(rng.integers(0, 256, len(saved[f]), dtype=np.uint8).tobytes())
    try:
        with pytest.raises(RuntimeError, match=mode.garbage_words):
            if mode.made_by_build:
                scene.build()
            bench.run(mode, scene)
    finally:
        for f, content in saved.items():
            f.write_bytes(content)
    if mode.made_by_build:
        scene.build()
    assert comparable(bench.run(mode, scene)) == references(mode)


@pytest.mark.parametrize("mode", rows(lambda m: m.oversize is not None))
def test_requests_beyond_a_storage_binding_are_refused_before_any_dispatch(bench, references, mode):
    scene = bench.make(mode)
    with pytest.raises((RuntimeError, ValueError, OverflowError), match="maxStorageBufferRange|exceeds"):
        mode.oversize(scene)
    if mode.restore:
        mode.restore(scene)
    assert comparable(bench.run(mode, scene)) == references(mode)


# The sensor types no camera model has: the scene check of every mode refuses them.
NOT_A_CAMERA = 2


@pytest.mark.parametrize("mode", rows(lambda m: m.refused_first is not None))
def test_a_modes_own_refusals_come_before_the_scene_check(bench, references, mode):
    """With a sensor the scene check refuses, the mode's own refusal still
    comes first, with its own type and text; the scene check then refuses
    the good call (the image modes, whose checks cover the sensor, with
    their own refusal), and with the sensor back the call runs as on a
    fresh scene."""
    scene = bench.make(mode)
    scene.set_sensor(NOT_A_CAMERA, 4, 4, 10.0, 10.0, CAMERA)
    call, error, message = mode.refused_first
    with pytest.raises(error) as refused:
        call(scene)
    assert str(refused.value) == message
    checks = "^(set_sensor: type 2 is not a camera model|Vulkan optical prototype supports|Vulkan FourComponent)"
    if mode.name != "brf":  # BRF sets a sensor of its own per direction
        with pytest.raises((ValueError, RuntimeError), match=checks):
            bench.run(mode, scene)
    (mode.sensor or sensor(4))(scene)
    assert comparable(bench.run(mode, scene)) == references(mode)


def test_the_image_and_the_flux_refuse_sensor_and_sun_with_their_own_texts(bench):
    scene = ground(bench.module)
    scene.set_sensor(NOT_A_CAMERA, 4, 4, 10.0, 10.0, CAMERA)
    with pytest.raises(RuntimeError) as refused:
        scene.simulate_backward(spp=1, max_depth=1)
    assert str(refused.value) == ("Vulkan optical prototype supports orthographic, perspective, pushbroom, and "
                                  "fisheye sensors")
    sensor(4)(scene)
    # The table holds 6 values: a sun at 5 runs one band past it.
    scene.set_emitter(0, scenes.sun_direction(30.0), 5)
    with pytest.raises(IndexError) as refused:
        scene.simulate_flux(4, 4, 100, 2)
    assert str(refused.value) == "Vulkan flux sun spectrum is invalid"
