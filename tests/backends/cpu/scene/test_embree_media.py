"""Optical turbid media on EmbreeSceneManager: the medium table, homogeneous
media, and the free-path and hotspot diagnostics that evaluate the formulas the
transport kernels share."""

import math

import numpy as np
import pytest

MEDIUM_KEYS = ["leaf_area_density", "leaf_characteristic_length", "leaf_angle_type", "orientation", "material_id",
               "medium_kind", "homogeneous_spectral_offset", "homogeneous_temperature", "extinction_majorant",
               "maximum_scattering", "projection_g"]
UP = np.array([0, 0, 1], np.float32)
LARGEST_FLOAT32 = 3.4028234663852886e+38


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


def with_materials(scene, n):
    for _ in range(n):
        scene.add_material(0, 0)
    return scene


def set_media(scene, density, types, orientations=None, lengths=None, material_ids=()):
    n = len(density)
    scene.set_optical_turbid_media(np.asarray(density, np.float32), np.asarray(types, np.int32),
                                   np.asarray(orientations if orientations is not None else [1] * n, np.int32),
                                   np.asarray(lengths if lengths is not None else [0.0] * n, np.float32),
                                   np.asarray(material_ids, np.int32))


def table_state(scene):
    return ([scene.optical_turbid_medium(m) for m in range(scene.num_optical_turbid_media())],
            scene.material_medium_ids())


def test_vegetation_medium_record(scene):
    assert scene.num_optical_turbid_media() == 0 and scene.material_medium_ids() == []
    with_materials(scene, 2)
    set_media(scene, [2.0], [1], [-1], [0.25], [-1, 0])
    assert scene.num_optical_turbid_media() == 1
    assert scene.material_medium_ids() == [-1, 0]
    m = scene.optical_turbid_medium(0)
    assert list(m) == MEDIUM_KEYS
    assert m["medium_kind"] == "vegetation"
    assert (m["leaf_area_density"], m["leaf_characteristic_length"]) == (2.0, 0.25)
    assert (m["leaf_angle_type"], m["orientation"], m["material_id"]) == (1, -1, 1)
    assert (m["homogeneous_spectral_offset"], m["homogeneous_temperature"], m["extinction_majorant"],
            m["maximum_scattering"]) == (0, 0.0, 0.0, 0.0)
    assert len(m["projection_g"]) == 91 and all(isinstance(g, float) for g in m["projection_g"])
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        scene.optical_turbid_medium(1)
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        scene.optical_turbid_medium(-1)


def projection_rows(scene):
    set_media(scene, [1.0] * 6, range(6))
    return [np.array(scene.optical_turbid_medium(t)["projection_g"]) for t in range(6)]


def test_every_projection_row_projects_half_the_leaf_area(scene):
    # Integral over [0, pi/2] of G(v) sin v dv is 1/2 for every leaf angle
    # distribution. The trapezoid rule on the 1-degree table errs by about
    # h^2/12 x |f''| x pi/2 ~ 4e-5, hence 1e-4.
    theta = np.radians(np.arange(91))
    for leaf_type, g in enumerate(projection_rows(scene)):
        assert np.trapezoid(g * np.sin(theta), theta) == pytest.approx(0.5, abs=1e-4), leaf_type
    # The spherical distribution projects 1/2 in every direction (float32 of
    # a 4096-step midpoint sum: within 1e-6).
    assert np.allclose(projection_rows(scene)[0], 0.5, rtol=0, atol=1e-6)


# Reference G values at view zenith 0, 45, 57 and 90 degrees, 5 decimals.
@pytest.mark.parametrize("leaf_type, expected", [
    (1, [0.84883, 0.61541, 0.50168, 0.27019]),
    (2, [0.42441, 0.47938, 0.50315, 0.54038]),
    (3, [0.67906, 0.52948, 0.48201, 0.43230]),
    (4, [0.59418, 0.56531, 0.52282, 0.37827]),
    (5, [0.63662, 0.54740, 0.50242, 0.40528]),
])
def test_projection_reference_values(scene, leaf_type, expected):
    g = projection_rows(scene)[leaf_type]
    assert g[[0, 45, 57, 90]] == pytest.approx(expected, abs=5e-6)


