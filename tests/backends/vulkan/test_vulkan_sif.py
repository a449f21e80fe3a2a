"""The SIF process functions of _trace_vk: closed forms of the mesh sources,
the source fields and the finalisation, agreement with the CPU executors on
random requests, the field-program gate, the execution records, and
requests whose work is wider than one dispatch row of workgroups."""

import importlib
import re

import numpy as np
import pytest

from backend_modules import vulkan_program_digest
from scenes import new_scene, requirements
from sif_requests import (add_turbid_medium, finalize_request, random_finalize_request, random_mesh_request,
                          random_source_request)

MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."


@pytest.fixture(scope="module")
def scene(trace_vk, context):
    """No materials, no media, requirements it meets: no Property model
    (mask 8), surface domain."""
    s = new_scene(trace_vk, context)
    s.set_field_program_requirements(**requirements(workflow="sif", models=8))
    return s


@pytest.fixture(scope="module")
def cpu_scene(trace_cpu):
    s = trace_cpu.EmbreeSceneManager()
    s.set_field_program_requirements(**requirements(workflow="sif", models=8))
    return s


def record(executor, workflow="sif_source_assembly"):
    return {"backend": "vulkan", "workflow": workflow, "executor": executor, "native": True}


# --- mesh sources ----------------------------------------------------------------------------

def mesh_request(slot=0):
    return {"material_slots": [slot], "phi_f": [0.5], "apar_top": [[2.0]], "apar_bottom": [[1.0]],
            "forward_matrices": [[[0.1]]], "backward_matrices": [[[0.3]]]}


def test_mesh_sources_closed_form(trace_vk, scene):
    result = trace_vk.assemble_mesh_sif_source_vulkan(scene, mesh_request())
    p = result["payload"]
    # normal: (0.3 x 2 + 0.1 x 1) x 0.5; reverse: (0.1 x 2 + 0.3 x 1) x 0.5.
    np.testing.assert_allclose(p["normal_source"], [0.35], atol=1e-6)
    np.testing.assert_allclose(p["reverse_source"], [0.25], atol=1e-6)
    assert result["_execution"] == record("vulkan.slang.mesh_sif_source_assembly")
    p = trace_vk.assemble_mesh_sif_source_vulkan(scene, mesh_request(slot=-1))["payload"]
    assert p["normal_source"].tolist() == [0.0] and p["reverse_source"].tolist() == [0.0]


# --- source fields ---------------------------------------------------------------------------

def source_request(grid=(2, 1, 1), xs=(0.25, 0.75), values=(1.0, 3.0), stride=None):
    n = len(xs)
    return {"positions": [[x, 0.5, 0.5] for x in xs], "normals": [[0.0, 0.0, 1.0]] * n,
            "instance_ids": [0] * n, "grid_dims": [list(grid)], "source": [list(values)],
            "direct_source": [[v / 2 for v in values]], "bounds_min": [[0.0, 0.0, 0.0]],
            "bounds_max": [[1.0, 1.0, 1.0]], "cell_stride": stride or int(np.prod(grid)), "theta_bins": 1,
            "phi_bins": 1}


@pytest.mark.parametrize("request_, spatial, counts, joint", [
    (source_request(), [1, 3], [1, 1], [1, 3]),
    # Empty cells take the instance mean, 2; their joint entries the
    # separable estimate 2 + 2 - 2.
    (source_request(grid=(4, 1, 1)), [2, 1, 2, 3], [0, 1, 0, 1], [2, 1, 2, 3]),
    # 2^-20 of the extent outside the box still counts; more does not.
    (source_request(xs=(0.25, 1.0 + 2.0**-21)), [1, 3], [1, 1], [1, 3]),
    (source_request(xs=(0.25, 1.0 + 2.0**-18)), [1, 1], [1, 0], [1, 1]),
], ids=["two_cells", "empty_cells", "within_slack", "outside"])
def test_source_fields_closed_form(trace_vk, scene, request_, spatial, counts, joint):
    result = trace_vk.assemble_sif_source_vulkan(scene, request_)
    p = result["payload"]
    np.testing.assert_allclose(p["spatial_field"], spatial, rtol=1e-6)
    assert p["spatial_counts"].dtype == np.uint32 and p["spatial_counts"].tolist() == counts
    used = sum(counts)
    assert p["orientation_counts"].tolist() == [used]
    np.testing.assert_allclose(p["orientation_field"], [np.dot(spatial, counts) / used], rtol=1e-6)
    np.testing.assert_allclose(p["joint_field"], joint, rtol=1e-6)
    assert p["joint_counts"].tolist() == counts
    assert result["_execution"] == record("vulkan.slang.sif_source_assembly")


