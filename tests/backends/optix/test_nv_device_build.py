"""The device build of _trace_nv on a machine without a GPU: it imports, shows
the surface of the context and module functions, and refuses device work
cleanly with the runtime's text."""

import pathlib
import subprocess
import sys

import pytest
from surface_tables import description, signature_line


def test_context_surface(trace_nv):
    assert trace_nv.HAS_OPTIX is True
    methods = [m for m in vars(trace_nv.OptiXContext) if not m.startswith("_")]
    assert methods == ["device_name", "total_vram_mb", "free_vram_mb", "cache_enabled", "cache_location",
                       "cache_database_sizes"]
    init = signature_line(trace_nv.OptiXContext.__init__)
    assert "device_id: " in init and init.endswith(" = 0, cache_location: str = '') -> None")
    info = signature_line(trace_nv.device_info)
    assert info.startswith("device_info(device_id: ") and info.endswith(" = 0) -> dict")
    assert description(trace_nv.OptiXContext.__init__) and description(trace_nv.device_info)
    with pytest.raises(AttributeError):
        trace_nv.OptiXContext.__new__(trace_nv.OptiXContext).anything = 1


@pytest.mark.parametrize("call", [lambda m: m.OptiXContext(), lambda m: m.device_info(), lambda m: m.device_info(-1)])
def test_device_calls_fail_with_the_runtime_text(trace_nv, call):
    try:
        call(trace_nv)
    except RuntimeError as e:
        assert str(e).startswith("Failed to set CUDA device: ") and len(str(e)) > len("Failed to set CUDA device: ")
    else:
        pytest.skip("this machine has a CUDA device")


def test_refusals_leave_a_process_that_exits_cleanly(trace_nv):
    # Every class is made or refused, the refusals are caught, and the
    # interpreter then tears the module down with the refused objects around.
    program = f"""
import sys
sys.path.insert(0, {str(pathlib.Path(trace_nv.__file__).parent)!r})
import _trace_nv as m
refused = []
for make in (lambda: m.OptiXContext(), lambda: m.OptiXContext(0, "/nonexistent/cache"), lambda: m.device_info(),
             lambda: m.device_info(7)):
    try:
        make()
    except RuntimeError as e:
        refused.append(str(e).startswith("Failed to set CUDA device: "))
for cls, args in ((m.SceneManager, (None,)), (m.Simulator, (None, "")), (m.OptiXContext, ("0",))):
    try:
        cls(*args)
    except TypeError:
        refused.append(True)
half = [cls.__new__(cls) for cls in (m.OptiXContext, m.SceneManager, m.Simulator)]
print(len(refused), all(refused))
"""
    child = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr[-2000:]
    count, clean = child.stdout.split()
    if count != "7":
        pytest.skip("this machine has a CUDA device")
    assert clean == "True"


def test_water_lidar_refuses_a_missing_context(trace_nv):
    with pytest.raises(TypeError):
        trace_nv._debug_homogeneous_water_lidar_optix(None, "x", {})


SCENE_METHODS = [
    "add_mesh", "add_instance", "add_instance_xform", "add_instances_xform", "update_instance_transform",
    "refit_ias", "refit_instances", "instance_triangle_counts", "build", "is_built", "geometry_build_revision",
    "clear_for_reuse", "build_reuse_gas", "build_reuse_geometry", "has_meshes", "has_gpu_meshes", "total_triangles",
    "num_instances", "max_height", "min_height", "aabb", "set_num_bands", "add_material", "upload_spectral_params",
    "update_spectral_params", "add_texture2d", "add_rgb_texture2d", "bind_material_texture",
    "set_optical_turbid_media", "set_homogeneous_medium", "num_optical_turbid_media", "material_medium_ids",
    "optical_turbid_medium", "sample_combined_free_path", "conditional_hotspot_transmittance", "set_emitter",
    "update_emitter_direction", "num_emitters", "set_sensor", "set_sky", "set_directional_sky", "set_hw_sky",
    "set_repetitive", "set_measurement_plane", "set_field_program_requirements", "set_thermal_mode", "thermal_mode",
    "band_wavelengths", "set_populate_primitive_soa", "is_populate_primitive_soa", "n_primitives",
    "get_instance_primitive_offsets", "get_primitive_areas", "get_primitive_normals", "get_primitive_mat_ids",
    "set_primitive_temperatures", "clear_primitive_temperatures", "get_primitive_temperatures",
    "set_primitive_emissivities", "clear_primitive_emissivities", "set_instance_turbid_thermal_state",
    "clear_instance_turbid_thermal_state", "set_primitive_sif_spectra", "set_primitive_sif_spectra_sided",
    "set_primitive_fluorescence_state_sided", "clear_primitive_sif_spectra", "set_instance_sif_spectra",
    "clear_instance_sif_spectra", "set_instance_sif_source_fields", "clear_instance_sif_source_fields",
    "set_sif_only_mode",
]


def test_scene_manager_surface(trace_nv):
    cls = trace_nv.SceneManager
    methods = {m for m in vars(cls) if not m.startswith("_")}
    assert len(SCENE_METHODS) == 71 and methods == set(SCENE_METHODS)
    # One context, by position only; nothing else converts.
    assert signature_line(cls.__init__) == (
        "__init__(self: _trace_nv.SceneManager, context: _trace_nv.OptiXContext, /) -> None")
    for bad in (None, 1):
        with pytest.raises(TypeError):
            cls(bad)
    with pytest.raises(TypeError):
        cls.build(cls.__new__(cls))
    assert description(cls.set_populate_primitive_soa)
    assert trace_nv._test_passive_source_contract_optix is not None


def test_water_lidar_kernel_ships_as_ptx_beside_both_builds(trace_nv):
    # The emulation build ships the same file the device build's nvcc made.
    folder = pathlib.Path(trace_nv.__file__).parent
    device = (folder / "_trace_nv_programs" / "homogeneous_water_lidar.ptx").read_text()
    emulated = folder.parent / "python-emulation" / "_trace_nv_programs" / "homogeneous_water_lidar.ptx"
    lines = [line.split() for line in device.splitlines() if line.strip()]
    assert [w[0] for w in lines if w[0] in (".version", ".target")] == [".version", ".target"]
    entries = [w[w.index(".entry") + 1].split("(")[0] for w in lines if ".entry" in w]
    assert entries == ["homogeneousWaterLidar"]
    if emulated.exists():
        assert emulated.read_text() == device
