"""Values that the one-argument sweep lets through but that reach an
allocation or a result: a sequence whose length lies, a zero-stride view
claiming billions of rows, a complex array, a second __init__, a NaN or an
infinity where a run reads it. Every case runs the same on each module (the
host-emulation build of _trace_nv in a child process, tests/test_hostile_values.py):
outcomes(module) returns {case: [outcome, message]}, the outcome "accepted"
or the exception's type name."""

import importlib
import math
import signal
import warnings

import numpy as np

import leaf_transfer_requests
import scenes
import textured_scenes
from backend_modules import Backend
from joint_requests import MESH, TERRAIN, element, joint_request
from plant_requests import dynamic_request, eb_request, physiology_request, static_request

# Far more rows than a device indexes, on one element of memory.
ZERO_STRIDE = np.broadcast_to(np.float32(500.0), (2**31 + 1,))
ZERO_STRIDE_ROWS = np.broadcast_to(np.float32(1.0), (2**31 + 1, 3))


class LyingSequence:
    """The given items behind a __len__ that claims 10^9: a reader that
    trusts the length reserves gigabytes."""

    def __init__(self, *items):
        self.items = list(items)

    def __len__(self):
        return 10**9

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


class Kit:
    """A module, its scenes and its entry points by what they do."""

    def __init__(self, module):
        self.m = module
        self.name = module.__name__
        self.backend = Backend(self.name)
        # The process's context: a context of its own would make every program again.
        self.context = scenes.shared_vulkan_context(module) if self.name == "_trace_vk" else None

    def ground(self, build=True):
        return scenes.lambertian_ground(self.m, 0.3, size=4, context=self.context, build=build)

    def function(self, prefix):
        """The module function whose name starts with prefix (its backend suffix differs)."""
        return getattr(self.m, next((n for n in dir(self.m) if n.startswith(prefix)), prefix))

    def image(self, scene, **settings):
        return self.backend.run("camera", scene, spp=1, max_depth=1, **settings)

    def lidar(self, scene, **settings):
        pulses = dict(pulse_origins=np.float32([5, 5, 5]), pulse_directions=np.float32([0, 0, -1]),
                      pulse_times=np.zeros(1), num_pulses=1, beam_samples_per_dim=1, max_range=10.0)
        pulses.update(settings)
        if self.name == "_trace_cpu":
            return self.m.simulate_lidar_cpu(scene, **pulses)
        if self.name == "_trace_vk":
            # The Vulkan module reads one physical wavelength per band.
            scene.set_thermal_mode(False, [550.0, 650.0])
            return scene.simulate_lidar(**pulses)
        return self.backend.simulator().simulate_lidar(scene, **pulses)

    def process(self, prefix, scene, request):
        if self.name == "_trace_nv":
            return self.function(prefix)(self.backend.simulator(), scene, request)
        return self.function(prefix)(scene, request)


def perspective(kit, fov):
    scene = kit.ground(build=False)
    scene.set_sensor(1, 4, 4, 0.0, 0.0, scenes.down_camera(), fov)
    scene.build()
    return kit.image(scene)


def measured_at(kit, height):
    scene = kit.ground()
    scene.set_measurement_plane(height)
    if kit.name == "_trace_vk":
        return scene.simulate_backward(spp=1, max_depth=1)
    return kit.backend.run("flux_map", scene, 2, 2, 100, 2)


def empty_table(kit):
    scene = scenes.new_scene(kit.m, kit.context)
    scene.set_num_bands(2)
    scenes.add_mesh(scene, scenes.quad(0, 0, 10, 10), normals=True)
    scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_sensor(0, 4, 4, 8.0, 8.0, scenes.down_camera())
    return kit.image(scenes.finish(scene, True, scenes.requirements(), True))


def mesh_normals(kit, normals):
    """A quad whose first vertex has the given normal."""
    v, i = scenes.quad(0, 0, 10, 10)
    n = scenes.vertex_normals(v, i)
    n[0] = normals
    return scenes.new_scene(kit.m, kit.context).add_mesh(v, n, i)


def thermal_mismatch(kit, run):
    """The two-band ground in thermal mode with nine wavelengths, then run(kit, scene)."""
    scene = kit.ground()
    scene.set_thermal_mode(True, [10000.0] * 9)
    return run(kit, scene)


def longwave(kit, scene):
    if kit.name == "_trace_vk":
        return scene.run_energy_balance_gpu(1, 4, 0.0, 0.0, 300.0, 0.0, 0.0, 1.0, True)
    if kit.name == "_trace_cpu":
        return kit.backend.run("energy_balance", scene, n_samples=4, band_type=1, sky_lw_radiance=300.0)
    return kit.backend.run("energy_balance", scene, band_type=1, n_samples=4, sky_lw_radiance=300.0)


def four_component(kit, scene):
    if kit.name == "_trace_nv":
        return kit.backend.simulator().simulate_four_component(scene, num_samples=4)
    if kit.name == "_trace_vk":
        return scene.simulate_four_component(num_samples=4)
    return kit.function("simulate_four_component")(scene, num_samples=4)


def second_init(kit):
    """(name, object, a second __init__ call) of each class the module constructs."""
    m = kit.m
    if kit.name == "_trace_cpu":
        scene = m.EmbreeSceneManager()
        return [("EmbreeSceneManager", scene, lambda: m.EmbreeSceneManager.__init__(scene, 5, "x", None)),
                ("EmbreeSceneManager, no arguments", scene, lambda: scene.__init__())]
    if kit.name == "_trace_vk":
        scene = kit.ground()
        return [("VulkanContext", kit.context, lambda: kit.context.__init__(99)),
                ("VulkanSceneManager", scene, lambda: scene.__init__(kit.context, "x"))]
    context = m.OptiXContext()
    scene = m.SceneManager(context)
    simulator = kit.backend.simulator()
    return [("OptiXContext", context, lambda: m.OptiXContext.__init__(context, 2**40, object())),
            ("SceneManager", scene, lambda: m.SceneManager.__init__(scene, context)),
            ("Simulator", simulator, lambda: m.Simulator.__init__(simulator, None, 5, 6))]


