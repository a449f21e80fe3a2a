"""Describing a scene on EmbreeSceneManager: geometry, bands, emitter, sensor,
skies, repetition, and their argument checks."""

import numpy as np
import pytest

from scenes import NO_NORMALS as NN
from scenes import quad
from surface_tables import description, signature_line

# The unit quad at z = 0 (two triangles) and an empty normal array.
QV, QI = quad(0, 0, 1, 1)
IDENTITY = np.array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0], np.float32)

SENSOR_KEYS = ["type", "width", "height", "ortho_width", "ortho_height", "fov", "projection_type",
               "camera_to_world"]

# The full method table of EmbreeSceneManager; rows filled by other parts of
# the system join later, so the class may hold a subset.
ALL_METHODS = {
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "set_num_bands", "set_field_program_requirements", "add_material",
    "add_texture2d", "add_rgb_texture2d", "bind_material_texture", "upload_spectral_params",
    "set_optical_turbid_media", "set_homogeneous_medium", "num_optical_turbid_media", "material_medium_ids",
    "optical_turbid_medium", "sample_combined_free_path", "conditional_hotspot_transmittance",
    "geometry_build_revision", "set_emitter", "update_emitter_direction", "set_sensor", "set_sky",
    "set_directional_sky", "set_hw_sky", "set_thermal_mode", "thermal_mode", "band_wavelengths",
    "set_repetitive", "build", "is_built", "has_gpu_meshes", "has_meshes", "clear_for_reuse",
    "build_reuse_gas", "build_reuse_geometry", "total_triangles", "num_instances", "max_height",
    "min_height", "aabb", "set_measurement_plane", "n_primitives", "is_populate_primitive_soa",
    "set_populate_primitive_soa", "get_primitive_mat_ids", "get_primitive_areas", "get_primitive_normals",
    "primitive_geometry", "instance_triangle_counts", "get_instance_primitive_offsets",
    "set_primitive_emissivities", "get_primitive_emissivities", "set_primitive_temperatures",
    "clear_primitive_temperatures", "get_primitive_temperatures", "set_primitive_sif_spectra",
    "set_primitive_sif_spectra_sided", "set_primitive_fluorescence_state_sided",
    "clear_primitive_sif_spectra", "set_instance_turbid_thermal_state", "clear_instance_turbid_thermal_state",
    "set_instance_sif_spectra", "clear_instance_sif_spectra", "set_instance_sif_source_fields",
    "clear_instance_sif_source_fields", "set_sif_only_mode", "repetitive_config", "sensor_config",
    "trace_closest",
}


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


def triangle_mesh(n_triangles):
    """A fan of n_triangles triangles over n_triangles + 2 vertices."""
    vertices = np.array([[0, 0, 0]] + [[np.cos(a), np.sin(a), 0] for a in np.linspace(0, 3, n_triangles + 1)],
                        np.float32)
    indices = np.array([[0, k + 1, k + 2] for k in range(n_triangles)], np.int32)
    return vertices, indices


def geometry_state(scene):
    return (scene.num_instances(), scene.n_primitives(), scene.instance_triangle_counts(), scene.has_meshes())


def test_new_scene(scene):
    assert scene.is_built() is False
    assert scene.geometry_build_revision() == 0
    assert scene.n_primitives() == 0
    assert scene.num_instances() == 0
    assert scene.has_meshes() is False and scene.has_gpu_meshes() is False
    assert scene.aabb() == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    assert scene.max_height() == 0.0 and scene.min_height() == 0.0
    assert scene.repetitive_config() == (0, 0.0, 0.0)
    config = scene.sensor_config()
    assert list(config) == SENSOR_KEYS
    assert config["camera_to_world"].dtype == np.float32
    assert config["camera_to_world"].shape == (16,)
    assert not config["camera_to_world"].any()
    assert (config["type"], config["width"], config["height"], config["fov"]) == (0, 0, 0, 0.0)


def test_method_table(trace_cpu):
    names = {n for n in dir(trace_cpu.EmbreeSceneManager) if not n.startswith("_")}
    assert names <= ALL_METHODS, names - ALL_METHODS
    assert {"update_spectral_params", "num_emitters", "clear_primitive_emissivities"}.isdisjoint(names)
    assert description(trace_cpu.EmbreeSceneManager.add_instances_xform)


