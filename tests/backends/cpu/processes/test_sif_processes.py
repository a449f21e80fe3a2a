"""The SIF process functions of _trace_cpu: finalisation, mesh sources and
per-instance source fields against hand-computed values; their shape checks,
validation and field-program gate; and the fit of the source fields to the
scene's set_instance_sif_source_fields."""

import numpy as np
import pytest

from scenes import add_mesh, quad, requirements
from sif_requests import add_turbid_medium, finalize_request

FUNCTIONS = ["finalize_sif_process_cpu", "assemble_sif_source_cpu", "assemble_mesh_sif_source_cpu"]
MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


@pytest.fixture
def sif_scene(trace_cpu):
    """A scene without materials or media whose requirements it meets: no
    Property model (mask 8), surface domain."""
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_field_program_requirements(**requirements(workflow="sif", models=8))
    return scene


def test_registered_in_order_after_the_plant_processes(trace_cpu, scene):
    keys = list(vars(trace_cpu))
    positions = [keys.index(name) for name in FUNCTIONS]
    assert positions == sorted(positions)
    # "process.plant" < "process.sif" < "sensor.radiometer"
    assert keys.index("extract_absorbed_par_cpu") < positions[0]
    assert positions[-1] < keys.index("_irradiance_receiver_contract")
    result = trace_cpu.assemble_mesh_sif_source_cpu(scene=scene, request=mesh_request())
    assert list(result) == ["payload", "_execution"]
    for bad in [(scene, []), (None, {})]:
        for name in FUNCTIONS:
            with pytest.raises(TypeError):
                getattr(trace_cpu, name)(*bad)


# --- finalisation -------------------------------------------------------------------------------

def finalized(trace_cpu, scene, **changes):
    return trace_cpu.finalize_sif_process_cpu(scene, finalize_request(**changes))["payload"]


def test_finalisation_of_the_selected_set(trace_cpu, sif_scene):
    result = trace_cpu.finalize_sif_process_cpu(sif_scene, finalize_request())
    p = result["payload"]
    assert list(p) == ["phi_f", "absorbed_top", "absorbed_bottom", "absorption_partition"]
    assert p["phi_f"].shape == (1,) and all(p[k].shape == (1, 2) for k in list(p)[1:])
    assert all(v.dtype == np.float32 for v in p.values())
    np.testing.assert_array_equal(p["phi_f"], np.float32([0.03]))
    np.testing.assert_array_equal(p["absorbed_top"], [[1.5, 0.5]])
    np.testing.assert_array_equal(p["absorbed_bottom"], [[0.5, 0.25]])
    # (selected top + bottom) / (total top + bottom): 2 / 4 and 0.75 / 2.
    np.testing.assert_array_equal(p["absorption_partition"], [[0.5, 0.375]])
    assert result["_execution"] == {
        "backend": "embree", "workflow": "sif_process_finalization",
        "executor": "embree.cpu.sif_process_finalization", "native": True, "field_program_profile": "constant",
        "field_program_key": "embree:sif:mesh:constant:2500:v1",
        "field_program_requirements": requirements()["identity_sha256"],
        "field_program_source_sha256": "522bbda4b3e8b04fbc4c1070f56191d00c7a1350855c4b02ad27fd2ee1287669"}


