"""compile_lidar_survey in every module."""

import copy

import numpy as np
import pytest

from refusals import assert_refusal

# (fixture, backend word reported as "compiler_backend")
MODULES = [("trace_cpu", "embree"), ("trace_vk", "vulkan"), ("trace_nv", "optix")]


@pytest.fixture(params=MODULES, ids=[m[0] for m in MODULES])
def module(request):
    return request.getfixturevalue(request.param[0]), request.param[1]


def aircraft(**scanner):
    d = {
        "schema_revision": 1,
        "scene_width": 100,
        "scene_depth": 100,
        "scanner": {"pulse_rate": 300000, "scan_freq": 100, "scan_angle": 20, "optics": "oscillating",
                    "angular_resolution": None},
        "platform": {"kind": "aircraft", "altitude": 800, "height": 1.5, "speed": 60},
        "legs": [],
    }
    d["scanner"].update(scanner)
    return d


def tripod(legs, resolution=1.0):
    d = aircraft(angular_resolution=resolution)
    d["platform"]["kind"] = "tripod"
    d["legs"] = legs
    return d


def waypoint(x, y, z=None, active=True):
    return {"kind": "waypoint", "x": x, "y": y, "z": z, "active": active}


def scan_position(x, y, z=None, azimuth=(0, 10), zenith=(80, 100)):
    return {"kind": "scan_position", "x": x, "y": y, "z": z, "azimuth_min": azimuth[0], "azimuth_max": azimuth[1],
            "zenith_min": zenith[0], "zenith_max": zenith[1]}


# Single-precision storage of origins and directions: 1e-6 relative.
F32 = dict(rel=1e-6, abs=1e-7)


def test_minimal_aircraft_flies_one_line_through_the_scene(module):
    m, backend = module
    r = m.compile_lidar_survey(aircraft())
    assert list(r) == ["pulses", "times_seconds", "compiler_backend", "native"]
    assert r["compiler_backend"] == backend and r["native"] is True
    pulses, times = r["pulses"], r["times_seconds"]
    # 100 m at 60 m/s: 166 lines of 300000 / 100 pulses.
    assert pulses.dtype == np.float32 and pulses.shape == (498000, 6)
    assert times.dtype == np.float64 and times.shape == (498000,)
    assert pulses[0].tolist() == pytest.approx([50, 50 / 166, 800, 0.34202015, 0.0, -0.93969262], **F32)
    assert times[0] == 0.5 / 3000 / 100
    # Every pulse of a line shares the line's origin; an oscillating line ends at +20 degrees.
    lines = pulses.reshape(166, 3000, 6)
    assert (lines[:, :, :3] == lines[:, :1, :3]).all()
    assert lines[0, -1, 3] == pytest.approx(-0.34202015, **F32)
    assert np.linalg.norm(pulses[:, 3:], axis=1) == pytest.approx(1.0, abs=2.2e-5)
    assert (np.diff(times) > 0).all()


def test_rotating_optics_stop_short_of_the_far_edge(trace_cpu):
    pulses = trace_cpu.compile_lidar_survey(aircraft(optics="rotating"))["pulses"]
    assert pulses.shape == (498000, 6)
    assert pulses[0, 3] == pytest.approx(0.34202015, **F32)
    # Last pulse of a line: -20 + 40 * 2999 / 3000 degrees, short of +20.
    last = np.radians(-20 + 40 * 2999 / 3000)
    assert pulses[2999, 3] == pytest.approx(-np.sin(last), **F32)
    assert pulses[:, 3].min() > -0.34202015


def test_inactive_first_segment_emits_nothing_but_takes_its_time(module):
    m, _ = module
    d = aircraft()
    # 60 m silent, then 60 m (one second, 100 lines) climbing from the default 800 m to 900 m.
    d["legs"] = [waypoint(50, 0, active=False), waypoint(50, 60), waypoint(50, 120, z=900)]
    r = m.compile_lidar_survey(d)
    pulses, times = r["pulses"], r["times_seconds"]
    assert pulses.shape == (300000, 6)
    assert (pulses[:, 1] >= 60).all()
    assert times[0] == pytest.approx(1.0 + 0.5 / 3000 / 100, rel=1e-15)
    assert pulses[0, 2] == pytest.approx(800 + 0.005 * 100, **F32)