def unconstructed_scene(kit):
    cls = type(kit.ground(build=False))
    return cls.__new__(cls)


def state(target):
    """What a second __init__ would change: the device or the scene an object holds."""
    for getter in ("device_name", "num_instances"):
        if hasattr(target, getter):
            return getattr(target, getter)()
    return None


def spectrum(grid=(400.0, 500.0, 600.0), absorption=(0.1,), requested=(500.0,)):
    return grid, absorption, [0.2], [0.0], requested, 300.0


# A trunk of radius 0.2 m and length 10 m, and a loam, for the microwave models.
TRUNK = np.array([0.2, 10.0, 0.5, 293.15, 0.0, 0.0, 1.0], np.float32)
SOIL = np.array([0.3, 0.2, 0.25, 0, 0, 0, 0, 293.15, 293.15, 0.0, 0.01, 0], np.float32)


# The array arguments of _trace_nv's photon and microwave runs, by the
# argument of the same role on _trace_vk's runs.
VK_MICROWAVE_TABLES = ["origins", "directions", "material_map", "passive_soil_table", "active_soil_table",
                       "smooth_soil_table", "vegetation_parameters", "trunk_parameters", "trunk_response_table",
                       "trunk_dihedral_scattering", "dihedral_ground_table", "lut_info", "mueller_lut", "cosine_cdf",
                       "azimuth_cdf"]
VK_MICROWAVE_NAMES = {"mw_soil_params": "passive_soil_table", "mw_veg_params": "vegetation_parameters",
                      "mw_trunk_params": "trunk_parameters", "material_map": "material_map",
                      "mw_veg_mueller_luts": "mueller_lut"}
ZERO_STRIDE_INDICES = np.broadcast_to(np.int32(0), (2**31 + 1,))
CROWN = [0.5, 0.0, 300.0, 0.0, 0.0, 0.0, 0.0, 0.0]


def forward(kit, **arrays):
    """A forward photon run on the ground with the given arrays (_trace_vk
    reads BRF directions in its BRF run)."""
    scene = kit.ground()
    if kit.name == "_trace_vk":
        if "brf_directions" in arrays:
            return scene.simulate_brf(arrays["brf_directions"], 100)
        return scene.simulate_forward_radiation(1, 1, arrays["layer_heights"], 100, 2)
    arrays.setdefault("layer_heights", np.float32([0.0, 1.0]))
    return kit.backend.run("forward_brf", scene, num_photons=100, num_bands=2, **arrays)


def microwave(kit, name, values):
    """A passive microwave run on the ground with the table `name` (as
    _trace_nv names it) given as values; _trace_cpu has no microwave run."""
    scene = kit.ground()
    if kit.name == "_trace_vk":
        tables = dict.fromkeys(VK_MICROWAVE_TABLES, np.zeros(0, np.float32))
        tables[VK_MICROWAVE_NAMES[name]] = values[0][0] if name == "mw_veg_mueller_luts" else values
        return scene.run_microwave_wavefront(False, 1, 260.0, 0.0, 1, 1, 0, 5, **tables)
    arguments = {name: values}
    if name == "mw_veg_mueller_luts":
        arguments["mw_veg_params"] = [CROWN]
    return kit.backend.simulator().simulate_microwave(scene, spp=1, **arguments)


