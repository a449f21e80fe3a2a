"""The parity table: every callable that more than one module offers, called
with the same hostile values of each of its arguments on every module that
has the argument (tests/test_parity_table.py compares them; the
host-emulation build of _trace_nv runs its rows in a child process).

TWINS is the list: per twin, each module's callable (a label as
hostile_sweep.callables() names it), a valid call on a small scene in
canonical argument names, and the module's name for each canonical argument
where it differs. Rows are made from the kinds of the arguments, never
written by hand: for every integer -1 and 0 (and a value past a limit that
is checked before any work); for every float NaN, +-inf, -1, 0, -0, single
precision's smallest subnormal, 1e30 and its largest finite value; for every
float array one NaN, +inf or -inf; for every direction besides zero, two
components, and the direction scaled by 2, 1e-20 and 1e20, whose result must
be the valid call's on each module; for instance transforms and scales the
valid one scaled by 1e-3 and 1e3 and one anisotropic transform; and for a
request dictionary the rows of its scalar numbers.
outcomes(module) returns {twin: {row: [outcome, message, digest]}} with the
outcome "accepted" or the exception's type name and, for an accepted row, a
digest of its result ({key: [shape, sum, all zero]})."""

import math
import pathlib
import re
import threading
import warnings

import numpy as np

import hostile_sweep
import joint_requests
import leaf_transfer_requests
import scenes
import turbid_chain
from plant_requests import absorption_request, dynamic_request, eb_request, physiology_request, static_request
from sif_requests import finalize_request

MODULES = ("_trace_cpu", "_trace_vk", "_trace_nv")

# Callables with a twin elsewhere that the table leaves out: the test, debug
# and fault-injection seams, which inspect or break a module on purpose and
# have no user-facing argument contract,
EXCLUDED_PREFIXES = hostile_sweep.FAULT_INJECTION + ("_debug_",)
# and these, by name.
EXCLUDED = {
    # The device contexts are each backend's own (a Vulkan or a CUDA device).
    "ctx.__init__", "ctx.device_name", "ctx.total_vram_mb",
    # Constructors: the scene managers' take each backend's own context.
    "__init__",
}


class Twin:
    """One callable as the modules offer it.

    calls: {module: label}; valid(kit, scene): the valid call, {canonical
    argument: value}; scene(kit): the scene it runs on (None: no scene);
    names: {canonical: {module: the module's argument name}}; observe(kit,
    scene, result): what a row is judged by (a setter's effect), default the
    result; compare: whether accepted results must agree in their numbers
    (False where the modules return different products); atol: {result
    key: absolute tolerance} of values that an iteration leaves within its
    own tolerance; by_position: every argument is given by position (the
    callable takes no keywords); messages: refusals must also carry the
    same message on every module."""

    def __init__(self, name, calls, valid, scene=None, names=None, observe=None, compare=True, atol=None,
                 by_position=False, messages=False):
        self.name = name
        self.calls = calls
        self.valid = valid
        self.scene = scene
        self.names = names or {}
        self.observe = observe
        self.compare = compare
        self.atol = atol or {}
        self.by_position = by_position
        self.messages = messages


# --- scenes --------------------------------------------------------------------------------

class Kit:
    """A module with its scenes, its Simulator (_trace_nv) and its callables by label."""

    def __init__(self, module):
        self.m = module
        self.name = module.__name__
        self._simulator = None
        self._context = None
        self.labels = {label: (function, owner) for label, function, owner, prop in hostile_sweep.callables(module)
                       if not prop}

    def context(self):
        if self._context is None:
            self._context = (self.m.OptiXContext() if self.name == "_trace_nv"
                             else scenes.shared_vulkan_context(self.m) if self.name == "_trace_vk" else None)
        return self._context

    def simulator(self):
        if self._simulator is None:
            programs = pathlib.Path(self.m.__file__).parent / "_trace_nv_programs"
            self._simulator = self.m.Simulator(self.context(), str(programs))
        return self._simulator

    def new_scene(self):
        return scenes.new_scene(self.m, self.context())

    def optical(self, scene):
        """The Vulkan runs read one physical wavelength per band."""
        if self.name == "_trace_vk":
            scene.set_thermal_mode(False, [550.0, 650.0])
        return scene

    def image(self, scene):
        if not scene.is_built():
            scene.build()
        if self.name == "_trace_cpu":
            return self.m.simulate_cpu(scene, spp=1, max_depth=1)["payload"]
        if self.name == "_trace_vk":
            return scene.simulate_backward(spp=1, max_depth=1)["payload"]
        return self.simulator().simulate(scene, spp=1, max_depth=1)["payload"]


def ground(kit, build=True):
    """The 10 x 10 Lambertian ground of two bands under sun and sky, with its
    per-primitive arrays (the energy balance and processes read them)."""
    scene = scenes.lambertian_ground(kit.m, 0.3, size=4, context=kit.context(), build=False)
    scene.set_populate_primitive_soa(True)
    if build:
        scene.build()
    return scene


def unbuilt_ground(kit):
    return ground(kit, build=False)


def vegetation(kit):
    scene, instance = leaf_transfer_requests.vegetation_scene(kit.m, context=kit.context())
    kit.instance = instance
    return scene


def media_ground(kit):
    """The ground with one optical turbid medium of spherical leaves on its material."""
    scene = ground(kit, build=False)
    scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_optical_turbid_media(np.float32([1.0]), np.int32([0]), np.int32([1]), np.float32([0.1]),
                                   np.int32([-1, 0]))
    scene.set_field_program_requirements(**scenes.requirements(domains=3))
    scene.build()
    return scene


