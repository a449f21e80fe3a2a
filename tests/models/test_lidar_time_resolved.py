"""The return timeline and event classifiers of the time-resolved active integrator, in every module."""

import struct

import numpy as np
import pytest

MODULES = ["trace_cpu", "trace_vk", "trace_nv"]
C = 299792458.0


@pytest.fixture(params=MODULES)
def module(request):
    return request.getfixturevalue(request.param)


def returns(*rows):
    """Return records (N, 8) from (range, pulse index) pairs."""
    return np.array([[0, 0, 0, 1, 1, 1, r, p] for r, p in rows], dtype=np.float32).reshape(-1, 8)


def mix(x):
    """SplitMix64 output finaliser."""
    mask = (1 << 64) - 1
    x ^= x >> 30
    x = (x * 0xBF58476D1CE4E5B9) & mask
    x ^= x >> 27
    x = (x * 0x94D049BB133111EB) & mask
    return x ^ (x >> 31)


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def test_arrival_adds_the_two_way_light_time(module):
    t = module._compile_lidar_return_timeline(returns((149.896229, 1)), [0.5, 2.0])
    assert list(t) == ["emission_times", "arrival_times", "summary"]
    assert t["emission_times"].dtype == np.float64 and t["emission_times"].tolist() == [2.0]
    assert t["arrival_times"][0] == float(np.float32(149.896229)) * 2 / C + 2.0
    assert t["arrival_times"][0] - 2.0 == pytest.approx(1.0e-6, rel=1e-7)
    s = t["summary"]
    assert list(s) == ["num_returns", "min_emission_seconds", "max_emission_seconds", "min_arrival_seconds",
                       "max_arrival_seconds", "identity_xor"]
    assert s["num_returns"] == 1 and s["max_arrival_seconds"] == t["arrival_times"][0]


def test_identity_is_the_splitmix_hash_of_arrival_and_emission(module):
    s = module._compile_lidar_return_timeline(returns((0.0, 0)), [1.0])["summary"]
    assert s["identity_xor"] == mix(mix(bits(1.0)) ^ bits(1.0))
    assert s["min_arrival_seconds"] == s["min_emission_seconds"] == 1.0


def test_summary_does_not_depend_on_return_order(module):
    times = [0.0, 1e-3, 2e-3]
    rows = [(10.0, 2), (3.5, 0), (7.25, 1)]
    forward = module._compile_lidar_return_timeline(returns(*rows), times)
    backward = module._compile_lidar_return_timeline(returns(*reversed(rows)), times)
    assert forward["summary"] == backward["summary"]
    assert forward["arrival_times"].tolist() == backward["arrival_times"][::-1].tolist()
    assert forward["summary"]["min_emission_seconds"] == 0.0
    assert forward["summary"]["max_arrival_seconds"] == pytest.approx(2e-3 + 20 / C, rel=1e-12)
    # Equal (arrival, emission) pairs cancel in the identity.
    doubled = module._compile_lidar_return_timeline(returns(*rows, (3.5, 0), (3.5, 0)), times)["summary"]
    assert doubled["num_returns"] == 5 and doubled["identity_xor"] == forward["summary"]["identity_xor"]


def test_no_returns_give_a_zero_summary(module):
    t = module._compile_lidar_return_timeline(np.zeros((0, 8), np.float32), [1.0])
    assert t["emission_times"].shape == (0,) and t["arrival_times"].shape == (0,)
    assert t["summary"] == {"num_returns": 0, "min_emission_seconds": 0.0, "max_emission_seconds": 0.0,
                            "min_arrival_seconds": 0.0, "max_arrival_seconds": 0.0, "identity_xor": 0}


@pytest.mark.parametrize("points, times, error, message", [
    (returns(), [0.0, float("nan")], ValueError, "transient pulse emission times must be finite"),
    (np.zeros((2, 7)), [0.0], ValueError, "points must be a contiguous float32 [N, 8] array"),
    (np.zeros(8), [0.0], ValueError, "points must be a contiguous float32 [N, 8] array"),
    (returns(), [], ValueError, "pulse_times must be a non-empty float64 [N] array"),
    (returns(), [[0.0]], ValueError, "pulse_times must be a non-empty float64 [N] array"),
    (returns((1.0, 2.5)), [0, 1, 2], RuntimeError, "native LiDAR return contains an invalid pulse_index"),
    (returns((1.0, 3.0)), [0, 1, 2], RuntimeError, "native LiDAR return contains an invalid pulse_index"),
    (returns((1.0, -1.0)), [0, 1, 2], RuntimeError, "native LiDAR return contains an invalid pulse_index"),
    # Far beyond the 32-bit range: refused instead of converted (undefined behaviour).
    (returns((1.0, 1e20)), [0, 1, 2], RuntimeError, "native LiDAR return contains an invalid pulse_index"),
    (returns((1.0, float("nan"))), [0], RuntimeError, "native LiDAR return contains an invalid pulse_index"),
    (returns((-1.0, 0)), [0], RuntimeError, "native LiDAR return contains an invalid range"),
    (returns((float("inf"), 0)), [0], RuntimeError, "native LiDAR return contains an invalid range"),
])
def test_invalid_timelines(module, points, times, error, message):
    with pytest.raises(error) as e:
        module._compile_lidar_return_timeline(points, times)
    assert str(e.value) == message


def test_valid_edge_returns_are_accepted(module):
    # Index 2.0 of three pulses and a negative-zero range; float64 points are converted.
    t = module._compile_lidar_return_timeline(returns((-0.0, 2.0)).astype(np.float64), [0, 1, 2])
    assert t["arrival_times"].tolist() == [2.0]


@pytest.mark.parametrize("function, args, code", [
    ("_classify_lidar_trace_event", (False, True), 0),
    ("_classify_lidar_trace_event", (True, True), 1),
    ("_classify_lidar_trace_event", (True, False), 2),
    ("_classify_lidar_surface_event", (False, 1.0), 0),
    ("_classify_lidar_surface_event", (True, -0.5), 2),
    ("_classify_lidar_surface_event", (True, 1e-6), 3),
    ("_classify_lidar_volume_event", (False, 1.0, 1.0), 0),
    ("_classify_lidar_volume_event", (True, 0.0, 1.0), 2),
    ("_classify_lidar_volume_event", (True, 1.0, 0.0), 3),
    ("_classify_lidar_volume_event", (True, 1.0, 1.0), 4),
    ("_classify_lidar_volume_event", (True, float("nan"), float("nan")), 4),
])
def test_event_classifiers(module, function, args, code):
    assert getattr(module, function)(*args) == code


@pytest.mark.parametrize("cosine", [float("nan"), float("inf"), float("-inf")])
def test_a_non_finite_incidence_cosine_is_refused(module, cosine):
    with pytest.raises(ValueError, match="absolute_incidence_cosine must be finite"):
        module._classify_lidar_surface_event(True, cosine)


def test_classifiers_take_named_arguments(trace_cpu):
    assert trace_cpu._classify_lidar_volume_event(has_active_medium=True, directional_extinction=1.0,
                                                  contribution=-1.0) == 3
    assert trace_cpu._classify_lidar_trace_event(hit=True, hit_is_medium_boundary=False) == 2
