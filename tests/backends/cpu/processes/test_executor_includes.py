"""The plant, closure, SIF and Turbid static-physiology executors read the
scene description alone, so that every backend can run them, and the OptiX
executors run without Embree: none of their sources reaches it."""

import pytest
from include_chains import ROOT, include_chain

PROCESSES = ROOT / "backends/cpu/processes"
OPTIX = ROOT / "backends/optix"
SCENE_DESCRIPTION_EXECUTORS = [
    PROCESSES / f"{name}.{suffix}"
    for name in ("plant_process_executors", "plant_closure_hooks", "sif_process_executors",
                 "turbid_static_physiology")
    for suffix in ("h", "cpp")
]
# Every executor source of _trace_nv: its process and Turbid stage hosts,
# their kernels and the bindings that call them.
OPTIX_EXECUTORS = sorted(
    [p for folder in ("processes", "turbid") for p in (OPTIX / folder).iterdir() if p.suffix in (".h", ".cpp", ".cu")]
    + list((OPTIX / "cuda").glob("*.cu")) + list((OPTIX / "bindings").glob("bind_*.cpp")))


def embree_path(path):
    return include_chain(path, lambda name: name.startswith("embree4/"))


@pytest.mark.parametrize("source", SCENE_DESCRIPTION_EXECUTORS + OPTIX_EXECUTORS,
                         ids=lambda p: p.relative_to(ROOT).as_posix())
def test_executor_does_not_reach_embree(source):
    assert source.is_file()
    assert embree_path(source) is None
    assert "EmbreeSceneManager" not in source.read_text()


def test_the_optix_turbid_stages_are_walked():
    names = {p.relative_to(OPTIX).as_posix() for p in OPTIX_EXECUTORS}
    assert {"turbid/turbid_radiation.cpp", "turbid/turbid_static_physiology.cpp", "cuda/turbid_static_physiology.cu",
            "bindings/bind_turbid_processes.cpp"} <= names


def test_the_embree_closure_entry_points_are_seen_to_reach_embree():
    # The entry points that run the closures on the Embree transport do.
    chain = embree_path(PROCESSES / "embree_closure_executors.h")
    assert chain is not None and chain[-1].startswith("embree4/")
