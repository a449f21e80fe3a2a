"""The refusals the public callables' docstrings name (their Raises sections)
and a call that raises each (tests/test_doc_raises.py).

documented(module) reads every quoted text of every Raises section, with the
exception type it is listed under. CASES maps (callable, documented text) to
a small change of the parity table's valid call of that callable (support/
parity_table.py) that raises it; a text several modules document is one
case, run on each of them. run(module) answers, per documented text, what
its case raised. In a text "<name>" stands for any words and "..." for any
text, so that "<key> must be a real number" matches "pressure must be a real
number"."""

import pathlib
import re
import warnings

import numpy as np

import hostile_sweep
import parity_table as pt
import scenes
from parity_table import Twin

# --- what the docstrings say -----------------------------------------------------------------


def raises_section(doc):
    match = re.search(r"^Raises\n-+\n(.*?)(?=^\S[^\n]*\n-+\n|\Z)", doc or "", re.M | re.S)
    return match.group(1) if match else ""


def is_public(label):
    owner, _, member = label.rpartition(".")
    if owner.startswith("_"):
        return False
    return member == "__init__" or not member.startswith("_")


def documented_in(doc):
    """[(exception type name, text)] of the quoted texts of a Raises section."""
    out = []
    kind, lines = None, []

    def flush():
        if kind is not None:
            text = " ".join(line.strip() for line in lines)
            for quoted in re.findall(r'"([^"]+)"', text):
                quoted = re.sub(r"\s+", " ", quoted).strip()
                # A bare name is a key the prose names, not a message.
                if not re.fullmatch(r"[A-Za-z_]\w*", quoted):
                    out.append((kind, quoted))

    for line in raises_section(doc).splitlines():
        if line and not line[0].isspace():
            flush()
            kind, lines = line.strip().rpartition(".")[2], []
        else:
            lines.append(line)
    flush()
    return out


def documented(module):
    """{label: [(type name, text)]} of the module's public callables."""
    found = {}
    for label, function, _, prop in hostile_sweep.callables(module):
        if prop or not is_public(label):
            continue
        texts = documented_in(function.__doc__)
        if texts:
            found[label] = list(dict.fromkeys(texts))
    return found


def pattern(text):
    """The regular expression a raised message must start with."""
    parts = re.split(r"(<[^<>]+>| ?\.\.\.)", text)
    return "".join(".+?" if p.startswith("<") else ".*?" if p.endswith("...") else re.escape(p) for p in parts)


# --- the cases -------------------------------------------------------------------------------


class Case:
    """How one documented text is raised: change(kit, scene, args) edits the
    valid call's arguments or the scene before the call, or returns a
    callable of no argument that replaces the call."""

    def __init__(self, twin, text, change):
        self.twin, self.text, self.change = twin, text, change


def args(**values):
    """The valid call with these arguments."""
    def change(kit, scene, given):
        given.update(values)
    return change


def request(**values):
    """The valid call with these request keys (None drops a key)."""
    def change(kit, scene, given):
        given["request"] = {k: v for k, v in dict(given["request"], **values).items() if v is not None}
    return change


def before(act):
    """The valid call after act(kit, scene)."""
    def change(kit, scene, given):
        act(kit, scene)
    return change


def instead(make):
    """make(kit, scene) returns the call to make in place of the valid one."""
    def change(kit, scene, given):
        return make(kit, scene)
    return change


# Callables the parity table does not call, as twins of their own.
EXTRA_TWINS = [
    Twin("scene.__init__", pt.same("__init__"), pt.none, pt.unbuilt_ground),
    Twin("Simulator.__init__", {"_trace_nv": "Simulator.__init__"}, pt.none),
    Twin("VulkanContext.__init__", {"_trace_vk": "VulkanContext.__init__"}, pt.none),
    Twin("OptiXContext.__init__", {"_trace_nv": "OptiXContext.__init__"}, pt.none),
    Twin("device_info", {"_trace_nv": "device_info"}, pt.none),
]
TWINS = {twin.name: twin for twin in pt.TWINS + EXTRA_TWINS}


CASES = []


def cases(twin, table):
    CASES.extend(Case(twin, text, change) for text, change in table.items())


# Texts raised only by a device that fails (a Vulkan call, the CUDA runtime,
# OptiX), or past a limit no small case reaches, each with why.
DEVICE = "a Vulkan driver without it: lavapipe has every feature the modules need"
CUDA = "a failing CUDA or OptiX device: only the device build of _trace_nv meets one"
NOT_RAISED_HERE = {
    "Vulkan: ...": "a Vulkan call that fails on the device",
    "Vulkan: no device supports acceleration structures and ray query": DEVICE,
    "Vulkan 1.2 or newer is required for the ORVIK Ray Query backend": DEVICE,
    "Vulkan: no physical devices were found": DEVICE,
    "Vulkan: selected device has no compute queue": DEVICE,
    "Vulkan: failed to load <function>": DEVICE,
    "Vulkan: <call> failed (<code>)": "a Vulkan call that fails on the device",
    "CUDA: ...": CUDA,
    "OptiX: ...": CUDA,
    "Failed to create CUDA stream": CUDA,
    "Failed to initialize OptiX (code <n>): ...": CUDA,
    "Failed to create OptiX device context: ...": CUDA,
    "Failed to query OptiX cache state: <OptiX error>": CUDA,
    "Failed to query OptiX cache location: <OptiX error>": CUDA,
    "Failed to query OptiX cache size limits: <OptiX error>": CUDA,
    "texture tables exceed 32-bit offsets": "texture tables of more than 2^32 values (16 GiB)",
}

# The module a text is raised by where the docstring names it for one or two:
# a text of the backend's name is its own (Vulkan, Embree, OptiX, CUDA).
ONLY = {
    "<backend>": ("_trace_cpu", "_trace_vk"),
    "No GPU meshes to reuse. Call build() first.": ("_trace_nv",),
    "build_reuse_gas: geometry changed since the last build(). Call build() first.": ("_trace_nv",),
    "refit_ias: scene not built. Call build() first.": ("_trace_cpu",),
    "Scene is empty, nothing to build": ("_trace_cpu", "_trace_nv"),
    "spectral parameter update is outside the table": ("_trace_nv",),
    "refit_ias: scene not built or update buffer not allocated. Call build() first.": ("_trace_nv",),
    "build_reuse_geometry: no Embree scenes": ("_trace_cpu",),
    "SIF source assembly": ("_trace_cpu",),
    "cudaMalloc": ("_trace_nv",),
    "set_primitive_temperatures: ": ("_trace_nv",),
    "set_primitive_emissivities: ": ("_trace_nv",),
    "set_primitive_sif_spectra_sided: ": ("_trace_nv",),
    "set_instance_sif_spectra: ": ("_trace_nv",),
    "set_instance_sif_source_fields: ": ("_trace_nv",),
    "set_instance_turbid_thermal_state: ": ("_trace_nv",),
}
BACKEND_WORDS = {"Vulkan": "_trace_vk", "Embree": "_trace_cpu", "OptiX": "_trace_nv", "CUDA": "_trace_nv"}


def raised_by(text, module):
    """Whether the module raises the text (a shared docstring names each module's own)."""
    for start, modules in ONLY.items():
        if text.startswith(start):
            return module in modules
    word = text.split(" ", 1)[0].rstrip(":")
    return BACKEND_WORDS.get(word, module) == module


# Texts that name the end or a part of a message rather than its start.
PARTS = {"No fallback was performed.", "native scene has no compiler Field requirements", "invalid device ordinal"}


# --- running them ----------------------------------------------------------------------------


def find_case(kit, label, text):
    for case in CASES:
        twin = TWINS[case.twin]
        if case.text == text and twin.calls.get(kit.name) == label:
            return case, twin
    return None, None


def raised(kit, case, twin):
    """[type names of the raised exception's classes, message], or None when
    the call returned."""
    scene = twin.scene(kit) if twin.scene is not None else None
    given = twin.valid(kit, scene)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            replacement = case.change(kit, scene, given)
            if replacement is not None:
                replacement()
            else:
                pt.call(kit, twin, scene, given)
    except Exception as error:  # noqa: BLE001 - what is raised is the answer
        return [[c.__name__ for c in type(error).__mro__], str(error)]
    return None


def run(module):
    """[(label, type name, text, answer)]: answer is "no case", "not raised
    here", "returned", or [the raised type's class names, message]."""
    kit = pt.Kit(module)
    out = []
    for label, texts in sorted(documented(module).items()):
        for kind, text in texts:
            if not raised_by(text, kit.name):
                continue
            if text in NOT_RAISED_HERE:
                out.append((label, kind, text, "not raised here"))
                continue
            case, twin = find_case(kit, label, text)
            if case is None:
                out.append((label, kind, text, "no case"))
                continue
            answer = raised(kit, case, twin)
            out.append((label, kind, text, "returned" if answer is None else answer))
    return out


