"""The device build of _trace_nv on a machine without a GPU: it imports, shows
the surface of the context and module functions, and refuses device work
cleanly with the runtime's text."""

import pathlib

import pytest


def test_context_surface(trace_nv):
    assert trace_nv.HAS_OPTIX is True
    methods = [m for m in vars(trace_nv.OptiXContext) if not m.startswith("_")]
    assert methods == ["device_name", "total_vram_mb", "free_vram_mb", "cache_enabled", "cache_location",
                       "cache_database_sizes"]
    init = trace_nv.OptiXContext.__init__.__doc__
    assert "device_id: " in init and " = 0, cache_location: str = '') -> None" in init
    info = trace_nv.device_info.__doc__
    assert info.startswith("device_info(device_id: ") and info.rstrip().endswith(" = 0) -> dict")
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


def test_water_lidar_refuses_a_missing_context(trace_nv):
    with pytest.raises(TypeError):
        trace_nv._debug_homogeneous_water_lidar_optix(None, "x", {})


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

