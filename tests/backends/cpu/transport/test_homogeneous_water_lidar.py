"""_debug_homogeneous_water_lidar_embree: the closed-form bathymetric LiDAR diagnostic of the CPU module."""

import math

import pytest

BATHYMETRY = {"air_path_m": 10.03, "water_depth_m": 5, "sample_depth_m": 2, "sample_thickness_m": 0.5,
              "absorption": 0.05, "scattering": 0.1, "bottom_projected_response": 0.2}
KEYS = ["interface_reflectance", "interface_transmission_product", "volume_backscatter", "bottom_echo",
        "interface_arrival_time_seconds", "volume_arrival_time_seconds", "bottom_arrival_time_seconds", "status",
        "valid", "interface_bin", "volume_bin", "bottom_bin", "backend", "workflow", "executor", "native",
        "pipeline_create_jit_seconds", "dispatch_seconds"]
# Results are single precision: 1e-6 relative.
F32 = 1e-6
# Reference values quoted to six significant digits: half a unit of the last digit.
SIX_DIGITS = 5e-6


def run(trace_cpu, **request):
    return trace_cpu._debug_homogeneous_water_lidar_embree(request)


def test_default_request_is_a_bare_interface(trace_cpu):
    r = run(trace_cpu)
    assert list(r) == KEYS
    assert r["valid"] is True and r["status"] == 0
    assert r["interface_reflectance"] == pytest.approx(((1.333 - 1) / 2.333) ** 2, rel=F32)
    assert (r["volume_backscatter"], r["bottom_echo"]) == (0.0, 0.0)
    assert (r["interface_bin"], r["volume_bin"], r["bottom_bin"]) == (0, 0, 0)
    assert (r["backend"], r["workflow"], r["executor"], r["native"]) == (
        "embree", "_homogeneous_water_lidar_debug", "embree.cpp.homogeneous_water_lidar", True)
    assert r["pipeline_create_jit_seconds"] == 0.0 and r["dispatch_seconds"] >= 0.0


def test_bathymetric_returns(trace_cpu):
    r = run(trace_cpu, **BATHYMETRY)
    assert r["valid"] is True
    assert r["interface_transmission_product"] == pytest.approx(0.959669, rel=SIX_DIGITS)
    assert r["volume_backscatter"] == pytest.approx(0.00194599, rel=SIX_DIGITS)
    assert r["bottom_echo"] == pytest.approx(0.0428262, rel=SIX_DIGITS)
    assert r["bottom_arrival_time_seconds"] == pytest.approx((10.03 + 5 * 1.34) * 2 / 299792458, rel=F32)
    assert (r["interface_bin"], r["volume_bin"], r["bottom_bin"]) == (100, 127, 167)


@pytest.mark.parametrize("extra, status, valid", [
    ({"deep_water_leaving": True}, 2, False),
    ({"macro_wave_mesh": True, "cox_munk_micro_roughness": True, "mesh_contains_micro_roughness": True}, 3, False),
    ({"macro_wave_mesh": True, "cox_munk_micro_roughness": True, "mesh_contains_micro_roughness": None}, 0, True),
    ({"sample_depth_m": 6}, 0, False),                     # the layer lies below the bottom
    ({"phase_function_id": -1}, 0, False),                 # scattering without a phase function
    ({"phase_asymmetry": 1.0}, 0, False),
    ({"waveform_num_bins": 150}, 0, True),                 # the bottom falls beyond the last bin
    ({"waveform_minimum_range_m": 10.05}, 0, True),        # the interface lies just before the first bin
])
def test_status_validity_and_bins(trace_cpu, extra, status, valid):
    r = run(trace_cpu, **{**BATHYMETRY, **extra})
    assert (r["status"], r["valid"]) == (status, valid)
    if not valid:
        assert r["bottom_echo"] == 0.0 and (r["interface_bin"], r["volume_bin"], r["bottom_bin"]) == (-1, -1, -1)
    elif "waveform_num_bins" in extra:
        assert (r["volume_bin"], r["bottom_bin"]) == (127, -1)
    elif "waveform_minimum_range_m" in extra:
        # 10.03 m is 0.2 bins before a waveform starting at 10.05 m: outside, not bin 0.
        assert (r["interface_bin"], r["volume_bin"]) == (-1, math.floor((12.71 - 10.05) / 0.1))


def test_request_conversion_errors(trace_cpu):
    with pytest.raises(RuntimeError):  # None cannot stand for a number, even one with a default
        run(trace_cpu, absorption=None)
    with pytest.raises(TypeError):
        trace_cpu._debug_homogeneous_water_lidar_embree([("absorption", 0.1)])
    with pytest.warns(UserWarning, match="request key 'unknown_key' is unknown and ignored"):
        assert run(trace_cpu, unknown_key="ignored")["valid"] is True
