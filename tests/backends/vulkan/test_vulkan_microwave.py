"""VulkanSceneManager.run_microwave_wavefront: its checks of the caller's
tables, and what crowns, soil and trunks give along single rays (flat soil
against the host reference is in test_microwave.cpp)."""

import math

import numpy as np
import pytest
from scenes import microwave_scene, new_scene

R = 5  # response-table nodes at cosines 0, 0.25 .. 1
SOIL_ROW = np.array([250.0, 240.0, 0.1, 0.2], np.float32)  # TbH, TbV, rH, rV at every node
CROWN = np.array([0.5, 0.0, 300.0, 0, 0, 0, 0, 0], np.float32)  # extinction 1/m, albedo, K
DIHEDRAL_VALUES = 257 * 256 * 2


@pytest.fixture(scope="module")
def scene(trace_vk, _missing_device_reason):
    if _missing_device_reason:
        pytest.skip(_missing_device_reason)
    return microwave_scene(trace_vk)


def arguments(rays=((6, 8), (2, 5)), **changes):
    """One soil, one crown and one trunk class; downward rays from 10 m at
    the given (x, y); changes replace any argument."""
    xy = np.asarray(rays, np.float32).reshape(-1, 2)
    n = len(xy)
    zeros = lambda k: np.zeros(k, np.float32)  # noqa: E731
    a = dict(active_mode=False, max_depth=1, air_temperature=260.0, atmosphere_tau=0.0, soil_count=1,
             vegetation_count=1, trunk_count=1, response_table_size=R,
             origins=np.column_stack([xy, np.full((n, 1), 10, np.float32), zeros((n, 1))]),
             directions=np.tile(np.array([0, 0, -1, 0], np.float32), (n, 1)),
             material_map=np.array([0, 1, 2], np.int32), passive_soil_table=np.tile(SOIL_ROW, R),
             active_soil_table=np.tile(np.array([0.1, 0.01, 0.01, 0.2], np.float32), R),
             smooth_soil_table=zeros(2 * R), vegetation_parameters=CROWN, trunk_parameters=zeros(8),
             trunk_response_table=zeros(4 * R), trunk_dihedral_scattering=zeros(DIHEDRAL_VALUES),
             dihedral_ground_table=zeros(2 * R), lut_info=np.zeros(16, np.uint32), mueller_lut=zeros(0),
             cosine_cdf=zeros(0), azimuth_cdf=zeros(0))
    a.update(changes)
    return a


def test_soil_and_crown_along_downward_rays(trace_vk, scene, vulkan_device):
    # A loam's rows from the reference model; a downward ray reads the last
    # node (cosine 1).
    loam = np.array([0.3, 0.2, 0.25, 0.2, 0, 0, 0.1, 293, 290, 0, 0.01, 0], np.float32)
    rows = trace_vk._evaluate_microwave_soil(1.4e9, loam, np.linspace(0, 1, R, dtype=np.float32))
    result = scene.run_microwave_wavefront(**arguments(passive_soil_table=rows.ravel()))
    assert result.dtype == np.float32 and result.shape == (2, 4)
    # Bare soil: its emission plus the cosmic background it reflects
    # (no atmosphere).
    sky = 2.7
    soil = rows[-1, :2] + rows[-1, 2:] * sky
    np.testing.assert_allclose(result[0], [*soil, 0, 0], rtol=1e-6)
    # Through 2 m of crown: t = exp(-0.5 x 2); the crown emits (1 - t) 300 K.
    t = math.exp(-1.0)
    np.testing.assert_allclose(result[1], [*((1 - t) * 300.0 + t * soil), 0, 0], rtol=1e-5)
    np.testing.assert_array_equal(scene.run_microwave_wavefront(**arguments(passive_soil_table=rows.ravel())), result)