def test_media_arrays_of_any_shape_and_type_are_read_in_index_order(scene):
    with_materials(scene, 4)
    scene.set_optical_turbid_media(np.array([[1.0, 2.0], [3.0, 4.0]]), [[0, 1], [2, 3]], np.ones(4),
                                   np.zeros((2, 2)), np.array([[3, 2], [1, 0]], np.int64))
    assert [scene.optical_turbid_medium(m)["leaf_area_density"] for m in range(4)] == [1.0, 2.0, 3.0, 4.0]
    assert [scene.optical_turbid_medium(m)["material_id"] for m in range(4)] == [3, 2, 1, 0]
    ids = scene.material_medium_ids()
    ids.append(9)  # a copy: the scene's list does not change
    assert scene.material_medium_ids() == [3, 2, 1, 0]


@pytest.mark.parametrize("density, types, orientations, lengths, ids, message", [
    ([1, 2], [0], [1], [0], [-1, -1], "Optical turbid-medium parameter arrays must have equal length."),
    ([1], [0], [1], [0], [-1], "material_medium_ids length must equal the material count."),
    ([-1], [0], [1], [0], [-1, -1], "Optical turbid-medium leaf area density must be finite and >= 0."),
    ([np.nan], [0], [1], [0], [-1, -1], "Optical turbid-medium leaf area density must be finite and >= 0."),
    ([1], [0], [1], [np.inf], [-1, -1], "Optical turbid-medium leaf characteristic length must be finite and >= 0."),
    ([1], [6], [1], [0], [-1, -1], "Optical turbid-medium leaf angle type must be in [0, 5]."),
    ([1], [-1], [1], [0], [-1, -1], "Optical turbid-medium leaf angle type must be in [0, 5]."),
    ([1], [0], [0], [0], [-1, -1], "Optical turbid-medium orientation must be -1 or 1."),
    ([1], [0], [1], [0], [1, -1], "material_medium_ids contains an invalid medium index."),
    ([], [], [], [], [0, -1], "material_medium_ids contains an invalid medium index."),
    ([1], [0], [1], [0], [-2, -1], "material_medium_ids contains an invalid medium index."),
])
def test_refused_media_leave_the_table_unchanged(scene, density, types, orientations, lengths, ids, message):
    with_materials(scene, 2)
    set_media(scene, [2.0, 0.5], [3, 1], [1, -1], [0.1, 0.2], [1, 0])
    scene.set_homogeneous_medium(1, 2, 280.0, 4.0, 1.0)
    before = table_state(scene)
    with pytest.raises(ValueError) as error:
        set_media(scene, density, types, orientations, lengths, ids)
    assert str(error.value) == message
    assert table_state(scene) == before


def test_homogeneous_medium(scene):
    with_materials(scene, 1)
    set_media(scene, [2.0], [3], [-1], [0.1], [0])
    scene.set_homogeneous_medium(0, 4, 300.0, 3.0, 2.0)
    m = scene.optical_turbid_medium(0)
    assert m["medium_kind"] == "homogeneous"
    assert (m["homogeneous_spectral_offset"], m["homogeneous_temperature"], m["extinction_majorant"],
            m["maximum_scattering"]) == (4, 300.0, 3.0, 2.0)
    assert (m["leaf_area_density"], m["leaf_characteristic_length"]) == (0.0, 0.0)
    assert (m["leaf_angle_type"], m["orientation"], m["material_id"]) == (3, -1, 0)
    for direction in ([0, 0, 1], [1, 0, 0], [0.6, 0, -0.8], [1, 2, 3]):
        result = scene.sample_combined_free_path(np.array([0], np.int32), direction, 0.5, 0.5)
        assert result["sigma_total"] == 3.0, direction


@pytest.mark.parametrize("args", [
    (0, 4, 300.0, 2.0, 3.0),   # scattering above the majorant
    (0, -1, 300.0, 3.0, 2.0),  # negative spectral offset
    (0, 4, -1.0, 3.0, 2.0),
    (0, 4, 300.0, math.inf, 2.0),
    (0, 4, 300.0, 3.0, math.nan),
])
def test_invalid_homogeneous_descriptor(scene, args):
    set_media(scene, [2.0], [1])
    before = table_state(scene)
    with pytest.raises(ValueError, match="^Invalid homogeneous medium descriptor$"):
        scene.set_homogeneous_medium(*args)
    assert table_state(scene) == before


