"""Per-primitive and per-instance thermal and SIF inputs of EmbreeSceneManager,
the thermal and SIF-only modes, and their argument checks."""

import math

import numpy as np
import pytest

from scenes import NO_NORMALS as NN
from scenes import LAMBERTIAN, down_camera, lambertian_ground, planck_nm, quad, requirements, vegetation_box

# The unit quad at z = 0 (two triangles) and a fan of three triangles.
QV, QI = quad(0, 0, 1, 1)
FV = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0], [-1, 1, 0]], np.float32)
FI = np.array([[0, 1, 2], [0, 2, 3], [0, 3, 4]], np.int32)

N_PRIMS = 7      # two quads and one fan
N_INSTANCES = 3


@pytest.fixture
def scene(trace_cpu):
    """Two instances of the quad (the second scaled by 2) and one of the fan."""
    s = trace_cpu.EmbreeSceneManager()
    quad = s.add_mesh(QV, NN, QI)
    fan = s.add_mesh(FV, NN, FI)
    s.add_instance(quad)
    s.add_instance(quad, 5, 0, 0, 2.0)
    s.add_instance(fan, 0, 5, 0)
    return s


def sif_source_fields(stride=8, bands=1, grid=(2, 2, 2)):
    """Source-field arguments for the three instances, 2 x 2 orientation bins."""
    n, o = N_INSTANCES, 2 * 2 * bands
    return dict(
        spatial_spectra=np.zeros(bands * stride * n, np.float32),
        orientation_spectra=np.zeros(o * n, np.float32),
        joint_spectra=np.zeros(o * stride * n, np.float32),
        direct_joint_spectra=np.zeros(o * stride * n, np.float32),
        bounds_min=np.zeros(3 * n, np.float32),
        bounds_max=np.ones(3 * n, np.float32),
        grid_dims=np.tile(np.array(grid, np.int32), n),
        n_sif_bands=bands, spatial_cell_stride=stride, orientation_theta_bins=2, orientation_phi_bins=2)


def test_primitive_numbering_before_any_build(scene):
    assert scene.n_primitives() == N_PRIMS
    assert list(scene.get_instance_primitive_offsets()) == [0, 2, 4, 7]


def test_scaled_instance_has_four_times_the_area(scene):
    areas = np.asarray(scene.get_primitive_areas())
    np.testing.assert_allclose(areas[2:4], 4 * areas[0:2], rtol=1e-6)


def test_temperatures_round_trip_as_float32(scene):
    assert scene.get_primitive_temperatures().size == 0
    scene.set_primitive_temperatures(np.full(N_PRIMS, 300.0))  # float64 is converted
    t = scene.get_primitive_temperatures()
    assert t.dtype == np.float32 and t.shape == (N_PRIMS,)
    assert np.all(t == 300.0)
    scene.clear_primitive_temperatures()
    assert scene.get_primitive_temperatures().size == 0


def test_emissivities_round_trip(scene):
    e = np.linspace(0.9, 0.99, N_PRIMS, dtype=np.float32)
    scene.set_primitive_emissivities(e)
    got = scene.get_primitive_emissivities()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, e)


NAN_AT_3 = np.array([300, 300, 300, math.nan, 300, 300, 300], np.float32)


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.set_primitive_temperatures(np.full(N_PRIMS + 1, 300.0)), ValueError,
     "Embree primitive temperature count must equal n_primitives()"),
    (lambda s: s.set_primitive_temperatures(np.full((N_PRIMS, 1), 300.0)), RuntimeError, "temperatures must be 1D"),
    (lambda s: s.set_primitive_temperatures(NAN_AT_3), ValueError, "process StateField values must be finite"),
    (lambda s: s.set_primitive_temperatures(np.full(N_PRIMS, np.inf)), ValueError,
     "process StateField values must be finite"),
    (lambda s: s.set_primitive_emissivities(np.ones(N_PRIMS - 1)), ValueError,
     "Embree primitive emissivity count must equal n_primitives()"),
    (lambda s: s.set_primitive_emissivities(np.ones((1, N_PRIMS))), RuntimeError, "emissivities must be 1D"),
], ids=["temperature count", "temperature rank", "temperature NaN", "temperature inf", "emissivity count",
        "emissivity rank"])