def media_ready(kit):
    """The unbuilt ground with a second material for a medium and the media's domain."""
    scene = ground(kit, build=False)
    scene.add_material(scenes.LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_field_program_requirements(**scenes.requirements(domains=3))
    return scene


def unbuilt_media(kit):
    """media_ready with one medium and a homogeneous block at offset 6."""
    scene = media_ready(kit)
    scene.upload_spectral_params(np.float32([0.3, 0.3, 1000, 500, 20, 10] + [0.1, 0.4, 0.6, 0.0] * 2))
    scene.set_optical_turbid_media(np.float32([0.0]), np.int32([0]), np.int32([1]), np.float32([0.0]),
                                   np.int32([-1, 0]))
    return scene


def sky_table_ground(kit):
    """The unbuilt ground whose spectral table holds a directional sky's
    1024 values at offset 6."""
    scene = ground(kit, build=False)
    scene.upload_spectral_params(np.float32([0.3, 0.3, 1000, 500, 20, 10] + [10.0] * 1024))
    return scene


def textured_ground(kit):
    """The unbuilt ground of the texture tests (one wavelength per band)."""
    import textured_scenes
    scene = textured_scenes.ground_scene(kit.m, kit.context(), size=4)
    scene.set_field_program_requirements(**scenes.requirements())
    return scene


def bound_texture(kit, scene):
    import textured_scenes
    texture = scene.add_texture2d(2, 2, 2, textured_scenes.QUADRANTS.ravel(), np.float32([500, 600]), 1, 0, 0, 0.0,
                                  world_to_texel=textured_scenes.HALVES)
    scene.set_field_program_requirements(**textured_scenes.texture_record())
    return dict(material_id=0, quantity=textured_scenes.FRONT_REFLECTANCE, resource_id=texture, fallback_kind=0,
                fallback_value=0.0)


def sif_scene(kit):
    scene = kit.new_scene()
    scene.set_field_program_requirements(**scenes.requirements(workflow="sif", models=8))
    return scene


def rebuilt(kit, scene, result):
    """A geometry change, judged by the built scene's areas and bounds."""
    scene.build()
    return {"areas": scene.get_primitive_areas(), "aabb": scene.aabb(), "result": result}


def placed(kit, scene, result):
    """An instance change, judged by the built scene's areas and bounds and
    by a one-sample image, which traces through the transform."""
    return dict(rebuilt(kit, scene, result), image=kit.image(scene))


def imaged(kit, scene, result):
    """A change of what the image sees, judged by a one-sample image."""
    return {"image": kit.image(scene), "result": result}


# --- valid calls ---------------------------------------------------------------------------

QUAD = scenes.quad(0, 0, 10, 10)
IDENTITY_3X4 = np.float32([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0])
SUN = [float(v) for v in scenes.sun_direction(30.0)]
SOIL = np.array([0.3, 0.2, 0.25, 0, 0, 0, 0, 293.15, 293.15, 0.0, 0.01, 0], np.float32)
TRUNK = np.array([0.2, 10.0, 0.5, 293.15, 0.0, 0.0, 1.0], np.float32)


def none(kit, scene):
    return {}


def mesh(kit, scene):
    v, i = QUAD
    return dict(vertices=v, normals=scenes.vertex_normals(v, i), indices=i, material_id=0)


def texture(kit, scene):
    return dict(width=1, height=1, channels=1, values=np.float32([0.5]), wavelengths=np.float32([500.0]), mapping=0,
                filter=0, wrap=0, outside_spectral_value=0.0)


def rgb_texture(kit, scene):
    import textured_scenes
    scale, data = textured_scenes.rgb_model()
    return dict(width=1, height=1, values=np.float32([0.5, 0.5, 0.5]), decode_srgb=False, model_scale=scale,
                model_data=data, mapping=0, filter=0, wrap=0, outside_spectral_value=0.0)


def sensor(kit, scene):
    return dict(type=0, width=4, height=4, ortho_w=8.0, ortho_h=8.0, camera_transform=scenes.down_camera(), fov=60.0,
                projection_type=0)


def sif_spectra(kit, scene):
    return dict(spectra=np.full(2 * scene.n_primitives(), 0.1, np.float32), n_sif_bands=2)


def sif_sided(kit, scene):
    n = scene.n_primitives()
    return dict(normal_face=np.full(2 * n, 0.1, np.float32), reverse_face=np.full(2 * n, 0.1, np.float32),
                n_sif_bands=2)


def fluorescence_state(kit, scene):
    n = scene.n_primitives()
    return dict(normal_face=np.full(2 * n, 0.1, np.float32), reverse_face=np.full(2 * n, 0.1, np.float32),
                n_sif_bands=2, apar=np.full(n, 100.0, np.float32), n_apar_bands=1,
                absorption_partition=np.full(n, 0.5, np.float32), fluorescence_yield=np.full(n, 0.01, np.float32),
                matrix_set_id=0)


def turbid_thermal_state(kit, scene):
    n = scene.num_instances()
    return dict(temperature_sunlit=np.full(n, 300.0, np.float32), temperature_shaded=np.full(n, 295.0, np.float32),
                sunlit_fraction=np.full(n, 0.5, np.float32), emissivity=np.full(n, 0.97, np.float32))


def sif_source_fields(kit, scene):
    n = scene.num_instances()
    return dict(spatial_spectra=np.full(n * 2, 0.1, np.float32), orientation_spectra=np.full(n * 2, 0.1, np.float32),
                joint_spectra=np.full(n * 2, 0.1, np.float32), direct_joint_spectra=np.full(n * 2, 0.1, np.float32),
                bounds_min=np.zeros((n, 3), np.float32), bounds_max=np.full((n, 3), 10.0, np.float32),
                grid_dims=np.ones((n, 3), np.int32), n_sif_bands=2, spatial_cell_stride=1, orientation_theta_bins=1,
                orientation_phi_bins=1)


def flux(kit, scene):
    return dict(nx=2, ny=2, num_photons=100, num_bands=2)


def forward(kit, scene):
    args = dict(nx=2, ny=2, layer_heights=np.float32([0.0, 1.0]), num_photons=100, num_bands=2)
    if kit.name != "_trace_vk":
        args.update(brf_directions=np.float32([0.0, 0.0, 1.0]), num_brf_dirs=1)
    return args


def forward_per_leaf(kit, scene):
    return dict(forward(kit, scene), per_leaf=True, terrain_instance_id=0)


def single_band(kit, scene):
    kit.optical(scene)
    return dict(band_type=0, n_samples=2, sun_irradiance=500.0, sky_diffuse_radiance=50.0, sky_lw_radiance=0.0,
                sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2], two_sided=True)


def multiband(kit, scene):
    kit.optical(scene)
    return dict(n_bands=2, n_samples=2, max_depth=2, sun_irradiance=np.float32([500, 400]),
                sky_diffuse_radiance=np.float32([50, 40]), sun_dir_x=SUN[0], sun_dir_y=SUN[1], sun_dir_z=SUN[2],
                two_sided=True)


def leaf_transfer(kit, scene):
    args = leaf_transfer_requests.canopy_samples(2, kit.instance, 1, 16)
    args["max_depth"] = 2
    return args


def lidar(kit, scene):
    kit.optical(scene)
    return dict(pulse_origins=np.float32([5, 5, 5]), pulse_directions=np.float32([0, 0, -1]), pulse_times=np.zeros(1),
                num_pulses=1, beam_samples_per_dim=1, max_range=10.0)


def microwave(kit, scene):
    """The passive microwave run of the ground as one soil: the Vulkan
    wavefront of one downward ray, the OptiX image."""
    if kit.name == "_trace_vk":
        zeros = lambda k: np.zeros(k, np.float32)  # noqa: E731
        return dict(active_mode=False, max_depth=1, air_temperature=260.0, atmosphere_tau=0.01, soil_count=1,
                    vegetation_count=1, trunk_count=0, response_table_size=2, origins=np.float32([[5, 5, 10, 0]]),
                    directions=np.float32([[0, 0, -1, 0]]), material_map=np.int32([0]),
                    passive_soil_table=np.tile(np.float32([250.0, 240.0, 0.1, 0.2]), 2),
                    active_soil_table=np.tile(np.float32([0.1, 0.01, 0.01, 0.2]), 2), smooth_soil_table=zeros(4),
                    vegetation_parameters=np.float32([0.5, 0, 300, 0, 0, 0, 0, 0]), trunk_parameters=zeros(0),
                    trunk_response_table=zeros(0), trunk_dihedral_scattering=zeros(0),
                    dihedral_ground_table=zeros(4), lut_info=np.uint32([0, 0, 0, 1, 1, 1, 0, 0]),
                    mueller_lut=np.full(16, 0.01, np.float32), cosine_cdf=np.float32([1.0]),
                    azimuth_cdf=np.float32([1.0]))
    return dict(spp=1, max_depth=1, air_temperature=260.0, atmosphere_tau=0.01, mw_soil_params=SOIL[None],
                material_map=np.int32([0]))


def active_microwave(kit, scene):
    args = microwave(kit, scene)
    if kit.name == "_trace_vk":
        args["active_mode"] = True
    return args