# (case, call on a Kit). A case that builds a scene builds a fresh one.
CASES = [
    # Sequences read by iteration, never by what __len__ claims.
    ("spectrum, lying grid",
     lambda k: k.m._compile_homogeneous_spectrum(*spectrum(grid=LyingSequence(400.0, 500.0, 600.0)))),
    ("spectrum, zero-stride requested",
     lambda k: k.m._compile_homogeneous_spectrum(*spectrum(requested=ZERO_STRIDE))),
    ("spectrum, complex absorption",
     lambda k: k.m._compile_homogeneous_spectrum(*spectrum(absorption=np.array([0.1 + 1j])))),
    ("region stack, lying crossings", lambda k: k.m._medium_region_stack_transitions(LyingSequence((1, 2, 0.5)))),
    ("region stack, zero-stride crossings", lambda k: k.m._medium_region_stack_transitions(ZERO_STRIDE_ROWS)),
    ("weighted reduction, lying values",
     lambda k: k.function("_test_turbid_weighted_reduction")(k.ground(), LyingSequence(1.0, 2.0), [1.0, 1.0])),
    ("weighted reduction, complex weights",
     lambda k: k.function("_test_turbid_weighted_reduction")(k.ground(), [1.0, 2.0], np.array([1.0, 1j]))),
    ("weighted reduction, zero-stride values",
     lambda k: k.function("_test_turbid_weighted_reduction")(k.ground(), ZERO_STRIDE, [1.0])),
    ("texture validity, lying",
     lambda k: k.ground().add_texture2d(1, 1, 1, np.float32([0.5]), np.float32([500]), 0, 0, 0, 0.0,
                                        validity=LyingSequence(1))),
    ("texture validity, lying, RGB", lambda k: k.ground().add_rgb_texture2d(
        1, 1, np.float32([0.5, 0.5, 0.5]), False, *textured_scenes.rgb_model(), 0, 0, 0, 0.0,
        validity=LyingSequence(1))),
    # A device named as a program file, read until memory runs out.
    ("water LiDAR artifact, /dev/zero",
     lambda k: k.function("_debug_homogeneous_water_lidar_optix")(k.m.OptiXContext(), "/dev/zero", {})),
    # A query or a run that reads a NaN or an infinity.
    ("trace_closest, t_max NaN", lambda k: k.ground().trace_closest(np.zeros((1, 3), np.float32),
                                                                   np.float32([[0, 0, -1]]), t_max=math.nan)),
    ("trace_closest, t_max -inf", lambda k: k.ground().trace_closest(np.zeros((1, 3), np.float32),
                                                                    np.float32([[0, 0, -1]]), t_max=-math.inf)),
    ("trace_closest, t_min NaN", lambda k: k.ground().trace_closest(np.zeros((1, 3), np.float32),
                                                                   np.float32([[0, 0, -1]]), t_min=math.nan)),
    ("free path, infinite distance sample",
     lambda k: k.ground().sample_combined_free_path(np.zeros(0, np.int32), np.float32([0, 0, 1]), -math.inf, 0.5)),
    ("lidar, infinite pulse energy", lambda k: k.lidar(k.ground(), pulse_energy=math.inf)),
    ("lidar, infinite sensor area", lambda k: k.lidar(k.ground(), sensor_area=math.inf)),
    ("lidar, negative pulse energy", lambda k: k.lidar(k.ground(), pulse_energy=-1.0)),
    # Vertex normals that give a shading frame no direction.
    ("mesh, NaN normal", lambda k: mesh_normals(k, [0.0, math.nan, 1.0])),
    ("mesh, infinite normal", lambda k: mesh_normals(k, [math.inf, 0.0, 1.0])),
    ("mesh, zero normal", lambda k: mesh_normals(k, [0.0, 0.0, 0.0])),
    # Every run reads the scene's settings, whichever launch it is.
    ("thermal, 9 wavelengths on 2 bands, energy balance", lambda k: thermal_mismatch(k, longwave)),
    ("thermal, 9 wavelengths on 2 bands, four-component", lambda k: thermal_mismatch(k, four_component)),
    ("perspective, fov 0", lambda k: perspective(k, 0.0)),
    ("perspective, fov 720", lambda k: perspective(k, 720.0)),
    ("perspective, fov 180", lambda k: perspective(k, 180.0)),
    ("image, empty spectral table", empty_table),
    ("flux, NaN measurement plane", lambda k: measured_at(k, math.nan)),
    ("image, max_depth 0", lambda k: k.backend.run("camera", k.ground(), spp=1, max_depth=0)),
    ("image, max_depth -1", lambda k: k.backend.run("camera", k.ground(), spp=1, max_depth=-1)),
    ("energy-balance process, precomputed_shortwave 2",
     lambda k: k.process("execute_energy_balance_process", k.ground(), eb_request(precomputed_shortwave=2))),
    ("passive source contract, unconstructed scene",
     lambda k: k.function("_test_passive_source_contract")(unconstructed_scene(k), 0, 1.0, 0.0, 0.0)),
    # Model functions: a non-finite input never becomes a NaN result.
    ("microwave trunk, NaN frequency", lambda k: k.m._evaluate_microwave_trunk(math.nan, TRUNK, [1.0])),
    ("microwave trunk, infinite frequency", lambda k: k.m._evaluate_microwave_trunk(math.inf, TRUNK, [1.0])),
    ("microwave trunk-ground, 2 Hz",
     lambda k: k.m._evaluate_microwave_trunk_ground(2.0, SOIL, TRUNK, [[0.8, 0.0, -0.6]], [[0.6, 0.0, -0.8]],
                                                    [[0.0, 0.0, 1.0]])),
    ("microwave soil reflectivity, infinite cosine",
     lambda k: k.m._evaluate_microwave_soil_reflectivity(1.4e9, SOIL, [math.inf])),
    ("SRF, NaN value", lambda k: k.m._integrate_srf(np.array([math.nan, 1.0, 1.0, 1.0], np.float32),
                                                     [400.0, 500.0, 600.0, 700.0], [[450.0, 650.0]], [[1.0, 1.0]])),
    ("region stack, NaN value", lambda k: k.m._medium_region_stack_transitions([(1, 2, math.nan)])),
    ("LiDAR surface event, NaN cosine", lambda k: k.m._classify_lidar_surface_event(True, math.nan)),
    # Every array argument of a run is refused by its size before it is
    # copied or converted.
    ("forward, zero-stride layer heights", lambda k: forward(k, layer_heights=ZERO_STRIDE)),
    ("forward, zero-stride BRF directions", lambda k: forward(k, brf_directions=ZERO_STRIDE, num_brf_dirs=1)),
    ("microwave run, zero-stride soil", lambda k: microwave(k, "mw_soil_params", ZERO_STRIDE_ROWS)),
    ("microwave run, zero-stride vegetation", lambda k: microwave(k, "mw_veg_params", ZERO_STRIDE_ROWS)),
    ("microwave run, zero-stride trunks", lambda k: microwave(k, "mw_trunk_params", ZERO_STRIDE_ROWS)),
    ("microwave run, zero-stride material map", lambda k: microwave(k, "material_map", ZERO_STRIDE_INDICES)),
    ("microwave run, zero-stride Mueller table",
     lambda k: microwave(k, "mw_veg_mueller_luts", [(ZERO_STRIDE, [1.0], [1.0])])),
    # The image checks the scene's settings as every other run does.
    ("image, thermal, 9 wavelengths on 2 bands", lambda k: thermal_mismatch(k, Kit.image)),
]

# --- Camera transforms, stored instance transforms, process domains ---

IDENTITY_3X4 = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])


def refused_keeping(scene, change, state, use):
    """change(scene), which must raise: the refusal must leave state(scene)
    as it was and the scene usable by use(scene); the refusal is the outcome."""
    before = state(scene)
    try:
        change(scene)
    except Exception:
        if state(scene) != before:
            raise AssertionError("the refusal changed the scene") from None
        use(scene)
        raise


def lit(kit, scene):
    if not np.mean(kit.image(scene)["payload"]) > 0:
        raise AssertionError("the image is black")


def camera(kit, transform):
    """The ground's camera replaced by transform: every such camera imaged
    black; the camera kept images the ground after."""
    return refused_keeping(kit.ground(), lambda s: s.set_sensor(0, 4, 4, 8.0, 8.0, transform),
                           lambda s: s.is_built(), lambda s: lit(kit, s))


def stored_nan_transform(kit, query):
    """The ground's instance given a NaN transform (which the CPU took into
    its areas and, after a refit, answered with misses), then query(kit,
    scene); once the transform is mended and refitted the query answers."""
    def mended(scene):
        scene.update_instance_transform(0, IDENTITY_3X4)
        scene.refit_ias()
        query(kit, scene)

    scene = kit.ground()
    scene.update_instance_transform(0, np.full(12, np.nan, np.float32))
    return refused_keeping(scene, lambda s: query(kit, s), lambda s: s.n_primitives(), mended)


