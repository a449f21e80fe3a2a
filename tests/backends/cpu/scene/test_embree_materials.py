"""Materials, the spectral parameter table and textures on EmbreeSceneManager:
the Python surface, its argument checks and the messages of the native
checks behind it."""

import math

import numpy as np
import pytest

from scenes import NO_NORMALS, quad


@pytest.fixture
def scene(trace_cpu):
    return trace_cpu.EmbreeSceneManager()


# --- add_material ---------------------------------------------------------------------------------

@pytest.mark.parametrize("args, error", [
    ((14, 0, [], 0, "surface.rpv"), None),
    ((14, 0, [], 0, "surface.lambertian"), None),
    ((14, 0, [], 0, "surface.water"), None),
    ((14, 0, [], 0, "surface.diffuse_transmitter"), None),
    ((0, 0), None),
    ((14, 0, [], 0, "SURFACE.RPV"), "unknown built-in Surface identifier: SURFACE.RPV"),
    ((14, 0), "unknown built-in Surface identifier: "),
    ((0, 0, [], 0, "surface.rpv"), "surface_id is valid only for a registered Surface"),
])
def test_add_material_surface_ids(scene, args, error):
    if error is None:
        assert scene.add_material(*args) == 0
    else:
        with pytest.raises(ValueError) as info:
            scene.add_material(*args)
        assert str(info.value) == error
        assert scene.add_material(0, 0) == 0, "a refused material is not added"


def test_add_material_returns_the_index_in_order_of_adding(scene):
    assert scene.add_material(0, 10, [1, 2, 3, 4, 5, 6, 7, 8, 9]) == 0
    assert scene.add_material(type=13, offset=3, scalar_params=[0.5], energy_policy=1) == 1
    assert scene.add_material(1, 0) == 2


def test_add_material_with_an_unconvertible_parameter_adds_nothing(scene):
    # The parameters are converted before the material is appended: a failed
    # conversion must not leave a half-added material behind.
    scene.add_material(0, 0)
    with pytest.raises(RuntimeError):
        scene.add_material(0, 0, [1.0, "not a number"])
    assert scene.add_material(0, 0) == 1


@pytest.mark.parametrize("call", [
    lambda s: s.add_material(0, 0, (1.0, 2.0)),  # a tuple is not a list
    lambda s: s.add_material(0.5, 0),            # floats are refused for int arguments
    lambda s: s.add_material(0, 0, [], 0, 5),
])
def test_add_material_argument_types(scene, call):
    with pytest.raises(TypeError):
        call(scene)


# --- upload_spectral_params -----------------------------------------------------------------------

def test_upload_spectral_params_takes_one_flat_array(scene):
    scene.upload_spectral_params(np.linspace(0, 1, 8))
    scene.upload_spectral_params([0.1, 0.2])
    scene.upload_spectral_params(np.zeros(0, np.float32))
    with pytest.raises(ValueError, match=r"^array has incorrect number of dimensions: 2; expected 1: parameters must"
                                         r" have shape \(n,\), got shape \(2, 2\)$"):
        scene.upload_spectral_params(np.zeros((2, 2), np.float32))
    with pytest.raises(TypeError):
        scene.upload_spectral_params(values=np.zeros(2, np.float32))  # positional only


# --- add_texture2d --------------------------------------------------------------------------------

def spectral_texture(**changes):
    """Arguments of a valid 2 x 2, 1-level, 3-channel texture."""
    args = dict(width=2, height=2, channels=3, values=np.full(12, 0.25, np.float32),
                wavelengths=np.array([450, 550, 650], np.float32), mapping=0, filter=1, wrap=0,
                outside_spectral_value=0.0)
    args.update(changes)
    return args