def source_request(kit, scene):
    return {"request": {"positions": [[0.25, 0.5, 0.5], [0.75, 0.5, 0.5]], "normals": [[0.0, 0.0, 1.0]] * 2,
                        "instance_ids": [0, 0], "grid_dims": [[2, 1, 1]], "source": [[1.0, 3.0]],
                        "direct_source": [[0.5, 1.5]], "bounds_min": [[0.0, 0.0, 0.0]],
                        "bounds_max": [[1.0, 1.0, 1.0]], "cell_stride": 2, "theta_bins": 1, "phi_bins": 1}}


def mesh_source_request(kit, scene):
    return {"request": {"material_slots": [0], "phi_f": [0.5], "apar_top": [[2.0]], "apar_bottom": [[1.0]],
                        "forward_matrices": [[[0.1]]], "backward_matrices": [[[0.3]]]}}


def request(make, *args, **kwargs):
    return lambda kit, scene: {"request": make(*args, **kwargs)}


def fixed(**args):
    return lambda kit, scene: dict(args)


# --- the Turbid chain and the joint run ----------------------------------------------------

TURBID_SAMPLING = dict(turbid_chain.SAMPLING, sample_budget=48)
TURBID_BUDGET = 10**7


def turbid_program(kit):
    """The path of the module's Turbid sampling program (the CPU samples on the host)."""
    folder = pathlib.Path(kit.m.__file__).parent
    return {"_trace_vk": str(folder / "_trace_vk_shaders" / "turbid_sampling.spv"),
            "_trace_nv": str(folder / "_trace_nv_programs" / "turbid_sampling.ptx")}.get(kit.name)


def stage(kit, scene, name, *args):
    """A Turbid stage of the module, its context, Simulator and scene first."""
    function = getattr(kit.m, f"{name}_{turbid_chain.module_suffix(kit.m)}")
    _, params = parameters(kit, function.__name__)
    given = {"scene": scene, "simulator": kit.simulator() if kit.name == "_trace_nv" else None,
             "context": kit.context()}
    fixtures = [given[f] for f in map(fixture_of, (a for _, a, _ in params)) if f is not None]
    return function(*fixtures, *args)


def turbid_box(kit):
    scene = turbid_chain.box_scene(kit.m, build=False, context=kit.context())
    scene.set_thermal_mode(False, list(turbid_chain.WAVELENGTHS))
    scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


def turbid(depth):
    """The box scene run to a depth of the chain (0: no domain, 1: a domain of
    one owner, 2: its radiation, 3: its static physiology), its ids and
    tokens on the kit."""
    def make(kit):
        scene = turbid_box(kit)
        kit.turbid = chain = {}
        if depth >= 1:
            # A batch build: the fields need the scene relations it gives.
            program = [turbid_program(kit)] if kit.name != "_trace_cpu" else []
            described = turbid_domains(kit, scene)["descriptions"]
            chain["domain"] = stage(kit, scene, "_build_turbid_domains", *program, described)[0]["domain_id"]
        if depth >= 2:
            chain["radiation"] = stage(kit, scene, "_execute_turbid_radiation_field", chain["domain"],
                                       turbid_chain.radiation_request(rays_per_sample=2))["state_token"]
        if depth >= 3:
            request = turbid_chain.static_physiology_request(chain["radiation"])
            chain["physiology"] = stage(kit, scene, "_execute_turbid_static_physiology", chain["domain"],
                                        request)["state_token"]
        return scene
    return make


def turbid_domain_request(kit, scene):
    v, t = scenes.box((1, 1, 0), (9, 9, 2))
    return dict(artifact=turbid_program(kit), config=dict(TURBID_SAMPLING),
                request=scenes.turbid_box_request(components=[turbid_chain.component()], vertices=v, triangles=t))


def turbid_domains(kit, scene):
    args = turbid_domain_request(kit, scene)
    return dict(artifact=args["artifact"], descriptions=[{"config": args["config"], "request": args["request"]}])


def turbid_state(kit, scene):
    samples = getattr(kit.m, "_debug_turbid_domain_samples_" + turbid_chain.module_suffix(kit.m))
    n = len(samples(scene, kit.turbid["domain"])["sample_id"])
    return dict(domain_id=kit.turbid["domain"], state=scenes.random_turbid_state(n, values=(250.0, 330.0)))


def turbid_field(kit):
    """turbid(3) with a field of its physiology state, and its first sample
    (a lookup finds it in the field wherever the draw put it)."""
    scene = turbid(3)(kit)
    kit.turbid["field"] = stage(kit, scene, "_build_turbid_field", kit.turbid["physiology"],
                                {"source": "temperature", "direct": "absorbed_sw_direct", "diffuse": "apar"},
                                TURBID_BUDGET)
    samples = stage(kit, scene, "_debug_turbid_domain_samples", kit.turbid["domain"])
    kit.turbid["sample"] = (samples["position"][:1].astype(np.float32), samples["normal"][:1].astype(np.float32))
    return scene


def turbid_lookup(kit, scene):
    position, normal = kit.turbid["sample"]
    return dict(token=kit.turbid["field"], positions=position, normals=normal, kind="source")


def turbid_token(key, **more):
    return lambda kit, scene: dict(token=kit.turbid[key], **more)


def turbid_sif_source(kit, scene):
    return dict(token=kit.turbid["physiology"], emission=np.float32([740.0, 760.0]),
                excitation=np.float32([550.0, 650.0]), forward=np.float32([[1.0, 0.5], [0.2, 0.3]]),
                backward=np.float32([[0.4, 0.1], [0.7, 0.2]]), override=0.5, budget=TURBID_BUDGET)


def turbid_thermal_source(kit, scene):
    return dict(token=kit.turbid["physiology"], wavelengths=np.float32([10000.0, 11000.0]),
                emissivity=np.float32([0.97]), budget=TURBID_BUDGET)


def turbid_request(make, token=None):
    """A stage request on the chain's domain, over the token of that stage when given."""
    def valid(kit, scene):
        return dict(domain_id=kit.turbid["domain"],
                    request=make(kit.turbid[token]) if token is not None else make())
    return valid


def joint_scene(kit):
    """The joint tests' leaves over a ground, with the instance tables _trace_nv's run reads."""
    scene = joint_requests.leaves_over_ground(kit.m, kit.context(), build=False)
    scene.set_populate_primitive_soa(True)
    scene.build()
    return scene


# The stages' argument names by canonical name: the scene, then these.
TURBID_FIELD = {"token": "state_token", "budget": "memory_budget"}
TURBID_SIF = {"token": "state_token", "emission": "emission_wavelengths", "excitation": "excitation_wavelengths",
              "forward": "forward_sif_matrix", "backward": "backward_sif_matrix", "override": "static_yield_override",
              "budget": "memory_budget"}
TURBID_THERMAL = {"token": "state_token", "budget": "memory_budget"}


def positional(names, modules=MODULES):
    return {canonical: {m: name for m in modules} for canonical, name in names.items()}


# Names the modules give one argument.
TRANSFORM = {"transform": {"_trace_cpu": "xform", "_trace_nv": "xform"}}
INSTANCE_ID = {"instance_id": {"_trace_cpu": "id", "_trace_nv": "id"}}


def same(label, modules=MODULES):
    """A scene-manager method of the same name on each module."""
    classes = {"_trace_cpu": "EmbreeSceneManager", "_trace_vk": "VulkanSceneManager", "_trace_nv": "SceneManager"}
    return {m: f"{classes[m]}.{label}" for m in modules}


def suffixed(name, modules=MODULES, suffixes=("cpu", "vulkan", "optix")):
    return {m: f"{name}_{s}" for m, s in zip(MODULES, suffixes) if m in modules}