# --- the table, by callable ------------------------------------------------------------------

NAN = float("nan")
F = np.float32
STRINGS = np.array([["a", "b"]])


def whole(make):
    """The valid call with the request make(kit, scene)."""
    def change(kit, scene, given):
        given["request"] = make(kit, scene)
    return change


def mismatched(kit, scene):
    """Requirements of a profile the process's program does not serve."""
    scene.set_field_program_requirements(**scenes.requirements(workflow="sif", models=8, profile="sampled"))


def unbuilt_twin_call(twin):
    """The twin's valid call on a scene never built."""
    def make(kit, scene):
        fresh = pt.ground(kit, build=False)
        given = twin.valid(kit, fresh)
        return lambda: pt.call(kit, twin, fresh, given)
    return make


def trace_shader(kit):
    return str(pathlib.Path(kit.m.__file__).parent / "_trace_vk_shaders" / "trace.spv")


def second_init(kit, scene):
    return lambda: scene.__init__(*([kit.context()] if kit.name == "_trace_nv" else
                                    [kit.context(), trace_shader(kit)] if kit.name == "_trace_vk"
                                    else []))


def next_run(setter, images=True, **values):
    """The setter's valid call with these arguments, then an image (or, with
    images False, a run that reads no image programs: the four-component
    classes)."""
    def change(kit, scene, given):
        given.update(values)
        twin = TWINS[setter]

        def run():
            pt.call(kit, twin, scene, given)
            scene.build()
            if images:
                kit.image(scene)
            else:
                pt.call(kit, TWINS["simulate_four_component"], scene, dict(num_samples=1, terrain_instance_id=-1))
        return run
    return change


cases("scene.__init__", {
    "EmbreeSceneManager is already initialised; create a new EmbreeSceneManager instead": instead(second_init),
    "VulkanSceneManager is already initialised; create a new VulkanSceneManager instead": instead(second_init),
    "SceneManager is already initialised; create a new SceneManager instead": instead(second_init),
    "VulkanSceneManager needs a VulkanContext, not None":
        instead(lambda kit, scene: lambda: kit.m.VulkanSceneManager(None, trace_shader(kit))),
})
cases("VulkanContext.__init__", {
    "Vulkan device index must be non-negative": instead(lambda kit, scene: lambda: kit.m.VulkanContext(-1)),
    "Vulkan compatible device index <device> is outside [0, <count>)":
        instead(lambda kit, scene: lambda: kit.m.VulkanContext(1000)),
    "VulkanContext is already initialised; create a new VulkanContext instead":
        instead(lambda kit, scene: lambda: kit.context().__init__()),
})
cases("OptiXContext.__init__", {
    "OptiXContext is already initialised; create a new OptiXContext instead":
        instead(lambda kit, scene: lambda: kit.context().__init__()),
})
cases("Simulator.__init__", {
    "Simulator is already initialised; create a new Simulator instead":
        instead(lambda kit, scene: lambda: kit.simulator().__init__(kit.context(), "")),
})

cases("add_mesh", {
    "vertices, normals, and indices must have shape (N, 3)": args(vertices=F([[0, 0], [1, 0], [0, 1]])),
    "texcoords must have shape (N, 2) matching vertices": args(texcoords=F([[0, 0]])),
})
cases("add_instance_xform", {
    "xform must have shape (12,)": args(transform=F([1, 0, 0])),
    "transform must contain 12 floats": args(transform=F([1, 0, 0])),
})
cases("add_instances_xform", {
    "transforms must have shape (N, 12)": args(transforms=F([[1, 0, 0]])),
    "add_instances_xform: expected (N, 12) float32 array": args(transforms=F([[1, 0, 0]])),
})
cases("update_instance_transform", {
    "xform must have shape (12,)": args(transform=F([1, 0, 0])),
    "transform must contain 12 floats": args(transform=F([1, 0, 0])),
})
cases("set_num_bands", {"num_bands must be positive": args(num_bands=0)})
def leaf_material_over_one(kit, scene, given):
    """A leaf material whose front reflectance plus transmittance is 1.2, then an image."""
    def run():
        scene.upload_spectral_params(F([0.3, 0.3, 1, 1, 0, 0, *[0.6] * 6]))
        scene.add_material(scenes.LAMBERTIAN, 6, [], 0, "surface.diffuse_transmitter")
        scene.build()
        kit.image(scene)
    return run


cases("add_material", {
    "unknown built-in Surface identifier: <surface_id>": args(surface_id="surface.nothing"),
    "surface_id is valid only for a registered Surface": args(type=0),
    "add_material: type <type> is not a material type (0, 1, 11, 13 or 14)": args(type=5),
    # Offset 2 is the sun's block: irradiances far above 1.
    "add_material: material <i> (<surface_id>) <reflectance, back reflectance, transmittance or emissivity> must "
    "lie in [0, 1]: band <b> = <value> at spectral offset <o>": next_run("add_material", offset=2),
    "add_material: material <i> (surface.diffuse_transmitter) <front or back> reflectance plus transmittance must "
    "not exceed 1 (energy_policy 1 rescales them): band <b> = <r> + <t>": leaf_material_over_one,
})
cases("set_emitter", {
    "set_emitter: the sun direction must be non-zero": args(direction=F([0, 0, 0])),
    "set_emitter: the sun direction must be finite": args(direction=F([NAN, 0, 1])),
    "direction must have at least 3 values": args(direction=F([0, 1])),
    "set_emitter: type <type> is not an emitter type (0, the sun)": next_run("set_emitter", type=1),
})
cases("update_emitter_direction", {
    "update_emitter_direction: the sun direction must be non-zero": args(direction=F([0, 0, 0])),
    "update_emitter_direction: the sun direction must be finite": args(direction=F([NAN, 0, 1])),
    "direction must have at least 3 values": args(direction=F([0, 1])),
})
cases("set_hw_sky", {"set_hw_sky: the sun direction must be ...": args(sun_x=0.0, sun_y=0.0, sun_z=0.0)})
cases("set_sensor", {
    "set_sensor: cam_xform must have 16 values ...": args(camera_transform=F([1, 0, 0])),
    "set_sensor: cam_xform must be a finite, invertible affine matrix ...": args(camera_transform=np.zeros(16, F)),
    "sensor image size must be positive, got <width> x <height>": next_run("set_sensor", width=0),
    "Vulkan: sensor image dimensions must be positive": next_run("set_sensor", width=0),
})
cases("set_field_program_requirements", {
    "Field program requirement mismatch: compiler supplied an unknown workflow '...'. No fallback was performed.":
        instead(lambda kit, scene: lambda: scene.set_field_program_requirements(
            **scenes.requirements(workflow="nothing"))),
    "Field program requirement mismatch: compiler requirement identity is not SHA-256. No fallback was performed.":
        instead(lambda kit, scene: lambda: scene.set_field_program_requirements(
            **dict(scenes.requirements(), identity_sha256="xyz"))),
})
cases("set_optical_turbid_media", {
    "Optical turbid-medium parameter arrays must have equal length.": args(leaf_angle_types=np.int32([0, 0])),
    "material_medium_ids contains an invalid medium index.": args(material_medium_ids=np.int32([-1, 5])),
})
cases("set_homogeneous_medium", {
    "invalid vector subscript": args(medium=5),
    "Invalid homogeneous medium descriptor": args(temperature=-1.0),
})
cases("optical_turbid_medium", {"invalid vector subscript": args(medium_id=5)})
cases("conditional_hotspot_transmittance", {
    "source and observation directions need 3 values": args(source_direction=F([0, 1])),
    "invalid vector subscript": args(medium_id=5),
})
cases("sample_combined_free_path", {
    "active medium ids must be one-dimensional": args(active_medium_ids=np.int32([[0]])),
    "At most 8 overlapping active turbid media are supported.": args(active_medium_ids=np.zeros(9, np.int32)),
    "direction must contain three values": args(direction=F([0, 1])),
    "active medium ids contains an invalid id": args(active_medium_ids=np.int32([5])),
})

TEMPERATURE = 5  # the texture quantity of a temperature


def then_build(**values):
    """The valid call with these arguments, then the build that resolves it."""
    def change(kit, scene, given):
        given.update(values)
        twin = TWINS["bind_material_texture"]
        return lambda: (pt.call(kit, twin, scene, given), scene.build())
    return change


def empty_scene(kit):
    """A scene of no primitives."""
    return kit.new_scene()


