"""OptiXContext, device_info and the water LiDAR entry of the host-emulation
build, run in the file's child process (see support/nv_emulation.py), and
what one source of a file leaves that the next must not meet."""

import pathlib
import textwrap

import pytest

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)


def test_device_info_and_context_facts(nv_emulation):
    result, _ = nv_emulation.run("""
        import _trace_nv
        info = _trace_nv.device_info()
        context = _trace_nv.OptiXContext(0, "")
        errors = []
        for call in (lambda: _trace_nv.OptiXContext(1), lambda: _trace_nv.device_info(-1)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        result = {"info": list(info.items()), "name": context.device_name(), "total": context.total_vram_mb(),
                  "free": context.free_vram_mb(), "sizes": list(context.cache_database_sizes()), "errors": errors}
    """)
    keys = [k for k, _ in result["info"]]
    info = dict(result["info"])
    assert keys == ["name", "total_vram_mb", "free_vram_mb", "compute_capability"]
    assert (info["name"], info["total_vram_mb"], info["compute_capability"]) == ("ORVIK host emulation", 8192, "7.5")
    assert 0 <= info["free_vram_mb"] <= 8192
    assert (result["name"], result["total"]) == ("ORVIK host emulation", 8192)
    assert 0 <= result["free"] <= 8192
    assert all(isinstance(v, int) for v in result["sizes"]) and len(result["sizes"]) == 2
    assert result["errors"] == ["Failed to set CUDA device: invalid device ordinal"] * 2


def test_a_machine_without_an_nvidia_driver_is_named_as_such(nv_emulation):
    """CUDA's runtime words a missing driver as one too old for it ("CUDA
    driver version is insufficient for CUDA runtime version")."""
    result, _ = nv_emulation.run("""
        import _trace_nv, _orvik_nv_seam as seam
        seam.set_driver("none")
        result = [error(_trace_nv.OptiXContext), error(_trace_nv.device_info), list(seam.live_allocations())]
        seam.set_driver("present")
        result.append(_trace_nv.OptiXContext().device_name())
    """)
    message = ["RuntimeError", "Failed to set CUDA device: no NVIDIA driver was found"]
    assert result == [message, message, [0, 0], "ORVIK host emulation"]


DRIVER_STATES = [
    ("absent", "Failed to initialize OptiX (code 7804): OPTIX_ERROR_LIBRARY_NOT_FOUND — nvoptix.dll not found. "
               "Reinstall the NVIDIA display driver (not just CUDA)."),
    ("no_entry", "Failed to initialize OptiX (code 7805): OPTIX_ERROR_ENTRY_SYMBOL_NOT_FOUND — driver is too old for "
                 "the OptiX SDK this build was compiled against. Update to the latest NVIDIA Studio/Game Ready driver "
                 "(R580+)."),
    (7801, "Failed to initialize OptiX (code 7801): OPTIX_ERROR_UNSUPPORTED_ABI_VERSION — driver does not support the "
           "OptiX 9.1 ABI. Update to the latest NVIDIA driver (R580+)."),
    (7802, "Failed to initialize OptiX (code 7802): OPTIX_ERROR_FUNCTION_TABLE_SIZE_MISMATCH — driver/SDK ABI "
           "mismatch. Update to the latest NVIDIA driver (R580+)."),
    (7400, "Failed to initialize OptiX (code 7400): OPTIX_ERROR_NOT_COMPATIBLE — driver does not support OptiX. "
           "Install/update the NVIDIA display driver."),
    (7052, "Failed to initialize OptiX (code 7052): OPTIX_ERROR_CUDA_NOT_INITIALIZED — CUDA context not ready."),
    (1234, "Failed to initialize OptiX (code 1234): (unrecognized OptiX init error code)"),
]


def test_driver_states(nv_emulation):
    result, _ = nv_emulation.run(f"""
        import _trace_nv, _orvik_nv_seam as seam
        result = []
        for state in {[s for s, _ in DRIVER_STATES]!r}:
            seam.set_driver(state)
            try:
                _trace_nv.OptiXContext()
                message = None
            except RuntimeError as e:
                message = str(e)
            live = list(seam.live_allocations())
            seam.set_driver("present")
            result.append([message, live, _trace_nv.OptiXContext().device_name()])
    """)
    for (state, message), (got, live, name) in zip(DRIVER_STATES, result):
        assert got == message, state
        assert live == [0, 0], state
        assert name == "ORVIK host emulation", state


def test_disk_cache(nv_emulation, tmp_path):
    regular = tmp_path / "regular"
    regular.write_text("x")
    result, stderr = nv_emulation.run(f"""
        import _trace_nv, _orvik_nv_seam as seam
        cached = _trace_nv.OptiXContext(0, {str(tmp_path)!r})
        enabled = [cached.cache_enabled(), cached.cache_location()]
        seam.reset()
        default = _trace_nv.OptiXContext()
        counts = seam.counters()
        cache_calls = {{k: v for k, v in counts.items() if k.startswith("optixDeviceContextSetCache")}}
        refused = _trace_nv.OptiXContext(0, {str(regular / "cache")!r})
        result = {{"enabled": enabled, "cache_calls": cache_calls,
                  "default": [default.cache_enabled(), default.cache_location()],
                  "refused": [refused.device_name(), refused.cache_location()]}}
    """)
    assert result["enabled"] == [True, str(tmp_path)]
    assert result["cache_calls"] and set(result["cache_calls"].values()) == {0}
    assert result["default"][0] is True and result["default"][1]  # the emulator's defaults
    assert result["refused"][0] == "ORVIK host emulation"
    assert result["refused"][1] == result["default"][1]
    warnings = [line for line in stderr.splitlines() if line.startswith("[OptiX]")]
    assert len(warnings) == 1
    assert warnings[0].startswith(f"[OptiX][CACHE] Unable to enable the ORVIK cache at '{regular / 'cache'}'")


