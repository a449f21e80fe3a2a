"""Prints how fast compile_lidar_survey turns declarations into pulses.

Run with: ./dev python benchmarks/lidar_survey_compile.py
"""

import time

import _trace_cpu


def declaration(kind, legs, resolution=None):
    return {
        "schema_revision": 1,
        "scene_width": 100,
        "scene_depth": 100,
        "scanner": {"pulse_rate": 300000, "scan_freq": 100, "scan_angle": 20, "optics": "oscillating",
                    "angular_resolution": resolution},
        "platform": {"kind": kind, "altitude": 800, "height": 1.5, "speed": 60},
        "legs": legs,
    }


SURVEYS = {
    "aircraft, one 100 m line": declaration("aircraft", []),
    "uav, 1 km of waypoints": declaration("uav", [
        {"kind": "waypoint", "x": 0, "y": y, "z": None, "active": True} for y in range(0, 1001, 100)]),
    "tripod, default 0.04 degree scan": declaration("tripod", []),
}

for name, d in SURVEYS.items():
    start = time.perf_counter()
    n = len(_trace_cpu.compile_lidar_survey(d)["times_seconds"])
    seconds = time.perf_counter() - start
    print(f"{name:36s} {n:>11,d} pulses  {seconds:7.3f} s  {n / seconds / 1e6:7.1f} M pulses/s")
