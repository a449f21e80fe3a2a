"""The bathymetric LiDAR diagnostic of the host-emulation build of _trace_nv:
its shipped kernel through the emulated driver calls, the artifact and driver
failures, and what a failed run leaves on the device. Each case runs in a child
process (see support/nv_emulation.py)."""

import math

import pytest

NOT_PTX = "this is not a kernel\n"
OTHER_ENTRY_PTX = """.version 7.5
.target sm_75
.address_size 64

.visible .entry otherKernel(
    .param .u64 otherKernel_param_0
)
{
    ret;
}
"""

# The run's prologue in the child: the module, the seam, a context, the shipped PTX.
PROLOGUE = """
import pathlib, _trace_nv, _orvik_nv_seam as seam
context = _trace_nv.OptiXContext()
ptx = str(pathlib.Path(_trace_nv.__file__).parent / "_trace_nv_programs" / "homogeneous_water_lidar.ptx")

def attempt(path, request):
    try:
        return {"ok": _trace_nv._debug_homogeneous_water_lidar_optix(context, path, request)}
    except Exception as e:
        return {"error": [type(e).__name__, str(e)]}
"""

REQUESTS = [
    {},
    {"scattering": 0.5, "absorption": 0.1, "phase_asymmetry": 0.3, "air_path_m": 100.0, "water_depth_m": 5.0,
     "sample_depth_m": 2.0, "sample_thickness_m": 0.5, "incident_cosine_air": 0.9, "bottom_projected_response": 0.2,
     "waveform_minimum_range_m": 95.0, "cox_munk_micro_roughness": True},
    {"scattering": 0.5, "deep_water_leaving": True, "cox_munk_micro_roughness": True},
]

RESULT_KEYS = ["interface_reflectance", "interface_transmission_product", "volume_backscatter", "bottom_echo",
               "interface_arrival_time_seconds", "volume_arrival_time_seconds", "bottom_arrival_time_seconds",
               "status", "valid", "interface_bin", "volume_bin", "bottom_bin"]


def test_shipped_kernel_matches_the_cpu_diagnostic(nv_emulation, trace_cpu):
    result, _ = nv_emulation.run(PROLOGUE + f"""
result = [list(_trace_nv._debug_homogeneous_water_lidar_optix(context, ptx, r).items()) for r in {REQUESTS!r}]
""")
    for request, items in zip(REQUESTS, result):
        keys = [k for k, _ in items]
        got = dict(items)
        assert keys == RESULT_KEYS + ["backend", "workflow", "executor", "native", "pipeline_create_jit_seconds",
                                      "dispatch_seconds"]
        assert (got["backend"], got["workflow"], got["executor"], got["native"]) == (
            "optix", "_homogeneous_water_lidar_debug", "optix.cuda.homogeneous_water_lidar", True)
        assert got["pipeline_create_jit_seconds"] >= 0 and got["dispatch_seconds"] >= 0
        expected = trace_cpu._debug_homogeneous_water_lidar_embree(request)
        for key in RESULT_KEYS:
            if isinstance(expected[key], float):
                assert math.isclose(got[key], expected[key], rel_tol=1e-6, abs_tol=0), (request, key)
            else:
                assert got[key] == expected[key], (request, key)
    # The cases differ where it matters: an evaluated run and a refused one.
    assert dict(result[1])["valid"] and dict(result[1])["bottom_echo"] > 0
    assert dict(result[2])["status"] == 2


def test_artifact_failures(nv_emulation, tmp_path):
    files = {"not_ptx": NOT_PTX, "empty": "", "other_entry": OTHER_ENTRY_PTX}
    for name, text in files.items():
        (tmp_path / f"{name}.ptx").write_text(text)
    result, _ = nv_emulation.run(PROLOGUE + f"""
folder = {str(tmp_path)!r}
result = {{"none": None}}
try:
    _trace_nv._debug_homogeneous_water_lidar_optix(None, "x.ptx", {{}})
except TypeError:
    result["none"] = "TypeError"
result["missing"] = attempt("nope.ptx", {{}})
for name in {list(files)!r}:
    result[name] = attempt(folder + "/" + name + ".ptx", {{}})
result["modules"] = seam.live_modules()
""")
    assert result["none"] == "TypeError"
    assert result["missing"] == {"error": ["RuntimeError", "OptiX bathymetric LiDAR artifact is missing: nope.ptx. "
                                                           "No fallback was performed."]}
    load = "OptiX bathymetric LiDAR: cuModuleLoadDataEx failed ({}). No fallback was performed."
    assert result["not_ptx"] == {"error": ["RuntimeError", load.format(
        "CUDA_ERROR_INVALID_PTX: a PTX JIT compilation failed")]}
    assert result["empty"] == {"error": ["RuntimeError", load.format(
        "CUDA_ERROR_INVALID_IMAGE: device kernel image is invalid")]}
    assert result["other_entry"] == {"error": [
        "RuntimeError", "OptiX bathymetric LiDAR: cuModuleGetFunction(homogeneousWaterLidar) failed "
                        "(CUDA_ERROR_NOT_FOUND: named symbol not found). No fallback was performed."]}
    assert result["modules"] == 0


# (seam kind, calls of that kind to let pass, the operation the message names)
DRIVER_FAULTS = [
    ("cuModuleLoadDataEx", 0, "cuModuleLoadDataEx"),
    ("cuModuleGetFunction", 0, "cuModuleGetFunction(homogeneousWaterLidar)"),
    ("cuMemAlloc", 0, "cuMemAlloc(input)"),
    ("cuMemAlloc", 1, "cuMemAlloc(output)"),
    ("cuMemcpyHtoDAsync", 0, "upload input"),
    ("cuLaunchKernel", 0, "cuLaunchKernel(homogeneousWaterLidar)"),
    ("cuMemcpyDtoHAsync", 0, "download output"),
    ("cuStreamSynchronize", 0, "synchronize"),
]


def test_driver_faults_release_everything_after_the_stream_is_idle(nv_emulation):
    result, _ = nv_emulation.run(PROLOGUE + f"""
result = []
for kind, after, _ in {DRIVER_FAULTS!r}:
    live = list(seam.live_allocations())
    seam.reset()
    seam.fail_next(kind, after)
    failed = attempt(ptx, {{}})
    counts = seam.counters()
    result.append({{"failed": failed, "new_allocations": seam.live_allocations()[0] - live[0],
                   "modules": seam.live_modules(), "in_flight": counts["release_in_flight"],
                   "next": "ok" in attempt(ptx, {{}})}})
""")
    for (kind, _, operation), row in zip(DRIVER_FAULTS, result):
        name, message = row["failed"]["error"]
        assert name == "RuntimeError", kind
        assert message.startswith(f"OptiX bathymetric LiDAR: {operation} failed (CUDA_ERROR_"), message
        assert message.endswith("). No fallback was performed."), message
        # Nothing freed or unloaded under queued work, nothing left behind.
        assert (row["new_allocations"], row["modules"], row["in_flight"]) == (0, 0, 0), (kind, row)
        assert row["next"], kind


def test_each_call_loads_and_unloads_its_module(nv_emulation):
    result, _ = nv_emulation.run(PROLOGUE + """
seam.reset()
for _ in range(2):
    _trace_nv._debug_homogeneous_water_lidar_optix(context, ptx, {})
counts = seam.counters()
result = [counts["cuModuleLoadDataEx"], counts["cuModuleUnload"], counts["cuMemAlloc"], counts["cuMemFree"],
          seam.live_modules(), counts["release_in_flight"]]
""")
    assert result == [2, 2, 4, 4, 0, 0]