SUFFIXES = ("embree", "vulkan", "optix")


def model(name):
    return {m: name for m in MODULES}


GETTERS = ["aabb", "band_wavelengths", "geometry_build_revision", "get_instance_primitive_offsets",
           "get_primitive_areas", "get_primitive_mat_ids", "get_primitive_normals", "get_primitive_temperatures",
           "has_gpu_meshes", "has_meshes", "instance_triangle_counts", "is_built", "is_populate_primitive_soa",
           "material_medium_ids", "max_height", "min_height", "n_primitives", "num_instances",
           "num_optical_turbid_media", "thermal_mode", "total_triangles"]
# Getters the CPU and Vulkan scene managers have and SceneManager has not.
CPU_VK_GETTERS = ["get_primitive_emissivities", "primitive_geometry", "repetitive_config", "sensor_config"]
# Changes of a built scene that take no argument, judged by the image after.
ACTIONS = ["build", "build_reuse_gas", "build_reuse_geometry", "clear_for_reuse", "clear_instance_sif_source_fields",
           "clear_instance_sif_spectra", "clear_instance_turbid_thermal_state", "clear_primitive_sif_spectra",
           "clear_primitive_temperatures", "refit_ias", "refit_instances"]

TWINS = [
    *(Twin(g, same(g), none, ground) for g in GETTERS),
    *(Twin(g, same(g, ("_trace_cpu", "_trace_vk")), none, ground) for g in CPU_VK_GETTERS),
    *(Twin(a, same(a), none, ground) for a in ACTIONS),
    # Geometry.
    Twin("add_mesh", same("add_mesh"), mesh, unbuilt_ground),
    Twin("add_instance", same("add_instance"), fixed(mesh_id=0, x=1.0, y=1.0, z=1.0, scale=0.5), unbuilt_ground,
         observe=placed),
    Twin("add_instance_xform", same("add_instance_xform"), fixed(mesh_id=0, transform=IDENTITY_3X4), unbuilt_ground,
         names=TRANSFORM, observe=placed),
    Twin("add_instances_xform", same("add_instances_xform"), fixed(mesh_id=0, transforms=IDENTITY_3X4[None]),
         unbuilt_ground, names={"transforms": {"_trace_cpu": "xforms", "_trace_nv": "xforms"}}, observe=placed),
    Twin("update_instance_transform", same("update_instance_transform"),
         fixed(instance_id=0, transform=IDENTITY_3X4 * np.float32(0.5)), ground, names={**TRANSFORM, **INSTANCE_ID},
         observe=placed),
    # Bands, materials, spectral parameters and textures.
    Twin("set_num_bands", same("set_num_bands"), fixed(num_bands=2), unbuilt_ground, observe=imaged),
    # A band count that could give no result is refused by the setter itself.
    Twin("set_num_bands, the setter alone", same("set_num_bands"), fixed(num_bands=2), unbuilt_ground,
         messages=True),
    Twin("add_material", same("add_material"), fixed(type=scenes.LAMBERTIAN, offset=0, scalar_params=[],
                                                     energy_policy=0, surface_id="surface.lambertian"),
         unbuilt_ground, observe=imaged),
    Twin("upload_spectral_params", same("upload_spectral_params"),
         fixed(parameters=np.float32([0.5, 0.5, 1000, 500, 20, 10])), unbuilt_ground, observe=imaged),
    Twin("update_spectral_params", same("update_spectral_params", ("_trace_vk", "_trace_nv")),
         fixed(offset=0, parameters=np.float32([0.5, 0.5])), ground, observe=imaged),
    Twin("add_texture2d", same("add_texture2d"), texture, textured_ground, observe=imaged),
    Twin("add_rgb_texture2d", same("add_rgb_texture2d"), rgb_texture, textured_ground, observe=imaged),
    Twin("bind_material_texture", same("bind_material_texture"), bound_texture, textured_ground, observe=imaged),
    # Optical turbid media and their queries.
    Twin("set_optical_turbid_media", same("set_optical_turbid_media"),
         fixed(leaf_area_density=np.float32([1.0]), leaf_angle_types=np.int32([0]), orientations=np.int32([1]),
               leaf_characteristic_lengths=np.float32([0.1]), material_medium_ids=np.int32([-1, 0])), media_ready,
         observe=imaged),
    Twin("set_homogeneous_medium", same("set_homogeneous_medium"),
         fixed(medium=0, spectral_offset=6, temperature=300.0, extinction_majorant=0.5, maximum_scattering=0.4),
         unbuilt_media, observe=imaged),
    Twin("optical_turbid_medium", same("optical_turbid_medium"), fixed(medium_id=0), media_ground),
    Twin("sample_combined_free_path", same("sample_combined_free_path"),
         fixed(active_medium_ids=np.int32([0]), direction=np.float32([0, 0, 1]), distance_sample=0.5,
               selection_sample=0.5), media_ground),
    Twin("conditional_hotspot_transmittance", same("conditional_hotspot_transmittance"),
         fixed(medium_id=0, optical_depth=0.5, initial_medium_distance=0.2, observation_distance=1.0,
               source_direction=np.float32([0, 0, 1]), observation_direction=np.float32([0.6, 0, 0.8])),
         media_ground),
    # Emitter, sensor, sky, repetition and measurement plane.
    Twin("set_emitter", same("set_emitter"), fixed(type=0, direction=np.float32([0.5, 0, 1]), spectral_offset=2),
         unbuilt_ground, observe=imaged),
    Twin("update_emitter_direction", same("update_emitter_direction"), fixed(direction=np.float32([0.5, 0, 1])),
         ground, observe=imaged),
    Twin("set_sensor", same("set_sensor"), sensor, unbuilt_ground,
         names={"camera_transform": {"_trace_cpu": "cam_xform", "_trace_nv": "cam_xform"}}, observe=imaged),
    Twin("set_sky", same("set_sky"), fixed(spectral_offset=4), unbuilt_ground, observe=imaged),
    Twin("set_directional_sky", same("set_directional_sky"), fixed(spectral_offset=6), sky_table_ground,
         observe=imaged),
    Twin("set_hw_sky", same("set_hw_sky"), fixed(spectral_offset=6, sun_x=0.5, sun_y=0.0, sun_z=1.0),
         sky_table_ground, observe=imaged),
    Twin("set_repetitive", same("set_repetitive"), fixed(count=2, scene_x_size=10.0, scene_y_size=10.0),
         unbuilt_ground, names={"count": {"_trace_cpu": "num_repetitions", "_trace_nv": "num_repetitions"}},
         observe=imaged),
    Twin("set_measurement_plane", same("set_measurement_plane"), fixed(height=0.5), unbuilt_ground),
    Twin("set_field_program_requirements", same("set_field_program_requirements"),
         lambda kit, scene: scenes.requirements(), unbuilt_ground, observe=imaged),
    # Thermal mode, primitive arrays and SIF inputs.
    Twin("set_thermal_mode", same("set_thermal_mode"), fixed(enabled=False, wavelengths=[550.0, 650.0]),
         unbuilt_ground, observe=imaged),
    Twin("set_populate_primitive_soa", same("set_populate_primitive_soa"), fixed(enabled=True), unbuilt_ground),
    Twin("set_primitive_temperatures", same("set_primitive_temperatures"),
         lambda kit, scene: {"temperatures": np.full(scene.n_primitives(), 300.0, np.float32)}, ground,
         observe=lambda kit, scene, result: scene.get_primitive_temperatures()),
    Twin("set_primitive_emissivities", same("set_primitive_emissivities"),
         lambda kit, scene: {"emissivities": np.full(scene.n_primitives(), 0.9, np.float32)}, ground),
    Twin("set_primitive_sif_spectra", same("set_primitive_sif_spectra"), sif_spectra, ground, observe=imaged),
    Twin("set_primitive_sif_spectra_sided", same("set_primitive_sif_spectra_sided"), sif_sided, ground,
         observe=imaged),
    Twin("set_primitive_fluorescence_state_sided", same("set_primitive_fluorescence_state_sided"),
         fluorescence_state, ground),
    Twin("set_instance_turbid_thermal_state", same("set_instance_turbid_thermal_state"), turbid_thermal_state,
         ground),
    Twin("set_instance_sif_spectra", same("set_instance_sif_spectra"),
         lambda kit, scene: dict(spectra=np.full(2 * scene.num_instances(), 0.1, np.float32), n_sif_bands=2),
         ground),
    Twin("set_instance_sif_source_fields", same("set_instance_sif_source_fields"), sif_source_fields, ground),
    Twin("set_sif_only_mode", same("set_sif_only_mode"), fixed(enabled=False), ground, observe=imaged),
    Twin("trace_closest", same("trace_closest", ("_trace_cpu", "_trace_vk")),
         fixed(origins=np.float32([[5, 5, 5]]), directions=np.float32([[0, 0, -1]])), ground),
    # Simulations: module functions on the CPU, scene methods on Vulkan,
    # Simulator methods on _trace_nv.
    Twin("simulate", {"_trace_cpu": "simulate_cpu", "_trace_vk": "VulkanSceneManager.simulate_backward",
                      "_trace_nv": "Simulator.simulate"}, fixed(spp=1, max_depth=1), ground),
    Twin("simulate_brf", {"_trace_cpu": "simulate_brf_cpu", "_trace_vk": "VulkanSceneManager.simulate_brf"},
         fixed(directions=np.float32([0, 0, 1]), num_photons=100, max_depth=2), ground),
    Twin("simulate_flux", {"_trace_cpu": "simulate_flux_cpu", "_trace_vk": "VulkanSceneManager.simulate_flux",
                           "_trace_nv": "Simulator.simulate_flux"}, flux, ground),
    Twin("simulate_forward", {"_trace_cpu": "simulate_forward_cpu",
                              "_trace_vk": "VulkanSceneManager.simulate_forward_radiation",
                              "_trace_nv": "Simulator.simulate_forward"}, forward, ground),
    # The tallies a turbid scene adds: the grid, the leaf rows (one per
    # triangle, then one per medium), the terrain, escaped and incident power.
    Twin("simulate_flux in media", {"_trace_cpu": "simulate_flux_cpu", "_trace_vk": "VulkanSceneManager.simulate_flux",
                                    "_trace_nv": "Simulator.simulate_flux"}, flux, media_ground),
    Twin("simulate_forward per leaf in media", {"_trace_cpu": "simulate_forward_cpu",
                                                "_trace_vk": "VulkanSceneManager.simulate_forward_radiation",
                                                "_trace_nv": "Simulator.simulate_forward"},
         forward_per_leaf, media_ground),
    Twin("simulate_four_component", {"_trace_cpu": "simulate_four_component_cpu",
                                     "_trace_vk": "VulkanSceneManager.simulate_four_component",
                                     "_trace_nv": "Simulator.simulate_four_component"},
         fixed(num_samples=1, terrain_instance_id=-1), ground),
    Twin("run_energy_balance", {"_trace_cpu": "run_energy_balance_cpu",
                                "_trace_vk": "VulkanSceneManager.run_energy_balance_gpu",
                                "_trace_nv": "Simulator.run_energy_balance"}, single_band, ground),
    Twin("run_energy_balance_multiband", {"_trace_cpu": "run_energy_balance_multiband_cpu",
                                          "_trace_vk": "VulkanSceneManager.run_energy_balance_multiband_gpu",
                                          "_trace_nv": "Simulator.run_energy_balance_multiband"},
         multiband, ground),
    Twin("run_turbid_leaf_rrt", {"_trace_cpu": "run_turbid_leaf_rrt_cpu",
                                 "_trace_vk": "VulkanSceneManager.run_turbid_leaf_rrt_gpu",
                                 "_trace_nv": "Simulator.run_turbid_leaf_rrt"}, leaf_transfer, vegetation),
    Twin("simulate_lidar", {"_trace_cpu": "simulate_lidar_cpu", "_trace_vk": "VulkanSceneManager.simulate_lidar",
                            "_trace_nv": "Simulator.simulate_lidar"}, lidar, ground),
    # The Vulkan wavefront traces given rays, the OptiX run an image: the
    # arguments they share must be refused alike, their products differ.
    Twin("simulate_microwave", {"_trace_vk": "VulkanSceneManager.run_microwave_wavefront",
                                "_trace_nv": "Simulator.simulate_microwave"}, microwave, ground,
         names={"atmosphere_tau": {"_trace_nv": "atm_tau"}}, compare=False),
    Twin("simulate_active_microwave", {"_trace_vk": "VulkanSceneManager.run_microwave_wavefront",
                                       "_trace_nv": "Simulator.simulate_active_microwave"}, active_microwave, ground,
         names={"atmosphere_tau": {"_trace_nv": "atm_tau"}}, compare=False),
    # Plant and SIF processes.
    Twin("solve_physiology", suffixed("solve_physiology"), request(physiology_request, [{}]), ground),
    Twin("extract_absorbed_par", suffixed("extract_absorbed_par"), request(absorption_request), ground),
    Twin("execute_photosynthesis_process_static", suffixed("execute_photosynthesis_process_static"),
         request(static_request), ground),
    Twin("execute_photosynthesis_process_dynamic", suffixed("execute_photosynthesis_process_dynamic"),
         request(dynamic_request), ground, atol={"payload.final_max_temperature_change": 0.01}),
    Twin("execute_energy_balance_process", suffixed("execute_energy_balance_process"), request(eb_request, 2),
         ground),
    Twin("finalize_sif_process", suffixed("finalize_sif_process"), request(finalize_request), sif_scene),
    Twin("assemble_sif_source", suffixed("assemble_sif_source"), source_request, sif_scene),
    Twin("assemble_mesh_sif_source", suffixed("assemble_mesh_sif_source"), mesh_source_request, sif_scene),
    # The Turbid chain, each stage on the tokens of the stages before it. Their
    # numbers are not compared: domain ids count per process and the stages
    # are Monte Carlo runs, which their own cross-module tests compare.
    Twin("_preflight_turbid_sampling", suffixed("_preflight_turbid_sampling", suffixes=SUFFIXES),
         fixed(config=dict(TURBID_SAMPLING)), turbid(0), compare=False),
    Twin("_build_turbid_domain", suffixed("_build_turbid_domain", suffixes=SUFFIXES), turbid_domain_request,
         turbid(0), compare=False),
    Twin("_build_turbid_domains", suffixed("_build_turbid_domains", suffixes=SUFFIXES), turbid_domains, turbid(0),
         compare=False),
    Twin("_extend_turbid_samples", suffixed("_extend_turbid_samples", suffixes=SUFFIXES),
         lambda kit, scene: dict(artifact=turbid_program(kit), domain_id=kit.turbid["domain"],
                                 config=dict(TURBID_SAMPLING, sample_budget=64)), turbid(1), compare=False),
    Twin("_turbid_domain_revisions", suffixed("_turbid_domain_revisions", suffixes=SUFFIXES),
         lambda kit, scene: dict(domain_id=kit.turbid["domain"]), turbid(1), compare=False, by_position=True),
    Twin("_build_turbid_state", suffixed("_build_turbid_state", suffixes=SUFFIXES), turbid_state, turbid(1),
         compare=False, by_position=True),
    Twin("_execute_turbid_radiation_field", suffixed("_execute_turbid_radiation_field", suffixes=SUFFIXES),
         turbid_request(lambda: turbid_chain.radiation_request(rays_per_sample=2)), turbid(1),
         compare=False),
    Twin("_validate_turbid_state_token", suffixed("_validate_turbid_state_token", suffixes=SUFFIXES),
         turbid_token("radiation"), turbid(2), compare=False),
    Twin("_aggregate_turbid_state", suffixed("_aggregate_turbid_state", suffixes=SUFFIXES),
         turbid_token("radiation", fields=["apar"], diagnostics="components", requested_ids=None), turbid(2),
         compare=False),
    Twin("_execute_turbid_static_physiology", suffixed("_execute_turbid_static_physiology", suffixes=SUFFIXES),
         turbid_request(turbid_chain.static_physiology_request, "radiation"), turbid(2),
         compare=False),
    Twin("_execute_turbid_energy_balance", suffixed("_execute_turbid_energy_balance", suffixes=SUFFIXES),
         turbid_request(lambda token: turbid_chain.energy_balance_request(token, rays_per_sample=2, max_iterations=5),
                        "radiation"), turbid(2), compare=False),
    Twin("_build_turbid_field", suffixed("_build_turbid_field", suffixes=SUFFIXES),
         turbid_token("physiology", channels={"source": "temperature", "direct": "absorbed_sw_direct",
                                              "diffuse": "apar"}, budget=TURBID_BUDGET), turbid(3),
         names=positional(TURBID_FIELD), compare=False),
    Twin("_build_turbid_thermal_source", suffixed("_build_turbid_thermal_source", suffixes=SUFFIXES),
         turbid_thermal_source, turbid(3), names=positional(TURBID_THERMAL), compare=False),
    Twin("_build_turbid_sif_source", suffixed("_build_turbid_sif_source", suffixes=SUFFIXES), turbid_sif_source,
         turbid(3), names=positional(TURBID_SIF), compare=False),
    Twin("_lookup_turbid_field", suffixed("_lookup_turbid_field", suffixes=SUFFIXES), turbid_lookup, turbid_field,
         compare=False),
    Twin("_execute_joint_thermo_physiology", suffixed("_execute_joint_thermo_physiology", suffixes=SUFFIXES),
         request(joint_requests.mesh_request, rays_per_element=8), joint_scene, compare=False),
    # Models every module registers.
    Twin("_classify_lidar_trace_event", model("_classify_lidar_trace_event"),
         fixed(hit=True, hit_is_medium_boundary=False)),
    Twin("_classify_lidar_surface_event", model("_classify_lidar_surface_event"),
         fixed(range_accepted=True, absolute_incidence_cosine=0.5)),
    Twin("_classify_lidar_volume_event", model("_classify_lidar_volume_event"),
         fixed(has_active_medium=True, directional_extinction=0.5, contribution=0.5)),
    Twin("_compile_lidar_return_timeline", model("_compile_lidar_return_timeline"),
         fixed(points=np.float32([[0, 0, 0, 10.0, 1.0, 0, 0, 0]]), pulse_times=np.zeros(1))),
    Twin("_compile_homogeneous_spectrum", model("_compile_homogeneous_spectrum"),
         fixed(grid=[400.0, 500.0, 600.0], absorption=[0.1], scattering=[0.2], asymmetry=[0.0], requested=[500.0],
               temperature=300.0)),
    Twin("_medium_region_stack_transitions", model("_medium_region_stack_transitions"),
         fixed(crossings=[(1, 2, 0.5)])),
    Twin("_integrate_srf", model("_integrate_srf"),
         fixed(values=np.float32([1.0, 1.0, 1.0, 1.0]), simulation_wavelengths=np.float32([400, 500, 600, 700]),
               band_srf_wavelengths=[[450.0, 650.0]], band_srf_responses=[[1.0, 1.0]])),
    Twin("_irradiance_receiver_contract", model("_irradiance_receiver_contract"), none),
    Twin("compile_lidar_survey", model("compile_lidar_survey"), lambda kit, scene: {"declaration": {
        "schema_revision": 1, "scene_width": 10, "scene_depth": 10,
        "scanner": {"pulse_rate": 3000, "scan_freq": 10, "scan_angle": 20, "optics": "oscillating",
                    "angular_resolution": None},
        "platform": {"kind": "aircraft", "altitude": 800, "height": 1.5, "speed": 60}, "legs": []}}),
    Twin("_evaluate_microwave_soil", model("_evaluate_microwave_soil"),
         fixed(frequency=1.4e9, parameters=SOIL, cosines=np.float32([0.8]))),
    Twin("_evaluate_microwave_soil_reflectivity", model("_evaluate_microwave_soil_reflectivity"),
         fixed(frequency=1.4e9, parameters=SOIL, cosines=np.float32([0.8]))),
    Twin("_evaluate_microwave_trunk", model("_evaluate_microwave_trunk"),
         fixed(frequency=1.4e9, parameters=TRUNK, cosines=np.float32([1.0]))),
    Twin("_evaluate_microwave_trunk_ground", model("_evaluate_microwave_trunk_ground"),
         fixed(frequency=1.4e9, soil_parameters=SOIL, trunk_parameters=TRUNK,
               directions_to_trunk=np.float32([[0.8, 0.0, -0.6]]), directions_to_ground=np.float32([[0.6, 0.0, -0.8]]),
               ground_normals=np.float32([[0.0, 0.0, 1.0]]))),
]