@pytest.mark.parametrize("changes, phi_f, top, bottom, partition", [
    # Unmarked, or without a selected set: the totals, the whole of them.
    (dict(absorption_partition_valid=[0]), 0.03, [3.0, 1.0], [1.0, 1.0], [1.0, 1.0]),
    (dict(selected_absorbed_top=..., selected_absorbed_bottom=..., absorption_partition_valid=...), 0.03,
     [3.0, 1.0], [1.0, 1.0], [1.0, 1.0]),
    # The element's own yield wins over its material's; None is no yield.
    (dict(element_phi_f=[0.7]), 0.7, [1.5, 0.5], [0.5, 0.25], [0.5, 0.375]),
    (dict(element_phi_f=None), 0.03, [1.5, 0.5], [0.5, 0.25], [0.5, 0.375]),
    (dict(material_ids=[-1]), 0.0, [1.5, 0.5], [0.5, 0.25], [0.5, 0.375]),
    # Without absorption a marked element selects nothing, an unmarked one all.
    (dict(absorbed_top=[[0.0, 0.0]], absorbed_bottom=[[0.0, 0.0]], selected_absorbed_top=[[0.0, 0.0]],
          selected_absorbed_bottom=[[0.0, 0.0]]), 0.03, [0.0, 0.0], [0.0, 0.0], [0.0, 0.0]),
    (dict(absorbed_top=[[0.0, 0.0]], absorbed_bottom=[[0.0, 0.0]], selected_absorbed_top=[[0.0, 0.0]],
          selected_absorbed_bottom=[[0.0, 0.0]], absorption_partition_valid=[0]), 0.03, [0.0, 0.0], [0.0, 0.0],
     [1.0, 1.0]),
    # A selected value above its total within the tolerance (2e-5 x 4):
    # the partition is clamped to 1.
    (dict(selected_absorbed_top=[[3.00005, 1.0]], selected_absorbed_bottom=[[1.0, 1.0]]), 0.03, [3.00005, 1.0],
     [1.0, 1.0], [1.0, 1.0]),
    # Band 1 alone, from the selected set of every band.
    (dict(selected_band_indices=[1]), 0.03, [0.5], [0.25], [0.375]),
])
def test_finalisation_cases(trace_cpu, sif_scene, changes, phi_f, top, bottom, partition):
    p = finalized(trace_cpu, sif_scene, **changes)
    np.testing.assert_array_equal(p["phi_f"], np.float32([phi_f]))
    np.testing.assert_array_equal(p["absorbed_top"], np.float32([top]))
    np.testing.assert_array_equal(p["absorbed_bottom"], np.float32([bottom]))
    np.testing.assert_array_equal(p["absorption_partition"], np.float32([partition]))


def test_finalisation_reads_elements_and_selected_bands_in_layout(trace_cpu, sif_scene):
    # Element i, band b holds 10 i + b (+ 1 on the bottom face); half of it
    # selected on marked elements. Bands 1 and 3 of 4 selected.
    top = np.arange(3)[:, None] * 10.0 + np.arange(4)[None, :]
    request = finalize_request(absorbed_top=top, absorbed_bottom=top + 1, selected_absorbed_top=top / 2,
                               selected_absorbed_bottom=(top + 1) / 2, absorption_partition_valid=[1, 0, 1],
                               material_ids=[1, 0, -1], material_phi_f=[0.01, 0.02],
                               selected_band_indices=[1, 3])
    p = trace_cpu.finalize_sif_process_cpu(sif_scene, request)["payload"]
    marked = np.array([[0.5], [1.0], [0.5]], np.float32)
    np.testing.assert_array_equal(p["phi_f"], np.float32([0.02, 0.01, 0.0]))
    np.testing.assert_array_equal(p["absorbed_top"], (top[:, [1, 3]] * marked).astype(np.float32))
    np.testing.assert_array_equal(p["absorbed_bottom"], ((top + 1)[:, [1, 3]] * marked).astype(np.float32))
    np.testing.assert_array_equal(p["absorption_partition"], np.broadcast_to(marked, (3, 2)))


def test_finalisation_needs_requirements_the_scene_meets(trace_cpu, scene):
    with pytest.raises(RuntimeError) as info:
        trace_cpu.finalize_sif_process_cpu(scene, finalize_request())
    assert str(info.value) == MISMATCH.format("native scene has no compiler Field requirements")
    # A record the scene's own data contradict: it holds no Property model.
    scene.set_field_program_requirements(**requirements(workflow="sif"))
    with pytest.raises(RuntimeError) as info:
        trace_cpu.finalize_sif_process_cpu(scene, finalize_request())
    assert str(info.value) == MISMATCH.format("compiler and native Property models differ (expected=0x1, observed=0x8)")