def without_primitive_tables(kit, scene):
    return lambda: empty_scene(kit).set_primitive_temperatures(np.zeros(0, F))


cases("add_texture2d", {
    "texture values and wavelengths must be flat arrays": args(values=F([[0.5]])),
    "texture dimensions and MIP level count must be positive": args(width=0),
    "texture MIP level count exceeds the complete pyramid": args(mip_level_count=5),
    "texture values must match all packed MIP levels and channels": args(values=F([0.5, 0.5])),
    "texture validity must be a flat array": args(validity=np.ones((1, 1), np.uint8)),
    "texture validity must contain one entry per packed MIP texel": args(validity=np.ones(2, np.uint8)),
    "texture validity entries must be zero or one": args(validity=np.uint8([2])),
    "scalar texture accepts at most one wavelength": args(wavelengths=F([500, 600])),
    "spectral texture wavelengths must match channel count":
        args(channels=2, values=F([0.5, 0.5]), wavelengths=F([500.0])),
    "texture wavelengths must be positive and increasing": args(wavelengths=F([-1.0])),
    "texture outside-spectral fallback must lie in [0, 1]": args(outside_spectral_value=2.0),
    "texture mapping must be 0 (mesh texture coordinates) or 1 (world x, y): mapping = <code>": args(mapping=2),
    "texture filter must be 0 (nearest), 1 (bilinear) or 2 (bilinear with MIP levels): filter = <code>":
        args(filter=3),
    "texture wrap must be 0 (clamp) or 1 (repeat): wrap = <code>": args(wrap=2),
    "world-XY textures currently require clamp sampling": args(mapping=1, wrap=1, world_to_texel=F([1, 0, 0, 0, 1, 0])),
    "world-to-texel coefficients must be finite": args(mapping=1, wrap=0, world_to_texel=F([NAN, 0, 0, 0, 1, 0])),
    "world_to_texel must be a flat array of six coefficients": args(world_to_texel=F([1, 0])),
    "texture validity must be a boolean or numeric array, not dtype ...": args(validity=np.array(["1"])),
})
cases("add_rgb_texture2d", {
    "RGB values and RGB2Spec model arrays must be flat": args(values=F([[0.5, 0.5, 0.5]])),
    "RGB texture values must match all packed MIP levels * 3": args(values=F([0.5, 0.5])),
    "RGB2Spec model scale/data dimensions are invalid": args(model_data=F([0.0])),
    "RGB2Spec model scale must be finite and increasing":
        lambda kit, scene, given: given.update(model_scale=given["model_scale"][::-1].copy()),
    "RGB texture samples must lie in [0, 1]": args(values=F([2.0, 0.5, 0.5])),
})
cases("bind_material_texture", {
    "texture binding references an invalid material or resource": args(resource_id=99),
    "texture binding quantity is not a Property parameter": args(quantity=9999),
    "explicit texture fallback must be finite": args(fallback_kind=2, fallback_value=NAN),
    "temperature texture fallback must be positive": args(quantity=TEMPERATURE, fallback_kind=2, fallback_value=0.0),
    "spectral texture fallback must lie in [0, 1]": args(fallback_kind=2, fallback_value=2.0),
    "texture fallback kind is invalid": args(fallback_kind=99),
    "texture binding material is outside the material table": then_build(material_id=99),
    "component-default texture fallback requires an existing constant Property field":
        then_build(quantity=TEMPERATURE, fallback_kind=1),
})
cases("set_thermal_mode", {
    "<backend> thermal band wavelengths must be finite and positive (nm)": args(enabled=True, wavelengths=[-1.0, 1.0]),
})


def primitives(value, count=None, dtype=F):
    return lambda kit, scene, given: given.update(
        {k: np.full(scene.n_primitives() if count is None else count(scene), value, dtype) for k in value})


cases("set_primitive_temperatures", {
    "temperatures must be 1D": args(temperatures=F([[300.0]])),
    "set_primitive_temperatures: per-instance prefix sum not populated. Build the scene in thermal/SIF mode, or call "
    "set_populate_primitive_soa(true) before build().": instead(without_primitive_tables),
    "set_primitive_temperatures: array length <n> does not match n_primitives() = <m>": args(temperatures=F([300.0])),
    "<backend> primitive temperature count must equal n_primitives()": args(temperatures=F([300.0])),
    "process StateField values must be finite":
        lambda kit, scene, given: given.update(temperatures=np.full(scene.n_primitives(), NAN, F)),
})
cases("set_primitive_emissivities", {
    "emissivities must be 1D": args(emissivities=F([[0.9]])),
    "set_primitive_emissivities: array length <n> does not match n_primitives() = <m>": args(emissivities=F([0.9])),
    "<backend> primitive emissivity count must equal n_primitives()": args(emissivities=F([0.9])),
    "<backend> primitive emissivities must lie in [0, 1]":
        lambda kit, scene, given: given.update(emissivities=np.full(scene.n_primitives(), 2.0, F)),
})
cases("set_primitive_sif_spectra", {
    "<backend> sided primitive SIF spectra must each equal bands * n_primitives()": args(spectra=F([0.1])),
    "set_primitive_sif_spectra_sided: each face must contain n_sif_bands * n_primitives values": args(spectra=F([0.1])),
    "<backend> SIF band count must be positive": args(n_sif_bands=0),
    "preassembled fluorescence source publication is incomplete": instead(
        lambda kit, scene: lambda: empty_scene(kit).set_primitive_sif_spectra(np.zeros(0, F), 2)),
    "process StateField values must be finite":
        lambda kit, scene, given: given.update(spectra=np.full(2 * scene.n_primitives(), NAN, F)),
})
cases("set_primitive_sif_spectra_sided", {
    "set_primitive_sif_spectra_sided: each face must contain n_sif_bands * n_primitives values":
        args(normal_face=F([0.1])),
})
cases("set_primitive_fluorescence_state_sided", {
    "primitive fluorescence StateField publication is incomplete": args(n_apar_bands=0),
    "process StateField values do not match declared dimensions": args(apar=F([1.0])),
    "process StateField values must be finite":
        lambda kit, scene, given: given.update(apar=np.full(scene.n_primitives(), NAN, F)),
})
cases("set_instance_sif_spectra", {
    "<backend> instance SIF band count must be positive": args(n_sif_bands=0),
    "<backend> instance SIF spectrum size must equal bands * num_instances()": args(spectra=F([0.1])),
    "set_instance_sif_spectra: array length <n> != n_sif_bands * num_instances = <m>": args(spectra=F([0.1])),
})
cases("set_instance_sif_source_fields", {
    "<backend> instance SIF source fields: dimensions must be positive": args(n_sif_bands=0),
    "set_instance_sif_source_fields: dimensions must be positive": args(n_sif_bands=0),
    "Embree instance SIF source fields: array length mismatch": args(spatial_spectra=F([0.1])),
    "set_instance_sif_source_fields: array length mismatch": args(spatial_spectra=F([0.1])),
    "Vulkan instance SIF spatial spectra size mismatch": args(spatial_spectra=F([0.1])),
    "<backend> instance SIF source fields: invalid instance grid":
        lambda kit, scene, given: given.update(grid_dims=np.zeros((scene.num_instances(), 3), np.int32)),
    "set_instance_sif_source_fields: invalid instance grid":
        lambda kit, scene, given: given.update(grid_dims=np.zeros((scene.num_instances(), 3), np.int32)),
})
cases("set_instance_turbid_thermal_state", {
    "<backend> instance turbid thermal state: every array length must equal num_instances()":
        args(temperature_sunlit=F([300, 300, 300])),
    "set_instance_turbid_thermal_state: every array length must equal num_instances()":
        args(temperature_sunlit=F([300, 300, 300])),
    "<backend> instance turbid thermal state: temperatures must be finite and positive (K)":
        lambda kit, scene, given: given.update(temperature_sunlit=-given["temperature_sunlit"]),
    "<backend> instance turbid thermal state: sunlit fractions and emissivities must lie in [0, 1]":
        lambda kit, scene, given: given.update(emissivity=given["emissivity"] * 2),
})


def far_instance(kit, scene):
    """An instance whose transform is not finite, added after the build."""
    scene.add_instance_xform(0, F([NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0]))


QUERY_FAULTS = {
    "add_instance: the transform of instance <i> must be finite": before(far_instance),
    "... places its mesh beyond 1e9 of the origin":
        before(lambda kit, scene: scene.add_instance(0, 1e10, 0, 0, 1)),
    "... must be invertible": before(lambda kit, scene: scene.add_instance_xform(0, np.zeros(12, F))),
}
for query in ("aabb", "max_height", "min_height", "get_primitive_areas", "get_primitive_normals", "primitive_geometry"):
    cases(query, QUERY_FAULTS)