def test_add_mesh_accepts_and_converts(scene):
    assert scene.add_mesh(QV, NN, QI) == 0
    # float64 vertices, a list of texcoord pairs and a strided view convert.
    assert scene.add_mesh(QV.astype(np.float64), NN, QI, material_id=99,
                          texcoords=[[0, 0], [1, 0], [0, 1], [1, 1]]) == 1
    assert scene.add_mesh(np.asfortranarray(QV), np.tile([0, 0, 1.0], (4, 1)), QI, 0, None) == 2
    assert scene.has_meshes() and scene.has_gpu_meshes()


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((QV, NN, np.array([[0, 1, 2], [1, 4, 2]], np.int32)), {}, ValueError,
     "mesh triangle 1 references a vertex outside the vertex buffer"),
    ((QV, NN, np.array([[0, -1, 2]], np.int32)), {}, ValueError,
     "mesh triangle 0 references a vertex outside the vertex buffer"),
    ((QV, np.zeros((0,), np.float32), QI), {}, ValueError, "vertices, normals, and indices must have shape (N, 3)"),
    ((QV[:, :2], NN, QI), {}, ValueError, "vertices, normals, and indices must have shape (N, 3)"),
    ((QV, NN, QI.ravel()), {}, ValueError, "vertices, normals, and indices must have shape (N, 3)"),
    ((QV, NN, QI), {"texcoords": np.zeros((3, 2))}, ValueError, "texcoords must have shape (N, 2) matching vertices"),
    ((QV, NN, QI), {"texcoords": np.zeros((4, 3))}, ValueError, "texcoords must have shape (N, 2) matching vertices"),
    ((QV, np.zeros((2, 3), np.float32), QI), {}, ValueError, "mesh normals must be empty or have one entry per vertex"),
    # Unit normals but the last: NaN, then zero.
    ((QV, np.float32([[0, 0, 1]] * 3 + [[0, np.nan, 1]]), QI), {}, ValueError,
     "mesh normal 3 must be finite and not zero"),
    ((QV, np.float32([[0, 0, 1]] * 3 + [[0, 0, 0]]), QI), {}, ValueError, "mesh normal 3 must be finite and not zero"),
    ((np.zeros((0, 3), np.float32), NN, QI), {}, ValueError, "mesh must contain at least one vertex"),
    ((QV, NN, np.zeros((0, 3), np.int32)), {}, ValueError, "mesh must contain at least one triangle"),
    ((QV, NN, QI), {"material_id": 1.5}, TypeError, None),
])
def test_add_mesh_refusals_leave_the_scene_unchanged(scene, args, kwargs, exc, message):
    scene.add_mesh(QV, NN, QI)
    scene.add_instance(0)
    before = geometry_state(scene)
    with pytest.raises(exc) as info:
        scene.add_mesh(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert geometry_state(scene) == before
    assert scene.add_mesh(QV, NN, QI) == 1


def test_instances(scene):
    scene.add_mesh(QV, NN, QI)
    assert scene.add_instance(0, 1, 2, 3, 2) == 0
    assert scene.add_instance_xform(0, IDENTITY.astype(np.float64)) == 1
    assert scene.add_instances_xform(0, np.stack([IDENTITY, IDENTITY])) == 2
    # An empty batch adds nothing, checks nothing and returns the instance count.
    assert scene.add_instances_xform(7, np.zeros((0, 12), np.float32)) == 4
    assert scene.num_instances() == 4


@pytest.mark.parametrize("call, exc, message", [
    (lambda s: s.add_instance(5), IndexError, "instance mesh id 5 is outside [0, 1)"),
    (lambda s: s.add_instance(-1), IndexError, "instance mesh id -1 is outside [0, 1)"),
    (lambda s: s.add_instance_xform(0, np.zeros((3, 4))), ValueError, "xform must have shape (12,)"),
    (lambda s: s.add_instance_xform(0, np.zeros(11)), ValueError, "xform must have shape (12,)"),
    (lambda s: s.add_instance_xform(2, IDENTITY), IndexError, "instance mesh id 2 is outside [0, 1)"),
    (lambda s: s.add_instances_xform(0, IDENTITY), RuntimeError, "add_instances_xform: expected (N, 12) float32 array"),
    (lambda s: s.add_instances_xform(0, np.zeros((2, 11))), RuntimeError,
     "add_instances_xform: expected (N, 12) float32 array"),
    (lambda s: s.add_instances_xform(1, np.stack([IDENTITY])), IndexError, "instance mesh id 1 is outside [0, 1)"),
    (lambda s: s.add_instance(0, x="a"), TypeError, None),
])
def test_instance_refusals_leave_the_scene_unchanged(scene, call, exc, message):
    scene.add_mesh(QV, NN, QI)
    scene.add_instance(0)
    before = geometry_state(scene)
    with pytest.raises(exc) as info:
        call(scene)
    if message is not None:
        assert str(info.value) == message
    assert geometry_state(scene) == before


def test_add_instance_before_any_mesh(scene):
    with pytest.raises(IndexError, match=r"^instance mesh id 0 is outside \[0, 0\)$"):
        scene.add_instance(0)


def test_counts(scene):
    scene.add_mesh(QV, NN, QI)
    scene.add_mesh(*triangle_mesh(3)[:1], NN, triangle_mesh(3)[1])
    scene.add_instance(0)
    scene.add_instance(0, 1.0, 0.0, 0.0)
    scene.add_instance(1)
    assert scene.n_primitives() == 7
    assert scene.instance_triangle_counts() == [2, 2, 3]
    assert scene.num_instances() == 3
    assert scene.has_meshes() is True
    # Describing geometry does not build.
    assert scene.is_built() is False and scene.geometry_build_revision() == 0


# A camera turned a quarter about z, at (2, 3, 4).
CAMERA = np.array([0, -1, 0, 2, 1, 0, 0, 3, 0, 0, 1, 4, 0, 0, 0, 1], np.float32)


@pytest.mark.parametrize("fov, expected", [(60.0, 1.0471975803375244), (90.0, 1.5707963705062866)])
def test_sensor_fov_in_single_precision_radians(scene, fov, expected):
    scene.set_sensor(1, 64, 48, 0.0, 0.0, CAMERA, fov=fov)
    config = scene.sensor_config()
    assert config["fov"] == expected
    assert (config["type"], config["width"], config["height"]) == (1, 64, 48)
    np.testing.assert_array_equal(config["camera_to_world"], CAMERA)


def test_sensor_fields(scene):
    scene.set_sensor(0, 8, 4, 2.5, 1.5, CAMERA.astype(np.float64), projection_type=2, terrain_following=True)
    config = scene.sensor_config()
    assert (config["ortho_width"], config["ortho_height"], config["projection_type"]) == (2.5, 1.5, 2)
    assert config["fov"] == np.float32(60 * np.float32(3.1415927) / 180)
    np.testing.assert_array_equal(config["camera_to_world"], CAMERA)


SHAPE = "set_sensor: cam_xform must have 16 values (a row-major 4 x 4 camera-to-world matrix), not "
MATRIX = "set_sensor: cam_xform must be a finite, invertible affine matrix (last row 0, 0, 0, 1)"


# Each gave a black image: missing values read as 0, a seventeenth ignored,
# axes that collapse or overflow when the camera normalises its rays.
@pytest.mark.parametrize("cam, exc, message", [
    (np.eye(4, dtype=np.float32), ValueError,
     "array has incorrect number of dimensions: 2; expected 1: cam_xform must have shape (16,), got shape (4, 4)"),
    (np.float32(1.0), ValueError,
     "array has incorrect number of dimensions: 0; expected 1: cam_xform must have shape (16,), got shape ()"),
    ("not an array", TypeError, None),
    (np.zeros(0), ValueError, SHAPE + "0"),
    (np.ones(3), ValueError, SHAPE + "3"),
    (CAMERA[:12], ValueError, SHAPE + "12"),
    (np.append(CAMERA, 1.0), ValueError, SHAPE + "17"),
    (np.zeros(16), ValueError, MATRIX),
    (np.arange(16.0), ValueError, MATRIX),
    (CAMERA * 1e30, ValueError, MATRIX),
    (np.where(np.arange(16) < 12, CAMERA * 1e30, CAMERA), ValueError, MATRIX),
    (np.where(np.arange(16) == 3, np.nan, CAMERA), ValueError, MATRIX),
    (np.float32([1, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1]), ValueError, MATRIX),
])
def test_sensor_refusals_keep_the_previous_sensor(scene, cam, exc, message):
    scene.set_sensor(1, 64, 48, 0.0, 0.0, CAMERA)
    before = scene.sensor_config()
    with pytest.raises(exc) as info:
        scene.set_sensor(6, 1, 1, 1.0, 1.0, cam)
    if message is not None:
        assert str(info.value) == message
    after = scene.sensor_config()
    np.testing.assert_array_equal(after.pop("camera_to_world"), before.pop("camera_to_world"))
    assert after == before


def test_positional_only_and_keyword_arguments(scene):
    with pytest.raises(TypeError):
        scene.set_num_bands(num_bands=3)
    scene.set_num_bands(3)
    for refused in (0, -1):
        with pytest.raises(ValueError, match="^num_bands must be positive$"):
            scene.set_num_bands(refused)
    with pytest.raises(TypeError):
        scene.set_emitter(type=0, direction=np.array([0, 0, 1.0]), spectral_offset=0)
    scene.set_sky(spectral_offset=2)
    scene.set_directional_sky(spectral_offset=3)
    scene.set_hw_sky(spectral_offset=4, sun_x=0.0, sun_y=0.0, sun_z=1.0)
    scene.set_measurement_plane(height=1.5)
    scene.set_repetitive(num_repetitions=3, scene_x_size=10.0, scene_y_size=20.0)
    assert scene.repetitive_config() == (3, 10.0, 20.0)
    with pytest.raises(TypeError):
        scene.set_repetitive(1.5, 10.0, 20.0)  # an int argument refuses floats


def test_repetition_values_are_single_precision(scene):
    scene.set_repetitive(2, 0.1, -1)
    assert scene.repetitive_config() == (2, 0.10000000149011612, -1.0)


@pytest.mark.parametrize("direction, exc, message", [
    (np.zeros((1, 3)), ValueError,
     "array has incorrect number of dimensions: 2; expected 1: direction must have shape (3,), got shape (1, 3)"),
    (np.float32(0.5), ValueError,
     "array has incorrect number of dimensions: 0; expected 1: direction must have shape (3,), got shape ()"),
    (np.zeros(2), ValueError, "direction must have at least 3 values"),
])
def test_emitter_direction_checks(scene, direction, exc, message):
    scene.set_emitter(0, np.array([0, 0, 1.0]), 4)
    scene.update_emitter_direction(np.array([0, 0.6, 0.8]))
    with pytest.raises(exc, match=f"^{message}$".replace("(", r"\(").replace(")", r"\)")):
        scene.set_emitter(1, direction, 5)
    with pytest.raises(exc):
        scene.update_emitter_direction(direction)


def test_signatures_show_single_precision_defaults(trace_cpu):
    doc = signature_line(trace_cpu.EmbreeSceneManager.set_sensor)
    assert "fov: typing.SupportsFloat | typing.SupportsIndex = 60.0" in doc
    assert "terrain_following: bool = False" in doc
    instance_doc = signature_line(trace_cpu.EmbreeSceneManager.add_instance)
    assert "scale: typing.SupportsFloat | typing.SupportsIndex = 1.0" in instance_doc
    assert "x: typing.SupportsFloat | typing.SupportsIndex = 0," in instance_doc
    trace_doc = signature_line(trace_cpu.EmbreeSceneManager.trace_closest)
    assert "t_min: typing.SupportsFloat | typing.SupportsIndex = 9.999999747378752e-05" in trace_doc
    assert "t_max: typing.SupportsFloat | typing.SupportsIndex = 1.0000000150474662e+30" in trace_doc