def test_tripod_scans_azimuth_outer_and_zenith_inner(module):
    m, _ = module
    r = m.compile_lidar_survey(tripod([scan_position(1, 2)]))
    pulses, times = r["pulses"], r["times_seconds"]
    assert pulses.shape == (200, 6)  # 10 azimuths by 20 zeniths at 1 degree
    assert pulses[0].tolist() == pytest.approx([1, 2, 1.5, 0, -0.98480775, 0.17364818], **F32)
    # Second row: next zenith, same azimuth; row 20: next azimuth.
    assert pulses[1, 5] == pytest.approx(np.cos(np.radians(81)), **F32)
    assert pulses[20, 3] == pytest.approx(np.sin(np.radians(1)) * np.sin(np.radians(80)), **F32)
    assert times.tolist() == pytest.approx(np.arange(200) / 300000, rel=1e-15)


@pytest.mark.parametrize("edit", [
    pytest.param(lambda d: d["legs"].insert(0, scan_position(0, 0)), id="aircraft ignores scan positions"),
    pytest.param(lambda d: d["legs"].insert(1, waypoint(50, 0)), id="repeated waypoint adds nothing"),
    pytest.param(lambda d: d["scanner"].update(angular_resolution=0.5), id="moving platforms ignore resolution"),
])
def test_ignored_declaration_parts_change_nothing(trace_cpu, edit):
    base = aircraft()
    base["legs"] = [waypoint(50, 0), waypoint(50, 100)]
    edited = copy.deepcopy(base)
    edit(edited)
    a, b = trace_cpu.compile_lidar_survey(base), trace_cpu.compile_lidar_survey(edited)
    np.testing.assert_array_equal(a["pulses"], b["pulses"])
    np.testing.assert_array_equal(a["times_seconds"], b["times_seconds"])


def _set(path, value):
    def edit(d):
        target = d
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return edit


@pytest.mark.parametrize("edit, message, detail", [
    (_set(["schema_revision"], 2), "unsupported native LiDAR survey declaration schema",
     "schema_revision = 2, must be 1"),
    (_set(["platform", "kind"], "Aircraft"), "unknown LiDAR platform kind: Aircraft", ""),
    (_set(["legs"], [{"kind": "hover", "z": None}]), "unknown LiDAR survey leg kind: hover", ""),
    (_set(["scene_width"], float("inf")), "LiDAR scene width must be finite", ""),
    (_set(["scene_depth"], float("nan")), "LiDAR scene depth must be finite", ""),
    (_set(["scanner", "pulse_rate"], float("inf")), "LiDAR pulse rate must be finite", ""),
    (_set(["scanner", "scan_freq"], float("nan")), "LiDAR scan frequency must be finite", ""),
    (_set(["scene_width"], 0), "LiDAR scene dimensions must be finite and positive", ""),
    (_set(["scanner", "pulse_rate"], -1), "LiDAR pulse rate and scan frequency must be positive", ""),
    (_set(["platform", "speed"], 0), "LiDAR mobile platform speed must be finite and positive", ""),
    (_set(["scanner", "scan_freq"], 400000), "LiDAR survey generated no active pulses", ""),
    (_set(["legs"], [waypoint(50, 0)]), "LiDAR survey generated no active pulses", ""),
    (_set(["scanner", "scan_angle"], float("nan")), "LiDAR survey pulses must be finite unit directions", ""),
    (lambda d: d.update(tripod([], resolution=0)), "LiDAR angular resolution must be finite and positive", ""),
    # Trillions of pulses: refused from the closed-form count before any is generated.
    (lambda d: d.update(tripod([], resolution=1e-6)), "LiDAR survey pulse count exceeds native device indexing", ""),
    (_set(["scanner", "pulse_rate"], 1e15), "LiDAR survey pulse count exceeds native device indexing", ""),
    (_set(["platform", "speed"], 1e-300), "LiDAR survey pulse count exceeds native device indexing", ""),
])
def test_invalid_declarations_raise_value_errors(module, edit, message, detail):
    m, _ = module
    d = aircraft()
    edit(d)
    with pytest.raises(ValueError) as e:
        m.compile_lidar_survey(d)
    assert_refusal(e.value, message, detail)


def test_declaration_structure_errors(trace_cpu):
    d = aircraft()
    del d["platform"]["speed"]
    with pytest.raises(KeyError):
        trace_cpu.compile_lidar_survey(d)
    d = aircraft()
    d["legs"] = [{"kind": "waypoint", "x": 1, "y": 2, "active": True}]  # "z" must be present
    with pytest.raises(KeyError):
        trace_cpu.compile_lidar_survey(d)
    with pytest.raises(TypeError):
        trace_cpu.compile_lidar_survey([("schema_revision", 1)])
    # Pairs convert to dicts where the declaration nests them.
    d = aircraft()
    d["scanner"] = list(d["scanner"].items())
    d["legs"] = (waypoint(50, 0), waypoint(50, 100))
    assert trace_cpu.compile_lidar_survey(d)["pulses"].shape == (498000, 6)