cases("trace_closest", {
    "origins and directions must have matching shape (N, 3)": args(origins=F([[5, 5]])),
    "t_min must be finite and not negative and t_max not below t_min": args(t_min=-1.0),
    "origins contains a non-finite value": args(origins=F([[NAN, 5, 5]])),
    "directions contains a non-finite value": args(directions=F([[NAN, 0, -1]])),
    "directions contains a zero direction": args(directions=F([[0, 0, 0]])),
    "Embree: build the scene before tracing rays": instead(unbuilt_twin_call(TWINS["trace_closest"])),
    "Vulkan: build the scene before tracing rays": instead(unbuilt_twin_call(TWINS["trace_closest"])),
})
cases("refit_ias", {
    "refit_ias: scene not built. Call build() first.": instead(unbuilt_twin_call(TWINS["refit_ias"])),
    "Vulkan: build the scene before updating instance transforms": instead(unbuilt_twin_call(TWINS["refit_ias"])),
    "refit_ias: scene not built or update buffer not allocated. Call build() first.":
        instead(unbuilt_twin_call(TWINS["refit_ias"])),
})
cases("build_reuse_geometry", {
    "build_reuse_geometry: no Embree scenes for the current geometry. Call build() first.":
        instead(unbuilt_twin_call(TWINS["build_reuse_geometry"])),
    "Vulkan: no acceleration structures to reuse; call build first":
        instead(unbuilt_twin_call(TWINS["build_reuse_geometry"])),
    "No GPU meshes to reuse. Call build() first.": instead(unbuilt_twin_call(TWINS["build_reuse_geometry"])),
    "build_reuse_gas: geometry changed since the last build(). Call build() first.":
        before(lambda kit, scene: scene.add_mesh(*pt.mesh(kit, scene).values())),
})

# A scene whose requirements name another workflow than the run's.
MISMATCH = "Field program requirement mismatch: <reason>. No fallback was performed."


def other_workflow(kit):
    fresh = pt.ground(kit, build=False)
    fresh.set_field_program_requirements(**scenes.requirements(workflow="sif", models=8))
    fresh.build()
    return fresh


def on_scene(make, twin, **values):
    """The twin's valid call (with these arguments) on the scene make(kit) in place of its own."""
    def change(kit, scene, given):
        fresh = make(kit)
        call_args = dict(twin_of(twin).valid(kit, fresh), **values)
        return lambda: pt.call(kit, twin_of(twin), fresh, call_args)
    return change


def twin_of(name):
    return TWINS[name]


def unbuilt_scene(kit):
    return pt.ground(kit, build=False)


cases("build", {
    "Scene is empty, nothing to build": instead(lambda kit, scene: empty_scene(kit).build),
    "Vulkan: cannot build an empty scene": instead(lambda kit, scene: empty_scene(kit).build),
})
cases("update_spectral_params", {
    "Spectral params not uploaded yet": on_scene(empty_scene, "update_spectral_params"),
    "Vulkan spectral update is outside the buffer": args(offset=5),
    "spectral parameter update is outside the table: offset <o>, count <n>, table size <s>": args(offset=5),
    "array has incorrect number of dimensions: <n>; expected 1: parameters must have shape ...":
        args(parameters=F([[0.5, 0.5]])),
})


def no_requirements(kit):
    fresh = scenes.lambertian_ground(kit.m, 0.3, size=4, context=kit.context(), record=False, build=False)
    fresh.set_populate_primitive_soa(True)
    fresh.build()
    return fresh


def no_primitive_tables(kit):
    return scenes.lambertian_ground(kit.m, 0.3, size=4, context=kit.context())


def aborting(kit):
    """Nine nested homogeneous boxes: a walk into the innermost overflows the region stack."""
    return scenes.nested_boxes(kit.m, 9, kit.context(), ground=True)


def simulate_cases(twin, extra=None):
    cases(twin, {
        "unknown optical output name: <name>": args(outputs=["nothing"]),
        "max_output_order must be non-negative": args(outputs=["scattering_order"], max_output_order=-1),
        "spp must be positive": args(spp=0),
        "max_depth must be positive": args(max_depth=0),
        "Vulkan: samples per pixel must be positive": args(spp=0),
        "Vulkan: maximum path depth must be positive": args(max_depth=0),
        "optical output names must be str, not <type>": args(outputs=[1]),
        MISMATCH: on_scene(other_workflow, twin),
        "native scene has no compiler Field requirements": on_scene(no_requirements, twin),
        "Scene not built. Call scene.build() first.": on_scene(unbuilt_scene, twin),
        "native transport aborted ...": on_scene(aborting, twin, spp=4, max_depth=16),
        **(extra or {}),
    })


simulate_cases("simulate")
def extentless(kit, scene):
    """No tile and a perspective sensor: nothing gives the BRF footprint an extent."""
    scene.set_sensor(1, 4, 4, 0.0, 0.0, scenes.down_camera(), 60.0)


cases("simulate_brf", {
    "BRF scene extent is unknown": before(extentless),
    "Vulkan BRF scene extent is unknown": before(extentless),
    "directions must be a nonempty flat float3 array": args(directions=F([0, 1])),
    "directions must be a flat float3 array": args(directions=F([0, 1])),
    "BRF photon count and maximum depth must be positive": args(num_photons=0),
    "Vulkan BRF photon count must be positive": args(num_photons=0),
    "Vulkan BRF maximum path depth must be positive": args(max_depth=0),
    "BRF observation directions must be nonzero": args(directions=F([0, 0, 0])),
    "Vulkan BRF observation directions must be nonzero": args(directions=F([0, 0, 0])),
    "BRF observation directions must point upward": args(directions=F([0, 0, -1])),
    "Vulkan BRF observation directions must point upward": args(directions=F([0, 0, -1])),
    MISMATCH: on_scene(other_workflow, "simulate_brf"),
    "native transport aborted ...": on_scene(aborting,
                                             "simulate_brf"),
})
cases("simulate_four_component", {
    "num_samples must be positive": args(num_samples=0),
    "Vulkan FourComponent num_samples must be positive": args(num_samples=0),
    "num_samples must be > 0": args(num_samples=0),
    "terrain_instance_id <id> is neither -1 nor an instance (<n> instances)": args(terrain_instance_id=5),
    "num_threads must not be negative (0: one per hardware thread)": args(num_threads=-1),
    "FourComponentImager requires a sensor with a positive image size.":
        on_scene(lambda kit: sensorless(kit), "simulate_four_component"),
    "Vulkan FourComponent classification needs an orthographic sensor (type 0), not type <n>":
        before(lambda kit, scene: (scene.set_sensor(1, 4, 4, 8.0, 8.0, scenes.down_camera(), 60.0), scene.build())),
    "Vulkan: build the scene before FourComponent classification": on_scene(unbuilt_scene, "simulate_four_component"),
    "Scene not built.": on_scene(unbuilt_scene, "simulate_four_component"),
})


def sensorless(kit):
    fresh = pt.ground(kit, build=False)
    fresh.set_sensor(0, 0, 0, 8.0, 8.0, scenes.down_camera())
    fresh.build()
    return fresh


PHOTONS = {
    "num_bands must equal the scene's band count": args(num_bands=3),
    "prob_sun must lie in [0, 1]": args(prob_sun=2.0),
    "num_photons must be positive": args(num_photons=0),
    "simulate_flux: num_photons must be > 0": args(num_photons=0),
    "simulate_forward: num_photons must be > 0": args(num_photons=0),
    "max_depth must be positive": args(max_depth=0),
    "rr_depth must not be negative": args(rr_depth=-1),
}


def photon_cases(twin, extra):
    table = dict(PHOTONS, **extra)
    table["Scene not built."] = on_scene(unbuilt_scene, twin)
    table[MISMATCH] = on_scene(other_workflow, twin)
    cases(twin, table)


photon_cases("simulate_flux", {
    "irradiance-map grid dimensions and band count must be positive": args(nx=0),
    "Embree flux photon count must be positive": args(num_photons=0),
    "Vulkan flux grid dimensions must be positive": args(nx=0),
    "Vulkan flux band count must match the built scene": args(num_bands=3),
    "Vulkan flux photon count must be positive": args(num_photons=0),
    "Vulkan flux path depths are invalid": args(max_depth=0),
    "irradiance-map grid element count exceeds signed device index range": args(nx=2**16, ny=2**16),
    "max_bounces must not be negative (0: no limit)": args(max_bounces=-1),
    "irradiance-map scene extent must be at least the minimum normalized float":
        before(lambda kit, scene: (scene.set_sensor(0, 4, 4, 1e-40, 1e-40, scenes.down_camera()), scene.build())),
})


