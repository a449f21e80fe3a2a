"""The plant, closure and SIF executors read the scene description alone, so
that every backend can run them: none of their sources reaches Embree."""

import pytest
from include_chains import ROOT, include_chain

PROCESSES = ROOT / "backends/cpu/processes"
SCENE_DESCRIPTION_EXECUTORS = [
    PROCESSES / f"{name}.{suffix}"
    for name in ("plant_process_executors", "plant_closure_hooks", "sif_process_executors")
    for suffix in ("h", "cpp")
]


def embree_path(path):
    return include_chain(path, lambda name: name.startswith("embree4/"))


@pytest.mark.parametrize("source", SCENE_DESCRIPTION_EXECUTORS, ids=lambda p: p.name)
def test_executor_does_not_reach_embree(source):
    assert source.is_file()
    assert embree_path(source) is None
    assert "EmbreeSceneManager" not in source.read_text()


def test_the_embree_closure_entry_points_are_seen_to_reach_embree():
    # The entry points that run the closures on the Embree transport do.
    chain = embree_path(PROCESSES / "embree_closure_executors.h")
    assert chain is not None and chain[-1].startswith("embree4/")