def test_identical_textures_are_stored_once(scene):
    assert scene.add_texture2d(**spectral_texture()) == 0
    assert scene.add_texture2d(**spectral_texture()) == 0
    changed = np.full(12, 0.25, np.float32)
    changed[7] = 0.5
    assert scene.add_texture2d(**spectral_texture(values=changed)) == 1
    assert scene.add_texture2d(**spectral_texture(validity=[1, 1, 0, 1])) == 2
    assert scene.add_texture2d(**spectral_texture(validity=[1, 1, 1, 1])) == 3
    # -0 and +0 texels are the same texel; float64 input is converted.
    zeros = np.zeros(12)
    negative_zeros = -np.zeros(12)
    assert scene.add_texture2d(**spectral_texture(values=zeros)) == 4
    assert scene.add_texture2d(**spectral_texture(values=negative_zeros)) == 4


@pytest.mark.parametrize("changes, error", [
    (dict(wavelengths=np.array([450, 550], np.float32)), "spectral texture wavelengths must match channel count"),
    (dict(channels=1, values=np.zeros(4), wavelengths=np.zeros(0)), None),
    (dict(channels=1, values=np.zeros(4), wavelengths=[500.0, 600.0]), "scalar texture accepts at most one wavelength"),
    (dict(mip_level_count=3), "texture MIP level count exceeds the complete pyramid"),
    (dict(width=0), "texture dimensions and MIP level count must be positive"),
    (dict(values=np.zeros(11)), "texture values must match all packed MIP levels and channels"),
    (dict(mip_level_count=2, values=np.zeros(15)), None),
    (dict(outside_spectral_value=-1.0), None),
    (dict(outside_spectral_value=1.5), "texture outside-spectral fallback must lie in [0, 1]"),
    (dict(mapping=1, wrap=1), "world-XY textures currently require clamp sampling"),
    (dict(mapping=1, world_to_texel=[1, 0, 0, 0, np.inf, 0]), "world-to-texel coefficients must be finite"),
    (dict(world_to_texel=[1, 0, 0, 0, 1]), "world_to_texel must be a flat array of six coefficients"),
    (dict(world_to_texel=np.eye(2, 3)), "world_to_texel must be a flat array of six coefficients"),
    (dict(validity=[1, 0, 2, 1]), "texture validity entries must be zero or one"),
    (dict(validity=[1, 0, 256, 1]), "texture validity entries must be zero or one"),
    (dict(validity=[1, 0, 1]), "texture validity must contain one entry per packed MIP texel"),
    (dict(validity=np.ones((2, 2))), "texture validity must be a flat array"),
    (dict(values=np.zeros((4, 3))), "texture values and wavelengths must be flat arrays"),
    (dict(wavelengths=[450.0, 440.0, 650.0]), "texture wavelengths must be positive and increasing"),
])
def test_add_texture2d_checks(scene, changes, error):
    if error is None:
        assert scene.add_texture2d(**spectral_texture(**changes)) == 0
        return
    with pytest.raises(ValueError) as info:
        scene.add_texture2d(**spectral_texture(**changes))
    assert str(info.value) == error
    # Nothing was stored: the next texture is still index 0.
    assert scene.add_texture2d(**spectral_texture()) == 0


def test_add_texture2d_positional_defaults(scene):
    # width, height, channels, values, wavelengths, mapping, filter, wrap, outside_spectral_value
    assert scene.add_texture2d(1, 1, 1, [0.5], [], 0, 0, 0, 0.0) == 0
    assert scene.add_texture2d(1, 1, 1, [0.5], [], 0, 0, 0, 0.0, None, 1, None) == 0


# --- add_rgb_texture2d ----------------------------------------------------------------------------

# A resolution-2 RGB2Spec model; exact grays never read its table.
MODEL_SCALE = np.array([0.0, 1.0], np.float32)
MODEL_DATA = np.zeros(9 * 2 ** 3, np.float32)


def rgb_texture(rgb, **changes):
    args = dict(width=len(rgb) // 3, height=1, values=np.asarray(rgb, np.float32), decode_srgb=False,
                model_scale=MODEL_SCALE, model_data=MODEL_DATA, mapping=0, filter=0, wrap=0,
                outside_spectral_value=-1.0)
    args.update(changes)
    return args