def test_seam_refuses_unknown_names(nv_emulation):
    result, _ = nv_emulation.run("""
        import _orvik_nv_seam as seam
        result = []
        for call in (lambda: seam.fail_next("cudaMallocAsync"), lambda: seam.set_driver("missing")):
            try:
                call()
                result.append("accepted")
            except ValueError:
                result.append("ValueError")
    """)
    assert result == ["ValueError", "ValueError"]


def test_water_lidar_entry_checks_before_any_device_call(nv_emulation, trace_cpu):
    # The shared parser's cast error, as every module raises it.
    with pytest.raises(RuntimeError) as cpu:
        trace_cpu._debug_homogeneous_water_lidar_embree({"scattering": None})
    cast_error = ["RuntimeError", str(cpu.value)]
    result, _ = nv_emulation.run("""
        import _trace_nv, _orvik_nv_seam as seam
        result = {}
        try:
            _trace_nv._debug_homogeneous_water_lidar_optix(None, "x", {})
        except TypeError:
            result["none"] = "TypeError"
        context = _trace_nv.OptiXContext()
        seam.reset()
        try:
            _trace_nv._debug_homogeneous_water_lidar_optix(context, "x", {"scattering": None})
        except Exception as e:
            result["cast"] = [type(e).__name__, str(e)]
        result["calls"] = sum(seam.counters().values())
    """)
    assert result["none"] == "TypeError"
    assert result["cast"] == cast_error
    assert result["calls"] == 0


# The state a source of a test file reads at its start, as in a child of its
# own: the environment, folder and path, the seams unarmed with their counts
# at zero, warnings shown, and a Simulator's allocations and launches served.
PROBE = """
        import os, warnings
        path = list(sys.path)
""" + child_geometry(TESTS) + """
        import _orvik_interrupt_seam as interrupts
        counts = [seam.counters(), interrupts.polls(), interrupts.passes_started(), list(seam.live_allocations())]
        with warnings.catch_warnings(record=True) as shown:
            warnings.warn("shown")
        ctx = _trace_nv.OptiXContext()
        ground = scenes.lambertian_ground(_trace_nv, 0.3, size=4, context=ctx)
        image = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], "_trace_nv_programs")).simulate(ground, spp=1)
        result = {"pid": os.getpid(), "environment": os.environ.get("ORVIK_LEFT"), "folder": os.getcwd(),
                  "path": path, "counts": counts, "shown": len(shown), "image": image["payload"].shape}
"""

# (what a source leaves, whether the next source needs a new child for it)
LEFT = [
    pytest.param("os.environ['ORVIK_LEFT'] = '1'\nos.chdir('/')\nsys.path.append('/left')", False, id="environment"),
    pytest.param("import _orvik_nv_seam as seam\nseam.fail_next('cudaMalloc', 1)\nseam.set_driver('none')\n"
                 "interrupts.force_pass_units(3)\ninterrupts.interrupt_at_poll(5)", False, id="armed seams"),
    pytest.param("warnings.simplefilter('error')", False, id="warning filters"),
    pytest.param("sys.left = _trace_nv.Simulator(ctx, os.path.join(sys.argv[1], '_trace_nv_programs'))\n"
                 "sys.left.simulate(ground, spp=1)", True, id="device allocations"),
    pytest.param("import threading\nthreading.Thread(target=threading.Event().wait, daemon=True).start()", True,
                 id="a thread"),
    # A handler of its own: SIGINT may come ignored from the parent.
    pytest.param("import signal\nsignal.signal(signal.SIGINT, lambda *a: None)", True, id="a signal handler"),
    pytest.param("raise ValueError('left')", True, id="an exception"),
]


@pytest.mark.parametrize("left, new_child", LEFT)
def test_each_source_of_a_file_starts_as_in_a_child_of_its_own(nv_emulation, left, new_child):
    before, _ = nv_emulation.run(PROBE)
    leaving = PROBE + textwrap.indent(left, " " * 8) + "\n"
    if left.startswith("raise"):
        with pytest.raises(AssertionError, match="ValueError: left"):
            nv_emulation.run(leaving)
    else:
        nv_emulation.run(leaving)
    after, _ = nv_emulation.run(PROBE)
    assert (after.pop("pid") != before.pop("pid")) == new_child
    assert after == before
    counters, polls, passes, allocations = before["counts"]
    assert set(counters.values()) == {0} and (polls, passes, allocations) == (0, 0, [0, 0])
    assert before["shown"] == 1