def test_homogeneous_medium_needs_an_existing_medium_and_positional_arguments(scene):
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        scene.set_homogeneous_medium(0, 4, 300.0, 3.0, 2.0)
    set_media(scene, [2.0], [1])
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        scene.set_homogeneous_medium(1, 4, 300.0, 3.0, 2.0)
    with pytest.raises(TypeError):
        scene.set_homogeneous_medium(medium=0, spectral_offset=4, temperature=300.0, extinction_majorant=3.0,
                                     maximum_scattering=2.0)


def free_path(scene, ids, direction, u, v):
    return scene.sample_combined_free_path(np.asarray(ids, np.int32), direction, u, v)


def test_free_path_through_one_vegetation_medium(scene):
    set_media(scene, [2.0], [1])
    result = free_path(scene, [0], [0, 0, 1], 0.5, 0.2)
    assert list(result) == ["distance", "sigma_total", "selected_slot", "medium_id"]
    # sigma = 2 G_planophile(0) = 2 x 0.848826; distance = ln 2 / sigma.
    assert result["sigma_total"] == pytest.approx(1.6976527, abs=1e-6)
    assert result["distance"] == pytest.approx(0.4082974, abs=1e-6)
    assert (result["selected_slot"], result["medium_id"]) == (0, 0)


def test_free_path_without_active_media(scene):
    set_media(scene, [2.0], [1])
    assert free_path(scene, [], UP, 0.5, 0.2) == {
        "distance": LARGEST_FLOAT32, "sigma_total": 0.0, "selected_slot": -1, "medium_id": -1}


def two_media_of_extinction_one_and_three(scene):
    set_media(scene, [1.0, 1.0], [0, 0])
    scene.set_homogeneous_medium(0, 0, 0.0, 1.0, 0.0)
    scene.set_homogeneous_medium(1, 0, 0.0, 3.0, 0.0)


@pytest.mark.parametrize("selection, slot", [(0.2, 0), (0.3, 1), (1.0, 1), (-5.0, 0)])
def test_collision_medium_is_chosen_in_proportion_to_extinction(scene, selection, slot):
    two_media_of_extinction_one_and_three(scene)
    result = free_path(scene, [0, 1], UP, 0.5, selection)
    assert (result["selected_slot"], result["medium_id"]) == (slot, slot)
    assert result["sigma_total"] == 4.0


def test_free_path_distance_samples_at_the_ends(scene):
    two_media_of_extinction_one_and_three(scene)
    # u = 1 is held at a survival of 1e-7: -ln(1e-7) / 4, finite.
    assert free_path(scene, [0, 1], UP, 1.0, 0.5)["distance"] == pytest.approx(4.0295239, abs=1e-6)
    at_zero = free_path(scene, [0, 1], UP, 0.0, 0.5)["distance"]
    assert at_zero == 0.0 and math.copysign(1.0, at_zero) == -1.0  # -ln(1) / S


@pytest.mark.parametrize("ids, direction, message", [
    (np.zeros((1, 1), np.int32), UP, "active medium ids must be one-dimensional"),
    (np.zeros(9, np.int32), UP, "At most 8 overlapping active turbid media are supported."),
    (np.full(9, 7, np.int32), [0, 1], "At most 8 overlapping active turbid media are supported."),
    ([0], [0, 1], "direction must contain three values"),
    ([0], [0, 0, 1, 0], "direction must contain three values"),
    ([1], UP, "active medium ids contains an invalid id"),
    ([-1], UP, "active medium ids contains an invalid id"),
    ([0], [0, 0, 0], "direction must be a non-zero finite vector"),
    ([0], [0, np.nan, 1], "direction must be a non-zero finite vector"),
])
def test_free_path_refusals(scene, ids, direction, message):
    set_media(scene, [2.0], [1])
    with pytest.raises(ValueError) as error:
        scene.sample_combined_free_path(np.asarray(ids, np.int32), direction, 0.5, 0.5)
    assert str(error.value) == message