def test_active_crown_backscatter_and_attenuation(scene, vulkan_device):
    # One cell per bin of a constant phase matrix P = 0.01 / sr in every
    # element: the crown backscatters 2 pi P mu (1 - t^2) in each channel.
    lut = np.array([0, 0, 0, 1, 1, 1, 0, 0] + [0] * 8, np.uint32)
    changes = dict(active_mode=True, lut_info=lut, mueller_lut=np.full(16, 0.01, np.float32),
                   cosine_cdf=np.ones(1, np.float32), azimuth_cdf=np.ones(1, np.float32), atmosphere_tau=0.1)
    result = scene.run_microwave_wavefront(**arguments(**changes))
    soil = np.array([0.1, 0.01, 0.01, 0.2])
    two_way_air = math.exp(-0.2)
    np.testing.assert_allclose(result[0], soil * two_way_air, rtol=1e-5)
    t2 = math.exp(-2.0)
    # Single-precision sums of terms a few units apart: 3e-5 relative.
    np.testing.assert_allclose(result[1], (2 * math.pi * 0.01 * (1 - t2) + t2 * soil) * two_way_air, rtol=3e-5)


def test_trunk_emission_rows_from_the_reference_model(trace_vk, scene, vulkan_device):
    # A level ray onto the trunk's x = 7 face at normal incidence: the
    # trunk's row at cosine 1 (the last node) plus the cosmic background its
    # reflectivity returns from the horizon (no atmosphere).
    trunk = np.array([0.25, 3.0, 0.4, 290.0, 0.0, 0.0, 1.0], np.float32)
    rows = trace_vk._evaluate_microwave_trunk(1.4e9, trunk, np.linspace(0, 1, R, dtype=np.float32))
    changes = dict(origins=np.array([[5.0, 4.75, 1.5, 0]], np.float32),
                   directions=np.array([[1, 0, 0, 0]], np.float32), trunk_response_table=rows.ravel())
    result = scene.run_microwave_wavefront(**arguments(**changes))
    np.testing.assert_allclose(result[0, :2], rows[-1, :2] + rows[-1, 2:] * 2.7, rtol=1e-6)


def test_trunk_specular_matrices_replace_its_response_table(scene, vulkan_device):
    # The same level ray at normal incidence; the trunk's LUT record points
    # at one specular matrix (rH 0.5, rV 0.3) in the Mueller table: its
    # reflectivities and Kirchhoff's emission at 290 K replace the table's
    # rows (all zero here).
    trunk = np.array([0.25, 3.0, 0.4, 290.0, 0, 0, 1, 0], np.float32)
    specular = np.diag([0.5, 0.3, 0.0, 0.0]).astype(np.float32).ravel()
    changes = dict(origins=np.array([[5.0, 4.75, 1.5, 0]], np.float32),
                   directions=np.array([[1, 0, 0, 0]], np.float32), trunk_parameters=trunk,
                   lut_info=np.array([0] * 8 + [0] * 6 + [0, 1], np.uint32), mueller_lut=specular)
    result = scene.run_microwave_wavefront(**arguments(**changes))
    np.testing.assert_allclose(result[0], [0.5 * 290 + 0.5 * 2.7, 0.7 * 290 + 0.3 * 2.7, 0, 0], rtol=1e-6)


def test_trunk_ground_double_bounce_needs_a_second_interaction(scene, vulkan_device):
    # A ray 45 degrees down onto the trunk's x = 7 face; the ground below
    # reflects with the dihedral ground table (0.3 H, 0.6 V), the trunk's
    # table holds 2 everywhere.
    d = np.array([[math.sqrt(0.5), 0, -math.sqrt(0.5), 0]], np.float32)
    o = np.array([[7 - 2.0, 4.75, 1.5 + 2.0, 0]], np.float32)
    ground = np.tile(np.array([0.3, 0.6], np.float32), R)
    changes = dict(active_mode=True, origins=o, directions=d, dihedral_ground_table=ground,
                   trunk_dihedral_scattering=np.full(DIHEDRAL_VALUES, 2.0, np.float32))
    single = scene.run_microwave_wavefront(**arguments(max_depth=1, **changes))
    double = scene.run_microwave_wavefront(**arguments(max_depth=2, **changes))
    np.testing.assert_array_equal(single, [[0, 0, 0, 0]])
    np.testing.assert_allclose(double, [[0.6, 0, 0, 1.2]], rtol=1e-6)