def energy_balance(kit, scene, sun_dir):
    x, y, z = sun_dir
    if kit.name == "_trace_vk":
        # The Vulkan module reads one physical wavelength per band.
        scene.set_thermal_mode(False, [550.0, 650.0])
        return scene.run_energy_balance_gpu(0, 4, 800.0, 50.0, 0.0, x, y, z, True)
    return kit.backend.run("energy_balance", scene, band_type=0, n_samples=4, sun_irradiance=[800.0]
                           if kit.name == "_trace_cpu" else 800.0, sun_dir_x=x, sun_dir_y=y, sun_dir_z=z)


def process_ground(kit):
    """The ground with the per-primitive arrays the device energy balance reads."""
    scene = kit.ground(build=False)
    scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


def process_domain(kit, prefix, bad, good):
    """The process refuses request bad on the ground and then runs good."""
    return refused_keeping(process_ground(kit), lambda s: kit.process(prefix, s, bad), lambda s: s.geometry_build_revision(),
                           lambda s: kit.process(prefix, s, good))


CASES += [
    # A camera of any shape imaged black, reported as success.
    ("camera, empty transform", lambda k: camera(k, np.zeros(0, np.float32))),
    ("camera, 3 values", lambda k: camera(k, np.ones(3, np.float32))),
    ("camera, 17 values", lambda k: camera(k, np.append(scenes.down_camera(), 1.0))),
    ("camera, 16 zeros", lambda k: camera(k, np.zeros(16, np.float32))),
    ("camera, scaled by 1e30", lambda k: camera(k, scenes.down_camera() * 1e30)),
    ("camera, first three rows scaled by 1e30",
     lambda k: camera(k, np.where(np.arange(16) < 12, scenes.down_camera() * 1e30, scenes.down_camera()))),
    # Queries read a stored NaN transform as the runs do.
    ("stored NaN transform, primitive areas", lambda k: stored_nan_transform(k, lambda k, s: s.get_primitive_areas())),
    ("stored NaN transform, primitive normals",
     lambda k: stored_nan_transform(k, lambda k, s: s.get_primitive_normals())),
    ("stored NaN transform, aabb", lambda k: stored_nan_transform(k, lambda k, s: s.aabb())),
    ("stored NaN transform, max_height", lambda k: stored_nan_transform(k, lambda k, s: s.max_height())),
    ("trace_closest, stored NaN transform", lambda k: stored_nan_transform(
        k, lambda k, s: s.trace_closest(np.float32([[5, 5, 5]]), np.float32([[0, 0, -1]])))),
    # Process inputs outside their domain.
    ("dynamic photosynthesis, sunlit_fraction 7",
     lambda k: process_domain(k, "execute_photosynthesis_process_dynamic",
                              dynamic_request(sunlit_fraction=np.full(2, 7.0)), dynamic_request())),
    ("static photosynthesis, material_ids -2",
     lambda k: process_domain(k, "execute_photosynthesis_process_static", static_request(elements=(-2,)),
                              static_request())),
    # More CO2 than the whole of the air: closed stomata took it up as if open.
    ("static photosynthesis, CO2 1e22",
     lambda k: process_domain(k, "execute_photosynthesis_process_static", static_request(co2=1e22),
                              static_request())),
    ("dynamic photosynthesis, CO2 1e22",
     lambda k: process_domain(k, "execute_photosynthesis_process_dynamic", dynamic_request(co2=1e22),
                              dynamic_request())),
    ("energy balance, zero sun direction", lambda k: refused_keeping(
        process_ground(k), lambda s: energy_balance(k, s, (0.0, 0.0, 0.0)), lambda s: s.geometry_build_revision(),
        lambda s: energy_balance(k, s, (0.0, 0.0, 1.0)))),
    ("energy-balance process, zero sun direction",
     lambda k: process_domain(k, "execute_energy_balance_process", eb_request(2, sun_dir_z=0.0), eb_request(2))),
]


# The launches of _trace_nv against the values its twins refuse, on each
# module that has the call: run(kit, scene, **values) refused, the scene as
# it was and run(kit, scene) working after.
def refused_run(kit, scene, run, **values):
    return refused_keeping(scene, lambda s: run(kit, s, **values), lambda s: s.geometry_build_revision(),
                           lambda s: run(kit, s))


def single_band(kit, scene, **values):
    args = dict(band_type=0, n_samples=2, sun_irradiance=500.0, sky_diffuse_radiance=50.0, sky_lw_radiance=0.0,
                sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0)
    args.update(values)
    if kit.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0, 650.0])
        return scene.run_energy_balance_gpu(**args, two_sided=True)
    return kit.backend.run("energy_balance", scene, **args)


def radiation_field(kit, scene, sun=(500.0, 500.0), sky=(50.0, 50.0)):
    args = dict(n_samples=2, sun_irradiance=np.float32(sun), sky_diffuse_radiance=np.float32(sky),
                sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=1.0, two_sided=True)
    if kit.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0, 650.0])
        return scene.run_energy_balance_multiband_gpu(2, **args)
    return kit.backend.run("radiation_field", scene, 2, **args)


def leaf_transfer(kit, **values):
    """Two leaf samples in the vegetation box, the first with the normal
    `normal` when given."""
    scene, instance = leaf_transfer_requests.vegetation_scene(kit.m, context=kit.context)

    def run(kit, scene, normal=(0.0, 0.0, 1.0), **values):
        args = leaf_transfer_requests.canopy_samples(2, instance, 1, 2)
        args["normals"][0] = normal
        args.update(values)
        if kit.name == "_trace_vk":
            return scene.run_turbid_leaf_rrt_gpu(**args)
        if kit.name == "_trace_cpu":
            return kit.m.run_turbid_leaf_rrt_cpu(scene, **args)
        return kit.backend.simulator().run_turbid_leaf_rrt(scene, **args)

    return refused_run(kit, scene, run, **values)


def flux(kit, scene, **values):
    args = dict(num_photons=100, num_bands=2, prob_sun=1.0)
    args.update(values)
    if kit.name == "_trace_vk":
        return scene.simulate_flux(2, 2, **args)
    return kit.backend.run("flux_map", scene, 2, 2, **args)


