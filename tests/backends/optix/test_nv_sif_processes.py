"""The SIF process functions of the host-emulation build of _trace_nv: closed
forms of the mesh sources, the source fields and the finalisation,
agreement with the CPU executors on random requests, the field-program gate,
requests whose launches the device index cannot reach, and what a device
fault leaves. Each case runs in a child process (see support/nv_emulation.py)."""

import pathlib

import numpy as np
import pytest

from nv_emulation import child_geometry
from nv_emulation import request_source as send
from scenes import requirements
from sif_requests import finalize_request, random_finalize_request, random_mesh_request, random_source_request

TESTS = str(pathlib.Path(__file__).parent)
MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."
SIF_REQUIREMENTS = requirements(workflow="sif", models=8)

# The child's prologue: a simulator, a scene without and one with SIF
# requirements, and `call`, which returns a function's payload and
# execution record as plain values.
CHILD = child_geometry(TESTS) + f"""
        ctx = _trace_nv.OptiXContext()
        sim = _trace_nv.Simulator(ctx, "unused")
        bare = _trace_nv.SceneManager(ctx)
        gated = _trace_nv.SceneManager(ctx)
        gated.set_field_program_requirements(**{SIF_REQUIREMENTS!r})

        def call(name, request, scene=None):
            objects = (sim, scene) if name == "finalize_sif_process" else (sim,)
            out = getattr(_trace_nv, name + "_optix")(*objects, request)
            return {{"payload": {{k: v.tolist() for k, v in out["payload"].items()}}, "execution": out["_execution"]}}

        def attempt(name, request, scene=None):
            return error(lambda: call(name, request, scene)) or call(name, request, scene)
"""


def record(executor, workflow="sif_source_assembly"):
    return {"backend": "optix", "workflow": workflow, "executor": f"optix.cuda.{executor}", "native": True}


def run_all(nv_emulation, cases, scene="gated"):
    """Each (function name, request) of `cases` in one child: the result or the error."""
    source = CHILD + "        result = []\n"
    for name, request in cases:
        source += f"""
        result.append(attempt({name!r}, {send(request)}, {scene}))
        """
    result, _ = nv_emulation.run(source)
    return result


def cpu_run(trace_cpu, name, request):
    scene = trace_cpu.EmbreeSceneManager()
    scene.set_field_program_requirements(**SIF_REQUIREMENTS)
    return getattr(trace_cpu, name + "_cpu")(scene, request)["payload"]


def assert_payloads_agree(got, want):
    """Counts equal; fields within 1e-5 relative: the device sums in float,
    the CPU in double (both in sample order)."""
    assert list(got) == list(want)
    for key, expected in want.items():
        values = np.asarray(got[key], expected.dtype)
        assert values.shape == expected.shape, key
        if expected.dtype == np.uint32:
            np.testing.assert_array_equal(values, expected, err_msg=key)
        else:
            scale = max(float(np.abs(expected).max(initial=0.0)), 1.0)
            np.testing.assert_allclose(values, expected, rtol=1e-5, atol=1e-6 * scale, err_msg=key)


# --- mesh sources -----------------------------------------------------------------------------

def mesh_request(slot=0, top=1.0, bottom=0.0):
    return {"material_slots": [slot], "phi_f": [0.5], "apar_top": [[top]], "apar_bottom": [[bottom]],
            "forward_matrices": [[[0.2]]], "backward_matrices": [[[0.3]]]}


def test_mesh_sources(nv_emulation, trace_cpu):
    table = random_mesh_request(np.random.default_rng(3), elements=20, excitation=3, emission=4)
    cases = [("assemble_mesh_sif_source", r) for r in
             (mesh_request(), mesh_request(top=0.0, bottom=1.0), mesh_request(slot=-1), table)]
    normal, swapped, none, random = run_all(nv_emulation, cases)
    # normal: (B top + F bottom) phi_f = 0.3 x 0.5; reverse: F top phi_f = 0.2 x 0.5.
    assert normal["payload"]["normal_source"] == pytest.approx([0.15], abs=1e-7)
    assert normal["payload"]["reverse_source"] == pytest.approx([0.1], abs=1e-7)
    assert swapped["payload"] == {"normal_source": normal["payload"]["reverse_source"],
                                  "reverse_source": normal["payload"]["normal_source"]}
    assert none["payload"] == {"normal_source": [0.0], "reverse_source": [0.0]}
    assert normal["execution"] == record("mesh_sif_source_assembly")
    assert_payloads_agree(random["payload"], cpu_run(trace_cpu, "assemble_mesh_sif_source", table))