def test_finalisation_keys_the_turbid_program_on_scenes_with_media(trace_cpu, scene):
    add_turbid_medium(scene)
    e = trace_cpu.finalize_sif_process_cpu(scene, finalize_request())["_execution"]
    assert e["field_program_key"] == "embree:sif:turbid:constant:2500:v1"


SELECTED_SHAPE = "selected SIF absorption must match [element, band] and absorption_partition_valid must match [element]"
ORDERED_BANDS = "selected_band_indices must be strictly increasing and in range"


@pytest.mark.parametrize("changes, message", [
    (dict(selected_band_indices=[1, 0]), ORDERED_BANDS),
    (dict(selected_band_indices=[2]), ORDERED_BANDS),
    (dict(selected_band_indices=[0, 0]), ORDERED_BANDS),
    (dict(selected_band_indices=[]), "SIF selected-band count must be in [1, n_bands]"),
    (dict(material_ids=[-2]), "material_ids is out of range"),
    (dict(material_ids=[1]), "material_ids is out of range"),
    # Selected arrays laid out [element, selected band] are refused.
    (dict(selected_band_indices=[1], selected_absorbed_top=[[0.5]], selected_absorbed_bottom=[[0.25]]),
     SELECTED_SHAPE),
    (dict(selected_absorbed_top=..., selected_absorbed_bottom=...), SELECTED_SHAPE),
    (dict(absorbed_bottom=[[1.0, 1.0, 1.0]]), "absorbed_top and absorbed_bottom must have matching shape [element, band]"),
    (dict(absorbed_top=[3.0, 1.0]), "absorbed_top and absorbed_bottom must have matching shape [element, band]"),
    (dict(material_ids=[0, 0]), "material_ids must have shape [element]"),
    (dict(material_phi_f=[[0.03]]), "material_phi_f and selected_band_indices must be rank one"),
    (dict(element_phi_f=[[0.7]]), "element_phi_f must have shape [element]"),
    (dict(element_phi_f=[0.7, 0.7]), "element_phi_f buffer length mismatch"),
    (dict(element_phi_f=[1.5]), "element_phi_f must be in [0, 1]"),
    (dict(material_phi_f=[-0.1]), "material_phi_f must be in [0, 1]"),
    (dict(absorbed_top=[[3.0, -1.0]]), "SIF absorbed spectra cannot be negative"),
    (dict(absorbed_bottom=[[1.0, np.inf]]), "absorbed_bottom contains a non-finite value"),
    (dict(selected_absorbed_top=[[3.001, 0.5]]), "SIF selected absorption is outside total absorbed energy"),
    (dict(absorption_partition_valid=[2]), "absorption_partition_valid must be boolean"),
])
def test_finalisation_refusals(trace_cpu, sif_scene, changes, message):
    with pytest.raises(ValueError) as info:
        finalized(trace_cpu, sif_scene, **changes)
    assert str(info.value) == message


@pytest.mark.parametrize("key", ["absorbed_top", "absorbed_bottom", "material_ids", "material_phi_f",
                                 "selected_band_indices"])
def test_finalisation_requires_its_keys(trace_cpu, sif_scene, key):
    with pytest.raises(KeyError):
        finalized(trace_cpu, sif_scene, **{key: ...})


# --- mesh sources -------------------------------------------------------------------------------

def mesh_request(**changes):
    """One element of one material, two excitation and two emission bands."""
    request = {"material_slots": [0], "phi_f": [0.4], "apar_top": [[2.0, 1.0]], "apar_bottom": [[1.0, 0.0]],
               "forward_matrices": [[[0.1, 0.0], [0.05, 0.2]]], "backward_matrices": [[[0.3, 0.1], [0.0, 0.4]]]}
    request.update(changes)
    return request


def mesh_sources(trace_cpu, scene, **changes):
    p = trace_cpu.assemble_mesh_sif_source_cpu(scene, mesh_request(**changes))["payload"]
    return p["normal_source"], p["reverse_source"]