photon_cases("simulate_forward", {
    "layer_heights must have at least 2 entries": args(layer_heights=F([0.0])),
    "layer_heights needs at least 2 values": args(layer_heights=F([0.0])),
    "layer_heights must be finite and strictly increasing": args(layer_heights=F([1.0, 0.0])),
    "fPAR grid dimensions and band count must be positive": args(nx=0),
    "layer_heights must be 1D: got shape <shape>": args(layer_heights=F([[0.0, 1.0]])),
    "Vulkan radiation-field grid is invalid": args(layer_heights=F([0.0])),
    "Vulkan radiation-field layer heights must be strictly increasing": args(layer_heights=F([1.0, 0.0])),
    "Vulkan radiation-field band count must match the built scene": args(num_bands=3),
    "Vulkan radiation-field photon count must be in [1, 2^32-1]": args(num_photons=0),
    "Vulkan radiation-field path depths are invalid": args(max_depth=0),
    "num_brf_dirs must not be negative": args(num_brf_dirs=-1),
    "brf_directions must hold 3 values per BRF direction": args(brf_directions=F([0, 1])),
    "BRF observation directions must be nonzero": args(brf_directions=F([0, 0, 0])),
    "... must point upward": args(brf_directions=F([0, 0, -1])),
    "array has incorrect number of dimensions: <n>; expected 1": args(layer_heights=F([[0.0, 1.0]])),
    "array has incorrect number of dimensions: <n>; expected 1: layer_heights must have shape (n,), got shape "
    "<shape>": args(layer_heights=F([[0.0, 1.0]])),
})


def eb_arrays(**values):
    """The valid call with per-primitive arrays of these values."""
    return lambda kit, scene, given: given.update(
        {k: np.full(scene.n_primitives() * given.get("n_bands", 1), v, F) for k, v in values.items()})


cases("run_energy_balance", {
    "band_type must be 0, 1 or 2": args(band_type=3),
    "Vulkan energy balance band_type must be 0, 1 or 2": args(band_type=3),
    "n_samples must be positive": args(n_samples=0),
    "Vulkan energy balance n_samples must be positive": args(n_samples=0),
    "sw_albedos must hold one value per scene primitive": args(sw_albedos=F([0.1, 0.1, 0.1])),
    "<name> must hold finite non-negative values": args(sun_irradiance=-1.0),
    "<name> must hold values of at most 1e20": args(sun_irradiance=1e30),
    "<name> must hold values within [0, 1]": eb_arrays(sw_albedos=2.0),
    "sun direction must be finite": args(sun_dir_x=NAN),
    "sun direction must be non-zero": args(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0),
    "Vulkan energy balance sun direction must be non-zero": args(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0),
    "run_energy_balance: n_samples must be > 0": args(n_samples=0),
    "split Mesh optics must be flattened arrays with n_bands * n_primitives values":
        args(sw_reflectance=F([0.1]), sw_back_reflectance=F([0.1]), sw_transmittance=F([0.1])),
    "sw_albedos must be 1D": args(sw_albedos=F([[0.1]])),
    "Vulkan energy balance wavelengths do not cover the process bands: the scene has 0 band wavelengths for 1 "
    "bands; set one per band with scene.set_thermal_mode(False, wavelengths)":
        before(lambda kit, scene: scene.set_thermal_mode(False, [])),
    "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance":
        eb_arrays(sw_reflectance=0.1),
    "Vulkan: build the scene before energy-balance transport": on_scene(unbuilt_scene, "run_energy_balance"),
    "Scene not built. Call scene.build() first.": on_scene(unbuilt_scene, "run_energy_balance"),
    "EB RRT: scene has no instance tables. Call scene.set_populate_primitive_soa(True) before scene.build().":
        on_scene(no_primitive_tables, "run_energy_balance"),
})
cases("run_energy_balance_multiband", {
    "n_bands must not be negative": args(n_bands=-1),
    "Vulkan energy balance n_bands must be positive": args(n_bands=-1),
    "n_samples must be positive": args(n_samples=0),
    "max_depth must not be negative": args(max_depth=-1),
    "Vulkan energy balance max_depth must not be negative": args(max_depth=-1),
    "run_energy_balance_multiband: max_depth must not be negative": args(max_depth=-1),
    "sun_irradiance must be 1D with length n_bands": args(sun_irradiance=F([500.0])),
    "Vulkan energy balance sun and sky arrays must match n_bands": args(sun_irradiance=F([500.0])),
    "sky_diffuse_radiance must be 1D with length n_bands": args(sky_diffuse_radiance=F([50.0])),
    "sky_directional_table must have shape [n_bands, 16, 32]": args(sky_directional_table=np.zeros((2, 16, 31), F)),
    "sw_albedos must hold n_bands * n_primitives values": args(sw_albedos=F([0.1])),
    "split Mesh optics must be flattened arrays with n_bands * n_primitives values":
        args(sw_reflectance=F([0.1]), sw_back_reflectance=F([0.1]), sw_transmittance=F([0.1])),
    "<name> must hold finite non-negative values": args(sun_irradiance=F([-1, 1])),
    "... at most 1e20": args(sun_irradiance=F([1e30, 1])),
    "... within [0, 1]": eb_arrays(sw_albedos=2.0),
    "sun direction must be non-zero": args(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0),
    "Vulkan energy balance sun direction must be non-zero": args(sun_dir_x=0.0, sun_dir_y=0.0, sun_dir_z=0.0),
    "sw_albedos must be 1D (flattened [n_bands * n_prims])": args(sw_albedos=F([[0.1]])),
    "split Mesh optics require sw_reflectance, sw_back_reflectance, and sw_transmittance":
        eb_arrays(sw_reflectance=0.1),
    "Vulkan split optics must have bands * n_primitives values": eb_arrays(sw_reflectance=0.1),
    MISMATCH: on_scene(other_workflow, "run_energy_balance_multiband"),
    "Vulkan energy balance wavelengths do not cover the process bands: the scene has <m> band wavelengths for <n> "
    "bands; set one per band with scene.set_thermal_mode(False, wavelengths)":
        before(lambda kit, scene: scene.set_thermal_mode(False, [550.0])),
    "Scene not built. Call scene.build() first.": on_scene(unbuilt_scene, "run_energy_balance_multiband"),
    "EB multiband RRT: scene has no instance tables. Call scene.set_populate_primitive_soa(True) before "
    "scene.build().": on_scene(no_primitive_tables, "run_energy_balance_multiband"),
})


def thermal_leaves(kit, scene, given):
    """The leaf samples in thermal mode, without one value per instance."""
    given.update(thermal_mode=True, instance_lw_radiance=F([1.0]), instance_emissivity=F([1.0]))


cases("run_turbid_leaf_rrt", {
    "positions must have shape [n_leaf_samples, 3]": args(positions=F([[0, 0]])),
    "normals must have the same [n_leaf_samples, 3] shape": args(normals=F([[0, 0, 1]] * 3)),
    "medium_ids must have shape [n_leaf_samples]": args(medium_ids=np.zeros(3, np.int32)),
    "instance_ids must have shape [n_leaf_samples]": args(instance_ids=np.zeros(3, np.int32)),
    "active_medium_offsets must have shape [n_leaf_samples + 1]": args(active_medium_offsets=np.zeros(1, np.int32)),
    "active medium and instance arrays must be matching 1D arrays": args(active_instance_ids=np.zeros(5, np.int32)),
    "n_bands must be positive": args(n_bands=0),
    "sun_irradiance must have shape [n_bands]": args(sun_irradiance=F([1, 1])),
    "sky_diffuse_radiance must have shape [n_bands]": args(sky_diffuse_radiance=F([1, 1])),
    "sky_directional_table must have shape [n_bands, 16, 32]": args(sky_directional_table=np.zeros((1, 16, 31), F)),
    "medium_reflectance must have shape [n_media, n_bands]": args(medium_reflectance=F([0.4])),
    "medium_back_reflectance must match medium_reflectance": args(medium_back_reflectance=F([[0.4, 0.4]])),
    "medium_transmittance must match medium_reflectance": args(medium_transmittance=F([[0.4, 0.4]])),
    "medium optics row count must match scene media": args(medium_reflectance=F([[0.4], [0.4]]),
                                                            medium_back_reflectance=F([[0.4], [0.4]]),
                                                            medium_transmittance=F([[0.4], [0.4]])),
    "thermal instance arrays must match num_instances": thermal_leaves,
    "active_medium_offsets must not decrease and must lie within [0, n_active]":
        lambda kit, scene, given: given.update(active_medium_offsets=given["active_medium_offsets"][::-1].copy()),
    "medium_ids must be -1 or an optical turbid medium of the scene":
        lambda kit, scene, given: given.update(medium_ids=np.full_like(given["medium_ids"], 7)),
    MISMATCH: before(lambda kit, scene: scene.set_field_program_requirements(
        **scenes.requirements(workflow="sif", models=8, domains=3))),
    "rays_per_sample must be positive": args(rays_per_sample=0),
    "Vulkan turbid leaf RRT rays_per_sample must be positive": args(rays_per_sample=0),
    "run_turbid_leaf_rrt: sample, band, ray, and depth counts must be positive": args(rays_per_sample=0),
    "max_depth must not be negative": args(max_depth=-1),
    "Vulkan turbid leaf RRT max_depth must not be negative": args(max_depth=-1),
    "run_turbid_leaf_rrt: max_depth must not be negative": args(max_depth=-1),
    "positions contains a non-finite value":
        lambda kit, scene, given: given["positions"].__setitem__((0, 0), NAN),
    "<name> must hold finite non-negative values": args(sun_irradiance=F([-1.0])),
    "... within [0, 1]": args(medium_reflectance=F([[2.0]])),
    "Scene not built. Call scene.build() first.": instead(lambda kit, scene: unbuilt_leaf_call(kit)),
})