# --- agreement with the CPU executors ----------------------------------------------------------

def assert_payloads_agree(device, host):
    assert list(device) == list(host)
    for key, expected in host.items():
        got = device[key]
        assert got.dtype == expected.dtype and got.shape == expected.shape, key
        if expected.dtype == np.uint32:
            np.testing.assert_array_equal(got, expected, err_msg=key)
        else:
            scale = max(float(np.abs(expected).max()), 1.0)
            np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6 * scale, err_msg=key)


@pytest.mark.parametrize("name, make", [
    ("assemble_sif_source", random_source_request),
    ("assemble_mesh_sif_source", random_mesh_request),
    ("finalize_sif_process", random_finalize_request),
    ("finalize_sif_process", lambda rng: random_finalize_request(rng, selection=False, element_phi_f=True)),
], ids=["sources", "mesh", "finalize_selected", "finalize_element_phi_f"])
def test_random_requests_agree_with_the_cpu(trace_vk, trace_cpu, scene, cpu_scene, name, make):
    request = make(np.random.default_rng(7))
    device = getattr(trace_vk, name + "_vulkan")(scene, request)["payload"]
    host = getattr(trace_cpu, name + "_cpu")(cpu_scene, request)["payload"]
    assert_payloads_agree(device, host)


# --- finalisation ----------------------------------------------------------------------------

NO_SELECTION = dict(selected_absorbed_top=..., selected_absorbed_bottom=..., absorption_partition_valid=...)


@pytest.mark.parametrize("changes, phi_f, top, partition", [
    ({}, 0.03, [1.5, 0.5], [0.5, 0.375]),
    # Unmarked or without a selected set: the totals, the whole of them,
    # also where the total is 0.
    (dict(absorption_partition_valid=[0]), 0.03, [3.0, 1.0], [1.0, 1.0]),
    (dict(NO_SELECTION, absorbed_top=[[0.0, 1.0]], absorbed_bottom=[[0.0, 1.0]]), 0.03, [0.0, 1.0], [1.0, 1.0]),
    # Marked with a total of 0: nothing of it is selected.
    (dict(absorbed_top=[[0.0, 1.0]], absorbed_bottom=[[0.0, 1.0]], selected_absorbed_top=[[0.0, 0.5]],
          selected_absorbed_bottom=[[0.0, 0.25]]), 0.03, [0.0, 0.5], [0.0, 0.375]),
    # Above the total within the tolerance: clamped to 1.
    (dict(selected_absorbed_top=[[3.00001, 1.0]], selected_absorbed_bottom=[[1.0, 1.0]]), 0.03, [3.00001, 1.0],
     [1.0, 1.0]),
    (dict(element_phi_f=[0.7]), 0.7, [1.5, 0.5], [0.5, 0.375]),
    (dict(material_ids=[-1]), 0.0, [1.5, 0.5], [0.5, 0.375]),
    (dict(material_ids=[-1], element_phi_f=None), 0.0, [1.5, 0.5], [0.5, 0.375]),
    # Every band may be selected; one of them alone as well.
    (dict(selected_band_indices=[1]), 0.03, [0.5], [0.375]),
])
def test_finalisation_cases(trace_vk, scene, changes, phi_f, top, partition):
    p = trace_vk.finalize_sif_process_vulkan(scene, finalize_request(**changes))["payload"]
    np.testing.assert_allclose(p["phi_f"], [phi_f], rtol=1e-6)
    np.testing.assert_allclose(p["absorbed_top"], [top], rtol=1e-6)
    np.testing.assert_allclose(p["absorption_partition"], [partition], rtol=1e-6)


def test_finalisation_record_names_the_program(trace_vk, scene):
    e = trace_vk.finalize_sif_process_vulkan(scene, finalize_request())["_execution"]
    assert e == dict(record("vulkan.slang.sif_process_finalization", "sif_process_finalization"),
                     field_program_profile="constant", field_program_key="vulkan:sif:mesh:constant:128:v1",
                     field_program_requirements=requirements()["identity_sha256"],
                     field_program_source_sha256=vulkan_program_digest("sif_process.spv"))


def test_finalisation_keys_the_turbid_program_on_scenes_with_media(trace_vk, context):
    s = add_turbid_medium(new_scene(trace_vk, context))
    e = trace_vk.finalize_sif_process_vulkan(s, finalize_request())["_execution"]
    assert e["field_program_key"] == "vulkan:sif:turbid:constant:128:v1"