def test_mesh_sources_of_both_faces(trace_cpu, scene):
    result = trace_cpu.assemble_mesh_sif_source_cpu(scene, mesh_request())
    p = result["payload"]
    assert list(p) == ["normal_source", "reverse_source"]
    assert all(v.dtype == np.float32 and v.shape == (2,) for v in p.values())
    # Normal face: backward x top + forward x bottom, per emission band, x 0.4:
    # (0.3 x 2 + 0.1 x 1 + 0.1 x 1 + 0) x 0.4 and (0 + 0.05 + 0.4 + 0) x 0.4.
    np.testing.assert_allclose(p["normal_source"], [0.32, 0.18], rtol=1e-6)
    # Reverse face: forward x top + backward x bottom.
    np.testing.assert_allclose(p["reverse_source"], [0.2, 0.12], rtol=1e-6)
    assert result["_execution"] == {"backend": "embree", "workflow": "sif_source_assembly",
                                    "executor": "embree.cpu.mesh_sif_source_assembly", "native": True}


def test_mesh_sources_follow_faces_and_materials(trace_cpu, scene):
    normal, reverse = mesh_sources(trace_cpu, scene)
    swapped = mesh_sources(trace_cpu, scene, apar_top=[[1.0, 0.0]], apar_bottom=[[2.0, 1.0]])
    np.testing.assert_array_equal(swapped, (reverse, normal))
    same = [[[0.2, 0.1], [0.3, 0.0]]]
    normal, reverse = mesh_sources(trace_cpu, scene, forward_matrices=same, backward_matrices=same)
    np.testing.assert_array_equal(normal, reverse)
    assert np.all(normal > 0)
    np.testing.assert_array_equal(mesh_sources(trace_cpu, scene, material_slots=[-1]), np.zeros((2, 2)))
    # Each element reads its own material and APAR row.
    two = mesh_sources(trace_cpu, scene, material_slots=[1, 0], phi_f=[0.4, 0.4], apar_top=[[2.0, 1.0]] * 2,
                       apar_bottom=[[1.0, 0.0]] * 2, forward_matrices=[[[0.0, 0.0]] * 2, [[0.1, 0.0], [0.05, 0.2]]],
                       backward_matrices=[[[0.0, 0.0]] * 2, [[0.3, 0.1], [0.0, 0.4]]])
    np.testing.assert_allclose(two[0], [0.32, 0.18, 0.0, 0.0], rtol=1e-6)
    np.testing.assert_allclose(two[1], [0.2, 0.12, 0.0, 0.0], rtol=1e-6)


EEM_SHAPE = "EEM arrays must have matching shape [material, emission, excitation]"
APAR_SHAPE = "APAR arrays must have matching shape [element, excitation]"


@pytest.mark.parametrize("changes, message", [
    (dict(phi_f=[0.4, 0.4]), "material_slots and phi_f must have matching shape [element]"),
    (dict(material_slots=[[0]]), "material_slots and phi_f must have matching shape [element]"),
    (dict(apar_bottom=[[1.0, 0.0, 0.0]]), APAR_SHAPE),
    (dict(apar_top=[2.0, 1.0]), APAR_SHAPE),
    (dict(backward_matrices=[[[0.3, 0.1]]]), EEM_SHAPE),
    (dict(forward_matrices=[[[0.1], [0.05]]], backward_matrices=[[[0.3], [0.0]]]), EEM_SHAPE),
    (dict(material_slots=[1]), "material_slots is out of range"),
    (dict(material_slots=[-2]), "material_slots is out of range"),
    (dict(phi_f=[1.2]), "phi_f must be in [0, 1]"),
    (dict(phi_f=[np.nan]), "phi_f contains a non-finite value"),
    (dict(apar_bottom=[[1.0, -1.0]]), "apar_bottom cannot be negative"),
    (dict(forward_matrices=[[[0.1, 0.0], [-0.05, 0.2]]]), "forward_matrices cannot be negative"),
])
def test_mesh_refusals(trace_cpu, scene, changes, message):
    with pytest.raises(ValueError) as info:
        mesh_sources(trace_cpu, scene, **changes)
    assert str(info.value) == message