# --- source fields ----------------------------------------------------------------------------

def source_request(xs=(0.25, 0.25), values=(1.0, 3.0), grid=(1, 1, 1), theta_bins=2, normals=None):
    n = len(xs)
    return {"positions": [[x, 0.5, 0.5] for x in xs], "normals": normals or [[0.0, 0.0, 1.0]] * n,
            "instance_ids": [0] * n, "grid_dims": [list(grid)], "source": [list(values)],
            "direct_source": [[0.5] * n], "bounds_min": [[0.0, 0.0, 0.0]], "bounds_max": [[1.0, 1.0, 1.0]],
            "cell_stride": int(np.prod(grid)), "theta_bins": theta_bins, "phi_bins": 1}


def test_source_fields(nv_emulation, trace_cpu):
    table = random_source_request(np.random.default_rng(9), samples=200, instances=2, bands=3)
    requests = [
        source_request(),
        # The upper bound of an axis lands in the last cell; 2^-18 of the
        # extent beyond it is outside (the slack is 2^-20).
        source_request(xs=(0.25, 1.0, 1.0 + 2.0**-18), values=(1.0, 3.0, 5.0), grid=(2, 1, 1)),
        # A normal pointing down is binned as its opposite.
        source_request(normals=[[0.0, 0.0, -1.0], [0.0, 0.0, 1.0]]),
        table,
    ]
    two, edges, down, random = run_all(nv_emulation, [("assemble_sif_source", r) for r in requests])
    p = two["payload"]
    # Two samples of 1 and 3 in one cell and the zenith bin: mean 2; the
    # empty bin nearer the horizon takes the instance mean, its joint entry
    # 2 + 2 - 2 and the instance's direct mean 0.5.
    assert p["spatial_field"] == [2.0] and p["spatial_counts"] == [2]
    assert p["orientation_counts"] == [2, 0] and p["orientation_field"] == [2.0, 2.0]
    assert p["joint_field"] == [2.0, 2.0] and p["direct_joint_field"] == [0.5, 0.5]
    assert p["joint_counts"] == [2, 0]
    assert two["execution"] == record("sif_source_assembly")
    assert edges["payload"]["spatial_counts"] == [1, 1]
    assert edges["payload"]["spatial_field"] == [1.0, 3.0]
    assert down["payload"]["orientation_counts"] == [2, 0]
    assert_payloads_agree(random["payload"], cpu_run(trace_cpu, "assemble_sif_source", table))


def test_source_fields_repeat_bit_for_bit_on_several_threads(nv_emulation):
    # Sums made in the order the emulated grid's threads finish would differ
    # in their last bits from call to call.
    table = random_source_request(np.random.default_rng(5), samples=300, instances=3, bands=2)
    runs, _ = nv_emulation.run(CHILD + f"""
        import os
        os.environ["OMP_NUM_THREADS"] = "4"
        request = {send(table)}
        result = [call("assemble_sif_source", request)["payload"] for _ in range(3)]
    """)
    assert runs[1] == runs[0] and runs[2] == runs[0]


# --- finalisation -----------------------------------------------------------------------------

def test_finalisation(nv_emulation, trace_cpu):
    table = random_finalize_request(np.random.default_rng(4), elements=64)
    no_selection = finalize_request(selected_absorbed_top=..., selected_absorbed_bottom=...,
                                    absorption_partition_valid=..., element_phi_f=[0.7])
    requests = [finalize_request(), table, no_selection, finalize_request(selected_band_indices=[0, 1, 1])]
    base, random, plain, refused = run_all(nv_emulation, [("finalize_sif_process", r) for r in requests])
    p = base["payload"]
    assert p["phi_f"] == pytest.approx([0.03]) and p["absorption_partition"] == [[0.5, 0.375]]
    assert p["absorbed_top"] == [[1.5, 0.5]] and p["absorbed_bottom"] == [[0.5, 0.25]]
    assert base["execution"] == dict(record("sif_process_finalization", "sif_process_finalization"),
                                     field_program_profile="constant",
                                     field_program_key="optix:sif:mesh:constant:128:v1",
                                     field_program_requirements=requirements()["identity_sha256"],
                                     field_program_source_sha256=(
                                         "63567d799e928c9ad20913aed36f428619e17dfba753e738f298de163729a1a4"))
    assert_payloads_agree(random["payload"], cpu_run(trace_cpu, "finalize_sif_process", table))
    assert_payloads_agree(plain["payload"], cpu_run(trace_cpu, "finalize_sif_process", no_selection))
    assert refused == ["ValueError", "SIF selected-band count must be in [1, n_bands]"]