@pytest.mark.parametrize("changes, message", [
    (dict(selected_band_indices=[0, 1, 1]), "SIF selected-band count must be in [1, n_bands]"),
    (dict(selected_band_indices=[]), "SIF selected-band count must be in [1, n_bands]"),
    (dict(material_phi_f=[]), "SIF n_materials must be positive"),
    (dict(material_ids=[1]), "material_ids is out of range"),
])
def test_finalisation_refusals(trace_vk, scene, changes, message):
    with pytest.raises(ValueError) as info:
        trace_vk.finalize_sif_process_vulkan(scene, finalize_request(**changes))
    assert str(info.value) == message


def test_finalisation_needs_requirements(trace_vk, context):
    s = new_scene(trace_vk, context)
    with pytest.raises(RuntimeError) as info:
        trace_vk.finalize_sif_process_vulkan(s, finalize_request())
    assert str(info.value) == MISMATCH.format("native scene has no compiler Field requirements")
    # The assemblies have no gate.
    assert trace_vk.assemble_mesh_sif_source_vulkan(s, mesh_request())["payload"]["normal_source"].size == 1


# --- ids and sizes the programs index with ----------------------------------------------------

def with_(request, **changes):
    return dict(request, **changes)


@pytest.mark.parametrize("name, request_, message", [
    # Every id names an entry of the table it indexes.
    ("assemble_mesh_sif_source", with_(mesh_request(), material_slots=[1]), "material_slots is out of range"),
    ("assemble_mesh_sif_source", with_(mesh_request(), material_slots=[-2]), "material_slots is out of range"),
    ("assemble_sif_source", with_(source_request(), instance_ids=[0, 1]), "instance_ids is out of range"),
    ("assemble_sif_source", with_(source_request(), instance_ids=[0, -1]), "instance_ids is out of range"),
    ("finalize_sif_process", finalize_request(material_ids=[1]), "material_ids is out of range"),
    ("finalize_sif_process", finalize_request(selected_band_indices=[2]),
     "selected_band_indices must be strictly increasing and in range"),
    # Products of the request's integers beyond a 32-bit device index,
    # refused before anything is allocated (2^32 joint entries here).
    ("assemble_sif_source", with_(source_request(), cell_stride=2**16, theta_bins=2**8, phi_bins=2**8),
     "SIF joint field exceeds native device indexing"),
    ("assemble_sif_source", with_(source_request(), cell_stride=2**31 - 1, theta_bins=2**31 - 1, phi_bins=2**31 - 1),
     "SIF joint field size overflows size_t"),
    ("assemble_sif_source", with_(source_request(), grid_dims=[[2**11, 2**10, 2**10]], cell_stride=2**31 - 1),
     "SIF instance cell exceeds native device indexing"),
])
def test_ids_and_sizes_are_refused_before_the_device_reads_them(trace_vk, scene, name, request_, message):
    with pytest.raises(ValueError) as info:
        getattr(trace_vk, name + "_vulkan")(scene, request_)
    assert str(info.value) == message


# --- work wider than one row of workgroups ---------------------------------------------------

def test_mesh_sources_beyond_the_workgroup_row(trace_vk, scene):
    """65,535 groups of 128 items are what a dispatch row is guaranteed to
    hold; the items after them are computed too."""
    elements = 65_535 * 128 // 8 + 16
    request = {"material_slots": np.zeros(elements, np.int32), "phi_f": np.full(elements, 0.5, np.float32),
               "apar_top": np.arange(elements, dtype=np.float32)[:, None] % 1000, "apar_bottom":
               np.ones((elements, 1), np.float32), "forward_matrices": np.full((1, 8, 1), 0.1, np.float32),
               "backward_matrices": np.full((1, 8, 1), 0.3, np.float32)}
    p = trace_vk.assemble_mesh_sif_source_vulkan(scene, request)["payload"]
    top = (np.arange(elements, dtype=np.float32) % 1000).repeat(8)
    np.testing.assert_allclose(p["normal_source"], (0.3 * top + 0.1) * 0.5, rtol=1e-6)
    np.testing.assert_allclose(p["reverse_source"], (0.1 * top + 0.3) * 0.5, rtol=1e-6)


@pytest.mark.parametrize("name, request_, label", [
    ("assemble_mesh_sif_source", mesh_request(), "mesh SIF assembly"),
    ("assemble_sif_source", source_request(), "SIF assembly"),
    ("finalize_sif_process", finalize_request(), "SIF process"),
])
def test_a_refused_descriptor_pool_names_the_program(trace_vk, context, scene, name, request_, label):
    seam = importlib.import_module("_orvik_vulkan_seam")
    seam.fail_next_call(context, "vkCreateDescriptorPool", -2)
    with pytest.raises(RuntimeError, match=re.escape(f"vkCreateDescriptorPool({label})")):
        getattr(trace_vk, name + "_vulkan")(scene, request_)