# --- source fields ------------------------------------------------------------------------------

def source_request(**changes):
    """One instance in the unit box, grid 2 x 1 x 1 in a stride of 3, one
    theta and two phi bins; samples at x = 0.25, 0.75 and 0.6."""
    request = {"positions": [[0.25, 0.5, 0.5], [0.75, 0.5, 0.5], [0.6, 0.5, 0.5]],
               "normals": [[1.0, 0.0, 0.1], [0.0, -1.0, 0.1], [1.0, 0.0, 0.1]], "instance_ids": [0, 0, 0],
               "grid_dims": [[2, 1, 1]], "source": [[1.0, 2.0, 4.0]], "direct_source": [[0.5, 0.0, 1.0]],
               "bounds_min": [[0.0, 0.0, 0.0]], "bounds_max": [[1.0, 1.0, 1.0]], "cell_stride": 3, "theta_bins": 1,
               "phi_bins": 2}
    request.update(changes)
    return request


def assembled(trace_cpu, scene, **changes):
    return trace_cpu.assemble_sif_source_cpu(scene, source_request(**changes))["payload"]


SOURCE_KEYS = ["spatial_field", "orientation_field", "joint_field", "direct_joint_field", "spatial_counts",
               "orientation_counts", "joint_counts"]


def test_source_fields_with_their_fallbacks(trace_cpu, scene):
    result = trace_cpu.assemble_sif_source_cpu(scene, source_request())
    p = result["payload"]
    assert list(p) == SOURCE_KEYS
    assert all(p[k].dtype == np.float32 and p[k].ndim == 1 for k in SOURCE_KEYS[:4])
    assert all(p[k].dtype == np.uint32 and p[k].ndim == 1 for k in SOURCE_KEYS[4:])
    # Cells 0, 1, 1 and bins 0, 1, 0; cell 2 lies beyond the grid and holds
    # the instance mean 7/3.
    np.testing.assert_allclose(p["spatial_field"], [1.0, 3.0, 7.0 / 3.0], rtol=1e-6)
    np.testing.assert_allclose(p["orientation_field"], [2.5, 2.0], rtol=1e-6)
    # Empty joint entries: orientation + spatial - mean (2 + 1 - 7/3 for
    # cell 0, bin 1); their direct value is the direct mean 0.5.
    np.testing.assert_allclose(p["joint_field"], [1.0, 2.0 / 3.0, 4.0, 2.0, 2.5, 2.0], rtol=1e-6)
    np.testing.assert_allclose(p["direct_joint_field"], [0.5, 0.5, 1.0, 0.0, 0.5, 0.5], rtol=1e-6)
    assert p["spatial_counts"].tolist() == [1, 2, 0]
    assert p["orientation_counts"].tolist() == [2, 1]
    assert p["joint_counts"].tolist() == [1, 0, 1, 1, 0, 0]
    assert result["_execution"] == {"backend": "embree", "workflow": "sif_source_assembly",
                                    "executor": "embree.cpu.sif_source_assembly", "native": True}


def test_orientation_bins_fold_the_normal_into_the_upper_hemisphere(trace_cpu, scene):
    normals = [[1.0, -1.0, 0.5], [-1.0, 1.0, -0.5], [0.0, 1.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 1.0],
               [0.0, 0.0, -1.0]]
    positions = [[0.5, 0.5, 0.5]] * len(normals)
    p = assembled(trace_cpu, scene, positions=positions, normals=normals, instance_ids=[0] * 6,
                  grid_dims=[[1, 1, 1]], source=[[1.0, 1.0, 1.0, 100.0, 1.0, 1.0]], direct_source=[[0.0] * 6],
                  cell_stride=1, theta_bins=2, phi_bins=4)
    # (1, -1, 0.5) and its opposite in bin 7; (0, 1, 0) in bin 5; +z in bin 0;
    # -z folds to (-0, -0, 1), whose azimuth is pi: bin 2. The zero normal
    # counts nowhere, not even in the mean (else it would be 17.5).
    assert p["orientation_counts"].tolist() == [1, 0, 1, 0, 0, 1, 0, 2]
    assert p["spatial_counts"].tolist() == [5]
    np.testing.assert_array_equal(p["spatial_field"], [1.0])
    np.testing.assert_array_equal(p["orientation_field"], [1.0] * 8)


