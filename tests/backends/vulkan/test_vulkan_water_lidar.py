"""_debug_homogeneous_water_lidar_vulkan: the bathymetric LiDAR kernel run
once on the device, against the CPU module's closed form."""

import gc

import pytest
from backend_modules import import_backend, vulkan_program_path

BATHYMETRY = {"air_path_m": 10.03, "water_depth_m": 5, "sample_depth_m": 2, "sample_thickness_m": 0.5,
              "absorption": 0.05, "scattering": 0.1, "bottom_projected_response": 0.2}
VALUES = ["interface_reflectance", "interface_transmission_product", "volume_backscatter", "bottom_echo",
          "interface_arrival_time_seconds", "volume_arrival_time_seconds", "bottom_arrival_time_seconds"]
EXACT = ["status", "valid", "interface_bin", "volume_bin", "bottom_bin", "workflow", "native"]
SIX_DIGITS = 5e-6


def run(trace_vk, context, request):
    return trace_vk._debug_homogeneous_water_lidar_vulkan(context, vulkan_program_path("homogeneous_water_lidar.spv"),
                                                          request)


@pytest.mark.parametrize("request_dict", [
    BATHYMETRY,
    {},                                                             # a bare interface
    {**BATHYMETRY, "incident_cosine_air": 0.6, "phase_asymmetry": 0.7},
    {**BATHYMETRY, "waveform_num_bins": 150},                       # the bottom beyond the last bin
    {**BATHYMETRY, "sample_depth_m": 6},                            # invalid: the layer below the bottom
    {**BATHYMETRY, "deep_water_leaving": True},                     # status 2
    {**BATHYMETRY, "exterior_region_id": 0},                        # invalid interface
], ids=["bathymetry", "bare", "oblique", "short-waveform", "invalid", "deep-water", "same-regions"])
def test_the_device_agrees_with_the_cpu_closed_form(trace_vk, context, vulkan_device, request_dict):
    device = run(trace_vk, context, request_dict)
    host = import_backend("_trace_cpu")._debug_homogeneous_water_lidar_embree(request_dict)
    assert list(device) == list(host)
    for key in VALUES:
        assert device[key] == pytest.approx(host[key], rel=1e-6, abs=1e-30), key
    assert [device[k] for k in EXACT] == [host[k] for k in EXACT]
    assert (device["backend"], device["executor"]) == ("vulkan", "vulkan.slang.homogeneous_water_lidar")
    assert device["pipeline_create_jit_seconds"] >= 0.0 and device["dispatch_seconds"] >= 0.0


def test_bathymetric_returns(trace_vk, context, vulkan_device):
    r = run(trace_vk, context, BATHYMETRY)
    assert r["valid"] is True and r["status"] == 0
    assert r["interface_transmission_product"] == pytest.approx(0.959669, rel=SIX_DIGITS)
    assert r["volume_backscatter"] == pytest.approx(0.00194599, rel=SIX_DIGITS)
    assert r["bottom_echo"] == pytest.approx(0.0428262, rel=SIX_DIGITS)
    assert (r["interface_bin"], r["volume_bin"], r["bottom_bin"]) == (100, 127, 167)


@pytest.mark.parametrize("content, word", [
    (None, "missing"),
    (b"\x03\x02\x23\x07" + bytes(12), "invalid"),        # 16 bytes: too short for a SPIR-V header
    (b"\x03\x02\x23\x07" + bytes(17), "invalid"),        # not whole words
    (bytes(20), "invalid"),                              # whole words without the magic
    (b"\x07\x23\x02\x03" + bytes(16), "invalid"),        # the magic in the wrong byte order
])
def test_shader_file_refusals(trace_vk, context, tmp_path, content, word):
    path = tmp_path / "kernel.spv"
    if content is not None:
        path.write_bytes(content)
    message = f"Vulkan bathymetric LiDAR shader is {word}: {path}. No fallback was performed."
    with pytest.raises(RuntimeError) as raised:
        trace_vk._debug_homogeneous_water_lidar_vulkan(context, str(path), BATHYMETRY)
    assert str(raised.value) == message


def test_calls_leave_no_device_object_behind(trace_vk, vulkan_device):
    # The validation layer reports any object still alive when its device goes.
    own = trace_vk.VulkanContext()
    first = run(trace_vk, own, BATHYMETRY)
    second = run(trace_vk, own, BATHYMETRY)
    assert [first[k] for k in VALUES] == [second[k] for k in VALUES]
    del own
    gc.collect()