def forward_grid(kit, scene, **values):
    args = dict(nx=2, ny=2, layer_heights=np.float32([0, 1]), num_photons=100, num_bands=2)
    args.update(values)
    if kit.name == "_trace_vk":
        return scene.simulate_forward_radiation(**args)
    return kit.backend.run("forward_brf", scene, **args)


def four_component_terrain(kit, scene, terrain_instance_id=-1):
    if kit.name == "_trace_nv":
        return kit.backend.simulator().simulate_four_component(scene, 1, terrain_instance_id)
    if kit.name == "_trace_vk":
        return scene.simulate_four_component(num_samples=1, terrain_instance_id=terrain_instance_id)
    return kit.function("simulate_four_component")(scene, num_samples=1, terrain_instance_id=terrain_instance_id)


def microwave_image(kit, scene, **values):
    """The passive microwave image of the ground as one soil (a Simulator launch)."""
    args = dict(spp=1, max_depth=1, mw_soil_params=SOIL[None], material_map=np.int32([0]))
    args.update(values)
    return kit.backend.simulator().simulate_microwave(scene, **args)


def microwave_atmosphere(kit, scene, air_temperature=293.0, atm_tau=0.01):
    """The microwave image under the given atmosphere; on _trace_vk its
    wavefront, which takes the same two."""
    if kit.name == "_trace_vk":
        tables = dict.fromkeys(VK_MICROWAVE_TABLES, np.zeros(0, np.float32))
        tables.update(origins=np.zeros((0, 4), np.float32), directions=np.zeros((0, 4), np.float32))
        return scene.run_microwave_wavefront(False, 1, air_temperature, atm_tau, 1, 1, 0, 5, **tables)
    return microwave_image(kit, scene, air_temperature=air_temperature, atm_tau=atm_tau)


def microwave_crown(kit, scene, tables=None):
    """The microwave image with a crown of the given Mueller tables (none: the
    image of the ground); on _trace_vk the wavefront of one downward ray,
    the crown's Mueller, cosine and azimuth tables of one entry each."""
    if kit.name != "_trace_vk":
        if tables is None:
            return microwave_image(kit, scene)
        return microwave_image(kit, scene, mw_soil_params=np.zeros(0, np.float32), mw_veg_params=[CROWN],
                               mw_veg_mueller_luts=tables)
    mueller, cosine, azimuth = (np.asarray(t, np.float32).ravel() for t in (tables or mueller_table(0.01))[0])
    zeros = lambda k: np.zeros(k, np.float32)  # noqa: E731
    return scene.run_microwave_wavefront(
        False, 1, 260.0, 0.0, 1, 1, 0, 2, origins=np.float32([[5, 5, 10, 0]]), directions=np.float32([[0, 0, -1, 0]]),
        material_map=np.int32([0]), passive_soil_table=zeros(8), active_soil_table=zeros(8),
        smooth_soil_table=zeros(4), vegetation_parameters=np.float32(CROWN), trunk_parameters=zeros(0),
        trunk_response_table=zeros(0), trunk_dihedral_scattering=zeros(0), dihedral_ground_table=zeros(4),
        lut_info=np.uint32([0, 0, 0, 1, 1, 1, 0, 0]), mueller_lut=mueller, cosine_cdf=cosine, azimuth_cdf=azimuth)


def mueller_table(value, cosine=1.0, azimuth=1.0):
    return [(np.full((1, 1, 1, 4, 4), value, np.float32), np.full(1, cosine, np.float32),
             np.full(1, azimuth, np.float32))]


def lidar(kit, scene, **values):
    return kit.lidar(scene, **values)


CASES += [
    ("energy balance, NaN sky radiance",
     lambda k: refused_run(k, process_ground(k), single_band, sky_diffuse_radiance=math.nan)),
    ("energy balance, infinite sky radiance",
     lambda k: refused_run(k, process_ground(k), single_band, sky_diffuse_radiance=math.inf)),
    ("energy balance, infinite sun irradiance",
     lambda k: refused_run(k, process_ground(k), single_band, sun_irradiance=math.inf)),
    ("energy balance, NaN sun direction", lambda k: refused_run(k, process_ground(k), single_band, sun_dir_x=math.nan)),
    ("energy balance, band_type -1", lambda k: refused_run(k, process_ground(k), single_band, band_type=-1)),
    ("radiation field, NaN sun", lambda k: refused_run(k, process_ground(k), radiation_field, sun=(math.nan, 500.0))),
    ("radiation field, infinite sun",
     lambda k: refused_run(k, process_ground(k), radiation_field, sun=(500.0, math.inf))),
    ("radiation field, NaN sky", lambda k: refused_run(k, process_ground(k), radiation_field, sky=(50.0, math.nan))),
    ("radiation field, infinite sky",
     lambda k: refused_run(k, process_ground(k), radiation_field, sky=(math.inf, 50.0))),
    ("leaf transfer, NaN normal", lambda k: leaf_transfer(k, normal=(0.0, math.nan, 1.0))),
    ("leaf transfer, infinite normal", lambda k: leaf_transfer(k, normal=(math.inf, 0.0, 1.0))),
    ("leaf transfer, NaN sun direction", lambda k: leaf_transfer(k, sun_dir_x=math.nan)),
    ("flux, num_bands -1", lambda k: refused_run(k, k.ground(), flux, num_bands=-1)),
    ("flux, NaN prob_sun", lambda k: refused_run(k, k.ground(), flux, prob_sun=math.nan)),
    ("forward grid, NaN prob_sun", lambda k: refused_run(k, k.ground(), forward_grid, prob_sun=math.nan)),
    ("forward grid, NaN layer height",
     lambda k: refused_run(k, k.ground(), forward_grid, layer_heights=np.float32([math.nan, 1]))),
    ("forward grid, terrain_instance_id -1000",
     lambda k: refused_run(k, k.ground(), forward_grid, terrain_instance_id=-1000)),
    ("four-component, terrain_instance_id -1000",
     lambda k: refused_run(k, k.ground(), four_component_terrain, terrain_instance_id=-1000)),
    ("microwave image, NaN air temperature",
     lambda k: refused_run(k, k.ground(), microwave_atmosphere, air_temperature=math.nan)),
    ("microwave image, infinite air temperature",
     lambda k: refused_run(k, k.ground(), microwave_atmosphere, air_temperature=math.inf)),
    ("microwave image, NaN atm_tau", lambda k: refused_run(k, k.ground(), microwave_atmosphere, atm_tau=math.nan)),
    ("microwave image, NaN soil parameter",
     lambda k: refused_run(k, k.ground(), microwave_image, mw_soil_params=np.float32([[math.nan, *SOIL[1:]]]))),
    ("microwave image, NaN Mueller table",
     lambda k: refused_run(k, k.ground(), microwave_crown, tables=mueller_table(math.nan))),
    ("microwave image, NaN Mueller cosine table",
     lambda k: refused_run(k, k.ground(), microwave_crown, tables=mueller_table(0.01, cosine=math.nan))),
    ("microwave image, NaN Mueller azimuth table",
     lambda k: refused_run(k, k.ground(), microwave_crown, tables=mueller_table(0.01, azimuth=math.nan))),
    ("lidar, NaN pulse origin",
     lambda k: refused_run(k, k.ground(), lidar, pulse_origins=np.float32([5, math.nan, 5]))),
    ("lidar, NaN beam half-angle", lambda k: refused_run(k, k.ground(), lidar, beam_half_angle_rad=math.nan)),
]

