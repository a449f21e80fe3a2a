"""The bathymetric water-layer echo on every module against the single-scattering
integral: a pulse crossing the surface (Fresnel both ways), attenuated by
exp(-2 c s) along its slant path s, backscattered by beta per metre over the
layer [z, z + t]: E = T^2 beta (exp(-2 c s z) - exp(-2 c s (z + t))) / 2c, with
s = 1 / cos(refracted). A thin layer keeps its path t s exp(-2 c s z); a thick
one loses the attenuation inside it; a layer reaching past the bottom at depth
D backscatters over [z, D] only. _trace_nv runs in its emulation child."""

import math

import pytest
from backend_modules import import_backend, vulkan_program_path
from vulkan_validation import (  # noqa: F401  (the Vulkan fixtures of this module)
    _missing_device_reason,
    context,
    validation_log,
    vulkan_device,
    vulkan_validation,
)

WATER_INDEX = 1.333
# (name, request); absorption + scattering = c.
LAYERS = [
    ("thin", {"sample_depth_m": 2.0, "sample_thickness_m": 0.001, "absorption": 0.05, "scattering": 0.1}),
    ("shallow", {"sample_depth_m": 2.0, "sample_thickness_m": 0.5, "absorption": 0.05, "scattering": 0.1}),
    ("thick", {"sample_depth_m": 1.0, "sample_thickness_m": 4.0, "absorption": 0.1, "scattering": 0.2}),
    ("oblique thick", {"sample_depth_m": 1.0, "sample_thickness_m": 4.0, "absorption": 0.1, "scattering": 0.2,
                       "incident_cosine_air": 0.6}),
    ("forward-peaked", {"sample_depth_m": 0.5, "sample_thickness_m": 3.0, "absorption": 0.2, "scattering": 0.4,
                        "phase_asymmetry": 0.5}),
    ("past the bottom", {"water_depth_m": 10.0, "sample_depth_m": 8.0, "sample_thickness_m": 4.0, "absorption": 0.05,
                         "scattering": 0.1}),
    # Layers whose attenuation 2 c s t overflows float: their thick-layer limit.
    ("thickness 1e38", {"sample_depth_m": 1.0, "sample_thickness_m": 1e38, "water_depth_m": 3e38,
                        "absorption": 1.0, "scattering": 1.0}),
    ("thickness 3e38, low scattering", {"sample_depth_m": 1.0, "sample_thickness_m": 3e38, "water_depth_m": 3.4e38,
                                        "absorption": 0.05, "scattering": 0.01}),
]
COMMON = {"air_path_m": 10.0, "water_depth_m": 6.0, "phase_function_id": 0, "bottom_projected_response": 0.2}
# Single-precision evaluation of a handful of exponentials.
RELATIVE = 2e-6


def fresnel_transmittance(cos_i, n_in, n_out):
    """1 - R of unpolarised light, and the refracted cosine."""
    sin_t2 = (1.0 - cos_i * cos_i) * (n_in / n_out) ** 2
    cos_t = math.sqrt(1.0 - sin_t2)
    r_s = (n_in * cos_i - n_out * cos_t) / (n_in * cos_i + n_out * cos_t)
    r_p = (n_out * cos_i - n_in * cos_t) / (n_out * cos_i + n_in * cos_t)
    return 1.0 - (r_s * r_s + r_p * r_p) / 2.0, cos_t


def echo_terms(request):
    """(T^2 beta, c, slant, z, t) of a request, t the layer's thickness in the water."""
    cos_air = request.get("incident_cosine_air", 1.0)
    down, cos_water = fresnel_transmittance(cos_air, 1.0, WATER_INDEX)
    up, _ = fresnel_transmittance(cos_water, WATER_INDEX, 1.0)
    g = request.get("phase_asymmetry", 0.0)
    backscatter = request["scattering"] * (1 - g * g) / (4 * math.pi * (1 + g * g + 2 * g) ** 1.5)
    c = request["absorption"] + request["scattering"]
    z = request["sample_depth_m"]
    return down * up * backscatter, c, 1.0 / cos_water, z, min(request["sample_thickness_m"],
                                                                request["water_depth_m"] - z)


def expected_echo(request):
    gain, c, s, z, t = echo_terms(request)
    return gain * (math.exp(-2 * c * s * z) - math.exp(-min(2 * c * s * (z + t), 1e3))) / (2 * c)


def echoes_of(module_name, requests, context, nv_emulation):
    if module_name == "_trace_cpu":
        module = import_backend("_trace_cpu")
        return [module._debug_homogeneous_water_lidar_embree(r)["volume_backscatter"] for r in requests]
    if module_name == "_trace_vk":
        module = import_backend("_trace_vk")
        program = vulkan_program_path("homogeneous_water_lidar.spv")
        return [module._debug_homogeneous_water_lidar_vulkan(context, program, r)["volume_backscatter"]
                for r in requests]
    result, _ = nv_emulation.run(f"""
import pathlib, _trace_nv
context = _trace_nv.OptiXContext()
ptx = str(pathlib.Path(_trace_nv.__file__).parent / "_trace_nv_programs" / "homogeneous_water_lidar.ptx")
result = [_trace_nv._debug_homogeneous_water_lidar_optix(context, ptx, r)["volume_backscatter"] for r in {requests!r}]
""")
    return result


@pytest.mark.parametrize("module_name", ["_trace_cpu", "_trace_vk", "_trace_nv"])
def test_layer_echo_is_the_single_scattering_integral(module_name, request):
    context = None
    nv_emulation = None
    if module_name == "_trace_vk":
        request.getfixturevalue("vulkan_device")
        context = request.getfixturevalue("context")
    if module_name == "_trace_nv":
        nv_emulation = request.getfixturevalue("nv_emulation")
    requests = [{**COMMON, **layer} for _, layer in LAYERS]
    echoes = echoes_of(module_name, requests, context, nv_emulation)
    for (name, _), r, echo in zip(LAYERS, requests, echoes):
        assert echo == pytest.approx(expected_echo(r), rel=RELATIVE), name
    # The thin layer keeps the weight of its path at its top.
    gain, c, s, z, t = echo_terms(requests[0])
    assert echoes[0] == pytest.approx(gain * s * t * math.exp(-2 * c * s * z), rel=1e-3)