# Twin callables the table does not call, each named with why.
NOT_CALLED = set()

# Argument names read as directions (their rows: zero, two components, NaN,
# and the direction scaled).
DIRECTIONS = {"direction", "directions", "pulse_directions", "brf_directions", "source_direction",
              "observation_direction", "directions_to_trunk", "directions_to_ground", "ground_normals", "normals"}
# Directions a callable uses as given rather than as their unit vectors
# (a hit distance is in units of the direction's length): their scaled rows
# are compared across the modules only.
AS_GIVEN = {("trace_closest", "directions")}
# Argument names holding instance transforms (3 x 4, row-major) and scales.
TRANSFORMS = {"transform", "transforms"}
SCALES = {"scale"}
# Arguments that only pick an output or a progress report: no value rows.
NOT_VALUES = {"progress", "outputs", "num_threads"}
# Values past an argument's limit that a module checks before any work.
LIMITS = {"n_channels": 3, "band_type": 2, "beam_half_angle_rad": 1.6, "num_wavelengths": 3}
# Source spectra whose zeros are a dark source, which still has its share
# (a sunlit fraction), unlike an absent one: a row of zeros each.
DARK_SOURCES = {"sun_irradiance"}

# The extremes of single precision, which every kernel computes in: its
# smallest subnormal (a double argument reads it as a tiny normal value;
# double's own 5e-324 would be 0 to every float argument) and its largest
# finite value.
FLOAT_TINY = float(np.finfo(np.float32).smallest_subnormal)
FLOAT_MAX = float(np.finfo(np.float32).max)
# Factors of the scaled-direction rows: each module must read them as the
# unit direction (the squares of the last two leave single precision).
DIRECTION_SCALES = {"x2": 2.0, "x1e-20": 1e-20, "x1e20": 1e20}
# Instance scales of other units (a transform's: its linear part times
# the scale) and one anisotropic linear part, applied to the valid one's.
INSTANCE_SCALES = {"1e-3": 1e-3, "1e3": 1e3}
ANISOTROPIC = np.float32([[2.0, 0.5, 0.0], [0.0, 0.5, 0.0], [0.0, 0.0, 3.0]])