def unbuilt_leaf_call(kit):
    import leaf_transfer_requests
    fresh, instance = leaf_transfer_requests.vegetation_scene(kit.m, context=kit.context())
    kit.instance = instance
    # A mesh added after the build leaves the scene unbuilt.
    fresh.add_mesh(*pt.mesh(kit, fresh).values())
    twin = TWINS["run_turbid_leaf_rrt"]
    given = twin.valid(kit, fresh)
    return lambda: pt.call(kit, twin, fresh, given)

# --- plant and SIF processes -------------------------------------------------------------------

def partitioned(**values):
    """Selected absorbed spectra (a partition) with these changes."""
    def change(kit, scene, given):
        r = dict(given["request"])
        top, bottom = np.asarray(r["absorbed_top"], F), np.asarray(r["absorbed_bottom"], F)
        r.update(selected_absorbed_top=top * 0.5, selected_absorbed_bottom=bottom * 0.5,
                 selected_absorbed_direct=np.asarray(r["absorbed_direct"], F) * 0.5,
                 absorption_partition_valid=np.ones(len(top), np.uint8))
        r.update(values)
        given["request"] = r
    return change


REQUEST_TYPES = {
    "<key> must be a real numeric array": request(wavelengths=["a", "b", "c"]),
    "<key> must hold 32-bit integers": request(material_ids=[0.5]),
    "<key> must hold 8-bit unsigned integers": request(material_active=[300]),
    "<key> buffer length mismatch": request(sunlit_fraction=[0.4, 0.4]),
    "<key> contains a non-finite value": request(sunlit_fraction=[NAN]),
    "absorbed spectra must share shape [element, band]": request(absorbed_bottom=[[1.0, 0.0]]),
    "absorption_driver_fraction must have shape [material, band]": request(absorption_driver_fraction=[[0.5]]),
    "selected absorbed spectra must share [element, band] shape and absorption_partition_valid must have [element] "
    "shape": request(selected_absorbed_top=[[1.0]], selected_absorbed_bottom=[[1.0]], absorption_partition_valid=[1]),
    "wavelengths must be positive (nm)": request(wavelengths=[-450.0, 650.0, 750.0]),
    "absorption_partition_valid must be boolean": partitioned(absorption_partition_valid=np.uint8([2])),
    "Field program requirement mismatch: ...": before(mismatched),
    "No fallback was performed.": before(mismatched),
}


