"""set_field_program_requirements on EmbreeSceneManager: the compiler's record
is parsed and validated before it is stored."""

import pytest

from scenes import IDENTITY_SHA256 as IDENT
from scenes import requirements

MISMATCH = "Field program requirement mismatch: {}. No fallback was performed."

# A constant optical-surface record of a Lambertian mesh scene.
BASE = requirements()


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


@pytest.mark.parametrize("changes", [
    {},
    {"identity_sha256": IDENT.upper()},
    {"workflow": "sif", "profile": "state"},
    {"workflow": "thermal_surface", "profile": "reconstructed", "models": 2**64 - 1, "semantic_version": 2**32 - 1},
    {"requires_footprint": None},  # a truth value; None reads as false
])
def test_accepted_records(scene, changes):
    assert scene.set_field_program_requirements(**{**BASE, **changes}) is None


@pytest.mark.parametrize("changes, reason", [
    ({"workflow": "Optical_surface"}, "compiler supplied an unknown workflow 'Optical_surface'"),
    ({"workflow": "optical_surface "}, "compiler supplied an unknown workflow 'optical_surface '"),
    ({"profile": "Constant"}, "compiler supplied an unknown profile 'Constant'"),
    ({"profile": ""}, "compiler supplied an unknown profile ''"),
    ({"identity_sha256": IDENT[:63]}, "compiler requirement identity is not SHA-256"),
    ({"identity_sha256": IDENT + "0"}, "compiler requirement identity is not SHA-256"),
    ({"identity_sha256": IDENT[:63] + "g"}, "compiler requirement identity is not SHA-256"),
    # The workflow is checked first, then the profile, then the identity.
    ({"workflow": "x", "profile": "y", "identity_sha256": ""}, "compiler supplied an unknown workflow 'x'"),
    ({"profile": "y", "identity_sha256": ""}, "compiler supplied an unknown profile 'y'"),
])
def test_refusals(scene, changes, reason):
    scene.set_field_program_requirements(**BASE)
    with pytest.raises(RuntimeError) as info:
        scene.set_field_program_requirements(**{**BASE, **changes})
    assert str(info.value) == MISMATCH.format(reason)


@pytest.mark.parametrize("changes", [
    {"models": -1},
    {"domains": 2**64},
    {"semantic_version": 2**32},
    {"value_types": 1.0},
    {"workflow": 1},
])
def test_unconvertible_arguments_are_type_errors(scene, changes):
    with pytest.raises(TypeError):
        scene.set_field_program_requirements(**{**BASE, **changes})


def test_every_argument_is_required_and_named(scene):
    for name in BASE:
        partial = {k: v for k, v in BASE.items() if k != name}
        with pytest.raises(TypeError):
            scene.set_field_program_requirements(**partial)
    scene.set_field_program_requirements(*BASE.values())