def test_free_path_direction_is_normalised_before_the_g_lookup(scene):
    # Used as given, (1, 0, 1) would read G at zenith 0 (|z| clamped to 1)
    # instead of 45 degrees. Any shape holding three values is accepted.
    set_media(scene, [1.0], [1])
    g = scene.optical_turbid_medium(0)["projection_g"]
    assert free_path(scene, [0], [1, 0, 1], 0.5, 0.5)["sigma_total"] == pytest.approx(g[45], abs=1e-6)
    assert free_path(scene, [0], [[0], [0], [2]], 0.5, 0.5)["sigma_total"] == g[0]
    assert free_path(scene, [0], [0, -3, 0], 0.5, 0.5)["sigma_total"] == pytest.approx(g[90], abs=1e-6)


def hotspot(scene, tau, r, x, source, observation, medium=0):
    return scene.conditional_hotspot_transmittance(medium, tau, r, x, np.asarray(source, np.float32),
                                                   np.asarray(observation, np.float32))


@pytest.mark.parametrize("tau", [0.0, 0.5, 3.0])
def test_hotspot_without_leaf_size_is_beer_lambert(scene, tau):
    set_media(scene, [2.0], [1], lengths=[0.0])
    # exp in float32: within a few ulps of the double value.
    assert hotspot(scene, tau, 1.0, 2.0, UP, [1, 0, 0]) == pytest.approx(math.exp(-tau), rel=1e-6)


def test_hotspot_never_raises_transmittance_above_one(scene):
    set_media(scene, [2.0], [1], lengths=[0.0])
    assert hotspot(scene, -2.0, 1.0, 2.0, UP, UP) == 1.0


def test_hotspot_in_coincident_directions_shares_the_path(scene):
    set_media(scene, [2.0], [0], lengths=[0.1])
    # r <= x: the source leg lies within the observation leg.
    assert hotspot(scene, 5.0, 1.0, 2.0, UP, UP) == 1.0
    # A longer vector of the same direction is the same direction.
    assert hotspot(scene, 5.0, 1.0, 2.0, [0, 0, 2], UP) == 1.0
    # r > x: only the part beyond x attenuates, with sigma = 2 x 0.5.
    assert hotspot(scene, 5.0, 3.0, 2.0, UP, UP) == pytest.approx(math.exp(-1.0), rel=1e-6)


def test_hotspot_for_separated_directions(scene):
    set_media(scene, [2.0], [0], lengths=[0.1])  # sigma = 1 in every direction
    o = [math.sin(math.radians(10)), 0.0, math.cos(math.radians(10))]
    tau, r, x, leaf = 1.0, 1.0, 2.0, 0.1
    k = math.dist([0, 0, 1], o) / leaf
    shared = min(-math.expm1(-k * min(x, r)) / k, min(r, x))
    # Single-precision evaluation of the same formula: 1e-5 relative.
    assert hotspot(scene, tau, r, x, UP, o) == pytest.approx(math.exp(min(0.0, shared - tau)), rel=1e-5)


@pytest.mark.parametrize("source, observation, medium, exc, message", [
    ([0, 1], UP, 0, ValueError, "source and observation directions need 3 values"),
    (UP, [0, 0, 1, 0], 0, ValueError, "source and observation directions need 3 values"),
    (UP, UP, 1, IndexError, "invalid vector subscript"),
    (UP, UP, -1, IndexError, "invalid vector subscript"),
    ([0, 0, 0], UP, 0, ValueError, "source and observation directions must be non-zero finite vectors"),
])
def test_hotspot_refusals(scene, source, observation, medium, exc, message):
    set_media(scene, [2.0], [1], lengths=[0.1])
    with pytest.raises(exc) as error:
        hotspot(scene, 1.0, 1.0, 1.0, source, observation, medium)
    assert str(error.value) == message


def test_medium_edits_keep_the_build_and_clear_for_reuse_drops_them(scene):
    with_materials(scene, 1)
    scene.add_mesh(np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0]], np.float32), np.zeros((0, 3), np.float32),
                   np.array([[0, 1, 2]], np.int32), 0)
    scene.add_instance(0)
    scene.build()
    set_media(scene, [2.0], [1], material_ids=[0])
    scene.set_homogeneous_medium(0, 0, 300.0, 1.0, 0.5)
    assert scene.is_built() and scene.geometry_build_revision() == 1
    scene.build()  # a homogeneous boundary: robust scenes with filters
    scene.clear_for_reuse()
    assert scene.num_optical_turbid_media() == 0
    assert scene.material_medium_ids() == []
    # Unbuilt until the next build, which reuses the kept geometry.
    assert not scene.is_built() and scene.geometry_build_revision() == 2