def test_rgb_textures_are_stored_once(scene):
    assert scene.add_rgb_texture2d(**rgb_texture([0.5, 0.5, 0.5])) == 0
    assert scene.add_rgb_texture2d(**rgb_texture([0.5, 0.5, 0.5])) == 0
    # Decoding changes the coefficients, so the texture is new.
    assert scene.add_rgb_texture2d(**rgb_texture([0.5, 0.5, 0.5], decode_srgb=True)) == 1


@pytest.mark.parametrize("changes, error", [
    (dict(values=np.full(4, 0.5, np.float32)), "RGB texture values must match all packed MIP levels * 3"),
    (dict(model_scale=np.zeros(1, np.float32), model_data=np.zeros(9, np.float32)),
     "RGB2Spec model scale/data dimensions are invalid"),
    (dict(model_data=np.zeros(71, np.float32)), "RGB2Spec model scale/data dimensions are invalid"),
    (dict(model_scale=np.array([1.0, 0.0], np.float32)), "RGB2Spec model scale must be finite and increasing"),
    (dict(values=np.array([0.5, 1.5, 0.5], np.float32)), "RGB texture samples must lie in [0, 1]"),
    (dict(values=np.array([0.5, np.nan, 0.5], np.float32)), "RGB texture samples must lie in [0, 1]"),
    (dict(model_data=np.zeros((8, 9), np.float32)), "RGB values and RGB2Spec model arrays must be flat"),
    (dict(mapping=1, wrap=1), "world-XY textures currently require clamp sampling"),
])
def test_add_rgb_texture2d_checks(scene, changes, error):
    with pytest.raises(ValueError) as info:
        scene.add_rgb_texture2d(**rgb_texture([0.5, 0.5, 0.5], **changes))
    assert str(info.value) == error
    assert scene.add_rgb_texture2d(**rgb_texture([0.5, 0.5, 0.5])) == 0


# --- bind_material_texture ------------------------------------------------------------------------

@pytest.mark.parametrize("args, error", [
    ((0, 1, 0), None),
    ((0, 7, 0), "texture binding quantity is not a Property parameter"),
    ((0, 14, 0), "texture binding quantity is not a Property parameter"),
    ((0, 12, 0, 2, 1.0), "spectral texture fallback must lie in [0, 1]"),
    ((0, 11, 0, 2, 1.5), None),
    ((0, 5, 0, 2, 0.0), "temperature texture fallback must be positive"),
    ((0, 5, 0, 2, math.inf), "explicit texture fallback must be finite"),
    ((0, 1, 0, 3), "texture fallback kind is invalid"),
    ((-1, 1, 0), "texture binding references an invalid material or resource"),
    ((0, 1, 1), "texture binding references an invalid material or resource"),
    ((5, 1, 0), None),  # the material's upper bound is checked at the compile
])
def test_bind_material_texture_checks(scene, args, error):
    scene.add_texture2d(1, 1, 1, [0.5], [], 0, 0, 0, 0.0)
    if error is None:
        assert scene.bind_material_texture(*args) is None
    else:
        with pytest.raises(ValueError) as info:
            scene.bind_material_texture(*args)
        assert str(info.value) == error


# --- The material compile at build() -------------------------------------------------------------

QUAD_V, QUAD_I = quad(0, 0, 1, 1)


@pytest.fixture
def textured_scene(scene):
    """A quad scene with three materials, 2 bands and one scalar texture."""
    scene.set_num_bands(2)
    scene.upload_spectral_params(np.full(16, 0.3, np.float32))
    scene.add_mesh(QUAD_V, NO_NORMALS, QUAD_I, material_id=0)
    scene.add_material(13, 0)
    scene.add_material(14, 6, [], 1, "surface.rpv")
    scene.add_material(0, 14)
    scene.add_texture2d(1, 1, 1, [0.5], [], 0, 0, 0, 0.0)
    return scene