def test_refused_temperatures_and_emissivities_keep_the_previous_values(scene, call, error, message):
    before_t = np.arange(N_PRIMS, dtype=np.float32) + 280
    before_e = np.full(N_PRIMS, 0.5, np.float32)
    scene.set_primitive_temperatures(before_t)
    scene.set_primitive_emissivities(before_e)
    with pytest.raises(error) as info:
        call(scene)
    assert str(info.value) == message
    # A refused call stores nothing, NaN included.
    np.testing.assert_array_equal(scene.get_primitive_temperatures(), before_t)
    np.testing.assert_array_equal(scene.get_primitive_emissivities(), before_e)


def test_temperatures_on_a_scene_without_primitives(trace_cpu):
    s = trace_cpu.EmbreeSceneManager()
    with pytest.raises(ValueError, match="^Embree primitive temperature count must equal n_primitives\\(\\)$"):
        s.set_primitive_temperatures(np.full(1, 300.0))
    with pytest.raises(ValueError, match="^StateField quantity and dimensions must be defined$"):
        s.set_primitive_temperatures(np.zeros(0, np.float32))
    assert s.get_primitive_temperatures().size == 0


def ones(n):
    return np.ones(n, np.float32)


def fluorescence(matrix_set_id=0, yield_count=N_PRIMS, sif_bands=2, apar_bands=3):
    return dict(normal_face=ones(sif_bands * N_PRIMS), reverse_face=ones(sif_bands * N_PRIMS), n_sif_bands=sif_bands,
                apar=ones(apar_bands * N_PRIMS), n_apar_bands=apar_bands,
                absorption_partition=ones(apar_bands * N_PRIMS), fluorescence_yield=ones(yield_count),
                matrix_set_id=matrix_set_id)


def test_sif_inputs_are_accepted(trace_cpu, scene):
    # Sizes that fit the fixture's 7 primitives and 3 instances. The
    # primitive spectra are read back through a SIF-only image of the first
    # quad; the instance inputs (which only media read) are read back below,
    # and the fluorescence state and source fields by the C++ tests of the
    # fluorescence sampling.
    scene.set_num_bands(3)
    scene.upload_spectral_params(np.zeros(3, np.float32))
    scene.add_material(LAMBERTIAN, 0, [], 0, "surface.lambertian")
    scene.set_sensor(0, 4, 4, 0.5, 0.5, down_camera(0.5, 0.5, 5.0))
    scene.set_field_program_requirements(**requirements(workflow="sif"))
    sif_only(scene).build()
    image = lambda: trace_cpu.simulate_cpu(scene, spp=1, max_depth=1)["payload"]
    scene.set_primitive_sif_spectra(ones(3 * N_PRIMS), 3)
    np.testing.assert_array_equal(image(), 1.0)
    scene.set_primitive_sif_spectra_sided(2 * ones(3 * N_PRIMS), np.zeros(3 * N_PRIMS), 3)
    np.testing.assert_array_equal(image(), 2.0)
    scene.set_primitive_fluorescence_state_sided(**fluorescence())
    scene.set_primitive_fluorescence_state_sided(**fluorescence(matrix_set_id=0, sif_bands=1, apar_bands=1))
    scene.clear_primitive_sif_spectra()
    np.testing.assert_array_equal(image(), 0.0)
    scene.set_instance_turbid_thermal_state(ones(3) * 300, ones(3) * 290, ones(3) * 0.5, ones(3) * 0.98)
    scene.clear_instance_turbid_thermal_state()
    scene.set_instance_sif_spectra(ones(2 * N_INSTANCES), 2)
    scene.clear_instance_sif_spectra()
    scene.set_instance_sif_source_fields(**sif_source_fields(stride=8))  # 2 x 2 x 2 cells fill stride 8
    scene.clear_instance_sif_source_fields()


def sif_only(scene):
    scene.set_sif_only_mode(True)
    return scene