def scaled_direction_row(row):
    """Whether a row gives a direction scaled, to be read as the unit one."""
    return row.rpartition("=")[2] in DIRECTION_SCALES


def with_linear(transforms, linear):
    """3 x 4 row-major transforms with their linear parts left-multiplied by linear."""
    out = np.array(transforms, np.float32).reshape(-1, 3, 4)
    out[:, :, :3] = np.einsum("ij,njk->nik", linear, out[:, :, :3])
    return out.reshape(np.shape(transforms)).astype(np.float32)


def values_of(kind, valid):
    """(label, value) rows of an argument of this kind whose valid value is valid."""
    if kind == "int":
        return [("-1", -1), ("0", 0)]
    if kind in ("float", "scale"):
        rows = [("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf), ("-1", -1.0), ("0", 0.0), ("-0", -0.0),
                ("tiniest", FLOAT_TINY), ("1e30", 1e30), ("largest", FLOAT_MAX)]
        if kind == "scale":
            rows += list(INSTANCE_SCALES.items())
        return rows
    array = np.array(valid, np.float32 if np.asarray(valid).dtype.kind != "f" else np.asarray(valid).dtype)
    if array.size == 0:
        return []
    rows = []
    for label, value in (("nan", math.nan), ("inf", math.inf), ("-inf", -math.inf)):
        bad = array.copy()
        bad.flat[0] = value
        rows.append((label, bad if isinstance(valid, np.ndarray) else bad.tolist()))
    if kind == "direction":
        rows += [("zero", np.zeros_like(array)), ("two components", np.ascontiguousarray(array[..., :2]))]
        rows += [(label, (array * array.dtype.type(factor)).astype(array.dtype))
                 for label, factor in DIRECTION_SCALES.items()]
    if kind == "transform":
        identity = np.eye(3, dtype=np.float32)
        rows += [(f"scale {label}", with_linear(array, identity * np.float32(factor)))
                 for label, factor in INSTANCE_SCALES.items()]
        rows.append(("anisotropic", with_linear(array, ANISOTROPIC)))
    return rows


def kind_of(name, annotation, valid):
    """The row kind of an argument, from its valid value where the call has one."""
    if name in NOT_VALUES:
        return None
    if valid is not None:
        if isinstance(valid, bool) or isinstance(valid, (str, dict)):
            return None
        if isinstance(valid, (int, np.integer)):
            return "int"
        if isinstance(valid, (float, np.floating)):
            return "scale" if name in SCALES else "float"
        array = np.asarray(valid) if not isinstance(valid, list) or valid and not isinstance(valid[0], tuple) else None
        if array is None or array.dtype.kind != "f":
            return None
        return "direction" if name in DIRECTIONS else "transform" if name in TRANSFORMS else "array"
    kind = hostile_sweep.kind_of(annotation)
    return kind if kind in ("int", "float") else None


# --- calls ---------------------------------------------------------------------------------

FIXTURES = {"SceneManager": "scene", "Simulator": "simulator", "Context": "context"}


def parameters(kit, label):
    """(callable's owner kind, [(name, annotation, has default)] without self)."""
    function, owner = kit.labels[label]
    params = hostile_sweep.signature(function) or []
    if params and params[0][0] == "self":
        params = params[1:]
    return owner, params


def fixture_of(annotation):
    return next((v for k, v in FIXTURES.items() if k in annotation), None)


def module_names(twin, kit):
    """{canonical: module argument name} of the twin's arguments on the module."""
    _, params = parameters(kit, twin.calls[kit.name])
    names = {}
    own = {n for n, a, _ in params if fixture_of(a) is None}
    renamed = {twin.names[c][kit.name]: c for c in twin.names if kit.name in twin.names[c]}
    for name in own:
        names[renamed.get(name, name)] = name
    return names


def call(kit, twin, scene, args):
    """Calls the twin on the module with canonical arguments args."""
    label = twin.calls[kit.name]
    owner, params = parameters(kit, label)
    only = hostile_sweep.positional_only(kit.labels[label][0])
    names = module_names(twin, kit)
    given = {names[c]: v for c, v in args.items() if c in names}
    if owner is not None and owner.__name__.endswith("SceneManager"):
        target = getattr(scene, label.split(".")[1])
    elif owner is not None:
        target = getattr(kit.simulator(), label.split(".")[1])
    else:
        target = getattr(kit.m, label)
    positional, keywords = [], {}
    for name, annotation, _ in params:
        fixture = fixture_of(annotation)
        if fixture is not None:
            positional.append({"scene": scene, "simulator": kit.simulator() if fixture == "simulator" else None,
                               "context": kit.context()}[fixture])
        elif twin.by_position or name in only:
            if name in given:
                positional.append(given[name])
        elif name in given:
            keywords[name] = given[name]
    return target(*positional, **keywords)


def rows(twin, kit, scene):
    """[(row, canonical argument, value)] of the twin on the module."""
    _, params = parameters(kit, twin.calls[kit.name])
    annotations = {n: a for n, a, _ in params}
    valid = twin.valid(kit, scene)
    out = []
    for canonical, name in sorted(module_names(twin, kit).items()):
        if isinstance(valid.get(canonical), dict):
            # A request dictionary: rows for its scalar numbers.
            for key, value in sorted(valid[canonical].items()):
                kind = kind_of(key, "", value)
                if kind in ("int", "float"):
                    out += [(f"{canonical}[{key}]={label}", (canonical, key), v)
                            for label, v in values_of(kind, value)]
            continue
        kind = kind_of(canonical, annotations[name], valid.get(canonical))
        if kind is None:
            continue
        out += [(f"{canonical}={label}", canonical, v) for label, v in values_of(kind, valid.get(canonical))]
        if kind == "array" and canonical in DARK_SOURCES:
            out.append((f"{canonical}=zeros", canonical, np.zeros_like(valid[canonical])))
        if canonical in LIMITS:
            out.append((f"{canonical}={LIMITS[canonical]}", canonical, LIMITS[canonical]))
    return out


def summary(array):
    array = np.asarray(array)
    values = array.astype(np.float64)
    return [list(array.shape), float(values.sum()) if values.size else 0.0, bool(not np.any(values))]


def digest(value, key=""):
    """{key: [shape, sum, all zero]} of every number of a result, the
    execution record left out."""
    if isinstance(value, dict):
        out = {}
        for k in sorted(value, key=str):
            if not str(k).startswith("_"):
                out.update(digest(value[k], f"{key}.{k}" if key else str(k)))
        return out
    if isinstance(value, (list, tuple)):
        try:
            array = np.asarray(value, np.float64)
        except (TypeError, ValueError):
            out = {}
            for i, v in enumerate(value):
                out.update(digest(v, f"{key}[{i}]"))
            return out
        return {key: summary(array)}
    if isinstance(value, (bool, int, float, np.number, np.ndarray)):
        array = np.asarray(value)
        if array.dtype.kind in "biuf":
            return {key: summary(array)}
    return {}


def outcome(kit, twin, scene, args):
    """([outcome, message, digest], whether the call itself returned: the
    scene may have changed even where what observes it refused)."""
    called = False
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = call(kit, twin, scene, args)
            called = True
            if twin.observe is not None:
                result = twin.observe(kit, scene, result)
    except Exception as error:  # noqa: BLE001 - the type is the outcome
        return [type(error).__name__, str(error).splitlines()[0][:300] if str(error) else "", None], called
    return ["accepted", "", digest(result)], called


def twin_outcomes(kit, twin):
    """{row: [outcome, message, digest]} of one twin on the module; a scene
    is made again after every call that returned (a refusal leaves it as it
    was)."""
    scene = twin.scene(kit) if twin.scene is not None else None
    result = {}
    for row, canonical, value in [("valid", None, None)] + rows(twin, kit, scene):
        if scene is None and twin.scene is not None:
            scene = twin.scene(kit)
        args = twin.valid(kit, scene)
        if isinstance(canonical, tuple):
            args[canonical[0]] = dict(args[canonical[0]], **{canonical[1]: value})
        elif canonical is not None:
            args[canonical] = value
        result[row], called = outcome(kit, twin, scene, args)
        if called:
            scene = None
    return result


def outcomes(module, names=None, fresh_threads=False):
    """{twin: {row: [outcome, message, digest]}} of every twin the module
    offers; with fresh_threads, each twin runs on a thread of its own, its
    module's context made on the calling thread, so that a call that does
    not make its context's device current runs where no device is."""
    kit = Kit(module)
    twins = [twin for twin in TWINS if kit.name in twin.calls and (names is None or twin.name in names)]
    if not fresh_threads:
        return {twin.name: twin_outcomes(kit, twin) for twin in twins}
    kit.context()
    found = {}
    for twin in twins:
        thread = threading.Thread(target=lambda: found.__setitem__(twin.name, twin_outcomes(kit, twin)))
        thread.start()
        thread.join()
        if twin.name not in found:
            raise RuntimeError(f"{twin.name}: the twin's thread ended without its outcomes")
    return found


# --- the coverage of the list --------------------------------------------------------------

def normalised(label):
    """A callable's name without its class and its backend suffix; a context's keep a mark."""
    cls, _, name = label.rpartition(".")
    name = re.sub(r"_(cpu|embree|vulkan|optix|gpu)$", "", name)
    return ("ctx." if "Context" in cls else "") + name


def labels(module):
    return [label for label, _, _, prop in hostile_sweep.callables(module) if not prop]


def uncovered(labels_by_module):
    """Names offered by more than one module that no twin calls and no exclusion names."""
    offered = {}
    for module, found in labels_by_module.items():
        for label in found:
            offered.setdefault(normalised(label), set()).add(module)
    called = {normalised(label) for twin in TWINS for label in twin.calls.values()}
    return sorted(name for name, modules in offered.items()
                  if len(modules) > 1 and name not in called and name not in EXCLUDED and name not in NOT_CALLED
                  and not name.startswith(EXCLUDED_PREFIXES))


def missing(labels_by_module):
    """Callables the list names that their module does not have."""
    return sorted(f"{module}: {label}" for twin in TWINS for module, label in twin.calls.items()
                  if module in labels_by_module and label not in labels_by_module[module])


# --- comparison ----------------------------------------------------------------------------

RTOL = 1e-4

# Rows whose empty result is the answer.
EMPTY_ANSWERS = {
    # A medium of (practically) infinite optical depth transmits nothing.
    ("conditional_hotspot_transmittance", "optical_depth=inf"),
    ("conditional_hotspot_transmittance", "optical_depth=1e30"),
    ("conditional_hotspot_transmittance", "optical_depth=largest"),
    # A tile of the smallest subnormal float holds no ray: every module's
    # image is empty (what it showed before was sky from below the horizon).
    ("set_repetitive", "scene_x_size=tiniest"),
    ("set_repetitive", "scene_y_size=tiniest"),
}

def agree(a, b, atol):
    """Two digests agree: the same keys' shapes, sums to RTOL (or atol[key])
    and zero flags."""
    for key in set(a) & set(b):
        (sa, ta, za), (sb, tb, zb) = a[key], b[key]
        if sa != sb or (za != zb and key not in atol):
            return f"{key}: {sa} sum {ta:.7g} vs {sb} sum {tb:.7g}"
        if not (math.isclose(ta, tb, rel_tol=RTOL, abs_tol=atol.get(key, 1e-6)) or (math.isnan(ta) and math.isnan(tb))):
            return f"{key}: sum {ta:.7g} vs {tb:.7g}"
    return None


def empty(d):
    return all(z for _, _, z in d.values())


def finite(d):
    return all(math.isfinite(t) for _, t, _ in d.values())


def disagreements(results):
    """[(twin, row, what, {module: [outcome, message]})] over results
    {module: outcomes(module)}."""
    found = []
    for twin in TWINS:
        offering = [m for m in MODULES if twin.name in results.get(m, {})]
        row_names = []
        for m in offering:
            row_names += [r for r in results[m][twin.name] if r not in row_names]
        for row in row_names:
            having = {m: results[m][twin.name][row] for m in offering if row in results[m][twin.name]}
            shown = {m: r[:2] for m, r in having.items()}
            accepted = [m for m, r in having.items() if r[0] == "accepted"]
            if row == "valid" and len(accepted) != len(having):
                found.append((twin.name, row, "the valid call is refused", shown))
                continue
            if accepted and len(accepted) != len(having):
                found.append((twin.name, row, "accepted by some, refused by others", shown))
            elif twin.messages and not accepted and len({tuple(r[:2]) for r in having.values()}) > 1:
                found.append((twin.name, row, "refused with different messages", shown))
            for m in accepted:
                d = having[m][2]
                base = results[m][twin.name].get("valid", [None, None, None])[2]
                if (row != "valid" and base is not None and empty(d) and not empty(base)
                        and (twin.name, row) not in EMPTY_ANSWERS):
                    found.append((twin.name, row, f"{m} returns an empty result", shown))
                if not finite(d):
                    found.append((twin.name, row, f"{m} returns a non-finite result", shown))
            if scaled_direction_row(row) and (twin.name, row.partition("=")[0]) not in AS_GIVEN:
                found += unit_reading(twin, row, having, results)
            if twin.compare and len(accepted) > 1:
                first = accepted[0]
                for m in accepted[1:]:
                    fault = agree(having[first][2], having[m][2], twin.atol)
                    if fault:
                        found.append((twin.name, row, f"results differ ({first} vs {m}: {fault})", shown))
    return found


def unit_reading(twin, row, having, results):
    """[(twin, row, what, shown)] where a module reads a scaled direction
    otherwise than the valid call's: refused, or with another result."""
    found = []
    for m, r in having.items():
        base = results[m][twin.name].get("valid", [None, None, None])
        if base[0] != "accepted":
            continue
        if r[0] != "accepted":
            found.append((twin.name, row, f"{m} refuses the scaled direction", {m: r[:2]}))
            continue
        # The numbers of a twin whose results carry per-call identities
        # (domain ids) are not compared.
        fault = agree(base[2], r[2], twin.atol) if twin.compare else None
        if fault:
            found.append((twin.name, row, f"{m} reads the scaled direction otherwise ({fault})", {m: r[:2]}))
    return found


def row_counts(results):
    """(total rows, {module: rows})."""
    per = {m: sum(len(rows) for rows in results[m].values()) for m in results}
    return sum(per.values()), per