def test_a_vertical_trunk_reads_its_dihedral_table_at_the_ray_azimuth(scene, vulkan_device):
    # A ray 45 degrees down onto the trunk's x = 7.5 face from +x: azimuth
    # pi, node 128 of 256. A vertical axis has no azimuth of its own (its
    # atan(0, 0) is undefined in GLSL and once sent every ray to node 0).
    d = np.array([[-math.sqrt(0.5), 0, -math.sqrt(0.5), 0]], np.float32)
    o = np.array([[7.5 + 2.0, 4.75, 1.5 + 2.0, 0]], np.float32)
    dihedral = np.zeros((257, 256, 2), np.float32)
    dihedral[:, 128] = 2.0
    changes = dict(active_mode=True, max_depth=2, origins=o, directions=d,
                   trunk_parameters=np.array([0.25, 3.0, 0.4, 290.0, 0, 0, 1, 0], np.float32),
                   dihedral_ground_table=np.tile(np.array([0.3, 0.6], np.float32), R),
                   trunk_dihedral_scattering=dihedral.ravel())
    np.testing.assert_allclose(scene.run_microwave_wavefront(**arguments(**changes)), [[0.6, 0, 0, 1.2]], rtol=1e-6)


def test_empty_batch_skips_the_table_checks(scene, vulkan_device):
    empty = np.zeros((0, 4), np.float32)
    result = scene.run_microwave_wavefront(**arguments(origins=empty, directions=empty,
                                                       passive_soil_table=np.zeros(3, np.float32)))
    assert result.shape == (0, 4) and result.dtype == np.float32


def bad(**changes):
    return changes