# Each input is stored on a built scene and read back through the image of
# the next run (SIF-only or thermal, so nothing else shines), then cleared.
READ_BACK = [
    ("primitive spectra", lambda m: sif_only(lambertian_ground(m, 0.0, record=requirements(workflow="sif"))),
     lambda s: s.set_primitive_sif_spectra(np.float32([3, 3, 4, 4]), 2), [3, 4],
     lambda s: s.clear_primitive_sif_spectra(), [0, 0]),
    # The camera sees the front faces.
    ("sided primitive spectra", lambda m: sif_only(lambertian_ground(m, 0.0, record=requirements(workflow="sif"))),
     lambda s: s.set_primitive_sif_spectra_sided(np.float32([5, 5, 6, 6]), np.float32([7, 7, 8, 8]), 2), [5, 6],
     lambda s: s.clear_primitive_sif_spectra(), [0, 0]),
    ("instance spectra",
     lambda m: sif_only(vegetation_box(m, 50.0, bands=2, record=requirements(domains=3, workflow="sif"))),
     lambda s: s.set_instance_sif_spectra(np.float32([0.002, 0.004]), 2), [0.002, 0.004],
     lambda s: s.clear_instance_sif_spectra(), [0, 0]),
    # Black leaves at 290 K, then the leaf material's 300 K once cleared.
    ("instance thermal state", lambda m: thermal_leaves(m),
     lambda s: s.set_instance_turbid_thermal_state(np.float32([290]), np.float32([290]), np.float32([0.5]),
                                                   np.float32([1.0])), [planck_nm(10000.0, 290.0)],
     lambda s: s.clear_instance_turbid_thermal_state(), [planck_nm(10000.0, 300.0)]),
]


def thermal_leaves(module):
    scene = vegetation_box(module, 50.0, sky=0.0, record=requirements(domains=3, workflow="thermal_surface", models=4),
                           build=False)
    scene.upload_spectral_params(np.array([1.0, 0.0, 0.0], np.float32))  # emissivity 1, no sun, no sky
    scene.set_thermal_mode(True, [10000.0])
    scene.build()
    return scene


@pytest.mark.parametrize("make, store, stored, clear, cleared", [case[1:] for case in READ_BACK],
                         ids=[case[0] for case in READ_BACK])
def test_sif_and_thermal_inputs_are_read_back(trace_cpu, make, store, stored, clear, cleared):
    scene = make(trace_cpu)
    image = lambda: trace_cpu.simulate_cpu(scene, spp=1, max_depth=1)["payload"]
    store(scene)
    # Float32 Planck radiance and float32 spectra: 1e-5.
    np.testing.assert_allclose(image(), np.broadcast_to(stored, image().shape), rtol=1e-5)
    clear(scene)
    np.testing.assert_allclose(image(), np.broadcast_to(cleared, image().shape), rtol=1e-5)


def with_fields(**changes):
    args = sif_source_fields()
    args.update(changes)
    return args


@pytest.mark.parametrize("call, message", [
    (lambda s: s.set_primitive_sif_spectra(ones(0), 0), "Embree SIF band count must be positive"),
    (lambda s: s.set_primitive_sif_spectra(ones(N_PRIMS), 2),
     "Embree sided primitive SIF spectra must each equal bands * n_primitives()"),
    (lambda s: s.set_primitive_sif_spectra_sided(ones(N_PRIMS), ones(N_PRIMS + 1), 1),
     "Embree sided primitive SIF spectra must each equal bands * n_primitives()"),
    (lambda s: s.set_primitive_sif_spectra_sided(ones(N_PRIMS), np.full(N_PRIMS, np.nan, np.float32), 1),
     "process StateField values must be finite"),
    (lambda s: s.set_primitive_fluorescence_state_sided(**fluorescence(matrix_set_id=-1)),
     "primitive fluorescence StateField publication is incomplete"),
    (lambda s: s.set_primitive_fluorescence_state_sided(**fluorescence(apar_bands=0)),
     "primitive fluorescence StateField publication is incomplete"),
    (lambda s: s.set_primitive_fluorescence_state_sided(**fluorescence(yield_count=N_PRIMS + 1)),
     "process StateField values do not match declared dimensions"),
    (lambda s: s.set_instance_turbid_thermal_state(ones(3), ones(3), ones(2), ones(3)),
     "Embree instance turbid thermal state: every array length must equal num_instances()"),
    (lambda s: s.set_instance_sif_spectra(ones(0), 0), "Embree instance SIF band count must be positive"),
    (lambda s: s.set_instance_sif_spectra(ones(5), 2),
     "Embree instance SIF spectrum size must equal bands * num_instances()"),
    (lambda s: s.set_instance_sif_source_fields(**with_fields(orientation_theta_bins=0)),
     "Embree instance SIF source fields: dimensions must be positive"),
    (lambda s: s.set_instance_sif_source_fields(**with_fields(bounds_max=ones(8))),
     "Embree instance SIF source fields: array length mismatch"),
    (lambda s: s.set_instance_sif_source_fields(**sif_source_fields(stride=7)),
     "Embree instance SIF source fields: invalid instance grid"),
    (lambda s: s.set_instance_sif_source_fields(**sif_source_fields(grid=(2, 0, 1))),
     "Embree instance SIF source fields: invalid instance grid"),
], ids=["sif bands 0", "sif one-array size", "sif face size", "sif NaN", "matrix set -1", "apar bands 0",
        "yield n+1", "thermal state length", "instance sif bands", "instance sif size", "source dims",
        "source lengths", "grid over stride", "grid zero dim"])