# Runs that must be accepted, and what they must give.
FINITE_CASES = [
    ("lidar, pulse_fwhm_ns 1e-30", lambda k: k.lidar(k.ground(), pulse_fwhm_ns=1e-30)["waveform"]),
    ("perspective, fov 90", lambda k: perspective(k, 90.0)["payload"]),
]


def outcome(call):
    try:
        with warnings.catch_warnings():
            # A conversion that drops data silently is a fault, not a warning.
            warnings.simplefilter("error", np.exceptions.ComplexWarning)
            call()
    except Exception as error:  # noqa: BLE001 - the type is the outcome
        return [type(error).__name__, str(error)]
    return ["accepted", ""]


def outcomes(module):
    kit = Kit(module)
    result = {name: outcome(lambda: call(kit)) for name, call in CASES}
    for name, call in FINITE_CASES:
        try:
            values = np.asarray(call(kit))
            result[name] = ["finite" if np.all(np.isfinite(values)) else "not finite", ""]
        except Exception as error:  # noqa: BLE001
            result[name] = [type(error).__name__, str(error)]
    for name, target, call in second_init(kit):
        before = state(target)
        result["second __init__, " + name] = outcome(call)
        if state(target) != before:
            result["second __init__, " + name] = ["changed", ""]
    return result


# --- Long sequences read item by item ---

# Items of a sequence that the bindings read one by one: twice the items
# between two of their looks for Ctrl-C (2^16), a few hundredths of a second
# of reading; 10^8 would be seconds and gigabytes.
LONG_SEQUENCE = 2**17
LONG_VALUES = np.broadcast_to(np.float32(1.0), (LONG_SEQUENCE,))

# (case, call(kit, scene)): each reads a long sequence argument item by item
# before any native work.
ITEM_BY_ITEM_READS = [
    ("weighted reduction, zero-stride values",
     lambda k, s: k.function("_test_turbid_weighted_reduction")(s, LONG_VALUES, [1.0])),
    ("weighted reduction, zero-stride weights",
     lambda k, s: k.function("_test_turbid_weighted_reduction")(s, [1.0], LONG_VALUES)),
    ("thermal-mode wavelengths", lambda k, s: s.set_thermal_mode(False, [550.0] * LONG_SEQUENCE)),
    ("image output names", lambda k, s: k.image(s, outputs=["radiance"] * LONG_SEQUENCE)),
]


def interrupted_reads(module):
    """{case: [outcome, looks, passes]} of ITEM_BY_ITEM_READS, each called
    with the interrupt seam making a Ctrl-C at the call's first look for one:
    the outcome ("accepted" or the exception's type name), the looks made
    and the passes of native work started."""
    seam = importlib.import_module("_orvik_interrupt_seam")
    kit = Kit(module)
    # Short calls first make the programs and the Simulator, whose waits
    # would look for Ctrl-C too.
    kit.image(kit.ground())
    kit.function("_test_turbid_weighted_reduction")(kit.ground(), [1.0], [1.0])
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    result = {}
    try:
        for name, call in ITEM_BY_ITEM_READS:
            scene = kit.ground()
            seam.reset()
            seam.interrupt_at_poll(1)
            try:
                call(kit, scene)
                outcome = "accepted"
            except BaseException as error:  # noqa: BLE001
                outcome = type(error).__name__
            result[name] = [outcome, seam.polls(), seam.passes_started()]
            seam.reset()
    finally:
        signal.signal(signal.SIGINT, previous)
    return result


# --- Directions of any length, finite values that overflow a result, LiDAR beam ranges ---

def numbers(result):
    """Every number of a run's result, in one flat array (dicts by key, the
    execution record left out)."""
    if isinstance(result, dict):
        return np.concatenate([numbers(result[k]) for k in sorted(result) if not str(k).startswith("_")] or [[]])
    if isinstance(result, (list, tuple)):
        return np.concatenate([numbers(v) for v in result] or [[]])
    values = np.asarray(result)
    return values.ravel().astype(np.float64) if values.dtype.kind in "fiub" else np.zeros(0)


def as_unit(run, direction, unit):
    """run(direction) against run(unit): the outcome "accepted" only when
    both give the same numbers (to float rounding)."""
    given, expected = numbers(run(direction)), numbers(run(unit))
    if given.shape != expected.shape or not np.allclose(given, expected, rtol=1e-5, atol=0.0):
        raise AssertionError(f"{direction} gives {given[:8]}, its unit direction {expected[:8]}")