@pytest.mark.parametrize("changes, message", [
    (bad(response_table_size=1), "^Vulkan microwave wavefront received invalid dimensions$"),
    (bad(max_depth=0), "^Vulkan microwave wavefront received invalid dimensions$"),
    (bad(vegetation_count=-1), "^Vulkan microwave wavefront received invalid dimensions$"),
    (bad(origins=np.zeros((2, 3), np.float32)), r"^origins and directions must have shape \(N, 4\)$"),
    (bad(directions=np.zeros((3, 4), np.float32)), r"^origins and directions must have shape \(N, 4\)$"),
    (bad(passive_soil_table=np.zeros(4 * R + 1, np.float32)),
     "^Vulkan microwave soil response tables have invalid sizes$"),
    (bad(trunk_dihedral_scattering=np.zeros(DIHEDRAL_VALUES - 1, np.float32)),
     "^Vulkan microwave vegetation/trunk data has invalid sizes$"),
    (bad(lut_info=np.zeros(8, np.uint32)), "^Vulkan microwave vegetation/trunk data has invalid sizes$"),
    # Indices into device tables: a map entry past the three classes, a LUT
    # record past the Mueller table.
    (bad(material_map=np.array([0, 3, 2], np.int32)), "material map entry 1 \\(3\\) is neither -1 nor"),
    (bad(lut_info=np.array([0, 0, 0, 1, 1, 1, 0, 0] + [0] * 8, np.uint32)), "LUT record 0 reaches outside"),
    # The trunk's specular matrices past the Mueller table.
    (bad(lut_info=np.array([0] * 8 + [0] * 7 + [1], np.uint32)),
     "LUT record 1 reaches outside the Mueller table with its specular matrices"),
    (bad(material_map=np.array([0, 1], np.int32)), "^Vulkan microwave material map does not cover scene materials$"),
    # No ray starts without a finite origin and a direction; the fourth
    # value of a row is not read.
    (bad(origins=np.float32([[6, 8, 10, 0], [2, math.nan, 10, 0]])),
     "^Vulkan microwave origins contains a non-finite value$"),
    (bad(origins=np.float32([[math.inf, 8, 10, 0], [2, 5, 10, 0]])),
     "^Vulkan microwave origins contains a non-finite value$"),
    (bad(directions=np.float32([[0, 0, -1, 0], [0, math.nan, -1, 0]])),
     "^Vulkan microwave directions contains a non-finite value$"),
    (bad(directions=np.float32([[0, 0, -math.inf, 0], [0, 0, -1, 0]])),
     "^Vulkan microwave directions contains a non-finite value$"),
    (bad(directions=np.float32([[0, 0, -1, 0], [0, 0, 0, 1]])),
     "^Vulkan microwave directions contains a zero direction$"),
    # A NaN anywhere in a table would be a NaN brightness wherever its class is seen.
    *[(bad(**{name: np.full(size, value, np.float32)}), f"^Vulkan microwave {name} contains a non-finite value$")
      for name, size, value in [("passive_soil_table", 4 * R, math.nan), ("active_soil_table", 4 * R, math.nan),
                                ("smooth_soil_table", 2 * R, math.inf), ("vegetation_parameters", 8, math.nan),
                                ("trunk_parameters", 8, -math.inf), ("trunk_response_table", 4 * R, math.nan),
                                ("trunk_dihedral_scattering", DIHEDRAL_VALUES, math.nan),
                                ("dihedral_ground_table", 2 * R, math.inf), ("mueller_lut", 1, math.nan),
                                ("cosine_cdf", 1, math.nan), ("azimuth_cdf", 1, math.inf)]],
    (bad(passive_soil_table=np.tile(SOIL_ROW, R), active_soil_table=np.float32([math.nan] + [0.1] * (4 * R - 1))),
     "^Vulkan microwave active_soil_table contains a non-finite value$"),
    *[(bad(**{name: value}), message) for name, value, message in [
        ("air_temperature", math.nan, "^Vulkan microwave air_temperature and atmosphere_tau must be finite and not"),
        ("air_temperature", -1.0, "^Vulkan microwave air_temperature and atmosphere_tau must be finite and not"),
        ("atmosphere_tau", math.inf, "^Vulkan microwave air_temperature and atmosphere_tau must be finite and not"),
        ("atmosphere_tau", -1.0, "^Vulkan microwave air_temperature and atmosphere_tau must be finite and not"),
        # Past them no sum stays finite, or the scene is hidden behind the air.
        ("air_temperature", 1e30, "^Vulkan microwave air_temperature must be at most 1e20$"),
        ("atmosphere_tau", 1e30, "^Vulkan microwave atmosphere_tau must be at most 40$"),
        ("atmosphere_tau", 41.0, "^Vulkan microwave atmosphere_tau must be at most 40$"),
        ("max_depth", -1, "^Vulkan microwave wavefront received invalid dimensions$"),
        ("response_table_size", 0, "^Vulkan microwave wavefront received invalid dimensions$"),
        ("soil_count", 0, "^Vulkan microwave soil response tables have invalid sizes$"),
        ("trunk_count", 0, "^Vulkan microwave vegetation/trunk data has invalid sizes$")]],
])
def test_refusals(scene, vulkan_device, changes, message):
    before = scene.run_microwave_wavefront(**arguments())
    with pytest.raises(ValueError, match=message):
        scene.run_microwave_wavefront(**arguments(**changes))
    np.testing.assert_array_equal(scene.run_microwave_wavefront(**arguments()), before)