def test_sif_and_instance_input_errors(scene, call, message):
    with pytest.raises(ValueError) as info:
        call(scene)
    assert str(info.value) == message


def test_empty_sif_on_a_scene_with_primitives_is_incomplete(scene):
    # Zero bands and empty faces pass nothing: the band count is refused first.
    with pytest.raises(ValueError, match="^Embree SIF band count must be positive$"):
        scene.set_primitive_sif_spectra_sided(ones(0), ones(0), 0)


def test_empty_sif_on_a_scene_without_primitives(trace_cpu):
    s = trace_cpu.EmbreeSceneManager()
    with pytest.raises(ValueError, match="^preassembled fluorescence source publication is incomplete$"):
        s.set_primitive_sif_spectra(ones(0), 2)


def test_thermal_mode(scene):
    assert scene.thermal_mode() is False
    assert scene.band_wavelengths() == []
    scene.set_thermal_mode(True, [8000.0, 9000.0])
    assert scene.thermal_mode() is True
    assert scene.band_wavelengths() == [8000.0, 9000.0]
    # Wavelengths are stored in single precision.
    scene.set_thermal_mode(True, [0.1])
    assert scene.band_wavelengths() == [float(np.float32(0.1))]
    scene.set_thermal_mode(False, [])
    assert scene.thermal_mode() is False
    assert scene.band_wavelengths() == []


def test_non_numeric_wavelength_changes_nothing(scene):
    scene.set_thermal_mode(True, [8000.0, 9000.0])
    with pytest.raises(RuntimeError):
        scene.set_thermal_mode(False, [10000.0, "x"])
    assert scene.thermal_mode() is True
    assert scene.band_wavelengths() == [8000.0, 9000.0]
    with pytest.raises(TypeError):
        scene.set_thermal_mode(True, (8000.0,))  # a list is required


def test_sif_only_mode_is_accepted(scene):
    scene.set_sif_only_mode(True)
    scene.set_thermal_mode(True, [8000.0])
    scene.set_sif_only_mode(False)
    assert scene.thermal_mode() is True


def test_length_checks_follow_the_current_instances(scene):
    scene.set_primitive_temperatures(np.full(N_PRIMS, 300.0))
    scene.add_instance(0, 9, 9, 0)  # one more quad: two more primitives, no build needed
    with pytest.raises(ValueError, match="count must equal n_primitives"):
        scene.set_primitive_temperatures(np.full(N_PRIMS, 300.0))
    scene.set_primitive_temperatures(np.full(N_PRIMS + 2, 310.0))
    assert scene.get_primitive_temperatures().shape == (N_PRIMS + 2,)
    # The instance setters count the new instance as well.
    scene.set_instance_sif_spectra(ones(N_INSTANCES + 1), 1)


def test_clear_for_reuse_resets_the_thermal_mode_and_keeps_the_inputs(scene):
    scene.set_thermal_mode(True, [8000.0])
    scene.set_primitive_temperatures(np.full(N_PRIMS, 300.0))
    scene.set_primitive_emissivities(np.full(N_PRIMS, 0.9))
    scene.build()
    scene.clear_for_reuse()
    assert scene.thermal_mode() is False
    assert scene.band_wavelengths() == []
    assert np.all(scene.get_primitive_temperatures() == 300.0)
    assert np.all(scene.get_primitive_emissivities() == np.float32(0.9))