@pytest.mark.parametrize("x, counts", [
    (1.0, [0, 1]),  # on bounds_max: the last cell
    (1.0 + 2.0**-20, [0, 1]),  # within range x 2^-20 of it
    (1.0 + 2.0**-18, [0, 0]),  # beyond: ignored
    (-2.0**-18, [0, 0]),
])
def test_samples_at_the_box_edges(trace_cpu, scene, x, counts):
    p = assembled(trace_cpu, scene, positions=[[x, 0.5, 0.5]], normals=[[0.0, 0.0, 1.0]], instance_ids=[0],
                  source=[[3.0]], direct_source=[[1.0]])
    assert p["spatial_counts"].tolist() == counts + [0]
    # An instance without used samples holds zeros everywhere.
    assert (p["spatial_field"][0] == 0.0) == (sum(counts) == 0)


def test_instances_keep_their_own_samples(trace_cpu, scene):
    # Instance 1's box lies at x in [2, 4]; its samples interleave with
    # instance 0's. Instance 2 has none.
    p = assembled(trace_cpu, scene,
                  positions=[[0.25, 0.5, 0.5], [3.5, 0.5, 0.5], [0.75, 0.5, 0.5], [2.5, 0.5, 0.5]],
                  normals=[[0.0, 0.0, 1.0]] * 4, instance_ids=[0, 1, 0, 1], grid_dims=[[2, 1, 1]] * 3,
                  source=[[1.0, 10.0, 3.0, 30.0]], direct_source=[[0.0] * 4],
                  bounds_min=[[0, 0, 0], [2, 0, 0], [0, 0, 0]], bounds_max=[[1, 1, 1], [4, 1, 1], [1, 1, 1]])
    np.testing.assert_array_equal(p["spatial_counts"], [1, 1, 0, 1, 1, 0, 0, 0, 0])
    np.testing.assert_allclose(p["spatial_field"], [1.0, 3.0, 2.0, 30.0, 10.0, 20.0, 0.0, 0.0, 0.0])


def test_source_fields_fit_the_scene(trace_cpu, scene):
    for x in (0.0, 2.0):
        add_mesh(scene, quad(0.0, 0.0, 1.0, 1.0), at=(x, 0.0, 0.0, 1.0))
    bounds = dict(bounds_min=[[0, 0, 0], [2, 0, 0]], bounds_max=[[1, 1, 1], [3, 1, 1]])
    request = source_request(instance_ids=[0, 1, 0], grid_dims=[[2, 1, 1], [1, 1, 1]],
                             source=[[1.0, 2.0, 4.0], [1.0, 1.0, 1.0]], direct_source=[[0.0] * 3] * 2, **bounds)
    p = trace_cpu.assemble_sif_source_cpu(scene, request)["payload"]
    # Stride 3 x 2 bands x 2 instances, 2 bins x 2 bands x 2, and 3 x 2 x 2 x 2.
    assert [p[k].size for k in SOURCE_KEYS] == [12, 8, 24, 24, 6, 4, 12]
    scene.set_instance_sif_source_fields(
        p["spatial_field"], p["orientation_field"], p["joint_field"], p["direct_joint_field"],
        np.float32(request["bounds_min"]).ravel(), np.float32(request["bounds_max"]).ravel(),
        np.int32(request["grid_dims"]).ravel(), n_sif_bands=2, spatial_cell_stride=3, orientation_theta_bins=1,
        orientation_phi_bins=2)


SOURCE_SHAPE = "source arrays must have matching shape [band, sample]"


