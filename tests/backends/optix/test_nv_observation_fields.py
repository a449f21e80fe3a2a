"""Backward images of the host-emulation build of _trace_nv whose leaves
read resident Turbid observation fields: thermal canopies of one domain and
of two (their fields merged for the launch) and a fluorescence canopy whose
source comes from the device radiation spectra, against the CPU image of the
same scene and stages; a field of another band count, refused with the
scene left usable; and the optical image, which never looks at the fields.
Each case runs in a child process (see support/nv_emulation.py)."""

import pathlib

import numpy as np
import pytest
from observation_canopies import ONE_BOX, TWO_BOXES, Canopy
from scenes import planck_nm
from stats import compare_deterministic

from nv_emulation import child_geometry

TESTS = str(pathlib.Path(__file__).parent)
OTHER_BANDS = "Passive Turbid observation bands do not match the sensor. No fallback was performed."
SIF_NM = 740.0

CHILD = child_geometry(TESTS) + """
        from observation_canopies import ONE_BOX, TWO_BOXES, Canopy
"""


def agree(nv, cpu):
    """Both modules draw the same streams through the same per-sample body:
    the images agree pixel for pixel up to float rounding."""
    nv, cpu = np.asarray(nv["payload"]), np.asarray(cpu["payload"])
    assert nv.shape == cpu.shape
    return compare_deterministic(nv, cpu, 1e-5)


def fluorescent(canopy):
    """A SIF field over the radiation spectra of the canopy's black leaves
    (white ones absorb nothing to fluoresce with), the scene then in
    emission mode 2 at the fluorescence band."""
    canopy.scene.upload_spectral_params(np.float32([0.0, 1.0, 0.0]))
    canopy.optical()
    canopy.sif_field(canopy.physiology(0, 300.0, 300.0))
    canopy.scene.set_thermal_mode(False, [SIF_NM])
    canopy.scene.set_sif_only_mode(True)
    canopy.scene.build()


@pytest.mark.parametrize("boxes", [pytest.param(ONE_BOX, id="one_domain"), pytest.param(TWO_BOXES, id="two_domains")])
def test_thermal_images_over_fields_agree_with_the_cpu(nv_emulation, trace_cpu, boxes):
    # The second domain's leaves 15 K warmer: each owner must read its own field.
    result, _ = nv_emulation.run(CHILD + f"""
        canopy = Canopy(_trace_nv, {boxes!r})
        canopy.warm(sunlit=310.0, shaded=305.0, step=15.0)
        r = canopy.image(4)
        result = {{"image": listed({{k: r[k] for k in ("payload", "standard_error")}}),
                   "key": r["_execution"]["field_program_key"]}}
    """)
    assert ":turbid:" in result["key"]
    cpu = Canopy(trace_cpu, boxes)
    cpu.warm(sunlit=310.0, shaded=305.0, step=15.0)
    verdict = agree(result["image"], cpu.image(4))
    assert verdict, verdict
    # The leaves emit their field's 305 K and more, above the material's own 300 K.
    assert np.max(result["image"]["payload"]) > planck_nm(10000.0, 300.0) * 1.05


def test_a_fluorescence_image_reads_the_device_radiation_spectra(nv_emulation, trace_cpu):
    """A SIF source built after static physiology on the state's radiation
    spectra, which the OptiX radiation stage wrote on the device."""
    result, _ = nv_emulation.run(CHILD + """
        from test_nv_observation_fields import fluorescent
        canopy = Canopy(_trace_nv, ONE_BOX)
        fluorescent(canopy)
        r = canopy.image(4)
        result = listed({k: r[k] for k in ("payload", "standard_error")})
    """)
    cpu = Canopy(trace_cpu, ONE_BOX)
    fluorescent(cpu)
    assert np.max(result["payload"]) > 0.0
    verdict = agree(result, cpu.image(4))
    assert verdict, verdict


def test_a_band_mismatch_is_refused_and_leaves_the_scene_usable(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        canopy = Canopy(_trace_nv, ONE_BOX)
        canopy.warm()
        reference = canopy.image(2, outputs=("radiance",))["payload"]
        # Two bands for a field of one.
        canopy.thermal_bands((10000.0, 11000.0))
        refused = error(lambda: canopy.image(1))
        canopy.thermal_bands()
        again = canopy.image(2, outputs=("radiance",))["payload"]
        result = {"refused": refused, "same": bool(np.array_equal(again, reference)),
                  "emits": bool(reference.max() > 0.0)}
    """)
    assert result["refused"] == ["RuntimeError", OTHER_BANDS]
    assert result["emits"] and result["same"]


def test_the_optical_image_is_the_same_with_and_without_fields(nv_emulation):
    result, _ = nv_emulation.run(CHILD + """
        canopy = Canopy(_trace_nv, TWO_BOXES)
        # A sun, so that the optical image has something to show.
        canopy.scene.upload_spectral_params(np.float32([1.0, 1.0, 1.0]))
        canopy.optical()
        bare = canopy.image(3, outputs=("radiance",))["payload"]
        canopy.warm()
        canopy.optical()
        observed = canopy.image(3, outputs=("radiance",))["payload"]
        result = {"same": bool(np.array_equal(bare, observed)), "lit": bool(bare.max() > 0.0)}
    """)
    assert result["lit"] and result["same"]