def ground_lidar(kit, direction, **settings):
    """A pulse fired from 10 m above the ground along direction: its waveform
    and points (the ground's return at z = 0.025 for a downward unit)."""
    result = kit.lidar(kit.ground(), pulse_origins=np.float32([5, 5, 10]), pulse_directions=np.float32(direction),
                       max_range=20.0, **settings)
    ground = np.asarray(result["points"]).reshape(-1, 8)[:, 2]
    expected = 0.0 if settings.get("direct_mode") else 0.025  # the hit, or the middle of its range bin
    if not np.allclose(ground[:1], [expected], atol=1e-4):
        raise AssertionError(f"the ground's return lies at z = {ground[:1]}")
    return {k: result[k] for k in ("waveform", "points", "num_returns") if k in result}


def sun_run(run, make):
    """run(kit, scene, sun_dir_x=..., ...) on a fresh scene make(kit) for a direction."""
    return lambda k, d: run(k, make(k), sun_dir_x=d[0], sun_dir_y=d[1], sun_dir_z=d[2])


def radiation_field_sun(kit, scene, sun_dir_x, sun_dir_y, sun_dir_z):
    args = dict(n_samples=2, sun_irradiance=np.float32([500, 500]), sky_diffuse_radiance=np.float32([50, 50]),
                sun_dir_x=sun_dir_x, sun_dir_y=sun_dir_y, sun_dir_z=sun_dir_z, two_sided=True)
    if kit.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0, 650.0])
        return scene.run_energy_balance_multiband_gpu(2, **args)
    return kit.backend.run("radiation_field", scene, 2, **args)


def leaf_transfer_sun(kit, sun_dir_x, sun_dir_y, sun_dir_z):
    scene, instance = leaf_transfer_requests.vegetation_scene(kit.m, context=kit.context)
    args = leaf_transfer_requests.canopy_samples(2, instance, 1, 2)
    args.update(sun_dir_x=sun_dir_x, sun_dir_y=sun_dir_y, sun_dir_z=sun_dir_z)
    if kit.name == "_trace_vk":
        return scene.run_turbid_leaf_rrt_gpu(**args)
    if kit.name == "_trace_cpu":
        return kit.m.run_turbid_leaf_rrt_cpu(scene, **args)
    return kit.backend.simulator().run_turbid_leaf_rrt(scene, **args)


def energy_balance_process_sun(kit, direction):
    """The energy-balance process tracing its shortwave under a sun of that direction."""
    scene = process_ground(kit)
    if kit.name == "_trace_vk":
        scene.set_thermal_mode(False, [550.0, 650.0])
    x, y, z = direction
    request = eb_request(2, precomputed_shortwave=False, sw_direct=800.0, sun_dir_x=x, sun_dir_y=y, sun_dir_z=z)
    return kit.process("execute_energy_balance_process", scene, request)


def emitter_image(kit, direction):
    scene = kit.ground(build=False)
    scene.set_emitter(0, np.float32(direction), 2)
    scene.build()
    return kit.image(scene)["payload"]


def refused_setting(kit, change):
    """change(scene) on the lit ground, which must raise and leave it lit."""
    return refused_keeping(kit.ground(), change, lambda s: s.is_built(), lambda s: lit(kit, s))


def tiny_tile(kit, size):
    """The ground repeated in a size x size tile, imaged: every such tile
    imaged zeros as success; a sound tile set after images the ground."""
    def use(scene):
        scene.set_repetitive(4, 10.0, 10.0)
        lit(kit, scene)

    def change(scene):
        scene.set_repetitive(4, size, size)
        kit.image(scene)

    return refused_keeping(kit.ground(), change, lambda s: s.is_built(), use)


def sensor_flux(kit, width):
    """The flux map of the ground seen by an orthographic sensor `width` wide."""
    scene = kit.ground(build=False)
    scene.set_sensor(0, 4, 4, width, width, scenes.down_camera())
    scene.build()
    return numbers(flux(kit, scene))


def stretched_instance(kit, query):
    """The ground's instance scaled by 3e38 (a finite transform whose world
    geometry overflows), then query(kit, scene); mended, the query answers."""
    def mended(scene):
        scene.update_instance_transform(0, IDENTITY_3X4)
        scene.refit_ias()
        query(kit, scene)

    scene = kit.ground()
    scene.update_instance_transform(0, IDENTITY_3X4 * np.float32(3e38))
    scene.refit_ias()
    return refused_keeping(scene, lambda s: query(kit, s), lambda s: s.n_primitives(), mended)


def singular_instance(kit, query):
    """The ground's instance with a zero linear part, which flattens its mesh
    to a point, then query(kit, scene); mended, the query answers."""
    def mended(scene):
        scene.update_instance_transform(0, IDENTITY_3X4)
        scene.refit_ias()
        query(kit, scene)

    scene = kit.ground()
    scene.update_instance_transform(0, np.zeros(12, np.float32))
    scene.refit_ias()
    return refused_keeping(scene, lambda s: query(kit, s), lambda s: s.n_primitives(), mended)


def checked_finite(values):
    if not np.all(np.isfinite(values)):
        raise AssertionError("a finite input gave a non-finite result")


DOWN, FORTY_FIVE = (0.0, 0.0, -1.0), (1.0, 0.0, 1.0)
SINGLE_BAND_SUN = sun_run(single_band, process_ground)
RADIATION_FIELD_SUN = sun_run(radiation_field_sun, process_ground)