cases("extract_absorbed_par", {
    **REQUEST_TYPES,
    "absorbed PAR n_elements must be positive":
        request(absorbed_top=np.zeros((0, 3), F), absorbed_bottom=np.zeros((0, 3), F),
                absorbed_direct=np.zeros((0, 3), F), sunlit_fraction=[], material_ids=np.zeros(0, np.int32)),
    "absorbed PAR spectra cannot be negative": request(absorbed_top=[[-1.0, 2.0, 4.0]]),
    "selected absorbed PAR spectra are outside total absorbed energy":
        partitioned(selected_absorbed_top=F([[9.0, 9.0, 9.0]])),
    "absorbed PAR element input is outside its domain": request(sunlit_fraction=[2.0]),
    "absorbed PAR material activity must be boolean": request(material_active=[2]),
    "absorption_driver_fraction must be in [0, 1]": request(absorption_driver_fraction=[[2.0, 1.0, 1.0]]),
})
cases("execute_photosynthesis_process_static", {
    **REQUEST_TYPES,
    "<key> must be a real number": request(co2="a"),
    "<key> must be an integer in range": request(max_iterations=1.5),
    "formulation must be a contiguous one-dimensional uint8 array": request(formulation=np.int32([1])),
    "photosynthesis n_elements must be positive":
        whole(lambda kit, scene: pt.static_request(elements=())),
    "photosynthesis pressure must be finite and positive": request(pressure=0.0),
    "photosynthesis oxygen must be finite and positive": request(oxygen=0.0),
    "photosynthesis vapor_pressure must be finite and positive": request(vapor_pressure=0.0),
    "photosynthesis scalar input is outside its physical domain": request(relative_humidity=2.0),
    "photosynthesis absorbed spectra cannot be negative": request(absorbed_top=F([[-1.0]])),
    "photosynthesis selected absorption is outside total absorbed energy":
        partitioned(selected_absorbed_top=F([[900.0]])),
    "photosynthesis element input is outside its domain": request(sunlit_fraction=F([2.0])),
    "photosynthesis formulation enum is outside its domain": request(formulation=np.uint8([7])),
    "photosynthesis material input is outside its domain": request(material_active=np.uint8([2])),
    "photosynthesis formulation capacity is inconsistent": request(formulation=np.uint8([0])),
    "photosynthesis Scope input is outside its domain":
        request(formulation=np.uint8([0]), jmax25=F([0.0]), max_iterations=200),
    "absorption_driver_fraction must have shape [material, band]": request(absorption_driver_fraction=F([[0.5, 0.5]])),
    "wavelengths must be positive (nm)": request(wavelengths=[-600.0]),
    "absorption_driver_fraction must be in [0, 1]": request(absorption_driver_fraction=F([[2.0]])),
})
cases("execute_photosynthesis_process_dynamic", {
    "<key> must be a real numeric array": request(apar=STRINGS[0]),
    "<key> must hold 8-bit unsigned integers": request(active=[300, 0]),
    "<key> must be a real number": request(co2="a"),
    "<key> must be an integer in range": request(n_samples=1.5),
    "conditional must be a bool": request(conditional="yes"),
    "<key> must be rank one": request(apar=F([[500.0, 500.0]])),
    "<key> buffer length mismatch": request(apar=F([500.0])),
    "<key> contains a non-finite value": request(apar=F([NAN, 500.0])),
    "dynamic photosynthesis n_elements must be positive":
        whole(lambda kit, scene: pt.dynamic_request(active=())),
    "dynamic photosynthesis scalar must be finite": request(co2=NAN),
    "dynamic photosynthesis scalar is outside its domain": request(relative_humidity=2.0),
    "dynamic photosynthesis element is outside its domain": request(emissivity=F([2.0, 2.0])),
    "conditional photosynthesis input is outside its domain":
        request(conditional=True, sunlit_fraction=F([2.0, 2.0])),
    "dynamic photosynthesis sunlit_fraction is outside its domain": request(sunlit_fraction=F([2.0, 2.0])),
    "dynamic photosynthesis element count must match the scene":
        whole(lambda kit, scene: pt.dynamic_request(active=(1, 0, 1))),
})
cases("execute_energy_balance_process", {
    "<key> must be a real numeric array": request(absorbed_shortwave_top=STRINGS[0]),
    "<key> must hold 32-bit integers": request(primitive_material_ids=F([0.5, 0.5])),
    "<key> must hold 8-bit unsigned integers": request(material_active=[300]),
    "<key> must be a real number": request(air_temperature="a"),
    "<key> must be an integer in range": request(n_samples=1.5),
    "precomputed_shortwave must be a bool": request(precomputed_shortwave="yes"),
    "energy-balance material tables must be nonempty rank one arrays":
        request(**{key: F([]) for key in pt.eb_request() if key.startswith("material_")}),
    "<key> must be rank one": request(absorbed_shortwave_top=F([[600.0, 600.0]])),
    "energy-balance material tables must have equal length": request(material_emissivity=F([0.9, 0.9])),
    "primitive material id is outside material tables": request(primitive_material_ids=np.int32([0, 5])),
    "<name> contains a non-finite value": request(material_emissivity=F([NAN])),
    "<name> buffer length mismatch": request(absorbed_shortwave_top=F([600.0])),
    "energy balance n_elements must be positive":
        whole(lambda kit, scene: pt.eb_request(0)),
    "energy balance scalar must be finite": request(air_temperature=NAN),
    "energy balance scalar is outside its domain": request(damping=2.0),
    "energy balance element is outside its domain": request(absorbed_shortwave_top=F([-600.0, 600.0])),
    "energy balance element count must match the scene": whole(lambda kit, scene: pt.eb_request(3)),
    "Field program requirement mismatch: ...": before(mismatched),
    "No fallback was performed.": before(mismatched),
})
cases("solve_physiology", {
    "<key> must be a real numeric array": request(apar=STRINGS),
    "<key> must be an integer in range": request(max_iterations=1.5),
    "<key> must be a real number": request(tolerance="a"),
    "dynamic_energy_balance must be a bool": request(dynamic_energy_balance="yes"),
    "apar must have shape [element, band]": request(apar=F([600.0, 400.0])),
    "temperature must have shape [element] matching apar": request(temperature=F([298.0, 298.0])),
    "physiology element inputs must be rank one": request(co2=F([[400.0]])),
    "<key> buffer length mismatch": request(co2=F([400.0, 400.0])),
    "n_elements must be positive": whole(lambda kit, scene: dict(
        pt.physiology_request([]), apar=np.zeros((0, 2), F))),
    "n_bands must be positive": request(apar=np.zeros((1, 0), F)),
    "max_iterations must be positive": request(max_iterations=0),
    "tolerance must be finite and positive": request(tolerance=0.0),
    "<key> contains a non-finite value": request(co2=F([NAN])),
    "apar cannot be negative": request(apar=F([[-1.0, 0.0]])),
    "physiology input is outside its physical domain": request(pressure=F([-1.0])),
    "dynamic physiology input is outside its physical domain": whole(lambda kit, scene: pt.physiology_request(
        [{"emissivity": 2.0}], dynamic_energy_balance=True)),
})
cases("finalize_sif_process", {
    "<key> must be a real numeric array": request(absorbed_top=STRINGS),
    "<key> must hold 32-bit integers": request(material_ids=[0.5]),
    "<key> must hold 8-bit unsigned integers": request(absorption_partition_valid=[300]),
    "absorbed_top and absorbed_bottom must have matching shape [element, band]": request(absorbed_bottom=[[1.0]]),
    "material_ids must have shape [element]": request(material_ids=[[0]]),
    "material_phi_f and selected_band_indices must be rank one": request(material_phi_f=[[0.03]]),
    "selected SIF absorption must match [element, band] and absorption_partition_valid must match [element]":
        request(selected_absorbed_top=[[1.0]]),
    "element_phi_f must have shape [element]": request(element_phi_f=[[0.03]]),
    "<key> buffer length mismatch": request(material_ids=[0, 0]),
    "<key> contains a non-finite value": request(absorbed_top=[[NAN, 1.0]]),
    "SIF n_elements must be positive": whole(lambda kit, scene: dict(
        pt.finalize_request(), absorbed_top=np.zeros((0, 2), F), absorbed_bottom=np.zeros((0, 2), F),
        selected_absorbed_top=np.zeros((0, 2), F), selected_absorbed_bottom=np.zeros((0, 2), F),
        absorption_partition_valid=np.zeros(0, np.uint8), material_ids=np.zeros(0, np.int32))),
    "SIF selected-band count must be in [1, n_bands]": request(selected_band_indices=[0, 1, 1]),
    "SIF absorbed spectra cannot be negative": request(absorbed_top=[[-3.0, 1.0]]),
    "SIF selected absorption is outside total absorbed energy": request(selected_absorbed_top=[[9.0, 0.5]]),
    "material_phi_f must be in [0, 1]": request(material_phi_f=[2.0]),
    "material_ids is out of range": request(material_ids=[5]),
    "element_phi_f must be in [0, 1]": request(element_phi_f=[2.0]),
    "absorption_partition_valid must be boolean": request(absorption_partition_valid=[2]),
    "selected_band_indices must be strictly increasing and in range": request(selected_band_indices=[1, 0]),
    "Field program requirement mismatch: ...": before(mismatched),
    "No fallback was performed.": before(mismatched),
})
cases("assemble_mesh_sif_source", {
    "<key> must be a real numeric array": request(phi_f=["a"]),
    "<key> must hold 32-bit integers": request(material_slots=[0.5]),
    "material_slots and phi_f must have matching shape [element]": request(phi_f=[0.5, 0.5]),
    "APAR arrays must have matching shape [element, excitation]": request(apar_bottom=[[1.0, 1.0]]),
    "EEM arrays must have matching shape [material, emission, excitation]": request(backward_matrices=[[[0.3, 0.3]]]),
    "<key> buffer length mismatch": request(apar_top=[2.0]),
    "<key> contains a non-finite value": request(phi_f=[NAN]),
    "n_elements must be positive": request(material_slots=np.zeros(0, np.int32), phi_f=np.zeros(0, F),
                                           apar_top=np.zeros((0, 1), F), apar_bottom=np.zeros((0, 1), F)),
    "material_slots is out of range": request(material_slots=[5]),
    "phi_f must be in [0, 1]": request(phi_f=[2.0]),
    "apar_top cannot be negative": request(apar_top=[[-2.0]]),
    "apar_bottom cannot be negative": request(apar_bottom=[[-1.0]]),
    "forward_matrices cannot be negative": request(forward_matrices=[[[-0.1]]]),
    "backward_matrices cannot be negative": request(backward_matrices=[[[-0.3]]]),
})
# Accumulators of 2^30 cells of 2^30 samples each.
HUGE_GRID = request(cell_stride=2**30, grid_dims=[[2**10, 2**10, 2**10]])
cases("assemble_sif_source", {
    "<key> must be a real numeric array": request(source=[["a", "b"]]),
    "<key> must hold 32-bit integers": request(instance_ids=[0.5, 0.5]),
    "positions and normals must have matching shape [sample, 3]": request(normals=[[0.0, 0.0, 1.0]]),
    "instance_ids must have shape [sample]": request(instance_ids=[0]),
    "grid_dims must have shape [instance, 3]": request(grid_dims=[[2, 1]]),
    "bounds arrays must have shape [instance, 3]": request(bounds_min=[[0.0, 0.0]]),
    "source arrays must have matching shape [band, sample]": request(direct_source=[[0.5]]),
    "<key> buffer length mismatch": request(source=[[1.0]]),
    "<key> contains a non-finite value": request(positions=[[NAN, 0.5, 0.5], [0.75, 0.5, 0.5]]),
    "n_instances must be positive": request(grid_dims=np.zeros((0, 3), np.int32), bounds_min=np.zeros((0, 3), F),
                                            bounds_max=np.zeros((0, 3), F)),
    "SIF cell_stride must be positive": request(cell_stride=0),
    "SIF orientation dimensions must be positive": request(theta_bins=0),
    "instance_ids is out of range": request(instance_ids=[0, 5]),
    "SIF source cannot be negative": request(source=[[-1.0, 3.0]]),
    "SIF grid_dims must be positive": request(grid_dims=[[0, 1, 1]]),
    "SIF grid_dims must be positive and fit cell_stride": request(grid_dims=[[3, 1, 1]]),
    "SIF instance bounds must have positive extent": request(bounds_max=[[0.0, 1.0, 1.0]]),
    "<key> must be an integer in range": request(cell_stride="a"),
    "SIF source assembly ... No fallback was performed.": HUGE_GRID,
    "Vulkan: a buffer of <n> bytes exceeds the device's maxMemoryAllocationSize of <m> bytes": HUGE_GRID,
    "cudaMalloc SIF: ...": HUGE_GRID,
})

# --- LiDAR and microwave -----------------------------------------------------------------------