def test_finalisation_needs_requirements_and_the_assemblies_do_not(nv_emulation):
    bare = run_all(nv_emulation, [("finalize_sif_process", finalize_request()),
                                  ("assemble_mesh_sif_source", mesh_request())], scene="bare")
    assert bare[0] == ["RuntimeError", MISMATCH.format("native scene has no compiler Field requirements")]
    assert bare[1]["payload"]["normal_source"] == pytest.approx([0.15], abs=1e-7)


# --- what the device never sees ---------------------------------------------------------------

# Requests built in the child, sized so that their work does not fit the
# device's 32-bit item index; the arrays stay small.
TOO_WIDE = {
    # 2^16 elements x 2^15 emission bands: 2^31 mesh source items.
    "mesh source": ("assemble_mesh_sif_source", """{
        "material_slots": np.zeros(2**16, np.int32), "phi_f": np.zeros(2**16, np.float32),
        "apar_top": np.zeros((2**16, 1), np.float32), "apar_bottom": np.zeros((2**16, 1), np.float32),
        "forward_matrices": np.zeros((1, 2**15, 1), np.float32),
        "backward_matrices": np.zeros((1, 2**15, 1), np.float32)}""", "mesh SIF source exceeds native device indexing"),
    # 2^16 cells x 2^16 bins: 2^32 joint entries.
    "joint field": ("assemble_sif_source", f"dict({send(source_request())}, cell_stride=2**16, theta_bins=2**8, "
                    "phi_bins=2**8)", "SIF joint field exceeds native device indexing"),
    "instance id": ("assemble_sif_source", f"dict({send(source_request())}, instance_ids=[0, 1])",
                    "instance_ids is out of range"),
    "material slot": ("assemble_mesh_sif_source", f"dict({send(mesh_request())}, material_slots=[1])",
                      "material_slots is out of range"),
    "material id": ("finalize_sif_process", send(finalize_request(material_ids=[1])), "material_ids is out of range"),
}


def test_refused_requests_reach_no_device(nv_emulation):
    source = CHILD + "        result = {}\n"
    for case, (name, request, _) in TOO_WIDE.items():
        source += f"""
        seam.reset()
        result[{case!r}] = [error(lambda: call({name!r}, {request}, gated)), seam.counters().get("cudaMalloc", 0)]
        """
    result, _ = nv_emulation.run(source)
    for case, (_, _, message) in TOO_WIDE.items():
        assert result[case] == [["ValueError", message], 0], case


@pytest.mark.parametrize("kind, after, text", [("cudaMalloc", 9, "cudaMalloc SIF: "),
                                               ("cudaMemset", 4, "cudaMemset SIF: "),
                                               ("cudaLaunchKernel", 2, "SIF assembly kernel launch: ")],
                         ids=["tenth allocation", "clear", "third kernel"])
def test_a_device_fault_in_the_source_assembly_leaves_nothing_behind(nv_emulation, kind, after, text):
    result, _ = nv_emulation.run(CHILD + f"""
        request = {send(random_source_request(np.random.default_rng(9), samples=200, instances=2, bands=3))}
        first = call("assemble_sif_source", request)
        before = seam.live_allocations()
        seam.reset()
        seam.fail_next({kind!r}, {after})
        failure = error(lambda: call("assemble_sif_source", request))
        result = {{"failure": failure, "same_memory": seam.live_allocations() == before,
                   "counts": call("assemble_sif_source", request)["payload"]["joint_counts"] == first["payload"][
                       "joint_counts"]}}
    """)
    assert result["failure"][0] == "RuntimeError" and result["failure"][1].startswith(text), result["failure"]
    assert result["same_memory"] is True
    assert result["counts"] is True