CASES += [
    # A pulse direction of any length traces its unit direction.
    *((f"lidar direction, {label}", lambda k, d=d: as_unit(lambda d: ground_lidar(k, d), d, DOWN))
      for label, d in (("[0, 0, -2]", (0, 0, -2)), ("[0, 0, -0.5]", (0, 0, -0.5)), ("[0, 0, -1e19]", (0, 0, -1e19)),
                       ("[0, 0, -1e-19]", (0, 0, -1e-19)), ("[0, 0, -1e20]", (0, 0, -1e20)))),
    ("lidar direction, direct mode, [0, 0, -2]",
     lambda k: as_unit(lambda d: ground_lidar(k, d, direct_mode=True), (0, 0, -2), DOWN)),
    ("lidar direction, zero", lambda k: refused_run(k, k.ground(), lidar, pulse_directions=np.float32([0, 0, 0]))),
    # A sun direction of any length is the sun of its unit direction.
    *((f"sun direction {label}, {mode}", lambda k, d=d, run=run: as_unit(lambda d: run(k, d), d, FORTY_FIVE))
      for label, d in (("[1e20, 0, 1e20]", (1e20, 0, 1e20)), ("[3e38, 0, 3e38]", (3e38, 0, 3e38)),
                       ("[1e-23, 0, 1e-23]", (1e-23, 0, 1e-23)))
      for mode, run in (("energy balance", SINGLE_BAND_SUN), ("radiation field", RADIATION_FIELD_SUN),
                        ("leaf transfer", lambda k, d: leaf_transfer_sun(k, *d)),
                        ("emitter", emitter_image))),
    ("sun direction, energy-balance process",
     lambda k: as_unit(lambda d: energy_balance_process_sun(k, d), (1e20, 0, 1e20), FORTY_FIVE)),
    ("emitter, zero direction", lambda k: refused_setting(k, lambda s: s.set_emitter(0, np.zeros(3, np.float32), 2))),
    ("emitter, NaN direction",
     lambda k: refused_setting(k, lambda s: s.set_emitter(0, np.float32([0, math.nan, 1]), 2))),
    ("emitter update, zero direction",
     lambda k: refused_setting(k, lambda s: s.update_emitter_direction(np.zeros(3, np.float32)))),
    ("Hosek-Wilkie sun, zero", lambda k: refused_setting(k, lambda s: s.set_hw_sky(4, 0.0, 0.0, 0.0))),
    ("Hosek-Wilkie sun, NaN", lambda k: refused_setting(k, lambda s: s.set_hw_sky(4, math.nan, 0.0, 1.0))),
    # Finite values whose results would overflow.
    ("energy balance, sky radiance 3e38",
     lambda k: refused_run(k, process_ground(k), single_band, sky_diffuse_radiance=3e38)),
    ("energy balance, sun irradiance 3e38",
     lambda k: refused_run(k, process_ground(k), single_band, sun_irradiance=3e38)),
    ("radiation field, sky radiance 3e38",
     lambda k: refused_run(k, process_ground(k), radiation_field, sky=(50.0, 3e38))),
    ("radiation field, sun irradiance 3e38",
     lambda k: refused_run(k, process_ground(k), radiation_field, sun=(3e38, 500.0))),
    ("flux, orthographic sensor 1e38 wide", lambda k: checked_finite(sensor_flux(k, 1e38))),
    # A tile narrower than the float spacing at the scene's coordinates
    # holds no position of it.
    ("image, tile 1e-45", lambda k: tiny_tile(k, 1e-45)),
    ("image, tile 1e-30", lambda k: tiny_tile(k, 1e-30)),
    ("instance transform 3e38, primitive areas",
     lambda k: stretched_instance(k, lambda k, s: checked_finite(s.get_primitive_areas()))),
    ("instance transform 3e38, image", lambda k: stretched_instance(k, lambda k, s: lit(k, s))),
    ("trace_closest, instance transform 3e38", lambda k: stretched_instance(
        k, lambda k, s: checked_finite(s.trace_closest(np.float32([[5, 5, 5]]), np.float32([[0, 0, -1]]))["t"]))),
    ("singular instance transform, primitive areas",
     lambda k: singular_instance(k, lambda k, s: checked_finite(s.get_primitive_areas()))),
    ("singular instance transform, image", lambda k: singular_instance(k, lambda k, s: lit(k, s))),
    # LiDAR beam settings outside their range.
    *((f"lidar, beam_half_angle_rad {v}", lambda k, v=v: refused_run(k, k.ground(), lidar, beam_half_angle_rad=v))
      for v in (-1.0, 1.6, 4.0)),
    *((f"lidar, peak_threshold {v}", lambda k, v=v: refused_run(k, k.ground(), lidar, peak_threshold=v))
      for v in (math.nan, math.inf, -1.0)),
]


# --- Mistakes a newcomer makes, refused naming the argument at fault ---

def solve_physiology(kit, request):
    scene = kit.backend.simulator() if kit.name == "_trace_nv" else process_ground(kit)
    return kit.function("solve_physiology")(scene, request)


def physiology_rows(n, bad_row, **bad):
    """n elements, element bad_row with the values of bad."""
    return [bad if i == bad_row else {} for i in range(n)]


CASES += [
    ("named, LiDAR origins as (N, 3) rows",
     lambda k: refused_run(k, k.ground(), lidar, pulse_origins=np.float32([[5, 5, 5]]))),
    ("named, physiology co2 1e7",
     lambda k: solve_physiology(k, physiology_request(physiology_rows(4, 3, co2=1e7)))),
    ("named, physiology emissivity 1.5", lambda k: solve_physiology(
        k, physiology_request(physiology_rows(2, 1, emissivity=1.5), dynamic_energy_balance=True))),
    ("named, energy balance emissivity 1.5", lambda k: process_domain(
        k, "execute_energy_balance_process", eb_request(2, material_emissivity=[1.5]), eb_request(2))),
    ("named, survey schema_revision 1.0", lambda k: k.m.compile_lidar_survey({"schema_revision": 1.0})),
    ("named, emitter direction a scalar",
     lambda k: refused_setting(k, lambda s: s.set_emitter(0, np.float32(0.5), 2))),
    ("named, spectral table 2-D", lambda k: refused_setting(k, lambda s: s.upload_spectral_params(
        np.zeros((2, 3), np.float32)))),
    ("named, SIF source theta_bins 1.5", lambda k: k.function("assemble_sif_source")(
        k.backend.simulator() if k.name == "_trace_nv" else k.ground(), dict(
        positions=[[0.25, 0.5, 0.5]], normals=[[0.0, 0.0, 1.0]], instance_ids=[0], grid_dims=[[1, 1, 1]],
        source=[[1.0]], direct_source=[[0.5]], bounds_min=[[0.0, 0.0, 0.0]], bounds_max=[[1.0, 1.0, 1.0]],
        cell_stride=1, theta_bins=1.5, phi_bins=1))),
]