cases("simulate_lidar", {
    "array has incorrect number of dimensions: <n>; expected 1": args(pulse_origins=F([[5, 5, 5]])),
    "pulse_origins and pulse_directions must be flat arrays with num_pulses * 3 values": args(num_pulses=2),
    "pulse_times must have num_pulses values": args(pulse_times=np.zeros(2)),
    "transient timeline requires a non-empty pulse timeline":
        args(num_pulses=0, pulse_origins=np.zeros(0, F), pulse_directions=np.zeros(0, F), pulse_times=np.zeros(0)),
    "No pulses to simulate.":
        args(num_pulses=0, pulse_origins=np.zeros(0, F), pulse_directions=np.zeros(0, F), pulse_times=np.zeros(0)),
    "transient pulse emission times must be finite": args(pulse_times=np.array([NAN])),
    "LiDAR range_resolution must be positive and finite": args(range_resolution=0.0),
    "LiDAR max_range must be greater than min_range": args(min_range=20.0),
    "Vulkan LiDAR max_range must exceed min_range": args(min_range=20.0),
    "LiDAR pulse_fwhm_ns must be positive and finite": args(pulse_fwhm_ns=0.0),
    "LiDAR num_wavelengths must be positive": args(num_wavelengths=0),
    "LiDAR num_wavelengths (<n>) exceeds the scene's band count (<b>)": args(num_wavelengths=3),
    "LiDAR pulse_energy and sensor_area must be finite and not negative": args(pulse_energy=-1.0),
    "LiDAR peak_threshold must be finite and not negative": args(peak_threshold=-1.0),
    "LiDAR beam_half_angle_rad must lie in [0, pi/2)": args(beam_half_angle_rad=2.0),
    "LiDAR beam_samples_per_dim must be positive": args(beam_samples_per_dim=0),
    "LiDAR max_returns_per_pulse must be positive": args(max_returns_per_pulse=0),
    MISMATCH: on_scene(other_workflow, "simulate_lidar"),
    "Scene not built.": on_scene(unbuilt_scene, "simulate_lidar"),
    "Vulkan LiDAR waveform of one pulse exceeds the device's maxStorageBufferRange":
        args(range_resolution=1.6e-6, max_range=1000.0),
})

SURVEY = pt.TWINS[[t.name for t in pt.TWINS].index("compile_lidar_survey")].valid(None, None)["declaration"]


def survey(**changes):
    """The valid survey declaration with these changes (a dict value changes that part's keys)."""
    def change(kit, scene, given):
        declaration = dict(SURVEY)
        for key, value in changes.items():
            declaration[key] = dict(declaration[key], **value) if isinstance(value, dict) else value
        given["declaration"] = declaration
    return change


cases("compile_lidar_survey", {
    "unsupported native LiDAR survey declaration schema": survey(schema_revision=99),
    "unknown LiDAR platform kind: <kind>": survey(platform={"kind": "balloon"}),
    "unknown LiDAR survey leg kind: <kind>": survey(legs=[{"kind": "loop"}]),
    "LiDAR scene dimensions must be finite and positive": survey(scene_width=0),
    "LiDAR pulse rate and scan frequency must be positive": survey(scanner={"pulse_rate": 0}),
    "LiDAR mobile platform speed must be finite and positive": survey(platform={"speed": 0}),
    "LiDAR angular resolution must be finite and positive":
        survey(platform={"kind": "tripod"}, scanner={"angular_resolution": -1.0}),
    "LiDAR survey generated no active pulses": survey(scanner={"scan_freq": 400000.0}),
    "LiDAR survey pulse count exceeds native device indexing": survey(scanner={"pulse_rate": 1e12}),
    "LiDAR survey pulses must be finite unit directions": survey(scanner={"scan_angle": NAN}),
})

VEG = F([[0.5, 0.1, 300.0, 0, 0, 0]])
CT = np.ones((1, 1), F)
CP = np.ones((1, 1, 1), F)
MUELLER = np.full((1, 1, 1, 4, 4), 0.01, F)


def flat_crown(kit, scene, given):
    """The ground quad as a vegetation crown: a mesh that encloses no volume."""
    given["material_map"] = np.int32([1])
    if kit.name != "_trace_vk":
        given["mw_veg_params"] = VEG


MICROWAVE = {
    "microwave crown mesh encloses no volume: mesh <m> of material <k>": flat_crown,
    "microwave air_temperature and atmosphere_tau must be finite and not negative": args(air_temperature=-1.0),
    "Vulkan microwave air_temperature and atmosphere_tau must be finite and not negative": args(air_temperature=-1.0),
    "material_map[<i>] = <v> is outside [-1, <n>)": args(material_map=np.int32([5])),
    "mueller_lut must be 5-D (cti,cts,dphi,4,4)":
        args(mw_veg_params=VEG, mw_veg_mueller_luts=[(np.zeros((2, 4, 4), F), CT, CP)]),
    "trunk mueller_lut must be 5-D (cti,cts,dphi,4,4)":
        args(mw_trunk_params=pt.TRUNK[None], mw_trunk_mueller_luts=[(np.zeros((2, 4, 4), F), CT, CP)]),
    "trunk specular_mueller must be 3-D (n_cos, 4, 4)":
        args(mw_trunk_params=pt.TRUNK[None], mw_trunk_mueller_luts=[(MUELLER, CT, CP, np.zeros((2, 4), F))]),
}
cases("simulate_microwave", {
    **MICROWAVE,
    "Scene not built. Call scene.build() first.": on_scene(unbuilt_scene, "simulate_microwave"),
    "frequency must be at least 1e6 Hz": args(frequency=1.0),
    "mw_trunk_params must have 7 columns (radius, length, moisture, temperature, ax_x, ax_y, ax_z)":
        args(mw_trunk_params=np.zeros((1, 6), F)),
    "microwave sampling table has fewer values than the Mueller table's cells":
        args(mw_veg_params=VEG, mw_veg_mueller_luts=[(np.full((2, 2, 2, 4, 4), 0.01, F), CT, CP)]),
    "origins and directions must have shape (N, 4)": args(origins=F([[5, 5, 10]])),
    "Vulkan microwave wavefront received invalid dimensions": args(max_depth=0),
    "Vulkan microwave soil response tables have invalid sizes": args(passive_soil_table=F([250.0])),
    "Vulkan microwave vegetation/trunk data has invalid sizes": args(vegetation_parameters=F([0.5])),
    "Vulkan microwave <table> contains a non-finite value": args(cosine_cdf=F([NAN])),
    "Vulkan microwave material map does not cover scene materials": args(material_map=np.int32([])),
    "Vulkan: build the scene before microwave transport": on_scene(unbuilt_scene, "simulate_microwave"),
})
cases("simulate_active_microwave", {
    **MICROWAVE,
    "Scene not built. Call scene.build() first.": on_scene(unbuilt_scene, "simulate_active_microwave"),
    "mw_trunk_params must have 7 columns (active path)": args(mw_trunk_params=np.zeros((1, 6), F)),
})

# --- contexts, the Simulator and the scene's reuse ---------------------------------------------


def in_use(kit, scene):
    """clear_for_reuse from a progress report of a running image."""
    def report(*_):
        scene.clear_for_reuse()

    def run():
        if kit.name == "_trace_cpu":
            kit.m.simulate_cpu(scene, spp=1, max_depth=1, progress=report)
        elif kit.name == "_trace_vk":
            scene.simulate_backward(spp=1, max_depth=1, progress=report)
        else:
            kit.simulator().simulate(scene, spp=1, max_depth=1, progress=report)
    return run


cases("clear_for_reuse", {
    "<backend>: the scene is in use by a running query; it cannot be built or changed until the query returns":
        instead(in_use),
})
cases("OptiXContext.__init__", {
    "Failed to set CUDA device: <CUDA error>": instead(lambda kit, scene: lambda: kit.m.OptiXContext(99)),
    "invalid device ordinal": instead(lambda kit, scene: lambda: kit.m.OptiXContext(99)),
})
cases("device_info", {
    "Failed to set CUDA device: invalid device ordinal": instead(lambda kit, scene: lambda: kit.m.device_info(99)),
})

# --- spectral blocks past the table, refused at the next run -----------------------------------


OUTSIDE = "spectral offset <offset> with <n> values lies outside the spectral parameter table of <size> values " \
          "(<bands> bands)"
cases("set_emitter", {
    "set_emitter: " + OUTSIDE: next_run("set_emitter", images=False, spectral_offset=99),
    "Vulkan: sun spectrum is outside the spectral parameter buffer": next_run("set_emitter", spectral_offset=99),
})
cases("set_sky", {
    "set_sky: spectral offset ...": next_run("set_sky", images=False, spectral_offset=99),
    "Vulkan: sky spectrum is outside the spectral parameter buffer": next_run("set_sky", spectral_offset=99),
})
cases("set_directional_sky", {
    "set_directional_sky: spectral offset ...": next_run("set_directional_sky", images=False, spectral_offset=99),
    "Vulkan: directional sky table is outside the spectral parameter buffer":
        next_run("set_directional_sky", spectral_offset=99),
})
cases("set_hw_sky", {
    "set_hw_sky: spectral offset ...": next_run("set_hw_sky", images=False, spectral_offset=9999),
    "Vulkan: Hosek-Wilkie coefficients are outside the spectral parameter buffer":
        next_run("set_hw_sky", spectral_offset=9999),
})