@pytest.mark.parametrize("changes, message", [
    (dict(normals=[[1.0, 0.0, 0.1]] * 2), "positions and normals must have matching shape [sample, 3]"),
    (dict(positions=[[0.25, 0.5]] * 3), "positions and normals must have matching shape [sample, 3]"),
    (dict(instance_ids=[0, 0]), "instance_ids must have shape [sample]"),
    (dict(grid_dims=[2, 1, 1]), "grid_dims must have shape [instance, 3]"),
    (dict(bounds_max=[[1.0, 1.0, 1.0]] * 2), "bounds arrays must have shape [instance, 3]"),
    (dict(direct_source=[[0.5, 0.0, 1.0]] * 2), SOURCE_SHAPE),
    (dict(source=[1.0, 2.0, 4.0]), SOURCE_SHAPE),
    (dict(positions=np.zeros((0, 3)), normals=np.zeros((0, 3)), instance_ids=[], source=np.zeros((1, 0)),
          direct_source=np.zeros((1, 0))), "n_samples must be positive"),
    (dict(cell_stride=0), "SIF cell_stride must be positive"),
    (dict(phi_bins=0), "SIF orientation dimensions must be positive"),
    (dict(instance_ids=[0, 1, 0]), "instance_ids is out of range"),
    (dict(source=[[1.0, -2.0, 4.0]]), "SIF source cannot be negative"),
    (dict(normals=[[1.0, 0.0, np.nan]] * 3), "normals contains a non-finite value"),
    (dict(grid_dims=[[4, 1, 1]]), "SIF grid_dims must be positive and fit cell_stride"),
    (dict(grid_dims=[[2, 0, 1]]), "SIF grid_dims must be positive"),
    (dict(bounds_max=[[1.0, 0.0, 1.0]]), "SIF instance bounds must have positive extent"),
])
def test_source_refusals(trace_cpu, scene, changes, message):
    with pytest.raises(ValueError) as info:
        assembled(trace_cpu, scene, **changes)
    assert str(info.value) == message


def test_source_grid_may_fill_its_stride(trace_cpu, scene):
    p = assembled(trace_cpu, scene, grid_dims=[[3, 1, 1]], cell_stride=3)
    assert p["spatial_counts"].tolist() == [1, 1, 1]


@pytest.mark.parametrize("key", ["positions", "cell_stride", "phi_bins"])
def test_source_requires_its_keys(trace_cpu, scene, key):
    request = source_request()
    del request[key]
    with pytest.raises(KeyError):
        trace_cpu.assemble_sif_source_cpu(scene, request)


# --- integer arrays -----------------------------------------------------------------------------

@pytest.mark.parametrize("run, key, value", [
    ("finalize", "material_ids", [2**32]),  # would wrap to material 0
    ("finalize", "selected_band_indices", [0.5, 1]),
    ("source", "instance_ids", [0, 0, -(2**32)]),
    ("source", "grid_dims", [[2, 1, np.inf]]),
    ("mesh", "material_slots", [np.nan]),
])
def test_integer_arrays_must_keep_their_values(trace_cpu, sif_scene, run, key, value):
    call = {"finalize": lambda: finalized(trace_cpu, sif_scene, **{key: value}),
            "source": lambda: assembled(trace_cpu, sif_scene, **{key: value}),
            "mesh": lambda: mesh_sources(trace_cpu, sif_scene, **{key: value})}[run]
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == f"{key} must hold 32-bit integers"


def test_integer_arrays_convert_whole_values(trace_cpu, sif_scene):
    exact = finalized(trace_cpu, sif_scene)
    converted = finalized(trace_cpu, sif_scene, material_ids=np.array([0], np.int64),
                          selected_band_indices=np.array([0.0, 1.0]))
    for key in exact:
        np.testing.assert_array_equal(converted[key], exact[key])
    np.testing.assert_array_equal(assembled(trace_cpu, sif_scene, grid_dims=[[2.0, 1.0, 1.0]])["spatial_field"],
                                  assembled(trace_cpu, sif_scene)["spatial_field"])