@pytest.mark.parametrize("active", [False, True])
def test_a_direction_of_any_length_gives_its_unit_directions_result(scene, vulkan_device, active):
    # Straight down onto soil and crown, and 45 degrees down onto the trunk
    # (the double bounce of test_trunk_ground_double_bounce_needs_a_second_interaction).
    s = math.sqrt(0.5)
    unit = np.float32([[0, 0, -1, 0], [0, 0, -1, 0], [s, 0, -s, 0]])
    origins = np.float32([[6, 8, 10, 0], [2, 5, 10, 0], [5, 4.75, 3.5, 0]])
    changes = dict(active_mode=active, max_depth=2, origins=origins,
                   dihedral_ground_table=np.tile(np.float32([0.3, 0.6]), R), trunk_response_table=np.tile(SOIL_ROW, R),
                   trunk_dihedral_scattering=np.full(DIHEDRAL_VALUES, 2.0, np.float32))
    expected = scene.run_microwave_wavefront(**arguments(directions=unit, **changes))
    assert np.all(np.abs(expected).sum(axis=1) > 0)
    for scale in (2.0, 1e-3, 1e20):
        scaled = unit * np.float32([scale, scale, scale, 1])
        np.testing.assert_array_equal(scene.run_microwave_wavefront(**arguments(directions=scaled, **changes)),
                                      expected, err_msg=f"length {scale}")


def test_the_thickest_atmosphere_still_shows_the_scene(scene, vulkan_device):
    # At the bound a nadir radar path keeps a normal float: the soil's
    # backscatter attenuated both ways, not an image of zeros.
    result = scene.run_microwave_wavefront(**arguments(active_mode=True, atmosphere_tau=40.0))
    np.testing.assert_allclose(result[0], np.float32([0.1, 0.01, 0.01, 0.2]) * math.exp(-80.0), rtol=1e-4)


def test_table_sizes_follow_the_class_counts(scene, vulkan_device):
    # S = 2 and R = 3: 24 passive soil values pass, 23 do not; T = 0 takes
    # an empty dihedral table.
    zeros = lambda k: np.zeros(k, np.float32)  # noqa: E731
    sized = dict(soil_count=2, vegetation_count=0, trunk_count=0, response_table_size=3,
                 passive_soil_table=zeros(24), active_soil_table=zeros(24), smooth_soil_table=zeros(12),
                 vegetation_parameters=zeros(0), trunk_parameters=zeros(0), trunk_response_table=zeros(0), trunk_dihedral_scattering=zeros(0),
                 dihedral_ground_table=zeros(12), lut_info=np.zeros(0, np.uint32),
                 material_map=np.array([0, -1, -1], np.int32))
    assert scene.run_microwave_wavefront(**arguments(**sized)).shape == (2, 4)
    with pytest.raises(ValueError, match="^Vulkan microwave soil response tables have invalid sizes$"):
        scene.run_microwave_wavefront(**arguments(**dict(sized, passive_soil_table=zeros(23))))


def test_unbuilt_scene_is_refused_first(trace_vk, scene, vulkan_device):
    s = new_scene(trace_vk)
    with pytest.raises(RuntimeError, match="^Vulkan: build the scene before microwave transport$"):
        s.run_microwave_wavefront(**arguments(response_table_size=1))


@pytest.mark.slow
def test_batches_past_the_storage_range_run_in_parts(scene, vulkan_device):
    # 1,000,000 rays hold 160 MB of per-ray state, past the 128 MiB a
    # binding spans on lavapipe: the batch runs in parts, every ray its own.
    xy = np.random.default_rng(1).uniform(0, 10, (1_000_000, 2))
    result = scene.run_microwave_wavefront(**arguments(rays=xy))
    bare = (xy[:, 0] > 5) & ~((xy[:, 0] >= 7) & (xy[:, 0] <= 7.5) & (xy[:, 1] >= 4.5) & (xy[:, 1] <= 5))
    np.testing.assert_allclose(result[bare, :2], np.broadcast_to([250.27, 240.54], (int(bare.sum()), 2)), rtol=1e-6)
    t = math.exp(-1.0)
    crown = xy[:, 0] < 5
    np.testing.assert_allclose(result[crown, 0], (1 - t) * 300 + t * 250.27, rtol=1e-5)