@pytest.mark.parametrize("binding, error", [
    ((0, 6, 0, 1), "component-default texture fallback requires an existing constant Property field"),
    ((0, 6, 0, 2, 0.5), None),
    ((0, 3, 0, 1), None),
    ((1, 10, 0, 1), None),
    ((1, 1, 0, 1), "component-default texture fallback requires an existing constant Property field"),
    ((5, 1, 0, 0), "texture binding material is outside the material table"),
])
def test_build_resolves_texture_bindings(textured_scene, binding, error):
    textured_scene.bind_material_texture(*binding)
    assert textured_scene.is_built() is False
    assert_build_outcome(textured_scene, error)


def assert_build_outcome(scene, error):
    """build() succeeds when error is None, else refuses with that message and leaves the scene unbuilt."""
    if error is None:
        scene.build()
        assert scene.is_built() is True
        return
    with pytest.raises(ValueError) as info:
        scene.build()
    assert str(info.value) == error
    assert scene.is_built() is False
    assert scene.geometry_build_revision() == 0


# Keyword bindings read back through the compile at build(): each keyword
# changes the outcome, so a keyword bound to the wrong parameter shows.
@pytest.mark.parametrize("keywords, error", [
    (dict(material_id=0, quantity=6, resource_id=0, fallback_kind=2, fallback_value=0.5), None),
    (dict(material_id=0, quantity=6, resource_id=0, fallback_kind=1),
     "component-default texture fallback requires an existing constant Property field"),
    (dict(material_id=1, quantity=10, resource_id=0, fallback_kind=1), None),
    (dict(material_id=1, quantity=1, resource_id=0, fallback_kind=1),
     "component-default texture fallback requires an existing constant Property field"),
    (dict(material_id=5, quantity=10, resource_id=0, fallback_kind=2, fallback_value=0.5),
     "texture binding material is outside the material table"),
])
def test_bind_material_texture_keywords(textured_scene, keywords, error):
    textured_scene.bind_material_texture(**keywords)
    assert_build_outcome(textured_scene, error)


def test_a_refused_compile_leaves_the_scene_unbuilt(textured_scene):
    textured_scene.build()
    assert textured_scene.geometry_build_revision() == 1
    # A binding of a material that does not exist yet: accepted now ...
    textured_scene.bind_material_texture(3, 1, 0, 0)
    # ... material, texture and binding edits leave the built flag and the revision alone ...
    assert textured_scene.is_built() is True
    assert textured_scene.geometry_build_revision() == 1
    # ... and the next build refuses it; no simulation may run on that scene.
    with pytest.raises(ValueError, match="^texture binding material is outside the material table$"):
        textured_scene.build()
    assert textured_scene.is_built() is False
    assert textured_scene.geometry_build_revision() == 1
    with pytest.raises(RuntimeError):
        textured_scene.trace_closest(np.zeros((1, 3), np.float32), np.array([[0, 0, -1]], np.float32))
    # Adding the material the binding names makes the scene buildable again.
    assert textured_scene.add_material(0, 0) == 3
    textured_scene.build()
    assert textured_scene.is_built() is True
    assert textured_scene.geometry_build_revision() == 2


def test_build_reuse_geometry_recompiles_the_materials(textured_scene):
    textured_scene.build()
    textured_scene.clear_for_reuse()
    # clear_for_reuse drops materials, textures and bindings together.
    assert textured_scene.add_material(0, 0) == 0
    assert textured_scene.add_texture2d(1, 1, 1, [0.25], [], 0, 0, 0, 0.0) == 0
    textured_scene.bind_material_texture(1, 1, 0, 1)
    with pytest.raises(ValueError, match="^texture binding material is outside the material table$"):
        textured_scene.build_reuse_geometry()
    assert textured_scene.is_built() is False
    textured_scene.bind_material_texture(1, 1, 0, 1)  # rebinding replaces, it cannot remove
    textured_scene.add_material(0, 0)
    textured_scene.set_num_bands(2)
    textured_scene.build_reuse_geometry()
    assert textured_scene.is_built() is True
    assert textured_scene.geometry_build_revision() == 1
